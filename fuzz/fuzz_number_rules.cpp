// Dialled texts through the dialling rules with a number plan taken from the
// input, and through the shell's number rules.
//
// Input: one byte choosing the plan (bit 0 prefixIntl "00", bit 1 "+"-less
// "000", bit 2 prefixNtl "0", bit 3 prefixSubs "0", bit 4 country "49",
// bit 5 country "1", bits 6-7 maxIntern 0/3/6/9), then the text. The shell
// reads the text as lines: a dial location, a number, a URL, a "PHONE/DIAL-GSM"
// value; the plan byte's low bits also pick gsm_use and the call method.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/number_rules.h"
#include "runtime/iomux.h"
#include "signaling/number_rules.h"

namespace {

struct Shell : UDialing {
    void DialingDialNumber(const std::string&) override {}
    void DialingTransferToNumber(const std::string&) override {}
    void DialingDialSip(const std::string&) override {}
    void DialingStartChat(const std::string&) override {}
    void DialingMobility(const std::string&) override {}
    void DialingDialNumberLater(const std::string&) override {}
    bool DialingOpenPermalink(const std::string&) override { return true; }
    bool DialingCanOpenUrl(const std::string& url) override { return url.compare(0, 4, "tel:") == 0; }
    void DialingOpenUrl(const std::string& url) override
    {
        // What reaches the dialer never carries a byte that could change the address.
        for (unsigned char c : url)
            if (c <= 0x20 || c >= 0x7f || c == '#' || c == '?' || c == '/' || c == '&') abort();
    }
    void DialingShowToast(const std::string&) override {}
    int DialingReachabilityStatus() override { return 2; }
};

void ShellRules(uint8_t o, const std::string& text)
{
    static IIoMux* iomux = IIoMux::Create(true, 0);
    static Shell shell;
    std::string field[4];
    size_t at = 0;
    for (int i = 0; i < 4 && at <= text.size(); i++) {
        size_t nl = text.find('\n', at);
        field[i] = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() + 1 : nl + 1;
    }
    Dialing d(iomux, &shell, "com.velmora.clientios", "config.example.net");
    d.SetFormsProperty("PHONE/DIAL-LOCATION", field[0]);
    d.gsmUse = o & 7;
    d.gsmCallMethod = (o >> 3) & 3;
    d.mobilityPhoneNumber = field[1];
    d.RegistrationState((o >> 5) & 1);
    std::string n = contact_number(d.location, field[1]);
    if (n.size() > field[1].size() + 1 + d.location.countryCode.size()) abort();
    for (char c : strip_separators(field[1]))
        if (!strchr("0123456789#*+,", c)) abort();
    call_is_internal(d.location, n);
    number_is_h323(field[1]);
    d.DialContact(field[1]);
    d.TransferToContact(field[1]);
    d.dialingGsm = false;
    d.ShouldOpenUrl(field[2], "x");
    d.OpenUrl(field[2], "x");
    d.dialingGsm = false;
    d.SetFormsProperty("PHONE/DIAL-GSM", field[3]);
    d.SetFormsProperty("ANDROID/GSM-USE", field[3]);
    percent_decode(field[2]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    uint8_t o = data[0];
    NumberPlan plan;
    plan.Set(&plan.prefixIntl, (o & 1) ? "00" : (o & 2) ? "000" : nullptr);
    plan.Set(&plan.prefixNtl, (o & 4) ? "0" : nullptr);
    plan.Set(&plan.prefixSubs, (o & 8) ? "0" : nullptr);
    plan.Set(&plan.country, (o & 16) ? "49" : (o & 32) ? "1" : nullptr);
    plan.maxIntern = (uint32)(o >> 6) * 3;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    SignalingDialTarget t = signaling_dial_target(&plan, text.c_str(), "example.com");
    std::string cleaned = signaling_clean_number(text.c_str());
    if (cleaned.size() > SIGNALING_MAX_NUMBER) abort();
    for (char c : cleaned)
        if ((unsigned char)c >= 0x80 || strchr("\n\r ()-./:;", c)) abort();
    if (!t.isSip && t.number.size() > SIGNALING_MAX_NUMBER + 1) abort();
    if (t.isSip && t.sip.size() > SIGNALING_MAX_NUMBER) abort();
    signaling_country_code_length(text.c_str());
    signaling_remove_trunk_zero(&plan, text);
    ShellRules(o, text);
    return 0;
}
