// A call from a signaling instance with real media sessions to a
// python3-aiortc peer in another network namespace. The PBX is this test
// on a hand-driven link; the scripted PBX's media shim (fake_pbx.py
// --media-peer) turns our "channels" into SDP for aiortc and its answer
// into the "channels" of the "conn". Audio is checked both ways, then the
// peer stops its media and the call must set up its reconnect call.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <map>
#include <sstream>
#include <cmath>

#include "media/codec/g711.h"
#include "signaling/call.h"
#include "signaling/call_media.h"
#include "signaling/registration.h"
#include "tests/media/aiortc_harness.h"
#include "tests/media/media_session_support.h"
#include "tests/media/netns.h"
#include "tests/signaling/signaling_test_support.h"
#include "tests/test_paths.h"

using namespace sigtest;
using aiortctest::HaveAiortc;
using aiortctest::PYTHON;

namespace {

// The audio device channel of the call: a 440 Hz tone in the call's G.711
// coder every 20 ms once the media connected, and what arrives is counted.
class ToneChannel : public IAudioIoChannel, public UTimer {
public:
    // The 20 ms timer starts with the channel, before the media is connected; TimerOnTimeout sends
    // nothing until it is. The slot is the address of the owner's pointer to this channel, so that
    // the destructor can clear it.
    ToneChannel(IIoMux* iomux, UMediaIoChannel* user, ToneChannel** slot) : user(user), timer(iomux, this), slot(slot)
    {
        timer.Start(20);
    }
    // The call frees its channel; the test then forgets it.
    ~ToneChannel() override
    {
        // CreateChannel overwrites the slot when a further channel is made. The comparison keeps
        // the end of an older channel from clearing the pointer to a newer one.
        if (*slot == this) *slot = nullptr;
    }
    void Open() override {}
    void RtpRecv(const uint8* payload, unsigned length, uint32, int, bool) override
    {
        received++;
        // The coder is read from the call for each packet, since it is settled by the signaling
        // and not known when the channel is made. Whatever is not G711U is decoded as A-law here.
        uint32 coder = static_cast<SignalingCall*>(user)->audioCoder;
        for (unsigned i = 0; i < length; i++) {
            int v = coder == CODER_G711U ? g711_ulaw_decode(payload[i]) : g711_alaw_decode(payload[i]);
            if (v < 0) v = -v;
            // The peak is the largest absolute sample over the whole call, so one loud sample is
            // enough to raise it for good. The test compares it with 1000 to tell a tone from
            // silence.
            if (v > peak) peak = v;
        }
    }
    void SctpRecv(const uint8*, unsigned) override {}
    void Close() override { timer.Cancel(); }
    void EventRecv(int, void*) override {}
    void Initialize(unsigned, bool, unsigned, unsigned, unsigned, unsigned, unsigned) override {}
    bool ReceiveExec() override { return false; }
    const int16* PlayoutBuffer() override { return nullptr; }
    const int16* ConferenceBuffer() override { return nullptr; }
    void SendExec(const int16*) override {}
    void JitterBufferFrame(const uint8*, unsigned) override {}
    void TimerOnTimeout(ITimer*) override
    {
        // Started again before the early return below, so that the ticks go on while the call is
        // still connecting.
        timer.Start(20);
        SignalingCall* call = static_cast<SignalingCall*>(user);
        uint32 coder = call->audioCoder;
        // Neither samples nor sent moves before this passes, so the tone begins at phase zero with
        // the first packet that goes out.
        if (!call->mediaConnected || (coder != CODER_G711A && coder != CODER_G711U)) return;
        uint8 payload[160];
        for (unsigned i = 0; i < 160; i++) {
            // At 8000 samples per second, 160 samples are 20 ms. They hold 440 * 160 / 8000 = 8.8
            // periods, so the sine must run on from samples; starting each packet at zero would
            // put a jump into the tone. The amplitude of 8000 is well above the 1000 the test asks
            // for.
            int v = int(8000 * sin(2 * M_PI * 440 * double(samples + i) / 8000));
            payload[i] = coder == CODER_G711U ? g711_ulaw_encode(v) : g711_alaw_encode(v);
        }
        // Advanced before the send, so the first packet goes out with 160 and the second with 320.
        samples += 160;
        user->MediaIoRtpSend(payload, 160, samples, 0, 0);   // no packets skipped
        sent++;
    }

