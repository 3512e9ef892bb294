/*
 * Relays a shared screen from one channel to the other channels of its context. A create message
 * makes a Sharing with a screen buffer, plus a Forwarding with its own session number and sink for
 * each viewer; images go into the buffer that the sinks share. Viewers' input and participant
 * messages travel back to the sharer through a queue that sends one message at a time and waits
 * for its answer. Timers repeat unanswered info and delete messages. A session number is released
 * when its Forwarding is destroyed, which for an ended sharing means after the viewer's answer or
 * the last repeat.
 */
#include "appsharing/sharing_relay.h"

#include <algorithm>
#include <cstring>

#include "deviceio/client_media_config.h"
#include "runtime/debug.h"
#include "runtime/json_io.h"

// Does nothing without a log; the do-while makes it a single statement that can stand in an
// unbraced if.
#define RELAY_LOG(...)                                   \
    do {                                                 \
        if (log) log->Log(LOG_APP_SHARING, __VA_ARGS__); \
    } while (0)

// numbers is used without a test, even in the destructor, so it must be set and outlive the relay.
// A null config gives the defaults of 500 for the bitrate and 200 for the wait.
SharingRelay::SharingRelay(IIoMux* iomux, IInstanceLog* log, SharingSessionNumbers* numbers,
                           ClientMediaConfig* config)
    : iomux(iomux), log(log), numbers(numbers), config(config), sharingInfoTimer(iomux, this),
      forwardingInfoTimer(iomux, this), deleteTimer(iomux, this)
{
}

// RemoveChannel takes the channel out of the list itself, which is what ends the loop. Forwardings
// still waiting for a delete answer after that give back their numbers here.
SharingRelay::~SharingRelay()
{
    while (!channels.empty()) RemoveChannel(channels.back());
    for (Forwarding* f : deleting) {
        numbers->Release(f->id);
        delete f;
    }
}

void SharingRelay::AddChannel(AppSharingIoChannel* channel)
{
    // Adding a channel twice must not give it a second set of forwardings.
    if (std::find(channels.begin(), channels.end(), channel) != channels.end()) return;
    channels.push_back(channel);
    // Sessions already relayed in this context reach the new party too.
    for (Sharing* s : sharing) {
        if (s->channel->Context() != channel->Context()) continue;
        // The viewer gets a number of its own for the session, because the sharer's number is
        // unique only on the sharer's channel. A negative result means none is to be had, and the
        // party goes without this session.
        const int id = numbers->Take();
        if (id < 0) {
            counters.refusedSessions++;
            continue;
        }
        Forwarding* f = new Forwarding;
        f->sharing = s;
        f->sourceId = s->id;
        f->target = channel;
        f->id = uint8(id);
        f->buffer = s->buffer;
        const unsigned bitrate = config ? config->appSharingBitrate : 500;
        const unsigned wait = config ? config->appSharingAckWait : 200;
        f->sink = new ScreenSink(iomux, channel, s->buffer, f->id, bitrate, wait, "", "", "", log);
        // The sink joins a buffer that may already hold a picture, shared with the sinks of the
        // earlier viewers.
        s->buffer->RegisterScreenSink(f->sink);
        channel->SetForwarding(f->id, true);
        forwarding.push_back(f);
    }
}

// After this no list refers to the channel, so it may be destroyed. Its own sharings end first,
// which sends deletes to their viewers; then the sessions it was viewing; then those whose delete
// it had not answered. The loops stay at the same index after ending an entry, because that erases
// it from the list.
void SharingRelay::RemoveChannel(AppSharingIoChannel* channel)
{
    for (size_t i = 0; i < sharing.size();) {
        if (sharing[i]->channel == channel) EndSharing(sharing[i]);
        else i++;
    }
    for (size_t i = 0; i < forwarding.size();) {
        // No delete message goes to a channel that is leaving, so the forwarding is destroyed at
        // once.
        if (forwarding[i]->target == channel) EndForwarding(forwarding[i], false);
        else i++;
    }
    for (size_t i = 0; i < deleting.size();) {
        if (deleting[i]->target == channel) {
            numbers->Release(deleting[i]->id);
            delete deleting[i];
            deleting.erase(deleting.begin() + long(i));
        }
        else i++;
    }
    channels.erase(std::remove(channels.begin(), channels.end(), channel), channels.end());
}

