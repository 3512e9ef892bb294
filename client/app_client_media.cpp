/*
 * Bridges web apps on websockets to the audio, video and application-sharing device I/O. The
 * websocket path picks the kind of session; the session turns JSON messages into device calls and
 * passes channel messages to its MediaConnection objects. Device reports travel the other way,
 * through AppClientMedia, which composes a message per logged-in session. A MediaRequestContext
 * ties a device listing to the request that asked for it and can outlive its session. Shutdown
 * runs in stages that resume from callbacks: sessions first, then the sharing, video and audio
 * I/O, so the state flags and null pointers decide what happens next.
 */
#include "client/app_client_media.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "appsharing/app_sharing_io.h"
#include "appsharing/sharing_adapters.h"

#include "deviceio/audio_phone.h"
#include "deviceio/client_media_config.h"
#include "media/record/mp4_container.h"
#include "media/record/webm_container.h"
#include "media/tones.h"
#include "network/tls/ssl.h"
#include "runtime/identifiers.h"
#include "runtime/json_io.h"
#include "signaling/call_messages.h"

namespace {

// The log flag of the bridge's own lines.
constexpr uint64 LOG_MEDIALIB = 0x1;

// Searched by number in media_device_type_name; the names go out as the "type" of AddMediaDevice,
// so web apps depend on their spelling.
const struct {
    int type;
    const char* name;
} DEVICE_TYPES[] = {
    { 0, "Unknown" },  { 1, "Handset" },       { 2, "Headset" },     { 3, "Handsfree" },
    { 128, "Webcam" }, { 129, "VideoScreen" }, { 192, "FrameBuffer" }, { 193, "Canvas" },
};

// Read in both directions: SendHookKey turns a name into its code and HookKeyReceived turns a code
// into its name. Names and codes must both stay unique, because each search stops at its first
// match.
const struct {
    int code;
    const char* name;
} HOOK_KEYS[] = {
    { 0x81, "EHS_TALK" }, { 0x82, "EHS_FLASH" }, { 0x83, "EHS_REDIAL" }, { 0x93, "OFFHOOK" },
    { 0x94, "ONHOOK" },   { 0x8e, "DISC" },      { 0xfe, "INCALL" },     { 0x8f, "MUTE" },
    { 0xfd, "HOLD" },     { 0xfc, "RETRIEVE" },
};

// The position in this list is the value stored in config->languageIndex, so the order is part of
// the meaning. A new entry also needs the array size and the loop bound in SetLanguage changed.
const char* const LANGUAGES[28] = { "de", "en", "fr", "it", "es", "nl", "en-us", "pt", "sv", "da",
                                    "no", "fi", "pl", "cs", "sk", "hu", "ru", "tr", "el", "zh",
                                    "ja", "ko", "hr", "sl", "ro", "et", "lv", "lt" };
// The position of "en-us" in LANGUAGES, counted from 0.
constexpr unsigned DEFAULT_LANGUAGE = 6;

// Bounds on what a web app's tone and DTMF requests may hold.
constexpr unsigned MAX_TONES = 64;
// Also the size of the segment array in SendDtmf, which has room for one segment per digit.
constexpr unsigned MAX_DIGITS = 64;
// Random characters of each seed of an encrypted application text.
constexpr unsigned SEED_LENGTH = 16;
// The container kind of the sharing device I/O.
constexpr int SHARING_CONTAINER_TYPE = 7;
// Frame sizes a web app may ask of a camera; anything else takes CIF.
constexpr int MIN_WIDTH = 16, MAX_WIDTH = 4096, MIN_HEIGHT = 16, MAX_HEIGHT = 2304;
constexpr int DEFAULT_WIDTH = 352, DEFAULT_HEIGHT = 288;

// A missing or unknown mode name gives 0, the same as any name other than the two tested here; the
// comparison is case-sensitive.
int DeviceMode(const char* name)
{
    if (!name) return 0;
    if (!strcmp(name, "Playback")) return 1;
    if (!strcmp(name, "Communication")) return 2;
    return 0;
}

// The copy comes from strdup, so it must be released with free, not delete. Null stays null, which
// keeps a missing text distinct from an empty one.
char* Copy(const char* text) { return text ? strdup(text) : nullptr; }

// Null equals only null: a missing text and an empty one count as different. QueryDevices relies
// on this when it compares the src of two requests.
bool SameText(const char* a, const char* b)
{
    if (!a || !b) return a == b;
    return !strcmp(a, b);
}

// Scales a whole level to a 16-bit value in steps of 1/256 and clamps what would not fit. For
// example -12 becomes -3072 and 127 becomes 32512, while 128 would be 32768, one too many for
// int16, and so becomes 32767. -128 still fits exactly, as -32768.
int16 ToneLevel(int value)
{
    if (value < -128) return -32768;
    if (value >= 128) return 32767;
    return (int16)(value * 256);
}

}  // namespace

// Returns a string literal that nobody frees, or nullptr for a number not in the table: 129 gives
// "VideoScreen", 4 gives nullptr.
const char* media_device_type_name(int type)
{
    for (const auto& t : DEVICE_TYPES)
        if (t.type == type) return t.name;
    return nullptr;
}

// Gives 0 for a null or unknown name. No entry of the table has code 0, so the result is
// unambiguous.
int media_hook_key_code(const char* name)
{
    for (const auto& k : HOOK_KEYS)
        if (name && !strcmp(name, k.name)) return k.code;
    return 0;
}

// Gives nullptr for a code that is not in the table; 0x8f gives "MUTE".
const char* media_hook_key_name(int code)
{
    for (const auto& k : HOOK_KEYS)
        if (k.code == code) return k.name;
    return nullptr;
}

// ------------------------------------------------------------------ context

MediaRequestContext::MediaRequestContext(AppClientMediaSession* owner, const char* s, const char* a) : owner(owner)
{
    // The session's destructor clears owner but leaves this pointer as it is, so code that must
    // know whether the session still lives has to test owner.
    session = owner;
    // The texts are copied because the context lives on after the message they were read from,
    // until the device listing has ended.
    src = Copy(s);
    app = Copy(a);
}

MediaRequestContext::~MediaRequestContext()
{
    // free matches the strdup in Copy; a text that was null needs no special case.
    free(const_cast<char*>(src));
    free(const_cast<char*>(app));
}

// ------------------------------------------------------------------ session

AppClientMediaSession::AppClientMediaSession(AppClientMedia* owner, IWebserverPlugin* plugin, uint32 kind,
                                             IDeviceIo* deviceIo, ISocketContext* dtls, const char* channelId)
    : AppWebsocket(plugin, owner), owner(owner), kind(kind), dtls(dtls), channelId(channelId ? channelId : ""),
      deviceIo(deviceIo)
{
    // The bridge's list is how reports and lookups reach this session; RemoveSession takes it out
    // again at the end of the destructor.
    owner->sessions.push_back(this);
    // The kind alone decides on the container, and the two WebM kinds differ only in the last
    // argument, which is true for VP9. Audio, video and plain sharing sessions get none, so users
    // of container test it for null.
    if (kind == MEDIA_KIND_MP4_CONTAINER)
        container = new MP4Container(this, owner);
    else if (kind == MEDIA_KIND_WEBM_VP8_CONTAINER || kind == MEDIA_KIND_WEBM_VP9_CONTAINER)
        container = new WebMContainer(this, owner, kind == MEDIA_KIND_WEBM_VP9_CONTAINER);
    else if (kind == MEDIA_KIND_APPSHARING_CONTAINER)
        container = new AppSharingContainer(this, owner);
    owner->Log(LOG_MEDIALIB, "AppClientMediaSession(%p)::AppClientMediaSession %s (%p) container %p", (void*)this,
               media_kind_name(kind), (void*)deviceIo, (void*)container);
}

