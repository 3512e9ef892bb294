// The HTTP client's class, shared by its two sources: http_client.cpp (the
// connection, the request, the response and its body) and
// http_client_exchanges.cpp (what takes more than one exchange: the proxy
// tunnel, redirects and answers to authentication challenges). Private to the
// network folder.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "network/dns.h"
#include "network/http_client.h"
#include "network/http_client_auth.h"
#include "network/http_parser.h"
#include "network/http_status.h"
#include "network/network_info.h"
#include "network/ntlm.h"
#include "network/socket.h"
#include "runtime/address_text.h"
#include "runtime/debug.h"
#include "runtime/encoders.h"
#include "runtime/iomux.h"
#include "runtime/str.h"

namespace http_client_internal {

using HTTPLib::HTTPParser;

constexpr size_t RECV_BUFFER_SIZE = 1024;
// A chunk-size line (digits, extensions, CR LF) longer than this is refused.
constexpr size_t CHUNK_LINE_MAX = 20;
constexpr unsigned DEFAULT_TIMEOUT_MS = 60000;
constexpr int DNS_TIMEOUT_MS = 5000;
// A longer chain of redirects is taken for a loop.
constexpr unsigned MAX_REDIRECTS = 10;
// How long a request with credentials waits for "100 Continue" before its
// body goes out anyway (servers that ignore the expectation).
constexpr unsigned CONTINUE_WAIT_MS = 1000;
constexpr uint64_t UNTIL_CLOSE = ~0ULL;
// Option bits that deliver every otherwise unhandled status.
constexpr unsigned OPTIONS_DELIVER_ANY = 0xffffu & ~(HTTP_OPTION_DELIVER_REDIRECT | HTTP_OPTION_DELIVER_401);
// The flags of the negotiate message: OEM, Unicode, NTLM, extended session
// security, always sign.
constexpr uint32_t NTLM_CLIENT_FLAGS = NTLM_NEGOTIATE_OEM | NTLM_NEGOTIATE_UNICODE | NTLM_NEGOTIATE_NTLM |
                                       NTLM_NEGOTIATE_EXTENDED_SESSIONSECURITY | NTLM_NEGOTIATE_ALWAYS_SIGN;

enum State : int {
    ST_OFFLINE = 0,
    ST_RESOLVING = 1,
    ST_CONNECTING = 2,       // to the server, or finishing the tunnel
    ST_PROXY = 3,            // to a proxy, waiting for its CONNECT answer
    ST_READY = 4,
    ST_HEADER_SENT = 5,
    ST_REQUEST_SENT = 6,
    ST_AUTH = 8,
    ST_RESPONSE = 9,
    ST_BODY = 10,
    ST_CHUNK_DATA = 11,
    ST_CHUNK_SIZE = 12,
    ST_CHUNK_END = 13,
    ST_NTLM = 14,
    ST_RECONNECT = 15,
    ST_SHUTDOWN = 16,
};

// The method number of a request type; HTTP_METHOD_NONE past the table.
int MethodOfType(int type);

inline bool IsIpLiteral(const char* text)
{
    const char* end = nullptr;
    ip_address_from_text(text, &end);
    return end && end != text && *end == 0;
}

inline std::string Base64(const uint8_t* data, size_t length)
{
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    out.resize(size_t(base64_encode(data, &out[0], int(length))));
    return out;
}

inline bool StartsWithNoCase(const char* text, const char* prefix)
{
    return ascii_casecmp_n(text, prefix, int(strlen(prefix))) == 0;
}

struct InactivityTimer {};
struct ContinueTimer {};

class HTTPClient : public IHTTPClient,
                   public USocket,
                   public UDns,
                   public UIoExec,
                   public UTimerSubclass<InactivityTimer>,
                   public UTimerSubclass<ContinueTimer> {
public:
    HTTPClient(IIoMux* iomux, ISocketProvider* tcpProvider, ISocketProvider* tlsProvider, UHTTPClient* user,
               IInstanceLog* log, IDns* dns, ISocketContext* context);
    ~HTTPClient() override;

    // IHTTPClient
    void Connect(const char* address, const char* userName, const char* password, unsigned authMethods) override;
    void Recv(uint8_t* buffer, size_t size, bool recvPartial) override;
    void Send(const uint8_t* data, size_t size, bool last) override;
    void Shutdown() override;
    void Reconnect() override;
    void AddOptions(unsigned options) override { this->options |= options; }
    void SetSendAtOnce(bool on) override { sendAtOnce = on; }
    void SetRequestType(int requestType, const char* resourceName, uint32_t contentLength,
                        const char* contentType) override;
    void SetCustomHeaderField(const char* name, const char* value) override;
    int GetHTTPResult() override;
    int GetResponseCode() override;
    const char* GetResponseCodeDescription() override;
    uint32_t GetContentLength(bool* chunked) override;
    size_t GetHeaderField(const char* name) override;
    const char* GetHeaderFieldValue(const char* name, size_t index) override;
    bool IsConnected() override { return connected; }
    void SetUser(UHTTPClient* newUser) override { user = newUser; }
    void SetTimeout(unsigned milliseconds) override;

    // USocket
    void SocketConnectComplete(ISocket* socket) override;
    void SocketShutdown(ISocket* socket, uint32_t reason) override;
    void SocketSendResult(ISocket* socket) override;
    void SocketRecvResult(ISocket* socket, void* buffer, size_t length) override;
    void SocketRecvCanceled(ISocket* socket, void* buffer) override;
    void SocketUpgradeToTLSComplete(ISocket* socket) override;

    // UDns
    void DnsGetHostByNameResult(const char* address, bool isIPv6) override;

    // UIoExec
    void IoExec(void* execContext) override;

    // timers
    using UTimerSubclass<InactivityTimer>::TimerOnTimeout;
    using UTimerSubclass<ContinueTimer>::TimerOnTimeout;
    void TimerOnTimeout(InactivityTimer*, ITimer* timer) override;
    void TimerOnTimeout(ContinueTimer*, ITimer* timer) override;

private:
    enum : uintptr_t { EXEC_PUMP = 1, EXEC_REPORT_SHUTDOWN = 2, EXEC_SEND_PROGRESS = 3 };
    // What a new connection does once it is up, instead of reporting itself.
    enum Restart { RESTART_NONE, RESTART_RESEND, RESTART_NTLM, RESTART_QUEUED };
    enum RedirectKind { REDIRECT_OTHER_SERVER, REDIRECT_SAME_SERVER, REDIRECT_RELATIVE };
    enum OwnRead { OWN_READ_NONE, OWN_READ_REDIRECT, OWN_READ_AUTH };

    struct Header {
        std::string name;
        std::string value;
    };

    struct Redirect {
        bool permanent = false;
        RedirectKind kind = REDIRECT_SAME_SERVER;
        std::string address;
        std::string resource;
        int requestType = 0;
        std::string contentType;
        uint32_t contentLength = 0;
        std::string userName;
        std::string password;
        unsigned authMethods = 0;
        std::vector<Header> headers;
        uint8_t* userBuffer = nullptr;
        size_t userSize = 0;
        bool recvPartial = false;
        bool canceled = false;
        bool reconnecting = false;
    };

    unsigned Id() const { return unsigned(reinterpret_cast<uintptr_t>(this)); }
    unsigned UserId() const { return unsigned(reinterpret_cast<uintptr_t>(user)); }
    bool Logging() const { return log && (log->logFlags & LOG_HTTP_CLIENT); }

    // the way to the server
    void ChooseWay();
    void NextProxy();
    void Resolve(const char* name, unsigned port);
    void ConnectSocket();
    void ConnectCurrent();
    void OnConnected();
    void ClearConnectionState();
    void SendTunnelRequest();
    void HandleTunnelAnswer();

    // the request
    void WriteRequestHeader();
    void CompleteHeader(bool emptyBody, bool expectContinue, size_t atOnceLength);
    void SendHeader(const char* occasion);
    void SendRaw(const void* data, size_t length);
    void SendBodyPiece(const uint8_t* data, size_t length);
    void SendData(const uint8_t* data, size_t size, bool last);
    void ReleaseHeldBody(bool continued);
    void ResendRequest();
    void CheckSendProgress();
    void PayOwedSendResults(int count);
    bool BodyFullySent() const;

    // the response
    void StartResponseRead();
    void ReadSocket(void* buffer, size_t length, bool partial);
    void ParseAnswer(size_t length);
    void HandleResponse();
    void DeliverResponse(int result);
    void Pump();
    bool PumpChunkFraming();
    void BodyEndedWithConnection();
    bool DeliverBody(bool complete);
    void StartOwnRead(OwnRead purpose);
    void OwnReadDone();
    void PostPump();

    // redirects and authentication
    void StartRedirect();
    void FollowRedirect();
    void RestartRequest();
    void ReconnectForRedirect();
    void Authenticate();
    void SendNtlmNegotiate();
    void AnswerNtlmChallenge();

    // the end
    void End(uint32_t shutdownReason);
    void ReportShutdown();
    void ArmTimer();
    void StopTimer() { timer.Cancel(); }
    void LogResponseHeader(const char* occasion);
    void LogRequestHeader(const char* occasion);

    // environment
    IIoMux* iomux;
    ISocketProvider* tcpProvider;
    ISocketProvider* tlsProvider;
    ISocketContext* context;
    IDns* dns;
    bool ownDns = false;
    UHTTPClient* user;
    IInstanceLog* log;

    // target
    std::string host;
    unsigned port = 80;
    bool tls = false;
    std::string address;            // the server's IP address text when known
    bool addressFromName = false;
    std::string userName;
    std::string password;
    unsigned authMethods = 0;
    istd::list<HTTPProxy>* proxies = nullptr;
    HTTPProxy* proxy = nullptr;     // in use, or null for a direct connection
    std::string proxyAddress;
    bool proxyFromName = false;
    bool resolvingProxy = false;
    bool reResolved = false;        // the current name was resolved once more after a failure
    bool proxyAuthTried = false;
    bool proxyRetry = false;        // reconnecting to the proxy to answer its 407
    bool proxyRefused = false;

    // connection
    ISocket* socket = nullptr;
    bool connected = false;
    int state = ST_OFFLINE;
    uint32_t reason = HTTP_SHUTDOWN_NORMAL;
    int pendingSocketSends = 0;
    bool socketRecvPending = false;
    bool timeoutWhileConnecting = false;
    // The server and the client no longer agree on where a message starts
    // (a body announced but not sent, or bytes nobody asked for): the
    // connection is not used for another request.
    bool connectionSpoiled = false;
    bool mustReconnect = false;
    Restart restart = RESTART_NONE;
    bool reportPending = false;

    // request
    int requestType = HTTP_GET;
    std::string resource = "/";
    std::string contentType;
    uint32_t contentLength = 0;
    uint64_t bytesToSend = 0;
    bool chunked = false;
    bool hasBody = false;
    bool last = false;
    bool sendAtOnce = false;
    bool atOnce = false;
    bool headerSent = false;
    bool bodyComplete = false;
    bool bodyHeld = false;          // waiting for "100 Continue"
    bool keepBody = false;          // the body is kept for a second sending
    bool emptyBodySent = false;     // the header announced no body (NTLM negotiation)
    bool secondSending = false;
    std::vector<uint8_t> keptBody;
    size_t keptSent = 0;
    std::vector<Header> customHeaders;
    int owedSendResults = 0;
    unsigned options = 0;
    HTTPHEader header;
    bool internalRestart = false;
    unsigned redirectCount = 0;

    // authentication
    bool authTried = false;
    bool ntlmAuthenticated = false;
    bool ntlmNegotiating = false;
    HTTPClientAuth auth;
    std::string authLine;           // Basic or NTLM value for the next sending

    // response
    std::unique_ptr<HTTPParser> parser;
    uint8_t recvBuffer[RECV_BUFFER_SIZE];
    size_t leftOffset = 0;
    size_t leftCount = 0;
    int httpResult = HTTP_RESULT_SUCCESS;
    int responseCode = 0;
    std::string responseText;
    uint64_t responseContentLength = 0;
    uint64_t bytesExpected = 0;
    bool untilClose = false;
    bool responseChunked = false;
    bool responseWillClose = false;
    bool closedBody = false;        // an until-close body ended while no buffer was pending
    std::string chunkLine;
    bool chunkNeedCrlf = false;
    unsigned chunkEndSeen = 0;

    // user receive
    uint8_t* userBuffer = nullptr;
    size_t userSize = 0;
    size_t userFill = 0;
    bool recvPartial = false;
    bool pumpPosted = false;
    OwnRead ownRead = OWN_READ_NONE;
    uint8_t ownBuffer[RECV_BUFFER_SIZE];
    uint8_t* savedBuffer = nullptr;
    size_t savedSize = 0;
    bool savedPartial = false;

    std::unique_ptr<Redirect> redirect;
    ITimer timer;
    ITimer continueTimer;
    unsigned timeoutMs = DEFAULT_TIMEOUT_MS;
};

}

#define HLOG(...)                                                \
    do {                                                         \
        if (log) log->Log(LOG_HTTP_CLIENT, __VA_ARGS__);         \
    } while (0)
