// The link of a service to an app-platform manager, and the shutdown
// handshake it runs with the event loop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "network/tcp_socket.h"
#include "runtime/iomux.h"
#include "webserver/plugin/app_service_socket.h"

namespace {

// Drives a service link from both ends and compares what its user was told with an exact list.
// User writes each callback as a line of text into calls, so a missing, extra or reordered
// callback fails the comparison. Manager plays the other side on a loopback socket, where a
// message is a four-byte length, high byte first, and then JSON. A test must set link before the
// loop runs or shuts down, because the shutdown callback uses it; closeAtOnce decides whether that
// callback also reports completion or leaves this to the test.
struct User : UAppServiceSocket {
    AppServiceSocket* link = nullptr;
    std::vector<std::string> calls;
    bool closeAtOnce = true;

    void AppServiceShutdown() override
    {
        calls.push_back("shutdown");
        if (closeAtOnce) link->AppServiceShutdownComplete();
    }
    void AppServiceShutdownTimeout() override { calls.push_back("timeout"); }
    void AppStart(const AppInstanceParams* p) override
    {
        // Missing names are written as "-", since a null pointer must not be added to a
        // std::string.
        calls.push_back(std::string("start ") + (p->appName ? p->appName : "-") + "@" +
                        (p->appDomain ? p->appDomain : "-") + " " + std::to_string(p->logFlags));
    }
    void SetCertificate(const char* cert) override { calls.push_back(std::string("cert ") + (cert ? cert : "-")); }
    void AppServiceApps(istd::list<AppServiceApp>* list) override
    {
        // The second argument is what the manager sees as "wsOnly": the first test app leaves the
        // key out of the opening message, the second sends it as true.
        list->push_back(new AppServiceApp("one", false));
        list->push_back(new AppServiceApp("two", true));
    }
    void AppStop(const char* name, const char* domain) override
    {
        calls.push_back(std::string("stop ") + (name ? name : "-") + "@" + (domain ? domain : "-"));
    }
    void AppSetLogFlags(const char* name, const char* domain, uint64 flags) override
    {
        calls.push_back(std::string("logflags ") + (name ? name : "-") + "@" + (domain ? domain : "-") + " " +
                        std::to_string(flags));
    }
    void UpdateTlsProfile(int profile) override { calls.push_back("tls " + std::to_string(profile)); }
};

TEST(AppServiceSocket, WithoutManagerTheLinkLeavesOnceItsUserClosed)
{
    IIoMux* iomux = IIoMux::Create(true, 0);
    TCPSocketProvider tcp;
    {
        User user;
        AppServiceSocket link(iomux, &tcp, &user);
        user.link = &link;
        // Completion is held back so that the test can look between the request to shut down and
        // the link's end.
        user.closeAtOnce = false;
        iomux->OnShutdown();
        EXPECT_EQ(user.calls, std::vector<std::string>{ "shutdown" });
        // Not yet closed: the loop waits for the link.
        link.AppServiceShutdownComplete();
        iomux->Run();
        EXPECT_TRUE(link.IsClosed());
    }
    delete iomux;
}

// A manager on a plain socket, run on its own thread.
class Manager {
public:
    // The port is left at zero, so the system picks a free one and getsockname reads it back.
    // Listening starts here, before the peer thread runs, so a connection made early waits in the
    // queue.
    Manager()
    {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        bind(listener, (sockaddr*)&a, len);
        listen(listener, 1);
        getsockname(listener, (sockaddr*)&a, &len);
        port = ntohs(a.sin_port);
    }
    ~Manager()
    {
        if (peer >= 0) close(peer);
        close(listener);
    }
    bool Accept()
    {
        peer = accept(listener, nullptr, nullptr);
        return peer >= 0;
    }
    // The length is built from the high byte down: 0, 0, 1, 4 means 260 bytes. A connection that
    // ends inside the header or the body gives "(closed)", which no expected message equals.
    std::string ReadMessage()
    {
        unsigned char h[4];
        if (!ReadExactly(h, 4)) return "(closed)";
        size_t n = ((size_t)h[0] << 24) | ((size_t)h[1] << 16) | ((size_t)h[2] << 8) | h[3];
        std::string body(n, 0);
        if (n && !ReadExactly((unsigned char*)&body[0], n)) return "(closed)";
        return body;
    }
    // The header goes in two writes, as a slow peer might send it.
    void Send(const std::string& json, bool splitHeader = false)
    {
        // Only the low 16 bits of the length are written, so json must stay below 65536 bytes.
        unsigned char h[4] = { 0, 0, (unsigned char)(json.size() >> 8), (unsigned char)json.size() };
        if (splitHeader) {
            write(peer, h, 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            write(peer, h + 2, 2);
        }
        else {
            write(peer, h, 4);
        }
        write(peer, json.data(), json.size());
    }
    // A stream read may return fewer bytes than asked for, so this goes on until n have come. End
    // of stream and errors both give false.
    bool ReadExactly(unsigned char* p, size_t n)
    {
        while (n) {
            ssize_t r = read(peer, p, n);
            if (r <= 0) return false;
            p += r;
            n -= (size_t)r;
        }
        return true;
    }
    int listener;
    int peer = -1;
    uint16_t port;
};

TEST(AppServiceSocket, ManagerMessagesReachTheUserAndTheCloseHandshakeRuns)
{
    IIoMux* iomux = IIoMux::Create(true, 0);
    TCPSocketProvider tcp;
    Manager manager;
    std::string init;
    std::string closeComplete;
    std::thread peer([&]() {
        if (!manager.Accept()) return;
        // The link speaks first, so its opening message is taken before anything is sent.
        init = manager.ReadMessage();
        manager.Send("{\"mt\":\"SetServiceLogging\",\"logFlags\":16}", true);
        manager.Send("{\"mt\":\"AppStart\",\"instance\":{\"appName\":\"app\",\"appDomain\":\"example.com\","
                     "\"logFlags\":3}}");
        // This message and the next three must leave no line in calls, and the ones after them
        // must still arrive. An ignored message therefore neither ends the link nor upsets where
        // the next header starts.
        manager.Send("{\"mt\":\"AppStart\"}");
        manager.Send("{\"mt\":\"NoSuchMessage\"}");
        manager.Send("{ } ");   // a body of exactly four bytes is a body
        manager.Send("not json");
        manager.Send("{\"mt\":\"SetTlsProfile\",\"tlsProfile\":\"strict\"}");
        manager.Send("{\"mt\":\"SetCertificate\",\"cert\":\"PEM\"}");
        manager.Send("{\"mt\":\"AppStop\",\"instance\":{\"appName\":\"app\",\"appDomain\":\"example.com\"}}");
        manager.Send("{\"mt\":\"AppServiceStop\"}");
        closeComplete = manager.ReadMessage();
        close(manager.peer);
        // Marks the socket as closed, so that the destructor does not close the same number again.
        manager.peer = -1;
    });
    {
        User user;
        AppServiceSocket link(iomux, &tcp, &user);
        user.link = &link;
        link.Connect(("127.0.0.1:" + std::to_string(manager.port)).c_str(), "the-service");
        iomux->Run();
        std::vector<std::string> expected = { "logflags -@- 16",
                                              "start app@example.com 3",
                                              "tls 2",
                                              "cert PEM",
                                              "stop app@example.com",
                                              "shutdown" };
        EXPECT_EQ(user.calls, expected);
        EXPECT_EQ(link.logFlags, 16u);
        EXPECT_FALSE(link.HasSocket());
    }
    // The thread writes init and closeComplete, so they may be read only after the join.
    peer.join();
    EXPECT_NE(init.find("\"mt\":\"AppServiceInitConnection\""), std::string::npos) << init;
    EXPECT_NE(init.find("\"appServiceID\":\"the-service\""), std::string::npos) << init;
    EXPECT_NE(init.find("\"apps\":[{\"name\":\"one\"},{\"name\":\"two\",\"wsOnly\":true}]"), std::string::npos)
        << init;
    EXPECT_NE(init.find("\"version\":{\"id\":"), std::string::npos) << init;
    EXPECT_EQ(closeComplete, "{\"mt\":\"AppServiceCloseComplete\",\"appServiceID\":\"the-service\"}");
    delete iomux;
}

}  // namespace
