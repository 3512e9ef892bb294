// Remote call control on the real web server: python3-websockets web apps
// log in on /signaling and take the API "RCC" while the scripted PBX
// answers; the entrance sound comes from python3's http.server; the phone
// app's IPv4 bridge calls through the same PBX.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "network/dns.h"
#include "signaling/call.h"
#include "signaling/registration.h"
#include "signaling/signaling_client.h"
#include "tests/network/test_ports.h"
#include "tests/signaling/instant_media.h"
#include "tests/signaling/signaling_test_support.h"
#include "tests/webserver/plugin_test_support.h"
#include "tests/test_paths.h"

using namespace plugintest;
using namespace sigtest;

static const bool quiet = (debug->SetLogging(false), true);

namespace {

const char* const SERVICE_PASSWORD = "service password";
const char* const PBX_PASSWORD = "pbx password";

// A peer script whose output lines the test reads while it runs.
class Script {
public:
    explicit Script(const std::string& command)
    {
        pipe = popen((command + " 2>&1").c_str(), "r");
        reader = std::thread([this] {
            char line[70000];
            while (pipe && fgets(line, sizeof(line), pipe)) {
                std::lock_guard<std::mutex> g(mutex);
                lines.push_back(line);
            }
            std::lock_guard<std::mutex> g(mutex);
            ended = true;
        });
    }
    ~Script()
    {
        reader.join();
        if (pipe) pclose(pipe);
    }
    bool Has(const std::string& needle)
    {
        std::lock_guard<std::mutex> g(mutex);
        for (const std::string& l : lines)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    bool Ended()
    {
        std::lock_guard<std::mutex> g(mutex);
        return ended;
    }
    std::string All()
    {
        std::lock_guard<std::mutex> g(mutex);
        std::string s;
        for (const std::string& l : lines) s += l;
        return s;
    }
    // The lines that contain every needle.
    std::vector<std::string> Matching(const std::vector<std::string>& needles)
    {
        std::lock_guard<std::mutex> g(mutex);
        std::vector<std::string> out;
        for (const std::string& l : lines) {
            bool all = true;
            for (const std::string& n : needles) all = all && l.find(n) != std::string::npos;
            if (all) out.push_back(l);
        }
        return out;
    }

private:
    FILE* pipe = nullptr;
    std::thread reader;
    std::mutex mutex;
    std::vector<std::string> lines;
    bool ended = false;
};

std::string App()
{
    return std::string("timeout 120 /usr/bin/python3 ") + testpaths::Source("/tests/signaling/rcc_app.py ");
}

}  // namespace

class RccServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder = MakeTempDir("rcc");
        loop = new LoopThread;
        server = new TestServer(loop, folder);
        serverUp = server->Start();
        loop->Run([] {
            audio = new RecordingAudioIo(&recorder);
            audio->devices = StandardDevices();
            audio->selected["hw1"] = "Speaker | Microphone";
            ringer = new RecordingRingerIo(&recorder);
            plugins = CreateWebserverPluginProvider();
            dns = IDns::Create(loop->iomux);
            clients = new AppWebsocketClientProvider(loop->iomux, server->tcp, server->tls, dns);
            config = new SignalingServiceConfig;
            AppServiceParams params;
            params.serviceID = "signaling";
            media = new InstantMediaProvider;
            service = new SignalingService(loop->iomux, server->local, server->tcp, server->tls, plugins, clients,
                                           media, config, audio, ringer, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, &params);
            StartInstance();
        });
        ready = WaitForInstance();
    }
    // Starts the signaling instance on the loop.
    static void StartInstance()
    {
        AppInstanceParams app;
        app.appName = "signaling";
        app.appDomain = "localhost";
        app.appPassword = SERVICE_PASSWORD;
        app.webserver = server->socketPath.c_str();
        app.webserverPath = "/signaling";
        service->AppStart(&app);
        signaling = static_cast<Signaling*>(service->GetSignaling());
    }
    // The instance answers on its path.
    static bool WaitForInstance()
    {
        for (int i = 0; i < 500; i++) {
            if (Shell("curl -s -i --max-time 20 http://127.0.0.1:" + std::to_string(server->httpPort) +
                      "/signaling/index.htm 2>&1")
                    .find("307") != std::string::npos)
                return true;
            usleep(20000);
        }
        return false;
    }
    static void TearDownTestSuite()
    {
        loop->Run([] { service->AppServiceShutdown(); });
        loop->WaitFor([] {
            media->Pump();
            return !service->HasInstances();
        });
        loop->Run([] {
            delete service;
            delete config;
            delete clients;
            delete dns;
            delete plugins;
            delete audio;
            delete ringer;
            delete media;
        });
        delete server;
        delete loop;
        Shell("rm -rf " + folder);
    }
    void SetUp() override
    {
        ASSERT_TRUE(serverUp);
        ASSERT_TRUE(ready);
        if (!FakePbx::Available()) GTEST_SKIP() << "python3-websockets is not installed";
    }
    std::string WsUrl() const { return "ws://127.0.0.1:" + std::to_string(server->httpPort) + "/signaling"; }
    // Connects and registers hw1 at the scripted PBX.
    bool Register(FakePbx* pbx)
    {
        std::string url = pbx->Url(1);
        loop->Run([&] {
            signaling->SetSignalingUser(nullptr);
            signaling->SetClient(url.c_str(), nullptr, nullptr, "alice", "phoneapp", PBX_PASSWORD, "example.com",
                                 nullptr, 0, true);
            signaling->SetRegistration("hw1", nullptr, 0);
        });
        return loop->WaitFor([] { return signaling->GetRegistration() && signaling->GetRegistration()->IsRegistered(); });
    }
    void Unregister(FakePbx* pbx)
    {
        loop->Run([] {
            signaling->CloseClient();
            media->Pump();
        });
        EXPECT_TRUE(pbx->WaitEvent({ "\"ev\":\"close\"" }));
        loop->WaitFor([] {
            media->Pump();
            return signaling->CallCount() == 0;
        });
    }
    // Pumps the media sessions until the script has printed needle.
    bool PumpUntil(Script* s, const std::string& needle, int ms = 60000)
    {
        return loop->WaitFor([&] {
            media->Pump();
            return s->Has(needle) || s->Ended();
        }, ms) && s->Has(needle);
    }

    static std::string folder;
    static LoopThread* loop;
    static TestServer* server;
    static bool serverUp, ready;
    static Recorder recorder;
    static RecordingAudioIo* audio;
    static RecordingRingerIo* ringer;
    static InstantMediaProvider* media;
    static IWebserverPluginProvider* plugins;
    static IDns* dns;
    static IAppWebsocketClientProvider* clients;
    static SignalingServiceConfig* config;
    static SignalingService* service;
    static Signaling* signaling;
};

