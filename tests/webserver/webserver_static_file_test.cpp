// Compiled-in files served by the plugin without asking the service, through
// the real web server: content types, entity tags, ranges, gzip-stored data,
// and a page with its script and style sheet loaded by headless chromium.
#include <iostream>

#include "tests/webserver/plugin_test_support.h"
#include "webserver/plugin/httpfile.h"
#include "webserver/plugin/webserver_get_handler.h"

using namespace plugintest;

namespace {

// The style sheet and the script are named relatively, so a browser that loads
// /static/stest/page.htm asks for them beside it, under the same registered path. The out element
// stays empty until the script has run.
const char PAGE[] =
    "<!DOCTYPE html><html><head><title>waiting</title><link rel=\"stylesheet\" href=\"page.css\">"
    "<script src=\"page.js\"></script></head><body><div id=\"box\">box</div><div id=\"out\"></div></body></html>";
// One line of output proves two loads: the text appears once the script has run, and its colour is
// rgb(1, 2, 3) if STYLE was applied first. Without the style sheet the computed colour would be
// the browser's default.
const char SCRIPT[] =
    "window.addEventListener('load', function () {"
    "  var color = getComputedStyle(document.getElementById('box')).color;"
    "  document.getElementById('out').textContent = 'script-ran color=' + color;"
    "});";
const char STYLE[] = "#box { color: rgb(1, 2, 3); }\n";

// Answers every request the compiled-in files do not take.
class StaticService : public UWebserverPlugin, public UWebserverGet {
public:
    // This callback and the next one just record progress. SetUpTestSuite waits for ready and for
    // registered == 2, one confirmation for each of its two HttpListen calls, before a test sends
    // a request.
    void WebserverPluginWebRootSet(IWebserverPlugin*) override { ready = true; }
    void WebserverPluginPathRegistered(IWebserverPlugin*, const char*, wsp_path_type_t) override { registered++; }
    void WebserverPluginHttpListenResult(IWebserverPlugin* p, ws_request_type_t, const char* resource, const char*,
                                         uint64) override
    {
        // The record lets a test show that a request reached the service, or that the plugin
        // answered it from a compiled-in file and left this list empty.
        asked.push_back(resource);
        p->Accept(static_cast<UWebserverGet*>(this));
    }
    void WebserverGetRequestAcceptComplete(IWebserverGet* r) override
    {
        // The announced length must match the text sent: "from service" is 4 + 1 + 7 = 12 bytes.
        r->SetTransferInfo(WSP_RESPONSE_TEXT, 12);
        r->Send("from service", 12);
        r->Close();
    }
    // The request object is freed here and not right after Close(), because this callback still
    // arrives for it.
    void WebserverGetCloseComplete(IWebserverGet* r) override { delete r; }
    void WebserverPluginClose(IWebserverPlugin* p, wsp_close_reason_t, bool lastUser) override
    {
        // The plugin is deleted on the close that reports the last user. Setting closed afterwards
        // releases TearDownTestSuite, which goes on to delete the server and the loop.
        if (lastUser) {
            delete p;
            closed = true;
        }
    }
    bool ready = false;
    bool closed = false;
    int registered = 0;
    std::vector<std::string> asked;
};

// Compresses with the gzip program by way of a file in the test folder. The option -n leaves name
// and time out of the gzip header, so the result depends on the text alone. The bytes returned are
// binary and may contain zeros.
std::string Gzip(const std::string& folder, const std::string& text)
{
    std::string path = folder + "/gz-input";
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return Shell("gzip -9 -n -c " + path);
}

// The value of a response header field (first one, name without case), or "".
std::string HeaderValue(const std::string& head, const std::string& name)
{
    // The lowered copy serves for searching. Lowering keeps every position, so the offsets found
    // in it also fit head, from which the value is cut with its case intact.
    std::string lowerHead = head;
    for (char& c : lowerHead) c = static_cast<char>(tolower(c));
    // The newline in front ties the name to the start of a line: a search for "ETag" looks for
    // "\netag:" and does not stop inside a field such as X-ETag.
    std::string key = "\n";
    for (char c : name) key.push_back(static_cast<char>(tolower(c)));
    key += ":";
    size_t at = lowerHead.find(key);
    if (at == std::string::npos) return "";
    size_t start = at + key.size();
    while (start < head.size() && head[start] == ' ') start++;
    size_t end = head.find('\r', start);
    return head.substr(start, end - start);
}

}  // namespace

class StaticFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder = MakeTempDir("static");
        // Byte 0 is 0 and byte 256 is (1792 + 1) & 0xFF = 1. Without the i / 251 term the pattern
        // would repeat every 256 bytes, and a range served from a place 256 bytes off would
        // compare equal.
        for (size_t i = 0; i < 200000; i++) big.push_back(static_cast<char>((i * 7 + i / 251) & 0xFF));
        gzStyle = Gzip(folder, STYLE);
        // The files get pointers into PAGE, SCRIPT, gzStyle and big, so the two strings are filled
        // before this and left unchanged afterwards. The - 1 keeps the terminating zero of the
        // arrays out of the served data.
        files.push_back(new httpfile("stest/page.htm", 0, 0, reinterpret_cast<const uint8*>(PAGE), sizeof(PAGE) - 1));
        files.push_back(new httpfile("stest/page.js", 0, 0, reinterpret_cast<const uint8*>(SCRIPT), sizeof(SCRIPT) - 1));
        files.push_back(new httpfile("stest/page.css", 0, HTTPFILE_FLAG_GZIP,
                                     reinterpret_cast<const uint8*>(gzStyle.data()), gzStyle.size()));
        files.push_back(new httpfile("stest/data.bin", 0, 0, reinterpret_cast<const uint8*>(big.data()), big.size()));
        files.push_back(new httpfile("stest/fonts/a.ttf", 0, 0, reinterpret_cast<const uint8*>("ttf"), 3));
        files.push_back(new httpfile("stest/fonts/.ttf", 0, 0, reinterpret_cast<const uint8*>("ttf"), 3));
        files.push_back(new httpfile("stest/empty.txt", 0, 0, reinterpret_cast<const uint8*>(""), 0));
        files.push_back(new httpfile("sapp/x.js", 0, 0, reinterpret_cast<const uint8*>("var x = 1;"), 10));

        loop = new LoopThread;
        server = new TestServer(loop, folder);
        serverUp = server->Start();
        provider = CreateWebserverPluginProvider();
        // The plugin is created, and later closed, through loop->Run, on the same loop whose iomux
        // it is given. The second registration passes "/12345/" as its last argument, which
        // StaticPrefixSelectsWhatComesFromTheProgram relies on.
        loop->Run([] {
            plugin = provider->CreateWebserverPlugin(loop->iomux, server->local, &service, server->socketPath.c_str(),
                                                     "/static/", &log);
            plugin->HttpListen("stest", nullptr, nullptr, nullptr, nullptr);
            plugin->HttpListen("sapp", nullptr, nullptr, nullptr, "/12345/");
        });
        loop->WaitFor([] { return service.ready && service.registered == 2; });
    }

    static void TearDownTestSuite()
    {
        // Close is asynchronous: the wait for service.closed must come before the server and the
        // loop are deleted, since the loop has to deliver the closing callback. The compiled-in
        // files are freed after the plugin that serves them.
        loop->Run([] { plugin->Close(); });
        loop->WaitFor([] { return service.closed; });
        delete server;
        delete loop;
        delete provider;
        for (httpfile* f : files) delete f;
        Shell("rm -rf " + folder);
    }

    // Fetches a path; the head (status line and fields) and the body apart.
    static void Fetch(const std::string& path, const std::string& extra, std::string* head, std::string* body)
    {
        std::string headFile = folder + "/head";
        std::string bodyFile = folder + "/body";
        // Both files are removed first. If curl then fails, the caller sees an empty head and body
        // and not the answer to an earlier request.
        unlink(headFile.c_str());
        unlink(bodyFile.c_str());
        Shell("curl -s --max-time 20 " + extra + " -D " + headFile + " -o " + bodyFile + " '" +
              server->Url(path) + "'");
        *head = Shell("cat " + headFile);
        *body = Shell("cat " + bodyFile);
    }

    static std::string folder;
    static std::string big;
    static std::string gzStyle;
    static std::vector<httpfile*> files;
    static LoopThread* loop;
    static TestServer* server;
    static bool serverUp;
    static IWebserverPluginProvider* provider;
    static IWebserverPlugin* plugin;
    // All tests of the suite share this object, and two of them expect asked to be empty. A test
    // that lets requests through to the service has to clear the list when it ends.
    static StaticService service;
    static TestLog log;
};

