// The URL handler: the address table (schemes, number filter, cut), the
// framing of objects on the stream, and the real socket with socat as the
// sending program, the owner-only socket and a peer of another user.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/url_handler.h"
#include "network/client_ud_socket.h"
#include "tests/client/recording_launcher.h"
#include "tests/loop_thread.h"
#include "tests/peer_programs.h"
#include "tests/runtime/loop_helpers.h"
#include "tests/webserver/server_process.h"

namespace {

using wstest::Python;
using wstest::Shell;

// Checks the URL handler in three layers, each with its own fixture, and reads the outcome from
// the calls a recording launcher collects. The first hands addresses straight to HandleUrl, with
// no provider and no socket path. The second builds on it and feeds bytes to a LocalConnection, to
// see how objects are cut out of a stream. The third runs the handler on a loop thread with a real
// socket file, where outside programs connect. There, the handler is created, shut down and
// deleted on the loop, and has to be idle before it is deleted.
class UrlHandlerTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        iomux = IIoMux::Create(true, 0);
        handler = new UrlHandler(iomux, nullptr, nullptr);
        handler->SetLauncherApi(&launcher);
    }
    void TearDown() override
    {
        delete handler;
        delete iomux;
    }
    IIoMux* iomux;
    UrlHandler* handler;
    RecordingLauncher launcher;
};

// Each row goes through HandleUrl alone. In the first one the blanks, brackets and dash are
// filtered out and the part from the semicolon on is dropped, leaving +497031730091. A plus counts
// only in front and commas only after a digit: ",,12+3" becomes 123, while "1,2" stays. A sip
// address keeps its parameters. Scheme spelling matters: "Sip:" is taken, "sIp:" is not.
TEST_F(UrlHandlerTable, AddressesBecomeLauncherActions)
{
    struct {
        const char* url;
        const char* call;     // none: nothing reaches the launcher
        const char* logLine;  // a line the handler must log, or none
    } cases[] = {
        { "TEL:+49 (7031) 730-091;phone-context=x", "StartCall null \"+497031730091\" null 0", "Starting phone call.." },
        { "tel:,,12+3", "StartCall null \"123\" null 0", nullptr },
        { "tel:1,2", "StartCall null \"1,2\" null 0", nullptr },
        { "Tel:*31#", "StartCall null \"*31#\" null 0", nullptr },
        { "phone:0815", "StartCall null \"0815\" null 0", nullptr },
        { "CALLTO:0815", "StartCall null \"0815\" null 0", nullptr },
        { "tel:;+49", nullptr, "Empty target." },
        { "tel:abc", nullptr, "Empty target." },
        { "Sip:alice@example.com;transport=tls", "StartCall \"alice@example.com;transport=tls\" null null 0",
          "Starting phone call." },
        { "sips:bob@example.com", "StartCall \"bob@example.com\" null null 0", nullptr },
        { "sIp:alice@example.com", nullptr, "Unknown URI scheme." },
        { "sip:", nullptr, "Empty target." },
        { "im:carol@example.com", "StartChat \"carol@example.com\"", "Starting chat." },
        { "IM:carol", "StartChat \"carol\"", nullptr },
        { "com.velmora.ordalis:app/chat?x=1", "ShowApp \"app/chat?x=1\"", "Open permalink (app/chat?x=1)" },
        { "Com.velmora.ordalis:app", nullptr, "Unknown URI scheme." },
        { "mailto:dave@example.com", nullptr, "Unknown URI scheme." },
        { "no colon here", nullptr, "Invalid URI." },
        { "", nullptr, "Invalid URI." },
    };
    for (auto& c : cases) {
        launcher.calls.clear();
        // Made anew for each row, so a line logged for an earlier address cannot satisfy this one.
        LogCapture log;
        handler->HandleUrl(c.url);
        if (c.call) {
            ASSERT_EQ(launcher.calls.size(), 1u) << c.url;
            EXPECT_EQ(launcher.calls[0], c.call) << c.url;
        }
        else {
            // The message is built only when the expectation fails, so calls[0] is not touched
            // while the list is empty.
            EXPECT_TRUE(launcher.calls.empty()) << c.url << ": " << launcher.calls[0];
        }
        if (c.logLine) {
            EXPECT_TRUE(log.Has(c.logLine)) << c.url << "\n" << log.Text();
        }
    }
}

