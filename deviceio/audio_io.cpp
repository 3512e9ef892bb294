/*
 * Keeps the list of local and remote audio devices, the device choices remembered for applications
 * and the table of audio channels, and mixes sound between the platform driver and those channels.
 * A channel counts as attached once it is both initialized and opened; UpdateDsp then runs the
 * driver's device as long as an attached channel, a tone or the echo test needs it. AudioExec
 * handles one period: it lets the channels receive, sends them microphone and tone, and fills the
 * driver's play buffer. Changes of tone and echo test reach UpdateDsp through items posted to the
 * I/O loop, counted in pending. Closing runs in stages: the channels go first, then the driver,
 * then the posted items and the remote users, and last the user is told.
 */
#include "deviceio/audio_io.h"

#include <stdlib.h>
#include <string.h>

#include "deviceio/device_text.h"
#include "runtime/debug.h"

// The log may be null, hence the test. The do/while makes the macro one statement, so that it can
// stand unbraced between if and else, as in UpdateDsp.
#define LOG(...) \
    do { \
        if (log) log->Log(LOG_DEVICE_IO, __VA_ARGS__); \
    } while (0)

namespace {

// A starting size, not a limit: CreateChannel doubles the table when it is full.
constexpr unsigned INITIAL_CHANNELS = 16;
constexpr int INITIAL_MODE = 2;

const DeviceListTexts AUDIO_DEVICE_LIST = {
    "AudioIo(%p)::AudioDeviceList context=%p deviceIoUser=%p,%d local devices=%d",
    "AudioIo(%p,%d)::AudioDeviceList native selectedDevice (%s) for (%s) selected=%d,%d",
    "AudioIo(%p,%d)::AudioDeviceList remote selectedDevice (%s) for (%s) selected=%d %d<%d",
    "AudioIo(%p)::AudioDeviceList selected (%s) available",
    "AudioIo(%p)::AudioDeviceList selected native device was removed (%s)",
    "AudioIo(%p)::AudioDeviceList selected new device after removal (%s)",
    "AudioIo(%p)::RemoteMediaIoDeviceAdded %u remote devices, %s ignored",
    true,
};

}  // namespace

IAudioIo* IAudioIo::Create(IIoMux* iomux, IAudioPhone* phone, IInstanceLog* log, unsigned period,
                           ClientMediaConfig* config)
{
    return new AudioIo(iomux, phone, log, period, config);
}

// The channel table comes zeroed from calloc, and a slot whose channel is null counts as free, so
// the new table needs no further setup. The rates start at 0, which makes the first UpdateDsp see
// a rate change.
AudioIo::AudioIo(IIoMux* iomux, IAudioPhone* phone, IInstanceLog* log, unsigned period, ClientMediaConfig* config)
    : DeviceListIo(this, AUDIO_DEVICE_LIST, log), iomux(iomux), phone(phone), period(period), audioIoUser(nullptr),
      currentDevice(nullptr), deviceMode(INITIAL_MODE), deviceStarted(false), selectUser(nullptr), config(config),
      channelsAttached(false), captureRate(0), playbackRate(0), channelCount(0),
      channelCapacity(INITIAL_CHANNELS),
      channels(static_cast<ChannelEntry*>(calloc(INITIAL_CHANNELS, sizeof(ChannelEntry)))), muteSend(false),
      mutePlayback(false), toneActive(false), echoTestOn(false), echoTestActive(false), toneOfCall(false),
      toneChannel(nullptr), echoLine(static_cast<int16*>(calloc(ECHO_SAMPLES, sizeof(int16)))), echoPos(0), pending(0), closing(false),
      driverClosing(false), closeWaiting(false)
{
    // Accepted are multiples of 8 from 8 to 160; anything else becomes 160. So 24 stays, while 20
    // (20 % 8 = 4) and 0 are replaced. The parameter hides the member of the same name, so the log
    // shows the refused value and the correction goes through this->.
    if (period < 8 || period > 160 || period % 8) {
        LOG("AudioIo(%p)::AudioIo exec interval %u not supported, using 160", static_cast<void*>(this), period);
        this->period = 160;
    }
    // The choices are loaded before the driver learns of this object, so a callback made from
    // within Initialize already finds them.
    ReadSelectedDevices();
    if (phone) phone->Initialize(this);
}

// The loop reads the front of the list again after each delete and so counts on a deleted helper
// leaving the list by itself. The driver is not closed here; that is the work of Close.
AudioIo::~AudioIo()
{
    LOG("AudioIo(%p)::~AudioIo", static_cast<void*>(this));
    while (UHookDeviceHelper* h = hookUsers.front()) delete h;
    free(channels);
    free(echoLine);
    free(currentDevice);
}

// ---- persisted choices ----

void AudioIo::ReadSelectedDevices()
{
    // The hook-device mark lives only in memory: it survives the re-read.
    char* hook = nullptr;
    for (SelectedDeviceIo* e = selectedDevices.front(); e; e = e->goNext())
        if (e->startedAsHookDevice) {
            // A copy, because the text belongs to a list entry and the read below may replace the
            // entries.
            hook = dup_text(e->device);
            break;
        }
    selected_devices_read(&selectedDevices, AUDIO_SELECTED_DEVICES, log, this);
    // Composing the text costs an allocation, so it is done only when device I/O logging is
    // switched on.
    if (log && (log->logFlags & LOG_DEVICE_IO)) {
        char* text = selected_devices_compose(&selectedDevices, AUDIO_SELECTED_DEVICES, nullptr);
        LOG("AudioIo(%p)::AudioIo ReadSelectedDevices (%s)", static_cast<void*>(this), text);
        free(text);
    }
    if (hook) {
        // The mark is put back by device id on the first entry that matches. If the stored choices
        // no longer name the device, the mark is dropped.
        for (SelectedDeviceIo* e = selectedDevices.front(); e; e = e->goNext())
            if (selected_text_equal(e->device, hook)) {
                e->startedAsHookDevice = true;
                break;
            }
        free(hook);
    }
}

