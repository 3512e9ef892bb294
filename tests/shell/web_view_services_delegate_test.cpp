// The delegate's web view services on a real loop: the logs mailed through a
// recording xdg-email on PATH, the snapshot loop's frame rate, the keep-alive
// script while an unclaimed call rings in the background, and the small
// state rules around them (start page, certificate repair, add-contact
// sheet, the capture-stopped event).
#include "shell/delegate_web_services.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/ios_data.h"
#include "shell/phone_ios_state.h"
#include "bridge/webview/web_view_recording.h"
#include "tests/runtime/loop_helpers.h"

namespace {

class Platform : public UDelegateWebServices {
public:
    explicit Platform(IIoMux* iomux) : iomux(iomux), snapshotTimer(iomux, &snapshotUser)
    {
        auto made = engine.createWebView(webview::WebViewConfiguration(), 320, 480);
        view = std::static_pointer_cast<webview::RecordingWebView>(made);
        snapshotUser.fn = [this](ITimer*) {
            auto done = std::move(pendingSnapshot);
            pendingSnapshot = nullptr;
            WebViewSnapshot image;
            image.width = 4;
            image.height = 3;
            image.bytesPerRow = 16;
            image.pixels.assign(48, 7);
            if (done) done(failSnapshots ? nullptr : &image);
        };
    }
    webview::WebView* WebServicesRootWebView() override { return window ? view.get() : nullptr; }
    bool WebServicesApplicationActive() override { return active; }
    void WebServicesShowToastView(const std::string& text, double duration) override
    {
        toasts.push_back(text + " " + std::to_string(int(duration)));
    }
    void WebServicesUpdateProximitySensor() override { proximityUpdates++; }
    bool WebServicesTakeSnapshot(std::function<void(const WebViewSnapshot*)> done) override
    {
        snapshotsAsked++;
        // The snapshot arrives a little later, as from an engine.
        pendingSnapshot = std::move(done);
        snapshotTimer.Start(3);
        return true;
    }
    void WebServicesPresentUnknownPerson(const UnknownPerson& p) override
    {
        people.push_back(p.firstName + "|" + p.lastName + "|" + p.workPhone);
    }
    void WebServicesPostEvent(const std::string& name, const std::string& value) override
    {
        events.push_back(name + "=" + value);
    }

    IIoMux* iomux;
    webview::RecordingWebViewEngine engine;
    std::shared_ptr<webview::RecordingWebView> view;
    bool window = true, active = false, failSnapshots = false;
    std::vector<std::string> toasts, people, events;
    int proximityUpdates = 0, snapshotsAsked = 0;
    std::function<void(const WebViewSnapshot*)> pendingSnapshot;
    TimerFn snapshotUser;
    ITimer snapshotTimer;
};

double Now()
{
    struct timeval t;
    gettimeofday(&t, nullptr);
    return double(t.tv_sec) + t.tv_usec / 1e6;
}

class WebServicesTest : public LoopTest {
protected:
    std::string dir;
    PhoneIosState state;

