// The asynchronous socket family: every connection of the core, TCP, UDP,
// Unix-domain or TLS, is an ISocket made by an ISocketProvider and reports
// its outcomes to a USocket user from the event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class IIoMux;
class IInstanceLog;
class ISocket;

// Socket states of the TCP, Unix-domain and UDP sockets.
constexpr uint32_t SST_CLOSED = 0;       // no descriptor
constexpr uint32_t SST_OPENED = 1;       // descriptor created and configured
constexpr uint32_t SST_CONNECTING = 2;   // connect started, waiting for writability
constexpr uint32_t SST_CONNECTED = 3;    // connected, or made by Accept
constexpr uint32_t SST_SHUTDOWN = 4;     // close decided, posted work still pending
constexpr uint32_t SST_BIND_DONE = 5;    // bound, bind result not yet reported
constexpr uint32_t SST_BOUND = 6;        // bind result reported
constexpr uint32_t SST_LISTENING = 7;    // listening
constexpr uint32_t SST_NEED_ACCEPT = 8;  // a connection waits for the user's Accept
constexpr uint32_t SST_BIND_FAILED = 8;  // UDP only: the bind failed, result not yet reported

// Shutdown reasons, the argument of USocket::SocketShutdown.
constexpr uint32_t SOCKET_SHUTDOWN_NORMAL = 0;
constexpr uint32_t SOCKET_CLOSED_BY_PEER = 1;
constexpr uint32_t SOCKET_LOST = 2;
constexpr uint32_t SOCKET_ADDRESS_INVALID = 3;
constexpr uint32_t SOCKET_OPEN_FAILED = 4;
constexpr uint32_t SOCKET_CONNECT_FAILED = 5;
constexpr uint32_t SOCKET_CONNECTION_REFUSED = 6;
constexpr uint32_t SOCKET_BIND_FAILED = 7;
constexpr uint32_t SOCKET_LISTEN_FAILED = 8;
constexpr uint32_t SOCKET_ACCEPT_FAILED = 9;
constexpr uint32_t SOCKET_TLS_FAILED = 10;
constexpr uint32_t SOCKET_ADDRESS_IN_USE = 11;
constexpr uint32_t SOCKET_ALPN_REFUSED = 12;

// QoS classes of ISocket::SetQoS and the traffic-class bytes they stand for.
constexpr int QOS_OTHER = 0;
constexpr int QOS_VIDEO = 1;
constexpr int QOS_VOICE = 2;
constexpr uint8_t QOS_TCLASS_VOICE = 0xB8;  // DSCP 46, EF
constexpr uint8_t QOS_TCLASS_VIDEO = 0x88;  // DSCP 34, AF41
constexpr uint8_t QOS_TCLASS_OTHER = 0x68;  // DSCP 26, AF31

inline uint8_t socket_qos_traffic_class(int qosClass)
{
    return qosClass == QOS_VOICE ? QOS_TCLASS_VOICE : qosClass == QOS_VIDEO ? QOS_TCLASS_VIDEO : QOS_TCLASS_OTHER;
}

// Longest address part (before the port) of an address text.
constexpr size_t SOCKET_MAX_ADDRESS_TEXT = 127;
// Longest Unix-domain socket path.
constexpr size_t SOCKET_MAX_UNIX_PATH = 103;

// Datagram addresses travel as 16 bytes in network order (IPv4 in the
// IPv4-mapped form), split into two 64-bit halves holding the first and the
// last eight bytes as they lie in memory.
inline void socket_address_to_halves(const uint8_t bytes[16], uint64_t* first, uint64_t* last)
{
    memcpy(first, bytes, 8);
    memcpy(last, bytes + 8, 8);
}

inline void socket_address_from_halves(uint64_t first, uint64_t last, uint8_t bytes[16])
{
    memcpy(bytes, &first, 8);
    memcpy(bytes + 8, &last, 8);
}

