// The SCTP association (RFC 4960) of an application-sharing media channel,
// carried as DTLS application data, with partial reliability (RFC 3758
// FORWARD-TSN) and the data channel establishment protocol (RFC 8832) on top.
//
// Messages go on one channel's stream at a time: the one a message came on
// last. Channels close as RFC 8831 6.7 says, by resetting both directions
// of their stream (RFC 6525), which is free for a new channel then.
//
// A channel this side opens is announced as unordered without retransmission: a lost DATA chunk is skipped with
// FORWARD-TSN once a SACK shows it missing or its T3-rtx timer expires (its
// DATA_CHANNEL_OPEN alone goes again until acknowledged). A channel the peer
// opens gets what the peer asked for: reliable channels are retransmitted
// (T3-rtx with the RTO of RFC 4960 6.3, fast retransmit on the third missing
// report), partially reliable ones until their retransmission or lifetime
// limit (then skipped, where the peer understands FORWARD-TSN). New DATA of
// every kind waits for room in the congestion window (RFC 4960 7.2) and in
// the peer's advertised window; where a window of never-retransmitted DATA
// is lost whole, one probe past the congestion window finds the loss
// before T3-rtx would.
// The media channel derives from SctpRtc and implements the lower interface
// (packets out, messages up, timers); the user hears the association's result.
//
// Memory stays bounded whatever the peer sends: the receive queue holds at
// most LOCAL_RWND bytes and MAX_QUEUE_ENTRIES entries, at most
// TSN_TABLE_SIZE TSNs are outstanding on the send side, and the copies kept
// for retransmission or waiting for the window hold at most MAX_SEND_BYTES
// of user data.
//
// A steady stream allocates nothing per packet or message: packets are
// built in one buffer of the association and handed down without passing
// ownership, and sent copies, message records, acknowledged TSNs and
// receive entries go back to free lists of the association (as many of each
// kind as were in use at once lately, at least SctpRtc::POOLED; the rest
// are freed).
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "runtime/int_types.h"
#include "runtime/istd_list.h"

class IInstanceLog;

class USctpRtc {
public:
    // false: the data channel is open; true: the handshake failed (no
    // answer through RFC 4960's INIT retransmissions, over five minutes), or
    // the peer opened no channel within SctpRtc::OPEN_WAIT_MS of the
    // association, or the association failed (an ABORT from the peer too)
    // before the channel opened.
    // A failure closes the association: nothing is answered, sent or
    // delivered on it afterwards.
    virtual void SctpConnectResult(bool failed) = 0;
    // The association failed after the channel had opened: the peer left
    // what we sent unacknowledged through SctpRtc::MAX_RETRANS T3-rtx
    // timeouts in a row (timeouts of our stream reset request count too),
    // answered no heartbeat for about two minutes, or ended the association
    // with an ABORT.
    // The association is closed; nothing more is sent or received on it.
    virtual void SctpAssociationFailed(const char* why) { (void)why; }
    // A data channel closed: both ends reset its stream (RFC 8831 6.7), or
    // the peer cannot reset streams and one end closed it. Its stream may
    // carry a new channel. open: the channels still open; messages go on
    // the one a message last came on (none left: they are dropped).
    virtual void SctpChannelClosed(uint16 stream, unsigned open)
    {
        (void)stream;
        (void)open;
    }

protected:
    ~USctpRtc() {}
};

// How a DATA chunk is treated once sent.
enum SctpPolicy : uint8 {
    SCTP_POLICY_SKIP = 0,       // never sent again: skipped once a SACK shows it missing or T3-rtx expires
    SCTP_POLICY_RELIABLE = 1,   // sent again until acknowledged
    SCTP_POLICY_REXMIT = 2,     // sent again at most limit times, then skipped
    SCTP_POLICY_LIFETIME = 3,   // sent again until its lifetime ends (limit: clock ms), then skipped
};

