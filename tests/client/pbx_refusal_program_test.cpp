// What a person hears and reads when a call of theirs is refused. Two
// programs, each in a network namespace of its own (a veth pair between
// them), registered at the scripted PBX in switch mode beside A, their
// sound on WAV files; B's phone (rcc_phone.py follow) dials. The PBX
// refuses the call for the callee with a cause, or knows no such number.
// B's terminal says at once that the call was refused and why; the busy
// tone plays as long as a refused call's release tone lasts (10 s), and
// the terminal says the call ended when the tone stops: B's sound device
// stops then and the phone's handle ends with it.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/client/pbx_pair.h"

namespace {

using pbxpair::Pbx;
using pbxpair::Side;
using wstest::ReadAll;
using Clock = std::chrono::steady_clock;

constexpr int STEP_MS = 30000;
// The release tone of a call refused before it was answered lasts 10 s:
// the end is not said much before that, nor long after on a loaded machine.
constexpr int TONE_AT_LEAST_MS = 9000;
constexpr int TONE_AT_MOST_MS = 15000;
// The phone hears of the end with the terminal, give or take the loop.
constexpr int TOGETHER_MS = 2000;
// A stopped device lingers about a second for a quick restart: it has
// written its last within this of the terminal saying the call ended.
constexpr int DEVICE_LINGERS_MS = 2500;

struct Row {
    const char* name;
    const char* number;  // B dials it
    int cause;           // the PBX refuses the held setup with it; 0: no such number
    const char* said;
};

const Row ROWS[] = {
    { "the callee is busy", "a", 17, "ordalis: the call to a was refused: user busy (cause 17)" },
    { "the callee rejects the call", "a", 21, "ordalis: the call to a was refused: call rejected (cause 21)" },
    { "a cause without a name", "a", 99, "ordalis: the call to a was refused (cause 99)" },
    { "no such number", "nobody", 0, "ordalis: the call to nobody was refused: no such number (cause 1)" },
};

// Where in the file text first appears after from, or npos.
size_t Find(const std::string& path, size_t from, const std::string& text)
{
    std::string all = ReadAll(path);
    return from < all.size() ? all.find(text, from) : std::string::npos;
}

long long MsBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Whether done() holds within STEP_MS, looked at every stepMs.
template <typename Done>
bool Within(Done done, int stepMs = 100)
{
    for (int waited = 0; !done(); waited += stepMs) {
        if (waited > STEP_MS) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return true;
}

// Runs body(a, b, pbx, dir) with A and B registered at the scripted PBX,
// in a folder of its own that is kept for a look when the body reports a
// failure.
template <typename Body>
void WithRegisteredPair(Body body)
{
    std::string missing = pbxpair::Missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    char base[] = "/tmp/ordalis-refusal-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    const std::string dir = base;
    std::string result =
        pbxpair::Registered(dir, [&](Side& a, Side& b, Pbx& pbx) -> std::string { return body(a, b, pbx, dir); });
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
    if (result.empty()) wstest::Shell("rm -rf '" + dir + "'");
}

TEST(PbxRefusal, TheTerminalSaysWhyAndTheEndComesWithTheToneStopping)
{
    WithRegisteredPair([&](Side&, Side& b, Pbx& pbx, const std::string& dir) -> std::string {
        pbxpair::PhoneProcess pb;
        if (!pb.Start(b, "follow", dir + "/phone-b.out", STEP_MS)) return "B's phone did not log in:\n" + pb.Text();

        std::string failures;
        for (const Row& row : ROWS) {
            size_t from = pb.Text().size(), term = ReadAll(b.log).size();
            auto report = [&](const std::string& what) {
                return std::string(row.name) + ": " + what + "\n--- B's terminal\n" + ReadAll(b.log).substr(term) +
                       "--- B's phone\n" + pb.Text().substr(from);
            };
            if (row.cause) pbx.Command(R"({"cmd":"hold_setups","on":true})");
            int setups = wstest::CountOf(ReadAll(pbx.log), "\"type\":\"setup\"");
            pb.Command(std::string("dial ") + row.number);
            if (!pb.WaitFor("seen", from, 1, STEP_MS)) return report("B's phone did not dial");
            if (row.cause) {
                if (!Within([&] { return wstest::CountOf(ReadAll(pbx.log), "\"type\":\"setup\"") > setups; }, 20))
                    return report("the PBX did not get the setup");
                pbx.Command(R"({"cmd":"hold_setups","on":false,"refuse":)" + std::to_string(row.cause) + "}");
            }
            const std::string ENDED = std::string("ordalis: call with ") + row.number + " ended\n";
            // When the refusal, the end and the phone's "del" came, and when
            // B's sound device last wrote: followed until all three came and
            // the device has been quiet a while.
            auto start = Clock::now();
            const Clock::time_point NEVER{};
            Clock::time_point refusedAt{}, endedAt{}, delAt{}, wroteAt{};
            off_t written = wstest::SizeOf(b.Out());
            for (auto now = start; MsBetween(start, now) < 2 * STEP_MS; now = Clock::now()) {
                if (refusedAt == NEVER && Find(b.log, term, row.said) != std::string::npos) refusedAt = now;
                if (endedAt == NEVER && Find(b.log, term, ENDED) != std::string::npos) endedAt = now;
                if (delAt == NEVER && !pb.Lines("del", from).empty()) delAt = now;
                if (wstest::SizeOf(b.Out()) != written) {
                    written = wstest::SizeOf(b.Out());
                    wroteAt = now;
                }
                if (endedAt != NEVER && delAt != NEVER && MsBetween(std::max(wroteAt, endedAt), now) > pbxpair::DEVICE_QUIET_MS)
                    break;
                if (endedAt == NEVER && MsBetween(start, now) > STEP_MS) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (refusedAt == NEVER) {
                failures += report("the terminal did not say \"" + std::string(row.said) + "\"") + "\n";
                refusedAt = start;
            }
            if (endedAt == NEVER || delAt == NEVER) {
                failures += report("the call did not end") + "\n";
                continue;
            }
            long long tone = MsBetween(refusedAt, endedAt);
            if (tone < TONE_AT_LEAST_MS || tone > TONE_AT_MOST_MS)
                failures += report("the terminal said the call ended " + std::to_string(tone) +
                                   " ms after the refusal, not when the 10 s busy tone stopped") +
                            "\n";
            // The tone is heard up to the end, and stops with it.
            if (wroteAt == NEVER || MsBetween(wroteAt, endedAt) > TOGETHER_MS)
                failures += report("B's sound device stopped before the terminal said the call ended") + "\n";
            else if (MsBetween(endedAt, wroteAt) > DEVICE_LINGERS_MS)
                failures += report("B's sound device played on " + std::to_string(MsBetween(endedAt, wroteAt)) +
                                   " ms after the terminal said the call ended") +
                            "\n";
            long long apart = MsBetween(endedAt, delAt);
            if (apart < -TOGETHER_MS || apart > TOGETHER_MS)
                failures += report("the phone's handle ended " + std::to_string(apart) +
                                   " ms after the terminal said the call ended") +
                            "\n";
            for (const std::string& line : { std::string(row.said) + "\n", ENDED }) {
                int n = wstest::CountOf(ReadAll(b.log).substr(term), line);
                if (n != 1) failures += report("said " + std::to_string(n) + " times: " + line);
            }
        }
        return failures;
    });
}

// A dial while a refused call's busy tone still plays is taken: the tone
// and the refused call end with it, and the new call is dialled. The
// terminal says the refused call ended when the dial came, not when its
// tone would have stopped.
TEST(PbxRefusal, ADialDuringTheBusyToneEndsTheToneAndIsDialled)
{
    WithRegisteredPair([&](Side&, Side& b, Pbx&, const std::string& dir) -> std::string {
        pbxpair::PhoneProcess pb;
        if (!pb.Start(b, "follow", dir + "/phone-b.out", STEP_MS)) return "B's phone did not log in:\n" + pb.Text();
        size_t term = ReadAll(b.log).size();
        auto report = [&](const std::string& what) {
            return what + "\n--- B's terminal\n" + ReadAll(b.log).substr(term) + "--- B's phone\n" + pb.Text();
        };
        pb.Command("dial nobody");
        if (!wstest::WaitForText(b.log, "ordalis: the call to nobody was refused", b.pid, STEP_MS))
            return report("the call to nobody was not refused");
        auto dialAt = Clock::now();
        size_t from = pb.Text().size();
        pb.Command("dial a");
        // The phone is told of both calls (the refused one's handle may
        // come late on a loaded machine).
        if (!wstest::WaitForText(b.log, "ordalis: calling a\n", b.pid, STEP_MS) || !pb.WaitFor("seen", 0, 2, STEP_MS))
            return report("the dial during the busy tone was not taken");
        std::string failures;
        if (!pb.Lines("not-dialled", from).empty()) failures += report("the phone was told the dial was not taken") + "\n";
        if (Find(b.log, term, "ordalis: call with nobody ended\n") == std::string::npos)
            failures += report("the refused call had not ended when the next one was dialled") + "\n";
        else if (MsBetween(dialAt, Clock::now()) >= TONE_AT_LEAST_MS)
            failures += report("the next call was dialled only when the busy tone ran out") + "\n";
        size_t clearFrom = pb.Text().size();
        pb.Command("clear");
        pb.WaitFor("ack", clearFrom, 1, STEP_MS);
        if (!Within([&] { return pb.AllEnded(0); })) return failures + report("a call did not end");
        return failures;
    });
}

// One call is dialled at a time: a dial while another call of the
// person's is still being set up (kept at the PBX, or ringing at the
// callee) places nothing, whichever way it comes: the app's, answered with
// the reason, or a URL handed over to the running program. The terminal
// says why once, naming both calls, and the first call goes on.
TEST(PbxRefusal, ADialWhileAnotherIsBeingSetUpIsAnsweredWithTheReason)
{
    const struct {
        const char* name;
        bool keptAtThePbx;  // else it rings at A
        bool byUrl;         // else the app dials
        // The URL handed over, and the number the second dial is for. A
        // number given in full with its "+" takes another way to the core.
        const char* url;
        const char* wanted;
        bool firstByUrl = false;  // else the app dials the first call
    } rows[] = {
        { "the app's dial, the first kept at the PBX", true, false, "", "nobody" },
        { "the app's dial, the first ringing at the callee", false, false, "", "nobody" },
        { "a URL handed over, the first kept at the PBX", true, true, "sip:nobody", "nobody" },
        { "a URL handed over, the first ringing at the callee", false, true, "sip:nobody", "nobody" },
        { "a tel: URL with a full number handed over, the first kept at the PBX", true, true, "tel:+4930123",
          "+4930123" },
        { "a tel: URL with a full number handed over, the first ringing at the callee", false, true, "tel:+4930123",
          "+4930123" },
        { "the program's own sip link handed over, the first kept at the PBX", true, true, "com.velmora.sip:nobody",
          "nobody" },
        { "the program's own tel link with a full number handed over, the first ringing at the callee", false, true,
          "com.velmora.tel:+4930123", "+4930123" },
        { "the app's dial while a URL's call is kept at the PBX", true, false, "", "nobody", true },
        { "the app's dial while a URL's call rings at the callee", false, false, "", "nobody", true },
        { "a URL handed over while another URL's call is kept at the PBX", true, true, "sip:nobody", "nobody", true },
    };
    const std::string ANSWER = "not-dialled The call to a is still being set up\n";
    WithRegisteredPair([&](Side& a, Side& b, Pbx& pbx, const std::string& dir) -> std::string {
        pbxpair::FollowPhone pa, pb;
        if (!pa.Start(a, dir + "/phone-a.out") || !pb.Start(b, dir + "/phone-b.out"))
            return "the phones did not log in:\n" + pa.Text() + pb.Text();
        std::string failures;
        for (const auto& row : rows) {
            const std::string SAID = std::string("ordalis: the call to ") + row.wanted +
                                     " was not made: the call to a is still being set up\n";
            size_t from = pb.Text().size(), fromA = pa.Text().size(), term = ReadAll(b.log).size();
            const size_t fromPbx = ReadAll(pbx.log).size();
            auto report = [&](const std::string& what) {
                return std::string(row.name) + ": " + what + "\n--- B's terminal\n" + ReadAll(b.log).substr(term) +
                       "--- B's phone\n" + pb.Text().substr(from) + "--- A's phone\n" + pa.Text().substr(fromA);
            };
            if (row.keptAtThePbx) pbx.Command(R"({"cmd":"hold_setups","on":true})");
            const int setups = wstest::CountOf(ReadAll(pbx.log), "\"type\":\"setup\"");
            if (row.firstByUrl) {
                int status = -1;
                std::string handed = wstest::Shell(
                    std::string(pbxpair::PROGRAM) + " --documents=" + b.dir + " sip:a 2>&1", &status);
                if (handed.find("took sip:a") == std::string::npos || status != 0)
                    return report("the first call's URL was not taken (status " + std::to_string(status) +
                                  "): " + handed);
            }
            else pb.Command("dial a");
            if (!pb.WaitFor("seen", from, 1, STEP_MS)) return report("B's phone did not dial");
            if (row.keptAtThePbx) {
                if (!Within([&] { return wstest::CountOf(ReadAll(pbx.log), "\"type\":\"setup\"") > setups; }, 20))
                    return report("the PBX did not get the setup");
            }
            else if (!pa.WaitFor("ringing", fromA, 1, STEP_MS)) return report("the call did not ring at A");
            const size_t second = pb.Text().size();
            if (row.byUrl) {
                // The program that handed it over says so too, and ends with
                // 1 as for any URL not taken.
                int status = -1;
                std::string handed = wstest::Shell(std::string(pbxpair::PROGRAM) + " --documents=" + b.dir +
                                                       " " + row.url + " 2>&1",
                                                   &status);
                if (handed.find(std::string("did not take ") + row.url + ": the call to a is still being set up") ==
                        std::string::npos ||
                    status != 1)
                    failures += report("the program that handed the URL over said (status " +
                                       std::to_string(status) + "): " + handed) +
                                "\n";
            }
            else {
                pb.Command("dial nobody");
                if (!pb.WaitFor("not-dialled", second, 1, STEP_MS)) return report("the second dial was not answered");
                if (pb.Text().find(ANSWER, second) == std::string::npos)
                    failures +=
                        report("the app was not told why the second dial was not taken (" + ANSWER + ")") + "\n";
            }
            if (!Within([&] { return ReadAll(b.log).find(SAID, term) != std::string::npos; }))
                failures += report("the terminal did not say \"" + SAID + "\"") + "\n";
            // Said once, and nothing of the second dial comes later.
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            if (wstest::CountOf(ReadAll(b.log).substr(term), SAID) > 1)
                failures += report("the terminal said \"" + SAID + "\" more than once") + "\n";
            if (pb.Lines("seen", from).size() != 1 || ReadAll(pbx.log).find(row.wanted[0] == '+' ? row.wanted + 1 : row.wanted, fromPbx) != std::string::npos)
                failures += report("the second dial placed a call") + "\n";
            if (!pb.Lines("del", from).empty()) failures += report("the first call ended with the second dial") + "\n";
            pb.Command("clear");
            if (row.keptAtThePbx) pbx.Command(R"({"cmd":"hold_setups","on":false,"refuse":16})");
            if (!Within([&] { return pb.AllEnded(0) && pa.AllEnded(0); }))
                return failures + report("the first call did not end");
            if (!row.byUrl) continue;
            // With the first call gone, the same URL is called, and the
            // program that handed it over says it was taken.
            const size_t pbxNow = ReadAll(pbx.log).size();
            int status = -1;
            std::string handed = wstest::Shell(
                std::string(pbxpair::PROGRAM) + " --documents=" + b.dir + " " + row.url + " 2>&1", &status);
            if (handed.find(std::string("took ") + row.url) == std::string::npos || status != 0)
                failures += report("once the first call was gone, the program that handed the URL over said (status " +
                                   std::to_string(status) + "): " + handed) +
                            "\n";
            const char* digits = row.wanted[0] == '+' ? row.wanted + 1 : row.wanted;
            if (!Within([&] { return ReadAll(pbx.log).find(digits, pbxNow) != std::string::npos; }))
                failures += report("once the first call was gone, the URL was not called") + "\n";
            pb.Command("clear");
            if (!Within([&] { return pb.AllEnded(0); })) return failures + report("the URL's call did not end");
        }
        return failures;
    });
}

// The moment the first dial leaves its set-up (refused by the PBX,
// answered, or cleared by the person) a dial is placed again, whichever way
// it comes; the program that handed a URL over says it was taken.
TEST(PbxRefusal, ADialRightAfterTheFirstLeavesItsSetUpIsPlaced)
{
    enum class First { Refused, Answered, Cleared };
    const struct {
        const char* name;
        First first;
        bool byUrl;  // else the app dials
    } rows[] = {
        { "a URL right after the first was refused", First::Refused, true },
        { "a URL right after the first was answered", First::Answered, true },
        { "a URL right after the first was cleared", First::Cleared, true },
        { "the app's dial right after the first was refused", First::Refused, false },
        { "the app's dial right after the first was answered", First::Answered, false },
        { "the app's dial right after the first was cleared", First::Cleared, false },
    };
    WithRegisteredPair([&](Side& a, Side& b, Pbx& pbx, const std::string& dir) -> std::string {
        pbxpair::FollowPhone pa, pb;
        if (!pa.Start(a, dir + "/phone-a.out") || !pb.Start(b, dir + "/phone-b.out"))
            return "the phones did not log in:\n" + pa.Text() + pb.Text();
        std::string failures;
        for (const auto& row : rows) {
            size_t from = pb.Text().size(), fromA = pa.Text().size(), term = ReadAll(b.log).size();
            auto report = [&](const std::string& what) {
                return std::string(row.name) + ": " + what + "\n--- B's terminal\n" + ReadAll(b.log).substr(term) +
                       "--- B's phone\n" + pb.Text().substr(from) + "--- A's phone\n" + pa.Text().substr(fromA);
            };
            if (row.first == First::Refused) {
                pb.Command("dial nobody");
                if (!Within([&] { return Find(b.log, term, "ordalis: the call to nobody was refused") != std::string::npos; },
                            20))
                    return report("the first call was not refused");
            }
            else {
                pb.Command("dial a");
                if (!pa.WaitFor("ringing", fromA, 1, STEP_MS)) return report("the first call did not ring at A");
                if (row.first == First::Answered) {
                    pa.Command("answer");
                    if (!pb.WaitFor("connected", from, 1, STEP_MS)) return report("the first call did not connect");
                }
                else {
                    size_t clearFrom = pb.Text().size();
                    pb.Command("clear");
                    if (!pb.WaitFor("del", clearFrom, 1, STEP_MS)) return report("the first call did not end");
                }
            }
            const size_t second = pb.Text().size(), fromPbx = ReadAll(pbx.log).size();
            if (row.byUrl) {
                int status = -1;
                std::string handed = wstest::Shell(
                    std::string(pbxpair::PROGRAM) + " --documents=" + b.dir + " sip:zed 2>&1", &status);
                if (handed.find("took sip:zed") == std::string::npos || status != 0)
                    failures += report("the program that handed the URL over said (status " +
                                       std::to_string(status) + "): " + handed) +
                                "\n";
            }
            else pb.Command("dial zed");
            if (!Within([&] { return Find(b.log, term, "ordalis: calling zed") != std::string::npos; }))
                failures += report("the second dial was not placed") + "\n";
            if (!Within([&] { return ReadAll(pbx.log).find("zed", fromPbx) != std::string::npos; }))
                failures += report("the PBX got no setup of the second dial") + "\n";
            if (!pb.Lines("not-dialled", second).empty()) failures += report("the app was told no") + "\n";
            // Both calls end (the answered one is cleared at A).
            int looked = 0;
            if (!Within([&] {
                    if (pb.AllEnded(0) && pa.AllEnded(0)) return true;
                    if (looked++ % 10 == 0) {
                        pb.Command("clear");
                        pa.Command("clear");
                    }
                    return false;
                }))
                return failures + report("the calls did not end");
        }
        return failures;
    });
}

// Two programs hand a URL over at the same moment while nothing is being
// set up: one of them is called, and the other, dialled beside it, is not;
// each program that handed one over says which became of its own.
TEST(PbxRefusal, TwoUrlsHandedOverAtOnceMakeOneCall)
{
    // A full number takes another way to the core than an address.
    const char* const pairs[][2] = { { "sip:a", "sip:nobody" }, { "tel:+4930123", "sip:a" } };
    WithRegisteredPair([&](Side& a, Side& b, Pbx& pbx, const std::string& dir) -> std::string {
        pbxpair::FollowPhone pa, pb;
        if (!pa.Start(a, dir + "/phone-a.out") || !pb.Start(b, dir + "/phone-b.out"))
            return "the phones did not log in:\n" + pa.Text() + pb.Text();
        std::string failures;
        for (const auto& urls : pairs) {
            const std::string name = std::string(urls[0]) + " and " + urls[1];
            size_t from = pb.Text().size(), term = ReadAll(b.log).size();
            pbx.Command(R"({"cmd":"hold_setups","on":true})");
            const int setups = wstest::CountOf(ReadAll(pbx.log), "\"type\":\"setup\"");
            const std::string program = std::string(pbxpair::PROGRAM) + " --documents=" + b.dir + " ";
            int status = -1;
            std::string handed =
                wstest::Shell("(" + program + urls[0] + " 2>&1; echo \"status $?\") & (" + program + urls[1] +
                                  " 2>&1; echo \"status $?\") & wait",
                              &status);
            auto report = [&](const std::string& what) {
                return name + ": " + what + "\n--- the programs that handed them over\n" + handed +
                       "--- B's terminal\n" + ReadAll(b.log).substr(term) + "--- B's phone\n" + pb.Text().substr(from);
            };
            if (wstest::CountOf(handed, " took ") != 1 || wstest::CountOf(handed, "status 0") != 1 ||
                wstest::CountOf(handed, " is still being set up") != 1 || wstest::CountOf(handed, "status 1") != 1)
                failures += report("not one taken and one refused with the reason") + "\n";
            if (!pb.WaitFor("seen", from, 1, STEP_MS)) return failures + report("no call was made");
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            if (pb.Lines("seen", from).size() != 1 ||
                wstest::CountOf(ReadAll(pbx.log), "\"type\":\"setup\"") != setups + 1)
                failures += report("not one call was placed") + "\n";
            pb.Command("clear");
            pbx.Command(R"({"cmd":"hold_setups","on":false,"refuse":16})");
            if (!Within([&] { return pb.AllEnded(0) && pa.AllEnded(0); })) return failures + report("the call did not end");
        }
        return failures;
    });
}

}  // namespace
