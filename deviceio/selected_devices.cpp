/*
 * Moves lists of device or ringtone choices between memory and JSON texts in local storage.
 * Reading clears the list, fetches the text under the document's key and parses it in place;
 * writing composes a fresh text and stores it under the same key. Selecting changes only the list
 * in memory, so a choice persists only through a later write. Elements are stored in list order,
 * which keeps the newest choice first across a round trip.
 */
#include "deviceio/selected_devices.h"

#include <stdlib.h>
#include <string.h>

#include "network/local_storage.h"
#include "runtime/debug.h"
#include "runtime/json_io.h"

const SelectedDocument AUDIO_SELECTED_DEVICES = {
    "audioSelectedDevices", "devices", "device", true,
    "AudioIo(%p)::ReadSelectedDevices failed to decode json",
    "AudioIo(%p)::WriteSelectedDevices Devices json sizes=%d,%d (%s)",
};
const SelectedDocument VIDEO_SELECTED_DEVICES = {
    "videoSelectedDevices", "devices", "device", false,
    "VideoIo(%p)::ReadSelectedDevices failed to decode json",
    "VideoIo(%p)::WriteSelectedDevices Devices json sizes=%d,%d (%s)",
};
const SelectedDocument RINGER_SELECTED_DEVICES = {
    "ringerSelectedDevices", "devices", "device", false,
    "RingerIo(%p)::ReadSelectedDevices failed to decode json",
    "RingerIo(%p)::WriteSelectedDevices Devices json sizes=%d,%d (%s)",
};
const SelectedDocument RINGER_SELECTED_RINGTONES = {
    "ringerSelectedRingtones", "ringtones", "ringtone", false,
    "RingerIo(%p)::ReadSelectedRingtones failed to decode ringtone json",
    "RingerIo(%p)::WriteSelectedRingtones Devices json sizes=%d,%d (%s)",
};

namespace {

char* dup_text(const char* s)
{
    return s ? strdup(s) : nullptr;
}

// Bytes a text may take once escaped: a control byte becomes \u00XX.
size_t escaped_bound(const char* s)
{
    return s ? 6 * strlen(s) : 0;
}

// The members and punctuation of one element around its two texts.
constexpr size_t ELEMENT_FRAME = 96;
constexpr size_t DOCUMENT_FRAME = 128;

}  // namespace

SelectedDeviceIo::SelectedDeviceIo(const char* app, const char* device, int type, bool remote)
    : app(dup_text(app)), device(dup_text(device)), available(false), type(type), startedAsHookDevice(false),
      remote(remote)
{
}

SelectedDeviceIo::~SelectedDeviceIo()
{
    free(app);
    free(device);
}

bool selected_text_equal(const char* a, const char* b)
{
    return a && b && strcmp(a, b) == 0;
}

// Taking the front repeatedly ends only because deleting an element unlinks it from the list.
void selected_devices_clear(SelectedDeviceList* list)
{
    while (SelectedDeviceIo* e = list->front()) delete e;
}

unsigned selected_devices_count(const SelectedDeviceList* list)
{
    unsigned n = 0;
    for (SelectedDeviceIo* e = list->front(); e; e = e->goNext()) n++;
    return n;
}

// Appends without clearing the list first. Each false return comes before the first push_back, so
// a failed parse adds nothing. Entries copy their texts, which lets the caller free text
// afterwards.
bool selected_devices_parse(SelectedDeviceList* list, const SelectedDocument& doc, char* text, IInstanceLog* log,
                            const void* owner)
{
    json_io json(text);
    if (!json.decode()) return false;
    uint16 base = json.get_object(JSON_ID_NONE, nullptr);
    if (base == JSON_ID_NONE) return false;
    uint16 array = json.get_array(base, doc.array);
    if (array == JSON_ID_NONE) return false;
    unsigned count = 0;
    // Only objects are elements; anything else in the array is skipped.
    uint16 it = array;
    for (;;) {
        uint16 e = json.get_next_object(array, &it);
        // The end is tested before e: an array member that is no object also gives JSON_ID_NONE in
        // e, but must not end the loop.
        if (it == JSON_ID_NONE) break;
        if (e == JSON_ID_NONE) continue;
        const char* app = json.get_string(e, "app");
        const char* device = json.get_string(e, doc.member);
        if (!app || !device) continue;
        // Only usable elements count, so the message and the break come at the 601st of them; with
        // the newest stored first, the oldest are lost.
        if (count == SELECTED_DEVICES_MAX) {
            if (log) log->Log(LOG_DEVICE_IO, "DeviceIo(%p) %s: more than %u choices stored, the rest dropped", owner,
                              doc.key, SELECTED_DEVICES_MAX);
            break;
        }
        int type = doc.withType ? json.get_int(e, "type") : 0;
        bool remote = json.get_bool(e, "remote");
        list->push_back(new SelectedDeviceIo(app, device, type, remote));
        count++;
    }
    return true;
}

