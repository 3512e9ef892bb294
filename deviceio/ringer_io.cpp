/*
 * Keeps lists of ringer devices, ringtones and tones and matches the first two against each
 * application's stored choices. A query goes to the platform ringer, whose answer comes back into
 * RingerDeviceList, RingtoneList or ToneList; these bring the items up to date, report them to the
 * users and drop what has vanished. A null context marks a list that no query asked for, and the
 * application last passed to GetDeviceIo then stands in for the one a context would name. Close
 * stores the choices, waits for the platform ringer and the additional users, and reports
 * completion from posted loop work.
 */
#include "deviceio/ringer_io.h"

#include <stdlib.h>
#include <string.h>

#include "deviceio/device_text.h"
#include "runtime/debug.h"

// Needs something called log in scope. If it is null the arguments are not evaluated, so they must
// not carry side effects. The do/while wrapper keeps the macro a single statement under an
// unbraced if.
#define LOG(...) \
    do { \
        if (log) log->Log(LOG_DEVICE_IO, __VA_ARGS__); \
    } while (0)

namespace {

// Formats handed to the DeviceListIo base for its log lines. Their conversions have to keep
// matching the arguments passed with them, in number, type and order.
const DeviceListTexts RINGER_DEVICE_LIST = {
    "RingerIo(%p)::RingerDeviceList context=%p deviceIoUser=%p,%d local devices=%d",
    "RingerIo(%p,%d)::RingerDeviceList selectedDevice (%s) for (%s)",
    "RingerIo(%p,%d)::RingerDeviceList remote selectedDevice (%s) for (%s) selected=%d %d<%d",
    "RingerIo(%p)::RingerDeviceList selected (%s) available",
    "RingerIo(%p)::RingerDeviceList selected device was removed (%s)",
    "RingerIo(%p)::RingerDeviceList selected new device after removal (%s)",
    "RingerIo(%p)::RemoteMediaIoDeviceAdded %u remote devices, %s ignored",
    false,
};

}  // namespace

// stale starts false, so an item created in the middle of a report survives that report's removal
// pass.
RingtoneItem::RingtoneItem(const char* ident, const char* title, bool remote)
    : title(dup_text(title)), ident(dup_text(ident)), stale(false), selected(false), remote(remote)
{
}

RingtoneItem::~RingtoneItem()
{
    free(title);
    free(ident);
}

IRingerIo* IRingerIo::Create(IIoMux* iomux, IRinger* ringer, IInstanceLog* log, ClientMediaConfig* config)
{
    return new RingerIo(iomux, ringer, log, config);
}

// The base receives this before the members of RingerIo are built, so it may keep the pointer but
// not use those members yet. The stored choices are loaded before the ringer learns whom to call
// back, so its first report finds them.
RingerIo::RingerIo(IIoMux* iomux, IRinger* ringer, IInstanceLog* log, ClientMediaConfig* config)
    : DeviceListIo(this, RINGER_DEVICE_LIST, log), iomux(iomux), ringer(ringer), closeUser(nullptr),
      ringtoneUser(nullptr), selectUser(nullptr), config(config), pending(0), shutDown(false), closeWaiting(false),
      ringtoneRemoved(false)
{
    selected_devices_read(&selectedDevices, RINGER_SELECTED_DEVICES, log, this);
    selected_devices_read(&selectedRingtones, RINGER_SELECTED_RINGTONES, log, this);
    if (ringer) ringer->Initialize(this);
}

// Deleting an element takes it out of its list, which is what ends these loops: front() yields the
// next element until none is left.
RingerIo::~RingerIo()
{
    LOG("RingerIo(%p)::~RingerIo", static_cast<void*>(this));
    while (RingtoneItem* r = ringtones.front()) delete r;
    while (RingtoneItem* r = tones.front()) delete r;
    selected_devices_clear(&selectedRingtones);
    while (URingtoneHelper* h = ringtoneUsers.front()) delete h;
}

