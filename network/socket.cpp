/*
 * Gives providers without TLS a default upgrade that fails an assertion.
 */
#include "network/socket.h"

#include "runtime/debug.h"

ISocket* ISocketProvider::UpgradeToTLSSocket(ISocket*, IIoMux*, USocket*, IInstanceLog*, ISocketContext*)
{
    ASSERT(false, "UpgradeToTLSSocket() only allowed for TLSSocketProviders!");
}
