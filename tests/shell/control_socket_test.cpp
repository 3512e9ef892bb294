// The control socket: the line format as a table, then the socket itself on
// a real loop with clients on their own threads (raw lines, and the second
// start's URL hand-over).
#include "shell/platform/control_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/shell/control_client.h"
#include "tests/runtime/loop_helpers.h"

namespace {

// One row of the line table: the input, the expected verdict and, for an accepted line, the text
// Summary() must give. Refused rows carry nullptr there, and the test asks for a non-empty reason
// instead.
struct Case {
    const char* line;
    ControlParse result;
    const char* summary;  // what the message holds, for Ok
};

// Flattens a parsed message into one string, so that a row checks the type and its fields with a
// single comparison. Enums are printed as their integer values: "lifecycle 3" is active and
// "call-action 3" is hold, so reordering those enumerators changes the expected strings.
std::string Summary(const ControlMessage& m)
{
    std::string s = ControlTypeName(m.type);
    switch (m.type) {
    case ControlType::Lifecycle: s += " " + std::to_string(int(m.lifecycle)); break;
    case ControlType::Url: s += " " + m.url; break;
    case ControlType::Push:
        s += std::string(m.pushKind == ControlPushKind::VoIP ? " voip " : " alert ") + m.payload;
        // Only false is spelled out. A push row without this suffix therefore also shows that
        // completion is true when the line leaves it out.
        if (!m.completion) s += " (no completion)";
        break;
    case ControlType::Intent: s += " " + m.handle + "|" + m.name + "|" + (m.video ? "video" : "audio"); break;
    case ControlType::CallAction:
        // Empty fields are printed too, so a value that lands in the wrong field shows up in the
        // comparison.
        s += " " + std::to_string(int(m.action)) + " " + m.uuid + " on=" + (m.on ? "1" : "0") + " digits=" + m.digits +
             " group=" + m.group + " handle=" + m.handle + (m.video ? " video" : "");
        break;
    case ControlType::Proximity: s += m.near ? " near" : " far"; break;
    case ControlType::Orientation: s += " " + std::to_string(m.orientation); break;
    case ControlType::Cellular: s += " " + m.call + " " + std::to_string(int(m.cellular)); break;
    }
    return s;
}

}  // namespace