// With a context, the application it names decides; without one, the application of the latest
// GetDeviceIo call.
bool RingerIo::AppMatches(const SelectedDeviceIo* e, void* context) const
{
    const char* app = context ? ContextApp(context) : lastApp;
    return selected_text_equal(e->app, app);
}

// Searches local and remote ringtones alike, by identifier alone, and the first match wins.
RingtoneItem* RingerIo::FindRingtone(const char* ident)
{
    for (RingtoneItem* r = ringtones.front(); r; r = r->goNext())
        if (selected_text_equal(r->ident, ident)) return r;
    return nullptr;
}

// ---- queries ----

void RingerIo::QueryDevices(void* context)
{
    LOG("RingerIo(%p)::QueryDevices context=%p deviceIoUser=%p", static_cast<void*>(this), context,
        static_cast<void*>(deviceUser));
    // The stored choices are loaded afresh for each query, so the answer is matched against what
    // was last written.
    selected_devices_read(&selectedDevices, RINGER_SELECTED_DEVICES, log, this);
    // Without a platform ringer the list is produced at once, inside this call, and only if the
    // configuration says there are no local devices. If neither holds, no list follows.
    if (ringer)
        ringer->QueryDevices(context);
    else if (config && config->noLocalDevices)
        RingerDeviceList(context);
}

void RingerIo::QueryRingtones(void* context)
{
    selected_devices_read(&selectedRingtones, RINGER_SELECTED_RINGTONES, log, this);
    if (ringer)
        ringer->QueryRingtones(context);
    else if (config && config->noLocalDevices)
        RingtoneList(context);
}

void RingerIo::QueryTones(void* context)
{
    if (ringer)
        ringer->QueryTones(context);
    else if (config && config->noLocalDevices)
        ToneList(context);
}

void RingerIo::ReportDeviceList(int)
{
    RingerDeviceList(nullptr);
}

// The null context makes this an unsolicited report: vanished ringtones are announced as removed
// and a lost choice may be replaced, neither of which happens in a query answer.
void RingerIo::ReportRingtoneList()
{
    RingtoneList(nullptr);
}

// ---- choices ----

void RingerIo::SelectDevice(const char* app, const char* deviceId)
{
    LOG("RingerIo(%p)::SelectDevice app=%s deviceId=%s", static_cast<void*>(this), S(app), S(deviceId));
    SelectedDeviceIo* entry = selected_devices_select(&selectedDevices, app, deviceId, nullptr, log, this);
    DeviceItem* device = FindDevice(entry->device);
    if (!device) {
        // Not listed yet: written now, so the re-read of the next query
        // keeps it until the device is listed.
        selected_devices_write(&selectedDevices, RINGER_SELECTED_DEVICES, log, this);
        return;
    }
    // The mark exists once per device, not per application, so a choice for one application clears
    // the mark set for another. The entries in selectedDevices still keep the choices apart.
    for (DeviceItem* d = devices.front(); d; d = d->goNext()) d->selected = false;
    // The entry is completed before the write below, so that the write sees its final state.
    entry->available = true;
    entry->type = device->type;
    entry->remote = device->remote;
    if (selectUser) selectUser->SelectRingerDevice(this, app, deviceId);
    selected_devices_write(&selectedDevices, RINGER_SELECTED_DEVICES, log, this);
    device->selected = true;
}

