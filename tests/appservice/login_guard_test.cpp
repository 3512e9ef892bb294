#include "appservice/login_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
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

// Logins that ask while one waits line up behind it, none refused: each is
// told its turn a wait after the one before (the first comparisons of a
// guesser wrong, so that each turn's wait doubles). A right password in
// the line (the person's, among a page's guesses in the same browser) is
// compared in its turn, and the guesses still waiting behind it keep their
// waits; once none waits, the right password ends the count. One that goes
// away while it waits is never told.
TEST_F(LoginGuardTest, LoginsThatAskWhileOneWaitsAreComparedInTurn)
{
    OwnClock();
    for (unsigned i = 0; i < LOGIN_FREE_FAILURES; i++) Wrong(GUESSER);
    std::vector<Login> line(6);
    Login gone;
    for (Login& l : line) ASSERT_EQ(guard->Ask(GUESSER, &l), LoginGuard::Turn::Wait);
    ASSERT_EQ(guard->Ask(GUESSER, &gone), LoginGuard::Turn::Wait);
    guard->Withdraw(&gone);
    auto told = [&]() {
        unsigned n = 0;
        for (const Login& l : line) n += l.turns;
        return n;
    };
    // The first three wrong in turn: 1 s, then 2 s, then 4 s after each.
    const uint64 waits[] = { LOGIN_FIRST_DELAY_MS, 2 * LOGIN_FIRST_DELAY_MS, 4 * LOGIN_FIRST_DELAY_MS };
    uint64 last = nowMs;
    for (unsigned i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        nowMs = last + waits[i] - 1;
        guard->TimerOnTimeout(nullptr);
        EXPECT_EQ(told(), i);
        nowMs = last + waits[i];
        guard->TimerOnTimeout(nullptr);
        EXPECT_EQ(told(), i + 1);
        EXPECT_EQ(line[i].turns, 1u);
        last = nowMs;
        Wrong(GUESSER);
    }
    // The fourth is right: it has its turn after the next wait; the two
    // behind it still come 8 s apart, as after the three wrong ones.
    for (unsigned i = 3; i < line.size(); i++) {
        SCOPED_TRACE(i);
        nowMs = last + 8 * LOGIN_FIRST_DELAY_MS - 1;
        guard->TimerOnTimeout(nullptr);
        EXPECT_EQ(line[i].turns, 0u);
        nowMs = last + 8 * LOGIN_FIRST_DELAY_MS;
        guard->TimerOnTimeout(nullptr);
        ASSERT_EQ(line[i].turns, 1u);
        last = nowMs;
        if (i == 3) {
            EXPECT_STREQ(guard->Check(GUESSER, { "right" }, Right), "right");
        }
    }
    EXPECT_EQ(gone.turns, 0u);
    // Nobody waits now: the right password ends the count.
    Login after;
    EXPECT_EQ(guard->Ask(GUESSER, &after), LoginGuard::Turn::Wait);
    guard->Withdraw(&after);
    EXPECT_STREQ(guard->Check(GUESSER, { "right" }, Right), "right");
    EXPECT_EQ(guard->Ask(GUESSER, &after), LoginGuard::Turn::Now);
}

