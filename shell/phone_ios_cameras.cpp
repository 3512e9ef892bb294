// The delegate's cameras and video transcoding: the core's webcam calls go
// to the camera bridge with the platform's cameras, the answers go back as
// calls 6, 8 and 9, and a running camera's pictures are taken on the main
// loop every CAMERA_FRAME_MS while the core wants a camera.
#include <chrono>
#include <cstdlib>

#include "bridge/ios_data.h"
#include "bridge/ios_tables.h"
#include "shell/phone_ios_delegate.h"

namespace {

// The one key under which the capture timer is armed, looked up and cancelled. All three uses must
// name it alike, or a second chain of captures could start or one could outlive the bridge.
const char CAMERA_FRAMES[] = "camera frames";

// Read from the steady clock, so a change of the wall clock cannot make the difference between two
// readings jump or go negative.
uint64_t now_ms()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

std::u16string u16(const std::string& s)
{
    return ios_utf16(s.c_str());
}

}  // namespace

void PhoneIosDelegate::wireCameras()
{
    // A second call keeps the bridge that is there, along with its running cameras.
    if (cameras) return;
    cameras.reset(new CameraBridge(state));
    for (const SyntheticCamera& c : cameraDevices) cameras->AddCamera(c);
}

// Before the writer goes: the bridge's last work may still answer.
void PhoneIosDelegate::unwireCameras()
{
    // The pending callback holds this delegate, so it is cancelled before the bridge it captures
    // from is destroyed.
    app->cancel(CAMERA_FRAMES);
    cameras.reset();
}

void PhoneIosDelegate::configureVideoSessions()
{
    if (!cameras) return;
    cameras->ConfigureVideoSessions();
    startCameraClock();
}

// The pictures are taken while the core wants a camera and the application
// is active; the bridge sends only those of running cameras.
void PhoneIosDelegate::startCameraClock()
{
    // The pending test keeps a single chain: starting a second camera while the clock runs changes
    // neither the pace nor cameraClockStart.
    if (!state.webcam_active || !state.didBecomeActive || app->pending(CAMERA_FRAMES)) return;
    cameraClockStart = now_ms();
    app->after(CAMERA_FRAMES, CAMERA_FRAME_MS, [this] { captureCameraFrames(); });
}

void PhoneIosDelegate::captureCameraFrames()
{
    // Returning without arming the timer again is how the clock stops. After that only
    // startCameraClock sets it going, with picture times counted from zero again.
    if (!cameras || !state.webcam_active || !state.didBecomeActive) return;
    // Milliseconds since the clock started, measured and not counted in ticks: a tick that comes
    // late still gives its true time. All cameras captured in this round share the value.
    int64_t at = int64_t(now_ms() - cameraClockStart);
    for (const auto& c : cameras->ActiveCameras())
        if (c->capture.startFlag) cameras->CaptureFrame(c->capture.uniqueID, at, 1000);
    // Armed after the captures, so the time they take is added to CAMERA_FRAME_MS between two
    // rounds.
    app->after(CAMERA_FRAMES, CAMERA_FRAME_MS, [this] { captureCameraFrames(); });
}

void PhoneIosDelegate::ReportWebcams(const IosString& context)
{
    if (cameras) cameras->ReportWebcams(context);
}

bool PhoneIosDelegate::cameraFacingFront(const std::string& uniqueID) const
{
    // Without a bridge the answer is false, the same as for a camera that does not face front.
    return cameras && cameras->CameraFacingFront(uniqueID);
}

void PhoneIosDelegate::deleteTranscodingSession(int session)
{
    if (cameras) cameras->DeleteTranscodingSession(session);
}

void PhoneIosDelegate::deleteTranscodingSession()
{
    if (!cameras) return;
    // The list is fetched anew after each deletion, never walked while it changes. The loop ends
    // only when the bridge lists no session, so it relies on each deletion removing its id.
    for (std::vector<int> ids = cameras->TranscodingSessions(); !ids.empty(); ids = cameras->TranscodingSessions())
        cameras->DeleteTranscodingSession(ids.front());
}

void PhoneIosDelegate::forms_event_webcam_added_(const std::string& id, bool front, int orientation,
                                                 const std::string& context, const std::string& description)
{
    // Without a writer the event is dropped, not kept for later; the two events below do the same.
    if (writer) writer->enqueue(IOS_EVENT_WEBCAM_ADDED, {u16(id), front, orientation, u16(context), u16(description)});
}

void PhoneIosDelegate::forms_event_webcam_query_result_(const std::string& context)
{
    if (writer) writer->enqueue(IOS_EVENT_WEBCAM_QUERY_RESULT, {u16(context)});
}

void PhoneIosDelegate::forms_event_webcam_failed_(const std::string& id, const std::string& context)
{
    if (writer) writer->enqueue(IOS_EVENT_WEBCAM_FAILED, {u16(id), u16(context)});
}

void PhoneIosDelegate::formsDetectWebcams(const IosString& context)
{
    if (cameras) cameras->DetectWebcams(context);
}

void PhoneIosDelegate::formsStartWebcam(const IosString& cameraId, const IosString& context, int width, int height,
                                        bool hdVideo)
{
    if (!cameras) return;
    cameras->StartWebcam(cameraId, context, width, height, hdVideo);
    // The clock may have stopped for want of a camera; if it still runs this does nothing.
    startCameraClock();
}

void PhoneIosDelegate::formsStopWebcam(const IosString& cameraId)
{
    if (cameras) cameras->StopWebcam(cameraId);
}

void PhoneIosDelegate::formsWebcamFullIntraRequest(const IosString& cameraId)
{
    if (cameras) cameras->WebcamFullIntraRequest(cameraId);
}

void PhoneIosDelegate::formsVideoTranscode(int session, int timestamp, int duration, int16_t sequenceDiff,
                                           uint8_t* frame, int length, int width, int height, int stride, int flags,
                                           int from, int to)
{
    // The frame is the delegate's in every case.
    if (!cameras) {
        // Released with free, so the caller must have allocated the frame with malloc or its kin.
        free(frame);
        return;
    }
    // The bridge takes over the frame here; it must not be read or freed after this call.
    cameras->VideoTranscode(session, timestamp, duration, sequenceDiff, frame, length, width, height, stride, flags,
                            from, to);
}

void PhoneIosDelegate::blankOutVideo(bool blank)
{
    if (cameras) cameras->BlankOutVideo(blank);
}

void PhoneIosDelegate::videoOrientation(int orientation)
{
    if (cameras) cameras->SetOrientation(orientation);
}

void PhoneIosDelegate::changePreviewCoder(int coder)
{
    if (cameras) cameras->ChangePreviewCoder(coder);
}

void PhoneIosDelegate::changeWebcamCoder(int coder)
{
    if (cameras) cameras->ChangeWebcamCoder(coder);
}
