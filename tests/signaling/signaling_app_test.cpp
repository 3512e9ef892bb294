// The signaling app between a recording signaling instance and the client
// core's recording call screen, notifications, registration user and
// launcher user; the relay's messages reach its consumers as the relay sends
// them, and its timers run on a clock the tests advance.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "network/local_storage.h"
#include "tests/runtime/loop_helpers.h"
#include "tests/signaling/signaling_app_stand_ins.h"
#include "tests/signaling/signaling_test_support.h"

using namespace apptest;

namespace {

// These keys are cleared before and after each test, because the storage outlives the fixture. A
// key that a new test stores must be added here, or its value carries over into the next test.
const char* const KEYS[] = { "SignalingServiceUrl", "SignalingServiceSec", "SignalingServicePhys",
                             "SignalingServiceApp", "SignalingServiceUsr", "SignalingServicePwd",
                             "SignalingServiceDomain", "SignalingServiceAppDomain", "SignalingServiceTimeout",
                             "SignalingServiceHw", "SignalingServiceHwTimeout", "cxSupported" };

// The value returned by local_storage_get belongs to the caller and is freed here. "(none)" marks
// a missing key, which the tests must tell from a key stored as an empty string.
std::string Stored(const char* key)
{
    char* v = local_storage_get(key);
    std::string s = v ? v : "(none)";
    free(v);
    return s;
}

// The numbers are indexes into the flag bytes and must lie within them. Flags({ 1 }) reaches the
// call screen as 0x2 and Flags({ 0, 1, 2, 3, 4 }) as 0x1f.
SignalingCallFlags Flags(std::initializer_list<int> set)
{
    SignalingCallFlags f{};
    for (int i : set) f.bytes[i] = 1;
    return f;
}

// Returns what the command writes to stdout. The exit status is dropped and a failed popen gives
// an empty string, so callers judge by the text alone.
std::string Shell(const std::string& cmd)
{
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

}  // namespace

// Builds the app with recorders on every side and a clock that moves only in Advance. A test
// stores settings, calls MakeApp, feeds events and reads the journal. Each test gets a fresh
// fixture, so the journal starts empty.
class SignalingAppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        debug->SetLogging(false);
        // A null value removes the key, so Stored gives "(none)" for it afterwards.
        for (const char* k : KEYS) local_storage_set(k, nullptr);
        iomux = IIoMux::Create(true, 0);
        AppServiceParams params;
        params.serviceID = "signaling";
        service = new EmptyService(iomux, &params);
        sig = new RecordingSignaling(service, &log);
    }
    void TearDown() override
    {
        // The order matters: the app still uses the signaling instance and the loop while it
        // closes, the instance belongs to the service, and the service was built on the loop.
        DeleteApp();
        delete sig;
        delete service;
        delete iomux;
        for (const char* k : KEYS) local_storage_set(k, nullptr);
        debug->SetLogging(true);
    }
    // Settings that are to start the PBX client must be stored before this call, since the client
    // is started from them while the app is set up. With false the app has no signaling instance.
    void MakeApp(bool withSignaling = true)
    {
        app = new SignalingApp(iomux, &launcherUser, nullptr, nullptr, nullptr, nullptr, nullptr, &notifications, "",
                               "relay pw", "/data/notifications/", nullptr, &callKit, &appUser);
        // The clock goes in before the signaling instance, so that a timer started from then on
        // runs on manual time.
        app->SetTimerSource(&clock);
        if (withSignaling) app->SetSignaling(sig);
    }
    // The shutdown as the loop runs it: the relay client closes, the app
    // leaves the loop, and the core deletes it.
    void DeleteApp()
    {
        // A test may delete the app itself. The null pointer left behind then makes the call from
        // TearDown do nothing.
        if (!app) return;
        iomux->OnShutdown();
        iomux->Run();
        delete app;
        app = nullptr;
    }
    // Stores the five values a client start needs. Sec, Phys, AppDomain and Timeout stay unset and
    // show up as "-", or 0 for the timeout, in the SetClient line.
    void StoreCredentials(const char* hw = nullptr)
    {
        local_storage_set("SignalingServiceUrl", "ws://pbx.example.com/PBX0/APPCLIENT");
        local_storage_set("SignalingServiceApp", "phoneapp");
        local_storage_set("SignalingServiceUsr", "alice");
        local_storage_set("SignalingServicePwd", "secret-pw");
        local_storage_set("SignalingServiceDomain", "example.com");
        if (hw) local_storage_set("SignalingServiceHw", hw);
    }
    // One relay message, as the relay sends it.
    void Relay(const std::string& json)
    {
        // Dispatch gets a writable copy that ends in a zero byte, but the length passed leaves
        // that byte out.
        std::vector<char> b(json.begin(), json.end());
        b.push_back(0);
        app->Dispatch(b.data(), json.size());
    }
    // Offers two usable phone apps, the softphone "dev:hw1" and the desk phone "desk7". The third
    // entry has no type and must not become a phone app.
    void PhoneApps()
    {
        Relay(R"({"mt":"ApiUpdate","apis":{"com.velmora.phone":{)"
              R"("dev:hw1":{"title":"Softphone","url":"https://pbx/soft","info":{"type":"softphone"}},)"
              R"("desk7":{"title":"Desk","url":"https://pbx/desk","info":{"type":"phone"}},)"
              R"("other":{"title":"No type"}}}})");
    }
    // Null sends an update whose list of defaults is empty, which means that there is no default
    // phone app any more. That differs from naming an unknown one.
    void Default(const char* provider)
    {
        if (provider)
            Relay(std::string(R"({"mt":"ApiUpdate","defaultApiProviders":{"com.velmora.phone":")") + provider +
                  "\"}}");
        else
            Relay(R"({"mt":"ApiUpdate","defaultApiProviders":{}})");
    }
    // Fires the due timers one after the other in order of expiry and then sets the clock to the
    // end of the span. The earliest timer is searched anew on each round, because a fired timer
    // may start another that is due within the same span.
    void Advance(uint64_t ms)
    {
        uint64_t until = clock.now + ms;
        while (!clock.timers.empty()) {
            auto first = clock.timers.begin();
            for (auto it = clock.timers.begin(); it != clock.timers.end(); ++it)
                if (it->second.expiry < first->second.expiry) first = it;
            // A timer due exactly at the end still fires. That lets a test advance 1999 ms, see
            // nothing, and see the effect after 1 ms more.
            if (first->second.expiry > until) break;
            clock.FireNext();
        }
        clock.now = until;
    }
    // Looks for part of a message among those the app has queued for the relay. This is how the
    // fixture's tests see what the app asks of a provider.
    bool BacklogHas(const std::string& needle)
    {
        for (size_t i = 0; i < app->BacklogSize(); i++)
            if (app->BacklogMessage(i).find(needle) != std::string::npos) return true;
        return false;
    }
    // The order here is display name, sip, number, while the app takes number, sip, display name.
    // The default flags leave index 0 unset.
    void Incoming(const char* id, const char* dn = "Alice", const char* sip = "alice", const char* number = "201",
                  SignalingCallFlags f = Flags({ 1, 2, 3, 4 }))
    {
        app->ReportNewIncomingCall(id, number, 0, sip, dn, nullptr, nullptr, nullptr, f);
    }

    // Declared ahead of the recorders, so it is built before them and destroyed after them. They
    // all hold its address.
    Journal log;
    RecordingCallKit callKit{ &log };
    RecordingNotifications notifications{ &log };
    RecordingAppUser appUser{ &log };
    RecordingLauncherUser launcherUser{ &log };
    sigtest::ManualTimers clock;
    // Plain pointers: SetUp and MakeApp create the objects, and TearDown and DeleteApp release
    // them in a fixed order.
    IIoMux* iomux = nullptr;
    EmptyService* service = nullptr;
    RecordingSignaling* sig = nullptr;
    SignalingApp* app = nullptr;
};

