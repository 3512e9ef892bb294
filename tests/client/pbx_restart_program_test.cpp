// The PBX dies while a call rings and comes back: two programs, each in a
// network namespace of its own (a veth pair between them), registered at
// the scripted PBX in switch mode. A's phone (rcc_phone.py on "/signaling")
// dials B, B's phone lets it ring, B's ringer plays its ringtone into the
// ALSA default device (a file here). The PBX is killed and started again:
// both phones hear the call's end, B's ringing stops, and once both have
// registered again a new call from A to B is answered.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/pbx_pair.h"
#include "tests/media/netns.h"
#include "tests/webserver/server_process.h"
#include "tests/test_paths.h"

namespace {

using wstest::SizeOf;
using wstest::WaitForText;

using pbxpair::Pbx;
using pbxpair::PROGRAM;
using pbxpair::SERVICE_PASSWORD;

// The phone app's ringtone choice for the registration, on "/ringer".
const char* const SELECT = testpaths::Source("/tests/client/select_ringtone.py");

// A program of the pair whose ringer plays on the ALSA default, a file.
struct Side : pbxpair::Side {
    bool Configure(const std::string& base, const char* n, double hz)
    {
        if (!pbxpair::Side::Configure(base, n, hz)) return false;
        int status = -1;
        mkdir((dir + "/Ringtones").c_str(), 0700);
        wstest::Shell("sox -n -r 8000 -c 1 -b 16 " + dir + "/Ringtones/Bell.wav synth 0.5 sine 440 2>&1", &status);
        if (status != 0) return false;
        FILE* f = fopen((dir + "/.asoundrc").c_str(), "w");
        if (!f) return false;
        fprintf(f, "pcm.!default { type file slave.pcm \"null\" file \"%s/rung.raw\" format \"raw\" }\n", dir.c_str());
        fclose(f);
        return true;
    }
    // A phone run in the background, its lines in a file.
    pid_t PhoneInBackground(const std::string& args, const std::string& out) const
    {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        pid_t p = wstest::Spawn({ "sh", "-c", "exec " + Phone(args) }, fd, fd);
        close(fd);
        return p;
    }
    std::string Rung() const { return dir + "/rung.raw"; }
};

// Lines of a phone's output, first words only: "login user ringing cleared ".
std::string Words(const std::string& text)
{
    std::string words;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        size_t blank = text.find(' ', at);
        words += text.substr(at, blank < end ? blank - at : end - at) + " ";
        at = end + 1;
    }
    return words;
}

