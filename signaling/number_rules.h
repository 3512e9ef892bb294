// Dialling rules: the registration's number plan, cleaning of dialled text,
// normalization with the external-line prefix, and removal of the trunk
// zero that people write after a country code ("+49 (0)89 ...").
#pragma once

#include <cstddef>
#include <string>

#include "runtime/int_types.h"

class json_io;

// Dialled texts and SIP names hold at most this many characters.
constexpr size_t SIGNALING_MAX_NUMBER = 1023;
// Numbers up to this length are internal when the plan gives no maxIntern.
constexpr uint32 SIGNALING_DEFAULT_MAX_INTERN = 6;

class NumberPlan {
public:
    NumberPlan() {}
    ~NumberPlan() { Clear(); }
    NumberPlan(const NumberPlan&) = delete;
    NumberPlan& operator=(const NumberPlan&) = delete;

    void Clear();
    // Clears, then takes the members of the object at base; other types
    // than the expected read as absent.
    void Read(json_io* msg, uint16 base);
    void Write(json_io* msg, uint16 base, char** cursor) const;
    // Sets one text (for tests and the registration).
    void Set(char** field, const char* value);

    char* prefixIntl = nullptr;
    char* prefixNtl = nullptr;
    char* prefixSubs = nullptr;
    char* country = nullptr;
    char* area = nullptr;
    char* subscriber = nullptr;
    uint32 maxIntern = 0;
    uint32 tones = 0;
};

// Copies number without bytes from 0x80, line breaks, blanks and the
// separators ( ) - . / : ; keeping at most SIGNALING_MAX_NUMBER characters.
std::string signaling_clean_number(const char* number);
// Digits, '*' and '#', a '+' only first and a ',' anywhere but first.
bool signaling_is_dial_string(const std::string& text);
// The external-line prefix rule (prefixSubs in front of external numbers).
std::string signaling_normalize_number(const NumberPlan* plan, const std::string& number);
// The length of the E.164 country code that begins digits, 0 for none.
size_t signaling_country_code_length(const char* digits);
// Removes the trunk zero after the country code of an international number;
// returns the number unchanged where the rule does not apply.
std::string signaling_remove_trunk_zero(const NumberPlan* plan, const std::string& number);
// A SIP name that ends in "@" and the PBX's domain loses that part.
std::string signaling_cut_domain(const char* sip, const char* domain);
// A SIP name without "@" gets "@" and the domain.
std::string signaling_add_domain(const char* sip, const char* domain);

// What a dialled text of the call screen becomes.
struct SignalingDialTarget {
    bool isSip = false;
    std::string number;   // normalized, trunk zero removed
    std::string dtmf;     // post-dial digits after the first ','
    std::string sip;      // for SIP names
};
SignalingDialTarget signaling_dial_target(const NumberPlan* plan, const char* text, const char* domain);
