#include "deviceio/audio_io.h"

#include <stdlib.h>
#include <string.h>

#include "runtime/debug.h"

#define LOG(...) \
    do { \
        if (log) log->Log(LOG_DEVICE_IO, __VA_ARGS__); \
    } while (0)

namespace {

const char* S(const char* s)
{
    return s ? s : "";
}

char* dup_text(const char* s)
{
    return s ? strdup(s) : nullptr;
}

constexpr unsigned INITIAL_CHANNELS = 16;
constexpr int INITIAL_MODE = 2;

}  // namespace

AudioDeviceItem::AudioDeviceItem(const char* name, const char* description, int type, unsigned capabilities,
                                 bool remote)
    : name(dup_text(name)), description(dup_text(description)), type(type), capabilities(capabilities),
      stale(false), selected(false), startedAsHookDevice(false), remote(remote)
{
}

AudioDeviceItem::~AudioDeviceItem()
{
    free(name);
    free(description);
}

IAudioIo* IAudioIo::Create(IIoMux* iomux, IAudioPhone* phone, IInstanceLog* log, unsigned period,
                           ClientMediaConfig* config)
{
    return new AudioIo(iomux, phone, log, period, config);
}

AudioIo::AudioIo(IIoMux* iomux, IAudioPhone* phone, IInstanceLog* log, unsigned period, ClientMediaConfig* config)
    : iomux(iomux), phone(phone), period(period), audioIoUser(nullptr), deviceIoUser(nullptr),
      currentDevice(nullptr), deviceMode(INITIAL_MODE), deviceStarted(false), selectUser(nullptr), config(config),
      log(log), channelsAttached(false), captureRate(0), playbackRate(0), channelCount(0),
      channelCapacity(INITIAL_CHANNELS),
      channels(static_cast<ChannelEntry*>(calloc(INITIAL_CHANNELS, sizeof(ChannelEntry)))), muteSend(false),
      mutePlayback(false), toneActive(false), echoTestOn(false), echoTestActive(false), pending(0), closing(false),
      driverClosing(false), closeWaiting(false), echoLine(static_cast<int16*>(calloc(ECHO_SAMPLES, sizeof(int16)))),
      echoPos(0), lastApp(nullptr), selectedRemoved(false)
{
    if (period < 8 || period > 160 || period % 8) {
        LOG("AudioIo(%p)::AudioIo exec interval %u not supported, using 160", static_cast<void*>(this), period);
        this->period = 160;
    }
    ReadSelectedDevices();
    if (phone) phone->Initialize(this);
}

AudioIo::~AudioIo()
{
    LOG("AudioIo(%p)::~AudioIo", static_cast<void*>(this));
    while (AudioDeviceItem* d = devices.front()) delete d;
    selected_devices_clear(&selected);
    while (UHookDeviceHelper* h = hookUsers.front()) delete h;
    while (UDeviceIoHelper* h = remoteUsers.front()) delete h;
    free(channels);
    free(echoLine);
    free(currentDevice);
    free(lastApp);
}

// ---- persisted choices ----

void AudioIo::ReadSelectedDevices()
{
    // The hook-device mark lives only in memory: it survives the re-read.
    char* hook = nullptr;
    for (SelectedDeviceIo* e = selected.front(); e; e = e->goNext())
        if (e->startedAsHookDevice) {
            hook = dup_text(e->device);
            break;
        }
    selected_devices_read(&selected, AUDIO_SELECTED_DEVICES, log, this);
    if (log && (log->logFlags & LOG_DEVICE_IO)) {
        char* text = selected_devices_compose(&selected, AUDIO_SELECTED_DEVICES, nullptr);
        LOG("AudioIo(%p)::AudioIo ReadSelectedDevices (%s)", static_cast<void*>(this), text);
        free(text);
    }
    if (hook) {
        for (SelectedDeviceIo* e = selected.front(); e; e = e->goNext())
            if (selected_text_equal(e->device, hook)) {
                e->startedAsHookDevice = true;
                break;
            }
        free(hook);
    }
}

void AudioIo::WriteSelectedDevices()
{
    selected_devices_write(&selected, AUDIO_SELECTED_DEVICES, log, this);
}

