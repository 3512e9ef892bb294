/*
 * Carries application sharing over one media connection, in one of two dialects set by Initialize.
 * SctpRecv checks what arrives and passes it to RecvJrfb or RemoteControlMessageRecv; from there
 * it reaches the user interface, a sending session, local input or the relay. In JRFB the ends
 * number sessions differently and two tables translate; in JRFB2 ids pass unchanged. Input is
 * played only under a standing grant with its token. Deleted sessions stay listed until the peer
 * answers or a timer gives up. Open must follow Initialize, and the destructor tells the host
 * last.
 */
#include "appsharing/app_sharing_io_channel.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "deviceio/client_media_config.h"
#include "runtime/debug.h"
#include "runtime/json_io.h"
#include "runtime/time_helpers.h"

#define CH_LOG(...)                                      \
    do {                                                 \
        if (log) log->Log(LOG_APP_SHARING, __VA_ARGS__); \
    } while (0)

namespace {
// Null stays null, so the members can hold no text at all. The caller owns the copy and frees it
// with delete[].
char* copy_text(const char* s)
{
    if (!s) return nullptr;
    const size_t n = strlen(s);
    char* c = new char[n + 1];
    memcpy(c, s, n + 1);
    return c;
}
// Turns message bytes, which have no terminator, into a C string: 5 bytes take an array of 6, and
// no bytes give an empty string. The caller frees it with delete[].
char* copy_bytes(const uint8* p, unsigned n)
{
    char* c = new char[n + 1];
    memcpy(c, p, n);
    c[n] = 0;
    return c;
}
// Searches without relying on a terminator. The word has 8 letters, so with n = 10 the starts 0, 1
// and 2 are tried, and with fewer than 8 bytes the loop does not run.
bool contains_keyboard(const uint8* p, unsigned n)
{
    static const char word[] = "keyboard";
    const unsigned w = sizeof(word) - 1;
    for (unsigned i = 0; i + w <= n; i++)
        if (memcmp(p + i, word, w) == 0) return true;
    return false;
}
}  // namespace

// The buffer must forget the sink before it is deleted. After RemoveScreenSink both pointers are
// null and nothing is left to do here.
AppSharingIoChannelSinkSession::~AppSharingIoChannelSinkSession()
{
    if (sink) {
        if (buffer) buffer->UnregisterScreenSink(sink);
        delete sink;
    }
}

// Keeps the message with its header, because it is played later: the token at offset 5 and the
// session byte are read again when its turn comes. The copy is needed since the received bytes
// belong to the caller.
InfoKeyboardMessage::InfoKeyboardMessage(uint16 sequence, const uint8* m, unsigned n)
    : sequence(sequence), message(new uint8[n]), length(n)
{
    memcpy(message, m, n);
}

// Returns true and fills the outputs when a report is due, which is looked at before the present
// message is counted. On the 513th call count is 512, so the report covers the first 512 messages.
// With 145 bytes each, plus the fixed 55, that is 102400 bytes; over 2048 ms the callers log
// 102400 * 8 / 2048 = 400 kbps.
bool SharingTraffic::Count(unsigned length, int64 now, bool receive, uint64* bytes, int64* msReport, int64* msStart)
{
    bool due = false;
    if (count == 0) {
        start = now;
        // A report is skipped when no time has passed since the start, or, for receiving, since
        // the last report. Its bytes stay in sinceReport, and the next chance comes 512 messages
        // later. When sending, msReport can therefore be 0, which the caller has to check before
        // dividing.
        lastReport = now;
    }
    else if (count % 512 == 0 && now != start && (!receive || now != lastReport)) {
        due = true;
        *bytes = sinceReport;
        *msReport = now - lastReport;
        *msStart = now - start;
        lastReport = now;
        sinceReport = 0;
    }
    sinceReport += length + 55;
    total += length + 55;
    count++;
    return due;
}

IAppSharingIoChannel* IAppSharingIoChannel::Create(IIoMux* iomux, IAppSharingIo* io, UMediaIoChannel* user,
                                                   IInstanceLog* log, const char* participant,
                                                   ClientMediaConfig* config)
{
    return new AppSharingIoChannel(iomux, app_sharing_io_channel_host(io), user, log, participant, config);
}

// Leaves the channel known to the host only by the sender name and the clipboard; it enters the
// list of channels with Open. Both the remote control and the hub may be null, and their uses are
// guarded accordingly.
AppSharingIoChannel::AppSharingIoChannel(IIoMux* iomux, UAppSharingIoChannelHost* host, UMediaIoChannel* user,
                                         IInstanceLog* log, const char* participant, ClientMediaConfig* config)
    : iomux(iomux), host(host), user(user), log(log), config(config), deleteTimer(iomux, this),
      participant(copy_text(participant ? participant : ""))
{
    remoteControl = IRemoteControl::Create(iomux, this, log);
    // -1 means no mapping. The tables are wider than a byte so that -1 cannot be taken for one of
    // the ids 0 to 255.
    for (int32& e : remoteToLocal) e = -1;
    for (int32& e : localToRemote) e = -1;
    for (int32& e : forwarding) e = -1;
    // This is the parameter and not the member: a missing name goes to the host as null and is
    // ignored there, while the member holds an empty string.
    host->SenderName(participant);
    hub = host->Clipboard();
    if (hub) {
        clipboard = new ClipboardTransport(iomux, this, hub, log);
        // Undone in the destructor, which takes the transport out of the hub before deleting it.
        hub->AddTransport(clipboard);
    }
    CH_LOG("AppSharingIoChannel(%p)::AppSharingIoChannel user=%p", this, user);
}

AppSharingIoChannel::~AppSharingIoChannel()
{
    CH_LOG("AppSharingIoChannel(%p)::~AppSharingIoChannel", this);
    // From here on SctpSend and ImageBlock drop what they are given, and RemoveRemoteSessions no
    // longer calls the user interface.
    closing = true;
    // Takes back a close report that is still pending, which would otherwise run IoExec on a
    // deleted channel.
    iomux->CancelSetExec(this);
    deleteTimer.Cancel();
    while (RemoteControlSession* s = rcSessions.front()) delete s;
    while (AppSharingIoChannelSinkSession* s = sinkSessions.front()) delete s;
    while (InfoMessage* m = infoMessages.front()) delete m;
    while (InfoKeyboardMessage* m = keyboardQueue.front()) delete m;
    while (IImageHelper* b = imageBlocks.front()) delete b;
    if (clipboard) {
        hub->RemoveTransport(clipboard);
        delete clipboard;
        clipboard = nullptr;
    }
    // Returns the session numbers to the host, so it has to come before the host is told that the
    // channel is gone.
    RemoveRemoteSessions();
    delete remoteControl;
    delete[] remoteParticipant;
    delete[] participant;
    delete[] channelId;
    // The host may end all sharing, or complete its own closing, inside this call. That is why the
    // sessions, which refer to the buffers of the host, are deleted before it.
    host->ChannelRemoved(this);
}

