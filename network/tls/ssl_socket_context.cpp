/*
 * Keeps one set of TLS settings and carries them into up to two SSL_CTX objects, one per role,
 * made when a certificate is set or on first demand. A new certificate replaces the context of its
 * role, while the ALPN list and the profile are applied to the contexts that already exist. The
 * session cache links every stored session twice: into an age-ordered list used for eviction, and
 * into a ring per key whose head is a node of a binary tree. Storing, taking and evicting have to
 * keep list, ring, tree and sessionCount in step.
 */
#include "network/tls/ssl_socket_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <cstring>

#include "network/tls/openssl.h"

namespace {

// One row of protocol settings, picked by using the profile number as an index. The name only
// serves the failure log.
struct TlsProfile {
    const char* name;
    int securityLevel;
    const char* cipherList;     // TLS 1.2 and below; empty: none
    const char* cipherSuites;   // TLS 1.3
    int minVersion;
    int maxVersion;
};

const char* const kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";

// What a DTLS context offers and accepts under every profile: the AES-GCM
// suites with ECDHE, which every WebRTC peer speaks. Their records are
// authenticated before anything reads them, so a forged datagram is dropped
// and the leg goes on; under the CBC suites the library's record layer ends
// a handshake on one record it cannot read, and the resent Finished keeps
// its old sequence number.
const char* const kDtlsCipherList =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256";

// The order of the rows must match the TLS_PROFILE_* numbers: ApplyTlsProfile checks the range
// from FAST to STRICT and then indexes directly.
const TlsProfile kProfiles[] = {
    {"fast", 0,
     "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
     "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384:"
     "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
     "ECDHE-RSA-AES128-SHA:AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA256:AES128-SHA256:AES256-SHA:AES128-SHA",
     kTls13Suites, TLS1_VERSION, TLS1_3_VERSION},
    {"normal", 1,
     "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
     "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384:"
     "ECDHE-RSA-AES128-SHA256",
     kTls13Suites, TLS1_2_VERSION, TLS1_3_VERSION},
    {"strict", 1, "", kTls13Suites, TLS1_3_VERSION, TLS1_3_VERSION},
};

// The session of a ring's head is null; every other member holds one.
SSLClientSessionPeer* PeerOf(SSLCachedClientSession* s)
{
    while (s->session) s = s->ringNext;
    // The cast holds because only a head is constructed without a session: StoreSession turns null
    // away, and TakeSession, which clears a member's session, unlinks and deletes that member
    // before anything walks the ring again.
    return static_cast<SSLClientSessionPeer*>(s);
}

// Leaves s linked to itself, a ring of one. A peer in that state (ringNext == peer) has no
// sessions left, which is the test for removing it from the tree.
void Unring(SSLCachedClientSession* s)
{
    s->ringPrev->ringNext = s->ringNext;
    s->ringNext->ringPrev = s->ringPrev;
    s->ringPrev = s->ringNext = s;
}

} // namespace

SSLCachedClientSession::SSLCachedClientSession(SSLSocketContext* owner, SSL_SESSION* session)
    : ringPrev(this), ringNext(this), owner(owner), session(session)
{
}

SSLCachedClientSession::~SSLCachedClientSession()
{
    // Null for a ring head, and for a session whose reference TakeSession has already moved out to
    // its caller.
    if (session) SSL_SESSION_free(session);
}

SSLClientSessionPeer::SSLClientSessionPeer(SSLSocketContext* owner, const char* key)
    : SSLCachedClientSession(owner, nullptr), key(key)
{
}

SSLClientSessionPeer::~SSLClientSessionPeer() = default;

// Both overloads put the argument on the left, so lookup and insertion order the keys the same
// way: "a" compared at the node "b" is negative in either. Turning one of them round would make
// stored keys impossible to find.
int SSLClientSessionPeer::compare(const void* k)
{
    return std::strcmp(static_cast<const char*>(k), key.c_str());
}

int SSLClientSessionPeer::compare(btree* node)
{
    return std::strcmp(static_cast<SSLClientSessionPeer*>(node)->key.c_str(), key.c_str());
}

SSLSocketContext::SSLSocketContext(IInstanceLog* log) : log(log) {}

