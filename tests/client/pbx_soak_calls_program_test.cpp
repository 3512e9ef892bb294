// The calls soak (not run in CI: the test is disabled; bench/soak_calls.sh
// runs it for a number of minutes). Two programs, each in a network
// namespace of its own with a veth pair between them, registered at the
// scripted PBX in switch mode beside A; each has a phone (rcc_phone.py
// follow) on "/signaling" and a WAV microphone playing its own tone. Calls
// go one after another for the minutes asked, alternating direction and
// fault: the PBX killed and started again, the PBX stopped (SIGSTOP) and
// let go on, B's link cut (from A and the PBX), A's link cut (from B and
// the PBX, B keeping the PBX), each for 1-45 s; 20% of the datagrams lost
// both ways, or the DTLS handshake's datagrams dropped while the call is
// set up. Each call is set up, answered or not, struck by its fault at a
// random moment, held by one side and retrieved or not at random moments
// (before, in or after the fault), and ended by the caller, the callee or
// nobody, also in the middle of the fault. Figures at the end: calls made,
// calls that connected, calls a phone was told of and never heard the end
// of, sound devices still running after a call was over, connected calls
// with the far tone heard both ways, connected calls whose own plan left
// no time for sound (never connected, unheld and with both links and the
// PBX up long enough: these are counted, not failed), and the resident
// memory and open descriptors of both programs at the start, the middle
// and the end. Every call leaves a row on stdout (and in soak.log of the
// run's folder, kept with the traces).
//
//   ORDALIS_SOAK_MINUTES  how long calls are started (default 30)
//   ORDALIS_SOAK_SEED     the random choices' seed (default: the time)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/pbx_pair.h"

namespace {

using pbxpair::Pbx;
using pbxpair::Side;
using wstest::ReadAll;
using Clock = std::chrono::steady_clock;

// Every handle of a call ends within this of the later of its hang-up and
// the fault's end: a call that waits for its peer's reconnect gives up
// after 30 s, and one whose wait began while the PBX was away gets that
// long again.
constexpr double ENDED_WITHIN_S = 75;
// A call nobody hangs up that both phones still hold this long after the
// fault is over has outlived it; the caller then hangs it up.
constexpr double OUTLIVED_AFTER_S = 20;
// A call that neither rang nor connected by then is hung up as it is.
constexpr double SETUP_GIVEN_UP_S = 25;
// The fault waits for sound both ways in a connected call, or this long.
constexpr double SOUND_BEFORE_FAULT_S = 3;
// With loss or dropped flights the hang-up waits for sound both ways, or
// this long after the connect.
constexpr double SOUND_WAITED_S = 15;
// A device still writing this long after the last end of a call runs with
// no call (a hang-up leaves it running about a second).
constexpr double DEVICE_TAIL_S = 3;
constexpr double DEVICE_WATCHED_S = 2;
// The far tone heard in this many 100 ms blocks counts as sound.
constexpr int HEARD_BLOCKS = 5;
// The far tone's level in a block that counts as heard (dBFS).
constexpr double HEARD_DBFS = -40;
constexpr double REGISTERED_WITHIN_S = 90;
// A connected call had its chance of sound when it was connected on both
// phones, not held, with both links and the PBX up, for this long from the
// connect on (a fresh call's tones go both ways within a second), or this
// long after a fault's end or a retrieve (the media finds its way back).
constexpr double SOUND_CHANCE_S = 3;
constexpr double SOUND_CHANCE_AFTER_S = 10;
constexpr double TICK_S = 0.05;

double Since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void Sleep(double s)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

std::string Fixed(double v, int decimals = 1)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// The time of day as the programs' logs stamp their lines (UTC), to find
// a row's moments in them.
std::string WallClock()
{
    auto now = std::chrono::system_clock::now();
    time_t secs = std::chrono::system_clock::to_time_t(now);
    long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    tm parts;
    gmtime_r(&secs, &parts);
    char buf[32];
    snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", parts.tm_hour, parts.tm_min, parts.tm_sec, ms);
    return buf;
}

// The new complete lines of a growing file, each once.
struct LineReader {
    std::string path;
    off_t offset = 0;
    std::string partial;
    std::vector<std::string> Read()
    {
        std::vector<std::string> lines;
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) return lines;
        if (fseeko(f, offset, SEEK_SET) == 0) {
            char buf[65536];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
                partial.append(buf, n);
                offset += off_t(n);
            }
        }
        fclose(f);
        size_t at = 0;
        for (size_t end; (end = partial.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(partial.substr(at, end - at));
        partial.erase(0, at);
        return lines;
    }
};

// What a follow phone was told of each handle, read from its lines.
struct Handles {
    struct Handle {
        std::string first;
        bool ringing = false, connected = false, ended = false;
        double endedAt = 0;
    };
    LineReader reader;
    std::map<std::string, Handle> byName;
    std::vector<std::string> order;   // handles in the order first told of
    std::vector<std::string> lines;   // every line, for the traces
    int notDialled = 0;

