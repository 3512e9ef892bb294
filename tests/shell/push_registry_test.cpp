// Pushes: payloads encrypted by python3-pycryptodome's ARC4 the way the PBX
// encrypts them reach a recording call screen, the notification types reach
// the desktop's notification server, and the tokens are kept in the
// documents folder.
#include "shell/push_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "bridge/ios_data.h"
#include "shell/local_notifications.h"
#include "tests/shell/dbus_test_bus.h"
#include "tests/shell/notification_server.h"
#include "tests/shell/push_encrypt.h"

namespace {

// Drives PushRegistry through its entry points and checks what it asks of the call screen, what it
// records in PhoneIosState and what it logs. Screen writes the requests down as short texts in one
// list, so the tests can compare their order as well as their content. Tests that loop over cases
// build a new state, screen and registry for each, because call records would otherwise carry
// over. The last test sends notification pushes through LocalNotifications to a notification
// server on a test D-Bus and follows an answer back to the core's interface.
const char PASSWORD[] = "0a1b2c3d4e5f";
// The letters come in both cases on purpose: the tests expect the id back as upper-case UUID text,
// 01234567-89AB-CDEF-0123-456789ABCDEF.
const char CONF_ID[] = "0123456789abcdef0123456789ABCDEF";

using push_test::HavePycryptodome;
using push_test::JsonQuote;
using push_test::Push;

// The hexadecimal ciphertexts of the plaintexts under salt ":" password.
std::vector<std::string> Encrypt(const std::string& salt, const std::vector<std::string>& plains)
{
    // Screen hands out the same password by default, so these ciphertexts decrypt unless a test
    // changes it.
    return push_test::Encrypt(salt, PASSWORD, plains);
}

// A call screen that only takes notes. The public fields are the answers it gives, set by a test
// before the push, and the calls it receives are appended to events.
struct Screen : UPushRegistry {
    bool autostart = true;
    std::optional<std::u16string> password = ios_utf16(PASSWORD);
    std::string country = "DE";
    bool provider = true;
    // Handed to the report's completion: no value means the call screen accepted the call, a text
    // is its error.
    std::optional<std::string> failReport;
    std::vector<std::string> events;
    // Completions held back while completeAtOnce is false, so that a test can look at the state
    // before the call screen has answered.
    std::vector<std::function<void(const std::optional<std::string>&)>> reports;
    bool completeAtOnce = true;

    // The text is "<uuid> <type> [<handle>] [<name>]". A UUID takes 36 characters, so after
    // "report " (7) and the following blank the type starts at position 44, where several tests
    // cut with substr(44).
    static std::string Describe(const IosUuid& uuid, const PushCallUpdate& u)
    {
        const char* type = u.handleType == PushCallUpdate::Handle::PHONE_NUMBER ? "phone"
                           : u.handleType == PushCallUpdate::Handle::EMAIL_ADDRESS ? "email"
                                                                                    : "generic";
        return push_uuid_text(uuid) + " " + type + " [" + ios_utf8(u.handle) + "] [" +
               ios_utf8(u.localizedCallerName) + "]";
    }
    bool PushAutostart() override { return autostart; }
    std::optional<std::u16string> PushPassword() override { return password; }
    std::string PushCountryCode() override { return country; }
    void PushExit() override { events.push_back("exit"); }
    void PushTokens(const std::optional<std::string>& t, const std::optional<std::string>& v) override
    {
        // Only the sizes are noted, because the tokens are random; a missing token counts as 0.
        events.push_back("tokens " + std::to_string(t ? t->size() : 0) + " " + std::to_string(v ? v->size() : 0));
    }
    void PushCheckNetwork() override { events.push_back("network"); }
    bool PushCallProvider() override { return provider; }
    // Leaves no event, so the expected lists say nothing about this call.
    void PushObsoleteCxCalls() override {}
    void PushReportNewIncomingCall(const IosUuid& uuid, const PushCallUpdate& update,
                                   std::function<void(const std::optional<std::string>&)> completion) override
    {
        events.push_back("report " + Describe(uuid, update));
        // Completing inside the call puts whatever the registry does on completion directly after
        // "report" in the list, ahead of anything it does once the report call has returned.
        if (completeAtOnce) completion(failReport);
        else reports.push_back(completion);
    }
    void PushReportCallUpdated(const IosUuid& uuid, const PushCallUpdate& update) override
    {
        events.push_back("update " + Describe(uuid, update));
    }
    // The delay is cut to whole seconds to keep the text short and exact.
    void PushScheduleClearUnclaimedCalls(double s) override { events.push_back("clear " + std::to_string(int(s))); }
    void PushScheduleExtendRinging(const IosUuid&, double s) override
    {
        events.push_back("extend " + std::to_string(int(s)));
    }
    void PushScheduleKeepWebViewActive(double) override { events.push_back("keep"); }
    bool PushApplicationActive() override { return false; }
};

class PushRegistryTest : public ::testing::Test {
protected:
    // The registry gets the state by name and the screen by address. Both are declared before it,
    // so they are built earlier and destroyed later; keep that order.
    PushRegistryTest() : registry(state, &screen, "/nonexistent", nullptr)
    {
        // Set in the body, not in the initializer list, because log is declared after registry and
        // exists only from here on.
        registry.log = [this](const std::string& l) { log.push_back(l); };
    }
    // Hands the push in through the VoIP entry point; the completion is an
    // event of its own.
    void Voip(const std::string& dictionary)
    {
        registry.didReceiveIncomingPush(dictionary, [this] { screen.events.push_back("completion"); });
    }
    // The log without the entry point's line.
    std::vector<std::string> Log() const
    {
        std::vector<std::string> out;
        // 33 is the length of "didReceiveIncomingPushWithPayload". The lines with and without
        // "withCompletionHandler" both begin with it, so either one is left out.
        for (const std::string& l : log)
            if (l.compare(0, 33, "didReceiveIncomingPushWithPayload") != 0) out.push_back(l);
        return out;
    }

