// Calls one at a time: a PBX peer on loopback (libwebsockets server, its own
// thread) logs our signaling instance in, takes its "Register" and then
// offers 5000 calls, each after the previous one ended; our signaling user
// answers each call when asked to ring (media that is ready at once), and
// the peer releases the call as soon as our "conn" arrives (automatic
// hang-up for all calls, so no release tone holds the next call up). A phone
// takes one call at a time (a second one waits or is refused busy), so one
// call in flight is ours's workload.
// Anchor: SIPp's built-in uac scenario against SIPp's built-in uas over one
// TCP connection on loopback, the same 5000 calls in the same run.
// Figure: CPU time per call of both ends of the exchange together (ours: the
// whole process, i.e. our signaling loop and the scripted PBX peer; SIPp:
// the uac and the uas process), lower is better. Calls per second are no
// fair figure: SIPp at one call in flight is paced by its own scheduler and
// sits idle most of the time. SIPp runs twice: with one call in flight as
// ours (its CPU then includes the scheduler's wake-ups between calls, a
// cost it has at that load) and with 200 in flight, where its CPU per call
// is lowest (more calls in flight than ours has).
//
//   scripts/bench bench_signaling_calls
#include <libwebsockets.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appservice/appwebsocket_client.h"
#include "bench/bench_compare.h"
#include "bench/bench_cpu.h"
#include "bench/bench_instant_media.h"
#include "deviceio/audio_io.h"
#include "media/media.h"
#include "network/client_tcp_socket.h"
#include "network/dns.h"
#include "network/local_storage.h"
#include "network/tls_socket.h"
#include "runtime/iomux.h"
#include "runtime/json_io.h"
#include "signaling/signaling.h"
#include "tests/loop_thread.h"
#include "tests/network/test_ports.h"

