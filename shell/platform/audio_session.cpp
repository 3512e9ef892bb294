/*
 * Models a phone's audio session on Linux: it stores the requested settings, works out the current
 * route from them and from the attached ports, and plays short sounds through ALSA. Route changes
 * and interruptions are queued as notes under the lock and delivered to the observers from the
 * event loop, outside the lock. USB sound cards come and go as ports through an inotify watch and
 * a rescan. Each playing sound has its own thread, which picks its device from the route when
 * playback starts. SetLoop comes before WatchSoundCards, since without a loop the cards are
 * scanned once and notes are dropped.
 */
#include "shell/platform/audio_session.h"

#include <alsa/asoundlib.h>
#include <dirent.h>
#include <errno.h>
#include <sndfile.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "deviceio/platform/linux_audio.h"
#include "runtime/debug.h"

namespace {

const AudioPort MIC = { AudioPortType::BuiltInMic, "Built-In Microphone", "Microphone", false, "" };
const AudioPort RECEIVER = { AudioPortType::BuiltInReceiver, "Built-In Receiver", "Receiver", false, "" };
const AudioPort SPEAKER = { AudioPortType::BuiltInSpeaker, "Built-In Speaker", "Speaker", false, "" };

// Only nodes appearing or vanishing matter; opening or writing to a device node must not cause a
// rescan.
constexpr uint32_t CARD_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// Routes are equal when their port uids match in order; type and name are not compared. Two
// missing routes are equal, a missing and a present one are not.
bool same_route(const std::optional<AudioRoute>& a, const std::optional<AudioRoute>& b)
{
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    auto uids = [](const std::vector<AudioPort>& ports) {
        std::vector<std::string> out;
        for (const AudioPort& p : ports) out.push_back(p.uid);
        return out;
    };
    return uids(a->inputs) == uids(b->inputs) && uids(a->outputs) == uids(b->outputs);
}

// Gives the first line without its newline, cut at 255 characters, or an empty string when the
// file cannot be read.
std::string read_line(const std::string& path)
{
    char buf[256] = "";
    if (FILE* f = fopen(path.c_str(), "r")) {
        if (!fgets(buf, sizeof(buf), f)) buf[0] = 0;
        fclose(f);
    }
    buf[strcspn(buf, "\n")] = 0;
    return buf;
}

}  // namespace

const char* audio_port_type_name(AudioPortType type)
{
    switch (type) {
    case AudioPortType::BuiltInReceiver: return "Receiver";
    case AudioPortType::BuiltInSpeaker: return "Speaker";
    case AudioPortType::BuiltInMic: return "MicrophoneBuiltIn";
    case AudioPortType::HeadsetMic: return "MicrophoneWired";
    case AudioPortType::Headphones: return "Headphones";
    case AudioPortType::CarAudio: return "CarAudio";
    case AudioPortType::USBAudio: return "USBAudio";
    case AudioPortType::BluetoothHFP: return "BluetoothHFP";
    case AudioPortType::BluetoothA2DP: return "BluetoothA2DPOutput";
    case AudioPortType::BluetoothLE: return "BluetoothLE";
    case AudioPortType::AirPlay: return "AirPlay";
    }
    return "";
}

// One loaded sound and its playing thread. The completion, its context and pcm are guarded by the
// session's lock; the three flags are atomic because the playing thread and the callers use them
// without a common lock.
struct AudioSession::Sound {
    std::string path;
    SoundCompletion completion = nullptr;
    void* context = nullptr;
    std::string pcm;
    std::thread thread;
    std::atomic<bool> stop{ false }, again{ false }, running{ false };
};

// Allocated once and never deleted, so no destructor runs at process exit while a sound thread may
// still be using the session.
AudioSession& AudioSession::Shared()
{
    static AudioSession* session = new AudioSession;
    return *session;
}

AudioSession::AudioSession()
{
}

AudioSession::~AudioSession()
{
    SetLoop(nullptr);
    // The ids are copied first because DisposeSystemSound erases from the map being walked.
    std::vector<unsigned> ids;
    for (auto& s : sounds) ids.push_back(s.first);
    for (unsigned id : ids) DisposeSystemSound(id);
}

