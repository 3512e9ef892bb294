// The web view's file and script helpers: Base64 both ways, file names from
// outside, console lines, posted blobs, the stored certificate and the
// string literals the blob script is composed with (read back by python3).
#include "bridge/webview/web_view_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "bridge/webview/web_view_priming.h"
#include "tests/network/tls_test_support.h"

using namespace webview;

namespace {

TEST(WebViewFiles, Base64RoundTripsEveryLength)
{
    std::string bytes;
    for (int n = 0; n < 70; n++) {
        std::string enc = encodeBase64WithData(bytes);
        EXPECT_EQ(enc.size(), (bytes.size() + 2) / 3 * 4);
        auto dec = decodeBase64WithString(enc);
        ASSERT_TRUE(dec.has_value()) << enc;
        EXPECT_EQ(*dec, bytes);
        EXPECT_EQ(decodeBase64IgnoringUnknown(enc), bytes);
        bytes += char(n * 37 + 200);
    }
    EXPECT_EQ(encodeBase64WithData(""), "");
}

TEST(WebViewFiles, Base64StrictDecoding)
{
    struct Case {
        const char* text;
        const char* decoded;  // nullptr: refused
    } cases[] = {
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {" T W\tE=\r\n", "Ma"},           // blanks skipped
        {"TQ==\n", "M"},
        {"\fTWFu\n TWFu", "ManMan"},
        {"", ""},
        {"TWF", nullptr},                  // an unfinished group
        {"T===", nullptr},                 // "=" in the second place
        {"=QQQ", nullptr},
        {"TQ=A", nullptr},                 // padding then data
        {"TQ==TWFu", nullptr},             // data after the padded group
        {"TW-u", nullptr},                 // outside the alphabet
        {"TWFu\v", nullptr},               // vertical tab is not skipped
    };
    for (const Case& c : cases) {
        auto out = decodeBase64WithString(c.text);
        if (!c.decoded) {
            EXPECT_FALSE(out.has_value()) << c.text;
        }
        else {
            ASSERT_TRUE(out.has_value()) << c.text;
            EXPECT_EQ(*out, c.decoded) << c.text;
        }
    }
    // The lenient form for posted data skips what it does not know.
    EXPECT_EQ(decodeBase64IgnoringUnknown("T-W!F u"), "Man");
    EXPECT_EQ(decodeBase64IgnoringUnknown("TQ==garbage"), "M");
}

TEST(WebViewFiles, FileNamesFromOutside)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"x'y/../z.ics", "z.ics"},
        {"../../etc/passwd", "passwd"},
        {"/abs/path/", "path"},
        {"a\nb\x01\x7f.txt", "ab.txt"},
        {"", "download"},
        {".", "download"},
        {"..", "download"},
        {"dir/..", "download"},
        {"/", "download"},
        {"\r\n", "download"},
        {"na me;x.ics", "na me;x.ics"},
        {"\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"},
    };
    for (const Case& c : cases) EXPECT_EQ(safeFileName(c.in), c.out) << c.in;

    EXPECT_EQ(lastPathComponentOfUrl("https://pbx/doc/report%20final.pdf?x=1#y"), "report final.pdf");
    EXPECT_EQ(lastPathComponentOfUrl("https://pbx"), "");
    EXPECT_EQ(lastPathComponentOfUrl("https://pbx/a/b/"), "b");
}

TEST(WebViewFiles, ConsoleLines)
{
    struct Case {
        const char* body;
        bool logBrowser;
        const char* line;  // nullptr: dropped
    } cases[] = {
        {"0 (https://localhost/app/main.js:12:5) boom", false, "(main.js,12) boom"},
        // The stack forms of the engines, as the console script leaves them.
        {"0 (global code@https://localhost:10009/app/main.js:12:5) boom", false, "(main.js,12) boom"},
        {"0 (at https://127.0.0.1:4000/app/main.js:12:5) boom", false, "(main.js,12) boom"},
        {"1 (https://h/a/b/c.js:7:1) careful", false, "(c.js,7) careful"},
        {"2 (x.js:3:4) note", false, "(x.js,3) note"},
        {"3 (https://h/app/main.js:1:1) chatter", false, nullptr},
        {"3 (https://h/app/main.js:1:1) chatter", true, "(main.js,1) chatter"},
        {"0 (main.js) boom", false, "(,) boom"},                 // no colons
        {"0 (https://h/x.js:9:1) (a) b", false, "(x.js,9) (a) b"},  // the first ")" closes the location
        {"0 (https://h/x.js:9:1) ", false, nullptr},             // ")" among the last two characters
        {"", false, nullptr},
        {"0 ", false, nullptr},
    };
    for (const Case& c : cases) {
        auto line = consoleLogLine(c.body, c.logBrowser);
        if (!c.line) {
            EXPECT_FALSE(line.has_value()) << c.body;
        }
        else {
            ASSERT_TRUE(line.has_value()) << c.body;
            EXPECT_EQ(*line, c.line) << c.body;
        }
    }
}

