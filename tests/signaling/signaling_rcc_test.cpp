// Remote call control sessions on a hand-driven PBX link: a recording JSON
// API connection stands for the web app's websocket. Users and their
// handles, placing and clearing calls, diversions on call 3, raw signaling
// and its limits, call options, and the RTP-to-phone bridge's calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "runtime/time_helpers.h"
#include "signaling/call_messages.h"
#include "signaling/signaling_rcc.h"
#include "signaling/signaling_rtptp.h"
#include "tests/signaling/call_fixture.h"

using namespace sigtest;

namespace {

// The app's side of the websocket: every message sent, and completions.
class RecordingConnection : public IJsonApiConnection {
public:
    void RegisterJsonApi(JsonApi* a, bool) override { api = a; }
    void UnRegisterJsonApi(JsonApi*) override { api = nullptr; }
    // The API hands over a message and the buffer it is encoded into. encode() answers the length,
    // and the bytes are copied into sent, so a test can read the message after the buffer has been
    // used again. Answering true tells the API that the send succeeded.
    bool JsonApiMessageSend(json_io* msg, char* buffer, JsonApi*) override
    {
        unsigned n = msg->encode();
        sent.push_back(std::string(buffer, n));
        return true;
    }
    bool JsonApiMessageSendText(const char* text, JsonApi*) override
    {
        sent.push_back(text);
        return true;
    }
    void JsonApiMessageComplete() override { completes++; }
    bool JsonApiPermission(const char*) override { return true; }
    const char* GetDomain() override { return "example.com"; }
    const char* GetSip() override { return "app"; }
    const char* GetDn() override { return "App"; }
    const char* GetGuid() override { return "g"; }
    const char* GetApp() override { return "rccapp"; }
    const char* GetInfo() override { return nullptr; }
    const char* GetConnectionInfo() override { return nullptr; }
    const char* GetXForwardedFor() override { return nullptr; }
    bool Encrypt(const char*, const char*, char*, size_t) override { return false; }
    bool Decrypt(const char*, const char*, char*, size_t) override { return false; }
    bool Hash(const char*, const char*, char*, size_t) override { return false; }

    // Hands a request to the API as the session layer would.
    void Request(const std::string& text)
    {
        // json_io works on a writable, zero-terminated buffer, so the text is copied and a 0
        // appended. buf has to live until Message returns, because the strings handed to it come
        // out of msg.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        json_io msg(buf.data());
        // A failed ASSERT here ends only Request, not the test that called it. The request is then
        // never handed over, and the caller goes on with its own checks.
        ASSERT_TRUE(msg.decode()) << text;
        uint16 base = msg.get_object(JSON_ID_NONE, nullptr);
        api->Message(&msg, base, msg.get_string(base, "mt"), msg.get_string(base, "src"));
    }
    // The sent messages with that mt, from index from on.
    std::vector<Sent*> Of(const std::string& mt, size_t from = 0)
    {
        // Every call parses the messages again, and each parsed Sent stays in owned, matching or
        // not. The pointers given out therefore stay good as long as the connection does: owned
        // may grow and move its unique_ptrs, but the Sent objects stay where they are.
        std::vector<Sent*> out;
        for (size_t i = from; i < sent.size(); i++) {
            owned.emplace_back(new Sent(sent[i]));
            if (owned.back()->Mt() == mt) out.push_back(owned.back().get());
        }
        return out;
    }
    Sent* Last(const std::string& mt)
    {
        // Looks through the whole history, so a request that got no reply shows the reply to an
        // earlier one. Where a test has to know that a message is new, it takes sent.size()
        // beforehand and uses Of with that index, or compares sent itself.
        std::vector<Sent*> all = Of(mt);
        return all.empty() ? nullptr : all.back();
    }
    // Closes the connection: the API must not use it afterwards.
    void Close()
    {
        // The session's pointer is taken out of api before the session is told, so nothing on this
        // side can reach it while it ends. closed keeps TearDown from closing a second time. sent
        // is left as it is, and tests compare its size after the close to show that nothing more
        // was written.
        JsonApi* a = api;
        api = nullptr;
        closed = true;
        a->JsonApiConnectionClosed();
    }

    JsonApi* api = nullptr;
    std::vector<std::string> sent;
    std::vector<std::unique_ptr<Sent>> owned;
    int completes = 0;
    bool closed = false;
};

class RccTest : public CallFixture {
protected:
    // The order matters. Open sessions are closed first, while the fixture's signaling object they
    // belong to still exists. The connections themselves are deleted only after
    // CallFixture::TearDown, so a pointer to one that is still held during the teardown stays
    // good.
    void TearDown() override
    {
        for (RecordingConnection* c : connections)
            if (!c->closed && c->api) c->Close();
        CallFixture::TearDown();
        for (RecordingConnection* c : connections) delete c;
    }
    // The session has to register itself with the connection while JsonApiRequested runs; Request
    // and Close both go through the api pointer set there. The connection belongs to the fixture,
    // and tests must not delete it.
    RecordingConnection* Open()
    {
        RecordingConnection* c = new RecordingConnection;
        connections.push_back(c);
        JsonApi* api = signaling->JsonApiRequested(c);
        EXPECT_EQ(c->api, api);
        return c;
    }
    // A session with one user; answers the user's handle.
    unsigned User(RecordingConnection* c, const char* src = "u1")
    {
        // Needs a finished registration, since without one the request stays unanswered and this
        // gives 0. With an earlier user on the same connection, a missing reply would instead give
        // that user's handle, because Last reads the whole history.
        c->Request(std::string(R"({"mt":"UserInitialize","api":"RCC","src":")") + src + "\"}");
        Sent* r = c->Last("UserInitializeResult");
        return r ? r->json.get_unsigned(r->base, "user") : 0;
    }
    SignalingRccSession* Session(RecordingConnection* c) { return static_cast<SignalingRccSession*>(c->api); }
    std::vector<RecordingConnection*> connections;
};

// Completion and reply are two separate things. Each of the three requests has to raise completes
// by one, also the unknown one, while only Version adds a message to sent. The exact comparison of
// the reply also fixes the order of its keys.
TEST_F(RccTest, VersionAndUnknownRequestsAreCompleted)
{
    RecordingConnection* c = Open();
    c->Request(R"({"mt":"Version","api":"RCC","src":"v"})");
    c->Request(R"({"mt":"NoSuchRequest","api":"RCC","src":"x"})");
    c->Request(R"({"mt":"DoNotStartCamera","api":"RCC","src":"d"})");
    EXPECT_EQ(c->completes, 3);
    ASSERT_EQ(c->sent.size(), 1u) << "no reply to unknown requests, none to DoNotStartCamera without registration";
    EXPECT_EQ(c->sent[0], R"({"mt":"VersionResult","src":"v","api":"RCC","ver":"13r1","build":"1611009"})");
}

// Two requests are made before there is a registration, and a single reply comes once it is there,
// with the src of the second. So a session keeps one waiting src, not a queue: "early" is
// overwritten by "later" and gets no answer of its own. The one user made this way has handle 1,
// which is why the next one gets 2.
TEST_F(RccTest, UserInitializeWaitsForTheRegistrationAndAnswersTheLastSrc)
{
    RecordingConnection* c = Open();
    c->Request(R"({"mt":"UserInitialize","api":"RCC","src":"early"})");
    c->Request(R"({"mt":"UserInitialize","api":"RCC","src":"later"})");
    EXPECT_TRUE(c->Of("UserInitializeResult").empty());
    Register();
    std::vector<Sent*> r = c->Of("UserInitializeResult");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0]->Has(R"({"mt":"UserInitializeResult","src":"later","api":"RCC","user":1,"prefixIntl":)")) << r[0]->text;
    EXPECT_TRUE(r[0]->Has(R"("prefixIntl":"00","prefixNtl":"0","prefixSubs":"0")")) << r[0]->text;
    EXPECT_TRUE(r[0]->Has(R"("maxIntern":4)")) << r[0]->text;
    // A second user of the same session gets its own handle.
    EXPECT_EQ(User(c, "again"), 2u);
}

