// Followers of the registration and of single calls: who is told about a
// new call (owner keys, never the starter), what a call monitor sees of
// the messages sent and received and of the call's own events, the sync of
// every call for a new follower, and monitors that go in their callbacks.
#include <gtest/gtest.h>

#include "appservice/json_api.h"
#include "signaling/call_messages.h"
#include "tests/signaling/call_fixture.h"

using namespace sigtest;

namespace {

// What every monitor saw, in order, one line per event.
struct Journal {
    // One list is shared by the monitors of a test, so the order between different monitors can be
    // checked as well.
    std::vector<std::string> lines;
    void Add(const std::string& s) { lines.push_back(s); }
    bool Has(const std::string& s) const { return std::find(lines.begin(), lines.end(), s) != lines.end(); }
    std::string All() const
    {
        std::string out;
        for (const std::string& l : lines) out += l + "\n";
        return out;
    }
    // The lines starting with prefix, in order.
    std::vector<std::string> Of(const std::string& prefix) const
    {
        // The prefix is cut off: Of("rcc/10:") turns "rcc/10:xmit alert" into "xmit alert".
        // Callers include the colon, otherwise call 1 would also match call 10.
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l.substr(prefix.size()));
        return out;
    }
};

// Encodes a single node back to text. The buffer is sized for the whole message, of which the node
// is a part, and the string ends where encode_item left the cursor, so no terminator is needed.
std::string NodeText(json_io* msg, uint16 node)
{
    std::vector<char> buf(msg->encoded_length() + 1);
    char* cursor = buf.data();
    msg->encode_item(node, &cursor);
    return std::string(buf.data(), cursor);
}

class TestCallMonitor : public SignalingCallMonitor {
public:
    // The base class ties the monitor to the call; the journal is borrowed and has to outlive the
    // monitor, whose destructor still writes to it.
    TestCallMonitor(SignalingCall* call, const std::string& name, Journal* journal)
        : SignalingCallMonitor(call), name(name), journal(journal)
    {
    }
    // This line is how the tests see a monitor being deleted, be it by itself or with the end of
    // its call.
    ~TestCallMonitor() override { journal->Add(name + ":gone"); }
    void MonitorXmit(const char* type, json_io* msg, uint16 node) override
    {
        journal->Add(name + ":xmit " + type);
        // The text is taken at once, because the sender may add to the message after the callback,
        // as the hold facility shows.
        texts[type] = NodeText(msg, node);
        // Must stay the last statement, since no member may be touched after it. By default
        // deleteSelfOn is empty and matches no type the tests use.
        if (deleteSelfOn == type) delete this;
    }
    void MonitorRecv(const char* type, json_io* msg, uint16 node) override
    {
        journal->Add(name + ":recv " + type);
        // Received texts get their own keys, so a "rel" received and a "rel" sent do not overwrite
        // each other.
        texts[std::string("recv ") + type] = NodeText(msg, node);
        if (deleteSelfOn == type) delete this;
    }
    // Writes the id of the call followed now, which after MoveTo can differ from the number in the
    // monitor's name.
    void MonitorSync() override { journal->Add(name + ":sync " + std::to_string(call->id)); }

    std::string name;
    Journal* journal;
    // Holds the last text for each message type; an earlier one of the same type is overwritten.
    // Use the journal to count repeats.
    std::map<std::string, std::string> texts;
    // The message type, sent or received, on which the monitor deletes itself from within its
    // callback.
    std::string deleteSelfOn;
};

class TestRegistrationMonitor : public SignalingRegistrationMonitor {
public:
    // The key goes to the base class and is matched against the owner key of a new call.
    TestRegistrationMonitor(uint32 key, const std::string& name, Journal* journal)
        : SignalingRegistrationMonitor(key), name(name), journal(journal)
    {
    }
    void RegistrationState(bool up) override { journal->Add(name + ":state " + (up ? "up" : "down")); }
    // Returning a call monitor is how a follower subscribes to the messages of that one call;
    // nullptr declines.
    SignalingCallMonitor* CallAdded(SignalingCall* call) override
    {
        journal->Add(name + ":added " + std::to_string(call->id));
        if (!follow) return nullptr;
        // The name joins follower and call, such as "rcc/10", so the journal can be filtered by
        // either.
        last = new TestCallMonitor(call, name + "/" + std::to_string(call->id), journal);
        return last;
    }
    // Reached by messages that no call takes; those of a followed call arrive at its
    // TestCallMonitor instead.
    void CallMessage(const char* type, json_io*, uint16) override { journal->Add(name + ":message " + type); }

    std::string name;
    Journal* journal;
    bool follow = true;
    // The monitor of the newest call. It is not reset when that monitor is deleted, so it must not
    // be used after its "gone" line.
    TestCallMonitor* last = nullptr;
};

