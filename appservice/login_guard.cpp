#include "appservice/login_guard.h"

#include <algorithm>
#include <chrono>

namespace {

LoginGuard* installed = nullptr;

}  // namespace

LoginGuard::LoginGuard(IIoMux* iomux) : timer(iomux, this) {}

LoginGuard::~LoginGuard()
{
    if (installed == this) installed = nullptr;
}

LoginGuard* LoginGuard::Installed() { return installed; }

void LoginGuard::Install() { installed = this; }

uint64 LoginGuard::NowMs() const
{
    return (uint64)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

unsigned LoginGuard::Delay() const
{
    if (failures < LOGIN_FREE_FAILURES) return 0;
    unsigned over = failures - LOGIN_FREE_FAILURES;
    return over >= 5 ? LOGIN_MAX_DELAY_MS : std::min(LOGIN_MAX_DELAY_MS, LOGIN_FIRST_DELAY_MS << over);
}

LoginGuard::Turn LoginGuard::Ask(ULoginTurn* user)
{
    if (failures < LOGIN_FREE_FAILURES) return Turn::Now;
    // One login at a time has the next turn; the others learn nothing, so
    // parallel guesses get no more comparisons than one guesser.
    if (waiting) return Turn::Refused;
    uint64 now = NowMs();
    if (now >= nextMs) {
        nextMs = now + Delay();
        return Turn::Now;
    }
    waiting = user;
    timer.Start((unsigned)(nextMs - now));
    return Turn::Wait;
}

void LoginGuard::Withdraw(ULoginTurn* user)
{
    if (!user || waiting != user) return;
    waiting = nullptr;
    timer.Cancel();
}

void LoginGuard::Failed()
{
    if (failures < 1000) failures++;
    if (failures >= LOGIN_FREE_FAILURES) nextMs = std::max(nextMs, NowMs() + Delay());
}

void LoginGuard::Succeeded()
{
    failures = 0;
    nextMs = 0;
}

void LoginGuard::TimerOnTimeout(ITimer*)
{
    ULoginTurn* user = waiting;
    waiting = nullptr;
    if (!user) return;
    // The spacing holds even if the comparison never reports.
    nextMs = NowMs() + Delay();
    user->LoginTurn();
}

LoginGuard::Turn LoginGuard::AskInstalled(ULoginTurn* user)
{
    return installed ? installed->Ask(user) : Turn::Now;
}

void LoginGuard::WithdrawInstalled(ULoginTurn* user)
{
    if (installed) installed->Withdraw(user);
}

void LoginGuard::FailedInstalled()
{
    if (installed) installed->Failed();
}

void LoginGuard::SucceededInstalled()
{
    if (installed) installed->Succeeded();
}
