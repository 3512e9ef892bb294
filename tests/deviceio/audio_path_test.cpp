// The whole local audio path: the audio device I/O over the platform driver
// over the file device. What the output WAV holds is checked by independent
// means: spandsp's DTMF receiver and sox's statistics.
#include <math.h>
#include <string>

#include "deviceio/audio_io.h"
#include "deviceio/ios_dsp.h"
#include "media/tones.h"
#include "tests/deviceio/device_test_support.h"
#include "tests/deviceio/shell_recorder.h"
#include "tests/deviceio/wav_files.h"

namespace {

using wavfile::read_wav;
using wavfile::temp_path;
using wavfile::write_wav;

bool have_sox()
{
    return std::system("sox --version >/dev/null 2>&1") == 0;
}

class AudioPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        input = temp_path("in");
        output = temp_path("out");
        iomux = IIoMux::Create(true, 0);
    }
    void Start(const std::vector<int16>& mic)
    {
        write_wav(input, mic);
        FileDeviceConfig c;
        c.input = input;
        c.output = output;
        file_device_configure(c);
        dsp = IAudioPhone::Create(iomux, &log, 160);
        audio = new AudioIo(iomux, dsp, &log, 160, &config);
    }
    void TearDown() override
    {
        delete audio;
        dsp->Close();
        delete dsp;
        delete iomux;
        unlink(input.c_str());
        unlink(output.c_str());
    }
    // Runs until the platform device has been started and let go again.
    bool RunUntilReleased(std::function<void()> start, std::function<void()> atSecond = nullptr, unsigned ms = 0)
    {
        auto t0 = std::make_shared<std::chrono::steady_clock::time_point>();
        Script script(iomux);
        return script.Run({{start, [] { return file_device_units_alive() == 1; }},
                           {[t0] { *t0 = std::chrono::steady_clock::now(); },
                            [t0, ms] { return std::chrono::steady_clock::now() - *t0 >= std::chrono::milliseconds(ms); }},
                           {atSecond, [] { return file_device_units_alive() == 0; }}},
                          30000);
    }

    ShellRecorder shell;
    FileStorage storage;
    TestLog log;
    ClientMediaConfig config;
    std::string input, output;
    IIoMux* iomux = nullptr;
    IAudioPhone* dsp = nullptr;
    AudioIo* audio = nullptr;
};

}  // namespace

// DTMF keys through the driver into the output WAV, found in order by
// spandsp and nothing else.
TEST_F(AudioPathTest, DtmfInTheOutputWav)
{
    Start(std::vector<int16>(16000, 0));
    const char* keys = "0123456789*#ABCD";
    ASSERT_TRUE(RunUntilReleased([&] {
        for (const char* k = keys; *k; k++) {
            ToneSegment d;
            dtmf_tone_segment(*k, &d);
            audio->PlayTone(0, 1, &d);
        }
    }));
    std::vector<int16> out = read_wav(output);
    ASSERT_GT(out.size(), 16u * 300 * 16);
    const std::string heard = wavfile::dtmf_keys(out);
    EXPECT_EQ(heard, keys);
}

// The echo test: a -20 dBFS tone at the microphone comes back one second
// later (plus at most 140 ms of the path) at its own level.
TEST_F(AudioPathTest, EchoTestLevelAndDelay)
{
    if (!have_sox()) GTEST_SKIP() << "sox is not installed (scripts/setup test)";
    const double amplitude = 32768 * pow(10, -20 / 20.0);
    std::vector<int16> mic(16000 * 4);
    for (size_t i = 0; i < mic.size(); i++) mic[i] = int16(lround(amplitude * sin(2 * M_PI * 1000 * double(i) / 16000)));
    Start(mic);
    ASSERT_TRUE(RunUntilReleased([&] { audio->EchoTest(true); }, [&] { audio->EchoTest(false); }, 3000));
    std::vector<int16> out = read_wav(output);
    size_t first = 0;
    while (first < out.size() && std::abs(int(out[first])) < 1000) first++;
    EXPECT_GE(first, 16000u);
    EXPECT_LE(first, 16000u + 140 * 16) << "the path adds at most 140 ms";
    // sox measures the level of a stretch of the echo.
    std::string cmd = "sox " + output + " -n trim " + std::to_string(double(first + 1600) / 16000) +
                      " 1 stats 2>&1 | awk '/^RMS lev dB/ {print $4}'";
    FILE* p = popen(cmd.c_str(), "r");
    char line[64] = {};
    ASSERT_TRUE(fgets(line, sizeof(line), p));
    pclose(p);
    const double rms = atof(line);
    const double expected = 20 * log10(amplitude / sqrt(2) / 32768);
    EXPECT_NEAR(rms, expected, 1.0) << "sox: " << line;
}
