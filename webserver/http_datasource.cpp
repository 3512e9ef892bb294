/*
 * Turns the byte stream of a plugin's socket into messages and acts on them. SocketRecvResult cuts
 * whole messages out of the receive buffer and passes each to HandleMessage, which deals with
 * registrations, authentication settings and certificates itself and gives the rest to the method
 * handler of the connection named in the message. In the other direction SendMessage frames data
 * for the plugin. Everything hangs on remoteSocket: it is set on accept, and SocketShutdown clears
 * it after detaching the client connections, before the server is told to remove the source.
 */
#include "webserver/http_datasource.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "network/ud_socket.h"
#include "webserver/plugin/extended_header.h"
#include "webserver/http_connection.h"
#include "webserver/webserver.h"
#include "webserver/plugin/webserver_message.h"

namespace {

// A certificate with its key and chain is a few KiB; anything near this is
// not one.
constexpr uint32 MAX_CERTIFICATE_SIZE = 1024 * 1024;
// Room for a whole message and the start of the next ones.
constexpr size_t RECEIVE_BUFFER_SIZE = 2 * (WSM_HEADER_SIZE + WS_MAX_DATA_SIZE);

// The attribute lets the compiler check the arguments from the fourth on against the format
// string, the third.
void DLog(IInstanceLog* log, uint64 flag, const char* fmt, ...) __attribute__((format(__printf__, 3, 4)));

void DLog(IInstanceLog* log, uint64 flag, const char* fmt, ...)
{
    // Tested before any formatting, so a trace that is switched off costs only this check.
    if (!log || !(log->logFlags & flag)) return;
    va_list args;
    va_start(args, fmt);
    Debug::Instance()->vprintf(log->GetLogName(), log->GetLogDomain(), fmt, args, false);
    va_end(args);
}

}  // namespace

// ---------------------------------------------------------------- certificate

SetCertificateHandler::SetCertificateHandler(Webserver* server, WebserverMessage* sendMessage, IInstanceLog* log)
    : server(server), sendMessage(sendMessage), log(log), hostName(nullptr), password(nullptr), certificate(nullptr),
      certificateLength(0), writePosition(0), expected(0)
{
}

SetCertificateHandler::~SetCertificateHandler()
{
    Reset();
}

// Returns to the state without a transfer: with certificate null, HandleMessage ignores pieces
// until a new start message has been accepted. Also run by the destructor, so a transfer broken
// off midway releases its buffers.
void SetCertificateHandler::Reset()
{
    free(hostName);
    if (password) {
        memset(password, 0, strlen(password));
        free(password);
    }
    free(certificate);
    hostName = nullptr;
    password = nullptr;
    certificate = nullptr;
    certificateLength = writePosition = expected = 0;
}

// Takes one step of a transfer. For an announced size of 5000, a piece of 3000 bytes moves
// writePosition to 3000 and expected to 2000; a second piece of 2000 brings expected to 0 and
// installs the certificate.
void SetCertificateHandler::HandleMessage(uint32 parameter, const void* data, size_t length)
{
    if (parameter == WSM_CERTIFICATE_START) {
        // A new start discards whatever an unfinished transfer has collected.
        Reset();
        ExtendedHeader meta(log, 0);
        if (data && length && meta.Decode(HTTP_CID_CERTIFICATE, data, length)) {
            uint32 size = meta.GetCertificateSize();
            // A size of zero or above the limit leaves certificate null, so the pieces that follow
            // are ignored as well.
            if (size && size <= MAX_CERTIFICATE_SIZE) {
                const char* h = meta.GetCertificateHost();
                const char* p = meta.GetCertificatePassword();
                hostName = h ? strdup(h) : nullptr;
                password = p ? strdup(p) : nullptr;
                certificate = (uint8*)malloc(size);
                certificateLength = size;
                expected = size;
                // The password stays out of the log.
                DLog(log, LOG_WEBSERVER,
                     "SetCertificateHandler::HandleMessage new cert arriving, password:%s hostname:%s certSize:%u",
                     password ? "(set)" : "(none)", hostName ? hostName : "", size);
            }
        }
    }
    else if (certificate && data && length && length <= expected) {
        // The length was checked against expected, and writePosition plus expected always equals
        // the allocated size, so the copy ends inside the buffer.
        memcpy(certificate + writePosition, data, length);
        writePosition += length;
        expected -= length;
        if (!expected) {
            DLog(log, LOG_WEBSERVER, "SetCertificateHandler::HandleMessage new cert ready, certLen:%u",
                 (unsigned)certificateLength);
            // The arguments are this object's own buffers and are freed by the Reset right after,
            // so the pointers are good only for the duration of the call.
            server->SetServerCertificate(password, certificate, certificateLength, hostName);
            Reset();
        }
    }
    // Pieces out of order (none announced, or more than announced) are
    // ignored; each is still confirmed so that the plugin is not left waiting.
    sendMessage->Send("SetCertificateHandler", HTTP_CID_CERTIFICATE, WSM_SEND_RESULT, 0, nullptr, 0);
}

