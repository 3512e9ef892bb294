// The audio device I/O: the audio devices (the platform driver's and remote
// ones other clients announce), each application's persisted choice, the
// channels of the running calls, hook devices, and when the platform device
// runs and at which rates. One instance, on the loop thread.
#pragma once

#include "deviceio/audio_io_channel.h"
#include "deviceio/audio_phone.h"
#include "deviceio/client_media_config.h"
#include "deviceio/device_io.h"
#include "deviceio/device_list.h"
#include "deviceio/selected_devices.h"
#include "deviceio/tone_generator.h"
#include "media/tone_sink.h"
#include "runtime/iomux.h"

class IAudioIo;

class UAudioIo {
public:
    virtual void CloseAudioIoComplete() = 0;

protected:
    ~UAudioIo() {}
};

// Users of hook devices (devices with call-control keys).
class UHookDevice {
public:
    virtual void HookDeviceMsg(IAudioIo* reporter, const char* deviceId, const char* message) = 0;
    virtual void HookKeyReceived(IAudioIo* reporter, const char* deviceId, int keyCode) = 0;
    virtual void AudioDeviceDelayed(IAudioIo* reporter, const char* deviceId, const char* text) = 0;
    virtual void AudioDeviceOpened(IAudioIo* reporter, const char* deviceId, const char* text) = 0;

protected:
    ~UHookDevice() {}
};

class IAudioIo : public IDeviceIo {
public:
    static IAudioIo* Create(IIoMux* iomux, IAudioPhone* phone, IInstanceLog* log, unsigned period,
                            ClientMediaConfig* config);

    virtual IAudioPhone* SetUsers(UAudioIo* audioIoUser, UDeviceIo* deviceIoUser) = 0;
    // One device period of audio processing.
    virtual void AudioExec(IAudioPhone* phone, unsigned samples) = 0;
    virtual void StartMonitoring(int a, int b) = 0;
    virtual void StopMonitoring(int a) = 0;
    virtual void StartHookDevice(const char* deviceId) = 0;
    virtual void StopHookDevice(const char* deviceId) = 0;
    virtual void HookDeviceSend(const char* deviceId, int code, int a, int b, int c) = 0;
    virtual void AcquireHookDevice(const char* deviceId) = 0;
    virtual unsigned DeviceCapabilities(const char* deviceId) = 0;
    virtual void SetMute(bool muteSend, bool mutePlayback) = 0;
    virtual void PlayTone(unsigned flags, unsigned count, const ToneSegment* segments) = 0;
    // A tone of one call (its ringback, busy tone, digits): sent, as its
    // flags say, on that call's channel alone, and played only while the
    // call is in the mix or nothing is: a person talking on another call
    // hears that call, and its party hears the person, not the tone. None
    // for a call without a channel.
    virtual void PlayCallTone(IAudioIoChannel* channel, unsigned flags, unsigned count,
                              const ToneSegment* segments) = 0;
    virtual void StopTone() = 0;
    virtual void EchoTest(bool on) = 0;
    virtual IAudioIoChannel* CreateChannel(UMediaIoChannel* user) = 0;
    virtual void InitializeChannel(IAudioIoChannel* channel, unsigned coder, bool vad, unsigned packetTime) = 0;
    virtual void ChannelOpened(IAudioIoChannel* channel) = 0;
    virtual void ChannelClosed(IAudioIoChannel* channel) = 0;
    virtual void ChannelDestroyed(IAudioIoChannel* channel) = 0;
    // A held channel leaves the mix, also when it is the only channel: it
    // sends silence, and nothing it receives is played or sent to the
    // others.
    virtual void HoldChannel(IAudioIoChannel* channel, bool held) = 0;
    virtual void Close(UAudioIo* user) = 0;
    virtual void SetSelectDeviceUser(USelectDeviceIo* user) = 0;
    virtual void AddHookDeviceUser(UHookDevice* user) = 0;
    virtual void RemoveHookDeviceUser(UHookDevice* user) = 0;
    virtual void HookKeyReceived(const char* deviceId, int keyCode) = 0;
    virtual void HookDeviceMsg(const char* deviceId, const char* message) = 0;
    virtual void EnableStreamRecording() = 0;
};

struct AudioIoUpdateDsp;
struct AudioIoClose;

struct UHookDeviceHelper : istd::listElement<UHookDeviceHelper> {
    explicit UHookDeviceHelper(UHookDevice* user) : user(user) {}
    UHookDevice* user;
};

