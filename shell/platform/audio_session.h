// The shared audio session of the phone platform, on Linux: a model of the
// session's settings (category, mode, activation, preferred input, output
// override, buffer length, sample rate), its ports and current route, and the
// notifications it delivers (interruptions, route changes, media-services
// resets), with failures a test can inject into every setter.
//
// The ports: the default sound card is the built-in receiver, loudspeaker and
// microphone; every USB sound card that can capture is a USB audio port (UID
// "hw:N"). Sound cards coming and going (the sound folder, watched with
// inotify on the loop) are route changes. Other port kinds (car audio,
// Bluetooth) are attached by tests.
//
// Tones play on the session's ringer stream: system sounds read from a WAV
// file and written to the ALSA device of the route's output (the default PCM
// for the built-in outputs, the card's own for an external one).
//
// The session is reached from the core's threads and from the shell's main
// thread, as the platform's is; it keeps its state behind one mutex. Its
// notifications are delivered on the main loop.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/iomux.h"

enum class AudioPortType {
    BuiltInReceiver,
    BuiltInSpeaker,
    BuiltInMic,
    HeadsetMic,
    Headphones,
    CarAudio,
    USBAudio,
    BluetoothHFP,
    BluetoothA2DP,
    BluetoothLE,
    AirPlay,
};
const char* audio_port_type_name(AudioPortType type);

struct AudioPort {
    AudioPortType type = AudioPortType::BuiltInMic;
    std::string uid;
    std::string name;
    bool voiceProcessing = false;  // hardware voice-call processing
    std::string pcm;               // where its sound goes ("" : the default PCM)
};

struct AudioRoute {
    std::vector<AudioPort> inputs;
    std::vector<AudioPort> outputs;
};

enum class AudioRouteChangeReason { Unknown, NewDeviceAvailable, OldDeviceUnavailable, Override, CategoryChange };
enum class AudioInterruptionType { Ended = 0, Began = 1 };

// Notifications, on the main loop.
class UAudioSessionObserver {
public:
    virtual void AudioSessionInterruption(int type) = 0;
    virtual void AudioSessionRouteChange(AudioRouteChangeReason reason) = 0;
    virtual void AudioSessionMediaServicesReset() = 0;

protected:
    ~UAudioSessionObserver() { }
};

// Platform error codes the setters return; 0 is success.
enum : int { AUDIO_SESSION_ERR_BAD_PARAM = -50, AUDIO_SESSION_ERR_NO_FILE = 2003334207 };

class AudioSession final : public UIoExec, public UIoContext {
public:
    // Steps whose failure a test can inject.
    enum class Step {
        CategoryWithMode,  // category, mode and options in one call
        CategoryOptions,   // category with options
        Category,          // category alone
        LegacyMode,
        LegacyBluetooth,
        LegacyOverride,
        BufferDuration,
        SampleRate,
        Activate,
        Deactivate,
        OverrideOutput,
        PreferredInput,
        SoundCompletion,
    };
    enum Category { CategoryNone, CategoryPlayAndRecord };
    enum Mode { ModeDefault, ModeVoiceChat };
    enum : unsigned { OPTION_ALLOW_BLUETOOTH = 4, OPTION_ALLOW_BLUETOOTH_A2DP = 0x20 };

    // The process's session.
    static AudioSession& Shared();

    AudioSession();
    ~AudioSession() override;
    AudioSession(const AudioSession&) = delete;
    AudioSession& operator=(const AudioSession&) = delete;

    // The loop notifications are delivered on and the sound folder watched
    // on (null: none; notifications are dropped). Main thread.
    void SetLoop(IIoMux* iomux);
    // Observers (main thread).
    void AddObserver(UAudioSessionObserver* observer);
    void RemoveObserver(UAudioSessionObserver* observer);

