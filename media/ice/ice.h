// The ICE agent of one media channel: gathering of host, server-reflexive and
// relayed candidates, the connectivity checks against the peer's candidates,
// role conflicts, nomination and the one selected pair.
//
// The channel derives from Ice, answers its hooks (sockets, one timer,
// sending, reports) and calls the entry points. Everything runs on the
// event-loop thread.
#pragma once

#include <cstring>
#include <vector>

#include "runtime/int_types.h"
#include "runtime/ipaddr.h"

class IInstanceLog;
class ISocket;

enum IceState : uint32 {
    ICE_IDLE = 0,
    ICE_GATHERING = 1,
    ICE_GATHERED = 2,
    ICE_CHECKING = 3,
    ICE_CONCLUDED = 4,
};

// Candidate types 0-3 are UDP, 4-12 TCP.
enum IceCandidateType : uint8 {
    ICE_HOST = 0,
    ICE_SRFLX = 1,
    ICE_PRFLX = 2,
    ICE_RELAY = 3,
    ICE_HOST_TCP_PASSIVE = 4,
    ICE_HOST_TCP_ACTIVE = 5,
    ICE_HOST_TCP_SO = 6,
    ICE_SRFLX_TCP_PASSIVE = 7,
    ICE_SRFLX_TCP_ACTIVE = 8,
    ICE_SRFLX_TCP_SO = 9,
    ICE_RELAY_TCP_PASSIVE = 10,
    ICE_RELAY_TCP_ACTIVE = 11,
    ICE_RELAY_TCP_SO = 12,
};
// "HOST" ... "RELAY-TCP-SO"; the empty text past 12.
const char* ice_candidate_type_name(uint8 type);

constexpr unsigned ICE_MAX_CANDIDATES = 10;
constexpr unsigned ICE_MAX_PRFLX_CHECKS = 4;
// Local preferences of the session's agents lie this far apart (an agent
// prices a few candidates, two steps each), for up to this many agents.
constexpr unsigned ICE_PREFERENCE_PER_INTERFACE = 32;
constexpr unsigned ICE_MAX_INTERFACE_PLACES = 64;

struct IceCandidateEntry {
    IPaddr address;
    IPaddr related;
    uint16 rtpPort;
    uint16 rtcpPort;
    uint16 relatedRtpPort;
    uint16 relatedRtcpPort;
    uint32 rtpPriority;
    uint32 rtcpPriority;
    uint8 type;
    uint8 loopback;
    char foundation[38];
};

struct IceCandidateTable {
    uint8 count;
    uint8 lite;
    uint8 rtcpMux;
    uint8 fingerprintLength;
    uint8 fingerprint[64];
    char usr[257];
    char pwd[258];
    IceCandidateEntry entries[ICE_MAX_CANDIDATES];

    void clear() { memset(this, 0, sizeof *this); }
};

enum IceCheckState : uint32 {
    ICE_CHECK_FROZEN = 0,
    ICE_CHECK_WAITING = 1,
    ICE_CHECK_IN_PROGRESS = 2,
    ICE_CHECK_SUCCEEDED = 3,
    ICE_CHECK_FAILED = 4,
    ICE_CHECK_NOMINATED = 5,
    ICE_CHECK_VALID = 6,
    ICE_CHECK_NOMINATING = 7,
};
const char* ice_check_state_name(uint32 state);

// One candidate pair; both components share it.
class IceCheck {
public:
    IceCheck();
    ~IceCheck();

    IPaddr localAddr;
    uint16 localRtpPort = 0, localRtcpPort = 0;
    IPaddr remoteAddr;
    uint16 remoteRtpPort = 0, remoteRtcpPort = 0;
    uint64 rtpPairPriority = 0, rtcpPairPriority = 0;
    uint32 localRtpPriority = 0, localRtcpPriority = 0;
    uint32 creation = 0;
    uint32 state[2] = {ICE_CHECK_WAITING, ICE_CHECK_FROZEN};
    uint8 nominated[2] = {0, 0};
    uint8 transaction[2][16];
    uint8* request[2] = {nullptr, nullptr};
    unsigned requestLength[2] = {0, 0};
    uint8 retries[2] = {0, 0};
    uint8 relayed = 0;
    uint8 tcp = 0;
    ISocket* socket[2] = {nullptr, nullptr};
};

// A STUN server the channel resolved for gathering (port 0: not used).
struct IceStunTarget {
    IPaddr address;
    char name[256];
    uint32 port;
};

