// The data half of the association: DATA out (retransmitted as the open
// channel asks), SACK and FORWARD-TSN in both directions, the receive queue
// with reassembly, and the data channel open (DCEP).
#include <algorithm>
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
constexpr unsigned SACK_HEADER = 16;        // chunk header, cumulative TSN, a_rwnd, counts
static_assert(SctpRtc::MAX_MESSAGE_SIZE <= SctpRtc::LOCAL_RWND, "a message we offer to take fits the window");
static_assert(SctpRtc::LOCAL_RWND == 81920, "the failure for a larger message names the window");
static_assert(COMMON_HEADER + DATA_HEADER + ((SctpRtc::MAX_PIECE + 3) & ~3u) <= SctpMsg::CAPACITY,
              "a sent copy holds the largest DATA packet");
// A SACK rides on a DATA packet only while the two fit the packet size
// every data channel peer takes (our largest DATA packet is 1104 bytes).
constexpr unsigned MAX_BUNDLED_PACKET = 1200;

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

constexpr unsigned FAST_RETRANSMIT_REPORTS = 3;   // RFC 4960 7.2.4
constexpr unsigned CLOCK_GRANULARITY_MS = 50;     // the tick

// DCEP channel types (RFC 8832 5.1); the high bit asks for unordered delivery.
constexpr uint8 CHANNEL_UNORDERED = 0x80;
constexpr uint8 CHANNEL_RELIABLE = 0x00;
constexpr uint8 CHANNEL_PARTIAL_RELIABLE_REXMIT = 0x01;
constexpr uint8 CHANNEL_PARTIAL_RELIABLE_TIMED = 0x02;

}  // namespace

// A burst takes the packets that go out with the one that started it, as a
// path's burst of loss takes what crosses it at that moment; a packet sent
// later, a retransmission a timeout after, meets a path that has recovered.
// Otherwise the tail of a transfer, where only the retransmissions of a
// few chunks go, would see the same chunk dropped up to five times in a
// row, seconds apart, each loss doubling the timeout.
bool SctpRtc::DropState::Drop(uint32 now)
{
    if (!percent) return false;
    seen++;
    if (burst > 0 && now - burstAt <= BURST_SPAN_MS) {
        burst--;
        dropped++;
        return true;
    }
    burst = 0;
    if (countdown-- >= 2) return false;
    const unsigned b = 1 + unsigned(random_number()) % 4;
    countdown = b * 100 / percent;
    burst = b;
    burstAt = now;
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
    if (sendStream < 0) {
        SCTP_LOG("SCTP(%p)::SendMessage no open data channel: message dropped", static_cast<void*>(this));
        return;
    }
    const Channel& ch = channels[sendStream];
    SendData(data, length, value, PPID_BINARY, false, uint16(sendStream), ch.ordered, ch.policy, ch.limit);
}

// A piece into its retransmission copy through the C library's copy, which
// runs on vector registers at any alignment. Knowing the piece's bound, the
// compiler would copy it in place with rep movsq, which profiles showed as
// the dearest part of sending a screen cell (its pixels lie a message
// header's odd length off alignment).
static void copy_piece(uint8* to, const uint8* from, unsigned length)
{
#if defined(__GNUC__)
    asm("" : "+r"(length));   // the bound is no longer known here
#endif
    memcpy(to, from, length);
}

void SctpRtc::SendData(const uint8* data, unsigned length, unsigned value, uint32 ppid, bool control,
                       uint16 stream, bool ordered, uint8 policy, uint32 limit)
{
    if (stream >= MAX_CHANNELS) return;
    const uint32 pieces = (length + MAX_PIECE - 1) / MAX_PIECE;
    if (pieces == 0 || pieces > TSN_TABLE_SIZE) {
        SCTP_LOG("SCTP(%p)::SendData message of %u bytes refused", static_cast<void*>(this), length);
        return;
    }
    const bool full = nextTsn - 1 - highestAckedTsn + pieces > TSN_TABLE_SIZE;
    if (policy == SCTP_POLICY_SKIP) {
        // What waits for the window on a channel that gives up anyway is
        // given up oldest first: the newest picture is worth more.
        if (full || heldBytes + length > MAX_SEND_BYTES) ForgetOldest(pieces, length);
    } else if (full || heldBytes + length > MAX_SEND_BYTES) {
        // What was accepted on a channel that retransmits is never given up
        // to make room: the new message is refused instead.
        SCTP_LOG("SCTP(%p)::SendData retransmission copies full (%u bytes): message of %u bytes refused",
                 static_cast<void*>(this), heldBytes, length);
        counters.refusedMessages++;
        return;
    }

    // Only ordered messages count in the stream's sequence: the peer waits
    // for every SSN it has not seen on an ordered stream.
    uint16& nextSsn = channels[stream].nextSsn;
    const uint16 ssn = ordered ? nextSsn++ : nextSsn;
    SctpNumSeqTsn* r = NewRecord();
    r->value = value;
    r->stream = stream;
    r->ssn = ssn;
    r->ordered = ordered;
    r->control = control;
    r->firstTsn = nextTsn;
    r->lastTsn = nextTsn + pieces - 1;
    r->count = pieces;
    messages.push_back(r);
    messageCount++;
    if (policy == SCTP_POLICY_LIFETIME) limit += clockMs;   // from now on

    for (uint32 i = 0; i < pieces; i++) {
        const unsigned off = i * MAX_PIECE;
        const unsigned n = length - off < MAX_PIECE ? length - off : MAX_PIECE;
        const unsigned plen = COMMON_HEADER + DATA_HEADER + pad4(n);
        SctpMsg* m = NewCopy();
        uint8* p = m->data;
        put16(p, localPort);
        put16(p + 2, remotePort);
        put32(p + 4, peerTag);
        uint8* c = p + COMMON_HEADER;
        c[0] = CHUNK_DATA;
        c[1] = uint8((i == 0 ? DATA_FLAG_B : 0) | (i == pieces - 1 ? DATA_FLAG_E : 0) | (ordered ? 0 : DATA_FLAG_U));
        put16(c + 2, uint16(n + DATA_HEADER));
        const uint32 tsn = nextTsn++;
        put32(c + 4, tsn);
        put16(c + 8, stream);
        put16(c + 10, ssn);
        put32(c + 12, ppid);
        copy_piece(c + 16, data + off, n);
        memset(c + 16 + n, 0, pad4(n) - n);
        ssnOfTsn[tsn % TSN_TABLE_SIZE] = ssn;
        checksum(p, plen);
        m->tsn = tsn;
        m->length = plen;
        m->bytes = n;
        m->policy = policy;
        m->limit = limit;
        sentPackets.push_back(m);
        heldBytes += n;
        if (!firstUnsent) firstUnsent = m;
        r->bytes += n;
    }
    Transmit();
}

