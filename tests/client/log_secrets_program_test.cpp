// No log shows a secret, whatever is traced: the program runs with each
// trace flag alone and with all of them (and once with the PBX password
// read from config.json), logs in to the scripted PBX with a PBX password
// that JSON escapes (a quote, a backslash, letters past ASCII), answers the
// start page's code with the service password, carries a browser's messages
// that hold every secret in every form (plain, JSON-escaped, percent- and
// form-encoded, base64; in masked frames, one message over several reads),
// forwards a PBX's redirect whose address holds a user's password, relays
// the PBX's bodies that hold the secrets in forms the log cannot read as
// they stand (gzip and deflate bodies, UTF-16, HTML character references),
// carries chromium's own websocket to the PBX through the app proxy (with
// the PBX and chromium both offering compression), and hands out its log
// bundle. Neither the service password, nor the start
// code, nor the PBX password, nor the login digests, nor the credentials in
// the addresses are then in the trace files (the current one and the ones
// rotated out), on the terminal (standard error, and standard output but
// for the start address itself) or in the bundle: not as text, not in the
// bytes of hexdumps and packet traces, and not under a websocket mask.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/pbx_registration.h"
#include "tests/network/test_ports.h"
#include "tests/webserver/server_process.h"
#include "tests/test_paths.h"

namespace {

using wstest::ReadAll;
using wstest::Shell;
using wstest::WaitForText;

const char* const PROGRAM = testpaths::Built("/ordalis");
const char* const PBX = testpaths::Source("/tests/signaling/fake_pbx.py");
const char* const PAGE = testpaths::Source("/tests/client/log_secrets_peer.py");
const char* const ORIGIN = testpaths::Source("/tests/client/log_secrets_origin.py");
const char SERVICE_PASSWORD[] = "svc-Secret-4711-for-the-log-test";
// A quote and a backslash that JSON escapes, letters past ASCII that
// Python's json writes as \u escapes (one of them as a surrogate pair).
const char PBX_PASSWORD[] = "pbx \"P\xc3\xa4\\ss/w\xc3\xb6rd\xe2\x82\xac\xf0\x9f\x98\x80 9";
// Credentials that the log knows only by their place in an address.
const char USER_INFO_SECRET[] = "Url-Secret-7734";
const char QUERY_SECRET[] = "Query-Secret-8852";
const char START_LINE[] = "ordalis: open ";
const char TRACE_FILES[][11] = { "trace.txt", "trace0.txt", "trace1.txt", "trace2.txt", "trace3.txt" };

// The first line of text that holds what, "" when none does.
std::string LineWith(const std::string& text, const std::string& what)
{
    size_t at = text.find(what);
    if (at == std::string::npos) return "";
    size_t from = text.rfind('\n', at);
    from = from == std::string::npos ? 0 : from + 1;
    return text.substr(from, text.find('\n', at) - from);
}

// Whether a log line of a hexdump is in text: after the line's prefix six
// spaces, an address of eight hex digits and " - ".
bool HasHexdump(const std::string& text)
{
    const std::string start = "]       ";
    for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
        std::string address = text.substr(at + start.size(), 11);
        if (address.size() == 11 && address.find_first_not_of("0123456789ABCDEF") == 8 && address.substr(8) == " - ")
            return true;
    }
    return false;
}

// The bytes the hexdumps and packet traces in text show, joined in their
// order and read from their hex digits (so that masked bytes come back as
// they were): a secret cut over two lines of a dump is whole again here.
std::string DumpedBytes(const std::string& text)
{
    std::string bytes;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        size_t open = text.find("] ", at);
        if (open != std::string::npos && open < end) {
            std::string line = text.substr(open + 2, end - open - 2);
            bool spaced = line.compare(0, 6, "      ") == 0;
            std::string rest = spaced ? line.substr(6) : "";
            if (spaced && rest.size() > 11 && rest.find_first_not_of("0123456789ABCDEF") == 8 &&
                rest.compare(8, 3, " - ") == 0) {
                // Byte i's two digits, behind the address, " -" and a space
                // for each byte, one more after every fourth.
                for (size_t i = 0; i < 16; i++) {
                    size_t col = 16 + 3 * i + i / 4 + 1;
                    if (col + 2 > line.size() || !isxdigit((unsigned char)line[col])) break;
                    bytes += (char)std::stoi(line.substr(col, 2), nullptr, 16);
                }
            }
            else if (spaced && !rest.empty() && rest.size() % 2 == 0 &&
                     rest.find_first_not_of("0123456789abcdef") == std::string::npos) {
                for (size_t i = 0; i < rest.size(); i += 2) bytes += (char)std::stoi(rest.substr(i, 2), nullptr, 16);
            }
        }
        at = end + 1;
    }
    return bytes;
}

