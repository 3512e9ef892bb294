// The data half of the association: DATA out (never retransmitted), SACK
// and FORWARD-TSN in both directions, the receive queue with reassembly, and
// the data channel open (DCEP).
#include <cstring>

#include "media/sctp/sctp_association.h"
#include "media/sctp/sctp_wire.h"
#include "runtime/crc32c.h"
#include "runtime/debug.h"
#include "runtime/identifiers.h"

using namespace sctp;

namespace {

constexpr unsigned DATA_HEADER = 16;        // chunk header, TSN, stream, SSN, PPID
constexpr unsigned MAX_SACK_GAPS = 256;     // keeps a SACK within one datagram
constexpr uint32 MAX_TSN_AHEAD = 65535;     // a gap block offset is 16 bits

void checksum(uint8* packet, unsigned length)
{
    memset(packet + 8, 0, 4);
    uint32 crc = crc32c(packet, length);
    packet[8] = uint8(crc);
    packet[9] = uint8(crc >> 8);
    packet[10] = uint8(crc >> 16);
    packet[11] = uint8(crc >> 24);
}

uint32 serial_max(uint32 a, uint32 b) { return tsn_lt(a, b) ? b : a; }

}  // namespace

bool SctpRtc::DropState::Drop()
{
    if (!percent) return false;
    seen++;
    if (burst > 0) {
        burst--;
        dropped++;
        return true;
    }
    if (countdown-- >= 2) return false;
    const unsigned b = 1 + unsigned(random_number()) % 4;
    countdown = b * 100 / percent;
    burst = b;
    dropped++;
    return true;
}

void SctpRtc::SendMessage(const uint8* data, unsigned length, unsigned value)
{
    if (!alive || !established) return;
    if (length == 0) {
        // Nothing to carry: no TSN, no SSN, no record that would wait forever.
        SCTP_LOG("SCTP(%p)::SendMessage empty message refused", static_cast<void*>(this));
        return;
    }
    SendData(data, length, value, PPID_BINARY, false);
}

void SctpRtc::SendData(const uint8* data, unsigned length, unsigned value, uint32 ppid, bool ordered)
{
    const uint32 pieces = (length + MAX_PIECE - 1) / MAX_PIECE;
    if (pieces == 0 || pieces > TSN_TABLE_SIZE) {
        SCTP_LOG("SCTP(%p)::SendData message of %u bytes refused", static_cast<void*>(this), length);
        return;
    }
    if (nextTsn - 1 - highestAckedTsn + pieces > TSN_TABLE_SIZE) ForgetOldest(pieces);

    // Only ordered messages count in the stream's sequence: the peer waits
    // for every SSN it has not seen on an ordered stream.
    const uint16 ssn = ordered ? nextSsn++ : nextSsn;
    SctpNumSeqTsn* r = new SctpNumSeqTsn;
    r->value = value;
    r->ssn = ssn;
    r->ordered = ordered;
    r->firstTsn = nextTsn;
    r->lastTsn = nextTsn + pieces - 1;
    r->count = pieces;
    messages.push_back(r);
    messageCount++;

    for (uint32 i = 0; i < pieces; i++) {
        const unsigned off = i * MAX_PIECE;
        const unsigned n = length - off < MAX_PIECE ? length - off : MAX_PIECE;
        const unsigned plen = COMMON_HEADER + DATA_HEADER + pad4(n);
        uint8* p = new uint8[plen];
        put16(p, localPort);
        put16(p + 2, remotePort);
        put32(p + 4, peerTag);
        uint8* c = p + COMMON_HEADER;
        c[0] = CHUNK_DATA;
        c[1] = uint8((i == 0 ? DATA_FLAG_B : 0) | (i == pieces - 1 ? DATA_FLAG_E : 0) | (ordered ? 0 : DATA_FLAG_U));
        put16(c + 2, uint16(n + DATA_HEADER));
        const uint32 tsn = nextTsn++;
        put32(c + 4, tsn);
        put16(c + 8, streamId);
        put16(c + 10, ssn);
        put32(c + 12, ppid);
        memcpy(c + 16, data + off, n);
        memset(c + 16 + n, 0, pad4(n) - n);
        ssnOfTsn[tsn % TSN_TABLE_SIZE] = ssn;
        checksum(p, plen);
        sentPackets.push_back(new SctpMsg(tsn, p, plen));
        r->bytes += n;
        if (dropTx.Drop()) {
            delete[] p;
        } else {
            SctpSendPacket(p, plen);
        }
    }
}

