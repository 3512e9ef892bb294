// CPU per call-second of a G.711 call: two of our media sessions in one
// process, in two network namespaces joined by a veth pair, ICE and
// DTLS-SRTP, 50 packets per second each way, every received payload through
// the jitter buffer, G.711 decoding and concealment, every sent one encoded
// from a tone. The anchor is the same call between two baresip instances
// (SIP user agents, G.711, DTLS-SRTP, ICE, audio from the aufile module and
// no sound device) in the same two namespaces; their CPU time is read from
// /proc. Lower is better.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_compare.h"
#include "media/codec/g711.h"
#include "media/codec/plc.h"
#include "media/jitter_buffer.h"
#include "media/media.h"
#include "media/media_session.h"
#include "network/client_tcp_socket.h"
#include "network/client_udp_socket.h"
#include "network/tls/ssl.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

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

double ProcessCpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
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

class SilentLog : public IInstanceLog {
public:
    const char* GetLogName() override { return "bench"; }
    const char* GetLogDomain() override { return "bench"; }
};

// One end of the call: sends a tone encoded with G.711 every 20 ms, puts
// what arrives into the jitter buffer and plays it out (decoding and
// concealment) every 20 ms, the way the audio device would pull it.
class End : public UMedia, public UTimer, public UJitterBuffer {
public:
    End(IIoMux* iomux) : tick(iomux, this), buffer(this)
    {
        buffer.Init(CODER_G711U, 20, 160, 40, 60, 200);
        plc_init(&plc);
    }
    IMedia* media = nullptr;
    MediaConfig* local = nullptr;
    bool connected = false, closed = false, failed = false;
    unsigned received = 0, played = 0, concealed = 0;
    std::function<void()> onChange;