class Ice {
public:
    Ice(IInstanceLog* log, int interfaceIndex, int interfaceCount);
    virtual ~Ice();

    // Entry points.
    void iceInitialize(bool rtcpPresent, const uint8* fingerprint, unsigned fingerprintLength);
    void iceHostAddr(const IPaddr* address, uint8 type);
    void iceRelayGathered(const IPaddr* base, uint16 baseRtpPort, uint16 baseRtcpPort, const IPaddr* relayed,
                          uint16 relayedRtpPort, uint16 relayedRtcpPort);
    void iceAbortStun();
    void iceRewriteCredentials(const char* usr, const char* pwd);
    void Connect(const IceCandidateTable* remote, bool controlling, bool microsoft);
    int iceStunRecv(ISocket* socket, const IPaddr* remoteAddr, uint16 remotePort, const IPaddr* localAddr,
                    uint16 localPort, const uint8* message, unsigned length, uint16 turnChannel);
    void iceTimerOnTimeout();
    void iceAbortConnect(int reason);
    void iceLogCandidates();

    // Hooks answered by the channel.
    virtual ISocket* iceRtpSocket() = 0;
    virtual ISocket* iceRtcpSocket() = 0;
    virtual ISocket* iceRtpTcpSocket() = 0;
    virtual ISocket* iceRtpSocket6() = 0;
    virtual ISocket* iceRtcpSocket6() = 0;
    virtual ISocket* iceRtpTcpSocket6() = 0;
    virtual ISocket* iceTurnRtpSocket() = 0;
    virtual ISocket* iceTurnRtcpSocket() = 0;
    virtual void iceTimerStart(unsigned ms) = 0;
    virtual void iceTimerStop() = 0;
    virtual void iceInitialized(IceCandidateTable* local) = 0;
    virtual bool iceCandidateFound(uint8 type, const IPaddr* baseAddr, uint16 baseRtpPort, uint16 baseRtcpPort,
                                   const IPaddr* addr, uint16 rtpPort, uint16 rtcpPort, uint32 rtpPriority,
                                   uint32 rtcpPriority) = 0;
    virtual void IceConnected(const IPaddr* localAddr, uint16 localRtpPort, uint16 localRtcpPort,
                              const IPaddr* remoteAddr, uint16 remoteRtpPort, uint16 remoteRtcpPort, bool viaTurn,
                              const uint8* remoteFingerprint, unsigned remoteFingerprintLength,
                              bool controlling) = 0;
    virtual void iceSendto(ISocket* socket, const uint8* message, unsigned length, const IPaddr* remoteAddr,
                           uint16 remotePort, bool turn) = 0;
    virtual bool iceMayNominate() = 0;
    // The controlled side's counterpart: asked before the agent answers a
    // nomination (and so makes the pair the peer's selected one). The
    // session's agents share one media stream, which has one selected pair
    // and one DTLS association: only one of them may take nominations. An
    // agent on its own takes every one.
    virtual bool iceMayTakeNomination() { return true; }

    // Channel settings the agent reads.
    IPaddr iceLocalAddr;
    char iceLocalAddrText[64];
    uint16 iceLocalRtpPort = 0, iceLocalRtcpPort = 0;
    bool iceTurnOnly = false, iceNoHost = false, iceRtcpMux = false;
    uint8 iceStunSlow = 0;
    IceStunTarget iceStun[4];

    // Read by the channel and by tests.
    IceState iceState() const { return state; }
    bool iceControlling() const { return controlling; }
    const IceCandidateTable& iceLocalTable() const { return local; }
    // Dropped datagrams: not STUN, failing integrity, matching nothing.
    unsigned iceDropped = 0;

protected:
    IInstanceLog* iceLog;

private:
    struct GatherRequest {
        uint8 transaction[16];
        uint8* message = nullptr;
        unsigned length = 0;
    };
    struct GatherResult {
        IPaddr mapped, base;
        uint16 mappedRtp, mappedRtcp, localRtp, localRtcp;
    };

