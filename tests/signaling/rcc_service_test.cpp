// Remote call control on the real web server: python3-websockets web apps
// log in on /signaling and take the API "RCC" while the scripted PBX
// answers; the entrance sound comes from python3's http.server; the phone
// app's IPv4 bridge calls through the same PBX.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "network/dns.h"
#include "signaling/call.h"
#include "signaling/registration.h"
#include "signaling/signaling_client.h"
#include "signaling/signaling_rcc.h"
#include "signaling/signaling_rcc_download.h"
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
        return loop->WaitFor([] { return signaling->GetRegistration() && signaling->GetRegistration()->IsRegistered(); },
                             60000);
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
    // The instance keeps the entrance sound in sounds; what the ringer was
    // asked before is forgotten.
    static void UseSoundFolder(const std::string& sounds)
    {
        loop->Run([&] {
            signaling->SetSoundPath(sounds.c_str());
            recorder.calls.clear();
        });
    }
    // The tones the ringer was asked to play (on the loop thread).
    static std::vector<std::string> Plays()
    {
        std::vector<std::string> out;
        for (const std::string& c : recorder.calls)
            if (c.compare(0, 16, "ringer.PlayTone ") == 0) out.push_back(c);
        return out;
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
    UseSoundFolder(sounds);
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
    ASSERT_TRUE(loop->WaitFor([&] { return Plays().size() > 0; }, 30000)) << app.All();
    EXPECT_EQ(gets("/entrance.mp3"), warmup + 1);
    EXPECT_EQ(Shell("cmp " + web + "/entrance.mp3 " + stored + " && echo same"), "same\n");
    EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + stored), "audio\n");
    loop->Run([&] {
        std::vector<std::string> p = Plays();
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p[0], "ringer.PlayTone Speaker | Microphone file://" + stored) << "on the phone's audio device";
    });

    // Kept: the next request plays it with no network (its url leads nowhere).
    Shell("touch " + flag + ".3");
    ASSERT_TRUE(loop->WaitFor([&] { return Plays().size() > 1; }, 30000)) << app.All();
    EXPECT_EQ(gets("/entrance.mp3"), warmup + 1);
    Shell("touch " + flag + ".4");
    EXPECT_TRUE(PumpUntil(&app, "done")) << app.All();
    EXPECT_TRUE(Shell("ls " + sounds).find(".part") == std::string::npos);
    Unregister(&pbx);
    Shell("kill " + pid + " 2>/dev/null; true");
}

// What becomes of the first session's download while the second asks.
enum class First { STAYS, LEAVES, FAILS };

// A second session asks for the entrance sound, from another server, while
// the first session's download is still under way: both would write the
// same file. What is kept is one whole sound, played once: also when the
// first session has gone before its download ended, and when its download
// fails (its server goes mid-body), the second's sound then.
class RccTwoSessions : public RccServer, public ::testing::WithParamInterface<First> {};