// Sends what is marked for retransmission, then new DATA in TSN order while
// the congestion window and the peer's window have room (RFC 4960 6.1: one
// chunk may always be in flight); what is marked goes before anything new.
// Chunks that are never retransmitted wait for the windows like any other:
// a burst past them is lost in the peer's socket or dropped by its receive
// queue, and given up unseen.
void SctpRtc::Transmit()
{
    if (!alive || !established) return;
    bool skipped = false;
    if (retransmitPending) {
        retransmitPending = false;
        for (SctpMsg* m = sentPackets.front(); m && m != firstUnsent; m = m->goNext()) {
            if (!m->retransmit) continue;
            if (m->abandoned || m->gapAcked) {
                m->retransmit = false;
                continue;
            }
            if (Expired(m)) {
                m->retransmit = false;
                Abandon(m);
                skipped = true;
                continue;
            }
            // The rest stays marked for when acknowledgements open the
            // window; a fast retransmission goes at once (RFC 4960 7.2.4).
            if (!fastRetransmitNow && outstandingBytes >= cwnd) {
                retransmitPending = true;
                break;
            }
            fastRetransmitNow = false;
            m->retransmit = false;
            SendCopy(m);
        }
    }
    fastRetransmitNow = false;
    while (SctpMsg* m = firstUnsent) {
        if (!m->abandoned) {
            if (m->policy == SCTP_POLICY_LIFETIME && Expired(m)) {
                Abandon(m);
                skipped = true;
            } else {
                if (retransmitPending ||
                    (outstandingBytes > 0 && (outstandingBytes >= cwnd || outstandingBytes + m->bytes > peerRwnd)))
                    break;
                SendCopy(m);
            }
        }
        firstUnsent = m->goNext();
    }
    if (skipped) ForwardAckPoint();
}

void SctpRtc::SendCopy(SctpMsg* m)
{
    if (m->transmissions) {
        counters.retransmissions++;
        // Karn: a chunk sent more than once times nothing.
        if (rttPending && rttTsn == m->tsn) rttPending = false;
    } else if (!rttPending) {
        rttPending = true;
        rttTsn = m->tsn;
        rttSentAt = clockMs;
    }
    m->transmissions++;
    m->missingReports = 0;
    SetInFlight(m, true);
    // RFC 3758 3.5: also a chunk that is never sent again: when its timer
    // expires it is given up, and the peer hears so.
    if (!t3Running) {
        t3Running = true;
        t3Start = clockMs;
    }
    if (dropTx.Drop(clockMs)) return;
    if (sackOwed && BundleSack(m)) return;
    SctpSendPacket(m->data, m->length);
}

bool SctpRtc::Expired(const SctpMsg* m) const
{
    // A peer without FORWARD-TSN could never skip the chunk: it goes again.
    if (!forwardTsn) return false;
    if (m->policy == SCTP_POLICY_SKIP) return m->transmissions > 0;
    if (m->policy == SCTP_POLICY_REXMIT) return m->transmissions > m->limit;
    if (m->policy == SCTP_POLICY_LIFETIME) return int32(clockMs - m->limit) >= 0;
    return false;
}

void SctpRtc::SetInFlight(SctpMsg* m, bool on)
{
    if (m->inFlight == on) return;
    m->inFlight = on;
    if (on) outstandingBytes += m->bytes;
    else outstandingBytes -= m->bytes;
}

// Gives up the message of this chunk: every piece of it, sent or not, is
// skipped (a piece alone would only wait at the peer for the others).
void SctpRtc::Abandon(SctpMsg* m)
{
    SctpNumSeqTsn* r = messages.front();
    while (r && !(tsn_le(r->firstTsn, m->tsn) && tsn_le(m->tsn, r->lastTsn))) r = r->goNext();
    uint32 first = m->tsn, last = m->tsn;
    if (r) {
        first = r->firstTsn;
        last = r->lastTsn;
        FreeRecord(r);
        messageCount--;
        counters.abandoned++;
    }
    for (SctpMsg* x = sentPackets.front(); x && tsn_le(x->tsn, last); x = x->goNext()) {
        if (tsn_lt(x->tsn, first)) continue;
        x->abandoned = true;
        x->retransmit = false;
        SetInFlight(x, false);
        if (rttPending && rttTsn == x->tsn) rttPending = false;
    }
}

