// Decryption of the part of a push that the PBX encrypts: the caller or the
// message of the push, RC4 under a key of the push's salt, one separator
// byte and the user's push password. The cipher, key and format are what the
// PBX speaks; they carry no integrity check, so a changed ciphertext byte
// only changes the text it decrypts to.
//
// No shared state: every decryption has its own cipher object and JSON
// reader, so any thread may decrypt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/shell_json.h"

// The byte between the salt and the password in the key. The PBX puts the
// same byte there when it encrypts; changing it breaks every push.
constexpr uint8_t PUSH_KEY_SEPARATOR = ':';
// A "payloadData" text longer than this (UTF-8 bytes) is not read: a push
// carries a few hundred bytes, and the reader need not take more.
constexpr size_t PUSH_PAYLOAD_DATA_MAX = 16 * 1024;

// Where the platform log lines go (the log of the shell; tests collect them).
typedef std::function<void(const std::string& line)> PushLog;

// The RC4 stream of the shell. Each Crypt_ starts the keystream counters at
// zero again while the permutation carries over: a payload is decrypted in a
// single call on a new object.
class PushPayloadCipher {
public:
    static std::unique_ptr<PushPayloadCipher> Cipher() { return std::make_unique<PushPayloadCipher>(); }
    PushPayloadCipher();
    PushPayloadCipher(const PushPayloadCipher&) = delete;
    PushPayloadCipher& operator=(const PushPayloadCipher&) = delete;

    // The key schedule; kind and encrypt have no effect (callers pass 3 and
    // false). Key bytes past 256 are not used.
    void Init_(int kind, const uint8_t* key, size_t keyLen, bool encrypt);
    // XORs len bytes of in with the keystream into out (in == out allowed).
    void Crypt_(const uint8_t* in, uint8_t* out, size_t len);

    // The same operations as callable members, as the other shell classes
    // take them.
    std::function<void(int kind, const uint8_t* key, size_t keyLen, bool encrypt)> Init;
    std::function<void(const uint8_t* in, uint8_t* out, size_t len)> Crypt;

    bool encrypt = false;
    uint8_t dataS[256];
    uint8_t dataT[256];
    size_t keyLen = 0;
};

// Hexadecimal text as bytes, two digits a byte, high digit first; an odd
// last digit is not used. False when a character is no hexadecimal digit.
bool push_hex_bytes(std::u16string_view hex, std::vector<uint8_t>* out);

// The key: every salt character's low 8 bits, the separator, the password's
// bytes. Nothing when the password is not hexadecimal.
std::optional<std::vector<uint8_t>> push_payload_key(std::u16string_view salt, std::u16string_view password);

enum class PushDecrypt { OK, NO_PASSWORD, CANNOT_DECRYPT, FAILED_DECRYPT };

// Decrypts "data" under the salt and the password and reads the result as
// one JSON object into inner (its top object at inner->get_first(OBJECT,
// NONE)). A failure is logged with the prefix ("onMessageReceived" in the
// push handler, "decryptNotificationPayload" for notifications): "no
// password", "cannot decrypt payload" (password or data not hexadecimal, the
// result not UTF-8), "failed decrypt payload" (not a JSON object).
PushDecrypt push_payload_decrypt(std::u16string_view salt, const std::optional<std::u16string>& password,
                                 std::u16string_view data, const char* prefix, const PushLog& log, JsonIo* inner);

// The readable members of the outer payload, "payloadData" under "data" of
// the push's user info.
struct PushOuterPayload {
    std::optional<std::u16string> type, salt, data;
    // "badge" as written (a number or a text), when present.
    std::optional<std::u16string> badge;
};

enum class PushRead { OK, NO_PAYLOAD_DATA, NOT_JSON };

// Reads the outer payload of a user info document (top object userInfoTop).
// A "data" that is not an object or a "payloadData" that is not a text
// counts as missing ("no payload data"); a text over PUSH_PAYLOAD_DATA_MAX or
// not one JSON object is "payload data not json". Logged with the prefix.
PushRead push_payload_read(const JsonIo& userInfo, uint16_t userInfoTop, const char* prefix, const PushLog& log,
                           PushOuterPayload* out);

// decryptNotificationPayload:pushPassword: for a user info given as JSON
// text. A user info that has "callRef" (made by the shell itself) comes back
// unchanged; a "notification" push gives {"callRef": the inner "ref" or "",
// "msgLink": the inner "link" when not empty}; anything else gives nothing,
// logged with the prefix "decryptNotificationPayload".
std::optional<std::u16string> decryptNotificationPayload(std::u16string_view userInfo,
                                                         const std::optional<std::u16string>& pushPassword,
                                                         const PushLog& log);