    void SetUp() override
    {
        LoopTest::SetUp();
        char templ[] = "/tmp/ordalis-services-XXXXXX";
        dir = mkdtemp(templ);
        state.iomux = iomux;
    }
    void TearDown() override
    {
        EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        LoopTest::TearDown();
    }
    void Write(const std::string& name, const std::string& text)
    {
        std::ofstream(dir + "/" + name) << text;
    }
    // Runs the loop for ms milliseconds, calling at(ms since start) every 5 ms.
    void RunFor(unsigned ms, std::function<void(unsigned)> at = nullptr)
    {
        unsigned elapsed = 0;
        double start = Now();
        TimerFn tick([&](ITimer* t) {
            elapsed = unsigned((Now() - start) * 1000);
            if (at) at(elapsed);
            if (elapsed >= ms) Stop();
            else t->Start(5);
        });
        ITimer timer(iomux, &tick);
        timer.Start(0);
        RunLoop();
    }
};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A mail program that records its arguments and keeps a copy of every
// attachment, ending with the status given.
std::string MakeMailer(const std::string& dir, int status)
{
    mkdir(dir.c_str(), 0700);
    std::string bin = dir + "/bin";
    mkdir(bin.c_str(), 0700);
    std::ofstream f(bin + "/xdg-email");
    f << "#!/bin/sh\n"
         "out='" << dir << "/mailed'\n"
         "mkdir -p \"$out\"\n"
         ": > \"$out/args\"\n"
         "while [ $# -gt 0 ]; do\n"
         "  printf '%s\\n' \"$1\" >> \"$out/args\"\n"
         "  if [ \"$1\" = --attach ]; then cp \"$2\" \"$out/$(basename \"$2\")\"; fi\n"
         "  shift\n"
         "done\n"
         "exit " << status << "\n";
    f.close();
    chmod((bin + "/xdg-email").c_str(), 0700);
    return bin;
}

class PathPrefix {
public:
    explicit PathPrefix(const std::string& bin) : saved(getenv("PATH") ? getenv("PATH") : "")
    {
        setenv("PATH", (bin + ":" + saved).c_str(), 1);
    }
    ~PathPrefix() { setenv("PATH", saved.c_str(), 1); }
    std::string saved;
};

}  // namespace

