// The headless chromium engine against real chromium, on test pages of our
// own web server: held navigations continued and cancelled, the reason of a
// link activation (a tel: link too), pop-up pages and their end, message
// handlers in every frame (long messages in pieces), user scripts,
// downloads into the scratch folder, a renderer crash, the allowed-key
// list against an openssl server, and a browser that no other local user
// can reach (no TCP port).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "bridge/webview/chromium_devtools.h"
#include "tests/bridge/devtools_fixture.h"
#include "tests/webserver/server_process.h"

using namespace devtoolstest;

namespace {

const char INDEX[] =
    "<!DOCTYPE html><html><head><title>index</title></head><body>"
    "<a id=\"tel\" href=\"tel:+4930123\">call</a> <a id=\"next\" href=\"next.htm\">next</a>"
    "<iframe id=\"f\" src=\"frame.htm\"></iframe></body></html>";
const char NEXT[] = "<!DOCTYPE html><html><head><title>next</title></head><body>next</body></html>";
const char FRAME[] =
    "<!DOCTYPE html><html><body><script>"
    "window.webkit.messageHandlers.save_base64_blob_data_.postMessage('from frame');"
    "</script></body></html>";
const char REPORT[] = "line one\nline two\n";

std::map<std::string, TestPage> Table()
{
    std::map<std::string, TestPage> t;
    t["index.htm"].body = INDEX;
    t["next.htm"].body = NEXT;
    t["frame.htm"].body = FRAME;
    TestPage& report = t["report.bin"];
    report.type = WSP_RESPONSE_BINARY;
    report.body = REPORT;
    report.headers.emplace_back("Content-Disposition", "attachment; filename=\"report.txt\"");
    TestPage& plain = t["plain.txt"];
    plain.type = WSP_RESPONSE_TEXT;
    plain.body = "plain text";
    return t;
}

const std::string CONSOLE_SCRIPT_MARK = "user script ran";

// Records everything the engine reports; lives on the loop thread.
class Recorder : public UDevtoolsBrowser, public UDevtoolsPage {
public:
    void DevtoolsBrowserStarted(DevtoolsBrowser*, bool ok) override
    {
        started = ok ? 1 : -1;
    }
    void DevtoolsPopupOpened(DevtoolsBrowser*, DevtoolsPage* page, DevtoolsPage* opener) override
    {
        popups.push_back(page);
        popupOpeners.push_back(opener);
        page->SetUser(this);
    }
    void DevtoolsDownloadBegins(DevtoolsBrowser*, DevtoolsPage* page, const DevtoolsDownload& d) override
    {
        downloadPages.push_back(page);
        begun.push_back(d);
    }
    void DevtoolsDownloadEnded(DevtoolsBrowser*, const DevtoolsDownload& d) override { ended.push_back(d); }
    void DevtoolsBrowserStopped(DevtoolsBrowser*, bool lost) override { stopped = lost ? 2 : 1; }

    void DevtoolsPageReady(DevtoolsPage* page) override { ready.push_back(page); }
    void DevtoolsNavigationRequested(DevtoolsPage*, const DevtoolsNavigationRequest& r) override
    {
        navigations.push_back(r);
    }
    void DevtoolsRequestPaused(DevtoolsPage* page, const DevtoolsPausedRequest& r) override
    {
        paused.push_back(r);
        if (decide) decide(page, r);
        else page->ContinueRequest(r.id);
    }
    void DevtoolsFrameNavigated(DevtoolsPage* page, const std::string&, bool main, const std::string& url) override
    {
        if (main) committed.push_back(std::make_pair(page, url));
    }
    void DevtoolsMessagePosted(DevtoolsPage* page, const std::string& handler, const std::string& json,
                               const std::string* text) override
    {
        messages.push_back({ page, handler, json, text ? *text : std::string(), text != nullptr });
    }
    void DevtoolsRendererGone(DevtoolsPage* page) override { gone.push_back(page); }
    void DevtoolsPageClosed(DevtoolsPage* page) override { closed.push_back(page); }

    struct Message {
        DevtoolsPage* page;
        std::string handler, json, text;
        bool isText;
    };

