// A small channel for the ICE agent and TURN client tests: UDP sockets (and a
// TCP connection to the TURN server, optionally through an HTTP proxy) on the
// event loop answering the agent's hooks and TurnUser, and a scenario runner
// that steps through conditions on one loop run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "media/ice/channel_servers.h"
#include "media/ice/ice.h"
#include "media/ice/stun_message.h"
#include "media/ice/turn.h"
#include "network/socket.h"
#include "runtime/address_text.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

namespace harness {

// Wall-clock milliseconds, so a change of the system clock shifts the deadlines and intervals
// built on it. The seconds are widened before the multiplication, and 12 s plus 345678 us gives
// 12345.
inline uint64_t nowMs()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

inline std::string text(const IPaddr& a)
{
    char buf[64];
    ip_address_to_text(buf, sizeof buf, &a, 0);
    return buf;
}

class SilentLog : public IInstanceLog {
public:
    const char* GetLogName() override { return "test"; }
    const char* GetLogDomain() override { return "test"; }
};

// Outlives every agent (their destructors log).
inline SilentLog* silentLog()
{
    static SilentLog log;
    return &log;
}

// Turns a loop timer into a callback. The ITimer holds a pointer to this object, so a Timer has to
// stay where it was built.
struct Timer final : UTimer {
    std::function<void()> fn;
    ITimer timer;
    Timer(IIoMux* iomux, std::function<void()> f) : fn(std::move(f)), timer(iomux, this) {}
    void TimerOnTimeout(ITimer*) override { fn(); }
};

// A socket descriptor on the loop; only its identity matters to the agent.
class FdSocket : public ISocket, public UIoContext {
public:
    // -1 means no descriptor, which the channel tests before it closes the RTCP socket or writes
    // to the TCP one.
    int fd = -1;
    std::function<void(bool, bool)> onEvent;
    // The ISocket calls do nothing here: the agent only hands the pointer back to iceSendto, which
    // sends on fd itself.
    void Connect(const char*, const char*) override {}
    void Bind(const char*, uint16_t) override {}
    void Listen() override {}
    void Accept(USocket*) override {}
    void Shutdown() override {}
    void Send(const void*, size_t) override {}
    void Recv(void*, size_t, bool) override {}
    void SetUser(USocket*, bool*, char**, char**) override {}
    void IoContextNotify(bool readable, bool writable) override
    {
        if (onEvent) onEvent(readable, writable);
    }
};

// IPv4 only. The four address bytes are already in network order and are copied as they are, while
// the port has to be swapped.
inline sockaddr_in sockaddrOf(const IPaddr& a, uint16_t port)
{
    sockaddr_in s = {};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    memcpy(&s.sin_addr, a.V4(), 4);
    return s;
}

// One message the agent handed to iceSendto, recorded even when the harness then drops it.
struct Sent {
    IPaddr to;
    uint16_t port;
    std::vector<uint8_t> data;
    bool turn;
    uint64_t at;
};

// Runs steps one after the other on one loop run: each is polled every 5 ms
// until it returns true; the loop ends after the last or at the deadline.
class Scenario {
public:
    // The tick timer captures this, so a Scenario must not be copied or moved. Nothing is polled
    // before run starts the timer.
    explicit Scenario(IIoMux* iomux) : iomux(iomux), tick(iomux, [this] { step(); })
    {
        debug->logging = false;     // the codec reports refused answers on the global sink
    }
    // A step is called again on each tick until it returns true and not after that, so any side
    // effect in it must bear repetition.
    std::vector<std::pair<std::string, std::function<bool()>>> steps;
    void add(const std::string& name, std::function<bool()> fn) { steps.emplace_back(name, std::move(fn)); }
    // "" when every step passed, else the name of the one that timed out.
    std::string run(unsigned deadlineMs)
    {
        // One deadline covers the whole run, not each step.
        deadline = nowMs() + deadlineMs;
        // The first poll happens inside the loop, since the timer only fires once Run is going.
        tick.timer.Start(0);
        iomux->Run();
        return failed;
    }

private:
    // Steps that already hold are passed in a single tick, so a chain of them costs no extra 5 ms
    // each. Index stays on the first step that returned false.
    void step()
    {
        while (index < steps.size() && steps[index].second()) index++;
        // Tested before the deadline, so a last step that passes late still counts as passed. An
        // empty list ends on the first tick.
        if (index == steps.size()) {
            iomux->OnShutdown();
            return;
        }
        if (nowMs() > deadline) {
            failed = "timed out at step: " + steps[index].first;
            iomux->OnShutdown();
            return;
        }
        // Each unfinished tick arms the next one. Both endings return before this line, so no poll
        // follows the shutdown.
        tick.timer.Start(5);
    }
    IIoMux* iomux;
    Timer tick;
    size_t index = 0;
    uint64_t deadline = 0;
    std::string failed;
};

// The media session's one-nominator flag, shared by its channels.
struct Session {
    // Set by the first channel that asks to nominate and not cleared by any channel.
    bool nominated = false;
};

// Connects the agent, up to two TURN clients and real sockets. Call start once, wait for
// initialized, give the peer's localTable to connect, then wait for connected. Everything after
// start runs from loop events and timers.
class Channel : public Ice, public TurnUser {
public:
    struct Config {
        const char* ip = "10.99.0.2";
        uint16_t rtpPort = 40000;
        // Leaves out the RTCP socket and the second TURN client; RTCP ports are then reported as
        // 0.
        bool rtcpMux = false;
        // Withholds the host address and also drops every message the agent sends outside TURN.
        bool turnOnly = false;
        // Withholds only the host address; direct sends still go out.
        bool noHost = false;
        // Passed to the agent as it is. For TURN, any nonzero value adds TURN_SLOW to the
        // allocations started over UDP.
        uint8_t stunSlow = 0;
        std::vector<std::pair<std::string, uint16_t>> stun;   // up to four, port 0 = unused slot
        const char* turnServer = nullptr;
        uint16_t turnPort = 3478;
        bool turnTcp = false;
        const char* proxy = nullptr;       // HTTP proxy for TURN over TCP
        uint16_t proxyPort = 8888;
        const char* turnUser = "alice";
        const char* turnPassword = "wonderland";
    };

