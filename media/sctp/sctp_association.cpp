// The association half: packet checks, the chunk walk, the four-way
// handshake with its timers, heartbeats, SHUTDOWN, ABORT and ERROR.
#include "media/sctp/sctp_association.h"

#include <cstring>
#include <new>

#include "media/sctp/sctp_wire.h"
#include "runtime/crc32c.h"
#include "runtime/debug.h"
#include "runtime/identifiers.h"

using namespace sctp;

namespace {

constexpr unsigned SERVER_WAIT_MS = 1000;     // a server that hears no INIT this long starts itself
// RFC 4960 5.1 and 15: Max.Init.Retransmits. The set-up fails only when the
// timer expires after the last of them, 333 s after the first INIT: a peer
// that ignores our INIT (it starts the association itself) repeats its own
// on the same schedule, and is answered whenever it comes until then.
constexpr uint32 MAX_INIT_RETRANSMITS = 8;
constexpr unsigned FIRST_TICK_MS = 40;
constexpr unsigned TICK_MS = 50;
constexpr uint32 HEARTBEAT_TICKS = 125;
constexpr uint32 MAX_UNANSWERED_HEARTBEATS = 21;
constexpr unsigned HEARTBEAT_INFO = 64;
constexpr unsigned INIT_FIXED = 20;           // chunk header + tag, a_rwnd, streams, initial TSN

constexpr uint16 PARAM_HEARTBEAT_INFO = 1;
constexpr uint16 PARAM_STATE_COOKIE = 7;
constexpr uint16 PARAM_SUPPORTED_ADDRESS_TYPES = 0x000c;
constexpr uint16 PARAM_SUPPORTED_EXTENSIONS = 0x8008;
constexpr uint16 PARAM_FORWARD_TSN_SUPPORTED = 0xc000;

uint32 random32()
{
    uint32 v = 0;
    random_bytes(&v, sizeof v);
    return v;
}

const char* param_name(uint16 type)
{
    switch (type) {
    case 1: return "Heartbeat Info";
    case 5: return "IPv4 Address";
    case 6: return "IPv6 Address";
    case 7: return "State Cookie";
    case 9: return "Cookie Preservative";
    case 11: return "Host Name Address";
    case 12: return "Supported Address Types";
    case 0x8000: return "ECN";
    case 0x8002: return "Random";
    case 0x8003: return "Chunk List";
    case 0x8004: return "Requested HMAC Algorithm";
    case 0x8005: return "Padding";
    case 0x8008: return "Supported Extensions";
    case 0xc000: return "Forward-TSN-Supported";
    default: return "unknown";
    }
}

const char* chunk_name(uint8 type)
{
    switch (type) {
    case 0: return "DATA";
    case 1: return "INIT";
    case 2: return "INIT-ACK";
    case 3: return "SACK";
    case 4: return "HEARTBEAT";
    case 5: return "HEARTBEAT-ACK";
    case 6: return "ABORT";
    case 7: return "SHUTDOWN";
    case 8: return "SHUTDOWN-ACK";
    case 9: return "ERROR";
    case 10: return "COOKIE-ECHO";
    case 11: return "COOKIE-ACK";
    case 14: return "SHUTDOWN-COMPLETE";
    case 15: return "AUTH";
    case 64: return "I-DATA";
    case 128: return "ASCONF-ACK";
    case 130: return "RE-CONFIG";
    case 132: return "PAD";
    case 192: return "FORWARD-TSN";
    case 193: return "ASCONF";
    case 194: return "I-FORWARD-TSN";
    default: return "unknown";
    }
}

const char* cause_name(uint16 code)
{
    static const char* const names[] = {"",
                                        "Invalid Stream Identifier",
                                        "Missing Mandatory Parameter",
                                        "Stale Cookie Error",
                                        "Out of Resource",
                                        "Unresolvable Address",
                                        "Unrecognized Chunk Type",
                                        "Invalid Mandatory Parameter",
                                        "Unrecognized Parameters",
                                        "No User Data",
                                        "Cookie Received While Shutting Down",
                                        "Restart of an Association with New Addresses",
                                        "User Initiated Abort",
                                        "Protocol Violation"};
    return code > 0 && code < sizeof names / sizeof names[0] ? names[code] : "unknown cause";
}

}  // namespace

SctpNumSeqTsn::~SctpNumSeqTsn()
{
    while (SctpTxTsn* t = acked.front()) delete t;
}

SctpRtc::SctpRtc(USctpRtc* user, IInstanceLog* log, unsigned dropTx, unsigned dropRx) : log(log), user(user)
{
    localTag = random32() | 1;
    nextTsn = localTag;
    highestAckedTsn = nextTsn - 1;
    peerCumTsn = nextTsn - 1;
    for (DropState* d : {&this->dropTx, &this->dropRx}) {
        d->percent = d == &this->dropTx ? dropTx : dropRx;
        if (d->percent > 100) d->percent = 100;
        d->countdown = d->percent ? 30 : 0;
    }
}

