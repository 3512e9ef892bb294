// The platform audio driver: owns the voice-processing audio unit, lists the
// platform's routes, follows the route state (receiver, loudspeaker, external,
// proximity, ringing), and moves frames between the unit's real-time
// callbacks and the audio device I/O on the loop.
//
// Threads: the loop thread does everything but the following. The "audio
// start" thread sets a unit up and is joined by the loop thread before any
// further change. The unit's real-time thread runs the input and render
// callbacks against two single-producer single-consumer rings. The shell's
// main thread calls the call-screen entry points. Only the fields those
// threads share are atomics.
#pragma once

#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

#include "deviceio/audio_phone.h"
#include "deviceio/platform/audio_unit.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

struct ios_dsp_query_devices;
struct ios_dsp_close;
struct ios_dsp_delayed_off_timer;
struct ios_dsp_process_timer;

class ios_dsp : public UIoContext,
                public IAudioPhone,
                public UIoExecSubclass<ios_dsp_query_devices>,
                public UIoExecSubclass<ios_dsp_close>,
                public UTimerSubclass<ios_dsp_delayed_off_timer>,
                public UTimerSubclass<ios_dsp_process_timer> {
public:
    ios_dsp(IIoMux* iomux, IInstanceLog* log, unsigned execInterval);
    ~ios_dsp() override;

    // The one instance, for the shell's event handlers (null when none).
    static ios_dsp* Instance();

    // IAudioPhone
    unsigned GetJitterDelay() override { return JITTER_DELAY; }
    void Initialize(UAudioPhone* user) override { this->user = user; }
    void QueryDevices(void* context) override;
    unsigned GetDeviceCount() override;
    const char* GetDeviceName(unsigned index) override;
    int GetDeviceType(unsigned index) override;
    unsigned GetDeviceCapabilities(unsigned index) override;
    const char* GetDeviceDisplayName(unsigned index) override;
    void StartDevice(const char* deviceId, int mode, unsigned captureRate, unsigned playbackRate) override;
    void StopDevice(const char* deviceId) override;
    unsigned GetBufferDelay() override { return JITTER_DELAY; }
    int16* GetRecordBuffer() override { return recordFrame; }
    int16* GetPlayBuffer() override { return playFrame; }
    void StartHookDevice(const char*) override {}
    void StopHookDevice(const char*) override {}
    void HookDeviceSend(const char*, int, int, int, int) override {}
    void SetMicrophoneMute(bool mute) override;
    void Close() override;

    // Shell events (loop thread).
    void dsp_audio_devices_updated();
    void dsp_headset_plugged(bool plugged);
    void dsp_headset_hook();
    void dsp_earpiece_proximity(bool covered);
    // Event-word entry points (loop thread).
    void restart_audio_unit();
    void pause_audio_unit();
    void update_dsp_forced() { update_dsp(true); }
    // The ringer's ringtone state (loop thread).
    void SetRinging(bool ringing);

    // Call-screen entry points (the shell's main thread).
    static void dsp_configure_audio_session();
    static void dsp_audio_session_activated(int active);
    static void dsp_audio_session_will_deactivate();

    // The unit's callbacks (real-time thread).
    static int InputCallback(void* ref, unsigned frames);
    static int RenderCallback(void* ref, int32* samples, unsigned frames);

    static constexpr unsigned JITTER_DELAY = 960;
    static constexpr unsigned WATCHDOG_OFF = 4000;
    static constexpr unsigned SCRATCH = 960;
    static constexpr unsigned CAPTURE_RING = 1920;
    static constexpr unsigned PLAYBACK_RING = 4480;
    static constexpr unsigned FRAME = 320;
    // The ring positions count on past the rings' ends, up to these spans
    // (whole multiples of the rings), so the loop can tell a ring written
    // full, or a render side that ran past what was written, from one that
    // holds little: the distance of two positions is exact up to the span.
    static constexpr uint32 CAPTURE_SPAN = CAPTURE_RING << 20;
    static constexpr uint32 PLAYBACK_SPAN = PLAYBACK_RING << 19;
    static constexpr unsigned DELAYED_OFF_MS = 1000;

private:
    struct Device {
        std::string id;
        unsigned type;
        unsigned capabilities;
        std::string name;
        uint8 row;
    };

    using UIoExecSubclass<ios_dsp_query_devices>::IoExec;
    using UIoExecSubclass<ios_dsp_close>::IoExec;
    using UTimerSubclass<ios_dsp_delayed_off_timer>::TimerOnTimeout;
    using UTimerSubclass<ios_dsp_process_timer>::TimerOnTimeout;
    void IoExec(ios_dsp_query_devices*, void* context) override;
    void IoExec(ios_dsp_close*, void* context) override;
    void TimerOnTimeout(ios_dsp_delayed_off_timer*, ITimer* timer) override;
    void TimerOnTimeout(ios_dsp_process_timer*, ITimer* timer) override;
    void IoContextNotify(bool readable, bool writable) override;

    static void DeviceAdded(void* context, const char* id, const char* name, int handsFree, int inputPort,
                            int voiceProcessing);
    static void DevicesChanged(void* context);
    void BuildDeviceTable();
    const Device* Visible(unsigned index) const;
    void PostQuery(void* context);
    void RouteStateMachine(bool ringing);
    void update_dsp(bool force);
    void JoinStartThread();
    void StopRenderSide(unsigned* waited);
    void ClearPlaybackRing();
    void UnitSetup();
    static void* StartThread(void* self);
    void Deliver(unsigned fout);
    void EventWord();

    UAudioPhone* user = nullptr;
    IInstanceLog* log;
    unsigned interval;
    unsigned requestedCapture = 1, requestedPlayback = 1;
    std::string currentId;
    bool handset = false, handsFree = false, external = false, proximity = false, ringing = false;
    std::atomic<uint32> watchdog{WATCHDOG_OFF};
    ITimer delayedOff;
    ITimer processTimer;
    int16 recordFrame[FRAME] = {};
    int16 playFrame[FRAME] = {};
    IIoMux* iomux;
    unsigned pending = 0;
    bool closing = false;
    std::atomic<uint32> request{0}, renderAck{0}, renderState{0}, coreCopy{0};
    const char* name = "AUDIO";
    bool headsetPlugged = false;
    bool unitActive = false;
    uint32 appliedCapture = 1, appliedPlayback = 1;
    std::string appliedId;
    bool aHandset = false, aHandsFree = false, aExternal = false, aRinging = false, aProximity = false;
    std::vector<Device> devices;
    int pipeFds[2] = {-1, -1};
    bool pipeReady = false;
    pthread_t startThread{};
    bool startThreadRunning = false;
    std::atomic<bool> callKitActivated{false};
    std::atomic<bool> sessionSetUp{false};
    IAudioUnit* unit = nullptr;
    std::atomic<uint32> setupCapture{16000}, setupPlayback{16000};
    int32 scratch[SCRATCH] = {};
    std::atomic<int32> playbackRing[PLAYBACK_RING];
    std::atomic<uint32> playbackRead{0};
    uint32 lastSeenRead = 0;
    uint32 playbackCleared = 0;   // played samples before it are silenced (core)
    std::atomic<uint32> playbackWrite{0};
    std::atomic<int32> captureRing[CAPTURE_RING];
    std::atomic<uint32> captureWrite{0};
    std::atomic<uint32> captureRead{0};
    uint32 eventSeen = 0;
};

// The bridge's event word, process-wide.
uint32 ios_event_word();
