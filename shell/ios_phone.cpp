/*
 * Connects device I/O's function table to an AudioSession: session set-up, device choice, route
 * reports and tones. The table functions carry no object, so they find it through a global
 * instance pointer. Fields shared between threads are kept under a mutex, while work for the main
 * loop is queued with OnMain and run in order by IoExec. A chosen device is stored, applied on the
 * loop by setAudioSessionDevice_ and applied again on each activation; route changes come back
 * through handleRouteChange and a short timer. Tones leave category and speaker alone while a
 * session is in use.
 */
#include "shell/ios_phone.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include "bridge/ios_data.h"
#include "bridge/ios_event.h"
#include "bridge/ios_forms.h"
#include "bridge/ios_tables.h"
#include "shell/phone_ios_state.h"
#include "deviceio/platform/linux_audio.h"
#include "runtime/debug.h"

namespace {

// These four names serve as device ids: they are handed out by get_devices, stored as the
// selection and compared as text, so they must stay the same everywhere.
constexpr const char* HANDSET = "Handset";
constexpr const char* HANDSFREE = "Handsfree";
constexpr const char* HEADSET = "Headset";
constexpr const char* DEFAULT = "Default";
constexpr const char* FILE_SCHEME = "file://";
constexpr unsigned ROUTE_REPORT_MS = 100;
// The longer wait after a return to the built-in microphone; audioRouteReportDelayed keeps route
// notifications from shortening it to 100 ms.
constexpr unsigned ROUTE_REPORT_SELECTED_MS = 1000;
constexpr unsigned RESET_WAIT_MS = 25;
constexpr size_t TITLE_MAX = 255;
constexpr const char* SILENT_RINGTONE = "silent_ringtone.mp3";

// Points to the most recently made IosPhone, or to none.
std::atomic<IosPhone*> instance{ nullptr };

std::string describe(const std::optional<AudioRoute>& route)
{
    if (!route) return "(null)";
    std::string out = "inputs";
    for (const AudioPort& p : route->inputs) out += " " + p.uid;
    out += " outputs";
    for (const AudioPort& p : route->outputs) out += " " + p.uid;
    return out;
}

bool loudspeaker_route(const AudioRoute& route)
{
    // The same test by which CurrentDeviceName says "Handsfree": a loudspeaker among the outputs
    // and the built-in microphone as first input.
    bool speaker = std::any_of(route.outputs.begin(), route.outputs.end(),
                               [](const AudioPort& p) { return p.type == AudioPortType::BuiltInSpeaker; });
    return speaker && !route.inputs.empty() && route.inputs[0].type == AudioPortType::BuiltInMic;
}

// The base name: between the last "/" and the last ".".
std::string base_name(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only the last dot counts, so "Bell.v2.mp3" gives "Bell.v2"; a name without a dot is kept
    // whole.
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::vector<std::string> list_folder(const std::string& dir, bool skipMak)
{
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list, just like an empty one.
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            // Leaves out "." and ".." along with hidden files.
            if (n.empty() || n[0] == '.') continue;
            // The callers ask for this in the bundle's folders but not in the documents.
            if (skipMak && n.size() >= 4 && n.compare(n.size() - 4, 4, ".mak") == 0) continue;
            names.push_back(n);
        }
        closedir(d);
    }
    // The platform lists a folder in name order.
    std::sort(names.begin(), names.end());
    return names;
}

// A matching entry of dir (or the first without a name); empty for none.
std::string match_in(const std::string& dir, const std::string* name, bool skipMak)
{
    // The list is sorted, so of "Bell.mp3" and "Bell.wav" the first one is taken, whatever order
    // the disk returns.
    for (const std::string& n : list_folder(dir, skipMak))
        if (!name || base_name(n) == *name) return dir + "/" + n;
    return "";
}

// Whether path lies inside the folder root (both resolved).
bool inside(const std::string& root, const std::string& path)
{
    char r[PATH_MAX], p[PATH_MAX];
    // realpath resolves ".." and symbolic links before the comparison. It fails for a path that
    // does not exist, so a missing file counts as outside.
    if (root.empty() || !realpath(root.c_str(), r) || !realpath(path.c_str(), p)) return false;
    size_t n = strlen(r);
    // The slash after the prefix matters: with the root "/a/docs" the path "/a/docs2/x" shares the
    // prefix but is not inside. The root itself is not inside either.
    return strncmp(p, r, n) == 0 && p[n] == '/';
}