void AudioIo::SetCurrentDevice(const char* deviceId)
{
    char* copy = dup_text(deviceId);
    free(currentDevice);
    currentDevice = copy;
}

AudioDeviceItem* AudioIo::FindItem(const char* name)
{
    for (AudioDeviceItem* d = devices.front(); d; d = d->goNext())
        if (selected_text_equal(d->name, name)) return d;
    return nullptr;
}

void AudioIo::CheckHookDevice(const char* name, bool started, const char* why)
{
    AudioDeviceItem* item = FindItem(name);
    if (!item || item->type != HOOK_DEVICE_TYPE || started) return;
    if (why) LOG(why, static_cast<void*>(this), name);
    if (selectUser) selectUser->StartHookDevice(name, HOOK_START_CODE, 0, nullptr, nullptr);
}

// ---- IDeviceIo ----

void AudioIo::QueryDevices(void* context)
{
    ReadSelectedDevices();
    if (phone)
        phone->QueryDevices(context);
    else if (config && config->noLocalDevices)
        AudioDeviceList(context);
}

void AudioIo::CleanRemoteDevices(int)
{
    LOG("AudioIo(%p)::CleanRemoteDevices", static_cast<void*>(this));
    AudioDeviceItem* next;
    for (AudioDeviceItem* d = devices.front(); d; d = next) {
        next = d->goNext();
        if (!d->remote) continue;
        if (deviceIoUser) deviceIoUser->MediaIoDeviceRemoved(this, nullptr, d->name);
        for (SelectedDeviceIo* e = selected.front(); e; e = e->goNext())
            if (selected_text_equal(e->device, d->name)) e->available = false;
        if (d->selected) {
            LOG("AudioIo(%p)::CleanRemoteDevices selected device was removed (%s)", static_cast<void*>(this),
                d->name);
            selectedRemoved = true;
            if (selectUser) selectUser->AudioDeviceRemoved(d->name);
        }
        delete d;
    }
}

const char* AudioIo::StartDevice(int, int, const char* deviceId, int mode)
{
    LOG("AudioIo(%p)::StartDevice %s -> %s (%d) audioPhone=%p", static_cast<void*>(this), S(currentDevice),
        S(deviceId), mode, static_cast<void*>(phone));
    if (!phone) return nullptr;
    SetCurrentDevice(deviceId);
    deviceMode = mode;
    deviceStarted = true;
    if (channelsAttached || toneActive || echoTestActive) {
        phone->StartDevice(S(currentDevice), deviceMode, Rate(captureRate), Rate(playbackRate));
        if (deviceIoUser) deviceIoUser->MediaIoDeviceStarted(this, currentDevice);
    }
    return currentDevice;
}

void AudioIo::StopDevice(void*, const char* deviceId)
{
    LOG("AudioIo(%p)::StopDevice %s (%d) audioPhone=%p", static_cast<void*>(this), S(deviceId), deviceMode,
        static_cast<void*>(phone));
    if (!phone) return;
    deviceStarted = false;
    tone.DropFinishing();
    if (channelsAttached || toneActive || echoTestActive) {
        phone->StopDevice(S(deviceId));
        if (deviceIoUser) deviceIoUser->MediaIoDeviceStopped(this, deviceId);
    }
}

void AudioIo::SelectDevice(const char* app, const char* deviceId)
{
    LOG("AudioIo::SelectDevice app=%s deviceId=%s", S(app), S(deviceId));
    if (!app || !deviceId) return;
    bool wasHook = false;
    SelectedDeviceIo* entry = selected_devices_select(&selected, app, deviceId, &wasHook, log, this);
    AudioDeviceItem* item = FindItem(deviceId);
    if (!item) {
        // Not listed yet: the choice takes effect once the device is, and
        // must survive the re-read of the next query until then.
        WriteSelectedDevices();
        return;
    }
    for (AudioDeviceItem* d = devices.front(); d; d = d->goNext()) d->selected = false;
    entry->available = true;
    entry->type = item->type;
    entry->remote = item->remote;
    if (wasHook) entry->startedAsHookDevice = true;
    SetCurrentDevice(deviceId);
    if (selectUser) selectUser->SelectAudioDevice(this, app, deviceId, item->type);
    WriteSelectedDevices();
    item->selected = true;
}

