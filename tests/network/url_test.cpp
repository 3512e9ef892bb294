#include "network/url.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// nullptr stands for an absent range.
struct Expect {
    const char* text;
    const char* scheme;
    const char* slashes;
    const char* user;
    const char* password;
    const char* ipLiteral;
    const char* hostName;
    const char* port;
    const char* path;
    const char* file;
    const char* fragment;
    const char* query;
    const char* params;
};

std::string Show(const UrlRange& r)
{
    return r.Present() ? "\"" + std::string(r.begin, r.Length()) + "\"" : "<absent>";
}

std::string Show(const char* s) { return s ? "\"" + std::string(s) + "\"" : "<absent>"; }

const Expect kCases[] = {
    // text                                   scheme  slashes user   pwd    literal    name   port    path     file     frag    query       params
    {"http://us@h1:8080/a/b;p=1?q=2#frag",    "http", "//",   "us",  nullptr, nullptr, "h1",  "8080", "/a/",   "b;p=1", "frag", "q=2#frag", "p=1?q=2"},
    {"http://us:pw@h1:8080/a/b;p=1?q=2#frag", "http", "//",   "us",  "pw",   nullptr,  "h1",  "8080", "/a/",   "b;p=1", "frag", "q=2#frag", "p=1?q=2"},
    {"http://1.2.3.4:8080/x",                 "http", "//",   nullptr, nullptr, "1.2.3.4", nullptr, "8080", "/", "x",   nullptr, nullptr,   nullptr},
    {"https://[::1]:443/p",                   "https", "//",  nullptr, nullptr, "[::1]", nullptr, "443", "/",     "p",     nullptr, nullptr,   nullptr},
    {"http://u@[::1]/",                       "http", "//",   "u",   nullptr, "[::1]",  nullptr, nullptr, "/",    "",      nullptr, nullptr,   nullptr},
    {"http://1.2.3.4?q",                      "http", "//",   nullptr, nullptr, nullptr, "1.2.3.4", nullptr, nullptr, nullptr, nullptr, "q",   nullptr},
    {"http://h:",                             "http", "//",   nullptr, nullptr, nullptr, "h:",  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"http://h:1x/",                          "http", "//",   nullptr, nullptr, nullptr, "h",   "1x",   "/",     "",      nullptr, nullptr,   nullptr},
    {"http://[::1]x/",                        "http", "//",   nullptr, nullptr, "[::1]x", nullptr, nullptr, "/",  "",      nullptr, nullptr,   nullptr},
    // The user information ends at the last '@', so a user name may hold one.
    {"http://a@b@c/",                         "http", "//",   "a@b", nullptr, nullptr,  "c",   nullptr, "/",     "",      nullptr, nullptr,   nullptr},
    {"http://a@b@/",                          "http", "//",   "a",   nullptr, nullptr,  "b@",  nullptr, "/",     "",      nullptr, nullptr,   nullptr},
    {"http://u@/",                            "http", "//",   nullptr, nullptr, nullptr, "u@",  nullptr, "/",    "",      nullptr, nullptr,   nullptr},
    {"http://@h/",                            "http", "//",   "",    nullptr, nullptr,  "h",   nullptr, "/",     "",      nullptr, nullptr,   nullptr},
    {"http://u:@h",                           "http", "//",   "u",   "",     nullptr,   "h",   nullptr, nullptr, nullptr, nullptr, nullptr,   nullptr},
    {"sip:a@h",                               "sip",  nullptr, "a",  nullptr, nullptr,  "h",   nullptr, nullptr, nullptr, nullptr, nullptr,   nullptr},
    {"h:80",                                  "h",    nullptr, nullptr, nullptr, "80",  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"/abs/path?q",                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "/abs/", "path", nullptr, "q",   nullptr},
    {".",                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ".",   nullptr, nullptr,  nullptr},
    {"ab/cd/ef",                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "/cd/", "ef",   nullptr, nullptr,  nullptr},
    {"file#x",                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "file", "x",   nullptr,  nullptr},
    {"http://h/a?x=/y",                       "http", "//",   nullptr, nullptr, nullptr, "h",   nullptr, "/",     "a",     nullptr, "x=/y",    nullptr},
    {"http://h?q",                            "http", "//",   nullptr, nullptr, nullptr, "h",   nullptr, nullptr, nullptr, nullptr, "q",       nullptr},
    {"http://?q",                             "http", "//",   nullptr, nullptr, nullptr, "",    nullptr, nullptr, nullptr, nullptr, "q",       nullptr},
    {"http://h/a;?x",                         "http", "//",   nullptr, nullptr, nullptr, "h",   nullptr, "/",     "a;",    nullptr, "x",       "?x"},
    {"http://h/a;",                           "http", "//",   nullptr, nullptr, nullptr, "h",   nullptr, "/",     "a;",    nullptr, nullptr,   ""},
    {"file:///etc/hosts",                     "file", "//",   nullptr, nullptr, nullptr, nullptr, nullptr, "/etc/", "hosts", nullptr, nullptr, nullptr},
    {"http:/h/x",                             "http", "/",    nullptr, nullptr, nullptr, "h",   nullptr, "/",     "x",     nullptr, nullptr,   nullptr},
    // Params right after the host; a later '/' ends them and starts the path.
    {"sip:a@h;transport=tcp",                 "sip",  nullptr, "a",  nullptr, nullptr,  "h",   nullptr, nullptr, nullptr, nullptr, nullptr,   "transport=tcp"},
    {"sip:h;x=1/p/q",                         "sip",  nullptr, nullptr, nullptr, nullptr, "h", nullptr, "/p/",   "q",     nullptr, nullptr,   "x=1"},
};

