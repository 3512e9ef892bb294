// The agent on its own, its hooks recorded: the rules that need no network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/ice/ice.h"
#include "media/ice/stun_message.h"
#include "runtime/debug.h"

using namespace IceStun;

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
    int timerMs = -1;
    bool connected = false;
    unsigned connectedPort = 1;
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
    void IceConnected(const IPaddr*, uint16 port, uint16, const IPaddr*, uint16, uint16, bool, const uint8*, unsigned,
                      bool) override
    {
        connected = true;
        connectedPort = port;
    }
    void iceSendto(ISocket*, const uint8* m, unsigned n, const IPaddr*, uint16, bool) override
    {
        sent.emplace_back(m, m + n);
    }
    bool iceMayNominate() override { return true; }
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

}