bool Have(const char* program) { return !Shell(std::string("command -v ") + program).empty(); }

std::string JsonQuoted(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c < 0x20) {
            char u[8];
            snprintf(u, sizeof(u), "\\u%04x", c);
            out += u;
        }
        else
            out += (char)c;
    }
    return out + "\"";
}

std::string PercentEncoded(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        char b[4];
        snprintf(b, sizeof(b), "%%%02X", c);
        out += isalnum(c) ? std::string(1, (char)c) : std::string(b);
    }
    return out;
}

std::string FromHex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return out;
}

struct Place {
    const char* name;
    std::string text;
};

struct Hidden {
    std::string name;
    std::string text;
};

// Where in text a run of the hidden bytes stands long enough to mean
// something (eight bytes; a cut between two reads may leave fewer on either
// side); npos when none does.
size_t FindRun(const std::string& text, const std::string& hidden)
{
    const size_t run = std::min<size_t>(8, hidden.size());
    for (size_t i = 0;; i += 4) {
        if (i + run > hidden.size()) i = hidden.size() - run;
        size_t at = text.find(hidden.substr(i, run));
        if (at != std::string::npos) return at;
        if (i + run == hidden.size()) return std::string::npos;
    }
}

// Where in bytes the hidden text stands under some websocket mask (any
// four-byte key repeated), judged on its first and its last twelve bytes;
// npos when it does nowhere. Twelve bytes: four give the key, eight must
// match under it, so that ordinary bytes never look like it.
size_t FindMasked(const std::string& bytes, const std::string& hidden)
{
    const size_t run = 12;
    if (hidden.size() < run) return std::string::npos;
    for (size_t from : { (size_t)0, hidden.size() - run }) {
        const uint8_t* h = reinterpret_cast<const uint8_t*>(hidden.data()) + from;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(bytes.data());
        for (size_t at = 0; at + run <= bytes.size(); at++) {
            uint8_t key[4];
            for (size_t j = 0; j < 4; j++) key[j] = b[at + j] ^ h[j];
            size_t i = 4;
            while (i < run && (uint8_t)(b[at + i] ^ key[i & 3]) == h[i]) i++;
            if (i == run) return at;
        }
    }
    return std::string::npos;
}

struct FlagRun {
    const char* name;
    const char* flags;
    bool fromConfig;   // the PBX password comes from config.json, not from the phone page
};

// Each flag bit the core's classes log under alone, and all of them.
const FlagRun FLAG_RUNS[] = {
    // The mask the program names for every flag (another bit is refused).
    { "EveryFlag", "2effe0fca9", false },
    { "ClientPlugins", "1", false },
    { "Dns", "8", false },
    { "Files", "20", false },
    { "HttpClient", "80", false },
    { "Tls", "400", false },
    { "Tcp", "800", false },
    { "UnixSockets", "1000", false },
    { "WebserverMessages", "2000", false },
    { "WebserverPluginAndWebsocketClient", "4000", false },
    { "AppWebsockets", "8000", false },
    { "Udp", "200000", false },
    { "Dtls", "400000", false },
    { "Media", "800000", false },
    { "MediaChannels", "1000000", false },
    { "Ice", "2000000", false },
    { "Turn", "4000000", false },
    { "AppSharing", "8000000", false },
    { "Audio", "10000000", false },
    { "Video", "20000000", false },
    { "ClientState", "40000000", false },
    { "AppProxy", "80000000", false },
    { "Webserver", "200000000", false },
    { "PbxSignaling", "800000000", false },
    { "HexdumpsWithRegistrationFromConfig", "7c80", true },
};

