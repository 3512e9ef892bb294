// Update fan-out: filters served ten a run, per-session queues paced by send
// results, filters replaced by src, and filters released mid-fan-out.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "appservice/app_updates.h"
#include "tests/appservice/fake_websocket.h"
#include "tests/webserver/plugin_test_support.h"

using namespace apptest;
using plugintest::LoopThread;

namespace {

// Drives the update fan-out with filters and sessions on fake websockets and checks order, pacing
// and cleanup through two globals, the list of sends and the count of destroyed updates. An update
// added to AppUpdates is offered to the filters of its table; a filter that accepts writes to its
// session, and while that send has no result, later updates wait in the session's queue. Tests
// step the task with Run() and let waiting updates go with Confirm(). SetUp clears the globals
// before each test.
int deletedUpdates = 0;

class Update : public AppUpdate {
public:
    Update(AppUpdatesFilters* table, int id, const char* user = nullptr) : AppUpdate(table, user), id(id) {}
    ~Update() override { deletedUpdates++; }
    int id;
};

class Session : public AppUpdatesSession {
public:
    explicit Session(AppUpdates* updates) : AppUpdatesSession(updates, nullptr, nullptr), ws(new FakeWebsocket)
    {
        WebsocketAcceptComplete(ws);
        LogIn(this, ws, "pw");
    }
    const char* AppWebsocketPassword() override { return "pw"; }
    ~Session() override
    {
        // AppWebsocketClosed clears ws, so a socket that has already closed is not finished again.
        // In the destructor's body, virtual callbacks still reach Session's overrides.
        if (ws) FakeWebsocket::FinishClose(ws, this);
    }
    void AppWebsocketMessage(json_io*, uint16, const char*, const char*) override { AppWebsocketMessageComplete(); }
    void AppWebsocketClosed() override { ws = nullptr; }
    // Counts results of direct MessageSend calls; a result that belongs to an UpdateSend moves the
    // queue on instead.
    void MessageSendResult() override { directResults++; }
    void Confirm() { ws->Confirm(this); }
    FakeWebsocket* ws;
    int directResults = 0;
};

// Every (filter name, update id) sent, in order.
std::vector<std::string> sends;

class Filter : public AppUpdatesFilter<Update> {
public:
    Filter(AppUpdatesFilters* table, Session* s, const char* src, const char* user = nullptr, bool accept = true)
        : AppUpdatesFilter<Update>(table, s, src, user), name(src), accept(accept)
    {
    }
    bool Test(Update*) override { return accept; }
    void Send(Update* u) override
    {
        // Recorded when Send is called, so an update that is still queued is absent from the list.
        sends.push_back(name + ":" + std::to_string(u->id));
        char out[256];
        json_io msg(out);
        uint16 b = msg.add_object(JSON_ID_NONE, nullptr);
        msg.add_string(b, "mt", "Update");
        static_cast<AppUpdatesSession*>(session)->UpdateSend(&msg, out);
    }
    std::string name;
    bool accept;
};

class FanOut : public ::testing::Test {
protected:
    static void SetUpTestSuite() { loop = new LoopThread; }
    static void TearDownTestSuite() { delete loop; }
    void SetUp() override
    {
        sends.clear();
        deletedUpdates = 0;
        loop->Run([this] { updates.reset(new AppUpdates(loop->iomux)); });
    }
    void TearDown() override
    {
        loop->Run([this] {
            // The sessions were built with a pointer to updates, so they have to go first.
            sessions.clear();
            updates.reset();
        });
    }
    Session* NewSession()
    {
        sessions.emplace_back(new Session(updates.get()));
        return sessions.back().get();
    }
    // One run of the task by hand, so that runs can be counted.
    void Run()
    {
        // AddUpdate may have scheduled the task, and IoExec may schedule it again. Cancelling
        // before and after leaves just the one call in between, so that the tests can rely on ten
        // filters a run.
        loop->iomux->CancelSetExec(updates.get());
        updates->IoExec(nullptr);
        loop->iomux->CancelSetExec(updates.get());
    }
    static LoopThread* loop;
    AppUpdatesFilters table;
    std::unique_ptr<AppUpdates> updates;
    std::vector<std::unique_ptr<Session>> sessions;
};

LoopThread* FanOut::loop;

}  // namespace

// The first run serves f0 to f9 and stops at ten. The second serves f10, reaches the end of the
// table, and the update is removed and destroyed. With a session for each filter, no send waits
// for a result.
TEST_F(FanOut, ElevenFiltersTakeTwoRunsAndEachGetsTheUpdateOnce)
{
    loop->Run([this] {
        for (int i = 0; i < 11; i++) new Filter(&table, NewSession(), ("f" + std::to_string(i)).c_str());
        // One filter that does not accept still counts as visited.
        updates->AddUpdate(new Update(&table, 1));
        Run();
        EXPECT_EQ(sends.size(), 10u);
        Run();
        EXPECT_EQ(sends.size(), 11u);
        EXPECT_EQ(deletedUpdates, 1);
        EXPECT_TRUE(updates->updates.empty());
    });
}

