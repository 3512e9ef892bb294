// Feeds arbitrary bytes, in pieces, to a connection of the URL handler, and
// checks what reaches the launcher: numbers hold only dialable characters,
// every target is a non-empty text of at most 4096 bytes.
//
// Input: one byte of piece length (0: everything at once), then the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "appservice/launcherapihandler.h"
#include "client/url_handler.h"
#include "runtime/iomux.h"
#include "tests/client/recording_launcher.h"

namespace {

void Check(const char* text)
{
    if (!text || !*text || strlen(text) > URL_HANDLER_MAX_URL) abort();
}

class Launcher : public NullLauncher {
public:
    void StartCall(const char* sip, const char* num, const char*, int) override
    {
        if (!sip == !num) abort();
        Check(sip ? sip : num);
        if (num)
            for (const char* p = num; *p; p++)
                if (!strchr("0123456789*#+,", *p) || (*p == '+' && p != num) || (*p == ',' && p == num)) abort();
    }
    void StartChat(const char* sip) override { Check(sip); }
    void ShowApp(const char* app) override { Check(app); }
};

struct World {
    World() : iomux(IIoMux::Create(true, 0))
    {
        debug->logging = false;
        handler = new UrlHandler(iomux, nullptr, nullptr);
        handler->logFlags = 0;
        handler->SetLauncherApi(&launcher);
    }
    IIoMux* iomux;
    Launcher launcher;
    UrlHandler* handler;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World world;
    if (size < 1) return 0;
    size_t piece = data[0] ? data[0] : size;
    data++;
    size--;
    LocalConnection* connection = new LocalConnection(world.handler);
    for (size_t at = 0; at < size; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        if (!connection->Received(data + at, n)) break;
    }
    delete connection;
    return 0;
}
