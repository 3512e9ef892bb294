/*
 * Relays the shell's camera events to the providers of the process and turns their requests into
 * shell calls. A single dispatcher receives the events, and static handlers walk the shared
 * provider list, matching cameras by id. An added camera becomes a Webcam in each provider that
 * takes it, and its samples pass a geometry check before they reach the user. Closing takes two
 * steps: Close marks and posts, then IoExec reports and deletes, and after the last webcam
 * finishes a provider close or restarts a waiting query.
 */
#include "deviceio/video/webcam_provider.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/debug.h"

#define LOG(...) \
    do { \
        if (log) log->Log(LOG_VIDEO, __VA_ARGS__); \
    } while (0)

namespace {

constexpr int BITRATE_LOW = 350000;
constexpr int BITRATE_HIGH = 700000;
// Pictures at least this wide or high count as high definition.
constexpr int HD_WIDTH = 1080;
constexpr int HD_HEIGHT = 960;

istd::list<WebcamProvider> providers;

// A null text becomes an empty copy, so ids can go to strcmp unchecked; the copy is released with
// free, not delete.
char* dup_text(const char* s) { return strdup(s ? s : ""); }

// The shell's camera events go to every provider.
struct WebcamEventDispatch : UWebcamEvents {
    void WebcamAdded(const char* id, bool front, int orientation, const char* context,
                     const char* description) override
    {
        WebcamProvider::EventAdded(id, front, orientation, context, description);
    }
    void WebcamRemoved(const char* id) override { WebcamProvider::EventRemoved(id); }
    void WebcamQueryResult(const char* context) override { WebcamProvider::EventQueryResult(context); }
    void WebcamFailed(const char* id, const char* context) override { WebcamProvider::EventFailed(id, context); }
    void WebcamSample(const char* id, uint32_t timestamp, int length, const uint8_t* data, int width, int height,
                      int stride, int pixelFormat) override
    {
        WebcamProvider::EventSample(id, timestamp, length, data, width, height, stride, pixelFormat);
    }
} dispatch;

}  // namespace

