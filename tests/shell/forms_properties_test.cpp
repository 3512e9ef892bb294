// The forms properties the core sends the shell: a table of property and
// effect (delegate state, calls out to the rest of the shell, the dialing
// rules), the registration report with pushed call records, the registration
// liveness check and its timeout, and the screen-capture state. Calls towards
// the core go through the real ring and reach the test core's entry points.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/bridge/bridge_fixture.h"
#include "shell/forms_properties.h"
#include "shell/number_rules.h"
#include "tests/runtime/loop_helpers.h"

namespace {

// The rest of the shell, as one line per call.
struct Shell : UFormsProperties, UDialing {
    // UFormsProperties and UDialing calls share this one list, so a test sees the order in which
    // calls of both kinds arrive.
    std::vector<std::string> calls;
    // The status bar call leaves only "status-bar" in the list; the values it carried are kept
    // here, and each further call overwrites them.
    StatusBarLook look;

    void FormsIdleTimerRule() override { calls.push_back("idle-timer"); }
    void FormsAddContact(const IosString& n, const IosString& h, const IosString& e) override
    {
        // A text that is not set shows as "-", which keeps it apart from one that is set but
        // empty.
        calls.push_back("add-contact " + ios_utf8(n.value_or(u"-")) + " " + ios_utf8(h.value_or(u"-")) + " " +
                        ios_utf8(e.value_or(u"-")));
    }
    void FormsLogBrowser(bool on) override { calls.push_back("log-browser " + std::to_string(on)); }
    void FormsSaveLog(bool on) override { calls.push_back("save-log " + std::to_string(on)); }
    void FormsEmailLogs() override { calls.push_back("email-logs"); }
    void FormsClearLogs() override { calls.push_back("clear-logs"); }
    // std::to_string turns the bool into 1 or 0, so the property value "yes" appears as
    // "ring-in-headset 1" and not as the text sent.
    void FormsRingInHeadset(bool on) override { calls.push_back("ring-in-headset " + std::to_string(on)); }
    void FormsIncludeCallsInRecents(bool on) override { calls.push_back("include-in-recents " + std::to_string(on)); }
    void FormsShutdown() override { calls.push_back("shutdown"); }
    void FormsClearUnclaimedCalls() override { calls.push_back("clear-unclaimed"); }
    void FormsStopReachabilityTask() override { calls.push_back("stop-reachability-task"); }
    void FormsWebserverStarted() override { calls.push_back("webserver-started"); }
    void FormsOpenUrl(const std::string& url) override { calls.push_back("open-url " + url); }
    void FormsPushPassword(const std::string& pw) override { calls.push_back("push-password " + pw); }
    void FormsPreviewCoder(int c) override { calls.push_back("preview-coder " + std::to_string(c)); }
    void FormsWebcamCoder(int c) override { calls.push_back("webcam-coder " + std::to_string(c)); }
    void FormsStatusBarAppearance(const StatusBarLook& l) override
    {
        look = l;
        calls.push_back("status-bar");
    }
    void FormsWebViewBlank() override { calls.push_back("web-view-blank"); }
    void FormsWebViewClearCache() override { calls.push_back("web-view-clear-cache"); }

    void DialingDialNumber(const std::string& n) override { calls.push_back("DIAL-NUMBER " + n); }
    void DialingTransferToNumber(const std::string& n) override { calls.push_back("TRANSFER-TO-NUMBER " + n); }
    void DialingDialSip(const std::string& a) override { calls.push_back("DIAL-SIP " + a); }
    void DialingStartChat(const std::string& a) override { calls.push_back("START-CHAT " + a); }
    void DialingMobility(const std::string& x) override { calls.push_back("MOBILITY " + x); }
    // Recorded under a name of its own, so that a number dialed later can't be mistaken for the
    // immediate DIAL-NUMBER.
    void DialingDialNumberLater(const std::string& n) override { calls.push_back("ios_dial_number " + n); }
    // Accepts the link without adding a line, so a permalink would not show up in Take().
    bool DialingOpenPermalink(const std::string&) override { return true; }
    // The 10 characters compared are exactly "telephony:". A shorter address compares unequal and
    // is refused, and an address with another scheme is refused too.
    bool DialingCanOpenUrl(const std::string& url) override { return url.compare(0, 10, "telephony:") == 0; }
    void DialingOpenUrl(const std::string& url) override { calls.push_back("dialer " + url); }
    void DialingShowToast(const std::string& t) override { calls.push_back("toast " + t); }
    int DialingReachabilityStatus() override { return 1; }