    void Poll(Clock::time_point t0)
    {
        for (const std::string& line : reader.Read()) {
            lines.push_back(WallClock() + " " + line);
            size_t space = line.find(' ');
            std::string word = line.substr(0, space);
            if (word == "not-dialled") notDialled++;
            if (space == std::string::npos || word == "ack" || word == "not-dialled") continue;
            std::string rest = line.substr(space + 1);
            std::string name = rest.substr(0, rest.find(' '));
            if (word == "seen") {
                if (!byName.count(name)) order.push_back(name);
                byName[name].first = rest.substr(rest.find(' ') + 1);
                continue;
            }
            Handle& h = byName[name];
            if (word == "ringing") h.ringing = true;
            else if (word == "connected") h.connected = true;
            else if (word == "del") {
                h.ended = true;
                h.endedAt = Since(t0);
            }
        }
    }
    // Handles first told of from index from on.
    std::vector<const Handle*> Of(size_t from) const
    {
        std::vector<const Handle*> of;
        for (size_t i = from; i < order.size(); i++) of.push_back(&byName.at(order[i]));
        return of;
    }
    // When the last handle from index from on ended (s after the call's
    // start), -1 when none did.
    double LastEnd(size_t from) const
    {
        double last = -1;
        for (const Handle* h : Of(from))
            if (h->ended) last = std::max(last, h->endedAt);
        return last;
    }
    int Open(size_t from) const
    {
        int n = 0;
        for (const Handle* h : Of(from)) n += !h->ended;
        return n;
    }
    bool Any(size_t from, bool Handle::*what) const
    {
        for (const Handle* h : Of(from))
            if (h->*what && !h->ended) return true;
        return false;
    }
    bool Ever(size_t from, bool Handle::*what) const
    {
        for (const Handle* h : Of(from))
            if (h->*what) return true;
        return false;
    }
    std::string Trace(size_t fromLine) const
    {
        std::string t;
        for (size_t i = fromLine; i < lines.size(); i++) t += "    " + lines[i] + "\n";
        return t;
    }
};

// The far tone in what a WAV speaker wrote, counted in 100 ms blocks as
// the file grows. A device started again begins its file anew.
struct ToneMeter {
    ToneMeter(const std::string& path, double hz) : path(path), hz(hz) {}
    std::string path;
    double hz;
    off_t offset = 0;
    ino_t inode = 0;
    unsigned rate = 16000;
    std::vector<int16_t> pending;
    int heard = 0;

    // Counts from what is written from now on.
    void Restart()
    {
        Poll();
        heard = 0;
    }
    void Poll()
    {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return;
        if (st.st_ino != inode || st.st_size < offset) {
            inode = st.st_ino;
            offset = 0;
            pending.clear();
        }
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) return;
        std::string data;
        if (fseeko(f, offset, SEEK_SET) == 0) {
            char buf[65536];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
        }
        fclose(f);
        size_t at = 0;
        if (offset == 0) {
            if (data.size() < 44) return;
            unsigned r = uint8_t(data[24]) | uint8_t(data[25]) << 8 | uint8_t(data[26]) << 16;
            if (r >= 8000 && r <= 48000) rate = r;
            at = 44;
        }
        size_t whole = (data.size() - at) / 2 * 2;
        offset += off_t(at + whole);
        for (size_t i = at; i < at + whole; i += 2)
            pending.push_back(int16_t(uint8_t(data[i]) | uint8_t(data[i + 1]) << 8));
        size_t block = rate / 10, used = 0;
        for (; used + block <= pending.size(); used += block)
            if (BlockLevel(pending.data() + used, block, rate, hz) >= HEARD_DBFS) heard++;
        pending.erase(pending.begin(), pending.begin() + long(used));
    }
};

// The terminal's last word on the registration, read as the log grows.
struct RegistrationWatch {
    LineReader reader;
    bool up = false;
    void Poll()
    {
        for (const std::string& line : reader.Read()) {
            if (line.find("ordalis: registered with the PBX") != std::string::npos) up = true;
            else if (line.find("ordalis: not registered with the PBX") != std::string::npos) up = false;
        }
    }
};

// Resident memory (kB) and open descriptors of a process.
struct Usage {
    long rssKb = -1;
    int fds = -1;
    static Usage Of(pid_t pid)
    {
        Usage u;
        std::string status = ReadAll("/proc/" + std::to_string(pid) + "/status");
        size_t at = status.find("VmRSS:");
        if (at != std::string::npos) u.rssKb = atol(status.c_str() + at + 6);
        if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
            u.fds = 0;
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') u.fds++;
            closedir(d);
        }
        return u;
    }
    std::string Text() const { return std::to_string(rssKb / 1024) + " MB, " + std::to_string(fds) + " fds"; }
};

// A phone (rcc_phone.py follow) that lives as long as the soak: a
// test's phone ends after ten minutes, as it should.
struct SoakPhone : pbxpair::PhoneProcess {
    bool Start(const Side& side, const std::string& path) { return PhoneProcess::Start(side, "follow", path, 30000, false); }
};