// The callbacks of a socket's user. Every result arrives here from the event
// loop, never from inside the call that caused it (SocketAcceptComplete and
// the client TCP socket's interface check excepted).
class USocket {
public:
    virtual void SocketConnectComplete(ISocket* /*socket*/) {}
    virtual void SocketBindResult(ISocket* /*socket*/, const char* /*localAddress*/, uint16_t /*localPort*/) {}
    virtual void SocketListenResult(ISocket* /*listener*/, const char* /*remoteAddress*/, uint16_t /*remotePort*/) {}
    virtual void SocketAcceptComplete(ISocket* /*newSocket*/) {}
    virtual void SocketShutdown(ISocket* socket, uint32_t reason) = 0;
    virtual void SocketSendResult(ISocket* /*socket*/) {}
    virtual void SocketRecvResult(ISocket* /*socket*/, void* /*buffer*/, size_t /*length*/) {}
    virtual void SocketRecvFromResult(ISocket* /*socket*/, void* /*buffer*/, size_t /*length*/,
                                      uint64_t /*addressFirst*/, uint64_t /*addressLast*/, uint16_t /*sourcePort*/) {}
    virtual void SocketRecvCanceled(ISocket* socket, void* buffer) = 0;
    virtual void SocketUpgradeToTLSComplete(ISocket* /*socket*/) {}
    virtual bool SocketAlpnSelected(ISocket* /*socket*/, const char* /*protocol*/) { return true; }

protected:
    // Users are never deleted through this interface.
    ~USocket() = default;
};

// One socket. Driven by its owner on the event-loop thread; deleted by its
// owner only while closed (never opened, or after SocketShutdown).
class ISocket {
public:
    virtual ~ISocket() {}
    virtual void Connect(const char* address, const char* serverName) = 0;
    virtual void Bind(const char* localAddress, uint16_t localPort) = 0;
    virtual void Bind(const char* /*localAddress*/, uint16_t /*localPort*/, bool /*reuseAddr*/) {}
    virtual void GetLocalAddress(char* /*buffer*/, size_t /*size*/, uint16_t* /*port*/) {}
    virtual void GetRemoteAddress(char* /*buffer*/, size_t /*size*/, uint16_t* /*port*/) {}
    virtual void Listen() = 0;
    virtual void Accept(USocket* remoteUser) = 0;
    virtual void Shutdown() = 0;
    virtual void Send(const void* data, size_t length) = 0;
    virtual void SendTo(const void* /*data*/, size_t /*length*/, uint64_t /*addressFirst*/, uint64_t /*addressLast*/,
                        uint16_t /*port*/) {}
    virtual void Recv(void* buffer, size_t length, bool recvPartial) = 0;
    virtual void SetQoS(int /*qosClass*/) {}
    virtual void SetUser(USocket* newUser, bool* acceptedOut, char** remoteAddressOut, char** serverNameOut) = 0;
    virtual void SetRemoteAddress(const char* /*address*/) {}
};

// TLS settings shared by the sockets made with it. Only the TLS provider's
// context gives the operations a meaning; the plain contexts ignore them.
class ISocketContext {
public:
    virtual ~ISocketContext() {}
    virtual void EnableDtls(bool /*srtp*/) {}
    virtual void SetServerCertificate(const void* /*pem*/, size_t /*length*/, const char* /*hostName*/) {}
    virtual void SetClientCertificate(const void* /*pem*/, size_t /*length*/, const char* /*hostName*/) {}
    virtual const uint8_t* GetCertificateFingerprint(size_t* /*length*/) { return nullptr; }
    virtual void DisableClientCertificate() {}
    virtual void SetALPNProcotols(const char** /*protocols*/) {}
    virtual void SetTlsProfile(int /*profile*/) {}
    virtual void SetFlag9() {}
    virtual void ClearEntries() {}
    virtual void AddEntry(const void* /*data*/, size_t /*length*/) {}
    virtual void RemoveEntry(const void* /*data*/, size_t /*length*/) {}
    // How long an accepted connection may take for its TLS handshake, in
    // milliseconds (0: no bound); a connection that is not through by then
    // is closed as a failed accept.
    virtual void SetAcceptHandshakeTimeout(unsigned /*ms*/) {}
    virtual unsigned GetAcceptHandshakeTimeout() { return 0; }
};

// The socket factory.
class ISocketProvider {
public:
    virtual ~ISocketProvider() {}
    virtual ISocketContext* CreateSocketContext(IInstanceLog* log) = 0;
    // Makes the socket with CreateSocketInstance and opens it. A failed open
    // is reported at the first Connect or Bind, not here.
    virtual ISocket* CreateSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, bool useIPv6,
                                  ISocketContext* context) = 0;
    // Only the TLS provider takes over a connected TCP socket; on every other
    // provider this is a programming error.
    virtual ISocket* UpgradeToTLSSocket(ISocket* tcpSocket, IIoMux* iomux, USocket* user, IInstanceLog* log,
                                        ISocketContext* context);
    // Allocates the socket object only, without a descriptor.
    virtual ISocket* CreateSocketInstance(IIoMux* iomux, USocket* user, IInstanceLog* log) = 0;
};
