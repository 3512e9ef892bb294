// The caller of a waiting call. Four programs, each in a network namespace
// of its own (the PBX's bridge in a's), registered at the scripted PBX in
// switch mode, each with a phone (rcc_phone.py follow) on "/signaling" and
// a tone of its own in its microphone. B has call waiting on: C calls B,
// then D calls B, a waiting call, and B's phone answers it (which holds C's
// call). Once answered, D's call is an ordinary connected call at D:
//
// - D dials A, or A calls D and D answers: D's call with B is held. B hears
//   nothing of A or D, nor they of B (nor C, held by B, of anyone); A and D
//   hear each other.
// - B's link is cut (nft, both ways) past the bound, or B's program is
//   stopped (SIGSTOP): no sound comes from B, and D's call ends within a
//   talking call's bound, as C's does.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/pbx_pair.h"

namespace {

using pbxpair::CutCommand;
using pbxpair::FollowPhone;
using pbxpair::Hears;
using pbxpair::Pbx;
using pbxpair::Side;
using wstest::ReadAll;
using Clock = std::chrono::steady_clock;

constexpr int STEP_MS = 30000;
// How long the microphones' tones last: past every step of a run.
constexpr unsigned MICROPHONE_S = 180;
// A talking call whose far side went silent ends within this of the
// fault: two silent watchdog ticks (7.5 s at most), then the 30 s bound of
// its carry-over; room for a loaded machine.
constexpr int ENDED_BY_MS = 50000;

enum : size_t { A, B, C, D };

// The four sides and their phones, D's call with B answered as a waiting
// call beside C's.
struct Run {
    std::vector<Side*> sides;
    std::vector<std::unique_ptr<FollowPhone>> phones;
    Pbx* pbx = nullptr;
    std::string dWithB, cWithB;   // the handles at D and C

