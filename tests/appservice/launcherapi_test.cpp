// The launcher API without a relay: web apps' requests and updates are fed
// to the handler's dispatch as the relay would deliver them; its requests to
// the web apps wait in the relay client's backlog, where they are read.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "appservice/launcherapihandler.h"
#include "runtime/iomux.h"
#include "runtime/json_io.h"
#include "tests/runtime/loop_helpers.h"

namespace {

// Drives the launcher handler from both sides and compares text. Messages of web apps go in
// through Deliver or Request, and two Recorders turn the resulting user callbacks into lines of
// one shared vector, where the prefix a: or b: shows who was called and in what order. Calls on
// the handler itself put requests into the backlog, whose newest entry LastRequest reads. Each
// test gets a new loop, service and handler; the loop runs only in TearDown, so what the tests see
// happened inside the calls themselves.
class Recorder : public ULauncherApi {
public:
    explicit Recorder(const char* tag) : tag(tag) {}
    void Add(const std::string& s) { calls->push_back(tag + s); }
    // Null prints as a dash, which keeps a missing member apart from an empty string and avoids
    // building a std::string from null.
    static std::string S(const char* s) { return s ? s : "-"; }
    void LauncherApiPosition(const char* obj, int x, int y, int w, int h, int sx, int sy) override
    {
        Add("Position " + S(obj) + " " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
            std::to_string(h) + " " + std::to_string(sx) + " " + std::to_string(sy));
    }
    void LauncherApiResize(const char* t, int w, int h) override
    {
        Add("Resize " + S(t) + " " + std::to_string(w) + " " + std::to_string(h));
    }
    void LauncherApiAddNotification(const char* ref, int type, const char* title, const char*, const char*,
                                    const char*, const char*, const char*, const char*, const char*, const char*,
                                    const char*, int) override
    {
        // Only the reference, type and title are recorded. The brackets make a leading space or a
        // line break at the edge of the reference visible in the expected text.
        Add("Add[" + S(ref) + "] " + std::to_string(type) + " " + S(title));
    }
    void LauncherApiRemoveNotification(const char* ref) override { Add("Remove[" + S(ref) + "]"); }
    void LauncherApiDisablePowerSaving(bool a) override { Add(std::string("Power ") + (a ? "1" : "0")); }
    void LauncherApiSetDocked(bool d) override { Add(std::string("Docked ") + (d ? "1" : "0")); }
    void LauncherApiSetScheme(const char*, bool light, unsigned colour) override
    {
        Add("Scheme " + std::to_string(light) + " " + std::to_string(colour));
    }
    void LauncherApiSetUser(const char* sip) override { Add("User " + S(sip)); }
    void LauncherApiSetLangId(const char* lang) override { Add("Lang " + S(lang)); }
    void LauncherApiSetAdminSettings(json_io*, uint16) override { Add("Admin"); }
    void LauncherApiSetClientUrl(const char* url) override { Add("Url " + S(url)); }
    void LauncherApiSetLocked(bool l) override { Add(std::string("Locked ") + (l ? "1" : "0")); }
    void LauncherApiCacheable(const char* url, const char* file) override { Add("Cacheable " + S(url) + " " + S(file)); }
    std::string tag;
    std::vector<std::string>* calls = nullptr;
};

// Turns debug logging off for as long as it lives. As the fixture's first member it is destroyed
// last, so logging returns only after the other members are gone.
struct Quiet {
    Quiet() { debug->logging = false; }
    ~Quiet() { debug->logging = true; }
};

class Launcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        iomux = IIoMux::Create(true, 0);
        AppServiceParams params;
        params.serviceID = "launcherapi";
        service = new LauncherApiHandlerService(iomux, nullptr, nullptr, nullptr, nullptr, nullptr, &params, nullptr,
                                                "pw", "Ordalis for iOS", nullptr);
        AppInstanceParams app;
        app.appName = "launcherapi";
        app.appDomain = "localhost";
        service->AppStart(&app);
        // AppStart has created the instance by the time it returns, so the handler can be fetched
        // without running the loop.
        handler = service->GetInstance();
        // Both recorders need their vector before AddUser makes them reachable, as Add writes
        // through the pointer unchecked.
        a.calls = b.calls = &calls;
        handler->AddUser(&a);
        handler->AddUser(&b);
        Deliver("{\"mt\":\"Info\",\"name\":\"@local-me\"}");
    }
    void TearDown() override
    {
        // The handler's closing runs from the loop; the shutdown posted
        // behind it ends the loop.
        handler->Stop();
        // SetExec is given the address of this local, so it has to live until Run returns.
        ExecFn end([this](void*) { iomux->OnShutdown(); });
        iomux->SetExec(&end, nullptr);
        iomux->Run();
        // The handler must be gone before its service and the loop are deleted.
        EXPECT_FALSE(service->HasInstances());
        delete service;
        delete iomux;
    }
    // The text is taken by value to give Dispatch a writable buffer of its own.
    void Deliver(std::string text) { handler->Dispatch(&text[0], text.size()); }
    void Request(const std::string& msg, const char* consumer = "c1")
    {
        // msg goes in as raw JSON, not as a quoted string. The consumer becomes part of
        // notification references, so two web apps can be told apart by it alone.
        Deliver(std::string("{\"mt\":\"ApiRequest\",\"apiId\":\"com.velmora.launcher\",\"client\":\"@client-1\","
                            "\"consumer\":\"") +
                consumer + "\",\"src\":\"s\",\"msg\":" + msg + "}");
    }
    // The "msg" of the last request waiting for the web apps.
    std::string LastRequest()
    {
        // The index needs a backlog that is not empty. The message is copied because json_io is
        // given writable text.
        std::string m = handler->BacklogMessage(handler->BacklogSize() - 1);
        json_io j(&m[0]);
        if (!j.decode()) return "undecodable";
        uint16 base = j.get_object(JSON_ID_NONE, nullptr);
        char out[70000];
        char* c = out;
        // encode_item moves c behind what it wrote, so c - out is the length. The returned text is
        // the API's id, a space and the inner message.
        j.encode_item(j.get_object(base, "msg"), &c);
        return std::string(j.get_string(base, "apiId")) + " " + std::string(out, c - out);
    }

    Quiet quiet;
    IIoMux* iomux = nullptr;
    LauncherApiHandlerService* service = nullptr;
    LauncherApiHandler* handler = nullptr;
    std::vector<std::string> calls;
    Recorder a{ "a:" }, b{ "b:" };
};

}  // namespace