// Two sharers may use the same session id, so the channel is part of the key.
SharingRelay::Sharing* SharingRelay::FindSharing(AppSharingIoChannel* channel, uint8 id)
{
    for (Sharing* s : sharing)
        if (s->channel == channel && s->id == id) return s;
    return nullptr;
}

// Translates a sharer's session id into the one a given viewer knows it by; -1 when that viewer
// has no such forwarding.
int SharingRelay::ForwardedId(uint8 sessionId, AppSharingIoChannel* source, AppSharingIoChannel* target) const
{
    for (Forwarding* f : forwarding)
        if (f->sharing->channel == source && f->sourceId == sessionId && f->target == target) return f->id;
    return -1;
}

void SharingRelay::CreateSharing(AppSharingIoChannel* channel, const uint8* m, unsigned n)
{
    const uint8 id = m[1];
    // A repeated create message finds its session and changes nothing.
    if (FindSharing(channel, id)) return;
    unsigned mine = 0;
    // The comparison adds 1 for each session this channel already shares.
    for (Sharing* s : sharing) mine += s->channel == channel;
    if (mine >= MAX_SESSIONS_PER_CHANNEL) {
        counters.refusedSessions++;
        return;
    }
    uint16 width = 0, height = 0;
    sharing_read_size(m, n, &width, &height);
    std::string name, description, sender;
    // The JSON starts after the six fixed bytes; without it the session is relayed with empty
    // texts.
    if (n >= 7) {
        std::vector<char> text(m + 6, m + n);
        // The text arrives without a terminating zero, so the parser gets a copy that has one.
        text.push_back(0);
        json_io json(text.data());
        if (json.decode()) {
            const uint16 base = json.get_object(JSON_ID_NONE, nullptr);
            // Copied into strings, since the text buffer ends with this block and the texts are
            // needed for the sinks below.
            if (const char* v = json.get_string(base, "name")) name = v;
            if (const char* v = json.get_string(base, "description")) description = v;
            if (const char* v = json.get_string(base, "sender")) sender = v;
        }
    }
    Sharing* s = new Sharing;
    s->id = id;
    s->channel = channel;
    s->buffer = new ScreenBuffer(log);
    RELAY_LOG("AppSharingIo(%p)::Conference new sharing session (%d,%d) (%s,%s) (%s) session=%d", this, int(width),
              int(height), name.c_str(), description.c_str(), sender.c_str(), int(id));
    // Set before the sinks register, so that they find the size in the buffer.
    s->buffer->UpdateAppResolution(width, height);
    sharing.push_back(s);
    const unsigned bitrate = config ? config->appSharingBitrate : 500;
    const unsigned wait = config ? config->appSharingAckWait : 200;
    for (AppSharingIoChannel* target : channels) {
        if (target == channel || target->Context() != channel->Context()) continue;
        const int fid = numbers->Take();
        // Only this viewer is passed over; the loop goes on and the sharing itself stands.
        if (fid < 0) {
            counters.refusedSessions++;
            continue;
        }
        Forwarding* f = new Forwarding;
        f->sharing = s;
        f->sourceId = id;
        f->target = target;
        f->id = uint8(fid);
        f->buffer = s->buffer;
        f->sink = new ScreenSink(iomux, target, s->buffer, f->id, bitrate, wait, name.c_str(), description.c_str(),
                                 sender.c_str(), log);
        s->buffer->RegisterScreenSink(f->sink);
        forwarding.push_back(f);
        RELAY_LOG("AppSharingIoChannel(%p)::RegisterForwardingSession sessionId=%d", target, int(f->id));
        target->SetForwarding(f->id, true);
    }
}