// ------------------------------------------------------------- settings

TEST_F(SignalingAppTest, StoredCredentialsStartThePbxClientAndABlankHwRegistersNothing)
{
    // Three blanks count as no hw at all, so Hw() is null below and the link coming up leads to no
    // registration.
    StoreCredentials("   ");
    local_storage_set("SignalingServiceTimeout", "45");
    MakeApp();
    // The dashes are the unset Sec and Phys and, after the domain, the unset AppDomain. 45 is the
    // stored timeout, converted from text.
    EXPECT_TRUE(log.Has("SetClient ws://pbx.example.com/PBX0/APPCLIENT - - phoneapp alice pwd example.com - 45 1"))
        << log.All();
    EXPECT_TRUE(log.Has("SetSoundPath /data/notifications/"));
    EXPECT_EQ(app->Hw(), nullptr);
    app->ClientState(true, true);
    EXPECT_EQ(log.Count("SetRegistration"), 0u);
    EXPECT_TRUE(app->HasCredentials());
}

// One missing value, here the password, is enough to keep the PBX client from starting. The hw is
// judged separately from the credentials.
TEST_F(SignalingAppTest, IncompleteCredentialsStartNothing)
{
    StoreCredentials("hw1");
    local_storage_set("SignalingServicePwd", "");
    MakeApp();
    EXPECT_EQ(log.Count("SetClient"), 0u);
    EXPECT_FALSE(app->HasCredentials());
    // The stored hw still registers once the link is up on local init.
    app->ClientState(true, true);
    // Neither Phys nor HwTimeout was stored, so they arrive as null and 0.
    EXPECT_TRUE(log.Has("SetRegistration hw1 - 0"));
    // The link is up again, but the second argument is false, so the count stays at one.
    app->ClientState(true, false);
    EXPECT_EQ(log.Count("SetRegistration"), 1u);
}

TEST_F(SignalingAppTest, SettingsArePersistedOnlyForTheDefaultSoftphone)
{
    MakeApp();
    PhoneApps();
    // Without a default softphone the values are only remembered. Storage stays untouched until
    // the registration further down, which then writes these same values.
    app->SaveCredentials("ws://pbx/app", nullptr, "ph", "phoneapp", "alice", "secret-pw", "example.com", "apps.example",
                         30);
    app->SaveRegistration("hw1", "ph", 30);
    for (const char* k : KEYS) EXPECT_EQ(Stored(k), "(none)") << k;

    // The softphone becomes the default: not configured yet, so it is asked
    // to configure itself; the registration then stores everything.
    Default("dev:hw1");
    EXPECT_STREQ(app->DefaultProviderName(), "dev:hw1");
    EXPECT_TRUE(BacklogHas(R"("provider":"dev:hw1")") && BacklogHas(R"({"mt":"ConfigureSoftphone"})"));
    // "hw1" is accepted as the hw of provider "dev:hw1", so the prefix does not count in the
    // comparison. The new phys replaces the "ph" given earlier.
    app->SaveRegistration("hw1", "phys-2", 60);
    EXPECT_EQ(Stored("SignalingServiceHw"), "hw1");
    EXPECT_EQ(Stored("SignalingServiceHwTimeout"), "60");
    EXPECT_EQ(Stored("SignalingServiceUrl"), "ws://pbx/app");
    // Sec was saved as null and is stored as an empty string, so the key exists now.
    EXPECT_EQ(Stored("SignalingServiceSec"), "");
    EXPECT_EQ(Stored("SignalingServicePhys"), "phys-2");
    EXPECT_EQ(Stored("SignalingServiceApp"), "phoneapp");
    EXPECT_EQ(Stored("SignalingServiceUsr"), "alice");
    EXPECT_EQ(Stored("SignalingServicePwd"), "secret-pw");
    EXPECT_EQ(Stored("SignalingServiceDomain"), "example.com");
    EXPECT_EQ(Stored("SignalingServiceAppDomain"), "apps.example");
    EXPECT_EQ(Stored("SignalingServiceTimeout"), "30");

    // Another device's phone app becomes the default during a call: the six
    // keys go at once, the PBX link only after the call.
    app->RegistrationState(true);
    // One running call is what holds back the closing of the link in the steps that follow.
    sig->callCount = 1;
    log.Clear();
    Default("desk7");
    // The keys are emptied and not removed, hence "" and not "(none)".
    for (const char* k : { "SignalingServiceUrl", "SignalingServiceSec", "SignalingServiceUsr",
                           "SignalingServicePwd", "SignalingServiceHw", "SignalingServicePhys" })
        EXPECT_EQ(Stored(k), "") << k;
    EXPECT_EQ(Stored("SignalingServiceApp"), "phoneapp");
    EXPECT_EQ(Stored("SignalingServiceDomain"), "example.com");
    // Remembers that the link still has to be closed. It is reset when CloseClient is finally
    // called.
    EXPECT_TRUE(app->DefaultProviderRemoved());
    EXPECT_EQ(log.Count("CloseClient"), 0u);
    // The end of a call starts a delayed check, not an immediate close. The first check after 500
    // ms still finds a count of 1 and closes nothing, the next one finds 0 and closes.
    app->ReportCallEnded("c1", 2, false, nullptr);
    Advance(500);
    EXPECT_EQ(log.Count("CloseClient"), 0u) << "the call is still counted";
    sig->callCount = 0;
    Advance(500);
    EXPECT_EQ(log.Count("CloseClient"), 1u);
    EXPECT_FALSE(app->DefaultProviderRemoved());
    EXPECT_EQ(app->DefaultProviderName(), nullptr);
}

