/*
 * Runs the platform's audio unit for the event loop and carries samples between the unit's
 * callbacks and the driver's user. The input callback fills a capture ring and the render callback
 * drains a playback ring; the process timer on the loop turns captured samples into whole frames,
 * hands each to the user and queues the reply. StartDevice and StopDevice set route flags,
 * RouteStateMachine passes them to the platform, and update_dsp compares wanted with applied state
 * to start, restart or remove the unit. Setup runs on its own thread, which must be joined before
 * the loop touches the unit. Notifications change atomics and wake the loop through a pipe.
 */
#include "deviceio/ios_dsp.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "deviceio/platform/ios_shell.h"
#include "deviceio/platform/linux_audio.h"
#include "deviceio/selected_devices.h"

// Needs a member or variable called log in scope and does nothing when it is null. The do/while
// makes it one statement, so it can stand as the body of an if without braces.
#define LOG(...) \
    do { \
        if (log) log->Log(LOG_DEVICE_IO, __VA_ARGS__); \
    } while (0)

namespace {

std::atomic<ios_dsp*> instance{nullptr};
// Set while the call screen manages the platform session.
std::atomic<bool> callKitManaged{false};
// The bridge's event word and the stored audio-unit-running flag of the
// interruption handler; the driver's pipe is how they wake the loop.
std::atomic<uint32> eventWord{0};
std::atomic<int> audioUnitRunning{1};
// The write end of the current driver's pipe, or -1 while there is none; wake() then writes
// nothing.
std::atomic<int> wakeFd{-1};

// The interruption bit is toggled, not set, so the loop finds a change by comparing with the word
// it saw last. The two bits above it are a counter that wraps from 3 to 0.
constexpr uint32 BIT_INTERRUPTION = 1u << 23;
constexpr uint32 UPDATE_COUNTER = 3u << 24;
// The stop handshake uses one bit for the start of a render callback and one for its end. Both are
// toggled, so a request is open while the bits of two words differ.
constexpr uint32 HANDSHAKE = 3u << 30;
constexpr uint32 HANDSHAKE_START = 1u << 30;
constexpr uint32 HANDSHAKE_END = 1u << 31;
constexpr uint8 WAKE_DEVICES = 0;
constexpr uint8 WAKE_EVENT_WORD = 1;
constexpr const char* START_THREAD_LABEL = "audio_thread";

void wake(uint8 byte)
{
    int fd = wakeFd.load(std::memory_order_acquire);
    if (fd >= 0) {
        ssize_t n = write(fd, &byte, 1);
        (void)n;    // a full pipe already holds a wake-up
    }
}

// Callers pass 8000 or 16000; whatever is not 8000 counts as 16000.
unsigned rate_index(unsigned rate)
{
    return rate == 8000 ? 0 : 1;
}

unsigned index_rate(unsigned index)
{
    return index ? 16000 : 8000;
}

// How far position `to` is ahead of `from` on a ring whose positions count
// up to span.
uint32 span_distance(uint32 from, uint32 to, uint32 span)
{
    // Span is added before the subtraction so that a wrapped position doesn't go negative, and 64
    // bits keep the sum from overflowing. With span 100, from 90 to 10 is (10 + 100 - 90) % 100 =
    // 20. If `to` is really behind `from`, the result is close to span, which is how the process
    // timer notices that the render side has overtaken the writer.
    return uint32((uint64(to) + span - from) % span);
}

uint32 span_advance(uint32 position, uint32 by, uint32 span)
{
    return uint32((uint64(position) + by) % span);
}

}  // namespace

uint32 ios_event_word()
{
    return eventWord.load(std::memory_order_acquire);
}

void ios_event_word_request_update()
{
    uint32 w = eventWord.load(std::memory_order_relaxed);
    // Only the counter bits are replaced: the carry out of 3 + 1 is masked off, so the counter
    // goes back to 0 and the bits above stay as they are. A failed exchange reloads w, so an
    // interruption toggled in between is not lost.
    while (!eventWord.compare_exchange_weak(w, (w & ~UPDATE_COUNTER) | ((w + (1u << 24)) & UPDATE_COUNTER),
                                            std::memory_order_acq_rel)) {
    }
    wake(WAKE_EVENT_WORD);
}

void ios_event_word_interruption(int running)
{
    // The flag is stored before the bit is toggled. EventWord reads the word first and the flag
    // second, so once it sees the toggle it also sees this flag or a newer one.
    audioUnitRunning.store(running, std::memory_order_release);
    eventWord.fetch_xor(BIT_INTERRUPTION, std::memory_order_acq_rel);
    wake(WAKE_EVENT_WORD);
}

IAudioPhone* IAudioPhone::Create(IIoMux* iomux, IInstanceLog* log, unsigned execInterval)
{
    return new ios_dsp(iomux, log, execInterval);
}

ios_dsp* ios_dsp::Instance()
{
    return instance.load(std::memory_order_acquire);
}

