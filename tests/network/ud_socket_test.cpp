// Unix-domain sockets on a real event loop, with socat as the peer.
#include <sys/stat.h>
#include <sys/un.h>

#include <memory>

#include "network/client_ud_socket.h"
#include "tests/network/socket_test_helpers.h"

namespace {

// Runs Unix-domain sockets made by the provider against socat, or against files placed in their
// way, and checks what the callbacks saw. Each test gets a temporary folder of its own for its
// socket paths. A test creates its sockets, sets callbacks on a SocketUser, makes the first calls
// and then runs the loop; the callbacks drive the rest, and the last onShutdown calls Stop() so
// that RunLoop() returns. Sockets are deleted only after that, and the results are compared at the
// end.
class UdSocketTest : public LoopTest {
protected:
    ClientUDSocketProvider* provider = nullptr;
    IInstanceLog* log = nullptr;
    std::string dir;

    void SetUp() override
    {
        LoopTest::SetUp();
        provider = CreateClientUDSocketProvider();
        char templ[] = "/tmp/ordalis-uds-XXXXXX";
        dir = mkdtemp(templ);
    }
    void TearDown() override
    {
        delete provider;
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
        LoopTest::TearDown();
    }
    // The log pointer is read at the time of the call, so a test that wants log lines sets log
    // before it creates the socket.
    ISocket* Create(SocketUser* user) { return provider->CreateSocket(iomux, user, log, false, nullptr); }
};

TEST_F(UdSocketTest, ListenerTalksToSocatAndKeepsItsFileOwnerOnly)
{
    if (!HaveProgram("socat")) GTEST_SKIP() << "socat is not installed";
    std::string path = dir + "/plugins";
    std::string out = dir + "/socat.out";
    SocketUser listenerUser, connUser;
    ISocket* listener = Create(&listenerUser);
    ISocket* conn = nullptr;
    char buffer[64];
    mode_t mode = 0;
    bool wasSocket = false;
    pid_t client = -1;
    const char* listenAddress = "unset";

    listenerUser.onBind = [&](ISocket*, const char*, uint16_t) {
        // The file is looked at here because the listener's close removes it before the loop ends.
        struct stat st;
        if (stat(path.c_str(), &st) == 0) {
            mode = st.st_mode & 07777;
            wasSocket = S_ISSOCK(st.st_mode);
        }
        // The sleep keeps socat's input open after the text, so that it is still there when the
        // answer comes.
        client = Spawn("(printf 'hello plugin'; sleep 1) | socat - UNIX-CONNECT:" + path + " > " + out);
    };
    listenerUser.onListen = [&](ISocket* l, const char* address, uint16_t) {
        listenAddress = address;
        l->Accept(&connUser);
    };
    connUser.onAccept = [&](ISocket* s) {
        conn = s;
        s->Recv(buffer, 12, false);
    };
    connUser.onRecv = [&](ISocket* s, void*, size_t) {
        s->Send("hello socat", 11);
        s->Shutdown();
    };
    // Closing goes in a chain: the connection's end closes the listener, and the listener's end
    // stops the loop, so both are closed before they are deleted.
    connUser.onShutdown = [&](ISocket*, uint32_t) { listener->Shutdown(); };
    listenerUser.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    // A path has no port: the 1234 given here must come back as 0 in onBind.
    listener->Bind(path.c_str(), 1234);
    listener->Listen();
    RunLoop();
    delete conn;
    delete listener;
    waitpid(client, nullptr, 0);

    EXPECT_TRUE(wasSocket);
    EXPECT_EQ(mode, 0600u);
    EXPECT_EQ(listenerUser.bindAddress, path);
    EXPECT_EQ(listenerUser.bindPort, 0);
    EXPECT_EQ(listenAddress, nullptr);
    EXPECT_EQ(connUser.received, "hello plugin");
    EXPECT_EQ(connUser.shutdownReason, SOCKET_SHUTDOWN_NORMAL);
    // The listener's close removes its file; the accepted socket's does not
    // touch it.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    // socat's output may reach the file a little later: up to 100 looks, 20 ms apart, make 2 s at
    // most.
    for (int i = 0; i < 100 && ReadFile(out) != "hello socat"; i++) usleep(20000);
    EXPECT_EQ(ReadFile(out), "hello socat");
}

TEST_F(UdSocketTest, ClientSendsBeforeTheConnectCompletes)
{
    if (!HaveProgram("socat")) GTEST_SKIP() << "socat is not installed";
    std::string path = dir + "/echo";
    // PIPE sends back what comes in. With exec, socat takes over the shell's process, so that
    // StopProcess(peer) ends socat itself.
    pid_t peer = Spawn("exec socat UNIX-LISTEN:" + path + " PIPE");
    ASSERT_TRUE(WaitForPath(path));
    TestLog logged(LOG_UNIX);
    log = &logged;
    LogCapture capture;
    SocketUser user;
    ISocket* s = Create(&user);
    char buffer[32];
    user.onRecv = [&](ISocket* sock, void*, size_t) {
        // A stream may return the ten bytes in one piece or several, so the total decides when to
        // close, not the number of callbacks.
        if (user.received.size() < 10)
            sock->Recv(buffer, sizeof(buffer), true);
        else
            sock->Shutdown();
    };
    user.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    s->Connect(path.c_str(), nullptr);
    // Queued until the connection is up, then written with one result each.
    s->Send("hello", 5);
    s->Send("again", 5);
    s->Recv(buffer, sizeof(buffer), true);
    RunLoop();
    delete s;
    StopProcess(peer);
    EXPECT_EQ(user.received, "helloagain");
    EXPECT_EQ(user.sendResults, 2);
    EXPECT_EQ(user.events.front(), "connect");
    EXPECT_EQ(user.shutdownReason, SOCKET_SHUTDOWN_NORMAL);
    EXPECT_TRUE(capture.Has("::Connect address:" + path + " serverName:(null)"));
    EXPECT_TRUE(capture.Has("::SocketShutdown reason:0"));
    // logged ends with this test, so the fixture must not keep pointing at it.
    log = nullptr;
}

// Each case is one socket; its outcome is the first event.
TEST_F(UdSocketTest, PathsAndLeftoversTable)
{
    std::string base = dir + "/";
    // Fills up to 103 characters whatever the folder's length: with the 24 of
    // "/tmp/ordalis-uds-XXXXXX/" that is 79 times p. One more makes tooLong.
    std::string exact = base + std::string(103 - base.size(), 'p');
    std::string tooLong = exact + "q";
    std::string regular = base + "regular-file";
    std::string stale = base + "stale";
    {
        FILE* f = fopen(regular.c_str(), "w");
        fputs("keep me", f);
        fclose(f);
        // A socket file left over by an earlier run: bound, then abandoned.
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a;
        memset(&a, 0, sizeof(a));
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, stale.c_str());
        ASSERT_EQ(bind(s, (sockaddr*)&a, sizeof(a)), 0);
        close(s);
    }
    struct Case {
        const char* name;
        bool bind;
        std::string path;
        // The first event as SocketUser writes it: the name of a callback, or "shutdown:" and the
        // reason's number.
        const char* expected;
    } cases[] = {
        { "103 characters", true, exact, "bind" },
        { "104 characters", true, tooLong, "shutdown:3" },
        { "104 characters connect", false, tooLong, "shutdown:3" },
        { "regular file in the way", true, regular, "shutdown:7" },
        { "stale socket file", true, stale, "bind" },
        { "nothing at the path", false, base + "missing", "shutdown:5" },
    };
    // A socket file nobody listens on refuses.
    {
        // Has a file of its own, since the "stale socket file" case binds over the other one and
        // removes it when it closes.
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a;
        memset(&a, 0, sizeof(a));
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, (stale + "-dead").c_str());
        ASSERT_EQ(bind(s, (sockaddr*)&a, sizeof(a)), 0);
        close(s);
    }
    std::vector<std::unique_ptr<SocketUser>> users;
    std::vector<ISocket*> sockets;
    // Six table rows and the "-dead" connect make 7 sockets, and the loop stops at the seventh
    // close.
    size_t count = sizeof(cases) / sizeof(cases[0]) + 1;
    size_t closed = 0;
    for (size_t i = 0; i < count; i++) {
        users.emplace_back(new SocketUser);
        SocketUser* u = users.back().get();
        // A bind that works closes at once, so a socket that binds ends in a shutdown and is
        // counted like a refused one.
        u->onBind = [](ISocket* s, const char*, uint16_t) { s->Shutdown(); };
        u->onShutdown = [&](ISocket*, uint32_t) {
            if (++closed == count) Stop();
        };
        sockets.push_back(Create(u));
        // Comes first because the last index, 6, has no row in cases.
        if (i == count - 1)
            sockets.back()->Connect((stale + "-dead").c_str(), nullptr);
        else if (cases[i].bind)
            sockets.back()->Bind(cases[i].path.c_str(), 0);
        else
            sockets.back()->Connect(cases[i].path.c_str(), nullptr);
    }
    RunLoop();
    for (size_t i = 0; i < count; i++) {
        const char* name = i == count - 1 ? "socket file without listener" : cases[i].name;
        const char* expected = i == count - 1 ? "shutdown:6" : cases[i].expected;
        ASSERT_FALSE(users[i]->events.empty()) << name;
        EXPECT_EQ(users[i]->events.front(), expected) << name;
        delete sockets[i];
    }
    EXPECT_EQ(ReadFile(regular), "keep me");
    // Bound files went with their sockets.
    EXPECT_NE(access(exact.c_str(), F_OK), 0);
    EXPECT_NE(access(stale.c_str(), F_OK), 0);
}

}  // namespace