std::string StaticFiles::folder;
std::string StaticFiles::big;
std::string StaticFiles::gzStyle;
std::vector<httpfile*> StaticFiles::files;
LoopThread* StaticFiles::loop;
TestServer* StaticFiles::server;
bool StaticFiles::serverUp;
IWebserverPluginProvider* StaticFiles::provider;
IWebserverPlugin* StaticFiles::plugin;
StaticService StaticFiles::service;
TestLog StaticFiles::log;

TEST_F(StaticFiles, ContentTypeComesFromTheExtension)
{
    REQUIRE_PROGRAM("curl");
    ASSERT_TRUE(serverUp);
    struct Case {
        const char* path;
        const char* type;
        const char* allowOrigin;
    } cases[] = {
        {"/static/stest/page.htm", "text/html; charset=utf-8", ""},
        {"/static/stest/page.js", "text/javascript", ""},
        {"/static/stest/page.css", "text/css", ""},
        {"/static/stest/data.bin", "application/octet-stream", ""},
        {"/static/stest/fonts/a.ttf", "application/octet-stream", "*"},
        {"/static/stest/fonts/.ttf", "application/octet-stream", ""},
    };
    // An empty allowOrigin means that the field is absent, since HeaderValue returns "" for a
    // missing one. The font a.ttf gets "*", while a file named just ".ttf" in the same folder does
    // not.
    for (const Case& c : cases) {
        std::string head, body;
        Fetch(c.path, "", &head, &body);
        EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << c.path << "\n" << head;
        EXPECT_EQ(HeaderValue(head, "Content-Type"), c.type) << c.path;
        EXPECT_EQ(HeaderValue(head, "Access-Control-Allow-Origin"), c.allowOrigin) << c.path;
        EXPECT_NE(HeaderValue(head, "ETag"), "") << c.path;
    }
    EXPECT_TRUE(service.asked.empty()) << "the service was asked for a compiled-in file";
}

TEST_F(StaticFiles, WholeFilesArriveUnchanged)
{
    REQUIRE_PROGRAM("curl");
    std::string head, body;
    Fetch("/static/stest/data.bin", "", &head, &body);
    EXPECT_EQ(body.size(), big.size());
    // Comparing inside EXPECT_TRUE keeps 200000 binary bytes out of a failure message; the size
    // check before it gives the useful number.
    EXPECT_TRUE(body == big);
    Fetch("/static/stest/empty.txt", "", &head, &body);
    EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << head;
    EXPECT_EQ(body, "");
}

TEST_F(StaticFiles, MatchingETagGives304AndOtherTagsTheFile)
{
    REQUIRE_PROGRAM("curl");
    std::string head, body;
    Fetch("/static/stest/page.js", "", &head, &body);
    std::string etag = HeaderValue(head, "ETag");
    ASSERT_FALSE(etag.empty());
    // The tag goes back exactly as it was received, quotes included. The made-up tag further down
    // must not match, so the whole script is sent again.
    Fetch("/static/stest/page.js", "-H 'If-None-Match: " + etag + "'", &head, &body);
    EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 304"), 0) << head;
    EXPECT_EQ(body, "");
    Fetch("/static/stest/page.js", "-H 'If-None-Match: \"0123456789abcdef0123456789abcdef\"'", &head, &body);
    EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << head;
    EXPECT_EQ(body, SCRIPT);
}