void RingerIo::SelectRingtone(const char* app, const char* ident)
{
    LOG("RingerIo(%p)::SelectRingtone app=%s ringtone=%s", static_cast<void*>(this), S(app), ident ? ident : "-");
    // A null identifier withdraws the application's choices altogether, whereas NO_RINGTONE is
    // itself stored as a choice.
    if (!ident) {
        SelectedDeviceIo* next;
        for (SelectedDeviceIo* e = selectedRingtones.front(); e; e = next) {
            // Fetched first, since the entry may be deleted in this pass.
            next = e->goNext();
            if (selected_text_equal(e->app, app)) delete e;
        }
        selected_devices_write(&selectedRingtones, RINGER_SELECTED_RINGTONES, log, this);
    }
    else {
        SelectedDeviceIo* entry = selected_devices_select(&selectedRingtones, app, ident, nullptr, log, this);
        RingtoneItem* ringtone = FindRingtone(ident);
        if (ringtone) {
            for (RingtoneItem* r = ringtones.front(); r; r = r->goNext()) r->selected = false;
            entry->available = true;
            entry->remote = ringtone->remote;
            if (selectUser) selectUser->SelectRingtone(this, app, ident);
            ringtone->selected = true;
        }
        else if (strcmp(ident, NO_RINGTONE) == 0) {
            // This choice needs no listed ringtone to be honoured, so it counts as available
            // straight away.
            entry->available = true;
        }
        selected_devices_write(&selectedRingtones, RINGER_SELECTED_RINGTONES, log, this);
    }
    if (selectUser) selectUser->SelectRingtone(this, app, ident);
}

// Returns the application's first available choice that is still listed, otherwise the first
// listed device, or null if the list is empty. The text belongs to the device item and is gone
// once that item is deleted.
const char* RingerIo::GetDeviceIo(const char* app)
{
    LOG("RingerIo(%p)::GetDeviceIo app=%s selectedDevices=%d", static_cast<void*>(this), S(app),
        selectedDevices.empty() ? 0 : 1);
    // Copied before the old text is freed, because app may be the very pointer held in lastApp.
    char* copy = dup_text(app);
    free(lastApp);
    lastApp = copy;
    for (SelectedDeviceIo* e = selectedDevices.front(); e; e = e->goNext()) {
        if (!e->available || !selected_text_equal(e->app, app)) continue;
        if (DeviceItem* d = FindDevice(e->device)) return d->id;
        LOG("RingerIo(%p)::GetDeviceIo dev=%s not available any more", static_cast<void*>(this), S(e->device));
    }
    DeviceItem* first = devices.front();
    return first ? first->id : nullptr;
}

// Only the application's first entry counts; there is no fallback to a later one. Null can mean
// that there is no choice, that the chosen ringtone is not listed, or that the choice is
// NO_RINGTONE.
const char* RingerIo::GetRingtone(const char* app)
{
    LOG("RingerIo(%p)::GetRingtone app=%s", static_cast<void*>(this), S(app));
    for (SelectedDeviceIo* e = selectedRingtones.front(); e; e = e->goNext()) {
        if (!selected_text_equal(e->app, app)) continue;
        RingtoneItem* r = FindRingtone(e->device);
        return r ? r->ident : nullptr;
    }
    return nullptr;
}

// ---- remote devices and ringtones ----

void RingerIo::RemoteMediaIoDeviceAdded(const char* deviceId, int type, unsigned capabilities,
                                        const char* displayName)
{
    LOG("RingerIo(%p)::RemoteMediaIoDeviceAdded deviceId=%s deviceIoUser=%p", static_cast<void*>(this), S(deviceId),
        static_cast<void*>(deviceUser));
    if (!deviceId || FindDevice(deviceId)) return;
    if (RemoteRoom(deviceId)) devices.push_back(new DeviceItem(deviceId, displayName, type, capabilities, true));
}

void RingerIo::RemoteMediaIoDeviceRemoved(const char* deviceId)
{
    LOG("RingerIo(%p)::RemoteMediaIoDeviceRemoved deviceId=%s", static_cast<void*>(this), S(deviceId));
    DeviceItem* d = FindDevice(deviceId);
    if (!d) return;
    // The callback is given the item's own identifier, so it has to come before the delete.
    if (deviceUser) deviceUser->MediaIoDeviceRemoved(this, nullptr, d->id);
    for (SelectedDeviceIo* e = selectedDevices.front(); e; e = e->goNext()) {
        if (!selected_text_equal(e->device, d->id)) continue;
        e->available = false;
        if (d->selected) {
            LOG("RingerIo(%p)::RemoteMediaIoDeviceRemoved selected device was removed (%s)", static_cast<void*>(this),
                d->id);
            // Only a note for the next RingerDeviceList, which may then look for a replacement.
            deviceRemoved = true;
        }
    }
    delete d;
}