enum class Fault { PbxKilled, PbxStopped, LinkCutB, LinkCutA, Loss, DtlsFlightsDropped };
constexpr int FAULTS = 6;
enum class Ender { Caller, Callee, Nobody };

const char* FaultName(Fault f)
{
    switch (f) {
    case Fault::PbxKilled: return "PBX killed";
    case Fault::PbxStopped: return "PBX stopped";
    case Fault::LinkCutB: return "B's link cut";
    case Fault::LinkCutA: return "A's link cut";
    case Fault::Loss: return "20% loss";
    case Fault::DtlsFlightsDropped: return "DTLS flights dropped";
    }
    return "";
}

const char* EnderName(Ender e)
{
    return e == Ender::Caller ? "the caller" : e == Ender::Callee ? "the callee" : "nobody";
}

struct Plan {
    int n = 0;
    bool fromA = true;
    Fault fault = Fault::PbxKilled;
    bool answered = true;
    Ender ender = Ender::Caller;
    double ringFor = 1;    // s of ringing before the answer, or the hang-up
    double talkFor = 3;    // s connected before the hang-up
    double faultAt = 0;    // s after the dial
    double faultFor = 0;   // s; loss lasts until the call is over
    bool dtlsAtA = true, dtlsAtB = true;   // whose arriving flights are dropped
    bool hold = false;           // one side puts the call on hold
    bool holdByCaller = true;
    double holdAt = 0;           // s after the connect
    double retrieveAt = -1;      // s after the connect; -1: never retrieved
};

Plan MakePlan(int n, std::mt19937& rng)
{
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    Plan p;
    p.n = n;
    p.fromA = n % 2 == 0;
    p.fault = Fault(n / 2 % FAULTS);
    p.answered = uniform(0, 1) < 0.85;
    double e = uniform(0, 1);
    p.ender = e < 0.4 ? Ender::Caller : e < 0.8 ? Ender::Callee : Ender::Nobody;
    p.ringFor = uniform(0.3, 3);
    // A call that is held talks longer, so that its hold and retrieve fall
    // before, in and after the fault.
    p.hold = p.answered && uniform(0, 1) < 0.4;
    p.talkFor = p.hold ? uniform(3, 40) : uniform(2, 8);
    if (p.hold) {
        p.holdByCaller = uniform(0, 1) < 0.5;
        p.holdAt = uniform(0, p.talkFor);
        if (uniform(0, 1) < 0.75) p.retrieveAt = uniform(p.holdAt, p.talkFor);
    }
    p.faultAt = uniform(0, p.ringFor + (p.answered ? p.talkFor : 0) + 1.5);
    p.faultFor = p.fault == Fault::Loss ? uniform(1, 8) : uniform(1, 45);
    if (p.fault == Fault::DtlsFlightsDropped) {
        // The handshake runs while the call is set up.
        p.faultAt = uniform(0, 0.5);
        p.faultFor = uniform(1, 5);
        int which = int(uniform(0, 3));
        p.dtlsAtA = which != 1;
        p.dtlsAtB = which != 2;
    }
    return p;
}

// A table on what arrives at a device (netdev) with its rules in order.
std::string NftTable(const std::string& table, const std::string& dev, const std::vector<std::string>& rules)
{
    std::string cmd = "nft add table netdev " + table + " && nft add chain netdev " + table +
                      " in \"{ type filter hook ingress device " + dev + " priority 0; policy accept; }\"";
    for (const std::string& rule : rules) cmd += " && nft add rule netdev " + table + " in " + rule;
    return cmd;
}

// A table on what the namespace's own sockets receive from its loopback
// (inet): its PBX connection when the PBX runs beside it.
std::string NftLoopbackTable(const std::string& table, const std::vector<std::string>& rules)
{
    std::string cmd = "nft add table inet " + table + " && nft add chain inet " + table +
                      " in \"{ type filter hook input priority 0; policy accept; }\"";
    for (const std::string& rule : rules) cmd += " && nft add rule inet " + table + " in iifname lo " + rule;
    return cmd;
}

// The packets a table's counters dropped in a namespace (table: "FAMILY
// NAME").
long NftDropped(const Side& s, const std::string& table)
{
    std::string listed =
        wstest::Shell("nsenter --net=" + s.host.net() + " nft list table " + table + " 2>/dev/null");
    long n = 0;
    for (size_t at = listed.find("packets "); at != std::string::npos; at = listed.find("packets ", at + 1))
        n += atol(listed.c_str() + at + 8);
    return n;
}

struct Figures {
    int made = 0, connected = 0, withoutEnd = 0, devicesRunning = 0, soundBothWays = 0, notRung = 0,
        outlived = 0, enderHadNothing = 0, registrationLate = 0, noChanceOfSound = 0, holds = 0, retrieves = 0;
    double slowestEnd = 0;
    int slowestEndCall = -1;
    std::vector<std::string> faults;
};

