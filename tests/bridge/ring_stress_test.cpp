// Both rings under load, with their real writers and readers on two threads:
// random signatures (nulls, claimed and unclaimed byte arrays, frames), a
// reader that stalls so that the writers overflow, and two more threads
// changing the request bits of the word that carries the ring's write
// position. Every call must arrive once, in order and intact, except frames
// that did not fit, which are counted; every copy must be freed (the sanitizer
// checks) and every frame released exactly once.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/ios_async.h"
#include "bridge/ios_data.h"
#include "bridge/ios_event.h"

namespace {

constexpr unsigned TABLE = 24;

uint64_t mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Signature i: a leading I (the sequence number), then up to six letters.
std::vector<std::string> make_signatures(uint64_t seed)
{
    std::vector<std::string> out;
    for (unsigned i = 0; i < TABLE; i++) {
        std::string s = "I";
        uint64_t r = mix(seed + i);
        unsigned n = i == 0 ? 0 : unsigned(r % 7);
        for (unsigned k = 0; k < n; k++) s += "IZABM"[mix(r + k) % 5];
        // Call 0 never carries a frame: the last call of a run is one.
        out.push_back(s);
    }
    return out;
}

unsigned call_index(uint64_t seq, uint64_t total)
{
    return seq + 1 == total ? 0 : unsigned(mix(seq * 7 + 1) % TABLE);
}

uint8_t frameBytes[256];

// The expected value of argument k of call seq.
int int_arg(uint64_t seq, unsigned k)
{
    return int32_t(mix(seq * 131 + k));
}

bool has_value(uint64_t seq, unsigned k)
{
    return mix(seq * 17 + k) % 5 != 0;
}

std::string text_arg(uint64_t seq, unsigned k)
{
    unsigned n = unsigned(mix(seq * 29 + k) % 24);
    std::string s;
    for (unsigned i = 0; i < n; i++) s += char('a' + mix(seq + i + k) % 26);
    return s;
}

std::u16string wide_text_arg(uint64_t seq, unsigned k)
{
    std::u16string s;
    for (char c : text_arg(seq, k)) s += char16_t(c);
    if (mix(seq + k) % 3 == 0) s += u"\u00e9\u4e2d";
    return s;
}

// Calls per direction; the default keeps a sanitizer run of the suite short,
// ORDALIS_RING_STRESS_CALLS=5000000 gives the long run (10^7 calls in all).
unsigned calls_per_direction()
{
    if (const char* env = getenv("ORDALIS_RING_STRESS_CALLS")) return unsigned(strtoul(env, nullptr, 10));
    return 250000;
}

std::atomic<bool> failed{false};

struct Direction {
    std::vector<std::string> signatures;
    uint64_t total = 0;
    uint64_t next = 0;      // reader: next sequence expected
    uint64_t received = 0;
    uint64_t skipped = 0;   // frames that never arrived
    std::string failure;

