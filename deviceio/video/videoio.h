// The client's video device I/O: the cameras (local ones of the webcam
// provider and remote ones of other clients), each application's persisted
// camera choice, camera start, stop and restart, the local video session
// with its encoders, the registry of video channels with conference relay
// and mixing, and the shareable applications whose pictures are sent as
// video. One instance, on the loop thread.
#pragma once

#include <cstdint>

#include "deviceio/app_sharing_user.h"
#include "deviceio/client_media_config.h"
#include "deviceio/device_io.h"
#include "deviceio/selected_devices.h"
#include "deviceio/video/image_source.h"
#include "deviceio/video/video_channel.h"
#include "deviceio/video/video_encoder.h"
#include "deviceio/video/webcam_provider.h"
#include "runtime/iomux.h"
#include "runtime/istd_list.h"

// A declaration is enough here, as this header only returns pointers to the type; code that calls
// its methods needs the full definition.
class IVideoIoChannel;

class UVideoIo {
public:
    virtual void CloseVideoIoComplete() = 0;

protected:
    // The destructor is protected and not virtual, so nobody can delete the implementer through
    // this pointer. VideoIo borrows its users and cannot end their life; the other user interfaces
    // here follow the same rule.
    ~UVideoIo() {}
};

// Told about sharing while the client runs without local devices.
class UVideoSharing {
public:
    virtual void SharingFrame(IMediaEncoder* encoder, const uint8_t* data, int length, uint32_t timestamp,
                              int duration) = 0;
    virtual void LocalSharingStarted() = 0;
    virtual void LocalSharingStopped() = 0;
    virtual void RemoteSharingStarted(int appId) = 0;
    virtual void RemoteSharingStopped(int appId) = 0;

protected:
    ~UVideoSharing() {}
};

class IRenderVideoProvider;

class URenderVideoProvider {
public:
    // The provider passes itself so that the user can tell which one has finished.
    // RenderVideoProvider touches no member after making this call.
    virtual void RenderVideoProviderCloseResult(IRenderVideoProvider* provider) = 0;

protected:
    ~URenderVideoProvider() {}
};

class IRenderVideoProvider {
public:
    // Unlike the user interfaces, a provider has a public virtual destructor, so its holder may
    // delete it through this type.
    virtual ~IRenderVideoProvider() {}
    // The result can be null, as it is for RenderVideoProvider below, so callers have to test it
    // before using the stream.
    virtual IRenderVideoStream* CreateRenderVideoStream(URenderVideoStream* user, int direction, int coder,
                                                        int flag) = 0;
    virtual void Close() = 0;
};

// The platform's local renderer: this platform renders nothing locally.
class RenderVideoProvider : public IRenderVideoProvider, public UIoExec {
public:
    // Only the pointers are stored. The loop is used again in the destructor, so it has to outlive
    // the provider, and the user has to stay valid until the close result has arrived.
    RenderVideoProvider(IIoMux* iomux, URenderVideoProvider* user, IInstanceLog* log)
        : iomux(iomux), user(user), log(log)
    {
    }
    // Takes back a request made by Close whose IoExec has not run yet; otherwise the loop could
    // call into a destroyed object. It runs even if Close was never called.
    ~RenderVideoProvider() override { iomux->CancelSetExec(this); }
    IRenderVideoStream* CreateRenderVideoStream(URenderVideoStream*, int, int, int) override { return nullptr; }
    // The answer does not come from inside this call: the object hands itself to the loop, and
    // IoExec then reports to the user. The caller can therefore finish its own work before the
    // result reaches it.
    void Close() override
    {
        closed = true;
        iomux->SetExec(this, nullptr);
    }
    // Second half of Close. The context is ignored because Close is the only place in this class
    // that asks for the call, and it passes null.
    void IoExec(void*) override { user->RenderVideoProviderCloseResult(this); }

    IIoMux* iomux;
    URenderVideoProvider* user;
    IInstanceLog* log;
    bool closed = false;
};

