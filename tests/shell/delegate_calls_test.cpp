// The delegate's side of calls: the core's call-screen reports reach the
// recording call screen, the user's actions there (control socket lines)
// reach the core as the call-screen actions, intents from the control
// socket reach the core as dial requests, and native cellular calls are
// followed.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/shell/delegate_fixture.h"
#include "tests/shell/push_encrypt.h"

namespace {

using delegate_test::DelegateFixture;

const char ID[] = "5eed0000c0ffee00000000000000002a";
const char OTHER[] = "5eed0000c0ffee00000000000000002b";

std::u16string U(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

const char PUSH_PASSWORD[] = "0a1b2c3d4e5f";

// The control socket line (without its "\n") of a call push for conf from
// 201, "Ann Lee", encrypted under PUSH_PASSWORD; empty when it cannot be made.
std::string CallPushLine(const char* conf)
{
    std::vector<std::string> hex = push_test::Encrypt(
        "c4ll", PUSH_PASSWORD, {std::string(R"({"confID":")") + conf + R"(","e164":"201","dn":"Ann Lee"})"});
    if (hex.size() != 1) return "";
    std::string line = push_test::ControlLine("voip", push_test::Push("call", "c4ll", hex[0]));
    line.pop_back();
    return line;
}

class DelegateCalls : public DelegateFixture {
protected:
    // Launched, with or without the platform's call screen; the calls
    // start-up posted are read.
    void Start(bool providerClass)
    {
        Make();
        delegate->callScreenProviderClass = providerClass;
        // A call screen whose completions wait for Complete().
        if (providerClass && manualCompletions) delegate->callScreenStandIn.reset(new cx::CallScreen());
        delegate->cxConfigureAudioSession = [this] { audio.push_back("configure"); };
        delegate->cxAudioSessionActivated = [this](int on) { audio.push_back("activated " + std::to_string(on)); };
        Launch();
        started = Take();
        core.clear();
    }
    // One control socket line; the answer line.
    std::string Line(const std::string& json)
    {
        return delegate->controlSocket()->HandleLine(json.data(), json.size());
    }
    // The recorded call-screen lines, each cut after its first two words.
    std::vector<std::string> Screen()
    {
        std::vector<std::string> out;
        for (const std::string& l : delegate->callScreenPlatform()->Take()) {
            size_t sp = l.find(' ');
            sp = sp == std::string::npos ? sp : l.find(' ', sp + 1);
            out.push_back(l.substr(0, sp));
        }
        return out;
    }
    // The calls posted to the core, trace lines aside.
    std::vector<std::string> ToCore()
    {
        std::vector<std::string> out;
        for (const std::string& p : Take())
            if (p.compare(0, 2, "0 ") != 0) out.push_back(p);
        return out;
    }
    void WriteConfig(const std::string& json) { std::ofstream(documents + "/config.json") << json; }
    std::vector<std::string> started;
    std::vector<std::string> audio;
    bool manualCompletions = false;
};

// The core's incoming call rings on the call screen; what the user does
// there reaches the core as the call-screen action of the call's id.
TEST_F(DelegateCalls, UserActionsOnTheCallScreenReachTheCore)
{
    Start(true);
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started[0], "17 1");
    ASSERT_TRUE(delegate->callScreenPlatform());
    EXPECT_EQ(Screen(), std::vector<std::string>{"provider name=\"Ordalis\""});
    ASSERT_TRUE(delegate->cxProvider);
    EXPECT_EQ(delegate->cxProvider->maximumCallsPerCallGroup, 2);

    delegate->formsCxReportNewIncomingCall(U(ID), u"+49 (30) 201", u"Bob", std::nullopt, std::nullopt, 2 | 4);
    std::vector<std::string> lines = delegate->callScreenPlatform()->Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("incoming ") + ID +
                            " handle=phone:+4930201 name=\"Bob\" video=0 dtmf=1 holding=1 grouping=1 ungrouping=0");

    const std::string id = std::string("\"") + ID + "\"";
    struct Case {
        const char* line;
        std::vector<std::string> toCore;
    } cases[] = {
        {R"({"type":"call-action","action":"answer","uuid":"ID"})", {"19 " + id}},
        {R"({"type":"call-action","action":"hold","uuid":"ID","on":true})", {"21 " + id + " 1"}},
        {R"({"type":"call-action","action":"hold","uuid":"ID","on":true})", {}},
        {R"({"type":"call-action","action":"mute","uuid":"ID","on":true})", {"22 " + id + " 1"}},
        {R"({"type":"call-action","action":"dtmf","uuid":"ID","digits":"12#"})", {"24 " + id + " \"12#\""}},
        // A call the screen does not know, an id that is not one.
        {R"({"type":"call-action","action":"answer","uuid":"5eed0000c0ffee000000000000000099"})", {}},
        {R"({"type":"call-action","action":"answer","uuid":"null"})", {}},
        {R"({"type":"call-action","action":"end","uuid":"ID"})", {"20 " + id + " 0"}},
    };
    for (const Case& c : cases) {
        std::string line = c.line;
        size_t at = line.find("\"ID\"");
        if (at != std::string::npos) line.replace(at + 1, 2, ID);
        EXPECT_EQ(Line(line), R"({"type":"call-action","result":"done"})") << line;
        std::vector<std::string> posted;
        for (const std::string& p : Take())
            if (p.compare(0, 2, "0 ") != 0) posted.push_back(p);  // trace lines aside
        EXPECT_EQ(posted, c.toCore) << line;
    }
    // The answer made the audio driver wait for the call screen; the end of
    // the last call lets it give the session up.
    EXPECT_EQ(audio, std::vector<std::string>{"configure"});
    EXPECT_EQ(core, std::vector<std::string>{"audio session will deactivate"});
    ASSERT_EQ(delegate->state.cxCalls.size(), 1u);
    EXPECT_TRUE(delegate->state.cxCalls[0].released);

    delegate->callScreenPlatform()->ActivateAudioSession();
    EXPECT_EQ(audio, (std::vector<std::string>{"configure", "activated 1"}));
}

// The core's requests become transactions on the call screen; its
// configuration replaces start-up's, and "no call screen" removes it.
TEST_F(DelegateCalls, CoreRequestsAndConfigurationReachTheCallScreen)
{
    Start(true);
    Screen();
    delegate->formsCxRequestStartCall(U(ID), u"100", u"Alice", false);
    delegate->callScreenPlatform()->Complete();
    ASSERT_EQ(delegate->state.cxCalls.size(), 1u);
    delegate->formsCxReportOutgoingCallConnecting(U(ID));
    delegate->formsCxReportOutgoingCallConnected(U(ID));
    delegate->formsCxRequestSetHeldCall(U(ID), true);
    delegate->formsCxRequestPlayDTMF(U(ID), u"5");
    delegate->formsCxRequestSetGroupCall(U(ID), U(OTHER));
    delegate->formsCxRequestEndCall(U(ID));
    delegate->callScreenPlatform()->Complete();
    EXPECT_EQ(Screen(), (std::vector<std::string>{"transaction start", "connecting " + std::string(ID),
                                                  "connected " + std::string(ID), "transaction held",
                                                  "transaction dtmf", "transaction group", "transaction end"}));
    // The start action the platform performs for the core's own request goes
    // back to the core as call 18.
    bool startAction = false;
    for (const std::string& p : Take()) startAction |= p.compare(0, 3, "18 ") == 0;
    EXPECT_TRUE(startAction);

    delegate->formsCxUse(true, std::nullopt, false, 3, 0);
    EXPECT_EQ(Screen(), std::vector<std::string>{"configure name=\"Ordalis\""});
    ASSERT_TRUE(delegate->cxProvider);
    EXPECT_FALSE(delegate->cxProvider->supportsVideo);
    EXPECT_EQ(delegate->cxProvider->maximumCallGroups, 3);
    delegate->formsCxUse(false, std::nullopt, false, 0, 0);
    EXPECT_FALSE(delegate->cxProvider);
    EXPECT_FALSE(delegate->cxCallController);
    EXPECT_EQ(Line(R"({"type":"call-action","action":"answer","uuid":")" + std::string(ID) + "\"}"),
              R"({"type":"call-action","result":"done"})");
    EXPECT_TRUE(Take().empty());
}

// Without the platform's call screen the core's reports still keep the
// records, nothing reaches a screen, and the user's call actions go nowhere.
TEST_F(DelegateCalls, WithoutACallScreenRecordsAreKeptAndActionsDropped)
{
    Start(false);
    EXPECT_EQ(started[0], "17 0");
    EXPECT_FALSE(delegate->callScreenPlatform());
    ASSERT_TRUE(delegate->callScreen());
    delegate->formsCxReportNewIncomingCall(U(ID), u"201", u"Bob", std::nullopt, std::nullopt, 0);
    ASSERT_EQ(delegate->state.cxCalls.size(), 1u);
    EXPECT_EQ(Line(R"({"type":"call-action","action":"answer","uuid":")" + std::string(ID) + "\"}"),
              R"({"type":"call-action","result":"done"})");
    EXPECT_TRUE(Take().empty());
    EXPECT_FALSE(delegate->state.cxCalls[0].connected);
    delegate->formsCxReportCallEnded(U(ID), 2);
    EXPECT_TRUE(delegate->state.cxCalls[0].released);
}

