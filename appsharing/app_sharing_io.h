// The device I/O of application sharing, one per client: it learns from its
// image source what can be shared and shares it with the parties of a media
// context (a sender per application on every sharing channel of that
// context), relays what one party of a conference shares to the others,
// feeds the local user interface's containers with what the channels
// receive and sends what those containers say, and connects the clipboard
// and a controlling viewer's mouse to the image source.
//
// The user deletes it after CloseAppSharingIoComplete, when no channel is
// left: a channel outlives neither its device I/O nor its hub.
#pragma once

#include <string>

#include "appsharing/app_sharing_io_channel.h"
#include "appsharing/clipboard/clipboard_hub.h"
#include "appsharing/screen_buffer.h"
#include "appsharing/sharing_relay.h"
#include "deviceio/app_sharing_user.h"
#include "deviceio/device_io.h"
#include "deviceio/video/image_source.h"
#include "deviceio/video/videoio.h"
#include "runtime/iomux.h"
#include "runtime/istd_list.h"

class IInstanceLog;
struct ClientMediaConfig;

class IAppSharingIo : public IDeviceIo {
public:
    // config may be null (then the defaults of the options apply).
    static IAppSharingIo* Create(IIoMux* iomux, IInstanceLog* log, ClientMediaConfig* config);
    virtual void Initialize(UAppSharingIo* user, UDeviceIo* deviceIoUser) = 0;
    // A message of a user-interface container for the parties of its
    // context.
    virtual void SignalingMessage(void* container, const uint8* message, unsigned length) = 0;
    virtual void AddRemoteContainer(void* context, void* container, const char* channelId, int mediaType) = 0;
    virtual void RemoveRemoteContainer(void* container, int mediaType) = 0;
    // Answered by the user's CloseAppSharingIoComplete.
    virtual void Close() = 0;
    // Sharing with the administrator flag; the device interface's form
    // shares without it.
    virtual void ShareApplication(void* context, int appId, bool admin) = 0;
    virtual void UnshareAllApplications(void* context) = 0;
    using IDeviceIo::ShareApplication;
    using IDeviceIo::UnshareAllApplications;
};

// One application: announced by the image source (available list) or shared
// with a media context (shared list). It is the device layer's record of a
// shareable application (texts in UTF-8 and UTF-16, handle, desktop flag,
// capture timer) with what sharing adds: the session id, the context, the
// dialect and the screen buffer it is sent from. Both lists hold only these.
class Application : public AppSharingApp, public UTimer {
public:
    Application(class AppSharingIo* io, int id, const char* name, const char* description, const char* hwId,
                const char* icon, const char* thumbnail, void* handle, bool desktop);
    ~Application() override;
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
    Application* Next() const { return static_cast<Application*>(goNext()); }
    static Application* First(const istd::list<AppSharingApp>& list) { return static_cast<Application*>(list.front()); }
    void TimerOnTimeout(ITimer* timer) override;

    class AppSharingIo* io;
    uint8 sessionId = 0;
    void* context = nullptr;
    ScreenBuffer* screenBuffer = nullptr;
    uint32 coder = SHARING_CODER_JRFB;
    bool admin = false;
};

// A container of the local user interface that views the sessions of one
// channel.
class AppSharingContainerHelper : public istd::listElement<AppSharingContainerHelper> {
public:
    void* context = nullptr;
    void* container = nullptr;
    int mediaType = 0;
    std::string channelId;
    bool hasChannelId = false;
};

struct AppSharingIoCounters {
    uint32 refusedShares = 0;    // no session number left
    uint32 unviewed = 0;         // messages for the user interface without a container
};

