// The websocket client against real peers: servers and a client of the
// python websockets library, a raw server for byte-exact cases (both in
// websocket_peer.py), and tinyproxy for the CONNECT tunnel.
#include "network/websocket_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "network/dns.h"
#include "network/http_parser.h"
#include "network/tcp_socket.h"
#include "network/tls_socket.h"
#include "runtime/debug.h"
#include "runtime/encoders.h"
#include "runtime/hash.h"
#include "tests/network/tls_test_support.h"
#include "tests/runtime/loop_helpers.h"
#include "tests/test_paths.h"

extern char** environ;

namespace {

const std::string PEER_SCRIPT = std::string(testpaths::Source()) + "/tests/network/websocket_peer.py";

std::string Slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The interpreter that has the websockets package (the distribution's).
const std::string& Python()
{
    static std::string python = [] {
        for (const char* p : {"/usr/bin/python3", "python3"}) {
            std::string cmd = std::string(p) + " -c 'import websockets' >/dev/null 2>&1";
            if (system(cmd.c_str()) == 0) return std::string(p);
        }
        return std::string();
    }();
    return python;
}

bool PortOpen(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

bool HaveTinyproxy()
{
    static int have = system("command -v tinyproxy >/dev/null 2>&1") == 0 ? 1 : 0;
    return have == 1;
}

// A child process whose output goes to a file.
class Process {
public:
    bool Start(const std::string& command)
    {
        char name[] = "/tmp/ordalis-ws-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) return false;
        close(fd);
        output = name;
        std::string line = "exec " + command + " > " + output + " 2>&1";
        const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
        return posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0;
    }
    void Stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    // Waits for the process to end by itself.
    void Wait()
    {
        if (pid > 0) waitpid(pid, nullptr, 0);
        pid = -1;
    }
    std::string Output() const { return Slurp(output); }
    // Polls the output for a text.
    bool WaitFor(const std::string& text, size_t from = 0, int ms = 15000) const
    {
        for (int waited = 0; waited <= ms; waited += 20) {
            std::string out = Output();
            if (out.size() > from && out.find(text, from) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    ~Process()
    {
        Stop();
        if (!output.empty()) unlink(output.c_str());
    }

    pid_t pid = -1;
    std::string output;
};

struct WsUser : UWebsocketClient {
    IIoMux* iomux = nullptr;
    IWebsocketClient* ws = nullptr;
    std::vector<uint8> buffer = std::vector<uint8>(65535);
    bool autoRecv = true;
    std::vector<std::pair<std::string, bool>> messages;   // complete messages, text flag
    std::vector<size_t> frames;                           // payload length per result
    std::string partial;
    int connects = 0;
    int sendResults = 0;
    int pongs = 0;
    int canceled = 0;
    int closeReason = -1;
    std::string failure = "(not closed)";  // FailureText at the close, "" for none
    std::function<void()> onConnect;
    std::function<void(const std::string&, bool)> onMessage;
    std::function<void()> onSendResult;
    std::function<void()> onClose;

    void WebsocketConnectComplete(IWebsocketClient*) override
    {
        connects++;
        if (autoRecv) ws->Recv(buffer.data(), buffer.size());
        if (onConnect) onConnect();
    }
    void WebsocketCloseComplete(IWebsocketClient* c, uint32 reason) override
    {
        closeReason = static_cast<int>(reason);
        failure = c->FailureText() ? c->FailureText() : "";
        if (onClose) onClose();
        else if (iomux) iomux->OnShutdown();
    }
    void WebsocketSendResult(IWebsocketClient*) override
    {
        sendResults++;
        if (onSendResult) onSendResult();
    }
    void WebsocketRecvResult(IWebsocketClient*, void* data, size_t length, bool text, bool isFragment) override
    {
        frames.push_back(length);
        partial.append(static_cast<const char*>(data), length);
        if (!isFragment) {
            std::string message;
            message.swap(partial);
            messages.emplace_back(message, text);
            if (onMessage) onMessage(message, text);
        }
        if (autoRecv) ws->Recv(buffer.data(), buffer.size());
    }
    void WebsocketRecvCanceled(IWebsocketClient*, void*) override { canceled++; }
    void WebsocketPongReceived(IWebsocketClient*) override { pongs++; }
};

struct TestLog : IInstanceLog {
    const char* GetLogName() override { return "websocket"; }
    const char* GetLogDomain() override { return ""; }
};

class WebsocketClientTest : public LoopTest {
protected:
    static Process* peer;
    static int wsPort, wssPort, rawPort, rawTlsPort;

    static void SetUpTestSuite()
    {
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY", "no_proxy",
                              "NO_PROXY"}) {
            unsetenv(v);
        }
        if (Python().empty()) return;
        const tlstest::TestPki& pki = tlstest::Pki();
        if (!pki.ok) return;
        // The client's TLS contexts trust the test root.
        setenv("SSL_CERT_FILE", pki.Path("root.pem").c_str(), 1);
        peer = new Process();
        peer->Start(Python() + " " + PEER_SCRIPT + " --cert " + pki.Path("chain.pem") + " --key " +
                    pki.Path("leaf.key"));
        // The whole line, ports and all.
        if (!peer->WaitFor("READY", 0, 30000)) return;
        for (int waited = 0; waited < 30000; waited += 20) {
            std::string out = peer->Output();
            if (out.find('\n', out.find("READY")) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::string out = peer->Output();
        sscanf(out.c_str() + out.find("READY"), "READY %d %d %d %d", &wsPort, &wssPort, &rawPort, &rawTlsPort);
    }

    static void TearDownTestSuite()
    {
        delete peer;
        peer = nullptr;
    }

    TCPSocketProvider* tcp = nullptr;
    TLSSocketProvider* tls = nullptr;
    IDns* dns = nullptr;
    TestLog log;
    size_t mark = 0;

    void SetUp() override
    {
        if (Python().empty()) GTEST_SKIP() << "python3 with the websockets package is not installed";
        ASSERT_NE(peer, nullptr);
        ASSERT_NE(wsPort, 0) << peer->Output();
        LoopTest::SetUp();
        tcp = new TCPSocketProvider();
        tls = CreateTLSSocketProvider(tcp);
        dns = IDns::Create(iomux);
        mark = peer->Output().size();
        log.logFlags = getenv("ORDALIS_WS_LOG") ? LOG_WEBSOCKET_CLIENT : 0;
    }

    void TearDown() override
    {
        delete dns;
        delete tls;
        delete tcp;
        if (iomux) LoopTest::TearDown();
    }

    IWebsocketClient* Make(WsUser& user, unsigned pingInterval = 0)
    {
        user.iomux = iomux;
        user.ws = IWebsocketClient::Create(iomux, &user, tcp, tls, dns, &log, pingInterval);
        return user.ws;
    }

    // A loop ends for good once shut down: each run after the first gets a
    // fresh one (with its resolver).
    bool ran = false;
    void FreshLoop()
    {
        if (!ran) return;
        delete dns;
        delete iomux;
        iomux = IIoMux::Create(true, 0);
        dns = IDns::Create(iomux);
        ran = false;
    }

    // Connects, runs the loop until the close completes, deletes the client.
    void Run(WsUser& user, const std::string& url, unsigned pingInterval = 0, unsigned guardMs = 10000)
    {
        FreshLoop();
        IWebsocketClient* ws = Make(user, pingInterval);
        ws->Connect(url.c_str());
        RunLoop(guardMs);
        ran = true;
        delete ws;
        user.ws = nullptr;
    }

    // What the peer printed since the test began.
    std::string Events() const { return peer->Output().substr(mark); }
    bool PeerSaw(const std::string& text, int ms = 15000) const { return peer->WaitFor(text, mark, ms); }

    std::string Ws(const char* path) const { return "ws://127.0.0.1:" + std::to_string(wsPort) + path; }
    std::string Raw(const char* path) const { return "ws://127.0.0.1:" + std::to_string(rawPort) + path; }
};

Process* WebsocketClientTest::peer = nullptr;
int WebsocketClientTest::wsPort = 0;
int WebsocketClientTest::wssPort = 0;
int WebsocketClientTest::rawPort = 0;
int WebsocketClientTest::rawTlsPort = 0;

std::string Binary(size_t n)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return s;
}

// Sends each message after the echo of the one before, then closes.
void EchoScript(WsUser& user, std::vector<std::pair<std::string, bool>> script)
{
    auto next = std::make_shared<size_t>(0);
    auto sendNext = [&user, script, next]() {
        if (*next < script.size()) {
            const auto& m = script[(*next)++];
            user.ws->Send(m.first.data(), m.first.size(), m.second);
        }
        else {
            user.ws->Close();
        }
    };
    user.onConnect = sendNext;
    user.onMessage = [sendNext](const std::string&, bool) { sendNext(); };
}

TEST_F(WebsocketClientTest, TextAndBinaryMessagesAndCloseHandshake)
{
    WsUser user;
    std::vector<std::pair<std::string, bool>> script = {
        {"hello", true}, {std::string("bin\0ary", 7), false}, {"", true}, {Binary(16384), false}, {"\xc3\xa9t\xc3\xa9", true},
    };
    EchoScript(user, script);
    Run(user, Ws("/echo"));
    EXPECT_EQ(user.closeReason, WSC_CLOSE_NORMAL);
    // Closed on purpose after it was open: no failure to tell.
    EXPECT_EQ(user.failure, "");
    EXPECT_EQ(user.messages, script);
    EXPECT_EQ(user.sendResults, static_cast<int>(script.size()));
    // The receive waiting when the close completed is handed back.
    EXPECT_EQ(user.canceled, 1);
    EXPECT_TRUE(PeerSaw("EVENT closed /echo 1000 Normal_shutdown")) << Events();
    EXPECT_TRUE(PeerSaw("EVENT message binary 16384"));
}

TEST_F(WebsocketClientTest, HostNameIsResolved)
{
    WsUser user;
    EchoScript(user, {{"by name", true}});
    Run(user, "ws://localhost:" + std::to_string(wsPort) + "/echo");
    EXPECT_EQ(user.closeReason, WSC_CLOSE_NORMAL);
    ASSERT_EQ(user.messages.size(), 1u);
    EXPECT_EQ(user.messages[0].first, "by name");
}

TEST_F(WebsocketClientTest, TlsWithTestCa)
{
    ASSERT_NE(wssPort, 0);
    WsUser user;
    EchoScript(user, {{"over tls", true}, {Binary(40000), false}});
    Run(user, "wss://localhost:" + std::to_string(wssPort) + "/echo");
    EXPECT_EQ(user.closeReason, WSC_CLOSE_NORMAL);
    ASSERT_EQ(user.messages.size(), 2u);
    EXPECT_EQ(user.messages[0].first, "over tls");
    EXPECT_EQ(user.messages[1].first, Binary(40000));
    EXPECT_TRUE(PeerSaw("EVENT message binary 40000"));
    EXPECT_TRUE(PeerSaw("EVENT closed /echo 1000 Normal_shutdown"));
}

TEST_F(WebsocketClientTest, LongMessagesGoInFragments)
{
    WsUser user;
    std::vector<std::pair<std::string, bool>> script = {
        {Binary(40000), false}, {std::string(16384, 't'), true}, {std::string(16385, 'u'), true}};
    EchoScript(user, script);
    Run(user, Raw("/frames"));
    EXPECT_EQ(user.closeReason, WSC_CLOSE_NORMAL);
    EXPECT_EQ(user.messages, script);
    EXPECT_EQ(user.sendResults, 3);
    EXPECT_TRUE(PeerSaw("EVENT close 1000 Normal_shutdown"));
    std::string events = Events();
    const char* expect =
        "EVENT frame 2 0 16384 masked\nEVENT frame 0 0 16384 masked\nEVENT frame 0 1 7232 masked\n"
        "EVENT frame 1 1 16384 masked\n"
        "EVENT frame 1 0 16384 masked\nEVENT frame 0 1 1 masked\n";
    EXPECT_NE(events.find(expect), std::string::npos) << events;
}

TEST_F(WebsocketClientTest, ServerPingIsAnsweredWithItsPayload)
{
    WsUser user;
    user.onMessage = [&](const std::string&, bool) { user.ws->Close(); };
    Run(user, Ws("/ping"));
    EXPECT_EQ(user.closeReason, WSC_CLOSE_NORMAL);
    ASSERT_EQ(user.messages.size(), 1u);
    EXPECT_EQ(user.messages[0].first, "pong ok");
    EXPECT_TRUE(PeerSaw("EVENT pong ok"));
}

TEST_F(WebsocketClientTest, ControlFramesBetweenFragments)
{
    WsUser user;
    user.onMessage = [&](const std::string&, bool) { user.ws->Close(); };
    Run(user, Raw("/interleaved"));
    EXPECT_EQ(user.closeReason, WSC_CLOSE_NORMAL);
    ASSERT_EQ(user.messages.size(), 1u);
    EXPECT_EQ(user.messages[0], std::make_pair(std::string("Hello"), true));
    EXPECT_EQ(user.frames, std::vector<size_t>({3, 2}));
    EXPECT_TRUE(PeerSaw("EVENT pong x"));
}

TEST_F(WebsocketClientTest, FirstFrameInTheSameReadAsTheAnswer)
{
    WsUser user;
    user.onMessage = [&](const std::string& m, bool) {
        if (m == "early") user.ws->Send("late", 4, true);
        else user.ws->Close();
    };
    Run(user, Raw("/first-frame"));
    EXPECT_EQ(user.closeReason, WSC_CLOSE_NORMAL);
    ASSERT_EQ(user.messages.size(), 2u);
    EXPECT_EQ(user.messages[0].first, "early");
    EXPECT_EQ(user.messages[1].first, "late");
}

TEST_F(WebsocketClientTest, ManyFramesInOneWriteArriveInOrder)
{
    WsUser user;
    user.onMessage = [&](const std::string& m, bool) {
        if (m == "last") user.ws->Close();
    };
    Run(user, Raw("/burst"));
    EXPECT_EQ(user.closeReason, WSC_CLOSE_NORMAL);
    std::vector<std::pair<std::string, bool>> expect;
    for (int i = 0; i < 3000; i++) expect.emplace_back("m" + std::to_string(i), true);
    expect.emplace_back(std::string(40000, 'b'), false);
    expect.emplace_back("last", true);
    EXPECT_EQ(user.messages, expect);
}

TEST_F(WebsocketClientTest, ServerCloses)
{
    WsUser user;
    Run(user, Ws("/server-close"));
    EXPECT_EQ(user.closeReason, WSC_CLOSE_NORMAL);
    ASSERT_EQ(user.messages.size(), 1u);
    EXPECT_EQ(user.messages[0].first, "bye");
    // The client answers the server's close frame with its own.
    EXPECT_TRUE(PeerSaw("EVENT closed /server-close 1000 Received_close_message")) << Events();
}

TEST_F(WebsocketClientTest, UserPingGetsPong)
{
    WsUser user;
    user.onMessage = [&](const std::string&, bool) { user.ws->Close(); };
    // The pong arrives before the echo of a message sent after the ping.
    user.onConnect = [&] {
        user.ws->Ping();
        user.ws->Send("after ping", 10, true);
    };
    Run(user, Ws("/echo"));
    EXPECT_EQ(user.pongs, 1);
    EXPECT_EQ(user.closeReason, WSC_CLOSE_NORMAL);
}

TEST_F(WebsocketClientTest, MissingPongCloses)
{
    WsUser user;
    auto start = std::chrono::steady_clock::now();
    Run(user, Raw("/no-pong"), 1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(user.closeReason, WSC_CLOSE_PING_TIMEOUT);
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_TRUE(PeerSaw("EVENT ping -"));
}

TEST_F(WebsocketClientTest, SupervisionPingsAreAnswered)
{
    WsUser user;
    // Three ping intervals with pongs keep the connection.
    TimerFn closer([&](ITimer*) { user.ws->Close(); });
    ITimer timer(iomux, &closer);
    user.onConnect = [&] { timer.Start(3500); };
    Run(user, Raw("/frames"), 1);
    EXPECT_EQ(user.closeReason, WSC_CLOSE_NORMAL);
    EXPECT_EQ(user.pongs, 0);
    EXPECT_TRUE(PeerSaw("EVENT close 1000"));
    std::string events = Events();
    size_t pings = 0;
    for (size_t at = 0; (at = events.find("EVENT ping", at)) != std::string::npos; at++) pings++;
    EXPECT_GE(pings, 3u);
}

TEST_F(WebsocketClientTest, CloseWithoutAnswerTimesOut)
{
    WsUser user;
    user.onConnect = [&] { user.ws->Close(); };
    Run(user, Raw("/close-no-answer"));
    EXPECT_EQ(user.closeReason, WSC_CLOSE_FAILED);
}

TEST_F(WebsocketClientTest, HandshakeChecks)
{
    struct Case {
        const char* path;
        int reason;
    } cases[] = {
        {"/bad-accept", WSC_CLOSE_FAILED},
        {"/accept-suffix", WSC_CLOSE_FAILED},
        {"/keep-alive-upgrade", WSC_CLOSE_FAILED},
        {"/not-found", WSC_CLOSE_FAILED},
        {"/redirect-empty", WSC_CLOSE_FAILED},
        {"/redirect-loop", WSC_CLOSE_FAILED},
    };
    for (const Case& c : cases) {
        WsUser user;
        Run(user, Raw(c.path));
        EXPECT_EQ(user.closeReason, c.reason) << c.path;
        EXPECT_EQ(user.connects, 0) << c.path;
        // Every failed handshake says why, for the person who set the
        // address up.
        EXPECT_NE(user.failure, "") << c.path;
        EXPECT_NE(user.failure, "(not closed)") << c.path;
    }
    // A redirect loop ends after a few rounds.
    std::string events = Events();
    size_t rounds = 0;
    for (size_t at = 0; (at = events.find("/redirect-loop_HTTP", at)) != std::string::npos; at++) rounds++;
    EXPECT_EQ(rounds, WEBSOCKET_MAX_REDIRECTS + 1);
}

TEST_F(WebsocketClientTest, RedirectIsFollowed)
{
    WsUser user;
    EchoScript(user, {{"redirected", true}});
    Run(user, Raw("/redirect?x=1"));
    EXPECT_EQ(user.closeReason, WSC_CLOSE_NORMAL);
    ASSERT_EQ(user.messages.size(), 1u);
    EXPECT_EQ(user.messages[0].first, "redirected");
    // The query is part of the resource asked for.
    EXPECT_TRUE(PeerSaw("EVENT request GET_/redirect?x=1_HTTP/1.1"));
}

TEST_F(WebsocketClientTest, RedirectFromTlsToPlainIsRefused)
{
    ASSERT_NE(rawTlsPort, 0);
    WsUser user;
    Run(user, "wss://localhost:" + std::to_string(rawTlsPort) + "/redirect");
    EXPECT_EQ(user.closeReason, WSC_CLOSE_FAILED);
    EXPECT_EQ(user.connects, 0);
    EXPECT_EQ(Events().find("/echo"), std::string::npos);
}

TEST_F(WebsocketClientTest, ProtocolErrorsCloseTheConnection)
{
    struct Case {
        const char* path;
        int reason;
        const char* close;
    } cases[] = {
        {"/reserved-bits", WSC_CLOSE_PROTOCOL_ERROR, "EVENT close 1002 Frame_/_protocol_error"},
        {"/masked", WSC_CLOSE_PROTOCOL_ERROR, "EVENT close 1002 Received_masked_frame_from_server"},
        {"/continuation", WSC_CLOSE_PROTOCOL_ERROR, "EVENT close 1002 Frame_/_protocol_error"},
        {"/long-ping", WSC_CLOSE_PROTOCOL_ERROR, "EVENT close 1002 Frame_/_protocol_error"},
        {"/unknown-opcode", WSC_CLOSE_PROTOCOL_ERROR, "EVENT close 1002 Frame_/_protocol_error"},
        {"/fragmented-ping", WSC_CLOSE_PROTOCOL_ERROR, "EVENT close 1002 Frame_/_protocol_error"},
        {"/too-long", WSC_CLOSE_PROTOCOL_ERROR, "EVENT close 1009 Received_message_is_too_long"},
    };
    for (const Case& c : cases) {
        size_t before = peer->Output().size();
        WsUser user;
        Run(user, Raw(c.path));
        EXPECT_EQ(user.closeReason, c.reason) << c.path;
        EXPECT_TRUE(peer->WaitFor(c.close, before)) << c.path << "\n" << peer->Output().substr(before);
        EXPECT_TRUE(user.messages.empty()) << c.path;
    }
}

// Text messages are UTF-8 (RFC 3629) throughout, also where a character
// is cut across frames: surrogates, overlong forms, code points above
// U+10FFFF and a message ending inside a character close the websocket
// with 1007, and nothing of such a message is whole at the user; the
// nearest valid characters pass.
TEST_F(WebsocketClientTest, TextMessagesMustBeUtf8EvenAcrossFrames)
{
    struct Case {
        const char* name;
        const char* hex;
        const char* cut;   // byte counts after which a continuation frame begins
        bool valid;
    } cases[] = {
        {"high surrogate U+D800", "41eda080", "", false},
        {"high surrogate, cut after its lead byte", "41eda080", "2", false},
        {"high surrogate, cut inside", "41eda080", "3", false},
        {"high surrogate, every byte a frame", "41eda080", "1,2,3", false},
        {"low surrogate U+DFFF", "edbfbf", "", false},
        {"surrogate pair as two characters", "eda0bdedb88d", "3", false},
        {"last before the surrogates U+D7FF, cut inside", "ed9fbf", "1", true},
        {"first after them U+E000, cut inside", "ee8080", "2", true},
        {"overlong slash", "c0af", "", false},
        {"overlong three bytes", "e08080", "1", false},
        {"above U+10FFFF", "f4908080", "2", false},
        {"U+10FFFF, cut inside", "f48fbfbf", "1,3", true},
        {"message ends inside a character", "41e282", "", false},
        {"euro sign cut inside", "e282ac", "2", true},
    };
    for (const Case& c : cases) {
        size_t before = peer->Output().size();
        WsUser user;
        user.onMessage = [&](const std::string&, bool) { user.ws->Close(); };
        std::string path = std::string("/text?hex=") + c.hex + "&cut=" + c.cut;
        Run(user, Raw(path.c_str()));
        std::string bytes;
        for (size_t i = 0; c.hex[i] && c.hex[i + 1]; i += 2)
            bytes += static_cast<char>(std::stoi(std::string(c.hex + i, 2), nullptr, 16));
        if (c.valid) {
            EXPECT_EQ(user.closeReason, WSC_CLOSE_NORMAL) << c.name;
            ASSERT_EQ(user.messages.size(), 1u) << c.name;
            EXPECT_EQ(user.messages[0].first, bytes) << c.name;
            EXPECT_TRUE(user.messages[0].second) << c.name;
            continue;
        }
        EXPECT_EQ(user.closeReason, WSC_CLOSE_PROTOCOL_ERROR) << c.name;
        EXPECT_TRUE(peer->WaitFor("EVENT close 1007 Invalid_UTF-8_in_a_text_message", before))
            << c.name << "\n" << peer->Output().substr(before);
        EXPECT_TRUE(user.messages.empty()) << c.name;
    }
}

TEST_F(WebsocketClientTest, ReceiveLimits)
{
    // 65535 payload bytes are received.
    WsUser big;
    big.onMessage = [&](const std::string&, bool) { big.ws->Close(); };
    Run(big, Raw("/max-frame"));
    EXPECT_EQ(big.closeReason, WSC_CLOSE_NORMAL);
    ASSERT_EQ(big.messages.size(), 1u);
    EXPECT_EQ(big.messages[0].first, std::string(65535, 'm'));

    // A receive buffer smaller than the frame ends the connection.
    size_t before = peer->Output().size();
    WsUser small;
    small.buffer.resize(1000);
    Run(small, Raw("/max-frame"));
    EXPECT_EQ(small.closeReason, WSC_CLOSE_TOO_LONG);
    EXPECT_TRUE(peer->WaitFor("EVENT close 1009", before));

    // Without a buffer of its own the client asks the user for one.
    struct AskingUser : WsUser {
        size_t asked = 0;
        std::vector<uint8> given;
        void* WebsocketRecvBuffer(size_t length) override
        {
            asked = length;
            given.resize(length);
            return given.data();
        }
    } asking;
    asking.autoRecv = false;
    asking.onConnect = [&] { asking.ws->Recv(nullptr, 0); };
    asking.onMessage = [&](const std::string&, bool) { asking.ws->Close(); };
    Run(asking, Raw("/max-frame"));
    EXPECT_EQ(asking.asked, 65535u);
    ASSERT_EQ(asking.messages.size(), 1u);
    EXPECT_EQ(asking.messages[0].first.size(), 65535u);
}

TEST_F(WebsocketClientTest, NotWebsocketAddresses)
{
    const char* addresses[] = {"http://127.0.0.1/", "ws:/127.0.0.1/", "wss//x", "ws://", "wsx://h/",
                               "ws://h:99999/", "ws://h:0/", "ws://h:8o/", ""};
    const size_t count = sizeof addresses / sizeof addresses[0];
    std::vector<WsUser> users(count);
    size_t closed = 0;
    for (size_t i = 0; i < count; i++) {
        users[i].onClose = [&] {
            if (++closed == count) Stop();
        };
        Make(users[i])->Connect(addresses[i]);
        // Reported from the loop, not from inside Connect.
        EXPECT_EQ(users[i].closeReason, -1) << addresses[i];
    }
    RunLoop();
    for (size_t i = 0; i < count; i++) {
        EXPECT_EQ(users[i].closeReason, WSC_CLOSE_BAD_ADDRESS) << addresses[i];
        delete users[i].ws;
    }
}

TEST_F(WebsocketClientTest, ConnectionRefused)
{
    WsUser user;
    Run(user, "ws://127.0.0.1:" + std::to_string(tlstest::FreePort()) + "/");
    EXPECT_EQ(user.closeReason, WSC_CLOSE_FAILED);
    EXPECT_EQ(user.connects, 0);
    EXPECT_EQ(user.failure, "the connection was refused or failed");
}

TEST_F(WebsocketClientTest, CloseAndCancelWhileOffline)
{
    WsUser user;
    IWebsocketClient* ws = Make(user);
    int completions = 0;
    user.onClose = [&] {
        if (++completions == 2) Stop();
    };
    ws->Close();
    ws->Cancel();
    EXPECT_EQ(completions, 0);
    RunLoop();
    EXPECT_EQ(completions, 2);
    EXPECT_EQ(user.closeReason, WSC_CLOSE_NORMAL);
    delete ws;
}

TEST_F(WebsocketClientTest, CancelWhileConnected)
{
    WsUser user;
    user.onConnect = [&] { user.ws->Cancel(); };
    Run(user, Ws("/echo"));
    EXPECT_EQ(user.closeReason, WSC_CLOSE_NORMAL);
    EXPECT_EQ(user.canceled, 1);
    EXPECT_TRUE(PeerSaw("EVENT closed /echo"));
}

// tinyproxy as the HTTP proxy: the client tunnels with CONNECT, plain and
// with TLS through the tunnel, and with Basic proxy credentials.
TEST_F(WebsocketClientTest, ThroughTinyproxy)
{
    if (!HaveTinyproxy()) GTEST_SKIP() << "tinyproxy is not installed";
    tlstest::TempDir dir;
    int proxyPort = tlstest::FreePort();
    struct Variant {
        const char* name;
        const char* auth;
        const char* credentials;
    } variants[] = {{"open", "", ""}, {"basic auth", "BasicAuth proxyuser s3cret\n", "proxyuser:s3cret@"}};
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        std::string conf = dir.File("tinyproxy.conf");
        std::string logFile = dir.File(std::string("tinyproxy-") + (*v.auth ? "auth" : "open") + ".log");
        tlstest::WriteFile(conf, "Port " + std::to_string(proxyPort) +
                                     "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nLogLevel Connect\nLogFile \"" +
                                     logFile + "\"\nMaxClients 20\nDisableViaHeader Yes\n" + v.auth);
        Process proxy;
        ASSERT_TRUE(proxy.Start("tinyproxy -d -c " + conf));
        // Ready once it accepts connections.
        bool up = false;
        for (int i = 0; i < 100 && !up; i++) {
            up = PortOpen(proxyPort);
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(up) << proxy.Output();
        std::string proxyUrl = std::string("http://") + v.credentials + "127.0.0.1:" + std::to_string(proxyPort);
        setenv("http_proxy", proxyUrl.c_str(), 1);
        setenv("https_proxy", proxyUrl.c_str(), 1);

        WsUser plain;
        EchoScript(plain, {{"through the proxy", true}});
        Run(plain, Ws("/echo"));
        WsUser secure;
        EchoScript(secure, {{"tls through the proxy", true}});
        Run(secure, "wss://localhost:" + std::to_string(wssPort) + "/echo");

        unsetenv("http_proxy");
        unsetenv("https_proxy");
        proxy.Stop();
        EXPECT_EQ(plain.closeReason, WSC_CLOSE_NORMAL);
        ASSERT_EQ(plain.messages.size(), 1u);
        EXPECT_EQ(plain.messages[0].first, "through the proxy");
        EXPECT_EQ(secure.closeReason, WSC_CLOSE_NORMAL);
        ASSERT_EQ(secure.messages.size(), 1u);
        EXPECT_EQ(secure.messages[0].first, "tls through the proxy");
        std::string proxyLog = Slurp(logFile);
        EXPECT_NE(proxyLog.find("CONNECT 127.0.0.1:" + std::to_string(wsPort)), std::string::npos) << proxyLog;
        EXPECT_NE(proxyLog.find("CONNECT localhost:" + std::to_string(wssPort)), std::string::npos) << proxyLog;
    }
}

// --- server mode: the web server hands an upgraded connection over ---

// Stands for the web server's websocket handler: the provider that gives the
// client the connection it accepted.
class HandoverProvider : public ISocketProvider {
public:
    ISocket* connection = nullptr;
    ISocketContext* CreateSocketContext(IInstanceLog*) override { return nullptr; }
    ISocket* CreateSocket(IIoMux* iomux, USocket* user, IInstanceLog*, bool, ISocketContext*) override
    {
        EXPECT_EQ(iomux, nullptr);
        connection->SetUser(user, nullptr, nullptr, nullptr);
        return connection;
    }
    ISocket* CreateSocketInstance(IIoMux*, USocket*, IInstanceLog*) override { return nullptr; }
};

struct HandshakeUser : USocket {
    std::function<void(ISocket*)> onAccept;
    std::function<void(ISocket*, size_t)> onRecv;
    std::function<void(ISocket*, const char*, uint16_t)> onBind;
    std::function<void(ISocket*, const char*, uint16_t)> onListen;
    std::function<void(ISocket*)> onShutdown;
    void SocketBindResult(ISocket* s, const char* a, uint16_t p) override { onBind(s, a, p); }
    void SocketListenResult(ISocket* s, const char* a, uint16_t p) override { onListen(s, a, p); }
    void SocketAcceptComplete(ISocket* s) override { onAccept(s); }
    void SocketRecvResult(ISocket* s, void*, size_t n) override { onRecv(s, n); }
    void SocketShutdown(ISocket* s, uint32_t) override
    {
        if (onShutdown) onShutdown(s);
    }
    void SocketRecvCanceled(ISocket*, void*) override {}
};

TEST_F(WebsocketClientTest, ServerModeAgainstPythonClient)
{
    HandshakeUser listenerUser, connectionUser;
    ISocket* listener = tcp->CreateSocket(iomux, &listenerUser, nullptr, false, nullptr);
    ISocket* connection = nullptr;
    HandoverProvider provider;
    HTTPLib::HTTPParser parser;
    char request[2048];
    Process client;
    WsUser user;
    std::string response;

    listenerUser.onBind = [&](ISocket*, const char*, uint16_t port) {
        client.Start(Python() + " " + PEER_SCRIPT + " --client ws://127.0.0.1:" + std::to_string(port) + "/app");
    };
    // A connection is waiting.
    listenerUser.onListen = [&](ISocket* l, const char*, uint16_t) { l->Accept(&connectionUser); };
    listenerUser.onShutdown = [&](ISocket*) { Stop(); };
    connectionUser.onAccept = [&](ISocket* s) {
        connection = s;
        s->Recv(request, sizeof request, true);
    };
    connectionUser.onRecv = [&](ISocket* s, size_t n) {
        parser.ParseData(request, n);
        if (parser.parseResult == HTTPLib::HTTP_PARSE_MORE_DATA) {
            s->Recv(request, sizeof request, true);
            return;
        }
        ASSERT_EQ(parser.parseResult, HTTPLib::HTTP_PARSE_COMPLETE);
        ASSERT_TRUE(parser.websocketKey);
        std::string keyed = std::string(parser.websocketKey) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        hash sha1;
        sha1.init(HASH_SHA1);
        sha1.update(keyed.data(), keyed.size());
        uint8 digest[20];
        sha1.final(digest);
        char accept[32];
        base64_encode(digest, accept, sizeof digest);
        response = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
                   "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
        s->Send(response.data(), response.size());
        provider.connection = s;
        user.ws = IWebsocketClient::Create(nullptr, &user, &provider, nullptr, nullptr, &log, 0);
        user.ws->Connect(WEBSOCKET_SERVER_MODE_ADDRESS);
    };
    user.onMessage = [&](const std::string& m, bool text) { user.ws->Send(m.data(), m.size(), text); };
    user.onClose = [&] { listener->Shutdown(); };

    listener->Bind("127.0.0.1", 0);
    listener->Listen();
    RunLoop(20000);
    client.Wait();
    delete user.ws;
    delete connection;
    delete listener;

    EXPECT_EQ(user.connects, 1);
    EXPECT_EQ(user.closeReason, WSC_CLOSE_NORMAL);
    std::string out = client.Output();
    EXPECT_NE(out.find("EVENT reply text hello"), std::string::npos) << out;
    EXPECT_NE(out.find("EVENT reply binary 40000 same"), std::string::npos) << out;
    EXPECT_NE(out.find("EVENT pong ok"), std::string::npos) << out;
    EXPECT_NE(out.find("EVENT closed 1000"), std::string::npos) << out;
    ASSERT_EQ(user.messages.size(), 2u);
    EXPECT_EQ(user.messages[1].first.size(), 40000u);
}

}  // namespace
