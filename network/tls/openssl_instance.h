// One TLS or DTLS connection over OpenSSL between two memory buffers
// (private to network/tls).
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "network/tls/ssl.h"

class SSLSocketContext;

class OpenSSLInstance : public ISSLInstance {
public:
    // Null when the library context of the role or the connection cannot be made.
    static OpenSSLInstance* Create(IInstanceLog* log, bool server, const char* key, SSLSocketContext* context,
                                   const char* serverName);
    ~OpenSSLInstance() override;

    int Handshake() override;
    int Shutdown() override;
    void SetShutdownReceived() override;
    int ReadDecoded(void* buffer, int length) override;
    int ReadEncoded(void* buffer, int length) override;
    int WriteDecoded(const void* data, int length) override;
    int WriteEncoded(const void* data, int length) override;
    bool DecodedPending() override;
    int EncodedPending() override;
    long SetMtu(long mtu) override;
    void SetAppData(USSLSocketContext* user) override;
    void GetAlpnSelected(const uint8_t** data, unsigned* length) override;
    bool PinPeerFingerprint(const uint8_t* digest, size_t length) override;
    IDtlsRecordCipher* CreateRecordCipher() override;
    // After a client's handshake failed: a TLS_FAILURE_ value (tls_socket.h)
    // from the check of the server's certificate.
    int HandshakeFailure();

    bool HasPeerPin() const { return !peerPin.empty(); }
    // Whether cert's digest (of the pin's kind) equals the pin.
    bool MatchesPeerPin(X509* cert) const;

    // The session-cache key (for a DTLS server also what its cookies bind).
    const std::string& Key() const { return key; }
    // The name a client checks the server's certificate against.
    const std::string& PeerName() const { return peerName; }

private:
    OpenSSLInstance(IInstanceLog* log, bool server, const char* key, SSLSocketContext* context);
    bool Init(const char* serverName);
    int HandleSSLCallResult(int result);

    IInstanceLog* log;
    SSL* ssl = nullptr;
    BIO* input = nullptr;
    BIO* output = nullptr;
    SSL_CTX* libraryContext = nullptr;
    bool handshakeDone = false;
    bool server;
    std::string key;
    SSLSocketContext* context;
    std::string peerName;
    std::string sessionKey;   // client: the key and the checked name
    std::string peerPin;      // digest the peer's certificate must have, empty for none
};
