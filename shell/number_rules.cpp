/*
 * Turns configuration texts, picked numbers and URLs into dialing requests on UDialing.
 * SetFormsProperty and RegistrationState fill the state on which the later choices rest. Picked
 * numbers pass through contact_number; one that comes out with a leading "+" leaves through
 * DialingDialNumberLater and comes back to DialNumber, with transferToNormalizedNumber remembering
 * whether a call or a transfer was wanted. URLs go through Judge, which changes no member, and
 * OpenUrl then acts on its answer. DialDirectGsm raises dialingGsm, and until the timer lowers it
 * DialGsm and tel: URLs are turned away.
 */
#include "shell/number_rules.h"

#include <climits>
#include <cstring>

#include "bridge/ios_data.h"
#include "bridge/shell_xml.h"
#include "runtime/debug.h"
#include "runtime/str.h"

namespace {

// In milliseconds, so ten seconds, counted from the hand-over to the dialer and not from the end
// of the call.
constexpr unsigned DIAL_GSM_MS = 10000;
// Floor for "len": a smaller, negative or unreadable value is raised to it, so that with gsmUse 2
// and a registered phone a text of up to three characters stays on the PBX.
constexpr int MIN_INTERNAL_LENGTH = 3;
// Two characters, a backslash and a comma; a bare comma does not split. The text 73\,74 holds two
// entries, 73,74 is one.
const char* const SUBSCRIBER_SEPARATOR = "\\,";
const char* const START_SCHEME = "com.velmora.clientiosstart";
const char* const COMMANDS_SCHEME = "com.velmora.ordalis";
// The first slash ends the host name in the prefix Judge builds, so a longer host name that merely
// starts with configHost does not match. What follows the last slash is the command text.
const char* const CONFIG_PATH = "/com.velmora.ordalis/";

// A prefix test as the platform's strings make it: the empty text is no
// prefix of anything, so an empty dial-location entry never matches.
bool has_prefix(const std::string& s, const std::string& prefix)
{
    return !prefix.empty() && s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// strcasecmp stops at a NUL byte, which a std::string may hold, so the lengths are compared too.
// Without that, "tel" followed by a NUL and more text would equal "tel".
bool equal_nocase(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0 && a.size() == strlen(b);
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// What the dialer address may carry as it is; everything else is escaped,
// so that no character of the number changes what the address means.
bool dialer_safe(unsigned char c)
{
    // strchr also finds the terminating NUL of its list, so a zero byte would count as safe here;
    // dialer_address tests for zero first.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || strchr("+*,;-.()", c);
}

// Escapes bytes, not characters: "*21#" becomes "*21%23", and the two UTF-8 bytes of an umlaut
// become two escapes. The loop reads unsigned bytes because a negative char would index outside
// HEX.
std::string dialer_address(const char* scheme, const std::string& number)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string url = scheme;
    for (unsigned char c : number) {
        if (c && dialer_safe(c)) {
            url += char(c);
        }
        else {
            url += '%';
            url += HEX[c >> 4];
            url += HEX[c & 15];
        }
    }
    return url;
}

// The text length as the platform counts it (UTF-16 units).
size_t text_length(const std::string& s)
{
    // An umlaut takes two bytes in UTF-8 but counts one here; a character outside the basic plane
    // takes four bytes and counts two.
    return ios_utf16(s.c_str()).size();
}

// A URL's scheme (letters, digits, "+", "-", "." after a first letter) and
// everything after its colon; false when the text has no scheme or holds
// blanks or control characters.
bool split_url(const std::string& url, std::string* scheme, std::string* rest)
{
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    // The first colon splits, so later ones stay in the rest: "sip:a:5060" gives "sip" and
    // "a:5060".
    size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; i++) {
        char c = url[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // The first character must be a letter, so "4a:1" has no scheme while "a4:1" has one. The
        // outputs are written after the last check, so a refused text leaves them untouched.
        if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
    }
    *scheme = url.substr(0, colon);
    *rest = url.substr(colon + 1);
    return true;
}

std::u16string u16(const std::string& s)
{
    return ios_utf16(s.c_str());
}

}  // namespace

// Reads pairs of words, so "cc 49 ac 7031 ntp 0 itp 00 pbx 73 len 4" fills the six fields.
// Everything is reset first, so a key missing from the new value does not keep its old setting.
void DialLocation::Parse(const std::string& value)
{
    raw = value;
    countryCode.clear();
    areaCode.clear();
    // Present but empty, not absent: contact_number and call_is_internal take an absent prefix to
    // mean that no location has arrived. An empty one gets past that test but matches nothing in
    // has_prefix.
    nationalPrefix = std::string();
    internationalPrefix = std::string();
    subscriberNumbers.clear();
    internalLength = MIN_INTERNAL_LENGTH;
    size_t p = 0;
    auto word = [&](std::string* out) {
        while (p < value.size() && value[p] == ' ') p++;
        if (p >= value.size()) return false;
        size_t start = p;
        while (p < value.size() && value[p] != ' ') p++;
        *out = value.substr(start, p - start);
        return true;
    };
    std::string key, v;
    // Key and value are consumed together, so an unknown key takes its value with it and the pairs
    // after it stay aligned. A last key without a value is ignored, and of a repeated key the last
    // value counts.
    while (word(&key) && word(&v)) {
        if (equal_nocase(key, "cc")) countryCode = v;
        else if (equal_nocase(key, "ac")) areaCode = v;
        else if (equal_nocase(key, "ntp")) nationalPrefix = v;
        else if (equal_nocase(key, "itp")) internationalPrefix = v;
        else if (equal_nocase(key, "pbx")) subscriberNumbers = v;
        else if (equal_nocase(key, "len")) {
            int n = forms_int(v);
            internalLength = n < MIN_INTERNAL_LENGTH ? MIN_INTERNAL_LENGTH : n;
        }
    }
}

int forms_int(const std::string& value)
{
    size_t p = 0;
    bool negative = false;
    if (p < value.size() && (value[p] == '-' || value[p] == '+')) negative = value[p++] == '-';
    long long v = 0;
    for (; p < value.size() && value[p] >= '0' && value[p] <= '9'; p++) {
        v = v * 10 + (value[p] - '0');
        // Clamping at each digit keeps v far inside long long however many digits follow. The
        // limit is one above INT_MAX because that is the magnitude of INT_MIN.
        if (v > (long long)INT_MAX + 1) v = (long long)INT_MAX + 1;
    }
    // "-12x" gives -12 and "-3000000000" gives INT_MIN. The clamped magnitude does not fit an int,
    // so it is answered before the negation.
    if (negative) return v > (long long)INT_MAX ? INT_MIN : int(-v);
    return v > INT_MAX ? INT_MAX : int(v);
}

bool forms_bool(const std::string& value)
{
    // The comparison is with the whole text, so "00" and "false" both count as set.
    return !value.empty() && value != "0";
}

std::string strip_separators(const std::string& number)
{
    std::string out;
    out.reserve(number.size());
    for (char c : number)
        if ((c >= '0' && c <= '9') || c == '#' || c == '*' || c == '+' || c == ',') out += c;
    return out;
}

bool is_emergency_number(const std::string& number)
{
    // Stripping first makes "1-1-2" count. The whole stripped text must be equal, so "1123" and
    // "+112" do not.
    std::string s = strip_separators(number);
    return s == "112" || s == "911" || s == "999";
}

std::string contact_number(const DialLocation& l, const std::string& number)
{
    std::string s = strip_separators(number);
    // Already international, so it needs no dial location: "+49 (30) 123" becomes "+4930123" even
    // before one arrives.
    if (!s.empty() && s[0] == '+') return s;
    if (l.countryCode.empty() || !l.nationalPrefix || !l.internationalPrefix) return s;
    // The international prefix must be tried first, since "00" also starts with "0". With country
    // code 49, "0049 30 123" becomes "+4930123" here; the national rule would make "+4904930123"
    // of it.
    if (has_prefix(s, *l.internationalPrefix)) return "+" + s.substr(l.internationalPrefix->size());
    if (has_prefix(s, *l.nationalPrefix)) {
        // Italian numbers keep their leading zero after the country code.
        if (l.countryCode == "39") return "+39" + s;
        // With country code 49 and national prefix 0, "030 123" becomes "+4930123".
        return "+" + l.countryCode + s.substr(l.nationalPrefix->size());
    }
    return s;
}

// Entries match as prefixes, so an entry covers the numbers that begin with it. The forms compared
// all start with "+", so a number that stayed without one, such as 55, answers false.
bool call_is_internal(const DialLocation& l, const std::string& n)
{
    if (l.countryCode.empty() || !l.nationalPrefix || !l.internationalPrefix || l.subscriberNumbers.empty())
        return false;
    const std::string& itp = *l.internationalPrefix;
    const std::string& ntp = *l.nationalPrefix;
    const std::string plusCountry = "+" + l.countryCode;
    size_t start = 0;
    for (;;) {
        size_t end = l.subscriberNumbers.find(SUBSCRIBER_SEPARATOR, start);
        std::string r = l.subscriberNumbers.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry (a trailing separator) would make every national
        // number internal: it names no range.
        if (!r.empty()) {
            bool internal;
            // As in contact_number, the international prefix is tested before the national one.
            // With cc 49, ac 7031, ntp 0 and itp 00, the entries 0049703173, 0703173, +49703173
            // and 73 all cover +4970317355. The forms that keep the national prefix after the
            // country code fit numbers such as the Italian ones.
            if (has_prefix(r, itp)) internal = has_prefix(n, "+" + r.substr(itp.size()));
            else if (has_prefix(r, ntp))
                internal = has_prefix(n, plusCountry + r) || has_prefix(n, plusCountry + r.substr(ntp.size()));
            else if (r[0] == '+') internal = has_prefix(n, r);
            else
                internal = has_prefix(n, plusCountry + l.areaCode + r) || has_prefix(n, plusCountry + ntp + l.areaCode + r);
            if (internal) return true;
        }
        if (end == std::string::npos) return false;
        start = end + strlen(SUBSCRIBER_SEPARATOR);
    }
}

bool number_is_h323(const std::string& text)
{
    // The test of c keeps strchr from finding its own terminator, so a NUL byte makes the text a
    // name. So does a dot: "030.12" is a name here.
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c && strchr("+-*/()# ,", c)))) return true;
    return false;
}