// Device I/O's table entries.
int shell_setup(unsigned frames, unsigned rate)
{
    // Without an instance the functions do nothing, and those with a result return 0, which the
    // caller reads as success.
    IosPhone* p = IosPhone::Instance();
    return p ? p->setup_audio_session(frames, rate) : 0;
}
int shell_start(unsigned frames, unsigned rate)
{
    IosPhone* p = IosPhone::Instance();
    return p ? p->start_audio_session(frames, rate) : 0;
}
int shell_deactivate()
{
    IosPhone* p = IosPhone::Instance();
    return p ? p->deactivate_audio_session() : 0;
}
void shell_activated(int on)
{
    if (IosPhone* p = IosPhone::Instance()) p->set_audio_session_activated(on != 0);
}
void shell_handler(ios_devices_changed_callback fn, void* context)
{
    if (IosPhone* p = IosPhone::Instance()) p->set_devices_changed_handler(fn, context);
}
void shell_devices(ios_device_callback fn, void* user)
{
    if (IosPhone* p = IosPhone::Instance()) p->get_devices(fn, user);
}
void shell_set_device(const char* name)
{
    if (IosPhone* p = IosPhone::Instance()) p->set_device(name);
}
void shell_ringtone(const char*, const char* tone, int alert)
{
    if (IosPhone* p = IosPhone::Instance()) p->play_ringtone(tone, alert);
}
void shell_tone(const char*, const char* tone, int alert)
{
    if (IosPhone* p = IosPhone::Instance()) p->play_notification_tone(tone, alert);
}
void shell_stop()
{
    if (IosPhone* p = IosPhone::Instance()) p->stop_ringtone();
}

}  // namespace

// Orders external ports by preference: the type decides first, and voice processing only breaks
// the tie within a type. Thus USB without it (7) still beats hands-free Bluetooth with it (6).
// Rank 0 means not selectable as an external device; wired headset ports fall there, and
// headset_present looks for them separately.
unsigned ios_phone_port_rank(const AudioPort* port)
{
    if (!port) return 0;
    bool v = port->voiceProcessing;
    switch (port->type) {
    case AudioPortType::CarAudio: return v ? 10 : 9;
    case AudioPortType::USBAudio: return v ? 8 : 7;
    case AudioPortType::BluetoothHFP: return v ? 6 : 5;
    case AudioPortType::BluetoothA2DP: return v ? 4 : 3;
    case AudioPortType::BluetoothLE: return v ? 2 : 1;
    default: return 0;
    }
}

IosPhone::IosPhone(IIoMux* iomux, UIosPhone* user, AudioSession& session)
    : iomux(iomux), user(user), session(session), routeReport(iomux, this)
{
    instance.store(this);
}

// The order matters. The table and the instance pointer go first so that no new calls come in.
// stop_ringtone still queues work that captures this object, so the queued run is cancelled last.
IosPhone::~IosPhone()
{
    Uninstall();
    IosPhone* self = this;
    // Clears the pointer only if it still names this object; a newer instance stays in place.
    instance.compare_exchange_strong(self, nullptr);
    stop_ringtone();
    session.RemoveObserver(this);
    iomux->CancelSetExec(this);
}

IosPhone* IosPhone::Instance()
{
    return instance.load();
}

void IosPhone::SetPaths(const std::string& docs, const std::string& bundleFolder)
{
    std::lock_guard<std::mutex> g(lock);
    documents = docs;
    bundle = bundleFolder;
}

void IosPhone::SetRingInHeadset(bool on)
{
    std::lock_guard<std::mutex> g(lock);
    ringInHeadset = on;
}

void IosPhone::StartSession(const std::string& soundFolder, const std::string& procFolder)
{
    session.SetLoop(iomux);
    session.WatchSoundCards(soundFolder, procFolder);
}

void IosPhone::FillShell(IosShell& s)
{
    s.phone_get_devices = shell_devices;
    s.phone_set_devices_changed_handler = shell_handler;
    s.phone_setup_audio_session = shell_setup;
    s.phone_start_audio_session = shell_start;
    s.phone_deactivate_audio_session = shell_deactivate;
    s.phone_set_device = shell_set_device;
    s.phone_set_audio_session_activated = shell_activated;
    s.phone_play_ringtone = shell_ringtone;
    s.phone_play_notification_tone = shell_tone;
    s.phone_stop_ringtone = shell_stop;
}

void IosPhone::Install()
{
    // previousShell doubles as the mark that this table is installed, so a second call does not
    // copy its own table.
    if (previousShell) return;
    previousShell = ios_shell();
    // Starts from a copy of the current table, so entries that FillShell does not set keep working
    // as before.
    shell = *previousShell;
    FillShell(shell);
    ios_shell_install(&shell);
}

void IosPhone::Uninstall()
{
    if (!previousShell) return;
    // The old table returns only if this one is still current; a table installed later by someone
    // else is left alone. The default Linux table is restored by passing null.
    if (ios_shell() == &shell) ios_shell_install(previousShell == ios_shell_linux() ? nullptr : previousShell);
    previousShell = nullptr;
}