SctpRtc::~SctpRtc()
{
    ClearReceiveQueue();
    ReleaseSendState();
    delete[] peerCookie;
    delete[] localCookie;
    delete[] lastInit;
}

unsigned SctpRtc::SentCopies() const
{
    unsigned n = 0;
    for (SctpMsg* m = sentPackets.front(); m; m = m->goNext()) n++;
    return n;
}

unsigned SctpRtc::OutstandingMessages() const { return messageCount; }

// The common header written, the rest left to the caller to write whole.
uint8* SctpRtc::PacketBuffer(unsigned length, uint32 tag)
{
    if (txPacket.size() < length) txPacket.resize(length);
    uint8* p = txPacket.data();
    put16(p, localPort);
    put16(p + 2, remotePort);
    put32(p + 4, tag);
    return p;
}

// A control packet, zeroed behind the common header.
uint8* SctpRtc::NewPacket(unsigned length, uint32 tag)
{
    uint8* p = PacketBuffer(length, tag);
    memset(p + COMMON_HEADER, 0, length - COMMON_HEADER);
    return p;
}

// Sent copies and message records are handed out as new; a receive entry
// keeps its buffer (grown where it is too small) and the caller sets it.
SctpMsg* SctpRtc::NewCopy()
{
    SctpMsg* m = freeCopies.Take();
    if (!m) return new SctpMsg;
    m->~SctpMsg();
    return new (m) SctpMsg;
}

void SctpRtc::FreeCopy(SctpMsg* m)
{
    m->remove();
    freeCopies.Give(m);
}

SctpNumSeqTsn* SctpRtc::NewRecord()
{
    SctpNumSeqTsn* r = freeRecords.Take();
    if (!r) return new SctpNumSeqTsn;
    r->~SctpNumSeqTsn();
    return new (r) SctpNumSeqTsn;
}

void SctpRtc::FreeRecord(SctpNumSeqTsn* r)
{
    r->remove();
    while (SctpTxTsn* t = r->acked.front()) {
        t->remove();
        freeTsns.Give(t);
    }
    freeRecords.Give(r);
}

SctpRecvEntry* SctpRtc::NewEntry(unsigned length)
{
    SctpRecvEntry* e = freeEntries.Take();
    if (!e) e = new SctpRecvEntry;
    if (e->capacity < length || !e->data) {
        delete[] e->data;
        e->capacity = length ? length : 1;
        e->data = new uint8[e->capacity];
    }
    e->prev = e->next = nullptr;
    e->inSequence = false;
    e->duplicates = 0;
    return e;
}

void SctpRtc::FreeEntry(SctpRecvEntry* e)
{
    if (e->capacity > POOLED_ENTRY_BYTES) {
        delete[] e->data;
        e->data = nullptr;
        e->capacity = 0;
    }
    freeEntries.Give(e);
}

unsigned SctpRtc::PooledObjects() const
{
    return freeCopies.Kept() + freeRecords.Kept() + freeTsns.Kept() + freeEntries.Kept();
}

// The checksum goes into its field least significant byte first (RFC 4960
// appendix B), so it is stored as the CRC register's bytes in order.
static void put_checksum(uint8* packet, unsigned length)
{
    memset(packet + 8, 0, 4);
    uint32 crc = crc32c(packet, length);
    packet[8] = uint8(crc);
    packet[9] = uint8(crc >> 8);
    packet[10] = uint8(crc >> 16);
    packet[11] = uint8(crc >> 24);
}

void SctpRtc::SendPacket(uint8* packet, unsigned length)
{
    put_checksum(packet, length);
    SctpSendPacket(packet, length);
}

void SctpRtc::SendSimpleChunk(uint8 type, const char* what)
{
    uint8* p = NewPacket(16, peerTag);
    p[12] = type;
    put16(p + 14, 4);
    SCTP_LOG("SCTP(%p)::%s(%d)", static_cast<void*>(this), what, 16);
    SendPacket(p, 16);
}

void SctpRtc::DoSctpHandshake(bool server, uint16 remotePort, uint16 localPort, bool opener)
{
    SCTP_LOG("SCTP(%p)::DoSctpHandshake server=%d sctpNumber=%d/%d", static_cast<void*>(this), server, remotePort,
             localPort);
    this->server = server;
    dtlsServer = server;
    this->opener = opener;
    ownStream = server ? 1 : 0;
    this->remotePort = remotePort;
    this->localPort = localPort;
    if (responder || established) {
        // The peer's INIT came with its first DTLS record, before DTLS told
        // us it is connected (the DTLS server finishes first), and is
        // answered already. An INIT of ours now would take a new tag and
        // turn away the COOKIE-ECHO our INIT-ACK asked for.
        SCTP_LOG("SCTP(%p)::DoSctpHandshake peer started first", static_cast<void*>(this));
        if (established && awaitingOpen && opener) {
            awaitingOpen = false;
            GenerateWebrtcDcepMessage();
        }
        return;
    }
    if (server) {
        StartHandshakeTimer(SERVER_WAIT_MS);
    } else {
        responder = false;
        GenerateInitMessage();
    }
}

