// The per-period audio processing of the audio device I/O: the tone
// generator (levels, sequences, directions, queues), the echo test, the DTMF
// it plays as an independent receiver (spandsp) hears it, and what the
// channels send (mute, the conference mix, tone levels) as a peer decodes it.
#include "deviceio/audio_io.h"

#include <math.h>

#include <algorithm>
#include <memory>

// spandsp marks the integer type names this code base also uses as deprecated.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <spandsp.h>

#include "media/tones.h"
#include "tests/deviceio/device_test_support.h"

namespace {

constexpr unsigned FRAME = 320;     // 20 ms at 16 kHz

// What a channel sends, as a peer hears it: its mu-law payloads decoded by
// spandsp into 8 kHz samples.
struct SentAudio : UMediaIoChannel {
    void MediaIoRtpSend(const uint8* payload, unsigned length, uint32, int, int) override
    {
        for (unsigned i = 0; i < length; i++) samples.push_back(ulaw_to_linear(payload[i]));
    }
    std::vector<int16> samples;
};

// The amplitudes (dBFS, peak) of the given frequencies in s[from, to), fitted
// together by least squares, so that neighbours do not leak into each other.
std::vector<double> ToneLevels(const std::vector<int16>& s, size_t from, size_t to, const std::vector<double>& freqs,
                               double rate = 8000)
{
    const size_t m = 2 * freqs.size();
    std::vector<std::vector<double>> a(m, std::vector<double>(m + 1, 0));
    std::vector<double> row(m);
    for (size_t i = from; i < to && i < s.size(); i++) {
        for (size_t k = 0; k < freqs.size(); k++) {
            row[2 * k] = sin(2 * M_PI * freqs[k] * double(i) / rate);
            row[2 * k + 1] = cos(2 * M_PI * freqs[k] * double(i) / rate);
        }
        for (size_t r = 0; r < m; r++) {
            for (size_t c = 0; c < m; c++) a[r][c] += row[r] * row[c];
            a[r][m] += row[r] * s[i];
        }
    }
    for (size_t c = 0; c < m; c++) {
        for (size_t r = c + 1; r < m; r++) {
            const double f = a[r][c] / a[c][c];
            for (size_t k = c; k <= m; k++) a[r][k] -= f * a[c][k];
        }
    }
    std::vector<double> x(m);
    for (size_t r = m; r-- > 0;) {
        double v = a[r][m];
        for (size_t k = r + 1; k < m; k++) v -= a[r][k] * x[k];
        x[r] = v / a[r][r];
    }
    std::vector<double> levels;
    for (size_t k = 0; k < freqs.size(); k++)
        levels.push_back(20 * log10(std::max(hypot(x[2 * k], x[2 * k + 1]), 1e-3) / 32768));
    return levels;
}

// Sample i of a tone at the level (dBFS, peak).
int16 SineSample(size_t i, double freq, double dbfs, double rate)
{
    return int16(lround(32768 * pow(10, dbfs / 20) * sin(2 * M_PI * freq * double(i) / rate)));
}

class ProcessingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        iomux = IIoMux::Create(true, 0);
        phone = new ScriptedAudioPhone(iomux);
        phone->devices = {{"Handset", 1, 3, "Handset"}};
        audio = new AudioIo(iomux, phone, &log, 160, &config);
    }
    void TearDown() override
    {
        delete audio;
        delete phone;
        delete iomux;
    }
    // Lets the posted device update run; true once the driver was started.
    bool WaitStarted()
    {
        Script script(iomux);
        return script.Run({{nullptr, [&] { return !phone->starts.empty(); }}});
    }
    // Runs n periods with the microphone given by mic(sample index) and
    // returns what was played.
    std::vector<int16> Periods(unsigned n, const std::function<int16(size_t)>& mic = nullptr)
    {
        std::vector<int16> out;
        for (unsigned p = 0; p < n; p++) {
            for (unsigned i = 0; i < FRAME; i++) phone->record[i] = mic ? mic(micPos + i) : 0;
            micPos += FRAME;
            audio->AudioExec(phone, FRAME);
            out.insert(out.end(), phone->play, phone->play + FRAME);
        }
        return out;
    }
    // A mu-law channel of a call, attached: it runs the device.
    std::unique_ptr<IAudioIoChannel> Channel(SentAudio* user)
    {
        std::unique_ptr<IAudioIoChannel> channel(audio->CreateChannel(user));
        audio->InitializeChannel(channel.get(), 2, false, 20);
        channel->Open();
        return channel;
    }
    static double Peak(const std::vector<int16>& v, size_t from, size_t to)
    {
        int peak = 0;
        for (size_t i = from; i < to && i < v.size(); i++) peak = std::max(peak, std::abs(int(v[i])));
        return peak;
    }

    FileStorage storage;
    TestLog log;
    ClientMediaConfig config;
    IIoMux* iomux = nullptr;
    ScriptedAudioPhone* phone = nullptr;
    AudioIo* audio = nullptr;
    size_t micPos = 0;
};

}  // namespace