// The limit covers the scheme too: of "tel:" and 5000 digits, 4 + 4092 bytes remain, so 4092
// digits reach the launcher.
TEST_F(UrlHandlerTable, AddressesAreCutAt4096Bytes)
{
    // The colon past the cut is never seen.
    std::string late = std::string(4096, 'a') + ":x";
    LogCapture log;
    handler->HandleUrl(late.c_str());
    EXPECT_TRUE(log.Has("Invalid URI."));
    std::string digits = "tel:" + std::string(5000, '5');
    handler->HandleUrl(digits.c_str());
    ASSERT_EQ(launcher.calls.size(), 1u);
    EXPECT_EQ(launcher.calls[0], "StartCall null \"" + std::string(4092, '5') + "\" null 0");
}

// Bytes as a connection reads them, without a socket.
class UrlHandlerStream : public UrlHandlerTable {
protected:
    void SetUp() override
    {
        // The connection is built on the handler, so the handler has to exist first; TearDown goes
        // the other way round.
        UrlHandlerTable::SetUp();
        connection = new LocalConnection(handler);
    }
    void TearDown() override
    {
        delete connection;
        UrlHandlerTable::TearDown();
    }
    // Passes on what Received returns: true to go on reading, false when the connection has to
    // end.
    bool Feed(const std::string& bytes) { return connection->Received(bytes.data(), bytes.size()); }
    LocalConnection* connection;
};

// Each row lists the reads as they arrive and the numbers that must be called, in order. The
// fourth row splits the first object after 10 bytes and the second after 3, so the middle read
// ends one object and begins the next. Stray closing braces, arrays and strings between objects
// are skipped.
TEST_F(UrlHandlerStream, ObjectsAreFoundByTheirBraces)
{
    const std::string a = "{\"mt\":\"Url\",\"url\":\"tel:1\"}";
    const std::string b = "{\"mt\":\"Url\",\"url\":\"tel:2\"}";
    struct {
        std::vector<std::string> reads;
        std::vector<std::string> numbers;
    } cases[] = {
        { { a + b }, { "1", "2" } },
        { { a + "\n" + b + "\n" }, { "1", "2" } },
        { { a + " \r\n\t} }" + b }, { "1", "2" } },
        { { a.substr(0, 10), a.substr(10) + b.substr(0, 3), b.substr(3) }, { "1", "2" } },
        // Braces and quotes inside strings do not count.
        { { "{\"mt\":\"Url\",\"url\":\"tel:3\",\"x\":\"}{\\\"}\"}" + a }, { "3", "1" } },
        // Ignored: another "mt", no "url", a "url" that is no string, bad JSON.
        { { "{\"mt\":\"Other\",\"url\":\"tel:9\"}{\"mt\":\"Url\"}{\"mt\":\"Url\",\"url\":9}{\"mt\":\"Url\",,}" + a },
          { "1" } },
        { { "{\"url\":\"tel:9\"}[1]\"x\"" + b }, { "2" } },
    };
    for (auto& c : cases) {
        delete connection;
        // A new connection for each row, so no unfinished bytes carry over from the row before.
        connection = new LocalConnection(handler);
        launcher.calls.clear();
        // Ignored or broken objects must not end the connection either, so each read has to return
        // true.
        for (const std::string& r : c.reads) ASSERT_TRUE(Feed(r));
        std::vector<std::string> want;
        for (const std::string& n : c.numbers) want.push_back("StartCall null \"" + n + "\" null 0");
        EXPECT_EQ(launcher.calls, want) << c.reads[0];
    }
}

