// The delegate's outside world: lifecycle lines and URLs on the control
// socket, and the system's sleep and wake from a login-manager mock on a
// private system bus, reach the core the way the platform's own calls do.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/async_forms.h"
#include "bridge/ios_async.h"
#include "shell/platform/dbus_bus.h"
#include "tests/shell/dbus_test_bus.h"
#include "tests/shell/logind_mock.h"
#include "tests/shell/control_client.h"
#include "tests/shell/delegate_fixture.h"
#include "tests/runtime/loop_helpers.h"

namespace {

using delegate_test::DelegateFixture;

const std::string PAUSED = "1 \"PHONE/PAUSE-SUBSCRIPTIONS\" \"1\"";
const std::string RESUMED = "1 \"PHONE/PAUSE-SUBSCRIPTIONS\" \"0\"";

class DelegateControl : public DelegateFixture {
protected:
    void SetUp() override
    {
        DelegateFixture::SetUp();
        // The core's side of the ring towards the shell, for the forms
        // properties the core posts.
        toShellQueue.reset(new ios_async(toShell));
        ASSERT_EQ(1, toShellQueue->init(ios_async_table, IOS_ASYNC_CALLS));
    }
    std::unique_ptr<ios_async> toShellQueue;

    // Launched and active, with the platform application calling it.
    void Start()
    {
        Make();
        app->attach(delegate.get());
        Launch();
        app->becomeActive();
        Take();
        core.clear();
    }
    void TearDown() override
    {
        if (app) app->attach(nullptr);
        DelegateFixture::TearDown();
        toShellQueue.reset();
    }

