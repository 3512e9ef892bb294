#include "runtime/log_redact.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/debug.h"
#include "runtime/platform_log.h"
#include "tests/runtime/stderr_capture.h"

namespace {

std::string Redacted(std::string text, bool edges = false)
{
    log_redact(reinterpret_cast<uint8*>(&text[0]), text.size(), edges);
    return text;
}

// A message's secret members as a log line may carry them: spaced as a
// page's JSON.stringify or Python writes them, over lines, and a message
// carried as text inside another one's string.
TEST(LogRedact, JsonSecretsInEveryLayout)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        { R"({"mt": "SetClient", "usr": "u", "pwd": "pbx password", "domain": "d"})",
          R"({"mt": "SetClient", "usr": "u", "pwd": "************", "domain": "d"})" },
        { "{\n  \"password\" :\n  \"p w\"\n}", "{\n  \"password\" :\n  \"***\"\n}" },
        { R"({"mt":"X","text":"{\"pwd\":\"s3\",\"a\":1}"})", R"({"mt":"X","text":"{\"pwd\":\"**\",\"a\":1}"})" },
        { R"({"text":"{\"pwd\" : \"s\\\"t\", \"a\":\"b\"}"})", R"({"text":"{\"pwd\" : \"******\", \"a\":\"b\"}"})" },
        { R"(AppWebsocketRecvResult {"digest":"0a","SignalingServicePwd":"x\\y"})",
          R"(AppWebsocketRecvResult {"digest":"**","SignalingServicePwd":"****"})" },
        // An app service instance's passwords on the plugin socket.
        { R"({"instance":{"appPassword":"ap","dbPassword":"dp"}})",
          R"({"instance":{"appPassword":"**","dbPassword":"**"}})" },
        // Names as values, and members that only start like a secret one.
        { R"({"x":"pwd","y":"\"pwd\"","pwdX":"v"})", R"({"x":"pwd","y":"\"pwd\"","pwdX":"v"})" },
        // A nested value cut off where the line ends.
        { R"({"text":"{\"turnPwd\":\"abc)", R"({"text":"{\"turnPwd\":\"***)" },
    };
    for (const auto& c : cases) EXPECT_EQ(Redacted(c.in), c.out) << c.in;
}

// A secret of this run is blanked in every form a line may carry it in; the
// rest of the line stays, and once its holder is gone the text is ordinary
// text again.
// A character reference's name with a NUL right behind a known one ("&amp"
// then a NUL): looked up byte by byte, never read past the table's names.
TEST(LogRedact, ReferenceNamesWithBytesOfAnyKind)
{
    LogSecret held("svc-Secret-4711/for+the log");
    static const char bytes[] = "x &amp\0;ab &lt\0\0\0\0\0\0\0 &#x73;&#118;&#99;-Secret-4711&sol;for+the&#32;log y";
    const std::string piece(bytes, sizeof(bytes) - 1);
    std::string shown = Redacted(piece, true);
    ASSERT_EQ(shown.size(), piece.size());
    EXPECT_EQ(shown.substr(0, 22), piece.substr(0, 22));
    EXPECT_EQ(shown.find("Secret"), std::string::npos) << shown;
}

TEST(LogRedact, RegisteredSecretInEveryForm)
{
    std::string rest = " stays";
    std::string shown;
    {
        LogSecret secret("Pa$s w\"or/d!");
        const struct {
            const char* form;
            std::string line;
        } cases[] = {
            { "as it is", "start with Pa$s w\"or/d!" },
            { "escaped in JSON", R"({"x":"Pa$s w\"or/d!"})" },
            { "in an address", "GET /client/start.htm?servicePwd=Pa%24s%20w%22or%2Fd%21 HTTP/1.1" },
            { "in an address, lower-case", "?servicePwd=Pa%24s%20w%22or%2fd%21&x=1" },
            { "as a page's encodeURIComponent", "?servicePwd=Pa%24s%20w%22or%2Fd!" },
            { "form-encoded", "servicePwd=Pa%24s+w%22or%2Fd%21" },
            { "twice in a line", "Pa$s w\"or/d! and Pa$s w\"or/d!" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.form);
            std::string out = Redacted(c.line + rest);
            EXPECT_EQ(out.size(), c.line.size() + rest.size());
            EXPECT_EQ(out.find("or/d"), std::string::npos) << out;
            EXPECT_EQ(out.find("or%2"), std::string::npos) << out;
            EXPECT_EQ(out.find("Pa"), std::string::npos) << out;
            EXPECT_EQ(out.substr(out.size() - rest.size()), rest) << out;
        }
        // Something like it is not it.
        EXPECT_EQ(Redacted("Pa$s w\"or/e!"), "Pa$s w\"or/e!");
        // Another holder replaces what it held.
        LogSecret other("first-secret");
        other.Set("second-secret");
        EXPECT_EQ(Redacted("first-secret second-secret"), "first-secret *************");
    }
    EXPECT_EQ(Redacted("start with Pa$s w\"or/d!"), "start with Pa$s w\"or/d!");
}