TEST(ControlLine, ParsesEachKindAndRefusesBadLines)
{
    // The accepted rows also pin what is tolerated: keys in another order, an extra key, a
    // trailing carriage return, and an intent without name or video, which gives an empty name and
    // audio. A push payload comes back as its own JSON text, escapes included. The refused rows
    // tell three verdicts apart: NotJson when the line is not exactly one object, Unknown when the
    // type is absent, not a string or not known, and Invalid when the type is known but a field is
    // missing or has a wrong value.
    const Case cases[] = {
        {R"({"type":"lifecycle","event":"resign"})", ControlParse::Ok, "lifecycle 0"},
        {R"({"event":"active","type":"lifecycle","extra":[1,2]})", ControlParse::Ok, "lifecycle 3"},
        {"{\"type\":\"url\",\"url\":\"sip:ann@example.com?x=\\\"1\\\"\"}\r", ControlParse::Ok,
         "url sip:ann@example.com?x=\"1\""},
        {R"({"type":"push","kind":"voip","payload":{"data":"ab\"c","n":[1,{"x":true}]}})", ControlParse::Ok,
         R"(push voip {"data":"ab\"c","n":[1,{"x":true}]})"},
        {R"({"type":"push","kind":"alert","payload":{}})", ControlParse::Ok, "push alert {}"},
        {R"({"type":"push","kind":"voip","payload":{},"completion":false})", ControlParse::Ok,
         "push voip {} (no completion)"},
        {R"({"type":"intent","handle":"+49 1","name":"Ann","video":true})", ControlParse::Ok,
         "intent +49 1|Ann|video"},
        {R"({"type":"intent","handle":"201"})", ControlParse::Ok, "intent 201||audio"},
        {R"({"type":"call-action","action":"hold","uuid":"u1","on":true})", ControlParse::Ok,
         "call-action 3 u1 on=1 digits= group= handle="},
        {R"({"type":"call-action","action":"dtmf","uuid":"u1","digits":"12#"})", ControlParse::Ok,
         "call-action 5 u1 on=0 digits=12# group= handle="},
        {R"({"type":"call-action","action":"group","uuid":"u1"})", ControlParse::Ok,
         "call-action 6 u1 on=0 digits= group= handle="},
        {R"({"type":"call-action","action":"start","uuid":"u2","handle":"300","video":true})", ControlParse::Ok,
         "call-action 0 u2 on=0 digits= group= handle=300 video"},
        {R"({"type":"proximity","near":false})", ControlParse::Ok, "proximity far"},
        {R"({"type":"orientation","orientation":6})", ControlParse::Ok, "orientation 6"},
        {R"({"type":"cellular","call":"c1","state":"disconnected"})", ControlParse::Ok, "cellular c1 3"},

        {"", ControlParse::NotJson, nullptr},
        {"not json", ControlParse::NotJson, nullptr},
        {R"(["type","url"])", ControlParse::NotJson, nullptr},
        {R"({"type":"url","url":"a"} {"x":1})", ControlParse::NotJson, nullptr},
        {R"({"type":"reboot"})", ControlParse::Unknown, nullptr},
        {R"({"type":1})", ControlParse::Unknown, nullptr},
        {R"({"url":"x"})", ControlParse::Unknown, nullptr},
        {R"({"type":"lifecycle","event":"sleep"})", ControlParse::Invalid, nullptr},
        {R"({"type":"url"})", ControlParse::Invalid, nullptr},
        {R"({"type":"url","url":5})", ControlParse::Invalid, nullptr},
        {R"({"type":"url","url":null})", ControlParse::Invalid, nullptr},
        {R"({"type":"push","kind":"voip","payload":"{}"})", ControlParse::Invalid, nullptr},
        {R"({"type":"push","kind":"silent","payload":{}})", ControlParse::Invalid, nullptr},
        {R"({"type":"push","kind":"voip","payload":{},"completion":"no"})", ControlParse::Invalid, nullptr},
        {R"({"type":"intent","handle":"1","video":"yes"})", ControlParse::Invalid, nullptr},
        {R"({"type":"intent","handle":"1","name":{"a":1}})", ControlParse::Invalid, nullptr},
        {R"({"type":"call-action","action":"hold","uuid":"u1"})", ControlParse::Invalid, nullptr},
        {R"({"type":"call-action","action":"answer"})", ControlParse::Invalid, nullptr},
        {R"({"type":"call-action","action":"dtmf","uuid":"u"})", ControlParse::Invalid, nullptr},
        {R"({"type":"proximity"})", ControlParse::Invalid, nullptr},
        {R"({"type":"orientation","orientation":7})", ControlParse::Invalid, nullptr},
        {R"({"type":"orientation","orientation":-1})", ControlParse::Invalid, nullptr},
        {R"({"type":"orientation","orientation":"1"})", ControlParse::Invalid, nullptr},
        {R"({"type":"cellular","call":"c","state":"ringing"})", ControlParse::Invalid, nullptr},
    };
    for (const Case& c : cases) {
        // Message and reason are new for each row, so nothing left by an earlier line can make a
        // later one pass.
        ControlMessage m;
        std::string reason;
        ControlParse r = ParseControlLine(c.line, strlen(c.line), &m, &reason);
        EXPECT_EQ(int(r), int(c.result)) << c.line << " (" << reason << ")";
        if (r == ControlParse::Ok && c.summary) {
            EXPECT_EQ(Summary(m), c.summary) << c.line;
        }
        else if (r != ControlParse::Ok) {
            EXPECT_FALSE(reason.empty()) << c.line;
        }
    }
    // A NUL inside the line, and the length limit.
    const char nul[] = "{\"type\":\"url\",\"url\":\"a\0b\"}";
    ControlMessage m;
    // The length leaves out only the literal's terminator, so the NUL between a and b is part of
    // the line. strlen() would have stopped at it and hidden the case.
    EXPECT_EQ(int(ParseControlLine(nul, sizeof(nul) - 1, &m)), int(ControlParse::NotJson));
    std::string longest = R"({"type":"url","url":")";
    // The prefix is 21 characters and the closing quote and brace are 2, so CONTROL_MAX_LINE - 23
    // letters make the line exactly as long as the limit, which must still be accepted.
    longest += std::string(CONTROL_MAX_LINE - longest.size() - 2, 'a') + "\"}";
    EXPECT_EQ(int(ParseControlLine(longest.data(), longest.size(), &m)), int(ControlParse::Ok));
    // The extra letter goes in before the closing quote and brace. The line stays well-formed, so
    // its length is the one thing left to refuse.
    longest.insert(longest.size() - 2, "a");
    EXPECT_EQ(int(ParseControlLine(longest.data(), longest.size(), &m)), int(ControlParse::TooLong));
}

