// A media channel: one attempt to carry a session's stream over one local
// address. It owns the ICE agent (its base), two TURN clients with their
// server choice, a DTLS engine for RTP and one for RTCP, the SCTP
// association of application sharing, the four SRTP sessions, the payload
// endpoint and the recorder. media_channel.cpp covers construction, ports,
// start-up, connecting, the security glue, results and teardown;
// media_channel_packets.cpp every packet path and the timers.
// Event-loop thread only.
#pragma once

#include <string>
#include <vector>

#include "media/dtls/dtls.h"
#include "media/ice/channel_servers.h"
#include "media/ice/ice.h"
#include "media/ice/turn.h"
#include "media/media.h"
#include "media/media_session.h"
#include "media/record/media_recording.h"
#include "media/sctp/sctp_association.h"
#include "network/socket.h"
#include "runtime/iomux.h"
#include "runtime/ipaddr.h"
#include "runtime/task.h"

// Declares the one object where the callbacks of sockets, timers, DTLS, TURN, SCTP, ICE and the
// recorder meet, so that an event in one layer can act on the next. Received data goes from a
// socket callback to a demultiplexer, where TURN, ICE and DTLS take their share, then through SRTP
// to the payload endpoint; sent media takes the opposite way. The layers share plain fields: the
// chosen remote address, the keys, the sequence number and the statistics. mediaReady opens the
// RTP paths, disconnected closes them, and with a single thread no field is locked.
class IMediaEndpoint;
class ISrtpSession;
class HTTPProxy;
class MediaChannel;

// Sends one byte to a channel socket's own address so that its pending
// receive wakes before the socket is shut down.
class CloseSocket : public ITask, public USocket {
public:
    CloseSocket(IInstanceLog* log, IIoMux* iomux, ISocketProvider* provider, bool ipv6, ISocket* target,
                const char* targetText);
    ~CloseSocket() override;
    void Start(UTask* user) override;
    void SocketConnectComplete(ISocket* socket) override;
    void SocketSendResult(ISocket* socket) override;
    void SocketShutdown(ISocket* socket, uint32_t reason) override;
    void SocketRecvCanceled(ISocket*, void*) override {}

    ISocket* target;

private:
    IInstanceLog* log;
    std::string text;
    ISocket* socket = nullptr;
};

// Clock of the channels in milliseconds; tests may hold it still (so that
// only what they advance passes, however slow the machine) and move it forward.
int64 media_channel_now_ms();
// Moves what is computed from media_channel_now_ms: stream ticks, jitter and the spacing of
// reports. 20 ms are 160 ticks at 8 kHz. The NTP fields of a sender report come from gettimeofday
// and do not follow.
void media_channel_advance_clock(int64 ms);
void media_channel_hold_clock(bool hold);

// Counts of what the packet paths refused, per channel.
struct MediaChannelCounters {
    uint32 badRtp = 0;          // too short, bad version, header parts past the end, bad padding
    uint32 badRtcp = 0;         // too short, lengths that do not fit
    // Counts each failure, while the user gets an error only at the tenth in a row.
    uint32 srtpFailures = 0;    // RTP that did not authenticate
    uint32 srtcpFailures = 0;
    // The receive paths count here; sendProtectedRtp and RtcpSend drop a packet for the same
    // reason without counting it.
    uint32 unencrypted = 0;     // dropped because keys are missing on an encrypted channel
    // Packets from a possible new peer address, held back until that source has sent enough of
    // them.
    uint32 latchDropped = 0;
    uint32 rtpReceived = 0;
    uint32 rtcpReceived = 0;
    // Media packets that RtpSend numbered, counted before protection and transport; digits go to
    // dtmfSent instead.
    uint32 rtpSent = 0;
    uint32 rtcpSent = 0;
    uint32 dtmfSent = 0;
};

