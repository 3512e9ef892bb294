// Certificate operations of the TLS provider: parsing, chains, validation,
// fingerprints, self-signed certificates, signing requests and PEM.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "network/tls/openssl.h"
#include "runtime/encoders.h"
#include "runtime/str.h"
#include "runtime/time_helpers.h"

namespace {

constexpr int CERTIFICATE_VALIDITY_DAYS = 3650;
// Room for the longest digest FingerprintDigest offers: SHA-512 gives 64 bytes.
constexpr size_t FINGERPRINT_BUFFER = 64;
// The upper bound X.509 sets for a common name. It is compared with std::string::size(), so a
// UTF-8 name is measured in bytes.
constexpr size_t CSR_MAX_COMMON_NAME = 64;
constexpr int PEM_LINE = 64;

// Copies what was written to a memory BIO. BIO_get_mem_ptr only lends the buffer, which goes away
// with the BIO, so callers get a string of their own. An empty BIO gives "", which the callers
// treat as a failed write.
std::string BioText(BIO* bio)
{
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio, &mem);
    return mem && mem->length ? std::string(mem->data, mem->length) : std::string();
}

// With a null buffer X509_NAME_oneline allocates the text itself, so no fixed size cuts the name
// short and OPENSSL_free has to release it. The form is "/C=DE/CN=localhost"; a failure gives "".
std::string NameText(X509_NAME* name)
{
    char* text = X509_NAME_oneline(name, nullptr, 0);
    std::string s = text ? text : "";
    OPENSSL_free(text);
    return s;
}

// Milliseconds since the epoch in UTC, or 0 for a time that is missing or unreadable: midnight of
// 2 January 1970 gives 86400000. The null check matters, because ASN1_TIME_to_tm would take null
// to mean the current time.
int64_t TimeMs(const ASN1_TIME* t)
{
    struct tm tm = {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
    return static_cast<int64_t>(timegm(&tm)) * 1000;
}

const EVP_MD* FingerprintDigest(int method)
{
    switch (method) {
    case CERT_FINGERPRINT_MD5: return EVP_md5();
    case CERT_FINGERPRINT_SHA1: return EVP_sha1();
    case CERT_FINGERPRINT_SHA224: return EVP_sha224();
    case CERT_FINGERPRINT_SHA256: return EVP_sha256();
    case CERT_FINGERPRINT_SHA384: return EVP_sha384();
    case CERT_FINGERPRINT_SHA512: return EVP_sha512();
    default: return nullptr;
    }
}

// Refuses every problem of the chain, naming it in the log.
int VerifyChainCallback(int ok, X509_STORE_CTX* ctx)
{
    // The library also calls this for certificates that pass, with ok set. Returning 0 for a
    // problem stops X509_verify_cert with that error; depth 0 is the leaf.
    if (ok) return ok;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    debug->printf("X509 certificate error %d (depth %d) chainCount:%d", X509_STORE_CTX_get_error(ctx),
                  X509_STORE_CTX_get_error_depth(ctx), chain ? sk_X509_num(chain) : 0);
    return 0;
}

// Builds one extension for a signing request and pushes it to exts, which owns it from then on. No
// context is given, so the value must be complete in itself; "hash", which needs the subject's
// key, is for the overload that takes a certificate.
bool AddExtension(STACK_OF(X509_EXTENSION) * exts, int nid, const char* value)
{
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, const_cast<char*>(value));
    if (!ext) return false;
    sk_X509_EXTENSION_push(exts, ext);
    return true;
}

} // namespace

// Names only the failures ParseCertificate returns; any other code gives "", never null.
const char* OpenSSL::ResultName(int code)
{
    switch (code) {
    case CERTIFICATE_PARSING_FAILED: return "certificateParsingFailed";
    case CERTIFICATE_PUBLIC_KEY_INVALID: return "certificatePublicKeyInvalid";
    case CERTIFICATE_PRIVATE_KEY_INVALID: return "certificatePrivateKeyInvalid";
    default: return "";
    }
}

