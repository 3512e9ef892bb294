// The record protection of a finished DTLS 1.2 AES-GCM connection, keyed
// from the connection's master secret as the library keys its own record
// layer, so that records sealed here and by the library are alike to a peer.
//
// The library's record layer sets each record's nonce and additional data
// through its generic control calls, which look the parameters up by name
// for every record. Where the processor has AES-NI and the carry-less
// multiply, records are sealed and opened by the runtime's AES-GCM, which
// costs per record little besides the bytes (the library's cipher interface
// costs as much again around each call). Elsewhere each direction has one
// library cipher context keyed once; a record only sets the nonce (with the
// tag, opening), feeds the additional data and, sealing, gets the tag.
#include "network/tls/openssl_instance.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>

#include "network/tls/openssl.h"
#include "runtime/aes_gcm.h"

namespace {

constexpr unsigned HEADER = 13;
constexpr unsigned EXPLICIT_NONCE = 8;
constexpr unsigned TAG = 16;
constexpr unsigned FIXED_IV = 4;
constexpr unsigned MAX_KEY = 32;

class OpenSSLRecordCipher : public IDtlsRecordCipher {
public:
    ~OpenSSLRecordCipher() override
    {
        EVP_CIPHER_CTX_free(sealing);
        EVP_CIPHER_CTX_free(opening);
        EVP_CIPHER_CTX_free(openingOwn);
        OPENSSL_cleanse(ownKey, sizeof ownKey);
        OPENSSL_cleanse(ownIv, sizeof ownIv);
        OPENSSL_cleanse(peerIv, sizeof peerIv);
    }

    // key block: client key, server key, client IV, server IV (no MAC keys
    // for an AEAD suite).
    bool Init(const EVP_CIPHER* aead, unsigned keyLength, bool server, const uint8_t* block)
    {
        cipher = aead;
        this->keyLength = keyLength;
        const uint8_t* clientKey = block;
        const uint8_t* serverKey = block + keyLength;
        const uint8_t* clientIv = block + 2 * keyLength;
        const uint8_t* serverIv = clientIv + FIXED_IV;
        std::memcpy(ownKey, server ? serverKey : clientKey, keyLength);
        std::memcpy(ownIv, server ? serverIv : clientIv, FIXED_IV);
        std::memcpy(peerIv, server ? clientIv : serverIv, FIXED_IV);
        const uint8_t* peerKey = server ? clientKey : serverKey;
        native = AesGcm::Supported() && nativeSealing.SetKey(ownKey, keyLength) &&
                 nativeOpening.SetKey(peerKey, keyLength);
        if (native) return true;
        sealing = Keyed(ownKey, 1);
        opening = Keyed(peerKey, 0);
        return sealing && opening;
    }

    bool Seal(uint8_t* record, const uint8_t* plain, unsigned length) override
    {
        unsigned body = length + DTLS_AEAD_RECORD_OVERHEAD;
        if (body > 0xffff) return false;
        record[11] = uint8_t(body >> 8);
        record[12] = uint8_t(body);
        uint8_t* nonce = record + HEADER;
        std::memcpy(nonce, record + 3, EXPLICIT_NONCE);
        uint8_t iv[FIXED_IV + EXPLICIT_NONCE];
        std::memcpy(iv, ownIv, FIXED_IV);
        std::memcpy(iv + FIXED_IV, nonce, EXPLICIT_NONCE);
        uint8_t aad[HEADER];
        AdditionalData(record, length, aad);
        uint8_t* out = nonce + EXPLICIT_NONCE;
        if (native) return nativeSealing.Seal(iv, aad, HEADER, plain, length, out, out + length);
        int n = 0, last = 0;
        bool ok = SetIv(sealing, iv, nullptr) && EVP_EncryptUpdate(sealing, nullptr, &n, aad, HEADER) == 1 &&
                  EVP_EncryptUpdate(sealing, out, &n, plain, int(length)) == 1 &&
                  EVP_EncryptFinal_ex(sealing, out + n, &last) == 1 && GetTag(sealing, out + length);
        if (!ok) ERR_clear_error();
        return ok;
    }