// Takes f off the forwarding list and removes its sink. Without viaDeleting, f is destroyed on
// return; with it, f moves to the deleting list and keeps its number until the viewer answers or
// the repeats run out. Callers that walk the forwarding list must not advance after the call.
void SharingRelay::EndForwarding(Forwarding* f, bool viaDeleting)
{
    forwarding.erase(std::remove(forwarding.begin(), forwarding.end(), f), forwarding.end());
    if (f->sink) {
        // The sink is stopped and unregistered while the buffer still exists; EndSharing deletes
        // the buffer right after its forwardings are ended.
        f->sink->Stop();
        if (f->buffer) f->buffer->UnregisterScreenSink(f->sink);
        delete f->sink;
        f->sink = nullptr;
    }
    f->buffer = nullptr;
    f->sharing = nullptr;
    f->target->SetForwarding(f->id, false);
    RELAY_LOG("AppSharingIoChannel(%p)::UnregisterForwardingSession sessionId=%d", f->target, int(f->id));
    if (!viaDeleting) {
        numbers->Release(f->id);
        delete f;
        return;
    }
    // State 1 means the viewer has answered the create message, and the relay paths test for it; 2
    // means a delete is waiting for its answer.
    f->state = 2;
    f->retries = 0;
    SendDelete(f);
    // The number stays taken meanwhile, so a new session cannot get it while the viewer may still
    // hold the old one.
    deleting.push_back(f);
    deleteTimer.Start(INFO_REPEAT_MS);
}

void SharingRelay::SendDelete(Forwarding* f)
{
    const uint8 del[2] = {SHARING_DELETE_SESSION, f->id};
    // The counter gives each repeat its own tag: id 5 with counter 1 makes 0x02050001.
    f->target->SctpSend(del, 2, sharing_tag(SHARING_DELETE_SESSION, f->id, f->messageCounter++));
}

// The forwardings go first, because their sinks use the buffer deleted below. Info messages still
// queued for the sharer are dropped with s, which is invalid on return.
void SharingRelay::EndSharing(Sharing* s)
{
    for (size_t i = 0; i < forwarding.size();) {
        if (forwarding[i]->sharing == s) EndForwarding(forwarding[i], true);
        else i++;
    }
    sharing.erase(std::remove(sharing.begin(), sharing.end(), s), sharing.end());
    delete s->buffer;
    delete s;
}

// Only the front of a queue is under way. A message joining an empty queue is sent at once; others
// wait until the one before them is answered or dropped. answerId is the session byte its answer
// will carry. bytes must hold at least the three header bytes, and the caller starts the timer
// that repeats it.
bool SharingRelay::Queue(std::deque<Pending>& q, AppSharingIoChannel* channel, std::vector<uint8> bytes,
                         uint8 answerId)
{
    if (q.size() >= MAX_QUEUED_INFO) {
        counters.fullQueues++;
        return false;
    }
    Pending p;
    // Sequence and tag are taken from bytes before it is moved away below.
    p.sequence = bytes[2];
    p.tag = sharing_tag(SHARING_INFO_MESSAGE, bytes[1], bytes[2]);
    p.answerId = answerId;
    p.tries = 0;
    p.bytes = std::move(bytes);
    if (q.empty()) channel->SctpSend(p.bytes.data(), unsigned(p.bytes.size()), p.tag);
    q.push_back(std::move(p));
    return true;
}

// infoBytes begins with the subtype, and infoLength must fit one byte. The sharer's session 3 is
// addressed as 0x83, since it belongs to the receiver, and the answer comes back with 3, so s->id
// is the answer id. A sequence number is used up even if the queue is full.
void SharingRelay::QueueToSharer(Sharing* s, const uint8* infoBytes, unsigned infoLength)
{
    // [10, sharer's session, sequence, L, the L info bytes]
    std::vector<uint8> m(4 + infoLength);
    m[0] = SHARING_INFO_MESSAGE;
    m[1] = uint8(s->id ^ 0x80);
    m[2] = s->infoSequence++;
    m[3] = uint8(infoLength);
    memcpy(m.data() + 4, infoBytes, infoLength);
    Queue(s->queue, s->channel, std::move(m), s->id);
}

