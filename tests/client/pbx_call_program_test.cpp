// A call between two programs through the PBX, as two people make it: each
// program runs in a network namespace of its own (a veth pair between
// them) and registers at the scripted PBX in switch mode with the
// SignalingService* settings put into its config.json (jq). A phone on A's
// remote call control (rcc_phone.py on "/signaling") dials B's number, the
// one on B answers when it rings; each side's played sound holds the
// other's tone; the hang-up stops the sound devices on both. Once with the
// WAV file device, once with the ALSA default device on alsa-lib's file
// plugin.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/pbx_registration.h"
#include "tests/client/wav_tone.h"
#include "tests/media/netns.h"
#include "tests/webserver/server_process.h"
#include "tests/test_paths.h"

namespace {

using wstest::WaitForText;
using wstest::SizeOf;

const char* const PROGRAM = testpaths::Built("/ordalis");
const char* const PBX = testpaths::Source("/tests/signaling/fake_pbx.py");
const char* const PHONE = testpaths::Source("/tests/client/rcc_phone.py");
const char SERVICE_PASSWORD[] = "a-call-password-for-tests";
const char PBX_PASSWORD[] = "pbx password";
const char PBX_ADDRESS[] = "10.83.0.1";
const char PBX_PORT[] = "10130";

// FILES: ORDALIS_AUDIO_FILES; ALSA: the ALSA default device on alsa-lib's
// file plugin; NONE: no sound device at all (the default card is not there).
enum class Sound { FILES, ALSA, NONE };

struct Side {
    netns::Host host;
    std::string name, dir, log, out;
    std::string pbx = PBX_ADDRESS;
    std::vector<std::string> logFlags = { "--log-flags=1" };
    double hz = 0;
    pid_t pid = -1;
    ~Side() { wstest::Stop(pid); }

    bool Configure(const std::string& base, const char* n, double tone, Sound sound)
    {
        name = n;
        hz = tone;
        dir = base + "/" + name;
        mkdir(dir.c_str(), 0700);
        log = dir + "/out.log";
        // The registration's settings, as a settings page would leave them.
        std::string url = std::string("ws://") + pbx + ":" + PBX_PORT + "/pbx";
        if (!WritePbxRegistration(dir, name, url, PBX_PASSWORD)) return false;
        if (sound == Sound::FILES) {
            WriteWav(dir + "/in.wav", 16000, ToneSamples(16000, hz, -20.0, 60));
            out = dir + "/out.wav";
            return true;
        }
        if (sound == Sound::NONE) {
            // alsa-lib's own configuration, with a default card that is not
            // there: as on a machine without a sound card, whatever this
            // one has.
            FILE* f = fopen((dir + "/.asoundrc").c_str(), "w");
            if (!f) return false;
            fputs("defaults.pcm.card 99\ndefaults.ctl.card 99\n", f);
            fclose(f);
            return true;
        }
        // The default PCM is files: captured samples come from in.raw,
        // played ones go to a WAV file named after its rate.
        WriteSamples(dir + "/in.raw", "", ToneSamples(16000, hz, -20.0, 60));
        FILE* f = fopen((dir + "/.asoundrc").c_str(), "w");
        if (!f) return false;
        fprintf(f,
                "pcm.!default { type asym\n"
                "  playback.pcm { type file slave.pcm \"null\" file \"%s/played-%%r.wav\" format \"wav\" }\n"
                "  capture.pcm { type file slave.pcm \"null\" file \"/dev/null\" infile \"%s/in.raw\" "
                "format \"raw\" } }\n",
                dir.c_str(), dir.c_str());
        fclose(f);
        return true;
    }
    bool Start(Sound sound)
    {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<std::string> env = { "env", "-u", "ORDALIS_AUDIO_FILES", "-u", "ALSA_CONFIG_PATH",
                                         "ORDALIS_SERVICE_PASSWORD=" + std::string(SERVICE_PASSWORD) };
        if (sound == Sound::FILES) env.push_back("ORDALIS_AUDIO_FILES=" + dir + "/in.wav:" + out);
        else env.push_back("HOME=" + dir);
        std::vector<std::string> argv = { "nsenter", "--net=" + host.net() };
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), { PROGRAM, "--documents=" + dir, "--http=10108", "--https=10109" });
        argv.insert(argv.end(), logFlags.begin(), logFlags.end());
        pid = wstest::Spawn(argv, fd, fd);
        close(fd);
        // The start address is printed once the client is ready, whatever
        // the log flags.
        return pid > 0 && WaitForText(log, "ordalis: open ", pid, 60000);
    }
    // The played sound: the WAV file device's file, or the ALSA file
    // plugin's playback file (its name carries the rate the call used).
    std::string Played()
    {
        if (!out.empty()) return out;
        std::string found = wstest::Shell("ls " + dir + "/played-*.wav 2>/dev/null | head -1");
        while (!found.empty() && found.back() == '\n') found.pop_back();
        return found;
    }
    std::string Phone(const std::string& args) const
    {
        return "timeout 240 " + std::string(wstest::Python()) + " " + PHONE + " ws://127.0.0.1:10108/signaling " +
               SERVICE_PASSWORD + " " + args + " --ns " + host.net();
    }
};

