// A shell for the bridge's tests: it owns the shell's ends of both rings,
// performs every call towards the shell by recording it as one line of text
// ("forms_set_forms_property 0 "CPU/SHUTDOWN" "1""), and steps its own loop
// until a condition holds. The core's entry points are recorded by TestCore.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/ios_async.h"
#include "bridge/ios_event.h"
#include "bridge/ios_tables.h"

// Turns one performed call into text, claiming what it reads.
inline std::string record_call(IosAsyncReader* r, const tag_ios_async_handler* table)
{
    const tag_ios_async_handler& e = table[r->last_handler];
    std::string line = e.name;
    line += " " + std::to_string(r->last_target);
    for (const char* l = e.letters + 1; *l; l++) {
        line += ' ';
        switch (*l) {
        case 'I': line += std::to_string(r->get_int()); break;
        case 'Z': line += r->get_bool() ? "1" : "0"; break;
        case 'A': {
            IosString s = r->get_string();
            line += s ? "\"" + ios_utf8(*s) + "\"" : "nil";
            break;
        }
        case 'B': {
            int n = 0;
            uint8_t* p = r->get_byte_array(&n, true);
            line += p ? "[" + std::to_string(n) + "]" : "[nil]";
            free(p);
            break;
        }
        case 'M': {
            int n = 0;
            const uint8_t* p = r->get_memory(&n);
            line += p ? "<" + std::to_string(n) + ">" : "<nil>";
            break;
        }
        }
    }
    return line;
}

class TestShell : public IosAsyncSignal {
public:
    explicit TestShell(IosRingMemory toShell = IosRingMemory(), IosRingMemory toCore = IosRingMemory())
        : writer(ios_event_table, IOS_EVENT_CALLS, toCore),
          reader(ios_async_table, IOS_ASYNC_CALLS, this, toShell)
    {
        for (auto& m : methods) m = perform;
        current = this;
        ios_async_set_reader(&reader);
        ios_async_signal_hook = [](IosAsyncReader*) {
            if (TestShell* s = current.load()) s->signalled = true;
        };
    }
    ~TestShell()
    {
        ios_async_set_reader(nullptr);
        current = nullptr;
    }

    Target ios_async_get_id_obj(int) override { return {this, methods}; }
    void ios_async_signal_handler(IosAsyncReader* r) override
    {
        while (r->dequeue()) {
        }
    }

    // Drains the ring now.
    void Drain() { ios_async_signal_handler(&reader); }

    // Steps until pred holds (draining on every step); false on timeout.
    bool RunUntil(const std::function<bool()>& pred, unsigned ms = 10000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            Drain();
            writer.flush();
            if (pred()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    bool Has(const std::string& line) const
    {
        for (auto& c : calls)
            if (c == line) return true;
        return false;
    }
    // Calls recorded after index from.
    std::vector<std::string> Since(size_t from) const
    {
        return std::vector<std::string>(calls.begin() + long(std::min(from, calls.size())), calls.end());
    }

    std::vector<std::string> calls;
    IosEventWriter writer;
    IosAsyncReader reader;
    std::atomic<bool> signalled{false};

private:
    static void perform(void* self, IosAsyncReader* r)
    {
        TestShell* s = static_cast<TestShell*>(self);
        s->calls.push_back(record_call(r, s->reader.handler_table));
    }
    static inline std::atomic<TestShell*> current{nullptr};
    IosAsyncMethod methods[IOS_ASYNC_CALLS];
};
