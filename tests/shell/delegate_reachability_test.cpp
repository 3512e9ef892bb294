// The delegate follows the network of a namespace of the test's own (a dummy
// link with an address and a default route): before the window the state
// moves but the core hears nothing; once the window exists, link down and
// up, address changes and a secondary interface reach the core's
// connectivity and on-Wi-Fi flags within 1 s, with a registration check
// whenever the network is up.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delegate_fixture.h"
#include "network/network_interfaces.h"
#include "tests/media/netns.h"
#include "tests/runtime/loop_helpers.h"

namespace {

using delegate_test::DelegateFixture;

uint32_t Ip(const char* text)
{
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

class DelegateReachability : public DelegateFixture {
protected:
    // One stage of the script: an action, then what must hold within 1 s.
    struct Stage {
        std::string what;
        std::function<void()> act;
        std::function<bool()> done;
    };
    // Runs the stages one after the other on the loop (which runs once);
    // the failures.
    std::string RunStages(const std::vector<Stage>& stages)
    {
        std::string failures;
        size_t at = 0;
        bool begun = false;
        std::chrono::steady_clock::time_point start;
        TimerFn poll([&](ITimer* t) {
            for (;;) {
                if (at == stages.size()) {
                    app->stop();
                    return;
                }
                const Stage& s = stages[at];
                if (!begun) {
                    s.act();
                    start = std::chrono::steady_clock::now();
                    begun = true;
                }
                bool held = s.done();
                if (!held && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1000)) break;
                if (!held) failures += s.what + " (within 1 s); ";
                begun = false;
                at++;
            }
            t->Start(5);
        });
        ITimer timer(iomux, &poll);
        timer.Start(0);
        iomux->Run();
        return failures;
    }
    // The core's connectivity reports so far.
    std::vector<std::string> Reports()
    {
        std::vector<std::string> out;
        for (const std::string& c : core)
            if (c.rfind("connectivity ", 0) == 0) out.push_back(c);
        return out;
    }
    // Registration checks asked for so far, as the forms-properties module
    // counts them.
    int Checks() { return int(delegate->state.registration_check_request); }
};

TEST_F(DelegateReachability, TheCoreFollowsTheLinkOnceTheWindowExists)
{
    std::string result = netns::run(
        "{ ip link add dummy0 type dummy 2>/dev/null || "
        "{ ip link add dummy0 type veth peer name dummy0p && ip link set dummy0p up; }; } && "
        "ip addr add 10.77.0.2/24 dev dummy0 && ip link set dummy0 up && ip route add default dev dummy0",
        [&]() -> std::string {
            std::string failures;
            Make();
            Launch();
            core.clear();
            auto run = [&](const char* command) {
                if (system(command) != 0) failures += std::string("command failed: ") + command + "; ";
            };
            auto state = [&](bool up, const char* address) {
                return delegate->state.connectivityUp == up && delegate->state.reachability_ip_address == Ip(address);
            };
            // A report and the address in the state after it; a check with
            // the report while up.
            size_t reports = 0;
            int checks = 0;
            auto reported = [&](const char* report, const char* address) {
                return [&, report, address] {
                    std::vector<std::string> r = Reports();
                    if (r.size() <= reports || r.back() != report) return false;
                    if (address && delegate->state.reachability_ip_address != Ip(address)) return false;
                    bool up = std::string(report) != "connectivity 0 0";
                    if ((Checks() > checks) != up) return false;
                    reports = r.size();
                    checks = Checks();
                    return true;
                };
            };
            auto step = [&](const char* command, const char* secondary) {
                return [&, command, secondary] {
                    NetworkInterfaces::Configure(nullptr, secondary);
                    run(command);
                };
            };
            const char* UP = "ip link set dummy0 up && ip route add default dev dummy0";
            std::vector<Stage> stages = {
                // Before the window the state moves; the core hears nothing.
                {"new address before the window: state",
                 [&] { run("ip addr add 10.77.3.3/24 dev dummy0 && ip addr del 10.77.0.2/24 dev dummy0"); },
                 [&] { return state(true, "10.77.3.3"); }},
                {"link down before the window: state", [&] { run("ip link set dummy0 down"); },
                 [&] { return state(false, "0.0.0.0"); }},
                {"link up before the window: state", [&] { run(UP); }, [&] { return state(true, "10.77.3.3"); }},
                {"nothing to the core before the window", [] {},
                 [&] { return Reports().empty() && Checks() == 0; }},
                // The window: the first report, with a check.
                {"a report with a check at the window",
                 [&] {
                     if (!AnswerNext(IosPermission::Microphone, true) || !AnswerNext(IosPermission::Contacts, true) ||
                         !AnswerNext(IosPermission::Camera, true))
                         failures += "the permission chain did not ask as expected; ";
                 },
                 reported("connectivity 1 1", "10.77.3.3")},
                {"link down: connectivity 0 0, no check", step("ip link set dummy0 down", nullptr),
                 reported("connectivity 0 0", "0.0.0.0")},
                {"link up: connectivity 1 1 and a check", step(UP, nullptr), reported("connectivity 1 1", "10.77.3.3")},
                {"new address: connectivity 1 1 and a check",
                 step("ip addr add 10.77.1.5/24 dev dummy0 && ip addr del 10.77.3.3/24 dev dummy0", nullptr),
                 reported("connectivity 1 1", "10.77.1.5")},
                // The default route's device is the secondary one: up, not on Wi-Fi.
                {"secondary device: connectivity 1 0 and a check", step("ip addr add 10.77.2.9/24 dev dummy0", "dummy0"),
                 reported("connectivity 1 0", nullptr)},
            };
            failures += RunStages(stages);
            if (!delegate->state.uiStarted) failures += "no window; ";
            if (!failures.empty())
                for (const std::string& r : Reports()) failures += r + ", ";
            NetworkInterfaces::Configure(nullptr, nullptr);
            Drop();
            return failures;
        });
    if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

}  // namespace