    void MediaInitializeComplete(IMedia*, MediaConfig* config) override
    {
        local = config;
        if (onChange) onChange();
    }
    void MediaConnectResult(IMedia*, const char* error) override
    {
        if (error) failed = true;
        else {
            connected = true;
            tick.Start(20);
        }
        if (onChange) onChange();
    }
    void MediaRtpSendResult(IMedia*) override {}
    void MediaSctpSendResult(IMedia*) override {}
    void MediaRtpRecvResult(IMedia*, const uint8* payload, unsigned length, uint32 timestamp, unsigned,
                            bool) override
    {
        received++;
        buffer.Put(payload, length, timestamp);
    }
    void MediaSctpRecvResult(IMedia*, const uint8*, unsigned) override {}
    void MediaSctpRecvAck(IMedia*, uint32) override {}
    void MediaCloseComplete(IMedia*) override
    {
        closed = true;
        if (onChange) onChange();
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

    void TimerOnTimeout(ITimer*) override
    {
        if (closed) return;
        tick.Start(20);
        uint8 frame[160];
        for (unsigned i = 0; i < 160; i++, phase++)
            frame[i] = g711_ulaw_encode(int(2000 * sin(2 * M_PI * 440 * double(phase) / 8000)) >> 2);
        media->EndpointSend(frame, sizeof frame, timestamp, 0, 0);
        timestamp += 160;
        buffer.Get(false);
    }
    void JitterBufferFrame(const uint8* payload, unsigned length) override
    {
        int16 second;
        if (!payload || length == 0) {
            concealed++;
            for (unsigned i = 0; i < 160; i++) out[i] = plc_conceal_sample(&plc, &second);
            return;
        }
        played++;
        for (unsigned i = 0; i < length && i < 160; i++) {
            int16 s = g711_ulaw_decode(payload[i]);
            out[i] = plc_add_sample(&plc, s, s, &second);
        }
    }
    void Stop() { tick.Cancel(); }

    ITimer tick;
    jitter_buffer buffer;
    plc_state plc;
    int16 out[160];
    uint32 timestamp = 1000;
    uint32 phase = 0;
};

// One round of ours: CPU milliseconds per call-second.
double OursRound(Namespaces& ns)
{
    debug->logging = false;
    IIoMux* iomux = IIoMux::Create(true, 0);
    double result = -1;
    {
        SilentLog log;
        std::unique_ptr<ISocketProvider> udp(CreateClientUDPSocketProvider());
        std::unique_ptr<ISocketProvider> tcp(CreateClientTCPSocketProvider());
        size_t pemLength = 0;
        char* pem = GetSSLProvider()->CreateCertificate(&log, &pemLength, 0);
        std::unique_ptr<ISSLSocketContext> context(GetSSLProvider()->CreateSSLSocketContext(&log));
        context->EnableDtls(true);
        context->SetServerCertificate(pem, pemLength, nullptr);
        context->SetClientCertificate(pem, pemLength, nullptr);
        free(pem);
        std::unique_ptr<IMediaProvider> provider(IMediaProvider::Create());
        End a(iomux), b(iomux);
        IMedia* ma = provider->CreateMedia(iomux, &a, &log, false);
        IMedia* mb = provider->CreateMedia(iomux, &b, &log, false);
        a.media = ma;
        b.media = mb;
        enum { INIT, CONNECTING, WARMUP, MEASURING, CLOSING } phase = INIT;
        double cpuStart = 0, wallStart = 0;
        struct Clock : UTimer {
            std::function<void()> fn;
            void TimerOnTimeout(ITimer*) override { fn(); }
        } clock;
        ITimer timer(iomux, &clock);
        auto close = [&] {
            phase = CLOSING;
            a.Stop();
            b.Stop();
            ma->Close();
            mb->Close();
        };
        auto change = [&] {
            if (phase == INIT && a.local && b.local) {
                phase = CONNECTING;
                MediaConfig* la = a.local;
                MediaConfig* lb = b.local;
                a.local = b.local = nullptr;
                // B answers "active": A serves DTLS, B is its client.
                ma->Connect(lb, 2, SETUP_ROLE_ACTIVE);
                mb->Connect(la, 1, SETUP_ROLE_PASSIVE);
                return;
            }
            if (phase == CONNECTING && (a.failed || b.failed)) {
                BenchFail("the call did not connect");
                close();
                return;
            }
            if (phase == CONNECTING && a.connected && b.connected) {
                phase = WARMUP;
                clock.fn = [&] {
                    if (phase == WARMUP) {
                        phase = MEASURING;
                        cpuStart = ProcessCpuSeconds();
                        wallStart = BenchNow();
                        timer.Start(unsigned(MEASURE_SECONDS * 1000));
                        return;
                    }
                    double cpu = ProcessCpuSeconds() - cpuStart;
                    double wall = BenchNow() - wallStart;
                    if (a.played + b.played > 0) result = cpu * 1000 / wall;
                    else BenchFail("no audio was played out");
                    close();
                };
                timer.Start(unsigned(WARMUP_SECONDS * 1000));
                return;
            }
            if (phase == CLOSING && a.closed && b.closed) iomux->OnShutdown();
        };
        a.onChange = b.onChange = change;
        // Each session's sockets live in its own namespace: made while the
        // process is in it.
        auto init = [&](IMedia* m, int nsFd) {
            setns(nsFd, CLONE_NEWNET);
            m->Initialize(udp.get(), tcp.get(), context.get(), 42000, 42099, nullptr, nullptr, nullptr, nullptr,
                          MEDIA_TYPE_AUDIO, false, false, false, false, 0, 0, nullptr, false, nullptr, false, nullptr,
                          nullptr, nullptr, nullptr, false, false, nullptr, nullptr, nullptr);
        };
        init(ma, ns.a);
        init(mb, ns.b);
        setns(ns.a, CLONE_NEWNET);
        struct Guard : UTimer {
            std::function<void()> fn;
            void TimerOnTimeout(ITimer*) override { fn(); }
        } guard;
        ITimer guardTimer(iomux, &guard);
        guard.fn = [&] {
            BenchFail("the call did not finish in time");
            result = -1;
            iomux->OnShutdown();
        };
        guardTimer.Start(unsigned((WARMUP_SECONDS + MEASURE_SECONDS) * 1000) + 30000);
        iomux->Run();
        delete a.local;
        delete b.local;
        if (a.closed) delete ma;
        if (b.closed) delete mb;
    }
    delete iomux;
    return result;
}

// A 60-second 440 Hz tone, 8 kHz mono 16-bit WAV.
bool WriteTone(const std::string& path)
{
    const unsigned rate = 8000, samples = rate * 60;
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
std::string BaresipConfig(const std::string& dir, const char* address, const std::string& tone)
{
    mkdir(dir.c_str(), 0700);
    std::string config = "poll_method\t\tepoll\n"
                         "sip_listen\t\t" + std::string(address) + ":5060\n"
                         "audio_source\t\taufile," + tone + "\n"
                         "audio_player\t\taufile,/dev/null\n"
                         "audio_alert\t\taufile,/dev/null\n"
                         "audio_srate\t\t8000\n"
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

double BaresipRound(Namespaces& ns, const std::string& dir)
{
    if (system("command -v baresip >/dev/null 2>&1") != 0) return BenchFail("baresip (baresip-core) is not installed");
    std::string tone = dir + "/tone.wav";
    if (!WriteTone(tone)) return BenchFail("cannot write the tone file");
    std::string da = BaresipConfig(dir + "/a", "10.78.0.1", tone);
    std::string db = BaresipConfig(dir + "/b", "10.78.0.2", tone);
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
    bool up = Slurp(da + "/log").find("Call established") != std::string::npos;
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
        else
            result = ((ea - ca) + (eb - cb)) * 1000 / wall;
    }
    else {
        BenchFail("baresip did not establish the call: " + Slurp(da + "/log").substr(0, 300));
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
    const char* line = "G.711 call CPU ms per call-second";
    if (bench.Wants(line)) {
        bench.Compare(line, "ms", BENCH_LOWER_IS_BETTER, [&] { return OursRound(ns); },
                      {{"two baresip (aufile source, no sound device, G.711, DTLS-SRTP, ICE)",
                        [&] { return BaresipRound(ns, dir); }, 1.0}});
        bench.Note("target: ours at most 2 ms CPU per call-second (one core carries 500 calls)");
    }
    int status = bench.Finish();
    std::string cleanup = std::string("rm -rf ") + dir;
    if (system(cleanup.c_str()) != 0) status = 1;
    return status;
}