TEST(ToneLevel, LevelsToAmplitudes)
{
    struct {
        int level;
        uint32 low, high;
    } cases[] = {
        {2560, 32768, 32768},  {4000, 32768, 32768}, {1024, 16300, 16450}, {-30208, 0, 0}, {-40000, 0, 0},
        {1024 - 1536, 8150, 8230},                   // another 6 dB down
        {0, 10250, 10400},                           // 10 dB below full
    };
    for (auto& c : cases) {
        uint32 a = tone_level_amplitude(c.level);
        EXPECT_GE(a, c.low) << c.level;
        EXPECT_LE(a, c.high) << c.level;
    }
    EXPECT_EQ(tone_modulation_amplitude(1536), 32768u);
    EXPECT_EQ(tone_modulation_amplitude(-31232), 0u);
}

// 100 ms of tone with no pause, then a 400 ms pause: the tone runs to its
// next zero crossing after 100 ms, then silence, then the tone has ended.
TEST(ToneGeneratorTest, SegmentThenPauseEndsAtZeroCrossing)
{
    ToneGenerator gen;
    ToneSegment seq[2] = {{100, 0, 440, 0, 0, -32768}, {0, 400, 0, -32768, 0, -32768}};
    gen.Play(0, 2, seq);
    std::vector<int16> out(16000);
    gen.Generate(out.data(), 7900, 16000, nullptr, false, 0);
    EXPECT_TRUE(gen.Active());
    gen.Generate(out.data() + 7900, 8100, 16000, nullptr, false, 0);
    EXPECT_FALSE(gen.Active()) << "the sequence ends after 500 ms";
    size_t lastSound = 0;
    for (size_t i = 0; i < out.size(); i++)
        if (out[i]) lastSound = i;
    EXPECT_GE(lastSound, 1590u);
    EXPECT_LE(lastSound, 1600u + 16000 / 440 / 2 + 2) << "no more than half a cycle past 100 ms";
}

// The same flags queue (DTMF digits); the repeat flag replaces; more than
// the queue holds is dropped.
TEST(ToneGeneratorTest, QueueReplaceAndLimit)
{
    ToneGenerator gen;
    ToneSegment d;
    ASSERT_EQ(dtmf_tone_segment('1', &d), 1u);
    gen.Play(0, 1, &d);
    gen.Play(0, 1, &d);
    std::vector<int16> out(16000);
    gen.Generate(out.data(), 16000 * 5 / 10, 16000, nullptr, false, 0);
    EXPECT_TRUE(gen.Active()) << "two digits of 300 ms each are queued";
    gen.Play(TONE_REPEAT, 1, &d);
    EXPECT_EQ(gen.Flags(), unsigned(TONE_REPEAT));
    EXPECT_EQ(gen.state.index, 0u);
    gen.Generate(out.data(), 16000, 16000, nullptr, false, 0);
    EXPECT_TRUE(gen.Active()) << "a repeating tone goes on";

    std::vector<ToneSegment> many(3000, d);
    ToneGenerator big;
    EXPECT_EQ(big.Play(0, 3000, many.data()), ToneGenerator::MAX_SEGMENTS);
    EXPECT_EQ(big.Play(0, 5, many.data()), 0u) << "the queue is full";
}

