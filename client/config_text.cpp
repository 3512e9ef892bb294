/*
 * Turns a configuration text into UTF-8, finds the first place where it is no JSON, and resolves
 * the links its path may name. A text with a byte-order mark has to go through ConfigTextToUtf8
 * before ConfigTextProblem, since the checker takes the mark for a fault. The checker is a
 * recursive descent over one shared position: its methods move at forward and return true, or
 * leave it at the fault with the reason in what, and Problem makes the message from both.
 * ConfigFileFollowLinks stands apart and asks only the file system.
 */
#include "client/config_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "runtime/json_io.h"
#include "runtime/str.h"

namespace {

// The first byte tells the length, the others carry six bits each: 0x20ac gives e2 82 ac. Halves
// of surrogate pairs are not caught here; ConfigTextToUtf8 refuses them before it calls.
void AppendUtf8(std::string* out, unsigned c)
{
    if (c < 0x80) {
        *out += char(c);
    }
    else if (c < 0x800) {
        *out += char(0xc0 | (c >> 6));
        *out += char(0x80 | (c & 0x3f));
    }
    else if (c < 0x10000) {
        *out += char(0xe0 | (c >> 12));
        *out += char(0x80 | ((c >> 6) & 0x3f));
        *out += char(0x80 | (c & 0x3f));
    }
    else {
        *out += char(0xf0 | (c >> 18));
        *out += char(0x80 | ((c >> 12) & 0x3f));
        *out += char(0x80 | ((c >> 6) & 0x3f));
        *out += char(0x80 | (c & 0x3f));
    }
}

// A strict reader that only looks: it stops at the first fault and keeps
// where it is and what is wrong there.
class Checker {
public:
    // Only a reference to text is kept, so the string must outlive the checker.
    Checker(const std::string& text, unsigned maxDepth) : s(text), maxDepth(maxDepth) {}

    std::string Problem()
    {
        // The program reads the text up to a zero byte: one anywhere is a
        // fault, or what follows it would be dropped when the file is
        // written again.
        size_t zero = s.find('\0');
        // This test has to come first: strchr also finds the zero that ends its list, so a zero
        // byte would pass for a listed character in the tests further down.
        if (zero != std::string::npos) {
            at = zero;
            return Where("a zero byte, which no text holds (a file saved as UTF-16 without a byte-order mark?)");
        }
        Space();
        if (at == s.size()) return Where("the file holds no document (an empty object is {})");
        // Depth counts the containers around a value. With maxDepth 1, [] passes and [[]] does
        // not; with 0 no object or array passes.
        if (!Value(0)) return Where(what);
        Space();
        if (at < s.size()) {
            if (s[at] == ',') return Where("a comma after the end of the document");
            return Where("more text after the end of the document");
        }
        return std::string();
    }

private:
    const std::string& s;
    unsigned maxDepth;
    size_t at = 0;
    std::string what;

    // Returns false so that a caller can report and give up in one statement. The position is not
    // touched: a caller that wants the fault shown elsewhere sets at first.
    bool Fail(const std::string& text)
    {
        what = text;
        return false;
    }

    // The line and the column of at, counted in characters.
    std::string Where(const std::string& text) const
    {
        size_t line = 1, column = 1;
        // UTF-8 continuation bytes (10xxxxxx) do not move the column. Just behind {"é at is 4 and
        // the column is 4, not 5, as the é has two bytes.
        for (size_t i = 0; i < at && i < s.size(); i++) {
            if (s[i] == '\n') {
                line++;
                column = 1;
            }
            else if (((unsigned char)s[i] & 0xc0) != 0x80) {
                column++;
            }
        }
        return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + text;
    }

    void Space()
    {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) at++;
    }

    bool End() const { return at >= s.size(); }