void SctpRtc::SctpRecv(const uint8* packet, unsigned length)
{
    const void* self = this;
    if (failed) return;   // closed for good: the peer was given up
    if (length < COMMON_HEADER) {
        SCTP_LOG("SCTP(%p)::SctpRecv packet too small %d", self, int(length));
        counters.droppedPackets++;
        return;
    }
    const uint32 received = uint32(packet[8]) | uint32(packet[9]) << 8 | uint32(packet[10]) << 16 |
                            uint32(packet[11]) << 24;
    static const uint8 zero[4] = {};
    uint32 crc = crc32c_update(0, packet, 8);
    crc = crc32c_update(crc, zero, 4);
    crc = crc32c_update(crc, packet + 12, length - 12);
    if (crc != received) {
        if (length > 23)
            SCTP_LOG("SCTP(%p)::SctpRecv Failed to validate Checksum! %u %u (%d)%x", self, received, crc, int(length),
                     packet[12]);
        else
            SCTP_LOG("SCTP(%p)::SctpRecvFailed to validate Checksum! %d", self, int(length));
        counters.droppedPackets++;
        return;
    }
    if (length <= 15) {
        SCTP_LOG("SCTP(%p)::SctpRecv packet too small %d", self, int(length));
        counters.droppedPackets++;
        return;
    }
    const uint32 tag = get32(packet + 4);
    if (tag != localTag) {
        if (tag == 0 && packet[12] == CHUNK_INIT) {
            SCTP_LOG("SCTP(%p)::SctpRecv Init Message duplicate", self);
        } else {
            SCTP_LOG("SCTP(%p)::SctpRecv Verification Tag is wrong %x != %x Message=%d", self, tag, localTag,
                     packet[12]);
            counters.droppedPackets++;
            return;
        }
    }
    const uint16 src = get16(packet), dst = get16(packet + 2);
    if (dst != localPort || src != remotePort) {
        SCTP_LOG("SCTP(%p)::SctpRecv SCTP ports do not match %d!=%d %d!=%d", self, dst, localPort, src, remotePort);
        counters.droppedPackets++;
        return;
    }
    heartbeatTicks = 0;
    unansweredHeartbeats = 0;
    alive = true;

    duplicateInPacket = sackedInPacket = dataInPacket = packetCounted = sackNow = false;
    const bool gapBefore = HasGap();
    WalkChunks(packet, length);
    SendUnrecognized();
    AcknowledgePacket(gapBefore);
}

void SctpRtc::WalkChunks(const uint8* packet, unsigned length)
{
    const void* self = this;
    unsigned off = COMMON_HEADER;
    while (length - off >= 4) {
        const uint8* c = packet + off;
        const uint8 type = c[0];
        const unsigned rest = length - off;
        const unsigned clen = get16(c + 2);
        unsigned minimum = 4;
        if (type == CHUNK_DATA || type == CHUNK_SACK) minimum = 16;
        else if (type == CHUNK_SHUTDOWN || type == CHUNK_FORWARD_TSN) minimum = 8;
        if (clen < minimum || clen > rest) {
            SCTP_LOG("SCTP(%p)::SctpRecv malformed %s chunk length %u of %u", self, chunk_name(type), clen, rest);
            counters.malformedChunks++;
            return;
        }
        const unsigned padded = pad4(clen) < rest ? pad4(clen) : rest;
        switch (type) {
        case CHUNK_DATA:
            if (!established) {
                SCTP_LOG("SCTP(%p)::SctpRecv handshake not completed yet!", self);
                return;
            }
            if (!ProcessData(c, clen)) return;
            break;
        case CHUNK_INIT:
            if (length <= 27 || clen < INIT_FIXED) {
                SCTP_LOG("SCTP(%p)::SctpRecv init message too small %d", self, int(length));
                counters.malformedChunks++;
                return;
            }
            ProcessInit(c, clen);
            return;
        case CHUNK_INIT_ACK:
            if (clen < INIT_FIXED) {
                SCTP_LOG("SCTP(%p)::SctpRecv init message too small %d", self, int(length));
                counters.malformedChunks++;
                return;
            }
            ProcessInitAck(c, clen);
            return;
        case CHUNK_SACK:
            if (!established) break;
            if (!ProcessSack(c, clen)) return;
            // A reset request waiting for this acknowledgement may go now.
            if (!requestOut && !resetQueue.empty()) SendReconfig(nullptr, 0);
            break;
        case CHUNK_HEARTBEAT:
            SCTP_LOG("SCTP(%p)::SctpRecv HEARTBEAT Received", self);
            if (clen > 4) GenerateHeartbeatAckMessage(c, clen);
            break;
        case CHUNK_HEARTBEAT_ACK:
            SCTP_LOG("SCTP(%p)::SctpRecv HEARTBEAT ACK Received", self);
            ProcessHeartbeatAck(c, clen);
            break;
        case CHUNK_ABORT:
            SCTP_LOG("SCTP(%p)::SctpRecv ABORT Received", self);
            ProcessAbort(c, clen);
            return;
        case CHUNK_SHUTDOWN:
            SCTP_LOG("SCTP(%p)::SctpRecv SHUTDOWN Received", self);
            AckCumulative(get32(c + 4));
            SendSimpleChunk(CHUNK_SHUTDOWN_ACK, "GenerateShutdownAckMessage");
            established = false;
            ReleaseSendState();
            StopTickTimer();
            break;
        case CHUNK_SHUTDOWN_ACK:
            SCTP_LOG("SCTP(%p)::SctpRecv SHUTDOWN-ACK Received", self);
            SendSimpleChunk(CHUNK_SHUTDOWN_COMPLETE, "GenerateShutdownCompleteMessage");
            established = false;
            alive = false;
            ReleaseSendState();
            StopTickTimer();
            break;
        case CHUNK_ERROR:
            SCTP_LOG("SCTP(%p)::SctpRecv Error Received", self);
            ProcessError(c, clen);
            break;
        case CHUNK_COOKIE_ECHO:
            cookieEchoReceived = true;
            ProcessCookieEcho(c, clen);
            // A cookie we refused leaves the wait for a good one running.
            if (established) {
                StopHandshakeTimer();
                handshakeTries = 0;
            }
            SCTP_LOG("SCTP(%p)::SctpRecv COOKIE-ECHO Received (%d,%d,%d)", self, int(clen), int(COOKIE_LENGTH),
                     established);
            break;
        case CHUNK_COOKIE_ACK: {
            SCTP_LOG("SCTP(%p)::SctpRecv COOKIE-ACK Received", self);
            const bool wasEstablished = established;
            established = true;
            StopHandshakeTimer();
            handshakeTries = 0;
            // A repeated COOKIE-ACK must not open a second channel.
            if (!wasEstablished) {
                if (!responder) GenerateWebrtcDcepMessage();
                else ResponderEstablished();
            }
            break;
        }
        case CHUNK_SHUTDOWN_COMPLETE:
            SCTP_LOG("SCTP(%p)::SctpRecv SHUTDOWN Complete Received", self);
            established = false;
            alive = false;
            ReleaseSendState();
            StopTickTimer();
            return;
        case CHUNK_FORWARD_TSN:
            // Consumes only its own length: a peer may bundle DATA after it.
            if (established) ProcessForwardTsn(c, clen);
            break;
        case CHUNK_RECONFIG:
            if (established) ProcessReconfig(c, clen);
            break;
        default:
            SCTP_LOG("SCTP(%p)::SctpRecv Unknown SCTP message %x %x %x", self, packet[0], packet[1], type);
            if (!UnknownChunk(c, clen)) return;
            break;
        }
        off += padded;
    }
}

