// The PBX connection: the instance's one app websocket towards the PBX. It
// keeps the addresses and login, reconnects with a doubling delay (1, 2, 4,
// 8, 16, then 32 s), tries the other address about every 25 s while the PBX
// cannot be reached, reports up and down to the instance, and routes every
// message from the PBX to the client monitors named by its "src".
#pragma once

#include <string>

#include "appservice/appwebsocket_client.h"
#include "runtime/iomux.h"
#include "runtime/log_redact.h"
#include "runtime/istd_list.h"
#include "signaling/signaling_interfaces.h"

class Signaling;
class SignalingRegistration;

constexpr unsigned SIGNALING_RECONNECT_FIRST_MS = 1000;
// The delay doubles while below this, so it settles at 32000 ms.
constexpr unsigned SIGNALING_RECONNECT_LIMIT_MS = 25000;
constexpr unsigned SIGNALING_ALTERNATE_MS = 25000;
constexpr unsigned SIGNALING_FAST_RECONNECT_MS = 500;
// At a stop the PBX has this long to answer the close of its link. Our
// close frame is on its way whatever the PBX does, and it reads it when it
// goes on; waiting longer for a PBX that answers nothing (paused, or its
// host too busy) only delays the program's end, which a person waits for.
constexpr unsigned SIGNALING_STOP_CLOSE_MS = 500;
constexpr char SIGNALING_API[] = "PbxSignal";

// Writes a message for a log line, every password, digest and enciphered
// value shown as "***". The text is as long as the message needs.
std::string SignalingLogText(json_io* msg, uint16 base);

class SignalingClientMonitor : public istd::listElement<SignalingClientMonitor> {
public:
    SignalingClientMonitor(Signaling* signaling, const char* name);
    ~SignalingClientMonitor() override;
    virtual void ClientState(bool up) = 0;
    virtual void ClientMessage(json_io* msg, uint16 base, const char* mt, const char* src) = 0;
    // Stamps "api" and "src" and sends while the connection is up; drops
    // the message otherwise.
    void MessageSend(json_io* msg, uint16 base, char* buffer);

    Signaling* signaling;
    char* name;
};

class SignalingClient : public UAppWebsocketClient, public UTimer {
public:
    explicit SignalingClient(Signaling* signaling);
    virtual ~SignalingClient();

    void Update(const char* url, const char* sec, const char* phys, const char* sip, const char* usr,
                const char* pwd, const char* domain, const char* appdomain, uint32 timeout, bool localInit);
    void Close();
    void RegisterToAltPbx();
    void RegisterToRedirectUrl(const char* url);
    void RegistrationCheck();
    void TestCloseRegistration();
    void DeleteCalls();
    void CancelAlternateTimer() { TimerCancel(&alternateTimer); }
    // A detached connection whose PBX has not answered the close yet ends
    // at once.
    void CancelClose();
    // The close under way is cut short (CancelClose) unless the PBX
    // answers it within ms.
    void CloseWithin(unsigned ms);
    // The instance that waited for this detached connection's close is gone.
    void InstanceGone() { closingFor = nullptr; }

    // UAppWebsocketClient
    void AppWebsocketClientConnectComplete(IAppWebsocketClient* client) override;
    void AppWebsocketClientMessage(IAppWebsocketClient* client, json_io* msg, uint16 base, const char* mt,
                                   const char* src) override;
    void AppWebsocketClientBinaryMessage(IAppWebsocketClient* client, void* data, size_t len) override;
    void AppWebsocketClientSendResult(IAppWebsocketClient* client) override;
    void AppWebsocketClientClosed(IAppWebsocketClient* client) override;
    void AppWebsocketClientDisconnected(IAppWebsocketClient*) override {}

    // UTimer
    void TimerOnTimeout(ITimer* timer) override;

    bool IsConnected() const { return connected; }
    bool HasWebsocket() const { return websocket != nullptr; }
    IAppWebsocketClient* GetWebsocket() const { return websocket; }
    const char* GetDomain() const { return domain; }
    const char* GetPhys() const { return phys; }
    const char* GetSec() const { return sec; }
    const char* GetCurrentUrl() const { return currentUrl; }
    unsigned GetReconnectDelay() const { return reconnectDelay; }
    bool ReconnectPending() { return TimerRunning(&reconnectTimer); }

private:
    unsigned Id() const { return (unsigned)(uintptr_t)this; }
    void Log(const char* fmt, ...) ORDALIS_PRINTF_FORMAT(2, 3);
    void Connect(const char* uri);
    void ComposePhys(const char* newPhys, const char* dom);
    void Detach();
    void Incomplete();
    // Why the connection that just closed left us unregistered, for the
    // person; empty when it was no failure to reach the PBX or log in.
    std::string Trouble(IAppWebsocketClient* client) const;
    void TimerStart(ITimer* timer, unsigned ms);
    void TimerCancel(ITimer* timer);
    bool TimerRunning(ITimer* timer);
    void SaveStored();
    void ClearUnreconnectable(SignalingRegistration* reg);

    // A log identity of its own: a detached connection outlives its instance.
    class ClientLog : public IInstanceLog {
    public:
        const char* GetLogName() override { return "signaling"; }
        const char* GetLogDomain() override { return ""; }
    };

    Signaling* signaling;
    // Detached while its link was still closing: the instance whose stop
    // waits for that close, told when this object goes.
    Signaling* closingFor = nullptr;
    ISignalingTimerSource* timers;
    ClientLog log;
    bool useFirst;
    bool saveCredentials;
    char* url;
    char* sec;
    char* redirectUrl;
    char* currentUrl;
    char* phys;
    char* sip;
    char* usr;
    char* pwd;
    LogSecret pwdSecret;   // the PBX password, blanked wherever a log line would show it
    char* appdomain;
    uint32 timeout;
    uint32 reconnectDelay;
    bool localInit;
    bool connected;
    ITimer reconnectTimer;
    ITimer alternateTimer;
    ITimer closeTimer;
    bool clearRegistration;
    bool fastConnect;
    // Binary frames the PBX sent on this connection object's links; the PBX
    // speaks text only.
    unsigned binaryIgnored = 0;
    IAppWebsocketClient* websocket;
    char* domain;
};
