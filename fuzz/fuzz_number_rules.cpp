// Dialled texts through the dialling rules with a number plan taken from the
// input.
//
// Input: one byte choosing the plan (bit 0 prefixIntl "00", bit 1 "+"-less
// "000", bit 2 prefixNtl "0", bit 3 prefixSubs "0", bit 4 country "49",
// bit 5 country "1", bits 6-7 maxIntern 0/3/6/9), then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "signaling/number_rules.h"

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
    return 0;
}