TEST_P(RccTwoSessions, AskingForTheSoundAtOnceKeepsOneWholeSoundPlayedOnce)
{
    const First firstDownload = GetParam();
    const std::string row = firstDownload == First::STAYS ? "stays" : firstDownload == First::LEAVES ? "leaves" : "fails";
    std::string web = folder + "/web-two-" + row;
    std::string sounds = folder + "/two-" + row + "/";
    Shell("mkdir -p " + web + " " + sounds);
    // The second server's sound differs in every byte from the first's.
    Shell("head -c 300000 /dev/zero | tr '\\000' '\\063' > " + web + "/other.mp3");
    uint16_t slowPort = testports::ReservePort(), webPort = testports::ReservePort();
    ASSERT_NE(slowPort, 0);
    ASSERT_NE(webPort, 0);
    std::string slowLog = folder + "/two-slow-" + row + ".log", webLog = folder + "/two-web-" + row + ".log";
    std::string resume = folder + "/two-resume-" + row;
    std::string slowPid = Shell(std::string("(timeout 240 /usr/bin/python3 ") + testpaths::Source("/tests/signaling/slow_http.py ") +
                                std::to_string(slowPort) + " 1000000 200000 200 body " + resume + " > " + slowLog +
                                " 2>&1 & echo $!)");
    std::string webPid = Shell("cd " + web + " && (timeout 240 /usr/bin/python3 -m http.server " +
                               std::to_string(webPort) + " --bind 127.0.0.1 > " + webLog + " 2>&1 & echo $!)");
    struct Ending {
        std::string pids;
        ~Ending() { Shell("kill " + pids + " 2>/dev/null; true"); }
    } ending{ slowPid.substr(0, slowPid.find('\n')) + " " + webPid.substr(0, webPid.find('\n')) };
    auto slowSaid = [&](const std::string& what) { return Shell("cat " + slowLog).find(what) != std::string::npos; };
    std::string webUrl = "http://127.0.0.1:" + std::to_string(webPort) + "/other.mp3";
    ASSERT_TRUE(loop->WaitFor([&] { return slowSaid("listening"); }, 60000)) << Shell("cat " + slowLog);
    ASSERT_TRUE(loop->WaitFor([&] { return Shell("curl -s -o /dev/null -w '%{http_code}' " + webUrl) == "200"; }, 60000));
    auto otherGets = [&] { return atoi(Shell("grep -c 'GET /other.mp3 ' " + webLog).c_str()); };
    const int warmup = otherGets();

    FakePbx pbx;
    ASSERT_TRUE(pbx.Start(PBX_PASSWORD));
    ASSERT_TRUE(Register(&pbx));
    UseSoundFolder(sounds);
    std::string first = folder + "/two-first-" + row, second = folder + "/two-second-" + row;
    Script one(App() + "sound " + WsUrl() + " '" + SERVICE_PASSWORD + "' " + first + " http://127.0.0.1:" +
               std::to_string(slowPort) + "/entrance.mp3");
    Shell("touch " + first + ".1");
    std::string part = sounds + "webaccess.entrance.mp3.part", stored = sounds + "webaccess.entrance.mp3";
    ASSERT_TRUE(loop->WaitFor([&] { return slowSaid("sent 200000"); }, 60000)) << Shell("cat " + slowLog);
    ASSERT_TRUE(loop->WaitFor([&] { return atoi(Shell("stat -c %s " + part + " 2>/dev/null").c_str()) > 0; }, 60000))
        << Shell("ls -la " + sounds);

    // The second session's request has been taken once its next answer came.
    Script two(App() + "sound " + WsUrl() + " '" + SERVICE_PASSWORD + "' " + second + " " + webUrl);
    Shell("touch " + second + ".1");
    ASSERT_TRUE(PumpUntil(&two, "step sound 1")) << two.All();
    // A second download, had one started, ends here.
    if (loop->WaitFor([&] { return otherGets() > warmup; }, 3000)) {
        loop->WaitFor([] { return signaling->downloads.size() <= 1; }, 60000);
    }
    if (firstDownload == First::LEAVES) {
        // Its download goes on without it.
        Shell("touch " + first + ".2");
        ASSERT_TRUE(PumpUntil(&one, "done")) << one.All();
        ASSERT_TRUE(loop->WaitFor([] {
            return signaling->downloads.size() == 1 && (*signaling->downloads.begin())->Session()->Closing();
        }, 60000)) << "the first session is gone, its download runs";
    }
    if (firstDownload == First::FAILS)
        Shell("kill " + slowPid.substr(0, slowPid.find('\n')));
    else
        Shell("touch " + resume);
    ASSERT_TRUE(loop->WaitFor([&] { return signaling->downloads.empty() && !Plays().empty(); }, 60000))
        << "the sound was not played once kept\n"
        << Shell("cat " + slowLog) << Shell("ls -la " + sounds);

    // One whole sound: the first session's 1,000,000 bytes of 0x55, or the
    // second's 300,000 of 0x33; never the one written over the other.
    auto number = [](const std::string& command) { return atoi(Shell(command).c_str()); };
    int size = number("stat -c %s " + stored + " 2>/dev/null");
    int foreign = number("tr -d '\\125' < " + stored + " | wc -c");
    int other = number("tr -d '\\063' < " + stored + " | wc -c");
    EXPECT_TRUE((size == 1000000 && foreign == 0 && firstDownload != First::FAILS) || (size == 300000 && other == 0))
        << "kept " << size << " bytes, " << foreign << " of them not the first sound's, " << other
        << " not the second's";
    EXPECT_EQ(Shell("ls -A " + sounds), "webaccess.entrance.mp3\n") << "no partial file is left";
    loop->Run([&] {
        std::vector<std::string> p = Plays();
        EXPECT_EQ(p.size(), 1u) << "the one device plays the sound once";
    });
    Shell("touch " + first + ".2 " + second + ".2");
    EXPECT_TRUE(PumpUntil(&one, "done")) << one.All();
    EXPECT_TRUE(PumpUntil(&two, "done")) << two.All();
    Unregister(&pbx);
}

