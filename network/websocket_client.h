// The websocket endpoint (RFC 6455) on the event loop.
//
// As a client it resolves the server, connects directly or through an HTTP
// proxy's CONNECT tunnel, with or without TLS, performs the upgrade
// handshake (following a few redirects), and then exchanges text and binary
// messages in frames of at most 16384 payload bytes, answers pings,
// supervises the connection with pings of its own and closes with a close
// frame.
//
// The same class serves the server side of a websocket the embedded web
// server accepted: connected with WEBSOCKET_SERVER_MODE_ADDRESS it takes the
// web server's connection as its socket (from the given provider), expects
// masked frames and sends unmasked ones.
#pragma once

#include <cstddef>
#include <vector>

#include "network/dns.h"
#include "network/socket.h"
#include "network/websocket_frame.h"
#include "runtime/int_types.h"
#include "runtime/iomux.h"
#include "runtime/istd_list.h"

class IInstanceLog;
class HTTPProxy;
namespace HTTPLib {
class HTTPParser;
}

// Close reasons, the argument of UWebsocketClient::WebsocketCloseComplete.
constexpr uint32 WSC_CLOSE_NORMAL = 0;           // closed by either side, or offline already
constexpr uint32 WSC_CLOSE_FAILED = 1;           // no connection, handshake failed or timed out, close timed out
constexpr uint32 WSC_CLOSE_BAD_ADDRESS = 2;      // not a websocket URL
constexpr uint32 WSC_CLOSE_TOO_LONG = 3;         // a message does not fit the receive buffer
constexpr uint32 WSC_CLOSE_PROTOCOL_ERROR = 4;   // a received frame broke the protocol
constexpr uint32 WSC_CLOSE_LOST = 5;             // the connection dropped after the websocket was open
constexpr uint32 WSC_CLOSE_PING_TIMEOUT = 6;     // no pong within the ping interval
constexpr uint32 WSC_CLOSE_RECV_AGAIN = 7;       // a second Recv before the first was answered (server mode)

// The address that starts server mode.
constexpr const char* WEBSOCKET_SERVER_MODE_ADDRESS = "__ACTIVATE_SERVER_MODE";

class IWebsocketClient;

// The user's side. Every callback comes from the event loop.
class UWebsocketClient {
public:
    virtual void WebsocketConnectComplete(IWebsocketClient* client) = 0;
    // The last callback: the client is offline again and may be deleted.
    virtual void WebsocketCloseComplete(IWebsocketClient* client, uint32 reason) = 0;
    // Once per IWebsocketClient::Send.
    virtual void WebsocketSendResult(IWebsocketClient* client) = 0;
    // One frame's payload; isFragment: more frames of this message follow.
    virtual void WebsocketRecvResult(IWebsocketClient* client, void* data, size_t length, bool text,
                                     bool isFragment) = 0;
    // A buffer of at least length bytes for a Recv made without one.
    virtual void* WebsocketRecvBuffer(size_t /*length*/) { return nullptr; }
    // A Recv's buffer that will not be filled.
    virtual void WebsocketRecvCanceled(IWebsocketClient* client, void* buffer) = 0;
    // The answer to a ping sent with IWebsocketClient::Ping.
    virtual void WebsocketPongReceived(IWebsocketClient* /*client*/) {}

protected:
    ~UWebsocketClient() {}
};

class IWebsocketClient {
public:
    // iomux null: server mode only (no timer, nothing posted). A null resolver
    // makes the client create its own when it needs one. pingInterval in
    // seconds, 0 for no supervision.
    static IWebsocketClient* Create(IIoMux* iomux, UWebsocketClient* user, ISocketProvider* tcpSocketProvider,
                                    ISocketProvider* tlsSocketProvider, IDns* dns, IInstanceLog* log,
                                    unsigned pingInterval);