// Device modes of StartVideoDevice.
constexpr int VIDEO_MODE_RECORD = 0;
constexpr int VIDEO_MODE_PLAYBACK = 1;
// The modes are plain values, not bits to be combined. Recording is 0, which is also the initial
// value of the mode fields in WebcamHelper and VideoSession, so a mode of 0 alone does not show
// that a camera was started.
constexpr int VIDEO_MODE_COMMUNICATION = 2;

// Device type of every camera in device reports.
constexpr int VIDEO_DEVICE_TYPE = 128;

// Application-sharing coder asked of the image source.
constexpr int VIDEO_SHARING_CODER = 194;
// Remote applications are listed above the local ones.
constexpr int VIDEO_REMOTE_APP_BASE = 1024;

class IVideoIo : public IDeviceIo {
public:
    static IVideoIo* Create(IIoMux* iomux, IInstanceLog* log, ClientMediaConfig* config);
    virtual IVideoIoChannel* CreateChannel(UMediaIoChannel* user) = 0;
    // Create takes none of these users, so this call has to come before any work that reports to
    // them.
    virtual void Initialize(UVideoIo* videoIoUser, UDeviceIo* deviceIoUser, UAppSharingIo* appSharingUser) = 0;
    virtual const char* StartVideoDevice(void* requester, void* context, const char* deviceId, int width,
                                         int height, int mode) = 0;
    virtual void StartLocalVideoEncoder(void* context, const char* channelId, int coder, bool renderLocally) = 0;
    virtual void StartRemoteVideoEncoder(void* context, const char* channelId, int coder) = 0;
    virtual void StopLocalVideoEncoder(void* context, const char* channelId, int coder) = 0;
    virtual void Close() = 0;
    virtual void SetSelectDeviceUser(USelectDeviceIo* user) = 0;
    virtual void SetSharingUser(UVideoSharing* user) = 0;
};

// One known camera.
struct WebcamHelper : istd::listElement<WebcamHelper> {
    // For a camera of the local provider. The initializer replaces the default false of toReport
    // with true, while remote stays false and deviceId stays null. The constructor is not
    // explicit, so an IWebcam pointer converts to a helper silently.
    WebcamHelper(IWebcam* webcam) : toReport(true), webcam(webcam) {}
    // For a camera known only by its description: the arguments match what
    // RemoteMediaIoDeviceAdded delivers apart from the type, and there is no IWebcam among them.
    WebcamHelper(const char* deviceId, const char* name, unsigned capabilities);
    ~WebcamHelper() override;
    // A member-wise copy would share the raw pointers and the list links of the original, so
    // helpers are handled by pointer or reference only.
    WebcamHelper(const WebcamHelper&) = delete;
    WebcamHelper& operator=(const WebcamHelper&) = delete;
    // Use this rather than the deviceId field, which the constructor for local cameras leaves
    // null.
    const char* Id() const;

    bool toReport = false;
    bool remote = false;
    bool selected = false;
    int width = 0;
    int height = 0;
    int failures = 0;
    // Null unless the helper was built from an IWebcam, so code that handles both kinds of camera
    // has to test it before calling the device.
    IWebcam* webcam = nullptr;
    // A pointer rather than a value, so that null can express that there is no format.
    VideoSampleFormat* started = nullptr;
    char* deviceId = nullptr;
    char* displayName = nullptr;
    unsigned capabilities = 0;
    void* requester = nullptr;
    int mode = 0;
};

// Each encoder has two slots, one in use and one closing, because closing ends only with a later
// MediaEncoderCloseResult. The second slot keeps the old encoder recognizable while the first is
// free for a successor. Local and remote encoders have separate coders and channel ids, but share
// one deviceId and one mode.
struct VideoSession {
    ~VideoSession();
    IMediaEncoder* localEncoder = nullptr;
    IMediaEncoder* localEncoderClosing = nullptr;
    IMediaEncoder* remoteEncoder = nullptr;
    IMediaEncoder* remoteEncoderClosing = nullptr;
    int localCoder = 0;
    int remoteCoder = 0;
    char* deviceId = nullptr;
    char* localChannelId = nullptr;
    char* remoteChannelId = nullptr;
    bool localEncoderInitialized = false;
    bool renderLocally = false;
    int mode = 0;
};

