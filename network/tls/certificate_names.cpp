// Matching a host against a certificate's subject alternative names.
#include "network/tls/certificate_names.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

// The bytes of an address literal ("[...]" for IPv6); 0 when host is none.
size_t AddressBytes(const std::string& host, unsigned char* out)
{
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        std::string bare = host.substr(1, host.size() - 2);
        return inet_pton(AF_INET6, bare.c_str(), out) == 1 ? 16 : 0;
    }
    // Only the dotted quad a browser writes: "127.1" is a name here.
    return inet_pton(AF_INET, host.c_str(), out) == 1 ? 4 : 0;
}

size_t EntryBytes(const std::string& entry, unsigned char* out)
{
    if (inet_pton(AF_INET, entry.c_str(), out) == 1) return 4;
    return inet_pton(AF_INET6, entry.c_str(), out) == 1 ? 16 : 0;
}

bool SameText(const std::string& a, const char* b, size_t n)
{
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z') x = (unsigned char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = (unsigned char)(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A name's characters: letters, digits, '-', '.', and '_' (which browsers
// take in names); nothing that could end or bend a comparison.
bool IsNameText(const std::string& s, bool wildcard)
{
    if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string::npos) return false;
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = (unsigned char)s[i];
        if (wildcard && i == 0 && c == '*') continue;
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!(alnum || c == '-' || c == '.' || c == '_')) return false;
    }
    return true;
}

bool DnsEntryNames(const std::string& entry, const std::string& host)
{
    if (entry.compare(0, 2, "*.") != 0) return IsNameText(entry, false) && SameText(host, entry.data(), entry.size());
    // "*.b.c" serves "a.b.c" alone: a wildcard over a single label ("*.c")
    // would serve every name below a top-level name.
    const std::string rest = entry.substr(2);
    if (!IsNameText(rest, false) || rest.find('.') == std::string::npos) return false;
    size_t dot = host.find('.');
    if (dot == 0 || dot == std::string::npos) return false;
    return SameText(rest, host.data() + dot + 1, host.size() - dot - 1);
}

}  // namespace

bool CertificateNamesHost(const CertificateInfo& info, const std::string& host)
{
    unsigned char want[16];
    if (size_t n = AddressBytes(host, want)) {
        for (const std::string& entry : info.ipAddresses) {
            unsigned char have[16];
            if (EntryBytes(entry, have) == n && !memcmp(want, have, n)) return true;
        }
        return false;
    }
    if (!IsNameText(host, false)) return false;
    for (const std::string& entry : info.dnsNames)
        if (DnsEntryNames(entry, host)) return true;
    return false;
}