    FollowPhone& P(size_t k) { return *phones[k]; }
    std::string Report(const std::string& what)
    {
        std::string text = what;
        for (size_t k = 0; k < sides.size(); k++) text += "\n--- " + sides[k]->name + "'s phone\n" + P(k).Text();
        return text;
    }
    // The caller's phone dials the callee, whose phone answers: the
    // handles at each, or an error text.
    std::string Call(size_t caller, size_t callee, std::string* atCaller, std::string* atCallee = nullptr)
    {
        FollowPhone &from = P(caller), &to = P(callee);
        size_t fromAt = from.Text().size(), toAt = to.Text().size();
        from.Command("dial " + sides[callee]->name);
        if (!to.WaitFor("ringing", toAt, 1, STEP_MS)) return "no ringing at " + sides[callee]->name;
        to.Command("answer");
        if (!from.WaitFor("connected", fromAt, 1, STEP_MS) || !to.WaitFor("connected", toAt, 1, STEP_MS))
            return "the call from " + sides[caller]->name + " to " + sides[callee]->name + " did not connect";
        *atCaller = from.Lines("connected", fromAt).front();
        if (atCallee) *atCallee = to.Lines("connected", toAt).front();
        return "";
    }
    // Waits until the phone is told the handle ended, up to ms from since.
    bool Ends(size_t k, const std::string& handle, Clock::time_point since, int ms)
    {
        for (;;) {
            std::vector<std::string> dels = P(k).Lines("del", 0);
            if (std::find(dels.begin(), dels.end(), handle) != dels.end()) return true;
            if (Clock::now() - since >= std::chrono::milliseconds(ms)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
};

// body(run) once C and D both called B and B answered D's waiting call:
// empty, or what went wrong ("SKIP: ..." when something is missing).
template <typename Body>
std::string WithWaitingCaller(Body body)
{
    std::string missing = pbxpair::Missing();
    if (!missing.empty()) return "SKIP: " + missing;
    char base[] = "/tmp/ordalis-waiting-caller-XXXXXX";
    if (!mkdtemp(base)) return "cannot make a directory";
    std::string dir = base;
    const pbxpair::PairStart how = { dir + "/pbx.log", "", MICROPHONE_S };
    std::string result = pbxpair::RegisteredMany(dir, 4, how, [&](std::vector<Side*>& sides, Pbx& pbx) -> std::string {
        Run run;
        run.sides = sides;
        run.pbx = &pbx;
        for (Side* s : sides) {
            run.phones.emplace_back(new FollowPhone);
            if (!run.phones.back()->Start(*s, dir + "/phone-" + s->name + ".out"))
                return "the phone of " + s->name + " did not log in:\n" + run.phones.back()->Text();
        }
        run.P(B).Command("waiting on");
        if (!run.P(B).WaitFor("ack", 0, 1, STEP_MS)) return run.Report("B's phone could not set call waiting");
        std::string failed = run.Call(C, B, &run.cWithB);
        if (failed.empty() && !pbxpair::Talking(*sides[C], *sides[B], STEP_MS)) failed = "C and B do not hear each other";
        if (failed.empty()) failed = run.Call(D, B, &run.dWithB);
        if (failed.empty() && !pbxpair::Talking(*sides[D], *sides[B], STEP_MS)) failed = "D and B do not hear each other";
        if (!failed.empty()) return run.Report(failed);
        return body(run);
    });
    if (result.empty()) wstest::Shell("rm -rf '" + dir + "'");
    return result;
}

#define EXPECT_RUN(result) \
    do { \
        std::string r = (result); \
        if (r.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << r; \
        EXPECT_EQ(r, ""); \
    } while (0)

// D turns to a call with A (its dial, or its answer of A's call): its call
// with B is held, and only A and D hear each other.
std::string TurnsToA(bool dDials)
{
    return WithWaitingCaller([dDials](Run& run) -> std::string {
        if (!dDials) {
            // A's call to D, in a call, is a waiting call there.
            size_t acked = run.P(D).Text().size();
            run.P(D).Command("waiting on");
            if (!run.P(D).WaitFor("ack", acked, 1, STEP_MS)) return run.Report("D's phone could not set call waiting");
        }
        size_t fromD = run.P(D).Text().size();
        std::string handle;
        std::string failed = dDials ? run.Call(D, A, &handle) : run.Call(A, D, &handle);
        if (!failed.empty()) return run.Report(failed);
        std::vector<const Side*> all(run.sides.begin(), run.sides.end());
        std::string failures = Hears(dDials ? "D dialled A" : "D answered A", all, { "AD", "DA" });
        std::vector<std::string> held = run.P(D).Lines("held", fromD);
        if (std::find(held.begin(), held.end(), run.dWithB) == held.end())
            failures += "D's call with B (" + run.dWithB + ") was not held\n";
        return failures.empty() ? "" : run.Report(failures);
    });
}

TEST(PbxWaitingCaller, ADialHoldsTheCallAnsweredAsAWaitingCall)
{
    EXPECT_RUN(TurnsToA(true));
}

TEST(PbxWaitingCaller, AnAnswerHoldsTheCallAnsweredAsAWaitingCall)
{
    EXPECT_RUN(TurnsToA(false));
}

// Nothing more comes from B, past the bound: both callers' calls end by
// themselves, each said ended once.
std::string EndsByTheBound(bool cut)
{
    return WithWaitingCaller([cut](Run& run) -> std::string {
        Side& b = *run.sides[B];
        std::vector<size_t> logFrom;
        for (Side* s : run.sides) logFrom.push_back(ReadAll(s->log).size());
        const auto fault = Clock::now();
        if (cut) {
            // Both ends of B's veth pair, so that neither B's sound nor the
            // PBX's messages pass.
            if (!b.host.run(CutCommand("v1")) || !run.sides[A]->host.run(CutCommand("va1")))
                return run.Report("cannot cut B's link");
        }
        else if (kill(b.pid, SIGSTOP) != 0)
            return run.Report("cannot stop B's program");
        std::string failures;
        const std::pair<size_t, const std::string*> callers[] = { { D, &run.dWithB }, { C, &run.cWithB } };
        for (const auto& caller : callers) {
            const std::string& name = run.sides[caller.first]->name;
            if (!run.Ends(caller.first, *caller.second, fault, ENDED_BY_MS)) {
                failures += name + "'s call with B did not end within " + std::to_string(ENDED_BY_MS) + " ms\n";
                continue;
            }
            // How long it took, for a run that fails later or on a loaded
            // machine.
            std::fprintf(stderr, "%s's call with B ended %.1f s after the fault\n", name.c_str(),
                        std::chrono::duration<double>(Clock::now() - fault).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            int said = wstest::CountOf(ReadAll(run.sides[caller.first]->log).substr(logFrom[caller.first]),
                                       "ordalis: call with b ended");
            if (said != 1) failures += name + " said its call with B ended " + std::to_string(said) + " times\n";
        }
        if (!cut) kill(b.pid, SIGCONT);
        return failures.empty() ? "" : run.Report(failures);
    });
}

TEST(PbxWaitingCaller, TheCallAnsweredAsAWaitingCallEndsByTheBoundWhenTheCalleesLinkIsCut)
{
    EXPECT_RUN(EndsByTheBound(true));
}

TEST(PbxWaitingCaller, TheCallAnsweredAsAWaitingCallEndsByTheBoundWhenTheCalleesProgramStops)
{
    EXPECT_RUN(EndsByTheBound(false));
}

}  // namespace