// The out pointers are cleared first, so the caller can free them after any result: the free
// functions ignore null, and a certificate whose public key could not be read is still handed
// back. Reading starts at the buffer's current position. Without needKey the buffer is left behind
// the certificate, so it must be rewound before the data is read again.
int OpenSSL::ParseCertificate(IInstanceLog* log, const void* data, size_t length, BIO** buffer, X509** cert,
                              EVP_PKEY** publicKey, EVP_PKEY** privateKey, bool needKey)
{
    *cert = nullptr;
    *publicKey = nullptr;
    if (privateKey) *privateKey = nullptr;
    if (!*buffer) {
        // The BIO reads straight from data without copying it, so data must outlive *buffer. Empty
        // data, or a length beyond int, leaves *buffer null and ends as a parsing failure.
        if (data && length && length <= INT_MAX) *buffer = BIO_new_mem_buf(data, static_cast<int>(length));
        if (!*buffer) {
            SslErrorText e;
            TLS_LOG(log, "OpenSSL::ParseCertificate BIO_new_mem_buf failed: %s", e());
            return CERTIFICATE_PARSING_FAILED;
        }
    }
    *cert = PEM_read_bio_X509(*buffer, nullptr, ssl_no_password, nullptr);
    // The read passes over blocks of other kinds, so a private key may stand before the
    // certificate.
    if (!*cert) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::ParseCertificate reading certificate failed: %s", e());
        return CERTIFICATE_PARSING_FAILED;
    }
    *publicKey = X509_get_pubkey(*cert);
    if (!*publicKey) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::ParseCertificate reading public key failed: %s", e());
        return CERTIFICATE_PUBLIC_KEY_INVALID;
    }
    if (!needKey || !privateKey) return CERTIFICATE_VALID;
    // The key may stand on either side of the certificate, so the search starts again at the top.
    // Resetting a read-only memory BIO rewinds it and does not empty it.
    BIO_reset(*buffer);
    *privateKey = PEM_read_bio_PrivateKey(*buffer, nullptr, ssl_no_password, nullptr);
    // Rewound once more, so that a caller who goes on to read the chain sees all of the data.
    BIO_reset(*buffer);
    if (!*privateKey) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::ParseCertificate reading private key failed: %s", e());
        return CERTIFICATE_PRIVATE_KEY_INVALID;
    }
    return CERTIFICATE_VALID;
}

// Reads from the buffer's current position to its end, so callers rewind it before and after.
// Entries without a certificate, such as a lone private key, are skipped.
void OpenSSL::LoadCertificateStore(X509_STORE* store, BIO* buffer, CertificateInfo* info)
{
    STACK_OF(X509_INFO)* items = PEM_X509_INFO_read_bio(buffer, nullptr, ssl_no_password, nullptr);
    for (int i = 0; items && i < sk_X509_INFO_num(items); i++) {
        X509_INFO* item = sk_X509_INFO_value(items, i);
        if (!item->x509) continue;
        // The store takes its own reference, so freeing items below leaves its certificates alive.
        X509_STORE_add_cert(store, item->x509);
        if (info) {
            // The certificate is written out anew instead of being cut from the input, so info
            // gets clean PEM blocks without any text that stood between them.
            BIO* out = BIO_new(BIO_s_mem());
            if (out && PEM_write_bio_X509(out, item->x509)) {
                std::string text = BioText(out);
                if (!text.empty()) info->certificates.push_back(text);
            }
            BIO_free(out);
        }
    }
    if (items) sk_X509_INFO_pop_free(items, X509_INFO_free);
    ERR_clear_error();
}

// Keeps the order of the data. Data without certificates gives an empty stack and not null, which
// is why AddTrustAnchor looks at the count. The caller frees the stack with sk_X509_pop_free.
STACK_OF(X509) * OpenSSL::ReadCertificates(BIO* buffer)
{
    STACK_OF(X509)* certs = sk_X509_new_null();
    STACK_OF(X509_INFO)* items = PEM_X509_INFO_read_bio(buffer, nullptr, ssl_no_password, nullptr);
    for (int i = 0; certs && items && i < sk_X509_INFO_num(items); i++) {
        X509_INFO* item = sk_X509_INFO_value(items, i);
        if (!item->x509) continue;
        // sk_X509_push takes no reference by itself; without this one the stack would point at
        // certificates freed together with items.
        X509_up_ref(item->x509);
        sk_X509_push(certs, item->x509);
    }
    if (items) sk_X509_INFO_pop_free(items, X509_INFO_free);
    ERR_clear_error();
    return certs;
}

