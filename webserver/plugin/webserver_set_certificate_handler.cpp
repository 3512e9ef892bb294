/*
 * Sends queued certificates to the server step by step, driven by confirmations. Queuing starts
 * the first one when the sender is idle; after that each send result triggers the next piece, the
 * next certificate or the end message. The entry being sent is taken off the queue and held in
 * current, which also tells whether a sequence is running.
 */
#include "webserver/plugin/webserver_set_certificate_handler.h"

#include "runtime/debug.h"
#include "webserver/plugin/extended_header.h"

WebserverSetCertificateHandler::WebserverSetCertificateHandler(UWebserverMessageHandler* plugin,
                                                               IWebserverPlugin* owner, WebserverMessage* sendMessage,
                                                               IInstanceLog* log, uint16 protocolVersion)
    : WebserverMessageHandler("WebserverSetCertificate", MSG_HANDLER_SET_CERTIFICATE, plugin, nullptr,
                              WSM_CID_CERTIFICATE, 0, sendMessage, nullptr, nullptr, log, nullptr, protocolVersion),
      owner(owner),
      current(nullptr),
      position(nullptr)
{
    // The plugin runs it itself; there is no request to accept.
    accepted = true;
}

WebserverSetCertificateHandler::~WebserverSetCertificateHandler()
{
    if (log) {
        log->Log(LOG_WEBSERVER_PLUGIN, "WebserverSetCertificateHandler(0x%08x)::~WebserverSetCertificateHandler",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
    }
    // The entry being sent left the queue when it was started, so it is deleted separately. The
    // loop after it relies on a deleted element unlinking itself, otherwise front() would not
    // advance.
    delete current;
    while (CertData* c = queue.front()) delete c;
}

void WebserverSetCertificateHandler::Queue(const char* password, const void* certificate, size_t length,
                                           const char* hostName, UWebserverPlugin* user)
{
    CertData* c = new CertData;
    c->user = user;
    c->password = password ? password : "";
    c->hostName = hostName ? hostName : "";
    // Only the pointer is kept, so the caller's bytes must stay valid while the pieces go out. A
    // null certificate counts as zero bytes whatever length says.
    c->data = static_cast<const uint8*>(certificate);
    c->remaining = certificate ? length : 0;
    queue.push_back(c);
    // A busy sender is left alone; the confirmations of the running sequence lead to this entry.
    if (!current) SendNext();
}

void WebserverSetCertificateHandler::SendNext()
{
    CertData* next = queue.front();
    if (!next) {
        // Ending: the result goes to the user of the last certificate sent.
        SendMessage(WSM_SET_CERTIFICATE, WSM_CERTIFICATE_END, nullptr, 0);
        if (log) {
            log->Log(LOG_WEBSERVER_PLUGIN, "WebserverPlugin(%08x,%08x)::WebserverPluginSendCertificateResult",
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(owner)),
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(owner) >> 32));
        }
        // User and data pointer are copied out because the entry is deleted before the callback.
        // With current already null, Queue() called from there finds the sender idle.
        CertData* done = current;
        current = nullptr;
        if (done) {
            UWebserverPlugin* u = done->user;
            const uint8* data = done->data;
            delete done;
            // The sender stays registered and idle; a certificate queued from
            // here starts the next sequence.
            u->WebserverPluginSendCertificateResult(owner, data);
        }
        return;
    }
    delete current;
    current = next;
    current->remove();
    position = current->data;
    ExtendedHeader header(log, protocolVersion);
    // The announced size has 32 bits, so a larger count is capped instead of wrapping to a small
    // number.
    uint32 size = current->remaining > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32>(current->remaining);
    header.SetCertificateHeader(current->hostName.c_str(), current->password.c_str(), size);
    uint8 buffer[512];
    const uint8* encoded = header.Encode(connectionId, buffer, sizeof(buffer));
    unconfirmedSends++;
    SendMessage(WSM_SET_CERTIFICATE, WSM_CERTIFICATE_START, encoded, encoded ? header.GetEncodedSize() : 0);
}

void WebserverSetCertificateHandler::SendPiece()
{
    // With WS_MAX_DATA_SIZE + 10 bytes left, this call sends a full piece and the next one sends
    // 10. After that remaining is 0, and the following confirmation moves on to SendNext().
    uint64 k = current->remaining > WS_MAX_DATA_SIZE ? WS_MAX_DATA_SIZE : current->remaining;
    unconfirmedSends++;
    SendMessage(WSM_SET_CERTIFICATE, WSM_CERTIFICATE_DATA, position, static_cast<size_t>(k));
    position += k;
    current->remaining -= k;
}

void WebserverSetCertificateHandler::SendResultHook()
{
    // The base counts the confirmation down after this hook.
    if (!current) return;
    if (current->remaining) SendPiece();
    else SendNext();
}

// No user owns this handler, so it frees itself; nothing may use it after this hook.
void WebserverSetCertificateHandler::CloseCompleteHook() { delete this; }
