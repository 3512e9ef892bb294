// What the core thread asks of the application shell besides the rings: the
// report that the core has ended, and the shell's user defaults. The shell
// installs its own; the defaults log and record.
#pragma once

#include <map>
#include <string>

struct IosShellHooks {
    // The core's loop has ended (core thread).
    void (*reset_notify)();
    // The dictionary stored under key in the user defaults; false when none.
    bool (*user_defaults_dictionary)(const char* key, std::map<std::string, std::string>* out);
};

void ios_shell_hooks_install(const IosShellHooks* hooks);
const IosShellHooks* ios_shell_hooks();

void ios_reset_notify();
bool ios_user_defaults_dictionary(const char* key, std::map<std::string, std::string>* out);
// Video has started or ended in the core (any core thread): the shell keeps
// the screen on meanwhile. The shell's receiver of the core's functions
// installs the two; until then the calls are dropped with a log line.
void ios_shell_video_hooks_install(void (*start)(), void (*end)());
void ios_shell_video_start();
void ios_shell_video_end();
// How often the default reset notification ran.
unsigned ios_reset_notify_count();
