// The configuration file as the client state object keeps it: what a fresh
// client writes, what bad files read as, the administrator rules, and that a
// write never leaves a broken file.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "client/browser.h"
#include "client/client_interfaces.h"
#include "client/linux_app_client.h"
#include "network/local_storage.h"
#include "runtime/json_io.h"
#include "tests/runtime/loop_helpers.h"

namespace {

std::string ReadText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// The top-level member names of a document, in order.
std::vector<std::string> Keys(std::string text)
{
    std::vector<std::string> keys;
    std::unique_ptr<json_io> json(new json_io(&text[0]));
    if (!json->decode()) return keys;
    uint16 root = json->get_object(JSON_ID_NONE, nullptr);
    uint16 c = root;
    const char* name;
    while ((c = json->get_next(root, c, nullptr, nullptr, &name, nullptr)) != JSON_ID_NONE) keys.push_back(name);
    return keys;
}

class Posted : public UIoExec {
public:
    explicit Posted(std::function<void()> f) : f(std::move(f)) {}
    void IoExec(void*) override { f(); }
    std::function<void()> f;
};

class BrowserConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ordalis-config-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override { system(("rm -rf " + dir).c_str()); }

    // A client on a fresh loop; the test changes it inside the loop, then
    // the loop shuts down once every write is done.
    void Run(std::function<void(Browser*)> change)
    {
        IIoMux* iomux = IIoMux::Create(true, 0);
        {
            LinuxAppClient platform(iomux, dir);
            Browser browser(iomux, &platform, nullptr, dir);
            Posted step([&] {
                change(&browser);
                iomux->OnShutdown();
            });
            iomux->SetExec(&step, nullptr);
            iomux->Run();
            writes = browser.writesStarted;
            calls = platform.calls;
        }
        delete iomux;
    }
    // Reads the files into a client and hands it to check.
    void Load(std::function<void(Browser*)> check)
    {
        Run([&](Browser* b) { check(b); });
    }
    std::string Path(const char* name) { return dir + "/" + name; }

    std::string dir;
    unsigned writes = 0;
    std::vector<std::string> calls;
};

