// The agent on its own, its hooks recorded: the rules that need no network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/ice/ice.h"
#include "media/ice/stun_message.h"
#include "runtime/debug.h"
#include "stun_test_helpers.h"

using namespace IceStun;
using stun_test::attribute;

namespace {

class Log : public IInstanceLog {
public:
    const char* GetLogName() override { return "test"; }
    const char* GetLogDomain() override { return "test"; }
};
Log silent;

struct Agent : Ice {
    uint8 tag;
    ISocket* rtp = reinterpret_cast<ISocket*>(&tag);
    std::vector<std::vector<uint8>> sent;
    std::vector<uint16> sentPort;
    int timerMs = -1;
    bool connected = false;
    unsigned connectedPort = 1;
    unsigned connectedRemotePort = 0;
    bool mayTake = true;   // the session's answer to iceMayTakeNomination
    Agent() : Ice(&silent, 1, 1)
    {
        iceLocalAddr = IPaddr::FromV4(10, 0, 0, 1);
        strcpy(iceLocalAddrText, "10.0.0.1");
        iceLocalRtpPort = 4000;
        iceRtcpMux = true;
    }
    ISocket* iceRtpSocket() override { return rtp; }
    ISocket* iceRtcpSocket() override { return nullptr; }
    ISocket* iceRtpTcpSocket() override { return nullptr; }
    ISocket* iceRtpSocket6() override { return rtp; }
    ISocket* iceRtcpSocket6() override { return nullptr; }
    ISocket* iceRtpTcpSocket6() override { return nullptr; }
    ISocket* iceTurnRtpSocket() override { return rtp; }
    ISocket* iceTurnRtcpSocket() override { return nullptr; }
    void iceTimerStart(unsigned ms) override { timerMs = int(ms); }
    void iceTimerStop() override { timerMs = -1; }
    void iceInitialized(IceCandidateTable* t) override
    {
        if (!t) return;
        strcpy(t->usr, "LoCl");
        strcpy(t->pwd, "localpasswordlocalpass");
    }
    bool iceCandidateFound(uint8, const IPaddr*, uint16, uint16, const IPaddr*, uint16, uint16, uint32,
                           uint32) override
    {
        return true;
    }
    void IceConnected(const IPaddr*, uint16 port, uint16, const IPaddr*, uint16 remotePort, uint16, bool,
                      const uint8*, unsigned, bool) override
    {
        connected = true;
        connectedPort = port;
        connectedRemotePort = remotePort;
    }
    void iceSendto(ISocket*, const uint8* m, unsigned n, const IPaddr*, uint16 port, bool) override
    {
        sent.emplace_back(m, m + n);
        sentPort.push_back(port);
    }
    bool iceMayNominate() override { return true; }
    bool iceMayTakeNomination() override { return mayTake; }
};

IceCandidateTable peer(const char* usr = "ReMo")
{
    IceCandidateTable t;
    t.clear();
    snprintf(t.usr, sizeof t.usr, "%s", usr);
    strcpy(t.pwd, "remotepasswordremotepw");
    t.count = 1;
    t.entries[0].address = IPaddr::FromV4(10, 0, 0, 2);
    t.entries[0].rtpPort = 5000;
    t.entries[0].rtpPriority = 2130706431;
    return t;
}

void gather(Agent& a, bool withStun)
{
    if (withStun) {
        a.iceStun[0].address = IPaddr::FromV4(10, 0, 0, 9);
        a.iceStun[0].port = 3478;
    }
    a.iceInitialize(false, nullptr, 0);
    const IPaddr none = IPaddr::FromV4(0, 0, 0, 0);
    a.iceHostAddr(&a.iceLocalAddr, ICE_HOST);
    a.iceRelayGathered(&none, 0, 0, &none, 0, 0);
}

// A Connect while gathering runs keeps the peer's table and the checks start
// once gathering has ended.
TEST(IceChecks, ConnectDuringGatheringStartsWhenGatheringEnds)
{
    Agent a;
    gather(a, true);
    ASSERT_EQ(a.iceState(), ICE_GATHERING);
    IceCandidateTable t = peer();
    a.Connect(&t, true, false);
    EXPECT_EQ(a.iceState(), ICE_GATHERING);
    a.iceAbortStun();
    EXPECT_EQ(a.iceState(), ICE_CHECKING);
    EXPECT_EQ(a.timerMs, 0);
    a.sent.clear();
    a.iceTimerOnTimeout();
    ASSERT_EQ(a.sent.size(), 1u);
    EXPECT_EQ(get16(a.sent[0].data()), BINDING_REQUEST);
}

// A remote user fragment that cannot fit a request ends the checks at once
// without a pair.
TEST(IceChecks, OverlongRemoteUserFragmentEndsWithoutPair)
{
    Agent a;
    gather(a, false);
    IceCandidateTable t = peer(std::string(200, 'u').c_str());
    a.Connect(&t, true, false);
    EXPECT_TRUE(a.connected);
    EXPECT_EQ(a.connectedPort, 0u);
    EXPECT_EQ(a.iceState(), ICE_CONCLUDED);
}

// A 487 switches the role only when its integrity passes under the peer's
// password.
TEST(IceChecks, RoleConflictAnswerNeedsIntegrity)
{
    Agent a;
    gather(a, false);
    IceCandidateTable t = peer();
    a.Connect(&t, true, false);
    a.iceTimerOnTimeout();
    ASSERT_FALSE(a.sent.empty());
    const std::vector<uint8> request = a.sent.back();
    const IPaddr from = IPaddr::FromV4(10, 0, 0, 2);
    for (const char* key : {static_cast<const char*>(nullptr), "wrongpasswordwrongpass"}) {
        unsigned n = 0;
        uint8* m = writeErrorResponse(request.data() + 4, ERROR_ROLE_CONFLICT, key, &n);
        EXPECT_EQ(a.iceStunRecv(a.rtp, &from, 5000, &a.iceLocalAddr, 4000, m, n, 0), 1);
        delete[] m;
        EXPECT_TRUE(a.iceControlling()) << (key ? key : "without integrity");
    }
    EXPECT_EQ(a.iceDropped, 2u);
    unsigned n = 0;
    uint8* m = writeErrorResponse(request.data() + 4, ERROR_ROLE_CONFLICT, "remotepasswordremotepw", &n);
    a.iceStunRecv(a.rtp, &from, 5000, &a.iceLocalAddr, 4000, m, n, 0);
    delete[] m;
    EXPECT_FALSE(a.iceControlling());
    EXPECT_EQ(a.iceState(), ICE_CHECKING);
}

// Requests: an unauthenticated one gets a 401 without integrity, a broken
// one nothing.
TEST(IceChecks, UnauthenticatedRequests)
{
    Agent a;
    gather(a, false);
    IceCandidateTable t = peer();
    a.Connect(&t, false, false);
    const IPaddr from = IPaddr::FromV4(10, 0, 0, 2);
    uint8 tr[16];
    newTransaction(tr);
    unsigned n = 0;
    uint8* m = writeRequest(tr, "ReMo", "LoCl", "not-our-password-at-all", 1, true, 1, false, &n, false);
    a.sent.clear();
    a.iceStunRecv(a.rtp, &from, 5000, &a.iceLocalAddr, 4000, m, n, 0);
    ASSERT_EQ(a.sent.size(), 1u);
    unsigned code = 0;
    EXPECT_TRUE(readErrorResponse(a.sent[0].data(), unsigned(a.sent[0].size()), tr, nullptr, &code, false));
    EXPECT_EQ(code, ERROR_UNAUTHORIZED);
    EXPECT_FALSE(readErrorResponse(a.sent[0].data(), unsigned(a.sent[0].size()), tr, "localpasswordlocalpass", &code,
                                   false));
    // The same request cut short is no STUN message at all.
    a.sent.clear();
    EXPECT_EQ(a.iceStunRecv(a.rtp, &from, 5000, &a.iceLocalAddr, 4000, m, n - 4, 0), 0);
    EXPECT_TRUE(a.sent.empty());
    delete[] m;
}

uint64 tieBreakerOf(const std::vector<uint8>& m)
{
    const uint8* v = attribute(m, ATTR_ICE_CONTROLLING);
    if (!v) v = attribute(m, ATTR_ICE_CONTROLLED);
    return v ? (uint64(get32(v)) << 32) | get32(v + 4) : 0;
}

const IPaddr peerAddr = IPaddr::FromV4(10, 0, 0, 2);

// A request of the peer's ("LoCl:" from), keyed with our password, from
// 10.0.0.2:port.
void peerRequest(Agent& a, uint16 port, bool controlling, uint64 tie, bool nominate, const char* to = "LoCl",
                 uint8* transaction = nullptr)
{
    uint8 tr[16];
    newTransaction(tr);
    if (transaction) memcpy(transaction, tr, 16);
    unsigned n = 0;
    uint8* m = writeRequest(tr, "ReMo", to, "localpasswordlocalpass", 0x6e0001ff, controlling, tie, nominate, &n, false);
    a.iceStunRecv(a.rtp, &peerAddr, port, &a.iceLocalAddr, 4000, m, n, 0);
    delete[] m;
}

// The peer's success answer to one of our requests.
void peerAnswer(Agent& a, const std::vector<uint8>& request, uint16 port = 5000)
{
    unsigned n = 0;
    uint8* m = writeResponse(request.data() + 4, "remotepasswordremotepw", &a.iceLocalAddr, 4000, &n, false);
    a.iceStunRecv(a.rtp, &peerAddr, port, &a.iceLocalAddr, 4000, m, n, 0);
    delete[] m;
}

// What the agent answered to the request with this transaction: 0 for a
// success under our password, the error code, or ~0 for nothing.
unsigned answerTo(const Agent& a, const uint8* transaction)
{
    for (const std::vector<uint8>& m : a.sent) {
        if (m.size() < 20 || memcmp(m.data() + 4, transaction, 16) != 0) continue;
        IPaddr mapped;
        uint16 port = 0;
        if (readResponse(m.data(), unsigned(m.size()), "localpasswordlocalpass", transaction, &mapped, &port, false))
            return 0;
        unsigned code = 0;
        if (readErrorResponse(m.data(), unsigned(m.size()), transaction, nullptr, &code, false)) return code;
    }
    return ~0u;
}

// An unanswered check is sent again on every pass, 100 times after the
// first: a peer that answers only the 10th (or the 101st) request still
// connects, and a check nobody answers fails after its 101st send. Both
// roles; the controlled side gets the peer's nomination once it has its
// answer.
TEST(IceChecks, UnansweredCheckRetransmittedOnItsFullSchedule)
{
    for (bool controlling : {true, false}) {
        for (unsigned answerAt : {1u, 10u, 101u, 0u}) {
            std::string row = std::string(controlling ? "controlling" : "controlled") + ", answered at send " +
                              std::to_string(answerAt);
            Agent a;
            gather(a, false);
            IceCandidateTable t = peer();
            a.Connect(&t, controlling, false);
            std::vector<uint8> check;    // the first request
            unsigned sends = 0;
            bool answered = false, nominationSent = false;
            for (unsigned step = 0; step < 5000 && !a.connected && a.timerMs >= 0; step++) {
                size_t from = a.sent.size();
                a.iceTimerOnTimeout();
                for (size_t i = from; i < a.sent.size(); i++) {
                    std::vector<uint8> m = a.sent[i];
                    if (get16(m.data()) != BINDING_REQUEST) continue;
                    if (attribute(m, ATTR_USE_CANDIDATE)) {
                        peerAnswer(a, m);
                        continue;
                    }
                    if (check.empty()) check = m;
                    if (memcmp(m.data() + 4, check.data() + 4, 16) != 0) continue;
                    if (++sends == answerAt) {
                        peerAnswer(a, m);
                        answered = true;
                    }
                }
                if (!controlling && answered && !nominationSent) {
                    peerRequest(a, 5000, true, 1, true);
                    nominationSent = true;
                }
            }
            EXPECT_TRUE(a.connected) << row;
            EXPECT_EQ(a.connectedPort, answerAt ? 4000u : 0u) << row;
            EXPECT_EQ(sends, answerAt ? answerAt : 101u) << row;
        }
    }
}

// Role conflicts decided by the tie-breakers (RFC 8445 7.3.1.1): both
// controlling, the larger or equal one answers 487 and stays, the smaller
// one switches; both controlled, the smaller one answers 487 and stays, the
// larger or equal one switches to controlling. The peer's tie-breaker is
// ours -1, equal and +1.
TEST(IceChecks, RoleConflictFollowsTheTieBreakers)
{
    struct {
        bool controlling;
        int delta;             // theirs = ours + delta
        bool answers487;
        bool endsControlling;
    } rows[] = {
        {true, -1, true, true},   {true, 0, true, true},    {true, 1, false, false},
        {false, -1, false, true}, {false, 0, false, true}, {false, 1, true, false},
    };
    for (auto& r : rows) {
        std::string row = std::string(r.controlling ? "both controlling" : "both controlled") + ", theirs = ours " +
                          (r.delta < 0 ? "- 1" : r.delta > 0 ? "+ 1" : "");
        Agent a;
        gather(a, false);
        IceCandidateTable t = peer();
        a.Connect(&t, r.controlling, false);
        a.iceTimerOnTimeout();
        ASSERT_FALSE(a.sent.empty()) << row;
        uint64 ours = tieBreakerOf(a.sent.back());
        ASSERT_NE(ours, 0u) << row;
        uint8 tr[16];
        peerRequest(a, 5000, r.controlling, ours + uint64(int64(r.delta)), false, "LoCl", tr);
        EXPECT_EQ(answerTo(a, tr), r.answers487 ? ERROR_ROLE_CONFLICT : 0u) << row;
        EXPECT_EQ(a.iceControlling(), r.endsControlling) << row;
        EXPECT_EQ(a.iceState(), ICE_CHECKING) << row;
    }
}

// A check that comes before Connect gave us the peer's candidates and
// fragment: answered at once when our half of USERNAME and the integrity
// under our password hold, and at Connect checked back at once (a known
// pair or a peer-reflexive one) without waiting for the paced list. A
// nomination answered early holds once our own check of the pair succeeds.
TEST(IceChecks, CheckBeforeTheCandidatesIsAnsweredAndTriggered)
{
    struct {
        const char* name;
        bool controlling;
        uint16 port;           // the peer's source port (5000 is its candidate)
        bool nominate;
    } rows[] = {
        {"controlling, known pair", true, 5000, false},
        {"controlled, known pair", false, 5000, false},
        {"controlled, peer-reflexive pair", false, 6000, false},
        {"controlled, nominated early", false, 5000, true},
    };
    for (auto& r : rows) {
        Agent a;
        gather(a, false);
        ASSERT_EQ(a.iceState(), ICE_GATHERED) << r.name;
        uint8 tr[16];
        peerRequest(a, r.port, !r.controlling, 7, r.nominate, "LoCl", tr);
        EXPECT_EQ(answerTo(a, tr), 0u) << r.name;
        // Another fragment of ours is still refused.
        uint8 wrong[16];
        peerRequest(a, r.port, !r.controlling, 7, false, "Nope", wrong);
        EXPECT_EQ(answerTo(a, wrong), ERROR_UNAUTHORIZED) << r.name;

        a.sent.clear();
        a.sentPort.clear();
        IceCandidateTable t = peer();
        a.Connect(&t, r.controlling, false);
        // Sent within Connect, before the agent's timer ran.
        std::vector<uint8> triggered;
        for (size_t i = 0; i < a.sent.size(); i++)
            if (get16(a.sent[i].data()) == BINDING_REQUEST && a.sentPort[i] == r.port) triggered = a.sent[i];
        ASSERT_FALSE(triggered.empty()) << r.name << ": no check sent back at Connect";
        EXPECT_EQ(answerTo(a, tr), ~0u) << r.name << ": answered twice";
        if (r.nominate) {
            peerAnswer(a, triggered, r.port);
            EXPECT_TRUE(a.connected) << r.name;
            EXPECT_EQ(a.connectedPort, 4000u) << r.name;
        }
    }
}

// The request the agent sent last to the peer's port, empty when none.
std::vector<uint8> lastRequestTo(const Agent& a, uint16 port)
{
    std::vector<uint8> found;
    for (size_t i = 0; i < a.sent.size(); i++)
        if (get16(a.sent[i].data()) == BINDING_REQUEST && a.sentPort[i] == port) found = a.sent[i];
    return found;
}

// A controlled agent answers the nomination of one pair only: the peer takes
// every answered nomination for a selected pair, and a stream has one. The
// peer's candidate is port 5000; port 6000 is a pair learnt from its checks.
// Whatever comes first (before Connect or after, known or peer-reflexive),
// a second pair's nomination stays unanswered and the agent concludes on the
// first.
TEST(IceChecks, OnlyOnePairsNominationIsAnswered)
{
    struct {
        const char* name;
        bool firstEarly;       // the first nomination comes before Connect
        uint16 first, second;  // the peer's source ports of the two nominations
    } rows[] = {
        {"both before Connect, known pair first", true, 5000, 6000},
        {"both before Connect, peer-reflexive first", true, 6000, 5000},
        {"after Connect, peer-reflexive first", false, 6000, 5000},
    };
    for (auto& r : rows) {
        Agent a;
        gather(a, false);
        IceCandidateTable t = peer();
        uint8 first[16], second[16];
        if (r.firstEarly) {
            peerRequest(a, r.first, true, 7, true, "LoCl", first);
            peerRequest(a, r.second, true, 7, true, "LoCl", second);
            a.Connect(&t, false, false);
        }
        else {
            a.Connect(&t, false, false);
            peerRequest(a, r.first, true, 7, true, "LoCl", first);
            // Our check of the known pair is answered before its nomination.
            a.iceTimerOnTimeout();
            std::vector<uint8> ours = lastRequestTo(a, 5000);
            ASSERT_FALSE(ours.empty()) << r.name;
            peerAnswer(a, ours, 5000);
            peerRequest(a, r.second, true, 7, true, "LoCl", second);
        }
        EXPECT_EQ(answerTo(a, first), 0u) << r.name;
        EXPECT_EQ(answerTo(a, second), ~0u) << r.name << ": a second pair's nomination was answered";
        // Our checks of both pairs are answered; the agent concludes on
        // the pair whose nomination it answered.
        for (int round = 0; round < 6 && !a.connected; round++) {
            for (uint16 port : {r.first, r.second}) {
                std::vector<uint8> ours = lastRequestTo(a, port);
                if (!ours.empty()) peerAnswer(a, ours, port);
            }
            if (!a.connected) a.iceTimerOnTimeout();
        }
        EXPECT_TRUE(a.connected) << r.name;
        EXPECT_EQ(a.connectedRemotePort, r.first) << r.name;
    }
}

// While another agent of the session holds the nomination, this one
// answers the peer's plain checks but none of its nominations, before or
// after Connect, and does not conclude on a pair the peer holds nominated.
TEST(IceChecks, NominationHeldByAnotherAgentIsNotAnswered)
{
    Agent a;
    a.mayTake = false;
    gather(a, false);
    uint8 early[16], plain[16], late[16];
    peerRequest(a, 5000, true, 7, true, "LoCl", early);
    IceCandidateTable t = peer();
    a.Connect(&t, false, false);
    a.iceTimerOnTimeout();
    std::vector<uint8> ours = lastRequestTo(a, 5000);
    ASSERT_FALSE(ours.empty());
    peerAnswer(a, ours, 5000);
    peerRequest(a, 5000, true, 7, false, "LoCl", plain);
    peerRequest(a, 5000, true, 7, true, "LoCl", late);
    EXPECT_EQ(answerTo(a, early), ~0u);
    EXPECT_EQ(answerTo(a, plain), 0u);
    EXPECT_EQ(answerTo(a, late), ~0u);
    EXPECT_FALSE(a.connected && a.connectedPort);
}

}