    PhoneIosState state;
    Screen screen;
    PushRegistry registry;
    std::vector<std::string> log;
};

}  // namespace

// A VoIP push of an encrypted call reaches the call screen with the
// caller's number as a phone handle and the parties in the name; the push's
// completion comes after the report's.
TEST_F(PushRegistryTest, EncryptedCallReachesTheCallScreen)
{
    if (!HavePycryptodome()) GTEST_SKIP() << "python3-pycryptodome is not installed";
    std::vector<std::string> hex = Encrypt(
        "s4lt", {std::string("{\"confID\":\"") + CONF_ID +
                     "\",\"e164\":\"+4930201\",\"dn\":\"Ann\",\"cn\":\"ann\",\"transE164\":\"201\","
                     "\"calledDN\":\"\",\"calledCN\":\"Sales\"}"});
    ASSERT_EQ(hex.size(), 1u);
    // Holds the report open, so the events up to the call screen's answer can be checked apart
    // from those after it.
    screen.completeAtOnce = false;
    Voip(Push("call", "s4lt", hex[0]));
    // The network check does not wait for the call screen, but the push's completion does: it is
    // not in the list yet.
    ASSERT_EQ(screen.events.size(), 2u);
    // "dn" wins over "cn" for the caller, giving "Ann". The transferring party has only a number,
    // giving "by 201". The empty "calledDN" is passed over for "calledCN", giving "for Sales".
    EXPECT_EQ(screen.events[0], "report 01234567-89AB-CDEF-0123-456789ABCDEF phone [+4930201] [Ann by 201 for Sales]");
    EXPECT_EQ(screen.events[1], "network");
    ASSERT_EQ(screen.reports.size(), 1u);
    // No error means the call was accepted. Only now are the two timers requested, 10 seconds for
    // clearing and 50 for ringing, and the push completed last.
    screen.reports[0](std::nullopt);
    EXPECT_EQ(screen.events, (std::vector<std::string>{screen.events[0], "network", "clear 10", "extend 50",
                                                        "completion"}));
    ASSERT_EQ(state.cxCalls.size(), 1u);
    const CxCall& c = state.cxCalls[0];
    EXPECT_EQ(push_uuid_text(c.conf_id), "01234567-89AB-CDEF-0123-456789ABCDEF");
    // A record made by a push that carries a call id takes that id as its own UUID.
    // RecordsAreReused shows the other case.
    EXPECT_EQ(c.uuid, c.conf_id);
    EXPECT_TRUE(c.pushed && c.incoming && !c.claimed);
    EXPECT_EQ(ios_utf8(c.name), "Ann by 201 for Sales");
    // The line names two ids, which are equal here because the record was made from the call id.
    EXPECT_EQ(Log(), (std::vector<std::string>{
                         "onMessageReceived cxReportNewIncomingCall 01234567-89AB-CDEF-0123-456789ABCDEF "
                         "01234567-89AB-CDEF-0123-456789ABCDEF"}));
}