    // What stands at a place where a value was due.
    bool NoValue(const char* expected)
    {
        if (End()) return Fail(std::string("the text ends where ") + expected + " was due (a } or ] missing?)");
        char c = s[at];
        if (c == '\'') return Fail("a text in single quotes: JSON writes texts in double quotes");
        if (c == '/' && at + 1 < s.size() && (s[at + 1] == '/' || s[at + 1] == '*'))
            return Fail("a comment: JSON has no comments");
        if (c == '}' || c == ']') return Fail(std::string("a ") + c + " where " + expected + " was due");
        if (c == ',') return Fail(std::string("a comma where ") + expected + " was due");
        size_t end = at;
        while (end < s.size() && end - at < 20 && !strchr(" \t\r\n,:{}[]\"", s[end])) end++;
        return Fail("\"" + s.substr(at, end - at) + "\" where " + expected +
                    " was due (texts are in double quotes; the words JSON knows are true, false and null)");
    }

    bool Value(unsigned depth)
    {
        if (End()) return NoValue("a value");
        char c = s[at];
        if (c == '{' || c == '[') {
            // The limit also bounds the recursion, since Object and Array come back here for the
            // values they hold, with depth one higher.
            if (depth >= maxDepth)
                return Fail("objects and arrays nested deeper than " + std::to_string(maxDepth));
            return c == '{' ? Object(depth + 1) : Array(depth + 1);
        }
        if (c == '"') return String();
        if (c == '-' || (c >= '0' && c <= '9')) return Number();
        // What follows a word is left to the caller: in [truex] the word true passes, and Array
        // then finds the x where a comma or ] was due.
        for (const char* word : { "true", "false", "null" }) {
            size_t n = strlen(word);
            if (s.compare(at, n, word) == 0) {
                at += n;
                return true;
            }
        }
        return NoValue("a value");
    }

    // Starts on the { and on success ends behind the matching }. Names are not compared with each
    // other, so one given twice passes.
    bool Object(unsigned depth)
    {
        at++;
        Space();
        if (!End() && s[at] == '}') {
            at++;
            return true;
        }
        for (;;) {
            if (End() || s[at] != '"') {
                // The signs excluded here get their own messages from NoValue: a single quote, a
                // comment, a stray comma or bracket. {a:1} is reported by the line below.
                if (!End() && s[at] != '\'' && s[at] != '}' && s[at] != ',' && s[at] != '/')
                    return Fail("a member name without double quotes");
                return NoValue("a member name in double quotes");
            }
            if (!String()) return false;
            Space();
            if (End() || s[at] != ':') {
                if (End()) return NoValue("a ':'");
                return Fail("a ':' after the member name is missing");
            }
            at++;
            Space();
            if (!Value(depth)) return false;
            Space();
            if (End()) return NoValue("a ',' or a }");
            if (s[at] == '}') {
                at++;
                return true;
            }
            if (s[at] != ',') {
                if (s[at] == '"') return Fail("a ',' between two members is missing");
                return NoValue("a ',' or a }");
            }
            // The comma's place is kept so that the fault points at it and not at the bracket:
            // {"a":1, } is reported at column 7 instead of 9.
            size_t comma = at;
            at++;
            Space();
            if (!End() && s[at] == '}') {
                at = comma;
                return Fail("a comma after the last member: JSON allows none before the }");
            }
        }
    }

    bool Array(unsigned depth)
    {
        at++;
        Space();
        if (!End() && s[at] == ']') {
            at++;
            return true;
        }
        for (;;) {
            if (!Value(depth)) return false;
            Space();
            if (End()) return NoValue("a ',' or a ]");
            if (s[at] == ']') {
                at++;
                return true;
            }
            if (s[at] != ',') {
                // Only a quote or an opening bracket is taken for the next element here. [1 2]
                // goes to NoValue, which quotes the 2.
                if (s[at] == '"' || s[at] == '{' || s[at] == '[')
                    return Fail("a ',' between two elements is missing");
                return NoValue("a ',' or a ]");
            }
            size_t comma = at;
            at++;
            Space();
            if (!End() && s[at] == ']') {
                at = comma;
                return Fail("a comma after the last element: JSON allows none before the ]");
            }
        }
    }