TEST_F(BrowserConfig, FreshClientWritesItemsInOrderOnceForManyChanges)
{
    Run([](Browser* b) {
        for (int i = 0; i < 10; i++) b->offline.Set(60000 * (unsigned)i);
    });
    EXPECT_EQ(writes, 2u) << "ten changes in one turn: one write of each file";
    std::string text = ReadText(Path("config.json"));
    EXPECT_EQ(text, ReadText(Path("config_.json")));
    std::vector<std::string> expected = {
        "activeAfterCloseAsked", "addressBookInaccessibleWarned", "pushNotifications", "activeAfterClose",
        "autostart", "displayOnIfCharging", "docking", "hideFromNativeCallList", "hotkeyAccept", "hotkeyAppLink0",
        "hotkeyAppLink1", "hotkeyAppLink2", "hotkeyDial", "hotkeyReject", "isRecordingByDefaultOn", "logFlags",
        "noHexdump", "noPushAutostart", "noVpnAddresses", "offline", "orientationAdaptationOff",
        "recordExternalOnly", "recordingUrl", "ringInHeadset", "showDesktopNotifications", "signalingApp",
    };
    EXPECT_EQ(Keys(text), expected);
    EXPECT_NE(text.find("\"activeAfterClose\":{\"set\":false,\"force\":false,\"value\":false}"), std::string::npos);
    EXPECT_NE(text.find("\"offline\":{\"set\":true,\"force\":false,\"value\":540000}"), std::string::npos);
    EXPECT_NE(text.find("\"logFlags\":{\"set\":false,\"force\":false,\"value\":\"0000000000000000\"}"),
              std::string::npos);
    for (const char* f : { "config.json", "config_.json" }) {
        struct stat st;
        ASSERT_EQ(stat(Path(f).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    EXPECT_NE(access(Path("config.json.tmp").c_str(), F_OK), 0) << "no temporary file is left";
}

// Files a person or a crash may leave: each one reads as the defaults
// (or the part that is sound), and the file itself is kept.
TEST_F(BrowserConfig, BadFilesReadAsDefaults)
{
    struct Case {
        const char* text;
        unsigned offline;
        int display;
        uint64 flags;
        bool signaling;
    } cases[] = {
        { "not json at all", 300000, 0, 0, true },
        { "{\"offline\":{\"set\":true,\"value\":60000", 300000, 0, 0, true },   // cut
        { "[1,2,3]", 300000, 0, 0, true },
        { "{\"offline\":{\"value\":\"60000\"},\"displayOnIfCharging\":{\"value\":7}}", 300000, 0, 0, true },
        { "{\"displayOnIfCharging\":{\"value\":\"Bright\"}}", 300000, 2, 0, true },
        { "{\"displayOnIfCharging\":{\"value\":\"Blinding\"}}", 300000, 0, 0, true },
        { "{\"logFlags\":{\"value\":\"0x00000000000000ff\"}}", 300000, 0, 0x81, true },
        { "{\"logFlags\":{\"value\":\"zz\"}}", 300000, 0, 0, true },
        { "{\"logFlags\":{\"value\":\"1ffffffffffffffff\"}}", 300000, 0, 0, true },
        { "{\"offline\":{\"value\":99999999999}}", 300000, 0, 0, true },
        { "{\"offline\":{\"value\":600000},\"offline\":{\"value\":900000}}", 600000, 0, 0, true },
        { "{\"signalingApp\":{\"value\":false,\"force\":false}}", 300000, 0, 0, false },
        { "{\"externalApps\":[{\"id\":1},{\"name\":\"x\"}],\"offline\":{\"value\":16}}", 16, 0, 0, true },
        // A hexadecimal number is no JSON: the file is held, as the start
        // line's check says of it.
        { "{\"offline\":{\"value\":0x10}}", 300000, 0, 0, true },
    };
    for (const Case& c : cases) {
        WriteText(Path("config.json"), c.text);
        Load([&](Browser* b) {
            EXPECT_EQ(b->offline.Get(), c.offline) << c.text;
            EXPECT_EQ(b->displayOnIfCharging.Get(), c.display) << c.text;
            EXPECT_EQ(b->logFlagsItem.Get(), c.flags) << c.text;
            EXPECT_EQ(b->SignalingApp(), c.signaling) << c.text;
            EXPECT_TRUE(b->ExternalApps().empty()) << c.text;
        });
        EXPECT_EQ(writes, 0u) << c.text;
        EXPECT_EQ(ReadText(Path("config.json")), c.text) << "the file is kept";
        unlink(Path("config.json").c_str());
    }
}

TEST_F(BrowserConfig, CorruptFileFallsBackToTheCopy)
{
    Run([](Browser* b) { b->offline.Set(900000); });
    WriteText(Path("config.json"), "{\"offline\":{\"se");
    Load([](Browser* b) { EXPECT_EQ(b->offline.Get(), 900000u); });
}

TEST_F(BrowserConfig, AdministratorForcesAndUserChoicesStay)
{
    // An item without "set" in the file counts as the user's choice: a later
    // non-forced administrator value does not replace it.
    WriteText(Path("config.json"), "{\"offline\":{\"value\":60000},\"autostart\":{\"set\":false,\"value\":false}}");
    Run([](Browser* b) {
        std::string admin = "{\"offline\":{\"force\":false,\"value\":900000},"
                            "\"autostart\":{\"force\":false,\"value\":true},"
                            "\"ringInHeadset\":{\"force\":true,\"value\":true}}";
        json_io json(&admin[0]);
        ASSERT_TRUE(json.decode());
        b->LauncherApiSetAdminSettings(&json, json.get_object(JSON_ID_NONE, nullptr));
        EXPECT_EQ(b->offline.Get(), 60000u);
        EXPECT_TRUE(b->autostart.Get());
        EXPECT_TRUE(b->ringInHeadset.Get());
        EXPECT_TRUE(b->ringInHeadset.IsForced());
        b->ringInHeadset.Set(false);   // forced: ignored
        EXPECT_TRUE(b->ringInHeadset.Get());
    });
    std::string text = ReadText(Path("config.json"));
    EXPECT_NE(text.find("\"ringInHeadset\":{\"set\":false,\"force\":true,\"value\":true}"), std::string::npos);
    EXPECT_TRUE(std::find(calls.begin(), calls.end(), "RingInHeadset 1") != calls.end());
    // After a restart the force is gone until the administrator says it again.
    Load([](Browser* b) {
        EXPECT_TRUE(b->ringInHeadset.Get());
        EXPECT_FALSE(b->ringInHeadset.IsForced());
    });
}

// A "force" of another kind from the administrator does not force, as in
// config.json, and is said in the words config.json's gets: once, though the
// PBX sends its settings again with each change of the launcher's model, and
// again once it came of the right kind in between. It lifts a force given
// before; the value comes as the administrator's unforced one.
TEST_F(BrowserConfig, AForceOfAnotherKindFromTheAdministratorDoesNotForceAndIsSaidOnce)
{
    const std::string said = "ordalis: from the administrator's settings: \"force\" in \"ringInHeadset\" should be "
                             "true or false, not ";
    const struct {
        const char* force;   // as JSON
        const char* kind;    // what is said it is; null: nothing is said, it forces
    } rows[] = {
        { "\"yes\"", "a string" },
        { "1", "a number" },
        { "\"true\"", "a string" },
        { "null", "null" },
        { "{}", "an object" },
        { "true", nullptr },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.force);
        unlink(Path("config.json").c_str());
        unlink(Path("config_.json").c_str());
        auto admin = [](Browser* b, const std::string& force) {
            std::string text = "{\"ringInHeadset\":{\"force\":" + force + ",\"value\":true}}";
            json_io json(&text[0]);
            ASSERT_TRUE(json.decode());
            b->LauncherApiSetAdminSettings(&json, json.get_object(JSON_ID_NONE, nullptr));
        };
        testing::internal::CaptureStderr();
        Run([&](Browser* b) {
            admin(b, "true");
            ASSERT_TRUE(b->ringInHeadset.IsForced());
            admin(b, row.force);
            admin(b, row.force);
            EXPECT_EQ(b->ringInHeadset.IsForced(), row.kind == nullptr);
            EXPECT_TRUE(b->ringInHeadset.Get());
            b->ringInHeadset.Set(false);   // the person's choice, unless forced
            EXPECT_EQ(b->ringInHeadset.Get(), row.kind == nullptr);
            admin(b, "false");
            admin(b, row.force);
        });
        const std::string log = testing::internal::GetCapturedStderr();
        if (!row.kind) {
            EXPECT_EQ(log.find("from the administrator's settings"), std::string::npos) << log;
            continue;
        }
        const std::string line = said + row.kind + ": the setting is not forced\n";
        size_t count = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) count++;
        EXPECT_EQ(count, 2u) << "once, and once more after a force of the right kind\n" << log;
        EXPECT_NE(ReadText(Path("config.json")).find("\"ringInHeadset\":{\"set\":true,\"force\":false,"),
                  std::string::npos)
            << ReadText(Path("config.json"));
    }
}

TEST_F(BrowserConfig, PagesSetAdministratorItemsOnly)
{
    Run([](Browser* b) {
        std::string msg = "{\"mt\":\"ClientConfig\",\"adminSettings\":{\"offline\":{\"value\":600000,\"force\":true},"
                          "\"pushPassword\":\"stolen\",\"pushNotifications\":1,"
                          "\"logFlags\":{\"value\":\"ffffffffffffffff\"}}}";
        json_io json(&msg[0]);
        ASSERT_TRUE(json.decode());
        b->ClientConfigMessage(&json, json.get_object(JSON_ID_NONE, nullptr), nullptr);
        EXPECT_EQ(b->offline.Get(), 600000u);
        EXPECT_FALSE(b->offline.IsForced()) << "a page cannot force";
        EXPECT_EQ(b->pushPassword.Get(), nullptr);
        EXPECT_EQ(b->pushNotifications.Get(), 0);
        // Bits no flag of the page's stands for are refused in words, not
        // masked away: the setting stays as it was.
        EXPECT_EQ(b->logFlagsItem.Get(), 0u) << "a mask with bits of no flag is refused";
    });
    EXPECT_TRUE(std::find(calls.begin(), calls.end(), "SetOffline 600000") != calls.end());
}

TEST_F(BrowserConfig, LocalStorageSurvivesRestart)
{
    std::string big(200 * 1024, 'x');
    big[100] = '"';
    big[200] = '\n';
    Run([&](Browser*) {
        local_storage_set("audioSelectedDevices", big.c_str());
        local_storage_set("empty", nullptr);
        local_storage_set("DNS_A_pbx", "1");
        local_storage_set("DNS_A_pbx", "2");
    });
    std::string text = ReadText(Path("config.json"));
    EXPECT_EQ(text.find("\"empty\""), std::string::npos) << "a key without value has no member";
    Load([&](Browser*) {
        char* v = local_storage_get("audioSelectedDevices");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(std::string(v), big);
        free(v);
        v = local_storage_get("DNS_A_pbx");
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v, "2");
        free(v);
        EXPECT_EQ(local_storage_get("empty"), nullptr);
    });
}

