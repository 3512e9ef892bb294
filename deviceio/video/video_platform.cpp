/*
 * Forwards calls between the video core and the shell through two static pointers, one to the
 * installed platform and one to the receiver of camera events. Each forwarder tests its pointer on
 * every call, so installing or removing a side takes effect with the next call. The pointers have
 * no lock.
 */
#include "deviceio/video/video_platform.h"

static UVideoPlatform* installedPlatform;
static UWebcamEvents* webcamEvents;

// Stores the bare pointer without taking ownership; a second install replaces the first, and null
// uninstalls.
void video_platform_install(UVideoPlatform* platform) { installedPlatform = platform; }
UVideoPlatform* video_platform() { return installedPlatform; }
void video_webcam_events_install(UWebcamEvents* receiver) { webcamEvents = receiver; }

void webcam_added(const char* id, bool front, int orientation, const char* context, const char* description)
{
    if (webcamEvents) webcamEvents->WebcamAdded(id, front, orientation, context, description);
}

void webcam_removed(const char* id)
{
    if (webcamEvents) webcamEvents->WebcamRemoved(id);
}

void webcam_query_result(const char* context)
{
    if (webcamEvents) webcamEvents->WebcamQueryResult(context);
}

void webcam_failed(const char* id, const char* context)
{
    if (webcamEvents) webcamEvents->WebcamFailed(id, context);
}

void webcam_sample(const char* id, uint32_t timestamp, int length, const uint8_t* data, int width, int height,
                   int stride, int pixelFormat)
{
    if (webcamEvents) webcamEvents->WebcamSample(id, timestamp, length, data, width, height, stride, pixelFormat);
}

void ios_video_start()
{
    if (installedPlatform) installedPlatform->VideoStart();
}

void ios_video_end()
{
    if (installedPlatform) installedPlatform->VideoEnd();
}