// The PBX on A's side of a veth pair and a program on each side,
// registered. Start answers "" or why not ("SKIP: ..." when the host cannot).
struct TwoPrograms {
    Side a, b;
    std::string dir, pbxLog;
    pid_t pbx = -1;
    int toPbx = -1;
    ~TwoPrograms()
    {
        if (toPbx >= 0) close(toPbx);
        wstest::Stop(pbx);
    }
    std::string Start(const std::string& base, Sound sound)
    {
        dir = base;
        if (!a.host.start() || !b.host.start()) return std::string("SKIP: cannot make nested network namespaces");
        std::string cmd = "ip link add va type veth peer name vb && ip link set va netns " + std::to_string(a.host.pid) +
                          " && ip link set vb netns " + std::to_string(b.host.pid);
        if (system(cmd.c_str()) != 0) return std::string("SKIP: cannot make a veth pair");
        if (!a.host.run("ip link set lo up && ip addr add 10.83.0.1/24 dev va && ip link set va up") ||
            !b.host.run("ip link set lo up && ip addr add 10.83.0.2/24 dev vb && ip link set vb up"))
            return std::string("cannot set the addresses up");
        pbxLog = dir + "/pbx.log";
        int fd = open(pbxLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int pipeEnds[2];
        // Its commands come on stdin; the end it ends on stays with this process.
        if (pipe(pipeEnds) != 0 || fcntl(pipeEnds[1], F_SETFD, FD_CLOEXEC) != 0) return std::string("pipe failed");
        pbx = wstest::Spawn({ "sh", "-c",
                              "exec nsenter --net=" + a.host.net() + " " + wstest::Python() + " " + PBX + " '" +
                                  PBX_PASSWORD + "' ordalis-app-session-key1: --switch --host " + PBX_ADDRESS +
                                  " --port " + PBX_PORT + " <&" + std::to_string(pipeEnds[0]) },
                            fd, fd);
        close(fd);
        close(pipeEnds[0]);
        toPbx = pipeEnds[1];
        if (!WaitForText(pbxLog, "READY", pbx, 30000)) return "the PBX did not start:\n" + wstest::ReadAll(pbxLog);
        if (!a.Configure(dir, "a", 1000, sound) || !b.Configure(dir, "b", 600, sound))
            return std::string("cannot write the configurations");
        if (!a.Start(sound)) return "program A did not get ready:\n" + wstest::ReadAll(a.log);
        if (!b.Start(sound)) return "program B did not get ready:\n" + wstest::ReadAll(b.log);
        for (Side* s : { &a, &b })
            if (!WaitForText(pbxLog, "\"mt\":\"Register\",\"src\":\"registration\",\"hw\":\"" + s->name + "\"", pbx,
                             60000))
                return "no registration from " + s->name + ":\n" + wstest::ReadAll(pbxLog) + wstest::ReadAll(s->log);
        return "";
    }
    std::string Logs()
    {
        return "\n--- A\n" + wstest::ReadAll(a.log).substr(0, 6000) + "\n--- B\n" + wstest::ReadAll(b.log).substr(0, 6000);
    }
};

// The first words of each line, for comparing what a phone said.
std::string FirstWords(const std::string& text)
{
    std::string words;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        words += text.substr(at, text.find(' ', at) < end ? text.find(' ', at) - at : end - at) + " ";
        at = end + 1;
    }
    return words;
}