void SctpRtc::ForgetOldest(uint32 pieces)
{
    // Only TSN_TABLE_SIZE TSNs may be outstanding: the oldest messages are
    // given up and skipped as if a SACK had reported them missing.
    int orderedSsn = -1;
    while (nextTsn - 1 - highestAckedTsn + pieces > TSN_TABLE_SIZE) {
        SctpNumSeqTsn* r = messages.front();
        if (!r) {
            highestAckedTsn = nextTsn - 1;
            break;
        }
        if (r->ordered) orderedSsn = r->ssn;
        highestAckedTsn = serial_max(highestAckedTsn, r->lastTsn);
        delete r;
        messageCount--;
    }
    FreeAckedCopies();
    SCTP_LOG("SCTP(%p)::SendData outstanding TSNs forgotten up to %u", static_cast<void*>(this), highestAckedTsn);
    if (forwardTsn) SendForwardTsn(highestAckedTsn, orderedSsn);
}

void SctpRtc::FreeAckedCopies()
{
    while (SctpMsg* m = sentPackets.front()) {
        if (!tsn_le(m->tsn, highestAckedTsn)) break;
        delete m;
    }
}

void SctpRtc::CompleteMessage(SctpNumSeqTsn* r)
{
    // Data channel control messages are ours; the user never sent them.
    if (!r->ordered) pendingAcks.push_back(r->value);
    delete r;
    messageCount--;
}

void SctpRtc::FlushAcks()
{
    if (pendingAcks.empty()) return;
    std::vector<unsigned> values;
    values.swap(pendingAcks);
    for (unsigned v : values) SctpMessageAcked(v);
}

void SctpRtc::AckTsn(uint32 from, uint32 to)
{
    SctpNumSeqTsn* r = messages.front();
    while (r && tsn_le(r->firstTsn, to)) {
        SctpNumSeqTsn* next = r->goNext();
        if (tsn_le(from, r->lastTsn)) {
            const uint32 lo = tsn_lt(r->firstTsn, from) ? from : r->firstTsn;
            const uint32 hi = tsn_lt(to, r->lastTsn) ? to : r->lastTsn;
            if (lo == r->firstTsn && hi == r->lastTsn) {
                CompleteMessage(r);
            } else {
                for (uint32 t = lo;; t++) {
                    bool known = false;
                    for (SctpTxTsn* a = r->acked.front(); a && !known; a = a->goNext()) known = a->tsn == t;
                    if (!known) {
                        r->acked.push_back(new SctpTxTsn(t));
                        r->ackedCount++;
                    }
                    if (t == hi) break;
                }
                if (r->ackedCount >= r->count) CompleteMessage(r);
            }
        }
        r = next;
    }
}

void SctpRtc::DropMessageOfTsn(uint32 from, uint32 to, uint32* lastTsn, int* orderedSsn)
{
    SctpNumSeqTsn* r = messages.front();
    while (r && tsn_le(r->firstTsn, to)) {
        SctpNumSeqTsn* next = r->goNext();
        if (tsn_le(from, r->lastTsn)) {
            // The whole message is skipped: its later pieces, if sent, would
            // only wait at the peer for a start that never comes.
            if (tsn_le(r->lastTsn, nextTsn - 1)) *lastTsn = serial_max(*lastTsn, r->lastTsn);
            if (r->ordered) *orderedSsn = r->ssn;
            delete r;
            messageCount--;
        }
        r = next;
    }
}

