// What reachability changes make the shell do: the core told only once the
// window exists, the registration check with connectivity, and the
// background task's start, extension, timeout, expiry and stop (short
// delays in place of 13 s and 1 s).
#include <arpa/inet.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/reachability_state.h"
#include "tests/runtime/loop_helpers.h"

namespace {

struct Shell : UReachabilityState {
    bool ui = false, background = false, presenting = false;
    std::string log;
    void Add(const std::string& s) { log += (log.empty() ? "" : " | ") + s; }
    std::string Take()
    {
        std::string l = log;
        log.clear();
        return l;
    }
    bool ReachabilityUiStarted() override { return ui; }
    void ReachabilitySetConnectivity(bool up, bool wifi) override
    {
        Add("connectivity " + std::to_string(up) + " " + std::to_string(wifi));
    }
    void ReachabilityRegistrationCheck() override { Add("registration check"); }
    void ReachabilityUpdateNoMediaCall() override { Add("no-media-call"); }
    bool ReachabilityInBackground() override { return background; }
    bool ReachabilityCallPresentation() override { return presenting; }
    void ReachabilityUpdateKeepAlive() override { Add("keepalive"); }
    void ReachabilityStopPolling() override { Add("stop polling"); }
    bool ReachabilityBeginTask(const char* name) override
    {
        Add(std::string("begin ") + name);
        return true;
    }
    void ReachabilityEndTask() override { Add("end"); }
};

class ReachabilityStateTest : public LoopTest {
protected:
    Shell shell;
    // Steps on one run of the loop: each after its delay (ms after the
    // step before), the loop ending after the last.
    struct Step {
        unsigned ms;
        std::function<void()> action;
    };
    void Script(std::vector<Step> steps)
    {
        size_t at = 0;
        TimerFn next([&](ITimer* t) {
            steps[at].action();
            if (++at == steps.size()) Stop();
            else t->Start(steps[at].ms);
        });
        ITimer t(iomux, &next);
        t.Start(steps[0].ms);
        RunLoop();
    }
};

uint32_t Ip(const char* text)
{
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

}  // namespace

TEST_F(ReachabilityStateTest, CoreToldOnlyOnceTheWindowExists)
{
    ReachabilityState state(iomux, &shell, 200, 50);
    LogCapture log;
    state.Update(REACHABILITY_WIFI, Ip("10.77.0.2"));
    EXPECT_EQ(shell.Take(), "");
    EXPECT_TRUE(state.connectivityUp);
    EXPECT_EQ(state.ipAddress, Ip("10.77.0.2"));
    EXPECT_TRUE(log.Has("updateInterfaceWithReachability 0->1 1 10.77.0.2"));
    shell.ui = true;
    state.Update(REACHABILITY_WWAN, Ip("10.77.0.3"));
    EXPECT_EQ(shell.Take(), "connectivity 1 0 | registration check | no-media-call");
    state.Update(REACHABILITY_NONE, 0);
    EXPECT_EQ(shell.Take(), "connectivity 0 0 | no-media-call");
    EXPECT_FALSE(state.taskRunning);  // in the foreground no task
}

TEST_F(ReachabilityStateTest, BackgroundTaskLifecycle)
{
    ReachabilityState state(iomux, &shell, 300, 50);
    shell.ui = true;
    shell.background = true;
    // Losing connectivity in the background starts nothing.
    state.Update(REACHABILITY_NONE, 0);
    EXPECT_EQ(shell.Take(), "connectivity 0 0 | no-media-call");
    EXPECT_FALSE(state.taskRunning);
    // A start request without connectivity (launch, call audio): the short delay.
    state.StartTask();
    EXPECT_EQ(shell.Take(), "begin ReachabilityBackgroundTask");
    Script({
        { 400, [&] {
             EXPECT_EQ(shell.Take(), "keepalive | end | stop polling");
             EXPECT_FALSE(state.taskRunning);
             // With connectivity: the long delay, extended by each further change.
             state.Update(REACHABILITY_WIFI, 0);
             EXPECT_EQ(shell.Take(),
                       "connectivity 1 1 | registration check | no-media-call | begin ReachabilityBackgroundTask");
         } },
        { 200, [&] {
             EXPECT_EQ(shell.Take(), "");
             state.Update(REACHABILITY_WIFI, 0);
             shell.Take();
         } },
        { 200, [&] { EXPECT_EQ(shell.Take(), ""); } },  // 400 ms after the first change: extended
        { 300, [&] { EXPECT_EQ(shell.Take(), "keepalive | end | stop polling"); } },
    });
}

TEST_F(ReachabilityStateTest, CallKeepsTheTaskThenStopAndExpiry)
{
    ReachabilityState state(iomux, &shell, 100, 50);
    shell.ui = true;
    shell.background = true;
    shell.presenting = true;
    state.Update(REACHABILITY_WIFI, 0);
    shell.Take();
    Script({
        { 350, [&] {
             // Each timeout while the call's audio is presented re-evaluates and stays.
             std::string during = shell.Take();
             EXPECT_NE(during.find("connectivity 1 1 | registration check | no-media-call"), std::string::npos) << during;
             EXPECT_EQ(during.find("end"), std::string::npos) << during;
             EXPECT_TRUE(state.taskRunning);
             state.StopTask();
             EXPECT_EQ(shell.Take(), "keepalive | end");
         } },
        { 200, [&] {
             EXPECT_EQ(shell.Take(), "");
             state.StartTask();
             state.TaskExpired();
             EXPECT_EQ(shell.Take(), "begin ReachabilityBackgroundTask | keepalive | end");
         } },
        { 200, [&] {
             EXPECT_EQ(shell.Take(), "");
             state.StopTask();
             EXPECT_EQ(shell.Take(), "");
         } },
    });
}