    Channel(IIoMux* iomux, const Config& cfg, Session* session = nullptr)
        : Ice(silentLog(), 1, 1),
          iomux(iomux),
          cfg(cfg),
          session(session ? session : &ownSession),
          iceTimer(iomux, [this] { iceTimerOnTimeout(); }),
          turnTimerRtp(iomux, [this] { if (turnRtp) turnRtp->TimerOnTimeout(); }),
          turnTimerRtcp(iomux, [this] { if (turnRtcp) turnRtcp->TimerOnTimeout(); })
    {
        // Must be set before openUdp, which binds to this address.
        localAddr = ip_address_from_text(cfg.ip);
        rtp.fd = openUdp(cfg.rtpPort);
        rtp.onEvent = [this](bool r, bool) { if (r) readUdp(&rtp, 0); };
        iomux->FDAdd(rtp.fd, &rtp, false);
        if (!cfg.rtcpMux) {
            // RTCP takes the next port up, so RTP on 40000 puts RTCP on 40001.
            rtcp.fd = openUdp(uint16_t(cfg.rtpPort + 1));
            rtcp.onEvent = [this](bool r, bool) { if (r) readUdp(&rtcp, 1); };
            iomux->FDAdd(rtcp.fd, &rtcp, false);
        }
    }

    ~Channel() override
    {
        // The clients go first, while the sockets and timers their hooks use still exist.
        delete turnRtp;
        delete turnRtcp;
        closeTcp();
        iomux->FDClose(&rtp);
        if (rtcp.fd >= 0) iomux->FDClose(&rtcp);
    }

