// A call that came back stays up. Two programs, each in a network namespace
// of its own (a veth pair between them), registered at the scripted PBX in
// switch mode beside A; each has a phone (rcc_phone.py follow) on
// "/signaling" and a tone in its microphone (A 1000 Hz, B 600 Hz). A call
// between them is connected with sound both ways; then a fault strikes:
//
// - B's link is cut (nft) for 25 to 36 s, B the caller or the callee: well
//   after the cut (90 s after it began) both phones still have the call and
//   each side hears the other. The PBX releases the legs of a connection it
//   loses with cause 16, or with 41 (the peer is to carry the call over).
//   Also a 20 s cut of the caller's link during which the PBX drops the
//   callee's connection: the 41 reaches the caller only once it is back.
// - The PBX drops B's connection alone and releases its legs with 41: B
//   registers again at once, and the call goes on; also with the new calls
//   that carry it over kept waiting or refused for 45 s, the sound flowing;
//   and then a hang-up by either side (while a new call waits, between
//   refused tries, once the call is carried over), SIGTERM of either side,
//   a hold and retrieve, or the PBX killed for 10 s: a call that ended is
//   over on both sides, and no new call tries to carry it on after.
// - The PBX is killed and started again (back within the 30 s bound, or
//   after it) while the call is held by the caller, the callee or both, or
//   is held and retrieved at moments before, during and after the outage:
//   the call is still up well after, each side hears the other (a call
//   still held is silent both ways, and heard again once retrieved). Also a
//   retrieve just as the PBX is back, two holds and retrieves in one
//   outage, the PBX only stopped (SIGSTOP) instead of killed, a call
//   carried over and then held, and the callee holding while the caller's
//   link is cut.
// - The callee hangs up as the call is being carried over, or A's program
//   is killed (SIGKILL) while the PBX is away: every side left ends the
//   call within its bound, its sound device stopped (a call whose media
//   flows is never ended by a bound, so one whose far side is gone must
//   be ended by its silence).
//
// A call that went on must still be a call of the PBX's: when the caller
// hangs up, the callee's phone hears of it at once (not when its sound's
// absence runs out a bound). A hold placed on a call whose link is already
// cut ends with a talking call's bound, as does a call held (by one side or
// both, sending silence) before a cut that outlasts it; a hold whose peer
// goes silent (its
// audio no longer reaches the holder) is no broken path: no reconnect, no
// connection-lost tone.
//
// The whole table of cut lengths (25..36 s on either side, with both
// release causes) runs with ORDALIS_FULL_CUT_TABLE=1; by default a part of
// it, the 28-33 s cuts that once ended the call among them.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
using pbxpair::Side;
using wstest::ReadAll;
using Clock = std::chrono::steady_clock;

constexpr int STEP_MS = 30000;
// Where the cut rows look: long after the bound of a reconnect (two silent
// watchdog ticks, then 30 s) and after the PBX link's own supervision
// (40 s) would have run out.
constexpr int CUT_CHECKED_AT_MS = 90000;
// A hang-up reaches the other side through the PBX within this; a call
// the PBX no longer knows would end there only with its sound's absence
// (two watchdog ticks, then a 30 s bound).
constexpr int HANGUP_REACHES_MS = 15000;
// Every handle has ended within this of the hang-up.
constexpr int ENDED_WITHIN_MS = 60000;
// A hold on a call whose link is already cut ends with the talking call's
// bound: the silence is noticed in two watchdog ticks (7.5 s at most),
// then 30 s; room for a loaded machine.
constexpr int HELD_AFTER_CUT_ENDED_BY_MS = 48000;
// After a call ended on every side, no new call may try to carry it on
// for longer than the longest gap between such tries (30 s).
constexpr int QUIET_AFTER_END_MS = 35000;
// How long each microphone's tone lasts (silence after it): as long as
// the longest row looks.
constexpr unsigned MICROPHONE_S = 200;
// The media-lost tone of a reconnect.
constexpr double LOST_TONE_HZ = 620;

enum class Fault { LinkCut, PbxDropsB, PbxKilled, PbxStopped, HoldAfterCut, HeldPeerSilent };

// A hold or retrieve moment relative to the fault's start.
constexpr int NEVER = 1 << 30;

