// Feeds arbitrary JSON to the launcher API as a web app's request to its
// provider, as an update of the client and cacheable APIs it consumes, as a
// consumer's closing, and as texts of its own operations.
//
// Input: one byte selecting the path, then the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "appservice/launcherapihandler.h"
#include "runtime/iomux.h"

namespace {

class User : public ULauncherApi {
};

struct World {
    World() : iomux(IIoMux::Create(true, 0))
    {
        debug->logging = false;
        AppServiceParams params;
        params.serviceID = "launcherapi";
        service = new LauncherApiHandlerService(iomux, nullptr, nullptr, nullptr, nullptr, nullptr, &params, nullptr,
                                                "pw", "Ordalis for iOS", nullptr);
        AppInstanceParams app;
        app.appName = "launcherapi";
        app.appDomain = "localhost";
        service->AppStart(&app);
        handler = service->GetInstance();
        handler->AddUser(&user);
        handler->AddUser(&user);
        std::string info = "{\"mt\":\"Info\",\"name\":\"@local-fuzz\"}";
        handler->Dispatch(&info[0], info.size());
    }
    IIoMux* iomux;
    LauncherApiHandlerService* service;
    LauncherApiHandler* handler;
    User user;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World world;
    if (size < 1 || size > 70000) return 0;
    uint8_t which = data[0] % 6;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string m;
    switch (which) {
    case 0:
        m = "{\"mt\":\"ApiRequest\",\"apiId\":\"com.velmora.launcher\",\"client\":\"@client-1\",\"consumer\":\"c1\","
            "\"src\":\"s\",\"msg\":" + text + "}";
        break;
    case 1:
        m = "{\"mt\":\"ApiUpdate\",\"apis\":{\"com.velmora.client\":" + text + ",\"com.velmora.cacheable\":" + text +
            "}}";
        break;
    case 2:
        m = "{\"mt\":\"ApiConsumerClosed\"," + text + "}";
        break;
    case 3:
        world.handler->LocalNotificationClicked(text.c_str(), data[0] >> 4, text.c_str());
        return 0;
    case 4:
        if (world.handler->BacklogSize() > 64) world.handler->TimerOnTimeout(nullptr);
        world.handler->PrepareCall(text.c_str());
        world.handler->StartCall(text.c_str(), text.c_str(), nullptr, data[0] >> 4);
        world.handler->SetStatusHeader(text.c_str());
        return 0;
    default:
        m = text;
        break;
    }
    world.handler->Dispatch(&m[0], m.size());
    // Nothing is connected: requests pile up in the backlog until its
    // timeout drops them.
    if (world.handler->BacklogSize() > 64) world.handler->TimerOnTimeout(nullptr);
    return 0;
}