ios_dsp::ios_dsp(IIoMux* iomux, IInstanceLog* log, unsigned execInterval)
    : log(log), interval(execInterval), delayedOff(iomux, static_cast<UTimerSubclass<ios_dsp_delayed_off_timer>*>(this)),
      processTimer(iomux, static_cast<UTimerSubclass<ios_dsp_process_timer>*>(this)), iomux(iomux)
{
    // The interval is counted in samples at 8000 Hz, so 160 is 20 ms. It must be a multiple of 8
    // because the process timer is restarted with interval / 8, and at least 8 so that this is not
    // 0.
    if (interval < 8 || interval > 160 || interval % 8) {
        LOG("%s exec interval %u not supported, using 160", name, interval);
        interval = 160;
    }
    for (auto& s : playbackRing) s.store(0, std::memory_order_relaxed);
    for (auto& s : captureRing) s.store(0, std::memory_order_relaxed);
    // Changes made to the word before this driver existed count as seen, so the first wake-up
    // doesn't act on an old interruption.
    eventSeen = eventWord.load(std::memory_order_acquire);
    instance.store(this, std::memory_order_release);
    if (pipe(pipeFds) != 0) {
        LOG("%s cannot create device change pipe", name);
        pipeFds[0] = pipeFds[1] = -1;
    }
    else {
        for (int fd : pipeFds) {
            int flags = fcntl(fd, F_GETFL);
            if (flags < 0) {
                LOG("%s cannot fcntl(F_GETFL)", name);
                flags = 0;
            }
            // Both ends must not block: IoContextNotify reads until the pipe is empty, and wake()
            // may write to a full pipe from a thread that must not hang.
            if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) LOG("%s cannot fcntl(F_SETFL)", name);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        iomux->FDAdd(pipeFds[0], this, false);
        pipeReady = true;
        // Published only after the read end is registered with the loop, so the first byte written
        // already has a reader.
        wakeFd.store(pipeFds[1], std::memory_order_release);
    }
    linux_audio_set_loop(iomux);
    ios_phone_set_devices_changed_handler(DevicesChanged, this);
    if (int err = ios_phone_setup_audio_session(160, 16000)) LOG("%s couldn't configure audio session %i", name, err);
    BuildDeviceTable();
}

ios_dsp::~ios_dsp()
{
    // The handler goes first so that the platform has no pointer to this object while the rest is
    // taken down. The start thread is joined next, because it may still be creating the unit that
    // is deleted below.
    ios_phone_set_devices_changed_handler(nullptr, nullptr);
    linux_audio_set_loop(nullptr);
    JoinStartThread();
    if (unit) {
        unit->Stop();
        unit->Uninitialize();
        delete unit;
        unit = nullptr;
    }
    // Taken back before the descriptor is closed, so that a later wake() doesn't write to a number
    // the system has since given to another file.
    wakeFd.store(-1, std::memory_order_release);
    if (pipeReady) iomux->FDClose(this);
    else if (pipeFds[0] >= 0) close(pipeFds[0]);
    if (pipeFds[1] >= 0) close(pipeFds[1]);
    ios_dsp* self = this;
    // Clears the pointer only if it still names this object; a driver created in the meantime
    // stays registered.
    instance.compare_exchange_strong(self, nullptr);
}

// ---- devices ----

void ios_dsp::DeviceAdded(void* context, const char* id, const char* shellName, int handsFree, int inputPort,
                          int voiceProcessing)
{
    ios_dsp* self = static_cast<ios_dsp*>(context);
    Device d;
    d.id = id ? id : "";
    d.name = shellName ? shellName : "";
    // Type 3 is hands-free, 2 an input port and 1 the rest, and hands-free wins if both flags are
    // set. The capabilities still take the input port into account: an input port with voice
    // processing gets 0x10 | 7 = 0x17, a device with neither gets 3.
    d.type = handsFree ? 3 : inputPort ? 2 : 1;
    d.capabilities = (inputPort ? 0x10 : 0) | (voiceProcessing ? 7 : 3);
    if (handsFree)
        d.row = uint8(IOS_TEXT_HANDSFREE);
    else if (inputPort)
        d.row = d.id == "Headset" ? uint8(IOS_TEXT_HEADSET) : 0;
    else
        d.row = d.id == "Default" ? uint8(IOS_TEXT_DEFAULT) : d.id == "Handset" ? uint8(IOS_TEXT_HANDSET) : 0;
    // The row picks a localized name in GetDeviceDisplayName; row 0 means there is none and the
    // shell's own name is shown.
    self->devices.push_back(d);
}

void ios_dsp::DevicesChanged(void*)
{
    wake(WAKE_DEVICES);
}

void ios_dsp::BuildDeviceTable()
{
    devices.clear();
    devices.reserve(16);
    ios_phone_get_devices(DeviceAdded, this);
}

// Turns an index as the user counts it into a table entry, skipping type 2 devices while no
// headset is plugged in. With types 1, 2, 3 and no headset, index 1 is the third entry. The
// pointer is valid only until BuildDeviceTable runs again. GetDeviceCount must skip by the same
// rule, or the indexes no longer match.
const ios_dsp::Device* ios_dsp::Visible(unsigned index) const
{
    unsigned i = 0;
    for (const Device& d : devices) {
        if (d.type == 2 && !headsetPlugged) continue;
        if (i++ == index) return &d;
    }
    return nullptr;
}

unsigned ios_dsp::GetDeviceCount()
{
    unsigned n = 0;
    for (const Device& d : devices) n += !(d.type == 2 && !headsetPlugged);
    return n;
}

const char* ios_dsp::GetDeviceName(unsigned index)
{
    const Device* d = Visible(index);
    return d ? d->id.c_str() : nullptr;
}

int ios_dsp::GetDeviceType(unsigned index)
{
    const Device* d = Visible(index);
    return d ? int(d->type) : 0;
}

unsigned ios_dsp::GetDeviceCapabilities(unsigned index)
{
    const Device* d = Visible(index);
    return d ? d->capabilities : 0;
}