struct Row {
    std::string name;
    Fault fault;
    int faultMs;
    // B, the side whose link is cut, is the caller (else A calls B).
    bool bCalls = true;
    // The cause the PBX releases a lost connection's legs with.
    int lostCause = 16;
    // Who holds, when (ms from the fault's start, negative: before it) and
    // when the same retrieves.
    bool callerHolds = false, calleeHolds = false;
    int holdAt = NEVER, retrieveAt = NEVER;
    // A second hold and retrieve, after the first.
    int holdAgainAt = NEVER, retrieveAgainAt = NEVER;
    // The callee hangs up, or A's program is killed (SIGKILL), at this
    // moment: then both phones (the one left) must have ended the call by
    // endedByMs, and the call is not checked for sound.
    int calleeHangsUpAt = NEVER, aKilledAt = NEVER, endedByMs = 0;
    // When the call is checked, from the fault's start.
    int checkAtMs = CUT_CHECKED_AT_MS;
    // The PBX speaks TLS (wss), with a certificate of its own the sides
    // are told to trust.
    bool wss = false;
    // What the PBX does with the new calls that carry the call over, from
    // the fault on ("reconnects" keep, or release with a cause), until
    // this moment; then they pass. While they are refused, at most this
    // many of their setups may reach the PBX (0: not counted).
    std::string reconnects = {};
    int reconnectsUntilMs = 0;
    int mostSetupsWhileRefused = 0;
    // The caller hangs up, or one side is stopped with SIGTERM (the caller
    // or the callee), at this moment; the PBX is killed at another and
    // started again at a third. A row that ends the call counts the new
    // calls' setups that reach the PBX after the end (from its moment on
    // and a second past it): at most this many (-1: not counted); with
    // "reconnects" set, none once every side left has ended it.
    int callerHangsUpAt = NEVER, sigtermAt = NEVER;
    bool sigtermCaller = true;
    int pbxKilledAt = NEVER, pbxBackAt = NEVER;
    // The PBX drops A's connection at this moment (a second fault).
    int pbxDropsAAt = NEVER;
    int mostSetupsAfterEnd = -1;
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

// Whether this kernel lets a program bound the gaps between TCP's
// retransmissions: without it a cut the call survives can still cost the
// PBX link, and a PBX that releases the lost legs with cause 16 (a plain
// hang-up) ends the call at the far side.
bool RetransmissionGapsBounded()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    unsigned ms = 2000;
    bool ok = setsockopt(s, IPPROTO_TCP, 44 /* TCP_RTO_MAX_MS */, &ms, sizeof(ms)) == 0;
    close(s);
    return ok;
}

class PbxCarryOver : public ::testing::TestWithParam<Row> {};

// Heard: a tone played at this level or above; not heard: below the other.
constexpr double HEARD_DBFS = -40, SILENT_DBFS = -50;

// What each side plays of the other's tone over the next 4 s.
void HearEachOther(const Side& a, const Side& b, double* aHearsB, double* bHearsA)
{
    off_t atA = wstest::SizeOf(a.Out()), atB = wstest::SizeOf(b.Out());
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    *aHearsB = ToneLevel(a.Out(), B_HZ, size_t(std::max<off_t>(atA, 0)));
    *bHearsA = ToneLevel(b.Out(), A_HZ, size_t(std::max<off_t>(atB, 0)));
}

// The setups of new calls that carry a call over the PBX got so far.
int CarryOverSetups(const Pbx& pbx)
{
    return wstest::CountOf(ReadAll(pbx.log), "\"type\":\"reconnect_setup\"");
}

