// Calls per second through the ring towards the shell, between two threads:
// the core's poster on one (strings copied into the ring), the shell's reader
// on the other (claiming and freeing the copies). The anchor is
// boost::lockfree::spsc_queue carrying the same messages: the writer copies
// the strings, the reader frees them; both sides spin when the queue is full
// or empty, as its users do in a busy loop.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <thread>

#include <boost/lockfree/spsc_queue.hpp>

#include "bench/bench_compare.h"
#include "bridge/ios_async.h"

namespace {

constexpr unsigned CALLS = 2000000;

const char* const TEXT_A = "0123456789abcdef0123";
const char* const TEXT_B = "sip:someone@example.com";

tag_ios_async_handler table[] = {{"int", "II", nullptr}, {"strings", "IAA", nullptr}, {nullptr, nullptr, nullptr}};

std::atomic<uint64_t> sink{0};

void read_int(void*, IosAsyncReader* r)
{
    sink += unsigned(r->get_int());
}

void read_strings(void*, IosAsyncReader* r)
{
    IosString a = r->get_string();
    IosString b = r->get_string();
    sink += (a ? a->size() : 0) + (b ? b->size() : 0);
}

IosAsyncMethod methods[2] = {read_int, read_strings};

struct Shell : IosAsyncSignal {
    Target ios_async_get_id_obj(int) override { return {this, methods}; }
    void ios_async_signal_handler(IosAsyncReader*) override {}
};

double ours(bool strings)
{
    static uint64_t slots[IOS_RING_SLOTS];
    std::atomic<uint32_t> w{0}, r{0};
    IosRingMemory m{slots, &w, &r};
    ios_async queue(m);
    queue.init(table, 2);
    Shell target;
    IosAsyncReader reader(table, 2, &target, m);
    double t0 = BenchNow();
    std::thread consumer([&] {
        for (unsigned n = 0; n < CALLS;) {
            if (reader.dequeue()) n++;
        }
    });
    for (unsigned i = 0; i < CALLS; i++) {
        // Like a full spsc queue, a full ring makes the writer wait.
        while (queue.waiting()) queue.flush();
        if (strings) queue.post(1, 0, TEXT_A, TEXT_B);
        else queue.post(0, 0, int(i));
    }
    while (!queue.flush()) {
    }
    consumer.join();
    return CALLS / (BenchNow() - t0);
}

struct Message {
    int index;
    int value;
    char* a;
    char* b;
};

double anchor(bool strings)
{
    boost::lockfree::spsc_queue<Message, boost::lockfree::capacity<8192>> q;
    double t0 = BenchNow();
    std::thread consumer([&] {
        Message msg;
        for (unsigned n = 0; n < CALLS;) {
            if (!q.pop(msg)) continue;
            n++;
            if (msg.index == 0) {
                sink += unsigned(msg.value);
            }
            else {
                sink += strlen(msg.a) + strlen(msg.b);
                free(msg.a);
                free(msg.b);
            }
        }
    });
    for (unsigned i = 0; i < CALLS; i++) {
        Message msg = strings ? Message{1, 0, strdup(TEXT_A), strdup(TEXT_B)} : Message{0, int(i), nullptr, nullptr};
        while (!q.push(msg)) {
        }
    }
    consumer.join();
    return CALLS / (BenchNow() - t0);
}

}  // namespace

int main(int argc, char** argv)
{
    BenchRounds bench("bench_bridge_ring", argc, argv);
    // The ring's slots are 8 bytes and a call of two strings takes four, so
    // the spsc queue gets 8192 messages of its own size.
    if (bench.Wants("integer calls"))
        bench.Compare("integer calls", "calls/s", BENCH_HIGHER_IS_BETTER, [] { return ours(false); },
                      {{"boost spsc_queue (8192 messages)", [] { return anchor(false); }, 0.9}});
    if (bench.Wants("two-string calls"))
        bench.Compare("two-string calls", "calls/s", BENCH_HIGHER_IS_BETTER, [] { return ours(true); },
                      {{"boost spsc_queue (8192 messages, strdup/free)", [] { return anchor(true); }, 0.9}});
    return bench.Finish();
}
