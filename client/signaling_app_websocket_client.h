// The PBX links of signaling, tracked so that a registration check can ask
// each of them whether it still carries: the provider keeps every client it
// made in a list, and a client that has connected once answers a check with
// a ping. A link whose ping is not answered in time is dropped, so that
// signaling connects and registers again at once instead of waiting for
// the minute-long supervision of the websocket.
#pragma once

#include "appservice/appwebsocket_client.h"
#include "network/tcp_socket.h"
#include "network/tls_socket.h"
#include "runtime/istd_list.h"

// How long a ping of a registration check may go unanswered, in ms. A link
// that carries answers within a round trip; after a network change one
// that stays silent this long is taken for dead.
constexpr unsigned SIGNALING_CHECK_PONG_MS = 5000;

// What the PBX link sent and the PBX has not acknowledged is sent again at
// least this often, where TCP's own backoff lets the gaps grow to half a
// minute and more: a link that comes back after a cut shorter than the
// socket's limit for unacknowledged data is seen within this, not only at
// a retransmission that the limit ends first, so a cut that the calls
// survive does not cost the registration. Only this link: every other
// connection keeps the kernel's backoff.
constexpr unsigned SIGNALING_RETRANSMISSION_GAP_MAX_MS = 2000;

class SignalingAppWebsocketClientProvider;

// The TCP sockets of the PBX links: the program's own (so that its network
// watch still closes and drops them) with the bound above.
class SignalingLinkTcpProvider : public ISocketProvider {
public:
    explicit SignalingLinkTcpProvider(TCPSocketProvider* tcp) : tcp(tcp) {}
    ISocketContext* CreateSocketContext(IInstanceLog* log) override { return tcp->CreateSocketContext(log); }
    ISocket* CreateSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, bool useIPv6,
                          ISocketContext* context) override;
    ISocket* CreateSocketInstance(IIoMux* iomux, USocket* user, IInstanceLog* log) override;

private:
    TCPSocketProvider* tcp;
};

class SignalingAppWebsocketClient : public AppWebsocketClient, public istd::listElement<SignalingAppWebsocketClient> {
public:
    SignalingAppWebsocketClient(IIoMux* iomux, UAppWebsocketClient* user, ISocketProvider* tcp, ISocketProvider* tls,
                                IDns* dns, IInstanceLog* log);
    ~SignalingAppWebsocketClient() override;

    // UWebsocketClient
    void WebsocketConnectComplete(IWebsocketClient* client) override;
    void WebsocketCloseComplete(IWebsocketClient* client, uint32 reason) override;
    void WebsocketPongReceived(IWebsocketClient* client) override;

    // Pings the open websocket; a link without an answer in time is dropped.
    void Ping();

    // The connected flag: set once the websocket connected, never cleared.
    uint8 connectedOnce = 0;

private:
    class PongTimer : public UTimer {
    public:
        explicit PongTimer(SignalingAppWebsocketClient* owner) : owner(owner) {}
        void TimerOnTimeout(ITimer*) override { owner->PongMissing(); }
        SignalingAppWebsocketClient* owner;
    };
    void PongMissing();

    PongTimer pongUser;
    ITimer pongTimer;
};

class SignalingAppWebsocketClientProvider : public IAppWebsocketClientProvider {
public:
    // tls false: no wss links. The links' TLS runs over the bounded sockets.
    SignalingAppWebsocketClientProvider(IIoMux* iomux, TCPSocketProvider* tcp, bool tls, IDns* dns);
    // The clients still alive are only unlinked: signaling owns them.
    ~SignalingAppWebsocketClientProvider() override;
    IAppWebsocketClient* CreateAppWebsocketClient(UAppWebsocketClient* user, IInstanceLog* log) override;

    // Pings every client whose connected flag is set.
    void PingConnected();

private:
    IIoMux* iomux;
    SignalingLinkTcpProvider tcp;
    TLSSocketProvider tlsOverTcp;
    bool tls;
    IDns* dns;
    istd::list<SignalingAppWebsocketClient> clients;
};
