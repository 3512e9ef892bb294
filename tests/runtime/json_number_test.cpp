#include "runtime/json_number.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One table for both readers' character types. Each text is cut at its
// length, with no NUL after it, as the shell's UTF-16 text is: the scan
// must stop at the cut and never read past it.
struct Case {
    const char* text;
    int end;          // where the number ends, or -1 for none
    bool outOfRange;
} const cases[] = {
    { "0", 1, false },
    { "-0", 2, false },
    { "1e5", 3, false },
    { "1E+5", 4, false },
    { "-0.0E-00", 8, false },
    { "01", 1, false },      // the number is 0; the reader refuses the 1 after it
    { "1.5.3", 3, false },
    { "1e5e5", 3, false },
    { "1.", -1, false },
    { ".5", -1, false },
    { "-", -1, false },
    { "1e", -1, false },
    { "1e+", -1, false },
    { "1.e5", -1, false },
    { "+1", -1, false },
    { "1E-400", 6, false },
    { "1E+308", 6, false },
    { "1.7976931348623157e308", 22, false },
    { "1.7976931348623159e308", 22, true },
    { "-17976931348623159e292", 22, true },
    { "0.00001E+313", 12, false },
    { "0.00001E+314", 12, true },
    { "1E+309", 6, true },
    { "1e999999999999999999", 20, true },
};

template <typename Char>
void Walk()
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string narrow(c.text);
        std::basic_string<Char> text(narrow.begin(), narrow.end());
        // A copy on the heap of exactly the text's characters: a read past
        // the cut is one the address sanitizer sees.
        Char* cut = new Char[text.size()];
        std::copy(text.begin(), text.end(), cut);
        bool outOfRange = !c.outOfRange;
        const Char* end = json_number_end(static_cast<const Char*>(cut), cut + text.size(), &outOfRange);
        EXPECT_EQ(end ? int(end - cut) : -1, c.end);
        if (end) {
            EXPECT_EQ(outOfRange, c.outOfRange);
        }
        delete[] cut;
    }
}

TEST(JsonNumber, GrammarAndRangeInUtf8)
{
    Walk<char>();
}

TEST(JsonNumber, GrammarAndRangeInUtf16)
{
    Walk<char16_t>();
}

}  // namespace
