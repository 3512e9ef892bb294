// Interfaces between the client state object and its neighbours: the client
// plugin ("/client"), the call screen and the notifications of the platform.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/int_types.h"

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
    // The configuration as the log shows it: secrets blanked.
    virtual std::string ClientLogConfig() { return std::string(); }

protected:
    ~UClient() {}
};

void ClientConfigRequestFree(ClientConfigRequest* request);

// The native call screen, as the signaling app reports to it.
class ICallKit {
public:
    virtual void CxUse(bool use, const char* ringtone, bool video, int maxGroups, int callsPerGroup) = 0;
    virtual void CxReportNewIncomingCall(const char* uuid, const char* number, const char* name,
                                         const char* transfer, const char* called, unsigned flags) = 0;
    virtual void CxReportOutgoingCallConnecting(const char* uuid) = 0;
    virtual void CxReportOutgoingCallConnected(const char* uuid) = 0;
    virtual void CxReportCallUpdated(const char* uuid, const char* number, const char* name, const char* transfer,
                                     const char* called, unsigned flags) = 0;
    virtual void CxReportCallEnded(const char* uuid, int reason) = 0;
    virtual void CxRequestStartCall(const char* uuid, const char* number, const char* name, bool video) = 0;
    virtual void CxRequestEndCall(const char* uuid) = 0;
    virtual void CxRequestSetHeldCall(const char* uuid, bool held) = 0;
    virtual void CxRequestSetMutedCall(const char* uuid, bool muted) = 0;
    virtual void CxRequestSetGroupCall(const char* uuid, const char* other) = 0;
    virtual void CxRequestPlayDtmf(const char* uuid, const char* digits) = 0;

protected:
    ~ICallKit() {}
};

class UNotifications {
public:
    // action: 0 clicked, 1 accept, 2 reject, 3 reply (with the text).
    virtual void LocalNotificationClicked(const char* ref, int action, const char* replyText) = 0;

protected:
    ~UNotifications() {}
};

class INotifications {
public:
    virtual void AddNotification(const char* ref, int type, const char* title, const char* text,
                                 const char* smallIcon, const char* largeIcon, const char* sound,
                                 const char* buttonTitle, const char* acceptTitle, const char* rejectTitle,
                                 const char* replyTitle, const char* link, UNotifications* user) = 0;
    virtual void RemoveNotification(const char* ref) = 0;

protected:
    ~INotifications() {}
};
