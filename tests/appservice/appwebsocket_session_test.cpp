// The session's handling of bad input and its own limits, over a websocket
// the test drives by hand.
#include <gtest/gtest.h>

#include <memory>

#include "appservice/app_login.h"
#include "appservice/appwebsocket.h"
#include "appservice/login_guard.h"
#include "runtime/iomux.h"
#include "tests/appservice/fake_websocket.h"

using namespace apptest;

namespace {

// Records what gets through to the app after the session's own handling. The password may be null,
// which stands for a session that has none.
class Session : public AppWebsocket {
public:
    explicit Session(const char* password) : AppWebsocket(nullptr, nullptr), password(password) {}
    const char* AppWebsocketPassword() override { return password; }
    void AppWebsocketMessage(json_io*, uint16, const char* mt, const char*) override
    {
        messages.push_back(mt);
        // Completing twice must not ask the websocket twice.
        AppWebsocketMessageComplete();
        AppWebsocketMessageComplete();
    }
    // Keeps just the length, which is enough to see whether a binary message was passed on.
    void AppWebsocketBinaryMessage(void*, size_t len) override { binaries.push_back(len); }
    void AppWebsocketClosed() override {}
    void AppWebsocketSendResult() override { results++; }
    const char* password;
    std::vector<std::string> messages;
    std::vector<size_t> binaries;
    int results = 0;
};

// A session whose websocket is already accepted, so a test can deliver frames to it at once.
struct Fixture {
    explicit Fixture(const char* password = "pw") : ws(new FakeWebsocket), session(password)
    {
        session.WebsocketAcceptComplete(ws);
    }
    // Finishes the close while the session still exists, since members are destroyed only after
    // this body has run.
    ~Fixture() { FakeWebsocket::FinishClose(ws, &session); }
    FakeWebsocket* ws;
    Session session;
};

}  // namespace

// Each case has a fixture of its own, because the session is closing afterwards and would take no
// further input.
TEST(AppWebsocketSession, BadInputBeforeTheLoginCloses)
{
    struct Case {
        const char* name;
        std::vector<std::string> frames;   // all but the last are fragments
        bool binary;
    } cases[] = {
        { "unparsable", { "{\"mt\":" }, false },
        { "no mt", { "{\"src\":\"x\"}" }, false },
        { "not an object", { "[1,2]" }, false },
        { "other message", { "{\"mt\":\"PbxInfo\"}" }, false },
        { "binary", { "\x01\x02" }, true },
        { "fragments over 65535", { std::string(40000, ' '), std::string(30000, ' ') + "{\"mt\":\"KeepAlive\"}" }, false },
    };
    // In the last case the joined text has 40000 + 30000 + 18 bytes and is a valid KeepAlive
    // behind leading spaces. Only its length can be the reason for closing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (size_t i = 0; i < c.frames.size(); i++) {
            // The third argument says that more fragments follow. With two frames it is true for
            // the first (1 < 2) and false for the second (2 < 2).
            ASSERT_TRUE(f.ws->Deliver(&f.session, c.frames[i], i + 1 < c.frames.size(), !c.binary));
        }
        EXPECT_TRUE(f.ws->closing);
        EXPECT_TRUE(f.session.binaries.empty());
    }
}

// The text is cut in the middle of a value, so neither half can be parsed alone. It also shows
// that a KeepAlive is accepted before the login.
TEST(AppWebsocketSession, FragmentsJoinAndKeepAliveIsNotAnswered)
{
    Fixture f;
    ASSERT_TRUE(f.ws->Deliver(&f.session, "{\"mt\":\"Keep", true));
    ASSERT_TRUE(f.ws->Deliver(&f.session, "Alive\"}"));
    EXPECT_TRUE(f.ws->sent.empty());
    EXPECT_FALSE(f.ws->closing);
    // The session has asked for the next message, although it had nothing to answer.
    EXPECT_TRUE(f.ws->receiving);
    LogIn(&f.session, f.ws, "pw");
    EXPECT_TRUE(f.session.IsLoggedIn());
    ASSERT_TRUE(f.ws->Deliver(&f.session, "{\"mt\":\"Own\"}"));
    EXPECT_EQ(f.session.messages, std::vector<std::string>{ "Own" });
    EXPECT_FALSE(f.ws->doubleRecv);
    // The length is given because the first byte is zero, and a plain literal would make an empty
    // string.
    ASSERT_TRUE(f.ws->Deliver(&f.session, std::string("\0\1", 2), false, false));
    EXPECT_EQ(f.session.binaries, std::vector<size_t>{ 2 });
}

