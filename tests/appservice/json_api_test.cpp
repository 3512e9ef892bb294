// JSON API routing and send accounting of app websocket sessions, over a
// websocket the test drives by hand.
#include <gtest/gtest.h>

#include <memory>

#include "appservice/appwebsocket.h"
#include "tests/appservice/fake_websocket.h"

using namespace apptest;

namespace {

// Checks how a session routes messages to JSON APIs and hands out send results, without a network
// or a loop. Session, Api and Context are recorders: they note their callbacks in vectors, which
// the tests compare with the expected sequence. Fixture joins a session to the websocket by
// calling WebsocketAcceptComplete itself, and LogIn then opens the way for API messages. A
// receiver has to complete its message, or the next delivery finds no pending receive.
class Session : public AppWebsocket {
public:
    Session(JsonApiContext* contexts, bool permit = true) : AppWebsocket(nullptr, nullptr, contexts), permit(permit) {}
    const char* AppWebsocketPassword() override { return "pw"; }
    void AppWebsocketMessage(json_io*, uint16, const char* mt, const char*) override
    {
        messages.push_back(mt);
        AppWebsocketMessageComplete();
    }
    void AppWebsocketClosed() override { closed = true; }
    void AppWebsocketSendResult() override { events.push_back("session"); }
    bool AppWebsocketApiPermission(const char*) override { return permit; }
    std::vector<std::string> messages;
    std::vector<std::string> events;
    bool closed = false;
    bool permit;
};

class Api : public JsonApi {
public:
    Api(const char* name, const char* tag, IJsonApiConnection* c, std::vector<std::string>* log)
        : name(name), tag(tag), connection(c), log(log)
    {
    }
    const char* Name() override { return name.c_str(); }
    void Message(json_io*, uint16, const char* mt, const char* src) override
    {
        // A null src leaves the slash part out: A logs as newer:A, while D with its source id logs
        // as keyed:D/src.0.
        log->push_back(tag + ":" + mt + (src ? std::string("/") + src : ""));
        connection->JsonApiMessageComplete();
    }
    void JsonApiSendResult() override { log->push_back(tag + ":result"); }
    void JsonApiConnectionClosed() override { log->push_back(tag + ":closed"); }
    void Send()
    {
        std::string text = "{\"mt\":\"" + name + "Event\"}";
        // Passing this marks the send as the API's own, so its result comes back to
        // JsonApiSendResult.
        connection->JsonApiMessageSendText(text.c_str(), this);
    }
    std::string name, tag;
    IJsonApiConnection* connection;
    std::vector<std::string>* log;
};

class Context : public UJsonApiContext {
public:
    Context(JsonApiContext* list, const char* name, const char* tag, std::vector<std::string>* log)
        : UJsonApiContext(list), name(name), tag(tag), log(log)
    {
    }
    const char* Name() override { return name; }
    JsonApi* JsonApiRequested(IJsonApiConnection* c) override
    {
        // Reached when no registered API takes the name. The new API is registered here, so a
        // second message for the name finds it and created is logged once. The context owns the
        // APIs it made.
        log->push_back(std::string(tag) + ":created");
        apis.emplace_back(new Api(name, tag, c, log));
        c->RegisterJsonApi(apis.back().get());
        return apis.back().get();
    }
    const char* name;
    const char* tag;
    std::vector<std::string>* log;
    std::vector<std::unique_ptr<Api>> apis;
};

struct Fixture {
    // Members are built in declaration order: contexts stands before session, whose constructor
    // receives its address, and so also outlives it.
    explicit Fixture(bool permit = true) : ws(new FakeWebsocket), session(&contexts, permit)
    {
        session.WebsocketAcceptComplete(ws);
    }
    ~Fixture()
    {
        // The close makes the session delete the websocket, so nothing here deletes it.
        if (ws) FakeWebsocket::FinishClose(ws, &session);
    }
    void Deliver(const std::string& text) { ASSERT_TRUE(ws->Deliver(&session, text)) << "no receive for " << text; }
    std::vector<std::string> log;
    JsonApiContext contexts;
    FakeWebsocket* ws;
    Session session;
};

}  // namespace

