// nginx as a peer, the one launcher for the tests and the benchmarks: a
// configuration of its own in a folder of the caller's, the process started
// in the foreground, ready once its port takes connections, stopped with the
// object. The caller gives what goes inside "http { }".
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "tests/network/test_ports.h"
#include "tests/peer_programs.h"

class NginxLauncher {
public:
    struct Options {
        int workerConnections = 128;
        // A master with one worker, as nginx is run in production (the
        // worker then runs as nobody and must be able to read the files);
        // without, one process as the user who started it.
        bool masterProcess = false;
        int startTimeoutMs = 30000;
        // Lines for the main context, such as a `user` line.
        std::string mainLines;
    };

    NginxLauncher() = default;
    NginxLauncher(const NginxLauncher&) = delete;
    NginxLauncher& operator=(const NginxLauncher&) = delete;
    ~NginxLauncher() { Stop(); }

    // Writes dir/nginx.conf around the http block and starts nginx; true
    // once port on 127.0.0.1 takes connections. error says why not.
    bool Start(const std::string& dir, const std::string& http, uint16_t port, const Options& options)
    {
        Stop();
        this->dir = dir;
        if (!HaveProgram("nginx")) {
            error = MissingProgram("nginx");
            return false;
        }
        std::string tmp = dir + "/nginx-tmp";
        mkdir(tmp.c_str(), 0777);
        std::string conf = options.mainLines + "daemon off;\nworker_processes 1;\n" +
                           (options.masterProcess ? "" : "master_process off;\n") + "error_log " + dir +
                           "/error.log;\npid " + dir + "/nginx.pid;\nevents { worker_connections " +
                           std::to_string(options.workerConnections) + "; }\nhttp {\n  client_body_temp_path " + tmp +
                           "/body;\n  proxy_temp_path " + tmp + "/proxy;\n  fastcgi_temp_path " + tmp +
                           "/fcgi;\n  uwsgi_temp_path " + tmp + "/uwsgi;\n  scgi_temp_path " + tmp + "/scgi;\n" +
                           http + "}\n";
        std::string confPath = dir + "/nginx.conf";
        FILE* f = fopen(confPath.c_str(), "w");
        if (!f) {
            error = "cannot write " + confPath;
            return false;
        }
        fputs(conf.c_str(), f);
        fclose(f);
        std::string out = dir + "/nginx.out";
        pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            // A test or benchmark that dies takes its nginx along.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            FILE* o = freopen(out.c_str(), "w", stdout);
            if (o) dup2(fileno(o), STDERR_FILENO);
            execlp("nginx", "nginx", "-p", dir.c_str(), "-c", confPath.c_str(), (char*)nullptr);
            _exit(127);
        }
        if (pid < 0) {
            error = "fork failed";
            return false;
        }
        for (int waited = 0; waited < options.startTimeoutMs; waited += 20) {
            if (testports::Connectable(port, false)) return true;
            pid_t r = waitpid(pid, nullptr, WNOHANG);
            if (r == pid || (r < 0 && errno == ECHILD)) {
                pid = -1;
                error = "nginx ended at start: " + Read(out) + Read(dir + "/error.log");
                return false;
            }
            usleep(20000);
        }
        error = "nginx did not take connections on port " + std::to_string(port) + ": " + Read(dir + "/error.log");
        return false;
    }

    void Stop()
    {
        if (pid <= 0) return;
        // SIGQUIT: a graceful end, the way nginx -s quit does it.
        kill(pid, SIGQUIT);
        for (int waited = 0; waited < 5000; waited += 10) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    bool Running() const { return pid > 0; }
    std::string ErrorLog() const { return Read(dir + "/error.log"); }

    std::string error;

private:
    static std::string Read(const std::string& path)
    {
        std::string text;
        FILE* f = fopen(path.c_str(), "r");
        if (!f) return text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
        fclose(f);
        return text;
    }

    std::string dir;
    pid_t pid = -1;
};
