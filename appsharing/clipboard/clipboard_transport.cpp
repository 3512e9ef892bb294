/*
 * Cuts clipboard objects into numbered chunks, sends them until the peer answers each one, and
 * puts the peer's chunks together again. SendObject copies the chunks into one of three queues,
 * and the queue decides the pace: control chunks move on from the head with each answer, file
 * lists are repeated as a whole, file data goes one object at a time. Recv splits incoming
 * messages into answers, which take chunks off the queues, and chunks, which fill one assembly
 * slot per kind of object until Deliver hands the result to the user. A timer for each queue
 * repeats what is still unanswered.
 */
#include "appsharing/clipboard/clipboard_transport.h"

#include <cstring>
#include <initializer_list>

#include "runtime/debug.h"

// The loop form makes this a single statement, which the unbraced if and else in SendObject rely
// on. Without a log it does nothing.
#define CLIP_LOG(...)                                    \
    do {                                                 \
        if (log) log->Log(LOG_APP_SHARING, __VA_ARGS__); \
    } while (0)

ClipboardChunk::ClipboardChunk(const uint8* message, unsigned length) : data(new uint8[length]), length(length)
{
    // The chunk needs its own copy, because SendObject writes all chunks of an object into the
    // same local buffer and a repeat may be due long after that.
    memcpy(data, message, length);
}

ClipboardTransport::ClipboardTransport(IIoMux* iomux, UClipboardSender* sender, UClipboardTransport* user,
                                       IInstanceLog* log)
    : log(log), sender(sender), user(user), controlTimer(iomux, &controlUser), filesTimer(iomux, &filesUser),
      fileDataTimer(iomux, &fileDataUser)
{
    // Each timer reports to its own small user object, which knows its queue, so that one
    // TimerOnTimeout can tell the three apart.
    controlUser.owner = filesUser.owner = fileDataUser.owner = this;
    controlUser.queue = CONTROL;
    filesUser.queue = FILES;
    fileDataUser.queue = FILE_DATA;
}

ClipboardTransport::~ClipboardTransport()
{
    for (istd::list<ClipboardChunk>* q : {&controlQueue, &filesQueue, &fileDataQueue})
        while (ClipboardChunk* c = q->front()) delete c;
    for (Assembly& a : assembly) delete[] a.buffer;
}

uint64 ClipboardTransport::AssemblyBytes() const
{
    // Only objects still being assembled count; Deliver clears the buffer pointer of a finished
    // one.
    uint64 n = 0;
    for (const Assembly& a : assembly)
        if (a.buffer) n += a.size;
    return n;
}

uint32 ClipboardTransport::LimitOf(uint8 type)
{
    switch (type) {
    case SHARING_CLIPBOARD_UPDATE: return MAX_UPDATE;
    case SHARING_CLIPBOARD_FILES: return MAX_FILES;
    case SHARING_CLIPBOARD_FILE_DATA: return MAX_FILE_DATA;
    default: return MAX_CONTROL;
    }
}

const char* ClipboardTransport::NameOf(uint8 type)
{
    // An answer's type is its object's type plus one. Clearing the low bit gives both the same
    // name.
    switch (type & ~1) {
    case SHARING_CLIPBOARD_UPDATE: return "CLIPBOARD_UPDATE";
    case SHARING_CLIPBOARD_FILE_FORMATS: return "CLIPBOARD_FILE_FORMATS";
    case SHARING_CLIPBOARD_FILE_REQUEST: return "CLIPBOARD_FILE_REQUEST";
    case SHARING_CLIPBOARD_FILES: return "CLIPBOARD_FILES";
    case SHARING_CLIPBOARD_FILE_DATA_REQUEST: return "CLIPBOARD_FILE_DATA_REQUEST";
    default: return "CLIPBOARD_FILE_DATA";
    }
}

istd::list<ClipboardChunk>& ClipboardTransport::QueueOf(uint8 type)
{
    if (type == SHARING_CLIPBOARD_FILES) return filesQueue;
    if (type == SHARING_CLIPBOARD_FILE_DATA) return fileDataQueue;
    return controlQueue;
}

void ClipboardTransport::Transmit(const ClipboardChunk* c)
{
    sender->ClipboardSctpSend(c->data, c->length, sharing_get32(c->data));
}

