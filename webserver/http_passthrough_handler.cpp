/*
 * Carries a request as a stream of bytes between the client socket and the plugin, without looking
 * into fields or body. Init puts the rebuilt request line and the bytes already read into pending,
 * and RecvRequest serves the plugin from there before it turns to the socket. At most one socket
 * receive is outstanding: a non-null receiveBuffer marks it until RecvData or
 * TakeOutstandingReceive clears it. Response bytes go to the socket as the plugin supplies them.
 */
#include "webserver/http_passthrough_handler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "webserver/plugin/extended_header.h"
#include "webserver/http_datasource.h"
#include "webserver/plugin/webserver_message.h"

using namespace HTTPLib;

namespace {

// A receive size of 0 asks for whatever arrives, up to this much.
constexpr size_t OPEN_RECEIVE_SIZE = 0xFFFF;

}  // namespace

HTTPPassthroughHandler::HTTPPassthroughHandler(UHTTPMethodHandler* connection, HTTPRegisteredPath* registeredPath,
                                               size_t prefixLength, HTTPDataSource* dataSource, ISocket* socket,
                                               IInstanceLog* log, uint8 flags, bool tls)
    : HTTPMethodHandler("HTTPPassthroughHandler", connection, registeredPath, prefixLength, dataSource, socket, log,
                        flags),
      tls(tls), pending(nullptr), pendingLength(0), pendingPosition(0), receiveBuffer(nullptr), receiveBufferSize(0),
      receiveOffset(0)
{
}

HTTPPassthroughHandler::~HTTPPassthroughHandler()
{
    free(pending);
    free(receiveBuffer);
}

void HTTPPassthroughHandler::OnRequest(HTTPParser* p, const uint8* data, size_t length)
{
    parser = p;
    target = strdup(p->target ? p->target : "/");
    host = p->host ? strdup(p->host) : nullptr;
    method = p->method;
    size_t targetLength = strlen(target);
    // Clamped so that a prefix longer than the target leaves an empty path. With prefixLength 4,
    // "/app/x" leaves "/x". requestPath points into target and owns nothing, so target must
    // outlive it.
    size_t at = prefixLength <= targetLength ? prefixLength : targetLength;
    requestPath = target + at;
    requestPathLength = targetLength - at;
    initResult = Init(p, data, length);
    if (initResult == HTTP_INIT_DONE_KEEP)
        Complete(false);
    else if (initResult == HTTP_INIT_DONE_CLOSE)
        Complete(true);
}

int HTTPPassthroughHandler::Init(HTTPParser* p, const uint8* data, size_t length)
{
    // The parser stopped behind the request line; the plugin gets that line
    // rebuilt and the rest of what the client sent unchanged.
    char line[64];
    const char* methodName = HTTPMethodText(p->method);
    int prefix = snprintf(line, sizeof(line), "%s ", methodName);
    char suffix[32];
    int suffixLength = snprintf(suffix, sizeof(suffix), " HTTP/%u.%u\r\n", p->version >> 8, p->version & 0xff);
    size_t targetLength = strlen(target);
    // GET, the target "/a" and version 0x0101 make 4 + 2 + 11 = 17 bytes, the line end included,
    // ahead of the received data. The whole target goes in, not just the part behind the
    // registered prefix.
    pendingLength = (size_t)prefix + targetLength + (size_t)suffixLength + length;
    pending = (uint8*)malloc(pendingLength);
    size_t at = 0;
    memcpy(pending, line, (size_t)prefix);
    at += (size_t)prefix;
    memcpy(pending + at, target, targetLength);
    at += targetLength;
    memcpy(pending + at, suffix, (size_t)suffixLength);
    at += (size_t)suffixLength;
    if (length) memcpy(pending + at, data, length);
    pendingPosition = 0;

    uint16 version = dataSource ? dataSource->GetProtocolVersion() : 2;
    ExtendedHeader meta(log, version);
    AddCommonItems(&meta);
    (void)tls;
    return SendRequestHeader(WSM_PASSTHROUGH_REQUEST, 0, &meta);
}

void HTTPPassthroughHandler::RecvRequest(uint32 size)
{
    // Replacing the buffer during a receive would lose the memory the socket is still writing to.
    if (receiveBuffer) return;
    size_t want = size ? size : OPEN_RECEIVE_SIZE;
    size_t have = pendingLength - pendingPosition;
    // Size 0 takes what is there, a fixed size must be met in full. With 300 bytes pending, size
    // 100 sends 100 and keeps 200, while size 500 sends nothing yet.
    if (have && (size == 0 || have >= want)) {
        size_t n = have < want ? have : want;
        SendPlugin(WSM_RECV_RESULT, 0, pending + pendingPosition, n);
        pendingPosition += n;
        if (pendingPosition == pendingLength) {
            free(pending);
            pending = nullptr;
            pendingLength = pendingPosition = 0;
        }
        return;
    }
    receiveBuffer = (uint8*)malloc(want);
    receiveBufferSize = want;
    receiveOffset = 0;
    if (have) {
        memcpy(receiveBuffer, pending + pendingPosition, have);
        receiveOffset = have;
        free(pending);
        pending = nullptr;
        pendingLength = pendingPosition = 0;
    }
    // For size 500 the 300 pending bytes now lie in front and the socket is asked for the other
    // 200. Only size 0 accepts a partial fill.
    socket->Recv(receiveBuffer + receiveOffset, want - receiveOffset, size == 0);
}

void HTTPPassthroughHandler::RecvData(const uint8*, size_t length)
{
    // The socket wrote into this buffer at receiveOffset, so the data pointer is not needed. The
    // members are cleared before SendPlugin, so that a RecvRequest made during that call would not
    // be dropped as a second receive.
    uint8* b = receiveBuffer;
    size_t total = receiveOffset + length;
    receiveBuffer = nullptr;
    receiveOffset = 0;
    if (!b) return;
    SendPlugin(WSM_RECV_RESULT, 0, b, total);
    free(b);
}

void HTTPPassthroughHandler::SendData(uint32, const uint8* data, size_t length)
{
    sendingStarted = true;
    // An empty send never reaches the socket, so no socket result could confirm it; the plugin
    // gets its result at once.
    if (!data || !length) {
        SendPlugin(WSM_SEND_RESULT, 0, nullptr, 0);
        return;
    }
    SendGroup* g = new SendGroup;
    g->kind = SEND_PLUGIN_DATA;
    pendingSends.push_back(g);
    socket->Send(data, length);
}

void HTTPPassthroughHandler::MetaDataReceived(uint32 parameter, ExtendedHeader* meta)
{
    // A nonzero parameter wins over the resource type as the control code.
    uint32 code = parameter ? parameter : meta->GetResourceType();
    bool closed = ControlAnswer(code, meta);
    Complete(closed);
}

void HTTPPassthroughHandler::FinishResponse(uint32, ExtendedHeader*, const uint8*)
{
    responseFinished = true;
    if (receiveBuffer) socket->Shutdown();
}

void HTTPPassthroughHandler::SocketShutdown()
{
    SendPlugin(WSM_SHUTDOWN_COMPLETE, 0, nullptr, 0);
    HTTPMethodHandler::SocketShutdown();
}

uint8* HTTPPassthroughHandler::TakeOutstandingReceive(size_t* offset, size_t* size)
{
    uint8* b = receiveBuffer;
    *offset = b ? receiveOffset : 0;
    *size = b ? receiveBufferSize : 0;
    // The caller owns the buffer from here on; clearing the member keeps the destructor from
    // freeing memory the socket may still write to.
    receiveBuffer = nullptr;
    receiveOffset = 0;
    return b;
}