class CallMonitorTest : public CallFixture {
protected:
    void TearDown() override
    {
        // The monitors are members of this fixture and have to be off the registration before the
        // base class tears down. Both are removed in every test, including those that added
        // neither bridge nor, by then, still had rcc.
        for (TestRegistrationMonitor* m : { &rcc, &bridge }) signaling->RemoveRegistrationMonitor(m);
        CallFixture::TearDown();
    }
    // Declared before the two monitors, which store its address, and therefore destroyed after
    // them.
    Journal journal;
    // The keys differ so that tests can tell messages bound to the owner key from those that go to
    // every follower.
    TestRegistrationMonitor rcc{ 0, "rcc", &journal };
    TestRegistrationMonitor bridge{ 1, "bridge", &journal };
};

TEST_F(CallMonitorTest, AnOfferedCallIsFollowedFromSetupToItsEndByTheMonitorsOfKeyZero)
{
    signaling->AddRegistrationMonitor(&rcc);
    signaling->AddRegistrationMonitor(&bridge);
    // Adding a follower while no registration is up gives no "state down" either.
    EXPECT_TRUE(journal.lines.empty()) << "no registration yet: " << journal.All();
    Register();
    EXPECT_TRUE(journal.Has("rcc:state up"));
    EXPECT_TRUE(journal.Has("bridge:state up"));

    Offer(10);
    SignalingCall* call = CallOf(10);
    ASSERT_NE(call, nullptr);
    TestCallMonitor* m = rcc.last;
    ASSERT_NE(m, nullptr);
    // Received messages are given with their "sig" object.
    EXPECT_EQ(m->texts["recv setup"].find(R"({"type":"setup","cg":{"num":"201","sip":"bob"})"), 0u);
    signaling->PhoneAnswerCallAction(call->confIdText);
    EXPECT_EQ(m->texts["conn"].find(R"({"type":"conn","channels_cmd":"SELECT")"), 0u) << m->texts["conn"];
    // A release from the other side does not remove the call at once: it stays for the release
    // tone, and its monitor with it.
    Signal(10, R"({"type":"rel","cau":{"num":16}})");
    EXPECT_FALSE(journal.Has("rcc/10:gone")) << "the release tone still plays";
    // Moves time past the tone. The call is then removed and deletes its monitor, which gives the
    // closing "gone".
    Advance(3000);
    EXPECT_EQ(CallOf(10), nullptr);
    // The whole sequence is compared, so an extra or doubled message fails too. The "alert" goes
    // out by itself, before the call is answered.
    EXPECT_EQ(journal.Of("rcc/10:"), (std::vector<std::string>{ "recv setup", "xmit alert", "xmit conn", "recv rel", "gone" }))
        << journal.All();
    EXPECT_TRUE(journal.Has("rcc:added 10"));
    EXPECT_FALSE(journal.Has("bridge:added 10")) << "an offered call has owner key 0";
}

TEST_F(CallMonitorTest, TheStarterOfACallIsNotToldAboutIt)
{
    // Has the same key 0 as rcc, so being the starter is the sole reason for rcc to hear nothing.
    TestRegistrationMonitor other(0, "other", &journal);
    signaling->AddRegistrationMonitor(&rcc);
    signaling->AddRegistrationMonitor(&other);
    Register();
    SignalingCall* call = new SignalingCall(Reg(), 0, 0, "201", nullptr, nullptr, true);
    // The last argument names the follower that starts the call and is therefore left out when the
    // call is announced.
    call->StartCall(audio, nullptr, nullptr, &rcc);
    media.Pump();
    // Kept apart from the call, because it is still needed after ClearCall has ended it.
    int id = call->id;
    EXPECT_FALSE(journal.Has("rcc:added " + std::to_string(id))) << journal.All();
    ASSERT_TRUE(journal.Has("other:added " + std::to_string(id))) << journal.All();
    ASSERT_NE(other.last, nullptr);
    EXPECT_EQ(other.last->texts["setup"].find(R"({"type":"setup","cd":{"num":"201"},"channel":-1,)"), 0u)
        << other.last->texts["setup"];
    call->ClearCall(16);
    // A release from this side has no tone to wait for: the monitor is gone right after "rel",
    // before the next pump.
    EXPECT_EQ(journal.Of("other/" + std::to_string(id) + ":"), (std::vector<std::string>{ "xmit setup", "xmit rel", "gone" }));
    media.Pump();
    // This follower is local to the test and dies before TearDown, which removes just rcc and
    // bridge.
    signaling->RemoveRegistrationMonitor(&other);
}