// Every certificate of the data goes into the store as if trusted, so the library can link leaf to
// its issuers from this data alone. With leaf, intermediate and root in the data, verification
// yields all three, and the loop below leaves intermediate and root. The caller frees the result
// with sk_X509_pop_free.
STACK_OF(X509) * OpenSSL::BuildChain(X509* leaf, BIO* buffer)
{
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* sc = X509_STORE_CTX_new();
    STACK_OF(X509)* chain = nullptr;
    if (store && sc) {
        // The caller may already have read from buffer, so it is rewound to see everything, and
        // again afterwards to leave it at the start.
        BIO_reset(buffer);
        LoadCertificateStore(store, buffer, nullptr);
        BIO_reset(buffer);
        if (X509_STORE_CTX_init(sc, store, leaf, nullptr) == 1) {
            X509_STORE_CTX_set_purpose(sc, X509_PURPOSE_ANY);
            // Only the chain it builds matters here, not whether it is trusted.
            X509_verify_cert(sc);
            // get1 returns a stack with references of its own, which outlives sc. After a failed
            // verification it still holds what was linked so far, for example leaf and
            // intermediate when the root is missing.
            chain = X509_STORE_CTX_get1_chain(sc);
        }
    }
    // When no chain came out the caller gets an empty stack; null is left for a failed allocation.
    if (!chain) chain = sk_X509_new_null();
    for (int i = 0; chain && i < sk_X509_num(chain); i++) {
        // sk_X509_delete only takes the entry out of the stack; the reference it held is dropped
        // by X509_free.
        if (X509_cmp(sk_X509_value(chain, i), leaf) == 0) {
            X509_free(sk_X509_delete(chain, i));
            break;
        }
    }
    X509_STORE_CTX_free(sc);
    X509_STORE_free(store);
    ERR_clear_error();
    return chain;
}

// Digests the DER form of the first certificate in pem or, when pem is null or empty, of the one
// in the fallback file. The caller releases the result with free(). *outLength is the digest's own
// length, such as 20 for SHA-1 or 32 for SHA-256, and stays 0 when null is returned.
uint8_t* OpenSSL::CertificateFingerprint(IInstanceLog* log, const void* pem, size_t length, size_t* outLength,
                                         int method)
{
    if (outLength) *outLength = 0;
    BIO* bio = nullptr;
    if (pem && length) {
        bio = length <= INT_MAX ? BIO_new_mem_buf(pem, static_cast<int>(length)) : nullptr;
        if (!bio) {
            SslErrorText e;
            TLS_LOG(log, "OpenSSL::CertificateFingerprint BIO_new_mem_buf failed: %s", e());
            return nullptr;
        }
    }
    else {
        bio = BIO_new_file(fallbackFile.c_str(), "r");
        if (!bio) {
            ERR_clear_error();
            TLS_LOG(log, "OpenSSL::CertificateFingerprint Error loading cert into memory %d", -1);
            return nullptr;
        }
    }
    X509* cert = PEM_read_bio_X509(bio, nullptr, ssl_no_password, nullptr);
    BIO_free(bio);
    if (!cert) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::CertificateFingerprint reading certificate failed: %s", e());
        return nullptr;
    }
    const EVP_MD* md = FingerprintDigest(method);
    if (!md) {
        debug->printf("OpenSSL::CertificateFingerprintError unsupported method");
        X509_free(cert);
        return nullptr;
    }
    // Zeroed and of the same size for each method, so a shorter digest is followed by zeros: SHA-1
    // fills 20 bytes and leaves 44.
    uint8_t* out = static_cast<uint8_t*>(std::calloc(1, FINGERPRINT_BUFFER));
    unsigned int n = 0;
    if (X509_digest(cert, md, out, &n) != 1) {
        TLS_LOG(log, "OpenSSL::CertificateFingerprintError creating the certificate fingerprint.");
        std::free(out);
        out = nullptr;
        ERR_clear_error();
    }
    else if (outLength) {
        *outLength = n;
    }
    X509_free(cert);
    return out;
}