    // Joins the calls with " | " and empties the list, so each result covers what happened since
    // the previous Take(). An empty string means that nothing was called, which is how the tests
    // prove that a property had no outside effect.
    std::string Take()
    {
        std::string all;
        for (const std::string& c : calls) all += (all.empty() ? "" : " | ") + c;
        calls.clear();
        return all;
    }
};

// Feeds properties to FormsProperties by direct calls and looks at the outcome in three places:
// the shared state, the lines in shellUser, and the entry points listed by Core(). Timers are not
// waited for: the tests check whether they run and call TimerOnTimeout themselves.
class FormsPropertiesTest : public BridgeFixture {
protected:
    void SetUp() override
    {
        // The base comes first because Fresh() hands its iomux and the ring's writer to the new
        // state and modules.
        BridgeFixture::SetUp();
        Fresh();
    }
    void TearDown() override
    {
        // The reverse of construction: properties was given a pointer to dialing, and both work
        // with things the base set up, so the base is torn down last.
        properties.reset();
        dialing.reset();
        BridgeFixture::TearDown();
    }
    // New state and modules, as a newly started shell has them.
    void Fresh()
    {
        // The old modules go before the state is overwritten, so neither is alive while the state
        // it worked on changes underneath.
        properties.reset();
        dialing.reset();
        // The same object is assigned anew because FormsProperties works on this very state, as
        // the tests see its changes here. The assignment also wipes the two pointers, so they have
        // to be set again below.
        state = PhoneIosState();
        state.iomux = iomux;
        state.ios_event = &shell->writer;
        // Cleared before the modules are built: lines from the old ones are dropped, while a call
        // made during construction would still be noticed. The log and the entries of the test
        // core are not reset here.
        shellUser.calls.clear();
        dialing.reset(new Dialing(iomux, &shellUser, "com.velmora.clientios", ""));
        properties.reset(new FormsProperties(state, &shellUser, dialing.get()));
    }
    void Set(const std::string& name, const std::string& value) { properties->SetFormsProperty(name, value); }
    // What reached the core's entry points since the last call.
    std::vector<std::string> Core()
    {
        // Dispatch() has to run before the list is read; otherwise a call still waiting in the
        // ring would be missed, and an empty result would prove nothing.
        Dispatch();
        // Held over both the copy and the clear, so that no entry can slip in between the two and
        // be lost.
        std::lock_guard<std::mutex> g(test_core::lock);
        std::vector<std::string> out = test_core::entries;
        test_core::entries.clear();
        return out;
    }