std::string RccServer::folder;
LoopThread* RccServer::loop;
TestServer* RccServer::server;
bool RccServer::serverUp, RccServer::ready;
Recorder RccServer::recorder;
RecordingAudioIo* RccServer::audio;
RecordingRingerIo* RccServer::ringer;
InstantMediaProvider* RccServer::media;
IWebserverPluginProvider* RccServer::plugins;
IDns* RccServer::dns;
IAppWebsocketClientProvider* RccServer::clients;
SignalingServiceConfig* RccServer::config;
SignalingService* RccServer::service;
Signaling* RccServer::signaling;

TEST_F(RccServer, WebAppsPlaceClearAndSeeCalls)
{
    FakePbx pbx;
    ASSERT_TRUE(pbx.Start(PBX_PASSWORD));
    ASSERT_TRUE(Register(&pbx));
    pbx.Command(R"({"cmd":"autoanswer","on":true})");
    Script app(App() + "calls " + WsUrl() + " '" + SERVICE_PASSWORD + "'");
    ASSERT_TRUE(PumpUntil(&app, "step offer")) << app.All();
    EXPECT_TRUE(app.Has(R"(login 1 {"mt":"AppLoginResult","app":"rccapp","ok":true})")) << app.All();
    EXPECT_TRUE(app.Has(R"(msg 1 {"mt":"VersionResult","src":"v","api":"RCC","ver":"13r1","build":"1611009"})"))
        << app.All();
    EXPECT_TRUE(app.Has(R"(msg 1 {"mt":"UserInitializeResult","src":"ua","api":"RCC","user":1,"addr":"192.0.2.10",)"
                        R"("prefixIntl":"00","prefixNtl":"0","prefixSubs":"0","country":"49","area":"7031",)"
                        R"("subscriber":"7300","maxIntern":4,"tones":0,"stun":"stun.example.com:3478",)"
                        R"("turn":"turn.example.com:3478","turnUsr":"turnuser")"))
        << app.All();
    // The placed call: set-up sent, alerting and connected received, then
    // cleared and deleted, in this order.
    std::vector<std::string> order;
    for (const char* m : { "\"msg\":\"x-setup\"", "\"msg\":\"r-alert\"", "\"msg\":\"r-conn\"", "\"msg\":\"x-rel\"",
                           "\"msg\":\"del\"" }) {
        std::vector<std::string> lines = app.Matching({ "msg 1 {\"mt\":\"CallInfo\"", m });
        EXPECT_EQ(lines.size(), 1u) << m << "\n" << app.All();
    }
    std::string all = app.All();
    size_t at = 0;
    for (const char* m : { "\"msg\":\"x-setup\"", "\"msg\":\"r-alert\"", "\"msg\":\"r-conn\"", "\"msg\":\"x-rel\"",
                           "\"msg\":\"del\"" }) {
        size_t next = all.find(m, at);
        EXPECT_NE(next, std::string::npos) << m;
        if (next != std::string::npos) at = next;
    }
    // Diversions on call 3: one setup with the three procedures, the
    // answer as a result, and call 3 released.
    EXPECT_TRUE(app.Has(R"(msg 1 {"mt":"DiversionInterrogateResult","api":"RCC","CFU":{"num":"301","sip":"carol"}})"))
        << app.All();
    std::string ev;
    ASSERT_TRUE(pbx.WaitEvent({ "\"call\":3", "\"type\":\"setup\"" }, &ev));
    EXPECT_NE(ev.find(R"("fty":[{"type":"diversion_interrogate","procedure":"CFU"},)"
                      R"({"type":"diversion_interrogate","procedure":"CFB"},)"
                      R"({"type":"diversion_interrogate","procedure":"CFNR"}])"),
              std::string::npos)
        << ev;
    ASSERT_TRUE(pbx.WaitEvent({ "\"call\":3", "\"type\":\"rel\"" }));

    // One offered call, seen by both apps under their own handles.
    pbx.Command(R"({"cmd":"offer","call":9,"cg":{"num":"202","sip":"dave"},"confId":"00112233445566778899aabbccddeeff"})");
    ASSERT_TRUE(PumpUntil(&app, "done")) << app.All();
    std::vector<std::string> handles = app.Matching({ "handles " });
    ASSERT_EQ(handles.size(), 1u) << app.All();
    unsigned ha = 0, hb1 = 0, hb2 = 0;
    ASSERT_EQ(sscanf(handles[0].c_str(), "handles %u %u %u", &ha, &hb1, &hb2), 3);
    EXPECT_NE(ha, 0u);
    EXPECT_NE(hb1, 0u);
    EXPECT_NE(hb1, hb2) << "each user of b has its own handle for the call";
    std::vector<std::string> offered =
        app.Matching({ "\"msg\":\"r-setup\"", "\"conf\":\"00112233445566778899aabbccddeeff\"" });
    EXPECT_EQ(offered.size(), 3u) << app.All();
    EXPECT_EQ(app.Matching({ "msg 2 ", "\"msg\":\"r-setup\"", "\"src\":\"ub1\"" }).size(), 1u) << app.All();
    EXPECT_EQ(app.Matching({ "msg 2 ", "\"msg\":\"r-setup\"", "\"src\":\"ub2\"" }).size(), 1u) << app.All();
    // Raw signaling: b's conference leg reached the PBX; calls 1 and 3 and
    // a's use of b's leg did not.
    ASSERT_TRUE(pbx.WaitEvent({ "\"marker\":\"leg-b\"" }));
    loop->Run([] { signaling->CloseClient(); });
    EXPECT_TRUE(pbx.WaitEvent({ "\"ev\":\"close\"" }));
    for (const std::string& line : pbx.seen)
        for (const char* refused : { "refused-1", "refused-3", "intruder" })
            EXPECT_EQ(line.find(refused), std::string::npos) << line;
    loop->WaitFor([] {
        media->Pump();
        return signaling->CallCount() == 0;
    });
}