TEST_F(Launcher, WebAppRequestsReachEveryUserInOrder)
{
    // A missing screenX arrives as the smallest int, while Resize is dropped when a size is
    // missing or is a string. The types reply and PhoneCall arrive as 6 and 1, an unknown type as
    // 0. A local notification's reference is a space, the consumer, a line break, another space
    // and the app's ref; without a ref it ends at the line break. A payload's ref is passed on
    // unchanged. Unknown messages and those without mt cause no call.
    struct Case {
        const char* msg;
        std::vector<std::string> calls;   // of user a; user b gets the same after each
    } cases[] = {
        { "{\"mt\":\"Position\",\"obj\":\"w\",\"x\":1,\"y\":2,\"width\":3,\"height\":4,\"screenY\":5}",
          { "Position w 1 2 3 4 -2147483648 5" } },
        { "{\"mt\":\"Resize\",\"windowTitle\":\"t\",\"width\":3}", {} },
        { "{\"mt\":\"Resize\",\"windowTitle\":\"t\",\"width\":3,\"height\":\"4\"}", {} },
        { "{\"mt\":\"Resize\",\"windowTitle\":\"t\",\"width\":3,\"height\":4}", { "Resize t 3 4" } },
        // Members of the wrong type count as missing.
        { "{\"mt\":\"SetDocked\",\"docked\":\"true\"}", { "Docked 0" } },
        { "{\"mt\":\"AddLocalNotification\",\"ref\":\"r7\",\"type\":\"reply\",\"title\":\"T\"}",
          { "Add[ c1\n r7] 6 T" } },
        { "{\"mt\":\"AddLocalNotification\",\"type\":\"bogus\"}", { "Add[ c1\n] 0 -" } },
        { "{\"mt\":\"RemoveLocalNotification\",\"ref\":\"r7\"}", { "Remove[ c1\n r7]" } },
        { "{\"mt\":\"AddNotification\",\"payload\":{\"ref\":\"p1\",\"type\":\"PhoneCall\"}}", { "Add[p1] 1 -" } },
        { "{\"mt\":\"RemoveNotification\",\"payload\":{\"ref\":\"p1\"}}", { "Remove[p1]" } },
        { "{\"mt\":\"NoSuchMessage\"}", {} },
        { "{\"no\":\"mt\"}", {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        calls.clear();
        Request(c.msg);
        std::vector<std::string> want;
        // SetUp added a before b, so a is expected first for each call.
        for (const std::string& s : c.calls) {
            want.push_back("a:" + s);
            want.push_back("b:" + s);
        }
        EXPECT_EQ(calls, want);
    }
    // Without a payload reference a fresh UUID is the reference.
    calls.clear();
    Request("{\"mt\":\"AddNotification\",\"payload\":{}}");
    ASSERT_EQ(calls.size(), 2u);
    // A UUID has 36 characters in text form, so the 11 of the line without it become 47. Its value
    // differs from run to run, which leaves only the length to compare.
    EXPECT_EQ(calls[0].size(), std::string("a:Add[] 0 -").size() + 36) << calls[0];
    // A user registered twice is removed with both entries.
    handler->AddUser(&a);
    handler->RemoveUser(&a);
    calls.clear();
    Request("{\"mt\":\"SetDocked\",\"docked\":true}");
    EXPECT_EQ(calls, std::vector<std::string>{ "b:Docked 1" });
}

TEST_F(Launcher, AClosedConsumerWithdrawsWhatItLeftOnlyForItself)
{
    // c1 leaves power saving disabled and c2 leaves the docked state, so the closes below show
    // whose state is withdrawn.
    Request("{\"mt\":\"DisablePowerSaving\",\"active\":true}", "c1");
    Request("{\"mt\":\"SetDocked\",\"docked\":true}", "c2");
    // With one user left, the expected lists hold each call once.
    handler->RemoveUser(&b);
    calls.clear();
    Deliver("{\"mt\":\"ApiConsumerClosed\",\"apiId\":\"com.velmora.launcher\",\"client\":\"@client-1\","
            "\"consumer\":\"c2\"}");
    // The reference removed is c2's part alone, with nothing after the line break. There is no
    // Power 0 because that request came from c1, and no Docked 0 because docking is not undone.
    EXPECT_EQ(calls, (std::vector<std::string>{ "a:Remove[ c2\n]" }));
    calls.clear();
    // A web app's session closing names only the client.
    Deliver("{\"mt\":\"ApiConsumerClosed\",\"client\":\"@client-1\"}");
    // c2 has closed before and is not withdrawn a second time. c1 is left, and its power saving
    // request goes with it.
    EXPECT_EQ(calls, (std::vector<std::string>{ "a:Remove[ c1\n]", "a:Power 0" }));
    calls.clear();
    // The first close of the client has forgotten its consumers, so a repeat finds nothing to
    // withdraw.
    Deliver("{\"mt\":\"ApiConsumerClosed\",\"client\":\"@client-1\"}");
    EXPECT_TRUE(calls.empty());
}

TEST_F(Launcher, RequestsToTheWebApps)
{
    // Behind 199 single bytes the first byte of this character is number 200. A cut there would
    // split it, so the expected text ends after 199.
    std::string e = "\xC3\xA9";   // two bytes
    // Null arguments leave their members out, as sip and dn show. The last argument of StartCall
    // adds no video member at 0 and a false one at 2. CallControl sends DisconnectCall for 2 and
    // nothing for 7. A click takes the reference apart at the line break, and a part counts only
    // with its leading space: with the spaces, provider c1 and ref r7 are sent, without them
    // neither. A reference without a line break sends nothing.
    struct Case {
        std::function<void()> call;
        std::string request;   // empty: nothing is sent
    } cases[] = {
        { [&] { handler->StartCall("s", "1", nullptr, 0); },
          "com.velmora.phone {\"mt\":\"StartCall\",\"num\":\"1\",\"sip\":\"s\",\"adjust\":true}" },
        { [&] { handler->StartCall(nullptr, "1", "D", 2); },
          "com.velmora.phone {\"mt\":\"StartCall\",\"num\":\"1\",\"adjust\":true,\"dn\":\"D\",\"video\":false}" },
        // 199 bytes and a two-byte character: the cut keeps the character whole.
        { [&] { handler->PrepareCall((std::string(199, 'x') + e + std::string(50, 'y')).c_str()); },
          "com.velmora.phone {\"mt\":\"PrepareCall\",\"text\":\"" + std::string(199, 'x') + "\",\"adjust\":true}" },
        { [&] { handler->CallControl(2, nullptr); }, "com.velmora.phone {\"mt\":\"DisconnectCall\"}" },
        { [&] { handler->CallControl(7, nullptr); }, "" },
        { [&] { handler->AddEvent(0x5a, 2, 1234567890123ULL, "t", nullptr, "h"); },
          "com.velmora.events {\"mt\":\"AddEvent\",\"type\":\"error\",\"severity\":2,\"code\":\"0x5a\","
          "\"date\":\"1234567890123\",\"host\":\"h\",\"source\":\"Ordalis\",\"text\":\"t\",\"xsl\":\"fault_apps.xsl\"}" },
        { [&] { handler->ShowHome(); }, "com.velmora.client {\"mt\":\"ShowApp\",\"app\":\"@home\"}" },
        { [&] { handler->LocalNotificationClicked(" c1\n r7", 2, nullptr); },
          "com.velmora.notificationhandler {\"mt\":\"LocalNotificationClicked\",\"ref\":\"r7\",\"action\":\"reject\"}" },
        { [&] { handler->LocalNotificationClicked("c1\nr7", 3, "ok"); },
          "com.velmora.notificationhandler {\"mt\":\"LocalNotificationClicked\",\"replyText\":\"ok\","
          "\"action\":\"reply\"}" },
        { [&] { handler->LocalNotificationClicked(" c1 r7", 0, nullptr); }, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        size_t before = handler->BacklogSize();
        c.call();
        if (c.request.empty()) {
            EXPECT_EQ(handler->BacklogSize(), before);
            continue;
        }
        // Asserted, because LastRequest would otherwise read the message of an earlier case; the
        // backlog keeps growing over the loop.
        ASSERT_EQ(handler->BacklogSize(), before + 1);
        EXPECT_EQ(LastRequest(), c.request);
    }
    // The clicked notification goes to the web app that posted it.
    std::string m = handler->BacklogMessage(handler->BacklogSize() - 2);
    EXPECT_NE(m.find("\"provider\":\"c1\""), std::string::npos) << m;
    m = handler->BacklogMessage(handler->BacklogSize() - 1);
    EXPECT_EQ(m.find("\"provider\""), std::string::npos) << m;
}

TEST_F(Launcher, ClientAndCacheableUpdates)
{
    // Calls come in a fixed order, not in that of the JSON: in the second case url stands first
    // and is reported last. A missing url arrives as null, as does a missing user in the entry
    // @client, while the entry x reports no user at all. An empty adminSettings object causes no
    // Admin call.
    struct Case {
        const char* apis;
        std::vector<std::string> calls;
    } cases[] = {
        { "{\"com.velmora.client\":{\"x\":{\"model\":{\"scheme\":\"dark\"}}}}", { "Scheme 0 1447446", "Url -" } },
        { "{\"com.velmora.client\":{\"@client\":{\"url\":\"u\",\"model\":{\"scheme\":\"light\",\"lang\":\"de\","
          "\"user\":{\"sip\":\"alice\"},\"locked\":true}}}}",
          { "Scheme 1 16777215", "Lang de", "User alice", "Locked 1", "Url u" } },
        { "{\"com.velmora.client\":{\"@client\":{\"url\":\"u\",\"model\":{\"adminSettings\":{}}}}}",
          { "User -", "Url u" } },
        { "{\"com.velmora.cacheable\":{\"p\":{\"url\":\"http://x/f\",\"info\":{\"filename\":\"f.js\"}}}}",
          { "Cacheable http://x/f f.js" } },
        { "{\"com.velmora.cacheable\":{\"p\":{}}}", { "Cacheable - -" } },
    };
    // One user is enough here, so the expected lines need only the prefix a:.
    handler->RemoveUser(&b);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.apis);
        calls.clear();
        Deliver(std::string("{\"mt\":\"ApiUpdate\",\"apis\":") + c.apis + "}");
        std::vector<std::string> want;
        for (const std::string& s : c.calls) want.push_back("a:" + s);
        EXPECT_EQ(calls, want);
    }
}

TEST_F(Launcher, TheLauncherInformation)
{
    handler->SetGsmState(true, 3);
    handler->SetBusylightHttpPort(8080);
    handler->SetLock(true);
    handler->SetLockClock("12:00");
    // The state is set first and the text built from it on request, so a later change shows only
    // in a newly fetched text. Single members are searched for, which leaves the rest of the text
    // open.
    std::string info = handler->GetLauncherInfo();
    EXPECT_NE(info.find("\"gsm\":{\"state\":\"Idle\"}"), std::string::npos) << info;
    EXPECT_NE(info.find("\"Busylight\":{\"httpPort\":8080}"), std::string::npos) << info;
    EXPECT_NE(info.find("\"lock\":{\"pin\":0,\"clock\":\"12:00\",\"time\":0}"), std::string::npos) << info;
    // The clock text was set and is not cleared, yet the whole lock member has to go with the
    // lock. In the same way gsm goes when its first argument is false, although a state number is
    // still given.
    handler->SetLock(false);
    handler->SetGsmState(false, 1);
    info = handler->GetLauncherInfo();
    EXPECT_EQ(info.find("\"gsm\""), std::string::npos) << info;
    EXPECT_EQ(info.find("\"lock\""), std::string::npos) << info;
}
