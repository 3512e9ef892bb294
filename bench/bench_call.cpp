// CPU per call-second of a G.711 call between two ends, each a whole
// process in a network namespace of its own (a veth pair between them), one
// call at a time, ICE and DTLS-SRTP, 20 ms packets each way.
//  - ours: each end runs the client's own audio path: the WAV-file sound
//    device (the one of ORDALIS_AUDIO_FILES, its callback thread every
//    20 ms at 16 kHz) under the platform's audio layer, the device I/O and
//    its audio channel (resampling, G.711, jitter buffer, concealment) and
//    one media session;
//  - anchor: two baresip instances (SIP user agents: aufile source and
//    player, G.711, plc, DTLS-SRTP, ICE, auto answer), their audio at the
//    codec's 8 kHz (its aufile source takes no file of another rate, so no
//    resampling: less work than ours).
// The figure is the CPU time of both processes, every thread, read from
// /proc over the same window of the call. Lower is better.
//
//   scripts/bench bench_call [--rounds N]
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_compare.h"
#include "deviceio/audio_io.h"
#include "deviceio/audio_io_channel.h"
#include "deviceio/audio_phone.h"
#include "deviceio/client_media_config.h"
#include "deviceio/platform/linux_audio.h"
#include "media/media.h"
#include "media/media_session.h"
#include "network/client_tcp_socket.h"
#include "network/client_udp_socket.h"
#include "network/tls/ssl.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "tests/media/media_session_support.h"

namespace {

constexpr double MEASURE_SECONDS = 10;
constexpr double WARMUP_SECONDS = 1;

bool WriteFile(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return true;
}

// utime + stime of a process in seconds, -1 when it is gone.
double ProcCpuSeconds(pid_t pid)
{
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return -1;
    char buf[2048];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* p = strrchr(buf, ')');
    if (!p) return -1;
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state (3) ... utime (14), stime (15).
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return -1;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The two namespaces: ours (A, 10.78.0.1 on va) and a child's (B, 10.78.0.2).
struct Namespaces {
    pid_t holder = -1;
    int a = -1, b = -1;
    std::string why;

    bool Make()
    {
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            why = "cannot make a user and network namespace";
            return false;
        }
        WriteFile("/proc/self/setgroups", "deny");
        WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        int p[2];
        if (pipe(p) != 0) return false;
        holder = fork();
        if (holder == 0) {
            char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
            ssize_t ignored = write(p[1], &ok, 1);
            (void)ignored;
            for (;;) pause();
        }
        char ok = 0;
        if (read(p[0], &ok, 1) != 1 || !ok) {
            why = "cannot make the second namespace";
            return false;
        }
        close(p[0]);
        close(p[1]);
        std::string b = std::to_string(holder);
        std::string cmd = "ip link set lo up && ip link add va type veth peer name eth0 netns " + b +
                          " && ip addr add 10.78.0.1/24 dev va && ip link set va up && nsenter --net=/proc/" + b +
                          "/ns/net sh -c 'ip link set lo up && ip addr add 10.78.0.2/24 dev eth0 && ip link set eth0 "
                          "up'";
        if (system(cmd.c_str()) != 0) {
            why = "cannot set the veth pair up (iproute2, nsenter)";
            return false;
        }
        this->a = open("/proc/self/ns/net", O_RDONLY);
        this->b = open(("/proc/" + b + "/ns/net").c_str(), O_RDONLY);
        return this->a >= 0 && this->b >= 0;
    }
    std::string NetB() const { return "/proc/" + std::to_string(holder) + "/ns/net"; }
    ~Namespaces()
    {
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
    }
};

// One end of our call in a process of its own, the way the client carries
// a call: the file device (the WAV-file sound card of ORDALIS_AUDIO_FILES)
// on the platform's audio layer, the device I/O and its audio channel coding
// G.711 with 20 ms packets, and one media session (ICE, DTLS-SRTP). The
// descriptions are traded over `peer`; `parent` hears "up" once the channel
// is open and the report once the call has closed.
struct EndOptions {
    bool offerer = true;
    std::string input;        // 16 kHz mono WAV the device captures
    unsigned runMs = 0;       // from the channel's open to the hang-up
    uint16 portMin = 42000, portMax = 42099;
};

class End : public UMedia, public UMediaIoChannel {
public:
    End(IIoMux* iomux, const EndOptions& o, int peer, int parent)
        : o(o), iomux(iomux), peer(peer), parent(parent), deadline(iomux), end(iomux), released(iomux)
    {
    }

