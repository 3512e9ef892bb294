// Programs registered at the scripted PBX across network namespaces of the
// test's own: each program runs in a namespace (a veth pair links them),
// the PBX in switch mode in the first one, as a PBX restarted or a link cut
// leaves them. A phone on a program's "/signaling" is rcc_phone.py.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/pbx_registration.h"
#include "tests/client/wav_tone.h"
#include "tests/media/netns.h"
#include "tests/webserver/server_process.h"
#include "tests/test_paths.h"

namespace pbxpair {

const char* const PROGRAM = testpaths::Built("/ordalis");
const char* const PBX_SCRIPT = testpaths::Source("/tests/signaling/fake_pbx.py");
const char* const PHONE = testpaths::Source("/tests/client/rcc_phone.py");
const char SERVICE_PASSWORD[] = "a-pair-password-for-tests";
const char PBX_PASSWORD[] = "pbx password";
const char PBX_ADDRESS[] = "10.84.0.1";
const char PBX_PORT[] = "10130";
// The tones of the sides' microphones as StartRegistered configures them;
// a third and a fourth side (see RegisteredMany) get C_HZ and D_HZ.
constexpr double A_HZ = 1000, B_HZ = 600, C_HZ = 800, D_HZ = 1300;

// What a run needs that may be missing; empty when everything is there.
inline std::string Missing()
{
    struct stat st;
    if (stat(PROGRAM, &st) != 0) return std::string(PROGRAM) + " is not built";
    for (const char* tool : { "nsenter", "jq", "ip" })
        if (!netns::have(tool)) return std::string(tool) + " is not installed";
    if (wstest::Shell(std::string(wstest::Python()) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') ==
        std::string::npos)
        return "python3-websockets is not installed";
    return "";
}

struct Side {
    netns::Host host;
    std::string name, dir, log;
    std::string logFlags = "1";
    // "wss" for a PBX that speaks TLS, and then the file of the authorities
    // trusted (SSL_CERT_FILE: the PBX's own certificate).
    std::string scheme = "ws", trust;
    pid_t pid = -1;
    double hz = 0;  // the tone of its microphone
    ~Side() { wstest::Stop(pid); }

    // Call sound on WAV files: a tone in (lasting seconds), what the far
    // end sent out.
    bool Configure(const std::string& base, const char* n, double hz, unsigned seconds = 60)
    {
        name = n;
        this->hz = hz;
        dir = base + "/" + name;
        mkdir(dir.c_str(), 0700);
        log = dir + "/out.log";
        std::string url = scheme + "://" + PBX_ADDRESS + ":" + PBX_PORT + "/pbx";
        if (!WritePbxRegistration(dir, name, url, PBX_PASSWORD)) return false;
        WriteWav(dir + "/in.wav", 16000, ToneSamples(16000, hz, -20.0, seconds));
        return true;
    }
    bool Start()
    {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<std::string> argv = { "nsenter", "--net=" + host.net(), "env",
                                           "ORDALIS_SERVICE_PASSWORD=" + std::string(SERVICE_PASSWORD),
                                           "ORDALIS_AUDIO_FILES=" + dir + "/in.wav:" + dir + "/out.wav",
                                           "HOME=" + dir, PROGRAM, "--documents=" + dir, "--http=10108",
                                           "--https=10109", "--log-flags=" + logFlags };
        if (!trust.empty()) argv.insert(argv.begin() + 3, "SSL_CERT_FILE=" + trust);
        pid = wstest::Spawn(argv, fd, fd);
        close(fd);
        return pid > 0 && wstest::WaitForText(log, "client ready", pid, 60000);
    }
    // A test's phone ends after ten minutes whatever happens; a soak's
    // (limited false) lives as long as the soak.
    std::string Phone(const std::string& args, bool limited = true) const
    {
        return (limited ? "timeout 600 " : "") + std::string(wstest::Python()) + " " + PHONE +
               " ws://127.0.0.1:10108/signaling " + SERVICE_PASSWORD + " " + args + " --ns " + host.net();
    }
    std::string Out() const { return dir + "/out.wav"; }
};

// The scripted PBX in switch mode in a side's namespace; commands go to its
// stdin.
struct Pbx {
    pid_t pid = -1;
    int in = -1;
    std::string log;
    // The PEM file (certificate and key) of a PBX that speaks TLS.
    std::string tls;
    // The STUN server (H:P) the PBX hands the clients; none when empty.
    // stunSlow: the clients are told to wait longer for it.
    std::string stun;
    bool stunSlow = false;
    // The registrations (hw names, "c,d") handed the STUN server; all
    // when empty.
    std::string stunFor;
    bool Start(const Side& at, const std::string& logPath)
    {
        log = logPath;
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int toPbx[2];
        if (pipe(toPbx) != 0 || fcntl(toPbx[1], F_SETFD, FD_CLOEXEC) != 0) return false;
        pid = wstest::Spawn({ "sh", "-c",
                              "exec nsenter --net=" + at.host.net() + " " + wstest::Python() + " " + PBX_SCRIPT +
                                  " '" + PBX_PASSWORD + "' ordalis-app-session-key1: --switch --host " + PBX_ADDRESS +
                                  " --port " + PBX_PORT + (tls.empty() ? "" : " --tls '" + tls + "'") +
                                  (stun.empty() ? "" : " --stun '" + stun + "'") + (stunSlow ? " --stun-slow" : "") +
                                  (stunFor.empty() ? "" : " --servers-for '" + stunFor + "'") +
                                  " <&" + std::to_string(toPbx[0]) },
                            fd, fd);
        close(fd);
        close(toPbx[0]);
        in = toPbx[1];
        return wstest::WaitForText(log, "READY", pid, 30000);
    }
    // The number of registrations of a side so far.
    int Registrations(const Side& s) const
    {
        return wstest::CountOf(wstest::ReadAll(log),
                               "\"mt\":\"Register\",\"src\":\"registration\",\"hw\":\"" + s.name + "\"");
    }
    bool Registered(const Side& s, int ms = 60000) const
    {
        return wstest::WaitForText(log, "\"mt\":\"Register\",\"src\":\"registration\",\"hw\":\"" + s.name + "\"", pid,
                                   ms);
    }
    bool Command(const std::string& json) const
    {
        std::string line = json + "\n";
        return in >= 0 && write(in, line.data(), line.size()) == ssize_t(line.size());
    }
    // Dies as a crash leaves it: no close frame, no release.
    void Kill()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
        if (in >= 0) close(in);
        in = -1;
    }
    ~Pbx()
    {
        if (in >= 0) close(in);
        wstest::Stop(pid);
    }
};

// A self-signed certificate for the PBX's address written to path (what
// the sides trust, Side::trust), and with its key to path.pem (Pbx::tls).
inline bool WritePbxCertificate(const std::string& path)
{
    int status = -1;
    wstest::Shell(std::string("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 ") +
                      "-subj /CN=" + PBX_ADDRESS + " -addext subjectAltName=IP:" + PBX_ADDRESS + " -keyout '" + path +
                      ".key' -out '" + path + "' 2>/dev/null && cat '" + path + "' '" + path + ".key' > '" + path +
                      ".pem'",
                  &status);
    return status == 0;
}

// The local port of B's (10.84.0.2) established connection to the PBX, 0
// when none.
inline int PbxConnectionPort(const Side& s)
{
    std::string line = wstest::Shell("nsenter --net=" + s.host.net() + " ss -tnH state established dst " +
                                     PBX_ADDRESS + ":" + PBX_PORT + " 2>/dev/null");
    // "0 0 10.84.0.2:PORT 10.84.0.1:10130"
    size_t at = line.find("10.84.0.2:");
    return at == std::string::npos ? 0 : atoi(line.c_str() + at + 10);
}

// A phone (rcc_phone.py with args) on a side's "/signaling", run in the
// background with its stdin on a pipe and its lines in a file. With
// "follow" it follows every call handle and reads its lines below.
struct PhoneProcess {
    pid_t pid = -1;
    int in = -1;
    std::string out;
    // Started and logged in (its "user" line) within ms.
    bool Start(const Side& side, const std::string& args, const std::string& path, int ms, bool limited = true)
    {
        out = path;
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int toPhone[2];
        if (fd < 0 || pipe(toPhone) != 0 || fcntl(toPhone[1], F_SETFD, FD_CLOEXEC) != 0) return false;
        pid = wstest::Spawn({ "sh", "-c", "exec " + side.Phone(args, limited) + " <&" + std::to_string(toPhone[0]) },
                            fd, fd);
        close(fd);
        close(toPhone[0]);
        in = toPhone[1];
        return wstest::WaitForText(out, "user ", pid, ms);
    }
    bool Command(const std::string& line) const
    {
        std::string l = line + "\n";
        return in >= 0 && write(in, l.data(), l.size()) == ssize_t(l.size());
    }
    bool Alive() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    std::string Text() const { return wstest::ReadAll(out); }
    // The words after `word` on the lines that start with it, from offset
    // from on.
    std::vector<std::string> Lines(const std::string& word, size_t from) const
    {
        std::vector<std::string> found;
        std::string text = Text();
        for (size_t at = from; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) break;
            if (text.compare(at, word.size() + 1, word + " ") == 0) {
                std::string rest = text.substr(at + word.size() + 1, end - at - word.size() - 1);
                found.push_back(rest.substr(0, rest.find(' ')));
            }
            at = end + 1;
        }
        return found;
    }
    // Waits for the count of `word` lines after from to reach n.
    bool WaitFor(const std::string& word, size_t from, size_t n, int ms) const
    {
        for (int waited = 0; waited < ms; waited += 20) {
            if (Lines(word, from).size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // The handles first told of since from with anything but the start of
    // a call ("x-setup", "r-setup", or the "sync" of a call taken over): a
    // phone is told nothing of a hidden call, or its whole life.
    std::vector<std::string> StartedMidway(size_t from) const
    {
        std::vector<std::string> midway;
        std::string text = Text();
        for (size_t at = from; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) break;
            std::string line = text.substr(at, end - at);
            if (line.rfind("seen ", 0) == 0) {
                std::string first = line.substr(line.rfind(' ') + 1);
                if (first != "x-setup" && first != "r-setup" && first != "sync") midway.push_back(line);
            }
            at = end + 1;
        }
        return midway;
    }
    // Every handle told of since from has its "del".
    bool AllEnded(size_t from) const
    {
        std::vector<std::string> dels = Lines("del", from);
        for (const std::string& h : Lines("seen", from))
            if (std::find(dels.begin(), dels.end(), h) == dels.end()) return false;
        return true;
    }
    ~PhoneProcess()
    {
        if (in >= 0) close(in);
        wstest::Stop(pid);
    }
};

// A phone that follows every call handle, its steps given 30 s each.
struct FollowPhone : PhoneProcess {
    bool Start(const Side& side, const std::string& path) { return PhoneProcess::Start(side, "follow", path, 30000); }
};

// Waits until bytes more were written to the file.
inline bool Grows(const std::string& path, off_t bytes, int ms)
{
    off_t last = std::max<off_t>(wstest::SizeOf(path), 0), grown = 0;
    for (int waited = 0; waited < ms; waited += 50) {
        off_t now = std::max<off_t>(wstest::SizeOf(path), 0);
        if (now > last) grown += now - last;
        last = now;
        if (grown >= bytes) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The nft command, run in a side's namespace, that drops everything coming
// in on its end of the veth pair (device "va" or "vb"): its link is cut
// until "nft delete table netdev cut".
inline std::string CutCommand(const char* device)
{
    return std::string("nft add table netdev cut && nft add chain netdev cut in \"{ type filter hook ingress device ") +
           device + " priority 0; policy drop; }\"";
}

// How long a file a sound device writes must stay exactly as it is before
// the device counts as stopped. A running device writes 32 kB a second
// (16 kHz, 16 bits) and is never held up that long, even on a loaded
// machine; a stopped one lingers about a second for a quick restart.
constexpr int DEVICE_QUIET_MS = 3000;

// Whether the file a sound device (or a ringer) writes stops changing
// within ms: its size and time stay put for DEVICE_QUIET_MS. Only a device
// that keeps running the whole time fails this, however slowly a loaded
// machine lets it write; a device started anew (the file made again)
// counts as a change.
inline bool StopsGrowing(const std::string& path, int ms)
{
    auto seen = [&path] {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return std::string("none");
        return std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
               "." + std::to_string(st.st_mtim.tv_nsec);
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string last = seen();
    auto since = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        auto now = std::chrono::steady_clock::now();
        std::string state = seen();
        if (state != last) {
            last = state;
            since = now;
        }
        else if (now - since >= std::chrono::milliseconds(DEVICE_QUIET_MS)) return true;
        if (now >= deadline) return false;
    }
}

// Heard: a tone played at this level or above; not heard: below the other.
constexpr double HEARD_DBFS = -40, SILENT_DBFS = -50;

// The program's call-progress tones in the default scheme (ringback, busy
// and call-waiting tones) and its media-lost beeps.
constexpr double PROGRESS_TONE_HZ = 425, MEDIA_LOST_HZ = 620;
// The tone of the digit 5 the person's keys play: 150 ms of its row's
// 770 Hz with its column's 1336 Hz.
constexpr double DIGIT5_ROW_HZ = 770, DIGIT5_COLUMN_HZ = 1336;

// Where each side's record of what it played ends now: the start of what
// LoudestSince looks at.
inline std::vector<off_t> Marks(const std::vector<const Side*>& sides)
{
    std::vector<off_t> from;
    for (const Side* s : sides) from.push_back(std::max<off_t>(wstest::SizeOf(s->Out()), 0));
    return from;
}

// The level of a tone (hz) in each 100 ms of what a side played since the
// offset from (see Marks), in order.
inline std::vector<double> BlockLevels(const Side& s, off_t from, double hz)
{
    std::string data = wstest::ReadAll(s.Out());
    const size_t at = std::max<size_t>(44, size_t(from) & ~size_t(1)), block = 1600;
    std::vector<double> levels;
    for (size_t i = at; i + 2 * block <= data.size(); i += 2 * block)
        levels.push_back(BlockLevel(reinterpret_cast<const int16_t*>(data.data() + i), block, 16000, hz));
    return levels;
}

// The loudest 100 ms of each tone (hz) in what each side played since its
// mark (see Marks): levels[side][tone], -200 for a side that played
// nothing since.
inline std::vector<std::vector<double>> LoudestSince(const std::vector<const Side*>& sides,
                                                     const std::vector<off_t>& from, const std::vector<double>& hz)
{
    std::vector<std::vector<double>> levels;
    for (size_t k = 0; k < sides.size(); k++) {
        levels.emplace_back(hz.size(), -200.0);
        for (size_t t = 0; t < hz.size(); t++)
            for (double l : BlockLevels(*sides[k], from[k], hz[t])) levels[k][t] = std::max(levels[k][t], l);
    }
    return levels;
}

// The loudest 100 ms of a digit's tone in what a side played since the
// offset from: the level of the quieter of its two frequencies (row and
// column) in each 100 ms. A click where a party's voice starts or stops
// spreads over many frequencies at once, but not as loud at both of a
// digit's.
inline double LoudestDigitSince(const Side& s, off_t from, double row, double column)
{
    const std::vector<double> r = BlockLevels(s, from, row), c = BlockLevels(s, from, column);
    double loudest = -200;
    for (size_t i = 0; i < std::min(r.size(), c.size()); i++) loudest = std::max(loudest, std::min(r[i], c[i]));
    return loudest;
}

// The loudest 100 ms of each tone (hz) in what each side played over ms,
// after a moment that lets the change settle: levels[side][tone]. A
// ringback sounds a quarter of the time and the call-waiting beep a
// fiftieth, which the median of ToneLevel would miss. A side whose sound
// device stopped plays nothing new: -200.
inline std::vector<std::vector<double>> Loudest(const std::vector<const Side*>& sides, const std::vector<double>& hz,
                                                int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::vector<off_t> from = Marks(sides);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return LoudestSince(sides, from, hz);
}

inline double Loudest(const Side& s, double hz, int ms)
{
    return Loudest({ &s }, { hz }, ms)[0][0];
}

// The tone of a side's microphone (see StartSides), by its name.
inline double ToneOf(const Side& s)
{
    static const double tones[] = { A_HZ, B_HZ, C_HZ, D_HZ };
    return tones[(s.name[0] - 'a') & 3];
}

// Waits up to ms until the listener plays the talker's tone, listening a
// second at a time. A call is said connected before its sound comes, and
// on a loaded machine seconds before: a fault that strikes in between finds
// no sound to miss, and a check of what the fault does to a talking call
// would check nothing.
inline bool HearsWithin(const Side& listener, const Side& talker, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const off_t from = std::max<off_t>(wstest::SizeOf(listener.Out()), 0);
        if (!Grows(listener.Out(), 32000, int(left.count()))) return false;
        if (ToneLevel(listener.Out(), talker.hz, size_t(from)) >= HEARD_DBFS) return true;
    }
}

// Both sides hear each other, each within ms.
inline bool Talking(const Side& a, const Side& b, int ms)
{
    return HearsWithin(a, b, ms) && HearsWithin(b, a, ms);
}

// Listens to what each side plays over 4 s, from a moment after the change
// settled on: each side must hear just the pairs named in `heard` ("AC": a
// hears c). Empty, or what was heard otherwise.
inline std::string Hears(const std::string& moment, const std::vector<const Side*>& sides,
                         const std::vector<std::string>& heard)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<off_t> from;
    for (const Side* s : sides) from.push_back(std::max<off_t>(wstest::SizeOf(s->Out()), 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    std::string wrong, all;
    for (size_t l = 0; l < sides.size(); l++)
        for (size_t t = 0; t < sides.size(); t++) {
            if (l == t) continue;
            const std::string L(1, char(toupper(sides[l]->name[0]))), T(1, char(toupper(sides[t]->name[0])));
            const double level = ToneLevel(sides[l]->Out(), ToneOf(*sides[t]), size_t(from[l]));
            const bool expected = std::find(heard.begin(), heard.end(), L + T) != heard.end();
            all += " " + L + " hears " + T + " at " + std::to_string(level) + " dBFS;";
            if (expected ? level < HEARD_DBFS : level >= SILENT_DBFS)
                wrong += std::string(expected ? " " : " not ") + L + T;
        }
    if (wrong.empty()) return "";
    return moment + ": wrong for" + wrong + " (" + all + " )\n";
}

// Two sides linked by a veth pair: a at 10.84.0.1 (the PBX's address), b at
// 10.84.0.2. Runs inside netns::run; an error text, "SKIP: ..." or empty.
inline std::string Link(Side& a, Side& b)
{
    if (!a.host.start() || !b.host.start()) return "SKIP: cannot make nested network namespaces";
    std::string cmd = "ip link add va type veth peer name vb && ip link set va netns " + std::to_string(a.host.pid) +
                      " && ip link set vb netns " + std::to_string(b.host.pid);
    if (system(cmd.c_str()) != 0) return "SKIP: cannot make a veth pair";
    if (!a.host.run("ip link set lo up && ip addr add 10.84.0.1/24 dev va && ip link set va up") ||
        !b.host.run("ip link set lo up && ip addr add 10.84.0.2/24 dev vb && ip link set vb up"))
        return "cannot set the addresses up";
    return "";
}

// More than two sides: a bridge in the first side's namespace carries the
// PBX's address; every other side has a veth pair to it, side k (from 0)
// at 10.84.0.(k+1) as b is in a pair. Runs inside netns::run; an error
// text, "SKIP: ..." or empty.
inline std::string LinkMany(const std::vector<Side*>& sides)
{
    for (Side* s : sides)
        if (!s->host.start()) return "SKIP: cannot make nested network namespaces";
    Side& first = *sides[0];
    if (!first.host.run("ip link set lo up && ip link add name pbxbr type bridge && ip addr add " +
                        std::string(PBX_ADDRESS) + "/24 dev pbxbr && ip link set pbxbr up"))
        return "SKIP: cannot make a bridge";
    for (size_t k = 1; k < sides.size(); k++) {
        std::string near = "va" + std::to_string(k), far = "v" + std::to_string(k);
        std::string cmd = "ip link add " + near + " type veth peer name " + far + " && ip link set " + near +
                          " netns " + std::to_string(first.host.pid) + " && ip link set " + far + " netns " +
                          std::to_string(sides[k]->host.pid);
        if (system(cmd.c_str()) != 0) return "SKIP: cannot make a veth pair";
        if (!first.host.run("ip link set " + near + " master pbxbr && ip link set " + near + " up") ||
            !sides[k]->host.run("ip link set lo up && ip addr add 10.84.0." + std::to_string(k + 1) + "/24 dev " + far +
                                " && ip link set " + far + " up"))
            return "cannot set the addresses up";
    }
    return "";
}

// A third side c at 10.84.0.3 on a veth pair of its own to a's namespace
// ("vac" there, "vc" in c's): c reaches the PBX and a, not b. Inside
// netns::run after Link; an error text, "SKIP: ..." or empty.
inline std::string LinkThird(Side& a, Side& c)
{
    if (!c.host.start()) return "SKIP: cannot make nested network namespaces";
    std::string cmd = "ip link add vac type veth peer name vc && ip link set vac netns " + std::to_string(a.host.pid) +
                      " && ip link set vc netns " + std::to_string(c.host.pid);
    if (system(cmd.c_str()) != 0) return "SKIP: cannot make a veth pair";
    if (!a.host.run("ip link set vac up && ip route add 10.84.0.3/32 dev vac") ||
        !c.host.run("ip link set lo up && ip addr add 10.84.0.3/24 dev vc && ip link set vc up"))
        return "cannot set the third side's address up";
    return "";
}

// What a test may choose of how StartRegistered starts a pair.
struct PairStart {
    std::string pbxLog;         // the PBX's log; dir/pbx.log when empty
    std::string logFlags;       // the programs' trace flags; the sides' own when empty
    unsigned microphoneS = 60;  // how long the microphones' tones last
    bool wss = false;           // the PBX link over TLS, the PBX's own certificate trusted
    std::string stun = "";      // the STUN server (H:P) the PBX hands the clients; none when empty
    bool stunSlow = false;      // the clients are told to wait longer for the STUN server
    std::string stunFor = "";   // the registrations (hw names, "c,d") handed the STUN server; all when empty
};

// The PBX started beside the first side, the sides (named a, b, c, d, their
// microphones A_HZ, B_HZ, C_HZ, D_HZ tones) configured, started and
// registered. An error text, or empty.
inline std::string StartSides(const std::vector<Side*>& sides, Pbx& pbx, const std::string& dir,
                              const std::string& pbxLog, const PairStart& how)
{
    static const char* const names[] = { "a", "b", "c", "d" };
    static const double tones[] = { A_HZ, B_HZ, C_HZ, D_HZ };
    if (sides.size() > 4) return "at most four sides";
    pbx.stun = how.stun;
    pbx.stunSlow = how.stunSlow;
    pbx.stunFor = how.stunFor;
    if (!pbx.Start(*sides[0], pbxLog)) return "the PBX did not start:\n" + wstest::ReadAll(pbxLog);
    for (size_t k = 0; k < sides.size(); k++) {
        Side& s = *sides[k];
        if (!how.logFlags.empty()) s.logFlags = how.logFlags;
        if (!s.Configure(dir, names[k], tones[k], how.microphoneS)) return "cannot write the configurations";
    }
    for (Side* s : sides)
        if (!s->Start()) return "program " + s->name + " did not get ready:\n" + wstest::ReadAll(s->log);
    for (Side* s : sides)
        if (!pbx.Registered(*s)) return "no registration from " + s->name + ":\n" + wstest::ReadAll(pbx.log);
    return "";
}

// The PBX started beside a, the sides configured (a's microphone an A_HZ
// tone, b's B_HZ), started and registered: inside netns::run after Link.
// An error text, or empty.
inline std::string StartRegistered(Side& a, Side& b, Pbx& pbx, const std::string& dir, const PairStart& how = {})
{
    const std::string pbxLog = how.pbxLog.empty() ? dir + "/pbx.log" : how.pbxLog;
    if (how.wss) {
        const std::string cert = dir + "/pbx-cert.pem";
        if (!WritePbxCertificate(cert)) return "cannot make the PBX's certificate";
        pbx.tls = cert + ".pem";
        a.scheme = b.scheme = "wss";
        a.trust = b.trust = cert;
    }
    return StartSides({ &a, &b }, pbx, dir, pbxLog, how);
}

// The third side c (its microphone a C_HZ tone) configured as a is, started
// and registered at the PBX, which runs beside a: after StartRegistered.
inline std::string StartThird(const Side& a, Side& c, const Pbx& pbx, const std::string& dir,
                              const PairStart& how = {})
{
    c.scheme = a.scheme;
    c.trust = a.trust;
    c.logFlags = a.logFlags;
    if (!c.Configure(dir, "c", C_HZ, how.microphoneS)) return "cannot write C's configuration";
    if (!c.Start()) return "program C did not get ready:\n" + wstest::ReadAll(c.log);
    if (!pbx.Registered(c)) return "no registration from c:\n" + wstest::ReadAll(pbx.log);
    return "";
}

// body(a, b) in network namespaces of the test's own, with the two sides
// (of a test's own kind of Side, if it has one) linked (see Link): what it
// answers, or why they could not be linked.
template <typename S = Side, typename Body>
std::string Linked(Body body)
{
    return netns::run("true", [&]() -> std::string {
        S a, b;
        std::string linked = Link(a, b);
        if (!linked.empty()) return linked;
        return body(a, b);
    });
}

// body(a, b, pbx) with the sides linked (see Linked), the PBX started and
// both registered at it (see StartRegistered, as how asks): what it
// answers, or why they could not be.
template <typename Body>
std::string Registered(const std::string& dir, const PairStart& how, Body body)
{
    return Linked([&](Side& a, Side& b) -> std::string {
        Pbx pbx;
        std::string started = StartRegistered(a, b, pbx, dir, how);
        if (!started.empty()) return started;
        return body(a, b, pbx);
    });
}

// body(sides, pbx) with n sides (two to four) linked (see LinkMany), the
// PBX started beside the first and every side registered at it (see
// StartSides): what it answers, or why they could not be.
template <typename Body>
std::string RegisteredMany(const std::string& dir, size_t n, const PairStart& how, Body body)
{
    return netns::run("true", [&]() -> std::string {
        std::vector<Side> owned(n);
        std::vector<Side*> sides;
        for (Side& s : owned) sides.push_back(&s);
        std::string linked = LinkMany(sides);
        if (!linked.empty()) return linked;
        Pbx pbx;
        std::string started = StartSides(sides, pbx, dir, how.pbxLog.empty() ? dir + "/pbx.log" : how.pbxLog, how);
        if (!started.empty()) return started;
        return body(sides, pbx);
    });
}

template <typename Body>
std::string Registered(const std::string& dir, Body body)
{
    return Registered(dir, PairStart{}, body);
}

// body(a, b, c, pbx) with three sides, each in a namespace of its own (b and
// c linked to a's, see LinkThird), the PBX beside a and all three
// registered at it: what it answers, or why they could not be.
template <typename Body>
std::string RegisteredThree(const std::string& dir, const PairStart& how, Body body)
{
    return Linked([&](Side& a, Side& b) -> std::string {
        Side c;
        std::string linked = LinkThird(a, c);
        if (!linked.empty()) return linked;
        Pbx pbx;
        std::string started = StartRegistered(a, b, pbx, dir, how);
        if (started.empty()) started = StartThird(a, c, pbx, dir, how);
        if (!started.empty()) return started;
        return body(a, b, c, pbx);
    });
}

}  // namespace pbxpair