TEST_F(UrlHandlerStream, AnObjectOverTheBufferEndsTheConnection)
{
    std::string big = "{\"mt\":\"Url\",\"url\":\"tel:" + std::string(20000, '1') + "\"}";
    // The && stops at the first read that is refused, as nothing more would be read from an ended
    // connection.
    EXPECT_FALSE(Feed(big.substr(0, 8000)) && Feed(big.substr(8000, 8000)) && Feed(big.substr(16000)));
    EXPECT_TRUE(launcher.calls.empty());
    // The largest object that fits is still handled.
    delete connection;
    connection = new LocalConnection(handler);
    std::string head = "{\"mt\":\"Url\",\"url\":\"tel:7\",\"pad\":\"";
    // Pads the object to exactly one byte less than the buffer: the 2 stands for the closing quote
    // and brace. The split at 9000 below needs a buffer larger than that.
    std::string fits = head + std::string(URL_HANDLER_BUFFER - 1 - head.size() - 2, 'p') + "\"}";
    ASSERT_EQ(fits.size(), URL_HANDLER_BUFFER - 1);
    EXPECT_TRUE(Feed(fits.substr(0, 9000)));
    EXPECT_TRUE(Feed(fits.substr(9000)));
    ASSERT_EQ(launcher.calls.size(), 1u);
}

// The handler listening on a socket in a temporary folder, on its own loop.
class UrlHandlerSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ordalis-url-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/url.sock";
        // The handler belongs to the loop's thread, so it is made there. The path is a member and
        // outlives the handler that was given its pointer.
        loop.Run([&] {
            provider = CreateClientUDSocketProvider();
            handler = new UrlHandler(loop.iomux, provider, path.c_str());
            handler->SetLauncherApi(&launcher);
        });
        ASSERT_TRUE(loop.WaitFor([&] { return access(path.c_str(), F_OK) == 0; }));
    }
    void TearDown() override
    {
        // Shutdown finishes over later turns of the loop, so the test waits for the listener and
        // all connections to be gone before deleting anything. After the shutdown test this is a
        // second call, which has to do no harm.
        loop.Run([&] { handler->Shutdown(); });
        EXPECT_TRUE(loop.WaitFor([&] { return !handler->Listening() && handler->ConnectionCount() == 0; }));
        loop.Run([&] {
            delete handler;
            delete provider;
        });
        loop.Stop();
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket file stays behind";
        system(("rm -rf " + dir).c_str());
    }
    void WriteFile(const char* name, const std::string& text)
    {
        std::string file = dir + "/" + name;
        FILE* f = fopen(file.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
        // Readable for everyone whatever the umask, since the peer running as another user has to
        // open these files.
        chmod(file.c_str(), 0644);
    }
    // A peer that sends a file and keeps its end open until the handler
    // closes the connection: prints "closed", "answered" or "open" (after
    // 20 s).
    std::string Peer(const char* name)
    {
        // An empty recv means the handler closed the connection. A broken pipe or reset counts as
        // closed too, because the handler may close while a large file is still being sent.
        WriteFile("peer.py", "import socket, sys\n"
                             "s = socket.socket(socket.AF_UNIX)\n"
                             "s.connect(sys.argv[1])\n"
                             "s.settimeout(20)\n"
                             "try:\n"
                             "    s.sendall(open(sys.argv[2], 'rb').read())\n"
                             "    print('answered' if s.recv(100) else 'closed')\n"
                             "except (BrokenPipeError, ConnectionResetError):\n"
                             "    print('closed')\n"
                             "except socket.timeout:\n"
                             "    print('open')\n");
        // Returns the command without running it, so a caller can put setpriv in front before
        // passing it to Shell.
        return std::string(Python()) + " " + dir + "/peer.py " + path + " " + dir + "/" + name + " 2>&1";
    }
    size_t Calls()
    {
        // Read on the loop's thread, where the handler adds to the list.
        size_t n = 0;
        loop.Run([&] { n = launcher.calls.size(); });
        return n;
    }
    std::string dir, path;
    testloop::LoopThread loop;
    ClientUDSocketProvider* provider = nullptr;
    UrlHandler* handler = nullptr;
    RecordingLauncher launcher;
};

