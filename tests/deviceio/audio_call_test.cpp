// A call between two of our processes, each in a network namespace of its
// own joined by a veth pair, through the whole audio path on both sides:
// the file device's input WAV, the platform driver, the audio device I/O,
// the audio channel's coder, the media session (ICE, DTLS-SRTP) and back out
// through the other side's channel, device I/O and driver into its output
// WAV. Each side sends three tones, the first of them loud, and DTMF keys
// played with 0x10 (to the far end only); the output WAVs are measured by
// numpy (level and SINAD of each tone, per second) and spandsp's DTMF
// receiver. The coder alone, our two
// channels joined back to back in one process, gives the SINAD the call is
// held to for the coders other than G.711.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "deviceio/audio_io.h"
#include "deviceio/audio_io_channel.h"
#include "deviceio/platform/linux_audio.h"
#include "media/tones.h"
#include "tests/deviceio/device_test_support.h"
#include "tests/deviceio/shell_recorder.h"
#include "tests/deviceio/wav_files.h"
#include "tests/media/media_session_support.h"
#include "tests/media/netns.h"
#include "tests/test_paths.h"

using mediatest::Report;

namespace {

const char PYTHON[] = "/usr/bin/python3";
// The tones' levels: a loud one (3 dB below full scale at its peaks, which
// must arrive unclipped) and two at a speaking level, where the speech
// coders alone hold a tone's level within a decibel.
const double SENT_DBFS[3] = {-3.0, -20.0, -20.0};
const unsigned RATE = 16000;
const unsigned LEAD_MS = 2000;            // silence before the tones (and the start-up)
const unsigned TONE_MS = 4000;            // each tone: three whole seconds inside
const unsigned DTMF_AT_MS = LEAD_MS + 3 * TONE_MS + 500;
const char KEYS[] = "0123456789*#ABCD";   // 300 ms each

struct CoderCase {
    const char* name;
    uint32 coder;
    uint32 pt;
    bool dtmf;   // DTMF keys are sent and looked for
};

const CoderCase CASES[] = {
    {"PCMA", CODER_G711A, 8, true},    {"PCMU", CODER_G711U, 0, true},       {"G722", CODER_G722, 9, false},
    {"G729AB", CODER_G729AB, 18, false}, {"OpusNB", CODER_OPUS_NB, 111, true}, {"OpusWB", CODER_OPUS_WB, 111, true},
};

void PrintTo(const CoderCase& c, std::ostream* os)
{
    *os << c.name;
}

bool IsG711(uint32 coder)
{
    return coder == CODER_G711A || coder == CODER_G711U;
}

// LEAD_MS of silence, then each frequency for TONE_MS at its SENT_DBFS,
// then half a second of silence; 16 kHz.
std::vector<int16> Tones(const std::vector<double>& freqs)
{
    std::vector<int16> s(RATE * LEAD_MS / 1000, 0);
    for (size_t k = 0; k < freqs.size(); k++)
        for (unsigned i = 0; i < RATE * TONE_MS / 1000; i++) {
            const double amplitude = 32768 * pow(10, SENT_DBFS[k] / 20), f = freqs[k];
            size_t n = s.size();
            s.push_back(int16(lround(amplitude * sin(2 * M_PI * f * double(n) / RATE))));
        }
    s.resize(s.size() + RATE / 2, 0);
    return s;
}

// One side of the call in its own process: device I/O over the file device
// and one media session, the descriptions traded through exchange.
struct AudioPartyOptions {
    CoderCase coder;
    bool offerer = true;
    std::string input, output;
    unsigned runMs = 0;   // from the channel's open
    std::string dtmf;
    uint16 portMin = 41000, portMax = 41099;
};

class AudioParty : public UMedia, public UMediaIoChannel {
public:
    AudioParty(IIoMux* iomux, const AudioPartyOptions& o) : o(o), iomux(iomux), timers(iomux) {}

