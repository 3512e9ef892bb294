// Starts the signaling service (the phone web app's "/signaling" and key
// pads' "/keys") on the program's web server.
#pragma once

class IIoMux;
class ISocketProvider;

// Lives until the process ends: the service stops with the loop's shutdown.
void StartSignaling(IIoMux* iomux, ISocketProvider* local, ISocketProvider* tcp, ISocketProvider* tls,
                    const char* webserverSocket);
