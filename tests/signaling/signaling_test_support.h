// Stand-ins for the signaling tests: a recording device I/O (audio, ringer
// and video in one object per kind) with a set device list, a clock the
// tests advance by hand for the PBX connection's timers, websocket clients
// whose connects the test completes or fails, a recording USignaling, and
// the scripted PBX (tests/signaling/fake_pbx.py) as a child process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "appservice/app_login.h"
#include "appservice/appwebsocket_client.h"
#include "deviceio/audio_io.h"
#include "deviceio/ringer_io.h"
#include "deviceio/video/videoio.h"
#include "runtime/iomux.h"
#include "runtime/json_io.h"
#include "signaling/signaling.h"
#include "tests/test_paths.h"

namespace sigtest {

// The fake device I/Os look devices up by exact id or by the first matching type, so the order in
// a list matters when two entries share a type.
struct Device {
    std::string id;
    int type;                 // 1 audio, 2 hook device, 3 other
    unsigned capabilities;    // 0x10 hook device, 0x20 acquire first
};

// Every call of the device I/O, as text, in order.
class Recorder {
public:
    // Audio, ringer and video fakes can share one recorder. Their calls then stand in one list,
    // which shows the order across the kinds.
    void Add(const std::string& s) { calls.push_back(s); }
    // Compares whole lines, not parts: "audio.StopDevice" does not find "audio.StopDevice Headset
    // | Headset". It says nothing about order or number; for those a test reads calls itself.
    bool Has(const std::string& s) const
    {
        for (const std::string& c : calls)
            if (c == s) return true;
        return false;
    }
    // One call per line, meant to be streamed into a failed expectation so that the output shows
    // what was called instead.
    std::string All() const
    {
        std::string out;
        for (const std::string& c : calls) out += c + "\n";
        return out;
    }
    std::vector<std::string> calls;
};

// Building a std::string from a null pointer is undefined, so null is turned into visible text.
// The maps below use the same text as key: a null app looks up the entry "(null)".
inline std::string S(const char* s)
{
    return s ? s : "(null)";
}

// The acquire answer a test scripts: acquired, denied, not found or none.
enum class Acquire { Acquired, Denied, NotFound, None };

// A device channel that records what the call does with it.
class RecordingAudioChannel : public IAudioIoChannel {
public:
    // The recorder is borrowed and must outlive the channel, since even the destructor writes to
    // it.
    explicit RecordingAudioChannel(Recorder* r) : rec(r) {}
    void Open() override { rec->Add("channel.Open"); }
    void RtpRecv(const uint8*, unsigned, uint32, int, bool) override {}
    void SctpRecv(const uint8*, unsigned) override {}
    void Close() override { rec->Add("channel.Close"); }
    // Deletion has its own line, so a test can tell a channel that was closed and then freed from
    // one that was freed without a close.
    ~RecordingAudioChannel() override { rec->Add("channel.deleted"); }
    void EventRecv(int, void*) override {}
    void Initialize(unsigned, bool, unsigned, unsigned, unsigned, unsigned, unsigned) override {}
    bool ReceiveExec() override { return false; }
    const int16* PlayoutBuffer() override { return nullptr; }
    const int16* ConferenceBuffer() override { return nullptr; }
    void SendExec(const int16*) override {}
    void JitterBufferFrame(const uint8*, unsigned) override {}
    Recorder* rec;
};

// Most calls leave a line in the recorder. What a test wants to ask about as a state, such as the
// current tone or the held channels, is kept in fields as well.
class RecordingAudioIo : public IAudioIo {
public:
    explicit RecordingAudioIo(Recorder* r) : rec(r) {}
    void QueryDevices(void*) override { rec->Add("audio.QueryDevices"); }
    const char* StartDevice(int a, int b, const char* id, int mode) override
    {
        // Reads for example "audio.StartDevice Headset | Headset 1x2 mode 3" for a = 1, b = 2 and
        // mode = 3.
        rec->Add("audio.StartDevice " + S(id) + " " + std::to_string(a) + "x" + std::to_string(b) + " mode " +
                 std::to_string(mode));
        deviceStopped = false;
        // Hands back the caller's own pointer, not a copy, so a null id also comes back as null.
        return id;
    }
    void StopDevice(void*, const char* id) override
    {
        rec->Add("audio.StopDevice " + S(id));
        deviceStopped = true;
    }
    void SelectDevice(const char* app, const char* id) override { rec->Add("audio.SelectDevice " + S(app) + " " + S(id)); }
    void ChangeDevice(const char* app, const char* id) override { rec->Add("audio.ChangeDevice " + S(app) + " " + S(id)); }
    // Answers from selected, which the test fills. SelectDevice and ChangeDevice are recorded but
    // do not alter it. The pointer stays good as long as the map entry is left alone.
    const char* GetDeviceIo(const char* app) override
    {
        auto it = selected.find(S(app));
        return it == selected.end() ? nullptr : it->second.c_str();
    }
    // Null past the end lets a caller count i upwards until the list is finished.
    const char* GetDeviceNameByIndex(unsigned i) override { return i < devices.size() ? devices[i].id.c_str() : nullptr; }
    // Despite the name the argument is a type, and the first device of that type wins. In the
    // standard list type 1 gives "Speaker | Microphone", not the handsfree device.
    const char* GetDeviceNameById(int type) override
    {
        for (Device& d : devices)
            if (d.type == type) return d.id.c_str();
        return nullptr;
    }
    // 0 stands for a null or unknown id; none of the types listed at Device has that value.
    int GetDeviceIoType(const char* id) override
    {
        for (Device& d : devices)
            if (id && d.id == id) return d.type;
        return 0;
    }
    void IncrementUsage() override { rec->Add("audio.IncrementUsage"); }
    void DecrementUsage() override { rec->Add("audio.DecrementUsage"); }
    IAudioPhone* SetUsers(UAudioIo*, UDeviceIo*) override { return nullptr; }
    void AudioExec(IAudioPhone*, unsigned) override {}
    void StartMonitoring(int, int) override {}
    void StopMonitoring(int) override {}
    void StartHookDevice(const char* id) override { rec->Add("audio.StartHookDevice " + S(id)); }
    void StopHookDevice(const char* id) override { rec->Add("audio.StopHookDevice " + S(id)); }
    void HookDeviceSend(const char* id, int code, int a, int b, int c) override
    {
        rec->Add("audio.HookDeviceSend " + S(id) + " " + std::to_string(code) + " " + std::to_string(a) + " " +
                 std::to_string(b) + " " + std::to_string(c));
    }
    void AcquireHookDevice(const char* id) override
    {
        rec->Add("audio.AcquireHookDevice " + S(id));
        // The order must follow the enumerators of Acquire, because the value is used as index:
        // Denied is 1 and gives "HookDeviceDenied".
        static const char* const answers[] = { "HookDeviceAcquired", "HookDeviceDenied", "HookDeviceNotFound" };
        // The answer arrives inside the call, before AcquireHookDevice returns, so the caller must
        // be ready for it by then. None is ruled out first, as it has no entry in the array.
        if (acquire != Acquire::None && hookUser) hookUser->HookDeviceMsg(this, id, answers[(int)acquire]);
    }
    // A bit mask: the standard headset's 0x30 is 0x10 and 0x20 together. A null or unknown id has
    // no capabilities.
    unsigned DeviceCapabilities(const char* id) override
    {
        for (Device& d : devices)
            if (id && d.id == id) return d.capabilities;
        return 0;
    }
    void SetMute(bool s, bool p) override { rec->Add("audio.SetMute " + std::to_string(s) + " " + std::to_string(p)); }
    void PlayTone(unsigned flags, unsigned count, const ToneSegment* seg) override
    {
        // The flags go through snprintf because std::to_string would write them in decimal.
        char text[64];
        snprintf(text, sizeof(text), "audio.PlayTone 0x%x", flags);
        std::string s = text;
        // Each segment adds " f0/f1 on/off", so a single segment of 941 and 1477 with 150 on and
        // 150 off becomes " 941/1477 150/150".
        for (unsigned i = 0; i < count; i++)
            s += " " + std::to_string(seg[i].f0) + "/" + std::to_string(seg[i].f1) + " " + std::to_string(seg[i].on) +
                 "/" + std::to_string(seg[i].off);
        rec->Add(s);
        // A tone counts as no call's until PlayCallTone says otherwise, so a plain tone also wipes
        // the channel of an earlier call tone.
        toneChannel = nullptr;
        toneOfCall = false;
        toneFlags = flags;
        tone.clear();
        // Stops at the first segment that makes a sound, skipping those without a first frequency
        // or on time. If all are silent, tone stays empty, just as after StopTone.
        for (unsigned i = 0; i < count && tone.empty(); i++)
            if (seg[i].f0 && seg[i].on)
                tone = std::to_string(seg[i].f0) + " Hz " + std::to_string(seg[i].on) + "/" + std::to_string(seg[i].off);
    }
    // A call's tone is recorded as any tone; the channel it is for is kept
    // apart, as the holds are.
    void PlayCallTone(IAudioIoChannel* channel, unsigned flags, unsigned count, const ToneSegment* seg) override
    {
        // PlayTone has to run first, since it resets the two fields set below.
        PlayTone(flags, count, seg);
        toneChannel = channel;
        toneOfCall = true;
    }
    void StopTone() override
    {
        rec->Add("audio.StopTone");
        // Just the tone text is cleared. toneChannel, toneOfCall and toneFlags keep describing the
        // last tone played, so a test can still ask for them after the stop.
        tone.clear();
    }
    void EchoTest(bool) override {}
    // Without makeChannels the call has no device channel, as with an audio
    // I/O that cannot make one.
    IAudioIoChannel* CreateChannel(UMediaIoChannel*) override
    {
        if (!makeChannels) return nullptr;
        // Counts the channels ever made; deleting one does not lower it.
        channelsMade++;
        return new RecordingAudioChannel(rec);   // the call frees it
    }
    void InitializeChannel(IAudioIoChannel*, unsigned coder, bool vad, unsigned packetTime) override
    {
        rec->Add("audio.InitializeChannel " + std::to_string(coder) + " " + std::to_string(vad) + " " +
                 std::to_string(packetTime));
    }
    void ChannelOpened(IAudioIoChannel*) override {}
    void ChannelClosed(IAudioIoChannel*) override {}
    void ChannelDestroyed(IAudioIoChannel*) override {}
    // Kept apart from the recorded steps: which channels are out of the mix.
    void HoldChannel(IAudioIoChannel* channel, bool on) override { held[channel] = on; }
    void Close(UAudioIo*) override {}
    void SetSelectDeviceUser(USelectDeviceIo* u) override
    {
        selectUser = u;
        rec->Add(std::string("audio.SetSelectDeviceUser ") + (u ? "set" : "none"));
    }
    void AddHookDeviceUser(UHookDevice* u) override
    {
        // There is room for one user: a second one replaces the first.
        hookUser = u;
        rec->Add("audio.AddHookDeviceUser");
    }
    void RemoveHookDeviceUser(UHookDevice* u) override
    {
        // A user that has already been replaced must not remove its successor, so the pointer is
        // cleared only for the current one. The call is recorded either way.
        if (hookUser == u) hookUser = nullptr;
        rec->Add("audio.RemoveHookDeviceUser");
    }
    void HookKeyReceived(const char* id, int key) override
    {
        // A test calls this to play the device. The key goes straight to the registered user, and
        // is dropped when there is none.
        if (hookUser) hookUser->HookKeyReceived(this, id, key);
    }
    void HookDeviceMsg(const char* id, const char* msg) override
    {
        if (hookUser) hookUser->HookDeviceMsg(this, id, msg);
    }
    void EnableStreamRecording() override {}

