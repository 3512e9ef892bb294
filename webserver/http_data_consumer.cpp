/*
 * Plays a plugin's part inside the server process: what a method handler sends to its source
 * arrives in SendMessage, which only posts an answer to the loop, and IoExec then hands that
 * answer to the handler. A body piece that arrives leads to another read, an empty result to the
 * not-found answer.
 */
#include "webserver/http_data_consumer.h"

#include "runtime/debug.h"
#include "webserver/plugin/extended_header.h"
#include "webserver/http_connection.h"
#include "webserver/plugin/webserver_message.h"

namespace {

// What the posted answer does.
const uintptr_t ANSWER_READ_BODY = 1;
const uintptr_t ANSWER_NOT_FOUND = 2;

}  // namespace

HTTPDataConsumer::HTTPDataConsumer(Webserver* server, IIoMux* iomux, HTTPConnection* connection)
    : HTTPDataSource(server), iomux(iomux), connection(connection)
{
    protocolVersion = 2;
}

HTTPDataConsumer::~HTTPDataConsumer() {}

HTTPRegisteredPath* HTTPDataConsumer::FindRegisteredPath(const char*, size_t)
{
    return &path;
}

void HTTPDataConsumer::RemoveConnection(HTTPConnection* c)
{
    if (c == connection) {
        // Withdraws an answer still posted, since the connection it was meant for is leaving.
        iomux->CancelSetExec(this);
        connection = nullptr;
    }
}

void HTTPDataConsumer::SendMessage(const char*, uint32, uint16 type, uint32, const void* data, size_t length)
{
    ASSERT(type != WSM_NONE, "HTTPDataConsumer::SendMessage(): Unexpected message WSM_NONE");
    if (ws_is_request_message(type)) {
        ExtendedHeader meta(nullptr, 2);
        bool body = false;
        if (data && length && meta.Decode(connection ? connection->GetConnectionId() : 0, data, length))
            body = meta.Has(DDT_DATA_SIZE) || meta.IsChunkEncodedTransfer();
        // Posted instead of given here, so that the handler is not called back from within its own
        // send.
        iomux->SetExec(this, (void*)(body ? ANSWER_READ_BODY : ANSWER_NOT_FOUND));
    }
    else if (type == WSM_RECV_RESULT) {
        iomux->SetExec(this, (void*)(data && length ? ANSWER_READ_BODY : ANSWER_NOT_FOUND));
    }
}

void HTTPDataConsumer::IoExec(void* execContext)
{
    if (!connection) return;
    HTTPMethodHandler* handler = connection->GetMethodHandler();
    // By the time the posted answer runs, the connection may have no handler or one that serves
    // another source.
    if (!handler || handler->GetDataSource() != this) return;
    if ((uintptr_t)execContext == ANSWER_READ_BODY)
        handler->AppResponse(WSM_RECV, 0, nullptr, 0);
    else
        handler->AppResponse(WSM_SEND_META_DATA, WSP_CANCEL_NOT_FOUND, nullptr, 0);
}
