// What the HTTP client computes to answer a server's 401 challenge: which of
// the offered schemes it takes, the Basic credentials line and the Digest
// state of one connection (the last challenge and the nonce count).
#pragma once

#include <string>

// Scheme bits: what a server offers, and what IHTTPClient::Connect allows.
constexpr unsigned HTTP_AUTH_NTLM = 1;
constexpr unsigned HTTP_AUTH_DIGEST = 2;
constexpr unsigned HTTP_AUTH_BASIC = 4;

class HTTPClientAuth {
public:
    HTTPClientAuth() { Clear(); }

    // The scheme one WWW-Authenticate value offers, by its first word
    // compared ignoring case; 0 for others.
    static unsigned OfferedScheme(const char* value);
    // The first scheme both offered and allowed, in the order NTLM, Digest,
    // Basic; 0 when none is.
    static unsigned ChooseScheme(unsigned offered, unsigned allowed);
    // "Basic <base64 of user:password>"; the pair is cut to 1023 characters.
    static std::string BasicAuthorization(const char* user, const char* password);

    // Reads a "Digest ..." value (scheme ignoring case); its values replace
    // the ones of a previous challenge. False when value is no Digest
    // challenge or carries no nonce.
    bool ReadDigestChallenge(const char* value);
    bool HaveDigestChallenge() const { return haveChallenge; }
    // The Authorization value of the next request under the last challenge;
    // counts the nonce count up. cnonce null: a fresh random one.
    std::string DigestAuthorization(const char* user, const char* password, const char* method, const char* uri,
                                    const char* cnonce = nullptr);
    void Clear();

    std::string realm;
    std::string nonce;
    std::string algorithm;
    std::string opaque;
    std::string qop;
    bool hasOpaque;
    bool hasQop;
    unsigned nonceCount;

private:
    bool haveChallenge;
};