TEST_F(RccServer, EntranceSoundIsDownloadedOnceAndKept)
{
    std::string web = folder + "/web";
    std::string sounds = folder + "/sounds/";
    Shell("mkdir -p " + web + " " + sounds);
    std::string made = Shell("ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=440:duration=1 -q:a 9 " +
                             web + "/entrance.mp3 2>&1");
    ASSERT_EQ(Shell("test -s " + web + "/entrance.mp3 && echo ok"), "ok\n") << made;
    uint16_t port = testports::ReservePort();
    uint16_t nobody = testports::ReservePort();
    ASSERT_NE(port, 0);
    ASSERT_NE(nobody, 0);
    std::string log = folder + "/http.log";
    std::string pid = Shell("cd " + web + " && (timeout 120 /usr/bin/python3 -m http.server " + std::to_string(port) +
                            " --bind 127.0.0.1 > " + log + " 2>&1 & echo $!)");
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(loop->WaitFor([&] { return Shell("curl -s -o /dev/null -w '%{http_code}' " + base + "/entrance.mp3") == "200"; }, 30000));
    auto gets = [&](const std::string& path) {
        std::string text = Shell("grep -c 'GET " + path + " ' " + log);
        return atoi(text.c_str());
    };
    int warmup = gets("/entrance.mp3");

    FakePbx pbx;
    ASSERT_TRUE(pbx.Start(PBX_PASSWORD));
    ASSERT_TRUE(Register(&pbx));
    loop->Run([&] {
        signaling->SetSoundPath(sounds.c_str());
        recorder.calls.clear();
    });
    std::string flag = folder + "/go";
    Script app(App() + "sound " + WsUrl() + " '" + SERVICE_PASSWORD + "' " + flag + " " + base + "/missing.mp3 " +
               base + "/entrance.mp3 http://127.0.0.1:" + std::to_string(nobody) + "/never.mp3");
    std::string stored = sounds + "webaccess.entrance.mp3";

    // A 404: nothing is stored, nothing played.
    Shell("touch " + flag + ".1");
    ASSERT_TRUE(loop->WaitFor([&] { return gets("/missing.mp3") == 1; }, 30000)) << Shell("cat " + log);
    ASSERT_TRUE(loop->WaitFor([&] { return Shell("ls " + sounds).empty(); }, 30000)) << Shell("ls -la " + sounds);

    // The real file: one GET, the same bytes, audio to ffprobe, played.
    Shell("touch " + flag + ".2");
    auto plays = [] {
        std::vector<std::string> out;
        for (const std::string& c : recorder.calls)
            if (c.compare(0, 16, "ringer.PlayTone ") == 0) out.push_back(c);
        return out;
    };
    ASSERT_TRUE(loop->WaitFor([&] { return plays().size() > 0; }, 30000)) << app.All();
    EXPECT_EQ(gets("/entrance.mp3"), warmup + 1);
    EXPECT_EQ(Shell("cmp " + web + "/entrance.mp3 " + stored + " && echo same"), "same\n");
    EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + stored), "audio\n");
    loop->Run([&] {
        std::vector<std::string> p = plays();
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p[0], "ringer.PlayTone Speaker | Microphone file://" + stored) << "on the phone's audio device";
    });

    // Kept: the next request plays it with no network (its url leads nowhere).
    Shell("touch " + flag + ".3");
    ASSERT_TRUE(loop->WaitFor([&] { return plays().size() > 1; }, 30000)) << app.All();
    EXPECT_EQ(gets("/entrance.mp3"), warmup + 1);
    Shell("touch " + flag + ".4");
    EXPECT_TRUE(PumpUntil(&app, "done")) << app.All();
    EXPECT_TRUE(Shell("ls " + sounds).find(".part") == std::string::npos);
    Unregister(&pbx);
    Shell("kill " + pid + " 2>/dev/null; true");
}

