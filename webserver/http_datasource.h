// The server's end of one plugin connection: it reads the plugin's messages
// from the local socket, registers the plugin's paths, hands the plugin's
// answers to the requests they belong to, and sends the server's messages.
// Also the receiver of a server certificate that a plugin sends in pieces.
#pragma once

#include <cstddef>

#include "network/socket.h"
#include "runtime/istd_list.h"
#include "webserver/http_vfs.h"

class ExtendedHeader;
class HTTPConnection;
class IInstanceLog;
class Webserver;
class WebserverMessage;

// Connection ids of the messages that belong to no request.
constexpr uint32 HTTP_CID_REGISTER_RESULT = 0;
constexpr uint32 HTTP_CID_PLUGIN = 0xFFFFFF00;
constexpr uint32 HTTP_CID_CERTIFICATE = 0xFFFFFF01;

// Collects a certificate that arrives in pieces and installs it once whole.
class SetCertificateHandler {
public:
    SetCertificateHandler(Webserver* server, WebserverMessage* sendMessage, IInstanceLog* log);
    virtual ~SetCertificateHandler();

    // parameter 0: the header with host, password and size; 1: a piece of
    // the certificate (length bytes at data).
    void HandleMessage(uint32 parameter, const void* data, size_t length);

private:
    void Reset();

    Webserver* server;
    WebserverMessage* sendMessage;
    IInstanceLog* log;
    char* hostName;
    char* password;
    uint8* certificate;
    size_t certificateLength;
    size_t writePosition;
    size_t expected;
};

class HTTPDataSource : public USocket, public istd::listElement<HTTPDataSource> {
public:
    explicit HTTPDataSource(Webserver* server);
    virtual ~HTTPDataSource();

    // USocket
    void SocketAcceptComplete(ISocket* socket) override;
    void SocketShutdown(ISocket* socket, uint32_t reason) override;
    void SocketSendResult(ISocket* socket) override;
    void SocketRecvResult(ISocket* socket, void* buffer, size_t length) override;
    void SocketRecvCanceled(ISocket* socket, void* buffer) override;

    // The record of this plugin whose path names the same segments as the
    // length bytes at text; null when none.
    virtual HTTPRegisteredPath* FindRegisteredPath(const char* text, size_t length);
    // Unlinks a connection whose requests this source served.
    virtual void RemoveConnection(HTTPConnection* connection);
    // Sends one message to the plugin.
    virtual void SendMessage(const char* sender, uint32 connectionId, uint16 type, uint32 parameter, const void* data,
                             size_t length);

    void AddConnection(HTTPConnection* connection);
    const char* GetPrimaryPath() const { return primaryPath; }
    uint16 GetProtocolVersion() const { return protocolVersion; }
    // Ends the plugin connection (the server's closing).
    void Close();
    bool HasSocket() const { return remoteSocket != nullptr; }

protected:
    Webserver* server;
    IInstanceLog* log;
    uint16 protocolVersion;

private:
    void ReadMore();
    void HandleMessage(const uint8* data, size_t length);
    void Register(uint16 type, const uint8* data, size_t length);
    void SetAuthConfig(const uint8* data, size_t length);
    void DeliverToConnection(uint16 type, uint32 parameter, const uint8* data, size_t length);

    char* primaryPath;
    ISocket* remoteSocket;
    // Received bytes; the messages in [recvStart, recvEnd) are not handled yet.
    uint8* recvBuffer;
    size_t recvStart;
    size_t recvEnd;
    uint8* sendBuffer;
    WebserverMessage* sendMessage;
    WebserverMessage* recvMessage;
    SetCertificateHandler* certificateHandler;
    HTTPVfsEntry* primaryEntry;
    HTTPVfsEntry* websocketEntry;
    HTTPVfsEntry* passthroughEntry;
    istd::list<HTTPRegisteredPath> registeredPaths;
    istd::list<HTTPConnection> connections;
};