bool SctpRtc::ReadInitCommon(const uint8* c, unsigned clen)
{
    // Parameters first: one that runs past its chunk leaves the state alone.
    if (!walk_tlv(c + INIT_FIXED, c + clen, [](uint16, const uint8*, unsigned) {})) {
        SCTP_LOG("SCTP(%p)::ProcessInit parameter past its chunk", static_cast<void*>(this));
        counters.malformedChunks++;
        return false;
    }
    return true;
}

void SctpRtc::ProcessInit(const uint8* c, unsigned clen)
{
    if (!ReadInitCommon(c, clen)) return;
    clearSctpData();
    peerTag = get32(c + 4);
    peerRwnd = get32(c + 8);
    peerOutStreams = get16(c + 12);
    peerInStreams = get16(c + 14);
    const uint32 initialTsn = get32(c + 16);
    cumTsnAck = initialTsn - 1;
    lastDeliveredTsn = initialTsn - 1;
    peerReconfigSeq = initialTsn;
    SCTP_LOG("SCTP(%p)::ProcessInit (%d) %x %d %d %d %u %u q=%d", static_cast<void*>(this), int(clen), peerTag,
             int(peerRwnd), int(peerOutStreams), int(peerInStreams), initialTsn, cumTsnAck, int(queuedEntries));
    walk_tlv(c + INIT_FIXED, c + clen, [&](uint16 type, const uint8* v, unsigned n) {
        SCTP_LOG("SCTP(%p)::ProcessInit param %s (%x) len %u", static_cast<void*>(this), param_name(type), type, n);
        if (type == PARAM_SUPPORTED_EXTENSIONS)
            for (unsigned i = 0; i < n; i++) {
                SCTP_LOG("SCTP(%p)::ProcessInit extension %s", static_cast<void*>(this), chunk_name(v[i]));
                if (v[i] == CHUNK_FORWARD_TSN) forwardTsn = true;
                if (v[i] == CHUNK_RECONFIG) reconfig = true;
            }
    });
    GenerateInitAckMessage();
    ArmTick(FIRST_TICK_MS);
}