SSLSocketContext::~SSLSocketContext()
{
    // SSL_CTX is reference counted, so this gives up the reference held here; an SSL made from the
    // context keeps it alive until it is freed itself.
    if (clientContext) SSL_CTX_free(clientContext);
    if (serverContext) SSL_CTX_free(serverContext);
    std::free(certificate);
    std::free(fingerprint);
    // The loop relies on a deleted element leaving the list. The sessions go first, which leaves
    // each peer alone in its ring for the tree loop below.
    while (SSLCachedClientSession* s = sessionList.front()) {
        Unring(s);
        delete s;
    }
    while (sessionTree) {
        btree* first = btree_first(sessionTree);
        sessionTree = btree_get(sessionTree, first);
        delete static_cast<SSLClientSessionPeer*>(first);
    }
    entries.clear();
    alpn.clear();
    for (X509* a : anchors) X509_free(a);
}

// Only sets flags. ApplyTlsProfile reads dtls when it runs, so a context configured earlier keeps
// its ciphers and version bounds until the profile is applied again.
void SSLSocketContext::EnableDtls(bool withSrtp)
{
    dtls = true;
    srtp = withSrtp;
}

// There is one certificate slot for both roles: setting a client certificate also replaces the
// stored bytes and fingerprint of a server certificate, while the server context stays as it was
// built. Null or empty data just clears the slot.
void SSLSocketContext::StoreCertificate(const void* pem, size_t length)
{
    std::free(fingerprint);
    fingerprint = nullptr;
    fingerprintLength = 0;
    std::free(certificate);
    certificate = nullptr;
    certificateLength = 0;
    if (!pem || !length) return;
    certificate = static_cast<uint8_t*>(std::malloc(length));
    std::memcpy(certificate, pem, length);
    certificateLength = length;
    fingerprint = OpenSSL::Instance()->CertificateFingerprint(log, certificate, certificateLength,
                                                              &fingerprintLength, CERT_FINGERPRINT_SHA256);
    if (!fingerprint) fingerprintLength = 0;
}

void SSLSocketContext::SetServerCertificate(const void* pem, size_t length, const char* hostName)
{
    TLS_LOG(log, "SSLSocketContext::SetServerCertificate certLen:%u hostName:%s", static_cast<unsigned>(length),
            hostName ? hostName : "(null)");
    StoreCertificate(pem, length);
    // The old context goes even when the data is empty. The pointer is then null, and
    // GetLibraryContext makes a context without certificate data when one is next needed.
    if (serverContext) SSL_CTX_free(serverContext);
    serverContext = nullptr;
    if (pem && length) serverContext = CreateLibraryContext(true, certificate, certificateLength);
}

void SSLSocketContext::SetClientCertificate(const void* pem, size_t length, const char* hostName)
{
    TLS_LOG(log, "SSLSocketContext::SetClientCertificate certLen:%u hostName:%s", static_cast<unsigned>(length),
            hostName ? hostName : "(null)");
    StoreCertificate(pem, length);
    if (clientContext) SSL_CTX_free(clientContext);
    clientContext = nullptr;
    if (pem && length) clientContext = CreateLibraryContext(false, certificate, certificateLength);
}

// The bytes stay owned by this object and are valid until the next certificate is set. Without a
// fingerprint the result is null and the length 0.
const uint8_t* SSLSocketContext::GetCertificateFingerprint(size_t* length)
{
    if (length) *length = fingerprint ? fingerprintLength : 0;
    return fingerprint;
}

void SSLSocketContext::DisableClientCertificate()
{
    requestClientCertificate = false;
}

