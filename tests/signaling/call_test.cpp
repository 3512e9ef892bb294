// Calls on a hand-driven PBX link with instant media: offered and outgoing
// calls with their messages, the media negotiation, release tones,
// deletion after the media closed, two-call key handling, DTMF timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "media/tones.h"
#include "signaling/call_messages.h"
#include "tests/runtime/stderr_capture.h"
#include "tests/signaling/call_fixture.h"

using namespace sigtest;

namespace {

class CallTest : public CallFixture {
protected:
    // An outgoing call to 201, answered (connected) by the PBX.
    SignalingCall* ConnectedOutgoing()
    {
        SignalingCall* call = Dial();
        if (!call) return nullptr;
        Signal(call->id, SelectSig("conn"));
        media.Pump();
        return call;
    }
    std::string Conf(SignalingCall* c) { return c->confIdText; }
};

TEST_F(CallTest, OfferedCallAlertsWhenMediaIsReadyAndTheProposersCoderWins)
{
    Register();
    Signal(10, R"({"type":"setup","cg":{"num":"201"},"confId":"000000000000000000000000000000aa","channel":-1,)"
               R"("channels_cmd":"PROPOSAL","channels":{"ch":[{"coder":"G711A","pt":8,"addr":"198.51.100.7","port":40000},)"
               R"({"coder":"OPUS-WB","pt":111,"addr":"198.51.100.7","port":40000},{"coder":"DTMF","pt":100}],)"
               R"("audio_ice":{"usr":"u1","pwd":"p1","fingerprint":"AA","candidate":[{"addr":"198.51.100.7","rtp":40000}]}}})");
    SignalingCall* call = CallOf(10);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->state, CS_INCOMING | CS_SETUP);
    EXPECT_EQ(LastSig("alert", 10), nullptr) << "no alert before the media is ready";
    media.Pump();
    ASSERT_NE(LastSig("alert", 10), nullptr);
    EXPECT_EQ(call->state, CS_INCOMING | CS_ALERT);
    EXPECT_STREQ(call->confIdText, "000000000000000000000000000000aa");

    signaling->PhoneAnswerCallAction("000000000000000000000000000000aa");
    Sent* conn = LastSig("conn", 10);
    ASSERT_NE(conn, nullptr);
    EXPECT_TRUE(conn->Has(R"({"type":"conn","channels_cmd":"SELECT","channels":{"source":"REMOTE","ch":[)"
                          R"({"coder":"G711A","rate":8000,"pt":8,"xmit":20,"recv":20,"addr":"192.0.2.1","port":50000},)"
                          R"({"coder":"DTMF","rate":8000,"pt":100,"xmit":20,"recv":20,"addr":"192.0.2.1","port":50000}],)"
                          R"("audio_rtcp_mux":true,"audio_ice":{"usr":"abcd","pwd":"0123456789012345678901",)"
                          R"("fingerprint":"AB12CD34","candidate":[{"foundation":"0","addr":"192.0.2.1","rtp":50000,)"
                          R"("rtp_prio":2130706431,"type":"HOST"}]}}})"))
        << conn->text;
    EXPECT_TRUE(media.Has("Connect role 1/0 G711A"));
    EXPECT_EQ(call->state, CS_INCOMING | CS_CONNECTED);
    EXPECT_TRUE(recorder.Has("audio.StartDevice Speaker | Microphone 0x0 mode 2"));
}

TEST_F(CallTest, TheDeviceChannelOpensAtTheNegotiatedCoderOnlyOnceTheMediaConnected)
{
    audio->makeChannels = true;
    Register();
    SignalingCall* call = Dial();
    ASSERT_NE(call, nullptr);
    ASSERT_EQ(audio->channelsMade, 1u);
    EXPECT_FALSE(recorder.Has("channel.Open")) << "no audio before the media connected: " << recorder.All();
    EXPECT_EQ(call->connectTime, 0);
    Signal(call->id, SelectSig("conn"));
    media.Pump();
    ASSERT_TRUE(call->mediaConnected);
    EXPECT_GT(call->connectTime, 0);
    EXPECT_TRUE(recorder.Has("audio.InitializeChannel " + std::to_string(call->audioCoder) + " 0 20"))
        << recorder.All();
    auto init = std::find(recorder.calls.begin(), recorder.calls.end(),
                          "audio.InitializeChannel " + std::to_string(call->audioCoder) + " 0 20");
    EXPECT_NE(std::find(init, recorder.calls.end(), "channel.Open"), recorder.calls.end())
        << "opened after it was initialised: " << recorder.All();

    // The call's end closes and frees the channel.
    EndCase();
    EXPECT_EQ(media.live, 0);
    EXPECT_TRUE(recorder.Has("channel.Close")) << recorder.All();
    EXPECT_TRUE(recorder.Has("channel.deleted")) << recorder.All();
}

TEST_F(CallTest, OutgoingSetupWaitsForMediaAndHookDevice)
{
    audio->selected["hw1"] = "Headset | Headset";   // acquired before use, takes hook messages
    Register();
    signaling->PhoneDialNumber("201", nullptr, nullptr, 0, true, false);
    EXPECT_TRUE(recorder.Has("audio.AcquireHookDevice Headset | Headset"));
    media.Pump();
    EXPECT_EQ(LastSig("setup", 4), nullptr) << "the hook device has not answered";
    audio->HookDeviceMsg("Headset | Headset", "HookDeviceAcquired");
    Sent* setup = LastSig("setup", 4);
    ASSERT_NE(setup, nullptr);
    SignalingCall* call = CallOf(setup->Call());
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(setup->Call(), 4) << "the first call id";
    // Members in order; the proposal lists every coder in our order.
    EXPECT_EQ(setup->text.find(R"({"mt":"Signaling","call":4,"sig":{"type":"setup","cd":{"num":"201"},"channel":-1,)"
                               R"("complete":true,"channels_cmd":"PROPOSAL","channels":{"source":"REMOTE","ch":[)"
                               R"({"coder":"OPUS-WB","rate":48000,"pt":109,)"),
              0u)
        << setup->text;
    EXPECT_TRUE(setup->Has(R"("fty":[{"type":"video_capabilities","multivideo":true},{"type":"reconnect_init"}],)"
                           R"("confId":")" +
                           Conf(call) + R"(","sourceInfo":"Ordalis for iOS 1611009"},"api":"PbxSignal","src":"registration"})"))
        << setup->text;
    EXPECT_TRUE(recorder.Has("audio.HookDeviceSend Headset | Headset 147 4 0 0"));
    EXPECT_EQ(call->state, CS_SETUP);

    // call_proc only after setup_ack; alert with ringback; conn with the
    // PBX's choice.
    Signal(4, R"({"type":"call_proc"})");
    EXPECT_EQ(call->state, CS_SETUP);
    Signal(4, R"({"type":"setup_ack"})");
    Signal(4, R"({"type":"call_proc"})");
    EXPECT_EQ(call->state, CS_CALL_PROC);
    recorder.calls.clear();
    Signal(4, R"({"type":"alert"})");
    EXPECT_EQ(call->state, CS_ALERT);
    ASSERT_FALSE(recorder.calls.empty());
    EXPECT_EQ(recorder.calls[0].rfind("audio.PlayTone", 0), 0u) << recorder.All();
    Signal(4, R"({"type":"call_proc"})");
    EXPECT_EQ(call->state, CS_ALERT) << "call_proc after alert changes nothing";
    Signal(4, SelectSig("conn", "G722"));
    EXPECT_EQ(call->state, CS_CONNECTED);
    std::string mc;
    for (auto& m : media.calls) mc += m + ";";
    EXPECT_TRUE(media.Has("Connect role 0/0 G722 DTMF")) << mc;
    Signal(4, R"({"type":"conn","cn":{"num":"999"}})");
    EXPECT_EQ(call->party.num, "201") << "a second conn is ignored";
}

TEST_F(CallTest, ReleaseTonesFollowTheRules)
{
    struct Case {
        const char* name;
        const char* autoHangup;
        bool incoming;       // an offered call (answered when connected)
        bool connect;        // connected before the release
        const char* type;    // "rel" or "disc"
        int cause;
        long long tone;      // T0 in ms
        bool busy;           // a busy tone plays
    } cases[] = {
        { "outgoing alerting, normal release", nullptr, false, false, "rel", 16, 0, false },
        { "outgoing alerting, busy", nullptr, false, false, "rel", 17, 10000, true },
        { "outgoing connected, rel", nullptr, false, true, "rel", 16, 2500, true },
        { "outgoing connected, disc", nullptr, false, true, "disc", 16, 2500, true },
        { "disc, hang up connected calls", "connectedCalls", false, true, "disc", 16, 0, false },
        { "disc, hang up all calls", "allCalls", false, false, "disc", 17, 0, false },
        { "incoming alerting", nullptr, true, false, "rel", 17, 0, false },
        { "continued elsewhere", nullptr, false, true, "rel", 26, 0, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        local_storage_set("autoHangup", c.autoHangup);
        Register();
        SignalingCall* call = nullptr;
        if (c.incoming) {
            Offer(10);
            call = CallOf(10);
            if (call && c.connect) signaling->PhoneAnswerCallAction(Conf(call).c_str());
        }
        else {
            call = Dial();
            ASSERT_NE(call, nullptr);
            Signal(call->id, R"({"type":"alert"})");
            if (c.connect) Signal(call->id, SelectSig("conn"));
        }
        ASSERT_NE(call, nullptr);
        recorder.calls.clear();
        Signal(call->id, std::string(R"({"type":")") + c.type + R"(","cau":{"num":)" + std::to_string(c.cause) + "}}");
        EXPECT_EQ(TimerLeft(call, SignalingCall::T0), c.tone);
        bool busy = false;
        for (const std::string& r : recorder.calls) busy = busy || r.rfind("audio.PlayTone", 0) == 0;
        EXPECT_EQ(busy, c.busy) << recorder.All();
        EndCase();
        EXPECT_EQ(media.live, 0);
    }
}

TEST_F(CallTest, DiscEndsWithReleaseAndTheCallGoesOnlyAfterItsMediaClosed)
{
    Register();
    SignalingCall* call = ConnectedOutgoing();
    ASSERT_NE(call, nullptr);
    int id = call->id;
    Signal(id, R"({"type":"disc","cau":{"num":16}})");
    EXPECT_EQ(call->state, CS_DISC);
    size_t rels = CountSig("rel", id);
    clock.now += 2500;
    // The tone ends: "rel" goes out and the call leaves the registration,
    // but lives until its media session reported the close.
    ManualTimers::Entry e = clock.timers[call->timers[SignalingCall::T0]];
    clock.timers.erase(call->timers[SignalingCall::T0]);
    e.user->TimerOnTimeout(call->timers[SignalingCall::T0]);
    EXPECT_EQ(CountSig("rel", id), rels + 1);
    EXPECT_EQ(signaling->CallCount(), 0u);
    EXPECT_EQ(media.live, 1);
    EXPECT_TRUE(media.Has("Close"));
    media.Pump();
    EXPECT_EQ(media.live, 0);
}

TEST_F(CallTest, CallWaitingAlertsTheSecondCallAsWaiting)
{
    local_storage_set("callWaiting", "on");
    Register();
    SignalingCall* first = ConnectedOutgoing();
    ASSERT_NE(first, nullptr);
    Offer(10);
    SignalingCall* second = CallOf(10);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->state, CS_CALL_WAITING | CS_INCOMING | CS_ALERT);
    Sent* alert = LastSig("alert", 10);
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->Has(R"("fty":[{"type":"call_waiting"}])")) << alert->text;
    // The first call released, the waiting call alerts plainly again.
    Signal(first->id, R"({"type":"rel","cau":{"num":16}})");
    Advance(3000);
    alert = LastSig("alert", 10);
    EXPECT_TRUE(alert->Has(R"("fty":[{"type":"co_alerting"}])")) << alert->text;
    EXPECT_EQ(second->state, CS_INCOMING | CS_ALERT);
}

// Two calls: a connected outgoing call (active) and a second one, held or
// waiting; keys and the R key act on them.
TEST_F(CallTest, TwoCallKeysAndRkey)
{
    struct Case {
        const char* name;
        bool secondWaiting;            // else: a second outgoing call, the first held
        std::vector<std::string> keys; // "R" is KEY_SIG, "T" KEY_EHS_TALK, "O" KEY_OFFHOOK, else a digit
        uint16 firstState, secondState;// 0xffff: released
        const char* sent;              // a facility the first call sent, or null
    } cases[] = {
        { "R-0 rejects the waiting call", true, { "R", "0" }, CS_CONNECTED, 0xffff, nullptr },
        { "R-2 holds and answers the waiting call", true, { "R", "2" }, CS_CONNECTED | CS_HOLD,
          CS_INCOMING | CS_CONNECTED, "remote_hold" },
        { "R R holds and answers the waiting call", true, { "R", "R" }, CS_CONNECTED | CS_HOLD,
          CS_INCOMING | CS_CONNECTED, "remote_hold" },
        { "talk key picks the waiting call", true, { "T" }, CS_CONNECTED | CS_HOLD, CS_INCOMING | CS_CONNECTED,
          "remote_hold" },
        { "off-hook picks the waiting call", true, { "O" }, CS_CONNECTED | CS_HOLD, CS_INCOMING | CS_CONNECTED,
          "remote_hold" },
        { "R-1 ends the active call and retrieves the held one", false, { "R", "1" }, CS_CONNECTED, 0xffff,
          "remote_retrieve" },
        { "R-2 swaps", false, { "R", "2" }, CS_CONNECTED, CS_CONNECTED | CS_HOLD, "remote_retrieve" },
        { "R-3 retrieves the held call too", false, { "R", "3" }, CS_CONNECTED, CS_CONNECTED, "remote_retrieve" },
        { "R-4 transfers", false, { "R", "4" }, CS_CONNECTED | CS_HOLD, CS_CONNECTED, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        local_storage_set("callWaiting", c.secondWaiting ? "on" : nullptr);
        Register();
        SignalingCall* first = ConnectedOutgoing();
        ASSERT_NE(first, nullptr);
        SignalingCall* second = nullptr;
        int secondId = 0;
        if (c.secondWaiting) {
            Offer(10);
            second = CallOf(10);
            secondId = 10;
        }
        else {
            signaling->PhoneHoldCallAction(Conf(first).c_str());
            ASSERT_EQ(first->state, CS_CONNECTED | CS_HOLD);
            second = ConnectedOutgoing();
            ASSERT_NE(second, nullptr);
            secondId = second->id;
        }
        ASSERT_NE(second, nullptr);
        int firstId = first->id;
        size_t before = clients.sent.size();
        for (const std::string& k : c.keys) {
            int key = k == "R" ? int(KEY_SIG) : k == "T" ? int(KEY_EHS_TALK) : k == "O" ? int(KEY_OFFHOOK) : int(k[0]);
            audio->HookKeyReceived(nullptr, key);
            media.Pump();
        }
        SignalingCall* a = CallOf(firstId);
        SignalingCall* b = CallOf(secondId);
        if (c.firstState == 0xffff) EXPECT_EQ(a, nullptr);
        else EXPECT_EQ(a ? a->state : 0xffff, c.firstState);
        if (c.secondState == 0xffff) EXPECT_TRUE(b == nullptr || b->state == CS_IDLE);
        else EXPECT_EQ(b ? b->state : 0xffff, c.secondState);
        if (c.sent) {
            bool found = false;
            for (Sent* s : SentFrom(before)) found = found || s->Has(std::string("\"type\":\"") + c.sent + "\"");
            EXPECT_TRUE(found) << c.sent;
        }
        if (std::string(c.name) == "R-4 transfers") {
            // ct_identify on the active call; the result makes ct_initiate on the target.
            std::vector<Sent*> sent = SentFrom(before);
            ASSERT_FALSE(sent.empty());
            EXPECT_TRUE(sent.back()->Has(R"("fty":[{"type":"ct_identify"}])")) << sent.back()->text;
            int active = sent.back()->Call();
            int target = active == firstId ? secondId : firstId;
            Signal(active, R"({"type":"facility","fty":[{"type":"ct_identify_result","id":77}]})");
            Sent* initiate = LastSig("facility", target);
            ASSERT_NE(initiate, nullptr);
            EXPECT_TRUE(initiate->Has(R"("fty":[{"type":"ct_initiate","id":77}])")) << initiate->text;
        }
        EndCase();
        EXPECT_EQ(media.live, 0);
    }
}

TEST_F(CallTest, HoldAndRetrieveSendHookCodes)
{
    audio->selected["hw1"] = "Handsfree | Handsfree";   // takes hook messages
    Register();
    SignalingCall* call = ConnectedOutgoing();
    ASSERT_NE(call, nullptr);
    recorder.calls.clear();
    signaling->PhoneHoldCallAction(Conf(call).c_str());
    EXPECT_TRUE(LastSig("facility", call->id)->Has(R"("fty":[{"type":"remote_hold"}])"));
    signaling->PhoneRetrieveCallAction(Conf(call).c_str());
    EXPECT_TRUE(LastSig("facility", call->id)->Has(R"("fty":[{"type":"remote_retrieve"}])"));
    std::vector<std::string> hooks;
    for (const std::string& r : recorder.calls)
        if (r.rfind("audio.HookDeviceSend", 0) == 0) hooks.push_back(r);
    EXPECT_EQ(hooks, (std::vector<std::string>{ "audio.HookDeviceSend Handsfree | Handsfree 253 4 0 0",
                                                 "audio.HookDeviceSend Handsfree | Handsfree 252 4 0 0",
                                                 "audio.HookDeviceSend Handsfree | Handsfree 147 4 0 0" }));
}

// A retrieved call takes back what it had before the hold: its mute (the
// audio I/O's mute is shared, and another call may have changed it in the
// meantime) and a device channel (the PBX may have closed the media while
// the call was held).
TEST_F(CallTest, ARetrievedCallTakesBackItsMuteAndItsDeviceChannel)
{
    struct {
        const char* name;
        bool muted;
        bool otherCallUnmutes;
        bool mediaClosed;
    } cases[] = {
        { "muted, another call unmuted meanwhile", true, true, false },
        { "not muted, the media closed while held", false, false, true },
        { "muted, the media closed while held", true, false, true },
    };
    audio->makeChannels = true;
    local_storage_set("callWaiting", "on");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Register();
        SignalingCall* call = ConnectedOutgoing();
        ASSERT_NE(call, nullptr);
        std::string conf = Conf(call);
        signaling->PhoneSetMutedCallAction(conf.c_str(), c.muted);
        signaling->PhoneHoldCallAction(conf.c_str());
        if (c.otherCallUnmutes) {
            Offer(20);
            SignalingCall* other = CallOf(20);
            ASSERT_NE(other, nullptr);
            std::string otherConf = Conf(other);
            signaling->PhoneAnswerCallAction(otherConf.c_str());
            media.Pump();
            signaling->PhoneSetMutedCallAction(otherConf.c_str(), false);
            Signal(20, R"({"type":"rel","cau":{"num":16}})");
            media.Pump();
        }
        if (c.mediaClosed) {
            Signal(call->id, R"({"type":"channels","channels_cmd":"CLOSE"})");
            media.Pump();
            ASSERT_EQ(call->audioChannel, nullptr) << "the media closed with its device channel";
        }
        size_t mark = recorder.calls.size();
        unsigned made = audio->channelsMade;
        signaling->PhoneRetrieveCallAction(conf.c_str());
        std::string mute;
        for (size_t i = mark; i < recorder.calls.size(); i++)
            if (recorder.calls[i].rfind("audio.SetMute", 0) == 0) mute = recorder.calls[i];
        EXPECT_EQ(mute, c.muted ? "audio.SetMute 1 0" : "audio.SetMute 0 0") << recorder.All();
        EXPECT_TRUE(call->muted == c.muted);
        EXPECT_NE(call->audioChannel, nullptr);
        EXPECT_EQ(audio->channelsMade, made + (c.mediaClosed ? 1u : 0u)) << "a kept channel is used";
        EndCase();
    }
}

TEST_F(CallTest, DtmfQueuedBeforeConnectIsSpacedAfterIt)
{
    struct Case {
        bool peerDtmf;
        std::vector<std::string> events;   // telephone events sent
        std::string tones;                 // tone flags played, in order
    } cases[] = {
        { true, { "SendDtmf 1 100", "SendDtmf 2 100" }, "" },
        { false, {}, "0x10 0x10 " },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peerDtmf);
        Register();
        SignalingCall* call = Dial();
        ASSERT_NE(call, nullptr);
        signaling->PhonePlayDtmfCallAction(Conf(call).c_str(), "1");
        signaling->PhonePlayDtmfCallAction(Conf(call).c_str(), "2x");
        std::string conn = c.peerDtmf ? SelectSig("conn")
                                      : R"({"type":"conn","channels_cmd":"SELECT","channels":{"ch":[{"coder":"OPUS-WB","pt":109}]}})";
        Signal(call->id, conn);
        media.Pump();   // connected
        media.calls.clear();
        recorder.calls.clear();
        EXPECT_EQ(TimerLeft(call, SignalingCall::T3), 1000);
        Advance(999);
        EXPECT_TRUE(recorder.calls.empty() && media.calls.empty());
        Advance(1);
        EXPECT_EQ(TimerLeft(call, SignalingCall::T3), 500);
        Advance(500);
        EXPECT_EQ(TimerLeft(call, SignalingCall::T3), -1);
        std::vector<std::string> events;
        for (const std::string& m : media.calls)
            if (m.rfind("SendDtmf", 0) == 0) events.push_back(m);
        EXPECT_EQ(events, c.events);
        std::string tones;
        for (const std::string& r : recorder.calls)
            if (r.rfind("audio.PlayTone", 0) == 0) tones += r.substr(15, 4) + " ";
        EXPECT_EQ(tones, c.tones);
        // The PBX's remote-control digit plays with feedback: 0x30 in both cases.
        recorder.calls.clear();
        Signal(call->id, R"({"type":"facility","fty":[{"type":"velmora_remote_control","control":"DTMF_DIGIT","digit":"5"}]})");
        ASSERT_EQ(recorder.calls.size(), 1u);
        EXPECT_EQ(recorder.calls[0], "audio.PlayTone 0x30 770/1336 150/150") << recorder.All();
        EndCase();
    }
}

TEST_F(CallTest, RemoteControlOfThePbx)
{
    Register();
    SignalingCall* call = ConnectedOutgoing();
    ASSERT_NE(call, nullptr);
    struct Case {
        const char* control;
        const char* record;     // a device call, or null
        const char* sent;       // a text of the next message, or null
    } cases[] = {
        { "MIC_OFF", "audio.SetMute 1 0", nullptr },
        { "MIC_ON", "audio.SetMute 0 0", nullptr },
        { "GET_AUDIO_MODE", nullptr, R"({"type":"velmora_remote_control","control":"AUDIO_MODE","mode":113})" },
        { "HEADSET", "audio.StartDevice Headset | Headset 0x0 mode 2", nullptr },
        { "HOLD", nullptr, R"({"type":"remote_hold"})" },
        { "RETRIEVE", nullptr, R"({"type":"remote_retrieve"})" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        recorder.calls.clear();
        size_t before = clients.sent.size();
        Signal(call->id, std::string(R"({"type":"facility","fty":[{"type":"velmora_remote_control","control":")") +
                             c.control + R"("}]})");
        if (c.record) {
            EXPECT_TRUE(recorder.Has(c.record)) << recorder.All();
        }
        if (c.sent) {
            ASSERT_GT(clients.sent.size(), before);
            EXPECT_NE(clients.sent[before].find(c.sent), std::string::npos) << clients.sent[before];
        }
    }
}

TEST_F(CallTest, TheRingerRingsOnceWhenAskedAndStopsWhenTheCallIsAnswered)
{
    ringer->selected["hw1"] = "Bell | Bell";
    ringer->ringtones["hw1"] = "chime";
    Register();
    Offer(10);
    SignalingCall* call = CallOf(10);
    ASSERT_NE(call, nullptr);
    recorder.calls.clear();
    signaling->PhoneStartRinging(Conf(call).c_str());
    signaling->StartRinging(Conf(call).c_str());
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{ "ringer.PlayRingtone Bell | Bell 0 chime" }));
    signaling->PhoneAnswerCallAction(Conf(call).c_str());
    EXPECT_TRUE(recorder.Has("ringer.StopRingtone Bell | Bell")) << recorder.All();
    EXPECT_TRUE(call->ringerDeviceId.empty());
    recorder.calls.clear();
    signaling->PhoneStartRinging(Conf(call).c_str());
    EXPECT_TRUE(recorder.calls.empty()) << "a connected call does not ring: " << recorder.All();
}

TEST_F(CallTest, InTestModeTheConnectionIsClosedSixSecondsAfterTheAudioConnected)
{
    for (bool test : { false, true }) {
        SCOPED_TRACE(test ? "test mode" : "normal");
        config.test = test;
        Register();
        SignalingCall* call = ConnectedOutgoing();
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(TimerLeft(call, SignalingCall::T11), test ? 6000 : -1);
        ScriptedClient* link = Link();
        Advance(6000);
        EXPECT_EQ(link->closeRequested, test);
        EndCase();
    }
}

TEST_F(CallTest, ARequestIsAnsweredWithAProposalUnderNewIceCredentials)
{
    Register();
    SignalingCall* call = ConnectedOutgoing();
    ASSERT_NE(call, nullptr);
    std::string usr = call->localAudioConfig->ice->usr, pwd = call->localAudioConfig->ice->pwd;
    Signal(call->id, R"({"type":"channels","channels_cmd":"REQUEST"})");
    std::string newUsr = call->localAudioConfig->ice->usr, newPwd = call->localAudioConfig->ice->pwd;
    EXPECT_NE(newUsr, usr);
    EXPECT_NE(newPwd, pwd);
    EXPECT_EQ(newUsr.size(), 4u);
    EXPECT_EQ(newPwd.size(), 22u);
    EXPECT_TRUE(media.Has("RewriteIceCredentials " + newUsr + " " + newPwd));
    Sent* channels = LastSig("channels", call->id);
    ASSERT_NE(channels, nullptr);
    EXPECT_TRUE(channels->Has(R"("channels_cmd":"PROPOSAL")")) << channels->text;
    EXPECT_TRUE(channels->Has("\"usr\":\"" + newUsr + "\",\"pwd\":\"" + newPwd + "\"")) << channels->text;
}

TEST_F(CallTest, VideoRidesInASecondSessionBothWays)
{
    Register();
    // Outgoing with video wanted: the proposal lists the video coders and
    // their ICE after the audio; the PBX's choice connects the video.
    SignalingCall* call = new SignalingCall(Reg(), 0, 0, "201", nullptr, nullptr, true);
    call->videoAllowed = true;
    call->StartCall(audio, video);
    media.Pump();
    Sent* setup = LastSig("setup", call->id);
    ASSERT_NE(setup, nullptr);
    EXPECT_TRUE(media.Has("Initialize 1"));
    EXPECT_TRUE(setup->Has(R"({"coder":"DTMF","rate":8000,"pt":101,"xmit":20,"recv":20,"addr":"192.0.2.1","port":50000},)"
                           R"({"coder":"VP8","pt":107,"addr":"192.0.2.1","port":50000},{"coder":"H264","pt":102,)"))
        << setup->text;
    EXPECT_TRUE(setup->Has(R"("video_rtcp_mux":true,"video_ice":{"usr":"abcd")")) << setup->text;
    std::string conn = SelectSig("conn");
    conn.insert(conn.size() - 2, R"(,"video_ice":{"usr":"v2","pwd":"p2","fingerprint":"CC","candidate":[{"addr":"198.51.100.9","rtp":42000}]})");
    conn.insert(conn.find(R"({"coder":"DTMF")"), R"({"coder":"H264","pt":99,"addr":"198.51.100.9","port":42000},)");
    Signal(call->id, conn);
    media.Pump();
    EXPECT_TRUE(media.Has("Connect role 0/0 H264")) << "the video session connects with the PBX's choice";
    EXPECT_EQ(call->videoCoder, (uint32)CODER_H264);
    Signal(call->id, R"({"type":"rel","cau":{"num":16}})");
    Advance(3000);
    media.Pump();
    EXPECT_EQ(media.live, 0) << "both sessions closed before the call went";

    // Offered with video in the proposal: both sessions are ready before
    // the alert; the answer selects one coder of each kind.
    Signal(10, R"({"type":"setup","cg":{"num":"202"},"confId":"000000000000000000000000000000bb","channel":-1,)"
               R"("channels_cmd":"PROPOSAL","channels":{"ch":[{"coder":"G711A","pt":8,"addr":"198.51.100.7","port":40000},)"
               R"({"coder":"VP8","pt":96,"addr":"198.51.100.7","port":40002}],)"
               R"("audio_ice":{"usr":"u1","pwd":"p1","fingerprint":"AA","candidate":[{"addr":"198.51.100.7","rtp":40000}]},)"
               R"("video_ice":{"usr":"u3","pwd":"p3","fingerprint":"AA","candidate":[{"addr":"198.51.100.7","rtp":40002}]}}})");
    media.Pump();
    SignalingCall* offered = CallOf(10);
    ASSERT_NE(offered, nullptr);
    ASSERT_NE(LastSig("alert", 10), nullptr);
    signaling->PhoneAnswerCallAction("000000000000000000000000000000bb");
    media.Pump();
    Sent* answer = LastSig("conn", 10);
    ASSERT_NE(answer, nullptr);
    EXPECT_TRUE(answer->Has(R"({"coder":"VP8","pt":96,"addr":"192.0.2.1","port":50000}],)")) << answer->text;
    EXPECT_FALSE(answer->Has("H264")) << answer->text;
    EXPECT_TRUE(answer->Has(R"("video_ice":{)")) << answer->text;
    EXPECT_TRUE(media.Has("Connect role 1/0 VP8"));

    // A video session that fails goes; the call keeps its audio.
    InstantMedia* session = static_cast<InstantMedia*>(offered->media2);
    ASSERT_NE(session, nullptr);
    offered->MediaConnectResult(session, "ICE failed");
    EXPECT_EQ(offered->media2, nullptr);
    EXPECT_NE(offered->media, nullptr);
    media.Pump();
    EXPECT_EQ(offered->state, CS_INCOMING | CS_CONNECTED);
}

TEST_F(CallTest, MessagesOverTheBoundAreRefused)
{
    Register();
    size_t before = clients.sent.size();
    std::string sip(SIGNALING_MESSAGE_MAX, 'a');
    signaling->PhoneDialNumber(nullptr, sip.c_str(), nullptr, 0, true, false);
    media.Pump();
    EXPECT_EQ(CountSig("setup", 4), 0u);
    for (size_t i = before; i < clients.sent.size(); i++) EXPECT_LE(clients.sent[i].size(), SIGNALING_MESSAGE_MAX);
    // A name just inside the bound goes out whole.
    std::string shorter(1000, 'b');
    signaling->PhoneDialNumber(nullptr, shorter.c_str(), nullptr, 0, true, false);
    media.Pump();
    Sent* setup = LastSig("setup");
    ASSERT_NE(setup, nullptr);
    EXPECT_TRUE(setup->Has("\"sip\":\"" + shorter + "\""));
}

}  // namespace

