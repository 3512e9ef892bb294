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

#include <string>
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
    pid_t pid = -1;
    ~Side() { wstest::Stop(pid); }

    // Call sound on WAV files: a tone in, what the far end sent out.
    bool Configure(const std::string& base, const char* n, double hz)
    {
        name = n;
        dir = base + "/" + name;
        mkdir(dir.c_str(), 0700);
        log = dir + "/out.log";
        std::string url = std::string("ws://") + PBX_ADDRESS + ":" + PBX_PORT + "/pbx";
        if (!WritePbxRegistration(dir, name, url, PBX_PASSWORD)) return false;
        WriteWav(dir + "/in.wav", 16000, ToneSamples(16000, hz, -20.0, 60));
        return true;
    }
    bool Start()
    {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        pid = wstest::Spawn({ "nsenter", "--net=" + host.net(), "env",
                              "ORDALIS_SERVICE_PASSWORD=" + std::string(SERVICE_PASSWORD),
                              "ORDALIS_AUDIO_FILES=" + dir + "/in.wav:" + dir + "/out.wav", "HOME=" + dir, PROGRAM,
                              "--documents=" + dir, "--http=10108", "--https=10109", "--log-flags=" + logFlags },
                            fd, fd);
        close(fd);
        return pid > 0 && wstest::WaitForText(log, "client ready", pid, 60000);
    }
    std::string Phone(const std::string& args) const
    {
        return "timeout 600 " + std::string(wstest::Python()) + " " + PHONE + " ws://127.0.0.1:10108/signaling " +
               SERVICE_PASSWORD + " " + args + " --ns " + host.net();
    }
    std::string Out() const { return dir + "/out.wav"; }
};

// The scripted PBX in switch mode in a side's namespace; commands go to its
// stdin.
struct Pbx {
    pid_t pid = -1;
    int in = -1;
    std::string log;
    bool Start(const Side& at, const std::string& logPath)
    {
        log = logPath;
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int toPbx[2];
        if (pipe(toPbx) != 0 || fcntl(toPbx[1], F_SETFD, FD_CLOEXEC) != 0) return false;
        pid = wstest::Spawn({ "sh", "-c",
                              "exec nsenter --net=" + at.host.net() + " " + wstest::Python() + " " + PBX_SCRIPT +
                                  " '" + PBX_PASSWORD + "' ordalis-app-session-key1: --switch --host " + PBX_ADDRESS +
                                  " --port " + PBX_PORT + " <&" + std::to_string(toPbx[0]) },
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
// background with its stdin on a pipe and its lines in a file.
struct PhoneProcess {
    pid_t pid = -1;
    int in = -1;
    std::string out;
    // Started and logged in (its "user" line) within ms.
    bool Start(const Side& side, const std::string& args, const std::string& path, int ms)
    {
        out = path;
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int toPhone[2];
        if (pipe(toPhone) != 0 || fcntl(toPhone[1], F_SETFD, FD_CLOEXEC) != 0) return false;
        pid = wstest::Spawn({ "sh", "-c", "exec " + side.Phone(args) + " <&" + std::to_string(toPhone[0]) }, fd, fd);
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
    ~PhoneProcess()
    {
        if (in >= 0) close(in);
        wstest::Stop(pid);
    }
};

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

// The PBX started beside a, the sides configured (a's microphone a 1000 Hz
// tone, b's 600 Hz), started and registered: inside netns::run after Link.
// An error text, or empty.
inline std::string StartRegistered(Side& a, Side& b, Pbx& pbx, const std::string& dir)
{
    if (!pbx.Start(a, dir + "/pbx.log")) return "the PBX did not start:\n" + wstest::ReadAll(dir + "/pbx.log");
    if (!a.Configure(dir, "a", 1000) || !b.Configure(dir, "b", 600)) return "cannot write the configurations";
    if (!a.Start()) return "program A did not get ready:\n" + wstest::ReadAll(a.log);
    if (!b.Start()) return "program B did not get ready:\n" + wstest::ReadAll(b.log);
    for (Side* s : { &a, &b })
        if (!pbx.Registered(*s)) return "no registration from " + s->name + ":\n" + wstest::ReadAll(pbx.log);
    return "";
}

}  // namespace pbxpair
