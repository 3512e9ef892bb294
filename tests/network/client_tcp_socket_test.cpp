// The client TCP provider: re-binding after the application returns to the
// foreground, dropping connections, and the interface checks after a network
// change (in a network namespace of the test's own).
#include <net/if.h>
#include <sys/stat.h>

#include "network/client_tcp_socket.h"
#include "tests/network/socket_test_helpers.h"

namespace {

// Cross-casts from the socket interface to the I/O base that holds the descriptor. It may be used
// only on sockets that also derive from UIoContext, because a failed cast yields null.
int FdOf(ISocket* s)
{
    return dynamic_cast<UIoContext*>(s)->fd;
}

// Connects with a plain blocking socket, outside the provider and its loop, so the provider
// doesn't count it among its own sockets. Returns a descriptor the caller must close, or -1.
int RawConnect(int family, const char* address, uint16_t port, unsigned scope = 0)
{
    int s = socket(family, SOCK_STREAM, 0);
    sockaddr_storage a;
    memset(&a, 0, sizeof(a));
    socklen_t len;
    if (family == AF_INET6) {
        sockaddr_in6* s6 = (sockaddr_in6*)&a;
        s6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, address, &s6->sin6_addr);
        s6->sin6_port = htons(port);
        // A link-local address is ambiguous without an interface index, so the scope selects the
        // link. For other addresses the default of 0 is enough.
        s6->sin6_scope_id = scope;
        len = sizeof(*s6);
    }
    else {
        sockaddr_in* s4 = (sockaddr_in*)&a;
        s4->sin_family = AF_INET;
        inet_pton(AF_INET, address, &s4->sin_addr);
        s4->sin_port = htons(port);
        len = sizeof(*s4);
    }
    if (connect(s, (sockaddr*)&a, len) != 0) {
        close(s);
        return -1;
    }
    return s;
}

class ClientTcpTest : public ProviderTest<ClientTCPSocketProvider, CreateClientTCPSocketProvider> {
};

// The parameter chooses the family: false runs the test over IPv4, true over IPv6.
class ClientTcpRebindTest : public ClientTcpTest, public ::testing::WithParamInterface<bool> {
};