void AudioIo::WriteSelectedDevices()
{
    selected_devices_write(&selectedDevices, AUDIO_SELECTED_DEVICES, log, this);
}

// The copy is made before the old text is freed, so a caller may pass currentDevice itself, for
// instance the pointer that StartDevice returned.
void AudioIo::SetCurrentDevice(const char* deviceId)
{
    char* copy = dup_text(deviceId);
    free(currentDevice);
    currentDevice = copy;
}

// Asks the selecting user to start a listed hook device that is not started yet. Nothing is marked
// here: the mark is set when StartHookDevice is called. A null why leaves out the log line.
void AudioIo::CheckHookDevice(const char* name, bool started, const char* why)
{
    DeviceItem* item = FindDevice(name);
    if (!item || item->type != HOOK_DEVICE_TYPE || started) return;
    if (why) LOG(why, static_cast<void*>(this), name);
    if (selectUser) selectUser->StartHookDevice(name, HOOK_START_CODE, 0, nullptr, nullptr);
}

// ---- IDeviceIo ----

void AudioIo::QueryDevices(void* context)
{
    ReadSelectedDevices();
    // With a driver the query goes to it. Without one there is nobody to ask, so the list is
    // reported directly, but only if the configuration says that there are no local devices;
    // otherwise the query has no effect.
    if (phone)
        phone->QueryDevices(context);
    else if (config && config->noLocalDevices)
        AudioDeviceList(context);
}

void AudioIo::CleanRemoteDevices(int)
{
    LOG("AudioIo(%p)::CleanRemoteDevices", static_cast<void*>(this));
    DeviceItem* next;
    for (DeviceItem* d = devices.front(); d; d = next) {
        // The successor is fetched first because d may be deleted at the end of this pass.
        next = d->goNext();
        if (!d->remote) continue;
        // Users are told while the item still exists, since the id they are given is the item's
        // own text.
        if (deviceUser) deviceUser->MediaIoDeviceRemoved(this, nullptr, d->id);
        // The remembered choice stays in the list and is only marked unavailable, so GetDeviceIo
        // passes over it without the person's choice being lost.
        for (SelectedDeviceIo* e = selectedDevices.front(); e; e = e->goNext())
            if (selected_text_equal(e->device, d->id)) e->available = false;
        if (d->selected) {
            LOG("AudioIo(%p)::CleanRemoteDevices selected device was removed (%s)", static_cast<void*>(this),
                d->id);
            // No replacement is chosen here. The flag makes the next AudioDeviceList without a
            // context do that.
            deviceRemoved = true;
            if (selectUser) selectUser->AudioDeviceRemoved(d->id);
        }
        delete d;
    }
}

// Remembers device and mode in every case where there is a driver, but starts the driver's device
// only if something uses it at present; otherwise UpdateDsp starts it later with the remembered
// values. The returned text belongs to this object and lasts until the current device is set
// again.
const char* AudioIo::StartDevice(int, int, const char* deviceId, int mode)
{
    LOG("AudioIo(%p)::StartDevice %s -> %s (%d) audioPhone=%p", static_cast<void*>(this), S(currentDevice),
        S(deviceId), mode, static_cast<void*>(phone));
    if (!phone) return nullptr;
    SetCurrentDevice(deviceId);
    deviceMode = mode;
    deviceStarted = true;
    // These flags become true only in UpdateDsp, after it has set the rates, so the rates passed
    // on here are never the initial 0.
    if (channelsAttached || toneActive || echoTestActive) {
        phone->StartDevice(S(currentDevice), deviceMode, Rate(captureRate), Rate(playbackRate));
        if (deviceUser) deviceUser->MediaIoDeviceStarted(this, currentDevice);
    }
    return currentDevice;
}

// The three in-use flags and currentDevice are left alone: they tell what needs the device, not
// whether it runs, so a following StartDevice starts it again at once.
void AudioIo::StopDevice(void*, const char* deviceId)
{
    LOG("AudioIo(%p)::StopDevice %s (%d) audioPhone=%p", static_cast<void*>(this), S(deviceId), deviceMode,
        static_cast<void*>(phone));
    if (!phone) return;
    deviceStarted = false;
    tone.DropFinishing();
    if (channelsAttached || toneActive || echoTestActive) {
        phone->StopDevice(S(deviceId));
        if (deviceUser) deviceUser->MediaIoDeviceStopped(this, deviceId);
    }
}

// Stores the choice of a device for an application and, if the device is listed, makes it the
// current one. A missing application or device id is ignored.
void AudioIo::SelectDevice(const char* app, const char* deviceId)
{
    LOG("AudioIo::SelectDevice app=%s deviceId=%s", S(app), S(deviceId));
    if (!app || !deviceId) return;
    bool wasHook = false;
    SelectedDeviceIo* entry = selected_devices_select(&selectedDevices, app, deviceId, &wasHook, log, this);
    DeviceItem* item = FindDevice(deviceId);
    if (!item) {
        // Not listed yet: the choice takes effect once the device is, and
        // must survive the re-read of the next query until then.
        WriteSelectedDevices();
        return;
    }
    // The marks of the whole list are cleared first, so that a single item is marked as selected
    // when the method ends.
    for (DeviceItem* d = devices.front(); d; d = d->goNext()) d->selected = false;
    entry->available = true;
    // Type and origin are copied into the choice because GetDeviceIoType and the hook-device
    // methods consult the choice even when the device is no longer listed.
    entry->type = item->type;
    entry->remote = item->remote;
    if (wasHook) entry->startedAsHookDevice = true;
    SetCurrentDevice(deviceId);
    if (selectUser) selectUser->SelectAudioDevice(this, app, deviceId, item->type);
    WriteSelectedDevices();
    item->selected = true;
}