// An intent line is the call the platform's intent would start: number or
// address, name and video mode as the core's dial request.
TEST_F(DelegateCalls, IntentLinesReachTheCoreAsDialRequests)
{
    Start(true);
    struct Case {
        const char* line;
        std::vector<std::string> toCore;
    } cases[] = {
        {R"({"type":"intent","handle":"+49 (30) 123","name":"Bob"})",
         {"1 \"PHONE/DIAL-NUMBER\" \"+49 (30) 123\nBob\n2\""}},
        {R"({"type":"intent","handle":"bob@example.com","video":true})",
         {"1 \"PHONE/DIAL-SIP\" \"bob@example.com\n\n1\""}},
        {R"({"type":"intent","handle":"alice"})", {"1 \"PHONE/DIAL-SIP\" \"alice\n\n2\""}},
        // Direction marks around a number from the call history go.
        {"{\"type\":\"intent\",\"handle\":\"\\u200e+4930\\u200f\"}", {"1 \"PHONE/DIAL-NUMBER\" \"+4930\n\n2\""}},
        {R"({"type":"intent","handle":""})", {"1 \"PHONE/DIAL-SIP\" \"\n\n2\""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Line(c.line), R"({"type":"intent","result":"done"})") << c.line;
        EXPECT_EQ(Take(), c.toCore) << c.line;
    }

    // A video intent for a number in a call ends that call's record instead
    // of dialling; an audio one dials again.
    delegate->formsCxReportNewIncomingCall(U(ID), u"201", u"Bob", std::nullopt, std::nullopt, 0);
    Take();
    EXPECT_EQ(Line(R"({"type":"intent","handle":"201","video":true})"), R"({"type":"intent","result":"done"})");
    EXPECT_TRUE(Take().empty());
    ASSERT_EQ(delegate->state.cxCalls.size(), 1u);
    EXPECT_TRUE(delegate->state.cxCalls[0].released);
    Line(R"({"type":"intent","handle":"201"})");
    EXPECT_EQ(Take(), std::vector<std::string>{"1 \"PHONE/DIAL-NUMBER\" \"201\n\n2\""});
}

// Native cellular calls are followed while they run.
TEST_F(DelegateCalls, CellularCallsAreFollowed)
{
    Start(false);
    Line(R"({"type":"cellular","call":"c1","state":"incoming"})");
    Line(R"({"type":"cellular","call":"c2","state":"dialing"})");
    Line(R"({"type":"cellular","call":"c1","state":"connected"})");
    EXPECT_EQ(delegate->nativeCallsInProgress, (std::vector<std::string>{"c1", "c2"}));
    Line(R"({"type":"cellular","call":"c1","state":"disconnected"})");
    EXPECT_EQ(delegate->nativeCallsInProgress, std::vector<std::string>{"c2"});
}

}  // namespace