// Builds the ALPN wire format, one length byte before each name: "h2" and "http/1.1" become
// 2,'h','2',8,'h',... with 3 + 9 = 12 bytes in all.
void SSLSocketContext::SetALPNProcotols(const char** protocols)
{
    ASSERT(protocols && protocols[0], "SSLSocketContext::SetALPNProcotols needs a protocol list");
    alpn.clear();
    for (const char** p = protocols; *p; p++) {
        size_t n = std::strlen(*p);
        if (n == 0) {
            TLS_LOG(log, "TLSSocket::SetALPNProcotols found empty item - ignoring.");
            continue;
        }
        // The length has to fit into the single byte in front of the name, so 255 is the longest
        // that passes.
        if (n >= 256) {
            TLS_LOG(log,
                    "TLSSocket::SetALPNProcotols the item '%s' is longer then 255 bytes which isn't allowed - will "
                    "be ignored.",
                    *p);
            continue;
        }
        alpn.push_back(static_cast<uint8_t>(n));
        alpn.insert(alpn.end(), *p, *p + n);
    }
    for (SSL_CTX* ctx : {clientContext, serverContext}) {
        if (ctx) SSL_CTX_set_alpn_protos(ctx, alpn.data(), static_cast<unsigned>(alpn.size()));
    }
}

void SSLSocketContext::SetTlsProfile(int p)
{
    profile = p;
    if (serverContext) ApplyTlsProfile(serverContext);
    if (clientContext) ApplyTlsProfile(clientContext);
}

void SSLSocketContext::ApplyTlsProfile(SSL_CTX* ctx)
{
    // The number was stored unchecked by SetTlsProfile, so the table is guarded here. An unknown
    // profile sets security level 1 and leaves ciphers and versions as they are.
    if (profile < TLS_PROFILE_FAST || profile > TLS_PROFILE_STRICT) {
        SSL_CTX_set_security_level(ctx, 1);
        TLS_LOG(log, "SSLSocketContext::ApplyTlsProfile(%s) failed:%s", "normal", "unknown profile");
        return;
    }
    const TlsProfile& t = kProfiles[profile];
    SSL_CTX_set_security_level(ctx, t.securityLevel);
    // The library refuses an empty cipher list, so strict leaves the TLS 1.2
    // list alone: its minimum version keeps those ciphers out of use anyway.
    // DTLS 1.2 has no version above it, so a DTLS context always takes its
    // own list.
    const char* cipherList = dtls ? kDtlsCipherList : t.cipherList;
    // Each step runs only if the ones before it succeeded; what was set before a failure stays
    // set. The library accepts a cipher list as long as at least one of its names is usable.
    bool ok = !*cipherList || SSL_CTX_set_cipher_list(ctx, cipherList) == 1;
    ok = ok && SSL_CTX_set_ciphersuites(ctx, t.cipherSuites) == 1;
    // Version bounds of TLS mean nothing to a DTLS context.
    if (!dtls) {
        ok = ok && SSL_CTX_set_min_proto_version(ctx, t.minVersion) == 1;
        ok = ok && SSL_CTX_set_max_proto_version(ctx, t.maxVersion) == 1;
    }
    if (!ok) {
        SslErrorText e;
        TLS_LOG(log, "SSLSocketContext::ApplyTlsProfile(%s) failed:%s", t.name, e());
    }
}

void SSLSocketContext::SetFlag9()
{
    flag9 = true;
}

void SSLSocketContext::ClearEntries()
{
    entries.clear();
}

void SSLSocketContext::AddEntry(const void* data, size_t length)
{
    const uint8_t* b = static_cast<const uint8_t*>(data);
    entries.emplace_back(b, b + length);
}

// Removes the first equal entry only. AddEntry keeps duplicates, so an entry added twice has to be
// removed twice.
void SSLSocketContext::RemoveEntry(const void* data, size_t length)
{
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->size() == length && (length == 0 || std::memcmp(it->data(), data, length) == 0)) {
            entries.erase(it);
            return;
        }
    }
}

bool SSLSocketContext::AddTrustAnchor(const void* pem, size_t length)
{
    if (!pem || !length || length > INT32_MAX) return false;
    BIO* bio = BIO_new_mem_buf(pem, static_cast<int>(length));
    if (!bio) return false;
    STACK_OF(X509)* certs = OpenSSL::ReadCertificates(bio);
    BIO_free(bio);
    int n = certs ? sk_X509_num(certs) : 0;
    for (int i = 0; i < n; i++) {
        X509* c = sk_X509_value(certs, i);
        // The stack's own references are dropped by sk_X509_pop_free below, so the one kept in
        // anchors must be taken separately. The certificate store takes another for itself.
        X509_up_ref(c);
        anchors.push_back(c);
        if (clientContext) X509_STORE_add_cert(SSL_CTX_get_cert_store(clientContext), c);
    }
    if (certs) sk_X509_pop_free(certs, X509_free);
    // The error queue belongs to the thread and SSL_get_error looks at it, so an entry left by the
    // parsing could make a later, unrelated TLS call look failed.
    ERR_clear_error();
    if (n == 0) TLS_LOG(log, "SSLSocketContext::AddTrustAnchor no certificate in the data");
    return n > 0;
}