// Changes no state here: the wish is only passed to the selecting user, and not even that for a
// device that is not listed.
void AudioIo::ChangeDevice(const char* app, const char* deviceId)
{
    LOG("AudioIo(%p)::ChangeDevice app=%s deviceId=%s", static_cast<void*>(this), S(app), S(deviceId));
    DeviceItem* item = FindDevice(deviceId);
    if (item && selectUser) selectUser->ChangeAudioDevice(this, app, deviceId, item->type);
}

// The first available choice of the application whose device is still listed wins; without one,
// the first listed device is taken, and with an empty list the result is null. If an application
// chose a headset that is now unavailable and then a speaker, the speaker is returned. The result
// is the item's own text and ends with the item.
const char* AudioIo::GetDeviceIo(const char* app)
{
    LOG("AudioIo(%p)::GetDeviceIo app=%s deviceId=%s selectedDevices=%d", static_cast<void*>(this), S(app),
        S(currentDevice), selectedDevices.empty() ? 0 : 1);
    // Copied before the old text is freed, in case the caller passes lastApp back in.
    char* copy = dup_text(app);
    free(lastApp);
    lastApp = copy;
    for (SelectedDeviceIo* e = selectedDevices.front(); e; e = e->goNext()) {
        if (!e->available || !selected_text_equal(e->app, app)) continue;
        DeviceItem* item = FindDevice(e->device);
        if (!item) {
            LOG("AudioIo(%p)::GetDeviceIo dev=%s not available any more", static_cast<void*>(this), S(e->device));
            continue;
        }
        e->type = item->type;
        CheckHookDevice(item->id, e->startedAsHookDevice, "AudioIo(%p)::GetDeviceIo %s still not started as hook device!");
        return item->id;
    }
    DeviceItem* first = devices.front();
    if (!first) return nullptr;
    CheckHookDevice(first->id, first->startedAsHookDevice,
                    "AudioIo(%p)::GetDeviceIo no selected devices. %s still not started as hook device!");
    return first->id;
}

// The remembered choices are asked first, so a device that has gone still has a type. An id found
// nowhere gives 0.
int AudioIo::GetDeviceIoType(const char* deviceId)
{
    for (SelectedDeviceIo* e = selectedDevices.front(); e; e = e->goNext())
        if (selected_text_equal(e->device, deviceId)) return e->type;
    DeviceItem* item = FindDevice(deviceId);
    return item ? item->type : 0;
}

// Positions count from 0 in list order; one past the end gives null.
const char* AudioIo::GetDeviceNameByIndex(unsigned position)
{
    unsigned i = 0;
    for (DeviceItem* d = devices.front(); d; d = d->goNext(), i++)
        if (i == position) return d->id;
    return nullptr;
}

// The search goes by device type, not by an id, and the first device of that type is returned.
const char* AudioIo::GetDeviceNameById(int type)
{
    for (DeviceItem* d = devices.front(); d; d = d->goNext())
        if (d->type == type) return d->id;
    return nullptr;
}

void AudioIo::RemoteMediaIoDeviceAdded(const char* deviceId, int type, unsigned capabilities,
                                       const char* description)
{
    LOG("AudioIo(%p)::RemoteMediaIoDeviceAdded deviceId=%s deviceUser=%p deviceCapabilities=%d deviceType=%d",
        static_cast<void*>(this), S(deviceId), static_cast<void*>(deviceUser), int(capabilities), type);
    if (!deviceId) return;
    // A known id is updated in place, so no second entry arises. A local device announced under
    // the same id counts as remote from here on; its description stays as it was.
    if (DeviceItem* item = FindDevice(deviceId)) {
        LOG("AudioIo(%p)::RemoteMediaIoDeviceAdded dev (%s) already available capabilities=%d,%d type=%d,%d "
            "remote=%d",
            static_cast<void*>(this), deviceId, int(item->capabilities), int(capabilities), item->type, type,
            item->remote);
        item->type = type;
        item->capabilities = capabilities;
        item->remote = true;
        return;
    }
    if (RemoteRoom(deviceId)) devices.push_back(new DeviceItem(deviceId, description, type, capabilities, true));
}

void AudioIo::RemoteMediaIoDeviceRemoved(const char* deviceId)
{
    LOG("AudioIo(%p)::RemoteMediaIoDeviceRemoved deviceId=%s", static_cast<void*>(this), S(deviceId));
    DeviceItem* item = FindDevice(deviceId);
    if (!item) return;
    // The calls below use item->id, so the item is deleted only after the last of them.
    if (deviceUser) deviceUser->MediaIoDeviceRemoved(this, nullptr, item->id);
    for (SelectedDeviceIo* e = selectedDevices.front(); e; e = e->goNext())
        if (selected_text_equal(e->device, item->id)) e->available = false;
    if (item->selected) {
        LOG("AudioIo(%p)::RemoteMediaIoDeviceRemoved selected device was removed (%s)", static_cast<void*>(this),
            item->id);
        deviceRemoved = true;
        if (selectUser) selectUser->AudioDeviceRemoved(item->id);
    }
    delete item;
}

// Without a context the report also carries out a pending replacement of a removed device.
void AudioIo::ReportDeviceList(int)
{
    AudioDeviceList(nullptr);
}

void AudioIo::AddDeviceIoUser(UDeviceIo* user)
{
    user_list_add(&deviceUsers, user);
}

void AudioIo::RemoveDeviceIoUser(UDeviceIo* user)
{
    user_list_remove(&deviceUsers, user);
    // A close that waited for the last remote user goes on now.
    if (closeWaiting && deviceUsers.empty()) {
        closeWaiting = false;
        PostClose();
    }
}

// ---- the device list ----