AppClientMediaSession::~AppClientMediaSession()
{
    // RemoveConnection reads this flag: a connection that unlinks itself while the destructor runs
    // must not delete the session a second time.
    deleting = true;
    // The sharing I/O must not hand anything to this container any more.
    if (kind == MEDIA_KIND_APPSHARING_CONTAINER)
        if (IAppSharingIo* sharing = Sharing()) sharing->RemoveRemoteContainer(this, SHARING_CONTAINER_TYPE);
    // A web app that went away without stopping what it started (a crashed
    // page) must not leave the microphone or camera running: every start
    // still counted gets its stop.
    if (deviceIo) {
        // count holds the repeats after the first start, hence the <= in the loop: a device
        // started three times has count 2 and is stopped three times. Deleting an entry takes it
        // off the list, which is what lets front() move on.
        while (SelectedDevices* d = started.front()) {
            for (int i = 0; i <= d->count; i++) deviceIo->StopDevice(this, d->id.c_str());
            delete d;
        }
        // Hook devices are counted in a list of their own and stopped by a different call, which
        // exists only on the audio I/O.
        if (IAudioIo* audio = Audio())
            while (SelectedDevices* d = hookStarted.front()) {
                for (int i = 0; i <= d->count; i++) audio->StopHookDevice(d->id.c_str());
                delete d;
            }
    }
    while (SelectedDevices* d = started.front()) delete d;
    while (SelectedDevices* d = hookStarted.front()) delete d;
    // The buffer grows with realloc in StartDualTones, so it is released with free.
    free(tones);
    // Must come before the container is deleted, as it makes the container give out what it still
    // holds.
    EndRecording();
    delete container;
    // The context may still be waiting for a listing. In that case it stays in the bridge's list
    // and is deleted when the last result arrives.
    if (context) owner->RetireContext(context);
    context = nullptr;
    // Contexts retired earlier under another src may also still be pending. Without an owner their
    // late device reports are dropped instead of being sent to a deleted session.
    for (MediaRequestContext* c = owner->contexts.front(); c; c = c->goNext())
        if (c->owner == this) c->owner = nullptr;
    // Comes last because it still reads this session's kind and device I/O, and because it may
    // carry a running shutdown on to its next stage.
    owner->RemoveSession(this);
}

void AppClientMediaSession::EndRecording()
{
    // A container holds each frame's piece until the next frame gives its
    // duration: without this the last frame of every recording is lost.
    // Once the websocket is gone there is no one to hand it to.
    if (container && GetWebsocket()) container->Initialize();
}

// Called from DeviceIoGone while the device I/O is closing. The entries are dropped without stop
// calls, and the null pointer turns later device requests of this session, and the stops in its
// destructor, into no-ops.
void AppClientMediaSession::ForgetDevices()
{
    while (SelectedDevices* d = started.front()) delete d;
    while (SelectedDevices* d = hookStarted.front()) delete d;
    deviceIo = nullptr;
}

// The kind test is what makes the downcast valid: sessions of these two kinds are created with the
// sharing I/O as their deviceIo, while others hold an audio or video I/O. Null means that the
// session does no sharing or that the I/O is gone.
IAppSharingIo* AppClientMediaSession::Sharing() const
{
    if (!deviceIo || (kind != MEDIA_KIND_APPSHARING && kind != MEDIA_KIND_APPSHARING_CONTAINER)) return nullptr;
    return static_cast<IAppSharingIo*>(deviceIo);
}

// Returns the bridge's own typed pointer, so no cast is needed. The test of deviceIo makes the
// result null once ForgetDevices has run.
IAudioIo* AppClientMediaSession::Audio() const
{
    return kind == MEDIA_KIND_AUDIO && deviceIo ? owner->audioIo : nullptr;
}

const char* AppClientMediaSession::AppWebsocketPassword() { return owner->Password(); }

// Output of the container leaves as a binary frame; text frames carry the JSON messages.
void AppClientMediaSession::ContainerSample(const uint8* data, unsigned length)
{
    AppWebsocketBinaryMessageSend(data, length);
}

bool AppClientMediaSession::Send(const std::string& text) { return AppWebsocketMessageSendText(text.c_str()); }

// After a true result Audio() is not null, so callers use it without another test. It is also
// false for an audio session whose device I/O has gone. The name of the message is needed only for
// the log line.
bool AppClientMediaSession::AudioOnly(const char* mt)
{
    if (Audio()) return true;
    owner->Log(LOG_MEDIALIB, "AppClientMediaSession(%p)::AppWebsocketMessage %s ignored on a %s session", (void*)this,
               mt, media_kind_name(kind));
    return false;
}

// Dispatches on the message type. Requests that cannot be served, because the device I/O is gone
// or the kind does not match, are dropped without an answer to the web app, and an unknown type
// falls through all the branches in the same way.
void AppClientMediaSession::AppWebsocketMessage(json_io* msg, uint16 base, const char* mt, const char* src)
{
    if (!strcmp(mt, "AllocChannel")) {
        const char* channel = msg->get_string(base, "channel");
        // A closing session only waits for its connections to end. A new one now would miss the
        // close loop in AppWebsocketClosed and keep the session alive.
        if (channel && !closing) {
            MediaConnection* c = new MediaConnection(
                this, owner->iomux, owner, owner->udp, owner->tcp, owner->tls, dtls, owner->MediaProvider(), deviceIo,
                kind, channel, connection_type_from_name(msg->get_string(base, "type")), msg->get_string(base, "dn"),
                owner->config, hasPbx ? pbx.c_str() : nullptr);
            // Listed before it handles the message, so that whatever the message sets off can
            // already find the connection or unlink it.
            connections.push_back(c);
            c->WebsocketMessage(msg, base, mt, src);
        }
    }
    else if (!strcmp(mt, "ConnectChannel") || !strcmp(mt, "ReleaseChannel")) {
        const char* channel = msg->get_string(base, "channel");
        if (channel) {
            // The channel name alone is not enough: the lookup also compares the connection type
            // and the kind, so one name can stand for several connections. The type must therefore
            // match the one given in AllocChannel.
            uint32 type = connection_type_from_name(msg->get_string(base, "type"));
            if (MediaConnection* c = GetConnectionByChannelID(channel, type, kind))
                c->WebsocketMessage(msg, base, mt, src);
            else
                owner->Log(LOG_MEDIALIB, "AppClientSession(%p)::AppWebsocketMessage No connection for %s found!",
                           (void*)this, channel);
        }
    }
    else if (!strcmp(mt, "QueryDevices"))
        QueryDevices(msg, base, src);
    else if (!strcmp(mt, "Init")) {
        const char* p = msg->get_string(base, "pbx");
        // Keeps a missing "pbx" apart from an empty one: AllocChannel passes nullptr in the first
        // case and an empty string in the second. It affects only channels allocated after this
        // message.
        hasPbx = p != nullptr;
        pbx = p ? p : "";
    }
    else if (!strcmp(mt, "AcquireHookDevice")) {
        if (AudioOnly(mt)) Audio()->AcquireHookDevice(msg->get_string(base, "device"));
    }
    else if (!strcmp(mt, "SelectDevice")) {
        if (deviceIo) deviceIo->SelectDevice(msg->get_string(base, "app"), msg->get_string(base, "device"));
    }
    else if (!strcmp(mt, "ChangeDevice")) {
        if (deviceIo) deviceIo->ChangeDevice(msg->get_string(base, "app"), msg->get_string(base, "device"));
    }
    else if (!strcmp(mt, "StartDevice"))
        StartDevice(msg, base);
    else if (!strcmp(mt, "StopDevice"))
        StopDevice(msg, base);
    else if (!strcmp(mt, "SubscribeApplications")) {
        if (deviceIo) deviceIo->SubscribeApplications(0);
    }
    else if (!strcmp(mt, "UnsubscribeApplications")) {
        if (deviceIo) deviceIo->UnsubscribeApplications(0);
    }
    else if (!strcmp(mt, "ShareApplication")) {
        // The sharing I/O has its own variant that takes the admin flag. Sessions of other kinds
        // use the general call, where "admin" is ignored.
        if (IAppSharingIo* sharing = Sharing())
            sharing->ShareApplication(this, msg->get_int(base, "id"), msg->get_bool(base, "admin"));
        else if (deviceIo)
            deviceIo->ShareApplication(this, msg->get_int(base, "id"));
    }
    else if (!strcmp(mt, "UnshareApplication")) {
        if (deviceIo) deviceIo->UnshareApplication(this, msg->get_int(base, "id"));
    }
    else if (!strcmp(mt, "RemoteVideoPriority")) {
        if (deviceIo)
            deviceIo->RemoteVideoPriority(this, msg->get_string(base, "channel"), msg->get_bool(base, "on"));
    }
    else if (!strcmp(mt, "StartMonitoring")) {
        if (AudioOnly(mt))
            Audio()->StartMonitoring(0, DeviceMode(msg->get_string(base, "mode")));
    }
    else if (!strcmp(mt, "StopMonitoring")) {
        if (AudioOnly(mt)) Audio()->StopMonitoring(0);
    }
    else if (!strcmp(mt, "StartHookDevice"))
        StartHookDevice(msg, base);
    else if (!strcmp(mt, "StopHookDevice"))
        StopHookDevice(msg, base);
    else if (!strcmp(mt, "SendHookKey")) {
        // A key name that is not in HOOK_KEYS is sent as code 0. Only the low byte of the call id
        // is kept, so 300 goes out as 44.
        if (AudioOnly(mt))
            Audio()->HookDeviceSend(msg->get_string(base, "device"), media_hook_key_code(msg->get_string(base, "key")),
                                    msg->get_int(base, "callId") & 0xff, 0, 0);
    }
    else if (!strcmp(mt, "Mute")) {
        if (AudioOnly(mt)) Audio()->SetMute(msg->get_bool(base, "microphone"), msg->get_bool(base, "speaker"));
    }
    else if (!strcmp(mt, "StartDualTones")) {
        if (AudioOnly(mt)) StartDualTones(msg, base);
    }
    else if (!strcmp(mt, "StopDualTones") || !strcmp(mt, "StopTone")) {
        // Both messages end in the same call because both kinds of tones are played through
        // PlayTone.
        if (AudioOnly(mt)) Audio()->StopTone();
    }
    else if (!strcmp(mt, "StartTone")) {
        if (AudioOnly(mt)) StartTone(msg, base);
    }
    else if (!strcmp(mt, "SendDTMF"))
        SendDtmf(msg, base);
    else if (!strcmp(mt, "LoopTest")) {
        if (AudioOnly(mt)) Audio()->EchoTest(msg->get_bool(base, "on"));
    }
    // Reached from every branch, also for ignored and unknown messages. A return added above would
    // leave the message uncompleted and hold up the ones after it.
    AppWebsocketMessageComplete();
}

