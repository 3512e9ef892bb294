/*
 * Puts TLS between a user and a plain inner socket: TLSSocket is the user of the inner socket and
 * offers the same socket interface upwards. Received bytes go into the engine and come out as
 * plaintext in ReadDecodedData; sent plaintext goes into the engine and Flush passes the encoded
 * bytes to the inner socket. The state member decides how each callback is handled. Work that
 * should not run inside the caller's stack is posted to the mux and counted in pendingExecs, which
 * also holds back a requested shutdown. A connection ends in FinishShutdown, which resets the
 * socket for another use.
 */
#include "network/tls_socket.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "network/socket_internal.h"
#include "network/tls/openssl_instance.h"
#include "runtime/debug.h"
#include "runtime/time_helpers.h"

namespace {

constexpr size_t TLS_RECEIVE_BUFFER = 4096;
constexpr size_t TLS_ENCODED_STEP = 512;

// Needs a variable named log in scope. The arguments are not evaluated when it is null, and the
// do/while form lets the macro stand as a single statement in front of an else.
#define TLSLOG(...)                                        \
    do {                                                   \
        if (log) log->Log(LOG_TLS, __VA_ARGS__);           \
    } while (0)

// The host a client checks the server's certificate against when it was
// given no name: the address without port and brackets.
std::string HostOfAddress(const char* address)
{
    if (!address) return std::string();
    std::string a = address;
    // Bracketed form: "[::1]:443" gives "::1", and a missing closing bracket just drops the
    // opening one.
    if (!a.empty() && a[0] == '[') {
        size_t close = a.find(']');
        return close == std::string::npos ? a.substr(1) : a.substr(1, close - 1);
    }
    size_t colon = a.rfind(':');
    // A port is cut only at a lone colon: "host:443" gives "host", while a bare IPv6 address such
    // as "::1" has more than one and stays whole.
    if (colon != std::string::npos && a.find(':') == colon) a.erase(colon);
    return a;
}

} // namespace

TLSSocketProvider* CreateTLSSocketProvider(ISocketProvider* tcpProvider)
{
    return new TLSSocketProvider(tcpProvider);
}

TLSSocketProvider::TLSSocketProvider(ISocketProvider* tcpProvider) : tcpProvider(tcpProvider) {}

ISocketContext* TLSSocketProvider::CreateSocketContext(IInstanceLog* log)
{
    return GetSSLProvider()->CreateSSLSocketContext(log);
}

TLSSocket* TLSSocketProvider::CreateSocketInstance(IIoMux* iomux, USocket* user, ISocketContext* context,
                                                   IInstanceLog* log, ISocket* inner)
{
    return new TLSSocket(iomux, this, user, context, log, inner);
}

ISocket* TLSSocketProvider::CreateSocketInstance(IIoMux* iomux, USocket* user, IInstanceLog* log)
{
    return CreateSocketInstance(iomux, user, nullptr, log, nullptr);
}

ISocket* TLSSocketProvider::CreateSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, bool useIPv6,
                                         ISocketContext* context)
{
    // The TLS socket comes first because the inner socket needs it as its user. The inner one is
    // added through SetInner, since an inner socket passed to the constructor means an upgrade and
    // starts a handshake.
    TLSSocket* socket = CreateSocketInstance(iomux, user, context, log, nullptr);
    socket->SetInner(tcpProvider->CreateSocket(iomux, socket, log, useIPv6, context), useIPv6);
    return socket;
}

// The new socket takes over tcpSocket and deletes it at the end. The handshake starts later, from
// the mux, and its success is reported as SocketUpgradeToTLSComplete.
ISocket* TLSSocketProvider::UpgradeToTLSSocket(ISocket* tcpSocket, IIoMux* iomux, USocket* user, IInstanceLog* log,
                                               ISocketContext* context)
{
    ASSERT(!dynamic_cast<TLSSocket*>(tcpSocket),
           "TLSSocketProvider::UpgradeToTLSSocket() must not be called with a TLS socket instance passed to "
           "fromTCPSocket!");
    return CreateSocketInstance(iomux, user, context, log, tcpSocket);
}