void AudioIo::AudioDeviceList(void* context)
{
    ReconcileDevices(context, driver_devices(phone), phone != nullptr);
    // A replacement is chosen only for a list without a context. A list with one leaves
    // deviceRemoved set, so the replacement is put off, not lost.
    if (deviceRemoved && !context) {
        SelectAfterRemoval();
        deviceRemoved = false;
    }
    if (selectUser) selectUser->AudioDeviceList();
}

// Fills in the current device only when there is none yet; an earlier selection is not overridden.
void AudioIo::DeviceChosen(const char* id)
{
    if (!currentDevice) SetCurrentDevice(id);
}

void AudioIo::DriverDeviceSelected(DeviceItem* d)
{
    CheckHookDevice(d->id, d->startedAsHookDevice, nullptr);
}

void AudioIo::SelectedDeviceGone(DeviceItem* d)
{
    if (d->startedAsHookDevice) StopHookDevice(d->id);
}

// ---- the platform device and the channels ----

void AudioIo::UpdateDsp(ChannelEntry* entry)
{
    if (entry)
        LOG("AudioIo(%p)::update_dsp deviceId: %s, AudioIoChannel: 0x%p, channel_initialized: %i, "
            "channel_opened: %i, channel_attached: %i",
            static_cast<void*>(this), S(currentDevice), static_cast<void*>(entry->channel), entry->initialized,
            entry->opened, entry->attached);
    else
        LOG("AudioIo(%p)::update_dsp deviceId: %s", static_cast<void*>(this), S(currentDevice));
    if (!phone) return;
    // Both directions run at 16 kHz, the highest rate any coder needs.
    unsigned capture = 1, playback = 1;
    bool attached = false;
    for (unsigned i = 0; i < channelCount; i++)
        if (channels[i].channel && channels[i].attached) attached = true;
    // The stored rates start at 0 and the wanted ones are constant, so this is true on the first
    // call with a driver and false from then on.
    bool changed = capture != captureRate || playback != playbackRate;
    // Attached channels were set up for the old rates and are initialized again. The entry itself
    // is left out because its caller initializes it right after this method.
    if (changed) {
        captureRate = capture;
        playbackRate = playback;
        for (unsigned i = 0; i < channelCount; i++)
            if (channels[i].channel && channels[i].attached && &channels[i] != entry) InitializeEntry(&channels[i]);
    }
    bool needed = attached || tone.Active() || echoTestOn;
    bool wasNeeded = channelsAttached || toneActive || echoTestActive;
    // The three flags are not refreshed on this path, so only their combination is reliable: if a
    // tone ends while a channel is attached, toneActive stays true until the next start or stop.
    if (!changed && needed == wasNeeded) return;
    channelsAttached = attached;
    toneActive = tone.Active();
    echoTestActive = echoTestOn;
    if (needed) {
        phone->StartDevice(S(currentDevice), deviceMode, Rate(captureRate), Rate(playbackRate));
        if (deviceUser) deviceUser->MediaIoDeviceStarted(this, currentDevice);
    }
    else if (wasNeeded) {
        // Only a device that runs is stopped: the first rate change comes
        // before any channel is attached.
        phone->StopDevice(S(currentDevice));
        if (deviceUser) deviceUser->MediaIoDeviceStopped(this, currentDevice);
    }
}

// Needs a driver and rates already set by UpdateDsp; callers check phone first. The playback rate
// is passed before the capture rate.
void AudioIo::InitializeEntry(ChannelEntry* entry)
{
    entry->channel->Initialize(entry->coder, entry->vad, entry->packetTime, period, phone->GetJitterDelay(),
                               Rate(playbackRate), Rate(captureRate));
}

AudioIo::ChannelEntry* AudioIo::FindEntry(IAudioIoChannel* channel)
{
    // Free slots hold a null channel, so a search for null would otherwise return an unused entry.
    if (!channel) return nullptr;
    for (unsigned i = 0; i < channelCount; i++)
        if (channels[i].channel == channel) return &channels[i];
    return nullptr;
}

// Takes the first free slot, or appends one and doubles the table if it is full. Without a driver
// no channel is created and the result is null.
IAudioIoChannel* AudioIo::CreateChannel(UMediaIoChannel* user)
{
    if (!phone) return nullptr;
    ChannelEntry* entry = nullptr;
    unsigned index = 0;
    for (; index < channelCount; index++)
        if (!channels[index].channel) {
            entry = &channels[index];
            break;
        }
    if (!entry) {
        if (channelCount == channelCapacity) {
            // Growing from 16 to 32 entries moves the table, so a ChannelEntry pointer must not be
            // kept across this method. The channels themselves do not move, which is why the
            // outside refers to entries by channel pointer. calloc leaves the new upper half
            // marked free.
            ChannelEntry* bigger = static_cast<ChannelEntry*>(calloc(2 * channelCapacity, sizeof(ChannelEntry)));
            memcpy(bigger, channels, channelCapacity * sizeof(ChannelEntry));
            free(channels);
            channels = bigger;
            channelCapacity *= 2;
        }
        entry = &channels[channelCount++];
    }
    // A reused slot must not inherit attached, held or coder settings from its former channel.
    memset(entry, 0, sizeof(*entry));
    entry->channel = AudioIoChannel::Create(this, user);
    LOG("AudioIo(%p)::CreateChannel ch=%p audioIoChannel=%p user=%p", static_cast<void*>(this),
        static_cast<void*>(entry), static_cast<void*>(entry->channel), static_cast<void*>(user));
    return entry->channel;
}

