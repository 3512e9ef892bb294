// Test support for the plugin side: the event loop on a thread of its own,
// the real web server on it (loopback ports chosen by the system, the plugin
// socket in a temporary folder), and outside programs (curl, litmus,
// chromium, python3) run from the test's thread against it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/client_tcp_socket.h"
#include "network/client_ud_socket.h"
#include "network/tls_socket.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "tests/loop_thread.h"
#include "tests/peer_programs.h"
#include "webserver/app_service_args.h"
#include "webserver/webserver.h"
#include "webserver/plugin/webserver_plugin.h"

namespace plugintest {

using LoopThread = testloop::LoopThread;

// A log identity for the objects under test.
class TestLog : public IInstanceLog {
public:
    explicit TestLog(uint64 flags = 0) { logFlags = flags; }
    const char* GetLogName() override { return "test"; }
    const char* GetLogDomain() override { return ""; }
};

inline std::string MakeTempDir(const char* name)
{
    std::string pattern = std::string("/tmp/ordalis-") + name + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    char* dir = mkdtemp(buf.data());
    return dir ? dir : "";
}

// Runs a shell command; returns its standard output, exit code in *status.
inline std::string Shell(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (!f) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    int rc = pclose(f);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// The real web server on the loop: HTTP and HTTPS on ports the system picks,
// the plugin socket in a temporary folder, "secret" as its password.
class TestServer : public UWebserver {
public:
    static constexpr const char* PASSWORD = "secret";

    explicit TestServer(LoopThread* loop, const std::string& folder) : loop(loop), folder(folder)
    {
        socketPath = folder + "/webserver.sock";
        loop->Run([this] {
            tcp = CreateClientTCPSocketProvider();
            tls = CreateTLSSocketProvider(tcp);
            local = CreateClientUDSocketProvider();
        });
    }

    ~TestServer() override
    {
        Stop();
        loop->Run([this] {
            delete tls;
            delete tcp;
            delete local;
        });
    }

    // Starts a server (on the ports given, else on ports the system picks);
    // false when it did not come up.
    bool Start(uint16 http = 0, uint16 https = 0)
    {
        done = false;
        httpPort = httpsPort = 0;
        size_t optionSize = webserver_password_option_size(PASSWORD);
        passwordOption.assign(optionSize + 1, '\0');
        webserver_password_to_option(PASSWORD, &passwordOption[0]);
        options = {"webserver-test", "--http=" + std::to_string(http), "--https=" + std::to_string(https),
                   "--webserver=" + socketPath,
                   "--app-password=" + std::string(passwordOption.c_str())};
        argv.clear();
        for (auto& o : options) argv.push_back(&o[0]);
        loop->Run([this] {
            unlink(socketPath.c_str());
            memset(&args, 0, sizeof(args));
            ParseAppServiceArgsInto(&args, static_cast<int>(argv.size()), argv.data());
            server = new Webserver(loop->iomux, tcp, tls, local, &args);
            server->SetRestrictToAllowedAddresses(true);
            server->Start(this);
        });
        loop->WaitFor([this] { return done; });
        return httpPort != 0;
    }

    // Whether something accepts connections on the HTTP port.
    bool Listening() const
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(httpPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        close(fd);
        return ok;
    }

    // Closes the server and deletes it once everything is closed. The server
    // tells nobody when it has closed; its listeners going away and a pause
    // for the plugin connections stand for that.
    void Stop()
    {
        if (!server) return;
        loop->Run([this] { server->AppServiceShutdown(); });
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Listening() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        loop->Run([this] {
            delete server;
            server = nullptr;
        });
    }

    void WebserverInitDone(uint16 http, uint16 https) override
    {
        if (!done) {
            httpPort = http;
            httpsPort = https;
            done = true;
            closedDone = false;
        } else {
            closedDone = true;
        }
    }

    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(httpPort) + path;
    }

    LoopThread* loop;
    std::string folder;
    std::string socketPath;
    ISocketProvider* tcp = nullptr;
    TLSSocketProvider* tls = nullptr;
    ISocketProvider* local = nullptr;
    Webserver* server = nullptr;
    AppServiceArgs args;
    std::string passwordOption;
    std::vector<std::string> options;
    std::vector<char*> argv;
    bool done = false;
    bool closedDone = false;
    uint16 httpPort = 0;
    uint16 httpsPort = 0;
};

}  // namespace plugintest