void SharingRelay::QueueParticipant(Sharing* s, uint8 subtype, const std::string& name)
{
    // Subtype, name and terminating zero: "abc" takes five bytes.
    std::vector<uint8> info(1 + name.size() + 1);
    info[0] = subtype;
    memcpy(info.data() + 1, name.c_str(), name.size() + 1);
    // The info length is a single byte, so a longer name is cut and then has no terminating zero.
    if (info.size() > 255) info.resize(255);
    QueueToSharer(s, info.data(), unsigned(info.size()));
}

void SharingRelay::Conference(AppSharingIoChannel* channel, const uint8* m, unsigned n)
{
    if (!m || n < 2 || !sharing_message_check(m, n)) {
        counters.ignored++;
        return;
    }
    const uint8 id = m[1];
    // With bit 7 set the message is about a session the relay opened towards this channel,
    // otherwise about one the channel shares itself. 0x85 thus means forwarding 5 to this channel,
    // and 0x05 its own session 5. At most one of fw and sh is found.
    const bool viewerSide = (id & 0x80) != 0;
    Forwarding* fw = nullptr;
    if (viewerSide) {
        for (Forwarding* f : forwarding)
            if (f->target == channel && f->id == (id & 0x7f)) fw = f;
    }
    Sharing* sh = viewerSide ? nullptr : FindSharing(channel, id);
    switch (m[0]) {
    case SHARING_CREATE_SESSION:
        if (!viewerSide) CreateSharing(channel, m, n);
        break;
    case SHARING_CREATE_SESSION_ACK:
    case SHARING_UPDATE_SESSION_ACK:
        if (!fw) break;
        // From here on mouse positions, input and participant messages pass for this viewer.
        fw->state = 1;
        if (fw->sink) fw->sink->Recv(m, n);
        // A participant name that came before this answer was only stored by Info; now it can go
        // to the sharer.
        if (m[0] == SHARING_CREATE_SESSION_ACK && fw->hasParticipant && fw->sharing) {
            QueueParticipant(fw->sharing, SHARING_INFO_ADD_PARTICIPANT, fw->participant);
            sharingInfoTimer.Start(INFO_REPEAT_MS);
        }
        break;
    case SHARING_DELETE_SESSION:
        if (sh) EndSharing(sh);
        break;
    case SHARING_DELETE_SESSION_ACK:
        // A forwarding still in the active list ends here without a delete message. After
        // EndSharing it is in the deleting list instead, which the loop below searches.
        if (fw) EndForwarding(fw, false);
        for (size_t i = 0; i < deleting.size(); i++) {
            if (deleting[i]->target == channel && deleting[i]->id == (id & 0x7f)) {
                numbers->Release(deleting[i]->id);
                delete deleting[i];
                deleting.erase(deleting.begin() + long(i));
                break;
            }
        }
        break;
    case SHARING_UPDATE_SESSION: {
        uint16 w, h;
        // The sizes are set only if the read succeeds, so the order of the tests matters.
        if (sh && sharing_read_size(m, n, &w, &h)) sh->buffer->UpdateAppResolution(w, h);
        break;
    }
    case SHARING_IMAGE_UPDATE: {
        SharingImageUpdate u;
        if (!sh || !sharing_read_image_update(m, n, &u)) break;
        ImageUpdate* iu = new ImageUpdate;
        iu->column = u.column;
        iu->row = u.row;
        iu->version = u.version;
        iu->update = u.update;
        iu->x = u.x;
        iu->y = u.y;
        iu->width = u.width;
        iu->height = u.height;
        iu->kind = u.kind;
        iu->length = u.length;
        // Kept with room for a header in front, so each viewer's sink sends
        // it from here without copying its bytes again: the message as it
        // came, where the connection hands it over, is just that.
        iu->headroom = SHARING_IMAGE_UPDATE_HEADER;
        // When the channel gives up the message, its bytes belong to the update from here on. Null
        // leaves them with the channel, and the copy below builds the same layout.
        iu->storage = u.data == m + SHARING_IMAGE_UPDATE_HEADER ? channel->TakeMessage(m) : nullptr;
        if (iu->storage) {
            counters.keptAsReceived++;
        } else {
            iu->storage = new uint8[SHARING_IMAGE_UPDATE_HEADER + u.length];
            memset(iu->storage, 0, SHARING_IMAGE_UPDATE_HEADER);
            if (u.length) memcpy(iu->storage + SHARING_IMAGE_UPDATE_HEADER, u.data, u.length);
        }
        // Points behind the 11 spare bytes in both cases, so the sinks need not know how the
        // storage came about.
        iu->data = iu->storage + SHARING_IMAGE_UPDATE_HEADER;
        // The update is handed over to the buffer and not freed here.
        sh->buffer->AddImageUpdate(iu);
        break;
    }
    case SHARING_MOUSE_POSITION:
        if (!sh) break;
        for (Forwarding* f : forwarding) {
            // Viewers that have not answered the create message yet are left out.
            if (f->sharing != sh || f->state != 1) continue;
            uint8 out[7] = {SHARING_MOUSE_POSITION, f->id};
            // Only the session byte changes per viewer. The message check guarantees the five
            // bytes after the header, and the result is sent once, without a queue or repeat.
            memcpy(out + 2, m + 2, 5);
            f->target->SctpSend(out, 7, sharing_tag(SHARING_MOUSE_POSITION, f->id, 0));
        }
        break;
    case SHARING_MOUSE_MOVE:
        if (!fw || fw->state != 1 || !fw->sharing) break;
        {
            // The reverse direction: the session belongs to the sharer who receives this, so bit 7
            // is set. The eight bytes copied below are covered by the check for length 10.
            uint8 out[10] = {SHARING_MOUSE_MOVE, uint8(fw->sharing->id ^ 0x80)};
            memcpy(out + 2, m + 2, 8);
            fw->sharing->channel->SctpSend(out, 10, sharing_tag(SHARING_MOUSE_MOVE, out[1], 0));
        }
        break;
    case SHARING_INFO_MESSAGE: Info(channel, m, n); break;
    case SHARING_INFO_MESSAGE_ACK:
        // Only the front of a queue can be answered, so a late second answer to an earlier message
        // does not match. A match sends the next message straight away instead of waiting for the
        // timer.
        for (Sharing* s : sharing) {
            if (s->channel != channel || s->queue.empty()) continue;
            Pending& p = s->queue.front();
            if (p.answerId == id && p.sequence == m[2]) {
                s->queue.pop_front();
                if (!s->queue.empty())
                    s->channel->SctpSend(s->queue.front().bytes.data(), unsigned(s->queue.front().bytes.size()),
                                         s->queue.front().tag);
            }
        }
        // The same for messages sent to a viewer, whose answers carry bit 7: one sent with id 5 is
        // answered with 0x85.
        for (Forwarding* f : forwarding) {
            if (f->target != channel || f->queue.empty()) continue;
            Pending& p = f->queue.front();
            if (p.answerId == id && p.sequence == m[2]) {
                f->queue.pop_front();
                if (!f->queue.empty())
                    f->target->SctpSend(f->queue.front().bytes.data(), unsigned(f->queue.front().bytes.size()),
                                        f->queue.front().tag);
            }
        }
        break;
    case SHARING_LOW_QUALITY_IMAGE:
        if (sh && n >= 3) {
            LowQualityImage* li = new LowQualityImage;
            // The version byte comes before the picture, which therefore starts at offset 3 and
            // may be empty.
            li->version = m[2];
            li->length = n - 3;
            li->data = new uint8[li->length ? li->length : 1];
            if (li->length) memcpy(li->data, m + 3, li->length);
            sh->buffer->SetLowQualityImage(li);
        }
        break;
    case SHARING_LOW_QUALITY_IMAGE_ANNOUNCE:
        if (sh) sh->buffer->Clear();
        break;
    case SHARING_LOW_QUALITY_IMAGE_ANNOUNCE_ACK:
        // The sink made the announcement, so its answer goes there.
        if (fw && fw->sink) fw->sink->Recv(m, n);
        break;
    default: break;
    }
}