// The digest over the empty password is tried twice. It must fail against "pw", and also against a
// session with no password at all, where null must not pass for an empty one.
TEST(AppWebsocketSession, CheckLoginNeedsThePasswordOfTheSession)
{
    char digest[APP_HEX_DIGEST_SIZE];
    AppCheckLoginDigest("app", "example.com", "c1", "pw", digest);
    std::string right = std::string("{\"mt\":\"AppCheckLogin\",\"src\":\"q\",\"app\":\"app\",\"domain\":\"example.com\","
                                    "\"challenge\":\"c1\",\"digest\":\"") + digest + "\"}";
    AppCheckLoginDigest("app", "example.com", "c1", "", digest);
    std::string empty = std::string("{\"mt\":\"AppCheckLogin\",\"src\":\"q\",\"app\":\"app\",\"domain\":\"example.com\","
                                    "\"challenge\":\"c1\",\"digest\":\"") + digest + "\"}";
    struct Case {
        const char* password;
        std::string* request;
        bool ok;
    } cases[] = { { "pw", &right, true }, { "pw", &empty, false }, { nullptr, &empty, false } };
    for (const Case& c : cases) {
        Fixture f(c.password);
        ASSERT_TRUE(f.ws->Deliver(&f.session, *c.request));
        // A refusal leaves the "ok" member out and does not send it as false.
        EXPECT_EQ(f.ws->Last(), c.ok ? "{\"mt\":\"AppCheckLoginResult\",\"src\":\"q\",\"ok\":true}"
                                     : "{\"mt\":\"AppCheckLoginResult\",\"src\":\"q\"}");
        // The answer is the session's own: its result goes nowhere.
        f.ws->Confirm(&f.session);
        EXPECT_EQ(f.session.results, 0);
    }
}

namespace {

// An "AppCheckLogin" over password.
std::string CheckLoginOver(const char* password)
{
    char digest[APP_HEX_DIGEST_SIZE];
    AppCheckLoginDigest("app", "example.com", "c1", password, digest);
    return std::string("{\"mt\":\"AppCheckLogin\",\"src\":\"q\",\"app\":\"app\",\"domain\":\"example.com\","
                       "\"challenge\":\"c1\",\"digest\":\"") + digest + "\"}";
}

// An installed login guard whose count of this test's sessions is past its
// free wrong passwords (each a login of a session of its own), and this
// run's credential accepted beside the password "pw".
struct GuessedBefore {
    // The members are initialised in the order they are declared, so iomux exists when the guard
    // is built on it.
    GuessedBefore() : iomux(IIoMux::Create(true, 0)), guard(new LoginGuard(iomux))
    {
        // The guard has to be installed before the wrong logins below, or they would not be
        // counted.
        guard->Install();
        AppLoginAcceptAlso("pw", "run-credential");
        for (unsigned i = 0; i < LOGIN_FREE_FAILURES; i++) {
            Fixture f;
            LogIn(&f.session, f.ws, "wrong");
            EXPECT_FALSE(f.session.IsLoggedIn());
        }
    }
    // The guard and the extra credential would act on later tests as well, so both are taken back.
    // The guard is deleted by hand because its member would otherwise be destroyed after this
    // body, when the iomux is already gone.
    ~GuessedBefore()
    {
        AppLoginAcceptAlso("", nullptr);
        guard.reset();
        delete iomux;
    }
    IIoMux* iomux;
    std::unique_ptr<LoginGuard> guard;
};

}  // namespace

