// A TLS socket context over OpenSSL: one user's TLS settings, the two library
// contexts made from them and the cache of client sessions (private to
// network/tls).
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "network/tls/ssl.h"
#include "runtime/btree.h"
#include "runtime/istd_list.h"

class SSLSocketContext;

// One cached client session: in the cache's list (oldest first) and in the
// ring of its peer.
class SSLCachedClientSession : public istd::listElement<SSLCachedClientSession> {
public:
    SSLCachedClientSession(SSLSocketContext* owner, SSL_SESSION* session);
    ~SSLCachedClientSession() override;

    SSLCachedClientSession* ringPrev;
    SSLCachedClientSession* ringNext;
    SSLSocketContext* owner;
    SSL_SESSION* session;   // one reference, null for a peer's ring head
};

// The head of the ring of sessions stored under one key. Exists exactly
// while its ring holds a session.
class SSLClientSessionPeer : public SSLCachedClientSession, public btree {
public:
    SSLClientSessionPeer(SSLSocketContext* owner, const char* key);
    ~SSLClientSessionPeer() override;

    int compare(const void* key) override;
    int compare(btree* node) override;

    std::string key;
};

class SSLSocketContext : public ISSLSocketContext {
public:
    explicit SSLSocketContext(IInstanceLog* log);
    ~SSLSocketContext() override;

    // ISocketContext
    void EnableDtls(bool srtp) override;
    void SetServerCertificate(const void* pem, size_t length, const char* hostName) override;
    void SetClientCertificate(const void* pem, size_t length, const char* hostName) override;
    const uint8_t* GetCertificateFingerprint(size_t* length) override;
    void DisableClientCertificate() override;
    void SetALPNProcotols(const char** protocols) override;
    void SetTlsProfile(int profile) override;
    void SetFlag9() override;
    void ClearEntries() override;
    void AddEntry(const void* data, size_t length) override;
    void RemoveEntry(const void* data, size_t length) override;
    void SetAcceptHandshakeTimeout(unsigned ms) override { acceptHandshakeTimeout = ms; }
    unsigned GetAcceptHandshakeTimeout() override { return acceptHandshakeTimeout; }

    // ISSLSocketContext
    bool AddTrustAnchor(const void* pem, size_t length) override;
    bool PinPeerCertificate(const uint8_t* sha256, size_t length) override;
    void SetPeerVerification(bool on) override;

    // The library context of a role: the existing one, or a new one made
    // without certificate data. Null when it cannot be made.
    SSL_CTX* GetLibraryContext(bool server);
    // Makes the library context of a role with optional PEM data.
    SSL_CTX* CreateLibraryContext(bool server, const void* pem, size_t length);
    void ApplyTlsProfile(SSL_CTX* ctx);

    // Client session cache: Store takes over one reference of session.
    void StoreSession(const char* key, SSL_SESSION* session);
    // The newest session stored under key (one reference for the caller), or null.
    SSL_SESSION* TakeSession(const char* key);
    int CachedSessionCount() const { return sessionCount; }

    // Whether a client connection checks the server: chain and host, or pins.
    bool VerifiesPeer() const { return verifyPeer; }
    bool HasPins() const { return !pins.empty(); }
    bool MatchesPin(X509* cert) const;

    IInstanceLog* log;
    uint8_t* certificate = nullptr;
    size_t certificateLength = 0;
    uint8_t* fingerprint = nullptr;
    size_t fingerprintLength = 0;
    bool dtls = false;
    bool srtp = false;
    bool requestClientCertificate = true;
    bool flag9 = false;
    int profile = TLS_PROFILE_NORMAL;
    unsigned acceptHandshakeTimeout = 0;
    SSL_CTX* clientContext = nullptr;
    SSL_CTX* serverContext = nullptr;
    std::vector<uint8_t> alpn;
    std::vector<std::vector<uint8_t>> entries;

private:
    void StoreCertificate(const void* pem, size_t length);
    void AddAnchorsTo(SSL_CTX* ctx);
    bool LoadServerCertificate(SSL_CTX* ctx, const void* pem, size_t length);
    void EvictOldest();

    btree* sessionTree = nullptr;
    istd::list<SSLCachedClientSession> sessionList;
    int32_t sessionCount = 0;

    bool verifyPeer = true;
    std::vector<X509*> anchors;
    std::vector<std::vector<uint8_t>> pins;
};

// The most sessions a context keeps.
constexpr int SSL_SESSION_CACHE_LIMIT = 101;