// Runs fn later on the main loop, after everything queued before it. Callers rely on that order,
// for example when one tone replaces another.
void IosPhone::OnMain(std::function<void()> fn)
{
    std::lock_guard<std::mutex> g(lock);
    mainQueue.push_back(std::move(fn));
    // One posted run empties the whole queue, so further entries need no run of their own.
    if (mainPosted) return;
    mainPosted = true;
    iomux->SetExecLocked(this, nullptr);
}

void IosPhone::IoExec(void*)
{
    std::vector<std::function<void()>> now;
    {
        std::lock_guard<std::mutex> g(lock);
        // The queue is taken over under the lock but run outside it, because the functions may
        // take the same lock or call OnMain again. With mainPosted cleared here, anything they add
        // posts a new run.
        now.swap(mainQueue);
        mainPosted = false;
    }
    for (auto& fn : now) fn();
}

// ---- session set-up and activation ----

int IosPhone::setup_audio_session(unsigned frames, unsigned rate)
{
    OnMain([this] {
        // Makes the first route of the new session count as unreported, even if the device name
        // has not changed.
        audioRouteReported = false;
        user->IosPhoneAudioFocus(0);
    });
    // Tries the full request first, then without the voice chat mode and A2DP, then without
    // options. Only a failure of all three ends the set-up.
    int err = session.SetCategory(AudioSession::CategoryPlayAndRecord, AudioSession::ModeVoiceChat,
                                  AudioSession::OPTION_ALLOW_BLUETOOTH | AudioSession::OPTION_ALLOW_BLUETOOTH_A2DP);
    if (err) err = session.SetCategory(AudioSession::CategoryPlayAndRecord, AudioSession::OPTION_ALLOW_BLUETOOTH);
    if (err) err = session.SetCategory(AudioSession::CategoryPlayAndRecord);
    if (err) {
        debug->printf("Couldn't set audio session category %d", err);
        return err;
    }
    // Sets the mode separately, since the two fallback categories above do not carry one. From
    // here on each error ends the set-up.
    if ((err = session.SetLegacyMode(AudioSession::ModeVoiceChat))) {
        debug->printf("Couldn't set VoiceChat on audio session %d", err);
        return err;
    }
    if ((err = session.SetLegacyBluetoothInput(true))) {
        debug->printf("Couldn't enable Bluetooth on audio session %d", err);
        return err;
    }
    // The frame count is turned into seconds at 8000 frames a second, whatever the rate: 160
    // frames give 0.02 s.
    if ((err = session.SetPreferredIOBufferDuration(frames / 8000.0))) {
        debug->printf("Couldn't set audio session interval %d", err);
        return err;
    }
    if ((err = session.SetPreferredSampleRate(rate))) {
        debug->printf("Couldn't set audio session sample rate %d", err);
        return err;
    }
    // Reached only when every step has succeeded, so a failed set-up adds no observer.
    OnMain([this] { session.AddObserver(this); });
    return 0;
}

int IosPhone::activate_audio_session()
{
    if (int err = session.SetActive(true)) {
        debug->printf("Couldn't set audio session active %d", err);
        return err;
    }
    std::string device;
    {
        std::lock_guard<std::mutex> g(lock);
        sessionActive = true;
        // Read together with the flag change under one lock, so the device applied below is the
        // one selected at activation.
        device = selectedDevice;
    }
    OnMain([this] {
        audioSessionActive = true;
        user->IosPhoneSessionActive(1);
    });
    // A device chosen before the session was active is applied now. Its queued work comes after
    // the active report above.
    set_device(device.c_str());
    return 0;
}

int IosPhone::start_audio_session(unsigned frames, unsigned rate)
{
    int err = setup_audio_session(frames, rate);
    return err ? err : activate_audio_session();
}

int IosPhone::deactivate_audio_session()
{
    // On failure the flags stay as they are and the session still counts as in use.
    if (int err = session.SetActive(false)) {
        debug->printf("Couldn't set audio session inactive %d", err);
        return err;
    }
    {
        std::lock_guard<std::mutex> g(lock);
        sessionActive = false;
    }
    OnMain([this] {
        audioSessionActive = false;
        user->IosPhoneSessionActive(0);
    });
    return 0;
}

void IosPhone::set_audio_session_activated(bool activated)
{
    {
        std::lock_guard<std::mutex> g(lock);
        // The state is kept twice: this copy under the lock for SessionInUse, the other one for
        // code on the main loop.
        sessionActivated = activated;
    }
    OnMain([this, activated] { audioSessionActivated = activated; });
}