std::optional<std::string> percent_decode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // An escape needs two characters after the "%"; this test also keeps the two reads below
        // inside the text.
        if (text.size() - i < 3) return std::nullopt;
        int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Decoding happens once: "%2B49" gives "+49", and "%2525" gives "%25".
        out += char(hi * 16 + lo);
        i += 2;
    }
    // Checked on the whole result, because one character may be spread over several escapes:
    // "%C3%A4" is valid together, "%C3" alone is not.
    if (!utf8_valid(out.data(), (int)out.size())) return std::nullopt;
    return out;
}

Dialing::Dialing(IIoMux* iomux, UDialing* user, std::string ownBundle, std::string configHost)
    : user(user), ownBundle(std::move(ownBundle)), configHost(std::move(configHost)), gsmTimer(iomux, this)
{
}

Dialing::~Dialing() {}

// Names are compared exactly, case included. True says that the name is known, not that a call was
// placed: DialGsm may ignore its request.
bool Dialing::SetFormsProperty(const std::string& name, const std::string& value)
{
    if (name == "PHONE/DIAL-LOCATION") location.Parse(value);
    else if (name == "ANDROID/GSM-USE") {
        gsmUse = forms_int(value);
        UpdateNoMediaCall();
    }
    else if (name == "FORMS/GSM-CALL-METHOD") gsmCallMethod = forms_int(value);
    else if (name == "FORMS/MOBILITY-DEVICE-ID") mobilityDeviceId = value;
    else if (name == "FORMS/MOBILITY-PHONE-NUMBER") mobilityPhoneNumber = value;
    else if (name == "PHONE/DIAL-GSM") {
        // Without a ";" the whole value is the number, with no PBX string.
        size_t semi = value.find(';');
        // The first ";" splits, so "0301234;55;6" gives the number "0301234" and the PBX string
        // "55;6".
        if (semi == std::string::npos) DialGsm(value, std::string());
        else DialGsm(value.substr(0, semi), value.substr(semi + 1));
    }
    else if (name == "PHONE/DIAL-DIRECT-GSM") DialDirectGsm(value);
    else return false;
    return true;
}

