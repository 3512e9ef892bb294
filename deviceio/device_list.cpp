/*
 * Merges a driver's device report into one list that also holds remote devices, and works out
 * which device is an application's selection. ReconcileDevices marks the listed driver devices
 * stale, matches the stored choices, clears the mark on devices reported again, tells the users,
 * and finally deletes what is still stale. SelectAfterRemoval relies on the availability flags
 * that pass leaves behind. The selected flag travels inside each added report, so it has to be set
 * before the device is told.
 */
#include "deviceio/device_list.h"

#include <stdlib.h>
#include <string.h>

#include "deviceio/device_text.h"
#include "runtime/debug.h"

// The arguments are evaluated only when a log is set, so they must not have side effects the code
// needs.
#define LOG(...) \
    do { \
        if (log) log->Log(LOG_DEVICE_IO, __VA_ARGS__); \
    } while (0)

DeviceItem::DeviceItem(const char* id, const char* displayName, int type, unsigned capabilities, bool remote)
    : id(dup_text(id)), displayName(dup_text(displayName)), type(type), capabilities(capabilities), stale(false),
      selected(false), startedAsHookDevice(false), remote(remote)
{
}

DeviceItem::~DeviceItem()
{
    free(id);
    free(displayName);
}

// The texts are kept by reference and must outlive this object.
DeviceListIo::DeviceListIo(IDeviceIo* reporter, const DeviceListTexts& texts, IInstanceLog* log)
    : log(log), deviceUser(nullptr), lastApp(nullptr), deviceRemoved(false), reporter(reporter), texts(texts)
{
}

// The loops end because deleting an element also unlinks it from its list. Only the helpers are
// deleted, not the users they point to.
DeviceListIo::~DeviceListIo()
{
    while (DeviceItem* d = devices.front()) delete d;
    selected_devices_clear(&selectedDevices);
    while (UDeviceIoHelper* h = deviceUsers.front()) delete h;
    free(lastApp);
}

DeviceItem* DeviceListIo::FindDevice(const char* id)
{
    for (DeviceItem* d = devices.front(); d; d = d->goNext())
        if (selected_text_equal(d->id, id)) return d;
    return nullptr;
}

// Counts afresh on each call: with 255 remote devices one more fits, with 256 it is refused. The
// id serves the log text only.
bool DeviceListIo::RemoteRoom(const char* id)
{
    unsigned remote = 0;
    for (DeviceItem* d = devices.front(); d; d = d->goNext())
        if (d->remote) remote++;
    if (remote < MAX_REMOTE_DEVICES) return true;
    LOG(texts.tooManyRemote, Self(), remote, id);
    return false;
}

void DeviceListIo::TellAdded(void* context, DeviceItem* d, bool toUsers)
{
    if (deviceUser)
        deviceUser->MediaIoDeviceAdded(reporter, context, d->id, d->type, d->capabilities, d->displayName,
                                       d->selected);
    if (!toUsers) return;
    for (UDeviceIoHelper* h = deviceUsers.front(); h; h = h->goNext())
        h->user->MediaIoDeviceAdded(reporter, context, d->id, d->type, d->capabilities, d->displayName, d->selected);
}

void DeviceListIo::TellQueryResult(void* context)
{
    // The device user hears the end of a list only for a query with a context, the additional
    // users also after a platform change.
    if (context && deviceUser) deviceUser->MediaIoQueryDevicesResult(reporter, context);
    for (UDeviceIoHelper* h = deviceUsers.front(); h; h = h->goNext())
        h->user->MediaIoQueryDevicesResult(reporter, context);
}