// This run's credential (the pages') is compared before the login guard is
// asked for a turn: however many wrong passwords came from the same peer
// (a page guessing in the person's browser), a login or a login check over
// it is answered at once, where the service password waits its turn.
TEST(AppWebsocketSession, TheRunsCredentialIsAnsweredWithoutATurn)
{
    // Lives for all four cases. The two with the credential run first, and the password still has
    // to wait after them, so their success does not clear the count.
    GuessedBefore guessed;
    struct Case {
        const char* what;
        const char* password;
        bool check;        // an "AppCheckLogin", else a login
        bool answered;     // at once
    } cases[] = {
        { "login with the credential", "run-credential", false, true },
        { "login check over the credential", "run-credential", true, true },
        { "login with the password", "pw", false, false },
        { "login check over the password", "pw", true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        if (c.check) {
            ASSERT_TRUE(f.ws->Deliver(&f.session, CheckLoginOver(c.password)));
            // A check that waits for its turn sends nothing yet, not even a refusal.
            if (c.answered)
                EXPECT_EQ(f.ws->Last(), "{\"mt\":\"AppCheckLoginResult\",\"src\":\"q\",\"ok\":true}");
            else
                EXPECT_TRUE(f.ws->sent.empty()) << f.ws->Last();
        }
        else {
            LogIn(&f.session, f.ws, c.password);
            EXPECT_EQ(f.session.IsLoggedIn(), c.answered);
            // While the login waits, the challenge stays the last message sent.
            EXPECT_EQ(Member(f.ws->Last(), "mt"), c.answered ? "AppLoginResult" : "AppChallengeResult");
        }
    }
}

// 70000 characters are more than the 65535 a message may have. Both ways of sending must refuse it
// before it reaches the websocket.
TEST(AppWebsocketSession, TooLongAMessageIsNotSentAndNotCounted)
{
    Fixture f;
    LogIn(&f.session, f.ws, "pw");
    std::string text = "{\"mt\":\"Big\",\"x\":\"" + std::string(70000, 'a') + "\"}";
    EXPECT_FALSE(f.session.AppWebsocketMessageSendText(text.c_str()));
    EXPECT_FALSE(f.session.JsonApiMessageSendText(text.c_str()));
    EXPECT_EQ(f.ws->unconfirmed, 0);
    // A short message still goes out, and its confirmation gives exactly one result, so the
    // refused ones have left nothing pending.
    EXPECT_TRUE(f.session.AppWebsocketMessageSendText("{\"mt\":\"Small\"}"));
    f.ws->Confirm(&f.session);
    EXPECT_EQ(f.session.results, 1);
}

TEST(AppWebsocketSession, SessionKeyOperationsRefuseSmallOutputs)
{
    Fixture f;
    LogIn(&f.session, f.ws, "pw");
    char out[32];
    // The pattern shows whether a refused operation has written anything: it must still be whole
    // after the three calls.
    memset(out, 'z', sizeof(out));
    EXPECT_FALSE(f.session.AppWebsocketEncrypt("s", "0123456789abcdef", out, 32));   // needs 33
    // 64 hex digits decode to 32 bytes, and with the terminator that makes 33, one more than there
    // is.
    EXPECT_FALSE(f.session.AppWebsocketDecrypt("s", std::string(64, 'a').c_str(), out, 32));
    // The hash needs 64 digits and a terminator.
    EXPECT_FALSE(f.session.AppWebsocketHash("s", "d", out, 32));
    for (char c : out) EXPECT_EQ(c, 'z');
    char enc[40], dec[20];
    ASSERT_TRUE(f.session.AppWebsocketEncrypt("s", "hello", enc, sizeof(enc)));
    // Decoding stops at the first character that is no hex digit.
    std::string tail = std::string(enc) + "xyz";
    // Six bytes are exactly "hello" and its terminator, so the space needed is counted from the
    // digits that are decoded and not from the longer text.
    ASSERT_TRUE(f.session.AppWebsocketDecrypt("s", tail.c_str(), dec, 6));
    EXPECT_STREQ(dec, "hello");
}

// The password is right, so the size of the info, 10008 bytes, is the only reason for the login to
// fail.
TEST(AppWebsocketSession, OversizedInfoFailsTheLogin)
{
    Fixture f;
    std::string info = "{\"x\":\"" + std::string(10000, 'i') + "\"}";
    LogIn(&f.session, f.ws, "pw", info.c_str());
    EXPECT_FALSE(f.session.IsLoggedIn());
    EXPECT_TRUE(f.ws->closing);
    // The peer still gets an answer before the close, and as in the login check a refusal is shown
    // by the missing "ok".
    EXPECT_EQ(Member(f.ws->sent.back(), "mt"), "AppLoginResult");
    EXPECT_EQ(f.ws->sent.back().find("\"ok\""), std::string::npos);
}