namespace {

// One extension of a self-signed certificate, from its configuration text.
bool AddExtension(X509* x, int nid, const char* value)
{
    X509V3_CTX ctx;
    // Clears the configuration database pointer, which X509V3_set_ctx does not touch and which
    // would otherwise be uninitialised. The next call names x as both issuer and subject, since it
    // signs itself; "hash" takes the public key from there.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    // Position -1 appends. X509_add_ext stores a copy, so ext is freed here whether or not that
    // worked.
    bool ok = X509_add_ext(x, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

}  // namespace

// Generates an RSA key and a certificate for localhost signed with it, and returns both as one PEM
// text, certificate first, which ParseCertificate can read back. Only type 0 is known. The text
// has no terminating zero, so its length is known only through outLength; the caller releases it
// with free(). Once the type is accepted, success and failure both leave through done.
char* OpenSSL::CreateCertificate(IInstanceLog* log, size_t* outLength, int type)
{
    if (outLength) *outLength = 0;
    if (type != 0) {
        TLS_LOG(log, "OpenSSL::CreateCertificate unknown certificate type %d", type);
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    X509* x = nullptr;
    BIO* certBio = nullptr;
    BIO* keyBio = nullptr;
    char* result = nullptr;

    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    if (!kctx || EVP_PKEY_keygen_init(kctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, 2048) != 1) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::CreateCertificate EVP_PKEY_keygen_init or EVP_PKEY_CTX_set_rsa_keygen_bits failed:%s",
                e());
        goto done;
    }
    if (EVP_PKEY_keygen(kctx, &key) != 1) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::CreateCertificate EVP_PKEY_keygen failed:%s", e());
        goto done;
    }
    x = X509_new();
    if (!x) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::CreateCertificate cannot create the X509 structure %s", e());
        goto done;
    }
    {
        int64_t serial = time_ms_now();
        // A serial number has to be positive, so a clock at or before the epoch gives 1.
        if (serial < 2) serial = 1;
        ASN1_INTEGER_set_int64(X509_get_serialNumber(x), serial);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        // 3650 * 24 * 3600 is 315360000 seconds, which still fits a 32-bit long. Like notBefore,
        // the offset counts from now.
        X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(CERTIFICATE_VALIDITY_DAYS) * 24 * 3600);
        // Has to come before the extensions, because the subject key identifier is a hash of this
        // key.
        X509_set_pubkey(x, key);
        X509_NAME* name = X509_get_subject_name(x);
        if (!name) {
            SslErrorText e;
            TLS_LOG(log, "OpenSSL::CreateCertificate cannot get x509 subject name %s", e());
            goto done;
        }
        X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("DE"), -1, -1, 0);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("velmora"), -1, -1,
                                   0);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        // An issuer equal to the subject is what makes the certificate self-issued. The name is
        // copied, so all its entries must be in place by now.
        X509_set_issuer_name(x, name);
        // Version 3 with the names in subjectAltName: TLS libraries that no
        // longer fall back to the common name check "localhost" there.
        if (!X509_set_version(x, 2) || !AddExtension(x, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") ||
            !AddExtension(x, NID_basic_constraints, "critical,CA:FALSE") ||
            !AddExtension(x, NID_subject_key_identifier, "hash")) {
            SslErrorText e;
            TLS_LOG(log, "OpenSSL::CreateCertificate cannot add the certificate extensions %s", e());
            goto done;
        }
    }
    // Signing follows all other changes, since the signature covers each field and extension set
    // above. X509_sign returns the signature's length, so 0 is the failure.
    if (!X509_sign(x, key, EVP_sha256())) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::CreateCertificate cannot sign the certificate %s", e());
        goto done;
    }
    certBio = BIO_new(BIO_s_mem());
    keyBio = BIO_new(BIO_s_mem());
    // The null cipher writes the key without a pass phrase, so readers that use ssl_no_password
    // can load it.
    if (certBio && keyBio && PEM_write_bio_X509(certBio, x) &&
        PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr)) {
        std::string c = BioText(certBio);
        std::string k = BioText(keyBio);
        if (!c.empty() && !k.empty()) {
            result = static_cast<char*>(std::malloc(c.size() + k.size()));
            std::memcpy(result, c.data(), c.size());
            std::memcpy(result + c.size(), k.data(), k.size());
            if (outLength) *outLength = c.size() + k.size();
        }
    }
// The free functions accept null, so this works however far the code above came.
done:
    BIO_free(certBio);
    BIO_free(keyBio);
    X509_free(x);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(kctx);
    ERR_clear_error();
    return result;
}