    int started = 0;
    int stopped = 0;
    std::function<void(DevtoolsPage*, const DevtoolsPausedRequest&)> decide;
    std::vector<DevtoolsPage*> ready, popups, popupOpeners, gone, closed, downloadPages;
    std::vector<DevtoolsNavigationRequest> navigations;
    std::vector<DevtoolsPausedRequest> paused;
    std::vector<std::pair<DevtoolsPage*, std::string>> committed;
    std::vector<Message> messages;
    std::vector<DevtoolsDownload> begun, ended;
};

// The process group and parent of a process, from /proc/PID/stat.
bool GroupOf(const std::string& pid, long* group, long* parent)
{
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    return static_cast<bool>(fields >> state >> *parent >> *group);
}

std::vector<std::string> Processes()
{
    std::vector<std::string> out;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9') out.push_back(e->d_name);
    if (d) closedir(d);
    return out;
}

// The socket inodes every process of the browser's group holds: the browser
// is the child of this process that leads a group of its own.
std::set<std::string> BrowserSockets(int* processes)
{
    long browser = -1;
    for (const std::string& p : Processes()) {
        long group, parent;
        if (GroupOf(p, &group, &parent) && parent == getpid() && group == std::stol(p)) browser = group;
    }
    std::set<std::string> inodes;
    *processes = 0;
    if (browser < 0) return inodes;
    for (const std::string& p : Processes()) {
        long group, parent;
        if (!GroupOf(p, &group, &parent) || group != browser) continue;
        ++*processes;
        std::string fds = "/proc/" + p + "/fd";
        DIR* d = opendir(fds.c_str());
        while (dirent* e = d ? readdir(d) : nullptr) {
            char target[128];
            ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
            if (n <= 0) continue;
            std::string t(target, static_cast<size_t>(n));
            if (t.compare(0, 8, "socket:[") == 0) inodes.insert(t.substr(8, t.size() - 9));
        }
        if (d) closedir(d);
    }
    return inodes;
}

// The inodes of the machine's listening TCP sockets (IPv4 and IPv6), each
// with its local address.
std::map<std::string, std::string> ListeningTcp()
{
    std::map<std::string, std::string> out;
    for (const char* table : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            if (state == "0A") out[inode] = local;
        }
    }
    return out;
}

bool HasCommit(const Recorder& r, DevtoolsPage* page, const std::string& url)
{
    for (const auto& c : r.committed)
        if (c.first == page && c.second == url) return true;
    return false;
}

}  // namespace