void AudioIo::ChangeDevice(const char* app, const char* deviceId)
{
    LOG("AudioIo(%p)::ChangeDevice app=%s deviceId=%s", static_cast<void*>(this), S(app), S(deviceId));
    AudioDeviceItem* item = FindItem(deviceId);
    if (item && selectUser) selectUser->ChangeAudioDevice(this, app, deviceId, item->type);
}

const char* AudioIo::GetDeviceIo(const char* app)
{
    LOG("AudioIo(%p)::GetDeviceIo app=%s deviceId=%s selectedDevices=%d", static_cast<void*>(this), S(app),
        S(currentDevice), selected.empty() ? 0 : 1);
    char* copy = dup_text(app);
    free(lastApp);
    lastApp = copy;
    for (SelectedDeviceIo* e = selected.front(); e; e = e->goNext()) {
        if (!e->available || !selected_text_equal(e->app, app)) continue;
        AudioDeviceItem* item = FindItem(e->device);
        if (!item) {
            LOG("AudioIo(%p)::GetDeviceIo dev=%s not available any more", static_cast<void*>(this), S(e->device));
            continue;
        }
        e->type = item->type;
        CheckHookDevice(item->name, e->startedAsHookDevice, "AudioIo(%p)::GetDeviceIo %s still not started as hook device!");
        return item->name;
    }
    AudioDeviceItem* first = devices.front();
    if (!first) return nullptr;
    CheckHookDevice(first->name, first->startedAsHookDevice,
                    "AudioIo(%p)::GetDeviceIo no selected devices. %s still not started as hook device!");
    return first->name;
}

int AudioIo::GetDeviceIoType(const char* deviceId)
{
    for (SelectedDeviceIo* e = selected.front(); e; e = e->goNext())
        if (selected_text_equal(e->device, deviceId)) return e->type;
    AudioDeviceItem* item = FindItem(deviceId);
    return item ? item->type : 0;
}

const char* AudioIo::GetDeviceNameByIndex(unsigned position)
{
    unsigned i = 0;
    for (AudioDeviceItem* d = devices.front(); d; d = d->goNext(), i++)
        if (i == position) return d->name;
    return nullptr;
}

const char* AudioIo::GetDeviceNameById(int type)
{
    for (AudioDeviceItem* d = devices.front(); d; d = d->goNext())
        if (d->type == type) return d->name;
    return nullptr;
}

void AudioIo::RemoteMediaIoDeviceAdded(const char* deviceId, int type, unsigned capabilities,
                                       const char* description)
{
    LOG("AudioIo(%p)::RemoteMediaIoDeviceAdded deviceId=%s deviceIoUser=%p deviceCapabilities=%d deviceType=%d",
        static_cast<void*>(this), S(deviceId), static_cast<void*>(deviceIoUser), int(capabilities), type);
    if (!deviceId) return;
    if (AudioDeviceItem* item = FindItem(deviceId)) {
        LOG("AudioIo(%p)::RemoteMediaIoDeviceAdded dev (%s) already available capabilities=%d,%d type=%d,%d "
            "remote=%d",
            static_cast<void*>(this), deviceId, int(item->capabilities), int(capabilities), item->type, type,
            item->remote);
        item->type = type;
        item->capabilities = capabilities;
        item->remote = true;
        return;
    }
    unsigned remote = 0;
    for (AudioDeviceItem* d = devices.front(); d; d = d->goNext())
        if (d->remote) remote++;
    if (remote >= MAX_REMOTE_DEVICES) {
        LOG("AudioIo(%p)::RemoteMediaIoDeviceAdded %u remote devices, %s ignored", static_cast<void*>(this), remote,
            deviceId);
        return;
    }
    devices.push_back(new AudioDeviceItem(deviceId, description, type, capabilities, true));
}