// A copy of one DATA packet, kept until the peer acknowledges its TSN
// cumulatively (or skips it with FORWARD-TSN), with its retransmission state.
class SctpMsg : public istd::listElement<SctpMsg> {
public:
    // The largest DATA packet we send: the common header, the DATA chunk's
    // header and SctpRtc::MAX_PIECE bytes padded to 4.
    static constexpr unsigned CAPACITY = 12 + 16 + 1076;
    // data is written whole for each packet: it is not zeroed.
    SctpMsg() {}
    uint32 tsn = 0;
    unsigned length = 0;
    uint8 data[CAPACITY];
    uint32 bytes = 0;            // user bytes, counted against the peer's window
    uint8 policy = SCTP_POLICY_SKIP;
    uint32 limit = 0;
    uint32 transmissions = 0;    // 0: waiting for room in the peer's window
    uint32 missingReports = 0;
    bool gapAcked = false;
    bool abandoned = false;
    bool inFlight = false;       // counted in the outstanding bytes
    bool retransmit = false;     // marked: goes out again at the next chance
    bool fastRetransmitted = false;
};

// One TSN of a multi-piece message acknowledged ahead of the others.
class SctpTxTsn : public istd::listElement<SctpTxTsn> {
public:
    explicit SctpTxTsn(uint32 tsn) : tsn(tsn) {}
    uint32 tsn;
};

// One user message sent and not yet acknowledged or forgotten.
class SctpNumSeqTsn : public istd::listElement<SctpNumSeqTsn> {
public:
    ~SctpNumSeqTsn();
    unsigned value = 0;
    uint16 stream = 0;
    uint16 ssn = 0;
    bool ordered = false;   // takes a stream sequence number
    bool control = false;   // a data channel control message: never reported
    uint32 firstTsn = 0;
    uint32 lastTsn = 0;
    uint32 count = 0;
    uint32 bytes = 0;
    istd::list<SctpTxTsn> acked;
    uint32 ackedCount = 0;
};

// One received DATA chunk waiting for its message to complete. The receive
// queue links them in TSN order; arrivals go in near the back.
class SctpRecvEntry {
public:
    ~SctpRecvEntry() { delete[] data; }
    SctpRecvEntry* prev = nullptr;
    SctpRecvEntry* next = nullptr;
    uint8* data = nullptr;
    uint32 capacity = 0;   // of data, which a reused entry keeps
    uint32 length = 0;
    uint32 tsn = 0;
    bool inSequence = false;
    uint32 duplicates = 0;
    bool first = false;
    bool last = false;
    uint32 ppid = 0;
    uint16 stream = 0;
};

// Counts of what the association refused, per association.
struct SctpCounters {
    uint32 droppedPackets = 0;   // bad checksum, wrong tag or ports, too short
    uint32 malformedChunks = 0;  // a length that does not fit: rest of the packet dropped
    uint32 droppedData = 0;      // DATA beyond the receive queue's bounds
    uint32 ignoredSacks = 0;     // cumulative TSN or gaps outside what was sent
    uint32 refusedMessages = 0;  // sent while the retransmission copies were full
    uint32 retransmissions = 0;  // DATA chunks sent again
    uint32 abandoned = 0;        // messages given up before the peer had them
    uint32 dataPackets = 0;      // packets received with DATA in them
    uint32 duplicateData = 0;    // DATA chunks received again (the peer resent them)
    uint32 sacks = 0;            // SACKs sent, alone or bundled with DATA
    uint32 unknownChunks = 0;    // chunks of a type we do not know
    uint32 refusedChannels = 0;  // OPENs on a stream we cannot send on
    uint32 streamResets = 0;     // peer's outgoing stream resets performed
};