    // Reads member names and values alike. In an escape, at stays on the backslash until the whole
    // escape is accepted, so a fault is shown where the escape begins.
    bool String()
    {
        at++;
        for (;;) {
            if (End()) return Fail("the text ends inside a text in double quotes (a closing \" missing?)");
            unsigned char c = (unsigned char)s[at];
            if (c == '"') {
                at++;
                return true;
            }
            if (c < 0x20) {
                return Fail(c == '\n' ? "a line break inside a text in double quotes (a closing \" missing, or \\n "
                                        "meant?)"
                                      : "a control character inside a text in double quotes (write it as \\u00XX)");
            }
            if (c == '\\') {
                if (at + 1 >= s.size()) return Fail("the text ends inside an escape");
                char e = s[at + 1];
                if (e == 'u') {
                    for (size_t i = at + 2; i < at + 6; i++)
                        if (i >= s.size() || !strchr("0123456789abcdefABCDEF", s[i]))
                            return Fail("\\u is followed by four hexadecimal digits");
                    // Valid JSON, but the reader's texts end at a zero: the
                    // rest would be gone once the file is written again.
                    if (s.compare(at + 2, 4, "0000") == 0)
                        return Fail("\\u0000, a zero character, which no setting can hold (what follows it would be "
                                    "lost)");
                    // Half of a character written as two: the reader puts a
                    // stand-in character in its place, and the file written
                    // again would hold that.
                    unsigned u = unsigned(strtoul(s.substr(at + 2, 4).c_str(), nullptr, 16));
                    if (u >= 0xd800 && u < 0xdc00 && at + 12 <= s.size() && s.compare(at + 6, 2, "\\u") == 0 &&
                        strspn(s.substr(at + 8, 4).c_str(), "0123456789abcdefABCDEF") == 4) {
                        unsigned low = unsigned(strtoul(s.substr(at + 8, 4).c_str(), nullptr, 16));
                        if (low >= 0xdc00 && low < 0xe000) {
                            at += 12;
                            continue;
                        }
                    }
                    if (u >= 0xd800 && u < 0xe000)
                        return Fail("\\u" + s.substr(at + 2, 4) + ", half of a character written as two (an unpaired "
                                    "surrogate), which no setting can hold (it would be written back as another "
                                    "character)");
                    at += 6;
                    continue;
                }
                if (!strchr("\"\\/bfnrt", e))
                    return Fail(std::string("an unknown escape \\") + e + " (a \\ in a text is written \\\\)");
                // Both characters are skipped at once, so the quote in \" does not end the text.
                at += 2;
                continue;
            }
            if (c >= 0x80) {
                size_t n = Utf8Length(at);
                if (!n) return Fail("bytes that are not UTF-8 text (save the file as UTF-8)");
                at += n;
                continue;
            }
            at++;
        }
    }

    // The length of the UTF-8 sequence at i, 0 when there is none.
    size_t Utf8Length(size_t i) const { return (size_t)utf8_sequence_length(s.data() + i, (int)(s.size() - i)); }

    bool Digits()
    {
        size_t from = at;
        while (!End() && s[at] >= '0' && s[at] <= '9') at++;
        return at > from;
    }