// The channel is both the SCTP engine (SctpRtc) and the receiver of its callbacks (USctpRtc), and
// it inherits the ICE agent in the same way. Several bases therefore bring methods with similar
// names, and a call meant for a base has to name it, as the timer dispatch does.
class MediaChannel : public Ice, public USocket, public TurnUser, public UTimer, public UMediaEndpoint, public UDtls,
                     public USctpRtc, public SctpRtc, public MediaRecordingUser, public UIoExec,
                     public istd::listElement<MediaChannel> {
    friend class Media;
    friend struct MediaChannelProbe;

public:
    MediaChannel(Media* media, const MediaInterfaceChoice& choice);
    ~MediaChannel() override;

    void Connect(MediaConfig* remote, uint32 iceRole, uint32 remoteSetupRole);
    void Disconnect(int reason);
    void cutShort();
    void SendDtmf(char digit, uint8 payloadType);
    void SetRecording(int value);
    void ClearSrtpSessions();
    void RewriteIceCredentials(const char* usr, const char* pwd);
    void EndpointSend(const void* data, unsigned length, uint32 timestamp, uint32 value, uint32 mode, bool flag);

    // Ice
    ISocket* iceRtpSocket() override;
    ISocket* iceRtcpSocket() override;
    ISocket* iceRtpTcpSocket() override;
    // A channel has one local address and so one socket for each purpose; the IPv6 queries return
    // the same sockets.
    ISocket* iceRtpSocket6() override { return iceRtpSocket(); }
    ISocket* iceRtcpSocket6() override { return iceRtcpSocket(); }
    ISocket* iceRtpTcpSocket6() override { return iceRtpTcpSocket(); }
    ISocket* iceTurnRtpSocket() override;
    ISocket* iceTurnRtcpSocket() override;
    void iceTimerStart(unsigned ms) override;
    void iceTimerStop() override;
    void iceInitialized(IceCandidateTable* local) override;
    bool iceCandidateFound(uint8 type, const IPaddr* baseAddr, uint16 baseRtpPort, uint16 baseRtcpPort,
                           const IPaddr* addr, uint16 rtpPort, uint16 rtcpPort, uint32 rtpPriority,
                           uint32 rtcpPriority) override;
    void IceConnected(const IPaddr* localAddr, uint16 localRtpPort, uint16 localRtcpPort, const IPaddr* remoteAddr,
                      uint16 remoteRtpPort, uint16 remoteRtcpPort, bool viaTurn, const uint8* remoteFingerprint,
                      unsigned remoteFingerprintLength, bool controlling) override;
    void iceSendto(ISocket* socket, const uint8* message, unsigned length, const IPaddr* remoteAddr,
                   uint16 remotePort, bool turn) override;
    bool iceMayNominate() override;
    bool iceMayTakeNomination() override;

    // UTimer
    void TimerOnTimeout(ITimer* timer) override;

    // UDtls
    void dtlsInitialized(int context, const uint8* fingerprint, unsigned length) override;
    void dtlsConnected(int context) override;
    void dtlsStartTimer(int context, unsigned ms) override;
    void dtlsStopTimer(int context) override;
    void dtlsConnectionClosed(int context, unsigned reason) override;
    void dtlsSend(int context, const uint8* data, unsigned length) override;
    void DtlsRecvApplicationData(int context, const uint8* data, unsigned length) override;
    void ExtractSrtpKeys(int context, const uint8* keyingMaterial, const char* profileName) override;

    // UMediaEndpoint
    void RtpRecvResult(const uint8* payload, unsigned length, uint32 timestamp, unsigned sequenceDifference,
                       bool marker) override;
    void RtpSendResult() override;
    void RtpSend(const uint8* payload, unsigned length, uint32 timestamp, unsigned sequenceAdvance,
                 bool marker) override;
    void RtcpSend(const uint8* packet) override;
    void SctpRecvResult(const uint8* message, unsigned length) override;
    void SctpRecvAck(uint32 value) override;
    void SctpSendResult() override;
    void SctpSend(const uint8* message, unsigned length, uint32 tag) override;
    // The number of the last packet sent, since RtpSend and dtmfStep advance seq before they write
    // it.
    uint32 QueryChannelValue() override { return seq; }
    void SendFullIntraRequest(int repeat) override;
    void EventReceived(uint32 type, void* data) override;

    // USctpRtc, SctpRtc
    void SctpConnectResult(bool failed) override;
    void SctpAssociationFailed(const char* why) override;
    void SctpChannelClosed(uint16 stream, unsigned open) override;
    void SctpSendPacket(const uint8* packet, unsigned length) override;
    void SctpRecvMessage(const uint8* data, unsigned length) override;
    void SctpMessageAcked(unsigned value) override;
    void StartTickTimer(unsigned ms) override;
    void StopTickTimer() override;
    void StartHandshakeTimer(unsigned ms) override;
    void StopHandshakeTimer() override;

    // MediaRecordingUser
    void RecordingStopped(const char* reason) override;
    void RecordingStarted() override;
    void RecordingCloseComplete() override;

    // UIoExec (the posted connect result)
    void IoExec(void* execContext) override;

    // USocket
    void SocketConnectComplete(ISocket* socket) override;
    void SocketBindResult(ISocket* socket, const char* localAddress, uint16_t localPort) override;
    void SocketListenResult(ISocket* listener, const char* remoteAddress, uint16_t remotePort) override;
    void SocketAcceptComplete(ISocket* socket) override;
    void SocketShutdown(ISocket* socket, uint32_t reason) override;
    void SocketSendResult(ISocket* socket) override;
    void SocketRecvResult(ISocket* socket, void* buffer, size_t length) override;
    void SocketRecvFromResult(ISocket* socket, void* buffer, size_t length, uint64_t addressFirst,
                              uint64_t addressLast, uint16_t sourcePort) override;
    void SocketRecvCanceled(ISocket*, void*) override {}

    // TurnUser
    void TurnSend(void* context, const uint8* data, unsigned length) override;
    void TurnTimerStart(void* context, unsigned ms) override;
    void TurnTimerStop(void* context) override;
    void TurnAllocated(void* context) override;
    void TurnReleased(void* context) override;
    void turnFailed(void* context, unsigned code, const char* text) override;

    // Read by the session and by tests.
    bool IsIpv6() const { return ipv6; }
    bool IsPrimary() const { return primary; }
    bool IsTcp() const { return tcpChannel; }
    bool IceDone() const { return iceDone; }
    bool MediaReady() const { return mediaReady; }
    bool Encrypted() const { return encrypted; }
    bool ViaTurn() const { return viaTurn; }
    uint16 RtpPort() const { return rtpPort; }
    uint16 RtcpPort() const { return rtcpPort; }
    const std::string& Address() const { return address; }
    const MediaChannelCounters& Counters() const { return counters; }
    uint32 CumulativeLost() const { return cumLost; }
    uint32 Jitter() const { return jitter; }

private:
    // media_channel.cpp
    void createRtpSocket();
    void bindRtp();
    void tryInitialized();
    void startServers();
    void startTurn();
    void serverDnsComplete(DnsRequest* request);
    void turnServerResolved(bool alternative, DnsRequest* request);
    void relayGathered();
    void postResult(unsigned reason);
    void setMediaReady();
    void raise(uint32 eventType, uint32 code, const char* text, const char* src);
    bool nothingLeft() const;
    void checkGone();
    void closeSocket(ISocket* socket, const IPaddr* address, uint16 port);
    void closeSocketComplete(CloseSocket* task);
    void connectTurnTcp(ISocket** socket, const ChannelServer* server, const IPaddr* address);
    bool isDtlsServer() const;
    void useAlternative(const char* where);
    void cancelAlternative(const char* where);
    void turnTcpGone(ISocket* socket);
    void startTurnTcpReceive(ISocket* socket);
    void clearSrtp();
    ChannelServer* serverOf(bool alternative) { return alternative ? &turnAlt : &turnServer; }

    // media_channel_packets.cpp
    void rtpDemux(ISocket* socket, uint8* data, unsigned length, const IPaddr* src, uint16 srcPort, bool fromTcp);
    void rtcpDemux(ISocket* socket, uint8* data, unsigned length, const IPaddr* src, uint16 srcPort);
    bool fromDtlsPeer(const IPaddr& peer, uint16 peerPort, bool rtcpLeg) const;
    void rtpReceive(uint8* data, unsigned length, const IPaddr* src, uint16 srcPort);
    void rtcpReceive(uint8* data, unsigned length);
    void rtcpParse(const uint8* data, unsigned length);
    void telephoneEvent(const uint8* payload, unsigned length, uint32 timestamp);
    void sendPacket(bool rtcpPath, const uint8* data, unsigned length);
    void sendProtectedRtp(const uint8* header, unsigned headerLength, const uint8* payload, unsigned payloadLength);
    void sendReport();
    void reportTimeout();
    void dtmfStep();
    void countLoss(unsigned n);
    void lossRateTimeout();
    void lossWindowTimeout();
    bool fromTurnServer(const Turn* client, const ISocket* socket, const IPaddr* src, uint16 srcPort) const;
    void turnTcpReceive(ISocket* socket, size_t length);
    void tcpStreamReceive(size_t length);
    uint32 streamTicksNow() const;
    uint32 clockRate() const;
    // True means that the caller must throw the packet away.
    bool dropReceived(const char* what, unsigned length, uint16 sequence);

    Media* media;
    IInstanceLog* log;
    IIoMux* iomux;
    ISocketProvider* udp;
    ISocketProvider* tcp;
    ISocketContext* socketContext;
    IDns* dns = nullptr;
    uint32 type;
    std::string address;
    IPaddr localAddr;
    bool ipv6;
    bool tcpChannel;
    bool primary;
    unsigned number, total;
    MediaConfig* localConfig;

    // ports
    uint16 portFirst, portLast, portTry;
    bool anyPort = false;
    uint16 rtpPort = 0, rtcpPort = 0;
    bool rtpBindPending = true, rtcpBindPending = false;

    // sockets
    ISocket* mcSocket = nullptr;
    ISocket* rtpSocket = nullptr;
    ISocket* rtcpSocket = nullptr;
    ISocket* turnTcpSocket = nullptr;
    // Serves the same client as turnTcpSocket, turnRtp, but with a stream buffer and a tunnel flag
    // of its own.
    ISocket* turnAltTcpSocket = nullptr;
    ISocket* turnRtcpTcpSocket = nullptr;
    ISocket* tcpListenSocket = nullptr;
    ISocket* tcpStreamSocket = nullptr;
    bool turnTcpConnected = false, turnAltTcpConnected = false, turnRtcpTcpConnected = false;
    IPaddr listenAddr;
    uint16 listenPort = 0;
    // Given as the source of every frame from tcpStreamSocket, and the one address iceSendto
    // accepts on a TCP channel.
    IPaddr tcpPeerAddr;
    uint16 tcpPeerPort = 0;
    // Packets are decrypted and parsed in place here, so the next receive is started only after
    // the demultiplexer has returned.
    uint8* rtpBuffer;
    uint8* rtcpBuffer = nullptr;
    uint8* mcBuffer = nullptr;
    // Collects TCP bytes until a whole TURN frame is there, as one read may end in the middle of a
    // frame.
    TurnTcpStream* turnStream = nullptr;
    TurnTcpStream* turnAltStream = nullptr;
    TurnTcpStream* turnRtcpStream = nullptr;
    uint8* tcpBuffer = nullptr;
    uint8 lengthBuffer[2];
    unsigned tcpExpect = 0;
    // Says which of two alternating receives is under way: the length into lengthBuffer or the
    // frame into tcpBuffer.
    bool tcpReadingLength = true;

    CloseSocket* closeTasks[3] = {nullptr, nullptr, nullptr};
    UTaskTemplate<MediaChannel, CloseSocket> closeUser;
    UTaskTemplate<MediaChannel, DnsRequest> dnsUser;
    unsigned pendingExecs = 0;
    // Data-channel messages that came with the channel's opening, before
    // the session told its user the channel is open (the result is posted):
    // handed on right after, so that a user that answers them can send.
    std::vector<std::vector<uint8>> earlyMessages;
    unsigned pendingDns = 0;
    DnsRequest* dnsRequests[6] = {};

    // security
    Dtls* dtlsRtp = nullptr;
    Dtls* dtlsRtcp = nullptr;
    uint32 remoteSetupRole = 0;
    bool controllingRole = true;
    // The two RTP sessions also protect RTCP when rtcpMux or reliable is set; the two RTCP
    // sessions serve a separate RTCP port.
    ISrtpSession* srtpRtpSend = nullptr;
    ISrtpSession* srtpRtpRecv = nullptr;
    ISrtpSession* srtpRtcpSend = nullptr;
    ISrtpSession* srtpRtcpRecv = nullptr;
    // With this set, a null SRTP session means that packets are dropped in both directions, not
    // that they pass in plain form.
    bool encrypted = false;
    IceCandidateTable remoteTable;
    uint8 localFingerprint[64];
    unsigned localFingerprintLength = 0;
    bool dtlsRtpReady = false, dtlsRtcpReady = false;

    // servers
    ChannelServer stunServers[4];
    // turnServer.tcp decides over which socket answers count as the server's and which socket ICE
    // is given for the relay.
    ChannelServer turnServer, turnAlt;
    IPaddr turnServerAddr, turnAltAddr;
    char turnServerName[256] = "";
    char turnAltName[256] = "";
    // While set, answers from turnAlt over UDP are accepted as well; the first TURN answer on the
    // RTP leg settles the choice.
    bool turnAltPending = false;
    bool singleTurnServer = false;
    bool turnTcpMode = false;
    istd::list<HTTPProxy>* proxies = nullptr;
    const HTTPProxy* proxyCursor = nullptr;
    const HTTPProxy* proxyCursorAlt = nullptr;
    std::string tunnelName, tunnelNameAlt;
    uint16 tunnelPort = 0, tunnelPortAlt = 0;
    // True while the proxy's answer is still awaited on that connection. Until it is cleared, the
    // bytes are read as a tunnel response and not as TURN frames.
    bool tunnelRtp = false, tunnelAlt = false, tunnelRtcp = false;
    Turn* turnRtp;
    Turn* turnRtcp;
    bool turnStarted = false;

    // remote media
    IPaddr remoteAddr;
    uint16 remoteRtpPort = 0, remoteRtcpPort = 0;
    bool viaTurn = false;
    bool rtcpMux = false;
    // The candidate source: address, port and SSRC have to stay the same while latchCount grows,
    // or the count starts again.
    IPaddr latchAddr;
    uint16 latchPort = 0;
    uint32 latchSsrc = 0;
    unsigned latchCount = 0;
    // latchEnded stops the search for a moved peer. Once latchSwitched is set, a packet from the
    // current peer no longer ends it, so a second move can be followed.
    bool latchSwitched = false, latchEnded = false;

    // RTP send state
    uint32 ssrc;
    // Shared by media and digits, so that the peer sees one unbroken sequence.
    uint16 seq;
    uint32 payloadType;
    uint8 recvPayloadType = 0;
    uint8 dtmfPt = 0, dtmfRecvPt = 0;
    uint32 coder = 0;
    // Selects the clock rate in clockRate: 6 is 48 kHz, 11 is 90 kHz, any other value 8 kHz.
    uint32 multiplier = 1;
    uint32 packetsSent = 0, octetsSent = 0;
    // Clock ticks minus RTP timestamp at an anchor packet; ticks now minus this offset is the
    // stream's timestamp now. It counts only while tsOffsetValid is set.
    uint32 tsOffset = 0;
    bool tsOffsetValid = false;
    // Event codes and not characters; the first entry is the digit being sent and is removed when
    // that digit is done.
    uint8 dtmfQueue[16];
    unsigned dtmfCount = 0;
    // -1 is idle, 0 to 5 is the next of the six packets of a digit, 6 means the digit is finished.
    int dtmfState = -1;
    // dtmfSpan is how many ticks after dtmfTimestamp media stays held back while dtmfSuppress is
    // set.
    uint32 dtmfTimestamp = 0, dtmfSpan = 0;
    bool dtmfSuppress = false;
    // Deliberate packet loss in one direction; a percent of 0 turns it off.
    struct Drop {
        uint32 percent = 0;
        // Packets left until the next drop: at 5 percent it starts at 100 / 5 = 20, and the
        // twentieth packet is dropped.
        unsigned countdown = 0;
        // Packets still to be dropped in the current burst.
        unsigned further = 0;
        // Sending only: sequence numbers the next packet has to skip, so that the peer notices the
        // dropped ones.
        unsigned gap = 0;
    } dropSend, dropRecv;

    // RTP receive state
    uint32 remoteSsrc = 0;
    bool haveRemoteSsrc = false;
    // Wrap count in the upper half, highest sequence number in the lower half.
    uint32 extHighest = 0;
    uint32 baseSeq = 0;
    uint16 lastSeq = 0;
    // The latest numbers, indexed by their low two bits; they tell a duplicate from a late packet.
    uint16 seqHistory[4] = {};
    uint32 packetsReceived = 0;
    uint32 cumLost = 0;
    // In 8 kHz ticks whatever the stream's clock is, so 160 means 20 ms.
    uint32 jitter = 0;
    uint32 lastRtpTs = 0, lastArrival = 0;
    bool haveLastRtp = false;
    // Returned to the peer in our next report with the time since its arrival, from which the peer
    // can work out the round trip.
    uint32 lastSrMiddle = 0;
    int64 lastSrArrivalMs = 0;
    // Sender reports go this far apart; when our last one went out
    // (media_channel_now_ms).
    static constexpr unsigned REPORT_MS = 5000;
    bool reportSent = false;
    int64 lastReportMs = 0;
    bool haveLastSr = false;
    uint32 lastReportWord = 0;
    // Totals at the previous report; the differences to them give the loss of one interval.
    uint32 expectedPrior = 0, receivedPrior = 0;
    uint32 dtmfRecvTs = 0;
    bool dtmfRecvActive = false, dtmfRecvEnded = true;
    uint32 lastFirSeq = 0;
    bool haveFirSeq = false;
    bool firstPacket = true;
    bool rtpEverReceived = false;
    // loss statistics
    uint32 slotReceived[10] = {}, slotLost[10] = {};
    unsigned slotIndex = 0;
    bool lossFlagged = false;
    // Losses since the window opened. It is one byte, so countLoss stops it at 255 instead of
    // letting it wrap.
    uint8 windowLost = 0;
    uint32 windowReceivedStart = 0;
    // Stays set after the error was raised, which keeps the same channel from raising it again.
    bool lossReported = false;
    unsigned srtpFailRun = 0;
    bool srtpReported = false;
    // full intra request
    bool firPending = false;
    // The number for the next new request; repeats of the current one use the number before it.
    uint8 firSeq = 0;
    unsigned firRepeats = 0;
    // peer statistics last reported
    uint32 peerRoundTrip = 0, peerJitter = 0, peerLost = 0;
    bool peerReported = false;

    // flags
    bool mediaReady = false;
    bool reliable;
    bool disconnected = false;
    bool finished = false;
    bool initialised = false;
    bool iceDone = false;
    bool firstResultDelivered = false;
    unsigned result = 0;
    MediaChannelError firstError;
    bool errorRecordKept = false;
    int64 startMs;
    int64 connectMs = 0;
    bool connectNoted = false;
    bool sctpEndReported = false;      // the association told the user it ended
    MediaConfig* remote = nullptr;     // the session's, valid during Connect only

    IMediaEndpoint* endpoint = nullptr;
    MediaRecording recorder;
    bool recorderStarted = false;
    MediaChannelCounters counters;

    // TimerOnTimeout tells the timers apart by their address, so a timer added here needs a branch
    // there.
    ITimer iceTimer, sctpHandshakeTimer, sctpTickTimer, dtlsRtpTimer, dtlsRtcpTimer, turnRtpTimer, turnRtcpTimer,
        firTimer, reportTimer, dtmfTimer, lossWindowTimer, lossRateTimer;
};