void Dialing::RegistrationState(int value)
{
    registrationStateValue = value;
    // Must be set before UpdateNoMediaCall, which sends nothing while the registration is down. A
    // GSM-USE value that arrived earlier thus reaches the core once the state becomes 1.
    registrationStateUp = value == 1;
    UpdateNoMediaCall();
}

bool Dialing::NoMediaCallMode()
{
    // Status 1 is Wi-Fi, so with gsmUse 4 both a missing network and WWAN turn the mode on. The
    // status is asked for anew at each call.
    return gsmUse == 3 || (gsmUse == 4 && user->DialingReachabilityStatus() != 1);
}

void Dialing::UpdateNoMediaCall()
{
    if (!registrationStateUp) return;
    IOSXmlIo xml;
    uint16_t tag = xml.add_tag(IOSXmlIo::NONE, u"no-media-call");
    xml.add_attrib_bool(tag, u"on", NoMediaCallMode());
    std::u16string text;
    xml.encode(text);
    user->DialingMobility(ios_utf8(text));
}

bool Dialing::DialDirectGsm(const std::string& number)
{
    // The flag is not tested here but in DialGsm and Judge, so DialContact can still dial while it
    // is raised.
    dialingGsm = true;
    std::string url = dialer_address("telephony:", number);
    bool can = user->DialingCanOpenUrl(url);
    if (!can) {
        // The second address is tried when the first cannot be opened; url then holds the last one
        // tried, which is also the one logged.
        url = dialer_address("tel:", number);
        can = user->DialingCanOpenUrl(url);
    }
    if (can) user->DialingOpenUrl(url);
    else debug->printf("dialDirectGSM: no dialer for %s", url.c_str());
    gsmTimer.Start(DIAL_GSM_MS);
    return can;
}