const char* ios_dsp::GetDeviceDisplayName(unsigned index)
{
    const Device* d = Visible(index);
    if (!d) return nullptr;
    return d->row ? ios_shell()->localized(d->row) : d->name.c_str();
}

void ios_dsp::QueryDevices(void* context)
{
    if (closing) return;
    PostQuery(context);
}

void ios_dsp::PostQuery(void* context)
{
    // Pending counts the execs queued on the loop, the one from Close included. Whichever exec
    // brings it to 0 after Close reports the completion, so the user hears of it once and with
    // nothing left in the queue.
    pending++;
    iomux->SetExec(static_cast<UIoExecSubclass<ios_dsp_query_devices>*>(this), context);
}

void ios_dsp::IoExec(ios_dsp_query_devices*, void* context)
{
    // The table is rebuilt before the user is told, so the indexes the user asks for next are
    // those of the new list. A query from QueryDevices gets its own context back; a change noticed
    // by the driver is reported with null.
    BuildDeviceTable();
    if (user) user->AudioDeviceList(context);
    pending--;
    if (closing && pending == 0 && user) user->CloseAudioPhoneComplete();
}

void ios_dsp::IoContextNotify(bool, bool)
{
    uint8 byte;
    bool eventWordChanged = false;
    // Reads until the non-blocking pipe is empty. Several event-word bytes lead to one EventWord
    // call, since the word itself holds the state, while each other byte posts a device query.
    // During a close the bytes are still drained but dropped, so that no new exec is added to
    // pending.
    while (read(pipeFds[0], &byte, 1) == 1) {
        if (closing) continue;
        if (byte == WAKE_EVENT_WORD)
            eventWordChanged = true;
        else
            PostQuery(nullptr);
    }
    if (eventWordChanged && !closing) EventWord();
}

void ios_dsp::EventWord()
{
    uint32 w = eventWord.load(std::memory_order_acquire);
    uint32 changed = w ^ eventSeen;
    // Stored before acting, so a change that arrives during the calls below differs from eventSeen
    // and is handled at the next wake-up.
    eventSeen = w;
    if (changed & BIT_INTERRUPTION) {
        if (audioUnitRunning.load(std::memory_order_acquire) == 1)
            restart_audio_unit();
        else
            pause_audio_unit();
    }
    if (changed & UPDATE_COUNTER) update_dsp_forced();
}

void ios_dsp::dsp_audio_devices_updated()
{
    BuildDeviceTable();
    if (user) user->AudioDeviceList(nullptr);
}

void ios_dsp::dsp_headset_plugged(bool plugged)
{
    // A repeated report is dropped. A real change takes effect in Visible at once, and the posted
    // query then tells the user that the indexes have moved.
    if (plugged == headsetPlugged) return;
    headsetPlugged = plugged;
    if (!closing) PostQuery(nullptr);
}

void ios_dsp::dsp_headset_hook()
{
    // The key is reported for the first type 2 entry of the table, whether or not a headset is
    // marked as plugged; without such an entry it is dropped.
    for (const Device& d : devices)
        if (d.type == 2) {
            if (user) user->HookKeyReceived(d.id.c_str(), 0x81);
            return;
        }
}

void ios_dsp::dsp_earpiece_proximity(bool covered)
{
    proximity = covered;
    RouteStateMachine(ringing);
    update_dsp(false);
}

void ios_dsp::SetRinging(bool r)
{
    ringing = r;
    RouteStateMachine(r);
}

void ios_dsp::SetMicrophoneMute(bool mute)
{
    ios_microphone_mute(mute ? 1 : 0);
}

// ---- device start and stop, routes ----

void ios_dsp::StartDevice(const char* deviceId, int mode, unsigned captureRate, unsigned playbackRate)
{
    const char* id = deviceId ? deviceId : "";
    LOG("%s StartDevice %s %u %u %u", name, id, unsigned(mode), captureRate, playbackRate);
    for (unsigned* r : {&captureRate, &playbackRate})
        if (*r != 8000 && *r != 16000) {
            LOG("%s StartDevice rate %u not supported, using 16000", name, *r);
            *r = 16000;
        }
    requestedCapture = rate_index(captureRate);
    requestedPlayback = rate_index(playbackRate);
    // Only a new start takes back a stop still waiting for its second.
    delayedOff.Cancel();
    // An unknown id leaves k at 0 and is therefore treated like the first entry, as the receiver,
    // although currentId keeps the text that was asked for.
    size_t k = 0;
    for (size_t i = 0; i < devices.size(); i++)
        if (devices[i].id == id) {
            k = i;
            break;
        }
    currentId = id;
    if (k > 0) {
        handset = devices[k].type == 1;
        handsFree = devices[k].type == 3;
        external = devices[k].type == 2;
    }
    else {
        // From idle the receiver leaves the choice to the platform's default
        // route; from another route it picks the receiver itself.
        if (handset || handsFree)
            external = false;
        else
            external = !external;
        handset = true;
        handsFree = false;
    }
    // The route is set before update_dsp, which starts the unit on it and also overwrites
    // appliedId, the old name that the route log prints.
    RouteStateMachine(ringing);
    update_dsp(false);
    // What was captured before this start is skipped by moving the reader up to the writer. On the
    // playback side the writer moves to the reader instead, because the read position belongs to
    // the render callback. Both rings then count as empty.
    captureRead.store(captureWrite.load(std::memory_order_acquire), std::memory_order_release);
    uint32 r = playbackRead.load(std::memory_order_acquire);
    playbackWrite.store(r, std::memory_order_release);
    lastSeenRead = r;
    playbackCleared = r;
    processTimer.Start(1);
}