class AppSharingIo : public IAppSharingIo,
                     public UImageBuffer,
                     public UAppSharingIoChannelHost,
                     public URemoteControlSource,
                     public IClipboardSource {
public:
    static constexpr unsigned FIRST_CAPTURE_MS = 500;

    AppSharingIo(IIoMux* iomux, IInstanceLog* log, ClientMediaConfig* config);
    ~AppSharingIo() override;
    AppSharingIo(const AppSharingIo&) = delete;
    AppSharingIo& operator=(const AppSharingIo&) = delete;

    // IAppSharingIo
    void Initialize(UAppSharingIo* user, UDeviceIo* deviceIoUser) override;
    void SignalingMessage(void* container, const uint8* message, unsigned length) override;
    void AddRemoteContainer(void* context, void* container, const char* channelId, int mediaType) override;
    void RemoveRemoteContainer(void* container, int mediaType) override;
    void Close() override;
    void ShareApplication(void* context, int appId, bool admin) override;

    // IDeviceIo
    void QueryDevices(void*) override {}
    const char* StartDevice(int, int, const char*, int) override { return nullptr; }
    void StopDevice(void*, const char*) override {}
    void SelectDevice(const char*, const char*) override {}
    const char* GetDeviceIo(const char*) override { return nullptr; }
    void SubscribeApplications(int) override;
    void UnsubscribeApplications(int) override;
    void ShareApplication(void* context, int appId) override { ShareApplication(context, appId, false); }
    void UnshareApplication(void* context, int appId) override;
    // Every shared application, whatever its context.
    void UnshareAllApplications(int) override;
    void UnshareAllApplications(void* context) override;

    // UImageBuffer
    void Add(int appId, const char* name, const char* description, const char* hwId, const char* icon,
             const char* thumbnail, void* handle, bool desktop) override;
    void Update(int appId, const char* name, const char* description, const char* hwId, const char* icon,
                const char* thumbnail) override;
    void Remove(int appId) override;
    void RemoveAllApplications() override;
    void MousePosition(int x, int y, int shape, int appId) override;
    void UpdateResolution(int width, int height, int appId) override;
    void CloseComplete() override;
    void AppResolutionChanged(int value) override;
    void ForceSendData(int appId) override;

    // UAppSharingIoChannelHost
    SharingSessionNumbers& SessionNumbers() override { return numbers; }
    void RecvUi(AppSharingIoChannel* channel, const uint8* message, unsigned length) override;
    void Conference(AppSharingIoChannel* channel, const uint8* message, unsigned length) override;
    void RouteSctpRecvAck(AppSharingIoChannel* channel, uint32 tag) override;
    bool GetWindowPosition(uint8 session, int* x0, int* y0, int* scale) override;
    void ForceCapture(uint8 session) override;
    void ResendRegion(uint8 applicationId, int x, int y, int width, int height) override;
    void ResendPicture(uint8 applicationId) override;
    void CheckRemoteContainers(void* context, const char* channelId, int type) override;
    void ChannelOpened(AppSharingIoChannel* channel) override;
    void ChannelRemoved(AppSharingIoChannel* channel) override;
    void MouseWheel(int delta) override;
    void MouseButtonDown(int key) override;
    void MouseButtonUp(int key) override;
    URemoteControlSource* ImageSource() override { return this; }
    ClipboardHub* Clipboard() override { return &hub; }
    void SenderName(const char* name) override;

    // URemoteControlSource
    unsigned TakeImageBlock(uint8 applicationId) override;
    void SendImageBlocks(uint8 applicationId) override;

    // IClipboardSource: the peer's clipboard objects go to the image source.
    void RemoteClipboardUpdate(const uint8* bytes, unsigned length, int flag) override;
    void RemoteClipboardFileFormats(const uint8* bytes, unsigned size) override;
    void RemoteClipboardFileRequest(const uint8* bytes, unsigned length) override;
    void RemoteClipboardFiles(const uint8* bytes, unsigned length) override;
    void RemoteClipboardFileDataRequest(const uint8* bytes, unsigned length) override;
    void RemoteClipboardFileData(const uint8* bytes, unsigned length) override;

    // A shared application's capture timer ran out.
    void CaptureTimer(Application* app);

    // Inspection (tests, the media bridge).
    IImageBuffer* ImageBufferSource() const { return imageBuffer; }
    bool Subscribed() const { return subscribed; }
    unsigned Channels() const;
    unsigned SharedApplications() const;
    Application* FindShared(int appId) const;
    const SharingRelay& Relay() const { return *relay; }
    const AppSharingIoCounters& Counters() const { return counters; }
    const char* Sender() const { return hasSender ? sender.c_str() : nullptr; }

private:
    Application* FindAvailable(int appId) const;
    Application* FindSharedBySession(uint8 session) const;
    void StartCaptureTimer(Application* app, unsigned ms);
    void CreateSender(AppSharingIoChannel* channel, Application* app);
    void DropSender(AppSharingIoChannel* channel, Application* app);
    void DeleteShared(Application* app);
    void Reset();
    unsigned Bitrate() const;
    unsigned AckWait() const;
    unsigned CaptureInterval() const;

    IIoMux* iomux;
    IInstanceLog* log;
    ClientMediaConfig* config;
    UAppSharingIo* user = nullptr;
    UDeviceIo* deviceIoUser = nullptr;
    IImageBuffer* imageBuffer = nullptr;
    bool closing = false;
    bool subscribed = false;
    SharingSessionNumbers numbers;
    std::string sender;
    bool hasSender = false;
    istd::list<AppSharingIoChannel> channels;
    istd::list<AppSharingContainerHelper> containers;
    istd::list<AppSharingApp> available;
    istd::list<AppSharingApp> shared;
    SharingRelay* relay;
    ClipboardHub hub;
    AppSharingIoCounters counters;
};
