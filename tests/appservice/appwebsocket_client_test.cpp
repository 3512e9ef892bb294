// The app websocket client against a python3-websockets server that checks
// the login digest itself, and its reconnection schedule.
#include <cerrno>
#include <chrono>
#include <poll.h>

#include "appservice/appwebsocket_client.h"
#include "network/dns.h"
#include "runtime/json_io.h"
#include "tests/webserver/plugin_test_support.h"
#include "tests/webserver/server_process.h"
#include "tests/test_paths.h"

using namespace plugintest;

namespace {

// The peer script as a process; its output lines are collected.
class PeerServer {
public:
    // Starts the script in the given mode with its output going into a pipe, and returns true only
    // after it has printed "ready". A client may connect right after that.
    bool Start(const std::string& mode, double seconds = 60)
    {
        port = wstest::FreePort();
        int p[2];
        if (pipe(p) != 0) return false;
        pid = wstest::Spawn({ "/usr/bin/python3", testpaths::Source("/tests/appservice/app_peer.py"), "server",
                              std::to_string(port), "the password", mode, std::to_string(seconds) },
                            p[1]);
        // This process must not keep the writing end open, or the read below would never see the
        // end of the output once the peer has gone.
        close(p[1]);
        fd = p[0];
        return pid > 0 && WaitFor("ready");
    }
    // Reads output until it holds the text; false after ms.
    bool WaitFor(const std::string& text, int ms = 30000)
    {
        // One deadline for the whole call: each poll below gets only the time that is left,
        // however often output arrives or a signal interrupts.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The search covers everything collected so far and removes nothing. A text that arrived
        // during an earlier wait is found at once, so the order of the waits does not matter.
        while (out.find(text) == std::string::npos) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return false;
            pollfd pf = { fd, POLLIN, 0 };
            int ready = poll(&pf, 1, left);
            // The loop's SIGCHLD for an earlier peer may cut a wait short.
            if (ready < 0 && errno == EINTR) continue;
            // Zero is the timeout and a negative value an error other than an interruption.
            if (ready <= 0) return false;
            char buf[1024];
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            // The peer has ended or the pipe failed, so no more output will come.
            if (n <= 0) return out.find(text) != std::string::npos;
            out.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    ~PeerServer()
    {
        // The event loop reaps its children, so there is nothing to wait for.
        if (pid > 0) kill(pid, SIGKILL);
        // Both members start at -1, so the destructor is also right after a Start() that failed
        // early or was not called.
        if (fd >= 0) close(fd);
    }
    std::string Uri() const { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }
    pid_t pid = -1;
    int fd = -1;
    uint16_t port = 0;
    std::string out;
};

// Plays the app's side: after the login it sends one message made with the session key, and it
// keeps what comes back for the test to compare.
class User : public UAppWebsocketClient {
public:
    void AppWebsocketClientConnectComplete(IAppWebsocketClient* c) override
    {
        connects++;
        times.push_back("connect");
        // The hash is 64 hex digits and a terminator. 65 bytes are therefore just enough, and the
        // second call claims one byte less to see it refused.
        char hash[65], enc[256];
        EXPECT_TRUE(c->Hash("s", "data", hash, sizeof(hash)));
        EXPECT_FALSE(c->Hash("s", "data", hash, 64)) << "too small an output is refused";
        EXPECT_TRUE(c->Encrypt("seed", "client secret", enc, sizeof(enc)));
        char out[1024];
        json_io msg(out);
        uint16 b = msg.add_object(JSON_ID_NONE, nullptr);
        msg.add_string(b, "mt", "Hash");
        msg.add_string(b, "src", "h");
        // The peer works out the same hash and decrypts "enc" with its own session key, then
        // prints what it got. The tests look for those lines in its output.
        msg.add_string(b, "value", hash);
        msg.add_string(b, "enc", enc);
        c->MessageSend(&msg, out);
        c->MessageComplete();
    }
    void AppWebsocketClientMessage(IAppWebsocketClient* c, json_io* msg, uint16 base, const char* mt,
                                   const char* src) override
    {
        // The source may be null and is then recorded as empty, so a message without one reads
        // "mt/".
        messages.push_back(std::string(mt) + "/" + (src ? src : ""));
        // Not every message has this member. The seed "back" is the one for the peer's direction,
        // while the text sent above used "seed".
        if (const char* enc = msg->get_string(base, "enc")) {
            char plain[64];
            if (c->Decrypt("back", enc, plain, sizeof(plain))) decrypted = plain;
        }
        c->MessageComplete();
    }
    void AppWebsocketClientSendResult(IAppWebsocketClient*) override { sendResults++; }
    void AppWebsocketClientClosed(IAppWebsocketClient*) override { closed++; }
    void AppWebsocketClientDisconnected(IAppWebsocketClient*) override { disconnects++; }
    int connects = 0, closed = 0, disconnects = 0, sendResults = 0;
    std::vector<std::string> messages, times;
    std::string decrypted;
};

// The peer needs both modules, and the "1" is printed only if both could be imported.
bool HavePeer()
{
    return Shell("/usr/bin/python3 -c 'import websockets, Cryptodome; print(1)' 2>/dev/null").find('1') !=
           std::string::npos;
}

}  // namespace

class AppWebsocketClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        loop = new LoopThread;
        // The providers belong to the loop, so they are made and deleted on its thread. The TLS
        // provider is built on the TCP one and goes before it at the end.
        loop->Run([] {
            tcp = CreateClientTCPSocketProvider();
            tls = CreateTLSSocketProvider(tcp);
            dns = IDns::Create(loop->iomux);
        });
    }
    static void TearDownTestSuite()
    {
        loop->Run([] {
            delete dns;
            delete tls;
            delete tcp;
        });
        delete loop;
    }
    void SetUp() override
    {
        if (!HavePeer()) GTEST_SKIP() << "python3-websockets or python3-pycryptodome is not installed";
        // Not reached when the test is skipped. The client is then null and CloseClient() returns
        // at once.
        loop->Run([this] { client = new AppWebsocketClient(loop->iomux, &user, tcp, tls, dns, &log); });
    }
    // Closes the client and deletes it after its close report.
    void CloseClient()
    {
        // Null after a skip, and also when a test has deleted the client itself and cleared the
        // pointer.
        if (!client) return;
        int before = 0;
        loop->Run([&] {
            // Counted on the loop's thread just before Close(), so the wait is for one more report
            // than there was.
            before = user.closed;
            client->Close();
        });
        EXPECT_TRUE(loop->WaitFor([&] { return user.closed == before + 1; }));
        // Deleting is allowed only after the close report, because the client still calls its user
        // until then.
        loop->Run([this] { delete client; });
        client = nullptr;
    }
    void TearDown() override { CloseClient(); }

    static LoopThread* loop;
    static ISocketProvider* tcp;
    static ISocketProvider* tls;
    static IDns* dns;
    // Setting APPWS_LOG in the environment switches on log flags of the client, and without it the
    // flags are 0.
    TestLog log{getenv("APPWS_LOG") ? 0xC000u : 0u};
    User user;
    AppWebsocketClient* client = nullptr;
};