// This and the following Send methods return false only for an object above the limit of its kind.
// True means that the chunks are queued, not that the peer has them.
bool ClipboardTransport::SendClipboardUpdate(const uint8* b, unsigned n)
{
    if (n > MAX_UPDATE) {
        CLIP_LOG("AppSharingIoChannel::SendClipboardUpdate clipboard too large %d", int(n));
        counters.refused++;
        return false;
    }
    return SendObject(SHARING_CLIPBOARD_UPDATE, b, n);
}

bool ClipboardTransport::SendClipboardFileFormats(const uint8* b, unsigned n)
{
    if (n > MAX_CONTROL) {
        CLIP_LOG("AppSharingIoChannel::SendClipboardFileFormat clipboard too large %d", int(n));
        counters.refused++;
        return false;
    }
    return SendObject(SHARING_CLIPBOARD_FILE_FORMATS, b, n);
}

bool ClipboardTransport::SendClipboardFileRequest(const uint8* b, unsigned n)
{
    if (n > MAX_CONTROL) {
        CLIP_LOG("AppSharingIoChannel::SendClipboardFileRequest clipboard too large %d", int(n));
        counters.refused++;
        return false;
    }
    return SendObject(SHARING_CLIPBOARD_FILE_REQUEST, b, n);
}

bool ClipboardTransport::SendClipboardFiles(const uint8* b, unsigned n)
{
    if (n > MAX_FILES) {
        CLIP_LOG("AppSharingIoChannel::SendClipboardFiles not allow to send so many files len=%d", int(n));
        counters.refused++;
        return false;
    }
    return SendObject(SHARING_CLIPBOARD_FILES, b, n);
}

bool ClipboardTransport::SendClipboardFileDataRequest(const uint8* b, unsigned n)
{
    if (n > MAX_CONTROL) {
        CLIP_LOG("AppSharingIoChannel::SendClipboardFileDataRequest clipboard too large %d", int(n));
        counters.refused++;
        return false;
    }
    return SendObject(SHARING_CLIPBOARD_FILE_DATA_REQUEST, b, n);
}

bool ClipboardTransport::SendClipboardFileData(const uint8* b, unsigned n)
{
    // The peer tells chunks apart by an 8-bit index.
    if (n > MAX_FILE_DATA) {
        CLIP_LOG("AppSharingIoChannel::SendClipboardFileData clipboard too large %d", int(n));
        counters.refused++;
        return false;
    }
    return SendObject(SHARING_CLIPBOARD_FILE_DATA, b, n);
}

bool ClipboardTransport::SendObject(uint8 type, const uint8* bytes, unsigned length)
{
    // The peer answers and ignores a transfer id equal to that of the last
    // object of the kind: never reuse it.
    int& lastId = lastIdOfKind[(type - SHARING_CLIPBOARD_UPDATE) / 2];
    // Kinds share one counter but remember their last ids separately. If the counter stands at 65
    // and this kind last used id 1, 65 % 64 is 1 again, so the counter moves to 66 and the object
    // gets id 2.
    if (int(counter % 64) == lastId) counter++;
    const uint8 id = uint8(counter % 64);
    lastId = id;

    istd::list<ClipboardChunk>& q = QueueOf(type);
    const bool wasEmpty = q.empty();
    const unsigned count = sharing_chunk_count(length);
    uint8 message[SHARING_CHUNK_HEADER + SHARING_CHUNK_PAYLOAD];
    ClipboardChunk* first = nullptr;
    for (unsigned i = 0; i < count; i++) {
        const unsigned n = sharing_write_chunk(message, type, id, i, bytes, length);
        ClipboardChunk* c = new ClipboardChunk(message, n);
        if (type == SHARING_CLIPBOARD_FILE_DATA)
            CLIP_LOG("AppSharingIoChannel::SendClipboardFileData id=%d chunkId=%d flags=%x chunk=%d totalLen=%d queued=%d",
                     int(id), int(i), unsigned(message[2]), int(n - SHARING_CHUNK_HEADER), int(length), int(!wasEmpty));
        else
            CLIP_LOG("AppSharingIoChannel::Send%s id=%d chunk=%d totalLen=%d", NameOf(type), int(id), int(i),
                     int(length));
        q.push_back(c);
        if (!first) first = c;
    }
    // Only file data goes out whole at once, and only if nothing was queued before it. Objects of
    // the other kinds start with their first chunk: control chunks then follow on answers, the
    // rest of a file list on the timer.
    if (type != SHARING_CLIPBOARD_FILE_DATA) Transmit(first);
    else if (wasEmpty)
        for (ClipboardChunk* c = first; c; c = c->goNext()) Transmit(c);
    counter++;
    if (type == SHARING_CLIPBOARD_FILE_DATA && wasEmpty) lastFileDataId = counter;

    // The wait before a repeat grows with the size, so that a large object is not sent again while
    // it is still on its way. 100000 bytes give 200, which counts if it is above REPEAT_MS.
    const unsigned period = length / 500 > REPEAT_MS ? length / 500 : REPEAT_MS;
    if (type == SHARING_CLIPBOARD_FILES) filesTimer.Start(period);
    else if (type == SHARING_CLIPBOARD_FILE_DATA) {
        // A running timer is left alone when an object joins a filled queue; restarting it would
        // put off the repeats of the object at the head.
        if (wasEmpty || !fileDataTimer.IsRunning()) fileDataTimer.Start(period);
    }
    else controlTimer.Start(REPEAT_MS);
    return true;
}

