// The two rings between the core thread and the shell's main thread: 16384
// slots of 8 bytes, one writer and one reader each, no lock. A call is its
// table index followed by its arguments, slot by slot in the order of the
// signature letters (I integer, Z boolean, A string, B byte array, M memory).
//
// Positions are 14-bit slot indices kept in the low bits of 32-bit words; the
// upper bits of the words towards the core carry the event-word requests, so
// positions are replaced with a compare-and-swap that keeps the other bits.
// A writer publishes a position with a release store only after the slots it
// covers are written; a reader loads it with acquire.
//
// A full ring never overwrites an unread slot: a call that does not fit waits,
// with every later call, in the writer's overflow queue until room appears.
// Calls carrying a frame (M) are dropped and counted instead, since a late
// frame is worth less than the memory it pins.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

constexpr uint32_t IOS_RING_SLOTS = 16384;
constexpr uint32_t IOS_RING_MASK = 0x3fff;
// At most this many slots are written and not yet consumed.
constexpr uint32_t IOS_RING_CAPACITY = IOS_RING_SLOTS - 1;
// Slots of the longest call (index and twelve letters of three slots).
constexpr unsigned IOS_CALL_MAX_SLOTS = 40;

enum class IosDirection { ToShell, ToCore };

// Slots one letter takes in a direction (0 for an unknown letter).
unsigned ios_letter_slots(IosDirection direction, char letter);
// Slots of all argument letters (the index slot not counted).
unsigned ios_signature_slots(IosDirection direction, const char* letters);
bool ios_signature_has_frame(const char* letters);

// Storage and position words of one ring.
struct IosRingMemory {
    uint64_t* slots = nullptr;
    std::atomic<uint32_t>* write = nullptr;  // writer's word (low 14 bits)
    std::atomic<uint32_t>* read = nullptr;   // reader's word (low 14 bits)
};

// Replaces the low 14 bits of word with position, keeping the rest. With
// shared set other threads change the upper bits too (the event word), so
// the change is a compare-and-swap; else the caller is the word's only writer.
void ios_ring_publish(std::atomic<uint32_t>* word, uint32_t position, bool shared);

// Log hook of the ring code (the core installs its log; default stderr).
extern void (*ios_ring_log)(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The writer's half: reclaiming consumed calls, the overflow queue, publishing.
class IosRingWriter {
public:
    IosRingWriter(IosDirection direction, IosRingMemory memory, std::vector<const char*> letters);
    ~IosRingWriter();
    IosRingWriter(const IosRingWriter&) = delete;
    IosRingWriter& operator=(const IosRingWriter&) = delete;

    // call[0] is the table index, then the argument slots; what the slots own
    // passes to the ring. False when the call was dropped (a frame that did
    // not fit); its slots are released then.
    bool Put(const uint64_t* call, unsigned slots);
    // Moves waiting calls into the ring as far as they fit; true when none waits.
    bool Flush();
    size_t Waiting() const { return overflow.size(); }
    uint64_t Dropped() const { return dropped; }
    // Releases what the calls the reader has consumed still own.
    void Reclaim();
    const char* Letters(unsigned index) const { return index < letters.size() ? letters[index] : nullptr; }
    IosDirection Direction() const { return direction; }

private:
    uint32_t Used() const;
    void Write(const uint64_t* call, size_t slots);
    void ReleaseSlot(char letter, uint64_t first);
    void Discard(const uint64_t* call, size_t slots);

    IosDirection direction;
    IosRingMemory memory;
    std::vector<const char*> letters;
    uint32_t position = 0;  // next slot to write
    uint32_t freed = 0;     // reclaimed up to here
    std::deque<std::vector<uint64_t>> overflow;
    uint64_t dropped = 0;
};

// The reader's half: a cursor over published slots.
class IosRingReader {
public:
    IosRingReader(IosRingMemory memory) : memory(memory) {}

    bool Empty() const;
    // Starts a call at the published read position; returns its index.
    uint32_t Begin();
    uint64_t& Next() { return memory.slots[cursor++ & IOS_RING_MASK]; }
    uint32_t Cursor() const { return cursor & IOS_RING_MASK; }
    void Seek(uint32_t position) { cursor = position; }
    // Makes everything before position consumed.
    // The reader is its read word's only writer.
    void Publish(uint32_t position) { ios_ring_publish(memory.read, position, false); }
    IosRingMemory Memory() const { return memory; }

private:
    IosRingMemory memory;
    uint32_t cursor = 0;
};
