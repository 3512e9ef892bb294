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

}  // namespace
