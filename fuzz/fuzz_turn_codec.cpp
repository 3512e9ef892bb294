// Random bytes as received TURN answers (exactly sized), and as answers whose
// attribute section carries a valid MESSAGE-INTEGRITY under the long-term
// key, so the readers get past authentication. The writers get user names,
// realms and nonces of any length cut from the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "media/ice/stun_message.h"
#include "media/ice/turn_message.h"

using namespace IceStun;

namespace {

// The low two bits of the first input byte choose the run: 0 gives the bytes unchanged to the
// readers, 1 feeds the writers, 2 and 3 wrap the bytes in a signed answer for the readers. The
// signed answer and the readers must agree on this transaction and on user name, realm and
// password, otherwise the answer is refused before its attributes matter.
const uint8 transaction[16] = {0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x40, 0x00};

// Each message goes to all three response readers, whatever its type says. They share realm and
// nonce by address, and both are released with free at the end, so realm starts as a strdup copy
// and not as a literal.
void readAll(const std::vector<uint8>& m, const char* password)
{
    if (m.empty()) return;
    char* realm = strdup("realm");
    char* nonce = nullptr;
    uint32 flags, lifetime;
    unsigned code;
    IPaddr relayed, mapped, alternate;
    uint16 relayedPort, mappedPort, alternatePort, channel;
    uint8 token[8];
    unsigned n = unsigned(m.size());
    readAllocateResponse(m.data(), n, "user", password, transaction, &realm, &nonce, &flags, &code, &lifetime,
                         &relayed, &relayedPort, &mapped, &mappedPort, token, &alternate, &alternatePort);
    readRefreshResponse(m.data(), n, "user", password, transaction, &realm, &nonce, &flags, &code, &lifetime);
    readChannelBindResponse(m.data(), n, "user", password, transaction, &realm, &nonce, &channel, &flags, &code);
    // The name lookup is given no length, so the two bytes of the type must be known to be there.
    if (n >= 2) turnMessageName(m.data());
    free(realm);
    free(nonce);
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    uint8 mode = data[0];
    data++;
    size--;
    if ((mode & 3) == 0) {
        std::vector<uint8> m(data, data + size);
        readAll(m, "pw");
        readAll(m, nullptr);
        return 0;
    }
    if ((mode & 3) == 1) {
        // Writers: three texts split at the first two zero bytes.
        std::string s(reinterpret_cast<const char*>(data), size);
        std::string parts[3];
        // The input "ab", zero, "cd", zero, "ef" gives the three texts ab, cd and ef. Without a
        // zero byte all of it is the user name, and realm and nonce stay empty.
        size_t a = s.find('\0'), b = a == std::string::npos ? a : s.find('\0', a + 1);
        parts[0] = s.substr(0, a);
        if (a != std::string::npos) parts[1] = s.substr(a + 1, b == std::string::npos ? b : b - a - 1);
        if (b != std::string::npos) parts[2] = s.substr(b + 1);
        // The third text may still hold zero bytes; this cuts it at the first, where a C string
        // ends.
        for (auto& p : parts) p = p.c_str();
        unsigned n = 0;
        uint8 token[8] = {};
        IPaddr peer = IPaddr::Zero();
        uint8* m = writeAllocateRequest(transaction, parts[0].c_str(), "pw", parts[1].c_str(), parts[2].c_str(),
                                        0xffffffffu, 600, token, &n);
        if (n > TURN_MESSAGE_BUFFER) abort();
        // The writer's buffer belongs to the caller, so each one is released before m is used
        // again.
        delete[] m;
        m = writeRefreshRequest(transaction, parts[0].c_str(), "pw", parts[1].c_str(), parts[2].c_str(),
                                TURN_REQ_LIFETIME, 0, &n);
        if (n > TURN_MESSAGE_BUFFER) abort();
        delete[] m;
        m = writeChannelBindRequest(transaction, parts[0].c_str(), "pw", parts[1].c_str(), parts[2].c_str(), 0x4000,
                                    &peer, 1, &n);
        if (n > TURN_MESSAGE_BUFFER) abort();
        delete[] m;
        return 0;
    }
    if (size > 2000) return 0;
    static const uint16 types[6] = {TURN_ALLOCATE_RESPONSE, TURN_ALLOCATE_ERROR, TURN_REFRESH_RESPONSE,
                                    TURN_REFRESH_ERROR, TURN_CHANNEL_BIND_RESPONSE, TURN_CHANNEL_BIND_ERROR};
    std::vector<uint8> m(20 + size + 24, 0);
    put16(m.data(), types[(mode >> 2) % 6]);
    memcpy(m.data() + 4, transaction, 16);
    memcpy(m.data() + 20, data, size);
    unsigned pos = unsigned(20 + size);
    // Set before hashing, because the hash covers the header. It counts the integrity attribute
    // too: with 8 input bytes pos is 28 and the length 32, which is 8 plus 24.
    put16(m.data() + 2, uint16(pos + 4));
    uint8 key[16], mac[20];
    // The same three values that readAll passes to the readers.
    longTermKey("user", "realm", "pw", key);
    integrity(m.data(), pos, pos + 4, key, 16, false, mac);
    put16(m.data() + pos, ATTR_MESSAGE_INTEGRITY);
    put16(m.data() + pos + 2, 20);
    memcpy(m.data() + pos + 4, mac, 20);
    readAll(m, "pw");
    return 0;
}