void SctpRtc::RttSample(uint32 r)
{
    // RFC 4960 6.3.1, with the tick as the clock granularity.
    if (!haveRtt) {
        srtt = r;
        rttvar = r / 2;
        haveRtt = true;
    } else {
        const uint32 diff = srtt > r ? srtt - r : r - srtt;
        rttvar = (3 * rttvar + diff) / 4;
        srtt = (7 * srtt + r) / 8;
    }
    unsigned v = srtt + (4 * rttvar > CLOCK_GRANULARITY_MS ? 4 * rttvar : CLOCK_GRANULARITY_MS);
    if (v < RTO_MIN_MS) v = RTO_MIN_MS;
    if (v > RTO_MAX_MS) v = RTO_MAX_MS;
    rto = v;
}

// The peer has this chunk (cumulatively or in a gap block).
void SctpRtc::CopyAcked(SctpMsg* m)
{
    errorCount = 0;
    if (rttPending && rttTsn == m->tsn) {
        rttPending = false;
        RttSample(clockMs - rttSentAt);
    }
    m->gapAcked = true;
    m->retransmit = false;
    SetInFlight(m, false);
    if (!gapAckedAny || tsn_lt(gapAckedBound, m->tsn)) gapAckedBound = m->tsn;
    gapAckedAny = true;
}

// A SACK reports this chunk missing below TSNs it acknowledges.
void SctpRtc::MarkMissing(SctpMsg* m)
{
    if (m->abandoned || !m->transmissions) return;
    if (m->gapAcked) {
        // The peer dropped what it had acknowledged in a gap: outstanding again.
        m->gapAcked = false;
        SetInFlight(m, true);
    }
    if (m->policy == SCTP_POLICY_SKIP && Expired(m)) {
        // Given up at the first report rather than the third: it would
        // never go again, and the peer waits for the FORWARD-TSN to deliver
        // what lies behind it. The loss slows us all the same.
        Abandon(m);
        LossDetected();
        return;
    }
    if (m->retransmit || m->fastRetransmitted) return;
    if (++m->missingReports >= FAST_RETRANSMIT_REPORTS) {
        m->fastRetransmitted = true;
        m->retransmit = true;
        retransmitPending = true;
        fastRetransmitNow = true;
        LossDetected();
    }
}

// RFC 4960 7.2.3 and 7.2.4: the window halves once per loss event, until
// the cumulative point passes what was outstanding.
void SctpRtc::LossDetected()
{
    if (fastRecovery) return;
    ssthresh = cwnd / 2 > SSTHRESH_MIN ? cwnd / 2 : SSTHRESH_MIN;
    cwnd = ssthresh;
    partialBytesAcked = 0;
    fastRecovery = true;
    fastRecoveryExit = firstUnsent ? firstUnsent->tsn - 1 : nextTsn - 1;
}

// RFC 3758 3.5: the ack point moves over abandoned chunks only, and a
// message is abandoned with all its pieces; when it passes the peer's
// cumulative TSN the peer hears FORWARD-TSN, with the last skipped SSN of
// each ordered stream. Not over a chunk the peer holds in a gap: that may be
// the first piece of a message whose later pieces are still to go, which a
// receiver that checks takes as a protocol violation (and a receiver may
// take every message of an ordered stream up to the skipped SSN as skipped).
void SctpRtc::ForwardAckPoint()
{
    if (!forwardTsn) return;
    uint32 point = highestAckedTsn;
    bool skipped = false;
    std::vector<std::pair<uint16, uint16>> streams;
    for (SctpMsg* m = sentPackets.front(); m; m = m->goNext()) {
        if (tsn_le(m->tsn, highestAckedTsn)) continue;
        if (m->tsn != point + 1) break;
        if (!m->abandoned) break;
        const uint8* c = m->data + COMMON_HEADER;
        point = m->tsn;
        skipped = true;
        if (c[1] & DATA_FLAG_U) continue;
        const uint16 stream = get16(c + 8), ssn = get16(c + 10);
        bool known = false;
        for (auto& e : streams)
            if (e.first == stream) {
                e.second = ssn;
                known = true;
            }
        if (!known) streams.emplace_back(stream, ssn);
    }
    if (skipped) SendForwardTsn(point, streams);
}

void SctpRtc::RestartT3()
{
    t3Running = false;
    // Skipped chunks keep it running too, also those that expired while
    // they waited for the window and were never sent: their FORWARD-TSN may
    // need to go again.
    for (SctpMsg* m = sentPackets.front(); m && m != firstUnsent; m = m->goNext())
        if (m->transmissions || m->abandoned) {
            t3Running = true;
            t3Start = clockMs;
            return;
        }
}

// RFC 4960 6.3.3: the timeout doubles and every chunk the peer has not
// acknowledged goes again; one that may not go again is given up instead
// (RFC 3758 3.5), so a lost tail never holds the window shut.
void SctpRtc::T3Expired()
{
    t3Running = false;
    probeSent = false;
    CountTimeout("T3-rtx expired");
    if (failed) return;
    rto = rto * 2 > RTO_MAX_MS ? RTO_MAX_MS : rto * 2;
    rttPending = false;
    // RFC 4960 7.2.3: slow start again from one packet; what is marked is no
    // longer counted in flight and goes again as the window opens.
    ssthresh = cwnd / 2 > SSTHRESH_MIN ? cwnd / 2 : SSTHRESH_MIN;
    cwnd = CWND_MTU;
    partialBytesAcked = 0;
    fastRecovery = false;
    unsigned marked = 0;
    for (SctpMsg* m = sentPackets.front(); m && m != firstUnsent; m = m->goNext())
        if (m->transmissions && !m->abandoned && !m->gapAcked) {
            m->retransmit = true;
            // A new sending that may be reported missing again: a chunk
            // fast-retransmitted once would otherwise wait for a timeout
            // each time it is lost from now on.
            m->fastRetransmitted = false;
            SetInFlight(m, false);
            marked++;
        }
    SCTP_LOG("SCTP(%p)::T3-rtx expired: %u chunks again, rto %u", static_cast<void*>(this), marked, rto);
    retransmitPending = marked > 0;
    Transmit();
    ForwardAckPoint();
    if (!t3Running) RestartT3();
}