// A login whose client went away by its turn (a page's frame aborted when
// the page moved on) loses its place: it is told so, never its turn, and
// the next one in the line whose client is there takes that very turn.
// Nothing of it counts, so the waits stay as they were.
TEST_F(LoginGuardTest, ALoginWhoseClientWentAwayGivesItsTurnToTheNext)
{
    struct Gone : Login {
        bool there = false;
        unsigned lost = 0;
        bool LoginClientThere() override { return there; }
        void LoginGone() override { lost++; }
    };
    OwnClock();
    for (unsigned i = 0; i < LOGIN_FREE_FAILURES; i++) Wrong(GUESSER);
    std::vector<Gone> abandoned(8);
    Login right;
    for (Gone& l : abandoned) ASSERT_EQ(guard->Ask(GUESSER, &l), LoginGuard::Turn::Wait);
    abandoned[3].there = true;
    ASSERT_EQ(guard->Ask(GUESSER, &right), LoginGuard::Turn::Wait);
    nowMs += LOGIN_FIRST_DELAY_MS;
    guard->TimerOnTimeout(nullptr);
    for (unsigned i = 0; i < 3; i++) EXPECT_EQ(abandoned[i].lost, 1u) << i;
    EXPECT_EQ(abandoned[3].turns, 1u);
    Wrong(GUESSER);
    // The one wrong comparison made the next wait 2 s; those gone behind it
    // take none of it.
    nowMs += 2 * LOGIN_FIRST_DELAY_MS;
    guard->TimerOnTimeout(nullptr);
    EXPECT_EQ(right.turns, 1u);
    for (const Gone& l : abandoned) EXPECT_EQ(l.turns, &l == &abandoned[3] ? 1u : 0u);
    for (unsigned i = 4; i < abandoned.size(); i++) EXPECT_EQ(abandoned[i].lost, 1u) << i;
}

// Many logins at once on the real timer: one turn a wait, in the order they
// asked; the others are still waiting when the first is told.
TEST_F(LoginGuardTest, ParallelLoginsGetOneTurnAWait)
{
    for (unsigned i = 0; i < LOGIN_FREE_FAILURES; i++) Wrong(GUESSER);
    std::vector<Login> line(1000);
    line[0].iomux = iomux;
    auto start = Clock::now();
    for (Login& l : line) ASSERT_EQ(guard->Ask(GUESSER, &l), LoginGuard::Turn::Wait);
    iomux->Run();
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(LOGIN_FIRST_DELAY_MS - 100));
    EXPECT_EQ(line[0].turns, 1u);
    for (size_t i = 1; i < line.size(); i++) EXPECT_EQ(line[i].turns, 0u) << i;
    for (Login& l : line) guard->Withdraw(&l);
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
    EXPECT_EQ(guard->Ask(GUESSER, &again), LoginGuard::Turn::Wait);
    guard->Withdraw(&again);
    guard->Withdraw(&waiting);
    // Every address counts on its own too.
    for (unsigned i = 0; i < 10; i++) Wrong(LoginPeer::Address("192.0.2.1"));
    EXPECT_EQ(guard->Ask(LoginPeer::Address("192.0.2.2"), &again), LoginGuard::Turn::Now);
    EXPECT_EQ(guard->Ask(LoginPeer::Address("192.0.2.1"), &again), LoginGuard::Turn::Wait);
    guard->Withdraw(&again);
}