    // What the channel does when it starts.
    void start()
    {
        // The agent's address, ports and modes are filled in before iceInitialize starts gathering
        // with them.
        iceLocalAddr = localAddr;
        snprintf(iceLocalAddrText, sizeof iceLocalAddrText, "%s", cfg.ip);
        iceLocalRtpPort = cfg.rtpPort;
        iceLocalRtcpPort = cfg.rtcpMux ? 0 : uint16_t(cfg.rtpPort + 1);
        iceTurnOnly = cfg.turnOnly;
        iceNoHost = cfg.noHost;
        iceRtcpMux = cfg.rtcpMux;
        iceStunSlow = cfg.stunSlow;
        // Entries past the fourth are ignored.
        for (size_t i = 0; i < cfg.stun.size() && i < 4; i++) {
            iceStun[i].address = ip_address_from_text(cfg.stun[i].first.c_str());
            iceStun[i].port = cfg.stun[i].second;
        }
        iceInitialize(!cfg.rtcpMux, nullptr, 0);
        if (!cfg.noHost && !cfg.turnOnly) iceHostAddr(&localAddr, ICE_HOST);
        if (cfg.turnServer) {
            turnUsr = cfg.turnUser;
            turnPwd = cfg.turnPassword;
            // The context tells the clients apart in every TurnUser hook: null is RTP, non-null is
            // RTCP. It is compared but not dereferenced.
            turnRtp = new Turn(iomux, silentLog(), this, nullptr, 0);
            turnUsr = cfg.turnUser;
            turnPwd = cfg.turnPassword;
            turnRtp->serverAddr = ip_address_from_text(cfg.turnServer);
            turnRtp->serverPort = cfg.turnPort;
            if (!cfg.rtcpMux) {
                turnRtcp = new Turn(iomux, silentLog(), this, reinterpret_cast<void*>(1), 1);
                turnUsr = cfg.turnUser;
                turnPwd = cfg.turnPassword;
            }
            if (cfg.turnTcp) {
                // Over TCP the allocation cannot start yet; tcpEvent starts it once the
                // connection, and the proxy's tunnel if there is one, is up.
                turnRtp->turnTcpConnecting();
                connectTcp();
            }
            else {
                turnRtp->startAllocation(TURN_START_RTP | (cfg.stunSlow ? TURN_SLOW : 0));
            }
        }
        else {
            // A zero address with port 0 reports that the relay part has ended without a
            // candidate, the same report relayGathered makes after a failure.
            const IPaddr none = IPaddr::FromV4(0, 0, 0, 0);
            iceRelayGathered(&none, 0, 0, &none, 0, 0);
        }
    }

    // The peer's local table becomes our remote table.
    void connect(const IceCandidateTable& peerTable, bool controlling)
    {
        // A copy, because Connect takes a pointer to a table it may change and the caller's is
        // const.
        IceCandidateTable t = peerTable;
        if (turnRtp) {
            // Peers of an earlier connect are removed, then each candidate is bound before Connect
            // starts the checks that may go through the relay. A candidate without an RTCP port is
            // bound for RTP only.
            turnRtp->clearPeers();
            if (turnRtcp) turnRtcp->clearPeers();
            for (unsigned i = 0; i < t.count; i++) {
                turnRtp->bind(&t.entries[i].address, t.entries[i].rtpPort);
                if (turnRtcp && t.entries[i].rtcpPort) turnRtcp->bind(&t.entries[i].address, t.entries[i].rtcpPort);
            }
        }
        Connect(&t, controlling, false);
    }

    Turn* client(void* context) { return context ? turnRtcp : turnRtp; }

