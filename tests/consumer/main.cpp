// Uses the installed libraries the way a service would: the event loop, a
// posted item, JSON; and one function of every other library, so that each
// library (with what it links) is taken into the program.
#include <cstdio>
#include <cstring>
#include <string>

#include "appservice/app_login.h"
#include "appsharing/sharing_messages.h"
#include "bridge/shell_xml.h"
#include "client/app_client_media.h"
#include "deviceio/tone_generator.h"
#include "media/media.h"
#include "network/url.h"
#include "runtime/iomux.h"
#include "runtime/json_io.h"
#include "shell/address_book.h"
#include "signaling/call_media.h"
#include "webserver/app_service_args.h"
#include "webserver/plugin/webserver_get_handler.h"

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

// One call into each library but the runtime; the names of those that
// answered wrongly.
std::string OtherLibraries()
{
    std::string wrong;
    UrlParser url;
    if (!url.Parse("https://pbx.example:8443/x") || std::string(url.port.begin, url.port.Length()) != "8443")
        wrong += " network";
    if (webserver_content_disposition("rec.mp4") != "attachment; filename=\"rec.mp4\"") wrong += " webserver_plugin";
    if (TlsProfileFromText("strict") != APP_TLS_PROFILE_STRICT) wrong += " webserver";
    if (coder_from_name("G711A") != CODER_G711A) wrong += " media";
    if (!AppDigestEqual("0123abcd", "0123abcd") || AppDigestEqual("0123abcd", "0123abce")) wrong += " appservice";
    if (tone_level_amplitude(2560) != 32768) wrong += " deviceio";
    if (strcmp(sharing_coder_name(SHARING_CODER_JRFB), "JRFB") != 0) wrong += " appsharing";
    if (media_cmd_from_name("CLOSE") != MEDIA_CMD_CLOSE) wrong += " signaling";
    char xml[] = "a&amp;b";
    int n = IOSXmlIo::xml_to_str(xml, xml, (int)strlen(xml));
    if (n != 3 || memcmp(xml, "a&b", 3) != 0) wrong += " bridge";
    if (contacts_strip_number("+49 (89) 123-4") != "+49891234") wrong += " shell";
    const char* handset = media_device_type_name(1);
    if (!handset || strcmp(handset, "Handset") != 0) wrong += " client";
    return wrong;
}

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
    std::string wrong = OtherLibraries();
    printf("%s %s%s%s\n", ran ? "ran" : "did-not-run", out, wrong.empty() ? "" : " wrong:", wrong.c_str());
    return ran && length == 14 && !strncmp(out, "{\"mt\":\"Hello\"}", 14) && wrong.empty() ? 0 : 1;
}
