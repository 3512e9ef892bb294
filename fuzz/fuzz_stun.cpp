// Random bytes as received STUN messages (exactly sized, so any read past the
// end is caught). With the first byte odd, the input becomes the attribute
// section of a message that carries a valid MESSAGE-INTEGRITY and
// FINGERPRINT, so the readers get past authentication and the fuzzer reaches
// everything behind it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/ice/stun_message.h"
#include "runtime/debug.h"
#include "runtime/encoders.h"

using namespace IceStun;

namespace {

const uint8 transaction[16] = {0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const char* const password = "fuzz-password-22-chars";

void readAll(const std::vector<uint8>& m)
{
    const uint8* p = m.empty() ? nullptr : m.data();
    unsigned n = unsigned(m.size());
    isStun(p, n);
    if (n >= 2) messageName(p);   // for log lines of messages already checked
    for (bool padding : {false, true}) {
        uint8 t[16];
        uint32 priority, version;
        bool controlling, use;
        uint64 tie;
        char candidate[16];
        if (p) readRequest(p, n, "abcd", "efgh", password, t, &priority, &controlling, &tie, &use, padding, candidate,
                           sizeof candidate, &version);
        IPaddr mapped;
        uint16 port;
        if (p) {
            readResponse(p, n, password, transaction, &mapped, &port, padding, &version);
            readResponse(p, n, nullptr, transaction, &mapped, &port, padding);
            unsigned code;
            readErrorResponse(p, n, transaction, password, &code, padding);
            readErrorResponse(p, n, transaction, nullptr, &code, padding);
        }
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    debug->logging = false;
    if (size < 1) return 0;
    uint8 mode = data[0];
    data++;
    size--;
    if (!(mode & 1)) {
        readAll(std::vector<uint8>(data, data + size));
        return 0;
    }
    if (size > 900) return 0;
    // Header, the fuzzer's attributes, then integrity (standard or padded)
    // and fingerprint computed as a sender would.
    static const uint16 types[3] = {BINDING_REQUEST, BINDING_RESPONSE, BINDING_ERROR};
    std::vector<uint8> m(20 + size + 32, 0);
    put16(m.data(), types[(mode >> 1) % 3]);
    memcpy(m.data() + 4, transaction, 16);
    memcpy(m.data() + 20, data, size);
    unsigned pos = unsigned(20 + size);
    bool padded = mode & 0x80;
    uint8 mac[20];
    unsigned total = pos + 32;
    put16(m.data() + 2, uint16(total - 20));
    integrity(m.data(), pos, padded ? total - 20 : pos + 4, password, unsigned(strlen(password)), padded, mac);
    put16(m.data() + pos, ATTR_MESSAGE_INTEGRITY);
    put16(m.data() + pos + 2, 20);
    memcpy(m.data() + pos + 4, mac, 20);
    put16(m.data() + pos + 24, ATTR_FINGERPRINT);
    put16(m.data() + pos + 26, 4);
    put32(m.data() + pos + 28, crc32_update(0, m.data(), int(pos + 24)) ^ FINGERPRINT_XOR);
    readAll(m);
    return 0;
}
