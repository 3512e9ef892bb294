// The media bridge "/medialib": the local service through which web apps
// reach device I/O and the media engine. Every websocket on "/audio",
// "/video", "/appsharing" or "/appsharing/<channel>/" below the path is one
// app websocket session (AppClientMediaSession) that speaks the bridge's
// JSON messages; its media channels are MediaConnection objects. The plugin
// owns the device I/O objects, turns their reports into messages to the
// sessions, and closes everything in order on shutdown: sessions first,
// then sharing, video and audio I/O.
#pragma once

#include <string>

#include "appservice/appwebsocket.h"
#include "client/media_connection.h"
#include "deviceio/app_sharing_user.h"
#include "deviceio/audio_io.h"
#include "deviceio/device_io.h"
#include "deviceio/video/videoio.h"
#include "media/record/media_container.h"
#include "media/tone_sink.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "runtime/istd_list.h"
#include "webserver/plugin/webserver_plugin.h"

class AppClientMedia;
class AppClientMediaSession;
class IMediaContainer;
class ISocketContext;
class IAudioPhone;
class IAppSharingIo;

// Device types of "AddMediaDevice"; null for a value without a name.
const char* media_device_type_name(int type);
// Hook keys: an unknown name is 0, an unknown code has no name.
int media_hook_key_code(const char* name);
const char* media_hook_key_name(int code);

// What one session keeps of a started device: every start and stop reaches
// the device I/O, the count tells how many starts a stop still matches.
struct SelectedDevices : istd::listElement<SelectedDevices> {
    SelectedDevices(const char* id) : id(id ? id : "") {}
    std::string id;
    int count = 0;
};

// The request record of a device listing. Device I/O hands it back with its
// reports; it outlives a replacement by its session until the listing it
// was given to has ended (or the device I/O is gone).
struct MediaRequestContext : SessionRequestContext, istd::listElement<MediaRequestContext> {
    MediaRequestContext(AppClientMediaSession* owner, const char* src, const char* app);
    ~MediaRequestContext() override;
    AppClientMediaSession* owner;       // null once the session is gone
    bool retired = false;               // replaced by the session's next listing
    IDeviceIo* listing = nullptr;       // the device I/O whose listing runs
    unsigned pending = 0;               // listings asked for and not yet ended
};

// The options of the bridge.
struct AppClientMediaOptions {
    const char* name = "medialib";
    const char* path = "/medialib";
    const char* password = nullptr;
    uint64 logFlags = 0x8001;
    const char* webserver = nullptr;    // the web server's plugin socket; none: no plugin
};

// The client state object's handle on the media configuration.
class IAppClientMedia {
public:
    virtual void SetExtraText(const char* text) = 0;
    virtual void SetNoVpnAddresses(bool on) = 0;
    virtual void SetOwnSip(const char* sip) = 0;
    virtual void SetRecordingUrl(const char* url, bool forced) = 0;
    virtual void SetLanguage(const char* code) = 0;
    virtual bool SpareFlag2() = 0;
    virtual IVideoIo* GetVideoIo() = 0;
    virtual void RefreshDevices(bool cleanRemote) = 0;

protected:
    ~IAppClientMedia() {}
};

