// The trace file: rotation at 1,000,000 bytes, the clear-logs delete, and the
// loop's drain of standard error while log saving is off.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shell/trace_file.h"
#include "runtime/debug.h"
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
