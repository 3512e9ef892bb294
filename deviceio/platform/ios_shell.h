// What the platform audio driver and ringer call in the application shell and
// the bridge, as one table: the bridge and the shell install theirs; until
// then (and in tests that install their own) the Linux layer answers.
#pragma once

#include <stdarg.h>

class IAudioUnit;

typedef void (*ios_device_callback)(void* context, const char* id, const char* name, int handsFree, int inputPort,
                                    int voiceProcessing);
typedef void (*ios_devices_changed_callback)(void* context);

struct IosShell {
    void (*phone_get_devices)(ios_device_callback callback, void* context);
    void (*phone_set_devices_changed_handler)(ios_devices_changed_callback callback, void* context);
    int (*phone_setup_audio_session)(unsigned ioBuffer, unsigned rate);
    int (*phone_start_audio_session)(unsigned ioBuffer, unsigned rate);
    int (*phone_deactivate_audio_session)();
    void (*phone_set_device)(const char* route);
    void (*phone_set_audio_session_activated)(int activated);
    void (*call_presentation_start)();
    void (*call_presentation_end)();
    void (*handset_start)();
    void (*handset_end)();
    void (*speakerphone_start)();
    void (*speakerphone_end)();
    void (*headset_start)();
    void (*headset_end)();
    void (*microphone_mute)(int mute);
    void (*vlog)(const char* format, va_list args);
    void (*phone_play_ringtone)(const char* device, const char* name, int flag);
    void (*phone_play_notification_tone)(const char* device, const char* name, int flag);
    void (*phone_stop_ringtone)();
    // The two list texts the shell builds at launch ("<tunes>...", "<tones>...").
    const char* (*ringtone_list)();
    const char* (*notification_tone_list)();
    // The documents directory; "file://" ringtones play only inside it.
    const char* (*documents_directory)();
    void (*main_wait)(unsigned milliseconds);
    void (*main_request_update_dsp)();
    // Row of the localized text table in the current language.
    const char* (*localized)(unsigned row);
    // A new voice-processing audio unit (the platform's component).
    IAudioUnit* (*audio_unit_new)();
};

// The table in force; never null.
const IosShell* ios_shell();
// Installs a table (null: the Linux layer again). Before the core starts.
void ios_shell_install(const IosShell* shell);
// The Linux layer's table, for shells that replace only some entries.
const IosShell* ios_shell_linux();

// The calls, as the driver and ringer make them.
void ios_phone_get_devices(ios_device_callback callback, void* context);
void ios_phone_set_devices_changed_handler(ios_devices_changed_callback callback, void* context);
int ios_phone_setup_audio_session(unsigned ioBuffer, unsigned rate);
int ios_phone_start_audio_session(unsigned ioBuffer, unsigned rate);
int ios_phone_deactivate_audio_session();
void ios_phone_set_device(const char* route);
void ios_phone_set_audio_session_activated(int activated);
void ios_call_presentation_start();
void ios_call_presentation_end();
void ios_handset_start();
void ios_handset_end();
void ios_speakerphone_start();
void ios_speakerphone_end();
void ios_headset_start();
void ios_headset_end();
void ios_microphone_mute(int mute);
void ios_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ios_phone_play_ringtone(const char* device, const char* name, int flag);
void ios_phone_play_notification_tone(const char* device, const char* name, int flag);
void ios_phone_stop_ringtone();
void ios_main_wait(unsigned milliseconds);
void ios_main_request_update_dsp();

// Localized rows the driver and ringer use.
enum : unsigned {
    IOS_TEXT_HANDSET = 26,
    IOS_TEXT_HANDSFREE = 27,
    IOS_TEXT_HEADSET = 28,
    IOS_TEXT_SPEAKER = 29,
    IOS_TEXT_DEFAULT = 40,
};