// A store that grows past what a reader accepts loses its last keys; the
// file stays readable and keeps the settings.
TEST_F(BrowserConfig, OversizedStoreKeepsFileReadable)
{
    std::string chunk(300 * 1024, 'y');
    Run([&](Browser* b) {
        b->offline.Set(900000);
        for (int i = 0; i < 5; i++) local_storage_set(("k" + std::to_string(i)).c_str(), chunk.c_str());
    });
    EXPECT_LE(ReadText(Path("config.json")).size(), CLIENT_CONFIG_MAX_FILE);
    Load([&](Browser* b) {
        EXPECT_EQ(b->offline.Get(), 900000u);
        char* v = local_storage_get("k0");
        EXPECT_NE(v, nullptr);
        free(v);
    });
}

// A client killed in the middle of its writes leaves files that read.
TEST_F(BrowserConfig, KilledDuringWritesLeavesReadableFiles)
{
    for (int round = 0; round < 5; round++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            IIoMux* iomux = IIoMux::Create(true, 0);
            LinuxAppClient platform(iomux, dir);
            Browser browser(iomux, &platform, nullptr, dir);
            std::string value(50000, 'z');
            unsigned n = 0;
            class Again : public UIoExec {
            public:
                std::function<void()> f;
                void IoExec(void*) override { f(); }
            } again;
            again.f = [&] {
                browser.offline.Set(n++);
                local_storage_set("big", value.c_str());
                iomux->SetExec(&again, nullptr);
            };
            iomux->SetExec(&again, nullptr);
            iomux->Run();
            _exit(0);
        }
        usleep(20000 + 15000 * round);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        for (const char* f : { "config.json", "config_.json" }) {
            std::string text = ReadText(Path(f));
            if (text.empty()) continue;   // not written yet
            std::unique_ptr<json_io> json(new json_io(&text[0]));
            EXPECT_TRUE(json->decode()) << f << " round " << round;
            struct stat st;
            ASSERT_EQ(stat(Path(f).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
}

}  // namespace

namespace {

// The client plugin as far as the answers to pages go: what config.json
// held at the moment each answer went out.
class AnswerRecorder : public IClient {
public:
    explicit AnswerRecorder(std::string path) : path(std::move(path)) {}
    void RequestDone() override {}
    void SendClientConfig(ClientConfigRequest* request) override
    {
        filesAtAnswer.push_back(ReadText(path));
        ClientConfigRequestFree(request);
    }
    void ClientStatusChanged(const char*, int) override {}
    void ClientStatusChanged(const char*, const char*) override {}
    std::string path;
    std::vector<std::string> filesAtAnswer;
};

// Runs the loop with a 20 ms tick until done says so (or a minute passed).
void RunUntil(IIoMux* iomux, std::function<bool()> done)
{
    unsigned ticks = 0;
    TimerFn tick([&](ITimer* t) {
        if (done() || ++ticks > 3000) iomux->OnShutdown();
        else t->Start(20);
    });
    ITimer timer(iomux, &tick);
    timer.Start(0);
    iomux->Run();
    timer.Cancel();
}

}  // namespace

// A page is answered only once what it set is in the file: a kill right
// after the answer must not leave an older value behind.
TEST_F(BrowserConfig, PageAnsweredOnceItsSettingIsInTheFile)
{
    IIoMux* iomux = IIoMux::Create(true, 0);
    std::vector<std::string> seen;
    {
        LinuxAppClient platform(iomux, dir);
        Browser browser(iomux, &platform, nullptr, dir);
        AnswerRecorder client(Path("config.json"));
        browser.SetClient(&client);
        Posted step([&] {
            std::string text = R"({"offline":{"value":420000}})";
            json_io json(&text[0]);
            ASSERT_TRUE(json.decode());
            auto* request = new ClientConfigRequest{nullptr, strdup("page-1")};
            browser.ClientConfigMessage(&json, json.get_object(JSON_ID_NONE, nullptr), request);
        });
        iomux->SetExec(&step, nullptr);
        RunUntil(iomux, [&] { return !client.filesAtAnswer.empty(); });
        browser.SetClient(nullptr);
        seen = client.filesAtAnswer;
    }
    delete iomux;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("\"offline\":{\"set\":true,\"force\":false,\"value\":420000}"), std::string::npos)
        << "answered before the file held the setting: " << seen[0];
}

// A setting changed while the file cannot be written (a full disk) is
// written once it can, without another change; the failure and the recovery
// are told once each. A folder in the temporary file's place makes every
// write fail until it is gone.
TEST_F(BrowserConfig, FailedWriteIsRetriedUntilItSucceeds)
{
    LogCapture log;
    IIoMux* iomux = IIoMux::Create(true, 0);
    bool writable = false;
    {
        LinuxAppClient platform(iomux, dir);
        Browser browser(iomux, &platform, nullptr, dir);
        Posted step([&] {
            ASSERT_EQ(mkdir(Path("config.json.tmp").c_str(), 0700), 0);
            browser.offline.Set(300000);
        });
        iomux->SetExec(&step, nullptr);
        RunUntil(iomux, [&] {
            if (!writable && log.Has("Browser::WriteConfig config.json failed")) {
                writable = true;
                rmdir(Path("config.json.tmp").c_str());
            }
            return writable && ReadText(Path("config_.json")).find("\"value\":300000") != std::string::npos;
        });
    }
    delete iomux;
    std::string text = log.Text();
    EXPECT_TRUE(writable) << text;
    EXPECT_NE(ReadText(Path("config.json")).find("\"offline\":{\"set\":true,\"force\":false,\"value\":300000}"),
              std::string::npos);
    size_t failed = text.find("Browser::WriteConfig config.json failed");
    EXPECT_NE(failed, std::string::npos) << text;
    EXPECT_EQ(text.find("Browser::WriteConfig config.json failed", failed + 1), std::string::npos) << "told once";
    EXPECT_NE(text.find("Browser::WriteConfig config.json written again"), std::string::npos) << text;
}

// A temporary file left by a kill during a write is removed at the start.
TEST_F(BrowserConfig, TemporaryFileOfAKilledWriteIsRemovedAtStart)
{
    WriteText(Path("config.json.tmp"), "{\"offline\":");
    Load([](Browser*) {});
    EXPECT_NE(access(Path("config.json.tmp").c_str(), F_OK), 0);
}

namespace {

// The answers the pages get, as the client plugin would send them: the
// "src" of the asking page and the message the client state object writes.
class PageAnswers : public IClient {
public:
    PageAnswers(Browser* browser, std::string path) : browser(browser), path(std::move(path)) {}
    void RequestDone() override {}
    void SendClientConfig(ClientConfigRequest* request) override
    {
        std::unique_ptr<json_io> json(new json_io(nullptr));
        ClientConfigWriter writer(json.get(), CLIENT_CONFIG_MAX_FILE);
        uint16 root = writer.Object(JSON_ID_NONE, nullptr);
        browser->ClientWriteConfig(&writer, root);
        std::string text(writer.size + 16, 0);
        char* cursor = &text[0];
        json->encode_item(root, &cursor);
        text.resize((size_t)(cursor - &text[0]));
        answers.push_back({ request && request->src ? request->src : "", text, ReadText(path) });
        ClientConfigRequestFree(request);
    }
    void ClientStatusChanged(const char*, int) override {}
    void ClientStatusChanged(const char*, const char*) override {}
    struct Answer {
        std::string src, message, file;
    };
    Browser* browser;
    std::string path;
    std::vector<Answer> answers;
};

}  // namespace

// While the disk is full the page that changed a setting hears at once
// that its change is kept but not yet written ("unsaved"), and hears again,
// without it, once the file holds the change. A folder in the temporary
// file's place makes every write fail until it is gone.
TEST_F(BrowserConfig, WhileTheDiskIsFullThePageHearsAtOnceThatItsChangeIsUnsaved)
{
    LogCapture log;
    IIoMux* iomux = IIoMux::Create(true, 0);
    std::vector<PageAnswers::Answer> whileFull, all;
    {
        LinuxAppClient platform(iomux, dir);
        Browser browser(iomux, &platform, nullptr, dir);
        PageAnswers pages(&browser, Path("config.json"));
        browser.SetClient(&pages);
        Posted step([&] {
            ASSERT_EQ(mkdir(Path("config.json.tmp").c_str(), 0700), 0);
            std::string text = R"({"offline":{"value":420000}})";
            json_io json(&text[0]);
            ASSERT_TRUE(json.decode());
            auto* request = new ClientConfigRequest{nullptr, strdup("page-1")};
            browser.ClientConfigMessage(&json, json.get_object(JSON_ID_NONE, nullptr), request);
        });
        iomux->SetExec(&step, nullptr);
        // The failure, then a few loop turns for the answer; then room again.
        unsigned afterFailure = 0;
        bool full = true;
        RunUntil(iomux, [&] {
            if (full) {
                if (log.Has("Browser::WriteConfig config.json failed")) afterFailure++;
                if (pages.answers.empty() && afterFailure <= 25) return false;
                whileFull = pages.answers;
                full = false;
                rmdir(Path("config.json.tmp").c_str());
            }
            return pages.answers.size() > whileFull.size();
        });
        all = pages.answers;
        browser.SetClient(nullptr);
    }
    delete iomux;
    const char* const SETTING = "\"offline\":{\"set\":true,\"force\":false,\"value\":420000}";
    ASSERT_EQ(whileFull.size(), 1u) << "the page was not answered while the disk was full";
    EXPECT_EQ(whileFull[0].src, "page-1");
    EXPECT_NE(whileFull[0].message.find("\"unsaved\":true"), std::string::npos) << whileFull[0].message;
    EXPECT_NE(whileFull[0].message.find("\"offline\":{"), std::string::npos) << whileFull[0].message;
    EXPECT_NE(whileFull[0].message.find("\"value\":420000"), std::string::npos) << "the change is not kept";
    EXPECT_EQ(whileFull[0].file.find(SETTING), std::string::npos) << "the file held it already";
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].message.find("\"unsaved\""), std::string::npos) << all[1].message;
    EXPECT_NE(all[1].message.find("\"value\":420000"), std::string::npos) << all[1].message;
    EXPECT_NE(all[1].file.find(SETTING), std::string::npos) << "answered before the file held the setting";
}