    // A call arrived: checks that only frames were skipped before it.
    bool arrive(uint64_t seq)
    {
        if (seq < next || seq >= total) {
            if (failure.empty()) failure = "sequence " + std::to_string(seq) + " after " + std::to_string(next);
            failed = true;
            return false;
        }
        for (; next < seq; next++) {
            if (signatures[call_index(next, total)].find('M') == std::string::npos) {
                if (failure.empty()) failure = "call " + std::to_string(next) + " lost";
                failed = true;
                return false;
            }
            skipped++;
        }
        next = seq + 1;
        received++;
        return true;
    }
    void fail(uint64_t seq, const char* what)
    {
        if (failure.empty()) failure = std::string(what) + " in call " + std::to_string(seq);
        failed = true;
    }
};

// ---- towards the shell ----

Direction toShell;
std::atomic<uint64_t> shellFrames{0};

void perform(void*, IosAsyncReader* reader);
IosAsyncMethod methods[TABLE];

struct Shell : IosAsyncSignal {
    Target ios_async_get_id_obj(int) override { return {this, methods}; }
    void ios_async_signal_handler(IosAsyncReader*) override {}
};

void perform(void*, IosAsyncReader* reader)
{
    unsigned index = reader->last_handler;
    // The target id (read by the reader) was the sequence number's low half;
    // the full number follows.
    const std::string& sig = toShell.signatures[index];
    uint64_t full = uint64_t(uint32_t(reader->get_int())) | (uint64_t(uint32_t(reader->get_int())) << 32);
    if (!toShell.arrive(full)) return;
    if (call_index(full, toShell.total) != index) return toShell.fail(full, "index");
    for (unsigned k = 3; k < sig.size(); k++) {
        switch (sig[k]) {
        case 'I':
            if (reader->get_int() != int_arg(full, k)) return toShell.fail(full, "I");
            break;
        case 'Z':
            if (reader->get_bool() != (int_arg(full, k) & 1)) return toShell.fail(full, "Z");
            break;
        case 'A': {
            // Some strings are left unread: the core frees those copies.
            if (mix(full + k) % 4 == 0) return;
            IosString s = reader->get_string();
            if (has_value(full, k) != bool(s)) return toShell.fail(full, "A null");
            if (s) {
                std::string t = text_arg(full, k);
                if (*s != std::u16string(t.begin(), t.end())) return toShell.fail(full, "A");
            }
            break;
        }
        case 'B': {
            bool claim = mix(full * 3 + k) & 1;
            int n = -1;
            uint8_t* p = reader->get_byte_array(&n, claim);
            std::string t = text_arg(full, k);
            if (has_value(full, k) != (p != nullptr)) return toShell.fail(full, "B null");
            if (p && (n != int(t.size()) || memcmp(p, t.data(), t.size()) != 0)) return toShell.fail(full, "B");
            if (claim) free(p);
            break;
        }
        case 'M': {
            int n = -1;
            const uint8_t* p = reader->get_memory(&n);
            if (p != frameBytes + k || n != int(k)) return toShell.fail(full, "M");
            shellFrames++;
            break;
        }
        }
    }
}

// The core's post with the arguments of call seq, spelled out per letter:
// the poster is variadic, so the test builds the call with the ring writer
// itself through a table whose signatures start with three I (id, seq low, seq high).
void post_to_shell(ios_async& queue, uint64_t seq)
{
    unsigned index = call_index(seq, toShell.total);
    const std::string& sig = toShell.signatures[index];
    // Up to six letters after the three leading I: pass everything as
    // (pointer-sized) arguments in order; unused ones are ignored.
    std::vector<std::string> texts(sig.size());
    uintptr_t a[16] = {};
    int n = 0;
    a[n++] = uint32_t(seq);
    a[n++] = uint32_t(seq);
    a[n++] = uint32_t(seq >> 32);
    for (unsigned k = 3; k < sig.size(); k++) {
        switch (sig[k]) {
        case 'I': a[n++] = uint32_t(int_arg(seq, k)); break;
        case 'Z': a[n++] = uint32_t(int_arg(seq, k) & 1); break;
        case 'A':
            texts[k] = text_arg(seq, k);
            a[n++] = has_value(seq, k) ? uintptr_t(texts[k].c_str()) : 0;
            break;
        case 'B':
            texts[k] = text_arg(seq, k);
            a[n++] = has_value(seq, k) ? uintptr_t(texts[k].data()) : 0;
            a[n++] = texts[k].size();
            break;
        case 'M':
            a[n++] = uintptr_t(frameBytes + k);
            a[n++] = k;
            break;
        }
    }
    // Every letter reads one or two machine words from the argument list; on
    // the platforms this runs on, int and pointer arguments are both passed
    // in word-sized slots, and the poster reads ints as int.
    queue.post(index, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13],
               a[14], a[15]);
}

// ---- towards the core ----

Direction toCore;
std::atomic<uint64_t> framesMade{0};
std::atomic<uint64_t> framesReleased{0};

void release_frame(void*, void*)
{
    framesReleased++;
}

std::vector<std::string> coreSignatures;