    int Open(const uint8_t* record, unsigned length, uint8_t* plain, bool own) override
    {
        if (length < HEADER + DTLS_AEAD_RECORD_OVERHEAD) return -1;
        unsigned body = (unsigned(record[11]) << 8) | record[12];
        if (body < DTLS_AEAD_RECORD_OVERHEAD || HEADER + body > length) return -1;
        unsigned plainLength = body - DTLS_AEAD_RECORD_OVERHEAD;
        const uint8_t* nonce = record + HEADER;
        uint8_t iv[FIXED_IV + EXPLICIT_NONCE];
        std::memcpy(iv, own ? ownIv : peerIv, FIXED_IV);
        std::memcpy(iv + FIXED_IV, nonce, EXPLICIT_NONCE);
        uint8_t aad[HEADER];
        AdditionalData(record, plainLength, aad);
        const uint8_t* in = nonce + EXPLICIT_NONCE;
        if (native) {
            // Nothing of a forgery reaches the caller: plain is zeroed. Our
            // own records open under the key that seals them.
            const AesGcm& gcm = own ? nativeSealing : nativeOpening;
            return gcm.Open(iv, aad, HEADER, in, plainLength, in + plainLength, plain) ? int(plainLength) : -1;
        }
        EVP_CIPHER_CTX* ctx = own ? OwnOpening() : opening;
        if (!ctx) return -1;
        // The library wants a writable tag buffer.
        uint8_t tag[TAG];
        std::memcpy(tag, in + plainLength, TAG);
        int n = 0, last = 0;
        bool ok = SetIv(ctx, iv, tag) && EVP_DecryptUpdate(ctx, nullptr, &n, aad, HEADER) == 1 &&
                  EVP_DecryptUpdate(ctx, plain, &n, in, int(plainLength)) == 1 &&
                  EVP_DecryptFinal_ex(ctx, plain + n, &last) == 1;
        if (!ok) {
            ERR_clear_error();
            // Nothing of a forgery reaches the caller.
            OPENSSL_cleanse(plain, plainLength);
            return -1;
        }
        return int(plainLength);
    }

private:
    EVP_CIPHER_CTX* Keyed(const uint8_t* key, int encrypt)
    {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        if (ctx && EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt) == 1) return ctx;
        EVP_CIPHER_CTX_free(ctx);
        ERR_clear_error();
        return nullptr;
    }

    // Only what the library sealed with our key before we took over is ever
    // opened with it, so that context is made on first use.
    EVP_CIPHER_CTX* OwnOpening()
    {
        if (!openingOwn) openingOwn = Keyed(ownKey, 0);
        return openingOwn;
    }

    // The tag through the provider's parameters directly: the generic
    // control call builds the same parameter and costs more around it.
    static bool GetTag(EVP_CIPHER_CTX* ctx, uint8_t* tag)
    {
        OSSL_PARAM params[] = {OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, TAG), OSSL_PARAM_END};
        return EVP_CIPHER_CTX_get_params(ctx, params) == 1;
    }
    // A record's whole 12-byte nonce (and, opening, the tag it must carry)
    // in one call to the provider. Re-initialising the context with the IV
    // instead asks the provider for the IV length by name on every record.
    // The fixed-IV parameter of the length -1 takes the whole nonce, as the
    // GCM control call of that length always has; it leaves the key as it is.
    static bool SetIv(EVP_CIPHER_CTX* ctx, uint8_t* iv, uint8_t* tag)
    {
        OSSL_PARAM params[] = {
            OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, iv, size_t(-1)),
            OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, TAG),
            OSSL_PARAM_END,
        };
        if (!tag) params[1] = OSSL_PARAM_construct_end();
        return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
    }

    // Epoch and sequence number, type, version and plaintext length.
    static void AdditionalData(const uint8_t* record, unsigned plainLength, uint8_t* aad)
    {
        std::memcpy(aad, record + 3, 8);
        aad[8] = record[0];
        aad[9] = record[1];
        aad[10] = record[2];
        aad[11] = uint8_t(plainLength >> 8);
        aad[12] = uint8_t(plainLength);
    }

    const EVP_CIPHER* cipher = nullptr;
    unsigned keyLength = 0;
    bool native = false;
    AesGcm nativeSealing;
    AesGcm nativeOpening;
    EVP_CIPHER_CTX* sealing = nullptr;
    EVP_CIPHER_CTX* opening = nullptr;
    EVP_CIPHER_CTX* openingOwn = nullptr;
    uint8_t ownKey[MAX_KEY] = {};
    uint8_t ownIv[FIXED_IV] = {};
    uint8_t peerIv[FIXED_IV] = {};
};

