// App services and instances: starting, finding, stopping and shutting down
// instances, the broadcast setters and bad requests from a manager.
#include <gtest/gtest.h>

#include <functional>

#include "appservice/appservice.h"
#include "tests/runtime/loop_helpers.h"
#include "tests/webserver/plugin_test_support.h"

using plugintest::LoopThread;

namespace {

// Records what the service tells it and does nothing by itself. After Stop() it stays in the
// service until a test reports it with AppStopped(), so the tests decide the order in which
// instances end.
class Instance : public AppInstance {
public:
    Instance(AppService* s, const AppInstanceParams* p) : AppInstance(s, p) {}
    // The hook comes last because it may report this very instance as stopped. Nothing here
    // touches the instance after that.
    void Stop() override
    {
        stops++;
        if (onStop) onStop(this);
    }
    // A null password is kept as "(none)", which tells it apart from the empty string of an
    // instance that got no update.
    void AppPasswordUpdate(const char* pwd) override { password = pwd ? pwd : "(none)"; }
    void AppDomainUpdate(const char* domain, const char*) override { this->domain = domain; }
    void TimeZoneUpdate(const char* tz) override { timeZone = tz ? tz : ""; }
    // Takes the length given and does not look for a terminator.
    void ServerCertificateUpdate(const char* cert, size_t len) override { certificate = cert ? std::string(cert, len) : ""; }
    int stops = 0;
    std::function<void(Instance*)> onStop;
    std::string password, domain, timeZone, certificate;
};

class Service : public AppService {
public:
    Service(IIoMux* iomux, const AppServiceParams* p) : AppService(iomux, nullptr, p) {}
    void AppServiceApps(istd::list<AppServiceApp>*) override {}
    // The hook is copied into the instance here, so a test has to set onStop on the service before
    // it calls AppStart(). Both lists only grow, and With() uses the names to find what is still
    // running.
    AppInstance* CreateInstance(const AppInstanceParams* p) override
    {
        Instance* i = new Instance(this, p);
        if (onStop) i->onStop = onStop;
        created.push_back(i);
        names.push_back(p->appName);
        return i;
    }
    // Looks only in the domain "example.com" and gives null for a name that isn't running. The
    // cast holds because CreateInstance() makes nothing but Instance objects.
    Instance* Get(const char* name) { return static_cast<Instance*>(FindInstance(name, "example.com")); }
    std::vector<Instance*> created;
    std::vector<std::string> names;
    std::function<void(Instance*)> onStop;
};

// Null is allowed for both arguments, which is how the tests build incomplete requests.
AppInstanceParams Params(const char* name, const char* domain = "example.com")
{
    AppInstanceParams p;
    p.appName = name;
    p.appDomain = domain;
    p.appPassword = "pw";
    return p;
}

// The tests share one loop thread, but each call of With() gets a service of its own, so no state
// passes from test to test.
class AppServices : public ::testing::Test {
protected:
    static void SetUpTestSuite() { loop = new LoopThread; }
    static void TearDownTestSuite() { delete loop; }
    // Runs the whole life of a service in one go on the loop's thread. It returns after the
    // service is deleted, so fn may use the caller's locals by reference.
    void With(std::function<void(Service*)> fn, const AppServiceParams& params = AppServiceParams())
    {
        loop->Run([&] {
            Service* s = new Service(loop->iomux, &params);
            fn(s);
            // Whatever the test left running is stopped and removed here.
            for (const std::string& n : s->names)
                if (AppInstance* i = s->FindInstance(n.c_str(), "example.com")) s->AppStopped(i);
            // Comes after the walk above, so that no instance started in "example.com" outlives
            // the service it points to.
            delete s;
        });
    }
    static LoopThread* loop;
};

LoopThread* AppServices::loop;

}  // namespace

// Checks the default ports, and that a service with nothing to wait for closes its manager link
// inside the shutdown call itself.
TEST_F(AppServices, ShutdownWithoutInstancesClosesAtOnce)
{
    With([](Service* s) {
        EXPECT_EQ(s->GetHttpPort(), 80);
        EXPECT_EQ(s->GetHttpsPort(), 443);
        EXPECT_FALSE(s->GetManagerLink()->IsClosed());
        s->AppServiceShutdown();
        EXPECT_TRUE(s->GetManagerLink()->IsClosed());
    });
}

// Of three instances the middle one reports its stop from inside Stop(), so it leaves the
// service's list while the shutdown is still walking it. The one behind it must still be asked.
TEST_F(AppServices, AnInstanceStoppingInsideStopLeavesTheWalkGoing)
{
    With([](Service* s) {
        s->onStop = [s](Instance* i) {
            if (!strcmp(i->GetAppName(), "b")) s->AppStopped(i);
        };
        for (const char* n : { "a", "b", "c" }) {
            AppInstanceParams p = Params(n);
            s->AppStart(&p);
        }
        Instance* a = s->Get("a");
        Instance* c = s->Get("c");
        s->AppServiceShutdown();
        EXPECT_EQ(a->stops, 1);
        EXPECT_EQ(c->stops, 1);
        EXPECT_EQ(s->Get("b"), nullptr);
        // "a" and "c" have been asked but have not reported yet. The link stays open until the
        // last of them has.
        EXPECT_FALSE(s->GetManagerLink()->IsClosed());
        s->AppStopped(a);
        EXPECT_FALSE(s->GetManagerLink()->IsClosed());
        EXPECT_EQ(c->stops, 1) << "an instance is asked once";
        s->AppStopped(c);
        EXPECT_TRUE(s->GetManagerLink()->IsClosed());
    });
}

