// AES-GCM opening records anyone can send: for any key, nonce, additional
// data, sealed bytes and tag, the verdict is libcrypto's, a refused record
// leaves zeros in the output and an accepted one decrypts as libcrypto
// does; sealing the same input gives libcrypto's bytes and tag, on each
// register width (128, 256 and 512 bits, as far as the processor has them).
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/aes_gcm.h"
#include "runtime/crypto_cpu.h"

namespace {

const unsigned WIDTHS[] = {128, 256, 512};

const EVP_CIPHER* cipher_of(unsigned keyBytes)
{
    return keyBytes == 16 ? EVP_aes_128_gcm() : keyBytes == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
}

// libcrypto's verdict on opening, and its plaintext.
bool library_open(unsigned keyBytes, const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, size_t aadLength,
                  const uint8_t* sealed, size_t length, const uint8_t* tag, uint8_t* out)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    uint8_t t[16];
    memcpy(t, tag, 16);
    int n = 0;
    bool ok = EVP_DecryptInit_ex(ctx, cipher_of(keyBytes), nullptr, key, nonce) == 1 &&
              (aadLength == 0 || EVP_DecryptUpdate(ctx, nullptr, &n, aad, int(aadLength)) == 1) &&
              (length == 0 || EVP_DecryptUpdate(ctx, out, &n, sealed, int(length)) == 1) &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, t) == 1 &&
              EVP_DecryptFinal_ex(ctx, out + length, &n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

void library_seal(unsigned keyBytes, const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, size_t aadLength,
                  const uint8_t* plain, size_t length, uint8_t* out, uint8_t* tag)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    if (EVP_EncryptInit_ex(ctx, cipher_of(keyBytes), nullptr, key, nonce) != 1 ||
        (aadLength && EVP_EncryptUpdate(ctx, nullptr, &n, aad, int(aadLength)) != 1) ||
        (length && EVP_EncryptUpdate(ctx, out, &n, plain, int(length)) != 1) ||
        EVP_EncryptFinal_ex(ctx, out + length, &n) != 1 || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1) {
        abort();
    }
    EVP_CIPHER_CTX_free(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // flags (key size, register width), key, nonce, additional-data length, then the additional data,
    // the tag and the sealed bytes.
    if (size < 1 + 32 + 12 + 1 + 16 || size > 1 << 15 || !AesGcm::Supported()) return 0;
    const unsigned keyBytes = (data[0] & 3) == 0 ? 16 : (data[0] & 3) == 1 ? 24 : 32;
    crypto_cpu_force_width(WIDTHS[(data[0] >> 2) % 3]);
    const uint8_t* key = data + 1;
    const uint8_t* nonce = data + 33;
    size_t aadLength = data[45];
    const uint8_t* rest = data + 46;
    size_t left = size - 46;
    if (aadLength > left - 16) aadLength = left - 16;
    const uint8_t* aad = rest;
    const uint8_t* tag = rest + aadLength;
    const uint8_t* sealed = tag + 16;
    const size_t length = left - aadLength - 16;

    AesGcm gcm;
    if (!gcm.SetKey(key, keyBytes)) abort();
    std::vector<uint8_t> ours(length + 1, 0xa5), theirs(length + 16, 0);
    const bool opened = gcm.Open(nonce, aad, aadLength, sealed, length, tag, ours.data());
    if (opened != library_open(keyBytes, key, nonce, aad, aadLength, sealed, length, tag, theirs.data())) abort();
    for (size_t i = 0; i < length; i++)
        if (ours[i] != (opened ? theirs[i] : 0)) abort();
    if (ours[length] != 0xa5) abort();

    // The same bytes as plaintext.
    uint8_t ourTag[16], theirTag[16];
    if (!gcm.Seal(nonce, aad, aadLength, sealed, length, ours.data(), ourTag)) abort();
    library_seal(keyBytes, key, nonce, aad, aadLength, sealed, length, theirs.data(), theirTag);
    if (memcmp(ours.data(), theirs.data(), length) || memcmp(ourTag, theirTag, 16) || ours[length] != 0xa5) abort();
    crypto_cpu_force_width(0);
    return 0;
}
