// The symmetric cipher context: DES and triple-DES key set-up (libcrypto),
// AES with single-block, whole-block and counter-mode operations (our own,
// runtime/aes.h), RC2 key set-up and the RC4 stream (libcrypto). A plain
// value owned and used by one caller.
//
//     Cipher c;
//     c.Init(CHIPHER_AES, key, 16, true);
//     c.CtrCrypt(packet, packet, length, counter);   // counter: 16 bytes, advanced in place
#pragma once

#include <openssl/des.h>
#include <openssl/rc2.h>
#include <openssl/rc4.h>

#include "runtime/aes.h"
#include "runtime/int_types.h"

enum : uint32 {
    CHIPHER_DES = 1,     // one 7- or 8-byte key: Init, Block
    CHIPHER_3DES = 2,    // three 7- or 8-byte keys: Init
    CHIPHER_AES = 3,     // 16, 24 or 32 bytes: Init, Block, Crypt, CtrCrypt, Reset
    CHIPHER_RC2 = 4,     // key-length bytes: Init
    CHIPHER_RC4 = 5,     // key-length bytes: Init, Crypt
};

class Cipher {
public:
    Cipher();

    // Replaces type, direction and key. DES keys are 7 bytes each with
    // sevenByteKeys (spread to 8 with parity), else 8; keyLength is not used
    // for them. AES takes 16/128, 24/192 or 32/256 as keyLength.
    void Init(uint32 type, const uint8* key, int keyLength, bool encrypt, bool sevenByteKeys = false);
    // One block: 16 bytes for AES, 8 for DES, in the direction of Init.
    void Block(const uint8* in, uint8* out);
    // RC4: the stream over length bytes. AES: each 16-byte block on its own
    // (length a multiple of 16).
    void Crypt(const uint8* in, uint8* out, int length);
    // AES counter mode with the caller's 16-byte counter block, advanced in
    // place; consecutive calls continue one key stream.
    void CtrCrypt(const uint8* in, uint8* out, int length, uint8* counter);
    // AES: the next CtrCrypt starts at byte 0 of the block its counter names.
    void Reset();

private:
    uint8 direction;    // non-zero: encrypt
    uint32 type;
    union {
        DES_key_schedule des[3];
        struct {
            AesKey enc;
            AesKey dec;
        } aes;
        RC2_KEY rc2;
        RC4_KEY rc4;
    } key;
};