// Makes a key pair of the requested type and a signing request for it. The subject is the common
// name alone; the DNS names go into a requested subjectAltName extension. Both PEM texts are
// written to request only on success, so a failed call leaves its fields as they were.
bool OpenSSL::CreateCertificateSigningRequest(IInstanceLog* log, CertificateRequest* request)
{
    if (request->commonName.empty() || request->commonName.size() > CSR_MAX_COMMON_NAME) {
        TLS_LOG(log, "OpenSSL::CreateCertificateSigningRequest commonName invalid (must be set, max length 64):%s",
                request->commonName.c_str());
        return false;
    }
    if (request->dnsNames.empty()) {
        TLS_LOG(log, "OpenSSL::CreateCertificateSigningRequest you must hand at least one DNS name");
        return false;
    }

    // A known key type sets exactly one of these two. An unknown one leaves both unset, so kctx
    // stays null and the call ends in the EVP_PKEY_keygen_init failure below.
    int rsaBits = 0;
    int curve = NID_undef;
    switch (request->keyType) {
    case CSR_KEY_RSA2048:
    case CSR_KEY_RSA2048_ALT: rsaBits = 2048; break;
    case CSR_KEY_RSA3072: rsaBits = 3072; break;
    case CSR_KEY_RSA4096: rsaBits = 4096; break;
    case CSR_KEY_EC_P256: curve = NID_X9_62_prime256v1; break;
    case CSR_KEY_EC_P384: curve = NID_secp384r1; break;
    default: break;
    }

    // Everything that done releases is declared before the first goto, because C++ does not allow
    // a jump past an initialisation into its scope. Later locals stay in inner blocks for the same
    // reason.
    bool ok = false;
    EVP_PKEY* key = nullptr;
    X509_REQ* req = nullptr;
    STACK_OF(X509_EXTENSION)* exts = nullptr;
    BIO* reqBio = nullptr;
    BIO* keyBio = nullptr;
    std::string names;
    EVP_PKEY_CTX* kctx = nullptr;
    if (rsaBits) kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    else if (curve != NID_undef) kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);

    if (!kctx || EVP_PKEY_keygen_init(kctx) != 1) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::CreateCertificateSigningRequest EVP_PKEY_keygen_init failed:%s", e());
        goto done;
    }
    if (rsaBits && EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, rsaBits) != 1) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::CreateCertificateSigningRequest EVP_PKEY_CTX_set_rsa_keygen_bits failed:%s", e());
        goto done;
    }
    if (!rsaBits && EVP_PKEY_CTX_set_ec_paramgen_curve_nid(kctx, curve) != 1) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::CreateCertificateSigningRequest EVP_PKEY_CTX_set_ec_paramgen_curve_nid failed:%s", e());
        goto done;
    }
    if (EVP_PKEY_keygen(kctx, &key) != 1) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::CreateCertificateSigningRequest EVP_PKEY_keygen failed:%s", e());
        goto done;
    }

    req = X509_REQ_new();
    // The field value 0 stands for version 1 of the request format.
    if (!req || X509_REQ_set_version(req, 0) != 1) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::CreateCertificateSigningRequest X509_REQ_set_version failed:%s", e());
        goto done;
    }
    if (X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(request->commonName.c_str()), -1, -1,
                                   0) != 1) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::CreateCertificateSigningRequest X509_NAME_add_entry_by_txt failed:%s", e());
        goto done;
    }
    if (X509_REQ_set_pubkey(req, key) != 1) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::CreateCertificateSigningRequest X509_REQ_set_pubkey failed:%s", e());
        goto done;
    }

    exts = sk_X509_EXTENSION_new_null();
    if (!AddExtension(exts, NID_basic_constraints, "CA:FALSE")) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::CreateCertificateSigningRequest AddX509Extension NID_basic_constraints failed:%s", e());
        goto done;
    }
    if (!AddExtension(exts, NID_key_usage, "digitalSignature, keyEncipherment")) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::CreateCertificateSigningRequest AddX509Extension NID_key_usage failed:%s", e());
        goto done;
    }
    if (!AddExtension(exts, NID_ext_key_usage, "serverAuth, clientAuth")) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::CreateCertificateSigningRequest AddX509Extension NID_ext_key_usage failed:%s", e());
        goto done;
    }
    // Entries go in as given, so each must already carry the prefix of the library's syntax:
    // "DNS:a.example" and "DNS:b.example" become "DNS:a.example,DNS:b.example".
    for (size_t i = 0; i < request->dnsNames.size(); i++) {
        if (i) names += ",";
        names += request->dnsNames[i];
    }
    if (!AddExtension(exts, NID_subject_alt_name, names.c_str())) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::CreateCertificateSigningRequest AddX509Extension NID_subject_alt_name failed:%s (%s)",
                e(), names.c_str());
        goto done;
    }
    // The extensions are encoded into an attribute of the request, so exts is still ours to free.
    // This must happen before signing, which covers the attribute.
    if (X509_REQ_add_extensions(req, exts) != 1) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::CreateCertificateSigningRequest X509_REQ_add_extensions failed:%s", e());
        goto done;
    }
    // Returns the signature's length, hence the test for <= 0. SHA-384 is used for each key type,
    // P-256 included.
    if (X509_REQ_sign(req, key, EVP_sha384()) <= 0) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::CreateCertificateSigningRequest X509_REQ_sign failed:%s", e());
        goto done;
    }
    reqBio = BIO_new(BIO_s_mem());
    keyBio = BIO_new(BIO_s_mem());
    if (!reqBio || !keyBio || PEM_write_bio_X509_REQ(reqBio, req) != 1) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::CreateCertificateSigningRequest PEM_write_bio_X509_REQ failed:%s", e());
        goto done;
    }
    if (PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::CreateCertificateSigningRequest PEM_write_bio_RSAPrivateKey failed:%s", e());
        goto done;
    }
    {
        std::string r = BioText(reqBio);
        std::string k = BioText(keyBio);
        if (r.empty() || k.empty()) {
            SslErrorText e;
            TLS_LOG(log, "OpenSSL::CreateCertificateSigningRequest BIO_get_mem_ptr failed:%s", e());
            goto done;
        }
        // Assigned only once both texts exist, so the caller never gets a new key without its
        // request.
        request->privateKeyPem = k;
        request->requestPem = r;
        ok = true;
    }
