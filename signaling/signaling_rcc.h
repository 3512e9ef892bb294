// Remote call control ("RCC"): a JSON API on the signaling instance's app
// websocket sessions through which a web app watches and drives the calls
// of the client's PBX registration. The instance is the API's context; each
// connection that asks for "RCC" gets one session, which hands out users
// and calls under numeric handles and follows the registration as a
// monitor.
#pragma once

#include <string>

#include "appservice/json_api.h"
#include "runtime/btree.h"
#include "runtime/istd_list.h"
#include "signaling/call.h"
#include "signaling/signaling_interfaces.h"

class IAudioIo;
class IRingerIo;
class IDeviceIo;
class IVideoIo;
class IMediaProvider;
class Signaling;
class SignalingRegistration;
class SignalingCall;
class SignalingMessage;
class SignalingRccSession;
class SignalingRccSessionHttpClient;

constexpr char SIGNALING_RCC_API[] = "RCC";
// Handle types.
constexpr int16 RCC_HANDLE_USER = 1;
constexpr int16 RCC_HANDLE_CALL = 2;
// The signaling call that carries the diversion procedures.
constexpr int RCC_DIVERSION_CALL = 3;
// The largest "sig" object relayed between the app and the PBX.
constexpr size_t RCC_SIG_MAX = 10000;
// The entrance sound, kept in the instance's sound directory.
constexpr char RCC_SOUND_FILE[] = "webaccess.entrance.mp3";
constexpr size_t RCC_SOUND_PATH_MAX = 4096;

// The instance's side towards the sessions.
class SignalingRcc : public UJsonApiContext {
public:
    explicit SignalingRcc(JsonApiContext* list);
    ~SignalingRcc() override;

    JsonApi* CreateJsonApi() override;
    JsonApi* JsonApiRequested(IJsonApiConnection* connection) override;
    const char* Name() override { return SIGNALING_RCC_API; }

    virtual SignalingRegistration* GetRegistration() = 0;
    // Also tells the monitor at once when the registration is up.
    virtual void AddRegistrationMonitor(SignalingRegistrationMonitor* monitor) = 0;
    virtual void RemoveRegistrationMonitor(SignalingRegistrationMonitor* monitor) = 0;
    // Every call, highest id first, to CallAdded and the returned monitor's
    // MonitorSync.
    virtual void MonitorSync(SignalingRegistrationMonitor* monitor) = 0;
    virtual IAudioIo* GetAudioIo() = 0;
    virtual IRingerIo* GetRingerIo() = 0;
    virtual IVideoIo* GetVideoIo() = 0;
    virtual IMediaProvider* GetMediaProvider() = 0;
    // The instance behind the interface (settings, devices, sound path).
    virtual Signaling* RccSignaling() = 0;

private:
    unsigned Id() const { return (unsigned)(uintptr_t)this; }
};

// A numbered thing handed out to the app: a user or a call.
class SignalingRccHandle : public btree {
public:
    // Takes the next free id; a session with every id in use gives 0 and
    // the handle stays out of the tree (the caller refuses the request).
    SignalingRccHandle(SignalingRccSession* session, int16 type);
    ~SignalingRccHandle() override;

    int compare(const void* key) override;
    int compare(btree* node) override;
    bool Valid() const { return id != 0; }

    SignalingRccSession* session;
    int16 type;
    uint16 id;
};

class SignalingRccUser;

// A call of a user, following one signaling call.
class SignalingRccCall : public SignalingRccHandle,
                         public SignalingCallMonitor,
                         public istd::listElement<SignalingRccCall> {
public:
    SignalingRccCall(SignalingRccSession* session, SignalingRccUser* user, SignalingCall* call);
    ~SignalingRccCall() override;

    void MonitorXmit(const char* type, json_io* msg, uint16 node) override;
    void MonitorRecv(const char* type, json_io* msg, uint16 node) override;
    void MonitorSync() override;

    SignalingCall* Call() const { return call; }

    SignalingRccUser* user;

private:
    // The "CallInfo" head with every call field; the caller adds the event.
    void CallFields(SignalingMessage* m, uint16 base);
    void NumberList(SignalingMessage* m, uint16 base);
    void Cause(SignalingMessage* m, uint16 base);
    void SendCallInfo(SignalingMessage* m);
    void Event(const char* mt, json_io* msg, uint16 node, const char* errorId);
    bool Reroute();
};

