// The external apps' provider with an arbitrary configured list and
// arbitrary requests: the input is split at its first NUL into the list text
// (as the configuration hands it over) and the "msg" of requests, one per
// line, each delivered as an "ApiRequest" of its own consumer; a line
// beginning with "!" closes that consumer instead. Every platform start must
// name a configured path.
//
// Input: list text, NUL, request lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/external_apps.h"
#include "client/linux_app_client.h"
#include "runtime/iomux.h"

namespace {

class Owner : public UExternalApps {
public:
    IIoMux* iomux = nullptr;
    void ExternalAppsApiClientCloseComplete(ExternalApps* apps) override
    {
        delete apps;
        iomux->OnShutdown();
    }
};

class Log : public IInstanceLog {
public:
    const char* GetLogName() override { return "fuzz"; }
    const char* GetLogDomain() override { return ""; }
};

struct World {
    World() { debug->logging = false; }
    Owner owner;
    Log log;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World world;
    const char* text = (const char*)data;
    size_t cut = strnlen(text, size);
    std::string list(text, cut);
    std::string requests = cut < size ? std::string(text + cut + 1, size - cut - 1) : std::string();

    IIoMux* iomux = IIoMux::Create(true, 0);
    LinuxAppClient* platform = new LinuxAppClient(iomux, "/nonexistent");
    world.owner.iomux = iomux;
    ExternalApps* apps =
        new ExternalApps(&world.owner, iomux, &world.log, nullptr, platform, "pw", "ExternalApps", nullptr);
    std::string info = "{\"mt\":\"Info\",\"name\":\"@local-apps\"}";
    apps->Dispatch(&info[0], info.size());
    apps->Update(list.c_str());
    platform->calls.clear();
    size_t at = 0;
    unsigned n = 0;
    while (at < requests.size()) {
        size_t end = requests.find('\n', at);
        if (end == std::string::npos) end = requests.size();
        std::string line = requests.substr(at, end - at);
        at = end + 1;
        std::string consumer = "c" + std::to_string(n++ % 80);
        std::string msg;
        if (!line.empty() && line[0] == '!')
            msg = "{\"mt\":\"ApiConsumerClosed\",\"client\":\"@client-1\",\"consumer\":\"" + consumer + "\"}";
        else
            msg = "{\"mt\":\"ApiRequest\",\"apiId\":\"com.velmora.externalapps\",\"client\":\"@client-1\","
                  "\"consumer\":\"" + consumer + "\",\"msg\":" + line + "}";
        apps->Dispatch(&msg[0], msg.size());
        if (n % 7 == 0) apps->Update(list.c_str());
    }
    // Whatever started was configured.
    for (const std::string& call : platform->calls)
        if (call.compare(0, 17, "StartExternalApp ") == 0) {
            std::string rest = call.substr(17);
            size_t blank = rest.find(' ');
            std::string path = rest.substr(0, blank);
            if (list.find(path) == std::string::npos && list.find('\\') == std::string::npos) abort();
        }
    if (apps->Provider() && apps->Provider()->RequesterCount() > EXTERNAL_APPS_MAX_REQUESTERS) abort();
    apps->TryClose();
    iomux->Run();
    delete platform;
    delete iomux;
    return 0;
}
