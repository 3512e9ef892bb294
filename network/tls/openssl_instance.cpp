#include "network/tls/openssl_instance.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include "network/tls/openssl.h"
#include "network/tls/ssl_socket_context.h"
#include "network/tls_socket.h"

namespace {

bool IsIpAddress(const char* name)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1;
}

// SSL_get_error reads the thread's error queue, so the queue must be empty
// before every call into the connection. Our own failures drain it where they
// happen (HandleSSLCallResult below); this catches what other code on the
// thread may have left. Looking costs a thread-local read, while clearing
// walks every slot of the queue, and that was a noticeable share of each
// DTLS record of a sharing session.
void ClearLeftErrors()
{
    if (ERR_peek_error()) ERR_clear_error();
}

} // namespace

OpenSSLInstance::OpenSSLInstance(IInstanceLog* log, bool server, const char* key, SSLSocketContext* context)
    : log(log), server(server), key(key ? key : ""), context(context)
{
}

OpenSSLInstance* OpenSSLInstance::Create(IInstanceLog* log, bool server, const char* key, SSLSocketContext* context,
                                         const char* serverName)
{
    if (!context->GetLibraryContext(server)) return nullptr;
    OpenSSLInstance* instance = new OpenSSLInstance(log, server, key, context);
    if (!instance->Init(serverName)) {
        SslErrorText e;
        TLS_LOG(log, "OpenSSL::CreateSSLInstance server:%s failed:%s", server ? "true" : "false", e());
        delete instance;
        return nullptr;
    }
    return instance;
}

bool OpenSSLInstance::Init(const char* serverName)
{
    OpenSSL* provider = OpenSSL::Instance();
    libraryContext = context->GetLibraryContext(server);
    ssl = SSL_new(libraryContext);
    if (!ssl) return false;
    SSL_set_ex_data(ssl, provider->contextIndex, context);
    SSL_set_ex_data(ssl, provider->instanceIndex, this);
    input = BIO_new(BIO_s_mem());
    output = BIO_new(BIO_s_mem());
    if (!input || !output) {
        BIO_free(input);
        BIO_free(output);
        input = output = nullptr;
        return false;
    }
    // An empty buffer means "try again later", never end of file.
    BIO_set_mem_eof_return(input, -1);
    BIO_set_mem_eof_return(output, -1);
    SSL_set_bio(ssl, input, output);

    if (server) {
        if (context->dtls) SSL_set_options(ssl, SSL_OP_COOKIE_EXCHANGE);
        // A client's renegotiation is refused with a no_renegotiation alert.
        SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
        SSL_set_accept_state(ssl);
        return true;
    }

    bool ipAddress = false;
    if (serverName && *serverName) {
        peerName = serverName;
        ipAddress = IsIpAddress(serverName);
        // A server name indication carries host names only, never addresses.
        if (!ipAddress && SSL_set_tlsext_host_name(ssl, serverName) != 1) return false;
    }
    if (context->HasPins()) {
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    }
    else if (!context->dtls && context->VerifiesPeer()) {
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        if (!peerName.empty()) {
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            int ok = ipAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, peerName.c_str())
                               : X509_VERIFY_PARAM_set1_host(param, peerName.c_str(), peerName.size());
            if (ok != 1) return false;
        }
    }
    // A resumed session skips the certificate check, so a session is only
    // offered again for the name it was checked against: one made for
    // "pbx.example" must not open a connection meant for another name that
    // happens to sit on the same address.
    sessionKey = key + "\n" + peerName;
    if (!context->dtls) {
        if (SSL_SESSION* session = context->TakeSession(sessionKey.c_str())) {
            SSL_set_session(ssl, session);
            SSL_SESSION_free(session);
        }
    }
    // A DTLS peer's HelloRequest is refused (no_renegotiation) as a server
    // refuses a client's: the owner may take the records over under the
    // first handshake's keys.
    if (context->dtls) SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
    SSL_set_connect_state(ssl);
    return true;
}

OpenSSLInstance::~OpenSSLInstance()
{
    if (!ssl) return;
    // A DTLS session is never offered again (each call pins a certificate
    // of its own), so keeping one would hold a session and the peer's
    // certificate for every call a program makes.
    if (!server && !context->dtls) {
        // Only a session the library can resume is worth offering again.
        if (SSL_SESSION* session = SSL_get1_session(ssl)) {
            if (SSL_SESSION_is_resumable(session)) context->StoreSession(sessionKey.c_str(), session);
            else SSL_SESSION_free(session);
        }
    }
    SSL_free(ssl);
}

