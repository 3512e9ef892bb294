// The trace file: rotation at 1,000,000 bytes, the clear-logs delete, the
// loop's drain of standard error while log saving is off, and the brief
// terminal.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/trace_file.h"
#include "runtime/debug.h"
#include "runtime/platform_log.h"
#include "tests/shell/trace_stderr.h"
#include "tests/runtime/loop_helpers.h"

namespace {

const std::string HEADER = std::string("\n--------- version ") + TRACE_BUILD + "\n";

// Writes bytes to standard error (the trace pipe), waiting for room while the
// pipe is full; false when no room came within the time.
bool WriteStderr(const std::string& bytes, int timeoutMs = 30000)
{
    size_t done = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (done < bytes.size()) {
        ssize_t n = write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (std::chrono::steady_clock::now() > end) return false;
        pollfd p = {STDERR_FILENO, POLLOUT, 0};
        poll(&p, 1, 100);
    }
    return true;
}

std::string Pattern(size_t n, size_t seed = 0)
{
    std::string s(n, 'x');
    for (size_t i = 0; i < n; i++) s[i] = char('a' + (i * 7 + seed) % 26);
    return s;
}

void Put(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string Get(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(TraceFile, RotatesAtOneMillionBytes)
{
    struct Case {
        long size;     // of trace.txt after the last flush, header included
        bool rotates;
    } cases[] = { { 999999, false }, { 1000000, true }, { 1000001, true } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        TraceTestStderr err;
        TraceFile trace(err.dir);
        for (int i = 0; i < 4; i++) Put(trace.Path(std::to_string(i).c_str()), "old" + std::to_string(i));
        trace.RedirectStderr();
        const std::string content = Pattern(size_t(c.size) - HEADER.size());
        long last = 0;
        for (size_t at = 0; at < content.size(); at += 50000) {
            ASSERT_TRUE(WriteStderr(content.substr(at, 50000)));
            last = trace.Flush();
            if (at + 50000 < content.size()) {
                ASSERT_GT(last, 0) << "rotated early";
            }
        }
        if (!c.rotates) {
            EXPECT_EQ(last, c.size);
            EXPECT_EQ(Get(trace.Path("")), HEADER + content);
            EXPECT_EQ(Get(trace.Path("0")), "old0");
        }
        else {
            EXPECT_EQ(last, 0);  // the last rename's result
            EXPECT_EQ(TraceTestStderr::Size(trace.Path("")), -1);
            EXPECT_EQ(Get(trace.Path("0")), HEADER + content);
            EXPECT_EQ(Get(trace.Path("1")), "old0");
            EXPECT_EQ(Get(trace.Path("2")), "old1");
            EXPECT_EQ(Get(trace.Path("3")), "old2");  // the oldest one is gone
            // The next flush starts a new file with the header.
            ASSERT_TRUE(WriteStderr("next"));
            EXPECT_EQ(trace.Flush(), long(HEADER.size() + 4));
            EXPECT_EQ(Get(trace.Path("")), HEADER + "next");
        }
        trace.Close();
        // Everything also went on to the standard error that was there before.
        EXPECT_EQ(err.Saved(), content + (c.rotates ? "next" : ""));
    }
}

TEST(TraceFile, DeleteRemovesAllFiveAndCloseGivesStderrBack)
{
    TraceTestStderr err;
    TraceFile trace(err.dir);
    trace.RedirectStderr();
    for (int i = 0; i < 4; i++) Put(trace.Path(std::to_string(i).c_str()), "old");
    ASSERT_TRUE(WriteStderr("one"));
    EXPECT_EQ(trace.Flush(), long(HEADER.size() + 3));
    trace.Delete();
    for (const char* s : { "", "0", "1", "2", "3" }) EXPECT_EQ(TraceTestStderr::Size(trace.Path(s)), -1) << s;
    ASSERT_TRUE(WriteStderr("two"));
    trace.Flush();
    EXPECT_EQ(Get(trace.Path("")), HEADER + "two");
    trace.Close();
    EXPECT_EQ(Get(trace.Path("")), HEADER + "two\n");
    // Standard error is the saved stream again, no pipe in between.
    ASSERT_TRUE(WriteStderr("three"));
    EXPECT_EQ(err.Saved(), "onetwothree");
    // Without the folder the flush fails and reads nothing from the pipe.
    TraceFile nowhere(err.dir + "/missing");
    nowhere.RedirectStderr();
    ASSERT_TRUE(WriteStderr("kept"));
    EXPECT_EQ(nowhere.Flush(), -1);
    nowhere.Close();
    EXPECT_EQ(err.Saved(), "onetwothree");
}

// Saving off, the loop carries standard error on whole; a trace kept all the
// time also has it in trace.txt once, however the stop flushes after it; a
// trace file that cannot be opened does not stop the carrying.
TEST(TraceFile, SavingOffTheLoopCarriesStderrWhole)
{
    struct Case {
        const char* name;
        bool toFile;
        const char* folder;   // under the test's folder
        bool fileExpected;
    } cases[] = {
        {"saving off", false, "", false},
        {"kept all the time", true, "", true},
        {"kept, folder missing", true, "/missing", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A loop runs once: one for each case.
        std::unique_ptr<IIoMux> iomux(IIoMux::Create(true, 0));
        TraceTestStderr err;
        TraceFile trace(err.dir + c.folder);
        trace.RedirectStderr();
        trace.StartDrain(iomux.get(), c.toFile);
        // 200 KiB: three times what the pipe holds.
        const std::string content = Pattern(200 * 1024, 3);
        std::atomic<bool> written{false}, failed{false};
        std::thread writer([&] {
            for (size_t at = 0; at < content.size(); at += 1000)
                if (!WriteStderr(content.substr(at, 1000))) {
                    failed = true;
                    break;
                }
            written = true;
        });
        auto start = std::chrono::steady_clock::now();
        TimerFn check([&](ITimer* t) {
            if (failed || (written && err.Saved().size() >= content.size()) ||
                std::chrono::steady_clock::now() - start > std::chrono::seconds(60))
                iomux->OnShutdown();
            else t->Start(20);
        });
        ITimer timer(iomux.get(), &check);
        timer.Start(20);
        // The loop's own log lines would go into the pipe too.
        debug->SetLogging(false);
        iomux->Run();
        debug->SetLogging(true);
        writer.join();
        EXPECT_FALSE(failed) << "standard error stayed full: nobody drained the pipe";
        EXPECT_TRUE(err.Saved() == content) << "saved " << err.Saved().size() << " of " << content.size() << " bytes";
        // The stop's flush and close.
        trace.Flush();
        trace.Close();
        EXPECT_FALSE(trace.Draining());
        if (c.fileExpected) EXPECT_TRUE(Get(trace.Path("")) == HEADER + content + "\n") << Get(trace.Path("")).size();
        else if (!c.toFile) EXPECT_EQ(Get(trace.Path("")), HEADER + "\n") << "saving off: only the stop's flush";
        else EXPECT_EQ(TraceTestStderr::Size(trace.Path("")), -1);
    }
}

// Kept brief, the terminal gets the lines meant for the person at it (the
// log's lines with the mark, and what does not come through the log at all)
// whole, however the pipe's reads and the writers cut them; the file gets
// every line. Switched back, the terminal gets everything again.
TEST(TraceFile, BriefTerminalShowsThePersonsLinesAndTheFileKeepsAll)
{
    TraceTestStderr err;
    TraceFile trace(err.dir);
    trace.RedirectStderr();
    trace.TerminalBrief(true);
    const std::string mark = TERMINAL_MARK;
    // A line the log writes itself ("logged"), or bytes written to standard
    // error in pieces, the way a library or a sanitizer may write them.
    struct Case {
        std::string text;
        bool logged;
        bool shown;
        std::vector<size_t> cuts;   // where the writer stops, with a flush between
    } cases[] = {
        {"didUpdatePushCredentials: voip  84fe2f5b00206eac", true, false, {}},
        {mark + "web server on 127.0.0.1 and ::1, http port 10008, https port 10009", true, true, {}},
        {"Machine x86_64 Device Simulator " + Pattern(3000, 1), true, false, {}},
        {mark + "call with " + Pattern(3000, 2) + " connected", true, true, {}},
        {"==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020", false, true, {5, 20}},
        {"2026-12-13 17:40:20.396 ordalis[18691:18710] Siri authorization status not determined", false, false,
         {3, 30, 50}},
        {"2026-12-13 17:40:20.396 ordalis[18691:18710] " + mark + "registered with the PBX", false, true, {46, 50}},
        {"ordalis:no blank is not the mark", true, false, {}},
        {"", true, false, {}},
        {"", false, true, {}},
    };
    for (const Case& c : cases) {
        if (c.logged) {
            ios_nslog_line(c.text.c_str());
            continue;
        }
        std::string line = c.text + "\n";
        size_t at = 0;
        for (size_t cut : c.cuts) {
            ASSERT_TRUE(WriteStderr(line.substr(at, cut - at)));
            trace.Flush();
            at = cut;
        }
        ASSERT_TRUE(WriteStderr(line.substr(at)));
    }
    trace.Flush();
    // The file: the header, then every line as it was written.
    std::string file = Get(trace.Path(""));
    ASSERT_EQ(file.compare(0, HEADER.size(), HEADER), 0) << file.substr(0, 200);
    std::string expected;
    size_t at = HEADER.size();
    for (const Case& c : cases) {
        size_t end = file.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "the file lacks a line";
        std::string line = file.substr(at, end + 1 - at);
        EXPECT_NE(line.find(c.text + "\n"), std::string::npos) << line.substr(0, 200);
        if (c.shown) expected += line;
        at = end + 1;
    }
    EXPECT_EQ(at, file.size()) << "the file has more lines than were written";
    EXPECT_TRUE(err.Saved() == expected) << "terminal:\n" << err.Saved().substr(0, 2000) << "\nwanted:\n"
                                         << expected.substr(0, 2000);

    // All lines again, and a line left unfinished goes out at the close.
    size_t before = err.Saved().size();
    trace.TerminalBrief(false);
    ios_nslog_line("Siri authorization status not determined");
    ASSERT_TRUE(WriteStderr("unfinished"));
    trace.Flush();
    trace.Close();
    std::string after = err.Saved().substr(before);
    EXPECT_NE(after.find("] Siri authorization status not determined\n"), std::string::npos) << after;
    EXPECT_EQ(after.substr(after.size() - 10), "unfinished") << after;
}