void SctpRtc::ProcessInitAck(const uint8* c, unsigned clen)
{
    if (!ReadInitCommon(c, clen)) return;
    // RFC 4960 5.2.3: a late or repeated one would take the acknowledgement
    // state of the association back to its start.
    if (established) {
        SCTP_LOG("SCTP(%p)::ProcessInitAck established already: discarded", static_cast<void*>(this));
        return;
    }
    initAckReceived = true;
    // As the responder we wait for the peer's COOKIE-ECHO, not for ours.
    if (!responder) {
        StopHandshakeTimer();
        handshakeTries = 0;
    }
    peerTag = get32(c + 4);
    peerRwnd = get32(c + 8);
    peerOutStreams = get16(c + 12);
    peerInStreams = get16(c + 14);
    const uint32 initialTsn = get32(c + 16);
    cumTsnAck = initialTsn - 1;
    lastDeliveredTsn = initialTsn - 1;
    peerReconfigSeq = initialTsn;
    reconfig = false;
    ResetAcknowledgement();
    SCTP_LOG("SCTP(%p)::ProcessInitAck (%d) %x %d %d %d %u", static_cast<void*>(this), int(clen), peerTag,
             int(peerRwnd), int(peerOutStreams), int(peerInStreams), initialTsn);
    bool cookie = false;
    walk_tlv(c + INIT_FIXED, c + clen, [&](uint16 type, const uint8* v, unsigned n) {
        SCTP_LOG("SCTP(%p)::ProcessInitAck param %s (%x) len %u", static_cast<void*>(this), param_name(type), type,
                 n);
        if (type == PARAM_SUPPORTED_EXTENSIONS)
            for (unsigned i = 0; i < n; i++) {
                if (v[i] == CHUNK_FORWARD_TSN) forwardTsn = true;
                if (v[i] == CHUNK_RECONFIG) reconfig = true;
            }
        if (type == PARAM_STATE_COOKIE && !cookie) {
            delete[] peerCookie;
            peerCookie = new uint8[n ? n : 1];
            memcpy(peerCookie, v, n);
            peerCookieLength = n;
            cookie = true;
        }
    });
    ArmTick(FIRST_TICK_MS);
    if (cookie) {
        cookieEchoReceived = false;
        // Our INITs crossed (RFC 4960 5.2.1): we answered the peer's INIT,
        // and the peer answered ours, as it answered it staying where its
        // own set-up stood. It may be waiting for our COOKIE-ECHO as we wait
        // for its: both go, and the first to arrive either way sets the
        // association up.
        if (responder) crossed = true;
        GenerateCookieEchoMessage();
    }
}

// The timer after the handshakeTries-th sending of INIT or COOKIE-ECHO (or
// the wait after our INIT-ACK): RTO.Initial, doubled for every sending
// before, up to RTO.Max (RFC 4960 5.1 and 6.3.3).
unsigned SctpRtc::HandshakeTimeout() const
{
    unsigned ms = RTO_INITIAL_MS;
    for (uint32 i = 1; i < handshakeTries && ms < RTO_MAX_MS; i++) ms *= 2;
    return ms < RTO_MAX_MS ? ms : RTO_MAX_MS;
}

void SctpRtc::GenerateInitMessage()
{
    handshakeTries++;
    StartHandshakeTimer(HandshakeTimeout());
    SCTP_LOG("SCTP(%p)::GenerateInitMessage %d -> %d", static_cast<void*>(this), localPort, remotePort);
    localTag = (random32() ^ random32()) | 1;   // never 0: a tag of 0 is reserved for INIT
    nextTsn = localTag;
    uint8* p = NewPacket(52, 0);
    uint8* c = p + 12;
    c[0] = CHUNK_INIT;
    // The last parameter's padding is the chunk's padding, outside its length.
    put16(c + 2, 38);
    put32(c + 4, localTag);
    put32(c + 8, localRwnd);
    put16(c + 12, uint16(localOutStreams));
    put16(c + 14, uint16(localInStreams));
    put32(c + 16, nextTsn);
    put16(c + 20, PARAM_FORWARD_TSN_SUPPORTED);
    put16(c + 22, 4);
    put16(c + 24, PARAM_SUPPORTED_EXTENSIONS);
    // RE-CONFIG too: a data channel closes by resetting its streams.
    put16(c + 26, 6);
    c[28] = CHUNK_FORWARD_TSN;
    c[29] = CHUNK_RECONFIG;
    put16(c + 32, PARAM_SUPPORTED_ADDRESS_TYPES);
    put16(c + 34, 6);
    put16(c + 36, 5);
    // The copy sent again when no INIT-ACK comes is the packet as it went,
    // checksum included.
    put_checksum(p, 52);
    delete[] lastInit;
    lastInit = new uint8[52];
    memcpy(lastInit, p, 52);
    lastInitLength = 52;
    reconfigSeq = nextTsn;
    SCTP_LOG("SCTP(%p)::Send Init Message(%u,%d,%d,%d)", static_cast<void*>(this), localTag, int(localRwnd),
             int(localOutStreams), int(localInStreams));
    SendPacket(p, 52);
    highestAckedTsn = nextTsn - 1;
    peerCumTsn = nextTsn - 1;
}