// Moves the session to another loop, or to none with null. The card watch is closed with the old
// loop and not reopened here, so WatchSoundCards has to be called again. Notes not yet delivered
// are discarded.
void AudioSession::SetLoop(IIoMux* loop)
{
    if (iomux && watchFd >= 0) {
        iomux->FDClose(this);
        watchFd = -1;
    }
    if (iomux) iomux->CancelSetExec(this);
    std::lock_guard<std::mutex> g(lock);
    iomux = loop;
    notes.clear();
    posted = false;
}

// Adding an observer twice has no further effect. The observer list is not under the lock, unlike
// the notes, so it belongs to the loop's thread.
void AudioSession::AddObserver(UAudioSessionObserver* observer)
{
    if (std::find(observers.begin(), observers.end(), observer) == observers.end()) observers.push_back(observer);
}

void AudioSession::RemoveObserver(UAudioSessionObserver* observer)
{
    observers.erase(std::remove(observers.begin(), observers.end(), observer), observers.end());
}

// The caller holds the lock. Gives the error code set through Fail for this step, or 0; the
// setters ask it before they change anything, so a failing step leaves the settings as they were.
int AudioSession::Failure(Step step) const
{
    auto it = failures.find(step);
    return it == failures.end() ? 0 : it->second;
}

// The code stays in force for every later call of the step until it is set to 0 or ClearFailures
// runs.
void AudioSession::Fail(Step step, int code)
{
    std::lock_guard<std::mutex> g(lock);
    if (code)
        failures[step] = code;
    else
        failures.erase(step);
}

void AudioSession::ClearFailures()
{
    std::lock_guard<std::mutex> g(lock);
    failures.clear();
}

int AudioSession::SetCategory(Category category, Mode mode, unsigned options)
{
    std::lock_guard<std::mutex> g(lock);
    if (int err = Failure(Step::CategoryWithMode)) return err;
    settings.category = category;
    settings.mode = mode;
    settings.options = options;
    return 0;
}

// Leaves the mode as it was, unlike the overload that takes one.
int AudioSession::SetCategory(Category category, unsigned options)
{
    std::lock_guard<std::mutex> g(lock);
    if (int err = Failure(Step::CategoryOptions)) return err;
    settings.category = category;
    settings.options = options;
    return 0;
}

// Resets the options to 0 but keeps the mode.
int AudioSession::SetCategory(Category category)
{
    std::lock_guard<std::mutex> g(lock);
    if (int err = Failure(Step::Category)) return err;
    settings.category = category;
    settings.options = 0;
    return 0;
}

int AudioSession::SetLegacyMode(Mode mode)
{
    std::lock_guard<std::mutex> g(lock);
    if (int err = Failure(Step::LegacyMode)) return err;
    // Choosing any other mode here clears the legacy voice chat flag again.
    settings.legacyVoiceChat = mode == ModeVoiceChat;
    settings.mode = mode;
    return 0;
}

int AudioSession::SetLegacyBluetoothInput(bool on)
{
    std::lock_guard<std::mutex> g(lock);
    if (int err = Failure(Step::LegacyBluetooth)) return err;
    settings.legacyBluetooth = on;
    return 0;
}

int AudioSession::SetLegacyOverrideSpeaker(bool speaker)
{
    std::lock_guard<std::mutex> g(lock);
    if (int err = Failure(Step::LegacyOverride)) return err;
    // The route is computed before and after the change, and observers hear of it only if it
    // differs. With the other speaker override already on, for instance, the output is the
    // loudspeaker both times and no note is posted.
    auto before = RouteLocked();
    settings.legacySpeaker = speaker;
    if (!same_route(before, RouteLocked())) PostLocked({ Note::RouteChange, int(AudioRouteChangeReason::Override) });
    return 0;
}

int AudioSession::SetPreferredIOBufferDuration(double seconds)
{
    std::lock_guard<std::mutex> g(lock);
    if (int err = Failure(Step::BufferDuration)) return err;
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(seconds > 0)) return AUDIO_SESSION_ERR_BAD_PARAM;
    settings.bufferDuration = seconds;
    return 0;
}

int AudioSession::SetPreferredSampleRate(double rate)
{
    std::lock_guard<std::mutex> g(lock);
    if (int err = Failure(Step::SampleRate)) return err;
    if (!(rate > 0)) return AUDIO_SESSION_ERR_BAD_PARAM;
    settings.sampleRate = rate;
    return 0;
}