// ---------------------------------------------------------------- data source

HTTPDataSource::HTTPDataSource(Webserver* server)
    : server(server), log(server), protocolVersion(0), primaryPath(nullptr), remoteSocket(nullptr),
      recvBuffer(nullptr), recvStart(0), recvEnd(0), sendBuffer(nullptr), sendMessage(nullptr),
      recvMessage(nullptr), certificateHandler(nullptr), primaryEntry(nullptr), websocketEntry(nullptr),
      passthroughEntry(nullptr)
{
}

HTTPDataSource::~HTTPDataSource()
{
    // SocketShutdown deletes the socket and clears the pointer before it has the source removed; a
    // source must not be deleted while its socket is still open.
    ASSERT(!remoteSocket, "HTTPDataSource::DTOR() - remoteSocket != nullptr");
    delete sendMessage;
    delete recvMessage;
    delete certificateHandler;
    free(primaryPath);
    free(recvBuffer);
    free(sendBuffer);
    // The VFS entries stay: other plugins may have registered below them,
    // and a plugin that comes back takes its own ones again.
    while (HTTPRegisteredPath* p = registeredPaths.front()) delete p;
    while (HTTPConnection* c = connections.front()) connections.remove(c);
}

void HTTPDataSource::SocketAcceptComplete(ISocket* socket)
{
    // Set even for a peer that is refused below, so that SocketShutdown later recognises the
    // socket as this source's own and takes the full cleanup path.
    remoteSocket = socket;
    sendMessage = new WebserverMessage(socket, log);
    recvMessage = new WebserverMessage(socket, log);
    // The plugin socket carries every service's requests: only our own
    // user's processes may speak on it.
    if (!SocketPeerIsSameUser(socket)) {
        DLog(log, LOG_WEBSERVER, "HTTPDataSource(%p)::SocketAcceptComplete peer of another user refused", this);
        // Makes SendMessage drop everything from here on. The buffers are not allocated yet and no
        // receive is started, so nothing the peer sends gets handled.
        sendMessage->SetClosed();
        socket->Shutdown();
        return;
    }
    recvBuffer = (uint8*)malloc(RECEIVE_BUFFER_SIZE);
    sendBuffer = (uint8*)malloc(WSM_HEADER_SIZE + WS_MAX_DATA_SIZE);
    ReadMore();
}

void HTTPDataSource::ReadMore()
{
    // Messages are read in bulk: one receive usually brings several (an
    // answer head and its data travel back to back), and what is left of a
    // message moves to the front for the next receive.
    if (recvStart) {
        // The regions may overlap, hence memmove. With recvStart 100 and recvEnd 130, the 30
        // unhandled bytes move to the front, recvEnd becomes 30 and the next receive writes behind
        // them.
        memmove(recvBuffer, recvBuffer + recvStart, recvEnd - recvStart);
        recvEnd -= recvStart;
        recvStart = 0;
    }
    remoteSocket->Recv(recvBuffer + recvEnd, RECEIVE_BUFFER_SIZE - recvEnd, true);
}

void HTTPDataSource::SocketRecvResult(ISocket* socket, void*, size_t length)
{
    if (socket != remoteSocket) return;
    recvEnd += length;
    // Handles as many messages as are complete. remoteSocket is tested on each round and again
    // before ReadMore, which uses it unchecked.
    while (remoteSocket && recvEnd - recvStart >= WSM_HEADER_SIZE) {
        const uint8* h = recvBuffer + recvStart;
        // The payload length is big-endian in the last two header bytes: 0x01 and 0x2C give 300.
        size_t size = ((size_t)h[10] << 8) | h[11];
        // An incomplete message stays in the buffer from recvStart on, and ReadMore gets the rest
        // of it.
        if (recvEnd - recvStart < WSM_HEADER_SIZE + size) break;
        recvMessage->SetHeader(h);
        // Points into the receive buffer, so the payload must be used or copied before ReadMore
        // moves the bytes. A message without payload passes null.
        const uint8* data = size ? h + WSM_HEADER_SIZE : nullptr;
        recvStart += WSM_HEADER_SIZE + size;
        if (log->logFlags & LOG_WEBSERVER_MESSAGE) {
            char prefix[80];
            snprintf(prefix, sizeof(prefix), "HTTPDataSource(connection id: %u)::SocketRecvResult()",
                     recvMessage->GetConnectionId());
            recvMessage->LogReceived(prefix, data, size);
        }
        HandleMessage(data, size);
    }
    if (remoteSocket) ReadMore();
}

