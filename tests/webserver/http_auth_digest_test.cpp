#include "webserver/plugin/http_auth_digest.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "network/http_parser.h"
#include "network/http_status.h"
#include "runtime/time_helpers.h"

namespace {

const char RFC_HEADER[] =
    "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
    "uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
    "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

bool IsLowerHex32(const char* s)
{
    if (strlen(s) != 32) return false;
    for (const char* p = s; *p; p++) {
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
    }
    return true;
}

// Authorization values made by Python's urllib digest handler for one
// challenge: one per request, with nonce counts 1, 2, ...
std::vector<std::string> PythonAuthorizations(const char* realm, const char* nonce, const char* opaque,
                                              const char* user, const char* password, const char* method,
                                              const char* target, int count)
{
    std::string script =
        "import sys, urllib.request\n"
        "realm, nonce, opaque, user, pw, method, url, n = sys.argv[1:]\n"
        "mgr = urllib.request.HTTPPasswordMgr(); mgr.add_password(realm, url, user, pw)\n"
        "h = urllib.request.HTTPDigestAuthHandler(mgr)\n"
        "req = urllib.request.Request(url, method=method)\n"
        "chal = {'realm': realm, 'nonce': nonce, 'qop': 'auth', 'opaque': opaque}\n"
        "for i in range(int(n)): print('Digest ' + h.get_authorization(req, chal))\n";
    std::string cmd = "python3 -c \"" + script + "\" '" + realm + "' '" + nonce + "' '" + opaque + "' '" + user +
                      "' '" + password + "' " + method + " 'http://127.0.0.1" + target + "' " +
                      std::to_string(count) + " 2>&1";
    std::vector<std::string> lines;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return lines;
    char buf[2048];
    while (fgets(buf, sizeof buf, p)) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        lines.push_back(line);
    }
    pclose(p);
    return lines;
}

bool HavePython()
{
    static int have = system("python3 -c 'import urllib.request' >/dev/null 2>&1") == 0 ? 1 : 0;
    return have == 1;
}