class AppClientMediaSession : public AppWebsocket,
                              public UMediaContainer,
                              public istd::listElement<AppClientMediaSession> {
public:
    AppClientMediaSession(AppClientMedia* owner, IWebserverPlugin* plugin, uint32 kind, IDeviceIo* deviceIo,
                          ISocketContext* dtls, const char* channelId);
    ~AppClientMediaSession() override;

    // AppWebsocket
    const char* AppWebsocketPassword() override;
    void AppWebsocketMessage(json_io* msg, uint16 base, const char* mt, const char* src) override;
    void AppWebsocketBinaryMessage(void* data, size_t len) override;
    void AppWebsocketClosed() override;
    void AppWebsocketClosing() override { EndRecording(); }
    void AppWebsocketSendResult() override {}

    // UMediaContainer: each finished piece goes out as one binary frame.
    void ContainerSample(const uint8* data, unsigned length) override;
    // The recording container of kinds 4 to 6 (none for the others).
    IMediaContainer* Container() const { return container; }

    uint32 Kind() const { return kind; }
    IDeviceIo* DeviceIo() const { return deviceIo; }
    bool Closing() const { return closing; }
    // This session when it has the kind and a connection with that channel.
    AppClientMediaSession* FindSessionByChannelId(const char* channel, uint32 kind);
    // The first open connection of this session with that channel and type.
    MediaConnection* GetConnectionByChannelID(const char* channel, uint32 type, uint32 kind);
    void RemoveConnection(MediaConnection* connection);
    // Sends composed text (already a whole message).
    bool Send(const std::string& text);
    // A container session's channel id (kind 7), empty otherwise.
    const std::string& ChannelId() const { return channelId; }
    // The device I/O is going away: contexts and counts mean nothing now.
    void ForgetDevices();

private:
    // The recording's stream has ended: its container hands out the piece
    // it still holds, and the next frame would start a new file.
    void EndRecording();
    void QueryDevices(json_io* msg, uint16 base, const char* src);
    void StartDevice(json_io* msg, uint16 base);
    void StopDevice(json_io* msg, uint16 base);
    void StartHookDevice(json_io* msg, uint16 base);
    void StopHookDevice(json_io* msg, uint16 base);
    void StartDualTones(json_io* msg, uint16 base);
    void StartTone(json_io* msg, uint16 base);
    void SendDtmf(json_io* msg, uint16 base);
    void PlayTones(unsigned flags, unsigned count);
    IAppSharingIo* Sharing() const;
    bool AudioOnly(const char* mt);
    IAudioIo* Audio() const;

    AppClientMedia* owner;
    uint32 kind;
    std::string pbx;
    bool hasPbx = false;
    bool closing = false;
    ISocketContext* dtls;
    istd::list<SelectedDevices> started;
    istd::list<SelectedDevices> hookStarted;
    istd::list<MediaConnection> connections;
    ToneSegment* tones = nullptr;
    IMediaContainer* container = nullptr;
    unsigned toneCapacity = 0;
    std::string channelId;
    MediaRequestContext* context = nullptr;
    IDeviceIo* deviceIo;
    bool deleting = false;
};