// Takes the sockets off the network and back inside the bind callback, then lets an outside
// program connect to the port reported before that. An answer reaching the program shows that the
// re-bound listener works on the same port.
TEST_P(ClientTcpRebindTest, ListenerKeepsItsPortAndStillAnswers)
{
    if (!HaveProgram("socat")) GTEST_SKIP() << "socat is not installed";
    bool ipv6 = GetParam();
    // The process id and the family suffix keep parallel runs and the two parameter values from
    // writing to the same file.
    std::string out = "/tmp/ordalis-rebind-" + std::to_string(getpid()) + (ipv6 ? "-6" : "-4");
    SocketUser listenerUser, connUser;
    ISocket* listener = Create(&listenerUser, ipv6);
    ISocket* conn = nullptr;
    int fdBefore = -1, fdAfter = -1;
    uint16_t portAfter = 0;
    pid_t client = -1;
    char buffer[16];
    listenerUser.onBind = [&](ISocket* l, const char*, uint16_t port) {
        fdBefore = FdOf(l);
        // The application returns to the foreground.
        provider->ShutdownSockets();
        provider->RebindSockets();
        // Only checked for being open. Comparing it with fdBefore would prove nothing, because the
        // kernel may hand out the same number again once a descriptor is closed.
        fdAfter = FdOf(l);
        char text[64];
        l->GetLocalAddress(text, sizeof(text), &portAfter);
        std::string target = ipv6 ? "TCP6:[::1]:" : "TCP4:127.0.0.1:";
        // Started after the re-bind, so it can reach only the new socket. The sleep holds socat's
        // input open for a second, so that it doesn't see end of input before the answer arrives.
        client = Spawn("(printf 'after rebind'; sleep 1) | socat - " + target + std::to_string(port) + " > " + out);
    };
    listenerUser.onListen = [&](ISocket* l, const char*, uint16_t) { l->Accept(&connUser); };
    connUser.onAccept = [&](ISocket* s) {
        conn = s;
        // 12 is the length of "after rebind", so one receive takes the whole message.
        s->Recv(buffer, 12, false);
    };
    connUser.onRecv = [&](ISocket* s, void*, size_t) {
        s->Send("answered", 8);
        // Asked for right after the send. The check of the output file then also covers that the
        // eight bytes still go out before the close.
        s->Shutdown();
    };
    connUser.onShutdown = [&](ISocket*, uint32_t) { listener->Shutdown(); };
    listenerUser.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    listener->Bind(ipv6 ? "::1" : "127.0.0.1", 0);
    listener->Listen();
    RunLoop();
    delete conn;
    delete listener;
    waitpid(client, nullptr, 0);

    EXPECT_EQ(portAfter, listenerUser.bindPort);
    EXPECT_NE(fdBefore, -1);
    EXPECT_NE(fdAfter, -1);
    // The re-bind reports nothing to the listener's user.
    EXPECT_EQ(listenerUser.events, (std::vector<std::string>{ "bind", "listen", "shutdown:0" }));
    EXPECT_EQ(connUser.received, "after rebind");
    // The answer may reach the file a little after the loop ends, so this polls up to 100 times at
    // 20 ms, about two seconds, before the real check.
    for (int i = 0; i < 100 && ReadFile(out) != "answered"; i++) usleep(20000);
    EXPECT_EQ(ReadFile(out), "answered");
    unlink(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(Families, ClientTcpRebindTest, ::testing::Values(false, true));

// A plain socket takes the port between ShutdownSockets and RebindSockets, so the bind of the
// listener can't succeed. The user must learn of it through a shutdown with a reason other than 0.
TEST_F(ClientTcpTest, RebindThatFailsIsReported)
{
    SocketUser listenerUser;
    ISocket* listener = Create(&listenerUser);
    int squatter = -1;
    listenerUser.onBind = [&](ISocket*, const char*, uint16_t port) {
        provider->ShutdownSockets();
        // Someone else takes the port while the socket is off the network.
        squatter = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        EXPECT_EQ(bind(squatter, (sockaddr*)&a, sizeof(a)), 0);
        listen(squatter, 1);
        provider->RebindSockets();
    };
    listenerUser.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    listener->Bind("127.0.0.1", 0);
    listener->Listen();
    RunLoop();
    close(squatter);
    // No "listen" follows the bind, and the failed re-bind is reported exactly once.
    EXPECT_EQ(listenerUser.events, (std::vector<std::string>{ "bind", "shutdown:11" }));
    delete listener;
}

// Drops both ends of one connection, then connects again from outside to show that the listener
// was spared. That second connection makes the listener close, which stops the loop.
TEST_F(ClientTcpTest, ShutdownConnectedSocketsLeavesTheListener)
{
    SocketUser listenerUser, serverUser, clientUser;
    ISocket* listener = Create(&listenerUser);
    ISocket* client = Create(&clientUser);
    ISocket* server = nullptr;
    char buffer[8];
    int listens = 0;
    int later = -1;
    uint16_t port = 0;
    listenerUser.onBind = [&](ISocket*, const char*, uint16_t p) {
        port = p;
        client->Connect(("127.0.0.1:" + std::to_string(p)).c_str(), nullptr);
    };
    listenerUser.onListen = [&](ISocket* l, const char*, uint16_t) {
        if (++listens == 1)
            l->Accept(&serverUser);
        else
            l->Accept(nullptr);
    };
    int up = 0;
    // The accept and the connect may complete in either order. Dropping the sockets at the first
    // of them could miss the other end, so this waits for both.
    auto bothUp = [&]() {
        if (++up == 2) provider->ShutdownConnectedSockets();
    };
    serverUser.onAccept = [&](ISocket* s) {
        server = s;
        // Leaves a receive pending with no data coming, so the drop has something to cancel. This
        // is where "canceled" comes from in the server's events.
        s->Recv(buffer, sizeof(buffer), false);
        bothUp();
    };
    clientUser.onConnect = [&](ISocket*) { bothUp(); };
    int closed = 0;
    clientUser.onShutdown = serverUser.onShutdown = [&](ISocket*, uint32_t) {
        // The listener still takes connections.
        if (++closed == 2) later = RawConnect(AF_INET, "127.0.0.1", port);
    };
    // Wraps the handler set above, copied by the init-capture before it is replaced. The copy has
    // to run first, since it increments listens, and the second connection then closes the
    // listener.
    listenerUser.onListen = [&, first = listenerUser.onListen](ISocket* l, const char* a, uint16_t p) {
        first(l, a, p);
        if (listens == 2) l->Shutdown();
    };
    listenerUser.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    listener->Bind("127.0.0.1", 0);
    listener->Listen();
    RunLoop();
    close(later);
    EXPECT_EQ(clientUser.events, (std::vector<std::string>{ "connect", "shutdown:0" }));
    EXPECT_EQ(serverUser.events, (std::vector<std::string>{ "accept", "canceled", "shutdown:0" }));
    EXPECT_EQ(listens, 2);
    EXPECT_EQ(listenerUser.events.back(), "shutdown:0");
    delete listener;
    delete client;
    delete server;
}

// The user may delete a socket inside a SocketShutdown that the provider
// delivers from inside another callback of that socket.
TEST_F(ClientTcpTest, SocketDroppedInsideItsOwnCallbackMayBeDeleted)
{
    // The server drops all connected sockets while its own receive callback is still on the stack,
    // and its shutdown handler deletes it there. The provider must therefore not touch a socket
    // after reporting its shutdown, neither in its walk over the sockets nor on the way back out
    // of the callback.
    SocketUser listenerUser, serverUser, clientUser;
    ISocket* listener = Create(&listenerUser);
    ISocket* client = Create(&clientUser);
    ISocket* server = nullptr;
    char buffer[4];
    listenerUser.onBind = [&](ISocket*, const char*, uint16_t port) {
        client->Connect(("127.0.0.1:" + std::to_string(port)).c_str(), nullptr);
    };
    listenerUser.onListen = [&](ISocket* l, const char*, uint16_t) { l->Accept(&serverUser); };
    serverUser.onAccept = [&](ISocket* s) {
        server = s;
        s->Recv(buffer, 4, false);
    };
    clientUser.onConnect = [&](ISocket* s) { s->Send("drop", 4); };
    serverUser.onRecv = [&](ISocket*, void*, size_t) { provider->ShutdownConnectedSockets(); };
    serverUser.onShutdown = [&](ISocket* s, uint32_t) {
        delete s;
        server = nullptr;
    };
    // The same drop also closes the client, which is deleted in turn. The listener is not a
    // connected socket and so has to be shut down by hand to end the test.
    clientUser.onShutdown = [&](ISocket* s, uint32_t) {
        delete s;
        client = nullptr;
        listener->Shutdown();
    };
    listenerUser.onShutdown = [&](ISocket*, uint32_t) { Stop(); };
    listener->Bind("127.0.0.1", 0);
    listener->Listen();
    RunLoop();
    // The receive is reported once with its 4 bytes and is not canceled afterwards, and the
    // shutdown comes last.
    EXPECT_EQ(serverUser.events, (std::vector<std::string>{ "accept", "recv:4", "shutdown:0" }));
    // Just the final event is compared, which leaves open what the send reported before it.
    EXPECT_EQ(clientUser.events.back(), "shutdown:0");
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(client, nullptr);
    delete listener;
}

// ---------------------------------------------------------------- interface checks

TEST(ClientTcpInterfaceTest, DeletedAddressClosesTheConnectionsOnIt)
{
    // The body hands its failures back as text, and an early return starting with "SKIP:" says
    // that the namespace lacks what the test needs.
    NAMESPACE_RESULT(RunInNetworkNamespace([]() -> std::string {
        if (system("ip addr add 127.0.0.5/32 dev lo") != 0) return "SKIP: cannot add an address in the namespace";
        std::string failures;
        IIoMux* iomux = IIoMux::Create(true, 0);
        LoopGuard guard(iomux, &failures);
        ClientTCPSocketProvider* provider = CreateClientTCPSocketProvider();
        // Two listeners, one per address, each with one connection.
        SocketUser lUser[2], sUser[2], cUser[2];
        ISocket* listener[2];
        ISocket* client[2];
        ISocket* server[2] = { nullptr, nullptr };
        const char* address[2] = { "127.0.0.5", "127.0.0.1" };
        std::string clientLocal[2];
        int connected = 0;
        // Two accepts and two connects make four calls. The address is deleted only at the fourth,
        // when both pairs are fully up.
        auto allConnected = [&]() {
            if (++connected < 4) return;
            if (system("ip addr del 127.0.0.5/32 dev lo") != 0) failures += "ip addr del failed; ";
            provider->CheckInterfaces();
            // Asks every socket to close, including those the check has already closed. The counts
            // below verify that such a socket doesn't report a second shutdown.
            for (int i = 0; i < 2; i++) {
                client[i]->Shutdown();
                listener[i]->Shutdown();
                if (server[i]) server[i]->Shutdown();
            }
        };
        int closed = 0;
        // Six sockets take part: two listeners, two clients and two accepted ones. The loop ends
        // when each has reported its shutdown.
        auto onClosed = [&](ISocket*, uint32_t) {
            if (++closed == 6) iomux->OnShutdown();
        };
        for (int i = 0; i < 2; i++) {
            listener[i] = provider->CreateSocket(iomux, &lUser[i], nullptr, false, nullptr);
            client[i] = provider->CreateSocket(iomux, &cUser[i], nullptr, false, nullptr);
            // The index is captured by value because the callbacks can run after this for loop has
            // ended, when a reference to i would dangle.
            lUser[i].onBind = [&, i](ISocket*, const char*, uint16_t port) {
                client[i]->Connect((std::string(address[i]) + ":" + std::to_string(port)).c_str(), nullptr);
            };
            lUser[i].onListen = [&, i](ISocket* l, const char*, uint16_t) { l->Accept(&sUser[i]); };
            sUser[i].onAccept = [&, i](ISocket* s) {
                server[i] = s;
                allConnected();
            };
            cUser[i].onConnect = [&, i](ISocket* s) {
                char text[64] = "";
                uint16_t port;
                s->GetLocalAddress(text, sizeof(text), &port);
                clientLocal[i] = text;
                allConnected();
            };
            lUser[i].onShutdown = sUser[i].onShutdown = cUser[i].onShutdown = onClosed;
            listener[i]->Bind(address[i], 0);
            listener[i]->Listen();
        }
        iomux->Run();
        // The check goes by local addresses, so this confirms that the client of pair 0 really sat
        // on the address that was deleted.
        CHILD_EXPECT(clientLocal[0] == "127.0.0.5", "client on 127.0.0.5 has local " + clientLocal[0]);
        // Closed by the check: reason 0 as for an owner's close, before the
        // owner asked.
        CHILD_EXPECT(cUser[0].events == (std::vector<std::string>{ "connect", "shutdown:0" }), "client 0 events");
        CHILD_EXPECT(sUser[0].events == (std::vector<std::string>{ "accept", "shutdown:0" }), "server 0 events");
        CHILD_EXPECT(cUser[0].shutdowns == 1 && sUser[0].shutdowns == 1, "one shutdown each");
        // The listener is left alone, and so is everything on 127.0.0.1.
        CHILD_EXPECT(lUser[0].events.back() == "shutdown:0" && lUser[0].shutdowns == 1, "listener 0");
        CHILD_EXPECT(cUser[1].shutdowns == 1 && sUser[1].shutdowns == 1, "pair on 127.0.0.1");
        // If the guard ended the loop, callbacks may still be outstanding, so the function returns
        // without deleting anything.
        if (guard.fired) return failures;
        for (int i = 0; i < 2; i++) {
            delete listener[i];
            delete client[i];
            delete server[i];
        }
        delete provider;
        // The guard's timer belongs to the mux and has to be canceled before the mux is deleted.
        guard.timer.Cancel();
        delete iomux;
        return failures;
    }));
}

// A link-local address exists once per link: the same address on another
// interface does not keep a connection alive.
TEST(ClientTcpInterfaceTest, LinkLocalAddressIsMatchedWithItsScope)
{
    NAMESPACE_RESULT(RunInNetworkNamespace([]() -> std::string {
        // Both ends of the veth pair get the same address, so it still exists on lla1 after it is
        // removed from lla0. With nodad the kernel skips duplicate address detection, which would
        // leave the addresses tentative at first.
        if (system("ip link add lla0 type veth peer name lla1 && ip link set lla0 up && ip link set lla1 up && "
                   "ip -6 addr add fe80::77/64 dev lla0 nodad && ip -6 addr add fe80::77/64 dev lla1 nodad") != 0)
            return "SKIP: cannot make a veth pair in the namespace";
        std::string failures;
        unsigned scope = if_nametoindex("lla0");
        IIoMux* iomux = IIoMux::Create(true, 0);
        LoopGuard guard(iomux, &failures);
        ClientTCPSocketProvider* provider = CreateClientTCPSocketProvider();
        SocketUser listenerUser, serverUser;
        ISocket* listener = provider->CreateSocket(iomux, &listenerUser, nullptr, true, nullptr);
        ISocket* server = nullptr;
        int raw = -1;
        listenerUser.onBind = [&](ISocket*, const char*, uint16_t port) {
            raw = RawConnect(AF_INET6, "fe80::77", port, scope);
            if (raw < 0) failures += std::string("link-local connect failed: ") + strerror(errno) + "; ";
            // Without a connection there will be no accept, so the listener is closed here to let
            // the loop end.
            if (raw < 0) listener->Shutdown();
        };
        listenerUser.onListen = [&](ISocket* l, const char*, uint16_t) { l->Accept(&serverUser); };
        bool survived = false;
        serverUser.onAccept = [&](ISocket* s) {
            server = s;
            provider->CheckInterfaces();  // the address is there: nothing happens
            // Recorded between the two checks. Without it, a provider that closes link-local
            // connections on any check would pass as well.
            survived = serverUser.shutdowns == 0;
            if (system("ip -6 addr del fe80::77/64 dev lla0") != 0) failures += "ip addr del failed; ";
            // fe80::77 is still present on lla1, so a comparison of the address bytes alone would
            // keep the connection open. Only the scope tells the two apart.
            provider->CheckInterfaces();
            listener->Shutdown();
        };
        int closed = 0;
        serverUser.onShutdown = listenerUser.onShutdown = [&](ISocket*, uint32_t) {
            // Normally the listener and the accepted socket both close. If the connect failed,
            // server is null and the listener's shutdown is the only one to wait for.
            if (++closed == (server ? 2 : 1)) iomux->OnShutdown();
        };
        listener->Bind(nullptr, 0);
        listener->Listen();
        iomux->Run();
        CHILD_EXPECT(survived, "closed while its address was there");
        CHILD_EXPECT(serverUser.events == (std::vector<std::string>{ "accept", "shutdown:0" }),
                     "the connection on the deleted link-local address was not closed");
        close(raw);
        if (guard.fired) return failures;
        delete server;
        delete listener;
        delete provider;
        guard.timer.Cancel();
        delete iomux;
        return failures;
    }));
}

// A listening IPv6 loopback socket that never accepts, or -1; its port in
// *port. An address just added is tentative until the kernel's address
// work has run, which on a loaded machine takes a while: nothing can be
// bound to it, and a connect to it fails inside connect(), until then.
int ListenOnIpv6Loopback(uint16_t* port)
{
    sockaddr_in6 a;
    memset(&a, 0, sizeof(a));
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof(a);
    // Tries up to 500 times with 10 ms between, so it waits about five seconds for the address to
    // become usable.
    for (int tries = 0; tries < 500; tries++) {
        int s = socket(AF_INET6, SOCK_STREAM, 0);
        if (s < 0) return -1;
        if (bind(s, (sockaddr*)&a, len) == 0) {
            // The bind asked for port 0, so getsockname writes the port the kernel chose into a.
            if (listen(s, 4) == 0 && getsockname(s, (sockaddr*)&a, &len) == 0) {
                *port = ntohs(a.sin6_port);
                return s;
            }
            close(s);
            return -1;
        }
        // Saved first, because close may overwrite errno.
        const int error = errno;
        close(s);
        // Only an address that isn't available yet is worth waiting for. Any other error ends the
        // search at once.
        if (error != EADDRNOTAVAIL) return -1;
        usleep(10000);
    }
    return -1;
}

// A connect in a family the provider saw no interface of is closed inside
// Connect.
TEST(ClientTcpInterfaceTest, ConnectWithoutInterfaceOfItsFamilyClosesAtOnce)
{
    NAMESPACE_RESULT(RunInNetworkNamespace([]() -> std::string {
        // ::1 has to be gone before the provider is created and come back afterwards. The provider
        // then knows of no IPv6 interface although the kernel can connect over IPv6.
        if (system("ip -6 addr del ::1/128 dev lo") != 0) return "SKIP: cannot remove ::1 in the namespace";
        std::string failures;
        ClientTCPSocketProvider* provider = CreateClientTCPSocketProvider();  // sees IPv4 only
        if (system("ip -6 addr add ::1/128 dev lo") != 0) failures += "ip addr add failed; ";
        // The IPv6 connect starts only once ::1 is usable again, and goes to
        // a listener: a connect that fails inside connect() (an address
        // still tentative, or a refusal the kernel gives before connect()
        // returns) leaves no connect started to check.
        uint16_t v6Port = 0;
        const int v6Listener = ListenOnIpv6Loopback(&v6Port);
        if (v6Listener < 0) return failures + "no IPv6 listener; ";
        const std::string v6Address = "[::1]:" + std::to_string(v6Port);
        // The loop and its guard start only now: its clock counts from its
        // creation, and the address commands wait for the kernel's network
        // lock, which other tests' namespaces can hold for seconds.
        IIoMux* iomux = IIoMux::Create(true, 0);
        LoopGuard guard(iomux, &failures, 30000);
        SocketUser v6User, v4User;
        ISocket* v6 = provider->CreateSocket(iomux, &v6User, nullptr, true, nullptr);
        ISocket* v4 = provider->CreateSocket(iomux, &v4User, nullptr, false, nullptr);
        v6->Connect(v6Address.c_str(), nullptr);
        // Checked before the loop has run, so the shutdown can only have come from inside Connect.
        CHILD_EXPECT(v6User.events == std::vector<std::string>{ "shutdown:0" }, "IPv6 socket not closed inside Connect");
        // Nothing listens on this port in the new namespace, so the connect is refused. As the
        // counterpart to the IPv6 case, the refusal must arrive through the loop and with its own
        // reason.
        v4->Connect("127.0.0.1:9", nullptr);
        CHILD_EXPECT(v4User.events.empty(), "IPv4 socket closed inside Connect");
        // Can be set after Connect because the check above has shown that no shutdown was reported
        // yet.
        v4User.onShutdown = [&](ISocket*, uint32_t) { iomux->OnShutdown(); };
        iomux->Run();
        CHILD_EXPECT(v4User.events == std::vector<std::string>{ "shutdown:5" }, "IPv4 connect not refused");
        close(v6Listener);
        if (guard.fired) return failures;
        delete v6;
        delete v4;
        delete provider;
        guard.timer.Cancel();
        delete iomux;
        return failures;
    }));
}

}  // namespace