// What sent a login, by the request's headers: a program sends none of a
// browser's; a page's script cannot make the browser leave them out, nor
// say the person typed the address, nor put a password of its own into a
// frame's navigation. A click is no mark of the person (the browser marks
// the page's navigations for seconds after one), nor is "none" on a
// prefetch or a prerender.
TEST(LoginSenderTest, HeadersTellAProgramThePersonAndAPageApart)
{
    using H = std::map<std::string, std::string>;
    const H prerender = { { "Sec-Fetch-Site", "none" }, { "Sec-Fetch-Mode", "navigate" },
                          { "Sec-Fetch-Dest", "document" }, { "Sec-Purpose", "prefetch;prerender" } };
    const H download = { { "Sec-Fetch-Site", "same-origin" }, { "Sec-Fetch-Mode", "navigate" },
                         { "Sec-Fetch-Dest", "iframe" } };
    auto with = [](H h, const char* name, const char* value) {
        h[name] = value;
        return h;
    };
    const struct {
        const char* what;
        H headers;
        LoginSender sender;
    } rows[] = {
        { "curl --digest", {}, LoginSender::Program },
        { "an address typed", { { "Sec-Fetch-Site", "none" }, { "Sec-Fetch-Mode", "navigate" },
                                { "Sec-Fetch-User", "?1" } }, LoginSender::Person },
        { "a bookmark, no user flag", { { "Sec-Fetch-Site", "none" }, { "Sec-Fetch-Mode", "navigate" } },
          LoginSender::Person },
        { "a page's prerender", prerender, LoginSender::Page },
        { "a page's prefetch", with(prerender, "Sec-Purpose", "prefetch"), LoginSender::Page },
        { "a prefetch in the older header", { { "Sec-Fetch-Site", "none" }, { "Purpose", "prefetch" } },
          LoginSender::Page },
        { "a form submitted on a click", { { "Sec-Fetch-Site", "same-origin" }, { "Sec-Fetch-Mode", "navigate" },
                                           { "Sec-Fetch-User", "?1" }, { "Sec-Fetch-Dest", "document" },
                                           { "Origin", "http://x.localhost:1" } },
          LoginSender::Page },
        { "a window a page navigates seconds after a click",
          { { "Sec-Fetch-Site", "same-origin" }, { "Sec-Fetch-Mode", "navigate" }, { "Sec-Fetch-User", "?1" },
            { "Sec-Fetch-Dest", "document" } },
          LoginSender::Page },
        { "the settings page's Download frame", download, LoginSender::Frame },
        { "the Download frame on the person's click", with(download, "Sec-Fetch-User", "?1"), LoginSender::Frame },
        { "a frame of the older kind", with(download, "Sec-Fetch-Dest", "frame"), LoginSender::Frame },
        { "a form posted into a frame", with(download, "Origin", "http://x.localhost:1"), LoginSender::Page },
        { "a frame prerendered", with(download, "Sec-Purpose", "prefetch;prerender"), LoginSender::Page },
        { "a page's websocket", { { "Sec-Fetch-Site", "same-origin" }, { "Sec-Fetch-Mode", "websocket" },
                                  { "Origin", "http://x.localhost:1" } }, LoginSender::Page },
        { "a websocket naming its origin only", { { "Origin", "http://x.localhost:1" } }, LoginSender::Page },
        { "a page's fetch", { { "Sec-Fetch-Site", "same-origin" }, { "Sec-Fetch-Mode", "cors" } },
          LoginSender::Page },
        { "a page's fetch for a frame", { { "Sec-Fetch-Mode", "cors" }, { "Sec-Fetch-Dest", "iframe" } },
          LoginSender::Page },
        { "a window a script navigates", { { "Sec-Fetch-Site", "same-origin" }, { "Sec-Fetch-Mode", "navigate" } },
          LoginSender::Page },
        { "a user flag outside a navigation", { { "Sec-Fetch-Mode", "cors" }, { "Sec-Fetch-User", "?1" } },
          LoginSender::Page },
        { "any case", { { "Sec-Fetch-Site", "NONE" } }, LoginSender::Person },
        { "any case of a frame", { { "Sec-Fetch-Mode", "Navigate" }, { "Sec-Fetch-Dest", "IFrame" } },
          LoginSender::Frame },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        LoginSender got = LoginSenderOf([&](const char* name) -> const char* {
            auto it = row.headers.find(name);
            return it == row.headers.end() ? nullptr : it->second.c_str();
        });
        EXPECT_STREQ(LoginSenderName(got), LoginSenderName(row.sender));
    }
}