void ios_dsp::StopDevice(const char*)
{
    // A second stop must not push the pending one further back, and with no route flag set there
    // is nothing to turn off. The unit keeps running through the delay, so a quick new start with
    // the same device and rates can go on using it.
    if (delayedOff.IsRunning()) return;
    if (!handset && !handsFree && !external && !proximity) return;
    LOG("%s StopDevice delay", name);
    delayedOff.Start(DELAYED_OFF_MS);
}

void ios_dsp::TimerOnTimeout(ios_dsp_delayed_off_timer*, ITimer*)
{
    LOG("%s Codec mode change after delay", name);
    currentId.clear();
    if (!handset && !handsFree && !external && !proximity) return;
    handset = handsFree = external = false;
    RouteStateMachine(ringing);
    // Forced, so the unit is stopped even where names and rates compare equal. The process timer
    // is cancelled only afterwards, as no device needs frames any more.
    update_dsp(true);
    processTimer.Cancel();
}

void ios_dsp::RouteStateMachine(bool r)
{
    const bool H = handset, S = handsFree, E = external, P = proximity;
    // The effective routes: hands-free with the earpiece covered counts as the handset, and
    // external counts only without the handset. The values with an a in front are the same rules
    // applied to the last state. Covering the earpiece during a hands-free call thus makes eS
    // false and eH true, which starts the handset.
    const bool eH = H || (S && P), eS = S && !P, eE = E && !H;
    const bool aeH = aHandset || (aHandsFree && aProximity), aeS = aHandsFree && !aProximity,
               aeE = aExternal && !aHandset;
    // The delayed off is left alone here: ringing or the earpiece being
    // covered within the second after a stop are no new start, and a
    // cancelled off would keep the unit running with no call until the
    // next call's stop.
    if (!(r == aRinging && eH == aeH && eS == aeS && E == aExternal))
        LOG("%s Codec mode change %i%i%i%i%i->%i%i%i%i%i %s->%s", name, aRinging, aHandset, aHandsFree, aExternal,
            aProximity, r, H, S, E, P, appliedId.c_str(), currentId.c_str());
    if (r && !aRinging) ios_call_presentation_start();
    if (!r && aRinging && !H && !S && !E) ios_call_presentation_end();
    if (eH && !aeH) ios_handset_start();
    // An end is signalled only when nothing replaces the route, neither ringing nor another flag.
    // A change from handset to hands-free therefore gives just the hands-free start.
    if (!eH && aeH && !r && !S && !E) ios_handset_end();
    if (eS && !aeS) ios_speakerphone_start();
    if (!eS && aeS && !r && !H && !S && !E) ios_speakerphone_end();
    if (eE && !aeE) ios_headset_start();
    if (!eE && aeE && !r && !H && !S && !E) ios_headset_end();
    aHandset = H;
    aHandsFree = S;
    aExternal = E;
    aRinging = r;
    aProximity = P;
    // While ringing, the state is recorded but no device is set. The call that ends the ringing
    // comes through here again and sets it.
    if (r) return;
    const char* route;
    // Handset and external together mean that the platform chooses: a start of "Handset" from idle
    // sets both flags and gives "Default", while another named device keeps its own id. Hands-free
    // with the earpiece covered gives "Handset" in either branch.
    if (H && !E)
        route = "Handset";
    else if (H && E)
        route = (S && P) ? "Handset" : (currentId.empty() || currentId == "Handset") ? "Default" : currentId.c_str();
    else
        route = (S && P) ? "Handset" : currentId.c_str();
    ios_phone_set_device(route);
}

// ---- the unit ----

void ios_dsp::ClearPlaybackRing()
{
    for (auto& s : playbackRing) s.store(0, std::memory_order_relaxed);
}

void ios_dsp::JoinStartThread()
{
    // Does nothing without a running thread, so callers need not check. After it returns, the unit
    // and the session flag belong to the loop again.
    if (!startThreadRunning) return;
    int err = pthread_join(startThread, nullptr);
    if (err) LOG("%s couldn't stop audio start thread %s", name, strerror(err));
    startThreadRunning = false;
}

// Asks the render callback to pass through once more and waits until it has. Toggling both bits
// opens the request; the callback answers in renderState, which is compared with coreCopy. Up to a
// wait of 115 both bits are needed, so that one callback has begun after the request and one has
// ended. From 120 the end bit alone is enough, and at 280 the wait is given up, so a unit that has
// stopped calling can't hang the loop.
void ios_dsp::StopRenderSide(unsigned* waited)
{
    request.fetch_xor(HANDSHAKE, std::memory_order_acq_rel);
    for (unsigned c = 0;; c++) {
        uint32 d = coreCopy.load(std::memory_order_acquire) ^ renderState.load(std::memory_order_acquire);
        bool done = c <= 23 ? (d & HANDSHAKE) == HANDSHAKE : c <= 55 ? (d & HANDSHAKE_END) != 0 : true;
        if (done) break;
        ios_main_wait(5);
        *waited += 5;
    }
    coreCopy.fetch_xor(HANDSHAKE, std::memory_order_acq_rel);
}