TEST_F(RccTest, FailedRegistrationAnswersWithItsError)
{
    // The registration is taken through its steps by hand, because Register() would bring it to
    // success. The session is opened before any of it, and the user is requested only after the
    // PBX's refusal has arrived, so the error text must have been kept to be in the reply.
    RecordingConnection* c = Open();
    signaling->SetClient("ws://127.0.0.1:1/pbx", nullptr, nullptr, "alice", "phoneapp", "secret", "example.com",
                         nullptr, 0, false);
    Link()->Up();
    signaling->SetRegistration("hw1", nullptr, 0);
    Deliver(R"({"mt":"RegisterResult","src":"registration","err":"unknown hw"})");
    c->Request(R"({"mt":"UserInitialize","api":"RCC","src":"u"})");
    Sent* r = c->Last("UserInitializeResult");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->text, R"({"mt":"UserInitializeResult","src":"u","api":"RCC","error":"unknown hw"})");
}

TEST_F(RccTest, UserCallErrorsAndTheOneCallInSetupRule)
{
    RecordingConnection* c = Open();
    // User 1 does not exist yet either, but the missing registration is what gets reported: that
    // check comes before the look-up of the handle.
    c->Request(R"({"mt":"UserCall","api":"RCC","src":"c0","user":1,"e164":"201"})");
    EXPECT_EQ(c->Last("UserCallResult")->text,
              R"({"mt":"UserCallResult","src":"c0","api":"RCC","error":"No registration available"})");
    Register();
    unsigned user = User(c);
    // Wrong-typed and unknown handles are absent.
    for (const char* u : { "\"1\"", "99", "-1" }) {
        c->Request(std::string(R"({"mt":"UserCall","api":"RCC","src":"c1","e164":"201","user":)") + u + "}");
        EXPECT_EQ(c->Last("UserCallResult")->text,
                  R"({"mt":"UserCallResult","src":"c1","api":"RCC","error":"No user available"})")
            << u;
    }
    c->Request(R"({"mt":"UserCall","api":"RCC","src":"c2","e164":"201","user":)" + std::to_string(user) + "}");
    Sent* r = c->Last("UserCallResult");
    ASSERT_NE(r, nullptr);
    unsigned call = r->json.get_unsigned(r->base, "call");
    EXPECT_NE(call, 0u) << r->text;
    media.Pump();
    ASSERT_NE(LastSig("setup"), nullptr);
    // Another call while this one is in set-up: no call, and why.
    c->Request(R"({"mt":"UserCall","api":"RCC","src":"c3","e164":"202","user":)" + std::to_string(user) + "}");
    EXPECT_EQ(c->Last("UserCallResult")->text,
              R"({"mt":"UserCallResult","src":"c3","api":"RCC","error":"The call to 201 is still being set up"})");
    // The refused request must leave nothing behind: the registration still holds just the call to
    // 201, and none for 202 that would have to be cleared later.
    EXPECT_EQ(Reg()->calls.size(), 1u);
}

TEST_F(RccTest, HandlesWrapSkipIdsInUseAndRunOut)
{
    Register();
    RecordingConnection* c = Open();
    SignalingRccSession* s = Session(c);
    unsigned first = User(c);
    EXPECT_EQ(first, 1u);
    // The counter is moved close to its end so that the wrap is reached in two steps. The next
    // handle is 65534 + 1 = 65535. The one after would be 0, which stands for no handle, then 1,
    // which the first user holds, and so 2 is given out.
    s->handleCounter = 65534;
    EXPECT_EQ(User(c), 65535u);
    EXPECT_EQ(User(c), 2u) << "0 is skipped, and 1 is in use";
    // Fill every id: the next request is refused with an error, not a loop.
    while (s->handles->count < 65535) c->Request(R"({"mt":"UserInitialize","api":"RCC","src":"f"})");
    // The loop before this ends when all ids from 1 to 65535 are held, and it relies on each
    // request adding one handle. The checks from here on read sent.back() directly; Last would
    // parse all of the tens of thousands of stored replies again.
    size_t before = c->sent.size();
    c->Request(R"({"mt":"UserInitialize","api":"RCC","src":"full"})");
    ASSERT_EQ(c->sent.size(), before + 1);
    EXPECT_EQ(c->sent.back(), R"({"mt":"UserInitializeResult","src":"full","api":"RCC","error":"No handle available"})");
    // User 1 is a valid handle, so the request passes the checks for registration and user. It
    // fails because the new call needs a handle of its own, and this has to be found out before
    // the call is placed: a setup sent first would leave a call the app has no means to clear.
    c->Request(R"({"mt":"UserCall","api":"RCC","src":"c","e164":"201","user":1})");
    EXPECT_EQ(c->sent.back(), R"({"mt":"UserCallResult","src":"c","api":"RCC","error":"No handle available"})");
    EXPECT_TRUE(Reg()->calls.empty()) << "no call is placed that the app could not be told about";
}

TEST_F(RccTest, DiversionRequestsGoOutOnCallThreeAndTheAnswersComeBack)
{
    RecordingConnection* c = Open();
    c->Request(R"({"mt":"DiversionInterrogate","api":"RCC","src":"d0"})");
    Register();
    size_t from = clients.sent.size();
    // Each row pairs a request with the signal it has to become. Without a procedure, all three
    // are asked for in one setup. An unknown procedure still sends a setup, with an empty fty
    // list. A deactivation has no target, yet its diverted_to is there as an empty object.
    struct {
        const char* request;
        const char* sig;
    } cases[] = {
        { R"({"mt":"DiversionInterrogate","api":"RCC","src":"d1"})",
          R"("sig":{"type":"setup","channel":0,"fty":[{"type":"diversion_interrogate","procedure":"CFU"},)"
          R"({"type":"diversion_interrogate","procedure":"CFB"},{"type":"diversion_interrogate","procedure":"CFNR"}]})" },
        { R"({"mt":"DiversionInterrogate","api":"RCC","procedure":"CFNR"})",
          R"("sig":{"type":"setup","channel":0,"fty":[{"type":"diversion_interrogate","procedure":"CFNR"}]})" },
        { R"({"mt":"DiversionInterrogate","api":"RCC","procedure":"XYZ"})", R"("sig":{"type":"setup","channel":0,"fty":[]})" },
        { R"({"mt":"DiversionActivate","api":"RCC","procedure":"CFU","num":"301","sip":"carol"})",
          R"("sig":{"type":"setup","channel":0,"fty":[{"type":"diversion_activate","procedure":"CFU",)"
          R"("diverted_to":{"num":"301","sip":"carol"}}]})" },
        { R"({"mt":"DiversionDeactivate","api":"RCC","procedure":"CFB"})",
          R"("sig":{"type":"setup","channel":0,"fty":[{"type":"diversion_deactivate","procedure":"CFB","diverted_to":{}}]})" },
    };
    for (auto& k : cases) {
        size_t n = clients.sent.size();
        c->Request(k.request);
        // One request makes exactly one message, which is also why sent.back() can be taken as
        // that request's signal. The leading part compared with it fixes the call id to 3 for
        // every kind of diversion request.
        ASSERT_EQ(clients.sent.size(), n + 1) << k.request;
        EXPECT_NE(clients.sent.back().find(std::string(R"({"mt":"Signaling","call":3,)") + k.sig), std::string::npos)
            << clients.sent.back();
    }
    EXPECT_EQ(clients.sent.size(), from + 5) << "nothing was sent without a registration";

    // Two interrogation results come in one facility, and entries without a diverted_to are among
    // them. Only the CFU entry with a target may show in the reply: the second CFU entry must not
    // blank it, and CFB gets no key at all.
    Signal(3, R"({"type":"facility","fty":[{"type":"diversion_interrogate_result","list":[)"
              R"({"procedure":"CFU","diverted_to":{"num":"301","sip":"carol"}},{"procedure":"CFU"}]},)"
              R"({"type":"diversion_interrogate_result","list":[{"procedure":"CFB"}]}]})");
    Sent* r = c->Last("DiversionInterrogateResult");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->text, R"({"mt":"DiversionInterrogateResult","api":"RCC","CFU":{"num":"301","sip":"carol"}})");
    // Call 3 is released after each answer, which the counts follow through the test: 1 after the
    // facility, 2 after the conn, still 2 after the PBX's own rel, since that already ended it,
    // and 3 after the facility that comes once the session is closed.
    EXPECT_EQ(CountSig("rel", 3), 1u);
    Signal(3, R"({"type":"conn","fty":[{"type":"diversion_activate_result","procedure":"CFU","error":-5}]})");
    EXPECT_EQ(c->Last("DiversionActivateResult")->text,
              R"({"mt":"DiversionActivateResult","api":"RCC","procedure":"CFU","error":-5})");
    Signal(3, R"({"type":"rel","fty":[{"type":"diversion_deactivate_result"}]})");
    EXPECT_NE(c->Last("DiversionDeactivateResult"), nullptr);
    EXPECT_EQ(CountSig("rel", 3), 2u) << "a release on call 3 is not answered with another";
    // The session gone, answers are dropped and call 3 is still released.
    c->Close();
    size_t n = c->sent.size();
    Signal(3, R"({"type":"facility","fty":[{"type":"diversion_deactivate_result"}]})");
    EXPECT_EQ(c->sent.size(), n);
    EXPECT_EQ(CountSig("rel", 3), 3u);
}