// The hw is known and the credentials are complete when the softphone becomes the default, so the
// client starts without a ConfigureSoftphone request. Naming the same default a second time must
// not start it again.
TEST_F(SignalingAppTest, ADefaultSoftphoneWithItsHwStartsTheClientOnce)
{
    StoreCredentials("hw1");
    // With an empty password MakeApp starts nothing from storage, so the SetClient line counted
    // below can only come from the default being set.
    local_storage_set("SignalingServicePwd", "");
    MakeApp();
    PhoneApps();
    app->SaveCredentials("ws://pbx/app", "s", "ph", "phoneapp", "alice", "pw", "example.com", nullptr, 0);
    Default("dev:hw1");
    Default("dev:hw1");
    EXPECT_EQ(log.Count("SetClient ws://pbx/app s ph phoneapp alice pwd example.com - 0 1"), 1u) << log.All();
    EXPECT_FALSE(BacklogHas("ConfigureSoftphone"));
    // A provider that names no phone app changes nothing.
    Default("unknown");
    EXPECT_STREQ(app->DefaultProviderName(), "dev:hw1");
}

// Settings a softphone configured itself with are judged as the stored ones
// are: one the PBX client cannot use starts nothing and is said, naming it,
// when the softphone becomes the default.
TEST_F(SignalingAppTest, ADefaultSoftphoneWithUnusableSettingsStartsNothingAndSaysWhy)
{
    // The last column is the beginning of the expected message, since Count compares prefixes.
    // Some rows therefore stop in the middle of the sentence.
    const struct {
        const char* url;
        const char* usr;
        const char* domain;
        const char* said;
    } rows[] = {
        { "pbx.example", "alice", "example.com",
          "no registration is tried: SignalingServiceUrl \"pbx.example\" is not a ws:// or wss:// address" },
        { "http://pbx.example/pbx", "alice", "example.com",
          "no registration is tried: SignalingServiceUrl \"http://pbx.example/pbx\" is not a ws:// or wss://" },
        { "ws://", "alice", "example.com", "no registration is tried: SignalingServiceUrl \"ws://\" is not a ws://" },
        { "ws://pbx/app", "   ", "example.com", "no registration is tried: SignalingServiceUsr is not set" },
        { "ws://pbx/app", "alice", " ", "no registration is tried: SignalingServiceDomain is not set" },
    };
    StoreCredentials("hw1");
    local_storage_set("SignalingServicePwd", "");
    MakeApp();
    PhoneApps();
    // One app goes through all rows. A refused softphone is not kept as the default, so the same
    // update counts as a change again in the next row.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url + std::string(" ") + row.usr + "/" + row.domain);
        app->SaveCredentials(row.url, "s", "ph", "phoneapp", row.usr, "pw", row.domain, nullptr, 0);
        // Drops the lines of the former row, so both counts below belong to this row alone.
        log.Clear();
        Default("dev:hw1");
        EXPECT_EQ(log.Count("SetClient"), 0u) << log.All();
        EXPECT_EQ(log.Count(std::string("User.RegistrationTrouble ") + row.said), 1u) << log.All();
        EXPECT_EQ(app->DefaultProviderName(), nullptr);
    }
}

// The open web app takes the role that a running call has in the persistence test: the default is
// gone at once, but the link stays until the session ends.
TEST_F(SignalingAppTest, NoDefaultWithTheWebAppOpenClosesTheLinkWhenItCloses)
{
    MakeApp();
    PhoneApps();
    Default("dev:hw1");
    app->UserSession(true);
    Default(nullptr);
    EXPECT_TRUE(app->DefaultProviderRemoved());
    EXPECT_EQ(log.Count("CloseClient"), 0u);
    app->UserSession(false);
    EXPECT_EQ(log.Count("CloseClient"), 1u);
    EXPECT_FALSE(app->DefaultProviderRemoved());
}

// Two-letter and three-letter codes lead to the same index. An unknown code and null both give 6
// even though 11 was set just before, so the former language is not kept.
TEST_F(SignalingAppTest, LanguageByTwoOrThreeLetterCode)
{
    MakeApp();
    const struct {
        const char* id;
        int index;
    } cases[] = { { "de", 11 }, { "deu", 11 }, { "xx", 6 }, { nullptr, 6 }, { "tur", 27 } };
    for (auto& c : cases) {
        app->LauncherApiSetLangId(c.id);
        EXPECT_EQ(app->LanguageIndex(), c.index) << S(c.id);
    }
}