void ClipboardTransport::TimerOnTimeout(Queue q)
{
    if (q == CONTROL) {
        // Only the head is repeated; the chunks behind it get their turn as answers come in. With
        // an empty queue the timer stays stopped until the next SendObject.
        if (ClipboardChunk* c = controlQueue.front()) {
            Transmit(c);
            controlTimer.Start(REPEAT_MS);
        }
        return;
    }
    if (q == FILES) {
        unsigned sum = 0;
        // Answered chunks have already left the queue, so this sends just the missing ones, and
        // the next wait shrinks with them.
        for (ClipboardChunk* c = filesQueue.front(); c; c = c->goNext()) {
            CLIP_LOG("AppSharingIoChannel::TimerOnTimeout SendFiles id=%d chunkId=%d flags=%x chunkLen=%d",
                     int(c->data[2] & 0x3f), int(c->data[3]), unsigned(c->data[2]), int(c->length));
            Transmit(c);
            sum += c->length;
        }
        if (sum) filesTimer.Start(sum / 500 > REPEAT_MS ? sum / 500 : REPEAT_MS);
        return;
    }
    ClipboardChunk* c = fileDataQueue.front();
    if (!c) {
        // With no file data left, a request the user has held back can be served now.
        if (user->DataRequestsWaiting()) user->ProcessDataRequest();
        return;
    }
    const uint8 id = c->data[2] & 0x3f;
    lastFileDataId = id;
    unsigned sum = 0;
    // Sends the unanswered chunks of the object at the head and stops at the next transfer id.
    // Neighbouring objects cannot share an id, since SendObject does not give a kind the same id
    // twice in a row.
    for (; c && (c->data[2] & 0x3f) == id; c = c->goNext()) {
        CLIP_LOG("AppSharingIoChannel::TimerOnTimeout SendFileData id=%d chunkId=%d flags=%x chunkLen=%d "
                 "clipboardTxLastId=%d",
                 int(id), int(c->data[3]), unsigned(c->data[2]), int(c->length), int(lastFileDataId));
        Transmit(c);
        sum += c->length;
    }
    fileDataTimer.Start(sum / 500 > REPEAT_MS ? sum / 500 : REPEAT_MS);
}

void ClipboardTransport::Recv(const uint8* m, unsigned length)
{
    if (!m || length < 2) {
        counters.badChunks++;
        return;
    }
    if (sharing_is_chunk_answer(m[0])) {
        RecvAnswer(m, length);
        return;
    }
    SharingChunk c;
    if (!sharing_read_chunk(m, length, &c)) {
        counters.badChunks++;
        CLIP_LOG("AppSharingIoChannel(%p)::RemoteControlMessageRecv clipboard chunk too short len=%d",
                 static_cast<void*>(this), int(length));
        return;
    }
    RecvChunk(c);
}