// May be called again: the former channel id is freed first. The host is asked last, when context
// and id are set, to move a waiting container to this context.
void AppSharingIoChannel::Initialize(void* ctx, const char* id, uint32 negotiated)
{
    CH_LOG("AppSharingIoChannel(%p)::Initialize coder=%d", this, int(negotiated));
    context = ctx;
    delete[] channelId;
    channelId = copy_text(id ? id : "");
    containerType = 7;
    coder = negotiated;
    host->CheckRemoteContainers(context, channelId, 7);
}

// The flag keeps the channel from entering the list of the host twice. Initialize has to come
// first, because the host picks the senders by the context and reads the dialect from the coder.
void AppSharingIoChannel::Open()
{
    CH_LOG("AppSharingIoChannel(%p)::Open channel", this);
    if (opened) return;
    opened = true;
    host->ChannelOpened(this);
}

void AppSharingIoChannel::SctpSend(const uint8* m, unsigned n, uint32 tag)
{
    // Dropped messages are not counted either.
    if (closing) return;
    counters.txMessages++;
    counters.txBytes += n + 55;
    uint64 bytes = 0;
    int64 msReport = 0, msStart = 0;
    // Count has already added the present message, so the log takes it off again: one from the
    // count, and its length plus 55 from the total.
    if (txTraffic.Count(n, time_ms_now(), false, &bytes, &msReport, &msStart))
        CH_LOG("AppSharingIoChannel(%p)::SctpSend tx-samples:%d Bytes:%d-%d tDiff: %d-%d msec BitRate:%d-%d kbps", this,
               int(txTraffic.count - 1), int(bytes), int(txTraffic.total - n - 55), int(msReport), int(msStart),
               int(msReport ? int64(bytes) * 8 / msReport : 0),
               int(msStart ? int64(txTraffic.total - n - 55) * 8 / msStart : 0));
    user->MediaIoSctpSend(m, n, tag);
}

void AppSharingIoChannel::ClipboardSctpSend(const uint8* m, unsigned n, uint32 tag) { SendDirect(m, n, tag); }

// Goes past the counters and the closing check of SctpSend. The JRFB2 dialect and the clipboard
// send this way, so their traffic does not show in the transmit counters.
void AppSharingIoChannel::SendDirect(const uint8* m, unsigned n, uint32 tag) { user->MediaIoSctpSend(m, n, tag); }

void AppSharingIoChannel::SctpRecvUi(const uint8* m, unsigned n) { host->RecvUi(this, m, n); }

// Besides asking for the region again, the loss is counted in the remote control sessions of that
// application on this channel.
void AppSharingIoChannel::ResendRegion(uint8 applicationId, int x, int y, int w, int h)
{
    host->ResendRegion(applicationId, x, y, w, h);
    for (RemoteControlSession* s = rcSessions.front(); s; s = s->goNext())
        if (s->ApplicationId() == applicationId) s->CountLoss();
}

void AppSharingIoChannel::ResendPicture(uint8 applicationId) { host->ResendPicture(applicationId); }

// Entry for all that the peer sends. Anything shorter than a type and a session byte is refused
// before the first read, and the message check then has to pass before a dialect sees the message.
void AppSharingIoChannel::SctpRecv(const uint8* m, unsigned n)
{
    if (!m || n < 2) {
        counters.shortMessages++;
        return;
    }
    // In this mode no session state is touched and the receive counters stay as they are; other
    // message types are swallowed without an answer.
    if (config && config->phoneLoad) {
        // Load answering: every request gets its answer and nothing else.
        uint8 out[8];
        unsigned len = 0;
        switch (m[0]) {
        case SHARING_CREATE_SESSION:
        case SHARING_DELETE_SESSION:
        case SHARING_LOW_QUALITY_IMAGE_ANNOUNCE:
        case SHARING_UPDATE_SESSION:
        case SHARING_INFO_MESSAGE:
            if (sharing_message_check(m, n)) len = sharing_write_answer(out, m, n);
            break;
        default: break;
        }
        if (len) SctpSend(out, len, uint32(m[0]) << 24 | uint32(m[1]) << 16);
        return;
    }
    counters.rxMessages++;
    counters.rxBytes += n + 55;
    uint64 bytes = 0;
    int64 msReport = 0, msStart = 0;
    if (rxTraffic.Count(n, time_ms_now(), true, &bytes, &msReport, &msStart))
        CH_LOG("AppSharingIoChannel(%p)::SctpRecv rx-samples:%d Bytes: %d,%d tDiff: %d-%d msec BitRate: %d-%d kbps",
               this, int(rxTraffic.count - 1), int(bytes), int(rxTraffic.total - n - 55), int(msReport),
               int(msStart), int(msReport ? int64(bytes) * 8 / msReport : 0),
               int(msStart ? int64(rxTraffic.total - n - 55) * 8 / msStart : 0));
    // The handlers behind this point read fields at fixed offsets, so a message that fails the
    // check must not get further. It has been counted as received all the same.
    if (!sharing_message_check(m, n)) {
        counters.shortMessages++;
        CH_LOG("AppSharingIoChannel(%p)::SctpRecv short message msg=%d len=%d", this, int(m[0]), int(n));
        return;
    }
    if (coder == SHARING_CODER_JRFB2) RemoteControlMessageRecv(m, n);
    else RecvJrfb(m, n);
}

// Tells whether a control message names this participant. The payload starts with a 4-byte token,
// and the JSON text follows it. Text that does not decode or has no participant gives false; names
// are compared exactly, including case.
bool AppSharingIoChannel::ParticipantMatches(const uint8* m, unsigned n)
{
    SharingInfo info;
    if (!sharing_read_info(m, n, &info) || info.payloadLength < 4) return false;
    // The payload has no terminator, so the decoder gets a terminated copy.
    char* text = copy_bytes(info.payload + 4, info.payloadLength - 4);
    bool match = false;
    json_io json(text);
    if (json.decode()) {
        const uint16 base = json.get_object(JSON_ID_NONE, nullptr);
        const char* p = json.get_string(base, "participant");
        match = p && strcmp(p, participant) == 0;
        CH_LOG("AppSharingIoChannel(%p)::SctpRecv INFO_MESSAGE (type=%d) dn=%s remote=%s len=%d", this,
               int(info.subtype), participant, p ? p : "", int(n));
    }
    else {
        CH_LOG("failed to decode");
    }
    delete[] text;
    return match;
}

