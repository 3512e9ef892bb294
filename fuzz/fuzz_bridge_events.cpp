// Shell-to-core calls built from arbitrary bytes: any handler of the table
// with any argument values (nil strings and data, frame offsets and lengths
// past the data, negative and unknown car-display ids), run by the core's
// dispatcher and ios_main. Whatever comes, nothing may read outside the
// data or touch a freed object, and every frame is released exactly once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "bridge/ios_main.h"
#include "bridge/ios_tables.h"
#include "runtime/debug.h"

namespace {

struct Bytes {
    const uint8_t* p;
    size_t n;
    uint8_t u8() { return n ? (n--, *p++) : 0; }
    int32_t i32()
    {
        int32_t v = 0;
        for (int i = 0; i < 4; i++) v = int32_t(uint32_t(v) << 8 | u8());
        return v;
    }
};

int framesMade = 0;
int framesReleased = 0;

struct Bridge {
    Bridge()
    {
        debug->SetLogging(false);
        toShell = {shellSlots.get(), &shellWrite, &shellRead};
        toCore = {coreSlots.get(), &coreWord, &coreAck};
        iomux = IIoMux::Create(true, 0);
        queue.reset(new ios_async(toShell));
        queue->init(ios_async_table, IOS_ASYNC_CALLS);
        events.reset(new ios_event(toCore));
        events->init(ios_event_table, IOS_EVENT_CALLS);
        writer.reset(new IosEventWriter(ios_event_table, IOS_EVENT_CALLS, toCore));
        top = new ios_main(iomux, queue.get(), events.get(), -1);
    }
    // Consumes everything the core posted, as a shell that reads nothing.
    void DrainShell()
    {
        uint32_t w = shellWrite.load();
        shellRead.store(w);
    }

    std::unique_ptr<uint64_t[]> shellSlots{new uint64_t[IOS_RING_SLOTS]()};
    std::unique_ptr<uint64_t[]> coreSlots{new uint64_t[IOS_RING_SLOTS]()};
    std::atomic<uint32_t> shellWrite{0}, shellRead{0}, coreWord{0}, coreAck{0};
    IosRingMemory toShell, toCore;
    IIoMux* iomux;
    std::unique_ptr<ios_async> queue;
    std::unique_ptr<ios_event> events;
    std::unique_ptr<IosEventWriter> writer;
    ios_main* top;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Bridge* bridge = new Bridge();
    Bytes in{data, size};
    IosData* blobs[12] = {};
    while (in.n) {
        unsigned index = in.u8() % IOS_EVENT_CALLS;
        const char* letters = ios_event_table[index].letters;
        IosEventArg args[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        unsigned k = 0;
        for (const char* l = letters; *l && k < 12; l++, k++) {
            switch (*l) {
            case 'I': {
                // Small values (ids, offsets) most of the time, any value now and then.
                uint8_t kind = in.u8();
                args[k] = kind & 0x80 ? IosEventArg(in.i32()) : IosEventArg(int(int8_t(kind)));
                break;
            }
            case 'Z': args[k] = IosEventArg(int(in.u8())); break;
            case 'A': {
                uint8_t len = in.u8();
                if (len == 0xff) {
                    args[k] = IosEventArg(nullptr);
                    break;
                }
                std::u16string s;
                for (unsigned i = 0; i < len % 32 && in.n; i++) s += char16_t(in.u8());
                // A few known names, so that the dispatcher's branches are reached.
                static const char16_t* const names[] = {u"PHONE/DIAL-NUMBER", u"PHONE/DIAL-SIP", u"DSP/EARPIECE-PROXIMITY",
                                                        u"PHONE/EXTERNAL-CALL-RINGING", u"PHONE/START-CHAT"};
                if (index == IOS_EVENT_PROPERTY && k == 0 && (len & 0x40)) s = names[len % 5];
                args[k] = IosEventArg(nullptr);
                args[k].kind = IosEventArg::CSTRING;
                static std::u16string held[12];
                held[k] = s;
                args[k].ctext = held[k].c_str();
                break;
            }
            case 'B':
            case 'M': {
                uint8_t len = in.u8();
                if (len == 0xff) {
                    args[k] = IosEventArg(nullptr);
                    break;
                }
                size_t n = len % 64;
                uint8_t* copy = static_cast<uint8_t*>(malloc(n ? n : 1));
                for (size_t i = 0; i < n; i++) copy[i] = in.u8();
                framesMade++;
                blobs[k] = IosData::Wrap(copy, n, [](void*, void* b) { framesReleased++; free(b); }, nullptr);
                args[k] = IosEventArg(blobs[k]);
                break;
            }
            }
        }
        // Shutdown would end nothing here (the loop never runs); leave it out.
        if (index == IOS_EVENT_PROPERTY && args[0].ctext && std::u16string(args[0].ctext) == u"CPU/SHUTDOWN") continue;
        switch (k) {
        case 0: bridge->writer->enqueue(index, {}); break;
        case 1: bridge->writer->enqueue(index, {args[0]}); break;
        case 2: bridge->writer->enqueue(index, {args[0], args[1]}); break;
        case 3: bridge->writer->enqueue(index, {args[0], args[1], args[2]}); break;
        case 4: bridge->writer->enqueue(index, {args[0], args[1], args[2], args[3]}); break;
        case 5: bridge->writer->enqueue(index, {args[0], args[1], args[2], args[3], args[4]}); break;
        case 7: bridge->writer->enqueue(index, {args[0], args[1], args[2], args[3], args[4], args[5], args[6]}); break;
        case 8:
            bridge->writer->enqueue(index, {args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7]});
            break;
        case 9:
            bridge->writer->enqueue(index,
                                    {args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7], args[8]});
            break;
        default:
            bridge->writer->enqueue(index, {args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7],
                                            args[8], args[9], args[10]});
        }
        for (IosData*& b : blobs) {
            if (b) b->Release();
            b = nullptr;
        }
        while (!bridge->events->empty()) bridge->events->run_one();
        bridge->DrainShell();
        bridge->writer->flush();
    }
    // Every data object the ring held is dropped by the time the shell
    // reclaims; frames at once. Post a call to make the shell reclaim.
    bridge->writer->enqueue(IOS_EVENT_WAKE_PHONE, {});
    while (!bridge->events->empty()) bridge->events->run_one();
    bridge->writer->enqueue(IOS_EVENT_WAKE_PHONE, {});
    while (!bridge->events->empty()) bridge->events->run_one();
    if (framesMade != framesReleased) __builtin_trap();
    return 0;
}
