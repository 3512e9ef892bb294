// A network change makes the program check its PBX link: the platform's
// network watcher sees the default route move, the registration check
// pings the link, and a link that no longer answers is dropped and
// registered again at once, instead of after the minute-long supervision
// of the websocket; a link that answers stays.
// The program runs in a network namespace of its own, the scripted PBX in
// another (a veth pair between them); nft in the PBX's namespace silences
// the program's one connection while new ones get through.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/pbx_pair.h"

namespace {

using pbxpair::Pbx;
using pbxpair::PbxConnectionPort;
using pbxpair::Side;
using wstest::ReadAll;

// A new connection registers well within this; the supervision ping would
// take 60 s to be sent and as long again to be missed.
constexpr int REREGISTERED_WITHIN_MS = 20000;

// Adds an interface with an address to the side's namespace: a dummy link,
// or one end of a veth pair where the dummy driver cannot be loaded.
bool AddInterface(const Side& s, const std::string& name, const std::string& address)
{
    return s.host.run("{ ip link add " + name + " type dummy 2>/dev/null || { ip link add " + name +
                      " type veth peer name " + name + "p && ip link set " + name + "p up; }; } && ip addr add " +
                      address + " dev " + name + " && ip link set " + name + " up");
}

// The lines of the program's log that tell how it followed its network and
// its PBX link.
std::string LinkLines(const Side& s)
{
    std::string out, text = ReadAll(s.log);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        for (const char* word : { "Reachability", "Registration check", "Ping", "Pong", "registered", "Closed" })
            if (line.find(word) != std::string::npos) {
                out += line + "\n";
                break;
            }
        at = end + 1;
    }
    return out;
}

TEST(PbxLinkCheck, ANetworkChangeDropsALinkThatNoLongerAnswersAndRegistersAgain)
{
    std::string missing = pbxpair::Missing();
    if (missing.empty() && !netns::have("nft")) missing = "nft is not installed";
    if (missing.empty() && !netns::have("ss")) missing = "ss is not installed";
    if (!missing.empty()) GTEST_SKIP() << missing;
    char base[] = "/tmp/ordalis-link-check-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    std::string dir = base;
    std::string result = pbxpair::Linked([&](Side& a, Side& b) -> std::string {
        // The program's network counts as up only with a default route.
        if (!b.host.run("ip route add default via 10.84.0.1")) return std::string("cannot add a default route");
        Pbx pbx;
        if (!pbx.Start(a, dir + "/pbx.log")) return "the PBX did not start:\n" + ReadAll(dir + "/pbx.log");
        b.logFlags = "80000c001";
        if (!b.Configure(dir, "b", 600)) return std::string("cannot write the configuration");
        if (!b.Start()) return "the program did not get ready:\n" + ReadAll(b.log);
        if (!pbx.Registered(b)) return "no registration:\n" + ReadAll(pbx.log) + ReadAll(b.log);
        int port = PbxConnectionPort(b);
        if (!port) return "no connection to the PBX seen";

        // The default route moves to another interface (its address is the
        // program's address now) while the PBX link stays: the check's ping
        // is answered and the link is kept.
        if (!AddInterface(b, "extra1", "10.99.1.1/24") || !b.host.run("ip route replace default dev extra1"))
            return std::string("cannot move the default route");
        std::string failures;
        if (!wstest::WaitForText(b.log, "SignalingAppWebsocketClient", b.pid, 10000))
            failures += "the network change did not ping the PBX link; ";
        else if (!wstest::WaitForText(b.log, "WebsocketPongReceived", b.pid, 10000))
            failures += "the ping of a live link was not answered; ";
        if (pbx.Registrations(b) != 1 || PbxConnectionPort(b) != port) failures += "a live link was dropped; ";

        // The PBX no longer hears this connection (new ones get through);
        // the default route comes back, and that check finds it dead.
        if (!a.host.run("nft add table inet cut && nft add chain inet cut in \"{ type filter hook input priority 0; }\" "
                        "&& nft add rule inet cut in tcp sport " + std::to_string(port) + " drop"))
            return "SKIP: nft cannot filter in the namespace";
        auto changed = std::chrono::steady_clock::now();
        if (!b.host.run("ip route replace default via 10.84.0.1")) return std::string("cannot move the default route");
        bool again = false;
        for (int waited = 0; waited < REREGISTERED_WITHIN_MS && !again; waited += 50) {
            again = pbx.Registrations(b) >= 2;
            if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed)
                      .count();
        if (!again)
            failures += "no new registration within " + std::to_string(REREGISTERED_WITHIN_MS) +
                        " ms of the network change; ";
        else if (PbxConnectionPort(b) == port)
            failures += "registered again on the dead connection; ";
        if (!failures.empty())
            return failures + "(" + std::to_string(ms) + " ms)\n--- PBX\n" + ReadAll(pbx.log).substr(0, 6000) +
                   "--- program\n" + LinkLines(b);
        return std::string();
    });
    wstest::Shell("rm -rf '" + dir + "'");
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

// The bound of the gaps between TCP's retransmissions, read from the
// program's own descriptor (a copy taken through its pidfd): ms, or -1
// with why in *why.
long RetransmissionGapMax(pid_t pid, int fd, std::string* why)
{
    int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0) return *why = std::string("pidfd_open: ") + strerror(errno), -1;
    int copy = (int)syscall(SYS_pidfd_getfd, pidfd, fd, 0);
    close(pidfd);
    if (copy < 0) return *why = std::string("pidfd_getfd: ") + strerror(errno), -1;
    unsigned ms = 0;
    socklen_t len = sizeof(ms);
    int r = getsockopt(copy, IPPROTO_TCP, 44 /* TCP_RTO_MAX_MS */, &ms, &len);
    close(copy);
    if (r != 0) return *why = std::string("getsockopt(TCP_RTO_MAX_MS): ") + strerror(errno), -1;
    return (long)ms;
}