TEST_F(CallMonitorTest, ANewFollowerGetsEveryCallHighestFirstAndRegisterSyncSyncsThem)
{
    // Lets the second offered call stand beside the first; the test needs two calls at once to see
    // their order.
    local_storage_set("callWaiting", "on");
    Register();
    Offer(10);
    Offer(12);
    ASSERT_NE(CallOf(12), nullptr);
    signaling->AddRegistrationMonitor(&rcc);
    EXPECT_EQ(journal.lines, (std::vector<std::string>{ "rcc:state up" })) << "added while up: told at once";
    // Adding the follower reports the state alone; the existing calls come with this request. Each
    // call is announced and synced before the next one, from 12 down to 10.
    signaling->MonitorSync(&rcc);
    EXPECT_EQ(journal.lines, (std::vector<std::string>{ "rcc:state up", "rcc:added 12", "rcc/12:sync 12", "rcc:added 10",
                                                         "rcc/10:sync 10" }))
        << journal.All();
    journal.lines.clear();
    // A sync message from the PBX reuses the call monitors that exist: there are sync lines but no
    // new "added" lines.
    Deliver(R"({"mt":"RegisterSync","src":"registration"})");
    EXPECT_EQ(journal.lines, (std::vector<std::string>{ "rcc/12:sync 12", "rcc/10:sync 10" })) << journal.All();

    // A follower that went is told nothing more.
    signaling->RemoveRegistrationMonitor(&rcc);
    journal.lines.clear();
    Offer(14);
    // Looks for the announcement alone, since other lines are not the matter here.
    EXPECT_FALSE(journal.Has("rcc:added 14")) << journal.All();
}

TEST_F(CallMonitorTest, CallMessagesNoCallTakesGoToEveryFollower)
{
    signaling->AddRegistrationMonitor(&rcc);
    signaling->AddRegistrationMonitor(&bridge);
    Register();
    // Drops the "state up" lines of the registration, so the comparison below starts empty.
    journal.lines.clear();
    // There is no call 77. Such a message goes to rcc and bridge alike, with no regard to their
    // keys, unlike the announcement of a call.
    Signal(77, R"({"type":"facility","fty":[{"type":"presence_notify"}]})");
    Signal(0, R"({"type":"info"})");      // no call id: read as 0
    Signal(0, R"({"type":"setup"})");     // a setup on call 0 is dropped
    // Without a type there is nothing to pass on, so this one leaves no line.
    Deliver(R"({"mt":"Signaling","src":"registration","call":5,"sig":{}})");   // no type
    // Four messages went in and two came through, each told to both followers in the order they
    // were added.
    EXPECT_EQ(journal.lines, (std::vector<std::string>{ "rcc:message facility", "bridge:message facility",
                                                         "rcc:message info", "bridge:message info" }))
        << journal.All();
}

TEST_F(CallMonitorTest, AnAnnouncedVideoCallIsListedUntilItsReleaseAndMakesNoCall)
{
    signaling->AddRegistrationMonitor(&rcc);
    Register();
    journal.lines.clear();
    // The "video_setup" item makes the difference: the setup is put in the inboundVideoCalls list
    // of the registration, with its id and mode, and no call object is made.
    Signal(20, R"({"type":"setup","channel":-1,"fty":[{"type":"video_setup","mode":"sendonly"}]})");
    Signal(21, R"({"type":"setup","channel":-1,"fty":[{"type":"video_setup"}]})");
    EXPECT_EQ(CallOf(20), nullptr);
    ASSERT_EQ(Reg()->inboundVideoCalls.size(), 2u);
    EXPECT_EQ(Reg()->inboundVideoCalls[0].id, 20);
    EXPECT_EQ(Reg()->inboundVideoCalls[0].mode, "sendonly");
    // A later message for a listed id leaves the list alone; the release is what takes the entry
    // out, so 21 moves to index 0.
    Signal(20, R"({"type":"facility"})");
    Signal(20, R"({"type":"rel"})");
    ASSERT_EQ(Reg()->inboundVideoCalls.size(), 1u);
    EXPECT_EQ(Reg()->inboundVideoCalls[0].id, 21);
    // No call takes these messages, so all four still reach the follower through CallMessage.
    EXPECT_EQ(journal.lines, (std::vector<std::string>{ "rcc:message setup", "rcc:message setup", "rcc:message facility",
                                                         "rcc:message rel" }));
}

