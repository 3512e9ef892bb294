/*
 * Routes the program's platform calls through a table of function pointers, so that another
 * platform layer can be installed at run time. Each ios_ wrapper fetches the current table and
 * calls one entry; the built-in Linux table is used until another is installed. Its entries
 * forward to the Linux audio functions, return fixed values or do nothing. The tone lists it hands
 * out are built from directory contents when the documents directory is set, in the form the
 * ringer parses.
 */
#include "deviceio/platform/ios_shell.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "deviceio/platform/audio_unit.h"
#include "deviceio/platform/linux_audio.h"
#include "runtime/debug.h"

namespace {

// ---- the Linux layer ----

void linux_get_devices(ios_device_callback callback, void* context)
{
    // The three numbers are the hands-free, input-port and voice-processing flags; only these two
    // fixed routes set the last one.
    callback(context, "Handset", "Handset", 0, 0, 1);
    callback(context, "Handsfree", "Handsfree", 1, 0, 1);
    // Every other sound card that can capture is an input-port route.
    for (int card : linux_audio_capture_cards()) {
        // These buffers are reused for the next card, so the callback must copy what it keeps.
        // Card 1 gets the id hw:1, which also serves as its name when the card's id file gives
        // none.
        char id[32], path[64], name[128] = "";
        snprintf(id, sizeof(id), "hw:%d", card);
        snprintf(path, sizeof(path), "/proc/asound/card%d/id", card);
        if (FILE* f = fopen(path, "r")) {
            if (fgets(name, sizeof(name), f)) name[strcspn(name, "\n")] = 0;
            fclose(f);
        }
        callback(context, id, name[0] ? name : id, 0, 1, 0);
    }
}

void linux_set_devices_changed_handler(ios_devices_changed_callback callback, void* context)
{
    linux_audio_watch_devices(callback, context);
}

int linux_session(unsigned, unsigned)
{
    return 0;
}

int linux_deactivate()
{
    return 0;
}

void linux_set_device(const char* route)
{
    linux_audio_select_device(route);
}

void linux_nothing() {}
void linux_flag(int) {}

void linux_mute(int mute)
{
    linux_audio_mute(mute != 0);
}

void linux_vlog(const char* format, va_list args)
{
    debug->vprintf("ios", "audio", format, args, false);
}

std::string tunes, tones, documents;

// The name comes from the ringer: a title without its file extension, a file identifier, or null
// when nothing matched.
void linux_play_ringtone(const char* device, const char* name, int)
{
    linux_audio_play_file(device, name, true, documents.c_str());
}

void linux_play_tone(const char* device, const char* name, int)
{
    linux_audio_play_file(device, name, false, documents.c_str());
}

void linux_stop()
{
    linux_audio_stop_file();
}

const char* linux_ringtones()
{
    return tunes.c_str();
}

const char* linux_tones()
{
    return tones.c_str();
}

const char* linux_documents()
{
    return documents.c_str();
}

void linux_wait(unsigned ms)
{
    struct timespec t = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
    // A signal can end the sleep early; nanosleep then stores the time left in t, and the loop
    // sleeps on for just that. 1500 ms starts as 1 s and 500000000 ns.
    while (nanosleep(&t, &t) != 0) {
    }
}

const char* linux_localized(unsigned row)
{
    switch (row) {
    case IOS_TEXT_HANDSET: return "Handset";
    case IOS_TEXT_HANDSFREE: return "Handsfree";
    case IOS_TEXT_HEADSET: return "Headset";
    case IOS_TEXT_SPEAKER: return "Speaker";
    case IOS_TEXT_DEFAULT: return "Default";
    }
    return "";
}

// The entries are matched to the fields by position. Many neighbours have the same type, so a
// swapped pair would still compile; linux_session fills both the set-up and the start entry.
const IosShell LINUX = {
    linux_get_devices, linux_set_devices_changed_handler, linux_session, linux_session, linux_deactivate,
    linux_set_device, linux_flag, linux_nothing, linux_nothing, linux_nothing, linux_nothing, linux_nothing,
    linux_nothing, linux_nothing, linux_nothing, linux_mute, linux_vlog, linux_play_ringtone, linux_play_tone, linux_stop,
    linux_ringtones, linux_tones, linux_documents, linux_wait, ios_event_word_request_update, linux_localized,
    linux_audio_unit_new,
};

std::atomic<const IosShell*> installed{&LINUX};

// Titles go into the list text with the XML escapes the ringer decodes.
void append_escaped(std::string& out, const std::string& text)
{
    // The apostrophe matters most, as a bare one would end the quoted title early: Bob's is stored
    // as Bob&apos;s.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
}

// The row number after sorting becomes the tag, so adding a file can renumber the others.
// Chime.wav and Bell.wav give tag 0 for Bell and tag 1 for Chime. A directory that cannot be
// opened gives a list without rows.
std::string build_list(const std::string& dir, const char* open, const char* element, const char* close)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.empty() || n[0] == '.') continue;
            size_t dot = n.rfind('.');
            // Only the last extension goes: a.b.mp3 becomes a.b.
            names.push_back(dot == std::string::npos || dot == 0 ? n : n.substr(0, dot));
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string out = open;
    for (size_t i = 0; i < names.size(); i++) {
        out += element;
        out += std::to_string(i);
        out += "' title='";
        append_escaped(out, names[i]);
        out += "'/>";
    }
    out += close;
    return out;
}

}  // namespace