// Every line of the process passes the blanking where it is written: the
// platform log's own calls, the debug sink's formats, and the hexdumps and
// packet traces, where a secret cut over two pieces (two reads of a socket)
// shows of neither more than a few characters.
TEST(LogRedact, EveryWayToTheLogIsBlanked)
{
    const char secret[] = "s3cr3t-Service-Pwd";
    LogSecret held(secret);
    IPaddr a, b;
    memset(&a, 0, sizeof(a));
    memset(&b, 0, sizeof(b));
    a.b[15] = 1;
    b.b[15] = 2;
    const std::string answer = std::string("HTTP/1.1 200 OK\r\n\r\n") + secret;
    const struct {
        const char* way;
        std::function<void()> log;
        std::vector<std::string> hidden;   // pieces that must not show
    } cases[] = {
        { "platform log line", [&] { ios_nslog_line((std::string("answer ") + secret).c_str()); }, { "s3cr3t" } },
        { "platform log format", [&] { ios_nslog("answer %s", secret); }, { "s3cr3t" } },
        { "debug sink, spaced JSON", [&] { debug->printf("recv {\"mt\": \"SetClient\", \"pwd\": \"pbx pw\"}"); },
          { "pbx pw" } },
        { "own format", [&] { debug->printf_own_format("answer %s", secret); }, { "s3cr3t" } },
        { "hexdump", [&] { debug->hexdump(answer.data(), (unsigned)answer.size()); }, { "s3cr3t", "Service" } },
        { "hexdump of two pieces",
          [&] {
              debug->hexdump(answer.data(), (unsigned)answer.size() - 8);
              debug->hexdump(answer.data() + answer.size() - 8, 8);
          },
          { "s3cr3t", "Servi", "ce-Pwd", "e-Pwd" } },
        { "packet trace",
          [&] {
              debug->packet_trace(nullptr, nullptr, &a, &b, 6, reinterpret_cast<const uint8*>(answer.data()),
                                  (unsigned)answer.size(), true, 0);
          },
          { "733363723374", "53657276696365" /* "s3cr3t" and "Service" in hex */ } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.way);
        StderrCapture capture;
        c.log();
        std::string text = capture.Text();
        ASSERT_FALSE(text.empty());
        // The characters of a hexdump's text column, joined over its lines.
        std::string joined;
        size_t at = 0;
        while ((at = text.find(" - ", at)) != std::string::npos) {
            size_t end = text.find('\n', at);
            const size_t column = at + 2 + 16 * 3 + 4 + 2;
            if (column < end) joined += text.substr(column, end - column);
            at = end;
        }
        for (const std::string& piece : c.hidden) {
            EXPECT_EQ(text.find(piece), std::string::npos) << piece << " in\n" << text;
            EXPECT_EQ(joined.find(piece), std::string::npos) << piece << " in\n" << joined;
        }
    }
}

// ------------------------------------------------------------------ the table

// Independent encoders: the forms in which the secrets reach a log.
std::string JsonString(const std::string& s, bool ascii)
{
    static const char hex[] = "0123456789abcdef";
    auto unit = [&](std::string* out, unsigned u) {
        *out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) *out += hex[(u >> shift) & 15];
    };
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        }
        else if (c < 0x20)
            unit(&out, c);
        else if (c < 0x80 || !ascii)
            out += (char)c;
        else {
            size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
            unsigned cp = c & (0xff >> (n + 1));
            for (size_t k = 1; k < n; k++) cp = cp << 6 | ((unsigned char)s[i + k] & 0x3f);
            i += n - 1;
            if (cp >= 0x10000) {
                unit(&out, 0xd800 + ((cp - 0x10000) >> 10));
                unit(&out, 0xdc00 + ((cp - 0x10000) & 0x3ff));
            }
            else
                unit(&out, cp);
        }
    }
    return out;
}