    void MediaInitializeComplete(IMedia*, MediaConfig* local) override
    {
        std::string theirs;
        bool traded = mediatest::WriteMessage(peer, mediatest::ToSdp(local, o.offerer ? "actpass" : "active")) &&
                      mediatest::ReadMessage(peer, &theirs);
        delete local;
        if (!traded) {
            report.values["failed"] = "no description from the other end";
            Finish();
            return;
        }
        uint32 role = 0;
        MediaConfig* remote = mediatest::FromSdp(theirs, &role);
        deadline.fn = [this] {
            report.values["failed"] = "the call did not connect";
            Finish();
        };
        deadline.timer.Start(30000);
        media->Connect(remote, o.offerer ? 2 : 1, o.offerer ? role : SETUP_ROLE_PASSIVE);
    }
    void MediaConnectResult(IMedia*, const char* error) override
    {
        deadline.timer.Cancel();
        if (error) {
            report.values["failed"] = std::string("the call did not connect: ") + error;
            Finish();
            return;
        }
        connected = true;
        channel = audio->CreateChannel(this);
        audio->InitializeChannel(channel, CODER_G711U, false, 20);
        audio->StartDevice(0, 0, "Handset", 2);
        channel->Open();
        mediatest::WriteMessage(parent, "up");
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
        if (type == CHANNEL_MEDIA_ERROR || type == CHANNEL_MEDIA_WARNING) delete static_cast<ChannelMediaError*>(data);
        if (type == CHANNEL_MEDIA_STATISTICS) delete static_cast<ChannelMediaStatistics*>(data);
    }
    void MediaRtpRecv(IMedia*, const char*, uint16, uint32, uint8) override {}
    void MediaRtpDtmfNearStart(char) override {}
    void MediaRtpDtmfNear(char) override {}
    uint32 AvailableAudioCoder(uint32 i) override { return i == 0 ? uint32(CODER_G711U) : 0u; }
    uint32 AvailableVideoCoder(uint32) override { return 0; }
    uint32 AvailableAppSharingCoder(uint32) override { return 0; }
    uint32 NumAudioCoders() override { return 1; }
    uint32 NumVideoCoders() override { return 0; }
    uint32 NumAppSharingCoders() override { return 0; }
    void RecordingStopped(const char*) override {}
    void RecordingStarted() override {}

    // What the channel codes from the device goes out on the session.
    void MediaIoRtpSend(const uint8* payload, unsigned length, uint32 timestamp, int advance, int) override
    {
        if (!connected || closing) return;
        sent++;
        media->RtpSend(payload, length, timestamp, unsigned(advance), false);
    }

    // The hang-up: the channel lets the device go, and once the file device
    // has stopped the session closes.
    void Finish()
    {
        if (closing) return;
        closing = true;
        deadline.timer.Cancel();
        end.timer.Cancel();
        if (channel) channel->Close();
        unsigned waited = 0;
        released.fn = [this, waited]() mutable {
            if (file_device_units_alive() == 0 || (waited += 20) >= 15000) {
                media->Close();
                return;
            }
            released.timer.Start(20);
        };
        released.timer.Start(20);
    }