// Every unreadable call push still rings, with an empty generic handle and
// no name, after its log line.
TEST_F(PushRegistryTest, UnreadableCallPushRingsWithoutDetails)
{
    if (!HavePycryptodome()) GTEST_SKIP() << "python3-pycryptodome is not installed";
    // The first ciphertext serves the cases that fail before its content matters. The second
    // decrypts well but has no conference id.
    std::vector<std::string> hex = Encrypt("s4lt", {"{\"confID\":\"x\",\"e164\":\"201\",\"dn\":\"Ann Lee\"}",
                                                    "{\"e164\":\"201\",\"dn\":\"Ann\"}"});
    ASSERT_EQ(hex.size(), 2u);
    // The first password differs from the right one only in its last digit. The cut leaves 21
    // digits, that is 10 whole bytes, which decrypt to {"confID": and so fail as JSON and not as
    // ciphertext. In the last case a number and a name are readable, but without a conference id
    // the call still rings without them.
    struct Case {
        const char* name;
        std::string dictionary;
        std::optional<std::u16string> password;
        const char* log;
    } cases[] = {
        {"another password", Push("call", "s4lt", hex[0]), u"0a1b2c3d4e5e", "onMessageReceived cannot decrypt payload"},
        {"cut hex", Push("call", "s4lt", hex[0].substr(0, 21)), ios_utf16(PASSWORD),
         "onMessageReceived failed decrypt payload"},
        {"no password", Push("call", "s4lt", hex[0]), std::nullopt, "onMessageReceived no password"},
        {"no payload data", R"({"aps":{}})", ios_utf16(PASSWORD), "onMessageReceived no payload data"},
        {"data not an object", R"({"data":[1]})", ios_utf16(PASSWORD), "onMessageReceived no payload data"},
        {"not json", R"({"data":{"payloadData":"{"}})", ios_utf16(PASSWORD),
         "onMessageReceived payload data not json"},
        {"no salt", R"({"data":{"payloadData":"{\"type\":\"call\",\"data\":\"00\"}"}})", ios_utf16(PASSWORD),
         "onMessageReceived no type salt data"},
        {"no type", R"({"data":{"payloadData":"{\"salt\":\"s\",\"data\":\"00\"}"}})", ios_utf16(PASSWORD),
         "onMessageReceived no type salt data"},
        {"no conference id", Push("call", "s4lt", hex[1]), ios_utf16(PASSWORD), "onMessageReceived no conference ID"},
    };
    for (const Case& c : cases) {
        // A new state for each case, because a second push without a call id would reuse the first
        // one's record.
        PhoneIosState st;
        Screen sc;
        sc.password = c.password;
        PushRegistry r(st, &sc, "/nonexistent", nullptr);
        std::vector<std::string> lines;
        r.log = [&](const std::string& l) { lines.push_back(l); };
        // True even though nothing could be read: the push still counts as a call.
        EXPECT_TRUE(r.onMessageReceived(ios_utf16(c.dictionary.c_str()), [&] { sc.events.push_back("completion"); }));
        // The report, the two timers and the completion. There is no "network" event, since that
        // check belongs to the entry points and this calls onMessageReceived directly.
        ASSERT_EQ(sc.events.size(), 4u) << c.name;
        EXPECT_EQ(sc.events[0].substr(0, 7), "report ") << c.name;
        // The UUID before position 44 is made up for such a call, so only the part after it is
        // compared.
        EXPECT_EQ(sc.events[0].substr(44), "generic [] []") << c.name;
        EXPECT_EQ(sc.events[3], "completion") << c.name;
        ASSERT_FALSE(lines.empty()) << c.name;
        // Only the first line is compared, as the line about the report itself may follow.
        EXPECT_EQ(lines[0], c.log) << c.name;
        ASSERT_EQ(st.cxCalls.size(), 1u);
        EXPECT_TRUE(st.cxCalls[0].pushed) << c.name;
    }
}