int AudioSession::SetActive(bool active)
{
    std::lock_guard<std::mutex> g(lock);
    // Activation and deactivation have separate failure codes, so one can be made to fail while
    // the other works.
    if (int err = Failure(active ? Step::Activate : Step::Deactivate)) return err;
    settings.active = active;
    return 0;
}

int AudioSession::OverrideOutputAudioPort(bool speaker)
{
    std::lock_guard<std::mutex> g(lock);
    if (int err = Failure(Step::OverrideOutput)) return err;
    auto before = RouteLocked();
    settings.overrideSpeaker = speaker;
    if (!same_route(before, RouteLocked())) PostLocked({ Note::RouteChange, int(AudioRouteChangeReason::Override) });
    return 0;
}

// Null clears the preference and leaves a loudspeaker override alone. A port must be the built-in
// microphone or one that is attached now; anything else is refused before the settings change.
int AudioSession::SetPreferredInput(const AudioPort* port)
{
    std::lock_guard<std::mutex> g(lock);
    if (int err = Failure(Step::PreferredInput)) return err;
    if (port && port->uid != MIC.uid
        && std::none_of(externals.begin(), externals.end(), [&](const AudioPort& p) { return p.uid == port->uid; }))
        return AUDIO_SESSION_ERR_BAD_PARAM;
    auto before = RouteLocked();
    settings.preferredInput = port ? port->uid : "";
    // Choosing an input ends a loudspeaker override, as the platform's does.
    if (port) settings.overrideSpeaker = settings.legacySpeaker = false;
    if (!same_route(before, RouteLocked())) PostLocked({ Note::RouteChange, int(AudioRouteChangeReason::Unknown) });
    return 0;
}

// The caller holds the lock. The first match decides: a missing route, a loudspeaker override, the
// preferred input, the port attached last, and finally the built-in microphone and receiver.
std::optional<AudioRoute> AudioSession::RouteLocked() const
{
    if (routeMissing) return std::nullopt;
    AudioRoute route;
    if (settings.overrideSpeaker || settings.legacySpeaker) {
        route.inputs = { MIC };
        route.outputs = { SPEAKER };
        return route;
    }
    const AudioPort* external = nullptr;
    if (!settings.preferredInput.empty()) {
        for (const AudioPort& p : externals)
            if (p.uid == settings.preferredInput) external = &p;
        // Preferring the built-in microphone also sends the sound to the receiver, even with a
        // headset attached.
        if (!external && settings.preferredInput == MIC.uid) {
            route.inputs = { MIC };
            route.outputs = { RECEIVER };
            return route;
        }
    }
    // The port attached last takes the route, as a plugged device does.
    if (!external && !externals.empty()) external = &externals.back();
    if (!external) {
        route.inputs = { MIC };
        route.outputs = { RECEIVER };
    }
    else if (external->type == AudioPortType::Headphones || external->type == AudioPortType::BluetoothA2DP
             || external->type == AudioPortType::AirPlay) {
        // These port types only play, so the built-in microphone stays the input.
        route.inputs = { MIC };
        route.outputs = { *external };
    }
    else {
        route.inputs = { *external };
        AudioPort out = *external;
        // A wired headset is attached as one port of microphone type; its output side is shown as
        // headphones with the same uid.
        if (out.type == AudioPortType::HeadsetMic) out.type = AudioPortType::Headphones;
        route.outputs = { out };
    }
    return route;
}

std::optional<AudioRoute> AudioSession::CurrentRoute() const
{
    std::lock_guard<std::mutex> g(lock);
    return RouteLocked();
}

// The built-in microphone comes first, then the attached ports that can record, in the order they
// were attached.
std::vector<AudioPort> AudioSession::AvailableInputs() const
{
    std::lock_guard<std::mutex> g(lock);
    std::vector<AudioPort> out = { MIC };
    for (const AudioPort& p : externals) {
        if (p.type == AudioPortType::Headphones || p.type == AudioPortType::BluetoothA2DP
            || p.type == AudioPortType::AirPlay)
            continue;
        out.push_back(p);
    }
    return out;
}

bool AudioSession::CanSelectInputs() const
{
    std::lock_guard<std::mutex> g(lock);
    return canSelectInputs;
}

AudioSession::Settings AudioSession::Current() const
{
    std::lock_guard<std::mutex> g(lock);
    return settings;
}