void SharingRelay::Info(AppSharingIoChannel* channel, const uint8* m, unsigned n)
{
    SharingInfo info;
    const bool ok = sharing_read_info(m, n, &info);
    const uint8 id = m[1];
    if (ok) {
        // Counts the subtype again, as the length byte in the message does.
        const unsigned L = info.payloadLength + 1;
        Forwarding* fw = nullptr;
        if (id & 0x80)
            for (Forwarding* f : forwarding)
                if (!fw && f->target == channel && f->id == (id & 0x7f)) fw = f;
        switch (info.subtype) {
        case SHARING_INFO_ADD_PARTICIPANT:
            if (!fw || L < 2) break;
            {
                std::string name(reinterpret_cast<const char*>(info.payload), info.payloadLength);
                name = name.c_str();   // up to the peer's terminating zero
                // With the session open, a repeated name has been passed on already. Before that
                // the name is only stored, and the answer to the create message sends it.
                if (fw->state == 1 && fw->hasParticipant && fw->participant == name) break;
                fw->participant = name;
                fw->hasParticipant = true;
                if (fw->state == 1 && fw->sharing) {
                    QueueParticipant(fw->sharing, SHARING_INFO_ADD_PARTICIPANT, name);
                    sharingInfoTimer.Start(25);
                }
            }
            break;
        case SHARING_INFO_REM_PARTICIPANT:
            if (L < 2) break;
            for (Forwarding* f : forwarding) {
                if (f->target != channel || f->id != (id & 0x7f)) continue;
                std::string name(reinterpret_cast<const char*>(info.payload), info.payloadLength);
                name = name.c_str();
                // Cleared even when the session is not open yet, so that a later create answer
                // does not announce a participant who has left.
                f->hasParticipant = false;
                f->participant.clear();
                if (f->state == 1 && f->sharing) {
                    QueueParticipant(f->sharing, SHARING_INFO_REM_PARTICIPANT, name);
                    sharingInfoTimer.Start(25);
                }
            }
            break;
        case SHARING_INFO_GIVE_CONTROL_TO:
        case SHARING_INFO_TAKE_CONTROL:
            // Seven bytes are the subtype, four payload bytes and at least two of text, so Control
            // can start reading at offset 9. Only the sharer, with bit 7 clear, may hand out
            // control.
            if (L >= 7 && !(id & 0x80)) Control(channel, m, n);
            break;
        case SHARING_INFO_REQUEST_CONTROL:
        case SHARING_INFO_INPUT:
        case SHARING_INFO_INPUT2: {
            // Input must have the subtype and six more bytes, a control request the subtype and
            // two.
            const unsigned least = info.subtype == SHARING_INFO_REQUEST_CONTROL ? 3 : 7;
            if (L < least) break;
            for (Forwarding* f : forwarding) {
                if (f->target != channel || f->id != (id & 0x7f) || f->state != 1 || !f->sharing) continue;
                // The info bytes go on unchanged from the subtype; the session id and sequence are
                // replaced by the sharer's.
                QueueToSharer(f->sharing, m + 4, L);
                sharingInfoTimer.Start(100);
            }
            break;
        }
        default: break;
        }
    }
    // Every info message is answered, bit 7 toggled like every answer.
    const uint8 ack[3] = {SHARING_INFO_MESSAGE_ACK, uint8(id ^ 0x80), m[2]};
    // Sent even for subtypes that were ignored above, since the sender would otherwise keep
    // repeating the message.
    channel->SctpSend(ack, 3, sharing_tag(SHARING_INFO_MESSAGE_ACK, ack[1], 0));
}