std::string Percent(const std::string& s, bool lower, bool form)
{
    const char* hex = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || strchr("-._~", c))
            out += (char)c;
        else if (c == ' ' && form)
            out += '+';
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string Base64(const std::string& s, bool urlSafe)
{
    const char* a = urlSafe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                            : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < s.size(); i += 3) {
        unsigned v = (unsigned char)s[i] << 16;
        if (i + 1 < s.size()) v |= (unsigned char)s[i + 1] << 8;
        if (i + 2 < s.size()) v |= (unsigned char)s[i + 2];
        for (size_t k = 0; k < 4; k++) out += i + k <= s.size() ? a[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// The code points of a UTF-8 text.
std::vector<unsigned> CodePoints(const std::string& s)
{
    std::vector<unsigned> out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        unsigned cp = n == 1 ? c : c & (0xff >> (n + 1));
        for (size_t k = 1; k < n && i + k < s.size(); k++) cp = cp << 6 | ((unsigned char)s[i + k] & 0x3f);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// Every character as a numeric character reference (decimal for ASCII, hex
// beyond), or (named) the ones HTML names by their name (one of the older
// ones without its ';'), other ASCII as it is.
std::string HtmlReferences(const std::string& s, bool named)
{
    const struct {
        unsigned cp;
        const char* name;
    } names[] = { { '"', "&quot;" }, { '&', "&amp;" }, { '<', "&lt;" },     { '/', "&sol;" },
                  { 0xe4, "&auml;" }, { 0xf6, "&ouml" }, { 0x20ac, "&euro;" },
                  { '\\', "&bsol;" } };
    std::string out;
    for (unsigned cp : CodePoints(s)) {
        char ref[16];
        snprintf(ref, sizeof(ref), cp < 0x80 ? "&#%u;" : "&#x%X;", cp);
        std::string spelled = ref;
        if (named) {
            if (cp < 0x80) spelled = std::string(1, (char)cp);
            for (const auto& n : names)
                if (n.cp == cp) spelled = n.name;
        }
        out += spelled;
    }
    return out;
}

std::string Utf16(const std::string& s, bool bigEndian)
{
    std::string out;
    auto unit = [&](unsigned u) {
        out += (char)(bigEndian ? u >> 8 : u & 0xff);
        out += (char)(bigEndian ? u & 0xff : u >> 8);
    };
    for (unsigned cp : CodePoints(s)) {
        if (cp >= 0x10000) {
            unit(0xd800 + ((cp - 0x10000) >> 10));
            unit(0xdc00 + ((cp - 0x10000) & 0x3ff));
        }
        else
            unit(cp);
    }
    return out;
}

// A masked websocket frame as a browser sends it, and as we send one to a
// server: the header, the mask and the payload under it.
std::string MaskedFrame(const std::string& payload, const uint8 key[4])
{
    std::string f(1, (char)0x81);
    if (payload.size() <= 125)
        f += (char)(0x80 | payload.size());
    else if (payload.size() <= 0xffff) {
        f += (char)(0x80 | 126);
        f += (char)(payload.size() >> 8);
        f += (char)payload.size();
    }
    else {
        f += (char)(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) f += (char)((uint64)payload.size() >> shift);
    }
    f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); i++) f += (char)(payload[i] ^ key[i & 3]);
    return f;
}

// The bytes that the hexdumps and packet traces of text show, joined over
// their lines (read from the hex, so that masked bytes come back exactly),
// and the text of the other lines.
std::string ShownBytes(const std::string& text)
{
    std::string bytes;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        size_t open = text.find("] ", at);
        std::string line = open != std::string::npos && open < end ? text.substr(open + 2, end - open - 2) : "";
        at = end + 1;
        std::string rest = line.compare(0, 6, "      ") == 0 ? line.substr(6) : "";
        if (rest.size() > 11 && rest.find_first_not_of("0123456789ABCDEF") == 8 && rest.compare(8, 3, " - ") == 0) {
            for (size_t i = 0; i < 16; i++) {
                size_t col = 16 + 3 * i + i / 4 + 1;
                if (col + 2 > line.size() || line[col] == ' ') break;
                bytes += (char)std::stoi(line.substr(col, 2), nullptr, 16);
            }
        }
        else if (!rest.empty() && rest.find_first_not_of("0123456789abcdef") == std::string::npos) {
            for (size_t i = 0; i + 1 < rest.size(); i += 2) bytes += (char)std::stoi(rest.substr(i, 2), nullptr, 16);
        }
        else if (line.compare(0, 5, "PCAP ") != 0)
            bytes += line;
    }
    return bytes;
}

struct TableSecret {
    const char* name;
    std::string text;      // what the form encodes
    std::string hidden;    // what must not show of it
    bool registered;       // held by the log; else found by its place in an address
};

struct TableForm {
    const char* name;
    std::function<std::string(const std::string&)> encode;
    bool needsRegistered;  // a form that only a registered secret is found in
    // Found by reading the bytes only: a character may be spelled in many
    // ways, so no form of it is looked for under a mask whose frame header
    // the log did not see.
    bool readingOnly = false;
};

// Whether shown holds a run of the form's bytes long enough to mean
// something: eight bytes, or the whole of a shorter one. A cut between two
// reads may leave a few bytes on either side.
std::string Leak(const std::string& shown, const std::string& hidden, size_t run = 8)
{
    size_t n = std::min<size_t>(run, hidden.size());
    for (size_t i = 0; i + n <= hidden.size(); i++)
        if (shown.find(hidden.substr(i, n)) != std::string::npos) return hidden.substr(i, n);
    return "";
}