void AudioIo::InitializeChannel(IAudioIoChannel* channel, unsigned coder, bool vad, unsigned packetTime)
{
    if (!phone) return;
    ChannelEntry* entry = FindEntry(channel);
    if (!entry) return;
    entry->coder = coder;
    entry->vad = vad;
    entry->packetTime = packetTime;
    entry->wideband = coder == 22 || coder == 26;
    entry->initialized = true;
    // Initializing and opening may come in either order; whichever comes second attaches the
    // channel.
    if (entry->opened) entry->attached = true;
    // UpdateDsp goes first because it sets the rates that InitializeEntry passes on; at the very
    // first channel they would still be 0.
    UpdateDsp(entry);
    InitializeEntry(entry);
}

void AudioIo::ChannelOpened(IAudioIoChannel* channel)
{
    if (!phone) return;
    ChannelEntry* entry = FindEntry(channel);
    if (!entry) return;
    entry->opened = true;
    // A repeated open of an attached channel changes nothing, so its coder is not set up again in
    // the middle of a call.
    if (entry->initialized && !entry->attached) {
        entry->attached = true;
        UpdateDsp(entry);
        InitializeEntry(entry);
    }
}

void AudioIo::ChannelClosed(IAudioIoChannel* channel)
{
    ChannelEntry* entry = FindEntry(channel);
    LOG("AudioIo(%p)::ChannelClosed audioIoChannel=%p ch(%p)=%p attached=%d opened=%d", static_cast<void*>(this),
        static_cast<void*>(channel), static_cast<void*>(entry), entry ? static_cast<void*>(entry->channel) : nullptr,
        entry ? entry->attached : 0, entry ? entry->opened : 0);
    if (!entry) return;
    // The initialized mark and the coder settings stay, so the channel is attached again as soon
    // as it is reopened.
    entry->opened = false;
    if (entry->attached) {
        // Cleared before UpdateDsp counts the attached channels. If this was the last one and
        // neither tone nor echo test runs, the device stops.
        entry->attached = false;
        UpdateDsp(entry);
    }
}

void AudioIo::HoldChannel(IAudioIoChannel* channel, bool held)
{
    ChannelEntry* entry = FindEntry(channel);
    LOG("AudioIo(%p)::HoldChannel audioIoChannel=%p ch(%p) held=%d", static_cast<void*>(this),
        static_cast<void*>(channel), static_cast<void*>(entry), held);
    // The channel stays attached, so holding the last call does not stop the device; AudioExec
    // alone acts on the mark.
    if (entry) entry->held = held;
}

void AudioIo::ChannelDestroyed(IAudioIoChannel* channel)
{
    LOG("AudioIo(%p)::ChannelDestroyed audioIoChannel=%p", static_cast<void*>(this), static_cast<void*>(channel));
    ChannelEntry* entry = FindEntry(channel);
    if (entry) memset(entry, 0, sizeof(*entry));
    // A tone of the call that had it plays on for no channel: the address
    // may come back as another call's.
    if (channel == toneChannel) toneChannel = nullptr;
    // A close that found this channel still present is taken up again here.
    if (closing) Close(audioIoUser);
}

// ---- users and close ----

IAudioPhone* AudioIo::SetUsers(UAudioIo* audioUser, UDeviceIo* deviceUser)
{
    audioIoUser = audioUser;
    this->deviceUser = deviceUser;
    return phone;
}

void AudioIo::SetSelectDeviceUser(USelectDeviceIo* user)
{
    selectUser = user;
}

// May run several times: it returns as long as a channel exists, and ChannelDestroyed calls it
// again. With two channels left, the first destruction returns early and the second goes on to
// close the driver. The end is reported from the loop, not from inside this call.
void AudioIo::Close(UAudioIo* user)
{
    unsigned used = 0;
    for (unsigned i = 0; i < channelCount; i++)
        if (channels[i].channel) used++;
    LOG("AudioIo(%p)::Close audioPhone=%p used_channels=%d", static_cast<void*>(this), static_cast<void*>(phone),
        int(used));
    closing = true;
    // A user set earlier through SetUsers is kept; the argument only fills the gap.
    if (!audioIoUser) audioIoUser = user;
    for (unsigned i = 0; i < channelCount; i++) {
        ChannelEntry& e = channels[i];
        if (!e.channel) continue;
        LOG("AudioIo(%p)::Close channels still active ch=%p ch->p=%p attached=%d initialized=%d opened=%d",
            static_cast<void*>(this), static_cast<void*>(&e), static_cast<void*>(e.channel), e.attached,
            e.initialized, e.opened);
        return;     // ChannelDestroyed comes back here
    }
    // Later calls stop here, so the driver is closed once and the choices are written once.
    if (driverClosing) return;
    driverClosing = true;
    WriteSelectedDevices();
    // The driver answers through CloseAudioPhoneComplete, which posts the close item. Without a
    // driver no such answer comes, so the item is posted directly.
    if (phone)
        phone->Close();
    else
        PostClose();
}

void AudioIo::PostClose()
{
    // Counts items posted but not yet run; each post must be matched by one decrement in an
    // IoExec.
    pending++;
    // The cast picks the base class, and with it which of the two IoExec overloads the loop calls.
    iomux->SetExec(static_cast<UIoExecSubclass<AudioIoClose>*>(this), nullptr);
}

void AudioIo::CloseAudioPhoneComplete()
{
    LOG("AudioIo(%p)::CloseAudioPhoneComplete execCnt=%d", static_cast<void*>(this), pending);
    // From here on the methods that test phone leave the driver alone, including updates that are
    // still queued.
    phone = nullptr;
    PostClose();
}

void AudioIo::IoExec(AudioIoClose*, void*)
{
    LOG("AudioIo(%p)::IoExec execCnt=%d shutDown=%d deviceUsers=%d", static_cast<void*>(this), pending, closing,
        deviceUsers.empty() ? 0 : 1);
    pending--;
    // Update items share the counter. With an update and the close item outstanding, pending is 2;
    // the update brings it to 1, and the close item, bringing it to 0, goes on.
    if (!closing || pending > 0) return;
    // Remote users still registered: the last RemoveDeviceIoUser posts
    // this item again, so the loop does not spin meanwhile.
    if (!deviceUsers.empty()) {
        closeWaiting = true;
        return;
    }
    // Kept last: no member is read after the user has been told.
    if (audioIoUser) audioIoUser->CloseAudioIoComplete();
}

