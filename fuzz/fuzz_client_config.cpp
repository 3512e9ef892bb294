// Feeds arbitrary bytes as the configuration file, then as a settings
// page's message and as administrator settings, to the client state object,
// and composes the document it would write.
//
// Input: the bytes of the file; the same bytes are the message.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/browser.h"
#include "client/linux_app_client.h"
#include "runtime/json_io.h"

namespace {

struct World {
    IIoMux* iomux = IIoMux::Create(true, 0);
    std::string dir;
    World()
    {
        char tmpl[] = "/tmp/fuzz-client-config-XXXXXX";
        dir = mkdtemp(tmpl);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World* world = new World;
    static Debug* quiet = [] {
        Debug* d = Debug::Instance();
        d->SetLogging(false);
        return d;
    }();
    (void)quiet;
    std::string path = world->dir + "/config.json";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    {
        LinuxAppClient platform(world->iomux, world->dir);
        Browser browser(world->iomux, &platform, nullptr, world->dir);
        std::string text(reinterpret_cast<const char*>(data), size);
        for (int source = 0; source < 2; source++) {
            std::string copy = text;
            json_io* json = new json_io(&copy[0]);
            if (json->decode()) {
                uint16 root = json->get_object(JSON_ID_NONE, nullptr);
                if (root != JSON_ID_NONE) {
                    if (source == 0)
                        browser.ClientConfigMessage(json, root, nullptr);
                    else
                        browser.LauncherApiSetAdminSettings(json, root);
                }
            }
            delete json;
        }
        std::string out = browser.ComposeConfig(true);
        json_io* check = new json_io(&out[0]);
        if (!check->decode()) abort();   // what the client writes it must read again
        delete check;
        browser.LogConfig();
    }
    unlink(path.c_str());
    return 0;
}
