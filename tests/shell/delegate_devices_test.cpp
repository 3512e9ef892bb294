// The delegate's device modules as the rest of the system reaches them: forms
// properties the core posts on the ring, the audio driver's calls through
// device I/O's table (call state, audio session), proximity from the control
// socket, the headset button as a media player that `gdbus call` presses on
// a private session bus, and the charger of a mock power service; in the
// program, a setting of the core reaching the shell's idle timer.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/async_forms.h"
#include "shell/device_sensors.h"
#include "bridge/ios_async.h"
#include "shell/ios_phone.h"
#include "shell/platform/audio_session.h"
#include "shell/shell_functions.h"
#include "deviceio/platform/ios_shell.h"
#include "tests/shell/dbus_test_bus.h"
#include "tests/shell/control_client.h"
#include "tests/shell/delegate_fixture.h"
#include "tests/network/test_ports.h"
#include "tests/runtime/loop_helpers.h"
#include "tests/webserver/server_process.h"
#include "tests/test_paths.h"

using namespace delegate_test;

namespace {

const char PYTHON[] = "/usr/bin/python3";
const char GDBUS[] = "/usr/bin/gdbus";
const char PROXIMITY_NEAR[] = "1 \"DSP/EARPIECE-PROXIMITY\" \"1\"";

const char* const PROGRAM = testpaths::Built("/ordalis");

// A program with its standard input on a pipe and its output (both streams)
// read without blocking; the loop reaps it, so its end is the end of output.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string text;
    bool ended = false;
    bool Start(std::vector<std::string> args)
    {
        int a[2], b[2];
        if (pipe2(a, O_CLOEXEC) != 0 || pipe2(b, O_CLOEXEC) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(a[0], 0);
            dup2(b[1], 1);
            dup2(b[1], 2);
            std::vector<char*> argv;
            for (auto& s : args) argv.push_back(&s[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(a[0]);
        close(b[1]);
        in = a[1];
        out = b[0];
        fcntl(out, F_SETFL, O_NONBLOCK);
        return pid > 0;
    }
    void Send(const std::string& line)
    {
        std::string l = line + "\n";
        EXPECT_EQ(write(in, l.data(), l.size()), ssize_t(l.size()));
    }
    const std::string& Output()
    {
        char buf[512];
        ssize_t n;
        while ((n = read(out, buf, sizeof(buf))) > 0) text.append(buf, size_t(n));
        if (n == 0) ended = true;
        return text;
    }
    bool Has(const std::string& s) { return Output().find(s) != std::string::npos; }
    bool Ended()
    {
        Output();
        return ended;
    }
    ~Child()
    {
        if (in >= 0) close(in);
        if (pid > 0 && !ended) kill(pid, SIGTERM);
        if (out >= 0) close(out);
    }
};

bool Contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

class DelegateDevices : public DelegateFixture {
protected:
    void SetUp() override
    {
        DelegateFixture::SetUp();
        toShellQueue.reset(new ios_async(toShell));
        ASSERT_EQ(1, toShellQueue->init(ios_async_table, IOS_ASYNC_CALLS));
    }
    void TearDown() override
    {
        if (app) app->attach(nullptr);
        DelegateFixture::TearDown();
        toShellQueue.reset();
    }

    // Launched, every permission granted, the window made, active; with
    // the platform's call screen when asked.
    void Start(bool callScreen = false)
    {
        Make();
        delegate->callScreenProviderClass = callScreen;
        delegate->traceAlways = keepTrace;
        // No sound card of the machine running the test takes part.
        delegate->soundFolder = documents + "/snd";
        mkdir(delegate->soundFolder.c_str(), 0700);
        app->attach(delegate.get());
        Launch();
        ASSERT_TRUE(AnswerNext(IosPermission::Microphone, true));
        ASSERT_TRUE(AnswerNext(IosPermission::Contacts, true));
        ASSERT_TRUE(AnswerNext(IosPermission::Camera, true));
        ASSERT_TRUE(delegate->state.uiStarted);
        app->becomeActive();
        Take();
    }

    // A forms property as the core posts it, on the ring towards the shell.
    void PostProperty(const char* name, const char* value)
    {
        forms_set_forms_property(toShellQueue.get(), name, value);
        ios_async_signal();
    }

    // The calls posted towards the core so far, kept for later steps.
    const std::vector<std::string>& Posted()
    {
        for (std::string& line : Take()) posted.push_back(line);
        return posted;
    }

    std::unique_ptr<ios_async> toShellQueue;
    std::vector<std::string> posted;
    // The trace file takes standard error all the time, as in the program.
    bool keepTrace = false;
};

// Each forms property the core sends reaches the shell's handling of it,
// through the ring and the forms object.
TEST_F(DelegateDevices, FormsPropertiesFromTheCoreTakeEffect)
{
    LogCapture quiet;
    Start();
    ASSERT_TRUE(delegate->rootController);
    struct Case {
        const char* name;
        const char* value;
        std::function<bool()> done;
    } cases[] = {
        {"FORMS/ORIENTATION-ADAPTATION-OFF", "1", [&] { return delegate->orientation_adaptation_off(); }},
        {"ANDROID/DOCKING-SWITCHES-HOOK", "1", [&] { return delegate->state.docking_switches_hook; }},
        {"FORMS/RING-IN-HEADSET", "1", [&] { return delegate->state.ringInHeadset; }},
        // Bit 25: light text on a white bar, shown.
        {"FORMS/STATUS-BAR-APPEARANCE", "50331647",
         [&] {
             return delegate->rootController->statusBarStyle == 0 &&
                    delegate->rootController->statusBarColor == 0xFFFFFF && !delegate->rootController->statusBarHidden;
         }},
        // Processed in order: the cases after it show it was handled.
        {"FORMS/PUSH-PASSWORD", "secret-of-the-test", [] { return true; }},
        {"CPU/SHUTDOWN", "1", [&] { return delegate->state.isShutdown; }},
    };
    std::vector<Step> steps;
    // A false shutdown is no shutdown: the one that follows is the first.
    steps.push_back({[&] { PostProperty("CPU/SHUTDOWN", "0"); }, [] { return true; }, nullptr});
    for (const Case& c : cases)
        steps.push_back({[&] { PostProperty(c.name, c.value); }, c.done, nullptr});
    EXPECT_TRUE(Run(steps)) << quiet.Text();
    // The push password has no second, clear-text home here.
    EXPECT_EQ(app->getDefault("pushPassword"), "");
    std::vector<std::string> shutdowns;
    for (const std::string& line : Posted())
        if (line.find("CPU/SHUTDOWN") != std::string::npos) shutdowns.push_back(line);
    EXPECT_EQ(shutdowns, std::vector<std::string>{"1 \"CPU/SHUTDOWN\" \"\""});
}

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool StderrIsPipe()
{
    struct stat st;
    return fstat(STDERR_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
}

// The forms properties whose effect lies in other modules of the shell
// (the web view services, the trace file, the call screen) reach them: each
// posted on the ring as the core posts it, with its effect where a user
// would see it.
TEST_F(DelegateDevices, FormsPropertiesReachTheOtherModules)
{
    // The saving task takes standard error over; the capture is what it
    // gives back.
    LogCapture quiet;
    Start(true);
    ASSERT_NE(delegate->webServices(), nullptr);
    ASSERT_NE(delegate->callScreen(), nullptr);
    // The mail program records its arguments.
    const std::string mailArgs = documents + "/mail.args";
    const std::string mailer = documents + "/xdg-email";
    {
        FILE* f = fopen(mailer.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s.new' && mv '%s.new' '%s'\n", mailArgs.c_str(),
                mailArgs.c_str(), mailArgs.c_str());
        fclose(f);
        chmod(mailer.c_str(), 0700);
    }
    delegate->webServices()->mailProgram = mailer;
    // A rotated trace file the clearing removes.
    const std::string rotated = documents + "/trace2.txt";
    Touch(rotated);
    // A call a push reported that the core has not claimed.
    IosUuid uuid{}, conf{};
    uuid[0] = 0x11;
    conf[0] = 0x22;
    delegate->state.cxCalls.push_back(CxCall::cxCallWithUUID(uuid, conf, u"201", false, true, u"Ann", false, 0));

    struct Case {
        const char* name;
        const char* value;
        std::function<bool()> done;
    } cases[] = {
        {"FORMS/NEW-CONTACT-NAME", "Ann Lee", [] { return true; }},
        {"FORMS/NEW-CONTACT-H323", "ann.h323", [] { return true; }},
        {"FORMS/NEW-CONTACT-E164", "+4930123456",
         [&] {
             const auto& sheets = delegate->unknownPersonSheets;
             return sheets.size() == 1 && sheets[0].firstName == "Ann" && sheets[0].lastName == "Lee" &&
                    sheets[0].workPhone == "+4930123456";
         }},
        {"CPU/EMAIL-LOGS", "1",
         [&] { return wstest::ReadAll(mailArgs).find("--attach\n" + documents + "/trace2.txt\n") != std::string::npos; }},
        // Saving: standard error goes into the trace pipe, and the pipe into
        // trace.txt.
        {"CPU/SAVE-LOG", "1", [&] { return StderrIsPipe() && Exists(documents + "/trace.txt"); }},
        // The saving task deletes the trace files at its next pass.
        {"CPU/CLEAR-LOGS", "1", [&] { return !Exists(rotated); }},
        // Switched off, it gives standard error back.
        {"CPU/SAVE-LOG", "0", [&] { return !StderrIsPipe(); }},
        // Two seconds after the registration came up, the unclaimed call ends.
        {"PHONE/ACTIVE-USER-REGSTATE", "1", [&] { return delegate->state.cxCalls[0].released; }},
        // With no call left the provider's configuration changes at once.
        {"FORMS/HIDE-FROM-NATIVE-CALL-LIST", "1",
         [&] {
             cx::Provider* p = delegate->callScreen()->cxProvider();
             return p && !p->configuration().includesCallsInRecents && delegate->cxProvider &&
                    !delegate->cxProvider->includesCallsInRecents;
         }},
    };
    std::vector<Step> steps;
    // The core takes the call screen into use: the provider exists.
    steps.push_back({[&] {
                         forms_cx_use(toShellQueue.get(), 1, nullptr, 1, 2, 2);
                         ios_async_signal();
                     },
                     [&] { return delegate->callScreen()->cxProvider() != nullptr; }, nullptr});
    for (const Case& c : cases) steps.push_back({[&] { PostProperty(c.name, c.value); }, c.done, nullptr});
    bool ran = Run(steps);
    EXPECT_TRUE(ran) << quiet.Text();
    EXPECT_FALSE(StderrIsPipe());
}

// Where the trace is kept all the time (the program), a clearing deletes
// the trace files at once and saving has nothing to switch.
TEST_F(DelegateDevices, AnAlwaysKeptTraceIsClearedAtOnce)
{
    LogCapture quiet;
    keepTrace = true;
    Start();
    const std::string rotated = documents + "/trace2.txt";
    Touch(rotated);
    bool ran = Run({
        {[&] { PostProperty("CPU/SAVE-LOG", "1"); }, [] { return true; }, nullptr},
        {[&] { PostProperty("CPU/CLEAR-LOGS", "1"); }, [&] { return !Exists(rotated); }, nullptr},
    });
    EXPECT_TRUE(ran) << quiet.Text();
    EXPECT_FALSE(StderrIsPipe());
}

// A registration check the core leaves unanswered blanks the main web view
// after 2 s and loads the start page again half a second later, from a
// fresh cache; an answered one changes nothing.
TEST_F(DelegateDevices, UnansweredRegistrationCheckReloadsTheStartPage)
{
    LogCapture quiet;
    Start();
    const char START[] = "http://127.0.0.1:10008/start";
    delegate->formsWebserverStarted(ios_utf16(START), ios_utf16("agent"), ios_utf16("http://127.0.0.1:10008"),
                                    std::nullopt);
    auto loads = [&] { return Loads(); };
    ASSERT_EQ(loads(), std::vector<std::string>{START});
    const char CHECK[] = "1 \"PHONE/RAS-REGISTRATION-CHECK\" \"\"";
    auto open = [&] { return delegate->state.registration_check_request != delegate->state.registration_check_confirm; };
    bool ok = Run({
        // A network that is up checked at start: answered.
        {nullptr,
         [&] {
             if (open()) PostProperty("PHONE/RAS-REGISTRATION-CHECK-CONFIRM", "");
             return !open();
         },
         [&] { posted.clear(); }},
        {[&] { delegate->forms_event_registration_check(); }, [&] { return Contains(Posted(), CHECK); },
         [&] { PostProperty("PHONE/RAS-REGISTRATION-CHECK-CONFIRM", ""); }},
        {nullptr, [&] { return !open(); }, nullptr},
        {[&] { delegate->forms_event_registration_check(); }, [&] { return loads().size() == 3; },
         [&] {
             EXPECT_EQ(loads(), (std::vector<std::string>{START, "about:blank", START}));
             EXPECT_EQ(engine.cacheClears, 1);
         }},
    });
    EXPECT_TRUE(ok) << quiet.Text();
}

// The audio driver's call state reaches the delegate through device I/O's
// table: with the call off hook at the receiver, the phone held to the ear
// (a control-socket line) is told to the core.
TEST_F(DelegateDevices, ProximityOverTheControlSocketReachesTheCoreDuringAHandsetCall)
{
    LogCapture quiet;
    Start();
    int s = ConnectControl(documents + "/p", SOCK_CLOEXEC);
    ASSERT_GE(s, 0);
    std::string answer;
    auto ask = [&](const std::string& line) {
        answer.clear();
        std::string data = line + "\n";
        EXPECT_EQ(send(s, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
    };
    auto answered = [&] {
        char c;
        while (recv(s, &c, 1, MSG_DONTWAIT) == 1) {
            if (c == '\n') return true;
            answer += c;
        }
        return false;
    };
    bool ok = Run({
        // No call: the sensor is off and nearness is not reported.
        {[&] { ask(R"({"type":"proximity","near":true})"); }, answered,
         [&] {
             EXPECT_EQ(answer, R"({"type":"proximity","result":"done"})");
             EXPECT_FALSE(Contains(Posted(), PROXIMITY_NEAR));
             ask(R"({"type":"proximity","near":false})");
         }},
        {nullptr, answered, [&] { ios_handset_start(); }},
        {nullptr, [&] { return delegate->state.proximitySensorOn; },
         [&] {
             EXPECT_TRUE(delegate->state.hookstateOffhook);
             ask(R"({"type":"proximity","near":true})");
         }},
        {nullptr, answered,
         [&] {
             EXPECT_TRUE(Contains(Posted(), PROXIMITY_NEAR));
             EXPECT_TRUE(delegate->state.proximityNearby);
             // Landscape stops the sensor; the core hears the ear is gone.
             posted.clear();
             ask(R"({"type":"orientation","orientation":3})");
         }},
        {nullptr, answered,
         [&] {
             EXPECT_FALSE(delegate->state.proximitySensorOn);
             EXPECT_TRUE(Contains(Posted(), "1 \"DSP/EARPIECE-PROXIMITY\" \"0\""));
         }},
    });
    EXPECT_TRUE(ok) << quiet.Text();
    close(s);
}

// The audio session the core's driver sets up is the delegate's: an
// interruption of it is the core's audio focus, lost then gained, each
// told once; the device list is the session's.
TEST_F(DelegateDevices, AudioSessionInterruptionIsTheCoresAudioFocus)
{
    LogCapture quiet;
    Start();
    ASSERT_TRUE(delegate->iosPhone());
    std::vector<std::string> devices;
    ios_phone_get_devices(
        [](void* list, const char* id, const char*, int, int, int) {
            static_cast<std::vector<std::string>*>(list)->push_back(id);
        },
        &devices);
    EXPECT_EQ(devices, (std::vector<std::string>{"Handset", "Handsfree"}));

    AudioSession& session = AudioSession::Shared();
    const char LOSS[] = "1 \"PHONE/AUDIO-FOCUS-LOSS\" \"1\"", GAIN[] = "1 \"PHONE/AUDIO-FOCUS-LOSS\" \"0\"";
    auto count = [&](const char* line) { return std::count(Posted().begin(), Posted().end(), line); };
    bool ok = Run({
        // The driver's set-up makes the shell the session's observer (on
        // the loop); it gains focus it never lost: nothing to tell.
        {[&] { EXPECT_EQ(ios_phone_setup_audio_session(160, 16000), 0); }, [&, passes = 0]() mutable { return ++passes > 2; },
         [&] { EXPECT_EQ(session.Current().category, AudioSession::CategoryPlayAndRecord); }},
        {[&] { session.PostInterruption(AudioInterruptionType::Began); }, [&] { return count(LOSS) == 1; },
         [&] { session.PostInterruption(AudioInterruptionType::Began); }},
        {[&] { session.PostInterruption(AudioInterruptionType::Ended); }, [&] { return count(GAIN) == 1; },
         [&] {
             EXPECT_EQ(count(LOSS), 1);
             EXPECT_TRUE(session.Current().active);
         }},
    });
    EXPECT_TRUE(ok) << quiet.Text();
}

// The call screen's ringtone is the tone list's file of that tag.
TEST_F(DelegateDevices, RingtoneOfATagIsItsFile)
{
    LogCapture quiet;
    mkdir((documents + "/Ringtones").c_str(), 0700);
    Touch(documents + "/Ringtones/Bell.wav");
    Touch(documents + "/Ringtones/Chime.wav");
    Start();
    EXPECT_EQ(delegate->tone_path_from_ident("1", false), documents + "/Ringtones/Chime.wav");
    EXPECT_EQ(delegate->tone_path_from_ident("", false), std::optional<std::string>("silent_ringtone.mp3"));
}

// While the headset button is wanted, the desktop's play/pause (a media
// key) toggles the hook.
TEST_F(DelegateDevices, PlayPauseOnTheMediaPlayerTogglesTheHook)
{
    DBusTestBus daemon;
    if (!daemon.ok()) GTEST_SKIP() << "dbus-daemon is not installed";
    if (access(GDBUS, X_OK) != 0) GTEST_SKIP() << "gdbus (libglib2.0-bin) is not installed";
    LogCapture quiet;
    Start();
    ASSERT_TRUE(delegate->deviceSensors());
    delegate->blocks.registerRemoteControl();
    ASSERT_TRUE(delegate->deviceSensors()->player().Registered());
    std::unique_ptr<Child> gdbus;
    auto press = [&] {
        gdbus.reset(new Child);
        EXPECT_TRUE(gdbus->Start({GDBUS, "call", "--session", "--dest", "org.mpris.MediaPlayer2.ordalis",
                                  "--object-path", "/org/mpris/MediaPlayer2", "--method",
                                  "org.mpris.MediaPlayer2.Player.PlayPause"}));
    };
    int presses = 0;
    bool ok = Run({
        // The name is taken on the loop: a press may come before it.
        {press,
         [&] {
             if (!gdbus->Ended()) return false;
             if (delegate->state.hookstateOffhook) return true;
             EXPECT_LT(++presses, 200) << gdbus->text;
             press();
             return presses >= 200;
         },
         [&] {
             EXPECT_TRUE(delegate->state.hookstateOffhook);
             EXPECT_TRUE(delegate->state.dtmfActive);
             press();
         }},
        {nullptr, [&] { return gdbus->Ended(); },
         [&] {
             EXPECT_FALSE(delegate->state.hookstateOffhook) << gdbus->text;
             std::vector<std::string> traces;
             for (const std::string& line : Posted())
                 if (line.find("onRemoteControl") != std::string::npos) traces.push_back(line);
             EXPECT_EQ(traces, (std::vector<std::string>{"0 \"onRemoteControl: OFFHOOK\"",
                                                         "0 \"onRemoteControl: ONHOOK\""}));
         }},
    });
    EXPECT_TRUE(ok) << quiet.Text();
}

// With the docking switch the core asked for, taking the phone from the
// charger while a call is presented takes it off hook.
TEST_F(DelegateDevices, UnpluggingDuringPresentationWithTheDockingSwitchTakesTheCallOffHook)
{
    DBusTestBus systemDaemon("DBUS_SYSTEM_BUS_ADDRESS");
    if (!systemDaemon.ok()) GTEST_SKIP() << "dbus-daemon is not installed";
    if (system("/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-dbus or python3-gi is not installed";
    Child upower;
    ASSERT_TRUE(
        upower.Start({PYTHON, testpaths::Source("/tests/shell/desktop_services_mock.py"), "upower", "1"}));
    LogCapture quiet;
    bool ready = false;
    for (int i = 0; i < 2000 && !(ready = upower.Has("ready")) && !upower.ended; i++) usleep(10000);
    ASSERT_TRUE(ready) << upower.text;
    Start();
    bool ok = Run({
        {[&] {
             PostProperty("ANDROID/DOCKING-SWITCHES-HOOK", "1");
             ios_call_presentation_start();
         },
         [&] {
             return delegate->state.docking_switches_hook && delegate->state.callPresentation &&
                    delegate->state.powerPlugged;
         },
         [&] {
             EXPECT_FALSE(delegate->state.hookstateOffhook);
             upower.Send("state 2");  // discharging: off the charger
         }},
        {nullptr, [&] { return !delegate->state.powerPlugged; },
         [&] { EXPECT_TRUE(delegate->state.hookstateOffhook); }},
    });
    EXPECT_TRUE(ok) << quiet.Text() << upower.text;
}

// In the program the core's "display on if charging" setting (from its
// configuration file) reaches the shell: while the charger is plugged the
// desktop's screen saver is inhibited.
TEST(DelegateDevicesProgram, DisplayStaysOnWhileChargingWhenTheCoreSaysSo)
{
    struct stat st;
    ASSERT_EQ(stat(PROGRAM, &st), 0) << PROGRAM << " is not built";
    DBusTestBus systemDaemon("DBUS_SYSTEM_BUS_ADDRESS");
    DBusTestBus sessionDaemon;
    if (!systemDaemon.ok() || !sessionDaemon.ok()) GTEST_SKIP() << "dbus-daemon is not installed";
    if (system("/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-dbus or python3-gi is not installed";
    Child upower, saver;
    ASSERT_TRUE(
        upower.Start({PYTHON, testpaths::Source("/tests/shell/desktop_services_mock.py"), "upower", "1"}));
    ASSERT_TRUE(saver.Start({PYTHON, testpaths::Source("/tests/shell/desktop_services_mock.py"), "screensaver"}));
    auto waitFor = [](Child& c, const char* text, int ms) {
        for (int waited = 0; waited < ms && !c.Has(text) && !c.Ended(); waited += 10) usleep(10000);
        return c.Has(text);
    };
    ASSERT_TRUE(waitFor(upower, "ready", 20000)) << upower.text;
    ASSERT_TRUE(waitFor(saver, "ready", 20000)) << saver.text;

    std::string documents = MakeDir("ordalis-devices-program");
    ASSERT_FALSE(documents.empty());
    FILE* f = fopen((documents + "/config.json").c_str(), "w");
    ASSERT_TRUE(f);
    fputs("{\"displayOnIfCharging\":{\"value\":\"Bright\"}}\n", f);
    fclose(f);
    std::string logPath = documents + "/out.log";
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t pid = wstest::Spawn({PROGRAM, "--documents=" + documents, "--http=" + std::to_string(testports::LoopbackPort()),
                               "--https=" + std::to_string(testports::LoopbackPort())},
                              log, log);
    close(log);
    ASSERT_GT(pid, 0);
    bool inhibited = waitFor(saver, "inhibit 1", 60000);
    EXPECT_TRUE(inhibited) << saver.text << wstest::ReadAll(documents + "/trace.txt");
    wstest::Stop(pid);
    wstest::Shell("rm -rf '" + documents + "'");
}

// The audio driver's microphone mute and route reports reach the calls on
// the call screen: each running call is muted and unmuted there, and a
// route change of a call is the core's to know.
TEST_F(DelegateDevices, MicrophoneMuteAndRouteOfTheDriverReachTheCallScreen)
{
    LogCapture quiet;
    const char ID[] = "5eed0000c0ffee00000000000000002a";
    Start(true);
    cx::CallScreen* screen = delegate->callScreenPlatform();
    ASSERT_TRUE(screen);
    delegate->formsCxReportNewIncomingCall(std::u16string(ID, ID + 32), u"201", u"Ann", std::nullopt, std::nullopt,
                                           2 | 4);
    screen->Take();
    std::vector<std::string> lines;
    auto shown = [&](const std::string& line) {
        return [&lines, screen, line] {
            for (std::string& l : screen->Take()) lines.push_back(l);
            return Contains(lines, line);
        };
    };
    const std::string route = std::string("36 \"") + ID + "\" \"Handsfree\"";
    bool ok = Run({
        {[] { ios_microphone_mute(1); }, shown(std::string("transaction muted ") + ID + " 1"), nullptr},
        {[] { ios_microphone_mute(0); }, shown(std::string("transaction muted ") + ID + " 0"), nullptr},
        {[&] { ios_audio_route_changed(ID, "Handsfree"); }, [&] { return Contains(Posted(), route); },
         [&] {
             EXPECT_TRUE(Contains(Posted(), "1 \"DSP/AUDIO-DEVICES-UPDATED\" \"\""));
             EXPECT_TRUE(delegate->state.speakerphoneEnabled);
         }},
    });
    EXPECT_TRUE(ok) << quiet.Text();
}