// Every secret the log knows of, in every form a log may carry it, on every
// way a log takes: text lines, hexdumps (whole, or of two reads that cut
// the secret), packet traces, and masked websocket frames (sent whole,
// received over two reads of which the second has no header, behind an
// upgrade's answer and another frame, with a 16- and a 64-bit length). A
// socket's dumps follow its stream's frames from read to read, so there a
// frame's rest is read under its mask, and an address in it is found too.
TEST(LogRedact, EverySecretInEveryFormOnEveryWay)
{
    // A run credential stands for any secret a holder adds: one LogSecret.
    LogSecret service("svc-Secret-4711/for+the log"), code("0f3c9a1b2d4e5f60718293a4b5c6d7e8"),
        pbx("pbx \"P\xc3\xa4\\ss/w\xc3\xb6rd\xe2\x82\xac\xf0\x9f\x98\x80 9"), run("run-Credential-1f2e3d4c5b6a");
    const TableSecret secrets[] = {
        { "service password", "svc-Secret-4711/for+the log", "svc-Secret-4711/for+the log", true },
        { "start code", "0f3c9a1b2d4e5f60718293a4b5c6d7e8", "0f3c9a1b2d4e5f60718293a4b5c6d7e8", true },
        { "non-ASCII PBX password with quote and backslash", "pbx \"P\xc3\xa4\\ss/w\xc3\xb6rd\xe2\x82\xac\xf0\x9f\x98\x80 9",
          "pbx \"P\xc3\xa4\\ss/w\xc3\xb6rd\xe2\x82\xac\xf0\x9f\x98\x80 9", true },
        { "run credential", "run-Credential-1f2e3d4c5b6a", "run-Credential-1f2e3d4c5b6a", true },
        { "user information of an address", "https://alice:Url-Secret-7734@evil.example/steal.htm", "Url-Secret-7734",
          false },
        { "password parameter of an address", "https://pbx.example/login?user=alice&password=Query-Secret-8852&x=1",
          "Query-Secret-8852", false },
    };
    const TableForm forms[] = {
        { "plain", [](const std::string& s) { return "note " + s; }, false },
        { "JSON as a page writes it",
          [](const std::string& s) { return R"({"mt":"Note","text":")" + JsonString(s, false) + R"("})"; }, false },
        { "JSON with ASCII escapes",
          [](const std::string& s) { return R"({"mt":"Note","text":")" + JsonString(s, true) + R"("})"; }, false },
        { "JSON carried in a JSON string",
          [](const std::string& s) {
              return R"({"mt":"Wrap","text":")" + JsonString(R"({"text":")" + JsonString(s, true) + R"("})", false) +
                     R"("})";
          },
          false },
        { "percent-encoded", [](const std::string& s) { return "GET /x?next=" + Percent(s, false, false) + " HTTP/1.1"; },
          false },
        { "percent-encoded, lower case", [](const std::string& s) { return "?next=" + Percent(s, true, false); },
          false },
        { "form-encoded", [](const std::string& s) { return "note=" + Percent(s, false, true) + "&a=1"; }, false },
        { "base64", [](const std::string& s) { return "blob " + Base64(s, false) + " end"; }, true },
        { "base64 behind a user name", [](const std::string& s) { return "Basic " + Base64("log:" + s, false); },
          true },
        { "base64url, two bytes in", [](const std::string& s) { return "t=" + Base64("ab" + s, true); }, true },
        { "HTML numeric references",
          [](const std::string& s) { return "<p title=\"" + HtmlReferences(s, false) + "\">x</p>"; }, false, true },
        { "HTML named references", [](const std::string& s) { return "<p>" + HtmlReferences(s, true) + "</p>"; },
          false, true },
        { "UTF-16LE", [](const std::string& s) { return "note" + Utf16("{\"text\":\"" + s + "\"}", false); }, false },
        { "UTF-16BE, odd alignment",
          [](const std::string& s) { return "note " + Utf16("{\"text\":\"" + s + "\"}", true); }, false },
    };
    const uint8 key[4] = { 0x5a, 0xc3, 0x17, 0xe8 };
    const std::string rest = " stays";
    const std::string upgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
    const std::string padding(150, '.');

    // A credential known only by its place in an address is found where the
    // address can be read: the rest of it in a second read, or in base64,
    // carries nothing that says what it is.
    struct Way {
        const char* name;
        bool masked;            // the payload is under the mask
        size_t before;          // payload bytes before the carrier
        bool cut;               // two reads, cut in the middle of the secret
        bool needsRegistered;
        std::function<std::string(const std::string&)> wrap;   // the carrier as the bytes that pass
        bool stream = false;    // the reads are pieces of one stream that the blanking follows
    };
    const auto same = [](const std::string& c) { return c; };
    const Way ways[] = {
        { "log line", false, 0, false, false, same },
        { "hexdump, cut into lines", false, 0, false, false, same },
        { "hexdump of two reads", false, 0, true, true, same },
        { "packet trace", false, 0, false, false, same },
        { "masked frame sent", true, 0, false, false, [&](const std::string& c) { return MaskedFrame(c, key); } },
        { "masked frame over two reads", true, 0, true, true,
          [&](const std::string& c) { return MaskedFrame(c, key); } },
        { "masked frame over two reads of a stream", true, 0, true, false,
          [&](const std::string& c) { return MaskedFrame(c, key); }, true },
        { "masked frames behind an upgrade over two reads of a stream", true, 0, true, false,
          [&](const std::string& c) { return upgrade + MaskedFrame("{\"mt\":\"Ping\"}", key) + MaskedFrame(c, key); },
          true },
        { "masked frame behind an upgrade and a frame", true, 0, false, false,
          [&](const std::string& c) { return upgrade + MaskedFrame("{\"mt\":\"Ping\"}", key) + MaskedFrame(c, key); } },
        { "masked frame, 16-bit length", true, padding.size(), false, false,
          [&](const std::string& c) { return MaskedFrame(padding + c, key); } },
        { "masked frame, 64-bit length", true, 70000, false, false,
          [&](const std::string& c) { return MaskedFrame(std::string(70000, ' ') + c, key); } },
    };
    IPaddr a, b;
    memset(&a, 0, sizeof(a));
    memset(&b, 0, sizeof(b));
    a.b[10] = b.b[10] = a.b[11] = b.b[11] = 0xff;
    a.b[12] = b.b[12] = 127;
    a.b[15] = 1;
    b.b[15] = 2;

    for (const TableSecret& secret : secrets)
        for (const TableForm& form : forms) {
            if (form.needsRegistered && !secret.registered) continue;
            const std::string carrier = form.encode(secret.text) + rest;
            // What the form makes of the part that must not show: the
            // encoded secret without the form's fixed text around it.
            std::string spelled = form.encode(secret.hidden);
            {
                const std::string empty = form.encode("");
                size_t same = 0;
                while (same < empty.size() && same < spelled.size() && empty[same] == spelled[same]) same++;
                size_t tail = 0;
                while (tail < empty.size() - same && tail < spelled.size() - same &&
                       empty[empty.size() - 1 - tail] == spelled[spelled.size() - 1 - tail])
                    tail++;
                spelled = spelled.substr(same, spelled.size() - same - tail);
            }
            // The credential of an address is found by its place; a form
            // that spells all of the address spells it too.
            const std::string hidden = secret.registered ? spelled : secret.hidden;
            if (carrier.find(hidden) == std::string::npos && carrier.find(spelled) == std::string::npos) continue;
            for (const Way& way : ways) {
                if (way.needsRegistered && !secret.registered) continue;
                if (form.readingOnly && way.masked && way.cut && !way.stream) continue;
                // A text line ends at its first NUL.
                if (!strcmp(way.name, "log line") && form.encode("x").find('\0') != std::string::npos) continue;
                SCOPED_TRACE(std::string(secret.name) + " / " + form.name + " / " + way.name);
                const std::string bytes = way.wrap(carrier);
                // The cut: in the middle of the secret as it passes.
                size_t cut = 0;
                if (way.cut) {
                    const std::string& cutIn = carrier.find(hidden) != std::string::npos ? hidden : spelled;
                    cut = bytes.size() - carrier.size() + carrier.find(cutIn) + cutIn.size() / 2;
                }
                StderrCapture capture;
                if (!strcmp(way.name, "log line"))
                    ios_nslog_line(bytes.c_str());
                else if (!strcmp(way.name, "packet trace"))
                    debug->packet_trace(nullptr, nullptr, &a, &b, 6, reinterpret_cast<const uint8*>(bytes.data()),
                                        (unsigned)bytes.size(), true, 0);
                else if (way.stream) {
                    LogStream stream;
                    for (std::string piece : { bytes.substr(0, cut), bytes.substr(cut) }) {
                        log_redact_stream(&stream, reinterpret_cast<uint8*>(&piece[0]), piece.size());
                        debug->hexdump(piece.data(), (unsigned)piece.size());
                    }
                }
                else if (cut) {
                    debug->hexdump(bytes.data(), (unsigned)cut);
                    debug->hexdump(bytes.data() + cut, (unsigned)(bytes.size() - cut));
                }
                else
                    debug->hexdump(bytes.data(), (unsigned)bytes.size());
                std::string shown = ShownBytes(capture.Text());
                if (!strcmp(way.name, "packet trace")) shown = shown.substr(shown.size() - bytes.size());
                ASSERT_EQ(shown.size(), bytes.size());
                if (way.masked) {
                    // Read as the receiver reads it: under the mask.
                    size_t payload = bytes.size() - carrier.size() - way.before;
                    for (size_t i = payload; i < shown.size(); i++) shown[i] ^= key[(i - payload) & 3];
                }
                // Sixteen bytes of a spelled address's credential: shorter runs
                // of character references stand for other characters too.
                for (const std::string& h : { hidden, spelled }) {
                    std::string leak = Leak(shown, h, h == hidden ? 8 : 16);
                    EXPECT_EQ(leak, "") << "shows \"" << leak << "\" of " << h << " in "
                                        << shown.substr(shown.size() - std::min<size_t>(shown.size(), 300));
                }
                EXPECT_EQ(shown.substr(shown.size() - rest.size()), rest);
            }
        }
}