TEST(PbxRestart, ACallRingingWhenThePbxDiesEndsOnBothSidesAndTheNextCallWorks)
{
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    for (const char* tool : { "nsenter", "jq", "sox" })
        if (!netns::have(tool)) GTEST_SKIP() << tool << " is not installed";
    if (wstest::Shell(std::string(wstest::Python()) + " -c 'import websockets; print(1)' 2>/dev/null").find('1') ==
        std::string::npos)
        GTEST_SKIP() << "python3-websockets is not installed";
    if (stat("/usr/share/alsa/alsa.conf", &st) != 0)
        GTEST_SKIP() << "alsa-lib's configuration (and its file plugin) is not installed";
    char base[] = "/tmp/ordalis-pbx-restart-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    std::string dir = base;
    std::string result = pbxpair::Linked<Side>([&](Side& a, Side& b) -> std::string {
        Pbx pbx;
        if (!pbx.Start(a, dir + "/pbx.log")) return "the PBX did not start:\n" + wstest::ReadAll(dir + "/pbx.log");
        if (!a.Configure(dir, "a", 1000) || !b.Configure(dir, "b", 600))
            return std::string("cannot write the configurations");
        if (!a.Start()) return "program A did not get ready:\n" + wstest::ReadAll(a.log);
        if (!b.Start()) return "program B did not get ready:\n" + wstest::ReadAll(b.log);
        for (Side* s : { &a, &b })
            if (!pbx.Registered(*s))
                return "no registration from " + s->name + ":\n" + wstest::ReadAll(pbx.log) + wstest::ReadAll(s->log);
        std::string selected =
            wstest::Shell("timeout 120 nsenter --net=" + b.host.net() + " " + wstest::Python() + " " + SELECT +
                          " ws://127.0.0.1:10108/ringer " + SERVICE_PASSWORD + " b 2>&1");
        if (selected != "login True\nselected Bell\n") return "B's ringtone was not selected:\n" + selected;

        // A dials B; B lets it ring.
        std::string ringOut = dir + "/ring.out", dialOut = dir + "/dial.out";
        pid_t ringing = b.PhoneInBackground("ring", ringOut);
        if (!WaitForText(ringOut, "user ", ringing, 60000)) return "B's phone got no user:\n" + wstest::ReadAll(ringOut);
        pid_t dialling = a.PhoneInBackground("dial b", dialOut);
        struct Phones {
            pid_t a, b;
            ~Phones()
            {
                wstest::Stop(a);
                wstest::Stop(b);
            }
        } phones{ dialling, ringing };
        if (!WaitForText(ringOut, "ringing ", ringing, 60000))
            return "B's phone did not ring:\n" + wstest::ReadAll(ringOut) + wstest::ReadAll(dialOut);
        for (int waited = 0; waited < 60000 && SizeOf(b.Rung()) < 16000; waited += 50)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (SizeOf(b.Rung()) < 16000) return "B's ringer did not ring:\n" + wstest::ReadAll(b.log).substr(0, 6000);

        // The PBX dies and comes back on the same address.
        pbx.Kill();
        Pbx again;
        if (!again.Start(a, dir + "/pbx2.log")) return "the PBX did not start again:\n" + wstest::ReadAll(dir + "/pbx2.log");

        std::string failures;
        // Both phones hear the end; neither phone is still waiting.
        if (!WaitForText(ringOut, "cleared ", ringing, 30000)) failures += "B's phone still rings; ";
        if (!WaitForText(dialOut, "cleared ", dialling, 30000)) failures += "A's phone still waits for the answer; ";
        // Each phone ends after its call.
        if (wstest::WaitFor(ringing, 10000) != -1) phones.b = -1;
        if (wstest::WaitFor(dialling, 10000) != -1) phones.a = -1;
        // B's ringer went quiet.
        if (!pbxpair::StopsGrowing(b.Rung(), 30000)) failures += "B's ringer still rings; ";
        if (!failures.empty())
            return failures + "\n--- ring\n" + wstest::ReadAll(ringOut) + "--- dial\n" + wstest::ReadAll(dialOut) +
                   "--- B\n" + wstest::ReadAll(b.log).substr(0, 6000);

        // Registered again: a new call is answered and ends normally.
        for (Side* s : { &a, &b })
            if (!again.Registered(*s))
                return "no new registration from " + s->name + ":\n" + wstest::ReadAll(again.log);
        // The person at each terminal was told the registration went down
        // with the PBX and came back.
        for (Side* s : { &a, &b }) {
            std::string said = wstest::ReadAll(s->log);
            size_t up = said.find("ordalis: registered with the PBX");
            size_t down = up == std::string::npos ? up : said.find("ordalis: not registered with the PBX", up);
            bool back = false;
            for (int waited = 0; waited < 30000 && !back && down != std::string::npos; waited += 50) {
                back = wstest::ReadAll(s->log).find("ordalis: registered with the PBX", down) != std::string::npos;
                if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!back) failures += s->name + "'s terminal did not say the registration went down and came back; ";
        }
        std::string answerOut = dir + "/answer.out";
        pid_t answering = b.PhoneInBackground("answer", answerOut);
        phones.b = answering;
        if (!WaitForText(answerOut, "user ", answering, 60000))
            return "B's phone got no user again:\n" + wstest::ReadAll(answerOut);
        std::string dialled = wstest::Shell(a.Phone("dial b --hold 2") + " 2>&1");
        if (wstest::WaitFor(answering, 60000) == -1) failures += "B's phone did not end; ";
        else phones.b = -1;
        if (Words(dialled) != "login user dialled connected cleared ")
            failures += "A's phone said after the restart:\n" + dialled + "\n";
        std::string answered = wstest::ReadAll(answerOut);
        if (Words(answered) != "login user ringing answered cleared ")
            failures += "B's phone said after the restart:\n" + answered + "\n";
        if (!failures.empty())
            failures += "--- PBX\n" + wstest::ReadAll(again.log).substr(0, 6000) + "--- A\n" +
                        wstest::ReadAll(a.log).substr(0, 6000);
        return failures;
    });
    wstest::Shell("rm -rf '" + dir + "'");
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, "");
}

}  // namespace