void AudioIo::RemoteMediaIoDeviceRemoved(const char* deviceId)
{
    LOG("AudioIo(%p)::RemoteMediaIoDeviceRemoved deviceId=%s", static_cast<void*>(this), S(deviceId));
    AudioDeviceItem* item = FindItem(deviceId);
    if (!item) return;
    if (deviceIoUser) deviceIoUser->MediaIoDeviceRemoved(this, nullptr, item->name);
    for (SelectedDeviceIo* e = selected.front(); e; e = e->goNext())
        if (selected_text_equal(e->device, item->name)) e->available = false;
    if (item->selected) {
        LOG("AudioIo(%p)::RemoteMediaIoDeviceRemoved selected device was removed (%s)", static_cast<void*>(this),
            item->name);
        selectedRemoved = true;
        if (selectUser) selectUser->AudioDeviceRemoved(item->name);
    }
    delete item;
}

void AudioIo::ReportDeviceList(int)
{
    AudioDeviceList(nullptr);
}

void AudioIo::AddDeviceIoUser(UDeviceIo* user)
{
    for (UDeviceIoHelper* h = remoteUsers.front(); h; h = h->goNext())
        if (h->user == user) return;
    remoteUsers.push_back(new UDeviceIoHelper(user));
}

void AudioIo::RemoveDeviceIoUser(UDeviceIo* user)
{
    for (UDeviceIoHelper* h = remoteUsers.front(); h; h = h->goNext())
        if (h->user == user) {
            delete h;
            break;
        }
    // A close that waited for the last remote user goes on now.
    if (closeWaiting && remoteUsers.empty()) {
        closeWaiting = false;
        PostClose();
    }
}

// ---- the device list ----

void AudioIo::Added(void* context, AudioDeviceItem* item, bool toRemoteUsers)
{
    if (deviceIoUser)
        deviceIoUser->MediaIoDeviceAdded(this, context, item->name, item->type, item->capabilities,
                                         item->description, item->selected);
    if (!toRemoteUsers) return;
    for (UDeviceIoHelper* h = remoteUsers.front(); h; h = h->goNext())
        h->user->MediaIoDeviceAdded(this, context, item->name, item->type, item->capabilities, item->description,
                                    item->selected);
}