void AppClientMediaSession::AppWebsocketBinaryMessage(void* data, size_t len)
{
    // Binary frames are the sharing messages of a container session's
    // viewer: at least the message type and the session id, at most what a
    // sharing channel sends as one message. Other kinds have no use for
    // them.
    IAppSharingIo* sharing = kind == MEDIA_KIND_APPSHARING_CONTAINER ? Sharing() : nullptr;
    if (sharing && data && len >= 2 && len <= AppSharingIoChannel::MAX_MESSAGE)
        sharing->SignalingMessage(this, static_cast<const uint8*>(data), unsigned(len));
    else
        owner->Log(LOG_MEDIALIB, "AppClientMediaSession(%p)::AppWebsocketBinaryMessage %zu bytes ignored (%s)",
                   (void*)this, len, media_kind_name(kind));
    // The next frame is read only once this one is done with.
    AppWebsocketMessageComplete();
}

// Starts a device listing whose results must carry the src of the request. The results arrive
// later through the MediaIo callbacks of AppClientMedia, which recognise the request by the
// context pointer handed over here.
void AppClientMediaSession::QueryDevices(json_io* msg, uint16 base, const char* src)
{
    if (!deviceIo) return;
    const char* app = msg->get_string(base, "app");
    // Requests with the same src share one context. A different src retires the old context, which
    // stays alive while results are due, so that these still go out under the old src.
    if (!context || !SameText(context->src, src)) {
        if (context) owner->RetireContext(context);
        context = owner->NewContext(this, src, app);
    }
    // Counted before the call, so that a result delivered from inside QueryDevices already finds
    // the request pending.
    context->pending++;
    // Remembers who owes the result: if this device I/O closes first, DeviceIoGone ends the
    // listing in its place.
    context->listing = deviceIo;
    // The cast fixes which base address is passed. Known compares the returned pointer with the
    // same cast, so the two must stay alike.
    deviceIo->QueryDevices(static_cast<SessionRequestContext*>(context));
}

// Starts a device and counts the start, so that the destructor can undo whatever the web app
// leaves running. The count goes by the id the device I/O returns, not by the name that was asked
// for.
void AppClientMediaSession::StartDevice(json_io* msg, uint16 base)
{
    if (!deviceIo) return;
    const char* device = msg->get_string(base, "device");
    int mode = DeviceMode(msg->get_string(base, "mode"));
    const char* id;
    if (kind == MEDIA_KIND_VIDEO) {
        int width = msg->get_int(base, "width");
        int height = msg->get_int(base, "height");
        // One bad dimension replaces both, so that width and height still belong together: 1920 by
        // 8 becomes 352 by 288, not 1920 by 288.
        if (width < MIN_WIDTH || width > MAX_WIDTH || height < MIN_HEIGHT || height > MAX_HEIGHT) {
            width = DEFAULT_WIDTH;
            height = DEFAULT_HEIGHT;
        }
        // Only the video I/O takes a frame size and a request context. The context is null when
        // the web app has not asked for a device list before.
        id = owner->videoIo->StartVideoDevice(this, context ? static_cast<SessionRequestContext*>(context) : nullptr,
                                              device, width, height, mode);
    }
    else
        id = deviceIo->StartDevice(0, 0, device, mode);
    // Without an id there is nothing that could be stopped later, so nothing is counted.
    if (!id) return;
    for (SelectedDevices* d = started.front(); d; d = d->goNext())
        if (d->id == id) {
            // One entry stands for all starts of the same id: after three starts the list holds
            // one entry with count 2.
            d->count++;
            return;
        }
    started.push_back(new SelectedDevices(id));
    owner->Log(LOG_MEDIALIB, "AppClientMediaSession(%p)::AppWebsocketMessage Started device (%s)", (void*)this, id);
}

// Stops only what this session has started itself; any other id is logged and ignored. A missing
// "device" matches no entry.
void AppClientMediaSession::StopDevice(json_io* msg, uint16 base)
{
    if (!deviceIo) return;
    const char* device = msg->get_string(base, "device");
    SelectedDevices* d = started.front();
    while (d && !(device && d->id == device)) d = d->goNext();
    if (!d) {
        owner->Log(LOG_MEDIALIB, "AppClientMediaSession(%p)::AppWebsocketMessage StopDevice not found %s", (void*)this,
                   device ? device : "");
        return;
    }
    // Passed on for each stop, not just the last, because each start was passed on too. It has to
    // come before the entry, which owns the id text, is deleted.
    deviceIo->StopDevice(this, d->id.c_str());
    // With count 2 the first two stops lower it to 0 and the third deletes the entry.
    if (d->count > 0)
        d->count--;
    else
        delete d;
}