// Stop on received audio: the ringback ends in the period in which a
// channel delivers a real frame (the waveform finishes within it).
TEST(ToneGeneratorTest, StopsOnReceivedAudio)
{
    ToneGenerator gen;
    ToneSegment ring = {1000, 4000, 425, 0, 0, -32768};
    gen.Play(TONE_STOP_ON_AUDIO | TONE_REPEAT, 1, &ring);
    int16 out[FRAME];
    gen.Generate(out, FRAME, 16000, nullptr, false, 0);
    EXPECT_TRUE(gen.Active());
    gen.Generate(out, FRAME, 16000, nullptr, true, 0);
    EXPECT_FALSE(gen.Active());
    EXPECT_EQ(out[FRAME - 1], 0);
}

// The three directions at the playback: local only and sent-and-local at
// full level, far-end-only silent, both bits at a quarter (12 dB down).
TEST_F(ProcessingTest, DirectionsAtThePlayback)
{
    ToneSegment t = {2000, 0, 1000, 0, 0, -32768};
    struct {
        unsigned flags;
        double ratio;   // against local only
    } cases[] = {{0x00, 1.0}, {0x20, 1.0}, {0x10, 0.0}, {0x30, 0.25}};
    double reference = 0;
    for (auto& c : cases) {
        audio->PlayTone(c.flags, 1, &t);
        if (phone->starts.empty()) {
            ASSERT_TRUE(WaitStarted());
        }
        std::vector<int16> out = Periods(10);
        double peak = Peak(out, FRAME, out.size());
        if (c.flags == 0) reference = peak;
        EXPECT_NEAR(peak, reference * c.ratio, reference * 0.02 + 2) << std::hex << c.flags;
        audio->StopTone();
    }
    EXPECT_NEAR(20 * log10(2 * reference / 32768.0), -10.0, 0.3)
        << "level 0 is 10 dB below full scale once the driver doubles the half-scale playback";
}

// The echo test plays the microphone one second later; a local tone during
// it clears the delay line.
TEST_F(ProcessingTest, EchoTestPlaysTheMicrophoneOneSecondLater)
{
    audio->EchoTest(true);
    ASSERT_TRUE(WaitStarted());
    auto mic = [](size_t i) { return int16(3277 * sin(2 * M_PI * 1000 * double(i) / 16000)); };
    std::vector<int16> out = Periods(75, mic);
    for (size_t i = 0; i < 16000; i++) ASSERT_EQ(out[i], 0) << i;
    // Played at half scale, as all playback is: the driver doubles it.
    for (size_t i = 16000; i < out.size(); i++) ASSERT_EQ(out[i], mic(i - 16000) >> 1) << i;

    ToneSegment t = {40, 0, 1000, 0, 0, -32768};
    audio->PlayTone(0, 1, &t);
    Periods(3, mic);
    out = Periods(40, mic);
    EXPECT_EQ(Peak(out, 0, out.size()), 0) << "the delay line was cleared by the tone";
    audio->EchoTest(false);
}

// Mute of the playback silences a tone; mute of the send does not touch it.
TEST_F(ProcessingTest, MutePlayback)
{
    ToneSegment t = {2000, 0, 1000, 0, 0, -32768};
    audio->PlayTone(0, 1, &t);
    ASSERT_TRUE(WaitStarted());
    audio->SetMute(true, false);
    EXPECT_GT(Peak(Periods(2), 0, 2 * FRAME), 1000);
    audio->SetMute(false, true);
    EXPECT_EQ(Peak(Periods(2), 0, 2 * FRAME), 0);
}