    EndOptions o;
    IIoMux* iomux;
    int peer, parent;
    IMedia* media = nullptr;
    IAudioIo* audio = nullptr;
    IAudioIoChannel* channel = nullptr;
    mediatest::Report report;
    bool connected = false, closing = false, closed = false;
    unsigned received = 0, sent = 0;
    mediatest::TimerFnT deadline, end, released;
};

// The whole end, from the device to the session, as the client sets it up;
// returns its report.
std::string RunEnd(const EndOptions& o, int peer, int parent)
{
    debug->logging = false;
    IIoMux* iomux = IIoMux::Create(true, 0);
    mediatest::SilentLog log;
    ClientMediaConfig config;
    FileDeviceConfig device;
    device.input = o.input;
    // Played audio goes where baresip's player sends it.
    device.output = "/dev/null";
    file_device_configure(device);
    IAudioPhone* phone = IAudioPhone::Create(iomux, &log, config.execInterval);
    IAudioIo* audio = IAudioIo::Create(iomux, phone, &log, config.execInterval, &config);
    ISocketProvider* udp = CreateClientUDPSocketProvider();
    ISocketProvider* tcp = CreateClientTCPSocketProvider();
    ISSLSocketContext* context = mediatest::NewDtlsContext(&log);
    istd::list<CodecAssignments> rows;
    rows.push_back(new CodecAssignments(CODER_G711U, 0));
    std::unique_ptr<End> end(new End(iomux, o, peer, parent));
    end->audio = audio;
    IMediaProvider* provider = IMediaProvider::Create();
    IMedia* media = provider->CreateMedia(iomux, end.get(), &log, false);
    end->media = media;
    media->Initialize(udp, tcp, context, o.portMin, o.portMax, nullptr, nullptr, nullptr, nullptr, MEDIA_TYPE_AUDIO,
                      false, false, false, false, 0, 0, nullptr, false, &rows, false, nullptr, nullptr, nullptr,
                      nullptr, false, false, nullptr, nullptr, nullptr);
    iomux->Run();
    mediatest::Report r = end->report;
    r.values["sent"] = std::to_string(end->sent);
    r.values["received"] = std::to_string(end->received);
    if (!end->closed && r.Get("failed").empty()) r.values["failed"] = "the session did not close";
    delete end->channel;
    if (end->closed) delete media;
    end.reset();
    delete audio;
    phone->Close();
    delete phone;
    delete provider;
    delete context;
    delete udp;
    delete tcp;
    while (CodecAssignments* a = rows.front()) delete a;
    delete iomux;
    return r.Text();
}

// Waits up to `seconds` for a message on fd; false when none came.
bool ReadWithin(int fd, double seconds, std::string* text)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, int(seconds * 1000)) == 1 && mediatest::ReadMessage(fd, text);
}

// One round of ours: the CPU of both end processes, every thread of each,
// in milliseconds per second of the call.
double OursRound(Namespaces& ns, const std::string& tone)
{
    int trade[2], toA[2], toB[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, trade) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, toA) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM, 0, toB) != 0)
        return BenchFail("socketpair failed");
    const unsigned runMs = unsigned((WARMUP_SECONDS + MEASURE_SECONDS) * 1000) + 5000;
    auto start = [&](bool offerer, int nsFd, int peer, int parent) {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            // An end never outlives the benchmark.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (setns(nsFd, CLONE_NEWNET) != 0) _exit(3);
            EndOptions o;
            o.offerer = offerer;
            o.input = tone;
            o.runMs = runMs;
            mediatest::WriteMessage(parent, RunEnd(o, peer, parent));
            _exit(0);
        }
        return pid;
    };
    pid_t a = start(true, ns.a, trade[0], toA[1]);
    pid_t b = start(false, ns.b, trade[1], toB[1]);
    for (int fd : {trade[0], trade[1], toA[1], toB[1]}) close(fd);
    double result = -1;
    std::string upA, upB, reportA, reportB;
    if (a <= 0 || b <= 0) {
        BenchFail("cannot start the ends' processes");
    }
    else if (!ReadWithin(toA[0], 60, &upA) || !ReadWithin(toB[0], 60, &upB) || upA != "up" || upB != "up") {
        // An end that failed sent its report in place of "up"; the other
        // one sends it once its own deadline has passed.
        if (upA == "up") ReadWithin(toA[0], 40, &reportA);
        if (upB == "up") ReadWithin(toB[0], 40, &reportB);
        BenchFail("our call did not come up: " + (upA == "up" ? reportA : upA) + (upB == "up" ? reportB : upB));
    }
    else {
        usleep(useconds_t(WARMUP_SECONDS * 1e6));
        const double ca = ProcCpuSeconds(a), cb = ProcCpuSeconds(b), begin = BenchNow();
        usleep(useconds_t(MEASURE_SECONDS * 1e6));
        const double ea = ProcCpuSeconds(a), eb = ProcCpuSeconds(b), wall = BenchNow() - begin;
        // A report before the end of the window: an end hung up early.
        pollfd p[2] = {{toA[0], POLLIN, 0}, {toB[0], POLLIN, 0}};
        const bool early = poll(p, 2, 0) != 0;
        const bool got = ReadWithin(toA[0], 60, &reportA) && ReadWithin(toB[0], 60, &reportB);
        mediatest::Report ra = mediatest::Report::Parse(reportA), rb = mediatest::Report::Parse(reportB);
        // Every 20 ms a packet each way over the call; a path that drops
        // half of them is not carrying the call.
        const long expected = long(runMs / 20);
        if (!got || early || ca < 0 || cb < 0 || ea < 0 || eb < 0)
            BenchFail("an end of our call ended before the measurement did");
        else if (!ra.Get("failed").empty() || !rb.Get("failed").empty())
            BenchFail("our call failed: " + ra.Get("failed") + rb.Get("failed"));
        else if (ra.Num("received") < expected / 2 || rb.Num("received") < expected / 2)
            BenchFail("our ends received " + ra.Get("received") + " and " + rb.Get("received") + " packets of about " +
                      std::to_string(expected));
        else
            result = ((ea - ca) + (eb - cb)) * 1000 / wall;
    }
    close(toA[0]);
    close(toB[0]);
    for (pid_t pid : {a, b}) {
        if (pid <= 0) continue;
        bool gone = false;
        for (int waited = 0; waited < 30000 && !(gone = waitpid(pid, nullptr, WNOHANG) == pid); waited += 20)
            usleep(20000);
        if (!gone) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    return result;
}

