// Closing data channels (RFC 8831 6.7): a channel closes when both ends
// have reset their outgoing stream of it with RE-CONFIG (RFC 6525, the
// outgoing SSN reset request and its response); its stream then carries a
// new channel. Also the chunks we do not know (RFC 4960 3.2).
#include <algorithm>
#include <cstring>

#include "media/sctp/sctp_association.h"
#include "media/sctp/sctp_wire.h"
#include "runtime/debug.h"

using namespace sctp;

namespace {

constexpr uint16 PARAM_OUTGOING_RESET = 13;
constexpr uint16 PARAM_INCOMING_RESET = 14;
constexpr uint16 PARAM_SSN_TSN_RESET = 15;
constexpr uint16 PARAM_RESPONSE = 16;
constexpr uint16 PARAM_ADD_OUTGOING = 17;
constexpr uint16 PARAM_ADD_INCOMING = 18;

constexpr uint32 RESULT_NOTHING = 0;
constexpr uint32 RESULT_PERFORMED = 1;
constexpr uint32 RESULT_DENIED = 2;
constexpr uint32 RESULT_BAD_SEQUENCE = 5;
constexpr uint32 RESULT_IN_PROGRESS = 6;

constexpr uint16 CAUSE_UNRECOGNIZED_CHUNK = 6;
// What one ERROR reports of unknown chunks: it stays within a packet every
// peer takes; chunks past it go unreported.
constexpr unsigned MAX_UNRECOGNIZED = 1024;
// Answers to the requests of one RE-CONFIG chunk: RFC 6525 puts two at most
// in one; more are not answered.
constexpr unsigned MAX_RESPONSES = 4;
constexpr unsigned RESPONSE_LENGTH = 12;

}  // namespace

unsigned SctpRtc::OutStreams() const
{
    uint32 n = localOutStreams < peerInStreams ? localOutStreams : peerInStreams;
    return n < MAX_CHANNELS ? unsigned(n) : MAX_CHANNELS;
}

unsigned SctpRtc::OpenChannels() const
{
    unsigned n = 0;
    for (const Channel& c : channels) n += c.state == CHANNEL_OPEN;
    return n;
}

void SctpRtc::ChooseSendStream()
{
    sendStream = -1;
    uint32 best = 0;
    for (unsigned s = 0; s < MAX_CHANNELS; s++)
        if (channels[s].state == CHANNEL_OPEN && (sendStream < 0 || tsn_lt(best, channels[s].usedAt))) {
            sendStream = int(s);
            best = channels[s].usedAt;
        }
}

void SctpRtc::ChannelClosing(uint16 stream)
{
    channels[stream].state = CHANNEL_CLOSING;
    if (sendStream == int(stream)) ChooseSendStream();
}

void SctpRtc::SctpCloseChannel(uint16 stream)
{
    if (stream >= MAX_CHANNELS || channels[stream].state != CHANNEL_OPEN) return;
    SCTP_LOG("SCTP(%p)::SctpCloseChannel stream %d", static_cast<void*>(this), stream);
    ChannelClosing(stream);
    if (!reconfig || !established) {
        // Nothing to reset with: the channel is gone on our side.
        channels[stream] = Channel();
        if (user) user->SctpChannelClosed(stream, OpenChannels());
        return;
    }
    QueueReset(stream);
    SendReconfig(nullptr, 0);
}

void SctpRtc::QueueReset(uint16 stream)
{
    // A request out for the stream resets this channel only if it went out
    // for it: one for the stream's channel before (whose answer the peer
    // sent but we have not had) leaves this one to reset anew.
    const bool asked = stream >= MAX_CHANNELS || channels[stream].resetAsked;
    if (std::count(resetQueue.begin(), resetQueue.end(), stream)
        || (requestOut && asked && std::count(requestStreams.begin(), requestStreams.end(), stream)))
        return;
    if (resetQueue.size() >= MAX_RESET_STREAMS) {
        SCTP_LOG("SCTP(%p)::QueueReset too many streams waiting: %d not reset", static_cast<void*>(this), stream);
        return;
    }
    resetQueue.push_back(stream);
    resetQueueLastTsn = nextTsn - 1;
}

