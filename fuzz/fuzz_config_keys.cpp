// config.json as the shell's key readers see it: any bytes, every reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "shell/shell_config.h"
#include "runtime/debug.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string file(reinterpret_cast<const char*>(data), size);
    shell_config::push_autostart(&file);
    shell_config::push_password(&file);
    shell_config::selected_ringtone(&file);
    shell_config::hide_from_native_call_list(&file);
    shell_config::address_book_inaccessible_warned(&file);
    return 0;
}