bool AppSharingIoChannel::InputAllowed(const uint8* m, unsigned n)
{
    // Input needs a grant of the local user and the token it was given with.
    uint32 t = 0;
    // A mouse move has its token at offset 2, other input at offset 5. The latter needs 5 + 4 = 9
    // bytes; shorter messages are refused without being counted as ignored input.
    if (m[0] == SHARING_MOUSE_MOVE) t = sharing_get32(m + 2);
    else if (n >= 9) t = sharing_get32(m + 5);
    else return false;
    if (granted && t == token) return true;
    counters.ignoredInput++;
    return false;
}

// Compares with the latest sequence number of the session, as no older ones are kept: 7 followed
// by 7 is a repeat, while the first message of a session never is. InfoRemember has to be called
// after a message was handled, or its repeat would be handled again.
bool AppSharingIoChannel::InfoDuplicate(uint8 session, uint8 sequence)
{
    for (InfoMessage* i = infoMessages.front(); i; i = i->goNext())
        if (i->session == session) return i->sequence == sequence;
    return false;
}

// Keeps one entry per session and overwrites it, so the list grows with the number of sessions and
// not with the messages.
void AppSharingIoChannel::InfoRemember(uint8 session, uint8 sequence)
{
    for (InfoMessage* i = infoMessages.front(); i; i = i->goNext()) {
        if (i->session == session) {
            i->sequence = sequence;
            return;
        }
    }
    infoMessages.push_back(new InfoMessage(session, sequence));
}

// Callers may pass any message: what is not an info message, or is one of another subtype, changes
// nothing. A new name replaces the old one, and a removal leaves null.
void AppSharingIoChannel::TakeParticipant(const uint8* m, unsigned n)
{
    SharingInfo info;
    if (!sharing_read_info(m, n, &info)) return;
    if (info.subtype == SHARING_INFO_REM_PARTICIPANT) {
        delete[] remoteParticipant;
        remoteParticipant = nullptr;
    }
    else if (info.subtype == SHARING_INFO_ADD_PARTICIPANT) {
        delete[] remoteParticipant;
        remoteParticipant = copy_bytes(info.payload, info.payloadLength);
        CH_LOG("AppSharingIoChannel(%p)::SctpRecv Info_message::AddParticipant(%d) (%s)", this, int(m[1]),
               remoteParticipant);
    }
}

// Plays the input text relative to the window of the shared application; without a window position
// it is dropped. Callers make sure of at least 9 bytes, because the range from offset 9 to the end
// would run backwards otherwise.
void AppSharingIoChannel::Input(uint8 session, const uint8* m, unsigned n)
{
    // The text from offset 9 of an info or keyboard message.
    int x0 = 0, y0 = 0, scale = 100;
    if (!host->GetWindowPosition(session, &x0, &y0, &scale)) {
        CH_LOG("AppSharingIoChannel(%p)::RemoteControlMessageRecv GetWindowPosition failed", this);
        return;
    }
    std::vector<char> text(m + 9, m + n);
    if (remoteControl) remoteControl->InputEvent(x0, y0, scale, text.data(), unsigned(text.size()));
    // Typing usually changes the picture, so after keyboard text the host captures at once instead
    // of waiting for its timer. This follows InputEvent, so that the capture comes after the input
    // was handed over.
    if (contains_keyboard(m + 9, n - 9)) host->ForceCapture(session);
}

// The position follows the token: x at offset 6, y at offset 8. Both the position as received and
// the one scaled back go to the remote control.
void AppSharingIoChannel::Pointer(uint8 session, const uint8* m, unsigned n)
{
    (void)n;
    int x0 = 0, y0 = 0, scale = 100;
    if (!host->GetWindowPosition(session, &x0, &y0, &scale)) return;
    const int x = sharing_get16(m + 6), y = sharing_get16(m + 8);
    // Kept unscaled, as it came from the peer. MousePosition compares against it and so does not
    // send the peer its own movement back.
    lastX = x;
    lastY = y;
    int sx = x, sy = y;
    // The scale is a percentage: x = 300 at 150 becomes 200, and at 50 it becomes 600. A scale of
    // 0 would divide by zero, so the position is then left as it is.
    if (scale != 0) {
        sx = x * 100 / scale;
        sy = y * 100 / scale;
    }
    host->SetScale(scale);
    if (remoteControl) remoteControl->PointerEvent(x0, y0, x, y, sx, sy, scale);
}

// The user interface knows the session by this end's number. Where that is
// the party's own, the message goes as it came; otherwise it is rewritten in
// the channel's kept copy, which grows to the largest message once, so a
// relayed cell costs no allocation.
void AppSharingIoChannel::ForwardToUi(const uint8* m, unsigned n)
{
    const int32 local = remoteToLocal[m[1]];
    // A session without a mapping, for instance because no number was free, is shown to the user
    // interface as 0xff.
    const uint8 id = local < 0 ? 0xff : uint8(local);
    if (id == m[1]) return host->RecvUi(this, m, n);
    if (uiCopy.size() < n) uiCopy.resize(n);
    memcpy(uiCopy.data(), m, n);
    uiCopy[1] = id;
    host->RecvUi(this, uiCopy.data(), n);
}

