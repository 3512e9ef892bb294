/*
 * Implements the server side of HTTP digest authentication and recognises the program's own realm
 * in header text. A host manager keeps a tree of hosts, each host owns the nonces issued for it,
 * and each nonce lists the connection states using it without owning them. For a connection,
 * SetHost comes first, then ParseAuthorization looks up the nonce the client sent, Verify checks
 * the response, and GetNonce supplies a nonce for a challenge. Deleting a nonce detaches its
 * users, so purging can happen between requests. The realm functions at the end work on plain text
 * and share none of this state.
 */
#include "webserver/plugin/http_auth_digest.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "network/http_parser.h"
#include "network/http_status.h"
#include "runtime/debug.h"
#include "runtime/hash.h"
#include "runtime/identifiers.h"
#include "runtime/str.h"
#include "runtime/time_helpers.h"

namespace {

int64 NowSeconds() { return time_ms_now() / 1000; }

// 16 bytes of the CSPRNG as 32 lower-case hex digits: nonces and opaque
// values must not be guessable, and nothing else goes into them.
void RandomValue(char* out)
{
    uint8 bytes[HTTP_DIGEST_VALUE_LENGTH / 2];
    random_bytes(bytes, sizeof bytes);
    hex_encode(bytes, sizeof bytes, out);
}

// Writes 32 hex digits and a NUL, so out needs 33 bytes; ComputeResponse reads the result back as
// a C string.
void Md5Hex(const std::string& text, char* out)
{
    hash h;
    h.init(HASH_MD5);
    h.update(text.data(), text.size());
    uint8 digest[16];
    h.final(digest);
    hex_encode(digest, sizeof digest, out);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// "nc": 1 to 8 hex digits.
bool ParseNonceCount(const char* text, uint64* value)
{
    size_t n = strlen(text);
    // Eight digits at most keep the result within 32 bits, so Verify can store it as uint32
    // without loss. On false, *value is left untouched.
    if (n == 0 || n > 8) return false;
    uint64 v = 0;
    for (size_t i = 0; i < n; i++) {
        char c = text[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        // "0000001f" gives 1 * 16 + 15 = 31; leading zeros add nothing.
        v = v * 16 + static_cast<uint64>(d);
    }
    *value = v;
    return true;
}

// Compares without an early exit, so the time taken tells nothing about
// where a guessed response first differs.
bool ConstantTimeEqual(const char* a, const char* b, size_t length)
{
    uint8 diff = 0;
    for (size_t i = 0; i < length; i++) diff |= static_cast<uint8>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

// --- nonce ---

HTTPDigestNonce::HTTPDigestNonce() : nonceCount(0), lastUse(NowSeconds())
{
    RandomValue(value);
}

// Every user is detached before the nonce goes, so no connection keeps a dangling pointer.
// NonceDeleted has to take the user off this list each time, or the loop would not end.
HTTPDigestNonce::~HTTPDigestNonce()
{
    while (HTTPAuthDigest* user = users.front()) user->NonceDeleted(this);
}

// --- host ---

HTTPDigestHost::HTTPDigestHost(const char* hostText) : attached(0), host(string_dup(hostText ? hostText : ""))
{
    RandomValue(opaque);
}

// The host owns its nonces. The loop takes the front one until none is left, so it relies on a
// deleted nonce leaving the list.
HTTPDigestHost::~HTTPDigestHost()
{
    while (HTTPDigestNonce* n = nonces.front()) delete n;
    free(host);
}

// Key order for lookups by text. It must agree with the node overload below, which orders whole
// hosts, or hosts that were added would not be found. Both are case-sensitive.
int HTTPDigestHost::compare(const void* key) { return strcmp(static_cast<const char*>(key), host); }

int HTTPDigestHost::compare(btree* node) { return strcmp(static_cast<HTTPDigestHost*>(node)->host, host); }

// A linear search through this host's nonces only: a nonce issued for another host is not found
// here. Null gives null.
HTTPDigestNonce* HTTPDigestHost::FindNonce(const char* value)
{
    if (!value) return nullptr;
    for (HTTPDigestNonce* n = nonces.front(); n; n = n->goNext()) {
        if (strcmp(n->value, value) == 0) return n;
    }
    return nullptr;
}

void HTTPDigestHost::DropNoncesUnusedSince(int64 limit)
{
    for (HTTPDigestNonce* n = nonces.front(); n;) {
        // Read before the delete, since n is gone afterwards.
        HTTPDigestNonce* next = n->goNext();
        // A nonce that never verified a request still carries its creation time and so ages out
        // too. One whose lastUse equals the limit stays.
        if (n->lastUse < limit) delete n;
        n = next;
    }
}

// The new nonce belongs to the host; callers attach to it through UseNonce but do not delete it
// for themselves alone, since other connections may share it.
HTTPDigestNonce* HTTPDigestHost::NewNonce()
{
    HTTPDigestNonce* n = new HTTPDigestNonce();
    nonces.push_back(n);
    return n;
}

// --- host manager ---

HTTPDigestHostManager::HTTPDigestHostManager() : root(nullptr) {}

HTTPDigestHostManager::~HTTPDigestHostManager()
{
    while (root) {
        HTTPDigestHost* h = static_cast<HTTPDigestHost*>(root);
        // The host is unlinked while its text is still there for comparing, and root is updated,
        // before the delete.
        root = btree_get(root, h);
        delete h;
    }
}

HTTPDigestHost* HTTPDigestHostManager::FindHost(const char* host)
{
    if (!host || !root) return nullptr;
    return static_cast<HTTPDigestHost*>(btree_find(root, host));
}

// The manager takes ownership: its destructor and Purge delete the hosts in the tree.
void HTTPDigestHostManager::AddHost(HTTPDigestHost* host) { root = btree_put(root, host); }

void HTTPDigestHostManager::Purge() { Purge(NowSeconds()); }

void HTTPDigestHostManager::Purge(int64 now)
{
    // Hosts to delete are gathered first and removed after the walk, because the walk finds its
    // next host by the current one's text and needs both tree and host intact.
    istd::list<HTTPDigestHost> empty;
    for (btree* b = btree_find_next(root, nullptr); b;) {
        HTTPDigestHost* h = static_cast<HTTPDigestHost*>(b);
        // With a lifetime of 100 seconds and now at 1000, nonces last used before 900 are deleted,
        // even while a connection is attached; that connection then gets a new one from GetNonce.
        h->DropNoncesUnusedSince(now - HTTP_DIGEST_NONCE_LIFETIME);
        // A host still attached to a connection's digest state stays: that
        // state holds a pointer to it and asks it for its next nonce.
        if (!h->HasNonces() && !h->attached) empty.push_back(h);
        b = btree_find_next(root, h->GetHost());
    }
    while (HTTPDigestHost* h = empty.front()) {
        empty.remove(h);
        root = btree_get(root, h);
        delete h;
    }
}

// --- digest state of a connection ---

HTTPAuthDigest::HTTPAuthDigest()
    : host(nullptr), nonce(nullptr), credentials(false), authorization(nullptr), method(0), pluginUser(nullptr),
      pluginPassword(nullptr), parkedParser(nullptr), parkedData(nullptr), parkedLength(0)
{
    ClearCredentials();
}

HTTPAuthDigest::~HTTPAuthDigest()
{
    // Leaves the nonce's user list before the members go; SetHost then lowers the host's attached
    // count, which would otherwise keep Purge from ever dropping that host.
    UseNonce(nullptr);
    SetHost(nullptr);
    free(authorization);
    SetUserPassword(nullptr, nullptr);
}

// The field pointers point into the authorization copy, so they are cleared together with it.
// Host, nonce and the stored user and password are kept.
void HTTPAuthDigest::ClearCredentials()
{
    free(authorization);
    authorization = nullptr;
    credentials = false;
    username = realm = nonceValue = uri = qop = nc = cnonce = response = opaque = nullptr;
}

void HTTPAuthDigest::UseNonce(HTTPDigestNonce* n)
{
    if (n == nonce) return;
    // A state is in the list of one nonce at most, so it leaves the old list before joining the
    // new one. This also runs when there was no nonce yet.
    remove();
    nonce = n;
    if (n) n->users.push_back(this);
}

// Called by the dying nonce. The second branch covers a state that is in the nonce's list while
// pointing elsewhere: it must still leave the list for the destructor's loop to end.
void HTTPAuthDigest::NonceDeleted(HTTPDigestNonce* n)
{
    if (nonce == n) UseNonce(nullptr);
    else if (getList() == &n->users) remove();
}

void HTTPAuthDigest::SetHost(HTTPDigestHost* h)
{
    if (h == host) return;
    // The nonce belongs to the old host, so it is released before the switch. The attached counts
    // on both sides are what Purge goes by.
    UseNonce(nullptr);
    if (host) host->attached--;
    host = h;
    if (host) host->attached++;
}

const char* HTTPAuthDigest::GetOpaque() const { return host ? host->GetOpaque() : ""; }

// Stores copies of both texts, or neither when one is null. The old copies are freed first, so the
// arguments must not be the stored texts themselves.
void HTTPAuthDigest::SetUserPassword(const char* user, const char* password)
{
    free(pluginUser);
    free(pluginPassword);
    pluginUser = user && password ? string_dup(user) : nullptr;
    pluginPassword = user && password ? string_dup(password) : nullptr;
}

bool HTTPAuthDigest::ParseAuthorization(const HTTPLib::HTTPParser* request)
{
    HTTPLib::HTTPParser::HTTPFieldList* field = request ? request->FindField("Authorization") : nullptr;
    // When the field occurs several times, the last value counts.
    const char* value = field && field->count ? field->values[field->count - 1] : nullptr;
    return ParseAuthorization(value, request ? request->method : 0);
}

// Splits a private copy of the value in place. True means that all needed fields were present, not
// that they are right: an unknown nonce also gives true, and Verify then refuses.
bool HTTPAuthDigest::ParseAuthorization(const char* value, int requestMethod)
{
    ClearCredentials();
    if (!value) return false;
    authorization = string_dup(value);
    method = requestMethod;

    char* p = authorization;
    // The scheme must end after six letters, so "Digestive" is refused. The length test comes
    // first so that p[6] is at worst the NUL.
    if (strlen(p) < 6 || ascii_casecmp_n(p, "Digest", 6) != 0 || (p[6] && !IsBlank(p[6]))) return false;
    p += 6;
    while (IsBlank(*p)) p++;

    // Each round cuts one name=value pair by writing NULs into the copy. For nc=00000001, qop=auth
    // the first round leaves nc at "00000001" and p at "qop".
    while (char* eq = strchr(p, '=')) {
        char* name = p;
        char* nameEnd = eq;
        while (nameEnd > name && IsBlank(nameEnd[-1])) nameEnd--;
        *nameEnd = 0;
        char* v = eq + 1;
        while (IsBlank(*v)) v++;
        char* next;
        if (*v == '"') {
            v++;
            // A quoted value ends at the next quote, whatever precedes it, so commas inside stay
            // part of the value. Without a closing quote it runs to the end of the text.
            char* close = strchr(v, '"');
            if (close) {
                *close = 0;
                next = close + 1;
            }
            else {
                next = v + strlen(v);
            }
        }
        else {
            char* comma = strchr(v, ',');
            if (comma) {
                *comma = 0;
                next = comma + 1;
            }
            else {
                next = v + strlen(v);
            }
            char* end = v + strlen(v);
            while (end > v && IsBlank(end[-1])) *--end = 0;
            // Drops a quote left at the end of a value that had none at its start.
            if (end > v && end[-1] == '"') *--end = 0;
        }
        while (*next == ',' || IsBlank(*next)) next++;
        p = next;

        // Names are matched without regard to case, unknown ones are skipped, and a repeated name
        // takes its last value.
        if (ascii_casecmp(name, "username") == 0) username = v;
        else if (ascii_casecmp(name, "realm") == 0) realm = v;
        else if (ascii_casecmp(name, "nonce") == 0) nonceValue = v;
        else if (ascii_casecmp(name, "uri") == 0) uri = v;
        else if (ascii_casecmp(name, "qop") == 0) qop = v;
        else if (ascii_casecmp(name, "nc") == 0) nc = v;
        else if (ascii_casecmp(name, "cnonce") == 0) cnonce = v;
        else if (ascii_casecmp(name, "response") == 0) response = v;
        else if (ascii_casecmp(name, "opaque") == 0) opaque = v;
    }

    // opaque may be absent. Verify uses the other fields without null checks and relies on this
    // test through the credentials flag.
    if (!username || !realm || !nonceValue || !nc || !cnonce || !qop || !uri || !response) return false;
    HTTPDigestNonce* found = host ? host->FindNonce(nonceValue) : nullptr;
    UseNonce(found);
    // The stored user and password go with the nonce they were accepted under, so an unknown nonce
    // drops them.
    if (!found) SetUserPassword(nullptr, nullptr);
    credentials = true;
    return true;
}

// Gives the attached nonce, or attaches a new one from the host. Stale is set only in the second
// case, when the client did send a nonce but it is no longer held; a client without credentials
// gets false.
void HTTPAuthDigest::GetNonce(const char** value, bool* stale)
{
    if (nonce) {
        *value = nonce->value;
        *stale = false;
        return;
    }
    ASSERT(host, "HTTPAuthDigest::GetNonce() without a host");
    *stale = nonceValue && *nonceValue;
    UseNonce(host->NewNonce());
    *value = nonce->value;
}

// The nonce count goes in as the text the client sent, because its leading zeros are part of what
// is hashed: "00000001" and "1" give different responses.
void HTTPAuthDigest::ComputeResponse(const char* user, const char* realmText, const char* password,
                                     const char* methodName, const char* uriText, const char* nonceText,
                                     const char* ncText, const char* cnonceText, const char* qopText, char* out)
{
    char ha1[33], ha2[33];
    Md5Hex(std::string(user) + ":" + realmText + ":" + password, ha1);
    Md5Hex(std::string(methodName) + ":" + uriText, ha2);
    Md5Hex(std::string(ha1) + ":" + nonceText + ":" + ncText + ":" + cnonceText + ":" + qopText + ":" + ha2, out);
}

bool HTTPAuthDigest::Verify(const char* user, const char* password, const char* requestTarget, const char* ownRealm)
{
    if (!credentials || !nonce || !host || !user || !password || !requestTarget || !ownRealm) return false;

    uint64 count;
    // The count must be exactly one above the last accepted: a new nonce holds 0, so the first
    // request needs nc=00000001. Widening before the addition keeps a count of 0xFFFFFFFF from
    // wrapping to 0.
    if (!ParseNonceCount(nc, &count) || count != static_cast<uint64>(nonce->nonceCount) + 1) {
        // A replayed or skipped count: the nonce is burnt, and the next
        // challenge tells the client so with stale=TRUE.
        delete nonce;
        return false;
    }

    // The credentials must be made for this server and this request, not
    // for another realm or another resource.
    bool ok = strcmp(realm, ownRealm) == 0 && strcmp(uri, requestTarget) == 0;
    if (ok) {
        char expected[33];
        // method is the one ParseAuthorization stored, so the header must have been parsed for
        // this same request.
        ComputeResponse(user, ownRealm, password, HTTPMethodText(method), requestTarget, nonce->value, nc, cnonce, qop,
                        expected);
        // The length is tested first so that the comparison stays within response.
        ok = strlen(response) == HTTP_DIGEST_VALUE_LENGTH &&
             ConstantTimeEqual(expected, response, HTTP_DIGEST_VALUE_LENGTH);
    }
    if (!ok) {
        // A wrong response keeps the nonce and its count, so the client can try again with the
        // same nc; only the stored user and password are dropped.
        SetUserPassword(nullptr, nullptr);
        return false;
    }
    // The count and time advance only on success, so each accepted request prolongs the nonce's
    // life.
    nonce->nonceCount = static_cast<uint32>(count);
    nonce->lastUse = NowSeconds();
    return true;
}

// Keeps the pointers without copying, so parser and data must stay valid until TakeParkedRequest.
// Parking again replaces the earlier request.
void HTTPAuthDigest::ParkRequest(HTTPLib::HTTPParser* parser, const void* data, size_t length)
{
    parkedParser = parser;
    parkedData = data;
    parkedLength = length;
}

HTTPLib::HTTPParser* HTTPAuthDigest::TakeParkedRequest(const void** data, size_t* length)
{
    HTTPLib::HTTPParser* parser = parkedParser;
    *data = parkedData;
    *length = parkedLength;
    // Cleared so that a second call returns null and the request is handed out once.
    parkedParser = nullptr;
    parkedData = nullptr;
    parkedLength = 0;
    return parser;
}

// Ignores blanks around the text and letter case. The realm may stand alone or be followed by a
// blank and more words, but not by further letters.
bool IsOwnRealm(const char* realm, size_t length)
{
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t begin = 0, end = length;
    while (begin < end && blank(realm[begin])) begin++;
    while (end > begin && blank(realm[end - 1])) end--;
    const size_t n = strlen(HTTP_DIGEST_REALM);
    if (end - begin < n || ascii_casecmp_n(realm + begin, HTTP_DIGEST_REALM, (int)n)) return false;
    return end - begin == n || blank(realm[begin + n]);
}

namespace {

// Whether some "realm" in value, however its quotes are read, is followed
// by = and the program's realm: its words may open a value a reader takes
// as quoted or not, and a browser's reader of a challenge differs from
// another's where a quote stands inside a value. Quotes and backslashes
// between them count for nothing; the realm's name must end there (not
// "Velmoras").
bool RealmWordsAnywhere(const char* value, size_t length)
{
    const size_t n = strlen(HTTP_DIGEST_REALM);
    auto skipped = [](char c) { return c == ' ' || c == '\t' || c == '"' || c == '\\'; };
    // Adding on the left side keeps values shorter than 5 bytes from underflowing the unsigned
    // length.
    for (size_t i = 0; i + 5 <= length; i++) {
        if (ascii_casecmp_n(value + i, "realm", 5)) continue;
        size_t at = i + 5;
        while (at < length && skipped(value[at])) at++;
        if (at >= length || value[at] != '=') continue;
        at++;
        size_t matched = 0;
        for (; at < length && matched < n; at++) {
            const bool mark = value[at] == '"' || value[at] == '\\';
            // Blanks are skipped only before the realm's first letter; after that they must match
            // the realm's own text, while quotes and backslashes are passed over anywhere.
            if (mark || (matched == 0 && skipped(value[at]))) continue;
            if (ascii_casecmp_n(value + at, HTTP_DIGEST_REALM + matched, 1)) break;
            matched++;
        }
        if (matched < n) continue;
        while (at < length && (value[at] == '"' || value[at] == '\\')) at++;
        // A letter or digit here means a longer name, so the search goes on with the next "realm".
        if (at >= length || !isalnum((unsigned char)value[at])) return true;
    }
    return false;
}

}  // namespace

// Either reading is enough for true: the loose word search first, then a parse into parameters
// that resolves escapes and compares the whole value.
bool NamesOwnRealm(const char* value, size_t length)
{
    if (RealmWordsAnywhere(value, length)) return true;
    // Read as a browser reads a challenge: a scheme, then parameters
    // name=value apart by commas, a value quoted (its backslashes
    // escaping the next character) or running to the next comma. Every
    // realm parameter counts, whichever one the browser would take.
    auto blank = [&](size_t at) { return value[at] == ' ' || value[at] == '\t'; };
    size_t i = 0;
    while (i < length) {
        while (i < length && (blank(i) || value[i] == ',')) i++;
        const size_t name = i;
        while (i < length && !blank(i) && value[i] != ',' && value[i] != '=') i++;
        const size_t nameEnd = i;
        // Looks past blanks without moving i. In Digest realm="x" the word Digest is followed by r
        // rather than =, so it is taken as a scheme and realm is read next.
        size_t at = i;
        while (at < length && blank(at)) at++;
        if (at >= length || value[at] != '=') {
            // A scheme, or a word of credentials.
            if (i == name) i++;
            continue;
        }
        i = at + 1;
        while (i < length && blank(i)) i++;
        std::string text;
        if (i < length && value[i] == '"') {
            for (i++; i < length && value[i] != '"'; i++) {
                // The character after a backslash is taken as it is, so an escaped quote does not
                // end the value: "a\"b" is read as a"b.
                if (value[i] == '\\' && i + 1 < length) i++;
                text += value[i];
            }
            // Steps over the closing quote. Without one, i passes length, which ends the outer
            // loop.
            i++;
        }
        else {
            const size_t from = i;
            while (i < length && value[i] != ',') i++;
            text.assign(value + from, i - from);
        }
        // The name must be exactly these five letters, in either case; other parameters are read
        // only to find where they end.
        if (nameEnd - name == 5 && !ascii_casecmp_n(value + name, "realm", 5) && IsOwnRealm(text.data(), text.size()))
            return true;
    }
    return false;
}
