// Call set-up through the PBX: two of our programs in two network
// namespaces joined by a veth pair, both registered at the scripted PBX in
// switch mode (tests/signaling/fake_pbx.py), STUN and TURN from one coturn.
// A phone on A's remote call control (tests/client/rcc_phone.py) dials B,
// B's phone answers each call at once; the figure is the time from the
// dial ("UserCall") to the caller's connected report ("CallInfo" "r-conn"),
// averaged over 20 calls a round, ICE and DTLS-SRTP on both sides. The
// anchor: two baresip (baresip-core, aufile source, G.711, ICE with the
// same coturn, DTLS-SRTP) in the same namespaces calling each other
// directly, the caller driven through ctrl_tcp from "dial" to
// CALL_ESTABLISHED, the callee answering at once. Ours takes one more hop:
// the PBX. Lower is better.
//
//   scripts/bench bench_call_setup
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_compare.h"
#include "tests/media/netns.h"

namespace {

// Times call set-up on both sides in one pair of namespaces. Run brings everything up in order of
// need, mostly waiting for a text in a log before the next step, then hands two round functions to
// BenchRounds: OursRound starts a phone process and reads figures from its output, BaresipRound
// drives baresip over a control connection that stays open across rounds. Both return a mean in
// milliseconds, or BenchFail's -1, which ends the comparison. Configurations, tones and logs live
// in one temporary directory that main makes and removes.
constexpr int CALLS = 20;
const char SERVICE_PASSWORD[] = "a-bench-password";
const char PBX_PASSWORD[] = "pbx password";
const char ADDRESS_A[] = "10.84.0.1";
const char ADDRESS_B[] = "10.84.0.2";
const char PBX_PORT[] = "10130";
const uint16_t CTRL_PORT = 4444;
// Limit for one poll in CtrlTcp::Next, not for a whole call: each chunk of bytes that arrives
// starts it afresh, so an Await that passes over other events can last longer.
const int CTRL_TIMEOUT_MS = 30000;

// A file that cannot be opened reads as empty, so WaitForText can poll a log that its process has
// not created yet.
std::string Slurp(const std::string& path)
{
    std::string s;
    if (FILE* f = fopen(path.c_str(), "r")) {
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof(b), f)) > 0) s.append(b, n);
        fclose(f);
    }
    return s;
}

bool WriteFile(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return true;
}

// Reads the whole file again every 20 ms, so text written before the call counts too. Gives up
// after `seconds`, or as soon as process `pid` has ended; a pid of 0 or less skips that check.
bool WaitForText(const std::string& path, const std::string& text, pid_t pid, double seconds)
{
    for (double start = BenchNow(); BenchNow() - start < seconds;) {
        // The text is looked for before the exit check, so a process seen to have printed it
        // counts as success even if it has ended since.
        if (Slurp(path).find(text) != std::string::npos) return true;
        int status;
        if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) return false;
        usleep(20000);
    }
    return false;
}

