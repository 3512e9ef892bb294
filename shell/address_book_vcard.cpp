/*
 * Turns a buffer of vCards into a list of people, in the order their cards end. vcard_parse cuts
 * the buffer into physical lines, joins them to logical ones and hands each to its handle step,
 * which follows BEGIN and END and feeds the lines between them to the open Card. Card::Add undoes
 * the transfer encoding, then the charset, and only then reads the value by its property name. The
 * first unreadable line drops its whole card: the log gets one message, the lines up to the next
 * END or BEGIN are passed over, and the other cards are kept.
 */
#include "shell/address_book_vcard.h"

#include <strings.h>
#include <unicode/ucnv.h>

#include <cstring>
#include <memory>

namespace {

// A card line after unfolding: its name (upper case, group removed), its
// parameters (names upper case) and its raw value.
struct Param {
    std::string name;
    // Empty for a bare parameter (";CELL"). One written with "=" has at least one entry, possibly
    // an empty string, so emptiness tells the two apart.
    std::vector<std::string> values;
};
struct Line {
    std::string name;
    std::vector<Param> params;
    std::string value;
    unsigned number = 0;
};

// Changes ASCII letters only, so the bytes of UTF-8 sequences pass through untouched and the
// locale plays no part.
std::string Upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

bool IEquals(const std::string& a, const char* b)
{
    return !strcasecmp(a.c_str(), b);
}

bool ValidUtf8(const std::string& s)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned char* end = p + s.size();
    while (p < end) {
        unsigned c = *p++;
        if (c < 0x80) continue;
        int more;
        unsigned min;
        // Keeps the payload bits of the lead byte. C0 and C1 are left out because they could only
        // start overlong forms. Example: E2 82 AC gives 2, then 0x82, then 0x20AC.
        if (c >= 0xc2 && c <= 0xdf) more = 1, min = 0x80, c &= 0x1f;
        else if (c >= 0xe0 && c <= 0xef) more = 2, min = 0x800, c &= 0x0f;
        else if (c >= 0xf0 && c <= 0xf4) more = 3, min = 0x10000, c &= 0x07;
        else return false;
        // Must come before the loop, which reads that many bytes ahead.
        if (end - p < more) return false;
        for (int i = 0; i < more; i++) {
            if ((p[i] & 0xc0) != 0x80) return false;
            c = c << 6 | (p[i] & 0x3f);
        }
        p += more;
        // Refuses what the lead byte alone can't rule out: overlong forms (E0 80 80 decodes to 0,
        // below 0x800), surrogates, and values past the Unicode range (F4 90 80 80).
        if (c < min || c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) return false;
    }
    return true;
}

int Hex(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool QuotedPrintable(const std::string& in, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '=') {
            *out += in[i];
            continue;
        }
        // A "=" needs two characters after it. Soft line breaks were already removed while
        // vcard_parse joined the lines, so a "=" at the end is an error here.
        if (i + 2 >= in.size()) return false;
        int h = Hex(in[i + 1]), l = Hex(in[i + 2]);
        if (h < 0 || l < 0) return false;
        *out += char(h << 4 | l);
        i += 2;
    }
    return true;
}

// Strict base64: the standard alphabet, whitespace ignored, "=" only as the
// final padding of a complete group.
bool Base64(const std::string& in, std::string* out)
{
    out->clear();
    // acc collects six bits per character, n counts the characters in the open group of four, and
    // pad counts the "=" seen.
    unsigned acc = 0, n = 0, pad = 0;
    for (char c : in) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=') {
            pad++;
            // Padding may only follow two or three characters of a group; after a complete group n
            // is 0 and a "=" is refused.
            if (pad > 2 || n < 2) return false;
            continue;
        }
        else return false;
        // Once padding has begun, only whitespace or more padding may follow.
        if (pad) return false;
        acc = acc << 6 | unsigned(v);
        if (++n == 4) {
            out->push_back(char(acc >> 16));
            out->push_back(char(acc >> 8));
            out->push_back(char(acc));
            acc = 0;
            n = 0;
        }
    }
    // Padding must fill the group exactly: "QQ==" has n 2 and pad 2. Missing padding is accepted,
    // so "QQ" also gives the one byte "A".
    if (pad && n + pad != 4) return false;
    // A single left-over character holds six bits, too few for a byte.
    if (n == 1) return false;
    // Two characters hold 12 bits, one byte and four spare bits; three hold 18, two bytes and two
    // spare bits. The spare bits are dropped without a check.
    if (n == 2) out->push_back(char(acc >> 4));
    if (n == 3) {
        out->push_back(char(acc >> 10));
        out->push_back(char(acc >> 2));
    }
    return true;
}