// Objects the association is done with, kept for the next packet or
// message instead of freed. The list keeps as many as were in use at once
// lately, at least `floor` and at most `ceiling`: a frame that queues a few hundred chunks at once
// finds them all again for the next frame, and once the stream quietens
// (Age) what it no longer needs is freed. In use plus kept never exceeds
// the most that were in use at once, which the association's own bounds
// on what it holds limit, nor the ceiling.
template <class T> class SctpFreeList {
public:
    SctpFreeList(unsigned floor, unsigned ceiling) : floor(floor), ceiling(ceiling), limit(floor)
    {
        kept.reserve(floor);
    }
    ~SctpFreeList()
    {
        for (T* x : kept) delete x;
    }
    SctpFreeList(const SctpFreeList&) = delete;
    SctpFreeList& operator=(const SctpFreeList&) = delete;
    // A kept object as it was given back, or null (the caller makes one);
    // either way one more is in use.
    T* Take()
    {
        if (++inUse > peak) peak = inUse;
        if (peak > limit) limit = peak < ceiling ? peak : ceiling;
        if (kept.empty()) return nullptr;
        T* x = kept.back();
        kept.pop_back();
        return x;
    }
    void Give(T* x)
    {
        if (inUse) inUse--;
        if (inUse + kept.size() < limit) kept.push_back(x);
        else delete x;
    }
    // Now and then: keep only what was in use at once since the last call.
    void Age()
    {
        limit = peak < floor ? floor : peak < ceiling ? peak : ceiling;
        peak = inUse;
        while (!kept.empty() && inUse + kept.size() > limit) {
            delete kept.back();
            kept.pop_back();
        }
    }
    unsigned Kept() const { return unsigned(kept.size()); }

private:
    std::vector<T*> kept;
    unsigned floor;
    unsigned ceiling;
    unsigned limit;
    unsigned inUse = 0;
    unsigned peak = 0;   // in use at once since the last Age
};

class SctpRtc {
public:
    static constexpr uint16 SCTP_PORT = 5000;
    static constexpr uint32 LOCAL_RWND = 81920;
    // The largest message a peer may send us, as our descriptions say
    // (a=max-message-size): it always fits the receive window, which a
    // message must fit whole. One that does not fit ends the association.
    static constexpr uint32 MAX_MESSAGE_SIZE = 65536;
    static constexpr uint32 MAX_QUEUE_ENTRIES = 4096;
    static constexpr uint32 TSN_TABLE_SIZE = 4096;
    static constexpr unsigned MAX_PIECE = 1075;
    static constexpr unsigned COOKIE_LENGTH = 228;
    static constexpr unsigned MAX_DUPLICATES_PER_SACK = 16;
    // RFC 4960 6.2: a receiver acknowledges at least every second packet
    // of DATA, and no chunk later than this after it came.
    static constexpr unsigned SACK_EVERY_PACKETS = 2;
    static constexpr unsigned SACK_DELAY_MS = 200;
    static constexpr uint32 MAX_SEND_BYTES = 1u << 20;
    // RFC 4960 6.3 and 15.
    static constexpr unsigned RTO_INITIAL_MS = 3000;
    // How long the responder waits for the peer's DATA_CHANNEL_OPEN: the
    // peer resends a lost OPEN on its T3-rtx timer, RTO.Initial doubling
    // from one sending to the next (3, 9, 21 and 45 s after the first), so
    // an OPEN lost four times in a row still arrives within it.
    static constexpr unsigned OPEN_WAIT_MS = 16 * RTO_INITIAL_MS;
    static constexpr unsigned RTO_MIN_MS = 1000;
    static constexpr unsigned RTO_MAX_MS = 60000;
    // Association.Max.Retrans: T3-rtx timeouts in a row after which the
    // peer counts as unreachable.
    static constexpr unsigned MAX_RETRANS = 10;
    // Congestion control (RFC 4960 7.2), in user bytes as the outstanding
    // bytes are counted: one packet carries at most MAX_PIECE of them.
    static constexpr uint32 CWND_MTU = MAX_PIECE;
    static constexpr uint32 CWND_INITIAL = 4 * CWND_MTU;
    static constexpr uint32 SSTHRESH_MIN = 4 * CWND_MTU;
    // Objects of each kind kept for reuse at least: the packets of two of
    // our receive windows, room for a few of the largest sharing messages
    // (60 KB, 56 packets) in flight while their acknowledgements come back.
    // More are kept while a stream has more in use at once (a frame of
    // cells queued whole), until POOL_AGE_MS passes without needing them.
    static constexpr unsigned POOLED = 2 * LOCAL_RWND / MAX_PIECE;
    static constexpr unsigned POOL_AGE_MS = 10000;
    // A receive entry keeps its buffer for reuse only up to this size:
    // whatever DATA a peer sends, the kept buffers stay within POOLED of them.
    static constexpr unsigned POOLED_ENTRY_BYTES = 1500;
    // Our outbound streams as our INIT offers them: a data channel lives on
    // one of them (RFC 8832 6), so there are at most this many at once.
    static constexpr unsigned MAX_CHANNELS = 10;
    // Streams waiting for our next outgoing reset request: those of our
    // channels, and a few refused ones; more refused at once are not reset.
    static constexpr unsigned MAX_RESET_STREAMS = 32;