    void freeGatherRequests();
    void sendGatherRequests();
    bool gatherComplete(int target) const;
    bool gatherAnswer(ISocket* socket, const uint8* message, unsigned length);
    void closeStunGathering(int first, int second);
    void closeHostGathering();
    void closeRelayGathering(const IPaddr* base, uint16 baseRtp, uint16 baseRtcp, const IPaddr* relayed,
                             uint16 relayedRtp, uint16 relayedRtcp);
    void gatheringProgress();
    void startKeepalives();
    unsigned agentPlace() const;
    bool addCandidate(uint8 type, const IPaddr* addr, uint16 rtp, uint16 rtcp, const IPaddr* related, uint16 relRtp,
                      uint16 relRtcp, unsigned typePreference, unsigned base, bool report);

    // Checks.
    void startChecks(const IceCandidateTable* remote, bool isControlling, bool isMicrosoft);
    void clearChecks();
    void addCheck(IceCheck* check);
    void removeCheck(IceCheck* check);
    IceCheck* findCheck(int component, bool tcp, const IPaddr* localAddr, uint16 localPort, const IPaddr* remoteAddr,
                        uint16 remotePort);
    bool buildRequest(IceCheck* check, int component, bool useCandidate);
    void sendRequest(IceCheck* check, int component);
    void nextCheck();
    void conclude(bool turn);
    void switchRole();
    void switchToStunDraft2();
    void concludeIfNominated();
    uint64 pairPriority(uint32 localPriority, uint32 remotePriority) const;
    void recvResponse(IceCheck* check, int component, const uint8* message, unsigned length, bool turn);
    void recvRequest(ISocket* socket, int component, bool tcp, const IPaddr* remoteAddr, uint16 remotePort,
                     const IPaddr* localAddr, uint16 localPort, const uint8* message, unsigned length, bool turn);
    void answer(ISocket* socket, const uint8* transaction, unsigned code, const IPaddr* remoteAddr, uint16 remotePort,
                bool turn, bool integrity);
    void logChecks(const char* chosen, IceCheck* selected);
    // A check that arrives before Connect gave us the peer's candidates and
    // fragment is answered at once (the peer must not take our silence or an
    // error for a dead pair) and kept until Connect, then handled again as
    // the triggered check or peer-reflexive pair it stands for.
    struct EarlyRequest {
        ISocket* socket;
        int component;
        bool tcp, turn;
        IPaddr remoteAddr, localAddr;
        uint16 remotePort, localPort;
        bool nominating;
        std::vector<uint8> message;
    };
    void keepEarlyRequest(ISocket* socket, int component, bool tcp, const IPaddr* remoteAddr, uint16 remotePort,
                          const IPaddr* localAddr, uint16 localPort, const uint8* message, unsigned length,
                          bool turn, bool nominating);
    void replayEarlyRequests();
    bool otherEarlyNomination(int component, const IPaddr* remoteAddr, uint16 remotePort, const IPaddr* localAddr,
                              uint16 localPort) const;
    bool ownSocket(const ISocket* socket);

    IceState state = ICE_IDLE;
    IceCandidateTable local;
    IceCandidateTable remote;
    int interfaceIndex, interfaceCount;
    uint8 rtcpPresent = 0;
    uint8 hostGathered = 0, stunGathered = 0, relayGathered = 0;
    uint32 localPreferenceCounter = 0;
    GatherRequest gather[8];
    GatherResult results[4];
    unsigned gatherRounds = 0;

    // Connect before gathering ended: kept until it does.
    bool connectPending = false;
    IceCandidateTable pendingRemote;
    bool pendingControlling = false, pendingMicrosoft = false;

    bool controlling = false;
    uint8 roleSwitched = 0;
    uint8 microsoft = 0;
    uint64 tieBreaker = 0;
    std::vector<IceCheck*> checks;       // priority order
    std::vector<IceCheck*> prflxPending;
    uint8 prflxCount = 0;
    IceCheck* cursor = nullptr;
    IceCheck* nominatedCheck = nullptr;
    unsigned passSends = 0;
    // The waits of a controlled side for a nomination after its checks
    // ended: one when no check worked, more while a worked pair awaits the
    // peer's nomination.
    uint8 waited = 0;
    static constexpr uint8 CONTROLLED_NOMINATION_WAITS = 8;
    uint8 nominationSent = 0;

    std::vector<EarlyRequest> earlyRequests;
    // Early requests handled again: they were answered when they came.
    bool replaying = false;
    // While replaying: whether the kept request's nomination was answered.
    bool replayNominated = false;
    IPaddr selLocal, selRemote;
    uint16 selLocalRtp = 0, selLocalRtcp = 0, selRemoteRtp = 0, selRemoteRtcp = 0;
};
