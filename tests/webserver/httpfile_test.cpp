// The registry is filled at load time from tests/webserver/compiled_files,
// registered under "test/" (scripts and style sheets stored gzip-compressed).
#include "webserver/plugin/httpfile.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/runtime/loop_helpers.h"
#include "webserver/plugin/webserver_message.h"
#include "tests/test_paths.h"

namespace {

// Ends in a slash, so the relative names in the tests can be appended directly.
const std::string SOURCE = std::string(testpaths::Source()) + "/tests/webserver/compiled_files/";

// Returns an empty string both for an empty file and for one that cannot be opened.
std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Output of a shell command whose input is the given bytes.
std::string Filter(const std::string& command, const std::string& input)
{
    // Has to be a writable array, because mkstemp puts the final name in place of the X
    // characters.
    char name[] = "/tmp/ordalis-httpfile-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return "<no temporary file>";
    // The error texts in angle brackets are returned as if they were output, so a failed setup
    // shows up as a mismatch in the comparison that called Filter.
    if (!input.empty() && write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        close(fd);
        unlink(name);
        return "<write failed>";
    }
    close(fd);
    std::string out;
    // popen gives a pipe in one direction only, so the input comes from the file by redirection
    // and the output is read here.
    FILE* p = popen((command + " < " + name).c_str(), "r");
    if (p) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    unlink(name);
    return out;
}

std::string Stored(httpfile* f)
{
    // The length is passed explicitly because gzip data can contain zero bytes, which would end a
    // C string early.
    return std::string(reinterpret_cast<const char*>(f->data()), f->length());
}

TEST(httpfile, CompiledFolderIsRegistered)
{
    std::vector<std::string> paths;
    for (httpfile* f = httpfile::first(); f; f = httpfile::next(f->GetPath())) {
        // The registry may also hold files from outside the test folder, so only paths that begin
        // with "test/" are collected.
        if (std::string(f->GetPath()).rfind("test/", 0) == 0) paths.push_back(f->GetPath());
    }
    // The order is checked too: byte order, in which upper case sorts before lower case, so
    // DATA.JSON and README come before app/.
    std::vector<std::string> expect = {"test/DATA.JSON",      "test/README",       "test/app/empty.js",
                                       "test/app/main.js",    "test/app/style.css", "test/empty.txt",
                                       "test/fonts/sample.woff2", "test/start.htm"};
    EXPECT_EQ(paths, expect);
}

TEST(httpfile, StoredBytesETagsAndCompression)
{
    if (system("md5sum --version >/dev/null 2>&1") != 0 || system("gzip --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "md5sum or gzip is not installed";
    }
    struct Case {
        const char* file;
        bool gzip;
        uint16 type;
    } cases[] = {
        {"start.htm", false, WSP_RESPONSE_HTML},
        {"app/main.js", true, WSP_RESPONSE_JAVASCRIPT},
        {"app/style.css", true, WSP_RESPONSE_CSS},
        {"app/empty.js", true, WSP_RESPONSE_JAVASCRIPT},
        {"fonts/sample.woff2", false, WSP_RESPONSE_WOFF},
        {"empty.txt", false, WSP_RESPONSE_TEXT},
        {"README", false, WSP_RESPONSE_TEXT},
        {"DATA.JSON", false, WSP_RESPONSE_TEXT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        httpfile* f = httpfile::find(("test/" + std::string(c.file)).c_str());
        // Stops the test instead of going on, as f is dereferenced below.
        ASSERT_NE(f, nullptr);
        std::string original = ReadFile(SOURCE + c.file);
        std::string stored = Stored(f);
        EXPECT_EQ(f->IsGzipStored(), c.gzip);
        EXPECT_EQ(f->GetResponseType(), c.type);
        // The entity tag is the MD5 of the bytes as stored, as md5sum sees them.
        EXPECT_EQ(Filter("md5sum", stored).substr(0, 32), f->GetETag());
        if (c.gzip) {
            EXPECT_EQ((f->GetFlags() & HTTPFILE_FLAG_GZIP), HTTPFILE_FLAG_GZIP);
            EXPECT_EQ(Filter("gzip -dc", stored), original);
            // Small files are left out because the gzip header and trailer can outweigh the
            // saving: app/empty.js grows from 0 bytes to a complete gzip stream.
            if (original.size() > 1000) {
                EXPECT_LT(stored.size(), original.size() / 2);
            }
        }
        else {
            EXPECT_EQ(stored, original);
        }
    }
    EXPECT_STREQ(httpfile::find("test/empty.txt")->GetETag(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(httpfile, Lookup)
{
    httpfile* start = httpfile::find("test/start.htm");
    ASSERT_NE(start, nullptr);
    // find ignores everything from the question mark on, even when nothing follows it. The rest
    // must match in full, so a shortened name, a longer one or an added slash finds nothing.
    EXPECT_EQ(httpfile::find("test/start.htm?lang=de&v=1"), start);
    EXPECT_EQ(httpfile::find("test/start.htm?"), start);
    EXPECT_EQ(httpfile::find("test/start"), nullptr);
    EXPECT_EQ(httpfile::find("test/start.html"), nullptr);
    EXPECT_EQ(httpfile::find("test/start.htm/"), nullptr);
    EXPECT_EQ(httpfile::find(nullptr), nullptr);
    // This needs start.htm to be the last file of the whole registry, not just of the test folder.
    // A "unit/" file left behind by another test would break it.
    EXPECT_EQ(httpfile::next("test/start.htm"), nullptr);
}

TEST(httpfile, ExtensionTable)
{
    // Only the text after the last dot of the file name counts, in exact case: "a.b.svg" is looked
    // up as svg, while the dot in "dir.d/file" belongs to the folder. Each row without a match
    // expects 269 and known false.
    struct Case {
        const char* path;
        uint16 type;
        bool known;
    } cases[] = {
        {"start.htm", 274, true},          {"a.html", 274, true},       {"f.woff2", 276, true},
        {"f.woff", 276, true},             {"x.js", 272, true},         {"x.mjs", 289, true},
        {"d.json", 273, true},             {"c.css", 271, true},        {"a.opus-nb", 286, true},
        {"a.g711u", 277, true},            {"p.mobileconfig", 284, true}, {"m.appcache", 285, true},
        {"model.tflite", 291, true},       {"a.b.svg", 275, true},      {"noext", 269, false},
        {"UPPER.HTM", 269, false},         {"dir.d/file", 269, false},  {"trailing.", 269, false},
        {"x.unknown", 269, false},
    };
    for (const Case& c : cases) {
        // Left unset on purpose of the check below: ResponseTypeOf has to write it for unknown
        // extensions as well.
        bool known;
        EXPECT_EQ(httpfile::ResponseTypeOf(c.path, &known), c.type) << c.path;
        EXPECT_EQ(known, c.known) << c.path;
    }
}

TEST(httpfile, LaterRegistrationWins)
{
    static const uint8 first[] = "first";
    static const uint8 second[] = "second";
    // Must exist before the files are constructed, since the warnings are logged by their
    // constructors.
    LogCapture log;
    {
        // The length of 5 leaves out the terminating zero of the array.
        httpfile a("unit/dup.txt", 0, 0, first, 5);
        EXPECT_EQ(httpfile::find("unit/dup.txt"), &a);
        {
            // While both objects exist, the path leads to b. The inner scope destroys b first, and
            // a does not come back in its place.
            httpfile b("unit/dup.txt", 1024, 0, second, 6);
            EXPECT_TRUE(log.Has("WARNING: HTTPFile::HTTPFile(): re-registering \"unit/dup.txt\""));
            EXPECT_EQ(httpfile::find("unit/dup.txt"), &b);
            EXPECT_EQ(b.GetValue(), 1024);
        }
        // The served one is gone; the older one was taken out before.
        EXPECT_EQ(httpfile::find("unit/dup.txt"), nullptr);
    }
    // The destructor of a has now run for a file that was no longer registered, and the path is
    // still free.
    EXPECT_EQ(httpfile::find("unit/dup.txt"), nullptr);

    // A name without an extension is accepted with a warning and served as text.
    httpfile c("unit/noext", 0, 0, first, 5);
    EXPECT_TRUE(log.Has("WARNING: Unkown file type for static file unit/noext - using text"));
    // The registered test folder is untouched.
    EXPECT_NE(httpfile::find("test/start.htm"), nullptr);
}

}  // namespace