    // dropTx, dropRx: percentages of DATA packets dropped on purpose in each
    // direction, for testing the partial reliability (0: none).
    SctpRtc(USctpRtc* user, IInstanceLog* log, unsigned dropTx, unsigned dropRx);
    virtual ~SctpRtc();
    SctpRtc(const SctpRtc&) = delete;
    SctpRtc& operator=(const SctpRtc&) = delete;

    // Called when DTLS is connected; localPort is normally SCTP_PORT.
    // opener: this side offered the session and opens the data channel
    // itself, even when the peer's INIT set up the association (a peer that
    // starts it as soon as DTLS is up, whatever its role, and only answers
    // the offerer's channel).
    void DoSctpHandshake(bool server, uint16 remotePort, uint16 localPort, bool opener = false);
    // One DTLS application-data record.
    void SctpRecv(const uint8* packet, unsigned length);
    // which: 1 the tick timer, 0 the handshake timer.
    void TimerOnTimeout(int which);
    // One user message; value comes back in SctpMessageAcked. Dropped
    // silently while the peer is not alive; an empty message is refused, and
    // so is one that would take the copies kept for retransmission past
    // MAX_SEND_BYTES or TSN_TABLE_SIZE (counted in refusedMessages).
    void SendMessage(const uint8* data, unsigned length, unsigned value);
    // The owner's ends of the association: a graceful SHUTDOWN (answered by
    // SHUTDOWN-ACK, completed here) or an ABORT. Neither is re-initiated.
    void SctpShutdown();
    void SctpAbort();
    // An acknowledgement that waits for its delay goes now: the association
    // is about to go with its transport, and the peer should learn what
    // arrived rather than keep resending it.
    void SctpFlushAcknowledgement();
    // Closes the data channel on this stream as RFC 8831 6.7 says: our
    // outgoing stream is reset, and the channel is closed once the peer
    // resets its own (SctpChannelClosed).
    void SctpCloseChannel(uint16 stream);
    // The stream messages go on now, -1 without an open channel.
    int SendStream() const { return sendStream; }
    unsigned OpenChannels() const;

    // Called back with a message (SctpRecvMessage), its user may keep it
    // instead of copying it: where data is the association's own buffer of a
    // reassembled message, the message in storage that is the caller's from
    // now on (new[], the message's length, at most twice that), else null
    // and nothing changes. Once taken, data is not to be read again.
    uint8* TakeMessage(const uint8* data);