// Attaching a uid again replaces the old entry and moves it to the end, where RouteLocked looks
// for the latest device. The note is posted even if an override keeps the route unchanged.
void AudioSession::AttachPort(const AudioPort& port)
{
    std::lock_guard<std::mutex> g(lock);
    externals.erase(
        std::remove_if(externals.begin(), externals.end(), [&](const AudioPort& p) { return p.uid == port.uid; }),
        externals.end());
    externals.push_back(port);
    PostLocked({ Note::RouteChange, int(AudioRouteChangeReason::NewDeviceAvailable) });
}

void AudioSession::DetachPort(const std::string& uid)
{
    std::lock_guard<std::mutex> g(lock);
    size_t before = externals.size();
    externals.erase(
        std::remove_if(externals.begin(), externals.end(), [&](const AudioPort& p) { return p.uid == uid; }),
        externals.end());
    if (externals.size() == before) return;
    // A preference for a port that is gone would otherwise take effect again by itself when the
    // same uid came back.
    if (settings.preferredInput == uid) settings.preferredInput.clear();
    PostLocked({ Note::RouteChange, int(AudioRouteChangeReason::OldDeviceUnavailable) });
}

void AudioSession::SetRouteMissing(bool missing)
{
    std::lock_guard<std::mutex> g(lock);
    routeMissing = missing;
}

void AudioSession::SetCanSelectInputs(bool can)
{
    std::lock_guard<std::mutex> g(lock);
    canSelectInputs = can;
}

void AudioSession::PostInterruption(AudioInterruptionType type)
{
    Post({ Note::Interruption, int(type) });
}

void AudioSession::PostMediaServicesReset()
{
    Post({ Note::Reset, 0 });
}

void AudioSession::Post(Note note)
{
    std::lock_guard<std::mutex> g(lock);
    PostLocked(note);
}

// The caller holds the lock. Many notes share one scheduled run: only the first asks the loop for
// IoExec, and posted stays set until that run takes the queue.
void AudioSession::PostLocked(Note note)
{
    if (!iomux) return;
    notes.push_back(note);
    if (posted) return;
    posted = true;
    iomux->SetExecLocked(this, nullptr);
}

void AudioSession::IoExec(void*)
{
    std::vector<Note> now;
    {
        std::lock_guard<std::mutex> g(lock);
        // The queue is taken and posted cleared in one locked step, so a note arriving during
        // delivery schedules a run of its own. The lock is released before the observers are
        // called because it is not recursive and they may call back into the session.
        now.swap(notes);
        posted = false;
    }
    for (const Note& n : now) {
        // An observer may remove itself (or another) while notified.
        std::vector<UAudioSessionObserver*> list = observers;
        for (UAudioSessionObserver* o : list) {
            // The copy may hold an observer removed by an earlier one in this round; it must not
            // be called any more.
            if (std::find(observers.begin(), observers.end(), o) == observers.end()) continue;
            switch (n.kind) {
            case Note::Interruption: o->AudioSessionInterruption(n.value); break;
            case Note::RouteChange: o->AudioSessionRouteChange(AudioRouteChangeReason(n.value)); break;
            case Note::Reset: o->AudioSessionMediaServicesReset(); break;
            }
        }
    }
}

// ---- sound cards ----

void AudioSession::WatchSoundCards(const std::string& sounds, const std::string& proc)
{
    if (iomux && watchFd >= 0) {
        iomux->FDClose(this);
        watchFd = -1;
    }
    soundFolder = sounds;
    procFolder = proc;
    if (iomux) {
        int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // The watch starts before the scan below, so a card plugged in between the two is not
        // missed. If the watch fails, the cards present now are still found.
        if (fd < 0 || inotify_add_watch(fd, soundFolder.c_str(), CARD_EVENTS) < 0) {
            debug->printf("ios: cannot watch %s: %s", soundFolder.c_str(), strerror(errno));
            if (fd >= 0) close(fd);
        }
        else {
            watchFd = fd;
            iomux->FDAdd(fd, this, false);
        }
    }
    RescanCards();
}

void AudioSession::IoContextNotify(bool, bool)
{
    // A card brings several nodes at once: one look after draining covers
    // them all.
    alignas(struct inotify_event) char buf[4096];
    bool any = false;
    while (read(watchFd, buf, sizeof(buf)) > 0) any = true;
    if (any) RescanCards();
}

