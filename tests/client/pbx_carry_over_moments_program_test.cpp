// The moments of a carry-over. Two programs, each in a network namespace of
// its own (a veth pair between them), registered at the scripted PBX in
// switch mode beside A, each with a phone following its calls and a tone in
// its microphone (A 1000 Hz, B 600 Hz). A call between them has sound both
// ways; then the PBX is killed and started again 15 s later, holding every
// setup it gets (call_proc only): both sides register again, and the side
// that carries the call over has sent its new call's setup, which waits.
// In that window, the registration back and the new call not yet taken
// over, one thing happens:
//
// - either side dials a third party or its peer, and the PBX refuses it;
//   or the caller's dial reaches the callee on the id the old call had
//   there (the restarted PBX numbers its calls anew): the callee is in a
//   call, call waiting off, so it is refused busy and rings nobody;
//   or the caller's dial is answered (its talking call held for it), the
//   call is taken over, and the caller goes back to its peer;
// - the caller, the callee or both hold, and retrieve before the new call
//   takes over or after it (a hold of the caller's still on at the take-
//   over reaches the PBX then, on the new call: it never knew the old id;
//   the callee's, on its own new call);
// - either program is stopped with SIGTERM: it exits 0 within the bound
//   the README gives (and nothing leaked, as the sanitizer's exit status
//   says), and the side left ends the call, its sound device stopped;
// - B's link is cut for 30 s (a second fault in the carry-over), the held
//   setups let go 5 s into the cut: B carries over, or B is the far side
//   the new call is offered to over a cut link;
//   or B carries over, and what the PBX sends B for B's first new call
//   (the callee's answer, its release) is held back until B released that
//   call and set up its next one: it comes after, on the same connection;
// - nothing: the PBX answers no new call for longer than the bound of a
//   carry-over while the sound flows on, and the call must still be
//   carried over once it does (else the restarted PBX relays no hang-up).
//
// Then the held setups are let go. 90 s after the PBX was killed (or the
// link cut) both phones still have the call, each side hears the other,
// and the caller's hang-up reaches the callee through the PBX.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/pbx_pair.h"
#include "tests/client/wav_tone.h"