namespace {

constexpr int CALLS = 5000;
const char PASSWORD[] = "bench pbx password";

// ---------------------------------------------------------------- the PBX peer

struct Peer {
    lws* wsi = nullptr;
    std::string in;
    std::deque<std::string> out;
    bool registered = false;
    int call = 100;               // the call on offer, 0 when none
    bool inCall = false;
    int remaining = 0;            // calls still to offer in this batch
    std::atomic<bool> start{ false };
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool up = false;
};

Peer* peer = nullptr;

void Queue(const std::string& text)
{
    peer->out.push_back(std::string(LWS_PRE, '\0') + text);
    if (peer->wsi) lws_callback_on_writable(peer->wsi);
}

void Offer()
{
    peer->call = peer->call >= 100000 ? 100 : peer->call + 1;
    peer->inCall = true;
    char text[1024];
    snprintf(text, sizeof(text),
             R"({"mt":"Signaling","api":"PbxSignal","src":"registration","call":%d,"sig":{"type":"setup",)"
             R"("cg":{"num":"201","sip":"bob"},"confId":"%032x","channel":-1,"channels_cmd":"PROPOSAL",)"
             R"("channels":{"source":"REMOTE","ch":[{"coder":"G711A","rate":8000,"pt":8,"xmit":20,"recv":20,)"
             R"("addr":"192.0.2.77","port":40000},{"coder":"DTMF","rate":8000,"pt":101,"addr":"192.0.2.77",)"
             R"("port":40000}],"audio_rtcp_mux":true,"audio_ice":{"usr":"pbxu","pwd":"pbxpassword0123456789",)"
             R"("fingerprint":"ABABABAB","candidate":[{"foundation":"1","addr":"192.0.2.77","rtp":40000,)"
             R"("rtp_prio":2130706431,"type":"HOST"}]}}}})",
             peer->call, peer->call);
    Queue(text);
}

void Received(const char* text)
{
    std::vector<char> buf(text, text + strlen(text) + 1);
    json_io msg(buf.data());
    if (!msg.decode()) return;
    uint16 base = msg.get_object(JSON_ID_NONE, nullptr);
    const char* mt = msg.get_string(base, "mt");
    if (!mt) return;
    if (!strcmp(mt, "AppChallenge")) Queue(R"({"mt":"AppChallengeResult","challenge":"0123456789abcdef"})");
    else if (!strcmp(mt, "AppLogin")) Queue(R"({"mt":"AppLoginResult","ok":true})");
    else if (!strcmp(mt, "Register")) {
        Queue(R"({"mt":"RegisterResult","api":"PbxSignal","src":"registration","prefixIntl":"00","prefixNtl":"0"})");
        std::lock_guard<std::mutex> g(peer->m);
        peer->up = true;
        peer->cv.notify_all();
    }
    else if (!strcmp(mt, "Signaling")) {
        uint16 sig = msg.get_object(base, "sig");
        const char* type = msg.get_string(sig, "type");
        int call = msg.get_int(base, "call");
        if (!type || call != peer->call || !peer->inCall || strcmp(type, "conn")) return;
        char rel[256];
        snprintf(rel, sizeof(rel),
                 R"({"mt":"Signaling","api":"PbxSignal","src":"registration","call":%d,"sig":{"type":"rel","cau":{"num":16}}})",
                 call);
        Queue(rel);
        peer->inCall = false;
        if (--peer->remaining > 0) Offer();
        else {
            std::lock_guard<std::mutex> g(peer->m);
            peer->done = true;
            peer->cv.notify_all();
        }
    }
}

int PeerCallback(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t len)
{
    switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
        peer->wsi = wsi;
        break;
    case LWS_CALLBACK_RECEIVE:
        peer->in.append(static_cast<const char*>(in), len);
        if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi)) break;
        Received(peer->in.c_str());
        peer->in.clear();
        break;
    case LWS_CALLBACK_SERVER_WRITEABLE:
        if (!peer->out.empty()) {
            std::string& s = peer->out.front();
            lws_write(wsi, reinterpret_cast<unsigned char*>(&s[LWS_PRE]), s.size() - LWS_PRE, LWS_WRITE_TEXT);
            peer->out.pop_front();
            if (!peer->out.empty()) lws_callback_on_writable(wsi);
        }
        break;
    case LWS_CALLBACK_CLOSED:
        if (peer->wsi == wsi) peer->wsi = nullptr;
        break;
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        if (peer->start.exchange(false)) Offer();
        break;
    default:
        break;
    }
    return 0;
}

// ---------------------------------------------------------------- our side

using benchsig::InstantMedia;
using benchsig::InstantMediaProvider;
using benchsig::QuietAudioIo;

// The signaling app's part: answers a call when asked to ring it (on the
// next loop pass, as a call screen would).
class Answerer : public USignaling, public UIoExec {
public:
    void RequestStartRinging(const char* id) override
    {
        pending.push_back(id);
        iomux->SetExec(this, nullptr);
    }
    void IoExec(void*) override
    {
        std::vector<std::string> now;
        now.swap(pending);
        for (const std::string& id : now) signaling->PhoneAnswerCallAction(id.c_str());
    }
    void SignalingClosed(ISignaling*) override {}
    void ClientState(bool, bool) override {}
    void SaveCredentials(const char*, const char*, const char*, const char*, const char*, const char*, const char*,
                         const char*, int32) override {}
    void SaveRegistration(const char*, const char*, int32) override {}
    void RegistrationState(bool) override {}
    void UserSession(bool) override {}
    void SetDnd(bool) override {}
    void SendEvent(uint32, const char*, const char*) override {}
    bool IsClientConnected() override { return false; }
    bool IsServerConnected() override { return false; }
    void SoftphoneAppWindowTitle(const char*) override {}
    void BringWindowToForeground() override {}
    bool HasCredentials() override { return true; }
    void WakeLauncher() override {}
    void RingtoneSelected(const char*) override {}
    void ReportNewIncomingCall(const char*, const char*, int32, const char*, const char*, const char*, const char*,
                               const char*, SignalingCallFlags) override {}
    void ReportCallEnded(const char*, int32, bool, const char*) override {}
    void ReportMissedCall(const char*, const char*, int32, const char*, const char*, int32) override {}
    void ReportCallHold(const char*) override {}
    void ReportCallRetrieve(const char*) override {}
    void ReportCallConnected(const char*, bool, const char*, int32, const char*, const char*, const char*,
                             const char*, SignalingCallFlags) override {}
    void RequestStartCall(const char*, const char*, const char*, bool, bool) override {}
    void ReportOutgoingCallAlerting(const char*, const char*, const char*, const char*, int32, bool) override {}
    void ReportNameIdentification(const char*, const char*, const char*, const char*, const char*, const char*,
                                  const char*, SignalingCallFlags) override {}
    void LookUp(const char*, const char*, const char*, const char*, const char*, const char*, const char*,
                const char*) override {}

