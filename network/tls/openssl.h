// The TLS provider over OpenSSL 3 (private to network/tls).
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <string>

#include "network/tls/ssl.h"
#include "runtime/debug.h"

class SSLSocketContext;

// Log lines of the TLS code go to an optional instance log.
#define TLS_LOG(log, ...)                                     \
    do {                                                      \
        if (log) (log)->Log(LOG_TLS, __VA_ARGS__);            \
    } while (0)

// The text of the oldest queued library error ("" when none); the rest of
// the queue is dropped so that no stale error shows up later.
const char* ssl_error_text(char* buffer, size_t size);

struct SslErrorText {
    char text[256];
    SslErrorText() { ssl_error_text(text, sizeof text); }
    const char* operator()() const { return text; }
};

// Never prompts for a pass phrase: an encrypted key is simply unreadable.
int ssl_no_password(char* buf, int size, int rwflag, void* userdata);

class OpenSSL : public ISSLProvider {
public:
    static OpenSSL* Instance();

    // ICertificates / ISSLProvider
    uint8_t* CertificateFingerprint(IInstanceLog* log, const void* pem, size_t length, size_t* outLength,
                                    int method) override;
    char* CreateCertificate(IInstanceLog* log, size_t* outLength, int type) override;
    ISSLSocketContext* CreateSSLSocketContext(IInstanceLog* log) override;
    ISSLInstance* CreateSSLInstance(IInstanceLog* log, bool server, const char* key, ISocketContext* context,
                                    const char* serverName) override;
    int ValidateCertificate(IInstanceLog* log, const void* pem, size_t length, CertificateInfo* info, bool needKey,
                            bool verifyChain) override;
    bool CreateCertificateSigningRequest(IInstanceLog* log, CertificateRequest* request) override;
    uint8_t* DecodePem(IInstanceLog* log, const char* pem, size_t* outLength) override;
    char* EncodePem(IInstanceLog* log, const uint8_t* der, size_t length) override;
    void SetDefaultClientCertificate(IInstanceLog* log, const void* pem, size_t length) override;
    bool AddTrustAnchor(IInstanceLog* log, const void* pem, size_t length) override;
    void SetFallbackCertificateFile(const char* path) override;
    const char* GetFallbackCertificateFile() override;

    // Reads the first certificate of the data (or of an existing buffer), its
    // public key and, with needKey, the first private key. With a null
    // *buffer a read-only buffer over the data is made and handed back; the
    // caller frees the buffer and every object handed out.
    static int ParseCertificate(IInstanceLog* log, const void* data, size_t length, BIO** buffer, X509** cert,
                                EVP_PKEY** publicKey, EVP_PKEY** privateKey, bool needKey);
    // Adds every certificate of the PEM data in buffer to store; with info
    // also appends each one's PEM text to its certificate list.
    static void LoadCertificateStore(X509_STORE* store, BIO* buffer, CertificateInfo* info);
    // A fresh stack holding every certificate of the PEM data in buffer.
    static STACK_OF(X509) * ReadCertificates(BIO* buffer);
    // The chain that goes with leaf, built from the certificates of the data
    // in buffer (the leaf itself not included). Null when building fails.
    static STACK_OF(X509) * BuildChain(X509* leaf, BIO* buffer);
    // Name of a ParseCertificate result for log lines.
    static const char* ResultName(int code);

    // Extra-data index of every connection: its SSLSocketContext.
    int contextIndex;
    // Extra-data index of every connection: its OpenSSLInstance.
    int instanceIndex;
    // Extra-data index of every library context: set once its store holds
    // the system's anchors.
    int systemAnchorsIndex;
    // Secret of the DTLS cookies, random for each process.
    uint8_t cookieSecret[32];

private:
    OpenSSL();
    ~OpenSSL();

    X509_STORE* NewVerifyStore();

    SSLSocketContext* defaultContext;
    std::string fallbackFile;
    STACK_OF(X509) * anchors;
};
