// PEM text from anywhere: the provider's PEM decoder must stay in bounds, a
// decode of its own encoding must give the bytes back, and certificate
// parsing must refuse garbage cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "network/tls/ssl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ISSLProvider* provider = GetSSLProvider();
    std::string text(reinterpret_cast<const char*>(data), size);

    size_t n = 0;
    uint8_t* der = provider->DecodePem(nullptr, text.c_str(), &n);
    if (der) {
        char* pem = provider->EncodePem(nullptr, der, n);
        size_t m = 0;
        uint8_t* back = provider->DecodePem(nullptr, pem, &m);
        if (m != n || (n && std::memcmp(back, der, n) != 0)) __builtin_trap();
        std::free(back);
        std::free(pem);
        std::free(der);
    }

    CertificateInfo info;
    provider->ValidateCertificate(nullptr, data, size, &info, size & 1, false);
    size_t fp = 0;
    std::free(provider->CertificateFingerprint(nullptr, data, size, &fp, CERT_FINGERPRINT_SHA256));
    return 0;
}
