// The sharing end of one media connection: the senders of the locally shared
// applications towards the one remote party, the mapping between that
// party's session ids and the device-wide ids the local user interface sees,
// duplicate suppression of info messages, in-order keyboard input, and the
// control grant that lets the party's input reach the local system.
#pragma once

#include <vector>

#include "appsharing/clipboard/clipboard_hub.h"
#include "appsharing/remote_control.h"
#include "appsharing/remote_control_session.h"
#include "appsharing/screen_interfaces.h"
#include "appsharing/screen_sink.h"
#include "deviceio/device_io.h"
#include "runtime/iomux.h"
#include "runtime/istd_list.h"

class IInstanceLog;
struct ClientMediaConfig;
class AppSharingIoChannel;
class IAppSharingIo;

// Device-wide session numbers: 7 bits, the counter skips numbers in use.
class SharingSessionNumbers {
public:
    // The next free number, -1 when all 128 are in use.
    int Take()
    {
        for (unsigned i = 0; i < 128; i++) {
            const uint8 n = uint8((next + i) & 0x7f);
            if (!used[n]) {
                used[n] = true;
                next = uint8((n + 1) & 0x7f);
                return n;
            }
        }
        return -1;
    }
    void Release(uint8 n) { used[n & 0x7f] = false; }
    bool InUse(uint8 n) const { return used[n & 0x7f]; }
    // Tests: where the counter stands.
    void SetNext(uint8 n) { next = uint8(n & 0x7f); }

private:
    bool used[128] = {};
    uint8 next = 0;
};

// What the channel needs of the device I/O that owns it.
class UAppSharingIoChannelHost {
public:
    virtual SharingSessionNumbers& SessionNumbers() = 0;
    // A message towards the local user interface's sharing container.
    virtual void RecvUi(AppSharingIoChannel* channel, const uint8* message, unsigned length) = 0;
    // A message of a session the relay forwards through this channel.
    virtual void Conference(AppSharingIoChannel* channel, const uint8* message, unsigned length)
    {
        (void)channel, (void)message, (void)length;
    }
    virtual void RouteSctpRecvAck(AppSharingIoChannel* channel, uint32 tag) { (void)channel, (void)tag; }
    // Position and scale (percent) of a shared session's window.
    virtual bool GetWindowPosition(uint8 session, int* x0, int* y0, int* scale) = 0;
    virtual void ForceCapture(uint8 session) { (void)session; }
    virtual void SetScale(int scale) { (void)scale; }
    virtual void ResendRegion(uint8 applicationId, int x, int y, int width, int height)
    {
        (void)applicationId, (void)x, (void)y, (void)width, (void)height;
    }
    virtual void ResendPicture(uint8 applicationId) { (void)applicationId; }
    virtual void CheckRemoteContainers(void* context, const char* channelId, int type)
    {
        (void)context, (void)channelId, (void)type;
    }
    virtual void ChannelOpened(AppSharingIoChannel* channel) { (void)channel; }
    virtual void ChannelRemoved(AppSharingIoChannel* channel) { (void)channel; }
    virtual void MouseWheel(int delta) { (void)delta; }
    virtual void MouseButtonDown(int key) { (void)key; }
    virtual void MouseButtonUp(int key) { (void)key; }
    virtual URemoteControlSource* ImageSource() = 0;
    // The device's clipboard; null: the channel carries no clipboard.
    virtual ClipboardHub* Clipboard() { return nullptr; }
    // The device keeps the first participant name any channel gives.
    virtual void SenderName(const char* name) { (void)name; }

protected:
    ~UAppSharingIoChannelHost() {}
};

class AppSharingIoChannelSinkSession : public istd::listElement<AppSharingIoChannelSinkSession> {
public:
    ~AppSharingIoChannelSinkSession() override;
    uint8 applicationId = 0;
    uint8 sessionId = 0;
    bool deleting = false;
    bool created = false;
    unsigned deleteSendings = 0;
    ScreenSink* sink = nullptr;
    IScreenBuffer* buffer = nullptr;
};

class InfoMessage : public istd::listElement<InfoMessage> {
public:
    InfoMessage(uint8 session, uint8 sequence) : session(session), sequence(sequence) {}
    ~InfoMessage() override { delete[] message; }
    uint8 session;
    uint8 sequence;
    uint32 tag = 0;
    uint8* message = nullptr;
    unsigned length = 0;
    unsigned retries = 0;
};

class InfoKeyboardMessage : public istd::listElement<InfoKeyboardMessage> {
public:
    InfoKeyboardMessage(uint16 sequence, const uint8* m, unsigned n);
    ~InfoKeyboardMessage() override { delete[] message; }
    uint16 sequence;
    uint8* message;
    unsigned length;
};