// Passes a control message from the sharer to the one participant it names. The channel is found
// by its remote participant's name, and the message is queued under that viewer's own session
// number.
void SharingRelay::Control(AppSharingIoChannel* channel, const uint8* m, unsigned n)
{
    // The text names the participant as JSON, as the channels read it.
    std::vector<char> text(m + 9, m + n);
    text.push_back(0);
    json_io json(text.data());
    const char* who = nullptr;
    if (json.decode()) who = json.get_string(json.get_object(JSON_ID_NONE, nullptr), "participant");
    // Text that cannot be parsed or names nobody is dropped; Info still answers the message.
    if (!who) return;
    for (AppSharingIoChannel* c : channels) {
        // The sharer's own channel and channels without a participant name are passed over.
        if (c == channel || !c->RemoteParticipant() || strcmp(c->RemoteParticipant(), who) != 0) continue;
        RELAY_LOG("AppSharingIo(%p)::Conference Forward GiveControl message to ch=%p", this, c);
        // The viewer may watch several sessions, so the one with this sharer and this source id is
        // picked.
        for (Forwarding* f : forwarding) {
            if (f->target != c || f->sharing == nullptr || f->sharing->channel != channel || f->sourceId != m[1])
                continue;
            std::vector<uint8> out(4 + m[3]);
            out[0] = SHARING_INFO_MESSAGE;
            out[1] = f->id;
            out[2] = f->infoSequence++;
            out[3] = m[3];
            // The check has made sure that 4 + m[3] bytes are there.
            memcpy(out.data() + 4, m + 4, m[3]);
            Queue(f->queue, c, std::move(out), uint8(f->id ^ 0x80));
            forwardingInfoTimer.Start(100);
        }
        // The first channel with that name is served, even if another has the same one.
        break;
    }
}