TEST_F(SignalingAppTest, ConfigurationIsForwardedWithThePbxFlag)
{
    MakeApp();
    app->SetSip("alice@example.com");
    app->SetExcludeInterfaces("tun0");
    app->SetNoVpnAddresses(true);
    // Five flags go in and six come out. The app puts a pbx flag of 1 in front of 1, 0, 1, 0, 1,
    // which makes "110101".
    app->SetRecordingParameters("https://rec", true, false, true, false, true);
    app->RegistrationCheck();
    for (const char* l : { "SetSip alice@example.com", "SetExcludeInterfaces tun0", "SetNoVpnAddresses 1",
                           "SetRecordingParameters https://rec 110101", "RegistrationCheck" })
        EXPECT_TRUE(log.Has(l)) << l << "\n" << log.All();
}

// Registered() follows the reported state, and both changes are passed on to the client core in
// the order they came.
TEST_F(SignalingAppTest, RegistrationStateReachesTheClientCore)
{
    MakeApp();
    app->RegistrationState(true);
    EXPECT_TRUE(app->Registered());
    app->RegistrationState(false);
    EXPECT_EQ(log.With("User.RegistrationState"),
              (std::vector<std::string>{ "User.RegistrationState 1", "User.RegistrationState 0" }));
}

// The launcher is given the stored app name and the title the web app has set.
TEST_F(SignalingAppTest, TheWindowComesForwardByItsTitleUntilTheWebAppCloses)
{
    local_storage_set("SignalingServiceApp", "phoneapp");
    MakeApp();
    app->SoftphoneAppWindowTitle("Phone - Alice");
    app->BringWindowToForeground();
    app->CxSupported(true);
    // The call screen is in use now, so this second request leaves no Focus line and the list
    // below holds just the first.
    app->BringWindowToForeground();
    EXPECT_EQ(log.With("Focus"), std::vector<std::string>{ "Focus phoneapp Phone - Alice" });
    app->UserSession(true);
    app->UserSession(false);
    // The end of the session puts the default title back in place of "Phone - Alice".
    EXPECT_STREQ(app->WindowTitle(), "velmora Ordalis");
}

// ------------------------------------------------------------ start call

TEST_F(SignalingAppTest, StartCallRefusesWithoutStandardAppOrTarget)
{
    MakeApp();
    EXPECT_FALSE(app->StartCall(nullptr, "201", nullptr, 0, true)) << "no stored url";
    // A value is stored, but a single character does not count as a url.
    local_storage_set("SignalingServiceUrl", "x");
    EXPECT_FALSE(app->StartCall(nullptr, "201", nullptr, 0, true)) << "a one-character url";
    local_storage_set("SignalingServiceUrl", "ws://pbx");
    EXPECT_FALSE(app->StartCall(nullptr, nullptr, nullptr, 0, true)) << "nothing to dial";
    EXPECT_EQ(log.Count("PhoneDialNumber"), 0u);
    DeleteApp();
    MakeApp(false);
    EXPECT_FALSE(app->StartCall(nullptr, "201", nullptr, 0, true)) << "no signaling";
}

// Being registered, the app dials within StartCall itself and no timer has to run.
TEST_F(SignalingAppTest, StartCallRegisteredDialsAtOnce)
{
    local_storage_set("SignalingServiceUrl", "ws://pbx");
    MakeApp();
    app->RegistrationState(true);
    // The last argument of StartCall decides the complete digit: "0711" gives 0 with false and 1
    // with true. A sip target is complete either way. Only a video value of 1 dials with video, so
    // 2 gives 0.
    const struct {
        const char* sip;
        const char* number;
        int video;
        bool normalize;
        const char* dialled;
    } cases[] = {
        { "bob", nullptr, 0, false, "PhoneDialNumber - bob Bob 0 1 1" },
        { nullptr, "0711", 1, false, "PhoneDialNumber 0711 - Bob 1 0 1" },
        { nullptr, "0711", 2, true, "PhoneDialNumber 0711 - Bob 0 1 1" },
    };
    for (auto& c : cases) {
        log.Clear();
        EXPECT_TRUE(app->StartCall(c.sip, c.number, "Bob", c.video, c.normalize));
        EXPECT_EQ(log.With("PhoneDialNumber"), std::vector<std::string>{ c.dialled });
    }
}

// The wait checks at intervals and does not react to the registration itself. In the first half
// the registration comes at 450 ms and the next check at 600 ms dials.
TEST_F(SignalingAppTest, StartCallWaitsForTheRegistrationInStepsAndAtMostTwoSeconds)
{
    local_storage_set("SignalingServiceUrl", "ws://pbx");
    MakeApp();
    // The result is true although nothing is dialled yet. It says that the call was accepted.
    EXPECT_TRUE(app->StartCall(nullptr, "201", nullptr, 0, false));
    Advance(450);
    app->RegistrationState(true);
    EXPECT_EQ(log.Count("PhoneDialNumber"), 0u);
    Advance(149);
    EXPECT_EQ(log.Count("PhoneDialNumber"), 0u);
    Advance(1);
    EXPECT_EQ(log.With("PhoneDialNumber"), std::vector<std::string>{ "PhoneDialNumber 201 - - 0 0 1" });
    EXPECT_EQ(clock.now, 600u);

    app->RegistrationState(false);
    log.Clear();
    uint64_t start = clock.now;
    // Nobody registers this time. At 2000 ms the call is dialled all the same, so that signaling
    // can deal with it.
    EXPECT_TRUE(app->StartCall("bob", nullptr, nullptr, 0, false));
    Advance(1999);
    EXPECT_EQ(log.Count("PhoneDialNumber"), 0u);
    Advance(1);
    EXPECT_EQ(log.With("PhoneDialNumber"), std::vector<std::string>{ "PhoneDialNumber - bob - 0 1 1" });
    EXPECT_EQ(clock.now - start, 2000u);
    // No timer is left over that could dial a second time.
    EXPECT_TRUE(clock.timers.empty());
}

// ------------------------------------------------------------ call screen