bool SctpRtc::AckCumulative(uint32 tsn)
{
    if (tsn_lt(tsn, highestAckedTsn) || tsn_lt(nextTsn - 1, tsn)) return false;
    if (tsn != highestAckedTsn) {
        AckTsn(highestAckedTsn + 1, tsn);
        highestAckedTsn = tsn;
    }
    return true;
}

bool SctpRtc::ProcessSack(const uint8* c, unsigned clen)
{
    const void* self = this;
    const uint32 cum = get32(c + 4);
    const unsigned gaps = get16(c + 12);
    if (DATA_HEADER + 4 * gaps > clen) {
        SCTP_LOG("SCTP(%p)::ProcessSack gap blocks past the chunk %u %u", self, gaps, clen);
        counters.malformedChunks++;
        return false;
    }
    peerRwnd = get32(c + 8);
    const uint32 lastSent = nextTsn - 1;
    bool ok = !tsn_lt(cum, highestAckedTsn) && !tsn_lt(lastSent, cum);
    // The valid blocks come first; the walk ends at the first that is not.
    unsigned valid = 0;
    unsigned prevEnd = 0;
    for (unsigned i = 0; ok && i < gaps; i++) {
        const unsigned start = get16(c + 16 + 4 * i), end = get16(c + 18 + 4 * i);
        SCTP_LOG("SctpRtc(%p)::ProcessSack GAP[%u] %u -> (%u - %u) startForwardTsn=%u lastGapEnd=%d indData=%d len=%d",
                 self, i, cum, start, end, cum, int(prevEnd), int(16 + 4 * i), int(clen));
        if (start < 2 || start > end || (i > 0 && start <= prevEnd)) break;
        if (tsn_lt(lastSent, cum + end)) ok = false;
        valid++;
        prevEnd = end;
    }
    if (!ok) {
        SCTP_LOG("SCTP(%p)::ProcessSack ignored: cum %u acked %u sent %u", self, cum, highestAckedTsn, lastSent);
        counters.ignoredSacks++;
        return true;
    }
    AckCumulative(cum);
    uint32 previous = cum;
    uint32 forwardTo = cum;
    int orderedSsn = -1;
    for (unsigned i = 0; i < valid; i++) {
        const unsigned start = get16(c + 16 + 4 * i), end = get16(c + 18 + 4 * i);
        SCTP_LOG("SctpRtc(%p)::ProcessSack GAP[%u] %u -> (%u - %u) startForwardTsn=%u", self, i, cum, start, end,
                 previous + 1);
        DropMessageOfTsn(previous + 1, cum + start - 1, &forwardTo, &orderedSsn);
        AckTsn(cum + start, cum + end);
        previous = cum + end;
    }
    if (valid && forwardTsn) SendForwardTsn(serial_max(previous, forwardTo), orderedSsn);
    FreeAckedCopies();
    FlushAcks();
    return true;
}

void SctpRtc::SendForwardTsn(uint32 newCumTsn, int orderedSsn)
{
    // Unordered messages need no stream entry (RFC 3758 3.2); a skipped
    // control message is ordered and the peer must learn its SSN is gone.
    const unsigned length = orderedSsn >= 0 ? 24 : 20;
    uint8* p = NewPacket(length, peerTag);
    uint8* c = p + COMMON_HEADER;
    c[0] = CHUNK_FORWARD_TSN;
    put16(c + 2, uint16(length - COMMON_HEADER));
    put32(c + 4, newCumTsn);
    if (orderedSsn >= 0) {
        put16(c + 8, streamId);
        put16(c + 10, uint16(orderedSsn));
    }
    SCTP_LOG("SCTP(%p)::GenerateForwardTsn %u", static_cast<void*>(this), newCumTsn);
    SendPacket(p, length);
}