    Recorder* rec;
    std::vector<Device> devices;
    std::map<std::string, std::string> selected;   // per hw id
    // With None the request is recorded but gets no answer, which leaves the caller waiting. A
    // test can still answer later through HookDeviceMsg.
    Acquire acquire = Acquire::None;
    bool makeChannels = false;
    unsigned channelsMade = 0;
    // A channel that was held and released stays in the map as false; a missing entry means
    // HoldChannel was not called for it. The pointers are keys and are not dereferenced here.
    std::map<IAudioIoChannel*, bool> held;
    // The channel of the call whose tone played last, if it was a call's.
    IAudioIoChannel* toneChannel = nullptr;
    bool toneOfCall = false;
    // The tone the generator plays ("425 Hz 1000/3000": its first sound,
    // on and off ms), empty once stopped, and its flags.
    std::string tone;
    // Stays at the value of the last PlayTone even after StopTone, so it should be read together
    // with tone.
    unsigned toneFlags = 0;
    // A call stopped the sound device (and none started it since): the
    // person hears nothing, whatever plays.
    bool deviceStopped = false;
    USelectDeviceIo* selectUser = nullptr;
    UHookDevice* hookUser = nullptr;
};

// Works as the audio fake does, but device starts and stops leave no line. Tests set up selected
// and ringtones and read the played tones from the recorder.
class RecordingRingerIo : public IRingerIo {
public:
    explicit RecordingRingerIo(Recorder* r) : rec(r) {}
    void QueryDevices(void*) override { rec->Add("ringer.QueryDevices"); }
    // Returns null whatever the id, unlike the audio and video fakes, which echo the id back.
    const char* StartDevice(int, int, const char*, int) override { return nullptr; }
    void StopDevice(void*, const char*) override {}
    void SelectDevice(const char*, const char*) override {}
    const char* GetDeviceIo(const char* app) override
    {
        auto it = selected.find(S(app));
        return it == selected.end() ? nullptr : it->second.c_str();
    }
    // The ringtone is looked up per app. Null means that the test set none for it.
    const char* GetRingtone(const char* app) override
    {
        auto it = ringtones.find(S(app));
        return it == ringtones.end() ? nullptr : it->second.c_str();
    }
    void SetUsers(URingerIo*, UDeviceIo*, URingtone*) override {}
    void QueryRingtones(void*) override { rec->Add("ringer.QueryRingtones"); }
    // The line holds device, mode and ident. PlayTone further down leaves its number out, so a
    // test cannot check that one from the text.
    void PlayRingtone(const char* d, int mode, const char* ident) override
    {
        rec->Add("ringer.PlayRingtone " + S(d) + " " + std::to_string(mode) + " " + S(ident));
    }
    void StopRingtone(const char* d) override { rec->Add("ringer.StopRingtone " + S(d)); }
    void QueryTones(void*) override {}
    void PlayTone(const char* d, int, const char* ident) override { rec->Add("ringer.PlayTone " + S(d) + " " + S(ident)); }
    void SetSelectDeviceUser(USelectDeviceIo* u) override
    {
        selectUser = u;
        rec->Add(std::string("ringer.SetSelectDeviceUser ") + (u ? "set" : "none"));
    }
    void Close(URingerIo*) override {}

