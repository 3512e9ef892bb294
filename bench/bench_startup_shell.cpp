// Start-up of the application with its shell in front: from exec of ordalis
// (the platform application loop, the delegate, the core thread) to the
// first HTTPS 200 of the start page. The anchor is nginx as its users run a
// TLS site: a master with one worker, the same certificate and key (the one
// ordalis made in its documents folder), TLS on its own port, serving a copy
// of the start page, measured from exec to its first 200. Both are polled
// by the same client (libcurl, verification off, a new connection per try).
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "bench/bench_compare.h"
#include "bench/bench_nginx.h"
#include "tests/media/netns.h"

namespace {

const char SERVICE_PASSWORD[] = "bench-startup-shell-service-password";
const double START_TIMEOUT = 60;

void Stop(pid_t pid)
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int waited = 0; waited < 10000; waited += 10) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

size_t Collect(char* data, size_t size, size_t n, void* out)
{
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// One GET; the status (0: no answer) and the body.
long Get(const std::string& url, std::string* body)
{
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, body);
    long status = 0;
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    return status;
}

double UntilOk(pid_t pid, const std::string& url, double started)
{
    while (BenchNow() - started < START_TIMEOUT) {
        std::string body;
        if (Get(url, &body) == 200) return BenchNow() - started;
        if (waitpid(pid, nullptr, WNOHANG) == pid) return BenchFail("the program ended before it answered");
        usleep(2000);
    }
    return BenchFail("no 200 within 60 s");
}

std::string CertificatePath(const std::string& dir)
{
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    return dir + "/cert" + std::to_string(utc.tm_year + 1900) + ".pem";
}

struct Ours {
    std::string program, dir;
    uint16_t http = 0, https = 0;
    double Round()
    {
        setenv("ORDALIS_SERVICE_PASSWORD", SERVICE_PASSWORD, 1);
        double started = BenchNow();
        pid_t pid = netns::spawn({program, "--documents=" + dir, "--http=" + std::to_string(http),
                           "--https=" + std::to_string(https)},
                          dir + "/out.log");
        unsetenv("ORDALIS_SERVICE_PASSWORD");
        double figure = UntilOk(pid, "https://127.0.0.1:" + std::to_string(https) + "/client/start.htm", started);
        Stop(pid);
        return figure;
    }
};

struct Nginx {
    std::string dir, certificate;
    uint16_t port = 0;
    bool Prepare(const std::string& page)
    {
        mkdir((dir + "/www").c_str(), 0755);
        mkdir((dir + "/www/client").c_str(), 0755);
        std::ofstream(dir + "/www/client/start.htm") << page;
        std::string user, group;
        if (struct passwd* p = getpwuid(getuid())) user = p->pw_name;
        if (struct group* g = getgrgid(getgid())) group = g->gr_name;
        std::ofstream conf(dir + "/nginx.conf");
        conf << "user " << user << " " << group << ";\ndaemon off;\nworker_processes 1;\nerror_log " << dir
             << "/error.log;\npid " << dir << "/nginx.pid;\nevents { worker_connections 128; }\nhttp {\n"
             << "  access_log off;\n  client_body_temp_path " << dir << "/tmp;\n  proxy_temp_path " << dir
             << "/tmp;\n  fastcgi_temp_path " << dir << "/tmp;\n  uwsgi_temp_path " << dir << "/tmp;\n"
             << "  scgi_temp_path " << dir << "/tmp;\n  types { text/html htm html; }\n"
             << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n    ssl_certificate " << certificate
             << ";\n    ssl_certificate_key " << certificate << ";\n    root " << dir << "/www;\n  }\n}\n";
        return bool(conf);
    }
    double Round()
    {
        double started = BenchNow();
        pid_t pid = netns::spawn({"nginx", "-p", dir, "-c", dir + "/nginx.conf"}, dir + "/out.log");
        double figure = UntilOk(pid, "https://127.0.0.1:" + std::to_string(port) + "/client/start.htm", started);
        Stop(pid);
        return figure;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    BenchRounds rounds("bench_startup_shell", argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    char tmpl[] = "/tmp/ordalis-bench-shell-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string base = tmpl;

    Ours ours;
    ours.program = ORDALIS_BINARY_DIR "/ordalis";
    ours.dir = base + "/documents";
    mkdir(ours.dir.c_str(), 0700);
    ours.http = BenchFreePort();
    do ours.https = BenchFreePort();
    while (ours.https == ours.http);

    // A first start makes the certificate, as on every start but the first;
    // the page it serves is the anchor's page.
    std::string page;
    {
        setenv("ORDALIS_SERVICE_PASSWORD", SERVICE_PASSWORD, 1);
        pid_t pid = netns::spawn({ours.program, "--documents=" + ours.dir, "--http=" + std::to_string(ours.http),
                           "--https=" + std::to_string(ours.https)},
                          ours.dir + "/out.log");
        unsetenv("ORDALIS_SERVICE_PASSWORD");
        std::string url = "https://127.0.0.1:" + std::to_string(ours.https) + "/client/start.htm";
        if (UntilOk(pid, url, BenchNow()) > 0) Get(url, &page);
        Stop(pid);
    }
    if (page.empty()) {
        fprintf(stderr, "bench_startup_shell: ordalis did not serve its start page\n");
        return 1;
    }

    Nginx nginx;
    nginx.dir = base + "/nginx";
    mkdir(nginx.dir.c_str(), 0755);
    mkdir((nginx.dir + "/tmp").c_str(), 0755);
    nginx.certificate = CertificatePath(ours.dir);
    nginx.port = BenchFreePort();
    if (!nginx.Prepare(page)) return 1;

    rounds.Note("anchor: nginx, master and one worker, TLS with ordalis's certificate, static copy of the start page");
    rounds.Compare("exec to first HTTPS 200", "s", BENCH_LOWER_IS_BETTER, [&] { return ours.Round(); },
                   {{"nginx-1-worker-tls", [&] { return nginx.Round(); }, 1.5}});
    int status = rounds.Finish();
    system(("rm -rf '" + base + "'").c_str());
    curl_global_cleanup();
    return status;
}