bool IosPhone::SessionInUse()
{
    std::lock_guard<std::mutex> g(lock);
    // Either an activation made here or one reported from outside is enough. PlayTone and
    // stop_ringtone check this before they touch the category or the speaker.
    return sessionActive || sessionActivated;
}

void IosPhone::set_devices_changed_handler(ios_devices_changed_callback handler, void* context)
{
    std::lock_guard<std::mutex> g(lock);
    // Function and context change under one lock, so handleRouteChange cannot pair a new function
    // with an old context.
    devicesChangedHandler = handler;
    devicesChangedContext = context;
}

// ---- devices and routes ----

std::string IosPhone::CurrentDeviceName()
{
    // Without a route the answer is "Handset", as it is for a route that matches none of the tests
    // below.
    auto route = session.CurrentRoute();
    if (!route) return HANDSET;
    // Where inputs can be selected a port is named by its uid; otherwise every external port is
    // just "Headset", matching what get_devices offers.
    bool single = session.CanSelectInputs();
    std::string name = HANDSET;
    for (const AudioPort& p : route->inputs)
        if (ios_phone_port_rank(&p) > 0) name = single ? p.uid : HEADSET;
    // Outputs are looked at after inputs and overwrite the name, and within each list the last
    // match wins. Built-in microphone with loudspeaker therefore gives "Handsfree".
    for (const AudioPort& p : route->outputs) {
        if (ios_phone_port_rank(&p) > 0)
            name = single ? p.uid : HEADSET;
        else if (p.type == AudioPortType::BuiltInSpeaker && !route->inputs.empty()
                 && route->inputs[0].type == AudioPortType::BuiltInMic)
            name = HANDSFREE;
    }
    return name;
}

std::string IosPhone::SelectedDevice()
{
    std::lock_guard<std::mutex> g(lock);
    return selectedDevice;
}

unsigned IosPhone::ToneSoundId()
{
    std::lock_guard<std::mutex> g(lock);
    return toneSoundId;
}

void IosPhone::get_devices(ios_device_callback callback, void* user)
{
    // The two built-in devices are listed first, whatever the route is.
    callback(user, HANDSET, HANDSET, 0, 0, 1);
    callback(user, HANDSFREE, HANDSFREE, 1, 0, 1);
    // Without input selection one general headset entry is offered, whether or not one is
    // connected.
    if (!session.CanSelectInputs()) {
        callback(user, HEADSET, HEADSET, 0, 1, 1);
        return;
    }
    std::vector<AudioPort> inputs = session.AvailableInputs();
    // Starts above every possible rank, so the first pass finds the highest. Inputs ranked 5, 8
    // and 5 come out as 8, then both 5s in list order; the next pass finds rank 0 and ends the
    // loop.
    unsigned previous = UINT_MAX, index = 0;
    for (;;) {
        // The highest rank below the previous one; equal ranks in list order.
        unsigned rank = 0;
        for (const AudioPort& p : inputs) {
            unsigned r = ios_phone_port_rank(&p);
            if (r < previous && r > rank) rank = r;
        }
        if (rank == 0) break;
        for (const AudioPort& p : inputs) {
            if (ios_phone_port_rank(&p) != rank) continue;
            debug->printf("getAudioSessionDevices[%u] %s %s %s %u", index++, p.uid.c_str(), p.name.c_str(),
                          audio_port_type_name(p.type), unsigned(p.voiceProcessing));
            // Car audio counts as fit for voice even when the port does not report voice
            // processing.
            int voice = p.voiceProcessing || p.type == AudioPortType::CarAudio ? 1 : 0;
            callback(user, p.uid.c_str(), p.name.c_str(), 0, 1, voice);
        }
        previous = rank;
    }
}

int IosPhone::set_device(const char* name)
{
    // The new copy is in place before the old one goes, so re-applying the
    // stored name (activation) keeps it intact.
    std::string copy = name ? name : "";
    {
        std::lock_guard<std::mutex> g(lock);
        // Only the name is stored here. The route changes later on the loop, so the result is 0
        // even if that fails; errors are only logged.
        selectedDevice = copy;
        selected = true;
    }
    OnMain([this, copy] { setAudioSessionDevice_(copy); });
    return 0;
}