TEST_F(SignalingAppTest, CallScreenGetsOneReportAndRingingWaitsForItsUi)
{
    MakeApp();
    // Support for the call screen is stored, so the key reads "1" right after this call.
    app->CxSupported(true);
    EXPECT_EQ(Stored("cxSupported"), "1");
    log.Clear();
    Incoming("c1", "Alice", "alice", "201", Flags({ 0, 1, 2, 3, 4 }));
    // With("Cx") returns every line to the call screen, so this also proves that the call was
    // reported only once.
    EXPECT_EQ(log.With("Cx"), std::vector<std::string>{ "CxReportNewIncomingCall c1 201 [Alice] - - 0x1f" });
    EXPECT_EQ(log.Count("Add "), 0u);
    EXPECT_TRUE(log.Has("User.ShowIfLocked 1"));
    // The app knows this call and has shown it on the call screen, so it holds the request back
    // until CxShowIncomingCallUI names the same id.
    app->RequestStartRinging("c1");
    EXPECT_EQ(log.Count("StartRinging"), 0u);
    EXPECT_EQ(log.Count("PhoneStartRinging"), 0u);
    app->CxShowIncomingCallUI("c1");
    EXPECT_TRUE(log.Has("PhoneStartRinging c1"));

    app->ReportCallConnected("c1", true, "201", 0, "alice", "Alice", nullptr, nullptr, Flags({ 1 }));
    EXPECT_TRUE(log.Has("CxReportCallUpdated c1 201 [Alice] - - 0x2"));
    EXPECT_TRUE(log.Has("CxReportOutgoingCallConnected c1"));
    // The last argument is the id under which the call screen is told about the end, here c9 in
    // place of c1. The app still removes its own entry for c1.
    app->ReportCallEnded("c1", 2, false, "c9");
    EXPECT_TRUE(log.Has("CxReportCallEnded c9 2"));
    EXPECT_TRUE(log.Has("User.ShowIfLocked 0"));
    EXPECT_FALSE(app->HasCalls());
}

// There is no call screen to wait for when the id is unknown, so ringing starts directly. The
// later message about the UI finds no call and does nothing.
TEST_F(SignalingAppTest, UnknownCallRingsAtOnceAndExtendedTextNamesAllParties)
{
    MakeApp();
    app->CxSupported(true);
    app->RequestStartRinging("nobody");
    EXPECT_TRUE(log.Has("StartRinging nobody"));
    app->CxShowIncomingCallUI("nobody");
    EXPECT_EQ(log.Count("PhoneStartRinging"), 0u);
    // Flag 5 is not among the bits handed to the call screen, which is why the line ends in 0x0.
    // Carol and Dave are also passed as separate arguments after the combined name.
    app->ReportNewIncomingCall("c2", "201", 0, "alice", "Alice", "Carol", "Dave", "Bob", Flags({ 5 }));
    EXPECT_TRUE(log.Has("CxReportNewIncomingCall c2 201 [Alice by Bob via Carol for Dave] Carol Dave 0x0"))
        << log.All();
    app->RingtoneSelected("bells");
    EXPECT_TRUE(log.Has("CxUse 1 bells 1 2 1"));
}

// The call screen's actions are passed to signaling one for one and in order. An error becomes the
// end of the call with its code, so 7 gives "PhoneEndCallAction u 7". Grouping has no counterpart
// in the expected list.
TEST_F(SignalingAppTest, CallScreenActionsReachSignaling)
{
    MakeApp();
    app->CxStartCallAction("u", "201", "Bob", true);
    app->CxAnswerCallAction("u");
    app->CxEndCallAction("u", 3);
    app->CxSetHeldCallAction("u", true);
    app->CxSetHeldCallAction("u", false);
    app->CxSetMutedCallAction("u", true);
    app->CxAudioRouteChanged("u", "Speaker");
    app->CxSetGroupCallAction("u", "v");
    app->CxPlayDtmfCallAction("u", "12#");
    app->CxCallError("u", 7);
    app->CxCheckIncomingCall("u");
    std::vector<std::string> want = { "PhoneStartCallAction u 201 Bob 1 1", "PhoneAnswerCallAction u",
                                      "PhoneEndCallAction u 3",           "PhoneHoldCallAction u",
                                      "PhoneRetrieveCallAction u",        "PhoneSetMutedCallAction u 1",
                                      "PhoneAudioRouteChanged u Speaker", "PhonePlayDtmfCallAction u 12#",
                                      "PhoneEndCallAction u 7",           "PhoneCheckIncomingCall u" };
    std::vector<std::string> got;
    for (const std::string& l : log.lines)
        if (!l.compare(0, 5, "Phone")) got.push_back(l);
    EXPECT_EQ(got, want);
    // Without signaling every action is dropped.
    app->SignalingClosed(sig);
    log.Clear();
    app->CxAnswerCallAction("u");
    app->CxEndCallAction("u", 0);
    app->LocalNotificationClicked("drop:u", 1, nullptr);
    EXPECT_TRUE(log.lines.empty()) << log.All();
}

// --------------------------------------------------------- notifications

TEST_F(SignalingAppTest, UnansweredCallBecomesAMissedCallThatCallsBack)
{
    MakeApp();
    Incoming("c1");
    // The fields after the brackets are small icon, large icon, sound, button, accept, reject,
    // reply and link. Type 1 with Show, Connect and Reject is the form for an incoming call that
    // can be taken.
    EXPECT_TRUE(log.Has("Add c1 1 [Call from Alice] [ ] - - - Show Connect Reject - -")) << log.All();
    EXPECT_EQ(notifications.user, static_cast<UNotifications*>(app));
    log.Clear();
    app->ReportCallEnded("c1", 2, false, nullptr);
    // The whole journal is compared, so the order counts: the incoming notification goes before
    // the missed call is posted. Its reference "sip:alice" carries the target to dial.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "Remove c1",
                             "Add sip:alice 3 [Missed call from Alice] [ ] - - - Call back - - - -",
                             "User.ShowIfLocked 0" }));
    log.Clear();
    // The app takes the target from the reference and not from the call, which has already ended.
    // The window is brought forward before dialling.
    app->LocalNotificationClicked("sip:alice", 1, nullptr);
    EXPECT_EQ(log.lines, (std::vector<std::string>{ "Focus - velmora Ordalis", "PhoneDialNumber - alice - 0 1 1" }));

    // Ended elsewhere (4) or in do-not-disturb: no missed call.
    for (bool dnd : { false, true }) {
        log.Clear();
        app->SetDnd(dnd);
        Incoming("c2");
        // The first pass ends with reason 4. The second uses reason 2, which led to a missed call
        // above, so there only do-not-disturb can be what prevents it.
        app->ReportCallEnded("c2", dnd ? 2 : 4, false, nullptr);
        EXPECT_EQ(log.Count("Add sip:"), 0u) << dnd;
    }
}