void AudioIo::AudioDeviceList(void* context)
{
    unsigned local = phone ? phone->GetDeviceCount() : 0;
    LOG("AudioIo(%p)::AudioDeviceList context=%p deviceIoUser=%p,%d local devices=%d", static_cast<void*>(this),
        context, static_cast<void*>(deviceIoUser), remoteUsers.empty() ? 0 : 1, int(local));
    unsigned remote = 0;
    for (AudioDeviceItem* d = devices.front(); d; d = d->goNext()) {
        if (d->remote) {
            d->selected = false;
            remote++;
        }
        else {
            d->stale = true;
        }
    }

    // The application's choices against the driver's devices: the first
    // choice found is the selection, a later one only a fallback.
    const char* app = context ? ContextApp(context) : lastApp;
    int primaryIndex = -1, fallbackIndex = -1;
    unsigned n = 0;
    SelectedDeviceIo* primary = nullptr;
    if (app && phone && !selected.empty()) {
        for (SelectedDeviceIo* e = selected.front(); e; e = e->goNext())
            if (selected_text_equal(e->app, app)) {
                primary = e;
                break;
            }
        bool hit = false;
        for (SelectedDeviceIo* e = selected.front(); e && !hit; e = e->goNext(), n++) {
            if (!selected_text_equal(e->app, app)) continue;
            for (unsigned i = 0; i < local; i++) {
                if (!selected_text_equal(phone->GetDeviceName(i), e->device)) continue;
                if (e == primary)
                    primaryIndex = int(i);
                else
                    fallbackIndex = int(i);
                LOG("AudioIo(%p,%d)::AudioDeviceList native selectedDevice (%s) for (%s) selected=%d,%d",
                    static_cast<void*>(this), int(n), S(e->device), app, primaryIndex, fallbackIndex);
                if (!currentDevice) SetCurrentDevice(e->device);
                hit = true;
                break;
            }
            if (hit) break;
        }
    }

    if (remote == 0 && local == 0) {
        if (context && deviceIoUser) deviceIoUser->MediaIoQueryDevicesResult(this, context);
        for (UDeviceIoHelper* h = remoteUsers.front(); h; h = h->goNext())
            h->user->MediaIoQueryDevicesResult(this, context);
        return;
    }

    for (unsigned i = 0; i < local; i++) {
        const char* name = phone->GetDeviceName(i);
        if (!name) continue;
        AudioDeviceItem* item = FindItem(name);
        if (item) {
            item->stale = false;
            item->selected = false;
            item->type = phone->GetDeviceType(i);
            item->capabilities = phone->GetDeviceCapabilities(i);
        }
        else {
            item = new AudioDeviceItem(name, phone->GetDeviceDisplayName(i), phone->GetDeviceType(i),
                                       phone->GetDeviceCapabilities(i), false);
            devices.push_back(item);
        }
        if (int(i) == primaryIndex || int(i) == fallbackIndex) {
            item->selected = true;
            CheckHookDevice(item->name, item->startedAsHookDevice, nullptr);
        }
        Added(context, item, true);
    }

    if (deviceIoUser) {
        if (primaryIndex < 0 && app) {
            unsigned m = 0;
            bool done = false;
            for (SelectedDeviceIo* e = selected.front(); e && !done; e = e->goNext(), m++) {
                if (!selected_text_equal(e->app, app)) continue;
                for (AudioDeviceItem* d = devices.front(); d; d = d->goNext()) {
                    if (!d->remote || !selected_text_equal(d->name, e->device)) continue;
                    bool isSelected = m == 0 || m < n;
                    LOG("AudioIo(%p,%d)::AudioDeviceList remote selectedDevice (%s) for (%s) selected=%d %d<%d",
                        static_cast<void*>(this), int(m), d->name, app, isSelected, int(m), int(n));
                    if (isSelected) {
                        d->selected = true;
                        if (!currentDevice) SetCurrentDevice(d->name);
                        done = true;
                    }
                    break;
                }
            }
        }
        for (AudioDeviceItem* d = devices.front(); d; d = d->goNext())
            if (d->remote) Added(context, d, false);
    }

    if (context && deviceIoUser) deviceIoUser->MediaIoQueryDevicesResult(this, context);
    for (UDeviceIoHelper* h = remoteUsers.front(); h; h = h->goNext())
        h->user->MediaIoQueryDevicesResult(this, context);

    for (SelectedDeviceIo* e = selected.front(); e; e = e->goNext()) {
        e->available = false;
        if (AudioDeviceItem* item = FindItem(e->device)) {
            e->available = true;
            e->type = item->type;
            LOG("AudioIo(%p)::AudioDeviceList selected (%s) available", static_cast<void*>(this), S(e->device));
        }
    }

    AudioDeviceItem* next;
    for (AudioDeviceItem* d = devices.front(); d; d = next) {
        next = d->goNext();
        if (!d->stale) continue;
        if (!context) {
            if (deviceIoUser) deviceIoUser->MediaIoDeviceRemoved(this, nullptr, d->name);
            for (UDeviceIoHelper* h = remoteUsers.front(); h; h = h->goNext())
                h->user->MediaIoDeviceRemoved(this, nullptr, d->name);
        }
        if (d->selected) {
            LOG("AudioIo(%p)::AudioDeviceList selected native device was removed (%s)", static_cast<void*>(this),
                d->name);
            selectedRemoved = true;
            if (d->startedAsHookDevice) StopHookDevice(d->name);
        }
        delete d;
    }
    for (SelectedDeviceIo* e = selected.front(); e; e = e->goNext())
        if (e->available && !FindItem(e->device)) e->available = false;

    if (selectedRemoved && !context) {
        for (SelectedDeviceIo* e = selected.front(); e; e = e->goNext()) {
            if (!e->available || !selected_text_equal(e->app, lastApp)) continue;
            AudioDeviceItem* item = FindItem(e->device);
            if (!item) continue;
            LOG("AudioIo(%p)::AudioDeviceList selected new device after removal (%s)", static_cast<void*>(this),
                item->name);
            if (deviceIoUser) deviceIoUser->MediaIoDeviceRemoved(this, nullptr, item->name);
            item->selected = true;
            if (deviceIoUser)
                deviceIoUser->MediaIoDeviceAdded(this, nullptr, item->name, item->type, item->capabilities,
                                                 item->description, true);
            break;
        }
        selectedRemoved = false;
    }
    if (selectUser) selectUser->AudioDeviceList();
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
    bool changed = capture != captureRate || playback != playbackRate;
    if (changed) {
        captureRate = capture;
        playbackRate = playback;
        for (unsigned i = 0; i < channelCount; i++)
            if (channels[i].channel && channels[i].attached && &channels[i] != entry) InitializeEntry(&channels[i]);
    }
    bool needed = attached || tone.Active() || echoTestOn;
    bool wasNeeded = channelsAttached || toneActive || echoTestActive;
    if (!changed && needed == wasNeeded) return;
    channelsAttached = attached;
    toneActive = tone.Active();
    echoTestActive = echoTestOn;
    if (needed) {
        phone->StartDevice(S(currentDevice), deviceMode, Rate(captureRate), Rate(playbackRate));
        if (deviceIoUser) deviceIoUser->MediaIoDeviceStarted(this, currentDevice);
    }
    else if (wasNeeded) {
        // Only a device that runs is stopped: the first rate change comes
        // before any channel is attached.
        phone->StopDevice(S(currentDevice));
        if (deviceIoUser) deviceIoUser->MediaIoDeviceStopped(this, currentDevice);
    }
}