// A call push on the control socket rings on the call screen once, with the
// caller's number as a phone handle and the caller's name; the push is done
// only when the call screen has taken the report. The core's report of the
// same call claims the pushed one without a second report, and what the user
// did on the call screen before the claim reaches the core then.
TEST_F(DelegateCalls, PushedCallRingsOnceAndTheCoresReportClaimsIt)
{
    if (!push_test::HavePycryptodome()) GTEST_SKIP() << "python3-pycryptodome is not installed";
    const char CONF[] = "0123456789abcdef0123456789abcdef";
    const std::string push = CallPushLine(CONF);
    ASSERT_FALSE(push.empty());
    const std::string id = std::string("\"") + CONF + "\"";
    struct Case {
        const char* name;
        const char* action;  // before the core's report, or none
        std::vector<std::string> toCore;
    } cases[] = {
        {"no action", nullptr, {}},
        {"answered", "answer", {"19 " + id}},
        {"declined", "end", {"20 " + id + " 0"}},
    };
    manualCompletions = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteConfig(std::string(R"({"pushPassword":")") + PUSH_PASSWORD + "\"}");
        Start(true);
        cx::CallScreen* screen = delegate->callScreenPlatform();
        ASSERT_TRUE(screen);
        screen->Take();

        EXPECT_EQ(Line(push), R"({"type":"push","result":"done"})");
        EXPECT_EQ(screen->Take(), std::vector<std::string>{std::string("incoming ") + CONF +
                                                           " handle=phone:201 name=\"Ann Lee\" video=0 dtmf=0"
                                                           " holding=1 grouping=1 ungrouping=0"});
        EXPECT_EQ(delegate->pushCompletions, 0);
        screen->Complete();
        EXPECT_EQ(delegate->pushCompletions, 1);

        if (c.action) {
            EXPECT_EQ(Line(std::string(R"({"type":"call-action","action":")") + c.action + R"(","uuid":")" + CONF +
                           "\"}"),
                      R"({"type":"call-action","result":"done"})");
        }
        EXPECT_TRUE(ToCore().empty());

        delegate->formsCxReportNewIncomingCall(U(CONF), u"201", u"Ann Lee", std::nullopt, std::nullopt, 2 | 4);
        for (const std::string& l : screen->Take()) EXPECT_NE(l.rfind("incoming ", 0), 0u) << l;
        EXPECT_EQ(ToCore(), c.toCore);
        ASSERT_EQ(delegate->state.cxCalls.size(), 1u);
        EXPECT_TRUE(delegate->state.cxCalls[0].claimed);
    }
}

