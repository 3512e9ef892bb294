// The delegate between active, inactive and background; the audio
// session's release; the stop the user asks for with its 2 s rule; the
// reset notification's stop or restart; scenes and the car display.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "delegate_fixture.h"

namespace {

using delegate_test::DelegateFixture;

// These tests play the platform's part: they set the application state, call the matching delegate
// callback and then check what the delegate did. Results are read from the calls posted to the
// core (drained by Take()), the entries recorded in core, the exit codes in exits and the
// delegate's own state. Started() brings up an active delegate and discards what start-up
// recorded, so a test sees only what its own steps cause. The state has to be written before its
// callback, as the helpers do. Tests that loop over cases build a delegate per round and drop it
// at the end.
class DelegateLifecycle : public DelegateFixture {
protected:
    // Launched, every permission granted, window up, then active.
    void Started(const char* lang = "en_US.UTF-8")
    {
        // LC_ALL and LC_MESSAGES take precedence over LANG, so both are removed to let the
        // language passed in decide. This comes before Make() so that the delegate is built and
        // launched under it.
        setenv("LANG", lang, 1);
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        Make();
        Launch();
        AnswerNext(IosPermission::Microphone, true);
        AnswerNext(IosPermission::Contacts, true);
        AnswerNext(IosPermission::Camera, true);
        app->applicationState = IosApplicationState::Active;
        delegate->applicationDidBecomeActive(app.get());
        Take();
        core.clear();
    }
    // Passes through inactive first, the order in which the platform reports leaving the
    // foreground.
    void ToBackground()
    {
        app->applicationState = IosApplicationState::Inactive;
        delegate->applicationWillResignActive(app.get());
        app->applicationState = IosApplicationState::Background;
        delegate->applicationDidEnterBackground(app.get());
    }
    // Only applicationDidBecomeActive is called, so whatever a test sees on the return comes from
    // that one callback.
    void ToActive()
    {
        app->applicationState = IosApplicationState::Active;
        delegate->applicationDidBecomeActive(app.get());
    }
    // Matches a whole entry, not a part of it; an entry with a variable tail needs a prefix test
    // instead.
    bool Has(const std::string& what) const { return std::find(core.begin(), core.end(), what) != core.end(); }
};

// TCP connections are closed on the way back only when no call is left,
// the two-factor task has run out and the country is not China.
TEST_F(DelegateLifecycle, BackToActiveClosesTcpOnlyUnderAllThreeConditions)
{
    // The first row meets all three conditions and each other row breaks exactly one, so a failing
    // row names the condition that was ignored.
    struct Case {
        const char* name;
        bool unreleasedCall;
        bool taskExpired;
        const char* lang;
        bool close;
    } cases[] = {
        {"long absence", false, true, "en_US.UTF-8", true},
        {"call still up", true, true, "en_US.UTF-8", false},
        {"two-factor task still running", false, false, "en_US.UTF-8", false},
        {"China", false, true, "zh_CN.UTF-8", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Started(c.lang);
        if (c.unreleasedCall)
            delegate->state.cxCalls.push_back(CxCall::cxCallWithUUID({}, {}, u"1", true, true, u"", false, 0));
        ToBackground();
        std::vector<std::string> posted = TakeWithoutCameras();
        EXPECT_EQ(posted, std::vector<std::string>{"1 \"PHONE/PAUSE-SUBSCRIPTIONS\" \"1\""});
        EXPECT_TRUE(delegate->state.didEnterBackground);
        // Entering the background must have started the task; otherwise the rows that differ in
        // its expiry would prove nothing.
        ASSERT_NE(delegate->state.two_factor_background_task, IOS_TASK_INVALID);
        if (c.taskExpired) {
            app->expireBackgroundTasks();
            EXPECT_EQ(delegate->state.two_factor_background_task, IOS_TASK_INVALID);
        }
        ToActive();
        EXPECT_TRUE(Has("rebind"));
        EXPECT_EQ(Has("close tcp"), c.close);
        // Holds in the row where the task was still running too: there the id is valid on return,
        // no TCP close follows, and yet the task is over afterwards. The close decision therefore
        // has to look at the task before ending it.
        EXPECT_EQ(delegate->state.two_factor_background_task, IOS_TASK_INVALID) << "the task ends on return";
        EXPECT_TRUE(app->runningTasks().empty());
        EXPECT_EQ(TakeWithoutCameras(), std::vector<std::string>{"1 \"PHONE/PAUSE-SUBSCRIPTIONS\" \"0\""});
        EXPECT_FALSE(delegate->state.didEnterBackground);
        Drop();
    }
}

// Only inactive (a system alert): no socket request, connectivity still.
TEST_F(DelegateLifecycle, InactiveToActiveOnlyReportsConnectivity)
{
    Started();
    app->applicationState = IosApplicationState::Inactive;
    delegate->applicationWillResignActive(app.get());
    EXPECT_FALSE(delegate->state.didBecomeActive);
    ToActive();
    EXPECT_TRUE(delegate->state.didBecomeActive);
    ASSERT_FALSE(core.empty());
    // rfind with position 0 is a starts-with test; the rest of the entry is left open.
    EXPECT_EQ(core[0].rfind("connectivity ", 0), 0u) << core[0];
    EXPECT_FALSE(Has("rebind"));
    EXPECT_FALSE(Has("close tcp"));
    EXPECT_TRUE(TakeWithoutCameras().empty());
}

TEST_F(DelegateLifecycle, AudioSessionReleasedOnlyWithoutUnreleasedCalls)
{
    Started();
    delegate->audioSessionMayDeactivate();
    EXPECT_TRUE(Has("audio session will deactivate"));
    core.clear();
    delegate->state.cxCalls.push_back(CxCall::cxCallWithUUID({}, {}, u"1", true, true, u"", false, 0));
    delegate->audioSessionMayDeactivate();
    EXPECT_TRUE(core.empty());
    // The call stays in cxCalls and is only marked released, so the session's release depends on
    // unreleased calls, not on an empty list.
    delegate->state.cxCalls.back().released_now(5);
    delegate->audioSessionMayDeactivate();
    EXPECT_TRUE(Has("audio session will deactivate"));
}

// The user's stop: "CPU/SHUTDOWN" to the core; a core that answers ends
// the process through the reset notification, a silent one after 2 s.
TEST_F(DelegateLifecycle, UserStopWithAnsweringAndSilentCore)
{
    // The silent core first: it needs the loop, which runs once.
    for (bool answers : {false, true}) {
        SCOPED_TRACE(answers ? "the core answers" : "the core is silent");
        Started();
        // The whole list is compared below, so an exit left over from the round before would fail
        // this one.
        exits.clear();
        delegate->applicationUserStop(app.get());
        EXPECT_TRUE(delegate->state.isShutdown);
        EXPECT_EQ(Take(), std::vector<std::string>{"1 \"CPU/SHUTDOWN\" \"\""});
        delegate->applicationUserStop(app.get());
        EXPECT_TRUE(Take().empty()) << "a second stop asks nothing more";
        EXPECT_TRUE(app->pending("shutdown_no_response_runnable"));
        if (answers) delegate->onResetNotify_();
        else {
            // Two stops have been asked for by now, and neither may end the process directly.
            EXPECT_TRUE(exits.empty()) << "ended before the core had its time";
            ASSERT_TRUE(RunUntilExit(20000));
        }
        EXPECT_EQ(exits, std::vector<int>{0});
        EXPECT_EQ(core, std::vector<std::string>{"stop"});
        // Matters most when the core answers: the timer has not fired then and must be cancelled,
        // or it would act after the stop is finished.
        EXPECT_FALSE(app->pending("shutdown_no_response_runnable"));
        EXPECT_FALSE(app->restartRequested) << "a stop is no restart";
        Drop();
        core.clear();
    }
}

// A loop that ended unasked restarts: through the restart address when the
// platform takes it, else through the browser redirect; a core that never
// started ends with its status.
TEST_F(DelegateLifecycle, ResetNotificationRestarts)
{
    // No applicationUserStop() comes first, and that alone turns the same notification from a
    // plain exit into a restart.
    Started();
    delegate->onResetNotify_();
    EXPECT_TRUE(app->restartRequested);
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(core, std::vector<std::string>{"stop"});
    EXPECT_TRUE(opened.empty());

    Started();
    exits.clear();
    app->restartRequested = false;
    // Stands for a core that failed to start with status 1; that status becomes the exit code and
    // no restart is requested.
    delegate->coreStartFailure = [] { return 1; };
    delegate->onResetNotify_();
    EXPECT_FALSE(app->restartRequested);
    EXPECT_EQ(exits, std::vector<int>{1});
}

TEST_F(DelegateLifecycle, ScenesForwardToTheApplicationDelegate)
{
    Make();
    // Set before Launch(), because launching with scenes must hold back the permission questions
    // until a scene connects.
    delegate->platformHasScenes = true;
    Launch();
    EXPECT_TRUE(waiting.empty()) << "no permission asked before the scene exists";
    std::vector<std::string> activities;
    ASSERT_TRUE(delegate->callIntents());
    delegate->callIntents()->log = [&](const std::string& line) { activities.push_back(line); };
    SceneDelegate scene(delegate.get());
    scene.sceneWillConnectToSession({"a1", "a2"});
    EXPECT_TRUE(delegate->scene);
    ASSERT_TRUE(AnswerNext(IosPermission::Microphone, true));
    EXPECT_EQ(activities, (std::vector<std::string>{"continueUserActivity a1", "continueUserActivity a2"}));
    AnswerNext(IosPermission::Contacts, true);
    AnswerNext(IosPermission::Camera, true);
    ASSERT_TRUE(app->window);
    EXPECT_TRUE(app->window->onScene);

    // The scene callbacks must move the delegate's background state just as the application
    // callbacks do.
    scene.sceneWillResignActive();
    scene.sceneDidEnterBackground();
    EXPECT_TRUE(delegate->state.didEnterBackground);
    scene.sceneDidBecomeActive();
    EXPECT_FALSE(delegate->state.didEnterBackground);
    scene.sceneDidDisconnect();
    EXPECT_FALSE(delegate->scene);
    EXPECT_EQ(scene.log, (std::vector<std::string>{"willConnectToSession", "sceneWillResignActive",
                                                   "sceneDidEnterBackground", "sceneDidBecomeActive",
                                                   "sceneDidDisconnect"}));
}

TEST_F(DelegateLifecycle, CarSessionConfigurationMadeOnceAndReused)
{
    Started();
    CPSceneDelegate car(delegate.get());
    auto first = std::make_shared<carplay::InterfaceController>();
    auto second = std::make_shared<carplay::InterfaceController>();
    carplay::Window window;
    car.didConnectInterfaceController(first, &window);
    car.didDisconnectInterfaceController(first, &window);
    // Through the scene callback without a window.
    car.didConnectInterfaceController(second);
    // Two connects with a disconnect between them still count one configuration, so the second
    // connect reused the first one's.
    EXPECT_EQ(delegate->cpSessionConfigurations, 1);
    EXPECT_TRUE(second->delegate.lock()) << "the car-display bridge took the screen";
}

}  // namespace