namespace {

// A socket path another user got first: a client does not talk to their
// listener (nothing it queued goes out, it hears of no connection), and a
// listener does not take their socket file over, root or not.
TEST_F(UdSocketTest, AnotherUsersSocketIsNeitherTalkedToNorReplaced)
{
    if (getuid() != 0 || !HaveProgram("setpriv") || !HaveProgram("socat"))
        GTEST_SKIP() << "another user's listener needs root, setpriv (util-linux) and socat";
    const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    if (system((nobody + "true 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this machine does not let root switch to user nobody (a user namespace?)";
    // A shared folder, as /tmp is.
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    std::string path = dir + "/shared";
    std::string got = dir + "/got";
    // The open folder lets user nobody create both files, and mode=666 lets anyone connect, so
    // file permissions are not what keeps the client away.
    pid_t stranger =
        Spawn("exec " + nobody + "socat -u UNIX-LISTEN:" + path + ",mode=666,fork OPEN:" + got + ",creat,append");
    ASSERT_TRUE(WaitForPath(path));

    SocketUser client, listener;
    ISocket* c = Create(&client);
    ISocket* l = Create(&listener);
    int closed = 0;
    auto closing = [&](ISocket*, uint32_t) {
        if (++closed == 2) Stop();
    };
    client.onShutdown = closing;
    listener.onShutdown = closing;
    // Should the bind work, the listener still closes, and its first event is then "bind" instead
    // of the expected refusal.
    listener.onBind = [](ISocket* s, const char*, uint16_t) { s->Shutdown(); };
    // A client that talks to them after all never closes by itself: it is
    // ended here, so that the loop ends and the checks below say why.
    TimerFn deadlineUser([&](ITimer*) {
        ADD_FAILURE() << "a socket was still open after 20 s";
        c->Shutdown();
        l->Shutdown();
    });
    ITimer deadline(iomux, &deadlineUser);
    deadline.Start(20000);
    c->Connect(path.c_str(), nullptr);
    c->Send("servicePwd", 10);
    l->Bind(path.c_str(), 0);
    RunLoop();
    // The timer's callback uses c and l, so it is stopped before they are deleted.
    deadline.Cancel();
    delete c;
    delete l;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << "their socket file was removed";
    EXPECT_EQ(st.st_uid, 65534u);
    StopProcess(stranger);

    ASSERT_FALSE(client.events.empty());
    // The same reason as for a path with nothing there in PathsAndLeftoversTable; the listener's 7
    // below is the one a regular file in the way gives.
    EXPECT_EQ(client.events.front(), "shutdown:5");
    EXPECT_EQ(client.sendResults, 0);
    ASSERT_FALSE(listener.events.empty());
    EXPECT_EQ(listener.events.front(), "shutdown:7");
    EXPECT_EQ(ReadFile(got), "");
}

}  // namespace