// Test names and messages show a run by its name.
void PrintTo(const FlagRun& run, std::ostream* os) { *os << run.name; }

class LogSecretsProgram : public ::testing::TestWithParam<FlagRun> {
protected:
    void SetUp() override
    {
        struct stat st;
        ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
        if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
        if (Shell(std::string(wstest::Python()) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') ==
            std::string::npos)
            GTEST_SKIP() << "python3-websockets is not installed";
        if (!Have("jq")) GTEST_SKIP() << "jq is not installed";
        char dir[] = "/tmp/ordalis-secrets-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        base = dir;
    }
    void TearDown() override
    {
        wstest::Stop(program);
        wstest::Stop(redirects);
        StopPbx();
        if (!base.empty()) Shell("rm -rf '" + base + "'");
    }

    // The scripted PBX on loopback; its commands come on a pipe that stays
    // open for as long as it runs.
    void StartPbx(const std::string& dir)
    {
        pbxLog = dir + "/pbx.log";
        int fd = open(pbxLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_EQ(fcntl(ends[1], F_SETFD, FD_CLOEXEC), 0);
        pbx = wstest::Spawn({ "sh", "-c",
                              std::string("exec ") + wstest::Python() + " " + PBX + " '" + PBX_PASSWORD +
                                  "' ordalis-app-session-key1: <&" + std::to_string(ends[0]) },
                            fd, fd);
        close(fd);
        close(ends[0]);
        toPbx = ends[1];
        ASSERT_TRUE(WaitForText(pbxLog, "READY ", pbx, 30000)) << ReadAll(pbxLog);
        std::string log = ReadAll(pbxLog);
        pbxPort = (uint16_t)atoi(log.c_str() + log.find("READY ") + 6);
        ASSERT_GT(pbxPort, 0) << log;
    }
    void StopPbx()
    {
        if (toPbx >= 0) close(toPbx);
        toPbx = -1;
        wstest::Stop(pbx);
        pbx = -1;
    }
    // The PBX's web server (log_secrets_origin.py): its redirects, its
    // bodies in forms the log cannot read as they stand, chromium's page and
    // websocket. It reads the secrets from a file at each request.
    void StartOrigin(const std::string& dir)
    {
        secretsFile = dir + "/secrets.json";
        std::ofstream(secretsFile) << "[]";
        originLog = dir + "/origin.log";
        int fd = open(originLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        redirectsPort = wstest::FreePort();
        redirects = wstest::Spawn({ wstest::Python(), ORIGIN, "serve", std::to_string(redirectsPort), secretsFile }, fd, fd);
        close(fd);
        ASSERT_TRUE(WaitForText(originLog, "READY", redirects, 30000)) << ReadAll(originLog);
    }

    std::string base, pbxLog, originLog, secretsFile;
    pid_t program = -1, pbx = -1, redirects = -1;
    int toPbx = -1;
    uint16_t pbxPort = 0, redirectsPort = 0;
};

TEST_P(LogSecretsProgram, NoSecretInAnyLog)
{
    const FlagRun& run = GetParam();
    std::string dir = base + "/run";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    StartPbx(dir);
    StartOrigin(dir);
    std::string pbxUrl = "ws://127.0.0.1:" + std::to_string(pbxPort) + "/pbx";
    if (run.fromConfig) {
        ASSERT_TRUE(WritePbxRegistration(dir, "alice", pbxUrl, PBX_PASSWORD));
    }

    uint16_t http = testports::LoopbackPort(), https = testports::LoopbackPort();
    std::string out = dir + "/stdout", err = dir + "/stderr";
    int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    setenv("ORDALIS_SERVICE_PASSWORD", SERVICE_PASSWORD, 1);
    program = wstest::Spawn({ PROGRAM, "--documents=" + dir, "--http=" + std::to_string(http),
                              "--https=" + std::to_string(https), std::string("--log-flags=") + run.flags,
                              // The PBX's web server speaks plain HTTP.
                              "--server=127.0.0.1:" + std::to_string(redirectsPort), "--no-plain-http" },
                            outFd, errFd);
    unsetenv("ORDALIS_SERVICE_PASSWORD");
    close(outFd);
    close(errFd);
    ASSERT_TRUE(WaitForText(out, START_LINE, program, 120000)) << ReadAll(err).substr(0, 4000);
    // The code and the sweep's id, as the start page file holds them.
    std::string startFile = ReadAll(dir + "/start.html");
    std::smatch startFields;
    ASSERT_TRUE(std::regex_search(startFile, startFields, std::regex("startCode=([0-9a-f]{32})\" data-sweep=\"([0-9a-f]{32})\"")))
        << startFile;
    std::string code = startFields[1].str(), sweepId = startFields[2].str();


    // The page logs in, hands over the PBX password (or the program has it
    // from its registration) and carries every secret in every form.
    const std::string userInfoUrl = std::string("https://alice:") + USER_INFO_SECRET + "@evil.example/steal.htm";
    const std::string queryUrl = std::string("https://pbx.example/login?user=alice&password=") + QUERY_SECRET + "&x=1";
    const struct {
        const char* name;
        std::string text, hidden;
        bool registered;
    } carried[] = {
        { "service password", SERVICE_PASSWORD, SERVICE_PASSWORD, true },
        { "start code", code, code, true },
        { "start page sweep id", sweepId, sweepId, true },
        { "PBX password", PBX_PASSWORD, PBX_PASSWORD, true },
        { "user information of an address", userInfoUrl, USER_INFO_SECRET, false },
        { "password parameter of an address", queryUrl, QUERY_SECRET, false },
    };
    std::string args = "{\"url\":" + JsonQuoted("ws://127.0.0.1:" + std::to_string(http) + "/signaling") +
                       ",\"password\":" + JsonQuoted(SERVICE_PASSWORD) + ",\"pbxUrl\":" + JsonQuoted(pbxUrl) +
                       ",\"pbxPassword\":" + (run.fromConfig ? std::string("null") : JsonQuoted(PBX_PASSWORD)) +
                       ",\"secrets\":[";
    for (const auto& c : carried)
        args += std::string(&c == carried ? "" : ",") + "[" + JsonQuoted(c.name) + "," + JsonQuoted(c.text) + "," +
                JsonQuoted(c.hidden) + "," + (c.registered ? "true" : "false") + "]";
    args += "]}";
    std::ofstream(dir + "/page.json") << args;
    std::string page = Shell("timeout 180 " + std::string(wstest::Python()) + " " + PAGE + " " + dir + "/page.json 2>&1");
    // What went wrong is at the end of the page's lines, after its forms.
    ASSERT_NE(page.find("\ndone"), std::string::npos)
        << (page.size() > 4000 ? page.substr(0, 1000) + "\n...\n" + page.substr(page.size() - 3000) : page);
    EXPECT_TRUE(WaitForText(pbxLog, "\"ev\":\"login\",", pbx, 60000) && WaitForText(pbxLog, "\"ok\":true}", pbx, 60000))
        << ReadAll(pbxLog);

    // The start page's exchange answers this run's browser credential.
    std::string own = "http://127.0.0.1:" + std::to_string(http);
    // From the run's own origin, the start address's (the program's own
    // certificate).
    std::smatch origin;
    ASSERT_TRUE(std::regex_search(startFile, origin, std::regex("href=\"(https?://[^/\"]*)/client/"))) << startFile;
    std::string answer = Shell("curl -s -k -X POST --data-binary " + code + " -H 'Origin: " + origin[1].str() + "' " +
                               origin[1].str() + "/client/startcode");
    EXPECT_EQ(answer.size(), 32u) << answer;
    EXPECT_NE(answer, SERVICE_PASSWORD);
    // The start page file's sweep, as the file asks for it: its id is in
    // the request line every log flag shows.
    Shell("curl -s -o /dev/null -H 'Origin: null' " + own + "/client/sweep?" + sweepId);
    Shell("curl -s -k -o /dev/null -H 'Origin: null' https://127.0.0.1:" + std::to_string(https) + "/client/sweep?" +
          sweepId);
    // What the PBX's web server carries: secrets the program holds for the
    // whole run (the PBX password and the start code it holds only while
    // they are in use).
    const std::string heldSecrets[] = { SERVICE_PASSWORD, answer };
    std::ofstream(secretsFile) << "[" << JsonQuoted(heldSecrets[0]) << "," << JsonQuoted(heldSecrets[1]) << "]";
    // The PBX's app redirects to an address with a user's password in it,
    // through the app proxy; and a page's address names a password.
    std::string pbxApp = own + "/appproxy/ext/127.0.0.1:" + std::to_string(redirectsPort);
    Shell("curl -s -o /dev/null '" + pbxApp + "/to?loc=" + PercentEncoded(userInfoUrl) + "'");
    Shell("curl -s -o /dev/null '" + pbxApp + "/to?loc=" + PercentEncoded(queryUrl) + "'");
    Shell("curl -s -o /dev/null '" + pbxApp + "/login?user=alice&password=" + QUERY_SECRET + "'");
    Shell("curl -s -o /dev/null '" + own + "/client/start.htm?user=alice&password=" + QUERY_SECRET + "'");
    // The PBX's bodies that hold the secrets in forms the log cannot read as
    // they stand.
    for (const char* form : { "gzip", "deflate", "utf16le", "utf16be", "html" })
        for (size_t n = 0; n < sizeof(heldSecrets) / sizeof(heldSecrets[0]); n++)
            Shell("curl -s -o /dev/null '" + pbxApp + "/coded?form=" + form + "&n=" + std::to_string(n) + "'");
    // Chromium's own websocket to the PBX through the app proxy, with the
    // TCP trace alone and with everything traced.
    bool chromium = (!strcmp(run.name, "Tcp") || !strcmp(run.name, "EveryFlag")) && Have("chromium");
    if (chromium) {
        // The page at the run's own host over plain HTTP (the log line's):
        // a page at another name of the port gets no websocket.
        std::smatch plain;
        std::string printed = ReadAll(out);  // the terminal
        ASSERT_TRUE(std::regex_search(printed, plain, std::regex("(http://run[0-9a-f]+\\.localhost:[0-9]+)/client/log")))
            << printed;
        std::string out = Shell("timeout 200 " + std::string(wstest::Python()) + " " + ORIGIN + " chromium '" +
                                plain[1].str() + "/appproxy/ext/127.0.0.1:" + std::to_string(redirectsPort) +
                                "/page.htm' '" + dir + "/profile' 2>&1");
        EXPECT_NE(out.find("done 2"), std::string::npos) << out;
        // Neither side compresses: the log reads every frame.
        std::string origin = ReadAll(originLog);
        EXPECT_NE(origin.find("extensions none"), std::string::npos) << origin;
        EXPECT_EQ(origin.find("extensions permessage-deflate"), std::string::npos) << origin;
    }

    // The bundle a user sends to support.
    std::string bundle =
        Shell("curl -s -f --digest -u log:" + std::string(SERVICE_PASSWORD) + " " + own + "/client/log");
    EXPECT_NE(bundle.find("--------- version"), std::string::npos) << bundle.substr(0, 2000);

    kill(program, SIGTERM);
    EXPECT_NE(wstest::WaitFor(program, 30000), -1);
    program = -1;
    StopPbx();

    // What must not show: what every form made of every secret, and the
    // login digests of the page and of the program at the PBX.
    std::vector<Hidden> hidden;
    for (const auto& c : carried) hidden.push_back({ std::string(c.name) + " as it is", c.hidden });
    if (answer.size() == 32) hidden.push_back({ "this run's browser credential", answer });
    size_t line = 0;
    while ((line = page.find("form ", line)) != std::string::npos) {
        std::string l = page.substr(line, page.find('\n', line) - line);
        line += l.size();
        size_t a = l.find(' ', 5), b = l.find(' ', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        hidden.push_back({ l.substr(5, a - 5) + " " + l.substr(a + 1, b - a - 1), FromHex(l.substr(b + 1)) });
    }
    EXPECT_GT(hidden.size(), 40u) << page.substr(0, 4000);
    std::smatch m;
    std::string digestLine = page.substr(page.find("digest "), 71);
    ASSERT_TRUE(std::regex_match(digestLine, m, std::regex("digest ([0-9a-f]{64})"))) << page.substr(0, 2000);
    hidden.push_back({ "login digest of the page", m[1] });
    // What the PBX's coded bodies must not show: a compressed one whole, of
    // the others the secret as they spell it.
    std::string originText = ReadAll(originLog);
    const std::regex codedLine("coded ([a-z0-9]+) ([0-9]) ([0-9a-f]+)");
    size_t codedRows = 0;
    for (std::sregex_iterator i(originText.begin(), originText.end(), codedLine), e; i != e; ++i, codedRows++)
        hidden.push_back({ (*i)[1].str() + " body of secret " + (*i)[2].str(), FromHex((*i)[3]) });
    EXPECT_EQ(codedRows, 12u) << originText;
    std::string pbxText = ReadAll(pbxLog);
    const std::regex pbxDigest("\"digest\": ?\"([0-9a-f]{64})\"");
    for (std::sregex_iterator i(pbxText.begin(), pbxText.end(), pbxDigest), e; i != e; ++i)
        hidden.push_back({ "login digest of the program", (*i)[1] });
    EXPECT_NE(hidden.back().name.find("program"), std::string::npos) << pbxText;

    std::string trace;
    for (const char* name : TRACE_FILES) trace += ReadAll(dir + "/" + name);
    // Standard output but for the start address, the one place the code is
    // for.
    std::string terminal = ReadAll(out);
    size_t start = terminal.find(START_LINE);
    ASSERT_NE(start, std::string::npos);
    terminal.erase(start, terminal.find('\n', start) - start);
    const Place places[] = { { "trace files", trace },
                             { "hexdumps and packet traces of the trace files", DumpedBytes(trace) },
                             { "standard error", ReadAll(err) },
                             { "standard output", terminal },
                             { "log bundle", bundle },
                             { "hexdumps and packet traces of the log bundle", DumpedBytes(bundle) } };
    for (const Place& place : places) {
        bool dumped = std::string(place.name).find("hexdumps") == 0;
        for (const Hidden& h : hidden) {
            size_t found = FindRun(place.text, h.text);
            EXPECT_EQ(found, std::string::npos)
                << h.name << " (" << h.text << ") in the " << place.name << ": ..."
                << place.text.substr(found > 300 ? found - 300 : 0, 600) << "...";
            if (!dumped) continue;
            found = FindMasked(place.text, h.text);
            EXPECT_EQ(found, std::string::npos)
                << h.name << " under a websocket mask in the " << place.name << ": ..."
                << place.text.substr(found > 100 ? found - 100 : 0, 200) << "...";
        }
    }
    // What was traced is there, its secrets blanked (unless it went with
    // the oldest file); everything traced fills more than one file.
    bool whole = ReadAll(dir + "/trace3.txt").empty();
    if (whole) {
        EXPECT_NE(trace.find("start signaling"), std::string::npos);
    }
    uint64_t flags = std::stoull(run.flags, nullptr, 16);
    if ((flags & 0x8000) && whole && !run.fromConfig) {
        std::string setClient = LineWith(trace, "\"mt\": \"SetClient\"");
        EXPECT_NE(setClient.find("\"pwd\": \"**"), std::string::npos) << setClient;
    }
    if (flags & 0x800) {
        EXPECT_TRUE(HasHexdump(trace)) << "no hexdump in the trace";
    }
    if (flags == 0x2effe0fca9ULL) {
        EXPECT_FALSE(ReadAll(dir + "/trace0.txt").empty()) << "the trace did not rotate";
    }
}

INSTANTIATE_TEST_SUITE_P(EachFlagAloneAndAll, LogSecretsProgram, ::testing::ValuesIn(FLAG_RUNS),
                         [](const ::testing::TestParamInfo<FlagRun>& info) { return std::string(info.param.name); });

}  // namespace
