// The few keys of the core's configuration file that the shell needs before
// the core runs or while it is suspended. Every reader reads
// "<documents>/config.json" afresh (the core replaces the file by rename, so
// a read sees the old or the new file, never a mix), parses it with the
// shell's JSON reader and looks up one path. The file is never written and
// its backup never read.
//
// A file that cannot be read as UTF-8 text, or is larger than
// SHELL_CONFIG_MAX_FILE, counts as missing; text that is not one JSON
// document counts as a file without the key.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

constexpr size_t SHELL_CONFIG_MAX_FILE = 1024 * 1024;

// The readers over the file's bytes (null: no file); what ShellConfig uses.
namespace shell_config {
bool push_autostart(const std::string* file);
std::optional<std::string> push_password(const std::string* file);
std::optional<std::string> selected_ringtone(const std::string* file);
bool hide_from_native_call_list(const std::string* file);
bool address_book_inaccessible_warned(const std::string* file);
}  // namespace shell_config

class ShellConfig {
public:
    // documents: the folder holding config.json.
    explicit ShellConfig(std::string documents);

    // Whether a VoIP push may start the core: false only when
    // "noPushAutostart"."value" is the bare word true; false without a file.
    bool push_autostart() const;
    // "pushPassword" as a JSON string.
    std::optional<std::string> push_password() const;
    // "localStorage"."ringerSelectedRingtones" holds JSON text itself: the
    // first element of its "ringtones" array, that element's "ringtone".
    std::optional<std::string> selected_ringtone() const;
    // "hideFromNativeCallList"."value" is the bare word true.
    bool hide_from_native_call_list() const;
    // "addressBookInaccessibleWarned" is the bare word true.
    bool address_book_inaccessible_warned() const;

    // The file's bytes; nothing when it is missing, unreadable or too large.
    std::optional<std::string> Read() const;

private:
    std::string path;
};