void RingerIo::CleanRemoteDevices(int)
{
    LOG("RingerIo(%p)::CleanRemoteDevices", static_cast<void*>(this));
    DeviceItem* next;
    for (DeviceItem* d = devices.front(); d; d = next) {
        // Taken before the item can be deleted. Local devices are passed over here and left to
        // RingerDeviceList.
        next = d->goNext();
        if (!d->remote) continue;
        if (deviceUser) deviceUser->MediaIoDeviceRemoved(this, nullptr, d->id);
        for (SelectedDeviceIo* e = selectedDevices.front(); e; e = e->goNext()) {
            if (!selected_text_equal(e->device, d->id)) continue;
            e->available = false;
            if (d->selected) {
                LOG("RingerIo(%p)::CleanRemoteDevices selected device was removed (%s)", static_cast<void*>(this),
                    d->id);
                deviceRemoved = true;
                if (selectUser) selectUser->RingerDeviceRemoved(d->id);
            }
        }
        delete d;
    }
}

void RingerIo::RemoteRingerIoRingtoneAdded(const char* ident, const char* title, bool selected)
{
    LOG("RingerIo(%p)::RemoteRingerIoRingtoneAdded ident=%s title=%s selected=%d", static_cast<void*>(this), S(ident),
        S(title), selected);
    if (!ident) return;
    // A listed identifier stays a single item and merely becomes remote. That exempts it from the
    // stale marking in RingtoneList, so it no longer vanishes when the platform stops listing it.
    if (RingtoneItem* r = FindRingtone(ident)) {
        LOG("RingerIo(%p)::RemoteRingerIoRingtoneAdded i (%s) remote=%d", static_cast<void*>(this), ident, r->remote);
        r->remote = true;
        return;
    }
    unsigned remote = 0;
    // Local ringtones do not count towards the limit: with 256 remote ones listed, the next is
    // ignored however many local ones there are.
    for (RingtoneItem* r = ringtones.front(); r; r = r->goNext())
        if (r->remote) remote++;
    if (remote >= MAX_REMOTE_RINGTONES) {
        LOG("RingerIo(%p)::RemoteRingerIoRingtoneAdded %u remote ringtones, %s ignored", static_cast<void*>(this),
            remote, ident);
        return;
    }
    // Added unmarked and unannounced; the next RingtoneList decides whether it is selected and
    // reports it.
    ringtones.push_back(new RingtoneItem(ident, title, true));
}

void RingerIo::RemoteRingerIoRingtoneRemoved(const char* ident)
{
    LOG("RingerIo(%p)::RemoteRingerIoRingtoneRemoved ident=%s", static_cast<void*>(this), S(ident));
    RingtoneItem* r = FindRingtone(ident);
    if (!r) return;
    if (ringtoneUser) ringtoneUser->RingerIoRingtoneRemoved(this, nullptr, r->ident, r->title);
    for (SelectedDeviceIo* e = selectedRingtones.front(); e; e = e->goNext()) {
        if (!selected_text_equal(e->device, r->ident)) continue;
        e->available = false;
        if (r->selected) {
            LOG("RingerIo(%p)::RemoteRingerIoRingtoneRemoved selected device was removed (%s)",
                static_cast<void*>(this), r->ident);
            // Losing an unmarked ringtone needs no replacement. For a marked one, the next
            // RingtoneList acts on this flag.
            ringtoneRemoved = true;
        }
        break;
    }
    delete r;
}