    Recorder* rec;
    std::map<std::string, std::string> selected;
    std::map<std::string, std::string> ringtones;
    USelectDeviceIo* selectUser = nullptr;
};

// A video device channel that records what the call does with it. Its
// close completes on a later pass when the test gave a pending list (the
// instant media's), else at once, as a real channel's does from the loop.
class RecordingVideoIo;
class RecordingVideoChannel : public IVideoIoChannel {
public:
    // The bodies of both constructor and destructor follow after RecordingVideoIo, because they
    // use its members and here it is just a declared name.
    RecordingVideoChannel(RecordingVideoIo* owner, UMediaIoChannel* user);
    ~RecordingVideoChannel() override;
    void Open() override;
    void RtpRecv(const uint8*, unsigned length, uint32, int, bool) override;
    void SctpRecv(const uint8*, unsigned) override {}
    void Close() override;
    void EventRecv(int event, void*) override;
    void Initialize(void*, const char* channelId, int coder, int type, bool) override;
    void TryClose() override {}
    RecordingVideoIo* owner;
    UMediaIoChannel* user;
    // Set as soon as Close is called, so it does not tell whether the user has heard of the
    // completion yet.
    bool closed = false;
    // Packets are counted rather than recorded, which keeps media traffic from drowning the steps
    // in the recorder.
    unsigned received = 0;
};

// Makes the video channels and decides when their closes complete: at once, from the pending list,
// or on CompleteCloses. The channels keep a pointer to this object and use it in their destructor,
// so it must outlive them.
class RecordingVideoIo : public IVideoIo {
public:
    explicit RecordingVideoIo(Recorder* r) : rec(r) {}
    void QueryDevices(void*) override { rec->Add("video.QueryDevices"); }
    const char* StartDevice(int w, int h, const char* id, int mode) override
    {
        rec->Add("video.StartDevice " + S(id) + " " + std::to_string(w) + "x" + std::to_string(h) + " mode " +
                 std::to_string(mode));
        return id;
    }
    void StopDevice(void*, const char* id) override { rec->Add("video.StopDevice " + S(id)); }
    void SelectDevice(const char*, const char*) override {}
    const char* GetDeviceIo(const char* app) override
    {
        auto it = selected.find(S(app));
        return it == selected.end() ? nullptr : it->second.c_str();
    }
    void SubscribeApplications(int) override { rec->Add("video.SubscribeApplications"); }
    void UnshareAllApplications(int) override { rec->Add("video.UnshareAllApplications"); }
    void RemoteVideoPriority(void*, const char* channel, bool on) override
    {
        rec->Add("video.RemoteVideoPriority " + S(channel) + (on ? " on" : " off"));
    }
    IVideoIoChannel* CreateChannel(UMediaIoChannel* user) override
    {
        rec->Add("video.CreateChannel");
        // The channel enters itself in channels. The list does not own it; whoever asked for the
        // channel has to delete it.
        return new RecordingVideoChannel(this, user);
    }
    void Initialize(UVideoIo*, UDeviceIo*, UAppSharingIo*) override {}
    const char* StartVideoDevice(void*, void*, const char* id, int w, int h, int mode) override
    {
        rec->Add("video.StartVideoDevice " + S(id) + " " + std::to_string(w) + "x" + std::to_string(h) + " mode " +
                 std::to_string(mode));
        return id;
    }
    void StartLocalVideoEncoder(void*, const char*, int, bool) override {}
    void StartRemoteVideoEncoder(void*, const char*, int) override {}
    void StopLocalVideoEncoder(void*, const char*, int) override {}
    void Close() override {}
    // Stored without a line, unlike in the audio and ringer fakes, so a test checks selectUser
    // instead.
    void SetSelectDeviceUser(USelectDeviceIo* u) override { selectUser = u; }
    void SetSharingUser(UVideoSharing*) override {}
    // The lines of the video I/O and its channels from index from on.
    std::vector<std::string> Lines(size_t from = 0) const
    {
        std::vector<std::string> out;
        // from is an index into the recorder's whole list, not among the video lines: note
        // calls.size() before a step and pass it here to see that step alone. An index past the
        // end gives an empty list.
        for (size_t i = from; i < rec->calls.size(); i++)
            if (rec->calls[i].compare(0, 6, "video.") == 0 || rec->calls[i].compare(0, 13, "videoChannel.") == 0)
                out.push_back(rec->calls[i]);
        return out;
    }
    Recorder* rec;
    USelectDeviceIo* selectUser = nullptr;
    std::map<std::string, std::string> selected;
    // Belongs to the test. The entries capture the bare channel pointer, so they have to run
    // before that channel is deleted.
    std::vector<std::function<void()>>* pending = nullptr;
    std::vector<RecordingVideoChannel*> channels;   // alive, in creation order
    // While set, closes wait for CompleteCloses.
    bool holdCloses = false;
    // Channels that were closed but whose users have not been told. They must stay alive until
    // CompleteCloses has run.
    std::vector<RecordingVideoChannel*> heldCloses;
    void CompleteCloses();
};

// The parameters share their names with the members: inside the body owner means the parameter,
// which here is the same pointer.
inline RecordingVideoChannel::RecordingVideoChannel(RecordingVideoIo* owner, UMediaIoChannel* user)
    : owner(owner), user(user)
{
    owner->channels.push_back(this);
}

inline RecordingVideoChannel::~RecordingVideoChannel()
{
    owner->rec->Add("videoChannel.delete");
    // A channel is listed once, so at most one entry goes. Without this, channels would keep a
    // pointer to freed memory.
    for (size_t i = 0; i < owner->channels.size(); i++)
        if (owner->channels[i] == this) owner->channels.erase(owner->channels.begin() + (long)i);
}

inline void RecordingVideoChannel::Open()
{
    owner->rec->Add("videoChannel.Open");
}

inline void RecordingVideoChannel::RtpRecv(const uint8*, unsigned, uint32, int, bool)
{
    received++;
}

// Completion takes one of three ways, and holdCloses goes before pending. In the direct case the
// user hears of it before Close returns and may delete the channel there, so nothing may touch the
// members after that call.
inline void RecordingVideoChannel::Close()
{
    owner->rec->Add("videoChannel.Close");
    closed = true;
    UMediaIoChannel* u = user;
    if (owner->holdCloses) owner->heldCloses.push_back(this);
    else if (owner->pending) owner->pending->push_back([u, this] { u->MediaIoCloseComplete(this); });
    else u->MediaIoCloseComplete(this);
}

inline void RecordingVideoIo::CompleteCloses()
{
    // Reset before the callbacks, so a channel closed from within one of them is not held again.
    holdCloses = false;
    std::vector<RecordingVideoChannel*> done;
    // The list is emptied by the swap, so the loop runs over its own copy and heldCloses is ready
    // for new entries.
    done.swap(heldCloses);
    // These completions go directly to the user, even when a pending list is set. The channel may
    // be deleted in the call, so it is not used afterwards.
    for (RecordingVideoChannel* c : done) c->user->MediaIoCloseComplete(c);
}

inline void RecordingVideoChannel::EventRecv(int event, void*)
{
    owner->rec->Add("videoChannel.EventRecv " + std::to_string(event));
}

inline void RecordingVideoChannel::Initialize(void*, const char* channelId, int coder, int type, bool)
{
    // The coder is written by name rather than by number, and S covers a null name or channel id.
    owner->rec->Add("videoChannel.Initialize " + S(channelId) + " " + S(coder_name((uint32)coder)) + " " +
                    std::to_string(type));
}

// The standard device list of the tests.
inline std::vector<Device> StandardDevices()
{
    // Three different cases: a plain audio device without capabilities, a hook device that must be
    // acquired first, and an audio device with the hook bit but no acquire step.
    return { { "Speaker | Microphone", 1, 0 }, { "Headset | Headset", 2, 0x30 }, { "Handsfree | Handsfree", 1, 0x10 } };
}

// A clock for the PBX connection's timers: nothing expires until the test
// advances it.
class ManualTimers : public ISignalingTimerSource {
public:
    // Stores an absolute time: at now = 1000 a timer of 500 ms expires at 1500. Starting a running
    // timer again replaces its entry, so it fires once, at the new time.
    void TimerStart(ITimer* t, UTimer* u, unsigned ms) override { timers[t] = { u, now + ms }; }
    void TimerCancel(ITimer* t) override { timers.erase(t); }
    bool TimerRunning(ITimer* t) override { return timers.count(t) != 0; }
    uint64 NowMs() override { return now; }
    // Fires the earliest timer; false when none runs.
    bool FireNext()
    {
        // With no timer there is nothing to fire, and the clock stays where it is.
        if (timers.empty()) return false;
        auto first = timers.begin();
        // With equal expiry the first one in map order wins, which is pointer order and not the
        // order of starting. A test should not depend on which of two such timers fires first.
        for (auto it = timers.begin(); it != timers.end(); ++it)
            if (it->second.expiry < first->second.expiry) first = it;
        ITimer* t = first->first;
        // The entry is copied and erased before the callback. TimerRunning then says false inside
        // it, and the user can start the same timer again without the new entry being lost.
        Entry e = first->second;
        timers.erase(first);
        // The clock jumps to the expiry but does not go back: with now = 5000 and an expiry of
        // 3000 it stays at 5000.
        if (e.expiry > now) now = e.expiry;
        e.user->TimerOnTimeout(t);
        return true;
    }
    struct Entry {
        UTimer* user;
        uint64_t expiry;
    };
    std::map<ITimer*, Entry> timers;
    // Moves in FireNext, or when a test sets it. Setting it does not fire timers by itself.
    uint64_t now = 0;
};

// Websocket clients whose connects the test completes or fails by hand.
class ScriptedClient;
// Signaling asks this provider for its PBX clients. The test then finds them in live, sees their
// connects in attempts and their messages in sent, and answers through the clients themselves.
class ScriptedClients : public IAppWebsocketClientProvider {
public:
    IAppWebsocketClient* CreateAppWebsocketClient(UAppWebsocketClient* user, IInstanceLog*) override;
    // Clients in creation order. A client leaves the list in its own destructor, so the pointers
    // here are valid but not owned.
    std::vector<ScriptedClient*> live;
    // One connect as it was asked for. Null strings are stored as "(null)", and at is the manual
    // clock's time, which lets a test check the delay between retries.
    struct Attempt {
        uint64_t at;
        std::string uri, password, app, domain, sip, guid, dn;
    };
    std::vector<Attempt> attempts;
    // Optional: without a clock each attempt is stamped 0.
    ManualTimers* clock = nullptr;
    // Shared by all clients of this provider, in the order of sending; which client sent a message
    // is not kept.
    std::vector<std::string> sent;
    // Used by each client's Decrypt, so a test that delivers encrypted data has to encrypt it with
    // this key.
    const char* sessionKey = "scripted session key";
    // Every client asked to close reports its close, as the real one does
    // once the server has answered (a stop waits for that).
    void EndCloses();
};

// Does nothing on its own: Connect, Close and Cancel are just noted, and the user hears of an
// outcome when the test calls Up, Fail or Deliver.
class ScriptedClient : public IAppWebsocketClient {
public:
    ScriptedClient(ScriptedClients* owner, UAppWebsocketClient* user) : owner(owner), user(user) {}
    // Taking itself out of live is what lets a test loop over Fail until the list is empty.
    ~ScriptedClient() override
    {
        for (size_t i = 0; i < owner->live.size(); i++)
            if (owner->live[i] == this) owner->live.erase(owner->live.begin() + (long)i);
    }
    void Connect(const char* uri, const char* password, const char* app, const char* domain, const char* sip,
                 const char* guid, const char* dn, bool, const char*, const char*, const char*) override
    {
        owner->attempts.push_back({ owner->clock ? owner->clock->now : 0, S(uri), S(password), S(app), S(domain),
                                    S(sip), S(guid), S(dn) });
    }
    // This form takes over the authenticator, which is freed at once because no login will follow.
    // It adds nothing to attempts.
    void Connect(const char*, const char*, IAppWebsocketAuthenticator* a, bool) override { delete a; }
    // Counts the messages the user has finished with, so a test can compare it with the number
    // delivered.
    void MessageComplete() override { completes++; }
    bool MessageSend(json_io* msg, char* buffer) override
    {
        // encode returns the length of the text in buffer, and the string is built from that
        // length instead of relying on a closing zero.
        unsigned n = msg->encode();
        owner->sent.push_back(std::string(buffer, n));
        return true;
    }
    bool MessageSendText(const char* t) override
    {
        owner->sent.push_back(t);
        return true;
    }
    bool MessageSendBinary(const void*, size_t) override { return true; }
    bool Encrypt(const char*, const char*, char*, size_t) override { return false; }
    bool Decrypt(const char* seed, const char* hex, char* out, size_t size) override
    {
        return AppSessionDecrypt(owner->sessionKey, seed, hex, out, size);
    }
    bool Hash(const char*, const char*, char*, size_t) override { return false; }
    // The client stays alive and its user is not told yet. The report follows from Fail or from
    // ScriptedClients::EndCloses.
    void Close() override { closeRequested = true; }
    void Cancel() override { cancelRequested = true; }
    // What the real client reports, on the test's word.
    void Up() { user->AppWebsocketClientConnectComplete(this); }
    // Serves both for a connect that failed and for a close that has finished. The user may delete
    // the client in this call, so the caller must not use it afterwards.
    void Fail() { user->AppWebsocketClientClosed(this); }
    void Deliver(const std::string& text)
    {
        // json_io is given a writable, zero-terminated buffer, so the text is copied first. Copy
        // and parsed message end with this call.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        json_io msg(buf.data());
        // On text that is not valid JSON the assertion leaves Deliver, but the calling test
        // carries on, with the failure recorded and nothing delivered.
        ASSERT_TRUE(msg.decode());
        uint16 base = msg.get_object(JSON_ID_NONE, nullptr);
        // mt and src are read from the outermost object and passed on separately, next to the
        // message itself.
        user->AppWebsocketClientMessage(this, &msg, base, msg.get_string(base, "mt"), msg.get_string(base, "src"));
    }