class ChromiumDevtools : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pages = new Pages(Table()); }
    static void TearDownTestSuite()
    {
        delete pages;
        pages = nullptr;
    }

    void SetUp() override
    {
        if (!DevtoolsBrowser::ProgramAvailable()) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
        ASSERT_TRUE(pages->up) << "the test web server did not start";
        loop = pages->loop;
    }

    void TearDown() override
    {
        if (!browser) return;
        loop->Run([this] { browser->Stop(); });
        EXPECT_TRUE(loop->WaitFor([this] { return rec.stopped != 0; }, 30000));
        loop->Run([this] { delete browser; });
        browser = nullptr;
    }

    // Starts chromium with the two handlers of the web view and one user
    // script; true once it runs.
    bool StartBrowser(DevtoolsOptions options = DevtoolsOptions())
    {
        options.handlers = { "console_message_", "save_base64_blob_data_" };
        options.scripts.push_back(
            { "window.webkit.messageHandlers.console_message_.postMessage('" + CONSOLE_SCRIPT_MARK +
                  " ' + document.readyState + ' ' + (window === window.top ? 'top' : 'sub'));",
              false, false });
        loop->Run([&] {
            browser = new DevtoolsBrowser(loop->iomux, &rec, options);
            // Shown only when a test fails.
            browser->logFlags = ~LOG_WEBSOCKET_CLIENT;
            browser->Start();
        });
        return loop->WaitFor([this] { return rec.started != 0; }, 90000) && rec.started == 1;
    }

    DevtoolsPage* NewPage()
    {
        DevtoolsPage* page = nullptr;
        loop->Run([&] { page = browser->CreatePage(&rec); });
        if (!page) return nullptr;
        bool ok = loop->WaitFor([&] { return std::find(rec.ready.begin(), rec.ready.end(), page) != rec.ready.end(); },
                                60000);
        return ok ? page : nullptr;
    }

    DevtoolsEvaluation Evaluate(DevtoolsPage* page, const std::string& script)
    {
        DevtoolsEvaluation result;
        bool done = false;
        loop->Run([&] {
            page->Evaluate(script, [&](const DevtoolsEvaluation& e) {
                result = e;
                done = true;
            });
        });
        EXPECT_TRUE(loop->WaitFor([&] { return done; }, 60000)) << script;
        return result;
    }

    bool Load(DevtoolsPage* page, const std::string& url)
    {
        loop->Run([&] { page->Navigate(url); });
        if (!loop->WaitFor([&] { return HasCommit(rec, page, url); }, 60000)) return false;
        // Committed is not yet parsed: the page is used once it has loaded.
        return Complete(page);
    }

    bool Complete(DevtoolsPage* page)
    {
        for (int i = 0; i < 600; i++) {
            if (Evaluate(page, "document.readyState").json == "\"complete\"") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    static Pages* pages;
    LoopThread* loop = nullptr;
    Recorder rec;
    DevtoolsBrowser* browser = nullptr;
};

Pages* ChromiumDevtools::pages = nullptr;

// A document request is held twice (request, then response head) and goes on
// when continued; a link's request carries the reason "anchorClick" and,
// failed, leaves the page where it was.
TEST_F(ChromiumDevtools, NavigationsAreHeldContinuedAndCancelled)
{
    ASSERT_TRUE(StartBrowser());
    DevtoolsPage* page = NewPage();
    ASSERT_NE(page, nullptr);
    std::string index = pages->Url("index.htm");
    ASSERT_TRUE(Load(page, index));

    bool request = false, response = false;
    loop->Run([&] {
        for (const auto& p : rec.paused) {
            if (p.url != index) continue;
            if (!p.responseStage) request = p.mainFrame && p.method == "GET" && p.reason.empty();
            else response = p.status == 200;
        }
    });
    EXPECT_TRUE(request);
    EXPECT_TRUE(response);

    std::string next = pages->Url("next.htm");
    loop->Run([&] {
        rec.decide = [next](DevtoolsPage* pg, const DevtoolsPausedRequest& r) {
            if (r.url == next) pg->FailRequest(r.id);
            else pg->ContinueRequest(r.id);
        };
    });
    Evaluate(page, "document.getElementById('next').click()");
    DevtoolsPausedRequest held;
    ASSERT_TRUE(loop->WaitFor([&] {
        for (const auto& p : rec.paused)
            if (p.url == next) {
                held = p;
                return true;
            }
        return false;
    }));
    EXPECT_EQ(held.reason, "anchorClick");
    EXPECT_TRUE(held.mainFrame);
    EXPECT_FALSE(held.responseStage);
    // The page stays on the index once the failed load has settled.
    ASSERT_TRUE(Complete(page));
    EXPECT_EQ(Evaluate(page, "location.href").json, "\"" + index + "\"");
    loop->Run([&] { EXPECT_FALSE(HasCommit(rec, page, next)); });
}

// A tel: link is no load of chromium's own: it comes only as a requested
// navigation with its reason.
TEST_F(ChromiumDevtools, TelLinkActivationIsReportedWithItsReason)
{
    ASSERT_TRUE(StartBrowser());
    DevtoolsPage* page = NewPage();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(Load(page, pages->Url("index.htm")));
    Evaluate(page, "document.getElementById('tel').click()");
    DevtoolsNavigationRequest seen;
    ASSERT_TRUE(loop->WaitFor([&] {
        for (const auto& n : rec.navigations)
            if (n.url.rfind("tel:", 0) == 0) {
                seen = n;
                return true;
            }
        return false;
    }));
    EXPECT_EQ(seen.url, "tel:+4930123");
    EXPECT_EQ(seen.reason, "anchorClick");
    EXPECT_TRUE(seen.mainFrame);
    loop->Run([&] {
        for (const auto& p : rec.paused) EXPECT_NE(p.url.rfind("tel:", 0), 0u) << p.url;
    });
}

// window.open gives a page of its own with its opener, set up before it
// runs (its load is held too); window.close ends it.
TEST_F(ChromiumDevtools, WindowOpenAndCloseGiveAPopupAndItsEnd)
{
    ASSERT_TRUE(StartBrowser());
    DevtoolsPage* page = NewPage();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(Load(page, pages->Url("index.htm")));
    Evaluate(page, "window.w = window.open('next.htm'); 1");
    ASSERT_TRUE(loop->WaitFor([&] { return !rec.popups.empty(); }));
    DevtoolsPage* popup = nullptr;
    loop->Run([&] {
        popup = rec.popups[0];
        EXPECT_EQ(rec.popupOpeners[0], page);
        EXPECT_EQ(popup->Opener(), page);
    });
    std::string next = pages->Url("next.htm");
    ASSERT_TRUE(loop->WaitFor([&] { return HasCommit(rec, popup, next); }, 60000));
    loop->Run([&] {
        bool held = false;
        for (const auto& p : rec.paused)
            if (p.url == next && !p.responseStage) held = true;
        EXPECT_TRUE(held);
    });
    // The pop-up's frames have the shim and the user script too.
    ASSERT_TRUE(loop->WaitFor([&] {
        for (const auto& m : rec.messages)
            if (m.page == popup && m.text.find(CONSOLE_SCRIPT_MARK) == 0) return true;
        return false;
    }));
    Evaluate(page, "window.w.close(); 1");
    ASSERT_TRUE(loop->WaitFor([&] { return std::find(rec.closed.begin(), rec.closed.end(), popup) != rec.closed.end(); }));
    loop->Run([&] { EXPECT_TRUE(std::find(rec.closed.begin(), rec.closed.end(), page) == rec.closed.end()); });
}

// Handlers reach every frame; texts come as texts, other values as JSON; a
// message far longer than one protocol frame arrives whole; the user script
// runs at document end in the main frame and the subframe.
TEST_F(ChromiumDevtools, MessageHandlersAndUserScriptsInEveryFrame)
{
    ASSERT_TRUE(StartBrowser());
    DevtoolsPage* page = NewPage();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(Load(page, pages->Url("index.htm")));
    ASSERT_TRUE(loop->WaitFor([&] {
        int scripts = 0;
        bool frame = false;
        for (const auto& m : rec.messages) {
            if (m.text == CONSOLE_SCRIPT_MARK + " interactive top" || m.text == CONSOLE_SCRIPT_MARK + " interactive sub")
                scripts++;
            if (m.handler == "save_base64_blob_data_" && m.text == "from frame") frame = true;
        }
        return scripts == 2 && frame;
    }));
    Evaluate(page,
             "var h = window.webkit.messageHandlers;"
             "h.console_message_.postMessage('0 (x:1:2) quote \" and \\u00e9');"
             "h.console_message_.postMessage({a: [1, 'b'], c: null});"
             "h.save_base64_blob_data_.postMessage('text/plain:big.txt;' + 'x'.repeat(200000) + 'end'); 1");
    ASSERT_TRUE(loop->WaitFor([&] { return rec.messages.size() >= 6; }));
    loop->Run([&] {
        std::vector<Recorder::Message> m(rec.messages.end() - 3, rec.messages.end());
        EXPECT_EQ(m[0].handler, "console_message_");
        EXPECT_TRUE(m[0].isText);
        EXPECT_EQ(m[0].text, "0 (x:1:2) quote \" and \xc3\xa9");
        EXPECT_FALSE(m[1].isText);
        EXPECT_EQ(m[1].json, "{\"a\":[1,\"b\"],\"c\":null}");
        EXPECT_EQ(m[2].handler, "save_base64_blob_data_");
        EXPECT_EQ(m[2].text.size(), std::string("text/plain:big.txt;").size() + 200003);
        EXPECT_EQ(m[2].text.substr(m[2].text.size() - 4), "xend");
    });
    // A page cannot reach the binding behind the handlers.
    EXPECT_EQ(Evaluate(page, "Object.keys(window).filter(function (k) { return k.indexOf('__ordalis') === 0; }).length")
                  .json,
              "0");
    DevtoolsEvaluation thrown = Evaluate(page, "throw new Error('bad')");
    EXPECT_FALSE(thrown.ok);
    EXPECT_NE(thrown.exception.find("bad"), std::string::npos) << thrown.exception;
}

// An attachment lands in the scratch folder under its own id with the name
// the server suggested; a response turned into a download by us likewise.
TEST_F(ChromiumDevtools, DownloadsLandInTheScratchFolder)
{
    ASSERT_TRUE(StartBrowser());
    DevtoolsPage* page = NewPage();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(Load(page, pages->Url("index.htm")));
    loop->Run([&] { page->Navigate(pages->Url("report.bin")); });
    ASSERT_TRUE(loop->WaitFor([&] { return !rec.ended.empty(); }, 60000));
    loop->Run([&] {
        ASSERT_EQ(rec.begun.size(), 1u);
        EXPECT_EQ(rec.begun[0].suggestedFilename, "report.txt");
        EXPECT_EQ(rec.downloadPages[0], page);
        EXPECT_EQ(rec.ended[0].state, "completed");
        EXPECT_EQ(rec.ended[0].path, browser->DownloadFolder() + "/" + rec.ended[0].guid);
    });
    EXPECT_EQ(plugintest::Shell("cat '" + rec.ended[0].path + "'"), REPORT);

    std::string plain = pages->Url("plain.txt");
    loop->Run([&] {
        rec.decide = [plain](DevtoolsPage* pg, const DevtoolsPausedRequest& r) {
            if (r.url == plain && r.responseStage) pg->ContinueAsDownload(r.id, r.status, r.responseHeaders);
            else pg->ContinueRequest(r.id);
        };
        page->Navigate(plain);
    });
    ASSERT_TRUE(loop->WaitFor([&] { return rec.ended.size() == 2; }, 60000));
    EXPECT_EQ(rec.ended[1].url, plain);
    EXPECT_EQ(rec.ended[1].state, "completed");
    EXPECT_EQ(plugintest::Shell("cat '" + rec.ended[1].path + "'"), "plain text");
}

// A crashed renderer is reported; the page loads again afterwards.
TEST_F(ChromiumDevtools, RendererCrashIsReportedAndThePageRecovers)
{
    ASSERT_TRUE(StartBrowser());
    DevtoolsPage* page = NewPage();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(Load(page, pages->Url("index.htm")));
    loop->Run([&] { page->Crash(); });
    ASSERT_TRUE(loop->WaitFor([&] { return !rec.gone.empty(); }, 60000));
    loop->Run([&] { EXPECT_EQ(rec.gone[0], page); });
    loop->Run([&] { rec.committed.clear(); });
    ASSERT_TRUE(Load(page, pages->Url("next.htm")));
    EXPECT_EQ(Evaluate(page, "document.title").json, "\"next\"");
}

// Chromium sends a protocol message whole however long it is: an
// evaluation result of several MiB arrives whole and the connection stays;
// a command as long goes out whole too.
TEST_F(ChromiumDevtools, LargeMessagesArriveWhole)
{
    ASSERT_TRUE(StartBrowser());
    DevtoolsPage* page = NewPage();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(Load(page, pages->Url("index.htm")));
    DevtoolsEvaluation big = Evaluate(page, "'ab'.repeat(512 * 1024)");
    ASSERT_TRUE(big.ok) << big.exception;
    ASSERT_EQ(big.json.size(), 1024u * 1024 + 2);
    EXPECT_EQ(big.json.compare(0, 5, "\"abab"), 0);
    EXPECT_EQ(big.json.find_first_not_of("ab", 1), big.json.size() - 1);
    loop->Run([&] { EXPECT_TRUE(browser->Running()); });
    EXPECT_EQ(Evaluate(page, "1 + 1").json, "2");
    // The other way: a command of several MiB goes out whole, in as many
    // writes as the connection takes.
    std::string script = "'" + std::string(3 * 1024 * 1024, 'a') + "'.length";
    EXPECT_EQ(Evaluate(page, script).json, std::to_string(3 * 1024 * 1024));
    EXPECT_EQ(Evaluate(page, "2 + 2").json, "4");
}

// The protocol runs on the browser's pipe: no process of the browser
// listens on a TCP port (any local user could drive the pages through one),
// while pages load and answer.
TEST_F(ChromiumDevtools, TheBrowserListensOnNoTcpPort)
{
    ASSERT_TRUE(StartBrowser());
    DevtoolsPage* page = NewPage();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(Load(page, pages->Url("index.htm")));
    int processes = 0;
    std::set<std::string> sockets = BrowserSockets(&processes);
    ASSERT_GT(processes, 0) << "the browser's processes were not found";
    ASSERT_FALSE(sockets.empty());
    for (const auto& listening : ListeningTcp())
        EXPECT_EQ(sockets.count(listening.first), 0u) << "the browser listens on " << listening.second;
    loop->Run([&] { EXPECT_TRUE(browser->Running()); });
    EXPECT_EQ(Evaluate(page, "document.title").json, "\"index\"");
}

TEST_F(ChromiumDevtools, MissingProgramFailsTheStart)
{
    DevtoolsOptions options;
    options.program = "/nonexistent/chromium";
    EXPECT_FALSE(StartBrowser(options));
    EXPECT_EQ(rec.started, -1);
    loop->Run([this] { delete browser; });
    browser = nullptr;
}

// The key of a settled certificate, in chromium's allowed-key list, lets
// a server with that self-signed certificate load; another self-signed
// server (openssl s_server) is refused, not loaded. The key hash is the one
// openssl computes for the certificate.
TEST_F(ChromiumDevtools, AllowedKeyListLetsOnlyThatCertificateThrough)
{
    if (!HaveProgram("openssl")) GTEST_SKIP() << MissingProgram("openssl");
    std::string dir = pages->folder;
    for (const char* name : { "a", "b" }) {
        std::string base = dir + "/" + name;
        Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 "
              "-addext subjectAltName=IP:127.0.0.1 -keyout '" + base + ".key' -out '" + base + ".pem' 2>/dev/null");
        Shell("openssl x509 -in '" + base + ".pem' -outform der -out '" + base + ".der'");
    }
    std::string der = Shell("cat '" + dir + "/a.der'");
    ASSERT_FALSE(der.empty());
    std::string key = DevtoolsBrowser::PublicKeyHash(der);
    std::string expected = Shell("openssl x509 -in '" + dir + "/a.pem' -pubkey -noout | openssl pkey -pubin -outform der "
                                 "| openssl dgst -sha256 -binary | base64");
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(key, expected);
    EXPECT_EQ(DevtoolsBrowser::PublicKeyHash("no certificate"), "");

    uint16_t portA = testports::LoopbackPort(), portB = testports::LoopbackPort();
    std::vector<pid_t> servers;
    for (auto s : { std::make_pair(portA, "a"), std::make_pair(portB, "b") }) {
        std::string base = dir + "/" + s.second;
        servers.push_back(wstest::Spawn({ "openssl", "s_server", "-quiet", "-www", "-accept",
                                          "127.0.0.1:" + std::to_string(s.first), "-cert", base + ".pem", "-key",
                                          base + ".key" },
                                        -1, -1));
    }
    ASSERT_TRUE(wstest::WaitForPort(portA));
    ASSERT_TRUE(wstest::WaitForPort(portB));

    DevtoolsOptions options;
    options.allowedKeys.push_back(key);
    ASSERT_TRUE(StartBrowser(options));
    EXPECT_TRUE(browser->KeyActive(key));
    DevtoolsPage* page = NewPage();
    ASSERT_NE(page, nullptr);
    std::string a = "https://127.0.0.1:" + std::to_string(portA) + "/";
    std::string b = "https://127.0.0.1:" + std::to_string(portB) + "/";
    EXPECT_TRUE(Load(page, a));
    loop->Run([&] { page->Navigate(b); });
    ASSERT_TRUE(loop->WaitFor([&] {
        // chromium fails the held request, or shows its error page.
        for (const auto& p : rec.paused)
            if (p.url == b && p.responseStage && !p.errorReason.empty()) return true;
        for (const auto& c : rec.committed)
            if (c.first == page && c.second.rfind("chrome-error:", 0) == 0) return true;
        return false;
    }, 60000));
    loop->Run([&] { EXPECT_FALSE(HasCommit(rec, page, b)); });
    for (pid_t pid : servers) kill(pid, SIGTERM);
}