// A 16 kHz (ours) or 8 kHz (baresip) mono WAV of a tone.
bool WriteTone(const std::string& path, unsigned rate)
{
    // 30 seconds of samples. At 8000 Hz that is 240000 samples, so the data chunk is 480000 bytes
    // and the RIFF size below 480036: the 44 header bytes less the 8 of the tag and the size
    // itself, plus the data.
    unsigned n = rate * 30;
    std::string h = "RIFF";
    auto u32 = [&](uint32_t v) { h.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { h.append(reinterpret_cast<const char*>(&v), 2); };
    u32(36 + n * 2);
    h += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    h += "data";
    u32(n * 2);
    // At 8000 Hz one period of the 1000 Hz tone is 8 samples: i = 2 gives sin(pi/2), so 3000. The
    // cast goes through int16_t first so that negative samples keep their two's complement bits.
    for (unsigned i = 0; i < n; i++) u16(uint16_t(int16_t(3000 * std::sin(2 * M_PI * 1000.0 * i / rate))));
    return WriteFile(path, h);
}

// One running instance of our program inside a namespace. The host is borrowed and must outlive
// this object; Run declares its hosts first, so the processes are stopped before the hosts are
// destroyed.
struct Program {
    Program(netns::Host* host, const char* name) : host(host), name(name) {}
    netns::Host* host;
    std::string name, dir;
    pid_t pid = -1;
    bool Start(const std::string& base)
    {
        dir = base + "/" + name;
        mkdir(dir.c_str(), 0700);
        std::string url = std::string("ws://") + ADDRESS_A + ":" + PBX_PORT + "/pbx";
        // The name serves as both the user and the "Hw" value; Run later looks for the latter in
        // the PBX log to see that this program has registered.
        std::string config = "{\"localStorage\":{\"SignalingServiceUrl\":\"" + url +
                             "\",\"SignalingServiceApp\":\"phoneapp\",\"SignalingServiceUsr\":\"" + name +
                             "\",\"SignalingServicePwd\":\"" + PBX_PASSWORD +
                             "\",\"SignalingServiceDomain\":\"example.com\",\"SignalingServiceHw\":\"" + name + "\"}}";
        if (!WriteFile(dir + "/config.json", config) || !WriteTone(dir + "/in.wav", 16000)) return false;
        // Only the network namespace is switched: both programs can listen on the same ports 10108
        // and 10109, while their files share one file system and need separate directories.
        pid = netns::spawn({ "nsenter", "--net=" + host->net(), "env",
                             "ORDALIS_SERVICE_PASSWORD=" + std::string(SERVICE_PASSWORD),
                             "ORDALIS_AUDIO_FILES=" + dir + "/in.wav:/dev/null", ORDALIS_PROGRAM,
                             "--documents=" + dir, "--http=10108", "--https=10109" },
                           dir + "/out.log");
        // The start address: printed once the client is ready, whatever the
        // log flags let through to the terminal.
        return pid > 0 && WaitForText(dir + "/out.log", "ordalis: open http", pid, 60);
    }
    // Builds the command line of a phone. The loopback URL is the same for A and B, so the
    // namespace given with --ns is what tells the two programs apart.
    std::vector<std::string> Phone(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv = { "/usr/bin/python3", ORDALIS_SOURCE_DIR "/tests/client/rcc_phone.py",
                                          "ws://127.0.0.1:10108/signaling", SERVICE_PASSWORD };
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), { "--ns", host->net() });
        return argv;
    }
    ~Program() { netns::stop(pid); }
};

// One round of ours: A's phone dials B 20 times; the mean set-up in ms.
double OursRound(const Program& a, const std::string& dir)
{
    static int round = 0;
    // A new output file for each round, so that figures from an earlier round are not counted
    // again.
    std::string out = dir + "/dial" + std::to_string(++round) + ".out";
    pid_t phone = netns::spawn(a.Phone({ "dial", "b", "--calls", std::to_string(CALLS), "--hold", "0" }), out);
    // -1 does not read as a normal exit, so a phone still running after the 300 seconds takes the
    // failure branch below like one that exited with an error.
    int status = -1;
    for (double start = BenchNow(); BenchNow() - start < 300;) {
        if (waitpid(phone, &status, WNOHANG) == phone) break;
        usleep(50000);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        netns::stop(phone, SIGKILL);
        return BenchFail("our calls failed: " + Slurp(out).substr(0, 400));
    }
    double total = 0;
    int count = 0;
    std::string text = Slurp(out);
    // The label is 9 characters long; the word after it is skipped and the number behind the next
    // space is taken. "setup-ms 3 41.5" adds 41.5.
    for (size_t at = text.find("setup-ms "); at != std::string::npos; at = text.find("setup-ms ", at + 1)) {
        size_t value = text.find(' ', at + 9);
        total += atof(text.c_str() + value + 1);
        count++;
    }
    // A mean over fewer calls would not compare with the anchor's, so a missing or surplus figure
    // fails the round.
    if (count != CALLS) return BenchFail("our phone reported " + std::to_string(count) + " calls");
    return total / count;
}