TLSSocket::TLSSocket(IIoMux* iomux, TLSSocketProvider* provider, USocket* user, ISocketContext* context,
                     IInstanceLog* log, ISocket* inner)
    : iomux(iomux), log(log), provider(provider), user(user), inner(inner), context(context),
      encoded(TLS_ENCODED_STEP), receiveBuffer(static_cast<uint8_t*>(std::malloc(TLS_RECEIVE_BUFFER))),
      upgraded(inner != nullptr)
{
    if (inner) {
        char* peer = nullptr;
        char* name = nullptr;
        // From here the inner socket's callbacks arrive at this object. The accepted flag it
        // returns later decides the TLS role: an accepted connection becomes the server side, a
        // connected one the client side.
        inner->SetUser(this, &accepted, &peer, &name);
        address = string_dup(peer);
        serverName = string_dup(name);
        // Posted rather than started here, so that no handshake step runs before the caller has
        // received the new socket.
        Post(EXEC_START_UPGRADE);
    }
}

TLSSocket::~TLSSocket()
{
    // The timer and the posted items go first, as both would call back into this object.
    delete handshakeTimer;
    iomux->CancelSetExec(this);
    delete engine;
    // The inner socket must go before receiveBuffer is freed, because a receive into that buffer
    // may still be outstanding.
    delete inner;
    std::free(address);
    std::free(serverName);
    std::free(receiveBuffer);
    FreeQueue();
}

void TLSSocket::SetInner(ISocket* socket, bool ipv6)
{
    inner = socket;
    useIPv6 = ipv6;
}

void TLSSocket::FreeQueue()
{
    for (Plaintext& p : sendQueue) std::free(p.data);
    sendQueue.clear();
}

// The item number travels in the context pointer. Every call raises pendingExecs and IoExec lowers
// it again, so both sides must stay paired; otherwise a shutdown would wait for ever or not wait
// at all.
void TLSSocket::Post(uintptr_t item)
{
    pendingExecs++;
    iomux->SetExec(this, reinterpret_cast<void*>(item));
}

// At most one inner receive is outstanding, because all of them use the same receiveBuffer. The
// flag is cleared when the receive completes or is cancelled, and by FinishShutdown.
void TLSSocket::StartInnerReceive()
{
    if (innerReceivePending || !inner) return;
    innerReceivePending = true;
    inner->Recv(receiveBuffer, TLS_RECEIVE_BUFFER, true);
}

void TLSSocket::Connect(const char* addr, const char* name)
{
    ASSERT(state == TLS_SOCKET_OFFLINE, "TLSSocket::Connect called, but socketState != TLS_SOCKET_OFFLINE");
    TLSLOG("TLSSocket(%08x,%08x)::Connect address:%s serverName:%s", Id(), UserId(), addr ? addr : "(null)",
           name ? name : "(null)");
    // Both texts are kept because they are needed once TCP is connected, when StartHandshake
    // creates the engine. Until then the state stays OFFLINE and sends are queued.
    std::free(address);
    std::free(serverName);
    address = string_dup(addr);
    serverName = string_dup(name);
    // A socket used again after its shutdown needs a new inner socket.
    if (!inner) inner = provider->tcpProvider->CreateSocket(iomux, this, log, useIPv6, context);
    inner->Connect(addr, name);
}

void TLSSocket::Bind(const char* localAddress, uint16_t localPort)
{
    ASSERT(state == TLS_SOCKET_OFFLINE, "TLSSocket::Bind called but socketState != TLS_SOCKET_OFFLINE");
    TLSLOG("TLSSocket(%08x,%08x)::Bind localAddr:%s localPort:%i", Id(), UserId(),
           localAddress ? localAddress : "(null)", localPort);
    // Marks a listening socket, not the TLS role: Send and Recv assert that it is unset, and an
    // accepted connection leaves it false although it is the server side of the handshake.
    server = true;
    if (!inner) inner = provider->tcpProvider->CreateSocket(iomux, this, log, useIPv6, context);
    inner->Bind(localAddress, localPort);
}

void TLSSocket::Bind(const char* localAddress, uint16_t localPort, bool reuseAddr)
{
    ASSERT(state == TLS_SOCKET_OFFLINE, "TLSSocket::Bind called but socketState != TLS_SOCKET_OFFLINE");
    TLSLOG("TLSSocket(%08x,%08x)::Bind localAddr:%s localPort:%i reuseAddr:%i", Id(), UserId(),
           localAddress ? localAddress : "(null)", localPort, reuseAddr ? 1 : 0);
    server = true;
    if (!inner) inner = provider->tcpProvider->CreateSocket(iomux, this, log, useIPv6, context);
    inner->Bind(localAddress, localPort, reuseAddr);
}