// Handles one JRFB message. The top bit of the session id tells the direction: set, it belongs to
// a session this end sends, and the low 7 bits are its number; clear, it is a session of the
// party. The order is relayed sessions first, then numbering, the user interface, the own sessions
// and last the relay.
void AppSharingIoChannel::RecvJrfb(const uint8* m, unsigned n)
{
    const uint8 id = m[1];
    const uint8 number = id & 0x7f;
    if (m[0] != SHARING_IMAGE_UPDATE && m[0] != SHARING_MOUSE_POSITION && m[0] != SHARING_MOUSE_MOVE)
        CH_LOG("AppSharingIoChannel(%p)::SctpRecv msg=%d sessionId=%d(f=%d) len=%d token=%x", this, int(m[0]),
               int(id), int(remoteToLocal[id]), int(n), token);

    // The session is one that is forwarded here for another party, so the message concerns the
    // relay and neither the user interface nor the own sinks.
    if ((id & 0x80) && forwarding[number] != -1) {
        if (m[0] == SHARING_INFO_MESSAGE) {
            TakeParticipant(m, n);
            // A repeated info message is not relayed twice. The participant was read before this
            // check, which is harmless because a repeat holds the same name.
            if (m[2] == lastForwardedInfo) return;
            lastForwardedInfo = m[2];
        }
        host->Conference(this, m, n);
        return;
    }

    // Numbers are given out once per id, so a repeated create keeps its number. Example: the party
    // creates session 5 and Take returns 2, then remoteToLocal[5] = 2 and localToRemote[2] = 5.
    // For an answer with id 133 and a number 3, the top bit is kept and the local id is 131.
    if ((m[0] == SHARING_CREATE_SESSION || m[0] == SHARING_CREATE_SESSION_ACK) && remoteToLocal[id] == -1) {
        const int c = host->SessionNumbers().Take();
        if (c < 0) {
            // The message is still processed, but without a mapping the user interface gets it as
            // 0xff.
            counters.refusedSessions++;
            CH_LOG("AppSharingIoChannel(%p)::SctpRecv no session id left for %d", this, int(id));
        }
        else {
            const uint8 local = m[0] == SHARING_CREATE_SESSION ? uint8(c) : uint8(c + 128);
            remoteToLocal[id] = local;
            localToRemote[local] = id;
            CH_LOG("AppSharingIoChannel(%p)::SctpRecv new forward sessionId (%d->%d->%d)", this, int(id),
                   int(local), int(id));
        }
    }

    bool toUi = true;
    SharingInfo info;
    const bool isInfo = sharing_read_info(m, n, &info);
    // The user interface sees input only under the present grant, and control messages only when
    // they name this participant. Other messages go up unconditionally.
    if (isInfo) {
        if (info.subtype == SHARING_INFO_INPUT || info.subtype == SHARING_INFO_INPUT2)
            toUi = granted && sharing_get32(info.payload) == token;
        else if (info.subtype == SHARING_INFO_GIVE_CONTROL_TO || info.subtype == SHARING_INFO_TAKE_CONTROL)
            toUi = ParticipantMatches(m, n);
    }
    // The user interface answers what it is given, repeats included.
    if (toUi) ForwardToUi(m, n);
    // Repeats end here, after the user interface had its chance to answer and before anything is
    // played or relayed.
    if (isInfo && InfoDuplicate(number, info.sequence)) {
        CH_LOG("AppSharingIoChannel(%p)::SctpRecv duplicated info message received! (sessionId=%d, seq=%d)", this,
               int(id), int(info.sequence));
        return;
    }

    AppSharingIoChannelSinkSession* sink = nullptr;
    if (id & 0x80) {
        for (AppSharingIoChannelSinkSession* s = sinkSessions.front(); s; s = s->goNext())
            if (s->sessionId == number) sink = s;
        // The pointer is null while the session waits for its delete answer; the entry alone is
        // enough to recognize that answer below.
        if (sink && sink->sink) sink->sink->Recv(m, n);
    }
    switch (m[0]) {
    case SHARING_CREATE_SESSION_ACK:
        if (sink) sink->created = true;
        break;
    case SHARING_DELETE_SESSION_ACK:
        // An answer to a delete that was not sent is ignored, so the peer cannot end a running
        // session this way.
        if (sink && sink->deleting) delete sink;
        break;
    case SHARING_MOUSE_MOVE:
        if (InputAllowed(m, n)) Pointer(number, m, n);
        break;
    case SHARING_INFO_MESSAGE:
        // More than 9 bytes means at least one byte of input text. Shorter input falls to
        // TakeParticipant, which ignores this subtype.
        if ((info.subtype == SHARING_INFO_INPUT || info.subtype == SHARING_INFO_INPUT2) && n > 9) {
            if (InputAllowed(m, n)) Input(number, m, n);
        }
        else TakeParticipant(m, n);
        InfoRemember(number, info.sequence);
        break;
    default: break;
    }
    // The relay may keep the message and let it go again: not read after.
    const uint8 type = m[0];
    host->Conference(this, m, n);
    // Done last, because ForwardToUi above still needed the mapping to name the session. Freeing
    // the number earlier would let the deletion reach the user interface as 0xff.
    if (type == SHARING_DELETE_SESSION && !(id & 0x80) && remoteToLocal[id] != -1) {
        // The party ended its session: its number is free again.
        const uint8 local = uint8(remoteToLocal[id]);
        host->SessionNumbers().Release(local);
        localToRemote[local] = -1;
        remoteToLocal[id] = -1;
    }
}

