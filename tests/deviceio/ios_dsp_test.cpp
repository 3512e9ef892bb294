// The platform audio driver and its audio unit engine over the file device:
// the route state the shell is told, device visibility, the unit's life
// (delayed off, watchdog, interruptions, the call screen, close) and the
// samples that move through the rings.
#include "deviceio/ios_dsp.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "tests/deviceio/device_test_support.h"
#include "tests/deviceio/shell_recorder.h"

namespace {

using Clock = std::chrono::steady_clock;

struct LoudLog : TestLog {
    LoudLog() { logFlags = LOG_DEVICE_IO; }
};

struct PhoneUser : UAudioPhone {
    void AudioExec(IAudioPhone* phone, unsigned samples) override
    {
        execs++;
        const int16* rec = phone->GetRecordBuffer();
        records.insert(records.end(), rec, rec + samples);
        int16* play = phone->GetPlayBuffer();
        for (unsigned i = 0; i < samples; i++) play[i] = counting ? int16(execs) : playValue;
        if (stallOnce) {
            stallOnce = false;
            stalledAt = execs;
            std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
        }
    }
    void AudioDeviceList(void* c) override { lists.push_back(c); }
    void AudioRouteChanged(const char*) override {}
    void HookKeyReceived(const char* id, int key) override { hooks.push_back(std::string(id) + " " + std::to_string(key)); }
    void HookDeviceMsg(const char*, const char*) override {}
    void CloseAudioPhoneComplete() override { closed = true; }
    unsigned execs = 0;
    std::vector<int16> records;
    int16 playValue = 0;
    bool counting = false;   // each frame plays its own number
    bool stallOnce = false;
    unsigned stallMs = 100;
    unsigned stalledAt = 0;
    std::vector<void*> lists;
    std::vector<std::string> hooks;
    bool closed = false;
};

// A unit without a thread of its own: the test runs its slices on the loop,
// between two runs of the driver's process timer, so which of the device's
// captures and plays fall between two runs is the test's choice and no
// clock's. Each captured sample carries its number (1 to CAPTURE_CYCLE).
class SteppedUnit : public AudioUnitSetup {
public:
    static constexpr unsigned CAPTURE_CYCLE = 30000;
    SteppedUnit() : AudioUnitSetup(0) {}
    ~SteppedUnit() override
    {
        SteppedUnit* self = this;
        running.compare_exchange_strong(self, nullptr);
    }
    int Initialize() override { return 0; }
    int Start() override
    {
        running.store(this, std::memory_order_release);
        return 0;
    }
    int Stop() override
    {
        SteppedUnit* self = this;
        running.compare_exchange_strong(self, nullptr);
        return 0;
    }
    int Uninitialize() override { return 0; }
    int RenderInput(int32* samples, unsigned frames) override
    {
        for (unsigned i = 0; i < frames; i++) {
            samples[i] = int32(captured % CAPTURE_CYCLE + 1) * 512;
            captured++;
        }
        return 0;
    }
    // The device's capture ("I") and play ("R") of one slice each, in the
    // order given; what is played is appended to played.
    void Slices(const std::string& order, unsigned slice, std::vector<int16>* played)
    {
        std::vector<int32> buffer(slice);
        for (char c : order) {
            if (c == 'I') {
                input(inputRef, slice);
                continue;
            }
            render(renderRef, buffer.data(), slice);
            for (int32 v : buffer) played->push_back(int16(v >> 9));
        }
    }
    static std::atomic<SteppedUnit*> running;

private:
    unsigned captured = 0;
};

std::atomic<SteppedUnit*> SteppedUnit::running{nullptr};

std::string write_wav(const std::vector<int16>& samples)
{
    char tmpl[] = "/tmp/ordalis-in-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    FILE* f = fopen(tmpl, "wb");
    auto u32 = [&](uint32 v) { fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16 v) { fwrite(&v, 2, 1, f); };
    fwrite("RIFF", 1, 4, f);
    u32(36 + uint32(samples.size()) * 2);
    fwrite("WAVEfmt ", 1, 8, f);
    u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
    fwrite("data", 1, 4, f);
    u32(uint32(samples.size()) * 2);
    fwrite(samples.data(), 2, samples.size(), f);
    fclose(f);
    return tmpl;
}

// Script's steps on one loop run, logging into the test's capture.
class Runner : public IIoMainLoopExtension, public UTimer {
public:
    explicit Runner(IIoMux* iomux) : iomux(iomux), ticker(iomux, this) {}
    bool Run(std::vector<Step> list, unsigned timeoutMs)
    {
        steps = std::move(list);
        TimerFn deadline([&](ITimer*) { iomux->OnShutdown(); });
        ITimer timer(iomux, &deadline);
        timer.Start(timeoutMs);
        ticker.Start(5);
        iomux->SetMainLoopExtension(this);
        iomux->Run();
        iomux->SetMainLoopExtension(nullptr);
        timer.Cancel();
        ticker.Cancel();
        return index == steps.size();
    }
    void MainLoopHook(int) override
    {
        if (finished) return;
        while (index < steps.size()) {
            if (!started) {
                started = true;
                if (steps[index].action) steps[index].action();
            }
            if (steps[index].until && !steps[index].until()) return;
            index++;
            started = false;
        }
        finished = true;
        iomux->OnShutdown();
    }
    void TimerOnTimeout(ITimer*) override { ticker.Start(5); }

private:
    IIoMux* iomux;
    ITimer ticker;
    std::vector<Step> steps;
    size_t index = 0;
    bool started = false, finished = false;
};

class DspTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FileDeviceConfig c;
        Configure(c);
        iomux = IIoMux::Create(true, 0);
    }
    void Configure(FileDeviceConfig c) { file_device_configure(c); }
    void Create()
    {
        dsp = static_cast<ios_dsp*>(IAudioPhone::Create(iomux, &log, 160));
        dsp->Initialize(&user);
        shell.Take();
    }
    void TearDown() override
    {
        if (dsp) {
            if (!user.closed) dsp->Close();
            delete dsp;
        }
        delete iomux;
        EXPECT_EQ(file_device_units_alive(), 0u);
        for (auto& f : files) unlink(f.c_str());
    }
    // A step that waits ms after it began.
    Step Wait(unsigned ms)
    {
        auto start = std::make_shared<Clock::time_point>();
        return {[start] { *start = Clock::now(); },
                [start, ms] { return Clock::now() - *start >= std::chrono::milliseconds(ms); }};
    }
    bool Run(std::vector<Step> steps, unsigned timeoutMs = 30000)
    {
        Runner runner(iomux);
        return runner.Run(std::move(steps), timeoutMs);
    }

    LogCapture quiet;
    ShellRecorder shell;
    LoudLog log;
    IIoMux* iomux = nullptr;
    ios_dsp* dsp = nullptr;
    PhoneUser user;
    std::vector<std::string> files;
};

}  // namespace

