/*
 * Turns the errno of a failed re-bind into a log line and a socket shutdown reason.
 */
#include "network/client_provider.h"

#include <errno.h>

#include <cstring>

#include "network/socket_internal.h"

uint32_t client_socket_rebind_failure(IInstanceLog* log, uint64 logFlag, const char* className, const void* self,
                                      const void* user, bool useIPv6)
{
    // Saved first, because the logging calls may change errno before the reason is chosen.
    int error = errno;
    SOCKET_LOG(log, logFlag, "%s(%08x,%08x)::Bind%s bind() failed (%u : %s)", className, socket_ptr(self),
               socket_ptr(user), useIPv6 ? "IPv6" : "IPv4", error, strerror(error));
    return error == EADDRINUSE ? SOCKET_ADDRESS_IN_USE : SOCKET_BIND_FAILED;
}