// Counts like StartDevice, but by the requested name, since no id is taken from the audio I/O
// here. A request without a device is dropped.
void AppClientMediaSession::StartHookDevice(json_io* msg, uint16 base)
{
    if (!AudioOnly("StartHookDevice")) return;
    const char* device = msg->get_string(base, "device");
    if (!device) return;
    Audio()->StartHookDevice(device);
    for (SelectedDevices* d = hookStarted.front(); d; d = d->goNext())
        if (d->id == device) {
            d->count++;
            return;
        }
    hookStarted.push_back(new SelectedDevices(device));
    owner->Log(LOG_MEDIALIB, "AppClientMediaSession(%p)::AppWebsocketMessage Started hook device (%s)", (void*)this,
               device);
}

// The counterpart of StartHookDevice, with the same counting as StopDevice: the entry goes with
// the stop that finds count at 0.
void AppClientMediaSession::StopHookDevice(json_io* msg, uint16 base)
{
    if (!AudioOnly("StopHookDevice")) return;
    const char* device = msg->get_string(base, "device");
    SelectedDevices* d = hookStarted.front();
    while (d && !(device && d->id == device)) d = d->goNext();
    if (!d) {
        owner->Log(LOG_MEDIALIB, "AppClientMediaSession(%p)::AppWebsocketMessage StopHookDevice not found %s",
                   (void*)this, device ? device : "");
        return;
    }
    Audio()->StopHookDevice(d->id.c_str());
    if (d->count > 0)
        d->count--;
    else
        delete d;
}

// Plays the first count entries of the session's own tone buffer. count is 0 when the message held
// no tones.
void AppClientMediaSession::PlayTones(unsigned flags, unsigned count)
{
    if (IAudioIo* audio = Audio()) audio->PlayTone(flags, count, tones);
}

// Builds the flag word from six booleans, one bit each: "modulate" with "autooff" gives 0x05. It
// then fills the session's tone buffer from the list and plays it.
void AppClientMediaSession::StartDualTones(json_io* msg, uint16 base)
{
    unsigned flags = (msg->get_bool(base, "modulate") ? 0x01 : 0) | (msg->get_bool(base, "loop") ? 0x02 : 0) |
                     (msg->get_bool(base, "autooff") ? 0x04 : 0) | (msg->get_bool(base, "passthrough") ? 0x08 : 0) |
                     (msg->get_bool(base, "peer") ? 0x10 : 0) | (msg->get_bool(base, "both") ? 0x20 : 0);
    unsigned count = 0;
    uint16 list = msg->get_array(base, "tones");
    // A message without a list still reaches PlayTones, with a count of 0. Entries after the first
    // 64 are left out.
    if (list != JSON_ID_NONE) {
        uint16 cursor = list;
        for (uint16 t = msg->get_next_object(list, &cursor); t != JSON_ID_NONE && count < MAX_TONES;
             t = msg->get_next_object(list, &cursor)) {
            if (count == toneCapacity) {
                // Grows from 16 to 32 to 64 and no further, because the loop ends at MAX_TONES.
                // The buffer is kept between messages, so a later list of the same size needs no
                // new memory.
                unsigned capacity = toneCapacity ? toneCapacity * 2 : 16;
                tones = (ToneSegment*)realloc(tones, capacity * sizeof(ToneSegment));
                toneCapacity = capacity;
            }
            ToneSegment& s = tones[count++];
            s.on = (uint16)msg->get_unsigned(t, "on");
            s.off = (uint16)msg->get_unsigned(t, "off");
            s.f0 = (uint16)msg->get_unsigned(t, "f0");
            s.f1 = (uint16)msg->get_unsigned(t, "f1");
            // The levels arrive as whole numbers and are scaled and clamped by ToneLevel; the
            // other fields are taken over as 16-bit numbers.
            s.p0 = ToneLevel(msg->get_int(t, "p0"));
            s.p1 = ToneLevel(msg->get_int(t, "p1"));
        }
    }
    PlayTones(flags, count);
}

void AppClientMediaSession::StartTone(json_io* msg, uint16 base)
{
    // A local array, unlike the buffer in StartDualTones, because the lookup writes at most
    // TONE_MAX_SEGMENTS. PlayTone must have finished with it when it returns.
    ToneSegment segments[TONE_MAX_SEGMENTS];
    unsigned flags = 0;
    unsigned n = tones_lookup_by_name(msg->get_string(base, "type"), msg->get_string(base, "country"), &flags, segments);
    if (Audio()) Audio()->PlayTone(flags, n, segments);
}

// Sends digits in up to two ways: as RTP events on the open connections if a payload type is
// given, and as audible tones through the audio I/O. The first way works on any kind of session,
// so the audio check comes only after it.
void AppClientMediaSession::SendDtmf(json_io* msg, uint16 base)
{
    const char* digits = msg->get_string(base, "digits");
    bool feedback = msg->get_bool(base, "feedback");
    bool hasPt = false;
    int pt = msg->get_int(base, "pt", &hasPt);
    if (!digits) return;
    // Longer strings are cut to 64 digits, which also keeps the loop below within its segment
    // array.
    size_t n = strnlen(digits, MAX_DIGITS);
    // An RTP payload type has seven bits, hence 0 to 127. A value outside this range sends nothing
    // here but still counts as given below.
    if (hasPt && pt >= 0 && pt <= 127) {
        for (MediaConnection* c = connections.front(); c; c = c->goNext()) {
            // Leaves out connections that have no media yet or are already released. The digits go
            // to every connection that remains, not just to the first.
            if (c->ConnectionType() != CONNECTION_REMOTE_RTP || c->Kind() != kind || !c->Media() || c->Released())
                continue;
            for (size_t i = 0; i < n; i++) c->Media()->SendDtmf(digits[i], (uint8)pt);
        }
    }
    unsigned flags;
    // The bits are those of StartDualTones: 0x10 is "peer" and 0x20 is "both". With feedback both
    // are set, without a payload type only 0x10 is, and a payload type without feedback needs no
    // tone at all because the digits went out by RTP.
    if (feedback)
        flags = 0x30;
    else if (!hasPt)
        flags = 0x10;
    else
        return;
    if (!Audio()) {
        // Called only for its log line; by now it is known that there is no audio I/O.
        AudioOnly("SendDTMF");
        return;
    }
    ToneSegment segments[MAX_DIGITS];
    unsigned count = 0;
    // Each digit writes at the current end and moves it by the number of segments it produced, so
    // a character that yields none leaves no gap.
    for (size_t i = 0; i < n; i++) count += dtmf_tone_segment(digits[i], &segments[count]);
    if (count) Audio()->PlayTone(flags, count, segments);
}

// Answers for the whole session: the result is this session or nullptr, not the connection. Unlike
// GetConnectionByChannelID it also counts released connections that are still in the list.
AppClientMediaSession* AppClientMediaSession::FindSessionByChannelId(const char* channel, uint32 k)
{
    if (k != kind || !channel) return nullptr;
    for (MediaConnection* c = connections.front(); c; c = c->goNext())
        if (c->ChannelId() == channel) return this;
    return nullptr;
}

// Released connections are skipped, so a channel name can be allocated again while the old
// connection is still closing. channel must not be null; the caller checks it.
MediaConnection* AppClientMediaSession::GetConnectionByChannelID(const char* channel, uint32 type, uint32 k)
{
    for (MediaConnection* c = connections.front(); c; c = c->goNext())
        if (!c->Released() && c->ChannelId() == channel && c->ConnectionType() == type && c->Kind() == k) return c;
    return nullptr;
}

// Unlinks the connection but does not delete it. If it was the last one of a closing session, the
// session deletes itself here, so nothing may touch the session after this call.
void AppClientMediaSession::RemoveConnection(MediaConnection* connection)
{
    connection->remove();
    if (closing && connections.empty() && !deleting) delete this;
}