// The program's descriptors of the TCP sockets ss lists in the side's
// namespace with the given filter ("users:((\"ordalis\",pid=N,fd=M))").
std::vector<int> ProgramSockets(const Side& s, const std::string& filter)
{
    std::string text = wstest::Shell("nsenter --net=" + s.host.net() + " ss -tnpH " + filter + " 2>/dev/null");
    std::string mine = "pid=" + std::to_string(s.pid) + ",fd=";
    std::vector<int> fds;
    for (size_t at = text.find(mine); at != std::string::npos; at = text.find(mine, at + 1))
        fds.push_back(atoi(text.c_str() + at + mine.size()));
    return fds;
}

// Only the PBX link resends what waits for its acknowledgement within two
// seconds (so that a cut the calls survive does not cost the registration);
// the web server's listeners, and so the connections they accept, keep
// the kernel's backoff, whose cap a standard TCP never sets below a minute.
TEST(PbxLinkCheck, OnlyThePbxLinkBoundsTheGapsBetweenRetransmissions)
{
    std::string missing = pbxpair::Missing();
    if (missing.empty() && !netns::have("ss")) missing = "ss is not installed";
    if (!missing.empty()) GTEST_SKIP() << missing;
    char base[] = "/tmp/ordalis-link-rto-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    std::string dir = base;
    std::string result = pbxpair::Linked([&](Side& a, Side& b) -> std::string {
        Pbx pbx;
        if (!pbx.Start(a, dir + "/pbx.log")) return "the PBX did not start:\n" + ReadAll(dir + "/pbx.log");
        if (!b.Configure(dir, "b", 600)) return std::string("cannot write the configuration");
        if (!b.Start()) return "the program did not get ready:\n" + ReadAll(b.log);
        if (!pbx.Registered(b)) return "no registration:\n" + ReadAll(pbx.log) + ReadAll(b.log);
        std::string defaultText =
            wstest::Shell("nsenter --net=" + b.host.net() + " cat /proc/sys/net/ipv4/tcp_rto_max_ms 2>/dev/null");
        if (defaultText.empty()) return "SKIP: this kernel has no TCP_RTO_MAX_MS";
        long kernelDefault = atol(defaultText.c_str());

        std::vector<int> link = ProgramSockets(b, std::string("state established dst ") + pbxpair::PBX_ADDRESS + ":" +
                                                       pbxpair::PBX_PORT);
        std::vector<int> listeners = ProgramSockets(b, "-l");
        if (link.size() != 1) return "not one PBX link of the program seen (" + std::to_string(link.size()) + ")";
        if (listeners.empty()) return std::string("no listening socket of the program seen");
        std::string failures, why;
        long ms = RetransmissionGapMax(b.pid, link[0], &why);
        if (ms < 0) return "SKIP: " + why;
        if (ms != (long)2000)
            failures += "the PBX link resends at least every " + std::to_string(ms) + " ms, not 2000; ";
        for (int fd : listeners) {
            ms = RetransmissionGapMax(b.pid, fd, &why);
            if (ms != kernelDefault)
                failures += "listener fd " + std::to_string(fd) + ": " +
                            (ms < 0 ? why : std::to_string(ms) + " ms") + " instead of the kernel's " +
                            std::to_string(kernelDefault) + "; ";
        }
        return failures;
    });
    wstest::Shell("rm -rf '" + dir + "'");
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

}  // namespace
