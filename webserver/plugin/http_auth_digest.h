// Server-side HTTP Digest authentication (RFC 2617: MD5, qop "auth").
//
// Nonces are issued and tracked per Host value: the server's
// HTTPDigestHostManager holds one HTTPDigestHost per host, each with its
// opaque value and its nonces. A nonce's count must grow by exactly one per
// request; a nonce is dropped by a purge once it has not been used for
// 120 s. Each HTTP connection keeps one HTTPAuthDigest: the parsed
// credentials of its current request and the nonce they use, so that a
// client that keeps its connection goes on with the same nonce.
#pragma once

#include <cstddef>

#include "runtime/btree.h"
#include "runtime/int_types.h"
#include "runtime/istd_list.h"

namespace HTTPLib {
class HTTPParser;
}

class HTTPAuthDigest;

// The realm of the server's own challenges.
constexpr const char* HTTP_DIGEST_REALM = "Velmora";
// Whether realm is one of this program's own: the server's realm, alone or
// with more words after it (the realms the program's services make from
// it), in any letter case and with blanks around it. A browser answers a
// challenge in a realm it holds a login for by itself.
bool IsOwnRealm(const char* realm, size_t length);
// Whether the value of a WWW-Authenticate, Proxy-Authenticate or
// Authorization field names one of the program's own realms in any realm
// parameter it holds (quoted, with escapes, or not).
bool NamesOwnRealm(const char* value, size_t length);
// A nonce not used for longer than this is dropped by the next purge.
constexpr int64 HTTP_DIGEST_NONCE_LIFETIME = 120;        // seconds
// How often the owner of the manager calls Purge.
constexpr unsigned HTTP_DIGEST_PURGE_INTERVAL = 120000;  // ms
// Nonce and opaque values: 32 lower-case hex digits.
constexpr size_t HTTP_DIGEST_VALUE_LENGTH = 32;

class HTTPDigestNonce : public istd::listElement<HTTPDigestNonce> {
public:
    HTTPDigestNonce();
    // Every digest state that uses the nonce forgets it.
    ~HTTPDigestNonce() override;

    char value[HTTP_DIGEST_VALUE_LENGTH + 1];
    uint32 nonceCount;   // the last accepted "nc"
    int64 lastUse;       // seconds since 1970
    istd::list<HTTPAuthDigest> users;
};

class HTTPDigestHost : public btree, public istd::listElement<HTTPDigestHost> {
public:
    explicit HTTPDigestHost(const char* host);
    // Deletes the host's nonces.
    ~HTTPDigestHost() override;

    // key: a host text.
    int compare(const void* key) override;
    int compare(btree* node) override;

    HTTPDigestNonce* FindNonce(const char* value);
    HTTPDigestNonce* NewNonce();
    // Deletes the nonces last used before limit (seconds since 1970).
    void DropNoncesUnusedSince(int64 limit);
    const char* GetHost() const { return host; }
    const char* GetOpaque() const { return opaque; }
    bool HasNonces() const { return !nonces.empty(); }
    // Digest states that hold this host; a purge keeps such a host.
    uint32 attached;

private:
    char* host;
    char opaque[HTTP_DIGEST_VALUE_LENGTH + 1];
    istd::list<HTTPDigestNonce> nonces;
};

class HTTPDigestHostManager {
public:
    HTTPDigestHostManager();
    // Deletes every host.
    virtual ~HTTPDigestHostManager();
    HTTPDigestHostManager(const HTTPDigestHostManager&) = delete;
    HTTPDigestHostManager& operator=(const HTTPDigestHostManager&) = delete;

    // Null for a null text or an unknown host.
    HTTPDigestHost* FindHost(const char* host);
    // The manager owns the host from now on.
    void AddHost(HTTPDigestHost* host);
    // Drops nonces not used for more than HTTP_DIGEST_NONCE_LIFETIME
    // seconds, then the hosts left without nonces.
    void Purge();
    void Purge(int64 nowSeconds);

private:
    btree* root;
};

class HTTPAuthDigest : public istd::listElement<HTTPAuthDigest> {
public:
    HTTPAuthDigest();
    ~HTTPAuthDigest() override;
    HTTPAuthDigest(const HTTPAuthDigest&) = delete;
    HTTPAuthDigest& operator=(const HTTPAuthDigest&) = delete;

    // A different host drops the current nonce (it belongs to the old one).
    void SetHost(HTTPDigestHost* host);
    HTTPDigestHost* GetHost() const { return host; }

    // Reads the request's "Authorization" field. True when it holds Digest
    // credentials with username, realm, nonce, uri, qop, nc, cnonce and
    // response; the nonce becomes current when the host holds it.
    bool ParseAuthorization(const HTTPLib::HTTPParser* request);
    // The same for an Authorization value and the request's method number
    // (HTTPMethod), as the plugin side has them.
    bool ParseAuthorization(const char* authorization, int method);

    // The nonce for a challenge: the current one (stale false), or a new one
    // that becomes current; stale is then true when the request carried a
    // nonce that was not accepted. A host must be set.
    void GetNonce(const char** nonce, bool* stale);
    // The host's opaque value.
    const char* GetOpaque() const;

    // Copies both, or clears both for null.
    void SetUserPassword(const char* user, const char* password);
    const char* GetUser() const { return pluginUser; }
    const char* GetPassword() const { return pluginPassword; }
    // The user name the credentials name (null without credentials).
    const char* GetUserName() const { return username; }
    // The realm the parsed credentials were made for.
    const char* GetCredentialsRealm() const { return realm; }

    // Checks the parsed credentials against the user and password, the
    // server's realm and the request target as the server received it. The
    // nonce count must be the last accepted one plus one: otherwise the
    // nonce is deleted (a replay), and the next challenge is stale.
    bool Verify(const char* user, const char* password, const char* requestTarget,
                const char* realm = HTTP_DIGEST_REALM);

    // A request parked while the plugin is asked for a password; not owned.
    void ParkRequest(HTTPLib::HTTPParser* parser, const void* data, size_t length);
    bool HasParkedRequest() const { return parkedParser != nullptr; }
    // Returns the parked request and forgets it.
    HTTPLib::HTTPParser* TakeParkedRequest(const void** data, size_t* length);

    // Called by a nonce that is deleted while this uses it.
    void NonceDeleted(HTTPDigestNonce* nonce);

    // The request digest of RFC 2617 with qop: 32 lower-case hex digits and a
    // NUL into out (33 bytes).
    static void ComputeResponse(const char* user, const char* realm, const char* password, const char* method,
                                const char* uri, const char* nonce, const char* nc, const char* cnonce,
                                const char* qop, char* out);

private:
    void ClearCredentials();
    void UseNonce(HTTPDigestNonce* nonce);

    HTTPDigestHost* host;
    HTTPDigestNonce* nonce;
    bool credentials;
    char* authorization;     // the copied Authorization value; the fields point into it
    int method;
    char* pluginUser;
    char* pluginPassword;
    const char* username;
    const char* realm;
    const char* nonceValue;
    const char* uri;
    const char* qop;
    const char* nc;
    const char* cnonce;
    const char* response;
    const char* opaque;
    HTTPLib::HTTPParser* parkedParser;
    const void* parkedData;
    size_t parkedLength;
};
