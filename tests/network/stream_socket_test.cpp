// The stream machinery the TCP and Unix-domain sockets share, seen from the
// outside: large answers to slow readers, and peers that stop sending before
// they have read their answer.
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <memory>
#include <thread>

#include "network/client_tcp_socket.h"
#include "network/client_ud_socket.h"
#include "tests/network/socket_test_helpers.h"

namespace {

uint8_t PatternByte(uint64_t i)
{
    return (uint8_t)((i * 131) ^ (i >> 9));
}

// Which provider makes the sockets under test.
enum class Kind { PlainTcp, ClientTcp, ClientUnix };

const char* KindName(Kind k)
{
    switch (k) {
    case Kind::PlainTcp: return "plain_tcp";
    case Kind::ClientTcp: return "client_tcp";
    default: return "client_unix";
    }
}

class StreamSocketTest : public LoopTest, public ::testing::WithParamInterface<Kind> {
protected:
    TCPSocketProvider plain;
    ClientTCPSocketProvider* clientTcp = nullptr;
    ClientUDSocketProvider* clientUnix = nullptr;
    std::string path;

    void SetUp() override
    {
        LoopTest::SetUp();
        clientTcp = CreateClientTCPSocketProvider();
        clientUnix = CreateClientUDSocketProvider();
        path = "/tmp/ordalis-stream-" + std::to_string(getpid()) + ".sock";
    }
    void TearDown() override
    {
        delete clientTcp;
        delete clientUnix;
        unlink(path.c_str());
        LoopTest::TearDown();
    }
    ISocket* Create(SocketUser* user)
    {
        switch (GetParam()) {
        case Kind::PlainTcp: return plain.CreateSocket(iomux, user, nullptr, false, nullptr);
        case Kind::ClientTcp: return clientTcp->CreateSocket(iomux, user, nullptr, false, nullptr);
        default: return clientUnix->CreateSocket(iomux, user, nullptr, false, nullptr);
        }
    }
    // Binds and listens; the peer address arrives with the bind result.
    void Listen(ISocket* listener)
    {
        if (GetParam() == Kind::ClientUnix)
            listener->Bind(path.c_str(), 0);
        else
            listener->Bind("127.0.0.1", 0);
        listener->Listen();
    }
    // A blocking descriptor connected to the listener, as a peer outside the
    // loop would have. A small receive buffer makes the sender wait often.
    int ConnectPeer(uint16_t port, int receiveBuffer)
    {
        bool unix = GetParam() == Kind::ClientUnix;
        int s = socket(unix ? AF_UNIX : AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        int r;
        if (unix) {
            sockaddr_un a;
            memset(&a, 0, sizeof(a));
            a.sun_family = AF_UNIX;
            strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
            r = connect(s, (sockaddr*)&a, sizeof(a));
        }
        else {
            sockaddr_in a;
            memset(&a, 0, sizeof(a));
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            r = connect(s, (sockaddr*)&a, sizeof(a));
        }
        if (r != 0) {
            close(s);
            return -1;
        }
        return s;
    }
};

std::string ParamName(const ::testing::TestParamInfo<Kind>& info)
{
    return KindName(info.param);
}

// A reader outside the loop that takes its time. It gives up (and resets the
// connection) when nothing arrives for a while: the sender has stalled.
struct SlowReader {
    uint64_t expected;
    uint64_t got = 0;
    bool mismatch = false;
    std::atomic<bool> stalled{ false };
    std::thread thread;

    explicit SlowReader(uint64_t expected) : expected(expected) {}
    void Start(int fd)
    {
        thread = std::thread([this, fd]() { Read(fd); });
    }
    void Join()
    {
        if (thread.joinable()) thread.join();
    }
    void Read(int fd)
    {
        std::vector<uint8_t> buffer(32 * 1024);
        // Long enough that a loaded machine is not taken for a stall: a real
        // stall never ends.
        timeval quiet = { 10, 0 };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof(quiet));
        while (got < expected) {
            ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) stalled = true;
                break;
            }
            for (ssize_t i = 0; i < n && !mismatch; i++)
                if (buffer[(size_t)i] != PatternByte(got + (uint64_t)i)) mismatch = true;
            got += (uint64_t)n;
            usleep(300);
        }
        if (stalled) {
            // A reset reaches the sender even when it no longer polls for
            // writing, so the loop ends instead of hanging.
            linger l = { 1, 0 };
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        }
        close(fd);
    }
};