// However many logins a page in the person's browser (this program's own
// user) keeps waiting, the same user's logins sent otherwise (curl, the
// person's typed address, the answer to the prompt in a frame) are
// compared at once; the page's line still
// gets one turn a wait, and the person's success leaves the page's count
// alone. Another user is one guesser whatever its requests say of their
// sender: it gets no more turns by sending as all of them.
TEST_F(LoginGuardTest, APagesLineDoesNotHoldThePersonsOtherLoginsBack)
{
    OwnClock();
    const LoginPeer own = LoginPeer::User((uint32)getuid());
    const LoginPeer page = own.SentBy(LoginSender::Page);
    for (unsigned i = 0; i < 20; i++) Wrong(page);
    std::vector<Login> line(50);
    for (Login& l : line) ASSERT_EQ(guard->Ask(page, &l), LoginGuard::Turn::Wait);
    for (LoginSender sender : { LoginSender::Program, LoginSender::Person, LoginSender::Frame }) {
        SCOPED_TRACE(LoginSenderName(sender));
        const LoginPeer mine = own.SentBy(sender);
        EXPECT_EQ(mine.Who(), page.Who());
        Login login;
        EXPECT_EQ(guard->Ask(mine, &login), LoginGuard::Turn::Now);
        EXPECT_STREQ(guard->Check(mine, { "right" }, Right), "right");
    }
    nowMs += LOGIN_MAX_DELAY_MS;
    guard->TimerOnTimeout(nullptr);
    unsigned told = 0;
    for (const Login& l : line) told += l.turns;
    EXPECT_EQ(told, 1u);
    for (Login& l : line) guard->Withdraw(&l);
    Login again;
    EXPECT_EQ(guard->Ask(page, &again), LoginGuard::Turn::Wait);
    guard->Withdraw(&again);
    const LoginPeer other = LoginPeer::User((uint32)getuid() + 1);
    for (unsigned i = 0; i < LOGIN_FREE_FAILURES; i++) Wrong(other.SentBy(LoginSender::Page));
    for (LoginSender sender : { LoginSender::Program, LoginSender::Person, LoginSender::Frame, LoginSender::Page }) {
        SCOPED_TRACE(LoginSenderName(sender));
        EXPECT_EQ(guard->Ask(other.SentBy(sender), &again), LoginGuard::Turn::Wait);
        guard->Withdraw(&again);
    }
}

// However many others guess (past the guessers counted apart, who then
// share one count), this program's own user keeps a count of its own: the
// others' line never holds the person's logins back.
TEST_F(LoginGuardTest, ManyGuessersDoNotMakeThePersonShareTheirCount)
{
    OwnClock();
    for (uint32 i = 0; i < LOGIN_MAX_GUESSERS + 10; i++)
        for (unsigned f = 0; f < LOGIN_FREE_FAILURES; f++)
            Wrong(LoginPeer::Address(("198.51.100." + std::to_string(i % 256) + "/" + std::to_string(i)).c_str()));
    Login theirs, mine;
    ASSERT_EQ(guard->Ask(LoginPeer::Address("203.0.113.9"), &theirs), LoginGuard::Turn::Wait);
    const LoginPeer own = LoginPeer::User((uint32)getuid());
    EXPECT_EQ(guard->Ask(own, &mine), LoginGuard::Turn::Now);
    EXPECT_STREQ(guard->Check(own, { "right" }, Right), "right");
    guard->Withdraw(&theirs);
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

// A socket address on loopback: IPv4, IPv6, or IPv4 mapped into IPv6.
enum class Kind { V4, V6, Mapped };

sockaddr_storage LoopbackAt(Kind kind, uint16 port, socklen_t* len)
{
    sockaddr_storage ss{};
    if (kind == Kind::V4) {
        auto* a = (sockaddr_in*)&ss;
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
        *len = sizeof(*a);
    }
    else {
        auto* a = (sockaddr_in6*)&ss;
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        if (kind == Kind::Mapped) inet_pton(AF_INET6, "::ffff:127.0.0.1", &a->sin6_addr);
        a->sin6_port = htons(port);
        *len = sizeof(*a);
    }
    return ss;
}

uint16 PortOf(const sockaddr_storage& ss)
{
    return ntohs(ss.ss_family == AF_INET ? ((const sockaddr_in&)ss).sin_port : ((const sockaddr_in6&)ss).sin6_port);
}

std::string AddressOf(const sockaddr_storage& ss)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) inet_ntop(AF_INET, &((const sockaddr_in&)ss).sin_addr, text, sizeof(text));
    else inet_ntop(AF_INET6, &((const sockaddr_in6&)ss).sin6_addr, text, sizeof(text));
    return text;
}

