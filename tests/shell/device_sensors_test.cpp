// The sensors against private buses: the headset button as a media player
// that `gdbus call` presses, the charger as a mock power service, the idle
// timer as a mock screen saver; proximity and orientation as the control
// socket reports them. What reaches the core is read from the ring.
#include "shell/device_sensors.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/ios_forms.h"
#include "bridge/ios_tables.h"
#include "shell/phone_ios_state.h"
#include "tests/shell/dbus_test_bus.h"
#include "tests/loop_thread.h"
#include "tests/runtime/loop_helpers.h"
#include "tests/test_paths.h"

namespace {

const char PYTHON[] = "/usr/bin/python3";
const char GDBUS[] = "/usr/bin/gdbus";
std::vector<std::string> coreCalls;

// The loop reaps every child (SIGCHLD); their exit codes, on the loop.
struct Reaper : IChildHandler {
    std::map<int, int> codes;
    void OnChildExit(int pid, int termSignal, int exitCode, bool) override
    {
        codes[pid] = termSignal ? 128 + termSignal : exitCode;
    }
};
Reaper reaper;

void record_core(ios_event* e)
{
    std::string line;
    if (e->last_handler == IOS_EVENT_TRC) {
        const char* s = e->get_string();
        line = std::string("trace ") + (s ? s : "nil");
    }
    else if (e->last_handler == IOS_EVENT_PROPERTY) {
        const char* n = e->get_string();
        std::string name = n ? n : "nil";
        const char* v = e->get_string();
        line = name + "=" + (v ? v : "nil");
    }
    else {
        line = "call " + std::to_string(e->last_handler);
    }
    coreCalls.push_back(line);
}

// A program with its stdin and stdout on pipes.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string buffered;
    bool Start(std::vector<std::string> args)
    {
        int a[2], b[2];
        if (pipe(a) != 0 || pipe(b) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(a[0], 0);
            dup2(b[1], 1);
            close(a[1]);
            close(b[0]);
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
        ASSERT_EQ(write(in, l.data(), l.size()), ssize_t(l.size()));
    }
    // Lines so far (reads what is there).
    std::string Output()
    {
        char buf[512];
        ssize_t n;
        while ((n = read(out, buf, sizeof(buf))) > 0) buffered.append(buf, size_t(n));
        return buffered;
    }
    bool Has(const std::string& text) { return Output().find(text) != std::string::npos; }
    // The exit code (-1 while running); on the loop.
    int Exited()
    {
        auto it = reaper.codes.find(pid);
        if (pid > 0 && it != reaper.codes.end()) {
            code = it->second;
            reaper.codes.erase(it);
            pid = -1;
        }
        return pid > 0 ? -1 : code;
    }
    ~Child()
    {
        if (in >= 0) close(in);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
    int code = -1;
};

struct User : USensors {
    bool active = true;
    std::vector<std::string> calls;
    bool SensorsApplicationActive() override { return active; }
    void SensorsBlankOutVideo(bool blank) override { calls.push_back(blank ? "blank 1" : "blank 0"); }
    void SensorsReconfigureVideo() override { calls.push_back("reconfigure"); }
    void SensorsPollReachability() override { calls.push_back("reachability"); }
    void SensorsExternalCallReachability() override { calls.push_back("external reachability"); }
    void SensorsUpdateTextZoom(double factor) override { calls.push_back("zoom " + std::to_string(factor)); }
};

}  // namespace

class DeviceSensorsTest : public ::testing::Test {
protected:
    // Asked before any loop reaps children.
    static void SetUpTestSuite() { pythonDbus = system("/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null") == 0; }
    static inline bool pythonDbus = false;