    // Only offline: before Connect or after WebsocketCloseComplete.
    virtual ~IWebsocketClient() {}
    // Only offline. A ws:// or wss:// URL, or WEBSOCKET_SERVER_MODE_ADDRESS.
    virtual void Connect(const char* address) = 0;
    // Graceful: a close frame, then up to 5 s for the peer's.
    virtual void Close() = 0;
    // Immediate.
    virtual void Cancel() = 0;
    // Only once connected; one message, split into frames of 16384 bytes.
    virtual void Send(const void* data, size_t length, bool text) = 0;
    // Asks for the next data frame, into buffer (or one the user gives when
    // asked). One at a time.
    virtual void Recv(void* buffer, size_t size) = 0;
    virtual void Ping() = 0;
    // The largest frame payload taken (WEBSOCKET_MAX_RECEIVED_PAYLOAD unless
    // set); a longer frame closes the connection. For peers known to send
    // large messages in one frame. Only offline.
    virtual void SetMaxReceivedPayload(uint64 /*bytes*/) {}
    // Why the last Connect did not reach an open websocket, in words for a
    // person; null when it did (or was closed on purpose). Kept until the
    // next Connect, so the user can read it in WebsocketCloseComplete.
    virtual const char* FailureText() const { return nullptr; }
};

// Limits of the client.
constexpr uint64 WEBSOCKET_MAX_RECEIVED_PAYLOAD = 65535;
constexpr unsigned WEBSOCKET_CONNECT_TIMEOUT = 3000;      // ms, per connection attempt
constexpr unsigned WEBSOCKET_HANDSHAKE_TIMEOUT = 60000;   // ms
constexpr unsigned WEBSOCKET_CLOSE_TIMEOUT = 5000;        // ms, for the peer's close frame
constexpr int WEBSOCKET_DNS_TIMEOUT = 5000;               // ms
constexpr unsigned WEBSOCKET_MAX_REDIRECTS = 5;
constexpr size_t WEBSOCKET_HTTP_BUFFER = 1024;
// What one socket read asks for at most while frames are parsed: small
// frames arrive many to a read and are taken from it one after another.
constexpr size_t WEBSOCKET_READ_AHEAD = 16384;

class WebsocketClient : public IWebsocketClient, public USocket, public UDns, public UIoExec, public UTimer {
public:
    WebsocketClient(IIoMux* iomux, UWebsocketClient* user, ISocketProvider* tcpSocketProvider,
                    ISocketProvider* tlsSocketProvider, IDns* dns, IInstanceLog* log, unsigned pingInterval);
    ~WebsocketClient() override;

    // IWebsocketClient
    void Connect(const char* address) override;
    void Close() override;
    void Cancel() override;
    void Send(const void* data, size_t length, bool text) override;
    void Recv(void* buffer, size_t size) override;
    void Ping() override;
    void SetMaxReceivedPayload(uint64 bytes) override { maxReceivedPayload = bytes; }
    const char* FailureText() const override { return failure; }

    // USocket
    void SocketConnectComplete(ISocket* socket) override;
    void SocketUpgradeToTLSComplete(ISocket* socket) override;
    void SocketShutdown(ISocket* socket, uint32_t reason) override;
    void SocketSendResult(ISocket* socket) override;
    void SocketRecvResult(ISocket* socket, void* buffer, size_t length) override;
    void SocketRecvCanceled(ISocket* socket, void* buffer) override;

    // UDns
    void DnsGetHostByNameResult(const char* address, bool isIPv6) override;

    // UIoExec
    void IoExec(void* execContext) override;

    // UTimer
    void TimerOnTimeout(ITimer* timer) override;

    // States.
    enum : uint32 {
        STATE_OFFLINE = 0,
        STATE_RESOLVING = 1,
        STATE_CONNECTING = 2,
        STATE_PROXY = 3,
        STATE_HANDSHAKE = 4,
        STATE_HANDSHAKE_FAILED = 5,
        STATE_FRAME_START = 6,
        STATE_FRAME_HEADER = 7,
        STATE_FRAME_PAYLOAD = 8,
        STATE_FRAME_WAITING = 9,
        STATE_REDIRECTED = 10,
    };

private:
    enum : uintptr_t {
        EXEC_GO_OFFLINE = 1,
        EXEC_BUFFERED_READ = 2,
    };

    // What one socket result confirms: frames of one Send, or a control frame.
    struct PendingSend {
        uint32 socketSends;
        bool userSend;
    };