void IosPhone::setAudioSessionDevice_(const std::string& requested)
{
    // Taken before anything changes, because the decisions below compare the request with the
    // device in use at the start.
    std::string current = CurrentDeviceName();
    auto route = session.CurrentRoute();
    bool builtinRequested = requested == HANDSET || requested == HANDSFREE;
    bool currentExternal = current != HANDSET && current != HANDSFREE;

    // The speaker override is released before an input is chosen, and for "Handsfree" it is taken
    // only at the very end, after the input.
    if (requested != HANDSFREE && current == HANDSFREE) {
        session.SetLegacyOverrideSpeaker(false);
        if (int err = session.OverrideOutputAudioPort(false)) debug->printf("Couldn't set speakerphone %u %d", 0u, err);
    }

    std::optional<AudioPort> candidate;
    // Without a route no input is chosen, but the speaker override before and after this block
    // still applies.
    if (route) {
        std::vector<AudioPort> available = session.AvailableInputs();
        // Outputs, then inputs of the route, then the available inputs;
        // the scan remembers where it found the candidate.
        std::vector<AudioPort> scan = route->outputs;
        scan.insert(scan.end(), route->inputs.begin(), route->inputs.end());
        size_t availableStart = scan.size();
        scan.insert(scan.end(), available.begin(), available.end());
        size_t at = 0;
        // Keeps the best port seen so far. A port with the requested uid beats any rank, and a
        // later one with that uid replaces it. Until one is found the higher rank wins and the
        // first of equals stays. If the requested device is gone, ports ranked 5 and 8 leave the
        // one with 8.
        auto consider = [&](const AudioPort& p, size_t i) {
            if (p.uid == requested) {
                candidate = p;
                at = i;
            }
            else if ((!candidate || candidate->uid != requested)
                     && ios_phone_port_rank(&p) > ios_phone_port_rank(candidate ? &*candidate : nullptr)) {
                candidate = p;
                at = i;
            }
        };
        if (!builtinRequested)
            for (size_t i = 0; i < scan.size(); i++) consider(scan[i], i);

        bool setInput;
        const AudioPort* input = nullptr;
        std::optional<AudioPort> mic;
        if (builtinRequested) {
            // The microphone is set only when coming from an external device. Between "Handset"
            // and "Handsfree" the speaker override alone makes the change.
            setInput = currentExternal;
            for (const AudioPort& p : available)
                if (p.type == AudioPortType::BuiltInMic) mic = p;
            if (mic) input = &*mic;
        }
        else if (currentExternal) {
            // From one external device to another only an exact match will do: a higher rank must
            // not displace a working device, and "Default" keeps the current one.
            setInput = requested != DEFAULT && requested != current && candidate && candidate->uid == requested;
        }
        else {
            // From a built-in device a substitute is welcome, so the highest ranked port is used
            // when the requested one is not there.
            setInput = true;
        }
        if (setInput && !builtinRequested) {
            // Once more over the available inputs from the candidate on: the
            // same port among them is the one the session can prefer.
            size_t from = candidate ? std::max(at, availableStart) : availableStart;
            for (size_t i = from; i < scan.size(); i++) consider(scan[i], i);
            if (candidate) input = &*candidate;
        }
        if (setInput) {
            if (input) debug->printf("setPreferredInput %s", input->uid.c_str());
            // With no port to set, -1 stands for the error, and the failure is logged as "(null)".
            int err = input ? session.SetPreferredInput(input) : -1;
            if (!input || err) {
                if (input)
                    debug->printf("Couldn't set headset %u %d", builtinRequested ? 0u : 1u, err);
                else
                    debug->printf("Couldn't set headset %u (null)", builtinRequested ? 0u : 1u);
            }
            if (builtinRequested && input && !err) {
                // Ask for one report after the change has settled. The flag stops
                // handleRouteChange from rescheduling it, and the report clears the flag again.
                audioRouteReportDelayed = true;
                ScheduleRouteReport(ROUTE_REPORT_SELECTED_MS);
            }
        }
    }

    if (requested == HANDSFREE && current != HANDSFREE) {
        session.SetLegacyOverrideSpeaker(true);
        if (int err = session.OverrideOutputAudioPort(true)) debug->printf("Couldn't set speakerphone %u %d", 1u, err);
    }
    debug->printf("setAudioSessionDevice %s %s %s %s", requested.c_str(), current.c_str(), describe(route).c_str(),
                  candidate ? audio_port_type_name(candidate->type) : "(null)");
    // The Linux audio unit opens the card of the route it finds selected.
    linux_audio_select_device(CurrentDeviceName().c_str());
}

void IosPhone::ScheduleRouteReport(unsigned ms)
{
    // A new request replaces the pending one, so the wait counts from the last request.
    routeReport.Cancel();
    routeReport.Start(ms);
}

void IosPhone::TimerOnTimeout(ITimer*)
{
    audio_route_change_runnable();
}

