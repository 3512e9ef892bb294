// URLs other applications hand the application, through the dialing rules'
// judgement (ShouldOpenUrl) and action (OpenUrl).
//
// Input: one option byte (bit 0 the URL comes from the application itself,
// bit 1 a configuration-service host is set, bit 2 a cellular dial is under
// way, bits 3-5 gsm_use, bit 6 registered, bit 7 the core does not run),
// then the text: a dial location line and the URL.
//
// Checked: both calls give the same answer and only the second acts; the
// application's own URLs are refused, and so are tel links during a cellular
// dial and links whose escapes are broken; what reaches the dialer carries no
// byte that could change the address; stored commands are taken once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "shell/number_rules.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

namespace {

struct Shell : UDialing {
    bool coreRunning = true;
    unsigned actions = 0;

    void Text(const std::string&) { actions++; }
    void DialingDialNumber(const std::string& n) override { Text(n); }
    void DialingTransferToNumber(const std::string& n) override { Text(n); }
    void DialingDialSip(const std::string& a) override { Text(a); }
    void DialingStartChat(const std::string& a) override { Text(a); }
    void DialingMobility(const std::string& x) override { Text(x); }
    void DialingDialNumberLater(const std::string& n) override { Text(n); }
    bool DialingOpenPermalink(const std::string& c) override
    {
        Text(c);
        return coreRunning;
    }
    bool DialingCanOpenUrl(const std::string& url) override { return url.compare(0, 4, "tel:") == 0; }
    void DialingOpenUrl(const std::string& url) override
    {
        actions++;
        for (unsigned char c : url)
            if (c <= 0x20 || c >= 0x7f || c == '#' || c == '?' || c == '/' || c == '&' || c == '@') abort();
    }
    void DialingShowToast(const std::string&) override {}
    int DialingReachabilityStatus() override { return 1; }
};

bool scheme_is(const std::string& url, const char* scheme)
{
    size_t n = strlen(scheme);
    if (url.size() <= n || url[n] != ':') return false;
    return strncasecmp(url.c_str(), scheme, n) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The dialing rules log every URL they judge (a line or two each run,
    // a million in a minute): libFuzzer's own status would be lost in them.
    static bool quiet = (debug->SetLogging(false), true);
    (void)quiet;
    if (size < 1) return 0;
    static IIoMux* iomux = IIoMux::Create(true, 0);
    uint8_t o = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t nl = text.find('\n');
    std::string location = nl == std::string::npos ? std::string() : text.substr(0, nl);
    std::string url = nl == std::string::npos ? text : text.substr(nl + 1);

    Shell shell;
    shell.coreRunning = !(o & 0x80);
    Dialing d(iomux, &shell, "com.velmora.clientios", (o & 2) ? "config.example.net" : "");
    d.SetFormsProperty("PHONE/DIAL-LOCATION", location);
    d.gsmUse = (o >> 3) & 7;
    d.RegistrationState((o >> 6) & 1);
    const std::string source = (o & 1) ? "com.velmora.clientios" : "com.example.other";
    const bool dialing = (o & 4) != 0;

    shell.actions = 0;  // the registration's own report to the PBX
    d.dialingGsm = dialing;
    bool should = d.ShouldOpenUrl(url, source);
    if (shell.actions) abort();  // judging acts on nothing
    d.dialingGsm = dialing;
    bool open = d.OpenUrl(url, source);
    if (should != open) abort();
    if ((o & 1) && open) abort();
    if (dialing && open && (scheme_is(url, "tel") || scheme_is(url, "com.velmora.tel"))) abort();
    if (!open && shell.actions) abort();
    if (open && (scheme_is(url, "tel") || scheme_is(url, "sip")) && !percent_decode(url.substr(4))) abort();
    // Commands are stored only while the core cannot take them, and taken once.
    std::optional<std::string> commands = d.TakeCommands();
    if (commands && shell.coreRunning) abort();
    if (d.TakeCommands()) abort();

    // No URL at all is taken and does nothing.
    if (!d.ShouldOpenUrl(std::nullopt, source) || !d.OpenUrl(std::nullopt, source)) abort();
    return 0;
}