    IIoMux* iomux = nullptr;
    ISignaling* signaling = nullptr;
    std::vector<std::string> pending;
};

using testloop::LoopThread;

// ---------------------------------------------------------------- rounds

// What a round measured besides its figure, for the notes.
struct RoundDetail {
    std::vector<double> callsPerSecond;
    std::vector<double> callerUs;     // per call: the calling end (PBX peer / SIPp uac)
    std::vector<double> answererUs;   // per call: the answering end (our signaling loop / SIPp uas)
};

double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string DetailNote(const char* side, const char* caller, const char* answerer, const RoundDetail& d)
{
    char text[512];
    snprintf(text, sizeof(text), "%s: %.0f calls/s; CPU per call %s %.1f us + %s %.1f us (medians)", side,
             Median(d.callsPerSecond), caller, Median(d.callerUs), answerer, Median(d.answererUs));
    return text;
}

// Returns CPU microseconds per call of the whole process: our signaling
// loop, the PBX peer's thread and the main thread that waits.
double OurRound(lws_context* context, clockid_t loopClock, clockid_t peerClock, RoundDetail* detail)
{
    {
        std::lock_guard<std::mutex> g(peer->m);
        peer->done = false;
    }
    peer->remaining = CALLS;
    const double cpu = BenchProcessCpu(), loopCpu = BenchThreadCpu(loopClock), peerCpu = BenchThreadCpu(peerClock);
    double begin = BenchNow();
    peer->start = true;
    lws_cancel_service(context);
    std::unique_lock<std::mutex> lock(peer->m);
    if (!peer->cv.wait_for(lock, std::chrono::seconds(600), [] { return peer->done; }))
        return BenchFail("the calls did not finish within 600 s");
    const double took = BenchNow() - begin;
    detail->callsPerSecond.push_back(CALLS / took);
    detail->callerUs.push_back((BenchThreadCpu(peerClock) - peerCpu) * 1e6 / CALLS);
    detail->answererUs.push_back((BenchThreadCpu(loopClock) - loopCpu) * 1e6 / CALLS);
    return (BenchProcessCpu() - cpu) * 1e6 / CALLS;
}