// What the shell is told for each change of route, in order.
TEST_F(DspTest, Routes)
{
    Create();
    struct {
        std::function<void()> action;
        std::vector<std::string> calls;
    } cases[] = {
        {[&] { dsp->StartDevice("Handset", 2, 16000, 16000); }, {"handset start", "route Default"}},
        {[&] { dsp->StartDevice("Handsfree", 2, 16000, 16000); }, {"speaker start", "route Handsfree"}},
        {[&] { dsp->dsp_earpiece_proximity(true); }, {"handset start", "route Handset"}},
        {[&] { dsp->dsp_earpiece_proximity(false); }, {"speaker start", "route Handsfree"}},
        {[&] { dsp->StartDevice("Handset", 2, 16000, 16000); }, {"handset start", "route Handset"}},
        {[&] { dsp->SetRinging(true); }, {"presentation start"}},
        {[&] { dsp->SetRinging(false); }, {"route Handset"}},
    };
    for (auto& c : cases) {
        c.action();
        auto calls = shell.Take();
        calls.erase(std::remove(calls.begin(), calls.end(), "session start"), calls.end());
        EXPECT_EQ(calls, c.calls) << (c.calls.empty() ? "" : c.calls.back());
    }
}

TEST_F(DspTest, PresentationFromIdle)
{
    Create();
    dsp->SetRinging(true);
    dsp->SetRinging(true);
    dsp->SetRinging(false);
    EXPECT_EQ(shell.Take(), std::vector<std::string>({"presentation start", "presentation end", "route "}));
}

