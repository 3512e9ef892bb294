/*
 * Builds the reference-counted byte objects that travel through the ring and converts the shell's
 * strings between UTF-16 and UTF-8. Copy and FromString allocate with malloc and register
 * free_bytes, while Wrap keeps the caller's release function, so Release ends either kind the same
 * way. A new object starts with one reference, which belongs to whoever asked for it.
 */
#include "bridge/ios_data.h"

#include <stdlib.h>
#include <string.h>

namespace {

void free_bytes(void*, void* bytes)
{
    free(bytes);
}

}  // namespace

IosData* IosData::Copy(const void* bytes, size_t length)
{
    // malloc(0) may return null, and readers take a null pointer for no data, so an empty copy
    // still asks for one byte.
    uint8_t* copy = static_cast<uint8_t*>(malloc(length ? length : 1));
    if (length) memcpy(copy, bytes, length);
    return new IosData(copy, length, free_bytes, nullptr);
}

IosData* IosData::FromString(const std::u16string& text)
{
    std::string utf8 = ios_utf8(text);
    uint8_t* copy = static_cast<uint8_t*>(malloc(utf8.size() + 1));
    memcpy(copy, utf8.c_str(), utf8.size() + 1);
    return new IosData(copy, utf8.size(), free_bytes, nullptr);
}

IosData* IosData::Wrap(void* bytes, size_t length, ReleaseFn release, void* context)
{
    return new IosData(static_cast<uint8_t*>(bytes), length, release, context);
}

void IosData::Release()
{
    // acq_rel makes the other threads' writes visible to the one that drops the last reference,
    // before the bytes go away.
    if (refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (release) release(context, bytes);
    delete this;
}

std::string ios_utf8(const std::u16string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t c = text[i];
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] < 0xe000) {
            // The pair d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
            c = 0x10000 + ((c - 0xd800) << 10) + (text[i + 1] - 0xdc00);
            i++;
        }
        else if (c >= 0xd800 && c < 0xe000) {
            c = 0xfffd;
        }
        if (c < 0x80) {
            out += char(c);
        }
        else if (c < 0x800) {
            out += char(0xc0 | (c >> 6));
            out += char(0x80 | (c & 0x3f));
        }
        else if (c < 0x10000) {
            out += char(0xe0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        }
        else {
            out += char(0xf0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3f));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        }
    }
    return out;
}

std::u16string ios_utf16(const char* utf8)
{
    std::u16string out;
    out.reserve(strlen(utf8));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8);
    while (*p) {
        uint32_t c = *p++;
        int more = 0;
        if (c >= 0xf0 && c < 0xf8) {
            c &= 0x07;
            more = 3;
        }
        else if (c >= 0xe0) {
            c &= 0x0f;
            more = 2;
        }
        else if (c >= 0xc0) {
            c &= 0x1f;
            more = 1;
        }
        else if (c >= 0x80) {
            c = 0xfffd;
        }
        if (c >= 0xf8 && more == 0 && c != 0xfffd) c = 0xfffd;
        for (; more > 0; more--) {
            // The closing NUL is no continuation byte, so a cut-off sequence ends here and not
            // past the string. The offending byte is not consumed: c3 41 gives U+FFFD, then 'A'.
            if ((*p & 0xc0) != 0x80) {
                c = 0xfffd;
                break;
            }
            c = (c << 6) | (*p++ & 0x3f);
        }
        if (c >= 0x10000) {
            // 0x1f600 leaves 0xf600, which splits into d83d and de00.
            c -= 0x10000;
            out += char16_t(0xd800 + (c >> 10));
            out += char16_t(0xdc00 + (c & 0x3ff));
        }
        else {
            out += char16_t(c);
        }
    }
    return out;
}