// One direction of the stream is reset: ours (the peer performed our
// request) or the peer's. A channel whose stream the peer reset is closed in
// answer; once both are, it is gone and its stream free.
void SctpRtc::StreamReset(uint16 stream, bool ours)
{
    if (stream >= MAX_CHANNELS) return;
    Channel& ch = channels[stream];
    if (ch.state == CHANNEL_FREE) {
        ch = Channel();
        return;
    }
    if (ours) {
        ch.ownReset = true;
        ch.nextSsn = 0;
    }
    else {
        ch.peerReset = true;
        if (ch.state == CHANNEL_OPEN) ChannelClosing(stream);
        if (!ch.ownReset) QueueReset(stream);
    }
    if (ch.ownReset && ch.peerReset) {
        ch = Channel();
        SCTP_LOG("SCTP(%p)::StreamReset data channel on stream %d closed", static_cast<void*>(this), stream);
        if (user) user->SctpChannelClosed(stream, OpenChannels());
    }
}

// The peer's outgoing SSN reset request: its streams are reset once every
// DATA it sent before the request is here (RFC 6525 5.2.2); until then the
// answer is "in progress" and the peer asks again.
uint32 SctpRtc::PeerOutgoingReset(const uint8* v, unsigned n, bool& deferred)
{
    const uint32 lastTsn = get32(v + 8);
    if (tsn_lt(cumTsnAck, lastTsn)) {
        deferred = true;
        return RESULT_IN_PROGRESS;
    }
    counters.streamResets++;
    const unsigned count = (n - 12) / 2;
    if (count == 0) {
        for (unsigned s = 0; s < MAX_CHANNELS; s++) StreamReset(uint16(s), false);
    }
    else {
        for (unsigned i = 0; i < count; i++) StreamReset(get16(v + 12 + 2 * i), false);
    }
    return RESULT_PERFORMED;
}