// A listening socket on loopback.
struct Listener {
    int fd = -1;
    uint16 port = 0;
    explicit Listener(Kind kind)
    {
        socklen_t len;
        sockaddr_storage ss = LoopbackAt(kind, 0, &len);
        fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int off = 0;
        if (kind == Kind::Mapped) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        if (fd < 0 || bind(fd, (sockaddr*)&ss, len) || listen(fd, 64) || getsockname(fd, (sockaddr*)&ss, &len)) return;
        port = PortOf(ss);
    }
    ~Listener()
    {
        if (fd >= 0) close(fd);
    }
};

// Connections made by a child of the given uid, all from one local port
// (the given one, else the one the first got), each to one of the ports;
// the child holds them until this goes.
struct Connections {
    int hold[2] = { -1, -1 };
    pid_t child = -1;
    uint16 from = 0;

    bool Open(Kind kind, uid_t uid, uint16 port, const std::vector<uint16>& to)
    {
        int report[2];
        if (pipe(hold) || pipe(report)) return false;
        child = fork();
        if (child == 0) {
            close(hold[1]);
            close(report[0]);
            if (uid != getuid() && (setgid(65534) || setuid(uid))) _exit(2);
            for (uint16 target : to) {
                socklen_t len;
                sockaddr_storage local = LoopbackAt(kind, port, &len), remote = LoopbackAt(kind, target, &len);
                int s = socket(local.ss_family, SOCK_STREAM, 0);
                int on = 1;
                // Several sockets on one local port, connected to different
                // places, as the kernel also hands out its ephemeral ports.
                setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
                if (bind(s, (sockaddr*)&local, len) || getsockname(s, (sockaddr*)&local, &len) ||
                    connect(s, (sockaddr*)&remote, len))
                    _exit(3);
                port = PortOf(local);
            }
            if (write(report[1], &port, sizeof(port)) != sizeof(port)) _exit(4);
            char c;
            ssize_t got = read(hold[0], &c, 1);
            (void)got;
            _exit(0);
        }
        close(hold[0]);
        close(report[1]);
        bool ok = read(report[0], &from, sizeof(from)) == sizeof(from);
        close(report[0]);
        return ok;
    }
    // The child closes its connections and ends.
    void Release()
    {
        if (hold[1] >= 0) close(hold[1]);
        hold[1] = -1;
        if (child > 0) waitpid(child, nullptr, 0);
        child = -1;
    }
    ~Connections() { Release(); }
};

// Whether the kernel's text tables show a socket on the local port in
// TIME_WAIT (state 06), waiting up to two seconds for it.
bool InTimeWait(uint16 port)
{
    char field[16];
    snprintf(field, sizeof(field), ":%04X ", port);
    for (int waited = 0; waited < 2000; waited += 10) {
        for (const char* table : { "/proc/net/tcp", "/proc/net/tcp6" }) {
            FILE* f = fopen(table, "r");
            if (!f) continue;
            char line[512];
            bool found = false;
            while (!found && fgets(line, sizeof(line), f)) {
                char local[64], state[8];
                if (sscanf(line, "%*s %63s %*s %7s", local, state) != 2) continue;
                found = strstr((std::string(local) + " ").c_str(), field) && !strcmp(state, "06");
            }
            fclose(f);
            if (found) return true;
        }
        usleep(10000);
    }
    return false;
}

