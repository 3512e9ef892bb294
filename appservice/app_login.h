// The login of the app websocket protocol and the session key it yields,
// shared by both ends (server sessions, the client and the API websocket
// client) so that they compute the same texts:
//
//   digest      = SHA-256 hex of app ":" domain ":" sip ":" guid ":" dn ":"
//                 [info ":"] challenge ":" password
//   session key = SHA-256 hex of APP_SESSION_KEY_TEXT challenge ":" password
//
// The session key then keys the Encrypt / Decrypt / Hash operations that
// apps use for values only the two ends may read.
#pragma once

#include <cstddef>

// The fixed text every session key starts with.
constexpr char APP_SESSION_KEY_TEXT[] = "ordalis-app-session-key1:";
static_assert(sizeof(APP_SESSION_KEY_TEXT) - 1 == 25, "the session key text is 25 characters");
static_assert(APP_SESSION_KEY_TEXT[24] == ':', "the session key text ends with a colon");

// 64 lower-case hex characters and a NUL.
constexpr size_t APP_HEX_DIGEST_SIZE = 65;

// Null texts contribute nothing before their colon; a null info leaves out
// the info part with its colon.
void AppLoginDigest(const char* app, const char* domain, const char* sip, const char* guid, const char* dn,
                    const char* info, const char* challenge, const char* password, char out[APP_HEX_DIGEST_SIZE]);
// The digest of "AppCheckLogin": app ":" domain "::::" challenge ":" password.
void AppCheckLoginDigest(const char* app, const char* domain, const char* challenge, const char* password,
                         char out[APP_HEX_DIGEST_SIZE]);
void AppSessionKey(const char* challenge, const char* password, char out[APP_HEX_DIGEST_SIZE]);

// A password that every login taking another one takes too: this run's
// browser credential wherever the service password is accepted (the
// sessions of every local service and the checks of "AppCheckLogin"). An
// empty password ends it. Loop thread.
void AppLoginAcceptAlso(const char* password, const char* also);
// What is accepted beside password; null when nothing is.
const char* AppLoginAlsoAccepted(const char* password);

// Whether two digests are equal, in time that does not depend on where they
// differ. Null never matches.
bool AppDigestEqual(const char* a, const char* b);

// RC4 keyed with seed ":" sessionKey over the plain text, written as hex.
// False (nothing written) when the output cannot hold 2 * length + 1 bytes.
bool AppSessionEncrypt(const char* sessionKey, const char* seed, const char* plain, char* out, size_t outSize);
// The reverse: hex (up to its first non-hex character) deciphered, then a
// NUL. False (nothing written) when the output cannot hold it.
bool AppSessionDecrypt(const char* sessionKey, const char* seed, const char* hex, char* out, size_t outSize);
// SHA-256 hex of seed ":" sessionKey ":" data (null seed or data: empty).
// False (nothing written) when the output holds less than 65 bytes.
bool AppSessionHash(const char* sessionKey, const char* seed, const char* data, char* out, size_t outSize);
