/*
 * Keeps the shell's callbacks in atomic pointers, so that core threads can call them while the
 * shell installs others. Before that, the reset and dictionary calls reach built-in defaults, and
 * the video calls only log. The hook table is held by pointer and not copied, so it has to outlive
 * its use by the core threads.
 */
#include "bridge/platform/ios_shell_hooks.h"

#include <atomic>

#include "deviceio/platform/ios_shell.h"
#include "runtime/debug.h"

namespace {

std::atomic<unsigned> resets{0};

void default_reset_notify()
{
    resets++;
    ios_log("Client iOS core ended");
}

bool no_dictionary(const char*, std::map<std::string, std::string>*)
{
    return false;
}

const IosShellHooks DEFAULTS = {default_reset_notify, no_dictionary};
std::atomic<const IosShellHooks*> installed{&DEFAULTS};
std::atomic<void (*)()> videoStart{nullptr};
std::atomic<void (*)()> videoEnd{nullptr};

void video_hook(std::atomic<void (*)()>& hook)
{
    // Loaded once into f, so a change between the test and the call cannot make it null.
    if (auto f = hook.load(std::memory_order_acquire)) f();
    else debug->printf("shell function dropped: no delegate");
}

}  // namespace

void ios_shell_hooks_install(const IosShellHooks* hooks)
{
    // Null brings the defaults back, so readers find a table at any time.
    installed.store(hooks ? hooks : &DEFAULTS, std::memory_order_release);
}

const IosShellHooks* ios_shell_hooks()
{
    return installed.load(std::memory_order_acquire);
}

void ios_reset_notify()
{
    if (auto f = ios_shell_hooks()->reset_notify) f();
}

bool ios_user_defaults_dictionary(const char* key, std::map<std::string, std::string>* out)
{
    auto f = ios_shell_hooks()->user_defaults_dictionary;
    // A table may leave this entry null; the result is then false and out stays untouched.
    return f && f(key, out);
}

unsigned ios_reset_notify_count()
{
    return resets.load();
}

void ios_shell_video_hooks_install(void (*start)(), void (*end)())
{
    videoStart.store(start, std::memory_order_release);
    videoEnd.store(end, std::memory_order_release);
}

void ios_shell_video_start()
{
    video_hook(videoStart);
}

void ios_shell_video_end()
{
    video_hook(videoEnd);
}
