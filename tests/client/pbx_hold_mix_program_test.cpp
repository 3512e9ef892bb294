// What a held party hears. Three programs, each in a network namespace of
// its own, registered at the scripted PBX in switch mode beside A, each with
// a phone (rcc_phone.py follow) on "/signaling" and a tone of its own in its
// microphone (A 1000 Hz, B 600 Hz, C 800 Hz). A calls B, then calls C, which
// holds the call with B: B hears nothing of A's talk with C, and C nothing
// of B, while A and C hear each other. A then holds C and retrieves B: the
// same the other way round. Only when A's person joins the calls (retrieves
// the held one beside the other) does each hear the other two.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/pbx_pair.h"
#include "tests/client/wav_tone.h"

namespace {

using pbxpair::FollowPhone;
using pbxpair::Pbx;
using pbxpair::Side;

constexpr int STEP_MS = 30000;
// Heard: a tone played at this level or above; not heard: below the other.
constexpr double HEARD_DBFS = -40, SILENT_DBFS = -50;
// How long the microphones' tones last: past every step of the test.
constexpr unsigned MICROPHONE_S = 180;

// Listens to what each side plays over 4 s, from a moment after the change
// settled on: each side must hear just the pairs named in `heard` ("AC": A
// hears C). Empty, or what was heard otherwise.
std::string Hears(const std::string& moment, const std::vector<const Side*>& sides, const std::vector<std::string>& heard)
{
    const char names[] = "ABC";
    const double hz[] = { pbxpair::A_HZ, pbxpair::B_HZ, pbxpair::C_HZ };
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<off_t> from;
    for (const Side* s : sides) from.push_back(std::max<off_t>(wstest::SizeOf(s->Out()), 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    std::string wrong, all;
    for (size_t l = 0; l < sides.size(); l++)
        for (size_t t = 0; t < sides.size(); t++) {
            if (l == t) continue;
            const std::string pair = std::string(1, names[l]) + names[t];
            const double level = ToneLevel(sides[l]->Out(), hz[t], size_t(from[l]));
            const bool expected = std::find(heard.begin(), heard.end(), pair) != heard.end();
            all += std::string(" ") + names[l] + " hears " + names[t] + " at " + std::to_string(level) + " dBFS;";
            if (expected ? level < HEARD_DBFS : level >= SILENT_DBFS)
                wrong += std::string(expected ? " " : " not ") + pair;
        }
    if (wrong.empty()) return "";
    return moment + ": wrong for" + wrong + " (" + all + " )\n";
}

TEST(PbxHoldMix, AHeldPartyHearsNothingOfTheOtherCallUntilTheyAreJoined)
{
    std::string missing = pbxpair::Missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    char base[] = "/tmp/ordalis-hold-mix-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    std::string dir = base;
    const pbxpair::PairStart how = { dir + "/pbx.log", "", MICROPHONE_S };
    std::string result = pbxpair::RegisteredThree(dir, how, [&](Side& a, Side& b, Side& c, Pbx&) -> std::string {
        FollowPhone pa, pb, pc;
        if (!pa.Start(a, dir + "/phone-a.out") || !pb.Start(b, dir + "/phone-b.out") ||
            !pc.Start(c, dir + "/phone-c.out"))
            return "the phones did not log in:\n" + pa.Text() + pb.Text() + pc.Text();
        auto report = [&](const std::string& what) {
            return what + "\n--- A's phone\n" + pa.Text() + "--- B's phone\n" + pb.Text() + "--- C's phone\n" +
                   pc.Text();
        };
        // A dials the side's number and its phone answers: the handle at A.
        auto call = [&](FollowPhone& callee, const char* number, std::string* handle) {
            size_t fromA = pa.Text().size(), from = callee.Text().size();
            pa.Command(std::string("dial ") + number);
            if (!callee.WaitFor("ringing", from, 1, STEP_MS)) return std::string("no ringing at ") + number;
            callee.Command("answer");
            if (!pa.WaitFor("connected", fromA, 1, STEP_MS) || !callee.WaitFor("connected", from, 1, STEP_MS))
                return std::string("the call with ") + number + " did not connect";
            *handle = pa.Lines("connected", fromA).front();
            return std::string();
        };
        // A's phone does something to a call, and the PBX's facility report
        // of it comes back as the word.
        auto act = [&](const std::string& command, const std::string& handle, const char* word) {
            size_t from = pa.Text().size();
            pa.Command(command + " " + handle);
            for (int waited = 0; waited < STEP_MS; waited += 50) {
                std::vector<std::string> said = pa.Lines(word, from);
                if (std::find(said.begin(), said.end(), handle) != said.end()) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return false;
        };
        const std::vector<const Side*> sides = { &a, &b, &c };
        std::string withB, withC, failures;
        std::string failed = call(pb, "b", &withB);
        if (!failed.empty()) return report(failed);
        if (!pbxpair::Grows(b.Out(), 8000, STEP_MS)) return report("no sound in the call with B");
        size_t beforeC = pa.Text().size();
        failed = call(pc, "c", &withC);
        if (!failed.empty()) return report(failed);
        // The dial held the call with B.
        if (!pa.WaitFor("held", beforeC, 1, STEP_MS) || pa.Lines("held", beforeC).front() != withB)
            return report("the call with B was not held for the call with C");
        failures += Hears("A talks with C, B held by the dial", sides, { "AC", "CA" });

        if (!act("hold", withC, "held")) return report(failures + "A's hold of C was not reported");
        if (!act("retrieve", withB, "retrieved")) return report(failures + "A's retrieve of B was not reported");
        failures += Hears("A talks with B, C held by A", sides, { "AB", "BA" });

        if (!act("retrieve", withC, "retrieved")) return report(failures + "A's retrieve of C was not reported");
        failures += Hears("A joined B and C", sides, { "AB", "AC", "BA", "BC", "CA", "CB" });
        return failures.empty() ? "" : report(failures);
    });
    wstest::Shell("rm -rf '" + dir + "'");
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

}  // namespace