void HTTPDataSource::SocketRecvCanceled(ISocket*, void*) {}

void HTTPDataSource::SocketSendResult(ISocket*) {}

void HTTPDataSource::SendMessage(const char* sender, uint32 connectionId, uint16 type, uint32 parameter,
                                 const void* data, size_t length)
{
    // Messages for a plugin that is not connected yet, was refused or is shutting down are dropped
    // silently; the caller gets no sign of it.
    if (!sendMessage || !remoteSocket || sendMessage->IsClosed()) return;
    if (log->logFlags & LOG_WEBSERVER_MESSAGE) {
        // The message object writes the protocol trace.
        sendMessage->Send(sender, connectionId, type, parameter, data, length);
        return;
    }
    // sendBuffer has room for one header and this much data, and the length has to fit the
    // two-byte field.
    ASSERT(length <= WS_MAX_DATA_SIZE, "WebserverResource::SetBuffer(): size greater then WS_MAX_DATA_SIZE");
    // Frame and data in one send: the plugin reads them as they come anyway.
    uint8* frame = sendBuffer;
    // Header layout, all big-endian: four bytes connection id, two type, four parameter, two
    // payload length. The id 0xFFFFFF00 goes out as FF FF FF 00. SocketRecvResult reads the length
    // from the same place.
    frame[0] = (uint8)(connectionId >> 24);
    frame[1] = (uint8)(connectionId >> 16);
    frame[2] = (uint8)(connectionId >> 8);
    frame[3] = (uint8)connectionId;
    frame[4] = (uint8)(type >> 8);
    frame[5] = (uint8)type;
    frame[6] = (uint8)(parameter >> 24);
    frame[7] = (uint8)(parameter >> 16);
    frame[8] = (uint8)(parameter >> 8);
    frame[9] = (uint8)parameter;
    frame[10] = (uint8)(length >> 8);
    frame[11] = (uint8)length;
    if (length) memcpy(frame + WSM_HEADER_SIZE, data, length);
    remoteSocket->Send(frame, WSM_HEADER_SIZE + length);
}

// Id, type and parameter come from recvMessage, whose header SocketRecvResult has just set; only
// the payload is passed in.
void HTTPDataSource::HandleMessage(const uint8* data, size_t length)
{
    uint16 type = recvMessage->GetType();
    uint32 parameter = recvMessage->GetParameter();
    switch (type) {
    case WSM_REGISTER:
    case WSM_REGISTER_PASSTHROUGH:
    case WSM_WEBSOCKET_LISTEN:
        Register(type, data, length);
        return;
    case WSM_SET_PLUGINS_WEB_ROOT: {
        // A repeated message replaces the earlier path, and an empty one clears it. The payload
        // carries its length but no terminator, so one is added for the later strcmp.
        free(primaryPath);
        primaryPath = nullptr;
        if (data && length) {
            primaryPath = (char*)malloc(length + 1);
            memcpy(primaryPath, data, length);
            primaryPath[length] = 0;
        }
        // Capped, not masked: 0x100 is a version above ours, not version 0.
        protocolVersion = (uint16)(parameter < WSM_PROTOCOL_VERSION ? parameter : WSM_PROTOCOL_VERSION);
        // A plugin that sends version 0 gets no reply; others learn the version agreed on, the
        // lower of the two.
        if (parameter)
            SendMessage("HTTPDataSource", HTTP_CID_PLUGIN, WSM_SET_PLUGINS_WEB_ROOT_RESULT, protocolVersion, nullptr, 0);
        return;
    }
    case WSM_SET_AUTH_CONFIG:
        SetAuthConfig(data, length);
        return;
    case WSM_SET_CERTIFICATE:
        // The end message is not confirmed. Deleting the handler also drops a transfer that is not
        // yet complete.
        if (parameter == WSM_CERTIFICATE_END) {
            delete certificateHandler;
            certificateHandler = nullptr;
            return;
        }
        // Kept between messages, because the pieces of one certificate arrive in separate
        // messages.
        if (!certificateHandler) certificateHandler = new SetCertificateHandler(server, sendMessage, log);
        certificateHandler->HandleMessage(parameter, data, length);
        return;
    case WSM_WEBSOCKET_MESSAGE:
        // For a websocket message the handler receives the websocket type and flags in place of
        // the message type and parameter.
        DeliverToConnection(recvMessage->GetWebsocketType(), recvMessage->GetWebsocketFlags(), data, length);
        return;
    case WSM_MESSAGE_HANDLER_CLOSED:
        DeliverToConnection(type, 0, nullptr, 0);
        return;
    default:
        DeliverToConnection(type, parameter, data, length);
        return;
    }
}