// Must run without the lock, since AttachPort and DetachPort take it. Only uids found by an
// earlier scan are detached, so ports attached by other callers stay.
void AudioSession::RescanCards()
{
    std::set<int> cards;
    if (DIR* d = opendir(soundFolder.c_str())) {
        while (struct dirent* e = readdir(d)) {
            int card, device;
            char direction;
            // "pcmC1D0c" gives card 1, device 0 and direction c, a capture stream, and is kept;
            // "pcmC1D0p" is playback and is passed over. The set folds several capture devices of
            // a card into one entry.
            if (sscanf(e->d_name, "pcmC%dD%d%c", &card, &device, &direction) == 3 && direction == 'c' && card >= 0)
                cards.insert(card);
        }
        closedir(d);
    }
    std::vector<AudioPort> now;
    for (int card : cards) {
        std::string base = procFolder + "/card" + std::to_string(card);
        // Only USB audio cards have a usbid file in their proc folder, so built-in cards are left
        // out here.
        if (access((base + "/usbid").c_str(), F_OK) != 0) continue;
        AudioPort p;
        p.type = AudioPortType::USBAudio;
        p.uid = "hw:" + std::to_string(card);
        p.name = read_line(base + "/id");
        if (p.name.empty()) p.name = p.uid;
        // The plughw device converts rate and format, so a sound file need not match what the card
        // supports. Card 1 gives "plughw:1".
        p.pcm = "plughw:" + std::to_string(card);
        now.push_back(p);
    }
    std::vector<std::string> uids;
    for (const AudioPort& p : now) uids.push_back(p.uid);
    for (const std::string& old : cardUids)
        if (std::find(uids.begin(), uids.end(), old) == uids.end()) DetachPort(old);
    // Cards are walked in rising number, so of two new ones the higher is attached last and takes
    // the route.
    for (const AudioPort& p : now)
        if (std::find(cardUids.begin(), cardUids.end(), p.uid) == cardUids.end()) AttachPort(p);
    cardUids = uids;
}

// ---- the ringer stream ----

int AudioSession::CreateSystemSound(const std::string& path, unsigned* soundId)
{
    SF_INFO info = {};
    // Opened only to check that the file is readable as sound; RunSound opens it again. On failure
    // soundId is not written.
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return AUDIO_SESSION_ERR_NO_FILE;
    sf_close(f);
    std::lock_guard<std::mutex> g(lock);
    unsigned id = nextSound++;
    sounds[id].reset(new Sound);
    sounds[id]->path = path;
    *soundId = id;
    return 0;
}

// The completion is called on the sound's own playing thread, not on the event loop.
int AudioSession::AddSystemSoundCompletion(unsigned soundId, SoundCompletion completion, void* context)
{
    std::lock_guard<std::mutex> g(lock);
    if (int err = Failure(Step::SoundCompletion)) return err;
    auto it = sounds.find(soundId);
    if (it == sounds.end()) return AUDIO_SESSION_ERR_BAD_PARAM;
    it->second->completion = completion;
    it->second->context = context;
    return 0;
}

void AudioSession::RemoveSystemSoundCompletion(unsigned soundId)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = sounds.find(soundId);
    if (it != sounds.end()) it->second->completion = nullptr;
}

void AudioSession::PlaySystemSound(unsigned soundId, bool)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = sounds.find(soundId);
    if (it == sounds.end()) return;
    Sound* s = it->second.get();
    auto route = RouteLocked();
    // Built-in ports have no PCM name, so with them, or with no route, ALSA's default device is
    // used.
    s->pcm = route && !route->outputs.empty() && !route->outputs[0].pcm.empty() ? route->outputs[0].pcm : "default";
    lastPcm = s->pcm;
    if (s->running) {
        // From the completion (or while playing): one more pass.
        s->again = true;
        return;
    }
    // The earlier thread must be joined before its object is assigned again. Doing so under the
    // lock cannot deadlock: clearing running is the last thing RunSound does, and it takes no lock
    // after that.
    if (s->thread.joinable()) s->thread.join();
    // Set before the thread starts, so that a second call at once asks for another pass instead of
    // starting a second thread.
    s->running = true;
    s->thread = std::thread([this, s] { RunSound(s); });
}

