/*
 * Turns dialled text into a number, post-dial digits or a SIP name, using the prefixes of the
 * registration's number plan. signaling_dial_target() runs the whole chain: clean, decide between
 * number and SIP name, split at the first comma, add the external-line prefix, remove the trunk
 * zero. The order matters, since each step expects the form the one before it leaves. The helpers
 * keep no state; NumberPlan owns its strings and frees them in Clear().
 */
#include "signaling/number_rules.h"

#include <cstdlib>
#include <cstring>

#include "runtime/json_io.h"

namespace {

// The two-digit country codes; "1" and "7" are the one-digit ones, and every
// other code that starts with 2-6, 8 or 9 has three digits (spare codes
// included), so that no code begins another.
const char* const TWO_DIGIT_CODES[] = {
    "20", "27", "30", "31", "32", "33", "34", "36", "39", "40", "41", "43", "44", "45", "46",
    "47", "48", "49", "51", "52", "53", "54", "55", "56", "57", "58", "60", "61", "62", "63",
    "64", "65", "66", "81", "82", "84", "86", "90", "91", "92", "93", "94", "95", "98",
};
static_assert(sizeof(TWO_DIGIT_CODES) / sizeof(TWO_DIGIT_CODES[0]) == 44, "44 two-digit codes");

// Where a leading zero after the code is part of the number.
const char* const KEEP_ZERO[] = { "39", "242", "800", "808", "992" };

// An empty prefix matches every string, so callers rule that out first where it would matter. A
// null prefix matches nothing.
bool StartsWith(const std::string& s, const char* prefix)
{
    return prefix && !s.compare(0, strlen(prefix), prefix);
}

bool Empty(const char* s)
{
    return !s || !*s;
}

}  // namespace

void NumberPlan::Clear()
{
    // Pointers are reset after the free, so clearing twice, as Read() and later the destructor do,
    // is harmless.
    for (char** f : { &prefixIntl, &prefixNtl, &prefixSubs, &country, &area, &subscriber }) {
        free(*f);
        *f = nullptr;
    }
    maxIntern = 0;
    tones = 0;
}

void NumberPlan::Set(char** field, const char* value)
{
    // Copied before the old text is freed, so value may point into the field being replaced.
    char* copy = value ? strdup(value) : nullptr;
    free(*field);
    *field = copy;
}

void NumberPlan::Read(json_io* msg, uint16 base)
{
    Clear();
    Set(&prefixIntl, msg->get_string(base, "prefixIntl"));
    Set(&prefixNtl, msg->get_string(base, "prefixNtl"));
    Set(&prefixSubs, msg->get_string(base, "prefixSubs"));
    Set(&country, msg->get_string(base, "country"));
    Set(&area, msg->get_string(base, "area"));
    Set(&subscriber, msg->get_string(base, "subscriber"));
    maxIntern = msg->get_unsigned(base, "maxIntern");
    tones = msg->get_unsigned(base, "tones");
}

// Absent texts are left out, while the two numbers are written even when 0.
void NumberPlan::Write(json_io* msg, uint16 base, char** cursor) const
{
    if (prefixIntl) msg->add_string(base, "prefixIntl", prefixIntl);
    if (prefixNtl) msg->add_string(base, "prefixNtl", prefixNtl);
    if (prefixSubs) msg->add_string(base, "prefixSubs", prefixSubs);
    if (country) msg->add_string(base, "country", country);
    if (area) msg->add_string(base, "area", area);
    if (subscriber) msg->add_string(base, "subscriber", subscriber);
    msg->add_unsigned(base, "maxIntern", maxIntern, cursor);
    msg->add_unsigned(base, "tones", tones, cursor);
}

std::string signaling_clean_number(const char* number)
{
    std::string out;
    if (!number) return out;
    // The bound counts the characters kept, not those read. "+49 (0)89 123-45" becomes
    // "+4908912345".
    for (const unsigned char* p = (const unsigned char*)number; *p && out.size() < SIGNALING_MAX_NUMBER; p++) {
        if (*p >= 0x80 || strchr("\n\r ()-./:;", *p)) continue;
        out.push_back((char)*p);
    }
    return out;
}

bool signaling_is_dial_string(const std::string& text)
{
    if (text.empty()) return false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if ((c >= '0' && c <= '9') || c == '*' || c == '#') continue;
        if (c == '+' && i == 0) continue;
        if (c == ',' && i > 0) continue;
        return false;
    }
    return true;
}

