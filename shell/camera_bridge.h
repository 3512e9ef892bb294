// The shell's side of the core's cameras and video transcoders: the core asks
// for the cameras, starts and stops them and hands frames to transcoding
// sessions through the forms calls; the answers go back to the core as calls
// 6 (webcam added), 8 (webcam query result) and 12 (transcode result).
//
// Cameras run only while the application is active, the core wants them and
// the front camera is not blanked by the proximity sensor. Camera start and
// stop and all transcoding run in order on the serial "videoDispatchQueue";
// everything else on the main loop, which never waits for the queue.
//
// On Linux the cameras are the synthetic cameras the shell is given, and the
// transcoding sessions are device I/O's (libavcodec, libvpx).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/phone_ios_state.h"
#include "deviceio/video/platform/camera_capture.h"
#include "deviceio/video/platform/transcoding_session.h"
#include "deviceio/video/platform/video_dispatch_queue.h"
#include "runtime/iomux.h"

// One picture buffer of a camera's ring, lent to the core with call 11 until
// the core has handled it (released on the core's thread).
struct BridgeFrameBuffer {
    std::vector<uint8_t> memory;
    int width = 0;
    int height = 0;
    int rowBytes = 0;    // 64-byte multiple
    size_t yOffset = 0;  // 64-byte aligned start of the Y plane
    std::atomic<bool> held{false};
};

// One camera the core asked for (ActiveCamera); it stays in the list once
// created. The capture state lives in `capture`, guarded by its mutex where
// the queue writes it.
struct BridgeCamera {
    ActiveCamera capture;
    std::vector<std::shared_ptr<BridgeFrameBuffer>> buffers;
    unsigned bufferPos = 0;
    bool front = false;
    int previewCoder = 0;
    int webcamCoder = 0;
    unsigned fullIntraRequests = 0;
};

class CameraBridge final : public UTranscodingOutput, public UIoExec {
public:
    // state.ios_event carries the answers; state.iomux is the main loop.
    explicit CameraBridge(PhoneIosState& state);
    // Stops every session and waits for the queue.
    ~CameraBridge() override;

    // The platform's cameras (before the core asks).
    void AddCamera(const SyntheticCamera& camera);

    // The core's calls.
    void DetectWebcams(const IosString& context);                                    // formsDetectWebcams:
    void StartWebcam(const IosString& cameraId, const IosString& context, int width, int height,
                     bool hdVideo);                                                  // formsStartWebcam:...
    void StopWebcam(const IosString& cameraId);                                      // formsStopWebcam:
    void WebcamFullIntraRequest(const IosString& cameraId);                          // formsWebcamFullIntraRequest:
    // formsVideoTranscode:...: frame (malloc'ed, may be null) becomes the
    // bridge's in every case.
    void VideoTranscode(int session, int timestamp, int duration, int16_t sequenceDiff, uint8_t* frame, int length,
                        int width, int height, int stride, int flags, int from, int to);

    // ReportWebcams: (call 6 per camera, front cameras first).
    void ReportWebcams(const IosString& context);
    // cameraFacingFront:
    bool CameraFacingFront(const std::string& uniqueID) const;
    // configureVideoSessions: also after orientation changes, proximity
    // blanking and application activation.
    void ConfigureVideoSessions();
    // deleteTranscodingSession: stops the session and forgets it.
    void DeleteTranscodingSession(int session);
    // blankOutVideo: on every front-facing camera in the list: its pictures
    // are black while the proximity sensor says the phone is at the ear.
    void BlankOutVideo(bool blank);
    // The forms properties' coder changes, handed to every camera.
    void ChangePreviewCoder(int coder);
    void ChangeWebcamCoder(int coder);
    // The display's interface orientation; cameras set up for another one
    // are restarted by the next configuration.
    void SetOrientation(int orientation);

    // One picture of a running camera at presentation time value /
    // timescale, drawn as a moving pattern and sent as call 11; false when
    // the camera does not run or its next buffer is still with the core.
    bool CaptureFrame(const std::string& uniqueID, int64_t value, int32_t timescale);

    // activeCameras and transcodingSessions (main loop).
    const std::vector<std::unique_ptr<BridgeCamera>>& ActiveCameras() const { return activeCameras; }
    BridgeCamera* Camera(const std::string& uniqueID);
    std::vector<int> TranscodingSessions() const;
    // Waits until the queue has run everything queued so far (tests, shutdown).
    void SyncQueue() { queue.Sync(); }

    void TranscodingResult(int id, uint32_t timestamp, int duration, int16_t sequenceDiff,
                           std::shared_ptr<TranscodeResultBuffer> buffer, int length, int width, int height,
                           int stride, int flags) override;
    void IoExec(void* context) override;

private:
    struct Session {
        int id;
        std::shared_ptr<TranscodingSession> transcoder;
    };
    void Post(std::function<void()> work);
    void Named(const char16_t* name, const char16_t* value);
    bool UpdateRotation(BridgeCamera* camera);
    void StartCapture(BridgeCamera* camera, int rotation, int preferredWidth);
    void StopCapture(BridgeCamera* camera);
    void Transcode(const std::shared_ptr<TranscodingSession>& s, uint8_t* frame, int length, uint32_t timestamp,
                   int duration, int16_t sequenceDiff, int width, int height, int stride, int flags, int from,
                   int to);
    const SyntheticCamera* Find(const std::string& id) const;

    PhoneIosState& state;
    std::thread::id loopThread;
    int orientation = ORIENTATION_PORTRAIT;
    std::vector<SyntheticCamera> cameras;
    std::vector<std::unique_ptr<BridgeCamera>> activeCameras;
    std::vector<Session> transcodingSessions;
    std::mutex answersMutex;
    std::deque<std::function<void()>> answers;
    // Last, so that the worker ends before anything it uses.
    VideoDispatchQueue queue;
};