// A websocket frame: b0 with its FIN, RSV1 and opcode bits; masked with a
// key of zeros, so that its payload stands as it is in the bytes.
std::string Frame(uint8 b0, bool masked, const std::string& payload)
{
    std::string f(1, (char)b0);
    f += (char)((masked ? 0x80 : 0) | payload.size());
    if (masked) f += std::string(4, '\0');
    return f + payload;
}

// What the log cannot read it shows by length only (a compressed frame, a
// body under a content or transfer coding), and a message's secret cut
// between two of its frames is found in both. Frames come whole and in two
// reads cut at the second frame (inside its header and behind it); coded
// bodies whole, seven bytes and one byte at a time.
TEST(LogRedact, FramesAndCodedBodiesOfAStream)
{
    const std::string secret = "svc-Secret-4711/for+the log";
    LogSecret held(secret);
    const std::string coded(40, 'Z');   // bytes only a decoder could read
    const std::string upgrade = "GET /x HTTP/1.1\r\nUpgrade: websocket\r\n\r\n";
    const std::string accepted = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
    const std::string plain = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
    const std::string first = "{\"text\":\"note " + secret.substr(0, 13), rest = secret.substr(13) + " stays\"}";
    struct Case {
        const char* name;
        std::string stream;
        const char* shows;   // what stays readable
        std::string cutAt = std::string();   // frames: where the second read begins
    } cases[] = {
        { "a browser's message over two frames",
          upgrade + Frame(0x01, true, first) + Frame(0x80, true, rest), "stays" },
        { "a server's message over two frames", accepted + Frame(0x01, false, first) + Frame(0x80, false, rest),
          "stays" },
        { "a ping between the two frames",
          upgrade + Frame(0x01, true, first) + Frame(0x89, true, "ping") + Frame(0x80, true, rest), "ping" },
        { "a message over three frames", accepted + Frame(0x01, false, first.substr(0, 16)) +
                                             Frame(0x00, false, first.substr(16)) + Frame(0x80, false, rest),
          "stays" },
        { "a message's parts in the plugin messages that carry them",
          std::string(12, '\x01') + first + std::string(12, '\x02') + rest, "stays" },
        { "a browser's compressed message", upgrade + Frame(0xc1, true, coded) + Frame(0x81, true, "after"),
          "after", coded },
        { "a server's compressed message over two frames",
          accepted + Frame(0x41, false, coded) + Frame(0x80, false, coded) + Frame(0x81, false, "after"), "after",
          coded + Frame(0x81, false, "after") },
        { "a gzip body by its length", head + "Content-Encoding: gzip\r\nContent-Length: 40\r\n\r\n" + coded + plain,
          "hello" },
        { "a deflate body in chunks", head + "Content-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n\r\n"
                                            "14\r\n" + coded.substr(0, 20) + "\r\n14;x=1\r\n" + coded.substr(20) +
                                            "\r\n0\r\n\r\n" + plain,
          "hello" },
        { "a transfer coding before chunked",
          head + "Transfer-Encoding: gzip, chunked\r\n\r\n28\r\n" + coded + "\r\n0\r\nT: 1\r\n\r\n" + plain, "hello" },
        { "a coded body that ends with the stream", head + "content-encoding: br\r\n\r\n" + coded + "hello", "" },
        { "a coded request body", "POST /x HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 40\r\n\r\n" + coded +
                                      "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n",
          "Host: h" },
        // What a plugin's connection makes of an answer: its messages'
        // headers stand between the parts of the body.
        { "a gzip body between the headers of the messages that carry it",
          std::string(12, '\x01') + head + "Content-Encoding: gzip\r\nContent-Length: 40\r\n\r\n" + std::string(12, '\x01') +
              coded.substr(0, 20) + std::string(12, '\x02') + coded.substr(20) + std::string(12, '\x03') + plain,
          "hello" },
    };
    for (const Case& c : cases) {
        const std::string cutAt = c.stream.find(rest) != std::string::npos ? rest : c.cutAt;
        bool frames = !cutAt.empty();
        size_t second = frames ? c.stream.rfind(cutAt) : 0;
        std::vector<std::vector<size_t>> reads = { { c.stream.size() } };
        if (frames)
            reads.insert(reads.end(), { { second - 1, c.stream.size() - second + 1 }, { second, c.stream.size() - second } });
        else
            for (size_t step : { 7, 1 }) {
                reads.emplace_back();
                for (size_t at = 0; at < c.stream.size(); at += step)
                    reads.back().push_back(std::min(step, c.stream.size() - at));
            }
        for (const std::vector<size_t>& sizes : reads) {
            SCOPED_TRACE(std::string(c.name) + ", first read " + std::to_string(sizes[0]) + " bytes");
            LogStream stream;
            std::string shown;
            size_t at = 0;
            for (size_t n : sizes) {
                std::string piece = c.stream.substr(at, n);
                log_redact_stream(&stream, reinterpret_cast<uint8*>(&piece[0]), piece.size());
                shown += piece;
                at += n;
            }
            ASSERT_EQ(shown.size(), c.stream.size());
            EXPECT_EQ(Leak(shown, secret), "") << shown;
            EXPECT_EQ(shown.find('Z'), std::string::npos) << shown;
            EXPECT_NE(shown.find(c.shows), std::string::npos) << shown;
        }
    }
}