TEST(WebViewFiles, PostedBlobs)
{
    auto b = parsePostedBlob("text/calendar:x'y/../z.ics;data:text/calendar;base64,QkVHSU46VkNBTEVOREFS");
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->fileName, "x'y/../z.ics");
    EXPECT_EQ(b->data, "BEGIN:VCALENDAR");
    // A MIME type with parameters: the first ":" still separates the name.
    b = parsePostedBlob("text/plain; charset=utf-8:a.txt;data:text/plain;base64,aGk=");
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->fileName, "a.txt");
    EXPECT_EQ(b->data, "hi");
    // Without ";base64," the whole rest is decoded, unknown characters skipped.
    b = parsePostedBlob("t:n;aGk=");
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->data, "hi");
    EXPECT_FALSE(parsePostedBlob("no colon here").has_value());
    EXPECT_FALSE(parsePostedBlob("text/plain:name without semicolon").has_value());
}

TEST(WebViewFiles, ProtectedWrite)
{
    tlstest::TempDir dir;
    std::string error;
    ASSERT_TRUE(writeProtectedFile(dir.File("Downloads"), "a.txt", "one", &error)) << error;
    chmod(dir.File("Downloads/a.txt").c_str(), 0644);
    ASSERT_TRUE(writeProtectedFile(dir.File("Downloads"), "a.txt", "two", &error)) << error;
    struct stat st;
    ASSERT_EQ(stat(dir.File("Downloads/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(tlstest::ReadFile(dir.File("Downloads/a.txt")), "two");
    // A folder that cannot be made fails with the system's text.
    tlstest::WriteFile(dir.File("plain"), "x");
    EXPECT_FALSE(writeProtectedFile(dir.File("plain/Downloads"), "a.txt", "x", &error));
    EXPECT_FALSE(error.empty());
}

// python3 reads every literal back as the text it was made from: a quote
// or a line break in a file name cannot end the string.
TEST(WebViewFiles, ScriptLiteralsReadBackByPython)
{
    if (tlstest::RunCommand("python3 -c 1") != 0) GTEST_SKIP() << "python3 is not installed";
    const char* texts[] = {"x'y/../z.ics", "a\"b\\c", "line\nbreak\r\t", "\x01\x1f\x7f", "</script><b>",
                           "\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80", "'); alert(1); ('"};
    tlstest::TempDir dir;
    std::string script = "import json,sys\nwant=json.load(open(sys.argv[1]))\n";
    std::string literals = "[";
    std::string hexes = "[";
    for (const char* t : texts) {
        if (literals.size() > 1) literals += ",", hexes += ",";
        literals += scriptStringLiteral(t);
        std::string hex;
        for (unsigned char c : std::string(t)) {
            char b[3];
            snprintf(b, sizeof b, "%02x", c);
            hex += b;
        }
        hexes += "\"" + hex + "\"";
    }
    literals += "]";
    hexes += "]";
    tlstest::WriteFile(dir.File("lit.json"), literals);
    tlstest::WriteFile(dir.File("hex.json"), hexes);
    tlstest::WriteFile(dir.File("check.py"),
                       "import json,sys\n"
                       "lit=json.load(open(sys.argv[1],encoding='utf-8'))\n"
                       "hexes=json.load(open(sys.argv[2]))\n"
                       "for l,h in zip(lit,hexes):\n"
                       "  assert l.encode('utf-8')==bytes.fromhex(h),(l,h)\n"
                       "print('same',len(lit))\n");
    std::string out;
    EXPECT_EQ(tlstest::RunCommand("python3 " + dir.File("check.py") + " " + dir.File("lit.json") + " " +
                                      dir.File("hex.json"),
                                  &out),
              0)
        << out;
    EXPECT_NE(out.find("same 7"), std::string::npos) << out;
    // The blob script carries them as literals only.
    std::string s = composeBlobDownloadScript("blob:https://h/1", "x'y\"z", "text/plain");
    EXPECT_NE(s.find("var fileName = \"x'y\\\"z\";"), std::string::npos);
    EXPECT_EQ(s.substr(s.size() - 7), "\nnull;\n");  // evaluates to no promise
}

TEST(WebViewFiles, StoredCertificate)
{
    if (!tlstest::HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
    const tlstest::TestPki& pki = tlstest::Pki();
    ASSERT_TRUE(pki.ok);
    std::string der;
    ASSERT_EQ(tlstest::RunCommand("openssl x509 -in " + pki.Path("self.pem") + " -outform DER -out " +
                                  pki.Path("self.der")),
              0);
    der = tlstest::ReadFile(pki.Path("self.der"));
    ASSERT_FALSE(der.empty());
    // Base64 of the PEM text, of the PEM with the key after it, of the DER.
    auto a = storedCertificateDer(encodeBase64WithData(pki.selfCert));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, der);
    auto b = storedCertificateDer(encodeBase64WithData(pki.selfCert + pki.selfKey));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*b, der);
    auto c = storedCertificateDer(encodeBase64WithData(der));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(*c, der);
    EXPECT_FALSE(storedCertificateDer("not base64!").has_value());
    EXPECT_FALSE(storedCertificateDer(encodeBase64WithData("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")).has_value());
    EXPECT_FALSE(storedCertificateDer(encodeBase64WithData(der.substr(0, der.size() - 1))).has_value());
}

}  // namespace

namespace {

// The console script in a real script engine (node's, the one chromium
// has): levels, the format rules, assert, the error listener, and a second
// injection that keeps the page's first console.
TEST(WebViewFiles, ConsoleScriptInNode)
{
    if (tlstest::RunCommand("node -e 0") != 0) GTEST_SKIP() << "node is not installed";
    tlstest::TempDir dir;
    tlstest::WriteFile(dir.File("console.js"), webview::kConsoleScript);
    tlstest::WriteFile(dir.File("run.js"), R"JS(
const fs = require('fs');
const script = fs.readFileSync(process.argv[2], 'utf8');
const posted = [];
const listeners = {};
const calls = [];
const pageConsole = {};
['log', 'trace', 'debug', 'info', 'warn', 'error', 'assert'].forEach(function(n) {
  pageConsole[n] = function() { calls.push(n); };
});
globalThis.window = globalThis;
globalThis.console = pageConsole;
window.webkit = { messageHandlers: { console_message_: { postMessage: function(m) { posted.push(m); } } } };
window.addEventListener = function(n, f) { listeners[n] = f; };
eval(script);
console.assert(false, '%s items', 3);
console.assert(true, 'never');
console.assert(0);
console.log('plain');
console.warn('a %d b %% c', 5, 'extra', {x: 1});
console.error({k: [1, 2]});
console.info('%s and %s', 'one');
console.debug(undefined, null);
console.trace('x%');
listeners.error({filename: 'https://h/app/main.js', lineno: 12, colno: 5, message: 'boom'});
eval(script);
console.log('again');
const out = posted.map(function(m) { return m.replace(/^(\d) \([^)]*\) /, '$1 (L) '); });
process.stdout.write(JSON.stringify({out: out, raw: posted, calls: calls, custom: console.custom === true,
  saved: window.custom_saved_console_ === pageConsole}));
)JS");
    std::string out;
    ASSERT_EQ(tlstest::RunCommand("node " + dir.File("run.js") + " " + dir.File("console.js") + " > " +
                                  dir.File("out.json")),
              0);
    tlstest::WriteFile(dir.File("check.py"), R"PY(
import json, sys
r = json.load(open(sys.argv[1]))
want = ["0 (L) 3 items", "0 (L) ", "3 (L) plain", "1 (L) a 5 b % c, extra, {\"x\":1}", "0 (L) {\"k\":[1,2]}",
        "2 (L) one and %s", "3 (L) undefined, null", "3 (L) x%", "0 (L) boom", "3 (L) again"]
assert r["out"] == want, r["out"]
assert "0 (https://h/app/main.js:12:5) boom" in r["raw"], r["raw"]
assert r["calls"] == ["assert", "assert", "assert", "log", "warn", "error", "info", "debug", "trace", "log"], r["calls"]
assert r["custom"] and r["saved"]
print("ok")
)PY");
    EXPECT_EQ(tlstest::RunCommand("python3 " + dir.File("check.py") + " " + dir.File("out.json"), &out), 0)
        << out << tlstest::ReadFile(dir.File("out.json"));
}

}  // namespace
