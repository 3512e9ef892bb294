// The registration of one hardware id at the PBX: "Register" whenever the
// connection comes up, retries with a doubling delay on errors, the PBX's
// redirections, what the PBX returns (address, number plan, STUN/TURN,
// recording account), and the calls: admission of offered calls, routing
// of call messages, reconnect setups and the choice of the active call.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/iomux.h"
#include "signaling/number_rules.h"
#include "signaling/signaling_client.h"

class SignalingCall;
class SignalingMessage;
class IJsonApiConnection;

// What fills "versionId" ("%s %s [%s]"; the service release ends in a blank).
constexpr char SIGNALING_VERSION_TEXT[] = "13r1";
constexpr char SIGNALING_SERVICE_RELEASE[] = "sr1 ";
constexpr char SIGNALING_PRODUCT[] = "Ordalis for iOS";
constexpr unsigned SIGNALING_RETRY_FIRST_MS = 1000;
// How many ids of calls this side released on one link, and the PBX did
// not, are kept from new calls at most; past it the oldest is given again.
constexpr size_t SIGNALING_RELEASED_IDS_KEPT = 64;

// Release causes.
enum : int {
    CAUSE_NORMAL = 16,
    CAUSE_BUSY = 17,
    CAUSE_ELSEWHERE = 26,
    CAUSE_MEDIA_FAILED = 38,
    CAUSE_RECONNECT = 41,
    CAUSE_NOT_AVAILABLE = 44,
    CAUSE_UNKNOWN_RECONNECT = 63,
};

class SignalingRegistration : public SignalingClientMonitor, public UTimer {
public:
    SignalingRegistration(Signaling* signaling, const char* phys);
    ~SignalingRegistration() override;

    void Update(const char* hw, const char* phys, uint32 timeout);
    void ClientState(bool up) override;
    void ClientMessage(json_io* msg, uint16 base, const char* mt, const char* src) override;
    void TimerOnTimeout(ITimer* timer) override;
    void Register();
    void UnRegister();
    void StateChanged(SignalingCall* call);
    // The device's tone stopped: the call whose tone the person hears now
    // (the ringback of their dial) plays it again.
    void ToneBack();
    unsigned PrefixLength(const char* number) const;
    // Sends a message on this registration's connection; a message over
    // the bound is refused with a log line.
    bool Send(SignalingMessage* m, unsigned call = 0);
    void SendRelease(int call, int cause);
    // A fresh reconnect id: random, non-zero, 31 bits, unique among the
    // ids this registration handed out and still in use.
    int32 NewReconnectId();
    void ReleaseReconnectId(int32 id);
    // The smallest free call id from 4 up: no call has it, and nothing the
    // PBX sent for an earlier call of the id can still arrive.
    int FreeCallId() const;
    // This side sent the PBX a "rel" for the id: it is kept from new calls
    // until the PBX's own "rel" for it, or a new link.
    void ReleasedHere(int id);
    // Released here and not yet by the PBX: what it sent for the id's call
    // before it read the release can still arrive.
    bool HeldBack(int id) const;
    SignalingCall* FindCall(int id) const;
    SignalingCall* FindCallByConfId(const char* confId) const;
    // One call is dialled at a time: the person's own call not yet
    // connected, which keeps any other dial from being made (null if none).
    // Every way to dial asks it, and says why a dial was not made.
    SignalingCall* DialBeingSetUp() const;
    // The old call set aside out of the list for its carry-over (it asked
    // for it, or awaits the one the PBX announced) while it talks or is held.
    SignalingCall* CallSetAside() const;
    // That call, when a setup that names no call to carry over is another
    // call beside it: on another id, or on its id from another party. Else
    // (its carry-over, the PBX's re-offer of it, or no such call) null.
    SignalingCall* SetAsideBeside(json_io* msg, uint16 sig, int call) const;
    // Up for the registration monitors: connected and registered or failed.
    bool IsUp() const { return clientUp && (registered || lastError); }
    bool IsRegistered() const { return registered; }
    const char* Hw() const { return hw; }
    const char* Phys() const { return phys; }
    const char* LastError() const { return lastError; }
    unsigned RetryDelay() const { return retryDelay; }
    void Log(const char* fmt, ...) ORDALIS_PRINTF_FORMAT(2, 3);
    unsigned Id() const { return (unsigned)(uintptr_t)this; }

    NumberPlan numberPlan;
    std::map<int, SignalingCall*> calls;
    SignalingCall* activeCall;
    SignalingCall* reconnectedCall;
    SignalingCall* reconnectingCall;
    // Old calls that outlived the link, taken out of the list beside those
    // two: a PBX that started again numbers its calls anew and offers the
    // peers' new calls in the order they come, so an old call's id may
    // carry another call's new call, and more than one old call waits for
    // its own at once. Each is found by its reconnect id, never by its id,
    // which is not its own at the PBX any more.
    std::vector<SignalingCall*> movedAside;
    // Every call out of the list: those two and the calls moved aside.
    std::vector<SignalingCall*> OutOfTheList() const;
    bool presenceSubscribed;
    bool dnd;
    // The connection of the remote call control session that started the
    // latest diversion procedure (call 3): it gets the PBX's answers and
    // "DiversionsChanged". The session clears it when it closes.
    IJsonApiConnection* rccSession = nullptr;
    // Video calls the PBX announced ("setup" with "video_setup") that have
    // no call here: the call id and the mode, until their "rel".
    struct InboundVideoCall {
        int id;
        std::string mode;
    };
    std::vector<InboundVideoCall> inboundVideoCalls;

private:
    void RegisterResult(json_io* msg, uint16 base);
    void SignalingMessageIn(json_io* msg, uint16 base);
    void Presence(json_io* msg, uint16 sig, const char* type);
    void ControlCall(json_io* msg, uint16 base, int call, uint16 sig);
    bool ReconnectSetup(json_io* msg, uint16 sig, int call);
    // Whether a reconnect setup's id and hw name a call of ours that can be
    // carried over.
    bool NamesACall(int32 rid, const char* rhw) const;
    // An old call that outlived the link makes way for a new call on its id
    // and waits, out of the list, for its own; false for any other call.
    bool MoveAside(SignalingCall* call);
    void Offered(json_io* msg, uint16 base, int call, uint16 sig);
    void CallMessageToMonitors(const char* type, json_io* msg, uint16 base);
    void SubscribePresence();
    void DiversionAnswer(json_io* msg, uint16 sig, const char* type);
    void SendToRccSession(SignalingMessage* m);
    void TurnIntoWaiting(SignalingCall* call);
    void TurnIntoAlerting(SignalingCall* call);
    // The call-waiting tone ends: no call waits any more.
    void StopWaitingTone();
    bool DecryptRecording(const char* hex, const char* seed, char** out);

    char* hw;
    char* phys;
    uint32 timeout;
    uint32 retryDelay;
    ITimer retryTimer;
    bool clientUp;
    bool registered;
    char* lastError;
    std::set<int32> reconnectIds;
    // Ids this side released on the current link, oldest first, that the
    // PBX has not released itself. The PBX does not confirm a release: what
    // it sent for the call before it read ours (an answer, its own release)
    // can still be on its way, held up on the same connection by a cut, and
    // must not be taken for a new call that got the id again. A new link
    // carries nothing of the old one.
    std::deque<int> releasedHere;
};