// An image block of the image source, shared by every channel that queues
// it; the last channel to let go of it frees it.
class IImageHelper : public istd::listElement<IImageHelper> {
public:
    IImageHelper(ImageUpdate* block, uint8 applicationId) : block(block), applicationId(applicationId)
    {
        block->references++;
    }
    ~IImageHelper() override
    {
        if (--block->references == 0) delete block;
    }
    IImageHelper(const IImageHelper&) = delete;
    IImageHelper& operator=(const IImageHelper&) = delete;
    ImageUpdate* block;
    uint8 applicationId;
};

// Sent and received messages of one direction, for the line logged at every
// 512th message.
struct SharingTraffic {
    uint32 count = 0;
    uint64 total = 0;
    uint64 sinceReport = 0;
    int64 start = 0;
    int64 lastReport = 0;
    // Counts one message of length bytes at now (ms); true when the line is
    // due before this message is counted. The figures of the line are then
    // in the out arguments.
    bool Count(unsigned length, int64 now, bool receive, uint64* bytes, int64* msReport, int64* msStart);
};

// The channel side of a device I/O object (its one implementation).
UAppSharingIoChannelHost* app_sharing_io_channel_host(IAppSharingIo* io);

// The channel as the media connection sees it.
class IAppSharingIoChannel : public IMediaIoChannel {
public:
    // participant: the local participant's name; config may be null.
    static IAppSharingIoChannel* Create(IIoMux* iomux, IAppSharingIo* io, UMediaIoChannel* user, IInstanceLog* log,
                                        const char* participant, ClientMediaConfig* config);
    virtual void Initialize(void* context, const char* channelId, uint32 coder) = 0;
};

struct AppSharingIoChannelCounters {
    uint32 shortMessages = 0;     // too short for their fields
    uint32 unknownSessions = 0;   // for a session this end does not know
    uint32 refusedSessions = 0;   // no session number left
    uint32 ignoredInput = 0;      // input without the grant or with a wrong token
    uint32 droppedKeyboard = 0;   // keyboard input too far ahead
    uint32 abandonedDeletes = 0;  // sessions dropped unanswered
    uint32 rxMessages = 0, txMessages = 0;
    uint64 rxBytes = 0, txBytes = 0;
};

