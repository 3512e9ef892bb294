// TLS over an inner TCP socket: to its user a TLSSocket behaves like a TCP
// socket that carries plaintext, while it pumps encoded bytes between the TCP
// socket and a TLS engine.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "network/socket.h"
#include "network/tls/ssl.h"
#include "runtime/iomux.h"
#include "runtime/log_redact.h"

class TLSSocket;

class TLSSocketProvider : public ISocketProvider {
public:
    explicit TLSSocketProvider(ISocketProvider* tcpProvider);
    ~TLSSocketProvider() override {}

    // A context of the process-wide TLS provider.
    ISocketContext* CreateSocketContext(IInstanceLog* log) override;
    // A TLS socket over a new TCP socket made with the same arguments.
    ISocket* CreateSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, bool useIPv6,
                          ISocketContext* context) override;
    // Takes over a connected (or accepted) TCP socket; the outcome arrives as
    // SocketUpgradeToTLSComplete, or SocketShutdown.
    ISocket* UpgradeToTLSSocket(ISocket* tcpSocket, IIoMux* iomux, USocket* user, IInstanceLog* log,
                                ISocketContext* context) override;
    // A TLS socket of the default context without an inner socket.
    ISocket* CreateSocketInstance(IIoMux* iomux, USocket* user, IInstanceLog* log) override;
    TLSSocket* CreateSocketInstance(IIoMux* iomux, USocket* user, ISocketContext* context, IInstanceLog* log,
                                    ISocket* inner);

    ISocketProvider* tcpProvider;
};

// Made once by the composition root, over its TCP provider.
TLSSocketProvider* CreateTLSSocketProvider(ISocketProvider* tcpProvider);

// Why a client's TLS handshake failed (TLSSocket::TlsFailure after a
// SOCKET_TLS_FAILED shutdown): what a person mends differs, the certificate
// or the address.
enum : int {
    TLS_FAILURE_UNKNOWN = 0,
    TLS_FAILURE_UNTRUSTED = 1,     // no authority trusted here vouches for the certificate
    TLS_FAILURE_OTHER_NAME = 2,    // the certificate is made out for another name or address
    TLS_FAILURE_NOT_VALID_NOW = 3, // the certificate has expired or is not valid yet
    TLS_FAILURE_REFUSED = 4,       // the certificate was refused for another reason
    TLS_FAILURE_NOT_TLS = 5,       // the peer answered, but not in TLS
};

// Socket states of the TLS socket.
enum : int {
    TLS_SOCKET_OFFLINE = 0,
    TLS_SOCKET_HANDSHAKE = 1,
    TLS_SOCKET_CONNECTED = 2,
    TLS_SOCKET_BIND_DONE = 4,
    TLS_SOCKET_LISTEN = 5,
    TLS_SOCKET_NEED_ACCAEPT = 6,
    TLS_SOCKET_ERROR = 7,
    TLS_SOCKET_HANDSHAKE_DONE = 8,
    TLS_SOCKET_ALPN_REFUSED = 9,
    TLS_SOCKET_SHUTDOWN_SENT = 10,
};

class TLSSocket : public ISocket, public USocket, public UIoExec, public UTimer {
public:
    TLSSocket(IIoMux* iomux, TLSSocketProvider* provider, USocket* user, ISocketContext* context, IInstanceLog* log,
              ISocket* inner);
    ~TLSSocket() override;

    // ISocket
    void Connect(const char* address, const char* serverName) override;
    void Bind(const char* localAddress, uint16_t localPort) override;
    void Bind(const char* localAddress, uint16_t localPort, bool reuseAddr) override;
    void GetLocalAddress(char* buffer, size_t size, uint16_t* port) override;
    void GetRemoteAddress(char* buffer, size_t size, uint16_t* port) override;
    void Listen() override;
    void Accept(USocket* remoteUser) override;
    void Shutdown() override;
    void Send(const void* data, size_t length) override;
    void Recv(void* buffer, size_t length, bool recvPartial) override;
    void SetUser(USocket* newUser, bool* acceptedOut, char** remoteAddressOut, char** serverNameOut) override;
    // After a SOCKET_TLS_FAILED shutdown: a TLS_FAILURE_ value.
    int TlsFailure() const { return failure; }

    // USocket, as the user of the inner TCP socket
    void SocketConnectComplete(ISocket* socket) override;
    void SocketBindResult(ISocket* socket, const char* localAddress, uint16_t localPort) override;
    void SocketListenResult(ISocket* listener, const char* remoteAddress, uint16_t remotePort) override;
    void SocketAcceptComplete(ISocket* newSocket) override;
    void SocketShutdown(ISocket* socket, uint32_t reason) override;
    void SocketSendResult(ISocket* socket) override;
    void SocketRecvResult(ISocket* socket, void* buffer, size_t length) override;
    void SocketRecvCanceled(ISocket* socket, void* buffer) override;

    void IoExec(void* execContext) override;

    int GetState() const { return state; }
    // The inner socket is made by the provider right after the TLS socket.
    void SetInner(ISocket* socket, bool ipv6);

private:
    // Posted work items.
    enum : uintptr_t {
        EXEC_READ_DECODED = 1,
        EXEC_FINISH_SHUTDOWN = 2,
        EXEC_ZERO_RECV = 3,
        EXEC_START_UPGRADE = 4,
    };

    struct Plaintext {
        uint8_t* data;
        size_t length;
    };

    void Post(uintptr_t item);
    void StartHandshake(bool asServer);
    void ContinueHandshake();
    // silent: the bytes are the engine's own (an alert while reading), and
    // their send result is not the user's.
    void Flush(bool silent = false);
    void ReadDecodedData();
    // The bound of an accepted connection's handshake ran out.
    void TimerOnTimeout(ITimer* timer) override;
    void ReportConnection();
    void FinishShutdown();
    void StartInnerReceive();
    void SendPlaintext(const void* data, size_t length);
    void FreeQueue();
    unsigned Id() const { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)); }
    unsigned UserId() const { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(user)); }

    IIoMux* iomux;
    IInstanceLog* log;
    TLSSocketProvider* provider;
    USocket* user;
    ISocket* inner;
    ISocketContext* context;
    ISSLInstance* engine = nullptr;
    int state = TLS_SOCKET_OFFLINE;
    int pendingSends = 0;
    // Per send on the inner socket, in order: whether its result goes to the user.
    std::deque<bool> sendReported;
    // Bounds the handshake of an accepted connection (made when needed).
    ITimer* handshakeTimer = nullptr;
    int pendingExecs = 0;
    bool shutdownRequested = false;
    uint32_t shutdownReason = SOCKET_SHUTDOWN_NORMAL;
    // A client's handshake: whether the server said anything yet, and
    // whether its first byte could begin a TLS record at all.
    bool peerSpoke = false;
    bool peerNotTls = false;
    int failure = TLS_FAILURE_UNKNOWN;  // why the last handshake failed
    bool server = false;
    bool accepted = false;
    char* address = nullptr;
    char* serverName = nullptr;
    // The websocket frames of the plaintext, as its hexdumps follow them.
    LogStream logSent, logReceived;
    std::deque<Plaintext> sendQueue;
    std::vector<uint8_t> encoded;
    uint8_t* receiveBuffer;
    uint8_t* userBuffer = nullptr;
    size_t userLength = 0;
    size_t userReceived = 0;
    bool userPartial = false;
    bool innerReceivePending = false;
    bool upgraded;
    bool useIPv6 = false;
};