// The null entry means that no channel is exempt from a new initialization. The count drops only
// after the update is done.
void AudioIo::IoExec(AudioIoUpdateDsp*, void*)
{
    UpdateDsp(nullptr);
    pending--;
}

// ---- hook devices ----

void AudioIo::StartHookDevice(const char* deviceId)
{
    SelectedDeviceIo* choice = nullptr;
    for (SelectedDeviceIo* e = selectedDevices.front(); e; e = e->goNext()) {
        if (selected_text_equal(e->device, deviceId)) {
            e->startedAsHookDevice = true;
            choice = e;
            break;
        }
        e->startedAsHookDevice = false;
    }
    DeviceItem* item = nullptr;
    for (DeviceItem* d = devices.front(); d; d = d->goNext()) {
        if (selected_text_equal(d->id, deviceId)) {
            d->startedAsHookDevice = true;
            item = d;
            break;
        }
        d->startedAsHookDevice = false;
    }
    // Either list may know the device, and one of them calling it remote is enough to keep the
    // request from the local driver. An id in neither list counts as local and goes to the driver.
    bool remote = (choice && choice->remote) || (item && item->remote);
    LOG("AudioIo(%p)::StartHookDevice deviceId=%s dev=%p,%p remote=%d,%d hook=%d", static_cast<void*>(this),
        S(deviceId), static_cast<void*>(choice), static_cast<void*>(item), choice ? choice->remote : 0,
        item ? item->remote : 0, item ? item->startedAsHookDevice : 0);
    if (!remote && phone) phone->StartHookDevice(deviceId);
}

void AudioIo::StopHookDevice(const char* deviceId)
{
    SelectedDeviceIo* choice = nullptr;
    for (SelectedDeviceIo* e = selectedDevices.front(); e; e = e->goNext())
        if (selected_text_equal(e->device, deviceId)) {
            e->startedAsHookDevice = false;
            choice = e;
            break;
        }
    DeviceItem* item = FindDevice(deviceId);
    if (item) item->startedAsHookDevice = false;
    // As for the start: a device remembered as remote is not stopped through the driver, even if
    // it is no longer listed.
    bool remote = (choice && choice->remote) || (item && item->remote);
    LOG("AudioIo(%p)::StopHookDevice deviceId=%s dev=%p,%p remote=%d,%d", static_cast<void*>(this), S(deviceId),
        static_cast<void*>(choice), static_cast<void*>(item), choice ? choice->remote : 0, item ? item->remote : 0);
    if (!remote && phone) phone->StopHookDevice(deviceId);
}

void AudioIo::HookDeviceSend(const char* deviceId, int code, int a, int b, int c)
{
    if (deviceId && phone) phone->HookDeviceSend(deviceId, code, a, b, c);
}

void AudioIo::AcquireHookDevice(const char* deviceId)
{
    LOG("AudioIo(%p)::AcquireHookDevice %s audioPhone %p", static_cast<void*>(this), S(deviceId),
        static_cast<void*>(phone));
    if (phone) phone->AcquireHookDevice(deviceId);
}

// A listed remote device takes precedence over a driver device of the same id. Local capabilities
// are read from the driver at each call, not from the list. An unknown id gives 0.
unsigned AudioIo::DeviceCapabilities(const char* deviceId)
{
    for (DeviceItem* d = devices.front(); d; d = d->goNext())
        if (d->remote && selected_text_equal(d->id, deviceId)) {
            LOG("AudioIo::DeviceCapabilities remote deviceId=%s capabilities=%d", d->id, int(d->capabilities));
            return d->capabilities;
        }
    if (phone) {
        unsigned count = phone->GetDeviceCount();
        for (unsigned i = 0; i < count; i++)
            if (selected_text_equal(phone->GetDeviceName(i), deviceId)) return phone->GetDeviceCapabilities(i);
    }
    return 0;
}

void AudioIo::AddHookDeviceUser(UHookDevice* user)
{
    user_list_add(&hookUsers, user);
}

void AudioIo::RemoveHookDeviceUser(UHookDevice* user)
{
    user_list_remove(&hookUsers, user);
}

void AudioIo::HookKeyReceived(const char* deviceId, int keyCode)
{
    // The next element is read from h after the callback returns, so h must still exist then: a
    // user must not remove itself from inside the call. The three methods below work the same way.
    for (UHookDeviceHelper* h = hookUsers.front(); h; h = h->goNext()) h->user->HookKeyReceived(this, deviceId, keyCode);
}

void AudioIo::HookDeviceMsg(const char* deviceId, const char* message)
{
    for (UHookDeviceHelper* h = hookUsers.front(); h; h = h->goNext()) h->user->HookDeviceMsg(this, deviceId, message);
}

void AudioIo::AudioDeviceDelayed(const char* a, const char* b)
{
    for (UHookDeviceHelper* h = hookUsers.front(); h; h = h->goNext()) h->user->AudioDeviceDelayed(this, a, b);
}

void AudioIo::AudioDeviceOpened(const char* a, const char* b)
{
    for (UHookDeviceHelper* h = hookUsers.front(); h; h = h->goNext()) h->user->AudioDeviceOpened(this, a, b);
}

void AudioIo::AudioRouteChanged(const char* deviceId)
{
    if (selectUser) selectUser->AudioRouteChanged(deviceId);
}

// ---- pass-through to the driver ----

void AudioIo::StartMonitoring(int a, int b)
{
    if (phone) phone->Reserved16(a, b);
}