void TLSSocket::GetLocalAddress(char* buffer, size_t size, uint16_t* port)
{
    if (inner) inner->GetLocalAddress(buffer, size, port);
}

void TLSSocket::GetRemoteAddress(char* buffer, size_t size, uint16_t* port)
{
    if (inner) inner->GetRemoteAddress(buffer, size, port);
}

void TLSSocket::Listen()
{
    ASSERT(state == TLS_SOCKET_OFFLINE || state == TLS_SOCKET_BIND_DONE,
           "TLSSocket::Listen socketStatus need to be TLS_SOCKET_BIND_DONE!");
    TLSLOG("TLSSocket(%08x,%08x)::Listen", Id(), UserId());
    // Listen may be called before the bind result has arrived, which is why OFFLINE is allowed
    // above. SocketBindResult leaves a LISTEN state alone.
    state = TLS_SOCKET_LISTEN;
    if (inner) inner->Listen();
}

void TLSSocket::Accept(USocket* remoteUser)
{
    ASSERT(server, "TLSSocket::Accept called, but socket is not initialized as server");
    ASSERT(state == TLS_SOCKET_NEED_ACCAEPT, "TLSSocket::Accept called, but socketStatus != TLS_SOCKET_NEED_ACCAEPT");
    TLSLOG("TLSSocket(%08x,%08x)::Accept remoteUser:%08x", Id(), UserId(),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(remoteUser)));
    // Back to listening before the inner call, so that the next peer can be announced through
    // SocketListenResult.
    state = TLS_SOCKET_LISTEN;
    if (!remoteUser) {
        inner->Accept(nullptr);
        return;
    }
    // Made without an inner socket, which arrives in SocketAcceptComplete and starts the server
    // handshake there. The accepted flag selects the callback in ReportConnection.
    TLSSocket* socket = provider->CreateSocketInstance(iomux, remoteUser, context, log, nullptr);
    socket->accepted = true;
    socket->address = string_dup(address);
    inner->Accept(socket);
}

// The texts handed out are the socket's own, not copies, and are replaced or freed with it. The
// constructor above duplicates what it gets from an inner socket for that reason.
void TLSSocket::SetUser(USocket* newUser, bool* acceptedOut, char** remoteAddressOut, char** serverNameOut)
{
    user = newUser;
    if (acceptedOut) *acceptedOut = accepted;
    if (remoteAddressOut) *remoteAddressOut = address;
    if (serverNameOut) *serverNameOut = serverName;
}

void TLSSocket::StartHandshake(bool asServer)
{
    state = TLS_SOCKET_HANDSHAKE;
    peerSpoke = peerNotTls = false;
    failure = TLS_FAILURE_UNKNOWN;
    // FinishShutdown keeps the engine of the last connection, so a reused socket drops it here.
    delete engine;
    // A client without a server name uses the host part of the address. On the server side
    // serverName is passed as it is, which may be null.
    std::string name = serverName && *serverName ? std::string(serverName) : HostOfAddress(address);
    engine = GetSSLProvider()->CreateSSLInstance(log, asServer, address ? address : "", context,
                                                 asServer ? serverName : name.c_str());
    if (!engine) {
        inner->Shutdown();
        return;
    }
    // A client that never completes its handshake must not hold the
    // connection for ever.
    unsigned bound = asServer && context ? context->GetAcceptHandshakeTimeout() : 0;
    if (bound) {
        if (!handshakeTimer) handshakeTimer = new ITimer(iomux, this);
        handshakeTimer->Start(bound);
    }
    ContinueHandshake();
}

void TLSSocket::TimerOnTimeout(ITimer*)
{
    // A timeout that arrives once the connection stands or is closed is ignored. HANDSHAKE_DONE
    // still counts as incomplete because the last handshake bytes are not sent yet.
    if (state != TLS_SOCKET_HANDSHAKE && state != TLS_SOCKET_HANDSHAKE_DONE) return;
    TLSLOG("TLSSocket(%08x,%08x)::TimerOnTimeout handshake not complete", Id(), UserId());
    // Set before the inner shutdown, so that SocketShutdown reports SOCKET_TLS_FAILED instead of
    // the inner reason.
    state = TLS_SOCKET_ERROR;
    if (inner) inner->Shutdown();
}