// Example with prefixSubs "0", prefixNtl "00", prefixIntl "000" and no maxIntern: "123" is
// internal and stays, "1234567" is longer than 6 and becomes "01234567", and "0049891" begins with
// the shortened prefix "00" and becomes "00049891". Numbers with "+" or the full international
// prefix come back unchanged.
std::string signaling_normalize_number(const NumberPlan* plan, const std::string& number)
{
    if (!plan || StartsWith(number, "+") || (!Empty(plan->prefixIntl) && StartsWith(number, plan->prefixIntl)))
        return number;
    // The prefixes as dialled after the external-line prefix.
    std::string subs = plan->prefixSubs ? plan->prefixSubs : "";
    std::string intl = plan->prefixIntl ? plan->prefixIntl : "";
    std::string ntl = plan->prefixNtl ? plan->prefixNtl : "";
    if (!subs.empty()) {
        // The plan's prefixes include the external-line prefix, but people may dial without it, so
        // it is cut off for the comparison. A prefix that becomes empty here is skipped below, as
        // it would match every number.
        if (!intl.compare(0, subs.size(), subs)) intl.erase(0, subs.size());
        if (!ntl.compare(0, subs.size(), subs)) ntl.erase(0, subs.size());
    }
    bool external = (!intl.empty() && StartsWith(number, intl.c_str())) ||
                    (!ntl.empty() && StartsWith(number, ntl.c_str()));
    uint32 maxIntern = plan->maxIntern ? plan->maxIntern : SIGNALING_DEFAULT_MAX_INTERN;
    if (!external && number.size() <= maxIntern) return number;
    std::string out = subs + number;
    if (out.size() > SIGNALING_MAX_NUMBER) out.resize(SIGNALING_MAX_NUMBER);
    return out;
}

// Each digit is checked before the next one is read, so a short text ends at its terminator: "49"
// gives 2, "420" gives 3, "42" gives 0.
size_t signaling_country_code_length(const char* digits)
{
    if (!digits || digits[0] < '0' || digits[0] > '9') return 0;
    if (digits[0] == '1' || digits[0] == '7') return 1;
    if (digits[1] < '0' || digits[1] > '9') return 0;
    for (const char* code : TWO_DIGIT_CODES)
        if (digits[0] == code[0] && digits[1] == code[1]) return 2;
    if (digits[0] == '0') return 0;
    if (digits[2] < '0' || digits[2] > '9') return 0;
    return 3;
}

// With prefixIntl and country set in the plan, "+4908912345" splits into "+", "49" and "08912345"
// and becomes "+498912345". Only one zero is removed. The code is read from the number itself; the
// plan's country serves only for the length check.
std::string signaling_remove_trunk_zero(const NumberPlan* plan, const std::string& number)
{
    if (!plan || Empty(plan->prefixIntl) || Empty(plan->country)) return number;
    // Nothing would follow the country code in so short a number. This also rules out an empty one
    // before number[0] is read.
    if (strlen(plan->prefixIntl) + strlen(plan->country) >= number.size()) return number;
    size_t intl;
    if (number[0] == '+') intl = 1;
    else if (StartsWith(number, plan->prefixIntl)) intl = strlen(plan->prefixIntl);
    else return number;
    const char* part = number.c_str() + intl;
    // Checked before the code is measured: "+3906..." keeps its zero.
    for (const char* keep : KEEP_ZERO)
        if (!strncmp(part, keep, strlen(keep))) return number;
    size_t cc = signaling_country_code_length(part);
    if (!cc) return number;
    std::string out = number.substr(0, intl + cc);
    const char* rest = part + cc;
    out += rest[0] == '0' ? rest + 1 : rest;
    return out;
}

// Compares everything after the last '@' with the domain, letter case included, so a name in a
// subdomain keeps its full form.
std::string signaling_cut_domain(const char* sip, const char* domain)
{
    std::string s = sip ? sip : "";
    if (!Empty(domain)) {
        size_t at = s.rfind('@');
        if (at != std::string::npos && !strcmp(s.c_str() + at + 1, domain)) s.resize(at);
    }
    if (s.size() > SIGNALING_MAX_NUMBER) s.resize(SIGNALING_MAX_NUMBER);
    return s;
}

std::string signaling_add_domain(const char* sip, const char* domain)
{
    std::string s = sip ? sip : "";
    if (!Empty(domain) && s.find('@') == std::string::npos) s = s + "@" + domain;
    return s;
}

SignalingDialTarget signaling_dial_target(const NumberPlan* plan, const char* text, const char* domain)
{
    SignalingDialTarget t;
    std::string cleaned = signaling_clean_number(text);
    if (!signaling_is_dial_string(cleaned)) {
        t.isSip = true;
        // Takes the text as typed, because cleaning has removed the dots and hyphens a SIP name
        // may need. Null or empty text also ends here, with an empty name.
        t.sip = signaling_cut_domain(text, domain);
        return t;
    }
    size_t comma = cleaned.find(',');
    if (comma != std::string::npos) {
        // Later commas stay in the digits: "123,4,5" gives number "123" and dtmf "4,5".
        t.dtmf = cleaned.substr(comma + 1);
        cleaned.resize(comma);
    }
    // Normalizing comes first because it can complete the international prefix that the trunk zero
    // rule looks for: with the prefixes "0" and "000", "004908912" becomes "0004908912" and then
    // "000498912".
    t.number = signaling_remove_trunk_zero(plan, signaling_normalize_number(plan, cleaned));
    return t;
}