void Dialing::TimerOnTimeout(ITimer*)
{
    dialingGsm = false;
}

void Dialing::DialGsm(const std::string& number, const std::string& numberPbx)
{
    if (number.empty() || dialingGsm) {
        debug->printf("dialGSM ignored (%s)", number.empty() ? "no number" : "dialing");
        return;
    }
    auto mobility = [&](const char16_t* element) {
        IOSXmlIo xml;
        uint16_t tag = xml.add_tag(IOSXmlIo::NONE, element);
        xml.add_attrib(tag, u"num", u16(numberPbx));
        if (!mobilityDeviceId.empty()) xml.add_attrib(tag, u"hw", u16(mobilityDeviceId));
        std::u16string text;
        xml.encode(text);
        user->DialingMobility(ios_utf8(text));
    };
    // True for callback, and for call-through once its number is known. The registered cases are
    // taken by the two branches that follow, so where viaPbx is tested the phone is not
    // registered.
    bool viaPbx = gsmCallMethod == 2 || (gsmCallMethod == 1 && !mobilityPhoneNumber.empty());
    if (gsmCallMethod == 2 && registrationStateUp) {
        mobility(u"callback");
        user->DialingShowToast("Callback...");
    }
    else if (gsmCallMethod == 1 && !mobilityPhoneNumber.empty() && registrationStateUp) {
        // The core is told the wanted number first, since the cellular call that follows goes to
        // mobilityPhoneNumber and does not carry it.
        mobility(u"callthru");
        DialDirectGsm(mobilityPhoneNumber);
    }
    else if (viaPbx) {
        // The comma is a pause in dial strings, after which the rest is sent as digits: "+4970311"
        // and "55" give "+4970311,55". dialer_safe lets the comma through unescaped.
        DialDirectGsm(mobilityPhoneNumber + "," + numberPbx);
    }
    else {
        DialDirectGsm(number);
    }
}