bool Charset(const std::string& charset, const std::string& in, std::string* out)
{
    // These are copied as they are; Card::Add tests the result with ValidUtf8 afterwards.
    if (IEquals(charset, "UTF-8") || IEquals(charset, "UTF8") || IEquals(charset, "US-ASCII")) {
        *out = in;
        return true;
    }
    UErrorCode status = U_ZERO_ERROR;
    UConverter* from = ucnv_open(charset.c_str(), &status);
    if (U_FAILURE(status)) return false;
    // By default ICU puts a substitution character in place of malformed bytes and reports
    // success. Stopping makes such input an error, so the card is skipped instead of holding
    // altered text.
    ucnv_setToUCallBack(from, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    std::vector<UChar> u(in.size() * 2 + 4);
    int32_t n = ucnv_toUChars(from, u.data(), int32_t(u.size()), in.data(), int32_t(in.size()), &status);
    ucnv_close(from);
    if (U_FAILURE(status)) return false;
    UConverter* to = ucnv_open("UTF-8", &status);
    if (U_FAILURE(status)) return false;
    // A UTF-16 unit needs at most three UTF-8 bytes (a surrogate pair takes four for two units),
    // so this is enough; resize then cuts it to the length written.
    out->assign(size_t(n) * 3 + 4, '\0');
    int32_t m = ucnv_fromUChars(to, &(*out)[0], int32_t(out->size()), u.data(), n, &status);
    ucnv_close(to);
    if (U_FAILURE(status)) return false;
    out->resize(size_t(m));
    return true;
}

// Gives the first parameter of that name, which must be in upper case. The pointer goes into the
// line's own params, so it holds only while those are unchanged.
const Param* FindParam(const Line& l, const char* name)
{
    for (const Param& p : l.params)
        if (p.name == name) return &p;
    return nullptr;
}

// Every TYPE value, and the bare parameters of version 2.1 ("TEL;CELL:").
std::vector<std::string> Types(const Line& l)
{
    std::vector<std::string> types;
    for (const Param& p : l.params) {
        if (p.name == "TYPE") {
            // A quoted list (TYPE="cell,voice") is one value here.
            for (const std::string& v : p.values) {
                size_t at = 0;
                for (size_t comma; (comma = v.find(',', at)) != std::string::npos; at = comma + 1)
                    types.push_back(Upper(v.substr(at, comma - at)));
                types.push_back(Upper(v.substr(at)));
            }
        }
        else if (p.values.empty()) types.push_back(p.name);
    }
    return types;
}

// Compares exactly, so t must be in upper case, as Types returns its values.
bool Has(const std::vector<std::string>& types, const char* t)
{
    for (const std::string& s : types)
        if (s == t) return true;
    return false;
}

VCardLabel PhoneLabel(const Line& l)
{
    std::vector<std::string> t = Types(l);
    // Fax is tested first because such a number often carries HOME or WORK as well. The order
    // below decides between several types: "TYPE=HOME,CELL" is MOBILE, and HOME wins over WORK.
    bool fax = Has(t, "FAX");
    if (fax) return Has(t, "HOME") ? VCardLabel::HOME_FAX : Has(t, "WORK") ? VCardLabel::WORK_FAX : VCardLabel::OTHER_FAX;
    if (Has(t, "PAGER")) return VCardLabel::PAGER;
    if (Has(t, "IPHONE")) return VCardLabel::IPHONE;
    if (Has(t, "CELL")) return VCardLabel::MOBILE;
    if (Has(t, "MAIN")) return VCardLabel::MAIN;
    if (Has(t, "HOME")) return VCardLabel::HOME;
    if (Has(t, "WORK")) return VCardLabel::WORK;
    return VCardLabel::OTHER;
}

VCardLabel PlaceLabel(const Line& l)
{
    std::vector<std::string> t = Types(l);
    // Here WORK wins over HOME, the reverse of PhoneLabel.
    if (Has(t, "WORK")) return VCardLabel::WORK;
    if (Has(t, "HOME")) return VCardLabel::HOME;
    return VCardLabel::OTHER;
}

// A text value's components split at unescaped ";", each unescaped.
std::vector<std::string> Components(const std::string& v)
{
    // Starts with one empty component, so the result is never empty and callers may read the first
    // without a check. "a\;b;c" gives "a;b" and "c".
    std::vector<std::string> out(1);
    for (size_t i = 0; i < v.size(); i++) {
        char c = v[i];
        // A backslash at the very end has nothing to escape and is kept as text.
        if (c == '\\' && i + 1 < v.size()) {
            char e = v[++i];
            out.back() += (e == 'n' || e == 'N') ? '\n' : e;
        }
        else if (c == ';') out.emplace_back();
        else out.back() += c;
    }
    return out;
}

// Unescapes like Components, but a bare ";" stays part of the text.
std::string Text(const std::string& v)
{
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            char e = v[++i];
            out += (e == 'n' || e == 'N') ? '\n' : e;
        }
        else out += v[i];
    }
    return out;
}

