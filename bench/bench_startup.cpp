// Start-up of the client: from exec to the first 200 answer for
// /client/start.htm, and its memory once it has sat idle for 5 s: the
// private memory (USS: the pages only this process maps, what starting it
// costs the machine), the resident set (RSS) and the proportional set (PSS:
// shared pages divided among the processes that map them, so it moves with
// whatever else runs), all three from one read of smaps_rollup. The anchor
// is baresip (baresip-core) as its users run it: the default configuration
// it writes on its first start (its usual modules), with the httpd module
// added and listening on 127.0.0.1, measured from exec to its httpd's first
// answer. Both start with their files already made (our cert<YEAR>.pem,
// baresip's config, accounts and uuid), as every start but the first one
// does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_compare.h"
#include "tests/network/test_ports.h"

namespace {

const char SERVICE_PASSWORD[] = "bench-startup-service-password";
const double IDLE_SECONDS = 5;
const double START_TIMEOUT = 60;

struct Started {
    pid_t pid = -1;
    int stdinPipe = -1;
};

// stdin stays an open pipe that nobody writes to (baresip's console reads it).
Started Spawn(const std::vector<std::string>& args, const std::string& log)
{
    int p[2];
    if (pipe(p) != 0) return {};
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        dup2(p[0], 0);
        close(p[1]);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(p[0]);
    return {pid, p[1]};
}

void Stop(Started& s)
{
    if (s.pid <= 0) return;
    kill(s.pid, SIGTERM);
    for (int waited = 0; waited < 10000; waited += 10) {
        if (waitpid(s.pid, nullptr, WNOHANG) == s.pid) {
            s.pid = -1;
            break;
        }
        usleep(10000);
    }
    if (s.pid > 0) {
        kill(s.pid, SIGKILL);
        waitpid(s.pid, nullptr, 0);
    }
    close(s.stdinPipe);
    s = {};
}

// The status of one GET on 127.0.0.1:port, 0 when nothing answered; a
// redirect's Location goes to location.
int HttpStatus(uint16_t port, const std::string& path, std::string* location = nullptr)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int status = 0;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (write(s, request.data(), request.size()) == ssize_t(request.size())) {
            std::string head;
            char buf[4096];
            ssize_t n;
            while (head.find("\r\n\r\n") == std::string::npos && (n = read(s, buf, sizeof buf)) > 0)
                head.append(buf, size_t(n));
            if (head.size() >= 12 && head.compare(0, 7, "HTTP/1.") == 0) status = atoi(head.c_str() + 9);
            std::string lower = head;
            for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
            size_t at = lower.find("\r\nlocation:");
            if (location && at != std::string::npos) {
                size_t from = head.find_first_not_of(' ', at + 11);
                *location = head.substr(from, head.find("\r\n", from) - from);
            }
        }
    }
    close(s);
    return status;
}

// Seconds from just before the exec until the first answer on the port (with
// wanted200, the first 200, relative redirects followed); negative when the
// program ended or the time ran out.
double UntilAnswer(Started& s, uint16_t port, const std::string& path, bool wanted200, double started)
{
    while (BenchNow() - started < START_TIMEOUT) {
        std::string location;
        int status = HttpStatus(port, path, &location);
        for (int hops = 0; wanted200 && status >= 300 && status < 400 && !location.empty() && hops < 5; hops++) {
            if (location.compare(0, 2, "./") == 0) location.erase(0, 2);
            std::string next = location[0] == '/' ? location : path.substr(0, path.rfind('/') + 1) + location;
            location.clear();
            status = HttpStatus(port, next, &location);
        }
        if (status && (!wanted200 || status == 200)) return BenchNow() - started;
        if (waitpid(s.pid, nullptr, WNOHANG) == s.pid) {
            s.pid = -1;
            return BenchFail("the program ended before it answered");
        }
        usleep(1000);
    }
    return BenchFail("no answer within 60 s");
}

// A process's memory in MiB, from one read of its smaps_rollup.
struct Memory {
    double uss = 0, rss = 0, pss = 0, anonymous = 0;
};

bool ReadMemory(pid_t pid, Memory* m)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    double kb = 0;
    int found = 0;
    *m = Memory();
    while (in >> key) {
        if (key == "Rss:" || key == "Pss:" || key == "Private_Clean:" || key == "Private_Dirty:" ||
            key == "Anonymous:") {
            if (!(in >> kb)) break;
            if (key == "Rss:") m->rss = kb / 1024;
            else if (key == "Pss:") m->pss = kb / 1024;
            else if (key == "Anonymous:") m->anonymous = kb / 1024;
            else m->uss += kb / 1024;
            found++;
        }
        std::string rest;
        std::getline(in, rest);
    }
    if (found != 5) {
        BenchFail("no Rss, Pss, Private and Anonymous lines in the process's smaps_rollup");
        return false;
    }
    return true;
}

// The memory of every round of one side; the USS comparison reads it, the
// others replay what the same processes showed.
struct MemoryRounds {
    std::vector<Memory> rounds;
    size_t replayed[3] = {0, 0, 0};
    // The figure of the next round of the comparison of `field`.
    double Replay(double Memory::*field)
    {
        const int which = field == &Memory::rss ? 0 : field == &Memory::pss ? 1 : 2;
        size_t& at = replayed[which];
        if (at >= rounds.size()) return BenchFail("no memory measured for this round");
        return rounds[at++].*field;
    }
};