void AudioIo::InitializeEntry(ChannelEntry* entry)
{
    entry->channel->Initialize(entry->coder, entry->vad, entry->packetTime, period, phone->GetJitterDelay(),
                               Rate(playbackRate), Rate(captureRate));
}

AudioIo::ChannelEntry* AudioIo::FindEntry(IAudioIoChannel* channel)
{
    if (!channel) return nullptr;
    for (unsigned i = 0; i < channelCount; i++)
        if (channels[i].channel == channel) return &channels[i];
    return nullptr;
}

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
            ChannelEntry* bigger = static_cast<ChannelEntry*>(calloc(2 * channelCapacity, sizeof(ChannelEntry)));
            memcpy(bigger, channels, channelCapacity * sizeof(ChannelEntry));
            free(channels);
            channels = bigger;
            channelCapacity *= 2;
        }
        entry = &channels[channelCount++];
    }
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
    if (entry->opened) entry->attached = true;
    UpdateDsp(entry);
    InitializeEntry(entry);
}

void AudioIo::ChannelOpened(IAudioIoChannel* channel)
{
    if (!phone) return;
    ChannelEntry* entry = FindEntry(channel);
    if (!entry) return;
    entry->opened = true;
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
    entry->opened = false;
    if (entry->attached) {
        entry->attached = false;
        UpdateDsp(entry);
    }
}

void AudioIo::ChannelDestroyed(IAudioIoChannel* channel)
{
    LOG("AudioIo(%p)::ChannelDestroyed audioIoChannel=%p", static_cast<void*>(this), static_cast<void*>(channel));
    ChannelEntry* entry = FindEntry(channel);
    if (entry) memset(entry, 0, sizeof(*entry));
    if (closing) Close(audioIoUser);
}

// ---- users and close ----

IAudioPhone* AudioIo::SetUsers(UAudioIo* audioUser, UDeviceIo* deviceUser)
{
    audioIoUser = audioUser;
    deviceIoUser = deviceUser;
    return phone;
}

void AudioIo::SetSelectDeviceUser(USelectDeviceIo* user)
{
    selectUser = user;
}

void AudioIo::Close(UAudioIo* user)
{
    unsigned used = 0;
    for (unsigned i = 0; i < channelCount; i++)
        if (channels[i].channel) used++;
    LOG("AudioIo(%p)::Close audioPhone=%p used_channels=%d", static_cast<void*>(this), static_cast<void*>(phone),
        int(used));
    closing = true;
    if (!audioIoUser) audioIoUser = user;
    for (unsigned i = 0; i < channelCount; i++) {
        ChannelEntry& e = channels[i];
        if (!e.channel) continue;
        LOG("AudioIo(%p)::Close channels still active ch=%p ch->p=%p attached=%d initialized=%d opened=%d",
            static_cast<void*>(this), static_cast<void*>(&e), static_cast<void*>(e.channel), e.attached,
            e.initialized, e.opened);
        return;     // ChannelDestroyed comes back here
    }
    if (driverClosing) return;
    driverClosing = true;
    WriteSelectedDevices();
    if (phone)
        phone->Close();
    else
        PostClose();
}