done:
    BIO_free(reqBio);
    BIO_free(keyBio);
    // The stack owns what AddExtension pushed, so a failure halfway also releases the extensions
    // already made.
    if (exts) sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_REQ_free(req);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(kctx);
    ERR_clear_error();
    return ok;
}

// Works in stages, each run only while result is still CERTIFICATE_VALID: parse, verify the chain
// if asked, try certificate and key in a server context, fill info. After a failure info therefore
// keeps its old values, except for certificates, which the chain stage replaces. Without
// verifyChain the validity dates are reported but not checked. Host names are not compared here;
// CertificateNamesHost does that with the lists filled below.
int OpenSSL::ValidateCertificate(IInstanceLog* log, const void* pem, size_t length, CertificateInfo* info,
                                 bool needKey, bool verifyChain)
{
    BIO* bio = nullptr;
    X509* cert = nullptr;
    EVP_PKEY* pub = nullptr;
    EVP_PKEY* priv = nullptr;
    SSL_CTX* ctx = nullptr;
    int result = ParseCertificate(log, pem, length, &bio, &cert, &pub, &priv, needKey);

    if (result == CERTIFICATE_VALID && verifyChain) {
        // Trust comes from the anchors only; the other certificates of the
        // data may serve as intermediates but never vouch for themselves.
        if (info) info->certificates.clear();
        X509_STORE* store = NewVerifyStore();
        X509_STORE_CTX* sc = X509_STORE_CTX_new();
        STACK_OF(X509)* given = nullptr;
        bool verified = false;
        if (store && sc) {
            // Must precede X509_STORE_CTX_init, which copies the callback from the store into sc.
            X509_STORE_set_verify_cb(store, VerifyChainCallback);
            BIO_reset(bio);
            if (info) {
                // LoadCertificateStore is called here only for the PEM texts it appends to info.
                // The scratch store keeps the data's certificates out of the store that decides on
                // trust.
                X509_STORE* scratch = X509_STORE_new();
                if (scratch) LoadCertificateStore(scratch, bio, info);
                X509_STORE_free(scratch);
                BIO_reset(bio);
            }
            given = ReadCertificates(bio);
            BIO_reset(bio);
            // given is passed as untrusted: an intermediate in it can link the leaf to a root
            // among the anchors, while a self-signed certificate that is not an anchor itself
            // fails.
            if (X509_STORE_CTX_init(sc, store, cert, given) == 1) {
                X509_STORE_CTX_set_purpose(sc, X509_PURPOSE_ANY);
                verified = X509_verify_cert(sc) == 1;
            }
        }
        if (!verified) {
            // Without sc there is no error to ask for, and a failed allocation is the reason it is
            // missing.
            int err = sc ? X509_STORE_CTX_get_error(sc) : X509_V_ERR_OUT_OF_MEM;
            TLS_LOG(log, "OpenSSL::ValidateCertificate couldn't verify certificate chain error:%s",
                    X509_verify_cert_error_string(err));
            result = CERTIFICATE_CHAIN_INVALID;
        }
        if (given) sk_X509_pop_free(given, X509_free);
        X509_STORE_CTX_free(sc);
        X509_STORE_free(store);
        ERR_clear_error();
    }

    if (result == CERTIFICATE_VALID) {
        // A throwaway server context lets the library judge whether it would take this certificate
        // and key, and whether the two belong together.
        ctx = SSL_CTX_new(TLS_server_method());
        bool usable = false;
        if (ctx) {
            // Level 1 sets a minimum strength; RSA keys below 1024 bits, for example, are refused.
            SSL_CTX_set_security_level(ctx, 1);
            usable = SSL_CTX_use_certificate(ctx, cert) == 1 && priv && SSL_CTX_use_PrivateKey(ctx, priv) == 1 &&
                     SSL_CTX_check_private_key(ctx) == 1;
        }
        // Without needKey priv is null and usable stays false, so the outcome counts only when a
        // key was asked for.
        if (needKey && !usable) {
            SslErrorText e;
            TLS_LOG(log, "OpenSSL::ValidateCertificate couldn't load cert/key error:%s", e());
            result = CERTIFICATE_KEY_UNUSABLE;
        }
        ERR_clear_error();
    }

    if (result == CERTIFICATE_VALID && info) {
        // priv is null when no key was asked for; the public half gives the same size.
        info->keyBits = EVP_PKEY_get_bits(priv ? priv : pub);
        switch (EVP_PKEY_get_base_id(pub)) {
        case EVP_PKEY_RSA: info->keyType = CERTIFICATE_KEY_RSA; break;
        case EVP_PKEY_EC: info->keyType = CERTIFICATE_KEY_EC; break;
        // An unknown type is only logged: keyType keeps its old value and the certificate still
        // counts as valid.
        default: TLS_LOG(log, "OpenSSL::ValidateCertificate unknown key type %d", EVP_PKEY_get_base_id(pub));
        }
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        info->fingerprint.clear();
        if (X509_digest(cert, EVP_sha256(), md, &n) == 1) {
            // Two digits for each byte and a terminating zero: the 32 bytes of SHA-256 need 65
            // characters.
            char hex[2 * EVP_MAX_MD_SIZE + 1];
            hex_encode(md, static_cast<int>(n), hex);
            info->fingerprint = hex;
        }
        const char* alg = OBJ_nid2ln(X509_get_signature_nid(cert));
        info->signatureAlgorithm = alg ? alg : "";
        info->subject = NameText(X509_get_subject_name(cert));
        info->issuer = NameText(X509_get_issuer_name(cert));
        info->notAfter = TimeMs(X509_get0_notAfter(cert));
        info->notBefore = TimeMs(X509_get0_notBefore(cert));
        info->dnsNames.clear();
        info->ipAddresses.clear();
        GENERAL_NAMES* sans =
            static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
        // sans is null when the certificate has no such extension, which leaves both lists empty.
        for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); i++) {
            GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
            if (g->type == GEN_DNS) {
                const unsigned char* d = ASN1_STRING_get0_data(g->d.dNSName);
                // An ASN.1 string carries its length and need not end in a zero, so the length is
                // passed along.
                info->dnsNames.emplace_back(reinterpret_cast<const char*>(d), ASN1_STRING_length(g->d.dNSName));
            }
            else if (g->type == GEN_IPADD) {
                int len = ASN1_STRING_length(g->d.iPAddress);
                const unsigned char* d = ASN1_STRING_get0_data(g->d.iPAddress);
                char text[INET6_ADDRSTRLEN];
                if ((len == 4 && inet_ntop(AF_INET, d, text, sizeof text)) ||
                    (len == 16 && inet_ntop(AF_INET6, d, text, sizeof text))) {
                    info->ipAddresses.emplace_back(text);
                }
            }
        }
        if (sans) GENERAL_NAMES_free(sans);
        ERR_clear_error();
    }

    if (ctx) SSL_CTX_free(ctx);
    X509_free(cert);
    EVP_PKEY_free(pub);
    EVP_PKEY_free(priv);
    BIO_free(bio);
    return result;
}

