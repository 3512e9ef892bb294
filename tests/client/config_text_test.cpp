// What a hand-written configuration file is said to have wrong, and the
// byte-order marks editors put in front of it.
#include <string>

#include <gtest/gtest.h>

#include "client/config_text.h"

namespace {

// Compares the whole message, so rewording one in the checker fails here. Lines and columns count
// from 1, and only the first fault is told: the row with [1, 2,], has a second trailing comma
// after the ], yet 2:13 is all it expects. A wrong character is pointed at itself, a missing one
// at the place where it was due: in {"a": 1 "b": 2} that is column 9, the quote opening "b", and
// in the unclosed {"a": 1, seven characters long, it is column 8, one past the end.
TEST(ConfigText, FaultsAreSaidWhereTheyAre)
{
    // Rows with zero bytes pass their length, since a std::string made from a bare literal ends at
    // the first zero. In these, \0001 is a zero byte followed by the digit 1, as an octal escape
    // takes at most three digits.
    const struct {
        std::string text;
        std::string said;  // "" for a document without a fault
    } rows[] = {
        { "{}", "" },
        { "{\"a\": [1, -2.5e3, true, false, null, \"\\u00e4\\n\"]}", "" },
        { "{\"a\": \"\xc3\xa4\"}", "" },
        { "", "line 1, column 1: the file holds no document (an empty object is {})" },
        { "{\"a\": 1,}", "line 1, column 8: a comma after the last member: JSON allows none before the }" },
        { "{\n  \"a\": [1, 2,],\n}", "line 2, column 13: a comma after the last element: JSON allows none before the ]" },
        { "{'a': 1}", "line 1, column 2: a text in single quotes: JSON writes texts in double quotes" },
        { "{\"a\": 'b'}", "line 1, column 7: a text in single quotes: JSON writes texts in double quotes" },
        { "{a: 1}", "line 1, column 2: a member name without double quotes" },
        { "{\"a\" 1}", "line 1, column 6: a ':' after the member name is missing" },
        { "{\"a\": 1 \"b\": 2}", "line 1, column 9: a ',' between two members is missing" },
        { "{\"a\": 1} x", "line 1, column 10: more text after the end of the document" },
        { "{\"a\": 1", "line 1, column 8: the text ends where a ',' or a } was due (a } or ] missing?)" },
        { "{\"a\": \"b}", "line 1, column 10: the text ends inside a text in double quotes (a closing \" missing?)" },
        { "{\"a\": \"b\nc\"}", "line 1, column 9: a line break inside a text in double quotes (a closing \" missing, or \\n meant?)" },
        { "{\"a\": \"\\x\"}", "line 1, column 8: an unknown escape \\x (a \\ in a text is written \\\\)" },
        { "{\"a\": 0x10}", "line 1, column 8: a number runs into other text (a hexadecimal value is written as a text, \"0x...\")" },
        { "{\"a\": 01}", "line 1, column 7: a number with a leading zero (hexadecimal values are written as texts, \"0x...\")" },
        { "// settings\n{}", "line 1, column 1: a comment: JSON has no comments" },
        { "{\"a\": yes}", "line 1, column 7: \"yes\" where a value was due (texts are in double quotes; the words JSON knows are true, false and null)" },
        // Columns count characters, not bytes.
        { "{\"\xc3\xa4\xc3\xb6\": 1,}", "line 1, column 9: a comma after the last member: JSON allows none before the }" },
        { "{\"a\": \"\xff\"}", "line 1, column 8: bytes that are not UTF-8 text (save the file as UTF-8)" },
        { "{\"a\": 1E+5}", "" },
        { "{\"a\": 1E-5}", "" },
        { "{\"a\": [-0, 1.5E3, 1e+308]}", "" },
        { "{\"a\": 1E+1111111}", "line 1, column 7: a number out of range: no value beyond about 1.8E308 is read" },
        { "{\"a\": [1, -2E+309]}", "line 1, column 11: a number out of range: no value beyond about 1.8E308 is read" },
        { "{\"a\": [1.7976931348623157e308, 1.7976931348623159e308]}",
          "line 1, column 32: a number out of range: no value beyond about 1.8E308 is read" },
        { "{\"a\": 1.}", "line 1, column 9: a . in a number that no digit follows" },
        { "{\"a\": 1e}", "line 1, column 9: an exponent without digits" },
        // The program's reader stops at a zero byte: what follows one would
        // be lost when the file is written again.
        { std::string("{\"a\": 1}\0{\"b\": 2}", 17),
          "line 1, column 9: a zero byte, which no text holds (a file saved as UTF-16 without a byte-order mark?)" },
        { std::string("{\0\"\0a\0\"\0:\0001\0}\0", 14),
          "line 1, column 2: a zero byte, which no text holds (a file saved as UTF-16 without a byte-order mark?)" },
        { "[[[[1]]]]", "" },
        { "[[[[[1]]]]]", "line 1, column 5: objects and arrays nested deeper than 4" },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        // The 4 is the deepest nesting allowed: four open brackets pass, and the fifth is reported
        // at its own column, 5.
        EXPECT_EQ(ConfigTextProblem(r.text, 4), r.said);
    }
}

// A mark is dropped and UTF-16 of either byte order becomes UTF-8. The big-endian row carries the
// surrogate pair D83D DE00, which is U+1F600 and so four bytes in UTF-8. The two refused rows are
// broken UTF-16: one ends after half a code unit, the other has the high surrogate D83D followed
// by { instead of a low one.
TEST(ConfigText, ByteOrderMarksAreReadAsMeant)
{
    const struct {
        std::string in;
        bool ok;
        std::string out;
    } rows[] = {
        { "{}", true, "{}" },
        { "\xef\xbb\xbf{}", true, "{}" },
        { std::string("\xff\xfe{\0\"\0\xe4\0\"\0:\0001\0}\0", 16), true, "{\"\xc3\xa4\":1}" },
        { std::string("\xfe\xff\0{\0\"\xd8\x3d\xde\x00\0\"\0:\0001\0}", 18), true, "{\"\xf0\x9f\x98\x80\":1}" },
        { std::string("\xff\xfe{", 3), false, "" },
        { std::string("\xff\xfe\x3d\xd8{\0", 6), false, "" },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.out);
        // The conversion rewrites its argument in place, so it works on a copy of the const row.
        std::string text = r.in, why;
        // The call is evaluated before the message is streamed, so a failure prints the reason it
        // has just filled in.
        EXPECT_EQ(ConfigTextToUtf8(&text, &why), r.ok) << why;
        // For a refused row only the presence of a reason counts; neither its wording nor what is
        // left in text is checked.
        if (r.ok) EXPECT_EQ(text, r.out);
        else EXPECT_FALSE(why.empty());
    }
}

}  // namespace