void AudioIo::PostClose()
{
    pending++;
    iomux->SetExec(static_cast<UIoExecSubclass<AudioIoClose>*>(this), nullptr);
}

void AudioIo::CloseAudioPhoneComplete()
{
    LOG("AudioIo(%p)::CloseAudioPhoneComplete execCnt=%d", static_cast<void*>(this), pending);
    phone = nullptr;
    PostClose();
}

void AudioIo::IoExec(AudioIoClose*, void*)
{
    LOG("AudioIo(%p)::IoExec execCnt=%d shutDown=%d remoteUsers=%d", static_cast<void*>(this), pending, closing,
        remoteUsers.empty() ? 0 : 1);
    pending--;
    if (!closing || pending > 0) return;
    // Remote users still registered: the last RemoveDeviceIoUser posts
    // this item again, so the loop does not spin meanwhile.
    if (!remoteUsers.empty()) {
        closeWaiting = true;
        return;
    }
    if (audioIoUser) audioIoUser->CloseAudioIoComplete();
}

void AudioIo::IoExec(AudioIoUpdateDsp*, void*)
{
    UpdateDsp(nullptr);
    pending--;
}

// ---- hook devices ----

void AudioIo::StartHookDevice(const char* deviceId)
{
    SelectedDeviceIo* choice = nullptr;
    for (SelectedDeviceIo* e = selected.front(); e; e = e->goNext()) {
        if (selected_text_equal(e->device, deviceId)) {
            e->startedAsHookDevice = true;
            choice = e;
            break;
        }
        e->startedAsHookDevice = false;
    }
    AudioDeviceItem* item = nullptr;
    for (AudioDeviceItem* d = devices.front(); d; d = d->goNext()) {
        if (selected_text_equal(d->name, deviceId)) {
            d->startedAsHookDevice = true;
            item = d;
            break;
        }
        d->startedAsHookDevice = false;
    }
    bool remote = (choice && choice->remote) || (item && item->remote);
    LOG("AudioIo(%p)::StartHookDevice deviceId=%s dev=%p,%p remote=%d,%d hook=%d", static_cast<void*>(this),
        S(deviceId), static_cast<void*>(choice), static_cast<void*>(item), choice ? choice->remote : 0,
        item ? item->remote : 0, item ? item->startedAsHookDevice : 0);
    if (!remote && phone) phone->StartHookDevice(deviceId);
}