    bool Established() const { return established; }
    bool Alive() const { return alive; }
    const SctpCounters& Counters() const { return counters; }
    // Memory held for the peer, for bounds checks.
    unsigned QueuedEntries() const { return queuedEntries; }
    uint32 QueuedBytes() const { return queuedBytes; }
    unsigned OutstandingMessages() const;
    unsigned SentCopies() const;
    // Objects kept for reuse, of every kind.
    unsigned PooledObjects() const;
    // User bytes held in those copies, and the current retransmission timeout.
    uint32 HeldBytes() const { return heldBytes; }
    unsigned Rto() const { return rto; }

protected:
    // The lower interface, implemented by the media channel.
    // The packet stays the association's: it is sent (or copied) before the
    // call returns, and its storage is used again for the next one.
    virtual void SctpSendPacket(const uint8* packet, unsigned length) = 0;
    virtual void SctpRecvMessage(const uint8* data, unsigned length) = 0;
    virtual void SctpMessageAcked(unsigned value) = 0;
    virtual void StartTickTimer(unsigned ms) = 0;
    virtual void StopTickTimer() = 0;
    virtual void StartHandshakeTimer(unsigned ms) = 0;
    virtual void StopHandshakeTimer() = 0;

private:
    // The test drops: a percentage of DATA packets lost in bursts of one
    // to four, a burst lasting at most BURST_SPAN_MS.
    struct DropState {
        static constexpr uint32 BURST_SPAN_MS = 100;
        unsigned percent = 0;
        unsigned countdown = 0;
        unsigned burst = 0;
        uint32 burstAt = 0;   // on the association's clock
        uint32 seen = 0;
        uint32 dropped = 0;
        bool Drop(uint32 now);
    };

    // Packet building, in txPacket: one packet at a time.
    uint8* PacketBuffer(unsigned length, uint32 tag);
    uint8* NewPacket(unsigned length, uint32 tag);
    void SendPacket(uint8* packet, unsigned length);
    // The free lists.
    SctpMsg* NewCopy();
    void FreeCopy(SctpMsg* m);
    SctpNumSeqTsn* NewRecord();
    void FreeRecord(SctpNumSeqTsn* r);
    SctpRecvEntry* NewEntry(unsigned length);
    void FreeEntry(SctpRecvEntry* e);
    void SendSimpleChunk(uint8 type, const char* what);

    // Association (handshake, heartbeats, shutdown, abort).
    void WalkChunks(const uint8* packet, unsigned length);
    void ProcessInit(const uint8* chunk, unsigned length);
    void ProcessInitAck(const uint8* chunk, unsigned length);
    bool ReadInitCommon(const uint8* chunk, unsigned length);
    void ProcessCookieEcho(const uint8* chunk, unsigned length);
    // The association is up where we answered the peer's INIT: our channel
    // opens, or the peer's is awaited.
    void ResponderEstablished();
    void ProcessAbort(const uint8* chunk, unsigned length);
    void ProcessError(const uint8* chunk, unsigned length);
    // True when the rest of the packet is to be processed.
    bool UnknownChunk(const uint8* chunk, unsigned length);
    void SendUnrecognized();
    // Stream reconfiguration (RFC 6525), for closing data channels.
    void ProcessReconfig(const uint8* chunk, unsigned length);
    uint32 PeerOutgoingReset(const uint8* param, unsigned length, bool& deferred);
    void ReconfigResponse(uint32 seq, uint32 result);
    void SendReconfig(const uint8* responses, unsigned responsesLength);
    void SendReconfigChunk(const uint8* responses, unsigned responsesLength, bool request);
    void ReconfigTick();
    void QueueReset(uint16 stream);
    void StreamReset(uint16 stream, bool ours);
    void ChannelClosing(uint16 stream);
    void ChooseSendStream();
    unsigned OutStreams() const;
    void GenerateInitMessage();
    void GenerateInitAckMessage();
    void GenerateCookieEchoMessage();
    void GenerateHeartbeatMessage();
    void GenerateHeartbeatAckMessage(const uint8* chunk, unsigned length);
    void ProcessHeartbeatAck(const uint8* chunk, unsigned length);
    void clearSctpData();
    void ReleaseSendState();
    bool AckCumulative(uint32 tsn);
    void ReportResult(bool failure);
    unsigned HandshakeTimeout() const;
    void CountTimeout(const char* what);
    void Fail(const char* why);