class Soak {
public:
    Soak(Side& a, Side& b, Pbx& pbx, SoakPhone& pa, SoakPhone& pb, const std::string& dir)
        : a(a), b(b), pbx(pbx), pa(pa), pb(pb), dir(dir)
    {
        ha.reader.path = pa.out;
        hb.reader.path = pb.out;
        regA.reader.path = a.log;
        regB.reader.path = b.log;
        log = fopen((dir + "/soak.log").c_str(), "a");
    }
    ~Soak()
    {
        if (log) fclose(log);
    }

    void Say(const std::string& text)
    {
        printf("%s\n", text.c_str());
        fflush(stdout);
        if (log) {
            fprintf(log, "%s\n", text.c_str());
            fflush(log);
        }
    }

    // Both registered (by the terminals' words, and at a restarted PBX);
    // false after the bound.
    bool BothRegistered(bool pbxRestarted, double& waited)
    {
        auto t = Clock::now();
        bool atPbx = !pbxRestarted;
        while (Since(t) < REGISTERED_WITHIN_S) {
            regA.Poll();
            regB.Poll();
            if (!atPbx) atPbx = pbx.Registrations(a) > 0 && pbx.Registrations(b) > 0;
            if (regA.up && regB.up && atPbx) break;
            Sleep(0.1);
        }
        waited = Since(t);
        return regA.up && regB.up && atPbx;
    }

    void StartFault(const Plan& p)
    {
        std::string port = pbxpair::PBX_PORT;
        switch (p.fault) {
        case Fault::PbxKilled: pbx.Kill(); break;
        case Fault::PbxStopped:
            if (pbx.pid > 0) kill(pbx.pid, SIGSTOP);
            break;
        case Fault::LinkCutB:
            // The veth pair is B's only way to A and to the PBX beside A.
            a.host.run(NftTable("cut", "va", { "counter drop" }));
            b.host.run(NftTable("cut", "vb", { "counter drop" }));
            break;
        case Fault::LinkCutA:
            // A loses B and the PBX beside it; B keeps its PBX connection
            // (and the neighbour lookups it needs) across the pair.
            a.host.run(NftTable("cut", "va", { "meta protocol arp accept", "tcp dport " + port + " accept",
                                               "counter drop" }));
            b.host.run(NftTable("cut", "vb", { "meta protocol arp accept", "tcp sport " + port + " accept",
                                               "counter drop" }));
            a.host.run(NftLoopbackTable("cutlo", { "tcp dport " + port + " counter drop",
                                                   "tcp sport " + port + " counter drop" }));
            break;
        case Fault::Loss:
            a.host.run(NftTable("loss", "va", { "numgen random mod 100 lt 20 counter drop" }));
            b.host.run(NftTable("loss", "vb", { "numgen random mod 100 lt 20 counter drop" }));
            break;
        case Fault::DtlsFlightsDropped:
            // A DTLS handshake record starts its datagram with 22.
            if (p.dtlsAtA) a.host.run(NftTable("dtls", "va", { "meta l4proto udp @th,64,8 22 counter drop" }));
            if (p.dtlsAtB) b.host.run(NftTable("dtls", "vb", { "meta l4proto udp @th,64,8 22 counter drop" }));
            break;
        }
    }
    // What the fault did, for the row.
    std::string EndFault(const Plan& p)
    {
        std::string did;
        auto drop = [&](const std::string& table) {
            long n = NftDropped(a, "netdev " + table) + NftDropped(b, "netdev " + table);
            a.host.run("nft delete table netdev " + table + " 2>/dev/null");
            b.host.run("nft delete table netdev " + table + " 2>/dev/null");
            if (table == "cut") {
                n += NftDropped(a, "inet cutlo");
                a.host.run("nft delete table inet cutlo 2>/dev/null");
            }
            return n;
        };
        switch (p.fault) {
        case Fault::PbxKilled:
            pbxRuns++;
            did = pbx.Start(a, dir + "/pbx" + std::to_string(pbxRuns) + ".log") ? "started again"
                                                                                : "the PBX did not start again";
            break;
        case Fault::PbxStopped:
            did = pbx.pid > 0 && kill(pbx.pid, SIGCONT) == 0 ? "let go on" : "the PBX was gone";
            break;
        case Fault::LinkCutB:
        case Fault::LinkCutA: did = std::to_string(drop("cut")) + " packets dropped"; break;
        case Fault::Loss: did = std::to_string(drop("loss")) + " packets lost"; break;
        case Fault::DtlsFlightsDropped:
            did = std::to_string(drop("dtls")) + " handshake datagrams dropped";
            break;
        }
        return did;
    }

    // A device that still writes after the call is over; empty when none.
    std::string DevicesStillRunning()
    {
        Sleep(DEVICE_TAIL_S);
        off_t sa = wstest::SizeOf(a.Out()), sb = wstest::SizeOf(b.Out());
        Sleep(DEVICE_WATCHED_S);
        std::string running;
        if (wstest::SizeOf(a.Out()) != sa) running += "A's ";
        if (wstest::SizeOf(b.Out()) != sb) running += running.empty() ? "B's " : "and B's ";
        return running;
    }