// Headsets stay hidden until plugged; the hook key names the headset.
TEST_F(DspTest, HeadsetVisibilityAndHook)
{
    shell.routes.push_back({"Headset", "Headset", 0, 1, 1});
    Create();
    dsp->dsp_headset_hook();
    EXPECT_EQ(user.hooks, std::vector<std::string>({"Headset 129"}));
    EXPECT_EQ(dsp->GetDeviceCount(), 2u);
    dsp->dsp_headset_plugged(true);
    ASSERT_TRUE(Run({{nullptr, [&] { return user.lists.size() == 1; }}}));
    EXPECT_EQ(user.lists[0], nullptr);
    EXPECT_EQ(dsp->GetDeviceCount(), 3u);
    EXPECT_STREQ(dsp->GetDeviceName(2), "Headset");
    EXPECT_EQ(dsp->GetDeviceType(2), 2);
    EXPECT_EQ(dsp->GetDeviceCapabilities(2), 0x17u);
    EXPECT_STREQ(dsp->GetDeviceDisplayName(1), "Handsfree");

    shell.routes.pop_back();
    dsp->dsp_audio_devices_updated();
    user.hooks.clear();
    dsp->dsp_headset_hook();
    EXPECT_TRUE(user.hooks.empty());
}

// A restart within the second keeps the unit; otherwise it goes and the
// device id is forgotten.
TEST_F(DspTest, DelayedOff)
{
    Create();
    unsigned before = file_device_units_created();
    ASSERT_TRUE(Run({
        {[&] { dsp->StartDevice("Handset", 2, 16000, 16000); }, [&] { return user.execs > 5; }},
        {[&] { dsp->StopDevice("Handset"); }, nullptr},
        Wait(300),
        {[&] { dsp->StartDevice("Handset", 2, 16000, 16000); }, nullptr},
        Wait(1300),
        {[&] {
             EXPECT_EQ(file_device_units_created(), before + 1);
             EXPECT_EQ(file_device_units_alive(), 1u);
             shell.Take();
             dsp->StopDevice("Handset");
         },
         [&] { return file_device_units_alive() == 0; }},
    }));
    auto calls = shell.Take();
    EXPECT_EQ(calls, std::vector<std::string>({"handset end", "route ", "session end"}));
}