// The caller's number loses the subscriber prefix only when it is long
// enough or also begins with the national or international prefix; the
// name takes the first non-empty member of each party.
TEST_F(PushRegistryTest, NumberAndCallerName)
{
    if (!HavePycryptodome()) GTEST_SKIP() << "python3-pycryptodome is not installed";
    // "0301234567" loses its prefix "0", while the short "0301" keeps it. "0001" is just as short
    // but also begins with the national "00", so it becomes "001"; "0+49" likewise begins with the
    // international "0+" and becomes "+49". A number gives a phone handle, an H.323 name with "@"
    // an email handle and one without it a generic handle. In the name, "via" marks the diverting
    // party and "for" the called one; a party whose members are all empty is left out.
    struct Case {
        const char* members;
        const char* handle;
    } cases[] = {
        {R"("e164":"0301234567","prefixSubs":"0","dn":"A")", "phone [301234567] [A]"},
        {R"("e164":"0301","prefixSubs":"0","dn":"A")", "phone [0301] [A]"},
        {R"("e164":"0001","prefixSubs":"0","prefixNtl":"00","dn":"A")", "phone [001] [A]"},
        {R"("e164":"0+49","prefixSubs":"0","prefixIntl":"0+","dn":"A")", "phone [+49] [A]"},
        {R"("h323":"ann@pbx","divCN":"Bob","calledH323":"sales")", "email [ann@pbx] [ann@pbx via Bob for sales]"},
        {R"("h323":"ann","cn":"Ann Lee","transDN":"","transCN":"","transH323":"","transE164":"")",
         "generic [ann] [Ann Lee]"},
        {R"("e164":"201")", "phone [201] [201]"},
    };
    std::vector<std::string> plains;
    // All the plaintexts carry the same conference id, which is why the loop below needs a new
    // state for each push.
    for (const Case& c : cases) plains.push_back(std::string("{\"confID\":\"") + CONF_ID + "\"," + c.members + "}");
    std::vector<std::string> hex = Encrypt("pepper", plains);
    ASSERT_EQ(hex.size(), plains.size());
    for (size_t i = 0; i < hex.size(); i++) {
        PhoneIosState st;
        Screen sc;
        PushRegistry r(st, &sc, "/nonexistent", nullptr);
        r.log = [](const std::string&) {};
        // The completion may be empty, as it is for pushes from the older entry points.
        r.onMessageReceived(ios_utf16(Push("call", "pepper", hex[i]).c_str()), nullptr);
        ASSERT_FALSE(sc.events.empty());
        EXPECT_EQ(sc.events[0].substr(44), cases[i].handle) << cases[i].members;
    }
}

// Records: a push for a known call id reports that record again; pushes
// without a call id reuse the ringing record; a call id fills a record the
// call screen made before the core knew the call.
TEST_F(PushRegistryTest, RecordsAreReused)
{
    if (!HavePycryptodome()) GTEST_SKIP() << "python3-pycryptodome is not installed";
    // hex[0] carries a call id and hex[1] does not.
    std::vector<std::string> hex = Encrypt(
        "s4lt", {std::string("{\"confID\":\"") + CONF_ID + "\",\"e164\":\"201\"}", "{\"e164\":\"201\"}"});
    ASSERT_EQ(hex.size(), 2u);
    registry.onMessageReceived(ios_utf16(Push("call", "s4lt", hex[1]).c_str()), nullptr);
    registry.onMessageReceived(ios_utf16(Push("call", "s4lt", hex[1]).c_str()), nullptr);
    // The second push found the record that the first one left ringing, so no second record was
    // made.
    ASSERT_EQ(state.cxCalls.size(), 1u);
    // That record has no call id yet: the next push with one fills it and
    // tells the call screen.
    registry.onMessageReceived(ios_utf16(Push("call", "s4lt", hex[0]).c_str()), nullptr);
    ASSERT_EQ(state.cxCalls.size(), 1u);
    EXPECT_EQ(push_uuid_text(state.cxCalls[0].conf_id), "01234567-89AB-CDEF-0123-456789ABCDEF");
    std::string uuid = push_uuid_text(state.cxCalls[0].uuid);
    // The record was made before the call id was known, so its own UUID was made up. It stays the
    // same when the id is filled in, because the call screen knows the call by it.
    EXPECT_NE(uuid, push_uuid_text(state.cxCalls[0].conf_id));
    // The call screen is already showing this record, so the newly known caller reaches it as an
    // update as well as in the report checked below.
    EXPECT_NE(std::find(screen.events.begin(), screen.events.end(), "update " + uuid + " phone [201] [201]"),
              screen.events.end());
    EXPECT_EQ(screen.events.back(), "extend 50");
    // The last three events are the report, "clear" and "extend", so the report stands third from
    // the end.
    EXPECT_EQ(screen.events[screen.events.size() - 3], "report " + uuid + " phone [201] [201]");

    // The call screen refuses a report of a call it shows: the details
    // arrive as an update; while off hook the unclaimed calls are cleared
    // sooner.
    screen.failReport = "call exists";
    // Drops the events so far, so the lists below hold those of one push only.
    screen.events.clear();
    registry.onMessageReceived(ios_utf16(Push("call", "s4lt", hex[0]).c_str()), nullptr);
    // After a refusal neither timer is requested; the update is the last event.
    EXPECT_EQ(screen.events, (std::vector<std::string>{"report " + uuid + " phone [201] [201]",
                                                        "update " + uuid + " phone [201] [201]"}));
    screen.failReport.reset();
    // With the phone off hook the delay for clearing unclaimed calls drops from 10 seconds to 2.
    state.hookstateOffhook = true;
    screen.events.clear();
    registry.onMessageReceived(ios_utf16(Push("call", "s4lt", hex[0]).c_str()), nullptr);
    EXPECT_EQ(screen.events[1], "clear 2");
    EXPECT_EQ(state.cxCalls.size(), 1u);
}