void TLSSocket::SocketConnectComplete(ISocket*)
{
    StartHandshake(false);
}

void TLSSocket::SocketAcceptComplete(ISocket* newSocket)
{
    inner = newSocket;
    StartHandshake(true);
}

void TLSSocket::SocketBindResult(ISocket*, const char* localAddress, uint16_t localPort)
{
    if (state != TLS_SOCKET_LISTEN) state = TLS_SOCKET_BIND_DONE;
    TLSLOG("TLSSocket(%08x,%08x)::SocketBindResult localAddr:%s localPort:%i", Id(), UserId(),
           localAddress ? localAddress : "(null)", localPort);
    user->SocketBindResult(this, localAddress, localPort);
}

void TLSSocket::SocketListenResult(ISocket*, const char* remoteAddress, uint16_t remotePort)
{
    state = TLS_SOCKET_NEED_ACCAEPT;
    // The TCP socket hands over its peer text; keep the bare address with
    // the port in the usual form.
    std::string host = HostOfAddress(remoteAddress);
    // "host:443" with port 443 stays "host:443"; "::1" becomes "[::1]:443", as an IPv6 address
    // needs the brackets to keep its port apart.
    std::string formed = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(remotePort)
                                                             : host + ":" + std::to_string(remotePort);
    std::free(address);
    address = string_dup(formed.c_str());
    TLSLOG("TLSSocket(%08x,%08x)::SocketListenResult remoteAddr:%s remotePort:%i", Id(), UserId(), address,
           remotePort);
    user->SocketListenResult(this, address, remotePort);
}

void TLSSocket::SocketRecvResult(ISocket*, void* buffer, size_t length)
{
    innerReceivePending = false;
    if (state == TLS_SOCKET_HANDSHAKE && !server && !peerSpoke && length) {
        // A server's first record is a handshake message or an alert; an
        // HTTP answer or a banner is a plain server at a TLS address.
        peerSpoke = true;
        const uint8_t first = static_cast<const uint8_t*>(buffer)[0];
        // 0x16 is the TLS record type of a handshake message, 0x15 that of an alert. An HTTP
        // answer starts with 'H', 0x48, and is marked. The bytes still go to the engine; the mark
        // only chooses the failure reported if the handshake fails.
        peerNotTls = first != 0x15 && first != 0x16;
    }
    int n = engine->WriteEncoded(buffer, static_cast<int>(length));
    // The engine has to take everything: a gap in the byte stream would make the following records
    // undecodable, so the connection is closed.
    if (n < static_cast<int>(length)) {
        TLSLOG("TLSSocket(%08x,%08x)::SocketRecvResult number of ssl->WriteEncoded() bytes is %u bytes, but should "
               "be %u",
               Id(), UserId(), static_cast<unsigned>(n), static_cast<unsigned>(length));
        TLSLOG("TLSSocket(%08x,%08x)::SocketRecvResult closing connection because of data inconsistency", Id(),
               UserId());
        inner->Shutdown();
        return;
    }
    // In HANDSHAKE_DONE the bytes just wait in the engine, as the user has not been told of the
    // connection yet.
    if (state == TLS_SOCKET_CONNECTED || state == TLS_SOCKET_SHUTDOWN_SENT) ReadDecodedData();
    else if (state == TLS_SOCKET_HANDSHAKE) ContinueHandshake();
}

void TLSSocket::SocketRecvCanceled(ISocket*, void*)
{
    innerReceivePending = false;
}

