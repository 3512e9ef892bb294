// TLS and DTLS for the whole core: the process-wide provider, the socket
// contexts that hold one user's TLS settings, the per-connection engines and
// the certificate operations.
//
// Every buffer or text a provider operation hands out is allocated with
// malloc; the caller frees it with free().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "network/socket.h"

class IInstanceLog;

// TLS profiles of ISocketContext::SetTlsProfile.
constexpr int TLS_PROFILE_FAST = 0;    // TLS 1.0 and up, security level 0; never a default
constexpr int TLS_PROFILE_NORMAL = 1;  // TLS 1.2 and 1.3 (the default)
constexpr int TLS_PROFILE_STRICT = 2;  // TLS 1.3 only

// Fingerprint methods of ICertificates::CertificateFingerprint.
enum : int {
    CERT_FINGERPRINT_MD5 = 0,
    CERT_FINGERPRINT_SHA1 = 1,
    CERT_FINGERPRINT_SHA224 = 2,
    CERT_FINGERPRINT_SHA256 = 3,
    CERT_FINGERPRINT_SHA384 = 4,
    CERT_FINGERPRINT_SHA512 = 5,
};

// Results of ISSLProvider::ValidateCertificate (and of parsing certificate data).
enum : int {
    CERTIFICATE_VALID = 0,
    CERTIFICATE_PARSING_FAILED = 1,
    CERTIFICATE_PUBLIC_KEY_INVALID = 2,
    CERTIFICATE_PRIVATE_KEY_INVALID = 3,
    CERTIFICATE_CHAIN_INVALID = 4,
    CERTIFICATE_KEY_UNUSABLE = 5,
};

// Key types of CertificateInfo.
constexpr int CERTIFICATE_KEY_RSA = 0;
constexpr int CERTIFICATE_KEY_EC = 1;

// Key types of CertificateRequest.
enum : int {
    CSR_KEY_RSA2048 = 0,
    CSR_KEY_RSA3072 = 1,
    CSR_KEY_RSA4096 = 2,
    CSR_KEY_EC_P256 = 3,
    CSR_KEY_EC_P384 = 4,
    CSR_KEY_RSA2048_ALT = 5,
};

// What ValidateCertificate learns about a certificate. Every call replaces
// the texts it fills.
struct CertificateInfo {
    std::string subject;             // one-line form of the subject name
    std::string issuer;
    std::string fingerprint;         // SHA-256, lower-case hex
    std::string signatureAlgorithm;  // e.g. "sha256WithRSAEncryption"
    int keyBits = 0;
    int keyType = -1;                // CERTIFICATE_KEY_RSA or _EC; unchanged for others
    int64_t notBefore = 0;           // ms since 1970, UTC
    int64_t notAfter = 0;
    std::vector<std::string> certificates;  // PEM of each certificate (with chain verification only)
    std::vector<std::string> dnsNames;      // subject alternative names of type DNS
    std::vector<std::string> ipAddresses;   // subject alternative names of type IP, as text
};

// Input and output of CreateCertificateSigningRequest.
struct CertificateRequest {
    std::string commonName;          // required, at most 64 characters
    int keyType = CSR_KEY_RSA2048;
    // At least one; each one item of the library's subjectAltName syntax,
    // such as "DNS:pbx.example.com" or "IP:10.0.0.1".
    std::vector<std::string> dnsNames;
    std::string privateKeyPem;       // output
    std::string requestPem;          // output
};

// The DTLS user (the media engine): receives the SRTP keys of a finished
// handshake.
class USSLSocketContext {
public:
    // 60 bytes of keying material (client key, server key, client salt,
    // server salt) and the negotiated SRTP profile name, or null when none.
    virtual void ExtractSrtpKeys(const uint8_t* keyingMaterial, const char* srtpProfileName) = 0;

protected:
    ~USSLSocketContext() {}
};

// A TLS socket context: the ISocketContext operations plus the checks an
// outgoing connection makes of its peer.
//
// Client connections of a TLS context verify the server: its chain against
// the system's trust store and the anchors added here, and the host name it
// was connected to. Pinned fingerprints replace both checks: the server is
// then accepted exactly when the SHA-256 digest of its certificate is one of
// them (the usual way to trust a PBX with a self-signed certificate). A DTLS
// context checks only pinned fingerprints, because DTLS-SRTP peers present
// self-signed certificates whose fingerprint comes from signalling.
class ISSLSocketContext : public ISocketContext {
public:
    // Trusts every certificate of the PEM data as an anchor for client
    // connections. False when the data holds no certificate.
    virtual bool AddTrustAnchor(const void* pem, size_t length) = 0;
    // Accepts a server whose certificate has this SHA-256 digest (32 bytes).
    virtual bool PinPeerCertificate(const uint8_t* sha256, size_t length) = 0;
    // On by default; turning it off accepts any server.
    virtual void SetPeerVerification(bool on) = 0;
};

// Result codes of the ISSLInstance operations that drive the library.
constexpr int OP_SSL_NEED_READ = -1;   // needs more encoded input
constexpr int OP_SSL_NEED_WRITE = -2;  // wants its output drained
constexpr int OP_SSL_ERROR = -3;       // protocol or library error
constexpr int OP_SSL_CLOSE = -4;       // closed by the peer

// Bytes a DTLS 1.2 AES-GCM record adds to its plaintext besides the 13-byte
// header: the explicit nonce (8) and the tag (16).
constexpr unsigned DTLS_AEAD_RECORD_OVERHEAD = 24;