LoopThread* AppWebsocketClientTest::loop;
ISocketProvider* AppWebsocketClientTest::tcp;
ISocketProvider* AppWebsocketClientTest::tls;
IDns* AppWebsocketClientTest::dns;

// Logs in against the peer in three variants and has both sides use the session key for a hash and
// for encryption each way. This works only if both derived the same key.
TEST_F(AppWebsocketClientTest, LogsInAndSharesTheSessionKeyWithThePeer)
{
    struct Case {
        const char* mode;
        const char* info;
        const char* seen;
    } cases[] = {
        { "login", "{\"k\":[1,\"v\"]}", "login True info {\"k\":[1,\"v\"]}" },
        { "numeric", nullptr, "login True info None" },
        // An empty info text is no info at all.
        { "login", "", "login True info None" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + (c.info ? c.info : "(none)"));
        PeerServer server;
        ASSERT_TRUE(server.Start(c.mode)) << server.out;
        // Clears the counts of the case before. The object stays at the same address, so a client
        // that already points to it is not disturbed.
        user = User();
        // The first case uses the client from SetUp(). Later cases need a new one, since
        // CloseClient() deletes it at the end of each round.
        if (!client) loop->Run([this] { client = new AppWebsocketClient(loop->iomux, &user, tcp, tls, dns, &log); });
        loop->Run([&] {
            client->Connect(server.Uri().c_str(), "the password", "app", "example.com", "alice", "g-1", "Alice",
                            false, "alice", nullptr, c.info);
        });
        // The one message is the peer's answer to the hash, so the login and the user's own send
        // are behind us when it arrives.
        ASSERT_TRUE(loop->WaitFor([&] { return user.messages.size() == 1; })) << server.out;
        EXPECT_TRUE(server.WaitFor(c.seen)) << server.out;
        EXPECT_TRUE(server.WaitFor("hash True")) << server.out;
        EXPECT_TRUE(server.WaitFor("arc4 client secret")) << server.out;
        loop->Run([&] {
            EXPECT_EQ(user.messages[0], "HashResult/h");
            EXPECT_EQ(user.decrypted, "server secret");
            EXPECT_EQ(user.connects, 1);
        });
        EXPECT_TRUE(loop->WaitFor([&] { return user.sendResults == 1; })) << "only the user's own send is reported";
        CloseClient();
    }
}