void TLSSocket::ContinueHandshake()
{
    int r = engine->Handshake();
    // Either answer means the handshake needs another round: what the engine has produced is sent,
    // and a receive is started so that the peer's next bytes lead back here.
    if (r == OP_SSL_NEED_READ || r == OP_SSL_NEED_WRITE) {
        Flush();
        StartInnerReceive();
    }
    else if (r == 0) {
        state = TLS_SOCKET_HANDSHAKE_DONE;
        Flush();
        // The connection is reported only when no send is outstanding; otherwise SocketSendResult
        // does it after the last one completes.
        if (pendingSends == 0) {
            ReportConnection();
            return;
        }
    }
    else {
        state = TLS_SOCKET_ERROR;
        // The alert that tells the peer why goes out before the close.
        Flush();
        inner->Shutdown();
        return;
    }
    // Shutdown was asked for during the handshake. If output or posted work is left, the inner
    // socket is closed later, from SocketSendResult or IoExec.
    if (shutdownRequested && inner) {
        if ((state == TLS_SOCKET_HANDSHAKE_DONE || state == TLS_SOCKET_CONNECTED) && pendingExecs == 0) {
            state = TLS_SOCKET_SHUTDOWN_SENT;
            engine->Shutdown();
        }
        Flush();
        if (pendingExecs == 0 && engine->EncodedPending() == 0) inner->Shutdown();
    }
}

void TLSSocket::Flush(bool silent)
{
    if (!engine || !inner) return;
    int n = engine->EncodedPending();
    if (n < 1) return;
    if (encoded.size() < static_cast<size_t>(n)) {
        // Rounds up to whole steps of 512: 512 bytes keep 512, 513 give (513 + 511) / 512 * 512 =
        // 1024. The buffer never shrinks, so later flushes seldom allocate.
        encoded.resize((static_cast<size_t>(n) + TLS_ENCODED_STEP - 1) / TLS_ENCODED_STEP * TLS_ENCODED_STEP);
    }
    int r = engine->ReadEncoded(encoded.data(), n);
    if (r > 0) {
        pendingSends++;
        // One entry per inner send, in sending order, tells SocketSendResult whether the user
        // hears of it. Silent ones are the engine's own answers while reading, which the user
        // never sent. The entry is added before the send so that its result finds it.
        sendReported.push_back(!silent);
        inner->Send(encoded.data(), static_cast<size_t>(r));
    }
    else if (r == OP_SSL_CLOSE) {
        TLSLOG("TLSSocket(%08x,%08x)::SendSSLData ssl->ReadEncoded() close", Id(), UserId());
        inner->Shutdown();
    }
    else if (r == OP_SSL_ERROR) {
        TLSLOG("TLSSocket(%08x,%08x)::SendSSLData ssl->ReadEncoded() failed", Id(), UserId());
        state = TLS_SOCKET_ERROR;
        inner->Shutdown();
    }
}

void TLSSocket::ReadDecodedData()
{
    // Reading may make the engine answer the peer (an alert refusing a
    // renegotiation): that goes out at once, or the peer waits for ever.
    int r = OP_SSL_NEED_READ;
    // The user gets no more data after asking for shutdown. The plaintext is read into the own
    // buffer and dropped, only to find the end of the stream behind it.
    if (shutdownRequested) {
        do {
            r = engine->ReadDecoded(receiveBuffer, TLS_RECEIVE_BUFFER);
        } while (r > 0 && engine->DecodedPending());
    }
    else if (userBuffer) {
        for (;;) {
            r = engine->ReadDecoded(userBuffer + userReceived, static_cast<int>(userLength - userReceived));
            if (r < 1) break;
            userReceived += static_cast<size_t>(r);
            // With room for 100 bytes and pieces of 60 and 40, a partial receive completes with
            // 60; a full one goes round again and completes with 100.
            if (userPartial || userReceived == userLength) {
                // Reads ahead once when the engine has nothing left. If it still holds plaintext,
                // the next Recv finds that and posts EXEC_READ_DECODED instead.
                if (!engine->DecodedPending() && state == TLS_SOCKET_CONNECTED && !innerReceivePending) {
                    StartInnerReceive();
                }
                Flush(true);
                uint8_t* buffer = userBuffer;
                size_t count = userReceived;
                // Cleared before the callback, because the user may call Recv from inside it and
                // Recv asserts that no buffer is set.
                userBuffer = nullptr;
                TLSLOG("TLSSocket(%08x,%08x)::SocketRecvResult len:%i", Id(), UserId(), static_cast<int>(count));
                socket_hexdump(log, LOG_TLS, buffer, count, &logReceived);
                user->SocketRecvResult(this, buffer, count);
                return;
            }
            if (!engine->DecodedPending()) break;
        }
    }
    Flush(true);
    // Flush may have shut the inner socket down, and SocketShutdown deletes it.
    if (!inner) return;
    if (r == OP_SSL_CLOSE) {
        TLSLOG("TLSSocket(%08x,%08x)::ReadSSLData ssl->ReadDecoded() close", Id(), UserId());
        inner->Shutdown();
    }
    else if (r == OP_SSL_ERROR) {
        TLSLOG("TLSSocket(%08x,%08x)::ReadSSLData ssl->ReadDecoded() failed", Id(), UserId());
        state = TLS_SOCKET_ERROR;
        inner->Shutdown();
    }
    else if (userBuffer || shutdownRequested) {
        // More is read from the network only for a receive that waits (or
        // to find the end while closing): a user that does not read holds
        // the peer back through the TCP window, as on a plain socket, and
        // the engine keeps no more than one inner receive's worth.
        StartInnerReceive();
    }
}