void SctpRtc::GenerateInitAckMessage()
{
    if (!localCookie) {
        localCookie = new uint8[COOKIE_LENGTH];
        random_bytes(localCookie, COOKIE_LENGTH);
    }
    if (peerOutStreams < localOutStreams) localOutStreams = peerOutStreams;
    if (peerInStreams < localInStreams) localInStreams = peerInStreams;
    // With the extensions the last parameter (6 bytes) ends unpadded: its
    // padding is the chunk's, outside the chunk length.
    const bool extensions = forwardTsn || reconfig;
    const unsigned chunkLength = extensions ? 262 : 252;
    const unsigned length = 12 + pad4(chunkLength);
    uint8* p = NewPacket(length, peerTag);
    uint8* c = p + 12;
    c[0] = CHUNK_INIT_ACK;
    put16(c + 2, uint16(chunkLength));
    put32(c + 4, localTag);
    put32(c + 8, localRwnd);
    put16(c + 12, uint16(localOutStreams));
    put16(c + 14, uint16(localInStreams));
    put32(c + 16, nextTsn);
    put16(c + 20, PARAM_STATE_COOKIE);
    put16(c + 22, 4 + COOKIE_LENGTH);
    memcpy(c + 24, localCookie, COOKIE_LENGTH);
    if (extensions) {
        uint8* x = c + 24 + COOKIE_LENGTH;
        put16(x, PARAM_FORWARD_TSN_SUPPORTED);
        put16(x + 2, 4);
        put16(x + 4, PARAM_SUPPORTED_EXTENSIONS);
        put16(x + 6, 6);
        x[8] = CHUNK_FORWARD_TSN;
        x[9] = CHUNK_RECONFIG;
    }
    reconfigSeq = nextTsn;
    SCTP_LOG("SCTP(%p)::GenerateInitAckMessage(%d) tsn %u fwd %d", static_cast<void*>(this), int(length), nextTsn,
             forwardTsn);
    SendPacket(p, length);
    responder = true;
    highestAckedTsn = nextTsn - 1;
    peerCumTsn = nextTsn - 1;
    // The peer repeats its INIT or COOKIE-ECHO on its own timer when one is
    // lost: we wait as long as its retransmissions may come.
    handshakeTries = 1;
    StartHandshakeTimer(HandshakeTimeout());
}

void SctpRtc::GenerateCookieEchoMessage()
{
    if ((responder && !crossed) || !peerCookie) return;
    handshakeTries++;
    StartHandshakeTimer(HandshakeTimeout());
    const unsigned length = 16 + peerCookieLength;
    uint8* p = NewPacket(length, peerTag);
    p[12] = CHUNK_COOKIE_ECHO;
    put16(p + 14, uint16(peerCookieLength + 4));
    memcpy(p + 16, peerCookie, peerCookieLength);
    SCTP_LOG("SCTP(%p)::GenerateCookieEchoMessage(%d)", static_cast<void*>(this), int(length));
    SendPacket(p, length);
}

void SctpRtc::ProcessCookieEcho(const uint8* c, unsigned clen)
{
    const unsigned cookieLength = clen - 4;
    if (cookieLength != COOKIE_LENGTH) {
        SCTP_LOG("SCTP(%p)::ProcessCookieEcho tCookieLen = %d txCookieLen = %d", static_cast<void*>(this),
                 int(cookieLength), int(COOKIE_LENGTH));
        return;
    }
    if (!localCookie) {
        SCTP_LOG("SCTP(%p)::ProcessCookieEcho Error, txStateCookie not set!", static_cast<void*>(this));
        return;
    }
    if (memcmp(c + 4, localCookie, COOKIE_LENGTH) != 0) {
        SCTP_LOG("SCTP(%p)::ProcessCookieEcho Error, cookie does not match!", static_cast<void*>(this));
        return;
    }
    SendSimpleChunk(CHUNK_COOKIE_ACK, "GenerateCookieAckMessage");
    const bool wasEstablished = established;
    established = true;
    if (!wasEstablished && responder) ResponderEstablished();
}

void SctpRtc::ResponderEstablished()
{
    if (opener || (crossed && !dtlsServer)) {
        // The peer started the association, but the channel is ours to
        // open: it waits for our OPEN as we would for its. Where our INITs
        // crossed, both ends answered as responders: the DTLS client opens,
        // as it would have had its INIT come first.
        GenerateWebrtcDcepMessage();
    } else {
        // The peer opens the channel; a peer that never does must not
        // leave the channel waiting without an answer. Until DTLS told us
        // our role this covers an opener too (it opens then).
        awaitingOpen = true;
        openDeadline = clockMs + OPEN_WAIT_MS;
    }
}

void SctpRtc::GenerateHeartbeatMessage()
{
    // The random bytes travel in a Heartbeat Info parameter, the only form a
    // peer is bound to echo.
    const unsigned length = 12 + 4 + 4 + HEARTBEAT_INFO;
    uint8* p = NewPacket(length, peerTag);
    p[12] = CHUNK_HEARTBEAT;
    put16(p + 14, uint16(4 + 4 + HEARTBEAT_INFO));
    put16(p + 16, PARAM_HEARTBEAT_INFO);
    put16(p + 18, uint16(4 + HEARTBEAT_INFO));
    random_bytes(p + 20, HEARTBEAT_INFO);
    memcpy(heartbeatNonce, p + 20, sizeof heartbeatNonce);
    heartbeatSentAt = clockMs;
    heartbeatTimed = true;
    SCTP_LOG("SCTP(%p)::GenerateHeartbeatMessage(%d)", static_cast<void*>(this), int(length));
    SendPacket(p, length);
}

