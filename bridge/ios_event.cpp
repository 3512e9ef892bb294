/*
 * Implements both ends of the ring that carries calls from the shell to the core.
 * IosEventWriter::enqueue lays a call out as its table index followed by the slots its letters ask
 * for; ios_event::dispatch reads the index, runs the handler, and returns the position after the
 * call for the caller to publish. The letters themselves are not sent, so both ends need the same
 * table, and a handler must read its arguments in that order.
 */
#include "bridge/ios_event.h"

#include <stdlib.h>

#include <cassert>

std::atomic<uint32_t> ios_event_word{0};
std::atomic<uint32_t> ios_event_ack_word{0};
std::atomic<uint32_t> ios_stop_word{0};
std::atomic<uint32_t> ios_stop_ack_word{0};

IosRingMemory ios_event_ring()
{
    // The trailing () zeroes the slots; the static gives writer and reader the same array.
    static uint64_t* slots = new uint64_t[IOS_RING_SLOTS]();
    IosRingMemory m;
    m.slots = slots;
    m.write = &ios_event_word;
    m.read = &ios_event_ack_word;
    return m;
}

ios_event::ios_event(IosRingMemory memory) : ring(memory.slots ? memory : ios_event_ring()) {}

int ios_event::init(const tag_ios_event_handler* table, unsigned count)
{
    if (!table || !count) return 0;
    // The 1 counts the index slot in front of the arguments. One unfit entry refuses the whole
    // table.
    for (unsigned i = 0; i < count; i++)
        if (!table[i].letters || 1 + ios_signature_slots(IosDirection::ToCore, table[i].letters) > IOS_CALL_MAX_SLOTS)
            return 0;
    handlers = table;
    handlerCount = count;
    return 1;
}

uint32_t ios_event::dispatch()
{
    // The read position before Begin, where the index slot lies; the mask strips the request bits
    // that share the word.
    uint32_t start = ring.Memory().read->load(std::memory_order_relaxed) & IOS_RING_MASK;
    uint32_t index = ring.Begin();
    if (index >= handlerCount) {
        // last_handler still holds the previous call here, so the log names both.
        ios_ring_log("FATAL ios_event::dispatch: call %u after %u", index, last_handler);
        abort();
    }
    last_handler = index;
    const tag_ios_event_handler& entry = handlers[index];
    entry.handler(this);
    // Frames are released as soon as their handler has handed them on, not
    // when the shell reclaims the slots; every other reference is the shell's.
    uint32_t at = (start + 1) & IOS_RING_MASK;
    // The end is computed from the letters, not from what the handler read, so a handler that
    // reads too little does not shift the next call. With letters AI and a start of 5, at goes 6,
    // 8, 9.
    for (const char* l = entry.letters; *l; l++) {
        if (*l == 'M') {
            uint64_t& slot = ring.Memory().slots[at];
            if (slot) reinterpret_cast<IosData*>(uintptr_t(slot))->Release();
            // A cleared slot keeps a later walk over the slots from releasing the frame again.
            slot = 0;
        }
        at = (at + ios_letter_slots(IosDirection::ToCore, *l)) & IOS_RING_MASK;
    }
    return at;
}

int ios_event::get_int()
{
    // The writer stores 32 bits without sign extension: -1 travels as 0xffffffff and becomes -1
    // again here.
    return int32_t(uint32_t(ring.Next()));
}

bool ios_event::get_bool()
{
    return uint8_t(ring.Next()) != 0;
}

const char* ios_event::get_string()
{
    // Skips the object pointer; the text pointer is in the second slot.
    ring.Next();
    return reinterpret_cast<const char*>(uintptr_t(ring.Next()));
}

const uint8_t* ios_event::get_bytes(int* length)
{
    ring.Next();
    int n = int32_t(uint32_t(ring.Next()));
    const uint8_t* p = reinterpret_cast<const uint8_t*>(uintptr_t(ring.Next()));
    if (length) *length = p ? n : 0;
    return p;
}

IosEventWriter::IosEventWriter(const tag_ios_event_handler* table, unsigned count, IosRingMemory memory)
    : handler_table(table), handler_count(count)
{
    for (unsigned i = 0; i < count; i++)
        if (1 + ios_signature_slots(IosDirection::ToCore, table[i].letters) > IOS_CALL_MAX_SLOTS) handler_count = i;
    if (!memory.slots) {
        memory = ios_event_ring();
        ios_event_word.store(0, std::memory_order_relaxed);
        ios_event_ack_word.store(0, std::memory_order_relaxed);
        ios_stop_word.store(0, std::memory_order_relaxed);
        ios_stop_ack_word.store(0, std::memory_order_release);
    }
    std::vector<const char*> letters;
    for (unsigned i = 0; i < count; i++) letters.push_back(table[i].letters);
    writer.reset(new IosRingWriter(IosDirection::ToCore, memory, std::move(letters)));
}

void IosEventWriter::enqueue(unsigned index, std::initializer_list<IosEventArg> args)
{
#ifndef NDEBUG
    // The first enqueue, not the constructor, fixes the owning thread.
    if (owner == std::thread::id()) owner = std::this_thread::get_id();
    assert(owner == std::this_thread::get_id() && "calls towards the core are posted from the main thread only");
#endif
    if (index >= handler_count) {
        ios_ring_log("IosEvent enqueue: no call %u", index);
        return;
    }
    uint64_t call[IOS_CALL_MAX_SLOTS];
    unsigned n = 0;
    call[n++] = index;
    const IosEventArg* a = args.begin();
    for (const char* l = handler_table[index].letters; *l; l++) {
        IosEventArg nil(nullptr);
        // Missing arguments become nil and surplus ones are ignored, so the slot layout follows
        // the letters whatever the caller passes.
        const IosEventArg& arg = a != args.end() ? *a++ : nil;
        switch (*l) {
        case 'I':
        case 'Z': call[n++] = (uint32_t(*l == 'Z' ? (arg.value ? 1 : 0) : arg.value)); break;
        case 'A': {
            IosData* d = nullptr;
            // The reference FromString starts with becomes the ring's, so no Retain is needed.
            if (arg.kind == IosEventArg::STRING) d = IosData::FromString(*arg.text);
            else if (arg.kind == IosEventArg::CSTRING) d = IosData::FromString(arg.ctext);
            call[n++] = (uint64_t(uintptr_t(d)));
            call[n++] = (d ? uint64_t(uintptr_t(d->Bytes())) : 0);
            break;
        }
        case 'B':
        case 'M': {
            IosData* d = arg.kind == IosEventArg::DATA ? arg.data : nullptr;
            // The caller keeps its own reference and still has to release it.
            if (d) d->Retain();
            call[n++] = (uint64_t(uintptr_t(d)));
            call[n++] = (d ? uint32_t(d->Length()) : 0);
            call[n++] = (d ? uint64_t(uintptr_t(d->Bytes())) : 0);
            break;
        }
        }
    }
    writer->Put(call, n);
    if (wake) wake();
    // A call that found no room waits in the writer until flush gets it through.
    if (writer->Waiting() && retry) retry(retryContext);
}

bool IosEventWriter::flush()
{
    size_t before = writer->Waiting();
    bool done = writer->Flush();
    // Wakes the core only if the number of waiting calls changed, that is, if something new was
    // published.
    if (wake && writer->Waiting() != before) wake();
    if (!done && retry) retry(retryContext);
    return done;
}