// Turns an empty component into an absent value, which is what Finish tests for.
std::optional<std::string> NonEmpty(const std::string& s)
{
    if (s.empty()) return std::nullopt;
    return s;
}

// Splits "name;p=v,w;q:value" (group removed). False for a line without ":".
bool SplitLine(const std::string& text, Line* l)
{
    size_t i = 0;
    std::string name;
    while (i < text.size() && text[i] != ';' && text[i] != ':') name += text[i++];
    if (i == text.size()) return false;
    // "item1.TEL" becomes "TEL".
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name = name.substr(dot + 1);
    if (name.empty()) return false;
    l->name = Upper(name);
    while (i < text.size() && text[i] == ';') {
        i++;
        Param p;
        std::string pname;
        while (i < text.size() && text[i] != '=' && text[i] != ';' && text[i] != ':') pname += text[i++];
        p.name = Upper(pname);
        if (i < text.size() && text[i] == '=') {
            i++;
            std::string v;
            bool quoted = false;
            for (; i < text.size(); i++) {
                char c = text[i];
                // Quotes are dropped, and between them ",", ";" and ":" are ordinary characters.
                // So TYPE=home,work gives two values, TYPE="home,work" one, which Types splits
                // later.
                if (c == '"') quoted = !quoted;
                else if (!quoted && (c == ',' || c == ';' || c == ':')) {
                    p.values.push_back(v);
                    v.clear();
                    // Leaves i on the ";" or ":", where the outer loop starts the next parameter
                    // or the value begins.
                    if (c != ',') break;
                }
                else v += c;
            }
            if (quoted) return false;
            if (i == text.size()) return false;
        }
        l->params.push_back(p);
    }
    if (i >= text.size() || text[i] != ':') return false;
    l->value = text.substr(i + 1);
    return true;
}

class Card {
public:
    explicit Card(unsigned line) { person.line = line; }

