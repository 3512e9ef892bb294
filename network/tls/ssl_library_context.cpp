// The two OpenSSL library contexts of a socket context and the callbacks they
// run during handshakes.
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/srtp.h>

#include <cstring>

#include "network/tls/openssl.h"
#include "network/tls/openssl_instance.h"
#include "network/tls/ssl_socket_context.h"

namespace {

constexpr int SRTP_KEYING_MATERIAL_LENGTH = 60;
const char kSrtpExporterLabel[] = "EXTRACTOR-dtls_srtp";
const char kSrtpProfiles[] = "SRTP_AES128_CM_SHA1_80:SRTP_AES128_CM_SHA1_32";

SSLSocketContext* ContextOf(const SSL* ssl)
{
    return static_cast<SSLSocketContext*>(SSL_get_ex_data(ssl, OpenSSL::Instance()->contextIndex));
}

// The SRTP keys are exported once the DTLS handshake is done.
void DtlsInfoCallback(const SSL* cssl, int where, int /*ret*/)
{
    if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
    SSL* ssl = const_cast<SSL*>(cssl);
    uint8_t material[SRTP_KEYING_MATERIAL_LENGTH];
    int r = SSL_export_keying_material(ssl, material, sizeof material, kSrtpExporterLabel,
                                       sizeof kSrtpExporterLabel - 1, nullptr, 0, 0);
    if (r != 1) {
        debug->printf("SSLSocketContext::AppsSslInfoCallback SSL_export_keying_material failed %d", r);
        return;
    }
    USSLSocketContext* user = static_cast<USSLSocketContext*>(SSL_get_ex_data(ssl, 0));
    if (!user) return;
    SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl);
    user->ExtractSrtpKeys(material, profile ? profile->name : nullptr);
}