void TLSSocket::SendPlaintext(const void* data, size_t length)
{
    // There is nothing to encrypt, but the user still expects a SocketSendResult. An empty inner
    // send brings it, in order behind the sends before it.
    if (length == 0) {
        pendingSends++;
        sendReported.push_back(true);
        inner->Send(data, 0);
        return;
    }
    int r = engine->WriteDecoded(data, static_cast<int>(length));
    if (r > 0) Flush();
    else TLSLOG("TLSSocket(%08x,%08x)::Send ssl->WriteDecoded() failed %i", Id(), UserId(), r);
}

void TLSSocket::Send(const void* data, size_t length)
{
    // Before the engine exists (the TCP connection is still being made) the
    // plaintext waits in the queue like during the handshake.
    if (shutdownRequested || !inner) return;
    TLSLOG("TLSSocket(%08x,%08x)::Send len:%i", Id(), UserId(), static_cast<int>(length));
    socket_hexdump(log, LOG_TLS, data, length, &logSent);
    ASSERT(!server, "TLSSocket::Send called for socket that is initialized as server");
    if (state == TLS_SOCKET_CONNECTED && engine) {
        SendPlaintext(data, length);
        return;
    }
    // A socket in these states will not reach CONNECTED with this connection, so queueing would be
    // pointless.
    if (state == TLS_SOCKET_ERROR || state == TLS_SOCKET_ALPN_REFUSED) return;
    Plaintext p;
    // Copied, because the data is sent only after this call has returned. At least one byte is
    // requested, as malloc(0) may return null.
    p.data = static_cast<uint8_t*>(std::malloc(length ? length : 1));
    if (length) std::memcpy(p.data, data, length);
    p.length = length;
    sendQueue.push_back(p);
}

void TLSSocket::SocketSendResult(ISocket*)
{
    if (state == TLS_SOCKET_OFFLINE) {
        user->SocketSendResult(this);
        return;
    }
    pendingSends--;
    bool reported = true;
    if (!sendReported.empty()) {
        reported = sendReported.front();
        sendReported.pop_front();
    }
    // Checked before ReportConnection below can change the state, so the result of the last
    // handshake send is not passed off as one of the user's.
    if (reported && state == TLS_SOCKET_CONNECTED && !shutdownRequested) user->SocketSendResult(this);
    if (!inner || !engine) return;
    Flush();
    if (shutdownRequested && pendingExecs == 0 && engine->EncodedPending() == 0) inner->Shutdown();
    if (state == TLS_SOCKET_HANDSHAKE_DONE && pendingSends == 0) ReportConnection();
}