// ---- reports ----

void RingerIo::RingerDeviceList(void* context)
{
    ReconcileDevices(context, driver_devices(ringer), ringer != nullptr);
    // The flag may stem from a remote removal since the last report. A replacement is sought only
    // in an unsolicited report with a device user set; otherwise the flag is just cleared.
    if (deviceRemoved) {
        if (!context && deviceUser) SelectAfterRemoval();
        deviceRemoved = false;
    }
    if (selectUser) selectUser->RingerDeviceList();
}

// The order of the steps matters: mark old items, match the choices, report, rebuild availability,
// delete what is stale, then look for a replacement. The replacement search relies on the rebuilt
// availability and must not find an item that is about to go.
void RingerIo::RingtoneList(void* context)
{
    unsigned local = ringer ? ringer->GetRingtoneCount() : 0;
    unsigned remote = 0;
    for (RingtoneItem* r = ringtones.front(); r; r = r->goNext()) {
        if (r->remote) {
            r->selected = false;
            remote++;
        }
        else {
            // selected is left as it is on local items, so the removal pass can tell whether a
            // vanished one was the current choice.
            r->stale = true;
        }
    }

    // Platform indexes, with -1 for no hit. primaryIndex is set if the application's first choice
    // is local, fallbackIndex if a later one has to serve. After the search n is the number of
    // entries ahead of the hit, other applications' included, or the length of the whole list if
    // nothing was hit.
    int primaryIndex = -1, fallbackIndex = -1;
    unsigned n = 0;
    const char* app = context ? ContextApp(context) : lastApp;
    if (!selectedRingtones.empty()) {
        if (!app || !ringer) {
            LOG("RingerIo(%p)::RingtoneList no context provided", static_cast<void*>(this));
        }
        else {
            SelectedDeviceIo* primary = nullptr;
            for (SelectedDeviceIo* e = selectedRingtones.front(); e; e = e->goNext())
                if (AppMatches(e, context)) {
                    primary = e;
                    break;
                }
            bool hit = false;
            for (SelectedDeviceIo* e = selectedRingtones.front(); e; e = e->goNext(), n++) {
                if (!AppMatches(e, context)) continue;
                int index = -1;
                if (selected_text_equal(e->device, NO_RINGTONE)) {
                    // Ringing without a tone: the search ends and no
                    // ringtone is marked.
                    index = int(local);
                }
                else {
                    for (unsigned j = 0; j < local; j++)
                        if (selected_text_equal(ringer->GetRingtoneIdent(j), e->device)) {
                            index = int(j);
                            break;
                        }
                }
                // For NO_RINGTONE the index equals local and passes this test, yet the listing
                // loop never reaches it: with three local ringtones it is 3, while j runs from 0
                // to 2.
                if (index < 0) continue;
                (e == primary ? primaryIndex : fallbackIndex) = index;
                LOG("RingerIo(%p)::RingtoneList selectedRingtone (%s) for (%s) i=%d", static_cast<void*>(this),
                    S(e->device), S(e->app), index);
                hit = true;
                break;
            }
            (void)hit;
        }
    }

    // Even an empty list has to end the query for those who wait for its result.
    if (remote == 0 && local == 0) {
        if (context && ringtoneUser) ringtoneUser->RingerIoQueryRingtonesResult(this, context);
        for (URingtoneHelper* h = ringtoneUsers.front(); h; h = h->goNext())
            h->user->RingerIoQueryRingtonesResult(this, context);
        return;
    }

    for (unsigned j = 0; j < local; j++) {
        // The platform's texts live in its buffers until the next call: copy
        // the identifier before asking for the title.
        char* ident = dup_text(ringer->GetRingtoneIdent(j));
        const char* title = ringer->GetRingtoneTitle(j);
        if (!ident) continue;
        RingtoneItem* r = nullptr;
        // Both texts have to match. A ringtone whose title changed becomes a new item, while the
        // old one stays stale and is deleted below.
        for (RingtoneItem* x = ringtones.front(); x; x = x->goNext())
            if (selected_text_equal(x->ident, ident) && selected_text_equal(x->title, title)) {
                r = x;
                break;
            }
        if (r) {
            r->stale = false;
            r->selected = false;
        }
        else {
            r = new RingtoneItem(ident, title, false);
            ringtones.push_back(r);
        }
        free(ident);
        // At most one of the two indexes is set, as the search stops at its first hit.
        if (int(j) == primaryIndex || int(j) == fallbackIndex) r->selected = true;
        // Known ringtones are reported again as well, so an unsolicited report also carries
        // changed marks.
        if (ringtoneUser) ringtoneUser->RingerIoRingtoneAdded(this, context, r->ident, r->title, r->selected);
        for (URingtoneHelper* h = ringtoneUsers.front(); h; h = h->goNext())
            h->user->RingerIoRingtoneAdded(this, context, r->ident, r->title, r->selected);
    }

    if (ringtoneUser) {
        // Remote ringtones are considered only if the application's first choice was not settled
        // by the local search.
        if (primaryIndex < 0 && app) {
            unsigned m = 0;
            bool done = false;
            for (SelectedDeviceIo* e = selectedRingtones.front(); e && !done; e = e->goNext(), m++) {
                if (!AppMatches(e, context)) continue;
                for (RingtoneItem* r = ringtones.front(); r; r = r->goNext()) {
                    if (!r->remote || !selected_text_equal(r->ident, e->device)) continue;
                    // m and n count the same entries, so m < n means that the remote choice stands
                    // ahead of the local hit. For entries in the order missing, local, remote, n
                    // is 1 and the remote one at m = 2 stays unmarked; for remote, local, it has m
                    // = 0 and is marked. m == 0 also admits the first entry when no local search
                    // ran and n is still 0.
                    bool isSelected = m == 0 || m < n;
                    LOG("RingerIo(%p,%d)::RingtoneList remote selectedDevice (%s) for (%s) selected=%d %d<%d",
                        static_cast<void*>(this), int(m), r->ident, S(e->app), isSelected, int(m), int(n));
                    if (isSelected) {
                        r->selected = true;
                        done = true;
                    }
                    break;
                }
            }
        }
        // Comes after the search above so that the marks are set. Remote ringtones go to the main
        // user alone.
        for (RingtoneItem* r = ringtones.front(); r; r = r->goNext())
            if (r->remote) ringtoneUser->RingerIoRingtoneAdded(this, context, r->ident, r->title, r->selected);
    }

    // The main user gets a result only for a query; the additional users get one after unsolicited
    // lists too.
    if (context && ringtoneUser) ringtoneUser->RingerIoQueryRingtonesResult(this, context);
    for (URingtoneHelper* h = ringtoneUsers.front(); h; h = h->goNext())
        h->user->RingerIoQueryRingtonesResult(this, context);

    // Availability is rebuilt from what is listed now. NO_RINGTONE keeps its state because it
    // depends on no item, and stale items are skipped because they are deleted below.
    for (SelectedDeviceIo* e = selectedRingtones.front(); e; e = e->goNext())
        if (!selected_text_equal(e->device, NO_RINGTONE)) e->available = false;
    for (RingtoneItem* r = ringtones.front(); r; r = r->goNext()) {
        if (r->stale) continue;
        for (SelectedDeviceIo* e = selectedRingtones.front(); e; e = e->goNext())
            if (selected_text_equal(e->device, r->ident)) {
                e->available = true;
                LOG("RingerIo(%p)::RingtoneList selected (%s) available", static_cast<void*>(this), r->ident);
                break;
            }
    }

    RingtoneItem* next;
    for (RingtoneItem* r = ringtones.front(); r; r = next) {
        next = r->goNext();
        if (!r->stale) continue;
        // Removals are announced only in an unsolicited report. In a query answer the item is
        // simply absent from what was reported.
        if (!context) {
            if (ringtoneUser) ringtoneUser->RingerIoRingtoneRemoved(this, nullptr, r->ident, r->title);
            for (URingtoneHelper* h = ringtoneUsers.front(); h; h = h->goNext())
                h->user->RingerIoRingtoneRemoved(this, nullptr, r->ident, r->title);
        }
        // This is still the mark from before the report, since the listing loop did not touch
        // stale items.
        if (r->selected) {
            LOG("RingerIo(%p)::RingetoneList selected device was removed (%s)", static_cast<void*>(this), r->ident);
            ringtoneRemoved = true;
        }
        delete r;
    }

    if (ringtoneRemoved) {
        if (!context && ringtoneUser) {
            for (SelectedDeviceIo* e = selectedRingtones.front(); e; e = e->goNext()) {
                if (!e->available || !selected_text_equal(e->app, lastApp)) continue;
                RingtoneItem* r = FindRingtone(e->device);
                if (!r) continue;
                LOG("RingerIo(%p)::RingtoneList selected new device after removal (%s)", static_cast<void*>(this),
                    r->ident);
                // The replacement was already reported above, possibly unmarked, so it is
                // withdrawn and added again with selected set.
                ringtoneUser->RingerIoRingtoneRemoved(this, nullptr, r->ident, r->title);
                ringtoneUser->RingerIoRingtoneAdded(this, nullptr, r->ident, r->title, true);
                r->selected = true;
                break;
            }
        }
        ringtoneRemoved = false;
    }
    if (selectUser) selectUser->RingtoneList();
}