TEST_F(CallMonitorTest, TheCallsOwnEventsReachItsMonitors)
{
    signaling->AddRegistrationMonitor(&rcc);
    Register();
    SignalingCall* call = Dial();
    ASSERT_NE(call, nullptr);
    // Connects the call first, so that hold, retrieve and the media event act on a call with
    // media.
    Signal(call->id, SelectSig("conn"));
    media.Pump();
    TestCallMonitor* m = rcc.last;
    ASSERT_NE(m, nullptr);
    std::string conf = call->confIdText;

    call->Hold();
    call->Retrieve();
    call->SendInfo("5", nullptr);
    call->SendUserInfo(4, "hello");
    call->SendPark("300", nullptr);
    json_io lookup(nullptr);
    // A writable array, as set_buffer takes it without a copy being made here; it has to live as
    // long as lookup is used.
    char text[] = R"({"dn":"Carol","contact":{"company":"Acme"}})";
    lookup.set_buffer(text);
    ASSERT_TRUE(lookup.decode());
    call->LookupInfo(&lookup, lookup.get_object(JSON_ID_NONE, nullptr));
    // Fed straight into the call's handler, as no real media runs here. The code 0x5000e appears
    // in the report in decimal: 5 * 65536 + 14 = 327694.
    call->MediaEventReceived(call->media, CHANNEL_MEDIA_WARNING, new ChannelMediaError(0x5000e, "cn", "RTP"));

    // Hold, retrieve and park give the monitors a bare facility. The type name passed beside it,
    // such as "facility_hold", is what tells them apart.
    EXPECT_EQ(m->texts["facility_hold"], R"({"type":"facility"})") << "given before its item is added";
    EXPECT_EQ(m->texts["facility_retrieve"], R"({"type":"facility"})");
    EXPECT_EQ(m->texts["facility_park"], R"({"type":"facility"})");
    EXPECT_EQ(m->texts["info"], R"({"type":"info","cd":{"num":"5"}})");
    EXPECT_EQ(m->texts["user_info"], R"({"type":"user_info","pd":4,"uui":"hello"})");
    EXPECT_EQ(m->texts["contact"], R"({"dn":"Carol","contact":{"company":"Acme"}})");
    // Events about media carry the conference id text of the call as "channel", so a follower can
    // tell which call is meant.
    EXPECT_EQ(m->texts["media_warning"], R"({"channel":")" + conf +
                                             R"(","type":"RemoteRtp","kind":"audio","code":327694,"warningText":"cn","src":"RTP"})");
    // Facilities the call sends for itself do not reach the monitors.
    EXPECT_TRUE(LastSig("facility", call->id)->Has("cp_park"));
    // Uses count, because looking the key up with [] would insert an empty entry and hide that it
    // was missing.
    EXPECT_EQ(m->texts.count("facility"), 0u);
}

TEST_F(CallMonitorTest, AMissingHookDeviceIsReportedOnce)
{
    // The device named here has to be the same text as in HookDeviceMsg below, which is how the
    // report finds its way to hw1.
    audio->selected["hw1"] = "Headset | Headset";
    signaling->AddRegistrationMonitor(&rcc);
    Register();
    signaling->PhoneDialNumber("201", nullptr, nullptr, 0, true, false);
    media.Pump();
    ASSERT_NE(rcc.last, nullptr);
    audio->HookDeviceMsg("Headset | Headset", "HookDeviceNotFound");
    TestCallMonitor* m = rcc.last;
    // Comparing the whole list shows that the report comes once and that the monitor got no other
    // message up to here.
    EXPECT_EQ(journal.Of(m->name + ":"), (std::vector<std::string>{ "xmit hook_device_not_found" })) << journal.All();
    EXPECT_EQ(m->texts["hook_device_not_found"], std::string(R"({"channel":")") + m->call->confIdText +
                                                     R"(","errorText":"Hook device not found","errorId":"hook_device_not_found"})");
}

TEST_F(CallMonitorTest, MonitorsMayGoInTheirOwnCallbacksAndMoveToAnotherCall)
{
    TestRegistrationMonitor other(0, "other", &journal);
    signaling->AddRegistrationMonitor(&rcc);
    signaling->AddRegistrationMonitor(&other);
    Register();
    local_storage_set("callWaiting", "on");
    // Gives both followers a monitor on the same call, so one can vanish while the other is still
    // waiting for its turn.
    Offer(10);
    ASSERT_NE(rcc.last, nullptr);
    ASSERT_NE(other.last, nullptr);
    // rcc's monitor deletes itself in the middle of the round. Whatever walks the monitors of a
    // call must not go on from the one it has just called. From here on rcc.last is dangling.
    rcc.last->deleteSelfOn = "facility";
    Signal(10, R"({"type":"facility"})");
    EXPECT_TRUE(journal.Has("rcc/10:gone"));
    EXPECT_TRUE(journal.Has("other/10:recv facility")) << "the next monitor still hears it";

    // A monitor moved to another call follows that one only.
    TestCallMonitor* moved = other.last;
    SignalingCall* second = new SignalingCall(Reg(), 0, 0, "202", nullptr, nullptr, true);
    // The monitor changes its call but keeps its name, so its lines still begin with "other/10"
    // although it now follows the second call.
    moved->MoveTo(second);
    journal.lines.clear();
    Signal(10, R"({"type":"facility"})");
    // Call 10 has no monitor left: one deleted itself and the other moved away.
    EXPECT_TRUE(journal.lines.empty()) << journal.All();
    second->SendInfo("1", nullptr);
    EXPECT_EQ(journal.lines, (std::vector<std::string>{ "other/10:xmit info" }));
    // The call was never started, yet clearing it still takes along the monitor that moved to it.
    second->ClearCall(0);
    EXPECT_TRUE(journal.Has("other/10:gone"));
    media.Pump();
    // Also local to the test, so it has to be removed before the function returns.
    signaling->RemoveRegistrationMonitor(&other);
}