// Joins the lines between the markers and decodes them in one go, whatever kind of block the
// markers name. Null or empty input gives null. When nothing could be decoded a buffer is still
// returned with *outLength 0, so callers should go by the length; they release the buffer with
// free().
uint8_t* OpenSSL::DecodePem(IInstanceLog* /*log*/, const char* pem, size_t* outLength)
{
    if (outLength) *outLength = 0;
    if (!pem || !*pem) return nullptr;
    size_t n = std::strlen(pem);
    std::string joined;
    joined.reserve(n);
    size_t pos = 0;
    const char* crlf = std::strstr(pem, "\r\n");
    while (pos < n) {
        // The position of the next CRLF is kept and searched for again only once it lies behind
        // pos. In "AB\r\nCD\r\n" it is 2 for the first line; with pos at 4 the new search finds 6.
        // Once there is none left, lines end at a plain LF or at the end of the text.
        if (crlf && crlf < pem + pos) crlf = std::strstr(pem + pos, "\r\n");
        size_t lineEnd, next;
        if (crlf) {
            lineEnd = static_cast<size_t>(crlf - pem);
            next = lineEnd + 2;
        }
        else if (const char* lf = std::strchr(pem + pos, '\n')) {
            lineEnd = static_cast<size_t>(lf - pem);
            next = lineEnd + 1;
        }
        else {
            lineEnd = n;
            next = n;
        }
        // Marker lines ("-----BEGIN ...", "-----END ...") carry no data.
        if (lineEnd > pos && pem[pos] != '-') joined.append(pem + pos, lineEnd - pos);
        pos = next;
    }
    // Keeps size below within an int, which base64_decode takes as the buffer's capacity.
    if (joined.size() > static_cast<size_t>(INT_MAX / 4)) return nullptr;
    // Four characters carry three bytes, and one byte is spare: 8 characters give a buffer of 7.
    size_t size = joined.size() / 4 * 3 + 1;
    uint8_t* out = static_cast<uint8_t*>(std::malloc(size));
    int decoded = base64_decode(joined.c_str(), out, static_cast<int>(size));
    if (outLength) *outLength = decoded > 0 ? static_cast<size_t>(decoded) : 0;
    return out;
}

