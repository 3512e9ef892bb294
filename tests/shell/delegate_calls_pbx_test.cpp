// A PBX call on the call screen: the application delegate runs in this
// process with the real core on its thread and the recording call screen;
// the ordalis program dials it through the scripted PBX (switch mode). Each
// side is in a network namespace of its own, joined by a veth pair, and has
// the WAV file device as its sound card with a tone of its own (the
// callee's link is its default route: without one it counts as offline). The
// incoming call rings on the call screen; the user answers there, the call
// connects and each side hears the other; the user ends it there, and the
// PBX sees the release.
//
// Or the PBX dies while the call talks and starts again: the caller's new
// call that carries the call over comes to the callee on the old call's id
// (the PBX gives its ids anew) and waits there, unanswered. The user ends
// the call on the call screen then: the call ends on both sides, each told
// once, both sound devices stop, and what the PBX still sends the callee
// for the new call (its answer, its release) changes nothing.
#include <fcntl.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/ios_core.h"
#include "shell/phone_ios_delegate.h"
#include "shell/platform/call_provider.h"
#include "shell/platform/ios_application.h"
#include "deviceio/platform/linux_audio.h"
#include "tests/client/wav_tone.h"
#include "tests/media/netns.h"
#include "tests/runtime/loop_helpers.h"
#include "tests/webserver/server_process.h"
#include "tests/test_paths.h"