    // Must be the SignalingCall itself: RtpRecv and the timer cast it down without a check to read
    // audioCoder and mediaConnected.
    UMediaIoChannel* user;
    ITimer timer;
    ToneChannel** slot;
    uint32 samples = 0;
    int received = 0, sent = 0, peak = 0;
};

// Hands the call a ToneChannel and leaves the other device functions to RecordingAudioIo. The test
// reads the packet counts and the peak through channel.
class ToneAudioIo : public RecordingAudioIo {
public:
    ToneAudioIo(Recorder* r, IIoMux* iomux) : RecordingAudioIo(r), iomux(iomux) {}
    IAudioIoChannel* CreateChannel(UMediaIoChannel* user) override
    {
        channel = new ToneChannel(iomux, user, &channel);
        return channel;
    }
    IIoMux* iomux;
    // Null until the call creates its channel and again once the call has freed it, so readers
    // must check it on every tick.
    ToneChannel* channel = nullptr;
};

// The shim in the peer's namespace, one JSON line each way.
struct Shim {
    // The destructor does nothing while pid is not positive, so a Shim that never started can be
    // dropped. The in descriptor writes to the script's standard input, and out reads its standard
    // output.
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string buffer;
    bool Start(const netns::Host& host, const std::string& log)
    {
        int toShim[2], fromShim[2];
        if (pipe(toShim) != 0 || pipe(fromShim) != 0) return false;
        // Empties the stdio buffers before the fork, so the child inherits no pending output that
        // could appear twice.
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            // The script talks over plain stdin and stdout. Its stderr is appended to the log,
            // whose tail the test prints when the call fails.
            dup2(toShim[0], 0);
            dup2(fromShim[1], 1);
            int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (err >= 0) dup2(err, 2);
            // Without this the script would hold the write end of its own input open and never see
            // end of file when the test closes its side.
            close(toShim[1]);
            close(fromShim[0]);
            std::string net = "--net=" + host.net();
            std::string script = testpaths::Source("/tests/signaling/fake_pbx.py");
            // Enters just the network namespace of the host; files and processes stay shared, so
            // the script path is valid there. execlp returns only on failure, and _exit then ends
            // the child without running the test program's exit handlers.
            execlp("nsenter", "nsenter", net.c_str(), PYTHON, script.c_str(), "--media-peer", (char*)nullptr);
            _exit(127);
        }
        // The parent drops the child's ends, so that a read from out reports end of file once the
        // script is gone instead of waiting out the time limit.
        close(toShim[0]);
        close(fromShim[1]);
        in = toShim[1];
        out = fromShim[0];
        // A positive pid shows only that the fork worked. If the exec fails, the next Line meets
        // end of file and returns an empty string.
        return pid > 0;
    }
    void Send(const std::string& json)
    {
        std::string line = json + "\n";
        if (write(in, line.data(), line.size()) < 0) {}
    }
    // The next line, "" when none came within ms.
    std::string Line(int ms)
    {
        // The deadline is fixed once, so text that trickles in without a newline cannot stretch
        // the wait.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // The buffer is searched before polling: one read may bring several lines, and the
            // later ones must be handed out without waiting for new input.
            size_t nl = buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return line;
            }
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return "";
            pollfd p{ out, POLLIN, 0 };
            // A timeout and an interrupted poll both go round again; the deadline check above ends
            // the loop.
            if (poll(&p, 1, left) <= 0) continue;
            char buf[4096];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return "";
            buffer.append(buf, size_t(n));
        }
    }
    ~Shim()
    {
        if (pid <= 0) return;
        Send(R"({"cmd":"quit"})");
        close(in);
        // waitpid returns 0 while the script still runs, so this gives it up to 100 * 20 ms = 2 s
        // to leave by itself.
        for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; i++) usleep(20000);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, WNOHANG);
        close(out);
    }
};

