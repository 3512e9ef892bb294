// The reachability notifier in a network namespace of the test's own, on a
// dummy link with an address and a default route: link down and up, address
// changes and a secondary interface reach a recording receiver within 1 s;
// and routing datagrams whose lengths do not add up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/reachability.h"
#include "network/network_interfaces.h"
#include "tests/media/netns.h"
#include "tests/runtime/loop_helpers.h"

namespace {

// Runs body in a namespace of its own on a dummy link where the kernel has
// the driver, else one end of a veth pair (its peer up, so that the link has
// a carrier), with an address and a default route.
std::string InNamespace(const std::function<std::string()>& body)
{
    return netns::run("{ ip link add dummy0 type dummy 2>/dev/null || "
                      "{ ip link add dummy0 type veth peer name dummy0p && ip link set dummy0p up; }; } && "
                      "ip addr add 10.77.0.2/24 dev dummy0 && ip link set dummy0 up && "
                      "ip route add default dev dummy0",
                      body);
}

uint32_t Ip(const char* text)
{
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

struct Recorder : UReachability {
    std::vector<std::pair<int, uint32_t>> reports;
    void ReachabilityChanged(Reachability*, int status, uint32_t address) override
    {
        reports.emplace_back(status, address);
    }
};

}  // namespace

TEST(Reachability, ChangesOfADummyLinkReachTheReceiver)
{
    std::string result = InNamespace([]() -> std::string {
        IIoMux* iomux = IIoMux::Create(true, 0);
        Recorder rec;
        Reachability reach(iomux, &rec);
        std::string failures;
        if (!reach.Start()) return "Start() failed";
        if (reach.Status() != REACHABILITY_WIFI || reach.Address() != Ip("10.77.0.2"))
            failures += "initial state " + std::to_string(reach.Status()) + "; ";
        struct Step {
            const char* command;
            int status;
            const char* address;   // null: any
            const char* secondary;
        } steps[] = {
            { "ip link set dummy0 down", REACHABILITY_NONE, "0.0.0.0", nullptr },
            { "ip link set dummy0 up && ip route add default dev dummy0", REACHABILITY_WIFI, "10.77.0.2", nullptr },
            { "ip addr add 10.77.1.5/24 dev dummy0 && ip addr del 10.77.0.2/24 dev dummy0", REACHABILITY_WIFI,
              "10.77.1.5", nullptr },
            { "ip addr add 10.77.2.9/24 dev dummy0", REACHABILITY_WWAN, nullptr, "dummy0" },
            { "ip route del default dev dummy0", REACHABILITY_NONE, nullptr, "dummy0" },
        };
        // One step after the other on the running loop: run the command,
        // then watch the reports for at most 1 s.
        const size_t count = sizeof(steps) / sizeof(steps[0]);
        size_t at = 0;
        bool begun = false;
        std::chrono::steady_clock::time_point start;
        TimerFn check([&](ITimer* t) {
            const Step& s = steps[at];
            if (!begun) {
                NetworkInterfaces::Configure(nullptr, s.secondary);
                rec.reports.clear();
                if (system(s.command) != 0) failures += std::string("command failed: ") + s.command + "; ";
                start = std::chrono::steady_clock::now();
                begun = true;
            }
            bool seen = false;
            for (auto& r : rec.reports)
                if (r.first == s.status && (!s.address || r.second == Ip(s.address))) seen = true;
            if (seen || std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1000)) {
                if (!seen)
                    failures += std::string("\"") + s.command + "\" did not report status " + std::to_string(s.status) +
                                " within 1 s (" + std::to_string(rec.reports.size()) + " reports); ";
                begun = false;
                if (++at == count) {
                    iomux->OnShutdown();
                    return;
                }
            }
            t->Start(5);
        });
        ITimer timer(iomux, &check);
        timer.Start(0);
        iomux->Run();
        NetworkInterfaces::Configure(nullptr, nullptr);
        reach.Stop();
        delete iomux;
        return failures;
    });
    if (result.rfind("SKIP:", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

TEST(Reachability, RoutingDatagramLengths)
{
    auto message = [](uint16_t type, uint32_t length, size_t bytes) {
        std::vector<uint8_t> m(bytes, 0);
        nlmsghdr h;
        memset(&h, 0, sizeof(h));
        h.nlmsg_len = length;
        h.nlmsg_type = type;
        memcpy(m.data(), &h, sizeof(h) <= bytes ? sizeof(h) : bytes);
        return m;
    };
    auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const uint32_t H = sizeof(nlmsghdr);
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        bool relevant;
    } cases[] = {
        { "a link message", message(RTM_NEWLINK, H + 16, H + 16), true },
        { "an address after a done", join(message(NLMSG_DONE, H, H), message(RTM_DELADDR, H + 4, H + 4)), true },
        { "only noise", message(NLMSG_NOOP, H, H), false },
        { "length past the datagram", message(RTM_NEWROUTE, H + 100, H + 16), false },
        { "length below a header", message(RTM_NEWROUTE, 4, H), false },
        { "cut header", message(RTM_NEWROUTE, H, H - 1), false },
        { "trailing bytes", join(message(RTM_NEWROUTE, H, H), std::vector<uint8_t>(3, 0)), false },
        { "empty", {}, false },
    };
    for (const Case& c : cases) EXPECT_EQ(Reachability::Relevant(c.data.data(), c.data.size()), c.relevant) << c.name;
}
