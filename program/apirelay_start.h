// Start-up of the API relay and the launcher API: the relay ("apirelay" at
// /apirelay, with its local socket) and the launcher handler as its client
// are created once the web server is up, and deleted after the loop.
//
//   --apirelay=PATH   the relay's local socket (default: documents "/a")
#pragma once

#include <string>

#include "runtime/int_types.h"

class IIoMux;
class ISocketProvider;
class ILauncherApi;

// True for "--apirelay=PATH" (the path is kept for the start).
bool ApiRelayOption(const char* argument);
// What the start needs besides the port; called before the loop runs.
void ApiRelayPrepare(ISocketProvider* tcp, ISocketProvider* tls, ISocketProvider* local, const std::string& documents,
                     const char* webserverSocket);
// The web server is up on httpPort: start the relay and the launcher.
void ApiRelayStart(IIoMux* iomux, uint16 httpPort);
// After the loop has ended: the services go.
void ApiRelayEnd();
// The launcher's interface while it runs, or none.
ILauncherApi* ApiRelayLauncher();