void Dialing::DialContact(const std::string& q)
{
    // Tested before normalisation and before any GSM setting, so none of them decides where an
    // emergency number goes.
    if (is_emergency_number(q)) {
        // Emergency numbers go to the cellular network; only where there is
        // no dialer at all does the PBX carry them rather than nobody.
        if (!DialDirectGsm(q)) {
            debug->printf("dialContact: emergency number %s through the PBX, no dialer", strip_separators(q).c_str());
            user->DialingDialNumber(strip_separators(q));
        }
        return;
    }
    std::string n = contact_number(location, q);
    // With call-through or callback set and the phone registered, this choice is skipped and the
    // number goes to the core.
    if (gsmCallMethod == 0 || !registrationStateUp) {
        // The length is that of the text as picked, separators included. With gsmUse 2 and
        // internalLength 3, "123" stays on the PBX and "1234" goes to the cellular network unless
        // it lies in the PBX's ranges. A gsmUse other than 0 also sends the call there whenever
        // the phone is not registered.
        bool gsm = gsmUse == 3 ||
                   (gsmUse == 2 && text_length(q) > size_t(location.internalLength < 0 ? 0 : location.internalLength) &&
                    !call_is_internal(location, n)) ||
                   (gsmUse == 4 && user->DialingReachabilityStatus() != 1) || (gsmUse != 0 && !registrationStateUp);
        if (gsm) {
            DialDirectGsm(q);
            return;
        }
    }
    if (!n.empty() && n[0] == '+') {
        // Must be set before the request, because DialNumber reads it when the number comes back.
        transferToNormalizedNumber = false;
        user->DialingDialNumberLater(n);
    }
    else {
        user->DialingDialNumber(n);
    }
}

void Dialing::TransferToContact(const std::string& number)
{
    std::string n = contact_number(location, number);
    if (!n.empty() && n[0] == '+') {
        transferToNormalizedNumber = true;
        user->DialingDialNumberLater(n);
    }
    else {
        user->DialingTransferToNumber(n);
    }
}

void Dialing::DialNumber(const std::string& number)
{
    if (transferToNormalizedNumber) user->DialingTransferToNumber(number);
    else user->DialingDialNumber(number);
}