// A credential known only by its place ("password=" in an address) in a
// page or message carried as UTF-16, in either byte order and at either
// alignment, with letters past Latin-1 in it: Cyrillic ones whose low byte
// is a control character, which a reading in the other byte order takes for
// the end of the value. As a log line cannot hold the NULs, the hexdumps
// show it: whole, and over two reads of a socket cut in the value.
TEST(LogRedact, Utf16ParameterPastLatin1)
{
    // "Q", U+0410, "x", U+041F, "y", U+0411, "z-8852" and two more past Latin-1.
    const std::string value = "Q\xd0\x90x\xd0\x9fy\xd0\x91z-8852\xd0\x96\xe2\x82\xac";
    const std::string address = "https://pbx.example/login?user=alice&password=" + value + "&x=1";
    for (bool bigEndian : { false, true })
        for (const char* before : { "note", "note " }) {
            const std::string bytes = before + Utf16(address, bigEndian) + Utf16(" stays", bigEndian);
            const std::string hidden = Utf16(value, bigEndian);
            for (bool cut : { false, true }) {
                SCOPED_TRACE(std::string(bigEndian ? "UTF-16BE" : "UTF-16LE") + (strlen(before) & 1 ? " odd" : "") +
                             (cut ? ", two reads" : ""));
                StderrCapture capture;
                if (cut) {
                    // Two reads of a socket, its stream followed from one
                    // to the next.
                    size_t at = bytes.find(hidden) + hidden.size() / 2;
                    LogStream stream;
                    for (std::string piece : { bytes.substr(0, at), bytes.substr(at) }) {
                        log_redact_stream(&stream, reinterpret_cast<uint8*>(&piece[0]), piece.size());
                        debug->hexdump(piece.data(), (unsigned)piece.size());
                    }
                }
                else
                    debug->hexdump(bytes.data(), (unsigned)bytes.size());
                std::string shown = ShownBytes(capture.Text());
                ASSERT_EQ(shown.size(), bytes.size());
                // Four bytes are two characters: a cut may leave that much.
                EXPECT_EQ(Leak(shown, hidden, cut ? 6 : 4), "") << ::testing::PrintToString(shown);
                EXPECT_NE(shown.find(Utf16(" stays", bigEndian)), std::string::npos) << ::testing::PrintToString(shown);
            }
        }
}