namespace {

// Writes each call from the control socket as a short string into calls, in the order they come.
// The tests read the list after WithClient() has returned, when the loop no longer runs.
class Recorder : public UControlSocket {
public:
    void ControlLifecycleEvent(ControlLifecycle event) override { calls.push_back("lifecycle " + std::to_string(int(event))); }
    // sip: taken; https: refused with a reason; anything else refused
    // without one.
    bool ControlOpenUrl(const std::string& url, std::string* why) override
    {
        // Recorded before the verdict, so refused URLs appear in the list as well.
        calls.push_back("url " + url);
        // rfind() with position 0 can match only at the start, which makes it a prefix test. For
        // "ftp:" neither prefix fits: the URL is refused and why stays untouched.
        if (url.rfind("https:", 0) == 0) *why = REFUSAL_REASON;
        return url.rfind("sip:", 0) == 0;
    }
    // Quotes, a backslash, a line feed and UTF-8: it must come over as one
    // answer line, unchanged.
    static constexpr const char* REFUSAL_REASON = "it \"cannot\" \\ take\nthis \xc3\xa4";
    void ControlPush(ControlPushKind kind, const std::string& payload, bool) override
    {
        calls.push_back(std::string("push ") + (kind == ControlPushKind::VoIP ? "voip " : "alert ") + payload);
    }
    void ControlIntent(const std::string& handle, const std::string&, bool) override { calls.push_back("intent " + handle); }
    void ControlCallAction(const ControlMessage& m) override { calls.push_back("action " + m.uuid); }
    void ControlProximity(bool near) override { calls.push_back(near ? "near" : "far"); }
    void ControlOrientation(int o) override { calls.push_back("orientation " + std::to_string(o)); }
    void ControlCellularCall(const std::string& call, ControlCellularState) override { calls.push_back("cellular " + call); }
    std::vector<std::string> calls;
};

// Gives each test a loop and a new folder for the socket. mkdtemp() creates the folder with mode
// 0700, which the tests rely on, because ControlSocket does not listen in a folder that others may
// write to. A ControlSocket local to a test body is gone before TearDown() removes the folder.
class ControlSocketTest : public LoopTest {
protected:
    std::string dir;
    Recorder recorder;

    void SetUp() override
    {
        LoopTest::SetUp();
        // Must be a writable array: mkdtemp() replaces the X characters in place.
        char templ[] = "/tmp/ordalis-control-XXXXXX";
        dir = mkdtemp(templ);
    }
    void TearDown() override
    {
        EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        LoopTest::TearDown();
    }