class AppSharingIoChannel : public UScreenSink,
                            public URemoteControl,
                            public UTimer,
                            public IAppSharingIoChannel,
                            public istd::listElement<AppSharingIoChannel>,
                            public UIoExec,
                            public UClipboardSender {
public:
    static constexpr unsigned DELETE_REPEAT_MS = 50;
    // Delete_session goes this often in all before the session is dropped.
    static constexpr unsigned DELETE_SENDINGS = 21;
    // How far ahead of the last processed keyboard number input is kept.
    static constexpr unsigned KEYBOARD_WINDOW = 64;
    static constexpr unsigned MAX_MESSAGE = 65535;

    AppSharingIoChannel(IIoMux* iomux, UAppSharingIoChannelHost* host, UMediaIoChannel* user, IInstanceLog* log,
                        const char* participant, ClientMediaConfig* config);
    ~AppSharingIoChannel() override;
    AppSharingIoChannel(const AppSharingIoChannel&) = delete;
    AppSharingIoChannel& operator=(const AppSharingIoChannel&) = delete;

    // UScreenSink
    void SctpSend(const uint8* message, unsigned length, uint32 tag) override;
    void SctpRecvUi(const uint8* message, unsigned length) override;
    void ResendRegion(uint8 applicationId, int x, int y, int width, int height) override;
    void ResendPicture(uint8 applicationId) override;

    // IMediaIoChannel
    void Initialize(void* context, const char* channelId, uint32 coder) override;
    void Open() override;
    void RtpRecv(const uint8*, unsigned, uint32, int, bool) override {}
    void SctpRecv(const uint8* message, unsigned length) override;
    void SctpRecvAck(uint32 tag) override;
    void Close() override;
    void EventRecv(int, void*) override {}

    void TimerOnTimeout(ITimer* timer) override;

    // URemoteControl
    void MouseWheel(int delta) override;
    void MouseButtonDown(int key) override;
    void MouseButtonUp(int key) override;
    void RemoteControlCloseComplete() override;

    void IoExec(void* context) override;
    void ClipboardSctpSend(const uint8* message, unsigned length, uint32 tag) override;

    // A message of the local user interface for this channel's party.
    void SignalingMessage(const uint8* message, unsigned length);

    // Session management of the device I/O.
    void CreateScreenSink(uint8 applicationId, uint8 sessionId, const char* name, const char* description,
                          IScreenBuffer* buffer, unsigned bitrate, unsigned waitMs, const char* sender);
    void RemoveScreenSink(IScreenBuffer* buffer);
    void CreateRemoteControlSession(uint8 applicationId, uint8 sessionId, const char* name, const char* description,
                                    const char* sender);
    void RemoveRemoteControlSession(uint8 applicationId);
    void UpdateResolution(uint32 width, uint32 height, uint8 applicationId);
    void MousePosition(int x, int y, int shape, uint8 applicationId);
    // "JRFB2" image blocks: queue one (the channel becomes a holder), send
    // the queued blocks of an application.
    void ImageBlock(ImageUpdate* block, uint8 applicationId);
    void SendImageBlocks(uint8 applicationId);
    unsigned QueuedImageBlocks() const;
    // The remote control of this channel, null once closed.
    void ResolutionChanged(int value);
    void AdminShareStarted();
    ClipboardTransport* Clipboard() const { return clipboard; }

    uint32 Coder() const { return coder; }
    bool Opened() const { return opened; }
    void* Context() const { return context; }
    const char* ChannelId() const { return channelId; }
    bool ControlGranted() const { return granted; }
    uint32 ControlToken() const { return token; }
    // The local id of a remote session id byte, -1 when it has none.
    int LocalSessionId(uint8 remote) const { return remoteToLocal[remote]; }
    int RemoteSessionId(uint8 local) const { return localToRemote[local]; }
    int ContainerType() const { return containerType; }
    // Forwarding of relayed sessions (the relay sets these).
    void SetForwarding(uint8 session, bool on) { forwarding[session & 0x7f] = on ? 1 : -1; }
    bool Forwarding(uint8 session) const { return forwarding[session & 0x7f] != -1; }
    const char* RemoteParticipant() const { return remoteParticipant; }
    // While the host is given a message of this channel (Conference): its
    // storage for the host to keep (new[]), or null where the connection
    // cannot hand it over. The message must not be read after it is kept
    // and let go.
    uint8* TakeMessage(const uint8* message) { return user ? user->MediaIoSctpTake(message) : nullptr; }
    const AppSharingIoChannelCounters& Counters() const { return counters; }
    unsigned SinkSessions() const;
    unsigned RemoteControlSessions() const;
    RemoteControlSession* FindRemoteControlSession(uint8 sessionNumber);
    ScreenSink* FindScreenSink(uint8 sessionNumber);

private:
    void RecvJrfb(const uint8* message, unsigned length);
    void RemoteControlMessageRecv(const uint8* message, unsigned length);
    void RemoteControlUiMessageRecv(const uint8* message, unsigned length);
    void KeyboardRecv(const uint8* message, unsigned length);
    void SendDirect(const uint8* message, unsigned length, uint32 tag);
    void SendDeleteSession(uint8 sessionId);
    void DeleteTick();
    void ApplyControl(const uint8* message, unsigned length);
    bool InputAllowed(const uint8* message, unsigned length);
    void Input(uint8 session, const uint8* message, unsigned length);
    void Pointer(uint8 session, const uint8* message, unsigned length);
    bool ParticipantMatches(const uint8* message, unsigned length);
    // true when the message repeats the last info message of its session.
    bool InfoDuplicate(uint8 session, uint8 sequence);
    void InfoRemember(uint8 session, uint8 sequence);
    void TakeParticipant(const uint8* message, unsigned length);
    void ForwardToUi(const uint8* message, unsigned length);
    void RemoveRemoteSessions();

    IIoMux* iomux;
    UAppSharingIoChannelHost* host;
    UMediaIoChannel* user;
    IInstanceLog* log;
    ClientMediaConfig* config;
    IRemoteControl* remoteControl = nullptr;
    ITimer deleteTimer;
    uint8 lastForwardedInfo = 255;
    char* remoteParticipant = nullptr;
    char* participant = nullptr;
    char* channelId = nullptr;
    void* context = nullptr;
    bool opened = false;
    int containerType = 5;
    uint32 coder = SHARING_CODER_JRFB;
    bool closing = false;
    bool closeRequested = false;
    uint32 token = 0;
    bool granted = false;
    istd::list<RemoteControlSession> rcSessions;
    istd::list<AppSharingIoChannelSinkSession> sinkSessions;
    istd::list<InfoMessage> infoMessages;
    int32 remoteToLocal[256];
    int32 localToRemote[256];
    int32 forwarding[128];
    unsigned rcDeleteSendings[128] = {};
    int lastX = 0, lastY = 0, lastShape = 0;
    bool keyboardStarted = false;
    uint16 keyboardLast = 65535;
    istd::list<InfoKeyboardMessage> keyboardQueue;
    istd::list<IImageHelper> imageBlocks;
    ClipboardTransport* clipboard = nullptr;
    ClipboardHub* hub = nullptr;
    SharingTraffic rxTraffic, txTraffic;
    AppSharingIoChannelCounters counters;
    // A message towards the user interface with its session number rewritten.
    std::vector<uint8> uiCopy;
};