TEST_F(RccTest, PbxSignalReachesOnlyOwnCallsAndOwnConferenceLegs)
{
    Register();
    RecordingConnection* mine = Open();
    RecordingConnection* other = Open();
    unsigned user = User(mine);
    User(other);
    Offer(7);
    // Both sessions' users follow the call; the handle of mine names it.
    SignalingRccSession* s = Session(mine);
    ASSERT_NE(s->users.front(), nullptr);
    ASSERT_NE(s->users.front()->calls.front(), nullptr);
    // The handle is read from the session's own lists, as the app would otherwise learn it from a
    // CallInfo. Users and calls of a session draw their handles from one counter, so the call's
    // handle has to differ from the user's.
    unsigned handle = s->users.front()->calls.front()->id;
    EXPECT_NE(handle, user);
    std::string conf = ConfText(7);
    // Counts what reached the PBX for one call id, and only signals marked with "x":1, so the
    // signaling this side sends by itself for call 7 does not count. The count covers the whole
    // test and is never reset.
    auto count = [&](int call) {
        size_t n = 0;
        for (const std::string& t : clients.sent) {
            Sent s(t);
            if (s.Mt() == "Signaling" && s.Call() == call && s.Has("\"x\":1")) n++;
        }
        return n;
    };
    // The rows depend on their order, and expect is a running total for the call id, not the
    // effect of one row. For id 40 it goes 0, 0, 1, 2, 2: the unknown conference and the facility
    // before any setup are dropped, the setup opens the leg, the next facility passes, and the
    // other session's facility adds nothing. The last row names the call by its handle, and the
    // signal must go out under the PBX's id, 7.
    struct {
        RecordingConnection* c;
        std::string call;
        std::string sig;
        int expectCall;
        size_t expect;
    } cases[] = {
        { mine, "1", R"({"type":"facility","x":1})", 1, 0 },
        { mine, "3", R"({"type":"setup","x":1,"confId":")" + conf + "\"}", 3, 0 },
        { mine, "0", R"({"type":"setup","x":1,"confId":")" + conf + "\"}", 0, 0 },
        { mine, "7", R"({"type":"setup","x":1,"confId":")" + conf + "\"}", 7, 0 },   // the call's own id
        { mine, "40", R"({"type":"setup","x":1,"confId":"00ff"})", 40, 0 },           // no such conference
        { mine, "40", R"({"type":"facility","x":1})", 40, 0 },                       // not a leg yet
        { mine, "40", R"({"type":"setup","x":1,"confId":")" + conf + "\"}", 40, 1 },
        { mine, "40", R"({"type":"facility","x":1})", 40, 2 },
        { other, "40", R"({"type":"facility","x":1})", 40, 2 },                      // another session's leg
        { mine, std::to_string(handle), R"({"type":"facility","x":1})", 7, 1 },
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.call + " " + k.sig);
        k.c->Request(R"({"mt":"PbxSignal","api":"RCC","call":)" + k.call + R"(,"sig":)" + k.sig + "}");
        EXPECT_EQ(count(k.expectCall), k.expect);
    }
    // A sig over 10000 bytes is refused.
    mine->Request(R"({"mt":"PbxSignal","api":"RCC","call":40,"sig":{"type":"facility","x":1,"pad":")" +
                  std::string(10001, 'a') + "\"}}");
    EXPECT_EQ(count(40), 2u);
    // The session's legs are released when it goes.
    mine->Close();
    EXPECT_EQ(CountSig("rel", 40), 1u);
}

TEST_F(RccTest, UserOptionsStoreOnlyWhatTheyApply)
{
    Register();
    RecordingConnection* c = Open();
    // Options persist from row to row, and an expected value is what is stored after the row, not
    // what the row asked for. After the second row "on" and "allCalls" are still those of the
    // first, because "bogus" and "never" are not known. The boolean false is taken as "off", while
    // the number 7 changes nothing.
    struct {
        const char* options;
        const char* cw;
        uint32 callWaiting;
        const char* ah;
    } cases[] = {
        { R"("callWaiting":"on","autoHangup":"allCalls")", "on", 1, "allCalls" },
        { R"("callWaiting":"bogus","autoHangup":"never")", "on", 1, "allCalls" },
        { R"("callWaiting":false)", "off", 0, "allCalls" },
        { R"("callWaiting":"silent","autoHangup":"connectedCalls")", "silent", 2, "connectedCalls" },
        { R"("callWaiting":7)", "silent", 2, "connectedCalls" },
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.options);
        c->Request(std::string(R"({"mt":"UserOptions","api":"RCC",)") + k.options + R"(,"clir":true})");
        char* cw = local_storage_get("callWaiting");
        char* ah = local_storage_get("autoHangup");
        char* clir = local_storage_get("clir");
        // These are EXPECTs so that a mismatch does not leave the loop body: the three strings
        // belong to the caller and are freed below in either case.
        EXPECT_STREQ(cw, k.cw);
        EXPECT_STREQ(ah, k.ah);
        EXPECT_STREQ(clir, "true");
        free(cw);
        free(ah);
        free(clir);
    }
    EXPECT_TRUE(c->sent.empty()) << "options have no reply";
    for (const char* k : { "callWaiting", "autoHangup", "clir", "onhookTransfer", "dndRejectCall" })
        local_storage_set(k, nullptr);
}

TEST_F(RccTest, RcCodesByNameAndNumber)
{
    // A name that is not in the table, an empty name and a null pointer all give 0. A caller can
    // therefore treat 0 as "no such control" without checking the name first.
    struct {
        const char* name;
        int code;
    } cases[] = { { "FTY_REMOTE_CONTROL_MIC_OFF", 15 }, { "FTY_REMOTE_CONTROL_REC_ON", 8 },
                  { "FTY_REMOTE_CONTROL_ALLOW_VIDEO", 48 }, { "FTY_REMOTE_CONTROL_NOTHING", 0 }, { "", 0 } };
    for (auto& k : cases) EXPECT_EQ(SignalingRccRcCode(k.name), k.code) << k.name;
    EXPECT_EQ(SignalingRccRcCode(nullptr), 0);
}