void handle(ios_event* event)
{
    unsigned index = event->last_handler;
    const std::string& sig = toCore.signatures[index];
    uint64_t seq = uint64_t(uint32_t(event->get_int())) | (uint64_t(uint32_t(event->get_int())) << 32);
    if (!toCore.arrive(seq)) return;
    if (call_index(seq, toCore.total) != index) return toCore.fail(seq, "index");
    for (unsigned k = 2; k < sig.size(); k++) {
        switch (sig[k]) {
        case 'I':
            if (event->get_int() != int_arg(seq, k)) return toCore.fail(seq, "I");
            break;
        case 'Z':
            if (event->get_bool() != (int_arg(seq, k) & 1)) return toCore.fail(seq, "Z");
            break;
        case 'A': {
            const char* s = event->get_string();
            if (has_value(seq, k) != (s != nullptr)) return toCore.fail(seq, "A null");
            if (s) {
                std::u16string w = wide_text_arg(seq, k);
                if (std::string(s) != ios_utf8(w)) return toCore.fail(seq, "A");
            }
            break;
        }
        case 'B': {
            int n = -1;
            const uint8_t* p = event->get_bytes(&n);
            std::string t = text_arg(seq, k);
            if (has_value(seq, k) != (p != nullptr)) return toCore.fail(seq, "B null");
            if (p && (n != int(t.size()) || memcmp(p, t.data(), t.size()) != 0)) return toCore.fail(seq, "B");
            break;
        }
        case 'M': {
            int n = -1;
            const uint8_t* p = event->get_bytes(&n);
            if (p != frameBytes + k || n != int(k)) return toCore.fail(seq, "M");
            break;
        }
        }
    }
}

tag_ios_event_handler coreTable[TABLE];

void post_to_core(IosEventWriter& writer, uint64_t seq)
{
    unsigned index = call_index(seq, toCore.total);
    const std::string& sig = toCore.signatures[index];
    std::vector<std::u16string> texts(sig.size());
    std::vector<IosData*> data;
    std::vector<IosEventArg> args;
    args.emplace_back(int(uint32_t(seq)));
    args.emplace_back(int(uint32_t(seq >> 32)));
    for (unsigned k = 2; k < sig.size(); k++) {
        switch (sig[k]) {
        case 'I': args.emplace_back(int_arg(seq, k)); break;
        case 'Z': args.emplace_back(int_arg(seq, k) & 1); break;
        case 'A':
            texts[k] = wide_text_arg(seq, k);
            if (has_value(seq, k)) args.emplace_back(texts[k]);
            else args.emplace_back(nullptr);
            break;
        case 'B':
            if (has_value(seq, k)) {
                std::string t = text_arg(seq, k);
                data.push_back(IosData::Copy(t.data(), t.size()));
                args.emplace_back(data.back());
            }
            else {
                args.emplace_back(nullptr);
            }
            break;
        case 'M':
            framesMade++;
            data.push_back(IosData::Wrap(frameBytes + k, k, release_frame, nullptr));
            args.emplace_back(data.back());
            break;
        }
    }
    // The initializer list of enqueue is a view: build it from the vector.
    switch (args.size()) {
#define ARGS_CASE(N, ...) \
    case N: writer.enqueue(index, {__VA_ARGS__}); break;
        ARGS_CASE(2, args[0], args[1])
        ARGS_CASE(3, args[0], args[1], args[2])
        ARGS_CASE(4, args[0], args[1], args[2], args[3])
        ARGS_CASE(5, args[0], args[1], args[2], args[3], args[4])
        ARGS_CASE(6, args[0], args[1], args[2], args[3], args[4], args[5])
        ARGS_CASE(7, args[0], args[1], args[2], args[3], args[4], args[5], args[6])
        ARGS_CASE(8, args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7])
#undef ARGS_CASE
    }
    for (IosData* d : data) d->Release();
}

void quiet(const char*, ...) {}