    // Data transfer (sctp_data.cpp).
    void SendData(const uint8* data, unsigned length, unsigned value, uint32 ppid, bool control, uint16 stream,
                  bool ordered, uint8 policy, uint32 limit);
    void ArmTick(unsigned ms);
    void Transmit();
    void SendCopy(SctpMsg* m);
    bool Expired(const SctpMsg* m) const;
    void Abandon(SctpMsg* m);
    void SetInFlight(SctpMsg* m, bool on);
    void CopyAcked(SctpMsg* m);
    void MarkMissing(SctpMsg* m);
    void LossDetected();
    void ForwardAckPoint();
    void RestartT3();
    void T3Expired();
    void RttSample(uint32 r);
    void RetransmissionTick();
    bool ProbeDue() const;
    void SendProbe();
    bool ProcessData(const uint8* chunk, unsigned length);
    bool ProcessSack(const uint8* chunk, unsigned length);
    void ProcessForwardTsn(const uint8* chunk, unsigned length);
    void GenerateSackMessage();
    // Acknowledgement of what we receive (sctp_data.cpp).
    void OweSack();
    bool HasGap() const;
    void AdvanceCumulative();
    void AcknowledgePacket(bool gapBefore);
    void DelayedSackTick();
    bool BundleSack(const SctpMsg* m);
    uint8* NewSackPacket(unsigned extra, unsigned maxLength, unsigned& sackLength);
    void ResetAcknowledgement();
    void DeliverMessages();
    void Dispatch(const uint8* data, unsigned length, uint32 ppid, uint16 stream);
    // Acknowledge or forget every TSN from..to (serial order, inclusive).
    void AckTsn(uint32 from, uint32 to);
    void CompleteMessage(SctpNumSeqTsn* r);
    void SendForwardTsn(uint32 newCumTsn, const std::vector<std::pair<uint16, uint16>>& streams);
    void ForgetOldest(uint32 pieces, uint32 bytes);
    // What of the freed copies was still counted in flight, in bytes.
    uint32 FreeAckedCopies();
    void GrowWindow(uint32 ackedBytes, uint32 flightBefore);
    void GenerateWebrtcDcepMessage();
    void ProcessWebrtcDcepMsg(const uint8* data, unsigned length, uint16 stream);
    void GenerateWebrtcDcepOkMessage(uint16 stream);
    void ChannelOfOpen(uint16 stream, uint8 type, uint32 reliability);
    void ClearReceiveQueue();
    void Unlink(SctpRecvEntry* e);
    void LeaveQueue(SctpRecvEntry* e);
    // Frees the queued entries from `from` up to, not including, `to`.
    void DropEntries(SctpRecvEntry* from, SctpRecvEntry* to);
    void DropUnfinishable(uint32 upTo);
    void FlushAcks();