// baresip as its users run it without a sound device: aufile source, G.711,
// ICE with the coturn as STUN/TURN server, DTLS-SRTP; the callee answers at
// once; the caller takes commands on ctrl_tcp.
bool BaresipConfig(const std::string& dir, const char* address, const char* interface, bool caller,
                   const std::string& tone)
{
    mkdir(dir.c_str(), 0700);
    // SIP listens on the namespace's own veth address, so the two baresip can share port 5060. The
    // callee's address is the one BaresipRound dials.
    std::string config = "poll_method\t\tepoll\n"
                         "sip_listen\t\t" + std::string(address) + ":5060\n"
                         "sip_transports\t\tudp\n"
                         "audio_source\t\taufile," + tone + "\n"
                         "audio_player\t\taufile,/dev/null\n"
                         "audio_alert\t\taufile,/dev/null\n"
                         "module_path\t\t/usr/lib/baresip/modules\n"
                         "module\t\t\taufile.so\n"
                         "module\t\t\tg711.so\n"
                         "module\t\t\tice.so\n"
                         "module\t\t\tdtls_srtp.so\n"
                         "module_app\t\taccount.so\n"
                         "module_app\t\tmenu.so\n"
                         "net_interface\t\t" + std::string(interface) + "\n";
    // The control port is bound to loopback and can be reached only from inside A's namespace,
    // which is why Run enters it before connecting.
    if (caller) config += "module_app\t\tctrl_tcp.so\nctrl_tcp_listen\t\t127.0.0.1:" + std::to_string(CTRL_PORT) + "\n";
    // regint=0 turns registration off: the calls go straight from one address to the other. Only
    // the callee gets answermode=auto.
    std::string account = "<sip:user@" + std::string(address) + ">;regint=0;" + (caller ? "" : "answermode=auto;") +
                          "audio_codecs=PCMU;mediaenc=dtls_srtp;medianat=ice;stunserver=turn:" + ADDRESS_A +
                          ":3478;stunuser=" + netns::Coturn::USER + ";stunpass=" + netns::Coturn::PASSWORD + "\n";
    return WriteFile(dir + "/config", config) && WriteFile(dir + "/accounts", account) &&
           WriteFile(dir + "/contacts", "");
}

// Client for baresip's control port, where each message is a netstring: the length in decimal, a
// colon, the JSON, a comma. Connect must succeed before the other methods are used. Bytes beyond
// the current message stay in `buffer` for the next call, so events that arrive together are not
// lost between two Awaits.
class CtrlTcp {
public:
    // Up to 200 tries 50 ms apart, about 10 seconds for baresip to start listening. Each try takes
    // a new socket, since one whose connect failed cannot be relied on for another.
    bool Connect()
    {
        for (int i = 0; i < 200; i++) {
            fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(CTRL_PORT);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return true;
            close(fd);
            fd = -1;
            usleep(50000);
        }
        return false;
    }
    ~CtrlTcp()
    {
        if (fd >= 0) close(fd);
    }
    bool Send(const std::string& json)
    {
        // The hangup command is 32 bytes long and goes out as "32:{...},".
        std::string s = std::to_string(json.size()) + ":" + json + ",";
        return write(fd, s.data(), s.size()) == ssize_t(s.size());
    }
    // Returns the next whole message without its framing. An empty string means a timeout, a
    // closed connection or an error, so callers treat it as the end.
    std::string Next()
    {
        for (;;) {
            size_t colon = buffer.find(':');
            if (colon != std::string::npos) {
                size_t n = strtoul(buffer.c_str(), nullptr, 10);
                // Waits for the trailing comma as well: "5:hello," has its colon at 1 and is
                // complete at 1 + 1 + 5 + 1 = 8 bytes. With fewer, the loop reads more and parses
                // the length again.
                if (buffer.size() >= colon + 1 + n + 1) {
                    std::string m = buffer.substr(colon + 1, n);
                    buffer.erase(0, colon + 1 + n + 1);
                    return m;
                }
            }
            // A baresip that stopped answering ends the round, not the benchmark.
            pollfd p = { fd, POLLIN, 0 };
            if (poll(&p, 1, CTRL_TIMEOUT_MS) != 1) return std::string();
            char b[4096];
            ssize_t got = read(fd, b, sizeof(b));
            if (got <= 0) return std::string();
            buffer.append(b, size_t(got));
        }
    }
    // Waits for an event of that type; false when the call closed first,
    // baresip refused the command or said nothing for CTRL_TIMEOUT_MS.
    bool Await(const char* type)
    {
        // Matched as plain text, so it depends on JSON written without spaces around the colon.
        std::string want = std::string("\"type\":\"") + type + "\"";
        for (;;) {
            std::string m = Next();
            if (m.empty()) return false;
            // The wanted type is tested before CALL_CLOSED, so that Await("CALL_CLOSED") succeeds
            // on the event that ends every other wait.
            if (m.find(want) != std::string::npos) return true;
            if (m.find("\"type\":\"CALL_CLOSED\"") != std::string::npos) return false;
            // A response with "ok":true is passed over: it only acknowledges the command, and the
            // event is still to come.
            if (m.find("\"response\":true") != std::string::npos && m.find("\"ok\":false") != std::string::npos)
                return false;
        }
    }
    int fd = -1;
    std::string buffer;
};

