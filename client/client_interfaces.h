// Interfaces between the client state object and its neighbours: the client
// plugin ("/client"), the call screen and the notifications of the platform.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/int_types.h"
#include "signaling/signaling_app_interfaces.h"

class json_io;
class UWebserverGet;
class ClientConfigWriter;
class AppClientSession;

// Who asked for a configuration change: the session and its "src".
struct ClientConfigRequest {
    AppClientSession* session;
    char* src;
};

// The client plugin as the client state object uses it.
class IClient {
public:
    // A GET handler of the state object finished.
    virtual void RequestDone() = 0;
    // "ClientConfig" to every session; "src" only to the requesting one.
    // The request record (or null) is freed.
    virtual void SendClientConfig(ClientConfigRequest* request) = 0;
    virtual void ClientStatusChanged(const char* name, int value) = 0;
    virtual void ClientStatusChanged(const char* name, const char* value) = 0;
    // A new one-time code for the start address, in place of the service
    // password; the one issued before is no longer valid.
    virtual std::string NewStartCode() { return std::string(); }

protected:
    ~IClient() {}
};

// The client state object as the client plugin uses it.
class UClient {
public:
    virtual UWebserverGet* ClientGetHandler(const char* /*path*/) { return nullptr; }
    virtual void ClientWriteConfig(ClientConfigWriter* writer, uint16 node) = 0;
    virtual void ClientWriteConfigOptions(ClientConfigWriter* /*writer*/, uint16 /*node*/) {}
    // Applies the settings of a page; frees the request record.
    virtual void ClientConfigMessage(json_io* json, uint16 node, ClientConfigRequest* request) = 0;
    virtual void ClientLogReading(bool on) = 0;
    virtual void ClientFixCertificate() {}
    virtual bool ClientEmailLogAvailable() { return false; }
    virtual void ClientEmailLog() {}
    virtual void ClientClearLog() {}
    virtual void ClientAutostartSettingsApp(char* buffer, size_t size)
    {
        if (size) buffer[0] = 0;
    }
    virtual void ClientStartAutostartSettingsApp(const char* /*name*/) {}
    virtual void ClientOtherMessage(json_io* /*json*/, uint16 /*node*/, const char* /*mt*/, AppClientSession*) {}
    virtual void ClientSessionEnded(AppClientSession* /*session*/) {}
    // The person chose the PBX the start page goes on to, in its server form.
    virtual void ClientServerChosen(const char* /*server*/) {}
    // The start address's one-time code was taken or ran out.
    virtual void ClientStartCodeSpent() {}
    // The start address with a new one-time code (the one before ends; the
    // start page file gets the new one too); empty without a start page.
    virtual std::string ClientStartAddressRenewed() { return std::string(); }
    // The configuration as the log shows it: secrets blanked.
    virtual std::string ClientLogConfig() { return std::string(); }

protected:
    ~UClient() {}
};

void ClientConfigRequestFree(ClientConfigRequest* request);