TEST_F(RccTest, SyncGivesTheSecondsSinceTheMediaConnected)
{
    local_storage_set("callWaiting", "on");
    Register();
    Offer(5);
    Offer(8);
    // connectTime is in whole seconds, not milliseconds. If the clock stands at 1000 here, it
    // becomes 910, and a sync sent at second 1001 has to say 91.
    const int64 connectTime = time_ms_now() / 1000 - 90;
    // The time is set directly on the call, without a conn from the PBX, so call 8 looks connected
    // to the duration alone. Call 5 is left without one and has to report 0. The sync lists the
    // higher call id first, which makes sync[0] call 8.
    CallOf(8)->connectTime = connectTime;
    // The seconds are read from the real clock when the sync goes: bounded by
    // the seconds around it, however slow the machine is in between.
    const int64 before = time_ms_now() / 1000;
    RecordingConnection* c = Open();
    User(c, "late");
    const int64 after = time_ms_now() / 1000;
    std::vector<Sent*> sync = c->Of("CallInfo");
    ASSERT_EQ(sync.size(), 2u);
    int64 connected = sync[0]->json.get_unsigned(sync[0]->base, "duration");
    EXPECT_GE(connected, before - connectTime) << sync[0]->text;
    EXPECT_LE(connected, after - connectTime) << sync[0]->text;
    EXPECT_TRUE(sync[1]->Has(R"("duration":0)")) << "not connected yet: " << sync[1]->text;
}

TEST_F(RccTest, NewUsersSyncEveryCallAndCallsReportTheirRelease)
{
    local_storage_set("callWaiting", "on");
    Register();
    Offer(5);
    Offer(8, "", R"({"num":"202","sip":"carol"})");
    RecordingConnection* c = Open();
    User(c, "late");
    std::vector<Sent*> sync = c->Of("CallInfo");
    ASSERT_EQ(sync.size(), 2u);
    EXPECT_TRUE(sync[0]->Has("\"conf\":\"" + ConfText(8) + "\"")) << "highest call id first: " << sync[0]->text;
    EXPECT_TRUE(sync[1]->Has("\"conf\":\"" + ConfText(5) + "\"")) << sync[1]->text;
    for (Sent* s : sync) {
        EXPECT_TRUE(s->Has(R"({"mt":"CallInfo","src":"late","api":"RCC","user":1,"call":)")) << s->text;
        EXPECT_TRUE(s->Has(R"("msg":"sync")")) << s->text;
        EXPECT_TRUE(s->Has(R"("duration":)")) << s->text;
    }
    EXPECT_TRUE(sync[0]->Has(R"("peer":{"e164":"202","h323":"carol"})")) << sync[0]->text;
    unsigned handle8 = sync[0]->json.get_unsigned(sync[0]->base, "call");
    // A release with a cause: "r-rel" with it, then "del".
    size_t from = c->sent.size();
    // The index taken before this leaves out the sync messages. The release is followed by 30
    // seconds of timer time so that the call is really removed and "del" goes out. Messages in
    // between are allowed: just the first and the last are checked, and the last must carry the
    // handle given in the sync.
    Signal(8, R"({"type":"rel","cau":{"num":16}})");
    media.Pump();
    Advance(30000);
    std::vector<Sent*> after = c->Of("CallInfo", from);
    ASSERT_GE(after.size(), 2u);
    EXPECT_TRUE(after.front()->Has(R"("info":[{"type":"cause","vali":16}],"msg":"r-rel")")) << after.front()->text;
    EXPECT_TRUE(after.back()->Has(R"("del":true,"msg":"del")")) << after.back()->text;
    EXPECT_EQ(after.back()->json.get_unsigned(after.back()->base, "call"), handle8);
    // The handle is gone with the call: requests on it are answered only.
    size_t sent = clients.sent.size();
    // A handle that is no longer known is no error for UserHold: the result has no "error" key.
    // What counts is that clients.sent does not grow, so no hold goes out for a call that has
    // ended.
    c->Request(R"({"mt":"UserHold","api":"RCC","src":"h","call":)" + std::to_string(handle8) + "}");
    EXPECT_EQ(c->sent.back(), R"({"mt":"UserHoldResult","src":"h","api":"RCC"})");
    EXPECT_EQ(clients.sent.size(), sent);
}

// Our call that the far side alerts as a waiting call: the app sees the
// mark in the call's state while it waits there and not once answered,
// and its answer of the call is none (no "conn" goes out for a call the
// far side has not answered).
TEST_F(RccTest, TheAppsAnswerTakesNoCallOfOursThatWaitsAtTheFarSide)
{
    Register();
    RecordingConnection* c = Open();
    unsigned user = User(c);
    c->Request(R"({"mt":"UserCall","api":"RCC","src":"d","e164":"201","user":)" + std::to_string(user) + "}");
    Sent* r = c->Last("UserCallResult");
    ASSERT_NE(r, nullptr);
    const unsigned handle = r->json.get_unsigned(r->base, "call");
    media.Pump();
    Sent* setup = LastSig("setup");
    ASSERT_NE(setup, nullptr);
    const int id = setup->Call();
    // Reads the state from the newest CallInfo, as the app would see it. -1 stands for no message
    // at all and equals none of the state values compared here.
    auto stateSaid = [&]() -> long {
        Sent* info = c->Last("CallInfo");
        return info ? long(info->json.get_unsigned(info->base, "state")) : -1;
    };
    Signal(id, R"({"type":"alert","fty":[{"type":"call_waiting"}]})");
    media.Pump();
    EXPECT_EQ(stateSaid(), long(CS_CALL_WAITING | CS_ALERT));
    const size_t from = clients.sent.size();
    // From here the signals to the PBX are looked at as well as the call's own state. Answering
    // must send no conn and must also leave both state bits as they were; a state that moved to
    // connected by itself would tell the app of a conversation that does not exist.
    c->Request(R"({"mt":"UserConnect","api":"RCC","src":"a","call":)" + std::to_string(handle) + "}");
    media.Pump();
    for (Sent* s : SentFrom(from)) EXPECT_FALSE(s->Has(R"("type":"conn")")) << s->text;
    ASSERT_NE(CallOf(id), nullptr);
    EXPECT_EQ(CallOf(id)->state, CS_CALL_WAITING | CS_ALERT) << std::hex << CallOf(id)->state;
    Signal(id, SelectSig("conn"));
    media.Pump();
    // The comparison is for the exact value, so the far side's conn has to replace both bits. A
    // CS_CALL_WAITING left over beside CS_CONNECTED would fail here.
    EXPECT_EQ(stateSaid(), long(CS_CONNECTED));
}

// The bridge's user: its reports in order.
class BridgeUser : public URTPTP {
public:
    // Each report is added as a word, so a test compares the whole history in one step. A second
    // "up", or a "down" that comes twice, shows as a different list.
    void RTPTPState(bool up) override { states.push_back(up ? "up" : "down"); }
    void RTPTPRecv(const void*, unsigned) override { packets++; }
    std::vector<std::string> states;
    int packets = 0;
};

TEST_F(RccTest, BridgeCallsFollowTheSipNameAndForgetCallsThatEnded)
{
    Register();
    RecordingConnection* c = Open();
    User(c);
    BridgeUser user;
    auto setupsTo = [&](const std::string& sip) {
        std::vector<int> ids;
        for (const std::string& t : clients.sent) {
            Sent s(t);
            if (s.Mt() == "Signaling" && s.Type() == "setup" && s.Has("\"sip\":\"" + sip + "\"")) ids.push_back(s.Call());
        }
        return ids;
    };
    // The second call with the same name must be a plain look-up: it answers the bridge again and
    // leaves the running call alone. That is checked by the number of setups to phone1, not by the
    // pointer.
    EXPECT_NE(signaling->SetRTPTP4(&user, "phone1", 0), nullptr);
    EXPECT_NE(signaling->SetRTPTP4(&user, "phone1", 0), nullptr);
    media.Pump();
    std::vector<int> first = setupsTo("phone1");
    ASSERT_EQ(first.size(), 1u) << "the same name twice places one call";
    Signal(first[0], SelectSig("conn", "XPARENT"));
    media.Pump();
    EXPECT_EQ(user.states, (std::vector<std::string>{ "up" }));
    // The PBX ends the call: down, and the call and its monitor go.
    Signal(first[0], R"({"type":"rel","cau":{"num":16}})");
    media.Pump();
    Advance(30000);
    EXPECT_EQ(user.states, (std::vector<std::string>{ "up", "down" }));
    EXPECT_EQ(CallOf(first[0]), nullptr);
    // A new name places a new call; the ended one is not touched again.
    size_t rels = CountSig("rel", first[0]);
    // The number of releases for the first call is noted just before this. Changing the name
    // normally clears the bridge's running call, but that one ended long ago and its id may be
    // given to another call, so no further rel may go out on it.
    EXPECT_NE(signaling->SetRTPTP4(&user, "phone2", 0), nullptr);
    media.Pump();
    std::vector<int> second = setupsTo("phone2");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(CountSig("rel", first[0]), rels);
    // No name and no user: the running call is cleared and the bridge goes.
    EXPECT_EQ(signaling->SetRTPTP4(nullptr, nullptr, 0), nullptr);
    media.Pump();
    EXPECT_EQ(CountSig("rel", second[0]), 1u);
    // Remote call control saw none of it.
    EXPECT_TRUE(c->Of("CallInfo").empty());
}

