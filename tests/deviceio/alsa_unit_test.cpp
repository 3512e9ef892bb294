// The ALSA audio unit with no sound card: alsa-lib's own "file" plugin over
// "null" as the default PCM. Captured samples come from its input file and
// must reach the input callback exactly; rendered samples must land in its
// output file exactly.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "deviceio/platform/audio_unit.h"
#include "deviceio/platform/linux_audio.h"
#include "tests/runtime/loop_helpers.h"

namespace {

struct Capture {
    IAudioUnit* unit = nullptr;
    std::mutex lock;
    std::vector<int32> in;
    std::vector<int32> rendered;
    int32 next = 0;
};

int on_input(void* ref, unsigned frames)
{
    Capture* c = static_cast<Capture*>(ref);
    std::vector<int32> buf(frames);
    if (c->unit->RenderInput(buf.data(), frames) != 0) return -1;
    std::lock_guard<std::mutex> g(c->lock);
    c->in.insert(c->in.end(), buf.begin(), buf.end());
    return 0;
}

int on_render(void* ref, int32* samples, unsigned frames)
{
    Capture* c = static_cast<Capture*>(ref);
    std::lock_guard<std::mutex> g(c->lock);
    for (unsigned i = 0; i < frames; i++) {
        samples[i] = int32(int16(c->next++ * 7)) * 512;
        c->rendered.push_back(samples[i]);
    }
    return 0;
}

}  // namespace

// alsa-lib reads the user's configuration from HOME when first used: one
// configuration per test program.
class AlsaUnit : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/ordalis-alsa-XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream(dir + "/.asoundrc") << "pcm.!default { type asym\n"
                                             "  playback.pcm { type file slave.pcm \"null\" file \"" << dir
                                          << "/out.raw\" format \"raw\" }\n"
                                             "  capture.pcm { type file slave.pcm \"null\" file \"/dev/null\" infile \""
                                          << dir << "/in.raw\" format \"raw\" }\n}\n";
        setenv("HOME", dir.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("ALSA_CONFIG_PATH");
    }
    static void TearDownTestSuite() { std::system(("rm -rf " + dir).c_str()); }
    static std::string dir;
};
std::string AlsaUnit::dir;