void DeviceListIo::ReconcileDevices(void* context, const std::vector<DriverDevice>& local, bool haveDriver)
{
    LOG(texts.list, Self(), context, static_cast<void*>(deviceUser), deviceUsers.empty() ? 0 : 1, int(local.size()));
    unsigned remote = 0;
    for (DeviceItem* d = devices.front(); d; d = d->goNext()) {
        if (d->remote) {
            d->selected = false;
            remote++;
        }
        else {
            // The selected flag is left as it was, so the removal pass below can tell whether a
            // vanished device was the selection.
            d->stale = true;
        }
    }

    // The application's choices against the driver's devices: the first
    // choice found is the selection, a later one only a fallback.
    const char* app = context ? ContextApp(context) : lastApp;
    int primaryIndex = -1, fallbackIndex = -1;
    unsigned n = 0;
    if (app && haveDriver && !selectedDevices.empty()) {
        SelectedDeviceIo* primary = nullptr;
        for (SelectedDeviceIo* e = selectedDevices.front(); e; e = e->goNext())
            if (selected_text_equal(e->app, app)) {
                primary = e;
                break;
            }
        bool hit = false;
        // n counts the entries of all applications and stops at the one that hit. With choices
        // A:x, B:y, A:z and only z reported for application A, fallbackIndex is set and n is 2.
        // Without a hit n becomes the list length; without a driver it stays 0.
        for (SelectedDeviceIo* e = selectedDevices.front(); e; e = e->goNext(), n++) {
            if (!selected_text_equal(e->app, app)) continue;
            for (size_t i = 0; i < local.size(); i++) {
                if (!selected_text_equal(local[i].id, e->device)) continue;
                (e == primary ? primaryIndex : fallbackIndex) = int(i);
                LOG(texts.native, Self(), int(n), S(e->device), app, primaryIndex, fallbackIndex);
                DeviceChosen(e->device);
                hit = true;
                break;
            }
            if (hit) break;
        }
    }

    // With nothing to report the pass ends here, leaving the choices' availability and the listed
    // devices in place.
    if (remote == 0 && local.empty()) {
        TellQueryResult(context);
        return;
    }

    for (size_t i = 0; i < local.size(); i++) {
        const DriverDevice& l = local[i];
        if (!l.id) continue;
        DeviceItem* d = FindDevice(l.id);
        if (d) {
            d->stale = false;
            d->selected = false;
            if (texts.refreshDriverDevices) {
                d->type = l.type;
                d->capabilities = l.capabilities;
            }
        }
        else {
            d = new DeviceItem(l.id, l.displayName, l.type, l.capabilities, false);
            devices.push_back(d);
        }
        if (int(i) == primaryIndex || int(i) == fallbackIndex) {
            d->selected = true;
            DriverDeviceSelected(d);
        }
        TellAdded(context, d, true);
    }

    if (deviceUser) {
        // No driver device chosen: a remote one may be, when its choice
        // heads the list or comes before the driver's fallback.
        if (primaryIndex < 0 && app) {
            unsigned m = 0;
            bool done = false;
            for (SelectedDeviceIo* e = selectedDevices.front(); e && !done; e = e->goNext(), m++) {
                if (!selected_text_equal(e->app, app)) continue;
                for (DeviceItem* d = devices.front(); d; d = d->goNext()) {
                    if (!d->remote || !selected_text_equal(d->id, e->device)) continue;
                    // m counts like n, so m < n means the remote choice precedes the driver's
                    // fallback. In the example above a remote x has m = 0 and wins over z at n =
                    // 2. When n is 0, only the head of the list can be taken.
                    bool isSelected = m == 0 || m < n;
                    LOG(texts.remote, Self(), int(m), d->id, app, isSelected, int(m), int(n));
                    if (isSelected) {
                        d->selected = true;
                        DeviceChosen(d->id);
                        done = true;
                    }
                    break;
                }
            }
        }
        // Remote devices go to the device user only: the additional users
        // are the clients that announced them.
        for (DeviceItem* d = devices.front(); d; d = d->goNext())
            if (d->remote) TellAdded(context, d, false);
    }

    TellQueryResult(context);

    // Stale devices are still listed at this point, so being found is not enough to make a choice
    // available. Remote devices are never marked stale and count as available while listed.
    for (SelectedDeviceIo* e = selectedDevices.front(); e; e = e->goNext()) {
        e->available = false;
        DeviceItem* d = FindDevice(e->device);
        if (!d || d->stale) continue;
        e->available = true;
        e->type = d->type;
        LOG(texts.available, Self(), S(e->device));
    }

    DeviceItem* next;
    for (DeviceItem* d = devices.front(); d; d = next) {
        // The successor is fetched first because d may be deleted below.
        next = d->goNext();
        if (!d->stale) continue;
        // Removals are announced only for a report without a context; an answer to a query drops
        // the device without a removal message.
        if (!context) {
            if (deviceUser) deviceUser->MediaIoDeviceRemoved(reporter, nullptr, d->id);
            for (UDeviceIoHelper* h = deviceUsers.front(); h; h = h->goNext())
                h->user->MediaIoDeviceRemoved(reporter, nullptr, d->id);
        }
        if (d->selected) {
            LOG(texts.removed, Self(), d->id);
            deviceRemoved = true;
            // The hook runs before the delete, while d and its id are still valid; the pointer
            // must not be kept.
            SelectedDeviceGone(d);
        }
        delete d;
    }
}

void DeviceListIo::SelectAfterRemoval()
{
    // Takes the first match in list order, so earlier choices have priority. If nothing matches,
    // no device is selected and nobody is told.
    for (SelectedDeviceIo* e = selectedDevices.front(); e; e = e->goNext()) {
        if (!e->available || !selected_text_equal(e->app, lastApp)) continue;
        DeviceItem* d = FindDevice(e->device);
        if (!d) continue;
        LOG(texts.newAfterRemoval, Self(), d->id);
        // The device is already known to the device user, so it is withdrawn and then added again
        // with the selected flag set.
        if (deviceUser) deviceUser->MediaIoDeviceRemoved(reporter, nullptr, d->id);
        d->selected = true;
        TellAdded(nullptr, d, false);
        return;
    }
}