void ClipboardTransport::RecvAnswer(const uint8* m, unsigned length)
{
    if (length < 4) {
        counters.badChunks++;
        return;
    }
    const uint8 type = uint8(m[0] - 1);
    CLIP_LOG("AppSharingIoChannel::RemoteControlMessageRecv %s_ACK id=%d ind=%d", NameOf(type), int(m[2] & 0x3f),
             int(m[3]));
    istd::list<ClipboardChunk>& q = QueueOf(type);
    ClipboardChunk* match = nullptr;
    for (ClipboardChunk* c = q.front(); c; c = c->goNext()) {
        // The third byte holds flags and transfer id together, so an answer must return it
        // unchanged to match. The type is compared too because the control queue mixes several
        // kinds.
        if (c->data[0] == type && c->data[2] == m[2] && c->data[3] == m[3]) {
            match = c;
            break;
        }
    }
    if (&q == &controlQueue) {
        // Only an answer that takes a chunk off moves the queue on: an answer
        // to a repeated chunk would otherwise send the head once more, and
        // every such copy would come back as one more answer.
        if (!match) return;
        delete match;
        if (ClipboardChunk* head = controlQueue.front()) {
            if (type == SHARING_CLIPBOARD_FILE_FORMATS && log && (log->logFlags & LOG_APP_SHARING))
                debug->hexdump_instance(log->GetLogName(), log->GetLogDomain(), head->data, head->length);
            Transmit(head);
            controlTimer.Start(REPEAT_MS);
        }
        else controlTimer.Cancel();
    }
    else if (&q == &filesQueue) {
        // An answer to a chunk already taken off leaves match null, and deleting null has no
        // effect.
        delete match;
        if (filesQueue.empty()) filesTimer.Cancel();
    }
    else if (match) {
        delete match;
        // While chunks remain the timer keeps running, and it is the timer that starts the next
        // object in the queue. Only an empty queue lets a waiting request through.
        if (fileDataQueue.empty()) {
            fileDataTimer.Cancel();
            if (user->DataRequestsWaiting()) user->ProcessDataRequest();
        }
    }
}

