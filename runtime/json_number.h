// The grammar of a JSON number (RFC 8259), over any character type: the
// core's reader (UTF-8) and the shell's (UTF-16) take exactly the same
// numbers, so a file one of them reads is never one the other refuses.
#pragma once

#include <cmath>
#include <cstdlib>
#include <string>

// The end of the number that starts at p, or null when none does: a minus
// is optional, leading zeros are not allowed, a point needs digits on both
// sides, an exponent needs digits. The text ends at end, or, with end null,
// at the first character that cannot continue a number (a NUL-terminated
// text). *outOfRange tells whether the number is beyond what a double holds,
// where a reader would get infinity; what is too small for a double reads as
// 0 and is in range.
template <typename Char>
const Char* json_number_end(const Char* p, const Char* end, bool* outOfRange)
{
    *outOfRange = false;
    const Char* start = p;
    auto digit = [end](const Char* q) { return q != end && *q >= Char('0') && *q <= Char('9'); };
    auto is = [end](const Char* q, char c) { return q != end && *q == Char(c); };
    if (is(p, '-')) p++;
    if (!digit(p)) return nullptr;
    // The power of ten of the first digit that is not zero.
    long long power = 0;
    bool nonZero = false;
    if (is(p, '0')) {
        p++;
    }
    else {
        nonZero = true;
        for (; digit(p); p++) power++;
        power--;
    }
    if (is(p, '.')) {
        p++;
        if (!digit(p)) return nullptr;
        for (long long place = -1; digit(p); p++, place--)
            if (!nonZero && *p != Char('0')) {
                nonZero = true;
                power = place;
            }
    }
    long long exponent = 0;
    if (is(p, 'e') || is(p, 'E')) {
        p++;
        bool minus = is(p, '-');
        if (is(p, '+') || is(p, '-')) p++;
        if (!digit(p)) return nullptr;
        for (; digit(p); p++)
            if (exponent < 1000000000) exponent = exponent * 10 + (*p - Char('0'));
        if (minus) exponent = -exponent;
    }
    if (!nonZero || power + exponent < 308) return p;
    if (power + exponent > 308) {
        *outOfRange = true;
        return p;
    }
    // From 1E308 to below 1E309 the digits decide: the largest double is
    // about 1.7976931348623157E308, and what rounds above it is infinity.
    // Only such a number is converted; the text is ASCII by the grammar.
    std::string text;
    text.reserve(size_t(p - start));
    for (const Char* c = start; c != p; c++) text += char(*c);
    *outOfRange = std::isinf(strtod(text.c_str(), nullptr));
    return p;
}