// A JSON member's text: the value after "name": up to the end of its
// object or array (balanced), or up to the next comma or brace.
std::string Member(const std::string& json, const std::string& name)
{
    // Takes the first match at any depth, not just a member of the outermost object. The closing
    // quote and colon are part of the search, so "channels" does not match "channels_cmd".
    size_t at = json.find("\"" + name + "\":");
    if (at == std::string::npos) return "";
    // The 3 covers the two quotes and the colon: for "call":7 the name has 4 letters, and 4 + 3
    // leads to the 7.
    at += name.size() + 3;
    while (at < json.size() && json[at] == ' ') at++;
    if (at >= json.size()) return "";
    // Numbers and strings end at the next comma or brace. A string keeps its quotes, and one with
    // a comma inside would be cut there, so this suits the plain numbers read with it.
    if (json[at] != '{' && json[at] != '[') return json.substr(at, json.find_first_of(",}", at) - at);
    // For {"ch":[{"pt":8}]} the depth goes 1, 2, 3, 2, 1, 0 and the text ends at the last brace.
    // Brackets inside quoted strings are not counted.
    int depth = 0;
    bool quoted = false;
    for (size_t i = at; i < json.size(); i++) {
        char c = json[i];
        if (quoted) {
            // Skips the escaped character, so that \" does not end the string.
            if (c == '\\') i++;
            else if (c == '"') quoted = false;
        }
        else if (c == '"') quoted = true;
        else if (c == '{' || c == '[') depth++;
        else if ((c == '}' || c == ']') && --depth == 0) return json.substr(at, i - at + 1);
    }
    // The text ended before the brackets balanced; callers see the same empty string as for an
    // absent member.
    return "";
}

// Our side: a signaling instance with real media sessions on a loop of its
// own, registered on the hand-driven PBX link, dialling 201. It lives in
// the namespace child, which ends without taking it down.
struct OurSide {
    // Members are built in the order they are declared: the loop and the recorder must come before
    // audio and ringer, which take them in their initializers.
    IIoMux* iomux = IIoMux::Create(true, 0);
    mediatest::SilentLog log;
    SignalingServiceConfig config;
    Recorder recorder;
    ToneAudioIo audio{ &recorder, iomux };
    RecordingRingerIo ringer{ &recorder };
    ScriptedClients clients;
    Signaling* signaling = nullptr;
    OurSide()
    {
        debug->SetLogging(false);
        config.udp = CreateClientUDPSocketProvider();
        config.tcp = CreateClientTCPSocketProvider();
        config.dtls = mediatest::NewDtlsContext(&log);
        audio.devices = StandardDevices();
        // The key is the hardware id that SetRegistration names below.
        audio.selected["hw1"] = "Speaker | Microphone";
        AppServiceParams params;
        params.serviceID = "signaling";
        SignalingService* service = new SignalingService(iomux, nullptr, nullptr, nullptr, nullptr, &clients,
                                                         IMediaProvider::Create(), &config, &audio, &ringer, nullptr,
                                                         nullptr, nullptr, nullptr, nullptr, nullptr, &params);
        AppInstanceParams app;
        app.appName = "signaling";
        app.appDomain = "localhost";
        app.appPassword = "pw";
        service->AppStart(&app);
        signaling = static_cast<Signaling*>(service->GetSignaling());
        // The order matters from here on: SetClient brings the link into clients.live, Up connects
        // it, and the registration has to be answered by the PBX before the number is dialled.
        signaling->SetClient("ws://127.0.0.1:1/pbx", nullptr, nullptr, "alice", "phoneapp", "secret", "example.com",
                             nullptr, 0, false);
        clients.live.back()->Up();
        signaling->SetRegistration("hw1", nullptr, 0);
        clients.live.back()->Deliver(R"({"mt":"RegisterResult","src":"registration"})");
        signaling->PhoneDialNumber("201", nullptr, nullptr, 0, true, false);
    }
};

