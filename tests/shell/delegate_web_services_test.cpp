// The delegate's web view services as the rest of the shell reaches them:
// the showToast, startFixCert and forms_event_call_error blocks, and screen
// sharing started and stopped by the core over the bridge's ring, with
// frames from the web view's snapshots going back to the core.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/async_forms.h"
#include "bridge/ios_tables.h"
#include "bridge/webview/web_view_navigation.h"
#include "delegate_fixture.h"
#include "tests/runtime/loop_helpers.h"

namespace {

using delegate_test::DelegateFixture;

class DelegateWebServicesWired : public DelegateFixture {
protected:
    void TearDown() override
    {
        core.reset();
        DelegateFixture::TearDown();
    }
    void Start()
    {
        Make();
        Launch();
        ASSERT_TRUE(AnswerNext(IosPermission::Microphone, true));
        ASSERT_TRUE(AnswerNext(IosPermission::Contacts, true));
        ASSERT_TRUE(AnswerNext(IosPermission::Camera, true));
        delegate->formsWebserverStarted(u"http://localhost:10008/client/start.htm", u"agent",
                                        u"http://localhost:10008/client", u"https://localhost:10009/fixcert");
        core.reset(new ios_async(toShell));
        ASSERT_EQ(1, core->init(ios_async_table, IOS_ASYNC_CALLS));
        Take();
    }
    void Deliver()
    {
        while (delegate->state.ios_async->dequeue()) { }
    }
    // Frames (call 35) posted since the last look, without their timestamp.
    std::vector<std::string> Frames()
    {
        std::vector<std::string> out;
        for (const std::string& c : Take())
            if (c.rfind("35 ", 0) == 0) out.push_back(c.substr(c.find(' ', 3) + 1));
        return out;
    }
    size_t ToastViews()
    {
        size_t n = 0;
        for (auto& v : delegate->rootController->view.subviews)
            if (dynamic_cast<webview::ToastView*>(v.get())) n++;
        return n;
    }

    std::unique_ptr<ios_async> core;
};

TEST_F(DelegateWebServicesWired, BlocksShowToastsRepairTheCertificateAndReportCallErrors)
{
    Start();
    ASSERT_TRUE(delegate->rootController);
    delegate->blocks.showToast("Copied");
    EXPECT_EQ(delegate->state.toastText.value_or(u""), u"Copied");
    EXPECT_EQ(ToastViews(), 1u);
    // The toast and its text go after 3 s.
    EXPECT_TRUE(RunUntil([&] { return !delegate->state.toastText && ToastViews() == 0; }));

    size_t before = Loads().size();
    delegate->blocks.startFixCert();
    delegate->blocks.startFixCert();
    std::vector<std::string> loads = Loads();
    ASSERT_EQ(loads.size(), before + 1) << "a second certificate error reloaded the repair page";
    EXPECT_EQ(loads.back(), "https://localhost:10009/fixcert");
    EXPECT_TRUE(delegate->state.fix_cert_running);

    delegate->blocks.forms_event_call_error("0123456789abcdef0123456789abcdef", 4);
    EXPECT_EQ(Take(), std::vector<std::string>{ "25 \"0123456789abcdef0123456789abcdef\" 4" });
}

// Without a broadcast picker, a web view that takes no snapshots gives
// nothing to share: the core's start changes nothing.
TEST_F(DelegateWebServicesWired, ScreenSharingNeedsSnapshots)
{
    Start();
    forms_start_screen_capture(core.get());
    Deliver();
    EXPECT_FALSE(delegate->state.screen_capture_started);
    EXPECT_TRUE(Frames().empty());
}

// The core starts and stops sharing over the ring: a web view that takes
// snapshots gives a frame about ten times a second until the stop.
TEST_F(DelegateWebServicesWired, ScreenSharingFramesFromSnapshotsUntilTheCoreStops)
{
    Start();
    int asked = 0;
    delegate->takeSnapshot = [this, &asked](std::function<void(const WebViewSnapshot*)> done) {
        asked++;
        app->post([done] {
            WebViewSnapshot image;
            image.width = 4;
            image.height = 3;
            image.bytesPerRow = 16;
            image.pixels.assign(48, 7);
            done(&image);
        });
        return true;
    };
    forms_start_screen_capture(core.get());
    Deliver();
    EXPECT_TRUE(delegate->state.screen_capture_started);
    // Three frames, then the stop, then a few snapshot periods of quiet.
    std::vector<std::string> frames;
    size_t framesAtStop = 0;
    int askedAtStop = 0;
    bool stopped = false;
    unsigned quietMs = 0;
    ASSERT_TRUE(RunUntil([&] {
        for (const std::string& f : Frames()) frames.push_back(f);
        if (!stopped && frames.size() >= 3) {
            forms_stop_screen_capture(core.get());
            Deliver();
            stopped = true;
            framesAtStop = frames.size();
            askedAtStop = asked;
        }
        if (stopped) quietMs += 5;
        return stopped && quietMs >= 350;
    }));
    EXPECT_EQ(frames[0], "0 48 [48] 4 3 16 2");
    EXPECT_FALSE(delegate->state.screen_capture_started);
    EXPECT_EQ(frames.size(), framesAtStop) << "frames after the stop";
    EXPECT_EQ(asked, askedAtStop) << "snapshots taken after the stop";
}

}  // namespace
