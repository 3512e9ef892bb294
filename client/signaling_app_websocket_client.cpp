/*
 * Keeps watch over the PBX links with pings. A check walks the provider's list and pings the
 * clients that have connected before; each client runs at most one deadline, ended by a pong or by
 * the close of its websocket, and its expiry cancels the websocket. The sockets below, also those
 * that carry TLS, come from a wrapping provider that bounds the gaps between retransmissions.
 */
#include "client/signaling_app_websocket_client.h"

SignalingAppWebsocketClient::SignalingAppWebsocketClient(IIoMux* iomux, UAppWebsocketClient* user,
                                                         ISocketProvider* tcp, ISocketProvider* tls, IDns* dns,
                                                         IInstanceLog* log)
    : AppWebsocketClient(iomux, user, tcp, tls, dns, log), pongUser(this), pongTimer(iomux, &pongUser)
{
}

SignalingAppWebsocketClient::~SignalingAppWebsocketClient()
{
    // A timeout calls back into this object, so none may come once destruction has begun.
    pongTimer.Cancel();
    // Without this the provider's list would still lead PingConnected to the deleted client.
    remove();
}

void SignalingAppWebsocketClient::WebsocketConnectComplete(IWebsocketClient* c)
{
    connectedOnce = 1;
    AppWebsocketClient::WebsocketConnectComplete(c);
}

void SignalingAppWebsocketClient::WebsocketCloseComplete(IWebsocketClient* c, uint32 reason)
{
    // The deadline belongs to the websocket that closed; left running, it could cancel the one
    // connected next.
    pongTimer.Cancel();
    AppWebsocketClient::WebsocketCloseComplete(c, reason);
}

void SignalingAppWebsocketClient::WebsocketPongReceived(IWebsocketClient*)
{
    pongTimer.Cancel();
}

void SignalingAppWebsocketClient::Ping()
{
    // connectedOnce stays set while a link is down, so the present state is tested here.
    if (!client || !connected) return;
    Log("SignalingAppWebsocketClient(%08x)::Ping", Id());
    client->Ping();
    // A ping already out keeps its own deadline: a check repeated while a
    // link is dead must not put its end off.
    if (!pongTimer.IsRunning()) pongTimer.Start(SIGNALING_CHECK_PONG_MS);
}

void SignalingAppWebsocketClient::PongMissing()
{
    if (!client) return;
    Log("SignalingAppWebsocketClient(%08x)::Ping not answered in %u ms, the link is dropped", Id(),
        SIGNALING_CHECK_PONG_MS);
    client->Cancel();
}

ISocket* SignalingLinkTcpProvider::CreateSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, bool useIPv6,
                                               ISocketContext* context)
{
    ISocket* s = tcp->CreateSocket(iomux, user, log, useIPv6, context);
    // The cast is unchecked: it relies on the wrapped provider making TCPSocket objects and no
    // others.
    static_cast<TCPSocket*>(s)->BoundRetransmissionGaps(SIGNALING_RETRANSMISSION_GAP_MAX_MS);
    return s;
}

ISocket* SignalingLinkTcpProvider::CreateSocketInstance(IIoMux* iomux, USocket* user, IInstanceLog* log)
{
    ISocket* s = tcp->CreateSocketInstance(iomux, user, log);
    static_cast<TCPSocket*>(s)->BoundRetransmissionGaps(SIGNALING_RETRANSMISSION_GAP_MAX_MS);
    return s;
}

// this->tcp is the member; plain tcp would be the parameter, and TLS would run over sockets
// without the bound.
SignalingAppWebsocketClientProvider::SignalingAppWebsocketClientProvider(IIoMux* iomux, TCPSocketProvider* tcp,
                                                                         bool tls, IDns* dns)
    : iomux(iomux), tcp(tcp), tlsOverTcp(&this->tcp), tls(tls), dns(dns)
{
}

SignalingAppWebsocketClientProvider::~SignalingAppWebsocketClientProvider()
{
    while (SignalingAppWebsocketClient* c = clients.front()) c->remove();
}

IAppWebsocketClient* SignalingAppWebsocketClientProvider::CreateAppWebsocketClient(UAppWebsocketClient* user,
                                                                                   IInstanceLog* log)
{
    SignalingAppWebsocketClient* c =
        new SignalingAppWebsocketClient(iomux, user, &tcp, tls ? &tlsOverTcp : nullptr, dns, log);
    clients.push_back(c);
    return c;
}

void SignalingAppWebsocketClientProvider::PingConnected()
{
    SignalingAppWebsocketClient* next = nullptr;
    for (SignalingAppWebsocketClient* c = clients.front(); c; c = next) {
        // Read before the ping, so that the walk does not depend on c afterwards.
        next = c->goNext();
        if (c->connectedOnce) c->Ping();
    }
}