// The instance goes while the entrance sound is still downloading from a
// server that stalls mid-body: the download ends with it, the partial file
// is removed, nothing plays, and the instance starts again afterwards.
TEST_F(RccServer, AnInstanceStoppedMidDownloadEndsTheDownloadCleanly)
{
    std::string sounds = folder + "/stalled/";
    Shell("mkdir -p " + sounds);
    uint16_t port = testports::ReservePort();
    ASSERT_NE(port, 0);
    std::string log = folder + "/slow.log";
    std::string pid = Shell(std::string("(timeout 120 /usr/bin/python3 ") + testpaths::Source("/tests/signaling/slow_http.py ") +
                            std::to_string(port) + " 1000000 200000 60 > " + log + " 2>&1 & echo $!)");
    auto said = [&](const std::string& what) { return Shell("cat " + log).find(what) != std::string::npos; };
    ASSERT_TRUE(loop->WaitFor([&] { return said("listening"); }, 30000)) << Shell("cat " + log);

    FakePbx pbx;
    ASSERT_TRUE(pbx.Start(PBX_PASSWORD));
    ASSERT_TRUE(Register(&pbx));
    loop->Run([&] {
        signaling->SetSoundPath(sounds.c_str());
        recorder.calls.clear();
    });
    std::string flag = folder + "/stall";
    Script app(App() + "sound " + WsUrl() + " '" + SERVICE_PASSWORD + "' " + flag + " http://127.0.0.1:" +
               std::to_string(port) + "/entrance.mp3");
    Shell("touch " + flag + ".1");
    std::string part = sounds + "webaccess.entrance.mp3.part";
    // Mid-body: the request arrived, part of the body is on disk.
    ASSERT_TRUE(loop->WaitFor([&] { return said("sent 200000"); }, 30000)) << Shell("cat " + log);
    ASSERT_TRUE(loop->WaitFor([&] { return atoi(Shell("stat -c %s " + part + " 2>/dev/null").c_str()) > 0; }, 30000))
        << Shell("ls -la " + sounds);
    loop->Run([] { EXPECT_EQ(signaling->downloads.size(), 1u); });

    loop->Run([] { service->AppStop("signaling", "localhost"); });
    ASSERT_TRUE(loop->WaitFor([] {
        media->Pump();
        return !service->HasInstances();
    }, 30000)) << "the instance waits only for the download to wind down";
    EXPECT_TRUE(loop->WaitFor([&] { return said("closed"); }, 30000)) << "the transfer was shut down";
    EXPECT_EQ(Shell("ls -A " + sounds), "") << "neither the partial file nor the sound is kept";
    loop->Run([] {
        for (const std::string& c : recorder.calls) EXPECT_NE(c.compare(0, 16, "ringer.PlayTone "), 0) << c;
    });
    Shell("kill " + pid + " 2>/dev/null; true");
    Shell("touch " + flag + ".2");   // lets the app end

    // The instance comes back for the tests after this one.
    loop->Run([] { StartInstance(); });
    ASSERT_TRUE(WaitForInstance());
}