    void Call(const Plan& p)
    {
        SoakPhone& caller = p.fromA ? pa : pb;
        SoakPhone& callee = p.fromA ? pb : pa;
        Handles& hCaller = p.fromA ? ha : hb;
        Handles& hCallee = p.fromA ? hb : ha;
        ToneMeter meterA(a.Out(), 600), meterB(b.Out(), 1000);
        auto t0 = Clock::now();
        const std::string startedAt = WallClock();
        ha.Poll(t0);
        hb.Poll(t0);
        const size_t fromA = ha.order.size(), fromB = hb.order.size();
        const size_t linesA = ha.lines.size(), linesB = hb.lines.size();
        const size_t fromCaller = p.fromA ? fromA : fromB, fromCallee = p.fromA ? fromB : fromA;
        const int notDialledBefore = hCaller.notDialled;
        fig.made++;

        caller.Command(std::string("dial ") + (p.fromA ? "b" : "a"));
        double ringingAt = -1, connectedAt = -1, answeredAt = -1, hungUpAt = -1, faultStarted = -1, faultEnded = -1,
               soundAt = -1, endedAt = -1, outlivedAt = -1, forcedAt = -1, heldAt = -1, retrievedAt = -1;
        // The span the call has been connected, unheld, with both links and
        // the PBX up, and the longest such span measured against what it
        // needed (a span from the connect needs less than one after a fault
        // or a retrieve): at least 1 when the call had its chance of sound.
        double cleanSince = -1, cleanNeeds = 0, bestChance = 0;
        SoakPhone& holder = p.holdByCaller ? caller : callee;
        Handles& hHolder = p.holdByCaller ? hCaller : hCallee;
        const size_t fromHolder = p.holdByCaller ? fromCaller : fromCallee;
        bool pbxRestarted = false;
        int clearsByHand = 0;
        std::string faultDid, notes;
        for (;;) {
            Sleep(TICK_S);
            double t = Since(t0);
            ha.Poll(t0);
            hb.Poll(t0);
            bool bothConnected = ha.Any(fromA, &Handles::Handle::connected) && hb.Any(fromB, &Handles::Handle::connected);
            if (ringingAt < 0 && hCallee.Any(fromCallee, &Handles::Handle::ringing)) ringingAt = t;
            if (connectedAt < 0 && bothConnected) {
                connectedAt = t;
                meterA.Restart();
                meterB.Restart();
            }
            if (connectedAt >= 0 && endedAt < 0) {
                meterA.Poll();
                meterB.Poll();
                if (soundAt < 0 && meterA.heard >= HEARD_BLOCKS && meterB.heard >= HEARD_BLOCKS) soundAt = t;
            }
            // The fault, held off in a fresh connected call until sound
            // went both ways.
            bool fresh = connectedAt >= 0 && soundAt < 0 && t < connectedAt + SOUND_BEFORE_FAULT_S;
            if (faultStarted < 0 && t >= p.faultAt && (p.fault == Fault::DtlsFlightsDropped || !fresh)) {
                faultStarted = t;
                StartFault(p);
            }
            // Loss lasts until the call is over (or well after the hang-up:
            // the bound for the ends then runs from there).
            bool faultOver = p.fault != Fault::Loss ? t >= faultStarted + p.faultFor
                             : p.ender == Ender::Nobody ? endedAt >= 0 || t >= faultStarted + p.faultFor + p.talkFor
                                                        : endedAt >= 0 || (hungUpAt >= 0 && t > hungUpAt + 10);
            if (faultStarted >= 0 && faultEnded < 0 && faultOver) {
                faultEnded = t;
                faultDid = EndFault(p);
                pbxRestarted = p.fault == Fault::PbxKilled;
            }
            // The hold and the retrieve, by the holder's phone on its newest
            // call, when the holder is in the call.
            bool holderIn = hHolder.Any(fromHolder, &Handles::Handle::connected);
            if (p.hold && heldAt < 0 && connectedAt >= 0 && hungUpAt < 0 && outlivedAt < 0 &&
                t >= connectedAt + p.holdAt) {
                heldAt = t;
                if (holderIn) {
                    holder.Command("hold");
                    fig.holds++;
                }
                else {
                    notes += " nothing to hold;";
                    retrievedAt = t;
                }
            }
            if (p.hold && heldAt >= 0 && retrievedAt < 0 && p.retrieveAt >= 0 && hungUpAt < 0 && outlivedAt < 0 &&
                t >= connectedAt + std::max(p.retrieveAt, p.holdAt)) {
                retrievedAt = t;
                if (holderIn) {
                    holder.Command("retrieve");
                    fig.retrieves++;
                }
                else notes += " nothing to retrieve;";
            }
            // The chance of sound.
            bool linkDown = faultStarted >= 0 && faultEnded < 0 && p.fault != Fault::Loss;
            bool held = heldAt >= 0 && retrievedAt < 0;
            bool clean = bothConnected && !linkDown && !held && hungUpAt < 0 && outlivedAt < 0 && endedAt < 0;
            if (!clean) cleanSince = -1;
            else if (cleanSince < 0) {
                cleanSince = t;
                cleanNeeds = t - connectedAt < 2 * TICK_S + 0.5 ? SOUND_CHANCE_S : SOUND_CHANCE_AFTER_S;
            }
            if (cleanSince >= 0) bestChance = std::max(bestChance, (t - cleanSince) / cleanNeeds);
            if (p.answered && answeredAt < 0 && ringingAt >= 0 && t >= ringingAt + p.ringFor &&
                hCallee.Any(fromCallee, &Handles::Handle::ringing) && !hCallee.Any(fromCallee, &Handles::Handle::connected)) {
                answeredAt = t;
                callee.Command("answer");
            }
            // The hang-up.
            if (p.ender != Ender::Nobody && hungUpAt < 0) {
                double at = SETUP_GIVEN_UP_S;
                if (p.answered && connectedAt >= 0) {
                    at = connectedAt + p.talkFor;
                    if ((p.fault == Fault::Loss || p.fault == Fault::DtlsFlightsDropped) && soundAt < 0)
                        at = std::max(at, connectedAt + SOUND_WAITED_S);
                }
                else if (!p.answered && ringingAt >= 0)
                    at = ringingAt + p.ringFor;
                if (t >= at) {
                    Handles& h = p.ender == Ender::Caller ? hCaller : hCallee;
                    size_t from = p.ender == Ender::Caller ? fromCaller : fromCallee;
                    hungUpAt = t;
                    if (h.Open(from)) (p.ender == Ender::Caller ? caller : callee).Command("clear");
                    else {
                        // Nothing on the ender's phone (the fault kept the
                        // call from it): the other side ends it.
                        fig.enderHadNothing++;
                        notes += " " + std::string(EnderName(p.ender)) + " had nothing to hang up;";
                        (p.ender == Ender::Caller ? callee : caller).Command("clear");
                    }
                }
            }
            // Nobody hangs up: a call both phones still hold well after the
            // fault outlived it.
            if (p.ender == Ender::Nobody && outlivedAt < 0 && faultEnded >= 0 && t >= faultEnded + OUTLIVED_AFTER_S &&
                ha.Open(fromA) && hb.Open(fromB)) {
                outlivedAt = t;
                fig.outlived++;
                caller.Command("clear");
            }
            if (p.ender == Ender::Nobody && outlivedAt < 0 && faultEnded < 0 &&
                t > p.faultAt + p.faultFor + SETUP_GIVEN_UP_S + 60) {
                // Cannot happen (every fault ends), but never wait for good.
                outlivedAt = t;
                caller.Command("clear");
            }
            bool allEnded = ha.Open(fromA) == 0 && hb.Open(fromB) == 0 && hCaller.order.size() > fromCaller;
            if (hCaller.notDialled > notDialledBefore && hCaller.order.size() == fromCaller) {
                notes += " the caller's phone could not dial;";
                allEnded = true;
            }
            // A handle told of later (a call carried on) opens it again.
            if (!allEnded) endedAt = -1;
            else if (endedAt < 0) endedAt = t;
            if (endedAt >= 0 && faultEnded >= 0) break;
            // The bound for every end, from the hang-up (or the fault's end
            // when later, or when nobody hangs up).
            double from = std::max(faultEnded, std::max(hungUpAt, outlivedAt));
            if (endedAt < 0 && faultEnded >= 0 && (hungUpAt >= 0 || p.ender == Ender::Nobody) && forcedAt < 0 &&
                t > from + ENDED_WITHIN_S) {
                fig.withoutEnd++;
                std::string row = "call " + std::to_string(p.n) + ": a handle without an end " +
                                  Fixed(ENDED_WITHIN_S, 0) + " s after " + Fixed(from) + " s (the later of the hang-up and the fault's end)";
                fig.faults.push_back(row);
                notes += " WITHOUT AN END;";
                Say(row + "\n  A's phone:\n" + ha.Trace(linesA) + "  B's phone:\n" + hb.Trace(linesB));
                forcedAt = t;
            }
            // Cleared by hand, a handle every 2 s, so that the next call
            // starts clean.
            if (forcedAt >= 0 && endedAt < 0 && t >= forcedAt + 2 * clearsByHand) {
                clearsByHand++;
                if (ha.Open(fromA)) pa.Command("clear");
                if (hb.Open(fromB)) pb.Command("clear");
            }
            if (forcedAt >= 0 && t > forcedAt + 30) {
                notes += " still not ended after clearing by hand;";
                break;
            }
        }
        if (faultEnded < 0) faultDid = EndFault(p);

        bool connected = connectedAt >= 0;
        if (connected) {
            fig.connected++;
            if (meterA.heard >= HEARD_BLOCKS && meterB.heard >= HEARD_BLOCKS) fig.soundBothWays++;
            else if (bestChance < 1) {
                // Its own plan left it no time for sound: the fault, a hold
                // or the hang-up came too soon.
                fig.noChanceOfSound++;
                notes += " no chance of sound by its plan (the longest span connected, unheld and with both links "
                         "and the PBX up was " + Fixed(100 * bestChance, 0) + "% of what sound needs);";
            }
            else {
                std::string row = "call " + std::to_string(p.n) + ": connected at " + Fixed(connectedAt) +
                                  " s with A hearing B's tone " + Fixed(meterA.heard / 10.0) + " s, B hearing A's " +
                                  Fixed(meterB.heard / 10.0) + " s";
                fig.faults.push_back(row);
                notes += " NO SOUND BOTH WAYS;";
            }
        }
        if (ringingAt < 0 && connectedAt < 0) fig.notRung++;
        std::string running = DevicesStillRunning();
        if (!running.empty()) {
            fig.devicesRunning++;
            std::string row = "call " + std::to_string(p.n) + ": " + running + "sound device still runs " +
                              Fixed(DEVICE_TAIL_S + DEVICE_WATCHED_S, 0) + " s after the call's last end";
            fig.faults.push_back(row);
            notes += " DEVICE RUNNING (" + running + ");";
            Say(row + "\n  A's phone:\n" + ha.Trace(linesA) + "  B's phone:\n" + hb.Trace(linesB));
        }
        // How long the ends took from the later of the hang-up and the
        // fault's end.
        double hungUp = hungUpAt >= 0 ? hungUpAt : outlivedAt;
        if (endedAt >= 0 && hungUp >= 0 && forcedAt < 0) {
            double took = endedAt - std::max(hungUp, faultEnded);
            if (took > fig.slowestEnd) {
                fig.slowestEnd = took;
                fig.slowestEndCall = p.n;
            }
        }
        auto at = [](double v) { return v < 0 ? std::string("-") : Fixed(v) + " s"; };
        std::string row = "call " + std::to_string(p.n) + " at " + startedAt + " " + (p.fromA ? "A->B" : "B->A") + ", " +
                          FaultName(p.fault) + " at " + at(faultStarted) + " until " + at(faultEnded) + " (" +
                          faultDid + "), " + (p.answered ? "answered" : "unanswered") + ", ended by " +
                          EnderName(p.ender) + ": rang " + at(ringingAt) + ", connected " + at(connectedAt) +
                          ", hung up " + at(hungUp) + ", ended on A " + at(ha.LastEnd(fromA)) + ", on B " +
                          at(hb.LastEnd(fromB));
        if (connected)
            row += ", heard A<-B " + Fixed(meterA.heard / 10.0) + " s, B<-A " + Fixed(meterB.heard / 10.0) + " s";
        if (p.hold)
            row += std::string(", held by ") + (p.holdByCaller ? "the caller" : "the callee") + " " + at(heldAt) +
                   ", retrieved " + at(retrievedAt);
        if (outlivedAt >= 0 && p.ender == Ender::Nobody) row += ", outlived the fault";
        Say(row + (notes.empty() ? "" : ";" + notes));

        double waited = 0;
        if (!BothRegistered(pbxRestarted, waited)) {
            fig.registrationLate++;
            std::string r = "after call " + std::to_string(p.n) + ": not registered again within " +
                            Fixed(REGISTERED_WITHIN_S, 0) + " s (A " + (regA.up ? "up" : "down") + ", B " +
                            (regB.up ? "up" : "down") + ")";
            fig.faults.push_back(r);
            Say(r);
        }
    }

