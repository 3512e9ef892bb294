// One connectivity-check round, ours against libre's STUN codec: the peer
// builds a Binding request (USERNAME, PRIORITY, ICE-CONTROLLING,
// MESSAGE-INTEGRITY, FINGERPRINT); the receiver reads and verifies it, finds
// its check among the candidate pairs (the local candidates the agent
// gathers without STUN servers, times 10 remote ones) and builds the success response
// (XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY, FINGERPRINT); the peer reads and
// verifies that. Ours runs the receiver as the ICE agent itself; libre's
// side does the same steps with its encoder, decoder and checks and a plain
// array of 100 pairs, with the same credentials.
#include <arpa/inet.h>

#include <cstring>
#include <vector>

extern "C" {
#include <re_types.h>
#include <re_fmt.h>
#include <re_mem.h>
#include <re_mbuf.h>
#include <re_sa.h>
#include <re_list.h>
#include <re_tmr.h>
#include <re_stun.h>
#include <re_sys.h>
}

#include "bench/bench_compare.h"
#include "media/ice/ice.h"
#include "media/ice/stun_message.h"
#include "runtime/debug.h"

using namespace IceStun;

namespace {

// Short-term credentials of both ends. A check sent to the receiver is signed with LOCAL_PWD and
// so is the answer to it, which is why both sides of the benchmark use LOCAL_PWD as the key in
// both directions.
const char* const LOCAL_USR = "LoCl";
const char* const LOCAL_PWD = "localpasswordlocalpass";
const char* const REMOTE_USR = "ReMo";
const char* const REMOTE_PWD = "remotepasswordremotepw";

class Log : public IInstanceLog {
public:
    const char* GetLogName() override { return "bench"; }
    const char* GetLogDomain() override { return "bench"; }
};
// Passed by address to the agent, so it has to outlive it; at namespace scope it does.
Log silent;

// A controlled agent in the checking state with 10 local and 10 remote
// candidates; its answers are kept.
struct Agent : Ice {
    // Only the address of this byte matters: it stands in for a socket handle. There is no ISocket
    // behind it, so nothing may call through the pointer; the overrides here just return it or
    // ignore it.
    uint8 tag;
    ISocket* rtp = reinterpret_cast<ISocket*>(&tag);
    uint8 answer[512];
    unsigned answerLength = 0;
    Agent() : Ice(&silent, 1, 1) {}
    ISocket* iceRtpSocket() override { return rtp; }
    ISocket* iceRtcpSocket() override { return nullptr; }
    ISocket* iceRtpTcpSocket() override { return nullptr; }
    ISocket* iceRtpSocket6() override { return rtp; }
    ISocket* iceRtcpSocket6() override { return nullptr; }
    ISocket* iceRtpTcpSocket6() override { return nullptr; }
    ISocket* iceTurnRtpSocket() override { return rtp; }
    ISocket* iceTurnRtcpSocket() override { return nullptr; }
    // No timer ever runs, so the agent acts only inside the calls main makes and nothing
    // time-driven falls into a measured round.
    void iceTimerStart(unsigned) override {}
    void iceTimerStop() override {}
    // Fixed credentials are written into the agent's table so that requests built from LOCAL_USR
    // and LOCAL_PWD match it. The table pointer may be null, in which case there is nothing to
    // fill.
    void iceInitialized(IceCandidateTable* t) override
    {
        if (!t) return;
        strcpy(t->usr, LOCAL_USR);
        strcpy(t->pwd, LOCAL_PWD);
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
    // Takes the place of the network. Only a Binding response that fits the buffer is kept; other
    // messages the agent sends are dropped. A dropped answer leaves answerLength at 0, which the
    // round counts as a failure.
    void iceSendto(ISocket*, const uint8* m, unsigned n, const IPaddr*, uint16, bool) override
    {
        if (n <= sizeof answer && get16(m) == BINDING_RESPONSE) {
            memcpy(answer, m, n);
            answerLength = n;
        }
    }
    bool iceMayNominate() override { return true; }
};

// Gives 10.0.0.(1 + i), so localAddr(1) is 10.0.0.2. The libre side writes the same addresses as
// 0x0a000001 + l, and the two must stay in step.
IPaddr localAddr(int i)
{
    return IPaddr::FromV4(10, 0, 0, uint8(1 + i));
}

IPaddr remoteAddr(int i)
{
    return IPaddr::FromV4(10, 0, 1, uint8(1 + i));
}

// Addresses are held in network byte order, ports in host order; the search has to compare in the
// same form.
struct Pair {
    uint32 local, remote;
    uint16 localPort, remotePort;
};

}

int main(int argc, char** argv)
{
    BenchRounds bench("bench_stun", argc, argv);

    // Ours: the agent with its check list.
    Agent agent;
    agent.iceRtcpMux = true;
    agent.iceLocalAddr = localAddr(0);
    strcpy(agent.iceLocalAddrText, "10.0.0.1");
    agent.iceLocalRtpPort = 4000;
    agent.iceInitialize(false, nullptr, 0);
    // The most local candidates the agent gathers without STUN servers:
    // its own address, one more interface and a relayed one.
    IPaddr second = localAddr(1), relayed = localAddr(2);
    agent.iceHostAddr(&second, ICE_HOST);
    agent.iceRelayGathered(&second, 4000, 0, &relayed, 4000, 0);
    agent.iceAbortStun();
    IceCandidateTable remote;
    remote.clear();
    strcpy(remote.usr, REMOTE_USR);
    strcpy(remote.pwd, REMOTE_PWD);
    remote.count = 10;
    for (int i = 0; i < 10; i++) {
        remote.entries[i].address = remoteAddr(i);
        remote.entries[i].rtpPort = uint16(5000 + i);
        // Priorities fall with the index, so each entry's is distinct: entry 9, the source of the
        // measured checks, gets 2130706422, the lowest.
        remote.entries[i].rtpPriority = 2130706431u - unsigned(i);
    }
    agent.Connect(&remote, false, false);
    const IceCandidateTable& local = agent.iceLocalTable();
    IPaddr target = localAddr(1);
    uint16 targetPort = 4000;
    // Read after gathering has ended, and used to size libre's pair array, so both sides work with
    // the same number of local candidates.
    const unsigned localCount = local.count;
    printf("bench_stun: %u local x 10 remote candidates\n", localCount);
    IPaddr source = remoteAddr(9);

    unsigned rounds = 0, failures = 0;
    auto ours = [&] {
        uint8 t[16];
        newTransaction(t);
        unsigned n = 0;
        uint8* req = writeRequest(t, REMOTE_USR, LOCAL_USR, LOCAL_PWD, 1853824767u, true, 0x1122334455667788ull,
                                  false, &n, false);
        // Forgets the previous round's answer, so an agent that stays silent is counted as a
        // failure.
        agent.answerLength = 0;
        agent.iceStunRecv(agent.rtp, &source, 5009, &target, targetPort, req, n, 0);
        // The buffer from writeRequest belongs to the caller, and the agent needs it until
        // iceStunRecv returns.
        delete[] req;
        IPaddr mapped;
        uint16 port;
        // The order of the tests matters: port has a value to compare only once readResponse has
        // succeeded. It must be 5009, the source port the agent was told.
        if (!agent.answerLength ||
            !readResponse(agent.answer, agent.answerLength, LOCAL_PWD, t, &mapped, &port, false) || port != 5009)
            failures++;
        rounds++;
    };

    // libre: the same steps, the pairs in a plain array.
    std::vector<Pair> pairs;
    // Local index outermost, so the pair looked for (l = 1, r = 9) sits at index 1 * 10 + 9 = 19
    // and the search compares 20 entries.
    for (unsigned l = 0; l < localCount; l++)
        for (int r = 0; r < 10; r++)
            pairs.push_back({htonl(0x0a000001u + l), htonl(0x0a000101u + r), 4000, uint16(5000 + r)});
    struct mbuf* mb = mbuf_alloc(512);
    struct mbuf* rb = mbuf_alloc(512);
    const uint8_t* key = reinterpret_cast<const uint8_t*>(LOCAL_PWD);
    size_t keylen = strlen(LOCAL_PWD);
    // The receiver's name comes first: "LoCl:ReMo", 9 characters and the terminator, within the 16
    // bytes.
    char username[16];
    snprintf(username, sizeof username, "%s:%s", LOCAL_USR, REMOTE_USR);
    auto libre = [&] {
        uint8_t tid[STUN_TID_SIZE];
        rand_bytes(tid, sizeof tid);     // as libre's own STUN requests draw theirs
        uint32_t prio = 1853824767u;
        uint64_t tie = 0x1122334455667788ull;
        // The buffer is reused from round to round; without the rewind each request would be
        // appended to the one before.
        mbuf_rewind(mb);
        // The attribute count (3) must match the type and value pairs that follow, as they are
        // variadic. The key adds MESSAGE-INTEGRITY and the true adds FINGERPRINT.
        stun_msg_encode(mb, STUN_METHOD_BINDING, STUN_CLASS_REQUEST, tid, nullptr, key, keylen, true, 0x00, 3,
                        STUN_ATTR_USERNAME, username, STUN_ATTR_PRIORITY, &prio, STUN_ATTR_CONTROLLING, &tie);
        // Encoding leaves the position at the end of the message, and decoding reads from the
        // position.
        mb->pos = 0;
        struct stun_msg* msg = nullptr;
        bool ok = false;
        if (stun_msg_decode(&msg, mb, nullptr) == 0 && stun_msg_chk_mi(msg, key, keylen) == 0 &&
            stun_msg_chk_fingerprint(msg) == 0) {
            struct stun_attr* user = stun_msg_attr(msg, STUN_ATTR_USERNAME);
            struct stun_attr* pr = stun_msg_attr(msg, STUN_ATTR_PRIORITY);
            if (user && pr && strcmp(user->v.username, username) == 0) {
                uint32 la = htonl(0x0a000002), ra = htonl(0x0a00010a);
                const Pair* found = nullptr;
                for (const Pair& p : pairs)
                    if (p.local == la && p.remote == ra && p.localPort == 4000 && p.remotePort == 5009) {
                        found = &p;
                        break;
                    }
                if (found) {
                    struct sa src;
                    // sa_set_in takes the address in host order, unlike the htonl values compared
                    // above.
                    sa_set_in(&src, 0x0a00010a, 5009);
                    mbuf_rewind(rb);
                    // The response borrows its transaction ID from msg, so msg is released only
                    // after this block.
                    stun_msg_encode(rb, STUN_METHOD_BINDING, STUN_CLASS_SUCCESS_RESP, stun_msg_tid(msg), nullptr, key,
                                    keylen, true, 0x00, 1, STUN_ATTR_XOR_MAPPED_ADDR, &src);
                    rb->pos = 0;
                    struct stun_msg* resp = nullptr;
                    if (stun_msg_decode(&resp, rb, nullptr) == 0 && stun_msg_chk_mi(resp, key, keylen) == 0 &&
                        stun_msg_chk_fingerprint(resp) == 0 && memcmp(stun_msg_tid(resp), tid, STUN_TID_SIZE) == 0) {
                        struct stun_attr* x = stun_msg_attr(resp, STUN_ATTR_XOR_MAPPED_ADDR);
                        ok = x && sa_port(&x->v.xor_mapped_addr) == 5009;
                    }
                    // Still null if decoding failed, which mem_deref accepts; the same holds for
                    // msg below.
                    mem_deref(resp);
                }
            }
        }
        mem_deref(msg);
        // Every early way out of the nested checks leaves ok false and ends here, so a round
        // passes only if the whole exchange verified.
        if (!ok) failures++;
    };

    // Both sides run under the same BenchRate arguments, and each call of either lambda is one
    // full round.
    if (bench.Wants("STUN check round"))
        bench.Compare("STUN check round", "rounds/s", BENCH_HIGHER_IS_BETTER,
                      [&] { return BenchRate(0.3, 1, ours); },
                      {{"libre STUN codec", [&] { return BenchRate(0.3, 1, libre); }, 1.0}});
    mem_deref(mb);
    mem_deref(rb);
    // The count is shared by both sides, so the message does not tell which one failed; the exit
    // status comes from Finish alone.
    if (failures) fprintf(stderr, "bench_stun: %u rounds failed verification\n", failures);
    return bench.Finish();
}