void AudioSession::RunSound(Sound* s)
{
    // The stream stays open while the sound plays again from its completion,
    // so that a repeating tone has no gap.
    std::string pcmName;
    {
        std::lock_guard<std::mutex> g(lock);
        // Copied once for all passes: a route change during playback counts from the next start of
        // the thread.
        pcmName = s->pcm;
    }
    SF_INFO info = {};
    SNDFILE* f = sf_open(s->path.c_str(), SFM_READ, &info);
    snd_pcm_t* pcm = nullptr;
    linux_alsa_errors_to_trace();
    int err = f ? snd_pcm_open(&pcm, pcmName.c_str(), SND_PCM_STREAM_PLAYBACK, 0) : -ENOENT;
    if (err >= 0)
        err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, unsigned(info.channels),
                                 unsigned(info.samplerate), 1, 200000);
    if (err < 0) debug->printf("ios: cannot play %s on %s: %s", s->path.c_str(), pcmName.c_str(), snd_strerror(err));
    // Runs one pass per turn. A sound that could not be opened skips the playing but still counts
    // as completed and calls its completion.
    do {
        // Cleared before playing, so a request made during the pass or from the completion leads
        // to one more; several requests in one pass count as one.
        s->again = false;
        if (err >= 0) {
            std::vector<short> buf(1024 * unsigned(info.channels));
            sf_seek(f, 0, SEEK_SET);
            while (!s->stop) {
                sf_count_t got = sf_readf_short(f, buf.data(), 1024);
                if (got <= 0) break;
                snd_pcm_sframes_t put = snd_pcm_writei(pcm, buf.data(), snd_pcm_uframes_t(got));
                // An underrun is recovered and playback goes on with the next block; any error
                // that cannot be recovered ends the pass.
                if (put < 0 && snd_pcm_recover(pcm, int(put), 1) < 0) break;
            }
        }
        if (s->stop) break;
        SoundCompletion completion;
        void* context;
        unsigned id = 0;
        {
            std::lock_guard<std::mutex> g(lock);
            completed++;
            completion = s->completion;
            context = s->context;
            // The id is looked up afresh: if the sound has been disposed meanwhile it is no longer
            // in the map, id stays 0 and the completion is not called.
            for (auto& e : sounds)
                if (e.second.get() == s) id = e.first;
        }
        // Called without the lock, because the completion may play or dispose the sound, and both
        // take it.
        if (completion && id) completion(id, context);
    } while (s->again && !s->stop);
    if (pcm) {
        // Lets the buffered end of the sound be heard; after a stop it is cut off instead, so the
        // disposer does not wait for it.
        if (!s->stop) snd_pcm_drain(pcm);
        snd_pcm_close(pcm);
    }
    if (f) sf_close(f);
    s->running = false;
}

// Takes the sound out of the map under the lock but joins outside it, since the playing thread
// needs the lock to finish its pass. The caller waits until the thread has ended, at most about
// one block once stop is seen.
void AudioSession::DisposeSystemSound(unsigned soundId)
{
    std::unique_ptr<Sound> s;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = sounds.find(soundId);
        if (it == sounds.end()) return;
        s = std::move(it->second);
        sounds.erase(it);
    }
    s->stop = true;
    if (s->thread.joinable()) {
        if (s->thread.get_id() == std::this_thread::get_id()) {
            // Disposed from its own completion: the thread ends by itself.
            s->thread.detach();
            // RunSound still reads the flags and closes the stream after the completion returns,
            // so the Sound must not be freed here.
            s.release();
            return;
        }
        s->thread.join();
    }
}

// Counts finished passes over all sounds, so a sound repeated three times adds three; stopped
// passes are not counted.
unsigned AudioSession::SoundsCompleted() const
{
    std::lock_guard<std::mutex> g(lock);
    return completed;
}

// The device chosen by the latest PlaySystemSound call, whether or not it could be opened.
std::string AudioSession::LastSoundPcm() const
{
    std::lock_guard<std::mutex> g(lock);
    return lastPcm;
}

// Only stores the path; the file is not opened or checked here, so a bad path gives no error at
// this point.
std::shared_ptr<AudioSession::Player> AudioSession::CreatePlayer(const std::string& path)
{
    auto p = std::make_shared<Player>();
    p->path = path;
    return p;
}
