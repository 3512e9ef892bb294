#include "appservice/login_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "runtime/iomux.h"

namespace {

using Clock = std::chrono::steady_clock;

// A login that counts its turns and ends the loop at its first.
struct Login : ULoginTurn {
    IIoMux* iomux = nullptr;
    unsigned turns = 0;
    void LoginTurn() override
    {
        turns++;
        if (iomux) iomux->OnShutdown();
    }
};

class LoginGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        iomux = IIoMux::Create(true, 0);
        guard = std::make_unique<LoginGuard>(iomux);
        guard->Install();
    }
    void TearDown() override
    {
        guard.reset();
        delete iomux;
    }
    IIoMux* iomux = nullptr;
    std::unique_ptr<LoginGuard> guard;
};

// However many logins ask while one waits, one waits: the rest are refused
// and nothing of theirs is kept. The waiting one gets its turn after the
// back-off; one that goes away while it waits frees the turn for the next.
TEST_F(LoginGuardTest, OneLoginWaitsAtATimeAndOneThatGoesFreesTheTurn)
{
    for (unsigned i = 0; i < LOGIN_FREE_FAILURES; i++) {
        Login free;
        EXPECT_EQ(guard->Ask(&free), LoginGuard::Turn::Now);
        guard->Failed();
    }
    Login gone, first;
    first.iomux = iomux;
    ASSERT_EQ(guard->Ask(&gone), LoginGuard::Turn::Wait);
    std::vector<Login> others(10000);
    for (Login& other : others) EXPECT_EQ(guard->Ask(&other), LoginGuard::Turn::Refused);
    guard->Withdraw(&gone);
    auto start = Clock::now();
    ASSERT_EQ(guard->Ask(&first), LoginGuard::Turn::Wait);
    EXPECT_EQ(guard->Ask(&others[0]), LoginGuard::Turn::Refused);
    iomux->Run();
    EXPECT_EQ(first.turns, 1u);
    EXPECT_EQ(gone.turns, 0u);
    for (const Login& other : others) EXPECT_EQ(other.turns, 0u);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(LOGIN_FIRST_DELAY_MS - 100));
    // The turn was taken: the next one waits again, longer after a further
    // failure; the right password ends the back-off for everyone.
    guard->Failed();
    Login next;
    EXPECT_EQ(guard->Ask(&next), LoginGuard::Turn::Wait);
    guard->Withdraw(&next);
    guard->Succeeded();
    EXPECT_EQ(guard->Ask(&next), LoginGuard::Turn::Now);
}

// Without a guard installed (a service on its own) every comparison runs
// at once; the guard that goes takes its installation with it.
TEST_F(LoginGuardTest, WithoutAGuardEveryComparisonRunsAtOnce)
{
    for (unsigned i = 0; i < 10; i++) LoginGuard::FailedInstalled();
    Login login;
    EXPECT_EQ(LoginGuard::AskInstalled(&login), LoginGuard::Turn::Wait);
    LoginGuard::WithdrawInstalled(&login);
    guard.reset();
    EXPECT_EQ(LoginGuard::Installed(), nullptr);
    for (unsigned i = 0; i < 10; i++) LoginGuard::FailedInstalled();
    EXPECT_EQ(LoginGuard::AskInstalled(&login), LoginGuard::Turn::Now);
}

}  // namespace
