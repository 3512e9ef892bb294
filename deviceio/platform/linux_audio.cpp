/*
 * Holds the selected route and mute flag the audio units read: the ALSA unit takes the route only
 * in Initialize, while mute acts on running capture.
 */
#include <atomic>
#include <mutex>

#include "deviceio/platform/linux_audio.h"
#include "runtime/debug.h"

IAudioUnit* file_device_unit_new();
IAudioUnit* alsa_unit_new();
bool file_device_configured();

namespace {

// The route is chosen on the loop thread and read by the set-up thread.
std::mutex routeLock;
std::string route = "Default";
std::atomic<bool> muted{false};

}  // namespace

void linux_audio_select_device(const char* r)
{
    std::lock_guard<std::mutex> g(routeLock);
    route = r ? r : "Default";
}

std::string linux_audio_selected_device()
{
    std::lock_guard<std::mutex> g(routeLock);
    // The copy is made under the lock, so a later selection cannot alter the caller's string.
    return route;
}

void linux_audio_mute(bool mute)
{
    muted.store(mute, std::memory_order_release);
}

bool linux_audio_muted()
{
    return muted.load(std::memory_order_acquire);
}


IAudioUnit* linux_audio_unit_new()
{
    // Nothing clears this once file_device_configure has run, so later units are file devices too.
    if (file_device_configured()) return file_device_unit_new();
    return alsa_unit_new();
}
