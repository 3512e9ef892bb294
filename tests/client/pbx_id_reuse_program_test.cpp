// A PBX that started again gives its call ids anew: the new call that
// carries a call over can come in on the old call's own id. Two programs,
// each in a network namespace of its own (a veth pair between them),
// registered at the scripted PBX in switch mode beside A; each has a phone
// (rcc_phone.py follow) on "/signaling" and a tone in its microphone (A
// 1000 Hz, B 600 Hz). B calls A (A's leg is the PBX's first offered call),
// the call talks, the PBX is killed and started again, and B's first new
// call reaches A on the old call's id:
//
// - The new call is kept unanswered, and A dials meanwhile: the talking old
//   call is held for the person (their phone hears of it), and nothing of
//   that hold goes to the PBX on the id the new call has there. Then the
//   new call is released before it took over, and A's dialled call is
//   refused, with a busy tone or without one: A's device still runs, and
//   once A retrieves, each side hears the other.
// - The new call is released before it took over, and B's next new call
//   (on another id) carries the call over: well after, both phones still
//   have the call, each side hears the other, and the caller's hang-up
//   reaches the callee at once (the call is the PBX's again).
// - A dials while the new call waits, as above; the new call is released,
//   A's dialled call too, and B's next new call takes the call over: the
//   PBX hears of the hold then, on the new call's id, and once A retrieves
//   each side hears the other and the caller's hang-up reaches the callee.
// - A holds while the new call waits (nothing of it on the new call's id);
//   the new call is released and B's next one takes the call over: the
//   PBX hears of the hold on that one, and of A's retrieve after it, and
//   each side hears the other.
// - While the new call waits, A hangs up the old call (talking, or held
//   first, the hold kept from the PBX): B's phone hears of it within the
//   time a hang-up takes through the PBX, and both devices stop; what the
//   PBX still sends A for the new call after (an answer, a facility, its
//   release) reaches neither phone, and A's device stays stopped.
// - Before any restart, A's phone opens a video conference leg of the call
//   on an id no call of A's has, and leaves it open or releases it; A's
//   person dials: the dial gets another id, and the PBX's messages for the
//   leg leave it and the call alone. Or the PBX releases the leg and offers
//   a call on its id: the phone's late release of the leg stays at A.
// - Before B's new call comes, the restarted PBX offers a third party's call
//   to A on the old call's id, and A's person turns it down, or holds the
//   old call and answers it (nothing of that hold going to the PBX on that
//   id); then B's new call comes on an id of its own and takes the
//   call over (the PBX hears of the hold then, on that id), the third party
//   hangs up, and once A retrieves each side hears the other. Or B's new
//   call never comes while the third party's call rings on: the old call
//   ends with its bound on both sides, and both devices stop. Or A is
//   stopped by SIGTERM then: it exits 0 at once (nothing leaked, as the
//   sanitizer's exit status says), and B ends the call, its device stopped.
//   Or, the third party answered, B's first new call is released before it
//   took over (the old call stays out of the list, its id the third
//   party's): B's next new call still takes the call over. A's person has
//   call waiting on in these, so the third party's call is a waiting call.
// - The same third party's call with call waiting off: A is in a call, so it
//   is refused busy (cause 17) and A's person hears no ringing; with call
//   waiting on it waits beside the old call, its waiting tone on A's
//   device, no ringing, and is answerable after the take-over. Either way
//   B's new call takes the call over and A and B hear each other.
// - A holds before the PBX goes (the PBX tells B, as a PBX does), and takes
//   the hold back while B's new call waits on the old call's id; or B holds
//   and takes it back while its own new call waits at the PBX, which no
//   longer knows the old call's id. Once the call is taken over the peer's
//   phone has it no longer held, and A and B hear each other.
// - While B's new call waits unanswered on the old call's id, B's person
//   hangs up (A's call ends with its wait, the restarted PBX knowing nothing
//   of B's old call), or A is stopped by SIGTERM (it exits 0 at once, and B
//   ends the call), or the PBX goes again (B's next new call after it
//   carries the call over, each side hears the other, and the caller's
//   hang-up reaches the callee), or B's next new calls wait at the PBX
//   past the bound of the old call's wait (its sound flowing, the call is
//   kept on both sides, and B's next new call, let go, carries it over).
//   Or the PBX releases B's new call (the old call takes its id back) and
//   offers a third party's call on that id, which A's person turns down:
//   B's next new call carries the call over. Each phone is told of an end
//   once, and no device runs on after its call.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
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
using pbxpair::Side;
using wstest::ReadAll;
using Clock = std::chrono::steady_clock;

constexpr int STEP_MS = 30000;
// How long each microphone's tone lasts.
constexpr unsigned MICROPHONE_S = 200;
// A refusal's busy tone, and room for it to end on a loaded machine.
constexpr int BUSY_TONE_OVER_MS = 13000;
// The call carried over is looked at this long after the PBX is back: past
// the 30 s bound of the old call's wait.
constexpr int CARRIED_OVER_CHECKED_AT_MS = 45000;
// A hang-up reaches the other side through the PBX within this.
constexpr int HANGUP_REACHES_MS = 15000;
// An old call set aside waits this long at most for its new call, with room
// for a loaded machine.
constexpr int OLD_CALLS_WAIT_ENDS_MS = 90000 + 15000;
// The README's bound for a stop by SIGTERM, with room for a loaded machine.
constexpr int SIGTERM_EXIT_MS = 2000 + 1000;
// The id the scripted PBX gives the first call it offers in each run.
const char FIRST_OFFERED_ID[] = "16385";
// The waiting tone's frequency on the test devices' tone plan.
constexpr double WAITING_TONE_HZ = 425;

enum class Then { DialRefused, DialThenTakenOver, CarriedOverByTheNextNewCall, HungUp, HeldThenHungUp, ThirdPartyTurnedDown, ThirdPartyAnswered, ThirdPartyRingsOnPastTheBound, ThirdPartyThenSigterm, ThirdPartyThenNewCallFails, ThirdPartyRefusedBusy, ThirdPartyWaits, HeldThenRetrievedWhileCarriedOver, HeldThenTakenOver, DialBesideAnOpenVideoLeg, DialAfterAVideoLegReleased, HungUpThenTheNewCallsMessagesCome, NewCallDisconnectedThenLateMessages, PeerHungUpWhileTheNewCallWaits, SigtermWhileTheNewCallWaits, PbxGoneAgainWhileTheNewCallWaits, SoundFlowsPastTheBoundWhileTheNewCallWaits, ThirdPartyAfterThePbxReleasedTheNewCall, VideoLegReleasedByThePbx };