// All sixteen DTMF keys, queued one by one, are heard by spandsp's DTMF
// receiver in order and nothing else; at the end the device is let go.
TEST_F(ProcessingTest, DtmfFoundBySpandsp)
{
    const char* keys = "0123456789*#ABCD";
    for (const char* k = keys; *k; k++) {
        ToneSegment d;
        ASSERT_EQ(dtmf_tone_segment(*k, &d), 1u);
        audio->PlayTone(0, 1, &d);
    }
    std::vector<int16> out;
    Script script(iomux);
    ASSERT_TRUE(script.Run({{nullptr, [&] { return !phone->starts.empty(); }},
                            {[&] { out = Periods(16 * 300 / 20 + 10); }, [&] { return !phone->stops.empty(); }}}))
        << "the ended tone stops the device";
    std::vector<int16> narrow(out.size() / 2);
    for (size_t i = 0; i < narrow.size(); i++) narrow[i] = int16((int(out[2 * i]) + out[2 * i + 1]) / 2);
    dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
    ASSERT_TRUE(rx);
    for (size_t i = 0; i < narrow.size(); i += 160) dtmf_rx(rx, narrow.data() + i, int(std::min<size_t>(160, narrow.size() - i)));
    char digits[64] = {};
    dtmf_rx_get(rx, digits, sizeof(digits) - 1);
    dtmf_rx_free(rx);
    EXPECT_STREQ(digits, keys);
}

// DTMF sent to the far end leaves at the keys' levels (each tone 10 dB below
// full scale, both alike), never clipped, and spandsp's receiver with its
// default twist limits finds all sixteen keys in what the channel sent.
TEST_F(ProcessingTest, DtmfLeavesAtItsLevelUnclipped)
{
    SentAudio sent;
    auto channel = Channel(&sent);
    const char* keys = "0123456789*#ABCD";
    std::vector<ToneSegment> segments;
    for (const char* k = keys; *k; k++) {
        ToneSegment d;
        ASSERT_EQ(dtmf_tone_segment(*k, &d), 1u);
        segments.push_back(d);
    }
    audio->PlayTone(TONE_SEND_ONLY, unsigned(segments.size()), segments.data());
    Periods(16 * 300 / 20 + 10);
    const std::vector<int16>& s = sent.samples;

    dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
    ASSERT_TRUE(rx);
    for (size_t i = 0; i < s.size(); i += 160) dtmf_rx(rx, &s[i], int(std::min<size_t>(160, s.size() - i)));
    char digits[64] = {};
    dtmf_rx_get(rx, digits, sizeof(digits) - 1);
    dtmf_rx_free(rx);
    EXPECT_STREQ(digits, keys);

    size_t clipped = 0, onset = s.size();
    for (size_t i = 0; i < s.size(); i++) {
        if (std::abs(int(s[i])) >= 32124) clipped++;     // the largest mu-law value
        if (onset == s.size() && std::abs(int(s[i])) > 1000) onset = i;
    }
    EXPECT_EQ(clipped, 0u) << "of " << s.size() << " samples sent";
    ASSERT_LT(onset, s.size());
    for (size_t k = 0; k < segments.size(); k++) {
        const ToneSegment& d = segments[k];
        const size_t start = onset + k * 300 * 8;   // keys every 300 ms, 150 ms on
        std::vector<double> levels = ToneLevels(s, start + 200, start + 1000, {double(d.f0), double(d.f1)});
        const double row = 20 * log10(tone_level_amplitude(d.p0) / 32768.0);
        const double column = 20 * log10(tone_level_amplitude(d.p1) / 32768.0);
        EXPECT_NEAR(levels[0], row, 0.5) << "key " << keys[k] << " row " << d.f0 << " Hz";
        EXPECT_NEAR(levels[1], column, 0.5) << "key " << keys[k] << " column " << d.f1 << " Hz";
    }
}