// key_block = PRF(master_secret, "key expansion", server_random + client_random).
bool KeyExpansion(const EVP_MD* md, const uint8_t* master, size_t masterLength, const uint8_t* serverRandom,
                  const uint8_t* clientRandom, uint8_t* out, size_t outLength)
{
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_TLS1_PRF, nullptr);
    EVP_KDF_CTX* kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    if (!kctx) return false;
    static const char label[] = "key expansion";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(master), masterLength),
        // The seeds are concatenated in this order.
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<char*>(label), sizeof label - 1),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(serverRandom), SSL3_RANDOM_SIZE),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(clientRandom), SSL3_RANDOM_SIZE),
        OSSL_PARAM_construct_end(),
    };
    bool ok = EVP_KDF_derive(kctx, out, outLength, params) == 1;
    EVP_KDF_CTX_free(kctx);
    return ok;
}

// The connection's key block (RFC 5246 6.3), its first `length` bytes.
bool ConnectionKeyBlock(SSL* ssl, const EVP_MD* prf, uint8_t* block, size_t length)
{
    SSL_SESSION* session = SSL_get_session(ssl);
    if (!prf || !session) return false;
    uint8_t master[SSL_MAX_MASTER_KEY_LENGTH];
    uint8_t clientRandom[SSL3_RANDOM_SIZE], serverRandom[SSL3_RANDOM_SIZE];
    size_t masterLength = SSL_SESSION_get_master_key(session, master, sizeof master);
    bool ok = masterLength > 0 && SSL_get_client_random(ssl, clientRandom, sizeof clientRandom) == sizeof clientRandom &&
              SSL_get_server_random(ssl, serverRandom, sizeof serverRandom) == sizeof serverRandom &&
              KeyExpansion(prf, master, masterLength, serverRandom, clientRandom, block, length);
    OPENSSL_cleanse(master, sizeof master);
    return ok;
}

} // namespace

IDtlsRecordCipher* OpenSSLInstance::CreateRecordCipher()
{
    if (!ssl || !SSL_is_dtls(ssl) || SSL_version(ssl) != DTLS1_2_VERSION) return nullptr;
    // A client has its keys for good once it has sent its Finished; the
    // server's ChangeCipherSpec and Finished may still be on their way. A
    // server has them once it has read the client's key exchange: the
    // client's Finished is still to come.
    const OSSL_HANDSHAKE_STATE at = SSL_get_state(ssl);
    const bool clientKeyed = at == TLS_ST_CW_FINISHED || at == TLS_ST_CR_SESSION_TICKET || at == TLS_ST_CR_CHANGE;
    const bool serverKeyed = at == TLS_ST_SR_KEY_EXCH || at == TLS_ST_SR_CERT_VRFY || at == TLS_ST_SR_CHANGE ||
                             at == TLS_ST_SR_FINISHED;
    if (!SSL_is_init_finished(ssl) && !(server ? serverKeyed : clientKeyed)) return nullptr;
    const SSL_CIPHER* suite = SSL_get_current_cipher(ssl);
    // A server's library makes the suite the session's only when it reads
    // the client's ChangeCipherSpec; from the key exchange to then it is
    // the pending one, and the keys are there already.
    if (!suite && !SSL_is_init_finished(ssl)) suite = SSL_get_pending_cipher(ssl);
    if (!suite || SSL_CIPHER_get_kx_nid(suite) != NID_kx_ecdhe) return nullptr;
    const EVP_CIPHER* aead = nullptr;
    unsigned keyLength = 0;
    switch (SSL_CIPHER_get_cipher_nid(suite)) {
    case NID_aes_128_gcm:
        aead = EVP_aes_128_gcm();
        keyLength = 16;
        break;
    case NID_aes_256_gcm:
        aead = EVP_aes_256_gcm();
        keyLength = 32;
        break;
    default:
        return nullptr;
    }
    uint8_t block[2 * MAX_KEY + 2 * FIXED_IV];
    size_t blockLength = 2 * keyLength + 2 * FIXED_IV;
    bool ok = ConnectionKeyBlock(ssl, SSL_CIPHER_get_handshake_digest(suite), block, blockLength);
    OpenSSLRecordCipher* cipher = nullptr;
    if (ok) {
        cipher = new OpenSSLRecordCipher;
        if (!cipher->Init(aead, keyLength, server, block)) {
            delete cipher;
            cipher = nullptr;
        }
    }
    if (!cipher) {
        ERR_clear_error();
        TLS_LOG(log, "OpenSSLInstance::CreateRecordCipher failed, the library keeps the records");
    }
    OPENSSL_cleanse(block, sizeof block);
    return cipher;
}