    // Collects for the whole test, across every Fresh(). A text logged by one case is still found
    // in the following ones, so a check that something was not logged must come before the case
    // that logs it.
    LogCapture log;
    PhoneIosState state;
    Shell shellUser;
    // Declared after state and shellUser, which therefore outlive both modules.
    std::unique_ptr<Dialing> dialing;
    std::unique_ptr<FormsProperties> properties;
};

// One row of the table: the properties are set in order on a fresh shell, then the outside calls
// and, where given, the state are compared.
struct PropertyCase {
    const char* what;
    // A list of pairs and not a map, because order counts and a name may occur twice, as in the
    // row that sets the orientation flag to "1" and then to "0".
    std::vector<std::pair<std::string, std::string>> properties;
    // Prepares the state before the first property is set; may be null.
    std::function<void(PhoneIosState&)> before;
    // The complete expected result of Take(), compared in every row, so "" demands that there were
    // no calls at all.
    const char* calls;
    // Looks at the state and at the last status bar look; null where the calls say enough.
    std::function<void(const PhoneIosState&, const Shell&)> check;
};

TEST_F(FormsPropertiesTest, EachPropertyHasItsEffect)
{
    // Captured by value in the status bar row, since the other lambdas of the table need nothing
    // from outside.
    const IosColor white = colorRGB(0xFFFFFF);
    const PropertyCase cases[] = {
        {"orientation flag", {{"FORMS/ORIENTATION-ADAPTATION-OFF", "1"}}, nullptr, "",
         [](auto& s, auto&) { EXPECT_TRUE(s.orientation_adaptation_off); }},
        {"orientation flag \"0\" is false", {{"FORMS/ORIENTATION-ADAPTATION-OFF", "1"}, {"FORMS/ORIENTATION-ADAPTATION-OFF", "0"}},
         nullptr, "", [](auto& s, auto&) { EXPECT_FALSE(s.orientation_adaptation_off); }},
        {"display on if charging reads the leading integer", {{"FORMS/DISPLAY-ON-IF-CHARGING", "7x"}}, nullptr, "idle-timer",
         [](auto& s, auto&) { EXPECT_EQ(7, s.display_on_if_charging); }},
        {"new contact opens with the three stored texts",
         {{"FORMS/NEW-CONTACT-NAME", "Ann"}, {"FORMS/NEW-CONTACT-H323", "ann"}, {"FORMS/NEW-CONTACT-E164", "+4930"}}, nullptr,
         "add-contact Ann ann +4930", nullptr},
        {"log browser", {{"CPU/LOG-BROWSER", "1"}}, nullptr, "log-browser 1",
         [](auto& s, auto&) { EXPECT_TRUE(s.logBrowser); }},
        {"logs", {{"CPU/SAVE-LOG", "0"}, {"CPU/EMAIL-LOGS", ""}, {"CPU/CLEAR-LOGS", "x"}}, nullptr,
         "save-log 0 | email-logs | clear-logs", nullptr},
        {"dialer claim", {{"ANDROID/DIALER-CLAIM", "2"}}, nullptr, "", [](auto& s, auto&) { EXPECT_TRUE(s.dialer_claim); }},
        {"cellular settings reach the dialing rules and the state",
         {{"ANDROID/GSM-USE", "3"}, {"FORMS/GSM-CALL-METHOD", "2"}, {"FORMS/MOBILITY-DEVICE-ID", "hw1"},
          {"FORMS/MOBILITY-PHONE-NUMBER", "+491701"}},
         nullptr, "",
         [](auto& s, auto&) {
             // No MOBILITY line is expected although gsm_use changes, because the registration is
             // not up in this row; RegistrationReachesTheDialingRules covers the case where it is.
             EXPECT_EQ(3, s.gsm_use);
             EXPECT_EQ(2, s.gsm_call_method);
             EXPECT_EQ(u"hw1", s.mobility_device_id);
             EXPECT_EQ(u"+491701", s.mobility_phone_number);
         }},
        {"dial location with blanks, mixed case and a short length",
         {{"PHONE/DIAL-LOCATION", "   CC 33  ntp 0 itp   00 len 2 pbx 0123"}}, nullptr, "",
         [](auto& s, auto&) {
             // The keyword is written "CC" in the value and still recognised, and runs of blanks
             // before and between the words are skipped.
             EXPECT_EQ(u"33", s.dial_location_country_code);
             EXPECT_EQ(u"0", s.dial_location_national_prefix);
             EXPECT_EQ(u"00", s.dial_location_international_prefix);
             // The value says "len 2", but 3 is stored: a length this short is not taken over as
             // it stands.
             EXPECT_EQ(3, s.dial_location_internal_length);
             EXPECT_EQ(u"0123", s.dial_location_subscriber_numbers);
             // The value has no area code, and the field must then be empty instead of picking up
             // a neighbouring word.
             EXPECT_EQ(u"", s.dial_location_area_code);
         }},
        {"a cellular dial without \";\" dials the whole value", {{"PHONE/DIAL-GSM", "0891234"}}, nullptr,
         "dialer telephony:0891234", [](auto& s, auto&) { EXPECT_TRUE(s.dialingGSM); }},
        {"a cellular dial splits at the first \";\"", {{"PHONE/DIAL-GSM", "555;0123;9"}}, nullptr, "dialer telephony:555",
         nullptr},
        {"direct cellular dial", {{"PHONE/DIAL-DIRECT-GSM", "+49 89"}}, nullptr, "dialer telephony:+49%2089", nullptr},
        {"docking switches hook", {{"ANDROID/DOCKING-SWITCHES-HOOK", "1"}}, nullptr, "",
         [](auto& s, auto&) { EXPECT_TRUE(s.docking_switches_hook); }},
        {"ring in headset", {{"FORMS/RING-IN-HEADSET", "yes"}}, nullptr, "ring-in-headset 1",
         [](auto& s, auto&) { EXPECT_TRUE(s.ringInHeadset); }},
        {"hidden from the native call list", {{"FORMS/HIDE-FROM-NATIVE-CALL-LIST", "1"}}, nullptr, "include-in-recents 0",
         [](auto& s, auto&) { EXPECT_TRUE(s.cxHideFromNativeCallList); }},
        {"shutdown \"0\" and empty do nothing", {{"CPU/SHUTDOWN", "0"}, {"CPU/SHUTDOWN", ""}}, nullptr, "", nullptr},
        {"shutdown", {{"CPU/SHUTDOWN", "1"}}, nullptr, "shutdown", nullptr},
        {"names are case-sensitive", {{"cpu/shutdown", "1"}, {"Forms/Ring-In-Headset", "1"}}, nullptr, "",
         [](auto& s, auto&) { EXPECT_FALSE(s.ringInHeadset); }},
        {"names the core sends and the shell ignores",
         {{"FORMS/DISABLE-POWER-SAVING", "1"}, {"FORMS/DIAL-DIRECT-GSM", "123"}, {"FORMS/SOFTWARE-UPDATE", ""},
          {"FORMS/SHOW-IF-LOCKED", "v"}, {"FORMS/HIDE-IF-LOCKED", "v"}, {"FORMS/SHOW-UNLOCK", "1"}},
         nullptr, "", nullptr},
        {"certificate during a fix", {{"FORMS/CERTIFICATE", "PEM"}}, [](auto& s) { s.fix_cert_running = true; s.webserver_started = true; },
         "", [](auto& s, auto&) {
             // The web server is up as well in this row, yet no "webserver-started" is expected: a
             // running fix takes precedence, so the certificate is stored and flagged and the
             // start page is left alone.
             EXPECT_EQ(u"PEM", s.cert_string);
             EXPECT_TRUE(s.got_certificate);
         }},
        {"certificate with the web server up reloads the start page", {{"FORMS/CERTIFICATE", "PEM"}},
         [](auto& s) { s.webserver_started = true; }, "webserver-started",
         [](auto& s, auto&) { EXPECT_FALSE(s.got_certificate); }},
        {"certificate before the web server", {{"FORMS/CERTIFICATE", "PEM"}}, nullptr, "",
         [](auto& s, auto&) { EXPECT_EQ(u"PEM", s.cert_string); }},
        {"certificate fix address", {{"FORMS/FIX-CERT", "https://pbx.example/fix"}}, nullptr,
         "open-url https://pbx.example/fix", nullptr},
        {"push password", {{"FORMS/PUSH-PASSWORD", "s3cret"}}, nullptr, "push-password s3cret", nullptr},
        {"coders", {{"FORMS/SET-PREVIEW-CODER", "5"}, {"FORMS/SET-WEBCAM-CODER", "0"}}, nullptr,
         "preview-coder 5 | webcam-coder 0", [](auto& s, auto&) {
             EXPECT_EQ(5, s.previewCoder);
             // Zero is a coder value like the others: it is stored and passed on, not treated as
             // "nothing set".
             EXPECT_EQ(0, s.webcamCoder);
         }},
        {"status bar: light content, shown, white", {{"FORMS/STATUS-BAR-APPEARANCE", "50331647"}}, nullptr, "status-bar",
         [white](auto& s, auto& u) {
             // 50331647 is 0x02FFFFFF. The low 24 bits are the colour, here white; bit 24 hides
             // the bar and is clear; bit 25 is set and selects light content, which is style 0.
             EXPECT_FALSE(s.statusBarHidden);
             EXPECT_EQ(0, s.statusBarStyle);
             EXPECT_EQ(white, s.statusBarColor);
             EXPECT_EQ(colorRGB(0x8DA0A6), s.statusBarTextColor);
             EXPECT_EQ(1, u.look.legacyStyle);
             EXPECT_EQ(0, u.look.navigationBarStyle);
             EXPECT_EQ(colorRGB(0x8DA0A6), u.look.navigationTint);
             // Taken together, the three status bar rows show the rule for the blurs: a visible
             // bar has one of them, light for style 0 and dark for style 1, and a hidden bar has
             // neither.
             EXPECT_FALSE(u.look.hideLightBlur);
             EXPECT_TRUE(u.look.hideDarkBlur);
         }},
        {"status bar: hidden, dark content", {{"FORMS/STATUS-BAR-APPEARANCE", std::to_string((1 << 24) | 0x123456)}},
         nullptr, "status-bar",
         [](auto& s, auto& u) {
             // Here bit 24 is set and bit 25 is clear, which gives a hidden bar with style 1 and
             // leaves 0x123456 as the colour.
             EXPECT_TRUE(s.statusBarHidden);
             EXPECT_EQ(1, s.statusBarStyle);
             EXPECT_EQ(colorRGB(0x123456), s.statusBarColor);
             EXPECT_EQ(3, u.look.legacyStyle);
             EXPECT_TRUE(u.look.hideLightBlur);
             EXPECT_TRUE(u.look.hideDarkBlur);
         }},
        {"status bar: shown, dark content", {{"FORMS/STATUS-BAR-APPEARANCE", "255"}}, nullptr, "status-bar",
         [](auto& s, auto& u) {
             // 255 is 0x000000FF: neither flag bit is set, so the bar is shown with style 1.
             EXPECT_EQ(1, s.statusBarStyle);
             EXPECT_TRUE(u.look.hideLightBlur);
             EXPECT_FALSE(u.look.hideDarkBlur);
         }},
        {"registration up whatever the value", {{"PHONE/ACTIVE-USER-REGSTATE", "0"}}, nullptr,
         "MOBILITY <no-media-call on=\"false\"/>",
         [](auto& s, auto&) {
             // The "0" that was sent is not what gets stored: the report itself counts as up, and
             // the state value becomes 1. The value does matter for checking pushed calls, as
             // RegistrationChecksPushedCallsOnce shows with "2" and "1".
             EXPECT_TRUE(s.registrationStateUp);
             EXPECT_EQ(1, s.registrationStateValue);
         }},
    };
    for (const PropertyCase& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        // Must follow Fresh(), which would wipe the prepared state again.
        if (c.before) c.before(state);
        for (auto& p : c.properties) Set(p.first, p.second);
        // Take() empties the list, so a row's check can use the look kept in shellUser but no
        // longer its calls.
        EXPECT_EQ(c.calls, shellUser.Take());
        if (c.check) c.check(state, shellUser);
        // None of these properties may post anything to the core. As Fresh() does not empty the
        // core's entries, this also keeps one row's posts from being blamed on the next.
        EXPECT_TRUE(Core().empty());
    }
}

// With the registration up the dialing rules tell the PBX about calls
// without media, as a gsm_use change does.
TEST_F(FormsPropertiesTest, RegistrationReachesTheDialingRules)
{
    // Without a registration the change is only remembered, so nothing is sent yet. The report
    // below then sends "true", whereas the table row that leaves gsm_use at its default gets
    // "false".
    Set("ANDROID/GSM-USE", "3");
    EXPECT_EQ("", shellUser.Take());
    Set("PHONE/ACTIVE-USER-REGSTATE", "1");
    // The dialing rules keep a flag of their own, which the report has to set in addition to the
    // one in the state.
    EXPECT_TRUE(dialing->registrationStateUp);
    EXPECT_EQ("MOBILITY <no-media-call on=\"true\"/>", shellUser.Take());
}

// Makes an id that is easy to recognise in hex: each byte is 0x11 more than the one before, cut to
// 8 bits. Id(0x01) runs 01, 12, 23 and so on to ef, and its last byte is 0x01 + 15 * 0x11 = 0x100,
// which wraps to 00.
IosUuid Id(uint8_t first)
{
    IosUuid id{};
    for (size_t i = 0; i < id.size(); i++) id[i] = uint8_t(first + i * 0x11);
    return id;
}

TEST_F(FormsPropertiesTest, RegistrationChecksPushedCallsOnce)
{
    // All records share the first id, Id(0xA0), and differ in the second. The expected posts
    // contain the second id, so this also proves which of the two is sent to the core.
    auto call = [](const IosUuid& conf, bool claimed, bool released, bool checking) {
        CxCall c = CxCall::cxCallWithUUID(Id(0xA0), conf, u"100", claimed, true, u"", false, 0);
        if (released) c.released_now(1);
        c.check_incoming_call = checking;
        return c;
    };
    // Of these six, the records at index 1 and 5 qualify: they have an id and are neither claimed,
    // released nor already being checked.
    state.cxCalls = {
        call(Id(0x00), true, false, false),   // claimed by the core
        call(Id(0x01), false, false, false),  // pushed, unknown to the core: checked
        call(IosUuid{}, false, false, false), // no call id: nothing to ask
        call(Id(0x02), false, true, false),   // released
        call(Id(0x03), false, false, true),   // already being checked
        call(Id(0x0F), false, false, false),  // checked
    };
    // With the value "2" the same records cause no question and no timer. This runs before the "1"
    // so that no record has been marked as being checked yet.
    Set("PHONE/ACTIVE-USER-REGSTATE", "2");
    EXPECT_TRUE(Core().empty());
    EXPECT_FALSE(properties->unclaimedCallsTimer.IsRunning());

    Set("PHONE/ACTIVE-USER-REGSTATE", "1");
    // The posts follow the order of the records. The id is sent as 32 lower-case hex digits in
    // quotes, without dashes.
    EXPECT_EQ((std::vector<std::string>{"phone_cx_check_incoming_call \"0112233445566778899aabbccddeef00\"",
                                        "phone_cx_check_incoming_call \"0f2031425364758697a8b9cadbecfd0e\""}),
              Core());
    // This mark is what keeps the second report from asking about the record again.
    EXPECT_TRUE(state.cxCalls[1].check_incoming_call);
    EXPECT_FALSE(state.cxCalls[2].check_incoming_call);
    EXPECT_TRUE(properties->unclaimedCallsTimer.IsRunning());

    // A second report asks nothing again but schedules the clearing anew.
    Set("PHONE/ACTIVE-USER-REGSTATE", "1");
    EXPECT_TRUE(Core().empty());
    EXPECT_TRUE(properties->unclaimedCallsTimer.IsRunning());
    // Drops the MOBILITY lines the reports have left, so that the next Take() shows the timer's
    // effect alone.
    shellUser.calls.clear();
    // Delivers the timeout by hand instead of waiting for the timer to run out.
    properties->TimerOnTimeout(&properties->unclaimedCallsTimer);
    EXPECT_EQ("clear-unclaimed", shellUser.Take());

    // Every record claimed or released: nothing to clear.
    Fresh();
    state.cxCalls = {call(Id(0x00), true, false, false), call(Id(0x01), false, true, false)};
    Set("PHONE/ACTIVE-USER-REGSTATE", "1");
    EXPECT_FALSE(properties->unclaimedCallsTimer.IsRunning());
    EXPECT_TRUE(Core().empty());
}

// Requests are counted, but just one check is open at a time. A confirmation closes one request,
// and as long as the confirm counter is behind the request counter, another check is posted.
TEST_F(FormsPropertiesTest, RegistrationChecksCloseOneByOne)
{
    for (int i = 0; i < 3; i++) properties->RegistrationCheck();
    EXPECT_EQ(std::vector<std::string>{"phone_ras_registration_check"}, Core());
    // The two numbers are the counters, requests first and confirmations second: three requests
    // made, none confirmed.
    EXPECT_TRUE(log.Has("Registration check request 3 0"));
    EXPECT_EQ(3, state.registration_check_request);
    EXPECT_EQ(0, state.registration_check_confirm);
    EXPECT_TRUE(properties->registrationCheckTimer.IsRunning());

    const int confirms[] = {1, 2, 3};
    for (int confirmed : confirms) {
        SCOPED_TRACE(confirmed);
        Set("PHONE/RAS-REGISTRATION-CHECK-CONFIRM", "");
        EXPECT_EQ(confirmed, state.registration_check_confirm);
        // Sent with each confirmation here because no call is being presented; the case after the
        // loop shows the difference.
        EXPECT_EQ("stop-reachability-task", shellUser.Take());
        // Requests remaining get a check of their own.
        bool open = confirmed < 3;
        // After confirmations 1 and 2 the counters stand at 1 of 3 and 2 of 3, so one new check is
        // posted and its timer runs. At 3 of 3 nothing is posted and the timer is stopped.
        EXPECT_EQ(open ? 1u : 0u, Core().size());
        EXPECT_EQ(open, properties->registrationCheckTimer.IsRunning());
    }
    EXPECT_TRUE(log.Has("Registration check confirm 3 3"));
    // A stray confirmation changes no counter; during call presentation the
    // reachability task keeps running.
    state.callPresentation = true;
    Set("PHONE/RAS-REGISTRATION-CHECK-CONFIRM", "");
    // The counters stay equal, which means that no check is open; the request below relies on this
    // to post at once.
    EXPECT_EQ(3, state.registration_check_confirm);
    EXPECT_EQ("", shellUser.Take());
    EXPECT_TRUE(Core().empty());

    // The next request opens a new check.
    properties->RegistrationCheck();
    EXPECT_EQ(std::vector<std::string>{"phone_ras_registration_check"}, Core());
}

// A timeout closes all open requests together, unlike a confirmation, which closes one. The web
// view is reset in two steps, first a blank page and then, on reloadTimer, a cleared cache and the
// start page, and this happens only if both the web server and the user interface are up.
TEST_F(FormsPropertiesTest, UnansweredCheckResetsTheWebView)
{
    struct Case {
        bool webserver, ui;
        const char* calls;
    } cases[] = {
        {true, false, ""},
        {false, true, ""},
        {true, true, "web-view-blank"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.webserver) + std::to_string(c.ui));
        Fresh();
        state.webserver_started = c.webserver;
        state.uiStarted = c.ui;
        properties->RegistrationCheck();
        properties->RegistrationCheck();
        // Takes away the post of the first request, so that the count at the end of the loop sees
        // the new one alone.
        Core();
        properties->TimerOnTimeout(&properties->registrationCheckTimer);
        // Two requests were open, and the confirm counter jumps straight from 0 to 2.
        EXPECT_EQ(2, state.registration_check_confirm);
        EXPECT_EQ(c.calls, shellUser.Take());
        // The log is not reset between cases, so the row with both flags set has to stay last;
        // placed earlier, its text would still be found in the rows that expect none.
        EXPECT_EQ(c.webserver && c.ui, log.Has("on_webserver_started stop loading, load about:blank"));
        EXPECT_EQ(c.webserver && c.ui, properties->reloadTimer.IsRunning());
        if (properties->reloadTimer.IsRunning()) {
            // The second step is triggered by hand; the cache has to be cleared before the start
            // page is loaded again.
            properties->TimerOnTimeout(&properties->reloadTimer);
            EXPECT_EQ("web-view-clear-cache | webserver-started", shellUser.Take());
        }
        // The check is closed: the next request posts again.
        properties->RegistrationCheck();
        EXPECT_EQ(1u, Core().size());
    }
}

