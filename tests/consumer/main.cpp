// Uses the installed libraries the way a service would: the event loop, a
// posted item, JSON.
#include <cstdio>
#include <cstring>

#include "runtime/iomux.h"
#include "runtime/json_io.h"
#include "webserver/plugin/webserver_plugin.h"

namespace {

class Once : public UIoExec {
public:
    explicit Once(IIoMux* iomux) : iomux(iomux) {}
    void IoExec(void*) override
    {
        ran = true;
        iomux->OnShutdown();
    }
    bool ran = false;

private:
    IIoMux* iomux;
};

}  // namespace

int main()
{
    IIoMux* iomux = IIoMux::Create(true, 0);
    Once* once = new Once(iomux);
    iomux->SetExec(once, nullptr);
    iomux->Run();
    bool ran = once->ran;
    delete once;
    delete iomux;

    char out[64];
    json_io json(out);
    uint16 base = json.add_object(JSON_ID_NONE, nullptr);
    json.add_string(base, "mt", "Hello");
    unsigned length = json.encode();
    printf("%s %s\n", ran ? "ran" : "did-not-run", out);
    return ran && length == 14 && !strncmp(out, "{\"mt\":\"Hello\"}", 14) ? 0 : 1;
}