void ios_dsp::update_dsp(bool force)
{
    // The start thread may still be creating or starting the unit, so it has to finish before the
    // unit and the session flag are looked at below.
    if (startThreadRunning) {
        ClearPlaybackRing();
        JoinStartThread();
    }
    // While the call screen manages the session, the route flags alone don't start the unit; it
    // then runs only from the session's activation until its deactivation.
    const bool want = ((handset || handsFree || external || proximity) && !callKitManaged.load()) ||
                      callKitActivated.load();
    LOG("%s update_dsp(%i) %i%i %i %i %i", name, force, unitActive, want, 0, requestedCapture != appliedCapture,
        requestedPlayback != appliedPlayback);
    const bool ratesChanged = requestedCapture != appliedCapture || requestedPlayback != appliedPlayback;
    const bool nameChanged = currentId != appliedId;
    force = force || unitActive != want || nameChanged || ratesChanged;
    if (force) {
        if (unit) {
            // Cleared before the handshake, so that the callback it waits for plays silence and
            // the sound doesn't break off in the middle of a word.
            ClearPlaybackRing();
            unsigned waited = 0;
            StopRenderSide(&waited);
            LOG("%s update_dsp AudioOutputUnitStop %u", name, waited);
            if (int err = unit->Stop()) LOG("%s couldn't stop audio unit %i", name, err);
            // A forced update with the same name and rates only stops the unit and starts it again
            // below. New rates or another device need it uninitialized and set up anew, and it is
            // deleted only when no longer wanted.
            if (!want || ratesChanged || nameChanged) {
                LOG("%s update_dsp AudioUnitUninitialize", name);
                if (int err = unit->Uninitialize()) LOG("%s couldn't uninitialize audio unit %i", name, err);
                if (!want) {
                    LOG("%s update_dsp AudioComponentInstanceDispose", name);
                    delete unit;
                    unit = nullptr;
                }
            }
            // With the unit stopped the read position stands still, which a running watchdog would
            // take for a failed start.
            watchdog.store(WATCHDOG_OFF, std::memory_order_release);
        }
        if (!want && sessionSetUp.load()) {
            // A session managed by the call screen is not deactivated here. The flag is cleared
            // all the same, since dsp_audio_session_will_deactivate waits for it.
            if (!callKitManaged.load()) {
                LOG("%s update_dsp releaseAudioSession", name);
                if (int err = ios_phone_deactivate_audio_session())
                    LOG("%s couldn't release audio session %i", name, err);
            }
            sessionSetUp.store(false, std::memory_order_release);
        }
        LOG("%s update_dsp done", name);
    }
    // Must be set before the thread is created, because UnitSetup takes its rates from the applied
    // values.
    appliedId = currentId;
    appliedCapture = requestedCapture;
    appliedPlayback = requestedPlayback;
    if (want) {
        if (!sessionSetUp.load() || ratesChanged || !unit || nameChanged) {
            if (pthread_create(&startThread, nullptr, StartThread, this) == 0) {
                startThreadRunning = true;
                // Set before the unit really runs, so that the next update_dsp compares with what
                // was asked for. Whether the start worked is left to the watchdog.
                unitActive = true;
                return;
            }
            LOG("%s Cannot start audio_start_thread", name);
        }
        // The unit already runs as wanted and is left alone. The branches after it are reached
        // with a forced restart, or when the thread could not be created and the setup has to run
        // on the loop.
        if (unit && !force) {
        }
        else if (ratesChanged || !unit || nameChanged) {
            UnitSetup();
        }
        else {
            ClearPlaybackRing();
            LOG("%s update_dsp AudioOutputUnitStart", name);
            if (int err = unit->Start()) LOG("%s couldn't start audio unit %i", name, err);
            watchdog.store(0, std::memory_order_release);
            LOG("%s update_dsp done", name);
        }
    }
    unitActive = want;
}

void* ios_dsp::StartThread(void* arg)
{
    ios_dsp* self = static_cast<ios_dsp*>(arg);
    pthread_setname_np(pthread_self(), "audio start");
    struct sched_param p = {};
    p.sched_priority = sched_get_priority_max(SCHED_FIFO);
    int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
    // Without the right to real-time scheduling the thread tries the highest nice priority
    // instead. If that fails too, the setup still runs, just at normal priority.
    if (err == EPERM) {
        // nice is per thread on Linux: this thread's id names only itself.
        if (setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), -20) != 0)
            ios_log("%s setpriority() failed: %s, nevermind.", START_THREAD_LABEL, strerror(errno));
    }
    else if (err) {
        ios_log("%s: Set pthread_setschedparam failed: %s", START_THREAD_LABEL, strerror(err));
    }
    self->UnitSetup();
    return nullptr;
}

