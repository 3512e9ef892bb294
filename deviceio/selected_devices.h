// Persisted device and ringtone choices: one list per device I/O kind, most
// recent choice first, kept in the client's local storage as one JSON
// document per list ("audioSelectedDevices", "videoSelectedDevices",
// "ringerSelectedDevices", "ringerSelectedRingtones").
#pragma once

#include "runtime/int_types.h"
#include "runtime/istd_list.h"

class IInstanceLog;

// One persisted choice of an application.
struct SelectedDeviceIo : istd::listElement<SelectedDeviceIo> {
    SelectedDeviceIo(const char* app, const char* device, int type, bool remote);
    ~SelectedDeviceIo() override;
    SelectedDeviceIo(const SelectedDeviceIo&) = delete;
    SelectedDeviceIo& operator=(const SelectedDeviceIo&) = delete;

    char* app;              // may be null
    char* device;           // device id or ringtone identifier, may be null
    bool available;         // a device (ringtone) with this id is listed now
    int type;
    bool startedAsHookDevice;
    bool remote;
};

typedef istd::list<SelectedDeviceIo> SelectedDeviceList;

// How one kind stores its list.
struct SelectedDocument {
    const char* key;            // local-storage key
    const char* array;          // "devices" or "ringtones"
    const char* member;         // "device" or "ringtone"
    bool withType;              // audio also stores "type"
    const char* readFailed;     // log format with one %p
    const char* written;        // log format: %p, sizes %d,%d, text %s
};

extern const SelectedDocument AUDIO_SELECTED_DEVICES;
extern const SelectedDocument VIDEO_SELECTED_DEVICES;
extern const SelectedDocument RINGER_SELECTED_DEVICES;
extern const SelectedDocument RINGER_SELECTED_RINGTONES;

// One document's worth of choices: the JSON reader's node table holds about
// this many entries, so a longer list could not be read back.
constexpr unsigned SELECTED_DEVICES_MAX = 600;

// Choices kept per application besides its current one.
constexpr unsigned SELECTED_DEVICES_PER_APP = 10;

constexpr uint64 LOG_DEVICE_IO = 0x10000000ULL;

void selected_devices_clear(SelectedDeviceList* list);
unsigned selected_devices_count(const SelectedDeviceList* list);

// Replaces the list by the stored document. A missing key gives an empty list
// quietly; a document that does not parse gives an empty list and a log line.
void selected_devices_read(SelectedDeviceList* list, const SelectedDocument& doc, IInstanceLog* log,
                           const void* owner);

// Parses text (modified in place) into the list; false when it does not parse.
bool selected_devices_parse(SelectedDeviceList* list, const SelectedDocument& doc, char* text, IInstanceLog* log,
                            const void* owner);

// Composes the document of the list; the caller frees the text.
char* selected_devices_compose(const SelectedDeviceList* list, const SelectedDocument& doc, unsigned* estimate);

// Composes and stores the document, replacing the previous value.
void selected_devices_write(const SelectedDeviceList* list, const SelectedDocument& doc, IInstanceLog* log,
                            const void* owner);

// The selection rule: the app's entry of this device goes, at most
// SELECTED_DEVICES_PER_APP other entries of the app stay, and a new entry
// (app, device, type 0, not remote) goes to the front. wasHook tells whether
// a removed entry of this very device had been started as hook device.
SelectedDeviceIo* selected_devices_select(SelectedDeviceList* list, const char* app, const char* device,
                                          bool* wasHook, IInstanceLog* log, const void* owner);

// Equality of two texts either of which may be null (null equals nothing).
bool selected_text_equal(const char* a, const char* b);
