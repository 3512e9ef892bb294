// One count of wrong passwords for the whole program. Every local login
// (the app websocket sessions of every service, their login checks, the
// log download, the contact photos and the certificate profile) asks it for
// a turn before it compares a password and tells it how the comparison
// went. After a few failures the next comparison waits, longer after each
// further failure; while one waits for its turn every other login is
// refused without its password being looked at. So guesses made in
// parallel, on many connections or through different paths, are slowed as
// one, the memory is a few numbers whatever a peer does, and the right
// password works again once a guesser stops (after at most the longest
// wait).
//
// The program's composition root installs one; without one (a component on
// its own) every comparison runs at once. Loop thread only.
#pragma once

#include "runtime/int_types.h"
#include "runtime/iomux.h"

// Wrong passwords taken at full speed; each one after them doubles the
// wait before the next comparison, up to the longest.
constexpr unsigned LOGIN_FREE_FAILURES = 3;
constexpr unsigned LOGIN_FIRST_DELAY_MS = 1000;
constexpr unsigned LOGIN_MAX_DELAY_MS = 16000;

// A login that waits for its turn.
class ULoginTurn {
public:
    // The comparison may run now; it reports with Failed or Succeeded.
    virtual void LoginTurn() = 0;

protected:
    ~ULoginTurn() {}
};

class LoginGuard final : public UTimer {
public:
    enum class Turn {
        Now,      // compare now, then report
        Wait,     // LoginTurn comes later; compare then and report
        Refused,  // answer as for a wrong password, comparing nothing
    };

    explicit LoginGuard(IIoMux* iomux);
    ~LoginGuard();
    LoginGuard(const LoginGuard&) = delete;
    LoginGuard& operator=(const LoginGuard&) = delete;

    // The program's guard while one is installed, else null.
    static LoginGuard* Installed();
    void Install();

    // Before a comparison. A waiting user that goes away calls Withdraw.
    Turn Ask(ULoginTurn* user);
    void Withdraw(ULoginTurn* user);
    void Failed();
    void Succeeded();

    // Through the installed guard, or at once without one.
    static Turn AskInstalled(ULoginTurn* user);
    static void WithdrawInstalled(ULoginTurn* user);
    static void FailedInstalled();
    static void SucceededInstalled();

    void TimerOnTimeout(ITimer* timer) override;

private:
    uint64 NowMs() const;
    unsigned Delay() const;

    ITimer timer;
    unsigned failures = 0;
    uint64 nextMs = 0;          // no comparison before this
    ULoginTurn* waiting = nullptr;  // the one login that has the next turn
};
