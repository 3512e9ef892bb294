// The app proxy serving a web app's file from its cache, next to nginx
// serving the same file: wrk with 64 connections for 10 s per side and round,
// every request on a connection of its own ("Connection: close"), fetching a
// 64 KiB script. Ours is the program (release build) with the app kept on
// disk: the start page's manifest names the script, which the proxy loaded
// from the origin before the rounds. The origin is the anchor nginx itself,
// set up as in bench/bench_nginx.h (one worker, sendfile, tcp_nopush,
// open_file_cache, no access log).
//
//   scripts/bench bench_appproxy [--rounds N]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_compare.h"
#include "bench/bench_nginx.h"

extern char** environ;

namespace {

constexpr size_t SCRIPT_SIZE = 64 * 1024;
constexpr int WRK_CONNECTIONS = 64;
constexpr int WRK_THREADS = 2;
constexpr int WRK_SECONDS = 10;

std::string Shell(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

void WriteFile(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

std::string ReadFile(const std::string& path)
{
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

double Wrk(const std::string& url)
{
    const std::string report = Shell("wrk -t" + std::to_string(WRK_THREADS) + " -c" + std::to_string(WRK_CONNECTIONS) +
                                     " -d" + std::to_string(WRK_SECONDS) + "s -H 'Connection: close' '" + url +
                                     "' 2>&1");
    // A side that answers wrongly or breaks connections has no rate.
    if (report.find("Non-2xx") != std::string::npos || report.find("Socket errors") != std::string::npos)
        return BenchFail("wrk saw errors: " + report);
    size_t at = report.find("Requests/sec:");
    return at == std::string::npos ? BenchFail("wrk did not run: " + report) : atof(report.c_str() + at + 13);
}

// The program with its app proxy, on a free port, its documents in dir; the
// app proxy forwards only to the PBX it is given (origin).
// The start address: printed once the client is ready, whatever the log
// flags let through to the terminal.
const char STARTED[] = "ordalis: open http";

class Program {
public:
    bool Start(const std::string& dir, const std::string& origin)
    {
        port = BenchFreePort();
        uint16_t https = BenchFreePort();
        documents = dir + "/documents";
        std::vector<std::string> argv = { ORDALIS_PROGRAM, "--documents=" + documents, "--http=" + std::to_string(port),
                                          "--https=" + std::to_string(https), "--no-plain-http",
                                          "--server=" + origin };
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(&a[0]);
        args.push_back(nullptr);
        logPath = dir + "/program.log";
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
        bool ok = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(log);
        if (!ok) return false;
        for (int i = 0; i < 1500; i++) {
            if (ReadFile(logPath).find(STARTED) != std::string::npos) return true;
            usleep(20000);
        }
        return false;
    }
    void Stop()
    {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Program() { Stop(); }

    pid_t pid = -1;
    uint16_t port = 0;
    std::string documents, logPath;
};

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    BenchRounds bench("bench_appproxy", argc, argv);
    char d[] = "/tmp/ordalis-bench-appproxy-XXXXXX";
    if (!mkdtemp(d)) return 1;
    const std::string dir = d;
    const std::string root = dir + "/root";
    Shell("mkdir -p '" + root + "/app/1' '" + dir + "/nginx'");
    WriteFile(root + "/app/1/index.html",
              "<html><head><script>/* velmora.manifest {\"files\": [\"app.js\"]} */</script>"
              "<script src=\"app.js\"></script></head><body></body></html>\n");
    std::string script = "var app = 1;\n/*";
    while (script.size() < SCRIPT_SIZE - 3) script += (char)('a' + script.size() % 26);
    script += "*/\n";
    WriteFile(root + "/app/1/app.js", script);

    std::string failure;
    BenchNginx nginx;
    Program program;
    if (system("command -v wrk >/dev/null 2>&1") != 0 || system("command -v nginx >/dev/null 2>&1") != 0 ||
        system("command -v curl >/dev/null 2>&1") != 0)
        failure = "needs wrk, nginx and curl (scripts/setup bench)";
    else if (!nginx.Start(dir + "/nginx", root))
        failure = nginx.Failure();
    const std::string origin = "127.0.0.1:" + std::to_string(nginx.Port());
    if (failure.empty() && !program.Start(dir, origin))
        failure = "the program did not start: " + ReadFile(program.logPath);
    const std::string nginxUrl = "http://" + origin + "/app/1/app.js";
    const std::string oursUrl =
        "http://127.0.0.1:" + std::to_string(program.port) + "/appproxy/ext/" + origin + "/app/1/app.js";
    if (failure.empty()) {
        // The start page through the proxy; the script follows in the
        // background and is then served from disk.
        Shell("curl -s -o /dev/null 'http://127.0.0.1:" + std::to_string(program.port) + "/appproxy/ext/" + origin +
              "/app/1/index.html'");
        const std::string state = program.documents + "/appproxy/appproxy/manifests.json";
        for (int i = 0; i < 500 && ReadFile(state).find("index.html") == std::string::npos; i++) usleep(20000);
        std::string head = Shell("curl -s -i '" + oursUrl + "'");
        // From disk the answer has the file's length; from the origin it
        // would be nginx's own header.
        if (head.find("Content-Length: " + std::to_string(script.size()) + "\r\n") == std::string::npos ||
            head.find("Cache-Control: max-age=60\r\n") == std::string::npos || head.find(script) == std::string::npos)
            failure = "the app proxy did not serve the script from its cache: " + head.substr(0, 400);
    }
    bench.Note(std::to_string(SCRIPT_SIZE) + "-byte script, wrk -t" + std::to_string(WRK_THREADS) + " -c" +
               std::to_string(WRK_CONNECTIONS) + " -d" + std::to_string(WRK_SECONDS) +
               "s -H 'Connection: close' per side and round; " + nginx.Settings());
    bench.Compare("cached script, new connection per request", "requests/s", BENCH_HIGHER_IS_BETTER,
                  [&] { return failure.empty() ? Wrk(oursUrl) : BenchFail(failure); },
                  {{"nginx (1 worker, tuned)", [&] { return failure.empty() ? Wrk(nginxUrl) : BenchFail(failure); },
                    0.8}});
    program.Stop();
    nginx.Stop();
    Shell("rm -rf '" + dir + "'");
    return bench.Finish();
}