class AppClientMedia : public UWebserverPlugin,
                       public IShutdownHandler,
                       public IInstanceLog,
                       public UAudioIo,
                       public UHookDevice,
                       public UVideoIo,
                       public UAppSharingIo,
                       public UDeviceIo,
                       public IAppClientMedia {
public:
    AppClientMedia(IIoMux* iomux, IWebserverPluginProvider* plugins, ISocketProvider* local, ISocketProvider* udp,
                   ISocketProvider* tcp, ISocketProvider* tls, const AppClientMediaOptions& options,
                   ClientMediaConfig* config);
    ~AppClientMedia() override;

    // UWebserverPlugin
    void WebserverPluginClose(IWebserverPlugin* plugin, wsp_close_reason_t reason, bool lastUser) override;
    void WebserverPluginHttpListenResult(IWebserverPlugin* plugin, ws_request_type_t requestType,
                                         const char* resourceName, const char* registeredPathForRequest,
                                         uint64 dataSize) override;
    void WebserverPluginWebsocketListenResult(IWebserverPlugin* plugin, const char* path,
                                              const char* registeredPathForRequest, const char* host) override;

    // IShutdownHandler
    void Shutdown() override;
    void ShutdownTimeout() override;

    // IInstanceLog
    const char* GetLogName() override { return name.c_str(); }
    const char* GetLogDomain() override { return ""; }

    // UAudioIo, UVideoIo, UAppSharingIo
    void CloseAudioIoComplete() override;
    void CloseVideoIoComplete() override;
    void CloseAppSharingIoComplete() override;

    // UHookDevice
    void HookDeviceMsg(IAudioIo* reporter, const char* deviceId, const char* message) override;
    void HookKeyReceived(IAudioIo* reporter, const char* deviceId, int keyCode) override;
    void AudioDeviceDelayed(IAudioIo*, const char*, const char*) override {}
    void AudioDeviceOpened(IAudioIo*, const char*, const char*) override {}

    // UAppSharingIo
    void AddAppSharingApplication(int appId, const char* name, const char* description, const char* hwId,
                                  const char* icon, const char* thumbnail, bool desktop) override;
    void RemoveAppSharingApplication(int appId) override;
    void UpdateAppSharingApplication(int appId, const char* name, const char* description, const char* hwId,
                                     const char* icon, const char* thumbnail) override;

    // UDeviceIo
    void MediaIoDeviceAdded(IDeviceIo* reporter, void* context, const char* deviceId, int type,
                            unsigned capabilities, const char* displayName, bool selected) override;
    void MediaIoDeviceRemoved(IDeviceIo* reporter, void* context, const char* deviceId) override;
    void MediaIoDeviceFailed(IDeviceIo* reporter, void* context, const char* deviceId) override;
    void MediaIoQueryDevicesResult(IDeviceIo* reporter, void* context) override;
    void MediaIoDeviceStarted(IDeviceIo* reporter, const char* deviceId) override;
    void MediaIoDeviceStopped(IDeviceIo* reporter, const char* deviceId) override;
    // UAppSharingIo: what a sharing channel hands the local user
    // interface goes to the container session the context names.
    void MediaIoAppSharingContainerSend(const uint8_t* message, unsigned length, int, void* context, int local,
                                        int mediaType) override;
    void RequestAppSharingControl(const char* userId) override;

    // IAppClientMedia
    void SetExtraText(const char* text) override;
    void SetNoVpnAddresses(bool on) override;
    void SetOwnSip(const char* sip) override;
    void SetRecordingUrl(const char* url, bool forced) override;
    void SetLanguage(const char* code) override;
    bool SpareFlag2() override { return false; }
    IVideoIo* GetVideoIo() override { return videoIo; }
    void RefreshDevices(bool cleanRemote) override;

    // What signaling shares with the bridge.
    IMediaProvider* MediaProvider() const { return mediaProvider; }
    ISocketContext* SrtpContext() const { return srtpContext; }
    IAudioIo* AudioIo() const { return audioIo; }
    IAppSharingIo* SharingIo() const { return sharingIo; }
    // The plain DTLS context of sharing sessions, made when the first one
    // needs it: every TLS library context loads the system's trust store,
    // which would slow down every start-up.
    ISocketContext* SharingDtlsContext();

    // For the sessions.
    const char* Password() const { return password.c_str(); }
    void RemoveSession(AppClientMediaSession* session);
    AppClientMediaSession* FindSessionByChannelId(const char* channel, uint32 kind);
    // The session that context names when it has that kind and local flag
    // (every session the bridge opens has the flag clear).
    AppClientMediaSession* FindSessionByContext(void* context, uint32 kind, bool local);
    // A context handed out for a listing; retired ones are freed when it ends.
    MediaRequestContext* NewContext(AppClientMediaSession* owner, const char* src, const char* app);
    void RetireContext(MediaRequestContext* context);
    bool Stopping() const { return stopping; }
    // A session of kind audio or video on the pending websocket of plugin
    // (none: the caller attaches one), its device I/O told its users. Null
    // when that device I/O is missing.
    AppClientMediaSession* NewSession(IWebserverPlugin* plugin, uint32 kind);
    unsigned SessionCount() const;

    IIoMux* const iomux;
    ISocketProvider* const udp;
    ISocketProvider* const tcp;
    ISocketProvider* const tls;
    ClientMediaConfig* const config;

private:
    friend class AppClientMediaSession;
    void Stop();
    void OpenSession(IWebserverPlugin* plugin, const char* path);
    MediaRequestContext* Known(void* context);
    void ListingEnded(MediaRequestContext* context, IDeviceIo* reporter);
    void DeviceIoGone(IDeviceIo* io);
    template <class F> void ToSessions(IDeviceIo* reporter, MediaRequestContext* only, F compose);

    IWebserverPlugin* plugin = nullptr;
    IMediaProvider* mediaProvider = nullptr;
    ISocketContext* dtlsContext = nullptr;     // plain DTLS for sharing sessions, made on demand
    ISocketContext* srtpContext = nullptr;
    IAudioPhone* audioPhone = nullptr;
    IAudioIo* audioIo = nullptr;
    IVideoIo* videoIo = nullptr;
    IAppSharingIo* sharingIo = nullptr;
    bool audioInitialized = false, videoInitialized = false, sharingInitialized = false;
    bool audioClosing = false, videoClosing = false, sharingClosing = false;
    bool stopping = false;
    bool registered = false;
    std::string name;
    std::string password;
    // Kept for the plain DTLS context made later; wiped on destruction.
    std::string certificate;
    istd::list<AppClientMediaSession> sessions;
    istd::list<MediaRequestContext> contexts;
};