// The kernel names the user behind a loopback peer by the socket with both
// ends of its connection: another user's sockets on the same local port,
// connected elsewhere, are not the peer. Over IPv4, IPv6 and IPv4 mapped
// into IPv6, for this test's own uid and another one, the other one holding
// the sockets that share the port; the exact lookup and the text tables
// (what it falls back to) agree.
TEST(LoginPeerTest, ALoopbackPeerIsTheUserThatOwnsBothEndsOfItsConnection)
{
    std::vector<std::pair<uid_t, uid_t>> roles = { { getuid(), getuid() } };  // the peer's uid, the other's
    if (getuid() == 0) roles = { { 0, 65534 }, { 65534, 0 } };
    constexpr size_t ELSEWHERE = 24;
    for (Kind kind : { Kind::V4, Kind::V6, Kind::Mapped }) {
        for (const auto& role : roles) {
            SCOPED_TRACE(std::to_string((int)kind) + " peer uid " + std::to_string(role.first) + ", other uid " +
                         std::to_string(role.second));
            Listener program(kind);
            std::vector<std::unique_ptr<Listener>> others;
            std::vector<uint16> otherPorts;
            for (size_t i = 0; i < ELSEWHERE; i++) {
                others.push_back(std::make_unique<Listener>(kind));
                otherPorts.push_back(others.back()->port);
            }
            ASSERT_NE(program.port, 0) << strerror(errno);
            Connections elsewhere, peer;
            ASSERT_TRUE(elsewhere.Open(kind, role.second, 0, otherPorts)) << strerror(errno);
            ASSERT_TRUE(peer.Open(kind, role.first, elsewhere.from, { program.port })) << strerror(errno);
            ASSERT_EQ(peer.from, elsewhere.from);
            sockaddr_storage theirs{}, ours{};
            socklen_t len = sizeof(theirs);
            int accepted = accept(program.fd, (sockaddr*)&theirs, &len);
            ASSERT_GE(accepted, 0) << strerror(errno);
            len = sizeof(ours);
            ASSERT_EQ(getsockname(accepted, (sockaddr*)&ours, &len), 0);
            std::string address = AddressOf(theirs), local = AddressOf(ours);
            uint16 port = PortOf(theirs), localPort = PortOf(ours);
            if (kind == Kind::Mapped) {
                EXPECT_EQ(address, "::ffff:127.0.0.1");
            }
            uint32 owner = 12345, tableOwner = 12345;
            EXPECT_TRUE(LoopbackSocketOwner(address.c_str(), port, local.c_str(), localPort, &owner))
                << address << " " << port << " " << local << " " << localPort;
            EXPECT_EQ(owner, role.first);
            EXPECT_TRUE(LoopbackSocketOwnerInTables(address.c_str(), port, local.c_str(), localPort, &tableOwner));
            EXPECT_EQ(tableOwner, role.first);
            EXPECT_EQ(LoginPeer::Of(address.c_str(), port, local.c_str(), localPort).Key(),
                      LoginPeer::User(role.first).Key());
            // The same local port to a place nobody connected from it: no
            // peer, though the port is busy.
            uint16 nowhere = (uint16)(program.port == 65535 ? 1 : program.port + 1);
            if (std::find(otherPorts.begin(), otherPorts.end(), nowhere) == otherPorts.end()) {
                EXPECT_FALSE(LoopbackSocketOwner(address.c_str(), port, local.c_str(), nowhere, &owner));
                EXPECT_FALSE(LoopbackSocketOwnerInTables(address.c_str(), port, local.c_str(), nowhere, &owner));
                EXPECT_EQ(LoginPeer::Of(address.c_str(), port, local.c_str(), nowhere).Key(),
                          LoginPeer::Address("loopback").Key());
            }
            close(accepted);
        }
    }
    // Not loopback: told apart by address.
    EXPECT_EQ(LoginPeer::Of("192.0.2.7", 4000, "192.0.2.1", 80).Key(), LoginPeer::Address("192.0.2.7").Key());
    if (roles.size() < 2) GTEST_SKIP() << "not root: no second uid to connect as";
}


