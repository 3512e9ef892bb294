// The app proxy forwards only to the PBXs the client knows. Tests start the
// program with a known service password and name their origins the way the
// start page's form posts them, with it.
#pragma once
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/webserver/server_process.h"
#include "tests/test_paths.h"

namespace proxyorigins {

const char PASSWORD[] = "app-proxy-test-password";

// ServerProcess::Start with the known service password.
inline bool Start(wstest::ServerProcess* s, const std::vector<std::string>& extra = {},
                  const std::string& documents = std::string())
{
    setenv("ORDALIS_SERVICE_PASSWORD", PASSWORD, 1);
    bool started = s->Start(extra, documents);
    unsetenv("ORDALIS_SERVICE_PASSWORD");
    return started;
}

// "admitted N" once every server is known; what went wrong otherwise.
inline std::string Admit(const wstest::ServerProcess& s, const std::vector<std::string>& servers)
{
    std::string cmd = std::string("timeout 60 /usr/bin/python3 ") + testpaths::Source("/tests/client/client_peer.py admit "
                      "ws://127.0.0.1:") + std::to_string(s.httpPort) + "/client/websocket " + PASSWORD;
    for (const std::string& server : servers) cmd += " '" + server + "'";
    return wstest::Shell(cmd + " 2>&1");
}

}  // namespace proxyorigins