void IosPhone::audio_route_change_runnable()
{
    auto route = session.CurrentRoute();
    // A route that lacks inputs or outputs is taken as being in transition and is not reported.
    if (route && !route->inputs.empty() && !route->outputs.empty()) {
        std::string name = CurrentDeviceName();
        // The same name is reported again only after setup_audio_session has cleared
        // audioRouteReported.
        if (!audioRouteReported || name != reportedDeviceId) {
            user->IosPhoneRouteChanged(name);
            audioRouteReported = true;
            reportedDeviceId = name;
        }
    }
    // Cleared even when nothing was reported; otherwise later route changes would no longer
    // schedule a report.
    audioRouteReportDelayed = false;
}

void IosPhone::handleRouteChange(AudioRouteChangeReason reason)
{
    // The device list handler is called only when a device comes or goes; other reasons matter
    // only for the route report below.
    if (reason == AudioRouteChangeReason::NewDeviceAvailable
        || reason == AudioRouteChangeReason::OldDeviceUnavailable) {
        ios_devices_changed_callback handler;
        void* context;
        {
            std::lock_guard<std::mutex> g(lock);
            handler = devicesChangedHandler;
            context = devicesChangedContext;
        }
        // Called outside the lock, because the handler may call back into methods that take it,
        // such as set_device.
        if (handler) handler(context);
    }
    // A burst of notifications gives one report.
    if (session.CurrentRoute() && !audioRouteReportDelayed) ScheduleRouteReport(ROUTE_REPORT_MS);
}

void IosPhone::handleInterruption(int type)
{
    // A type that is neither began nor ended is ignored.
    if (type == int(AudioInterruptionType::Began)) {
        debug->printf("Session interruption began");
        user->IosPhoneSetAudioUnitRunning(0);
        user->IosPhoneAudioFocus(1);
    }
    else if (type == int(AudioInterruptionType::Ended)) {
        debug->printf("Session interruption ended");
        // The unit restarts even when the session stays inactive: the core
        // tells the user rather than the call staying silent for good.
        if (int err = session.SetActive(true)) debug->printf("AVAudioSession set active failed with error: %d", err);
        user->IosPhoneSetAudioUnitRunning(1);
        user->IosPhoneAudioFocus(0);
    }
}

void IosPhone::handleMediaServerReset()
{
    debug->printf("Media server has reset");
    struct timespec t = { 0, long(RESET_WAIT_MS) * 1000000L };
    // Blocks the calling thread for 25 ms before the player is dropped and the DSP update is
    // queued.
    nanosleep(&t, nullptr);
    if (ringtonePlayer) ringtonePlayer->playing = false;
    ringtonePlayer.reset();
    OnMain([this] { onMediaServerReset(); });
}

void IosPhone::onMediaServerReset()
{
    user->IosPhoneRequestUpdateDsp();
}

bool IosPhone::headset_present()
{
    // Looks for wired headset ports, which have rank 0 and which external_device_present therefore
    // does not see.
    auto is
        = [](const AudioPort& p) { return p.type == AudioPortType::HeadsetMic || p.type == AudioPortType::Headphones; };
    auto route = session.CurrentRoute();
    if (route
        && (std::any_of(route->outputs.begin(), route->outputs.end(), is)
            || std::any_of(route->inputs.begin(), route->inputs.end(), is)))
        return true;
    auto available = session.AvailableInputs();
    return std::any_of(available.begin(), available.end(), is);
}

bool IosPhone::external_device_present()
{
    auto ranked = [](const AudioPort& p) { return ios_phone_port_rank(&p) > 0; };
    auto route = session.CurrentRoute();
    // An active loudspeaker route outweighs a connected device: with a Bluetooth headset among the
    // available inputs the answer is still false. DeviceSensors::pollHeadset copies it into
    // headsetEnabled.
    if (route && loudspeaker_route(*route)) return false;
    if (route
        && (std::any_of(route->outputs.begin(), route->outputs.end(), ranked)
            || std::any_of(route->inputs.begin(), route->inputs.end(), ranked)))
        return true;
    auto available = session.AvailableInputs();
    return std::any_of(available.begin(), available.end(), ranked);
}

// ---- tones ----

int IosPhone::play_ringtone(const char* tone, int alert)
{
    return PlayTone(Ringtone, tone, alert);
}

int IosPhone::play_notification_tone(const char* tone, int alert)
{
    return PlayTone(Notification, tone, alert);
}