namespace {

using wstest::WaitForText;
using wstest::SizeOf;

const char* const PROGRAM = testpaths::Built("/ordalis");
const char* const PBX = testpaths::Source("/tests/signaling/fake_pbx.py");
const char* const PHONE = testpaths::Source("/tests/client/rcc_phone.py");
const char* const BUNDLE = testpaths::Source("/shell/resources");
const char SERVICE_PASSWORD[] = "a-call-screen-password-for-tests";
const char PBX_PASSWORD[] = "pbx password";
const char PBX_ADDRESS[] = "10.86.0.1";
const char PBX_PORT[] = "10130";
constexpr double CALLER_HZ = 1000, CALLEE_HZ = 600;

// The registration's settings as a settings page leaves them; the callee
// also has the call screen remembered from an earlier run.
bool WriteConfig(const std::string& dir, const std::string& hw, bool callScreen)
{
    FILE* f = fopen((dir + "/config.json").c_str(), "w");
    if (!f) return false;
    fprintf(f,
            "{\"localStorage\":{\"SignalingServiceUrl\":\"ws://%s:%s/pbx\",\"SignalingServiceApp\":\"phoneapp\","
            "\"SignalingServiceUsr\":\"%s\",\"SignalingServicePwd\":\"%s\",\"SignalingServiceDomain\":"
            "\"example.com\",\"SignalingServiceHw\":\"%s\"%s}}\n",
            PBX_ADDRESS, PBX_PORT, hw.c_str(), PBX_PASSWORD, hw.c_str(), callScreen ? ",\"cxSupported\":\"1\"" : "");
    return fclose(f) == 0;
}

// The scenario's steps, run on the delegate's loop: each acts once, then
// waits until its condition holds; a text names what went wrong.
struct Step {
    const char* what;
    std::function<void()> act;
    std::function<bool()> done;
    int ms;
};

std::string Scenario(const std::string& dir, netns::Host& caller, bool newCallWaits)
{
    // The PBX on the caller's side of the link.
    std::string pbxLog = dir + "/pbx.log";
    int fd = open(pbxLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int toPbx[2];
    if (pipe(toPbx) != 0 || fcntl(toPbx[1], F_SETFD, FD_CLOEXEC) != 0) return "pipe failed";
    auto spawnPbx = [&](int in, int out) {
        return wstest::Spawn({"bash", "-c",
                              "exec nsenter --net=" + caller.net() + " " + wstest::Python() + " " + PBX + " '" +
                                  PBX_PASSWORD + "' ordalis-app-session-key1: --switch --host " + PBX_ADDRESS +
                                  " --port " + PBX_PORT + " <&" + std::to_string(in)},
                             out, out);
    };
    pid_t pbx = spawnPbx(toPbx[0], fd);
    close(fd);
    close(toPbx[0]);
    struct Ends {
        pid_t pbx, program = -1, phone = -1;
        int toPbx, toPhone = -1;
        ~Ends()
        {
            if (toPhone >= 0) close(toPhone);
            wstest::Stop(phone);
            wstest::Stop(program);
            close(toPbx);
            wstest::Stop(pbx);
        }
    } ends{pbx, -1, -1, toPbx[1]};
    if (!WaitForText(pbxLog, "READY", pbx, 30000)) return "the PBX did not start:\n" + wstest::ReadAll(pbxLog);

    // The caller: the program.
    std::string a = dir + "/a", b = dir + "/b";
    mkdir(a.c_str(), 0700);
    mkdir(b.c_str(), 0700);
    if (!WriteConfig(a, "a", false) || !WriteConfig(b, "b", true)) return "cannot write the configurations";
    if (!WriteWav(a + "/in.wav", 16000, ToneSamples(16000, CALLER_HZ, -20.0, 60)) ||
        !WriteWav(b + "/in.wav", 16000, ToneSamples(16000, CALLEE_HZ, -20.0, 60)))
        return "cannot write the tones";
    std::string aLog = a + "/out.log";
    fd = open(aLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ends.program = wstest::Spawn({"nsenter", "--net=" + caller.net(), "env",
                                  "ORDALIS_SERVICE_PASSWORD=" + std::string(SERVICE_PASSWORD),
                                  "ORDALIS_AUDIO_FILES=" + a + "/in.wav:" + a + "/out.wav", PROGRAM,
                                  "--documents=" + a, "--http=10108", "--https=10109"},
                                 fd, fd);
    close(fd);
    // The start address is printed once the client is ready.
    if (!WaitForText(aLog, "ordalis: open ", ends.program, 60000))
        return "the program did not get ready:\n" + wstest::ReadAll(aLog) + wstest::ReadAll(a + "/trace.txt");
    if (!WaitForText(pbxLog, "\"mt\":\"Register\",\"src\":\"registration\",\"hw\":\"a\"", pbx, 60000))
        return "no registration from the program:\n" + wstest::ReadAll(pbxLog);

    // The callee: the delegate with the real core, in this namespace.
    FileDeviceConfig sound;
    sound.input = b + "/in.wav";
    sound.output = b + "/out.wav";
    file_device_configure(sound);
    ios_core_install(ios_client_core());
    std::string failure;
    IIoMux* iomux = IIoMux::Create(true, 0);
    {
        IosApplication app(iomux, b, BUNDLE);
        app.exitProcess = [&](int) { app.stop(); };
        app.opener = [](const std::string&) { return false; };
        {
            PhoneIosDelegate delegate(&app);
            delegate.redirectStderr = false;
            delegate.callScreenProviderClass = true;

            std::string phoneOut = dir + "/phone.out";
            std::vector<std::string> screen;
            cx::Uuid call{};
            auto screenHas = [&](const char* prefix) {
                if (cx::CallScreen* s = delegate.callScreenPlatform())
                    for (const std::string& l : s->Take()) screen.push_back(l);
                for (const std::string& l : screen)
                    if (l.compare(0, strlen(prefix), prefix) == 0) return true;
                return false;
            };
            size_t released = std::string::npos;
            // What the call screen had heard when the user ended the call.
            size_t screenAtEnd = 0;
            // The PBX's log since it last started.
            std::string pbxNow = pbxLog;
            auto pbxCommand = [&](const std::string& json) {
                std::string line = json + "\n";
                if (write(ends.toPbx, line.data(), line.size()) != ssize_t(line.size()))
                    failure += "cannot command the PBX; ";
            };
            // A sound device has stopped once its file stays the same size
            // for 1.5 s.
            struct Still {
                off_t size = -1;
                int since = 0;
            };
            std::map<std::string, Still> still;
            auto stopped = [&](const std::string& path) {
                Still& s = still[path];
                off_t now = SizeOf(path);
                if (now != s.size) {
                    s.size = now;
                    s.since = 0;
                }
                return (s.since += 20) >= 1500;
            };
            std::vector<Step> steps = {
                {"the callee registers", nullptr,
                 [&] {
                     return wstest::ReadAll(pbxLog).find("\"src\":\"registration\",\"hw\":\"b\"") != std::string::npos;
                 },
                 60000},
                {"the call rings on the call screen",
                 [&] {
                     // The caller's phone dials; it hangs up when told to.
                     int out = open(phoneOut.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                     int in[2];
                     if (pipe(in) != 0) return;
                     fcntl(in[1], F_SETFD, FD_CLOEXEC);
                     ends.phone = wstest::Spawn({"bash", "-c",
                                                 "exec timeout 240 " + std::string(wstest::Python()) + " " + PHONE +
                                                     " ws://127.0.0.1:10108/signaling " + SERVICE_PASSWORD +
                                                     " dial b --ns " + caller.net() + " <&" + std::to_string(in[0])},
                                                out, out);
                     close(out);
                     close(in[0]);
                     ends.toPhone = in[1];
                 },
                 [&] {
                     if (!screenHas("incoming ")) return false;
                     for (const std::string& l : screen)
                         if (l.compare(0, 9, "incoming ") == 0) {
                             std::optional<IosUuid> u =
                                 PhoneCallScreen::UUIDWithString(ios_utf16(l.substr(9, 32).c_str()));
                             if (u) call = *u;
                         }
                     return true;
                 },
                 60000},
                {"answered on the call screen, the caller is connected",
                 [&] {
                     cx::CallScreen* s = delegate.callScreenPlatform();
                     if (s->UserAnswer(call) != cx::Action::Fulfilled) failure += "the answer was not fulfilled; ";
                     // The platform activates the call's audio session.
                     s->ActivateAudioSession();
                 },
                 [&] { return wstest::ReadAll(phoneOut).find("connected ") != std::string::npos; }, 60000},
                {"both sides' sound runs", nullptr,
                 [&] {
                     // Two seconds of 16 kHz sound on the callee's device.
                     return SizeOf(b + "/out.wav") > 44 + 2 * 32000 && SizeOf(a + "/out.wav") > 44 + 2 * 32000;
                 },
                 60000},
                {"ended on the call screen, the PBX sees the release",
                 [&] {
                     screenHas("");
                     screenAtEnd = screen.size();
                     released = wstest::ReadAll(pbxNow).find("\"type\":\"rel\"");
                     cx::CallScreen* s = delegate.callScreenPlatform();
                     if (s->UserEnd(call) != cx::Action::Fulfilled) failure += "the end was not fulfilled; ";
                     s->DeactivateAudioSession();
                 },
                 [&] { return wstest::ReadAll(pbxNow).find("\"type\":\"rel\"") != std::string::npos; }, 60000},
                {"the caller hears of the end",
                 [&] {
                     if (write(ends.toPhone, "\n", 1) != 1) failure += "cannot tell the phone; ";
                 },
                 [&] {
                     // The loop reaps the children: the phone's last line
                     // says it is done.
                     if (wstest::ReadAll(phoneOut).find("cleared ") == std::string::npos) return false;
                     ends.phone = -1;
                     return true;
                 },
                 60000},
            };
            int dead = 0;
            if (newCallWaits) {
                // The PBX dies as a crash leaves it and starts again; the
                // caller's new call for the call is offered to the callee
                // on the old call's id and kept there unanswered.
                std::vector<Step> carry = {
                    {"the PBX goes",
                     [&] {
                         kill(ends.pbx, SIGKILL);
                         waitpid(ends.pbx, nullptr, 0);
                         ends.pbx = -1;
                         close(ends.toPbx);
                         ends.toPbx = -1;
                     },
                     [&] { return (dead += 20) >= 3000; }, 10000},
                    {"the PBX starts again",
                     [&] {
                         pbxNow = dir + "/pbx1.log";
                         int out = open(pbxNow.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                         int in[2];
                         if (pipe(in) != 0) return;
                         fcntl(in[1], F_SETFD, FD_CLOEXEC);
                         ends.pbx = spawnPbx(in[0], out);
                         close(out);
                         close(in[0]);
                         ends.toPbx = in[1];
                     },
                     [&] {
                         if (wstest::ReadAll(pbxNow).find("READY") == std::string::npos) return false;
                         pbxCommand(R"({"cmd":"reconnect_on_old_id","on":true})");
                         pbxCommand(R"({"cmd":"reconnects","mode":"keep"})");
                         return true;
                     },
                     30000},
                    {"the caller's new call comes to the callee on the old call's id", nullptr,
                     [&] {
                         std::string log = wstest::ReadAll(pbxNow);
                         size_t kept = log.find("DONE reconnects");
                         size_t setup = log.find("\"type\":\"reconnect_setup\"");
                         if (setup == std::string::npos) return false;
                         if (kept == std::string::npos || kept > setup)
                             failure += "the caller's new call came before the PBX was told to keep it; ";
                         return true;
                     },
                     60000},
                    {"the new call waits at the callee", [&] { dead = 0; }, [&] { return (dead += 20) >= 5000; }, 10000},
                };
                steps.insert(steps.end() - 2, carry.begin(), carry.end());
                // Once ended, the call is gone on both sides: neither sound
                // device runs, and the PBX's late answer and release for the
                // new call on that id change nothing.
                std::vector<Step> after = {
                    {"both sound devices stop", nullptr,
                     [&] { return stopped(a + "/out.wav") && stopped(b + "/out.wav"); }, 20000},
                    {"the PBX's late messages for the new call",
                     [&] {
                         for (const char* sig : {R"({"type":"conn"})", R"({"type":"rel","cau":{"num":16}})"})
                             pbxCommand(std::string(R"({"cmd":"send","hw":"b","msg":{"mt":"Signaling",)") +
                                        R"("api":"PbxSignal","src":"registration","call":16385,"sig":)" + sig +
                                        "}}");
                         still.clear();
                     },
                     [&] { return stopped(a + "/out.wav") && stopped(b + "/out.wav"); }, 20000},
                };
                steps.insert(steps.end() - 1, after.begin(), after.end());
                steps.push_back({"nothing more on the call screen", nullptr, [&] {
                                     screenHas("");
                                     for (size_t k = screenAtEnd; k < screen.size(); k++)
                                         if (screen[k].compare(0, 6, "ended ") != 0 &&
                                             screen[k].compare(0, 10, "configure ") != 0)
                                             failure += "after the end the call screen heard: " + screen[k] + "; ";
                                     int ends = 0;
                                     for (const std::string& l : screen) ends += l.compare(0, 6, "ended ") == 0;
                                     if (ends > 1) failure += "the call screen was told of an end " +
                                                              std::to_string(ends) + " times; ";
                                     return true;
                                 }, 1000});
            }

            size_t at = 0;
            bool acted = false;
            int waited = 0;
            TimerFn poll([&](ITimer* t) {
                while (at < steps.size()) {
                    if (!acted) {
                        acted = true;
                        if (steps[at].act) steps[at].act();
                    }
                    if (!steps[at].done()) break;
                    at++;
                    acted = false;
                    waited = 0;
                }
                if (at == steps.size()) {
                    delegate.applicationUserStop(&app);
                    return;
                }
                if ((waited += 20) > steps[at].ms) {
                    failure += std::string("timed out: ") + steps[at].what + "; ";
                    delegate.applicationUserStop(&app);
                    return;
                }
                t->Start(20);
            });
            ITimer timer(iomux, &poll);
            timer.Start(1);
            app.run(&delegate);
            if (released != std::string::npos) failure += "a release before the end; ";
            if (at < steps.size()) {
                failure += "\n--- caller's phone\n" + wstest::ReadAll(phoneOut) + "--- call screen\n";
                for (const std::string& l : screen) failure += l + "\n";
            }
            std::string said = wstest::ReadAll(phoneOut);
            std::string words;
            for (size_t p = 0; p < said.size();) {
                size_t end = said.find('\n', p);
                if (end == std::string::npos) end = said.size();
                size_t sp = said.find(' ', p);
                words += said.substr(p, (sp < end ? sp : end) - p) + " ";
                p = end + 1;
            }
            if (at == steps.size() && words != "login user dialled connected cleared ")
                failure += "the caller's phone said:\n" + said + "\n";
        }
    }
    delete iomux;
    ios_core_install(nullptr);
    wstest::Stop(ends.program);
    ends.program = -1;

    // Each side heard the other's tone, louder than its own.
    for (auto [played, far, own] : {std::tuple<std::string, double, double>{b + "/out.wav", CALLER_HZ, CALLEE_HZ},
                                    {a + "/out.wav", CALLEE_HZ, CALLER_HZ}}) {
        double heard = ToneLevel(played, far), echo = ToneLevel(played, own);
        if (heard < -40 || echo > heard - 20)
            failure += played + ": far tone at " + std::to_string(heard) + " dBFS, own at " + std::to_string(echo) +
                       "; ";
    }
    if (!failure.empty())
        failure += "\n--- PBX\n" + wstest::ReadAll(pbxLog).substr(0, 8000) + "\n--- program\n" +
                   wstest::ReadAll(a + "/trace.txt").substr(0, 6000);
    return failure;
}

void AnsweredAndEnded(bool newCallWaits)
{
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter (util-linux) is not installed";
    if (wstest::Shell(std::string(wstest::Python()) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') ==
        std::string::npos)
        GTEST_SKIP() << "python3-websockets is not installed";
    char base[] = "/tmp/ordalis-call-screen-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    std::string dir = base;
    std::string result = netns::run("true", [&]() -> std::string {
        netns::Host caller;
        if (!caller.start()) return std::string("SKIP: cannot make nested network namespaces");
        std::string cmd = "ip link add va type veth peer name vb && ip link set va netns " +
                          std::to_string(caller.pid);
        if (system(cmd.c_str()) != 0) return std::string("SKIP: cannot make a veth pair");
        if (!caller.run(std::string("ip link set lo up && ip addr add ") + PBX_ADDRESS + "/24 dev va && ip link set va up") ||
            system("ip addr add 10.86.0.2/24 dev vb && ip link set vb up && ip route add default via 10.86.0.1") != 0)
            return std::string("cannot set the addresses up");
        return Scenario(dir, caller, newCallWaits);
    });
    wstest::Shell("rm -rf '" + dir + "'");
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

TEST(DelegateCallsPbx, AnIncomingCallIsAnsweredAndEndedOnTheCallScreen)
{
    AnsweredAndEnded(false);
}

TEST(DelegateCallsPbx, EndedOnTheCallScreenWhileANewCallWaitsOnItsId)
{
    AnsweredAndEnded(true);
}

}  // namespace
