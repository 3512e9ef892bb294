// Stored choice documents of any text: reading never touches memory outside
// the text, and what is read is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "deviceio/selected_devices.h"
#include "runtime/debug.h"

namespace {

std::string describe(const SelectedDeviceList& list)
{
    // A NUL ends each field, which no C string can contain, so "ab" with "c" and "a" with "bc"
    // give different results.
    std::string s;
    for (SelectedDeviceIo* e = list.front(); e; e = e->goNext()) {
        s += e->app ? e->app : "(null)";
        s += '\0';
        s += e->device ? e->device : "(null)";
        s += '\0';
        s += std::to_string(e->type) + (e->remote ? "r" : "l");
        s += '\0';
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const SelectedDocument* docs[] = {&AUDIO_SELECTED_DEVICES, &VIDEO_SELECTED_DEVICES, &RINGER_SELECTED_DEVICES,
                                      &RINGER_SELECTED_RINGTONES};
    if (size == 0) return 0;
    // The mask yields 0 to 3, matching the four entries of docs; a change to their number needs a
    // new selection here.
    const SelectedDocument& doc = *docs[data[0] & 3];
    // The selector byte's place goes to the terminating NUL, so size bytes fit exactly and a read
    // beyond the text leaves the allocation. One input byte gives an empty text.
    char* text = static_cast<char*>(malloc(size));
    memcpy(text, data + 1, size - 1);
    text[size - 1] = 0;
    SelectedDeviceList list;
    if (selected_devices_parse(&list, doc, text, nullptr, nullptr)) {
        if (selected_devices_count(&list) > SELECTED_DEVICES_MAX) abort();
        char* written = selected_devices_compose(&list, doc, nullptr);
        SelectedDeviceList back;
        if (!selected_devices_parse(&back, doc, written, nullptr, nullptr)) abort();
        // Compares contents and order, not the written text, so the input may be formatted
        // differently from what compose produces.
        if (describe(list) != describe(back)) abort();
        selected_devices_clear(&back);
        free(written);
    }
    // Runs after a refused text too, which skips the round trip.
    selected_devices_clear(&list);
    free(text);
    return 0;
}
