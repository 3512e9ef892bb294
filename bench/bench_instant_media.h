// Stand-ins that take media and sound out of the signaling benchmarks:
// media sessions ready, connected and closed on the next loop pass, and an
// audio device I/O with nothing behind it.
#pragma once

#include <cstring>

#include "deviceio/audio_io.h"
#include "media/media.h"
#include "runtime/iomux.h"

namespace benchsig {

// Media sessions that are ready, connected and closed on the next loop pass.
class InstantMedia : public IMedia, public UIoExec {
public:
    InstantMedia(IIoMux* iomux, UMedia* user) : iomux(iomux), user(user) {}
    // Of all the arguments only the assignments list is kept. The result is not reported from
    // inside this call: step 1 is posted, and IoExec reports it on a later loop pass.
    void Initialize(ISocketProvider*, ISocketProvider*, ISocketContext*, uint16, uint16, const char*, const char*,
                    const char*, const char*, uint32, bool, bool, bool, bool, uint32, uint32, const char*, bool,
                    istd::list<CodecAssignments>* assignments, bool, ISocketProvider*, const char*, const char*,
                    const uint8*, bool, bool, const char*, const char*, const char*) override
    {
        // The pointer is stored, not a copy, so the caller's list has to stay alive until step 1
        // has run. Null is accepted and means no pt is looked up.
        this->assignments = assignments;
        Post(1);
    }
    void Connect(MediaConfig* remote, uint32, uint32) override
    {
        // Connect takes ownership of the remote configuration and frees it at once, since the
        // result does not depend on it.
        delete remote;
        Post(2);
    }
    void Close() override
    {
        // Set here rather than in IoExec, so steps 1 and 2 still waiting are dropped. Initialize
        // followed at once by Close leaves steps {1, 3}, and the user hears only
        // MediaCloseComplete.
        closed = true;
        Post(3);
    }
    void IoExec(void*) override
    {
        std::deque<int> now;
        // The user's callbacks may call Connect or Close, which append to steps. Swapping first
        // keeps that from invalidating the iteration and leaves the new steps for a later run. It
        // also keeps the list being walked on the stack, so it outlives this object when step 3
        // deletes it.
        now.swap(steps);
        for (int s : now) {
            if (s == 1 && !closed) {
                MediaConfig* local = new MediaConfig;
                for (uint32 i = 0; i < user->NumAudioCoders(); i++) {
                    Codec* c = new Codec;
                    c->coder = user->AvailableAudioCoder(i);
                    // The walk does not stop at a match, so the last assignment for a coder wins.
                    // Without a match, pt stays as the Codec was constructed.
                    for (CodecAssignments* a = assignments ? assignments->front() : nullptr; a; a = a->goNext())
                        if (a->coder == c->coder) c->pt = a->pt;
                    // Every codec gets the same address, from a range reserved for documentation,
                    // and the same port; no socket is opened for them here.
                    c->addr = media_strdup("192.0.2.1");
                    c->port = 50000;
                    local->codecs.push_back(c);
                }
                // The configuration is handed to the user and not touched here again.
                user->MediaInitializeComplete(this, local);
            }
            else if (s == 2 && !closed) user->MediaConnectResult(this, nullptr);
            else if (s == 3) {
                user->MediaCloseComplete(this);
                return;   // deleted by the call
            }
        }
    }
    void EndpointSend(const void*, unsigned, uint32, uint32, uint32) override {}
    void RtpSend(const uint8*, unsigned, uint32, unsigned, bool) override {}
    void RtcpSend(const uint8*) override {}
    void SendFullIntraRequest(bool) override {}
    void SendDtmf(char, uint8) override {}
    void SetRecording(int) override {}
    void SendFullIntraRequestAll() override {}
    void EndpointSendType3(const void*, unsigned, uint32) override {}
    void ReservedOperation() override {}
    bool IsClosed() override { return closed; }
    void RewriteIceCredentials(const char*, const char*) override {}
    void ClearSrtpSessions() override {}

private:
    void Post(int step)
    {
        // The step is queued before the loop is asked to run it, so IoExec finds it. There is no
        // lock, so Post and IoExec must not run on two threads at once.
        steps.push_back(step);
        iomux->SetExec(this, nullptr);
    }
    IIoMux* iomux;
    UMedia* user;
    istd::list<CodecAssignments>* assignments = nullptr;
    std::deque<int> steps;
    bool closed = false;
};

class InstantMediaProvider : public IMediaProvider {
public:
    IMedia* CreateMedia(IIoMux* iomux, UMedia* user, IInstanceLog*, bool) override
    {
        // The provider keeps no reference; the session lives until the user's MediaCloseComplete
        // deletes it.
        return new InstantMedia(iomux, user);
    }
};

// One audio device without hook functions.
class QuietAudioIo : public IAudioIo {
public:
    void QueryDevices(void*) override {}
    // Returns the caller's own pointer, so the result is valid only as long as the id passed in.
    const char* StartDevice(int, int, const char* id, int) override { return id; }
    void StopDevice(void*, const char*) override {}
    void SelectDevice(const char*, const char*) override {}
    // The same literal for every id; it has static storage and must not be freed.
    const char* GetDeviceIo(const char*) override { return "Speaker | Microphone"; }
    IAudioPhone* SetUsers(UAudioIo*, UDeviceIo*) override { return nullptr; }
    void AudioExec(IAudioPhone*, unsigned) override {}
    void StartMonitoring(int, int) override {}
    void StopMonitoring(int) override {}
    void StartHookDevice(const char*) override {}
    void StopHookDevice(const char*) override {}
    void HookDeviceSend(const char*, int, int, int, int) override {}
    void AcquireHookDevice(const char*) override {}
    unsigned DeviceCapabilities(const char*) override { return 0; }
    void SetMute(bool, bool) override {}
    void PlayTone(unsigned, unsigned, const ToneSegment*) override {}
    void PlayCallTone(IAudioIoChannel*, unsigned, unsigned, const ToneSegment*) override {}
    void StopTone() override {}
    void EchoTest(bool) override {}
    // No channel object comes from here, so the channel methods below have no state to keep.
    IAudioIoChannel* CreateChannel(UMediaIoChannel*) override { return nullptr; }
    void InitializeChannel(IAudioIoChannel*, unsigned, bool, unsigned) override {}
    void ChannelOpened(IAudioIoChannel*) override {}
    void ChannelClosed(IAudioIoChannel*) override {}
    void ChannelDestroyed(IAudioIoChannel*) override {}
    void HoldChannel(IAudioIoChannel*, bool) override {}
    void Close(UAudioIo*) override {}
    void SetSelectDeviceUser(USelectDeviceIo*) override {}
    void AddHookDeviceUser(UHookDevice*) override {}
    void RemoveHookDeviceUser(UHookDevice*) override {}
    void HookKeyReceived(const char*, int) override {}
    void HookDeviceMsg(const char*, const char*) override {}
    void EnableStreamRecording() override {}
};

}  // namespace benchsig