void SctpRtc::ProcessReconfig(const uint8* c, unsigned clen)
{
    const void* self = this;
    uint8 responses[MAX_RESPONSES * RESPONSE_LENGTH];
    unsigned responseCount = 0;
    auto respond = [&](uint32 seq, uint32 result) {
        if (responseCount >= MAX_RESPONSES) return;
        uint8* r = responses + RESPONSE_LENGTH * responseCount++;
        put16(r, PARAM_RESPONSE);
        put16(r + 2, RESPONSE_LENGTH);
        put32(r + 4, seq);
        put32(r + 8, result);
    };
    // A request answered before is answered alike (our response was lost):
    // either of the last two, as a chunk of two requests comes again whole;
    // one of another number gets "bad sequence number". A request deferred
    // keeps its number expected, and the peer sends its chunk again: one
    // behind it in the chunk bears the next number and waits with it.
    unsigned deferredInChunk = 0;
    auto request = [&](const uint8* v, auto perform) {
        const uint32 seq = get32(v);
        const uint32 back = peerReconfigSeq - 1 - seq;
        if (deferredInChunk && seq - peerReconfigSeq <= deferredInChunk) {
            deferredInChunk++;
            respond(seq, RESULT_IN_PROGRESS);
        }
        else if (seq == peerReconfigSeq) {
            bool deferred = false;
            const uint32 result = perform(deferred);
            if (deferred) {
                deferredInChunk++;
            }
            else {
                peerReconfigSeq++;
                peerResults[1] = peerResults[0];
                peerResults[0] = result;
                if (peerResultCount < 2) peerResultCount++;
            }
            respond(seq, result);
        }
        else if (back < peerResultCount) {
            respond(seq, peerResults[back]);
        }
        else {
            respond(seq, RESULT_BAD_SEQUENCE);
        }
    };
    bool malformed = false;
    const bool fits = walk_tlv(c + 4, c + clen, [&](uint16 type, const uint8* v, unsigned n) {
        switch (type) {
        case PARAM_OUTGOING_RESET:
            if (n < 12) {
                malformed = true;
                return;
            }
            SCTP_LOG("SCTP(%p)::ProcessReconfig outgoing reset %u of %u streams, last TSN %u", self, get32(v),
                     (n - 12) / 2, get32(v + 8));
            request(v, [&](bool& deferred) { return PeerOutgoingReset(v, n, deferred); });
            break;
        case PARAM_INCOMING_RESET:
        case PARAM_SSN_TSN_RESET:
        case PARAM_ADD_OUTGOING:
        case PARAM_ADD_INCOMING:
            // Closing a channel needs none of these.
            if (n < 4) {
                malformed = true;
                return;
            }
            SCTP_LOG("SCTP(%p)::ProcessReconfig request %d denied", self, type);
            request(v, [](bool&) { return RESULT_DENIED; });
            break;
        case PARAM_RESPONSE: {
            if (n < 8) {
                malformed = true;
                return;
            }
            const uint32 seq = get32(v), result = get32(v + 4);
            SCTP_LOG("SCTP(%p)::ProcessReconfig response %u result %u", self, seq, result);
            if (!requestOut || seq != reconfigSeq) break;
            errorCount = 0;   // the peer is there
            if (result == RESULT_IN_PROGRESS) {
                // Asked again when the timer runs out.
                requestSentAt = clockMs;
                break;
            }
            requestOut = false;
            reconfigSeq++;
            std::vector<uint16> done;
            done.swap(requestStreams);
            for (uint16 s : done) {
                // The peer performed it before it opened the channel the
                // stream carries now: that one is not reset by it.
                if (s < MAX_CHANNELS && channels[s].state != CHANNEL_FREE && !channels[s].resetAsked) continue;
                StreamReset(s, true);
                if (result != RESULT_PERFORMED && result != RESULT_NOTHING && s < MAX_CHANNELS
                    && channels[s].state != CHANNEL_FREE) {
                    // Refused: the peer will not close its side either.
                    channels[s] = Channel();
                    if (user) user->SctpChannelClosed(s, OpenChannels());
                }
            }
            break;
        }
        default: break;
        }
    });
    if (!fits || malformed) {
        SCTP_LOG("SCTP(%p)::ProcessReconfig malformed parameter", self);
        counters.malformedChunks++;
    }
    SendReconfig(responses, responseCount * RESPONSE_LENGTH);
}

// Our answers, and our own request when one waits and none is out (the
// answer to the peer's reset of a channel's stream resets ours, in one
// chunk: RFC 6525 allows the pair).
void SctpRtc::SendReconfig(const uint8* responses, unsigned responsesLength)
{
    if (!established) return;
    // The request waits until the peer holds every DATA we sent on these
    // streams: a peer that gets it earlier defers it ("in progress"), and
    // one that echoes that answer to every repeat, or finishes a deferred
    // reset only on a later DATA, would keep the channel closing for ever.
    const bool ask =
        reconfig && !requestOut && !resetQueue.empty() && !tsn_lt(peerCumTsn, resetQueueLastTsn);
    if (ask) {
        requestStreams.assign(resetQueue.begin(), resetQueue.end());
        resetQueue.clear();
        for (uint16 s : requestStreams)
            if (s < MAX_CHANNELS) channels[s].resetAsked = true;
        requestOut = true;
        requestSentAt = clockMs;
        requestLastTsn = resetQueueLastTsn;
        SCTP_LOG("SCTP(%p)::SendReconfig outgoing reset %u of %u streams, first %d", static_cast<void*>(this),
                 reconfigSeq, unsigned(requestStreams.size()), requestStreams[0]);
    }
    if (responsesLength || ask) SendReconfigChunk(responses, responsesLength, ask);
}