// Wraps der in certificate markers with CRLF line ends, as a zero-terminated text that the caller
// releases with free(). The bytes are not checked to be a certificate, and a length of 0 leaves no
// lines between the markers.
char* OpenSSL::EncodePem(IInstanceLog* /*log*/, const uint8_t* der, size_t length)
{
    static const char begin[] = "-----BEGIN CERTIFICATE-----\r\n";
    static const char end[] = "-----END CERTIFICATE-----\r\n";
    // The bound keeps the Base64 length within an int: the largest length let through, 1610612730,
    // needs a b64Size of 2147483641.
    if (length > static_cast<size_t>(INT_MAX / 4 * 3 - 3)) return nullptr;
    size_t b64Size = 4 * ((length + 2) / 3) + 1;
    char* b64 = static_cast<char*>(std::malloc(b64Size));
    int b64Length = base64_encode(der, b64, static_cast<int>(length));
    // Rounded up, so that a short last line counts too. For 100 bytes b64Length is 136, which
    // makes 3 lines of 64, 64 and 8 characters, and total is 29 + 136 + 6 + 27 + 1 = 199.
    size_t lines = (static_cast<size_t>(b64Length) + PEM_LINE - 1) / PEM_LINE;
    size_t total = sizeof begin - 1 + static_cast<size_t>(b64Length) + 2 * lines + sizeof end - 1 + 1;
    char* out = static_cast<char*>(std::malloc(total));
    char* p = out;
    std::memcpy(p, begin, sizeof begin - 1);
    p += sizeof begin - 1;
    // Each round writes one line and its CRLF, the two extra bytes a line that total allows for.
    for (int off = 0; off < b64Length; off += PEM_LINE) {
        int chunk = b64Length - off < PEM_LINE ? b64Length - off : PEM_LINE;
        std::memcpy(p, b64 + off, static_cast<size_t>(chunk));
        p += chunk;
        *p++ = '\r';
        *p++ = '\n';
    }
    std::memcpy(p, end, sizeof end - 1);
    p += sizeof end - 1;
    *p = '\0';
    std::free(b64);
    return out;
}