    // Runs the loop while work runs on another thread; the loop ends after it.
    void WithClient(std::function<void()> work)
    {
        std::atomic<bool> done{false};
        std::thread client([&] {
            work();
            done = true;
        });
        // The loop looks at done every 5 ms and stops itself, so the client thread never has to
        // call into the loop. The timer is started again by hand on each pass until then.
        TimerFn poll([&](ITimer* t) {
            if (done) Stop();
            else t->Start(5);
        });
        ITimer timer(iomux, &poll);
        timer.Start(5);
        RunLoop();
        // Besides ending the thread, the join orders the client's writes before the test's reads.
        // That is why the results captured by reference can be plain variables.
        client.join();
    }
};

// Blocking connection for a client thread. With the 20 s receive timeout an answer that never
// comes ends in a failed comparison, as ReadLine() then returns its "(closed) " form, and not in a
// test that hangs.
int Connect(const std::string& path)
{
    int s = ConnectControl(path);
    if (s < 0) return -1;
    timeval tv{20, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return s;
}

// A stream socket may take only part of the data, so this goes on from where the last send()
// ended. MSG_NOSIGNAL turns a connection closed by the server into an error return; without it
// SIGPIPE would end the test process. An error is not reported here but shows up as missing
// answers.
void SendAll(int s, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(s, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += size_t(n);
    }
}

// Reads one byte at a time so that it never takes in part of the next answer, which a following
// call would then miss.
std::string ReadLine(int s)
{
    std::string line;
    char c;
    while (recv(s, &c, 1, 0) == 1) {
        if (c == '\n') return line;
        line += c;
    }
    // End of stream, error and timeout all come here. The prefix keeps a cut-off answer from
    // passing as a whole one, and a bare "(closed) " means that nothing came before the end.
    return "(closed) " + line;
}

}  // namespace

// The second start hands its URL over: taken and refused are told apart, and
// the socket file is the owner's only.
TEST_F(ControlSocketTest, UrlHandOverAnswersTakenOrRefused)
{
    ControlSocket control(iomux, &recorder, dir);
    ASSERT_TRUE(control.Listening());
    struct stat st;
    // lstat() looks at the entry itself, so a symbolic link to a socket would not pass. The mask
    // 07777 takes in the set-id and sticky bits along with the permissions.
    ASSERT_EQ(lstat((dir + "/p").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // All start as NoServer, a value none of the checks expects, so a call that did not run cannot
    // pass.
    ControlSendResult taken = ControlSendResult::NoServer, refused = ControlSendResult::NoServer,
                      refusedQuietly = ControlSendResult::NoServer, overlong = ControlSendResult::NoServer;
    std::string takenReason, refusedReason, quietReason;
    // Contains quotes, a backslash, a line feed and a two-byte UTF-8 character. It can arrive
    // whole only if the sender escapes it into one line and the server decodes it again.
    const std::string odd = "sip:ann@example.com;x=\"q\"\\\n\xc3\xa4";
    WithClient([&] {
        taken = ControlSendUrl(dir, odd, 5000, &takenReason);
        refused = ControlSendUrl(dir, "https://example.com/", 5000, &refusedReason);
        refusedQuietly = ControlSendUrl(dir, "ftp://example.com/", 5000, &quietReason);
        // Longer than a line may be: refused without the server's word.
        overlong = ControlSendUrl(dir, "sip:" + std::string(CONTROL_MAX_LINE, 'a'));
    });
    EXPECT_EQ(int(taken), int(ControlSendResult::Taken));
    EXPECT_EQ(int(refused), int(ControlSendResult::Refused));
    EXPECT_EQ(int(refusedQuietly), int(ControlSendResult::Refused));
    EXPECT_EQ(int(overlong), int(ControlSendResult::Refused));
    EXPECT_EQ(ControlUrlExitCode(taken), 0);
    EXPECT_EQ(ControlUrlExitCode(refused), 1);
    // The refusal's reason reaches the sender as it was given.
    EXPECT_EQ(takenReason, "");
    EXPECT_EQ(refusedReason, Recorder::REFUSAL_REASON);
    EXPECT_EQ(quietReason, "");
    // Four URLs were sent but three calls are expected: the overlong one must not reach the
    // handler.
    ASSERT_EQ(recorder.calls.size(), 3u);
    EXPECT_EQ(recorder.calls[0], "url " + odd);
    EXPECT_EQ(recorder.calls[1], "url https://example.com/");
    EXPECT_EQ(recorder.calls[2], "url ftp://example.com/");
}

namespace {

// Puts off the answer of every tel: URL (a dial the core still judges) and
// takes the rest at once.
class Judging : public Recorder {
public:
    // Set after construction, because the ControlSocket itself needs the handler in its
    // constructor. It has to be set before the loop delivers a tel: URL.
    ControlSocket* control = nullptr;
    // In order of arrival: index 0 belongs to tel:1 and index 1 to tel:2.
    std::vector<int> tickets;
    bool ControlOpenUrl(const std::string& url, std::string* why) override
    {
        if (url.rfind("tel:", 0) != 0) return Recorder::ControlOpenUrl(url, why);
        calls.push_back("url " + url);
        // The ticket is fetched during the call for its own URL, as it is what ties a later
        // AnswerUrl() to that line. The return value does not decide a URL that was put off: tel:2
        // returns true here and is still answered as refused.
        tickets.push_back(control->UrlTicket());
        control->AnswerUrlLater();
        return true;
    }
};

}  // namespace

// A URL whose fate is judged later is answered once it is: refused with the
// reason, or taken; the answers keep the order of the lines whatever the
// order of the judgements; one never judged is answered taken after its
// time; a second judgement of the same URL, or one for a ticket never
// given, answers nothing.
TEST_F(ControlSocketTest, AUrlPutOffIsAnsweredWithItsJudgementInTheOrderOfTheLines)
{
    Judging judging;
    ControlSocket control(iomux, &judging, dir);
    judging.control = &control;
    ASSERT_TRUE(control.Listening());
    std::vector<std::string> answers;
    ControlSendResult unjudged = ControlSendResult::NoServer;
    long unjudgedMs = 0;
    // The judgements, on the loop, once both dials wait, the second first.
    bool judged = false;
    // Looks every 5 ms until both tickets are there, then judges once and does not start the timer
    // again. The later tel:4 therefore stays unjudged.
    TimerFn judge([&](ITimer* t) {
        if (judging.tickets.size() < 2) return t->Start(5);
        if (judged) return;
        judged = true;
        // tel:2 is judged before tel:1, yet its answer has to wait for the earlier lines. The last
        // two calls must have no effect: tel:1 already has its judgement, and the ticket 100
        // higher was not handed out.
        control.AnswerUrl(judging.tickets[1], false, "the call to 1 is still being set up");
        control.AnswerUrl(judging.tickets[0], true, "");
        control.AnswerUrl(judging.tickets[0], false, "too late");
        control.AnswerUrl(judging.tickets[1] + 100, false, "never given");
    });
    ITimer judgeTimer(iomux, &judge);
    judgeTimer.Start(5);
    WithClient([&] {
        int s = Connect(dir + "/p");
        if (s < 0) return;
        // Four lines in one write. The proximity line is handled while tel:1 is still open, but
        // its answer must queue behind that of tel:1, and the one for sip:3 behind that of tel:2.
        SendAll(s, "{\"type\":\"url\",\"url\":\"tel:1\"}\n{\"type\":\"proximity\",\"near\":true}\n"
                   "{\"type\":\"url\",\"url\":\"tel:2\"}\n{\"type\":\"url\",\"url\":\"sip:3\"}\n");
        for (int i = 0; i < 4; i++) answers.push_back(ReadLine(s));
        close(s);
        // Nobody judges this one: taken once its time is over, before the
        // sender gives up.
        auto start = std::chrono::steady_clock::now();
        // The sender's 5000 ms must be longer than CONTROL_URL_ANSWER_MS, or it would give up
        // before the server answers.
        unjudged = ControlSendUrl(dir, "tel:4", 5000);
        unjudgedMs = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 start)
                              .count());
    });
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0], R"({"type":"url","result":"taken"})");
    EXPECT_EQ(answers[1], R"({"type":"proximity","result":"done"})");
    EXPECT_EQ(answers[2], R"({"type":"url","result":"refused","reason":"the call to 1 is still being set up"})");
    EXPECT_EQ(answers[3], R"({"type":"url","result":"taken"})");
    EXPECT_EQ(int(unjudged), int(ControlSendResult::Taken));
    // Shows that the answer came from the time limit and not at once; the 100 ms are leeway for
    // timer and clock differences.
    EXPECT_GE(unjudgedMs, long(CONTROL_URL_ANSWER_MS) - 100);
    EXPECT_EQ(judging.calls, (std::vector<std::string>{"url tel:1", "near", "url tel:2", "url sip:3", "url tel:4"}));
}

