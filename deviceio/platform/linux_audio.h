// The Linux layer behind the shell table: device routes, mute, ringtone
// lists, and the audio units. The file device stands in for the sound card
// in tests: 16-bit mono WAV in and out, callbacks paced by the clock.
#pragma once

#include <string>
#include <vector>

#include "deviceio/platform/ios_shell.h"

class IIoMux;

// Sound cards appear as nodes in this folder ("/dev/snd"; null: that again).
void linux_audio_set_sound_folder(const char* dir);
// The cards that can capture, by number, ascending: the input-port routes.
std::vector<int> linux_audio_capture_cards();
// The loop the card watch runs on; the driver sets it before it registers
// its device-change handler, and null when it goes.
void linux_audio_set_loop(IIoMux* iomux);
// Watches the sound folder on that loop: a change of the capturing cards
// calls callback(context), and the driver hears that a headset is plugged
// while any such card exists. A null callback ends the watch.
void linux_audio_watch_devices(ios_devices_changed_callback callback, void* context);
void linux_audio_select_device(const char* route);
// The route the next unit set-up opens ("Handset", "Default", or a card).
std::string linux_audio_selected_device();
void linux_audio_mute(bool mute);
// Plays a ringtone (looped) or notification tone by title or checked path.
void linux_audio_play_file(const char* device, const char* name, bool loop, const char* documents);
void linux_audio_stop_file();
IAudioUnit* linux_audio_unit_new();
// alsa-lib writes its own error lines to standard error, several for each
// device it cannot open: from the first call on they go to the trace
// instead. Called before every opening of a PCM; any thread.
void linux_alsa_errors_to_trace();
// Builds the ringtone and notification-tone lists from the documents directory.
void ios_linux_set_documents(const char* dir);

// The event word of the bridge: bits 24-25 count forced-update requests,
// bit 23 toggles on interruptions. Callable from any thread.
void ios_event_word_request_update();
// An interruption began (running 0) or ended (running 1).
void ios_event_word_interruption(int running);

// The file device. Set before a unit is created; a unit reads the settings
// of the moment it is created.
struct FileDeviceConfig {
    std::string input;          // WAV to capture from ("" = silence)
    std::string output;         // WAV the played samples go to ("" = none)
    unsigned slice = 0;         // frames per callback (0 = one 20 ms frame)
    bool failRender = false;    // RenderInput fails
    bool failSetup = false;     // Initialize and Start fail
    bool stopped = false;       // the callbacks do not run
};
void file_device_configure(const FileDeviceConfig& config);
// Why the file cannot be captured from (not a 16-bit mono PCM WAV at the
// device's 16 kHz, or not readable), or an empty text when it can.
std::string file_device_check_input(const std::string& path);
// Every unit the file device made: created, started, stopped, disposed.
unsigned file_device_units_created();
unsigned file_device_units_alive();
// Blocks until the output file holds at least samples frames (or ms pass).
bool file_device_wait_output(unsigned samples, unsigned ms);