void SctpRtc::RetransmissionTick()
{
    if (t3Running && clockMs - t3Start >= rto) T3Expired();
    else if (ProbeDue()) SendProbe();
    else if (firstUnsent) Transmit();   // the peer may be back after a silence
}

// A chunk that is never sent again, lost while the congestion window is
// full, is reported missing only by a SACK for something sent after it, and
// nothing more may be sent: without a probe the loss waits for T3-rtx (a
// second at least, doubling while losses follow one another), which a
// sender that waits for each answer, as the clipboard does, pays for every
// loss. So once no acknowledgement has come for two round trips and the
// peer's delay, one chunk of new data goes beyond the congestion window
// (never beyond the peer's window); the SACK it draws gives the lost chunk
// up and opens the window. One probe until the next SACK.
bool SctpRtc::ProbeDue() const
{
    if (!t3Running || probeSent || !haveRtt || !firstUnsent || firstUnsent->abandoned) return false;
    const uint32 timeout = 2 * srtt + SACK_DELAY_MS;
    if (timeout >= rto || clockMs - t3Start < timeout) return false;
    if (outstandingBytes + firstUnsent->bytes > peerRwnd) return false;
    const SctpMsg* oldest = sentPackets.front();
    while (oldest && oldest != firstUnsent && !oldest->inFlight) oldest = oldest->goNext();
    return oldest && oldest != firstUnsent && oldest->policy == SCTP_POLICY_SKIP && forwardTsn;
}

void SctpRtc::SendProbe()
{
    probeSent = true;
    SctpMsg* m = firstUnsent;
    firstUnsent = m->goNext();
    SendCopy(m);
}

void SctpRtc::ForgetOldest(uint32 pieces, uint32 bytes)
{
    // Only TSN_TABLE_SIZE TSNs may be outstanding and MAX_SEND_BYTES held:
    // the oldest messages are given up and skipped as if a SACK had
    // reported them missing.
    std::vector<std::pair<uint16, uint16>> streams;
    uint32 held = heldBytes;
    while (nextTsn - 1 - highestAckedTsn + pieces > TSN_TABLE_SIZE || held + bytes > MAX_SEND_BYTES) {
        SctpNumSeqTsn* r = messages.front();
        if (!r) {
            highestAckedTsn = nextTsn - 1;
            break;
        }
        if (r->ordered) {
            bool known = false;
            for (auto& e : streams)
                if (e.first == r->stream) {
                    e.second = r->ssn;
                    known = true;
                }
            if (!known) streams.emplace_back(r->stream, r->ssn);
        }
        highestAckedTsn = serial_max(highestAckedTsn, r->lastTsn);
        held -= r->bytes < held ? r->bytes : held;
        FreeRecord(r);
        messageCount--;
    }
    FreeAckedCopies();
    SCTP_LOG("SCTP(%p)::SendData outstanding TSNs forgotten up to %u", static_cast<void*>(this), highestAckedTsn);
    if (forwardTsn) SendForwardTsn(highestAckedTsn, streams);
}

uint32 SctpRtc::FreeAckedCopies()
{
    uint32 newlyAcked = 0;
    while (SctpMsg* m = sentPackets.front()) {
        if (!tsn_le(m->tsn, highestAckedTsn)) break;
        if (m == firstUnsent) firstUnsent = m->goNext();
        if (rttPending && rttTsn == m->tsn && !m->abandoned) CopyAcked(m);
        if (m->inFlight) newlyAcked += m->bytes;
        SetInFlight(m, false);
        heldBytes -= m->bytes;
        FreeCopy(m);
    }
    return newlyAcked;
}

// RFC 4960 7.2.1 and 7.2.2, on a SACK that moved the cumulative point: the
// window grows only while it was full and no loss is being repaired.
void SctpRtc::GrowWindow(uint32 ackedBytes, uint32 flightBefore)
{
    if (fastRecovery && tsn_le(fastRecoveryExit, highestAckedTsn)) fastRecovery = false;
    if (fastRecovery || flightBefore < cwnd) return;
    if (cwnd <= ssthresh) {
        cwnd += ackedBytes < CWND_MTU ? ackedBytes : CWND_MTU;
        return;
    }
    partialBytesAcked += ackedBytes;
    if (partialBytesAcked >= cwnd) {
        partialBytesAcked -= cwnd;
        cwnd += CWND_MTU;
    }
}

void SctpRtc::CompleteMessage(SctpNumSeqTsn* r)
{
    // Data channel control messages are ours; the user never sent them.
    if (!r->control) pendingAcks.push_back(r->value);
    FreeRecord(r);
    messageCount--;
}