// A call pushed while the application is not active keeps the web view's
// script engine awake: once the call screen has the call, a script runs in
// the root web view, and again while the call rings unclaimed.
TEST_F(DelegateCalls, PushedCallKeepsTheWebViewAwake)
{
    if (!push_test::HavePycryptodome()) GTEST_SKIP() << "python3-pycryptodome is not installed";
    const std::string push = CallPushLine("0123456789abcdef0123456789abcdef");
    ASSERT_FALSE(push.empty());
    WriteConfig(std::string(R"({"pushPassword":")") + PUSH_PASSWORD + "\"}");
    Start(true);
    ASSERT_TRUE(AnswerNext(IosPermission::Microphone, true));
    ASSERT_TRUE(AnswerNext(IosPermission::Contacts, true));
    ASSERT_TRUE(AnswerNext(IosPermission::Camera, true));
    ASSERT_TRUE(delegate->state.uiStarted);
    ASSERT_NE(app->applicationState, IosApplicationState::Active);
    EXPECT_TRUE(Scripts().empty());

    EXPECT_EQ(Line(push), R"({"type":"push","result":"done"})");
    // The call screen takes the report on the loop; the push is done then.
    auto ran = [this] {
        std::vector<std::string> scripts = Scripts();
        return std::count(scripts.begin(), scripts.end(), "1+1");
    };
    EXPECT_TRUE(RunUntil([&] { return ran() >= 2; })) << ran() << " keep-alive scripts";
    EXPECT_EQ(delegate->pushCompletions, 1);
}