// The web app is gone, and the session ends either at once or when its last connection has
// unlinked itself through RemoveConnection. It is created with new and owns its own end, so
// callers must not delete it.
void AppClientMediaSession::AppWebsocketClosed()
{
    owner->Log(LOG_MEDIALIB, "AppClientMediaSession(%p)::AppWebsocketClosed connections=%d", (void*)this,
               (int)!connections.empty());
    closing = true;
    if (connections.empty()) {
        delete this;
        return;
    }
    // Each connection unlinks itself once its media session has closed; the
    // last one to go ends the session.
    MediaConnection* next;
    for (MediaConnection* c = connections.front(); c; c = next) {
        // Read before the close call, which may unlink c. The close of the last connection may
        // even delete this session, so the loop uses only local variables afterwards.
        next = c->goNext();
        c->CloseMediaConnection();
    }
}

// ------------------------------------------------------------------- plugin

AppClientMedia::AppClientMedia(IIoMux* iomux, IWebserverPluginProvider* plugins, ISocketProvider* local,
                               ISocketProvider* udp, ISocketProvider* tcp, ISocketProvider* tls,
                               const AppClientMediaOptions& options, ClientMediaConfig* config)
    : iomux(iomux), udp(udp), tcp(tcp), tls(tls), config(config), name(options.name ? options.name : "medialib"),
      password(options.password ? options.password : "")
{
    logFlags = options.logFlags;
    // Without a web server name or a plugin provider the bridge runs without a listener, and
    // plugin has to be tested before use.
    if (options.webserver && plugins) {
        plugin = plugins->CreateWebserverPlugin(iomux, local, this, options.webserver, options.path, this);
        plugin->WebsocketListen(nullptr, this);
        plugin->HttpListen(nullptr, this);
    }
    mediaProvider = IMediaProvider::Create();
    ISSLProvider* ssl = GetSSLProvider();
    // A configured certificate takes precedence. If there is none and none can be made, the text
    // stays empty and SharingDtlsContext returns null, so sharing sessions are refused.
    certificate = config->certificate;
    if (certificate.empty()) {
        size_t n = 0;
        char* made = ssl->CreateCertificate(this, &n, 0);
        if (made) {
            certificate.assign(made, n);
            // The buffer is overwritten before it is released; the copy in certificate is the one
            // that stays and is cleared in the destructor.
            memset(made, 0, n);
            free(made);
        }
    }
    // Every TLS library context loads the system's trust store, which takes
    // long on a small device: the plain DTLS context of sharing sessions is
    // made when the first one needs it.
    ISSLSocketContext* srtp = ssl->CreateSSLSocketContext(this);
    // This flag is what sets the context apart from the one made in SharingDtlsContext, which
    // passes false.
    srtp->EnableDtls(true);
    // Set for both roles, so that the certificate is presented whichever side of the DTLS
    // handshake this end takes.
    srtp->SetServerCertificate(certificate.data(), certificate.size(), nullptr);
    srtp->SetClientCertificate(certificate.data(), certificate.size(), nullptr);
    srtpContext = srtp;
    // Has to come before the audio I/O, which is given the phone when it is created. With local
    // devices turned off no phone is made.
    if (!config->noLocalDevices) audioPhone = IAudioPhone::Create(iomux, this, config->execInterval);
    audioIo = IAudioIo::Create(iomux, audioPhone, this, config->execInterval, config);
    videoIo = IVideoIo::Create(iomux, this, config);
    sharingIo = IAppSharingIo::Create(iomux, this, config);
    iomux->RegisterShutdownHandler(this);
    // Remembers the registration so that either Shutdown or the destructor undoes it, and only one
    // of them.
    registered = true;
    Log(LOG_MEDIALIB, "AppClientMedia(%p)::AppClientMedia started flags=%d", (void*)this, (int)logFlags);
}

AppClientMedia::~AppClientMedia()
{
    while (AppClientMediaSession* s = sessions.front()) s->remove();
    while (MediaRequestContext* c = contexts.front()) delete c;
    // After a complete shutdown the I/O and plugin pointers are already null and these deletes do
    // nothing. Otherwise the order matters: the audio I/O goes before the phone it was given.
    delete sharingIo;
    delete videoIo;
    delete audioIo;
    delete audioPhone;
    delete plugin;
    delete mediaProvider;
    delete dtlsContext;
    delete srtpContext;
    if (registered) iomux->UnregisterShutdownHandler(this);
    // Overwrites the password and the certificate before the strings give their memory back.
    std::fill(password.begin(), password.end(), 0);
    std::fill(certificate.begin(), certificate.end(), 0);
}

// Makes the context on first use and then returns the same one. The null result for an empty
// certificate comes from the same first line, and NewSession turns it into a refusal.
ISocketContext* AppClientMedia::SharingDtlsContext()
{
    if (dtlsContext || certificate.empty()) return dtlsContext;
    ISSLSocketContext* dtls = GetSSLProvider()->CreateSSLSocketContext(this);
    dtls->EnableDtls(false);
    dtls->SetServerCertificate(certificate.data(), certificate.size(), nullptr);
    dtls->SetClientCertificate(certificate.data(), certificate.size(), nullptr);
    dtlsContext = dtls;
    Log(LOG_MEDIALIB, "AppClientMedia(%p)::SharingDtlsContext %p", (void*)this, (void*)dtlsContext);
    return dtlsContext;
}

unsigned AppClientMedia::SessionCount() const
{
    unsigned n = 0;
    for (AppClientMediaSession* s = sessions.front(); s; s = s->goNext()) n++;
    return n;
}

// The bridge serves websockets only, so plain HTTP requests are answered as not found.
void AppClientMedia::WebserverPluginHttpListenResult(IWebserverPlugin* p, ws_request_type_t requestType,
                                                     const char*, const char*, uint64)
{
    Log(LOG_MEDIALIB, "AppClientMedia(%p)::WebserverPluginHttpListenResult (%s) (%s)", (void*)this,
        requestType == WS_REQUEST_GET ? "GET" : requestType == WS_REQUEST_POST ? "POST" : "Unknown Request", "");
    p->Cancel(WSP_CANCEL_NOT_FOUND);
}

void AppClientMedia::WebserverPluginWebsocketListenResult(IWebserverPlugin* p, const char* path, const char*,
                                                          const char*)
{
    // No session may be added once stopping is set: Stop closes the existing ones a single time
    // and then waits until they are gone.
    if (stopping) {
        p->WebsocketAccept(nullptr);
        return;
    }
    std::string full = path ? path : "";
    // Brings the path into the form OpenSession compares: "audio" becomes "/audio", and a missing
    // path becomes "/", which matches nothing and is refused.
    if (full.empty() || full[0] != '/') full = "/" + full;
    OpenSession(p, full.c_str());
}

// Chooses the session by path. The pointers returned by NewSession are tested but not kept,
// because a session registers itself in the list and deletes itself once its websocket has closed.
void AppClientMedia::OpenSession(IWebserverPlugin* p, const char* path)
{
    static const char SHARING_PREFIX[] = "/appsharing/";
    if (!strcmp(path, "/audio") || !strcmp(path, "/video")) {
        if (!NewSession(p, !strcmp(path, "/audio") ? MEDIA_KIND_AUDIO : MEDIA_KIND_VIDEO))
            p->Cancel(WSP_CANCEL_UNAVAILABLE);
    }
    else if (!strcmp(path, "/appsharing")) {
        if (!NewSession(p, MEDIA_KIND_APPSHARING)) p->Cancel(WSP_CANCEL_UNAVAILABLE);
    }
    else if (!strncmp(path, SHARING_PREFIX, sizeof(SHARING_PREFIX) - 1)) {
        // "/appsharing/<channel id>/": a container through which the user
        // interface views the sessions of that channel.
        const char* id = path + sizeof(SHARING_PREFIX) - 1;
        const char* end = strchr(id, '/');
        // The id must not be empty and must end with a slash: "/appsharing/ch1/" gives "ch1",
        // while "/appsharing/ch1" and "/appsharing//" are refused. Text after that slash is
        // ignored.
        if (!sharingIo || !end || end == id) {
            p->Cancel(WSP_CANCEL_UNAVAILABLE);
            return;
        }
        std::string channel(id, size_t(end - id));
        AppClientMediaSession* s = new AppClientMediaSession(this, p, MEDIA_KIND_APPSHARING_CONTAINER, sharingIo,
                                                             srtpContext, channel.c_str());
        // The sharing session may not be found, and the first argument is then null; the channel
        // name is passed along as well. The session's destructor undoes this with
        // RemoveRemoteContainer and the same container type.
        sharingIo->AddRemoteContainer(FindSessionByChannelId(channel.c_str(), MEDIA_KIND_APPSHARING), s,
                                      channel.c_str(), SHARING_CONTAINER_TYPE);
    }
    else {
        // Left unanswered, such a request would hang the web app.
        Log(LOG_MEDIALIB, "AppClientMedia(%p)::WebserverPluginWebsocketListenResult %.64s not found", (void*)this,
            path);
        p->Cancel(WSP_CANCEL_NOT_FOUND);
    }
}

