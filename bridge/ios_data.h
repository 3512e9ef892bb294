// Reference-counted bytes that the shell hands to the core: strings (UTF-8
// plus NUL), byte arrays and camera or screen frames. The ring holds one
// reference for every argument it carries; the last release runs the
// object's release callback (free for copies, the owner's hook for frames).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

class IosData {
public:
    typedef void (*ReleaseFn)(void* context, void* bytes);

    // A copy of the bytes (freed with the object).
    static IosData* Copy(const void* bytes, size_t length);
    // The UTF-8 form of a string followed by one NUL (length excludes the NUL).
    static IosData* FromString(const std::u16string& text);
    // The caller's bytes, not copied; release(context, bytes) runs once when
    // the last reference is gone.
    static IosData* Wrap(void* bytes, size_t length, ReleaseFn release, void* context);

    IosData(const IosData&) = delete;
    IosData& operator=(const IosData&) = delete;

    void Retain() { refs.fetch_add(1, std::memory_order_relaxed); }
    // Any thread.
    void Release();

    const uint8_t* Bytes() const { return bytes; }
    size_t Length() const { return length; }

private:
    IosData(uint8_t* bytes, size_t length, ReleaseFn release, void* context)
        : bytes(bytes), length(length), release(release), context(context)
    {
    }
    ~IosData() {}

    std::atomic<int> refs{1};
    uint8_t* bytes;
    size_t length;
    ReleaseFn release;
    void* context;
};

// UTF-16 <-> UTF-8 for the shell's strings. Broken surrogates become U+FFFD.
std::string ios_utf8(const std::u16string& text);
std::u16string ios_utf16(const char* utf8);