// The connection of a remote call control session: what it was sent.
class SentTexts : public IJsonApiConnection {
public:
    // The members below have no effect and return neutral values; the session is just a place to
    // collect texts.
    void RegisterJsonApi(JsonApi*, bool) override {}
    void UnRegisterJsonApi(JsonApi*) override {}
    bool JsonApiMessageSend(json_io*, char*, JsonApi*) override { return false; }
    // The one way of sending that is recorded. JsonApiMessageSend above reports failure and keeps
    // nothing.
    bool JsonApiMessageSendText(const char* text, JsonApi*) override
    {
        texts.push_back(text);
        return true;
    }
    void JsonApiMessageComplete() override {}
    bool JsonApiPermission(const char*) override { return true; }
    const char* GetDomain() override { return nullptr; }
    const char* GetSip() override { return nullptr; }
    const char* GetDn() override { return nullptr; }
    const char* GetGuid() override { return nullptr; }
    const char* GetApp() override { return nullptr; }
    const char* GetInfo() override { return nullptr; }
    const char* GetConnectionInfo() override { return nullptr; }
    const char* GetXForwardedFor() override { return nullptr; }
    bool Encrypt(const char*, const char*, char*, size_t) override { return false; }
    bool Decrypt(const char*, const char*, char*, size_t) override { return false; }
    bool Hash(const char*, const char*, char*, size_t) override { return false; }
    std::vector<std::string> texts;
};

