// AES-GCM (SP 800-38D) with 12-byte nonces and 16-byte tags, on the
// processor's AES and carry-less multiply instructions. A record of a
// kilobyte costs a few hundred cycles here; a general cipher interface
// costs as much again around every call, which is what a connection that
// seals each datagram on its own pays most. Where the processor lacks the
// instructions Supported() is false and callers keep their general code.
// A plain value owned and used by one caller.
//
//     AesGcm gcm;
//     if (AesGcm::Supported() && gcm.SetKey(key, 16))
//         gcm.Seal(nonce, header, 13, plain, length, out, out + length);
#pragma once

#include <cstddef>

#include "runtime/aes.h"
#include "runtime/int_types.h"

class AesGcm {
public:
    static constexpr unsigned NONCE = 12;
    static constexpr unsigned TAG = 16;
    // The most one nonce may seal: the 32-bit block counter starts at 2.
    static constexpr size_t MAX_LENGTH = (size_t(0xffffffff) - 1) * 16;

    // True when this processor has AES-NI, PCLMULQDQ and SSE4.1 (and the
    // accelerated code has not been turned off, crypto_cpu.h).
    static bool Supported();

    AesGcm() = default;
    ~AesGcm();
    AesGcm(const AesGcm&) = delete;
    AesGcm& operator=(const AesGcm&) = delete;

    // A 16-, 24- or 32-byte key; false for another length or where the
    // processor is not Supported() (the object then stays unkeyed).
    bool SetKey(const uint8* key, unsigned keyBytes);

    // Seals length bytes of plain into out (which may be plain itself) and
    // writes the 16-byte tag. False, with nothing written, when unkeyed or
    // length is above MAX_LENGTH.
    bool Seal(const uint8* nonce, const uint8* aad, size_t aadLength, const uint8* plain, size_t length, uint8* out,
              uint8* tag) const;
    // True and the plaintext in out (which may be sealed itself) when the
    // tag is the one the key gives these bytes; otherwise false and out's
    // length bytes zeroed. On 128-bit registers the tag is checked before
    // anything is decrypted, and so is the part of a record that fills no
    // whole 128-byte group on 256-bit registers; those groups, and on
    // 512-bit registers the whole record, are decrypted as they are hashed
    // (hashing first would take a second pass over the bytes), and a
    // refused record's bytes are wiped before Open returns. Either way
    // nothing of a forgery is left in out, and out is not to be read before
    // Open has returned true.
    bool Open(const uint8* nonce, const uint8* aad, size_t aadLength, const uint8* sealed, size_t length,
              const uint8* tag, uint8* out) const;

private:
    AesKey enc;
    // H^16 .. H^1 (H = E(0)), each byte-reversed: a run of n blocks is
    // multiplied by the last n of them (the 128- and 256-bit code's runs
    // are of eight at most, the 512-bit code's of sixteen).
    alignas(64) uint8 powers[16][16];
    bool keyed = false;
};
