// Datagrams into an ICE agent that is gathering or checking, in either role,
// with and without rtcp-mux. Some datagrams are built here with valid
// integrity (requests from the peer under our password, answers to the last
// request under the peer's), so the input reaches the check logic.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/ice/ice.h"
#include "media/ice/stun_message.h"
#include "runtime/debug.h"

using namespace IceStun;

namespace {

class Log : public IInstanceLog {
public:
    const char* GetLogName() override { return "fuzz"; }
    const char* GetLogDomain() override { return "fuzz"; }
};
Log silent;

// The two socket pointers are the addresses of tag bytes, distinct and non-null but with no object
// behind them. They serve only to be passed and compared; a call through one would run on garbage.
struct Agent : Ice {
    uint8 rtpTag, rtcpTag;
    ISocket* rtp = reinterpret_cast<ISocket*>(&rtpTag);
    ISocket* rtcp = reinterpret_cast<ISocket*>(&rtcpTag);
    bool mux;
    std::vector<uint8> last;
    explicit Agent(bool mux) : Ice(&silent, 1, 1), mux(mux) {}
    ISocket* iceRtpSocket() override { return rtp; }
    // Under mux there is no RTCP socket, and null says so. The IPv6 and TURN variants come through
    // here so that they agree.
    ISocket* iceRtcpSocket() override { return mux ? nullptr : rtcp; }
    ISocket* iceRtpTcpSocket() override { return nullptr; }
    ISocket* iceRtpSocket6() override { return rtp; }
    ISocket* iceRtcpSocket6() override { return iceRtcpSocket(); }
    ISocket* iceRtpTcpSocket6() override { return nullptr; }
    ISocket* iceTurnRtpSocket() override { return rtp; }
    ISocket* iceTurnRtcpSocket() override { return iceRtcpSocket(); }
    void iceTimerStart(unsigned) override {}
    void iceTimerStop() override {}
    void iceInitialized(IceCandidateTable* t) override
    {
        if (!t) return;
        // Op 2 below writes its requests with these same two strings. Change them in both places,
        // or those requests no longer match the agent's credentials.
        strcpy(t->usr, "LoCl");
        strcpy(t->pwd, "localpasswordlocalpass");
    }
    bool iceCandidateFound(uint8, const IPaddr*, uint16, uint16, const IPaddr*, uint16, uint16, uint32,
                           uint32) override
    {
        return true;
    }
    void IceConnected(const IPaddr*, uint16, uint16, const IPaddr*, uint16, uint16, bool, const uint8*, unsigned,
                      bool) override
    {
    }
    void iceSendto(ISocket*, const uint8* m, unsigned n, const IPaddr*, uint16, bool) override
    {
        // Ops 3 and 4 read the 16 transaction bytes at offset 4, hence the minimum of 20. Other
        // messages leave the last request in place.
        if (n >= 20 && get16(m) == BINDING_REQUEST) last.assign(m, m + n);
    }
    bool iceMayNominate() override { return true; }
};

const char* const REMOTE_USR = "ReMo";
const char* const REMOTE_PWD = "remotepasswordremotepw";

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    debug->logging = false;     // the codec reports refused answers on the global sink
    if (size < 1) return 0;
    uint8 mode = data[0];
    data++, size--;
    // One bit each: a mode of 5, for example, is mux and checking, with the agent controlled and
    // not slow.
    bool mux = mode & 1, controlling = mode & 2, checking = mode & 4, slow = mode & 8;
    Agent a(mux);
    a.iceLocalAddr = IPaddr::FromV4(10, 0, 0, 1);
    strcpy(a.iceLocalAddrText, "10.0.0.1");
    a.iceLocalRtpPort = 4000;
    a.iceLocalRtcpPort = mux ? 0 : 4001;
    a.iceRtcpMux = mux;
    a.iceStunSlow = slow;
    a.iceStun[0].address = IPaddr::FromV4(10, 0, 0, 9);
    a.iceStun[0].port = 3478;
    a.iceStun[2].address = IPaddr::FromV4(10, 0, 0, 8);
    a.iceStun[2].port = 3478;
    a.iceInitialize(!mux, nullptr, 0);
    const IPaddr host = IPaddr::FromV4(10, 0, 0, 1);
    a.iceHostAddr(&host, ICE_HOST);
    const IPaddr relayed = IPaddr::FromV4(10, 0, 0, 7);
    a.iceRelayGathered(&host, 4000, 4001, &relayed, 50000, 50001);
    IceCandidateTable remote;
    // The second entry gets no RTCP port or priority below and the first no type, so these keep
    // what clear() leaves.
    remote.clear();
    strcpy(remote.usr, REMOTE_USR);
    strcpy(remote.pwd, REMOTE_PWD);
    remote.count = 2;
    remote.entries[0].address = IPaddr::FromV4(10, 0, 0, 2);
    remote.entries[0].rtpPort = 5000;
    remote.entries[0].rtcpPort = mux ? 0 : 5001;
    remote.entries[0].rtpPriority = 2130706431;
    remote.entries[0].rtcpPriority = 2130706430;
    remote.entries[1].address = IPaddr::FromV4(10, 0, 0, 3);
    remote.entries[1].rtpPort = 6000;
    remote.entries[1].rtpPriority = 1694498815;
    remote.entries[1].type = ICE_SRFLX;
    // Without this bit the agent stays as gathering left it until an op 6 connects it, then with
    // no iceAbortStun() before.
    if (checking) {
        a.iceAbortStun();
        a.Connect(&remote, controlling, false);
    }
    const IPaddr sources[3] = {IPaddr::FromV4(10, 0, 0, 2), IPaddr::FromV4(10, 0, 0, 3), IPaddr::FromV4(10, 0, 0, 9)};
    const uint16 ports[3] = {5000, 5001, 6000};
    while (size >= 3) {
        uint8 op = data[0];
        // Each record is an op byte, a ten-bit length with its low byte first, and the body.
        // Length bytes 02 01 give 258, cut to what is left of the input.
        unsigned len = unsigned(data[1]) | (unsigned(data[2] & 3) << 8);
        data += 3, size -= 3;
        if (len > size) len = unsigned(size);
        const uint8* body = data;
        data += len, size -= len;
        // Taken from the members, not from iceRtcpSocket(), so datagrams can arrive on the RTCP
        // socket under mux too.
        ISocket* socket = (op & 0x10) ? a.rtcp : a.rtp;
        const IPaddr& src = sources[(op >> 5) % 3];
        uint16 port = ports[(op >> 5) % 3];
        const IPaddr local = (op & 0x80) ? relayed : host;
        uint16 localPort = (op & 0x80) ? 50000 : (op & 0x10) ? 4001 : 4000;
        uint16 turn = (op & 0x80) ? 0x4000 : 0;
        std::vector<uint8> m;
        unsigned n = 0;
        uint8* built = nullptr;
        switch (op & 0x0f) {
        case 0:
        case 1:
            // iceTimerStart() does nothing here, so a timeout comes only from these ops, at any
            // point between datagrams.
            a.iceTimerOnTimeout();
            break;
        case 2: {
            // A request from the peer that passes integrity.
            uint8 t[16];
            newTransaction(t);
            uint64 tie = 0;
            // Up to eight bytes, the first highest: 01 02 gives 0x0102. The same bytes also set
            // the other arguments, and an empty body falls back to fixed values.
            for (unsigned i = 0; i < len && i < 8; i++) tie = (tie << 8) | body[i];
            built = writeRequest(t, REMOTE_USR, "LoCl", "localpasswordlocalpass", len ? body[0] * 0x1010101u : 1,
                                 len > 1 && (body[1] & 1), tie, len > 2 && (body[2] & 1), &n, len > 3 && (body[3] & 1));
            break;
        }
        case 3:
            // A success answer to the last request, under the peer's password.
            if (a.last.size() >= 20) {
                // Offset 4 skips the type and length, leaving the transaction the answer must
                // repeat. Before the agent has sent a request, this op does nothing.
                built = writeResponse(a.last.data() + 4, REMOTE_PWD, &host, localPort, &n, len && (body[0] & 1));
            }
            break;
        case 4:
            if (a.last.size() >= 20) {
                // Bytes 01 E7 give code 487. The low bit of a third byte leaves the password out.
                unsigned code = len >= 2 ? (unsigned(body[0]) << 8 | body[1]) : ERROR_ROLE_CONFLICT;
                built = writeErrorResponse(a.last.data() + 4, code, (len >= 3 && (body[2] & 1)) ? nullptr : REMOTE_PWD,
                                           &n);
            }
            break;
        case 5:
            a.iceAbortConnect(len ? body[0] % 4 : 0);
            break;
        case 6:
            a.Connect(&remote, controlling, len && (body[0] & 1));
            break;
        default:
            // Ops 7 to 15 pass the body as it is. The copy ends with the datagram, so a read past
            // it does not quietly land in the next record.
            m.assign(body, body + len);
            a.iceStunRecv(socket, &src, port, &local, localPort, m.data(), unsigned(m.size()), turn);
            break;
        }
        // Only ops 2 to 4 set this; the writers' buffer is ours to free with delete[] once the
        // agent has returned.
        if (built) {
            a.iceStunRecv(socket, &src, port, &local, localPort, built, n, turn);
            delete[] built;
        }
    }
    return 0;
}