// The latest decoded picture of one conference participant.
struct ConferenceSample : istd::listElement<ConferenceSample> {
    // The format arrives by reference but is held by value, so the sample does not depend on the
    // caller's format object after construction.
    ConferenceSample(VideoIoChannel* channel, const uint8_t* data, int length, uint32_t timestamp, int duration,
                     const VideoSampleFormat& format);
    ~ConferenceSample() override;
    ConferenceSample(const ConferenceSample&) = delete;
    ConferenceSample& operator=(const ConferenceSample&) = delete;
    // A plain pointer that does not keep the channel alive. Samples of a channel must be gone
    // before the channel is; DeleteSamples takes the channel as its key for this.
    VideoIoChannel* channel;
    uint8_t* data;
    int length;
    uint32_t timestamp;
    int duration;
    VideoSampleFormat format;
};

// One shareable application, or a shared copy of one.
struct AppSharingApp : istd::listElement<AppSharingApp> {
    AppSharingApp(int id, const char* name, const char* description, const char* hwId, const char* icon,
                  const char* thumbnail, void* handle, bool desktop, bool remote);
    ~AppSharingApp() override;
    AppSharingApp(const AppSharingApp&) = delete;
    AppSharingApp& operator=(const AppSharingApp&) = delete;
    // Takes only the texts and pictures. The id, handle, desktop and remote values are not among
    // the arguments, so they are settled at construction.
    void Update(const char* name, const char* description, const char* hwId, const char* icon,
                const char* thumbnail);

    int id;
    int zero = 0;
    void* userData = nullptr;
    void* handle;
    char* name = nullptr;
    char* description = nullptr;
    char* hwId = nullptr;
    // The name and description are held in 16-bit units as well as in char form, so a change of
    // either text concerns both forms.
    uint16_t* name16 = nullptr;
    uint16_t* description16 = nullptr;
    char* icon = nullptr;
    char* thumbnail = nullptr;
    // Each application has a timer slot of its own. Its timeout arrives at the same TimerOnTimeout
    // as those of keyFrameTimer and restartTimer, so the timer's address is what tells them apart.
    ITimer* captureTimer = nullptr;
    // Has the type that VideoIo::clock returns, so the two can be subtracted and compared with
    // CAPTURE_MIN_GAP_MS without conversion.
    int64_t recorded = 0;
    bool desktop;
    bool remote;
};

// Carries no data, so an object of this type can serve only as a mark.
struct VideoIoClose {};