INSTANTIATE_TEST_SUITE_P(FirstSession, RccTwoSessions, ::testing::Values(First::STAYS, First::LEAVES, First::FAILS),
                         [](const ::testing::TestParamInfo<First>& info) {
                             return std::string(info.param == First::STAYS    ? "Stays"
                                                : info.param == First::LEAVES ? "LeavesMidDownload"
                                                                              : "DownloadFails");
                         });

// Where the file task is held while the instance stops: the partial file is
// a pipe that nobody reads until the test lets it, so that the task waits in
// its open (nobody has the pipe open yet) or in a write (the pipe is full).
enum class Hold { NOTHING, OPEN, WRITE };

// The moments of a download at which its instance is stopped: where the
// sound's server stalls and where the file task is held.
struct StopMoment {
    const char* name;
    const char* stall;   // slow_http.py's STALL
    int length;          // the body's Content-Length
    int sent;            // the body bytes sent before the stall
    Hold hold;
};

std::ostream& operator<<(std::ostream& os, const StopMoment& m)
{
    return os << m.name;
}

class RccStop : public RccServer, public ::testing::WithParamInterface<StopMoment> {
protected:
    // The instance's own log (download, stop, HTTP client) while alive. It
    // goes to stderr like every log line, which the test programs hold back
    // in a file and show when a test fails or crashes; the failure messages
    // read the lines of this test back from there.
    class InstanceLog {
    public:
        InstanceLog()
        {
            fflush(stderr);
            start = lseek(STDERR_FILENO, 0, SEEK_END);
            loop->Run([] {
                debug->SetHexdump(false);
                debug->SetLogging(true);
                signaling->logFlags |= LOG_SIGNALING | LOG_HTTP_CLIENT | 1;
            });
        }
        ~InstanceLog()
        {
            loop->Run([] { debug->SetLogging(false); });
        }
        // The lines of the download, the stop and the RCC sessions.
        std::string Lines() const
        {
            std::string out, line;
            std::istringstream in(Text());
            while (std::getline(in, line))
                for (const char* what : { "SignalingRcc", "Signaling::", "Signaling(", "SignalingRegistration", "HTTPClient(" })
                    if (line.find(what) != std::string::npos) {
                        out += line + "\n";
                        break;
                    }
            return out;
        }
        int Count(const std::string& what) const
        {
            std::string text = Text();
            int n = 0;
            for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
            return n;
        }

    private:
        // Empty when stderr is no file (ORDALIS_TEST_LOG=1 shows it as it comes).
        std::string Text() const
        {
            fflush(stderr);
            std::string out;
            char buf[65536];
            ssize_t n;
            for (off_t at = start; start >= 0 && (n = pread(STDERR_FILENO, buf, sizeof(buf), at)) > 0; at += n)
                out.append(buf, (size_t)n);
            return out;
        }
        off_t start;
    };
    // A thread of this program waits in the kernel where named: a write to
    // a full pipe ("pipe_write"), the open of a pipe nobody reads
    // ("wait_for_partner").
    static bool ThreadWaitsIn(const char* where)
    {
        std::string waits = Shell("cat /proc/" + std::to_string(getpid()) + "/task/*/wchan 2>/dev/null");
        return waits.find(where) != std::string::npos;
    }
};

