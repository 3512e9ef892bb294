// One libusrsctp endpoint over AF_CONN, driven in the calling thread (no
// timer thread: the owner advances its clock with usrsctp_handle_timers).
// Its packets go to `out`; packets for it go in through Input. It speaks the
// data channel establishment protocol itself, as a browser would: it answers
// DATA_CHANNEL_OPEN with DATA_CHANNEL_ACK and can send an OPEN.
//
// Header only: the SCTP interoperability test and the SCTP benchmark use it.
#pragma once

#if __has_include(<usrsctp.h>)
#include <usrsctp.h>
#define HAVE_USRSCTP 1

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

// Where packets addressed to an AF_CONN address go. Each peer is its own
// route unless several share one (and sort the packets by port).
struct UsrsctpRoute {
    std::function<void(const uint8_t*, size_t)> out;
};

class UsrsctpPeer : public UsrsctpRoute {
public:
    struct Message {
        uint32_t ppid;
        uint16_t sid;
        std::vector<uint8_t> data;
    };

    // Complete user messages (ppid other than 50), kept unless keepMessages
    // is cleared; counted always.
    std::vector<Message> received;
    bool keepMessages = true;
    // Called with every complete user message, whether kept or not.
    std::function<void(const uint8_t*, size_t)> onMessage;
    uint64_t messageCount = 0;
    bool up = false;               // SCTP_COMM_UP seen
    bool lost = false;             // SCTP_COMM_LOST (ABORT) seen
    bool shutdownComplete = false; // SCTP_SHUTDOWN_COMP seen
    bool shutdownEvent = false;    // the peer sent SHUTDOWN
    bool channelOpen = false;      // DCEP OPEN answered or ACK received
    int openStream = -1;           // stream of the OPEN received
    uint32_t closedByPeer = 0;     // the callback saw the end of the stream
    // Stream resets (RFC 6525) as the library reports them: the peer's
    // outgoing streams reset (our incoming), ours performed by the peer, and
    // requests of ours it denied or that failed.
    std::vector<uint16_t> incomingReset, outgoingReset, resetRefused;
    // As a browser does (RFC 8831 6.7): a stream the peer reset is reset in
    // answer, outside the library's callback (Flush).
    bool answerResets = true;
    // Outbound streams asked for in the INIT (0: the library's default).
    uint16_t outStreams = 0;
    // The stream Send uses, when set; otherwise that of the OPEN received,
    // or else of the last OPEN sent.
    int sendSid = -1;

    static void GlobalInit()
    {
        static bool done = false;
        if (done) return;
        done = true;
        usrsctp_init_nothreads(0, &UsrsctpPeer::ConnOutput, nullptr);
        usrsctp_sysctl_set_sctp_pr_enable(1);
        usrsctp_sysctl_set_sctp_ecn_enable(0);
    }

    // Packets this endpoint sends go to out, or to the shared route's.
    explicit UsrsctpPeer(uint16_t port = 5000, UsrsctpRoute* shared = nullptr)
        : port(port), address(shared ? shared : static_cast<UsrsctpRoute*>(this)), ownAddress(!shared)
    {
        GlobalInit();
    }
    ~UsrsctpPeer() { Close(); }
    UsrsctpPeer(const UsrsctpPeer&) = delete;
    UsrsctpPeer& operator=(const UsrsctpPeer&) = delete;