TEST_F(RccServer, PhoneAppsBridgeCallsOfferOnlyTransparentAudioAndRccNeverSeesThem)
{
    FakePbx pbx;
    ASSERT_TRUE(pbx.Start(PBX_PASSWORD));
    ASSERT_TRUE(Register(&pbx));
    pbx.Command(R"({"cmd":"autoanswer","on":true})");
    Script app(App() + "bridge " + WsUrl() + " '" + SERVICE_PASSWORD + "' bridgephone");
    ASSERT_TRUE(PumpUntil(&app, "step up")) << app.All();
    std::string ev;
    ASSERT_TRUE(pbx.WaitEvent({ "\"type\":\"setup\"", "\"sip\":\"bridgephone\"" }, &ev));
    // Only the transparent coder is offered.
    EXPECT_NE(ev.find("\"coder\":\"XPARENT\""), std::string::npos) << ev;
    for (const char* other : { "OPUS", "G711", "G722", "G729", "\"DTMF\"" }) EXPECT_EQ(ev.find(other), std::string::npos) << other;
    int call = 0;
    size_t at = ev.find("\"call\":");
    ASSERT_NE(at, std::string::npos);
    call = atoi(ev.c_str() + at + 7);
    pbx.Command("{\"cmd\":\"release\",\"call\":" + std::to_string(call) + ",\"cause\":16}");
    ASSERT_TRUE(PumpUntil(&app, "done")) << app.All();
    EXPECT_TRUE(app.Has(R"(msg 1 {"src":"b4","mt":"RTPTP4Up"})")) << app.All();
    EXPECT_TRUE(app.Has(R"(msg 1 {"src":"b4","mt":"RTPTP4Down"})")) << app.All();
    EXPECT_TRUE(app.Matching({ "msg 2 ", "CallInfo" }).empty()) << app.All();
    loop->Run([] { signaling->SetRTPTP4(nullptr, nullptr, 0); });
    Unregister(&pbx);
}
