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

#include "tests/nginx_launcher.h"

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
    // Serves `root` on a free loopback port; `dir` holds the configuration,
    // logs and temporary files.
    bool Start(const std::string& dir, const std::string& root)
    {
        port = BenchFreePort();
        websocketProxy = false;
        return Launch(dir,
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
                      "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + root + ";\n  }\n");
    }

    // Proxies websockets from a free loopback port to 127.0.0.1:upstream,
    // set up as nginx documents websocket proxying: HTTP/1.1 upstream, the
    // Upgrade and Connection headers passed on, long read and send timeouts.
    bool StartWebsocketProxy(const std::string& dir, uint16_t upstream)
    {
        port = BenchFreePort();
        websocketProxy = true;
        return Launch(dir,
                      "  access_log off;\n"
                      "  tcp_nodelay on;\n"
                      "  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
                      "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n"
                      "    location / {\n"
                      "      proxy_pass http://127.0.0.1:" + std::to_string(upstream) + ";\n"
                      "      proxy_http_version 1.1;\n"
                      "      proxy_set_header Upgrade $http_upgrade;\n"
                      "      proxy_set_header Connection $connection_upgrade;\n"
                      "      proxy_set_header Host $host;\n"
                      "      proxy_read_timeout 3600s;\n"
                      "      proxy_send_timeout 3600s;\n"
                      "    }\n  }\n");
    }

    void Stop() { launcher.Stop(); }

    uint16_t Port() const { return port; }
    const std::string& Failure() const { return failure; }

    std::string Settings() const
    {
        std::string mode = std::string("nginx: ") +
                           (singleProcess ? "master_process off (setgroups denied here), " : "") + "worker_processes 1, ";
        if (websocketProxy)
            return mode + "websocket proxy (proxy_http_version 1.1, Upgrade and Connection passed on), tcp_nodelay, "
                          "access_log off";
        return mode + "sendfile, tcp_nopush, tcp_nodelay, open_file_cache max=1000, access_log off, "
                      "keepalive_requests 1000000";
    }

private:
    bool Launch(const std::string& dir, const std::string& http)
    {
        singleProcess = geteuid() == 0 && SetgroupsDenied();
        NginxLauncher::Options options;
        options.workerConnections = 1024;
        options.masterProcess = !singleProcess;
        const passwd* pw = getpwuid(geteuid());
        const group* gr = getgrgid(getegid());
        if (pw && gr) options.mainLines = "user " + std::string(pw->pw_name) + " " + gr->gr_name + ";\n";
        if (launcher.Start(dir, http, port, options)) return true;
        failure = "nginx did not start: " + launcher.error;
        return false;
    }

    static bool SetgroupsDenied()
    {
        std::ifstream f("/proc/self/setgroups");
        std::string word;
        return f >> word && word == "deny";
    }

    NginxLauncher launcher;
    uint16_t port = 0;
    bool singleProcess = false;
    bool websocketProxy = false;
    std::string failure;
};