// A peer that closed its end first leaves a socket in TIME_WAIT behind,
// which the kernel keeps with both ends of the connection but no owner (it
// shows uid 0, root's): it is nobody's connection, and neither lookup finds
// an owner for it; the login counts with every other gone loopback peer.
// The peer is another uid where the test runs as root.
TEST(LoginPeerTest, APeerThatClosedFirstHasNoOwner)
{
    uid_t peerUid = getuid() == 0 ? 65534 : getuid();
    for (Kind kind : { Kind::V4, Kind::V6, Kind::Mapped }) {
        SCOPED_TRACE(std::to_string((int)kind));
        Listener program(kind);
        ASSERT_NE(program.port, 0) << strerror(errno);
        Connections peer;
        ASSERT_TRUE(peer.Open(kind, peerUid, 0, { program.port })) << strerror(errno);
        sockaddr_storage theirs{}, ours{};
        socklen_t len = sizeof(theirs);
        int accepted = accept(program.fd, (sockaddr*)&theirs, &len);
        ASSERT_GE(accepted, 0) << strerror(errno);
        len = sizeof(ours);
        ASSERT_EQ(getsockname(accepted, (sockaddr*)&ours, &len), 0);
        std::string address = AddressOf(theirs), local = AddressOf(ours);
        uint16 port = PortOf(theirs), localPort = PortOf(ours);
        uint32 owner = 12345;
        ASSERT_TRUE(LoopbackSocketOwner(address.c_str(), port, local.c_str(), localPort, &owner));
        EXPECT_EQ(owner, peerUid);
        // The peer closes first, then the program: the peer's end waits.
        peer.Release();
        char c;
        EXPECT_EQ(read(accepted, &c, 1), 0);
        close(accepted);
        ASSERT_TRUE(InTimeWait(port)) << "the peer's socket on port " << port << " never reached TIME_WAIT";
        owner = 12345;
        EXPECT_FALSE(LoopbackSocketOwner(address.c_str(), port, local.c_str(), localPort, &owner)) << owner;
        owner = 12345;
        EXPECT_FALSE(LoopbackSocketOwnerInTables(address.c_str(), port, local.c_str(), localPort, &owner)) << owner;
        EXPECT_EQ(LoginPeer::Of(address.c_str(), port, local.c_str(), localPort).Key(),
                  LoginPeer::Address("loopback").Key());
    }
}

// This program's end of a connection to its web server is open while the
// peer's is, over IPv4 and IPv6, and no longer once the peer closed its
// end, though nothing of the connection is read: a login waiting for its
// turn learns that its client went away.
TEST_F(LoginGuardTest, AServedConnectionIsOpenUntilThePeerClosesIt)
{
    for (Kind kind : { Kind::V4, Kind::V6 }) {
        SCOPED_TRACE(kind == Kind::V4 ? "IPv4" : "IPv6");
        Listener server(kind);
        ASSERT_NE(server.port, 0);
        guard->ServedAt(server.port, 0);
        socklen_t len;
        sockaddr_storage to = LoopbackAt(kind, server.port, &len);
        int client = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(client, (sockaddr*)&to, len), 0);
        sockaddr_storage own;
        socklen_t ownLength = sizeof(own);
        ASSERT_EQ(getsockname(client, (sockaddr*)&own, &ownLength), 0);
        int accepted = accept(server.fd, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        const std::string address = AddressOf(own);
        EXPECT_TRUE(ServedConnectionOpen(address.c_str(), PortOf(own), false));
        close(client);
        bool open = true;
        for (int i = 0; i < 100 && open; i++) {
            open = ServedConnectionOpen(address.c_str(), PortOf(own), false);
            if (open) usleep(10000);
        }
        EXPECT_FALSE(open);
        close(accepted);
        EXPECT_FALSE(ServedConnectionOpen(address.c_str(), PortOf(own), false));
    }
}

}  // namespace