std::string IosPhone::FindTone(ToneKind kind, const char* tone)
{
    std::string docs, res;
    {
        // The folders are copied so that the lock is not held while the disk is searched.
        std::lock_guard<std::mutex> g(lock);
        docs = documents;
        res = bundle;
    }
    if (tone && !strncmp(tone, FILE_SCHEME, strlen(FILE_SCHEME))) {
        // Web apps name files: only those inside the documents directory
        // play, so that no other file of the system is read.
        std::string path = tone + strlen(FILE_SCHEME);
        if (!inside(docs, path)) {
            debug->printf("ios_phone: tone %s is outside the documents", path.c_str());
            return "";
        }
        return path;
    }
    // A plain name is searched in three steps: in the documents, in the bundle, and then the
    // bundle's first file in place of a missing one. A null tone matches any file, so the first
    // file of the first non-empty folder is used.
    const char* folder = kind == Ringtone ? "Ringtones" : "NotificationTones";
    std::string name = tone ? tone : "";
    const std::string* match = tone ? &name : nullptr;
    std::string path;
    if (!docs.empty()) path = match_in(docs + "/" + folder, match, false);
    if (path.empty() && !res.empty()) path = match_in(res + "/" + folder, match, true);
    if (path.empty() && !res.empty()) path = match_in(res + "/" + folder, nullptr, true);
    return path;
}

int IosPhone::PlayTone(ToneKind kind, const char* tone, int alert)
{
    // Only one sound id is kept, so the old sound must be stopped and disposed of before a new id
    // replaces it.
    stop_ringtone();
    std::string path = FindTone(kind, tone);
    // Failures in this method give silence, not an error: the result is 0 on every path.
    if (path.empty()) return 0;
    bool headset = headset_present();
    debug->printf("%s %d %d \"%s\"", kind == Ringtone ? "Starting ringtone" : "Playing notification tone", alert,
                  int(headset), path.c_str());
    bool inUse = SessionInUse();
    // A session in use already has its category, and changing it here would disturb the call.
    // Otherwise only a refused category stops the tone; the two legacy settings are merely logged.
    if (!inUse) {
        if (session.SetCategory(AudioSession::CategoryPlayAndRecord) != 0) return 0;
        if (int err = session.SetLegacyMode(AudioSession::ModeVoiceChat))
            debug->printf("Couldn't set VoiceChat on audio session %d", err);
        if (int err = session.SetLegacyBluetoothInput(true))
            debug->printf("Couldn't enable Bluetooth on audio session %d", err);
    }
    unsigned id = 0;
    if (session.CreateSystemSound(path, &id) != 0) return 0;
    bool external = headset || external_device_present();
    bool ringHeadset;
    {
        std::lock_guard<std::mutex> g(lock);
        toneAlert = alert != 0;
        // Stored before the completion is registered and the sound starts, because
        // SoundCompletionProc compares its id with this one to decide about a repeat.
        toneSoundId = id;
        ringHeadset = ringInHeadset;
    }
    // Only ringtones get the completion that starts them again; a notification tone plays once.
    if (kind == Ringtone)
        if (int err = session.AddSystemSoundCompletion(id, SoundCompletionProc, this))
            debug->printf("AudioServicesAddSystemSoundCompletion failed %d", err);
    // The loudspeaker is taken before the sound starts, so that its first
    // pass already rings out loud.
    if (external && !ringHeadset && !inUse) {
        // Left alone when ringing in the headset is wanted or a session is in use, whose route
        // must not change. stop_ringtone releases the override.
        session.SetLegacyOverrideSpeaker(true);
        session.OverrideOutputAudioPort(true);
    }
    session.PlaySystemSound(id, alert != 0);
    if (external) {
        // With an external device an endless player of the same file runs at volume 0.0 beside the
        // audible sound, until stop_ringtone drops it.
        auto player = session.CreatePlayer(path);
        player->loops = -1;
        player->prepared = true;
        player->volume = 0.0;
        player->playing = true;
        // The stop at the start of this method has queued a reset of ringtonePlayer. Queued after
        // it, this assignment survives that reset.
        OnMain([this, player] { ringtonePlayer = player; });
    }
    return 0;
}

void IosPhone::SoundCompletionProc(unsigned soundId, void* context)
{
    IosPhone* self = static_cast<IosPhone*>(context);
    bool again, alert;
    {
        std::lock_guard<std::mutex> g(self->lock);
        // The sound repeats only while its id is still the current one; after a stop or a new tone
        // the ids differ and the loop ends.
        again = self->toneSoundId != 0 && self->toneSoundId == soundId;
        alert = self->toneAlert;
    }
    debug->printf("AudioServicesSystemSoundCompletionProc %u %u", soundId, unsigned(alert));
    if (again) self->session.PlaySystemSound(soundId, alert);
}