// Handles one JRFB2 message. Ids are not translated in this dialect. First it is decided whether
// the user interface gets the message, then the session is looked up, repeats are sorted out, and
// at last the message acts on the channel. An info message is acknowledged by the channel exactly
// when it was kept from the user interface.
void AppSharingIoChannel::RemoteControlMessageRecv(const uint8* m, unsigned n)
{
    if (n > MAX_MESSAGE) {
        CH_LOG("AppSharingIoChannel::RemoteControlMessageRecv image size too big for Websocket");
        return;
    }
    const uint8 id = m[1];
    const uint8 number = id & 0x7f;
    SharingInfo info;
    const bool isInfo = sharing_read_info(m, n, &info);
    bool toUi = true;
    if (m[0] != SHARING_MOUSE_MOVE) {
        CH_LOG("AppSharingIoChannel(%p)::RemoteControlMessageRecv msg=%d sessionId=%d", this, int(m[0]), int(id));
        if (isInfo) {
            switch (info.subtype) {
            case SHARING_INFO_GIVE_CONTROL_TO:
            case SHARING_INFO_TAKE_CONTROL: toUi = ParticipantMatches(m, n); break;
            case SHARING_INFO_INPUT:
            case SHARING_INFO_INPUT2: toUi = granted && sharing_get32(info.payload) == token; break;
            case SHARING_INFO_RCP_NEW_PICTURE:
            case SHARING_INFO_RCP_LOST_SEQUENCE: toUi = false; break;
            default: break;
            }
        }
        else if (m[0] == SHARING_INFO_KEYBOARD_MESSAGE || (m[0] >= 18 && m[0] <= 29)) toUi = false;
        else if (m[0] == SHARING_RC_CREATE_SESSION && config) config->remoteSession = true;
    }

    RemoteControlSession* session = nullptr;
    if (id & 0x80) {
        // Chunk answers go on without a session, since the lookup would reject them. Any other
        // message for an own session that does not exist is counted and dropped, without an
        // answer.
        if (!sharing_is_chunk_answer(m[0])) {
            session = FindRemoteControlSession(number);
            if (!session) {
                counters.unknownSessions++;
                CH_LOG("AppSharingIoChannel(%p)::RemoteControlMessageRecv sessionId=%d not found!", this, int(id));
                return;
            }
        }
    }
    if (toUi) host->RecvUi(this, m, n);
    if (isInfo && InfoDuplicate(number, info.sequence)) {
        CH_LOG("AppSharingIoChannel(%p)::RemoteControlMessageRecv duplicated info message received! (sessionId=%d, "
               "seq=%d) forwardToUi=%d",
               this, int(id), int(info.sequence), int(toUi));
        // The repeat is acknowledged again but not handled again. The id has its top bit flipped
        // for the answer: 0x05 is answered as 0x85.
        if (!toUi) {
            const uint8 ack[3] = {SHARING_INFO_MESSAGE_ACK, uint8(id ^ 0x80), info.sequence};
            SendDirect(ack, 3, sharing_tag(SHARING_INFO_MESSAGE_ACK, uint8(id ^ 0x80), 0));
        }
        return;
    }
    // Info messages reach the session further down, after the channel has handled them; keyboard
    // messages do not reach it at all.
    if (session && m[0] != SHARING_INFO_MESSAGE && m[0] != SHARING_INFO_KEYBOARD_MESSAGE) session->Recv(m, n);

    switch (m[0]) {
    case SHARING_CREATE_SESSION_ACK:
        if (session) {
            // Tells the user interface which application belongs to the session: type, session id,
            // application id.
            const uint8 created[3] = {SHARING_RC_SESSION_CREATED, id, session->ApplicationId()};
            host->RecvUi(this, created, 3);
        }
        break;
    case SHARING_DELETE_SESSION_ACK:
        if (session && session->Closing()) {
            // The remembered sequence goes with the session. Otherwise the first info message of a
            // later session with the same number could be taken for a repeat.
            for (InfoMessage* i = infoMessages.front(); i;) {
                InfoMessage* next = i->goNext();
                if (i->session == number) delete i;
                i = next;
            }
            rcDeleteSendings[number] = 0;
            // Pictures still queued for this application have no session left to send them. The
            // next pointer is read before the delete, which takes the element away.
            for (IImageHelper* b = imageBlocks.front(); b;) {
                IImageHelper* next = b->goNext();
                if (b->applicationId == session->ApplicationId()) delete b;
                b = next;
            }
            delete session;
            // With the last session gone, the keyboard numbering has to be announced again before
            // keys are accepted, and the current bitrate returns to the configured one.
            if (rcSessions.empty()) {
                keyboardStarted = false;
                if (config) config->appSharingCurrentBitrate = config->appSharingBitrate;
            }
        }
        break;
    case SHARING_MOUSE_MOVE:
        if (InputAllowed(m, n)) Pointer(number, m, n);
        break;
    case SHARING_INFO_MESSAGE:
        switch (info.subtype) {
        case SHARING_INFO_ADD_PARTICIPANT:
        case SHARING_INFO_REM_PARTICIPANT: TakeParticipant(m, n); break;
        case SHARING_INFO_INPUT:
        case SHARING_INFO_INPUT2:
            if (n > 9 && InputAllowed(m, n)) Input(number, m, n);
            break;
        case SHARING_INFO_KEYBOARD_MESSAGE_SEQ:
            // Only the first announcement counts until the sessions have ended. One less than the
            // announced number is stored, so that this number is the next expected: 0 gives 65535,
            // and 0 is then exactly one ahead in 16 bits.
            if (!keyboardStarted) {
                keyboardStarted = true;
                keyboardLast = uint16(sharing_get16(info.payload) - 1);
                CH_LOG("AppSharingIoChannel(%p)::RemoteControlMessageRecv Info_message::INFO_KEYBOARD_MESSAGE_SEQ "
                       "seq=%d",
                       this, int(keyboardLast + 1));
            }
            break;
        default: break;
        }
        if (session) session->Recv(m, n);
        InfoRemember(number, info.sequence);
        if (!toUi) {
            const uint8 ack[3] = {SHARING_INFO_MESSAGE_ACK, uint8(id ^ 0x80), info.sequence};
            SendDirect(ack, 3, sharing_tag(SHARING_INFO_MESSAGE_ACK, uint8(id ^ 0x80), 0));
        }
        break;
    case SHARING_INFO_KEYBOARD_MESSAGE: KeyboardRecv(m, n); break;
    default:
        if (m[0] >= 18 && m[0] <= 29 && clipboard) clipboard->Recv(m, n);
        break;
    }
}

// Plays keyboard messages strictly in sequence, each once. Old ones are acknowledged and dropped,
// the next one is played, and those a little ahead wait in a queue until the gap closes. Without
// an announced starting number nothing is accepted or acknowledged.
void AppSharingIoChannel::KeyboardRecv(const uint8* m, unsigned n)
{
    const uint8 id = m[1];
    const uint8 number = id & 0x7f;
    if (!keyboardStarted) {
        CH_LOG("AppSharingMessages(%p)::RemoteControlMessageRecv init message seq not received yet!", this);
        return;
    }
    const uint16 s = sharing_get16(m + 2);
    const uint8 ack[4] = {SHARING_INFO_KEYBOARD_MESSAGE_ACK, uint8(id ^ 0x80), m[2], m[3]};
    const uint32 tag = 0x10000000u | uint32(id ^ 0x80) << 16;
    // The difference is taken in 16 bits and so survives the wrap. With the last at 5, sequence 3
    // is 2 behind and sequence 7 gives 65534, which means ahead. With the last at 65535, sequence
    // 1 gives 65534 too, and is 2 ahead.
    const uint16 behind = uint16(keyboardLast - s);
    if (behind < 32768) {
        CH_LOG("AppSharingMessages(%p)::RemoteControlMessageRecv drop old info keyboard sequence=%d "
               "lastProcSequence=%d ",
               this, int(s), int(keyboardLast));
        SendDirect(ack, 4, tag);
        return;
    }
    const uint16 ahead = uint16(s - keyboardLast);
    // Not acknowledged, since the message is not kept. The window also bounds the queue: it holds
    // distinct sequences from 2 up to KEYBOARD_WINDOW ahead.
    if (ahead > KEYBOARD_WINDOW) {
        counters.droppedKeyboard++;
        CH_LOG("AppSharingMessages(%p)::RemoteControlMessageRecv keyboard sequence=%d too far ahead of %d", this,
               int(s), int(keyboardLast));
        return;
    }
    // Acknowledges the arrival and not the playing: a message that has to wait in the queue, or is
    // on it already, is acknowledged as well.
    SendDirect(ack, 4, tag);
    if (ahead > 1) {
        CH_LOG("AppSharingMessages(%p)::RemoteControlMessageRecv missing keyboard sequence=%d "
               "lastProcInfoSequence=%d diff=%d len=%d",
               this, int(s), int(keyboardLast), int(ahead), int(n));
        // A message that waits already must not be queued twice, or a second copy would stay
        // behind after the first was played.
        for (InfoKeyboardMessage* q = keyboardQueue.front(); q; q = q->goNext()) {
            if (q->sequence == s) {
                CH_LOG("AppSharingMessages(%p)::RemoteControlMessageRecv already on the list", this);
                return;
            }
        }
        keyboardQueue.push_back(new InfoKeyboardMessage(s, m, n));
        return;
    }
    // The sequence moves on even when the input is refused, because a message with a wrong token
    // would otherwise block all that follow.
    if (InputAllowed(m, n)) Input(number, m, n);
    CH_LOG("AppSharingIoChannel(%p)::RemoteControlMessageRecv ack info keyboard message (sessionId=%d, seq=%d)", this,
           int(id), int(s));
    keyboardLast = s;
    // The queue is in order of arrival, so the next number is searched for each time. Example: the
    // last is 5, with 8 and 7 waiting; when 6 arrives it is played, then 7, then 8, and the last
    // becomes 8.
    for (;;) {
        InfoKeyboardMessage* head = nullptr;
        for (InfoKeyboardMessage* q = keyboardQueue.front(); q; q = q->goNext())
            if (q->sequence == uint16(keyboardLast + 1)) head = q;
        if (!head) break;
        // The token is checked when the message is played and not when it arrived, so a grant
        // taken back meanwhile stops the waiting input too.
        if (InputAllowed(head->message, head->length)) Input(uint8(head->message[1] & 0x7f), head->message, head->length);
        else
            CH_LOG("AppSharingIoChannel(%p)::RemoteControlMessageRecv proc queued info keyboard message (seq=%d) "
                   "wrong token (%x != %x)",
                   this, int(head->sequence), sharing_get32(head->message + 5), token);
        keyboardLast = head->sequence;
        delete head;
    }
    // Whatever fell behind while the queue drained is of no use any more.
    for (InfoKeyboardMessage* q = keyboardQueue.front(); q;) {
        InfoKeyboardMessage* next = q->goNext();
        if (uint16(keyboardLast - q->sequence) < 32768) delete q;
        q = next;
    }
}