// Only the answer to our last HEARTBEAT, with its info echoed whole, is a
// round trip: an older or forged one would time nothing we sent.
void SctpRtc::ProcessHeartbeatAck(const uint8* c, unsigned clen)
{
    if (!heartbeatTimed || clen < 8 + HEARTBEAT_INFO) return;
    if (get16(c + 4) != PARAM_HEARTBEAT_INFO || get16(c + 6) != 4 + HEARTBEAT_INFO) return;
    if (memcmp(c + 8, heartbeatNonce, sizeof heartbeatNonce) != 0) return;
    heartbeatTimed = false;
    RttSample(clockMs - heartbeatSentAt);
}

void SctpRtc::GenerateHeartbeatAckMessage(const uint8* c, unsigned clen)
{
    const unsigned body = clen - 4;
    const unsigned length = 16 + pad4(body);
    uint8* p = NewPacket(length, peerTag);
    p[12] = CHUNK_HEARTBEAT_ACK;
    put16(p + 14, uint16(clen));
    memcpy(p + 16, c + 4, body);
    SCTP_LOG("SCTP(%p)::GenerateHeartbeatAckMessage(%d)", static_cast<void*>(this), int(length));
    SendPacket(p, length);
}

void SctpRtc::ProcessAbort(const uint8* c, unsigned clen)
{
    if (clen >= 8) {
        const uint16 code = get16(c + 4);
        const uint16 causeLength = get16(c + 6);
        if (causeLength >= 4 && causeLength <= clen - 4)
            SCTP_LOG("SCTP(%p)::ProcessAbort(%d): (%d) %s", static_cast<void*>(this), code, causeLength,
                     cause_name(code));
    }
    // The peer ended the association (a browser closing its peer connection
    // does so): its user hears it as any other end, since a channel that
    // carries nothing must not look open, and nothing answers an ABORT.
    established = false;
    alive = false;
    Fail("the peer aborted the association");
}

void SctpRtc::ProcessError(const uint8* c, unsigned clen)
{
    walk_tlv(c + 4, c + clen, [&](uint16 code, const uint8*, unsigned) {
        SCTP_LOG("SCTP(%p)::Process Error(%d): %s", static_cast<void*>(this), code, cause_name(code));
    });
}

void SctpRtc::SctpShutdown()
{
    if (!established) return;
    uint8* p = NewPacket(20, peerTag);
    p[12] = CHUNK_SHUTDOWN;
    put16(p + 14, 8);
    put32(p + 16, cumTsnAck);
    SCTP_LOG("SCTP(%p)::GenerateShutdownMessage(%d)", static_cast<void*>(this), 20);
    SendPacket(p, 20);
}

void SctpRtc::SctpAbort()
{
    if (!established && !alive) return;
    uint8* p = NewPacket(16, peerTag);
    p[12] = CHUNK_ABORT;
    put16(p + 14, 4);
    SCTP_LOG("SCTP(%p)::GenerateAbortMessage(%d)", static_cast<void*>(this), 16);
    SendPacket(p, 16);
    established = false;
    alive = false;
    ReleaseSendState();
    StopTickTimer();
    StopHandshakeTimer();
}

void SctpRtc::ArmTick(unsigned ms)
{
    tickMs = ms;
    StartTickTimer(ms);
}