bool SctpRtc::ProcessData(const uint8* c, unsigned clen)
{
    const void* self = this;
    if (dropRx.Drop()) return false;
    const uint8 flags = c[1];
    const uint32 tsn = get32(c + 4);
    const uint16 stream = get16(c + 8);
    const uint32 ppid = get32(c + 12);
    const uint32 n = clen - DATA_HEADER;
    if (tsn_le(tsn, lastDeliveredTsn)) {
        SCTP_LOG("SCTP(%p)::ProcessData -- old packet!!! %u %u %u", self, tsn, lastDeliveredTsn, cumTsnAck);
        return true;
    }
    if (tsn_lt(cumTsnAck, tsn) && tsn - cumTsnAck > MAX_TSN_AHEAD) {
        SCTP_LOG("SCTP(%p)::ProcessData TSN %u too far ahead of %u", self, tsn, cumTsnAck);
        counters.droppedData++;
        return true;
    }
    SctpRecvEntry* before = queueBack;
    while (before && tsn_lt(tsn, before->tsn)) before = before->prev;
    if (before && before->tsn == tsn) {
        before->duplicates++;
        if (pendingDuplicateCount < MAX_DUPLICATES_PER_SACK) pendingDuplicates[pendingDuplicateCount++] = tsn;
        return true;
    }
    // A full queue makes room for a TSN below its highest by giving up the
    // highest entries (received beyond a hole): otherwise the chunk that
    // fills the hole could never get in and nothing would ever drain.
    while ((queuedEntries >= MAX_QUEUE_ENTRIES || queuedBytes + n > LOCAL_RWND) && queueBack &&
           !queueBack->inSequence && tsn_lt(tsn, queueBack->tsn)) {
        SctpRecvEntry* last = queueBack;
        if (before == last) break;
        Unlink(last);
        queuedBytes -= last->length;
        queuedEntries--;
        counters.droppedData++;
        delete last;
    }
    if (queuedEntries >= MAX_QUEUE_ENTRIES || queuedBytes + n > LOCAL_RWND) {
        SCTP_LOG("SCTP(%p)::ProcessData queue full (%u entries, %u bytes): TSN %u dropped", self, queuedEntries,
                 queuedBytes, tsn);
        counters.droppedData++;
        return true;
    }
    SctpRecvEntry* e = new SctpRecvEntry;
    e->data = new uint8[n ? n : 1];
    memcpy(e->data, c + DATA_HEADER, n);
    e->length = n;
    e->tsn = tsn;
    e->first = flags & DATA_FLAG_B;
    e->last = flags & DATA_FLAG_E;
    e->ppid = ppid;
    e->stream = stream;
    e->prev = before;
    e->next = before ? before->next : queueFront;
    if (e->next) e->next->prev = e;
    else queueBack = e;
    if (before) before->next = e;
    else queueFront = e;
    queuedEntries++;
    queuedBytes += n;
    GenerateSackMessage();
    return true;
}

