// The shell's video side on Linux: the five calls run on the loop thread
// (the shell's main thread), codec work and camera start and stop run in
// order on the worker "videoDispatchQueue", and events come back to the loop
// as posted work that calls the event entry points.
//
// "active" stands for the application being in the foreground: clearing it
// ends every transcoding session (the core is not told) and stops cameras.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "deviceio/video/platform/camera_capture.h"
#include "deviceio/video/platform/transcoding_session.h"
#include "deviceio/video/platform/video_dispatch_queue.h"
#include "deviceio/video/video_platform.h"
#include "deviceio/video/video_transcoder.h"
#include "runtime/iomux.h"

class LinuxVideoPlatform : public UVideoPlatform, public UTranscodingOutput, public UIoExec {
public:
    // Installs itself as the platform; the destructor removes it.
    explicit LinuxVideoPlatform(IIoMux* iomux);
    ~LinuxVideoPlatform() override;

    void DetectWebcams(const char* context) override;
    void StartWebcam(const char* cameraId, const char* context, int width, int height, bool hdVideo) override;
    void StopWebcam(const char* cameraId) override;
    void WebcamFullIntraRequest(const char* cameraId) override;
    void VideoTranscode(int id, int timestamp, int duration, int sequenceDiff, const uint8_t* frame, int length,
                        int width, int height, int stride, int flags, int sourceCode, int targetCode) override;
    // The shell keeps the screen on while video runs.
    void VideoStart() override
    {
        videoStarts++;
        videoRunning = true;
    }
    void VideoEnd() override
    {
        videoEnds++;
        videoRunning = false;
    }
    unsigned videoStarts = 0;
    unsigned videoEnds = 0;
    bool videoRunning = false;

    // Loop thread.
    void SetActive(bool active);
    bool Active() const { return active; }
    void AddCamera(const SyntheticCamera& camera);
    void SetOrientation(int orientation);
    void BlankCameras(bool blank);
    // Events 7 and 9, which no synthetic camera raises by itself.
    void RaiseWebcamRemoved(const std::string& id);
    void RaiseWebcamFailed(const std::string& id, const std::string& context);
    // One captured picture of a running camera, drawn as a moving pattern,
    // at presentation time value / timescale; false when the camera is not
    // running or its output buffer is still with the core.
    bool CaptureFrame(const std::string& id, int64_t value, int32_t timescale);
    // The camera's state (null when it was never started).
    ActiveCamera* Camera(const std::string& id);
    // Waits until the worker has run everything queued so far.
    void SyncQueue() { queue.Sync(); }
    // The worker has nothing to do (any thread).
    bool QueueIdle() { return queue.Idle(); }
    // Nothing queued, nothing running and every event handled: everything
    // asked of the platform so far has had its effect on the loop.
    bool Settled()
    {
        if (!queue.Idle()) return false;
        std::lock_guard<std::mutex> lock(eventsMutex);
        return events.empty();
    }

    void TranscodingResult(int id, uint32_t timestamp, int duration, int16_t sequenceDiff,
                           std::shared_ptr<TranscodeResultBuffer> buffer, int length, int width, int height,
                           int stride, int flags) override;
    void IoExec(void* execContext) override;

private:
    void Post(std::function<void()> event);
    void ConfigureVideoSessions();
    void StartCamera(ActiveCamera* camera);
    void StopCamera(ActiveCamera* camera);
    const SyntheticCamera* Find(const std::string& id) const;

    IIoMux* iomux;
    std::thread::id loopThread;
    bool active = true;
    int orientation = ORIENTATION_PORTRAIT;
    bool camerasBlanked = false;
    std::vector<SyntheticCamera> cameras;
    std::vector<std::unique_ptr<ActiveCamera>> activeCameras;
    std::shared_ptr<TranscodingSession> sessions[VIDEO_TRANSCODERS];
    std::mutex eventsMutex;
    std::deque<std::function<void()>> events;
    // Last, so that the worker ends before anything it uses.
    VideoDispatchQueue queue;
};