// The peer prints the time of each attempt, and the gaps between those times are compared with the
// expected delays.
TEST_F(AppWebsocketClientTest, ReconnectsAfterOneTwoFourSecondsAndAgainAfterOneOnceLoggedIn)
{
    PeerServer server;
    ASSERT_TRUE(server.Start("flaky"));
    loop->Run([&] {
        client->Connect(server.Uri().c_str(), "the password", "app", "example.com", "alice", "g-1", "Alice", true);
    });
    // The fifth attempt is due after 1 + 2 + 4 + 1 = 8 seconds, so the limit of 40 leaves room for
    // a slow machine.
    ASSERT_TRUE(server.WaitFor("attempt 5 at", 40000)) << server.out;
    EXPECT_TRUE(loop->WaitFor([&] { return user.connects == 2; })) << server.out;
    std::vector<double> at;
    // Each time follows an " at ", whose four characters are skipped. atof() stops by itself at
    // the end of the number.
    for (size_t p = server.out.find(" at "); p != std::string::npos; p = server.out.find(" at ", p + 1))
        at.push_back(atof(server.out.c_str() + p + 4));
    ASSERT_GE(at.size(), 5u) << server.out;
    // Three failures, a login that is lost, then a login that stays.
    double expected[] = { 1, 2, 4, 1 };
    // Five times make four gaps. A gap may be a tenth shorter than planned or 2.5 seconds longer:
    // for the delay of 4 seconds that is 3.6 to 6.5.
    for (int i = 0; i < 4; i++) {
        double gap = at[i + 1] - at[i];
        EXPECT_GE(gap, expected[i] * 0.9) << "gap " << i << "\n" << server.out;
        EXPECT_LE(gap, expected[i] + 2.5) << "gap " << i << "\n" << server.out;
    }
    loop->Run([&] {
        // Once for the first loss, once for the loss after the login.
        EXPECT_EQ(user.disconnects, 2);
        EXPECT_EQ(user.closed, 0);
        // The login set the delay back to its first value of 1000 ms. Without that the fourth gap
        // would have been longer than the third.
        EXPECT_EQ(client->GetReconnectDelay(), 1000u);
    });
}

// The connection is refused, so after the first disconnect report the client has only its timer
// running, and Close() has no socket to wait for.
TEST_F(AppWebsocketClientTest, CloseWhileAReconnectionWaitsIsReportedThroughTheLoop)
{
    uint16_t port = wstest::FreePort();   // nothing listens there
    loop->Run([&] {
        std::string uri = "ws://127.0.0.1:" + std::to_string(port) + "/";
        client->Connect(uri.c_str(), "pw", "app", "d", "s", "g", "n", true);
    });
    ASSERT_TRUE(loop->WaitFor([&] { return user.disconnects == 1; }));
    // Both steps run in one function on the loop's thread, so the loop can't deliver the report
    // between them.
    loop->Run([&] {
        client->Close();
        EXPECT_EQ(user.closed, 0) << "reported later, not inside Close";
    });
    EXPECT_TRUE(loop->WaitFor([&] { return user.closed == 1; }));
    // The close is already reported, so the client can go now. With the pointer cleared,
    // TearDown() does not close it a second time.
    loop->Run([&] { delete client; });
    client = nullptr;
}

// The peer sends a message before it has answered the login. The client must take that as an error
// and close by itself, without reporting a connection.
TEST_F(AppWebsocketClientTest, AMessageBeforeTheLoginAnswerClosesTheClient)
{
    PeerServer server;
    ASSERT_TRUE(server.Start("early"));
    loop->Run([&] {
        client->Connect(server.Uri().c_str(), "pw", "app", "d", "s", "g", "n", false);
    });
    EXPECT_TRUE(loop->WaitFor([&] { return user.closed == 1; }));
    // Looks at the peer's side too: it has to see that the closing came from the client.
    EXPECT_TRUE(server.WaitFor("closed by client")) << server.out;
    EXPECT_EQ(user.connects, 0);
    loop->Run([&] { delete client; });
    client = nullptr;
}