TEST(UrlParser, TableOfCases)
{
    for (const Expect& e : kCases) {
        SCOPED_TRACE(e.text);
        UrlParser u;
        ASSERT_TRUE(u.Parse(e.text));
        EXPECT_EQ(Show(u.scheme), Show(e.scheme)) << "scheme";
        EXPECT_EQ(Show(u.slashes), Show(e.slashes)) << "slashes";
        EXPECT_EQ(Show(u.user), Show(e.user)) << "user";
        EXPECT_EQ(Show(u.password), Show(e.password)) << "password";
        EXPECT_EQ(Show(u.ipLiteral), Show(e.ipLiteral)) << "ipLiteral";
        EXPECT_EQ(Show(u.hostName), Show(e.hostName)) << "hostName";
        EXPECT_EQ(Show(u.port), Show(e.port)) << "port";
        EXPECT_EQ(Show(u.path), Show(e.path)) << "path";
        EXPECT_EQ(Show(u.file), Show(e.file)) << "file";
        EXPECT_EQ(Show(u.fragment), Show(e.fragment)) << "fragment";
        EXPECT_EQ(Show(u.query), Show(e.query)) << "query";
        EXPECT_EQ(Show(u.params), Show(e.params)) << "params";
    }
}

TEST(UrlParser, RangesPointIntoTheText)
{
    const char* text = "http://u:p@h:1/d/f";
    UrlParser u;
    ASSERT_TRUE(u.Parse(text));
    EXPECT_EQ(u.password.begin, text + 9);
    EXPECT_EQ(u.password.end, text + 10);
    EXPECT_EQ(u.file.end, text + std::strlen(text));
}

TEST(UrlParser, RefusedTexts)
{
    UrlParser u;
    ASSERT_TRUE(u.Parse("http://h/x"));
    const char* host = u.hostName.begin;

    // Null and empty texts leave the last result alone.
    EXPECT_FALSE(u.Parse(nullptr));
    EXPECT_FALSE(u.Parse(""));
    EXPECT_EQ(u.hostName.begin, host);

    // A scheme with nothing after it clears everything.
    EXPECT_FALSE(u.Parse("http:"));
    for (const UrlRange* r : {&u.scheme, &u.slashes, &u.user, &u.password, &u.ipLiteral, &u.hostName,
                              &u.port, &u.path, &u.file, &u.fragment, &u.query, &u.params}) {
        EXPECT_FALSE(r->Present());
    }
}

struct ComposeCase {
    const char* text;
    unsigned bits;
    size_t size;
    const char* out;
};