void HTTPDataSource::DeliverToConnection(uint16 type, uint32 parameter, const uint8* data, size_t length)
{
    uint32 id = recvMessage->GetConnectionId();
    HTTPConnection* connection = server->FindConnection(id);
    // The client may have gone while the plugin was still answering; such a message is dropped.
    if (!connection) return;
    HTTPMethodHandler* handler = connection->GetMethodHandler();
    if (!handler) {
        DLog(log, LOG_WEBSERVER,
             "HTTPDataSource::SocketRecvResult(0x%x): ERROR - Connection ID %u receives a message, but there is no "
             "active message handler!",
             (unsigned)(uintptr_t)this, id);
        return;
    }
    // A plugin speaks only for the requests it was given.
    if (handler->GetDataSource() != this) return;
    handler->AppResponse(type, parameter, data, length);
}

// Adds a path to the server's tree and to this source's records. A result goes back on every way
// through; with an undecodable header or no path it stays VFS_INVALID_PATH.
void HTTPDataSource::Register(uint16 type, const uint8* data, size_t length)
{
    ExtendedHeader meta(log, protocolVersion);
    int result = VFS_INVALID_PATH;
    const char* path = nullptr;
    if (data && length && meta.Decode(HTTP_CID_PLUGIN, data, length)) path = meta.GetPathToRegister();
    if (path) {
        size_t pathLength = strlen(path);
        bool websocket = type == WSM_WEBSOCKET_LISTEN;
        // A path registered for HTTP and then for websockets shares one record, whose kinds add
        // up. A passthrough registration takes a fresh record each time.
        HTTPRegisteredPath* record = type == WSM_REGISTER_PASSTHROUGH ? nullptr : FindRegisteredPath(path, pathLength);
        bool isNew = !record;
        if (isNew) record = new HTTPRegisteredPath(path, pathLength);
        if (type == WSM_REGISTER_PASSTHROUGH) record->kinds = 0;
        HTTPVfsEntry* entry = nullptr;
        HTTPRegisteredPath* check = record;
        HTTPRegisteredPath passthroughProbe("", 0);
        if (type == WSM_REGISTER_PASSTHROUGH) {
            // A passthrough registration never shares an entry it already owns.
            passthroughProbe.kinds = HTTP_PATH_KIND_PASSTHROUGH;
            // The tree is checked against a temporary record that already has the passthrough
            // kind, while the real record gets that kind only after success.
            check = &passthroughProbe;
        }
        result = server->RegisterToVFS(this, path, check, websocket, &entry);
        if (result == VFS_REGISTERED) {
            if (primaryPath && !strcmp(path, primaryPath)) primaryEntry = entry;
            // A record found by FindRegisteredPath is in the list already and must not be linked a
            // second time.
            if (isNew) registeredPaths.push_back(record);
            if (type == WSM_REGISTER_PASSTHROUGH) {
                record->kinds = HTTP_PATH_KIND_PASSTHROUGH;
                passthroughEntry = entry;
            }
            else if (websocket) {
                record->kinds |= HTTP_PATH_KIND_WEBSOCKET;
                websocketEntry = entry;
            }
            else {
                record->kinds |= HTTP_PATH_KIND_HTTP;
            }
            if (type != WSM_REGISTER_PASSTHROUGH) {
                // A password brings fixed credentials, the dynamic mark only switches
                // authentication on. With neither, the record keeps its settings: a websocket
                // registration without a password does not switch off what the HTTP registration
                // of the same path set.
                if (meta.GetAuthPassword()) {
                    record->SetCredentials(meta.GetAuthUser(), meta.GetAuthPassword());
                    record->authenticationOn = true;
                }
                else if (meta.IsDynamicAuthentication()) {
                    record->authenticationOn = true;
                }
            }
        }
        else if (isNew) {
            // A new record was never linked, so it is freed here; an existing one stays as it was.
            delete record;
        }
    }
    SendMessage("HTTPDataSource", HTTP_CID_REGISTER_RESULT, WSM_REGISTER_RESULT, (uint32)result, nullptr, 0);
}