TEST_F(RccTest, RepliesThatWouldNotFitAreDropped)
{
    Register();
    RecordingConnection* c = Open();
    // The src is echoed in the reply, so a very long one makes a reply too big to send. It must be
    // dropped whole and not cut short, and the request must still be completed, as the websocket
    // waits for that before it goes on.
    std::string src(70000, 's');
    c->Request(R"({"mt":"Version","api":"RCC","src":")" + src + "\"}");
    EXPECT_TRUE(c->sent.empty());
    EXPECT_EQ(c->completes, 1);
}

}  // namespace

// Video that the app added: the peer's next "channels" tells whether it
// was taken, once.
TEST_F(RccTest, AddedVideoThatThePeerRefusesIsReportedOnceAsRejected)
{
    Register();
    RecordingConnection* c = Open();
    unsigned user = User(c);
    ASSERT_NE(user, 0u);
    struct {
        const char* name;
        bool peerTakesVideo;
    } cases[] = { { "refused", false }, { "taken", true } };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        SignalingCall* call = Dial();
        ASSERT_NE(call, nullptr);
        Signal(call->id, SelectSig("conn"));
        media.Pump();
        // The newest CallInfo belongs to the call just connected, as the row before cleared its
        // own call at the end. Its handle is what the app uses to name the call in UserRc.
        Sent* info = c->Last("CallInfo");
        ASSERT_NE(info, nullptr);
        unsigned handle = info->json.get_unsigned(info->base, "call");
        c->Request(R"({"mt":"UserRc","api":"RCC","src":"v","call":)" + std::to_string(handle) +
                   R"(,"rc":"FTY_REMOTE_CONTROL_ADD_VIDEO"})");
        media.Pump();
        Sent* proposal = LastSig("channels", call->id);
        ASSERT_NE(proposal, nullptr);
        ASSERT_TRUE(proposal->Has(R"({"coder":"VP8")")) << proposal->text;
        std::string answer = SelectSig("channels");
        if (k.peerTakesVideo) {
            // Builds the answer of a peer that takes the video. The ICE part goes in before the
            // last two closing braces, and so into the channels object; the coder goes into the
            // list in front of DTMF. The second place is searched for, so the first insertion does
            // not shift it. Were DTMF missing from the list, find would give npos and insert would
            // throw.
            answer.insert(answer.size() - 2, R"(,"video_ice":{"usr":"v2","pwd":"p2","fingerprint":"CC","candidate":[{"addr":"198.51.100.9","rtp":42000}]})");
            answer.insert(answer.find(R"({"coder":"DTMF")"), R"({"coder":"VP8","pt":107,"addr":"198.51.100.9","port":42000},)");
        }
        // The same answer is delivered twice. Only the first can settle the video the app added,
        // so videoRejected is expected in round 0 of the refusing peer and nowhere else. Exactly
        // one CallInfo per answer is asked for, so the mark cannot hide in an extra message.
        for (int round = 0; round < 2; round++) {
            size_t from = c->sent.size();
            Signal(call->id, answer);
            media.Pump();
            std::vector<Sent*> infos = c->Of("CallInfo", from);
            ASSERT_EQ(infos.size(), 1u);
            EXPECT_TRUE(infos[0]->Has(R"("msg":"r-channels")")) << infos[0]->text;
            bool rejected = round == 0 && !k.peerTakesVideo;
            EXPECT_EQ(infos[0]->Has(R"("msg":"r-channels","videoRejected":true)"), rejected) << infos[0]->text;
            EXPECT_EQ(infos[0]->Has(R"("camera":"on")"), false) << "no camera is selected for hw1";
        }
        EXPECT_EQ(call->videoCoder, k.peerTakesVideo ? (uint32)CODER_VP8 : 0u);
        // The call is ended and its work pumped before the next row dials, so each row starts
        // without the call, coder and pending proposal of the one before.
        call->ClearCall(16);
        media.Pump();
    }
}

