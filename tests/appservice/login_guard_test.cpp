#include "appservice/login_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/iomux.h"

namespace {

using Clock = std::chrono::steady_clock;

// A login that counts its turns and ends the loop at its first.
struct Login : ULoginTurn {
    IIoMux* iomux = nullptr;
    unsigned turns = 0;
    void LoginTurn() override
    {
        turns++;
        if (iomux) iomux->OnShutdown();
    }
};

const LoginPeer GUESSER = LoginPeer::User(65534);
const LoginPeer PERSON = LoginPeer::User(1000);

bool Right(const char* p) { return !strcmp(p, "right"); }

class LoginGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        iomux = IIoMux::Create(true, 0);
        guard = std::make_unique<LoginGuard>(iomux);
        guard->Install();
    }
    void TearDown() override
    {
        guard.reset();
        delete iomux;
    }
    // A wrong password of peer, compared.
    void Wrong(const LoginPeer& peer) { EXPECT_EQ(guard->Check(peer, { "wrong" }, Right), nullptr); }
    // A clock of the test's own from now on.
    void OwnClock()
    {
        guard = std::make_unique<LoginGuard>(iomux, [this]() { return nowMs; });
        guard->Install();
    }

    IIoMux* iomux = nullptr;
    std::unique_ptr<LoginGuard> guard;
    uint64 nowMs = 1000000;
};

// However many logins ask while one waits, one waits: the rest are refused
// and nothing of theirs is kept. The waiting one gets its turn after the
// back-off; one that goes away while it waits frees the turn for the next.
TEST_F(LoginGuardTest, OneLoginWaitsAtATimeAndOneThatGoesFreesTheTurn)
{
    for (unsigned i = 0; i < LOGIN_FREE_FAILURES; i++) {
        Login free;
        EXPECT_EQ(guard->Ask(GUESSER, &free), LoginGuard::Turn::Now);
        Wrong(GUESSER);
    }
    Login gone, first;
    first.iomux = iomux;
    ASSERT_EQ(guard->Ask(GUESSER, &gone), LoginGuard::Turn::Wait);
    std::vector<Login> others(10000);
    for (Login& other : others) EXPECT_EQ(guard->Ask(GUESSER, &other), LoginGuard::Turn::Refused);
    guard->Withdraw(&gone);
    auto start = Clock::now();
    ASSERT_EQ(guard->Ask(GUESSER, &first), LoginGuard::Turn::Wait);
    EXPECT_EQ(guard->Ask(GUESSER, &others[0]), LoginGuard::Turn::Refused);
    iomux->Run();
    EXPECT_EQ(first.turns, 1u);
    EXPECT_EQ(gone.turns, 0u);
    for (const Login& other : others) EXPECT_EQ(other.turns, 0u);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(LOGIN_FIRST_DELAY_MS - 100));
    // The turn was taken: the next one waits again, longer after a further
    // failure; the right password ends the back-off.
    Wrong(GUESSER);
    Login next;
    EXPECT_EQ(guard->Ask(GUESSER, &next), LoginGuard::Turn::Wait);
    guard->Withdraw(&next);
    EXPECT_STREQ(guard->Check(GUESSER, { "wrong", "right" }, Right), "right");
    EXPECT_EQ(guard->Ask(GUESSER, &next), LoginGuard::Turn::Now);
}

// After the free failures each wait is twice the one before, from the
// first to the longest, counted from the last wrong password: a comparison
// a millisecond early waits, one on time runs.
TEST_F(LoginGuardTest, WaitsDoubleUpToTheLongest)
{
    OwnClock();
    for (unsigned i = 0; i < LOGIN_FREE_FAILURES; i++) Wrong(GUESSER);
    const uint64 waits[] = { 1000, 2000, 4000, 8000, 16000, 16000, 16000 };
    for (uint64 wait : waits) {
        SCOPED_TRACE(wait);
        uint64 failedAt = nowMs;
        Login early, onTime;
        nowMs = failedAt + wait - 1;
        ASSERT_EQ(guard->Ask(GUESSER, &early), LoginGuard::Turn::Wait);
        guard->Withdraw(&early);
        nowMs = failedAt + wait;
        ASSERT_EQ(guard->Ask(GUESSER, &onTime), LoginGuard::Turn::Now);
        Wrong(GUESSER);
    }
}

// Another user's guessing, however long it goes on, neither refuses nor
// delays the person's logins; the person's own wrong passwords count for
// the person alone, and the guesser's count outlives the person's success.
TEST_F(LoginGuardTest, AnotherGuesserDoesNotHoldThePersonBack)
{
    OwnClock();
    for (unsigned i = 0; i < 20; i++) Wrong(GUESSER);
    Login waiting;
    ASSERT_EQ(guard->Ask(GUESSER, &waiting), LoginGuard::Turn::Wait);
    Login mine;
    for (unsigned i = 0; i < 10; i++) {
        EXPECT_EQ(guard->Ask(PERSON, &mine), LoginGuard::Turn::Now);
        EXPECT_STREQ(guard->Check(PERSON, { "right" }, Right), "right");
    }
    // A typo or two of the person's own: still at once.
    for (unsigned i = 0; i + 1 < LOGIN_FREE_FAILURES; i++) {
        EXPECT_EQ(guard->Ask(PERSON, &mine), LoginGuard::Turn::Now);
        Wrong(PERSON);
    }
    EXPECT_EQ(guard->Ask(PERSON, &mine), LoginGuard::Turn::Now);
    EXPECT_STREQ(guard->Check(PERSON, { "right" }, Right), "right");
    Login again;
    EXPECT_EQ(guard->Ask(GUESSER, &again), LoginGuard::Turn::Refused);
    guard->Withdraw(&waiting);
    EXPECT_EQ(guard->Ask(GUESSER, &again), LoginGuard::Turn::Wait);
    guard->Withdraw(&again);
    // Every address counts on its own too.
    for (unsigned i = 0; i < 10; i++) Wrong(LoginPeer::Address("192.0.2.1"));
    EXPECT_EQ(guard->Ask(LoginPeer::Address("192.0.2.2"), &again), LoginGuard::Turn::Now);
    EXPECT_EQ(guard->Ask(LoginPeer::Address("192.0.2.1"), &again), LoginGuard::Turn::Wait);
    guard->Withdraw(&again);
}