// Where in shown a secret stands under some websocket mask (any four-byte
// key repeated), judged on its first and its last twelve bytes as a reader
// of a log would: four of them give the key, eight must match under it.
size_t UnderSomeMask(const std::string& shown, const std::string& secret)
{
    const size_t run = 12;
    for (size_t from : { (size_t)0, secret.size() - run }) {
        const uint8* h = reinterpret_cast<const uint8*>(secret.data()) + from;
        const uint8* b = reinterpret_cast<const uint8*>(shown.data());
        for (size_t at = 0; at + run <= shown.size(); at++) {
            uint8 key[4];
            for (size_t j = 0; j < 4; j++) key[j] = b[at + j] ^ h[j];
            size_t i = 4;
            while (i < run && (uint8)(b[at + i] ^ key[i & 3]) == h[i]) i++;
            if (i == run) return at;
        }
    }
    return std::string::npos;
}

// A browser's websocket to a PBX app through the app proxy, as the sockets
// read and send it: the upgrade request, then masked messages that hold a
// secret of this run in a member the rules blank by its name and in the
// text of another (so that a run of blanked bytes stands right before it),
// each under its own key, one of them behind a ping. The proxy takes the
// browser's bytes as they come and hands them on: the web server's socket
// reads them, and passes each read on to the proxy in a message of its own
// (a 12-byte header, then the bytes, sent one after the other); the proxy
// sends them on to the PBX as they are. Each of these streams is fed to the
// blanking in every split the reads may make of the browser's bytes: cut
// once at every byte, and in pieces of every size up to 64 bytes (a frame
// header cut between reads, a frame's rest read behind a blanked value, the
// mask running across reads, a message header inside a frame). Neither
// secret shows under its mask in any of them.
TEST(LogRedact, MaskedFramesInEverySplitOfAStream)
{
    const std::string service = "svc-Secret-4711-for-the-log-test", run = "Vq3ZkT8mRw2LpX7nHc4JfB9sDy6GtA5e";
    LogSecret heldService(service), heldRun(run);
    auto message = [](const std::string& s) {
        return "{\"mt\":\"SetClient\",\"pwd\":\"" + s + "\",\"password\":\"" + s + "\",\"text\":\"note " + s +
               " stays\"}";
    };
    const uint8 keys[][4] = { { 0x5a, 0xc3, 0x17, 0xe8 }, { 0x81, 0x7e, 0x00, 0x2a }, { 0x2a, 0x2a, 0x2a, 0x2a } };
    const std::string upgrade = "GET /appproxy/ext/127.0.0.1:40123/ws HTTP/1.1\r\nHost: localhost:10008\r\n"
                                "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    std::string ping = MaskedFrame("ping", keys[1]);
    ping[0] = (char)0x89;
    const struct {
        const char* name;
        std::string stream;
    } streams[] = {
        { "behind the upgrade", upgrade + MaskedFrame(message(service), keys[0]) + MaskedFrame(message(run), keys[1]) },
        { "behind a ping", upgrade + MaskedFrame(message(run), keys[0]) + ping + MaskedFrame(message(run), keys[2]) },
        { "frames only", MaskedFrame(message(run), keys[1]) + MaskedFrame(message(service), keys[0]) +
                             MaskedFrame(message(run), keys[0]) },
    };
    // The header of the message that passes one read on (connection 5,
    // its type, no parameter, the read's length).
    auto messageHeader = [](size_t n) {
        std::string h = { 0, 0, 0, 5, 0, 12, 0, 0, 0, 0 };
        h += (char)(n >> 8);
        h += (char)n;
        return h;
    };
    size_t failures = 0;
    for (const auto& s : streams) {
        const std::string& stream = s.stream;
        std::vector<std::vector<size_t>> splits;
        for (size_t cut = 1; cut < stream.size(); cut++) splits.push_back({ cut, stream.size() - cut });
        for (size_t size = 1; size <= 64; size++) {
            splits.emplace_back();
            for (size_t at = 0; at < stream.size(); at += size) splits.back().push_back(std::min(size, stream.size() - at));
        }
        for (bool inMessages : { false, true }) {
            for (const std::vector<size_t>& sizes : splits) {
                // The pieces the log sees: the reads, or each read behind
                // the header of the message that carries it.
                std::vector<std::string> pieces;
                size_t at = 0;
                for (size_t n : sizes) {
                    if (inMessages) pieces.push_back(messageHeader(n));
                    pieces.push_back(stream.substr(at, n));
                    at += n;
                }
                LogStream state;
                if (inMessages) state.messageHeader = 12;
                std::string shown;
                for (std::string& piece : pieces) {
                    log_redact_stream(&state, reinterpret_cast<uint8*>(&piece[0]), piece.size());
                    shown += piece;
                }
                for (const std::string& secret : { service, run }) {
                    size_t found = UnderSomeMask(shown, secret);
                    if (found == std::string::npos) found = shown.find(secret.substr(0, 12));
                    if (found == std::string::npos) continue;
                    // A few of the splits that let a secret through.
                    if (failures++ < 6)
                        ADD_FAILURE() << s.name << (inMessages ? ", in the messages that carry its reads" : "")
                                      << ": reads of " << sizes[0] << (sizes.size() > 2 ? " each" : "") << ", "
                                      << sizes.size() << " reads: the " << (secret == run ? "run" : "service")
                                      << " secret under a mask at " << found << " of " << shown.size() << ": "
                                      << ::testing::PrintToString(shown.substr(found > 24 ? found - 24 : 0, 48));
                }
            }
        }
    }
    EXPECT_EQ(failures, 0u);
}

}  // namespace