TEST(HTTPAuthDigest, Rfc2617Computation)
{
    char out[33];
    HTTPAuthDigest::ComputeResponse("Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                                    "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", out);
    EXPECT_STREQ(out, "6629fae49393a05397450978507c4ef1");

    // The RFC's header parses as credentials, read from a request.
    std::string request = std::string("GET /dir/index.html HTTP/1.1\r\nHost: host.com\r\nAuthorization: ") +
                          RFC_HEADER + "\r\n\r\n";
    HTTPLib::HTTPParser parser;
    parser.ParseData(request.data(), request.size());
    ASSERT_EQ(parser.parseResult, HTTPLib::HTTP_PARSE_COMPLETE);
    HTTPDigestHost host("host.com");
    HTTPAuthDigest digest;
    digest.SetHost(&host);
    EXPECT_TRUE(digest.ParseAuthorization(&parser));
    EXPECT_STREQ(digest.GetUserName(), "Mufasa");
    // The host never issued that nonce: nothing to verify against, and the
    // next challenge says so.
    EXPECT_FALSE(digest.Verify("Mufasa", "Circle Of Life", "/dir/index.html", "testrealm@host.com"));
    const char* nonce;
    bool stale;
    digest.GetNonce(&nonce, &stale);
    EXPECT_TRUE(stale);
    EXPECT_TRUE(IsLowerHex32(nonce));
}

TEST(HTTPAuthDigest, ParseAuthorization)
{
    struct Case {
        const char* value;
        bool credentials;
        const char* user;
    } cases[] = {
        {RFC_HEADER, true, "Mufasa"},
        {"digest username=u,realm=r,nonce=n,uri=/,qop=auth,nc=1,cnonce=c,response=x", true, "u"},
        {"Digest   username = \"a b\" ,  realm=\"r, with comma\", nonce=n, uri=\"/x?y=1,2\", qop=auth, nc=1, "
         "cnonce=c, response=x",
         true, "a b"},
        {"Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/\", qop=auth, nc=1, cnonce=\"c\"", false, nullptr},
        {"Digest username=\"u\", realm=\"r\", uri=\"/\", qop=auth, nc=1, cnonce=\"c\", response=\"x\"", false, nullptr},
        {"Basic dXNlcjpwYXNz", false, nullptr},
        {"DigestX username=u", false, nullptr},
        {"Dig", false, nullptr},
        {"", false, nullptr},
        {"Digest", false, nullptr},
        {"Digest username=\"unterminated, realm=r", false, nullptr},
        {"Digest =,=,==\"\",", false, nullptr},
    };
    for (const Case& c : cases) {
        HTTPAuthDigest digest;
        EXPECT_EQ(digest.ParseAuthorization(c.value, HTTP_METHOD_GET), c.credentials) << c.value;
        if (c.user) {
            EXPECT_STREQ(digest.GetUserName(), c.user) << c.value;
        }
    }
    HTTPAuthDigest digest;
    EXPECT_FALSE(digest.ParseAuthorization(static_cast<const char*>(nullptr), HTTP_METHOD_GET));
    HTTPLib::HTTPParser noField;
    const char request[] = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    noField.ParseData(request, sizeof request - 1);
    EXPECT_FALSE(digest.ParseAuthorization(&noField));
}

class DigestLogin : public ::testing::Test {
protected:
    HTTPDigestHostManager manager;
    HTTPDigestHost* host = nullptr;
    HTTPAuthDigest digest;

    void SetUp() override
    {
        if (!HavePython()) GTEST_SKIP() << "python3 with urllib is not installed";
        host = new HTTPDigestHost("127.0.0.1:10008");
        manager.AddHost(host);
        digest.SetHost(host);
    }

    // The challenge as the server would send it.
    std::string Challenge(bool* stale)
    {
        const char* nonce;
        digest.GetNonce(&nonce, stale);
        return nonce;
    }

    bool Request(const std::string& authorization, const char* target = "/app/x?y=1", int method = HTTP_METHOD_GET,
                 const char* password = "pass")
    {
        EXPECT_TRUE(digest.ParseAuthorization(authorization.c_str(), method));
        return digest.Verify("user", password, target);
    }
};

TEST_F(DigestLogin, PythonClientLogsInAndReplayIsStale)
{
    bool stale;
    std::string nonce = Challenge(&stale);
    EXPECT_FALSE(stale);
    EXPECT_TRUE(IsLowerHex32(nonce.c_str()));
    std::vector<std::string> auth = PythonAuthorizations(HTTP_DIGEST_REALM, nonce.c_str(), digest.GetOpaque(), "user",
                                                         "pass", "GET", "/app/x?y=1", 3);
    ASSERT_EQ(auth.size(), 3u);

    // nc 1 and 2 pass in turn; the same nonce stays current.
    EXPECT_TRUE(Request(auth[0]));
    EXPECT_TRUE(Request(auth[1]));
    EXPECT_EQ(Challenge(&stale), nonce);
    EXPECT_FALSE(stale);

    // Replaying nc 2 burns the nonce: the challenge is stale with a new nonce.
    EXPECT_FALSE(Request(auth[1]));
    std::string fresh = Challenge(&stale);
    EXPECT_TRUE(stale);
    EXPECT_NE(fresh, nonce);
    // nc 3 of the burnt nonce is refused as well.
    EXPECT_FALSE(Request(auth[2]));
    Challenge(&stale);
    EXPECT_TRUE(stale);
}

TEST_F(DigestLogin, WrongPasswordKeepsTheNonce)
{
    bool stale;
    std::string nonce = Challenge(&stale);
    std::vector<std::string> auth = PythonAuthorizations(HTTP_DIGEST_REALM, nonce.c_str(), digest.GetOpaque(), "user",
                                                         "wrong", "GET", "/app/x?y=1", 1);
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_FALSE(Request(auth[0]));
    EXPECT_EQ(Challenge(&stale), nonce);
    EXPECT_FALSE(stale);
}

TEST_F(DigestLogin, CredentialsBindRealmTargetAndMethod)
{
    bool stale;
    std::string nonce = Challenge(&stale);
    struct Case {
        const char* name;
        const char* realm;
        const char* signedTarget;
        const char* method;
        const char* target;
        int requestMethod;
        bool ok;
    } cases[] = {
        {"matching", HTTP_DIGEST_REALM, "/app/x?y=1", "PUT", "/app/x?y=1", HTTP_METHOD_PUT, true},
        {"other realm", "Other", "/app/x?y=1", "PUT", "/app/x?y=1", HTTP_METHOD_PUT, false},
        {"other resource", HTTP_DIGEST_REALM, "/app/other", "PUT", "/app/x?y=1", HTTP_METHOD_PUT, false},
        {"other method", HTTP_DIGEST_REALM, "/app/x?y=1", "GET", "/app/x?y=1", HTTP_METHOD_PUT, false},
    };
    // Each case signs with the next nonce count, so only the check decides.
    int nc = 1;
    for (const Case& c : cases) {
        std::vector<std::string> auth = PythonAuthorizations(c.realm, nonce.c_str(), digest.GetOpaque(), "user", "pass",
                                                             c.method, c.signedTarget, nc);
        ASSERT_EQ(auth.size(), static_cast<size_t>(nc)) << c.name;
        EXPECT_EQ(Request(auth.back(), c.target, c.requestMethod), c.ok) << c.name;
        if (c.ok) nc++;
        EXPECT_EQ(Challenge(&stale), nonce) << c.name;
    }
}

TEST(HTTPDigestHostManager, PurgeDropsOldNoncesAndIdleHosts)
{
    HTTPDigestHostManager manager;
    HTTPDigestHost* a = new HTTPDigestHost("a.test");
    HTTPDigestHost* b = new HTTPDigestHost("b.test");
    manager.AddHost(a);
    manager.AddHost(b);
    EXPECT_EQ(manager.FindHost("a.test"), a);
    EXPECT_EQ(manager.FindHost("b.test"), b);
    EXPECT_EQ(manager.FindHost("c.test"), nullptr);
    EXPECT_EQ(manager.FindHost(nullptr), nullptr);
    EXPECT_STRNE(a->GetOpaque(), b->GetOpaque());
    EXPECT_TRUE(IsLowerHex32(a->GetOpaque()));

    HTTPAuthDigest digest;
    digest.SetHost(a);
    const char* nonce;
    bool stale;
    digest.GetNonce(&nonce, &stale);
    std::string old = nonce;
    HTTPDigestNonce* n = a->FindNonce(old.c_str());
    ASSERT_NE(n, nullptr);

    int64 now = time_ms_now() / 1000;
    manager.Purge(now + HTTP_DIGEST_NONCE_LIFETIME);
    EXPECT_EQ(a->FindNonce(old.c_str()), n);
    // b had no nonce and no connection: gone.
    EXPECT_EQ(manager.FindHost("b.test"), nullptr);

    // More than 240 s later the nonce is gone; a's connection keeps the host.
    manager.Purge(now + 2 * HTTP_DIGEST_NONCE_LIFETIME + 1);
    EXPECT_EQ(a->FindNonce(old.c_str()), nullptr);
    EXPECT_EQ(manager.FindHost("a.test"), a);

    // The client comes back with the old nonce: stale, and a new one.
    std::string auth = "Digest username=\"u\", realm=\"Velmora\", nonce=\"" + old +
                       "\", uri=\"/\", qop=auth, nc=00000002, cnonce=\"c\", response=\"x\"";
    EXPECT_TRUE(digest.ParseAuthorization(auth.c_str(), HTTP_METHOD_GET));
    EXPECT_FALSE(digest.Verify("u", "p", "/"));
    digest.GetNonce(&nonce, &stale);
    EXPECT_TRUE(stale);
    EXPECT_NE(old, nonce);

    // Without a connection and with expired nonces the host goes too.
    digest.SetHost(nullptr);
    manager.Purge(now + 10 * HTTP_DIGEST_NONCE_LIFETIME);
    EXPECT_EQ(manager.FindHost("a.test"), nullptr);
}

TEST(HTTPAuthDigest, NoncesAreRandom)
{
    HTTPDigestHost host("h");
    HTTPAuthDigest d1, d2;
    d1.SetHost(&host);
    d2.SetHost(&host);
    const char* n1;
    const char* n2;
    bool stale;
    d1.GetNonce(&n1, &stale);
    d2.GetNonce(&n2, &stale);
    EXPECT_TRUE(IsLowerHex32(n1));
    EXPECT_STRNE(n1, n2);
    EXPECT_EQ(host.FindNonce(n1)->nonceCount, 0u);
    // Both connections use their own nonce; deleting one's leaves the other.
    delete host.FindNonce(n1);
    d1.GetNonce(&n1, &stale);
    EXPECT_FALSE(stale);
    EXPECT_NE(host.FindNonce(n2), nullptr);
}

// What an origin behind the program's proxy may not challenge in, nor be
// sent a login of: the program's own realms, however a browser reads them
// from a field (the realm parameter anywhere, any letter case, blanks
// around "=", quoted with escapes or not, one of several); other realms,
// and logins with no realm (a token, Basic), are the origin's own.
TEST(OwnRealms, AFieldNamingOneOfTheProgramsRealmsIsKnownInEveryForm)
{
    const struct {
        const char* value;
        bool own;
    } rows[] = {
        { "Digest realm=\"Velmora\", qop=\"auth\", nonce=\"1\"", true },
        { "Basic realm=\"Velmora\"", true },
        { "Basic realm=Velmora", true },
        { "Digest nonce=\"1\", realm=\"Velmora pages\"", true },
        { "Digest realm=\"Velmora log 0123456789abcdef\"", true },
        { "Digest qop=\"auth\", REALM = \"Vel\\mora\"", true },
        { "Digest realm=\" velmora \"", true },
        { "Digest realm=\"the PBX\", Basic realm=\"VELMORA\"", true },
        { "Digest username=\"log\", realm=\"Velmora\", nonce=\"1\", uri=\"/x\", response=\"0\"", true },
        { "Digest realm=\"the PBX\", qop=\"auth\"", false },
        { "Digest realm=\"Velmoras\"", false },
        { "Digest realm=\"My Velmora\"", false },
        // Readers differ on where a quoted value ends: the realm's words
        // anywhere are taken as naming it.
        { "Digest opaque=\"realm=Velmora\", realm=\"x\"", true },
        { "Digest opaque=\"realm=Velmoras\", realm=\"x\"", false },
        { "Basic bG9nOnNlY3JldA==", false },
        { "Bearer abc.def", false },
        { "", false },
        { "realm=", false },
        { "Digest realm=\"Velmora", true },
        // As chromium reads them: blanks it trims from an unquoted value,
        // a byte beyond ASCII after the name, the realm after a long value.
        { "Basic realm=\tVelmora\t", true },
        { "Basic realm=\"Velmora\xa0\"", true },
        { "Basic realm=\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\", "
          "realm=\"Velmora\"",
          true },
        // Chromium takes neither single quotes as quoting nor realm* at all:
        // these realms are "'Velmora'" and none, the PBX's own.
        { "Basic realm='Velmora'", false },
        { "Basic realm*=UTF-8''Velmora", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(NamesOwnRealm(row.value, strlen(row.value)), row.own);
    }
}

// A browser's reader of a challenge quotes from any double quote in a
// parameter, not only one that starts its value: the commas up to the next
// quote are inside it. Read so, each of these names the program's realm
// (chromium prompts for "Velmora" at the program's origin on the first).
TEST(OwnRealms, AQuoteInsideAnUnquotedValueHidesNoRealm)
{
    for (const char* value : {
             "Basic a=x\"y, b=\"z, realm=\"Velmora\"",
             "Digest nonce=\"1\", a=x\"y, b=\"z, realm=\"Velmora\", qop=\"auth\"",
             "Basic a=x\"y, b=\"z, realm=\"Velmora pages\"",
         }) {
        SCOPED_TRACE(value);
        EXPECT_TRUE(NamesOwnRealm(value, strlen(value)));
    }
}

}  // namespace