namespace {

using pbxpair::A_HZ;
using pbxpair::B_HZ;
using pbxpair::CutCommand;
using pbxpair::FollowPhone;
using pbxpair::Pbx;
using pbxpair::PhoneProcess;
using pbxpair::Side;
using wstest::ReadAll;
using Clock = std::chrono::steady_clock;

constexpr int STEP_MS = 30000;
constexpr int OUTAGE_MS = 15000;
constexpr int CUT_MS = 30000;
// Longer than the bound of a carry-over (30 s) from its first new call.
constexpr int HELD_PAST_THE_BOUND_MS = 40000;
// Where the call is looked at, from the fault's start: long after every
// bound of a reconnect.
constexpr int CHECKED_AT_MS = 90000;
// A hang-up reaches the other side through the PBX within this.
constexpr int HANGUP_REACHES_MS = 15000;
// Every handle has ended within this of the hang-up; a side whose peer
// went without a word ends its call with its sound's absence (two
// watchdog ticks, then a 30 s bound), room for a loaded machine.
constexpr int ENDED_WITHIN_MS = 60000;
// The README's bound for a stop by SIGTERM, with room for a loaded machine.
constexpr int SIGTERM_EXIT_MS = 2000 + 1000;
constexpr unsigned MICROPHONE_S = 200;

enum class Moment { Dial, DialAnswered, HoldRetrieveBefore, HoldRetrieveAfter, Sigterm, CutB, HeldPastTheBound };
enum Who { CALLER = 1, CALLEE = 2, BOTH = 3 };

struct Row {
    std::string name;
    Moment moment;
    Who who;
    // B calls A (else A calls B).
    bool bCalls = true;
    // The dial's number: the peer's, or one the PBX knows nobody by; and
    // the cause the PBX refuses it with (0: the PBX offers it to the peer,
    // which lets it ring, and the dialler gives up).
    bool toPeer = false;
    int refusal = 1;
    // CutB: the PBX also holds back what it sends B for B's first new call
    // until B released that call and set up its next one, and lets it go
    // then, on the same connection: the answer and the release of a call B
    // gave up, arriving after B gave out its id again.
    bool holdBack = false;
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

class PbxCarryOverMoments : public ::testing::TestWithParam<Row> {};

// The setups of calls (not the registration's own) the PBX got so far, and
// those of them that set up the new call of a call carried over.
int Setups(const Pbx& pbx)
{
    return wstest::CountOf(ReadAll(pbx.log), "\"sig\":{\"type\":\"setup\",\"cd\"");
}

int CarryOverSetups(const Pbx& pbx)
{
    return wstest::CountOf(ReadAll(pbx.log), "\"type\":\"reconnect_setup\"");
}

// The id the new call of the carry-over has at the PBX (empty before its
// setup), and whether the PBX got a facility of that type on it.
const char NEW_CALL[] = "\"msg\":{\"mt\":\"Signaling\",\"call\":";

std::string NewCallId(const std::string& text)
{
    size_t setup = text.find("\"type\":\"reconnect_setup\"");
    size_t at = setup == std::string::npos ? setup : text.find(NEW_CALL, text.rfind('\n', setup) + 1);
    const size_t n = sizeof(NEW_CALL) - 1;
    return at == std::string::npos ? "" : text.substr(at + n, text.find(',', at + n) - at - n);
}

bool HeardOnTheNewCall(const std::string& text, const char* facility)
{
    const std::string newCall = NewCallId(text);
    for (size_t h = text.find(facility); h != std::string::npos && !newCall.empty(); h = text.find(facility, h + 1)) {
        size_t line = text.rfind('\n', h);
        if (text.substr(line, h - line).find(NEW_CALL + newCall + ",") != std::string::npos) return true;
    }
    return false;
}

// The handle of the call a phone was given at a take-over ("seen H sync")
// since from; empty when none.
std::string TakenOver(const PhoneProcess& phone, size_t from)
{
    std::string text = phone.Text();
    for (size_t at = text.find("seen ", from); at != std::string::npos; at = text.find("\nseen ", at + 1)) {
        if (text[at] == '\n') at++;
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        if (line.size() > 10 && line.compare(line.size() - 5, 5, " sync") == 0)
            return line.substr(5, line.size() - 10);
        if (end == std::string::npos) break;
    }
    return "";
}

bool WaitUntil(int ms, const std::function<bool()>& done)
{
    for (int waited = 0; waited < ms; waited += 50) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// Whether the PBX's log has, after B's release of its call id (a line of
// a message on that call with a "rel" in it), the setup of another new call
// of a carry-over: the next call B set up once it gave that one up.
bool ReleasedThenSetUpAnother(const std::string& text, const std::string& id)
{
    const std::string on = NEW_CALL + id + ",";
    for (size_t at = text.find(on); at != std::string::npos; at = text.find(on, at + 1)) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find("\"sig\":{\"type\":\"rel\"") == std::string::npos) continue;
        return end != std::string::npos && text.find("\"type\":\"reconnect_setup\"", end) != std::string::npos;
    }
    return false;
}

TEST_P(PbxCarryOverMoments, TheCallGoesOnOrEndsOnBothSides)
{
    const Row& row = GetParam();
    std::string missing = pbxpair::Missing();
    if (missing.empty() && row.moment == Moment::CutB && !netns::have("nft")) missing = "nft is not installed";
    if (!missing.empty()) GTEST_SKIP() << missing;
    char base[] = "/tmp/ordalis-carry-moments-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    std::string dir = base;
    int pbxRuns = 0;
    auto pbxLog = [&] { return dir + "/pbx" + std::to_string(pbxRuns) + ".log"; };
    const pbxpair::PairStart how = { pbxLog(), "800000001", MICROPHONE_S };
    std::string result = pbxpair::Registered(dir, how, [&](Side& a, Side& b, Pbx& pbx) -> std::string {
        FollowPhone pa, pb;
        if (!pa.Start(a, dir + "/phone-a.out") || !pb.Start(b, dir + "/phone-b.out"))
            return "the phones did not log in:\n" + pa.Text() + pb.Text();
        FollowPhone& callerPhone = row.bCalls ? pb : pa;
        FollowPhone& calleePhone = row.bCalls ? pa : pb;
        Side& caller = row.bCalls ? b : a;
        Side& callee = row.bCalls ? a : b;
        auto report = [&](const std::string& what) {
            return what + "\n--- A's phone\n" + pa.Text() + "--- B's phone\n" + pb.Text();
        };
        callerPhone.Command("dial " + callee.name);
        if (!calleePhone.WaitFor("ringing", 0, 1, STEP_MS)) return report("the callee's phone did not ring");
        calleePhone.Command("answer");
        if (!pa.WaitFor("connected", 0, 1, STEP_MS) || !pb.WaitFor("connected", 0, 1, STEP_MS))
            return report("the call did not connect");
        if (!pbxpair::Talking(a, b, STEP_MS)) return report("A and B do not hear each other");

        // The PBX goes, and comes back holding every setup.
        auto start = Clock::now();
        pbx.Kill();
        std::this_thread::sleep_for(std::chrono::milliseconds(OUTAGE_MS));
        pbxRuns++;
        if (!pbx.Start(a, pbxLog())) return report("the PBX did not start again");
        pbx.Command(R"({"cmd":"hold_setups","on":true})");
        for (Side* s : { &a, &b })
            if (!pbx.Registered(*s, STEP_MS)) return report("no registration from " + s->name + " after the restart");
        if (!WaitUntil(STEP_MS, [&] { return CarryOverSetups(pbx) >= 1; }))
            return report("the call was not carried over: no new call's setup reached the PBX after the restart");
        const std::string pbxText = ReadAll(pbx.log);
        if (pbxText.find("DONE hold_setups") == std::string::npos ||
            pbxText.find("DONE hold_setups") > pbxText.find("\"type\":\"reconnect_setup\""))
            return std::string("SKIP: the new call's setup came before the PBX was told to hold it");

        auto letGo = [&] { pbx.Command(R"({"cmd":"hold_setups","on":false})"); };
        auto hold = [&](const char* word) {
            if (row.who & CALLER) callerPhone.Command(word);
            if (row.who & CALLEE) calleePhone.Command(word);
        };
        std::string failures;
        Side* stopped = nullptr;
        switch (row.moment) {
        case Moment::Dial: {
            FollowPhone& dialler = row.who == CALLER ? callerPhone : calleePhone;
            FollowPhone& otherPhone = row.who == CALLER ? calleePhone : callerPhone;
            const Side& other = row.who == CALLER ? callee : caller;
            size_t from = dialler.Text().size(), fromOther = otherPhone.Text().size();
            // The new call's setup is sent again while it waits: a dial is
            // a setup of a call that is not a carry-over's.
            auto dials = [&] { return Setups(pbx) - CarryOverSetups(pbx); };
            const int setups = dials();
            dialler.Command("dial " + (row.toPeer ? other.name : std::string("c")));
            if (!WaitUntil(STEP_MS, [&] { return dials() > setups || !dialler.Lines("not-dialled", from).empty(); }) ||
                dials() == setups)
                failures += report("the dial during the carry-over reached no PBX") + "\n";
            else if (row.refusal) {
                pbx.Command(R"({"cmd":"let_go_newest","refuse":)" + std::to_string(row.refusal) + "}");
                if (!dialler.WaitFor("del", from, 1, STEP_MS))
                    failures += report("the refused dial did not end on the dialler's phone") + "\n";
            }
            else {
                // The PBX offers the dial to the peer (the first call it
                // offers since its restart) before the new call, on the id
                // the old call had there. The dial names no call to carry
                // over: the peer's person calls again, beside the call in
                // progress, and with call waiting off the peer refuses it
                // busy.
                pbx.Command(R"({"cmd":"let_go_newest"})");
                if (!dialler.WaitFor("del", from, 1, STEP_MS))
                    failures += report("the dial to the peer did not end on the dialler's phone") + "\n";
                else if (dialler.Text().find("del " + dialler.Lines("del", from).front() + " 17\n", from) ==
                         std::string::npos)
                    failures += report("the dial to the peer, in a call with call waiting off, was not refused "
                                       "busy") + "\n";
                if (!otherPhone.Lines("ringing", fromOther).empty())
                    failures += report("the dial rang at the peer beside the call it is in") + "\n";
            }
            // The call the dial held is retrieved: a held call is heard
            // nowhere, so the check at the end needs the retrieve taken.
            size_t fromRetrieve = dialler.Text().size();
            dialler.Command("retrieve");
            if (!dialler.WaitFor("retrieved", fromRetrieve, 1, STEP_MS))
                failures += report("the retrieve of the call the dial held did not reach the dialler's phone") + "\n";
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
            letGo();
            break;
        }
        case Moment::DialAnswered: {
            // The caller, whose new call waits, dials a third party that
            // answers (the PBX itself); its talking call is held for it.
            FollowPhone& dialler = callerPhone;
            size_t from = dialler.Text().size();
            auto dials = [&] { return Setups(pbx) - CarryOverSetups(pbx); };
            const int setups = dials();
            dialler.Command("dial c");
            if (!WaitUntil(STEP_MS, [&] { return dials() > setups; })) {
                failures += report("the dial during the carry-over reached no PBX") + "\n";
                letGo();
                break;
            }
            pbx.Command(R"({"cmd":"let_go_newest","answer":true})");
            if (!dialler.WaitFor("connected", from, 1, STEP_MS)) {
                failures += report("the third party answered and the dialler's phone was not told") + "\n";
                letGo();
                break;
            }
            const std::string third = dialler.Lines("connected", from)[0];
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
            letGo();
            // The take-over: the held call goes on as a new handle, still
            // held, and the PBX hears of the hold on the new call.
            if (!WaitUntil(STEP_MS, [&] { return !TakenOver(dialler, from).empty(); })) {
                failures += report("the call was not taken over while the dialled call talked") + "\n";
                break;
            }
            const std::string takenOver = TakenOver(dialler, from);
            if (!WaitUntil(10000, [&] { return HeardOnTheNewCall(ReadAll(pbx.log), "remote_hold"); }))
                failures += "the dialler's call was held for the dial, and the PBX never heard of the hold on the "
                            "new call (" + NewCallId(ReadAll(pbx.log)) + ") that took the call over\n";
            std::vector<std::string> dels = dialler.Lines("del", from);
            if (std::find(dels.begin(), dels.end(), third) != dels.end())
                failures += report("the answered third party's call (" + third + ") ended at the take-over") + "\n";
            // The dialler goes back to its peer (the third party held, the
            // peer retrieved) and hangs the third party up.
            size_t fromBack = dialler.Text().size();
            dialler.Command("hold " + third);
            dialler.WaitFor("held", fromBack, 1, STEP_MS);
            dialler.Command("retrieve " + takenOver);
            if (!dialler.WaitFor("retrieved", fromBack, 1, STEP_MS))
                failures += report("the switch back to the peer (" + takenOver + ") did not reach the phone") + "\n";
            if (!WaitUntil(STEP_MS, [&] { return HeardOnTheNewCall(ReadAll(pbx.log), "remote_retrieve"); }))
                failures += "the switch back to the peer never reached the PBX on the new call\n";
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
            dialler.Command("clear " + third);
            if (!WaitUntil(STEP_MS, [&] {
                    std::vector<std::string> d = dialler.Lines("del", fromBack);
                    return std::find(d.begin(), d.end(), third) != d.end();
                }))
                failures += report("the third party's call did not end when hung up") + "\n";
            break;
        }
        case Moment::HoldRetrieveBefore:
            hold("hold");
            std::this_thread::sleep_for(std::chrono::milliseconds(4000));
            {
                size_t fromCaller = callerPhone.Text().size(), fromCallee = calleePhone.Text().size();
                hold("retrieve");
                if (((row.who & CALLER) && !callerPhone.WaitFor("retrieved", fromCaller, 1, STEP_MS)) ||
                    ((row.who & CALLEE) && !calleePhone.WaitFor("retrieved", fromCallee, 1, STEP_MS)))
                    failures += report("the retrieve before the take-over did not reach the holder's phone") + "\n";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
            letGo();
            break;
        case Moment::HoldRetrieveAfter: {
            hold("hold");
            std::this_thread::sleep_for(std::chrono::milliseconds(4000));
            letGo();
            // The take-over settles before the holds are looked for and the
            // retrieve is sent: a retrieve sent while the new call is still
            // being set up reaches no call.
            std::this_thread::sleep_for(std::chrono::milliseconds(8000));
            // The restarted PBX never knew the old call's id: the caller's
            // hold reaches it on the new call that took the call over.
            if ((row.who & CALLER) &&
                !WaitUntil(STEP_MS, [&] { return HeardOnTheNewCall(ReadAll(pbx.log), "remote_hold"); }))
                failures += "the caller held the call while the PBX was away, and the PBX never heard of the hold "
                            "on the new call (" + NewCallId(ReadAll(pbx.log)) + ") that took the call over\n";
            // The callee's hold went on an id the restarted PBX gave nobody
            // (or another call): its new call, offered as the held setup
            // was let go, tells the PBX of it at the take-over.
            auto heardAfterLetGo = [&] {
                const std::string text = ReadAll(pbx.log);
                return text.find("remote_hold", text.rfind("DONE hold_setups")) != std::string::npos;
            };
            if (row.who == CALLEE && !WaitUntil(STEP_MS, heardAfterLetGo))
                failures += report("the callee held the call while its peer's new call waited, and the PBX never "
                                   "heard of the hold after the take-over") + "\n";
            FollowPhone& holder = row.who == CALLEE ? calleePhone : callerPhone;
            size_t fromHolder = holder.Text().size();
            auto retrieves = [&] { return wstest::CountOf(ReadAll(pbx.log), "remote_retrieve"); };
            const int retrievesBefore = retrieves();
            hold("retrieve");
            if (!holder.WaitFor("retrieved", fromHolder, 1, STEP_MS))
                failures += report("the retrieve after the take-over did not reach the holder's phone") + "\n";
            if (!WaitUntil(STEP_MS, [&] { return retrieves() > retrievesBefore; }))
                failures += "the retrieve after the take-over did not reach the PBX\n";
            break;
        }
        case Moment::Sigterm: {
            stopped = row.who == CALLER ? &caller : &callee;
            auto sent = Clock::now();
            kill(stopped->pid, SIGTERM);
            int status = 0;
            pid_t gone = 0;
            WaitUntil(10000, [&] { return (gone = waitpid(stopped->pid, &status, WNOHANG)) != 0; });
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
            if (gone != stopped->pid)
                failures += stopped->name + " did not exit within 10 s of SIGTERM\n";
            else {
                stopped->pid = -1;
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                    failures += stopped->name + " exited with status " + std::to_string(status) + " on SIGTERM:\n" +
                                ReadAll(stopped->log).substr(0, 4000) + "\n";
                if (took > SIGTERM_EXIT_MS)
                    failures += stopped->name + " took " + std::to_string(took) + " ms to exit on SIGTERM\n";
            }
            letGo();
            break;
        }
        case Moment::CutB: {
            const std::string firstNewCall = NewCallId(ReadAll(pbx.log));
            if (row.holdBack) pbx.Command(R"({"cmd":"hold_back","hw":"b","call":)" + firstNewCall + "}");
            start = Clock::now();
            if (!a.host.run(CutCommand("va")) || !b.host.run(CutCommand("vb")))
                return std::string("SKIP: nft cannot cut the link in the namespaces");
            std::this_thread::sleep_for(std::chrono::milliseconds(5000));
            letGo();
            std::this_thread::sleep_for(start + std::chrono::milliseconds(CUT_MS) - Clock::now());
            a.host.run("nft delete table netdev cut");
            b.host.run("nft delete table netdev cut");
            if (row.holdBack) {
                if (!WaitUntil(STEP_MS, [&] { return ReleasedThenSetUpAnother(ReadAll(pbx.log), firstNewCall); }))
                    failures += "B never released its first new call (" + firstNewCall +
                                ") and set up another: nothing to hold its messages back for\n";
                pbx.Command(R"({"cmd":"let_go_held_back","hw":"b"})");
                // What the PBX let go: the callee's answer and its release
                // of the first new call, else the row shows nothing.
                const std::string heldBackEvent = "\"ev\":\"held_back\"";
                WaitUntil(STEP_MS, [&] { return ReadAll(pbx.log).find(heldBackEvent) != std::string::npos; });
                const std::string text = ReadAll(pbx.log);
                const size_t at = text.find(heldBackEvent);
                const std::string held = at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
                if (held.find("\"type\":\"conn\"") == std::string::npos ||
                    held.find("\"type\":\"rel\"") == std::string::npos)
                    failures += "the PBX held back no answer and release of B's first new call (" + firstNewCall +
                                "), only: " + held + "\n";
            }
            break;
        }
        case Moment::HeldPastTheBound:
            std::this_thread::sleep_for(std::chrono::milliseconds(HELD_PAST_THE_BOUND_MS));
            letGo();
            break;
        }

        if (stopped) {
            // The side left ends the call, its device stopped.
            FollowPhone& left = stopped == &a ? pb : pa;
            Side& leftSide = stopped == &a ? b : a;
            if (!WaitUntil(ENDED_WITHIN_MS, [&] { return left.AllEnded(0); }))
                return failures + report(leftSide.name + " still had the call " +
                                         std::to_string(ENDED_WITHIN_MS / 1000) + " s after " + stopped->name +
                                         " was stopped");
            if (!pbxpair::StopsGrowing(leftSide.Out(), STEP_MS))
                failures += leftSide.name + "'s sound device still runs after its call ended\n";
            return failures;
        }

        std::this_thread::sleep_for(start + std::chrono::milliseconds(CHECKED_AT_MS) - Clock::now());
        if (pa.AllEnded(0) || pb.AllEnded(0))
            return failures + report("the call was ended, " + std::to_string(CHECKED_AT_MS / 1000) +
                                     " s after the fault began");
        off_t atA = wstest::SizeOf(a.Out()), atB = wstest::SizeOf(b.Out());
        std::this_thread::sleep_for(std::chrono::milliseconds(4000));
        double aHearsB = ToneLevel(a.Out(), B_HZ, size_t(std::max<off_t>(atA, 0)));
        double bHearsA = ToneLevel(b.Out(), A_HZ, size_t(std::max<off_t>(atB, 0)));
        if (aHearsB < -40 || bHearsA < -40)
            failures += report(std::to_string(CHECKED_AT_MS / 1000) + " s after the fault began A hears B at " +
                               std::to_string(aHearsB) + " dBFS and B hears A at " + std::to_string(bHearsA) +
                               " dBFS") +
                        "\n";
        size_t fromCallee = calleePhone.Text().size(), fromCaller = callerPhone.Text().size();
        callerPhone.Command("clear");
        callerPhone.WaitFor("ack", fromCaller, 1, STEP_MS);
        if (!calleePhone.WaitFor("del", fromCallee, 1, HANGUP_REACHES_MS))
            failures += report("the caller hung up and the callee's phone did not hear of it within " +
                               std::to_string(HANGUP_REACHES_MS / 1000) + " s") +
                        "\n";
        if (!WaitUntil(ENDED_WITHIN_MS, [&] { return pa.AllEnded(0) && pb.AllEnded(0); }))
            return failures + report("a phone still holds a call after the hang-up");
        for (Side* s : { &a, &b })
            if (!pbxpair::StopsGrowing(s->Out(), STEP_MS))
                failures += s->name + "'s sound device still runs after every call ended\n";
        return failures;
    });
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
    if (result.empty()) wstest::Shell("rm -rf '" + dir + "'");
}

std::vector<Row> Rows()
{
    std::vector<Row> rows;
    static const char* const whoNames[] = { "", "TheCaller", "TheCallee", "Both" };
    // A dial refused by the PBX: by either side, to a number nobody has
    // (cause 1) or to the peer (busy, 17).
    for (Who who : { CALLER, CALLEE })
        for (bool toPeer : { false, true }) {
            Row r{ std::string(whoNames[who]) + "DialsThe" + (toPeer ? "PeerRefusedBusy" : "ThirdPartyUnknown"),
                   Moment::Dial, who };
            r.toPeer = toPeer;
            r.refusal = toPeer ? 17 : 1;
            rows.push_back(r);
        }
    // The caller dials the callee again, and the PBX offers it on the id the
    // old call had at the callee before the restart.
    {
        Row r{ "TheCallersDialToThePeerOnTheOldCallsIdIsRefusedBusy", Moment::Dial, CALLER };
        r.toPeer = true;
        r.refusal = 0;
        rows.push_back(r);
    }
    // Held and retrieved, by the caller, the callee or both: retrieved
    // before the new call takes over, or after it.
    for (Who who : { CALLER, CALLEE, BOTH })
        for (Moment m : { Moment::HoldRetrieveBefore, Moment::HoldRetrieveAfter })
            rows.push_back({ std::string(whoNames[who]) + "Holds" +
                                 (m == Moment::HoldRetrieveBefore ? "AndRetrievesBeforeTheTakeOver"
                                                                  : "AndRetrievesAfterTheTakeOver"),
                             m, who });
    // Either program stopped by SIGTERM.
    for (Who who : { CALLER, CALLEE })
        rows.push_back({ std::string(whoNames[who]) + "StoppedBySigterm", Moment::Sigterm, who });
    // B's link cut in the carry-over: B the caller, or the callee the new
    // call is offered to.
    for (bool bCalls : { true, false })
        rows.push_back({ std::string("LinkOfThe") + (bCalls ? "Caller" : "Callee") + "CutWhileTheNewCallWaits",
                         Moment::CutB, CALLER, bCalls });
    // The new call waits past the bound, the sound flowing all along.
    rows.push_back({ "TheNewCallWaitsPastTheBoundWithTheSoundFlowing", Moment::HeldPastTheBound, CALLER });
    // A calls B, so it is B, the far side, that holds while A's new call
    // waits, and retrieves once the call was taken over.
    rows.push_back({ "TheCalleeBHoldsWhileTheCallersNewCallWaitsAndRetrievesAfterTheTakeOver",
                     Moment::HoldRetrieveAfter, CALLEE, false });
    // The caller's dial to a third party is answered, its talking call held
    // for it; then the take-over, then the caller goes back to its peer.
    rows.push_back({ "TheCallersDialAnsweredWhileItsCallIsHeldThenTakenOver", Moment::DialAnswered, CALLER });
    // B, the caller, cut as above, releases its first new call and sets up
    // the next; what the PBX sent B for the first one (the callee's answer,
    // its release) comes only after that, on the same connection.
    {
        Row r{ "LinkOfTheCallerCutTheAnswerToItsFirstNewCallComesAfterItsNext", Moment::CutB, CALLER, true };
        r.holdBack = true;
        rows.push_back(r);
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Moments, PbxCarryOverMoments, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