void ios_dsp::UnitSetup()
{
    const unsigned captureRate = index_rate(appliedCapture), playbackRate = index_rate(appliedPlayback);
    if (!sessionSetUp.load()) {
        // The handshake works on differences, so all four words must start out equal; a bit left
        // over would look like an open request or a finished one.
        request.store(0);
        renderAck.store(0);
        renderState.store(0);
        coreCopy.store(0);
        if (!callKitManaged.load()) {
            ios_log("%s setupAudioSession %i %i", name, 160, int(captureRate));
            if (int err = ios_phone_start_audio_session(160, captureRate))
                ios_log("%s couldn't setup audio session %i", name, err);
        }
        sessionSetUp.store(true, std::memory_order_release);
    }
    if (!unit) {
        ios_log("%s update_dsp AudioComponentInstanceNew", name);
        unit = ios_shell()->audio_unit_new();
        if (!unit) {
            ios_log("%s couldn't create audio unit %i", name, -1);
            // Starts the watchdog even without a unit: when it runs out, the process timer calls
            // update_dsp, which finds no unit and tries the setup again.
            watchdog.store(0, std::memory_order_release);
            return;
        }
    }
    ios_log("%s update_dsp EnableIO", name);
    if (int err = unit->EnableIo()) ios_log("%s couldn't enable audio unit input %i", name, err);
    ios_log("%s update_dsp StreamFormat", name);
    setupCapture.store(captureRate, std::memory_order_release);
    setupPlayback.store(playbackRate, std::memory_order_release);
    if (int err = unit->SetCaptureFormat(captureRate)) ios_log("%s couldn't configure audio unit output %i", name, err);
    if (int err = unit->SetPlaybackFormat(playbackRate)) ios_log("%s couldn't configure audio unit input %i", name, err);
    // Room for 20 ms at the capture rate: 160 frames at 8000 Hz, 320 at 16000. As elsewhere in
    // this method, an error is only logged and the setup goes on.
    if (int err = unit->SetMaximumFramesPerSlice(captureRate / 8000 * 160))
        ios_log("%s couldn't set slice on audio unit input %i", name, err);
    unsigned slice = 0;
    if (int err = unit->GetMaximumFramesPerSlice(&slice))
        ios_log("%s couldn't get slice on audio unit input %i", name, err);
    ClearPlaybackRing();
    if (int err = unit->SetInputCallback(InputCallback, this))
        ios_log("%s couldn't set input callback on audio unit %i", name, err);
    if (int err = unit->SetRenderCallback(RenderCallback, this))
        ios_log("%s couldn't set callback on audio unit %i", name, err);
    ios_log("%s update_dsp AudioUnitInitialize", name);
    if (int err = unit->Initialize()) ios_log("%s couldn't initialize audio unit %i", name, err);
    ios_log("%s update_dsp AudioOutputUnitStart", name);
    if (int err = unit->Start()) ios_log("%s couldn't start audio unit %i", name, err);
    ios_log("%s update_dsp done", name);
    // Set last, so the time counts from the start of the unit. It runs until the process timer
    // sees the read position move.
    watchdog.store(0, std::memory_order_release);
}

int ios_dsp::InputCallback(void* ref, unsigned n)
{
    ios_dsp* self = static_cast<ios_dsp*>(ref);
    const unsigned frames = n;
    // Only the last 960 frames of an oversized slice reach the ring.
    while (n > SCRATCH) {
        unsigned f = n - SCRATCH < SCRATCH ? n - SCRATCH : SCRATCH;
        self->unit->RenderInput(self->scratch, f);
        n -= f;
    }
    if (int err = self->unit->RenderInput(self->scratch, n)) {
        ios_log("%s couldn't record audio %i %u %u", self->name, err, 1u, frames);
        // A failed read is stored as silence rather than skipped: the write position still
        // advances, and the process timer takes its pace from that position.
        memset(self->scratch, 0, sizeof(self->scratch));
    }
    const uint32 w = self->captureWrite.load(std::memory_order_relaxed);
    for (unsigned i = 0, k = w % CAPTURE_RING; i < n; i++) {
        self->captureRing[k].store(self->scratch[i], std::memory_order_relaxed);
        if (++k == CAPTURE_RING) k = 0;
    }
    // Released only after the samples are in the ring, so that the loop, which acquires this
    // position, doesn't read slots that are still being filled.
    self->captureWrite.store(span_advance(w, n, CAPTURE_SPAN), std::memory_order_release);
    return 0;
}

int ios_dsp::RenderCallback(void* ref, int32* samples, unsigned frames)
{
    ios_dsp* self = static_cast<ios_dsp*>(ref);
    uint32 d = self->request.load(std::memory_order_acquire) ^ self->renderAck.load(std::memory_order_relaxed);
    // The start bit is answered before any sample is read and the end bit after the last one. A
    // request that comes in halfway gets only its end bit answered here, and its start bit in the
    // next callback. renderAck notes what has been answered, so each request is answered once.
    if (d & HANDSHAKE_START) {
        self->renderAck.fetch_xor(HANDSHAKE_START, std::memory_order_acq_rel);
        self->renderState.fetch_xor(HANDSHAKE_START, std::memory_order_acq_rel);
    }
    const uint32 r = self->playbackRead.load(std::memory_order_relaxed);
    for (unsigned i = 0, k = r % PLAYBACK_RING; i < frames; i++) {
        samples[i] = self->playbackRing[k].load(std::memory_order_relaxed);
        if (++k == PLAYBACK_RING) k = 0;
    }
    // Advances by the full slice even beyond what was written. The process timer recognizes that
    // from the distance and moves its write position.
    self->playbackRead.store(span_advance(r, frames, PLAYBACK_SPAN), std::memory_order_release);
    d = self->request.load(std::memory_order_acquire) ^ self->renderAck.load(std::memory_order_relaxed);
    if (d & HANDSHAKE_END) {
        self->renderAck.fetch_xor(HANDSHAKE_END, std::memory_order_acq_rel);
        self->renderState.fetch_xor(HANDSHAKE_END, std::memory_order_acq_rel);
    }
    return 0;
}

void ios_dsp::pause_audio_unit()
{
    if (startThreadRunning) JoinStartThread();
    if (!unit) return;
    if (int err = unit->Stop()) LOG("%s couldn't pause audio unit %i", name, err);
    // A paused unit makes no callbacks, so the answer to the handshake is given here in advance. A
    // StopRenderSide during the pause then finds both bits different and doesn't wait;
    // restart_audio_unit toggles them back.
    renderState.fetch_xor(HANDSHAKE, std::memory_order_acq_rel);
}