// The reference tells how to call back. A third argument of 1 gives "numOff:" and a dial with
// normalize 1, while 0 gives "num:" and normalize 0.
TEST_F(SignalingAppTest, MissedCallsAreNotifiedOnceAndDialBackAsStored)
{
    MakeApp();
    app->ReportMissedCall("m1", "0711", 1, nullptr, nullptr, 6);
    // The same id again must not post a second notification. The entry m3 posts none either,
    // because of its reason 4.
    app->ReportMissedCall("m1", "0711", 1, nullptr, nullptr, 6);
    app->ReportMissedCall("m2", "0712", 0, nullptr, "Carl", 6);
    app->ReportMissedCall("m3", "0713", 0, nullptr, nullptr, 4);
    EXPECT_EQ(log.With("Add"), (std::vector<std::string>{
                                   "Add numOff:0711 3 [Missed call from 0711] [ ] - - - Call back - - - -",
                                   "Add num:0712 3 [Missed call from Carl] [ ] - - - Call back - - - -" }));
    log.Clear();
    app->LocalNotificationClicked("numOff:0711", 1, nullptr);
    app->LocalNotificationClicked("num:0712", 1, nullptr);
    EXPECT_EQ(log.With("PhoneDialNumber"),
              (std::vector<std::string>{ "PhoneDialNumber 0711 - - 0 0 1", "PhoneDialNumber 0712 - - 0 0 0" }));
}

// While an outgoing call is still alerting, the incoming one is offered without Connect: the
// accept field is "-" where it otherwise says "Connect".
TEST_F(SignalingAppTest, IncomingDuringAnAlertingOutgoingCallCannotBeConnected)
{
    MakeApp();
    app->ReportOutgoingCallAlerting("o1", "Bob", "bob", "202", 0, false);
    EXPECT_TRUE(log.Has("Add drop:o1 3 [Call from Bob] [ ] - - - hang up - - - -")) << log.All();
    Incoming("c1");
    EXPECT_TRUE(log.Has("Add c1 1 [Call from Alice] [ ] - - - Show - Reject - -")) << log.All();
    // The outgoing call ends unconnected: its hang-up notification goes too.
    log.Clear();
    app->ReportCallEnded("o1", 2, false, nullptr);
    EXPECT_TRUE(log.Has("Remove drop:o1")) << log.All();
    // The outgoing call was the one recorded here. The incoming call that is still waiting does
    // not count as a notification call.
    EXPECT_EQ(app->FirstNotificationCall(), nullptr);
}

// Connected calls carry a notification only while the web app is closed. Opening it withdraws
// those of the recorded calls, and closing it posts one for each connected call.
TEST_F(SignalingAppTest, ConnectedCallsFollowThePhoneWebApp)
{
    MakeApp();
    for (const char* id : { "c1", "c2", "c3" })
        app->ReportCallConnected(id, true, "201", 0, nullptr, nullptr, nullptr, nullptr, Flags({}));
    EXPECT_EQ(log.With("Add"), (std::vector<std::string>{ "Add drop:c1 3 [Call from 201] [ ] - - - hang up - - - -",
                                                          "Add drop:c2 3 [Call from 201] [ ] - - - hang up - - - -",
                                                          "Add drop:c3 3 [Call from 201] [ ] - - - hang up - - - -" }));
    // Two slots record the notified calls. The first stays with c1, and the second is overwritten
    // by each later call, so it holds c2 and then c3.
    EXPECT_STREQ(app->FirstNotificationCall(), "c1");
    EXPECT_STREQ(app->SecondNotificationCall(), "c3") << "the last one recorded is the second";
    app->ReportCallHold("c1");
    log.Clear();
    app->UserSession(true);
    // Each recorded call is withdrawn under both references, without regard to whether it is held,
    // so c1 loses "hold:" and "drop:" alike.
    EXPECT_EQ(log.lines, (std::vector<std::string>{ "Remove drop:c1", "Remove hold:c1", "Remove drop:c3",
                                                    "Remove hold:c3" }));
    // While the web app is open nothing new is posted for connected calls.
    log.Clear();
    app->ReportCallConnected("c4", true, "204", 0, nullptr, nullptr, nullptr, nullptr, Flags({}));
    EXPECT_EQ(log.Count("Add"), 0u);
    app->UserSession(false);
    // c4 connected while the web app was open and gets its first notification now. The held call
    // c1 comes back in another form: type 2, with Connect to retrieve it and hang up to end it.
    EXPECT_EQ(log.With("Add"), (std::vector<std::string>{ "Add hold:c1 2 [Call from 201] [ ] - - - - Connect hang up - -",
                                                          "Add drop:c2 3 [Call from 201] [ ] - - - hang up - - - -",
                                                          "Add drop:c3 3 [Call from 201] [ ] - - - hang up - - - -",
                                                          "Add drop:c4 3 [Call from 204] [ ] - - - hang up - - - -" }));
}

// The prefix of the reference and the action number together decide what a tap does. An empty id
// after "drop:" or "hold:" does nothing, and an empty target after "sip:" only brings the window
// forward.
TEST_F(SignalingAppTest, NotificationTaps)
{
    MakeApp();
    app->ReportCallConnected("a", true, "201", 0, nullptr, nullptr, nullptr, nullptr, Flags({}));
    app->ReportCallConnected("h", true, "202", 0, nullptr, nullptr, nullptr, nullptr, Flags({}));
    // Leaves one active and one held call, so that retrieving h must also put a on hold.
    app->ReportCallHold("h");
    struct {
        const char* ref;
        int action;
        std::vector<std::string> want;
    } cases[] = {
        { "hold:h", 1, { "PhoneRetrieveCallAction h", "PhoneHoldCallAction a" } },
        { "drop:a", 1, { "PhoneEndCallAction a 0" } },
        { "hold:h", 2, { "PhoneEndCallAction h 0" } },
        { "c7", 2, { "PhoneEndCallAction c7 0" } },
        { "drop:", 1, {} },
        { "hold:", 1, {} },
        { "sip:", 1, { "Focus - velmora Ordalis" } },
        { "x", 3, {} },
        { "x", 0, { "Focus - velmora Ordalis" } },
    };
    // The recording instance never reports anything back, so the call states stay the same from
    // case to case. After "hold:h" was retrieved, h still counts as held.
    for (auto& c : cases) {
        log.Clear();
        app->LocalNotificationClicked(c.ref, c.action, "reply");
        EXPECT_EQ(log.lines, c.want) << c.ref << " " << c.action;
    }
}

