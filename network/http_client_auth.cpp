/*
 * Turns the text of a WWW-Authenticate value into a scheme choice and into the Authorization value
 * that answers it. OfferedScheme and ChooseScheme work on bits, so a caller can combine the offers
 * of several header values before choosing. Basic needs no state, while Digest keeps the last
 * challenge in the object: ReadDigestChallenge has to succeed before DigestAuthorization has a
 * realm and nonce to work with. Each Digest answer raises the nonce count, which restarts only
 * when a challenge brings a different nonce.
 */
#include "network/http_client_auth.h"

#include <cstdio>
#include <cstring>

#include "runtime/encoders.h"
#include "runtime/hash.h"
#include "runtime/identifiers.h"
#include "runtime/str.h"

namespace {

constexpr size_t BASIC_PAIR_MAX = 1023;

// The character after the word must end it, so "Basic realm=x" matches "Basic" but "Basically"
// does not. Reading value[n] stays in bounds because n matching characters leave at least the
// terminator there.
bool StartsWithWord(const char* value, const char* word)
{
    size_t n = strlen(word);
    if (ascii_casecmp_n(value, word, int(n)) != 0) return false;
    char next = value[n];
    return next == 0 || next == ' ' || next == '\t' || next == ',';
}

std::string Md5Hex(const std::string& text)
{
    hash h;
    h.init(HASH_MD5);
    h.update(text.data(), text.size());
    uint8 digest[16];
    h.final(digest);
    char hex[33];
    // Each snprintf writes two digits and a terminator that the next one overwrites; the last
    // terminator lands at index 32, the end of hex.
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 32);
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == ',';
}

}

unsigned HTTPClientAuth::OfferedScheme(const char* value)
{
    if (!value) return 0;
    while (*value == ' ' || *value == '\t') value++;
    if (StartsWithWord(value, "NTLM")) return HTTP_AUTH_NTLM;
    if (StartsWithWord(value, "Digest")) return HTTP_AUTH_DIGEST;
    if (StartsWithWord(value, "Basic")) return HTTP_AUTH_BASIC;
    return 0;
}

unsigned HTTPClientAuth::ChooseScheme(unsigned offered, unsigned allowed)
{
    // With offered 6 (Digest and Basic) and allowed 5 (NTLM and Basic) only bit 4 is left, so
    // Basic is taken.
    unsigned both = offered & allowed;
    if (both & HTTP_AUTH_NTLM) return HTTP_AUTH_NTLM;
    if (both & HTTP_AUTH_DIGEST) return HTTP_AUTH_DIGEST;
    if (both & HTTP_AUTH_BASIC) return HTTP_AUTH_BASIC;
    return 0;
}

std::string HTTPClientAuth::BasicAuthorization(const char* user, const char* password)
{
    std::string pair = std::string(user ? user : "") + ":" + (password ? password : "");
    if (pair.size() > BASIC_PAIR_MAX) pair.resize(BASIC_PAIR_MAX);
    // Base64 makes 4 characters of every started group of 3 bytes, plus one spare: 4 bytes need 8
    // + 1, the longest pair of 1023 bytes 1364 + 1. The returned length then trims the string.
    std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
    int n = base64_encode(pair.data(), &encoded[0], int(pair.size()));
    encoded.resize(size_t(n));
    return "Basic " + encoded;
}

void HTTPClientAuth::Clear()
{
    realm.clear();
    nonce.clear();
    algorithm.clear();
    opaque.clear();
    qop.clear();
    hasOpaque = false;
    hasQop = false;
    nonceCount = 0;
    haveChallenge = false;
}

