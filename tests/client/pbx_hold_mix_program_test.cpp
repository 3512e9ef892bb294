// What a held party hears. Three programs, each in a network namespace of
// its own, registered at the scripted PBX in switch mode beside A, each with
// a phone (rcc_phone.py follow) on "/signaling" and a tone of its own in its
// microphone (A 1000 Hz, B 600 Hz, C 800 Hz). A calls B, then calls C, which
// holds the call with B: B hears nothing of A's talk with C, and C nothing
// of B, while A and C hear each other. A then holds C (with both held
// nobody hears anyone) and retrieves B: the same the other way round. Only when A's person joins the calls (retrieves
// the held one beside the other) does each hear the other two. The same
// holds when B held A before A called C (and when B then retrieves), when
// A answered both calls (the second a waiting call), and while the second
// call still rings. A held call with nothing beside it (alone, once the
// other call ended, beside a dial the PBX refused) is as silent both ways,
// until its retrieve. A call the person turns to while their own dial
// rings (at a fourth program, D) or a refused dial's tone plays carries
// the voices both ways, and the dial, answered by the person, talks
// though the far side holds another call (or each of two joined calls,
// or one carried over through a PBX restart, or its hold reaches A with
// the answer), and waits held beside a call that truly talks; the
// keypad's R key then turns back to the held call. The end of the other
// call (its party's hang-up, the PBX's "disc", a cut link and the bound)
// leaves the ringing dial's ringback in the person's ear, as does their
// hold of a call they sent a digit on (the digit's tone is theirs, and
// no party of another call hears it). A call the person answered while
// its media still gathered (its answer not yet out) is held by their next
// dial or answer as a talking call is.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/pbx_pair.h"
#include "tests/client/wav_tone.h"