// The connected call is put on hold before the new one is answered, so two calls are never active
// together.
TEST_F(SignalingAppTest, AcceptingAnIncomingCallHoldsTheConnectedOne)
{
    MakeApp();
    app->ReportCallConnected("a", true, "201", 0, nullptr, nullptr, nullptr, nullptr, Flags({}));
    Incoming("c1");
    log.Clear();
    app->LocalNotificationClicked("c1", 1, nullptr);
    EXPECT_EQ(log.lines, (std::vector<std::string>{ "Focus - velmora Ordalis", "PhoneHoldCallAction a",
                                                    "PhoneAnswerCallAction c1" }));
}

TEST_F(SignalingAppTest, NameIdentificationRepostsTheIncomingNotification)
{
    MakeApp();
    // The call starts with a number only. The name that arrives later is why its notification has
    // to be replaced.
    Incoming("c1", nullptr, nullptr, "201");
    log.Clear();
    // The notification is removed and added again under the same reference, now with Alice in the
    // title. An id that belongs to no call posts nothing.
    app->ReportNameIdentification("c1", "201", nullptr, "Alice", "Carol", nullptr, nullptr, Flags({}));
    EXPECT_EQ(log.lines, (std::vector<std::string>{ "Remove c1",
                                                    "Add c1 1 [Call from Alice] [ ] - - - Show Connect Reject - -" }));
    log.Clear();
    app->ReportNameIdentification("nobody", "201", nullptr, "Alice", nullptr, nullptr, nullptr, Flags({}));
    EXPECT_TRUE(log.lines.empty());
}

// The notifications would otherwise stay on the screen with buttons that lead nowhere once the app
// is gone.
TEST_F(SignalingAppTest, ShutdownWithdrawsTheCallNotifications)
{
    MakeApp();
    app->ReportCallConnected("c1", true, "201", 0, nullptr, nullptr, nullptr, nullptr, Flags({}));
    log.Clear();
    DeleteApp();
    EXPECT_EQ(log.lines, (std::vector<std::string>{ "Remove drop:c1", "Remove hold:c1" }));
}

// -------------------------------------------------------------- consumers

