// Small adapters for tests that drive the event loop with lambdas, and a
// capture of the log (the platform log writes to stderr here).
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "runtime/iomux.h"

struct ExecFn final : UIoExec {
    std::function<void(void*)> fn;
    explicit ExecFn(std::function<void(void*)> f = nullptr) : fn(std::move(f)) {}
    void IoExec(void* context) override { fn(context); }
};

struct TimerFn final : UTimer {
    std::function<void(ITimer*)> fn;
    explicit TimerFn(std::function<void(ITimer*)> f = nullptr) : fn(std::move(f)) {}
    void TimerOnTimeout(ITimer* timer) override { fn(timer); }
};

struct ContextFn final : UIoContext {
    std::function<void(bool, bool)> fn;
    explicit ContextFn(std::function<void(bool, bool)> f = nullptr) : fn(std::move(f)) {}
    void IoContextNotify(bool readable, bool writable) override
    {
        if (fn) fn(readable, writable);
    }
};

// Counts loop iterations through the main-loop hook and keeps the timeouts.
struct IterationCounter : IIoMainLoopExtension {
    int iteration = 0;
    std::vector<int> timeouts;
    void MainLoopHook(int timeout) override
    {
        iteration++;
        timeouts.push_back(timeout);
    }
};

// Redirects stderr into a temporary file while alive.
class LogCapture {
public:
    LogCapture()
    {
        fflush(stderr);
        saved = dup(STDERR_FILENO);
        char path[] = "/tmp/ordalis-log-XXXXXX";
        file = mkstemp(path);
        unlink(path);
        dup2(file, STDERR_FILENO);
    }
    ~LogCapture()
    {
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        close(file);
    }
    std::string Text() const
    {
        fflush(stderr);
        std::string out;
        char buf[4096];
        off_t off = 0;
        ssize_t n;
        while ((n = pread(file, buf, sizeof(buf), off)) > 0) {
            out.append(buf, (size_t)n);
            off += n;
        }
        return out;
    }
    bool Has(const std::string& line) const { return Text().find(line) != std::string::npos; }

private:
    int saved;
    int file;
};

// A loop per test, with a guard timer so that a broken test cannot hang.
class LoopTest : public ::testing::Test {
protected:
    IIoMux* iomux = nullptr;

    void SetUp() override { iomux = IIoMux::Create(true, 0); }
    void TearDown() override { delete iomux; }

    void RunLoop(unsigned guardMs = 30000)
    {
        TimerFn guardUser([this](ITimer*) {
            ADD_FAILURE() << "the loop did not end in time";
            iomux->OnShutdown();
        });
        ITimer guard(iomux, &guardUser);
        guard.Start(guardMs);
        iomux->Run();
    }
    // Ends the loop after the current iteration (no shutdown handlers).
    void Stop() { iomux->OnShutdown(); }
};