// The loop reports writability only a few times in a row while nothing else
// happens; a socket with a large queue and a slow reader must still get all
// of it out, with nothing else on the loop to wake it.
TEST_P(StreamSocketTest, LargeAnswerReachesSlowReaderOnIdleLoop)
{
    const size_t total = 50u * 1024 * 1024;
    std::vector<uint8_t> answer(total);
    for (size_t i = 0; i < total; i++) answer[i] = PatternByte(i);
    SlowReader reader(total);
    SocketUser listenerUser, connUser;
    ISocket* listener = Create(&listenerUser);
    ISocket* conn = nullptr;
    int peer = -1;
    listenerUser.onBind = [&](ISocket*, const char*, uint16_t port) {
        peer = ConnectPeer(port, 64 * 1024);
        ASSERT_GE(peer, 0);
    };
    listenerUser.onListen = [&](ISocket* l, const char*, uint16_t) { l->Accept(&connUser); };
    connUser.onAccept = [&](ISocket* s) {
        conn = s;
        listener->Shutdown();
        // From here on the connection is the only thing on the loop.
        reader.Start(peer);
        s->Send(answer.data(), total);
    };
    connUser.onSend = [&](ISocket* s) { s->Shutdown(); };
    connUser.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    Listen(listener);
    RunLoop(60000);
    reader.Join();
    delete conn;
    delete listener;

    EXPECT_FALSE(reader.stalled) << "the sender stopped after " << reader.got << " bytes";
    EXPECT_EQ(reader.got, total);
    EXPECT_FALSE(reader.mismatch);
    EXPECT_EQ(connUser.events, (std::vector<std::string>{ "accept", "send", "shutdown:0" }));
}

// A client that sends its request and then shuts down its sending side
// (printf ... | socat) still reads the answer: the end of its data reaches
// the server as the close of its next receive, after everything the server
// queued has gone out.
TEST_P(StreamSocketTest, HalfClosedPeerGetsItsAnswer)
{
    if (!HaveProgram("socat")) GTEST_SKIP() << "socat is not installed";
    const size_t answerSize = 3u * 1024 * 1024;
    std::string answer(answerSize, 0);
    for (size_t i = 0; i < answerSize; i++) answer[i] = (char)PatternByte(i);
    std::string out = "/tmp/ordalis-halfclose-" + std::to_string(getpid()) + ".out";
    unlink(out.c_str());
    SocketUser listenerUser, connUser;
    ISocket* listener = Create(&listenerUser);
    ISocket* conn = nullptr;
    pid_t client = -1;
    char request[64];
    // The answer comes later, as from a service that takes its time: the end
    // of the request has long arrived by then.
    TimerFn answerLater([&](ITimer*) {
        conn->Send(answer.data(), answer.size());
        conn->Recv(request, sizeof(request), true);
    });
    ITimer answerTimer(iomux, &answerLater);
    listenerUser.onBind = [&](ISocket*, const char*, uint16_t port) {
        std::string target = GetParam() == Kind::ClientUnix ? "UNIX-CONNECT:" + path
                                                             : "TCP4:127.0.0.1:" + std::to_string(port);
        client = Spawn("printf 'GET / HTTP/1.0\\r\\n\\r\\n' | exec socat -t 10 - " + target + " > " + out);
    };
    listenerUser.onListen = [&](ISocket* l, const char*, uint16_t) { l->Accept(&connUser); };
    connUser.onAccept = [&](ISocket* s) {
        conn = s;
        listener->Shutdown();
        s->Recv(request, 18, false);
    };
    connUser.onRecv = [&](ISocket*, void*, size_t) { answerTimer.Start(300); };
    connUser.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    Listen(listener);
    RunLoop(30000);
    int status = -1;
    waitpid(client, &status, 0);
    delete conn;
    delete listener;
    std::string got = ReadFile(out);
    unlink(out.c_str());

    EXPECT_EQ(connUser.received, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(connUser.events, (std::vector<std::string>{ "accept", "recv:18", "send", "canceled", "shutdown:1" }));
    EXPECT_EQ(got.size(), answerSize);
    EXPECT_TRUE(got == answer) << "the answer arrived changed";
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamSocketTest,
                         ::testing::Values(Kind::PlainTcp, Kind::ClientTcp, Kind::ClientUnix), ParamName);

}  // namespace
