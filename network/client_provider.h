// What the client TCP and UDP providers share: each keeps the sockets it
// makes in a list, registers with the activity tracker when it makes its
// first one, and can take its bound sockets off the network and bind them
// again on the same address (after a network change).
#pragma once

#include <sys/socket.h>

#include "network/client_sockets.h"
#include "network/socket.h"
#include "runtime/int_types.h"
#include "runtime/iomux.h"
#include "runtime/istd_list.h"

class IInstanceLog;

// Logs a failed bind() of a re-bind (errno set) and returns the reason the
// socket closes with.
uint32_t client_socket_rebind_failure(IInstanceLog* log, uint64 logFlag, const char* className, const void* self,
                                      const void* user, bool useIPv6);

// A socket of a client provider: Base is the plain TCP or UDP socket, Derived
// the client socket itself.
template <class Derived, class Base>
class ClientProviderSocket : public Base, public istd::listElement<Derived> {
public:
    using Base::Base;
    ~ClientProviderSocket() override { istd::listElement<Derived>::remove(); }

    // Takes the socket off the network, keeping its state and addresses.
    void TakeOffNetwork()
    {
        if (this->fd < 0) return;
        shutdown(this->fd, SHUT_RDWR);
        this->iomux->FDClose(this);
        this->fd = -1;
    }

protected:
    // The first step of a re-bind: the socket off the network and a new
    // descriptor of the same family, with the state it had kept in
    // remembered. False when there is none; the user then hears of it. Not
    // named Reopen: that would hide the stream socket's own virtual one.
    bool ReopenForRebind(uint32_t* remembered)
    {
        *remembered = this->state;
        if (this->fd >= 0) TakeOffNetwork();
        this->state = SST_CLOSED;
        this->OpenSocket(this->useIPv6);
        if (this->fd >= 0) return true;
        this->state = *remembered;
        this->DoShutdown();
        return false;
    }

    // A failed bind() of a re-bind, with errno still set: logged and
    // reported to the user with its reason.
    void RebindFailed(uint32_t remembered, uint64 logFlag, const char* className)
    {
        this->shutdownReason =
            client_socket_rebind_failure(this->log, logFlag, className, this, this->user, this->useIPv6);
        this->state = remembered;
        this->DoShutdown();
    }
};

// The provider's list of its sockets.
template <class S>
class ClientProviderSockets {
public:
    ClientProviderSockets() = default;
    ClientProviderSockets(const ClientProviderSockets&) = delete;
    ClientProviderSockets& operator=(const ClientProviderSockets&) = delete;
    ~ClientProviderSockets()
    {
        if (counted) clientSockets.ProviderRemoved();
    }

    // Keeps a new socket; the provider counts as one from its first socket.
    ISocket* Keep(IIoMux* iomux, S* socket)
    {
        if (!counted) {
            counted = true;
            clientSockets.ProviderAdded(iomux);
        }
        sockets.push_back(socket);
        return socket;
    }

    // Calls fn for each socket; fn may end with the socket deleted (a
    // failure reported to its user, who deletes it there).
    template <class Fn>
    void ForEach(Fn fn)
    {
        for (S *s = sockets.front(), *next; s; s = next) {
            next = s->goNext();
            fn(s);
        }
    }

private:
    bool counted = false;
    istd::list<S> sockets;
};