// A 60-second 440 Hz tone, mono 16-bit WAV.
bool WriteTone(const std::string& path, unsigned rate)
{
    const unsigned samples = rate * 60;
    std::string data(44 + samples * 2, 0);
    auto put32 = [&](size_t at, uint32 v) { memcpy(&data[at], &v, 4); };
    auto put16 = [&](size_t at, uint16 v) { memcpy(&data[at], &v, 2); };
    memcpy(&data[0], "RIFF", 4);
    put32(4, uint32(36 + samples * 2));
    memcpy(&data[8], "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, 1);
    put32(24, rate);
    put32(28, rate * 2);
    put16(32, 2);
    put16(34, 16);
    memcpy(&data[36], "data", 4);
    put32(40, samples * 2);
    for (unsigned i = 0; i < samples; i++) put16(44 + i * 2, uint16(int16(8000 * sin(2 * M_PI * 440 * i / rate))));
    return WriteFile(path, data);
}

// baresip as its users run it for a call without a sound device: the aufile
// source, G.711, DTLS-SRTP and ICE, auto answer on the called side.
std::string BaresipConfig(const std::string& dir, const char* address, const std::string& tone, unsigned rate)
{
    mkdir(dir.c_str(), 0700);
    std::string config = "poll_method\t\tepoll\n"
                         "sip_listen\t\t" + std::string(address) + ":5060\n"
                         "audio_source\t\taufile," + tone + "\n"
                         "audio_player\t\taufile,/dev/null\n"
                         "audio_alert\t\taufile,/dev/null\n"
                         "audio_srate\t\t" + std::to_string(rate) + "\n"
                         "module_path\t\t/usr/lib/baresip/modules\n"
                         "module\t\t\taufile.so\n"
                         "module\t\t\tg711.so\n"
                         "module\t\t\tplc.so\n"
                         "module\t\t\tice.so\n"
                         "module\t\t\tdtls_srtp.so\n"
                         "module_app\t\taccount.so\n"
                         "module_app\t\tmenu.so\n"
                         "net_interface\t\t" + std::string(strcmp(address, "10.78.0.1") == 0 ? "va" : "eth0") + "\n";
    WriteFile(dir + "/config", config);
    WriteFile(dir + "/accounts", "<sip:user@" + std::string(address) +
                                     ">;regint=0;answermode=auto;audio_codecs=PCMU;mediaenc=dtls_srtp;"
                                     "medianat=ice\n");
    return dir;
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& log)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

std::string Slurp(const std::string& path)
{
    std::string s;
    if (FILE* f = fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
    }
    return s;
}

// Whether the last status line baresip printed ("audio=TX/RX (bit/s)")
// shows audio sent and received: a call whose audio did not start is up
// all the same.
bool AudioFlows(const std::string& log)
{
    const std::string text = Slurp(log);
    if (text.find("could not start audio") != std::string::npos) return false;
    const size_t at = text.rfind("audio=");
    unsigned tx = 0, rx = 0;
    return at != std::string::npos && sscanf(text.c_str() + at, "audio=%u/%u", &tx, &rx) == 2 && tx > 0 && rx > 0;
}

// One round of the anchor, its devices at `rate`, the tone at that rate.
double BaresipRound(Namespaces& ns, const std::string& dir, unsigned rate)
{
    if (system("command -v baresip >/dev/null 2>&1") != 0) return BenchFail("baresip (baresip-core) is not installed");
    std::string tone = dir + "/tone" + std::to_string(rate) + ".wav";
    std::string da = BaresipConfig(dir + "/a", "10.78.0.1", tone, rate);
    std::string db = BaresipConfig(dir + "/b", "10.78.0.2", tone, rate);
    pid_t b = Spawn({"nsenter", "--net=" + ns.NetB(), "baresip", "-f", db}, db + "/log");
    usleep(500000);
    pid_t a = Spawn({"baresip", "-f", da, "-e", "d sip:user@10.78.0.2"}, da + "/log");
    // Established once both logs say so.
    double wait = BenchNow();
    while (BenchNow() - wait < 20) {
        if (Slurp(da + "/log").find("Call established") != std::string::npos &&
            Slurp(db + "/log").find("Call established") != std::string::npos)
            break;
        usleep(100000);
    }
    // Its audio starts a few seconds after that (ICE, DTLS): the window
    // starts once both say audio goes both ways, as ours starts once the
    // channels are open.
    while (BenchNow() - wait < 40 && !(AudioFlows(da + "/log") && AudioFlows(db + "/log"))) usleep(100000);
    bool up = Slurp(da + "/log").find("Call established") != std::string::npos && AudioFlows(da + "/log") &&
              AudioFlows(db + "/log");
    // nsenter execs baresip, so b is baresip itself.
    double result = -1;
    if (up) {
        usleep(useconds_t(WARMUP_SECONDS * 1e6));
        double ca = ProcCpuSeconds(a), cb = ProcCpuSeconds(b), start = BenchNow();
        usleep(useconds_t(MEASURE_SECONDS * 1e6));
        double ea = ProcCpuSeconds(a), eb = ProcCpuSeconds(b), wall = BenchNow() - start;
        bool stillUp = Slurp(da + "/log").find("terminated") == std::string::npos;
        if (ca < 0 || cb < 0 || ea < 0 || eb < 0 || !stillUp)
            BenchFail("a baresip instance ended during the call");
        else if (!AudioFlows(da + "/log") || !AudioFlows(db + "/log"))
            BenchFail("baresip's call carried no audio: " + Slurp(da + "/log").substr(0, 1500));
        else
            result = ((ea - ca) + (eb - cb)) * 1000 / wall;
    }
    else {
        BenchFail("baresip's call did not come up with audio: " + Slurp(da + "/log").substr(0, 1500));
    }
    kill(a, SIGTERM);
    kill(b, SIGTERM);
    waitpid(a, nullptr, 0);
    waitpid(b, nullptr, 0);
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    BenchRounds bench("bench_call", argc, argv);
    Namespaces ns;
    if (!ns.Make()) {
        fprintf(stderr, "bench_call: %s\n", ns.why.c_str());
        return 1;
    }
    char dir[] = "/tmp/bench_call.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    // Ours captures at its device's 16 kHz, baresip at its codec's 8 kHz.
    const std::string tone16 = std::string(dir) + "/tone16000.wav", tone8 = std::string(dir) + "/tone8000.wav";
    if (!WriteTone(tone16, 16000) || !WriteTone(tone8, 8000)) {
        fprintf(stderr, "bench_call: cannot write the tone files in %s\n", dir);
        return 1;
    }
    const char* line = "G.711 call CPU ms per call-second";
    if (bench.Wants(line)) {
        bench.Note("work: one G.711 call (PCMU, 20 ms packets, 50 a second each way) between two processes in two "
                   "network namespaces joined by a veth pair, ICE and DTLS-SRTP, each end capturing a 440 Hz tone "
                   "from a WAV file and playing what it receives into /dev/null; the figure is the CPU time of both "
                   "processes, every thread, per second of the call");
        bench.Note("ours: each end the client's audio path: the WAV-file sound device (16 kHz, a callback thread "
                   "every 20 ms), the device I/O and its audio channel (resampling to 8 kHz, G.711, jitter buffer, "
                   "concealment) and one media session");
        bench.Compare(line, "ms", BENCH_LOWER_IS_BETTER, [&] { return OursRound(ns, tone16); },
                      {{"two baresip, aufile at 8 kHz (G.711, plc, DTLS-SRTP, ICE)",
                        [&] { return BaresipRound(ns, dir, 8000); }, 1.0}});
        bench.Note("target: ours at most 2 ms CPU per call-second (one core carries 500 calls)");
    }
    int status = bench.Finish();
    std::string cleanup = std::string("rm -rf ") + dir;
    if (system(cleanup.c_str()) != 0) status = 1;
    return status;
}