void TLSSocket::ReportConnection()
{
    if (handshakeTimer) handshakeTimer->Cancel();
    TLSLOG("TLSSocket(%08x,%08x)::IoExec TLS connection established", Id(), UserId());
    state = TLS_SOCKET_CONNECTED;
    StartInnerReceive();
    // What the user sent before the connection stood goes out first, so that
    // anything sent from inside the callbacks below cannot overtake it.
    while (!sendQueue.empty() && engine && inner) {
        Plaintext p = sendQueue.front();
        sendQueue.pop_front();
        SendPlaintext(p.data, p.length);
        std::free(p.data);
    }
    // Checked before accepted, as an upgraded connection may have been accepted too: its user
    // waits for the upgrade callback, not for an accept.
    if (upgraded) {
        TLSLOG("TLSSocket(%08x,%08x)::SocketUpgradeToTLSComplete", Id(), UserId());
        user->SocketUpgradeToTLSComplete(this);
    }
    else if (accepted) {
        TLSLOG("TLSSocket(%08x,%08x)::SocketAcceptComplete", Id(), UserId());
        user->SocketAcceptComplete(this);
    }
    else {
        const uint8_t* data = nullptr;
        unsigned length = 0;
        engine->GetAlpnSelected(&data, &length);
        std::string protocol = data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
        // Without a negotiated protocol the user gets an empty string and decides whether to go
        // on. Returning false closes the connection without a SocketConnectComplete.
        if (user->SocketAlpnSelected(this, protocol.c_str())) {
            TLSLOG("TLSSocket(%08x,%08x)::SocketConnectComplete", Id(), UserId());
            user->SocketConnectComplete(this);
        }
        else {
            // Set before Shutdown so that SocketShutdown reports SOCKET_ALPN_REFUSED.
            state = TLS_SOCKET_ALPN_REFUSED;
            Shutdown();
        }
    }
}

void TLSSocket::Shutdown()
{
    if (shutdownRequested) return;
    shutdownRequested = true;
    TLSLOG("TLSSocket(%08x,%08x)::Shutdown", Id(), UserId());
    if (!inner) {
        // Without an inner socket nothing would call back, so the end is posted. The user then
        // gets SocketShutdown from the mux and not from inside this call.
        Post(EXEC_FINISH_SHUTDOWN);
        return;
    }
    if (state == TLS_SOCKET_HANDSHAKE_DONE || (state == TLS_SOCKET_CONNECTED && !innerReceivePending)) {
        // Keeps a receive running while closing, so that the peer's answer or the end of its
        // stream is noticed.
        StartInnerReceive();
    }
    // The engine's shutdown comes only after a finished handshake and with no posted work waiting;
    // in the latter case IoExec does it after the last item.
    if ((state == TLS_SOCKET_CONNECTED || state == TLS_SOCKET_HANDSHAKE_DONE) && pendingExecs == 0 && engine) {
        state = TLS_SOCKET_SHUTDOWN_SENT;
        engine->Shutdown();
    }
    Flush();
    if (pendingExecs == 0 && (!engine || engine->EncodedPending() == 0)) inner->Shutdown();
}

void TLSSocket::SocketShutdown(ISocket*, uint32_t reason)
{
    if (state == TLS_SOCKET_HANDSHAKE_DONE || state == TLS_SOCKET_HANDSHAKE) {
        TLSLOG("TLSSocket(%08x,%08x)::SocketShutdown unexpected %d", Id(), UserId(), static_cast<int>(reason));
    }
    if (state == TLS_SOCKET_ALPN_REFUSED) shutdownReason = SOCKET_ALPN_REFUSED;
    else if (state == TLS_SOCKET_ERROR) {
        shutdownReason = SOCKET_TLS_FAILED;
        OpenSSLInstance* openssl = dynamic_cast<OpenSSLInstance*>(engine);
        // The peer's first byte takes precedence over the engine's reason, as it says more plainly
        // that the other side does not speak TLS. The cast gives null for a missing engine or one
        // of another kind.
        failure = peerNotTls ? TLS_FAILURE_NOT_TLS : openssl ? openssl->HandshakeFailure() : TLS_FAILURE_UNKNOWN;
    }
    else shutdownReason = reason;
    delete inner;
    inner = nullptr;
    FinishShutdown();
}

void TLSSocket::FinishShutdown()
{
    // An item left in the mux would otherwise run against the next connection made with this
    // socket.
    if (pendingExecs > 0) {
        iomux->CancelSetExec(this);
        pendingExecs = 0;
    }
    if (engine) engine->SetShutdownReceived();
    if (handshakeTimer) handshakeTimer->Cancel();
    state = TLS_SOCKET_OFFLINE;
    server = false;
    shutdownRequested = false;
    pendingSends = 0;
    sendReported.clear();
    innerReceivePending = false;
    FreeQueue();
    // A receive still waiting gives its buffer back before the shutdown is reported, so the user
    // owns it again by then.
    if (userBuffer) {
        uint8_t* buffer = userBuffer;
        userBuffer = nullptr;
        TLSLOG("TLSSocket(%08x,%08x)::SocketRecvCanceled", Id(), UserId());
        user->SocketRecvCanceled(this, buffer);
    }
    // Copied and reset before the callback, since the members may not be there afterwards and a
    // new connection must not inherit the reason.
    uint32_t reason = shutdownReason;
    shutdownReason = SOCKET_SHUTDOWN_NORMAL;
    TLSLOG("TLSSocket(%08x,%08x)::SocketShutdown reason:%i", Id(), UserId(), static_cast<int>(reason));
    // The user may delete this socket inside the call.
    user->SocketShutdown(this, reason);
}

