// External apps on the relay, without a relay: the client state object reads
// config.json and starts them; web apps' requests are fed to the relay
// client's dispatch as the relay would deliver them, and the answers are
// read from its backlog.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/browser.h"
#include "client/external_apps.h"
#include "client/linux_app_client.h"
#include "runtime/json_io.h"
#include "tests/runtime/loop_helpers.h"

namespace {

// The second entry has no id. The third puts a closing bracket inside its name and its param, so a
// reader that ended the array at the first "]" would lose part of it, and its path decodes to
// /opt/"q" followed by the byte 0x01.
const char CONFIG[] = "{\"externalApps\":["
                      "{\"id\":3,\"name\":\"Editor\",\"path\":\"/usr/bin/editor\",\"autostart\":true},"
                      "{\"name\":\"No id\",\"path\":\"/usr/bin/noid\"},"
                      "{\"id\":4,\"name\":\"a]b\",\"path\":\"/opt/\\\"q\\\"\\u0001\",\"param\":\"--x ]\"}]}";

class ExternalAppsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ordalis-apps-XXXXXX";
        dir = mkdtemp(tmpl);
        FILE* f = fopen((dir + "/config.json").c_str(), "w");
        fputs(CONFIG, f);
        fclose(f);
        iomux = IIoMux::Create(true, 0);
        platform = new LinuxAppClient(iomux, dir);
        browser = new Browser(iomux, platform, nullptr, dir);
        // The apps object is fetched only after this call. The fixture borrows the pointer and
        // never deletes it; the browser gives it up while the loop runs after Shutdown.
        browser->StartExternalApps(nullptr, "pw", nullptr);
        apps = browser->GetExternalApps();
        Deliver("{\"mt\":\"Info\",\"name\":\"@local-apps\"}");
    }
    void TearDown() override
    {
        // A test that has already shut down and run the loop leaves null here. The loop must not
        // be run a second time, so only the deletes remain.
        if (browser->GetExternalApps()) {
            browser->Shutdown();
            // OnShutdown is called from within the running loop, which lets Run return. The ExecFn
            // lives on the stack and therefore has to stay in scope until Run is done.
            ExecFn end([this](void*) { iomux->OnShutdown(); });
            iomux->SetExec(&end, nullptr);
            iomux->Run();
            EXPECT_EQ(browser->GetExternalApps(), nullptr);
        }
        // The browser was built on the platform and the loop, and the platform on the loop, so
        // they go in reverse order of creation.
        delete browser;
        delete platform;
        delete iomux;
        system(("rm -rf " + dir).c_str());
    }
    // Taken by value, so that Dispatch gets a writable buffer of its own and the caller's string
    // stays as it was.
    void Deliver(std::string text) { apps->Dispatch(&text[0], text.size()); }
    void Request(const std::string& consumer, const std::string& msg, const char* src = "s1")
    {
        // The msg text goes in raw, as a JSON object and not as a quoted string. A null src leaves
        // the member out altogether instead of sending an empty one.
        Deliver("{\"mt\":\"ApiRequest\",\"apiId\":\"com.velmora.externalapps\",\"client\":\"@client-1\","
                "\"consumer\":\"" + consumer + "\"," + (src ? "\"src\":\"" + std::string(src) + "\"," : "") +
                "\"msg\":" + msg + "}");
    }
    // The answers waiting in the backlog from `from` on, as "consumer src msg".
    std::vector<std::string> Answers(size_t from = 0)
    {
        std::vector<std::string> out;
        for (size_t i = from; i < apps->BacklogSize(); i++) {
            // The parser works on this copy's buffer, so the copy has to live as long as the
            // strings read from it.
            std::string m = apps->BacklogMessage(i);
            json_io j(&m[0]);
            if (!j.decode()) continue;
            uint16 base = j.get_object(JSON_ID_NONE, nullptr);
            const char* mt = j.get_string(base, "mt");
            // The backlog also holds other messages; only results are compared.
            if (!mt || std::string(mt) != "ApiResult") continue;
            char text[4096];
            char* c = text;
            // The msg object is written out again as text, so expected strings must match the
            // encoder's spacing and member order. The encoder moves c forward, and c - text is the
            // length.
            j.encode_item(j.get_object(base, "msg"), &c);
            const char* src = j.get_string(base, "src");
            out.push_back(std::string(j.get_string(base, "consumer")) + " " + (src ? src : "-") + " " +
                          std::string(text, c - text));
        }
        return out;
    }
    // What one requester should receive, each line prefixed with its "consumer src ". The entry
    // without an id is missing, param appears only where it was configured, and autostart is
    // spelled out as false where the configuration left it out.
    static std::vector<std::string> List(const std::string& to, bool withSeven = false)
    {
        std::vector<std::string> out = {
            to + "{\"mt\":\"ExternalAppsBegin\"}",
            to + "{\"mt\":\"ExternalApp\",\"id\":3,\"name\":\"Editor\",\"path\":\"/usr/bin/editor\",\"autostart\":true}",
            to + "{\"mt\":\"ExternalApp\",\"id\":4,\"name\":\"a]b\",\"path\":\"/opt/\\\"q\\\"\\u0001\",\"param\":\"--x "
                 "]\",\"autostart\":false}",
        };
        if (withSeven)
            out.push_back(to + "{\"mt\":\"ExternalApp\",\"id\":7,\"name\":\"Seven\",\"path\":\"/bin/seven\",\"autostart\":"
                               "false}");
        out.push_back(to + "{\"mt\":\"ExternalAppsEnd\"}");
        return out;
    }
    void Settings(const char* text)
    {
        // The parser refers to this buffer, so it must outlive the ClientConfigMessage call. A
        // failed ASSERT_TRUE leaves only this helper, not the calling test.
        std::string copy = text;
        json_io j(&copy[0]);
        ASSERT_TRUE(j.decode());
        browser->ClientConfigMessage(&j, j.get_object(JSON_ID_NONE, nullptr), nullptr);
    }

    std::string dir;
    IIoMux* iomux;
    LinuxAppClient* platform;
    Browser* browser;
    ExternalApps* apps;
};