TEST_F(CallMonitorTest, DiversionAnswersGoToTheSessionThatAskedAndCall3IsReleased)
{
    Register();
    // In the first row CFU is listed twice: first with number 200 and sip "a", then with number
    // 201 alone. Later values replace earlier ones field by field, so the answer has 201 and still
    // "a". CFB names no target and is left out. An error of -2 is passed on, while an error of 0
    // counts as none.
    struct Case {
        const char* name;
        bool session;
        const char* sig;
        const char* answer;   // "" for none
        bool released;
    } cases[] = {
        { "interrogate: the last procedure and the last numbers of each result", true,
          R"({"type":"facility","fty":[{"type":"diversion_interrogate_result","list":[)"
          R"({"procedure":"CFU","diverted_to":{"num":"200","sip":"a"}},{"procedure":"CFU","diverted_to":{"num":"201"}}]},)"
          R"({"type":"diversion_interrogate_result","list":[{"procedure":"CFB"}]},)"
          R"({"type":"diversion_interrogate_result","list":[{"procedure":"CFNR","diverted_to":{"sip":"voicebox"}}]}]})",
          R"({"mt":"DiversionInterrogateResult","api":"RCC","CFU":{"num":"201","sip":"a"},"CFNR":{"sip":"voicebox"}})",
          true },
        { "deactivate wins over activate", true,
          R"({"type":"facility","fty":[{"type":"diversion_activate_result","procedure":"CFU"},{"type":"diversion_deactivate_result"}]})",
          R"({"mt":"DiversionDeactivateResult","api":"RCC"})", true },
        { "activate with an error", true,
          R"({"type":"facility","fty":[{"type":"diversion_activate_result","procedure":"CFB","error":-2}]})",
          R"({"mt":"DiversionActivateResult","api":"RCC","procedure":"CFB","error":-2})", true },
        { "activate without an error", true,
          R"({"type":"facility","fty":[{"type":"diversion_activate_result","procedure":"CFB","error":0}]})",
          R"({"mt":"DiversionActivateResult","api":"RCC","procedure":"CFB"})", true },
        { "no session waits: dropped, still released", false,
          R"({"type":"facility","fty":[{"type":"diversion_deactivate_result"}]})", "", true },
        { "a release of call 3 is not answered by one", true, R"({"type":"rel"})", "", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each case, so its texts hold the answer to this message alone.
        SentTexts session;
        Reg()->rccSession = c.session ? &session : nullptr;
        // The cases share one fixture and releases add up, so the expectation is the difference to
        // this count.
        size_t rels = CountSig("rel", 3);
        Signal(3, c.sig);
        EXPECT_EQ(session.texts, std::string(c.answer).empty() ? std::vector<std::string>{}
                                                               : std::vector<std::string>{ c.answer });
        // Call 3 is released after each answer, whether or not a session took it. Answering a
        // release with another one is the exception the last row guards.
        EXPECT_EQ(CountSig("rel", 3), rels + (c.released ? 1 : 0));
        // The registration keeps a bare pointer to the session, which is destroyed at the end of
        // this round.
        Reg()->rccSession = nullptr;
    }

    // A control call's "diverting_leg4" tells the session the diversions changed.
    SentTexts session;
    Reg()->rccSession = &session;
    // The "other" item is ignored and the reason becomes the procedure. The setup just carries the
    // notice: it is released at once and leaves no call behind.
    Signal(40, R"({"type":"setup","channel":0,"fty":[{"type":"diverting_leg4","reason":"CFU"},{"type":"other"}]})");
    EXPECT_EQ(session.texts, (std::vector<std::string>{ R"({"mt":"DiversionsChanged","api":"RCC","procedure":"CFU"})" }));
    EXPECT_NE(LastSig("rel", 40), nullptr);
    EXPECT_EQ(CallOf(40), nullptr);
    // Cleared for the same reason as in the loop: the session goes before the fixture is torn
    // down.
    Reg()->rccSession = nullptr;
}

// A monitor that reads the call's records while it hears the message.
class RecordReader : public TestCallMonitor {
public:
    using TestCallMonitor::TestCallMonitor;
    void MonitorRecv(const char* type, json_io* msg, uint16 node) override
    {
        // Runs first and writes the journal. It can delete this object when deleteSelfOn matches,
        // so that field has to stay empty for a RecordReader.
        TestCallMonitor::MonitorRecv(type, msg, node);
        // Copies are taken because the call clears both records once the message has been handled.
        conference = call->conferenceInfo;
        im = call->imMessage;
    }
    // Overwritten with every received message, so after one without records these are empty again.
    std::optional<CallConferenceInfo> conference;
    std::optional<CallImMessage> im;
};

TEST_F(CallMonitorTest, FacilityRecordsAreThereWhileTheMonitorsHearTheMessage)
{
    Register();
    Offer(10);
    SignalingCall* call = CallOf(10);
    ASSERT_NE(call, nullptr);
    // Attached to the call directly, with no follower of the registration involved. It lives on
    // the stack, which is why it has to be detached at the end.
    RecordReader reader(call, "reader", &journal);

    std::string channels;
    // Twelve channels, two more than are kept.
    for (int i = 0; i < 12; i++) channels += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"bitrate":1000})";
    Signal(10, R"({"type":"facility","fty":[{"type":"conference_info","reason":"join","participant":{"id":7,"name":"Dee",)"
               R"("inRoomState":"in","muted":true,"hand":"up","handOnTs":1700,"remote":{"num":"55","flags":"P"},)"
               R"("videoChannels":[)" + channels + R"(]}},)"
               R"({"type":"im_message","sender":"bob","data":"hi","time":99},)"
               R"({"type":"presence_notify","activity":"away","note":"lunch"},{"type":"video_priority","on":true},)"
               R"({"type":"video_conn","guid":"g1","passive":true}]})");
    ASSERT_TRUE(reader.conference.has_value());
    const CallConferenceInfo& ci = *reader.conference;
    EXPECT_EQ(ci.reason, CallText("join"));
    EXPECT_TRUE(ci.participant);
    EXPECT_EQ(ci.id, 7u);
    EXPECT_EQ(ci.name, CallText("Dee"));
    // The values array holds the JSON text of unquoted values as written, "true" or "1700"; the
    // quoted "up" therefore leaves its slot empty.
    EXPECT_EQ(ci.values[1], CallText("true")) << "muted, raw";
    EXPECT_EQ(ci.values[8], CallText()) << "a quoted hand is no raw value";
    EXPECT_EQ(ci.values[9], CallText("1700"));
    EXPECT_EQ(ci.remoteNum, CallText("55"));
    EXPECT_EQ(ci.remoteFlags, CallText("P"));
    EXPECT_EQ(ci.remoteSip, CallText());
    EXPECT_EQ(ci.videoChannels.size(), 10u) << "at most ten channels";
    ASSERT_TRUE(reader.im.has_value());
    EXPECT_EQ(reader.im->sender, CallText("bob"));
    EXPECT_EQ(reader.im->data, CallText("hi"));
    EXPECT_EQ(reader.im->time, 99u);
    EXPECT_FALSE(call->conferenceInfo.has_value()) << "cleared after the message";
    EXPECT_FALSE(call->imMessage.has_value());
    // Unlike the conference and message records, presence, video priority and the video guid stay
    // on the call after the message.
    ASSERT_TRUE(call->presence.has_value());
    EXPECT_EQ(call->presence->activity, CallText("away"));
    EXPECT_TRUE(call->videoPriority);
    EXPECT_EQ(call->videoGuid, CallText("g1"));
    EXPECT_STREQ(call->videoMode, "3pty");

    // The first presence stays; the next message carries no records.
    Signal(10, R"({"type":"facility","fty":[{"type":"presence_notify","activity":"busy"},{"type":"video_priority","on":false}]})");
    EXPECT_EQ(call->presence->activity, CallText("away"));
    EXPECT_FALSE(call->videoPriority);
    EXPECT_FALSE(reader.conference.has_value());

    // The trunk's recording state and the session's recording reach the monitors.
    journal.lines.clear();
    Signal(10, R"({"type":"facility","fty":[{"type":"velmora_recording_state","on":true}]})");
    // A recording state without "on" reads as off, so this pair gives one start and one stop.
    Signal(10, R"({"type":"facility","fty":[{"type":"velmora_recording_state"}]})");
    call->RecordingStopped("disk full");
    // Still true after the state went to off: it records that a state was received, not that a
    // recording runs.
    EXPECT_TRUE(call->recordingStateRecv);
    EXPECT_EQ(call->recordingStopReason, CallText("disk full"));
    // The first two lines come from the PBX messages, the third from RecordingStopped, which uses
    // the same type name as a stop from the trunk.
    EXPECT_EQ(journal.Of("reader:xmit "), (std::vector<std::string>{ "facility_recording_started", "facility_recording_stopped",
                                                                     "facility_recording_stopped" }));
    EXPECT_EQ(reader.texts["facility_recording_stopped"], R"({"type":"facility"})");
    // Calls delete their monitors when they end, and this one was not made with new, so it must
    // leave the call before the teardown.
    reader.remove();
}