// The line of text that starts with word, "" when none.
std::string LineOf(const std::string& text, const std::string& word)
{
    size_t at = text.compare(0, word.size(), word) == 0 ? 0 : text.find("\n" + word);
    if (at == std::string::npos) return "";
    if (at) at++;
    return text.substr(at, text.find('\n', at) - at);
}

// The devices stop with the hang-up: the played files stop growing.
std::string DevicesStopped(Side& a, Side& b)
{
    std::string playedA = a.Played(), playedB = b.Played();
    off_t sizeA = -1, sizeB = -1;
    for (int i = 0; i < 100; i++) {
        sizeA = SizeOf(playedA);
        sizeB = SizeOf(playedB);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (SizeOf(playedA) == sizeA && SizeOf(playedB) == sizeB) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    return SizeOf(playedA) != sizeA || SizeOf(playedB) != sizeB ? "a device still plays; " : "";
}

// The played sound of a WAV file from byte from on, as a WAV file of its own.
std::string PlayedSince(const std::string& played, off_t from, const std::string& to)
{
    std::string data = wstest::ReadAll(played);
    if (data.size() < 44) return played;
    size_t at = std::max<size_t>(44, size_t(from) & ~size_t(1));
    std::string out = data.substr(0, 44) + (at < data.size() ? data.substr(at) : std::string());
    FILE* f = fopen(to.c_str(), "wb");
    if (!f) return played;
    fwrite(out.data(), 1, out.size(), f);
    fclose(f);
    return to;
}

class PbxCall : public ::testing::TestWithParam<Sound> {};

bool Prerequisites(Sound sound, std::string* skip)
{
    struct stat st;
    if (!netns::have("nsenter")) *skip = "nsenter is not installed";
    else if (!netns::have("jq")) *skip = "jq is not installed";
    else if (wstest::Shell(std::string(wstest::Python()) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') ==
             std::string::npos)
        *skip = "python3-websockets is not installed";
    else if (sound != Sound::FILES && stat("/usr/share/alsa/alsa.conf", &st) != 0)
        *skip = "alsa-lib's configuration (and its file plugin) is not installed";
    return skip->empty();
}

TEST_P(PbxCall, ADialledProgramAnswersAndBothHearEachOther)
{
    const Sound sound = GetParam();
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    std::string skip;
    if (!Prerequisites(sound, &skip)) GTEST_SKIP() << skip;
    char base[] = "/tmp/ordalis-pbx-call-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    std::string dir = base;
    std::string result = netns::run("true", [&]() -> std::string {
        TwoPrograms p;
        std::string started = p.Start(dir, sound);
        if (!started.empty()) return started;
        Side& a = p.a;
        Side& b = p.b;
        std::string answerOut = dir + "/answer.out";
        int fd = open(answerOut.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        pid_t answering = wstest::Spawn({ "sh", "-c", "exec " + b.Phone("answer") }, fd, fd);
        close(fd);
        if (!WaitForText(answerOut, "user ", answering, 60000))
            return "B's phone got no user:\n" + wstest::ReadAll(answerOut);
        std::string dialled = wstest::Shell(a.Phone("dial b --hold 4") + " 2>&1");
        int status = wstest::WaitFor(answering, 60000);
        std::string answered = wstest::ReadAll(answerOut);
        std::string failures;
        if (status == -1) {
            wstest::Stop(answering);
            failures += "B's phone did not end; ";
        }
        if (FirstWords(dialled) != "login user dialled connected cleared ")
            failures += "A's phone said:\n" + dialled + "\n";
        if (FirstWords(answered) != "login user ringing answered cleared ")
            failures += "B's phone said:\n" + answered + "\n";
        failures += DevicesStopped(a, b);
        // Each hears the other's tone, not its own.
        for (auto [side, other] : { std::pair<Side*, Side*>{ &a, &b }, { &b, &a } }) {
            std::string played = side->Played();
            double heard = ToneLevel(played, other->hz), own = ToneLevel(played, side->hz);
            if (heard < -40 || own > heard - 20)
                failures += side->name + " played " + played + " with the far tone at " + std::to_string(heard) +
                            " dBFS, its own at " + std::to_string(own) + "; ";
        }
        if (!failures.empty()) failures += p.Logs();
        return failures;
    });
    wstest::Shell("rm -rf '" + dir + "'");
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

// A machine with only a loopback interface has no address its media can use:
// the call still goes to the PBX, and the log says, at the default log
// flags, that it has no sound (before, it connected silently with nothing in
// the log).
TEST(PbxCallLoopbackOnly, TheLogSaysTheCallHasNoSound)
{
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    if (!netns::have("jq")) GTEST_SKIP() << "jq is not installed";
    if (wstest::Shell(std::string(wstest::Python()) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') ==
        std::string::npos)
        GTEST_SKIP() << "python3-websockets is not installed";
    char base[] = "/tmp/ordalis-pbx-loopback-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    std::string dir = base;
    std::string result = netns::run("true", [&]() -> std::string {
        Side a;
        a.pbx = "127.0.0.1";
        a.logFlags.clear();
        if (!a.host.start(false)) return std::string("cannot hold the namespace");
        std::string pbxLog = dir + "/pbx.log";
        int fd = open(pbxLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int toPbx[2];
        // Its commands come on stdin; the end it ends on stays with this process.
        if (pipe(toPbx) != 0 || fcntl(toPbx[1], F_SETFD, FD_CLOEXEC) != 0) return std::string("pipe failed");
        pid_t pbx = wstest::Spawn({ "sh", "-c",
                                    "exec " + std::string(wstest::Python()) + " " + PBX + " '" + PBX_PASSWORD +
                                        "' ordalis-app-session-key1: --switch --port " + PBX_PORT + " <&" +
                                        std::to_string(toPbx[0]) },
                                  fd, fd);
        close(fd);
        close(toPbx[0]);
        struct PbxEnd {
            pid_t pid;
            int in;
            ~PbxEnd()
            {
                close(in);
                wstest::Stop(pid);
            }
        } pbxEnd{ pbx, toPbx[1] };
        if (!WaitForText(pbxLog, "READY", pbx, 30000)) return "the PBX did not start:\n" + wstest::ReadAll(pbxLog);
        if (!a.Configure(dir, "a", 1000, Sound::FILES)) return std::string("cannot write the configuration");
        if (!a.Start(Sound::FILES)) return "the program did not get ready:\n" + wstest::ReadAll(a.log);
        if (!WaitForText(pbxLog, "\"mt\":\"Register\",\"src\":\"registration\",\"hw\":\"a\"", pbx, 60000))
            return "no registration:\n" + wstest::ReadAll(pbxLog) + wstest::ReadAll(a.log);
        // Nobody has the number: the PBX releases the call once it came.
        std::string dialled = wstest::Shell(a.Phone("dial nobody --hold 1") + " 2>&1");
        if (dialled.find("dialled ") == std::string::npos) return "the call was not made:\n" + dialled;
        // The person's line, with nothing of the program's insides in it (an
        // object's address or class).
        const std::string line = "ordalis: no usable local address for audio (loopback only";
        if (!WaitForText(a.log, line, a.pid, 30000))
            return "the log does not say the call has no sound:\n" + wstest::ReadAll(a.log).substr(0, 8000);
        if (wstest::ReadAll(a.log).find("ordalis: Media(") != std::string::npos)
            return "the person's line shows the program's insides:\n" + wstest::ReadAll(a.log).substr(0, 8000);
        return std::string();
    });
    wstest::Shell("rm -rf '" + dir + "'");
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

// Lines of text that contain what.
size_t LinesWith(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, text.find('\n', at)))
        n++;
    return n;
}

// A call between two programs on a machine without a sound device (and
// without ORDALIS_AUDIO_FILES): the call is made, rings and is answered,
// and each terminal says once that the call has no sound, naming the device
// and what to do; alsa-lib's own error lines (several for each try of the
// device, one try each half second) go to the trace only. Before, each
// terminal had a flood of "ALSA lib ..." lines and no word of its own.
TEST(PbxCallWithoutSoundDevice, EachTerminalSaysItOnceWithoutTheLibrarysLines)
{
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    std::string skip;
    if (!Prerequisites(Sound::NONE, &skip)) GTEST_SKIP() << skip;
    char base[] = "/tmp/ordalis-pbx-nosound-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    std::string dir = base;
    std::string result = netns::run("true", [&]() -> std::string {
        TwoPrograms p;
        // The terminal as a person has it: no log flag on.
        p.a.logFlags.clear();
        p.b.logFlags.clear();
        std::string started = p.Start(dir, Sound::NONE);
        if (!started.empty()) return started;
        std::string answerOut = dir + "/answer.out";
        int fd = open(answerOut.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        pid_t answering = wstest::Spawn({ "sh", "-c", "exec " + p.b.Phone("answer") }, fd, fd);
        close(fd);
        if (!WaitForText(answerOut, "user ", answering, 60000))
            return "B's phone got no user:\n" + wstest::ReadAll(answerOut);
        std::string dialled = wstest::Shell(p.a.Phone("dial b --hold 4") + " 2>&1");
        if (wstest::WaitFor(answering, 60000) == -1) wstest::Stop(answering);
        std::string failures;
        if (FirstWords(dialled) != "login user dialled connected cleared ")
            failures += "A's phone said:\n" + dialled + "\n";
        if (FirstWords(wstest::ReadAll(answerOut)) != "login user ringing answered cleared ")
            failures += "B's phone said:\n" + wstest::ReadAll(answerOut) + "\n";
        const std::string said = "ordalis: the call has no sound: the ALSA capture device \"default\" cannot be opened";
        for (Side* s : { &p.a, &p.b }) {
            // The line may come a moment after the call ended.
            WaitForText(s->log, said, s->pid, 10000);
            std::string terminal = wstest::ReadAll(s->log);
            if (LinesWith(terminal, said) != 1)
                failures += s->name + "'s terminal says the call has no sound " +
                            std::to_string(LinesWith(terminal, said)) + " times; ";
            if (LinesWith(terminal, said + " (") == 1 &&
                terminal.find("ORDALIS_AUDIO_FILES=IN.wav:OUT.wav", terminal.find(said)) == std::string::npos)
                failures += s->name + "'s line does not say what to do; ";
            if (LinesWith(terminal, "ALSA lib ") != 0)
                failures += s->name + "'s terminal has " + std::to_string(LinesWith(terminal, "ALSA lib ")) +
                            " of alsa-lib's own lines; ";
            // The library's lines are kept in the trace.
            if (wstest::ReadAll(s->dir + "/trace.txt").find("cannot find card '99'") == std::string::npos)
                failures += s->name + "'s trace does not have alsa-lib's lines; ";
        }
        if (!failures.empty()) failures += p.Logs();
        return failures;
    });
    wstest::Shell("rm -rf '" + dir + "'");
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

// A held call that is retrieved carries sound again, both ways, and keeps
// the mute it had: A's phone holds the answered call for two seconds and
// retrieves it; what each program plays after the retrieve is checked.
// Muted before the hold, B hears nothing of A after it, and A still hears B.
TEST(PbxHold, ARetrievedCallIsHeardBothWaysAndKeepsItsMute)
{
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    std::string skip;
    if (!Prerequisites(Sound::FILES, &skip)) GTEST_SKIP() << skip;
    for (bool muted : { false, true }) {
        SCOPED_TRACE(muted ? "muted" : "not muted");
        char base[] = "/tmp/ordalis-pbx-hold-XXXXXX";
        ASSERT_TRUE(mkdtemp(base));
        std::string dir = base;
        std::string result = netns::run("true", [&]() -> std::string {
            TwoPrograms p;
            std::string started = p.Start(dir, Sound::FILES);
            if (!started.empty()) return started;
            Side& a = p.a;
            Side& b = p.b;
            std::string answerOut = dir + "/answer.out", dialOut = dir + "/dial.out";
            int fd = open(answerOut.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            pid_t answering = wstest::Spawn({ "sh", "-c", "exec " + b.Phone("answer") }, fd, fd);
            close(fd);
            if (!WaitForText(answerOut, "user ", answering, 60000))
                return "B's phone got no user:\n" + wstest::ReadAll(answerOut);
            fd = open(dialOut.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            pid_t dialling = wstest::Spawn(
                { "sh", "-c",
                  "exec " + a.Phone(std::string("dial b --hold 4 --hold-retrieve 2") + (muted ? " --mute" : "")) },
                fd, fd);
            close(fd);
            std::string failures;
            // What is played from the retrieve on.
            off_t fromA = -1, fromB = -1;
            if (WaitForText(dialOut, "retrieved ", dialling, 90000)) {
                fromA = SizeOf(a.Played());
                fromB = SizeOf(b.Played());
            }
            else failures += "no retrieve; ";
            if (wstest::WaitFor(dialling, 60000) == -1) {
                wstest::Stop(dialling);
                failures += "A's phone did not end; ";
            }
            if (wstest::WaitFor(answering, 60000) == -1) {
                wstest::Stop(answering);
                failures += "B's phone did not end; ";
            }
            std::string dialled = wstest::ReadAll(dialOut), answered = wstest::ReadAll(answerOut);
            std::string said = std::string("login user dialled connected ") + (muted ? "muted " : "") +
                               "held retrieved cleared ";
            if (FirstWords(dialled) != said) failures += "A's phone said:\n" + dialled + "\n";
            // The facility reports carry the call's mute state: as set before
            // the hold, also after the retrieve.
            std::string mute = muted ? " true" : " false";
            for (const char* word : { "held ", "retrieved " }) {
                std::string line = LineOf(dialled, word);
                if (line.size() < mute.size() || line.compare(line.size() - mute.size(), mute.size(), mute) != 0)
                    failures += std::string("the ") + word + "report does not say" + mute + ": " + line + "; ";
            }
            if (FirstWords(answered) != "login user ringing answered cleared ")
                failures += "B's phone said:\n" + answered + "\n";
            failures += DevicesStopped(a, b);
            if (fromA >= 0) {
                // A hears B after the retrieve; B hears A unless A is muted.
                std::string afterA = PlayedSince(a.Played(), fromA, dir + "/a-after.wav");
                std::string afterB = PlayedSince(b.Played(), fromB, dir + "/b-after.wav");
                double aHearsB = ToneLevel(afterA, b.hz), bHearsA = ToneLevel(afterB, a.hz);
                if (aHearsB < -40)
                    failures += "after the retrieve A played B's tone at " + std::to_string(aHearsB) + " dBFS; ";
                if (!muted && bHearsA < -40)
                    failures += "after the retrieve B played A's tone at " + std::to_string(bHearsA) + " dBFS; ";
                if (muted && bHearsA > -60)
                    failures += "A was muted, yet after the retrieve B played A's tone at " + std::to_string(bHearsA) +
                                " dBFS; ";
            }
            if (!failures.empty()) failures += p.Logs();
            return failures;
        });
        wstest::Shell("rm -rf '" + dir + "'");
        if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
        EXPECT_EQ(result, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, PbxCall, ::testing::Values(Sound::FILES, Sound::ALSA),
                         [](const ::testing::TestParamInfo<Sound>& info) {
                             return info.param == Sound::FILES ? std::string("WavFiles") : std::string("AlsaFilePlugin");
                         });

}  // namespace
