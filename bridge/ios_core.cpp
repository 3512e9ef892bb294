/*
 * Holds the installed core table in one atomic pointer, replacing null with an all-null table
 * before storing.
 */
#include "bridge/ios_core.h"

#include <atomic>

namespace {

const IosClientCore NONE = {};
std::atomic<const IosClientCore*> installed{&NONE};

}  // namespace

void ios_core_install(const IosClientCore* core)
{
    installed.store(core ? core : &NONE, std::memory_order_release);
}

const IosClientCore* ios_core()
{
    return installed.load(std::memory_order_acquire);
}