// One RE-CONFIG chunk: the answers, then our outgoing reset request as it
// was first sent.
void SctpRtc::SendReconfigChunk(const uint8* responses, unsigned responsesLength, bool request)
{
    const unsigned requestLength = request ? 16 + 2 * unsigned(requestStreams.size()) : 0;
    const unsigned chunkLength = 4 + responsesLength + requestLength;
    const unsigned length = COMMON_HEADER + pad4(chunkLength);
    uint8* p = NewPacket(length, peerTag);
    uint8* c = p + COMMON_HEADER;
    c[0] = CHUNK_RECONFIG;
    put16(c + 2, uint16(chunkLength));
    if (responsesLength) memcpy(c + 4, responses, responsesLength);
    if (request) {
        uint8* r = c + 4 + responsesLength;
        put16(r, PARAM_OUTGOING_RESET);
        put16(r + 2, uint16(requestLength));
        put32(r + 4, reconfigSeq);
        put32(r + 8, peerReconfigSeq - 1);
        put32(r + 12, requestLastTsn);
        for (size_t i = 0; i < requestStreams.size(); i++) put16(r + 16 + 2 * i, requestStreams[i]);
    }
    SendPacket(p, length);
}

// Our request goes again, unchanged, until the peer answers it. Its timer
// is handled as T3-rtx is (RFC 6525 5.1.1): each timeout doubles the RTO and
// counts against the association, so a peer that never answers ends it
// after Association.Max.Retrans instead of keeping the channel closing for
// ever, asked once a second.
void SctpRtc::ReconfigTick()
{
    if (!requestOut) {
        SendReconfig(nullptr, 0);
        return;
    }
    if (!established || clockMs - requestSentAt < rto) return;
    CountTimeout("stream reset request unanswered");
    if (failed) return;
    rto = rto * 2 > RTO_MAX_MS ? RTO_MAX_MS : rto * 2;
    requestSentAt = clockMs;
    SCTP_LOG("SCTP(%p)::ReconfigTick outgoing reset %u again", static_cast<void*>(this), reconfigSeq);
    SendReconfigChunk(nullptr, 0, true);
}

// RFC 4960 3.2: the two top bits of an unknown type say whether the rest of
// the packet is processed (10, 11) or not (00, 01), and whether the chunk is
// reported in an ERROR "Unrecognized Chunk Type" (01, 11).
bool SctpRtc::UnknownChunk(const uint8* c, unsigned clen)
{
    const uint8 type = c[0];
    counters.unknownChunks++;
    SCTP_LOG("SCTP(%p)::SctpRecv Unknown SCTP chunk %x length %u", static_cast<void*>(this), type, clen);
    if ((type & 0x40) && unrecognized.size() + 4 + pad4(clen) <= MAX_UNRECOGNIZED) {
        const size_t at = unrecognized.size();
        unrecognized.resize(at + 4 + pad4(clen), 0);
        put16(&unrecognized[at], CAUSE_UNRECOGNIZED_CHUNK);
        put16(&unrecognized[at + 2], uint16(4 + clen));
        memcpy(&unrecognized[at + 4], c, clen);
        unrecognizedPad = pad4(clen) - clen;
    }
    return (type & 0x80) != 0;
}

void SctpRtc::SendUnrecognized()
{
    if (unrecognized.empty()) return;
    // In the handshake too, once the peer's tag is known: a chunk in front
    // of its COOKIE-ECHO that stops the packet is reported as its type asks.
    if (established || peerTag != 0) {
        const unsigned chunkLength = 4 + unsigned(unrecognized.size()) - unrecognizedPad;
        const unsigned length = COMMON_HEADER + pad4(chunkLength);
        uint8* p = NewPacket(length, peerTag);
        uint8* c = p + COMMON_HEADER;
        c[0] = CHUNK_ERROR;
        put16(c + 2, uint16(chunkLength));
        memcpy(c + 4, unrecognized.data(), unrecognized.size());
        SCTP_LOG("SCTP(%p)::SendUnrecognized ERROR of %u bytes", static_cast<void*>(this), length);
        SendPacket(p, length);
    }
    unrecognized.clear();
}