    void SetUp() override
    {
        coreCalls.clear();
        loop.reset(new testloop::LoopThread);
        iomux = loop->iomux;
        Do([&] { iomux->RegisterChildHandler(&reaper); });
        toCore = { coreSlots.get(), &coreWord, &coreAck };
        for (unsigned i = 0; i < IOS_EVENT_CALLS; i++) recording[i] = { record_core, ios_event_table[i].letters };
        core.reset(new ios_event(toCore));
        ASSERT_EQ(1, core->init(recording, IOS_EVENT_CALLS));
        // The ring's writer belongs to the loop's thread.
        Do([&] {
            writer.reset(new IosEventWriter(ios_event_table, IOS_EVENT_CALLS, toCore));
            forms.reset(new IOSForms(0, writer.get()));
            state.iomux = iomux;
            state.forms = forms.get();
        });
    }
    void TearDown() override
    {
        Do([&] {
            sensors.reset();
            delete sessionBus;
            delete systemBus;
            forms.reset();
            writer.reset();
        });
        Do([&] { iomux->UnregisterChildHandler(&reaper); });
        loop.reset();
    }
    void Do(const std::function<void()>& fn) { loop->Run(fn); }
    void Make()
    {
        Do([&] { sensors.reset(new DeviceSensors(state, &user, sessionBus, systemBus)); });
    }
    DBusBus* Open(DBusBus::Kind kind)
    {
        DBusBus* bus = nullptr;
        Do([&] { bus = DBusBus::Open(iomux, kind); });
        return bus;
    }
    std::vector<std::string> TakeCore()
    {
        std::vector<std::string> out;
        Do([&] {
            while (!core->empty()) core->run_one();
            out.swap(coreCalls);
        });
        return out;
    }
    std::vector<std::string> TakeUser()
    {
        std::vector<std::string> out;
        Do([&] { out.swap(user.calls); });
        return out;
    }
    bool RunUntil(const std::function<bool()>& pred, unsigned ms = 20000) { return loop->WaitFor(pred, ms); }
    void RunFor(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    // A value of the state, read on the loop.
    template <class T>
    T Read(const T& field)
    {
        T v{};
        Do([&] { v = field; });
        return v;
    }

    std::unique_ptr<testloop::LoopThread> loop;
    IIoMux* iomux = nullptr;
    std::unique_ptr<uint64_t[]> coreSlots{ new uint64_t[IOS_RING_SLOTS]() };
    std::atomic<uint32_t> coreWord{ 0 }, coreAck{ 0 };
    IosRingMemory toCore;
    std::unique_ptr<IosEventWriter> writer;
    tag_ios_event_handler recording[IOS_EVENT_CALLS + 1] = {};
    std::unique_ptr<ios_event> core;
    std::unique_ptr<IOSForms> forms;
    PhoneIosState state;
    User user;
    DBusBus* sessionBus = nullptr;
    DBusBus* systemBus = nullptr;
    std::unique_ptr<DeviceSensors> sensors;
};

// While registered, the player's PlayPause (as a desktop media key sends it)
// toggles the shell's hook; after unregistering nobody answers.
TEST_F(DeviceSensorsTest, PlayPauseTogglesTheHook)
{
    DBusTestBus daemon;
    if (!daemon.ok()) GTEST_SKIP() << "dbus-daemon is not installed";
    if (access(GDBUS, X_OK) != 0) GTEST_SKIP() << "gdbus (libglib2.0-bin) is not installed";
    LogCapture quiet;
    sessionBus = Open(DBusBus::Kind::Session);
    ASSERT_NE(sessionBus, nullptr);
    state.uiStarted = true;
    state.headsetEnabled = true;
    Make();
    Do([&] { sensors->registerRemoteControl_(); });
    ASSERT_TRUE(Read(state.remoteControlReceiverRegistered));
    auto press = [&] {
        Child gdbus;
        EXPECT_TRUE(
            gdbus.Start({ GDBUS, "call", "--session", "--dest", "org.mpris.MediaPlayer2.ordalis", "--object-path",
                          "/org/mpris/MediaPlayer2", "--method", "org.mpris.MediaPlayer2.Player.PlayPause" }));
        EXPECT_TRUE(RunUntil([&] { return gdbus.Exited() >= 0; }));
        return gdbus.code;
    };
    // The name is taken on the loop: the first press may come too early.
    for (int i = 0; i < 200 && !Read(state.hookstateOffhook); i++) press();
    ASSERT_TRUE(Read(state.hookstateOffhook)) << quiet.Text();
    EXPECT_TRUE(Read(state.headsetSwitched));
    EXPECT_TRUE(Read(state.dtmfActive));
    EXPECT_EQ(press(), 0);
    EXPECT_FALSE(Read(state.hookstateOffhook));
    EXPECT_FALSE(Read(state.headsetSwitched));
    EXPECT_FALSE(Read(state.dtmfActive));
    EXPECT_EQ(TakeCore(),
              (std::vector<std::string>{ "trace onRemoteControl: OFFHOOK", "trace onRemoteControl: ONHOOK" }));

    Do([&] { sensors->unregisterRemoteControl_(); });
    EXPECT_NE(press(), 0);
    EXPECT_FALSE(Read(state.hookstateOffhook));
}

// With the docking switch, taking the phone from the charger while a call
// is presented takes it off hook; putting it back puts it on hook; an
// unknown state changes nothing. The display stays on while charging when
// the forms property asks for it.
TEST_F(DeviceSensorsTest, DockingSwitchesTheHook)
{
    DBusTestBus systemDaemon("DBUS_SYSTEM_BUS_ADDRESS");
    DBusTestBus sessionDaemon;
    if (!systemDaemon.ok() || !sessionDaemon.ok()) GTEST_SKIP() << "dbus-daemon is not installed";
    if (!pythonDbus) GTEST_SKIP() << "python3-dbus or python3-gi is not installed";
    Child upower, saver;
    ASSERT_TRUE(
        upower.Start({ PYTHON, testpaths::Source("/tests/shell/desktop_services_mock.py"), "upower", "1" }));
    ASSERT_TRUE(
        saver.Start({ PYTHON, testpaths::Source("/tests/shell/desktop_services_mock.py"), "screensaver" }));
    ASSERT_TRUE(RunUntil([&] { return upower.Has("ready") && saver.Has("ready"); }));
    LogCapture quiet;
    systemBus = Open(DBusBus::Kind::System);
    sessionBus = Open(DBusBus::Kind::Session);
    ASSERT_TRUE(systemBus && sessionBus);
    Do([&] {
        state.docking_switches_hook = true;
        state.display_on_if_charging = 1;
        state.callPresentation = true;
    });
    Make();
    Do([&] { sensors->startBatteryMonitoring_(); });
    ASSERT_TRUE(RunUntil([&] { return state.powerPlugged; })) << quiet.Text();
    ASSERT_TRUE(RunUntil([&] { return saver.Has("inhibit 1"); })) << quiet.Text();
    EXPECT_FALSE(Read(state.hookstateOffhook));

    upower.Send("state 2");  // discharging: off the charger
    ASSERT_TRUE(RunUntil([&] { return !state.powerPlugged; }));
    EXPECT_TRUE(Read(state.hookstateOffhook));
    ASSERT_TRUE(RunUntil([&] { return saver.Has("uninhibit 1"); }));

    upower.Send("state 0");  // unknown: nothing
    ASSERT_TRUE(RunUntil([&] { return upower.Has("state 0"); }));
    RunFor(200);
    EXPECT_TRUE(Read(state.hookstateOffhook));
    EXPECT_FALSE(Read(state.powerPlugged));

    Do([&] { state.speakerphoneEnabled = true; });
    upower.Send("state 4");  // full: back on the charger
    ASSERT_TRUE(RunUntil([&] { return state.powerPlugged; }));
    EXPECT_FALSE(Read(state.hookstateOffhook));
    EXPECT_FALSE(Read(state.speakerphoneEnabled));
    EXPECT_FALSE(Read(state.dtmfActive));
    std::vector<std::string> expected
        = { "trace onPowerConnected", "trace onPowerDiscnnected", "trace onPowerDisconnected: OFFHOOK",
            "trace onPowerConnected", "trace onPowerConnected: ONHOOK" };
    EXPECT_EQ(TakeCore(), expected);

    // Not monitored any more: a change goes unheard.
    Do([&] { sensors->stopBatteryMonitoring_(); });
    upower.Send("state 2");
    ASSERT_TRUE(RunUntil([&] { return upower.Output().find("state 2") != upower.Output().rfind("state 2"); }));
    RunFor(200);
    EXPECT_TRUE(Read(state.powerPlugged));
}

// The idle timer holds the screen saver's inhibit while it is disabled, as
// video does for as long as it runs, and gives back that cookie afterwards.
TEST_F(DeviceSensorsTest, InhibitHeldWhileVideoRuns)
{
    DBusTestBus daemon;
    if (!daemon.ok()) GTEST_SKIP() << "dbus-daemon is not installed";
    if (!pythonDbus) GTEST_SKIP() << "python3-dbus or python3-gi is not installed";
    Child saver;
    ASSERT_TRUE(
        saver.Start({ PYTHON, testpaths::Source("/tests/shell/desktop_services_mock.py"), "screensaver" }));
    ASSERT_TRUE(RunUntil([&] { return saver.Has("ready"); }));
    LogCapture quiet;
    sessionBus = Open(DBusBus::Kind::Session);
    ASSERT_NE(sessionBus, nullptr);
    Make();
    IdleTimer& idle = sensors->idleTimer();
    Do([&] { idle.setIdleTimerDisabled(true); });  // video starts
    ASSERT_TRUE(RunUntil([&] { return idle.Held(); })) << quiet.Text();
    EXPECT_TRUE(saver.Has("inhibit 1"));
    RunFor(300);
    EXPECT_FALSE(saver.Has("uninhibit"));
    Do([&] { idle.setIdleTimerDisabled(false); });  // video ends
    ASSERT_TRUE(RunUntil([&] { return saver.Has("uninhibit 1"); }));

    // Enabled again before the screen saver answered: the late cookie is
    // given back at once.
    Do([&] {
        idle.setIdleTimerDisabled(true);
        idle.setIdleTimerDisabled(false);
    });
    ASSERT_TRUE(RunUntil([&] { return saver.Has("uninhibit 2"); }));
    EXPECT_FALSE(Read(idle.Held()));
}

// Near during a speakerphone call: the core hears it, the speakerphone
// bookkeeping follows, the front cameras blank only after 2 s of nearness,
// and come back when the phone is taken away. Landscape stops the sensor.
TEST_F(DeviceSensorsTest, ProximityBlanksFrontCamerasAfterTwoSeconds)
{
    LogCapture quiet;
    Make();
    Do([&] {
        state.hookstateOffhook = true;
        state.speakerphoneEnabled = true;
        state.speakerphoneSwitched = true;
        sensors->startOrientationMonitoring_();
        sensors->updateProximitySensor_();
    });
    ASSERT_TRUE(Read(state.proximitySensorOn));

    // Near for less than 2 s.
    Do([&] { sensors->SetProximity(true); });
    EXPECT_FALSE(Read(state.speakerphoneSwitched));
    RunFor(500);
    Do([&] { sensors->SetProximity(false); });
    EXPECT_TRUE(Read(state.speakerphoneSwitched));
    EXPECT_FALSE(Read(state.camerasBlanked));
    std::vector<std::string> expected
        = { "trace proximityStateChange: OFFHOOK", "DSP/EARPIECE-PROXIMITY=1", "PHONE/STOP_FEED_CONTAINERS=1",
            "DSP/EARPIECE-PROXIMITY=0", "PHONE/STOP_FEED_CONTAINERS=0" };
    EXPECT_EQ(TakeCore(), expected);
    EXPECT_EQ(TakeUser(), (std::vector<std::string>{ "blank 1", "blank 0" }));

    // Near for longer.
    auto start = std::chrono::steady_clock::now();
    Do([&] { sensors->SetProximity(true); });
    ASSERT_TRUE(RunUntil([&] { return state.camerasBlanked; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1995));
    Do([&] { sensors->SetProximity(false); });
    EXPECT_FALSE(Read(state.camerasBlanked));
    EXPECT_EQ(TakeUser(), (std::vector<std::string>{ "blank 1", "reconfigure", "blank 0", "reconfigure" }));
    TakeCore();

    // Landscape during an earpiece call stops the sensor.
    Do([&] {
        state.speakerphoneEnabled = false;
        sensors->SetOrientation(DeviceSensors::LandscapeLeft);
    });
    EXPECT_FALSE(Read(state.proximitySensorOn));
    EXPECT_EQ(TakeCore(), (std::vector<std::string>{ "DSP/EARPIECE-PROXIMITY=0", "PHONE/STOP_FEED_CONTAINERS=0" }));
    Do([&] { sensors->SetProximity(true); });  // not monitored: nothing
    EXPECT_TRUE(TakeCore().empty());
}

TEST_F(DeviceSensorsTest, CellularCallsPollingAndTextSize)
{
    LogCapture quiet;
    Make();
    struct Case {
        DeviceSensors::ExternalCall call;
        const char* posted;
    } cases[] = {
        { DeviceSensors::CallIncoming, "PHONE/EXTERNAL-CALL-RINGING=" },
        { DeviceSensors::CallDialing, "PHONE/EXTERNAL-CALL-OFFHOOK=" },
        { DeviceSensors::CallConnected, "PHONE/EXTERNAL-CALL-OFFHOOK=" },
        { DeviceSensors::CallDisconnected, "PHONE/EXTERNAL-CALL-IDLE=" },
    };
    for (const Case& c : cases) {
        Do([&] { sensors->forms_event_external_call_(c.call); });
        EXPECT_EQ(TakeCore(), std::vector<std::string>{ c.posted });
    }
    EXPECT_EQ(TakeUser().size(), 4u);

    // The first poll tells the core a headset can be plugged; later polls
    // only follow the external devices; one poll a second.
    Do([&] { sensors->startPolling(); });
    EXPECT_TRUE(Read(state.headsetPresent));
    EXPECT_FALSE(Read(state.headsetEnabled));
    ASSERT_TRUE(RunUntil([&] { return user.calls.size() == 2; }));
    Do([&] { sensors->stopPolling(); });
    RunFor(1300);
    EXPECT_EQ(TakeCore(), std::vector<std::string>{ "DSP/HEADSET-PLUGGED=1" });
    EXPECT_EQ(TakeUser(), (std::vector<std::string>{ "reachability", "reachability" }));

    Do([&] {
        state.content_size_category = 6;
        sensors->didChangePreferredContentSize();
    });
    EXPECT_EQ(Read(state.content_size_category), 3);
    EXPECT_EQ(TakeUser(), std::vector<std::string>{ "zoom 1.000000" });
}