TEST_F(StaticFiles, RangesOfAPlainFile)
{
    REQUIRE_PROGRAM("curl");
    struct Case {
        const char* range;
        const char* status;
        uint64 first;
        uint64 last;
    } cases[] = {
        {"bytes=10-19", "206", 10, 19},
        {"bytes=0-0", "206", 0, 0},
        {"bytes=199990-", "206", 199990, 199999},
        {"bytes=-5", "206", 199995, 199999},
        {"bytes=199000-500000", "206", 199000, 199999},   // a last byte beyond the end is clipped
        {"bytes=-300000", "206", 0, 199999},              // a suffix longer than the file: all of it
    };
    // first and last are inclusive positions. For "bytes=-5" the range starts at 200000 - 5 =
    // 199995 and ends at 199999, and the body has last - first + 1 = 5 bytes.
    for (const Case& c : cases) {
        std::string head, body;
        Fetch("/static/stest/data.bin", std::string("-H 'Range: ") + c.range + "'", &head, &body);
        EXPECT_EQ(head.substr(9, 3), c.status) << c.range << "\n" << head;
        std::string expectRange = "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/200000";
        EXPECT_EQ(HeaderValue(head, "Content-Range"), expectRange) << c.range;
        EXPECT_TRUE(body == big.substr(c.first, c.last - c.first + 1)) << c.range << " got " << body.size();
    }
}

TEST_F(StaticFiles, UnsatisfiableRangeGives416)
{
    REQUIRE_PROGRAM("curl");
    // The last valid position is 199999, so a start at 200000 is already outside. A suffix of zero
    // bytes selects nothing and is refused as well. The Content-Range of a 416 states the size
    // without a range.
    for (const char* range : {"bytes=200000-", "bytes=300000-300010", "bytes=-0"}) {
        std::string head, body;
        Fetch("/static/stest/data.bin", std::string("-H 'Range: ") + range + "'", &head, &body);
        EXPECT_EQ(head.substr(9, 3), "416") << range << "\n" << head;
        EXPECT_EQ(HeaderValue(head, "Content-Range"), "bytes */200000") << range;
    }
}

TEST_F(StaticFiles, GzipStoredFileGoesOutWholeWithItsEncoding)
{
    REQUIRE_PROGRAM("curl");
    // With or without a Range field the answer is 200 with the full stored data, so a range of
    // gzip data is not cut out. As curl does not unpack without --compressed, the body can be
    // compared with gzStyle byte by byte.
    for (const char* extra : {"", "-H 'Range: bytes=2-5'"}) {
        std::string head, body;
        Fetch("/static/stest/page.css", extra, &head, &body);
        EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << extra << "\n" << head;
        EXPECT_EQ(HeaderValue(head, "Content-Encoding"), "gzip") << extra;
        EXPECT_TRUE(body == gzStyle) << extra;
    }
    std::string head, body;
    Fetch("/static/stest/page.css", "--compressed", &head, &body);
    EXPECT_EQ(body, STYLE);
}

TEST_F(StaticFiles, StaticPrefixSelectsWhatComesFromTheProgram)
{
    REQUIRE_PROGRAM("curl");
    std::string head, body;
    // The file is stored as sapp/x.js but is reached with the registered 12345 between the two
    // parts. The same name without it goes to the service, which sees the rest of the path,
    // "/x.js".
    Fetch("/static/sapp/12345/x.js", "", &head, &body);
    EXPECT_EQ(body, "var x = 1;");
    EXPECT_TRUE(service.asked.empty());
    Fetch("/static/sapp/x.js", "", &head, &body);
    EXPECT_EQ(body, "from service");
    ASSERT_EQ(service.asked.size(), 1u);
    EXPECT_EQ(service.asked[0], "/x.js");
    service.asked.clear();
}

TEST_F(StaticFiles, ChromiumLoadsThePageWithScriptAndStyleSheet)
{
    if (!HaveProgram("chromium")) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    std::string profile = MakeTempDir("chromium");
    int status = 0;
    std::string dom = Shell("timeout 90 chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
                            "--disable-component-update --disable-sync --no-first-run --user-data-dir=" +
                                profile + " --virtual-time-budget=5000 --dump-dom '" +
                                server->Url("/static/stest/page.htm") + "' 2>/dev/null",
                            &status);
    Shell("rm -rf " + profile);
    // The dump is the document after loading, so this text can come from the script's write into
    // the out element; the source of the page does not contain it.
    EXPECT_NE(dom.find("script-ran color=rgb(1, 2, 3)"), std::string::npos) << dom;
}