// Marks and sweeps like RingtoneList, but without choices or remote entries. An unsolicited list
// reports differences only, new tones as added and missing ones as removed. A query answer reports
// each tone and then the end of the list, and drops missing tones without a callback.
void RingerIo::ToneList(void* context)
{
    for (RingtoneItem* t = tones.front(); t; t = t->goNext()) t->stale = true;
    unsigned local = ringer ? ringer->GetToneCount() : 0;
    for (unsigned j = 0; j < local; j++) {
        char* ident = dup_text(ringer->GetToneIdent(j));
        const char* title = ringer->GetToneTitle(j);
        if (!ident) continue;
        RingtoneItem* t = nullptr;
        for (RingtoneItem* x = tones.front(); x; x = x->goNext())
            if (selected_text_equal(x->ident, ident) && selected_text_equal(x->title, title)) {
                t = x;
                break;
            }
        if (!t) {
            t = new RingtoneItem(ident, title, false);
            tones.push_back(t);
            if (ringtoneUser) ringtoneUser->RingerIoToneAdded(this, context, t->ident, t->title, false);
        }
        else {
            t->stale = false;
            if (context && ringtoneUser) ringtoneUser->RingerIoToneAdded(this, context, t->ident, t->title, false);
        }
        free(ident);
    }
    if (context && ringtoneUser) ringtoneUser->RingerIoQueryTonesResult(this, context);
    RingtoneItem* next;
    for (RingtoneItem* t = tones.front(); t; t = next) {
        next = t->goNext();
        if (!t->stale) continue;
        if (!context && ringtoneUser) ringtoneUser->RingerIoToneRemoved(this, nullptr, t->ident, t->title);
        delete t;
    }
}