void TLSSocket::Recv(void* buffer, size_t length, bool recvPartial)
{
    TLSLOG("TLSSocket(%08x,%08x)::Recv len:%i recvPartial:%i", Id(), UserId(), static_cast<int>(length),
           recvPartial ? 1 : 0);
    if (userBuffer) {
        debug->printf("****** ITLSSocket::Recv(): critical error, printing backtrace!!!");
        ASSERT(false, "TLSSocket::Recv called with an already set receive buffer");
    }
    ASSERT(!server, "TLSSocket::Recv called for socket that is initialized as server");
    userBuffer = static_cast<uint8_t*>(buffer);
    userLength = length;
    userReceived = 0;
    userPartial = recvPartial;
    // The buffer stays registered and FinishShutdown returns it through SocketRecvCanceled.
    if (shutdownRequested) return;
    if (length == 0) {
        // Completed from the mux, so that the result does not arrive inside the user's own call.
        Post(EXEC_ZERO_RECV);
        return;
    }
    if (state == TLS_SOCKET_CONNECTED && inner && engine) {
        // The network is read only while a receive waits: the first read
        // after a pause starts here.
        if (engine->DecodedPending()) Post(EXEC_READ_DECODED);
        else StartInnerReceive();
        return;
    }
    // Despite the log text the request stands: userBuffer is set, and the receive started by
    // ReportConnection fills it once the handshake is done.
    TLSLOG("TLSSocket(%08x,%08x)::Recv ignored, tcpSocket:%08x state:%u ssl:%08x", Id(), UserId(),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(inner)), static_cast<unsigned>(state),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(engine)));
}

void TLSSocket::IoExec(void* execContext)
{
    uintptr_t item = reinterpret_cast<uintptr_t>(execContext);
    pendingExecs--;
    switch (item) {
    case EXEC_START_UPGRADE:
        // The state is checked again because the socket may have been closed between posting and
        // running.
        if (state == TLS_SOCKET_OFFLINE && inner) StartHandshake(accepted);
        break;
    case EXEC_ZERO_RECV:
        if (userBuffer) {
            uint8_t* buffer = userBuffer;
            size_t count = userReceived;
            userBuffer = nullptr;
            TLSLOG("TLSSocket(%08x,%08x)::SocketRecvResult len:%i", Id(), UserId(), static_cast<int>(count));
            socket_hexdump(log, LOG_TLS, buffer, count, &logReceived);
            user->SocketRecvResult(this, buffer, count);
        }
        break;
    case EXEC_READ_DECODED:
        if ((state == TLS_SOCKET_CONNECTED || state == TLS_SOCKET_SHUTDOWN_SENT) && engine) {
            ReadDecodedData();
        }
        else {
            TLSLOG("TLSSocket(%08x,%08x)::IoExec ignored state:%u ssl:%08x", Id(), UserId(),
                   static_cast<unsigned>(state), static_cast<unsigned>(reinterpret_cast<uintptr_t>(engine)));
        }
        break;
    default:
        break;
    }
    // From here on a shutdown that was put off for posted work is carried out, by the last item to
    // run. With no inner socket this is the direct way to FinishShutdown.
    if (pendingExecs > 0) return;
    if (!inner) {
        if (shutdownRequested) FinishShutdown();
        return;
    }
    if (!shutdownRequested) return;
    if ((state == TLS_SOCKET_CONNECTED || state == TLS_SOCKET_HANDSHAKE_DONE) && engine) {
        // Close-notify was held back while work was pending.
        state = TLS_SOCKET_SHUTDOWN_SENT;
        engine->Shutdown();
        Flush();
    }
    // Encoded bytes still waiting put the close off further; SocketSendResult sends them and then
    // closes.
    if (!engine || engine->EncodedPending() == 0) inner->Shutdown();
}