    // Hooks.
    ISocket* iceRtpSocket() override { return &rtp; }
    // Null under rtcpMux, as no RTCP socket was opened.
    ISocket* iceRtcpSocket() override { return cfg.rtcpMux ? nullptr : &rtcp; }
    ISocket* iceRtpTcpSocket() override { return nullptr; }
    // The harness opens IPv4 sockets only, so the IPv6 hooks return the same ones.
    ISocket* iceRtpSocket6() override { return &rtp; }
    ISocket* iceRtcpSocket6() override { return iceRtcpSocket(); }
    ISocket* iceRtpTcpSocket6() override { return nullptr; }
    // Stands for the component even when TURN runs over TCP: iceSendto compares this pointer to
    // choose the client.
    ISocket* iceTurnRtpSocket() override { return &rtp; }
    ISocket* iceTurnRtcpSocket() override { return iceRtcpSocket(); }
    void iceTimerStart(unsigned ms) override { iceTimer.timer.Start(ms); }
    void iceTimerStop() override { iceTimer.timer.Cancel(); }
    // Writes our credentials into the agent's own table first and copies it afterwards, so
    // localTable carries them to the peer. A null table leaves localTable empty, yet initialized
    // and gatheredAt are set in both cases.
    void iceInitialized(IceCandidateTable* table) override
    {
        initialized = true;
        if (table) {
            table->rtcpMux = cfg.rtcpMux;
            snprintf(table->usr, sizeof table->usr, "%s", usr.c_str());
            snprintf(table->pwd, sizeof table->pwd, "%s", pwd.c_str());
            localTable = *table;
        }
        else {
            localTable.clear();
        }
        gatheredAt = nowMs();
    }
    // Records type, address and base as one line of text with the RTP ports only. Returning true
    // accepts each candidate.
    bool iceCandidateFound(uint8 type, const IPaddr* base, uint16 baseRtp, uint16, const IPaddr* addr, uint16 rtpPort,
                           uint16, uint32, uint32) override
    {
        found.push_back(std::string(ice_candidate_type_name(type)) + " " + text(*addr) + ":" +
                        std::to_string(rtpPort) + " base " + text(*base) + ":" + std::to_string(baseRtp));
        return true;
    }
    // Also called when the checks end without a pair, so connected means concluded, not that a
    // path exists.
    void IceConnected(const IPaddr* l, uint16 lRtp, uint16 lRtcp, const IPaddr* r, uint16 rRtp, uint16 rRtcp,
                      bool viaTurn, const uint8*, unsigned, bool ctl) override
    {
        connected = true;
        result = text(*l) + ":" + std::to_string(lRtp) + "," + std::to_string(lRtcp) + " -> " + text(*r) + ":" +
                 std::to_string(rRtp) + "," + std::to_string(rRtcp);
        resultTurn = viaTurn;
        resultControlling = ctl;
        // A local RTP port of 0 marks an ending without a path.
        resultOk = lRtp != 0;
    }
    void iceSendto(ISocket* socket, const uint8* message, unsigned length, const IPaddr* to, uint16 port,
                   bool turn) override
    {
        // Recorded before any of the drops below, so sent and sentTo count attempts, not datagrams
        // on the wire.
        sent.push_back({*to, port, std::vector<uint8_t>(message, message + length), turn, nowMs()});
        // A STUN header is 20 bytes; anything shorter is not examined for its type.
        if (length >= 20 && IceStun::get16(message) == IceStun::BINDING_ERROR) errorsSent++;
        // Held requests are lost on the way, as on a lossy path.
        if (holdRequests && length >= 20 && IceStun::get16(message) == IceStun::BINDING_REQUEST) return;
        if (turn) {
            Turn* c = socket == &rtcp ? turnRtcp : turnRtp;
            // Without a relayed port there is no allocation to send through, and the message is
            // dropped.
            if (c && c->relayedPort) c->stunSend(message, length, to, port);
            return;
        }
        if (cfg.turnOnly) return;
        // Valid because each socket hook that returns a socket returns one of this channel's
        // FdSockets.
        FdSocket* s = static_cast<FdSocket*>(socket);
        sockaddr_in sa = sockaddrOf(*to, port);
        sendto(s->fd, message, length, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    // Tests and takes the flag in one call. A second request is refused, even from the channel
    // that holds it.
    bool iceMayNominate() override
    {
        if (session->nominated) return false;
        session->nominated = true;
        return true;
    }

    // TurnUser.
    void TurnSend(void* context, const uint8* data, unsigned length) override
    {
        Turn* c = client(context);
        turnSends++;
        // Only the RTP client uses the TCP connection; the RTCP client sends by UDP from its own
        // socket even with turnTcp set.
        if (cfg.turnTcp && !context) {
            if (tcp.fd >= 0) {
                ssize_t ignored = write(tcp.fd, data, length);
                (void)ignored;
            }
            return;
        }
        sockaddr_in sa = sockaddrOf(c->serverAddr, c->serverPort);
        sendto(context ? rtcp.fd : rtp.fd, data, length, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    void TurnTimerStart(void* context, unsigned ms) override
    {
        (context ? turnTimerRtcp : turnTimerRtp).timer.Start(ms);
    }
    void TurnTimerStop(void* context) override { (context ? turnTimerRtcp : turnTimerRtp).timer.Cancel(); }
    // The two allocations run in sequence, because the RTCP one needs the reservation token the
    // RTP one received. With an RTCP client, the relay is reported only when that second
    // allocation ends.
    void TurnAllocated(void* context) override
    {
        allocated++;
        if (!context && turnRtcp) {
            turnRtcp->serverAddr = turnRtp->serverAddr;
            turnRtcp->serverPort = turnRtp->serverPort;
            memcpy(turnRtcp->reservationToken, turnRtp->reservationToken, 8);
            turnRtcp->startAllocation(TURN_START_RTCP | (cfg.stunSlow ? TURN_SLOW : 0));
            return;
        }
        relayGathered();
    }
    void TurnReleased(void*) override { released++; }
    void turnFailed(void*, unsigned code, const char* text) override
    {
        failCode = code;
        // A std::string must not be assigned a null pointer.
        failText = text ? text : "";
        failures++;
        relayGathered();
    }

    // Reached from success and failure alike, and reports nothing while either client is still
    // allocating. The RTP relay decides whether there is a candidate; the RTCP port is passed
    // along as it stands.
    void relayGathered()
    {
        if ((turnRtp && turnRtp->isAllocating()) || (turnRtcp && turnRtcp->isAllocating())) return;
        if (turnRtp && turnRtp->relayedPort) {
            iceRelayGathered(&localAddr, cfg.rtpPort, cfg.rtcpMux ? 0 : uint16_t(cfg.rtpPort + 1),
                             &turnRtp->relayedAddr, turnRtp->relayedPort, turnRtcp ? turnRtcp->relayedPort : 0);
        }
        else {
            const IPaddr none = IPaddr::FromV4(0, 0, 0, 0);
            iceRelayGathered(&none, 0, 0, &none, 0, 0);
        }
    }

    // Results.
    bool initialized = false, connected = false, resultOk = false, resultTurn = false, resultControlling = false;
    std::string result;
    std::vector<std::string> found;
    std::vector<Sent> sent;
    IceCandidateTable localTable = {};
    uint64_t gatheredAt = 0;
    unsigned errorsSent = 0, turnSends = 0, allocated = 0, released = 0, failures = 0, failCode = 0;
    std::string failText;
    std::vector<std::vector<uint8_t>> relayData;    // non-STUN ChannelData payloads
    // Read when gathering ends, so a test that wants other credentials sets them before that.
    std::string usr = "uSr1", pwd = "abcdefghijklmnopqrstuv";
    Turn* turnRtp = nullptr;
    Turn* turnRtcp = nullptr;
    // Separates the writable event that ends the connect from later ones.
    bool tcpUp = false;
    // Drops only binding requests; answers still go out.
    bool holdRequests = false;
    unsigned requestsWhileChecking = 0;    // the peer's checks that reached us in the checking state

    unsigned sentTo(const char* ip, uint16_t port) const
    {
        unsigned n = 0;
        IPaddr a = ip_address_from_text(ip);
        for (const Sent& s : sent)
            if (memcmp(s.to.b, a.b, 16) == 0 && s.port == port) n++;
        return n;
    }

    // Drops the TCP connection to the TURN server as a peer reset would.
    void killTcp()
    {
        if (tcp.fd < 0) return;
        // Linger on with a zero timeout makes the close send a reset and discard unsent data, so
        // it has to be set before closeTcp.
        linger l = {1, 0};
        setsockopt(tcp.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        closeTcp();
        // The closed descriptor raises no more events, so the client is told directly.
        if (turnRtp) turnRtp->turnTcpShutdown();
    }

private:
    int openUdp(uint16_t port)
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = sockaddrOf(localAddr, port);
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        // readUdp reads until recvfrom has nothing left, which would block the loop on a blocking
        // socket.
        iomux->FDUnblock(fd);
        return fd;
    }

    void readUdp(FdSocket* s, int component)
    {
        uint8_t buf[4096];
        for (;;) {
            sockaddr_in from = {};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(s->fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n <= 0) return;
            IPaddr src = IPaddr::FromV4(reinterpret_cast<const uint8_t*>(&from.sin_addr));
            uint16_t sport = ntohs(from.sin_port);
            Turn* c = component ? turnRtcp : turnRtp;
            // Peers and the TURN server share the socket, so the source address and port decide
            // where a datagram goes.
            if (c && memcmp(src.b, c->serverAddr.b, 16) == 0 && sport == c->serverPort) {
                fromServer(c, s, buf, unsigned(n));
                continue;
            }
            uint16_t port = uint16_t(cfg.rtpPort + component);
            // Counted before the agent gets the message, since handling it can change the state.
            if (n >= 20 && IceStun::get16(buf) == IceStun::BINDING_REQUEST && iceState() == ICE_CHECKING)
                requestsWhileChecking++;
            iceStunRecv(s, &src, sport, &localAddr, port, buf, unsigned(n), 0);
        }
    }

    void fromServer(Turn* c, FdSocket* s, const uint8_t* buf, unsigned n)
    {
        // STUN messages begin with two zero bits, so a first byte from 0x40 to 0x7f marks
        // ChannelData: a two-byte channel, a two-byte length, then the payload.
        if (n >= 4 && buf[0] >= 0x40 && buf[0] <= 0x7f) {
            uint16_t channel = IceStun::get16(buf), len = IceStun::get16(buf + 2);
            // A length of 100 needs at least 104 bytes. More is accepted, as the payload may be
            // padded.
            if (4u + len > n) return;
            IPaddr peer;
            uint16_t peerPort;
            if (!c->peerOfChannel(channel, &peer, &peerPort)) return;
            // The payload is presented as if it came from the peer to the relayed address. A
            // return of 0 means it was not STUN, and it is kept as relayed data.
            if (!iceStunRecv(s, &peer, peerPort, &c->relayedAddr, c->relayedPort, buf + 4, len, channel))
                relayData.emplace_back(buf + 4, buf + 4 + len);
            return;
        }
        c->iceTurnRecv(s, &c->serverAddr, c->serverPort, &localAddr, cfg.rtpPort, buf, n);
    }

    void connectTcp()
    {
        tcp.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local = sockaddrOf(localAddr, 0);
        bind(tcp.fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        // Has to precede connect, so that connect returns at once and its outcome arrives as a
        // writable event.
        iomux->FDUnblock(tcp.fd);
        sockaddr_in sa = cfg.proxy ? sockaddrOf(ip_address_from_text(cfg.proxy), cfg.proxyPort)
                                   : sockaddrOf(ip_address_from_text(cfg.turnServer), cfg.turnPort);
        ::connect(tcp.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        tunnel = cfg.proxy != nullptr;
        tcp.onEvent = [this](bool r, bool w) { tcpEvent(r, w); };
        // The last argument asks for writable events too, needed only until the connect ends.
        iomux->FDAdd(tcp.fd, &tcp, true);
    }

    // Does nothing when already closed, so the destructor can call it after any failure path.
    void closeTcp()
    {
        if (tcp.fd < 0) return;
        iomux->FDClose(&tcp);
        tcp.fd = -1;
    }

    void tcpEvent(bool readable, bool writable)
    {
        if (writable && !tcpUp) {
            int err = 0;
            socklen_t el = sizeof err;
            // Writable only says the connect has ended; SO_ERROR says whether it succeeded.
            getsockopt(tcp.fd, SOL_SOCKET, SO_ERROR, &err, &el);
            if (err) {
                closeTcp();
                turnRtp->turnTcpShutdown();
                return;
            }
            tcpUp = true;
            // An idle connected socket is nearly always writable, so leaving write events on would
            // keep waking the loop.
            iomux->FDReAdd(&tcp, false);
            if (tunnel) {
                char req[600];
                unsigned n = turn_tunnel_request(req, sizeof req, cfg.turnServer, cfg.turnPort);
                ssize_t ignored = write(tcp.fd, req, n);
                (void)ignored;
            }
            else {
                turnRtp->startAllocation(TURN_START_RTP);
            }
            return;
        }
        if (!readable) return;
        unsigned room;
        uint8_t* into = stream.space(&room);
        // A full buffer gives 0 and is handled like a closed connection.
        ssize_t n = room ? read(tcp.fd, into, room) : 0;
        if (n <= 0) {
            closeTcp();
            turnRtp->turnTcpShutdown();
            return;
        }
        stream.received(unsigned(n));
        if (tunnel) {
            // 0 means the proxy's answer is still incomplete, a negative value that it cannot be
            // used, a positive one the length of its header.
            int header = turn_tunnel_response(stream.data(), stream.size());
            if (header == 0) return;
            if (header < 0) {
                closeTcp();
                turnRtp->turnTcpShutdown();
                return;
            }
            tunnel = false;
            // Only the header is removed; bytes that followed it in the same read stay as the
            // start of the TURN stream.
            stream.skip(unsigned(header));
            turnRtp->startAllocation(TURN_START_RTP);
        }
        // One read can hold several frames or part of one, so complete frames are handled until
        // none is left and the rest waits for more data.
        for (;;) {
            unsigned length;
            bool broken;
            const uint8_t* frame = stream.frame(&length, &broken);
            if (broken) {
                closeTcp();
                turnRtp->turnTcpShutdown();
                return;
            }
            if (!frame) return;
            fromServer(turnRtp, &tcp, frame, length);
            // Released only after fromServer is done, since frame points to data held by the
            // stream.
            stream.consumed(length);
        }
    }

    IIoMux* iomux;
    Config cfg;
    Session ownSession;
    Session* session;
    IPaddr localAddr;
    FdSocket rtp, rtcp, tcp;
    Timer iceTimer, turnTimerRtp, turnTimerRtcp;
    // True from the connect through a proxy until its answer has been accepted; incoming bytes are
    // not TURN frames before that.
    bool tunnel = false;
    TurnTcpStream stream;
};

}