// The whole call, run in the test's own namespace A with the peer in B.
std::string CallToAiortc(const std::string& dir)
{
    // The peer's host B (10.77.0.2) behind a veth pair from ours (10.77.0.1).
    aiortctest::Net net;
    // Empty on success. Any other text becomes the result of the whole run, and the test turns one
    // that starts with "SKIP:" into a skip.
    std::string peer = net.Setup();
    if (!peer.empty()) return peer;
    netns::Host& b = net.b;
    Shim shim;
    // Forked before OurSide exists, so the script's process gets no copy of the loop or its
    // sockets.
    if (!shim.Start(b, dir + "/shim.log")) return "the media shim did not start";
    OurSide our;
    IIoMux* iomux = our.iomux;
    ScriptedClients& clients = our.clients;
    Signaling* signaling = our.signaling;
    ToneAudioIo& audio = our.audio;

    // The test as PBX, one step every 20 ms of the loop.
    std::string failures;
    // Step 0 waits for our setup, 1 for audio both ways, 2 for the reconnect setup after the
    // peer's stop, and 99 ends the run.
    int step = 0;
    int callId = 0;
    // Index of the first message in clients.sent that has not been looked at yet.
    size_t seenSent = 0;
    auto started = std::chrono::steady_clock::now();
    auto stoppedAt = started;
    auto elapsedMs = [](std::chrono::steady_clock::time_point since) {
        return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
    };
    mediatest::TimerFnT tick(iomux);
    // Only notes the reason and sets the last step. The loop is shut down at the end of a tick, in
    // this one or, when the caller returns at once, in the next.
    auto fail = [&](const std::string& why) {
        failures += why + "\n";
        step = 99;
    };
    // Shutting the loop down deletes the signaling instance, and a loaded
    // loop may still run this tick after that.
    bool shutDown = false;
    tick.fn = [&] {
        if (shutDown) return;
        // Started before any work, because a tick that returns early relies on the next one to
        // carry out the shutdown.
        tick.timer.Start(20);
        if (elapsedMs(started) > 90000) fail("the call took longer than 90 s (step " + std::to_string(step) + ")");
        SignalingRegistration* reg = signaling->GetRegistration();
        if (step == 0) {
            for (; seenSent < clients.sent.size(); seenSent++) {
                const std::string& m = clients.sent[seenSent];
                // The comma belongs to the search: it passes over call 1 but still accepts calls
                // 10 or 12.
                if (m.find(R"("type":"setup")") == std::string::npos || m.find(R"("call":1,)") != std::string::npos)
                    continue;
                callId = atoi(Member(m, "call").c_str());
                shim.Send(R"({"cmd":"offer","channels":)" + Member(m, "channels") + "}");
                // This blocks the loop for up to 30 s, so our own media stands still while aiortc
                // prepares its answer. That is why started is set anew once the conn is delivered.
                std::string answer = shim.Line(30000);
                std::string channels = Member(answer, "channels");
                if (channels.empty()) return fail("no answer from aiortc: " + answer);
                // The peer's channels go into the conn unchanged. The id 555, peerhw and bob are
                // what the reconnect setup must repeat in step 2.
                clients.live.back()->Deliver(
                    R"({"mt":"Signaling","src":"registration","call":)" + std::to_string(callId) +
                    R"(,"sig":{"type":"conn","channels_cmd":"SELECT","channels":)" + channels +
                    R"(,"fty":[{"type":"reconnect_info","id":555,"hw":"peerhw","sip":"bob"}]}})");
                step = 1;
                started = std::chrono::steady_clock::now();
                break;
            }
            if (step == 0 && elapsedMs(started) > 30000) fail("no setup within 30 s");
        }
        else if (step == 1) {
            ToneChannel* ch = audio.channel;
            // At one packet every 20 ms, 150 sent packets are 3 s of audio.
            if (ch && ch->received >= 150 && ch->sent >= 150) {
                shim.Send(R"({"cmd":"result"})");
                std::string result = shim.Line(10000);
                int frames = atoi(Member(result, "frames").c_str());
                int peak = atoi(Member(result, "peak").c_str());
                // These three checks add to failures without ending the run, so the reconnect is
                // still tested when the audio was bad. Asking for 100 frames after at least 150
                // sent leaves room for packets the peer did not decode.
                if (frames < 100) failures += "aiortc decoded few frames of ours: " + result + "\n";
                if (peak < 1000) failures += "aiortc heard no tone from us: " + result + "\n";
                if (ch->peak < 1000) failures += "we heard no tone from aiortc (peak " + std::to_string(ch->peak) + ")\n";
                shim.Send(R"({"cmd":"stop"})");
                // Waits for the shim's reply before the clock for the reconnect starts; its text
                // is not used.
                shim.Line(10000);
                // Passes over all that was sent so far, or the first setup would be taken for the
                // reconnect.
                seenSent = clients.sent.size();
                stoppedAt = std::chrono::steady_clock::now();
                step = 2;
            }
            else if (elapsedMs(started) > 30000) {
                // In the message -1 means that the channel or the call no longer exists, as
                // opposed to 0 packets or not connected.
                SignalingCall* call = reg ? reg->FindCall(callId) : nullptr;
                fail("audio did not flow both ways: received " + std::to_string(ch ? ch->received : -1) + ", sent " +
                     std::to_string(ch ? ch->sent : -1) + ", connected " +
                     std::to_string(call ? call->mediaConnected : -1));
            }
        }
        else if (step == 2) {
            for (; seenSent < clients.sent.size(); seenSent++) {
                const std::string& m = clients.sent[seenSent];
                if (m.find(R"("type":"setup")") == std::string::npos) continue;
                long ms = elapsedMs(stoppedAt);
                // Compared as text, so the order of the members counts as well as their values.
                if (m.find(R"({"type":"reconnect_setup","sip":"bob","hw":"peerhw","id":555})") == std::string::npos)
                    failures += "the new setup names no reconnect: " + m + "\n";
                // The watchdog needs two silent ticks after its first 5 s.
                if (ms > 10000) failures += "the reconnect setup came only after " + std::to_string(ms) + " ms\n";
                step = 99;
                break;
            }
            if (step == 2 && elapsedMs(stoppedAt) > 30000) fail("no reconnect setup within 30 s of the peer's stop");
        }
        if (step == 99) {
            shutDown = true;
            iomux->OnShutdown();
            clients.EndCloses();
        }
    };
    tick.timer.Start(20);
    iomux->Run();
    // The process ends here (the namespace child exits without cleaning up
    // the call, its sessions and the loop).
    return failures;
}