// The mail program gets the subject, config.json with both secrets masked,
// every trace* and crash* file and nothing else; its end is the result
// toast.
TEST_F(WebServicesTest, LogsAreMailedWithMaskedSecretsAndTraces)
{
    if (system("jq --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "jq is not installed";
    LogCapture log;
    Write("config.json",
          R"({"pushPassword":"push-secret","user":"ann","localStorage":{"SignalingServicePwd":"sig-secret","SignalingServiceUsr":"ann"}})");
    Write("trace.txt", "trace text");
    Write("trace0.txt", "older trace");
    Write("crash-1.log", "crash text");
    Write("defaults.json", "{}");
    Write("xtrace.txt", "not a trace");
    PathPrefix path(MakeMailer(dir, 0));
    Platform platform(iomux);
    DelegateWebServices services(state, &platform, dir);
    services.email_logs();
    RunFor(20000, [&](unsigned) {
        if (!platform.toasts.empty()) Stop();
    });
    EXPECT_EQ(platform.toasts, std::vector<std::string>{"Mail sent 3"});
    std::string out = dir + "/mailed";
    std::string args = ReadFile(out + "/args");
    EXPECT_NE(args.find("--subject\nTraces for build 1611009\n"), std::string::npos) << args;
    for (const char* name : {"config.json", "trace.txt", "trace0.txt", "crash-1.log"})
        EXPECT_NE(args.find(std::string("/") + name + "\n"), std::string::npos) << name << " not attached: " << args;
    for (const char* name : {"defaults.json", "xtrace.txt"})
        EXPECT_EQ(args.find(std::string("/") + name + "\n"), std::string::npos) << name << " attached";
    EXPECT_EQ(ReadFile(out + "/trace.txt"), "trace text");
    EXPECT_EQ(ReadFile(out + "/crash-1.log"), "crash text");
    std::string query = "jq -e '.pushPassword == \"***\" and .localStorage.SignalingServicePwd == \"***\" and "
                        ".localStorage.SignalingServiceUsr == \"ann\" and .user == \"ann\"' '" +
                        out + "/config.json' >/dev/null";
    EXPECT_EQ(system(query.c_str()), 0) << ReadFile(out + "/config.json");
    EXPECT_EQ(ReadFile(out + "/config.json").find("secret"), std::string::npos);
}

// No mail program (xdg-email's own "no tool" status, or none on PATH) is
// the composer that cannot be made; another failure names its status.
TEST_F(WebServicesTest, MailFailuresBecomeToasts)
{
    LogCapture log;
    struct Case {
        int status;
        const char* program;
        const char* toast;
    } cases[] = {
        {3, nullptr, "Operation failed 3"},
        {1, nullptr, "Mail sending failed: mail program exit status 1 3"},
        {0, "ordalis-no-such-mailer", "Operation failed 3"},
    };
    // One loop (a loop runs once): the three mail programs run side by side.
    std::vector<std::unique_ptr<Platform>> platforms;
    std::vector<std::unique_ptr<DelegateWebServices>> services;
    for (const Case& c : cases) {
        std::string bin = MakeMailer(dir + "/" + std::to_string(c.status), c.status);
        platforms.emplace_back(new Platform(iomux));
        services.emplace_back(new DelegateWebServices(state, platforms.back().get(), dir));
        services.back()->mailProgram = c.program ? std::string(c.program) : bin + "/xdg-email";
    }
    // Started from the running loop, as the delegate does.
    bool started = false;
    RunFor(20000, [&](unsigned) {
        if (!started) {
            started = true;
            for (auto& s : services) s->email_logs();
        }
        bool all = true;
        for (auto& p : platforms) all = all && !p->toasts.empty();
        if (all) Stop();
    });
    for (size_t i = 0; i < platforms.size(); i++)
        EXPECT_EQ(platforms[i]->toasts, std::vector<std::string>{cases[i].toast})
            << (cases[i].program ? cases[i].program : "recording") << " " << cases[i].status;
}

TEST(WebServicesMask, SecretsMaskedOrTheFileLeftOut)
{
    struct Case {
        const char* in;
        bool ok;
        const char* out;
    } cases[] = {
        {R"({"pushPassword":"p","localStorage":{"SignalingServicePwd":"s"}})", true,
         R"({"pushPassword":"***","localStorage":{"SignalingServicePwd":"***"}})"},
        {R"({"a":1,"localStorage":{"x":"y"}})", true, R"({"a":1,"localStorage":{"x":"y"}})"},
        {R"({"pushPassword":"p","pushPassword":"q"})", false, nullptr},
        {R"({"localStorage":{"SignalingServicePwd":"s","SignalingServicePwd":"t"}})", false, nullptr},
        {"not json", false, nullptr},
        {"[1]", false, nullptr},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(DelegateWebServices::MaskConfig(c.in, &out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.out);
        }
    }
}

// Ten frames a second while capture runs (counted over a second, generous
// bounds for a loaded machine), each call 35 with the snapshot's geometry;
// none after the stop.
TEST_F(WebServicesTest, SnapshotsPostFramesTenTimesASecond)
{
    Platform platform(iomux);
    DelegateWebServices services(state, &platform, dir);
    std::vector<double> times;
    ScreenCaptureFrame last;
    services.postFrame = [&](const ScreenCaptureFrame& f) {
        times.push_back(Now());
        last = f;
    };
    double start = Now();
    services.formsStartScreenCapture();
    EXPECT_TRUE(state.screen_capture_started);
    int atStop = -1;
    RunFor(1700, [&](unsigned ms) {
        if (ms >= 1400 && atStop < 0) {
            services.formsStopScreenCapture();
            atStop = int(times.size());
        }
    });
    unsigned inWindow = 0;
    for (double t : times)
        if (t >= start + 0.3 && t < start + 1.3) inWindow++;
    EXPECT_GE(inWindow, 5u);
    EXPECT_LE(inWindow, 11u);
    EXPECT_LE(int(times.size()), atStop + 1);
    EXPECT_EQ(platform.proximityUpdates, 2);
    EXPECT_EQ(last.length, 48);
    EXPECT_EQ(last.width, 4);
    EXPECT_EQ(last.height, 3);
    EXPECT_EQ(last.bytesPerRow, 16);
    EXPECT_EQ(last.format, 2);
    EXPECT_EQ(last.offset, 0);
    // The timestamp: seconds * 90000 + milliseconds * 90, 32 bits.
    struct timeval now;
    gettimeofday(&now, nullptr);
    uint32_t expect = uint32_t(uint64_t(now.tv_sec) * 90000u + uint64_t(now.tv_usec / 1000) * 90u);
    EXPECT_LT(uint32_t(expect - last.timestamp), 90000u * 5);
}

// Failed snapshots keep the loop going; a snapshot arriving after the stop
// ends it.
TEST_F(WebServicesTest, FailedSnapshotsStillScheduleTheNext)
{
    Platform platform(iomux);
    platform.failSnapshots = true;
    DelegateWebServices services(state, &platform, dir);
    int frames = 0;
    services.postFrame = [&](const ScreenCaptureFrame&) { frames++; };
    services.formsStartScreenCapture();
    int asked = -1;
    RunFor(900, [&](unsigned ms) {
        if (ms >= 600 && asked < 0) {
            EXPECT_GE(platform.snapshotsAsked, 3);
            services.formsStopScreenCapture();
            asked = platform.snapshotsAsked;
        }
    });
    EXPECT_EQ(frames, 0);
    EXPECT_LE(platform.snapshotsAsked, asked + 1);
}

// "1+1" every 0.01 s while an unclaimed call rings and the application is
// not active; every 0.1 s off hook; nothing once the call is claimed.
TEST_F(WebServicesTest, KeepAliveWhileAnUnclaimedCallRingsInTheBackground)
{
    Platform platform(iomux);
    DelegateWebServices services(state, &platform, dir);
    state.cxCalls.push_back(CxCall());
    state.cxCalls.push_back(CxCall());
    state.cxCalls[0].claimed = true;
    services.keepWkWebViewActive();
    auto& scripts = platform.view->scripts;
    // Phases on the one loop run, each entered once its time has come.
    int phase = 0;
    size_t mark = 0, onHook = 0, offHook = 0;
    bool evaluatingDoubled = false, resumed = false, afterClaim = false, whileActive = false;
    RunFor(1700, [&](unsigned ms) {
        if (phase == 0 && ms >= 500) {
            onHook = scripts.size();
            state.hookstateOffhook = true;
            mark = scripts.size();
            phase = 1;
        }
        else if (phase == 1 && ms >= 1000) {
            offHook = scripts.size() - mark;
            // An evaluation under way is not doubled; the repetition goes on.
            state.hookstateOffhook = false;
            state.evaluatingJavaScript = true;
            mark = scripts.size();
            phase = 2;
        }
        else if (phase == 2 && ms >= 1150) {
            evaluatingDoubled = scripts.size() > mark + 1;  // one may be due as the flag was set
            state.evaluatingJavaScript = false;
            mark = scripts.size();
            phase = 3;
        }
        else if (phase == 3 && ms >= 1250) {
            resumed = scripts.size() > mark;
            state.cxCalls[1].claimed = true;
            phase = 4;
        }
        else if (phase == 4 && ms >= 1300) {
            mark = scripts.size();
            phase = 5;
        }
        else if (phase == 5 && ms >= 1500) {
            afterClaim = scripts.size() != mark;
            // An active application needs no help.
            state.cxCalls[1].claimed = false;
            platform.active = true;
            services.keepWkWebViewActive();
            mark = scripts.size();
            phase = 6;
        }
        else if (phase == 6 && ms >= 1650) {
            whileActive = scripts.size() != mark;
            phase = 7;
        }
    });
    EXPECT_EQ(phase, 7);
    EXPECT_GE(onHook, 15u);
    EXPECT_LE(onHook, 55u);
    EXPECT_GE(offHook, 2u);
    EXPECT_LE(offHook, 7u);
    EXPECT_FALSE(evaluatingDoubled);
    EXPECT_TRUE(resumed);
    EXPECT_FALSE(afterClaim);
    EXPECT_FALSE(whileActive);
    for (const std::string& s : scripts) EXPECT_EQ(s, "1+1");
}

TEST_F(WebServicesTest, StartPageRepairAndContactSheet)
{
    LogCapture log;
    Platform platform(iomux);
    DelegateWebServices services(state, &platform, dir);
    state.url_to_load = u"https://127.0.0.1:10009/start";
    state.start_fix_cert_url = u"https://127.0.0.1:10009/fixcert";
    // Either order: the page loads once both are up.
    services.on_webserver_started();
    state.uiStarted = true;
    services.on_webserver_started();
    EXPECT_TRUE(platform.view->loads.empty());
    state.webserver_started = true;
    services.on_webserver_started();
    ASSERT_EQ(platform.view->loads.size(), 1u);
    EXPECT_EQ(platform.view->loads[0].url, "https://127.0.0.1:10009/start");
    EXPECT_TRUE(log.Has("on_webserver_started 0 1"));
    EXPECT_TRUE(log.Has("on_webserver_started 1 1"));

    // A second certificate error during a repair does not reload its page.
    services.startFixCert_();
    services.startFixCert_();
    ASSERT_EQ(platform.view->loads.size(), 2u);
    EXPECT_EQ(platform.view->loads[1].url, "https://127.0.0.1:10009/fixcert");
    EXPECT_TRUE(state.fix_cert_running);

    const std::string full = "Ann Lee Smith", h323 = "alice", number = "+4930123";
    services.add_contact(&full, &h323, &number);
    services.add_contact(nullptr, &h323, nullptr);
    services.add_contact(nullptr, nullptr, &number);
    EXPECT_EQ(platform.people, (std::vector<std::string>{"Ann|Lee Smith|+4930123", "alice||", "||+4930123"}));
}

// A broadcast that stops while the application is in the background is
// told to the core only when it is active.
TEST_F(WebServicesTest, CaptureStoppedIsPostedOnlyWhenActive)
{
    LogCapture log;
    Platform platform(iomux);
    DelegateWebServices services(state, &platform, dir);
    services.postFrame = [](const ScreenCaptureFrame&) {};
    services.formsStartScreenCapture();
    state.didBecomeActive = true;
    services.screenCaptureRunningChanged(true);
    services.screenCaptureRunningChanged(true);
    EXPECT_TRUE(platform.events.empty());
    state.didBecomeActive = false;
    services.screenCaptureRunningChanged(false);
    EXPECT_TRUE(platform.events.empty());
    EXPECT_TRUE(state.screen_capture_stopped);
    EXPECT_TRUE(log.Has("ScreenCaptureChange 0 1 0"));
    // While active: at once.
    services.screenCaptureRunningChanged(true);
    state.didBecomeActive = true;
    services.screenCaptureRunningChanged(false);
    EXPECT_EQ(platform.events, std::vector<std::string>{"PHONE/SCREEN-CAPTURE-STOPPED="});
    EXPECT_FALSE(state.screen_capture_stopped);
    services.formsStopScreenCapture();
}

// Toasts: the text is kept while shown; each toast's own clear comes 3 s
// after it, so an earlier toast's clear empties the text of a later one.
TEST_F(WebServicesTest, ToastTextClearsThreeSecondsAfterEachToast)
{
    Platform platform(iomux);
    DelegateWebServices services(state, &platform, dir);
    services.formsShowToast("first");
    bool secondShown = false;
    unsigned clearedAt = 0;
    RunFor(6000, [&](unsigned ms) {
        if (ms >= 1000 && !secondShown) {
            services.showToast_("second");
            secondShown = true;
            EXPECT_EQ(state.toastText, std::optional<std::u16string>(u"second"));
        }
        if (secondShown && !state.toastText && !clearedAt) {
            clearedAt = ms;
            Stop();
        }
    });
    // The first toast's clear (due at 3 s), not the second's (at 4 s).
    EXPECT_GE(clearedAt, 2900u);
    EXPECT_LT(clearedAt, 3900u);
    EXPECT_EQ(platform.toasts, (std::vector<std::string>{"first 3", "second 3"}));
}
