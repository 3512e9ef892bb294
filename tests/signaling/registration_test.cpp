// The registration on a hand-driven PBX link: the "Register" message, the
// retry schedule, the PBX's redirections, the recording account, offered
// calls' admission, presence and control calls.
#include <gtest/gtest.h>

#include "tests/signaling/call_fixture.h"

using namespace sigtest;

namespace {

// Drives a signaling instance over a PBX link that the test brings up, fails and answers by hand,
// and checks what the registration sends and the state it ends in. JSON goes in through Deliver or
// Signal; outgoing messages are read from clients.sent or through LastSig and CountSig, and
// results from Reg(), config and the calls. Retry waits run on a clock the test fires itself, so
// gaps can be compared exactly. Several tests loop over a table on one fixture and call EndCase()
// before the next case, so state a case leaves behind matters.
class RegistrationTest : public CallFixture {};

// The whole text is compared, so member order, the "src" that appears twice and the two blanks
// inside "versionId" all count. With phys "gk7" and domain "example.com" the message gains
// "gk":"example.com@gk7" between "hw" and "versionId"; with a null phys the member is absent.
TEST_F(RegistrationTest, RegisterCarriesItsMembersInOrder)
{
    struct Case {
        const char* phys;
        const char* expected;
    } cases[] = {
        { nullptr, R"({"mt":"Register","src":"registration","hw":"hw1","versionId":"13r1 sr1  [1611009]",)"
                   R"("productId":"Ordalis for iOS","flags":"RECONNECT","api":"PbxSignal","src":"registration"})" },
        { "gk7", R"({"mt":"Register","src":"registration","hw":"hw1","gk":"example.com@gk7",)"
                 R"("versionId":"13r1 sr1  [1611009]","productId":"Ordalis for iOS","flags":"RECONNECT",)"
                 R"("api":"PbxSignal","src":"registration"})" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phys ? c.phys : "no phys");
        // Emptied so that sent[0] below is this case's message. That it must be the Register also
        // shows that nothing goes out ahead of it when the link comes up.
        clients.sent.clear();
        signaling->SetClient("ws://127.0.0.1:1/pbx", nullptr, nullptr, "alice", "phoneapp", "secret", "example.com",
                             nullptr, 0, false);
        Link()->Up();
        signaling->SetRegistration("hw1", c.phys, 0);
        ASSERT_FALSE(clients.sent.empty());
        EXPECT_EQ(clients.sent[0], c.expected);
        EndCase();
    }
}

// Each refusal starts a wait twice as long as the one before, up to a ceiling, and losing the link
// puts the wait back to its first value.
TEST_F(RegistrationTest, ErrorsSpaceTheRetriesAndAReconnectResetsThem)
{
    Register();
    Deliver(R"({"mt":"RegisterResult","src":"registration","err":"no license"})");
    std::vector<uint64_t> gaps;
    uint64_t last = clock.now;
    for (int i = 0; i < 7; i++) {
        size_t before = clients.sent.size();
        ASSERT_TRUE(clock.FireNext());
        // One fired timer must send exactly one message, so a gap is never measured across two
        // retries.
        ASSERT_EQ(clients.sent.size(), before + 1);
        EXPECT_NE(clients.sent.back().find("\"mt\":\"Register\""), std::string::npos);
        gaps.push_back(clock.now - last);
        last = clock.now;
        // The retry is refused again, which starts the next and longer wait.
        Deliver(R"({"mt":"RegisterResult","src":"registration","err":"no license"})");
    }
    // Doubling from 1 s reaches 32 s at the sixth retry; the seventh stays at 32 s, which shows
    // the ceiling.
    EXPECT_EQ(gaps, (std::vector<uint64_t>{ 1000, 2000, 4000, 8000, 16000, 32000, 32000 }));
    EXPECT_STREQ(Reg()->LastError(), "no license");
    // The link going down and up starts over at 1 s.
    Link()->Fail();
    EXPECT_FALSE(Reg()->IsRegistered());
    // The delay is already reset when the link fails, before a new connection exists.
    EXPECT_EQ(Reg()->RetryDelay(), 1000u);
    while (clients.live.empty()) ASSERT_TRUE(clock.FireNext());
    Link()->Up();
    // The old error text does not survive the reconnect: it is null before the PBX has answered
    // again.
    EXPECT_EQ(Reg()->LastError(), nullptr);
    Deliver(R"({"mt":"RegisterResult","src":"registration","err":"no license"})");
    uint64_t at = clock.now;
    // Counted after the refusal, so the loop ends at the retry itself. Other timers may fire
    // first, which is why elapsed time is checked and not the number of timers.
    size_t before = clients.sent.size();
    while (clients.sent.size() == before) ASSERT_TRUE(clock.FireNext());
    EXPECT_EQ(clock.now - at, 1000u);
}

// With "standingby" the "url" and "alt-gk" count when "alt-ip" is there too; without it, the
// second case falls back to the client's other address and sends no "gk". "wrong pbx" follows
// "url" with no "alt-ip" needed.
TEST_F(RegistrationTest, RedirectionsMoveToAnotherPbx)
{
    struct Case {
        const char* answer;
        const char* uri;      // the next connection, null: the other address
        const char* gk;       // "gk" of the next Register, null: none
    } cases[] = {
        { R"("err":"standingby","alt-ip":"192.0.2.9","url":"ws://127.0.0.1:9/alt","alt-gk":"gk-alt")",
          "ws://127.0.0.1:9/alt", "gk-alt" },
        { R"("err":"standingby","url":"ws://127.0.0.1:9/alt","alt-gk":"gk-alt")", "ws://[::1]:2/pbx", nullptr },
        { R"("err":"wrong pbx","url":"ws://127.0.0.1:8/right","alt-gk":"gk-right")", "ws://127.0.0.1:8/right",
          "gk-right" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // The second address is the fallback that the second case expects. The domain is null, so
        // a "gk" in the next Register can be compared with the bare "alt-gk".
        signaling->SetClient("ws://127.0.0.1:1/pbx", "ws://[::1]:2/pbx", nullptr, "alice", "phoneapp", "secret",
                             nullptr, nullptr, 0, false);
        Link()->Up();
        signaling->SetRegistration("hw1", nullptr, 0);
        Deliver(std::string(R"({"mt":"RegisterResult","src":"registration",)") + c.answer + "}");
        // The answer makes the registration ask for the link to be closed; the move to the other
        // address follows once the link reports its end through Fail().
        ASSERT_TRUE(Link()->closeRequested);
        // Taken before Fail(), so the new attempt is noticed whether it starts at once or after a
        // timer.
        size_t attempts = clients.attempts.size();
        Link()->Fail();
        while (clients.attempts.size() == attempts) ASSERT_TRUE(clock.FireNext());
        EXPECT_EQ(clients.attempts.back().uri, c.uri);
        // The Register on the new link must come first and without another SetRegistration call.
        clients.sent.clear();
        Link()->Up();
        ASSERT_FALSE(clients.sent.empty());
        std::unique_ptr<Sent> reg(new Sent(clients.sent[0]));
        EXPECT_EQ(reg->Mt(), "Register");
        // c.gk is null in the second case, so both sides go through S() instead of being compared
        // as pointers.
        EXPECT_EQ(S(reg->json.get_string(reg->base, "gk")), S(c.gk)) << reg->text;
        EndCase();
    }
}

TEST_F(RegistrationTest, ResultFillsTheSettingsAndTheRecordingAccount)
{
    char usr[64], pwd[64];
    // The credentials are encrypted under the link's session key with the seeds "s1" and "s2". The
    // result below carries the same seeds beside the texts, which the registration needs to
    // decrypt them.
    ASSERT_TRUE(AppSessionEncrypt(clients.sessionKey, "s1", "recorder", usr, sizeof(usr)));
    ASSERT_TRUE(AppSessionEncrypt(clients.sessionKey, "s2", "recording secret", pwd, sizeof(pwd)));
    signaling->SetClient("ws://127.0.0.1:1/pbx", nullptr, nullptr, "alice", "phoneapp", "secret", "example.com",
                         nullptr, 0, false);
    Link()->Up();
    signaling->SetRegistration("hw1", nullptr, 0);
    // Set before the result arrives, because the presence subscription sent on success names this
    // sip.
    signaling->SetSip("alice");
    Deliver(std::string(R"({"mt":"RegisterResult","src":"registration","addr":"192.0.2.10","stun":"stun.example.com",)"
                        R"("turn":"turn.example.com","turnUsr":"tu","turnPwd":"tp","stunSlow":true,"tones":3,)"
                        R"("recordingUsrEncrypted":")") + usr + R"(","recordingUsrSeed":"s1","recordingPwdEncrypted":")" +
            pwd + R"(","recordingPwdSeed":"s2"})");
    EXPECT_TRUE(Reg()->IsRegistered());
    EXPECT_STREQ(config.stun, "stun.example.com");
    EXPECT_STREQ(config.turnPwd, "tp");
    EXPECT_EQ(config.stunSlow, 1);
    EXPECT_EQ(Reg()->numberPlan.tones, 3u);
    EXPECT_STREQ(signaling->OwnAddress(), "192.0.2.10");
    EXPECT_STREQ(config.recordingUsr, "recorder");
    EXPECT_STREQ(config.recordingPwd, "recording secret");
    // The presence subscription follows the first success, once.
    Sent* presence = LastSig("setup", 1);
    ASSERT_NE(presence, nullptr);
    EXPECT_TRUE(presence->Has(R"("fty":[{"type":"presence_subscribe"}],"channel":0,"cd":{"sip":"alice"})"))
        << presence->text;
    // Hex that does not decode leaves the account empty; a second success
    // sends no second subscription.
    Deliver(R"({"mt":"RegisterResult","src":"registration","recordingUsrEncrypted":"zz12","recordingUsrSeed":"s1",)"
            R"("recordingPwdEncrypted":"abc","recordingPwdSeed":"s2"})");
    // "zz12" has characters that are not hex and "abc" has an odd length. Both values from the
    // first result are cleared, not kept.
    EXPECT_EQ(config.recordingUsr, nullptr);
    EXPECT_EQ(config.recordingPwd, nullptr);
    EXPECT_EQ(CountSig("setup", 1), 1u);
}

// The cases run in order on one registration and build on each other. "on-the-phone" leaves the
// flag as it was, so the second case stays true from the first. In the third it is skipped and
// "away" clears the flag. A notify without an activity also means false, and is reported though
// the flag was already false.
TEST_F(RegistrationTest, PresenceSetsDoNotDisturb)
{
    RecordingUser user;
    signaling->SetSignalingUser(&user);
    Register();
    struct Case {
        const char* fty;
        bool dnd;
        const char* report;   // null: no SetDnd
    } cases[] = {
        { R"([{"type":"presence_notify","activity":"dnd"}])", true, "SetDnd true" },
        { R"([{"type":"presence_notify","activity":"on-the-phone"}])", true, nullptr },
        { R"([{"type":"presence_notify","activity":"on-the-phone"},{"type":"presence_notify","activity":"away"}])",
          false, "SetDnd false" },
        { R"([{"type":"presence_notify"}])", false, "SetDnd false" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fty);
        user.reports.clear();
        // Call 1 is the call of the presence subscription, so the notifications arrive on it.
        Signal(1, std::string(R"({"type":"facility","fty":)") + c.fty + "}");
        EXPECT_EQ(Reg()->dnd, c.dnd);
        EXPECT_EQ(user.reports, c.report ? std::vector<std::string>{ c.report } : std::vector<std::string>{});
    }
    // The user lives on this function's stack, so the instance must let go of it before the
    // function returns.
    signaling->SetSignalingUser(nullptr);
}

// A second call is refused unless "callWaiting" is "on" or "silent". Do not disturb alone still
// admits a call; together with "dndRejectCall" it refuses it. Both refusals send cause 17, but
// just the refused second call is reported as missed.
TEST_F(RegistrationTest, OfferedCallsAreAdmittedByTheRules)
{
    RecordingUser user;
    signaling->SetSignalingUser(&user);
    struct Case {
        const char* callWaiting;
        bool dnd, dndReject;
        bool second;          // offered while another call exists
        bool admitted;
        bool missed;          // reported as missed with reason 6
    } cases[] = {
        { nullptr, false, false, false, true, false },
        { nullptr, false, false, true, false, true },
        { "on", false, false, true, true, false },
        { "silent", false, false, true, true, false },
        { nullptr, true, false, false, true, false },
        { nullptr, true, true, false, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(S(c.callWaiting)) + (c.dnd ? " dnd" : "") + (c.dndReject ? " reject" : "") +
                     (c.second ? " second" : ""));
        // Written in each case, null included, so that a setting from the case before does not
        // carry over.
        local_storage_set("callWaiting", c.callWaiting);
        local_storage_set("dndRejectCall", c.dndReject ? "true" : nullptr);
        Register();
        if (c.dnd) Signal(1, R"({"type":"facility","fty":[{"type":"presence_notify","activity":"dnd"}]})");
        if (c.second) Offer(10);
        // Cleared after the first call is offered, so its reports are not taken for those of call
        // 11.
        user.reports.clear();
        // Call id 11 is used again in each case, so the release is checked as one more than
        // before.
        size_t rels = CountSig("rel", 11);
        Offer(11, R"(,"fty":[{"type":"name_identification","name":"Bob"}])", R"({"num":"01234567","sip":"bob"})");
        EXPECT_EQ(CallOf(11) != nullptr, c.admitted);
        if (!c.admitted) {
            ASSERT_EQ(CountSig("rel", 11), rels + 1);
            EXPECT_TRUE(LastSig("rel", 11)->Has(R"("cau":{"num":17})"));
        }
        // The number offered as "01234567" is reported as "1234567", without its leading zero,
        // followed by the sip, the name and the reason 6.
        EXPECT_EQ(user.Has("ReportMissedCall " + ConfText(11) + " 1234567 bob Bob 6"), c.missed) << user.reports.size();
        EndCase();
        EXPECT_EQ(media.live, 0);
    }
    signaling->SetSignalingUser(nullptr);
}

TEST_F(RegistrationTest, ControlCallsAndBadCallMessagesCreateNoCall)
{
    Register();
    // A control setup is released at once, without a cause.
    Signal(20, R"({"type":"setup","channel":0,"fty":[{"type":"diverting_leg4","reason":"CFU"}]})");
    EXPECT_EQ(signaling->CallCount(), 0u);
    ASSERT_NE(LastSig("rel", 20), nullptr);
    EXPECT_FALSE(LastSig("rel", 20)->Has("cau"));
    // No call id, a call id that is no number, no type, a "sig" of the wrong
    // type: nothing is created and nothing answered.
    size_t sent = clients.sent.size();
    // These go through Deliver as whole messages, because the faults lie in the envelope around
    // "sig" as well as in "sig" itself.
    for (const char* bad : { R"({"mt":"Signaling","src":"registration","sig":{"type":"setup","channel":-1}})",
                             R"({"mt":"Signaling","src":"registration","call":"7","sig":{"type":"setup"}})",
                             R"({"mt":"Signaling","src":"registration","call":7,"sig":{"channel":-1}})",
                             R"({"mt":"Signaling","src":"registration","call":7,"sig":"setup"})",
                             R"({"mt":"Signaling","src":"registration","call":7})" }) {
        SCOPED_TRACE(bad);
        Deliver(bad);
        EXPECT_EQ(signaling->CallCount(), 0u);
    }
    EXPECT_EQ(clients.sent.size(), sent);
    // A confId that is no UUID: the call takes a fresh one.
    Signal(21, R"({"type":"setup","confId":"xyz","channel":-1})");
    media.Pump();
    ASSERT_NE(CallOf(21), nullptr);
    // A UUID has 128 bits, which makes 32 hex digits without dashes; "xyz" would have given 3.
    EXPECT_EQ(strlen(CallOf(21)->confIdText), 32u);
}

TEST_F(RegistrationTest, ReconnectIdsAreRandomAndUnique)
{
    Register();
    // The set drops duplicates, so five entries after five calls prove the ids differ.
    std::set<int32> ids;
    for (int i = 0; i < 5; i++) {
        SignalingCall* call = Dial();
        ASSERT_NE(call, nullptr);
        EXPECT_GT(call->reconnectId, 0);
        ids.insert(call->reconnectId);
    }
    EXPECT_EQ(ids.size(), 5u);
    // Unique positive ids could also come from a plain counter; this rules out 1 to 5.
    EXPECT_NE(ids, (std::set<int32>{ 1, 2, 3, 4, 5 }));
}

// Id and hw must both match. Call 31 has the right hw but an id one too high, call 32 the right id
// but another hw, and both are released with cause 63. Call 33 matches in both and is admitted.
TEST_F(RegistrationTest, ReconnectSetupsMatchOnlyACallThatOfferedOne)
{
    Register();
    // A call that told the PBX its reconnect id ("reconnect_init" received,
    // "reconnect_info" sent with "conn").
    Offer(30, R"(,"fty":[{"type":"reconnect_init"}])");
    signaling->PhoneAnswerCallAction(ConfText(30).c_str());
    SignalingCall* call = CallOf(30);
    ASSERT_NE(call, nullptr);
    Sent* conn = LastSig("conn", 30);
    ASSERT_NE(conn, nullptr);
    std::string info = R"({"type":"reconnect_info","id":)" + std::to_string(call->reconnectId) + R"(,"hw":"hw1"})";
    EXPECT_TRUE(conn->Has(info)) << conn->text;
    struct Case {
        int callId;
        std::string rs;      // the "reconnect_setup" item
        bool released;       // with cause 63
    } cases[] = {
        { 31, R"({"type":"reconnect_setup","id":)" + std::to_string(call->reconnectId + 1) + R"(,"hw":"hw1"})", true },
        { 32, R"({"type":"reconnect_setup","id":)" + std::to_string(call->reconnectId) + R"(,"hw":"other"})", true },
        { 33, R"({"type":"reconnect_setup","id":)" + std::to_string(call->reconnectId) + R"(,"hw":"hw1"})", false },
    };
    // Call 30 still exists, so without call waiting the matching setup could be refused as a
    // second call, whatever its reconnect id.
    local_storage_set("callWaiting", "on");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rs);
        Offer(c.callId, R"(,"fty":[)" + c.rs + "]");
        Sent* rel = LastSig("rel", c.callId);
        EXPECT_EQ(rel != nullptr && rel->Has(R"("cau":{"num":63})"), c.released);
        EXPECT_EQ(CallOf(c.callId) != nullptr, !c.released);
    }
}

}  // namespace