// Lets a connection follow a certificate change made after it was created.
int ServerNameCallback(SSL* ssl, int* alert, void* arg)
{
    SSLSocketContext* context = static_cast<SSLSocketContext*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    TLS_LOG(context->log, "SSLSocketContext::ServerNameCallback serverName:%s", name ? name : "(null)");
    if (!context->serverContext) {
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    SSL_set_SSL_CTX(ssl, context->serverContext);
    SSL_clear_options(ssl, 0xFFFFFFFFUL);
    SSL_set_options(ssl, SSL_CTX_get_options(context->serverContext));
    return SSL_TLSEXT_ERR_OK;
}

// A DTLS cookie binds the peer's address (the key its owner gave the
// connection) to this process: an HMAC over it with a random secret.
bool ComputeCookie(SSL* ssl, unsigned char* out, unsigned int* length)
{
    OpenSSL* provider = OpenSSL::Instance();
    OpenSSLInstance* instance = static_cast<OpenSSLInstance*>(SSL_get_ex_data(ssl, provider->instanceIndex));
    const std::string& peer = instance ? instance->Key() : std::string();
    return HMAC(EVP_sha1(), provider->cookieSecret, sizeof provider->cookieSecret,
                reinterpret_cast<const unsigned char*>(peer.data()), peer.size(), out, length) != nullptr;
}

int GenerateCookie(SSL* ssl, unsigned char* cookie, unsigned int* length)
{
    return ComputeCookie(ssl, cookie, length) ? 1 : 0;
}

int VerifyCookie(SSL* ssl, const unsigned char* cookie, unsigned int length)
{
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (ComputeCookie(ssl, expected, &n) && n == length && CRYPTO_memcmp(expected, cookie, n) == 0) return 1;
    debug->printf("Verify cookie failed!");
    return 0;
}

// The system's anchors go into a context's store at its first chain check,
// not when it is made: reading them costs tens of milliseconds, and most
// contexts never check a chain (a pin decides, or no connection is made).
void LoadSystemAnchors(SSL_CTX* ctx)
{
    int index = OpenSSL::Instance()->systemAnchorsIndex;
    if (!ctx || SSL_CTX_get_ex_data(ctx, index)) return;
    SSL_CTX_set_ex_data(ctx, index, ctx);
    // An anchor added already is no failure, and nothing of this may stay
    // in the queue of the handshake that is running.
    ERR_set_mark();
    if (SSL_CTX_set_default_verify_paths(ctx) != 1)
        debug->printf("SSLSocketContext::LoadSystemAnchors the system's anchors could not be read");
    ERR_pop_to_mark();
}

// How a client checks the server's certificate. Pinned fingerprints replace
// the chain and host checks; otherwise the library verifies the chain against
// the context's store (system roots plus added anchors) and the host name set
// on the connection.
int VerifyServerCertificate(X509_STORE_CTX* store, void* /*arg*/)
{
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    SSLSocketContext* context = ssl ? ContextOf(ssl) : nullptr;
    if (!context) return 0;
    OpenSSLInstance* pinned =
        static_cast<OpenSSLInstance*>(SSL_get_ex_data(ssl, OpenSSL::Instance()->instanceIndex));
    if (pinned && pinned->HasPeerPin()) {
        // A connection's own pin decides alone, in both roles.
        if (pinned->MatchesPeerPin(X509_STORE_CTX_get0_cert(store))) {
            X509_STORE_CTX_set_error(store, X509_V_OK);
            return 1;
        }
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        TLS_LOG(context->log, "SSLSocketContext::VerifyServerCertificate fingerprint does not match the peer's");
        return 0;
    }
    if (context->HasPins()) {
        if (context->MatchesPin(X509_STORE_CTX_get0_cert(store))) {
            X509_STORE_CTX_set_error(store, X509_V_OK);
            return 1;
        }
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        TLS_LOG(context->log, "SSLSocketContext::VerifyServerCertificate fingerprint does not match a pin");
        return 0;
    }
    OpenSSLInstance* instance =
        static_cast<OpenSSLInstance*>(SSL_get_ex_data(ssl, OpenSSL::Instance()->instanceIndex));
    if (SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE && instance && instance->PeerName().empty()) {
        // Without a name there is nothing to hold the certificate against.
        X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
        TLS_LOG(context->log, "SSLSocketContext::VerifyServerCertificate no server name to verify");
        return 0;
    }
    LoadSystemAnchors(SSL_get_SSL_CTX(ssl));
    int ok = X509_verify_cert(store);
    if (ok != 1) {
        int err = X509_STORE_CTX_get_error(store);
        TLS_LOG(context->log, "SSLSocketContext::VerifyServerCertificate failed:%s",
                X509_verify_cert_error_string(err));
    }
    return ok;
}

int ClientCertificateCallback(SSL* ssl, X509** x509, EVP_PKEY** pkey)
{
    OpenSSL* provider = OpenSSL::Instance();
    SSLSocketContext* context = ContextOf(ssl);
    if (!context) return 0;
    IInstanceLog* log = context->log;

    STACK_OF(X509_NAME)* caNames = SSL_get_client_CA_list(ssl);
    if (caNames && sk_X509_NAME_num(caNames) == 0) caNames = nullptr;

    BIO* bio = nullptr;
    if (!context->certificate) {
        bio = BIO_new_file(provider->GetFallbackCertificateFile(), "r");
        if (!bio) {
            ERR_clear_error();
            TLS_LOG(log, "OpenSSL::ClientCertificateRequestCallback ParseCertificate failed: %s",
                    OpenSSL::ResultName(CERTIFICATE_PARSING_FAILED));
            TLS_LOG(log, "OpenSSL::ClientCertificateRequestCallback offering client cert:%s", "no");
            return 0;
        }
    }
    X509* cert = nullptr;
    EVP_PKEY* pub = nullptr;
    EVP_PKEY* priv = nullptr;
    int r = OpenSSL::ParseCertificate(log, context->certificate, context->certificateLength, &bio, &cert, &pub, &priv,
                                      true);
    if (r != CERTIFICATE_VALID) {
        TLS_LOG(log, "OpenSSL::ClientCertificateRequestCallback ParseCertificate failed: %s",
                OpenSSL::ResultName(r));
        TLS_LOG(log, "OpenSSL::ClientCertificateRequestCallback offering client cert:%s", "no");
        X509_free(cert);
        EVP_PKEY_free(pub);
        EVP_PKEY_free(priv);
        BIO_free(bio);
        return 0;
    }

    // Any certificate of the chain issued by a CA the server names is enough
    // (a server may name the root while the leaf comes from an intermediate).
    STACK_OF(X509)* chain = OpenSSL::BuildChain(cert, bio);
    bool match = caNames == nullptr;
    for (int i = -1; !match && i < (chain ? sk_X509_num(chain) : 0); i++) {
        X509* c = i < 0 ? cert : sk_X509_value(chain, i);
        X509_NAME* issuer = X509_get_issuer_name(c);
        for (int j = 0; j < sk_X509_NAME_num(caNames) && !match; j++) {
            if (X509_NAME_cmp(issuer, sk_X509_NAME_value(caNames, j)) == 0) match = true;
        }
    }

    int offered = 0;
    if (match) {
        char issuer[256];
        X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
        for (int i = 0; chain && i < sk_X509_num(chain); i++) {
            if (SSL_add1_chain_cert(ssl, sk_X509_value(chain, i)) != 1) {
                SslErrorText e;
                TLS_LOG(log, "OpenSSL::ClientCertificateRequestCallback SSL_add1_chain_cert failed: %s", e());
            }
        }
        *x509 = cert;
        *pkey = priv;
        cert = nullptr;
        priv = nullptr;
        offered = 1;
        TLS_LOG(log, "OpenSSL::ClientCertificateRequestCallback offering client cert:%s", issuer);
    }
    else {
        TLS_LOG(log, "OpenSSL::ClientCertificateRequestCallback offering client cert:%s", "no");
    }
    if (chain) sk_X509_pop_free(chain, X509_free);
    X509_free(cert);
    EVP_PKEY_free(pub);
    EVP_PKEY_free(priv);
    BIO_free(bio);
    return offered;
}

} // namespace