TEST_F(AlsaUnit, FilePluginOverNull)
{
    std::vector<int16> input(8000);
    for (size_t i = 0; i < input.size(); i++) input[i] = int16(i * 13 - 20000);
    std::ofstream(dir + "/in.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size() * 2));

    Capture c;
    IAudioUnit* unit = linux_audio_unit_new();
    ASSERT_TRUE(unit);
    c.unit = unit;
    EXPECT_EQ(unit->SetCaptureFormat(16000), 0);
    EXPECT_EQ(unit->SetPlaybackFormat(16000), 0);
    EXPECT_EQ(unit->SetMaximumFramesPerSlice(320), 0);
    EXPECT_EQ(unit->SetInputCallback(on_input, &c), 0);
    EXPECT_EQ(unit->SetRenderCallback(on_render, &c), 0);
    LogCapture quiet;
    ASSERT_EQ(unit->Initialize(), 0) << quiet.Text();
    ASSERT_EQ(unit->Start(), 0);
    for (int i = 0; i < 2000; i++) {
        {
            std::lock_guard<std::mutex> g(c.lock);
            if (c.in.size() >= 4800) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    unit->Stop();
    unit->Uninitialize();
    delete unit;

    ASSERT_GE(c.in.size(), 4800u);
    for (size_t i = 0; i < 4800; i++) ASSERT_EQ(c.in[i], int32(input[i]) * 512) << i;
    std::ifstream out(dir + "/out.raw", std::ios::binary);
    std::vector<int16> played(4800);
    out.read(reinterpret_cast<char*>(played.data()), std::streamsize(played.size() * 2));
    ASSERT_EQ(out.gcount(), std::streamsize(played.size() * 2));
    for (size_t i = 0; i < played.size(); i++) ASSERT_EQ(int32(played[i]) * 512, c.rendered[i]) << i;
}

// "null" never blocks: the unit paces its slices by the clock, so the
// callbacks see no more samples than the time that passed (with a slice or
// two of slack), rather than spinning through them.
TEST_F(AlsaUnit, PcmThatNeverBlocksRunsInRealTime)
{
    std::ofstream(dir + "/in.raw", std::ios::binary).write(std::string(32000 * 10, '\0').data(), 32000 * 10);
    Capture c;
    IAudioUnit* unit = linux_audio_unit_new();
    ASSERT_TRUE(unit);
    c.unit = unit;
    EXPECT_EQ(unit->SetCaptureFormat(16000), 0);
    EXPECT_EQ(unit->SetPlaybackFormat(16000), 0);
    EXPECT_EQ(unit->SetMaximumFramesPerSlice(320), 0);
    EXPECT_EQ(unit->SetInputCallback(on_input, &c), 0);
    EXPECT_EQ(unit->SetRenderCallback(on_render, &c), 0);
    LogCapture quiet;
    ASSERT_EQ(unit->Initialize(), 0) << quiet.Text();
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(unit->Start(), 0);
    for (int i = 0; i < 2000; i++) {
        {
            std::lock_guard<std::mutex> g(c.lock);
            if (c.in.size() >= 8000) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    unit->Stop();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    unit->Uninitialize();
    delete unit;
    ASSERT_GE(c.in.size(), 8000u);
    EXPECT_LE(c.in.size(), size_t(ms * 16 + 2 * 320)) << "in " << ms << " ms";
    EXPECT_LE(c.rendered.size(), size_t(ms * 16 + 2 * 320)) << "in " << ms << " ms";
}

// A ringtone by its title: read from the documents' Ringtones folder and
// played, looped, on the default PCM until stopped.
TEST_F(AlsaUnit, RingtonePlaysLooped)
{
    mkdir((dir + "/Ringtones").c_str(), 0700);
    std::vector<int16> tone(1000);
    for (size_t i = 0; i < tone.size(); i++) tone[i] = int16(i * 31 - 15000);
    {
        std::ofstream f(dir + "/Ringtones/Bell.wav", std::ios::binary);
        auto u32 = [&](uint32 v) { f.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](uint16 v) { f.write(reinterpret_cast<const char*>(&v), 2); };
        f.write("RIFF", 4);
        u32(36 + 2000);
        f.write("WAVEfmt ", 8);
        u32(16), u16(1), u16(1), u32(8000), u32(16000), u16(2), u16(16);
        f.write("data", 4);
        u32(2000);
        f.write(reinterpret_cast<const char*>(tone.data()), 2000);
    }
    ios_linux_set_documents(dir.c_str());
    EXPECT_NE(std::string(ios_shell()->ringtone_list()).find("<tune tag='0' title='Bell'/>"), std::string::npos);
    // What an earlier test played is not the ringtone's.
    unlink((dir + "/out.raw").c_str());
    LogCapture quiet;
    ios_phone_play_ringtone("Ringer", "Bell", 1);
    struct stat st = {};
    for (int i = 0; i < 2000 && (stat((dir + "/out.raw").c_str(), &st) != 0 || st.st_size < 6000); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ios_phone_stop_ringtone();
    std::ifstream out(dir + "/out.raw", std::ios::binary);
    std::vector<int16> played(3000);
    out.read(reinterpret_cast<char*>(played.data()), 6000);
    ASSERT_EQ(out.gcount(), 6000) << quiet.Text();
    for (size_t i = 0; i < played.size(); i++) ASSERT_EQ(played[i], tone[i % 1000]) << i;
}

// A device that cannot be opened is said to the person once, not at every
// try of the set-up; once a device opened in between, a device that fails
// again is said again.
TEST_F(AlsaUnit, NoSoundLineComesAgainAfterADeviceOpened)
{
    const std::string line = "ordalis: the call has no sound: the ALSA capture device \"plughw:99\"";
    auto lines = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
        return n;
    };
    // The default device opens: its capture file is there.
    std::ofstream(dir + "/in.raw", std::ios::binary).write(std::string(3200, '\0').data(), 3200);
    IAudioUnit* unit = linux_audio_unit_new();
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->SetCaptureFormat(16000), 0);
    EXPECT_EQ(unit->SetPlaybackFormat(16000), 0);
    EXPECT_EQ(unit->SetMaximumFramesPerSlice(320), 0);
    LogCapture log;
    // Each step: the route chosen (a card that is not there, or the
    // default device), and how many times the line was said by then.
    const struct {
        const char* route;
        size_t said;
    } steps[] = {
        { "Default", 0 }, { "hw:99", 1 }, { "hw:99", 1 }, { "hw:99", 1 },
        { "Default", 1 }, { "hw:99", 2 }, { "hw:99", 2 },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.route) + ", said " + std::to_string(step.said) + " times");
        linux_audio_select_device(step.route);
        const int err = unit->Initialize();
        EXPECT_EQ(err == 0, std::string(step.route) == "Default") << log.Text();
        unit->Uninitialize();
        EXPECT_EQ(lines(log.Text()), step.said) << log.Text();
    }
    linux_audio_select_device(nullptr);
    delete unit;
}