// One per answered "UserInitialize".
class SignalingRccUser : public SignalingRccHandle,
                         public SignalingRegistrationMonitor,
                         public istd::listElement<SignalingRccUser> {
public:
    SignalingRccUser(SignalingRccSession* session, const char* src);
    ~SignalingRccUser() override;

    void RegistrationState(bool up) override;
    SignalingCallMonitor* CallAdded(SignalingCall* call) override;
    void CallMessage(const char* type, json_io* msg, uint16 node) override;

    const char* Src() const { return src.empty() && !hasSrc ? nullptr : src.c_str(); }

    istd::list<SignalingRccCall> calls;

private:
    std::string src;
    bool hasSrc;
};

// A video conference leg the app set up through "PbxSignal"; released when
// the session goes.
class SignalingRccVideoConfCall : public istd::listElement<SignalingRccVideoConfCall> {
public:
    SignalingRccVideoConfCall(const char* confId, int call) : confId(confId ? confId : ""), call(call) {}
    std::string confId;
    int call;
};

class SignalingRccSession : public JsonApi, public SignalingRegistrationMonitor {
public:
    SignalingRccSession(SignalingRcc* rcc, IJsonApiConnection* connection);
    ~SignalingRccSession() override;

    // JsonApi
    const char* Name() override { return SIGNALING_RCC_API; }
    void JsonApiStart() override;
    void Message(json_io* msg, uint16 base, const char* mt, const char* src) override;
    void JsonApiConnectionClosed() override;

    // SignalingRegistrationMonitor
    void RegistrationState(bool up) override;
    SignalingCallMonitor* CallAdded(SignalingCall*) override { return nullptr; }
    void CallMessage(const char* type, json_io* msg, uint16 node) override;
    bool UsesCallId(int call) const override;
    // The id is not free for a leg of this session's phone.
    bool IdTaken(SignalingRegistration* reg, int call) const;

    // The sound download has wound down.
    void SignalingRccSessionHttpClientClosed(SignalingRccSessionHttpClient* download);

    // A composed message to the app; dropped (and logged) when it would not
    // fit a websocket message, and never sent after the connection closed.
    bool Send(SignalingMessage* m);
    // The handle of that id and type, or none.
    SignalingRccHandle* FindHandle(uint32 id, int16 type);
    SignalingRccCall* FindCall(json_io* msg, uint16 base, const char* name);
    void Log(const char* fmt, ...) ORDALIS_PRINTF_FORMAT(2, 3);
    void LogApi(const char* fmt, ...) ORDALIS_PRINTF_FORMAT(2, 3);
    unsigned Id() const { return (unsigned)(uintptr_t)this; }
    SignalingRcc* Rcc() const { return rcc; }
    Signaling* GetSignaling() const;
    bool Closing() const { return closing; }
    const char* SoundPath() const { return soundPath; }

    IJsonApiConnection* connection;
    SignalingRcc* rcc;
    uint16 handleCounter;
    btree* handles;
    istd::list<SignalingRccUser> users;
    istd::list<SignalingRccVideoConfCall> videoConfCalls;

private:
    // The reply "<mt>Result" with the request's src and "api".
    void Reply(const char* mt, const char* src);
    bool Answerable() const;
    void UserInitialize(const char* src);
    void UserInitializeResult();
    void UserCall(json_io* msg, uint16 base, const char* src);
    void Diversion(json_io* msg, uint16 base, const char* mt);
    void UserOptions(json_io* msg, uint16 base);
    void PbxSignal(json_io* msg, uint16 base);
    void PlaySound(json_io* msg, uint16 base);
    // Plays the sound kept in the sound directory, or starts its download
    // from url (http or https).
    void Sound(const char* url);
    void PlayStoredSound();
    void CallRequest(json_io* msg, uint16 base, const char* mt, const char* src);

    std::string initSrc;
    bool initHasSrc;
    bool initPending;
    SignalingRccSessionHttpClient* download;
    // The url of a request for the sound that waits for another session's
    // download.
    std::string waitingUrl;
    char soundPath[RCC_SOUND_PATH_MAX];
    bool closing;
};

// The code of a "UserRc" "rc" text; unknown texts give 0.
int SignalingRccRcCode(const char* name);
// Copies the subtree at node under parent (named name) into a composed
// message; false when the message cannot take it.
bool SignalingRccCopyJson(SignalingMessage* m, uint16 parent, const char* name, json_io* msg, uint16 node);