    // Settings; each returns 0 or the platform error code.
    int SetCategory(Category category, Mode mode, unsigned options);
    int SetCategory(Category category, unsigned options);
    int SetCategory(Category category);
    int SetLegacyMode(Mode mode);
    int SetLegacyBluetoothInput(bool on);
    int SetLegacyOverrideSpeaker(bool speaker);
    int SetPreferredIOBufferDuration(double seconds);
    int SetPreferredSampleRate(double rate);
    int SetActive(bool active);
    int OverrideOutputAudioPort(bool speaker);
    // Null clears the preference; a port not available fails.
    int SetPreferredInput(const AudioPort* port);

    // What the session reports.
    std::optional<AudioRoute> CurrentRoute() const;
    std::vector<AudioPort> AvailableInputs() const;
    bool CanSelectInputs() const;

    struct Settings {
        Category category = CategoryNone;
        Mode mode = ModeDefault;
        unsigned options = 0;
        bool legacyVoiceChat = false, legacyBluetooth = false, legacySpeaker = false;
        double bufferDuration = 0, sampleRate = 0;
        bool active = false, overrideSpeaker = false;
        std::string preferredInput;
    };
    Settings Current() const;

    // Injected failures: the step fails with code until cleared (code 0).
    void Fail(Step step, int code);
    void ClearFailures();

    // The platform's side: ports attached and detached (an external port has
    // an input and an output of the same UID), the route vanishing, an
    // interruption, a reset of the media services.
    void AttachPort(const AudioPort& port);
    void DetachPort(const std::string& uid);
    void SetRouteMissing(bool missing);
    void SetCanSelectInputs(bool can);
    void PostInterruption(AudioInterruptionType type);
    void PostMediaServicesReset();

    // Sound cards: the folder of device nodes ("/dev/snd") and of the cards'
    // descriptions ("/proc/asound"); a card with a "usbid" there is USB.
    // Reads them now and watches the sound folder on the loop.
    void WatchSoundCards(const std::string& soundFolder, const std::string& procFolder);

    // ---- the ringer stream: system sounds ----
    typedef void (*SoundCompletion)(unsigned soundId, void* context);
    // 0 with the id, or AUDIO_SESSION_ERR_NO_FILE.
    int CreateSystemSound(const std::string& path, unsigned* soundId);
    int AddSystemSoundCompletion(unsigned soundId, SoundCompletion completion, void* context);
    void RemoveSystemSoundCompletion(unsigned soundId);
    // Plays the sound once on the route's output; the completion follows
    // the end on the stream's thread. Called from the completion, the sound
    // plays again.
    void PlaySystemSound(unsigned soundId, bool alert);
    void DisposeSystemSound(unsigned soundId);
    // Sounds played to their end so far (any id).
    unsigned SoundsCompleted() const;
    // The PCM the last sound was started on.
    std::string LastSoundPcm() const;

    // ---- the silent looping player ----
    struct Player {
        std::string path;
        int loops = 0;
        double volume = 1;
        bool prepared = false, playing = false;
    };
    // A player's life is the caller's; the session counts those playing.
    std::shared_ptr<Player> CreatePlayer(const std::string& path);

    void IoExec(void* context) override;
    void IoContextNotify(bool readable, bool writable) override;

private:
    struct Sound;
    struct Note {
        enum Kind { Interruption, RouteChange, Reset } kind;
        int value;
    };
    int Failure(Step step) const;
    std::optional<AudioRoute> RouteLocked() const;
    void Post(Note note);
    void PostLocked(Note note);
    void RescanCards();
    void RunSound(Sound* sound);

    mutable std::mutex lock;
    Settings settings;
    std::map<Step, int> failures;
    std::vector<AudioPort> externals;  // in attach order
    bool routeMissing = false;
    bool canSelectInputs = true;

    IIoMux* iomux = nullptr;
    std::vector<UAudioSessionObserver*> observers;
    std::vector<Note> notes;
    bool posted = false;

    std::string soundFolder, procFolder;
    int watchFd = -1;
    std::vector<std::string> cardUids;

    std::map<unsigned, std::unique_ptr<Sound>> sounds;
    unsigned nextSound = 4096;
    unsigned completed = 0;
    std::string lastPcm;
};