// Repeats the front message of each queue on one side. Queue's own sending does not count as a
// try: with INFO_TRIES at 3, a message goes out once there and twice here, and the third timeout
// drops it.
void SharingRelay::ServeQueues(bool sharingSide)
{
    bool pending = false;
    auto serve = [&](std::deque<Pending>& q, AppSharingIoChannel* ch) {
        while (!q.empty()) {
            Pending& p = q.front();
            if (++p.tries >= INFO_TRIES) {
                counters.droppedInfo++;
                q.pop_front();
                // The message behind the dropped one moves up and is sent in the same pass.
                continue;
            }
            ch->SctpSend(p.bytes.data(), unsigned(p.bytes.size()), p.tag);
            pending = true;
            break;
        }
    };
    if (sharingSide)
        for (Sharing* s : sharing) serve(s->queue, s->channel);
    else
        for (Forwarding* f : forwarding) serve(f->queue, f->target);
    // The timer rests once the queues are empty; queueing a new message starts it again.
    if (pending) (sharingSide ? sharingInfoTimer : forwardingInfoTimer).Start(INFO_REPEAT_MS);
}

// Repeats unanswered deletes and gives up after DELETE_SENDINGS in all, counting the first one by
// EndForwarding. With 3, retries is 0 and 1 at the two repeats, and at 2 the number is released
// without an answer.
void SharingRelay::ServeDeletes()
{
    bool sent = false;
    for (size_t i = 0; i < deleting.size();) {
        Forwarding* f = deleting[i];
        if (f->retries + 1 >= DELETE_SENDINGS) {
            counters.abandonedDeletes++;
            numbers->Release(f->id);
            delete f;
            deleting.erase(deleting.begin() + long(i));
            continue;
        }
        SendDelete(f);
        f->retries++;
        sent = true;
        i++;
    }
    // With nothing left to repeat, the timer stays off until EndForwarding starts it.
    if (sent) deleteTimer.Start(DELETE_REPEAT_MS);
}

void SharingRelay::TimerOnTimeout(ITimer* timer)
{
    if (timer == &sharingInfoTimer) ServeQueues(true);
    else if (timer == &forwardingInfoTimer) ServeQueues(false);
    else if (timer == &deleteTimer) ServeDeletes();
}

// Gives a delivery acknowledgement to the sink whose session is in bits 16 to 23 of the tag:
// 0x06050000 belongs to session 5. Forwardings already in the deleting list have no sink and are
// not searched, so late acknowledgements for them are ignored.
void SharingRelay::RouteSctpRecvAck(AppSharingIoChannel* channel, uint32 tag)
{
    const uint8 id = uint8(tag >> 16);
    for (Forwarding* f : forwarding) {
        if (f->target == channel && f->id == id) {
            if (f->sink) f->sink->SctpRecvAck(tag);
            return;
        }
    }
}