// ---- playing ----

void RingerIo::PlayRingtone(const char* device, int mode, const char* ident)
{
    if (ringer) ringer->PlayRingtone(device, mode, ident);
}

void RingerIo::StopRingtone(const char* device)
{
    if (ringer) ringer->StopRingtone(device);
}

void RingerIo::PlayTone(const char* device, int mode, const char* ident)
{
    if (ringer) ringer->PlayTone(device, mode, ident);
}

// ---- users and close ----

void RingerIo::SetUsers(URingerIo* close, UDeviceIo* device, URingtone* ringtone)
{
    // A close user set here takes precedence over the one passed to Close.
    closeUser = close;
    this->deviceUser = device;
    ringtoneUser = ringtone;
}

void RingerIo::SetSelectDeviceUser(USelectDeviceIo* user)
{
    selectUser = user;
}

void RingerIo::AddDeviceIoUser(UDeviceIo* user)
{
    user_list_add(&deviceUsers, user);
}

void RingerIo::RemoveDeviceIoUser(UDeviceIo* user)
{
    user_list_remove(&deviceUsers, user);
    // Restarts only a close that is already held up. Both lists must be empty, so the last user of
    // either kind triggers it, and clearing the flag first keeps it to one posted item per wait.
    if (closeWaiting && deviceUsers.empty() && ringtoneUsers.empty()) {
        closeWaiting = false;
        PostClose();
    }
}

