// The TURN client of one media channel (RFC 5766): allocates a relayed
// address over UDP or a TCP connection the channel opens, authenticates with
// long-term credentials, refreshes, binds peers to channels, wraps data in
// ChannelData and releases. It never touches sockets or timers itself: its
// TurnUser sends, runs its timer and takes the results.
#pragma once

#include "runtime/int_types.h"
#include "runtime/ipaddr.h"

class IIoMux;
class IInstanceLog;
class ISocket;

enum TurnState : uint32 {
    TURN_IDLE = 0,
    TURN_ALLOCATING = 1,
    TURN_RETRANSMITTING = 2,
    TURN_AUTHENTICATING = 3,
    TURN_ALLOCATED = 4,
    TURN_BOUND = 8,
    TURN_REFRESHING = 9,
    TURN_BINDING = 10,
    TURN_REFRESHED = 11,
    TURN_RELEASING = 12,
    TURN_TCP_CONNECTING = 13,
};

// Allocation flags beyond those of the message codec.
constexpr uint32 TURN_SLOW = 0x80000;
// The channel's parameter words for its RTP and RTCP clients.
constexpr uint32 TURN_START_RTP = 0x11000180;
constexpr uint32 TURN_START_RTCP = 0x11000800;
// The channel's TCP stream buffer: a frame longer than this ends the
// connection.
constexpr unsigned TURN_TCP_BUFFER = 8192;
constexpr unsigned TURN_MAX_PEERS = 16;

class TurnUser {
public:
    virtual void TurnSend(void* context, const uint8* data, unsigned length) = 0;
    virtual void TurnTimerStart(void* context, unsigned ms) = 0;
    virtual void TurnTimerStop(void* context) = 0;
    virtual void TurnAllocated(void* context) = 0;
    virtual void TurnReleased(void* context) = 0;
    virtual void turnFailed(void* context, unsigned code, const char* text) = 0;

    // Long-term credentials, owned by the channel; the clients read them.
    const char* turnUsr = nullptr;
    const char* turnPwd = nullptr;

protected:
    ~TurnUser() {}
};

struct TurnPeer {
    IPaddr address;
    uint16 port;
    uint8 state;        // 0 to bind, 1 bound, 2 failed
};

class Turn {
public:
    Turn(IIoMux* iomux, IInstanceLog* log, TurnUser* user, void* context, int component);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    void startAllocation(uint32 flags);
    void releaseAllocation();
    void TimerOnTimeout();
    bool bind(const IPaddr* peer, uint16 peerPort);
    uint16 channelBind(const IPaddr* peer, uint16 peerPort);
    void stunSend(const uint8* data, unsigned length, const IPaddr* peer, uint16 peerPort);
    int iceTurnRecv(ISocket* socket, const IPaddr* remoteAddr, uint16 remotePort, const IPaddr* localAddr,
                    uint16 localPort, const uint8* message, unsigned length);
    void clearPeers();
    bool isAllocating() const;
    bool isTurnMessage(const uint8* message, unsigned length) const;
    static unsigned tcpFrameLength(const uint8* data, unsigned length);
    void turnTcpConnecting();
    void turnTcpShutdown();

    // The peer of a received ChannelData channel number, false when none.
    bool peerOfChannel(uint16 channel, IPaddr* peer, uint16* port) const;

    // Set by the channel before the allocation; after a 300 answer the
    // alternate server of the channel's family takes its place.
    IPaddr serverAddr;
    uint16 serverPort = 0;
    uint8 reservationToken[8] = {};
    IPaddr relayedAddr, mappedAddr, alternateAddr;
    uint16 relayedPort = 0, mappedPort = 0, alternatePort = 0;

    TurnState state() const { return turnState; }
    unsigned peerCount() const { return peers; }
    const TurnPeer* peer(unsigned i) const { return i < peers ? &peerTable[i] : nullptr; }
    // Responses dropped: unparsable, unauthenticated, of no transaction.
    unsigned dropped = 0;

private:
    void release();
    void sendNew(const uint8* message, unsigned length);
    void sendAllocate(bool credentials, bool fresh);
    void sendRefresh(bool lifetimeZero);
    void sendChannelBind(unsigned index);
    void fail(unsigned code, const char* text);
    bool answerResend(unsigned code, const char* reason);
    void recvAllocate(const uint8* message, unsigned length);
    void recvRefresh(const uint8* message, unsigned length);
    void recvChannelBind(const uint8* message, unsigned length);

    IInstanceLog* log;
    TurnUser* user;
    void* context;
    int component;
    uint16 firstChannel = 0x4000;
    TurnState turnState = TURN_IDLE;
    uint32 flags = 0;
    unsigned counter = 0;
    uint8 transaction[16] = {};
    uint8 bindTransaction[TURN_MAX_PEERS][16] = {};
    char* realm = nullptr;
    char* nonce = nullptr;
    uint8* pending = nullptr;
    unsigned pendingLength = 0;
    IPaddr pendingPeer;
    uint16 pendingPort = 0;
    TurnPeer* peerTable;
    unsigned peerCapacity = 4;
    unsigned peers = 0;
    unsigned boundPeer = 0;
    bool tcp = false;
    bool followedAlternate = false;
    unsigned answerResends = 0;
};