    // UMedia
    void MediaInitializeComplete(IMedia*, MediaConfig* local) override
    {
        std::string peer = exchange(mediatest::ToSdp(local, o.offerer ? "actpass" : "active"));
        delete local;
        if (peer.empty()) {
            report.values["exchange"] = "failed";
            Finish();
            return;
        }
        uint32 peerRole = 0;
        MediaConfig* remote = mediatest::FromSdp(peer, &peerRole);
        // Opus at 8 kHz reads back as 16 kHz: both sides offer the one coder.
        for (Codec* k = remote->codecs.front(); k; k = k->goNext()) k->coder = o.coder.coder;
        deadline.fn = [this] {
            report.values["timeout"] = "1";
            Finish();
        };
        deadline.timer.Start(20000);
        media->Connect(remote, o.offerer ? 2 : 1, o.offerer ? peerRole : SETUP_ROLE_PASSIVE);
    }
    void MediaConnectResult(IMedia*, const char* error) override
    {
        report.values["connect"] = error ? error : "ok";
        deadline.timer.Cancel();
        if (error) {
            Finish();
            return;
        }
        connected = true;
        const bool vad = o.coder.coder == CODER_G729AB;
        channel = audio->CreateChannel(this);
        audio->InitializeChannel(channel, o.coder.coder, vad, 20);
        audio->StartDevice(0, 0, "Handset", 2);
        channel->Open();
        if (!o.dtmf.empty()) {
            dtmf.fn = [this] {
                std::vector<ToneSegment> keys;
                for (char k : o.dtmf) {
                    ToneSegment s;
                    if (dtmf_tone_segment(k, &s)) keys.push_back(s);
                }
                audio->PlayTone(0x10, unsigned(keys.size()), keys.data());
            };
            dtmf.timer.Start(DTMF_AT_MS);
        }
        end.fn = [this] { Finish(); };
        end.timer.Start(o.runMs);
    }
    void MediaRtpSendResult(IMedia*) override {}
    void MediaSctpSendResult(IMedia*) override {}
    void MediaRtpRecvResult(IMedia*, const uint8* payload, unsigned length, uint32 timestamp, unsigned difference,
                            bool marker) override
    {
        received++;
        if (channel) channel->RtpRecv(payload, length, timestamp, int(difference), marker);
    }
    void MediaSctpRecvResult(IMedia*, const uint8*, unsigned) override {}
    void MediaSctpRecvAck(IMedia*, uint32) override {}
    void MediaCloseComplete(IMedia*) override
    {
        closed = true;
        iomux->OnShutdown();
    }
    void MediaEventReceived(IMedia*, uint32 type, void* data) override
    {
        if (type == CHANNEL_MEDIA_ERROR || type == CHANNEL_MEDIA_WARNING) {
            ChannelMediaError* e = static_cast<ChannelMediaError*>(data);
            char code[16];
            snprintf(code, sizeof code, "%x", e->code);
            report.values["errors"] += std::string(code) + ";";
            delete e;
        }
        else if (type == CHANNEL_MEDIA_STATISTICS) {
            delete static_cast<ChannelMediaStatistics*>(data);
        }
    }
    void MediaRtpRecv(IMedia*, const char*, uint16, uint32, uint8) override {}
    void MediaRtpDtmfNearStart(char) override {}
    void MediaRtpDtmfNear(char) override {}
    uint32 AvailableAudioCoder(uint32 index) override { return index == 0 ? o.coder.coder : 0; }
    uint32 AvailableVideoCoder(uint32) override { return 0; }
    uint32 AvailableAppSharingCoder(uint32) override { return 0; }
    uint32 NumAudioCoders() override { return 1; }
    uint32 NumVideoCoders() override { return 0; }
    uint32 NumAppSharingCoders() override { return 0; }
    void RecordingStopped(const char*) override {}
    void RecordingStarted() override {}

    // UMediaIoChannel: what the channel codes goes out on the session.
    void MediaIoRtpSend(const uint8* payload, unsigned length, uint32 timestamp, int advance, int) override
    {
        if (!connected || closing) return;
        sent++;
        media->RtpSend(payload, length, timestamp, unsigned(advance), false);
    }

    // The channel lets the device go; once the file device has written its
    // output and ended, the session closes.
    void Finish()
    {
        if (closing) return;
        closing = true;
        deadline.timer.Cancel();
        end.timer.Cancel();
        dtmf.timer.Cancel();
        if (channel) channel->Close();
        unsigned waited = 0;
        released.fn = [this, waited]() mutable {
            if (file_device_units_alive() == 0 || (waited += 20) >= 15000) {
                report.values["released"] = file_device_units_alive() == 0 ? "1" : "0";
                media->Close();
                return;
            }
            released.timer.Start(20);
        };
        released.timer.Start(20);
    }

    AudioPartyOptions o;
    IIoMux* iomux;
    IMedia* media = nullptr;
    IAudioIo* audio = nullptr;
    IAudioIoChannel* channel = nullptr;
    mediatest::SdpExchange exchange;
    Report report;
    bool connected = false, closing = false, closed = false;
    unsigned received = 0, sent = 0;