// The conn's "channels" for the peer's SDP: its codec, our DTMF payload
// type, its ICE without a fingerprint.
std::string ChannelsOf(const MediaConfig* peer)
{
    std::string ch;
    // Takes the first G.711 codec in the peer's list and ignores the rest, so the call has one
    // audio coder to use.
    for (const Codec* c = peer->codecs.front(); c; c = c->goNext())
        if (c->coder == CODER_G711A || c->coder == CODER_G711U) {
            ch = std::string(R"({"coder":")") + coder_name(c->coder) + R"(","pt":)" + std::to_string(c->pt) +
                 R"(,"addr":"10.77.0.2","port":)" + std::to_string(peer->port) + "}";
            break;
        }
    std::string candidates;
    // A peer without ICE gives an empty candidate list, and the credentials below become empty
    // strings.
    for (const IceCandidate* k = peer->ice ? peer->ice->candidates.front() : nullptr; k; k = k->goNext())
        candidates += std::string(candidates.empty() ? "" : ",") + R"({"foundation":"1","addr":")" + k->addr +
                      R"(","rtp":)" + std::to_string(k->rtp) + R"(,"rtp_prio":)" + std::to_string(k->rtp_prio) +
                      R"(,"type":"HOST"})";
    return R"({"ch":[)" + ch + R"(,{"coder":"DTMF","pt":101}],"audio_rtcp_mux":true,"audio_ice":{"usr":")" +
           std::string(peer->ice && peer->ice->usr ? peer->ice->usr : "") + R"(","pwd":")" +
           (peer->ice && peer->ice->pwd ? peer->ice->pwd : "") + R"(","candidate":[)" + candidates + "]}}";
}

