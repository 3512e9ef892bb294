// Random bytes as received SRTP and SRTCP packets (exactly sized, so any read
// past the end is caught), and as headers and payloads to protect and
// unprotect again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "media/srtp_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const uint8 key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static const uint8 salt[14] = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34};
    if (size < 1) return 0;
    const char* profile = data[0] & 1 ? "SRTP_AES128_CM_SHA1_32" : "SRTP_AES128_CM_SHA1_80";
    std::unique_ptr<ISrtpSession> rx(ISrtpSession::Create(key, salt, profile));
    std::unique_ptr<ISrtpSession> tx(ISrtpSession::Create(key, salt, profile));
    data++;
    size--;

    std::vector<uint8> packet(data, data + size);
    unsigned n = rx->UnprotectRtp(packet.empty() ? nullptr : packet.data(), unsigned(packet.size()));
    if (n > size) abort();
    packet.assign(data, data + size);
    n = rx->UnprotectRtcp(packet.empty() ? nullptr : packet.data(), unsigned(packet.size()));
    if (n > size) abort();

    // Protect the input as header (12 bytes, CSRC count and extension flag
    // cleared) and payload; our own receiver must give it back.
    if (size >= 12) {
        std::vector<uint8> header(data, data + 12);
        header[0] &= 0xe0;
        unsigned length = 0;
        uint8* out = tx->ProtectRtp(header.data(), 12, data + 12, unsigned(size - 12), &length);
        std::vector<uint8> srtp(out, out + length);
        delete[] out;
        std::unique_ptr<ISrtpSession> fresh(ISrtpSession::Create(key, salt, profile));
        n = fresh->UnprotectRtp(srtp.data(), unsigned(srtp.size()));
        if (n != size || memcmp(srtp.data(), header.data(), 12) != 0 || memcmp(srtp.data() + 12, data + 12, size - 12) != 0)
            abort();
    }
    return 0;
}