void ios_dsp::restart_audio_unit()
{
    if (startThreadRunning) JoinStartThread();
    if (!unit) return;
    if (int err = unit->Start()) LOG("%s couldn't restart audio unit %i", name, err);
    renderState.fetch_xor(HANDSHAKE, std::memory_order_acq_rel);
}

void ios_dsp::TimerOnTimeout(ios_dsp_process_timer*, ITimer*)
{
    const unsigned I = interval;
    // Samples per frame at each rate: with an interval of 160 it is 160 at 8000 Hz and 320 at
    // 16000.
    const unsigned fin = index_rate(appliedCapture) / 8000 * I, fout = index_rate(appliedPlayback) / 8000 * I;
    const uint32 setupRate = setupCapture.load(std::memory_order_acquire);
    const uint32 cw = captureWrite.load(std::memory_order_acquire);
    uint32 cr = captureRead.load(std::memory_order_relaxed);
    uint32 captured = span_distance(cr, cw, CAPTURE_SPAN);
    // A loop (or a device catching up after a stall) that lets a whole ring
    // be written between two runs finds the ring full, or written over: what
    // it still holds is the newest ring's worth. Read from positions that
    // wrapped at the ring, a full ring looked empty, and those frames were
    // neither sent nor played.
    if (captured > CAPTURE_RING) {
        cr = span_distance(CAPTURE_RING, cw, CAPTURE_SPAN);
        captured = CAPTURE_RING;
    }
    const uint32 avail = uint32(uint64(captured) * index_rate(appliedCapture) / (setupRate ? setupRate : 16000));
    // The amount captured decides how much is played: only whole frames are taken and the rest
    // waits for the next run. At 16000 Hz, 700 captured samples give 2 frames of 320 and leave 60.
    const unsigned frames = avail / fin;
    const unsigned produce = frames * fout;
    const uint32 pr = playbackRead.load(std::memory_order_acquire);
    uint32 pw = playbackWrite.load(std::memory_order_relaxed);
    uint32 fill = span_distance(pr, pw, PLAYBACK_SPAN);
    // 120 ms of playback, 1920 samples at 16000 Hz. With frames of 320 the latency below is then
    // 1600.
    const uint32 bound = index_rate(appliedPlayback) / 8000 * 960;
    // Where the latency is set anew it is set a frame below the bound, and
    // it is cut back only once it passes the bound by more than a frame: the
    // device captures a slice before it plays one, so a run of the loop
    // between the two finds a frame more than the latency. Without that
    // frame's room a latency at the bound (where catching up after a stall
    // leaves it) was cut back at once, over frames written and not yet
    // played.
    const uint32 latency = bound - fout;
    if (fill > PLAYBACK_RING) {
        // The render side ran past what was written: it has played silence
        // there already. Writing goes on where it reads, after as much more
        // silence as rebuilds the latency (at the start, where the render
        // side always runs ahead) and no more: a loop that was late by more
        // than the latency brings that much audio along.
        LOG("%s adjust %u", name, (pw % PLAYBACK_RING + PLAYBACK_RING - pr % PLAYBACK_RING) % PLAYBACK_RING);
        const uint32 gap = produce < latency ? latency - produce : 0;
        for (uint32 i = 0, k = pr % PLAYBACK_RING; i < gap; i++) {
            playbackRing[k].store(0, std::memory_order_relaxed);
            if (++k == PLAYBACK_RING) k = 0;
        }
        pw = span_advance(pr, gap, PLAYBACK_SPAN);
        playbackWrite.store(pw, std::memory_order_release);
        fill = gap;
    }
    else if (produce <= bound && fill + produce > bound + fout) {
        LOG("%s adjust %u", name, fill);
        pw = span_advance(pr, produce < latency ? latency - produce : 0, PLAYBACK_SPAN);
        playbackWrite.store(pw, std::memory_order_release);
        fill = span_distance(pr, pw, PLAYBACK_SPAN);
    }
    // What the render side has played is silenced behind it. A loop that
    // stalls longer than the latency lets the render side run past the write
    // position (and the adjust above leaves a gap before it): there it would
    // otherwise play what it played a ring's length (280 ms) before, the
    // other party's words heard twice. The render side only reads ahead of
    // its read position, so these samples are the core's to write; those
    // still to be played are kept.
    uint32 played = span_distance(playbackCleared, pr, PLAYBACK_SPAN);
    // Going further back than the free part of the ring would wrap around onto samples that are
    // written but not yet played.
    if (played > PLAYBACK_RING - fill) played = PLAYBACK_RING - fill;
    for (uint32 k = (pr % PLAYBACK_RING + PLAYBACK_RING - played) % PLAYBACK_RING; played; played--) {
        playbackRing[k].store(0, std::memory_order_relaxed);
        if (++k == PLAYBACK_RING) k = 0;
    }
    playbackCleared = pr;
    for (unsigned f = 0; f < frames; f++) {
        uint32 now = playbackRead.load(std::memory_order_acquire);
        // Movement of the read position proves that the unit plays, which ends the watchdog. The
        // test is inside the frame loop, so a unit that delivers no captured frames still runs
        // into it.
        if (now != lastSeenRead) {
            lastSeenRead = now;
            watchdog.store(WATCHDOG_OFF, std::memory_order_release);
        }
        for (unsigned i = 0, k = cr % CAPTURE_RING; i < fin && i < FRAME; i++) {
            int32 v = captureRing[k].load(std::memory_order_relaxed);
            // Ring samples are 16-bit values shifted up by 9 bits, and what doesn't fit is clipped
            // first: 0xFFFFFF >> 9 is 32767 and -0x1000000 >> 9 is -32768.
            recordFrame[i] = v < -0x1000000 ? -32768 : v > 0xFFFFFF ? 32767 : int16(v >> 9);
            if (++k == CAPTURE_RING) k = 0;
        }
        cr = span_advance(cr, fin < FRAME ? fin : FRAME, CAPTURE_SPAN);
        captureRead.store(cr, std::memory_order_release);
        Deliver(fout);
    }
    uint32 wd = watchdog.load(std::memory_order_acquire);
    if (wd < WATCHDOG_OFF) {
        wd += I;
        watchdog.store(wd, std::memory_order_release);
        if (wd >= WATCHDOG_OFF) {
            LOG("%s audio start watchdog triggered", name);
            ClearPlaybackRing();
            // The thread could be stuck halfway through the setup, so it is joined before the unit
            // is deleted under it. With the unit gone, update_dsp(false) sets up a new one if it
            // is still wanted.
            JoinStartThread();
            if (unit) {
                unit->Stop();
                if (int err = unit->Uninitialize()) LOG("%s couldn't uninitialize audio unit %i", name, err);
                delete unit;
                unit = nullptr;
            }
            watchdog.store(WATCHDOG_OFF, std::memory_order_release);
            update_dsp(false);
        }
    }
    // One-shot, restarted at the end of each run: an interval of 160 gives 20 ms. How many frames
    // a run handles depends on the capture position, so a late run catches up.
    processTimer.Start(I / 8);
}