struct Row {
    const char* name;
    Then then;
    // The cause A's dialled call is refused with (17: a busy tone; 16 for
    // a call not yet answered: none).
    int refusal = 0;
    // The side that holds before the restart (else A).
    bool bHolds = false;
    // The third party's calling party ("cg"); B calls as number "b", SIP
    // name "phoneapp".
    const char* thirdParty = R"({"num":"c"})";
    // Refused, a second third party calls A on another id.
    bool secondThirdParty = false;
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

// The live handles (seen, not deleted) whose last word of the peer's hold
// is "remote-held": the call stays held by the peer for the person.
std::vector<std::string> RemoteHeld(const pbxpair::PhoneProcess& phone)
{
    std::vector<std::string> held, dels = phone.Lines("del", 0);
    for (const std::string& h : phone.Lines("seen", 0)) {
        if (std::find(dels.begin(), dels.end(), h) != dels.end()) continue;
        std::vector<std::string> on = phone.Lines("remote-held", 0), off = phone.Lines("remote-retrieved", 0);
        if (std::count(on.begin(), on.end(), h) > std::count(off.begin(), off.end(), h)) held.push_back(h);
    }
    return held;
}

// How loud each side hears the other's tone over the next 4 s (dBFS);
// "heard" is whether both do (else neither may). An empty text when they
// do as asked, or what they hear.
std::string Hearing(const Side& a, double aHz, const Side& b, double bHz, bool heard)
{
    off_t atA = wstest::SizeOf(a.Out()), atB = wstest::SizeOf(b.Out());
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    double aHearsB = ToneLevel(a.Out(), bHz, size_t(std::max<off_t>(atA, 0)));
    double bHearsA = ToneLevel(b.Out(), aHz, size_t(std::max<off_t>(atB, 0)));
    if (heard ? aHearsB >= -40 && bHearsA >= -40 : aHearsB < -40 && bHearsA < -40) return "";
    return a.name + " hears " + b.name + " at " + std::to_string(aHearsB) + " dBFS and " + b.name + " hears " +
           a.name + " at " + std::to_string(bHearsA) + " dBFS";
}

std::string HearEachOther(const Side& a, double aHz, const Side& b, double bHz)
{
    return Hearing(a, aHz, b, bHz, true);
}

std::string HearEachOther(const Side& a, const Side& b)
{
    return HearEachOther(a, A_HZ, b, B_HZ);
}

// The loudest 100 ms block of a tone in what was written to the WAV file
// from the byte offset on (dBFS): a tone of short bursts shows here.
double PeakToneLevel(const std::string& path, double hz, off_t from)
{
    std::string data = ReadAll(path);
    size_t at = std::max<size_t>(44, size_t(std::max<off_t>(from, 0)) & ~size_t(1));
    const size_t block = 1600;   // the test devices' 16 kHz
    double peak = -200;
    for (; at + 2 * block <= data.size(); at += 2 * block)
        peak = std::max(peak, BlockLevel(reinterpret_cast<const int16_t*>(data.data() + at), block, 16000, hz));
    return peak;
}

// Stops the side with SIGTERM: false when it did not exit within 10 s;
// what else went wrong (an exit status other than 0, an exit past the
// README's bound) goes to failures.
bool StopWithSigterm(Side& side, std::string* failures)
{
    auto sent = Clock::now();
    kill(side.pid, SIGTERM);
    int status = 0;
    pid_t gone = 0;
    for (int waited = 0; waited < 10000 && (gone = waitpid(side.pid, &status, WNOHANG)) == 0; waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
    if (gone != side.pid) return false;
    side.pid = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        *failures += side.name + " exited with status " + std::to_string(status) + " on SIGTERM:\n" +
                    ReadAll(side.log).substr(0, 4000) + "\n";
    if (took > SIGTERM_EXIT_MS)
        *failures += side.name + " took " + std::to_string(took) + " ms to exit on SIGTERM\n";
    return true;
}

bool WaitAllEnded(const pbxpair::PhoneProcess& phone, int ms)
{
    for (int waited = 0; waited < ms && !phone.AllEnded(0); waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return phone.AllEnded(0);
}

// Waits until the phone is told the handle ended.
bool Ends(const pbxpair::PhoneProcess& phone, const std::string& handle, size_t from)
{
    for (int waited = 0; waited < STEP_MS; waited += 50) {
        std::vector<std::string> dels = phone.Lines("del", from);
        if (std::find(dels.begin(), dels.end(), handle) != dels.end()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The person takes the held call back: the phone's retrieve of the handle
// (the newest when empty) is taken once the phone is told so. An empty
// text, or what went wrong.
std::string Retrieve(const FollowPhone& phone, const std::string& handle)
{
    size_t from = phone.Text().size();
    phone.Command(handle.empty() ? std::string("retrieve") : "retrieve " + handle);
    return phone.WaitFor("retrieved", from, 1, STEP_MS) ? "" : "the retrieve was not taken";
}

// The same after a take-over: the phone knows the call by a new handle
// only once it was told that the old one ended (on a loaded machine that
// comes well after the take-over itself), and then retrieves its newest.
std::string RetrieveTakenOver(const FollowPhone& phone, const std::string& oldHandle, size_t from)
{
    if (!Ends(phone, oldHandle, from)) return "the phone was not told of the old handle's end at the take-over";
    return Retrieve(phone, "");
}

// Waits until the PBX got a hold on another id than the first it offered
// (the new call's, which took the call over): its log follows the take-over
// by a moment.
bool HoldReachesANewId(const std::string& log)
{
    for (int waited = 0; waited < 5000; waited += 50) {
        std::string pbxLog = ReadAll(log);
        for (size_t at = pbxLog.find("remote_hold"); at != std::string::npos; at = pbxLog.find("remote_hold", at + 1)) {
            size_t line = pbxLog.rfind('\n', at);
            std::string text = pbxLog.substr(line == std::string::npos ? 0 : line, at - line);
            if (text.find(std::string("\"call\":") + FIRST_OFFERED_ID + ",") == std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Whether the PBX's log, from offset from on, comes to hold what within ms.
bool PbxGot(const Pbx& pbx, size_t from, const std::string& what, int ms)
{
    for (int waited = 0; waited < ms; waited += 50) {
        std::string text = ReadAll(pbx.log);
        if (text.size() > from && text.find(what, from) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The talking call B made to A (B's id 4, A's the PBX's own): A's phone
// opens a video conference leg of it on id 4, which no call of A's has, and
// leaves it open or releases it. Then A's person dials, the dial kept at the
// PBX: it gets another id than the leg, and what the PBX sends A on the
// leg's id after (an answer, a release, sent before it read the phone's
// release) leaves the dial and the call alone.
std::string DialBesideAVideoLeg(bool released, Pbx& pbx, FollowPhone& pa, const std::string& oldHandle,
                                const std::function<std::string(const std::string&)>& report)
{
    const char LEG[] = "4";
    std::string text = ReadAll(pbx.log);
    size_t at = text.find("\"confId\":\"");
    if (at == std::string::npos) return report("B's setup carried no confId");
    at += 10;
    const std::string conf = text.substr(at, text.find('"', at) - at);
    size_t from = text.size(), fromA = pa.Text().size();
    const std::string onLeg = std::string("\"mt\":\"Signaling\",\"call\":") + LEG + ",\"sig\":{\"type\":";
    pa.Command(std::string("raw ") + LEG + R"( {"type":"setup","channel":0,"confId":")" + conf + "\"}");
    if (!PbxGot(pbx, from, onLeg + "\"setup\"", STEP_MS)) return report("A's phone opened no video conference leg");
    if (released) {
        from = ReadAll(pbx.log).size();
        pa.Command(std::string("raw ") + LEG + R"( {"type":"rel"})");
        if (!PbxGot(pbx, from, onLeg + "\"rel\"", STEP_MS)) return report("A's phone did not release its leg");
    }
    pbx.Command(R"({"cmd":"hold_setups","on":true})");
    from = ReadAll(pbx.log).size();
    pa.Command("dial c");
    const std::string dialSetup = "\"sig\":{\"type\":\"setup\",\"cd\":{\"num\":\"c\"";
    if (!PbxGot(pbx, from, dialSetup, STEP_MS)) return report("A's dial reached no PBX");
    std::string failures;
    if (ReadAll(pbx.log).find(onLeg + "\"setup\",\"cd\":{\"num\":\"c\"", from) != std::string::npos)
        failures += std::string("A's dial took the video conference leg's id ") + LEG + "\n";
    // The phone hears of the dial after the PBX got its setup, on a loaded
    // machine well after.
    if (!pa.WaitFor("seen", fromA, 1, STEP_MS)) return report("A's phone was not told of the dial") + failures;
    const std::string dialled = pa.Lines("seen", fromA).back();
    size_t fromLeg = pa.Text().size();
    for (const char* sig : { R"({"type":"conn"})", R"({"type":"rel","cau":{"num":16}})" })
        pbx.Command(std::string(R"({"cmd":"send","hw":"a","msg":{"mt":"Signaling","api":"PbxSignal",)") +
                    R"("src":"registration","call":)" + LEG + R"(,"sig":)" + sig + "}}");
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    for (const char* word : { "del", "connected" })
        for (const std::string& h : pa.Lines(word, fromLeg))
            if (h == dialled || h == oldHandle)
                failures += report(std::string("the PBX's messages for the video conference leg reached ") +
                                   (h == dialled ? "A's dial" : "the call") + " (\"" + word + " " + h + "\")") +
                            "\n";
    pbx.Command(R"({"cmd":"hold_setups","on":false,"refuse":16})");
    return failures;
}

// The talking call B made to A: A's phone opens a video conference leg of it
// on id 9, which no call has; the PBX releases the leg and then offers a call from "c" on that
// id (A has call waiting on, so it waits beside the call). A's phone, late,
// releases its leg: that release must not reach the PBX, where it would end
// the call from "c", nor end that call at A.
std::string VideoLegReleasedByThePbx(Pbx& pbx, FollowPhone& pa, const std::function<std::string(const std::string&)>& report)
{
    const char LEG[] = "9";
    std::string text = ReadAll(pbx.log);
    size_t at = text.find("\"confId\":\"");
    if (at == std::string::npos) return report("B's setup carried no confId");
    at += 10;
    const std::string conf = text.substr(at, text.find('"', at) - at);
    size_t fromA = pa.Text().size();
    pa.Command("waiting on");
    if (!pa.WaitFor("ack", fromA, 1, STEP_MS)) return report("A's phone could not set call waiting");
    size_t from = text.size();
    const std::string onLeg = std::string("\"mt\":\"Signaling\",\"call\":") + LEG + ",\"sig\":{\"type\":";
    pa.Command(std::string("raw ") + LEG + R"( {"type":"setup","channel":0,"confId":")" + conf + "\"}");
    if (!PbxGot(pbx, from, onLeg + "\"setup\"", STEP_MS)) return report("A's phone opened no video conference leg");
    auto toA = [&](const std::string& sig) {
        pbx.Command(std::string(R"({"cmd":"send","hw":"a","msg":{"mt":"Signaling","api":"PbxSignal",)") +
                    R"("src":"registration","call":)" + LEG + R"(,"sig":)" + sig + "}}");
    };
    toA(R"({"type":"rel","cau":{"num":16}})");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    fromA = pa.Text().size();
    pbx.Command(std::string(R"({"cmd":"offer","call":)") + LEG + R"(,"cg":{"num":"c"}})");
    if (!pa.WaitFor("ringing", fromA, 1, STEP_MS)) return report("the PBX's call from c on the leg's id did not ring at A");
    const std::string ringing = pa.Lines("ringing", fromA).back();
    from = ReadAll(pbx.log).size();
    pa.Command(std::string("raw ") + LEG + R"( {"type":"rel"})");
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    std::string failures;
    // (B, in its call, may turn the offer down: its release names a cause.)
    if (ReadAll(pbx.log).find(onLeg + "\"rel\"}", from) != std::string::npos)
        failures += report("A's phone's late release of its leg reached the PBX on the id of the call from c") + "\n";
    for (const std::string& h : pa.Lines("del", fromA))
        failures += report(h == ringing ? "the call from c ended at A" : "A's call with B ended") + "\n";
    return failures;
}

class PbxIdReuse : public ::testing::TestWithParam<Row> {};

TEST_P(PbxIdReuse, TheOldCallTalksOnAndIsCarriedOver)
{
    const Row& row = GetParam();
    std::string missing = pbxpair::Missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    char base[] = "/tmp/ordalis-id-reuse-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    std::string dir = base;
    const pbxpair::PairStart how = { dir + "/pbx0.log", "800000001", MICROPHONE_S };
    std::string result = pbxpair::Registered(dir, how, [&](Side& a, Side& b, Pbx& pbx) -> std::string {
        FollowPhone pa, pb;
        if (!pa.Start(a, dir + "/phone-a.out") || !pb.Start(b, dir + "/phone-b.out"))
            return "the phones did not log in:\n" + pa.Text() + pb.Text();
        auto report = [&](const std::string& what) {
            return what + "\n--- A's phone\n" + pa.Text() + "--- B's phone\n" + pb.Text();
        };

        pb.Command("dial a");
        if (!pa.WaitFor("ringing", 0, 1, STEP_MS)) return report("A's phone did not ring");
        pa.Command("answer");
        if (!pa.WaitFor("connected", 0, 1, STEP_MS) || !pb.WaitFor("connected", 0, 1, STEP_MS))
            return report("the call did not connect");
        if (!pbxpair::Talking(a, b, STEP_MS)) return report("A and B do not hear each other");
        const std::string oldHandle = pa.Lines("seen", 0).front();
        if (row.then == Then::DialBesideAnOpenVideoLeg || row.then == Then::DialAfterAVideoLegReleased)
            return DialBesideAVideoLeg(row.then == Then::DialAfterAVideoLegReleased, pbx, pa, oldHandle, report);
        if (row.then == Then::VideoLegReleasedByThePbx) return VideoLegReleasedByThePbx(pbx, pa, report);
        const bool holdRow = row.then == Then::HeldThenRetrievedWhileCarriedOver;
        FollowPhone& holder = row.bHolds ? pb : pa;
        FollowPhone& peer = row.bHolds ? pa : pb;
        if (holdRow) {
            // The hold reaches the peer as a PBX tells it.
            pbx.Command(R"({"cmd":"notify_holds","on":true})");
            holder.Command("hold");
            if (!holder.WaitFor("held", 0, 1, STEP_MS)) return report("the hold was not taken");
            if (!peer.WaitFor("remote-held", 0, 1, STEP_MS)) return report("the peer did not hear of the hold");
        }

        // The PBX goes and comes back; B's first new call for the call
        // reaches A on the old call's id.
        pbx.Kill();
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        if (!pbx.Start(a, dir + "/pbx1.log")) return report("the PBX did not start again");
        if (holdRow) {
            pbx.Command(R"({"cmd":"notify_holds","on":true})");
            if (row.bHolds) {
                // B retrieves while its new call waits at the PBX.
                pbx.Command(R"({"cmd":"hold_setups","on":true})");
                if (!wstest::WaitForText(pbx.log, "\"type\":\"reconnect_setup\"", pbx.pid, STEP_MS))
                    return report("B set up no new call for the call after the restart");
                if (ReadAll(pbx.log).find("DONE hold_setups") > ReadAll(pbx.log).find("\"type\":\"reconnect_setup\""))
                    return std::string("SKIP: B's new call came before the PBX was told to hold it");
                size_t fromB = pb.Text().size();
                pb.Command("retrieve");
                if (!pb.WaitFor("retrieved", fromB, 1, STEP_MS)) return report("B's retrieve was not taken");
                pbx.Command(R"({"cmd":"hold_setups","on":false})");
            }
            else {
                // A retrieves while B's new call waits on the old call's
                // id (the old call out of the list); then that new call
                // is released and B's next one takes the call over.
                pbx.Command(R"({"cmd":"reconnects","mode":"keep"})");
                if (!wstest::WaitForText(a.log, std::string("setup with same callId(!) ") + FIRST_OFFERED_ID, a.pid,
                                         STEP_MS))
                    return report("B's new call did not come to A on the old call's id");
                size_t fromA = pa.Text().size();
                pa.Command("retrieve");
                if (!pa.WaitFor("retrieved", fromA, 1, STEP_MS)) return report("A's retrieve was not taken");
                pbx.Command(R"({"cmd":"reconnects","mode":"release","cause":16,"count":1})");
            }
            for (Side* s : { &a, &b })
                if (!wstest::WaitForText(s->log, "SignalingCall::Handover from", s->pid, STEP_MS))
                    return report("the new call did not take the call over at " + s->name);
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
            std::string failures;
            std::vector<std::string> held = RemoteHeld(peer);
            if (!held.empty())
                failures += report(std::string("the call taken over is still held by the peer at ") +
                                   (row.bHolds ? "A" : "B") + "'s phone (handle " + held.front() +
                                   "), though retrieved during the carry-over") + "\n";
            std::string heard = HearEachOther(a, b);
            if (!heard.empty()) failures += report("after the take-over " + heard) + "\n";
            return failures;
        }
        const auto back = Clock::now();
        std::string failures;
        // The caller's hang-up reaches the callee through the PBX.
        auto hangUpReaches = [&] {
            size_t fromA = pa.Text().size(), fromB = pb.Text().size();
            pb.Command("clear");
            pb.WaitFor("ack", fromB, 1, STEP_MS);
            if (!pa.WaitFor("del", fromA, 1, HANGUP_REACHES_MS))
                failures += report("B hung up and A's phone did not hear of it within " +
                                   std::to_string(HANGUP_REACHES_MS / 1000) + " s: the call is not the PBX's") +
                            "\n";
        };
        const bool thirdParty = row.then == Then::ThirdPartyTurnedDown || row.then == Then::ThirdPartyAnswered ||
                                row.then == Then::ThirdPartyRingsOnPastTheBound ||
                                row.then == Then::ThirdPartyThenSigterm ||
                                row.then == Then::ThirdPartyThenNewCallFails ||
                                row.then == Then::ThirdPartyRefusedBusy || row.then == Then::ThirdPartyWaits;
        if (thirdParty) {
            // A's person has call waiting on, but in the row that shows the
            // refusal of a call beside a call in progress.
            if (row.then != Then::ThirdPartyRefusedBusy) {
                size_t fromA = pa.Text().size();
                pa.Command("waiting on");
                if (!pa.WaitFor("ack", fromA, 1, STEP_MS)) return report("A's phone could not set call waiting");
            }
            // B's new call waits at the PBX; meanwhile a call from "c" is
            // offered to A on the id the old call had there.
            pbx.Command(R"({"cmd":"hold_setups","on":true})");
            for (Side* s : { &a, &b })
                if (!pbx.Registered(*s, STEP_MS)) return report("no registration from " + s->name + " after the restart");
            if (!wstest::WaitForText(pbx.log, "\"type\":\"reconnect_setup\"", pbx.pid, STEP_MS))
                return report("B set up no new call for the call after the restart");
            const std::string pbxText = ReadAll(pbx.log);
            if (pbxText.find("DONE hold_setups") == std::string::npos ||
                pbxText.find("DONE hold_setups") > pbxText.find("\"type\":\"reconnect_setup\""))
                return std::string("SKIP: B's new call came before the PBX was told to hold it");
            // A asks for its carry-over once registered again.
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
            size_t fromA = pa.Text().size();
            const std::string ringRequest = "RequestStartRinging";
            const int ringsBefore = wstest::CountOf(ReadAll(a.log), ringRequest);
            const off_t heardFrom = wstest::SizeOf(a.Out());
            pbx.Command(std::string(R"({"cmd":"offer","call":)") + FIRST_OFFERED_ID + R"(,"cg":)" + row.thirdParty +
                        "}");
            if (row.then == Then::ThirdPartyRefusedBusy) {
                // A is in a call: the third party hears busy, and A's
                // person nothing. (The scripted PBX offers the call to B
                // too, which is in a call as well: A's own log says what A
                // sent.)
                const std::string refusal = std::string(R"({"mt":"Signaling","call":)") + FIRST_OFFERED_ID +
                                            R"(,"sig":{"type":"rel","cau":{"num":17}})";
                if (!wstest::WaitForText(a.log, refusal, a.pid, STEP_MS))
                    failures += "the third party's call beside the old call, call waiting off, was not refused "
                                "busy by A\n";
                std::this_thread::sleep_for(std::chrono::milliseconds(2000));
                if (!pa.Lines("ringing", fromA).empty())
                    failures += report("the third party's call rang at A beside the old call, call waiting off") + "\n";
                if (wstest::CountOf(ReadAll(a.log), ringRequest) != ringsBefore)
                    failures += "A's person was rung for the third party's call beside the old call\n";
                if (row.secondThirdParty) {
                    // The old call is out of the list still, its id given
                    // to nobody: A is in a call all the same.
                    const char secondId[] = "17000";
                    size_t fromSecond = pa.Text().size();
                    pbx.Command(std::string(R"({"cmd":"offer","call":)") + secondId + R"(,"cg":{"num":"d"}})");
                    if (!wstest::WaitForText(a.log,
                                             std::string(R"({"mt":"Signaling","call":)") + secondId +
                                                 R"(,"sig":{"type":"rel","cau":{"num":17}})",
                                             a.pid, STEP_MS))
                        failures += "a second third party's call, on another id, call waiting off, was not refused "
                                    "busy by A\n";
                    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
                    if (!pa.Lines("ringing", fromSecond).empty() ||
                        wstest::CountOf(ReadAll(a.log), ringRequest) != ringsBefore)
                        failures += report("the second third party's call rang at A beside the old call") + "\n";
                }
                pbx.Command(R"({"cmd":"hold_setups","on":false})");
                if (!wstest::WaitForText(a.log, "SignalingCall::Handover from", a.pid, STEP_MS))
                    return report("B's new call did not take the call over") + failures;
                std::string heard = HearEachOther(a, b);
                if (!heard.empty()) failures += report("after the new call took over " + heard) + "\n";
                hangUpReaches();
                return failures;
            }
            if (!pa.WaitFor("ringing", fromA, 1, STEP_MS)) return report("the third party's call did not reach A");
            const std::string third = pa.Lines("ringing", fromA).front();
            if (row.then == Then::ThirdPartyThenSigterm) {
                if (!StopWithSigterm(a, &failures)) return report("A did not exit within 10 s of SIGTERM");
                if (!WaitAllEnded(pb, OLD_CALLS_WAIT_ENDS_MS))
                    return failures + report("B still had the call after A was stopped");
                if (!pbxpair::StopsGrowing(b.Out(), STEP_MS))
                    failures += "B's sound device still runs after its call ended\n";
                return failures;
            }
            if (row.then == Then::ThirdPartyRingsOnPastTheBound) {
                // B's new call stays at the PBX: the old call's wait runs
                // out beside the ringing call, which has its id.
                if (!pa.WaitFor("del", fromA, 1, OLD_CALLS_WAIT_ENDS_MS))
                    return report("the old call, set aside, did not end with its bound");
                if (pa.Lines("del", fromA).front() != oldHandle) return report("another call ended than the old one");
                if (!pb.AllEnded(0) && !WaitAllEnded(pb, OLD_CALLS_WAIT_ENDS_MS))
                    return report("B still had the call after A's ended with its bound");
                for (Side* s : { &a, &b })
                    if (!pbxpair::StopsGrowing(s->Out(), STEP_MS))
                        failures += s->name + "'s sound device still runs after the call ended with its bound\n";
                if (pa.AllEnded(0)) failures += report("the third party's call ended with the old call") + "\n";
                // The call that waited beside it is the only call now: A's
                // person is rung for it.
                // A request for an earlier call may stand in the log: the
                // one looked for is a new one.
                bool rung = false;
                for (int waited = 0; waited < STEP_MS && !rung; waited += 50) {
                    rung = wstest::CountOf(ReadAll(a.log), ringRequest) > ringsBefore;
                    if (!rung) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                if (!rung) failures += "A's person was not rung for the waiting call once the old call ended\n";
                return failures;
            }
            if (row.then == Then::ThirdPartyWaits) {
                // A waiting call: its tone on A's device, nobody rung; it
                // waits through the take-over and is answered after it.
                std::this_thread::sleep_for(std::chrono::milliseconds(6000));
                double tone = PeakToneLevel(a.Out(), WAITING_TONE_HZ, heardFrom);
                if (tone < -40)
                    failures += "no waiting tone on A's device for the third party's call beside the old call "
                                "(the tone's frequency at " + std::to_string(tone) + " dBFS)\n";
                if (wstest::CountOf(ReadAll(a.log), ringRequest) != ringsBefore)
                    failures += "A's person was rung for the third party's call beside the old call, call waiting "
                                "on\n";
                pbx.Command(R"({"cmd":"hold_setups","on":false})");
                if (!wstest::WaitForText(a.log, "SignalingCall::Handover from", a.pid, STEP_MS))
                    return report("B's new call did not take the call over") + failures;
                std::string heard = HearEachOther(a, b);
                if (!heard.empty()) failures += report("after the new call took over " + heard) + "\n";
                size_t fromAnswer = pa.Text().size();
                pa.Command("answer");
                if (!pa.WaitFor("connected", fromAnswer, 1, STEP_MS))
                    return failures + report("A could not answer the waiting call after the take-over");
                return failures;
            }
            if (row.then == Then::ThirdPartyTurnedDown) {
                pa.Command("clear");
                if (!pa.WaitFor("del", fromA, 1, STEP_MS)) return report("A could not turn the third party down");
            }
            else {
                // The person holds the talking call first, then answers.
                pa.Command("hold " + oldHandle);
                if (!pa.WaitFor("held", fromA, 1, STEP_MS)) return report("A's hold of the old call was not taken");
                pa.Command("answer");
                if (!pa.WaitFor("connected", fromA, 1, STEP_MS)) return report("A could not answer the third party");
                if (ReadAll(pbx.log).find("remote_hold") != std::string::npos)
                    failures += "A's hold of the old call went to the PBX on the third party's id:\n" +
                                ReadAll(pbx.log) + "\n";
            }
            std::vector<std::string> dels = pa.Lines("del", fromA);
            if (std::find(dels.begin(), dels.end(), oldHandle) != dels.end())
                return report("the old call ended with the third party's call on its id") + failures;
            if (row.then == Then::ThirdPartyThenNewCallFails)
                pbx.Command(R"({"cmd":"reconnects","mode":"release","cause":16,"count":1})");
            pbx.Command(R"({"cmd":"hold_setups","on":false})");
            if (row.then == Then::ThirdPartyThenNewCallFails &&
                !wstest::WaitForText(a.log, "SignalingCall::Message(rel) this->cause=16 reconnectedCall=", a.pid,
                                     STEP_MS))
                return report("B's first new call was not released at A") + failures;
            if (!wstest::WaitForText(a.log, "SignalingCall::Handover from", a.pid, STEP_MS))
                return report("B's new call did not take the call over") + failures;
            if (row.then == Then::ThirdPartyThenNewCallFails) {
                // The third party gives up.
                size_t fromThird = pa.Text().size();
                pbx.Command(std::string(R"({"cmd":"release","call":)") + FIRST_OFFERED_ID + R"(,"cause":16})");
                if (!Ends(pa, third, fromThird)) return report("the third party's hang-up did not reach A") + failures;
            }
            if (row.then == Then::ThirdPartyAnswered) {
                if (!HoldReachesANewId(pbx.log))
                    failures += "the call held for the third party was taken over, and the PBX never heard of "
                                "the hold on the new call:\n" +
                                ReadAll(pbx.log) + "\n";
                // The third party hangs up; the person takes the call back.
                size_t fromThird = pa.Text().size();
                pbx.Command(std::string(R"({"cmd":"release","call":)") + FIRST_OFFERED_ID + R"(,"cause":16})");
                if (!Ends(pa, third, fromThird)) return report("the third party's hang-up did not reach A") + failures;
            }
            if (row.then != Then::ThirdPartyTurnedDown) {
                // The person held the call for the third party: the call
                // taken over stays held, alone on the device, until the
                // person takes it back.
                std::string heard = Hearing(a, A_HZ, b, B_HZ, false);
                if (!heard.empty()) failures += report("the call taken over was held and " + heard) + "\n";
                std::string retrieved = RetrieveTakenOver(pa, oldHandle, fromA);
                if (!retrieved.empty()) return report("A: " + retrieved) + failures;
            }
            std::string heard = HearEachOther(a, b);
            if (!heard.empty()) failures += report("after the new call took over " + heard) + "\n";
            hangUpReaches();
            return failures;
        }
        if (row.then != Then::CarriedOverByTheNextNewCall) pbx.Command(R"({"cmd":"reconnects","mode":"keep"})");
        else pbx.Command(R"({"cmd":"reconnects","mode":"release","cause":16,"count":1})");
        if (!wstest::WaitForText(a.log, std::string("setup with same callId(!) ") + FIRST_OFFERED_ID, a.pid, STEP_MS))
            return report("B's new call did not come to A on the old call's id");

        if (row.then == Then::NewCallDisconnectedThenLateMessages) {
            // The PBX disconnects B's new call at A, which releases it (it
            // did not take over); then what the PBX sent for it before it
            // read that release comes on the id: answer, facility, info,
            // disc and release. None of it reaches A's old call, set aside:
            // B's next new call, on another id, carries the call over.
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
            // B's next new call waits at the PBX meanwhile.
            pbx.Command(R"({"cmd":"reconnects","mode":"pass"})");
            pbx.Command(R"({"cmd":"hold_setups","on":true})");
            auto toA = [&](const std::string& sig) {
                pbx.Command(std::string(R"({"cmd":"send","msg":{"mt":"Signaling","src":"registration","call":)") +
                            FIRST_OFFERED_ID + R"(,"sig":)" + sig + "}}");
            };
            size_t fromA = pa.Text().size(), fromB = pb.Text().size();
            toA(R"({"type":"disc","cau":{"num":16}})");
            if (!wstest::WaitForText(a.log, "SignalingCall::Message(disc) this->cause=16 reconnectedCall=", a.pid,
                                     STEP_MS))
                return report("the PBX's disc of B's new call did not reach it at A");
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            for (const char* late :
                 { R"({"type":"alert"})", R"({"type":"conn"})", R"({"type":"facility","fty":[{"type":"hold_notify"}]})",
                   R"({"type":"info","cau":{"num":16}})", R"({"type":"disc","cau":{"num":16}})",
                   R"({"type":"rel","cau":{"num":16}})" })
                toA(late);
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
            if (!pa.Lines("del", fromA).empty() || !pb.Lines("del", fromB).empty())
                return report("the PBX's late messages for B's new call, released at A, ended the call");
            pbx.Command(R"({"cmd":"hold_setups","on":false})");
            for (const char* word : { "connected", "remote-held", "remote-retrieved", "ringing" })
                if (!pa.Lines(word, fromA).empty())
                    failures += report(std::string("A's phone heard the PBX's late messages for B's new call as its "
                                                   "call's (\"") + word + "\")") + "\n";
            if (!wstest::WaitForText(a.log, "SignalingCall::Handover from", a.pid, STEP_MS))
                return report("B's next new call did not take the call over") + failures;
            if (pa.AllEnded(0) || pb.AllEnded(0)) return report("the call ended with the take-over") + failures;
            std::string heard = HearEachOther(a, b);
            if (!heard.empty()) failures += report("after the new call took over " + heard) + "\n";
            hangUpReaches();
            return failures;
        }
        if (row.then == Then::ThirdPartyAfterThePbxReleasedTheNewCall) {
            // B's next new calls wait at the PBX; the PBX releases B's first
            // one on both legs (its own "rel" on the old call's id, which A's
            // old call takes back), then offers a third party's call to A
            // on that id, which A's person turns down. The old call stays,
            // and B's next new call carries it over.
            size_t fromA = pa.Text().size();
            pa.Command("waiting on");
            if (!pa.WaitFor("ack", fromA, 1, STEP_MS)) return report("A's phone could not set call waiting");
            pbx.Command(R"({"cmd":"hold_setups","on":true})");
            pbx.Command(R"({"cmd":"reconnects","mode":"release","cause":16,"count":1})");
            if (!wstest::WaitForText(a.log, "SignalingCall::Message(rel) this->cause=16 reconnectedCall=", a.pid,
                                     STEP_MS))
                return report("the PBX's release of B's new call did not reach it at A");
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            fromA = pa.Text().size();
            const size_t fromB = pb.Text().size();
            pbx.Command(std::string(R"({"cmd":"offer","call":)") + FIRST_OFFERED_ID + R"(,"cg":{"num":"c"}})");
            if (!pa.WaitFor("ringing", fromA, 1, STEP_MS))
                return report("the third party's call on the id the PBX released did not reach A");
            const std::string third = pa.Lines("ringing", fromA).front();
            if (third == oldHandle) return report("the third party's call reached A as the old call");
            pa.Command("clear " + third);
            if (!Ends(pa, third, fromA)) return report("A could not turn the third party down");
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            std::vector<std::string> dels = pa.Lines("del", fromA);
            if (std::find(dels.begin(), dels.end(), oldHandle) != dels.end() || !pb.Lines("del", fromB).empty())
                return report("the old call ended with the third party's call on its id");
            pbx.Command(R"({"cmd":"hold_setups","on":false})");
            if (!wstest::WaitForText(a.log, "SignalingCall::Handover from", a.pid, STEP_MS))
                return report("B's next new call did not take the call over") + failures;
            if (pa.AllEnded(0) || pb.AllEnded(0)) return report("the call ended with the take-over") + failures;
            std::string heard = HearEachOther(a, b);
            if (!heard.empty()) failures += report("after the new call took over " + heard) + "\n";
            hangUpReaches();
            return failures;
        }
        if (row.then == Then::PeerHungUpWhileTheNewCallWaits || row.then == Then::SigtermWhileTheNewCallWaits ||
            row.then == Then::PbxGoneAgainWhileTheNewCallWaits ||
            row.then == Then::SoundFlowsPastTheBoundWhileTheNewCallWaits) {
            // The new call on the old call's id is kept unanswered at A, and
            // ends another way: B's person hangs up, A is stopped by
            // SIGTERM, the PBX goes again and B's next new call after it
            // carries the call over, or B gives it up and its next ones wait
            // at the PBX past the old call's bound. Each phone is told of an
            // end once, and no device runs on after its call.
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            const size_t fromB = pb.Text().size();
            auto toldOnce = [&] {
                for (const FollowPhone* phone : { &pa, &pb }) {
                    std::vector<std::string> dels = phone->Lines("del", 0);
                    for (size_t i = 0; i < dels.size(); i++)
                        if (std::find(dels.begin(), dels.begin() + i, dels[i]) != dels.begin() + i)
                            failures += report(std::string(phone == &pa ? "A" : "B") + "'s phone was told twice "
                                               "that call " + dels[i] + " ended") + "\n";
                }
            };
            if (row.then == Then::PeerHungUpWhileTheNewCallWaits) {
                // The restarted PBX knows nothing of B's old call: B's new
                // call goes as a new call that gave up, and A's call ends
                // with its wait, its sound gone.
                pb.Command("clear");
                if (!pb.WaitFor("del", fromB, 1, STEP_MS)) return report("B's hang-up did not end its call");
                if (!WaitAllEnded(pa, OLD_CALLS_WAIT_ENDS_MS))
                    return report("B hung up while its new call waited on the old call's id, and A kept the call");
            }
            else if (row.then == Then::SigtermWhileTheNewCallWaits) {
                if (!StopWithSigterm(a, &failures)) return report("A did not exit within 10 s of SIGTERM");
                if (!WaitAllEnded(pb, OLD_CALLS_WAIT_ENDS_MS))
                    return failures + report("B still had the call after A was stopped");
                toldOnce();
                if (!pbxpair::StopsGrowing(b.Out(), STEP_MS))
                    failures += "B's sound device still runs after its call ended\n";
                return failures;
            }
            else if (row.then == Then::SoundFlowsPastTheBoundWhileTheNewCallWaits) {
                // B's next new calls wait at the PBX past the bound of the
                // old call's wait (B gives up the unanswered one on the old
                // call's id meanwhile): its sound flows, so the call is kept
                // on both sides, and B's next new call, let go, carries it
                // over.
                pbx.Command(R"({"cmd":"hold_setups","on":true})");
                std::this_thread::sleep_for(std::chrono::milliseconds(OLD_CALLS_WAIT_ENDS_MS));
                if (pa.AllEnded(0) || pb.AllEnded(0))
                    return report("the call, its sound flowing, ended while its new call waited");
                pbx.Command(R"({"cmd":"reconnects","mode":"pass"})");
                pbx.Command(R"({"cmd":"hold_setups","on":false})");
                if (!wstest::WaitForText(a.log, "SignalingCall::Handover from", a.pid, STEP_MS))
                    return report("B's next new call did not take the call over");
                if (pa.AllEnded(0) || pb.AllEnded(0)) return report("the call ended with the take-over");
                std::string heard = HearEachOther(a, b);
                if (!heard.empty()) failures += report("after the new call took over " + heard) + "\n";
                hangUpReaches();
                toldOnce();
                return failures;
            }
            else {
                pbx.Kill();
                std::this_thread::sleep_for(std::chrono::milliseconds(3000));
                if (!pbx.Start(a, dir + "/pbx2.log")) return report("the PBX did not start the second time");
                if (!wstest::WaitForText(a.log, "SignalingCall::Handover from", a.pid, STEP_MS))
                    return report("no new call took the call over after the PBX came back the second time");
                // The side that carried the call over sees it under the new
                // call's handle; neither phone is left without the call.
                if (pa.AllEnded(0) || pb.AllEnded(0)) return report("the call ended with the PBX's second restart");
                std::string heard = HearEachOther(a, b);
                if (!heard.empty()) failures += report("after the second take-over " + heard) + "\n";
                hangUpReaches();
                toldOnce();
                return failures;
            }
            toldOnce();
            for (Side* s : { &a, &b })
                if (!pbxpair::StopsGrowing(s->Out(), STEP_MS))
                    failures += s->name + "'s sound device still runs after the hang-up\n";
            return failures;
        }
        if (row.then == Then::HeldThenTakenOver) {
            // A, the far side, holds while B's new call waits on the old
            // call's id: nothing of it on that id. The new call is released,
            // B's next one takes the call over and the PBX hears of the hold
            // there; then A retrieves, and the PBX hears of that too.
            size_t fromA = pa.Text().size();
            pa.Command("hold");
            if (!pa.WaitFor("held", fromA, 1, STEP_MS)) return report("A's hold was not taken");
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
            if (ReadAll(pbx.log).find("remote_hold") != std::string::npos)
                failures += "A's hold went to the PBX on the id the new call has there\n";
            size_t fromTakeOver = pa.Text().size();
            pbx.Command(R"({"cmd":"reconnects","mode":"release","cause":16,"count":1})");
            if (!wstest::WaitForText(a.log, "SignalingCall::Handover from", a.pid, STEP_MS))
                return report("B's next new call did not take the call over") + failures;
            if (!HoldReachesANewId(pbx.log))
                failures += "A's call, held while its new call waited, was taken over, and the PBX never heard of "
                            "the hold on the new call:\n" + ReadAll(pbx.log) + "\n";
            std::string retrieved = RetrieveTakenOver(pa, oldHandle, fromTakeOver);
            if (!retrieved.empty()) failures += report("A: " + retrieved) + "\n";
            bool told = false;
            for (int waited = 0; waited < STEP_MS && !told; waited += 50) {
                told = ReadAll(pbx.log).find("remote_retrieve") != std::string::npos;
                if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!told) failures += "A retrieved the call taken over, and the PBX never heard of it\n";
            std::string heard = HearEachOther(a, b);
            if (!heard.empty()) failures += report("after the new call took over " + heard) + "\n";
            hangUpReaches();
            return failures;
        }
        if (row.then == Then::HungUp || row.then == Then::HeldThenHungUp ||
            row.then == Then::HungUpThenTheNewCallsMessagesCome) {
            // A hangs up the old call while B's new call waits on its id.
            size_t fromA = pa.Text().size(), fromB = pb.Text().size();
            if (row.then == Then::HeldThenHungUp) {
                pa.Command("hold");
                if (!pa.WaitFor("held", fromA, 1, STEP_MS)) return report("A's hold was not taken");
                if (ReadAll(pbx.log).find("remote_hold") != std::string::npos)
                    failures += "A's hold went to the PBX on the id the new call has there\n";
            }
            pa.Command("clear");
            if (!pa.WaitFor("del", fromA, 1, STEP_MS)) return failures + report("A's hang-up did not end its call");
            if (!pb.WaitFor("del", fromB, 1, HANGUP_REACHES_MS))
                return failures + report("A hung up the old call while the new one waited, and B's phone did not "
                                         "hear of it within " +
                                         std::to_string(HANGUP_REACHES_MS / 1000) + " s");
            for (Side* s : { &a, &b })
                if (!pbxpair::StopsGrowing(s->Out(), STEP_MS))
                    failures += s->name + "'s sound device still runs after the hang-up\n";
            if (!pa.AllEnded(0) || !pb.AllEnded(0)) failures += report("a phone still has a call after the hang-up");
            if (row.then == Then::HungUpThenTheNewCallsMessagesCome) {
                // What the PBX still sends A for the new call on the old id
                // (its answer, a facility, its release) finds nothing there:
                // no call comes back to either phone, none is told of an
                // end twice, and A's device stays stopped.
                std::this_thread::sleep_for(std::chrono::milliseconds(2000));
                const size_t afterA = pa.Text().size(), afterB = pb.Text().size();
                for (const char* sig : { R"({"type":"alert"})", R"({"type":"conn"})",
                                         R"({"type":"facility","fty":[{"type":"remote_hold"}]})",
                                         R"({"type":"rel","cau":{"num":16}})" })
                    pbx.Command(std::string(R"({"cmd":"send","hw":"a","msg":{"mt":"Signaling","api":"PbxSignal",)") +
                                R"("src":"registration","call":)" + FIRST_OFFERED_ID + R"(,"sig":)" + sig + "}}");
                std::this_thread::sleep_for(std::chrono::milliseconds(3000));
                for (const FollowPhone* phone : { &pa, &pb }) {
                    const size_t after = phone == &pa ? afterA : afterB;
                    if (phone->Text().size() > after)
                        failures += report(std::string("the PBX's messages for the new call after the hang-up "
                                                       "reached ") + (phone == &pa ? "A" : "B") + "'s phone: " +
                                           phone->Text().substr(after)) + "\n";
                    std::vector<std::string> dels = phone->Lines("del", 0);
                    for (size_t i = 0; i < dels.size(); i++)
                        if (std::find(dels.begin(), dels.begin() + i, dels[i]) != dels.begin() + i)
                            failures += report("a phone was told twice that call " + dels[i] + " ended") + "\n";
                }
                if (!pbxpair::StopsGrowing(a.Out(), STEP_MS))
                    failures += "A's sound device runs again after the PBX's messages for the new call\n";
            }
            return failures;
        }
        if (row.then == Then::DialRefused || row.then == Then::DialThenTakenOver) {
            // A dials while the new call waits: the old call is held for
            // the person, and its hold does not go on the id the new call
            // has at the PBX.
            size_t fromA = pa.Text().size();
            const std::string SETUP_TO_C = R"("cd":{"num":"c")";
            pbx.Command(R"({"cmd":"hold_setups","on":true})");
            pa.Command("dial c");
            bool got = false;
            for (int waited = 0; waited < STEP_MS && !got; waited += 50) {
                got = wstest::CountOf(ReadAll(pbx.log), SETUP_TO_C) > 0;
                if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!got) return report("A's dial did not reach the PBX");
            if (!pa.WaitFor("seen", fromA, 1, STEP_MS)) return report("A's phone was not told of the dialled call");
            std::vector<std::string> seen = pa.Lines("seen", fromA);
            const std::string dialled = seen.front();
            for (int waited = 0; waited < 3000; waited += 50) {
                std::vector<std::string> held = pa.Lines("held", fromA);
                if (std::find(held.begin(), held.end(), oldHandle) != held.end()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            std::vector<std::string> held = pa.Lines("held", fromA);
            if (std::find(held.begin(), held.end(), oldHandle) == held.end())
                failures += report("A dialled and its talking call was not held") + "\n";
            if (ReadAll(pbx.log).find("remote_hold") != std::string::npos)
                failures += "A's hold of the old call went to the PBX on the id its new call has there:\n" +
                            ReadAll(pbx.log) + "\n";
            // The new call is released before it took over (and, taken
            // over later, B's next one passes); then A's call is refused.
            pbx.Command(row.then == Then::DialRefused ? R"({"cmd":"reconnects","mode":"release","cause":16})"
                                                      : R"({"cmd":"reconnects","mode":"release","cause":16,"count":1})");
            if (!wstest::WaitForText(a.log, "SignalingCall::Message(rel) this->cause=16 reconnectedCall=", a.pid,
                                     STEP_MS))
                return report("A's new call was not released") + "\n" + failures;
            pbx.Command(R"({"cmd":"hold_setups","on":false,"refuse":)" + std::to_string(row.refusal) + "}");
            if (!pa.WaitFor("del", fromA, 1, STEP_MS)) return report("A's dialled call was not refused") + failures;
            std::vector<std::string> dels = pa.Lines("del", fromA);
            if (std::find(dels.begin(), dels.end(), oldHandle) != dels.end())
                return report("the old call ended with the refusal") + failures;
            if (std::find(dels.begin(), dels.end(), dialled) == dels.end())
                return report("the dialled call did not end") + failures;
            if (row.then == Then::DialThenTakenOver) {
                if (!wstest::WaitForText(a.log, "SignalingCall::Handover from", a.pid, STEP_MS))
                    return report("B's next new call did not take the call over") + failures;
                // The hold reaches the PBX on the call that took over.
                if (!HoldReachesANewId(pbx.log))
                    failures += "the call held while out of the list was taken over, and the PBX never heard of "
                                "the hold on the new call:\n" +
                                ReadAll(pbx.log) + "\n";
                std::string retrieved = RetrieveTakenOver(pa, oldHandle, fromA);
                if (!retrieved.empty()) return report("A: " + retrieved) + failures;
                std::string heard = HearEachOther(a, b);
                if (!heard.empty()) failures += report("after the new call took over " + heard) + "\n";
                hangUpReaches();
                return failures;
            }
            // A busy tone plays its length first.
            std::this_thread::sleep_for(std::chrono::milliseconds(row.refusal == 17 ? BUSY_TONE_OVER_MS : 2000));
            std::string retrieved = Retrieve(pa, oldHandle);
            if (!retrieved.empty()) return report("A: " + retrieved) + failures;
            std::string heard = HearEachOther(a, b);
            if (!heard.empty())
                failures += report("after A's dialled call was refused (cause " + std::to_string(row.refusal) +
                                   ") " + heard) +
                            "\n";
            return failures;
        }

        // B's next new call carries the call over.
        std::this_thread::sleep_until(back + std::chrono::milliseconds(CARRIED_OVER_CHECKED_AT_MS));
        if (pa.AllEnded(0) || pb.AllEnded(0))
            return report("the call was ended after its first new call was released, " +
                          std::to_string(CARRIED_OVER_CHECKED_AT_MS / 1000) + " s after the PBX came back");
        std::string heard = HearEachOther(a, b);
        if (!heard.empty()) failures += report(heard) + "\n";
        hangUpReaches();
        return failures;
    });
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
    if (result.empty()) wstest::Shell("rm -rf '" + dir + "'");
}

// One id given twice in one run, no restart: A calls B, and B hears
// nothing of A from then on (its media dropped as it comes in), so B asks
// for the call to be carried over. The PBX announces it on B's leg (cause
// 41) and offers A's new call there on the same id, then releases that new
// call on both legs: B's old call waits out of the list for a new call
// that never comes (A's next ones are held), playing its connection-lost
// tone. 5 s before that wait runs out, B dials and is refused busy (17):
// the old call's end must leave the busy tone to play its length on a
// device that runs until then.
TEST(PbxOneIdTwice, AnOldCallsEndLeavesAnotherCallsBusyToneToPlayOn)
{
    std::string missing = pbxpair::Missing();
    if (missing.empty() && !netns::have("nft")) missing = "nft is not installed";
    if (!missing.empty()) GTEST_SKIP() << missing;
    // The busy tone (the default scheme's 425 Hz) and the old call's wait
    // from its request.
    constexpr double BUSY_HZ = 425;
    constexpr int OLD_CALLS_WAIT_MS = 30000;
    constexpr int DIAL_BEFORE_THE_END_MS = 5000;
    char base[] = "/tmp/ordalis-one-id-twice-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    std::string dir = base;
    std::string result = pbxpair::Registered(dir, [&](Side& a, Side& b, Pbx& pbx) -> std::string {
        FollowPhone pa, pb;
        if (!pa.Start(a, dir + "/phone-a.out") || !pb.Start(b, dir + "/phone-b.out"))
            return "the phones did not log in:\n" + pa.Text() + pb.Text();
        auto report = [&](const std::string& what) {
            return what + "\n--- A's phone\n" + pa.Text() + "--- B's phone\n" + pb.Text();
        };
        pa.Command("dial b");
        if (!pb.WaitFor("ringing", 0, 1, STEP_MS)) return report("B's phone did not ring");
        const std::string old = pb.Lines("ringing", 0)[0];
        pb.Command("answer");
        if (!pa.WaitFor("connected", 0, 1, STEP_MS) || !pb.WaitFor("connected", 0, 1, STEP_MS))
            return report("the call did not connect");
        if (!pbxpair::Talking(a, b, STEP_MS)) return report("A and B do not hear each other");

        pbx.Command(R"({"cmd":"reconnect_on_old_id","on":true})");
        pbx.Command(R"({"cmd":"hold_setups","on":true})");
        if (!b.host.run("nft add table netdev quiet && nft add chain netdev quiet in \"{ type filter hook ingress "
                        "device vb priority 0; policy accept; }\" && nft add rule netdev quiet in meta l4proto udp "
                        "drop"))
            return std::string("SKIP: nft cannot drop the media in the namespaces");
        // B's request reaches A through the PBX, and A's new call is held.
        auto carryOvers = [&] { return wstest::CountOf(ReadAll(pbx.log), "\"type\":\"reconnect_setup\""); };
        for (int waited = 0; waited < STEP_MS && carryOvers() == 0; waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto asked = Clock::now();
        if (carryOvers() == 0) return report("B's silence brought no new call from A");
        pbx.Command(R"({"cmd":"reconnects","mode":"release","count":1})");
        pbx.Command(R"({"cmd":"let_go_newest","hw":"a"})");
        std::this_thread::sleep_until(asked + std::chrono::milliseconds(OLD_CALLS_WAIT_MS - DIAL_BEFORE_THE_END_MS));
        std::vector<std::string> dels = pb.Lines("del", 0);
        if (std::find(dels.begin(), dels.end(), old) != dels.end())
            return report("B's old call ended before its wait ran out");
        size_t fromB = pb.Text().size();
        pb.Command("dial c");
        for (int waited = 0; waited < STEP_MS && pb.Lines("seen", fromB).empty(); waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        pbx.Command(R"({"cmd":"let_go_newest","hw":"b","refuse":17})");
        auto refused = Clock::now();
        if (!Ends(pb, old, fromB)) return report("B's old call did not end with its wait");
        // The busy tone plays on past the old call's end, its device
        // running: over the next 2.5 s B's device writes it.
        const off_t atEnd = std::max<off_t>(wstest::SizeOf(b.Out()), 0);
        std::string failures;
        if (Clock::now() + std::chrono::milliseconds(3000) > refused + std::chrono::milliseconds(10000))
            return std::string("SKIP: the old call ended too late to see the busy tone go on");
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        double busy = ToneLevel(b.Out(), BUSY_HZ, size_t(atEnd));
        if (busy < -40)
            failures += report("after B's old call ended its wait, the busy tone of B's refused call was at " +
                               std::to_string(busy) + " dBFS on B's device (" +
                               std::to_string(wstest::SizeOf(b.Out()) - atEnd) + " bytes written since)") +
                        "\n";
        b.host.run("nft delete table netdev quiet");
        pbx.Command(R"({"cmd":"hold_setups","on":false,"drop":true})");
        if (!WaitAllEnded(pa, STEP_MS * 2) || !WaitAllEnded(pb, STEP_MS * 2))
            failures += report("a phone still holds a call at the end") + "\n";
        if (!pbxpair::StopsGrowing(b.Out(), STEP_MS))
            failures += "B's sound device still runs after every call ended\n";
        return failures;
    });
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
    if (result.empty()) wstest::Shell("rm -rf '" + dir + "'");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PbxIdReuse,
    ::testing::Values(Row{ "DialRefusedWithABusyTone", Then::DialRefused, 17 },
                      Row{ "DialRefusedWithoutATone", Then::DialRefused, 16 },
                      Row{ "DialWhileCarriedOverThenTakenOver", Then::DialThenTakenOver, 16 },
                      Row{ "NextNewCallCarriesTheCallOver", Then::CarriedOverByTheNextNewCall },
                      Row{ "HungUpWhileTheNewCallWaits", Then::HungUp },
                      Row{ "HeldThenHungUpWhileTheNewCallWaits", Then::HeldThenHungUp },
                      Row{ "ThirdPartyOnTheOldIdTurnedDown", Then::ThirdPartyTurnedDown },
                      Row{ "ThirdPartyOnTheOldIdAnswered", Then::ThirdPartyAnswered },
                      Row{ "ThirdPartyOnTheOldIdRingsPastTheOldCallsBound", Then::ThirdPartyRingsOnPastTheBound },
                      Row{ "ThirdPartyOnTheOldIdThenSigterm", Then::ThirdPartyThenSigterm },
                      Row{ "ThirdPartyOnTheOldIdThenTheNewCallFails", Then::ThirdPartyThenNewCallFails },
                      Row{ "HeldByTheFarSideWhileTheNewCallWaitsThenTakenOver", Then::HeldThenTakenOver },
                      Row{ "ThirdPartyOnTheOldIdRefusedBusyWithCallWaitingOff", Then::ThirdPartyRefusedBusy },
                      Row{ "ThirdPartyOnTheOldIdWaitsWithCallWaitingOn", Then::ThirdPartyWaits },
                      Row{ "HeldByAThenRetrievedOutOfTheList", Then::HeldThenRetrievedWhileCarriedOver },
                      Row{ "HeldByBThenRetrievedWhileItsNewCallWaits", Then::HeldThenRetrievedWhileCarriedOver, 0,
                           true },
                      // A third party that shares one of B's names is not B:
                      // B's new call names the call it carries over.
                      Row{ "ThirdPartyWithBsNumberRefusedBusy", Then::ThirdPartyRefusedBusy, 0, false,
                           R"({"num":"b","sip":"c"})" },
                      Row{ "ThirdPartyWithBsSipNameRefusedBusy", Then::ThirdPartyRefusedBusy, 0, false,
                           R"({"num":"c","sip":"phoneapp"})" },
                      Row{ "ThirdPartyWithBsNumberAloneRefusedBusy", Then::ThirdPartyRefusedBusy, 0, false,
                           R"({"num":"b"})" },
                      Row{ "HiddenThirdPartyRefusedBusy", Then::ThirdPartyRefusedBusy, 0, false,
                           R"({"flags":"R"})" },
                      Row{ "SecondThirdPartyOnAnotherIdRefusedBusy", Then::ThirdPartyRefusedBusy, 0, false,
                           R"({"num":"c"})", true },
                      Row{ "DialBesideAnOpenVideoConferenceLeg", Then::DialBesideAnOpenVideoLeg },
                      Row{ "DialAfterTheVideoConferenceLegWasReleased", Then::DialAfterAVideoLegReleased },
                      Row{ "HungUpWhileTheNewCallWaitsThenItsMessagesCome", Then::HungUpThenTheNewCallsMessagesCome },
                      Row{ "NewCallDisconnectedThenThePbxsLateMessagesForIt", Then::NewCallDisconnectedThenLateMessages },
                      Row{ "PeerHungUpWhileTheNewCallWaits", Then::PeerHungUpWhileTheNewCallWaits },
                      Row{ "SigtermWhileTheNewCallWaits", Then::SigtermWhileTheNewCallWaits },
                      Row{ "PbxGoneAgainWhileTheNewCallWaits", Then::PbxGoneAgainWhileTheNewCallWaits },
                      Row{ "SoundFlowsPastTheBoundWhileTheNewCallWaits",
                           Then::SoundFlowsPastTheBoundWhileTheNewCallWaits },
                      Row{ "ThirdPartyOnTheOldIdAfterThePbxReleasedTheNewCall",
                           Then::ThirdPartyAfterThePbxReleasedTheNewCall },
                      Row{ "VideoConferenceLegReleasedByThePbxThenACallOnItsId", Then::VideoLegReleasedByThePbx }),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A is the callee of two or three calls (B, C and D call it, A's person has
// call waiting on and answers each, which holds the one before), with or
// without A holding the last one too; the PBX is killed and started again
// 5 or 20 s later. The restarted PBX numbers its calls anew from the old
// calls' first id and offers the callers' new calls in the order they come:
// here in the order the row chooses (the PBX keeps the setups until every
// side is back, then lets them go one by one), so that a new call may land
// on the id of another old call than its own, each before the one let go
// before it took over. Every call is carried over: each phone still has its
// calls, no program says a call ended, nothing of A's goes to the PBX on an
// id A released there (nor is any new call refused), and each call, taken
// up by A's person in turn, has sound both ways. Once the callers hang up,
// each program says each call ended once. The whole table runs with
// ORDALIS_FULL_CUT_TABLE=1; by default a part of it that has each count of
// calls, each outage, each order and holds or none.
struct CalleeRow {
    std::string name;
    std::string callers;   // who calls A, in turn; a capital: A calls that side
    bool allHeld;          // A holds the last call too
    int outageMs;
    std::string order;     // whose new call the restarted PBX offers A first, second, ...
    // The PBX goes again this long once the first new call moved an old
    // call aside, before the others come (0: it stays).
    int againMs = 0;
    // This caller hangs up while the PBX is away: its call ends on both
    // sides, the others are carried over.
    char hangsUp = 0;
    // The PBX lets the new calls go this far apart, each after the one
    // before may have taken over (0: at once).
    int gapMs = 0;
};

void PrintTo(const CalleeRow& row, std::ostream* os)
{
    *os << row.name;
}

class PbxCalleeOfCalls : public ::testing::TestWithParam<CalleeRow> {};

// The far side each handle of the phone names ("peer" lines): handle and name.
std::vector<std::pair<std::string, std::string>> Peers(const pbxpair::PhoneProcess& phone)
{
    std::vector<std::pair<std::string, std::string>> peers;
    std::string text = phone.Text();
    for (size_t at = 0; (at = text.find("peer ", at)) != std::string::npos; at++) {
        if (at > 0 && text[at - 1] != '\n') continue;
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        std::string rest = text.substr(at + 5, end - at - 5);
        size_t blank = rest.find(' ');
        if (blank != std::string::npos) peers.emplace_back(rest.substr(0, blank), rest.substr(blank + 1));
    }
    return peers;
}

// The handles the phone was told of and not yet of their end.
std::vector<std::string> Live(const pbxpair::PhoneProcess& phone)
{
    std::vector<std::string> live, dels = phone.Lines("del", 0);
    for (const std::string& h : phone.Lines("seen", 0))
        if (std::find(dels.begin(), dels.end(), h) == dels.end()) live.push_back(h);
    return live;
}

// What A sent the PBX against the rules, from A's log from the PBX's last
// start on (the PBX's own log mixes every side's messages, and a far side A
// called has call ids of the PBX's too): a message on a call id of the
// PBX's own after A released it there, or a release that refuses a new call.
std::string SentOnReleasedIds(const Side& a, size_t from)
{
    std::string lines = wstest::Shell("tail -c +" + std::to_string(from + 1) + " '" + a.log +
                                      "' | sed -n 's/.*MessageSend len:[0-9]* buffer: //p' | jq -r 'select(.mt == "
                                      "\"Signaling\" and (.call // 0) > 16384) | \"\\(.call) \\(.sig.type) "
                                      "\\(.sig.cau.num // 0)\"' 2>&1");
    std::vector<std::string> released;
    std::string wrong;
    for (size_t at = 0; at < lines.size();) {
        size_t end = lines.find('\n', at);
        if (end == std::string::npos) end = lines.size();
        std::string line = lines.substr(at, end - at);
        at = end + 1;
        size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        std::string id = line.substr(0, blank), rest = line.substr(blank + 1);
        if (std::find(released.begin(), released.end(), id) != released.end())
            wrong += "A sent \"" + rest + "\" on call " + id + " after it released it\n";
        if (rest.rfind("rel ", 0) == 0) {
            released.push_back(id);
            if (rest != "rel 0" && rest != "rel 16") wrong += "A refused a new call on " + id + ": " + rest + "\n";
        }
    }
    return wrong;
}

TEST_P(PbxCalleeOfCalls, EveryCallIsCarriedOverThroughAPbxRestart)
{
    const CalleeRow& row = GetParam();
    std::string missing = pbxpair::Missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    char base[] = "/tmp/ordalis-callee-of-calls-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    std::string dir = base;
    const size_t n = row.callers.size();
    const pbxpair::PairStart how = { dir + "/pbx0.log", "800000001", MICROPHONE_S };
    std::string result =
        pbxpair::RegisteredMany(dir, n + 1, how, [&](std::vector<Side*>& sides, Pbx& pbx) -> std::string {
            static const double tones[] = { A_HZ, B_HZ, pbxpair::C_HZ, pbxpair::D_HZ };
            std::vector<std::unique_ptr<FollowPhone>> phones;
            for (Side* s : sides) {
                phones.emplace_back(new FollowPhone);
                if (!phones.back()->Start(*s, dir + "/phone-" + s->name + ".out"))
                    return "the phone of " + s->name + " did not log in:\n" + phones.back()->Text();
            }
            FollowPhone& pa = *phones[0];
            auto report = [&](const std::string& what) {
                std::string text = what;
                for (size_t k = 0; k < sides.size(); k++)
                    text += "\n--- " + sides[k]->name + "'s phone\n" + phones[k]->Text();
                return text;
            };
            auto side = [&](char name) { return size_t(name - 'a'); };
            pa.Command("waiting on");
            if (!pa.WaitFor("ack", 0, 1, STEP_MS)) return report("A's phone could not set call waiting");
            // The far sides, and who sets up each call's new call (the
            // caller), as the PBX names them.
            std::string peers, setters;
            for (char c : row.callers) {
                peers += char(tolower(c));
                setters += isupper(c) ? 'a' : c;
            }
            for (size_t k = 0; k < n; k++) {
                const char who = peers[k];
                FollowPhone& far = *phones[side(who)];
                FollowPhone& called = isupper(row.callers[k]) ? far : pa;
                size_t from = called.Text().size(), aFrom = pa.Text().size();
                (&called == &pa ? far : pa).Command(std::string("dial ") + (&called == &pa ? 'a' : who));
                if (!called.WaitFor("ringing", from, 1, STEP_MS))
                    return report(std::string("no ringing for the call with ") + who);
                called.Command("answer");
                if (!pa.WaitFor("connected", aFrom, 1, STEP_MS) || !far.WaitFor("connected", 0, 1, STEP_MS))
                    return report(std::string("the call with ") + who + " did not connect");
                if (!pbxpair::Talking(*sides[0], *sides[side(who)], STEP_MS))
                    return report(std::string("A and ") + who + " do not hear each other");
            }
            if (row.allHeld) {
                size_t from = pa.Text().size();
                pa.Command("hold");
                if (!pa.WaitFor("held", from, 1, STEP_MS)) return report("A's person could not hold the last call");
            }
            std::vector<size_t> logFrom;
            for (Side* s : sides) logFrom.push_back(ReadAll(s->log).size());
            std::vector<size_t> phoneFrom;
            for (auto& p : phones) phoneFrom.push_back(p->Text().size());

            pbx.Kill();
            size_t aFrom = ReadAll(sides[0]->log).size();
            std::string keptPeers = peers, keptSetters = setters;
            if (row.hangsUp) {
                FollowPhone& gone = *phones[side(row.hangsUp)];
                gone.Command("clear");
                if (!WaitAllEnded(gone, STEP_MS)) return report("the hang-up during the outage did not end the call");
                keptPeers.erase(keptPeers.find(row.hangsUp), 1);
                keptSetters.erase(keptSetters.find(row.hangsUp), 1);
            }
            const size_t kept = keptPeers.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(row.outageMs));
            Pbx again;
            if (!again.Start(*sides[0], dir + "/pbx1.log")) return report("the PBX did not start again");
            again.Command(R"({"cmd":"hold_setups","on":true})");
            for (Side* s : sides)
                if (!again.Registered(*s)) return report("no new registration from " + s->name);
            // Each caller's new call is kept at the PBX (a caller sets it up
            // once registered again); once the PBX holds one of each, they
            // go to A in the row's order.
            std::string callers = keptSetters;
            std::sort(callers.begin(), callers.end());
            std::string held;
            for (int waited = 0; waited < STEP_MS && held != callers; waited += 250) {
                again.Command(R"({"cmd":"list_held"})");
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                std::string text = ReadAll(again.log);
                size_t at = text.rfind("\"ev\":\"held_setups\"");
                size_t list = at == std::string::npos ? at : text.find("\"hws\":[", at);
                held.clear();
                size_t i = list == std::string::npos ? text.size() : list + 7;
                for (; i < text.size() && text[i] != ']'; i++)
                    if (text[i] >= 'a' && text[i] <= 'z') held += text[i];
                std::sort(held.begin(), held.end());
            }
            if (held != callers)
                return report("the PBX holds new calls from \"" + held + "\", not one from each caller");
            callers = keptPeers;
            std::sort(callers.begin(), callers.end());
            Pbx third;
            if (row.againMs) {
                // The first new call moves an old call aside; the PBX goes
                // before the other new calls come.
                again.Command(std::string(R"({"cmd":"let_go_newest","hw":")") + row.order[0] + "\"}");
                if (!wstest::WaitForText(sides[0]->log, "waits out of the list", sides[0]->pid, STEP_MS) ||
                    !wstest::WaitForText(sides[0]->log, "SignalingCall::Handover from", sides[0]->pid, STEP_MS))
                    return report("no old call of A's was moved aside and another carried over");
                again.Kill();
                aFrom = ReadAll(sides[0]->log).size();
                std::this_thread::sleep_for(std::chrono::milliseconds(row.againMs));
                if (!third.Start(*sides[0], dir + "/pbx2.log")) return report("the PBX did not start a third time");
                for (Side* s : sides)
                    if (!third.Registered(*s)) return report("no third registration from " + s->name);
            }
            else {
                for (char who : row.order) {
                    again.Command(std::string(R"({"cmd":"let_go_newest","hw":")") + who + "\"}");
                    std::this_thread::sleep_for(std::chrono::milliseconds(row.gapMs));
                }
                again.Command(R"({"cmd":"hold_setups","on":false})");
            }

            std::string failures;
            // Every call is carried over: each phone has its calls again,
            // each taken over by a call that knows its far side, and nothing
            // said an end.
            auto carriedOver = [&] {
                if (Live(pa).size() != kept) return false;
                for (size_t k = 1; k < phones.size(); k++)
                    if (Live(*phones[k]).size() != (row.hangsUp && k == side(row.hangsUp) ? 0u : 1u)) return false;
                for (const std::string& h : Live(pa)) {
                    bool named = false;
                    for (auto& p : Peers(pa)) named = named || p.first == h;
                    if (!named) return false;
                }
                // Each of A's calls is one told of since the PBX went: a
                // call carried over twice (by the PBX that came back and
                // the one after) must not stand in for another still on
                // its old handle.
                const std::vector<std::string> since = pa.Lines("seen", phoneFrom[0]);
                for (const std::string& h : Live(pa))
                    if (std::find(since.begin(), since.end(), h) == since.end()) return false;
                return true;
            };
            // A call whose caller hung up ends within its bound.
            for (int waited = 0; waited < (row.hangsUp ? 4 : 2) * STEP_MS && !carriedOver(); waited += 100)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!carriedOver())
                return report("not every call was carried over") + "\n" + SentOnReleasedIds(*sides[0], aFrom);
            for (size_t k = 0; k < sides.size(); k++) {
                std::string said = ReadAll(sides[k]->log).substr(logFrom[k]);
                for (size_t at = said.find("ordalis: call with "); at != std::string::npos;
                     at = said.find("ordalis: call with ", at + 1)) {
                    std::string line = said.substr(at, said.find('\n', at) - at);
                    const bool hungUp = row.hangsUp && (k == side(row.hangsUp) ||
                                                        line == std::string("ordalis: call with ") + row.hangsUp + " ended");
                    if (line.size() > 6 && line.compare(line.size() - 6, 6, " ended") == 0 && !hungUp)
                        failures += sides[k]->name + " said through the restart: " + line + "\n";
                }
            }
            // Each call in turn, the others held: sound both ways.
            std::vector<std::string> handles = Live(pa);
            for (const std::string& h : handles) pa.Command("hold " + h);
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            std::vector<std::string> heard;
            for (const std::string& h : handles) {
                std::string peer;
                for (auto& p : Peers(pa))
                    if (p.first == h) peer = p.second;
                if (peer.size() != 1 || peer[0] < 'b' || size_t(side(peer[0])) >= sides.size()) {
                    failures += report("A's call " + h + " names the far side \"" + peer + "\"") + "\n";
                    continue;
                }
                heard.push_back(peer);
                // Listened to once the retrieve was taken: on a loaded
                // machine that may be well after the command.
                const size_t fromRetrieve = pa.Text().size();
                pa.Command("retrieve " + h);
                bool retrieved = false;
                for (int waited = 0; waited < STEP_MS && !retrieved; waited += 50) {
                    std::vector<std::string> said = pa.Lines("retrieved", fromRetrieve);
                    retrieved = std::find(said.begin(), said.end(), h) != said.end();
                    if (!retrieved) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                if (!retrieved) {
                    failures += report("A's retrieve of its call with " + peer + " was not taken") + "\n";
                    continue;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                const Side& far = *sides[side(peer[0])];
                std::vector<off_t> from;
                for (Side* s : sides) from.push_back(std::max<off_t>(wstest::SizeOf(s->Out()), 0));
                std::string sound = HearEachOther(*sides[0], A_HZ, far, tones[side(peer[0])]);
                if (!sound.empty()) failures += "after the restart, the call with " + peer + ": " + sound + "\n";
                // The callers A holds hear nothing of that talk.
                for (size_t k = 1; k < sides.size(); k++)
                    for (size_t t : { size_t(0), side(peer[0]) }) {
                        if (k == side(peer[0])) continue;
                        double level = ToneLevel(sides[k]->Out(), tones[t], size_t(from[k]));
                        if (level >= -50)
                            failures += "after the restart, " + sides[k]->name + ", held, hears " + sides[t]->name +
                                        " at " + std::to_string(level) + " dBFS while A talks with " + peer + "\n";
                    }
                pa.Command("hold " + h);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            std::sort(heard.begin(), heard.end());
            std::string heardNames;
            for (const std::string& h : heard) heardNames += h;
            if (heardNames != callers) failures += "A's calls after the restart are with " + heardNames + "\n";
            failures += SentOnReleasedIds(*sides[0], aFrom);
            // The callers hang up: every call ends, each said once.
            for (size_t k = 1; k < phones.size(); k++) phones[k]->Command("clear");
            for (size_t k = 0; k < phones.size(); k++)
                if (!WaitAllEnded(*phones[k], STEP_MS))
                    failures += report(sides[k]->name + "'s phone still has a call") + "\n";
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
            for (size_t k = 0; k < sides.size(); k++) {
                std::string said = ReadAll(sides[k]->log).substr(logFrom[k]);
                std::vector<std::string> with;
                if (k == 0)
                    for (char c : peers) with.push_back(std::string(1, c));
                else with.push_back("a");
                for (const std::string& w : with) {
                    int times = wstest::CountOf(said, "ordalis: call with " + w + " ended");
                    if (times != 1)
                        failures += sides[k]->name + " said its call with " + w + " ended " + std::to_string(times) +
                                    " times\n";
                }
            }
            return failures;
        });
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
    if (result.empty()) wstest::Shell("rm -rf '" + dir + "'");
}

std::vector<CalleeRow> CalleeRows()
{
    const bool full = getenv("ORDALIS_FULL_CUT_TABLE") && *getenv("ORDALIS_FULL_CUT_TABLE") == '1';
    std::vector<CalleeRow> rows;
    struct Orders {
        const char* callers;
        std::vector<const char*> orders;
    } sets[] = { { "bc", { "bc", "cb" } }, { "bcd", { "bcd", "dcb", "cdb" } } };
    for (const Orders& set : sets)
        for (const char* order : set.orders)
            for (bool allHeld : { false, true })
                for (int seconds : { 5, 20 }) {
                    CalleeRow r{ std::string(strlen(set.callers) == 2 ? "TwoCalls" : "ThreeCalls") +
                                     (allHeld ? "AllHeld" : "") + "PbxBackAfter" + std::to_string(seconds) +
                                     "sNewCallsFrom" + order,
                                 set.callers, allHeld, seconds * 1000, order };
                    // By default: in order and reversed, two calls; three
                    // in an order that puts every new call on another old
                    // call's id; each outage and each hold choice.
                    const std::string o = order;
                    bool some = (o == "bc" && !allHeld && seconds == 5) || (o == "cb" && allHeld && seconds == 20) ||
                                (o == "cb" && !allHeld && seconds == 5) || (o == "cdb" && !allHeld && seconds == 20);
                    if (full || some) rows.push_back(r);
                }
    // A the caller of one call (C gets an id of the PBX's for it too) and
    // the callee of another; B's new call first, then A's own.
    rows.push_back({ "CallerOfCCalleeOfBPbxBackAfter5sNewCallsFrombThenA", "Cb", false, 5000, "ba" });
    // B hangs up while the PBX is away; C's new call lands on the id of A's
    // call with B, which waits moved aside for a new call that never comes.
    if (full) rows.push_back({ "TwoCallsBHangsUpWhileThePbxIsAwayNewCallFromc", "bc", false, 5000, "c", 0, 'b' });
    // The new calls come apart, in an order that puts each on another old
    // call's id, the first taken over before the next lands.
    rows.push_back({ "ThreeCallsPbxBackAfter5sNewCallsFromdbcTwoSecondsApart", "bcd", false, 5000, "dbc", 0, 0, 2000 });
    // The PBX goes a second time while an old call waits moved aside.
    rows.push_back({ "TwoCallsPbxBackAfter5sNewCallsFromcbThenGoneAgainFor5s", "bc", false, 5000, "cb", 5000 });
    if (full)
        rows.push_back({ "TwoCallsAllHeldPbxBackAfter20sNewCallsFromcbThenGoneAgainFor20s", "bc", true, 20000, "cb",
                         20000 });
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, PbxCalleeOfCalls, ::testing::ValuesIn(CalleeRows()),
                         [](const ::testing::TestParamInfo<CalleeRow>& info) { return info.param.name; });

}  // namespace
