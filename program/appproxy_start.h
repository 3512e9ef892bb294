// Start-up of the app proxy in the program: its cache directory below the
// documents folder, the service and its one instance "appproxy" at
// "/appproxy".
#pragma once

#include <string>

class IIoMux;
class ISocketProvider;
class AppProxyStart;

// plainHttp: cleared by "--no-plain-http". Returns what StopAppProxy frees
// after the loop has ended; null when the directory cannot be made.
AppProxyStart* StartAppProxy(IIoMux* iomux, ISocketProvider* tcp, ISocketProvider* tls, ISocketProvider* local,
                             const std::string& documents, const std::string& pluginSocket, bool plainHttp);
void StopAppProxy(AppProxyStart* start);