    ScriptedClients* owner;
    UAppWebsocketClient* user;
    int completes = 0;
    bool closeRequested = false;
    bool cancelRequested = false;
};

// Collects before it reports, because Fail may delete a client and so change live during the loop.
// Clients that were not asked to close are left alone.
inline void ScriptedClients::EndCloses()
{
    std::vector<ScriptedClient*> closing;
    for (ScriptedClient* c : live)
        if (c->closeRequested) closing.push_back(c);
    for (ScriptedClient* c : closing) c->Fail();
}

inline IAppWebsocketClient* ScriptedClients::CreateAppWebsocketClient(UAppWebsocketClient* user, IInstanceLog*)
{
    // The caller gets the client to own and delete; live just keeps a pointer to it.
    ScriptedClient* c = new ScriptedClient(this, user);
    live.push_back(c);
    return c;
}

// What signaling reported to its user.
class RecordingUser : public USignaling {
public:
    void SignalingClosed(ISignaling*) override { Add("SignalingClosed"); }
    void ClientState(bool up, bool localInit) override
    {
        // Gives "ClientState up", "ClientState down", or either with " local" added when localInit
        // is set.
        Add(std::string("ClientState ") + (up ? "up" : "down") + (localInit ? " local" : ""));
    }
    void SaveCredentials(const char* url, const char* sec, const char* phys, const char* app, const char* usr,
                         const char*, const char* domain, const char*, int32 timeout) override
    {
        // Parameters without a name are left out of the line, so a test cannot see them here. The
        // timeout comes last, as a plain number.
        Add("SaveCredentials " + S(url) + " " + S(sec) + " " + S(phys) + " " + S(app) + " " + S(usr) + " " +
            S(domain) + " " + std::to_string(timeout));
    }
    void SaveRegistration(const char* hw, const char*, int32) override { Add("SaveRegistration " + S(hw)); }
    void RegistrationState(bool r) override { Add(std::string("RegistrationState ") + (r ? "up" : "down")); }
    void UserSession(bool s) override { Add(std::string("UserSession ") + (s ? "true" : "false")); }
    void SetDnd(bool d) override { Add(std::string("SetDnd ") + (d ? "true" : "false")); }
    void SendEvent(uint32 code, const char* text, const char* src) override
    {
        // Sixteen characters are enough: "0x", at most eight hex digits and the closing zero make
        // eleven.
        char c[16];
        snprintf(c, sizeof(c), "0x%x", code);
        Add(std::string("SendEvent ") + c + " " + S(text) + " " + S(src));
    }
    // The answer is the test's to choose through clientConnected; the other questions of this kind
    // have a fixed answer.
    bool IsClientConnected() override { return clientConnected; }
    bool IsServerConnected() override { return false; }
    void SoftphoneAppWindowTitle(const char* t) override { Add("WindowTitle " + S(t)); }
    void BringWindowToForeground() override { Add("BringWindowToForeground"); }
    bool HasCredentials() override { return true; }
    void WakeLauncher() override {}
    void RingtoneSelected(const char* r) override { Add("RingtoneSelected " + S(r)); }
    void ReportNewIncomingCall(const char* id, const char* number, int32, const char*, const char*, const char*,
                               const char*, const char*, SignalingCallFlags) override
    {
        Add("ReportNewIncomingCall " + S(id) + " " + S(number));
    }
    void ReportCallEnded(const char* id, int32 reason, bool, const char*) override
    {
        Add("ReportCallEnded " + S(id) + " " + std::to_string(reason));
    }
    void ReportMissedCall(const char* id, const char* number, int32, const char* sip, const char* dn,
                          int32 reason) override
    {
        Add("ReportMissedCall " + S(id) + " " + S(number) + " " + S(sip) + " " + S(dn) + " " + std::to_string(reason));
    }
    void ReportCallHold(const char* id) override { Add("ReportCallHold " + S(id)); }
    void ReportCallRetrieve(const char* id) override { Add("ReportCallRetrieve " + S(id)); }
    void ReportCallConnected(const char* id, bool, const char*, int32, const char*, const char*, const char*,
                             const char*, SignalingCallFlags) override
    {
        Add("ReportCallConnected " + S(id));
    }
    void RequestStartCall(const char* id, const char* number, const char*, bool, bool) override
    {
        Add("RequestStartCall " + S(id) + " " + S(number));
        // Kept apart from the report, so a test can pass the id on in later steps without cutting
        // it out of the text.
        lastStartId = S(id);
    }
    void RequestStartRinging(const char* id) override { Add("RequestStartRinging " + S(id)); }
    void ReportOutgoingCallAlerting(const char* id, const char*, const char*, const char*, int32, bool) override
    {
        Add("ReportOutgoingCallAlerting " + S(id));
    }
    // Accepted without a report, so a name update does not show up in reports.
    void ReportNameIdentification(const char*, const char*, const char*, const char*, const char*, const char*,
                                  const char*, SignalingCallFlags) override {}
    void LookUp(const char*, const char*, const char*, const char*, const char*, const char*, const char*,
                const char*) override {}

