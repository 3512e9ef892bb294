// Our web server for the websocket benchmarks: on a loop thread of its own,
// HTTP on a free loopback port, app services on its plugin socket. The
// benchmark starts its services on that loop and says when they are ready.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "network/client_tcp_socket.h"
#include "network/client_ud_socket.h"
#include "network/tls_socket.h"
#include "runtime/iomux.h"
#include "tests/network/test_ports.h"
#include "webserver/app_service_args.h"
#include "webserver/plugin/webserver_plugin.h"
#include "webserver/webserver.h"

class BenchOurServer : public UWebserver, public UIoExec {
public:
    // What a benchmark's services are made with, on the loop thread.
    struct Env {
        IIoMux* iomux;
        ClientTCPSocketProvider* tcp;
        ClientUDSocketProvider* local;
        IWebserverPluginProvider* plugins;
        const char* pluginSocket;   // the app instances' webserver
    };

    // start runs on the loop once the server is made; ready is asked there
    // until it says yes (at most 20 s).
    bool Start(const std::string& dir, std::function<void(const Env&)> start, std::function<bool()> ready)
    {
        socketPath = dir + "/w";
        port = testports::LoopbackPort();
        startServices = std::move(start);
        probe.test = std::move(ready);
        thread = std::thread([this]() { Loop(); });
        for (int i = 0; i < 400 && !probe.ready; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (IIoMux* m = iomux.load()) m->SetExecLocked(&probe, nullptr);
        }
        return probe.ready;
    }
    void Stop()
    {
        iomux.load()->SetExecLocked(this, nullptr);
        thread.join();
    }
    void WebserverInitDone(uint16, uint16) override {}
    void IoExec(void*) override { iomux.load()->OnShutdown(); }

    uint16_t port = 0;

private:
    struct Probe : UIoExec {
        std::function<bool()> test;
        std::atomic<bool> ready{false};
        void IoExec(void*) override
        {
            if (test()) ready = true;
        }
    } probe;

    void Loop()
    {
        IIoMux* mux = IIoMux::Create(true, 0);
        std::string http = "--http=" + std::to_string(port);
        std::string https = "--https=" + std::to_string(testports::LoopbackPort());
        std::string plugins = "--webserver=" + socketPath;
        char* argv[] = {(char*)"bench", &http[0], &https[0], &plugins[0]};
        ParseAppServiceArgsInto(&args, 4, argv);
        ClientTCPSocketProvider* tcp = CreateClientTCPSocketProvider();
        ClientUDSocketProvider* local = CreateClientUDSocketProvider();
        TLSSocketProvider* tls = CreateTLSSocketProvider(tcp);
        Webserver* server = new Webserver(mux, tcp, tls, local, &args);
        server->Start(this);
        startServices({mux, tcp, local, CreateWebserverPluginProvider(), socketPath.c_str()});
        iomux = mux;
        mux->Run();
        // The process ends right after; the objects go with it.
    }

    std::function<void(const Env&)> startServices;
    std::atomic<IIoMux*> iomux{nullptr};
    AppServiceArgs args;
    std::string socketPath;
    std::thread thread;
};