// On a refusal action stays None and argument is not written. True with None, as for the start
// scheme, means that the URL is taken and OpenUrl has nothing more to do.
bool Dialing::Judge(const std::string& url, const std::string& source, UrlAction* action, std::string* argument,
                    std::string* why)
{
    *action = UrlAction::None;
    auto refuse = [why](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    if (!ownBundle.empty() && source == ownBundle) return refuse("it comes from this program itself");
    std::string scheme, rest;
    if (!split_url(url, &scheme, &rest)) {
        debug->printf("openURL: not a URL, refused");
        for (unsigned char c : url)
            if (c <= 0x20 || c == 0x7f)
                return refuse("a URL holds no blanks or control characters (a number is written without "
                              "them, such as tel:+4930123, or with %20 for a blank)");
        return refuse("it is not a URL (a scheme, a colon and the rest, such as tel:+4930123)");
    }
    if (equal_nocase(scheme, START_SCHEME)) return true;
    if (equal_nocase(scheme, COMMANDS_SCHEME)) {
        // Plus signs become blanks before the escapes are decoded, so an escaped plus survives:
        // "a+b%2Bc" gives "a b+c".
        std::string plus = rest;
        for (char& c : plus)
            if (c == '+') c = ' ';
        std::optional<std::string> decoded = percent_decode(plus);
        if (!decoded) {
            debug->printf("openURL: bad percent escape, refused");
            return refuse("it holds a bad %-escape");
        }
        *action = UrlAction::Commands;
        *argument = *decoded;
        return true;
    }
    if (equal_nocase(scheme, "http") || equal_nocase(scheme, "https")) {
        // Only links of the configured configuration service; none by default.
        std::string prefix = "//" + configHost + CONFIG_PATH;
        // The host and path are compared exactly, case included. The text after them is passed on
        // without decoding, unlike that of the command scheme.
        if (configHost.empty() || !has_prefix(rest, prefix))
            return refuse("it opens links of its configuration service only" +
                          (configHost.empty() ? std::string(", and none is set up here") : ""));
        *action = UrlAction::Commands;
        *argument = rest.substr(prefix.size());
        return true;
    }
    if (equal_nocase(scheme, "tel") || equal_nocase(scheme, "com.velmora.tel")) {
        std::optional<std::string> spec = percent_decode(rest);
        // The missing value is tested first because the emergency test reads *spec.
        if (!spec || is_emergency_number(*spec) || dialingGsm) {
            debug->printf("openURL: tel refused (%s)", !spec ? "bad percent escape" : dialingGsm ? "dialing" : "emergency");
            if (!spec) return refuse("it holds a bad %-escape");
            if (dialingGsm) return refuse("a mobile call is being handed over; hand the URL over again after it");
            return refuse("it does not call an emergency number: dial it on a phone");
        }
        // Taken means dialled: a URL without a digit to dial would go on as
        // an empty call that nobody places.
        if (strip_separators(*spec).find_first_of("0123456789*#") == std::string::npos) {
            debug->printf("openURL: tel refused (no number)");
            return refuse("it names no number to dial: a tel: URL holds a phone number, such as tel:+4930123; a "
                          "name goes in a sip: URL, such as sip:b@example.com");
        }
        *action = UrlAction::Tel;
        *argument = *spec;
        return true;
    }
    if (equal_nocase(scheme, "sip") || equal_nocase(scheme, "com.velmora.sip")) {
        std::optional<std::string> spec = percent_decode(rest);
        if (!spec) {
            debug->printf("openURL: bad percent escape, refused");
            return refuse("it holds a bad %-escape");
        }
        if (spec->empty()) {
            debug->printf("openURL: sip refused (no address)");
            return refuse("it names no address to call, such as sip:b@example.com");
        }
        *action = UrlAction::Sip;
        *argument = *spec;
        return true;
    }
    if (equal_nocase(scheme, "im") || equal_nocase(scheme, "com.velmora.im")) {
        // The cut at "&" comes before decoding, so "im:alice&x=1" opens a chat with alice while an
        // escaped "%26" stays part of the name.
        std::optional<std::string> c = percent_decode(rest.substr(0, rest.find('&')));
        if (!c) {
            debug->printf("openURL: bad percent escape, refused");
            return refuse("it holds a bad %-escape");
        }
        // A chat is with someone the PBX knows by name, or by an internal
        // number; an outside number has no chat.
        if (!number_is_h323(*c) && !call_is_internal(location, strip_separators(*c)))
            return refuse("an im: URL opens a chat with a name, such as im:alice, or an internal number of the "
                          "PBX, and " + (c->empty() ? std::string("it names nobody") : *c + " is an outside number"));
        *action = UrlAction::Chat;
        *argument = *c;
        return true;
    }
    return refuse("it takes tel: and sip: URLs (a number or address to call, such as tel:+4930123 or "
                  "sip:alice@example.com), im: URLs (a chat) and its own com.velmora.ordalis: links, no " + scheme +
                  ": URLs");
}

bool Dialing::ShouldOpenUrl(const std::optional<std::string>& url, const std::string& source, std::string* why)
{
    if (!url) return true;
    UrlAction action;
    std::string argument;
    return Judge(*url, source, &action, &argument, why);
}

bool Dialing::OpenUrl(const std::optional<std::string>& url, const std::string& source, std::string* why)
{
    if (!url) return true;
    UrlAction action;
    std::string argument;
    // What is judged here is all that is judged: whatever ShouldOpenUrl
    // says it takes is taken here, and the reverse.
    if (!Judge(*url, source, &action, &argument, why)) return false;
    switch (action) {
    case UrlAction::None: break;
    case UrlAction::Commands: SetCommands(argument); break;
    case UrlAction::Tel: DialContact(argument); break;
    case UrlAction::Sip: user->DialingDialSip(argument); break;
    case UrlAction::Chat: user->DialingStartChat(argument); break;
    }
    return true;
}

void Dialing::SetCommands(const std::optional<std::string>& text)
{
    commands = text ? *text : std::string();
    // The commands are stored before the core is asked and dropped once it has taken them;
    // otherwise they wait for TakeCommands. A later link replaces those still waiting.
    if (user->DialingOpenPermalink(*commands)) commands.reset();
}

std::optional<std::string> Dialing::TakeCommands()
{
    // Moving from an optional leaves it holding a moved-from string, so the reset is what makes a
    // second call return nothing.
    std::optional<std::string> c = std::move(commands);
    commands.reset();
    return c;
}