TEST_F(ExternalAppsTest, TwoWebAppsGetTheListAndEveryChange)
{
    Request("c1", "{\"mt\":\"GetExternalApps\"}");
    Request("c2", "{\"mt\":\"GetExternalApps\"}", nullptr);
    // The answers are compared in order: the whole list for c1, then the whole list for c2, whose
    // missing src shows as "-".
    std::vector<std::string> want = List("c1 s1 ");
    for (const std::string& s : List("c2 - ")) want.push_back(s);
    EXPECT_EQ(Answers(), want);

    // Marks the end of the backlog, so that only answers added by the next step are compared.
    size_t before = apps->BacklogSize();
    Settings("{\"externalAppId\":7,\"externalAppName\":\"Seven\",\"externalAppPath\":\"/bin/seven\"}");
    want = List("c1 s1 ", true);
    for (const std::string& s : List("c2 - ", true)) want.push_back(s);
    EXPECT_EQ(Answers(before), want);

    // A web app that closed gets no more updates.
    Deliver("{\"mt\":\"ApiConsumerClosed\",\"apiId\":\"com.velmora.externalapps\",\"client\":\"@client-1\","
            "\"consumer\":\"c1\"}");
    before = apps->BacklogSize();
    Settings("{\"externalAppId\":7}");
    std::vector<std::string> got = Answers(before);
    // Without this an empty result would pass the loop below unnoticed.
    ASSERT_FALSE(got.empty());
    for (const std::string& g : got) EXPECT_EQ(g.compare(0, 3, "c2 "), 0) << g;
}

TEST_F(ExternalAppsTest, StartsOnlyConfiguredAppsWithTheirConfiguredPath)
{
    // The request's own path and param are ignored: id 3 with /tmp/evil and -rf still starts
    // /usr/bin/editor with an empty param, hence the trailing space. Even so a request without a
    // path is refused, as are an unknown id, a string id and a fractional one.
    struct {
        const char* msg;
        const char* call;  // the platform call, or none
    } cases[] = {
        { "{\"mt\":\"StartExternalApp\",\"id\":3,\"path\":\"/tmp/evil\",\"param\":\"-rf\"}",
          "StartExternalApp /usr/bin/editor " },
        { "{\"mt\":\"StartExternalApp\",\"id\":4,\"path\":\"x\"}", "StartExternalApp /opt/\"q\"\x01 --x ]" },
        { "{\"mt\":\"StartExternalApp\",\"id\":9,\"path\":\"/usr/bin/editor\"}", nullptr },
        { "{\"mt\":\"StartExternalApp\",\"id\":\"3\",\"path\":\"/usr/bin/editor\"}", nullptr },
        { "{\"mt\":\"StartExternalApp\",\"id\":3.5,\"path\":\"/usr/bin/editor\"}", nullptr },
        { "{\"mt\":\"StartExternalApp\",\"id\":3}", nullptr },
        { "{\"mt\":\"StartExternalApp\",\"path\":\"/usr/bin/editor\"}", nullptr },
        { "{\"mt\":\"Other\",\"id\":3,\"path\":\"/usr/bin/editor\"}", nullptr },
    };
    for (auto& c : cases) {
        platform->calls.clear();
        Request("c1", c.msg);
        std::vector<std::string> want;
        if (c.call) want.push_back(c.call);
        // The whole call record is compared, so an additional call fails the case as well as a
        // missing one.
        EXPECT_EQ(platform->calls, want) << c.msg;
    }
    // The app without an id stays in no list: nothing can start it.
    EXPECT_FALSE(platform->Called("StartExternalApp /usr/bin/noid"));
}

TEST_F(ExternalAppsTest, RequestersAreBounded)
{
    // Even a message of an unknown type counts its sender as a requester. The equality below needs
    // more senders than the limit allows or exactly as many, so a limit above 100 needs a longer
    // loop.
    for (int i = 0; i < 100; i++) Request("c" + std::to_string(i), "{\"mt\":\"Nothing\"}");
    EXPECT_EQ(apps->Provider()->RequesterCount(), EXTERNAL_APPS_MAX_REQUESTERS);
    // The same requester again is no new one.
    Request("c99", "{\"mt\":\"Nothing\"}");
    EXPECT_EQ(apps->Provider()->RequesterCount(), EXTERNAL_APPS_MAX_REQUESTERS);
}

TEST_F(ExternalAppsTest, AfterShutdownBeganRequestsGetNoAnswer)
{
    // Shutdown only begins the ending: the apps object is still there to take the request, and
    // goes once the loop has run.
    browser->Shutdown();
    size_t before = apps->BacklogSize();
    Request("c1", "{\"mt\":\"GetExternalApps\"}");
    EXPECT_EQ(Answers(before).size(), 0u);
    ExecFn end([this](void*) { iomux->OnShutdown(); });
    iomux->SetExec(&end, nullptr);
    iomux->Run();
    EXPECT_EQ(browser->GetExternalApps(), nullptr);
}

}  // namespace
