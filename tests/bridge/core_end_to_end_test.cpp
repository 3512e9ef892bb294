// The client core on the core thread, driven by the test shell through the
// rings only: the core starts and reports its start address, curl gets the
// local user interface from it and trades its one-time code for the
// service password, a named dial event reaches a web app on the
// API relay (python3-websockets) as "StartCall", and a shutdown ends it.
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "bridge/ios_main.h"
#include "bridge/platform/ios_shell_hooks.h"
#include "test_shell.h"
#include "tests/webserver/server_process.h"
#include "tests/test_paths.h"

namespace {

using wstest::Shell;

bool Have(const char* program)
{
    return !Shell(std::string("command -v ") + program + " 2>/dev/null").empty();
}

bool HaveWebsockets()
{
    return Shell("/usr/bin/python3 -c 'import websockets; print(1)' 2>/dev/null").find('1') != std::string::npos;
}

// The first quoted argument of a recorded call.
std::string FirstText(const std::string& line)
{
    size_t b = line.find('"');
    size_t e = b == std::string::npos ? b : line.find('"', b + 1);
    return e == std::string::npos ? std::string() : line.substr(b + 1, e - b - 1);
}

// The value of a query parameter, percent-decoded.
std::string Param(const std::string& url, const std::string& name)
{
    size_t at = url.find("&" + name + "=");
    if (at == std::string::npos) return std::string();
    at += name.size() + 2;
    std::string v = url.substr(at, url.find('&', at) - at), out;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == '%' && i + 2 < v.size()) {
            out += char(std::stoi(v.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
        else
            out += v[i] == '+' ? ' ' : v[i];
    }
    return out;
}

TEST(CoreEndToEnd, TheShellStartsTheCoreAndADialReachesTheRelay)
{
    if (!Have("curl")) GTEST_SKIP() << "curl (Debian package curl) is not installed";
    if (!HaveWebsockets()) GTEST_SKIP() << "python3-websockets (Debian package) is not installed";

    char tmpl[] = "/tmp/ordalis-ios-core-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl;
    // Calls reach the web apps, not a signaling app of the core's own.
    std::ofstream(dir + "/config.json") << "{\"signalingApp\":{\"value\":false}}";

    ios_core_install(ios_client_core());
    ios_main_set_data_path(dir.c_str());
    unsigned resets = ios_reset_notify_count();
    {
        TestShell shell;
        shell.writer.wake = ios_main_wake;
        ios_main_start();

        std::string started;
        ASSERT_TRUE(shell.RunUntil(
            [&] {
                for (const std::string& c : shell.calls)
                    if (c.compare(0, 24, "forms_webserver_started ") == 0) started = c;
                return !started.empty();
            },
            120000))
            << "the core did not report its web server";
        EXPECT_TRUE(shell.Has("forms_create 0"));
        std::string start = FirstText(started);
        // This run's own host below "localhost".
        std::smatch host;
        ASSERT_TRUE(std::regex_search(start, host, std::regex("^http://run[0-9a-f]{24}\\.localhost:([0-9]+)/")))
            << started;
        std::string port = host[1].str();
        // The certificate repair's address carries this run's credential:
        // it is at the same host of its own, where nothing of an earlier
        // occupant of the port can be.
        std::string fix = started.substr(started.rfind(" \"") + 2);
        fix = fix.substr(0, fix.find('"'));
        std::string base = start.substr(0, start.find("/client/"));
        EXPECT_EQ(0u, fix.find(base + "/client/start.htm?action=fixcert&servicePwd=")) << started;
        // The address carries a one-time code, which the start page trades
        // for this run's credential; here curl does it.
        EXPECT_EQ(start.find("servicePwd"), std::string::npos) << started;
        std::string code = Param(start, "startCode");
        ASSERT_FALSE(code.empty()) << started;
        std::string password = Shell("curl -sS --max-time 60 -X POST --data-binary '" + code +
                                     "' '" + start.substr(0, start.find("/client/")) + "/client/startcode'");
        ASSERT_FALSE(password.empty()) << started;

        // The start address as the web view loads it.
        std::string page = Shell("curl -sSL --max-time 60 '" + start + "'");
        EXPECT_NE(page.find("<title>Ordalis</title>"), std::string::npos) << page;

        std::string consumer = std::string("timeout 120 /usr/bin/python3 ") + testpaths::Source("/tests/bridge/relay_consumer.py ws://127.0.0.1:") +
                               port + "/apirelay/client '" + password + "' 2>&1";
        auto out = std::async(std::launch::async, [&] { return Shell(consumer); });
        shell.writer.enqueue(IOS_EVENT_PROPERTY, {u"PHONE/DIAL-NUMBER", u"100\n\n0"});
        EXPECT_TRUE(shell.RunUntil(
            [&] { return out.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 150000));
        std::string got = out.get();
        EXPECT_NE(got.find("login True\nlauncher\n"), std::string::npos) << got;
        EXPECT_NE(got.find("request {\"mt\":\"StartCall\",\"num\":\"100\",\"adjust\":true}\n"), std::string::npos)
            << got;

        shell.writer.enqueue(IOS_EVENT_PROPERTY, {u"CPU/SHUTDOWN", u""});
        EXPECT_TRUE(shell.RunUntil([&] { return ios_reset_notify_count() > resets; }, 60000))
            << "the core did not end";
        EXPECT_TRUE(ios_main_stop());
    }
    ios_core_install(nullptr);
    Shell("rm -rf '" + dir + "'");
}

}  // namespace

// Every entry point the shell's calls and named events lead to is the
// client core's: a null one would be skipped without a word.
TEST(CoreEndToEnd, EveryEntryPointOfTheSeamIsFilled)
{
    const IosClientCore* c = ios_client_core();
    const struct {
        const char* name;
        bool set;
    } entries[] = {
        { "phone_run", c->phone_run != nullptr },
        { "phone_dial_number", c->phone_dial_number != nullptr },
        { "phone_contacts_search_result", c->phone_contacts_search_result != nullptr },
        { "phone_contacts_lookup_result", c->phone_contacts_lookup_result != nullptr },
        { "phone_webserver_get_result", c->phone_webserver_get_result != nullptr },
        { "phone_cx_supported", c->phone_cx_supported != nullptr },
        { "phone_cx_start_call_action", c->phone_cx_start_call_action != nullptr },
        { "phone_cx_answer_call_action", c->phone_cx_answer_call_action != nullptr },
        { "phone_cx_end_call_action", c->phone_cx_end_call_action != nullptr },
        { "phone_cx_set_held_call_action", c->phone_cx_set_held_call_action != nullptr },
        { "phone_cx_set_muted_call_action", c->phone_cx_set_muted_call_action != nullptr },
        { "phone_cx_set_group_call_action", c->phone_cx_set_group_call_action != nullptr },
        { "phone_cx_play_dtmf_call_action", c->phone_cx_play_dtmf_call_action != nullptr },
        { "phone_cx_call_error", c->phone_cx_call_error != nullptr },
        { "phone_cx_show_incoming_call_ui", c->phone_cx_show_incoming_call_ui != nullptr },
        { "phone_cx_audio_route_changed", c->phone_cx_audio_route_changed != nullptr },
        { "phone_cx_check_incoming_call", c->phone_cx_check_incoming_call != nullptr },
        { "phone_screen_capture_frame", c->phone_screen_capture_frame != nullptr },
        { "phone_screen_capture_stopped", c->phone_screen_capture_stopped != nullptr },
    };
    for (const auto& e : entries) EXPECT_TRUE(e.set) << e.name;
}