void RingerIo::AddRingtoneUser(URingtone* user)
{
    user_list_add(&ringtoneUsers, user);
}

void RingerIo::RemoveRingtoneUser(URingtone* user)
{
    user_list_remove(&ringtoneUsers, user);
    if (closeWaiting && deviceUsers.empty() && ringtoneUsers.empty()) {
        closeWaiting = false;
        PostClose();
    }
}

void RingerIo::Close(URingerIo* user)
{
    LOG("RingerIo(%p)::Close ringer=%p user=%p remote=%d,%d", static_cast<void*>(this), static_cast<void*>(ringer),
        static_cast<void*>(user), deviceUsers.empty() ? 0 : 1, ringtoneUsers.empty() ? 0 : 1);
    bool again = shutDown;
    shutDown = true;
    // A repeated Close can still supply a missing close user, but it neither writes the choices
    // nor closes the ringer again.
    if (!closeUser) closeUser = user;
    if (again) return;
    selected_devices_write(&selectedDevices, RINGER_SELECTED_DEVICES, log, this);
    selected_devices_write(&selectedRingtones, RINGER_SELECTED_RINGTONES, log, this);
    // The ringer answers through CloseRingerComplete, which posts the final step; without a ringer
    // it is posted here, so both paths end in IoExec.
    if (ringer)
        ringer->Close();
    else
        PostClose();
}

void RingerIo::CloseRingerComplete()
{
    // From here on queries and play calls bypass the platform, and ringtone and tone reports count
    // no local entries.
    ringer = nullptr;
    LOG("RingerIo(%p)::CloseRingerComplete execCnt=%d", static_cast<void*>(this), pending);
    PostClose();
}

void RingerIo::PostClose()
{
    // Counts the posted item, which IoExec takes off again. The cast below picks the base whose
    // IoExec is to receive the work.
    pending++;
    iomux->SetExec(static_cast<UIoExecSubclass<RingerIoClose>*>(this), nullptr);
}

void RingerIo::IoExec(RingerIoClose*, void*)
{
    LOG("RingerIo(%p)::IoExec execCnt=%d shutDown=%d remoteUsers=%d,%d", static_cast<void*>(this), pending, shutDown,
        deviceUsers.empty() ? 0 : 1, ringtoneUsers.empty() ? 0 : 1);
    pending--;
    // Only the last outstanding item goes on. Closing without a ringer raises pending to 1 and
    // this brings it back to 0; if a user is still registered, its removal later posts a second
    // item that takes the same path.
    if (!shutDown || pending > 0) return;
    // Additional users still registered: the last one's removal posts this
    // item again, so the loop sleeps meanwhile instead of spinning.
    if (!deviceUsers.empty() || !ringtoneUsers.empty()) {
        closeWaiting = true;
        return;
    }
    // Keep this last: the user may delete the object in the callback, so no member may be touched
    // afterwards.
    if (closeUser) closeUser->CloseRingerIoComplete();
}
