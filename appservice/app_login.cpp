/*
 * Builds the hex SHA-256 digests of the app login, derives a session key from challenge and
 * password, and encrypts, decrypts or hashes session texts with that key. The digests are
 * colon-separated texts streamed through HexSha256, while both cipher directions share Rc4. The
 * only state kept between calls is one pair of passwords, set by AppLoginAcceptAlso and looked up
 * by AppLoginAlsoAccepted.
 */
#include "appservice/app_login.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/cipher.h"
#include "runtime/hash.h"
#include "runtime/str.h"

namespace {

class HexSha256 {
public:
    HexSha256() { h.init(HASH_SHA256); }
    HexSha256& Add(const char* text)
    {
        // A null part hashes like an empty one; the caller's separators still mark its place.
        if (text) h.update(text, strlen(text));
        return *this;
    }
    void Final(char out[APP_HEX_DIGEST_SIZE])
    {
        uint8 d[32];
        h.final(d);
        hex_encode(d, sizeof(d), out);
    }

private:
    hash h;
};

bool IsHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The key is seed, colon, session key. RC4 is symmetric, so the same call encrypts and decrypts.
void Rc4(const char* sessionKey, const char* seed, const uint8* in, uint8* out, size_t length)
{
    std::string key = std::string(seed ? seed : "") + ":" + (sessionKey ? sessionKey : "");
    Cipher c;
    c.Init(CHIPHER_RC4, reinterpret_cast<const uint8*>(key.data()), static_cast<int>(key.size()), true);
    if (length) c.Crypt(in, out, static_cast<int>(length));
}

// The password and the one accepted beside it (both empty: none).
std::string& AcceptedPassword()
{
    static std::string password;
    return password;
}

std::string& AcceptedAlso()
{
    static std::string also;
    return also;
}

void Wipe(std::string* text)
{
    // Overwritten first, because clear() alone only resets the length.
    std::fill(text->begin(), text->end(), 0);
    text->clear();
}

}  // namespace

void AppLoginAcceptAlso(const char* password, const char* also)
{
    // Wiped before the arguments are read, so these must not point into the stored pair. A null or
    // empty argument leaves no pair set.
    Wipe(&AcceptedPassword());
    Wipe(&AcceptedAlso());
    if (!password || !*password || !also || !*also) return;
    AcceptedPassword() = password;
    AcceptedAlso() = also;
}

const char* AppLoginAlsoAccepted(const char* password)
{
    const std::string& own = AcceptedPassword();
    if (!password || own.empty() || !AppDigestEqual(password, own.c_str())) return nullptr;
    // Points into the stored string, so it holds only until the next AppLoginAcceptAlso.
    return AcceptedAlso().c_str();
}

void AppLoginDigest(const char* app, const char* domain, const char* sip, const char* guid, const char* dn,
                    const char* info, const char* challenge, const char* password, char out[APP_HEX_DIGEST_SIZE])
{
    HexSha256 h;
    h.Add(app).Add(":").Add(domain).Add(":").Add(sip).Add(":").Add(guid).Add(":").Add(dn).Add(":");
    // Null info drops its colon too, whereas empty info keeps it and gives another digest.
    if (info) h.Add(info).Add(":");
    h.Add(challenge).Add(":").Add(password).Final(out);
}

void AppCheckLoginDigest(const char* app, const char* domain, const char* challenge, const char* password,
                         char out[APP_HEX_DIGEST_SIZE])
{
    // Four colons enclose empty sip, guid and dn, so this equals AppLoginDigest with those empty
    // and info null.
    HexSha256().Add(app).Add(":").Add(domain).Add("::::").Add(challenge).Add(":").Add(password).Final(out);
}

void AppSessionKey(const char* challenge, const char* password, char out[APP_HEX_DIGEST_SIZE])
{
    HexSha256().Add(APP_SESSION_KEY_TEXT).Add(challenge).Add(":").Add(password).Final(out);
}

bool AppDigestEqual(const char* a, const char* b)
{
    if (!a || !b) return false;
    size_t la = strlen(a), lb = strlen(b);
    if (la != lb) return false;
    unsigned char diff = 0;
    // Differences are gathered without an early exit, so the time does not tell where the first
    // mismatch is.
    for (size_t i = 0; i < la; i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool AppSessionEncrypt(const char* sessionKey, const char* seed, const char* plain, char* out, size_t outSize)
{
    size_t length = plain ? strlen(plain) : 0;
    // Two digits per byte plus the terminator: 5 characters need 11 bytes.
    if (!out || outSize < 2 * length + 1) return false;
    std::vector<uint8> cipher(length + 1);
    Rc4(sessionKey, seed, reinterpret_cast<const uint8*>(plain), cipher.data(), length);
    hex_encode(cipher.data(), static_cast<int>(length), out);
    return true;
}

bool AppSessionDecrypt(const char* sessionKey, const char* seed, const char* hex, char* out, size_t outSize)
{
    size_t digits = 0;
    if (hex)
        while (IsHex(hex[digits])) digits++;
    // An odd last digit is dropped: "a1b2c" gives 2 bytes and needs room for 3.
    size_t length = digits / 2;
    if (!out || outSize < length + 1) return false;
    std::vector<uint8> cipher(length + 1);
    if (length) hex_decode(hex, cipher.data(), static_cast<int>(length), 0);
    Rc4(sessionKey, seed, cipher.data(), reinterpret_cast<uint8*>(out), length);
    out[length] = 0;
    // True says only that the buffer sufficed; a wrong key is not noticed here.
    return true;
}

bool AppSessionHash(const char* sessionKey, const char* seed, const char* data, char* out, size_t outSize)
{
    if (!out || outSize < APP_HEX_DIGEST_SIZE) return false;
    HexSha256().Add(seed).Add(":").Add(sessionKey).Add(":").Add(data).Final(out);
    return true;
}