// The acquire load pairs with the release store below, so a thread that sees a new table also sees
// its filled-in entries.
const IosShell* ios_shell()
{
    return installed.load(std::memory_order_acquire);
}

// Only the pointer is stored, so the table must outlive its use; null brings the Linux table back.
void ios_shell_install(const IosShell* shell)
{
    installed.store(shell ? shell : &LINUX, std::memory_order_release);
}

const IosShell* ios_shell_linux()
{
    return &LINUX;
}

// Call this before creating a ringer: its lists point into these strings, which are replaced here.
void ios_linux_set_documents(const char* dir)
{
    documents = dir ? dir : "";
    tunes = build_list(documents + "/Ringtones", "<tunes>", "<tune tag='", "</tunes>");
    tones = build_list(documents + "/NotificationTones", "<tones>", "<tone tag='", "</tones>");
}

// Like the wrappers below, this calls its entry without a null check, so an installed table must
// fill them all.
void ios_phone_get_devices(ios_device_callback callback, void* context)
{
    ios_shell()->phone_get_devices(callback, context);
}
void ios_phone_set_devices_changed_handler(ios_devices_changed_callback callback, void* context)
{
    ios_shell()->phone_set_devices_changed_handler(callback, context);
}
int ios_phone_setup_audio_session(unsigned ioBuffer, unsigned rate)
{
    return ios_shell()->phone_setup_audio_session(ioBuffer, rate);
}
int ios_phone_start_audio_session(unsigned ioBuffer, unsigned rate)
{
    return ios_shell()->phone_start_audio_session(ioBuffer, rate);
}
int ios_phone_deactivate_audio_session()
{
    return ios_shell()->phone_deactivate_audio_session();
}
void ios_phone_set_device(const char* route)
{
    ios_shell()->phone_set_device(route);
}
void ios_phone_set_audio_session_activated(int activated)
{
    ios_shell()->phone_set_audio_session_activated(activated);
}
void ios_call_presentation_start()
{
    ios_shell()->call_presentation_start();
}
void ios_call_presentation_end()
{
    ios_shell()->call_presentation_end();
}
void ios_handset_start()
{
    ios_shell()->handset_start();
}
void ios_handset_end()
{
    ios_shell()->handset_end();
}
void ios_speakerphone_start()
{
    ios_shell()->speakerphone_start();
}
void ios_speakerphone_end()
{
    ios_shell()->speakerphone_end();
}
void ios_headset_start()
{
    ios_shell()->headset_start();
}
void ios_headset_end()
{
    ios_shell()->headset_end();
}
void ios_microphone_mute(int mute)
{
    ios_shell()->microphone_mute(mute);
}
void ios_log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    ios_shell()->vlog(format, args);
    va_end(args);
}
// name may point into the ringer's reused buffer, so an entry that plays later must take its own
// copy.
void ios_phone_play_ringtone(const char* device, const char* name, int flag)
{
    ios_shell()->phone_play_ringtone(device, name, flag);
}
void ios_phone_play_notification_tone(const char* device, const char* name, int flag)
{
    ios_shell()->phone_play_notification_tone(device, name, flag);
}
// The ringer uses this for notification tones too, so an entry must stop either kind.
void ios_phone_stop_ringtone()
{
    ios_shell()->phone_stop_ringtone();
}
void ios_main_wait(unsigned milliseconds)
{
    ios_shell()->main_wait(milliseconds);
}
void ios_main_request_update_dsp()
{
    ios_shell()->main_request_update_dsp();
}