// Returns CPU microseconds per call of SIPp's uac (its whole run, read by the
// shell that waits for it) and its uas (the scheduler's account of the
// process over the same time).
double SippRound(uint16_t uasPort, pid_t uas, int inFlight, RoundDetail* detail)
{
    // The loop of our side reaps children, so SIPp's exit status is lost;
    // its final statistics tell whether every call succeeded.
    uint16_t uacPort = testports::LoopbackPort();
    char out[] = "/tmp/ordalis-bench-sipp-XXXXXX";
    int fd = mkstemp(out);
    if (fd < 0) return BenchFail("no temporary file");
    close(fd);
    char times[] = "/tmp/ordalis-bench-sipp-times-XXXXXX";
    fd = mkstemp(times);
    if (fd < 0) {
        unlink(out);
        return BenchFail("no temporary file");
    }
    close(fd);
    // bash's `times` prints its own and then its children's user and system
    // time: the second line is the uac's. A uac whose calls stall is ended
    // after ten minutes, and the round fails on its count of calls.
    std::string cmd = "LC_ALL=C bash -c 'timeout 600 sipp -sn uac 127.0.0.1:" + std::to_string(uasPort) + " -t t1 -i 127.0.0.1 -p " +
                      std::to_string(uacPort) + " -m " + std::to_string(CALLS) + " -l " + std::to_string(inFlight) +
                      " -r 1000000 -nostdin >" + out + " 2>&1; times' >" + times;
    const double uasCpu = BenchOtherProcessCpu(uas);
    double begin = BenchNow();
    if (system(cmd.c_str())) {
    }
    double took = BenchNow() - begin;
    const double uasUsed = BenchOtherProcessCpu(uas) - uasCpu;
    long successful = -1;
    if (FILE* f = fopen(out, "r")) {
        char line[512];
        while (fgets(line, sizeof(line), f)) {
            if (!strstr(line, "Successful call")) continue;
            char* last = strrchr(line, '|');
            if (last) successful = strtol(last + 1, nullptr, 10);
        }
        fclose(f);
    }
    double uacUsed = -1;
    if (FILE* f = fopen(times, "r")) {
        char line[256];
        for (int n = 0; fgets(line, sizeof(line), f); n++) {
            int um, sm;
            double us, ss;
            if (n == 1 && sscanf(line, "%dm%lfs %dm%lfs", &um, &us, &sm, &ss) == 4) uacUsed = um * 60 + us + sm * 60 + ss;
        }
        fclose(f);
    }
    unlink(out);
    unlink(times);
    if (successful != CALLS) return BenchFail("sipp uac completed " + std::to_string(successful) + " calls");
    if (uacUsed < 0) return BenchFail("no CPU time of the sipp uac from the shell's times");
    if (uasCpu < 0 || uasUsed < 0) return BenchFail("the sipp uas is gone");
    detail->callsPerSecond.push_back(CALLS / took);
    detail->callerUs.push_back(uacUsed * 1e6 / CALLS);
    detail->answererUs.push_back(uasUsed * 1e6 / CALLS);
    return (uacUsed + uasUsed) * 1e6 / CALLS;
}

}  // namespace