// The microphone is sent unless the send is muted; muting the playback
// leaves what is sent alone.
TEST_F(ProcessingTest, MuteSilencesWhatIsSent)
{
    SentAudio sent;
    auto channel = Channel(&sent);
    const double MIC_DBFS = -20;
    auto mic = [&](size_t i) { return SineSample(i, 1000, MIC_DBFS, 16000); };
    const struct {
        bool send, playback, heard;
    } rows[] = {{false, false, true}, {true, false, false}, {false, false, true},
                {false, true, true},  {true, true, false},  {false, false, true}};
    for (auto& row : rows) {
        audio->SetMute(row.send, row.playback);
        Periods(2, mic);    // what was on its way before the change
        sent.samples.clear();
        Periods(10, mic);
        const std::vector<int16>& s = sent.samples;
        ASSERT_EQ(s.size(), 10u * 160);
        SCOPED_TRACE(std::string("send ") + (row.send ? "muted" : "open") + ", playback " +
                     (row.playback ? "muted" : "open"));
        if (row.heard) {
            EXPECT_NEAR(ToneLevels(s, 0, s.size(), {1000})[0], MIC_DBFS, 0.5);
        }
        else {
            EXPECT_EQ(Peak(s, 0, s.size()), 0);
        }
    }
}

// A conference of three: each channel sends the microphone and what the
// other two received, never what it received itself.
TEST_F(ProcessingTest, ConferenceSendsEachPartyTheOthers)
{
    // No tone is a mix product of the others' (mu-law makes those), and each
    // has whole cycles in the measured half second.
    const double LEVEL = -20, MIC_HZ = 2310;
    const std::vector<double> freqs = {440, 1070, 1630};
    SentAudio sent[3];
    std::unique_ptr<IAudioIoChannel> channels[3];
    for (int c = 0; c < 3; c++) channels[c] = Channel(&sent[c]);
    auto mic = [&](size_t i) { return SineSample(i, MIC_HZ, LEVEL, 16000); };
    const unsigned PERIODS = 50;
    for (unsigned p = 0; p < PERIODS; p++) {
        for (int c = 0; c < 3; c++) {
            uint8 payload[160];
            for (unsigned i = 0; i < 160; i++)
                payload[i] = linear_to_ulaw(SineSample(p * 160 + i, freqs[size_t(c)], LEVEL, 8000));
            channels[c]->RtpRecv(payload, 160, p * 160, 0, false);
        }
        Periods(1, mic);
    }
    std::vector<double> all = freqs;
    all.push_back(MIC_HZ);
    for (int c = 0; c < 3; c++) {
        // The last half second: the jitter buffer's delay is long past.
        const std::vector<int16>& s = sent[c].samples;
        ASSERT_EQ(s.size(), PERIODS * 160);
        std::vector<double> levels = ToneLevels(s, s.size() - 4000, s.size(), all);
        for (int k = 0; k < 4; k++) {
            SCOPED_TRACE("channel " + std::to_string(c) + ", " + std::to_string(int(all[size_t(k)])) + " Hz");
            if (k == c) {
                EXPECT_LT(levels[size_t(k)], LEVEL - 30) << "its own voice comes back";
            }
            else {
                EXPECT_NEAR(levels[size_t(k)], LEVEL, 1.0);
            }
        }
    }
}