// Changes the authentication of a path that this plugin has registered for HTTP. Dynamic
// authentication takes precedence over a user name, and a message with neither removes
// authentication.
void HTTPDataSource::SetAuthConfig(const uint8* data, size_t length)
{
    ExtendedHeader meta(log, protocolVersion);
    uint32 result = WSM_AUTH_CONFIG_NO_PATH;
    if (data && length && meta.Decode(HTTP_CID_PLUGIN, data, length)) {
        const char* path = meta.GetPathToRegister();
        HTTPRegisteredPath* record = nullptr;
        HTTPDataSource* owner = path ? server->GetDataSourceForPath(path, &record) : nullptr;
        // The record found must name the very path asked for: if the lookup for /a/b ends at a
        // record for /a, the answer is that there is no such path.
        if (!record || !HTTPVfs::SamePath(record->path, record->pathLength, path, strlen(path)) ||
            !(record->kinds & HTTP_PATH_KIND_HTTP)) {
            result = WSM_AUTH_CONFIG_NO_PATH;
        }
        else if (owner != this) {
            result = WSM_AUTH_CONFIG_OTHER_PLUGIN;
        }
        else if (meta.IsDynamicAuthentication()) {
            record->ClearCredentials();
            record->authenticationOn = true;
            result = WSM_AUTH_CONFIG_DYNAMIC;
        }
        else if (meta.GetAuthUser()) {
            const char* user = meta.GetAuthUser();
            const char* password = meta.GetAuthPassword();
            // A missing password on either side counts as a difference, which also keeps null away
            // from strcmp.
            bool differ = !record->user || strcmp(record->user, user) || !record->password || !password ||
                          strcmp(record->password, password);
            if (differ) record->SetCredentials(user, password);
            record->authenticationOn = true;
            result = WSM_AUTH_CONFIG_USER_PASSWORD;
        }
        else {
            record->ClearCredentials();
            record->authenticationOn = false;
            result = WSM_AUTH_CONFIG_REMOVED;
        }
    }
    // The plugin's own payload is sent back with the result.
    SendMessage("HTTPDataSource", HTTP_CID_PLUGIN, WSM_SET_AUTH_CONFIG_RESULT, result, data, data ? length : 0);
}

HTTPRegisteredPath* HTTPDataSource::FindRegisteredPath(const char* text, size_t length)
{
    // Compares by path segments, not by text, and returns the first match in order of
    // registration.
    for (HTTPRegisteredPath* p = registeredPaths.front(); p; p = p->goNext())
        if (HTTPVfs::SamePath(p->path, p->pathLength, text, length)) return p;
    return nullptr;
}

void HTTPDataSource::AddConnection(HTTPConnection* connection)
{
    connections.push_back(connection);
}

void HTTPDataSource::RemoveConnection(HTTPConnection* connection)
{
    connections.remove(connection);
}

void HTTPDataSource::Close()
{
    // Only starts the shutdown; the cleanup happens in SocketShutdown.
    if (remoteSocket) remoteSocket->Shutdown();
}

// Ends the source once its socket is down. A socket other than the current one is just deleted,
// and the source lives on if it still has its own.
void HTTPDataSource::SocketShutdown(ISocket* socket, uint32_t)
{
    if (socket != remoteSocket) {
        delete socket;
        if (remoteSocket) return;
    }
    else {
        // Comes first, so that messages sent to this source while the connections are told of its
        // end are dropped in SendMessage.
        if (sendMessage) sendMessage->SetClosed();
        while (HTTPConnection* c = connections.front()) {
            // Unlinked before the call, so the loop advances whatever DataSourceClosed does, and
            // the connection is no longer in this list when it reacts.
            connections.remove(c);
            c->DataSourceClosed();
        }
        DLog(log, LOG_WEBSERVER, "HTTPDataSource::SocketShutdown(%p)", this);
        delete remoteSocket;
        remoteSocket = nullptr;
    }
    // Must stay the last step: the socket is cleared by now, as the destructor demands, and no
    // member is touched after the server has been asked to remove this source.
    server->RemoveDataSource(this);
}