void AudioIo::StopMonitoring(int a)
{
    if (phone) phone->Reserved17(a);
}

void AudioIo::EnableStreamRecording()
{
    if (phone) phone->Reserved23();
}

// The microphone is muted in the driver and once more in AudioExec, where the mute also covers a
// tone being sent. Playback is muted in AudioExec alone.
void AudioIo::SetMute(bool send, bool playback)
{
    muteSend = send;
    mutePlayback = playback;
    if (phone) phone->SetMicrophoneMute(send);
}

// ---- audio processing ----

void AudioIo::PostUpdateDsp()
{
    if (closing) return;
    pending++;
    iomux->SetExec(static_cast<UIoExecSubclass<AudioIoUpdateDsp>*>(this), nullptr);
}

namespace {

// Audio between the device and the channels is kept at half scale: the
// coders double what they send and the driver doubles what it plays. The
// microphone and the tone levels are full scale, so both enter halved;
// otherwise speech and tones would leave and arrive 6 dB loud and clip.
constexpr unsigned HALF_SCALE = 1;      // as a right shift
// Added to HALF_SCALE it makes a shift of 3: a tone level of 8000 is sent as 4000 and heard
// locally as 1000.
constexpr unsigned QUARTER = 2;         // a local tone that is also sent

// Clips instead of wrapping: 30000 + 10000 gives 32767, where a plain conversion to 16 bits would
// give -25536.
int16 saturate(int32 v)
{
    return v < -32768 ? -32768 : v > 32767 ? 32767 : int16(v);
}

}  // namespace

// Works in a fixed order: all attached channels receive, then tone and microphone are prepared,
// then the channels send, and last the play buffer is built from calls, echo test and tone. Does
// nothing when the driver or one of its buffers is missing.
void AudioIo::AudioExec(IAudioPhone* driver, unsigned samples)
{
    if (!phone || !driver) return;
    // Both counts are capped at MAX_FRAME, and playback also at the samples the driver asks for.
    // Capture and playback may therefore differ in length within one period.
    const unsigned cn = CaptureSamples() < MAX_FRAME ? CaptureSamples() : MAX_FRAME;
    unsigned pn = PlaybackSamples() < MAX_FRAME ? PlaybackSamples() : MAX_FRAME;
    if (samples < pn) pn = samples;
    const int16* mic = driver->GetRecordBuffer();
    int16* out = driver->GetPlayBuffer();
    if (!mic || !out) return;

    // A held call keeps its stream going (its jitter buffer drained,
    // silence sent, so that its watchdog and its carry-over see a live
    // path) but is no part of the mix, whether the person talks on another
    // call, holds others too or has no other call at all: its party hears
    // nothing of the person, nor of any other call, and nothing it sends is
    // played or reaches another call. A person who holds a call to speak
    // to someone in the room is not overheard. Nor does its sound end a
    // tone meant for the call the person is on, or any tone at all.
    bool received = false;
    // A call's tone is ended by that call's sound alone.
    bool toneCallReceived = false;
    unsigned talking = 0;
    for (unsigned i = 0; i < channelCount; i++) {
        ChannelEntry& e = channels[i];
        if (!e.channel || !e.attached) continue;
        // This loop must finish before the first SendExec, because a conference mix reads what the
        // other channels received in this same period.
        const bool real = e.channel->ReceiveExec();
        if (e.held) continue;
        talking++;
        if (real) received = true;
        if (real && toneOfCall && e.channel == toneChannel) toneCallReceived = true;
    }
    // Whether a channel is heard and hears the microphone this period.
    auto sounds = [](const ChannelEntry& e) { return e.channel && e.attached && !e.held; };
    // A call's tone goes to that call alone, and is heard while the person
    // is on that call, or on none: beside another call it would hide that
    // call's party from the person (a ringback or busy tone has no gaps
    // that let the call through).
    bool toneCallSounds = false, otherSounds = false;
    for (unsigned i = 0; i < channelCount; i++) {
        const ChannelEntry& e = channels[i];
        if (!sounds(e)) continue;
        if (toneOfCall && e.channel == toneChannel) toneCallSounds = true;
        else otherSounds = true;
    }
    // For a tone of call A: heard if A sounds, alone or beside B; heard if no call sounds; not
    // heard if only B does. The device's own tone is heard in all these cases.
    const bool toneHeard = !toneOfCall || toneCallSounds || !otherSounds;
    const bool toneReceived = toneOfCall ? toneCallReceived : received;

    // Taken before Generate, which may end the tone; the comparison near the end of the method
    // notices that.
    const bool toneWasActive = tone.Active();
    const unsigned direction = tone.Flags() & TONE_DIRECTION;
    // A tone that is both sent and heard is generated twice for the same period. The saved state
    // lets the second pass begin where the first one did.
    const ToneState start = tone.state;
    for (unsigned k = 0; k < cn; k++) sendBuf[k] = int16(mic[k] >> HALF_SCALE);
    // What the tone's call sends: the tone over the microphone, for its
    // call alone, or for every call when it is the device's own.
    const bool sendsTone = toneWasActive && direction;
    // A call's tone goes into a copy of the microphone signal, so that the other calls get the
    // microphone without it.
    int16* const toneSend = toneOfCall ? toneBuf : sendBuf;
    if (sendsTone) {
        if (toneOfCall) memcpy(toneBuf, sendBuf, cn * sizeof(int16));
        tone.Generate(toneSend, cn, Rate(captureRate), toneSend, toneReceived, HALF_SCALE);
    }
    // Muting comes after Generate, so the tone keeps its rhythm while neither it nor the
    // microphone is sent. In a conference the other parties' sound is added later and still goes
    // out.
    if (muteSend) {
        memset(sendBuf, 0, cn * sizeof(int16));
        memset(toneBuf, 0, cn * sizeof(int16));
    }

    for (unsigned i = 0; i < channelCount; i++) {
        ChannelEntry& e = channels[i];
        if (!e.channel || !e.attached) continue;
        if (!sounds(e)) {
            memset(mixBuf, 0, cn * sizeof(int16));
            e.channel->SendExec(mixBuf);
            continue;
        }
        const int16* own = sendsTone && toneOfCall && e.channel == toneChannel ? toneBuf : sendBuf;
        // With a single call there is nobody to mix in, so the prepared buffer is sent as it is.
        if (talking < 2) {
            e.channel->SendExec(own);
            continue;
        }
        // A conference: each channel sends the microphone and what the
        // others received.
        for (unsigned k = 0; k < cn; k++) {
            // With a microphone sample of 100 and parties B and C at 200 and 300, party A is sent
            // 600. A's own sound is left out, or A would hear itself. The sum is kept in 32 bits
            // and clipped once at the end.
            int32 sum = own[k];
            for (unsigned j = 0; j < channelCount; j++) {
                ChannelEntry& o = channels[j];
                if (j == i || !o.channel || !o.attached || o.held) continue;
                sum += o.channel->ConferenceBuffer()[k];
            }
            mixBuf[k] = saturate(sum);
        }
        e.channel->SendExec(mixBuf);
    }

    bool first = true;
    for (unsigned i = 0; i < channelCount; i++) {
        ChannelEntry& e = channels[i];
        if (!sounds(e)) continue;
        const int16* p = e.channel->PlayoutBuffer();
        // The first channel overwrites what the last period left in playBuf; the others are added
        // to it.
        if (first)
            memcpy(playBuf, p, pn * sizeof(int16));
        else
            for (unsigned k = 0; k < pn; k++) playBuf[k] = saturate(int32(playBuf[k]) + p[k]);
        first = false;
    }
    // No channel to play (none, or only held ones): silence, not the last
    // period played again.
    if (first) memset(playBuf, 0, pn * sizeof(int16));

    // A tone without any direction bit is local only; one with both bits is sent and heard.
    const bool localTone = toneWasActive && direction != TONE_SEND_ONLY;
    if (echoTestActive) {
        if (localTone && toneHeard) {
            // A local tone during the echo test restarts it from silence.
            memset(echoLine, 0, ECHO_SAMPLES * sizeof(int16));
            echoPos = 0;
            memset(playBuf, 0, pn * sizeof(int16));
        }
        else {
            // The echo line is a ring: the oldest sample is played and its place takes the new
            // microphone sample, so the person hears the microphone ECHO_SAMPLES samples late. If
            // playback is longer than capture, the rest is filled with silence.
            for (unsigned k = 0; k < pn; k++) {
                playBuf[k] = echoLine[echoPos];
                echoLine[echoPos] = k < cn ? int16(mic[k] >> HALF_SCALE) : 0;
                if (++echoPos == ECHO_SAMPLES) echoPos = 0;
            }
        }
    }
    if (localTone && toneHeard) {
        // Sending has already moved the state on by this period; without the reset the tone would
        // advance twice per period and run too fast. For a tone that is not sent, nothing changes
        // here.
        tone.state = start;
        tone.Generate(playBuf, pn, Rate(playbackRate), playBuf, toneReceived,
                      direction == TONE_DIRECTION ? HALF_SCALE + QUARTER : HALF_SCALE);
    }
    else if (localTone && !sendsTone) {
        // Unheard, the tone still runs its course (a ringback picks up in
        // its rhythm once the person is back on its call).
        tone.Generate(mixBuf, pn, Rate(playbackRate), playBuf, toneReceived, HALF_SCALE);
    }
    // The tone ended in this period, so the device may no longer be needed.
    if (toneWasActive && !tone.Active()) PostUpdateDsp();
    // Applied last, so calls, echo line and tone keep running and are current when the mute ends.
    if (mutePlayback) memset(playBuf, 0, pn * sizeof(int16));
    memcpy(out, playBuf, pn * sizeof(int16));
}