    bool Number()
    {
        size_t start = at;
        if (s[at] == '-') at++;
        if (End() || s[at] < '0' || s[at] > '9') return Fail("a - that no digit follows");
        if (s[at] == '0' && at + 1 < s.size() && s[at + 1] >= '0' && s[at + 1] <= '9')
            return Fail("a number with a leading zero (hexadecimal values are written as texts, \"0x...\")");
        Digits();
        if (!End() && s[at] == '.') {
            at++;
            if (!Digits()) return Fail("a . in a number that no digit follows");
        }
        if (!End() && (s[at] == 'e' || s[at] == 'E')) {
            at++;
            if (!End() && (s[at] == '+' || s[at] == '-')) at++;
            if (!Digits()) return Fail("an exponent without digits");
        }
        // A number must be followed by a blank, a comma, a closing bracket or the end. For 0x10
        // the 0 is read and the x is caught here.
        if (!End() && !strchr(" \t\r\n,}]", s[at]))
            return Fail("a number runs into other text (a hexadecimal value is written as a text, \"0x...\")");
        bool outOfRange = false;
        // The grammar sets no limit on size, so 1e400 gets this far. json_number_end is asked only
        // for its range flag; its result is not used.
        json_number_end(s.c_str() + start, &outOfRange);
        if (outOfRange) {
            at = start;
            return Fail("a number out of range: no value beyond about 1.8E308 is read");
        }
        return true;
    }
};

}  // namespace

// The converted text is built apart and moved in at the end, so on failure *text is still as it
// came. A text without a mark passes unchanged and unchecked.
bool ConfigTextToUtf8(std::string* text, std::string* why)
{
    if (text->compare(0, 3, "\xef\xbb\xbf") == 0) {
        text->erase(0, 3);
        return true;
    }
    bool little = text->compare(0, 2, "\xff\xfe") == 0;
    bool big = text->compare(0, 2, "\xfe\xff") == 0;
    if (!little && !big) return true;
    if (text->size() % 2) {
        *why = "UTF-16 text (it begins with a UTF-16 byte-order mark) of an odd number of bytes";
        return false;
    }
    std::string out;
    out.reserve(text->size());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text->data());
    size_t n = text->size();
    auto unit = [&](size_t i) -> unsigned { return little ? p[i] | (p[i + 1] << 8) : (p[i] << 8) | p[i + 1]; };
    for (size_t i = 2; i < n; i += 2) {
        unsigned c = unit(i);
        if (c >= 0xd800 && c <= 0xdbff && i + 2 < n) {
            unsigned low = unit(i + 2);
            if (low >= 0xdc00 && low <= 0xdfff) {
                // Each half carries ten bits: d83d and de00 give 0x10000 + 0xf400 + 0x200 =
                // 0x1f600.
                c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
                i += 2;
            }
        }
        // A joined pair is at least 0x10000, so what is still in this range is a half on its own.
        if (c >= 0xd800 && c <= 0xdfff) {
            *why = "UTF-16 text with half a character (an unpaired surrogate) at byte " + std::to_string(i);
            return false;
        }
        AppendUtf8(&out, c);
    }
    *text = std::move(out);
    return true;
}

std::string ConfigTextProblem(const std::string& text, unsigned maxDepth)
{
    return Checker(text, maxDepth).Problem();
}

bool ConfigTextMayLoseEscapes(const std::string& text)
{
    for (size_t at = text.find("\\u"); at != std::string::npos; at = text.find("\\u", at + 2)) {
        std::string digits = text.substr(at + 2, 4);
        if (digits.size() < 4) break;
        // A d followed by 8 to f covers d800 to dfff, the high and the low halves; d7ff is an
        // ordinary character.
        if (digits == "0000" || ((digits[0] == 'd' || digits[0] == 'D') && strchr("89abcdefABCDEF", digits[1])))
            return true;
    }
    return false;
}

std::string ConfigFileFollowLinks(const std::string& path)
{
    std::string at = path;
    for (int hops = 0; hops < 16; hops++) {
        struct stat st;
        // lstat looks at the link itself and not at its target. A failure ends the walk too, which
        // is how a name that does not exist yet is returned.
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        char target[4096];
        ssize_t n = readlink(at.c_str(), target, sizeof(target) - 1);
        if (n <= 0) return path;
        target[n] = 0;
        // A relative target counts from the link's directory: /home/u/a.json linked to dot/a.json
        // gives /home/u/dot/a.json. Without a slash rfind gives npos, npos + 1 is 0, and the
        // prefix is empty.
        if (target[0] == '/') at = target;
        else at = at.substr(0, at.rfind('/') + 1) + target;
    }
    return path;
}
