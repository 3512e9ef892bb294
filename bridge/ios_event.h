// Calls towards the core: the shell writes entries of the table of core
// handlers into the ring (IosEventWriter, on the main thread) and wakes the
// core, whose loop runs the handler of each entry (ios_event::dispatch). The
// ring's write position is the low 14 bits of ios_event_word, its read
// position the low 14 bits of ios_event_ack_word; the upper bits of both carry
// the event-word requests of the core thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include "bridge/ios_data.h"
#include "bridge/ios_ring.h"

class ios_event;
typedef void (*ios_event_handler_fn)(ios_event* event);

struct tag_ios_event_handler {
    ios_event_handler_fn handler;
    const char* letters;
};

// The event word and its acknowledged copy, and the stop handshake words.
extern std::atomic<uint32_t> ios_event_word;
extern std::atomic<uint32_t> ios_event_ack_word;
extern std::atomic<uint32_t> ios_stop_word;
extern std::atomic<uint32_t> ios_stop_ack_word;

// The process-wide ring towards the core (allocated on first use).
IosRingMemory ios_event_ring();

// Core end (core thread only).
class ios_event {
public:
    explicit ios_event(IosRingMemory memory = IosRingMemory());

    // Stores the table; 1 on success.
    int init(const tag_ios_event_handler* table, unsigned count);
    bool empty() const { return ring.Empty(); }
    // Runs one call and returns the read position after it; the caller
    // publishes it. An index outside the table is fatal: only the shell
    // writes this ring, from the same table.
    uint32_t dispatch();
    // dispatch() and publish.
    void run_one() { ring.Publish(dispatch()); }

    // Readers for the handler, in signature order.
    int get_int();
    bool get_bool();
    // Null for no string.
    const char* get_string();
    // B or M: the bytes pointer and the length slot (null, 0 for none).
    const uint8_t* get_bytes(int* length);

    unsigned last_handler = 0;

private:
    IosRingReader ring;
    const tag_ios_event_handler* handlers = nullptr;
    unsigned handlerCount = 0;
};

// One argument of a call towards the core; the letter decides its reading.
struct IosEventArg {
    enum Kind { INT, NIL, STRING, CSTRING, DATA };
    IosEventArg(int v) : kind(INT), value(v) {}
    IosEventArg(bool v) : kind(INT), value(v ? 1 : 0) {}
    IosEventArg(std::nullptr_t) : kind(NIL) {}
    IosEventArg(const std::u16string& s) : kind(STRING), text(&s) {}
    IosEventArg(const char16_t* s) : kind(s ? CSTRING : NIL), ctext(s) {}
    IosEventArg(IosData* d) : kind(d ? DATA : NIL), data(d) {}
    Kind kind;
    int value = 0;
    const std::u16string* text = nullptr;
    const char16_t* ctext = nullptr;
    IosData* data = nullptr;
};

// Shell end (the shell's main thread only; checked in debug builds).
class IosEventWriter {
public:
    // With the process-wide ring the event and stop words start at zero.
    IosEventWriter(const tag_ios_event_handler* table, unsigned count, IosRingMemory memory = IosRingMemory());

    // I and Z an int, A a string or nil, B and M data or nil. The ring takes
    // its own reference of every data object.
    void enqueue(unsigned index, std::initializer_list<IosEventArg> args);
    // Retries waiting calls; true when none waits.
    bool flush();
    size_t waiting() const { return writer->Waiting(); }
    uint64_t dropped() const { return writer->Dropped(); }

    // Wakes the reader after a publish (the core's signal pipe).
    void (*wake)() = nullptr;
    // Asked to call flush() again later (1 ms) while calls wait.
    void (*retry)(void* context) = nullptr;
    void* retryContext = nullptr;

private:
    const tag_ios_event_handler* handler_table;
    unsigned handler_count;
    std::unique_ptr<IosRingWriter> writer;
#ifndef NDEBUG
    std::thread::id owner;
#endif
};