// The session id sits in bits 16 to 23 of the tag, where the senders put it. If it belongs to none
// of the own sinks, the acknowledgement is offered to the relay. JRFB2 makes no use of it here.
void AppSharingIoChannel::SctpRecvAck(uint32 tag)
{
    if (coder == SHARING_CODER_JRFB2) return;
    const uint8 id = uint8(tag >> 16);
    for (AppSharingIoChannelSinkSession* s = sinkSessions.front(); s; s = s->goNext()) {
        if (s->sessionId == id) {
            // An entry that waits for its delete answer has no sink any more; the acknowledgement
            // ends here and is not passed to the relay.
            if (s->sink) s->sink->SctpRecvAck(tag);
            return;
        }
    }
    host->RouteSctpRecvAck(this, tag);
}

// Watches what the local user interface sends, as the grant is made there: giving control stores
// the token from the start of the payload, and taking it back clears the grant. InputAllowed
// checks the flag besides the token, so the all-ones value does not work as a token after that.
void AppSharingIoChannel::ApplyControl(const uint8* m, unsigned n)
{
    SharingInfo info;
    if (!sharing_read_info(m, n, &info)) return;
    if (info.subtype == SHARING_INFO_GIVE_CONTROL_TO) {
        token = sharing_get32(info.payload);
        granted = true;
    }
    else if (info.subtype == SHARING_INFO_TAKE_CONTROL) {
        token = 0xFFFFFFFFu;
        granted = false;
    }
}

void AppSharingIoChannel::SignalingMessage(const uint8* m, unsigned n)
{
    if (!m || n < 2 || !sharing_message_check(m, n)) {
        counters.shortMessages++;
        return;
    }
    if (coder == SHARING_CODER_JRFB2) {
        RemoteControlUiMessageRecv(m, n);
        return;
    }
    // The user interface answers with the top bit flipped and knows the local number. With the
    // party's session 5 known here as 2, it sends 130; 130 ^ 128 is 2, which maps to 5, and the
    // message leaves with 5 ^ 128 = 133.
    const int32 remote = localToRemote[uint8(m[1] ^ 0x80)];
    if (remote == -1) {
        CH_LOG("AppSharingIoChannel(%p)::SignalingMessage not for this channel session=%d sId=%d", this, int(m[1]),
               int(m[1] ^ 0x80));
        return;
    }
    // Comes after the mapping check, so that a message meant for another channel of the context
    // does not change the grant of this one.
    ApplyControl(m, n);
    // Rewritten in a copy, because the host offers the same bytes to the other channels of the
    // context.
    std::vector<uint8> copy(m, m + n);
    copy[1] = uint8(remote ^ 0x80);
    CH_LOG("AppSharingIoChannel(%p)::SignalingMessage msg=%d Sessions %d -> %d token=%x", this, int(m[0]), int(m[1]),
           int(copy[1]), token);
    SctpSend(copy.data(), n, uint32(m[0]) << 24 | uint32(m[1]) << 16);
}

// No mapping is needed in this dialect, so the message leaves with the id the user interface gave
// it.
void AppSharingIoChannel::RemoteControlUiMessageRecv(const uint8* m, unsigned n)
{
    if (m[0] != SHARING_MOUSE_MOVE)
        CH_LOG("AppSharingIoChannel(%p)::RemoteControlUiMessageRecv msg=%d sId=%d", this, int(m[0]), int(m[1]));
    ApplyControl(m, n);
    SendDirect(m, n, uint32(m[0]) << 24 | uint32(m[1]) << 16);
}

// The sink reads from a buffer that the host owns, so RemoveScreenSink has to be called before the
// host deletes it. The session counts as created only when the peer has answered.
void AppSharingIoChannel::CreateScreenSink(uint8 applicationId, uint8 sessionId, const char* name,
                                           const char* description, IScreenBuffer* buffer, unsigned bitrate,
                                           unsigned waitMs, const char* sender)
{
    CH_LOG("AppSharingIoChannel(%p)::CreateScreenSink screenBuffer=%p", this, buffer);
    AppSharingIoChannelSinkSession* s = new AppSharingIoChannelSinkSession;
    s->applicationId = applicationId;
    s->sessionId = sessionId;
    s->buffer = buffer;
    s->sink = new ScreenSink(iomux, this, buffer, sessionId, bitrate, waitMs, name, description, sender, log);
    sinkSessions.push_back(s);
    buffer->RegisterScreenSink(s->sink);
}

void AppSharingIoChannel::SendDeleteSession(uint8 sessionId)
{
    const uint8 del[2] = {SHARING_DELETE_SESSION, sessionId};
    SctpSend(del, 2, sharing_tag(SHARING_DELETE_SESSION, sessionId, 0));
}