// Creates a session and makes the bridge the receiver of the matching I/O's reports. It returns
// null for other kinds and when the I/O is already gone, and the caller then cancels the request.
AppClientMediaSession* AppClientMedia::NewSession(IWebserverPlugin* p, uint32 kind)
{
    if (kind == MEDIA_KIND_AUDIO && audioIo) {
        AppClientMediaSession* s = new AppClientMediaSession(this, p, MEDIA_KIND_AUDIO, audioIo, srtpContext, nullptr);
        audioIo->SetUsers(this, this);
        audioIo->AddHookDeviceUser(this);
        // Tells Stop that the I/O already has a receiver for its close completion, and
        // RefreshDevices that a listing has someone to report to.
        audioInitialized = true;
        return s;
    }
    if (kind == MEDIA_KIND_VIDEO && videoIo) {
        AppClientMediaSession* s = new AppClientMediaSession(this, p, MEDIA_KIND_VIDEO, videoIo, srtpContext, nullptr);
        videoIo->Initialize(this, this, this);
        videoInitialized = true;
        return s;
    }
    if (kind == MEDIA_KIND_APPSHARING && sharingIo) {
        // Fetched before the session is created, so that a failure leaves nothing to undo.
        ISocketContext* dtls = SharingDtlsContext();
        if (!dtls) return nullptr;
        AppClientMediaSession* s =
            new AppClientMediaSession(this, p, MEDIA_KIND_APPSHARING, sharingIo, dtls, nullptr);
        sharingIo->Initialize(this, this);
        sharingInitialized = true;
        return s;
    }
    return nullptr;
}

// Acts only on the bridge's own plugin and only once its last user is gone. The pointer is cleared
// before Shutdown runs, because Shutdown waits for it to be null before it unregisters.
void AppClientMedia::WebserverPluginClose(IWebserverPlugin* p, wsp_close_reason_t, bool lastUser)
{
    if (p != plugin || !lastUser) return;
    delete plugin;
    plugin = nullptr;
    Shutdown();
}

// Called from the session's destructor, while its members are still readable.
void AppClientMedia::RemoveSession(AppClientMediaSession* session)
{
    Log(LOG_MEDIALIB, "AppClientMedia(%p)::RemoveSession %p", (void*)this, (void*)session);
    // Unlinked first, so that neither the search below nor the counts in Stop include this
    // session.
    session->remove();
    if (session->Kind() == MEDIA_KIND_APPSHARING && sharingIo && session->DeviceIo()) {
        // Container sessions do not count here: they only view what is shared, so they do not keep
        // the sharing alive.
        bool last = true;
        for (AppClientMediaSession* s = sessions.front(); s; s = s->goNext())
            if (s->Kind() == MEDIA_KIND_APPSHARING) last = false;
        // The last web app that shared is gone: nothing stays shared.
        if (last) {
            sharingIo->UnshareAllApplications(static_cast<void*>(session));
            sharingIo->UnsubscribeApplications(0);
        }
    }
    // Stop returned early while sessions were left. This call lets it go on as soon as the last
    // one has gone.
    if (stopping) Stop();
}

AppClientMediaSession* AppClientMedia::FindSessionByChannelId(const char* channel, uint32 kind)
{
    for (AppClientMediaSession* s = sessions.front(); s; s = s->goNext())
        if (AppClientMediaSession* found = s->FindSessionByChannelId(channel, kind)) return found;
    return nullptr;
}

AppClientMediaSession* AppClientMedia::FindSessionByContext(void* context, uint32 kind, bool local)
{
    // Every session of the bridge has the local flag clear.
    if (local) return nullptr;
    // Compared as the address of the full session object, so whoever passes the context must have
    // converted it from AppClientMediaSession* and not from one of its bases. The pointer is not
    // dereferenced, and a session that is gone is simply not found.
    for (AppClientMediaSession* s = sessions.front(); s; s = s->goNext())
        if (static_cast<void*>(s) == context && s->Kind() == kind) return s;
    return nullptr;
}

MediaRequestContext* AppClientMedia::NewContext(AppClientMediaSession* owner, const char* src, const char* app)
{
    MediaRequestContext* c = new MediaRequestContext(owner, src, app);
    contexts.push_back(c);
    return c;
}

// Deletes the context at once if no listing is pending; otherwise ListingEnded does so later.
// Callers must drop their pointer either way.
void AppClientMedia::RetireContext(MediaRequestContext* c)
{
    c->retired = true;
    if (!c->pending) delete c;
}

// Device I/O hands contexts back as bare pointers, possibly after the context was deleted. So the
// pointer is looked up in the list by address and not dereferenced first.
MediaRequestContext* AppClientMedia::Known(void* context)
{
    if (!context) return nullptr;
    for (MediaRequestContext* c = contexts.front(); c; c = c->goNext())
        if (static_cast<SessionRequestContext*>(c) == context) return c;
    return nullptr;
}

// Two requests under one src make pending 2; the first result lowers it to 1 and the second to 0.
// The context is then kept for the next request, unless it was retired or its session has gone.
void AppClientMedia::ListingEnded(MediaRequestContext* c, IDeviceIo*)
{
    if (c->pending) c->pending--;
    if (!c->pending && (c->retired || !c->owner)) delete c;
}

// Must run before the I/O is deleted. It ends the listings that will get no more results, deletes
// those contexts nobody needs, and makes the sessions forget the pointer.
void AppClientMedia::DeviceIoGone(IDeviceIo* io)
{
    MediaRequestContext* next;
    for (MediaRequestContext* c = contexts.front(); c; c = next) {
        // Read first, because c may be deleted below.
        next = c->goNext();
        if (c->listing != io) continue;
        c->pending = 0;
        c->listing = nullptr;
        if (c->retired || !c->owner) delete c;
    }
    for (AppClientMediaSession* s = sessions.front(); s; s = s->goNext())
        if (s->DeviceIo() == io) s->ForgetDevices();
}

// Sends to the logged-in sessions that use the reporting I/O, or to just one of them if only is
// given. compose runs anew for each receiver, so it must not change what it captures.
template <class F> void AppClientMedia::ToSessions(IDeviceIo* reporter, MediaRequestContext* only, F compose)
{
    for (AppClientMediaSession* s = sessions.front(); s; s = s->goNext()) {
        if (s->DeviceIo() != reporter || !s->IsLoggedIn()) continue;
        if (only && only->owner != s) continue;
        SignalingMessage m;
        compose(&m);
        s->Send(m.Text());
    }
}

