// The shell side of video as the core sees it: the five calls device I/O
// makes towards the shell, and the entry points of the shell's events.
//
// The platform installs its implementation of UVideoPlatform at start-up;
// until then (and after it removes itself) the calls go nowhere. Every call
// is made on the event-loop thread; the platform copies what it keeps (texts,
// frame bytes) and reports nothing back from the call itself.
//
// The event entry points run on the event-loop thread too. Texts and bytes
// are valid during the call only.
#pragma once

#include <cstdint>

class UVideoPlatform {
public:
    // "forms_detect_webcams": the answer is events 6 (per camera) and 8.
    virtual void DetectWebcams(const char* context) = 0;
    // "forms_start_webcam"
    virtual void StartWebcam(const char* cameraId, const char* context, int width, int height, bool hdVideo) = 0;
    // "forms_stop_webcam"
    virtual void StopWebcam(const char* cameraId) = 0;
    // "forms_webcam_full_intra_request"
    virtual void WebcamFullIntraRequest(const char* cameraId) = 0;
    // "forms_video_transcode": one frame for session id, or with a null frame
    // the end of that session, confirmed by a result without bytes. Codes:
    // 0 raw, 1 VP8, 2 H.264.
    virtual void VideoTranscode(int id, int timestamp, int duration, int sequenceDiff, const uint8_t* frame,
                                int length, int width, int height, int stride, int flags, int sourceCode,
                                int targetCode) = 0;
    // The first video channel was created (keep the screen on) / the last
    // one was deleted.
    virtual void VideoStart() {}
    virtual void VideoEnd() {}

protected:
    ~UVideoPlatform() {}
};

void video_platform_install(UVideoPlatform* platform);
UVideoPlatform* video_platform();

// Receiver of the camera events (the webcam provider). Installed like the
// platform; events arriving without one are dropped.
class UWebcamEvents {
public:
    virtual void WebcamAdded(const char* id, bool front, int orientation, const char* context,
                             const char* description) = 0;
    virtual void WebcamRemoved(const char* id) = 0;
    virtual void WebcamQueryResult(const char* context) = 0;
    virtual void WebcamFailed(const char* id, const char* context) = 0;
    virtual void WebcamSample(const char* id, uint32_t timestamp, int length, const uint8_t* data, int width,
                              int height, int stride, int pixelFormat) = 0;

protected:
    ~UWebcamEvents() {}
};

void video_webcam_events_install(UWebcamEvents* receiver);

// Towards the shell: video runs / no longer runs.
void ios_video_start();
void ios_video_end();

// Events 6 to 12 of the shell.
void webcam_added(const char* id, bool front, int orientation, const char* context, const char* description);
void webcam_removed(const char* id);
void webcam_query_result(const char* context);
void webcam_failed(const char* id, const char* context);
// Event 10 carries arguments that are consumed and nothing is called.
void webcam_sample(const char* id, uint32_t timestamp, int length, const uint8_t* data, int width, int height,
                   int stride, int pixelFormat);
// bytes null: the close confirmation of the session id.
void video_transcode_result(int id, uint32_t timestamp, int duration, int16_t sequenceDiff, int offset, int length,
                            const uint8_t* bytes, int width, int height, int stride, int flags);
