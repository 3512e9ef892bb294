// Splits a fuzz input into RTP-like payloads: per payload one control byte
// (bit 0 marker, bit 1 next timestamp, bits 2-3 sequence difference) and a
// length byte, then that many bytes (fewer at the end of the input).
#pragma once

#include <cstddef>
#include <cstdint>

struct FuzzPayloads {
    const uint8_t* p;
    size_t left;
    uint32_t timestamp = 1000;

    template <class Fn>
    void Each(Fn fn)
    {
        while (left >= 2) {
            uint8_t control = p[0];
            size_t len = p[1];
            p += 2;
            left -= 2;
            if (len > left) len = left;
            if (control & 2) timestamp += 3000;
            fn(p, len, timestamp, (int)(control >> 2 & 3), (control & 1) != 0);
            p += len;
            left -= len;
        }
    }
};
