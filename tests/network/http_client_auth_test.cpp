// Scheme choice, Basic and Digest answers; the Digest computation is checked
// against the worked example of RFC 2617 (section 3.5).
#include "network/http_client_auth.h"

#include <gtest/gtest.h>

#include <string>

TEST(HttpClientAuth, SchemesAreRecognisedIgnoringCase)
{
    struct Case {
        const char* value;
        unsigned scheme;
    };
    const Case cases[] = {
        {"NTLM", HTTP_AUTH_NTLM},       {"ntlm TlRMTVNTUAAC", HTTP_AUTH_NTLM}, {"Digest realm=\"x\"", HTTP_AUTH_DIGEST},
        {"DIGEST realm=x", HTTP_AUTH_DIGEST}, {"basic realm=\"x\"", HTTP_AUTH_BASIC}, {"  Basic", HTTP_AUTH_BASIC},
        {"Bearer realm=x", 0},          {"Basically", 0},                      {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(HTTPClientAuth::OfferedScheme(c.value), c.scheme) << c.value;
    EXPECT_EQ(HTTPClientAuth::OfferedScheme(nullptr), 0u);

    unsigned all = HTTP_AUTH_NTLM | HTTP_AUTH_DIGEST | HTTP_AUTH_BASIC;
    EXPECT_EQ(HTTPClientAuth::ChooseScheme(HTTP_AUTH_DIGEST | HTTP_AUTH_BASIC, all), HTTP_AUTH_DIGEST);
    EXPECT_EQ(HTTPClientAuth::ChooseScheme(HTTP_AUTH_DIGEST | HTTP_AUTH_BASIC, HTTP_AUTH_BASIC), HTTP_AUTH_BASIC);
    EXPECT_EQ(HTTPClientAuth::ChooseScheme(all, all), HTTP_AUTH_NTLM);
    EXPECT_EQ(HTTPClientAuth::ChooseScheme(HTTP_AUTH_NTLM, HTTP_AUTH_BASIC), 0u);
}

TEST(HttpClientAuth, BasicCredentials)
{
    EXPECT_EQ(HTTPClientAuth::BasicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    std::string longUser(2000, 'a');
    std::string cut = HTTPClientAuth::BasicAuthorization(longUser.c_str(), "pw");
    EXPECT_EQ(cut.size(), 6u + 4u * 341u);   // 1023 bytes before encoding
}

TEST(HttpClientAuth, DigestWorkedExample)
{
    HTTPClientAuth a;
    ASSERT_TRUE(a.ReadDigestChallenge("Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                                      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                                      "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""));
    EXPECT_EQ(a.realm, "testrealm@host.com");
    EXPECT_EQ(a.qop, "auth,auth-int");
    std::string v = a.DigestAuthorization("Mufasa", "Circle Of Life", "GET", "/dir/index.html", "0a4f113b");
    EXPECT_EQ(v, "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                 "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", cnonce=\"0a4f113b\", "
                 "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", "
                 "qop=auth, nc=00000001");
    // The next request of the connection counts on.
    EXPECT_NE(a.DigestAuthorization("Mufasa", "Circle Of Life", "GET", "/", "0a4f113b").find("nc=00000002"),
              std::string::npos);
}

TEST(HttpClientAuth, DigestVariants)
{
    // Without qop: HA1:nonce:HA2 and no nc, cnonce use in the digest.
    HTTPClientAuth a;
    ASSERT_TRUE(a.ReadDigestChallenge("digest REALM=r, nonce=n, algorithm=MD5"));
    EXPECT_EQ(a.realm, "r");
    std::string v = a.DigestAuthorization("u", "p", "GET", "/x", "c");
    // md5(md5("u:r:p") ":n:" md5("GET:/x"))
    EXPECT_NE(v.find("response=\"3042aef13752cb1d63f6787a080ffdfc\""), std::string::npos) << v;
    EXPECT_EQ(v.find("nc="), std::string::npos);
    EXPECT_NE(v.find("algorithm=MD5,"), std::string::npos);

    // MD5-sess in any letter case switches HA1; quoted values may contain
    // commas and escaped quotes.
    HTTPClientAuth s1, s2;
    ASSERT_TRUE(s1.ReadDigestChallenge("Digest realm=\"a,\\\"b\", nonce=\"n\", qop=auth, algorithm=MD5-sess"));
    ASSERT_TRUE(s2.ReadDigestChallenge("Digest realm=\"a,\\\"b\", nonce=\"n\", qop=auth, algorithm=md5-SESS"));
    EXPECT_EQ(s1.realm, "a,\"b");
    std::string r1 = s1.DigestAuthorization("u", "p", "PUT", "/f", "c");
    std::string r2 = s2.DigestAuthorization("u", "p", "PUT", "/f", "c");
    HTTPClientAuth plain;
    ASSERT_TRUE(plain.ReadDigestChallenge("Digest realm=\"a,\\\"b\", nonce=\"n\", qop=auth, algorithm=MD5"));
    std::string r3 = plain.DigestAuthorization("u", "p", "PUT", "/f", "c");
    auto response = [](const std::string& s) { return s.substr(s.find("response=")); };
    EXPECT_EQ(response(r1).substr(0, 44), response(r2).substr(0, 44));
    EXPECT_NE(response(r1).substr(0, 44), response(r3).substr(0, 44));

    // A fresh nonce (a stale one replaced) counts from 1 again.
    ASSERT_TRUE(plain.ReadDigestChallenge("Digest realm=\"a,\\\"b\", nonce=\"n2\", qop=auth, stale=true"));
    EXPECT_NE(plain.DigestAuthorization("u", "p", "PUT", "/f", "c").find("nc=00000001"), std::string::npos);
    ASSERT_TRUE(plain.ReadDigestChallenge("Digest realm=\"a,\\\"b\", nonce=\"n\", qop=auth"));

    // Not a Digest challenge, or one without a nonce: the old values stay.
    EXPECT_FALSE(plain.ReadDigestChallenge("Basic realm=x"));
    EXPECT_FALSE(plain.ReadDigestChallenge("Digest realm=other"));
    EXPECT_EQ(plain.nonce, "n");
}