// Without a call screen (a "CN" locale or no provider) a call push ends at
// once; without autostart any push ends the process after its completion.
TEST_F(PushRegistryTest, NoCallScreenAndNoAutostart)
{
    // The two variants take away the call screen in different ways, and everything after that must
    // be the same.
    for (int variant = 0; variant < 2; variant++) {
        PhoneIosState st;
        Screen sc;
        // The three-letter code has the same effect as a missing provider. The token test below
        // uses the two-letter one.
        if (variant == 0) sc.country = "CHN";
        else sc.provider = false;
        PushRegistry r(st, &sc, "/nonexistent", nullptr);
        std::vector<std::string> lines;
        r.log = [&](const std::string& l) { lines.push_back(l); };
        r.didReceiveIncomingPush(R"({"aps":{}})", [&] { sc.events.push_back("completion"); });
        // The completion comes first, because the entry point checks the network only after the
        // push has been handled.
        EXPECT_EQ(sc.events, (std::vector<std::string>{"completion", "network"})) << variant;
        EXPECT_EQ(lines.back(), "onMessageReceived no CallKit");
        // With no call screen to show the call, no record of it is kept either.
        EXPECT_TRUE(st.cxCalls.empty());
    }
    // From here on the fixture's own screen is used. It does have a provider, so the missing
    // autostart alone keeps the push from being reported.
    screen.autostart = false;
    Voip(R"({"aps":{}})");
    EXPECT_EQ(screen.events, (std::vector<std::string>{"completion", "exit"}));
    screen.events.clear();
    registry.didReceiveRemoteNotification(R"({"aps":{}})", [this](int r) {
        screen.events.push_back("fetch " + std::to_string(r));
    });
    // The fetch completion gets the result 0 and must run before the exit.
    EXPECT_EQ(screen.events, (std::vector<std::string>{"fetch 0", "exit"}));
}