void selected_devices_read(SelectedDeviceList* list, const SelectedDocument& doc, IInstanceLog* log,
                           const void* owner)
{
    selected_devices_clear(list);
    char* text = local_storage_get(doc.key);
    if (!text) return;
    if (!selected_devices_parse(list, doc, text, log, owner)) {
        selected_devices_clear(list);
        if (log) log->Log(LOG_DEVICE_IO, doc.readFailed, owner);
    }
    free(text);
}

char* selected_devices_compose(const SelectedDeviceList* list, const SelectedDocument& doc, unsigned* estimate)
{
    size_t size = DOCUMENT_FRAME;
    unsigned count = 0;
    for (SelectedDeviceIo* e = list->front(); e; e = e->goNext()) {
        // Worst case, since the text is written into a buffer allocated beforehand. One entry with
        // a 4-byte app and a 10-byte device gives 128 + 24 + 60 + 96 = 308.
        size += escaped_bound(e->app) + escaped_bound(e->device) + ELEMENT_FRAME;
        count++;
    }
    if (estimate) *estimate = unsigned(size);
    char* out = static_cast<char*>(malloc(size + 1));
    // Per element: the type number's text (sign, ten digits, NUL).
    char* scratch = static_cast<char*>(malloc(size_t(count) * 12 + 1));
    char* cursor = scratch;
    json_io* json = new json_io(out);
    uint16 base = json->add_object(JSON_ID_NONE, nullptr);
    uint16 array = json->add_array(base, doc.array);
    for (SelectedDeviceIo* e = list->front(); e; e = e->goNext()) {
        uint16 item = json->add_object(array, nullptr);
        json->add_string(item, "app", e->app);
        json->add_string(item, doc.member, e->device);
        if (doc.withType) json->add_int(item, "type", e->type, &cursor);
        json->add_bool(item, "remote", e->remote);
    }
    // scratch holds the number texts and has to stay until encode is done. The NUL added after it
    // is what the extra byte of out is for.
    unsigned len = json->encode();
    out[len] = 0;
    delete json;
    free(scratch);
    return out;
}

void selected_devices_write(const SelectedDeviceList* list, const SelectedDocument& doc, IInstanceLog* log,
                            const void* owner)
{
    unsigned size = 0;
    char* text = selected_devices_compose(list, doc, &size);
    // Both sizes are estimates, not the text's length: the bound from compose, and 32 per entry,
    // so 96 for three entries.
    if (log) log->Log(LOG_DEVICE_IO, doc.written, owner, int(size), int(32 * selected_devices_count(list)), text);
    local_storage_set(doc.key, text);
    free(text);
}

// app and device must not point into an entry of this list, because entries are deleted before the
// new one copies the texts. With a null app nothing is matched, yet the new entry still goes to
// the front.
SelectedDeviceIo* selected_devices_select(SelectedDeviceList* list, const char* app, const char* device,
                                          bool* wasHook, IInstanceLog* log, const void* owner)
{
    if (wasHook) *wasHook = false;
    unsigned kept = 0;
    SelectedDeviceIo* next;
    for (SelectedDeviceIo* e = list->front(); e; e = next) {
        next = e->goNext();
        if (!app || !e->app || strcmp(app, e->app) != 0) continue;
        // The walk goes from newest to oldest, so of 12 other entries of the app the first 10 stay
        // and the last 2 go. An entry removed only by this limit does not set wasHook.
        if (selected_text_equal(e->device, device) || kept >= SELECTED_DEVICES_PER_APP) {
            if (e->startedAsHookDevice && wasHook && selected_text_equal(e->device, device)) *wasHook = true;
            delete e;
            continue;
        }
        kept++;
    }
    SelectedDeviceIo* entry = new SelectedDeviceIo(app, device, 0, false);
    list->push_front(entry);
    // The document has room for this many; the oldest choice gives way.
    unsigned count = selected_devices_count(list);
    // With 601 entries the first test removes one and the second, at 600, stops. The new entry is
    // at the front, so it is not the one dropped.
    while (count-- > SELECTED_DEVICES_MAX) {
        SelectedDeviceIo* oldest = list->back();
        if (log)
            log->Log(LOG_DEVICE_IO, "DeviceIo(%p) dropping the oldest choice (%s) of %s: list full", owner,
                     oldest->device ? oldest->device : "", oldest->app ? oldest->app : "");
        delete oldest;
    }
    return entry;
}
