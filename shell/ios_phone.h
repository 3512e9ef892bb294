// The shell's keeper of the audio session: it configures and activates the
// session for calls, turns device names into routes (receiver, loudspeaker or
// an external port), lists the audio devices for the core, reports route
// changes, rides out interruptions and media-services resets, and plays
// ringtones and notification tones.
//
// The core reaches it through the ios_phone_* functions of device I/O's
// shell table (Install() or FillShell()), from its own threads; route
// selection, the notifications and the reports to the shell run on the
// shell's main loop. The selected device name and the tone's state are
// shared by those threads and kept behind a mutex.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/platform/audio_session.h"
#include "deviceio/platform/ios_shell.h"
#include "runtime/iomux.h"

struct PhoneIosState;
class IOSForms;

// What the audio session reports to the rest of the shell; every call comes
// on the main loop.
class UIosPhone {
public:
    // ios_audio_focus: 1 focus lost, 0 gained (IosAudioFocus below).
    virtual void IosPhoneAudioFocus(int loss) = 0;
    // ios_audio_session_active.
    virtual void IosPhoneSessionActive(int active) = 0;
    // ios_audio_route_changed, without call identifier.
    virtual void IosPhoneRouteChanged(const std::string& device) = 0;
    // ios_main_set_audio_unit_running.
    virtual void IosPhoneSetAudioUnitRunning(int running) = 0;
    // ios_main_request_update_dsp.
    virtual void IosPhoneRequestUpdateDsp() = 0;

protected:
    ~UIosPhone() { }
};

// The rank of a port for every ordering of external ports; 0 is never an
// external device.
unsigned ios_phone_port_rank(const AudioPort* port);

class IosPhone final : public UAudioSessionObserver, public UTimer, public UIoExec {
public:
    IosPhone(IIoMux* iomux, UIosPhone* user, AudioSession& session = AudioSession::Shared());
    ~IosPhone() override;
    IosPhone(const IosPhone&) = delete;
    IosPhone& operator=(const IosPhone&) = delete;

    // The process-wide instance the ios_phone_* functions reach (null: none).
    static IosPhone* Instance();

    // The documents directory (Ringtones/, NotificationTones/; "file://"
    // tones play only inside it) and the bundle's resource folder.
    void SetPaths(const std::string& documents, const std::string& bundle);
    // "FORMS/RING-IN-HEADSET".
    void SetRingInHeadset(bool on);
    // Start-up: the session delivers its notifications on the main loop and
    // follows the sound cards (device nodes and their descriptions).
    void StartSession(const std::string& soundFolder = "/dev/snd", const std::string& procFolder = "/proc/asound");

    // Puts the ios_phone_* entries into a shell table.
    static void FillShell(IosShell& shell);
    // Installs the table in force with the ios_phone_* entries replaced
    // (before the core thread starts); Uninstall puts the previous back.
    void Install();
    void Uninstall();

    // ---- the ios_phone_* functions (any thread) ----
    int setup_audio_session(unsigned frames, unsigned rate);
    int activate_audio_session();
    int start_audio_session(unsigned frames, unsigned rate);
    int deactivate_audio_session();
    void set_audio_session_activated(bool activated);
    void set_devices_changed_handler(ios_devices_changed_callback handler, void* context);
    void get_devices(ios_device_callback callback, void* user);
    int set_device(const char* name);
    bool headset_present();
    bool external_device_present();
    int play_ringtone(const char* tone, int alert);
    int play_notification_tone(const char* tone, int alert);
    int stop_ringtone();

    // ---- the session's notifications (main loop) ----
    void handleInterruption(int type);
    void handleRouteChange(AudioRouteChangeReason reason);
    void handleMediaServerReset();

    // The device name the current route stands for.
    std::string CurrentDeviceName();
    // The selected device name (empty before the first selection).
    std::string SelectedDevice();
    // The tone's system-sound id (0: none plays).
    unsigned ToneSoundId();

    bool audioRouteReported = false;
    bool audioRouteReportDelayed = false;
    bool audioSessionActive = false;
    bool audioSessionActivated = false;
    std::shared_ptr<AudioSession::Player> ringtonePlayer;
    std::string reportedDeviceId;

    void AudioSessionInterruption(int type) override { handleInterruption(type); }
    void AudioSessionRouteChange(AudioRouteChangeReason reason) override { handleRouteChange(reason); }
    void AudioSessionMediaServicesReset() override { handleMediaServerReset(); }
    void TimerOnTimeout(ITimer* timer) override;
    void IoExec(void* context) override;

private:
    enum ToneKind { Ringtone, Notification };
    int PlayTone(ToneKind kind, const char* tone, int alert);
    std::string FindTone(ToneKind kind, const char* tone);
    void setAudioSessionDevice_(const std::string& requested);
    void audio_route_change_runnable();
    void ScheduleRouteReport(unsigned ms);
    void onMediaServerReset();
    static void SoundCompletionProc(unsigned soundId, void* context);
    bool SessionInUse();
    // Runs fn on the main loop (posted, not waited for).
    void OnMain(std::function<void()> fn);

    IIoMux* iomux;
    UIosPhone* user;
    AudioSession& session;
    ITimer routeReport;
    const IosShell* previousShell = nullptr;
    IosShell shell = {};

    // Shared by the core's threads and the main loop.
    std::mutex lock;
    bool selected = false;
    std::string selectedDevice;
    unsigned toneSoundId = 0;
    bool toneAlert = false;
    bool ringInHeadset = false;
    bool sessionActive = false, sessionActivated = false;
    std::string documents, bundle;
    ios_devices_changed_callback devicesChangedHandler = nullptr;
    void* devicesChangedContext = nullptr;
    std::vector<std::function<void()>> mainQueue;
    bool mainPosted = false;
};

// The delegate's audio focus: each transition posts "PHONE/AUDIO-FOCUS-LOSS"
// once ("1" lost, "0" gained).
void ios_audio_focus_loss(PhoneIosState& state, IOSForms* forms);
void ios_audio_focus_gain(PhoneIosState& state, IOSForms* forms);

// The tone lists' lookup for the call screen's ringtone: the title of the
// entry whose tag is ident in the list ("<tunes>" / "<tones>"), XML escapes
// decoded, at most 255 bytes; false without such an entry.
bool tone_title_from_ident(const std::string& ident, const std::string& tones, std::string* title);
// The tone's file: a Documents path, a bundle path relative to the bundle's
// resources, "silent_ringtone.mp3" for no identifier, or empty for none.
std::string tone_path_from_ident(const std::string& ident, bool notificationTone, const std::string& tunes,
                                 const std::string& tones, const std::string& documents, const std::string& bundle);