void AudioIo::StopHookDevice(const char* deviceId)
{
    SelectedDeviceIo* choice = nullptr;
    for (SelectedDeviceIo* e = selected.front(); e; e = e->goNext())
        if (selected_text_equal(e->device, deviceId)) {
            e->startedAsHookDevice = false;
            choice = e;
            break;
        }
    AudioDeviceItem* item = FindItem(deviceId);
    if (item) item->startedAsHookDevice = false;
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

unsigned AudioIo::DeviceCapabilities(const char* deviceId)
{
    for (AudioDeviceItem* d = devices.front(); d; d = d->goNext())
        if (d->remote && selected_text_equal(d->name, deviceId)) {
            LOG("AudioIo::DeviceCapabilities remote deviceId=%s capabilities=%d", d->name, int(d->capabilities));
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
    for (UHookDeviceHelper* h = hookUsers.front(); h; h = h->goNext())
        if (h->user == user) return;
    hookUsers.push_back(new UHookDeviceHelper(user));
}

void AudioIo::RemoveHookDeviceUser(UHookDevice* user)
{
    for (UHookDeviceHelper* h = hookUsers.front(); h; h = h->goNext())
        if (h->user == user) {
            delete h;
            return;
        }
}

void AudioIo::HookKeyReceived(const char* deviceId, int keyCode)
{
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

void AudioIo::AudioRouteChanged(int value)
{
    if (selectUser) selectUser->AudioRouteChanged(value);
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

int16 saturate(int32 v)
{
    return v < -32768 ? -32768 : v > 32767 ? 32767 : int16(v);
}

}  // namespace

void AudioIo::AudioExec(IAudioPhone* driver, unsigned samples)
{
    if (!phone || !driver) return;
    const unsigned cn = CaptureSamples() < MAX_FRAME ? CaptureSamples() : MAX_FRAME;
    unsigned pn = PlaybackSamples() < MAX_FRAME ? PlaybackSamples() : MAX_FRAME;
    if (samples < pn) pn = samples;
    const int16* mic = driver->GetRecordBuffer();
    int16* out = driver->GetPlayBuffer();
    if (!mic || !out) return;

    bool received = false;
    unsigned attached = 0;
    for (unsigned i = 0; i < channelCount; i++) {
        ChannelEntry& e = channels[i];
        if (!e.channel || !e.attached) continue;
        attached++;
        if (e.channel->ReceiveExec()) received = true;
    }

    const bool toneWasActive = tone.Active();
    const unsigned direction = tone.Flags() & TONE_DIRECTION;
    const ToneState start = tone.state;
    if (toneWasActive && direction)
        tone.Generate(sendBuf, cn, Rate(captureRate), mic, received, false);
    else
        memcpy(sendBuf, mic, cn * sizeof(int16));
    if (muteSend) memset(sendBuf, 0, cn * sizeof(int16));

    for (unsigned i = 0; i < channelCount; i++) {
        ChannelEntry& e = channels[i];
        if (!e.channel || !e.attached) continue;
        if (attached < 2) {
            e.channel->SendExec(sendBuf);
            continue;
        }
        // A conference: each channel sends the microphone and what the
        // others received.
        for (unsigned k = 0; k < cn; k++) {
            int32 sum = sendBuf[k];
            for (unsigned j = 0; j < channelCount; j++) {
                ChannelEntry& o = channels[j];
                if (j == i || !o.channel || !o.attached) continue;
                sum += o.channel->ConferenceBuffer()[k];
            }
            mixBuf[k] = saturate(sum);
        }
        e.channel->SendExec(mixBuf);
    }

    if (!attached) memset(playBuf, 0, pn * sizeof(int16));
    bool first = true;
    for (unsigned i = 0; i < channelCount; i++) {
        ChannelEntry& e = channels[i];
        if (!e.channel || !e.attached) continue;
        const int16* p = e.channel->PlayoutBuffer();
        if (first)
            memcpy(playBuf, p, pn * sizeof(int16));
        else
            for (unsigned k = 0; k < pn; k++) playBuf[k] = saturate(int32(playBuf[k]) + p[k]);
        first = false;
    }

    const bool localTone = toneWasActive && direction != TONE_SEND_ONLY;
    if (echoTestActive) {
        if (localTone) {
            // A local tone during the echo test restarts it from silence.
            memset(echoLine, 0, ECHO_SAMPLES * sizeof(int16));
            echoPos = 0;
            memset(playBuf, 0, pn * sizeof(int16));
        }
        else {
            for (unsigned k = 0; k < pn; k++) {
                playBuf[k] = echoLine[echoPos];
                echoLine[echoPos] = k < cn ? mic[k] : 0;
                if (++echoPos == ECHO_SAMPLES) echoPos = 0;
            }
        }
    }
    if (localTone) {
        tone.state = start;
        tone.Generate(playBuf, pn, Rate(playbackRate), playBuf, received, direction == TONE_DIRECTION);
    }
    if (toneWasActive && !tone.Active()) PostUpdateDsp();
    if (mutePlayback) memset(playBuf, 0, pn * sizeof(int16));
    memcpy(out, playBuf, pn * sizeof(int16));
}

void AudioIo::PlayTone(unsigned flags, unsigned count, const ToneSegment* segments)
{
    const bool was = tone.Active();
    unsigned taken = tone.Play(flags, count, segments);
    if (taken < count)
        LOG("AudioIo(%p)::PlayTone %u of %u segments dropped, queue full", static_cast<void*>(this), count - taken,
            count);
    if (was != tone.Active()) PostUpdateDsp();
}

void AudioIo::StopTone()
{
    if (!tone.Active()) return;
    const bool running = channelsAttached || toneActive || echoTestActive;
    tone.Stop(running);
    if (!tone.Active()) PostUpdateDsp();
}

void AudioIo::EchoTest(bool on)
{
    memset(echoLine, 0, ECHO_SAMPLES * sizeof(int16));
    echoPos = 0;
    if (on == echoTestOn) return;
    echoTestOn = on;
    PostUpdateDsp();
}