int OpenSSLInstance::HandleSSLCallResult(int result)
{
    int kind = SSL_get_error(ssl, result);
    switch (kind) {
    case SSL_ERROR_WANT_WRITE:
        return OP_SSL_NEED_WRITE;
    case SSL_ERROR_WANT_READ:
        return OP_SSL_NEED_READ;
    case SSL_ERROR_NONE:
        handshakeDone = true;
        return 0;
    default:
        break;
    }
    if (ERR_peek_error()) {
        bool print = log && (log->logFlags & (LOG_TLS | LOG_DTLS));
        while (unsigned long code = ERR_get_error()) {
            if (print) {
                char text[256];
                ERR_error_string_n(code, text, sizeof text);
                debug->printf("OpenSSLInstance::HandleSSLCallResult OpenSSL error %d %d %d:%s", result, kind,
                              static_cast<int>(code), text);
            }
        }
        return OP_SSL_ERROR;
    }
    TLS_LOG(log, "OpenSSLInstance::HandleSSLCallResult OpenSSL close %d %d", result, kind);
    return OP_SSL_CLOSE;
}

int OpenSSLInstance::Handshake()
{
    if (handshakeDone) return 1;
    if (SSL_is_init_finished(ssl)) {
        handshakeDone = true;
        return 0;
    }
    ClearLeftErrors();
    int r = server ? SSL_accept(ssl) : SSL_connect(ssl);
    return HandleSSLCallResult(r);
}

int OpenSSLInstance::HandshakeFailure()
{
    if (server || handshakeDone) return TLS_FAILURE_UNKNOWN;
    switch (SSL_get_verify_result(ssl)) {
    case X509_V_OK:
        return TLS_FAILURE_UNKNOWN;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return TLS_FAILURE_OTHER_NAME;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return TLS_FAILURE_NOT_VALID_NOW;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return TLS_FAILURE_UNTRUSTED;
    default:
        return TLS_FAILURE_REFUSED;
    }
}

int OpenSSLInstance::Shutdown()
{
    ClearLeftErrors();
    int r = SSL_shutdown(ssl);
    return r < 0 ? HandleSSLCallResult(r) : r;
}

void OpenSSLInstance::SetShutdownReceived()
{
    SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
}

int OpenSSLInstance::ReadDecoded(void* buffer, int length)
{
    ClearLeftErrors();
    int r = SSL_read(ssl, buffer, length);
    return r >= 1 ? r : HandleSSLCallResult(r);
}

int OpenSSLInstance::ReadEncoded(void* buffer, int length)
{
    int r = BIO_read(output, buffer, length);
    if (r >= 1) return r;
    if (BIO_should_retry(output)) return OP_SSL_NEED_READ;
    return HandleSSLCallResult(r);
}

int OpenSSLInstance::WriteDecoded(const void* data, int length)
{
    ClearLeftErrors();
    int r = SSL_write(ssl, data, length);
    return r >= 1 ? r : HandleSSLCallResult(r);
}

int OpenSSLInstance::WriteEncoded(const void* data, int length)
{
    if (length <= 0) return 0;
    int r = BIO_write(input, data, length);
    return r >= 1 ? r : HandleSSLCallResult(r);
}

bool OpenSSLInstance::DecodedPending()
{
    return SSL_pending(ssl) >= 1 || BIO_ctrl_pending(input) > 0;
}

int OpenSSLInstance::EncodedPending()
{
    return static_cast<int>(BIO_ctrl_pending(output));
}

long OpenSSLInstance::SetMtu(long mtu)
{
    // The buffers carry no path MTU to query; the owner knows it. The
    // connection copied its options when it was made, so it needs the
    // option as well as the library context.
    SSL_CTX_set_options(libraryContext, SSL_OP_NO_QUERY_MTU);
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl, mtu);
    return BIO_ctrl(output, BIO_CTRL_DGRAM_SET_MTU, mtu, nullptr);
}

void OpenSSLInstance::SetAppData(USSLSocketContext* user)
{
    SSL_set_ex_data(ssl, 0, user);
}

bool OpenSSLInstance::PinPeerFingerprint(const uint8_t* digest, size_t length)
{
    if (!digest || (length != 20 && length != 32 && length != 48 && length != 64)) return false;
    peerPin.assign(reinterpret_cast<const char*>(digest), length);
    // A server asks for the client's certificate and refuses a client
    // without one; either role then runs the context's verify callback,
    // which holds the certificate against this pin.
    SSL_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return true;
}

bool OpenSSLInstance::MatchesPeerPin(X509* cert) const
{
    if (!cert || peerPin.empty()) return false;
    const EVP_MD* md = nullptr;
    switch (peerPin.size()) {
    case 20: md = EVP_sha1(); break;
    case 32: md = EVP_sha256(); break;
    case 48: md = EVP_sha384(); break;
    case 64: md = EVP_sha512(); break;
    default: return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(cert, md, digest, &n) != 1 || n != peerPin.size()) return false;
    return CRYPTO_memcmp(digest, peerPin.data(), n) == 0;
}

void OpenSSLInstance::GetAlpnSelected(const uint8_t** data, unsigned* length)
{
    const unsigned char* d = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl, &d, &n);
    *data = n ? d : nullptr;
    *length = n;
}