void SctpRtc::FlushAcks()
{
    // Values that complete while the user is called back (it sends, and a
    // SACK is read meanwhile) join the same walk; the list keeps its storage.
    if (flushingAcks) return;
    flushingAcks = true;
    for (size_t i = 0; i < pendingAcks.size(); i++) SctpMessageAcked(pendingAcks[i]);
    pendingAcks.clear();
    flushingAcks = false;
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
                        SctpTxTsn* a = freeTsns.Take();
                        if (a) a->tsn = t;
                        else a = new SctpTxTsn(t);
                        r->acked.push_back(a);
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
    if (tsn_lt(peerCumTsn, cum) && !tsn_lt(lastSent, cum)) peerCumTsn = cum;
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
    const uint32 acked = highestAckedTsn;
    const uint32 flightBefore = outstandingBytes;
    probeSent = false;
    AckCumulative(cum);
    if (highestAckedTsn != acked) errorCount = 0;
    // The copies in TSN order against the blocks: those in a block are
    // acknowledged, those between blocks missing, those past the last
    // block not acknowledged (a peer may drop what it had in a gap).
    uint32 ackedBytes = FreeAckedCopies();
    SctpMsg* m = sentPackets.front();
    uint32 previous = cum;
    for (unsigned i = 0; i < valid; i++) {
        const unsigned start = get16(c + 16 + 4 * i), end = get16(c + 18 + 4 * i);
        SCTP_LOG("SctpRtc(%p)::ProcessSack GAP[%u] %u -> (%u - %u) startForwardTsn=%u", self, i, cum, start, end,
                 previous + 1);
        for (; m && tsn_lt(m->tsn, cum + start); m = m->goNext()) MarkMissing(m);
        for (; m && tsn_le(m->tsn, cum + end); m = m->goNext())
            if (!m->abandoned) {
                if (m->inFlight) ackedBytes += m->bytes;
                CopyAcked(m);
            }
        AckTsn(cum + start, cum + end);
        previous = cum + end;
    }
    // Past the highest copy ever acknowledged in a gap there is nothing to
    // take back: a burst's SACKs do not each walk all that is outstanding.
    if (gapAckedAny && tsn_le(gapAckedBound, highestAckedTsn)) gapAckedAny = false;
    for (; m && m != firstUnsent && gapAckedAny && tsn_le(m->tsn, gapAckedBound); m = m->goNext()) {
        if (m->gapAcked) {
            m->gapAcked = false;
            SetInFlight(m, true);
        }
    }
    if (highestAckedTsn != acked) GrowWindow(ackedBytes, flightBefore);
    if (!outstandingBytes) partialBytesAcked = 0;
    // RFC 4960 6.3.2: the timer follows the earliest outstanding chunk.
    if (highestAckedTsn != acked || !t3Running) RestartT3();
    ForwardAckPoint();
    Transmit();
    FlushAcks();
    return true;
}

void SctpRtc::SendForwardTsn(uint32 newCumTsn, const std::vector<std::pair<uint16, uint16>>& streams)
{
    const unsigned length = COMMON_HEADER + 8 + 4 * unsigned(streams.size());
    uint8* p = NewPacket(length, peerTag);
    uint8* c = p + COMMON_HEADER;
    c[0] = CHUNK_FORWARD_TSN;
    put16(c + 2, uint16(length - COMMON_HEADER));
    put32(c + 4, newCumTsn);
    uint8* x = c + 8;
    for (const auto& e : streams) {
        put16(x, e.first);
        put16(x + 2, e.second);
        x += 4;
    }
    SCTP_LOG("SCTP(%p)::GenerateForwardTsn %u", static_cast<void*>(this), newCumTsn);
    SendPacket(p, length);
}

bool SctpRtc::ProcessData(const uint8* c, unsigned clen)
{
    const void* self = this;
    if (dropRx.Drop(clockMs)) return false;
    if (!dataInPacket) {
        dataInPacket = true;
        counters.dataPackets++;
    }
    const uint8 flags = c[1];
    const uint32 tsn = get32(c + 4);
    const uint16 stream = get16(c + 8);
    const uint32 ppid = get32(c + 12);
    const uint32 n = clen - DATA_HEADER;
    if (tsn_le(tsn, lastDeliveredTsn)) {
        SCTP_LOG("SCTP(%p)::ProcessData -- old packet!!! %u %u %u", self, tsn, lastDeliveredTsn, cumTsnAck);
        counters.duplicateData++;
        duplicateInPacket = true;
        OweSack();
        return true;
    }
    // DATA dropped for want of room is answered at once (RFC 4960 6.2): the
    // peer learns what we have and what not.
    if (tsn_lt(cumTsnAck, tsn) && tsn - cumTsnAck > MAX_TSN_AHEAD) {
        SCTP_LOG("SCTP(%p)::ProcessData TSN %u too far ahead of %u", self, tsn, cumTsnAck);
        counters.droppedData++;
        OweSack();
        sackNow = true;
        return true;
    }
    SctpRecvEntry* before = queueBack;
    while (before && tsn_lt(tsn, before->tsn)) before = before->prev;
    if (before && before->tsn == tsn) {
        before->duplicates++;
        counters.duplicateData++;
        if (pendingDuplicateCount < MAX_DUPLICATES_PER_SACK) pendingDuplicates[pendingDuplicateCount++] = tsn;
        duplicateInPacket = true;
        OweSack();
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
        FreeEntry(last);
    }
    if (queuedEntries >= MAX_QUEUE_ENTRIES || queuedBytes + n > LOCAL_RWND) {
        if (tsn == cumTsnAck + 1 && (!queueBack || queueBack->inSequence)) {
            // Nothing held lies beyond a hole, and whole messages are
            // delivered at once: the queue is one message that is not whole
            // and already fills it, and this next piece of it (the peer's
            // probe of our closed window) can never get in. Rather than a
            // window closed for good, the association ends with the reason.
            SCTP_LOG("SCTP(%p)::ProcessData message past %u bytes or %u pieces: cannot be taken", self,
                     LOCAL_RWND, MAX_QUEUE_ENTRIES);
            Fail("the peer sent a message larger than the receive window of 81920 bytes");
            return false;
        }
        SCTP_LOG("SCTP(%p)::ProcessData queue full (%u entries, %u bytes): TSN %u dropped", self, queuedEntries,
                 queuedBytes, tsn);
        counters.droppedData++;
        OweSack();
        sackNow = true;
        return true;
    }
    SctpRecvEntry* e = NewEntry(n);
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
    AdvanceCumulative();
    if (!packetCounted) {
        packetCounted = true;
        packetsUnacked++;
    }
    // The peer's first DATA is answered at once: it is often the channel's
    // OPEN, and the peer's window starts small.
    if (!dataSeen || (flags & DATA_FLAG_I)) sackNow = true;
    dataSeen = true;
    OweSack();
    // Delivered before the SACK goes: what the user sends in answer carries it.
    DeliverMessages();
    return true;
}