namespace {

using pbxpair::FollowPhone;
using pbxpair::Hears;
using pbxpair::Pbx;
using pbxpair::Side;

constexpr int STEP_MS = 30000;
// How long the microphones' tones last: past every step of the test.
constexpr unsigned MICROPHONE_S = 180;

// The phones of a run (D's only in a run of four), and what A's phone does
// to the calls.
struct Phones {
    FollowPhone pa, pb, pc, pd;
    std::string Start(Side& a, Side& b, Side& c, const std::string& dir, Side* d = nullptr)
    {
        if (!pa.Start(a, dir + "/phone-a.out") || !pb.Start(b, dir + "/phone-b.out") ||
            !pc.Start(c, dir + "/phone-c.out") || (d && !pd.Start(*d, dir + "/phone-d.out")))
            return "the phones did not log in:\n" + pa.Text() + pb.Text() + pc.Text() + pd.Text();
        return "";
    }
    std::string Report(const std::string& what)
    {
        return what + "\n--- A's phone\n" + pa.Text() + "--- B's phone\n" + pb.Text() + "--- C's phone\n" + pc.Text() +
               (pd.out.empty() ? "" : "--- D's phone\n" + pd.Text());
    }
    // A dials the side's number and, unless it is to ring on, its phone
    // answers: the handle at A.
    std::string Call(FollowPhone& callee, const char* number, std::string* handle, bool answer = true)
    {
        size_t fromA = pa.Text().size(), from = callee.Text().size();
        pa.Command(std::string("dial ") + number);
        if (!callee.WaitFor("ringing", from, 1, STEP_MS)) return std::string("no ringing at ") + number;
        // A dial left ringing is read off A's phone next: its word for the
        // dial may come after the callee rings on a loaded machine.
        if (!answer) {
            if (!pa.WaitFor("seen", fromA, 1, STEP_MS))
                return std::string("A's phone was not told of the dial of ") + number;
            return "";
        }
        callee.Command("answer");
        if (!pa.WaitFor("connected", fromA, 1, STEP_MS) || !callee.WaitFor("connected", from, 1, STEP_MS))
            return std::string("the call with ") + number + " did not connect";
        *handle = pa.Lines("connected", fromA).front();
        return "";
    }
    // The side's phone dials A, and A's phone answers the call.
    std::string CallsA(FollowPhone& caller)
    {
        size_t fromA = pa.Text().size(), from = caller.Text().size();
        caller.Command("dial a");
        if (!pa.WaitFor("ringing", fromA, 1, STEP_MS)) return "no ringing at A";
        pa.Command("answer");
        if (!pa.WaitFor("connected", fromA, 1, STEP_MS) || !caller.WaitFor("connected", from, 1, STEP_MS))
            return "a call to A did not connect";
        return "";
    }
    // A phone does something to a call, and the word for it comes back
    // naming the handle (the PBX's facility report of it, or the call's
    // state).
    static bool Act(FollowPhone& phone, const std::string& command, const std::string& handle, const char* word)
    {
        size_t from = phone.Text().size();
        phone.Command(command + " " + handle);
        return Says(phone, word, from, handle);
    }
    // Whether the phone says the word naming the handle since from.
    static bool Says(const FollowPhone& phone, const char* word, size_t from, const std::string& handle)
    {
        for (int waited = 0; waited < STEP_MS; waited += 50) {
            std::vector<std::string> said = phone.Lines(word, from);
            if (std::find(said.begin(), said.end(), handle) != said.end()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    bool Act(const std::string& command, const std::string& handle, const char* word)
    {
        return Act(pa, command, handle, word);
    }
};

// body(phones, a, b, c, pbx) with the three sides registered and their phones
// logged in: empty, or what went wrong.
// With a STUN server (H:P), the PBX hands it to the registrations named in
// stunFor ("c"; all when empty), and tells them to wait long for it.
template <typename Body>
std::string WithThree(Body body, const std::string& slowStun = "", const std::string& stunFor = "")
{
    std::string missing = pbxpair::Missing();
    if (!missing.empty()) return "SKIP: " + missing;
    char base[] = "/tmp/ordalis-hold-mix-XXXXXX";
    if (!mkdtemp(base)) return "cannot make a directory";
    std::string dir = base;
    pbxpair::PairStart how = { dir + "/pbx.log", "", MICROPHONE_S };
    how.stun = slowStun;
    how.stunSlow = !slowStun.empty();
    how.stunFor = stunFor;
    std::string result = pbxpair::RegisteredThree(dir, how, [&](Side& a, Side& b, Side& c, Pbx& pbx) -> std::string {
        Phones phones;
        std::string started = phones.Start(a, b, c, dir);
        if (!started.empty()) return started;
        return body(phones, a, b, c, pbx);
    });
    wstest::Shell("rm -rf '" + dir + "'");
    return result;
}

// body(phones, sides, pbx) with four sides (a, b, c, d), each in a
// namespace of its own on the PBX's bridge, registered and their phones
// logged in: empty, or what went wrong.
// With a STUN server (H:P), the PBX hands it to the clients, and tells
// them to wait long for it.
template <typename Body>
std::string WithFour(Body body, const std::string& slowStun = "")
{
    std::string missing = pbxpair::Missing();
    if (!missing.empty()) return "SKIP: " + missing;
    char base[] = "/tmp/ordalis-hold-mix-XXXXXX";
    if (!mkdtemp(base)) return "cannot make a directory";
    std::string dir = base;
    pbxpair::PairStart how = { dir + "/pbx.log", "", MICROPHONE_S };
    how.stun = slowStun;
    how.stunSlow = !slowStun.empty();
    std::string result = pbxpair::RegisteredMany(dir, 4, how, [&](std::vector<Side*>& s, Pbx& pbx) -> std::string {
        Phones phones;
        std::string started = phones.Start(*s[0], *s[1], *s[2], dir, s[3]);
        if (!started.empty()) return started;
        return body(phones, s, pbx);
    });
    wstest::Shell("rm -rf '" + dir + "'");
    return result;
}

#define EXPECT_RUN(result) \
    do { \
        std::string r = (result); \
        if (r.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << r; \
        EXPECT_EQ(r, ""); \
    } while (0)

TEST(PbxHoldMix, AHeldPartyHearsNothingOfTheOtherCallUntilTheyAreJoined)
{
    EXPECT_RUN(WithThree([](Phones& p, Side& a, Side& b, Side& c, Pbx&) -> std::string {
        const std::vector<const Side*> sides = { &a, &b, &c };
        std::string withB, withC, failures;
        std::string failed = p.Call(p.pb, "b", &withB);
        if (!failed.empty()) return p.Report(failed);
        if (!pbxpair::Talking(a, b, STEP_MS)) return p.Report("A and B do not hear each other");
        size_t beforeC = p.pa.Text().size();
        failed = p.Call(p.pc, "c", &withC);
        if (!failed.empty()) return p.Report(failed);
        // The dial held the call with B.
        if (!p.pa.WaitFor("held", beforeC, 1, STEP_MS) || p.pa.Lines("held", beforeC).front() != withB)
            return p.Report("the call with B was not held for the call with C");
        failures += Hears("A talks with C, B held by the dial", sides, { "AC", "CA" });

        if (!p.Act("hold", withC, "held")) return p.Report(failures + "A's hold of C was not reported");
        failures += Hears("A holds both calls", sides, {});
        if (!p.Act("retrieve", withB, "retrieved")) return p.Report(failures + "A's retrieve of B was not reported");
        failures += Hears("A talks with B, C held by A", sides, { "AB", "BA" });

        if (!p.Act("retrieve", withC, "retrieved")) return p.Report(failures + "A's retrieve of C was not reported");
        failures += Hears("A joined B and C", sides, { "AB", "AC", "BA", "BC", "CA", "CB" });
        return failures.empty() ? "" : p.Report(failures);
    }));
}


// A held call carries no sound either way, whatever else its holder has:
// held alone (by the caller, or by the callee), alone once the holder's
// other call ended, once a call that came in while it was held alone was
// answered (talked on, both ways) and hung up, or while the holder's dial
// of another number is refused (the refused call stays open while its
// busy tone plays). Its
// sound goes on flowing as silence, and the retrieve brings the talk back
// both ways.
TEST(PbxHoldMix, AHeldCallIsSilentBothWaysUntilItsRetrieve)
{
    enum class Before { Nothing, OtherCallEnded, AnsweredCallEnded, DialRefused };
    const struct {
        const char* name;
        Before before;
        bool calleeHolds;
    } rows[] = {
        { "A holds its only call", Before::Nothing, false },
        { "B, the callee, holds its only call", Before::Nothing, true },
        { "A's call with C ended, B held by the dial", Before::OtherCallEnded, false },
        { "C's call answered by A, B held alone before, ended", Before::AnsweredCallEnded, false },
        { "A's dial of C refused, B held by the dial", Before::DialRefused, false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_RUN(WithThree([&](Phones& p, Side& a, Side& b, Side& c, Pbx& pbx) -> std::string {
            const std::vector<const Side*> sides = { &a, &b };
            std::string withB, withC, failures;
            std::string failed = p.Call(p.pb, "b", &withB);
            if (!failed.empty()) return p.Report(failed);
            if (!pbxpair::Talking(a, b, STEP_MS)) return p.Report("A and B do not hear each other");
            FollowPhone& holder = row.calleeHolds ? p.pb : p.pa;
            const std::string held = row.calleeHolds ? p.pb.Lines("connected", 0).front() : withB;
            size_t fromA = p.pa.Text().size();
            switch (row.before) {
            case Before::Nothing:
                if (!Phones::Act(holder, "hold", held, "held")) return p.Report("the hold was not reported");
                break;
            case Before::OtherCallEnded:
                failed = p.Call(p.pc, "c", &withC);
                if (!failed.empty()) return p.Report(failed);
                if (!p.pa.WaitFor("held", fromA, 1, STEP_MS)) return p.Report("the dial did not hold the call with B");
                fromA = p.pa.Text().size();
                p.pc.Command("clear");
                if (!p.pa.WaitFor("del", fromA, 1, STEP_MS)) return p.Report("C's hang-up did not reach A");
                break;
            case Before::AnsweredCallEnded:
                // Without call waiting a call that comes beside a held one
                // is refused as busy.
                p.pa.Command("waiting on");
                if (!Phones::Act(holder, "hold", held, "held")) return p.Report("the hold was not reported");
                failed = p.CallsA(p.pc);
                if (!failed.empty()) return p.Report(failed);
                failures += Hears(std::string(row.name) + ", C answered", { &a, &b, &c }, { "AC", "CA" });
                fromA = p.pa.Text().size();
                p.pc.Command("clear");
                if (!p.pa.WaitFor("del", fromA, 1, STEP_MS)) return p.Report("C's hang-up did not reach A");
                break;
            case Before::DialRefused: {
                pbx.Command(R"({"cmd":"hold_setups","on":true})");
                const int setups = wstest::CountOf(wstest::ReadAll(pbx.log), "\"type\":\"setup\"");
                p.pa.Command("dial c");
                if (!p.pa.WaitFor("held", fromA, 1, STEP_MS)) return p.Report("the dial did not hold the call with B");
                for (int waited = 0; wstest::CountOf(wstest::ReadAll(pbx.log), "\"type\":\"setup\"") <= setups;
                     waited += 20) {
                    if (waited > STEP_MS) return p.Report("the PBX did not get the dial's setup");
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                fromA = p.pa.Text().size();
                pbx.Command(R"({"cmd":"hold_setups","on":false,"refuse":17})");
                break;
            }
            }
            failures += Hears(std::string(row.name) + ", held", sides, {});
            // The check fell in the moment it is for: the refused call was
            // still open all through it.
            if (row.before == Before::DialRefused && !p.pa.Lines("del", fromA).empty())
                failures += "the refused dial ended before the check was over\n";
            if (!Phones::Act(holder, "retrieve", held, "retrieved"))
                return p.Report(failures + "the retrieve was not reported");
            failures += Hears(std::string(row.name) + ", retrieved", sides, { "AB", "BA" });
            return failures.empty() ? "" : p.Report(failures);
        }));
    }
}

// The remote call control's answer code ("UserRc" 1) is an answer as the
// phone's own: it takes no held call back into the sound behind the PBX's
// back (the held party would hear the person again, and the person it),
// and a waiting call it answers holds the call the person talked on (its
// party would hear the new call and be heard in it).
TEST(PbxHoldMix, TheAnswerCodeTakesNoHeldCallBackAndHoldsTheTalkingCall)
{
    for (bool waiting : { false, true }) {
        SCOPED_TRACE(waiting ? "C's waiting call answered by the code, B talking" : "B held alone, the code on it");
        EXPECT_RUN(WithThree([&](Phones& p, Side& a, Side& b, Side& c, Pbx&) -> std::string {
            std::string failures;
            if (!waiting) {
                std::string withB;
                std::string failed = p.Call(p.pb, "b", &withB);
                if (!failed.empty()) return p.Report(failed);
                if (!p.Act("hold", withB, "held")) return p.Report("the hold was not reported");
                size_t fromA = p.pa.Text().size();
                p.pa.Command("rc 1 " + withB);
                if (!p.pa.WaitFor("ack", fromA, 1, STEP_MS)) return p.Report("the answer code was not sent");
                failures += Hears("B held, the answer code on its call", { &a, &b }, {});
                if (!p.Act("retrieve", withB, "retrieved")) return p.Report(failures + "the retrieve was not reported");
                failures += Hears("B held, the answer code on its call, retrieved", { &a, &b }, { "AB", "BA" });
                return failures.empty() ? "" : p.Report(failures);
            }
            p.pa.Command("waiting on");
            std::string failed = p.CallsA(p.pb);
            if (!failed.empty()) return p.Report(failed);
            size_t fromA = p.pa.Text().size(), fromC = p.pc.Text().size();
            p.pc.Command("dial a");
            if (!p.pa.WaitFor("ringing", fromA, 1, STEP_MS)) return p.Report("no ringing at A");
            const std::string atA = p.pa.Lines("ringing", fromA).front();
            p.pa.Command("rc 1 " + atA);
            if (!p.pa.WaitFor("connected", fromA, 1, STEP_MS) || !p.pc.WaitFor("connected", fromC, 1, STEP_MS))
                return p.Report("the answer code did not connect C's call");
            failures += Hears("C's waiting call answered by the code", { &a, &b, &c }, { "AC", "CA" });
            return failures.empty() ? "" : p.Report(failures);
        }));
    }
}

// A dials B, whose phone rings on, and C's call to A comes in meanwhile
// (a waiting call) and A answers it: A talks with C, B still ringing,
// and hears C (not the dial's ringback), and C A. When B answers
// later, the person has not turned to B: B's call waits held, B hears
// nothing of A's talk with C nor C anything of B, until A turns to B.
TEST(PbxHoldMix, ACallAnsweredBesideTheTalkingCallIsHeldAtItsAnswer)
{
    EXPECT_RUN(WithThree([](Phones& p, Side& a, Side& b, Side& c, Pbx&) -> std::string {
        const std::vector<const Side*> sides = { &a, &b, &c };
        std::string withB, failures;
        p.pa.Command("waiting on");
        std::string failed = p.Call(p.pb, "b", &withB, false);
        if (failed.empty()) failed = p.CallsA(p.pc);
        if (!failed.empty()) return p.Report(failed);
        withB = p.pa.Lines("seen", 0).front();
        const std::string withC = p.pa.Lines("connected", 0).front();
        // While B still rings, A and C already talk, without B's ringback.
        failures += Hears("A answered C while its dial of B rings", sides, { "AC", "CA" });
        size_t fromA = p.pa.Text().size(), fromB = p.pb.Text().size();
        p.pb.Command("answer");
        if (!p.pb.WaitFor("connected", fromB, 1, STEP_MS) || !p.pa.WaitFor("connected", fromA, 1, STEP_MS))
            return p.Report("B's answer did not connect");
        failures += Hears("B answered beside A's talk with C", sides, { "AC", "CA" });
        if (!p.Act("hold", withC, "held")) return p.Report(failures + "A's hold of C was not reported");
        if (!p.Act("retrieve", withB, "retrieved")) return p.Report(failures + "A's retrieve of B was not reported");
        failures += Hears("A retrieved B, C held", sides, { "AB", "BA" });
        return failures.empty() ? "" : p.Report(failures);
    }));
}

// B holds A, and A then calls C: the program leaves B's call alone (B
// holds it), yet B may hear nothing of A's talk with C nor C anything of
// B, also once B retrieves A: only A's person joins the calls.
TEST(PbxHoldMix, TheFarSidesHoldKeepsItsPartyOutOfTheOtherCall)
{
    EXPECT_RUN(WithThree([](Phones& p, Side& a, Side& b, Side& c, Pbx& pbx) -> std::string {
        const std::vector<const Side*> sides = { &a, &b, &c };
        std::string withB, withC, failures;
        // B's hold reaches A as the PBX tells of a hold.
        pbx.Command(R"({"cmd":"notify_holds","on":true})");
        std::string failed = p.Call(p.pb, "b", &withB);
        if (!failed.empty()) return p.Report(failed);
        const std::string atB = p.pb.Lines("connected", 0).front();
        size_t fromA = p.pa.Text().size();
        if (!Phones::Act(p.pb, "hold", atB, "held") || !p.pa.WaitFor("remote-held", fromA, 1, STEP_MS))
            return p.Report("B's hold did not reach A");
        failed = p.Call(p.pc, "c", &withC);
        if (!failed.empty()) return p.Report(failed);
        failures += Hears("A talks with C, B holds A", sides, { "AC", "CA" });
        fromA = p.pa.Text().size();
        if (!Phones::Act(p.pb, "retrieve", atB, "retrieved") || !p.pa.WaitFor("remote-retrieved", fromA, 1, STEP_MS))
            return p.Report(failures + "B's retrieve did not reach A");
        failures += Hears("A talks with C, B retrieved A", sides, { "AC", "CA" });
        return failures.empty() ? "" : p.Report(failures);
    }));
}

// A talks with B and dials C, whose phone rings on: B, held by the dial,
// hears nothing of A while A waits for C, and A nothing of B.
TEST(PbxHoldMix, AHeldPartyHearsNothingWhileTheOtherCallRings)
{
    EXPECT_RUN(WithThree([](Phones& p, Side& a, Side& b, Side&, Pbx&) -> std::string {
        std::string withB, withC;
        std::string failed = p.Call(p.pb, "b", &withB);
        if (!failed.empty()) return p.Report(failed);
        size_t fromA = p.pa.Text().size();
        failed = p.Call(p.pc, "c", &withC, false);
        if (!failed.empty()) return p.Report(failed);
        if (!p.pa.WaitFor("held", fromA, 1, STEP_MS)) return p.Report("the dial did not hold the call with B");
        std::string failures = Hears("A dials C, which rings", { &a, &b }, {});
        return failures.empty() ? "" : p.Report(failures);
    }));
}


// The person turns to a call while their own dial of D rings on, or while
// the tone of a dial the PBX refused still plays: by the retrieve of the
// call the dial held, by the answer of a waiting call, or by joining two
// calls. The calls they turned to carry the voices both ways and nobody
// else hears them: the dial's tone is neither sent in them nor in the
// person's ear, and D, ringing, hears nothing. Answered later, the dial
// waits held, as any call answered beside the talking one.
TEST(PbxHoldMix, TheCallsThePersonTurnsToBesideTheirDialTalkBothWays)
{
    enum class Way { Retrieve, Answer, Join };
    const struct {
        const char* name;
        Way way;
        bool refused;   // the PBX refuses the dial: its busy tone plays
        std::vector<std::string> heard;
    } rows[] = {
        { "A retrieves B while its dial rings", Way::Retrieve, false, { "AB", "BA" } },
        { "A answers B's waiting call while its dial rings", Way::Answer, false, { "AB", "BA" } },
        { "A joins B and C while its dial rings", Way::Join, false, { "AB", "AC", "BA", "BC", "CA", "CB" } },
        { "A retrieves B while its refused dial's tone plays", Way::Retrieve, true, { "AB", "BA" } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_RUN(WithFour([&](Phones& p, std::vector<Side*>& s, Pbx& pbx) -> std::string {
            const std::vector<const Side*> sides(s.begin(), s.end());
            Side& a = *s[0];
            std::string withB, withC, failed;
            if (row.way == Way::Answer) {
                p.pa.Command("waiting on");
                if (!p.pa.WaitFor("ack", 0, 1, STEP_MS)) return p.Report("A's phone could not set call waiting");
            }
            else failed = p.Call(p.pb, "b", &withB);
            if (failed.empty() && row.way == Way::Join) failed = p.Call(p.pc, "c", &withC);
            if (!failed.empty()) return p.Report(failed);
            size_t fromA = p.pa.Text().size();
            if (!row.refused) failed = p.Call(p.pd, "d", &withC, false);
            else {
                pbx.Command(R"({"cmd":"hold_setups","on":true})");
                const int setups = wstest::CountOf(wstest::ReadAll(pbx.log), "\"type\":\"setup\"");
                p.pa.Command("dial d");
                for (int waited = 0; wstest::CountOf(wstest::ReadAll(pbx.log), "\"type\":\"setup\"") <= setups;
                     waited += 20) {
                    if (waited > STEP_MS) return p.Report("the PBX did not get the dial's setup");
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                pbx.Command(R"({"cmd":"hold_setups","on":false,"refuse":17})");
                if (!wstest::WaitForText(a.log, "ordalis: the call to d was refused", a.pid, STEP_MS))
                    failed = "the PBX's refusal of the dial did not reach A";
            }
            if (!failed.empty()) return p.Report(failed);
            if (row.way != Way::Answer && !p.pa.WaitFor("held", fromA, 1, STEP_MS))
                return p.Report("the dial did not hold the call A talked on");
            const std::string dial = p.pa.Lines("seen", fromA).front();
            // Whether A's phone said the word of the dial since it began.
            auto dialSaid = [&](const char* word) {
                std::vector<std::string> said = p.pa.Lines(word, fromA);
                return std::find(said.begin(), said.end(), dial) != said.end();
            };
            switch (row.way) {
            case Way::Retrieve:
                if (!p.Act("retrieve", withB, "retrieved")) return p.Report("A's retrieve of B was not reported");
                break;
            case Way::Answer:
                failed = p.CallsA(p.pb);
                if (!failed.empty()) return p.Report(failed);
                break;
            case Way::Join:
                if (!p.Act("retrieve", withB, "retrieved") || !p.Act("retrieve", withC, "retrieved"))
                    return p.Report("A's retrieves of B and C were not reported");
                break;
            }
            std::string failures = Hears(row.name, sides, row.heard);
            // The check fell in the moment it is for: the dial rang on, or
            // its refusal's tone played on, all through it.
            if (dialSaid("connected") || dialSaid("del")) failures += "the dial ended before the check was over\n";
            if (row.refused) return failures.empty() ? "" : p.Report(failures);
            size_t fromD = p.pd.Text().size();
            p.pd.Command("answer");
            for (int waited = 0; !dialSaid("connected"); waited += 50) {
                if (waited > STEP_MS) return p.Report(failures + "D's answer did not reach A");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!p.pd.WaitFor("connected", fromD, 1, STEP_MS)) return p.Report(failures + "D's answer did not connect");
            failures += Hears(std::string(row.name) + ", then D answered", sides, row.heard);
            return failures.empty() ? "" : p.Report(failures);
        }));
    }
}

// How the call with B ends while A's dial of C rings.
enum class BEnds {
    HungUp,            // B's party hangs up ("rel"), B held by the dial
    HungUpRetrieved,   // the same after A's retrieve of B
    Disc,              // the PBX disconnects B's call ("disc", its busy time)
    Cut,               // B's link is cut: the call ends at its bound
};

// A talks with B and dials C, whose phone rings on; B's call ends (see
// BEnds): A is back on no call but the ringing dial, and hears its
// ringback (the default scheme's 425 Hz) for as long as C rings, and its
// sound device runs; neither B's busy tone nor its media-lost beeps take
// the ringback's place, and B's end does not silence it.
std::string RingbackAfterBEnds(BEnds how)
{
    using pbxpair::Loudest;
    using pbxpair::MEDIA_LOST_HZ;
    using pbxpair::PROGRESS_TONE_HZ;
    return WithThree([how](Phones& p, Side& a, Side& b, Side&, Pbx& pbx) -> std::string {
        std::string withB, unused;
        std::string failed = p.Call(p.pb, "b", &withB);
        if (!failed.empty()) return p.Report(failed);
        if (how == BEnds::Cut && !pbxpair::Talking(a, b, STEP_MS)) return p.Report("A and B do not hear each other");
        size_t fromA = p.pa.Text().size();
        failed = p.Call(p.pc, "c", &unused, false);
        if (!failed.empty()) return p.Report(failed);
        if (!p.pa.WaitFor("held", fromA, 1, STEP_MS)) return p.Report("the dial did not hold the call with B");
        const std::string dial = p.pa.Lines("seen", fromA).front();
        // The dial rings at A (its alert came): B's end comes beside the
        // ringback, not before it.
        const double before = Loudest(a, PROGRESS_TONE_HZ, 5000);
        if (before < pbxpair::HEARD_DBFS)
            return p.Report("A does not hear its dial's ringback before B's end: " + std::to_string(before) + " dBFS");
        if (how == BEnds::HungUpRetrieved && !p.Act("retrieve", withB, "retrieved"))
            return p.Report("A's retrieve of B was not reported");
        std::string failures;
        size_t fromB = p.pa.Text().size();
        switch (how) {
        case BEnds::HungUp:
        case BEnds::HungUpRetrieved:
            p.pb.Command("clear");
            break;
        case BEnds::Disc: {
            // A's id of its call with B: the one its setup to "b" had.
            const std::string log = wstest::ReadAll(pbx.log);
            const size_t setup = log.rfind("\"sig\":{\"type\":\"setup\",\"cd\":{\"num\":\"b\"");
            const size_t call = setup == std::string::npos ? setup : log.rfind("\"call\":", setup);
            if (call == std::string::npos) return p.Report("A's setup to B is not in the PBX's log");
            const std::string id = std::to_string(atoi(log.c_str() + call + 7));
            pbx.Command(std::string(R"({"cmd":"send","hw":"a","msg":{"mt":"Signaling","api":"PbxSignal",)") +
                        R"("src":"registration","call":)" + id + R"(,"sig":{"type":"disc","cau":{"num":16}}}})");
            break;
        }
        case BEnds::Cut: {
            if (!b.host.run(pbxpair::CutCommand("vb")) || !a.host.run(pbxpair::CutCommand("va")))
                return p.Report("cannot cut B's link");
            // B's sound is gone long enough for its media-lost beeps: they
            // are not in A's ear beside the ringback.
            std::this_thread::sleep_for(std::chrono::milliseconds(12000));
            std::vector<std::vector<double>> l = Loudest({ &a }, { PROGRESS_TONE_HZ, MEDIA_LOST_HZ }, 5000);
            if (l[0][0] < pbxpair::HEARD_DBFS)
                failures += "A does not hear its dial's ringback while B's sound is lost: " + std::to_string(l[0][0]) +
                            " dBFS\n";
            if (l[0][1] >= pbxpair::SILENT_DBFS)
                failures += "B's media-lost beeps are in A's ear beside the ringing dial: " +
                            std::to_string(l[0][1]) + " dBFS\n";
            break;
        }
        }
        // Up to the cut call's bound, with room for a loaded machine.
        if (!p.pa.WaitFor("del", fromB, 1, how == BEnds::Cut ? 60000 : STEP_MS))
            return p.Report(failures + "B's end did not reach A");
        const double ringback = Loudest(a, PROGRESS_TONE_HZ, 5000);
        if (ringback < pbxpair::HEARD_DBFS)
            failures += "A does not hear its dial's ringback after B's end: " + std::to_string(ringback) + " dBFS\n";
        // The check fell in the moment it is for: the dial rang on.
        std::vector<std::string> ended = p.pa.Lines("del", fromA);
        if (std::find(ended.begin(), ended.end(), dial) != ended.end() || !p.pa.Lines("connected", fromB).empty())
            failures += "the dial ended or connected before the check was over\n";
        return failures.empty() ? "" : p.Report(failures);
    });
}

TEST(PbxHoldMix, TheDialsRingbackPlaysOnWhenTheOtherCallEnds)
{
    const std::pair<BEnds, const char*> rows[] = { { BEnds::HungUp, "B held by the dial, hung up" },
                                                   { BEnds::HungUpRetrieved, "B retrieved, then hung up" },
                                                   { BEnds::Disc, "the PBX disconnected B's held call" } };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.second);
        EXPECT_RUN(RingbackAfterBEnds(row.first));
    }
}

// B's link cut: its held call ends at its bound, long after the cut.
TEST(PbxHoldMix, TheDialsRingbackPlaysOnWhenTheHeldCallIsCutOff)
{
    EXPECT_RUN(RingbackAfterBEnds(BEnds::Cut));
}

// A's phone sends the digit 5 (command: the key pad's "key 5", which acts
// on the call the person talks on, or "dtmf 5 HANDLE" on a call named):
// marks[side] where what each side played stood just before. True once
// the phone was told the digit went out and each side played two seconds
// more (the tone lasts 150 ms), however slowly a loaded machine lets each
// device write.
bool DigitFive(Phones& p, const std::string& command, const std::vector<const Side*>& sides,
               std::vector<off_t>* marks)
{
    *marks = pbxpair::Marks(sides);
    const size_t from = p.pa.Text().size();
    p.pa.Command(command);
    if (!p.pa.WaitFor("ack", from, 1, STEP_MS)) return false;
    for (const Side* s : sides)
        if (!pbxpair::Grows(s->Out(), 64000, STEP_MS)) return false;
    return true;
}

// The loudest of the digit 5's tone in what a side played since the mark.
double DigitHeard(const Side& s, off_t mark)
{
    return pbxpair::LoudestDigitSince(s, mark, pbxpair::DIGIT5_ROW_HZ, pbxpair::DIGIT5_COLUMN_HZ);
}

// A talks with C and holds B (its dial of C held it), or talks with both
// (A joined them), and sends the digit 5 on C's call: by its key pad
// (the keys act on the call A talks on), or by remote call control naming
// C's call. The digit's tone is in A's ear, and goes out on C's call
// alone: sent with feedback, it goes to the digit's own far side beside
// its event (whose span keeps A's sound from that side a moment, so C
// may hear it or not), never to the party of another call, held or
// joined. The parties talk on as before, and A's device runs.
std::string DigitOnTheTalkingCall(bool joined)
{
    using pbxpair::HEARD_DBFS;
    using pbxpair::SILENT_DBFS;
    return WithThree([joined](Phones& p, Side& a, Side& b, Side& c, Pbx&) -> std::string {
        const std::vector<const Side*> sides = { &a, &b, &c };
        std::string withB, withC;
        std::string failed = p.Call(p.pb, "b", &withB);
        if (failed.empty()) failed = p.Call(p.pc, "c", &withC);
        if (!failed.empty()) return p.Report(failed);
        if (joined && !p.Act("retrieve", withB, "retrieved")) return p.Report("A's retrieve of B was not reported");
        const std::vector<std::string> heard = joined ? std::vector<std::string>{ "AB", "AC", "BA", "BC", "CA", "CB" }
                                                      : std::vector<std::string>{ "AC", "CA" };
        // The digit comes to calls that carry sound already.
        if (!pbxpair::Talking(a, c, STEP_MS) || (joined && !pbxpair::Talking(a, b, STEP_MS)))
            return p.Report("A does not talk with the calls it is on");
        std::vector<off_t> marks;
        if (!DigitFive(p, joined ? "dtmf 5 " + withC : "key 5", sides, &marks))
            return p.Report("A's phone did not send the digit");
        const double atA = DigitHeard(a, marks[0]), atB = DigitHeard(b, marks[1]), atC = DigitHeard(c, marks[2]);
        const std::string levels = " (A " + std::to_string(atA) + ", B " + std::to_string(atB) + ", C " +
                                   std::to_string(atC) + " dBFS)";
        std::string failures;
        if (atA < HEARD_DBFS) failures += "A does not hear its digit's tone" + levels + "\n";
        if (atB >= SILENT_DBFS) failures += "B hears the tone of a digit on another call" + levels + "\n";
        failures += Hears("after the digit", sides, heard);
        return failures.empty() ? "" : p.Report(failures);
    });
}

TEST(PbxHoldMix, ADigitsToneIsInThePersonsEarAndNotInAHeldCall)
{
    EXPECT_RUN(DigitOnTheTalkingCall(false));
}

TEST(PbxHoldMix, ADigitsToneStaysOutOfTheOtherOfTwoJoinedCalls)
{
    EXPECT_RUN(DigitOnTheTalkingCall(true));
}

// A talks with B and dials C, which rings on; A turns back to B (the dial
// and its ringback leave A's ear) and presses the digit 5 on its key pad:
// A hears the digit's tone. Once A holds B again, A is on no call but the
// ringing dial: its ringback is in A's ear again (the digit's tone took
// its place, and ended), and A's device runs; B hears no ringback, talking
// or held.
TEST(PbxHoldMix, TheDialsRingbackComesBackAfterADigitOnTheCallTurnedTo)
{
    using pbxpair::HEARD_DBFS;
    using pbxpair::Loudest;
    using pbxpair::PROGRESS_TONE_HZ;
    using pbxpair::SILENT_DBFS;
    EXPECT_RUN(WithThree([](Phones& p, Side& a, Side& b, Side&, Pbx&) -> std::string {
        std::string withB, unused;
        std::string failed = p.Call(p.pb, "b", &withB);
        if (!failed.empty()) return p.Report(failed);
        size_t fromA = p.pa.Text().size();
        failed = p.Call(p.pc, "c", &unused, false);
        if (!failed.empty()) return p.Report(failed);
        if (!p.pa.WaitFor("held", fromA, 1, STEP_MS)) return p.Report("the dial did not hold the call with B");
        const std::string dial = p.pa.Lines("seen", fromA).front();
        const double before = Loudest(a, PROGRESS_TONE_HZ, 5000);
        if (before < HEARD_DBFS)
            return p.Report("A does not hear its dial's ringback before the digit: " + std::to_string(before) +
                            " dBFS");
        if (!p.Act("retrieve", withB, "retrieved")) return p.Report("A's retrieve of B was not reported");
        if (!pbxpair::Talking(a, b, STEP_MS)) return p.Report("A and B do not hear each other after the retrieve");
        std::string failures;
        // A talking ear carries traces of its party's sound near -50 dBFS
        // at 425 Hz too (-48.4 seen under load): a tone counts there from
        // -40, as for a party (the ringback comes at about -20).
        std::vector<std::vector<double>> l = Loudest({ &a, &b }, { PROGRESS_TONE_HZ }, 5000);
        if (l[0][0] >= HEARD_DBFS || l[1][0] >= HEARD_DBFS)
            failures += "the dial's ringback is in a talking ear (A " + std::to_string(l[0][0]) + ", B " +
                        std::to_string(l[1][0]) + " dBFS)\n";
        std::vector<off_t> marks;
        if (!DigitFive(p, "key 5", { &a }, &marks)) return p.Report(failures + "A's key pad did not send the digit");
        const double digit = DigitHeard(a, marks[0]);
        if (digit < HEARD_DBFS) failures += "A does not hear its digit's tone: " + std::to_string(digit) + " dBFS\n";
        if (!p.Act("hold", withB, "held")) return p.Report(failures + "A's hold of B was not reported");
        l = Loudest({ &a, &b }, { PROGRESS_TONE_HZ }, 5000);
        if (l[0][0] < HEARD_DBFS)
            failures += "A does not hear its dial's ringback after the hold: " + std::to_string(l[0][0]) + " dBFS\n";
        if (l[1][0] >= SILENT_DBFS)
            failures += "held B hears the dial's ringback: " + std::to_string(l[1][0]) + " dBFS\n";
        // The check fell in the moment it is for: the dial rang on.
        std::vector<std::string> ended = p.pa.Lines("del", fromA), connected = p.pa.Lines("connected", fromA);
        if (std::find(ended.begin(), ended.end(), dial) != ended.end() ||
            std::find(connected.begin(), connected.end(), dial) != connected.end())
            failures += "the dial ended or connected before the check was over\n";
        return failures.empty() ? "" : p.Report(failures);
    }));
}

// C holds its call with A (the far side's hold alone) while A's dial of B
// is answered: A's dial is the person's turn to B, so A and B talk, and
// C's call waits held on A's side too, hearing nothing of them, also once
// C retrieves it. Whichever side called C's call, and whatever the person
// did with it while the dial rang: nothing (C held A before the dial), an
// answer of C's call as a waiting call (C calling while the dial rang, and
// holding A once answered), or a retrieve of C's call from the dial's hold
// (C holding on). With C holding, the person talks to nobody: B's answer
// is theirs, as the answer of a dial beside no other call.
TEST(PbxHoldMix, ADialAnsweredWhileTheFarSideHoldsAnotherCallTalks)
{
    enum class WhileTheDialRings { Nothing, CsCallAnswered, CRetrieved };
    const struct {
        const char* name;
        bool cCalled;   // C called A (else A called C)
        WhileTheDialRings meanwhile;
    } rows[] = {
        { "A called C, C held A before the dial", false, WhileTheDialRings::Nothing },
        { "C called A, C held A before the dial", true, WhileTheDialRings::Nothing },
        { "C's waiting call answered while the dial rang, C then held A", true, WhileTheDialRings::CsCallAnswered },
        { "A called C, C held A, A retrieved C while the dial rang", false, WhileTheDialRings::CRetrieved },
        { "C called A, C held A, A retrieved C while the dial rang", true, WhileTheDialRings::CRetrieved },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_RUN(WithThree([&](Phones& p, Side& a, Side& b, Side& c, Pbx& pbx) -> std::string {
            const std::vector<const Side*> sides = { &a, &b, &c };
            pbx.Command(R"({"cmd":"notify_holds","on":true})");
            std::string withC, unused, failed;
            // C's hold of its call, seen at A as the PBX tells of a hold.
            auto cHolds = [&](const std::string& atC) {
                const size_t from = p.pa.Text().size();
                return Phones::Act(p.pc, "hold", atC, "held") && p.pa.WaitFor("remote-held", from, 1, STEP_MS);
            };
            size_t fromA = 0;
            if (row.meanwhile == WhileTheDialRings::CsCallAnswered) {
                p.pa.Command("waiting on");
                if (!p.pa.WaitFor("ack", 0, 1, STEP_MS)) return p.Report("A's phone could not set call waiting");
                fromA = p.pa.Text().size();
                failed = p.Call(p.pb, "b", &unused, false);
                if (failed.empty()) failed = p.CallsA(p.pc);
                if (!failed.empty()) return p.Report(failed);
                withC = p.pa.Lines("connected", fromA).front();
                if (!cHolds(p.pc.Lines("connected", 0).front())) return p.Report("C's hold did not reach A");
            }
            else {
                failed = row.cCalled ? p.CallsA(p.pc) : p.Call(p.pc, "c", &withC);
                if (!failed.empty()) return p.Report(failed);
                if (row.cCalled) withC = p.pa.Lines("connected", 0).front();
                if (!cHolds(p.pc.Lines("connected", 0).front())) return p.Report("C's hold did not reach A");
                fromA = p.pa.Text().size();
                failed = p.Call(p.pb, "b", &unused, false);
                if (!failed.empty()) return p.Report(failed);
                if (row.meanwhile == WhileTheDialRings::CRetrieved) {
                    std::vector<std::string> held;
                    for (int waited = 0; std::find(held.begin(), held.end(), withC) == held.end(); waited += 50) {
                        if (waited > STEP_MS) return p.Report("the dial did not hold C's call");
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        held = p.pa.Lines("held", fromA);
                    }
                    if (!p.Act("retrieve", withC, "retrieved")) return p.Report("A's retrieve of C was not reported");
                }
            }
            const std::string atC = p.pc.Lines("connected", 0).front();
            const std::string dial = p.pa.Lines("seen", fromA).front();
            const size_t fromB = p.pb.Text().size();
            p.pb.Command("answer");
            if (!p.pb.WaitFor("connected", fromB, 1, STEP_MS)) return p.Report("B's answer did not connect B");
            for (int waited = 0;; waited += 50) {
                std::vector<std::string> connected = p.pa.Lines("connected", fromA);
                if (std::find(connected.begin(), connected.end(), dial) != connected.end()) break;
                if (waited > STEP_MS) return p.Report("B's answer did not reach A");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            std::string failures = Hears(std::string(row.name) + ": B answered, C holds A", sides, { "AB", "BA" });
            const size_t beforeRetrieve = p.pa.Text().size();
            if (!Phones::Act(p.pc, "retrieve", atC, "retrieved") ||
                !p.pa.WaitFor("remote-retrieved", beforeRetrieve, 1, STEP_MS))
                return p.Report(failures + "C's retrieve did not reach A");
            failures += Hears(std::string(row.name) + ": A talks with B, C retrieved A", sides, { "AB", "BA" });
            // Nothing of B's call is for the person to retrieve.
            std::vector<std::string> held = p.pa.Lines("held", fromA);
            if (std::find(held.begin(), held.end(), dial) != held.end()) failures += "A's dial of B was held\n";
            return failures.empty() ? "" : p.Report(failures);
        }));
    }
}

// B answered A's dial beside C's call, which C holds: A and B hear each
// other and C neither, before and after C's retrieve, and A's dial (A's
// handle dial, A's phone read from fromA) was never held: nothing for the
// person to retrieve. Empty, or what went wrong.
std::string TalkThroughTheFarRetrieve(Phones& p, const std::vector<const Side*>& sides, const std::string& name,
                                      bool notified, const std::string& atC, size_t fromA, const std::string& dial)
{
    std::string failures = Hears(name + ": A dialled B, C holds A", sides, { "AB", "BA" });
    const size_t beforeRetrieve = p.pa.Text().size();
    if (!Phones::Act(p.pc, "retrieve", atC, "retrieved"))
        return p.Report(failures + "C's retrieve of its call with A was not reported at C");
    if (notified && !p.pa.WaitFor("remote-retrieved", beforeRetrieve, 1, STEP_MS))
        return p.Report(failures + "C's retrieve did not reach A");
    failures += Hears(name + ": A talks with B, C retrieved A", sides, { "AB", "BA" });
    std::vector<std::string> held = p.pa.Lines("held", fromA);
    if (std::find(held.begin(), held.end(), dial) != held.end()) failures += "A's dial of B was held\n";
    return failures.empty() ? "" : p.Report(failures);
}

// C holds its call with A (the far side's hold alone), and A dials B, who
// answers: A's dial is the person's turn to B, so A and B talk, and C's
// call waits held on A's side too, hearing nothing of them, also once C
// retrieves it. Whichever side called C's call, whichever way C held it
// (its phone's hold, or the R key of its key pad, which holds the call and
// opens a new dial beside it), whichever way A dialled (its phone, its key
// pad's R key and digits, a URL handed over), whichever way B answered
// (its phone's answer, the answer code, its key pad's hook key), and
// whenever C's hold reached A: before A's dial, just before or after it,
// while the dial rang, together with B's answer, or before a PBX restart
// that carried the calls over. A key pad acts on a call whose side was
// not told of a far side's hold; one that was told leaves the keys to the
// app, so the R key rows have the hold passed on as sent where it meets
// a call the far side holds.
enum class FarHold { App, RKey };
enum class Dial { App, Keys, Url };
enum class Answer { App, Code, Key };
enum class HoldMoment { BeforeTheDial, JustBeforeTheDial, JustAfterTheDial, WhileTheDialRings, WithTheAnswer };
struct FarSideHoldRow {
    const char* name;
    bool cCalled;       // C called A (else A called C)
    bool notified;      // the PBX passes holds on as "hold_notify" (else as sent)
    FarHold holdBy;
    Answer answerBy;
    HoldMoment moment;
    // A dials by its phone, or by its key pad: the R key (which holds the
    // call with C and opens a dial) and B's number, a digit the PBX takes
    // for B; or a second program hands B's address over.
    Dial dialBy = Dial::App;
    // The PBX restarts once C's hold reached A, and the calls are carried
    // over (held as they were) before A dials; or A dials while the new
    // call that carries C's over waits at the PBX.
    bool restart = false;
    bool dialInCarryOver = false;
    // How long B's phone rings before B answers.
    int ringsMs = 0;
};

std::string AnsweredBesideTheFarSidesHold(const FarSideHoldRow& row)
{
    return WithThree([&](Phones& p, Side& a, Side& b, Side& c, Pbx& pbx) -> std::string {
        const std::vector<const Side*> sides = { &a, &b, &c };
        if (row.notified) pbx.Command(R"({"cmd":"notify_holds","on":true})");
        std::string withC;
        std::string failed = row.cCalled ? p.CallsA(p.pc) : p.Call(p.pc, "c", &withC);
        if (!failed.empty()) return p.Report(failed);
        std::string atC = p.pc.Lines("connected", 0).front();
        // The key pads log in before the moments begin: a key goes out at
        // once when its moment comes.
        if (row.dialBy == Dial::Keys) pbx.Command(R"({"cmd":"overlap","numbers":{"2":"b"}})");
        for (FollowPhone* keys : { row.holdBy == FarHold::RKey ? &p.pc : nullptr,
                                   row.answerBy == Answer::Key ? &p.pb : nullptr,
                                   row.dialBy == Dial::Keys ? &p.pa : nullptr }) {
            if (!keys) continue;
            size_t from = keys->Text().size();
            keys->Command("key none");
            if (!keys->WaitFor("keypad", from, 1, STEP_MS) || keys->Lines("keypad", from).front() != "True")
                return p.Report("a key pad did not log in");
        }
        const size_t fromA = p.pa.Text().size(), fromB = p.pb.Text().size();
        // The hook key answers a call that rings at B's device: after B's
        // "alert" (before it, the phone knows of the call, the person does
        // not hear it).
        auto alerts = [&] { return wstest::CountOf(wstest::ReadAll(pbx.log), "\"type\":\"alert\""); };
        const int alertsBefore = alerts();
        auto bAnswers = [&] {
            if (row.answerBy == Answer::App) p.pb.Command("answer");
            else if (row.answerBy == Answer::Code) p.pb.Command("rc 1 " + p.pb.Lines("ringing", fromB).back());
            else {
                for (int waited = 0; alerts() <= alertsBefore && waited < STEP_MS; waited += 50)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                p.pb.Command("key speaker");
            }
        };
        // Passed on as "hold_notify", C's hold marks the call held by the
        // peer at A (its phone says "remote-held"); passed on as sent, A
        // reads nothing from it, and C's phone told of it and the PBX's
        // getting it are the marks.
        auto holds = [&] { return wstest::CountOf(wstest::ReadAll(pbx.log), "\"type\":\"remote_hold\""); };
        const size_t fromC = p.pc.Text().size();
        int holdsBefore = 0;
        auto cHolds = [&] {
            holdsBefore = holds();
            p.pc.Command(row.holdBy == FarHold::RKey ? "key rkey" : "hold " + atC);
        };
        auto heldAtA = [&] {
            if (row.notified) return p.pa.WaitFor("remote-held", fromA, 1, STEP_MS);
            for (int waited = 0; waited < STEP_MS; waited += 50) {
                std::vector<std::string> held = p.pc.Lines("held", fromC);
                if (std::find(held.begin(), held.end(), atC) != held.end() && holds() > holdsBefore) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return false;
        };
        if (row.moment == HoldMoment::BeforeTheDial) {
            cHolds();
            if (!heldAtA()) return p.Report("C's hold did not reach A");
        }
        size_t fromDial = p.pa.Text().size();
        if (row.restart) {
            // C's R key opens a dial beside the call it holds: C's phone is
            // told of it before the PBX goes, or the dial, told of after
            // the hold, would pass for the call that carries C's over.
            if (row.holdBy == FarHold::RKey && !p.pc.WaitFor("seen", fromC, 1, STEP_MS))
                return p.Report("C's R key opened no dial");
            // A's call with C before the restart (its only call then).
            const std::string oldA = p.pa.Lines("connected", 0).front(), oldC = atC;
            const size_t beforeA = p.pa.Text().size(), beforeC = p.pc.Text().size();
            pbx.Kill();
            std::this_thread::sleep_for(std::chrono::milliseconds(5000));
            if (!pbx.Start(a, pbx.log + ".again")) return p.Report("the PBX did not start again");
            if (row.dialInCarryOver) pbx.Command(R"({"cmd":"hold_setups","on":true})");
            if (row.notified) pbx.Command(R"({"cmd":"notify_holds","on":true})");
            if (row.dialBy == Dial::Keys) pbx.Command(R"({"cmd":"overlap","numbers":{"2":"b"}})");
            // Every side registers anew before A dials: a dial to B before
            // B's registration is refused as a number the PBX does not know.
            for (const Side* s : sides)
                if (!pbx.Registered(*s, 2 * STEP_MS))
                    return p.Report("no registration from " + s->name + " after the restart");
            if (row.dialInCarryOver) {
                // The setups wait at the PBX: the new call that carries
                // C's over, then A's dial; then both go on.
                auto waitSetup = [&](size_t from) {
                    for (int waited = 0; wstest::ReadAll(pbx.log).find("\"type\":\"setup\"", from) == std::string::npos;
                         waited += 50) {
                        if (waited > 2 * STEP_MS) return false;
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                    return true;
                };
                if (!waitSetup(0)) return p.Report("C's call was not carried over");
                const std::string pbxText = wstest::ReadAll(pbx.log);
                if (pbxText.find("DONE hold_setups") == std::string::npos ||
                    pbxText.find("DONE hold_setups") > pbxText.find("\"type\":\"setup\""))
                    return "SKIP: the new call's setup came before the PBX was told to hold it";
                const size_t beforeDial = wstest::ReadAll(pbx.log).size();
                p.pa.Command("dial b");
                if (!waitSetup(beforeDial)) return p.Report("A's dial reached no PBX");
                pbx.Command(R"({"cmd":"hold_setups","on":false})");
            }
            // The old calls end as the new ones take them over (C's R key's
            // dial ends with the PBX, maybe only now).
            if (!p.pa.WaitFor("seen", beforeA, row.dialInCarryOver ? 2 : 1, 2 * STEP_MS) ||
                !Phones::Says(p.pa, "del", beforeA, oldA) || !p.pc.WaitFor("seen", beforeC, 1, STEP_MS) ||
                !Phones::Says(p.pc, "del", beforeC, oldC))
                return p.Report("C's call was not carried over");
            if (p.pa.AllEnded(0) || p.pc.AllEnded(0)) return p.Report("C's call ended with the PBX's restart");
            atC = p.pc.Lines("seen", beforeC).front();
            fromDial = beforeA;
        }
        if (row.moment == HoldMoment::JustBeforeTheDial) cHolds();
        if (row.dialBy == Dial::App) {
            if (!row.dialInCarryOver) p.pa.Command("dial b");
        }
        else if (row.dialBy == Dial::Url) {
            // A second program hands B's address over to the running one.
            int status = -1;
            const std::string handed =
                wstest::Shell(std::string(pbxpair::PROGRAM) + " --documents=" + a.dir + " sip:b 2>&1", &status);
            if (handed.find("took sip:b") == std::string::npos || status != 0)
                return p.Report("the URL handed over was not taken (status " + std::to_string(status) + "): " + handed);
        }
        else {
            p.pa.Command("key rkey");
            if (!p.pa.WaitFor("setup-ack", fromA, 1, STEP_MS)) return p.Report("A's R key opened no dial");
            p.pa.Command("key 2");
        }
        if (row.moment == HoldMoment::JustAfterTheDial) cHolds();
        if (!p.pb.WaitFor("ringing", fromB, 1, STEP_MS)) return p.Report("no ringing at B");
        if (row.moment == HoldMoment::WhileTheDialRings) {
            // A's dial held C's call: C holds a call the far side holds.
            if (row.notified && !p.pc.WaitFor("remote-held", fromC, 1, STEP_MS))
                return p.Report("A's dial did not hold C's call");
            cHolds();
            if (!heldAtA()) return p.Report("C's hold did not reach A");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(row.ringsMs));
        if (row.moment == HoldMoment::WithTheAnswer) cHolds();
        bAnswers();
        if (!p.pb.WaitFor("connected", fromB, 1, STEP_MS)) return p.Report("B's answer did not connect B");
        // A's dial is the call A's phone was told of since the dial, with
        // a peer other than C (a carry-over tells of the call with C anew),
        // and sees connected. On a loaded machine the phone may tell of it
        // only after B's phone tells of the answer.
        auto dialOfA = [&] {
            const std::string text = p.pa.Text();
            for (const std::string& seen : p.pa.Lines("seen", fromDial)) {
                const std::string withC = "\npeer " + seen + " c\n";
                const size_t peer = text.find("\npeer " + seen + " ", fromDial);
                if (peer != std::string::npos && text.compare(peer, withC.size(), withC) != 0) return seen;
            }
            return std::string();
        };
        std::string dial;
        for (int waited = 0;; waited += 50) {
            dial = dialOfA();
            std::vector<std::string> connected = p.pa.Lines("connected", fromA);
            if (!dial.empty() && std::find(connected.begin(), connected.end(), dial) != connected.end()) break;
            if (waited > STEP_MS) return p.Report("B's answer did not reach A");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // (Through a restart, the hold was seen before it.)
        if (!row.restart && !heldAtA()) return p.Report("C's hold did not reach A");
        return TalkThroughTheFarRetrieve(p, sides, row.name, row.notified, atC, fromA, dial);
    });
}

// Each row on programs of its own, named in what fails.
template <size_t N>
void EachAnsweredBesideTheFarSidesHold(const FarSideHoldRow (&rows)[N])
{
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_RUN(AnsweredBesideTheFarSidesHold(row));
    }
}

// The ways C holds, A dials and B answers, C's hold reaching A before
// A's dial.
TEST(PbxHoldMix, ADialAnsweredWhileTheFarSideHoldsTalksByEveryWayIn)
{
    const FarSideHoldRow rows[] = {
        { "A called C, C holds by its phone, A dials by a URL handed over", false, true, FarHold::App, Answer::App,
          HoldMoment::BeforeTheDial, Dial::Url },
        { "C called A, C holds by the R key, the hold passed on as sent, A dials by a URL handed over, B answers by "
          "the hook key",
          true, false, FarHold::RKey, Answer::Key, HoldMoment::BeforeTheDial, Dial::Url },
        { "A called C, C holds by the R key, B answers by its phone", false, true, FarHold::RKey, Answer::App,
          HoldMoment::BeforeTheDial },
        { "C called A, C holds by the R key, B answers by the hook key, the hold passed on as sent", true, false,
          FarHold::RKey, Answer::Key, HoldMoment::BeforeTheDial },
        { "A called C, C holds by its phone, B answers by the answer code, the hold passed on as sent", false, false,
          FarHold::App, Answer::Code, HoldMoment::BeforeTheDial },
        { "A called C, C holds by its phone, B answers by the hook key", false, true, FarHold::App, Answer::Key,
          HoldMoment::BeforeTheDial },
    };
    EachAnsweredBesideTheFarSidesHold(rows);
}

// A dials B by its key pad while C holds their call: the R key holds the
// call C holds too and opens the dial, whose number goes as digits. The
// PBX passes C's hold on as sent, so A's call with C is still the one the
// keys act on (a call the person's side knows only its far side holds is
// not: its keys go to the app).
TEST(PbxHoldMix, ADialByTheKeysWhileTheFarSideHoldsAnotherCallTalks)
{
    const FarSideHoldRow rows[] = {
        { "C called A, C holds by the R key, B answers by the hook key", true, false, FarHold::RKey, Answer::Key,
          HoldMoment::BeforeTheDial, Dial::Keys },
        { "A called C, C holds by its phone, the hold passed on as sent, B answers by the answer code", false, false,
          FarHold::App, Answer::Code, HoldMoment::BeforeTheDial, Dial::Keys },
    };
    EachAnsweredBesideTheFarSidesHold(rows);
}

// The moments C's hold reaches A, each way of holding and answering in one
// of them at least. C's R key holds a call A's dial may have held already:
// its hold is passed on as sent, so C's side still takes it for the call
// the keys act on.
TEST(PbxHoldMix, ADialAnsweredTalksWheneverTheFarSidesHoldCame)
{
    const FarSideHoldRow rows[] = {
        { "C holds by its phone just before A's dial", false, false, FarHold::App, Answer::App,
          HoldMoment::JustBeforeTheDial },
        { "C called A, C holds by the R key just before A's dial", true, false, FarHold::RKey, Answer::App,
          HoldMoment::JustBeforeTheDial },
        { "C holds by the R key just after A's dial, B answers by the hook key", false, false, FarHold::RKey,
          Answer::Key, HoldMoment::JustAfterTheDial },
        { "C called A, C holds by its phone just after A's dial, B answers by the answer code", true, false,
          FarHold::App, Answer::Code, HoldMoment::JustAfterTheDial },
        { "C called A, C holds by the R key while A's dial rings, B answers by the answer code", true, false,
          FarHold::RKey, Answer::Code, HoldMoment::WhileTheDialRings },
        { "C holds by the R key while A's dial rings", false, false, FarHold::RKey, Answer::App,
          HoldMoment::WhileTheDialRings },
        { "C holds by its phone while A's dial rings, B answers by the hook key", false, false, FarHold::App,
          Answer::Key, HoldMoment::WhileTheDialRings },
        { "C holds by its phone as B answers", false, true, FarHold::App, Answer::App, HoldMoment::WithTheAnswer },
        { "C called A, C holds by the R key as B answers by the answer code", true, false, FarHold::RKey,
          Answer::Code, HoldMoment::WithTheAnswer },
    };
    EachAnsweredBesideTheFarSidesHold(rows);
}

// C holds A and A dials B, whose phone rings 25 s before B answers: the
// call held by both sides meanwhile is as held at the answer.
TEST(PbxHoldMix, ADialAnsweredAfterALongRingBesideTheFarSidesHoldTalks)
{
    const FarSideHoldRow rows[] = {
        { "C holds by its phone before A's dial, B answers after 25 s of ringing", false, true, FarHold::App,
          Answer::App, HoldMoment::BeforeTheDial, Dial::App, false, false, 25000 },
        { "C called A, C holds by its phone before A's dial, the hold passed on as sent, B answers after 25 s of "
          "ringing",
          true, false, FarHold::App, Answer::App, HoldMoment::BeforeTheDial, Dial::App, false, false, 25000 },
    };
    EachAnsweredBesideTheFarSidesHold(rows);
}

// C holds A, the PBX restarts and both calls are carried over, held as
// they were; then A dials B, who answers. Or A dials while the new call
// that carries C's over waits at the PBX.
TEST(PbxHoldMix, ADialAnsweredBesideAFarHeldCallCarriedOverTalks)
{
    const FarSideHoldRow rows[] = {
        { "C holds by its phone, A dials by its phone", false, true, FarHold::App, Answer::App,
          HoldMoment::BeforeTheDial, Dial::App, true },
        { "C called A, C holds by its phone, the hold passed on as sent, B answers by the answer code", true, false,
          FarHold::App, Answer::Code, HoldMoment::BeforeTheDial, Dial::App, true },
        { "C called A, C holds by the R key, the hold passed on as sent, A dials by the keys, B answers by the hook "
          "key",
          true, false, FarHold::RKey, Answer::Key, HoldMoment::BeforeTheDial, Dial::Keys, true },
        { "C holds by its phone, A dials while C's call is being carried over", false, true, FarHold::App,
          Answer::App, HoldMoment::BeforeTheDial, Dial::App, true, true },
        { "C called A, C holds by its phone, the hold passed on as sent, A dials while C's call is being carried "
          "over",
          true, false, FarHold::App, Answer::App, HoldMoment::BeforeTheDial, Dial::App, true, true },
    };
    EachAnsweredBesideTheFarSidesHold(rows);
}

// What the person did with the other calls while their dial of B rang,
// what each side then hears, and whether B's answer waited held.
enum class Beside { JoinedBothHold, JoinedOneHolds, WaitingAnswered, WaitingAnsweredThenHolds, CRetrieves,
                    CHangsUp, CarriedOver, CHoldsInFlight, CRetrievesInFlight };
struct BesideRow {
    const char* name;
    Beside way;
    std::vector<std::string> atAnswer;   // who hears whom once B answered
    bool dialHeld;                       // B's answer waits held at A
    std::vector<std::string> retrieved;  // once the far sides still holding took their calls back
};

// A row of the dial answered beside other calls, with four sides: empty,
// or what went wrong.
std::string DialAnsweredBeside(const BesideRow& row)
{
    return WithFour([&](Phones& p, std::vector<Side*>& s, Pbx& pbx) -> std::string {
        const std::vector<const Side*> sides(s.begin(), s.end());
        const bool joined = row.way == Beside::JoinedBothHold || row.way == Beside::JoinedOneHolds;
        const bool waiting = row.way == Beside::WaitingAnswered || row.way == Beside::WaitingAnsweredThenHolds;
        pbx.Command(R"({"cmd":"notify_holds","on":true})");
        if (waiting) {
            p.pa.Command("waiting on");
            if (!p.pa.WaitFor("ack", 0, 1, STEP_MS)) return p.Report("A's phone could not set call waiting");
        }
        // A far side's hold or retrieve of its call, seen at A as the PBX
        // tells of it. Each far side has one call: the newest its phone
        // was told of (a call carried over is told of anew).
        auto farSide = [&](FollowPhone& phone, const char* act, const char* word, const char* seen) {
            const std::string at = phone.Lines("seen", 0).back();
            const size_t from = p.pa.Text().size();
            return Phones::Act(phone, act, at, word) && p.pa.WaitFor(seen, from, 1, STEP_MS);
        };
        std::string withC, withD, unused;
        std::string failed = p.Call(p.pc, "c", &withC);
        if (failed.empty() && joined) failed = p.Call(p.pd, "d", &withD);
        if (!failed.empty()) return p.Report(failed);
        if (joined && !p.Act("retrieve", withC, "retrieved")) return p.Report("A's join of C and D was not reported");
        if (row.way != Beside::CHoldsInFlight && !farSide(p.pc, "hold", "held", "remote-held"))
            return p.Report("C's hold did not reach A");
        if (row.way == Beside::JoinedBothHold && !farSide(p.pd, "hold", "held", "remote-held"))
            return p.Report("D's hold did not reach A");
        if (row.way == Beside::CarriedOver) {
            const size_t fromA = p.pa.Text().size(), fromC = p.pc.Text().size();
            pbx.Kill();
            std::this_thread::sleep_for(std::chrono::milliseconds(5000));
            if (!pbx.Start(*s[0], pbx.log + ".again")) return p.Report("the PBX did not start again");
            pbx.Command(R"({"cmd":"notify_holds","on":true})");
            if (!p.pa.WaitFor("seen", fromA, 1, 2 * STEP_MS) || !p.pa.WaitFor("del", fromA, 1, STEP_MS))
                return p.Report("A's call with C was not carried over");
            if (!p.pc.WaitFor("seen", fromC, 1, STEP_MS) || !p.pc.WaitFor("del", fromC, 1, STEP_MS))
                return p.Report("C's call with A was not carried over");
            withC = p.pa.Lines("seen", fromA).front();
            if (p.pa.AllEnded(0) || p.pc.AllEnded(0)) return p.Report("C's call ended with the PBX's restart");
        }
        const size_t fromA = p.pa.Text().size();
        failed = p.Call(p.pb, "b", &unused, false);
        if (!failed.empty()) return p.Report(failed);
        const std::string dial = p.pa.Lines("seen", fromA).front();
        // The dial holds the calls A talked on; A turns back to them.
        for (const std::string* call : { &withC, &withD }) {
            if (call->empty()) continue;
            std::vector<std::string> held;
            for (int waited = 0; std::find(held.begin(), held.end(), *call) == held.end(); waited += 50) {
                if (waited > STEP_MS) return p.Report("the dial did not hold " + *call);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                held = p.pa.Lines("held", fromA);
            }
        }
        if (!p.Act("retrieve", withC, "retrieved") || (joined && !p.Act("retrieve", withD, "retrieved")))
            return p.Report("A's retrieve while the dial rang was not reported");
        switch (row.way) {
        case Beside::WaitingAnswered:
        case Beside::WaitingAnsweredThenHolds:
            failed = p.CallsA(p.pd);
            if (!failed.empty()) return p.Report(failed);
            if (row.way == Beside::WaitingAnsweredThenHolds && !farSide(p.pd, "hold", "held", "remote-held"))
                return p.Report("D's hold did not reach A");
            break;
        case Beside::CRetrieves:
            if (!farSide(p.pc, "retrieve", "retrieved", "remote-retrieved"))
                return p.Report("C's retrieve did not reach A");
            break;
        case Beside::CHangsUp: {
            const size_t from = p.pa.Text().size();
            p.pc.Command("clear");
            if (!p.pa.WaitFor("del", from, 1, STEP_MS)) return p.Report("C's hang-up did not reach A");
            break;
        }
        default:
            break;
        }
        const size_t fromB = p.pb.Text().size();
        if (row.way == Beside::CHoldsInFlight || row.way == Beside::CRetrievesInFlight) {
            // What the PBX sends A is kept back until C's act and B's
            // answer both reached it, and then goes in the order they
            // came.
            auto pbxGot = [&](const char* what) {
                const int before = wstest::CountOf(wstest::ReadAll(pbx.log), what);
                return [&pbx, what, before] {
                    for (int waited = 0; wstest::CountOf(wstest::ReadAll(pbx.log), what) <= before; waited += 20) {
                        if (waited > STEP_MS) return false;
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                    return true;
                };
            };
            pbx.Command(R"({"cmd":"hold_back","hw":"a"})");
            const std::string atC = p.pc.Lines("seen", 0).back();
            const bool holds = row.way == Beside::CHoldsInFlight;
            auto cActed = pbxGot(holds ? "\"remote_hold\"" : "\"remote_retrieve\"");
            auto answered = pbxGot("\"type\":\"conn\"");
            if (holds && (!Phones::Act(p.pc, "hold", atC, "held") || !cActed()))
                return p.Report("C's hold did not reach the PBX");
            p.pb.Command("answer");
            if (!p.pb.WaitFor("connected", fromB, 1, STEP_MS) || !answered())
                return p.Report("B's answer did not reach the PBX");
            if (!holds && (!Phones::Act(p.pc, "retrieve", atC, "retrieved") || !cActed()))
                return p.Report("C's retrieve did not reach the PBX");
            const size_t events = wstest::ReadAll(pbx.log).size();
            pbx.Command(R"({"cmd":"let_go_held_back","hw":"a"})");
            if (!wstest::WaitForText(pbx.log, "\"ev\":\"held_back\"", pbx.pid, STEP_MS))
                return p.Report("the PBX let nothing go to A");
            // The two went to A one right after the other, in the
            // order the row is for.
            const std::string sent = wstest::ReadAll(pbx.log).substr(events);
            const size_t notify = sent.find(holds ? "hold_notify" : "retrieve_notify"),
                         conn = sent.find("\"type\":\"conn\"");
            if (notify == std::string::npos || conn == std::string::npos || (notify < conn) != holds)
                return p.Report("C's act and B's answer did not go to A together in order:\n" + sent);
        }
        else {
            p.pb.Command("answer");
            if (!p.pb.WaitFor("connected", fromB, 1, STEP_MS)) return p.Report("B's answer did not connect B");
        }
        for (int waited = 0;; waited += 50) {
            std::vector<std::string> connected = p.pa.Lines("connected", fromA);
            if (std::find(connected.begin(), connected.end(), dial) != connected.end()) break;
            if (waited > STEP_MS) return p.Report("B's answer did not reach A");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::string failures = Hears(std::string(row.name) + ": B answered", sides, row.atAnswer);
        std::vector<std::string> held = p.pa.Lines("held", fromA);
        if ((std::find(held.begin(), held.end(), dial) != held.end()) != row.dialHeld)
            failures += row.dialHeld ? "A's dial of B did not wait held\n" : "A's dial of B was held\n";
        if (row.retrieved.empty()) return failures.empty() ? "" : p.Report(failures);
        // The far sides still holding take their calls back.
        if (!farSide(p.pc, "retrieve", "retrieved", "remote-retrieved"))
            return p.Report(failures + "C's retrieve did not reach A");
        if ((row.way == Beside::JoinedBothHold || row.way == Beside::WaitingAnsweredThenHolds) &&
            !farSide(p.pd, "retrieve", "retrieved", "remote-retrieved"))
            return p.Report(failures + "D's retrieve did not reach A");
        failures += Hears(std::string(row.name) + ": the far sides took their calls back", sides, row.retrieved);
        return failures.empty() ? "" : p.Report(failures);
    });
}

// The person's dial of B is answered beside other calls they turned to
// while it rang: two joined calls (C's and D's) they joined again, or C's
// call (held by C) beside D's waiting call they answered, or C's call
// that C took back or hung up meanwhile, or C's call carried over through
// a PBX restart while C held it. B's answer is the call the person talks
// on when no other call of theirs truly talks (each held by its far side,
// or gone): those calls wait held on A's side too, and their parties hear
// nothing of A and B, also once they take their calls back. When one of
// them talks, B's answer waits held, the talk goes on, and a far side's
// later retrieve joins only the calls the person joined.
TEST(PbxHoldMix, ADialAnsweredBesideOtherCallsTalksOnlyWhenNoneOfThemDoes)
{
    const BesideRow rows[] = {
        { "C and D joined, both held A, joined again while the dial rang", Beside::JoinedBothHold, { "AB", "BA" },
          false, { "AB", "BA" } },
        { "C and D joined, C held A, joined again while the dial rang", Beside::JoinedOneHolds, { "AD", "DA" }, true,
          { "AC", "AD", "CA", "CD", "DA", "DC" } },
        { "C held A, retrieved, D's waiting call answered while the dial rang", Beside::WaitingAnswered,
          { "AD", "DA" }, true, { "AD", "DA" } },
        { "C held A, retrieved, D's waiting call answered while the dial rang, D then held A",
          Beside::WaitingAnsweredThenHolds, { "AB", "BA" }, false, { "AB", "BA" } },
        { "C held A, retrieved while the dial rang, C took it back before B's answer", Beside::CRetrieves,
          { "AC", "CA" }, true, {} },
        { "C held A, retrieved while the dial rang, C hung up before B's answer", Beside::CHangsUp, { "AB", "BA" },
          false, {} },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_RUN(DialAnsweredBeside(row));
    }
}

// The same through a PBX restart, and with a far side's act reaching A
// together with B's answer, in either order.
TEST(PbxHoldMix, ADialAnsweredBesideAFarHeldCallTalksThroughARestartAndActsInFlight)
{
    const BesideRow rows[] = {
        { "C held A, both carried over through a PBX restart, retrieved while the dial rang", Beside::CarriedOver,
          { "AB", "BA" }, false, { "AB", "BA" } },
        { "A retrieved C while the dial rang, C's hold and then B's answer reach A at once", Beside::CHoldsInFlight,
          { "AB", "BA" }, false, { "AB", "BA" } },
        { "C held A, retrieved while the dial rang, B's answer and then C's retrieve reach A at once",
          Beside::CRetrievesInFlight, { "AB", "BA" }, false, {} },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_RUN(DialAnsweredBeside(row));
    }
}

// C held A, A retrieved C while the dial of B rang, and B answered: A
// talks with B, C's call held on both sides. The person turns back to C
// on the program's keypad, as a headset does: R-2 swaps (B held, C taken
// back here), R-1 ends B's call and takes C back, R-3 joins the two. Once
// C takes its call back, C talks with A alone after R-2 and R-1, and with
// A and B after R-3 only.
TEST(PbxHoldMix, TheKeysAfterADialAnsweredBesideAFarHeldCallTurnBackToIt)
{
    const struct {
        const char* name;
        const char* key;
        const char* dialWord;   // what A's phone is told of B's call at the key
        std::vector<std::string> heard;   // once C took its call back
    } rows[] = {
        { "R-2", "2", "held", { "AC", "CA" } },
        { "R-1", "1", "del", { "AC", "CA" } },
        { "R-3", "3", nullptr, { "AB", "AC", "BA", "BC", "CA", "CB" } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_RUN(WithThree([&](Phones& p, Side& a, Side& b, Side& c, Pbx& pbx) -> std::string {
            const std::vector<const Side*> sides = { &a, &b, &c };
            pbx.Command(R"({"cmd":"notify_holds","on":true})");
            std::string withC, unused;
            std::string failed = p.Call(p.pc, "c", &withC);
            if (!failed.empty()) return p.Report(failed);
            const std::string atC = p.pc.Lines("connected", 0).front();
            size_t fromA = p.pa.Text().size();
            if (!Phones::Act(p.pc, "hold", atC, "held") || !p.pa.WaitFor("remote-held", fromA, 1, STEP_MS))
                return p.Report("C's hold did not reach A");
            fromA = p.pa.Text().size();
            failed = p.Call(p.pb, "b", &unused, false);
            if (!failed.empty()) return p.Report(failed);
            const std::string dial = p.pa.Lines("seen", fromA).front();
            if (!p.pa.WaitFor("held", fromA, 1, STEP_MS)) return p.Report("the dial did not hold C's call");
            if (!p.Act("retrieve", withC, "retrieved")) return p.Report("A's retrieve of C was not reported");
            const size_t fromB = p.pb.Text().size(), beforeAnswer = p.pa.Text().size();
            p.pb.Command("answer");
            if (!p.pb.WaitFor("connected", fromB, 1, STEP_MS)) return p.Report("B's answer did not connect B");
            auto toldOf = [&](const char* word, const std::string& call, size_t from) {
                for (int waited = 0; waited < STEP_MS; waited += 50) {
                    std::vector<std::string> said = p.pa.Lines(word, from);
                    if (std::find(said.begin(), said.end(), call) != said.end()) return true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                return false;
            };
            if (!toldOf("connected", dial, fromA)) return p.Report("B's answer did not reach A");
            // B's answer held C's call here: it is there to be turned back to.
            if (!toldOf("held", withC, beforeAnswer))
                return p.Report("C's call was not held at B's answer");
            const size_t beforeKeys = p.pa.Text().size();
            p.pa.Command(std::string("keys rkey ") + row.key);
            if (!toldOf("retrieved", withC, beforeKeys)) return p.Report("the keys did not take C's call back");
            if (row.dialWord && !toldOf(row.dialWord, dial, beforeKeys))
                return p.Report(std::string("B's call was not ") + row.dialWord + " by the keys");
            const std::vector<std::string> whileCHolds =
                row.dialWord ? std::vector<std::string>{} : std::vector<std::string>{ "AB", "BA" };
            std::string failures = Hears(std::string(row.name) + ", C still holds", sides, whileCHolds);
            const size_t beforeRetrieve = p.pa.Text().size();
            if (!Phones::Act(p.pc, "retrieve", atC, "retrieved") ||
                !p.pa.WaitFor("remote-retrieved", beforeRetrieve, 1, STEP_MS))
                return p.Report(failures + "C's retrieve did not reach A");
            failures += Hears(std::string(row.name) + ", C took its call back", sides, row.heard);
            return failures.empty() ? "" : p.Report(failures);
        }));
    }
}

// A is the callee of both calls: B calls A, then C calls A, a waiting
// call, and A's phone answers it. B may hear nothing of A's talk with C,
// nor C anything of B.
TEST(PbxHoldMix, AnsweringAWaitingCallKeepsTheFirstCallsPartyOut)
{
    EXPECT_RUN(WithThree([](Phones& p, Side& a, Side& b, Side& c, Pbx&) -> std::string {
        p.pa.Command("waiting on");
        for (FollowPhone* caller : { &p.pb, &p.pc }) {
            std::string failed = p.CallsA(*caller);
            if (!failed.empty()) return p.Report(failed);
        }
        std::string failures = Hears("A answered C, waiting beside B", { &a, &b, &c }, { "AC", "CA" });
        return failures.empty() ? "" : p.Report(failures);
    }));
}


// A talks with C, B held by the dial, when the PBX dies and is back 5 s
// later: the new calls that carry both over take the old calls' places in
// the mix, B's held, and B hears nothing of A's talk with C nor C of B,
// until A's retrieve of B joins the calls.
TEST(PbxHoldMix, ACallCarriedOverThroughAPbxRestartStaysHeld)
{
    EXPECT_RUN(WithThree([](Phones& p, Side& a, Side& b, Side& c, Pbx& pbx) -> std::string {
        std::string withB, withC;
        std::string failed = p.Call(p.pb, "b", &withB);
        if (failed.empty()) failed = p.Call(p.pc, "c", &withC);
        if (!failed.empty()) return p.Report(failed);
        size_t fromA = p.pa.Text().size();
        pbx.Kill();
        std::this_thread::sleep_for(std::chrono::milliseconds(5000));
        if (!pbx.Start(a, pbx.log + ".again")) return p.Report("the PBX did not start again");
        // A's phone sees each call under its new call's handle.
        if (!p.pa.WaitFor("seen", fromA, 2, 2 * STEP_MS) || !p.pa.WaitFor("del", fromA, 2, STEP_MS))
            return p.Report("A's two calls were not both carried over");
        if (p.pa.AllEnded(0) || p.pb.AllEnded(0) || p.pc.AllEnded(0))
            return p.Report("a call ended with the PBX's restart");
        const std::vector<const Side*> sides = { &a, &b, &c };
        std::string failures = Hears("A talks with C, both calls carried over", sides, { "AC", "CA" });
        // The call with B is still held, under its new handle (the phone
        // is told of it just before the old handle's end): the retrieve
        // joins the calls.
        std::string heldB, last;
        std::istringstream lines(p.pa.Text().substr(fromA));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("seen ", 0) == 0) last = line.substr(5, line.find(' ', 5) - 5);
            if (line.rfind("del " + withB + " ", 0) == 0 || line == "del " + withB) heldB = last;
        }
        if (heldB.empty()) return p.Report(failures + "no new handle at A for the call with B");
        if (!p.Act("retrieve", heldB, "retrieved")) return p.Report(failures + "A's retrieve of B was not reported");
        failures += Hears("A joined B and C after the restart", sides, { "AB", "AC", "BA", "BC", "CA", "CB" });
        return failures.empty() ? "" : p.Report(failures);
    }));
}


// A joined B and C, and C hangs up: A and B talk on and hear each other.
TEST(PbxHoldMix, TheJoinedCallsTalkOnWhenOnePartyHangsUp)
{
    EXPECT_RUN(WithThree([](Phones& p, Side& a, Side& b, Side&, Pbx&) -> std::string {
        std::string withB, withC;
        std::string failed = p.Call(p.pb, "b", &withB);
        if (failed.empty()) failed = p.Call(p.pc, "c", &withC);
        if (!failed.empty()) return p.Report(failed);
        if (!p.Act("retrieve", withB, "retrieved")) return p.Report("A's retrieve of B was not reported");
        size_t fromA = p.pa.Text().size();
        p.pc.Command("clear");
        if (!p.pa.WaitFor("del", fromA, 1, STEP_MS)) return p.Report("C's hang-up did not reach A");
        std::string failures = Hears("C hung up, A and B joined before", { &a, &b }, { "AB", "BA" });
        return failures.empty() ? "" : p.Report(failures);
    }));
}


// A talks with C, B held by the dial, when B (holding its first call by
// its own dial) calls A again, a waiting third call, and A's phone answers
// it: A and B talk on the new call; C, held now, hears nothing of them,
// and they nothing of C.
TEST(PbxHoldMix, AThirdCallAnsweredBesideTwoHoldsTheOthers)
{
    EXPECT_RUN(WithThree([](Phones& p, Side& a, Side& b, Side& c, Pbx&) -> std::string {
        std::string withB, withC;
        p.pa.Command("waiting on");
        std::string failed = p.Call(p.pb, "b", &withB);
        if (failed.empty()) failed = p.Call(p.pc, "c", &withC);
        if (!failed.empty()) return p.Report(failed);
        failed = p.CallsA(p.pb);
        if (!failed.empty()) return p.Report("B's second call: " + failed);
        std::string failures = Hears("A answered B's second call", { &a, &b, &c }, { "AB", "BA" });
        return failures.empty() ? "" : p.Report(failures);
    }));
}

// The STUN server the PBX hands the clients in the tests of a media that
// gathers slowly: on the PBX's address, where a socket of the test reads
// every request and answers none. Told to wait long for it, a client's
// media gathers for about two seconds.
constexpr char SILENT_STUN[] = "10.84.0.1:3478";

// The socket that reads every STUN request and answers none, in the
// PBX's namespace (beside the first side) while it lives.
struct SilentStunServer {
    pid_t pid;
    explicit SilentStunServer(const Side& at)
        : pid(wstest::Spawn({ "nsenter", "--net=" + at.host.net(), wstest::Python(), "-c",
                              "import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                              "s.bind((\"10.84.0.1\", 3478))\nwhile True:\n    s.recv(2048)\n" }))
    {
    }
    ~SilentStunServer() { wstest::Stop(pid); }
};

// When the PBX's log says it got the call message (type on call) from a
// client: its monotonic time in seconds, -1 when it got none.
double PbxGot(const Pbx& pbx, int call, const std::string& type)
{
    std::istringstream lines(wstest::ReadAll(pbx.log));
    const std::string onCall = "\"call\":" + std::to_string(call) + ",\"sig\":{\"type\":\"" + type + "\"";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("EVENT ", 0) != 0 || line.find("\"ev\":\"message\"") == std::string::npos ||
            line.find(onCall) == std::string::npos)
            continue;
        size_t t = line.find("\"t\":");
        if (t != std::string::npos) return atof(line.c_str() + t + 4);
    }
    return -1;
}

double MonotonicS()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// C calls A, and A's person answers at once, while A's media for the call
// still gathers (the STUN server never answers): A's "conn" waits for it,
// and A never alerts the call.
// Right away the person turns to another call: they dial B (from the app,
// or on the key pad with the R key and B's number), who answers, or they
// answer D, whose call rang first. The call they turned to talks
// both ways; C's call waits held from their turn on: C hears neither of
// them and neither hears C, and once A's answer went out the hold reaches
// A's phone and C's side.
TEST(PbxHoldMix, ACallAnsweredWhileItsMediaGathersIsHeldByThePersonsNextTurn)
{
    enum class Next { DialB, RKeyDialB, AnswerD };
    const struct {
        const char* name;
        Next next;
    } rows[] = {
        { "A answers C at once and dials B", Next::DialB },
        { "A answers C at once and dials B with the R key and 2", Next::RKeyDialB },
        { "A answers C at once, then D's call that rang first", Next::AnswerD },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_RUN(WithFour(
            [&](Phones& p, std::vector<Side*>& s, Pbx& pbx) -> std::string {
                Side &a = *s[0], &b = *s[1], &c = *s[2], &d = *s[3];
                const SilentStunServer stun(a);
                pbx.Command(R"({"cmd":"notify_holds","on":true})");
                p.pa.Command("waiting on");
                if (!p.pa.WaitFor("ack", 0, 1, STEP_MS)) return p.Report("A's phone could not set call waiting");
                // The key pad logs in first: its keys go out at once.
                if (row.next == Next::RKeyDialB) {
                    pbx.Command(R"({"cmd":"overlap","numbers":{"2":"b"}})");
                    const size_t from = p.pa.Text().size();
                    p.pa.Command("key none");
                    if (!p.pa.WaitFor("keypad", from, 1, STEP_MS) || p.pa.Lines("keypad", from).front() != "True")
                        return p.Report("A's key pad did not log in");
                }
                // The leg the PBX offers A for C's call (its legs are
                // numbered from 0x4001 in the order they are offered).
                int legC = 0x4001;
                std::string withD;
                if (row.next == Next::AnswerD) {
                    const size_t fromA = p.pa.Text().size();
                    p.pd.Command("dial a");
                    if (!p.pa.WaitFor("ringing", fromA, 1, STEP_MS)) return p.Report("D's call did not ring at A");
                    withD = p.pa.Lines("ringing", fromA).front();
                    // D's call alerts at A once its media gathered.
                    for (int waited = 0; PbxGot(pbx, legC, "alert") < 0; waited += 50) {
                        if (waited > STEP_MS) return p.Report("A did not alert D's call");
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                    legC++;
                }
                const size_t fromA = p.pa.Text().size(), fromC = p.pc.Text().size();
                p.pc.Command("dial a");
                if (!p.pa.WaitFor("ringing", fromA, 1, STEP_MS)) return p.Report("C's call did not ring at A");
                const std::string withC = p.pa.Lines("ringing", fromA).front();
                const double answered = MonotonicS();
                p.pa.Command("answer " + withC);
                if (row.next == Next::DialB)
                    p.pa.Command("dial b");
                else if (row.next == Next::RKeyDialB) {
                    p.pa.Command("key rkey");
                    if (!p.pa.WaitFor("setup-ack", fromA, 1, STEP_MS)) return p.Report("A's R key opened no dial");
                    p.pa.Command("key 2");
                }
                else
                    p.pa.Command("answer " + withD);
                // The window: from the answer to A's "conn" at the PBX, and
                // whether A alerted C's call before (the answer came after
                // the media was ready).
                auto window = [&] {
                    const double conn = PbxGot(pbx, legC, "conn"), alert = PbxGot(pbx, legC, "alert");
                    std::ostringstream w;
                    w << "window: A's conn for C at the PBX "
                      << (conn < 0 ? std::string("never") : std::to_string(int((conn - answered) * 1000)) + " ms")
                      << " after the answer; A's alert for C "
                      << (alert < 0 ? std::string("none") : std::to_string(int((alert - answered) * 1000)) + " ms")
                      << "\n";
                    return w.str();
                };
                std::string turned = withD;
                if (row.next != Next::AnswerD) {
                    const size_t fromB = p.pb.Text().size();
                    if (!p.pb.WaitFor("ringing", fromB, 1, STEP_MS)) return p.Report(window() + "no ringing at B");
                    p.pb.Command("answer");
                    if (!p.pb.WaitFor("connected", fromB, 1, STEP_MS))
                        return p.Report(window() + "B's answer did not connect B");
                    for (int waited = 0; turned.empty(); waited += 50) {
                        for (const std::string& h : p.pa.Lines("seen", fromA))
                            if (h != withC) turned = h;
                        if (waited > STEP_MS) return p.Report(window() + "A's phone was not told of the dial");
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                }
                if (!Phones::Says(p.pa, "connected", fromA, turned) || !Phones::Says(p.pa, "connected", fromA, withC))
                    return p.Report(window() + "A's calls did not both connect");
                const std::string seen = window();
                if (PbxGot(pbx, legC, "alert") >= 0)
                    return p.Report(seen + "A alerted C's call: the answer came after its media was ready");
                const std::vector<const Side*> sides = { &a, row.next != Next::AnswerD ? &b : &d, &c };
                const std::string other = row.next != Next::AnswerD ? "B" : "D";
                std::string failures = Hears(std::string(row.name) + ", " + seen, sides, { "A" + other, other + "A" });
                if (!Phones::Says(p.pa, "held", fromA, withC)) failures += "C's call is not held at A\n";
                if (!p.pc.WaitFor("remote-held", fromC, 1, STEP_MS)) failures += "C's side was not told of the hold\n";
                std::vector<std::string> held = p.pa.Lines("held", fromA);
                if (std::find(held.begin(), held.end(), turned) != held.end())
                    failures += "the call A turned to was held\n";
                return failures.empty() ? "" : p.Report(failures);
            },
            SILENT_STUN));
    }
}

// C answers A's call and holds it at once, while the answer still waits
// for C's sound (C's media gathers slowly): the hold is the person's, and
// the answer that goes out later keeps it. A and C hear nothing of each
// other until C retrieves the call, whether the PBX passes the hold on as
// a hold or as sent.
TEST(PbxHoldMix, AHoldMadeBeforeTheAnswerWentOutStaysAfterIt)
{
    for (bool notified : { true, false }) {
        SCOPED_TRACE(notified ? "the hold passed on as a hold" : "the hold passed on as sent");
        EXPECT_RUN(WithThree(
            [&](Phones& p, Side& a, Side&, Side& c, Pbx& pbx) -> std::string {
                const SilentStunServer stun(a);
                const std::vector<const Side*> sides = { &a, &c };
                if (notified) pbx.Command(R"({"cmd":"notify_holds","on":true})");
                p.pa.Command("dial c");
                if (!p.pc.WaitFor("ringing", 0, 1, STEP_MS)) return p.Report("no ringing at C");
                const std::string atC = p.pc.Lines("ringing", 0).front();
                p.pc.Command("answer");
                if (!Phones::Act(p.pc, "hold", atC, "held")) return p.Report("C's hold was not reported at C");
                // The moment that matters: the hold came before the answer
                // went out.
                if (!p.pc.Lines("connected", 0).empty())
                    return "SKIP: C's answer went out before its hold (C's sound came too soon)";
                if (!p.pa.WaitFor("connected", 0, 1, STEP_MS) || !p.pc.WaitFor("connected", 0, 1, STEP_MS))
                    return p.Report("C's answer did not reach A");
                std::string failures = Hears("C held its answer before it went out", sides, {});
                if (notified && !p.pa.WaitFor("remote-held", 0, 1, STEP_MS)) failures += "A was not told of C's hold\n";
                if (!Phones::Act(p.pc, "retrieve", atC, "retrieved"))
                    return p.Report(failures + "C's retrieve was not reported at C");
                failures += Hears("C retrieved its call with A", sides, { "AC", "CA" });
                return failures.empty() ? "" : p.Report(failures);
            },
            SILENT_STUN, "c"));
    }
}

// C answers A's dial and holds it, but A learns of the answer and the hold
// only after A's person dialled B: C's answer waits for C's slow sound, or
// C held the call while it rang and answers it while A's dial rings, or
// the PBX keeps what it sends A until B rings. The person dialled B while
// their call with C was still being set up at A; the dial is refused with
// its reason, and made again once C's answer reached A. However the dial
// came about, once B answers A and B talk, and C's call waits held on A's
// side too, also once C retrieves it.
TEST(PbxHoldMix, ADialAnsweredBesideAFarHoldThatCameBeforeTheFarAnswerTalks)
{
    const struct {
        const char* name;
        bool notified;      // the PBX passes holds on as "hold_notify" (else as sent)
        bool slowC;         // C answers at once, its answer waiting for its sound
        bool late = false;  // what the PBX sends A is kept until B rings
    } rows[] = {
        { "C holds its answer still waiting for its sound", true, true },
        { "C holds its answer still waiting for its sound, the hold passed on as sent", false, true },
        { "C holds the call ringing at C, and answers while A's dial rings", true, false },
        { "C answers and holds, both reaching A late", true, false, true },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_RUN(WithThree(
            [&](Phones& p, Side& a, Side& b, Side& c, Pbx& pbx) -> std::string {
                const SilentStunServer stun(a);
                const std::vector<const Side*> sides = { &a, &b, &c };
                if (row.notified) pbx.Command(R"({"cmd":"notify_holds","on":true})");
                auto holds = [&] { return wstest::CountOf(wstest::ReadAll(pbx.log), "\"type\":\"remote_hold\""); };
                p.pa.Command("dial c");
                if (!p.pc.WaitFor("ringing", 0, 1, STEP_MS)) return p.Report("no ringing at C");
                const std::string atC = p.pc.Lines("ringing", 0).front();
                const size_t fromA = p.pa.Text().size();
                if (row.late) pbx.Command(R"({"cmd":"hold_back","hw":"a"})");
                if (row.slowC || row.late) p.pc.Command("answer");
                if (row.late && !p.pc.WaitFor("connected", 0, 1, STEP_MS))
                    return p.Report("C's answer did not connect C");
                if (!Phones::Act(p.pc, "hold", atC, "held")) return p.Report("C's hold was not reported at C");
                // A hold of a call answered whose answer has not gone out
                // waits for it; one of a call still ringing goes at once.
                if (!row.slowC) {
                    for (int waited = 0; holds() < 1; waited += 50) {
                        if (waited > STEP_MS) return p.Report("C's hold did not reach the PBX");
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                    if (row.notified && !row.late && !p.pa.WaitFor("remote-held", fromA, 1, STEP_MS))
                        return p.Report("C's hold did not reach A");
                }
                // The moment that matters: C's answer has not reached A.
                if (!p.pa.Lines("connected", 0).empty())
                    return "SKIP: C's answer reached A before A's dial (C's sound came too soon)";
                // What holds A back from C's answer lets go.
                auto letGo = [&] {
                    if (row.late)
                        pbx.Command(R"({"cmd":"let_go_held_back","hw":"a"})");
                    else if (!row.slowC)
                        p.pc.Command("answer");
                };
                auto handOver = [&](std::string* said) {
                    int status = -1;
                    *said = wstest::Shell(std::string(pbxpair::PROGRAM) + " --documents=" + a.dir + " sip:b 2>&1",
                                          &status);
                    return said->find("took sip:b") != std::string::npos && status == 0;
                };
                const size_t fromB = p.pb.Text().size();
                std::string said;
                if (handOver(&said)) {
                    if (!p.pb.WaitFor("ringing", fromB, 1, STEP_MS)) return p.Report("no ringing at B");
                    letGo();
                }
                else {
                    if (said.find("still being set up") == std::string::npos)
                        return p.Report("the URL handed over was neither taken nor refused for the call being set "
                                        "up: " + said);
                    letGo();
                    if (!p.pa.WaitFor("connected", fromA, 1, STEP_MS))
                        return p.Report("C's answer did not reach A");
                    if (!handOver(&said)) return p.Report("the URL handed over again was not taken: " + said);
                    if (!p.pb.WaitFor("ringing", fromB, 1, STEP_MS)) return p.Report("no ringing at B");
                }
                if (!p.pa.WaitFor("connected", fromA, 1, STEP_MS) || !p.pc.WaitFor("connected", 0, 1, STEP_MS))
                    return p.Report("C's answer did not reach A");
                const std::string withC = p.pa.Lines("connected", fromA).front();
                std::string dial;
                for (int waited = 0; dial.empty(); waited += 50) {
                    for (const std::string& seen : p.pa.Lines("seen", fromA))
                        if (seen != withC) dial = seen;
                    if (waited > STEP_MS) return p.Report("A's phone was not told of the dial of B");
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                p.pb.Command("answer");
                if (!p.pb.WaitFor("connected", fromB, 1, STEP_MS)) return p.Report("B's answer did not connect B");
                if (!Phones::Says(p.pa, "connected", fromA, dial)) return p.Report("B's answer did not reach A");
                return TalkThroughTheFarRetrieve(p, sides, row.name, row.notified, atC, fromA, dial);
            },
            row.slowC ? std::string(SILENT_STUN) : std::string(), "c"));
    }
}

}  // namespace
