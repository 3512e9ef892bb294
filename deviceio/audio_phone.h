// The platform audio driver as the audio device I/O sees it (IAudioPhone),
// and what the driver calls back (UAudioPhone). One driver per process; all
// calls on the loop thread.
#pragma once

#include "runtime/int_types.h"

class IAudioPhone;
class IIoMux;
class IInstanceLog;

class IAudioExec {
public:
    virtual ~IAudioExec() {}
};

class UAudioExec {
public:
    // One device period: the driver's record frame is ready and its play
    // frame waits to be filled.
    virtual void AudioExec(IAudioPhone* phone, unsigned samples) = 0;

protected:
    ~UAudioExec() {}
};

class UAudioPhone : public UAudioExec {
public:
    // The driver's device list is ready (context null after a platform change).
    virtual void AudioDeviceList(void* context) = 0;
    virtual void AudioRouteChanged(const char* deviceId) = 0;
    virtual void HookKeyReceived(const char* deviceId, int keyCode) = 0;
    virtual void HookDeviceMsg(const char* a, const char* b) = 0;
    virtual void CloseAudioPhoneComplete() = 0;
    virtual void AudioDeviceDelayed(const char* /*a*/, const char* /*b*/) {}
    virtual void AudioDeviceOpened(const char* /*a*/, const char* /*b*/) {}

protected:
    ~UAudioPhone() {}
};

class IAudioPhone : public IAudioExec {
public:
    static IAudioPhone* Create(IIoMux* iomux, IInstanceLog* log, unsigned execInterval);

    // The jitter delay, in 8 kHz samples, the channels are set up with.
    virtual unsigned GetJitterDelay() = 0;
    virtual void Initialize(UAudioPhone* user) = 0;
    virtual void QueryDevices(void* context) = 0;
    virtual unsigned GetDeviceCount() = 0;
    virtual const char* GetDeviceName(unsigned index) = 0;
    virtual int GetDeviceType(unsigned index) = 0;
    virtual unsigned GetDeviceCapabilities(unsigned index) = 0;
    virtual int Reserved9(int, uint16* out)
    {
        *out = 0;
        return 0;
    }
    virtual const char* GetDeviceDisplayName(unsigned index) = 0;
    virtual void StartDevice(const char* deviceId, int mode, unsigned captureRate, unsigned playbackRate) = 0;
    virtual void StopDevice(const char* deviceId) = 0;
    virtual unsigned GetBufferDelay() = 0;
    virtual int16* GetRecordBuffer() = 0;
    virtual int16* GetPlayBuffer() = 0;
    virtual void Reserved16(int, int) {}
    virtual void Reserved17(int) {}
    virtual void AcquireHookDevice(const char* /*deviceId*/) {}
    virtual void StartHookDevice(const char* /*deviceId*/) {}
    virtual void StopHookDevice(const char* /*deviceId*/) {}
    virtual void HookDeviceSend(const char* /*deviceId*/, int /*code*/, int /*a*/, int /*b*/, int /*c*/) {}
    virtual void SetMicrophoneMute(bool mute) = 0;
    virtual void Reserved23() {}
    virtual void Close() = 0;
};