// The cumulative TSN moves over the queued entries that follow it.
void SctpRtc::AdvanceCumulative()
{
    for (SctpRecvEntry* e = queueFront; e; e = e->next) {
        if (tsn_le(e->tsn, cumTsnAck)) {
            e->inSequence = true;
        } else if (e->tsn == cumTsnAck + 1) {
            e->inSequence = true;
            cumTsnAck++;
        } else {
            break;
        }
    }
}

// Entries in sequence come first in the queue: one that is not lies
// beyond a hole.
bool SctpRtc::HasGap() const { return queueBack && !queueBack->inSequence; }

void SctpRtc::OweSack()
{
    if (sackOwed) return;
    sackOwed = true;
    // The clock stands at the last tick, at or before now, and ticks come
    // at most CLOCK_GRANULARITY_MS apart: the first tick at the deadline
    // comes at most SACK_DELAY_MS after this chunk.
    sackDeadline = clockMs + SACK_DELAY_MS - CLOCK_GRANULARITY_MS;
}

// After each packet: a SACK goes at once where one is owed and the packet
// asks for it, otherwise it waits for the next packet, for DATA of ours to
// ride on, or for its deadline. Never more than one for a packet.
void SctpRtc::AcknowledgePacket(bool gapBefore)
{
    if (!established || sackedInPacket || !sackOwed) return;
    if (sackNow || duplicateInPacket || packetsUnacked >= SACK_EVERY_PACKETS ||
        (packetCounted && (gapBefore || HasGap())))
        GenerateSackMessage();
}

void SctpRtc::SctpFlushAcknowledgement()
{
    if (sackOwed && established) GenerateSackMessage();
}

void SctpRtc::DelayedSackTick()
{
    if (sackOwed && established && int32(clockMs - sackDeadline) >= 0) GenerateSackMessage();
}

void SctpRtc::ResetAcknowledgement()
{
    sackOwed = false;
    packetsUnacked = 0;
    sackNow = false;
    dataSeen = false;
}

// The owed SACK goes in front of this DATA (control chunks first, RFC 4960
// 6.10), when the two fit one packet.
bool SctpRtc::BundleSack(const SctpMsg* m)
{
    const unsigned dataLength = m->length - COMMON_HEADER;
    unsigned sackLength = 0;
    uint8* p = NewSackPacket(dataLength, MAX_BUNDLED_PACKET, sackLength);
    if (!p) return false;
    memcpy(p + COMMON_HEADER + sackLength, m->data + COMMON_HEADER, dataLength);
    SendPacket(p, COMMON_HEADER + sackLength + dataLength);
    return true;
}

void SctpRtc::GenerateSackMessage()
{
    unsigned sackLength = 0;
    uint8* p = NewSackPacket(0, ~0u, sackLength);
    SendPacket(p, COMMON_HEADER + sackLength);
}

// A packet with the SACK as its first chunk and extra bytes of room behind
// it; null when the whole would pass maxLength. What the SACK reports is
// then no longer owed.
uint8* SctpRtc::NewSackPacket(unsigned extra, unsigned maxLength, unsigned& sackLength)
{
    SctpRecvEntry* e = queueFront;
    while (e && tsn_le(e->tsn, cumTsnAck)) e = e->next;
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
    sackLength = SACK_HEADER + 4 * (gaps + dups);
    const unsigned length = COMMON_HEADER + sackLength;
    if (length + extra > maxLength) return nullptr;
    // Every byte of the SACK is written below; the caller fills the extra.
    uint8* p = PacketBuffer(length + extra, peerTag);
    uint8* c = p + COMMON_HEADER;
    c[0] = CHUNK_SACK;
    c[1] = 0;
    put16(c + 2, uint16(sackLength));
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
    sackedInPacket = true;
    sackOwed = false;
    packetsUnacked = 0;
    counters.sacks++;
    return p;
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
                FreeEntry(start);
                start = n;
            }
            start = e;
        } else if (!start) {
            LeaveQueue(e);
            FreeEntry(e);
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
                FreeEntry(e);
            } else {
                // The message is joined in the association's buffer, which
                // grows to the largest message the receive window let in (a
                // user that took it over leaves the next to a new one); a
                // user that receives again from inside the callback gets a
                // buffer of its own for that message.
                std::vector<uint8> own;
                uint8* out = nullptr;
                if (consecutive && joinedInUse) {
                    own.resize(total);
                    out = own.data();
                } else if (consecutive) {
                    if (joinedCapacity < total) {
                        joined.reset(new uint8[total]);
                        joinedCapacity = total;
                    }
                    out = joined.get();
                }
                uint32 at = 0;
                for (SctpRecvEntry* x = start; x;) {
                    SctpRecvEntry* n = x->next;
                    const bool end = x == e;
                    if (out) {
                        memcpy(out + at, x->data, x->length);
                        at += x->length;
                    }
                    LeaveQueue(x);
                    FreeEntry(x);
                    if (end) break;
                    x = n;
                }
                if (out) {
                    if (at != total)
                        SCTP_LOG("SCTP(%p)::GenerateSackMessageWithGaps ERROR!!!! %d!=%d", self, int(at), int(total));
                    const bool outer = !joinedInUse;
                    joinedInUse = true;
                    if (outer) joinedLength = total;
                    Dispatch(out, total, ppid, stream);
                    if (outer) joinedInUse = false;
                }
            }
            start = nullptr;
        }
        e = next;
    }
}