class AudioIo : public IAudioIo,
                public UAudioPhone,
                public IToneSink,
                public UIoExecSubclass<AudioIoUpdateDsp>,
                public UIoExecSubclass<AudioIoClose>,
                public DeviceListIo {
public:
    AudioIo(IIoMux* iomux, IAudioPhone* phone, IInstanceLog* log, unsigned period, ClientMediaConfig* config);
    ~AudioIo() override;

    // IDeviceIo
    void QueryDevices(void* context) override;
    void CleanRemoteDevices(int) override;
    const char* StartDevice(int, int, const char* deviceId, int mode) override;
    void StopDevice(void* context, const char* deviceId) override;
    void SelectDevice(const char* app, const char* deviceId) override;
    void ChangeDevice(const char* app, const char* deviceId) override;
    const char* GetDeviceIo(const char* app) override;
    int GetDeviceIoType(const char* deviceId) override;
    const char* GetDeviceNameByIndex(unsigned position) override;
    const char* GetDeviceNameById(int type) override;
    void RemoteMediaIoDeviceAdded(const char* deviceId, int type, unsigned capabilities,
                                  const char* description) override;
    void RemoteMediaIoDeviceRemoved(const char* deviceId) override;
    void ReportDeviceList(int) override;
    void AddDeviceIoUser(UDeviceIo* user) override;
    void RemoveDeviceIoUser(UDeviceIo* user) override;

    // IAudioIo
    IAudioPhone* SetUsers(UAudioIo* audioIoUser, UDeviceIo* deviceIoUser) override;
    void AudioExec(IAudioPhone* phone, unsigned samples) override;
    void StartMonitoring(int a, int b) override;
    void StopMonitoring(int a) override;
    void StartHookDevice(const char* deviceId) override;
    void StopHookDevice(const char* deviceId) override;
    void HookDeviceSend(const char* deviceId, int code, int a, int b, int c) override;
    void AcquireHookDevice(const char* deviceId) override;
    unsigned DeviceCapabilities(const char* deviceId) override;
    void SetMute(bool muteSend, bool mutePlayback) override;
    void PlayTone(unsigned flags, unsigned count, const ToneSegment* segments) override;
    void PlayCallTone(IAudioIoChannel* channel, unsigned flags, unsigned count, const ToneSegment* segments) override;
    void StopTone() override;
    void EchoTest(bool on) override;
    IAudioIoChannel* CreateChannel(UMediaIoChannel* user) override;
    void InitializeChannel(IAudioIoChannel* channel, unsigned coder, bool vad, unsigned packetTime) override;
    void ChannelOpened(IAudioIoChannel* channel) override;
    void ChannelClosed(IAudioIoChannel* channel) override;
    void ChannelDestroyed(IAudioIoChannel* channel) override;
    void HoldChannel(IAudioIoChannel* channel, bool held) override;
    void Close(UAudioIo* user) override;
    void SetSelectDeviceUser(USelectDeviceIo* user) override;
    void AddHookDeviceUser(UHookDevice* user) override;
    void RemoveHookDeviceUser(UHookDevice* user) override;
    void HookKeyReceived(const char* deviceId, int keyCode) override;
    void HookDeviceMsg(const char* deviceId, const char* message) override;
    void EnableStreamRecording() override;

    // UAudioPhone
    void AudioDeviceList(void* context) override;
    void AudioRouteChanged(const char* deviceId) override;
    void CloseAudioPhoneComplete() override;
    void AudioDeviceDelayed(const char* a, const char* b) override;
    void AudioDeviceOpened(const char* a, const char* b) override;

    using UIoExecSubclass<AudioIoUpdateDsp>::IoExec;
    using UIoExecSubclass<AudioIoClose>::IoExec;
    void IoExec(AudioIoUpdateDsp*, void* context) override;
    void IoExec(AudioIoClose*, void* context) override;

    static constexpr int HOOK_DEVICE_TYPE = 2;
    static constexpr int HOOK_START_CODE = 148;

    const SelectedDeviceList& Choices() const { return selectedDevices; }

private:
    struct ChannelEntry {
        AudioIoChannel* channel;
        bool initialized;
        bool opened;
        bool attached;
        unsigned coder;
        bool vad;
        unsigned packetTime;
        bool wideband;
        bool held;
    };

    void UpdateDsp(ChannelEntry* entry);
    void InitializeEntry(ChannelEntry* entry);
    ChannelEntry* FindEntry(IAudioIoChannel* channel);
    void ReadSelectedDevices();
    void WriteSelectedDevices();
    void SetCurrentDevice(const char* deviceId);
    void CheckHookDevice(const char* name, bool started, const char* why);
    void PostClose();
    void DeviceChosen(const char* id) override;
    void DriverDeviceSelected(DeviceItem* d) override;
    void SelectedDeviceGone(DeviceItem* d) override;
    unsigned Rate(unsigned index) const { return index ? 16000 : 8000; }

    IIoMux* iomux;
    IAudioPhone* phone;
    unsigned period;
    UAudioIo* audioIoUser;
    char* currentDevice;
    int deviceMode;
    bool deviceStarted;
    USelectDeviceIo* selectUser;
    ClientMediaConfig* config;

    bool channelsAttached;
    unsigned captureRate;
    unsigned playbackRate;
    unsigned channelCount;      // entries in use or once used
    unsigned channelCapacity;
    ChannelEntry* channels;

    void PostUpdateDsp();
    unsigned CaptureSamples() const { return period * Rate(captureRate) / 8000; }
    unsigned PlaybackSamples() const { return period * Rate(playbackRate) / 8000; }

    bool muteSend;
    bool mutePlayback;
    bool toneActive;            // the tone as the device start last saw it
    bool echoTestOn;
    bool echoTestActive;

    // One period at 16 kHz of the longest interval; AudioExec allocates nothing.
    static constexpr unsigned MAX_FRAME = 320;
    static constexpr unsigned ECHO_SAMPLES = 16000;
    ToneGenerator tone;
    // The call the tone is for (toneOfCall), by its channel: none once
    // that channel is gone, or for a call without one.
    bool toneOfCall;
    IAudioIoChannel* toneChannel;
    int16 sendBuf[MAX_FRAME];
    int16 toneBuf[MAX_FRAME];
    int16 mixBuf[MAX_FRAME];
    int16 playBuf[MAX_FRAME];
    int16* echoLine;
    unsigned echoPos;

    int pending;
    bool closing;
    bool driverClosing;
    bool closeWaiting;      // for the last remote user to go

    istd::list<UHookDeviceHelper> hookUsers;
};