void SSLSocketContext::AddAnchorsTo(SSL_CTX* ctx)
{
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (X509* a : anchors) X509_STORE_add_cert(store, a);
    ERR_clear_error();  // an anchor the system store holds already is no failure
}

bool SSLSocketContext::LoadServerCertificate(SSL_CTX* ctx, const void* pem, size_t length)
{
    const char* fallback = OpenSSL::Instance()->GetFallbackCertificateFile();
    if (!pem || !length) {
        return SSL_CTX_use_certificate_file(ctx, fallback, SSL_FILETYPE_PEM) == 1 &&
               SSL_CTX_use_PrivateKey_file(ctx, fallback, SSL_FILETYPE_PEM) == 1 &&
               SSL_CTX_check_private_key(ctx) == 1;
    }

    if (dtls) {
        BIO* bio = length <= INT32_MAX ? BIO_new_mem_buf(pem, static_cast<int>(length)) : nullptr;
        if (!bio) {
            SslErrorText e;
            TLS_LOG(log, "OpenSSL::CreateNewSSLContext BIO_new_mem_buf failed: %s", e());
            return false;
        }
        X509* cert = PEM_read_bio_X509(bio, nullptr, ssl_no_password, nullptr);
        EVP_PKEY* key = nullptr;
        bool ok = false;
        if (!cert) {
            SslErrorText e;
            TLS_LOG(log, "OpenSSL::CreateNewSSLContext reading certificate failed: %s", e());
        }
        else {
            BIO_reset(bio);
            key = PEM_read_bio_PrivateKey(bio, nullptr, ssl_no_password, nullptr);
            if (!key) {
                SslErrorText e;
                TLS_LOG(log, "OpenSSL::CreateNewSSLContext reading private key failed: %s", e());
            }
            else if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1 ||
                     SSL_CTX_check_private_key(ctx) != 1) {
                SslErrorText e;
                TLS_LOG(log, "OpenSSL::CreateNewSSLContext using certificate/key failed: %s", e());
            }
            else {
                ok = true;
            }
        }
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(bio);
        return ok;
    }

    BIO* bio = nullptr;
    X509* cert = nullptr;
    EVP_PKEY* pub = nullptr;
    EVP_PKEY* priv = nullptr;
    bool ok = OpenSSL::ParseCertificate(log, pem, length, &bio, &cert, &pub, &priv, true) == CERTIFICATE_VALID &&
              SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, priv) == 1 &&
              SSL_CTX_check_private_key(ctx) == 1;
    if (!ok) {
        SslErrorText e;
        debug->printf("SSLSocketContext::CreateNewSSLContext using certificate failed privateKey:%p error:%s",
                      static_cast<void*>(priv), e());
    }
    else {
        // Send the intermediates found in the data along with the leaf.
        STACK_OF(X509)* chain = OpenSSL::BuildChain(cert, bio);
        if (!chain || SSL_CTX_set1_chain(ctx, chain) != 1) {
            debug->printf("SSLSocketContext::CreateNewSSLContext SSL_CTX_set1_chain failed");
            ok = false;
        }
        if (chain) sk_X509_pop_free(chain, X509_free);
    }
    X509_free(cert);
    EVP_PKEY_free(pub);
    EVP_PKEY_free(priv);
    BIO_free(bio);
    return ok;
}

