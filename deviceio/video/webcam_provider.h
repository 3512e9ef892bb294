// The core's view of the device's cameras. A provider asks the shell which
// cameras exist, keeps one webcam per camera, starts and stops capture with
// calls to the shell and hands every captured picture to its user. The
// shell's camera events reach every provider of the process.
#pragma once

#include <cstdint>

#include "deviceio/video/video_format.h"
#include "deviceio/video/video_platform.h"
#include "runtime/iomux.h"
#include "runtime/istd_list.h"

class IInstanceLog;
class IWebcam;
class IWebcamProvider;

class UWebcamProvider {
public:
    // The shell removed the camera; the webcam is deleted after the call.
    virtual void WebcamLost(IWebcam* webcam, void* context) = 0;
    virtual void WebcamFailed(IWebcam* webcam, void* context) = 0;
    virtual void WebcamAdded(IWebcam* webcam, void* context) = 0;
    // The shell has answered a query.
    virtual void WebcamQueryResult(void* context) = 0;
    // A webcam's close has finished; the webcam is deleted after the call.
    virtual void WebcamClosed(IWebcam* webcam) = 0;
    // The provider's close has finished; the user deletes the provider.
    virtual void WebcamProviderCloseResult() = 0;

protected:
    ~UWebcamProvider() {}
};

class UWebcam {
public:
    virtual void WebcamReserved1(IWebcam*) {}
    // One picture; valid during the call only.
    virtual void WebcamSample(IWebcam* webcam, const uint8_t* data, int length, uint32_t timestamp, int duration,
                              const VideoSampleFormat& format) = 0;

protected:
    ~UWebcam() {}
};

class IWebcam {
public:
    virtual ~IWebcam() {}
    // A heap copy of the stream format; the caller deletes it.
    virtual VideoSampleFormat* Start(int width, int height, bool hd) = 0;
    virtual void Stop() = 0;
    virtual void Close() = 0;
    virtual const char* GetId() = 0;
    // Bit 16: front-facing.
    virtual uint32_t GetFlags() = 0;
    virtual const char* GetDescription() = 0;
    virtual void FullIntraRequest() = 0;
    virtual bool Reserved10() { return true; }
    virtual void Reserved11() {}
    virtual bool Reserved12() { return false; }
    virtual uint64_t GetContext() = 0;
};

class IWebcamProvider {
public:
    static IWebcamProvider* Create(IIoMux* iomux, UWebcamProvider* user, UWebcam* webcamUser, IInstanceLog* log);
    virtual ~IWebcamProvider() {}
    virtual void QueryDevices(void* context) = 0;
    virtual void Close() = 0;
};

constexpr uint32_t WEBCAM_FLAG_FRONT = 0x10000;

// The hex value of a context text as the shell returns it: hex digits of
// either case count, every other character is skipped.
uint64_t webcam_parse_context(const char* text);

// The stream description of a picture of this size.
VideoSampleFormat webcam_format(int width, int height, int stride, int frameSize, bool hd, int pixelFormat);

// Bytes a picture of this geometry needs; 0 when the geometry is unusable.
int64_t webcam_picture_bytes(int width, int height, int stride, int pixelFormat);

class WebcamProvider;
struct WebcamProviderClose {};

class Webcam : public IWebcam, public istd::listElement<Webcam>, public WebcamProviderClose {
public:
    Webcam(IInstanceLog* log, UWebcam* user, WebcamProvider* provider, uint64_t context, const char* id, bool front,
           int orientation, const char* description);
    ~Webcam() override;
    VideoSampleFormat* Start(int width, int height, bool hd) override;
    void Stop() override;
    void Close() override;
    const char* GetId() override { return id; }
    uint32_t GetFlags() override { return front ? WEBCAM_FLAG_FRONT : 0; }
    const char* GetDescription() override { return description; }
    void FullIntraRequest() override;
    uint64_t GetContext() override { return context; }

    IInstanceLog* log;
    UWebcam* user;
    WebcamProvider* provider;
    char* id;
    int front;
    int orientation;
    bool closing = false;
    char* description;
    uint64_t context;
    VideoSampleFormat format;
};

struct WebcamActive : istd::listElement<WebcamActive> {
    explicit WebcamActive(Webcam* webcam) : webcam(webcam) {}
    Webcam* webcam;
};

class WebcamProvider : public IWebcamProvider,
                       public istd::listElement<WebcamProvider>,
                       public UIoExecSubclass<WebcamProviderClose> {
public:
    WebcamProvider(IIoMux* iomux, UWebcamProvider* user, UWebcam* webcamUser, IInstanceLog* log);
    ~WebcamProvider() override;
    void QueryDevices(void* context) override;
    void Close() override;
    void IoExec(WebcamProviderClose*, void* context) override;

    // Shell events, for every provider of the process.
    static void EventAdded(const char* id, bool front, int orientation, const char* context,
                           const char* description);
    static void EventRemoved(const char* id);
    static void EventQueryResult(const char* context);
    static void EventFailed(const char* id, const char* context);
    static void EventSample(const char* id, uint32_t timestamp, int length, const uint8_t* data, int width,
                            int height, int stride, int pixelFormat);

    WebcamActive* Find(const char* id);
    WebcamActive* Find(Webcam* webcam);
    // Only the answer to this provider's own query names a request; any
    // other context text would be a stale pointer.
    void* Context(const char* text) const;
    void PostClose(Webcam* webcam);

    IIoMux* iomux;
    UWebcam* webcamUser;
    UWebcamProvider* user;
    IInstanceLog* log;
    istd::list<WebcamActive> webcams;
    bool queryPending = false;
    void* queryContext = nullptr;
    bool closing = false;
    int closes = 0;
    unsigned droppedSamples = 0;   // shorter than their geometry
};