    // False (with the reason) when the line makes the card unreadable.
    bool Add(Line& l, std::string* why)
    {
        // The value's transfer encoding and charset, then its meaning.
        const Param* enc = FindParam(l, "ENCODING");
        // The named form counts by its first value; a bare parameter of version 2.1 found by the
        // loop below overrides it.
        std::string encoding = enc && !enc->values.empty() ? Upper(enc->values[0]) : "";
        for (const Param& p : l.params)
            if (p.values.empty() && (p.name == "QUOTED-PRINTABLE" || p.name == "BASE64")) encoding = p.name;
        bool binary = false;
        if (encoding == "QUOTED-PRINTABLE") {
            std::string v;
            if (!QuotedPrintable(l.value, &v)) return Fail(why, "bad quoted-printable");
            l.value = v;
        }
        else if (encoding == "B" || encoding == "BASE64") {
            std::string v;
            if (!Base64(l.value, &v)) return Fail(why, "bad base64");
            l.value = v;
            binary = true;
        }
        else if (!encoding.empty() && encoding != "8BIT" && encoding != "7BIT") {
            return Fail(why, "unknown encoding");
        }
        if (!binary) {
            // The charset describes the bytes after transfer decoding, so this can't come earlier:
            // "=FC" in ISO-8859-1 first becomes the byte FC, then the UTF-8 pair C3 BC.
            if (const Param* cs = FindParam(l, "CHARSET")) {
                std::string v;
                if (cs->values.empty() || !Charset(cs->values[0], l.value, &v)) return Fail(why, "bad charset");
                l.value = v;
            }
            if (!ValidUtf8(l.value)) return Fail(why, "text not UTF-8");
        }
        const std::string& n = l.name;
        if (n == "N") {
            // The last name comes first: "Doe;Jane" gives last name Doe and first name Jane.
            std::vector<std::string> c = Components(l.value);
            person.lastName = NonEmpty(c[0]);
            if (c.size() > 1) person.firstName = NonEmpty(c[1]);
        }
        else if (n == "FN") {
            // Kept aside because N or ORG may still follow; Finish decides whether it is needed.
            fullName = Text(l.value);
        }
        else if (n == "ORG") {
            person.organization = NonEmpty(Components(l.value)[0]);
        }
        else if (n == "TITLE") {
            person.jobTitle = NonEmpty(Text(l.value));
        }
        else if (n == "TEL") {
            std::string v = Text(l.value);
            if (!strncasecmp(v.c_str(), "tel:", 4)) v = v.substr(4);
            if (!v.empty()) person.phones.push_back({PhoneLabel(l), v});
        }
        else if (n == "EMAIL") {
            std::string v = Text(l.value);
            if (!v.empty()) person.emails.push_back({PlaceLabel(l), v});
        }
        else if (n == "URL") {
            std::string v = Text(l.value);
            if (!v.empty()) person.urls.push_back({PlaceLabel(l), v});
        }
        else if (n == "ADR") {
            std::vector<std::string> c = Components(l.value);
            // Pads a short address with empty components so the indexes below exist; the first two
            // components are not kept.
            c.resize(7);
            person.addresses.push_back({PlaceLabel(l), c[2], c[3], c[4], c[5], c[6]});
        }
        else if (n == "IMPP" || n == "X-SIP") {
            std::string v = Text(l.value);
            // An X-SIP value may lack the scheme. Adding it lets one test serve both properties:
            // IMPP addresses of other schemes are passed over, and a bare "sip:" is dropped as
            // empty.
            if (n == "X-SIP" && strncasecmp(v.c_str(), "sip:", 4)) v = "sip:" + v;
            if (!strncasecmp(v.c_str(), "sip:", 4) && v.size() > 4) person.sip.push_back(v.substr(4));
        }
        else if (n == "PHOTO") {
            if (binary) {
                person.image = l.value;
            }
            else if (!strncasecmp(l.value.c_str(), "data:", 5)) {
                // data:[type][;base64],bytes (version 4.0)
                size_t comma = l.value.find(',');
                if (comma == std::string::npos) return Fail(why, "bad photo");
                std::string head = l.value.substr(5, comma - 5);
                // The length test keeps the pointer inside head. "data:image/jpeg;base64,..."
                // gives the head "image/jpeg;base64"; any other encoding fails the card.
                if (head.size() < 7 || strcasecmp(head.c_str() + head.size() - 7, ";base64"))
                    return Fail(why, "bad photo");
                std::string v;
                if (!Base64(l.value.substr(comma + 1), &v)) return Fail(why, "bad base64");
                person.image = v;
            }
            // A photo given by address is not fetched.
        }
        return true;
    }

    // Call once, at END: it moves the person out of the card.
    VCardPerson Finish()
    {
        // A card of version 4.0 may hold only the formatted name.
        if (!person.firstName && !person.lastName && !fullName.empty() && !person.organization)
            person.firstName = fullName;
        return std::move(person);
    }

private:
    static bool Fail(std::string* why, const char* reason)
    {
        *why = reason;
        return false;
    }
    VCardPerson person;
    std::string fullName;
};

}  // namespace