void SctpRtc::DropEntries(SctpRecvEntry* from, SctpRecvEntry* to)
{
    while (from && from != to) {
        SctpRecvEntry* n = from->next;
        LeaveQueue(from);
        FreeEntry(from);
        from = n;
    }
}

// The peer gave up every TSN up to upTo that we lack: a message with a piece
// missing there can never be finished, whatever else of it or of its
// neighbours arrived, and goes now. Left in the queue, its start would wait
// for an end that never comes and take the pieces of the next unfinished
// message as its own, until the run filled the receive window and looked
// like one message too large for it. The pieces of a message have
// consecutive TSNs (RFC 4960 6.9), and the peer skips whole messages only
// (RFC 3758 3.5): what stays up to upTo is whole messages, delivered in TSN
// order as any other, so the stream sequence numbers the chunk names add
// nothing here.
void SctpRtc::DropUnfinishable(uint32 upTo)
{
    SctpRecvEntry* start = nullptr;   // the first piece of the message walked
    uint32 previous = 0;              // the TSN of the piece before, in it
    SctpRecvEntry* e = queueFront;
    while (e && tsn_le(e->tsn, upTo)) {
        SctpRecvEntry* next = e->next;
        if (start && (e->first || e->tsn != previous + 1)) {
            DropEntries(start, e);
            start = nullptr;
        }
        if (e->first) start = e;
        if (!start) {
            DropEntries(e, next);
        } else if (e->last) {
            start = nullptr;   // whole
        }
        previous = e->tsn;
        e = next;
    }
    // Begun and not ended at upTo: its end was given up with the rest.
    DropEntries(start, e);
}

uint8* SctpRtc::TakeMessage(const uint8* data)
{
    if (!joinedInUse || !data || data != joined.get()) return nullptr;
    uint8* taken;
    if (joinedCapacity / 2 > joinedLength) {
        // A buffer grown for a larger message is not kept for a smaller one:
        // what the user keeps stays the size of what it counts.
        taken = new uint8[joinedLength];
        memcpy(taken, joined.get(), joinedLength);
        joined.reset();
    } else {
        taken = joined.release();
    }
    joinedCapacity = 0;
    return taken;
}

void SctpRtc::Dispatch(const uint8* data, unsigned length, uint32 ppid, uint16 stream)
{
    const void* self = this;
    switch (ppid) {
    case PPID_STRING:
    case PPID_BINARY_PARTIAL:
    case PPID_BINARY:
        // Replies go on the channel this message came on, while it is open.
        if (stream < MAX_CHANNELS && channels[stream].state == CHANNEL_OPEN) {
            channels[stream].usedAt = ++channelUses;
            sendStream = stream;
        }
        SctpRecvMessage(data, length);
        return;
    case PPID_DCEP:
        if (length >= 1 && data[0] == DCEP_OPEN) {
            ProcessWebrtcDcepMsg(data, length, stream);
        } else if (length >= 1) {
            SCTP_LOG("SCTP(%p)::ProcessWebrtcDcepOkMsg DCEP Ok len=%d msg=%d fwd=%d", self, int(length), data[0],
                     forwardTsn);
            ReportResult(false);
        }
        return;
    default:
        SCTP_LOG("SCTP(%p)::GenerateSackMessageWithGaps no payload type recognized! %d", self, int(ppid));
    }
}