void SctpRtc::GenerateSackMessage()
{
    SctpRecvEntry* e = queueFront;
    for (; e; e = e->next) {
        if (tsn_le(e->tsn, cumTsnAck)) {
            e->inSequence = true;
        } else if (e->tsn == cumTsnAck + 1) {
            e->inSequence = true;
            cumTsnAck++;
        } else {
            break;
        }
    }
    uint16 gapStart[MAX_SACK_GAPS], gapEnd[MAX_SACK_GAPS];
    unsigned gaps = 0;
    for (; e && gaps < MAX_SACK_GAPS; e = e->next) {
        const uint32 offset = e->tsn - cumTsnAck;
        if (gaps && gapEnd[gaps - 1] + 1u == offset) {
            gapEnd[gaps - 1] = uint16(offset);
        } else {
            gapStart[gaps] = uint16(offset);
            gapEnd[gaps] = uint16(offset);
            gaps++;
        }
    }
    const unsigned dups = pendingDuplicateCount;
    const unsigned length = COMMON_HEADER + DATA_HEADER + 4 * (gaps + dups);
    uint8* p = NewPacket(length, peerTag);
    uint8* c = p + COMMON_HEADER;
    c[0] = CHUNK_SACK;
    put16(c + 2, uint16(length - COMMON_HEADER));
    put32(c + 4, cumTsnAck);
    put32(c + 8, queuedBytes < LOCAL_RWND ? LOCAL_RWND - queuedBytes : 0);
    put16(c + 12, uint16(gaps));
    put16(c + 14, uint16(dups));
    uint8* x = c + 16;
    for (unsigned i = 0; i < gaps; i++, x += 4) {
        put16(x, gapStart[i]);
        put16(x + 2, gapEnd[i]);
    }
    for (unsigned i = 0; i < dups; i++, x += 4) put32(x, pendingDuplicates[i]);
    pendingDuplicateCount = 0;
    SCTP_LOG("SCTP Send Ack Message(%x,%d == %d) %u gaps %d", cumTsnAck, int(length), int(queuedEntries), gaps,
             int(dups));
    SendPacket(p, length);
    DeliverMessages();
}

void SctpRtc::Unlink(SctpRecvEntry* e)
{
    if (e->prev) e->prev->next = e->next;
    else queueFront = e->next;
    if (e->next) e->next->prev = e->prev;
    else queueBack = e->prev;
    e->prev = e->next = nullptr;
}

void SctpRtc::LeaveQueue(SctpRecvEntry* e)
{
    Unlink(e);
    lastDeliveredTsn = serial_max(lastDeliveredTsn, e->tsn);
    queuedBytes -= e->length;
    queuedEntries--;
}

void SctpRtc::DeliverMessages()
{
    const void* self = this;
    SctpRecvEntry* start = nullptr;
    SctpRecvEntry* e = queueFront;
    while (e && e->inSequence) {
        SctpRecvEntry* next = e->next;
        if (e->first) {
            // An unfinished message before this start is dropped.
            while (start && start != e) {
                SctpRecvEntry* n = start->next;
                LeaveQueue(start);
                delete start;
                start = n;
            }
            start = e;
        } else if (!start) {
            LeaveQueue(e);
            delete e;
            e = next;
            continue;
        }
        if (e->last) {
            bool consecutive = true;
            uint32 total = 0;
            unsigned count = 0;
            for (SctpRecvEntry* x = start;; x = x->next) {
                total += x->length;
                count++;
                if (x != start && x->tsn != x->prev->tsn + 1) consecutive = false;
                if (x == e) break;
            }
            const uint32 ppid = e->ppid;
            const uint16 stream = e->stream;
            if (count == 1) {
                LeaveQueue(e);
                Dispatch(e->data, e->length, ppid, stream);
                delete e;
            } else {
                uint8* joined = consecutive ? new uint8[total] : nullptr;
                uint32 at = 0;
                for (SctpRecvEntry* x = start; x;) {
                    SctpRecvEntry* n = x->next;
                    const bool end = x == e;
                    if (joined) {
                        memcpy(joined + at, x->data, x->length);
                        at += x->length;
                    }
                    LeaveQueue(x);
                    delete x;
                    if (end) break;
                    x = n;
                }
                if (joined) {
                    if (at != total)
                        SCTP_LOG("SCTP(%p)::GenerateSackMessageWithGaps ERROR!!!! %d!=%d", self, int(at), int(total));
                    Dispatch(joined, total, ppid, stream);
                    delete[] joined;
                }
            }
            start = nullptr;
        }
        e = next;
    }
}