void AppClientMedia::MediaIoDeviceAdded(IDeviceIo* reporter, void* context, const char* deviceId, int type,
                                        unsigned capabilities, const char* displayName, bool selected)
{
    MediaRequestContext* c = Known(context);
    // Three cases: no context means an unrequested report, which goes to all sessions of this I/O.
    // A known context with an owner goes to that session alone. A context whose session has gone
    // is dropped, rather than being spread to everyone.
    if (context && (!c || !c->owner)) return;
    ToSessions(reporter, c, [&](SignalingMessage* m) {
        uint16 b = m->Base();
        m->String(b, "mt", "AddMediaDevice");
        // The src lets the web app match the device to its request; unrequested reports go without
        // it.
        if (c) m->String(b, "src", c->src);
        m->String(b, "device", deviceId);
        m->String(b, "type", media_device_type_name(type));
        m->Unsigned(b, "capabilities", capabilities);
        m->String(b, "name", displayName);
        // Present only when true, so a missing "selected" means false.
        if (selected) m->Bool(b, "selected", true);
    });
}

void AppClientMedia::MediaIoDeviceRemoved(IDeviceIo* reporter, void* context, const char* deviceId)
{
    MediaRequestContext* c = Known(context);
    // The same rule as in MediaIoDeviceAdded: a report that belongs to a request nobody waits for
    // is dropped.
    if (context && (!c || !c->owner)) return;
    ToSessions(reporter, c, [&](SignalingMessage* m) {
        m->String(m->Base(), "mt", "RemoveMediaDevice");
        if (c) m->String(m->Base(), "src", c->src);
        m->String(m->Base(), "device", deviceId);
    });
}

void AppClientMedia::MediaIoDeviceFailed(IDeviceIo* reporter, void* context, const char* deviceId)
{
    MediaRequestContext* c = Known(context);
    if (context && (!c || !c->owner)) return;
    ToSessions(reporter, c, [&](SignalingMessage* m) {
        m->String(m->Base(), "mt", "MediaDeviceFailed");
        if (c) m->String(m->Base(), "src", c->src);
        m->String(m->Base(), "device", deviceId);
    });
}

void AppClientMedia::MediaIoQueryDevicesResult(IDeviceIo* reporter, void* context)
{
    MediaRequestContext* c = Known(context);
    // Unlike the device reports, the end of a listing goes to all logged-in sessions of this I/O,
    // and the src tells them whose request it ends.
    ToSessions(reporter, nullptr, [&](SignalingMessage* m) {
        m->String(m->Base(), "mt", "QueryDevicesResult");
        if (c) m->String(m->Base(), "src", c->src);
    });
    // Only after sending, because this may delete the context whose src the messages use.
    if (c) ListingEnded(c, reporter);
}

void AppClientMedia::MediaIoDeviceStarted(IDeviceIo* reporter, const char* deviceId)
{
    ToSessions(reporter, nullptr, [&](SignalingMessage* m) {
        m->String(m->Base(), "mt", "DeviceStarted");
        m->String(m->Base(), "device", deviceId);
    });
}

void AppClientMedia::MediaIoDeviceStopped(IDeviceIo* reporter, const char* deviceId)
{
    ToSessions(reporter, nullptr, [&](SignalingMessage* m) {
        m->String(m->Base(), "mt", "DeviceStopped");
        m->String(m->Base(), "device", deviceId);
    });
}

// The text from the device I/O itself becomes the message type, so without one there is nothing to
// send. The cast to IDeviceIo is needed because ToSessions compares base pointers.
void AppClientMedia::HookDeviceMsg(IAudioIo* reporter, const char* deviceId, const char* message)
{
    if (!message) return;
    ToSessions(static_cast<IDeviceIo*>(reporter), nullptr, [&](SignalingMessage* m) {
        m->String(m->Base(), "mt", message);
        m->String(m->Base(), "device", deviceId);
    });
}

// The web app gets the name from HOOK_KEYS, not the number; SendHookKey accepts the same names.
void AppClientMedia::HookKeyReceived(IAudioIo* reporter, const char* deviceId, int keyCode)
{
    ToSessions(static_cast<IDeviceIo*>(reporter), nullptr, [&](SignalingMessage* m) {
        m->String(m->Base(), "mt", "HookKeyReceived");
        m->String(m->Base(), "device", deviceId);
        m->String(m->Base(), "key", media_hook_key_name(keyCode));
    });
}

namespace {

// "nameEncrypted"/"descEncrypted": the text encrypted with the session's
// login key under a fresh seed.
void PutEncrypted(AppClientMediaSession* s, SignalingMessage* m, const char* seedName, const char* textName,
                  const char* text)
{
    char seed[SEED_LENGTH + 1];
    // A new seed for every text and every session. It is sent in clear next to the encrypted text,
    // because the receiver needs it to decrypt.
    random_chars(seed, SEED_LENGTH, 0);
    seed[SEED_LENGTH] = 0;
    const char* plain = text ? text : "";
    // Two hex digits per byte plus the terminating zero: a text of 4 bytes needs 9. An empty text
    // still gets one byte, so hex[0] exists.
    std::vector<char> hex(2 * strlen(plain) + 1);
    // If encryption fails, an empty text is sent rather than the plain one.
    if (!s->AppWebsocketEncrypt(seed, plain, hex.data(), hex.size())) hex[0] = 0;
    m->String(m->Base(), seedName, seed);
    m->String(m->Base(), textName, hex.data());
}

}  // namespace

void AppClientMedia::AddAppSharingApplication(int appId, const char* name, const char* description,
                                              const char* hwId, const char* icon, const char* thumbnail, bool desktop)
{
    Log(LOG_MEDIALIB, "AppClientMedia(%p)::AddAppSharingApplication %d", (void*)this, appId);
    for (AppClientMediaSession* s = sessions.front(); s; s = s->goNext()) {
        // Both video and sharing sessions are told, whichever I/O they use, which is why
        // ToSessions, with its match on one reporter, does not fit here.
        if ((s->Kind() != MEDIA_KIND_VIDEO && s->Kind() != MEDIA_KIND_APPSHARING) || !s->IsLoggedIn()) continue;
        // Composed separately for each session, because the encrypted fields depend on that
        // session's login key.
        SignalingMessage m("AddAppSharingApplication");
        m.Int(m.Base(), "id", appId);
        PutEncrypted(s, &m, "nameSeed", "nameEncrypted", name);
        PutEncrypted(s, &m, "descSeed", "descEncrypted", description);
        m.String(m.Base(), "hwId", hwId);
        m.String(m.Base(), "icon", icon);
        m.String(m.Base(), "thumbnail", thumbnail);
        m.Bool(m.Base(), "desktop", desktop);
        s->Send(m.Text());
    }
}

// Goes to the same sessions as AddAppSharingApplication. The id is enough here, so nothing has to
// be encrypted.
void AppClientMedia::RemoveAppSharingApplication(int appId)
{
    for (AppClientMediaSession* s = sessions.front(); s; s = s->goNext()) {
        if ((s->Kind() != MEDIA_KIND_VIDEO && s->Kind() != MEDIA_KIND_APPSHARING) || !s->IsLoggedIn()) continue;
        SignalingMessage m("RemoveAppSharingApplication");
        m.Int(m.Base(), "id", appId);
        s->Send(m.Text());
    }
}

// Repeats the fields of AddAppSharingApplication except "desktop". Name and description are
// encrypted again under new seeds, so their encrypted forms change even if the text does not.
void AppClientMedia::UpdateAppSharingApplication(int appId, const char* name, const char* description,
                                                 const char* hwId, const char* icon, const char* thumbnail)
{
    Log(LOG_MEDIALIB, "AppClientMedia(%p)::UpdateAppSharingApplication %d", (void*)this, appId);
    for (AppClientMediaSession* s = sessions.front(); s; s = s->goNext()) {
        if ((s->Kind() != MEDIA_KIND_VIDEO && s->Kind() != MEDIA_KIND_APPSHARING) || !s->IsLoggedIn()) continue;
        SignalingMessage m("UpdateAppSharingApplication");
        m.Int(m.Base(), "id", appId);
        PutEncrypted(s, &m, "nameSeed", "nameEncrypted", name);
        PutEncrypted(s, &m, "descSeed", "descEncrypted", description);
        m.String(m.Base(), "hwId", hwId);
        m.String(m.Base(), "icon", icon);
        m.String(m.Base(), "thumbnail", thumbnail);
        s->Send(m.Text());
    }
}