void ClipboardTransport::RecvChunk(const SharingChunk& c)
{
    const uint8 type = c.type;
    Assembly& a = assembly[(type - SHARING_CLIPBOARD_UPDATE) / 2];
    const int id = c.TransferId();
    // The comparison keeps the unsigned subtraction from wrapping. With a total of two full
    // payloads plus 10 bytes, chunk 2 must have an offset of two payloads and a length of 10. An
    // empty object is a single chunk with offset, total and length 0.
    const uint32 expected = c.offset <= c.total ? c.total - c.offset : 0;
    // Every chunk sits where its index says and is as long as the object
    // leaves for it; anything else is not one of ours.
    if (c.total > LimitOf(type) || c.offset != uint32(c.index) * SHARING_CHUNK_PAYLOAD || c.offset > c.total ||
        c.length != (expected < SHARING_CHUNK_PAYLOAD ? expected : SHARING_CHUNK_PAYLOAD) ||
        (a.buffer && a.transferId == id && a.total != c.total)) {
        counters.badChunks++;
        CLIP_LOG("AppSharingIoChannel(%p)::RemoteControlMessageRecv %s chunk refused id=%d ind=%d tot=%u off=%u "
                 "len=%u",
                 static_cast<void*>(this), NameOf(type), id, int(c.index), unsigned(c.total), unsigned(c.offset),
                 unsigned(c.length));
        return;
    }
    // These three kinds let the first chunk of a new object displace an unfinished one. For the
    // others, the unfinished object keeps the slot.
    const bool byFlags = type == SHARING_CLIPBOARD_FILE_FORMATS || type == SHARING_CLIPBOARD_FILE_REQUEST ||
                         type == SHARING_CLIPBOARD_FILE_DATA_REQUEST;
    if (type != SHARING_CLIPBOARD_FILE_DATA)
        CLIP_LOG("AppSharingIoChannel::RemoteControlMessageRecv %s id=%d ind=%d", NameOf(type), id, int(c.index));
    // No answer is sent here, so the peer keeps the chunk queued and repeats it; by then the slot
    // may be free.
    if (!byFlags && a.buffer && a.transferId != id) {
        counters.busyChunks++;
        CLIP_LOG("AppSharingIoChannel(%p)::RemoteControlMessageRecv clipboard (%s) last block not completely "
                 "received! tot=%d rcevd=%d ids (%d != %d)",
                 static_cast<void*>(this), NameOf(type), int(a.total), int(a.received), a.transferId, id);
        return;
    }

    // The answer goes out before the check for a finished object. If an earlier answer was lost,
    // the peer repeats the chunk and would go on doing so if the repeat were not answered too.
    uint8 answer[4];
    answer[0] = uint8(type + 1);
    answer[1] = uint8(c.sessionId ^ SHARING_SESSION_OF_RECEIVER);
    answer[2] = c.flags;
    answer[3] = c.index;
    sender->ClipboardSctpSend(answer, 4, sharing_tag(answer[0], answer[1], 0));

    // The slot keeps id and counts after delivery, which is how late repeats are recognised and
    // not delivered a second time.
    if (a.transferId == id && a.Complete()) {
        CLIP_LOG("AppSharingIoChannel(%p)::RemoteControlMessageRecv clipboard (%s) block already received completed "
                 "len=%d id=%d",
                 static_cast<void*>(this), NameOf(type), int(a.total), id);
        return;
    }
    if (a.buffer && byFlags && a.transferId != id) {
        // A new object of a flag-driven kind replaces an incomplete one.
        if (!(c.flags & SHARING_CHUNK_FIRST)) return;
        delete[] a.buffer;
        a.buffer = nullptr;
    }
    if (!a.buffer) {
        // The flag-driven kinds begin an object only with its first chunk.
        if (byFlags && !(c.flags & SHARING_CHUNK_FIRST)) return;
        memset(a.map, 0, sizeof(a.map));
        a.transferId = id;
        a.total = c.total;
        a.received = 0;
        // File formats get one byte more for the closing zero that Deliver writes. The limit
        // checked above keeps the addition from overflowing.
        a.size = type == SHARING_CLIPBOARD_FILE_FORMATS ? c.total + 1 : c.total;
        CLIP_LOG("AppSharingIoChannel(%p)::RemoteControlMessageRecv clipboard (%s) new block id=%d len=%d",
                 static_cast<void*>(this), NameOf(type), id, int(c.total));
        a.buffer = new uint8[a.size ? a.size : 1]();
    }
    const uint8 bit = uint8(1u << (c.index & 7));
    // One bit per chunk index: index 10 is bit 2 of byte 1. Chunks may arrive in any order, but a
    // repeat must not add to received, or the object would look complete with a gap in it.
    if (!(a.map[c.index >> 3] & bit)) {
        a.map[c.index >> 3] |= bit;
        if (c.length) memcpy(a.buffer + c.offset, c.data, c.length);
        a.received += c.length;
    }
    // This also holds at once for an empty object, where both are 0.
    if (a.received == a.total) Deliver(type, a);
}

void ClipboardTransport::Deliver(uint8 type, Assembly& a)
{
    uint8* b = a.buffer;
    const uint32 total = a.total;
    // The slot gives up the buffer before the user is called, so it no longer counts as under
    // assembly and the destructor cannot free it again.
    a.buffer = nullptr;
    counters.delivered++;
    switch (type) {
    case SHARING_CLIPBOARD_UPDATE: user->RxClipboardUpdate(b, total); break;
    case SHARING_CLIPBOARD_FILE_FORMATS:
        b[total] = 0;
        if (log && (log->logFlags & LOG_APP_SHARING))
            debug->hexdump_instance(log->GetLogName(), log->GetLogDomain(), b, total + 1);
        // The length includes the closing zero, unlike that of the other kinds.
        user->RxClipboardFileFormats(this, b, total + 1);
        break;
    case SHARING_CLIPBOARD_FILE_REQUEST: user->RxClipboardFileRequest(b, total); break;
    case SHARING_CLIPBOARD_FILES: user->RxClipboardFiles(b, total); break;
    case SHARING_CLIPBOARD_FILE_DATA_REQUEST: user->RxClipboardFileDataRequest(b, total); break;
    default: user->RxClipboardFileData(b, total); break;
    }
    // The bytes last only for the duration of the call, so a user that needs them longer must copy
    // them.
    delete[] b;
}