TEST_F(UrlHandlerSocket, SocatSendsTwoObjectsSplitByALineFeed)
{
    REQUIRE_PROGRAM("socat");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The shell's printf turns the escaped \n into the line feed between the objects. With -t 5
    // socat stays up to five seconds after its input ends.
    Shell("printf '{\"mt\":\"Url\",\"url\":\"tel:+4970\"}\\n{\"mt\":\"Url\",\"url\":\"sip:bob@example.com\"}\\n' | "
          "socat -t 5 - UNIX-CONNECT:" + path);
    ASSERT_TRUE(loop.WaitFor([&] { return launcher.calls.size() == 2; })) << Calls();
    loop.Run([&] {
        EXPECT_EQ(launcher.calls[0], "StartCall null \"+4970\" null 0");
        EXPECT_EQ(launcher.calls[1], "StartCall \"bob@example.com\" null null 0");
    });
    ASSERT_TRUE(loop.WaitFor([&] { return handler->ConnectionCount() == 0; }));
}

TEST_F(UrlHandlerSocket, A20KObjectClosesTheConnection)
{
    // The peer keeps its end open: only the handler can close it.
    WriteFile("big.json", "{\"mt\":\"Url\",\"url\":\"tel:1\",\"pad\":\"" + std::string(20000, 'p') + "\"}");
    EXPECT_EQ(Shell(Peer("big.json")), "closed\n");
    EXPECT_EQ(Calls(), 0u);
    EXPECT_TRUE(loop.WaitFor([&] { return handler->ConnectionCount() == 0; }));
}

TEST_F(UrlHandlerSocket, APeerOfAnotherUserIsRefused)
{
    if (getuid() != 0 || !HaveProgram("setpriv") || !HaveProgram("socat"))
        GTEST_SKIP() << "another user's peer needs root, setpriv (util-linux) and socat";
    // Being root is not enough: in some containers the switch of user fails, so it is tried before
    // the test relies on it.
    if (Shell("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null && echo switched") != "switched\n")
        GTEST_SKIP() << "this machine does not let root switch to user nobody (a user namespace?)";
    // The owner-only mode keeps nobody out; widen it to reach the check behind it.
    chmod(dir.c_str(), 0755);
    // Connecting takes write permission on the socket and search permission on its folder; without
    // both, the peer would fail at connect and the handler's own check would go untested.
    chmod(path.c_str(), 0666);
    WriteFile("call.json", "{\"mt\":\"Url\",\"url\":\"tel:666\"}");
    EXPECT_EQ(Shell("setpriv --reuid=65534 --regid=65534 --clear-groups " + Peer("call.json")), "closed\n");
    EXPECT_EQ(Calls(), 0u);
    // The same bytes from our own user are handled.
    Shell("socat -t 5 - UNIX-CONNECT:" + path + " <" + dir + "/call.json");
    ASSERT_TRUE(loop.WaitFor([&] { return launcher.calls.size() == 1; }));
    loop.Run([&] { EXPECT_EQ(launcher.calls[0], "StartCall null \"666\" null 0"); });
}

TEST_F(UrlHandlerSocket, ShutdownRefusesNewConnectionsAndClosesOpenOnes)
{
    REQUIRE_PROGRAM("socat");
    pid_t peer = fork();
    if (peer == 0) {
        // A process group of its own, so that one signal to the group later ends the shell, sleep
        // and socat together.
        setpgid(0, 0);
        // sleep sends nothing but holds socat's input open, which keeps an idle connection for
        // Shutdown to close.
        execlp("sh", "sh", "-c", ("sleep 60 | socat -t 60 - UNIX-CONNECT:" + path).c_str(), (char*)nullptr);
        // Reached only if exec failed; _exit leaves without running the test program's exit
        // handlers in the child.
        _exit(127);
    }
    ASSERT_TRUE(loop.WaitFor([&] { return handler->ConnectionCount() == 1; }));
    loop.Run([&] { handler->Shutdown(); });
    EXPECT_TRUE(loop.WaitFor([&] { return !handler->Listening() && handler->ConnectionCount() == 0; }));
    kill(-peer, SIGTERM);
    kill(peer, SIGTERM);
    waitpid(peer, nullptr, 0);
}

}  // namespace