// A controlled agent whose check was answered waits for the peer's
// nomination past its first 2 s wait: a peer on a loaded host nominates
// late. Without a worked pair, or when no nomination ever comes, it still
// ends with no path. The nomination arrives after this many timer runs that
// sent nothing (0: never); each such run is one 2 s wait.
TEST(IceChecks, ControlledSideWaitsForALateNomination)
{
    struct {
        const char* name;
        bool answerOurCheck;
        unsigned nominateAfterWaits;
        bool connects;
    } rows[] = {
        {"nominated after one wait", true, 1, true},
        {"nominated after three waits", true, 3, true},
        {"nominated after seven waits", true, 7, true},
        {"never nominated", true, 0, false},
        {"our check unanswered", false, 0, false},
    };
    for (auto& r : rows) {
        Agent a;
        gather(a, false);
        IceCandidateTable t = peer();
        a.Connect(&t, false, false);
        unsigned waits = 0, runs = 0;
        for (; runs < 5000 && !a.connected && a.timerMs >= 0; runs++) {
            size_t from = a.sent.size();
            bool wait = a.timerMs >= 2000;
            if (wait) {
                waits++;
                if (r.nominateAfterWaits && waits == r.nominateAfterWaits) {
                    peerRequest(a, 5000, true, 1, true);
                    if (a.connected) break;
                }
            }
            a.iceTimerOnTimeout();
            for (size_t i = from; i < a.sent.size(); i++)
                if (r.answerOurCheck && get16(a.sent[i].data()) == BINDING_REQUEST) peerAnswer(a, a.sent[i]);
        }
        EXPECT_TRUE(a.connected) << r.name << ": the agent never concluded";
        EXPECT_EQ(a.connectedPort, r.connects ? 4000u : 0u) << r.name << " after " << waits << " waits";
    }
}