void SctpRtc::Dispatch(const uint8* data, unsigned length, uint32 ppid, uint16 stream)
{
    const void* self = this;
    switch (ppid) {
    case PPID_STRING:
    case PPID_BINARY_PARTIAL:
    case PPID_BINARY:
        SctpRecvMessage(data, length);
        return;
    case PPID_DCEP:
        if (length >= 1 && data[0] == DCEP_OPEN) {
            ProcessWebrtcDcepMsg(data, length, stream);
        } else if (length >= 1) {
            SCTP_LOG("SCTP(%p)::ProcessWebrtcDcepOkMsg DCEP Ok len=%d msg=%d fwd=%d", self, int(length), data[0],
                     forwardTsn);
            if (user) user->SctpConnectResult(false);
        }
        return;
    default:
        SCTP_LOG("SCTP(%p)::GenerateSackMessageWithGaps no payload type recognized! %d", self, int(ppid));
    }
}

void SctpRtc::GenerateWebrtcDcepMessage()
{
    if (responder) return;
    // Channel type 0x81: partially reliable (no retransmission), unordered;
    // priority, reliability parameter, label and protocol all zero.
    const uint8 open[12] = {DCEP_OPEN, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    SCTP_LOG("SCTP(%p)::GenerateWebrtcDcepMessage(%d) initTsnSrc=%u", static_cast<void*>(this), 40, nextTsn);
    SendData(open, sizeof open, 0, PPID_DCEP, true);
}

void SctpRtc::ProcessWebrtcDcepMsg(const uint8* data, unsigned length, uint16 stream)
{
    const void* self = this;
    if (log && (log->logFlags & LOG_APP_SHARING))
        Debug::Instance()->hexdump_instance(log->GetLogName(), log->GetLogDomain(), data, length);
    if (length < 12) {
        SCTP_LOG("SCTP(%p)::ProcessWebrtcDcepMsg too short %d", self, int(length));
        return;
    }
    const unsigned labelLength = get16(data + 8), protocolLength = get16(data + 10);
    SCTP_LOG("SCTP(%p)::ProcessWebrtcDcepMsg msg=%d ch=%d prio=%d reab=%d lb=%d prot=%d stream=%d", self, data[0],
             data[1], get16(data + 2), int(get32(data + 4)), int(labelLength), int(protocolLength), stream);
    streamId = stream;
    if (12 + labelLength <= length)
        SCTP_LOG("SCTP(%p)::ProcessWebrtcDcepMsg Label: %.*s", self, int(labelLength),
                 reinterpret_cast<const char*>(data + 12));
    if (12 + labelLength + protocolLength <= length)
        SCTP_LOG("SCTP(%p)::ProcessWebrtcDcepMsg Protocol: %.*s", self, int(protocolLength),
                 reinterpret_cast<const char*>(data + 12 + labelLength));
    GenerateWebrtcDcepOkMessage();
    if (user) user->SctpConnectResult(false);
}

void SctpRtc::GenerateWebrtcDcepOkMessage()
{
    const uint8 ack[1] = {DCEP_ACK};
    SCTP_LOG("SCTP(%p)::GenerateWebrtcDcepOkMessage(%d) initTsnSrc=%d SeqNumber=%d", static_cast<void*>(this), 32,
             int(nextTsn), int(nextSsn));
    SendData(ack, sizeof ack, 0, PPID_DCEP, true);
}

void SctpRtc::ProcessForwardTsn(const uint8* c, unsigned)
{
    const uint32 n = get32(c + 4);
    if (tsn_le(n, cumTsnAck)) return;
    if (n != lastForwardTsn)
        SCTP_LOG("SCTP(%p)::ProcessForwardTsn len=%d tsn=%u cumDstTsnAck=%u lastProcTsnRx=%u qTsn=%u",
                 static_cast<void*>(this), int(get16(c + 2)), n, cumTsnAck, lastDeliveredTsn,
                 queueFront ? queueFront->tsn : 0);
    lastForwardTsn = n;
    if (!forwardTsn) return;
    for (SctpRecvEntry* e = queueFront; e && tsn_le(e->tsn, n); e = e->next) e->inSequence = true;
    cumTsnAck = n;
    lastDeliveredTsn = serial_max(lastDeliveredTsn, n);
    GenerateSackMessage();
}