int IosPhone::stop_ringtone()
{
    unsigned id;
    std::string device;
    {
        std::lock_guard<std::mutex> g(lock);
        id = toneSoundId;
        // Cleared under the lock before the sound is disposed of, so a completion that arrives
        // meanwhile does not start it again.
        toneSoundId = 0;
        device = selectedDevice;
    }
    if (id) {
        debug->printf("Stopping ringtone");
        // The completion goes before the sound it belongs to.
        session.RemoveSystemSoundCompletion(id);
        session.DisposeSystemSound(id);
    }
    OnMain([this] {
        if (ringtonePlayer) ringtonePlayer->playing = false;
        ringtonePlayer.reset();
    });
    // The speaker override that PlayTone may have set is released, unless the user has selected
    // "Handsfree" or a session is in use. This happens even when no tone was playing.
    if (device != HANDSFREE && !SessionInUse()) {
        session.SetLegacyOverrideSpeaker(false);
        session.OverrideOutputAudioPort(false);
    }
    return 0;
}

// ---- the delegate's audio focus and tone lookup ----

void ios_audio_focus_loss(PhoneIosState& state, IOSForms* forms)
{
    // Only a change is posted: a second loss without a gain in between does nothing. The flag
    // changes even without forms.
    if (state.audio_focus_loss) return;
    state.audio_focus_loss = true;
    if (forms) forms->ios_event->enqueue(IOS_EVENT_PROPERTY, { u"PHONE/AUDIO-FOCUS-LOSS", u"1" });
}

void ios_audio_focus_gain(PhoneIosState& state, IOSForms* forms)
{
    // A gain without an earlier loss posts nothing.
    if (!state.audio_focus_loss) return;
    state.audio_focus_loss = false;
    if (forms) forms->ios_event->enqueue(IOS_EVENT_PROPERTY, { u"PHONE/AUDIO-FOCUS-LOSS", u"0" });
}

bool tone_title_from_ident(const std::string& ident, const std::string& tones, std::string* title)
{
    // The opening tag tells which of the two lists was passed, and each uses its own element name.
    const char* marker = tones.compare(0, 7, "<tunes>") == 0 ? "<tune tag='" : "<tone tag='";
    // A plain text search, so it depends on this exact order of attributes and on single quotes.
    // For ident "3" the text "<tune tag='3' title='A &amp; B'" gives the title "A & B".
    std::string key = std::string(marker) + ident + "' title='";
    size_t at = tones.find(key);
    if (at == std::string::npos) return false;
    size_t start = at + key.size();
    size_t end = tones.find('\'', start);
    // A title without its closing quote runs to the end of the text.
    if (end == std::string::npos) end = tones.size();
    std::string raw = tones.substr(start, end - start);
    std::string out;
    // Escapes are replaced in a single pass over the raw text, so "&amp;lt;" becomes "&lt;" and is
    // not decoded again.
    for (size_t i = 0; i < raw.size();) {
        static const struct {
            const char* escape;
            char c;
        } escapes[] = { { "&amp;", '&' }, { "&lt;", '<' }, { "&gt;", '>' }, { "&apos;", '\'' }, { "&quot;", '"' } };
        bool done = false;
        for (const auto& e : escapes) {
            size_t n = strlen(e.escape);
            if (raw.compare(i, n, e.escape) == 0) {
                out += e.c;
                i += n;
                done = true;
                break;
            }
        }
        // Anything that is not one of the five escapes is copied as it stands, a lone "&"
        // included.
        if (!done) out += raw[i++];
    }
    // The caller's buffer holds 255 bytes and the terminator; a longer
    // title stops there (and then names no file).
    if (out.size() > TITLE_MAX) out.resize(TITLE_MAX);
    *title = out;
    return true;
}

std::string tone_path_from_ident(const std::string& ident, bool notificationTone, const std::string& tunes,
                                 const std::string& tones, const std::string& documents, const std::string& bundle)
{
    // No ident means silence, which is a file of its own and not an empty path.
    if (ident.empty()) return SILENT_RINGTONE;
    std::string title;
    bool has = tone_title_from_ident(ident, notificationTone ? tones : tunes, &title);
    const char* folder = notificationTone ? "NotificationTones" : "Ringtones";
    // Without a title any file matches, so the first one in the folder is taken.
    const std::string* match = has ? &title : nullptr;
    std::string path;
    // A file from the documents wins over the bundle and is returned with its full path.
    if (!documents.empty()) path = match_in(documents + "/" + folder, match, false);
    if (!path.empty()) return path;
    if (bundle.empty()) return "";
    path = match_in(bundle + "/" + folder, match, true);
    // A title that the bundle does not have falls back to its first file.
    if (path.empty()) path = match_in(bundle + "/" + folder, nullptr, true);
    // Bundle files are returned relative to the bundle: with the bundle "/b" the path
    // "/b/Ringtones/Bell.mp3" becomes "Ringtones/Bell.mp3".
    if (path.size() > bundle.size() && path.compare(0, bundle.size(), bundle) == 0 && path[bundle.size()] == '/')
        return path.substr(bundle.size() + 1);
    return path;
}
