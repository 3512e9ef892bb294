// Feeds arbitrary JSON to the signaling app's API consumers as the relay
// delivers it: phone-app updates, avatar-provider updates (followed by an
// avatar address for a call), default-provider announcements, lookup
// answers, whole relay messages, and notification taps.
//
// Input: one byte selecting the path, then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/iomux.h"
#include "signaling/signaling_app.h"
#include "tests/signaling/signaling_app_stand_ins.h"

namespace {

class Quiet : public INotifications {
public:
    void AddNotification(const char*, int, const char*, const char*, const char*, const char* largeIcon, const char*,
                         const char*, const char*, const char*, const char*, const char*, UNotifications*) override
    {
        if (largeIcon) icons++;
    }
    void RemoveNotification(const char*) override {}
    unsigned icons = 0;
};

struct World {
    World() : iomux(IIoMux::Create(true, 0))
    {
        debug->logging = false;
        AppServiceParams params;
        params.serviceID = "signaling";
        service = new apptest::EmptyService(iomux, &params);
        sig = new apptest::RecordingSignaling(service, &log);
        app = new SignalingApp(iomux, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &notifications, "", "pw",
                               "/nonexistent/", nullptr, nullptr, nullptr);
        app->SetSignaling(sig);
        app->SetSip("me@example.com");
        std::string info = "{\"mt\":\"Info\",\"name\":\"@local-fuzz\"}";
        app->Dispatch(&info[0], info.size());
    }
    // The relay client keeps what it could not send: a fresh world now and
    // then keeps the run's memory flat.
    ~World()
    {
        iomux->OnShutdown();
        iomux->Run();
        delete app;
        delete sig;
        delete service;
        delete iomux;
    }
    void Relay(std::string m) { app->Dispatch(&m[0], m.size()); }
    IIoMux* iomux;
    apptest::Journal log;
    Quiet notifications;
    apptest::EmptyService* service;
    apptest::RecordingSignaling* sig;
    SignalingApp* app;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World* current = nullptr;
    static unsigned runs = 0;
    if (size < 1 || size > 70000) return 0;
    if (!current || ++runs % 2000 == 0) {
        delete current;
        current = new World;
    }
    World& world = *current;
    uint8_t which = data[0] % 6;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string cstr = text.c_str();   // up to the first NUL, as C texts are
    switch (which) {
    case 0:
        world.Relay("{\"mt\":\"ApiUpdate\",\"apis\":{\"com.velmora.phone\":" + text + "}}");
        break;
    case 1:
        world.Relay("{\"mt\":\"ApiUpdate\",\"apis\":{\"com.velmora.avatar\":" + text + "}}");
        world.app->ReportMissedCall(nullptr, "201", 0, "bob@example.com", "Bob", 6);
        world.app->ReportMissedCall("x", "201", 0, cstr.c_str(), cstr.c_str(), 6);
        break;
    case 2:
        world.Relay("{\"mt\":\"ApiUpdate\",\"defaultApiProviders\":{\"com.velmora.phone\":" + text + "}}");
        break;
    case 3:
        world.Relay("{\"mt\":\"ApiResult\",\"apiId\":\"com.velmora.phonelookup\",\"src\":\"s\",\"msg\":" + text + "}");
        break;
    case 4:
        world.Relay(text);
        break;
    case 5:
        world.app->LocalNotificationClicked(cstr.c_str(), size > 1 ? data[1] % 4 : 1, nullptr);
        world.app->ReportCallEnded(cstr.c_str(), 2, false, nullptr);
        break;
    }
    world.log.Clear();
    return 0;
}