double BaresipRound(CtrlTcp* ctrl)
{
    std::string dial = std::string(R"({"command":"dial","params":"sip:user@)") + ADDRESS_B + R"(","token":"d"})";
    double total = 0;
    for (int i = 0; i < CALLS; i++) {
        // The clock starts before the command is sent, so the trip over the control connection is
        // part of the figure.
        double start = BenchNow();
        if (!ctrl->Send(dial) || !ctrl->Await("CALL_ESTABLISHED"))
            return BenchFail("baresip call " + std::to_string(i) + " was not established");
        total += (BenchNow() - start) * 1000;
        // Hanging up is outside the timed part, but it is waited for: the next dial then starts
        // with this call gone and its CALL_CLOSED already consumed, which would otherwise end the
        // next Await early.
        if (!ctrl->Send(R"({"command":"hangup","token":"h"})") || !ctrl->Await("CALL_CLOSED"))
            return BenchFail("baresip call " + std::to_string(i) + " did not close");
    }
    return total / CALLS;
}

// Returns an empty string once the comparison has been run, else the reason it could not be. A
// side that fails during the rounds is not reported here but counted by BenchRounds and shows in
// Finish. Locals are destroyed in reverse order, so the programs go before the PBX, and the PBX
// before coturn and the hosts.
std::string Run(BenchRounds* bench, const std::string& dir)
{
    netns::Host hostA, hostB;
    if (!hostA.start() || !hostB.start()) return "cannot make the namespaces";
    // The pair is made in the current namespace, then each end is moved to the namespace of its
    // host's process.
    std::string cmd = "ip link add va type veth peer name vb && ip link set va netns " + std::to_string(hostA.pid) +
                      " && ip link set vb netns " + std::to_string(hostB.pid);
    if (system(cmd.c_str()) != 0) return "cannot make a veth pair";
    // Loopback has to be up as well: the phones and the control connection use 127.0.0.1. The
    // shared /24 lets the two ends reach each other without a route or gateway.
    if (!hostA.run(std::string("ip link set lo up && ip addr add ") + ADDRESS_A + "/24 dev va && ip link set va up") ||
        !hostB.run(std::string("ip link set lo up && ip addr add ") + ADDRESS_B + "/24 dev vb && ip link set vb up"))
        return "cannot set the addresses up";
    netns::Coturn coturn;
    if (!coturn.start(dir, ADDRESS_A, 3478, hostA.pid)) return "coturn did not start: " + coturn.logText();
    std::string turn = std::string(ADDRESS_A) + ":3478";
    // The PBX, its stdin held open by a pipe of ours.
    int in[2];
    if (pipe(in) != 0) return "pipe failed";
    // Without this flag the PBX and the programs spawned later would inherit copies of the write
    // end, and closing ours would no longer give the PBX end of file on its stdin.
    fcntl(in[1], F_SETFD, FD_CLOEXEC);
    std::string pbxLog = dir + "/pbx.log";
    pid_t pbx = fork();
    if (pbx == 0) {
        dup2(in[0], 0);
        int log = open(pbxLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Both outputs go to the file that WaitForText polls, for READY and later for the
        // registrations.
        dup2(log, 1);
        dup2(log, 2);
        execlp("nsenter", "nsenter", ("--net=" + hostA.net()).c_str(), "/usr/bin/python3",
               ORDALIS_SOURCE_DIR "/tests/signaling/fake_pbx.py", PBX_PASSWORD, "ordalis-app-session-key1:",
               "--switch", "--host", ADDRESS_A, "--port", PBX_PORT, "--stun", turn.c_str(), "--turn", turn.c_str(),
               "--turn-user", netns::Coturn::USER, "--turn-pwd", netns::Coturn::PASSWORD, (char*)nullptr);
        // Reached only when exec fails. _exit leaves without running the destructors of the
        // objects copied by fork, which belong to the parent.
        _exit(127);
    }
    close(in[0]);
    // Ends the PBX on every return path from here on: its stdin is closed first, then the process
    // is stopped.
    struct End {
        pid_t pid;
        int fd;
        ~End()
        {
            close(fd);
            netns::stop(pid);
        }
    } pbxEnd{ pbx, in[1] };
    if (!WaitForText(pbxLog, "READY", pbx, 30)) return "the PBX did not start: " + Slurp(pbxLog);
    Program a(&hostA, "a"), b(&hostB, "b");
    if (!a.Start(dir)) return "program A did not start: " + Slurp(a.dir + "/out.log").substr(0, 2000);
    if (!b.Start(dir)) return "program B did not start: " + Slurp(b.dir + "/out.log").substr(0, 2000);
    // A program that has printed its start address may not be registered yet, so the PBX log is
    // asked for both before anything is dialled.
    for (const char* hw : { "a", "b" })
        if (!WaitForText(pbxLog, std::string("\"hw\":\"") + hw + "\"", pbx, 60)) return "no registration";
    // Started once and left running through all the rounds; "user " in its output shows that it is
    // ready before A's first dial.
    pid_t answering = netns::spawn(b.Phone({ "answer", "--calls", "0" }), dir + "/answer.out");
    if (!WaitForText(dir + "/answer.out", "user ", answering, 60))
        return "B's phone got no user: " + Slurp(dir + "/answer.out");

    // The anchor's two baresip, the caller's control reached inside A.
    std::string tone = dir + "/tone8k.wav";
    // 8000 Hz is the rate of G.711. BaresipConfig also makes the directories that the logs of the
    // two spawns below go into, so it has to come first.
    if (!WriteTone(tone, 8000) || !BaresipConfig(dir + "/bs-a", ADDRESS_A, "va", true, tone) ||
        !BaresipConfig(dir + "/bs-b", ADDRESS_B, "vb", false, tone))
        return "cannot write baresip's configuration";
    pid_t bsB = netns::spawn({ "nsenter", "--net=" + hostB.net(), "baresip", "-f", dir + "/bs-b" }, dir + "/bs-b/log");
    pid_t bsA = netns::spawn({ "nsenter", "--net=" + hostA.net(), "baresip", "-f", dir + "/bs-a" }, dir + "/bs-a/log");
    // Moves this process itself, and nothing here moves it back, so the set-up made from outside
    // has to be finished by now.
    if (!hostA.enter()) return "cannot enter A's namespace";
    CtrlTcp ctrl;
    std::string failed;
    // Kept in a string instead of returned, because the three processes stopped at the end have no
    // guard object: this path has to reach those stops too.
    if (!ctrl.Connect()) failed = "baresip's ctrl_tcp did not come up: " + Slurp(dir + "/bs-a/log").substr(0, 600);
    if (failed.empty()) {
        bench->Note("work: " + std::to_string(CALLS) +
                    " calls a round, one at a time, from the dial to the caller's connected report, the callee "
                    "answering at once; ICE (coturn for STUN and TURN) and DTLS-SRTP on both sides");
        // The rounds run inside this call, so capturing locals by reference holds. The 1.2 is a
        // limit on the median ratio: 60 ms against 50 ms still meets it.
        bench->Compare("call set-up", "ms", BENCH_LOWER_IS_BETTER, [&] { return OursRound(a, dir); },
                       { { "two baresip (aufile, G.711, ICE with the same coturn, DTLS-SRTP), direct: dial to "
                           "CALL_ESTABLISHED",
                           [&] { return BaresipRound(&ctrl); }, 1.2 } });
        bench->Note("target: ours at most 1.2x baresip (one more hop: the PBX)");
    }
    netns::stop(answering);
    netns::stop(bsA);
    netns::stop(bsB);
    return failed;
}

}  // namespace

int main(int argc, char** argv)
{
    // Comes first because a wrong argument exits here with status 2, before anything has been
    // created.
    BenchRounds bench("bench_call_setup", argc, argv);
    for (const char* tool : { "baresip", "turnserver", "nsenter", "python3" })
        if (!netns::have(tool)) {
            fprintf(stderr, "bench_call_setup: %s is not installed (baresip-core, coturn, util-linux, python3)\n",
                    tool);
            return 1;
        }
    // An array and not a pointer to a literal, since mkdtemp writes the final name over the X's.
    char dir[] = "/tmp/bench_call_setup.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string result = netns::run("true", [&]() -> std::string {
        std::string failed = Run(&bench, dir);
        if (!failed.empty()) return failed;
        // The summary is printed only when Run got through; a set-up failure goes straight to the
        // message on stderr.
        return bench.Finish() == 0 ? std::string() : std::string("a comparison failed");
    });
    // The directory goes on failure too, logs included; what stays of them is the excerpt quoted
    // in the error text.
    if (system((std::string("rm -rf ") + dir).c_str()) != 0) {
    }
    if (!result.empty()) {
        fprintf(stderr, "bench_call_setup: %s\n", result.c_str());
        return 1;
    }
    return 0;
}