// Every entry point logs its line with the autostart flag. Without
// autostart the process ends, a completion handed over called first; else
// the push is handled (a call push with no call screen ends at once) and the
// network checked again. The older entry points hand over no completion.
TEST_F(PushRegistryTest, EntryPoints)
{
    // A push with no payload data is enough, since only the steps around its handling are under
    // test.
    const std::string push = R"({"aps":{}})";
    enum Entry { ALERT, FETCH, VOIP, VOIP_COMPLETION };
    // The line is the start of the expected log text, without the dictionary that follows it. The
    // digit in it is the autostart flag. The events must match in full and in order.
    struct Case {
        Entry entry;
        bool autostart;
        const char* line;
        std::vector<std::string> events;
    } cases[] = {
        {ALERT, true, "didReceiveRemoteNotification 1 ", {"network"}},
        {ALERT, false, "didReceiveRemoteNotification 0 ", {"exit"}},
        {FETCH, true, "didReceiveRemoteNotification fetch 1 ", {"fetch 0", "network"}},
        {FETCH, false, "didReceiveRemoteNotification fetch 0 ", {"fetch 0", "exit"}},
        {VOIP, true, "didReceiveIncomingPushWithPayload 1 voip ", {"network"}},
        {VOIP, false, "didReceiveIncomingPushWithPayload 0 voip ", {"exit"}},
        {VOIP_COMPLETION, true, "didReceiveIncomingPushWithPayload withCompletionHandler 1 voip ",
         {"completion", "network"}},
        {VOIP_COMPLETION, false, "didReceiveIncomingPushWithPayload withCompletionHandler 0 voip ",
         {"completion", "exit"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        PhoneIosState st;
        Screen sc;
        // Without a provider the push ends at once, so the list holds only what the entry point
        // itself causes.
        sc.provider = false;
        sc.autostart = c.autostart;
        PushRegistry r(st, &sc, "/nonexistent", nullptr);
        std::vector<std::string> lines;
        r.log = [&](const std::string& l) { lines.push_back(l); };
        // The same dictionary goes in through all four ways. ALERT and VOIP pass no completion, so
        // their lists have no event for one.
        switch (c.entry) {
        case ALERT: r.didReceiveRemoteNotification(push); break;
        case FETCH:
            r.didReceiveRemoteNotification(push, [&](int result) { sc.events.push_back("fetch " + std::to_string(result)); });
            break;
        case VOIP: r.didReceiveIncomingPushWithPayload(push, PushRegistry::VOIP_TYPE); break;
        case VOIP_COMPLETION: r.didReceiveIncomingPush(push, [&] { sc.events.push_back("completion"); }); break;
        }
        ASSERT_FALSE(lines.empty());
        // The entry point's line comes first, before any line from handling the push, and ends
        // with the dictionary as it was received.
        EXPECT_EQ(lines[0], c.line + push);
        EXPECT_EQ(sc.events, c.events);
        if (c.autostart) {
            EXPECT_EQ(lines.back(), "onMessageReceived no CallKit");
        } else {
            // A single line means that onMessageReceived was not reached.
            EXPECT_EQ(lines.size(), 1u);
        }
    }
}

// The badge step, and types that are no call: no report, false.
TEST_F(PushRegistryTest, BadgeAndOtherTypes)
{
    PhoneIosState st;
    // Neither argument is needed here, as the badge number can be read back from the object
    // itself.
    UserNotifications centre(nullptr, nullptr);
    // Ignores its calls and has no password, which does not matter to the pushes below because
    // none of them carries encrypted data.
    struct Null : ULocalNotifications {
        void LocalNotificationClicked(const std::u16string&) override {}
        void LocalNotificationAccept(const std::u16string&) override {}
        void LocalNotificationReject(const std::u16string&) override {}
        void LocalNotificationReply(const std::u16string&, const std::u16string&) override {}
        void LocalNotificationOpenPermalink(const std::u16string&) override {}
        std::optional<std::u16string> LocalNotificationPushPassword() override { return std::nullopt; }
    } null;
    LocalNotifications ln(st, &centre, &null, "/nonexistent");
    PushRegistry r(st, &screen, "/nonexistent", &ln);
    r.log = [this](const std::string& l) { log.push_back(l); };
    int completions = 0;
    // False, because a badge push is no call, yet its completion is still called.
    EXPECT_FALSE(r.onMessageReceived(u"{\"data\":{\"payloadData\":\"{\\\"type\\\":\\\"badge\\\",\\\"badge\\\":7}\"}}",
                                     [&] { completions++; }));
    EXPECT_EQ(centre.applicationIconBadgeNumber(), 7);
    // Zero is a value like any other here and must replace the 7, not count as a missing badge.
    EXPECT_FALSE(r.onMessageReceived(u"{\"data\":{\"payloadData\":\"{\\\"type\\\":\\\"badge\\\",\\\"badge\\\":0}\"}}",
                                     [&] { completions++; }));
    EXPECT_EQ(centre.applicationIconBadgeNumber(), 0);
    // An unknown type without salt and data ends quietly after its line.
    EXPECT_TRUE(r.onMessageReceived(u"{\"data\":{\"payloadData\":\"{\\\"type\\\":\\\"chat\\\"}\"}}",
                                    [&] { completions++; }));
    // One completion for each of the three pushes, whichever value was returned.
    EXPECT_EQ(completions, 3);
    EXPECT_TRUE(screen.events.empty());
    // The line comes from the last push; the two badge pushes log nothing.
    EXPECT_EQ(log, std::vector<std::string>{"onMessageReceived no type salt data"});
}

// Each channel's token: 32 random bytes made once, readable by the user
// only; the VoIP token is withheld in a "CN" locale; both go to the core
// while its web server runs.
TEST_F(PushRegistryTest, TokensKeptInTheDocumentsFolder)
{
    // mkdtemp writes the generated name over the X's, so this must be an array that can be
    // changed.
    char dir[] = "/tmp/ordalis-push-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::optional<std::string> first, firstVoip;
    // The first round makes the tokens. The second uses a new state and a new registry on the same
    // folder, so equal tokens can only come from what was stored there.
    for (int round = 0; round < 2; round++) {
        PhoneIosState st;
        // Only the second round has the core's web server running.
        st.webserver_started = round == 1;
        Screen sc;
        PushRegistry r(st, &sc, dir, nullptr);
        r.log = [](const std::string&) {};
        r.registerForRemoteNotification();
        ASSERT_TRUE(st.apnToken && st.apnTokenVoIP);
        EXPECT_EQ(st.apnToken->size(), 32u);
        // The two channels must not share a token.
        EXPECT_NE(*st.apnToken, *st.apnTokenVoIP);
        if (round == 0) {
            first = st.apnToken;
            firstVoip = st.apnTokenVoIP;
            // Without the web server the tokens are made and kept in the state, but not passed on.
            EXPECT_TRUE(sc.events.empty());
        }
        else {
            EXPECT_EQ(st.apnToken, first);
            EXPECT_EQ(st.apnTokenVoIP, firstVoip);
            // Two calls, because the tokens arrive one after the other: first the push token
            // alone, then both together.
            EXPECT_EQ(sc.events, (std::vector<std::string>{"tokens 32 0", "tokens 32 32"}));
        }
    }
    struct stat s;
    ASSERT_EQ(stat((std::string(dir) + "/" + PushRegistry::TOKEN_FILE).c_str(), &s), 0);
    // The mask leaves only the permission bits, as st_mode also holds the file type. 0600 lets the
    // owner read and write and gives others nothing.
    EXPECT_EQ(s.st_mode & 0777, 0600u);
    // The file holds the 32 raw bytes, with no hexadecimal form and no line end.
    EXPECT_EQ(s.st_size, 32);

    PhoneIosState cn;
    Screen sc;
    // The folder is the one that gave out a VoIP token in the rounds above, so a stored token must
    // not be handed out here either.
    sc.country = "CN";
    PushRegistry r(cn, &sc, dir, nullptr);
    r.log = [](const std::string&) {};
    r.registerForRemoteNotification();
    EXPECT_TRUE(cn.apnToken);
    EXPECT_FALSE(cn.apnTokenVoIP);
    system((std::string("rm -rf ") + dir).c_str());
}

namespace {

// Stands in for the core and writes down each call as a number followed by its texts. The numbers
// tell the methods apart, so the test can compare a single text.
struct CoreCalls : ULocalNotifications {
    std::vector<std::string> calls;
    void LocalNotificationClicked(const std::u16string& r) override { calls.push_back("2 " + ios_utf8(r)); }
    void LocalNotificationAccept(const std::u16string& r) override { calls.push_back("3 " + ios_utf8(r)); }
    void LocalNotificationReject(const std::u16string& r) override { calls.push_back("4 " + ios_utf8(r)); }
    void LocalNotificationReply(const std::u16string& r, const std::u16string& t) override
    {
        calls.push_back("5 " + ios_utf8(r) + " " + ios_utf8(t));
    }
    void LocalNotificationOpenPermalink(const std::u16string& l) override { calls.push_back("38 " + ios_utf8(l)); }
    // The same password as Screen's, so both sides can read the pushes made by Encrypt().
    std::optional<std::u16string> LocalNotificationPushPassword() override { return ios_utf16(PASSWORD); }
};

}  // namespace

// A "notification" push shows on the desktop's server with its category's
// actions; the server's "accept" is call 3 with the reference, the same
// signal from another client is nothing, and an "obsolete" push closes
// by prefix.
TEST(PushNotificationServer, NotificationPushAcceptAndObsolete)
{
    DBusTestBus daemon;
    if (!daemon.ok()) GTEST_SKIP() << "dbus-daemon is not installed";
    if (!NotificationServer::Available()) GTEST_SKIP() << "python3-dbus or python3-gi is not installed";
    if (!HavePycryptodome()) GTEST_SKIP() << "python3-pycryptodome is not installed";
    // The test picks these by index: 0 is a call, 1 a chat message, 2 the reference prefix "chat-"
    // and 3 an empty reference.
    std::vector<std::string> hex = Encrypt(
        "n0tes", {R"({"ref":"17\n sip:anna@pbx","type":"PhoneCall","title":"Anna Lee","text":"calls you",)"
                  R"("acceptTitle":"Accept","soundUrl":"*"})",
                  R"({"ref":"chat-4","type":"ChatMessage","title":"Ben","text":"hi","buttonTitle":"Reply"})",
                  R"({"ref":"chat-"})", R"({"ref":""})"});
    ASSERT_EQ(hex.size(), 4u);

    // Created outside the block below and deleted after it, so that the bus and the state that use
    // it are gone by then.
    IIoMux* iomux = IIoMux::Create(true, 0);
    {
        PhoneIosState state;
        state.iomux = iomux;
        std::unique_ptr<DBusBus> bus(DBusBus::Open(iomux, DBusBus::Kind::Session));
        ASSERT_TRUE(bus);
        CoreCalls core;
        UserNotifications centre(bus.get(), nullptr);
        LocalNotifications ln(state, &centre, &core, "/nonexistent");
        // Completes the way back: an action chosen on the server reaches the centre, which hands
        // it to ln, which calls core.
        centre.setDelegate(&ln);
        std::vector<std::string> log;
        ln.log = [&](const std::string& l) { log.push_back(l); };
        ln.registerUNUserNotificationSettings();
        Screen screen;
        PushRegistry registry(state, &screen, "/nonexistent", &ln);
        registry.log = [&](const std::string& l) { log.push_back(l); };
        NotificationServer server;
        int completions = 0;
        // The check is part of the helper: neither a notification nor an obsolete push is a call,
        // so both must return false.
        auto push = [&](const std::string& type, size_t i) {
            EXPECT_FALSE(registry.onMessageReceived(ios_utf16(Push(type, "n0tes", hex[i]).c_str()),
                                                    [&] { completions++; }));
        };
        uint32_t callId = 0;
        // Each step pairs an action with the state to wait for before the next one starts. The
        // first has no action and only waits for the server, so that no push is shown before it is
        // ready.
        ASSERT_TRUE(RunSteps(iomux,
                             {
                                 {nullptr, [&] { return server.Ready(); }},
                                 {[&] {
                                      push("notification", 0);
                                      push("notification", 1);
                                  },
                                  [&] { return centre.deliveredNotifications().size() == 2; }},
                                 {[&] {
                                      // The call was pushed first, so the first notification
                                      // belongs to it.
                                      callId = server.All("notify")[0].id;
                                      // The signal from another client goes out ahead of the real
                                      // one. Had it counted, core.calls would hold two entries in
                                      // the check below.
                                      server.Invoke(callId, "accept", true);
                                      server.Invoke(callId, "accept");
                                  },
                                  [&] { return !core.calls.empty(); }},
                                 // An empty reference withdraws nothing; "chat-" the chat.
                                 {[&] {
                                      // The empty reference is pushed first. As a prefix it would
                                      // match every notification, so a wrong match would also
                                      // close the call and raise the number of closes.
                                      push("obsolete", 3);
                                      push("obsolete", 2);
                                  },
                                  [&] { return server.Count("close") == 1; }},
                             },
                             [&] { server.Poll(); }));
        std::vector<NotificationServer::Event> shown = server.All("notify");
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0].title, "Anna Lee");
        EXPECT_EQ(shown[0].body, "calls you");
        // The list holds pairs of an action and its label, and "default" has an empty label. The
        // push sets only the title of "accept", so "Reject" is a label it did not send.
        EXPECT_EQ(shown[0].actions, "default||accept|Accept|reject|Reject");
        // The push's sound "*" becomes this sound name.
        EXPECT_EQ(shown[0].hints, "sound-name=message-new-instant");
        EXPECT_EQ(shown[1].actions, "default||reply|Reply");
        // One entry only, with the line break inside the reference intact.
        EXPECT_EQ(core.calls, std::vector<std::string>{"3 17\n sip:anna@pbx"});
        EXPECT_EQ(server.Last("close").id, shown[1].id);
        // The chat's reference is gone with its notification, while the accepted call's stays
        // listed.
        EXPECT_EQ(state.remoteLocalNotifications, std::vector<std::u16string>{u"17\n sip:anna@pbx"});
        // Two notification and two obsolete pushes, including the one that withdrew nothing.
        EXPECT_EQ(completions, 4);
        EXPECT_TRUE(screen.events.empty());
        ASSERT_EQ(log.size(), 1u);
        // The accepted action is the only thing logged; the ignored signal leaves no line.
        EXPECT_EQ(log[0], "handleActionWithIdentifier accept call 17\n sip:anna@pbx");
    }
    delete iomux;
}