// The instance goes while the entrance sound is still downloading: the
// download ends with it (the transfer is shut down, the partial file
// removed), nothing plays, and the instance starts again afterwards. A stop
// just as the last byte arrives may find the download done: then the whole
// sound is kept, and never a part of it.
TEST_P(RccStop, AnInstanceStoppedMidDownloadEndsTheDownloadCleanly)
{
    const StopMoment& moment = GetParam();
    bool whole = moment.sent == moment.length && !strcmp(moment.stall, "body");
    std::string sounds = folder + "/stalled-" + moment.name + "/";
    Shell("mkdir -p " + sounds);
    std::string part = sounds + "webaccess.entrance.mp3.part";
    std::string stored = sounds + "webaccess.entrance.mp3";
    uint16_t port = testports::ReservePort();
    ASSERT_NE(port, 0);
    std::string log = folder + "/slow-" + moment.name + ".log";
    std::string pid = Shell(std::string("(timeout 240 /usr/bin/python3 ") + testpaths::Source("/tests/signaling/slow_http.py ") +
                            std::to_string(port) + " " + std::to_string(moment.length) + " " +
                            std::to_string(moment.sent) + " 200 " + moment.stall + " > " + log + " 2>&1 & echo $!)");
    auto said = [&](const std::string& what) { return Shell("cat " + log).find(what) != std::string::npos; };
    ASSERT_TRUE(loop->WaitFor([&] { return said("listening"); }, 60000)) << Shell("cat " + log);

    InstanceLog instanceLog;
    std::string flag = folder + "/stall-" + moment.name;
    std::unique_ptr<Script> app;
    // The app and the server end with the test, also with one that failed
    // half way (the server's number is checked: it may have ended already
    // and the number gone to another process), and a file task held in the
    // pipe is let go.
    struct Ending {
        std::string flag, pid, part;
        ~Ending()
        {
            Shell("touch " + flag + "; grep -qs slow_http /proc/" + pid + "/cmdline && kill " + pid +
                  "; test -p " + part + " && timeout 10 cat " + part + " > /dev/null; true");
        }
    } ending{ flag + ".2", pid.substr(0, pid.find('\n')), part };
    // Everything a failure needs to be understood from its output alone.
    auto explain = [&] {
        return "\n--- sound server:\n" + Shell("cat " + log) + "--- sound folder:\n" + Shell("ls -la " + sounds) +
               "--- app:\n" + (app ? app->All() : std::string()) + "--- instance:\n" + instanceLog.Lines();
    };
    FakePbx pbx;
    ASSERT_TRUE(pbx.Start(PBX_PASSWORD));
    ASSERT_TRUE(Register(&pbx)) << explain();
    UseSoundFolder(sounds);
    int pipe = -1;
    if (moment.hold == Hold::OPEN) {
        ASSERT_EQ(mkfifo(part.c_str(), 0600), 0) << strerror(errno);
    }
    if (moment.hold == Hold::WRITE) {
        // Opened for reading first, so that the file task's open does not
        // wait; a pipe takes one block, the next write waits for the reader.
        ASSERT_EQ(mkfifo(part.c_str(), 0600), 0) << strerror(errno);
        pipe = open(part.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(pipe, 0) << strerror(errno);
        // Exactly one block, whatever the system's default: the first write
        // fills it, the second waits.
        ASSERT_EQ(fcntl(pipe, F_SETPIPE_SZ, 65536), 65536) << strerror(errno);
    }
    app.reset(new Script(App() + "sound " + WsUrl() + " '" + SERVICE_PASSWORD + "' " + flag + " http://127.0.0.1:" +
                         std::to_string(port) + "/entrance.mp3"));
    Shell("touch " + flag + ".1");
    auto partSize = [&] { return atoi(Shell("stat -c %s " + part + " 2>/dev/null").c_str()); };

    // The moment: the request arrived and the server stalls where asked, or
    // the file task waits in its open before any request.
    std::string sent = !strcmp(moment.stall, "body") ? "sent " + std::to_string(moment.sent) : std::string("sent ") + moment.stall;
    if (moment.hold != Hold::OPEN) {
        ASSERT_TRUE(loop->WaitFor([&] { return said(sent); }, 60000)) << explain();
    }
    std::function<bool()> reached = [] { return true; };
    if (moment.hold == Hold::OPEN)
        reached = [] { return ThreadWaitsIn("wait_for_partner"); };
    else if (moment.hold == Hold::WRITE)
        // The second block is with the file task, which waits for the reader.
        reached = [&] {
            return ThreadWaitsIn("pipe_write") || instanceLog.Count("SignalingRccSessionHttpClient::HTTPClientRecvResult") >= 2;
        };
    else if (!whole && moment.sent > 0)
        reached = [&] { return partSize() > 0; };
    else if (!whole)
        reached = [&] { return Shell("test -e " + part + " && echo ok") == "ok\n"; };
    ASSERT_TRUE(loop->WaitFor(reached, 60000)) << explain();
    if (!whole) loop->Run([&] { EXPECT_EQ(signaling->downloads.size(), 1u) << explain(); });

    loop->Run([] { service->AppStop("signaling", "localhost"); });
    if (moment.hold != Hold::NOTHING) {
        // The transfer is shut down at once (or never starts); the stop
        // waits for the file task.
        if (moment.hold == Hold::WRITE) {
            EXPECT_TRUE(loop->WaitFor([&] { return said("closed by client"); }, 60000)) << explain();
        }
        loop->Run([&] { EXPECT_TRUE(service->HasInstances()) << "the stop waits for the file task" << explain(); });
        if (moment.hold == Hold::OPEN) {
            pipe = open(part.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(pipe, 0) << strerror(errno);
        }
        std::thread drain([&] {
            char buf[65536];
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < end) {
                struct pollfd p = { pipe, POLLIN, 0 };
                if (poll(&p, 1, 100) <= 0) continue;
                if (read(pipe, buf, sizeof(buf)) == 0) break;   // the writer closed its end
            }
        });
        drain.join();
        close(pipe);
    }
    ASSERT_TRUE(loop->WaitFor([] {
        media->Pump();
        return !service->HasInstances();
    }, 60000)) << "the instance waits only for the download to wind down" << explain();
    if (moment.hold == Hold::OPEN) {
        EXPECT_FALSE(said("GET")) << "no transfer starts once the instance stops" << explain();
    }
    else {
        EXPECT_TRUE(loop->WaitFor([&] { return said("closed by client") || said("held"); }, 60000)) << explain();
        EXPECT_TRUE(said("closed by client")) << "the transfer was shut down" << explain();
    }
    std::string left = Shell("ls -A " + sounds);
    std::vector<std::string> plays;
    loop->Run([&] { plays = Plays(); });
    if (!whole || left.empty()) {
        EXPECT_EQ(left, "") << "neither the partial file nor the sound is kept" << explain();
        EXPECT_TRUE(plays.empty()) << (plays.empty() ? "" : plays[0]) << explain();
    }
    else {
        // The download was done before the stop took it: the whole sound.
        EXPECT_EQ(left, "webaccess.entrance.mp3\n") << explain();
        EXPECT_EQ(partSize(), 0) << explain();
        EXPECT_EQ(Shell("stat -c %s " + stored), std::to_string(moment.length) + "\n") << explain();
        EXPECT_LE(plays.size(), 1u) << explain();
    }

    // The instance comes back for the tests after this one.
    loop->Run([] { StartInstance(); });
    ASSERT_TRUE(WaitForInstance()) << explain();
}

INSTANTIATE_TEST_SUITE_P(
    Moments, RccStop,
    ::testing::Values(StopMoment{ "WhileTheFileOpens", "request", 1000000, 0, Hold::OPEN },
                      StopMoment{ "BeforeTheHeaders", "request", 1000000, 0, Hold::NOTHING },
                      StopMoment{ "MidHeaders", "headers", 1000000, 0, Hold::NOTHING },
                      StopMoment{ "MidBody", "body", 1000000, 200000, Hold::NOTHING },
                      StopMoment{ "MidBodyWithAWriteInFlight", "body", 1000000, 200000, Hold::WRITE },
                      StopMoment{ "JustAfterTheLastByte", "body", 200000, 200000, Hold::NOTHING }),
    [](const ::testing::TestParamInfo<StopMoment>& info) { return std::string(info.param.name); });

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
