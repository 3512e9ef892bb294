/*
 * Sets OpenSSL up once per process and hands out the TLS objects built on it. Instance() builds
 * the single provider, whose constructor reserves the extra-data slots, starts the library and
 * creates the default context. CreateSSLInstance falls back on that context when the caller passes
 * none, and SetDefaultClientCertificate changes it. AddTrustAnchor collects certificates in
 * anchors and NewVerifyStore adds them to the system's own, so an anchor added later does not
 * reach a store that was built before.
 */
#include "network/tls/openssl.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>

#include "network/tls/openssl_instance.h"
#include "network/tls/ssl_socket_context.h"

const char* ssl_error_text(char* buffer, size_t size)
{
    unsigned long code = ERR_get_error();
    if (code) ERR_error_string_n(code, buffer, size);
    else if (size) buffer[0] = '\0';
    ERR_clear_error();
    return buffer;
}

int ssl_no_password(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userdata*/)
{
    return 0;
}

ISSLProvider* GetSSLProvider()
{
    return OpenSSL::Instance();
}

OpenSSL* OpenSSL::Instance()
{
    // Built once, on first use from any thread; destroyed at process exit
    // before the library's own clean-up, which it registers while we build.
    static OpenSSL provider;
    return &provider;
}

OpenSSL::OpenSSL() : fallbackFile(SSL_FALLBACK_CERTIFICATE_FILE), anchors(sk_X509_new_null())
{
    contextIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    instanceIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    systemAnchorsIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    if (RAND_bytes(cookieSecret, sizeof cookieSecret) != 1) {
        // Without a random secret cookies would be predictable; make that loud.
        debug->printf("OpenSSL::OpenSSL RAND_bytes failed, DTLS cookies are weak");
    }
    // Comes last, once the indices and the library are ready. Nothing called from here may use
    // Instance(): entering it again while its static is still being built is undefined.
    defaultContext = new SSLSocketContext(nullptr);
}

OpenSSL::~OpenSSL()
{
    CONF_modules_unload(1);
    delete defaultContext;
    sk_X509_pop_free(anchors, X509_free);
}

ISSLSocketContext* OpenSSL::CreateSSLSocketContext(IInstanceLog* log)
{
    return new SSLSocketContext(log);
}

ISSLInstance* OpenSSL::CreateSSLInstance(IInstanceLog* log, bool server, const char* key, ISocketContext* context,
                                         const char* serverName)
{
    SSLSocketContext* c = defaultContext;
    if (context) {
        // A context of another kind, such as TCPSocketContext, casts to null and trips the ASSERT.
        c = dynamic_cast<SSLSocketContext*>(context);
        ASSERT(c, "OpenSSL::CreateSSLInstance needs a TLS socket context");
    }
    return OpenSSLInstance::Create(log, server, key, c, serverName);
}

void OpenSSL::SetDefaultClientCertificate(IInstanceLog* log, const void* pem, size_t length)
{
    if (log) defaultContext->log = log;
    defaultContext->SetClientCertificate(pem, length, nullptr);
}

bool OpenSSL::AddTrustAnchor(IInstanceLog* log, const void* pem, size_t length)
{
    // BIO_new_mem_buf takes its length as an int, hence the upper bound.
    if (!pem || !length || length > INT32_MAX) return false;
    BIO* bio = BIO_new_mem_buf(pem, static_cast<int>(length));
    if (!bio) return false;
    STACK_OF(X509)* certs = ReadCertificates(bio);
    BIO_free(bio);
    int n = certs ? sk_X509_num(certs) : 0;
    for (int i = 0; i < n; i++) {
        X509* c = sk_X509_value(certs, i);
        // anchors needs a reference of its own, because freeing certs below drops the one held
        // there.
        X509_up_ref(c);
        sk_X509_push(anchors, c);
    }
    if (certs) sk_X509_pop_free(certs, X509_free);
    ERR_clear_error();
    if (n == 0) TLS_LOG(log, "OpenSSL::AddTrustAnchor no certificate in the data");
    return n > 0;
}

X509_STORE* OpenSSL::NewVerifyStore()
{
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    X509_STORE_set_default_paths(store);
    // X509_STORE_add_cert takes its own reference, so the caller can free the store without
    // touching anchors.
    for (int i = 0; i < sk_X509_num(anchors); i++) X509_STORE_add_cert(store, sk_X509_value(anchors, i));
    ERR_clear_error();
    return store;
}

void OpenSSL::SetFallbackCertificateFile(const char* path)
{
    fallbackFile = path && *path ? path : SSL_FALLBACK_CERTIFICATE_FILE;
}

const char* OpenSSL::GetFallbackCertificateFile()
{
    // Points into fallbackFile, so a later SetFallbackCertificateFile may leave the pointer
    // dangling.
    return fallbackFile.c_str();
}
