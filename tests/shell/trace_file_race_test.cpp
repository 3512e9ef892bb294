// A saving pass and the stop flushing and closing at the same time, again and
// again; built once more under ThreadSanitizer (tsan.cmake).
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shell/trace_file.h"
#include "tests/shell/trace_stderr.h"

TEST(TraceFileRace, SavingPassAndStopFlushTogether)
{
    TraceTestStderr err;
    TraceFile trace(err.dir);
    trace.RedirectStderr();
    size_t sent = 0;
    for (int round = 0; round < 40; round++) {
        TraceSaver saver(&trace, 1, 0);
        saver.SaveLog(true);
        if (round % 3 == 0) saver.ClearLogs();
        for (int i = 0; i < 20; i++) {
            std::string line = "round " + std::to_string(round) + " line " + std::to_string(i) + "\n";
            if (write(STDERR_FILENO, line.data(), line.size()) == ssize_t(line.size())) sent += line.size();
            // The stop: flush and close while a pass may be running.
            trace.Flush();
            if (i % 5 == 4) trace.Close();
            std::this_thread::yield();
        }
        saver.SaveLog(false);
        for (int wait = 0; saver.Running() && wait < 3000; wait++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(saver.Running());
        trace.RedirectStderr();
    }
    trace.Close();
    // Whatever was written while a pipe was there went on to the saved stream.
    EXPECT_GE(err.Saved().size(), size_t(1));
    EXPECT_LE(err.Saved().size(), sent);
}