TEST(JsonApi, RoutingByNameSrcAndNewestContext)
{
    Fixture f;
    Context older(&f.contexts, "RCC", "older", &f.log);
    // Registered last, this context gets the request; older has the same name but is not asked.
    Context newer(&f.contexts, "RCC", "newer", &f.log);
    LogIn(&f.session, f.ws, "pw");
    f.Deliver("{\"mt\":\"A\",\"api\":\"RCC\"}");
    f.Deliver("{\"mt\":\"B\",\"api\":\"RCC\"}");
    EXPECT_EQ(f.log, (std::vector<std::string>{ "newer:created", "newer:A", "newer:B" }));

    // An API registered with a source id answers only to its (name, src).
    f.log.clear();
    // C lacks the source id and E has a wrong one. No context is called Other either, so both are
    // dropped and D alone arrives.
    Api keyed("Other", "keyed", &f.session, &f.log);
    f.session.RegisterJsonApi(&keyed, true);
    ASSERT_NE(keyed.src, nullptr);
    EXPECT_STREQ(keyed.src, "src.0");
    f.Deliver("{\"mt\":\"C\",\"api\":\"Other\"}");
    f.Deliver("{\"mt\":\"D\",\"api\":\"Other\",\"src\":\"src.0\"}");
    f.Deliver("{\"mt\":\"E\",\"api\":\"Other\",\"src\":\"src.9\"}");
    EXPECT_EQ(f.log, (std::vector<std::string>{ "keyed:D/src.0" }));
    EXPECT_TRUE(f.ws->receiving) << "dropped messages are completed";

    // Two APIs of one name registered by name: the first in the list wins.
    f.log.clear();
    Api first("Dup", "first", &f.session, &f.log), second("Dup", "second", &f.session, &f.log);
    f.session.RegisterJsonApi(&first);
    f.session.RegisterJsonApi(&second);
    f.Deliver("{\"mt\":\"F\",\"api\":\"Dup\"}");
    EXPECT_EQ(f.log, (std::vector<std::string>{ "first:F" }));
    // The APIs are locals that are destroyed before the session in f, so they have to be
    // unregistered first. Unregistering also takes the source id back.
    f.session.UnRegisterJsonApi(&first);
    f.session.UnRegisterJsonApi(&second);
    f.session.UnRegisterJsonApi(&keyed);
    EXPECT_EQ(keyed.src, nullptr);
}

TEST(JsonApi, RefusedPermissionNeverAsksAContext)
{
    Fixture f(false);
    Context ctx(&f.contexts, "RCC", "ctx", &f.log);
    LogIn(&f.session, f.ws, "pw");
    f.Deliver("{\"mt\":\"A\",\"api\":\"RCC\"}");
    // The empty log shows that JsonApiRequested was not called. The refused message is still
    // completed, and the session stays open.
    EXPECT_TRUE(f.log.empty());
    EXPECT_TRUE(f.ws->receiving);
    EXPECT_FALSE(f.ws->closing);
}

TEST(JsonApi, ApiMessageBeforeLoginClosesTheSession)
{
    Fixture f;
    Context ctx(&f.contexts, "RCC", "ctx", &f.log);
    // LogIn was not called, so the message that would create an API in a logged-in session ends
    // this one.
    f.Deliver("{\"mt\":\"A\",\"api\":\"RCC\"}");
    EXPECT_TRUE(f.log.empty());
    EXPECT_TRUE(f.ws->closing);
}

TEST(JsonApi, SendResultsGoToApisInOrderBeforeTheSubclass)
{
    Fixture f;
    LogIn(&f.session, f.ws, "pw");
    Api a("A", "a", &f.session, &f.log), b("B", "b", &f.session, &f.log);
    f.session.RegisterJsonApi(&a);
    f.session.RegisterJsonApi(&b);
    // Direct sends of the subclass are not counted; the API's two are.
    f.session.AppWebsocketMessageSendText("{\"mt\":\"Own\"}");
    b.Send();
    b.Send();
    a.Send();
    // A session answer counts as the session's own, whenever it completes.
    f.Deliver("{\"mt\":\"Test\",\"src\":\"t\"}");
    // Confirm stops when nothing is unconfirmed, so 5 is an upper limit. The APIs' three sends
    // give three results in the order b, b, a, and the subclass sees one.
    f.ws->Confirm(&f.session, 5);
    EXPECT_EQ(f.log, (std::vector<std::string>{ "b:result", "b:result", "a:result" }));
    EXPECT_EQ(f.session.events, (std::vector<std::string>{ "session" }));
    f.session.UnRegisterJsonApi(&a);
    f.session.UnRegisterJsonApi(&b);
}

TEST(JsonApi, SessionEndGivesPendingResultsThenClosed)
{
    // Built without Fixture because the session has to end and be deleted before the log is read.
    std::vector<std::string> log;
    JsonApiContext contexts;
    FakeWebsocket* ws = new FakeWebsocket;
    Session* s = new Session(&contexts);
    s->WebsocketAcceptComplete(ws);
    LogIn(s, ws, "pw");
    Api a("A", "a", s, &log);
    s->RegisterJsonApi(&a);
    a.Send();
    a.Send();
    // Neither send was confirmed. The close hands out the two pending results, one per send, so an
    // API that counts its sends comes out even before it hears closed.
    FakeWebsocket::FinishClose(ws, s);
    EXPECT_TRUE(s->closed);
    delete s;
    EXPECT_EQ(log, (std::vector<std::string>{ "a:result", "a:result", "a:closed" }));
}