// What matters is the change from running to stopped. If the shell started the capture, the stop
// is either posted to the core at once or, while the shell is not active, kept in
// screen_capture_stopped.
TEST_F(FormsPropertiesTest, ScreenCaptureStopReachesTheCoreWhenActive)
{
    struct Case {
        bool started, active;
        std::vector<const char*> values;
        // The state expected after the last value: whether a capture is running, and whether a
        // stop is being held back.
        bool running, stopped;
        size_t posts;
    } cases[] = {
        // Started by the shell, then stopped by the system while active.
        {true, true, {"1", "0"}, false, false, 1},
        // Not active: the stop is kept for later.
        {true, false, {"1", "0"}, false, true, 0},
        // Not started by the shell: no report.
        {false, true, {"1", "0"}, false, false, 0},
        // Repeated values change nothing.
        {true, true, {"1", "1", "1"}, true, false, 0},
        {true, true, {"0"}, false, false, 0},
    };
    for (const Case& c : cases) {
        Fresh();
        state.screen_capture_started = c.started;
        state.didBecomeActive = c.active;
        // In the last row a "0" arrives with no "1" before it: nothing was running, so it is no
        // change and causes no report, although the shell is active and has started a capture.
        for (const char* v : c.values) Set("FORMS/SCREEN-CAPTURE-RUNNING", v);
        EXPECT_EQ(c.running, state.screen_capture_running);
        EXPECT_EQ(c.stopped, state.screen_capture_stopped);
        std::vector<std::string> core = Core();
        EXPECT_EQ(c.posts, core.size());
        // Runs for each post, so a row with none passes here; the count above is what catches a
        // missing report.
        for (auto& e : core) EXPECT_EQ("phone_screen_capture_stopped", e);
    }
}

}  // namespace
