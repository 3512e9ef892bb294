// The bridge on the test's own thread: ios_main over private rings, the test
// shell at their other ends and the test core behind the handlers. Calls are
// stepped by hand: Drain() performs what the core posted, Dispatch() runs
// what the shell posted.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "bridge/ios_main.h"
#include "bridge/ios_tables.h"
#include "test_core.h"
#include "test_shell.h"

class BridgeFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_core::reset();
        core = test_core::table();
        ios_core_install(&core);
        toShell = {shellSlots.get(), &shellWrite, &shellRead};
        toCore = {coreSlots.get(), &coreWord, &coreAck};
        iomux = IIoMux::Create(true, 0);
        queue.reset(new ios_async(toShell));
        ASSERT_EQ(1, queue->init(ios_async_table, IOS_ASYNC_CALLS));
        events.reset(new ios_event(toCore));
        ASSERT_EQ(1, events->init(ios_event_table, IOS_EVENT_CALLS));
        shell.reset(new TestShell(toShell, toCore));
        top = new ios_main(iomux, queue.get(), events.get(), -1);
        platform = top;
        shell->Drain();
        taken = shell->calls.size();
    }
    void TearDown() override
    {
        delete top;
        shell->Drain();
        shell.reset();
        events.reset();
        queue.reset();
        delete iomux;
        ios_core_install(nullptr);
    }
    // Runs every call the shell has posted.
    void Dispatch()
    {
        while (!events->empty()) events->run_one();
    }
    // The calls the shell performed since the last Take().
    std::vector<std::string> Take()
    {
        shell->Drain();
        std::vector<std::string> out = shell->Since(taken);
        taken = shell->calls.size();
        return out;
    }

    IosClientCore core;
    std::unique_ptr<uint64_t[]> shellSlots{new uint64_t[IOS_RING_SLOTS]()};
    std::unique_ptr<uint64_t[]> coreSlots{new uint64_t[IOS_RING_SLOTS]()};
    std::atomic<uint32_t> shellWrite{0}, shellRead{0}, coreWord{0}, coreAck{0};
    IosRingMemory toShell, toCore;
    IIoMux* iomux = nullptr;
    std::unique_ptr<ios_async> queue;
    std::unique_ptr<ios_event> events;
    std::unique_ptr<TestShell> shell;
    ios_main* top = nullptr;
    UAppClientMain* platform = nullptr;
    size_t taken = 0;
};