TEST_P(PbxCarryOver, TheCallStaysUpAndBothSidesHearEachOther)
{
    const Row& row = GetParam();
    std::string missing = pbxpair::Missing();
    bool cuts = row.fault == Fault::LinkCut || row.fault == Fault::HoldAfterCut || row.fault == Fault::HeldPeerSilent;
    if (missing.empty() && cuts && !netns::have("nft")) missing = "nft is not installed";
    if (missing.empty() && row.fault == Fault::LinkCut && row.lostCause == 16 && !RetransmissionGapsBounded())
        missing = "this kernel has no TCP_RTO_MAX_MS: the PBX link of a cut side may go, and a PBX that releases "
                  "its legs with cause 16 then ends the call";
    if (missing.empty() && row.wss && !netns::have("openssl")) missing = "openssl is not installed";
    if (!missing.empty()) GTEST_SKIP() << missing;
    char base[] = "/tmp/ordalis-carry-over-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    std::string dir = base;
    int pbxRuns = 0;
    auto pbxLog = [&] { return dir + "/pbx" + std::to_string(pbxRuns) + ".log"; };
    const pbxpair::PairStart how = { pbxLog(), "800000001", MICROPHONE_S, row.wss };
    std::string result = pbxpair::Registered(dir, how, [&](Side& a, Side& b, Pbx& pbx) -> std::string {
        pbx.Command(R"({"cmd":"lost_cause","cause":)" + std::to_string(row.lostCause) + "}");
        FollowPhone pa, pb;
        if (!pa.Start(a, dir + "/phone-a.out") || !pb.Start(b, dir + "/phone-b.out"))
            return "the phones did not log in:\n" + pa.Text() + pb.Text();
        FollowPhone& callerPhone = row.bCalls ? pb : pa;
        FollowPhone& calleePhone = row.bCalls ? pa : pb;
        const Side& callee = row.bCalls ? a : b;
        auto report = [&](const std::string& what) {
            return what + "\n--- A's phone\n" + pa.Text() + "--- B's phone\n" + pb.Text();
        };

        callerPhone.Command("dial " + callee.name);
        if (!calleePhone.WaitFor("ringing", 0, 1, STEP_MS)) return report("the callee's phone did not ring");
        calleePhone.Command("answer");
        if (!pa.WaitFor("connected", 0, 1, STEP_MS) || !pb.WaitFor("connected", 0, 1, STEP_MS))
            return report("the call did not connect");
        if (!pbxpair::Talking(a, b, STEP_MS)) return report("A and B do not hear each other");

        std::string failures;
        auto start = Clock::now();
        auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
        // Holds and retrieves before the fault.
        auto hold = [&](const char* word) {
            if (row.callerHolds) callerPhone.Command(word);
            if (row.calleeHolds) calleePhone.Command(word);
        };
        if (row.holdAt < 0) {
            hold("hold");
            std::this_thread::sleep_for(std::chrono::milliseconds(-row.holdAt));
            start = Clock::now();
        }
        const off_t bOutAtFault = std::max<off_t>(wstest::SizeOf(b.Out()), 0);
        const int registrationsOfB = pbx.Registrations(b);
        if (!row.reconnects.empty()) pbx.Command(R"({"cmd":"reconnects",)" + row.reconnects + "}");
        // The setups counted in the logs of the PBX's earlier runs.
        int setupsOfEarlierRuns = 0;
        auto setups = [&] { return setupsOfEarlierRuns + CarryOverSetups(pbx); };
        const int setupsAtFault = setups();
        int setupsWhileRefused = 0, setupsAtEnd = -1;
        std::string stopFailure;
        Side* stopped = nullptr;
        Clock::time_point endedAt{};
        bool droppedA = false;
        switch (row.fault) {
        case Fault::LinkCut:
        case Fault::HoldAfterCut:
            if (!a.host.run(CutCommand("va")) || !b.host.run(CutCommand("vb")))
                return std::string("SKIP: nft cannot cut the link in the namespaces");
            break;
        case Fault::PbxDropsB:
            pbx.Command(R"({"cmd":"drop","hw":"b"})");
            break;
        case Fault::PbxKilled:
            pbx.Kill();
            break;
        case Fault::PbxStopped:
            kill(pbx.pid, SIGSTOP);
            break;
        case Fault::HeldPeerSilent:
            // Nothing of the call's media reaches B from here on (its PBX
            // link is TCP and stays): B holds at once, and its peer is
            // silent for the hold.
            if (!b.host.run("nft add table netdev quiet && nft add chain netdev quiet in \"{ type filter hook "
                            "ingress device vb priority 0; policy accept; }\" && nft add rule netdev quiet in "
                            "meta l4proto udp drop"))
                return std::string("SKIP: nft cannot drop the media in the namespaces");
            break;
        }
        // The holds and the restoration count from the fault's being in
        // place (applying a cut takes a moment on a loaded machine).
        start = Clock::now();
        bool held = row.holdAt < 0, retrieved = false, restored = false, heldAgain = false, retrievedAgain = false;
        bool hungUp = false, aKilled = false, reconnectsPass = row.reconnects.empty();
        std::string silentFailure;
        size_t fromB = pb.Text().size();
        const int restoreAt = row.fault == Fault::PbxDropsB ? 0 : row.faultMs;
        const int checkAt = std::max(row.checkAtMs, restoreAt);
        // The fault runs its course; holds, retrieves and the restoration
        // come at their moments.
        for (;;) {
            auto now = Clock::now();
            if (!held && row.holdAt != NEVER && now >= at(row.holdAt)) {
                hold("hold");
                held = true;
            }
            if (held && !retrieved && row.retrieveAt != NEVER && now >= at(row.retrieveAt)) {
                hold("retrieve");
                retrieved = true;
            }
            if (retrieved && !heldAgain && row.holdAgainAt != NEVER && now >= at(row.holdAgainAt)) {
                hold("hold");
                heldAgain = true;
            }
            if (heldAgain && !retrievedAgain && now >= at(row.retrieveAgainAt)) {
                hold("retrieve");
                retrievedAgain = true;
            }
            if (!hungUp && now >= at(row.calleeHangsUpAt)) {
                calleePhone.Command("clear");
                hungUp = true;
                endedAt = now;
            }
            if (!aKilled && now >= at(row.aKilledAt)) {
                kill(a.pid, SIGKILL);
                aKilled = true;
            }
            // Whatever was under way as the call ended gets a second.
            if (setupsAtEnd < 0 && endedAt != Clock::time_point() && now >= endedAt + std::chrono::seconds(1))
                setupsAtEnd = setups();
            if (!hungUp && now >= at(row.callerHangsUpAt)) {
                callerPhone.Command("clear");
                hungUp = true;
                endedAt = now;
            }
            if (!stopped && now >= at(row.sigtermAt)) {
                stopped = (row.sigtermCaller == row.bCalls) ? &b : &a;
                kill(stopped->pid, SIGTERM);
                endedAt = now;
                int status = 0;
                pid_t gone = 0;
                for (int waited = 0; waited < 10000 && gone == 0; waited += 50) {
                    gone = waitpid(stopped->pid, &status, WNOHANG);
                    if (gone == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                if (gone != stopped->pid)
                    stopFailure = stopped->name + " did not exit within 10 s of SIGTERM\n";
                else {
                    stopped->pid = -1;
                    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                        stopFailure = stopped->name + " exited with status " + std::to_string(status) +
                                      " on SIGTERM:\n" + ReadAll(stopped->log).substr(0, 4000) + "\n";
                }
            }
            if (!droppedA && now >= at(row.pbxDropsAAt)) {
                pbx.Command(R"({"cmd":"drop","hw":"a"})");
                droppedA = true;
            }
            if (now >= at(row.pbxKilledAt) && pbx.pid > 0 && now < at(row.pbxBackAt)) {
                setupsOfEarlierRuns += CarryOverSetups(pbx);
                pbx.Kill();
            }
            if (pbx.pid <= 0 && now >= at(row.pbxBackAt)) {
                pbxRuns++;
                if (!pbx.Start(a, pbxLog())) return report("the PBX did not start again");
                pbx.Command(R"({"cmd":"lost_cause","cause":)" + std::to_string(row.lostCause) + "}");
            }
            if (!reconnectsPass && now >= at(row.reconnectsUntilMs)) {
                setupsWhileRefused = setups() - setupsAtFault;
                pbx.Command(R"({"cmd":"reconnects","mode":"pass"})");
                reconnectsPass = true;
            }
            if (row.endedByMs && now >= at(row.endedByMs)) break;
            if (!restored && now >= at(restoreAt)) {
                restored = true;
                if (row.fault == Fault::PbxKilled) {
                    pbxRuns++;
                    if (!pbx.Start(a, pbxLog())) return report("the PBX did not start again");
                    pbx.Command(R"({"cmd":"lost_cause","cause":)" + std::to_string(row.lostCause) + "}");
                }
                else if (row.fault == Fault::PbxStopped)
                    kill(pbx.pid, SIGCONT);
                else if (row.fault == Fault::LinkCut || row.fault == Fault::HoldAfterCut) {
                    a.host.run("nft delete table netdev cut");
                    b.host.run("nft delete table netdev cut");
                }
                else if (row.fault == Fault::HeldPeerSilent) {
                    // A held peer that sends nothing is no broken path. (The
                    // packets dropped here, unlike a silent peer's, count as
                    // lost once the media is back: what follows is not this
                    // row's.)
                    if (pb.Text().find("reconnecting ", fromB) != std::string::npos)
                        silentFailure += report("B's held call, its peer silent for " +
                                                std::to_string(row.faultMs / 1000) +
                                                " s, was taken for a broken path (its phone was told it reconnects)") +
                                         "\n";
                    double tone = ToneLevel(b.Out(), LOST_TONE_HZ, size_t(bOutAtFault));
                    if (tone > -40)
                        silentFailure += "B played the connection-lost tone (" + std::to_string(tone) + " dBFS)\n";
                    b.host.run("nft delete table netdev quiet");
                }
            }
            if (row.fault == Fault::HoldAfterCut && now >= at(HELD_AFTER_CUT_ENDED_BY_MS)) break;
            if (now >= at(checkAt) && restored && reconnectsPass && (held || row.holdAt == NEVER) &&
                (retrieved || row.retrieveAt == NEVER) && (retrievedAgain || row.holdAgainAt == NEVER))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }

        if (row.endedByMs) {
            // The call is over on every side left, within the bound.
            failures += stopFailure;
            bool aEnded = aKilled || stopped == &a || pa.AllEnded(0), bEnded = stopped == &b || pb.AllEnded(0);
            std::string how = aKilled                                 ? "A killed"
                              : stopped                               ? stopped->name + " stopped with SIGTERM"
                              : row.callerHangsUpAt != NEVER          ? "the caller having hung up"
                                                                      : "the callee having hung up";
            if (!aEnded || !bEnded)
                failures += report(std::string(aEnded ? "B" : bEnded ? "A" : "A and B") + " still had the call " +
                                   std::to_string(row.endedByMs / 1000) + " s after the fault began, " + how) +
                            "\n";
            for (Side* s : { &a, &b })
                if (!(s == &a && aKilled) && s != stopped && !pbxpair::StopsGrowing(s->Out(), STEP_MS))
                    failures += s->name + "'s sound device still runs after its call ended\n";
            // Nothing tries to carry on a call that ended.
            if (row.mostSetupsAfterEnd >= 0 && setupsAtEnd >= 0 && setups() - setupsAtEnd > row.mostSetupsAfterEnd)
                failures += std::to_string(setups() - setupsAtEnd) + " new calls' setups reached the PBX after the "
                            "call ended (" + how + "), more than " + std::to_string(row.mostSetupsAfterEnd) + "\n";
            // Once every side left has ended it, none at all (longest gap
            // between tries, and room).
            if (!row.reconnects.empty() && aEnded && bEnded) {
                const int quietFrom = setups();
                std::this_thread::sleep_for(std::chrono::milliseconds(QUIET_AFTER_END_MS));
                if (setups() != quietFrom)
                    failures += std::to_string(setups() - quietFrom) + " new calls' setups reached the PBX in the " +
                                std::to_string(QUIET_AFTER_END_MS / 1000) + " s after every side had ended the " +
                                "call (" + how + ")\n";
            }
            return failures;
        }
        if (row.fault == Fault::HoldAfterCut) {
            // Both sides are over with the talking call's bound, the link
            // still cut.
            if (!pa.AllEnded(0) || !pb.AllEnded(0))
                failures += report("a hold placed " +
                                   (row.holdAt < 0 ? std::to_string(-row.holdAt / 1000) + " s before the cut"
                                                   : std::to_string(row.holdAt / 1000) + " s into the cut") +
                                   " left a call up " +
                                   std::to_string(HELD_AFTER_CUT_ENDED_BY_MS / 1000) + " s into it") +
                            "\n";
            a.host.run("nft delete table netdev cut");
            b.host.run("nft delete table netdev cut");
        }
        else {
            failures += silentFailure;
            // New calls the PBX keeps refusing are tried ever more rarely.
            if (row.mostSetupsWhileRefused && setupsWhileRefused > row.mostSetupsWhileRefused)
                failures += std::to_string(setupsWhileRefused) + " new calls' setups reached the PBX in the " +
                            std::to_string(row.reconnectsUntilMs / 1000) + " s it refused them, more than " +
                            std::to_string(row.mostSetupsWhileRefused) + "\n";
            // A cut shorter than the PBX link's supervision costs the link
            // nothing, where the program can see to that: it is seen back
            // before the unacknowledged data's limit runs out, and B does
            // not register anew.
            if (row.fault == Fault::LinkCut && RetransmissionGapsBounded() && pbx.Registrations(b) != registrationsOfB)
                failures += "B's link to the PBX did not outlive a cut of " + std::to_string(row.faultMs / 1000) +
                            " s: B registered " + std::to_string(pbx.Registrations(b) - registrationsOfB) +
                            " times anew\n";
            // Well after the fault the call is up on both sides, and each
            // hears the other.
            if (pa.AllEnded(0) || pb.AllEnded(0))
                failures += report("the call was ended, " + std::to_string(checkAt / 1000) +
                                   " s after the fault began") +
                            "\n";
            else {
                // A call still held carries no sound either way: it is
                // retrieved, and the talk that comes back both ways shows
                // it was carried over.
                const bool stillHeld = row.holdAt != NEVER && row.retrieveAt == NEVER;
                std::string when = std::to_string(checkAt / 1000) + " s after the fault began";
                if (stillHeld) {
                    double aHearsB = 0, bHearsA = 0;
                    HearEachOther(a, b, &aHearsB, &bHearsA);
                    if (aHearsB >= SILENT_DBFS || bHearsA >= SILENT_DBFS)
                        failures += report(when + ", the call still held, A hears B at " + std::to_string(aHearsB) +
                                           " dBFS and B hears A at " + std::to_string(bHearsA) + " dBFS") +
                                    "\n";
                    size_t fromCaller = callerPhone.Text().size(), fromCallee = calleePhone.Text().size();
                    hold("retrieve");
                    if ((row.callerHolds && !callerPhone.WaitFor("retrieved", fromCaller, 1, STEP_MS)) ||
                        (row.calleeHolds && !calleePhone.WaitFor("retrieved", fromCallee, 1, STEP_MS)))
                        failures += report(when + ", the retrieve of the held call was not reported") + "\n";
                    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                    when += " and the call was retrieved";
                }
                double aHearsB = 0, bHearsA = 0;
                HearEachOther(a, b, &aHearsB, &bHearsA);
                if (aHearsB < HEARD_DBFS || bHearsA < HEARD_DBFS)
                    failures += report(when + ", A hears B at " + std::to_string(aHearsB) + " dBFS and B hears A at " +
                                       std::to_string(bHearsA) + " dBFS") +
                                "\n";
                // The call is still the PBX's: the caller's hang-up reaches
                // the callee at once.
                size_t fromCallee = calleePhone.Text().size(), fromCaller = callerPhone.Text().size();
                callerPhone.Command("clear");
                callerPhone.WaitFor("ack", fromCaller, 1, STEP_MS);
                if (!calleePhone.WaitFor("del", fromCallee, 1, HANGUP_REACHES_MS))
                    failures += report("the caller hung up and the callee's phone did not hear of it within " +
                                       std::to_string(HANGUP_REACHES_MS / 1000) + " s") +
                                "\n";
            }
        }
        // Every handle ends, and no sound device keeps running.
        bool ended = false;
        for (int waited = 0; waited < ENDED_WITHIN_MS && !ended; waited += 100) {
            ended = pa.AllEnded(0) && pb.AllEnded(0);
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!ended) return failures + report("a phone still holds a call after the hang-up");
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
    const bool full = getenv("ORDALIS_FULL_CUT_TABLE") && *getenv("ORDALIS_FULL_CUT_TABLE") == '1';
    // Cuts of B's link, B the caller or the callee; the PBX releases the
    // legs of a connection it loses with 16 or 41. By default the window
    // where the call once ended (28-33 s) and a neighbour.
    for (int cause : { 16, 41 })
        for (bool bCalls : { true, false })
            for (int s = 25; s <= 36; s++) {
                bool some = cause == 16 ? (bCalls ? (s == 28 || s == 30 || s == 32)
                                                  : (s == 29 || s == 31 || s == 33))
                                        : (bCalls ? s == 30 : s == 32);
                if (!full && !some) continue;
                Row r{ "LinkOf" + std::string(bCalls ? "TheCaller" : "TheCallee") + "CutFor" + std::to_string(s) +
                           "sLostLegsReleasedWith" + std::to_string(cause),
                       Fault::LinkCut, s * 1000, bCalls, cause };
                rows.push_back(r);
            }
    // The PBX drops B's connection and asks the peer to carry the call
    // over: B registers again at once, its call with it.
    for (bool bCalls : { true, false }) {
        Row r{ std::string("PbxDropsTheConnectionOfThe") + (bCalls ? "Caller" : "Callee"), Fault::PbxDropsB, 0, bCalls,
               41 };
        r.checkAtMs = 60000;
        rows.push_back(r);
    }
    // Hold and retrieve at moments of a PBX outage: a 60 s one (longer than
    // the bound) and a 20 s one.
    struct Moment {
        const char* name;
        int outageMs, holdAt, retrieveAt;
    };
    static const Moment moments[] = {
        { "PbxKilledFor60sHeldBeforeRetrievedDuring", 60000, -3000, 10000 },
        { "PbxKilledFor60sHeldAndRetrievedDuring", 60000, 3000, 12000 },
        { "PbxKilledFor20sHeldBeforeRetrievedDuring", 20000, -3000, 10000 },
        { "PbxKilledFor20sHeldDuringRetrievedAfter", 20000, 3000, 28000 },
        { "PbxKilledFor20sHeldBeforeRetrievedAsItComesBack", 20000, -3000, 20000 },
        { "PbxKilledFor60sHeldBeforeRetrievedAsItComesBack", 60000, -3000, 60000 },
    };
    for (const Moment& m : moments) {
        Row r{ m.name, Fault::PbxKilled, m.outageMs, true };
        r.callerHolds = true;
        r.holdAt = m.holdAt;
        r.retrieveAt = m.retrieveAt;
        r.checkAtMs = m.outageMs + 30000;
        rows.push_back(r);
    }
    // Held and retrieved twice in one outage, by the callee; the PBX killed
    // or only stopped (its connections stay, what comes waits for it).
    for (Fault f : { Fault::PbxKilled, Fault::PbxStopped }) {
        Row r{ f == Fault::PbxKilled ? "PbxKilledFor60sHeldAndRetrievedTwiceDuring"
                                     : "PbxStoppedFor60sHeldAndRetrievedTwiceDuring",
               f, 60000, true };
        r.calleeHolds = true;
        r.holdAt = 3000;
        r.retrieveAt = 12000;
        r.holdAgainAt = 25000;
        r.retrieveAgainAt = 40000;
        r.checkAtMs = 90000;
        rows.push_back(r);
    }
    // The PBX killed for 15 s: the call is carried over (both sides
    // registered again), then held and retrieved by the caller; or the
    // callee hangs up as the carry-over goes on.
    {
        Row r{ "PbxKilledFor15sCarriedOverThenHeldAndRetrieved", Fault::PbxKilled, 15000, true };
        r.callerHolds = true;
        r.holdAt = 40000;
        r.retrieveAt = 55000;
        r.checkAtMs = 70000;
        rows.push_back(r);
    }
    for (int at : { 15000, 17000, 20000 }) {
        Row r{ "PbxKilledFor15sCalleeHangsUp" + std::to_string(at / 1000) + "sInto", Fault::PbxKilled, 15000, true };
        r.calleeHangsUpAt = at;
        r.endedByMs = at + HANGUP_REACHES_MS;
        rows.push_back(r);
    }
    // A's program killed while the PBX is away and the media flows: B has
    // nothing left that could keep its call up and ends with the bound of
    // its sound's absence (two watchdog ticks, then 30 s), the PBX still
    // away; talking or held.
    for (bool heldByB : { false, true }) {
        Row r{ heldByB ? "PbxKilledFor90sHeldFarProgramKilled" : "PbxKilledFor90sFarProgramKilled", Fault::PbxKilled,
               90000, true };
        r.callerHolds = heldByB;
        if (heldByB) r.holdAt = -3000;
        r.aKilledAt = 5000;
        r.endedByMs = 5000 + HELD_AFTER_CUT_ENDED_BY_MS;
        rows.push_back(r);
    }
    // A holds (the callee) while B's link is cut and comes back.
    {
        Row r{ "LinkOfTheCallerCutFor30sHeldByTheCallee", Fault::LinkCut, 30000, true };
        r.calleeHolds = true;
        r.holdAt = -3000;
        rows.push_back(r);
    }
    // The PBX stopped with the call held, back within the bound and after.
    for (int outage : { 15000, 60000 }) {
        Row r{ "PbxStoppedFor" + std::to_string(outage / 1000) + "sHeldByTheCaller", Fault::PbxStopped, outage, true };
        r.callerHolds = true;
        r.holdAt = -3000;
        r.checkAtMs = std::max(outage + 30000, 60000);
        rows.push_back(r);
    }
    // Held by the caller, the callee or both through a PBX outage, the PBX
    // back within the bound (15 s) or after it (60 s); nobody retrieves.
    for (int outage : { 15000, 60000 })
        for (int who = 0; who < 3; who++) {
            static const char* const names[] = { "TheCaller", "TheCallee", "Both" };
            Row r{ "PbxKilledFor" + std::to_string(outage / 1000) + "sHeldBy" + names[who], Fault::PbxKilled, outage,
                   true };
            r.callerHolds = who != 1;
            r.calleeHolds = who != 0;
            r.holdAt = -3000;
            r.checkAtMs = std::max(outage + 30000, 60000);
            rows.push_back(r);
        }
    // A hold placed on a call whose link was cut 4 s before (its silence
    // is noticed 5 to 7.5 s into the cut).
    for (bool bCalls : { true, false }) {
        Row r{ std::string("HoldByThe") + (bCalls ? "Caller" : "Callee") + "FourSecondsIntoACut", Fault::HoldAfterCut,
               90000, bCalls };
        (bCalls ? r.callerHolds : r.calleeHolds) = true;
        r.holdAt = 4000;
        rows.push_back(r);
    }
    // Held before the cut, and the cut outlasts the bound: the held call
    // sends silence, not nothing, so its silence is no broken path, yet the
    // cut one stops and ends it with the talking call's bound; held by the
    // caller alone, or by both sides (nobody's sound flows but silence).
    for (bool both : { false, true }) {
        Row r{ std::string("HeldBy") + (both ? "Both" : "TheCaller") + "ThenTheLinkCutPastTheBound", Fault::HoldAfterCut,
               90000, true };
        r.callerHolds = true;
        r.calleeHolds = both;
        r.holdAt = -3000;
        rows.push_back(r);
    }
    // B holds, and its peer's audio no longer reaches it for 15 s; then B
    // retrieves with the media back.
    Row silent{ "HeldPeerSilentForSixWatchdogTicks", Fault::HeldPeerSilent, 15000, true };
    silent.callerHolds = true;
    silent.holdAt = 0;
    silent.retrieveAt = 16000;
    silent.checkAtMs = 22000;
    rows.push_back(silent);
    // The PBX link over TLS: B's link cut for 30 s (B the caller or the
    // callee); the PBX killed and back within the bound; or B's connection
    // dropped by the PBX, B registering again at once.
    for (bool bCalls : { true, false }) {
        Row r{ std::string("WssLinkOfThe") + (bCalls ? "Caller" : "Callee") + "CutFor30s", Fault::LinkCut, 30000,
               bCalls };
        r.wss = true;
        rows.push_back(r);
    }
    Row killed{ "WssPbxKilledFor15s", Fault::PbxKilled, 15000, true };
    killed.wss = true;
    rows.push_back(killed);
    Row dropped{ "WssPbxDropsTheConnectionOfTheCallee", Fault::PbxDropsB, 0, false, 41 };
    dropped.checkAtMs = 60000;
    dropped.wss = true;
    rows.push_back(dropped);
    // The PBX drops the callee's connection and releases the caller's leg
    // with 41: the caller, the side that sets up new calls, is owed a
    // carry-over, but its new calls wait unanswered past the bound, or are
    // refused, for 45 s while the sound flows on. Once the PBX lets them
    // pass the call is carried over, or the PBX would relay no hang-up.
    // The refused ones are tried with gaps of 1.25 s growing to 2 s while
    // the bound runs (30 s), then, the sound flowing, with gaps that double
    // from 2 s up to 30 s: 20 setups in those 45 s (one more let for a
    // moment's slip), where gaps that stay at 2 s make 24.
    for (const char* mode : { "keep", "release" }) {
        Row r{ std::string("PbxDropsTheConnectionOfTheCalleeNewCalls") + (*mode == 'k' ? "WaitPastTheBound"
                                                                                       : "RefusedPastTheBound"),
               Fault::PbxDropsB, 0, false, 41 };
        r.reconnects = *mode == 'k' ? R"("mode":"keep")" : R"("mode":"release","cause":34)";
        r.reconnectsUntilMs = 45000;
        if (*mode == 'r') r.mostSetupsWhileRefused = 21;
        rows.push_back(r);
    }
    // The same owed carry-over (the caller's leg released with 41, the
    // sound flowing, the new calls kept waiting or refused) meets another
    // event: a hang-up by the side that carries the call over or by the
    // other while a new call waits, between two refused tries, just as
    // the PBX lets them pass, or once the call is carried over; SIGTERM of either side; a hold and retrieve
    // of either side; the PBX killed for 10 s. A call that ends is over on
    // both sides within its bound, and nothing tries to carry it on once
    // every side has ended it. Where the person ends it, no new call
    // follows; where the peer does, its end comes to the carrying side as
    // the release of a new call, which is also how a new call the peer
    // could not connect comes: one more try learns that the peer knows the
    // call no more. Where the PBX tells nothing (the peer's program gone,
    // or every new call refused) the tries go on, at short gaps, within
    // the bound of the silence the peer's end leaves (not counted).
    struct Owed {
        const char* name;
        bool refused;
        int reconnectsUntilMs;
        int callerHangsUpAt, calleeHangsUpAt, sigtermAt;
        bool sigtermCaller;
        int holdAt, retrieveAt;
        bool callerHolds;
        int pbxKilledAt, pbxBackAt;
        int endedByMs, mostSetupsAfterEnd;
    };
    static const Owed owed[] = {
        { "OwedCallerHangsUpWhileTheNewCallWaits", false, 45000, 10000, NEVER, NEVER, true, NEVER, NEVER, true,
          NEVER, NEVER, 60000, 0 },
        { "OwedCalleeHangsUpWhileTheNewCallWaits", false, 45000, NEVER, 10000, NEVER, true, NEVER, NEVER, true,
          NEVER, NEVER, 60000, 1 },
        { "OwedCallerHangsUpBetweenRefusedTries", true, 60000, 25000, NEVER, NEVER, true, NEVER, NEVER, true, NEVER,
          NEVER, 70000, 0 },
        { "OwedCalleeHangsUpBetweenRefusedTries", true, 60000, NEVER, 25000, NEVER, true, NEVER, NEVER, true, NEVER,
          NEVER, 80000, -1 },
        { "OwedCalleeHangsUpAsTheNewCallsPass", false, 45000, NEVER, 47000, NEVER, true, NEVER, NEVER, true,
          NEVER, NEVER, 47000 + HANGUP_REACHES_MS, 1 },
        { "OwedCalleeHangsUpAfterTheTakeOver", false, 45000, NEVER, 88000, NEVER, true, NEVER, NEVER, true, NEVER,
          NEVER, 88000 + HANGUP_REACHES_MS, 0 },
        { "OwedCallerStoppedWithSigterm", false, 45000, NEVER, NEVER, 10000, true, NEVER, NEVER, true, NEVER, NEVER,
          60000, 0 },
        { "OwedCalleeStoppedWithSigterm", false, 45000, NEVER, NEVER, 10000, false, NEVER, NEVER, true, NEVER, NEVER,
          60000, -1 },
        { "OwedCallerHoldsAndRetrievesBeforeTheTakeOver", false, 45000, NEVER, NEVER, NEVER, true, 10000, 20000, true,
          NEVER, NEVER, 0, -1 },
        { "OwedCalleeHoldsAndRetrievesBeforeTheTakeOver", false, 45000, NEVER, NEVER, NEVER, true, 10000, 20000,
          false, NEVER, NEVER, 0, -1 },
        { "OwedPbxKilledFor10sWhileTheNewCallWaits", false, 45000, NEVER, NEVER, NEVER, true, NEVER, NEVER, true,
          10000, 20000, 0, -1 },
    };
    // The caller's link is cut for 20 s; 5 s into the cut the PBX drops
    // the callee's connection and releases the caller's leg with 41, which
    // reaches the caller only once its link is back.
    {
        Row r{ "LinkOfTheCallerCutFor20sTheCalleeDroppedDuringIt", Fault::LinkCut, 20000, true, 41 };
        r.pbxDropsAAt = 5000;
        rows.push_back(r);
    }
    for (const Owed& o : owed) {
        Row r{ o.name, Fault::PbxDropsB, 0, false, 41 };
        r.reconnects = o.refused ? R"("mode":"release","cause":34)" : R"("mode":"keep")";
        r.reconnectsUntilMs = o.reconnectsUntilMs;
        r.callerHangsUpAt = o.callerHangsUpAt;
        r.calleeHangsUpAt = o.calleeHangsUpAt;
        r.sigtermAt = o.sigtermAt;
        r.sigtermCaller = o.sigtermCaller;
        r.holdAt = o.holdAt;
        r.retrieveAt = o.retrieveAt;
        (o.callerHolds ? r.callerHolds : r.calleeHolds) = true;
        r.pbxKilledAt = o.pbxKilledAt;
        r.pbxBackAt = o.pbxBackAt;
        r.endedByMs = o.endedByMs;
        r.checkAtMs = std::max(r.checkAtMs, o.endedByMs);
        r.mostSetupsAfterEnd = o.mostSetupsAfterEnd;
        rows.push_back(r);
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Faults, PbxCarryOver, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