// The sink is deleted at once, since the buffer may go right after this call. The entry stays
// without it, so that the delete message can be repeated until the peer answers or DeleteTick
// gives up.
void AppSharingIoChannel::RemoveScreenSink(IScreenBuffer* buffer)
{
    CH_LOG("AppSharingIoChannel(%p)::RemoveScreenSink screenBuffer=%p", this, buffer);
    for (AppSharingIoChannelSinkSession* s = sinkSessions.front(); s; s = s->goNext()) {
        if (s->buffer != buffer || s->deleting) continue;
        buffer->UnregisterScreenSink(s->sink);
        delete s->sink;
        s->sink = nullptr;
        s->buffer = nullptr;
        s->deleting = true;
        // The sending below is the first one. With a limit of 3, two ticks would repeat it and the
        // third would abandon the session.
        s->deleteSendings = 1;
        SendDeleteSession(s->sessionId);
        deleteTimer.Start(DELETE_REPEAT_MS);
        return;
    }
}

void AppSharingIoChannel::CreateRemoteControlSession(uint8 applicationId, uint8 sessionId, const char* name,
                                                     const char* description, const char* sender)
{
    CH_LOG("AppSharingIoChannel(%p)::CreateRemoteControlSession", this);
    rcSessions.push_back(new RemoteControlSession(iomux, sessionId, applicationId, name, description, sender, log,
                                                  this, host->ImageSource(), config));
}

// The session is marked and stays in the list until the peer answers; marked ones are passed over,
// so a second call does not restart the count. The sendings are counted in the channel by the low
// 7 bits of the session id.
void AppSharingIoChannel::RemoveRemoteControlSession(uint8 applicationId)
{
    CH_LOG("AppSharingIoChannel(%p)::RemoveRemoteControlSession appId=%d", this, int(applicationId));
    for (RemoteControlSession* s = rcSessions.front(); s; s = s->goNext()) {
        if (s->ApplicationId() != applicationId || s->Closing()) continue;
        s->SetClosing();
        rcDeleteSendings[s->SessionId() & 0x7f] = 1;
        SendDeleteSession(s->SessionId());
        deleteTimer.Start(DELETE_REPEAT_MS);
        return;
    }
}

// Serves both kinds of sessions with one timer: each waiting session gets another delete message,
// or is removed once it has had DELETE_SENDINGS of them. The next pointer is taken first, as the
// present element may be deleted.
void AppSharingIoChannel::DeleteTick()
{
    bool any = false;
    for (AppSharingIoChannelSinkSession* s = sinkSessions.front(); s;) {
        AppSharingIoChannelSinkSession* next = s->goNext();
        if (s->deleting) {
            if (s->deleteSendings >= DELETE_SENDINGS) {
                counters.abandonedDeletes++;
                delete s;
            }
            else {
                s->deleteSendings++;
                SendDeleteSession(s->sessionId);
                any = true;
            }
        }
        s = next;
    }
    for (RemoteControlSession* s = rcSessions.front(); s;) {
        RemoteControlSession* next = s->goNext();
        if (s->Closing()) {
            unsigned& sent = rcDeleteSendings[s->SessionId() & 0x7f];
            if (sent >= DELETE_SENDINGS) {
                counters.abandonedDeletes++;
                // The counter belongs to the number and outlives the session, so it is cleared for
                // the next session that gets this number.
                sent = 0;
                delete s;
            }
            else {
                sent++;
                SendDeleteSession(s->SessionId());
                any = true;
            }
        }
        s = next;
    }
    // The timer runs on only while a session still waits for its answer.
    if (any) deleteTimer.Start(DELETE_REPEAT_MS);
}

void AppSharingIoChannel::TimerOnTimeout(ITimer* timer)
{
    if (timer == &deleteTimer) DeleteTick();
}

void AppSharingIoChannel::UpdateResolution(uint32 width, uint32 height, uint8 applicationId)
{
    for (RemoteControlSession* s = rcSessions.front(); s; s = s->goNext())
        if (s->ApplicationId() == applicationId) s->UpdateResolution(width, height);
}

void AppSharingIoChannel::MousePosition(int x, int y, int shape, uint8 applicationId)
{
    CH_LOG("AppSharingIoChannel::MousePosition (%d,%d) (%d,%d) type=%d", x, y, lastX, lastY, shape);
    // Only sessions the peer has confirmed and that are not being deleted are told; there may be
    // several for one application.
    std::vector<uint8> ids;
    for (AppSharingIoChannelSinkSession* s = sinkSessions.front(); s; s = s->goNext())
        if (s->applicationId == applicationId && s->created && !s->deleting) ids.push_back(s->sessionId);
    for (RemoteControlSession* s = rcSessions.front(); s; s = s->goNext())
        if (s->ApplicationId() == applicationId && s->Created() && !s->Closing()) ids.push_back(s->SessionId());
    // Less than 2 away on both axes is taken as the position already known, often the move the
    // peer itself made. From (100,100), a report of (101,99) sends at most a new shape, while
    // (102,100) sends a position.
    if (std::abs(x - lastX) < 2 && std::abs(y - lastY) < 2) {
        if (shape != lastShape) {
            for (uint8 id : ids) {
                const uint8 m[3] = {SHARING_MOUSE_SHAPE, id, uint8(shape)};
                for (int i = 0; i < 3; i++) SctpSend(m, 3, sharing_tag(SHARING_MOUSE_SHAPE, id, 0));
            }
        }
        lastX = x;
        lastY = y;
        lastShape = shape;
        return;
    }
    lastX = x;
    lastY = y;
    for (uint8 id : ids) {
        uint8 m[7] = {SHARING_MOUSE_POSITION, id};
        sharing_put16(m + 2, uint32(x));
        sharing_put16(m + 4, uint32(y));
        m[6] = uint8(shape);
        SctpSend(m, 7, sharing_tag(SHARING_MOUSE_POSITION, id, 0));
    }
}

// The block waits in this queue under its application id until SendImageBlocks packs it or the
// session is deleted. While the host hands it round it holds a reference of its own, so the block
// cannot vanish during the call.
void AppSharingIoChannel::ImageBlock(ImageUpdate* block, uint8 applicationId)
{
    if (closing) {
        CH_LOG("AppSharingIoChannel::ImageBlock closed!");
        return;
    }
    imageBlocks.push_back(new IImageHelper(block, applicationId));
}

unsigned AppSharingIoChannel::QueuedImageBlocks() const
{
    unsigned n = 0;
    for (IImageHelper* b = imageBlocks.front(); b; b = b->goNext()) n++;
    return n;
}