TEST(RingStress, BothWaysWithOverflowAndRequestBits)
{
    ios_ring_log = quiet;
    const uint64_t total = calls_per_direction();

    // Shell-bound table: three leading I (target id, sequence low, high).
    toShell = Direction();
    toShell.total = total;
    toShell.signatures = make_signatures(1);
    for (auto& s : toShell.signatures) s.insert(0, "II");
    std::vector<tag_ios_async_handler> shellTable;
    for (unsigned i = 0; i < TABLE; i++) {
        shellTable.push_back({"call", toShell.signatures[i].c_str(), nullptr});
        methods[i] = perform;
    }
    toCore = Direction();
    toCore.total = total;
    toCore.signatures = make_signatures(2);
    for (auto& s : toCore.signatures) s.insert(0, "I");
    for (unsigned i = 0; i < TABLE; i++) coreTable[i] = {handle, toCore.signatures[i].c_str()};

    static uint64_t shellSlots[IOS_RING_SLOTS], coreSlots[IOS_RING_SLOTS];
    std::atomic<uint32_t> shellWrite{0}, shellRead{0}, coreWord{0}, coreAck{0};
    IosRingMemory shellRing{shellSlots, &shellWrite, &shellRead};
    IosRingMemory coreRing{coreSlots, &coreWord, &coreAck};

    std::unique_ptr<ios_async> queueOwner(new ios_async(shellRing));
    ios_async& queue = *queueOwner;
    ASSERT_EQ(1, queue.init(shellTable.data(), TABLE));
    ios_event events(coreRing);
    ASSERT_EQ(1, events.init(coreTable, TABLE));
    Shell shell;
    IosAsyncReader reader(shellTable.data(), TABLE, &shell, shellRing);
    std::unique_ptr<IosEventWriter> writer;

    constexpr unsigned REQUESTS = 200000;
    // Counter bits 24-25 count up, bit 28 toggles; an even number of each
    // leaves them as they were.
    auto requester = [&] {
        for (unsigned i = 0; i < 2 * REQUESTS; i++) {
            uint32_t w = coreWord.load(std::memory_order_relaxed);
            while (!coreWord.compare_exchange_weak(
                w, i & 1 ? w ^ (1u << 28) : (w & ~(3u << 24)) | ((w + (1u << 24)) & (3u << 24)))) {
            }
        }
    };

    std::thread core([&] {
        uint64_t posted = 0;
        while ((toCore.next < total || posted < total) && !failed) {
            for (int burst = 0; burst < 64 && posted < total; burst++) {
                if (queue.waiting() > 50000) break;
                post_to_shell(queue, posted++);
            }
            queue.flush();
            for (int burst = 0; burst < 64 && !events.empty(); burst++) events.run_one();
            if (posted == total && events.empty()) std::this_thread::yield();
        }
        while (!queue.flush() && !failed) std::this_thread::yield();
    });
    std::thread shellThread([&] {
        writer.reset(new IosEventWriter(coreTable, TABLE, coreRing));
        uint64_t posted = 0, round = 0;
        while ((toShell.next < total || posted < total) && !failed) {
            for (int burst = 0; burst < 64 && posted < total; burst++) {
                if (writer->waiting() > 50000) break;
                post_to_core(*writer, posted++);
            }
            writer->flush();
            // A slow reader now and then: the core's writer overflows.
            if (++round % 4096 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            for (int burst = 0; burst < 64 && reader.dequeue(); burst++) {
            }
            if (posted == total) std::this_thread::yield();
        }
        while (!writer->flush() && !failed) std::this_thread::yield();
    });
    std::thread dsp1(requester), dsp2(requester);
    dsp1.join();
    dsp2.join();
    core.join();
    shellThread.join();

    EXPECT_EQ("", toShell.failure);
    EXPECT_EQ("", toCore.failure);
    EXPECT_EQ(total, toShell.next);
    EXPECT_EQ(total, toCore.next);
    EXPECT_EQ(toShell.skipped, queue.dropped());
    EXPECT_EQ(toCore.skipped, writer->dropped());
    EXPECT_EQ(toShell.received + toShell.skipped, total);
    // The request bits survived every publish of the write position.
    EXPECT_EQ(0u, (coreWord.load() >> 24) & 3);
    EXPECT_EQ(0u, coreWord.load() & (1u << 28));
    // The writers release what the readers consumed when they go.
    writer.reset();
    queueOwner.reset();
    EXPECT_EQ(framesMade.load(), framesReleased.load());
    printf("calls %llu per direction; frames dropped: to the shell %llu, to the core %llu\n",
           (unsigned long long)total, (unsigned long long)toShell.skipped, (unsigned long long)toCore.skipped);
}

}  // namespace