// A held call is no part of the mix while the person talks on another:
// with channel 2 held, the other two send the microphone and each other but
// nothing of it, it sends silence (its stream going on), and nothing of it
// is played. Retrieved, it is in the conference again. With every channel
// held, none sounds: the person would hear both parties and each would hear
// what the person says to the other. (Alone a held call is as silent:
// AHeldCallIsSilentBothWaysWhateverElseTheDeviceHas.)
TEST_F(ProcessingTest, AHeldChannelIsOutOfTheMix)
{
    const double LEVEL = -20, MIC_HZ = 2310;
    const std::vector<double> freqs = {440, 1070, 1630, MIC_HZ};
    const size_t MIC = 3;
    SentAudio sent[3];
    std::unique_ptr<IAudioIoChannel> channels[3];
    for (int c = 0; c < 3; c++) channels[c] = Channel(&sent[c]);
    auto mic = [&](size_t i) { return SineSample(i, MIC_HZ, LEVEL, 16000); };
    const unsigned PERIODS = 50;
    unsigned period = 0;
    // PERIODS periods, each channel receiving its tone; what was played.
    auto run = [&] {
        std::vector<int16> played;
        for (int c = 0; c < 3; c++) sent[c].samples.clear();
        for (unsigned p = 0; p < PERIODS; p++, period++) {
            for (int c = 0; c < 3; c++) {
                uint8 payload[160];
                for (unsigned i = 0; i < 160; i++)
                    payload[i] = linear_to_ulaw(SineSample(period * 160 + i, freqs[size_t(c)], LEVEL, 8000));
                channels[c]->RtpRecv(payload, 160, period * 160, 0, false);
            }
            std::vector<int16> out = Periods(1, mic);
            played.insert(played.end(), out.begin(), out.end());
        }
        return played;
    };
    const struct {
        const char* name;
        bool held[3];
    } cases[] = {
        { "channel 2 held", { false, false, true } },
        { "channel 2 retrieved", { false, false, false } },
        { "every channel held", { true, true, true } },
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        for (int c = 0; c < 3; c++) audio->HoldChannel(channels[c].get(), cs.held[c]);
        std::vector<int16> played = run();
        std::vector<double> playedLevels = ToneLevels(played, played.size() - 8000, played.size(), freqs, 16000);
        for (size_t c = 0; c < 3; c++) {
            SCOPED_TRACE("channel " + std::to_string(c));
            // A channel sounds: it hears the microphone and is played.
            const bool sounds = !cs.held[c];
            const std::vector<int16>& s = sent[c].samples;
            ASSERT_EQ(s.size(), PERIODS * 160) << "its stream stopped";
            std::vector<double> levels = ToneLevels(s, s.size() - 4000, s.size(), freqs);
            for (size_t k = 0; k < 4; k++) {
                SCOPED_TRACE(std::to_string(int(freqs[k])) + " Hz");
                // Never its own sound back; of the others only those that
                // are not held, and only while it is not held itself.
                const bool heard = sounds && (k == MIC || (k != c && !cs.held[k]));
                if (heard) EXPECT_NEAR(levels[k], LEVEL, 1.0);
                else EXPECT_LT(levels[k], LEVEL - 30);
            }
            if (sounds) EXPECT_GT(playedLevels[c], LEVEL - 10) << "not played";
            else EXPECT_LT(playedLevels[c], LEVEL - 30) << "played while held";
        }
    }
}

// A tone that stops on received audio (the ringback of a second call) is
// ended by the sound of a call that is not held, never by a held call's.
TEST_F(ProcessingTest, AHeldCallsSoundEndsNoTone)
{
    const double TONE_HZ = 1000, PARTY_HZ = 440;
    SentAudio sent[2];
    std::unique_ptr<IAudioIoChannel> held = Channel(&sent[0]);
    audio->HoldChannel(held.get(), true);
    ToneSegment t = {10000, 0, uint16(TONE_HZ), 0, 0, -32768};
    audio->PlayTone(TONE_STOP_ON_AUDIO, 1, &t);
    unsigned period = 0;
    // n periods of the party's sound on each given channel; what was played.
    auto run = [&](unsigned n, const std::vector<IAudioIoChannel*>& on) {
        std::vector<int16> played;
        for (unsigned p = 0; p < n; p++, period++) {
            uint8 payload[160];
            for (unsigned i = 0; i < 160; i++)
                payload[i] = linear_to_ulaw(SineSample(period * 160 + i, PARTY_HZ, -20, 8000));
            for (IAudioIoChannel* c : on) c->RtpRecv(payload, 160, period * 160, 0, false);
            std::vector<int16> out = Periods(1);
            played.insert(played.end(), out.begin(), out.end());
        }
        return played;
    };
    std::vector<int16> played = run(40, { held.get() });
    EXPECT_GT(ToneLevels(played, played.size() - 3200, played.size(), {TONE_HZ}, 16000)[0], -30)
        << "the held call's sound ended the tone";
    std::unique_ptr<IAudioIoChannel> talking = Channel(&sent[1]);
    played = run(40, { held.get(), talking.get() });
    EXPECT_LT(ToneLevels(played, played.size() - 3200, played.size(), {TONE_HZ}, 16000)[0], -60)
        << "the talking call's sound did not end the tone";
}

