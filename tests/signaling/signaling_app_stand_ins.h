// Recording stand-ins around the signaling app: the client core's call
// screen, notifications, registration user and launcher user, and a
// signaling instance that records every call. Each records its calls in
// order, with all their arguments, as text into one shared list.
#pragma once

#include <string>
#include <vector>

#include "signaling/signaling_app.h"

namespace apptest {

// Null becomes "-", while an empty string stays empty, so a recorded line tells the two apart. A
// real argument "-" would look like null.
inline std::string S(const char* s) { return s ? s : "-"; }

// All recorders of a test point to the same journal, so the order of lines shows the order of
// calls across them, for example a notification removed before the window is focused.
struct Journal {
    std::vector<std::string> lines;
    void Add(const std::string& s) { lines.push_back(s); }
    // The whole line must match, arguments included. Count and With take just the beginning of a
    // line.
    bool Has(const std::string& s) const
    {
        for (const std::string& l : lines)
            if (l == s) return true;
        return false;
    }
    // A prefix can be as short as the method name or run on into the arguments. "SetRegistration"
    // counts every such call, and "Add sip:" only notifications whose reference starts with sip:.
    // An empty prefix counts all lines.
    size_t Count(const std::string& prefix) const
    {
        size_t n = 0;
        // compare returns 0 when the first prefix.size() characters are equal. A line shorter than
        // the prefix is compared as it is and so never matches.
        for (const std::string& l : lines)
            if (!l.compare(0, prefix.size(), prefix)) n++;
        return n;
    }
    // The lines that begin with prefix.
    std::vector<std::string> With(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (!l.compare(0, prefix.size(), prefix)) out.push_back(l);
        return out;
    }
    // Meant for failure messages: each line ends with a newline, so the output shows the full
    // sequence of calls.
    std::string All() const
    {
        std::string out;
        for (const std::string& l : lines) out += l + "\n";
        return out;
    }
    void Clear() { lines.clear(); }
};

// The methods only record and never call back into the app. A test plays the part of the call
// screen itself by calling the app's Cx...Action methods. The journal is not owned and must
// outlive this object.
class RecordingCallKit : public ICallKit {
public:
    explicit RecordingCallKit(Journal* log) : log(log) {}
    void CxUse(bool use, const char* ringtone, bool video, int maxGroups, int perGroup) override
    {
        // to_string turns a bool into 1 or 0, so a line reads "CxUse 1 bells 1 2 1": use,
        // ringtone, video, two groups, one call per group.
        log->Add("CxUse " + std::to_string(use) + " " + S(ringtone) + " " + std::to_string(video) + " " +
                 std::to_string(maxGroups) + " " + std::to_string(perGroup));
    }
    void CxReportNewIncomingCall(const char* uuid, const char* number, const char* name, const char* transfer,
                                 const char* called, unsigned flags) override
    {
        // The name may contain spaces, so brackets mark where it starts and ends. The flags are
        // written in hex, so bits 0 to 4 together read 0x1f.
        log->Add("CxReportNewIncomingCall " + S(uuid) + " " + S(number) + " [" + S(name) + "] " + S(transfer) + " " +
                 S(called) + " " + Hex(flags));
    }
    void CxReportOutgoingCallConnecting(const char* uuid) override { log->Add("CxReportOutgoingCallConnecting " + S(uuid)); }
    void CxReportOutgoingCallConnected(const char* uuid) override { log->Add("CxReportOutgoingCallConnected " + S(uuid)); }
    void CxReportCallUpdated(const char* uuid, const char* number, const char* name, const char* transfer,
                             const char* called, unsigned flags) override
    {
        log->Add("CxReportCallUpdated " + S(uuid) + " " + S(number) + " [" + S(name) + "] " + S(transfer) + " " +
                 S(called) + " " + Hex(flags));
    }
    void CxReportCallEnded(const char* uuid, int reason) override
    {
        log->Add("CxReportCallEnded " + S(uuid) + " " + std::to_string(reason));
    }
    void CxRequestStartCall(const char* uuid, const char* number, const char* name, bool video) override
    {
        log->Add("CxRequestStartCall " + S(uuid) + " " + S(number) + " " + S(name) + " " + std::to_string(video));
    }
    void CxRequestEndCall(const char* uuid) override { log->Add("CxRequestEndCall " + S(uuid)); }
    void CxRequestSetHeldCall(const char* uuid, bool held) override
    {
        log->Add("CxRequestSetHeldCall " + S(uuid) + " " + std::to_string(held));
    }
    void CxRequestSetMutedCall(const char* uuid, bool muted) override
    {
        log->Add("CxRequestSetMutedCall " + S(uuid) + " " + std::to_string(muted));
    }
    void CxRequestSetGroupCall(const char* uuid, const char* other) override
    {
        log->Add("CxRequestSetGroupCall " + S(uuid) + " " + S(other));
    }
    void CxRequestPlayDtmf(const char* uuid, const char* digits) override
    {
        log->Add("CxRequestPlayDtmf " + S(uuid) + " " + S(digits));
    }
    // With a 32-bit unsigned the longest text is "0xffffffff", ten characters and the terminating
    // zero, which fits into the 16 bytes.
    static std::string Hex(unsigned v)
    {
        char t[16];
        snprintf(t, sizeof(t), "0x%x", v);
        return t;
    }
    Journal* log;
};

// Besides the text line this keeps two things a test needs as values: the last picture address and
// the object that wants to hear about taps.
class RecordingNotifications : public INotifications {
public:
    explicit RecordingNotifications(Journal* log) : log(log) {}
    void AddNotification(const char* ref, int type, const char* title, const char* text, const char* smallIcon,
                         const char* largeIcon, const char* sound, const char* button, const char* accept,
                         const char* reject, const char* reply, const char* link, UNotifications* u) override
    {
        // The picture's address is reduced to "icon" or "-" so that expected lines stay fixed. The
        // address itself is kept in lastIcon, where the avatar tests take it apart.
        log->Add("Add " + S(ref) + " " + std::to_string(type) + " [" + S(title) + "] [" + S(text) + "] " +
                 S(smallIcon) + " " + (largeIcon ? "icon" : "-") + " " + S(sound) + " " + S(button) + " " +
                 S(accept) + " " + S(reject) + " " + S(reply) + " " + S(link));
        // A notification without a picture leaves the former address in place, so a test that
        // expects no picture has to clear lastIcon first.
        if (largeIcon) lastIcon = largeIcon;
        user = u;
    }
    void RemoveNotification(const char* ref) override { log->Add("Remove " + S(ref)); }
    Journal* log;
    UNotifications* user = nullptr;
    std::string lastIcon;
};

// The "User." prefix keeps these lines apart from those of the signaling instance when a test
// counts by prefix.
class RecordingAppUser : public USignalingApp {
public:
    explicit RecordingAppUser(Journal* log) : log(log) {}
    void RegistrationState(bool r) override { log->Add("User.RegistrationState " + std::to_string(r)); }
    void ShowIfLocked(bool s) override { log->Add("User.ShowIfLocked " + std::to_string(s)); }
    void RegistrationTrouble(const char* why) override { log->Add("User.RegistrationTrouble " + S(why)); }
    Journal* log;
};

class RecordingLauncherUser : public ULauncherApi {
public:
    explicit RecordingLauncherUser(Journal* log) : log(log) {}
    void LauncherApiFocus(const char* app, const char* title) override
    {
        log->Add("Focus " + S(app) + " " + S(title));
    }
    Journal* log;
};

// An app service with nothing in it: the home of the recording instance.
class EmptyService : public AppService {
public:
    EmptyService(IIoMux* iomux, const AppServiceParams* params) : AppService(iomux, nullptr, params) {}
    void AppServiceApps(istd::list<AppServiceApp>*) override {}
    // The service never makes an instance. The tests create the recording one with new and also
    // delete it, before the service.
    AppInstance* CreateInstance(const AppInstanceParams*) override { return nullptr; }
};

// The base class constructor takes a pointer, so the parameters live in a function-local static
// and stay valid after the return. Every call writes the same values again.
inline const AppInstanceParams* SignalingParams()
{
    static AppInstanceParams p;
    p.appName = "signaling";
    p.appDomain = "localhost";
    return &p;
}

// Stands at the far end of the app: what the app wants from signaling becomes a journal line, and
// nothing is sent or answered. The few methods with empty bodies leave no trace, so a test cannot
// check them.
class RecordingSignaling : public ISignaling {
public:
    // In the initializer the outer log is the member and the inner one the parameter. The base
    // class is set up first, from the service, which therefore has to exist already.
    RecordingSignaling(AppService* service, Journal* log) : ISignaling(service, SignalingParams()), log(log)
    {
        logFlags = LOG_SIGNALING;
    }
    void Stop() override {}
    void SetClient(const char* url, const char* sec, const char* phys, const char* app, const char* usr,
                   const char* pwd, const char* domain, const char* appdomain, uint32 timeout, bool local) override
    {
        // The password appears only as "pwd" or "-", so a line proves that one was passed without
        // showing which. The last two fields are the timeout and the local flag, as in "45 1".
        log->Add("SetClient " + S(url) + " " + S(sec) + " " + S(phys) + " " + S(app) + " " + S(usr) + " " +
                 (pwd ? "pwd" : "-") + " " + S(domain) + " " + S(appdomain) + " " + std::to_string(timeout) + " " +
                 std::to_string(local));
    }
    void CloseClient() override { log->Add("CloseClient"); }
    void SetRegistration(const char* hw, const char* phys, uint32 t) override
    {
        log->Add("SetRegistration " + S(hw) + " " + S(phys) + " " + std::to_string(t));
    }
    void RegistrationCheck() override { log->Add("RegistrationCheck"); }
    // The answer's JSON is ignored. The number alone shows that a lookup result found its way
    // here.
    void LookupInfo(const char* number, json_io*, uint16) override { log->Add("LookupInfo " + S(number)); }
    IRTPTP* SetRTPTP4(URTPTP*, const char*, uint32) override
    {
        return nullptr;
    }
    IRTPTP* SetRTPTP6(URTPTP*, const char*, uint32) override
    {
        return nullptr;
    }
    void StartRinging(const char* uuid) override { log->Add("StartRinging " + S(uuid)); }
    void PhoneStartCallAction(const char* uuid, const char* number, const char* name, bool video,
                              bool complete) override
    {
        log->Add("PhoneStartCallAction " + S(uuid) + " " + S(number) + " " + S(name) + " " + std::to_string(video) +
                 " " + std::to_string(complete));
    }
    void PhoneAnswerCallAction(const char* uuid) override { log->Add("PhoneAnswerCallAction " + S(uuid)); }
    void PhoneEndCallAction(const char* uuid, int error) override
    {
        log->Add("PhoneEndCallAction " + S(uuid) + " " + std::to_string(error));
    }
    void PhoneDialNumber(const char* number, const char* sip, const char* dn, int video, bool complete,
                         bool normalize) override
    {
        // The three digits at the end are video, complete and normalize, in this order.
        // "PhoneDialNumber 0711 - Bob 1 0 1" is a video call to an incomplete number that is to be
        // normalized.
        log->Add("PhoneDialNumber " + S(number) + " " + S(sip) + " " + S(dn) + " " + std::to_string(video) + " " +
                 std::to_string(complete) + " " + std::to_string(normalize));
    }
    void PhoneHoldCallAction(const char* uuid) override { log->Add("PhoneHoldCallAction " + S(uuid)); }
    void PhoneRetrieveCallAction(const char* uuid) override { log->Add("PhoneRetrieveCallAction " + S(uuid)); }
    void PhoneSetMutedCallAction(const char* uuid, bool m) override
    {
        log->Add("PhoneSetMutedCallAction " + S(uuid) + " " + std::to_string(m));
    }
    void PhoneAudioRouteChanged(const char* uuid, const char* route) override
    {
        log->Add("PhoneAudioRouteChanged " + S(uuid) + " " + S(route));
    }
    void PhonePlayDtmfCallAction(const char* uuid, const char* digits) override
    {
        log->Add("PhonePlayDtmfCallAction " + S(uuid) + " " + S(digits));
    }
    void PhoneStartRinging(const char* uuid) override { log->Add("PhoneStartRinging " + S(uuid)); }
    void PhoneCheckIncomingCall(const char* uuid) override { log->Add("PhoneCheckIncomingCall " + S(uuid)); }
    void SetExcludeInterfaces(const char* t) override { log->Add("SetExcludeInterfaces " + S(t)); }
    void SetNoVpnAddresses(bool v) override { log->Add("SetNoVpnAddresses " + std::to_string(v)); }
    void SetSip(const char* s) override { log->Add("SetSip " + S(s)); }
    void SetRecordingParameters(const char* url, bool pbx, bool force, bool on, bool forceOn, bool ext,
                                bool forceExt) override
    {
        // The six flags are written without spaces in parameter order, so "110101" means pbx,
        // force and forceOn are 1, 1 and 1 while on, ext are 0 and forceExt is 1.
        log->Add("SetRecordingParameters " + S(url) + " " + std::to_string(pbx) + std::to_string(force) +
                 std::to_string(on) + std::to_string(forceOn) + std::to_string(ext) + std::to_string(forceExt));
    }
    void SetSignalingUser(USignaling*) override {}
    void SetSoundPath(const char* p) override { log->Add("SetSoundPath " + S(p)); }
    unsigned CallCount() override { return callCount; }

    Journal* log;
    // Set directly by a test. A value above zero makes the app believe a call is still running,
    // which holds back the closing of the PBX link.
    unsigned callCount = 0;
};

}  // namespace apptest