TEST_F(AppServices, BadStartsAndUnknownInstancesAreIgnored)
{
    With([](Service* s) {
        AppInstanceParams good = Params("a");
        s->AppStart(&good);
        AppInstanceParams noName = Params(nullptr), noDomain = Params("x", nullptr), empty = Params("", "d");
        // One request has no name, one no domain, one an empty name, and the last repeats the
        // running "a". None of them may create a second instance.
        for (AppInstanceParams* p : { &noName, &noDomain, &empty, &good }) s->AppStart(p);
        EXPECT_EQ(s->created.size(), 1u);
        s->AppStop("zzz", "example.com");
        s->AppStop(nullptr, nullptr);
        s->SetAppPassword("zzz", "example.com", "new");
        s->AppDomain("zzz", "example.com", "d", "p");
        s->AppSetLogFlags("zzz", "example.com", 7);
        EXPECT_EQ(s->created[0]->stops, 0);
        EXPECT_EQ(s->created[0]->logFlags, 0u);
        // "a" does not report its stop, so the service stays in its shutdown and the late start
        // below meets it in that state.
        s->AppServiceShutdown();
        AppInstanceParams late = Params("late");
        s->AppStart(&late);
        EXPECT_EQ(s->created.size(), 1u) << "no start while stopping";
    });
}

TEST_F(AppServices, SettersReachTheNamedOrEveryInstance)
{
    AppServiceParams params;
    params.httpPort = 8080;
    With(
        [](Service* s) {
            EXPECT_EQ(s->GetHttpPort(), 8080);
            // Set while no instance exists, so the value can reach "a" only by being stored and
            // handed over at the start.
            s->SetCertificate("CERT");
            AppInstanceParams a = Params("a"), b = Params("b");
            s->AppStart(&a);
            s->AppStart(&b);
            EXPECT_EQ(s->Get("a")->certificate, "CERT") << "a new instance gets the stored certificate";
            s->SetTimeZone("Europe/Berlin");
            EXPECT_EQ(s->Get("b")->timeZone, "Europe/Berlin");
            s->SetAppPassword("a", "example.com", "new");
            EXPECT_EQ(s->Get("a")->password, "new");
            EXPECT_STREQ(s->Get("a")->GetAppPassword(), "new");
            // Still empty although "b" was started with "pw": the start itself does not go through
            // AppPasswordUpdate().
            EXPECT_EQ(s->Get("b")->password, "");
            s->AppDomain("b", "example.com", "other.org", nullptr);
            // "b" is found under "example.com" even now, so the update reaches the instance
            // without changing the domain it is looked up by.
            EXPECT_EQ(s->Get("b")->domain, "other.org");
            // Without an app name the flags are the service's own, and the instances keep theirs.
            s->AppSetLogFlags(nullptr, "example.com", 0x40);
            EXPECT_EQ(s->logFlags, 0x40u);
            EXPECT_EQ(s->Get("a")->logFlags, 0u);
            s->AppSetLogFlags("a", "example.com", 0x8);
            EXPECT_EQ(s->Get("a")->logFlags, 0x8u);
            // The flags are replaced and not added to: "a" goes from 0x8 to 0x3.
            s->SetLogFlagsAll(0x3);
            EXPECT_EQ(s->Get("a")->logFlags, 0x3u);
            EXPECT_EQ(s->Get("b")->logFlags, 0x3u);
            EXPECT_EQ(s->logFlags, 0x3u);
            // Stopping only asks. The instance can still be found afterwards, because it has not
            // reported that it stopped.
            s->AppStop("a", "example.com");
            EXPECT_EQ(s->Get("a")->stops, 1);
        },
        params);
}

TEST_F(AppServices, LogAppWritesOnlyWithTheAppBit)
{
    std::string text;
    {
        // With() returns after the service is gone, so both log calls are over when the text is
        // read, and it is read while the capture still exists.
        LogCapture capture;
        With([](Service* s) {
            AppInstanceParams a = Params("loggy");
            s->AppStart(&a);
            Instance* i = s->Get("loggy");
            i->LogApp("silent line %d", 1);
            i->logFlags = LOG_APP;
            i->LogApp("spoken line %d", 2);
            i->logFlags = 0;
        });
        text = capture.Text();
    }
    // The silent line is searched for without its number, so no form of it may appear. The spoken
    // one includes the 2, which shows that the arguments are formatted in.
    EXPECT_EQ(text.find("silent line"), std::string::npos) << text;
    EXPECT_NE(text.find("spoken line 2"), std::string::npos) << text;
}