TEST_F(CallMonitorTest, MuteAndAudioRouteAreReportedToTheMonitorsOnly)
{
    signaling->AddRegistrationMonitor(&rcc);
    Register();
    SignalingCall* call = Dial();
    ASSERT_NE(call, nullptr);
    Signal(call->id, SelectSig("conn"));
    TestCallMonitor* m = rcc.last;
    ASSERT_NE(m, nullptr);
    // Taken after the call is connected, so that the setup traffic does not count against the
    // final comparison.
    size_t sent = clients.sent.size();
    recorder.calls.clear();
    // The mute goes on here, off with MIC_ON two steps later, and on again with the mute key, so
    // the call ends muted and three "mute" lines are due.
    signaling->PhoneSetMutedCallAction(call->confIdText, true);
    // Beside the report, a new route also switches the audio device, which the recorder shows as
    // ChangeDevice for hw1.
    signaling->PhoneAudioRouteChanged(call->confIdText, "Headset | Headset");
    Signal(call->id, R"({"type":"facility","fty":[{"type":"velmora_remote_control","control":"MIC_ON"}]})");
    audio->HookKeyReceived("Speaker | Microphone", KEY_MUTE);
    EXPECT_TRUE(call->muted) << "the mute key toggles";
    EXPECT_TRUE(recorder.Has("audio.ChangeDevice hw1 Headset | Headset")) << recorder.All();
    EXPECT_EQ(journal.Of(m->name + ":xmit facility_"),
              (std::vector<std::string>{ "mute", "audio_route_changed", "mute", "mute" }));
    EXPECT_EQ(m->texts["facility_mute"], R"({"type":"facility"})");
    // Mute and route are local matters: the monitors get them in the form of facilities, but the
    // count of sent messages has not moved.
    EXPECT_EQ(clients.sent.size(), sent) << "nothing goes to the PBX";
}

}  // namespace

// A session whose ICE found no candidate is reported once the media is
// ready, after the message that carries the description, per kind.
TEST_F(CallMonitorTest, DescriptionsWithoutCandidatesAreReportedOncePerKind)
{
    struct {
        // One bit for each media type whose ICE finds no candidate; 0 is the normal case, in which
        // no report may appear.
        uint32 noCandidates;
        std::vector<std::string> kinds;
    } cases[] = {
        { 1u << MEDIA_TYPE_AUDIO, { "audio" } },
        { 1u << MEDIA_TYPE_VIDEO, { "video" } },
        { (1u << MEDIA_TYPE_AUDIO) | (1u << MEDIA_TYPE_VIDEO), { "audio", "video" } },
        { 0, {} },
    };
    signaling->AddRegistrationMonitor(&rcc);
    Register();
    // The video half of the call needs a selected camera; the media test further down sets the
    // same.
    video->selected["hw1"] = "cam1";
    for (const auto& c : cases) {
        media.noCandidates = c.noCandidates;
        journal.lines.clear();
        SignalingCall* call = new SignalingCall(Reg(), 0, 0, "201", nullptr, nullptr, true);
        // Set before StartCall, which decides there what media the call gets.
        call->videoAllowed = true;
        call->StartCall(audio, video);
        media.Pump();
        TestCallMonitor* m = rcc.last;
        ASSERT_NE(m, nullptr);
        ASSERT_NE(LastSig("setup", call->id), nullptr);
        std::vector<std::string> seen;
        for (const std::string& l : journal.Of(m->name + ":"))
            if (l == "xmit no_ice_candidates") seen.push_back(l);
        // One report for each kind: audio and video both without candidates make two.
        EXPECT_EQ(seen.size(), c.kinds.size()) << journal.All();
        if (!c.kinds.empty()) {
            // Both reports have the same type, so with two kinds the stored text is that of the
            // last one. That is why back(), here "video", is compared.
            EXPECT_EQ(m->texts["no_ice_candidates"], std::string(R"({"channel":")") + call->confIdText +
                                                         R"(","type":"RemoteRtp","kind":")" + c.kinds.back() +
                                                         R"(","errorText":"Could not open RTP port for )" +
                                                         c.kinds.back() + R"("})");
        }
        // The setup went out before the report.
        std::vector<std::string> order = journal.Of(m->name + ":");
        if (!c.kinds.empty()) {
            // Followers need to know the call before they hear of its trouble, so the setup has to
            // be the first line.
            EXPECT_EQ(order.front(), "xmit setup") << journal.All();
        }
        // Ends the call before the next row, so that rcc.last and the journal belong to one call
        // at a time.
        call->ClearCall(16);
        media.Pump();
    }
    media.noCandidates = 0;
}

