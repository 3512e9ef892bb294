// Certificate priming over the core's HTTP client against openssl s_server:
// a server presenting the stored certificate is loaded and its certificate
// joins the engine's allowed list; a server with another self-signed
// certificate is refused (default verification) and never loaded.
#include "tests/bridge/web_view_priming.h"

using namespace primingtest;

namespace {

class WebViewPrimingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!tlstest::HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
        ASSERT_TRUE(tlstest::Pki().ok);
    }
};

// Our stored certificate on the server: trusted, loaded once, allowed.
TEST_F(WebViewPrimingTest, TheStoredCertificateIsLoaded)
{
    const tlstest::TestPki& pki = tlstest::Pki();
    int port = tlstest::FreePort();
    auto server = tlstest::StartServer(port, pki.Path("self.pem"), pki.Path("self.key"), {"-www"});
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/start.htm";
    Outcome o = Prime(url, pki.selfCert);
    EXPECT_TRUE(o.authenticated);
    EXPECT_EQ(o.loads, 1u);
    EXPECT_EQ(o.allowed, 1u);
    for (auto& l : o.logs) EXPECT_EQ(l.find("didFailWithError"), std::string::npos) << l;
}

// Another self-signed certificate (the same name, another key): refused by
// the default verification, never loaded; the flag is set all the same.
TEST_F(WebViewPrimingTest, AnotherSelfSignedCertificateIsRefused)
{
    const tlstest::TestPki& pki = tlstest::Pki();
    tlstest::TempDir dir;
    std::string out;
    ASSERT_EQ(tlstest::RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                                      dir.File("other.key") + " -out " + dir.File("other.pem") +
                                      " -days 30 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1",
                                  &out),
              0)
        << out;
    int port = tlstest::FreePort();
    auto server = tlstest::StartServer(port, dir.File("other.pem"), dir.File("other.key"), {"-www"});
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/start.htm";
    Outcome o = Prime(url, pki.selfCert);
    EXPECT_TRUE(o.authenticated);
    EXPECT_EQ(o.loads, 0u);
    EXPECT_EQ(o.allowed, 0u);
    bool failed = false;
    for (auto& l : o.logs) failed = failed || l.find("connection didFailWithError") != std::string::npos;
    EXPECT_TRUE(failed);
    // Refused by the handshake, not for want of a server.
    for (auto& l : o.logs) {
        if (l.find("connection didFailWithError") != std::string::npos) {
            EXPECT_NE(l.find("Code=-1200"), std::string::npos) << l;
        }
    }
}

// A file of the local server (its stored certificate) fetched, saved and
// previewed; one the server does not have is saved as the server's answer.
// The server is reached by address and by a name below "localhost", the
// host of its own each run of the program serves its pages at.
TEST_F(WebViewPrimingTest, FilesOfTheLocalServerAreFetched)
{
    const tlstest::TestPki& pki = tlstest::Pki();
    for (const char* host : { "127.0.0.1", "run0123456789abcdef01234567.localhost" }) {
        SCOPED_TRACE(host);
        int port = tlstest::FreePort();
        auto server = tlstest::StartServer(port, pki.Path("self.pem"), pki.Path("self.key"), {"-www"});
        std::string base = std::string("https://") + host + ":" + std::to_string(port);
        Outcome o = RunController(
            base + "/start.htm", pki.selfCert,
            [&base](WebViewController&, RecordingWebView& page) {
                NavigationAction a;
                a.request.url = base + "/doc/status.pdf";
                a.navigationType = NavigationType::LinkActivated;
                a.targetFrame = FrameInfo{true, base + "/app/index.htm", ""};
                EXPECT_EQ(page.feedAction(a), ActionPolicy::Cancel);
            },
            [](WebViewController&, const Outcome& out) { return !out.presented.empty() || !out.toasts.empty(); });
        EXPECT_TRUE(o.toasts.empty()) << (o.toasts.empty() ? "" : o.toasts[0]);
        ASSERT_EQ(o.presented.size(), 1u);
        EXPECT_EQ(o.presented[0], "status.pdf");
        ASSERT_EQ(o.files.count("status.pdf"), 1u);
        // s_server's status page: the request and the session it saw.
        EXPECT_NE(o.files["status.pdf"].find("s_server"), std::string::npos) << o.files["status.pdf"];
    }
}

}  // namespace