// The unit runs exactly while a device is started: after the last stop it
// goes within the delayed off, whatever rings or covers the earpiece in
// that second (a call offered and given up at once, in either order with
// the stop), and comes back for the next start.
TEST_F(DspTest, NoUnitRunsAfterTheLastStopWhateverComesInItsSecond)
{
    enum class Order { StopThenRing, RingThenStop, StopThenRingThenCover };
    struct Case {
        Order order;
        unsigned gapMs;  // from the first event to the second
    };
    std::vector<Case> cases;
    for (Order o : { Order::StopThenRing, Order::RingThenStop, Order::StopThenRingThenCover })
        for (unsigned gap : { 200u, 500u, 800u, 1500u }) cases.push_back({ o, gap });
    for (const Case& c : cases) {
        const std::string name = std::string(c.order == Order::StopThenRing   ? "stop, then a call rings"
                                             : c.order == Order::RingThenStop ? "a call rings, then stop"
                                                                              : "stop, then ringing and the earpiece") +
                                 " " + std::to_string(c.gapMs) + " ms later";
        // A loop runs once: each case has a driver of its own.
        if (dsp) {
            dsp->Close();
            delete dsp;
            dsp = nullptr;
            delete iomux;
            iomux = IIoMux::Create(true, 0);
            user.closed = false;
        }
        Create();
        auto stop = [&] { dsp->StopDevice("Handset"); };
        auto ring = [&] {
            dsp->SetRinging(true);
            if (c.order == Order::StopThenRingThenCover) dsp->dsp_earpiece_proximity(true);
        };
        auto giveUp = [&] {
            dsp->SetRinging(false);
            if (c.order == Order::StopThenRingThenCover) dsp->dsp_earpiece_proximity(false);
        };
        const bool ringFirst = c.order == Order::RingThenStop;
        std::string failed = "the unit did not start";
        unsigned execs = 0;
        Run(
            {
                { [&] { dsp->StartDevice("Handset", 2, 16000, 16000); },
                  [&] { return file_device_units_alive() == 1 && user.execs > 3; } },
                { [&] {
                     failed = "the unit still runs with no device started";
                     if (ringFirst) ring();
                     else stop();
                 },
                  nullptr },
                Wait(c.gapMs),
                { [&] {
                     if (ringFirst) stop();
                     else ring();
                 },
                  nullptr },
                // The offered call is given up as soon as it rings.
                { giveUp, nullptr },
                { nullptr, [&] { return file_device_units_alive() == 0; } },
                // The next call's start brings the unit back.
                { [&] {
                     failed = "the next start did not run the unit";
                     execs = user.execs;
                     dsp->StartDevice("Handset", 2, 16000, 16000);
                 },
                  [&] { return file_device_units_alive() == 1 && user.execs > execs + 3; } },
                { [&] {
                     failed = "the unit still runs after the next stop";
                     stop();
                 },
                  [&] { return file_device_units_alive() == 0; } },
                { [&] { failed.clear(); }, nullptr },
            },
            // The delayed off is one second, twice; the rest is margin.
            c.gapMs + 12000);
        EXPECT_EQ(failed, "") << name;
    }
}

// Slices of 1200 frames: the first 240 are rendered and dropped, the last
// 960 reach the ring, and the loop gets them in frames of 320.
TEST_F(DspTest, LongSlices)
{
    std::vector<int16> in(16000 * 2);
    for (size_t i = 0; i < in.size(); i++) in[i] = int16(int(i % 20000) - 10000);
    FileDeviceConfig c;
    c.input = write_wav(in);
    c.slice = 1200;
    files.push_back(c.input);
    Configure(c);
    Create();
    ASSERT_TRUE(Run({{[&] { dsp->StartDevice("Handset", 2, 16000, 16000); }, [&] { return user.records.size() >= 1920; }}}));
    // Where the records begin depends on when the first slice came; it must
    // be the 241st sample of a slice, and the following slices likewise.
    size_t start = 0;
    while (start < in.size() && in[start] != user.records[0]) start++;
    ASSERT_EQ(start % 1200, 240u);
    for (size_t k = 0; k < 2; k++)
        for (size_t i = 0; i < 960; i++)
            ASSERT_EQ(user.records[k * 960 + i], in[start + k * 1200 + i]) << k << " " << i;
}