void ios_dsp::Deliver(unsigned fout)
{
    if (fout > FRAME) fout = FRAME;
    // Cleared first, so that silence is played if there is no user or the user leaves the frame
    // unwritten.
    memset(playFrame, 0, sizeof(playFrame));
    if (user) user->AudioExec(this, fout);
    const uint32 w = playbackWrite.load(std::memory_order_relaxed);
    for (unsigned i = 0, k = w % PLAYBACK_RING; i < fout; i++) {
        int32 s = playFrame[i];
        // Doubles the sample and clips it, then 512 brings it to the ring's scale: 100 becomes 200
        // and is stored as 102400, while 16384 and above become 32767.
        s = s < -16384 ? -32768 : s >= 16384 ? 32767 : 2 * s;
        playbackRing[k].store(s * 512, std::memory_order_relaxed);
        if (++k == PLAYBACK_RING) k = 0;
    }
    playbackWrite.store(span_advance(w, fout, PLAYBACK_SPAN), std::memory_order_release);
}

// ---- close ----

void ios_dsp::Close()
{
    // Set first, so that later wake-ups and queries post nothing more. The completion is not
    // called from here but from the loop, after the execs already queued.
    closing = true;
    processTimer.Cancel();
    delayedOff.Cancel();
    // The unit is run down before the user hears of the close: it must not
    // call into a driver that is about to be deleted.
    JoinStartThread();
    if (unit) {
        unsigned waited = 0;
        StopRenderSide(&waited);
        unit->Stop();
        unit->Uninitialize();
        delete unit;
        unit = nullptr;
    }
    if (sessionSetUp.load()) {
        if (!callKitManaged.load())
            if (int err = ios_phone_deactivate_audio_session()) LOG("%s couldn't release audio session %i", name, err);
        sessionSetUp.store(false, std::memory_order_release);
    }
    unitActive = false;
    watchdog.store(WATCHDOG_OFF);
    pending++;
    iomux->SetExec(static_cast<UIoExecSubclass<ios_dsp_close>*>(this), nullptr);
}

void ios_dsp::IoExec(ios_dsp_close*, void*)
{
    pending--;
    // If a query is still queued, pending is not yet 0 and that query's exec reports the
    // completion instead.
    if (pending == 0 && user) user->CloseAudioPhoneComplete();
}

// ---- the call screen (shell main thread) ----

void ios_dsp::dsp_configure_audio_session()
{
    callKitManaged.store(true, std::memory_order_release);
    ios_log("%s configureAudioSession %i %i", "AUDIO", 160, 16000);
    if (int err = ios_phone_setup_audio_session(160, 16000)) ios_log("%s couldn't configure audio session %i", "AUDIO", err);
}

void ios_dsp::dsp_audio_session_activated(int active)
{
    ios_phone_set_audio_session_activated(active);
    ios_dsp* self = Instance();
    if (!self) return;
    // A repeated report changes nothing. The comparison is with the driver's own flag, so a new
    // driver can still take up an activation.
    if (bool(active) == self->callKitActivated.load()) return;
    if (active) {
        callKitManaged.store(true, std::memory_order_release);
        self->callKitActivated.store(true, std::memory_order_release);
        ios_main_request_update_dsp();
    }
    else {
        // The managed flag stays set until the wait in here is over. Cleared earlier, it would let
        // update_dsp deactivate a session that the platform is already taking down, and let the
        // route flags start the unit again.
        dsp_audio_session_will_deactivate();
        callKitManaged.store(false, std::memory_order_release);
    }
}

void ios_dsp::dsp_audio_session_will_deactivate()
{
    ios_dsp* self = Instance();
    if (!self) return;
    self->callKitActivated.store(false, std::memory_order_release);
    ios_log("%s audioSessionWillDeactivate", "AUDIO");
    ios_main_request_update_dsp();
    // Gives the update time to remove the unit and clear sessionSetUp before the platform takes
    // the session away, but for no more than 20 waits of 5, so that the shell's main thread is not
    // held up for good.
    for (int i = 0; i < 20 && self->sessionSetUp.load(std::memory_order_acquire); i++) ios_main_wait(5);
}