TEST_F(ControlSocketTest, NoServerWhenNothingListens)
{
    EXPECT_EQ(int(ControlSendUrl(dir, "sip:a@b", 2000)), int(ControlSendResult::NoServer));
    // A stale socket file without a server is none either.
    {
        // The inner scope starts a server and destroys it again, so the second send meets whatever
        // that server left at the path.
        ControlSocket control(iomux, &recorder, dir);
        ASSERT_TRUE(control.Listening());
    }
    EXPECT_EQ(int(ControlSendUrl(dir, "sip:a@b", 2000)), int(ControlSendResult::NoServer));
}

// Bad lines are dropped, logged and unanswered; the connection carries on
// with the next line, also after a line far over the limit and a line
// split over several writes.
TEST_F(ControlSocketTest, BadLinesAreDroppedAndTheConnectionStays)
{
    LogCapture log;
    ControlSocket control(iomux, &recorder, dir);
    ASSERT_TRUE(control.Listening());
    std::vector<std::string> answers;
    WithClient([&] {
        int s = Connect(dir + "/p");
        if (s < 0) return;
        SendAll(s, "not json\n");
        // The third type holds an escaped line feed, which the parser decodes. The log is expected
        // to show it as "a?b", so that text from a client cannot break a log line in two.
        SendAll(s, "{\"type\":\"unknown\"}\n{\"type\":\"url\"}\n{\"type\":\"a\\nb\"}\n");
        // 204800 letters are more than three times the 65536 bytes named in the log. The rest of
        // the line has to be skipped up to its newline, or the pieces would count as further
        // lines.
        SendAll(s, "{\"type\":\"url\",\"url\":\"" + std::string(200 * 1024, 'x') + "\"}\n");
        SendAll(s, "{\"type\":\"proximity\",");
        // Gives the loop time to read the first half by itself, so that the line has to be put
        // together from two reads.
        usleep(20000);
        SendAll(s, "\"near\":true}\n{\"type\":\"push\",\"kind\":\"alert\",\"payload\":{\"a\":1}}\n");
        // The first answer read must already be the one for proximity, which shows that none of
        // the bad lines before it was answered.
        answers.push_back(ReadLine(s));
        answers.push_back(ReadLine(s));
        // The lifecycle text is complete JSON but has no newline before the stream ends. It must
        // be neither answered nor handed to the recorder, so the last read gives a bare "(closed)
        // ".
        SendAll(s, "{\"type\":\"lifecycle\",\"event\":\"background\"}");
        shutdown(s, SHUT_WR);  // no newline: not a line
        answers.push_back(ReadLine(s));
        close(s);
    });
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0], R"({"type":"proximity","result":"done"})");
    EXPECT_EQ(answers[1], R"({"type":"push","result":"done"})");
    EXPECT_EQ(answers[2], "(closed) ");
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"near", R"(push alert {"a":1})"}));
    EXPECT_TRUE(log.Has("not a JSON object"));
    EXPECT_TRUE(log.Has("unknown type unknown"));
    EXPECT_TRUE(log.Has("missing: url"));
    EXPECT_TRUE(log.Has("unknown type a?b)"));
    EXPECT_TRUE(log.Has("line over 65536 bytes dropped"));
}

// Whoever else may write to the folder could put their own socket there:
// no control socket then. Another file at the socket's path is not removed.
TEST_F(ControlSocketTest, RefusesAnOpenFolderAndKeepsOtherFiles)
{
    LogCapture log;
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    {
        ControlSocket control(iomux, &recorder, dir);
        EXPECT_FALSE(control.Listening());
    }
    // Back to the mode mkdtemp() gave, so that the regular file is the only reason left for the
    // second refusal.
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    FILE* f = fopen((dir + "/p").c_str(), "w");
    ASSERT_TRUE(f);
    fputs("keep", f);
    fclose(f);
    {
        ControlSocket control(iomux, &recorder, dir);
        EXPECT_FALSE(control.Listening());
    }
    struct stat st;
    ASSERT_EQ(lstat((dir + "/p").c_str(), &st), 0);
    // Still a regular file, so it was neither removed nor replaced by a socket.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(log.Has("is not a folder of this user only"));
    EXPECT_TRUE(log.Has("exists and is not a socket"));
}