// Played samples leave doubled; a 100 ms stall of the loop is cut back.
TEST_F(DspTest, PlaybackGainAndAdjust)
{
    FileDeviceConfig c;
    char tmpl[] = "/tmp/ordalis-out-XXXXXX";
    close(mkstemp(tmpl));
    c.output = tmpl;
    files.push_back(c.output);
    Configure(c);
    Create();
    user.playValue = 1000;
    ASSERT_TRUE(Run({
        {[&] { dsp->StartDevice("Handset", 2, 16000, 16000); }, [&] { return user.execs > 10; }},
        {[&] { user.stallOnce = true; }, [&] { return quiet.Has("AUDIO adjust"); }},
        {[&] { dsp->Close(); }, [&] { return user.closed; }},
    }));
    FILE* f = fopen(c.output.c_str(), "rb");
    ASSERT_TRUE(f);
    std::vector<int16> out(200000);
    fseek(f, 44, SEEK_SET);
    out.resize(fread(out.data(), 2, out.size(), f));
    fclose(f);
    ASSERT_GT(out.size(), 3200u);
    EXPECT_GT(std::count(out.begin(), out.end(), int16(2000)), long(out.size() / 2));
    EXPECT_EQ(std::count(out.begin(), out.end(), int16(2000)) + std::count(out.begin(), out.end(), int16(0)),
              long(out.size()));
}

// A loop that stalls for longer than the played latency (but less than the
// ring's 280 ms) lets the render side run past what was written: it plays
// silence there, never the frames it played a ring's length before. Each
// frame plays its own number, so an old frame heard again shows as a number
// lower than one already heard.
TEST_F(DspTest, StalledLoopPlaysNoOldFramesAgain)
{
    FileDeviceConfig c;
    char tmpl[] = "/tmp/ordalis-out-XXXXXX";
    close(mkstemp(tmpl));
    c.output = tmpl;
    files.push_back(c.output);
    Configure(c);
    Create();
    user.counting = true;
    user.stallMs = 180;
    ASSERT_TRUE(Run({
        {[&] { dsp->StartDevice("Handset", 2, 16000, 16000); }, [&] { return user.execs > 20; }},
        {[&] { user.stallOnce = true; }, [&] { return user.stalledAt && user.execs > user.stalledAt + 20; }},
        {[&] { dsp->Close(); }, [&] { return user.closed; }},
    }));
    FILE* f = fopen(c.output.c_str(), "rb");
    ASSERT_TRUE(f);
    std::vector<int16> out(400000);
    fseek(f, 44, SEEK_SET);
    out.resize(fread(out.data(), 2, out.size(), f));
    fclose(f);
    int16 heard = 0;
    size_t at = 0;
    for (size_t i = 0; i < out.size(); i++) {
        if (out[i] == 0) continue;
        ASSERT_GE(out[i], heard) << "frame " << out[i] / 2 << " played again at sample " << i << " after frame "
                                 << heard / 2 << " (sample " << at << ")";
        heard = out[i];
        at = i;
    }
    // The frames after the stall were heard.
    EXPECT_GT(heard / 2, int(user.stalledAt) + 10);
}

// A unit whose callbacks never run is rebuilt after 500 ms.
TEST_F(DspTest, Watchdog)
{
    FileDeviceConfig c;
    c.stopped = true;
    Configure(c);
    Create();
    unsigned before = file_device_units_created();
    ASSERT_TRUE(Run({{[&] { dsp->StartDevice("Handset", 2, 16000, 16000); },
                      [&] { return file_device_units_created() >= before + 2; }}}));
    EXPECT_TRUE(quiet.Has("AUDIO audio start watchdog triggered"));
}

// Interruptions and forced updates arrive through the event word from
// another thread; a paused unit's forced update does not wait for the
// render side.
TEST_F(DspTest, InterruptionAndForcedUpdate)
{
    Create();
    std::thread other;
    ASSERT_TRUE(Run({
        {[&] { dsp->StartDevice("Handset", 2, 16000, 16000); }, [&] { return user.execs > 5; }},
        {[&] { other = std::thread([] { ios_event_word_interruption(0); }); }, nullptr},
        Wait(100),
        {[&] {
             other.join();
             other = std::thread([] { ios_main_request_update_dsp(); });
         },
         [&] { return quiet.Has("update_dsp AudioOutputUnitStop"); }},
    }));
    other.join();
    EXPECT_TRUE(quiet.Has("AUDIO update_dsp AudioOutputUnitStop 0")) << quiet.Text();
    EXPECT_FALSE(quiet.Has("update_dsp AudioComponentInstanceDispose")) << "the same unit restarts";
}