// Only sharing sessions are asked; video sessions learn of the applications but not of control
// requests.
void AppClientMedia::RequestAppSharingControl(const char* userId)
{
    for (AppClientMediaSession* s = sessions.front(); s; s = s->goNext()) {
        if (s->Kind() != MEDIA_KIND_APPSHARING || !s->IsLoggedIn()) continue;
        SignalingMessage m("RequestAppSharingControl");
        m.String(m.Base(), "userId", userId);
        s->Send(m.Text());
    }
}

void AppClientMedia::MediaIoAppSharingContainerSend(const uint8_t* message, unsigned length, int, void* context,
                                                    int local, int mediaType)
{
    // mediaType is compared with the session's kind. If the viewer has gone in the meantime, or
    // has no container, the message is dropped.
    AppClientMediaSession* s = FindSessionByContext(context, uint32(mediaType), local != 0);
    if (s && s->Container()) s->Container()->PutSample(message, length, 0);
}

// ------------------------------------------------------------ configuration

void AppClientMedia::SetExtraText(const char* text) { config->extraText = text ? text : ""; }
void AppClientMedia::SetNoVpnAddresses(bool on) { config->noVpnAddresses = on; }
void AppClientMedia::SetOwnSip(const char* sip) { config->ownSip = sip ? sip : ""; }
void AppClientMedia::SetRecordingUrl(const char* url, bool forced) { config->SetRecordingUrl(url, forced); }

void AppClientMedia::SetLanguage(const char* code)
{
    // Set first, so that a null or unknown code ends up as "en-us" rather than keeping the
    // previous language. "fr" gives 2; the comparison is exact, so "FR" gives the default.
    config->languageIndex = DEFAULT_LANGUAGE;
    for (unsigned i = 0; code && i < 28; i++)
        if (!strcmp(code, LANGUAGES[i])) config->languageIndex = i;
}

// Remote devices are cleaned before the new listing starts. The null context makes the results
// unrequested reports, which go to all sessions of the I/O.
void AppClientMedia::RefreshDevices(bool cleanRemote)
{
    if (cleanRemote) {
        if (audioIo) audioIo->CleanRemoteDevices(0);
        if (videoIo) videoIo->CleanRemoteDevices(0);
    }
    // An I/O that no session has used yet has not been given its receiver, so it is not asked for
    // a listing.
    if (audioIo && audioInitialized) audioIo->QueryDevices(nullptr);
    if (videoIo && videoInitialized) videoIo->QueryDevices(nullptr);
}

// ----------------------------------------------------------------- shutdown

void AppClientMedia::Shutdown()
{
    Log(LOG_MEDIALIB, "AppClientMedia(%p)::Shutdown %d sessions=%d", (void*)this, (int)stopping,
        (int)SessionCount());
    // Shutdown is called again after each stage, by the plugin's close and by the three close
    // completions. Stop moves on by one step each time, and the last call finds everything gone
    // and unregisters.
    Stop();
    if (!plugin && !audioIo && !videoIo && !sharingIo && registered) {
        registered = false;
        iomux->UnregisterShutdownHandler(this);
    }
}

// Closes things one stage at a time and returns whenever it has to wait: sessions, then sharing,
// then video, then audio. RemoveSession and the close completions call it again, directly or
// through Shutdown, and the closing flags keep a stage from being started twice.
void AppClientMedia::Stop()
{
    if (!stopping) {
        stopping = true;
        Log(LOG_MEDIALIB, "AppClientMedia(%p)::Stop() stopping", (void*)this);
        // Done once only, on the first call. The sessions are not deleted here but end through
        // AppWebsocketClosed.
        for (AppClientMediaSession* s = sessions.front(); s; s = s->goNext()) s->AppWebsocketClose();
        if (plugin) plugin->Close();
    }
    unsigned audio = 0, video = 0, sharing = 0;
    for (AppClientMediaSession* s = sessions.front(); s; s = s->goNext()) {
        uint32 k = s->Kind();
        if (k == MEDIA_KIND_AUDIO) audio++;
        else if (k == MEDIA_KIND_VIDEO || k == MEDIA_KIND_VIDEO_APPSHARING) video++;
        else if (k == MEDIA_KIND_APPSHARING || k == MEDIA_KIND_APPSHARING_CONTAINER) sharing++;
    }
    Log(LOG_MEDIALIB, "AppClientMedia(%p)::Stop() audio=%u video=%u sharing=%u", (void*)this, audio, video, sharing);
    // Device I/O must outlive the sessions, whose destructors still stop devices on it.
    if (audio || video || sharing) return;
    if (sharingIo && !sharingClosing) {
        sharingClosing = true;
        // Its close completion needs a receiver.
        if (!sharingInitialized) sharingIo->Initialize(this, this);
        sharingIo->Close();
        return;
    }
    // The close has begun but not completed; CloseAppSharingIoComplete sets the pointer to null
    // and only then does video get its turn.
    if (sharingIo) return;
    if (videoIo && !videoClosing) {
        videoClosing = true;
        if (!videoInitialized) videoIo->Initialize(this, this, this);
        videoIo->Close();
        return;
    }
    if (videoIo) return;
    if (audioIo && !audioClosing) {
        audioClosing = true;
        // As with the other two, an I/O that no session ever used still has to be told where to
        // report that it has closed.
        if (!audioInitialized) audioIo->SetUsers(this, this);
        audioIo->Close(this);
    }
}

void AppClientMedia::CloseAppSharingIoComplete()
{
    Log(LOG_MEDIALIB, "AppClientMedia(%p)::CloseAppSharingIoComplete", (void*)this);
    // While the pointer is still valid, sessions and contexts let go of the I/O. Clearing it
    // afterwards is what lets Stop pass on to the video stage.
    DeviceIoGone(sharingIo);
    delete sharingIo;
    sharingIo = nullptr;
    Shutdown();
}

void AppClientMedia::CloseVideoIoComplete()
{
    Log(LOG_MEDIALIB, "AppClientMedia(%p)::CloseVideoIoComplete", (void*)this);
    // The same order as for sharing: release the users, delete, clear, then continue with the
    // audio stage.
    DeviceIoGone(videoIo);
    delete videoIo;
    videoIo = nullptr;
    Shutdown();
}

void AppClientMedia::CloseAudioIoComplete()
{
    Log(LOG_MEDIALIB, "AppClientMedia(%p)::CloseAudioIoComplete", (void*)this);
    DeviceIoGone(audioIo);
    // Undoes the AddHookDeviceUser of NewSession while the object still exists.
    audioIo->RemoveHookDeviceUser(this);
    delete audioIo;
    audioIo = nullptr;
    // Only after the audio I/O, which was created with this phone.
    delete audioPhone;
    audioPhone = nullptr;
    // Normally the last stage: if the plugin has closed as well, this call unregisters the
    // shutdown handler.
    Shutdown();
}

// Only logs what is still open; nothing is forced to close. A plugin, audio or video pointer that
// is not null, or a session count above 0, shows which stage the shutdown is waiting for.
void AppClientMedia::ShutdownTimeout()
{
    Log(LOG_MEDIALIB, "AppClientMedia(%p)::ShutdownTimeout plugin=%p sessions=%d audio=%p video=%p", (void*)this,
        (void*)plugin, (int)SessionCount(), (void*)audioIo, (void*)videoIo);
}