TEST_F(SignalingAppTest, PhoneAppsAreListedOncePerDistinctValues)
{
    MakeApp();
    PhoneApps();
    // The repeated update adds nothing. An entry with other values, such as the "hw1" that
    // follows, is appended and leaves the earlier ones in the list.
    PhoneApps();
    Relay(R"({"mt":"ApiUpdate","apis":{"com.velmora.phone":{"hw1":{"title":"Renamed","url":"https://pbx/soft","info":{"type":"softphone"}}}}})");
    // A provider whose value is plain text and one whose info has no type are both skipped without
    // disturbing the list.
    Relay(R"({"mt":"ApiUpdate","apis":{"com.velmora.phone":{"hw9":"text","hw8":{"info":{}}}}})");
    std::vector<std::string> got;
    for (SignalingAppPhoneApps* p = app->PhoneApps().front(); p; p = p->goNext())
        got.push_back(S(p->hw) + " " + S(p->app) + " " + S(p->title) + " " + S(p->urls));
    EXPECT_EQ(got, (std::vector<std::string>{ "dev:hw1 softphone Softphone https://pbx/soft", "desk7 phone Desk https://pbx/desk",
                                              "hw1 softphone Renamed https://pbx/soft" }));
}

TEST_F(SignalingAppTest, LookupGoesToAnyProviderAndItsAnswerToSignaling)
{
    MakeApp();
    app->LookUp("201", "201", "00", "0", "9", "49", "7031", "201");
    // Without a number as second argument no request is queued, so the backlog stays at one
    // message.
    app->LookUp("x", nullptr, "00", "0", "9", "49", "7031", "201");
    ASSERT_EQ(app->BacklogSize(), 1u);
    EXPECT_NE(app->BacklogMessage(0).find(
                  R"("apiId":"com.velmora.phonelookup","provider":"*")"),
              std::string::npos)
        << app->BacklogMessage(0);
    EXPECT_NE(app->BacklogMessage(0).find(
                  R"({"mt":"Lookup","lookup":"201","prefixIntl":"00","prefixNtl":"0","prefixExt":"9","country":"49","area":"7031","subscriber":"201"})"),
              std::string::npos)
        << app->BacklogMessage(0);
    // The number handed to signaling is the src of the answer, which comes back from the request.
    // An answer with another message type, like the next one, is dropped.
    Relay(R"({"mt":"ApiResult","apiId":"com.velmora.phonelookup","provider":"p","src":"201","msg":{"mt":"LookupInfo","dn":"Bob"}})");
    Relay(R"({"mt":"ApiResult","apiId":"com.velmora.phonelookup","provider":"p","src":"202","msg":{"mt":"Other"}})");
    EXPECT_EQ(log.With("LookupInfo"), std::vector<std::string>{ "LookupInfo 201" });
}

TEST_F(SignalingAppTest, AvatarBaseAddress)
{
    MakeApp();
    const struct {
        const char* update;
        // The cases build on each other. The second has no url, so the base of the first stays. In
        // the third there is no slash to cut at, and the url is taken as it is.
        const char* base;
    } cases[] = {
        { R"({"url":"https://pbx/users/api.htm","info":{"domain":"example.com","filename":"avatar.png","token":"t0k"}})",
          "https://pbx/users/avatar.png" },
        { R"({"info":{"filename":"x.png"}})", "https://pbx/users/avatar.png" },
        { R"({"url":"noslash","info":{"filename":"pic.png"}})", "noslash" },
    };
    for (auto& c : cases) {
        Relay(std::string(R"({"mt":"ApiUpdate","apis":{"com.velmora.avatar":{"usersapis":)") + c.update + "}}}");
        EXPECT_STREQ(app->AvatarConsumer()->BaseUrl(), c.base) << c.update;
    }
}

// The proof is checked by a separate implementation: Python's hashlib hashes token, salt and sip
// in this order, and the hex digest must equal the auth parameter.
TEST_F(SignalingAppTest, AvatarProofIsWhatThePbxRecomputes)
{
    if (Shell("/usr/bin/python3 -c 'print(1)' 2>/dev/null").find('1') == std::string::npos)
        GTEST_SKIP() << "python3 is not installed";
    MakeApp();
    Relay(R"({"mt":"ApiUpdate","apis":{"com.velmora.avatar":{"usersapis":{"url":"https://pbx/users/api.htm",)"
          R"("info":{"domain":"example.com","filename":"avatar.png","token":"the token"}}}}})");
    app->SetSip("me@example.com");
    app->SaveCredentials("ws://pbx", nullptr, nullptr, "phoneapp", "alice", "pw", "example.com", nullptr, 0);
    // The sip address has a domain, but the query and the hash use only the part before the @,
    // "bob". The display name holds spaces and an & to exercise the encoding.
    app->ReportMissedCall("m1", "201", 0, "bob@example.com", "Bob Builder & Co", 6);
    std::string url = notifications.lastIcon;
    ASSERT_FALSE(url.empty()) << log.All();
    // 33 is the length of the expected beginning, from "https" up to and including "?sip=".
    EXPECT_EQ(url.compare(0, 33, "https://pbx/users/avatar.png?sip="), 0) << url;
    // parse_qsl undoes the percent and plus encoding. It drops parameters without a value unless
    // told to keep them, and no-cache is such a parameter. The url goes in single quotes, since
    // the shell would otherwise split it at each &.
    std::string check =
        "/usr/bin/python3 -c 'import sys,hashlib,urllib.parse as u\n"
        "url=sys.argv[1]\n"
        "q=dict(u.parse_qsl(u.urlsplit(url).query,keep_blank_values=True))\n"
        "want=hashlib.sha256((\"the token\"+q[\"salt\"]+q[\"sip\"]).encode()).hexdigest()\n"
        "print(q[\"sip\"],len(q[\"salt\"]),q[\"auth\"]==want,q[\"dn\"],q[\"user\"],q[\"dom\"],q[\"size\"],\"no-cache\" in q)' '" +
        url + "'";
    // 16 is the length of the salt, True the matching proof, and the final False says that
    // no-cache is absent for somebody else's picture.
    EXPECT_EQ(Shell(check), "bob 16 True Bob Builder & Co me@example.com @example.com 240 False\n") << url;
    // One's own avatar is not cached.
    app->ReportMissedCall("m2", "201", 0, "me@example.com", "Me", 6);
    EXPECT_NE(notifications.lastIcon.find("&no-cache"), std::string::npos);
    // Without a display name there is no picture.
    notifications.lastIcon.clear();
    app->ReportMissedCall("m3", "201", 0, "bob@example.com", nullptr, 6);
    EXPECT_TRUE(notifications.lastIcon.empty());
}

// Runs through the steps that handle the stored password, the saved one, the avatar token and the
// picture address, and then searches the captured log for each of these values.
TEST_F(SignalingAppTest, LogsHoldNoPasswordTokenOrProof)
{
    StoreCredentials("hw1");
    LogCapture capture;
    debug->SetLogging(true);
    MakeApp();
    sig->logFlags = LOG_SIGNALING;
    app->SetSignaling(sig);
    Relay(R"({"mt":"ApiUpdate","apis":{"com.velmora.avatar":{"usersapis":{"url":"https://pbx/users/api.htm",)"
          R"("info":{"domain":"example.com","filename":"avatar.png","token":"tok-SECRET"}}}}})");
    app->SetSip("me@example.com");
    app->SaveCredentials("ws://pbx", nullptr, nullptr, "phoneapp", "alice", "pw-SECRET", "example.com", nullptr, 0);
    app->HasCredentials();
    app->ReportMissedCall("m1", "201", 0, "bob@example.com", "Bob", 6);
    Incoming("c1", "Bob", "bob@example.com");
    std::string url = notifications.lastIcon;
    ASSERT_FALSE(url.empty());
    size_t a = url.find("&auth=");
    // Skips the six characters of "&auth=" and takes the 64 hex digits of a SHA-256 value.
    std::string proof = url.substr(a + 6, 64);
    size_t s = url.find("&salt=");
    // The salt runs from behind "&salt=" to the next &. The search starts at s + 1 so that it does
    // not find the & of the parameter itself.
    std::string salt = url.substr(s + 6, url.find('&', s + 1) - s - 6);
    debug->SetLogging(false);
    std::string text = capture.Text();
    // An empty capture would pass all the searches below, so a line that must be there is checked
    // first.
    EXPECT_NE(text.find("SignalingApp::SaveCredentials"), std::string::npos) << "the log was not captured";
    for (const std::string& secret : { std::string("secret-pw"), std::string("pw-SECRET"), std::string("tok-SECRET"),
                                       proof, salt })
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
}

// A space becomes + and a real + becomes %2B, so the two remain distinct after decoding.
TEST(SignalingAppUrlEncode, KeepsUnreservedOnly)
{
    EXPECT_EQ(SignalingAppUrlEncode("aZ09-._~ +/@&="), "aZ09-._~+%2B%2F%40%26%3D");
    // The encoding works byte by byte with uppercase hex digits, so a two-byte UTF-8 letter gives
    // two escapes. Bytes above 0x7f must not be sign-extended on the way.
    EXPECT_EQ(SignalingAppUrlEncode("\xc3\xa4"), "%C3%A4");
    EXPECT_EQ(SignalingAppUrlEncode(nullptr), "");
}