// The call screen: activation runs the unit with no device started;
// deactivation returns within 100 ms and the unit stops.
TEST_F(DspTest, CallScreen)
{
    Create();
    std::thread screen;
    Clock::duration took{};
    ASSERT_TRUE(Run({
        {[&] { screen = std::thread([] { ios_dsp::dsp_audio_session_activated(1); }); },
         [&] { return file_device_units_alive() == 1; }},
        {[&] {
             screen.join();
             screen = std::thread([&] {
                 auto t0 = Clock::now();
                 ios_dsp::dsp_audio_session_activated(0);
                 took = Clock::now() - t0;
             });
         },
         [&] { return file_device_units_alive() == 0; }},
    }));
    screen.join();
    // At most 20 waits of 5 ms; the margin is for a loaded machine.
    EXPECT_LT(took, std::chrono::milliseconds(500));
}

// Close during the delayed off runs the unit down before it completes.
TEST_F(DspTest, CloseDuringDelayedOff)
{
    Create();
    ASSERT_TRUE(Run({
        {[&] { dsp->StartDevice("Handset", 2, 16000, 16000); }, [&] { return user.execs > 3; }},
        {[&] {
             dsp->StopDevice("Handset");
             dsp->Close();
         },
         [&] { return user.closed; }},
    }));
    EXPECT_EQ(file_device_units_alive(), 0u);
    EXPECT_EQ(shell.Take().back(), "session end");
}

// Starts, stops and reconfigurations in quick succession, with callbacks
// running throughout: clean under the sanitizers.
TEST_F(DspTest, StartStopReconfigureStress)
{
    Create();
    unsigned round = 0;
    std::vector<Step> steps;
    for (unsigned i = 0; i < 30; i++) {
        steps.push_back({[&, i] {
                             round++;
                             unsigned rate = (i % 3 == 0) ? 8000 : 16000;
                             dsp->StartDevice(i % 2 ? "Handsfree" : "Handset", 2, rate, 16000);
                             if (i % 5 == 4) dsp->update_dsp_forced();
                             if (i % 7 == 6) ios_main_request_update_dsp();
                         },
                         nullptr});
        steps.push_back(Wait(i % 4 * 10));
    }
    steps.push_back({[&] { dsp->Close(); }, [&] { return user.closed; }});
    ASSERT_TRUE(Run(std::move(steps)));
    EXPECT_EQ(round, 30u);
}

// Cards coming and going in the sound folder: only a change of the cards
// that capture is a change of the routes, and while one exists a headset
// counts as plugged, so the cards show as input-port routes.
TEST_F(DspTest, CardHotPlug)
{
    struct Folder {
        std::string path;
        Folder()
        {
            char tmpl[] = "/tmp/ordalis-snd-XXXXXX";
            path = mkdtemp(tmpl);
            linux_audio_set_sound_folder(path.c_str());
        }
        ~Folder()
        {
            linux_audio_set_sound_folder(nullptr);
            std::system(("rm -rf " + path).c_str());
        }
    } snd;
    const std::string& folder = snd.path;
    auto touch = [&](const char* node) { close(open((folder + "/" + node).c_str(), O_CREAT | O_WRONLY, 0600)); };
    auto remove = [&](const char* node) { unlink((folder + "/" + node).c_str()); };
    auto ids = [&] {
        std::string s;
        for (unsigned i = 0; i < dsp->GetDeviceCount(); i++) s += std::string(s.empty() ? "" : " ") + dsp->GetDeviceName(i);
        return s;
    };
    touch("controlC0");
    touch("pcmC0D0c");
    touch("pcmC0D0p");
    shell.table.phone_get_devices = ios_shell_linux()->phone_get_devices;
    shell.table.phone_set_devices_changed_handler = ios_shell_linux()->phone_set_devices_changed_handler;
    Create();
    struct {
        std::function<void()> noRoute;    // first, and given time to be seen
        std::function<void()> change;
        std::string routes;
    } cases[] = {
        {nullptr, nullptr, "Handset Handsfree hw:0"},    // present at the start
        {[&] {
             touch("controlC3");
             touch("pcmC3D0p");
         },
         [&] {
             touch("pcmC3D0c");
             touch("pcmC3D1c");
         },
         "Handset Handsfree hw:0 hw:3"},
        {nullptr, [&] { remove("pcmC0D0c"); }, "Handset Handsfree hw:3"},
        {[&] { remove("pcmC3D1c"); }, [&] { remove("pcmC3D0c"); }, "Handset Handsfree"},
        {nullptr, [&] { touch("pcmC1D0c"); }, "Handset Handsfree hw:1"},
    };
    std::vector<Step> steps;
    size_t lists = 0;
    for (auto& c : cases) {
        if (c.noRoute) {
            steps.push_back({c.noRoute, nullptr});
            steps.push_back(Wait(100));
        }
        lists++;
        steps.push_back({c.change, [&, lists] { return user.lists.size() >= lists; }});
        steps.push_back({[&, lists] {
                             EXPECT_EQ(user.lists.size(), lists) << c.routes;
                             EXPECT_EQ(user.lists.back(), nullptr);
                             EXPECT_EQ(ids(), c.routes);
                         },
                         nullptr});
    }
    ASSERT_TRUE(Run(std::move(steps)));
}

