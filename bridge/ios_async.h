// Calls towards the shell: the core writes entries of the table of shell
// calls into its ring (ios_async), the shell's main thread drains it and
// performs each call on the object its first argument names
// (IosAsyncReader).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bridge/ios_ring.h"

class IosAsyncReader;

// How the shell performs a call: a per-class table of methods by call index
// (null where the class has no method of that call).
typedef void (*IosAsyncMethod)(void* object, IosAsyncReader* reader);

struct tag_ios_async_handler {
    const char* name;
    const char* letters;
    const IosAsyncMethod* selector;  // filled by the shell; unused by the core
};

// Core end (core thread only).
class ios_async {
public:
    // Memory: the process-wide ring (allocated once) when none is given.
    explicit ios_async(IosRingMemory memory = IosRingMemory());
    ~ios_async();

    // Stores the table; 1 on success.
    int init(const tag_ios_async_handler* table, unsigned count);
    // index, then the arguments by letter: I and Z an int, A a string or
    // null, B and M a pointer and an int length. A and B are copied.
    void post(unsigned index, ...);
    // Retries calls waiting for room; the core calls it on every loop pass.
    bool flush();
    // The write word (what the main-loop hook compares).
    uint32_t write_position() const;
    uint64_t dropped() const { return writer ? writer->Dropped() : 0; }
    size_t waiting() const { return writer ? writer->Waiting() : 0; }
    const tag_ios_async_handler* table() const { return handlers; }
    unsigned count() const { return handlerCount; }

private:
    IosRingMemory memory;
    const tag_ios_async_handler* handlers = nullptr;
    unsigned handlerCount = 0;
    std::unique_ptr<IosRingWriter> writer;
};

// The process-wide ring towards the shell (allocated on first use).
IosRingMemory ios_async_ring();

// What the reader asks of the shell: the object behind an id and the wake-up.
class IosAsyncSignal {
public:
    struct Target {
        void* object;
        const IosAsyncMethod* methods;  // handler_count entries
    };
    // Ids of zero and above: objects the core registered; negative: the shell's own.
    virtual Target ios_async_get_id_obj(int id) = 0;
    // Drain on the main thread: dequeue until it returns false.
    virtual void ios_async_signal_handler(IosAsyncReader* reader) = 0;

protected:
    ~IosAsyncSignal() {}
};

typedef std::optional<std::u16string> IosString;

// Shell end (the shell's main thread only).
class IosAsyncReader {
public:
    IosAsyncReader(const tag_ios_async_handler* table, unsigned count, IosAsyncSignal* signal,
                   IosRingMemory memory = IosRingMemory());

    // Performs one call; false when the ring was empty.
    bool dequeue();

    // Readers for the performing method, in signature order.
    bool get_bool();
    int get_int();
    // Claims the copy: the slot is zeroed and the bytes freed here.
    IosString get_string();
    // Pointer and length; with claim the caller owns the bytes (free()).
    uint8_t* get_byte_array(int* length, bool claim);
    // Never claimed: the memory belongs to the core's caller.
    const uint8_t* get_memory(int* length);

    unsigned last_handler = 0;
    int last_target = 0;  // id of the object the call performed last was sent to
    uint32_t queue_pos = 0;
    const tag_ios_async_handler* handler_table;
    unsigned handler_count;
    IosAsyncSignal* signal;

private:
    IosRingReader ring;
};

// Process-wide reader and signal target (the shell sets them up before the core).
void ios_async_set_reader(IosAsyncReader* reader);
// Asks the shell's main thread to drain (any thread; the core's loop hook).
void ios_async_signal();
// How the signal reaches the main thread (the shell's loop installs it).
extern void (*ios_async_signal_hook)(IosAsyncReader* reader);