std::string Slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Ours {
    std::string program, dir;
    uint16_t http = 0, https = 0;
    Started Launch(double* started)
    {
        setenv("ORDALIS_SERVICE_PASSWORD", SERVICE_PASSWORD, 1);
        *started = BenchNow();
        Started s = Spawn({program, "--documents=" + dir, "--http=" + std::to_string(http),
                           "--https=" + std::to_string(https)},
                          dir + "/out.log");
        unsetenv("ORDALIS_SERVICE_PASSWORD");
        return s;
    }
    MemoryRounds memory;
    // One start; the figure is the start-up (idle false) or the USS, the
    // memory going to `memory`.
    double Round(bool idle)
    {
        double started = 0;
        Started s = Launch(&started);
        double figure = UntilAnswer(s, http, "/client/start.htm", true, started);
        if (figure > 0 && idle) {
            usleep(useconds_t(IDLE_SECONDS * 1e6));
            Memory m;
            figure = ReadMemory(s.pid, &m) ? m.uss : -1;
            if (figure > 0) memory.rounds.push_back(m);
        }
        if (figure < 0 && BenchFailure().find("ended") != std::string::npos)
            BenchFail("ordalis ended: " + Slurp(dir + "/out.log").substr(0, 300));
        Stop(s);
        return figure;
    }
};

struct Baresip {
    std::string dir;
    uint16_t http = 0, sip = 0;
    // The configuration baresip writes on its first start, with httpd.
    bool Prepare()
    {
        mkdir(dir.c_str(), 0700);
        Started first = Spawn({"baresip", "-f", dir}, dir + "/first.log");
        for (int waited = 0; waited < 30000 && Slurp(dir + "/first.log").find("baresip is ready") == std::string::npos;
             waited += 20)
            usleep(20000);
        Stop(first);
        std::string config = Slurp(dir + "/config");
        if (config.empty()) return false;
        std::istringstream in(config);
        std::string line, out;
        while (std::getline(in, line)) {
            if (line.compare(0, 11, "http_listen") == 0 || line.compare(0, 10, "sip_listen") == 0) continue;
            if (line.find("httpd.so") != std::string::npos) continue;
            out += line + "\n";
        }
        out += "module_app\t\thttpd.so\n";
        out += "http_listen\t\t127.0.0.1:" + std::to_string(http) + "\n";
        out += "sip_listen\t\t127.0.0.1:" + std::to_string(sip) + "\n";
        std::ofstream(dir + "/config") << out;
        return true;
    }
    MemoryRounds memory;
    double Round(bool idle)
    {
        double started = BenchNow();
        Started s = Spawn({"baresip", "-f", dir}, dir + "/out.log");
        double figure = UntilAnswer(s, http, "/", false, started);
        if (figure > 0 && idle) {
            usleep(useconds_t(IDLE_SECONDS * 1e6));
            Memory m;
            figure = ReadMemory(s.pid, &m) ? m.uss : -1;
            if (figure > 0) memory.rounds.push_back(m);
        }
        if (figure < 0 && BenchFailure().find("ended") != std::string::npos)
            BenchFail("baresip ended: " + Slurp(dir + "/out.log").substr(0, 300));
        Stop(s);
        return figure;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    BenchRounds bench("bench_startup", argc, argv);
    char tmpl[] = "/tmp/bench_startup.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    Ours ours;
    ours.program = ORDALIS_PROGRAM;
    ours.dir = dir + "/ordalis";
    mkdir(ours.dir.c_str(), 0700);
    ours.http = testports::LoopbackPort();
    ours.https = testports::LoopbackPort();
    Baresip anchor;
    anchor.dir = dir + "/baresip";
    anchor.http = testports::LoopbackPort();
    anchor.sip = testports::LoopbackPort();
    int status = 0;
    if (system("command -v baresip >/dev/null 2>&1") != 0) {
        fprintf(stderr, "bench_startup: baresip (baresip-core) is not installed\n");
        status = 1;
    }
    else if (!anchor.Prepare()) {
        fprintf(stderr, "bench_startup: baresip wrote no configuration\n");
        status = 1;
    }
    else if (ours.Round(false) < 0) {
        // The first start makes the certificate; the rounds start with it.
        fprintf(stderr, "bench_startup: %s\n", BenchFailure().c_str());
        status = 1;
    }
    if (status == 0) {
        const char* anchorName = "baresip (its default modules + httpd)";
        bench.Note("ours: ordalis to the first 200 of /client/start.htm; anchor: baresip to its httpd's first answer");
        if (bench.Wants("start-up"))
            bench.Compare("start-up to first answer", "s", BENCH_LOWER_IS_BETTER, [&] { return ours.Round(false); },
                          {{anchorName, [&] { return anchor.Round(false); }, 1.0}});
        if (bench.Wants("USS") || bench.Wants("RSS") || bench.Wants("PSS")) {
            bench.Compare("USS idle after 5 s", "MiB", BENCH_LOWER_IS_BETTER, [&] { return ours.Round(true); },
                          {{anchorName, [&] { return anchor.Round(true); }, 1.5}});
            bench.Note("below: the same processes as the USS above, from the same read of smaps_rollup; the USS "
                       "counts a file's pages only while no other process maps them (another baresip running "
                       "takes its program's pages out of baresip's USS); its anonymous part does not depend on that");
            const struct {
                const char* what;
                double Memory::*field;
            } others[] = {{"anonymous idle after 5 s", &Memory::anonymous},
                          {"RSS idle after 5 s", &Memory::rss},
                          {"PSS idle after 5 s", &Memory::pss}};
            for (const auto& o : others)
                bench.Compare(o.what, "MiB", BENCH_LOWER_IS_BETTER, [&] { return ours.memory.Replay(o.field); },
                              {{anchorName, [&] { return anchor.memory.Replay(o.field); }, 0}});
        }
        status = bench.Finish();
    }
    if (system(("rm -rf '" + dir + "'").c_str()) != 0) fprintf(stderr, "bench_startup: %s left behind\n", dir.c_str());
    return status;
}