// Shifts in four bits per hex digit: "0x1F" gives 0, skips the x, then gives 1 and 31. Null or a
// text without hex digits gives 0; beyond 16 digits the upper ones are shifted out.
uint64_t webcam_parse_context(const char* text)
{
    uint64_t v = 0;
    for (const char* p = text ? text : ""; *p; p++) {
        char c = *p;
        if (c >= '0' && c <= '9')
            v = v << 4 | (uint64_t)(c - '0');
        else if (c >= 'a' && c <= 'f')
            v = v << 4 | (uint64_t)(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            v = v << 4 | (uint64_t)(c - 'A' + 10);
    }
    return v;
}

VideoSampleFormat webcam_format(int width, int height, int stride, int frameSize, bool hd, int pixelFormat)
{
    VideoSampleFormat f;
    f.width = f.visibleWidth = width;
    f.height = f.visibleHeight = height;
    f.stride = stride;
    f.bitrate = hd ? BITRATE_HIGH : BITRATE_LOW;
    f.bitrateKbit = f.bitrate / 1000;
    f.frameSize = frameSize;
    f.hd = hd;
    f.appSharing = 0;
    f.pixelFormat = pixelFormat;
    f.further = 0;
    f.frameRateNum = 30;
    f.frameRateDen = 1;
    // The products are taken in 64 bits so that large sizes cannot overflow. 1280x720 gives 11520
    // on both sides and so 16:9; a size that is not exactly 16:9 is called 4:3, even a square one.
    bool wide = (int64_t)width * 9 == (int64_t)height * 16;
    f.aspectWidth = wide ? 16 : 4;
    f.aspectHeight = wide ? 9 : 3;
    return f;
}

int64_t webcam_picture_bytes(int width, int height, int stride, int pixelFormat)
{
    // The size of an encoded picture does not follow from its geometry, so one byte is enough to
    // pass the length test in EventSample.
    if (pixelFormat == VIDEO_PIXEL_ENCODED) return 1;
    if (width <= 0 || height <= 0 || (int64_t)width * height > VIDEO_MAX_PIXELS) return 0;
    switch (pixelFormat) {
    case VIDEO_PIXEL_I420:
        if (stride < width) return 0;
        // A full plane and two planes of half stride and half height: 640x480 with stride 640
        // needs 307200 + 2 * 320 * 240 = 460800 bytes.
        return (int64_t)stride * height + 2 * (int64_t)(stride / 2) * (height / 2);
    case VIDEO_PIXEL_RGB24:
        if (stride < 3 * width) return 0;
        return (int64_t)stride * height;
    case VIDEO_PIXEL_YUYV:
        if (stride < 2 * width) return 0;
        return (int64_t)stride * height;
    default:
        return 0;
    }
}

IWebcamProvider* IWebcamProvider::Create(IIoMux* iomux, UWebcamProvider* user, UWebcam* webcamUser,
                                         IInstanceLog* log)
{
    return new WebcamProvider(iomux, user, webcamUser, log);
}

// ---- Webcam ----

Webcam::Webcam(IInstanceLog* log, UWebcam* user, WebcamProvider* provider, uint64_t context, const char* id,
               bool front, int orientation, const char* description)
    : log(log), user(user), provider(provider), id(dup_text(id)), front(front ? 1 : 0), orientation(orientation),
      description(dup_text(description)), context(context)
{
}

Webcam::~Webcam()
{
    LOG("Webcam(%p)::~Webcam", static_cast<void*>(this));
    free(id);
    free(description);
}

VideoSampleFormat* Webcam::Start(int width, int height, bool hd)
{
    LOG("WebcamDevice(%p)::Start(%s)", static_cast<void*>(this), description);
    char ctx[32];
    snprintf(ctx, sizeof(ctx), "%p", static_cast<void*>(nullptr));
    if (UVideoPlatform* shell = video_platform()) shell->StartWebcam(id, ctx, width, height, hd);
    // Describes the requested size, not an answer from the shell; stride, frame size and pixel
    // format are fixed here, and samples bring their own.
    format = webcam_format(width, height, 1, 0, hd, 0);
    return new VideoSampleFormat(format);
}

void Webcam::Stop()
{
    if (UVideoPlatform* shell = video_platform()) shell->StopWebcam(id);
}

void Webcam::FullIntraRequest()
{
    if (UVideoPlatform* shell = video_platform()) shell->WebcamFullIntraRequest(id);
}

void Webcam::Close()
{
    LOG("Webcam(%p)::Close", static_cast<void*>(this));
    closing = true;
    provider->PostClose(this);
}

// ---- WebcamProvider ----

WebcamProvider::WebcamProvider(IIoMux* iomux, UWebcamProvider* user, UWebcam* webcamUser, IInstanceLog* log)
    : iomux(iomux), webcamUser(webcamUser), user(user), log(log)
{
    providers.push_back(this);
    video_webcam_events_install(&dispatch);
}

WebcamProvider::~WebcamProvider()
{
    // Deleted without a finished close: the webcams go with the provider.
    while (WebcamActive* a = webcams.front()) {
        delete a->webcam;
        delete a;
    }
    // Drops closes still posted, so that IoExec is not called on a deleted provider.
    iomux->CancelSetExec(this);
}

// Counts each posted close, and IoExec counts it down again. A null webcam stands for the provider
// itself, used when it has no webcam to wait for.
void WebcamProvider::PostClose(Webcam* webcam)
{
    closes++;
    iomux->SetExec(this, webcam ? static_cast<void*>(static_cast<WebcamProviderClose*>(webcam)) : nullptr);
}

WebcamActive* WebcamProvider::Find(const char* id)
{
    for (WebcamActive* a = webcams.front(); a; a = a->goNext())
        if (!strcmp(a->webcam->id, id ? id : "")) return a;
    return nullptr;
}

WebcamActive* WebcamProvider::Find(Webcam* webcam)
{
    for (WebcamActive* a = webcams.front(); a; a = a->goNext())
        if (a->webcam == webcam) return a;
    return nullptr;
}

void* WebcamProvider::Context(const char* text) const
{
    // Returns the stored pointer rather than one built from the text. A mismatch and a null query
    // context look the same to the user: both give nullptr.
    return webcam_parse_context(text) == (uint64_t)(uintptr_t)queryContext ? queryContext : nullptr;
}

void WebcamProvider::QueryDevices(void* context)
{
    LOG("WebcamProvider(%p)::QueryDevices context=%p devices=%d context=%u", static_cast<void*>(this), context,
        webcams.empty() ? 0 : 1, queryPending ? 1u : 0u);
    if (closing || queryPending) return;
    queryContext = context;
    if (!webcams.empty()) {
        // The shell reports every camera afresh: the known ones go first.
        queryPending = true;
        // Close leaves the deleting to IoExec, which calls QueryDevices again with the stored
        // context once the list is empty.
        for (WebcamActive* a = webcams.front(); a; a = a->goNext())
            if (!a->webcam->closing) a->webcam->Close();
        return;
    }
    LOG("WebcamProvider(%p)::QueryWebcams", static_cast<void*>(this));
    char ctx[32];
    snprintf(ctx, sizeof(ctx), "%p", context);
    if (UVideoPlatform* shell = video_platform()) shell->DetectWebcams(ctx);
}

void WebcamProvider::Close()
{
    // Set first: EventAdded then refuses cameras and IoExec leaves a waiting query alone.
    closing = true;
    if (!webcams.empty()) {
        for (WebcamActive* a = webcams.front(); a; a = a->goNext())
            if (!a->webcam->closing) a->webcam->Close();
        return;
    }
    // With nothing to close, a null close is posted so that the result still comes through IoExec.
    PostClose(nullptr);
}

void WebcamProvider::IoExec(WebcamProviderClose*, void* context)
{
    // Undoes the casts of PostClose in reverse order; Webcam has several bases, so going straight
    // from void* to Webcam could give a wrong address.
    Webcam* webcam = context ? static_cast<Webcam*>(static_cast<WebcamProviderClose*>(context)) : nullptr;
    LOG("WebcamProvider(%p)::IoExec Shutdown webcam=%p", static_cast<void*>(this), static_cast<void*>(webcam));
    // The shell may have removed the webcam after its close was posted. The search compares
    // pointers only, so a webcam that is gone is neither reported as closed nor deleted twice.
    WebcamActive* a = webcam ? Find(webcam) : nullptr;
    if (a) {
        user->WebcamClosed(webcam);
        delete webcam;
        delete a;
    }
    if ((a || !webcam) && webcams.empty() && !closing && queryPending) {
        // Cleared first, or QueryDevices would return at once.
        queryPending = false;
        QueryDevices(queryContext);
    }
    closes--;
    // With two webcams, the first close leaves one in the list; the second empties it, brings
    // closes to 0 and reports. This stays the last statement because the user may delete the
    // provider in the call.
    if (closing && closes <= 0 && webcams.empty()) user->WebcamProviderCloseResult();
}

void WebcamProvider::EventAdded(const char* id, bool front, int orientation, const char* context,
                                const char* description)
{
    for (WebcamProvider* p = providers.front(); p; p = p->goNext()) {
        // A closing provider takes no camera: its close completes once the
        // webcams it has are gone, and the shell's answer to a query asked
        // just before the close (by this provider or another) would add
        // one that nothing ever closes.
        if (p->closing || p->Find(id)) continue;
        void* ctx = p->Context(context);
        Webcam* w = new Webcam(p->log, p->webcamUser, p, (uint64_t)(uintptr_t)ctx, id, front, orientation,
                               description);
        p->webcams.push_back(new WebcamActive(w));
        p->user->WebcamAdded(w, ctx);
    }
}

// A close already posted for the webcam stays counted: IoExec then finds no entry but still lowers
// closes, so a closing provider can finish.
void WebcamProvider::EventRemoved(const char* id)
{
    for (WebcamProvider* p = providers.front(); p; p = p->goNext()) {
        WebcamActive* a = p->Find(id);
        if (!a) continue;
        Webcam* w = a->webcam;
        p->user->WebcamLost(w, nullptr);
        delete w;
        delete a;
    }
}

void WebcamProvider::EventQueryResult(const char* context)
{
    for (WebcamProvider* p = providers.front(); p; p = p->goNext()) p->user->WebcamQueryResult(p->Context(context));
}

void WebcamProvider::EventFailed(const char* id, const char* context)
{
    for (WebcamProvider* p = providers.front(); p; p = p->goNext())
        if (WebcamActive* a = p->Find(id)) p->user->WebcamFailed(a->webcam, p->Context(context));
}

void WebcamProvider::EventSample(const char* id, uint32_t timestamp, int length, const uint8_t* data, int width,
                                 int height, int stride, int pixelFormat)
{
    // One side reaching its limit is enough: 1280x720 is high definition by its width, 640x480 is
    // not.
    bool hd = !(width < HD_WIDTH && height < HD_HEIGHT);
    VideoSampleFormat f = webcam_format(width, height, stride, length, hd, pixelFormat);
    int64_t need = webcam_picture_bytes(width, height, stride, pixelFormat);
    bool usable = data && length > 0 && need > 0 && length >= need;
    for (WebcamProvider* p = providers.front(); p; p = p->goNext()) {
        WebcamActive* a = p->Find(id);
        if (!a) continue;
        if (!usable) {
            // A picture shorter than its geometry would be read past its end.
            p->droppedSamples++;
            IInstanceLog* log = p->log;
            LOG("WebcamProvider(%p)::WebcamSample dropped len=%d %dx%d stride=%d format=%d",
                static_cast<void*>(p), length, width, height, stride, pixelFormat);
            continue;
        }
        p->webcamUser->WebcamSample(a->webcam, data, length, timestamp, 0, f);
    }
}