    IInstanceLog* log;
    USctpRtc* user;
    uint16 localPort = SCTP_PORT;
    uint16 remotePort = SCTP_PORT;
    uint32 peerTag = 0;
    bool forwardTsn = false;
    // The peer takes RE-CONFIG (RFC 6525).
    bool reconfig = false;
    uint32 localTag = 0;
    uint32 localRwnd = LOCAL_RWND;
    uint32 localOutStreams = 10;
    uint32 localInStreams = 65535;
    uint32 peerOutStreams = 0;
    uint32 peerInStreams = 0;
    uint32 peerRwnd = 0;
    uint32 nextTsn = 0;
    bool established = false;
    // Our own channel's stream: even on the DTLS client, odd on the DTLS
    // server, so that channels both ends open at once never share one.
    uint16 ownStream = 0;
    // We open the channel whichever side started the association.
    bool opener = false;
    // The data channels, by stream (each below MAX_CHANNELS): how their
    // messages go, and where their closing stands.
    enum ChannelState : uint8 { CHANNEL_FREE, CHANNEL_OPEN, CHANNEL_CLOSING };
    struct Channel {
        uint8 state = CHANNEL_FREE;
        bool ordered = false;
        uint8 policy = SCTP_POLICY_SKIP;
        uint32 limit = 0;
        uint16 nextSsn = 0;
        bool peerReset = false;   // the peer reset its outgoing stream
        bool ownReset = false;    // ours is reset
        bool resetAsked = false;  // our request that resets it is out
        uint32 usedAt = 0;        // when a message last came on it (a count)
    };
    Channel channels[MAX_CHANNELS];
    uint32 channelUses = 0;
    // Where messages go: the open channel a message came on last, or the
    // one opened last; -1 without one.
    int sendStream = -1;
    uint32 queuedBytes = 0;
    unsigned queuedEntries = 0;
    uint32 cumTsnAck = 0;
    uint32 lastDeliveredTsn = 0;
    uint32 ticks = 0;
    uint32 highestAckedTsn = 0;
    // No copy above this TSN was ever acknowledged in a gap block (valid
    // while gapAckedAny): a SACK's look for reneged copies stops there.
    uint32 gapAckedBound = 0;
    bool gapAckedAny = false;
    uint32 heartbeatTicks = 0;
    uint32 unansweredHeartbeats = 0;
    // The last HEARTBEAT's nonce and when it went: its answer times the path
    // (RFC 4960 8.3). At the tail of a lossy transfer everything outstanding
    // has been sent more than once and times nothing (Karn), so without it
    // the backed-off timeout would only ever double.
    uint8 heartbeatNonce[8] = {};
    uint32 heartbeatSentAt = 0;
    bool heartbeatTimed = false;
    // T3-rtx timeouts since the peer last acknowledged new data. Answered
    // heartbeats do not clear it: RFC 4960 sends them only on an idle path,
    // and a peer that answers them but takes no DATA is no progress.
    uint32 errorCount = 0;
    bool resultReported = false;
    bool failed = false;
    bool alive = false;
    bool initAckReceived = false;
    bool cookieEchoReceived = false;
    uint32 handshakeTries = 0;
    bool responder = false;
    // Our INIT and the peer's crossed: we answered its INIT, and then sent
    // the COOKIE-ECHO its INIT-ACK asked for as well.
    bool crossed = false;
    bool server = false;
    // The role DTLS gave us (server stops saying so once a server that
    // heard no INIT starts the association itself).
    bool dtlsServer = false;
    uint32 lastForwardTsn = 0;
    DropState dropTx, dropRx;
    SctpRecvEntry* queueFront = nullptr;
    SctpRecvEntry* queueBack = nullptr;
    istd::list<SctpMsg> sentPackets;
    istd::list<SctpNumSeqTsn> messages;
    unsigned messageCount = 0;
    uint8* peerCookie = nullptr;
    unsigned peerCookieLength = 0;
    uint8* localCookie = nullptr;
    uint8* lastInit = nullptr;
    unsigned lastInitLength = 0;
    uint16 ssnOfTsn[TSN_TABLE_SIZE] = {};
    // Duplicate TSNs received since the last SACK, reported once.
    uint32 pendingDuplicates[MAX_DUPLICATES_PER_SACK] = {};
    unsigned pendingDuplicateCount = 0;
    SctpCounters counters;
    // The association's clock: the tick timer's intervals added up, so that
    // every retransmission time follows the timers the owner runs.
    uint32 clockMs = 0;
    unsigned tickMs = 0;
    // Retransmission timeout (RFC 4960 6.3) and the T3-rtx timer.
    unsigned rto = RTO_INITIAL_MS;
    unsigned srtt = 0, rttvar = 0;
    bool haveRtt = false;
    bool rttPending = false;     // one TSN in flight is timed
    uint32 rttTsn = 0, rttSentAt = 0;
    bool t3Running = false;
    uint32 t3Start = 0;
    bool retransmitPending = false;
    // DATA waits for room in the congestion window: a burst the
    // size of the peer's window overruns the buffers on the way (the peer's
    // socket first), and a timeout that sent it all again lost it all again.
    uint32 cwnd = CWND_INITIAL;
    uint32 ssthresh = ~0u;
    uint32 partialBytesAcked = 0;
    bool fastRecovery = false;
    uint32 fastRecoveryExit = 0;   // the highest TSN outstanding when it began
    bool fastRetransmitNow = false; // one marked chunk goes whatever the window
    bool probeSent = false;         // a chunk went past the window since the last SACK
    uint32 outstandingBytes = 0;
    uint32 heldBytes = 0;
    SctpMsg* firstUnsent = nullptr;
    // A packet of DATA already received is answered with a SACK all the
    // same (RFC 4960 6.2): the peer lost ours and retransmits until it
    // hears one.
    bool duplicateInPacket = false;
    bool sackedInPacket = false;
    bool dataInPacket = false;
    // What we receive is acknowledged as RFC 4960 6.2 asks: a SACK for at
    // least every second packet of new DATA and none later than
    // SACK_DELAY_MS after a chunk came; at once for a packet out of order,
    // one that fills a gap, a duplicate, the association's first DATA, a
    // FORWARD-TSN, DATA dropped for want of room and a chunk that asks for
    // it (RFC 7053). A SACK owed rides on DATA we send.
    bool sackOwed = false;
    uint32 sackDeadline = 0;     // on the association's clock
    unsigned packetsUnacked = 0; // packets of new DATA since the last SACK
    bool packetCounted = false;  // this packet is one of them
    bool sackNow = false;        // this packet is answered at once
    bool dataSeen = false;
    // The responder waits OPEN_WAIT_MS for the peer's DATA_CHANNEL_OPEN.
    bool awaitingOpen = false;
    uint32 openDeadline = 0;
    // Values of messages completed while a SACK was being read; reported
    // once the SACK is done, so a user that sends from the callback finds
    // consistent lists.
    std::vector<unsigned> pendingAcks;
    bool flushingAcks = false;
    // Stream reconfiguration: our request sequence numbers start at our
    // initial TSN, the peer's at its own. One request of ours is out at a
    // time; the streams of the next wait in resetQueue. For the peer's, the
    // answers to its last two are kept, for their retransmission: one chunk
    // may carry two requests, and its repeat is answered as it was.
    uint32 reconfigSeq = 0;
    uint32 peerReconfigSeq = 0;
    bool requestOut = false;
    uint32 requestSentAt = 0;
    uint32 requestLastTsn = 0;
    std::vector<uint16> requestStreams;
    std::vector<uint16> resetQueue;
    uint32 resetQueueLastTsn = 0;   // the last TSN sent when a stream joined resetQueue
    uint32 peerCumTsn = 0;          // the cumulative TSN of the peer's last SACK
    uint32 peerResults[2] = {};    // to peerReconfigSeq - 1, then to peerReconfigSeq - 2
    unsigned peerResultCount = 0;  // of them known
    // Unknown chunks to report in one ERROR after the packet.
    std::vector<uint8> unrecognized;
    unsigned unrecognizedPad = 0;   // the last cause's padding, outside the chunk length
    // Storage used again from packet to packet and message to message.
    std::vector<uint8> txPacket;
    // A message of several pieces, reassembled; a user may take it over
    // while called back with it (TakeMessage), and the next is joined anew.
    std::unique_ptr<uint8[]> joined;
    uint32 joinedCapacity = 0;
    uint32 joinedLength = 0;       // of the message it holds
    bool joinedInUse = false;      // a user called back with it may receive again
    uint32 poolAgedAt = 0;   // on the association's clock
    // What is sent is held within TSN_TABLE_SIZE chunks; the receive queue
    // never needs more entries than the floor for long (our window takes
    // 77 full chunks), so its list does not grow.
    SctpFreeList<SctpMsg> freeCopies{POOLED, TSN_TABLE_SIZE};
    SctpFreeList<SctpNumSeqTsn> freeRecords{POOLED, TSN_TABLE_SIZE};
    SctpFreeList<SctpTxTsn> freeTsns{POOLED, TSN_TABLE_SIZE};
    SctpFreeList<SctpRecvEntry> freeEntries{POOLED, POOLED};
};

// Serial-number comparison of TSNs and SSNs (RFC 1982): the initial TSN is
// random, so the sequence wraps.
inline bool tsn_lt(uint32 a, uint32 b) { return int32(a - b) < 0; }
inline bool tsn_le(uint32 a, uint32 b) { return int32(a - b) <= 0; }