// Every part that finishes later reports through one of these bases: webcams and their provider,
// encoders, the renderer, the image buffer, timers and the loop. Calls therefore start work, and
// the callbacks complete it. One object receives the results of several encoders, streams and
// timers, so handlers identify the sender by the pointer passed in. The state has no lock and
// relies on everything running on the loop thread.
class VideoIo : public IVideoIo,
                public UImageBuffer,
                public UIoExec,
                public UWebcam,
                public UWebcamProvider,
                public UMediaEncoder,
                public URenderVideoStream,
                public URenderVideoProvider,
                public UTimer {
public:
    VideoIo(IIoMux* iomux, IInstanceLog* log, ClientMediaConfig* config);
    ~VideoIo() override;

    // IDeviceIo
    void QueryDevices(void* context) override;
    void CleanRemoteDevices(int) override;
    // Refuses every request with null. Cameras go through StartVideoDevice, which also carries the
    // size and the requester that this form lacks.
    const char* StartDevice(int, int, const char*, int) override { return nullptr; }
    void StopDevice(void* context, const char* deviceId) override;
    void SelectDevice(const char* app, const char* deviceId) override;
    void ChangeDevice(const char* app, const char* deviceId) override;
    const char* GetDeviceIo(const char* app) override;
    void SubscribeApplications(int) override;
    void UnsubscribeApplications(int) override;
    void ShareApplication(void* context, int appId) override;
    void UnshareApplication(void* context, int appId) override;
    // A count rather than a flag, so several users can overlap: after two increments and one
    // decrement it is still 1. Channels read it through SharingCount.
    void IncrementUsage() override { sharingCount++; }
    void DecrementUsage() override
    {
        // The counter is unsigned, so going below zero would wrap to a huge value and look like
        // heavy use. A surplus decrement at 0 is dropped instead.
        if (sharingCount) sharingCount--;
    }
    void RemoteVideoPriority(void* context, const char* channelId, bool on) override;
    void UnshareAllApplications(int) override;
    void RemoteMediaIoDeviceAdded(const char* deviceId, int type, unsigned capabilities,
                                  const char* displayName) override;
    void RemoteMediaIoDeviceRemoved(const char* deviceId) override;
    void RemoteMediaIoDeviceFailed(const char* deviceId) override;
    // Takes the path of a finished camera query without asking the provider again. The argument is
    // ignored, and WebcamQueryResult has to accept a null context because of this call.
    void ReportDeviceList(int) override { WebcamQueryResult(nullptr); }
    void AddDeviceIoUser(UDeviceIo* user) override;
    void RemoveDeviceIoUser(UDeviceIo* user) override;
    void AddAppSharingIoUser(UAppSharingIo* user) override;
    void RemoveAppSharingIoUser(UAppSharingIo* user) override;
    void RemoteAddAppSharingApplication(int appId, const char* name, const char* description, const char* icon,
                                        const char* thumbnail, bool desktop) override;
    void RemoteRemoveAppSharingApplication(int appId) override;

    // IVideoIo
    IVideoIoChannel* CreateChannel(UMediaIoChannel* user) override;
    void Initialize(UVideoIo* videoIoUser, UDeviceIo* deviceIoUser, UAppSharingIo* appSharingUser) override;
    const char* StartVideoDevice(void* requester, void* context, const char* deviceId, int width, int height,
                                 int mode) override;
    void StartLocalVideoEncoder(void* context, const char* channelId, int coder, bool renderLocally) override;
    void StartRemoteVideoEncoder(void* context, const char* channelId, int coder) override;
    void StopLocalVideoEncoder(void* context, const char* channelId, int coder) override;
    void Close() override;
    // Keeps one user only: a later call replaces the earlier one, and null removes it. The pointer
    // is null until the first call.
    void SetSelectDeviceUser(USelectDeviceIo* user) override { selectUser = user; }
    void SetSharingUser(UVideoSharing* user) override { sharingUser = user; }

    // UTimer
    void TimerOnTimeout(ITimer* timer) override;
    // UWebcam
    void WebcamSample(IWebcam* webcam, const uint8_t* data, int length, uint32_t timestamp, int duration,
                      const VideoSampleFormat& format) override;
    // UWebcamProvider
    void WebcamLost(IWebcam* webcam, void* context) override;
    void WebcamFailed(IWebcam* webcam, void* context) override;
    void WebcamAdded(IWebcam* webcam, void* context) override;
    void WebcamQueryResult(void* context) override;
    void WebcamClosed(IWebcam* webcam) override;
    void WebcamProviderCloseResult() override;
    // URenderVideoProvider, URenderVideoStream
    void RenderVideoProviderCloseResult(IRenderVideoProvider* provider) override;
    void RenderVideoStreamCloseResult(IRenderVideoStream* stream) override;
    // UMediaEncoder
    void EncodeResult(IMediaEncoder* encoder, const uint8_t* data, int length, uint32_t timestamp,
                      int duration) override;
    // Serves the local and remote encoders of the session as well as the sharing encoder, so the
    // pointer has to be matched against the closing slots to find whose close has ended.
    void MediaEncoderCloseResult(IMediaEncoder* encoder) override;
    // UIoExec
    void IoExec(void* context) override;
    // UImageBuffer
    void Add(int appId, const char* name, const char* description, const char* hwId, const char* icon,
             const char* thumbnail, void* handle, bool desktop) override;
    void Update(int appId, const char* name, const char* description, const char* hwId, const char* icon,
                const char* thumbnail) override;
    void Remove(int appId) override;
    // The size comes with every picture, so it can change while an application is shared, for
    // example when its window is resized.
    void ImageBufferSample(int appId, const uint8_t* data, int length, int width, int height, uint32_t timestamp,
                           int duration) override;
    void CloseComplete() override;
    void RemoveAllApplications() override;

    // The channel registry.
    void Add(VideoIoChannel* channel);
    // Overloads the Remove for application ids. The argument type alone selects between them: a
    // literal 0 picks the id version, nullptr the channel version.
    void Remove(VideoIoChannel* channel);
    void RtpRecv(VideoIoChannel* source, const uint8_t* packet, int length, uint32_t timestamp, int sequenceDiff,
                 bool marker);
    void StoreConferenceSample(VideoIoChannel* source, const uint8_t* data, int length, uint32_t timestamp,
                               int duration, const VideoSampleFormat& format);
    void DecodedSample(VideoIoChannel* source, const uint8_t* data, int length, uint32_t timestamp, int duration,
                       const VideoSampleFormat& format);
    void FullIntraRequest(VideoIoChannel* channel);

    // Read by the channels.
    IIoMux* Loop() const { return iomux; }
    // Null until a provider exists, and even then CreateRenderVideoStream may yield null. A
    // channel has to handle both cases.
    IRenderVideoProvider* RenderProvider() const { return renderProvider; }
    unsigned SharingCount() const { return sharingCount; }
    IMediaEncoder* SharingEncoderNow() const { return sharingEncoder; }

    // Inspection for tests and diagnostics.
    const istd::list<VideoIoChannel>& Channels() const { return channels; }
    // This and the other list accessors return the live list, not a copy, so an iterator or
    // element must not be kept across calls that may remove entries.
    const istd::list<WebcamHelper>& Cameras() const { return cameras; }
    const istd::list<AppSharingApp>& Applications() const { return apps; }
    const istd::list<AppSharingApp>& SharedApplications() const { return sharedApps; }
    const istd::list<ConferenceSample>& ConferenceSamples() const { return samples; }
    const SelectedDeviceList& Choices() const { return selected; }
    // Null while there is no session.
    const VideoSession* Session() const { return session; }
    const VideoSampleFormat& SharingFormat() const { return sharingFormat; }
    int CurrentCoder() const { return currentCoder; }
    bool RemoteVideoPending() const { return remoteVideoPending; }
    int PendingRemoteCoder() const { return pendingRemoteCoder; }
    // Asks the timer itself, so there is no separate flag that could get out of step with it.
    bool RestartPending() const { return restartTimer.IsRunning(); }
    unsigned DroppedPictures() const { return droppedPictures; }

    // The clock of capture pacing; tests may set their own.
    static int64_t (*clock)();

private:
    WebcamHelper* FindDevice(const char* deviceId);
    // Provider callbacks carry the IWebcam, while requests name the camera by id; hence a second
    // lookup over the same list.
    WebcamHelper* FindWebcam(IWebcam* webcam);
    WebcamHelper* FirstStarted();
    bool Belongs(const SelectedDeviceIo* choice, void* context) const;
    void ReadSelectedDevices();
    void WriteSelectedDevices();
    void Announce(WebcamHelper* cam, void* context, bool toAdditional);
    void ReportFailed(void* context, const char* id);
    void CameraStarted(WebcamHelper* cam, int mode);
    IMediaEncoder* CreateEncoder(int coder);
    void CreateRemoteEncoder(int coder, const VideoSampleFormat* format);
    // Both slots come in by reference, so one function can empty the first and fill the second for
    // any pair: local, remote or sharing.
    void CloseEncoder(IMediaEncoder*& encoder, IMediaEncoder*& closing);
    // Closing depends on several results whose order is not fixed, so the check has to be
    // repeatable after each of them, and only the last one can complete the close.
    void TryClose();
    // The list is a parameter because apps and sharedApps hold the same type: a shared copy is a
    // separate object from its listed application, and the caller decides which one it wants.
    AppSharingApp* FindApp(const istd::list<AppSharingApp>& list, int id) const;
    void CaptureTimeout(AppSharingApp* shared);
    void RequestCapture(AppSharingApp* shared);
    void DeleteSamples(VideoIoChannel* channel, bool firstOnly);

    UDeviceIo* deviceIoUser = nullptr;
    UVideoIo* videoIoUser = nullptr;
    UAppSharingIo* appSharingUser = nullptr;
    USelectDeviceIo* selectUser = nullptr;
    UVideoSharing* sharingUser = nullptr;
    IRenderVideoProvider* renderProvider = nullptr;
    IRenderVideoStream* renderStream = nullptr;
    IRenderVideoStream* renderStreamClosing = nullptr;
    IInstanceLog* log;
    IIoMux* iomux;
    IWebcamProvider* provider = nullptr;
    VideoSession* session = nullptr;
    istd::list<ConferenceSample> samples;
    istd::list<WebcamHelper> cameras;
    istd::list<VideoIoChannel> channels;
    bool shutDown = false;
    int pending = 0;
    ITimer keyFrameTimer;
    ITimer restartTimer;
    // Refers to a camera it does not own. It must not outlive that camera, or the timeout of
    // restartTimer would work on a deleted helper.
    WebcamHelper* restartWebcam = nullptr;
    ClientMediaConfig* config;
    istd::list<AppSharingApp> apps;
    istd::list<AppSharingApp> sharedApps;
    bool subscribed = false;
    IImageBuffer* imageBuffer = nullptr;
    IMediaEncoder* sharingEncoder = nullptr;
    IMediaEncoder* sharingEncoderClosing = nullptr;
    VideoSampleFormat sharingFormat;
    unsigned sharingCount = 0;
    int remoteVideoPriority = 0;
    int pendingRemoteCoder = 0;
    // Starts with a real coder rather than 0, so CurrentCoder gives a usable answer before any
    // encoder is made.
    int currentCoder = VIDEO_CODER_VP8;
    bool remoteVideoPending = false;
    SelectedDeviceList selected;
    char* lastApp = nullptr;
    bool selectedRemoved = false;
    istd::list<UDeviceIoHelper> deviceUsers;
    istd::list<UAppSharingIoHelper> appSharingUsers;
    unsigned droppedPictures = 0;
    bool iomuxPosted = false;
    // Encoders asked to close whose results are still to come; the close of
    // the whole object waits for them, as they call back into it.
    int encoderCloses = 0;

public:
    // Key frames after a channel opens: at once, after 1 s, then every 5 s.
    static constexpr unsigned KEY_FRAME_FIRST_MS = 1000;
    // With the first delay of 1000 ms, a channel opened at 0 s gets its key frames at 0, 1, 6 and
    // 11 s, and so on.
    static constexpr unsigned KEY_FRAME_REPEAT_MS = 5000;
    // Capture pacing of a shared application.
    static constexpr unsigned CAPTURE_FIRST_MS = 500;
    // An interval of 100 ms amounts to ten captures per second.
    static constexpr unsigned CAPTURE_DEFAULT_MS = 100;
    // A gap of 51 ms keeps the rate just under 20 pictures per second, as 1000 / 51 is about 19.6.
    // It is signed and 64 bits wide to match the clock values.
    static constexpr int64_t CAPTURE_MIN_GAP_MS = 51;
};