    struct Timers {
        explicit Timers(IIoMux* iomux) : deadline(iomux), end(iomux), dtmf(iomux), released(iomux) {}
        mediatest::TimerFnT deadline, end, dtmf, released;
    } timers;
    mediatest::TimerFnT& deadline = timers.deadline;
    mediatest::TimerFnT& end = timers.end;
    mediatest::TimerFnT& dtmf = timers.dtmf;
    mediatest::TimerFnT& released = timers.released;
};

Report RunAudioParty(const AudioPartyOptions& o, const mediatest::SdpExchange& exchange)
{
    debug->logging = false;
    IIoMux* iomux = IIoMux::Create(true, 0);
    ShellRecorder shell;
    FileStorage storage;
    TestLog log;
    ClientMediaConfig config;
    FileDeviceConfig device;
    device.input = o.input;
    device.output = o.output;
    file_device_configure(device);
    IAudioPhone* dsp = IAudioPhone::Create(iomux, &log, 160);
    AudioIo* audio = new AudioIo(iomux, dsp, &log, 160, &config);
    ISocketProvider* udp = CreateClientUDPSocketProvider();
    ISocketProvider* tcp = CreateClientTCPSocketProvider();
    ISSLSocketContext* context = mediatest::NewDtlsContext(&log);
    istd::list<CodecAssignments> rows;
    rows.push_back(new CodecAssignments(o.coder.coder, o.coder.pt));
    std::unique_ptr<AudioParty> party(new AudioParty(iomux, o));
    party->exchange = exchange;
    party->audio = audio;
    IMediaProvider* provider = IMediaProvider::Create();
    IMedia* media = provider->CreateMedia(iomux, party.get(), &log, false);
    party->media = media;
    media->Initialize(udp, tcp, context, o.portMin, o.portMax, nullptr, nullptr, nullptr, nullptr, MEDIA_TYPE_AUDIO,
                      false, false, false, false, 0, 0, nullptr, false, &rows, false, nullptr, nullptr, nullptr,
                      nullptr, false, false, nullptr, nullptr, nullptr);
    iomux->Run();
    Report r = party->report;
    r.values["sent"] = std::to_string(party->sent);
    r.values["received"] = std::to_string(party->received);
    r.values["closed"] = std::to_string(party->closed);
    delete party->channel;
    if (party->closed) delete media;
    party.reset();
    delete audio;
    dsp->Close();
    delete dsp;
    delete provider;
    delete context;
    delete udp;
    delete tcp;
    while (CodecAssignments* a = rows.front()) delete a;
    delete iomux;
    return r;
}

// Side A stays in the test's namespace (10.78.0.1), side B gets one of its
// own (10.78.0.2); the two sides are two processes.
std::string CallAcross(const AudioPartyOptions& oa, const AudioPartyOptions& ob, Report* ra, Report* rb)
{
    netns::Host b;
    if (!b.start()) return "SKIP: cannot make a nested network namespace";
    std::string cmd = "ip link add va type veth peer name eth0 netns " + std::to_string(b.pid) +
                      " && ip addr add 10.78.0.1/24 dev va && ip link set va up";
    if (system(cmd.c_str()) != 0) return "SKIP: cannot make a veth pair in the namespace";
    if (!b.run("ip link set lo up && ip addr add 10.78.0.2/24 dev eth0 && ip link set eth0 up"))
        return "cannot set side B up";
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return "socketpair failed";
    auto over = [](int fd) {
        return [fd](const std::string& mine) {
            std::string peer;
            if (!mediatest::WriteMessage(fd, mine) || !mediatest::ReadMessage(fd, &peer)) return std::string();
            return peer;
        };
    };
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(sv[0]);
        if (!b.enter()) _exit(3);
        Report r = RunAudioParty(ob, over(sv[1]));
        mediatest::WriteMessage(sv[1], r.Text());
        _exit(0);
    }
    close(sv[1]);
    *ra = RunAudioParty(oa, over(sv[0]));
    std::string text;
    bool got = mediatest::ReadMessage(sv[0], &text);
    close(sv[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!got) return "side B reported nothing (status " + std::to_string(status) + ")";
    *rb = Report::Parse(text);
    return "";
}

// The coder alone: our channel encodes the input as the device I/O hands
// it over (at half scale), a second channel decodes every packet at once,
// and the driver's gain of 2 is applied to what it plays.
std::vector<int16> CoderAlone(uint32 coder, const std::vector<int16>& input)
{
    struct Loop : UMediaIoChannel {
        AudioIoChannel* to = nullptr;
        void MediaIoRtpSend(const uint8* payload, unsigned length, uint32 timestamp, int, int) override
        {
            to->RtpRecv(payload, length, timestamp, 1, false);
        }
    } loop;
    struct Drop : UMediaIoChannel {
        void MediaIoRtpSend(const uint8*, unsigned, uint32, int, int) override {}
    } drop;
    const bool vad = coder == CODER_G729AB;
    AudioIoChannel sender(nullptr, &loop), receiver(nullptr, &drop);
    loop.to = &receiver;
    sender.Initialize(coder, vad, 20, 160, 960, RATE, RATE);
    receiver.Initialize(coder, vad, 20, 160, 960, RATE, RATE);
    sender.Open();
    receiver.Open();
    std::vector<int16> out;
    LogCapture quiet;   // the start of the stream is reported as lost
    for (size_t i = 0; i + 320 <= input.size() + 320 * 10; i += 320) {
        std::vector<int16> period(320, 0);
        for (size_t k = 0; k < 320 && i + k < input.size(); k++) period[k] = int16(input[i + k] >> 1);
        sender.SendExec(period.data());
        receiver.ReceiveExec();
        const int16* played = receiver.PlayoutBuffer();
        for (unsigned k = 0; k < 320; k++) {
            int s = played[k];
            out.push_back(int16(s < -16384 ? -32768 : s >= 16384 ? 32767 : 2 * s));
        }
    }
    return out;
}

struct Window {
    int tone;
    double start, freq, level, sinad;
};

struct Analysis {
    std::vector<Window> windows;
    double medianSinad = -100;
    std::string text;
};

Analysis Analyse(const std::string& wav, const std::vector<double>& freqs)
{
    Analysis a;
    std::string cmd = std::string(PYTHON) + " " + testpaths::Source("/tests/deviceio/tone_analysis.py") + " " + wav + " " +
                      std::to_string(TONE_MS / 1000.0);
    for (double f : freqs) cmd += " " + std::to_string(f);
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return a;
    char line[256];
    while (fgets(line, sizeof line, p)) {
        a.text += line;
        Window w;
        if (sscanf(line, "window %d %lf %lf %lf %lf", &w.tone, &w.start, &w.freq, &w.level, &w.sinad) == 5)
            a.windows.push_back(w);
        sscanf(line, "median_sinad %lf", &a.medianSinad);
    }
    pclose(p);
    return a;
}

double Median(std::vector<double> v)
{
    if (v.empty()) return -100;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool HaveNumpy()
{
    return system((std::string(PYTHON) + " -c 'import numpy' >/dev/null 2>&1").c_str()) == 0;
}

class AudioCall : public ::testing::TestWithParam<CoderCase> {};

}  // namespace

// Three tones each way arrive at the level they were sent (±1 dB), in order,
// and nothing arrives at full scale (the loud one unclipped); the median
// per-second SINAD is 30 dB or more for G.711 and no more than 3 dB below
// the coder alone for the others; DTMF keys sent to the far end only are
// found there, in order, nothing else.
TEST_P(AudioCall, TonesAndKeysReachTheFarSide)
{
    if (!netns::have("ip") || !netns::have("nsenter")) GTEST_SKIP() << "ip or nsenter is not installed";
    if (!HaveNumpy()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup test)";
    const CoderCase c = GetParam();
    // Tones the speech coders hold at their level: at some frequencies G.729
    // and Opus at 8 kHz alone give a tone 1 to 3 dB low (Opus at 8 kHz: 1200
    // and 1700 Hz), which says nothing of the path's gain.
    const std::vector<double> toB = {500, 1000, 1500}, toA = {900, 1800, 2300};
    struct Scratch {
        std::string path = stun_test::tempdir();
        ~Scratch() { stun_test::removedir(path); }
    } scratch;
    const std::string dir = scratch.path;
    std::vector<int16> inA = Tones(toB), inB = Tones(toA);
    wavfile::write_wav(dir + "/a-in.wav", inA);
    wavfile::write_wav(dir + "/b-in.wav", inB);
    AudioPartyOptions oa, ob;
    oa.coder = ob.coder = c;
    oa.input = dir + "/a-in.wav";
    ob.input = dir + "/b-in.wav";
    oa.output = dir + "/a-out.wav";
    ob.output = dir + "/b-out.wav";
    ob.offerer = false;
    // The far side's device may start a while after this one's.
    const unsigned runMs = (c.dtmf ? DTMF_AT_MS + 300 * unsigned(sizeof KEYS - 1) : DTMF_AT_MS) + 1500;
    oa.runMs = ob.runMs = runMs;
    if (c.dtmf) oa.dtmf = ob.dtmf = KEYS;
    ob.portMin = 42000, ob.portMax = 42099;
    Report ra, rb;
    // Both sides' loops and devices get the priority the program asks for:
    // without it, a loaded machine left a side's device or loop waiting
    // for a core for 400 ms and more, and the audio of that time was lost.
    std::unique_ptr<netns::RealTimePriority> priority(new netns::RealTimePriority);
    std::string result = netns::run("true", [&] {
        std::string r = CallAcross(oa, ob, &ra, &rb);
        // The reports go back to the test through the scratch folder.
        std::ofstream(dir + "/a.report") << ra.Text();
        std::ofstream(dir + "/b.report") << rb.Text();
        return r;
    });
    const std::string prioritised = priority->taken ? priority->taken : "none: the machine refuses it";
    priority.reset();
    if (result.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << result;
    ASSERT_EQ(result, "");
    auto report = [&](const char* who) {
        std::ifstream in(dir + "/" + who + ".report");
        return Report::Parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    };
    ra = report("a");
    rb = report("b");
    ASSERT_EQ(ra.Get("connect"), "ok") << ra.Text();
    ASSERT_EQ(rb.Get("connect"), "ok") << rb.Text();
    EXPECT_EQ(ra.Get("released"), "1");
    EXPECT_EQ(rb.Get("released"), "1");

    // What the coder alone makes of the same tones, measured the same way.
    std::vector<Analysis> alone;
    for (int side = 0; side < 2; side++) {
        std::string wav = dir + (side ? "/alone-b.wav" : "/alone-a.wav");
        wavfile::write_wav(wav, CoderAlone(c.coder, side ? inB : inA));
        alone.push_back(Analyse(wav, side ? toA : toB));
    }

    struct Direction {
        const char* name;
        std::string wav;
        const std::vector<double>& freqs;
        const Analysis& alone;
    } directions[] = {{"A to B", dir + "/b-out.wav", toB, alone[0]}, {"B to A", dir + "/a-out.wav", toA, alone[1]}};
    for (const Direction& d : directions) {
        SCOPED_TRACE(std::string(c.name) + " " + d.name + "; the coder alone:\n" + d.alone.text);
        Analysis a = Analyse(d.wav, d.freqs);
        ASSERT_FALSE(a.windows.empty()) << a.text << "\nA:\n" << ra.Text() << "B:\n" << rb.Text();
        for (int k = 0; k < 3; k++) {
            std::vector<double> levels;
            for (const Window& w : a.windows)
                if (w.tone == k) {
                    EXPECT_EQ(w.freq, d.freqs[size_t(k)]) << "tone " << k << " at " << w.start << " s\n" << a.text;
                    levels.push_back(w.level);
                }
            ASSERT_FALSE(levels.empty()) << a.text;
            EXPECT_NEAR(Median(levels), SENT_DBFS[k], 1.0) << "tone " << d.freqs[size_t(k)] << " Hz\n" << a.text;
        }
        const std::vector<int16> out = wavfile::read_wav(d.wav);
        const long clipped = std::count_if(out.begin(), out.end(), [](int16 v) { return v == 32767 || v == -32768; });
        EXPECT_EQ(clipped, 0) << "samples at full scale of " << out.size();
        if (IsG711(c.coder)) {
            EXPECT_GE(a.medianSinad, 30.0) << a.text;
        }
        else {
            EXPECT_GE(a.medianSinad, d.alone.medianSinad - 3.0) << a.text;
        }
        if (c.dtmf) {
            // Opus at 8 kHz alone gives tones near 1.5 kHz up to 3 dB below
            // those near 800 Hz: a key's high tone may fall that much short.
            EXPECT_EQ(wavfile::dtmf_keys(wavfile::read_wav(d.wav), 8), KEYS) << "the sides' priority: " << prioritised;
        }
        RecordProperty(std::string(d.name == directions[0].name ? "ab" : "ba") + "_sinad",
                       std::to_string(a.medianSinad) + " (alone " + std::to_string(d.alone.medianSinad) + ")");
    }
}

INSTANTIATE_TEST_SUITE_P(Coders, AudioCall, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<CoderCase>& i) { return std::string(i.param.name); });