// A held call carries no sound either way, whatever else the device has:
// alone, alone once the person's other call ended, beside a call whose
// media is not up yet (a dial still being set up or refused), beside
// another held call. Its stream goes on (silence sent each period, so the
// far side and the watchdog see a live path), and nothing is played, not
// even what was played last. Retrieved, it is heard and hears the person
// again.
TEST_F(ProcessingTest, AHeldCallIsSilentBothWaysWhateverElseTheDeviceHas)
{
    const double LEVEL = -20, MIC_HZ = 2310, PARTY_HZ = 440, OTHER_HZ = 1070;
    enum class Other { None, Ended, NotOpened, Held };
    const struct {
        const char* name;
        Other other;
    } cases[] = {
        { "alone", Other::None },
        { "the other call ended", Other::Ended },
        { "beside a call whose media is not up", Other::NotOpened },
        { "beside another held call", Other::Held },
    };
    auto mic = [&](size_t i) { return SineSample(i, MIC_HZ, LEVEL, 16000); };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        SentAudio sent, otherSent;
        std::unique_ptr<IAudioIoChannel> held = Channel(&sent);
        std::unique_ptr<IAudioIoChannel> other;
        if (cs.other == Other::NotOpened) other.reset(audio->CreateChannel(&otherSent));
        else if (cs.other != Other::None) other = Channel(&otherSent);
        unsigned period = 0;
        // 50 periods of each party's sound on its channel: the level of the
        // microphone in what the held call sent, and of its party in what
        // was played.
        auto run = [&] {
            std::vector<int16> played;
            sent.samples.clear();
            for (unsigned p = 0; p < 50; p++, period++) {
                uint8 payload[160], otherPayload[160];
                for (unsigned i = 0; i < 160; i++) {
                    payload[i] = linear_to_ulaw(SineSample(period * 160 + i, PARTY_HZ, LEVEL, 8000));
                    otherPayload[i] = linear_to_ulaw(SineSample(period * 160 + i, OTHER_HZ, LEVEL, 8000));
                }
                held->RtpRecv(payload, 160, period * 160, 0, false);
                if (other && cs.other != Other::NotOpened) other->RtpRecv(otherPayload, 160, period * 160, 0, false);
                std::vector<int16> out = Periods(1, mic);
                played.insert(played.end(), out.begin(), out.end());
            }
            EXPECT_EQ(sent.samples.size(), 50u * 160) << "its stream stopped";
            const std::vector<int16>& s = sent.samples;
            return std::make_pair(ToneLevels(s, s.size() - 4000, s.size(), {MIC_HZ, OTHER_HZ})[0],
                                  ToneLevels(played, played.size() - 8000, played.size(), {PARTY_HZ}, 16000)[0]);
        };
        // Talking first, so that there is something played last.
        run();
        audio->HoldChannel(held.get(), true);
        if (cs.other == Other::Held) audio->HoldChannel(other.get(), true);
        if (cs.other == Other::Ended) other.reset();
        auto silent = run();
        EXPECT_LT(silent.first, LEVEL - 30) << "the held party hears the person";
        EXPECT_LT(silent.second, LEVEL - 30) << "the person hears the held party";
        std::vector<int16> played = Periods(5, mic);
        EXPECT_EQ(*std::max_element(played.begin(), played.end()), 0) << "something is played";
        EXPECT_EQ(*std::min_element(played.begin(), played.end()), 0) << "something is played";
        audio->HoldChannel(held.get(), false);
        auto retrieved = run();
        EXPECT_NEAR(retrieved.first, LEVEL, 1.0) << "retrieved, it does not hear the person";
        EXPECT_GT(retrieved.second, LEVEL - 10) << "retrieved, it is not heard";
    }
}