void SctpRtc::GenerateWebrtcDcepMessage()
{
    if (responder && !opener && !(crossed && !dtlsServer)) return;
    // Channel type 0x81: partially reliable (no retransmission), unordered;
    // priority, reliability parameter, label and protocol all zero.
    const uint8 open[12] = {DCEP_OPEN, CHANNEL_UNORDERED | CHANNEL_PARTIAL_RELIABLE_REXMIT, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    SCTP_LOG("SCTP(%p)::GenerateWebrtcDcepMessage(%d) initTsnSrc=%u", static_cast<void*>(this), 40, nextTsn);
    // Our channel's stream follows our DTLS role (RFC 8832 6): a peer that
    // opens its own at the same moment takes a stream of the other parity,
    // and one that finds ours on its own stream may drop the association.
    Channel& ch = channels[ownStream];
    ch = Channel();
    ch.state = CHANNEL_OPEN;
    ch.usedAt = ++channelUses;
    sendStream = ownStream;
    // The channel is closed to the peer until the OPEN arrives: it goes
    // again until acknowledged, whatever the channel's own reliability.
    SendData(open, sizeof open, 0, PPID_DCEP, true, ownStream, true, SCTP_POLICY_RELIABLE, 0);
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
    if (stream >= OutStreams()) {
        // We cannot answer on this stream: the peer would refuse our every
        // packet on it. The channel is refused by resetting its stream, as
        // a channel that cannot be opened is closed (RFC 8832 6).
        SCTP_LOG("SCTP(%p)::ProcessWebrtcDcepMsg stream %d above our %u outbound streams: refused", self, stream,
                 OutStreams());
        counters.refusedChannels++;
        QueueReset(stream);
        SendReconfig(nullptr, 0);
        return;
    }
    awaitingOpen = false;
    ChannelOfOpen(stream, data[1], get32(data + 4));
    if (12 + labelLength <= length)
        SCTP_LOG("SCTP(%p)::ProcessWebrtcDcepMsg Label: %.*s", self, int(labelLength),
                 reinterpret_cast<const char*>(data + 12));
    if (12 + labelLength + protocolLength <= length)
        SCTP_LOG("SCTP(%p)::ProcessWebrtcDcepMsg Protocol: %.*s", self, int(protocolLength),
                 reinterpret_cast<const char*>(data + 12 + labelLength));
    GenerateWebrtcDcepOkMessage(stream);
    ReportResult(false);
}

void SctpRtc::GenerateWebrtcDcepOkMessage(uint16 stream)
{
    const uint8 ack[1] = {DCEP_ACK};
    SCTP_LOG("SCTP(%p)::GenerateWebrtcDcepOkMessage(%d) initTsnSrc=%d SeqNumber=%d", static_cast<void*>(this), 32,
             int(nextTsn), int(channels[stream].nextSsn));
    // The peer's channel stays closed to it until the ACK arrives: it goes
    // again until acknowledged, whatever the channel's own reliability.
    SendData(ack, sizeof ack, 0, PPID_DCEP, true, stream, true, SCTP_POLICY_RELIABLE, 0);
}

// Messages of a channel the peer opened go as it asked (RFC 8832 5.1). A
// partially reliable channel skips what it gives up with FORWARD-TSN; a peer
// that has none gets everything, reliably. A channel like our own (no
// retransmission) behaves as ours does. The newest channel takes the
// messages until one comes on another.
void SctpRtc::ChannelOfOpen(uint16 stream, uint8 type, uint32 reliability)
{
    Channel& ch = channels[stream];
    if (ch.state == CHANNEL_CLOSING) {
        // The peer opens a stream again only once both ends reset it: it
        // performed our request, whose answer has not come. The channel
        // that closed is gone; the answer, when it comes, is not this one's.
        SCTP_LOG("SCTP(%p)::ChannelOfOpen data channel on stream %d closed", static_cast<void*>(this), stream);
        ch = Channel();
        resetQueue.erase(std::remove(resetQueue.begin(), resetQueue.end(), stream), resetQueue.end());
        if (user) user->SctpChannelClosed(stream, OpenChannels());
    }
    // A new channel starts its stream's sequence (a reused stream's was reset).
    ch = Channel();
    ch.state = CHANNEL_OPEN;
    ch.usedAt = ++channelUses;
    sendStream = stream;
    ch.ordered = !(type & CHANNEL_UNORDERED);
    ch.limit = reliability;
    switch (type & ~CHANNEL_UNORDERED) {
    case CHANNEL_PARTIAL_RELIABLE_REXMIT:
        ch.policy = !forwardTsn ? SCTP_POLICY_RELIABLE : reliability == 0 ? SCTP_POLICY_SKIP : SCTP_POLICY_REXMIT;
        break;
    case CHANNEL_PARTIAL_RELIABLE_TIMED:
        ch.policy = forwardTsn ? SCTP_POLICY_LIFETIME : SCTP_POLICY_RELIABLE;
        break;
    case CHANNEL_RELIABLE:
    default:
        // Reliable, or a type we do not know: nothing is given up.
        ch.policy = SCTP_POLICY_RELIABLE;
        ch.limit = 0;
        break;
    }
    SCTP_LOG("SCTP(%p)::ProcessWebrtcDcepMsg channel %s, policy %d limit %u", static_cast<void*>(this),
             ch.ordered ? "ordered" : "unordered", int(ch.policy), ch.limit);
}

void SctpRtc::ProcessForwardTsn(const uint8* c, unsigned)
{
    const uint32 n = get32(c + 4);
    if (tsn_le(n, cumTsnAck)) {
        // One we passed already: our SACK for it may have been lost, and
        // the peer sends it again until it hears one (RFC 3758 3.6).
        if (forwardTsn) {
            OweSack();
            sackNow = true;
        }
        return;
    }
    if (n != lastForwardTsn)
        SCTP_LOG("SCTP(%p)::ProcessForwardTsn len=%d tsn=%u cumDstTsnAck=%u lastProcTsnRx=%u qTsn=%u",
                 static_cast<void*>(this), int(get16(c + 2)), n, cumTsnAck, lastDeliveredTsn,
                 queueFront ? queueFront->tsn : 0);
    lastForwardTsn = n;
    if (!forwardTsn) return;
    for (SctpRecvEntry* e = queueFront; e && tsn_le(e->tsn, n); e = e->next) e->inSequence = true;
    cumTsnAck = n;
    lastDeliveredTsn = serial_max(lastDeliveredTsn, n);
    DropUnfinishable(n);
    AdvanceCumulative();
    // The peer's ack point waits for our word that we moved ours.
    OweSack();
    sackNow = true;
    DeliverMessages();
}