// The record protection of a finished DTLS 1.2 handshake whose suite is
// AES-128-GCM or AES-256-GCM with ECDHE, for an owner that frames, numbers
// and replay-checks the records itself: the library's own record layer
// costs more per record than the cipher does. The owner keeps every
// sequence number unique under its key; the explicit nonce is the record's
// epoch and sequence number. Core thread only.
class IDtlsRecordCipher {
public:
    virtual ~IDtlsRecordCipher() {}
    // Seals length bytes of plain into the record at `record`, whose header
    // (type, version, epoch, sequence number) the caller has written: the
    // header's length field is set here and the body (nonce, ciphertext,
    // tag: length + DTLS_AEAD_RECORD_OVERHEAD bytes) follows the header.
    // plain may not overlap the record. False when the library fails.
    virtual bool Seal(uint8_t* record, const uint8_t* plain, unsigned length) = 0;
    // Opens the whole record (header and the body its length field gives,
    // at most `length` bytes) into plain, which takes the body's length less
    // the overhead; the plaintext length, or -1 when the record is malformed
    // or fails authentication. ownKey: a record sealed with our own write
    // key (what the library sealed for us), else one of the peer's.
    virtual int Open(const uint8_t* record, unsigned length, uint8_t* plain, bool ownKey) = 0;
};

// One TLS or DTLS connection between two memory buffers; its owner pumps the
// bytes. Core thread only.
class ISSLInstance {
public:
    virtual ~ISSLInstance() {}
    // 1 already done, 0 done now, else a negative code.
    virtual int Handshake() = 0;
    // 0 close-notify sent and the peer's awaited, 1 both done, else negative.
    virtual int Shutdown() = 0;
    virtual void SetShutdownReceived() = 0;
    virtual int ReadDecoded(void* buffer, int length) = 0;
    virtual int ReadEncoded(void* buffer, int length) = 0;
    virtual int WriteDecoded(const void* data, int length) = 0;
    virtual int WriteEncoded(const void* data, int length) = 0;
    virtual bool DecodedPending() = 0;
    virtual int EncodedPending() = 0;
    virtual long SetMtu(long mtu) = 0;
    virtual void SetAppData(USSLSocketContext* user) = 0;
    // Null and 0 when no protocol was selected.
    virtual void GetAlpnSelected(const uint8_t** data, unsigned* length) = 0;
    // Pins this connection to one peer certificate: its digest, SHA-1,
    // SHA-256, SHA-384 or SHA-512 told apart by the length (20, 32, 48, 64).
    // A server then asks the client for its certificate; in either role the
    // handshake fails unless the peer's certificate has exactly this digest,
    // so no keys are exported for anyone else. DTLS-SRTP needs this per
    // connection: one context serves every call, each with its own peer.
    // Call it before the handshake starts; false (and no pin) for another
    // length.
    virtual bool PinPeerFingerprint(const uint8_t* digest, size_t length) = 0;
    // After a DTLS 1.2 handshake has completed, a client's once it has sent
    // its Finished, or a server's once it has read the client's key
    // exchange: its record protection, owned by the caller; null earlier,
    // or when the suite is none of the ones above (the library's record
    // layer then stays in use).
    virtual IDtlsRecordCipher* CreateRecordCipher() { return nullptr; }
};

class ICertificates {
public:
    // The digest of the first certificate of the PEM data (null data: of the
    // fallback certificate file) in a 64-byte buffer; outLength gets its size.
    virtual uint8_t* CertificateFingerprint(IInstanceLog* log, const void* pem, size_t length, size_t* outLength,
                                            int method) = 0;
    // A new self-signed certificate followed by its private key, as PEM (not
    // NUL-terminated); type must be 0.
    virtual char* CreateCertificate(IInstanceLog* log, size_t* outLength, int type) = 0;

protected:
    ~ICertificates() {}
};

class ISSLProvider : public ICertificates {
public:
    // The caller owns the context and deletes it after its connections.
    virtual ISSLSocketContext* CreateSSLSocketContext(IInstanceLog* log) = 0;
    // A connection of context (null: the provider's default context). key
    // names the peer for the client session cache; serverName is sent as SNI
    // and is the name a client checks the server's certificate against (an
    // IP address text is checked against the certificate's addresses).
    virtual ISSLInstance* CreateSSLInstance(IInstanceLog* log, bool server, const char* key, ISocketContext* context,
                                            const char* serverName) = 0;
    virtual int ValidateCertificate(IInstanceLog* log, const void* pem, size_t length, CertificateInfo* info,
                                    bool needKey, bool verifyChain) = 0;
    virtual bool CreateCertificateSigningRequest(IInstanceLog* log, CertificateRequest* request) = 0;
    // DER bytes of a PEM block; null and 0 for an empty text.
    virtual uint8_t* DecodePem(IInstanceLog* log, const char* pem, size_t* outLength) = 0;
    // A NUL-terminated PEM certificate block of the DER bytes.
    virtual char* EncodePem(IInstanceLog* log, const uint8_t* der, size_t length) = 0;
    // The certificate and key that client connections of the default context
    // present when a server asks.
    virtual void SetDefaultClientCertificate(IInstanceLog* log, const void* pem, size_t length) = 0;

    // Anchors that ValidateCertificate trusts besides the system's store.
    // False when the data holds no certificate.
    virtual bool AddTrustAnchor(IInstanceLog* log, const void* pem, size_t length) = 0;
    // The PEM file read when a server context, or a client asked for its
    // certificate, has none of its own.
    virtual void SetFallbackCertificateFile(const char* path) = 0;
    virtual const char* GetFallbackCertificateFile() = 0;

protected:
    ~ISSLProvider() {}
};

// The process-wide provider, made on first use.
ISSLProvider* GetSSLProvider();

// Where a server without a certificate of its own looks by default.
constexpr const char* SSL_FALLBACK_CERTIFICATE_FILE = "/home/root/ssl_cert/server.pem";