void AudioIo::PlayCallTone(IAudioIoChannel* channel, unsigned flags, unsigned count, const ToneSegment* segments)
{
    // PlayTone must come first, because it clears the two fields set below.
    PlayTone(flags, count, segments);
    toneOfCall = true;
    toneChannel = channel;
}

void AudioIo::PlayTone(unsigned flags, unsigned count, const ToneSegment* segments)
{
    // A new tone belongs to the device as a whole unless PlayCallTone then ties it to a call.
    toneOfCall = false;
    toneChannel = nullptr;
    const bool was = tone.Active();
    unsigned taken = tone.Play(flags, count, segments);
    // Segments that do not fit are dropped from this request: of 5 with 3 taken, the log reports 2
    // of 5.
    if (taken < count)
        LOG("AudioIo(%p)::PlayTone %u of %u segments dropped, queue full", static_cast<void*>(this), count - taken,
            count);
    // Adding to a tone that already plays does not change the need for the device, so no update is
    // posted.
    if (was != tone.Active()) PostUpdateDsp();
}

void AudioIo::StopTone()
{
    if (!tone.Active()) return;
    // Tells the tone whether the device is in use, that is, whether further AudioExec periods can
    // be expected.
    const bool running = channelsAttached || toneActive || echoTestActive;
    tone.Stop(running);
    // If the tone is still active after Stop, AudioExec posts the update once it has ended.
    if (!tone.Active()) PostUpdateDsp();
}

void AudioIo::EchoTest(bool on)
{
    // Cleared even if the state does not change, so switching the test on again restarts it from
    // silence.
    memset(echoLine, 0, ECHO_SAMPLES * sizeof(int16));
    echoPos = 0;
    if (on == echoTestOn) return;
    // Only the wish is stored here; AudioExec goes by echoTestActive, which UpdateDsp sets from
    // it.
    echoTestOn = on;
    PostUpdateDsp();
}
