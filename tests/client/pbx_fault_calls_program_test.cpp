// Every call ends on every path through a fault. Two programs, each in a
// network namespace of its own (a veth pair between them), registered at
// the scripted PBX in switch mode beside A; each has a phone
// (rcc_phone.py follow) on "/signaling". B calls A and the call is brought
// into a state (being dialled, ringing, connected, held); then a fault
// strikes (the PBX is killed and started again, or B's link is cut and
// restored, 8 s each), and the call is ended by the caller or the callee
// (a call still being dialled by the PBX refusing it for the callee)
// before the fault, during it or after the recovery. Every phone must get
// the end ("del") of every call handle it was ever told of, within a
// bounded time; no sound device may keep running; and the next call rings
// both ways. The long rows keep the PBX away (200 s), or B's link cut
// (90 s), for longer than a registration outlives it: the callee hangs up
// during the fault (or nobody does), and every handle ends within the
// bound while the fault still lasts, on B, the caller, which sets up the
// new calls that would carry the call on, as on A. The held rows do so for
// 120 s with the call held by B, whose link is cut, as the caller or as
// the callee of A's call (the other side hangs up, or nobody, the link
// cut; a held call the PBX's outage leaves with its sound stays up as a
// talking one does, see the carry-over table). A cut of
// B's link shorter than the bound (28, 32, 34 s) is one the call comes
// back from: well after the bound both sides still have it and hear each
// other, and the caller ends it after. The PBX stopped (SIGSTOP) and let go
// on: a held call retrieved during the stop and hung up by the other side
// ends on both, its devices stopped. A program's terminal says each call
// of the person's once, never the hidden calls that try to carry it on.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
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
using pbxpair::FollowPhone;
using pbxpair::Pbx;
using pbxpair::PbxConnectionPort;
using pbxpair::Side;
using wstest::ReadAll;

constexpr int FAULT_MS = 8000;
// From the recovery on, every handle has ended within this: a call that
// waits for its peer's reconnect gives up after 30 s, and one whose wait
// began while the PBX was away gets that long again from its request.
constexpr int ENDED_WITHIN_MS = 75000;
constexpr int STEP_MS = 30000;
// The long faults: longer than the registration outlives a silent link
// (the supervision of a link that acknowledges nothing), and than the
// bound below; the PBX away for long after every retry of the
// registration and of the reconnect would have given up.
constexpr int LONG_LINK_CUT_MS = 90000;
constexpr int LONG_PBX_DOWN_MS = 200000;
// Either side of a call whose path broke is over within this of the
// hang-up, whether or not the PBX or its link is back: the silence is
// noticed in two watchdog ticks, then the reconnect has 30 s.
constexpr int LONG_ENDED_WITHIN_MS = 60000;
// A side whose link came back registers again within this.
constexpr int REREGISTERED_WITHIN_MS = 30000;
// A link that acknowledges nothing is given up within this, a call up or
// not (about 40 s, as for an idle link).
constexpr int LINK_NOTICED_WITHIN_MS = 55000;
// The held rows' fault, and what the far side of a held call nobody hangs
// up may take beyond a hang-up's bound (the holder's own bound: the scripted
// PBX does not tell the far side of the hold).
constexpr int HELD_FAULT_MS = 120000;
constexpr int HELD_FAR_SIDE_MORE_MS = 30000;
// The bound of a reconnect runs out at most 37.5 s into a cut (two silent
// watchdog ticks, then 30 s): a call that came back is checked after it.
constexpr int CAME_BACK_CHECKED_AT_MS = 45000;

enum class Fault { PbxKilled, LinkCut, PbxStopped };
enum class State { Dialling, Ringing, Connected, Held };
enum class When { BeforeTheFault, DuringIt, AfterTheRecovery };

struct Row {
    const char* name;
    Fault fault;
    State state;
    bool byCaller;
    // A long fault of this length: only the end during it, by byCaller's
    // side unless nobody ends the call. 0: the short fault, ended at each
    // of the three moments.
    int longFaultMs = 0;
    bool nobodyEnds = false;
    // A held call: the callee holds it (else the caller).
    bool calleeHolds = false;
    // A calls B (else B calls A).
    bool aCalls = false;
    // A cut this long that the call comes back from; ended after the
    // recovery.
    int backAfterMs = 0;
    // The holder retrieves the held call a second into the fault, before
    // the other side hangs up.
    bool retrievedDuring = false;
    // The PBX stopped this long (else the short fault's length).
    int stoppedMs = 0;
    // The PBX is let go on as soon as B's first new call to carry the call
    // on has waited in vain for its answer (B retries a moment later).
    bool goesOnAtRetry = false;
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

// The program's time stamp of a terminal line for now ("YYYY-MM-DD
// hh:mm:ss.mmm", local time, as the program writes it): stamps of this
// form order as the moments they name.
std::string Stamp()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char text[64];
    snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03ld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000L);
    return text;
}