// A call's tone (its ringback, its busy tone) is that call's alone: sent,
// as its flags say, on its channel and no other, and in the person's ear
// only while its call is in the mix or no call is. Beside a call the
// person talks on (the tone's call held or gone) that call's party hears
// the microphone, not the tone, and the person hears the party.
TEST_F(ProcessingTest, ACallsToneIsSentOnItsCallAloneAndHeardWhileThePersonIsOnIt)
{
    const double LEVEL = -20, MIC_HZ = 2310, TONE_HZ = 1000, PARTY_HZ = 440, OTHER_HZ = 1630;
    enum class Its { InTheMix, Held, Gone };
    const struct {
        const char* name;
        unsigned flags;
        Its its;
        bool other;     // another call the person is on
        bool sent;      // on its own call
        bool heard;
    } cases[] = {
        { "its call alone", TONE_SEND_FAR_END, Its::InTheMix, false, true, true },
        { "its call joined with another", TONE_SEND_FAR_END, Its::InTheMix, true, true, true },
        { "its call held, another talking", TONE_SEND_FAR_END, Its::Held, true, false, false },
        { "its call held, no other call", TONE_SEND_FAR_END, Its::Held, false, false, true },
        { "its call gone, another talking", 0, Its::Gone, true, false, false },
        { "its call gone, no other call", 0, Its::Gone, false, false, true },
    };
    auto mic = [&](size_t i) { return SineSample(i, MIC_HZ, LEVEL, 16000); };
    const ToneSegment t = {30000, 0, uint16(TONE_HZ), 0, 0, -32768};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        SentAudio sent, otherSent;
        std::unique_ptr<IAudioIoChannel> its = Channel(&sent), other;
        if (cs.other) other = Channel(&otherSent);
        if (cs.its == Its::Held) audio->HoldChannel(its.get(), true);
        audio->PlayCallTone(its.get(), cs.flags, 1, &t);
        if (cs.its == Its::Gone) its.reset();
        std::vector<int16> played;
        for (unsigned p = 0; p < 50; p++) {
            uint8 payload[160], otherPayload[160];
            for (unsigned i = 0; i < 160; i++) {
                payload[i] = linear_to_ulaw(SineSample(p * 160 + i, PARTY_HZ, LEVEL, 8000));
                otherPayload[i] = linear_to_ulaw(SineSample(p * 160 + i, OTHER_HZ, LEVEL, 8000));
            }
            if (its) its->RtpRecv(payload, 160, p * 160, 0, false);
            if (other) other->RtpRecv(otherPayload, 160, p * 160, 0, false);
            std::vector<int16> out = Periods(1, mic);
            played.insert(played.end(), out.begin(), out.end());
        }
        const std::vector<double> heard =
            ToneLevels(played, played.size() - 8000, played.size(), {TONE_HZ, OTHER_HZ}, 16000);
        if (cs.heard) EXPECT_GT(heard[0], LEVEL - 10) << "the person does not hear the tone";
        else EXPECT_LT(heard[0], LEVEL - 30) << "the person hears the tone";
        // The tone has no gaps: where it is heard, it alone is.
        if (cs.other && !cs.heard) {
            EXPECT_GT(heard[1], LEVEL - 10) << "the person does not hear the other party";
        }
        if (cs.its != Its::Gone) {
            const std::vector<int16>& s = sent.samples;
            const double level = ToneLevels(s, s.size() - 4000, s.size(), {TONE_HZ})[0];
            if (cs.sent) EXPECT_GT(level, LEVEL - 10) << "its call does not get the tone";
            else EXPECT_LT(level, LEVEL - 30) << "its call gets the tone";
        }
        if (cs.other) {
            const std::vector<int16>& s = otherSent.samples;
            const std::vector<double> levels = ToneLevels(s, s.size() - 4000, s.size(), {TONE_HZ, MIC_HZ});
            EXPECT_LT(levels[0], LEVEL - 30) << "the other call gets the tone";
            EXPECT_NEAR(levels[1], LEVEL, 1.0) << "the other call does not get the microphone";
        }
        audio->StopTone();
        Periods(5);
    }
}