int main(int argc, char** argv)
{
    BenchRounds bench("bench_signaling_calls", argc, argv);
    if (system("command -v sipp >/dev/null 2>&1") != 0) {
        fprintf(stderr, "sipp (package sip-tester) is not installed\n");
        return 1;
    }
    lws_set_log_level(0, nullptr);
    Peer thePeer;
    peer = &thePeer;
    uint16_t pbxPort = testports::LoopbackPort();
    static lws_protocols protocols[] = { { "pbx", PeerCallback, 0, 1 << 20, 0, nullptr, 0 },
                                         { nullptr, nullptr, 0, 0, 0, nullptr, 0 } };
    lws_context_creation_info info;
    memset(&info, 0, sizeof(info));
    info.port = pbxPort;
    info.iface = "127.0.0.1";
    info.protocols = protocols;
    lws_context* context = lws_create_context(&info);
    if (!context) {
        fprintf(stderr, "the PBX peer did not come up\n");
        return 1;
    }
    std::atomic<bool> stop{ false };
    std::thread pbxThread([&] {
        while (!stop) lws_service(context, 0);
    });

    // Our signaling instance, registered at the peer.
    LoopThread loop;
    IIoMux* iomux = loop.iomux;
    ISocketProvider* tcp = nullptr;
    ISocketProvider* tls = nullptr;
    IDns* dns = nullptr;
    IAppWebsocketClientProvider* clients = nullptr;
    SignalingServiceConfig config;
    InstantMediaProvider media;
    QuietAudioIo audio;
    Answerer user;
    SignalingService* service = nullptr;
    ISignaling* signaling = nullptr;
    std::string url = "ws://127.0.0.1:" + std::to_string(pbxPort) + "/pbx";
    loop.Run([&] {
        debug->SetLogging(false);
        local_storage_set("autoHangup", "allCalls");
        tcp = CreateClientTCPSocketProvider();
        tls = CreateTLSSocketProvider(tcp);
        dns = IDns::Create(iomux);
        clients = new AppWebsocketClientProvider(iomux, tcp, tls, dns);
        AppServiceParams params;
        params.serviceID = "signaling";
        service = new SignalingService(iomux, nullptr, tcp, tls, nullptr, clients, &media, &config, &audio, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &params);
        AppInstanceParams app;
        app.appName = "signaling";
        app.appDomain = "localhost";
        service->AppStart(&app);
        signaling = service->GetSignaling();
        user.iomux = iomux;
        user.signaling = signaling;
        signaling->SetSignalingUser(&user);
        signaling->SetClient(url.c_str(), nullptr, nullptr, "alice", "phoneapp", PASSWORD, "example.com", nullptr, 0,
                             true);
        signaling->SetRegistration("hw1", nullptr, 0);
    });
    {
        std::unique_lock<std::mutex> lock(thePeer.m);
        if (!thePeer.cv.wait_for(lock, std::chrono::seconds(30), [&] { return thePeer.up; })) {
            fprintf(stderr, "signaling did not register at the PBX peer\n");
            return 1;
        }
    }
    usleep(200000);   // the RegisterResult reaches our side

    // SIPp's answering side runs for all rounds.
    uint16_t uasPort = testports::LoopbackPort();
    pid_t uas = fork();
    if (uas == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::string port = std::to_string(uasPort);
        execlp("sipp", "sipp", "-sn", "uas", "-t", "t1", "-i", "127.0.0.1", "-p", port.c_str(), "-nostdin",
               (char*)nullptr);
        _exit(127);
    }
    usleep(500000);

    clockid_t loopClock = CLOCK_THREAD_CPUTIME_ID, peerClock = CLOCK_THREAD_CPUTIME_ID;
    loop.Run([&] { pthread_getcpuclockid(pthread_self(), &loopClock); });
    pthread_getcpuclockid(pbxThread.native_handle(), &peerClock);

    bench.Note("work: 5000 calls, one at a time, offered and answered (media ready at once), released after the "
               "answer; figure: CPU per call of both ends (ours: our signaling loop + the libwebsockets PBX peer, "
               "the whole process; SIPp: uac process + uas process)");
    RoundDetail ours, sipp1, sipp200;
    bench.Compare("CPU per call, both ends", "us", BENCH_LOWER_IS_BETTER,
                  [&] { return OurRound(context, loopClock, peerClock, &ours); },
                  { { "SIPp uac+uas, TCP, loopback, -l 1 (one in flight, as ours)",
                      [&] { return SippRound(uasPort, uas, 1, &sipp1); }, 1.0 },
                    { "SIPp uac+uas, TCP, loopback, -l 200 (200 in flight)",
                      [&] { return SippRound(uasPort, uas, 200, &sipp200); }, 1.0 } });
    bench.Note(DetailNote("ours", "PBX peer", "our signaling", ours));
    bench.Note(DetailNote("SIPp -l 1", "uac", "uas", sipp1));
    bench.Note(DetailNote("SIPp -l 200", "uac", "uas", sipp200));
    bench.Note("calls/s is no fair figure: SIPp at -l 1 is paced by its own scheduler and mostly idle; its CPU at "
               "-l 1 includes the scheduler's wake-ups while it waits");

    kill(uas, SIGTERM);
    waitpid(uas, nullptr, 0);
    loop.Run([&] { signaling->Stop(); });
    stop = true;
    lws_cancel_service(context);
    pbxThread.join();
    lws_context_destroy(context);
    // The loop keeps running in its thread; the process ends here.
    int status = bench.Finish();
    fflush(stdout);
    _exit(status);
}