// Media that flowed and then stops is reported at the next statistics tick,
// once; its return with the first packet.
TEST_F(CallMonitorTest, MediaThatStopsAndReturnsIsReportedOnceEachWay)
{
    signaling->AddRegistrationMonitor(&rcc);
    Register();
    video->selected["hw1"] = "cam1";
    SignalingCall* call = new SignalingCall(Reg(), 0, 0, "201", nullptr, nullptr, true);
    call->videoAllowed = true;
    call->StartCall(audio, video);
    media.Pump();
    std::string conn = SelectSig("conn");
    // Two characters before the end is just inside the two closing braces, so the video
    // description becomes another member of the object that ends there.
    conn.insert(conn.size() - 2, R"(,"video_ice":{"usr":"v2","pwd":"p2","fingerprint":"CC","candidate":[{"addr":"198.51.100.9","rtp":42000}]})");
    // Puts a VP8 entry ahead of the DTMF one in the channel list. Without it and the description
    // above the answer would have no video, and no second media session to test.
    conn.insert(conn.find(R"({"coder":"DTMF")"), R"({"coder":"VP8","pt":107,"addr":"198.51.100.9","port":42000},)");
    Signal(call->id, conn);
    media.Pump();
    TestCallMonitor* m = rcc.last;
    ASSERT_NE(m, nullptr);
    ASSERT_NE(call->media2, nullptr);
    const uint8 payload[4] = { 1, 2, 3, 4 };
    // Each kind takes a turn at going silent while the other keeps flowing, which shows that the
    // two are watched separately.
    struct {
        const char* kind;
        IMedia* session;
        IMedia* other;
    } cases[] = { { "audio", call->media, call->media2 }, { "video", call->media2, call->media } };
    // Reads the journal anew on each call and leaves "off" or "on" of the lines about media data.
    auto data = [&] { return journal.Of(m->name + ":xmit media_data_"); };
    // Before any packet, silence is no loss.
    Advance(5000);
    EXPECT_TRUE(data().empty()) << journal.All();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        journal.lines.clear();
        // Both sessions get a packet, so the tick that follows finds neither of them silent. It
        // also marks the session as one that has flowed.
        call->MediaRtpRecvResult(c.session, payload, sizeof(payload), 0, 1, false);
        call->MediaRtpRecvResult(c.other, payload, sizeof(payload), 0, 1, false);
        Advance(5000);
        EXPECT_TRUE(data().empty()) << "packets arrived since the last tick";
        // The other kind keeps flowing; this one stops for three ticks.
        for (int tick = 0; tick < 3; tick++) {
            call->MediaRtpRecvResult(c.other, payload, sizeof(payload), 0, 1, false);
            Advance(5000);
        }
        EXPECT_EQ(data(), (std::vector<std::string>{ "off" })) << journal.All();
        EXPECT_EQ(m->texts["media_data_off"], std::string(R"({"channel":")") + call->confIdText + R"(","type":")" +
                                                  c.kind + R"("})");
        // The first packet brings the "on" at once, with no tick in between; the second one shows
        // that it is not repeated.
        call->MediaRtpRecvResult(c.session, payload, sizeof(payload), 0, 1, false);
        call->MediaRtpRecvResult(c.session, payload, sizeof(payload), 0, 1, false);
        EXPECT_EQ(data(), (std::vector<std::string>{ "off", "on" })) << journal.All();
        // The two reports have the same body, so the type name alone tells loss from return.
        EXPECT_EQ(m->texts["media_data_on"], m->texts["media_data_off"]);
    }
    ASSERT_EQ(video->channels.size(), 1u);
    // The payloads handed in above also went on to the device channel, so watching the flow does
    // not take the packets away from playback.
    EXPECT_GT(video->channels[0]->received, 0u) << "video payloads reach the video device channel";
}
