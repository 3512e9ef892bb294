/*
 * Moves calls between two threads through a fixed ring and settles who frees the memory they
 * carry. The writer checks the room, copies a call's slots and then publishes its position; the
 * reader walks the slots with a cursor and publishes how far it has come. Memory in consumed calls
 * is freed later on the writer's side, when Reclaim walks from freed to the read position. That
 * walk knows a call's length only from its index and signature letters, so both sides must agree
 * on them.
 */
#include "bridge/ios_ring.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "bridge/ios_data.h"

namespace {

void stderr_log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

}  // namespace

void (*ios_ring_log)(const char* format, ...) = stderr_log;

// Ownership is looked up in the first slot of a letter, the others only add to the length. "IAB"
// makes 1 + 1 + 2 = 4 slots towards the shell and 1 + 2 + 3 = 6 towards the core.
unsigned ios_letter_slots(IosDirection direction, char letter)
{
    switch (letter) {
    case 'I':
    case 'Z': return 1;
    case 'A': return direction == IosDirection::ToShell ? 1 : 2;
    case 'B':
    case 'M': return direction == IosDirection::ToShell ? 2 : 3;
    }
    return 0;
}

unsigned ios_signature_slots(IosDirection direction, const char* letters)
{
    unsigned n = 0;
    for (const char* l = letters; l && *l; l++) n += ios_letter_slots(direction, *l);
    return n;
}

bool ios_signature_has_frame(const char* letters)
{
    for (const char* l = letters; l && *l; l++)
        if (*l == 'M') return true;
    return false;
}

void ios_ring_publish(std::atomic<uint32_t>* word, uint32_t position, bool shared)
{
    uint32_t w = word->load(std::memory_order_relaxed);
    if (!shared) {
        word->store((w & ~IOS_RING_MASK) | (position & IOS_RING_MASK), std::memory_order_release);
        return;
    }
    // A failed exchange loads the current word into w, so the next try keeps upper bits another
    // thread has just set.
    while (!word->compare_exchange_weak(w, (w & ~IOS_RING_MASK) | (position & IOS_RING_MASK),
                                        std::memory_order_release, std::memory_order_relaxed)) {
    }
}

IosRingWriter::IosRingWriter(IosDirection direction, IosRingMemory memory, std::vector<const char*> letters)
    : direction(direction), memory(memory), letters(std::move(letters))
{
    position = freed = memory.write->load(std::memory_order_relaxed) & IOS_RING_MASK;
}

IosRingWriter::~IosRingWriter()
{
    // What the reader consumed is released now; unread calls stay in the ring.
    Reclaim();
    for (auto& call : overflow) Discard(call.data(), call.size());
}

uint32_t IosRingWriter::Used() const
{
    // Unsigned wrap keeps this right across the end of the ring: position 3 and freed 16380 give
    // 7.
    return (position - freed) & IOS_RING_MASK;
}

void IosRingWriter::ReleaseSlot(char letter, uint64_t first)
{
    if (!first) return;
    if (direction == IosDirection::ToShell) {
        if (letter == 'A' || letter == 'B') free(reinterpret_cast<void*>(uintptr_t(first)));
    }
    else if (letter == 'A' || letter == 'B') {
        reinterpret_cast<IosData*>(uintptr_t(first))->Release();
    }
}

void IosRingWriter::Reclaim()
{
    // Acquire pairs with the reader's release store, so its work on these slots is over before
    // their memory is freed.
    uint32_t read = memory.read->load(std::memory_order_acquire) & IOS_RING_MASK;
    // Ends only on equality, so the reader has to publish positions that lie on call boundaries.
    while (freed != read) {
        uint32_t index = uint32_t(memory.slots[freed]);
        freed = (freed + 1) & IOS_RING_MASK;
        const char* l = Letters(index);
        for (; l && *l; l++) {
            ReleaseSlot(*l, memory.slots[freed]);
            freed = (freed + ios_letter_slots(direction, *l)) & IOS_RING_MASK;
        }
    }
}

void IosRingWriter::Discard(const uint64_t* call, size_t slots)
{
    size_t at = 1;
    for (const char* l = Letters(uint32_t(call[0])); l && *l && at < slots; l++) {
        // Frames towards the core hold a reference the reader would have
        // dropped; an unposted call drops it here.
        if (*l == 'M' && direction == IosDirection::ToCore && call[at])
            reinterpret_cast<IosData*>(uintptr_t(call[at]))->Release();
        else
            ReleaseSlot(*l, call[at]);
        at += ios_letter_slots(direction, *l);
    }
}

void IosRingWriter::Write(const uint64_t* call, size_t slots)
{
    for (size_t i = 0; i < slots; i++) {
        memory.slots[position] = call[i];
        position = (position + 1) & IOS_RING_MASK;
    }
    // Towards the core the write position shares its word with requests
    // that other threads make.
    ios_ring_publish(memory.write, position, direction == IosDirection::ToCore);
}

bool IosRingWriter::Put(const uint64_t* call, unsigned slots)
{
    if (!overflow.empty()) Flush();
    Reclaim();
    // A call that would fit still has to queue while older ones wait, or it would overtake them.
    // With 16380 slots used, 3 more fit and 4 do not.
    if (overflow.empty() && Used() + slots <= IOS_RING_CAPACITY) {
        Write(call, slots);
        return true;
    }
    if (ios_signature_has_frame(Letters(uint32_t(call[0])))) {
        Discard(call, slots);
        dropped++;
        return false;
    }
    overflow.emplace_back(call, call + slots);
    return true;
}

bool IosRingWriter::Flush()
{
    if (overflow.empty()) return true;
    Reclaim();
    // Stops at the first call that does not fit, even if a shorter one follows, to keep the order.
    while (!overflow.empty() && Used() + overflow.front().size() <= IOS_RING_CAPACITY) {
        Write(overflow.front().data(), overflow.front().size());
        overflow.pop_front();
    }
    return overflow.empty();
}

bool IosRingReader::Empty() const
{
    // Masking after the XOR keeps the request bits of the write word out of the comparison.
    return ((memory.write->load(std::memory_order_acquire) ^ memory.read->load(std::memory_order_relaxed)) &
            IOS_RING_MASK) == 0;
}

uint32_t IosRingReader::Begin()
{
    cursor = memory.read->load(std::memory_order_relaxed) & IOS_RING_MASK;
    return uint32_t(Next());
}