TEST_F(FanOut, ReleasingTheFilterWhereTheFanOutStandsSendsNothingTwice)
{
    loop->Run([this] {
        std::vector<Filter*> filters;
        for (int i = 0; i < 12; i++) filters.push_back(new Filter(&table, NewSession(), ("f" + std::to_string(i)).c_str()));
        updates->AddUpdate(new Update(&table, 1));
        Run();
        ASSERT_EQ(sends.size(), 10u);
        ASSERT_EQ(updates->currentFilter, filters[10]);
        // The fan-out stands on this very filter. Release has to move it on to f11, so that the
        // next run neither uses the released filter nor starts again at f0.
        filters[10]->Release();
        Run();
        EXPECT_EQ(sends, (std::vector<std::string>{ "f0:1", "f1:1", "f2:1", "f3:1", "f4:1", "f5:1", "f6:1", "f7:1",
                                                    "f8:1", "f9:1", "f11:1" }));
        EXPECT_TRUE(updates->updates.empty());
    });
}

// Update 1 goes out at once; 2 and 3 wait. With the direct message two sends are open: the first
// Confirm raises directResults, the second settles a:1 and sends a:2, the third sends a:3, and
// after the fourth the three updates are destroyed.
TEST_F(FanOut, QueuedUpdatesLeaveOnePerSendResultDirectSendsCountedFirst)
{
    loop->Run([this] {
        Session* s = NewSession();
        new Filter(&table, s, "a");
        for (int id = 1; id <= 3; id++) {
            updates->AddUpdate(new Update(&table, id));
            Run();
        }
        EXPECT_EQ(sends, (std::vector<std::string>{ "a:1" }));
        EXPECT_EQ(s->queue.front() != nullptr, true);
        char out[64];
        json_io msg(out);
        msg.add_string(msg.add_object(JSON_ID_NONE, nullptr), "mt", "Direct");
        s->MessageSend(&msg, out);
        // The first result is counted against the direct send.
        s->Confirm();
        EXPECT_EQ(s->directResults, 1);
        EXPECT_EQ(sends.size(), 1u);
        s->Confirm();
        EXPECT_EQ(sends, (std::vector<std::string>{ "a:1", "a:2" }));
        s->Confirm();
        EXPECT_EQ(sends, (std::vector<std::string>{ "a:1", "a:2", "a:3" }));
        s->Confirm();
        EXPECT_EQ(deletedUpdates, 3);
    });
}

TEST_F(FanOut, FilterWithTheSameSrcReplacesTheOldOneAndItsQueue)
{
    loop->Run([this] {
        Session* s = NewSession();
        new Filter(&table, s, "a");
        for (int id = 1; id <= 3; id++) {
            updates->AddUpdate(new Update(&table, id));
            Run();
        }
        EXPECT_EQ(sends.size(), 1u);
        EXPECT_EQ(deletedUpdates, 1);
        Filter* second = new Filter(&table, s, "a");
        EXPECT_EQ(deletedUpdates, 3) << "the old filter's queued updates went with it";
        EXPECT_EQ(s->queue.front(), nullptr);
        EXPECT_EQ(table.filters.front(), second);
        EXPECT_EQ(second->goNext(), nullptr);
        updates->AddUpdate(new Update(&table, 4));
        Run();
        // The result of a:1 is still open although its filter was replaced; once it is in, update
        // 4 must have gone out through the new filter.
        s->Confirm();
        EXPECT_EQ(sends.back(), "a:4");
    });
}

// An update with a user skips the filter that has none, so "everyone" gets nothing for bob. Within
// a user the later filter is served first, hence bob2 before bob1.
TEST_F(FanOut, UserUpdatesReachOnlyThatUsersFilters)
{
    loop->Run([this] {
        new Filter(&table, NewSession(), "everyone");
        new Filter(&table, NewSession(), "bob1", "bob");
        new Filter(&table, NewSession(), "carol", "carol");
        new Filter(&table, NewSession(), "bob2", "bob");
        updates->AddUpdate(new Update(&table, 1, "bob"));
        Run();
        EXPECT_EQ(sends, (std::vector<std::string>{ "bob2:1", "bob1:1" }));
        // Nobody listens for dave: dropped in its first run.
        updates->AddUpdate(new Update(&table, 2, "dave"));
        Run();
        EXPECT_EQ(sends.size(), 2u);
        EXPECT_TRUE(updates->updates.empty());
        EXPECT_EQ(deletedUpdates, 2);
        // A released block leaves no stale first filter behind: the user
        // record that an update keeps alive must not point at carol's.
        Update* held = new Update(&table, 3, "bob");
        for (auto& s : sessions) s->Confirm();
        while (AppUpdatesFilterY* f = table.filters.front()) f->Release();
        new Filter(&table, NewSession(), "carol2", "carol");
        new Filter(&table, NewSession(), "bob3", "bob");
        updates->AddUpdate(held);
        Run();
        EXPECT_EQ(sends.back(), "bob3:3");
    });
}

TEST_F(FanOut, TheTaskRunsByItselfOnTheLoop)
{
    loop->Run([this] {
        for (int i = 0; i < 25; i++) new Filter(&table, NewSession(), ("f" + std::to_string(i)).c_str());
        updates->AddUpdate(new Update(&table, 1));
        updates->AddUpdate(new Update(&table, 2));
    });
    // Each session has one unanswered send, so the count rests at 25 while update 2 waits in the
    // queues. At ten filters a run, one update takes three runs, which the task must schedule for
    // itself.
    EXPECT_TRUE(loop->WaitFor([] { return sends.size() == 25; }));
    loop->Run([this] {
        for (auto& s : sessions) s->Confirm();
    });
    EXPECT_TRUE(loop->WaitFor([] { return sends.size() == 50 && deletedUpdates == 2; }));
}
