/*
 * Carries calls from the core thread to the shell's main thread through a ring of 64-bit slots.
 * The writer lays down a table index and then the arguments its letters name; the reader takes the
 * index, resolves the first argument to an object and lets that object's method pull the rest in
 * order. Both ends must use the same table, because the ring carries neither letters nor a call
 * length.
 */
#include "bridge/ios_async.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>


#include "bridge/ios_data.h"

namespace {

std::atomic<uint32_t> asyncWrite{0};
std::atomic<uint32_t> asyncRead{0};
std::atomic<IosAsyncReader*> processReader{nullptr};

void no_signal(IosAsyncReader*) {}

}  // namespace

void (*ios_async_signal_hook)(IosAsyncReader* reader) = no_signal;

IosRingMemory ios_async_ring()
{
    // Allocated once and never freed; both ends built without memory of their own meet in these
    // slots and the two shared positions.
    static uint64_t* slots = new uint64_t[IOS_RING_SLOTS]();
    IosRingMemory m;
    m.slots = slots;
    m.write = &asyncWrite;
    m.read = &asyncRead;
    return m;
}

ios_async::ios_async(IosRingMemory memory) : memory(memory.slots ? memory : ios_async_ring()) {}

ios_async::~ios_async() {}

int ios_async::init(const tag_ios_async_handler* table, unsigned count)
{
    if (!table || !count) return 0;
    // The extra 1 is the index slot. post() fills a fixed array without bounds checks, so a
    // signature that would overflow it has to be refused here.
    for (unsigned i = 0; i < count; i++)
        if (!table[i].letters || 1 + ios_signature_slots(IosDirection::ToShell, table[i].letters) > IOS_CALL_MAX_SLOTS)
            return 0;
    // Kept by pointer, not copied, so the table must outlive this object.
    handlers = table;
    handlerCount = count;
    std::vector<const char*> letters;
    for (unsigned i = 0; i < count; i++) letters.push_back(table[i].letters);
    writer.reset(new IosRingWriter(IosDirection::ToShell, memory, std::move(letters)));
    return 1;
}

void ios_async::post(unsigned index, ...)
{
    if (!writer || index >= handlerCount) {
        ios_ring_log("ios_async::post bad call %u", index);
        return;
    }
    uint64_t call[IOS_CALL_MAX_SLOTS];
    unsigned n = 0;
    call[n++] = index;
    va_list args;
    va_start(args, index);
    for (const char* l = handlers[index].letters; *l; l++) {
        switch (*l) {
        case 'I': call[n++] = (uint32_t(va_arg(args, int))); break;
        case 'Z': call[n++] = (va_arg(args, int) ? 1 : 0); break;
        case 'A': {
            const char* s = va_arg(args, const char*);
            call[n++] = (s ? uint64_t(uintptr_t(strdup(s))) : 0);
            break;
        }
        case 'B':
        case 'M': {
            const void* p = va_arg(args, const void*);
            int length = va_arg(args, int);
            // Only B is copied; M passes the caller's own pointer, which must stay valid until the
            // shell has read it. An empty B still gets a one-byte block, so a non-null pointer
            // stays non-null.
            if (*l == 'B' && p) {
                void* copy = malloc(length > 0 ? size_t(length) : 1);
                if (length > 0) memcpy(copy, p, size_t(length));
                p = copy;
            }
            call[n++] = (uint64_t(uintptr_t(p)));
            call[n++] = (uint32_t(length));
            break;
        }
        }
    }
    va_end(args);
    writer->Put(call, n);
}

bool ios_async::flush()
{
    return writer ? writer->Flush() : true;
}

uint32_t ios_async::write_position() const
{
    return memory.write->load(std::memory_order_relaxed);
}

IosAsyncReader::IosAsyncReader(const tag_ios_async_handler* table, unsigned count, IosAsyncSignal* signal,
                               IosRingMemory memory)
    : handler_table(table), handler_count(count), signal(signal), ring(memory.slots ? memory : ios_async_ring())
{
}

bool IosAsyncReader::dequeue()
{
    if (ring.Empty()) return false;
    uint32_t start = ring.Memory().read->load(std::memory_order_relaxed) & IOS_RING_MASK;
    uint32_t index = ring.Begin();
    queue_pos = ring.Cursor();
    if (index >= handler_count) {
        // Without a valid index there are no letters to tell where the next call begins, so
        // reading cannot resume. The name logged is that of the last call taken before this one.
        ios_ring_log("FATAL %s,%i: %s", __FILE__, __LINE__,
                     last_handler < handler_count ? handler_table[last_handler].name : "?");
        abort();
    }
    last_handler = index;
    const tag_ios_async_handler& entry = handler_table[index];
    // For letters "IB" starting at slot 10 this gives 10 + 1 + 3 = 14, before wrapping: index, id,
    // pointer and length.
    uint32_t end = (start + 1 + ios_signature_slots(IosDirection::ToShell, entry.letters)) & IOS_RING_MASK;
    int id = get_int();
    last_target = id;
    IosAsyncSignal::Target target = signal ? signal->ios_async_get_id_obj(id) : IosAsyncSignal::Target{};
    if (target.object && target.methods && target.methods[index]) {
        target.methods[index](target.object, this);
    }
    else {
        ios_ring_log("IosAsync %s: no %s for id %i", entry.name, target.object ? "method" : "object", id);
    }
    // Whatever the method read, the next call starts after this one's
    // signature; copies it did not claim are the core's to free.
    ring.Publish(end);
    queue_pos = end;
    return true;
}

bool IosAsyncReader::get_bool()
{
    queue_pos++;
    return uint8_t(ring.Next()) != 0;
}

int IosAsyncReader::get_int()
{
    queue_pos++;
    return int32_t(uint32_t(ring.Next()));
}

IosString IosAsyncReader::get_string()
{
    queue_pos++;
    uint64_t& slot = ring.Next();
    char* s = reinterpret_cast<char*>(uintptr_t(slot));
    if (!s) return std::nullopt;
    // Zeroed before dequeue() publishes the slots, so the core does not free the same copy again.
    slot = 0;
    std::u16string text = ios_utf16(s);
    free(s);
    return text;
}

uint8_t* IosAsyncReader::get_byte_array(int* length, bool claim)
{
    queue_pos += 2;
    // Held by reference so that it can still be zeroed after the length behind it has been read.
    uint64_t& slot = ring.Next();
    uint8_t* p = reinterpret_cast<uint8_t*>(uintptr_t(slot));
    if (length) *length = int32_t(uint32_t(ring.Next()));
    else ring.Next();
    if (claim) slot = 0;
    return p;
}

const uint8_t* IosAsyncReader::get_memory(int* length)
{
    queue_pos += 2;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(uintptr_t(ring.Next()));
    int n = int32_t(uint32_t(ring.Next()));
    if (length) *length = n;
    return p;
}

void ios_async_set_reader(IosAsyncReader* reader)
{
    processReader.store(reader, std::memory_order_release);
}

void ios_async_signal()
{
    // A signal sent before a reader is set does nothing. The acquire pairs with the release above,
    // so the signalling thread sees a fully built reader.
    if (IosAsyncReader* r = processReader.load(std::memory_order_acquire)) ios_async_signal_hook(r);
}
