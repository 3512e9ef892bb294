// The deprecated low-level DES, RC2 and RC4 calls are the ones this context
// is built on; OpenSSL 3 still ships them.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "runtime/cipher.h"

#include <cstring>

#include "runtime/debug.h"

namespace {

constexpr int AES_BLOCK = 16;

// Spreads 56 key bits over eight bytes, leaving the low bit of each for the
// parity that DES_set_odd_parity then writes.
void expand_des_key(const uint8* k, DES_cblock& out)
{
    // Each output byte carries seven fresh key bits in its upper seven positions. The bit that
    // spills into the low position is repeated at the top of the next byte, so nothing is lost
    // when parity overwrites it. For k[0] = 0x01 and k[1] = 0x80, out[1] becomes 0x80 | 0x40 =
    // 0xC0.
    out[0] = k[0];
    out[1] = uint8(k[0] << 7 | k[1] >> 1);
    out[2] = uint8(k[1] << 6 | k[2] >> 2);
    out[3] = uint8(k[2] << 5 | k[3] >> 3);
    out[4] = uint8(k[3] << 4 | k[4] >> 4);
    out[5] = uint8(k[4] << 3 | k[5] >> 5);
    out[6] = uint8(k[5] << 2 | k[6] >> 6);
    out[7] = uint8(k[6] << 1);
}

void set_des_key(const uint8* k, bool sevenBytes, DES_key_schedule& schedule)
{
    // Parity is set on this local copy, so the caller's key bytes stay as they were.
    DES_cblock block;
    if (sevenBytes)
        expand_des_key(k, block);
    else
        memcpy(block, k, sizeof(block));
    DES_set_odd_parity(&block);
    // NTLM derives keys from passwords; weak keys cannot be refused there.
    DES_set_key_unchecked(&block, &schedule);
}

}  // namespace

// Type 0 matches no CHIPHER_ value, so Block, Crypt, CtrCrypt and Reset all assert until Init has
// run.
Cipher::Cipher() : direction(0), type(0) {}

void Cipher::Init(uint32 t, const uint8* k, int keyLength, bool encrypt, bool sevenByteKeys)
{
    direction = encrypt ? 1 : 0;
    type = t;
    switch (t) {
    case CHIPHER_DES:
        set_des_key(k, sevenByteKeys, key.des[0]);
        break;
    case CHIPHER_3DES: {
        // The three keys lie back to back, so k must hold 21 bytes with sevenByteKeys and 24
        // without.
        const int step = sevenByteKeys ? 7 : 8;
        for (int i = 0; i < 3; i++) set_des_key(k + i * step, sevenByteKeys, key.des[i]);
        break;
    }
    case CHIPHER_AES: {
        // The length may be given in bytes or bits; any other value leaves 0 here and trips the
        // assertion below.
        unsigned bytes = 0;
        if (keyLength == 16 || keyLength == 128)
            bytes = 16;
        else if (keyLength == 24 || keyLength == 192)
            bytes = 24;
        else if (keyLength == 32 || keyLength == 256)
            bytes = 32;
        ASSERT(bytes, "Cipher::Init(CHIPHER_AES): unsupported keyLen. Valid values are 16, 24, 32, 128, 192, 256");
        // Both schedules are built whatever the direction, because CtrCrypt uses the encryption
        // schedule even after Init with encrypt false.
        aes_set_keys(key.aes.enc, key.aes.dec, k, bytes);
        break;
    }
    case CHIPHER_RC2:
        // The last argument is the effective key size in bits, so a 16-byte key counts with all
        // its 128 bits.
        RC2_set_key(&key.rc2, keyLength, k, 8 * keyLength);
        break;
    case CHIPHER_RC4:
        RC4_set_key(&key.rc4, keyLength, k);
        break;
    default:
        ASSERT(false, "unsupported cipher");
    }
}

void Cipher::Block(const uint8* in, uint8* out)
{
    if (type == CHIPHER_AES) {
        if (direction)
            aes_encrypt_blocks(key.aes.enc, in, out, 1);
        else
            aes_decrypt_blocks(key.aes.dec, in, out, 1);
    } else if (type == CHIPHER_DES) {
        DES_cblock block;
        memcpy(block, in, sizeof(block));
        DES_ecb_encrypt(&block, reinterpret_cast<DES_cblock*>(out), &key.des[0], direction ? DES_ENCRYPT : DES_DECRYPT);
    } else {
        ASSERT(false, "Not implemented for cipher");
    }
}

void Cipher::Crypt(const uint8* in, uint8* out, int length)
{
    ASSERT(type == CHIPHER_AES || type == CHIPHER_RC4, "Not implemented for cipher");
    if (length <= 0) return;
    if (type == CHIPHER_RC4) {
        // RC4 advances the state inside key.rc4, so consecutive calls continue one stream and only
        // a new Init restarts it.
        RC4(&key.rc4, size_t(length), in, out);
        return;
    }
    ASSERT(length % AES_BLOCK == 0, "Input length is not a multipe of the AES block size of 16 bytes");
    if (direction)
        aes_encrypt_blocks(key.aes.enc, in, out, size_t(length / AES_BLOCK));
    else
        aes_decrypt_blocks(key.aes.dec, in, out, size_t(length / AES_BLOCK));
}

void Cipher::CtrCrypt(const uint8* in, uint8* out, int length, uint8* counter)
{
    ASSERT(type == CHIPHER_AES, "Not implemented for cipher");
    if (length <= 0) return;
    AesKey& enc = key.aes.enc;
    size_t left = size_t(length);

    // Finish the key-stream block an earlier call left partly used.
    if (enc.ctrPos) {
        // The stream block is rebuilt from the counter, which must therefore still name the partly
        // used block. After a first call of 20 bytes ctrPos is 4; a second call of 30 bytes takes
        // stream bytes 4 to 15 here, steps the counter and leaves 18 bytes for aes_ctr_xor, so
        // ctrPos ends at 2.
        uint8 stream[AES_BLOCK];
        aes_encrypt_blocks(enc, counter, stream, 1);
        unsigned p = enc.ctrPos;
        while (left && p < AES_BLOCK) {
            *out++ = *in++ ^ stream[p++];
            left--;
        }
        if (!left) {
            // This can store 16 when the data ends exactly with the block. The counter is not
            // stepped yet; the next call then copies nothing in the loop above and steps it before
            // going on.
            enc.ctrPos = uint8(p);
            return;
        }
        aes_ctr_increment(counter);
        enc.ctrPos = 0;
    }

    aes_ctr_xor(enc, counter, in, out, left);
    enc.ctrPos = uint8(left % AES_BLOCK);
}

void Cipher::Reset()
{
    ASSERT(type == CHIPHER_AES, "Not implemented for cipher");
    key.aes.enc.ctrPos = 0;
    key.aes.dec.ctrPos = 0;
}