// Pins add up, and a certificate matching one of them is enough. The length check here is what
// lets MatchesPin compare a fixed 32 bytes.
bool SSLSocketContext::PinPeerCertificate(const uint8_t* sha256, size_t length)
{
    if (!sha256 || length != 32) return false;
    pins.emplace_back(sha256, sha256 + length);
    return true;
}

void SSLSocketContext::SetPeerVerification(bool on)
{
    verifyPeer = on;
}

bool SSLSocketContext::MatchesPin(X509* cert) const
{
    if (!cert) return false;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // The digest covers the whole encoded certificate, not just its key, so a renewed certificate
    // needs a new pin even if the key stays the same.
    if (X509_digest(cert, EVP_sha256(), md, &n) != 1 || n != 32) return false;
    for (const auto& p : pins) {
        if (CRYPTO_memcmp(p.data(), md, 32) == 0) return true;
    }
    return false;
}

SSL_CTX* SSLSocketContext::GetLibraryContext(bool server)
{
    // A reference to the member, so that a new context is kept for later calls. After a failure it
    // stays null and the next call tries again.
    SSL_CTX*& ctx = server ? serverContext : clientContext;
    if (!ctx) ctx = CreateLibraryContext(server, nullptr, 0);
    return ctx;
}

void SSLSocketContext::EvictOldest()
{
    SSLCachedClientSession* oldest = sessionList.front();
    if (!oldest) return;
    // The peer has to be found before Unring: afterwards the element links to itself with its
    // session still set, and the walk in PeerOf would not end.
    SSLClientSessionPeer* peer = PeerOf(oldest);
    Unring(oldest);
    delete oldest;
    sessionCount--;
    if (peer->ringNext == peer) {
        sessionTree = btree_get(sessionTree, peer);
        delete peer;
    }
}

void SSLSocketContext::StoreSession(const char* key, SSL_SESSION* session)
{
    if (!session) return;
    if (!key) key = "";
    // Evicting comes before the lookup because it may delete the very peer of this key, which
    // would leave a pointer found earlier dangling. At the limit of 101 one session goes and one
    // comes, so the count stays 101.
    if (sessionCount >= SSL_SESSION_CACHE_LIMIT) EvictOldest();
    SSLClientSessionPeer* peer = static_cast<SSLClientSessionPeer*>(btree_find(sessionTree, key));
    if (!peer) {
        peer = new SSLClientSessionPeer(this, key);
        sessionTree = btree_put(sessionTree, peer);
    }
    SSLCachedClientSession* s = new SSLCachedClientSession(this, session);
    // The newest session sits right before the head.
    s->ringNext = peer;
    // With the head P, storing A and then B gives P, A, B and back to P, so P's ringPrev is the
    // newest. The old ringPrev must be read before the last line here overwrites it.
    s->ringPrev = peer->ringPrev;
    peer->ringPrev->ringNext = s;
    peer->ringPrev = s;
    sessionList.push_back(s);
    sessionCount++;
}

// Takes the session out of the cache, so each stored session is handed out once. A null key means
// the same as an empty one, as in StoreSession.
SSL_SESSION* SSLSocketContext::TakeSession(const char* key)
{
    if (!key) key = "";
    SSLClientSessionPeer* peer = static_cast<SSLClientSessionPeer*>(btree_find(sessionTree, key));
    if (!peer) return nullptr;
    SSLCachedClientSession* newest = peer->ringPrev;
    SSL_SESSION* session = newest->session;
    // The reference now belongs to the caller; without this the destructor would free the session
    // being returned.
    newest->session = nullptr;
    Unring(newest);
    delete newest;
    sessionCount--;
    if (peer->ringNext == peer) {
        sessionTree = btree_get(sessionTree, peer);
        delete peer;
    }
    return session;
}