// Packs the queued blocks of one application into as few messages as the size limit allows,
// keeping their order. Without a confirmed session they stay queued.
void AppSharingIoChannel::SendImageBlocks(uint8 applicationId)
{
    RemoteControlSession* session = nullptr;
    for (RemoteControlSession* s = rcSessions.front(); s; s = s->goNext())
        if (s->ApplicationId() == applicationId && s->Created() && !s->Closing()) session = s;
    if (!session) {
        CH_LOG("AppSharingIoChannel::SendImageBlocks no session available for %d", int(applicationId));
        return;
    }
    std::vector<IImageHelper*> taken;
    std::vector<SharingImageBlock> records;
    std::vector<uint8> out;
    // One message per pass. If two of three blocks fit together, the first pass sends two, the
    // second one sends the last, and a further pass, if other applications still have blocks
    // queued, finds nothing and returns.
    while (!imageBlocks.empty()) {
        taken.clear();
        records.clear();
        for (IImageHelper* b = imageBlocks.front(); b; b = b->goNext()) {
            if (b->applicationId != applicationId) continue;
            SharingImageBlock r;
            r.sessionId = session->SessionId();
            r.x = uint16(b->block->x);
            r.y = uint16(b->block->y);
            r.width = uint16(b->block->width);
            r.height = uint16(b->block->height);
            r.kind = uint8(b->block->kind);
            r.format = b->block->blockFormat;
            r.flags = b->block->blockFlags;
            r.value = b->block->blockValue;
            r.data = b->block->data;
            r.length = b->block->length;
            records.push_back(r);
            // The block was added on trial. If the records no longer fit with it, it is taken off
            // again and stays in the queue for the next message.
            if (sharing_blocks_fitting(records.data(), unsigned(records.size())) < records.size()) {
                records.pop_back();
                break;
            }
            taken.push_back(b);
        }
        // Either no block of this application is left, or the first one does not fit even alone.
        // Without the return the loop would spin, since the queue would not get shorter.
        if (records.empty()) {
            CH_LOG("AppSharingIoChannel::SendImageBlocks no data to send (%d) or no images for %d",
                   int(!imageBlocks.empty()), int(applicationId));
            return;
        }
        // Sequence numbers are taken once it is settled which blocks go into this message, so a
        // block that was put back uses none up. The session notes the rectangle under its number
        // before the message leaves.
        for (SharingImageBlock& r : records) {
            r.sequence = session->TakeBlockSequence();
            session->AddBlockMessage(r.sequence, r.x, r.y, r.width, r.height);
        }
        out.resize(sharing_blocks_message_length(records.data(), unsigned(records.size())));
        const unsigned len = sharing_write_blocks(out.data(), records.data(), unsigned(records.size()));
        for (size_t i = 0; i < records.size(); i++) {
            const SharingImageBlock& r = records[i];
            CH_LOG("AppSharingIoChannel::SendImageBlocks %d,%d %d,%d offsetImg=%d len=%d id=%d (%d,%d,%d,%d)",
                   int(r.x), int(r.y), int(r.width), int(r.height), int(i), int(r.length), int(r.sequence),
                   int(r.kind), int(r.format), int(r.flags), int(r.value));
            // The records point into the data of the block, so the queue entry may go only after
            // sharing_write_blocks has copied it into the message.
            delete taken[i];
        }
        SendDirect(out.data(), len, sharing_get32(out.data()));
    }
}

void AppSharingIoChannel::ResolutionChanged(int value)
{
    if (remoteControl) remoteControl->ResolutionChanged(value);
}

void AppSharingIoChannel::AdminShareStarted()
{
    if (remoteControl) remoteControl->AdminShareStarted();
}

void AppSharingIoChannel::MouseWheel(int delta) { host->MouseWheel(delta); }
void AppSharingIoChannel::MouseButtonDown(int key) { host->MouseButtonDown(key); }
void AppSharingIoChannel::MouseButtonUp(int key) { host->MouseButtonUp(key); }

// Gives back all numbers taken for the sessions of the party. Close runs it first and leaves the
// tables empty, so the second run in the destructor finds nothing more to release.
void AppSharingIoChannel::RemoveRemoteSessions()
{
    for (unsigned id = 0; id < 256; id++) {
        if (remoteToLocal[id] == -1) continue;
        const uint8 local = uint8(remoteToLocal[id]);
        // Ids below 128 are sessions the party created. The user interface still shows them and is
        // told here that they end, under their local number. The destructor sets closing
        // beforehand, so it makes no such call.
        if (id < 128 && !closing) {
            const uint8 del[2] = {SHARING_DELETE_SESSION, local};
            host->RecvUi(this, del, 2);
        }
        host->SessionNumbers().Release(local);
        localToRemote[local] = -1;
        remoteToLocal[id] = -1;
    }
}

// Ends the sessions at once, without waiting for answers to delete messages, and completes later:
// through RemoteControlCloseComplete when there is a remote control, otherwise directly through
// IoExec.
void AppSharingIoChannel::Close()
{
    CH_LOG("AppSharingIoChannel(%p)::Close channel", this);
    closeRequested = true;
    RemoveRemoteSessions();
    deleteTimer.Cancel();
    while (AppSharingIoChannelSinkSession* s = sinkSessions.front()) delete s;
    if (config) config->remoteSession = false;
    if (remoteControl) remoteControl->Close();
    else iomux->SetExec(this, nullptr);
}

void AppSharingIoChannel::RemoteControlCloseComplete()
{
    CH_LOG("AppSharingIoChannel(%p)::RemoteControlCloseComplete", this);
    // The remote control may still be inside its Close: delete it later.
    IRemoteControl* rc = remoteControl;
    remoteControl = nullptr;
    delete rc;
    // Without a request to close, only the remote control has ended and the channel itself goes on
    // without one.
    if (closeRequested) iomux->SetExec(this, nullptr);
}

// The user may delete the channel in this call, so nothing may follow it here.
void AppSharingIoChannel::IoExec(void*) { user->MediaIoCloseComplete(this); }

// Sessions that still wait for their delete answer are counted too.
unsigned AppSharingIoChannel::SinkSessions() const
{
    unsigned n = 0;
    for (AppSharingIoChannelSinkSession* s = sinkSessions.front(); s; s = s->goNext()) n++;
    return n;
}

unsigned AppSharingIoChannel::RemoteControlSessions() const
{
    unsigned n = 0;
    for (RemoteControlSession* s = rcSessions.front(); s; s = s->goNext()) n++;
    return n;
}

// Compares the low 7 bits, so it does not matter whether the session was stored with the direction
// bit. The argument must come without that bit.
RemoteControlSession* AppSharingIoChannel::FindRemoteControlSession(uint8 number)
{
    for (RemoteControlSession* s = rcSessions.front(); s; s = s->goNext())
        if ((s->SessionId() & 0x7f) == number) return s;
    return nullptr;
}

// Null means either that there is no such session or that its sink is already gone and only the
// delete answer is awaited.
ScreenSink* AppSharingIoChannel::FindScreenSink(uint8 number)
{
    for (AppSharingIoChannelSinkSession* s = sinkSessions.front(); s; s = s->goNext())
        if ((s->sessionId & 0x7f) == number) return s->sink;
    return nullptr;
}