    void ConnectTo(const char* address, bool redirected);
    bool ParseAddress(const char* address);
    void ChooseRoute();
    void Resolve(const char* name, unsigned port);
    void ConnectSocket();
    void Connected();
    void SendConnectRequest();
    void SendUpgradeRequest();
    void ReadHttpAnswer();
    void ScanTunnelResponse(size_t length);
    void ScanHandshakeResponse(size_t length);
    bool IsRedirect();
    bool ValidateHandshake();
    bool CheckHandshakeField(const char* name, const char* expected);
    void HandshakeFailed();
    const char* AttemptFailure(uint32_t socketReason) const;
    void HandshakeDone();

    void Read(uint8* destination, size_t length);
    void Deliver();
    void ReadComplete();
    void StartFrame();
    void FrameStart();
    void FrameHeaderComplete();
    void ReadPendingData();
    void ReadIntoInternal();
    void HandleFrame();
    void HandleClose();

    void SendSocket(const void* data, size_t length, bool userSend);
    uint32 SendFrame();
    void SendControl();
    void StartClose(bool immediate);
    void CloseImmediately(uint16 code, const char* text, uint32 reason);
    void ShutdownSocket();
    void GoOffline();
    void Post(uintptr_t what);
    void ResetTarget();
    unsigned Id() const;
    unsigned UserId() const;

    // Environment.
    IIoMux* iomux;
    UWebsocketClient* user;
    ISocketProvider* tcpProvider;
    ISocketProvider* tlsProvider;
    IDns* dns;
    bool ownDns;
    IInstanceLog* log;
    unsigned pingInterval;
    ITimer* timer;
    uint64 maxReceivedPayload = WEBSOCKET_MAX_RECEIVED_PAYLOAD;

    // Target.
    char* host;
    unsigned port;
    bool tls;
    char* hostAddress;
    char* path;
    istd::list<HTTPProxy>* proxies;
    HTTPProxy* proxy;
    char* proxyAddress;
    bool proxyAuthTried;
    bool addressRetried;
    char* resolvedName;       // the name last resolved, for UnsuitableAddress
    unsigned resolvedPort;
    char* redirectAddress;
    unsigned redirects;
    bool proxyAuthReconnect;  // the proxy asked for credentials: connect again with them

    // Connection.
    ISocket* socket;
    bool socketShutdown;
    uint32 state;
    bool serverMode;
    bool closing;
    bool closeFrameSent;
    bool pingOutstanding;
    uint32 closeReason;
    const char* failure;   // FailureText
    bool connectTimedOut;  // the running connect attempt got no answer in time
    bool handshakeAnswered;  // the server sent something after the upgrade request
    int tlsFailure;          // why the last socket's TLS handshake failed (TLS_FAILURE_)
    uint16 closeCode;
    const char* closeText;
    uint16 peerCloseCode;
    std::vector<char> peerCloseText;
    HTTPLib::HTTPParser* parser;
    char expectedAccept[32];
    uint8 httpBuffer[WEBSOCKET_HTTP_BUFFER];

    // Frames.
    WebsocketFrame rxFrame;
    WebsocketFrame txFrame;
    std::vector<uint8> internal;
    bool payloadInternal;
    bool messageFragmented;   // a first fragment arrived, its last not yet
    bool messageText;
    // Where the UTF-8 of the text message being received stands: bytes of
    // the current character still to come and the range of the next one.
    uint8 utf8Need = 0;
    uint8 utf8Low = 0x80;
    uint8 utf8High = 0xBF;
    bool Utf8Continues(const uint8* data, size_t length);

    // Reading: the bytes wanted next, and bytes read ahead (behind the
    // handshake answer or in one socket read), served before the socket is
    // asked again. A payload at least as long as the read-ahead buffer is
    // read straight into its destination.
    uint8* readDestination;
    size_t readWanted;
    size_t readHave;
    uint8* readAhead;
    size_t bufferedAt;
    size_t bufferedEnd;
    bool readPosted;
    bool socketReading;    // a socket Recv is outstanding
    bool readingDirect;    // ... into readDestination, not readAhead
    bool delivering;       // inside Deliver: reads are picked up by its loop
    bool* aliveFlag;       // cleared by the destructor while Deliver runs

    // User receive.
    bool recvPending;
    uint8* recvBuffer;
    size_t recvSize;

    // Send accounting, in socket order.
    std::vector<PendingSend> sends;
};