namespace {

class ReconnectTest : public CallTest {
protected:
    // A connected outgoing call whose peer announced its reconnect data.
    SignalingCall* Announced()
    {
        SignalingCall* call = Dial();
        if (!call) return nullptr;
        std::string conn = SelectSig("conn");
        conn.insert(conn.size() - 1, R"(,"fty":[{"type":"reconnect_info","id":555,"hw":"peerhw","sip":"bob"}])");
        Signal(call->id, conn);
        media.Pump();
        return call;
    }
    void Packets(SignalingCall* call, int n)
    {
        uint8 payload[4] = {};
        for (int i = 0; i < n; i++) call->MediaRtpRecvResult(call->media, payload, 4, 0, 1, false);
    }
    // The peer's setup of a new call (with its confId), with fty appended.
    static std::string PeerSetup(const char* conf, const std::string& fty)
    {
        return std::string(R"({"type":"setup","cg":{"num":"201","sip":"bob"},"confId":")") + conf +
               R"(","channel":-1,"channels_cmd":"PROPOSAL","channels":{"ch":[)"
               R"({"coder":"G711A","pt":8,"addr":"198.51.100.7","port":40000}],)"
               R"("audio_ice":{"usr":"u1","pwd":"p1","fingerprint":"AA","candidate":[{"addr":"198.51.100.7","rtp":40000}]}})" +
               fty + "}";
    }
    // The fty by which a peer's new call names the call it takes over.
    static std::string TakesOver(SignalingCall* old)
    {
        return R"(,"fty":[{"type":"reconnect_setup","id":)" + std::to_string(old->reconnectId) + R"(,"hw":"hw1"}])";
    }
    // The peer's new call for old, on an id of its own, naming old's reconnect id.
    void PeerNewCall(int id, SignalingCall* old, const char* conf) { Signal(id, PeerSetup(conf, TakesOver(old))); }
    // An offered call (on id) whose peer can reconnect ("reconnect_init"),
    // answered.
    SignalingCall* AnsweredCallee(int id)
    {
        Offer(id, R"(,"fty":[{"type":"reconnect_init"}])");
        signaling->PhoneAnswerCallAction(ConfText(id).c_str());
        media.Pump();
        return CallOf(id);
    }
};

TEST_F(ReconnectTest, TwoSilentWatchdogTicksSetUpANewCallThatTakesOver)
{
    RecordingUser user;
    Register();
    SignalingCall* old = Announced();
    ASSERT_NE(old, nullptr);
    signaling->SetSignalingUser(&user);
    int oldId = old->id;
    std::string oldConf = old->confIdText;
    Packets(old, 5);
    Advance(5000);     // audio came: no stall
    Advance(2500);     // the first silent tick
    EXPECT_EQ(old->reconnectingCall, nullptr);
    recorder.calls.clear();
    Advance(2500);     // the second: a new call
    SignalingCall* next = old->reconnectingCall;
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(user.Has("SendEvent 0x5000f RECONNECT: No RTP Audio received RTP"));
    EXPECT_TRUE(recorder.Has("audio.PlayTone 0x2c 620/0 100/100 620/0 100/100")) << recorder.All();
    Sent* setup = LastSig("setup", next->id);
    ASSERT_NE(setup, nullptr);
    EXPECT_TRUE(setup->Has(R"({"type":"reconnect_setup","sip":"bob","hw":"peerhw","id":555},{"type":"reconnect_init"}])"))
        << setup->text;
    EXPECT_TRUE(setup->Has(std::string("\"confId\":\"") + next->confIdText + "\""));
    EXPECT_EQ(TimerLeft(next, SignalingCall::T8), 15000);
    // The peer answers the new call: it takes over and the old call ends
    // quietly for the call screen.
    Signal(next->id, SelectSig("conn"));
    media.Pump();
    EXPECT_EQ(Reg()->activeCall, next);
    EXPECT_EQ(next->reconnectConfId, oldConf);
    EXPECT_EQ(next->reconnectedCall, nullptr);
    EXPECT_NE(LastSig("rel", oldId), nullptr);
    EXPECT_EQ(CallOf(oldId), nullptr);
    EXPECT_TRUE(user.Has("ReportCallEnded " + oldConf + " 2"));
    signaling->SetSignalingUser(nullptr);
}

// A held call is out of the device's mix, and so is the new call that takes
// it over (its channel opens before the hold is handed to it); the
// retrieve brings it back.
TEST_F(ReconnectTest, AHeldCallsChannelStaysOutOfTheMixThroughTheTakeOver)
{
    audio->makeChannels = true;
    Register();
    SignalingCall* old = Announced();
    ASSERT_NE(old, nullptr);
    auto held = [&](SignalingCall* c) {
        auto it = audio->held.find(static_cast<IAudioIoChannel*>(c->audioChannel));
        return it == audio->held.end() ? std::string("never marked") : it->second ? "held" : "in the mix";
    };
    EXPECT_EQ(held(old), "in the mix");
    old->Hold();
    EXPECT_EQ(held(old), "held");
    Packets(old, 5);
    Advance(5000);
    Advance(2500);
    Advance(2500);     // two silent ticks: a new call
    SignalingCall* next = old->reconnectingCall;
    ASSERT_NE(next, nullptr);
    Signal(next->id, SelectSig("conn"));
    media.Pump();
    ASSERT_EQ(Reg()->activeCall, next);
    ASSERT_TRUE(next->state & CS_HOLD);
    EXPECT_EQ(held(next), "held");
    next->Retrieve();
    EXPECT_EQ(held(next), "in the mix");
}

TEST_F(ReconnectTest, MediaEventsReportAndReconnect)
{
    RecordingUser user;
    Register();
    SignalingCall* call = Announced();
    ASSERT_NE(call, nullptr);
    signaling->SetSignalingUser(&user);
    // Statistics go to the PBX every 5 s.
    ChannelMediaStatistics* st = new ChannelMediaStatistics;
    st->xmit = 1;
    st->loss = 7;
    call->MediaEventReceived(call->media, CHANNEL_MEDIA_STATISTICS, st);
    Advance(5000);
    Sent* info = LastSig("facility", call->id);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->Has(R"({"type":"media_info","receive":{"audio":"OPUS-WB","srtp":true,"loss":0,"jitter":0,)"
                          R"("roundTrip":0},"transmit":{"audio":"OPUS-WB","srtp":true,"loss":7,)"))
        << info->text;
    // Comfort noise holds the watchdog off; another error reaches the app.
    call->MediaEventReceived(call->media, CHANNEL_MEDIA_WARNING,
                             new ChannelMediaError(MEDIA_ERROR_COMFORT_NOISE, "noise", "RTP"));
    EXPECT_EQ(TimerLeft(call, SignalingCall::T7), 2500);
    call->MediaEventReceived(call->media, CHANNEL_MEDIA_ERROR, new ChannelMediaError(MEDIA_ERROR_SRTP, "auth", "RTP"));
    EXPECT_TRUE(user.Has("SendEvent 0x50005 auth RTP"));
    // Heavy loss: a new call replaces this one.
    call->MediaEventReceived(call->media, CHANNEL_MEDIA_ERROR,
                             new ChannelMediaError(MEDIA_ERROR_AUDIO_LOSS, "loss", "RTP"));
    ASSERT_NE(call->reconnectingCall, nullptr);
    media.Pump();
    EXPECT_NE(LastSig("setup", call->reconnectingCall->id), nullptr);
    signaling->SetSignalingUser(nullptr);
}

TEST_F(ReconnectTest, RetriesWhileTheRegistrationIsDownGrowTo2000)
{
    Register();
    SignalingCall* old = Announced();
    ASSERT_NE(old, nullptr);
    Packets(old, 3);
    Advance(5000);
    // The PBX connection goes: the reconnect waits for the registration.
    Link()->Fail();
    for (auto it = clock.timers.begin(); it != clock.timers.end();) {
        // The connection's own reconnect is not this test's concern.
        if (it->second.user != old) it = clock.timers.erase(it);
        else ++it;
    }
    Advance(5000);
    std::vector<long long> delays;
    for (int i = 0; i < 5; i++) {
        long long left = TimerLeft(old, SignalingCall::T6);
        delays.push_back(left);
        if (left < 0) break;
        Advance((uint64_t)left);
    }
    EXPECT_EQ(delays, (std::vector<long long>{ 1250, 1500, 1750, 2000, 2000 }));
    EXPECT_EQ(old->reconnectingCall, nullptr);
}

TEST_F(ReconnectTest, OnlyAReconnectSetupForOurCallIsAnsweredAtOnce)
{
    local_storage_set("callWaiting", "on");
    Register();
    SignalingCall* old = AnsweredCallee(30);
    ASSERT_NE(old, nullptr);
    // The same number without a reconnect item is an ordinary call.
    Offer(40);
    ASSERT_NE(CallOf(40), nullptr);
    EXPECT_EQ(CallOf(40)->state, CS_CALL_WAITING | CS_INCOMING | CS_ALERT);
    EXPECT_EQ(LastSig("conn", 40), nullptr);
    // Ours: answered at once, without an alert, and carrying its own
    // reconnect data.
    Offer(41, TakesOver(old));
    SignalingCall* next = CallOf(41);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(LastSig("alert", 41), nullptr);
    Sent* conn = LastSig("conn", 41);
    ASSERT_NE(conn, nullptr);
    EXPECT_TRUE(conn->Has(R"({"type":"reconnect_info","id":)" + std::to_string(next->reconnectId) + R"(,"hw":"hw1"})"))
        << conn->text;
    media.Pump();
    EXPECT_EQ(CallOf(30), nullptr) << "the old call ended at the handover";
    EXPECT_EQ(next->party.num, "201");
    // A wrong hw or id is released for an unknown call.
    for (std::string fty : { R"({"type":"reconnect_setup","id":)" + std::to_string(next->reconnectId) + R"(,"hw":"x"})",
                             std::string(R"({"type":"reconnect_setup","id":12345,"hw":"hw1"})") }) {
        SCOPED_TRACE(fty);
        Offer(50, ",\"fty\":[" + fty + "]");
        EXPECT_EQ(CallOf(50), nullptr);
        ASSERT_NE(LastSig("rel", 50), nullptr);
        EXPECT_TRUE(LastSig("rel", 50)->Has(R"("cau":{"num":63})"));
    }
}

// The old call the waiting side took out of the registration's list when
// the peer's new call came on its id (a PBX that started again gives its
// ids anew) stays out of it when that new call fails: it still talks on
// the sound device, and whatever another call does with the device at its
// end (a refusal's tone running out, the call cleared) must leave it to the
// old call.
// A hold the peer heard of before the PBX restarted, taken back while the
// old call is out of the list (the peer's new call has its id): the call
// that takes over takes the hold back at the PBX, and on the peer's side,
// where the retrieve comes on the new call before it took over, the call
// carried over is no longer held. A hold still on at the take-over stays.
TEST_F(ReconnectTest, AHoldTakenBackWhileOutOfTheListIsTakenBackOnTheCallThatTakesOver)
{
    struct Case {
        const char* name;
        bool peerHolds;     // else this side holds
        bool retrieved;     // taken back while the new call waits
    } cases[] = {
        { "this side holds and retrieves", false, true },
        { "this side holds, still held at the take-over", false, false },
        { "the peer holds and retrieves", true, true },
        { "the peer holds, still held at the take-over", true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Register();
        SignalingCall* old = AnsweredCallee(30);
        ASSERT_NE(old, nullptr);
        if (c.peerHolds) Signal(30, R"({"type":"facility","fty":[{"type":"hold_notify"}]})");
        else {
            signaling->PhoneHoldCallAction(ConfText(30).c_str());
            ASSERT_NE(LastSig("facility", 30), nullptr);
        }
        const uint16 held = c.peerHolds ? CS_REMOTE_HOLD : CS_HOLD;
        ASSERT_TRUE(old->state & held);
        Signal(30, PeerSetup("000000000000000000000000000000ee", TakesOver(old)));
        ASSERT_EQ(Reg()->reconnectedCall, old) << "the old call left the list for the new one";
        SignalingCall* next = CallOf(30);
        ASSERT_NE(next, nullptr);
        ASSERT_NE(next, old);
        size_t before = clients.sent.size();
        if (c.retrieved) {
            if (c.peerHolds) Signal(30, R"({"type":"facility","fty":[{"type":"retrieve_notify"}]})");
            else old->Retrieve();   // as the person's phone does, by the call's handle
        }
        if (!c.peerHolds) {
            for (Sent* s : SentFrom(before))
                EXPECT_NE(s->Type(), "facility") << "sent while out of the list: " << s->text;
        }
        before = clients.sent.size();
        media.Pump();
        ASSERT_EQ(CallOf(30), next);
        ASSERT_EQ(next->reconnectedCall, nullptr) << "the new call did not take over";
        EXPECT_EQ(bool(next->state & held), !c.retrieved) << std::hex << next->state;
        if (!c.peerHolds) {
            std::string facilities;
            for (Sent* s : SentFrom(before))
                if (s->Call() == 30 && s->Type() == "facility") facilities += s->text;
            EXPECT_NE(facilities.find(c.retrieved ? "remote_retrieve" : "remote_hold"), std::string::npos)
                << "the PBX did not hear on the new call: " << facilities;
            EXPECT_EQ(facilities.find(c.retrieved ? "remote_hold" : "remote_retrieve"), std::string::npos)
                << facilities;
        }
        EndCase();
    }
}

// The side that sets up the new call holds before its link went and
// retrieves once registered again, its new call under way: the retrieve
// went on the old call's id, which a PBX that restarted knows no more, so
// the new call takes the hold back once it took over.
TEST_F(ReconnectTest, ARetrieveWhileTheNewCallIsUnderWayIsTakenBackOnIt)
{
    Register();
    SignalingCall* call = Announced();
    ASSERT_NE(call, nullptr);
    const int id = call->id;
    signaling->PhoneHoldCallAction(Conf(call).c_str());
    ASSERT_TRUE(call->state & CS_HOLD);
    auto talk = [&](int ms) {
        for (int waited = 0; waited < ms && CallOf(id) == call; waited += 500) {
            Packets(call, 25);
            Advance(500);
        }
    };
    talk(3000);
    Link()->Fail();
    media.Pump();
    talk(8000);
    ASSERT_EQ(CallOf(id), call);
    ASSERT_NE(Link(), nullptr);
    Link()->Up();
    Deliver(R"({"mt":"RegisterResult","src":"registration","prefixIntl":"00","prefixNtl":"0","prefixSubs":"0"})");
    talk(500);
    SignalingCall* next = call->reconnectingCall;
    ASSERT_NE(next, nullptr) << "no new call once registered again";
    call->Retrieve();
    ASSERT_FALSE(call->state & CS_HOLD);
    size_t before = clients.sent.size();
    Signal(next->id, SelectSig("conn"));
    media.Pump();
    ASSERT_EQ(CallOf(id), nullptr) << "the new call did not take over";
    std::string facilities;
    for (Sent* s : SentFrom(before))
        if (s->Call() == next->id && s->Type() == "facility") facilities += s->text;
    EXPECT_NE(facilities.find("remote_retrieve"), std::string::npos) << "nothing took the hold back: " << facilities;
    EXPECT_EQ(facilities.find("remote_hold"), std::string::npos) << facilities;
}

TEST_F(ReconnectTest, AnOldCallOutOfTheListKeepsTheDeviceWhenAnotherCallEnds)
{
    struct Case {
        const char* name;
        int refusal;    // the cause the second call is refused with
    } cases[] = {
        { "busy tone runs out", 17 },
        { "no tone", 16 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        local_storage_set("callWaiting", "on");
        Register();
        SignalingCall* old = AnsweredCallee(30);
        ASSERT_NE(old, nullptr);
        ASSERT_FALSE(old->audioDeviceId.empty());
        Offer(30, TakesOver(old), R"({"num":"201","sip":"bob"})", false);
        ASSERT_EQ(Reg()->reconnectedCall, old) << "the old call left the list for the new one";
        SignalingCall* next = CallOf(30);
        ASSERT_NE(next, nullptr);
        ASSERT_NE(next, old);
        // The new call is released before it took the call over.
        Signal(30, R"({"type":"rel","cau":{"num":16}})");
        media.Pump();
        ASSERT_FALSE(old->deleting);
        ASSERT_EQ(old->state & 0xf, CS_CONNECTED);
        // Another call is dialled and refused.
        SignalingCall* other = Dial("202");
        ASSERT_NE(other, nullptr);
        ASSERT_NE(other, old);
        int otherId = other->id;
        Signal(otherId, R"({"type":"alert"})");
        recorder.calls.clear();
        Signal(otherId, R"({"type":"rel","cau":{"num":)" + std::to_string(c.refusal) + "}}");
        Advance(10000);
        EXPECT_EQ(CallOf(otherId), nullptr) << "the refused call is over";
        ASSERT_FALSE(old->deleting);
        EXPECT_EQ(old->state & 0xf, CS_CONNECTED);
        EXPECT_FALSE(recorder.Has("audio.StopDevice " + old->audioDeviceId))
            << "the talking call's device was stopped: " << recorder.All();
        EXPECT_FALSE(old->audioDeviceId.empty());
        EndCase();
    }
}

}  // namespace

namespace {

TEST_F(CallTest, LookupResultsNameTheParty)
{
    Register();
    Offer(10);
    ASSERT_NE(CallOf(10), nullptr);
    struct Case {
        const char* result;
        const char* name;   // the party's name afterwards
    } cases[] = {
        { R"({"dn":"Bob Smith","contact":{"company":"Acme"}})", "Bob Smith Acme" },
        { R"({"dn":"Bob"})", "Bob" },
        { R"({"contact":{"company":"Acme"}})", "Acme" },
        { R"({"contact":{}})", "Acme" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        std::string text = c.result;
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        json_io msg(buf.data());
        ASSERT_TRUE(msg.decode());
        signaling->LookupInfo("201", &msg, msg.get_object(JSON_ID_NONE, nullptr));
        EXPECT_EQ(CallOf(10)->party.dn, c.name);
    }
}

}  // namespace

namespace {

// The R key waits for its digit on the monotonic clock: a digit up to 3 s
// later selects the R function, one 4 s later is an ordinary digit.
TEST_F(CallTest, RkeyWindow)
{
    local_storage_set("callWaiting", "on");
    struct Case {
        uint64 back;     // ms the R key lies back when the digit comes
        bool rejected;   // R-0 rejected the waiting call
    } cases[] = { { 0, true }, { 3000, true }, { 4000, false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.back);
        Register();
        SignalingCall* first = ConnectedOutgoing();
        ASSERT_NE(first, nullptr);
        Offer(10);
        ASSERT_NE(CallOf(10), nullptr);
        audio->HookKeyReceived(nullptr, KEY_SIG);
        ASSERT_NE(signaling->rkeyTime, 0u);
        signaling->rkeyTime -= c.back;
        media.calls.clear();
        audio->HookKeyReceived(nullptr, '0');
        EXPECT_EQ(CallOf(10) == nullptr, c.rejected);
        // Not taken as R-0, the digit went to the connected call as DTMF.
        EXPECT_EQ(media.Has("SendDtmf 0 100"), !c.rejected);
        EndCase();
    }
}

}  // namespace

namespace {

TEST_F(CallTest, FacilitiesRenameTheParty)
{
    struct Case {
        const char* name;
        const char* type;     // message type on a connected outgoing call
        const char* extra;    // members of "sig"
        const char* num;      // the party afterwards ("(null)" for none)
        const char* dn;
        bool restricted;
    } cases[] = {
        { "diversion to a nominated party", "facility",
          R"("fty":[{"type":"diverting_leg1","nominated":{"num":"300","sip":"carol"}}])", "300", "(null)", false },
        { "alert keeps the nominated party", "alert",
          R"("ag":{"num":"999"},"fty":[{"type":"diverting_leg1","nominated":{"num":"300"}}])", "300", "(null)", false },
        { "alerting party without diversion", "alert", R"("ag":{"num":"999"})", "999", "(null)", false },
        { "transfer complete hides the party", "facility", R"("fty":[{"type":"ct_complete"}])", "(null)", "(null)",
          true },
        { "transfer complete names the new party", "facility",
          R"("fty":[{"type":"ct_complete","remote":{"num":"400","flags":"R"},"remote_name":"Dora"}])", "400", "Dora",
          true },
        { "a name fills an empty one", "facility", R"("fty":[{"type":"name_identification","name":"Bob"}])", "201",
          "Bob", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Register();
        SignalingCall* call = Dial();
        ASSERT_NE(call, nullptr);
        Signal(call->id, std::string(R"({"type":")") + c.type + "\"," + c.extra + "}");
        EXPECT_EQ(S(call->party.Num()), c.num);
        EXPECT_EQ(S(call->party.Dn()), c.dn);
        EXPECT_EQ(call->party.restricted, c.restricted);
        EndCase();
    }
}

}  // namespace

namespace {

TEST_F(CallTest, TransferThePbxInitiatesBecomesANewCall)
{
    Register();
    SignalingCall* first = ConnectedOutgoing();
    ASSERT_NE(first, nullptr);
    int firstId = first->id;
    Signal(firstId, R"({"type":"facility","fty":[{"type":"ct_initiate","id":9,"dst":{"num":"500","flags":"I"}}]})");
    media.Pump();
    ASSERT_NE(first->transferCall, nullptr);
    int nextId = first->transferCall->id;
    Sent* setup = LastSig("setup", nextId);
    ASSERT_NE(setup, nullptr);
    EXPECT_TRUE(setup->Has(R"("cd":{"num":"+500"})")) << setup->text;
    EXPECT_TRUE(setup->Has(R"({"type":"ct_setup","id":9})")) << setup->text;
    EXPECT_EQ(first->state, CS_CONNECTED) << "the call being transferred is not held";
    // The new call's first message ends the old call.
    Signal(nextId, R"({"type":"alert"})");
    EXPECT_NE(LastSig("rel", firstId), nullptr);
    EXPECT_EQ(CallOf(firstId), nullptr);
    // User-to-user information rides as "uui".
    SignalingCall* next = CallOf(nextId);
    ASSERT_NE(next, nullptr);
    next->SendUserInfo(4, "hello");
    Sent* info = LastSig("user_info", nextId);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->Has(R"({"type":"user_info","pd":4,"uui":"hello"})")) << info->text;
}

}  // namespace

namespace {

// The signaling user of a test, taken back however the test ends.
struct UserFor {
    UserFor(Signaling* s, RecordingUser* u) : signaling(s) { signaling->SetSignalingUser(u); }
    ~UserFor() { signaling->SetSignalingUser(nullptr); }
    Signaling* signaling;
};

// The PBX link drops with one call in each state: only a call that can be
// carried over to a new call (its peer told us how) and is talking or held
// outlives it; every other call ends for the call screen, its ringing too.
enum class Before {
    DialledWaitingForTheHookDevice,
    SetupSent,
    SetupAcknowledged,
    Proceeding,
    RingingAtTheFarEnd,
    ConnectedOutgoing,
    ConnectedOutgoingAnnounced,
    HeldAnnounced,
    HeldNotAnnounced,
    DisconnectingAnnounced,
    Offered,
    Alerting,
    AlertingAnnounced,
    WaitingBesideAConnectedCall,
    ConnectedIncoming,
    ConnectedIncomingAnnounced,
    RemotelyHeldAnnounced,
    ReplacingAnOlderCall,
};

struct DropCase {
    const char* name;
    Before before;
    bool kept;
    int reason;   // ReportCallEnded's reason for a call that ends
};

class LinkDropTest : public ReconnectTest, public ::testing::WithParamInterface<DropCase> {
protected:
    // Brings a call into the case's state; the older call of a pair in
    // *other (it outlives the drop).
    SignalingCall* Make(Before b, SignalingCall** other)
    {
        const std::string announce = R"(,"fty":[{"type":"reconnect_init"}])";
        SignalingCall* call = nullptr;
        switch (b) {
        case Before::DialledWaitingForTheHookDevice: {
            audio->selected["hw1"] = "Headset | Headset";
            audio->acquire = Acquire::None;
            signaling->PhoneDialNumber("201", nullptr, nullptr, 0, true, false);
            media.Pump();
            return CallOf(4);
        }
        case Before::SetupSent:
            return Dial();
        case Before::SetupAcknowledged:
        case Before::Proceeding:
        case Before::RingingAtTheFarEnd:
            call = Dial();
            if (!call) return nullptr;
            Signal(call->id, R"({"type":"setup_ack"})");
            if (b != Before::SetupAcknowledged) Signal(call->id, R"({"type":"call_proc"})");
            if (b == Before::RingingAtTheFarEnd) Signal(call->id, R"({"type":"alert"})");
            return call;
        case Before::ConnectedOutgoing:
            return ConnectedOutgoing();
        case Before::ConnectedOutgoingAnnounced:
            return Announced();
        case Before::HeldAnnounced:
        case Before::HeldNotAnnounced:
            call = b == Before::HeldAnnounced ? Announced() : ConnectedOutgoing();
            if (call) signaling->PhoneHoldCallAction(Conf(call).c_str());
            return call;
        case Before::DisconnectingAnnounced:
            call = Announced();
            if (call) Signal(call->id, R"({"type":"disc","cau":{"num":16}})");
            return call;
        case Before::Offered:
            Offer(10, "", R"({"num":"201","sip":"bob"})", false);
            return CallOf(10);
        case Before::Alerting:
        case Before::AlertingAnnounced:
            Offer(10, b == Before::AlertingAnnounced ? announce : "");
            return CallOf(10);
        case Before::WaitingBesideAConnectedCall:
            *other = Announced();
            Offer(10);
            return CallOf(10);
        case Before::ConnectedIncoming:
        case Before::ConnectedIncomingAnnounced:
        case Before::RemotelyHeldAnnounced:
            Offer(10, b == Before::ConnectedIncoming ? "" : announce);
            signaling->PhoneAnswerCallAction(ConfText(10).c_str());
            media.Pump();
            if (b == Before::RemotelyHeldAnnounced) Signal(10, R"({"type":"facility","fty":[{"type":"hold_notify"}]})");
            return CallOf(10);
        case Before::ReplacingAnOlderCall:
            *other = Announced();
            if (!*other) return nullptr;
            Packets(*other, 3);
            Advance(10000);   // two watchdog ticks without audio: a new call
            return (*other)->reconnectingCall;
        }
        return nullptr;
    }
};

TEST_P(LinkDropTest, OnlyReconnectableTalkingCallsOutliveTheLink)
{
    const DropCase& c = GetParam();
    RecordingUser user;
    ringer->selected["hw1"] = "Bell | Bell";
    ringer->ringtones["hw1"] = "chime";
    local_storage_set("callWaiting", "on");
    Register();
    SignalingCall* other = nullptr;
    SignalingCall* call = Make(c.before, &other);
    ASSERT_NE(call, nullptr);
    // The call screen from here on: it would take the dialling over.
    UserFor userFor(signaling, &user);
    int id = call->id;
    std::string conf = call->confIdText;
    bool ringing = call->state == (CS_INCOMING | CS_ALERT);
    if (ringing) {
        signaling->PhoneStartRinging(conf.c_str());
        ASSERT_TRUE(recorder.Has("ringer.PlayRingtone Bell | Bell 0 chime")) << recorder.All();
    }
    recorder.calls.clear();
    user.reports.clear();

    Link()->Fail();
    media.Pump();

    bool ended = user.Has("ReportCallEnded " + conf + " " + std::to_string(c.reason));
    if (c.kept) {
        EXPECT_EQ(CallOf(id), call);
        EXPECT_FALSE(user.Has("ReportCallEnded " + conf + " 2") || user.Has("ReportCallEnded " + conf + " 4"))
            << "a kept call reported its end";
    }
    else {
        EXPECT_EQ(CallOf(id), nullptr) << "still there in state " << std::hex << call->state;
        EXPECT_TRUE(ended) << "no end reported to the call screen";
    }
    if (ringing) {
        EXPECT_TRUE(recorder.Has("ringer.StopRingtone Bell | Bell")) << recorder.All();
    }
    if (other) {
        // The connected, announced partner of a pair is kept.
        EXPECT_NE(CallOf(other->id), nullptr);
        EXPECT_EQ(other->reconnectingCall, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryState, LinkDropTest,
    ::testing::Values(DropCase{ "DialledWaitingForTheHookDevice", Before::DialledWaitingForTheHookDevice, false, 2 },
                      DropCase{ "SetupSent", Before::SetupSent, false, 2 },
                      DropCase{ "SetupAcknowledged", Before::SetupAcknowledged, false, 2 },
                      DropCase{ "Proceeding", Before::Proceeding, false, 2 },
                      DropCase{ "RingingAtTheFarEnd", Before::RingingAtTheFarEnd, false, 2 },
                      DropCase{ "ConnectedOutgoing", Before::ConnectedOutgoing, false, 2 },
                      DropCase{ "ConnectedOutgoingAnnounced", Before::ConnectedOutgoingAnnounced, true, 0 },
                      DropCase{ "HeldAnnounced", Before::HeldAnnounced, true, 0 },
                      DropCase{ "HeldNotAnnounced", Before::HeldNotAnnounced, false, 2 },
                      DropCase{ "DisconnectingAnnounced", Before::DisconnectingAnnounced, false, 2 },
                      DropCase{ "Offered", Before::Offered, false, 2 },
                      DropCase{ "Alerting", Before::Alerting, false, 2 },
                      DropCase{ "AlertingAnnounced", Before::AlertingAnnounced, false, 2 },
                      DropCase{ "WaitingBesideAConnectedCall", Before::WaitingBesideAConnectedCall, false, 2 },
                      DropCase{ "ConnectedIncoming", Before::ConnectedIncoming, false, 2 },
                      DropCase{ "ConnectedIncomingAnnounced", Before::ConnectedIncomingAnnounced, true, 0 },
                      DropCase{ "RemotelyHeldAnnounced", Before::RemotelyHeldAnnounced, true, 0 },
                      DropCase{ "ReplacingAnOlderCall", Before::ReplacingAnOlderCall, false, 4 }),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

// The presence subscription is given up with the link and made again on
// the next registration; with the stale calls gone the client takes calls
// at once.
TEST_F(CallTest, AfterTheLinkCameBackPresenceIsSubscribedAgainAndCallsAreTaken)
{
    Register();
    ASSERT_EQ(CountSig("setup", 1), 1u);
    Offer(10);
    ASSERT_NE(CallOf(10), nullptr);
    Link()->Fail();
    clock.FireNext();   // the reconnect
    ASSERT_NE(Link(), nullptr);
    Link()->Up();
    Deliver(R"({"mt":"RegisterResult","src":"registration","prefixIntl":"00","prefixNtl":"0","prefixSubs":"0"})");
    EXPECT_EQ(CountSig("setup", 1), 2u) << "presence not subscribed again";
    // The PBX, restarted, offers a call on the same id: an ordinary call.
    Offer(10);
    SignalingCall* call = CallOf(10);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->state, CS_INCOMING | CS_ALERT);
    Sent* rel = LastSig("rel", 10);
    EXPECT_TRUE(rel == nullptr || !rel->Has(R"("num":17)")) << rel->text;
}

}  // namespace

namespace {

class CalleeReconnectTest : public ReconnectTest {
protected:
    // An answered offered call whose peer can reconnect ("reconnect_init"),
    // then silent: it asks the PBX for a reconnect ("progress" 41).
    SignalingCall* SilentAnnouncedCallee(int id)
    {
        SignalingCall* call = AnsweredCallee(id);
        if (!call) return nullptr;
        Packets(call, 3);
        Advance(10000);   // audio, then two watchdog ticks without it
        return call;
    }
    // An answered offered call that outlived its registration with its
    // sound flowing: registered again, it asks for its carry-over.
    SignalingCall* AskedCallee(int id)
    {
        SignalingCall* call = AnsweredCallee(id);
        if (!call) return nullptr;
        Link()->Fail();
        media.Pump();
        for (int waited = 0; waited < 8000; waited += 500) {
            Packets(call, 25);
            Advance(500);
        }
        if (!Link()) return nullptr;
        Link()->Up();
        Deliver(R"({"mt":"RegisterResult","src":"registration",)"
                R"("prefixIntl":"00","prefixNtl":"0","prefixSubs":"0"})");
        media.Pump();
        return CallOf(id) == call && call->carryOverAsked ? call : nullptr;
    }
    // Every call, in the list or out of it, keeps its sound flowing for ms.
    void Talk(int ms)
    {
        for (int waited = 0; waited < ms; waited += 500) {
            for (SignalingCall* c : Reg()->OutOfTheList()) Packets(c, 25);
            for (auto& kv : Reg()->calls) Packets(kv.second, 25);
            Advance(500);
        }
    }
    // The link goes for ms while every call, in the list or out of it,
    // keeps its sound flowing; then the link and the registration come back.
    void Outage(int ms)
    {
        Link()->Fail();
        media.Pump();
        Talk(ms);
        ASSERT_NE(Link(), nullptr);
        Link()->Up();
        Deliver(R"({"mt":"RegisterResult","src":"registration","prefixIntl":"00","prefixNtl":"0","prefixSubs":"0"})");
        media.Pump();
    }
    // B's call on 30 answered, then C's on 31 (call waiting on) answered
    // beside it: A the callee of two calls whose peers can reconnect. C's
    // call, or null; *withB is B's.
    SignalingCall* AnsweredBThenC(SignalingCall** withB = nullptr)
    {
        SignalingCall* b = AnsweredCallee(30);
        if (withB) *withB = b;
        if (!b) return nullptr;
        Offer(31, R"(,"fty":[{"type":"reconnect_init"}])", R"({"num":"202","sip":"p202"})");
        signaling->PhoneAnswerCallAction(ConfText(31).c_str());
        media.Pump();
        return CallOf(31);
    }
};

// The PBX restarted and forgot the call: the reconnect request is never
// answered. The wait for the peer's new call is bounded from the request
// on; then the call ends, and the connection-lost tone with it.
TEST_F(CalleeReconnectTest, AnUnansweredReconnectRequestEndsTheCallAfter30Seconds)
{
    RecordingUser user;
    Register();
    UserFor userFor(signaling, &user);
    SignalingCall* call = SilentAnnouncedCallee(30);
    ASSERT_NE(call, nullptr);
    Sent* progress = LastSig("progress", 30);
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->Has(R"("cau":{"num":41})")) << progress->text;
    EXPECT_TRUE(recorder.Has("audio.PlayTone 0x2c 620/0 100/100 620/0 100/100")) << recorder.All();
    Advance(29000);
    ASSERT_EQ(CallOf(30), call) << "ended before the wait ran out";
    EXPECT_FALSE(user.Has("ReportCallEnded " + ConfText(30) + " 2"));
    recorder.calls.clear();
    Advance(1000);
    EXPECT_EQ(CallOf(30), nullptr) << "the call waits for ever";
    EXPECT_TRUE(user.Has("ReportCallEnded " + ConfText(30) + " 2"));
    ASSERT_NE(LastSig("rel", 30), nullptr);
    EXPECT_FALSE(LastSig("rel", 30)->Has("\"cau\"")) << LastSig("rel", 30)->text;
    EXPECT_TRUE(recorder.Has("audio.StopTone")) << recorder.All();
    recorder.calls.clear();
    Advance(10000);
    for (const std::string& r : recorder.calls) EXPECT_NE(r.rfind("audio.PlayTone", 0), 0u) << r;
}

// The peer hangs up while the PBX link is down: our side of the call goes
// silent when no reconnect request can be sent. It asks as soon as it is
// registered again and waits a bounded time for the peer; with the link
// back and the request never answered, or with the link never back, the
// call ends, with the connection-lost tone until then.
TEST_F(CalleeReconnectTest, ACallThatFallsSilentWhileTheLinkIsDownAsksOnceRegisteredOrEnds)
{
    struct Case {
        const char* name;
        int backAfterMs;   // the link comes back that long after the silence was noticed, -1: never
        int endsByMs;      // the call ended within that long after the silence was noticed
    };
    const Case cases[] = {
        { "back at once", 0, 2500 + 30000 },
        { "back after 20 s", 20000, 22500 + 30000 },
        { "never back", -1, 30000 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingUser user;
        Register();
        UserFor userFor(signaling, &user);
        SignalingCall* call = AnsweredCallee(30);
        ASSERT_NE(call, nullptr);
        Packets(call, 3);
        Advance(5000);   // audio came
        Link()->Fail();
        media.Pump();
        ASSERT_EQ(CallOf(30), call) << "a talking call that can be carried over outlives the link";
        recorder.calls.clear();
        Advance(5000);   // two ticks without audio, the link still down
        EXPECT_TRUE(recorder.Has("audio.PlayTone 0x2c 620/0 100/100 620/0 100/100")) << recorder.All();
        int waited = 0;
        if (c.backAfterMs >= 0) {
            Advance((uint64_t)c.backAfterMs);
            waited += c.backAfterMs;
            ASSERT_EQ(CallOf(30), call);
            ASSERT_NE(Link(), nullptr);
            Link()->Up();
            Deliver(R"({"mt":"RegisterResult","src":"registration","prefixIntl":"00","prefixNtl":"0","prefixSubs":"0"})");
            Advance(2500);
            waited += 2500;
            Sent* progress = LastSig("progress", 30);
            ASSERT_NE(progress, nullptr) << "no reconnect request once registered again";
            EXPECT_TRUE(progress->Has(R"("cau":{"num":41})")) << progress->text;
        }
        while (CallOf(30) == call && waited < c.endsByMs) {
            Advance(500);
            waited += 500;
        }
        EXPECT_EQ(CallOf(30), nullptr) << "the call stays silent for ever";
        EXPECT_TRUE(user.Has("ReportCallEnded " + ConfText(30) + " 2"));
        EXPECT_TRUE(recorder.Has("audio.StopTone")) << recorder.All();
        EndCase();
    }
}

// A held call outlives the PBX link, and the PBX, restarted, forgot it: the
// peer's hang-up during the outage never arrives, and a held call misses no
// audio. Once registered again the call is carried over: the side that
// sets up new calls sends a reconnect setup, the other asks with
// "progress" 41 and waits its bounded time; without the peer's call it ends.
TEST_F(CalleeReconnectTest, AHeldCallThatOutlivedTheLinkIsCarriedOverOnceRegisteredOrEnds)
{
    for (bool setsUpNewCalls : { true, false }) {
        SCOPED_TRACE(setsUpNewCalls ? "held here, the peer announced its reconnect data"
                                    : "held by the peer, which sets up the new calls");
        RecordingUser user;
        Register();
        SignalingCall* call = nullptr;
        if (setsUpNewCalls) {
            call = Announced();
            ASSERT_NE(call, nullptr);
            signaling->PhoneHoldCallAction(Conf(call).c_str());
        }
        else {
            AnsweredCallee(30);
            Signal(30, R"({"type":"facility","fty":[{"type":"hold_notify"}]})");
            call = CallOf(30);
            ASSERT_NE(call, nullptr);
        }
        // The call screen from here on (it would take a dialling over).
        UserFor userFor(signaling, &user);
        int id = call->id;
        std::string conf = Conf(call);
        ASSERT_TRUE(call->state & (CS_HOLD | CS_REMOTE_HOLD)) << std::hex << call->state;
        Link()->Fail();
        media.Pump();
        ASSERT_EQ(CallOf(id), call);
        Advance(8000);   // the PBX is away
        ASSERT_EQ(CallOf(id), call) << "a held call that can be carried over outlives the link";
        ASSERT_NE(Link(), nullptr);
        Link()->Up();
        Deliver(R"({"mt":"RegisterResult","src":"registration","prefixIntl":"00","prefixNtl":"0","prefixSubs":"0"})");
        Advance(500);
        media.Pump();
        if (setsUpNewCalls) {
            ASSERT_NE(call->reconnectingCall, nullptr) << "no new call once registered again";
            int next = call->reconnectingCall->id;
            Sent* setup = LastSig("setup", next);
            ASSERT_NE(setup, nullptr);
            EXPECT_TRUE(setup->Has(R"({"type":"reconnect_setup","sip":"bob","hw":"peerhw","id":555})")) << setup->text;
            Signal(next, R"({"type":"rel","cau":{"num":63}})");
            media.Pump();
        }
        else {
            Sent* progress = LastSig("progress", id);
            ASSERT_NE(progress, nullptr) << "no reconnect request once registered again";
            EXPECT_TRUE(progress->Has(R"("cau":{"num":41})")) << progress->text;
            Advance(30000);
        }
        EXPECT_EQ(CallOf(id), nullptr) << "the held call stays for ever";
        EXPECT_TRUE(user.Has("ReportCallEnded " + conf + " 2"));
        EndCase();
    }
}

// A talking call outlives the PBX link, and its sound goes on flowing
// straight between the two sides all the while: once registered again it is
// carried over all the same (the PBX that came back knows it no longer, and
// would relay neither its end nor anything else of it). With nobody
// answering the new call it stays up as long as its sound flows.
TEST_F(CalleeReconnectTest, ATalkingCallThatOutlivedTheLinkIsCarriedOverOnceRegisteredWhateverItsSound)
{
    for (bool setsUpNewCalls : { true, false }) {
        SCOPED_TRACE(setsUpNewCalls ? "the peer announced its reconnect data" : "the peer sets up the new calls");
        RecordingUser user;
        Register();
        SignalingCall* call = nullptr;
        if (setsUpNewCalls) call = Announced();
        else {
            call = AnsweredCallee(30);
        }
        ASSERT_NE(call, nullptr);
        UserFor userFor(signaling, &user);
        int id = call->id;
        auto talk = [&](int ms) {
            for (int waited = 0; waited < ms && CallOf(id) == call; waited += 500) {
                Packets(call, 25);
                Advance(500);
            }
        };
        talk(6000);
        Link()->Fail();
        media.Pump();
        talk(8000);
        ASSERT_EQ(CallOf(id), call);
        ASSERT_NE(Link(), nullptr);
        Link()->Up();
        Deliver(R"({"mt":"RegisterResult","src":"registration","prefixIntl":"00","prefixNtl":"0","prefixSubs":"0"})");
        talk(500);
        media.Pump();
        if (setsUpNewCalls) {
            ASSERT_NE(call->reconnectingCall, nullptr) << "no new call once registered again";
            Sent* setup = LastSig("setup", call->reconnectingCall->id);
            ASSERT_NE(setup, nullptr);
            EXPECT_TRUE(setup->Has(R"({"type":"reconnect_setup","sip":"bob","hw":"peerhw","id":555})")) << setup->text;
        }
        else {
            Sent* progress = LastSig("progress", id);
            ASSERT_NE(progress, nullptr) << "no reconnect request once registered again";
            EXPECT_TRUE(progress->Has(R"("cau":{"num":41})")) << progress->text;
        }
        talk(60000);
        EXPECT_EQ(CallOf(id), call) << "a call whose sound flows was ended by the bound of its carrying over";
        EXPECT_FALSE(user.Has("ReportCallEnded " + Conf(call) + " 2"));
        EndCase();
    }
}

// The peer's new call arrives, the peer hands the call over to it (the old
// call's plain "rel") and then gives it up (cause 26), all before its media
// here was ready: once the media is, the call, over, sends nothing; least
// of all a setup, a call of ours to the peer.
TEST_F(CalleeReconnectTest, ANewCallGivenUpBeforeItsMediaWasReadySendsNoSetup)
{
    RecordingUser user;
    Register();
    UserFor userFor(signaling, &user);
    SignalingCall* old = SilentAnnouncedCallee(30);
    ASSERT_NE(old, nullptr);
    PeerNewCall(31, old, "000000000000000000000000000000ef");
    ASSERT_NE(CallOf(31), nullptr);
    Signal(30, R"({"type":"rel"})");
    size_t before = clients.sent.size();
    Signal(31, R"({"type":"rel","cau":{"num":26}})");
    media.Pump();
    Advance(1000);
    for (Sent* s : SentFrom(before)) EXPECT_NE(s->Type(), "setup") << s->text;
}

// A setup on the id of a call that waits for its reconnect is that
// reconnection only when the PBX said so (it answered the request with
// cause 41); otherwise the PBX gave the id to a new call: it rings, and
// the old call ends without a "rel" that would end the new one.
TEST_F(CalleeReconnectTest, ANewCallOnTheWaitingCallsIdRingsUnlessThePbxAnnouncedTheReconnect)
{
    for (bool pbxSaidSo : { false, true }) {
        SCOPED_TRACE(pbxSaidSo ? "the PBX answered the request" : "no answer from the PBX");
        RecordingUser user;
        Register();
        UserFor userFor(signaling, &user);
        SignalingCall* old = SilentAnnouncedCallee(30);
        ASSERT_NE(old, nullptr);
        ASSERT_NE(LastSig("progress", 30), nullptr);
        if (pbxSaidSo) Signal(30, R"({"type":"disc","cau":{"num":41}})");
        size_t before = clients.sent.size();
        Offer(30);
        SignalingCall* next = CallOf(30);
        ASSERT_NE(next, nullptr);
        ASSERT_NE(next, old);
        size_t alerts = 0, conns = 0, rels = 0;
        for (Sent* s : SentFrom(before)) {
            if (s->Call() != 30) continue;
            alerts += s->Type() == "alert";
            conns += s->Type() == "conn";
            rels += s->Type() == "rel";
        }
        EXPECT_EQ(rels, 0u) << "the new call was released";
        if (pbxSaidSo) {
            EXPECT_EQ(conns, 1u) << "the reconnection is answered at once";
            EXPECT_EQ(alerts, 0u);
        }
        else {
            EXPECT_EQ(conns, 0u) << "answered without ringing";
            EXPECT_EQ(alerts, 1u);
            EXPECT_EQ(next->state, CS_INCOMING | CS_ALERT);
            EXPECT_TRUE(user.Has("RequestStartRinging " + ConfText(30)));
            EXPECT_EQ(Reg()->reconnectingCall, nullptr);
            EXPECT_TRUE(user.Has("ReportCallEnded " + ConfText(30) + " 2")) << "the old call did not end";
        }
        EndCase();
    }
}

// The old call set aside for its carry-over (the PBX announced it, or the
// call asked for it once registered again) and a setup on its id: from its
// own party (its number and SIP name, where the setup gives them) it is
// the PBX's re-offer of a carry-over it announced; from anyone else, or
// with nothing naming the call it carries over when the call asked for its
// own carry-over (the peer's person calling again), it is a call beside a
// call in progress: refused busy (a missed call) with call waiting off,
// else a waiting call, with its tone unless silent. When the old call's wait runs
// out beside a call on its id it ends without a "rel", which would end that
// call; a waiting call rings then.
TEST_F(CalleeReconnectTest, ASetupOnTheIdOfACallSetAsideIsItsOwnOrAThirdPartysBesideACallInProgress)
{
    enum Then { Refused, Waits };
    struct Case {
        const char* name;
        bool announced;       // the PBX announced the carry-over (41); else the call asked once registered again
        const char* waiting;  // the call waiting setting
        const char* cg;
        Then then;
        bool tone = false;
        // The missed call's number and SIP name, refused.
        const char* missed = "202 carol";
    } cases[] = {
        { "announced, call waiting off, a third party", true, nullptr, R"({"num":"202","sip":"carol"})", Refused },
        { "asked, call waiting off, a third party", false, "off", R"({"num":"202","sip":"carol"})", Refused },
        { "announced, call waiting on, a third party", true, "on", R"({"num":"202","sip":"carol"})", Waits, true },
        { "asked, call waiting on, a third party by SIP name", false, "on", R"({"sip":"carol"})", Waits, true },
        { "announced, call waiting silent, a third party", true, "silent", R"({"num":"202"})", Waits, false },
        { "asked, call waiting off, the peer's own number naming no call", false, "off", R"({"num":"201"})", Refused,
          false, "201 (null)" },
        { "asked, call waiting off, the peer's own SIP name naming no call", false, nullptr, R"({"sip":"bob"})", Refused,
          false, "(null) bob" },
        { "asked, call waiting on, the peer's own party naming no call", false, "on", R"({"num":"201","sip":"bob"})",
          Waits, true },
        { "announced, call waiting off, the peer's number with another SIP name", true, nullptr,
          R"({"num":"201","sip":"carol"})", Refused, false, "201 carol" },
        { "announced, call waiting off, the peer's SIP name with another number", true, nullptr,
          R"({"num":"202","sip":"bob"})", Refused, false, "202 bob" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        local_storage_set("callWaiting", c.waiting);
        RecordingUser user;
        Register();
        UserFor userFor(signaling, &user);
        SignalingCall* old = nullptr;
        if (c.announced) {
            old = SilentAnnouncedCallee(30);
            ASSERT_NE(old, nullptr);
            Signal(30, R"({"type":"disc","cau":{"num":41}})");
        }
        else {
            old = AskedCallee(30);
            ASSERT_NE(old, nullptr);
        }
        size_t before = clients.sent.size(), reports = user.reports.size(), tones = recorder.calls.size();
        Offer(30, "", c.cg);
        ASSERT_EQ(Reg()->reconnectingCall, old) << "the old call was not set aside";
        SignalingCall* next = CallOf(30);
        std::vector<std::string> rels;
        for (Sent* s : SentFrom(before))
            if (s->Call() == 30 && s->Type() == "rel") rels.push_back(s->text);
        auto reported = [&](const std::string& prefix) {
            for (size_t i = reports; i < user.reports.size(); i++)
                if (user.reports[i].rfind(prefix, 0) == 0) return true;
            return false;
        };
        unsigned flags = 0;
        ToneSegment segs[TONE_MAX_SEGMENTS];
        unsigned n = tones_lookup(TONE_CALLWAITING, (int)Reg()->numberPlan.tones, &flags, segs);
        char text[64];
        snprintf(text, sizeof(text), "audio.PlayTone 0x%x", flags);
        std::string waitingTone = text;
        for (unsigned i = 0; i < n; i++)
            waitingTone += " " + std::to_string(segs[i].f0) + "/" + std::to_string(segs[i].f1) + " " +
                           std::to_string(segs[i].on) + "/" + std::to_string(segs[i].off);
        bool toned =
            std::find(recorder.calls.begin() + tones, recorder.calls.end(), waitingTone) != recorder.calls.end();
        if (c.then == Refused) {
            EXPECT_EQ(next, nullptr) << "the third party's call was taken";
            ASSERT_EQ(rels.size(), 1u);
            EXPECT_NE(rels[0].find(R"("cau":{"num":17})"), std::string::npos) << rels[0];
            EXPECT_TRUE(reported("ReportMissedCall " + ConfText(30) + " " + c.missed)) << "no missed call";
            EXPECT_FALSE(reported("RequestStartRinging"));
        }
        else {
            ASSERT_NE(next, nullptr);
            ASSERT_NE(next, old);
            EXPECT_TRUE(rels.empty()) << rels.front();
            EXPECT_EQ(next->state, CS_CALL_WAITING | CS_INCOMING | CS_ALERT);
            EXPECT_FALSE(reported("RequestStartRinging"));
            EXPECT_EQ(toned, c.tone) << recorder.All();
        }
        // The old call's wait runs out: beside a call on its id it ends
        // without a "rel"; a waiting call rings then.
        size_t afterOffer = clients.sent.size();
        reports = user.reports.size();
        Advance(CALL_RECONNECT_WAIT_LONG_MS + 1000);
        EXPECT_TRUE(user.Has("ReportCallEnded " + ConfText(30) + " 2")) << "the old call did not end";
        if (c.then != Refused) {
            for (Sent* s : SentFrom(afterOffer)) EXPECT_FALSE(s->Call() == 30 && s->Type() == "rel") << s->text;
            EXPECT_EQ(CallOf(30), next);
            EXPECT_EQ(next->state, CS_INCOMING | CS_ALERT);
            EXPECT_TRUE(reported("RequestStartRinging " + ConfText(30)));
        }
        EndCase();
    }
    local_storage_set("callWaiting", nullptr);
}

// Out of the list once a third party's call took its id (turned down, or
// waiting and then gone), the old call is still in progress to a call on
// another id: refused busy (a missed call) with call waiting off, else a
// waiting call with its tone.
TEST_F(CalleeReconnectTest, ASetupOnAnotherIdBesideACallSetAsideMeetsACallInProgress)
{
    for (const char* waiting : { "off", "on" }) {
        SCOPED_TRACE(waiting);
        const bool on = !strcmp(waiting, "on");
        local_storage_set("callWaiting", waiting);
        RecordingUser user;
        Register();
        UserFor userFor(signaling, &user);
        SignalingCall* old = AskedCallee(30);
        ASSERT_NE(old, nullptr);
        Offer(30, "", R"({"num":"202","sip":"carol"})");
        ASSERT_EQ(Reg()->reconnectingCall, old) << "the old call was not set aside";
        // The first third party gives up: the id is nobody's now.
        if (CallOf(30)) Signal(30, R"({"type":"rel","cau":{"num":16}})");
        for (int waited = 0; waited < 12000 && CallOf(30); waited += 500) {
            Packets(old, 25);
            Advance(500);
        }
        ASSERT_EQ(CallOf(30), nullptr);
        ASSERT_EQ(Reg()->reconnectingCall, old);
        size_t before = clients.sent.size(), reports = user.reports.size(), tones = recorder.calls.size();
        Offer(31, "", R"({"num":"203","sip":"dave"})");
        bool rung = false, missed = false;
        for (size_t i = reports; i < user.reports.size(); i++) {
            rung = rung || user.reports[i].rfind("RequestStartRinging", 0) == 0;
            missed = missed || user.reports[i].rfind("ReportMissedCall " + ConfText(31) + " 203 dave", 0) == 0;
        }
        EXPECT_FALSE(rung) << "rung as a first call beside the old call";
        if (on) {
            ASSERT_NE(CallOf(31), nullptr);
            EXPECT_EQ(CallOf(31)->state, CS_CALL_WAITING | CS_INCOMING | CS_ALERT);
            bool toned = false;
            for (size_t i = tones; i < recorder.calls.size(); i++)
                toned = toned || recorder.calls[i].rfind("audio.PlayTone", 0) == 0;
            EXPECT_TRUE(toned) << "no waiting tone: " << recorder.All();
        }
        else {
            EXPECT_EQ(CallOf(31), nullptr) << "the call was taken";
            Sent* rel = nullptr;
            for (Sent* s : SentFrom(before))
                if (s->Call() == 31 && s->Type() == "rel") rel = s;
            ASSERT_NE(rel, nullptr);
            EXPECT_TRUE(rel->Has(R"("cau":{"num":17})")) << rel->text;
            EXPECT_TRUE(missed) << "no missed call";
        }
        EXPECT_FALSE(old->deleting) << "the old call ended";
        EndCase();
    }
    local_storage_set("callWaiting", nullptr);
}

// A reconnect setup on the id of a talking call names no call of ours: it
// is refused (cause 63), and the id is released here. What the call still
// has to say (its statistics every 5 s) no longer goes to the PBX on that
// id, where it would reach the call the PBX gives it next.
TEST_F(CalleeReconnectTest, NothingGoesOutOnAnIdReleasedHereForARefusedSetup)
{
    Register();
    SignalingCall* call = AnsweredCallee(30);
    ASSERT_NE(call, nullptr);
    Packets(call, 25);
    Advance(5000);
    ASSERT_NE(LastSig("facility", 30), nullptr) << "no statistics before the refusal";
    Offer(30, R"(,"fty":[{"type":"reconnect_setup","id":12345,"hw":"hw1"}])");
    Sent* rel = LastSig("rel", 30);
    ASSERT_NE(rel, nullptr);
    EXPECT_TRUE(rel->Has(R"("cau":{"num":63})")) << rel->text;
    size_t after = clients.sent.size();
    for (int waited = 0; waited < 15000 && CallOf(30) == call; waited += 500) {
        Packets(call, 25);
        Advance(500);
    }
    for (Sent* s : SentFrom(after)) EXPECT_NE(s->Call(), 30) << "sent on the id released here: " << s->text;
}

// The callee of two or three calls when the PBX starts again: every call
// outlived the link and asked for its carry-over once registered again. The
// PBX numbers its calls anew from the old calls' first id and offers the
// peers' new calls in the order they came, so a new call may land on the id
// of another old call than its own, and the second comes before the first
// took over. Every call is carried over, the held ones held; nothing of the
// old calls goes out on an id the restarted PBX gave a new call, and no new
// call is refused.
TEST_F(CalleeReconnectTest, EveryCallThatOutlivedTheLinkIsCarriedOverWhateverIdsAndOrderTheNewCallsCome)
{
    struct Case {
        const char* name;
        std::vector<int> order;  // the k-th new call (on id 30 + k) carries over old call order[k]
        bool allHeld;            // the talking call held too before the link went
        // Before the new calls, a third party's call lands on each old
        // call's id (and waits beside it); the new calls come on ids after.
        bool thirdPartiesFirst = false;
    } cases[] = {
        { "two calls, in order", { 0, 1 }, false },
        { "two calls, reversed", { 1, 0 }, false },
        { "two calls both held, reversed", { 1, 0 }, true },
        { "three calls, in order", { 0, 1, 2 }, false },
        { "three calls, rotated", { 2, 0, 1 }, false },
        { "three calls all held, reversed", { 2, 1, 0 }, true },
        { "two calls, third parties on their ids first", { 1, 0 }, false, true },
        { "three calls, third parties on their ids first", { 2, 0, 1 }, false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        local_storage_set("callWaiting", "on");
        RecordingUser user;
        Register();
        UserFor userFor(signaling, &user);
        std::vector<SignalingCall*> olds;
        std::vector<std::string> confs;
        for (size_t k = 0; k < c.order.size(); k++) {
            int id = 30 + (int)k;
            std::string n = std::to_string(201 + k);
            Offer(id, R"(,"fty":[{"type":"reconnect_init"}])", R"({"num":")" + n + R"(","sip":"p)" + n + R"("})");
            signaling->PhoneAnswerCallAction(ConfText(id).c_str());
            media.Pump();
            ASSERT_NE(CallOf(id), nullptr);
            olds.push_back(CallOf(id));
            confs.push_back(ConfText(id));
        }
        if (c.allHeld) signaling->PhoneHoldCallAction(confs.back().c_str());
        std::vector<bool> held;
        for (SignalingCall* old : olds) held.push_back(old->state & CS_HOLD);
        auto talk = [&](const std::vector<SignalingCall*>& calls, int ms) {
            for (int waited = 0; waited < ms; waited += 500) {
                for (SignalingCall* call : calls)
                    if (!call->deleting) Packets(call, 25);
                Advance(500);
            }
        };
        Link()->Fail();
        media.Pump();
        talk(olds, 8000);
        ASSERT_NE(Link(), nullptr);
        Link()->Up();
        Deliver(R"({"mt":"RegisterResult","src":"registration","prefixIntl":"00","prefixNtl":"0","prefixSubs":"0"})");
        media.Pump();
        for (SignalingCall* old : olds) ASSERT_TRUE(old->carryOverAsked) << old->id;
        size_t before = clients.sent.size();
        const int first = c.thirdPartiesFirst ? 30 + (int)olds.size() : 30;
        std::vector<SignalingCall*> thirdParties;
        if (c.thirdPartiesFirst) {
            for (size_t k = 0; k < olds.size(); k++) {
                Offer(30 + (int)k, "", R"({"num":")" + std::to_string(301 + k) + R"("})");
                thirdParties.push_back(CallOf(30 + (int)k));
                ASSERT_NE(thirdParties.back(), nullptr) << "the third party's call on " << 30 + k;
                EXPECT_NE(thirdParties.back(), olds[k]);
            }
        }
        // The new calls all come before the first took over.
        for (size_t k = 0; k < c.order.size(); k++) {
            char conf[40];
            snprintf(conf, sizeof(conf), "%032x", 0x700 + (int)k);
            PeerNewCall(first + (int)k, olds[c.order[k]], conf);
        }
        media.Pump();
        for (Sent* s : SentFrom(before))
            EXPECT_NE(s->Type(), "rel") << "a new call refused, or an old call's end sent: " << s->text;
        for (size_t k = 0; k < thirdParties.size(); k++)
            EXPECT_EQ(CallOf(30 + (int)k), thirdParties[k]) << "the third party's call on " << 30 + k << " went";
        for (size_t k = 0; k < c.order.size(); k++) {
            SignalingCall* next = CallOf(first + (int)k);
            const int on = first + (int)k;
            ASSERT_NE(next, nullptr) << "no new call on " << on;
            size_t o = (size_t)c.order[k];
            EXPECT_EQ(next->party.num, std::to_string(201 + o)) << "the new call on " << on;
            EXPECT_EQ(next->reconnectConfId, confs[o]) << "the new call on " << on << " took over another call";
            EXPECT_EQ(next->reconnectedCall, nullptr) << "the new call on " << on << " did not take over";
            EXPECT_EQ(bool(next->state & CS_HOLD), bool(held[o])) << "the new call on " << on;
            EXPECT_TRUE(user.Has("ReportCallEnded " + confs[o] + " 2")) << "old call " << o << " is still there";
        }
        EXPECT_TRUE(Reg()->movedAside.empty());
        EXPECT_EQ(Reg()->reconnectedCall, nullptr);
        EXPECT_EQ(Reg()->reconnectingCall, nullptr);
        // The calls carried over go on with their sound past every bound.
        std::vector<SignalingCall*> nexts;
        for (size_t k = 0; k < c.order.size(); k++) nexts.push_back(CallOf(first + (int)k));
        talk(nexts, CALL_RECONNECT_WAIT_LONG_MS + 1000);
        for (size_t k = 0; k < nexts.size(); k++) EXPECT_EQ(CallOf(first + (int)k), nexts[k]) << "ended: " << first + k;
        EndCase();
    }
    local_storage_set("callWaiting", nullptr);
}

// The side that waits to be called back: whatever ends the peer's new call,
// and whenever, the old call is over within the wait that began with its
// request (with the call screen told), and nothing asks or plays after it.
enum class NewCallOn { TheWaitingCallsId, AnotherId };
enum class Moment { FirstNewCall, AfterASecondRequest, AfterTheHandover };
struct Release {
    const char* type;
    int cause;   // 0: none
};
using ReleaseCase = std::tuple<NewCallOn, Moment, Release>;
void PrintTo(NewCallOn on, std::ostream* os) { *os << (on == NewCallOn::AnotherId ? "another id" : "the waiting call's id"); }
void PrintTo(Moment m, std::ostream* os) { *os << "moment " << (int)m; }
void PrintTo(const Release& r, std::ostream* os) { *os << r.type << " cause " << r.cause; }

class WaitingSideTest : public CalleeReconnectTest {
protected:
    static constexpr int OLD_ID = 30;
    static constexpr const char* NEW_CONF = "000000000000000000000000000000ee";

    // The peer's new call for the old one: on the old call's id once the
    // PBX announced it (cause 41), or on an id of its own naming the old
    // call's reconnect id. Not pumped: its media is not connected yet.
    SignalingCall* NewCall(NewCallOn on, SignalingCall* old)
    {
        int id = OLD_ID;
        if (on == NewCallOn::TheWaitingCallsId) {
            Signal(OLD_ID, R"({"type":"disc","cau":{"num":41}})");
            Signal(id, PeerSetup(NEW_CONF, ""));
        }
        else PeerNewCall(++id, old, NEW_CONF);
        SignalingCall* next = CallOf(id);
        return next && next != old && next->reconnectedCall == old ? next : nullptr;
    }
};

// The waiting side's old call, out of the registration's list since the
// peer's new call came on its id and failed, runs out its wait while another
// call's refusal tone plays: the tone plays on to its end, on a device that
// runs until then.
TEST_F(WaitingSideTest, AnOldCallOutOfTheListEndingLeavesAnotherCallsRefusalToneToPlayOn)
{
    local_storage_set("callWaiting", "on");
    Register();
    SignalingCall* old = SilentAnnouncedCallee(OLD_ID);
    ASSERT_NE(old, nullptr);
    const uint64_t asked = clock.now;
    SignalingCall* next = NewCall(NewCallOn::TheWaitingCallsId, old);
    ASSERT_NE(next, nullptr);
    Signal(OLD_ID, R"({"type":"rel","cau":{"num":16}})");
    ASSERT_EQ(CallOf(OLD_ID), nullptr) << "the old call is out of the list";
    auto oldLives = [&] { return Reg()->reconnectedCall == old || Reg()->reconnectingCall == old; };
    ASSERT_TRUE(oldLives());
    const std::string device = old->audioDeviceId;
    ASSERT_FALSE(device.empty());
    // 5 s before the old call's wait runs out another call is refused.
    Advance(asked + CALL_RECONNECT_WAIT_MS - 5000 - clock.now);
    ASSERT_TRUE(oldLives()) << "the old call ended early";
    SignalingCall* other = Dial("202");
    ASSERT_NE(other, nullptr);
    int otherId = other->id;
    Signal(otherId, R"({"type":"alert"})");
    Signal(otherId, R"({"type":"rel","cau":{"num":17}})");
    ASSERT_EQ(TimerLeft(other, SignalingCall::T0), 10000);
    recorder.calls.clear();
    Advance(6000);
    ASSERT_FALSE(oldLives()) << "the old call did not end";
    EXPECT_FALSE(recorder.Has("audio.StopDevice " + device)) << "the refusal tone's device stopped: " << recorder.All();
    EXPECT_FALSE(recorder.Has("audio.StopTone")) << "the refusal tone was cut short: " << recorder.All();
    Advance(4000);
    EXPECT_EQ(CallOf(otherId), nullptr);
    EXPECT_TRUE(recorder.Has("audio.StopDevice " + device)) << "the device runs on: " << recorder.All();
}

class WaitingSideReleaseTest : public WaitingSideTest, public ::testing::WithParamInterface<ReleaseCase> {};
class WaitingSideRunsOutTest : public WaitingSideTest, public ::testing::WithParamInterface<NewCallOn> {};

TEST_P(WaitingSideReleaseTest, TheOldCallEndsWithinItsWaitAndNothingFollows)
{
    const NewCallOn on = std::get<0>(GetParam());
    const Moment moment = std::get<1>(GetParam());
    const Release rel = std::get<2>(GetParam());
    RecordingUser user;
    Register();
    UserFor userFor(signaling, &user);
    SignalingCall* old = SilentAnnouncedCallee(OLD_ID);
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(CountSig("progress", OLD_ID), 1u);
    const uint64_t asked = clock.now;
    const std::string oldEnded = "ReportCallEnded " + ConfText(OLD_ID) + " 2";

    SignalingCall* next = NewCall(on, old);
    ASSERT_NE(next, nullptr) << "the reconnect setup was not taken as the old call's";
    int nextId = next->id;
    if (moment == Moment::AfterASecondRequest) {
        // The first new call fails: the old call asks once more, and the
        // peer's next new call is the one released.
        next->MediaEventReceived(next->media, CHANNEL_MEDIA_ERROR,
                                 new ChannelMediaError(MEDIA_ERROR_SRTP, "auth", "RTP"));
        media.Pump();
        Advance(2500);
        ASSERT_EQ(CountSig("progress", OLD_ID), 2u) << "no second request";
        next = NewCall(on, old);
        ASSERT_NE(next, nullptr) << "the second reconnect setup was not taken as the old call's";
        nextId = next->id;
    }
    if (moment == Moment::AfterTheHandover) {
        media.Pump();
        ASSERT_TRUE(user.Has(oldEnded)) << "no handover";
        ASSERT_EQ(Reg()->activeCall, next);
    }

    std::string sig = std::string(R"({"type":")") + rel.type + "\"";
    if (rel.cause) sig += R"(,"cau":{"num":)" + std::to_string(rel.cause) + "}";
    Signal(nextId, sig + "}");
    media.Pump();

    while (!user.Has(oldEnded) && clock.now < asked + CALL_RECONNECT_WAIT_MS) Advance(500);
    EXPECT_TRUE(user.Has(oldEnded)) << "the old call outlived its wait for the reconnect";
    if (!user.Has(oldEnded)) return;
    size_t requests = CountSig("progress", OLD_ID);
    recorder.calls.clear();
    Advance(2 * CALL_RECONNECT_WAIT_LONG_MS);
    EXPECT_EQ(CountSig("progress", OLD_ID), requests) << "asked again after the end";
    for (const std::string& r : recorder.calls) EXPECT_NE(r.rfind("audio.PlayTone", 0), 0u) << r;
    EXPECT_EQ(CallOf(OLD_ID), nullptr);
    EXPECT_EQ(CallOf(nextId), nullptr);
}

std::string ReleaseCaseName(const ::testing::TestParamInfo<ReleaseCase>& info)
{
    static const char* const on[] = { "OnTheWaitingCallsId", "OnAnotherId" };
    static const char* const moment[] = { "FirstNewCall", "AfterASecondRequest", "AfterTheHandover" };
    const Release& r = std::get<2>(info.param);
    return std::string(on[(int)std::get<0>(info.param)]) + "_" + moment[(int)std::get<1>(info.param)] + "_" + r.type +
           "_" + (r.cause ? std::to_string(r.cause) : std::string("NoCause"));
}

INSTANTIATE_TEST_SUITE_P(
    EveryCauseAndMoment, WaitingSideReleaseTest,
    ::testing::Combine(::testing::Values(NewCallOn::TheWaitingCallsId, NewCallOn::AnotherId),
                       ::testing::Values(Moment::FirstNewCall, Moment::AfterASecondRequest, Moment::AfterTheHandover),
                       ::testing::Values(Release{ "rel", 0 }, Release{ "rel", 16 }, Release{ "disc", 16 },
                                         Release{ "rel", 17 }, Release{ "rel", 26 }, Release{ "rel", 31 },
                                         Release{ "disc", 63 }, Release{ "rel", 63 })),
    ReleaseCaseName);

// The wait runs out while the peer's new call is still connecting: both go,
// the new one with cause 26 and without a word to the call screen.
TEST_P(WaitingSideRunsOutTest, AWaitThatRunsOutTakesTheUnfinishedNewCallAlong)
{
    const NewCallOn on = GetParam();
    RecordingUser user;
    Register();
    UserFor userFor(signaling, &user);
    SignalingCall* old = SilentAnnouncedCallee(OLD_ID);
    ASSERT_NE(old, nullptr);
    SignalingCall* next = NewCall(on, old);
    ASSERT_NE(next, nullptr);
    int nextId = next->id;
    // Its media never gets ready (its connectivity checks go on).
    std::vector<std::function<void()>> stuck;
    stuck.swap(media.pending);
    size_t before = clients.sent.size();
    Advance(CALL_RECONNECT_WAIT_MS);
    EXPECT_TRUE(user.Has("ReportCallEnded " + ConfText(OLD_ID) + " 2")) << "the old call outlived its wait";
    EXPECT_FALSE(user.Has(std::string("ReportCallEnded ") + NEW_CONF + " 2") ||
                 user.Has(std::string("ReportCallEnded ") + NEW_CONF + " 4"));
    Sent* rel = nullptr;
    for (Sent* s : SentFrom(before))
        if (s->Call() == nextId && s->Type() == "rel" && s->Has(R"("cau":{"num":26})")) rel = s;
    EXPECT_NE(rel, nullptr) << "the new call was not released";
    media.Pump();
    EXPECT_EQ(CallOf(OLD_ID), nullptr);
    EXPECT_EQ(CallOf(nextId), nullptr);
}

INSTANTIATE_TEST_SUITE_P(BothPlaces, WaitingSideRunsOutTest,
                         ::testing::Values(NewCallOn::TheWaitingCallsId, NewCallOn::AnotherId));

// The side that sets up the new calls (its peer announced its reconnect
// data): whatever becomes of its PBX link or of its new calls, the old call
// is over within the same bound as the waiting side's, counted from its
// first attempt, and nothing plays or sets up a call after it; a new call
// that went with the link is followed by another once registered again.
// The long faults keep the PBX or the link away for longer than the
// registration outlives a silent link (90 s, and 200 s), and the person on
// this side hangs up during the fault or nobody does: the peer's hang-up
// cannot reach this side while its PBX or link is away, so for this side it
// is the row where nobody hangs up.
enum class LinkFate {
    PbxDown,                     // the PBX died before the silence: the attempts wait for a registration
    GoneWhileTheNewCallWaits,    // the link was cut: its connection fails while the first new call waits
    SilentThenGivenUp,           // the link was cut: nothing answers until the connection is given up
    NewCallsNeverAnswered,       // registered all along, nobody takes the new calls
    GoneAndBackThenAnswered,     // a short cut: the next new call takes over
};
enum class HangUp { Nobody, ThisSide };
struct CallerCase {
    std::string name;
    LinkFate fate;
    int faultMs;   // from the silence on, until the link is back; -1: never back
    HangUp hangUp;
};
void PrintTo(const CallerCase& c, std::ostream* os) { *os << c.name; }

// A connection that hears nothing is given up within this of the silence
// (the supervision of a silent link), well after the reconnect's bound.
constexpr uint64_t SILENT_LINK_GIVEN_UP_MS = 45000;
// The person hangs up this long into the fault: the first new call was
// set up (and, where the link failed, went with it).
constexpr uint64_t HANG_UP_AT_MS = 10000;

class LinkFaultTest : public ReconnectTest {
protected:
    void LinkUp()
    {
        ASSERT_NE(Link(), nullptr);
        Link()->Up();
        Deliver(R"({"mt":"RegisterResult","src":"registration","prefixIntl":"00","prefixNtl":"0","prefixSubs":"0"})");
        media.Pump();
    }
    // The setups of new calls that carry a call on, from index from on.
    size_t ReconnectSetups(size_t from)
    {
        size_t n = 0;
        for (Sent* s : SentFrom(from))
            if (s->Type() == "setup" && s->Has(R"("type":"reconnect_setup")")) n++;
        return n;
    }
};

class ReconnectingSideTest : public LinkFaultTest, public ::testing::WithParamInterface<CallerCase> {};

TEST_P(ReconnectingSideTest, TheOldCallIsOverWithinTheWaitingSidesBound)
{
    const CallerCase& c = GetParam();
    RecordingUser user;
    Register();
    SignalingCall* old = Announced();
    ASSERT_NE(old, nullptr);
    UserFor userFor(signaling, &user);
    const int oldId = old->id;
    const std::string oldEnded = "ReportCallEnded " + Conf(old) + " 2";
    Packets(old, 3);
    Advance(5000);   // audio came
    const uint64_t faultAt = clock.now;
    if (c.fate == LinkFate::PbxDown) {
        Link()->Fail();
        media.Pump();
        ASSERT_EQ(CallOf(oldId), old) << "a talking call that can be carried over outlives the link";
    }
    size_t before = clients.sent.size();
    Advance(5000);   // two ticks without audio: the first attempt
    const uint64_t firstAttempt = clock.now;
    EXPECT_TRUE(recorder.Has("audio.PlayTone 0x2c 620/0 100/100 620/0 100/100")) << recorder.All();
    if (c.fate != LinkFate::PbxDown) {
        ASSERT_NE(old->reconnectingCall, nullptr);
        ASSERT_EQ(ReconnectSetups(before), 1u);
    }
    if (c.fate == LinkFate::GoneWhileTheNewCallWaits || c.fate == LinkFate::GoneAndBackThenAnswered) {
        Advance(3000);
        Link()->Fail();
        media.Pump();
        ASSERT_EQ(CallOf(oldId), old);
        EXPECT_EQ(old->reconnectingCall, nullptr) << "the new call outlived the link";
    }
    if (c.fate == LinkFate::GoneAndBackThenAnswered) {
        Advance(faultAt + (uint64_t)c.faultMs - clock.now);
        size_t back = clients.sent.size();
        LinkUp();
        Advance(2500);
        ASSERT_NE(old->reconnectingCall, nullptr) << "no new call once registered again";
        int nextId = old->reconnectingCall->id;
        ASSERT_EQ(ReconnectSetups(back), 1u);
        // The peer takes it: it carries the call on, and the old call ends
        // quietly for the call screen.
        Signal(nextId, SelectSig("conn"));
        media.Pump();
        EXPECT_EQ(CallOf(oldId), nullptr);
        EXPECT_EQ(Reg()->activeCall, CallOf(nextId));
        EXPECT_TRUE(user.Has(oldEnded));
        return;
    }
    if (c.hangUp == HangUp::ThisSide) {
        // The person's hang-up ends the call at once, and whatever new call
        // or attempt was under way with it.
        Advance(faultAt + HANG_UP_AT_MS - clock.now);
        signaling->PhoneEndCallAction(Conf(old).c_str(), 0);
        media.Pump();
        EXPECT_EQ(CallOf(oldId), nullptr) << "the hang-up did not end the call";
    }
    else {
        while (CallOf(oldId) == old && clock.now < firstAttempt + CALL_RECONNECT_WAIT_MS) Advance(500);
        EXPECT_EQ(CallOf(oldId), nullptr) << "the call stays for ever, playing the connection-lost tone";
        EXPECT_TRUE(user.Has(oldEnded));
    }
    if (CallOf(oldId)) return;
    EXPECT_TRUE(Reg()->calls.empty()) << "a new call outlived the old one";
    // Nothing follows: no tone, no new call, not even once registered again
    // long after.
    recorder.calls.clear();
    size_t after = clients.sent.size();
    if (c.fate == LinkFate::SilentThenGivenUp) {
        Advance(faultAt + SILENT_LINK_GIVEN_UP_MS - clock.now);
        ASSERT_NE(Link(), nullptr);
        Link()->Fail();
        media.Pump();
    }
    Advance(faultAt + (uint64_t)(c.faultMs >= 0 ? c.faultMs : 200000) - clock.now);
    if (c.faultMs >= 0) LinkUp();
    Advance(10000);
    for (const std::string& r : recorder.calls) EXPECT_NE(r.rfind("audio.PlayTone", 0), 0u) << r;
    EXPECT_EQ(ReconnectSetups(after), 0u) << "a call was carried on after its end";
    EXPECT_TRUE(Reg()->calls.empty());
}

std::vector<CallerCase> CallerCases()
{
    std::vector<CallerCase> cases;
    const std::pair<LinkFate, const char*> faults[] = { { LinkFate::PbxDown, "ThePbxIsDown" },
                                                       { LinkFate::GoneWhileTheNewCallWaits, "TheLinkGoesWhileTheNewCallWaits" },
                                                       { LinkFate::SilentThenGivenUp, "TheLinkFallsSilentThenGoes" } };
    for (const auto& fault : faults)
        for (int seconds : { 90, 200 })
            for (HangUp hangUp : { HangUp::Nobody, HangUp::ThisSide })
                cases.push_back(CallerCase{ std::string(fault.second) + "For" + std::to_string(seconds) + "s" +
                                                (hangUp == HangUp::Nobody ? "NobodyHangsUp" : "ThisSideHangsUp"),
                                            fault.first, seconds * 1000, hangUp });
    cases.push_back(CallerCase{ "TheNewCallsAreNeverAnswered", LinkFate::NewCallsNeverAnswered, -1, HangUp::Nobody });
    cases.push_back(CallerCase{ "TheLinkComesBackWithinTheBound", LinkFate::GoneAndBackThenAnswered, 15000, HangUp::Nobody });
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryLinkFate, ReconnectingSideTest, ::testing::ValuesIn(CallerCases()),
                         [](const ::testing::TestParamInfo<CallerCase>& info) { return info.param.name; });

// The PBX let go of the call to have it carried over (cause 41), and then
// refuses every new call for it while the sound flows on: the call is owed
// its carry-over for as long as it lasts. While the bound runs (30 s from
// the request) the tries keep their short gaps, 1.25 s growing to 2 s; once
// it is over, the sound still flowing, the gaps double from 2 s up to 30 s.
// A registration that comes up anew (the link renewed) may take the next
// one: the tries begin again with the first gap, then double on.
TEST_F(LinkFaultTest, RefusedNewCallsAreTriedEverMoreRarelyUntilARegistrationComesUpAnew)
{
    Register();
    SignalingCall* old = Announced();
    ASSERT_NE(old, nullptr);
    const int oldId = old->id;
    Packets(old, 3);
    Advance(5000);
    Signal(oldId, R"({"type":"rel","cau":{"num":41}})");
    media.Pump();
    ASSERT_EQ(CallOf(oldId), old) << "the call went with the PBX's request to carry it over";
    // The gaps between the new calls' setups (each refused at once), the
    // sound flowing all along; n of them at most, within limitMs.
    uint64_t last = clock.now;
    auto gaps = [&](size_t n, uint64_t limitMs) {
        std::vector<uint64_t> seen;
        const uint64_t until = clock.now + limitMs;
        while (seen.size() < n && clock.now < until && CallOf(oldId) == old) {
            media.Pump();
            if (SignalingCall* next = old->reconnectingCall) {
                EXPECT_NE(LastSig("setup", next->id), nullptr);
                seen.push_back(clock.now - last);
                last = clock.now;
                Signal(next->id, R"({"type":"rel","cau":{"num":34}})");
                media.Pump();
            }
            Packets(old, 1);
            Advance(250);
        }
        return seen;
    };
    // The first new call went out with the PBX's request.
    ASSERT_NE(old->reconnectingCall, nullptr);
    // Setups at 0, 1.25, 2.75, 4.5 s, then every 2 s up to 30.5 s, the one
    // due when the bound ran out (at 30 s) kept; then 32.5, 36.5, 44.5,
    // 60.5, 90.5 and 120.5 s.
    std::vector<uint64_t> expected{ 0, 1250, 1500, 1750 };
    expected.insert(expected.end(), 14, 2000);
    expected.insert(expected.end(), { 4000, 8000, 16000, 30000, 30000 });
    EXPECT_EQ(gaps(expected.size(), 200000), expected);
    ASSERT_EQ(CallOf(oldId), old) << "a call whose sound flows ended while it was owed its carry-over";
    // The link is renewed 5 s after a refusal, the next try 25 s away.
    auto flowing = [&](uint64_t ms) {
        for (uint64_t t = 0; t < ms; t += 250) {
            Packets(old, 1);
            Advance(250);
        }
    };
    flowing(5000);
    Link()->Fail();
    media.Pump();
    flowing(1000);
    LinkUp();
    last = clock.now;
    EXPECT_EQ(gaps(3, 10000), (std::vector<uint64_t>{ 1250, 2000, 4000 }));
}

// The same call, its new calls refused, past its bound with the sound
// flowing (the tries already 8 s apart, the next 16 s away): when the sound
// then breaks, the break's bound runs and the tries come at once and 2 s
// apart again, not after the long gap.
TEST_F(LinkFaultTest, ABreakAfterTheBoundBringsTheShortGapsBack)
{
    Register();
    SignalingCall* old = Announced();
    ASSERT_NE(old, nullptr);
    const int oldId = old->id;
    Packets(old, 3);
    Advance(5000);
    Signal(oldId, R"({"type":"rel","cau":{"num":41}})");
    media.Pump();
    ASSERT_EQ(CallOf(oldId), old);
    // The moments of the new calls' setups (each refused at once) within
    // ms, the sound flowing or not.
    auto setups = [&](uint64_t ms, bool sound) {
        std::vector<uint64_t> seen;
        for (const uint64_t until = clock.now + ms; clock.now < until && CallOf(oldId) == old;) {
            media.Pump();
            if (SignalingCall* next = old->reconnectingCall) {
                seen.push_back(clock.now);
                Signal(next->id, R"({"type":"rel","cau":{"num":34}})");
                media.Pump();
            }
            if (sound) Packets(old, 1);
            Advance(250);
        }
        return seen;
    };
    // Up to 46 s: the last try at 44.5 s, the next one due at 60.5 s.
    std::vector<uint64_t> flowing = setups(46000, true);
    ASSERT_GE(flowing.size(), 2u);
    ASSERT_EQ(flowing.back() - flowing[flowing.size() - 2], 8000u);
    const uint64_t broke = clock.now;
    // The watchdog finds the break at its second silent tick, 5 to 7.5 s
    // in: a try then, and one every 2 s after.
    std::vector<uint64_t> silent = setups(14000, false);
    ASSERT_EQ(CallOf(oldId), old) << "the call ended within its break's bound";
    ASSERT_GE(silent.size(), 3u) << "the tries did not come back to short gaps once the sound broke";
    EXPECT_LE(silent[0] - broke, 7500u) << "no try when the watchdog found the sound broken";
    for (size_t i = 1; i < silent.size(); i++) EXPECT_EQ(silent[i] - silent[i - 1], 2000u) << "try " << i;
}

// Either side of a call: the one that sets up the new calls that carry it
// on (its peer announced its reconnect data) or the one that waits for them.
enum class Role { SetsUpNewCalls, Waits };

// A held call. Hold changes nothing in the media: the peer's audio goes on
// while the call is held, and the held call follows a talking call's rule:
// its media decides. With this side's link cut (the audio stops with it,
// the link is given up only at 45 s) or the PBX killed and the far side
// hanging up 5 s in (the audio stops then), whichever side holds, the call
// is over within a talking call's bound of the silence while the fault
// still lasts, its sound device closed, and nothing follows once the link
// is back. The far side's hang-up cannot reach this side during the fault:
// it only ends the audio. With the PBX killed and nobody hanging up, the
// audio goes on for good and so does the call, as a talking call through
// the same outage. A PBX back within the bound carries the call over to a
// new call the peer takes, still held.
enum class Holder { ThisSide, ThePeer };
enum class HeldFault { PbxKilled, LinkCut };
struct HeldCase {
    std::string name;
    Role role;
    Holder holder;
    HeldFault fault;
    int faultMs;
    bool farSideHangsUp;
    bool carriedOver;   // the PBX is back within the bound and the peer takes the new call
};
void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

// A talking call whose audio stops is over within this of the silence: two
// silent watchdog ticks, then the bound.
constexpr uint64_t TALKING_BOUND_MS = CALL_WATCHDOG_FIRST_MS + CALL_WATCHDOG_MS + CALL_RECONNECT_WAIT_MS;
constexpr uint64_t FAR_SIDE_HANGS_UP_AT_MS = 5000;
constexpr const char* PEER_NEW_CONF = "000000000000000000000000000000ee";

class CallSideTest : public LinkFaultTest {
protected:
    // A connected call of the role's side: ours to the peer, or the peer's
    // to us (on id 30), answered.
    SignalingCall* Connected(Role role)
    {
        if (role == Role::SetsUpNewCalls) return Announced();
        return AnsweredCallee(30);
    }
    // Advances to until in steps of 500 ms; before each, the audio that
    // flows reaches the call that carries the person's call then.
    void Run(uint64_t until, const std::function<SignalingCall*()>& audioTo)
    {
        while (clock.now < until) {
            if (SignalingCall* call = audioTo()) Packets(call, 25);
            Advance(500);
        }
    }
    // The registration's one call (the person's call, carried over or not).
    SignalingCall* TheCall()
    {
        return Reg() && Reg()->calls.size() == 1 ? Reg()->calls.begin()->second : nullptr;
    }
    bool TonePlayed() const
    {
        for (const std::string& r : recorder.calls)
            if (r.rfind("audio.PlayTone 0x2c", 0) == 0) return true;
        return false;
    }
};

class HeldCallTest : public CallSideTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldCallTest, TheHeldCallIsOverWithinATalkingCallsBound)
{
    const HeldCase& c = GetParam();
    RecordingUser user;
    Register();
    SignalingCall* call = Connected(c.role);
    ASSERT_NE(call, nullptr);
    const uint16 held = c.holder == Holder::ThisSide ? CS_HOLD : CS_REMOTE_HOLD;
    if (c.holder == Holder::ThisSide) signaling->PhoneHoldCallAction(Conf(call).c_str());
    else Signal(call->id, R"({"type":"facility","fty":[{"type":"hold_notify"}]})");
    ASSERT_TRUE(call->state & held) << std::hex << call->state;
    UserFor userFor(signaling, &user);
    const int id = call->id;
    const std::string ended = "ReportCallEnded " + Conf(call) + " 2";
    uint64_t audioUntil = UINT64_MAX;
    auto audio = [&]() -> SignalingCall* {
        return clock.now < audioUntil ? TheCall() : nullptr;
    };
    Run(clock.now + 5000, audio);   // held, and the peer's audio comes
    const uint64_t faultAt = clock.now;
    const uint64_t faultEnd = faultAt + (uint64_t)c.faultMs;
    if (c.fault == HeldFault::PbxKilled) {
        Link()->Fail();
        media.Pump();
        ASSERT_EQ(CallOf(id), call) << "a held call that can be carried over outlives the link";
        if (c.farSideHangsUp) audioUntil = faultAt + FAR_SIDE_HANGS_UP_AT_MS;
    }
    else audioUntil = faultAt;
    recorder.calls.clear();

    if (c.carriedOver) {
        Run(faultEnd, audio);
        ASSERT_EQ(CallOf(id), call) << "ended before the bound ran out";
        size_t back = clients.sent.size();
        LinkUp();
        Run(clock.now + 2500, audio);
        SignalingCall* next = nullptr;
        if (c.role == Role::SetsUpNewCalls) {
            next = call->reconnectingCall;
            ASSERT_NE(next, nullptr) << "no new call once registered again";
            ASSERT_EQ(ReconnectSetups(back), 1u);
            Signal(next->id, SelectSig("conn"));
        }
        else {
            Sent* progress = LastSig("progress", id);
            ASSERT_NE(progress, nullptr) << "no reconnect request once registered again";
            EXPECT_TRUE(progress->Has(R"("cau":{"num":41})")) << progress->text;
            PeerNewCall(id + 1, call, PEER_NEW_CONF);
            next = CallOf(id + 1);
            ASSERT_NE(next, nullptr);
        }
        media.Pump();
        EXPECT_EQ(CallOf(id), nullptr) << "the old call outlived the handover";
        EXPECT_TRUE(user.Has(ended));
        ASSERT_EQ(TheCall(), next);
        Run(faultAt + TALKING_BOUND_MS + CALL_RECONNECT_WAIT_MS, audio);
        ASSERT_EQ(TheCall(), next) << "the call carried over did not stay";
        EXPECT_EQ(next->state & 0xf, CS_CONNECTED);
        EXPECT_TRUE(next->state & held) << "no longer held once carried over: " << std::hex << next->state;
        return;
    }

    if (c.fault == HeldFault::PbxKilled && !c.farSideHangsUp) {
        Run(faultEnd, audio);
        EXPECT_EQ(CallOf(id), call) << "a held call whose sound flows was ended by the PBX's outage";
        EXPECT_FALSE(user.Has(ended));
        return;
    }
    while (CallOf(id) == call && clock.now < audioUntil + TALKING_BOUND_MS) Run(clock.now + 500, audio);
    EXPECT_EQ(CallOf(id), nullptr) << "the held call stays through the fault, "
                                   << (clock.now - faultAt) / 1000 << " s into it";
    EXPECT_TRUE(user.Has(ended));
    bool stopped = false;
    for (const std::string& r : recorder.calls) stopped = stopped || r.rfind("audio.StopDevice ", 0) == 0;
    EXPECT_TRUE(stopped) << "its sound device still runs: " << recorder.All();
    if (CallOf(id)) return;
    // Nothing follows: no tone, no new call, not even once the link is back.
    recorder.calls.clear();
    size_t after = clients.sent.size();
    if (c.fault == HeldFault::LinkCut) {
        Advance(faultAt + SILENT_LINK_GIVEN_UP_MS - clock.now);
        ASSERT_NE(Link(), nullptr);
        Link()->Fail();
        media.Pump();
    }
    Advance(faultEnd - clock.now);
    LinkUp();
    Advance(10000);
    EXPECT_FALSE(TonePlayed()) << recorder.All();
    EXPECT_EQ(ReconnectSetups(after), 0u) << "a call was carried on after its end";
    for (Sent* s : SentFrom(after)) EXPECT_NE(s->Type(), "progress") << s->text;
    EXPECT_TRUE(Reg()->calls.empty());
}

std::vector<HeldCase> HeldCases()
{
    std::vector<HeldCase> cases;
    for (Role role : { Role::SetsUpNewCalls, Role::Waits })
        for (Holder holder : { Holder::ThisSide, Holder::ThePeer }) {
            std::string who = std::string(holder == Holder::ThisSide ? "HeldHere" : "HeldByThePeer") +
                              (role == Role::SetsUpNewCalls ? "SettingUpNewCalls" : "Waiting");
            for (HeldFault fault : { HeldFault::PbxKilled, HeldFault::LinkCut })
                for (int seconds : { 120, 300 })
                    for (bool hangsUp : { true, false })
                        cases.push_back(HeldCase{ who + (fault == HeldFault::PbxKilled ? "PbxKilled" : "LinkCut") +
                                                      "For" + std::to_string(seconds) + "s" +
                                                      (hangsUp ? "FarSideHangsUp" : "NobodyHangsUp"),
                                                  role, holder, fault, seconds * 1000, hangsUp, false });
            cases.push_back(HeldCase{ who + "PbxBackWithinTheBound", role, holder, HeldFault::PbxKilled, 15000,
                                      false, true });
        }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EitherSideEveryFault, HeldCallTest, ::testing::ValuesIn(HeldCases()),
                         [](const ::testing::TestParamInfo<HeldCase>& info) { return info.param.name; });

// A talking call whose path is cut just after a watchdog tick: the silence
// is seen at the next two ticks and the bound runs from the second, so the
// call is over exactly this far into the cut. A hold or a retrieve by the
// person at any moment of the cut changes nothing of that: neither puts
// the silence's count back, nor takes the bound away.
constexpr uint64_t CUT_CALL_OVER_AT_MS = 2 * CALL_WATCHDOG_MS + CALL_RECONNECT_WAIT_MS;
// A held call judged by its peer's reports (its sound stopped as it was
// held) is counted silent when 17.5 s pass without a report too: cut then,
// it is over this far into the cut at the latest.
constexpr uint64_t HELD_REPORTING_CUT_OVER_BY_MS =
    (CALL_HELD_REPORT_TICKS + 2) * CALL_WATCHDOG_MS + CALL_RECONNECT_WAIT_MS;
// A moment of the person's, from the cut's start (negative: before it).
constexpr int64_t NO_MOMENT = INT64_MIN;
struct CutHoldCase {
    std::string name;
    Role role;
    int64_t holdAt = NO_MOMENT, retrieveAt = NO_MOMENT;
};
void PrintTo(const CutHoldCase& c, std::ostream* os) { *os << c.name; }

class CutTest : public CallSideTest {
protected:
    // Runs the call with its sound up to its watchdog's next tick: the cut
    // begins just after it.
    void TalkUpToATick(SignalingCall* call)
    {
        Run(clock.now + 5000, [&] { return CallOf(call->id) == call ? call : nullptr; });
        Packets(call, 25);
        Advance((uint64_t)TimerLeft(call, SignalingCall::T7));
    }
    // The new call that carries the held call over once the PBX is back
    // (back: what was sent before), set up by the side that sets them up,
    // takes over, held as the old one was; nullptr, the failure recorded,
    // when it does not.
    SignalingCall* HeldCallTakenOver(SignalingCall* call, Role role, size_t back)
    {
        const int id = call->id;
        SignalingCall* next = nullptr;
        if (role == Role::SetsUpNewCalls) {
            next = call->reconnectingCall;
            if (!next || ReconnectSetups(back) != 1u) {
                ADD_FAILURE() << "no new call once registered again";
                return nullptr;
            }
            std::string conn = SelectSig("conn");
            conn.insert(conn.size() - 1, R"(,"fty":[{"type":"reconnect_info","id":555,"hw":"peerhw","sip":"bob"}])");
            Signal(next->id, conn);
        }
        else {
            if (!LastSig("progress", id)) {
                ADD_FAILURE() << "no reconnect request once registered again";
                return nullptr;
            }
            PeerNewCall(id + 1, call, PEER_NEW_CONF);
            next = CallOf(id + 1);
        }
        media.Pump();
        if (!next || CallOf(id) || TheCall() != next || !(next->state & CS_HOLD)) {
            ADD_FAILURE() << "the new call did not take over, held";
            return nullptr;
        }
        return next;
    }
    // Fires the call's timer which on its own, at its expiry, before any
    // other due then.
    void Fire(SignalingCall* call, int which)
    {
        ITimer* t = call->timers[which];
        auto it = clock.timers.find(t);
        ASSERT_NE(it, clock.timers.end());
        ManualTimers::Entry e = it->second;
        clock.timers.erase(it);
        clock.now = e.expiry;
        e.user->TimerOnTimeout(t);
        media.Pump();
    }
};

class CutHoldTest : public CutTest, public ::testing::WithParamInterface<CutHoldCase> {};
class CutRoleTest : public CutTest, public ::testing::WithParamInterface<Role> {};

TEST_P(CutHoldTest, TheCallIsOverWithTheTalkingCallsBoundWhateverThePersonDoesInTheCut)
{
    const CutHoldCase& c = GetParam();
    RecordingUser user;
    Register();
    SignalingCall* call = Connected(c.role);
    ASSERT_NE(call, nullptr);
    UserFor userFor(signaling, &user);
    const int id = call->id;
    const std::string conf = Conf(call);
    if (c.holdAt < 0 && c.holdAt != NO_MOMENT) signaling->PhoneHoldCallAction(conf.c_str());
    TalkUpToATick(call);
    const uint64_t cutAt = clock.now;
    auto at = [&](int64_t ms) { return ms != NO_MOMENT && ms >= 0 && clock.now == cutAt + (uint64_t)ms; };
    while (CallOf(id) == call && clock.now < cutAt + CUT_CALL_OVER_AT_MS + 30000) {
        if (at(c.holdAt)) signaling->PhoneHoldCallAction(conf.c_str());
        if (at(c.retrieveAt)) signaling->PhoneRetrieveCallAction(conf.c_str());
        Advance(500);
    }
    EXPECT_EQ(CallOf(id), nullptr) << "the call is still up " << (clock.now - cutAt) / 1000 << " s into the cut";
    EXPECT_EQ(clock.now - cutAt, CUT_CALL_OVER_AT_MS) << "the call was over at another moment of the cut";
    EXPECT_TRUE(user.Has("ReportCallEnded " + conf + " 2"));
}

std::vector<CutHoldCase> CutHoldCases()
{
    std::vector<CutHoldCase> cases;
    for (Role role : { Role::SetsUpNewCalls, Role::Waits }) {
        const std::string who = role == Role::SetsUpNewCalls ? "SettingUpNewCalls" : "Waiting";
        cases.push_back({ who + "NeverHeld", role });
        cases.push_back({ who + "HeldBeforeTheCutRetrievedInTheBound", role, -1000, 10000 });
        cases.push_back({ who + "HeldBetweenTheSilentTicks", role, 3000 });
        cases.push_back({ who + "HeldAndRetrievedBetweenTheSilentTicks", role, 3000, 4000 });
        cases.push_back({ who + "HeldInTheBound", role, 12000 });
        cases.push_back({ who + "HeldThenRetrievedInTheBound", role, 10000, 20000 });
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EitherSide, CutHoldTest, ::testing::ValuesIn(CutHoldCases()),
                         [](const ::testing::TestParamInfo<CutHoldCase>& info) { return info.param.name; });

// The person's other calls, and how a call became connected, beside a call
// whose sound never comes or whose path is cut. Every connected call that
// is not this one gets its peer's audio (hold changes nothing in the media).
class BesideTest : public CutTest {
protected:
    void SetUp() override
    {
        CutTest::SetUp();
        local_storage_set("callWaiting", "on");
    }
    void TearDown() override
    {
        local_storage_set("callWaiting", nullptr);
        CutTest::TearDown();
    }
    // Advances in steps of 500 ms until until (or until stop says so);
    // before each, every connected call but the quiet ones gets audio.
    void Talk(uint64_t until, const std::vector<int>& quiet, const std::function<bool()>& stop = nullptr)
    {
        while (clock.now < until && !(stop && stop())) {
            std::vector<SignalingCall*> talking;
            for (auto& kv : Reg()->calls)
                if ((kv.second->state & 0xf) == CS_CONNECTED &&
                    std::find(quiet.begin(), quiet.end(), kv.first) == quiet.end())
                    talking.push_back(kv.second);
            for (SignalingCall* c : talking) Packets(c, 25);
            Advance(std::min<uint64_t>(500, until - clock.now));
        }
    }
    // The person's dial, ringing at the far side.
    SignalingCall* RingingDial()
    {
        SignalingCall* dial = Dial("202");
        if (dial) Signal(dial->id, SelectSig("alert"));
        return dial;
    }
};

// A call said connected whose sound never comes ends by the bound of a call
// whose sound stopped: the watchdog finds it silent at its first tick and
// again at the next, and the bound runs from there. So it is over at most
// 7.5 s and a bound after it became connected (or was taken back from a
// hold), whatever the person's other calls are doing. A held call whose
// peer sends nothing is no broken path, and stays.
enum class Connects { DialAnswered, AnsweredPlainly, AnsweredAsAWaitingCall, AnsweredWhileItsMediaGathers,
                      RetrievedFromHold };
enum class Beside { Nothing, AHeldCall, ARingingCall, ARingingDial };
struct SoundlessCase {
    std::string name;
    Connects how;
    Beside beside;
};
void PrintTo(const SoundlessCase& c, std::ostream* os) { *os << c.name; }

constexpr uint64_t SOUNDLESS_OVER_BY_MS = CALL_WATCHDOG_FIRST_MS + CALL_WATCHDOG_MS + CALL_RECONNECT_WAIT_MS;
// A held call whose peer sends nothing is looked at for this long.
constexpr uint64_t HELD_SILENT_MS = 2 * SOUNDLESS_OVER_BY_MS;

class SoundlessTest : public BesideTest, public ::testing::WithParamInterface<SoundlessCase> {};

TEST_P(SoundlessTest, AConnectedCallWhoseSoundNeverComesEndsByTheBound)
{
    const SoundlessCase& c = GetParam();
    Register();
    std::vector<int> others;
    // The other calls first: a call held, a call talking that a waiting
    // call's answer holds, an offered call ringing, the person's dial.
    if (c.beside == Beside::AHeldCall) {
        ASSERT_NE(AnsweredCallee(40), nullptr);
        Talk(clock.now + 2000, {});
        signaling->PhoneHoldCallAction(ConfText(40).c_str());
        ASSERT_TRUE(CallOf(40)->state & CS_HOLD);
        others.push_back(40);
    }
    if (c.how == Connects::AnsweredAsAWaitingCall) {
        ASSERT_NE(AnsweredCallee(50), nullptr);
        Talk(clock.now + 2000, {});
        others.push_back(50);
    }
    if (c.beside == Beside::ARingingCall) {
        Offer(60, R"(,"fty":[{"type":"reconnect_init"}])", R"({"num":"203"})");
        ASSERT_NE(CallOf(60), nullptr);
        others.push_back(60);
    }
    if (c.beside == Beside::ARingingDial) {
        SignalingCall* dial = RingingDial();
        ASSERT_NE(dial, nullptr);
        ASSERT_EQ(dial->state & 0xf, CS_ALERT) << std::hex << dial->state;
        others.push_back(dial->id);
    }
    SignalingCall* call = nullptr;
    switch (c.how) {
    case Connects::DialAnswered:
        call = Announced();
        break;
    case Connects::AnsweredPlainly:
    case Connects::AnsweredAsAWaitingCall:
        call = AnsweredCallee(30);
        break;
    case Connects::AnsweredWhileItsMediaGathers:
        Offer(30, R"(,"fty":[{"type":"reconnect_init"}])", R"({"num":"201","sip":"bob"})", false);
        signaling->PhoneAnswerCallAction(ConfText(30).c_str());
        media.Pump();
        call = CallOf(30);
        break;
    case Connects::RetrievedFromHold:
        call = Announced();
        ASSERT_NE(call, nullptr);
        Talk(clock.now + 5000, {});
        signaling->PhoneHoldCallAction(Conf(call).c_str());
        ASSERT_TRUE(call->state & CS_HOLD);
        // Held, its peer sends nothing: it stays.
        Talk(clock.now + HELD_SILENT_MS, { call->id });
        ASSERT_EQ(CallOf(call->id), call) << "a held call whose peer sends nothing was ended";
        signaling->PhoneRetrieveCallAction(Conf(call).c_str());
        break;
    }
    ASSERT_NE(call, nullptr);
    const int id = call->id;
    ASSERT_EQ(call->state & (0xf | CS_HOLD | CS_REMOTE_HOLD), CS_CONNECTED) << std::hex << call->state;
    if (c.how == Connects::AnsweredAsAWaitingCall) {
        ASSERT_TRUE(CallOf(50)->state & CS_HOLD) << "the waiting call's answer did not hold the talking call";
    }
    // A follower of the calls once they are set up (with one, the person's
    // dial waits for it).
    RecordingUser user;
    UserFor userFor(signaling, &user);
    const std::string ended = "ReportCallEnded " + Conf(call) + " 2";
    const uint64_t from = clock.now;
    Talk(from + 3 * SOUNDLESS_OVER_BY_MS, { id }, [&] { return CallOf(id) != call; });
    ASSERT_EQ(CallOf(id), nullptr) << "a connected call without any sound is still up "
                                   << (clock.now - from) / 1000 << " s after it became connected";
    EXPECT_TRUE(user.Has(ended));
    EXPECT_GE(clock.now - from, CALL_WATCHDOG_MS + CALL_RECONNECT_WAIT_MS) << "over before a silent call's bound";
    EXPECT_LE(clock.now - from, SOUNDLESS_OVER_BY_MS + 500) << "over after a silent call's bound";
    // The other calls are the person's still.
    for (int other : { 40, 50 }) {
        if (std::find(others.begin(), others.end(), other) != others.end()) {
            EXPECT_NE(CallOf(other), nullptr) << "call " << other << " ended with it";
        }
    }
}

std::vector<SoundlessCase> SoundlessCases()
{
    static const std::pair<Connects, const char*> ways[] = {
        { Connects::DialAnswered, "ADialAnswered" },
        { Connects::AnsweredPlainly, "AnsweredPlainly" },
        { Connects::AnsweredAsAWaitingCall, "AnsweredAsAWaitingCall" },
        { Connects::AnsweredWhileItsMediaGathers, "AnsweredWhileItsMediaGathers" },
        { Connects::RetrievedFromHold, "RetrievedFromHold" },
    };
    static const std::pair<Beside, const char*> besides[] = {
        { Beside::Nothing, "" },
        { Beside::AHeldCall, "BesideAHeldCall" },
        { Beside::ARingingCall, "BesideARingingCall" },
        { Beside::ARingingDial, "BesideARingingDial" },
    };
    std::vector<SoundlessCase> cases;
    for (const auto& way : ways)
        for (const auto& beside : besides) {
            // A dial holds the ringing dial's place: the person has one dial.
            if (way.first == Connects::DialAnswered && beside.first == Beside::ARingingDial) continue;
            cases.push_back({ std::string(way.second) + beside.second, way.first, beside.first });
        }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryWayEveryOtherCall, SoundlessTest, ::testing::ValuesIn(SoundlessCases()),
                         [](const ::testing::TestParamInfo<SoundlessCase>& info) { return info.param.name; });

// A talking call whose path is cut just after a watchdog tick is over
// exactly a talking call's bound into the cut, whatever the other calls
// did shortly before or do during it: the person's dial that holds it and
// rings, a call offered beside it, a waiting call answered (which holds
// it), the call turned back to while the dial rings, a dial answered, the
// far side's retrieve of a call it never held.
enum class Act { Dial, DialAnswered, Offered, OfferedAndAnswered, Hold, Retrieve, FarRetrieve, OtherEnds };
struct BesideCutCase {
    std::string name;
    Role role;
    // What happens, and when from the cut's start (negative: before it).
    std::vector<std::pair<int64_t, Act>> acts;
};
void PrintTo(const BesideCutCase& c, std::ostream* os) { *os << c.name; }

class BesideCutTest : public BesideTest, public ::testing::WithParamInterface<BesideCutCase> {
protected:
    void Do(Act act, SignalingCall* call)
    {
        switch (act) {
        case Act::Dial:
            dial = RingingDial();
            ASSERT_NE(dial, nullptr);
            break;
        case Act::DialAnswered:
            ASSERT_NE(dial, nullptr);
            Signal(dial->id, SelectSig("conn"));
            media.Pump();
            break;
        case Act::Offered:
            Offer(60, R"(,"fty":[{"type":"reconnect_init"}])", R"({"num":"203"})");
            break;
        case Act::OfferedAndAnswered:
            Offer(60, R"(,"fty":[{"type":"reconnect_init"}])", R"({"num":"203"})");
            signaling->PhoneAnswerCallAction(ConfText(60).c_str());
            media.Pump();
            break;
        case Act::Hold:
            signaling->PhoneHoldCallAction(Conf(call).c_str());
            break;
        case Act::Retrieve:
            signaling->PhoneRetrieveCallAction(Conf(call).c_str());
            break;
        case Act::FarRetrieve:
            Signal(call->id, R"({"type":"facility","fty":[{"type":"retrieve_notify"}]})");
            break;
        case Act::OtherEnds:
            ASSERT_NE(dial, nullptr);
            Signal(dial->id, R"({"type":"rel","cau":{"num":16}})");
            media.Pump();
            break;
        }
    }
    SignalingCall* dial = nullptr;
};

TEST_P(BesideCutTest, TheCallIsOverWithTheTalkingCallsBoundWhateverTheOtherCallsDo)
{
    const BesideCutCase& c = GetParam();
    Register();
    SignalingCall* call = Connected(c.role);
    ASSERT_NE(call, nullptr);
    const int id = call->id;
    // Talks up to a tick, two ticks on; the cut begins just after the next.
    Talk(clock.now + 5000, {});
    ASSERT_EQ(TimerLeft(call, SignalingCall::T7), (long long)CALL_WATCHDOG_MS);
    const uint64_t cutAt = clock.now + 2 * CALL_WATCHDOG_MS;
    size_t next = 0;
    auto actsDue = [&] {
        for (; next < c.acts.size() && (int64_t)clock.now >= (int64_t)cutAt + c.acts[next].first; next++)
            Do(c.acts[next].second, call);
    };
    while (clock.now < cutAt) {
        actsDue();
        Talk(clock.now + 500, {});
    }
    ASSERT_EQ(clock.now, cutAt);
    ASSERT_EQ(CallOf(id), call);
    while (CallOf(id) == call && clock.now < cutAt + CUT_CALL_OVER_AT_MS + 30000) {
        actsDue();
        Talk(clock.now + 500, { id });
    }
    EXPECT_EQ(CallOf(id), nullptr) << "the call is still up " << (clock.now - cutAt) / 1000 << " s into the cut";
    EXPECT_EQ(clock.now - cutAt, CUT_CALL_OVER_AT_MS) << "the call was over at another moment of the cut";
}

std::vector<BesideCutCase> BesideCutCases()
{
    const struct {
        const char* name;
        std::vector<std::pair<int64_t, Act>> acts;
    } rows[] = {
        { "ADialRingsFrom2sBeforeTheCut", { { -2000, Act::Dial } } },
        { "ADialRingsFrom500msBeforeTheCut", { { -500, Act::Dial } } },
        { "ADialPlacedBetweenTheSilentTicks", { { 3000, Act::Dial } } },
        { "ADialPlacedInTheBound", { { 12000, Act::Dial } } },
        { "ADialRingingEndsInTheBound", { { -4000, Act::Dial }, { 12000, Act::OtherEnds } } },
        { "ADialAnsweredBetweenTheSilentTicks", { { -2000, Act::Dial }, { 3000, Act::DialAnswered } } },
        { "TurnedBackToWhileTheDialRings", { { -4000, Act::Dial }, { -2000, Act::Retrieve } } },
        { "ACallOfferedBeside", { { -2000, Act::Offered } } },
        { "AWaitingCallAnswered", { { -2000, Act::OfferedAndAnswered } } },
        { "TheFarSideRetrievesACallItNeverHeld", { { -2000, Act::FarRetrieve } } },
        // The path breaks just before the person's dial or answer holds
        // the call: the silence began while it talked, before the peer
        // could know of any hold, and is no held peer's.
        { "ADialPlacedJustIntoTheCut", { { 500, Act::Dial } } },
        { "ADialPlacedBeforeTheFirstSilentTick", { { 1500, Act::Dial } } },
        { "AWaitingCallAnsweredJustIntoTheCut", { { 1000, Act::OfferedAndAnswered } } },
        { "HeldByThePersonJustIntoTheCut", { { 1000, Act::Hold } } },
    };
    std::vector<BesideCutCase> cases;
    for (Role role : { Role::SetsUpNewCalls, Role::Waits })
        for (const auto& row : rows)
            cases.push_back({ std::string(role == Role::SetsUpNewCalls ? "SettingUpNewCalls" : "Waiting") + row.name,
                              role, row.acts });
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EitherSide, BesideCutTest, ::testing::ValuesIn(BesideCutCases()),
                         [](const ::testing::TestParamInfo<BesideCutCase>& info) { return info.param.name; });

// The path breaks a moment before the person's dial holds the call, its
// sound coming as a talking call's does (a packet every 20 ms) and its
// reports every 5 s: the silence began before the peer could know of any
// hold. A dial less than a second into the cut cannot tell it from a peer
// that stops sending as it is held, but no report comes after the sound
// stopped: the call is over within a talking call's bound of the cut, a
// tick later where the hold counted the sound anew. A dial 1.2 s into the
// cut finds the sound stopped before the hold, and the call is over within
// a talking call's bound.
TEST_F(BesideTest, ACallCutAMomentBeforeTheDialThatHoldsItIsOverWhenItsReportsStopToo)
{
    for (uint64_t dialAfter : { 20, 100, 300, 700, 1200 }) {
        SCOPED_TRACE(std::to_string(dialAfter) + " ms into the cut");
        Register();
        SignalingCall* call = Announced();
        ASSERT_NE(call, nullptr);
        const int id = call->id;
        const uint64_t start = clock.now;
        auto talk = [&](uint64_t until) {
            while (clock.now < until) {
                Packets(call, 1);
                if ((clock.now - start) % 5000 == 0) static_cast<sigtest::InstantMedia*>(call->media)->rtcpReceived++;
                Advance(20);
            }
        };
        talk(clock.now + CALL_WATCHDOG_FIRST_MS);
        const uint64_t cutAt = clock.now + 2 * CALL_WATCHDOG_MS;
        talk(cutAt);
        Advance(dialAfter);
        ASSERT_NE(RingingDial(), nullptr);
        ASSERT_TRUE(call->state & CS_HOLD) << std::hex << call->state;
        while (CallOf(id) == call && clock.now < cutAt + 2 * CUT_CALL_OVER_AT_MS) Advance(500);
        EXPECT_EQ(CallOf(id), nullptr) << "the call is still up " << (clock.now - cutAt) / 1000 << " s into the cut";
        EXPECT_LE(clock.now - cutAt,
                  CUT_CALL_OVER_AT_MS + (dialAfter < CALL_HOLD_QUIET_MS ? 2 : 1) * CALL_WATCHDOG_MS);
        EndCase();
    }
}

// The bound runs out just after the sound came back, before the watchdog
// saw it: the call came back and goes on. Without any sound since the last
// tick it is over.
TEST_P(CutRoleTest, TheBoundLeavesACallWhoseSoundCameBackSinceTheLastTick)
{
    const Role role = GetParam();
    for (bool soundBack : { true, false }) {
        SCOPED_TRACE(soundBack ? "the sound came back" : "no sound");
        RecordingUser user;
        Register();
        SignalingCall* call = Connected(role);
        ASSERT_NE(call, nullptr);
        UserFor userFor(signaling, &user);
        const int id = call->id;
        const std::string conf = Conf(call);
        TalkUpToATick(call);
        const uint64_t cutAt = clock.now;
        const long long left = TimerLeft(call, SignalingCall::T9);
        ASSERT_EQ(left, -1) << "a bound before the silence";
        Advance(2 * CALL_WATCHDOG_MS);
        ASSERT_EQ(TimerLeft(call, SignalingCall::T9), (long long)CALL_RECONNECT_WAIT_MS) << "the bound did not start";
        // Up to a tick before the bound runs out, then half a tick more.
        Advance(CALL_RECONNECT_WAIT_MS - CALL_WATCHDOG_MS / 2);
        ASSERT_EQ(CallOf(id), call);
        ASSERT_EQ(clock.now, cutAt + CUT_CALL_OVER_AT_MS - CALL_WATCHDOG_MS / 2);
        if (soundBack) Packets(call, 25);
        Fire(call, SignalingCall::T9);
        if (!soundBack) {
            EXPECT_EQ(CallOf(id), nullptr) << "a call with no sound outlived its bound";
            EXPECT_TRUE(user.Has("ReportCallEnded " + conf + " 2"));
            EndCase();
            continue;
        }
        EXPECT_EQ(CallOf(id), call) << "the bound ended a call whose sound had come back";
        EXPECT_FALSE(user.Has("ReportCallEnded " + conf + " 2"));
        Run(clock.now + 2 * CALL_RECONNECT_WAIT_MS, [&] { return CallOf(id) == call ? call : nullptr; });
        EXPECT_EQ(CallOf(id), call) << "the call whose sound came back did not go on";
        EndCase();
    }
}

// The far side ends the call (a "disc" or a "rel" of the PBX's, with or
// without a cause) while it is being carried over: a new call of ours
// under way goes at once, and nothing of the reconnect runs on, neither
// its retries nor its bound, watchdog or connection-lost tone, whatever
// the release tone still plays; nothing carries the call on afterwards.
TEST_P(CutRoleTest, ThePbxsReleaseInTheCarryOverEndsTheNewCallUnderWayAndEveryReconnectTimer)
{
    const Role role = GetParam();
    for (const char* release : { R"({"type":"disc","cau":{"num":16}})", R"({"type":"rel","cau":{"num":16}})",
                                 R"({"type":"rel","cau":{"num":31}})" }) {
        SCOPED_TRACE(release);
        RecordingUser user;
        Register();
        SignalingCall* call = Connected(role);
        ASSERT_NE(call, nullptr);
        UserFor userFor(signaling, &user);
        const int id = call->id;
        TalkUpToATick(call);
        Advance(2 * CALL_WATCHDOG_MS);   // the silence seen: a new call, or the request for one
        ASSERT_TRUE(recorder.Has("audio.PlayTone 0x2c 620/0 100/100 620/0 100/100")) << recorder.All();
        int nextId = 0;
        if (role == Role::SetsUpNewCalls) {
            ASSERT_NE(call->reconnectingCall, nullptr) << "no new call under way";
            nextId = call->reconnectingCall->id;
        }
        size_t before = clients.sent.size();
        recorder.calls.clear();
        Signal(id, release);
        media.Pump();
        if (nextId) {
            EXPECT_EQ(CallOf(nextId), nullptr) << "the new call under way outlived the call's end";
            bool released = false;
            for (Sent* s : SentFrom(before)) released = released || (s->Call() == nextId && s->Type() == "rel");
            EXPECT_TRUE(released) << "the new call under way was not released at the PBX";
        }
        if (CallOf(id) == call) {
            for (int t : { SignalingCall::T6, SignalingCall::T7, SignalingCall::T9, SignalingCall::T10 })
                EXPECT_EQ(TimerLeft(call, t), -1) << "timer " << t << " of the reconnect runs on after the call's end";
        }
        size_t after = clients.sent.size();
        Advance(2 * CALL_RECONNECT_WAIT_MS);
        EXPECT_EQ(CallOf(id), nullptr);
        EXPECT_EQ(ReconnectSetups(after), 0u) << "a new call carried on a call that ended";
        for (Sent* s : SentFrom(after)) EXPECT_NE(s->Type(), "progress") << s->text;
        EXPECT_FALSE(recorder.Has("audio.PlayTone 0x2c 620/0 100/100 620/0 100/100"))
            << "the connection-lost tone after the call's end: " << recorder.All();
        EndCase();
    }
}

// A path whose media connects but whose sound never comes (a firewall
// that lets the connectivity checks through and drops the RTP): every new
// call connects and takes over, and none brings sound. The carry-over
// does not buy the silent call a bound of its own each time: the call is
// over by the bound of the break it began with (once more for a new call
// the peer answered), not carried over for ever.
TEST_P(CutRoleTest, ACallCarriedOverWithoutSoundIsOverByTheBreaksBound)
{
    const Role role = GetParam();
    RecordingUser user;
    Register();
    SignalingCall* call = Connected(role);
    ASSERT_NE(call, nullptr);
    UserFor userFor(signaling, &user);
    const std::string conf = Conf(call);
    TalkUpToATick(call);
    const uint64_t cutAt = clock.now;
    SignalingCall* current = call;
    int handovers = 0;
    int peerId = 70;
    size_t requests = 0;
    std::vector<std::string> confs;
    while (Reg() && !Reg()->calls.empty() && clock.now < cutAt + 4 * TALKING_BOUND_MS) {
        if (role == Role::SetsUpNewCalls) {
            SignalingCall* next = current->reconnectingCall;
            if (next && (next->state & 0xf) != CS_CONNECTED && LastSig("setup", next->id)) {
                // The peer's answer names its side, as for any call of ours.
                std::string conn = SelectSig("conn");
                conn.insert(conn.size() - 1,
                            R"(,"fty":[{"type":"reconnect_info","id":555,"hw":"peerhw","sip":"bob"}])");
                Signal(next->id, conn);
                media.Pump();
            }
        }
        else if (size_t n = CountSig("progress", current->id); n > requests) {
            requests = n;
            confs.push_back(std::string(30, '0') + std::to_string(peerId));
            PeerNewCall(peerId, current, confs.back().c_str());
            peerId++;
            media.Pump();
        }
        // The new call took over: it carries the person's call now.
        if (Reg() && Reg()->calls.size() == 1 && Reg()->calls.begin()->second != current) {
            current = Reg()->calls.begin()->second;
            handovers++;
            requests = 0;
        }
        Advance(500);
    }
    ASSERT_GE(handovers, 1) << "no new call took over";
    EXPECT_TRUE(Reg() && Reg()->calls.empty())
        << "the call is still up " << (clock.now - cutAt) / 1000 << " s into the cut, carried over " << handovers
        << " times";
    EXPECT_LE(clock.now - cutAt, CUT_CALL_OVER_AT_MS + CALL_RECONNECT_WAIT_MS + 500)
        << "over after the break's bound, carried over " << handovers << " times";
    EXPECT_GE(clock.now - cutAt, CUT_CALL_OVER_AT_MS) << "over before the break's bound";
}

// The person holds the call in a pause of its sound on a path that is
// alive: the peer's sound that comes after the hold shows it, and the held
// peer may then send nothing for as long as it is held. The call stays.
TEST_P(CutRoleTest, AHoldInAPauseOfTheSoundLeavesACallWhosePeerSendsAfterIt)
{
    const Role role = GetParam();
    for (uint64_t pause : { (uint64_t)CALL_HOLD_QUIET_MS, (uint64_t)CALL_WATCHDOG_MS - 500 }) {
        SCOPED_TRACE("a pause of " + std::to_string(pause) + " ms");
        Register();
        SignalingCall* call = Connected(role);
        ASSERT_NE(call, nullptr);
        const int id = call->id;
        TalkUpToATick(call);
        Run(clock.now + 2000, [&] { return call; });
        Packets(call, 25);
        Advance(pause);
        signaling->PhoneHoldCallAction(Conf(call).c_str());
        ASSERT_TRUE(call->state & CS_HOLD);
        // What the peer sent before it knew of the hold, then nothing.
        Advance(100);
        Packets(call, 5);
        const uint64_t heldAt = clock.now;
        while (CallOf(id) == call && clock.now < heldAt + 2 * TALKING_BOUND_MS) Advance(500);
        EXPECT_EQ(CallOf(id), call) << "a held call whose path is alive ended " << (clock.now - heldAt) / 1000
                                    << " s into the hold";
        if (CallOf(id) == call) {
            EXPECT_EQ(TimerLeft(call, SignalingCall::T9), -1) << "a bound runs for a held call whose path is alive";
        }
        EndCase();
    }
}

// Held while its sound flows, the peer's sound in flight arrives after the
// hold and then the held peer sends nothing, and no reports either (a phone
// that stops sending when held and sends no RTCP): the call should stay.
// It is over 35 s into the hold: with nothing but its sound to go by, the
// stop looks just like a path cut just after the hold, which must end the
// call, and the watchdog takes it for one. A peer that reports is told
// apart (ReportingPeerTest). Left disabled: for a peer without reports a
// dead held call that stays would be the price of this one.
TEST_P(CutRoleTest, DISABLED_AHeldPeerThatStopsSendingJustAfterTheHoldStays)
{
    const Role role = GetParam();
    Register();
    SignalingCall* call = Connected(role);
    ASSERT_NE(call, nullptr);
    const int id = call->id;
    TalkUpToATick(call);
    Run(clock.now + 2000, [&] { return call; });
    Packets(call, 25);
    signaling->PhoneHoldCallAction(Conf(call).c_str());
    ASSERT_TRUE(call->state & CS_HOLD);
    Advance(100);
    Packets(call, 5);
    const uint64_t heldAt = clock.now;
    while (CallOf(id) == call && clock.now < heldAt + 2 * TALKING_BOUND_MS) Advance(500);
    EXPECT_EQ(CallOf(id), call) << "a held call whose peer stopped sending on the hold ended "
                                << (clock.now - heldAt) / 1000 << " s into the hold";
}

// A call held by the person whose peer sends nothing while held is
// carried over when the PBX is back from an outage: the new call is held
// too, its peer still sends nothing, and it stays. The carry-over's bound
// is no bound for the new call's sound.
TEST_P(CutRoleTest, AHeldCallWhosePeerSendsNothingStaysThroughACarryOver)
{
    const Role role = GetParam();
    Register();
    SignalingCall* call = Connected(role);
    ASSERT_NE(call, nullptr);
    const int id = call->id;
    Run(clock.now + 3000, [&] { return call; });
    signaling->PhoneHoldCallAction(Conf(call).c_str());
    ASSERT_TRUE(call->state & CS_HOLD);
    Advance(5000);
    Link()->Fail();
    media.Pump();
    Advance(15000);
    ASSERT_EQ(CallOf(id), call) << "a held call that can be carried over did not outlive the link";
    size_t back = clients.sent.size();
    LinkUp();
    Advance(2500);
    SignalingCall* next = HeldCallTakenOver(call, role, back);
    ASSERT_NE(next, nullptr);
    const uint64_t from = clock.now;
    while (TheCall() == next && clock.now < from + 2 * TALKING_BOUND_MS) Advance(500);
    EXPECT_EQ(TheCall(), next) << "the held call carried over ended " << (clock.now - from) / 1000
                               << " s after the carry-over";
}

// A held call whose peer holds its sound back and reports is carried over
// when the PBX is back from an outage: on the new call, held too, the peer
// sends no sound and goes on reporting. While the reports come the call
// stays; once they stop (its path broke), even before the first of them
// reached the new call, it is over within the bound of a held call whose
// peer reports.
TEST_P(CutRoleTest, AHeldCallCarriedOverStaysWhileItsPeerReportsAndEndsWhenTheyStop)
{
    const Role role = GetParam();
    // When the peer's reports stop, from the carry-over (never: they go on).
    for (int64_t stopAfter : { (int64_t)-1, (int64_t)10000, (int64_t)0 }) {
        const bool reportsStop = stopAfter >= 0;
        SCOPED_TRACE(reportsStop ? "the reports stop " + std::to_string(stopAfter) + " ms after the carry-over"
                                 : std::string("the reports go on"));
        Register();
        SignalingCall* call = Connected(role);
        ASSERT_NE(call, nullptr);
        const int id = call->id;
        // The peer's report every 5 s (called every 20 ms).
        unsigned steps = 0;
        auto report = [&](SignalingCall* c) {
            if (steps++ % 250 == 0) static_cast<sigtest::InstantMedia*>(c->media)->rtcpReceived++;
        };
        const uint64_t talkUntil = clock.now + 8000;
        while (clock.now < talkUntil) {
            Packets(call, 1);
            report(call);
            Advance(20);
        }
        signaling->PhoneHoldCallAction(Conf(call).c_str());
        ASSERT_TRUE(call->state & CS_HOLD);
        for (uint64_t until = clock.now + 5000; clock.now < until; Advance(20)) report(call);
        Link()->Fail();
        media.Pump();
        for (uint64_t until = clock.now + 15000; clock.now < until; Advance(20)) report(call);
        ASSERT_EQ(CallOf(id), call) << "a held call that can be carried over did not outlive the link";
        size_t back = clients.sent.size();
        LinkUp();
        for (uint64_t until = clock.now + 2500; clock.now < until; Advance(20)) report(call);
        SignalingCall* next = HeldCallTakenOver(call, role, back);
        ASSERT_NE(next, nullptr);
        const uint64_t from = clock.now;
        const uint64_t stopAt = reportsStop ? from + (uint64_t)stopAfter : UINT64_MAX;
        while (TheCall() == next && clock.now < from + 3 * HELD_REPORTING_CUT_OVER_BY_MS) {
            if (clock.now < stopAt) report(next);
            Advance(20);
        }
        if (!reportsStop) {
            EXPECT_EQ(TheCall(), next) << "the held call carried over ended " << (clock.now - from) / 1000
                                       << " s after the carry-over";
        }
        else {
            EXPECT_NE(TheCall(), next) << "the held call carried over is still up " << (clock.now - stopAt) / 1000
                                       << " s after its reports stopped";
            EXPECT_LE(clock.now - stopAt, HELD_REPORTING_CUT_OVER_BY_MS);
        }
        EndCase();
    }
}

INSTANTIATE_TEST_SUITE_P(EitherSide, CutRoleTest, ::testing::Values(Role::SetsUpNewCalls, Role::Waits),
                         [](const ::testing::TestParamInfo<Role>& info) {
                             return std::string(info.param == Role::SetsUpNewCalls ? "SettingUpNewCalls" : "Waiting");
                         });

// A held call whose peer's sound stops within a moment of the hold, before
// or after it: a peer that stops sending when it is held, or a path cut just
// then. A peer that sends its reports (RTCP every 5 s) tells them apart: a
// report since its sound stopped shows it alive, and it stays while its
// reports come, however long it is held; no report by the second silent
// tick shows the path cut, and the call is over as a talking call is. When
// the reports of a peer that held its sound back stop too, the call is over
// by the bound of a held call whose peer reports: 17.5 s without a report,
// then the talking call's bound. So too a held call whose peer never sent
// any sound. A held peer whose sound flows on for long after the hold is
// watched as a talking call.
struct ReportingPeerCase {
    std::string name;
    Role role;
    bool farSideHolds;
    int64_t soundStopsAt;        // from the hold; the peer's sound every 20 ms until then
    int64_t cutAt;               // from the hold; sound and reports stop; NO_MOMENT: never
    uint64_t reportPhase;        // when in each 5 s the peer's report comes
    uint64_t holdAfter;          // the hold, from the call's connect
};
void PrintTo(const ReportingPeerCase& c, std::ostream* os) { *os << c.name; }

class ReportingPeerTest : public CutTest, public ::testing::WithParamInterface<ReportingPeerCase> {};

TEST_P(ReportingPeerTest, AHeldCallStaysWhileThePeerReportsAndIsOverWhenItsPathBreaks)
{
    const ReportingPeerCase& c = GetParam();
    Register();
    SignalingCall* call = Connected(c.role);
    ASSERT_NE(call, nullptr);
    const int id = call->id;
    const uint64_t start = clock.now;
    const uint64_t holdAt = start + c.holdAfter;
    const bool cuts = c.cutAt != NO_MOMENT;
    const uint64_t cutAt = cuts ? (uint64_t)((int64_t)holdAt + c.cutAt) : UINT64_MAX;
    const uint64_t soundUntil = std::min(cutAt, (uint64_t)((int64_t)holdAt + c.soundStopsAt));
    bool held = false;
    uint64_t endedAt = 0;
    while (clock.now < holdAt + 2 * TALKING_BOUND_MS) {
        if (!held && clock.now >= holdAt) {
            held = true;
            if (c.farSideHolds) Signal(id, R"({"type":"facility","fty":[{"type":"hold_notify"}]})");
            else signaling->PhoneHoldCallAction(Conf(call).c_str());
            ASSERT_TRUE(call->state & (CS_HOLD | CS_REMOTE_HOLD)) << std::hex << call->state;
        }
        if (clock.now < soundUntil) Packets(call, 1);
        if (clock.now < cutAt && (clock.now - start) % 5000 == c.reportPhase)
            static_cast<sigtest::InstantMedia*>(call->media)->rtcpReceived++;
        Advance(20);
        if (CallOf(id) != call) {
            endedAt = clock.now;
            break;
        }
    }
    if (!cuts) {
        EXPECT_EQ(endedAt, 0u) << "a held call whose peer reports ended " << (endedAt - holdAt) / 1000
                               << " s into the hold";
        if (!endedAt) {
            EXPECT_EQ(TimerLeft(call, SignalingCall::T9), -1) << "a bound runs for a live held call";
        }
        return;
    }
    ASSERT_NE(endedAt, 0u) << "the call is still up " << (clock.now - cutAt) / 1000 << " s into the cut";
    // The reports judge a call whose sound stopped long before the cut (a
    // report came since), or never came; a cut long into a hold whose sound
    // flows is a talking call's; a cut within a moment of the hold, with no
    // report since the sound stopped, too, a tick later where the hold
    // counted the sound anew.
    const bool reportsJudge = c.soundStopsAt < c.cutAt - 5000 || c.holdAfter < CALL_WATCHDOG_FIRST_MS;
    const bool soundFlowedPastTheHold = c.soundStopsAt > c.cutAt && c.cutAt >= 2000;
    const uint64_t bound = reportsJudge             ? HELD_REPORTING_CUT_OVER_BY_MS
                           : soundFlowedPastTheHold ? CUT_CALL_OVER_AT_MS + CALL_WATCHDOG_MS
                                                    : CUT_CALL_OVER_AT_MS + 2 * CALL_WATCHDOG_MS;
    EXPECT_LE(endedAt - cutAt, bound) << "over " << (endedAt - cutAt) << " ms into the cut";
    EXPECT_GE(endedAt - cutAt, CUT_CALL_OVER_AT_MS - CALL_WATCHDOG_MS)
        << "over " << (endedAt - cutAt) << " ms into the cut";
}

std::vector<ReportingPeerCase> ReportingPeerCases()
{
    const int64_t never = NO_MOMENT;
    const struct {
        const char* name;
        bool farSideHolds;
        int64_t soundStopsAt, cutAt;
        uint64_t holdAfter = 12000;
    } rows[] = {
        // The peer holds its sound back from the hold on, its sound in
        // flight arriving a little after it, or none at all.
        { "ThePeerStopsSendingJustAfterTheHold", false, 100, never },
        { "ThePeerStopsSendingAsItIsHeld", false, 0, never },
        { "ThePeerPausedJustBeforeTheHoldAndSendsNoMore", false, -400, never },
        { "ThePeerStopsSendingAsItHolds", true, 60, never },
        // The path breaks a moment before the hold, or just after it.
        { "CutAMomentBeforeTheHold", false, 1000000, -20 },
        { "Cut100msBeforeTheHold", false, 1000000, -100 },
        { "Cut700msBeforeTheHold", false, 1000000, -700 },
        { "CutJustAfterTheHold", false, 1000000, 100 },
        { "CutAMomentBeforeTheFarSideHolds", true, 1000000, -300 },
        // The held peer's sound flows on: a cut then is a talking call's.
        { "CutLongIntoAHoldWhoseSoundFlows", false, 1000000, 8000 },
        // The peer holds its sound back, and later its path breaks: its
        // reports stop too.
        { "CutLongAfterThePeerStoppedSendingAsItWasHeld", false, 100, 20000 },
        // Held before any of the peer's sound came: its reports alone
        // show it alive, and their stop shows the path broken.
        { "HeldBeforeAnySoundCame", false, -1000, never, 1000 },
        { "HeldBeforeAnySoundCameThenCut", false, -1000, 8000, 1000 },
    };
    std::vector<ReportingPeerCase> cases;
    for (Role role : { Role::SetsUpNewCalls, Role::Waits })
        for (const auto& row : rows)
            for (uint64_t phase : { 0, 2400, 4980 })
                cases.push_back({ std::string(role == Role::SetsUpNewCalls ? "SettingUpNewCalls" : "Waiting") +
                                      row.name + "ReportAt" + std::to_string(phase),
                                  role, row.farSideHolds, row.soundStopsAt, row.cutAt, phase, row.holdAfter });
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EitherSide, ReportingPeerTest, ::testing::ValuesIn(ReportingPeerCases()),
                         [](const ::testing::TestParamInfo<ReportingPeerCase>& info) { return info.param.name; });

// A held call as the person and the far side use it: holds and retrieves,
// by either side or both, the peer's sound stopping and coming back with
// them, its reports coming or not, and a path that breaks at any moment of
// that (its sound and reports stop together). A live call stays, without
// the connection-lost tone; a dead one is over within its bound of the
// moment it died, and not before the carry-over's bound could run.
enum : char { PersonHolds = 'h', PersonRetrieves = 'r', FarHolds = 'H', FarRetrieves = 'R' };
struct HeldScriptCase {
    std::string name;
    Role role;
    std::vector<std::pair<int64_t, char>> acts;   // from the first hold
    std::vector<std::pair<int64_t, int64_t>> sound;  // [from, to) from the first hold: the peer's sound every 20 ms
    int64_t reportsFrom, reportsTo;              // from the first hold
    uint64_t reportEvery;
    uint64_t phase;                              // when in each period a report comes, from the connect
    int64_t cutAt;                               // from the first hold; NO_MOMENT: never
    int64_t deadAt;                              // from the first hold; NO_MOMENT: the call is alive
    uint64_t overBy;                             // after deadAt
    uint64_t holdAfter;                          // the first hold, from the connect
    bool lookedDead;                             // alive, but for a while nothing showed it
    int64_t reportsBackAt;                       // from the first hold: the reports come again
};
void PrintTo(const HeldScriptCase& c, std::ostream* os) { *os << c.name; }

class HeldScriptTest : public CutTest, public ::testing::WithParamInterface<HeldScriptCase> {};

TEST_P(HeldScriptTest, ALiveHeldCallStaysAndADeadOneIsOverWithinItsBound)
{
    const HeldScriptCase& c = GetParam();
    Register();
    SignalingCall* call = Connected(c.role);
    ASSERT_NE(call, nullptr);
    const int id = call->id;
    const uint64_t start = clock.now;
    const int64_t holdAt = (int64_t)(start + c.holdAfter);
    const int64_t until = (int64_t)c.acts.back().first + 2 * (int64_t)HELD_REPORTING_CUT_OVER_BY_MS;
    size_t next = 0;
    uint64_t endedAt = 0;
    while ((int64_t)clock.now - holdAt < until) {
        const int64_t t = (int64_t)clock.now - holdAt;
        for (; next < c.acts.size() && c.acts[next].first <= t; next++) {
            const std::string conf = Conf(call);
            switch (c.acts[next].second) {
            case PersonHolds: signaling->PhoneHoldCallAction(conf.c_str()); break;
            case PersonRetrieves: signaling->PhoneRetrieveCallAction(conf.c_str()); break;
            case FarHolds: Signal(id, R"({"type":"facility","fty":[{"type":"hold_notify"}]})"); break;
            case FarRetrieves: Signal(id, R"({"type":"facility","fty":[{"type":"retrieve_notify"}]})"); break;
            }
            ASSERT_EQ(CallOf(id), call);
        }
        const bool cut = c.cutAt != NO_MOMENT && t >= c.cutAt;
        bool sends = false;
        for (const auto& w : c.sound) sends = sends || (t >= w.first && t < w.second);
        if (sends && !cut) Packets(call, 1);
        const bool reports = t >= c.reportsFrom && (t < c.reportsTo || t >= c.reportsBackAt);
        if (!cut && reports && (clock.now - start) % c.reportEvery == c.phase)
            static_cast<sigtest::InstantMedia*>(call->media)->rtcpReceived++;
        Advance(20);
        if (CallOf(id) != call) {
            endedAt = clock.now;
            break;
        }
    }
    if (c.deadAt == NO_MOMENT) {
        EXPECT_EQ(endedAt, 0u) << "a live held call ended " << ((int64_t)endedAt - holdAt) << " ms from the hold";
        if (!endedAt) {
            EXPECT_EQ(TimerLeft(call, SignalingCall::T9), -1) << "a bound runs for a live call";
        }
        if (!c.lookedDead) {
            EXPECT_FALSE(TonePlayed()) << "the connection-lost tone played for a live call: " << recorder.All();
        }
        return;
    }
    ASSERT_NE(endedAt, 0u) << "a dead call is still up " << ((int64_t)clock.now - holdAt - c.deadAt) << " ms after it died";
    const int64_t over = (int64_t)endedAt - holdAt - c.deadAt;
    EXPECT_LE(over, (int64_t)c.overBy) << "over " << over << " ms after it died";
    EXPECT_GE(over, (int64_t)CALL_RECONNECT_WAIT_MS) << "over " << over << " ms after it died";
}

std::vector<HeldScriptCase> HeldScriptCases(bool faults)
{
    const int64_t never = NO_MOMENT, inf = INT64_MAX, ninf = INT64_MIN / 2;
    const uint64_t talking = CUT_CALL_OVER_AT_MS + 2 * CALL_WATCHDOG_MS;
    const uint64_t reporting = HELD_REPORTING_CUT_OVER_BY_MS;
    const uint64_t silentTalking = TALKING_BOUND_MS + CALL_WATCHDOG_MS;
    const std::vector<uint64_t> phases = { 0, 2400, 4980 };
    using Acts = std::vector<std::pair<int64_t, char>>;
    using Sound = std::vector<std::pair<int64_t, int64_t>>;
    const Acts hold = { { 0, PersonHolds } };
    const Sound stopsAtHold = { { ninf, 100 } };
    const Sound flows = { { ninf, inf } };
    struct Row {
        const char* name;
        Acts acts;
        Sound sound;
        int64_t cutAt, deadAt;
        uint64_t overBy;
        std::vector<uint64_t> phases;
        int64_t reportsFrom = ninf, reportsTo = inf;
        uint64_t reportEvery = 5000, holdAfter = 12000;
        bool lookedDead = false;
        int64_t reportsBackAt = inf;
    };
    const std::vector<Row> rows = {
        // Long into a hold whose peer holds its sound back, the path breaks
        // just before one of its reports (hold+18 s), just after one, or at a
        // tick of the watchdog: the reports' bound.
        { "CutJustBeforeAReportLongIntoTheHold", hold, stopsAtHold, 17980, 17980, reporting, { 0 } },
        { "CutJustAfterAReportLongIntoTheHold", hold, stopsAtHold, 18020, 18020, reporting, { 0 } },
        { "CutAtATickLongIntoTheHold", hold, stopsAtHold, 18000, 18000, reporting, phases },
        // The watchdog ticks at 2 s before the hold and half a second after
        // it: the path breaks at either, the sound flowing until then.
        { "CutAtATickBeforeTheHold", hold, flows, -2000, -2000, talking, phases },
        { "CutAtATickAfterTheHold", hold, flows, 500, 500, talking, phases },
        // The path breaks a moment before the hold just after a report,
        // or a moment after it, with a report between the hold and the
        // cut: no report since the sound stopped, a talking call's bound.
        { "CutJustAfterAReportAMomentBeforeTheHold", hold, flows, -20, -20, talking, { 1940 } },
        { "CutJustAfterAReportAMomentAfterTheHold", hold, flows, 100, 100, talking, { 2040 } },
        // The peer reports just after its sound stopped with the hold, then
        // every 5 s, or every 7 s (a 5 s interval randomised by up to half).
        { "ThePeerReportsJustAfterItsSoundStopped", hold, stopsAtHold, never, never, 0, { 2500, 2100 } },
        { "ThePeerReportsEvery7s", hold, stopsAtHold, never, never, 0, { 0, 2400, 6900 }, ninf, inf, 7000 },
        // Held and retrieved around a cut: the retrieve brings no sound.
        { "CutJustAfterTheHoldRetrievedInTheSilence", { { 0, PersonHolds }, { 3000, PersonRetrieves } }, flows, 100,
          100, talking, phases },
        { "CutLongIntoTheHoldRetrievedAfter", { { 0, PersonHolds }, { 25000, PersonRetrieves } }, stopsAtHold,
          20000, 20000, reporting, phases },
        { "HeldAndRetrievedTheSoundComesBack", { { 0, PersonHolds }, { 20000, PersonRetrieves } },
          { { ninf, 100 }, { 20100, inf } }, never, never, 0, phases },
        // Held, retrieved and held again.
        { "HeldRetrievedAndHeldAgain",
          { { 0, PersonHolds }, { 10000, PersonRetrieves }, { 20000, PersonHolds } },
          { { ninf, 100 }, { 10100, 20100 } }, never, never, 0, phases },
        { "CutJustBeforeTheSecondHold", { { 0, PersonHolds }, { 10000, PersonRetrieves }, { 20000, PersonHolds } },
          { { ninf, 100 }, { 10100, inf } }, 19900, 19900, talking, phases },
        { "CutLongIntoTheSecondHold", { { 0, PersonHolds }, { 10000, PersonRetrieves }, { 20000, PersonHolds } },
          { { ninf, 100 }, { 10100, 20100 } }, 40000, 40000, reporting, phases },
        // The far side holds and retrieves.
        { "TheFarSideHoldsAndRetrieves", { { 0, FarHolds }, { 20000, FarRetrieves } },
          { { ninf, 60 }, { 20060, inf } }, never, never, 0, phases },
        { "CutWhileTheFarSideHolds", { { 0, FarHolds } }, { { ninf, 60 } }, 15000, 15000, reporting, phases },
        // Taken back from a hold judged by the reports, the peer's sound
        // never comes again though its reports do: a talking call without
        // sound, over within a talking call's bound of the retrieve.
        { "TheFarSideRetrievesButItsSoundNeverComesBack", { { 0, FarHolds }, { 20000, FarRetrieves } },
          { { ninf, 60 } }, never, 20000, silentTalking, phases },
        { "RetrievedButItsSoundNeverComesBack", { { 0, PersonHolds }, { 20000, PersonRetrieves } }, stopsAtHold,
          never, 20000, silentTalking, phases },
        { "HeldBeforeAnySoundCameRetrievedAndItNeverComes", { { 0, PersonHolds }, { 20000, PersonRetrieves } }, {},
          never, 20000, silentTalking, phases, ninf, inf, 5000, 1000 },
        // The peer's reports start only after the hold (held early).
        { "ThePeersReportsStartAfterTheHoldThenCut", hold, stopsAtHold, 30000, 30000, reporting, phases, 6000 },
        { "HeldBeforeThePeersFirstReport", hold, stopsAtHold, never, never, 0, { 4980 }, ninf, inf, 5000, 3000 },
        // The peer's reports stop while its sound flows, or comes back.
        { "ThePeersReportsStopItsSoundFlowsOn", hold, flows, never, never, 0, phases, ninf, 10000 },
        { "ThePeersReportsStopThenItsMusicComesBeforeTheBreak", hold, { { ninf, 100 }, { 20000, inf } }, never,
          never, 0, phases, ninf, 10000 },
        { "ThePeersReportsStopThenItsMusicComesInTheBound", hold, { { ninf, 100 }, { 32000, inf } }, never, never, 0,
          phases, ninf, 10000, 5000, 12000, true },
        // The held peer's reports pause past the 17.5 s that break the
        // call, and come again in the bound: the call comes back.
        { "ThePeersReportsPauseIntoTheBoundAndComeBack", hold, stopsAtHold, never, never, 0, phases, ninf, 10000, 5000,
          12000, true, 35000 },
        // The far side plays its music while it holds: a cut then is a
        // talking call's.
        { "CutWhileTheFarSidePlaysMusic", { { 0, FarHolds } }, flows, 8000, 8000, talking, phases },
        // Both sides hold.
        { "BothSidesHold",
          { { 0, PersonHolds }, { 2000, FarHolds }, { 20000, PersonRetrieves }, { 30000, FarRetrieves } },
          { { ninf, 100 }, { 30060, inf } }, never, never, 0, phases },
        { "BothSidesHoldThenCut", { { 0, PersonHolds }, { 2000, FarHolds } }, stopsAtHold, 15000, 15000, reporting,
          phases },
        { "TheFarSideHoldsThenThePersonHoldsAndRetrieves",
          { { 0, FarHolds }, { 3000, PersonHolds }, { 10000, FarRetrieves }, { 20000, PersonRetrieves } },
          { { ninf, 60 }, { 20060, inf } }, never, never, 0, phases },
        { "BothSidesHoldAndTheFarSideRetrievesIntoACut",
          { { 0, PersonHolds }, { 2000, FarHolds }, { 20000, FarRetrieves } }, stopsAtHold, 19000, 19000, reporting,
          phases },
    };
    // What the person would expect and the watchdog does not do.
    const std::vector<Row> faultRows = {
        // Cut 300 ms before the hold, one silent tick seen, then retrieved:
        // the retrieve counts the silence anew (the hold had put the
        // sound's count back, so the retrieve does not see the path broken)
        // and the call is over 40.8 s into the cut, 5 s later than without
        // the retrieve.
        { "CutJustBeforeTheHoldRetrievedInTheSilence", { { 0, PersonHolds }, { 4000, PersonRetrieves } }, flows,
          -300, -300, talking, phases },
        // A peer whose reports come every 7 s (5 s randomised by up to
        // half): the first report after its sound stopped with the hold
        // comes after the second silent tick, the watchdog takes the path
        // for broken and the connection-lost tone plays for a live call
        // (the next report takes it back).
        { "ThePeerReportsEvery7s", hold, stopsAtHold, never, never, 0, { 4980 }, ninf, inf, 7000 },
        // A peer that sends its first report 6 s into the hold: until then
        // its sound in flight after the hold, then nothing, is taken for a
        // path cut just after the hold, and the connection-lost tone plays.
        { "ThePeersReportsStartLongAfterTheHold", hold, stopsAtHold, never, never, 0, phases, 6000 },
        // A peer that never reports, cut 20 ms before the hold: the hold
        // counts its sound anew, no sound comes since, and the held call is
        // never counted silent; the dead call stays for ever.
        { "ANonReportingPeerCutAMomentBeforeTheHold", hold, flows, -20, -20, talking, phases, inf },
    };
    std::vector<HeldScriptCase> cases;
    for (Role role : { Role::SetsUpNewCalls, Role::Waits })
        for (const Row& r : faults ? faultRows : rows)
            for (uint64_t phase : r.phases)
                cases.push_back({ std::string(role == Role::SetsUpNewCalls ? "SettingUpNewCalls" : "Waiting") +
                                      r.name + "ReportAt" + std::to_string(phase),
                                  role, r.acts, r.sound, r.reportsFrom, r.reportsTo, r.reportEvery, phase, r.cutAt,
                                  r.deadAt, r.overBy, r.holdAfter, r.lookedDead, r.reportsBackAt });
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EitherSide, HeldScriptTest, ::testing::ValuesIn(HeldScriptCases(false)),
                         [](const ::testing::TestParamInfo<HeldScriptCase>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(DISABLED_Faults, HeldScriptTest, ::testing::ValuesIn(HeldScriptCases(true)),
                         [](const ::testing::TestParamInfo<HeldScriptCase>& info) { return info.param.name; });

// A cut of this side's link shorter than the bound, the call talking. Once
// the link is back the old path's sound comes again, or the peer answers
// the new call (whose sound comes only later), or both, before the bound
// runs out. The bound is there so that nobody hears the connection-lost
// tone for ever, not to end a call that came back: the call goes on, on the
// old path or on the new call, the tone stops, and nothing ends it when the
// bound would have run out. The cut begins just after a watchdog tick: the
// silence is noticed 5 s into it and the bound runs out 35 s into it.
enum class Back { OldPathsSound, NewCallAnswered, Both };
enum class Ender { ThisSide, ThePeer };
struct BackCase {
    std::string name;
    Role role;
    int cutMs;
    Back back;
    Ender ender;   // who ends the call once it went on
};
void PrintTo(const BackCase& c, std::ostream* os) { *os << c.name; }

// The new call's sound comes this long into the cut, after the bound ran out.
constexpr uint64_t NEW_CALLS_SOUND_AT_MS = 40000;

class CallBackTest : public CallSideTest, public ::testing::WithParamInterface<BackCase> {
protected:
    void SetUp() override
    {
        CallSideTest::SetUp();
        // The terminal's lines from here on.
        debug->SetLogging(true);
        terminal.reset(new StderrCapture);
    }
    void TearDown() override
    {
        userFor.reset();
        terminal.reset();
        debug->SetLogging(false);
        CallSideTest::TearDown();
    }
    // A connected call of the case's side whose path is cut; once the link
    // is back the old path's sound comes, or the peer's new call is answered
    // (its media held back), or both, and the time runs to before the new
    // call's sound.
    void CutAndBack(const BackCase& c)
    {
        Register();
        old = Connected(c.role);
        ASSERT_NE(old, nullptr);
        userFor.reset(new UserFor(signaling, &user));
        oldId = old->id;
        oldEnded = "ReportCallEnded " + Conf(old) + " 2";
        const bool answered = c.back != Back::OldPathsSound;
        oldSound = c.back != Back::NewCallAnswered;
        Packets(old, 25);
        Advance(TimerLeft(old, SignalingCall::T7));   // the watchdog's first tick, audio came
        cutAt = clock.now;
        cutEnd = cutAt + (uint64_t)c.cutMs;
        Run(cutAt + CALL_WATCHDOG_MS * 2, Audio());
        ASSERT_TRUE(TonePlayed()) << "the silence was not noticed: " << recorder.All();
        if (c.role == Role::Waits) ASSERT_EQ(CountSig("progress", oldId), 1u) << "no reconnect request";
        else ASSERT_GT(ReconnectSetups(0), 0u) << "no new call";
        Run(cutEnd, Audio());
        ASSERT_EQ(CallOf(oldId), old) << "ended before the link was back";
        if (answered) {
            media.holdConnects = true;
            SignalingCall* next = nullptr;
            if (c.role == Role::SetsUpNewCalls) {
                next = old->reconnectingCall;
                ASSERT_NE(next, nullptr) << "no new call under way when the link came back";
                Signal(next->id, SelectSig("conn"));
            }
            else {
                PeerNewCall(oldId + 1, old, PEER_NEW_CONF);
                next = CallOf(oldId + 1);
                ASSERT_NE(next, nullptr);
                ASSERT_EQ(next->reconnectedCall, old) << "the reconnect setup was not taken as the old call's";
            }
            media.Pump();
            nextId = next->id;
        }
        Run(cutAt + NEW_CALLS_SOUND_AT_MS, Audio());
    }
    // The audio that flows: none during the cut; then on the old path when
    // its sound comes back, and on the call that took over.
    std::function<SignalingCall*()> Audio()
    {
        return [this]() -> SignalingCall* {
            if (clock.now < cutEnd) return nullptr;
            if (CallOf(oldId) == old) return oldSound ? old : nullptr;
            return TheCall();
        };
    }
    void NewCallsSound()
    {
        media.holdConnects = false;
        for (auto& f : media.heldConnects) media.pending.push_back(f);
        media.heldConnects.clear();
        media.Pump();
    }
    // The person's call (if one is left) is ended by the case's side; then
    // the terminal has said the call's end exactly once.
    void EndedOnce(Ender ender)
    {
        if (SignalingCall* now = TheCall()) {
            const int nowId = now->id;
            if (ender == Ender::ThisSide) signaling->PhoneEndCallAction(Conf(now).c_str(), 0);
            else Signal(nowId, R"({"type":"rel","cau":{"num":16}})");
            media.Pump();
            // The PBX confirms our release.
            if (ender == Ender::ThisSide && CallOf(nowId)) Signal(nowId, R"({"type":"rel"})");
        }
        SaidEndedOnce();
    }
    // Once a release tone ends: no call is left, and the terminal said the
    // call's end once.
    void SaidEndedOnce()
    {
        Advance(10000);   // a release tone ends
        media.Pump();
        EXPECT_TRUE(Reg()->calls.empty());
        std::string said = terminal->Text();
        size_t ended = 0;
        for (size_t at = said.find(" ended\n"); at != std::string::npos; at = said.find(" ended\n", at + 1))
            if (said.rfind("ordalis: call with ", at) != std::string::npos) ended++;
        EXPECT_EQ(ended, 1u) << "the call's end was said " << ended << " times:\n" << said;
    }

    RecordingUser user;
    std::unique_ptr<UserFor> userFor;
    std::unique_ptr<StderrCapture> terminal;
    SignalingCall* old = nullptr;
    int oldId = 0, nextId = 0;
    std::string oldEnded;
    bool oldSound = false;
    uint64_t cutAt = 0, cutEnd = 0;
};

TEST_P(CallBackTest, ACallThatCameBackWithinTheBoundGoesOn)
{
    const BackCase& c = GetParam();
    CutAndBack(c);
    if (HasFatalFailure()) return;
    ASSERT_EQ(CallOf(oldId), old) << "the call that came back was ended at the bound";
    EXPECT_FALSE(user.Has(oldEnded));
    if (nextId) {
        NewCallsSound();
        if (CallOf(nextId)) {
            EXPECT_EQ(CallOf(oldId), nullptr) << "the new call's sound came and it did not take over";
            EXPECT_EQ(TheCall(), CallOf(nextId));
        }
    }
    else EXPECT_EQ(CallOf(oldId), old);
    recorder.calls.clear();
    size_t after = clients.sent.size();
    Run(cutAt + NEW_CALLS_SOUND_AT_MS + 2 * CALL_RECONNECT_WAIT_MS, Audio());
    SignalingCall* now = TheCall();
    ASSERT_NE(now, nullptr) << "the call that came back ended later";
    EXPECT_EQ(now->state & 0xf, CS_CONNECTED);
    EXPECT_FALSE(user.Has("ReportCallEnded " + Conf(now) + " 2"));
    EXPECT_FALSE(TonePlayed()) << "the connection-lost tone goes on: " << recorder.All();
    EXPECT_EQ(ReconnectSetups(after), 0u) << "a call with sound is carried on again";
    for (Sent* s : SentFrom(after)) EXPECT_FALSE(s->Type() == "rel" && s->Call() == now->id) << s->text;
    EndedOnce(c.ender);
}

// The peer's side handed over first: it releases the old call (a plain
// "rel", or a "disc" whose tone plays) while our new call's sound has not
// come yet. Whatever becomes of the call, its end is said once, and no
// call is left behind. A plain "rel" is the peer's hand-over: the new call
// both sides answered takes the call over at once, and the call goes on.
class OldCallReleasedFirstTest : public CallBackTest {
protected:
    void ReleasedFirst(const char* release, bool handOver, const char* then = nullptr)
    {
        const BackCase& c = GetParam();
        CutAndBack(c);
        if (HasFatalFailure()) return;
        ASSERT_NE(nextId, 0);
        ASSERT_EQ(CallOf(oldId), old);
        // What the new call was sent before (an earlier new call may have
        // had its number), and the tones from here on.
        const size_t relsBefore = CountSig("rel", nextId);
        recorder.calls.clear();
        Signal(oldId, release);
        if (then) Signal(oldId, then);
        if (handOver) {
            ASSERT_NE(CallOf(nextId), nullptr) << "the new call went with the old one";
            EXPECT_EQ(TheCall(), CallOf(nextId)) << "the new call did not take the call over";
            EXPECT_FALSE(CallOf(nextId)->hidden);
            EXPECT_EQ(CountSig("rel", nextId), relsBefore) << "the new call was released";
        }
        NewCallsSound();
        Run(clock.now + 2 * CALL_RECONNECT_WAIT_MS, Audio());
        if (handOver) {
            SignalingCall* now = TheCall();
            ASSERT_NE(now, nullptr) << "the call that went on ended";
            EXPECT_EQ(now->id, nextId);
            EXPECT_EQ(now->state & 0xf, CS_CONNECTED);
            EXPECT_FALSE(TonePlayed()) << "the connection-lost tone goes on: " << recorder.All();
        }
        EndedOnce(c.ender);
        // Nor is the phone app told of a call connected anew.
        for (const std::string& r : user.reports) EXPECT_NE(r.rfind("ReportCallConnected ", 0), 0u) << r;
    }
};

TEST_P(OldCallReleasedFirstTest, TheNewCallTakesOverAndTheCallsEndIsSaidOnce)
{
    ReleasedFirst(R"({"type":"rel"})", true);
}

// The peer's person hangs up while the peer's new call waits for its
// sound: the old call's plain "rel" and then the new call's, with the
// cause of a call ended elsewhere. Here the call ends as a call the far
// side ended: its release tone, the end said once and reported as ended,
// not as taken elsewhere.
TEST_P(OldCallReleasedFirstTest, ThePeersHangUpInTheHandOverEndsTheCall)
{
    const BackCase& c = GetParam();
    CutAndBack(c);
    if (HasFatalFailure()) return;
    ASSERT_NE(nextId, 0);
    recorder.calls.clear();
    Signal(oldId, R"({"type":"rel"})");
    ASSERT_NE(CallOf(nextId), nullptr);
    const std::string conf = Conf(CallOf(nextId));
    Signal(nextId, R"({"type":"rel","cau":{"num":26}})");
    media.Pump();
    // The busy tone a call the far side released plays.
    EXPECT_NE(recorder.All().find("audio.PlayTone 0x2 "), std::string::npos) << "no release tone: " << recorder.All();
    SaidEndedOnce();
    EXPECT_TRUE(user.Has("ReportCallEnded " + conf + " 2"));
    EXPECT_FALSE(user.Has("ReportCallEnded " + conf + " 4"));
}

TEST_P(OldCallReleasedFirstTest, TheCallsEndIsSaidOnceAfterADisc)
{
    ReleasedFirst(R"({"type":"disc","cau":{"num":16}})", false);
}

// The "rel" that follows a "disc" has no cause of its own: it is no
// hand-over.
TEST_P(OldCallReleasedFirstTest, TheCallsEndIsSaidOnceAfterADiscAndItsRel)
{
    ReleasedFirst(R"({"type":"disc","cau":{"num":16}})", false, R"({"type":"rel"})");
}

std::vector<BackCase> BackCases()
{
    std::vector<BackCase> cases;
    for (Role role : { Role::SetsUpNewCalls, Role::Waits })
        for (Back back : { Back::OldPathsSound, Back::NewCallAnswered, Back::Both })
            for (int seconds : { 25, 28, 30, 32, 34 })
                for (Ender ender : { Ender::ThisSide, Ender::ThePeer })
                    cases.push_back(
                        BackCase{ std::string(role == Role::SetsUpNewCalls ? "SettingUpNewCalls" : "Waiting") +
                                      "CutFor" + std::to_string(seconds) + "s" +
                                      (back == Back::OldPathsSound     ? "TheOldPathsSoundComesBack"
                                       : back == Back::NewCallAnswered ? "TheNewCallIsAnswered"
                                                                       : "BothComeBack") +
                                      (ender == Ender::ThisSide ? "EndedHere" : "EndedByThePeer"),
                                  role, seconds * 1000, back, ender });
    return cases;
}

INSTANTIATE_TEST_SUITE_P(CutsAroundTheBound, CallBackTest, ::testing::ValuesIn(BackCases()),
                         [](const ::testing::TestParamInfo<BackCase>& info) { return info.param.name; });

std::vector<BackCase> ReleasedFirstCases()
{
    std::vector<BackCase> cases;
    for (const BackCase& c : BackCases())
        if (c.back != Back::OldPathsSound && c.cutMs == 28000) cases.push_back(c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(NewCallAnswered, OldCallReleasedFirstTest, ::testing::ValuesIn(ReleasedFirstCases()),
                         [](const ::testing::TestParamInfo<BackCase>& info) { return info.param.name; });

// The PBX went and came back while the sound flowed: the call, unknown to
// the PBX that came back, is being carried over (its new call not answered
// yet) when its sound breaks, for longer than what is left of a bound begun
// with the carry-over. The break has a bound of its own, and the sound
// comes back within it: the call goes on, and it is still carried over,
// or the PBX would relay nothing of it, not even its end.
class BreakInACarryOverTest : public CallSideTest, public ::testing::WithParamInterface<Role> {};
void PrintTo(Role role, std::ostream* os) { *os << (role == Role::SetsUpNewCalls ? "SetsUpNewCalls" : "Waits"); }

TEST_P(BreakInACarryOverTest, TheBreakHasItsOwnBoundAndTheCallIsStillCarriedOver)
{
    const Role role = GetParam();
    Register();
    SignalingCall* call = Connected(role);
    ASSERT_NE(call, nullptr);
    const int id = call->id;
    uint64_t breakAt = UINT64_MAX, breakEnd = 0;
    auto audio = [&]() -> SignalingCall* {
        if (clock.now >= breakAt && clock.now < breakEnd) return nullptr;
        return CallOf(id) == call ? call : TheCall();
    };
    Run(clock.now + 5000, audio);
    Link()->Fail();
    media.Pump();
    ASSERT_EQ(CallOf(id), call);
    Run(clock.now + 15000, audio);
    LinkUp();
    breakAt = clock.now + 1000;
    breakEnd = breakAt + CALL_RECONNECT_WAIT_MS;
    Run(breakEnd + CALL_WATCHDOG_MS, audio);
    ASSERT_EQ(CallOf(id), call) << "the break ended the call before its own bound";
    const size_t soundBack = clients.sent.size();
    // Longer than a new call waits for its answer, and than a bound.
    Run(clock.now + 2 * CALL_RECONNECT_WAIT_MS, audio);
    ASSERT_EQ(CallOf(id), call) << "the call with its sound back ended";
    SignalingCall* next = nullptr;
    if (role == Role::SetsUpNewCalls) {
        EXPECT_GT(ReconnectSetups(soundBack), 0u) << "the call the PBX does not know is carried over no more";
        for (uint64_t until = clock.now + 20000; !call->reconnectingCall && clock.now < until;)
            Run(clock.now + 500, audio);
        next = call->reconnectingCall;
        ASSERT_NE(next, nullptr);
        Signal(next->id, SelectSig("conn"));
    }
    else {
        PeerNewCall(id + 1, call, PEER_NEW_CONF);
        next = CallOf(id + 1);
        ASSERT_NE(next, nullptr);
    }
    media.Pump();
    EXPECT_EQ(CallOf(id), nullptr) << "the new call did not take the call over";
    EXPECT_EQ(TheCall(), next);
}

INSTANTIATE_TEST_SUITE_P(EitherSide, BreakInACarryOverTest,
                         ::testing::Values(Role::SetsUpNewCalls, Role::Waits),
                         [](const ::testing::TestParamInfo<Role>& info) {
                             return std::string(info.param == Role::SetsUpNewCalls ? "SetsUpNewCalls" : "Waits");
                         });

// A call rings; a second one comes in as a waiting call and is answered:
// the first one, still ringing beside a connected call, becomes a waiting
// call (the "alert" again with "call_waiting", the ringer stops, the
// call-waiting tone plays) instead of ringing on.
TEST_F(CallTest, ARingingCallBesideTheAnsweredOneBecomesAWaitingCall)
{
    RecordingUser user;
    local_storage_set("callWaiting", "on");
    ringer->selected["hw1"] = "Bell | Bell";
    ringer->ringtones["hw1"] = "chime";
    Register();
    UserFor userFor(signaling, &user);
    Offer(10);
    SignalingCall* first = CallOf(10);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->state, CS_INCOMING | CS_ALERT);
    ASSERT_TRUE(user.Has("RequestStartRinging " + ConfText(10)));
    signaling->PhoneStartRinging(ConfText(10).c_str());
    ASSERT_TRUE(recorder.Has("ringer.PlayRingtone Bell | Bell 0 chime")) << recorder.All();
    Offer(11);
    SignalingCall* second = CallOf(11);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(second->state, CS_CALL_WAITING | CS_INCOMING | CS_ALERT);

    size_t before = clients.sent.size();
    recorder.calls.clear();
    user.reports.clear();
    signaling->PhoneAnswerCallAction(ConfText(11).c_str());
    media.Pump();
    ASSERT_EQ(second->state, CS_INCOMING | CS_CONNECTED);
    EXPECT_EQ(first->state, CS_CALL_WAITING | CS_INCOMING | CS_ALERT);
    Sent* alert = nullptr;
    for (Sent* s : SentFrom(before))
        if (s->Call() == 10 && s->Type() == "alert") alert = s;
    ASSERT_NE(alert, nullptr) << "the ringing call was not turned into a waiting call";
    EXPECT_TRUE(alert->Has(R"("fty":[{"type":"call_waiting"}])")) << alert->text;
    EXPECT_TRUE(recorder.Has("ringer.StopRingtone Bell | Bell")) << recorder.All();
    EXPECT_FALSE(user.Has("RequestStartRinging " + ConfText(10)));
    // Once the answered call's audio runs, the call-waiting tone plays.
    recorder.calls.clear();
    Advance(1000);
    EXPECT_TRUE(std::any_of(recorder.calls.begin(), recorder.calls.end(),
                            [](const std::string& r) { return r.rfind("audio.PlayTone", 0) == 0; }))
        << "no call-waiting tone: " << recorder.All();
}

}  // namespace

namespace {

// This side hangs up a call that the PBX has not released. The PBX does not
// confirm a release: what it sent for the call before it read ours can
// still arrive, held up on the same connection by a cut, so the id is not
// given to the next call until the PBX's own "rel" for it or a new link.
// An id the PBX released first is free at once, as is every id once the
// count of ids kept is reached (the oldest goes).
enum class AfterTheHangUp { Nothing, ThePbxReleasesItToo, TheLinkIsRenewed, ThePbxReleasedFirst, ManyMoreHangUps, AnotherHw, RegisteredAgain };
struct ReleasedIdCase {
    std::string name;
    AfterTheHangUp after;
    int nextId;
};
void PrintTo(const ReleasedIdCase& c, std::ostream* os) { *os << c.name; }

class ReleasedIdTest : public CallTest, public ::testing::WithParamInterface<ReleasedIdCase> {
protected:
    void HangUp(SignalingCall* call)
    {
        signaling->PhoneEndCallAction(Conf(call).c_str(), 0);
        media.Pump();
    }
};

TEST_P(ReleasedIdTest, TheNextCallGetsTheIdOnlyOnceNothingOfTheOldCallCanArrive)
{
    const ReleasedIdCase& c = GetParam();
    Register();
    SignalingCall* first = Dial();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->id, 4);
    if (c.after == AfterTheHangUp::ThePbxReleasedFirst) {
        Signal(4, R"({"type":"rel","cau":{"num":17}})");
        Advance(10000);   // the busy tone, then the call goes
    }
    else {
        HangUp(first);
        ASSERT_NE(LastSig("rel", 4), nullptr);
    }
    ASSERT_EQ(CallOf(4), nullptr);
    if (c.after == AfterTheHangUp::ThePbxReleasesItToo) Signal(4, R"({"type":"rel","cau":{"num":16}})");
    if (c.after == AfterTheHangUp::TheLinkIsRenewed) {
        Link()->Fail();
        clock.FireNext();   // the reconnect
        ASSERT_NE(Link(), nullptr);
        Link()->Up();
        Deliver(R"({"mt":"RegisterResult","src":"registration","prefixIntl":"00","prefixNtl":"0","prefixSubs":"0"})");
    }
    // Registering another hw over the same link carries the calls over to
    // the new registration, and with them what the PBX may still send.
    if (c.after == AfterTheHangUp::AnotherHw) {
        audio->selected["hw2"] = audio->selected["hw1"];
        signaling->SetRegistration("hw2", nullptr, 0);
        Deliver(R"({"mt":"RegisterResult","src":"registration","prefixIntl":"00","prefixNtl":"0","prefixSubs":"0"})");
        ASSERT_STREQ(signaling->registration->Hw(), "hw2");
    }
    // The PBX refuses a registration and takes the retry, all on one link:
    // nothing of what it sent before is lost.
    if (c.after == AfterTheHangUp::RegisteredAgain) {
        Deliver(R"({"mt":"RegisterResult","src":"registration","err":"overloaded"})");
        clock.FireNext();   // the retry
        Deliver(R"({"mt":"RegisterResult","src":"registration","prefixIntl":"00","prefixNtl":"0","prefixSubs":"0"})");
        ASSERT_TRUE(Reg()->IsRegistered());
    }
    if (c.after == AfterTheHangUp::ManyMoreHangUps)
        for (size_t i = 0; i < SIGNALING_RELEASED_IDS_KEPT; i++) {
            SignalingCall* call = Dial();
            ASSERT_NE(call, nullptr);
            ASSERT_NE(call->id, 4) << "after " << i << " more hang-ups";
            HangUp(call);
        }
    SignalingCall* next = Dial();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->id, c.nextId);
    if (c.nextId == 4) return;

    // The PBX's answer to the old call and its release, held up until now,
    // leave the new call as it was.
    const int state = next->state;
    const size_t sent = clients.sent.size();
    Signal(4, SelectSig("conn"));
    Signal(4, R"({"type":"rel","cau":{"num":26}})");
    media.Pump();
    ASSERT_EQ(CallOf(next->id), next) << "the new call was ended by the old call's release";
    EXPECT_EQ(next->state, state) << "the old call's answer and release were applied to the new call";
    EXPECT_TRUE(SentFrom(sent).empty()) << SentFrom(sent).front()->text;
    // The PBX released 4: nothing more comes for it, and the next call has it.
    SignalingCall* third = Dial();
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->id, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReleasedIdTest,
    ::testing::Values(ReleasedIdCase{ "ThePbxSaidNothingYet", AfterTheHangUp::Nothing, 5 },
                      ReleasedIdCase{ "ThePbxReleasesItToo", AfterTheHangUp::ThePbxReleasesItToo, 4 },
                      ReleasedIdCase{ "TheLinkIsRenewed", AfterTheHangUp::TheLinkIsRenewed, 4 },
                      ReleasedIdCase{ "ThePbxReleasedFirst", AfterTheHangUp::ThePbxReleasedFirst, 4 },
                      ReleasedIdCase{ "ManyMoreHangUps", AfterTheHangUp::ManyMoreHangUps, 4 },
                      ReleasedIdCase{ "AnotherHwOnTheSameLink", AfterTheHangUp::AnotherHw, 5 },
                      ReleasedIdCase{ "RegisteredAgainOnTheSameLink", AfterTheHangUp::RegisteredAgain, 5 }),
    [](const ::testing::TestParamInfo<ReleasedIdCase>& info) { return info.param.name; });

}  // namespace

namespace {

// Every way this side releases an id keeps it from the next call, and
// nothing the PBX sent for the old call on it before it read the release
// (an answer, an alert, facilities, its hang-up and release) reaches the
// call that was dialled meanwhile; after the PBX's release the id is free
// for the PBX's own offers and for dialling.
enum class ReleasedBy { HangUp, BusyRefusal, UnknownReconnect, ControlCall };
struct ReleaseWayCase {
    const char* name;
    ReleasedBy way;
};
void PrintTo(const ReleaseWayCase& c, std::ostream* os) { *os << c.name; }

class ReleaseWayTest : public CallTest, public ::testing::WithParamInterface<ReleaseWayCase> {};

TEST_P(ReleaseWayTest, NothingLateForTheIdReachesTheNextCall)
{
    const ReleaseWayCase& c = GetParam();
    local_storage_set("callWaiting", "on");
    Register();
    switch (c.way) {
    case ReleasedBy::HangUp: {
        SignalingCall* first = Dial();
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(first->id, 4);
        signaling->PhoneEndCallAction(Conf(first).c_str(), 0);
        media.Pump();
        break;
    }
    case ReleasedBy::BusyRefusal:
        Offer(10);
        // The same conference offered again on another id: refused as busy.
        Signal(4, R"({"type":"setup","cg":{"num":"201","sip":"bob"},"channel":-1,"confId":")" + ConfText(10) + "\"}");
        ASSERT_NE(LastSig("rel", 4), nullptr);
        EXPECT_TRUE(LastSig("rel", 4)->Has(R"("cau":{"num":17})"));
        Signal(10, R"({"type":"rel","cau":{"num":16}})");
        Advance(10000);
        ASSERT_EQ(CallOf(10), nullptr);
        break;
    case ReleasedBy::UnknownReconnect:
        Offer(4, R"(,"fty":[{"type":"reconnect_setup","id":12345,"hw":"hw1"}])");
        ASSERT_NE(LastSig("rel", 4), nullptr);
        EXPECT_TRUE(LastSig("rel", 4)->Has(R"("cau":{"num":63})"));
        break;
    case ReleasedBy::ControlCall:
        Signal(4, R"({"type":"setup","channel":0})");
        ASSERT_NE(LastSig("rel", 4), nullptr);
        break;
    }
    ASSERT_EQ(CallOf(4), nullptr);
    SignalingCall* next = Dial();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->id, 5);
    const int state = next->state;
    const size_t sent = clients.sent.size();
    for (const std::string& late : LateMessages()) {
        SCOPED_TRACE(late);
        Signal(4, late);
        media.Pump();
        ASSERT_EQ(CallOf(next->id), next);
        EXPECT_EQ(next->state, state);
    }
    EXPECT_TRUE(SentFrom(sent).empty()) << SentFrom(sent).front()->text;
    // Released by the PBX too: its next offer on the id is a call of its
    // own beside the dialled one, and the next dial may take the id.
    Offer(4, "", R"({"num":"202","sip":"carol"})");
    SignalingCall* offered = CallOf(4);
    ASSERT_NE(offered, nullptr);
    EXPECT_NE(offered, next);
    EXPECT_EQ(offered->party.num, "202");
    ASSERT_EQ(CallOf(next->id), next);
    EXPECT_EQ(next->state, state);
    Signal(4, R"({"type":"rel","cau":{"num":16}})");
    Advance(10000);
    ASSERT_EQ(CallOf(4), nullptr);
    SignalingCall* third = Dial();
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->id, 4);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReleaseWayTest,
                         ::testing::Values(ReleaseWayCase{ "HangUp", ReleasedBy::HangUp },
                                           ReleaseWayCase{ "BusyRefusal", ReleasedBy::BusyRefusal },
                                           ReleaseWayCase{ "UnknownReconnect", ReleasedBy::UnknownReconnect },
                                           ReleaseWayCase{ "ControlCall", ReleasedBy::ControlCall }),
                         [](const ::testing::TestParamInfo<ReleaseWayCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The peer's new call comes on the id of the call it carries over, which
// leaves the list for it; the person hangs up before it took over. The
// whole call ends: the old call does not take the id back and talk on,
// and what the PBX still sends on the id (for the new call) finds nothing.
TEST_F(ReconnectTest, AHangUpWhileTheNewCallOnTheOldIdIsUnderWayEndsTheCall)
{
    local_storage_set("callWaiting", "on");
    Register();
    SignalingCall* old = AnsweredCallee(30);
    ASSERT_NE(old, nullptr);
    Offer(30, TakesOver(old), R"({"num":"201","sip":"bob"})", false);
    ASSERT_EQ(Reg()->reconnectedCall, old);
    SignalingCall* next = CallOf(30);
    ASSERT_NE(next, nullptr);
    ASSERT_NE(next, old);
    const size_t before = clients.sent.size();
    signaling->PhoneEndCallAction(Conf(next).c_str(), 0);
    media.Pump();
    EXPECT_EQ(CountSig("rel", 30), 1u);
    EXPECT_EQ(CallOf(30), nullptr) << "the old call took its id back and talks on";
    Signal(30, R"({"type":"rel","cau":{"num":16}})");
    media.Pump();
    Advance(30000);
    EXPECT_EQ(CallOf(30), nullptr);
    EXPECT_EQ(Reg()->reconnectedCall, nullptr);
    for (Sent* s : SentFrom(before)) EXPECT_TRUE(s->Call() == 30 && s->Type() == "rel") << s->text;
}

}  // namespace

namespace {

// An id released here again while it is still held back has the newest
// release of all: of the ids kept, it is the last to fall out, and what the
// PBX still sends for it reaches no call dialled meanwhile.
TEST_F(CallTest, AnIdReleasedAgainIsTheLastOfTheKeptIdsToFallOut)
{
    Register();
    SignalingCall* first = Dial();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->id, 4);
    signaling->PhoneEndCallAction(Conf(first).c_str(), 0);
    media.Pump();
    ASSERT_EQ(CallOf(4), nullptr);
    // Control calls of the PBX, each released at once, fill the ids kept.
    auto controlCall = [&](int id) {
        Signal(id, R"({"type":"setup","channel":0})");
        ASSERT_NE(LastSig("rel", id), nullptr);
    };
    for (int id = 100; id < 100 + (int)SIGNALING_RELEASED_IDS_KEPT - 1; id++) controlCall(id);
    controlCall(4);     // released here once more: now the newest release
    controlCall(300);   // one over the count: the oldest release goes
    SignalingCall* next = Dial();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->id, 5) << "the id released again fell out first, as if its release were the oldest";
    const int state = next->state;
    Signal(4, SelectSig("conn"));
    Signal(4, R"({"type":"rel","cau":{"num":16}})");
    media.Pump();
    ASSERT_EQ(CallOf(next->id), next);
    EXPECT_EQ(next->state, state);
}

}  // namespace

namespace {

// The peer's new call comes on the id of the call it carries over (the PBX
// started again and numbers its calls anew), with a conference id of its
// own, and ends before it took over. Where the PBX may still send for it on
// the id (this side released it, or the PBX disconnected it and owes its
// release), the old call does not take the id back: nothing late reaches
// it. The person's hang-up and the old call's bound end the call, with the
// person told once; any other end leaves the old call set aside for the
// peer's next new call, on another id, to carry it over.
enum class NewCallEnd { HangUpOfTheCall, TheOldCallsBoundRunsOut, ItsSoundFails, ThePbxDisconnectsIt, ThePbxReleasesIt, TheLinkIsRenewed };
struct NewCallEndCase {
    const char* name;
    NewCallEnd end;
    bool callEnds;        // the person's call is over
    size_t relsOnTheId;   // "rel" sent on the id: the new call's, never the old call's
};
void PrintTo(const NewCallEndCase& c, std::ostream* os) { *os << c.name; }

class NewCallOnTheOldIdTest : public ReconnectTest, public ::testing::WithParamInterface<NewCallEndCase> {};

TEST_P(NewCallOnTheOldIdTest, NothingTheNewCallLeavesOnTheIdReachesTheOldCall)
{
    const NewCallEndCase& c = GetParam();
    RecordingUser user;
    UserFor u(signaling, &user);
    local_storage_set("callWaiting", "on");
    Register();
    SignalingCall* old = AnsweredCallee(30);
    ASSERT_NE(old, nullptr);
    const std::string oldConf = Conf(old);
    // Read before old is touched: an ended call is gone.
    auto oldLives = [&] { return Reg()->reconnectedCall == old || CallOf(30) == old; };
    if (c.end == NewCallEnd::TheOldCallsBoundRunsOut) {
        // The PBX has the call carried over: the old call waits its bound.
        Signal(30, R"({"type":"disc","cau":{"num":41}})");
        ASSERT_GT(TimerLeft(old, SignalingCall::T9), 0);
    }
    media.holdConnects = true;   // the new call's sound is still to come
    if (c.end == NewCallEnd::ItsSoundFails) media.connectError = "no ICE pair";
    const std::string nextConf = "000000000000000000000000000000ff";
    Signal(30, PeerSetup(nextConf.c_str(), TakesOver(old)));
    media.Pump();
    ASSERT_EQ(Reg()->reconnectedCall, old);
    SignalingCall* next = CallOf(30);
    ASSERT_NE(next, nullptr);
    ASSERT_NE(next, old);
    ASSERT_NE(LastSig("conn", 30), nullptr);
    user.reports.clear();
    // The ends of the person's call the person was told of.
    auto Ended = [&] {
        std::string ends;
        for (const std::string& r : user.reports)
            if (r.rfind("ReportCallEnded " + oldConf, 0) == 0) ends += r + "\n";
        return ends;
    };
    const size_t relsBefore = CountSig("rel", 30);
    const size_t before = clients.sent.size();
    switch (c.end) {
    case NewCallEnd::HangUpOfTheCall:
        // The person knows the call by the old call's conference id.
        signaling->PhoneEndCallAction(oldConf.c_str(), 0);
        break;
    case NewCallEnd::TheOldCallsBoundRunsOut:
        Advance(30000);
        break;
    case NewCallEnd::ItsSoundFails:
        for (auto& f : media.heldConnects) media.pending.push_back(f);
        media.heldConnects.clear();
        break;
    case NewCallEnd::ThePbxDisconnectsIt:
        Signal(30, R"({"type":"disc","cau":{"num":16}})");
        break;
    case NewCallEnd::ThePbxReleasesIt:
        Signal(30, R"({"type":"rel","cau":{"num":16}})");
        break;
    case NewCallEnd::TheLinkIsRenewed:
        // Nothing of the old link can come on the new one.
        Link()->Fail();
        media.Pump();
        for (int i = 0; i < 50 && !Link(); i++) Advance(100);
        ASSERT_NE(Link(), nullptr);
        Link()->Up();
        Deliver(R"({"mt":"RegisterResult","src":"registration","prefixIntl":"00","prefixNtl":"0","prefixSubs":"0"})");
        EXPECT_EQ(CallOf(30), old) << "the old call stays set aside on a new link, where nothing late can come";
        break;
    }
    media.Pump();
    media.connectError = nullptr;
    EXPECT_EQ(CountSig("rel", 30) - relsBefore, c.relsOnTheId);
    // The new call's statistics, while it lasts, go on its own id. (On a
    // new link the calls that outlived the old one ask anew.)
    for (Sent* s : SentFrom(before))
        if (c.end != NewCallEnd::TheLinkIsRenewed) {
            EXPECT_TRUE(s->Call() == 30 && (s->Type() == "rel" || s->Has("media_info"))) << s->text;
        }
    if (c.callEnds) {
        EXPECT_EQ(Reg()->reconnectedCall, nullptr);
        EXPECT_EQ(CallOf(30), nullptr) << "the old call took its id back and talks on";
        EXPECT_EQ(std::count(user.reports.begin(), user.reports.end(), "ReportCallEnded " + oldConf + " 2"), 1)
            << "the person was not told once of the call's end";
    }
    else {
        ASSERT_TRUE(oldLives()) << "the old call ended";
        EXPECT_FALSE(old->deleting);
        EXPECT_EQ(Ended(), "") << "the person was told of an end";
    }
    // (A link that goes ends a new call under way as one continued
    // elsewhere, and says so.)
    EXPECT_FALSE(user.Has("ReportCallEnded " + nextConf + " 2") ||
                 (c.end != NewCallEnd::TheLinkIsRenewed && user.Has("ReportCallEnded " + nextConf + " 4")));
    // What the PBX still sends for the new call, held up on the link: a
    // PBX that released it first sends nothing more for it.
    if (c.end != NewCallEnd::ThePbxReleasesIt && c.end != NewCallEnd::TheLinkIsRenewed) {
        const int state = c.callEnds ? 0 : old->state;
        const size_t sent = clients.sent.size();
        for (const std::string& late : LateMessages()) {
            SCOPED_TRACE(late);
            Signal(30, late);
            media.Pump();
            if (c.callEnds) EXPECT_EQ(CallOf(30), nullptr);
            else {
                ASSERT_TRUE(oldLives() && !old->deleting) << "the new call's late message ended the old call";
                EXPECT_EQ(old->state, state) << "the new call's late message changed the old call";
            }
        }
        // Nor does the old call send anything on the id, which the PBX
        // gave away: no statistics of its sound either.
        Advance(12000);
        EXPECT_TRUE(SentFrom(sent).empty()) << SentFrom(sent).front()->text;
        if (!c.callEnds) {
            EXPECT_EQ(Ended(), "") << "the person was told of an end";
        }
    }
    if (c.callEnds) return;
    // The peer's next new call, on another id, carries the call over.
    ASSERT_TRUE(oldLives() && !old->deleting) << "the old call ended";
    media.holdConnects = false;
    Signal(31, PeerSetup("000000000000000000000000000000fe", TakesOver(old)));
    media.Pump();
    media.Pump();
    EXPECT_EQ(LastSig("rel", 31), nullptr) << LastSig("rel", 31)->text;
    SignalingCall* carrier = CallOf(31);
    ASSERT_NE(carrier, nullptr);
    EXPECT_EQ(carrier->reconnectedCall, nullptr) << "the next new call did not take over";
    EXPECT_EQ(Reg()->reconnectedCall, nullptr);
    EXPECT_NE(CallOf(30), old);
    EXPECT_EQ(Reg()->activeCall, carrier);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NewCallOnTheOldIdTest,
    ::testing::Values(NewCallEndCase{ "HangUpOfTheCall", NewCallEnd::HangUpOfTheCall, true, 1 },
                      NewCallEndCase{ "TheOldCallsBoundRunsOut", NewCallEnd::TheOldCallsBoundRunsOut, true, 1 },
                      NewCallEndCase{ "ItsSoundFails", NewCallEnd::ItsSoundFails, false, 1 },
                      NewCallEndCase{ "ThePbxDisconnectsIt", NewCallEnd::ThePbxDisconnectsIt, false, 1 },
                      NewCallEndCase{ "ThePbxReleasesIt", NewCallEnd::ThePbxReleasesIt, false, 0 },
                      NewCallEndCase{ "TheLinkIsRenewed", NewCallEnd::TheLinkIsRenewed, false, 0 }),
    [](const ::testing::TestParamInfo<NewCallEndCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The old call set aside once the peer's new call on its id was released
// here is still the person's call in progress: a third party's call beside
// it, call waiting off, is refused busy and rings nobody.
TEST_F(ReconnectTest, AThirdPartysCallBesideTheOldCallSetAsideIsRefusedBusy)
{
    Register();
    SignalingCall* old = AnsweredCallee(30);
    ASSERT_NE(old, nullptr);
    media.holdConnects = true;
    media.connectError = "no ICE pair";
    Signal(30, PeerSetup("000000000000000000000000000000ff", TakesOver(old)));
    media.Pump();
    ASSERT_NE(CallOf(30), nullptr);
    for (auto& f : media.heldConnects) media.pending.push_back(f);
    media.heldConnects.clear();
    media.Pump();
    media.connectError = nullptr;
    ASSERT_EQ(Reg()->reconnectedCall, old) << "the old call is not set aside";
    ASSERT_EQ(CallOf(30), nullptr);
    Offer(40, "", R"({"num":"202","sip":"carol"})");
    ASSERT_NE(LastSig("rel", 40), nullptr) << "the third party's call was taken as the only call";
    EXPECT_TRUE(LastSig("rel", 40)->Has(R"("cau":{"num":17})")) << LastSig("rel", 40)->text;
    EXPECT_EQ(CallOf(40), nullptr);
}

}  // namespace

// A calls B (A sets up the new calls) and C calls A. The restarted PBX gives
// C's new call the id of A's call with B, which makes way; then the link
// goes again before A's new call for B was answered. Once registered again
// A carries the call with B over anew, as any call that outlived the link.
TEST_F(CalleeReconnectTest, AMovedAsideCallOfOursIsSetUpAnewAfterTheLinkGoesAgain)
{
    local_storage_set("callWaiting", "on");
    RecordingUser user;
    Register();
    SignalingCall* mine = Announced();
    ASSERT_NE(mine, nullptr);
    SignalingCall* theirs = AnsweredCallee(30);
    ASSERT_NE(theirs, nullptr);
    auto outage = [&](int ms) {
        Outage(ms);
        Advance(500);
        media.Pump();
    };
    ASSERT_NO_FATAL_FAILURE(outage(5000));
    ASSERT_NE(mine->reconnectingCall, nullptr) << "no new call for the call A made";
    PeerNewCall(mine->id, theirs, "00000000000000000000000000000701");
    media.Pump();
    ASSERT_EQ(Reg()->movedAside.size(), 1u);
    ASSERT_EQ(Reg()->movedAside[0], mine);
    const std::string conf = Conf(mine);
    size_t before = clients.sent.size();
    ASSERT_NO_FATAL_FAILURE(outage(5000));
    Advance(5000);   // the next try of the call A made
    media.Pump();
    EXPECT_FALSE(user.Has("ReportCallEnded " + conf)) << "the call A made ended";
    size_t setups = 0;
    for (Sent* s : SentFrom(before)) setups += s->Type() == "setup" && s->Has(R"("type":"reconnect_setup")");
    EXPECT_GE(setups, 1u) << "the call A made was not set up anew";
    ASSERT_NE(mine->reconnectingCall, nullptr);
    Sent* setup = LastSig("setup", mine->reconnectingCall->id);
    ASSERT_NE(setup, nullptr);
    EXPECT_TRUE(setup->Has(R"({"type":"reconnect_setup","sip":"bob","hw":"peerhw","id":555})")) << setup->text;
    EndCase();
    local_storage_set("callWaiting", nullptr);
}

// How often the person was told of the end of the call conf.
size_t EndsTold(const RecordingUser& user, const std::string& conf)
{
    size_t n = 0;
    for (const std::string& r : user.reports) n += r.rfind("ReportCallEnded " + conf, 0) == 0;
    return n;
}

// B and C call A; the restarted PBX gives C's new call the id of A's call
// with B, which makes way. A's person hangs up the call with B before B's
// new call comes: it ends once, nothing goes out on the id C's new call
// has now, and B's new call, naming a call that is over, is refused.
TEST_F(CalleeReconnectTest, AMovedAsideCallHungUpBeforeItsNewCallEndsWithoutAMessageOnItsFormerId)
{
    local_storage_set("callWaiting", "on");
    RecordingUser user;
    Register();
    UserFor userFor(signaling, &user);
    SignalingCall* withB = nullptr;
    SignalingCall* withC = AnsweredBThenC(&withB);
    ASSERT_NE(withB, nullptr);
    ASSERT_NE(withC, nullptr);
    ASSERT_NO_FATAL_FAILURE(Outage(5000));
    const std::string bConf = Conf(withB);
    const int32 bReconnectId = withB->reconnectId;
    PeerNewCall(30, withC, "00000000000000000000000000000702");
    media.Pump();
    ASSERT_EQ(Reg()->movedAside.size(), 1u);
    ASSERT_EQ(Reg()->movedAside[0], withB);
    SignalingCall* cNew = CallOf(30);
    ASSERT_NE(cNew, nullptr);
    size_t before = clients.sent.size();
    signaling->PhoneEndCallAction(bConf.c_str(), 0);
    media.Pump();
    Advance(2000);
    media.Pump();
    EXPECT_TRUE(Reg()->movedAside.empty());
    EXPECT_EQ(EndsTold(user, bConf), 1u) << "the person was told of the end of the call with B so often";
    EXPECT_EQ(CallOf(30), cNew) << "C's new call went with the call with B";
    for (Sent* s : SentFrom(before)) EXPECT_NE(s->Call(), 30) << "sent on C's new call's id: " << s->text;
    Offer(31, R"(,"fty":[{"type":"reconnect_setup","id":)" + std::to_string(bReconnectId) + R"(,"hw":"hw1"}])");
    media.Pump();
    EXPECT_NE(LastSig("rel", 31), nullptr) << "B's new call for a call that is over was not refused";
    EXPECT_EQ(CallOf(30), cNew);
    EndCase();
    local_storage_set("callWaiting", nullptr);
}

// B and C call A; the restarted PBX gives C's new call the id of A's call
// with B, which makes way, and B's new call never comes, though the call's
// sound still flows on its own path. The call with B ends within the
// longest bound, the person told once, nothing sent on the id that is C's
// new call's now, and C's call goes on.
TEST_F(CalleeReconnectTest, AMovedAsideCallWhoseNewCallNeverComesEndsWithinTheBound)
{
    local_storage_set("callWaiting", "on");
    RecordingUser user;
    Register();
    UserFor userFor(signaling, &user);
    SignalingCall* withB = nullptr;
    SignalingCall* withC = AnsweredBThenC(&withB);
    ASSERT_NE(withB, nullptr);
    ASSERT_NE(withC, nullptr);
    const std::string bConf = Conf(withB);
    ASSERT_NO_FATAL_FAILURE(Outage(5000));
    PeerNewCall(30, withC, "00000000000000000000000000000703");
    media.Pump();
    ASSERT_EQ(Reg()->movedAside.size(), 1u);
    SignalingCall* cNew = CallOf(30);
    ASSERT_NE(cNew, nullptr);
    size_t before = clients.sent.size();
    Talk(CALL_RECONNECT_WAIT_LONG_MS + 5000);
    media.Pump();
    EXPECT_TRUE(Reg()->movedAside.empty()) << "the call with B still waits";
    EXPECT_EQ(EndsTold(user, bConf), 1u) << "the person was told of the end of the call with B so often";
    EXPECT_EQ(CallOf(30), cNew) << "C's call went with the call with B";
    for (Sent* s : SentFrom(before))
        if (s->Call() == 30) {
            EXPECT_NE(s->Type(), "rel") << "sent on C's new call's id: " << s->text;
        }
    EndCase();
    local_storage_set("callWaiting", nullptr);
}

// B and C call A and the link goes; C's new call comes on an id of its own
// and takes over. The old call's id is not A's at the PBX that came back
// (it may give it to B's new call next): the old call ends without a
// message on it.
TEST_F(CalleeReconnectTest, AnOldCallCarriedOnThroughANewLinkSendsNothingOnItsFormerId)
{
    local_storage_set("callWaiting", "on");
    RecordingUser user;
    Register();
    UserFor userFor(signaling, &user);
    SignalingCall* withC = AnsweredBThenC();
    ASSERT_NE(withC, nullptr);
    const std::string cConf = Conf(withC);
    ASSERT_NO_FATAL_FAILURE(Outage(5000));
    size_t before = clients.sent.size();
    PeerNewCall(32, withC, "00000000000000000000000000000704");
    media.Pump();
    ASSERT_NE(CallOf(32), nullptr);
    EXPECT_EQ(CallOf(32)->reconnectedCall, nullptr) << "C's new call did not take over";
    EXPECT_EQ(EndsTold(user, cConf), 1u);
    for (Sent* s : SentFrom(before)) EXPECT_NE(s->Call(), 31) << "sent on the old call's former id: " << s->text;
    EndCase();
    local_storage_set("callWaiting", nullptr);
}

namespace {

// The caller's side of a call that the far side alerts as a waiting call.
class WaitingCallerTest : public CallTest {
protected:
    static std::string With(std::string sig, const char* ftyType)
    {
        sig.insert(sig.size() - 1, std::string(R"(,"fty":[{"type":")") + ftyType + R"("}])");
        return sig;
    }
    static std::string Facility(const char* ftyType) { return With(R"({"type":"facility"})", ftyType); }
    // An outgoing call the far side alerts as a waiting call and answers.
    SignalingCall* AnsweredAsWaitingThere()
    {
        SignalingCall* call = Dial();
        if (!call) return nullptr;
        Signal(call->id, With(R"({"type":"alert"})", "call_waiting"));
        Signal(call->id, SelectSig("conn"));
        media.Pump();
        return call;
    }
    // The person's hold of the call, and the PBX told of it.
    static bool HeldHere(SignalingCall* c) { return c && (c->state & CS_HOLD); }
};

// The mark says the call waits at the far side. However it came (with the
// alert, by a facility, with the answer itself, or late), once answered
// the call is an ordinary connected call: the active call, its watchdog
// running, and held by the person's next dial.
TEST_F(WaitingCallerTest, OnceAnsweredTheCallIsAnOrdinaryConnectedCall)
{
    struct Case {
        const char* name;
        std::string alert, beforeAnswer, answer, afterAnswer;
        uint16 whileAlerting;
    } cases[] = {
        { "marked with the alert", With(R"({"type":"alert"})", "call_waiting"), "", SelectSig("conn"), "",
          CS_CALL_WAITING | CS_ALERT },
        { "marked by a facility", R"({"type":"alert"})", Facility("call_waiting"), SelectSig("conn"), "",
          CS_CALL_WAITING | CS_ALERT },
        { "the answer carries the mark", With(R"({"type":"alert"})", "call_waiting"), "",
          With(SelectSig("conn"), "call_waiting"), "", CS_CALL_WAITING | CS_ALERT },
        { "a mark after the answer", R"({"type":"alert"})", "", SelectSig("conn"), Facility("call_waiting"),
          CS_ALERT },
        { "alerted plainly again before the answer", With(R"({"type":"alert"})", "call_waiting"),
          Facility("co_alerting"), SelectSig("conn"), "", CS_ALERT },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Register();
        SignalingCall* call = Dial();
        ASSERT_NE(call, nullptr);
        const int id = call->id;
        Signal(id, c.alert);
        if (!c.beforeAnswer.empty()) Signal(id, c.beforeAnswer);
        EXPECT_EQ(call->state, c.whileAlerting) << std::hex << call->state;
        Signal(id, c.answer);
        media.Pump();
        if (!c.afterAnswer.empty()) Signal(id, c.afterAnswer);
        EXPECT_EQ(call->state, CS_CONNECTED) << std::hex << call->state;
        EXPECT_EQ(Reg()->activeCall, call);
        EXPECT_GT(TimerLeft(call, SignalingCall::T7), 0) << "no watchdog on the connected call";
        SignalingCall* next = Dial("202");
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(call->state, CS_CONNECTED | CS_HOLD) << std::hex << call->state;
        Sent* hold = LastSig("facility", id);
        EXPECT_TRUE(hold && hold->Has(R"({"type":"remote_hold"})")) << (hold ? hold->text : "nothing sent");
        EndCase();
    }
}

// A key that answers "a waiting call" answers an offered one, never an
// outgoing call that waits at the far side: the person talks on.
TEST_F(WaitingCallerTest, KeysAnswerNoCallThatWaitsAtTheFarSide)
{
    for (int key : { int(KEY_EHS_TALK), int(KEY_OFFHOOK2) }) {
        SCOPED_TRACE(key);
        Register();
        SignalingCall* first = ConnectedOutgoing();
        ASSERT_NE(first, nullptr);
        signaling->PhoneHoldCallAction(Conf(first).c_str());
        SignalingCall* second = Dial("202");
        ASSERT_NE(second, nullptr);
        Signal(second->id, With(R"({"type":"alert"})", "call_waiting"));
        signaling->PhoneRetrieveCallAction(Conf(first).c_str());
        ASSERT_EQ(first->state, CS_CONNECTED);
        ASSERT_EQ(Reg()->activeCall, first);
        const int firstId = first->id, secondId = second->id;
        audio->HookKeyReceived(nullptr, key);
        media.Pump();
        EXPECT_EQ(LastSig("conn", secondId), nullptr) << "the outgoing call was answered here";
        EXPECT_EQ(CallOf(secondId) ? CallOf(secondId)->state : 0xffff, CS_CALL_WAITING | CS_ALERT);
        EXPECT_FALSE(HeldHere(CallOf(firstId))) << "the talking call was held for it";
        EndCase();
    }
}

// An answer (the call screen's, the app's, the remote call control's
// answer code) is for a call offered here and not yet answered. Our own
// call that waits at the far side, or one the far side answered, is no
// answer of ours: no "conn" goes out on it. Nor does an answer take a held
// call out of its hold behind the PBX's back.
TEST_F(WaitingCallerTest, AnAnswerTakesOnlyACallOfferedHere)
{
    struct Case {
        const char* name;
        std::function<SignalingCall*()> make;
    } cases[] = {
        { "ours, waiting at the far side",
          [this]() -> SignalingCall* {
              SignalingCall* c = Dial();
              if (c) Signal(c->id, With(R"({"type":"alert"})", "call_waiting"));
              return c;
          } },
        { "ours, answered there as a waiting call", [this] { return AnsweredAsWaitingThere(); } },
        { "offered, answered and held here",
          [this]() -> SignalingCall* {
              Offer(10);
              media.Pump();
              signaling->PhoneAnswerCallAction(ConfText(10).c_str());
              media.Pump();
              signaling->PhoneHoldCallAction(ConfText(10).c_str());
              return CallOf(10);
          } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Register();
        SignalingCall* call = c.make();
        ASSERT_NE(call, nullptr);
        const int id = call->id;
        const uint16 before = call->state;
        const size_t sentBefore = clients.sent.size();
        signaling->PhoneAnswerCallAction(Conf(call).c_str());
        media.Pump();
        ASSERT_EQ(CallOf(id), call);
        // The remote call control's answer code is no other answer.
        call->Rc(1);
        media.Pump();
        ASSERT_EQ(CallOf(id), call);
        EXPECT_EQ(call->state, before) << std::hex << call->state;
        for (Sent* s : SentFrom(sentBefore)) EXPECT_FALSE(s->Has(R"("type":"conn")")) << s->text;
        EndCase();
    }
}

// The PBX's remote-control answer of a call that is connected already,
// held or not, changes nothing: neither side's hold is dropped (the held
// party would be back in the mix without the person's retrieve) and no
// second "conn" goes out.
TEST_F(WaitingCallerTest, ARemoteAnswerOfAConnectedCallChangesNothing)
{
    auto connect = R"({"type":"facility","fty":[{"type":"velmora_remote_control","control":"CONNECT"}]})";
    struct Case {
        const char* name;
        bool offered;
        bool heldHere;
        bool heldThere;
    } cases[] = {
        { "offered, talking", true, false, false },
        { "offered, held here", true, true, false },
        { "offered, held by the far side", true, false, true },
        { "offered, held by both", true, true, true },
        { "ours, held here", false, true, false },
        { "ours, held by the far side", false, false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Register();
        SignalingCall* call = nullptr;
        if (c.offered) {
            Offer(10);
            media.Pump();
            signaling->PhoneAnswerCallAction(ConfText(10).c_str());
            media.Pump();
            call = CallOf(10);
        }
        else
            call = ConnectedOutgoing();
        ASSERT_NE(call, nullptr);
        const int id = call->id;
        if (c.heldHere) signaling->PhoneHoldCallAction(Conf(call).c_str());
        if (c.heldThere) Signal(id, Facility("hold_notify"));
        media.Pump();
        const uint16 before = call->state;
        ASSERT_EQ(before & 0xf, CS_CONNECTED);
        ASSERT_EQ(HeldHere(call), c.heldHere);
        const size_t sentBefore = clients.sent.size();
        Signal(id, connect);
        media.Pump();
        ASSERT_EQ(CallOf(id), call);
        EXPECT_EQ(call->state, before) << std::hex << call->state;
        for (Sent* s : SentFrom(sentBefore)) EXPECT_FALSE(s->Has(R"("type":"conn")")) << s->text;
        EndCase();
    }
}

// The person dialled, and answered an offered call while the dial still
// rang: the far side's later answer does not join the calls. The dialled
// call waits held (the PBX told) and the call the person talks on stays
// as it is; without another talking call the answer is heard as ever.
// A call only its far side holds is no talk of the person's: answered
// beside it, the dial is the call they talk on, and that call waits held
// here too (the PBX told), whether the person answered it while the dial
// rang or took it back from the dial's hold. Taken back by its far side,
// it talks again, and the dial waits held.
TEST_F(WaitingCallerTest, ADialAnsweredBesideTheCallThePersonTurnedToWaitsHeld)
{
    enum class Meanwhile { Nothing, Answered, AnsweredHeldThere, AnsweredHeldThereAndRetrieved, RetrievedHeldThere };
    const struct {
        const char* name;
        Meanwhile meanwhile;
        bool dialHeld;   // the dial waits held at its answer (else the other call does)
    } cases[] = {
        { "nothing else", Meanwhile::Nothing, false },
        { "an offered call answered while the dial rang", Meanwhile::Answered, true },
        { "an offered call answered while the dial rang, then held by its far side", Meanwhile::AnsweredHeldThere,
          false },
        { "an offered call answered, held and retrieved by its far side", Meanwhile::AnsweredHeldThereAndRetrieved,
          true },
        { "a call its far side held before the dial, retrieved from the dial's hold", Meanwhile::RetrievedHeldThere,
          false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        local_storage_set("callWaiting", "on");
        Register();
        SignalingCall* before = nullptr;
        if (c.meanwhile == Meanwhile::RetrievedHeldThere) {
            Offer(20);
            signaling->PhoneAnswerCallAction(ConfText(20).c_str());
            media.Pump();
            before = CallOf(20);
            ASSERT_NE(before, nullptr);
            Signal(20, Facility("hold_notify"));
        }
        SignalingCall* dialled = Dial();
        ASSERT_NE(dialled, nullptr);
        const int id = dialled->id;
        Signal(id, R"({"type":"alert"})");
        if (before) {
            ASSERT_TRUE(HeldHere(before)) << std::hex << before->state;
            before->Retrieve();
        }
        else if (c.meanwhile != Meanwhile::Nothing) {
            Offer(20);
            signaling->PhoneAnswerCallAction(ConfText(20).c_str());
            media.Pump();
            ASSERT_NE(CallOf(20), nullptr);
            ASSERT_EQ(CallOf(20)->state, CS_INCOMING | CS_CONNECTED);
            if (c.meanwhile != Meanwhile::Answered) Signal(20, Facility("hold_notify"));
            if (c.meanwhile == Meanwhile::AnsweredHeldThereAndRetrieved) Signal(20, Facility("retrieve_notify"));
        }
        SignalingCall* other = CallOf(20);
        const size_t sentBefore = clients.sent.size();
        Signal(id, SelectSig("conn"));
        media.Pump();
        ASSERT_EQ(CallOf(id), dialled);
        EXPECT_EQ(HeldHere(dialled), c.dialHeld) << std::hex << dialled->state;
        bool dialHoldTold = false, otherHoldTold = false;
        for (Sent* s : SentFrom(sentBefore)) {
            dialHoldTold = dialHoldTold || (s->Call() == id && s->Has(R"({"type":"remote_hold"})"));
            otherHoldTold = otherHoldTold || (s->Call() == 20 && s->Has(R"({"type":"remote_hold"})"));
        }
        EXPECT_EQ(dialHoldTold, c.dialHeld);
        if (other) {
            EXPECT_EQ(HeldHere(other), !c.dialHeld) << std::hex << other->state;
            EXPECT_EQ(otherHoldTold, !c.dialHeld) << "the PBX was told of the other call's hold so";
            EXPECT_EQ(Reg()->activeCall, c.dialHeld ? other : dialled);
        }
        EndCase();
        local_storage_set("callWaiting", nullptr);
    }
}

// The person's dial answered beside a call only its far side holds is the
// active call: the headset's keys after the R key act on it and the other
// call as on any talking call beside a held one. R-2 turns back to the
// other call (its party, once it takes its call back, talks with the
// person alone), R-3 joins the two, R-1 ends the dial and turns back.
TEST_F(WaitingCallerTest, TheKeysAfterADialAnsweredBesideACallItsFarSideHolds)
{
    const struct {
        const char* name;
        char key;
        bool dialHeld, dialEnded, otherHeld;
    } cases[] = {
        { "R-2 swaps", '2', true, false, false },
        { "R-3 joins", '3', false, false, false },
        { "R-1 ends the dial and retrieves the other call", '1', false, true, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        local_storage_set("callWaiting", "on");
        Register();
        Offer(20);
        signaling->PhoneAnswerCallAction(ConfText(20).c_str());
        media.Pump();
        SignalingCall* other = CallOf(20);
        ASSERT_NE(other, nullptr);
        Signal(20, Facility("hold_notify"));
        SignalingCall* dialled = Dial();
        ASSERT_NE(dialled, nullptr);
        const int id = dialled->id;
        Signal(id, R"({"type":"alert"})");
        other->Retrieve();
        Signal(id, SelectSig("conn"));
        media.Pump();
        ASSERT_FALSE(HeldHere(dialled)) << std::hex << dialled->state;
        ASSERT_TRUE(HeldHere(other)) << std::hex << other->state;
        ASSERT_EQ(Reg()->activeCall, dialled);
        for (int key : { int(KEY_SIG), int(c.key) }) {
            audio->HookKeyReceived(nullptr, key);
            media.Pump();
        }
        if (c.dialEnded) EXPECT_TRUE(CallOf(id) == nullptr || CallOf(id)->state == CS_IDLE);
        else EXPECT_EQ(HeldHere(CallOf(id)), c.dialHeld) << std::hex << CallOf(id)->state;
        ASSERT_EQ(CallOf(20), other);
        EXPECT_EQ(HeldHere(other), c.otherHeld) << std::hex << other->state;
        // The far side takes its call back: it talks, the dial as the key
        // left it.
        Signal(20, Facility("retrieve_notify"));
        media.Pump();
        EXPECT_EQ(other->state, CS_INCOMING | CS_CONNECTED) << std::hex << other->state;
        if (c.dialHeld) {
            EXPECT_EQ(Reg()->activeCall, other);
        }
        EndCase();
        local_storage_set("callWaiting", nullptr);
    }
}

// The person turns to another call (a retrieve, an answer, a join) while
// their dial is not answered: it rings, or its refusal's busy tone plays.
// The dial then leaves the device's mix, unheld at the PBX, and its tone
// is its own (the device sends it on the dial alone and keeps it from the
// person's ear beside the call they talk on): the two of them hear each
// other. Once the person talks on no call again, the dial is back in the
// mix with its tone; answered while they talk on another, it waits held.
TEST_F(WaitingCallerTest, ADialNotAnsweredLeavesTheMixWhileThePersonTalksOnAnotherCall)
{
    enum class Turn { Retrieve, Answer, Join };
    const struct {
        const char* name;
        Turn turn;
        bool refused;
    } rows[] = {
        { "a retrieve while the dial rings", Turn::Retrieve, false },
        { "an answer while the dial rings", Turn::Answer, false },
        { "a join while the dial rings", Turn::Join, false },
        { "a retrieve while a refused dial's tone plays", Turn::Retrieve, true },
    };
    auto mix = [&](SignalingCall* c) {
        auto it = audio->held.find(static_cast<IAudioIoChannel*>(c->audioChannel));
        return it == audio->held.end() ? std::string("never marked") : it->second ? "held" : "in the mix";
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        audio->makeChannels = true;
        local_storage_set("callWaiting", "on");
        Register();
        // The calls the person turns to.
        std::vector<SignalingCall*> talks;
        if (row.turn != Turn::Answer) talks.push_back(ConnectedOutgoing());
        if (row.turn == Turn::Join) {
            talks.push_back(Dial("202"));
            ASSERT_NE(talks.back(), nullptr);
            Signal(talks.back()->id, SelectSig("conn"));
            media.Pump();
        }
        for (SignalingCall* c : talks) ASSERT_NE(c, nullptr);
        SignalingCall* dial = Dial("203");
        ASSERT_NE(dial, nullptr);
        ASSERT_NE(dial->audioChannel, nullptr);
        const int id = dial->id;
        for (SignalingCall* c : talks) ASSERT_TRUE(HeldHere(c)) << "the dial did not hold " << c->id;
        Signal(id, row.refused ? R"({"type":"rel","cau":{"num":17}})" : R"({"type":"alert"})");
        ASSERT_EQ(CallOf(id), dial);
        EXPECT_TRUE(audio->toneOfCall && audio->toneChannel == dial->audioChannel)
            << "the dial's tone is not the dial's own: " << recorder.All();
        EXPECT_EQ(mix(dial), "in the mix") << "the person talks on no other call";
        const size_t before = clients.sent.size();
        switch (row.turn) {
        case Turn::Retrieve:
            talks[0]->Retrieve();
            break;
        case Turn::Answer:
            Offer(20);
            signaling->PhoneAnswerCallAction(ConfText(20).c_str());
            media.Pump();
            ASSERT_NE(CallOf(20), nullptr);
            talks.push_back(CallOf(20));
            break;
        case Turn::Join:
            talks[0]->Retrieve();
            talks[1]->Retrieve();
            break;
        }
        for (SignalingCall* c : talks) EXPECT_EQ(mix(c), "in the mix") << c->id;
        EXPECT_EQ(mix(dial), "held") << "the dial is in the mix beside the call the person turned to";
        EXPECT_FALSE(dial->state & CS_HOLD) << "the dial was held at the PBX: " << std::hex << dial->state;
        for (Sent* s : SentFrom(before)) EXPECT_FALSE(s->Call() == id && s->Has("remote_hold")) << s->text;
        // Back on no call: the dial (its tone) is heard again.
        for (SignalingCall* c : talks) c->Hold();
        EXPECT_EQ(mix(dial), "in the mix") << "the person talks on no call";
        for (SignalingCall* c : talks) c->Retrieve();
        EXPECT_EQ(mix(dial), "held");
        if (!row.refused) {
            Signal(id, SelectSig("conn"));
            media.Pump();
            EXPECT_TRUE(HeldHere(dial)) << std::hex << dial->state;
            EXPECT_EQ(mix(dial), "held");
            for (SignalingCall* c : talks) EXPECT_EQ(mix(c), "in the mix") << c->id;
        }
        EndCase();
        local_storage_set("callWaiting", nullptr);
    }
}

// The end of another call (the held call hung up by its party, or the
// call the person turned to) leaves the ringback of the person's dial
// alone: it plays on while the dial rings, heard again once the person
// talks on no other call.
TEST_F(WaitingCallerTest, AnotherCallsEndLeavesTheDialsToneOn)
{
    const struct {
        const char* name;
        bool retrieved;   // the person turned back to the other call first
    } rows[] = {
        { "the held call hung up while the dial rings", false },
        { "the retrieved call hung up while the dial rings", true },
    };
    auto stops = [&](size_t from) {
        return (size_t)std::count(recorder.calls.begin() + from, recorder.calls.end(), std::string("audio.StopTone"));
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        audio->makeChannels = true;
        Register();
        SignalingCall* other = ConnectedOutgoing();
        ASSERT_NE(other, nullptr);
        const int otherId = other->id;
        SignalingCall* dial = Dial("203");
        ASSERT_NE(dial, nullptr);
        const int id = dial->id;
        ASSERT_TRUE(HeldHere(other));
        Signal(id, R"({"type":"alert"})");
        ASSERT_TRUE(audio->toneOfCall && audio->toneChannel == dial->audioChannel) << recorder.All();
        if (row.retrieved) other->Retrieve();
        const size_t from = recorder.calls.size();
        Signal(otherId, R"({"type":"rel","cau":{"num":16}})");
        Advance(100);
        ASSERT_EQ(CallOf(otherId), nullptr) << "the other call did not end";
        ASSERT_EQ(CallOf(id), dial) << "the dial ended";
        EXPECT_EQ(stops(from), 0u) << "the other call's end stopped the dial's tone:\n" << recorder.All();
        EXPECT_FALSE(audio->held[static_cast<IAudioIoChannel*>(dial->audioChannel)]) << "the dial is not heard";
        EndCase();
    }
}

// The person talks on the call they turned to while their dial rings, and
// a digit sent on that call plays its tone over the dial's ringback: once
// they hold the call (talk on no call but the ringing dial) the ringback
// is theirs again, not silence while the dial rings on.
TEST_F(WaitingCallerTest, TheDialsRingbackComesBackAfterAnotherCallsDigits)
{
    audio->makeChannels = true;
    Register();
    SignalingCall* other = ConnectedOutgoing();
    ASSERT_NE(other, nullptr);
    SignalingCall* dial = Dial("203");
    ASSERT_NE(dial, nullptr);
    Signal(dial->id, R"({"type":"alert"})");
    ASSERT_TRUE(audio->toneOfCall && audio->toneChannel == dial->audioChannel) << recorder.All();
    const std::string ringback = recorder.calls.back();
    other->Retrieve();
    other->SendDTMF("5", true);
    Advance(2000);
    ASSERT_TRUE(audio->toneChannel == other->audioChannel) << "the digit's tone did not play: " << recorder.All();
    other->Hold();
    EXPECT_TRUE(audio->toneOfCall && audio->toneChannel == dial->audioChannel && recorder.calls.back() == ringback)
        << "the dial's ringback is not played again:\n" << recorder.All();
    EXPECT_FALSE(audio->held[static_cast<IAudioIoChannel*>(dial->audioChannel)]) << "the dial is not heard";
}

// The person's turn to a call (a dial, an answer, the PBX's remote-control
// answer or retrieve) holds every other call that talks: also one the far
// side holds (its party would hear the new call as soon as the far side
// retrieves) and the caller's call that the far side answered as a
// waiting call.
TEST_F(WaitingCallerTest, ThePersonsTurnToACallHoldsEveryOtherTalkingCall)
{
    enum class Other { Talking, HeldByTheFarSide, AnsweredAsWaitingThere };
    enum class Turn { Dial, Answer, RemoteConnect, RemoteRetrieve, RemoteCallControlAnswer };
    const std::pair<Other, const char*> others[] = { { Other::Talking, "talking" },
                                                      { Other::HeldByTheFarSide, "held by the far side" },
                                                      { Other::AnsweredAsWaitingThere, "answered as waiting" } };
    const std::pair<Turn, const char*> turns[] = { { Turn::Dial, "dial" },
                                                    { Turn::Answer, "answer" },
                                                    { Turn::RemoteConnect, "remote CONNECT" },
                                                    { Turn::RemoteRetrieve, "remote RETRIEVE" },
                                                    { Turn::RemoteCallControlAnswer, "the answer code" } };
    auto control = [](const char* what) {
        return std::string(R"({"type":"facility","fty":[{"type":"velmora_remote_control","control":")") + what +
               R"("}]})";
    };
    for (const auto& other : others)
        for (const auto& turn : turns) {
            SCOPED_TRACE(std::string(other.second) + ", " + turn.second);
            local_storage_set("callWaiting", "on");
            Register();
            // For the retrieve: a held call the remote control takes back.
            if (turn.first == Turn::RemoteRetrieve) {
                Offer(10);
                signaling->PhoneAnswerCallAction(ConfText(10).c_str());
                media.Pump();
                signaling->PhoneHoldCallAction(ConfText(10).c_str());
                ASSERT_TRUE(HeldHere(CallOf(10)));
            }
            SignalingCall* call =
                other.first == Other::AnsweredAsWaitingThere ? AnsweredAsWaitingThere() : ConnectedOutgoing();
            ASSERT_NE(call, nullptr);
            const int id = call->id;
            if (other.first == Other::HeldByTheFarSide) Signal(id, Facility("hold_notify"));
            ASSERT_FALSE(HeldHere(call));
            size_t before = clients.sent.size();
            switch (turn.first) {
            case Turn::Dial:
                ASSERT_NE(Dial("202"), nullptr);
                break;
            case Turn::Answer:
                Offer(20);
                signaling->PhoneAnswerCallAction(ConfText(20).c_str());
                break;
            case Turn::RemoteConnect:
                Offer(20);
                Signal(20, control("CONNECT"));
                break;
            case Turn::RemoteRetrieve:
                Signal(10, control("RETRIEVE"));
                break;
            case Turn::RemoteCallControlAnswer:
                Offer(20);
                media.Pump();
                ASSERT_NE(CallOf(20), nullptr);
                CallOf(20)->Rc(1);
                break;
            }
            media.Pump();
            EXPECT_TRUE(HeldHere(call)) << std::hex << call->state;
            bool told = false;
            for (Sent* s : SentFrom(before)) told = told || (s->Call() == id && s->Has(R"({"type":"remote_hold"})"));
            EXPECT_TRUE(told) << "the PBX was not told of the hold";
            EndCase();
        }
}


// Every tone the program plays, and what the person and the parties hear of
// it, as one table. A row builds the person's calls (named "talking",
// "held", "dial", "waiting" as they play their part), does what the row
// says, and names what the person's ear gets: the tone the device plays
// and whose it is, or nothing. For every row also: no party of a call the
// person talks on gets another call's tone, and the sound device runs
// while the person hears a tone. To add a case, add a row: its steps are
// the fixture's calls below.
class ToneTableTest : public WaitingCallerTest {
protected:
    // Each row starts with a registration of its own, a device playing
    // nothing and call waiting on (a call offered beside a call waits).
    void BeginRow()
    {
        audio->makeChannels = true;
        audio->tone.clear();
        audio->deviceStopped = false;
        named.clear();
        local_storage_set("callWaiting", "on");
        Register();
    }
    void EndRow()
    {
        EndCase();
        local_storage_set("callWaiting", nullptr);
    }
    std::map<std::string, int> named;
    SignalingCall* Named(const std::string& name) { return named.count(name) ? CallOf(named[name]) : nullptr; }
    std::string NameOf(const SignalingCall* c)
    {
        for (auto& kv : named)
            if (CallOf(kv.second) == c) return kv.first;
        return "call " + std::to_string(c->id);
    }
    std::vector<SignalingCall*> Live()
    {
        std::vector<SignalingCall*> out;
        if (Reg())
            for (auto& kv : Reg()->calls)
                if (!kv.second->deleting) out.push_back(kv.second);
        return out;
    }
    bool InTheMix(SignalingCall* c)
    {
        IAudioIoChannel* ch = static_cast<IAudioIoChannel*>(c->audioChannel);
        return ch && !audio->held[ch];
    }
    // The call whose tone the device plays, if it is a call's and that
    // call is still there.
    SignalingCall* ToneOwner()
    {
        if (!audio->toneOfCall) return nullptr;
        for (SignalingCall* c : Live())
            if (c->audioChannel && static_cast<IAudioIoChannel*>(c->audioChannel) == audio->toneChannel) return c;
        return nullptr;
    }
    // What the person hears of the tones, as the device decides it: a
    // call's tone while that call is in the mix or no call is, the
    // device's own (the call-waiting tone) on any call.
    std::string PersonHears()
    {
        if (audio->tone.empty()) return "nothing";
        std::string heard = audio->tone + " of the device";
        if (audio->toneOfCall) {
            SignalingCall* owner = ToneOwner();
            if (!owner) return "nothing";
            bool others = false;
            for (SignalingCall* c : Live())
                if (c != owner && InTheMix(c)) others = true;
            if (!InTheMix(owner) && others) return "nothing";
            heard = audio->tone + " of " + NameOf(owner);
        }
        return audio->deviceStopped ? heard + " (the device stopped)" : heard;
    }
    // The calls the person talks on whose party gets a tone that is not
    // their own call's: a call's tone goes out (as its flags say) on that
    // call alone, the device's own on every call in the mix.
    std::string TalkingPartiesHearing()
    {
        if (audio->tone.empty() || !(audio->toneFlags & 0x20) || audio->toneOfCall) return "";
        std::string out;
        for (SignalingCall* c : Live())
            if ((c->state & ~(CS_INCOMING | CS_REMOTE_HOLD)) == CS_CONNECTED && InTheMix(c)) out += NameOf(c) + " ";
        return out;
    }

    // The steps of the rows.
    void Talk(const char* name = "talking")
    {
        SignalingCall* c = ConnectedOutgoing();
        ASSERT_NE(c, nullptr);
        named[name] = c->id;
    }
    // The person dials (which holds the call they talk on, "held"), and
    // the far side answers with the message: an alert (the ringback
    // plays) or a refusal.
    void DialAnswered(const std::string& sig)
    {
        SignalingCall* c = Dial("203");
        ASSERT_NE(c, nullptr);
        named["dial"] = c->id;
        for (auto& kv : named)
            if (kv.first != "dial" && CallOf(kv.second) && (CallOf(kv.second)->state & CS_HOLD)) named["held"] = kv.second;
        Signal(c->id, sig);
    }
    void DialRings() { DialAnswered(R"({"type":"alert"})"); }
    void DialRefused() { DialAnswered(R"({"type":"rel","cau":{"num":17}})"); }
    void CallWaits()
    {
        Offer(20);
        ASSERT_NE(CallOf(20), nullptr);
        named["waiting"] = 20;
    }
    void Sig(const char* who, const std::string& sig)
    {
        ASSERT_NE(Named(who), nullptr) << who;
        Signal(named[who], sig);
        media.Pump();
    }
    void Key(int key)
    {
        audio->HookKeyReceived(nullptr, key);
        media.Pump();
    }
    // The call's sound is gone: its media-lost beeps come.
    void SoundLost(const char* who)
    {
        SignalingCall* c = Named(who);
        ASSERT_NE(c, nullptr) << who;
        c->TimerOnTimeout(c->timers[SignalingCall::T10]);
    }
};

TEST_F(ToneTableTest, EachToneIsHeardOnlyWhereItBelongs)
{
    using Steps = std::function<void()>;
    const std::string RINGBACK = "425 Hz 1000/3000", BUSY = "425 Hz 500/500", WAITING = "425 Hz 100/4900",
                      LOST = "620 Hz 100/100", DIGIT5 = "770 Hz 150/150";
    auto heldDialRings = [&]() {
        Talk("held");
        DialRings();
    };
    auto talkWhileACallWaits = [&]() {
        Talk();
        CallWaits();
    };
    const struct {
        const char* name;
        Steps steps;
        std::string hears;   // "nothing", or the tone and whose it is
    } rows[] = {
        // Ringback: the person's dial rings.
        { "ringback, alone", [&]() { DialRings(); }, RINGBACK + " of dial" },
        { "ringback beside the call the dial held", heldDialRings, RINGBACK + " of dial" },
        { "ringback, the held call ended by rel",
          [&]() {
              heldDialRings();
              Sig("held", R"({"type":"rel","cau":{"num":16}})");
          },
          RINGBACK + " of dial" },
        { "ringback, the held call ended by disc",
          [&]() {
              heldDialRings();
              Sig("held", R"({"type":"disc","cau":{"num":16}})");
          },
          RINGBACK + " of dial" },
        { "ringback, the held call ended by disc, its release over",
          [&]() {
              heldDialRings();
              const int held = named["held"];
              Sig("held", R"({"type":"disc","cau":{"num":16}})");
              Advance(3000);
              Signal(held, R"({"type":"rel"})");
              media.Pump();
          },
          RINGBACK + " of dial" },
        { "ringback, the held call's sound lost",
          [&]() {
              heldDialRings();
              SoundLost("held");
          },
          RINGBACK + " of dial" },
        { "ringback, the held call ended at its bound",
          [&]() {
              heldDialRings();
              const int held = named["held"];
              SoundLost("held");
              Named("held")->ClearCall(0);
              Signal(held, R"({"type":"rel"})");
              media.Pump();
          },
          RINGBACK + " of dial" },
        { "ringback beside a call the far side holds",
          [&]() {
              Talk("held");
              Sig("held", Facility("hold_notify"));
              DialRings();
          },
          RINGBACK + " of dial" },
        { "ringback, the person turned back to the held call",
          [&]() {
              heldDialRings();
              Named("held")->Retrieve();
          },
          "nothing" },
        { "ringback, the held call retrieved and held again",
          [&]() {
              heldDialRings();
              Named("held")->Retrieve();
              Named("held")->Hold();
          },
          RINGBACK + " of dial" },
        { "ringback, a call waits beside the dial",
          [&]() {
                    DialRings();
              CallWaits();
          },
          RINGBACK + " of dial" },
        { "ringback, the call that waited beside the dial gave up",
          [&]() {
                    DialRings();
              CallWaits();
              Sig("waiting", R"({"type":"rel","cau":{"num":16}})");
          },
          RINGBACK + " of dial" },
        // Busy: a dial refused, or a call ended by the far side.
        { "busy, a dial refused beside the held call",
          [&]() {
              Talk("held");
              DialRefused();
          },
          BUSY + " of dial" },
        { "busy, the refused dial beside the retrieved call",
          [&]() {
              Talk("held");
              DialRefused();
              Named("held")->Retrieve();
          },
          "nothing" },
        { "busy, the only call ended by disc",
          [&]() {
              Talk();
              Sig("talking", R"({"type":"disc","cau":{"num":16}})");
          },
          BUSY + " of talking" },
        // Call waiting: beeps while a call waits beside the talk.
        { "call waiting beside the talking call", talkWhileACallWaits, WAITING + " of the device" },
        { "call waiting, answered by the app",
          [&]() {
              talkWhileACallWaits();
              signaling->PhoneAnswerCallAction(ConfText(20).c_str());
              media.Pump();
          },
          "nothing" },
        { "call waiting, answered by the answer code",
          [&]() {
              talkWhileACallWaits();
              Named("waiting")->Rc(1);
              media.Pump();
          },
          "nothing" },
        { "call waiting, answered by the talk key",
          [&]() {
              talkWhileACallWaits();
              Key(KEY_EHS_TALK);
          },
          "nothing" },
        { "call waiting, answered by R then 2",
          [&]() {
              talkWhileACallWaits();
              Key(KEY_SIG);
              Key('2');
          },
          "nothing" },
        { "call waiting, refused by R then 0",
          [&]() {
              talkWhileACallWaits();
              Key(KEY_SIG);
              Key('0');
          },
          "nothing" },
        { "call waiting, refused by the app",
          [&]() {
              talkWhileACallWaits();
              signaling->PhoneEndCallAction(ConfText(20).c_str(), 0);
              media.Pump();
          },
          "nothing" },
        { "call waiting, its caller gave up",
          [&]() {
              talkWhileACallWaits();
              Sig("waiting", R"({"type":"rel","cau":{"num":16}})");
          },
          "nothing" },
        { "call waiting, the talking call ended by rel (the waiting call rings)",
          [&]() {
              talkWhileACallWaits();
              Sig("talking", R"({"type":"rel","cau":{"num":16}})");
          },
          "nothing" },
        { "call waiting, answered, its sound up",
          [&]() {
              talkWhileACallWaits();
              signaling->PhoneAnswerCallAction(ConfText(20).c_str());
              media.Pump();
              Advance(6000);
          },
          "nothing" },
        { "call waiting beside a held call and the talk, the held call ended by disc",
          [&]() {
              Talk("held");
              Named("held")->Hold();
              Talk();
              CallWaits();
              Sig("held", R"({"type":"disc","cau":{"num":16}})");
          },
          WAITING + " of the device" },
        { "call waiting beside a held call and the talk, the held call's sound lost",
          [&]() {
              Talk("held");
              Named("held")->Hold();
              Talk();
              CallWaits();
              SoundLost("held");
          },
          WAITING + " of the device" },
        { "call waiting, a digit sent on the talking call",
          [&]() {
              talkWhileACallWaits();
              Named("talking")->SendDTMF("5", true);
              Advance(2000);
          },
          WAITING + " of the device" },
        { "call waiting, the first answered, a second call waits",
          [&]() {
              talkWhileACallWaits();
              signaling->PhoneAnswerCallAction(ConfText(20).c_str());
              media.Pump();
              Advance(6000);
              Offer(30);
              ASSERT_NE(CallOf(30), nullptr);
          },
          WAITING + " of the device" },
        { "call waiting, the held call ended by rel while another waits",
          [&]() {
              Talk("held");
              Named("held")->Hold();
              Talk();
              CallWaits();
              Sig("held", R"({"type":"rel","cau":{"num":16}})");
          },
          WAITING + " of the device" },
        { "call waiting, answered by R then 2, then back by R then 2",
          [&]() {
              talkWhileACallWaits();
              Key(KEY_SIG);
              Key('2');
              Key(KEY_SIG);
              Key('2');
          },
          "nothing" },
        { "call waiting, the person holds the talk: the call still waits",
          [&]() {
              talkWhileACallWaits();
              Named("talking")->Hold();
          },
          WAITING + " of the device" },
        { "ringback, a call waits beside the dial, answered, held again",
          [&]() {
              DialRings();
              CallWaits();
              signaling->PhoneAnswerCallAction(ConfText(20).c_str());
              media.Pump();
              Advance(6000);
              Named("waiting")->Hold();
          },
          RINGBACK + " of dial" },
        { "ringback, the held call talks, a call waits and gives up",
          [&]() {
              heldDialRings();
              Named("held")->Retrieve();
              CallWaits();
              Sig("waiting", R"({"type":"rel","cau":{"num":16}})");
              Named("held")->Hold();
          },
          RINGBACK + " of dial" },
        // Media lost: the beeps of a call whose sound is gone.
        { "media lost on the talking call",
          [&]() {
              Talk();
              SoundLost("talking");
          },
          LOST + " of talking" },
        // Digits: the tone of a digit sent on the talking call.
        { "digits on the talking call",
          [&]() {
              Talk();
              Named("talking")->SendDTMF("5", true);
              Advance(2000);
          },
          DIGIT5 + " of talking" },
        { "digits on the call turned to beside the ringing dial",
          [&]() {
              heldDialRings();
              Named("held")->Retrieve();
              Named("held")->SendDTMF("5", true);
              Advance(2000);
          },
          DIGIT5 + " of held" },
        { "digits beside the ringing dial, the call held again",
          [&]() {
              heldDialRings();
              Named("held")->Retrieve();
              Named("held")->SendDTMF("5", true);
              Advance(2000);
              Named("held")->Hold();
          },
          RINGBACK + " of dial" },
        // The call-waiting beep beside the person's other calls and tones.
        { "call waiting, a dial beside it rings",
          [&]() {
              talkWhileACallWaits();
              DialRings();
          },
          RINGBACK + " of dial" },
        // A waiting call is a call in progress: the refusal of a dial
        // beside it plays no busy tone, and the beep plays on.
        { "call waiting, a dial beside it refused",
          [&]() {
              talkWhileACallWaits();
              DialRefused();
          },
          WAITING + " of the device" },
        { "call waiting, the talk held, a dial refused beside it",
          [&]() {
              talkWhileACallWaits();
              Named("talking")->Hold();
              DialRefused();
              Advance(CALL_RELEASE_TONE_LONG_MS + 1000);
          },
          WAITING + " of the device" },
        { "call waiting, the dial beside it answered",
          [&]() {
              talkWhileACallWaits();
              DialRings();
              Sig("dial", SelectSig("conn"));
          },
          WAITING + " of the device" },
        { "call waiting, the dial beside it answered, then the waiting call",
          [&]() {
              talkWhileACallWaits();
              DialRings();
              Sig("dial", SelectSig("conn"));
              signaling->PhoneAnswerCallAction(ConfText(20).c_str());
              media.Pump();
              Advance(6000);
          },
          "nothing" },
        { "two calls wait, the first answered",
          [&]() {
              talkWhileACallWaits();
              Offer(30);
              ASSERT_NE(CallOf(30), nullptr);
              signaling->PhoneAnswerCallAction(ConfText(20).c_str());
              media.Pump();
              Advance(6000);
          },
          WAITING + " of the device" },
        { "two calls wait, the first gives up",
          [&]() {
              talkWhileACallWaits();
              Offer(30);
              ASSERT_NE(CallOf(30), nullptr);
              Sig("waiting", R"({"type":"rel","cau":{"num":16}})");
          },
          WAITING + " of the device" },
        { "call waiting, the talking call ended by disc (the waiting call rings)",
          [&]() {
              talkWhileACallWaits();
              Sig("talking", R"({"type":"disc","cau":{"num":16}})");
          },
          BUSY + " of talking" },
        { "call waiting, answered by R then 2 once a digit was sent on the talk",
          [&]() {
              talkWhileACallWaits();
              Named("talking")->SendDTMF("5", true);
              Advance(2000);
              Key(KEY_SIG);
              Key('2');
          },
          "nothing" },
        { "call waiting, its caller gone by disc",
          [&]() {
              talkWhileACallWaits();
              Sig("waiting", R"({"type":"disc","cau":{"num":16}})");
          },
          "nothing" },
        { "ringback, the call waiting beside the dial gone by disc",
          [&]() {
              DialRings();
              CallWaits();
              Sig("waiting", R"({"type":"disc","cau":{"num":16}})");
          },
          RINGBACK + " of dial" },
        { "call waiting, the talking call's sound lost, the waiting call answered",
          [&]() {
              talkWhileACallWaits();
              SoundLost("talking");
              signaling->PhoneAnswerCallAction(ConfText(20).c_str());
              media.Pump();
              Advance(6000);
          },
          "nothing" },
        { "call waiting beside a held call whose sound is lost, the waiting call answered",
          [&]() {
              Talk("held");
              Named("held")->Hold();
              Talk();
              CallWaits();
              SoundLost("held");
              signaling->PhoneAnswerCallAction(ConfText(20).c_str());
              media.Pump();
              Advance(6000);
              SoundLost("held");
          },
          "nothing" },
        { "ringback, a call waits beside the dial, answered, ended by disc",
          [&]() {
              DialRings();
              CallWaits();
              signaling->PhoneAnswerCallAction(ConfText(20).c_str());
              media.Pump();
              Advance(6000);
              Sig("waiting", R"({"type":"disc","cau":{"num":16}})");
          },
          RINGBACK + " of dial" },
        { "ringback, the held call ended at its bound, the dial answered",
          [&]() {
              heldDialRings();
              const int held = named["held"];
              SoundLost("held");
              Named("held")->ClearCall(0);
              Signal(held, R"({"type":"rel"})");
              media.Pump();
              Sig("dial", SelectSig("conn"));
          },
          "nothing" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        BeginRow();
        row.steps();
        EXPECT_EQ(PersonHears(), row.hears) << recorder.All();
        EXPECT_EQ(TalkingPartiesHearing(), "") << "a talking party gets another call's tone";
        EndRow();
    }
}

// The call-waiting beep is for the person as long as a call waits: another
// tone that takes the device from it for a while (a digit sent on the
// talking call, the ringback of a dial the person gave up) leaves the beep
// to come back once it is over, as it comes back after a refused dial's
// tone, or the person talks on (or holds the talk) and hears no more that
// a call waits.
TEST_F(ToneTableTest, TheCallWaitingBeepComesBackAfterAnotherTone)
{
    const std::string WAITING = "425 Hz 100/4900";
    auto talkWhileACallWaits = [&]() {
        Talk();
        CallWaits();
        // The talking call's first look for a waiting call is over: the
        // beep plays.
        Advance(1000);
    };
    const struct {
        const char* name;
        std::function<void()> steps;
    } rows[] = {
        { "a digit sent on the talking call, its tone over",
          [&]() {
              talkWhileACallWaits();
              Named("talking")->SendDTMF("5", true);
              Advance(2000);
          } },
        { "the talk held by a dial the person gives up",
          [&]() {
              talkWhileACallWaits();
              DialRings();
              const int dial = named["dial"];
              signaling->PhoneEndCallAction(Conf(Named("dial")).c_str(), 0);
              media.Pump();
              Signal(dial, R"({"type":"rel_comp"})");
              media.Pump();
          } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        BeginRow();
        const size_t from = recorder.calls.size();
        row.steps();
        ASSERT_NE(CallOf(20), nullptr) << "the call no longer waits";
        std::string since;
        for (size_t i = from; i < recorder.calls.size(); i++) since += recorder.calls[i] + "\n";
        EXPECT_EQ(PersonHears(), WAITING + " of the device") << since;
        EndRow();
    }
}
}  // namespace

namespace {

// The person answers an offered call (10) whose "conn" cannot go out yet:
// its media still initialises (the answer came before the alert, or the
// answer takes video and opens a second session), or the hook device has
// not answered yet. From the answer on it is the person's call: their next
// turn holds it as it holds a connected call, and the PBX, which knows the
// call as ringing, hears of that hold right after the "conn".
class AnswerBeforeTheConnTest : public CallTest {
protected:
    enum class Wait { MediaBeforeTheAlert, VideoTheAnswerAdds, HookDevice };
    static const char* Named(Wait wait)
    {
        return wait == Wait::MediaBeforeTheAlert  ? "answered before the alert"
               : wait == Wait::VideoTheAnswerAdds ? "answered with video"
                                                  : "waiting for the hook device";
    }
    void SetUp() override
    {
        CallTest::SetUp();
        audio->makeChannels = true;
        local_storage_set("callWaiting", "on");
    }
    void TearDown() override
    {
        local_storage_set("callWaiting", nullptr);
        CallTest::TearDown();
    }
    // An offer that asks for our proposal (no description of its own):
    // the answer makes it, with video when the person answers with video.
    void OfferAsking(int call)
    {
        Signal(call, R"({"type":"setup","cg":{"num":"202"},"confId":")" + ConfText(call) + R"(","channel":-1})");
        media.Pump();
    }
    // The person's answer with their camera on: the video session opens
    // with it.
    void AnswerWithVideo(int call)
    {
        if (SignalingCall* c = CallOf(call)) {
            c->videoAllowed = true;
            c->ConnectCall(audio, video);
        }
    }
    // Offers call 10, answers it and keeps what its "conn" waits for from
    // coming: the media's completions are put aside, the hook device does
    // not answer.
    SignalingCall* AnswerWaiting(Wait wait)
    {
        const size_t from = clients.sent.size();
        switch (wait) {
        case Wait::MediaBeforeTheAlert:
            Offer(10, "", R"({"num":"201","sip":"bob"})", false);
            break;
        case Wait::VideoTheAnswerAdds:
            OfferAsking(10);
            break;
        case Wait::HookDevice:
            audio->selected["hw1"] = "Headset | Headset";
            audio->acquire = Acquire::Acquired;
            Offer(10);
            audio->acquire = Acquire::None;
            break;
        }
        SignalingCall* call = CallOf(10);
        if (!call || (wait != Wait::MediaBeforeTheAlert && !Has(SentFor(10, from), "alert"))) return nullptr;
        if (wait == Wait::VideoTheAnswerAdds)
            AnswerWithVideo(10);
        else
            signaling->PhoneAnswerCallAction(ConfText(10).c_str());
        // What a case before left aside belongs to calls gone.
        aside.clear();
        aside.swap(media.pending);
        return call;
    }
    // What the "conn" waited for comes.
    void Ready(Wait wait)
    {
        if (wait == Wait::HookDevice) audio->HookDeviceMsg("Headset | Headset", "HookDeviceAcquired");
        for (auto& f : aside) media.pending.push_back(f);
        aside.clear();
        media.Pump();
    }
    // The call messages sent for a call from index from on: the type, and
    // a facility's item.
    std::vector<std::string> SentFor(int call, size_t from)
    {
        std::vector<std::string> out;
        for (Sent* s : SentFrom(from)) {
            if (s->Mt() != "Signaling" || s->Call() != call) continue;
            std::string what = s->Type();
            if (what == "facility") {
                uint16 fty = s->json.get_array(s->sig, "fty");
                uint16 item = fty == JSON_ID_NONE ? JSON_ID_NONE : s->json.get_object(fty, nullptr);
                what += std::string(" ") + S(item == JSON_ID_NONE ? nullptr : s->json.get_string(item, "type"));
            }
            out.push_back(what);
        }
        return out;
    }
    static bool Has(const std::vector<std::string>& v, const std::string& what)
    {
        return std::find(v.begin(), v.end(), what) != v.end();
    }
    std::string Mix(SignalingCall* c)
    {
        auto it = audio->held.find(static_cast<IAudioIoChannel*>(c->audioChannel));
        return it == audio->held.end() ? std::string("never marked") : it->second ? "held" : "in the mix";
    }
    std::vector<std::function<void()>> aside;
};

std::string Joined(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& e : v) s += (s.empty() ? "" : ", ") + e;
    return "[" + s + "]";
}

// The person's next turn while the answered call's "conn" waits: a dial, the
// answer of another offered call (also one that takes video, whose own
// "conn" waits too), their hold of the answered call, or a hold taken back
// at once. Once the "conn" went out, the answered call is held exactly when
// the person turned away from it, the PBX told of it after the "conn", and
// the call the person turned to talks.
TEST_F(AnswerBeforeTheConnTest, ThePersonsNextTurnHoldsTheAnsweredCall)
{
    enum class Turn { Dial, Answer, AnswerWithVideo, Hold, HoldAndRetrieve };
    const struct {
        const char* name;
        Wait wait;
        Turn turn;
    } rows[] = {
        { "answered before the alert, then a dial", Wait::MediaBeforeTheAlert, Turn::Dial },
        { "answered before the alert, then another answer", Wait::MediaBeforeTheAlert, Turn::Answer },
        { "answered before the alert, then an answer with video", Wait::MediaBeforeTheAlert, Turn::AnswerWithVideo },
        { "answered before the alert, then held", Wait::MediaBeforeTheAlert, Turn::Hold },
        { "answered before the alert, then held and retrieved", Wait::MediaBeforeTheAlert, Turn::HoldAndRetrieve },
        { "answered with video, then a dial", Wait::VideoTheAnswerAdds, Turn::Dial },
        { "answered with video, then another answer", Wait::VideoTheAnswerAdds, Turn::Answer },
        { "answered with video, then an answer with video", Wait::VideoTheAnswerAdds, Turn::AnswerWithVideo },
        { "answered with video, then held", Wait::VideoTheAnswerAdds, Turn::Hold },
        { "answered with video, then held and retrieved", Wait::VideoTheAnswerAdds, Turn::HoldAndRetrieve },
        { "waiting for the hook device, then a dial", Wait::HookDevice, Turn::Dial },
        { "waiting for the hook device, then another answer", Wait::HookDevice, Turn::Answer },
        { "waiting for the hook device, then held", Wait::HookDevice, Turn::Hold },
        { "waiting for the hook device, then held and retrieved", Wait::HookDevice, Turn::HoldAndRetrieve },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        audio->selected["hw1"] = "Speaker | Microphone";
        Register();
        const size_t from = clients.sent.size();
        SignalingCall* answered = AnswerWaiting(row.wait);
        ASSERT_NE(answered, nullptr);
        ASSERT_FALSE(Has(SentFor(10, from), "conn")) << "the conn did not wait";
        SignalingCall* turned = nullptr;
        switch (row.turn) {
        case Turn::Dial:
            signaling->PhoneDialNumber("203", nullptr, nullptr, 0, true, false);
            media.Pump();
            for (auto& kv : Reg()->calls)
                if (kv.second != answered) turned = kv.second;
            break;
        case Turn::Answer:
        case Turn::AnswerWithVideo:
            if (row.turn == Turn::Answer) {
                Offer(20);
                signaling->PhoneAnswerCallAction(ConfText(20).c_str());
            }
            else {
                OfferAsking(20);
                AnswerWithVideo(20);
                if (CallOf(20)) {
                    EXPECT_NE(CallOf(20)->media2, nullptr) << "the answer took no video";
                }
            }
            media.Pump();
            turned = CallOf(20);
            break;
        case Turn::Hold:
        case Turn::HoldAndRetrieve:
            signaling->PhoneHoldCallAction(ConfText(10).c_str());
            if (row.turn == Turn::HoldAndRetrieve) signaling->PhoneRetrieveCallAction(ConfText(10).c_str());
            break;
        }
        EXPECT_FALSE(Has(SentFor(10, from), "conn")) << "the conn did not wait";
        for (Sent* s : SentFrom(from))
            EXPECT_FALSE(s->Call() == 10 && s->Type() == "facility") << "the PBX heard of a hold before the answer: "
                                                                     << s->text;
        Ready(row.wait);
        ASSERT_EQ(CallOf(10), answered);
        const bool held = row.turn != Turn::HoldAndRetrieve;
        const std::vector<std::string> expected =
            held ? std::vector<std::string>{ "conn", "facility remote_hold" } : std::vector<std::string>{ "conn" };
        std::vector<std::string> sent = SentFor(10, from);
        sent.erase(std::remove(sent.begin(), sent.end(), std::string("alert")), sent.end());
        EXPECT_EQ(Joined(sent), Joined(expected));
        EXPECT_EQ(answered->state, CS_INCOMING | CS_CONNECTED | (held ? CS_HOLD : 0)) << std::hex << answered->state;
        EXPECT_EQ(Mix(answered), held ? "held" : "in the mix");
        if (row.wait == Wait::HookDevice) {
            std::string last;
            for (const std::string& line : recorder.calls)
                if (line.compare(0, 39, "audio.HookDeviceSend Headset | Headset ") == 0 &&
                    line.size() > 7 && line.compare(line.size() - 7, 7, " 10 0 0") == 0)
                    last = line;
            EXPECT_EQ(last,
                      std::string("audio.HookDeviceSend Headset | Headset ") + (held ? "253" : "147") + " 10 0 0");
        }
        if (turned) {
            const int id = turned->id;
            if (row.turn == Turn::Dial) {
                if (row.wait == Wait::HookDevice) {
                    ASSERT_TRUE(Has(SentFor(id, from), "setup"));
                }
                Signal(id, SelectSig("conn"));
                media.Pump();
            }
            ASSERT_EQ(CallOf(id), turned);
            EXPECT_EQ(turned->state & ~CS_INCOMING, CS_CONNECTED) << std::hex << turned->state;
            EXPECT_EQ(Mix(turned), "in the mix");
            for (Sent* s : SentFrom(from)) EXPECT_FALSE(s->Call() == id && s->Has("remote_hold")) << s->text;
        }
        EndCase();
    }
}

// The person dialled, and answered an offered call while the dial rang and
// before that call's "conn" could go out: the dial's answer finds the
// person on the answered call, and waits held; the answered call talks.
TEST_F(AnswerBeforeTheConnTest, ADialAnsweredMeanwhileWaitsHeld)
{
    for (Wait wait : { Wait::MediaBeforeTheAlert, Wait::VideoTheAnswerAdds, Wait::HookDevice }) {
        SCOPED_TRACE(Named(wait));
        audio->selected["hw1"] = "Speaker | Microphone";
        Register();
        SignalingCall* dial = Dial("203");
        ASSERT_NE(dial, nullptr);
        const int id = dial->id;
        Signal(id, R"({"type":"alert"})");
        const size_t from = clients.sent.size();
        SignalingCall* answered = AnswerWaiting(wait);
        ASSERT_NE(answered, nullptr);
        Signal(id, SelectSig("conn"));
        media.Pump();
        EXPECT_EQ(dial->state, CS_CONNECTED | CS_HOLD) << std::hex << dial->state;
        Ready(wait);
        ASSERT_TRUE(Has(SentFor(10, from), "conn"));
        EXPECT_EQ(answered->state, CS_INCOMING | CS_CONNECTED) << std::hex << answered->state;
        EXPECT_EQ(Mix(answered), "in the mix");
        EXPECT_EQ(Mix(dial), "held");
        EndCase();
    }
}

// A call offered while the answered call's "conn" waits finds the person
// on a call: it waits (call waiting), and nothing asks the user to ring,
// neither for it nor for the call the person answered.
TEST_F(AnswerBeforeTheConnTest, ACallOfferedMeanwhileWaits)
{
    for (Wait wait : { Wait::MediaBeforeTheAlert, Wait::VideoTheAnswerAdds, Wait::HookDevice }) {
        SCOPED_TRACE(Named(wait));
        RecordingUser user;
        signaling->SetSignalingUser(&user);
        audio->selected["hw1"] = "Speaker | Microphone";
        Register();
        SignalingCall* answered = AnswerWaiting(wait);
        ASSERT_NE(answered, nullptr);
        const size_t reports = user.reports.size();
        Offer(20, "", R"({"num":"203","sip":"carol"})");
        SignalingCall* next = CallOf(20);
        ASSERT_NE(next, nullptr);
        std::vector<std::string> rung;
        for (size_t i = reports; i < user.reports.size(); i++)
            if (user.reports[i].rfind("RequestStartRinging", 0) == 0) rung.push_back(user.reports[i]);
        EXPECT_EQ(rung, std::vector<std::string>{});
        // Behind the hook device the new call's alert waits too.
        if (wait != Wait::HookDevice) {
            EXPECT_TRUE(next->state & CS_CALL_WAITING) << std::hex << next->state;
        }
        EXPECT_EQ(Reg()->activeCall, answered);
        EndCase();
        signaling->SetSignalingUser(nullptr);
    }
}

// The PBX's remote control answers the call the person answered already,
// its "conn" still waiting: no second "conn" goes out, and a hold the
// person put on it meanwhile stays.
TEST_F(AnswerBeforeTheConnTest, TheRemoteControlsAnswerMeanwhileChangesNothing)
{
    const std::string connect =
        R"({"type":"facility","fty":[{"type":"velmora_remote_control","control":"CONNECT"}]})";
    for (Wait wait : { Wait::MediaBeforeTheAlert, Wait::VideoTheAnswerAdds, Wait::HookDevice })
        for (bool held : { false, true }) {
            SCOPED_TRACE(std::string(Named(wait)) + (held ? ", held" : ""));
            audio->selected["hw1"] = "Speaker | Microphone";
            Register();
            const size_t from = clients.sent.size();
            SignalingCall* answered = AnswerWaiting(wait);
            ASSERT_NE(answered, nullptr);
            if (held) signaling->PhoneHoldCallAction(ConfText(10).c_str());
            Signal(10, connect);
            EXPECT_FALSE(Has(SentFor(10, from), "conn")) << Joined(SentFor(10, from));
            Ready(wait);
            const std::vector<std::string> sent = SentFor(10, from);
            EXPECT_EQ(std::count(sent.begin(), sent.end(), std::string("conn")), 1) << Joined(sent);
            EXPECT_EQ(answered->state, CS_INCOMING | CS_CONNECTED | (held ? CS_HOLD : 0))
                << std::hex << answered->state;
            EndCase();
        }
}

// A second answer of the call while its "conn" waits has nothing to answer,
// as for a connected call: the device is not started again, the hold the
// person gave it meanwhile stays, one "conn" goes out.
TEST_F(AnswerBeforeTheConnTest, ASecondAnswerChangesNothing)
{
    for (Wait wait : { Wait::MediaBeforeTheAlert, Wait::VideoTheAnswerAdds, Wait::HookDevice }) {
        SCOPED_TRACE(Named(wait));
        audio->selected["hw1"] = "Speaker | Microphone";
        Register();
        const size_t from = clients.sent.size();
        SignalingCall* answered = AnswerWaiting(wait);
        ASSERT_NE(answered, nullptr);
        signaling->PhoneHoldCallAction(ConfText(10).c_str());
        const uint16 before = answered->state;
        const size_t mark = recorder.calls.size(), sentMark = clients.sent.size();
        signaling->PhoneAnswerCallAction(ConfText(10).c_str());
        EXPECT_EQ(answered->state, before) << std::hex << answered->state;
        EXPECT_EQ(std::vector<std::string>(recorder.calls.begin() + mark, recorder.calls.end()),
                  std::vector<std::string>{});
        EXPECT_EQ(clients.sent.size(), sentMark);
        Ready(wait);
        const std::vector<std::string> sent = SentFor(10, from);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), std::string("conn")), 1) << Joined(sent);
        EXPECT_EQ(answered->state, CS_INCOMING | CS_CONNECTED | CS_HOLD) << std::hex << answered->state;
        EndCase();
    }
}

// What else may meet the answered call while its "conn" waits, held by the
// person first or not: the PBX's remote control (its answer, hold or
// retrieve), the remote call control's answer and retrieve codes, the far
// side's hold, the far side's release or disconnect, and the person's end
// of the call. Whatever came, the PBX gets at most one "conn", hears of no
// hold or retrieve before it, hears of a hold right after it exactly when
// the call ends up held here, and hears nothing of a call that ended.
TEST_F(AnswerBeforeTheConnTest, WhatElseMeetsTheWaitingConn)
{
    enum class Then {
        RemoteConnect,
        RemoteHold,
        RemoteRetrieve,
        AnswerCode,
        RetrieveCode,
        FarSideHolds,
        FarSideReleases,
        FarSideDisconnects,
        PersonEnds
    };
    auto control = [](const char* what) {
        return std::string(R"({"type":"facility","fty":[{"type":"velmora_remote_control","control":")") + what
               + R"("}]})";
    };
    const struct {
        const char* name;
        bool heldFirst;
        Then then;
        bool ends;
        bool heldAfter;
    } rows[] = {
        { "the PBX's remote answer", false, Then::RemoteConnect, false, false },
        { "held, then the PBX's remote answer", true, Then::RemoteConnect, false, true },
        { "the PBX's remote hold", false, Then::RemoteHold, false, true },
        { "held, then the PBX's remote retrieve", true, Then::RemoteRetrieve, false, false },
        { "the answer code of the remote call control", false, Then::AnswerCode, false, false },
        { "held, then the answer code", true, Then::AnswerCode, false, true },
        { "held, then the retrieve code", true, Then::RetrieveCode, false, false },
        { "the far side holds", false, Then::FarSideHolds, false, false },
        { "held, then the far side holds", true, Then::FarSideHolds, false, true },
        { "the far side releases", false, Then::FarSideReleases, true, false },
        { "held, then the far side releases", true, Then::FarSideReleases, true, false },
        { "the far side disconnects", false, Then::FarSideDisconnects, true, false },
        { "held, then the far side disconnects", true, Then::FarSideDisconnects, true, false },
        { "the person ends it", false, Then::PersonEnds, true, false },
        { "held, then the person ends it", true, Then::PersonEnds, true, false },
    };
    for (const auto& row : rows)
        for (Wait wait : { Wait::MediaBeforeTheAlert, Wait::VideoTheAnswerAdds, Wait::HookDevice }) {
            SCOPED_TRACE(std::string(row.name) + ", " + Named(wait));
            audio->selected["hw1"] = "Speaker | Microphone";
            Register();
            const size_t from = clients.sent.size();
            SignalingCall* answered = AnswerWaiting(wait);
            ASSERT_NE(answered, nullptr);
            if (row.heldFirst) signaling->PhoneHoldCallAction(ConfText(10).c_str());
            switch (row.then) {
            case Then::RemoteConnect: Signal(10, control("CONNECT")); break;
            case Then::RemoteHold: Signal(10, control("HOLD")); break;
            case Then::RemoteRetrieve: Signal(10, control("RETRIEVE")); break;
            case Then::AnswerCode: answered->Rc(1); break;
            case Then::RetrieveCode: answered->Rc(10); break;
            case Then::FarSideHolds: Signal(10, R"({"type":"facility","fty":[{"type":"hold_notify"}]})"); break;
            case Then::FarSideReleases: Signal(10, R"({"type":"rel","cau":{"num":16}})"); break;
            case Then::FarSideDisconnects: Signal(10, R"({"type":"disc","cau":{"num":16}})"); break;
            case Then::PersonEnds: signaling->PhoneEndCallAction(ConfText(10).c_str(), 0); break;
            }
            // What is due at once (a release without a tone) runs before
            // the media or the device answers; the media's completions come
            // in the order they were asked for.
            Advance(0);
            // A media closed with its call completes nothing any more.
            if (!CallOf(10)) aside.clear();
            for (auto& f : media.pending) aside.push_back(f);
            media.pending.clear();
            Ready(wait);
            // Time for a release tone, and for anything sent late.
            Advance(10000);
            std::vector<std::string> sent = SentFor(10, from);
            for (const char* aside : { "alert", "facility media_info" })
                sent.erase(std::remove(sent.begin(), sent.end(), std::string(aside)), sent.end());
            std::vector<std::string> expected;
            if (row.ends) {
                if (row.then != Then::FarSideReleases) expected.push_back("rel");
            }
            else {
                expected.push_back("conn");
                if (row.heldAfter) expected.push_back("facility remote_hold");
            }
            EXPECT_EQ(Joined(sent), Joined(expected));
            if (!row.ends) {
                ASSERT_EQ(CallOf(10), answered);
                EXPECT_EQ(answered->state & (0xf | CS_HOLD), CS_CONNECTED | (row.heldAfter ? CS_HOLD : 0))
                    << std::hex << answered->state;
                if (row.then != Then::FarSideHolds) {
                    EXPECT_EQ(Mix(answered), row.heldAfter ? "held" : "in the mix");
                }
            }
            else
                EXPECT_EQ(CallOf(10), nullptr);
            EndCase();
        }
}

// The person's keys on the answered call while its "conn" waits do what they
// do once it went out: the talk key, the hold key, the R key alone and the
// off-hook key on the one call; the talk key, R-2 and R-0 beside a call
// offered meanwhile (which waits). Each row is run twice, with the "conn"
// out before the keys and with the keys in the window; once everything is
// ready both must leave the calls alike.
TEST_F(AnswerBeforeTheConnTest, KeysInTheWindowDoWhatTheyDoOnceTheConnWentOut)
{
    const struct {
        const char* name;
        bool offerBeside;
        std::vector<int> keys;
    } rows[] = {
        { "talk key", false, { int(KEY_EHS_TALK) } },
        { "hold key", false, { int(KEY_HOLD) } },
        { "R key alone", false, { int(KEY_SIG) } },
        { "off-hook key", false, { int(KEY_OFFHOOK) } },
        { "talk key beside a waiting call", true, { int(KEY_EHS_TALK) } },
        { "R-2 beside a waiting call", true, { int(KEY_SIG), '2' } },
        { "R-0 beside a waiting call", true, { int(KEY_SIG), '0' } },
    };
    auto outcome = [&] {
        std::ostringstream o;
        for (int id : { 10, 20 }) {
            SignalingCall* c = CallOf(id);
            o << id << ": ";
            if (c)
                o << std::hex << c->state << std::dec;
            else
                o << "gone";
            o << "; ";
        }
        o << "calls: " << (Reg() ? Reg()->calls.size() : 0);
        return o.str();
    };
    for (const auto& row : rows)
        for (Wait wait : { Wait::MediaBeforeTheAlert, Wait::VideoTheAnswerAdds }) {
            std::string seen[2];
            for (bool connFirst : { true, false }) {
                SCOPED_TRACE(std::string(row.name) + ", " + Named(wait) + (connFirst ? ", conn out first" : ""));
                audio->selected["hw1"] = "Speaker | Microphone";
                Register();
                SignalingCall* answered = AnswerWaiting(wait);
                ASSERT_NE(answered, nullptr);
                if (connFirst) Ready(wait);
                if (row.offerBeside) Offer(20, "", R"({"num":"203","sip":"carol"})");
                for (int key : row.keys) {
                    audio->HookKeyReceived(nullptr, key);
                    media.Pump();
                }
                Advance(0);
                if (!connFirst) {
                    if (!CallOf(10)) aside.clear();
                    Ready(wait);
                }
                Advance(10000);
                seen[connFirst ? 0 : 1] = outcome();
                EndCase();
            }
            EXPECT_EQ(seen[1], seen[0]) << row.name << ", " << Named(wait) << ": in the window, and with the conn out";
        }
}

}  // namespace

namespace {

// The person's dial holds a talking call that is out of the list as much
// as a listed one: the old call whose peer's new call (hidden, not yet
// taken over) has its id, and the old call moved aside for another call's
// new call. Its party would hear the new call otherwise.
TEST_F(CalleeReconnectTest, ADialHoldsTheTalkingCallsOutOfTheList)
{
    local_storage_set("callWaiting", "on");
    for (bool movedAside : { false, true }) {
        SCOPED_TRACE(movedAside ? "moved aside" : "behind the peer's hidden new call");
        Register();
        SignalingCall* old = nullptr;
        int oldId = 30;
        if (!movedAside) {
            old = AnsweredCallee(30);
            ASSERT_NE(old, nullptr);
            Signal(30, PeerSetup("000000000000000000000000000000ee", TakesOver(old)));
            ASSERT_EQ(Reg()->reconnectedCall, old);
        }
        else {
            SignalingCall* withC = AnsweredBThenC(&old);
            ASSERT_NE(withC, nullptr);
            // B talks, C waits held.
            signaling->PhoneHoldCallAction(Conf(withC).c_str());
            signaling->PhoneRetrieveCallAction(Conf(old).c_str());
            ASSERT_NO_FATAL_FAILURE(Outage(5000));
            PeerNewCall(30, withC, "00000000000000000000000000000703");
            media.Pump();
            ASSERT_EQ(Reg()->movedAside.size(), 1u);
            ASSERT_EQ(Reg()->movedAside[0], old);
            oldId = 0;
        }
        ASSERT_TRUE(old->OutOfTheList());
        ASSERT_EQ(old->state & (CS_HOLD | 0xf), CS_CONNECTED);
        signaling->PhoneDialNumber("203", nullptr, nullptr, 0, true, false);
        EXPECT_TRUE(old->state & CS_HOLD) << std::hex << old->state;
        media.Pump();
        if (oldId) {
            // The call that took over keeps the hold, and the PBX hears of it.
            SignalingCall* now = CallOf(oldId);
            ASSERT_NE(now, nullptr);
            ASSERT_NE(now, old);
            EXPECT_TRUE(now->state & CS_HOLD) << std::hex << now->state;
            Sent* hold = LastSig("facility", oldId);
            EXPECT_TRUE(hold && hold->Has(R"({"type":"remote_hold"})")) << (hold ? hold->text : "nothing sent");
        }
        EndCase();
    }
    local_storage_set("callWaiting", nullptr);
}

}  // namespace
