// nginx as an anchor, tuned the way its users tune a static file server: one
// worker, sendfile, tcp_nopush, tcp_nodelay, open_file_cache, no access log,
// keep-alive without a request limit. Everything it writes stays in the
// folder it is given.
//
// The `user` line names the user and group this process runs as, so the
// same configuration starts as root (the worker stays root), as another user
// (nginx ignores the line) and as root of a user namespace. In a namespace
// whose setgroups is denied (unshare -r) a worker cannot drop its groups and
// nginx refuses to start one; there it runs with master_process off, which
// serves from the same single event loop, and Settings() says so.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

inline uint16_t BenchFreePort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(s, (sockaddr*)&a, len);
    getsockname(s, (sockaddr*)&a, &len);
    close(s);
    return ntohs(a.sin_port);
}

// Waits up to 10 s for a listener on the loopback port.
inline bool BenchWaitForPort(uint16_t port)
{
    for (int i = 0; i < 500; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        int r = connect(s, (sockaddr*)&a, sizeof(a));
        close(s);
        if (r == 0) return true;
        usleep(20000);
    }
    return false;
}

class BenchNginx {
public:
    ~BenchNginx() { Stop(); }

    // Serves `root` on a free loopback port; `dir` holds the configuration,
    // logs and temporary files.
    bool Start(const std::string& dir, const std::string& root)
    {
        port = BenchFreePort();
        singleProcess = geteuid() == 0 && SetgroupsDenied();
        const passwd* pw = getpwuid(geteuid());
        const group* gr = getgrgid(getegid());
        std::string conf;
        if (pw && gr) conf += "user " + std::string(pw->pw_name) + " " + gr->gr_name + ";\n";
        if (singleProcess) conf += "master_process off;\n";
        conf += "worker_processes 1;\ndaemon off;\nerror_log " + dir + "/error.log;\npid " + dir + "/nginx.pid;\n"
                "events { worker_connections 1024; }\n"
                "http {\n"
                "  access_log off;\n"
                "  sendfile on;\n"
                "  tcp_nopush on;\n"
                "  tcp_nodelay on;\n"
                "  open_file_cache max=1000 inactive=60s;\n"
                "  open_file_cache_valid 60s;\n"
                "  keepalive_requests 1000000;\n"
                "  keepalive_timeout 65;\n"
                "  default_type application/octet-stream;\n"
                "  types { text/html html; }\n"
                "  client_body_temp_path " + dir + "/tmp_body;\n  proxy_temp_path " + dir + "/tmp_proxy;\n"
                "  fastcgi_temp_path " + dir + "/tmp_fastcgi;\n  uwsgi_temp_path " + dir + "/tmp_uwsgi;\n"
                "  scgi_temp_path " + dir + "/tmp_scgi;\n"
                "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + root + ";\n  }\n}\n";
        const std::string confPath = dir + "/nginx.conf";
        std::ofstream(confPath) << conf;
        const std::string errorLog = dir + "/error.log";
        const std::string out = dir + "/out.log";
        pid = fork();
        if (pid == 0) {
            freopen(out.c_str(), "w", stdout);
            freopen(out.c_str(), "a", stderr);
            execlp("nginx", "nginx", "-e", errorLog.c_str(), "-p", dir.c_str(), "-c", confPath.c_str(), (char*)nullptr);
            _exit(127);
        }
        if (pid > 0 && BenchWaitForPort(port)) return true;
        std::ifstream log(errorLog);
        std::stringstream text;
        text << log.rdbuf();
        failure = "nginx did not start: " + text.str();
        return false;
    }

    void Stop()
    {
        if (pid <= 0) return;
        kill(pid, SIGQUIT);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    uint16_t Port() const { return port; }
    const std::string& Failure() const { return failure; }

    std::string Settings() const
    {
        return std::string("nginx: ") + (singleProcess ? "master_process off (setgroups denied here), " : "") +
               "worker_processes 1, sendfile, tcp_nopush, tcp_nodelay, open_file_cache max=1000, access_log off, "
               "keepalive_requests 1000000";
    }

private:
    static bool SetgroupsDenied()
    {
        std::ifstream f("/proc/self/setgroups");
        std::string word;
        return f >> word && word == "deny";
    }

    uint16_t port = 0;
    pid_t pid = -1;
    bool singleProcess = false;
    std::string failure;
};