    // connect: start the association (client); otherwise listen for one.
    bool Open(bool connect, uint16_t remotePort = 5000)
    {
        remote = remotePort;
        if (ownAddress) usrsctp_register_address(address);
        registered = ownAddress;
        listener = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &UsrsctpPeer::Receive, nullptr, 0, this);
        if (!listener) return false;
        usrsctp_set_non_blocking(listener, 1);
        // The options WebRTC stacks set on their data channel sockets.
        const int on = 1;
        usrsctp_setsockopt(listener, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
        usrsctp_setsockopt(listener, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
        const uint16_t events[] = {SCTP_ASSOC_CHANGE, SCTP_SHUTDOWN_EVENT, SCTP_STREAM_RESET_EVENT};
        for (uint16_t t : events) {
            struct sctp_event ev;
            memset(&ev, 0, sizeof ev);
            ev.se_assoc_id = SCTP_ALL_ASSOC;
            ev.se_type = t;
            ev.se_on = 1;
            usrsctp_setsockopt(listener, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
        }
        // Stream resets for closing channels, as browsers ask for them.
        struct sctp_assoc_value reset;
        memset(&reset, 0, sizeof reset);
        reset.assoc_id = SCTP_ALL_ASSOC;
        reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
        usrsctp_setsockopt(listener, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
        if (outStreams) {
            struct sctp_initmsg init;
            memset(&init, 0, sizeof init);
            init.sinit_num_ostreams = outStreams;
            init.sinit_max_instreams = 65535;
            usrsctp_setsockopt(listener, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
        }
        struct sockaddr_conn local = Address(port);
        if (usrsctp_bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
        if (connect) {
            struct sockaddr_conn remote = Address(remotePort);
            int r = usrsctp_connect(listener, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
            if (r != 0 && errno != EINPROGRESS) return false;
            conn = listener;
            listener = nullptr;
        } else if (usrsctp_listen(listener, 1) != 0) {
            return false;
        }
        return true;
    }

    void Input(const uint8_t* data, size_t length) { usrsctp_conninput(address, data, length, 0); }

    // The socket of the association (accepting it first on a listener).
    struct socket* Conn()
    {
        if (!conn && listener && up) conn = usrsctp_accept(listener, nullptr, nullptr);
        return conn;
    }

    // User messages go as the channel type of the OPEN sent asks (by
    // default 0x81: unordered, never retransmitted); control messages are
    // ordered and reliable.
    bool Send(const void* data, size_t length, uint32_t ppid = 53, bool control = false)
    {
        struct socket* s = Conn();
        if (!s) return false;
        struct sctp_sendv_spa spa;
        memset(&spa, 0, sizeof spa);
        spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
        spa.sendv_sndinfo.snd_sid = uint16_t(sendSid >= 0 ? sendSid : openStream >= 0 ? openStream : stream);
        spa.sendv_sndinfo.snd_ppid = htonl(ppid);
        // A channel it opened goes as its OPEN asked.
        uint8_t channelType = this->channelType;
        uint32_t reliability = this->reliability;
        const auto opened = openedTypes.find(spa.sendv_sndinfo.snd_sid);
        if (opened != openedTypes.end()) {
            channelType = opened->second.first;
            reliability = opened->second.second;
        }
        if (!control) {
            if (channelType & 0x80) spa.sendv_sndinfo.snd_flags = SCTP_UNORDERED;
            if ((channelType & 0x7f) != 0) {
                spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
                spa.sendv_prinfo.pr_policy = (channelType & 0x7f) == 2 ? SCTP_PR_SCTP_TTL : SCTP_PR_SCTP_RTX;
                spa.sendv_prinfo.pr_value = reliability;
            }
        }
        return usrsctp_sendv(s, data, length, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0) == ssize_t(length);
    }

    // type: 0x00 reliable, 0x01 limited retransmissions, 0x02 limited
    // lifetime (ms); 0x80 added: unordered.
    bool SendOpen(uint16_t sid, uint8_t type = 0x81, uint32_t value = 0)
    {
        stream = sid;
        channelType = type;
        reliability = value;
        openedTypes[sid] = {type, value};
        const uint8_t open[12] = {3, type, 0, 0, uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                                  uint8_t(value), 0, 0, 0, 0};
        const int keep = sendSid;
        sendSid = sid;
        const bool sent = Send(open, sizeof open, 50, true);
        sendSid = keep;
        return sent;
    }

    // Closes the channel on sid as RFC 8831 6.7 says: resets its outgoing
    // stream (SCTP_RESET_STREAMS). 0, or the errno of the failure.
    int ResetStream(uint16_t sid)
    {
        struct socket* s = Conn();
        if (!s) return ENOTCONN;
        uint8_t buffer[sizeof(struct sctp_reset_streams) + sizeof(uint16_t)];
        memset(buffer, 0, sizeof buffer);
        struct sctp_reset_streams* r = reinterpret_cast<struct sctp_reset_streams*>(buffer);
        r->srs_flags = SCTP_STREAM_RESET_OUTGOING;
        r->srs_number_streams = 1;
        r->srs_stream_list[0] = sid;
        return usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RESET_STREAMS, r, sizeof buffer) == 0 ? 0 : errno;
    }
    // Whether this stream is the library's to open again: reset both ways.
    bool StreamFree(uint16_t sid) const
    {
        auto has = [sid](const std::vector<uint16_t>& v) {
            for (uint16_t x : v)
                if (x == sid) return true;
            return false;
        };
        return has(incomingReset) && has(outgoingReset);
    }
    void ForgetResets()
    {
        incomingReset.clear();
        outgoingReset.clear();
        resetRefused.clear();
    }

    // Sends a HEARTBEAT now (its own timer checks the wall clock, which a
    // simulated clock does not move).
    bool Heartbeat()
    {
        struct sctp_paddrparams pp;
        memset(&pp, 0, sizeof pp);
        struct sockaddr_conn a = Address(remote);
        memcpy(&pp.spp_address, &a, sizeof a);
        pp.spp_flags = SPP_HB_DEMAND;
        return usrsctp_setsockopt(Conn(), IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp) == 0;
    }

    // A graceful end (SHUTDOWN) or, with abort, an ABORT.
    void Shutdown() { usrsctp_shutdown(Conn(), SHUT_WR); }
    void Abort()
    {
        struct socket* s = Conn();
        struct linger l = {1, 0};
        usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        usrsctp_close(s);
        conn = nullptr;
    }

    // Ends at once (ABORT), so that the port is free for the next endpoint.
    void Close()
    {
        struct linger l = {1, 0};
        for (struct socket* s : {conn, listener})
            if (s) {
                usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                usrsctp_close(s);
            }
        conn = listener = nullptr;
        if (registered) usrsctp_deregister_address(address);
        registered = false;
    }

private:
    struct sockaddr_conn Address(uint16_t p)
    {
        struct sockaddr_conn a;
        memset(&a, 0, sizeof a);
        a.sconn_family = AF_CONN;
        a.sconn_port = htons(p);
        a.sconn_addr = address;
        return a;
    }

    static int ConnOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t)
    {
        UsrsctpRoute* r = static_cast<UsrsctpRoute*>(addr);
        if (r->out) r->out(static_cast<const uint8_t*>(buffer), length);
        return 0;
    }

    static int Receive(struct socket*, union sctp_sockstore, void* data, size_t length, struct sctp_rcvinfo info,
                       int flags, void* ulp)
    {
        UsrsctpPeer* p = static_cast<UsrsctpPeer*>(ulp);
        if (!data) {
            p->closedByPeer++;
            return 1;
        }
        const uint8_t* d = static_cast<const uint8_t*>(data);
        if (flags & MSG_NOTIFICATION) {
            p->Notification(d, length);
        } else {
            if (p->partial.empty() && (flags & MSG_EOR)) {
                p->Complete(ntohl(info.rcv_ppid), info.rcv_sid, d, length);
            } else {
                p->partial.insert(p->partial.end(), d, d + length);
                if (flags & MSG_EOR) {
                    p->Complete(ntohl(info.rcv_ppid), info.rcv_sid, p->partial.data(), p->partial.size());
                    p->partial.clear();
                }
            }
        }
        free(data);
        return 1;
    }

    void Notification(const uint8_t* d, size_t length)
    {
        if (length < 8) return;
        const union sctp_notification* n = reinterpret_cast<const union sctp_notification*>(d);
        if (n->sn_header.sn_type == SCTP_ASSOC_CHANGE) {
            switch (n->sn_assoc_change.sac_state) {
            case SCTP_COMM_UP: up = true; break;
            case SCTP_COMM_LOST: lost = true; break;
            case SCTP_SHUTDOWN_COMP: shutdownComplete = true; break;
            }
        } else if (n->sn_header.sn_type == SCTP_SHUTDOWN_EVENT) {
            shutdownEvent = true;
        } else if (n->sn_header.sn_type == SCTP_STREAM_RESET_EVENT) {
            const struct sctp_stream_reset_event& e = n->sn_strreset_event;
            const size_t count = (e.strreset_length - sizeof e) / sizeof(uint16_t);
            for (size_t i = 0; i < count && sizeof e + 2 * (i + 1) <= length; i++) {
                const uint16_t sid = e.strreset_stream_list[i];
                if (e.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
                    resetRefused.push_back(sid);
                } else if (e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
                    incomingReset.push_back(sid);
                    bool ours = false;
                    for (uint16_t x : outgoingReset) ours |= x == sid;
                    if (answerResets && !ours) pendingResets.push_back(sid);
                } else if (e.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
                    outgoingReset.push_back(sid);
                }
            }
        }
    }

    void Complete(uint32_t ppid, uint16_t sid, const uint8_t* d, size_t length)
    {
        if (ppid == 50) {
            if (length && d[0] == 3) {
                openStream = sid;
                pendingAck = true;   // sent by Flush, outside the library's callback
            } else if (length && d[0] == 2) {
                channelOpen = true;
            }
            return;
        }
        messageCount++;
        if (onMessage) onMessage(d, length);
        if (keepMessages) received.push_back(Message{ppid, sid, std::vector<uint8_t>(d, d + length)});
    }

public:
    // Work that must not run inside the library's callbacks.
    void Flush()
    {
        while (!pendingResets.empty() && Conn()) {
            const uint16_t sid = pendingResets.back();
            // Both closed at once: its own request, performed meanwhile,
            // was the answer.
            bool done = false;
            for (uint16_t x : outgoingReset) done |= x == sid;
            if (done) {
                pendingResets.pop_back();
                continue;
            }
            // Busy while a request of its own is out: tried again later.
            if (ResetStream(sid) != 0) break;
            pendingResets.pop_back();
        }
        if (pendingAck && Conn()) {
            const uint8_t ack[1] = {2};
            if (Send(ack, 1, 50, true)) {
                pendingAck = false;
                channelOpen = true;
            }
        }
    }

private:
    uint16_t port;
    void* address;
    bool ownAddress;
    uint16_t stream = 0;
    uint8_t channelType = 0x81;
    uint32_t reliability = 0;
    uint16_t remote = 5000;
    bool registered = false;
    bool pendingAck = false;
    struct socket* listener = nullptr;
    struct socket* conn = nullptr;
    std::vector<uint8_t> partial;
    std::vector<uint16_t> pendingResets;
    std::map<uint16_t, std::pair<uint8_t, uint32_t>> openedTypes;   // by stream: type, reliability
};

#endif
