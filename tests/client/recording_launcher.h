// A launcher API for tests that writes down what reaches it, one text per
// call ("StartCall null \"123\" null 0").
#pragma once

#include <string>
#include <vector>

#include "appservice/launcherapihandler.h"

// A launcher API that ignores everything; tests, fuzz targets and
// benchmarks override what they look at.
class NullLauncher : public ILauncherApi {
public:
    // The pointer is dropped, not stored, so this class never calls back into the ULauncherApi it
    // is given. The `override` on each stub turns a changed signature in ILauncherApi into a
    // compile error here, rather than a stub that silently stops matching.
    void AddUser(ULauncherApi*) override {}
    void RemoveUser(ULauncherApi*) override {}
    void StartCall(const char*, const char*, const char*, int) override {}
    void PrepareCall(const char*) override {}
    void StartChat(const char*) override {}
    void AddEvent(unsigned, int, uint64, const char*, const char*, const char*) override {}
    void SetPushToken(const char*) override {}
    void SetClose(bool) override {}
    void SetDocking(bool, bool) override {}
    void SetDetach(int) override {}
    void SetGsmState(bool, int) override {}
    void SetConfigApp(const char*) override {}
    void SetStatusHeader(const char*) override {}
    void SetRingerService(const char*) override {}
    void SetAudioService(const char*) override {}
    void SetVideoService(const char*) override {}
    void SetAppSharingService(const char*) override {}
    void SetRemoteControlService(const char*) override {}
    void SetSignalingService(const char*) override {}
    void SetServicePwd(const char*) override {}
    void SetAutoOffline(bool, bool) override {}
    void CallControl(int, const char*) override {}
    void SetAutostart(bool, bool) override {}
    void SetExpectTouches(bool, bool) override {}
    void SetShownLocked(bool, bool) override {}
    void SetProximity(bool, bool) override {}
    void SetNoPushAutostart(bool) override {}
    void SetRunningClientServer(int) override {}
    void SetBusylightHttpPort(int) override {}
    void SetLock(bool) override {}
    void SetLockPin(int) override {}
    void SetLockClock(const char*) override {}
    void SetLockTime(int) override {}
    void SetLockEmergency(const char*) override {}
    void LocalNotificationClicked(const char*, int, const char*) override {}
    void Wake() override {}
    void ShowHome() override {}
    void Lock() override {}
    void ShowApp(const char*) override {}
    void CheckPinResult(const char*, const char*, const char*, bool) override {}
};

// Writes down what reaches it, one text per call.
class RecordingLauncher : public NullLauncher {
public:
    // Entries stand in order of arrival and are never removed here, so a test that reuses the
    // object must clear the vector itself. Only the methods overridden below add entries: a
    // SetLock or ShowHome call lands in the empty base stub and leaves no trace. push_back runs
    // without a lock, so calls must not overlap across threads.
    std::vector<std::string> calls;
    // Keeps a null pointer apart from text: nullptr gives null without quotes, "" gives a pair of
    // quotes, and the text null gives "null" in quotes. The null test must come first, since
    // building on a null char pointer is undefined. Quotes inside the text are copied unescaped.
    static std::string S(const char* s) { return s ? std::string("\"") + s + "\"" : "null"; }
    void StartCall(const char* sip, const char* num, const char* dn, int video) override
    {
        // S copies the characters into the entry, so the caller's buffers may go away after the
        // call. video is written as its plain number.
        calls.push_back("StartCall " + S(sip) + " " + S(num) + " " + S(dn) + " " + std::to_string(video));
    }
    void PrepareCall(const char* text) override { calls.push_back("PrepareCall " + S(text)); }
    void StartChat(const char* sip) override { calls.push_back("StartChat " + S(sip)); }
    void SetPushToken(const char* t) override { calls.push_back("SetPushToken " + S(t)); }
    // The bool is promoted to int by std::to_string, so expected texts need 1 or 0, not true or
    // false: (true, 2) gives "SetGsmState 1 2".
    void SetGsmState(bool p, int s) override { calls.push_back("SetGsmState " + std::to_string(p) + " " + std::to_string(s)); }
    void SetAutoOffline(bool p, bool o) override { calls.push_back("SetAutoOffline " + std::to_string(p) + " " + std::to_string(o)); }
    void CallControl(int k, const char* t) override { calls.push_back("CallControl " + std::to_string(k) + " " + S(t)); }
    // The entry keeps the parameter order, with the number between the two texts: ("a", 2,
    // nullptr) gives LocalNotificationClicked "a" 2 null.
    void LocalNotificationClicked(const char* ref, int action, const char* text) override
    {
        calls.push_back("LocalNotificationClicked " + S(ref) + " " + std::to_string(action) + " " + S(text));
    }
    // With no arguments the entry is the bare name, without a trailing space, which matters when
    // whole strings are compared.
    void Wake() override { calls.push_back("Wake"); }
    void ShowApp(const char* app) override { calls.push_back("ShowApp " + S(app)); }
};