    Side &a, &b;
    Pbx& pbx;
    SoakPhone &pa, &pb;
    std::string dir;
    Handles ha, hb;
    RegistrationWatch regA, regB;
    Figures fig;
    int pbxRuns = 0;
    FILE* log = nullptr;
};

// The sanitizers' reports in a program's log.
int SanitizerReports(const Side& s)
{
    std::string text = ReadAll(s.log);
    return wstest::CountOf(text, "ERROR: AddressSanitizer") + wstest::CountOf(text, "ERROR: LeakSanitizer") +
           wstest::CountOf(text, "runtime error:");
}

TEST(PbxSoakCalls, DISABLED_EveryCallEndsAndNoDeviceRunsUnderFaults)
{
    std::string missing = pbxpair::Missing();
    if (missing.empty() && !netns::have("nft")) missing = "nft is not installed";
    if (!missing.empty()) GTEST_SKIP() << missing;
    double minutes = getenv("ORDALIS_SOAK_MINUTES") ? atof(getenv("ORDALIS_SOAK_MINUTES")) : 30;
    unsigned seed = getenv("ORDALIS_SOAK_SEED") ? unsigned(atol(getenv("ORDALIS_SOAK_SEED")))
                                                 : unsigned(time(nullptr));
    char base[] = "/tmp/ordalis-soak-calls-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    std::string dir = base;
    printf("soak: %s minutes, seed %u, traces in %s\n", Fixed(minutes).c_str(), seed, dir.c_str());
    fflush(stdout);
    std::string result = netns::run("true", [&]() -> std::string {
        Side a, b;
        std::string linked = pbxpair::Link(a, b);
        if (!linked.empty()) return linked;
        Pbx pbx;
        a.logFlags = b.logFlags = "800000001";
        std::string started = pbxpair::StartRegistered(a, b, pbx, dir);
        if (!started.empty()) return started;
        // A phone that died is said after its call, not a write's SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
        SoakPhone pa, pb;
        if (!pa.Start(a, dir + "/phone-a.out") || !pb.Start(b, dir + "/phone-b.out"))
            return "the phones did not log in:\n" + ReadAll(dir + "/phone-a.out") + ReadAll(dir + "/phone-b.out");
        Soak soak(a, b, pbx, pa, pb, dir);
        double waited;
        if (!soak.BothRegistered(false, waited)) return std::string("the programs did not say they are registered");

        std::mt19937 rng(seed);
        Usage startA = Usage::Of(a.pid), startB = Usage::Of(b.pid), midA, midB;
        bool midTaken = false;
        auto begin = Clock::now();
        std::string died;
        for (int n = 0; Since(begin) < minutes * 60; n++) {
            if (!midTaken && Since(begin) >= minutes * 30) {
                midA = Usage::Of(a.pid);
                midB = Usage::Of(b.pid);
                midTaken = true;
            }
            soak.Call(MakePlan(n, rng));
            for (Side* s : { &a, &b })
                if (kill(s->pid, 0) != 0 || waitpid(s->pid, nullptr, WNOHANG) == s->pid)
                    died += "program " + s->name + " ended during call " + std::to_string(n) + "\n";
            for (SoakPhone* ph : { &pa, &pb })
                if (!ph->Alive()) died += std::string("phone ") + (ph == &pa ? "A" : "B") + " ended during call " +
                                          std::to_string(n) + "\n";
            if (!died.empty()) break;
        }
        Usage endA = Usage::Of(a.pid), endB = Usage::Of(b.pid);
        if (!midTaken) midA = endA, midB = endB;
        const Figures& f = soak.fig;
        soak.Say("\nsoak figures after " + Fixed(Since(begin) / 60) + " minutes (seed " + std::to_string(seed) + "):");
        soak.Say("  calls made                              " + std::to_string(f.made));
        soak.Say("  calls that connected                    " + std::to_string(f.connected));
        soak.Say("  calls without an end on a phone         " + std::to_string(f.withoutEnd));
        soak.Say("  sound devices running with no call      " + std::to_string(f.devicesRunning));
        soak.Say("  connected calls with sound both ways    " + std::to_string(f.soundBothWays) + " of " +
                 std::to_string(f.connected) + " (" + std::to_string(f.noChanceOfSound) +
                 " more whose plan left no time for sound)");
        soak.Say("  holds placed, retrieves                 " + std::to_string(f.holds) + ", " +
                 std::to_string(f.retrieves));
        soak.Say("  slowest end after the hang-up (or the fault's end when later) " + Fixed(f.slowestEnd) +
                 " s, call " + std::to_string(f.slowestEndCall));
        soak.Say("  calls that never rang                   " + std::to_string(f.notRung));
        soak.Say("  calls nobody ended that outlived their fault " + std::to_string(f.outlived));
        soak.Say("  hang-ups the other side made (the ender's phone had no call) " +
                 std::to_string(f.enderHadNothing));
        soak.Say("  registrations not back within " + Fixed(REGISTERED_WITHIN_S, 0) + " s   " +
                 std::to_string(f.registrationLate));
        soak.Say("  A: start " + startA.Text() + ", middle " + midA.Text() + ", end " + endA.Text());
        soak.Say("  B: start " + startB.Text() + ", middle " + midB.Text() + ", end " + endB.Text());
        std::string failures = died;
        for (const std::string& fault : f.faults) failures += fault + "\n";
        // Descriptors stay flat: a call leaves none behind.
        for (auto [name, start, end] : { std::make_tuple("A", startA, endA), std::make_tuple("B", startB, endB) })
            if (end.fds > start.fds + 16)
                failures += std::string(name) + "'s open descriptors went from " + std::to_string(start.fds) + " to " +
                            std::to_string(end.fds) + "\n";
        pa.Command("quit");
        pb.Command("quit");
        wstest::Stop(a.pid);
        a.pid = -1;
        wstest::Stop(b.pid);
        b.pid = -1;
        int reports = SanitizerReports(a) + SanitizerReports(b);
        soak.Say("  sanitizer reports in the programs' logs " + std::to_string(reports));
        if (reports) failures += std::to_string(reports) + " sanitizer reports in the programs' logs\n";
        return failures;
    });
    printf("soak: traces kept in %s\n", dir.c_str());
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

}  // namespace