// A call without DTLS to one of our own media sessions in B, so that the
// capture on the veth shows the telephone events the call sends.
std::string DigitsInTheClear(const std::string& dir, std::string* events)
{
    aiortctest::Net net;
    std::string peerHost = net.Setup();
    if (!peerHost.empty()) return peerHost;
    netns::Host& b = net.b;
    netns::Capture capture;
    // Capturing begins before the peer and the call exist, so the file holds the call from its
    // first packet.
    if (!capture.start(dir, "va")) return "SKIP: dumpcap cannot capture in the namespace";
    int sv[2];
    // Carries the two session descriptions between this process and the peer, which shares no
    // memory with it after the fork.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return "socketpair failed";
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(sv[0]);
        // The child moves itself into the peer's namespace before it opens any media; the parent
        // stays in its own.
        if (!b.enter()) _exit(3);
        mediatest::PartyOptions o;
        o.offerer = false;
        o.iceRole = 1;
        o.rtcpMux = true;
        o.stripFingerprint = true;
        o.runMs = 8000;
        // Returns when the party has finished. _exit then keeps the child from running on into the
        // rest of the test.
        mediatest::RunPartyOver(o, sv[1]);
        _exit(0);
    }
    // With the child's end closed here, reading from sv[0] ends if the child dies early.
    close(sv[1]);
    // Made after the fork, so the child holds no copy of the signaling instance or its loop.
    OurSide our;
    std::string failures;
    int step = 0, callId = 0;
    auto started = std::chrono::steady_clock::now();
    // Counts from the last change of step, as started is set anew each time; every step gets its
    // own time limit.
    auto elapsedMs = [&] {
        return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    };
    size_t seenSent = 0;
    mediatest::TimerFnT tick(our.iomux);
    // Shutting the loop down deletes the signaling instance, and a loaded
    // loop may still run this tick after that.
    bool shutDown = false;
    tick.fn = [&] {
        if (shutDown) return;
        tick.timer.Start(20);
        SignalingRegistration* reg = our.signaling->GetRegistration();
        SignalingCall* call = reg ? reg->FindCall(callId) : nullptr;
        if (step == 0) {
            for (; seenSent < our.clients.sent.size(); seenSent++) {
                std::string m = our.clients.sent[seenSent];
                if (m.find(R"("type":"setup")") == std::string::npos || m.find(R"("call":1,)") != std::string::npos)
                    continue;
                callId = atoi(Member(m, "call").c_str());
                // The decoder is given a writable, zero-terminated copy, which has to live as long
                // as json is used.
                std::vector<char> text(m.begin(), m.end());
                text.push_back(0);
                json_io json(nullptr);
                json.set_buffer(text.data());
                MediaConfig offer, video;
                ChannelsRead info;
                std::string peerSdp;
                // Runs left to right and stops at the first failure: our channels are decoded, the
                // peer's description is read, and only then is ours written to it. A failure at
                // any point ends the run with the same message.
                if (!json.decode() ||
                    !ReadChannels(&json, json.get_object(json.get_object(JSON_ID_NONE, nullptr), "sig"), &offer, &video,
                                  &info) ||
                    !mediatest::ReadMessage(sv[0], &peerSdp) ||
                    !mediatest::WriteMessage(sv[0], mediatest::ToSdp(&offer, "actpass", false))) {
                    failures += "no description from the peer\n";
                    step = 99;
                    break;
                }
                std::unique_ptr<MediaConfig> peer(mediatest::FromSdp(peerSdp));
                our.clients.live.back()->Deliver(R"({"mt":"Signaling","src":"registration","call":)" +
                                                 std::to_string(callId) +
                                                 R"(,"sig":{"type":"conn","channels_cmd":"SELECT","channels":)" +
                                                 ChannelsOf(peer.get()) + "}}");
                step = 1;
                started = std::chrono::steady_clock::now();
                break;
            }
        }
        else if (step == 1 && call && call->mediaConnected && our.audio.channel && our.audio.channel->received > 20) {
            // By now more than 20 packets have arrived, so the media really flows. The two
            // characters should show up in the capture as events 1 and 11.
            our.signaling->PhonePlayDtmfCallAction(call->confIdText, "1#");
            step = 2;
            started = std::chrono::steady_clock::now();
        }
        else if (step == 2 && elapsedMs() > 2000) {
            // The 2 s since the digits were requested give them time to be sent before the loop is
            // shut down.
            step = 99;
        }
        if (step < 99 && elapsedMs() > 30000) {
            failures += "the call did not get to step " + std::to_string(step + 1) + "\n";
            step = 99;
        }
        if (step == 99) {
            shutDown = true;
            our.iomux->OnShutdown();
            our.clients.EndCloses();
        }
    };
    tick.timer.Start(20);
    our.iomux->Run();
    close(sv[0]);
    int status = 0;
    // Waits for the peer to finish its run, so the capture below is stopped only after both sides
    // are done.
    waitpid(child, &status, 0);
    // Must come before tshark opens the file, which would otherwise still be being written.
    capture.stop();
    *events = stun_test::run("tshark -n -o rtp.heuristic_rtp:TRUE -r " + capture.file +
                             " -Y rtpevent -T fields -e rtpevent.event_id -e rtpevent.end_of_event"
                             " -e rtpevent.duration 2>/dev/null");
    return failures;
}

}  // namespace

