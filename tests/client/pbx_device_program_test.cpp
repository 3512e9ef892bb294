// A sound device runs only while a call needs it, whatever the order of
// events. Two programs, each in a network namespace of its own (a veth pair
// between them), registered at the scripted PBX in switch mode beside A,
// their sound on WAV files. A calls B and hangs up while B still rings;
// half a second later B calls A and hangs up as soon as A rings. Then no
// device runs (neither output file grows) and the next calls ring both
// ways. (The unit tests of the platform audio driver walk the other orders
// and gaps of the same events.)
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/client/pbx_pair.h"

namespace {

using pbxpair::Pbx;
using pbxpair::Side;
using wstest::ReadAll;

constexpr int STEP_MS = 30000;
// How long A waits after its hang-up before B's call comes: inside the
// second a stopped device lingers for a quick restart.
constexpr int GAP_MS = 500;

// A phone whose calls are scripted on its command line: it dials once told
// to go, and ends after its calls.
struct Phone : pbxpair::PhoneProcess {
    bool Start(const Side& side, const std::string& args, const std::string& path)
    {
        return PhoneProcess::Start(side, args, path, STEP_MS);
    }
    bool Go() const { return Command("go"); }
    bool Says(const std::string& text, int ms = STEP_MS) const { return wstest::WaitForText(out, text, -1, ms); }
    // Ended by itself (its calls done), within ms.
    bool Ends(int ms = STEP_MS)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

// One side calls the other and hangs up as soon as it rings; the other's
// phone saw it ring. Empty when so.
std::string RingsAndEnds(const Side& caller, const Side& callee, const std::string& dir, const std::string& name)
{
    Phone ringing, dialling;
    if (!ringing.Start(callee, "ring --calls 1", dir + "/" + name + "-ring.out"))
        return name + ": the callee's phone did not log in";
    if (!dialling.Start(caller, "dial " + callee.name + " --cancel-on-alert --on-line", dir + "/" + name + "-dial.out"))
        return name + ": the caller's phone did not log in";
    dialling.Go();
    if (!ringing.Says("ringing ")) return name + ": did not ring:\n" + ReadAll(dialling.out) + ReadAll(ringing.out);
    if (!dialling.Ends() || !ringing.Ends()) return name + ": did not end:\n" + ReadAll(dialling.out) + ReadAll(ringing.out);
    return "";
}

TEST(PbxDevice, NoDeviceRunsAfterACallGivenUpInTheSecondAfterAHangUp)
{
    std::string missing = pbxpair::Missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    char base[] = "/tmp/ordalis-device-order-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    std::string dir = base;
    std::string result = pbxpair::Registered(dir, [&](Side& a, Side& b, Pbx&) -> std::string {

        // Each side's phones, logged in before the calls: B's call must come
        // within the second after A's hang-up.
        Phone bRings, aDials, aRings, bDials;
        if (!bRings.Start(b, "ring --calls 1", dir + "/b-ring.out") ||
            !aDials.Start(a, "dial b --cancel-on-alert --on-line", dir + "/a-dial.out") ||
            !aRings.Start(a, "ring --calls 1", dir + "/a-ring.out") ||
            !bDials.Start(b, "dial a --cancel-on-alert --on-line", dir + "/b-dial.out"))
            return "the phones did not log in";
        aDials.Go();
        if (!bRings.Says("ringing ")) return "B did not ring:\n" + ReadAll(aDials.out) + ReadAll(bRings.out);
        // A hangs up while B still rings.
        if (!aDials.Says("cleared ")) return "A's call did not end:\n" + ReadAll(aDials.out);
        std::this_thread::sleep_for(std::chrono::milliseconds(GAP_MS));
        bDials.Go();
        if (!aRings.Says("ringing ")) return "A did not ring:\n" + ReadAll(bDials.out) + ReadAll(aRings.out);
        if (!bDials.Says("cleared ") || !aRings.Says("cleared "))
            return "B's call did not end:\n" + ReadAll(bDials.out) + ReadAll(aRings.out);

        std::string failures;
        for (Side* s : { &a, &b })
            if (!pbxpair::StopsGrowing(s->Out(), STEP_MS))
                failures += s->name + "'s sound device still runs with no call\n";
        // The next calls ring both ways, and leave no device running.
        failures += RingsAndEnds(a, b, dir, "a-to-b");
        failures += RingsAndEnds(b, a, dir, "b-to-a");
        for (Side* s : { &a, &b })
            if (!pbxpair::StopsGrowing(s->Out(), STEP_MS))
                failures += s->name + "'s sound device runs after the next calls\n";
        return failures;
    });
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
    if (result.empty()) wstest::Shell("rm -rf '" + dir + "'");
}

}  // namespace