SSL_CTX* SSLSocketContext::CreateLibraryContext(bool server, const void* pem, size_t length)
{
    const SSL_METHOD* method = dtls ? (server ? DTLS_server_method() : DTLS_client_method())
                                    : (server ? TLS_server_method() : TLS_client_method());
    SSL_CTX* ctx = SSL_CTX_new(method);
    bool ok = ctx != nullptr;
    bool logged = false;
    if (ok) {
        if (dtls) SSL_CTX_set_info_callback(ctx, DtlsInfoCallback);
        ApplyTlsProfile(ctx);
        // Only a client checks chains against the system's anchors (a server
        // checks a client by its pin alone); they are read at the first check.
    }
    if (ok) {
        // A client decides per connection whether a failed check ends the
        // handshake; the check itself is always ours.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        if (!server) {
            SSL_CTX_set_cert_verify_callback(ctx, VerifyServerCertificate, nullptr);
            AddAnchorsTo(ctx);
        }
        else {
            // A server checks a client only when a connection pins the
            // client's certificate (the verify mode stays off otherwise).
            SSL_CTX_set_cert_verify_callback(ctx, VerifyServerCertificate, nullptr);
        }
        if (!alpn.empty()) SSL_CTX_set_alpn_protos(ctx, alpn.data(), static_cast<unsigned>(alpn.size()));
        // Renegotiation stays limited to peers that support the secure form.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        if (dtls) {
            // Key exchange over P-256 only.
            ok = SSL_CTX_set1_groups_list(ctx, "P-256") == 1;
            // Every leg checks the peer's certificate against the pin its
            // signalling gave, and a resumed session skips that check: a
            // DTLS server issues no tickets and takes none, so that a client
            // offering one gets a full handshake (the library would end it
            // instead, with no session id context set).
            SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        }
    }
    if (ok && srtp) SSL_CTX_set_tlsext_use_srtp(ctx, kSrtpProfiles);
    if (ok && !server) {
        if (requestClientCertificate) SSL_CTX_set_client_cert_cb(ctx, ClientCertificateCallback);
    }
    else if (ok) {
        SSL_CTX_set_tlsext_servername_callback(ctx, ServerNameCallback);
        SSL_CTX_set_tlsext_servername_arg(ctx, this);
        ok = LoadServerCertificate(ctx, pem, length);
        if (!ok && dtls && pem && length) logged = true;
        if (ok && dtls) {
            SSL_CTX_set_read_ahead(ctx, 1);
            SSL_CTX_set_cookie_generate_cb(ctx, GenerateCookie);
            SSL_CTX_set_cookie_verify_cb(ctx, VerifyCookie);
        }
    }
    if (!ok) {
        if (!logged) {
            SslErrorText e;
            TLS_LOG(log, "OpenSSL::CreateNewSSLContext server:%s failed:%s (%p,%d)", server ? "true" : "false", e(),
                    pem, static_cast<int>(length));
        }
        if (ctx) SSL_CTX_free(ctx);
        ERR_clear_error();
        return nullptr;
    }
    return ctx;
}