// Without a guard installed (a service on its own) every comparison runs
// at once; the guard that goes takes its installation with it.
TEST_F(LoginGuardTest, WithoutAGuardEveryComparisonRunsAtOnce)
{
    for (unsigned i = 0; i < 10; i++) EXPECT_EQ(LoginGuard::CheckInstalled(GUESSER, { "wrong" }, Right), nullptr);
    Login login;
    EXPECT_EQ(LoginGuard::AskInstalled(GUESSER, &login), LoginGuard::Turn::Wait);
    LoginGuard::WithdrawInstalled(&login);
    guard.reset();
    EXPECT_EQ(LoginGuard::Installed(), nullptr);
    for (unsigned i = 0; i < 10; i++) EXPECT_EQ(LoginGuard::CheckInstalled(GUESSER, { "wrong" }, Right), nullptr);
    EXPECT_EQ(LoginGuard::AskInstalled(GUESSER, &login), LoginGuard::Turn::Now);
    EXPECT_STREQ(LoginGuard::CheckInstalled(GUESSER, { nullptr, "right" }, Right), "right");
}

// A listening socket on loopback and the address and port of the peer of
// one connection to it, made by a child of the given uid (the child stays
// until the pipe closes).
struct Connection {
    int listener = -1, accepted = -1, hold[2] = { -1, -1 };
    pid_t child = -1;
    char address[INET6_ADDRSTRLEN] = "";
    uint16 port = 0;

    bool Open(int family, uid_t uid)
    {
        listener = socket(family, SOCK_STREAM, 0);
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET) {
            auto* a = (sockaddr_in*)&ss;
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*a);
        }
        else {
            auto* a = (sockaddr_in6*)&ss;
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof(*a);
        }
        if (listener < 0 || bind(listener, (sockaddr*)&ss, len) || listen(listener, 1)) return false;
        if (getsockname(listener, (sockaddr*)&ss, &len) || pipe(hold)) return false;
        child = fork();
        if (child == 0) {
            close(hold[1]);
            if (uid != getuid() && (setgid(65534) || setuid(uid))) _exit(2);
            int s = socket(family, SOCK_STREAM, 0);
            if (connect(s, (sockaddr*)&ss, len)) _exit(3);
            char c;
            ssize_t got = read(hold[0], &c, 1);
            (void)got;
            _exit(0);
        }
        close(hold[0]);
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof(peer);
        accepted = accept(listener, (sockaddr*)&peer, &peerLen);
        if (accepted < 0) return false;
        if (family == AF_INET) {
            inet_ntop(AF_INET, &((sockaddr_in*)&peer)->sin_addr, address, sizeof(address));
            port = ntohs(((sockaddr_in*)&peer)->sin_port);
        }
        else {
            inet_ntop(AF_INET6, &((sockaddr_in6*)&peer)->sin6_addr, address, sizeof(address));
            port = ntohs(((sockaddr_in6*)&peer)->sin6_port);
        }
        return true;
    }
    ~Connection()
    {
        if (hold[1] >= 0) close(hold[1]);
        if (child > 0) waitpid(child, nullptr, 0);
        if (accepted >= 0) close(accepted);
        if (listener >= 0) close(listener);
    }
};

// The kernel names the user behind a loopback peer, over IPv4 and IPv6:
// this test's own uid, and another one's.
TEST(LoginPeerTest, ALoopbackPeerIsTheUserThatOwnsItsSocket)
{
    std::vector<uid_t> uids = { getuid() };
    if (getuid() == 0) uids.push_back(65534);
    for (int family : { AF_INET, AF_INET6 }) {
        for (uid_t uid : uids) {
            SCOPED_TRACE(std::to_string(family) + " uid " + std::to_string(uid));
            Connection c;
            ASSERT_TRUE(c.Open(family, uid)) << strerror(errno);
            uint32 owner = 0;
            EXPECT_TRUE(LoopbackSocketOwner(c.address, c.port, &owner)) << c.address << " " << c.port;
            EXPECT_EQ(owner, uid);
            EXPECT_EQ(LoginPeer::Of(c.address, c.port).Key(), LoginPeer::User(uid).Key());
        }
    }
    if (uids.size() < 2) GTEST_SKIP() << "not root: no second uid to connect as";
    // No such socket, or not loopback: told apart by address.
    EXPECT_EQ(LoginPeer::Of("192.0.2.7", 4000).Key(), LoginPeer::Address("192.0.2.7").Key());
}

}  // namespace