std::vector<VCardPerson> vcard_parse(const char* data, size_t size, const std::string& file, const VCardLog& log)
{
    std::vector<VCardPerson> out;
    // The line given is that of the card's BEGIN; the line at fault is part of the reason. An
    // empty log is allowed.
    auto skip = [&](unsigned line, const std::string& why) {
        if (log) log("address book: " + file + " line " + std::to_string(line) + ": " + why + ", card skipped");
    };
    std::unique_ptr<Card> card;
    unsigned cardLine = 0;
    bool broken = false;   // the open card is skipped; its lines are passed over
    std::string why;
    size_t pos = 0;
    unsigned lineNo = 0;
    // Physical lines are joined to logical ones: a line that starts with a
    // blank or a tab continues the one before (folding); a quoted-printable
    // line that ends in "=" continues on the next (a soft break).
    std::string logical;
    unsigned logicalLine = 0;
    auto handle = [&](std::string& text, unsigned number) {
        // Blank lines end up here, and so does the first call, made before any line was collected.
        if (text.empty()) return;
        // Refused up front because the C string comparisons used on values would stop at the NUL.
        // Outside an open card the line is just ignored.
        if (text.find('\0') != std::string::npos) {
            if (card && !broken) {
                skip(cardLine, "NUL byte at line " + std::to_string(number));
                broken = true;
            }
            return;
        }
        Line l;
        l.number = number;
        bool ok = SplitLine(text, &l);
        if (ok && l.name == "BEGIN" && IEquals(l.value, "VCARD")) {
            // A BEGIN inside an open card gives up the unfinished one and starts afresh, so a
            // missing END costs one card and not the next.
            if (card && !broken) skip(cardLine, "no END before line " + std::to_string(number));
            card.reset(new Card(number));
            cardLine = number;
            broken = false;
            return;
        }
        if (ok && l.name == "END" && IEquals(l.value, "VCARD")) {
            if (card && !broken) out.push_back(card->Finish());
            card.reset();
            broken = false;
            return;
        }
        // Text between cards is ignored, even when malformed. This comes after BEGIN and END
        // because those must still work while a card is being skipped.
        if (!card || broken) return;
        if (!ok) {
            skip(cardLine, "malformed line " + std::to_string(number));
            broken = true;
            return;
        }
        if (!card->Add(l, &why)) {
            skip(cardLine, why + " at line " + std::to_string(number));
            broken = true;
        }
    };
    bool softBreak = false;
    while (pos < size) {
        const char* start = data + pos;
        // Searches by length, so the buffer needs no terminating NUL.
        const char* nl = static_cast<const char*>(memchr(start, '\n', size - pos));
        size_t len = nl ? size_t(nl - start) : size - pos;
        pos += len + (nl ? 1 : 0);
        lineNo++;
        std::string line(start, len);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Must be tested before folding: after a soft break a leading blank belongs to the value
        // and is kept.
        if (softBreak) {
            logical += line;
        }
        else if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !logical.empty()) {
            // Drops only the first blank, the fold mark; further ones are part of the value.
            logical.append(line, 1, std::string::npos);
        }
        else {
            // A line is complete only when the next one turns out not to continue it, so the
            // previous one is handled here, under the number of its first physical line.
            handle(logical, logicalLine);
            logical = line;
            logicalLine = lineNo;
        }
        // A soft break only in a quoted-printable value.
        softBreak = false;
        if (!logical.empty() && logical.back() == '=') {
            size_t colon = logical.find(':');
            std::string head = Upper(logical.substr(0, colon == std::string::npos ? 0 : colon));
            // Looks only before the colon. Base64 also ends in "=", and treating its padding as a
            // soft break would remove it and swallow the next property.
            if (head.find("QUOTED-PRINTABLE") != std::string::npos) {
                logical.pop_back();
                softBreak = true;
            }
        }
    }
    // The last logical line has no successor to trigger it, and it is often the END that completes
    // the last card.
    handle(logical, logicalLine);
    if (card && !broken) skip(cardLine, "no END");
    return out;
}
