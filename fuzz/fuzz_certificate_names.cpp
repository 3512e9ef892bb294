// A certificate file the person gives (--https-cert): the names it serves,
// as the program reads them to find a second name of the loopback for the
// log. Bytes as a certificate's PEM, and as a list of names (one a line)
// taken for its subject alternative names: no host is served by an entry
// of the other kind, a letter's case never changes a name's answer, and a
// wildcard never serves an address.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "network/tls/certificate_names.h"
#include "network/tls/ssl.h"

namespace {

std::string Upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char* const hosts[] = { "localhost", "127.0.0.1", "[::1]", "ordalis.localhost", "a.b.localhost",
                                         "::1", "", "." };
    CertificateInfo read;
    GetSSLProvider()->ValidateCertificate(nullptr, data, size, &read, false, false);
    for (const char* h : hosts) CertificateNamesHost(read, h);

    // The first line is the host, the rest the names, each as a DNS and as
    // an IP entry.
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t end = text.find('\n');
    std::string host = text.substr(0, end);
    CertificateInfo dns, ip;
    for (size_t at = end; at != std::string::npos && at < text.size();) {
        size_t next = text.find('\n', at + 1);
        std::string name = text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        dns.dnsNames.push_back(name);
        ip.ipAddresses.push_back(name);
        at = next;
    }
    const bool byDns = CertificateNamesHost(dns, host), byIp = CertificateNamesHost(ip, host);
    // An address is served by IP entries alone, a name by DNS entries alone.
    unsigned char bytes[16];
    const bool address = inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
                         (host.size() > 2 && host.front() == '[' && host.back() == ']' &&
                          inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), bytes) == 1);
    if (address ? byDns : byIp) __builtin_trap();
    if (CertificateNamesHost(dns, Upper(host)) != byDns) __builtin_trap();
    // A wildcard for the host's first label never serves an address.
    size_t dot = host.find('.');
    if (dot != std::string::npos) {
        CertificateInfo w;
        w.dnsNames.push_back("*" + host.substr(dot));
        if (address && CertificateNamesHost(w, host)) __builtin_trap();
    }
    return 0;
}