// The call runs inside a fresh namespace and reports back as one string: empty means success, and
// anything else is the text of the failures.
TEST(CallAiortc, AudioBothWaysAndAReconnectSetupWhenThePeersMediaStops)
{
    if (!HaveAiortc()) GTEST_SKIP() << "python3-aiortc is not installed";
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    char dirTemplate[] = "/tmp/ordalis_call_aiortc_XXXXXX";
    std::string dir = mkdtemp(dirTemplate) ? dirTemplate : "/tmp";
    std::string r = netns::run("true", [&] { return CallToAiortc(dir); });
    if (r.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << r;
    EXPECT_EQ(r, "") << stun_test::run("tail -20 " + dir + "/shim.log");
    if (!HasFailure()) stun_test::run("rm -rf " + dir);
}

// The call's digits as RFC 4733 telephone events, read back by tshark's
// rtpevent dissector: each digit's event, its end packets, their duration.
TEST(CallDigits, TsharkReadsTheTelephoneEventsOfTheCall)
{
    if (!netns::have("nsenter")) GTEST_SKIP() << "nsenter is not installed";
    if (!netns::have("tshark") || !netns::have("dumpcap")) GTEST_SKIP() << "tshark (and dumpcap) is not installed";
    char dirTemplate[] = "/tmp/ordalis_call_digits_XXXXXX";
    std::string dir = mkdtemp(dirTemplate) ? dirTemplate : "/tmp";
    std::string events;
    // The body has just one string to return, so the events go behind the mark "EVENTS\n". A
    // result without the mark is a failure text.
    std::string r = netns::run("true", [&] {
        std::string e;
        std::string f = DigitsInTheClear(dir, &e);
        return f.empty() ? "EVENTS\n" + e : f;
    });
    if (r.compare(0, 5, "SKIP:") == 0) GTEST_SKIP() << r;
    ASSERT_EQ(r.compare(0, 7, "EVENTS\n"), 0) << r;
    // Drops the mark, which is 7 characters long with its newline.
    events = r.substr(7);
    // Lines "event<TAB>end<TAB>duration": "1" then "11" (#), each ending
    // with end packets whose duration is that of the whole digit.
    std::istringstream in(events);
    std::map<int, int> ends, longest;
    std::vector<int> order;
    for (std::string line; std::getline(in, line);) {
        int event = -1, end = -1, duration = -1;
        if (sscanf(line.c_str(), "%d %d %d", &event, &end, &duration) != 3) continue;
        // Notes an event only when it differs from the one before: lines for 1, 1, 1, 11, 11 give
        // { 1, 11 }. The same digit dialled twice in a row would count once.
        if (order.empty() || order.back() != event) order.push_back(event);
        if (end) ends[event]++;
        // Packets of one digit report a growing duration, so the largest value stands for the
        // whole digit.
        longest[event] = std::max(longest[event], duration);
    }
    EXPECT_EQ(order, (std::vector<int>{ 1, 11 })) << events;
    for (int e : { 1, 11 }) {
        // Looking up a digit that never came creates an entry of 0, so the check fails with its
        // message.
        EXPECT_GE(ends[e], 1) << "digit " << e << " has no end packet\n" << events;
        EXPECT_GT(longest[e], 0) << events;
    }
    if (!HasFailure()) stun_test::run("rm -rf " + dir);
}