// The device's slices between two runs of the process timer, as a table: a
// loop that runs late, a device that catches up after a stall in one burst,
// a run of the loop between a slice's capture and its play. Each frame
// plays its own number: every frame written must be played whole, once, in
// order; silence once the first frame is heard only where the device played
// more than had been written (the loop had not run); and every captured
// sample delivered except those the capture ring (1920 samples) could not
// hold. A row is one run of the driver: a start-up of steady slices, the
// row's steps, then steady slices again.
TEST_F(DspTest, DeviceSlicesBetweenRunsOfTheLoop)
{
    struct Row {
        const char* name;
        unsigned rate;
        std::vector<std::string> steps;   // the slices before each run of the loop
        unsigned silence;                 // samples played silent once sound began
        unsigned captureLost;             // captured samples never delivered
    };
    const std::string IR = "IR";
    auto times = [](const std::string& s, unsigned n) {
        std::string r;
        while (n--) r += s;
        return r;
    };
    const Row rows[] = {
        {"steady", 16000, {}, 0, 0},
        {"loop 20 ms late", 16000, {times(IR, 2)}, 0, 0},
        {"loop 80 ms late", 16000, {times(IR, 5)}, 0, 0},
        {"loop late twice", 16000, {times(IR, 4), IR, times(IR, 5)}, 0, 0},
        // Slices of 20 ms against a latency of 100 ms: the sixth plays a
        // slice the loop had no chance to write.
        {"device catches up 120 ms", 16000, {times(IR, 6)}, 320, 0},
        {"device catches up 140 ms", 16000, {times(IR, 7)}, 640, 320},
        {"capture before play", 16000, {"I", "RI", "RI", "RIR"}, 0, 0},
        // After catching up the latency is the whole bound.
        {"device catches up 120 ms, then captures before play", 16000, {times(IR, 6), "I", "RI", "RIR"}, 320, 0},
        {"capture before play, loop late", 16000, {"I", times("RI", 4), "RIR"}, 0, 0},
        {"8 kHz loop 80 ms late", 8000, {times(IR, 5)}, 0, 0},
        {"8 kHz device catches up 120 ms", 8000, {times(IR, 6)}, 160, 0},
        {"8 kHz capture before play", 8000, {"I", "RI", "RIR"}, 0, 0},
        {"8 kHz device catches up 120 ms, then captures before play", 8000, {times(IR, 6), "I", "RIR"}, 160, 0},
    };
    const unsigned STEADY = 8;
    const auto LEFT_BEHIND = std::chrono::seconds(2);
    auto* shellTable = &shell.table;
    shellTable->audio_unit_new = []() -> IAudioUnit* { return new SteppedUnit(); };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A loop that has been shut down stays so: each row has its own.
        delete iomux;
        iomux = IIoMux::Create(true, 0);
        Create();
        user = PhoneUser();
        user.counting = true;
        const unsigned slice = row.rate / 8000 * 160;
        std::vector<int16> played;
        std::vector<std::string> script(STEADY, IR);
        script.insert(script.end(), row.steps.begin(), row.steps.end());
        script.insert(script.end(), STEADY, IR);
        std::vector<Step> steps = {
            {[&] { dsp->StartDevice("Handset", 2, row.rate, row.rate); },
             [] { return SteppedUnit::running.load(std::memory_order_acquire) != nullptr; }},
        };
        unsigned deliverable = 0;
        for (const std::string& order : script) {
            // The step ends once the driver has delivered the step's frames
            // that the capture ring could hold, which it does in one run; a
            // driver that leaves frames behind is given LEFT_BEHIND before
            // the next step (long enough that a loaded loop has run).
            struct Begun {
                Clock::time_point at;
                unsigned execs;
            };
            auto begun = std::make_shared<Begun>();
            const unsigned inputs = unsigned(std::count(order.begin(), order.end(), 'I'));
            const unsigned frames = std::min(inputs, ios_dsp::CAPTURE_RING / slice);
            deliverable += frames;
            steps.push_back({[&, begun, order] {
                                 *begun = {Clock::now(), user.execs};
                                 SteppedUnit::running.load(std::memory_order_acquire)->Slices(order, slice, &played);
                             },
                             [&, begun, frames] {
                                 return user.execs >= begun->execs + frames || Clock::now() - begun->at > LEFT_BEHIND;
                             }});
        }
        steps.push_back({[&] { dsp->Close(); }, [&] { return user.closed; }});
        ASSERT_TRUE(Run(steps));
        delete dsp;
        dsp = nullptr;

        // Frame n plays as 2n (the driver's gain of 2).
        size_t first = 0, last = played.size();
        while (first < played.size() && played[first] == 0) first++;
        while (last > first && played[last - 1] == 0) last--;
        ASSERT_LT(first, played.size()) << "nothing heard";
        EXPECT_EQ(played[first], 2) << "the first frame heard";
        std::vector<unsigned> perFrame(user.execs + 1);
        unsigned silent = 0;
        int16 heard = 0;
        for (size_t i = first; i < last; i++) {
            if (played[i] == 0) {
                silent++;
                continue;
            }
            ASSERT_GE(played[i], heard) << "a frame played after a later one, at sample " << i;
            ASSERT_TRUE(played[i] % 2 == 0 && played[i] / 2 <= int(user.execs)) << played[i];
            heard = played[i];
            perFrame[size_t(heard / 2)]++;
        }
        EXPECT_EQ(silent, row.silence) << "silent samples once the first frame was heard";
        // The latency holds the last few frames back: all before are heard.
        EXPECT_GE(unsigned(heard / 2) + 6, user.execs);
        for (int n = 1; n < heard / 2; n++) EXPECT_EQ(perFrame[size_t(n)], slice) << "frame " << n;

        // The captured samples arrive in order; a gap only where the ring
        // was written over.
        unsigned lost = 0;
        ASSERT_FALSE(user.records.empty());
        for (size_t i = 1; i < user.records.size(); i++) {
            const int step = (user.records[i] - user.records[i - 1] + int(SteppedUnit::CAPTURE_CYCLE)) %
                             int(SteppedUnit::CAPTURE_CYCLE);
            ASSERT_GE(step, 1) << "captured sample " << i;
            lost += unsigned(step - 1);
        }
        EXPECT_EQ(lost, row.captureLost);
        EXPECT_EQ(user.records.size(), deliverable * slice);
    }
}