    void Add(const std::string& s) { reports.push_back(s); }
    // Compares whole reports, as Recorder::Has does, and does not remove what it finds: a report
    // from an earlier step still counts.
    bool Has(const std::string& s) const
    {
        for (const std::string& r : reports)
            if (r == s) return true;
        return false;
    }
    std::vector<std::string> reports;
    std::string lastStartId;
    bool clientConnected = false;
};

// The scripted PBX as a child process: its EVENT lines, and commands.
class FakePbx {
public:
    static bool Available()
    {
        // The loop reaps children, so the answer is read from the output.
        FILE* f = popen("/usr/bin/python3 -c 'import websockets; print(1)' 2>/dev/null", "r");
        if (!f) return false;
        char c = 0;
        // Python prints the 1 after the import worked. If python or the module is missing, nothing
        // arrives, the read gives 0 and the answer is false.
        bool ok = fread(&c, 1, 1, f) == 1 && c == '1';
        pclose(f);
        return ok;
    }
    // Starts the script with its input and output on two pipes and waits until it names its ports.
    // When this returns false after the fork, pid is set and the destructor still ends the child.
    bool Start(const std::string& password)
    {
        int in[2], out[2];
        if (pipe(in) || pipe(out)) return false;
        pid = fork();
        if (pid == 0) {
            // Commands reach the script as standard input, and what it prints comes back through
            // the second pipe.
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child must not hold the writing end of its own input, or it would not see the
            // end of input when the test closes toPbx.
            close(in[1]);
            close(out[0]);
            std::string script = testpaths::Source("/tests/signaling/fake_pbx.py");
            execl("/usr/bin/python3", "python3", script.c_str(), password.c_str(), APP_SESSION_KEY_TEXT, (char*)nullptr);
            // Reached when execl failed. _exit skips the exit handlers and buffered output that
            // the child copied from the test process.
            _exit(127);
        }
        close(in[0]);
        // As long as the test held this end open too, reading would not report the end of the
        // output after the child died, and ReadLine would wait for its full time.
        close(out[1]);
        toPbx = in[1];
        fromPbx = out[0];
        std::string line;
        // compare returns 0 on a match, so any other first line counts as failure, as does silence
        // for 20 seconds.
        if (!ReadLine(&line, 20000) || line.compare(0, 6, "READY ")) return false;
        // "READY 5001 5002" puts 5001 in port1 and 5002 in port2; the 6 skips the word and its
        // blank.
        sscanf(line.c_str() + 6, "%hu %hu", &port1, &port2);
        return true;
    }
    ~FakePbx()
    {
        if (pid > 0) {
            // The script is asked to quit and then also loses its input.
            Command("{\"cmd\":\"quit\"}");
            close(toPbx);
            // Waits up to 100 times 20 ms, about two seconds. waitpid gives 0 while the child
            // runs; its pid or an error, as when the loop has already reaped it, ends the wait.
            for (int i = 0; i < 100; i++) {
                if (waitpid(pid, nullptr, WNOHANG) != 0) break;
                usleep(20000);
            }
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, WNOHANG);
            close(fromPbx);
        }
    }
    void Command(const std::string& json)
    {
        // The newline ends the command, so json itself must not contain one.
        std::string line = json + "\n";
        if (write(toPbx, line.data(), line.size()) < 0) {}
    }
    bool ReadLine(std::string* line, int ms)
    {
        // The end is fixed once, so output arriving in small pieces does not prolong the wait. The
        // steady clock is not moved by changes of the system time.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // Lines already read are served before the time is checked, so with ms = 0 a complete
            // buffered line is still returned.
            size_t nl = buffer.find('\n');
            if (nl != std::string::npos) {
                *line = buffer.substr(0, nl);
                // One read can bring several lines. What follows the newline stays in buffer for
                // the next call.
                buffer.erase(0, nl + 1);
                return true;
            }
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            pollfd p{ fromPbx, POLLIN, 0 };
            // A timeout and an interrupted poll both go round again, and the check of left decides
            // whether to give up.
            if (poll(&p, 1, left) <= 0) continue;
            char buf[4096];
            ssize_t n = read(fromPbx, buf, sizeof(buf));
            // The script has closed its output or the read failed. An unfinished line stays in
            // buffer and is not returned.
            if (n <= 0) return false;
            buffer.append(buf, (size_t)n);
        }
    }
    // The next EVENT line whose text contains every needle; the lines
    // passed over are kept in seen.
    bool WaitEvent(const std::vector<std::string>& needles, std::string* event = nullptr, int ms = 30000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::string line;
        for (;;) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            // ReadLine gets the time that is left, not the full ms, so unrelated lines cannot
            // stretch the total wait.
            if (left <= 0 || !ReadLine(&line, left)) return false;
            // The matching line is kept too, as are lines that are no events. A line passed over
            // is not looked at by later waits, so tests wait in the order of the events or search
            // seen.
            seen.push_back(line);
            if (line.compare(0, 6, "EVENT ")) continue;
            bool all = true;
            // Needles are plain substrings and may occur in any order. An empty list accepts the
            // next event whatever it says.
            for (const std::string& n : needles) all = all && line.find(n) != std::string::npos;
            if (all) {
                if (event) *event = line;
                return true;
            }
        }
    }
    // 1 selects the first port and any other number the second. Both ports are 0 until Start has
    // read the READY line.
    std::string Url(int which) const
    {
        return "ws://127.0.0.1:" + std::to_string(which == 1 ? port1 : port2) + "/pbx";
    }
    pid_t pid = -1;
    // The test's ends of the two pipes, -1 until Start has made them.
    int toPbx = -1, fromPbx = -1;
    uint16_t port1 = 0, port2 = 0;
    // Output read from the script but not yet handed out as lines; it may end in the middle of
    // one.
    std::string buffer;
    std::vector<std::string> seen;
};

}  // namespace sigtest
