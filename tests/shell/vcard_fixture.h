// vCard text for the address book's tests: cards, base64 photos and folded
// lines as vCard writers make them.
#pragma once

#include <cstdint>
#include <string>

namespace vcard_test {

// One vCard 3.0 around the property lines of body.
inline std::string Card(const std::string& body)
{
    return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + body + "END:VCARD\r\n";
}

inline std::string Base64(const std::string& bytes)
{
    static const char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = unsigned(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= unsigned(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
        out += A[v >> 18];
        out += A[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? A[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? A[v & 63] : '=';
    }
    return out;
}

// A property line folded at 75 columns, as vCard writers fold.
inline std::string Folded(const std::string& line)
{
    std::string out;
    for (size_t i = 0; i < line.size(); i += 74) out += (i ? "\r\n " : "") + line.substr(i, 74);
    return out + "\r\n";
}

}  // namespace vcard_test
