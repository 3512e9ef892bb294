// Carries TLS certificates from a plugin to the web server, one after the
// other, as WSM_SET_CERTIFICATE sequences: a start with host name, password
// and size, the bytes in pieces of at most WS_MAX_DATA_SIZE, each sent after
// the previous one was confirmed, and an end. The plugin keeps one sender
// under the connection id WSM_CID_CERTIFICATE for as long as it is connected.
#pragma once

#include <string>

#include "runtime/istd_list.h"
#include "webserver/plugin/webserver_message_handler.h"

class CertData : public istd::listElement<CertData> {
public:
    UWebserverPlugin* user = nullptr;
    std::string password;
    std::string hostName;
    const uint8* data = nullptr;   // borrowed until the result
    uint64 remaining = 0;
};

class WebserverSetCertificateHandler : public WebserverMessageHandler {
public:
    WebserverSetCertificateHandler(UWebserverMessageHandler* plugin, IWebserverPlugin* owner,
                                   WebserverMessage* sendMessage, IInstanceLog* log, uint16 protocolVersion);
    ~WebserverSetCertificateHandler() override;

    // Queues a certificate; user may not be null. Starts at once when idle.
    void Queue(const char* password, const void* certificate, size_t length, const char* hostName,
               UWebserverPlugin* user);

    void SendResultHook() override;
    void CloseCompleteHook() override;
    void AcceptedHook() override {}

private:
    void SendNext();
    void SendPiece();

    IWebserverPlugin* owner;
    istd::list<CertData> queue;
    CertData* current;
    const uint8* position;
};