void SctpRtc::TimerOnTimeout(int which)
{
    const void* self = this;
    if (queueFront)
        SCTP_LOG("SctpRtc(%p)::TimerOnTimeout %d (%d,%d,%d) num=%d", self, which, initAckReceived, cookieEchoReceived,
                 established, int(handshakeTries));
    if (which == 0) {
        if (failed || established) return;
        if (server && !responder) {
            // Nobody started: act as the client from here on.
            SCTP_LOG("SctpRtc(%p)::TimerOnTimeout peer did not generate Init Message", self);
            server = false;
            responder = false;
            GenerateInitMessage();
            return;
        }
        const bool again = handshakeTries <= MAX_INIT_RETRANSMITS;
        if (responder && crossed && peerCookie) {
            // Our COOKIE-ECHO is out as well: it goes again.
            if (again) {
                GenerateCookieEchoMessage();
                return;
            }
        } else if (responder) {
            // Our INIT-ACK is out; the peer repeats its INIT or COOKIE-ECHO
            // if one was lost.
            if (again) {
                handshakeTries++;
                StartHandshakeTimer(HandshakeTimeout());
                return;
            }
        } else if (!initAckReceived) {
            if (again) {
                if (!lastInit) {
                    GenerateInitMessage();
                    return;
                }
                handshakeTries++;
                StartHandshakeTimer(HandshakeTimeout());
                SctpSendPacket(lastInit, lastInitLength);
                return;
            }
        } else if (again && peerCookie) {
            GenerateCookieEchoMessage();
            return;
        }
        SCTP_LOG("SCTP(%p)::SctpTimeout Remote peer not responding to INIT/Cookie Messages", self);
        Fail("the peer did not answer the association's set-up");
        return;
    }

    if (queueFront)
        SCTP_LOG("SctpRtc(%p)::TimerOnTimeout t=%d heartbeatCnt=%d pDataQueue=%p", self, int(ticks),
                 int(heartbeatTicks), static_cast<void*>(queueFront));
    ticks++;
    clockMs += tickMs;
    if (clockMs - poolAgedAt >= POOL_AGE_MS) {
        poolAgedAt = clockMs;
        freeCopies.Age();
        freeRecords.Age();
        freeTsns.Age();
        freeEntries.Age();
    }
    if (awaitingOpen && established && int32(clockMs - openDeadline) >= 0) {
        awaitingOpen = false;
        SCTP_LOG("SCTP(%p)::SctpTimeout peer opened no data channel", self);
        Fail("the peer opened no data channel");
        return;
    }
    RetransmissionTick();
    if (failed) return;
    ReconfigTick();
    DelayedSackTick();
    const uint32 before = heartbeatTicks++;
    if (alive && before >= HEARTBEAT_TICKS) {
        heartbeatTicks = 0;
        GenerateHeartbeatMessage();
        if (++unansweredHeartbeats >= MAX_UNANSWERED_HEARTBEATS) {
            SCTP_LOG("SCTP(%p)::SctpTimeout Receiver not responding", self);
            Fail("the peer answers no heartbeats");
            return;
        }
    }
    ArmTick(TICK_MS);
}

void SctpRtc::ReportResult(bool failure)
{
    resultReported = true;
    if (user) user->SctpConnectResult(failure);
}

// RFC 4960 8.1: every T3-rtx timeout without progress counts (and every
// timeout of our stream reset request, RFC 6525 5.1.1); past
// Association.Max.Retrans the peer is unreachable.
void SctpRtc::CountTimeout(const char* what)
{
    if (++errorCount <= MAX_RETRANS) return;
    SCTP_LOG("SCTP(%p)::SctpTimeout %s %u times in a row", static_cast<void*>(this), what, errorCount);
    Fail(what);
}

// The association is closed and its user told: a channel that no longer
// carries anything must not look open. The ABORT tells a peer that still
// hears us.
void SctpRtc::Fail(const char* why)
{
    if (failed) return;
    SCTP_LOG("SCTP(%p)::Fail association closed: %s", static_cast<void*>(this), why);
    if (established || alive) {
        uint8* p = NewPacket(16, peerTag);
        p[12] = CHUNK_ABORT;
        put16(p + 14, 4);
        SendPacket(p, 16);
    }
    failed = true;
    established = false;
    alive = false;
    awaitingOpen = false;
    ReleaseSendState();
    StopTickTimer();
    StopHandshakeTimer();
    if (!resultReported) ReportResult(true);
    else if (user) user->SctpAssociationFailed(why);
}

void SctpRtc::clearSctpData()
{
    if (established) {
        delete[] peerCookie;
        peerCookie = nullptr;
        peerCookieLength = 0;
        delete[] localCookie;
        localCookie = nullptr;
    }
    SCTP_LOG("SCTP(%p)::clearSctpData q=%d q_t=%x tsn=%u,%u data_to_acked=%d", static_cast<void*>(this),
             int(queuedEntries), queueFront ? queueFront->tsn : 0, cumTsnAck, nextTsn,
             int(messageCount));
    established = false;
    alive = false;
    responder = false;
    crossed = false;
    DeliverMessages();
    ClearReceiveQueue();
    ReleaseSendState();
    ticks = 0;
    for (Channel& c : channels) c = Channel();
    sendStream = -1;
    forwardTsn = false;
    reconfig = false;
    requestOut = false;
    requestStreams.clear();
    resetQueue.clear();
    peerResultCount = 0;
    unrecognized.clear();
    errorCount = 0;
    pendingDuplicateCount = 0;
    ResetAcknowledgement();
    awaitingOpen = false;
    rto = RTO_INITIAL_MS;
    haveRtt = false;
}

void SctpRtc::ReleaseSendState()
{
    while (SctpNumSeqTsn* r = messages.front()) FreeRecord(r);
    while (SctpMsg* m = sentPackets.front()) FreeCopy(m);
    messageCount = 0;
    firstUnsent = nullptr;
    outstandingBytes = 0;
    heldBytes = 0;
    t3Running = false;
    rttPending = false;
    heartbeatTimed = false;
    retransmitPending = false;
    cwnd = CWND_INITIAL;
    ssthresh = ~0u;
    partialBytesAcked = 0;
    fastRecovery = false;
    fastRetransmitNow = false;
}

void SctpRtc::ClearReceiveQueue()
{
    while (SctpRecvEntry* e = queueFront) {
        queueFront = e->next;
        FreeEntry(e);
    }
    queueBack = nullptr;
    queuedBytes = 0;
    queuedEntries = 0;
}