    // Sends one line on the client socket; the step is done when the
    // answer line is in *answer.
    Step Ask(int s, const std::string& line, std::string expected, std::function<void()> check = nullptr)
    {
        auto answer = std::make_shared<std::string>();
        return Step{[s, line] {
                        std::string data = line + "\n";
                        EXPECT_EQ(send(s, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
                    },
                    [s, answer] {
                        char c;
                        while (recv(s, &c, 1, MSG_DONTWAIT) == 1) {
                            if (c == '\n') return true;
                            *answer += c;
                        }
                        return false;
                    },
                    [answer, expected, check] {
                        EXPECT_EQ(*answer, expected);
                        if (check) check();
                    }};
    }

    bool CoreHas(const std::string& what) const { return std::find(core.begin(), core.end(), what) != core.end(); }
};

TEST_F(DelegateControl, BackgroundThenActivePausesThenResumesAndRebinds)
{
    Start();
    ASSERT_TRUE(delegate->controlSocket() && delegate->controlSocket()->Listening());
    int s = ConnectControl(documents + "/p");
    ASSERT_GE(s, 0);
    bool ok = Run({
        Ask(s, R"({"type":"lifecycle","event":"background"})", R"({"type":"lifecycle","result":"done"})",
            [&] {
                EXPECT_EQ(app->applicationState, IosApplicationState::Background);
                EXPECT_EQ(TakeWithoutCameras(), std::vector<std::string>{PAUSED});
                EXPECT_FALSE(CoreHas("rebind"));
            }),
        Ask(s, R"({"type":"lifecycle","event":"active"})", R"({"type":"lifecycle","result":"done"})",
            [&] {
                EXPECT_EQ(app->applicationState, IosApplicationState::Active);
                EXPECT_EQ(TakeWithoutCameras(), std::vector<std::string>{RESUMED});
                EXPECT_TRUE(CoreHas("rebind"));
            }),
    });
    EXPECT_TRUE(ok);
    close(s);
}

// A call handed over while the core is not registered with the PBX is
// refused with the reason (nobody would put it through), and nothing reaches
// the core; once the core reports the registration, a URL the dialing rules
// take is answered "taken", one they do not "refused"; the other kinds reach
// their modules.
TEST_F(DelegateControl, UrlsAreAnsweredAndOtherKindsReachTheirMembers)
{
    Start();
    int s = ConnectControl(documents + "/p");
    ASSERT_GE(s, 0);
    const std::string notRegistered =
        R"x({"type":"url","result":"refused","reason":"it is not registered with a PBX, so nobody would put the )x"
        R"x(call through (set the PBX up on its start page, then hand the URL over again)"})x";
    std::vector<std::string> dials;
    auto nothingDialled = [&] {
        for (const std::string& c : Take()) EXPECT_EQ(c.find("PHONE/DIAL"), std::string::npos) << c;
    };
    auto registration = [&](const char* value) {
        return Step{[&, value] {
                        forms_set_forms_property(toShellQueue.get(), "PHONE/ACTIVE-USER-REGSTATE", value);
                        ios_async_signal();
                    },
                    [&, value] { return delegate->state.pbxRegistered == (std::string(value) == "1"); }, nullptr};
    };
    bool ok = Run({
        Ask(s, R"({"type":"url","url":"tel:+4930123456"})", notRegistered, nothingDialled),
        Ask(s, R"({"type":"url","url":"sip:ann@example.invalid"})", notRegistered, nothingDialled),
        Ask(s, R"({"type":"url","url":"com.velmora.tel:200"})", notRegistered, nothingDialled),
        registration("1"),
        Ask(s, R"({"type":"url","url":"tel:+4930123456"})", R"({"type":"url","result":"taken"})"),
        // The dial reaches the core on a turn of the loop of its own, beside
        // whatever else the shell tells it: waited for, and the only one. It
        // carries the ticket the answer waits under for the core's judgement
        // (none comes here: the answer is "taken" once its wait is over).
        Step{nullptr,
             [&] {
                 for (std::string& c : Take())
                     if (c.find("PHONE/DIAL") != std::string::npos) dials.push_back(c);
                 return !dials.empty();
             },
             [&] {
                 EXPECT_EQ(dials, std::vector<std::string>{"1 \"PHONE/DIAL-NUMBER\" \"+4930123456\n\n0\n1\""});
             }},
        // Refused with the reason, which the handing program says.
        Ask(s, R"({"type":"url","url":"ftp://example.invalid/x"})",
            R"({"type":"url","result":"refused","reason":"it takes tel: and sip: URLs (a number or address to call, such as tel:+4930123 or sip:alice@example.com), im: URLs (a chat) and its own com.velmora.ordalis: links, no ftp: URLs"})"),
        // Down again: refused again.
        registration("0"),
        Ask(s, R"({"type":"url","url":"sip:ann@example.invalid"})", notRegistered, nothingDialled),
        registration("1"),
        // Without a call off hook the proximity sensor is off: not reported.
        Ask(s, R"({"type":"proximity","near":true})", R"({"type":"proximity","result":"done"})",
            [&] { EXPECT_FALSE(delegate->state.proximityNearby); }),
        Ask(s, R"({"type":"intent","handle":"+4930123456"})", R"({"type":"intent","result":"done"})",
            [&] {
                std::vector<std::string> posted = Take();
                ASSERT_FALSE(posted.empty());
                EXPECT_EQ(posted.back(), "1 \"PHONE/DIAL-NUMBER\" \"+4930123456\n\n2\"");
            }),
    });
    EXPECT_TRUE(ok);
    close(s);
}

TEST_F(DelegateControl, SleepThenWakeFromTheLoginManagerPausesThenResumes)
{
    DBusTestBus daemon("DBUS_SYSTEM_BUS_ADDRESS");
    if (!daemon.ok()) GTEST_SKIP() << "dbus-daemon is not installed";
    if (!LogindMock::Available()) GTEST_SKIP() << "python3-dbus is not installed";
    LogindMock mock;
    ASSERT_EQ(mock.ReadLine(), "ready");
    Start();
    ASSERT_TRUE(delegate->logindSleep() && delegate->logindSleep()->Watching());
    bool expired = false;
    app->beginBackgroundTask("held", [&] { expired = true; });

    bool ok = Run({
        {[&] { EXPECT_TRUE(mock.Emit(true)); },
         [&] { return app->applicationState == IosApplicationState::Background; },
         [&] {
             EXPECT_TRUE(expired);
             EXPECT_EQ(TakeWithoutCameras(), std::vector<std::string>{PAUSED});
         }},
        {[&] { EXPECT_TRUE(mock.Emit(false)); },
         [&] { return app->applicationState == IosApplicationState::Active; },
         [&] {
             EXPECT_EQ(TakeWithoutCameras(), std::vector<std::string>{RESUMED});
             EXPECT_TRUE(CoreHas("rebind"));
         }},
    });
    EXPECT_TRUE(ok);
}

}  // namespace
