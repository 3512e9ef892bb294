// Priming against a server that the system's anchors vouch for. A program
// of its own: the anchors file is read once per process, when the first TLS
// context is made.
#include "tests/bridge/web_view_priming.h"

using namespace primingtest;

namespace {

class WebViewPrimingDefaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!tlstest::HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
        ASSERT_TRUE(tlstest::Pki().ok);
    }
};

// A server whose certificate is not the stored one but that the system's
// anchors vouch for (here the test root, as the anchors' file) is loaded by
// the default verification; its certificate does not join the allowed list.
TEST_F(WebViewPrimingDefaultTest, DefaultVerificationStillApplies)
{
    const tlstest::TestPki& pki = tlstest::Pki();
    tlstest::WriteFile(pki.Path("anchors.pem"), pki.rootCert);
    const char* saved = getenv("SSL_CERT_FILE");
    std::string savedValue = saved ? saved : "";
    setenv("SSL_CERT_FILE", pki.Path("anchors.pem").c_str(), 1);
    int port = tlstest::FreePort();
    auto server = tlstest::StartServer(port, pki.Path("leaf.pem"), pki.Path("leaf.key"), {"-www", "-cert_chain", pki.Path("int.pem")});
    Outcome o = Prime("https://127.0.0.1:" + std::to_string(port) + "/start.htm", pki.selfCert);
    if (saved)
        setenv("SSL_CERT_FILE", savedValue.c_str(), 1);
    else
        unsetenv("SSL_CERT_FILE");
    EXPECT_TRUE(o.authenticated);
    EXPECT_EQ(o.loads, 1u);
    EXPECT_EQ(o.allowed, 0u);
    for (auto& l : o.logs) EXPECT_EQ(l.find("didFailWithError"), std::string::npos) << l;
}

}  // namespace