const ComposeCase kCompose[] = {
    {"http://h/a/b?x=1", URL_REQUEST_RESOURCE, 100, "/a/b?x=1"},
    {"http://u:pw@h:8/abc/def?xyz", 0x03F, 100, "http://u:pw@h:8"},
    {"http://u:pw@h:8/abc/def?xyz", 0x03F, 5, "http"},
    {"http://u:pw@h:8/abc/def?xyz", 0x03F, 1, ""},
    {"http://u:@h/", 0x014, 100, "u@h"},
    {"http://u:@h/", 0x018, 100, "@h"},
    {"http://u:@h/", 0x01C, 100, "u:@h"},
    {"http://[::1]:443/p", URL_HOST | URL_PORT, 100, "[::1]:443"},
    {"http://h:8/p", URL_PORT, 100, "8"},
    {"sip:a@h;transport=tcp", 0x03F | URL_PARAMS, 100, "sip:a@h;transport=tcp"},
    {"sip:a@h;transport=tcp", URL_PARAMS, 100, "transport=tcp"},
    {"http://h/a?x=1#f", URL_QUERY, 100, "x=1#f"},
    {"http://h/a?x=1#f", URL_FRAGMENT, 100, "f"},
    // A request target never carries the fragment, nor repeats the params.
    {"http://h/a?x=1#f", URL_REQUEST_RESOURCE, 100, "/a?x=1"},
    {"http://h/a/b;p=1?q=2#frag", URL_REQUEST_RESOURCE, 100, "/a/b;p=1?q=2"},
    {"http://h/a#f", URL_REQUEST_RESOURCE, 100, "/a"},
    {"http://h/a#f?x", URL_REQUEST_RESOURCE, 100, "/a"},
    {"http://h/a#x/b?y", URL_REQUEST_RESOURCE, 100, "/a"},
    {"http://h/a/b?x=1", URL_PATH | URL_FILE, 100, "/a/b"},
    {"http://h?q", URL_REQUEST_RESOURCE, 100, "?q"},
};

TEST(UrlParser, Compose)
{
    for (const ComposeCase& c : kCompose) {
        SCOPED_TRACE(std::string(c.text) + " bits " + std::to_string(c.bits));
        UrlParser u;
        ASSERT_TRUE(u.Parse(c.text));
        std::vector<char> out(c.size + 8, 'X');
        char* end = u.Compose(out.data(), c.size, c.bits);
        EXPECT_STREQ(out.data(), c.out);
        EXPECT_EQ(end, out.data() + std::strlen(c.out));
        EXPECT_EQ(out[c.size], 'X') << "wrote past size";
    }
}

// Host, port and user information of ordinary URLs agree with an
// independent parser.
TEST(UrlParser, AgreesWithPythonOnOrdinaryUrls)
{
    const char* urls[] = {
        "http://example.com/",
        "https://example.com:8443/path/to/x.html?a=1&b=2#top",
        "http://user:secret@pbx.example.org:5060/api",
        "https://user@pbx.example.org/",
        "http://alice%40corp:pa%3Ass@host.example/",
        "wss://10.0.0.1:4433/ws",
        "http://192.168.1.20/",
        "https://[2001:db8::5]:8443/x",
        "http://[fe80::1]/",
        "ftp://anonymous:@files.example.net:21/pub/",
        "http://a@b@c.example/",
        "http://host.example?q=1",
        "http://host.example#frag",
        "https://x.y.z:1/",
        "http://u:p@[::1]:80/a;b?c#d",
    };
    std::string script =
        "import sys, urllib.parse\n"
        "for line in sys.stdin.read().split('\\n'):\n"
        "    if not line: continue\n"
        "    u = urllib.parse.urlsplit(line)\n"
        "    print('%s|%s|%s|%s' % (u.hostname or '', u.port or '', u.username or '', u.password or ''))\n";
    std::string input;
    for (const char* u : urls) input += std::string(u) + "\n";

    char inName[] = "/tmp/ordalis_url_in_XXXXXX";
    char pyName[] = "/tmp/ordalis_url_py_XXXXXX";
    int fi = mkstemp(inName);
    int fp = mkstemp(pyName);
    ASSERT_GE(fi, 0);
    ASSERT_GE(fp, 0);
    ASSERT_EQ(write(fi, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ASSERT_EQ(write(fp, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    close(fi);
    close(fp);
    std::string cmd = std::string("python3 ") + pyName + " < " + inName + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) output += buf;
    int rc = pclose(p);
    unlink(inName);
    unlink(pyName);
    if (rc != 0 || output.empty()) GTEST_SKIP() << "python3 is not available to compare with";

    std::istringstream lines(output);
    for (const char* text : urls) {
        SCOPED_TRACE(text);
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        UrlParser u;
        ASSERT_TRUE(u.Parse(text));
        std::string host(u.Host().begin, u.Host().Length());
        if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
        for (char& c : host) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        std::string ours = host + "|" + std::string(u.port.begin, u.port.Length()) + "|" +
                           std::string(u.user.begin, u.user.Length()) + "|" +
                           std::string(u.password.begin, u.password.Length());
        EXPECT_EQ(ours, line);
    }
}

} // namespace
