// Ringtone and notification-tone list texts of any content: counting,
// titles, identifiers and resolving never read outside the text or write
// outside their buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "deviceio/ios_ringer.h"
#include "deviceio/platform/ios_shell.h"

namespace {

std::string text;
const char* list()
{
    return text.c_str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    text.assign(reinterpret_cast<const char*>(data), size);
    text = text.c_str();    // the shell's texts end at their first zero byte
    static IosShell shell = *ios_shell_linux();
    shell.ringtone_list = list;
    shell.notification_tone_list = list;
    ios_shell_install(&shell);
    IIoMux* iomux = IIoMux::Create(true, 0);
    {
        ios_ringer ringer(iomux, nullptr);
        unsigned n = ringer.GetRingtoneCount();
        for (unsigned i = 0; i <= n && i < 64; i++) {
            const char* ident = ringer.GetRingtoneIdent(i);
            ringer.GetRingtoneTitle(i);
            if (ident) {
                std::string copy = ident;
                ringer.ResolveRingtone(copy.c_str());
            }
        }
        ringer.GetToneTitle(0);
        char buf[256];
        size_t m = size < sizeof(buf) - 1 ? size : sizeof(buf) - 1;
        memcpy(buf, data, m);
        buf[m] = 0;
        ringer_xml_decode(buf, buf, 0xFFFF);
    }
    delete iomux;
    return 0;
}