bool HTTPClientAuth::ReadDigestChallenge(const char* value)
{
    if (OfferedScheme(value) != HTTP_AUTH_DIGEST) return false;
    while (*value == ' ' || *value == '\t') value++;
    const char* p = value + 6;

    // The values are collected in locals first, so a challenge that turns out to have no nonce
    // leaves the previous one untouched.
    std::string newRealm, newNonce, newAlgorithm, newOpaque, newQop;
    bool newHasOpaque = false, newHasQop = false, sawNonce = false;
    // Each pass takes one name with an optional value and consumes at least one character, so the
    // loop ends on malformed text too. A name without '=' gets an empty value, unknown names are
    // dropped, and of a repeated name the last value wins.
    for (;;) {
        while (IsBlank(*p)) p++;
        if (!*p) break;
        const char* nameStart = p;
        while (*p && *p != '=' && !IsBlank(*p)) p++;
        std::string name(nameStart, size_t(p - nameStart));
        while (*p == ' ' || *p == '\t') p++;
        std::string val;
        if (*p == '=') {
            p++;
            while (*p == ' ' || *p == '\t') p++;
            if (*p == '"') {
                p++;
                while (*p && *p != '"') {
                    // A quoted string may escape any character.
                    if (*p == '\\' && p[1]) p++;
                    val += *p++;
                }
                if (*p == '"') p++;
            }
            else {
                // An unquoted value runs to the next comma; blanks inside it are kept and only
                // trailing ones are cut.
                const char* start = p;
                while (*p && *p != ',') p++;
                const char* end = p;
                while (end > start && (end[-1] == ' ' || end[-1] == '\t')) end--;
                val.assign(start, size_t(end - start));
            }
        }
        if (ascii_casecmp(name.c_str(), "realm") == 0) {
            newRealm = val;
        }
        else if (ascii_casecmp(name.c_str(), "nonce") == 0) {
            newNonce = val;
            sawNonce = true;
        }
        else if (ascii_casecmp(name.c_str(), "qop") == 0) {
            newQop = val;
            newHasQop = true;
        }
        else if (ascii_casecmp(name.c_str(), "opaque") == 0) {
            newOpaque = val;
            newHasOpaque = true;
        }
        else if (ascii_casecmp(name.c_str(), "algorithm") == 0) {
            newAlgorithm = val;
        }
    }
    if (!sawNonce) return false;
    // A new nonce starts its own count.
    if (newNonce != nonce) nonceCount = 0;
    realm = newRealm;
    nonce = newNonce;
    algorithm = newAlgorithm;
    opaque = newOpaque;
    qop = newQop;
    hasOpaque = newHasOpaque;
    hasQop = newHasQop;
    haveChallenge = true;
    return true;
}

std::string HTTPClientAuth::DigestAuthorization(const char* user, const char* password, const char* method,
                                                const char* uri, const char* cnonce)
{
    // Counting comes before formatting, so the first answer to a new nonce carries nc=00000001.
    nonceCount++;
    char nc[16];
    snprintf(nc, sizeof(nc), "%08x", nonceCount);
    char ownCnonce[24];
    if (!cnonce) {
        snprintf(ownCnonce, sizeof(ownCnonce), "%08x%08x", unsigned(random_number()), unsigned(random_number()));
        cnonce = ownCnonce;
    }
    std::string u = user ? user : "";
    std::string ha1 = Md5Hex(u + ":" + realm + ":" + (password ? password : ""));
    // The session variant mixes nonce and cnonce into the first hash, so the cnonce sent below
    // must be the very one used here.
    if (ascii_casecmp(algorithm.c_str(), "MD5-sess") == 0) ha1 = Md5Hex(ha1 + ":" + nonce + ":" + cnonce);
    std::string ha2 = Md5Hex(std::string(method) + ":" + uri);
    // An empty qop counts as none: the response then uses the short form without count and cnonce,
    // and the qop and nc parameters are left out to match.
    bool withQop = hasQop && !qop.empty();
    std::string response =
        withQop ? Md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2) : Md5Hex(ha1 + ":" + nonce + ":" + ha2);

    std::string out = "Digest username=\"" + u + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri +
                      "\"";
    // Without an algorithm in the challenge MD5 is meant; an empty parameter
    // would only make servers refuse the answer.
    if (!algorithm.empty()) out += ", algorithm=" + algorithm;
    out += ", cnonce=\"" + std::string(cnonce) + "\", response=\"" + response + "\"";
    if (hasOpaque) out += ", opaque=\"" + opaque + "\"";
    if (withQop) out += ", qop=auth, nc=" + std::string(nc);
    return out;
}