namespace {

// A call the phone dialled falls silent and a hidden new call is set up to
// carry it on. However the pair ends, the phone is told either nothing of
// the hidden call or its whole life (from its "sync" at the handover to its
// "del"): every handle it was told of gets its "del", and nothing follows.
enum class PairEnd {
    PeerHangsUpThenTheNewCallIsRefused,
    NewCallRefused,
    NewCallRefusedWithoutACauseThenThePhoneHangsUp,
    NewCallDisconnectedThenThePhoneHangsUp,
    NewCallUnansweredThenThePhoneHangsUp,
    PhoneHangsUpDuringTheReconnect,
    LinkDropsThenThePhoneHangsUp,
    HandedOverThenThePeerHangsUp,
};

struct PairCase {
    const char* name;
    PairEnd end;
    // Says whether the new call took over from the old one. If so the phone hears of two handles,
    // otherwise of just the one it dialled.
    bool handedOver;
};

// googletest finds this by the parameter's type and prints the row's name in its output instead of
// the raw bytes, so it has to stay in the same namespace as PairCase.
void PrintTo(const PairCase& k, std::ostream* os)
{
    *os << k.name;
}

class HiddenCallTest : public RccTest, public ::testing::WithParamInterface<PairCase> {};

TEST_P(HiddenCallTest, ThePhoneIsToldNothingOfAHiddenCallOrItsWholeLife)
{
    const PairCase& k = GetParam();
    Register();
    RecordingConnection* c = Open();
    unsigned user = User(c);
    c->Request(R"({"mt":"UserCall","api":"RCC","src":"d","e164":"201","user":)" + std::to_string(user) + "}");
    Sent* r = c->Last("UserCallResult");
    ASSERT_NE(r, nullptr);
    std::string handle = std::to_string(r->json.get_unsigned(r->base, "call"));
    media.Pump();
    Sent* setup = LastSig("setup");
    ASSERT_NE(setup, nullptr);
    SignalingCall* old = CallOf(setup->Call());
    ASSERT_NE(old, nullptr);
    int oldId = old->id;
    std::string conn = SelectSig("conn");
    // Puts the facility in front of the signal's closing brace. The reconnect_info is what the
    // peer has to send for a later reconnect to be possible; without it the silence below would
    // not lead to a hidden call.
    conn.insert(conn.size() - 1, R"(,"fty":[{"type":"reconnect_info","id":555,"hw":"peerhw","sip":"bob"}])");
    Signal(oldId, conn);
    media.Pump();
    // Three packets are handed straight to the call's receive handler, so it has heard audio
    // before the silence starts.
    uint8 payload[4] = {};
    for (int i = 0; i < 3; i++) old->MediaRtpRecvResult(old->media, payload, 4, 0, 1, false);
    Advance(10000);   // audio, then two watchdog ticks without it: a new call
    media.Pump();
    ASSERT_NE(old->reconnectingCall, nullptr);
    // The id is kept now, because old may be deleted in the cases below. From there on the calls
    // are named by their ids and by the phone's handle, and old is not touched again.
    int newId = old->reconnectingCall->id;
    ASSERT_NE(LastSig("setup", newId), nullptr);
    // Hangs up with the handle the phone got when it dialled. It is the one the phone knows in all
    // cases where this is used, so it has to work at every stage of the reconnect, whatever has
    // become of the new call.
    auto clear = [&] {
        c->Request(R"({"mt":"UserClear","api":"RCC","src":"c","call":)" + handle + "}");
        media.Pump();
    };
    switch (k.end) {
    case PairEnd::PeerHangsUpThenTheNewCallIsRefused:
        Signal(oldId, R"({"type":"rel","cau":{"num":16}})");
        media.Pump();
        Advance(3000);
        Signal(newId, R"({"type":"rel","cau":{"num":63}})");
        break;
    case PairEnd::NewCallRefused:
        // With this cause nobody hangs up afterwards: the phone's call has to come to its end by
        // itself within the 30 seconds that follow the switch. The next two cases leave the
        // phone's call standing until the phone clears it.
        Signal(newId, R"({"type":"rel","cau":{"num":63}})");
        break;
    case PairEnd::NewCallRefusedWithoutACauseThenThePhoneHangsUp:
        Signal(newId, R"({"type":"rel"})");
        media.Pump();
        clear();
        break;
    case PairEnd::NewCallDisconnectedThenThePhoneHangsUp:
        Signal(newId, R"({"type":"disc","cau":{"num":16}})");
        media.Pump();
        clear();
        break;
    case PairEnd::NewCallUnansweredThenThePhoneHangsUp:
        Advance(16000);
        clear();
        break;
    case PairEnd::PhoneHangsUpDuringTheReconnect:
        clear();
        break;
    case PairEnd::LinkDropsThenThePhoneHangsUp:
        // There is no PBX connection when the phone hangs up, so the calls have to go without any
        // answer to their release. Because the registration itself may be gone at the end, the
        // last check of the test accepts a null Reg().
        Link()->Fail();
        media.Pump();
        Advance(3000);
        clear();
        break;
    case PairEnd::HandedOverThenThePeerHangsUp:
        // The conn on the new call completes the handover, and it becomes the active call. The
        // phone then has two handles, and both need their "del" although the peer releases only
        // the new id.
        Signal(newId, SelectSig("conn"));
        media.Pump();
        ASSERT_EQ(Reg()->activeCall, CallOf(newId));
        Signal(newId, R"({"type":"rel","cau":{"num":16}})");
        break;
    }
    media.Pump();
    // The time lets every timer that is still running expire, and the pump after it runs what
    // those timers queued. A message sent too late would thus still be seen as following the
    // "del".
    Advance(30000);
    media.Pump();
    // What the phone heard, by handle.
    std::map<unsigned, std::vector<std::string>> heard;
    // Messages are grouped by handle and stay in the order they were sent, so front and back are
    // the first and last thing the phone heard of a call. One without a msg is kept as "?" and not
    // skipped, as it would otherwise hide behind a correct-looking list.
    for (Sent* s : c->Of("CallInfo")) {
        const char* msg = s->json.get_string(s->base, "msg");
        heard[s->json.get_unsigned(s->base, "call")].push_back(msg ? msg : "?");
    }
    std::string all;
    for (auto& h : heard) {
        all += std::to_string(h.first) + ":";
        for (const std::string& m : h.second) all += " " + m;
        all += "\n";
    }
    EXPECT_EQ(heard.size(), k.handedOver ? 2u : 1u) << all;
    EXPECT_EQ(heard.count((unsigned)std::stoul(handle)), 1u) << all;
    for (auto& h : heard) {
        EXPECT_EQ(std::count(h.second.begin(), h.second.end(), "del"), 1) << all;
        EXPECT_EQ(h.second.back(), "del") << all;
        // This is the hidden call's handle. The phone did not dial it, so a first message other
        // than "sync" would be about a call it has not been introduced to.
        if (h.first != (unsigned)std::stoul(handle)) {
            EXPECT_EQ(h.second.front(), "sync") << all;
        }
    }
    EXPECT_TRUE(Reg() == nullptr || Reg()->calls.empty()) << "calls left";
}

// The last argument turns a row into the end of its test's name. googletest accepts no spaces or
// punctuation such as dots there and no name twice, so new rows need a unique name in this style.
INSTANTIATE_TEST_SUITE_P(
    EveryEnd, HiddenCallTest,
    ::testing::Values(
        PairCase{ "PeerHangsUpThenTheNewCallIsRefused", PairEnd::PeerHangsUpThenTheNewCallIsRefused, false },
        PairCase{ "NewCallRefused", PairEnd::NewCallRefused, false },
        PairCase{ "NewCallRefusedWithoutACauseThenThePhoneHangsUp", PairEnd::NewCallRefusedWithoutACauseThenThePhoneHangsUp, false },
        PairCase{ "NewCallDisconnectedThenThePhoneHangsUp", PairEnd::NewCallDisconnectedThenThePhoneHangsUp, false },
        PairCase{ "NewCallUnansweredThenThePhoneHangsUp", PairEnd::NewCallUnansweredThenThePhoneHangsUp, false },
        PairCase{ "PhoneHangsUpDuringTheReconnect", PairEnd::PhoneHangsUpDuringTheReconnect, false },
        PairCase{ "LinkDropsThenThePhoneHangsUp", PairEnd::LinkDropsThenThePhoneHangsUp, false },
        PairCase{ "HandedOverThenThePeerHangsUp", PairEnd::HandedOverThenThePeerHangsUp, true }),
    [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A phone's video conference leg takes a call id of the registration's one
// id space: while the leg is open, and after the phone or the session's end
// released it (the PBX's messages for the leg sent before it read the
// release can still arrive), a call dialled here gets another id, and the
// leg's messages leave that call alone.
enum class LegEnd { StillOpen, ThePhoneReleasesIt, TheSessionCloses };
struct LegIdCase {
    const char* name;
    LegEnd end;
};
void PrintTo(const LegIdCase& c, std::ostream* os) { *os << c.name; }

class LegIdTest : public RccTest, public ::testing::WithParamInterface<LegIdCase> {};

TEST_P(LegIdTest, ACallDialledHereGetsAnotherIdThanTheLeg)
{
    const LegIdCase& c = GetParam();
    local_storage_set("callWaiting", "on");
    Register();
    Offer(7);
    RecordingConnection* phone = Open();
    User(phone);
    // The app picks the leg's id itself. 4 is the id the first dialled call gets in this set-up,
    // as the ReleasedHere row of TakenLegIdTest asserts, so without a shared id space the leg and
    // the call dialled below would meet on it.
    phone->Request(R"({"mt":"PbxSignal","api":"RCC","call":4,"sig":{"type":"setup","confId":")" + ConfText(7) + "\"}}");
    ASSERT_NE(LastSig("setup", 4), nullptr) << "the leg was not opened";
    if (c.end == LegEnd::ThePhoneReleasesIt)
        phone->Request(R"({"mt":"PbxSignal","api":"RCC","call":4,"sig":{"type":"rel"}})");
    if (c.end == LegEnd::TheSessionCloses) phone->Close();
    if (c.end != LegEnd::StillOpen) {
        // Both ways of ending the leg must send exactly one release. The id is not free with that:
        // the PBX has not released it yet, and that is the state in which the next call is
        // dialled.
        ASSERT_EQ(CountSig("rel", 4), 1u);
    }
    SignalingCall* dialled = Dial();
    ASSERT_NE(dialled, nullptr);
    EXPECT_NE(dialled->id, 4) << "the dialled call took the leg's id";
    const int id = dialled->id;
    const int state = dialled->state;
    // These stand for what the PBX sent for the leg before it read the release. Id and state of
    // the dialled call were noted before, as the late conn would otherwise connect it and the late
    // rel would end it.
    Signal(4, SelectSig("conn"));
    Signal(4, R"({"type":"rel","cau":{"num":16}})");
    media.Pump();
    // Compares the pointer only and stops the test if the call is gone, because the next line
    // reads from it.
    ASSERT_EQ(CallOf(id), dialled) << "the leg's release ended the dialled call";
    EXPECT_EQ(dialled->state, state) << "the leg's answer and release were applied to the dialled call";
}

INSTANTIATE_TEST_SUITE_P(Rows, LegIdTest,
                         ::testing::Values(LegIdCase{ "StillOpen", LegEnd::StillOpen },
                                           LegIdCase{ "ThePhoneReleasesIt", LegEnd::ThePhoneReleasesIt },
                                           LegIdCase{ "TheSessionCloses", LegEnd::TheSessionCloses }),
                         [](const ::testing::TestParamInfo<LegIdCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A phone opens a video conference leg on an id that is not free: one this
// side released and the PBX not yet (what the PBX sent for the old call can
// still come on it), another phone's leg, or a call's. The setup does not
// reach the PBX, the phone hears the leg refused at once (a "rel" with cause
// 44, the id not available), and its later messages on the id, its release
// too, go nowhere: they would reach the other call or leg.
enum class LegIdTaken { ReleasedHere, AnotherPhonesLeg, ACallsId };
struct TakenLegCase {
    const char* name;
    LegIdTaken taken;
};
void PrintTo(const TakenLegCase& c, std::ostream* os) { *os << c.name; }

class TakenLegIdTest : public RccTest, public ::testing::WithParamInterface<TakenLegCase> {};

TEST_P(TakenLegIdTest, TheLegIsRefusedToThePhoneAndNothingReachesThePbx)
{
    const TakenLegCase& c = GetParam();
    local_storage_set("callWaiting", "on");
    Register();
    Offer(7);
    int id = 4;
    RecordingConnection* other = nullptr;
    switch (c.taken) {
    case LegIdTaken::ReleasedHere: {
        SignalingCall* first = Dial();
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(first->id, 4);
        // The phone's own call is ended from this side, so a rel goes out on id 4. No rel is
        // signalled back, and so the id stays taken although no call is using it any more.
        signaling->PhoneEndCallAction(first->confIdText, 0);
        media.Pump();
        ASSERT_EQ(CountSig("rel", 4), 1u);
        break;
    }
    case LegIdTaken::AnotherPhonesLeg:
        other = Open();
        User(other, "u2");
        other->Request(R"({"mt":"PbxSignal","api":"RCC","call":4,"sig":{"type":"setup","confId":")" + ConfText(7) + "\"}}");
        ASSERT_EQ(CountSig("setup", 4), 1u) << "the other phone's leg was not opened";
        break;
    case LegIdTaken::ACallsId:
        id = 7;
        break;
    }
    RecordingConnection* phone = Open();
    unsigned user = User(phone);
    // Both marks are taken after the user exists, so the traffic of setting up the session is left
    // out. Whatever comes later on either side is the effect of the requests on the taken id.
    const size_t sent = clients.sent.size();
    const size_t heard = phone->sent.size();
    const std::string at = R"({"mt":"PbxSignal","api":"RCC","call":)" + std::to_string(id) + R"(,"sig":)";
    phone->Request(at + R"({"type":"setup","confId":")" + ConfText(7) + "\"}}");
    // The text after << is evaluated only when the check fails, and then the list is not empty.
    // That is why front() can be used here and in the same check below.
    EXPECT_TRUE(SentFrom(sent).empty()) << "the leg's setup reached the PBX: " << SentFrom(sent).front()->text;
    EXPECT_FALSE(Session(phone)->UsesCallId(id) && c.taken != LegIdTaken::AnotherPhonesLeg);
    std::vector<Sent*> told = phone->Of("PbxSignal", heard);
    ASSERT_EQ(told.size(), 1u) << "the phone was not told the leg is refused";
    // The whole text is compared, so the refusal has to look just like a release from the PBX,
    // addressed to the phone's user handle and with the id the phone chose. The app then needs no
    // separate handling for a refused leg.
    EXPECT_EQ(told[0]->text, R"({"api":"RCC","user":)" + std::to_string(user) + R"(,"mt":"PbxSignal","call":)" +
                                 std::to_string(id) + R"(,"sig":{"type":"rel","cau":{"num":44}}})");
    // The phone goes on as with a leg: its messages and release stay here.
    phone->Request(at + R"({"type":"facility","fty":[{"type":"video_priority","on":true}]}})");
    phone->Request(at + R"({"type":"rel"})" + "}");
    EXPECT_TRUE(SentFrom(sent).empty()) << "the refused leg's message reached the PBX: " << SentFrom(sent).front()->text;
    // The refused phone has sent a setup, a facility and a rel on id 4. The rel in particular must
    // not be booked to the session that really owns the leg.
    if (other) {
        EXPECT_TRUE(Session(other)->UsesCallId(4)) << "the other phone's leg was taken from it";
    }
    if (c.taken == LegIdTaken::ACallsId) {
        EXPECT_NE(CallOf(7), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, TakenLegIdTest,
                         ::testing::Values(TakenLegCase{ "ReleasedHere", LegIdTaken::ReleasedHere },
                                           TakenLegCase{ "AnotherPhonesLeg", LegIdTaken::AnotherPhonesLeg },
                                           TakenLegCase{ "ACallsId", LegIdTaken::ACallsId }),
                         [](const ::testing::TestParamInfo<TakenLegCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The peer's new call comes on the id of the phone's call (the PBX started
// again and numbers its calls anew) and ends before it took over; late
// messages of the PBX for it follow, then the phone hangs up. The phone
// hears nothing of the new call, nothing of the late messages, and the
// call's end once: one release, then its "del", then nothing.
enum class OldIdEnd { None, SoundFails, ThePbxDisconnects, ThisSideReleases };
struct OldIdCase {
    const char* name;
    OldIdEnd end;
};
void PrintTo(const OldIdCase& k, std::ostream* os) { *os << k.name; }

class NewCallOnThePhonesIdTest : public RccTest, public ::testing::WithParamInterface<OldIdCase> {};

TEST_P(NewCallOnThePhonesIdTest, ThePhoneHearsTheEndOnce)
{
    const OldIdCase& k = GetParam();
    local_storage_set("callWaiting", "on");
    Register();
    RecordingConnection* c = Open();
    User(c);
    // The added text is spliced into the offer's setup, hence the comma it starts with. The
    // reconnect_init marks the call as one the peer may later replace with a new one.
    Offer(30, R"(,"fty":[{"type":"reconnect_init"}])");
    signaling->PhoneAnswerCallAction(ConfText(30).c_str());
    media.Pump();
    SignalingCall* old = CallOf(30);
    ASSERT_NE(old, nullptr);
    std::vector<Sent*> infos = c->Of("CallInfo");
    ASSERT_FALSE(infos.empty());
    // The phone did not dial this call, so there is no UserCallResult to take the handle from. The
    // first CallInfo about the call has it.
    const std::string handle = std::to_string(infos[0]->json.get_unsigned(infos[0]->base, "call"));
    // Set only after the first call has been answered and its media pumped, so this holds back the
    // new call's media alone. The takeover cannot finish while the connect is held, which leaves
    // the new call under way in every row.
    media.holdConnects = true;
    if (k.end == OldIdEnd::SoundFails) media.connectError = "no ICE pair";
    Signal(30, R"({"type":"setup","cg":{"num":"201","sip":"bob"},"confId":"000000000000000000000000000000ff",)"
               R"("channel":-1,"channels_cmd":"PROPOSAL","channels":{"ch":[)"
               R"({"coder":"G711A","pt":8,"addr":"198.51.100.7","port":40000}],)"
               R"("audio_ice":{"usr":"u1","pwd":"p1","fingerprint":"AA","candidate":[{"addr":"198.51.100.7","rtp":40000}]}},)"
               R"("fty":[{"type":"reconnect_setup","id":)" +
                   std::to_string(old->reconnectId) + R"(,"hw":"hw1"}]})");
    media.Pump();
    // The new setup came on id 30 with the old call's reconnectId. The old call therefore gives up
    // its place under that id and is kept as reconnectedCall, and CallOf(30) now finds the new
    // one. From here a signal on 30 is meant for next, not for the phone's call.
    ASSERT_EQ(Reg()->reconnectedCall, old);
    SignalingCall* next = CallOf(30);
    ASSERT_NE(next, nullptr);
    switch (k.end) {
    case OldIdEnd::None:
        break;
    case OldIdEnd::SoundFails:
        // The held connects are moved to the pending work and run at the next pump, where they
        // fail with connectError. The error is cleared only after that pump; cleared earlier, the
        // connects would succeed and the new call would take over.
        for (auto& f : media.heldConnects) media.pending.push_back(f);
        media.heldConnects.clear();
        break;
    case OldIdEnd::ThePbxDisconnects:
        Signal(30, R"({"type":"disc","cau":{"num":16}})");
        break;
    case OldIdEnd::ThisSideReleases:
        next->ClearCall(16);
        break;
    }
    media.Pump();
    media.connectError = nullptr;
    if (k.end != OldIdEnd::None)
        for (const std::string& late : LateMessages()) {
            // Each late message is pumped on its own, so that its effects are complete before the
            // next one comes. The old call has no place under id 30 now, and a message applied to
            // it by mistake would reach the phone as a second end.
            Signal(30, late);
            media.Pump();
        }
    c->Request(R"({"mt":"UserClear","api":"RCC","src":"c","call":)" + handle + "}");
    media.Pump();
    Advance(30000);
    media.Pump();
    std::map<unsigned, std::vector<std::string>> heard;
    for (Sent* s : c->Of("CallInfo")) {
        const char* msg = s->json.get_string(s->base, "msg");
        heard[s->json.get_unsigned(s->base, "call")].push_back(msg ? msg : "?");
    }
    std::string all;
    for (auto& h : heard) {
        all += std::to_string(h.first) + ":";
        for (const std::string& m : h.second) all += " " + m;
        all += "\n";
    }
    ASSERT_EQ(heard.size(), 1u) << all;
    // The operator makes an empty list for a handle that was not heard. Since exactly one handle
    // is in the map, an empty list here means that the messages were about some other call.
    const std::vector<std::string>& mine = heard[(unsigned)std::stoul(handle)];
    ASSERT_FALSE(mine.empty()) << all;
    EXPECT_EQ(std::count(mine.begin(), mine.end(), "del"), 1) << all;
    EXPECT_EQ(mine.back(), "del") << all;
    // Searches within the text, so it finds marked forms such as "r-rel" too. "del" contains
    // neither word and is counted separately above. A phone told both a disc and a rel would make
    // 2 and fail.
    EXPECT_EQ(std::count_if(mine.begin(), mine.end(), [](const std::string& m) { return m.find("rel") != std::string::npos || m.find("disc") != std::string::npos; }), 1)
        << "the phone did not hear the call's end once: " << all;
    // The old call is held outside the list of calls during the takeover, so an empty list alone
    // would not show that it is gone.
    EXPECT_TRUE(Reg()->calls.empty() && !Reg()->reconnectedCall) << "calls left";
}

INSTANTIATE_TEST_SUITE_P(EveryEnd, NewCallOnThePhonesIdTest,
                         ::testing::Values(OldIdCase{ "ThePhoneHangsUpWhileItIsUnderWay", OldIdEnd::None },
                                           OldIdCase{ "ItsSoundFails", OldIdEnd::SoundFails },
                                           OldIdCase{ "ThePbxDisconnectsIt", OldIdEnd::ThePbxDisconnects },
                                           OldIdCase{ "ThisSideReleasesIt", OldIdEnd::ThisSideReleases }),
                         [](const ::testing::TestParamInfo<OldIdCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The PBX releases a phone's video conference leg, or the leg goes with the
// link; the id is the PBX's again and it offers a call on it. What the phone does after on the old leg's id
// (its own late release of the leg, or its session going) must not reach the
// PBX: it would end that call.
enum class AfterLeg { ThePhoneReleasesIt, TheSessionCloses };
struct LegReleasedCase {
    const char* name;
    AfterLeg after;
    // The default lets the rows for the PBX's release leave this field out.
    bool newLink = false;  // the leg went with the link, not by the PBX's release
};
void PrintTo(const LegReleasedCase& c, std::ostream* os) { *os << c.name; }

class LegReleasedByThePbxTest : public RccTest, public ::testing::WithParamInterface<LegReleasedCase> {};

TEST_P(LegReleasedByThePbxTest, ACallOnItsIdIsLeftAlone)
{
    const LegReleasedCase& c = GetParam();
    local_storage_set("callWaiting", "on");
    Register();
    Offer(7);
    RecordingConnection* phone = Open();
    User(phone);
    phone->Request(R"({"mt":"PbxSignal","api":"RCC","call":4,"sig":{"type":"setup","confId":")" + ConfText(7) + "\"}}");
    ASSERT_EQ(CountSig("setup", 4), 1u) << "the leg was not opened";
    const size_t heard = phone->sent.size();
    if (c.newLink) {
        // The link is lost and 8 seconds pass, within which a new one must have been made. It is
        // brought up and registered by hand. The leg belonged to the old link, so no rel for it
        // arrives from the PBX, and the phone has to be told by this side.
        Link()->Fail();
        media.Pump();
        Advance(8000);
        ASSERT_NE(Link(), nullptr);
        Link()->Up();
        Deliver(R"({"mt":"RegisterResult","src":"registration","prefixIntl":"00","prefixNtl":"0","prefixSubs":"0"})");
        media.Pump();
    } else {
        Signal(4, R"({"type":"rel","cau":{"num":16}})");
        media.Pump();
    }
    EXPECT_EQ(phone->Of("PbxSignal", heard).size(), 1u) << "the phone did not hear its leg released";
    // Counted after the leg has ended and before the PBX uses the id again, so a rel that went out
    // during the first part does not matter. Just the phone's later steps could raise it.
    const size_t rels = CountSig("rel", 4);
    EXPECT_FALSE(Session(phone)->UsesCallId(4)) << "the released leg still holds its id";
    // The PBX gives id 4 to a call of its own. If the session still claimed the id, the offer
    // would be taken for the leg's signaling and no call would come of it.
    Offer(4);
    ASSERT_NE(CallOf(4), nullptr) << "the PBX's call on the old leg's id was not taken";
    if (c.after == AfterLeg::ThePhoneReleasesIt)
        phone->Request(R"({"mt":"PbxSignal","api":"RCC","call":4,"sig":{"type":"rel"}})");
    if (c.after == AfterLeg::TheSessionCloses) phone->Close();
    media.Pump();
    // The call's presence on this side is not enough: a rel that slipped out would end the call at
    // the PBX while it still looks alive here. So the messages to the PBX are counted as well.
    EXPECT_EQ(CountSig("rel", 4), rels) << "a release on the old leg's id reached the PBX and ends its call there";
    EXPECT_NE(CallOf(4), nullptr);
}

// The rows combine both ways the leg can go, by the PBX's release or with the link, with both
// things the phone can do afterwards.
INSTANTIATE_TEST_SUITE_P(Rows, LegReleasedByThePbxTest,
                         ::testing::Values(LegReleasedCase{ "ThePhoneReleasesIt", AfterLeg::ThePhoneReleasesIt },
                                           LegReleasedCase{ "TheSessionCloses", AfterLeg::TheSessionCloses },
                                           LegReleasedCase{ "NewLinkThenThePhoneReleasesIt", AfterLeg::ThePhoneReleasesIt, true },
                                           LegReleasedCase{ "NewLinkThenTheSessionCloses", AfterLeg::TheSessionCloses, true }),
                         [](const ::testing::TestParamInfo<LegReleasedCase>& info) { return std::string(info.param.name); });

}  // namespace