// The lines of a program's terminal that say text and that the program
// wrote after the moment since (a stamp of Stamp's). A line reaches the
// terminal through the program's trace pipe, which its loop drains when it
// gets to it: it may land there after the phones heard what came after it,
// and a line of an earlier call may land after a later step began. So the
// lines are told apart by when the program wrote them, not by where they
// landed.
int TerminalLines(const Side& s, const std::string& since, const std::string& text)
{
    const std::string log = ReadAll(s.log);
    const size_t stampLength = since.size();
    int n = 0;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) break;
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        const size_t prefix = line.find("] ");
        if (line.size() > stampLength && line.compare(stampLength, 1, " ") == 0 &&
            line.compare(0, stampLength, since) > 0 && prefix != std::string::npos && line.substr(prefix + 2) == text)
            n++;
    }
    return n;
}

const char* WhenName(When w)
{
    return w == When::BeforeTheFault ? "ended before the fault"
                                     : w == When::DuringIt ? "ended during the fault" : "ended after the recovery";
}

class PbxFaultCalls : public ::testing::TestWithParam<Row> {};

TEST_P(PbxFaultCalls, EveryPhoneHearsTheEndOfEveryCallAndTheNextCallRings)
{
    const Row& row = GetParam();
    std::string missing = pbxpair::Missing();
    if (missing.empty() && row.fault == Fault::LinkCut && !netns::have("nft")) missing = "nft is not installed";
    if (!missing.empty()) GTEST_SKIP() << missing;
    char base[] = "/tmp/ordalis-fault-calls-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    std::string dir = base;
    int pbxRuns = 0;
    auto pbxLog = [&] { return dir + "/pbx" + std::to_string(pbxRuns) + ".log"; };
    const pbxpair::PairStart how = { pbxLog(), "800000001" };
    std::string result = pbxpair::Registered(dir, how, [&](Side& a, Side& b, Pbx& pbx) -> std::string {
        FollowPhone pa, pb;
        if (!pa.Start(a, dir + "/phone-a.out") || !pb.Start(b, dir + "/phone-b.out"))
            return "the phones did not log in:\n" + pa.Text() + pb.Text();

        std::string failures;
        std::vector<When> whens = { When::BeforeTheFault, When::DuringIt, When::AfterTheRecovery };
        if (row.longFaultMs) whens = { When::DuringIt };
        if (row.backAfterMs) whens = { When::AfterTheRecovery };
        if (row.retrievedDuring) whens = { When::DuringIt };
        const int faultMs = row.longFaultMs ? row.longFaultMs : row.backAfterMs ? row.backAfterMs
                                                                             : row.stoppedMs ? row.stoppedMs : FAULT_MS;
        for (When when : whens) {
            std::string step = WhenName(when);
            if (row.nobodyEnds) step = "nobody ended the call";
            size_t fromA = pa.Text().size(), fromB = pb.Text().size();
            // The terminals' lines written from here on (the steps before
            // are over: their calls ended on the phones, their lines were
            // written before).
            const std::string since = Stamp();
            auto report = [&](const std::string& what) {
                return step + ": " + what + "\n--- A's phone\n" + pa.Text().substr(fromA) + "--- B's phone\n" +
                       pb.Text().substr(fromB);
            };
            // B calls A (or A calls B); the call is brought into the row's
            // state.
            FollowPhone& callerPhone = row.aCalls ? pa : pb;
            FollowPhone& calleePhone = row.aCalls ? pb : pa;
            const Side& caller = row.aCalls ? a : b;
            const Side& callee = row.aCalls ? b : a;
            const size_t fromCaller = row.aCalls ? fromA : fromB, fromCallee = row.aCalls ? fromB : fromA;
            if (row.state == State::Dialling) pbx.Command(R"({"cmd":"hold_setups","on":true})");
            const std::string SETUP_TO_A = R"("cd":{"num":"a")";
            int setups = wstest::CountOf(ReadAll(pbx.log), SETUP_TO_A);
            callerPhone.Command("dial " + callee.name);
            if (!callerPhone.WaitFor("seen", fromCaller, 1, STEP_MS)) return report("the caller's phone did not dial");
            if (row.state == State::Dialling) {
                bool got = false;
                for (int waited = 0; waited < STEP_MS && !got; waited += 20) {
                    got = wstest::CountOf(ReadAll(pbx.log), SETUP_TO_A) > setups;
                    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                if (!got) return report("the PBX did not get the setup");
            }
            else if (!calleePhone.WaitFor("ringing", fromCallee, 1, STEP_MS))
                return report("the callee's phone did not ring");
            if (row.state == State::Connected || row.state == State::Held) {
                calleePhone.Command("answer");
                if (!pa.WaitFor("connected", fromA, 1, STEP_MS) || !pb.WaitFor("connected", fromB, 1, STEP_MS))
                    return report("the call did not connect");
                // Sound flows both ways before the fault.
                if (!pbxpair::Talking(a, b, STEP_MS)) return report("A and B do not hear each other");
                if (row.state == State::Held) {
                    FollowPhone& holder = row.calleeHolds ? calleePhone : callerPhone;
                    holder.Command("hold");
                    if (!holder.WaitFor("held", row.calleeHolds ? fromCallee : fromCaller, 1, STEP_MS))
                        return report("the call was not held");
                }
            }
            FollowPhone& ender = row.byCaller ? callerPhone : calleePhone;
            size_t fromEnder = ender.Text().size();
            auto end = [&] {
                if (row.nobodyEnds) return;
                // A call being dialled is not yet offered to the callee: its
                // side ends it as a called side that refuses (the PBX, if
                // there is one at that moment, releases it).
                if (row.state == State::Dialling && !row.byCaller) {
                    pbx.Command(R"({"cmd":"hold_setups","on":false,"refuse":17})");
                    return;
                }
                ender.Command("clear");
                ender.WaitFor("ack", fromEnder, 1, STEP_MS);
            };

            if (when == When::BeforeTheFault) end();
            // A, whose own link to the PBX is not cut, stays registered on
            // the same connection through a cut of B's link.
            const int registrationsOfA = pbx.Registrations(a);
            auto faultAt = std::chrono::steady_clock::now();
            if (row.fault == Fault::PbxKilled) pbx.Kill();
            else if (row.fault == Fault::PbxStopped) kill(pbx.pid, SIGSTOP);
            else if (!a.host.run("nft add table netdev cut && nft add chain netdev cut in \"{ type filter hook ingress "
                                 "device va priority 0; policy drop; }\"") ||
                     !b.host.run("nft add table netdev cut && nft add chain netdev cut in \"{ type filter hook ingress "
                                 "device vb priority 0; policy drop; }\""))
                return std::string("SKIP: nft cannot cut the link in the namespaces");
            if (when == When::DuringIt) {
                if (row.retrievedDuring) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                    (row.calleeHolds ? calleePhone : callerPhone).Command("retrieve");
                    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                }
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
                end();
            }
            if (row.longFaultMs) {
                // Both sides are over within the bound of the hang-up (or of
                // when it would have come), the fault still on. With nobody
                // hanging up, the far side of a held call may learn of its
                // end only from the holder's sound, which stops when the
                // holder's bound runs out: one bound more.
                const int within =
                    LONG_ENDED_WITHIN_MS + (row.state == State::Held && row.nobodyEnds ? HELD_FAR_SIDE_MORE_MS : 0);
                auto endedAt = std::chrono::steady_clock::now();
                bool ended = false;
                while (!ended && std::chrono::steady_clock::now() < endedAt + std::chrono::milliseconds(within)) {
                    ended = pa.AllEnded(fromA) && pb.AllEnded(fromB);
                    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                if (!ended)
                    failures += report("a phone still holds a call " + std::to_string(within / 1000 + 2) +
                                       " s into the fault, the " +
                                       (row.fault == Fault::PbxKilled ? "PBX still away" : "link still cut")) +
                                "\n";
            }
            if (row.longFaultMs && row.fault == Fault::LinkCut) {
                // B's connection to the PBX hears nothing: it is given up in
                // time (B cannot make another while the link is cut).
                auto noticedBy = faultAt + std::chrono::milliseconds(LINK_NOTICED_WITHIN_MS);
                while (PbxConnectionPort(b) && std::chrono::steady_clock::now() < noticedBy)
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                if (PbxConnectionPort(b))
                    failures += step + ": B's silent link to the PBX was not noticed within " +
                                std::to_string(LINK_NOTICED_WITHIN_MS / 1000) + " s\n";
            }
            if (row.longFaultMs && pa.AllEnded(fromA) && pb.AllEnded(fromB)) {
                // With the calls over, their sound devices stop too, the
                // fault still on (not only once the PBX or the link is back).
                for (Side* s : { &a, &b })
                    if (!pbxpair::StopsGrowing(s->Out(), STEP_MS))
                        failures += step + ": " + s->name + "'s sound device still runs with no call, the " +
                                    (row.fault == Fault::PbxKilled ? "PBX still away" : "link still cut") + "\n";
            }
            if (row.goesOnAtRetry)
                wstest::WaitForText(b.log, "reconnectCallResponse timer, no answer received", b.pid, faultMs);
            else
                std::this_thread::sleep_until(faultAt + std::chrono::milliseconds(faultMs));
            int registrationsOfB = pbx.Registrations(b);
            if (row.fault == Fault::PbxKilled) {
                pbxRuns++;
                if (!pbx.Start(a, pbxLog())) return report("the PBX did not start again");
                for (Side* s : { &a, &b })
                    if (!pbx.Registered(*s)) return report("no new registration from " + s->name);
            }
            else if (row.fault == Fault::PbxStopped)
                kill(pbx.pid, SIGCONT);
            else {
                a.host.run("nft delete table netdev cut");
                b.host.run("nft delete table netdev cut");
                // A link away that long was noticed (a call up or not), and
                // is registered again once back.
                bool again = false;
                for (int waited = 0; row.longFaultMs && waited < REREGISTERED_WITHIN_MS && !again; waited += 100) {
                    again = pbx.Registrations(b) > registrationsOfB;
                    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                if (row.longFaultMs && !again)
                    failures += report("B did not register again within " +
                                       std::to_string(REREGISTERED_WITHIN_MS / 1000) + " s of its link coming back") +
                                "\n";
                // Only B's connection went: A never registered anew, nor
                // was told it was not registered.
                int lost = TerminalLines(a, since, "ordalis: not registered with the PBX");
                int anew = pbx.Registrations(a) - registrationsOfA;
                if (lost || anew)
                    failures += report("A lost its registration while only B's link was cut (its terminal said \"not "
                                       "registered with the PBX\" " + std::to_string(lost) + " times, it registered " +
                                       std::to_string(anew) + " times anew)") +
                                "\n";
            }
            if (row.backAfterMs) {
                // Well after the bound ran out the call that came back is
                // still up on both sides, and each hears the other.
                std::this_thread::sleep_until(faultAt + std::chrono::milliseconds(CAME_BACK_CHECKED_AT_MS));
                if (pa.AllEnded(fromA) || pb.AllEnded(fromB))
                    failures += report("the call that came back was ended, " +
                                       std::to_string(CAME_BACK_CHECKED_AT_MS / 1000) + " s after the cut began") +
                                "\n";
                else {
                    off_t atA = wstest::SizeOf(a.Out()), atB = wstest::SizeOf(b.Out());
                    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
                    double aHearsB = ToneLevel(a.Out(), B_HZ, size_t(std::max<off_t>(atA, 0)));
                    double bHearsA = ToneLevel(b.Out(), A_HZ, size_t(std::max<off_t>(atB, 0)));
                    if (aHearsB < -40 || bHearsA < -40)
                        failures += report("after the cut A hears B at " + std::to_string(aHearsB) +
                                           " dBFS and B hears A at " + std::to_string(bHearsA) + " dBFS") +
                                    "\n";
                }
            }
            if (when == When::AfterTheRecovery) end();

            // Every handle each phone was told of ends.
            bool ended = false;
            for (int waited = 0; waited < ENDED_WITHIN_MS && !ended; waited += 100) {
                ended = pa.AllEnded(fromA) && pb.AllEnded(fromB);
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (!ended) {
                failures += report("a phone still holds a call " + std::to_string(ENDED_WITHIN_MS / 1000) +
                                   " s after the recovery") +
                            "\n";
                // Whatever is left goes, so that the next step starts clean.
                for (FollowPhone* p : { &pa, &pb }) p->Command("clear");
                continue;
            }
            for (FollowPhone* p : { &pa, &pb })
                for (const std::string& line : p->StartedMidway(p == &pa ? fromA : fromB))
                    failures += step + ": " + (p == &pa ? "A" : "B") + "'s phone was told of a call midway: " + line + "\n";
            // Each terminal said the call once: hidden calls are not the
            // person's. A line still on its way to the terminal is waited
            // for; one said twice stays so.
            if (row.state == State::Connected || row.state == State::Held) {
                const std::vector<std::pair<const Side*, std::string>> lines = {
                    { &caller, "ordalis: calling " + callee.name },
                    { &caller, "ordalis: call with " + callee.name + " ended" },
                    { &callee, "ordalis: call from " + caller.name },
                    { &callee, "ordalis: call with " + caller.name + " ended" }
                };
                std::vector<int> said(lines.size(), 0);
                for (int waited = 0;; waited += 100) {
                    bool once = true, more = false;
                    for (size_t i = 0; i < lines.size(); i++) {
                        said[i] = TerminalLines(*lines[i].first, since, lines[i].second);
                        once = once && said[i] == 1;
                        more = more || said[i] > 1;
                    }
                    if (once || more || waited >= STEP_MS) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                for (size_t i = 0; i < lines.size(); i++)
                    if (said[i] != 1)
                        failures += step + ": " + lines[i].first->name + "'s terminal said \"" + lines[i].second +
                                    "\" " + std::to_string(said[i]) + " times for one call\n";
            }
            // No sound device keeps running.
            for (Side* s : { &a, &b })
                if (!pbxpair::StopsGrowing(s->Out(), STEP_MS))
                    failures += step + ": " + s->name + "'s sound device still runs " +
                                std::to_string(STEP_MS / 1000) + " s after every call ended\n";
            // The next call rings, and ends; after the last step the other
            // way too, once the first one's sound devices stopped (the order
            // of events at a hang-up is not this table's).
            if (row.state == State::Dialling) pbx.Command(R"({"cmd":"hold_setups","on":false,"drop":true})");
            auto nextCall = [&](FollowPhone& caller, FollowPhone& callee, const char* number) -> std::string {
                size_t nextA = pa.Text().size(), nextB = pb.Text().size();
                size_t fromCaller = caller.Text().size(), fromCallee = callee.Text().size();
                caller.Command(std::string("dial ") + number);
                if (!callee.WaitFor("ringing", fromCallee, 1, STEP_MS) || !caller.WaitFor("seen", fromCaller, 1, STEP_MS))
                    return "did not ring";
                size_t clearFrom = caller.Text().size();
                caller.Command("clear");
                caller.WaitFor("ack", clearFrom, 1, STEP_MS);
                for (int waited = 0; waited < STEP_MS; waited += 100) {
                    if (pa.AllEnded(nextA) && pb.AllEnded(nextB)) return "";
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                return "did not end";
            };
            std::string next = nextCall(pb, pa, "a");
            if (next.empty() && when == whens.back()) {
                for (Side* s : { &a, &b }) pbxpair::StopsGrowing(s->Out(), STEP_MS);
                next = nextCall(pa, pb, "b");
                if (!next.empty()) next = "from A " + next;
            }
            if (!next.empty()) failures += report("the next call " + next) + "\n";
        }
        return failures;
    });
    wstest::Shell("rm -rf '" + dir + "'");
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

std::vector<Row> Rows()
{
    std::vector<Row> rows;
    static const char* const names[2][4][2] = {
        { { "PbxKilledDiallingEndedByTheCallee", "PbxKilledDiallingEndedByTheCaller" },
          { "PbxKilledRingingEndedByTheCallee", "PbxKilledRingingEndedByTheCaller" },
          { "PbxKilledConnectedEndedByTheCallee", "PbxKilledConnectedEndedByTheCaller" },
          { "PbxKilledHeldEndedByTheCallee", "PbxKilledHeldEndedByTheCaller" } },
        { { "LinkCutDiallingEndedByTheCallee", "LinkCutDiallingEndedByTheCaller" },
          { "LinkCutRingingEndedByTheCallee", "LinkCutRingingEndedByTheCaller" },
          { "LinkCutConnectedEndedByTheCallee", "LinkCutConnectedEndedByTheCaller" },
          { "LinkCutHeldEndedByTheCallee", "LinkCutHeldEndedByTheCaller" } },
    };
    for (int f = 0; f < 2; f++)
        for (int s = 0; s < 4; s++)
            for (int by = 0; by < 2; by++)
                rows.push_back(Row{ names[f][s][by], Fault(f), State(s), by == 1 });
    // B, the caller, sets up the new calls that would carry the call on.
    rows.push_back(Row{ "PbxKilledFor200sConnectedEndedByTheCallee", Fault::PbxKilled, State::Connected, false,
                        LONG_PBX_DOWN_MS });
    rows.push_back(Row{ "LinkCutFor90sConnectedEndedByTheCallee", Fault::LinkCut, State::Connected, false,
                        LONG_LINK_CUT_MS });
    // Nobody hangs up: A, the waiting side, ends by its own bound too.
    rows.push_back(Row{ "LinkCutFor90sConnectedNobodyEnds", Fault::LinkCut, State::Connected, false, LONG_LINK_CUT_MS,
                        true });
    // Held by either side (B, the side whose link is cut); the other side
    // hangs up, or nobody does. A held call whose sound still flows (the
    // PBX away, the link not) is a talking call to its watchdog: with
    // nobody hanging up it stays up (the carry-over table has those rows).
    for (Fault fault : { Fault::PbxKilled, Fault::LinkCut })
        for (bool calleeHolds : { false, true })
            for (bool nobodyEnds : { false, true }) {
                if (fault == Fault::PbxKilled && nobodyEnds) continue;
                static const char* const names[2][2][2] = {
                    { { "PbxKilledFor120sHeldByTheCallerEndedByTheCallee", "PbxKilledFor120sHeldByTheCallerNobodyEnds" },
                      { "PbxKilledFor120sHeldByTheCalleeEndedByTheCaller", "PbxKilledFor120sHeldByTheCalleeNobodyEnds" } },
                    { { "LinkCutFor120sHeldByTheCallerEndedByTheCallee", "LinkCutFor120sHeldByTheCallerNobodyEnds" },
                      { "LinkCutFor120sHeldByTheCalleeEndedByTheCaller", "LinkCutFor120sHeldByTheCalleeNobodyEnds" } },
                };
                Row row{ names[int(fault)][calleeHolds][nobodyEnds], fault, State::Held, calleeHolds, HELD_FAULT_MS,
                         nobodyEnds };
                // The holder is B, whose link is cut: the caller, or the
                // callee of A's call.
                row.calleeHolds = row.aCalls = calleeHolds;
                rows.push_back(row);
            }
    // Cuts the call comes back from, the last two just short of the bound.
    static const std::pair<const char*, int> backs[] = {
        { "LinkCutFor28sConnectedComesBackEndedByTheCaller", 28000 },
        { "LinkCutFor32sConnectedComesBackEndedByTheCaller", 32000 },
        { "LinkCutFor34sConnectedComesBackEndedByTheCaller", 34000 },
    };
    for (const auto& cut : backs) {
        Row back{ cut.first, Fault::LinkCut, State::Connected, true };
        back.backAfterMs = cut.second;
        rows.push_back(back);
    }
    // The PBX stopped (not gone: its connections stay, what comes on them
    // waits for it): the holder retrieves during the stop and the other
    // side hangs up; the PBX, let go on, handles both in turn.
    // The long stop outlasts a reconnect's bound.
    static const char* const stoppedNames[2][2] = {
        { "PbxStoppedHeldByTheCallerRetrievedDuringItEndedByTheCallee",
          "PbxStoppedHeldByTheCalleeRetrievedDuringItEndedByTheCaller" },
        { "PbxStoppedFor40sHeldByTheCallerRetrievedDuringItEndedByTheCallee",
          "PbxStoppedFor40sHeldByTheCalleeRetrievedDuringItEndedByTheCaller" },
    };
    for (int longer = 0; longer < 2; longer++)
        for (bool calleeHolds : { false, true }) {
            Row row{ stoppedNames[longer][calleeHolds], Fault::PbxStopped, State::Held, calleeHolds };
            row.calleeHolds = calleeHolds;
            row.retrievedDuring = true;
            row.stoppedMs = longer ? 40000 : FAULT_MS;
            rows.push_back(row);
        }
    // The hang-up reaches B between two of its tries to carry the call on.
    Row retry{ "PbxStoppedHeldByTheCallerRetrievedDuringItEndedByTheCalleeGoesOnBetweenTries", Fault::PbxStopped,
               State::Held, false };
    retry.retrievedDuring = true;
    retry.stoppedMs = 60000;
    retry.goesOnAtRetry = true;
    rows.push_back(retry);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryFault, PbxFaultCalls, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
