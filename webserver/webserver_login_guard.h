// What the web server's own login (the system client's local login) asks of
// the program's count of wrong passwords.
#pragma once

#include "runtime/int_types.h"

// A comparison of the server's own password (the system client's local
// login) waiting for its turn.
class UWebserverLoginTurn {
public:
    virtual void WebserverLoginTurn() = 0;

protected:
    ~UWebserverLoginTurn() {}
};

// The program's count of wrong passwords, which the server's own login
// keeps to as every other login of the program does: a peer that guessed
// wrong too often waits for its next comparison. Without one every
// comparison runs at once.
class IWebserverLoginGuard {
public:
    enum class Turn {
        Now,   // compare now, then Counted
        Wait,  // WebserverLoginTurn comes later; compare then
    };
    // The peer's address and port, whether it came over TLS, and whether
    // it names the origin of a page (a browser's page sent it, not a
    // program: the two are counted apart).
    virtual Turn Ask(const char* address, uint16 port, bool encrypted, bool page, UWebserverLoginTurn* user) = 0;
    // A waiting comparison that goes away.
    virtual void Withdraw(UWebserverLoginTurn* user) = 0;
    // The outcome of one comparison, for the peer.
    virtual void Counted(const char* address, uint16 port, bool encrypted, bool page, bool right) = 0;

protected:
    ~IWebserverLoginGuard() {}
};
