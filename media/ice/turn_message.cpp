/*
 * Builds the client's Allocate, Refresh and ChannelBind requests and checks the server's answers
 * to them. Each writer lays fixed attributes into a zeroed buffer and lets writeCredentials finish
 * the message, which must come last because its integrity value covers what stands before it. The
 * three readers pass through readTurn, which matches type and transaction, walks the attributes
 * and hands results out only once the message is accepted. Realm and nonce link the two
 * directions: an answer stores them in the caller's texts, and the next request sends them back
 * and derives its key from the realm. No state is kept here between calls.
 */
#include "media/ice/turn_message.h"

#include <cstdlib>
#include <cstring>

#include "media/ice/stun_attributes.h"
#include "runtime/hash.h"

using namespace IceStun;

namespace {

unsigned textLength(const char* s)
{
    return s ? unsigned(strlen(s)) : 0;
}

// Attributes take whole 32-bit words in the message: 5 becomes 8, 8 stays 8.
unsigned padded(unsigned n)
{
    return (n + 3) & ~3u;
}

// The limit is exact for the largest Allocate request: a header of 20, 40 for its five optional
// and fixed attributes, 12 for the headers of the three texts and 24 for MESSAGE-INTEGRITY make
// 96, and 96 + 928 = 1024. A new attribute in a writer therefore needs a lower
// TURN_MAX_CREDENTIALS or a larger buffer.
bool credentialsFit(const char* user, const char* realm, const char* nonce)
{
    return padded(textLength(user)) + padded(textLength(realm)) + padded(textLength(nonce)) <= TURN_MAX_CREDENTIALS;
}

uint8* newMessage(uint16 type, const uint8* transaction)
{
    uint8* m = new uint8[TURN_MESSAGE_BUFFER];
    // Zeroing keeps padding and reserved bytes from carrying old heap contents to the server.
    memset(m, 0, TURN_MESSAGE_BUFFER);
    put16(m, type);
    // The field copied here is the magic cookie together with the transaction ID, all that follows
    // type and length in the header.
    memcpy(m + 4, transaction, TRANSACTION);
    return m;
}

unsigned putLifetime(uint8* m, unsigned pos, uint32 lifetime)
{
    uint8 v[4];
    put32(v, lifetime);
    return putAttribute(m, pos, TURN_ATTR_LIFETIME, v, 4);
}

// Same form as the error value in readTurn, so the two compare directly: 438 gives 4 * 256 + 38 =
// 1062. Being constexpr, it can serve as a case label.
constexpr unsigned code(unsigned c)
{
    return (c / 100) * 256 + c % 100;
}

// What the Allocate reader takes beyond the common attributes.
struct AllocateOuts {
    IPaddr relayed, mapped, alternate;
    uint16 relayedPort, mappedPort, alternatePort;
    uint8 token[8];
};

// Replaces an owned text.
void store(char** out, const uint8* value, unsigned length)
{
    // The attribute value has no terminator, hence the extra byte.
    char* s = static_cast<char*>(malloc(length + 1));
    memcpy(s, value, length);
    s[length] = 0;
    free(*out);
    *out = s;
}

// Shared reader. True means the answer belongs to the request and was accepted, not that the
// request succeeded: callers must look at TURN_RES_ERROR in the flags. On false the caller's
// realm, nonce, flags, error code and lifetime are unchanged. A null alloc makes it ignore the
// attributes that only Allocate uses.
bool readTurn(const uint8* m, unsigned length, const char* user, const char* password, const uint8* transaction,
              uint16 successType, uint16 errorType, unsigned transactionLength, char** realm, char** nonce,
              uint32* flagsOut, unsigned* errorCode, uint32* lifetimeOut, AllocateOuts* alloc)
{
    // The length field must account for the received bytes exactly, so a truncated message or one
    // with trailing bytes is refused. The size test comes first because get16 reads inside the
    // header.
    if (!m || length < HEADER || get16(m + 2) + HEADER != length) return false;
    uint16 type = get16(m);
    if (type != successType && type != errorType) return false;
    // ChannelBind compares two bytes less, since its request replaced the end of the field with
    // the channel number.
    if (memcmp(m + 4, transaction, transactionLength) != 0) return false;

    uint32 flags = type == errorType ? TURN_RES_ERROR : 0;
    unsigned errorValue = 0;
    uint32 lifetime = 0;
    const uint8* realmValue = nullptr;
    const uint8* nonceValue = nullptr;
    unsigned realmLength = 0, nonceLength = 0;
    bool integrityOk = false;

    unsigned pos = HEADER;
    Attribute a;
    while (!integrityOk) {
        int r = nextAttribute(m, length, &pos, &a);
        if (r < 0) return false;
        if (r == 0) break;
        switch (a.type) {
        case ATTR_ERROR_CODE:
            if (a.length >= 8) {
                // The class sits in the low three bits of the third byte and the number in the
                // fourth: 4 and 1 give 0x401, which is code(401).
                errorValue = unsigned((a.value[2] & 0x07) << 8) | a.value[3];
                flags |= TURN_RES_ERROR_CODE;
            }
            break;
        case TURN_ATTR_REALM:
        case TURN_ATTR_NONCE:
            if (a.length < 4) break;
            // Longer than the RFC allows: a server that sends it is not
            // followed, and the text could not be sent back anyway.
            if (a.length > TURN_MAX_REALM_NONCE) return false;
            if (a.type == TURN_ATTR_REALM) {
                // Only a pointer into the message for now. Storing waits until the whole message
                // has passed, so a refused answer cannot replace a working realm or nonce.
                realmValue = a.value;
                realmLength = a.length;
                flags |= TURN_RES_REALM;
            }
            else {
                nonceValue = a.value;
                nonceLength = a.length;
                flags |= TURN_RES_NONCE;
            }
            break;
        case TURN_ATTR_LIFETIME:
            if (a.length == 4) {
                lifetime = get32(a.value);
                flags |= TURN_RES_LIFETIME;
            }
            break;
        case TURN_ATTR_XOR_RELAYED_ADDRESS:
            // The transaction field is passed along because an IPv6 address is XORed with the
            // cookie and the transaction ID.
            if (alloc && getXorAddress(a.value, a.length, m + 4, &alloc->relayed, &alloc->relayedPort))
                flags |= TURN_RES_RELAYED;
            break;
        case ATTR_XOR_MAPPED_ADDRESS:
            if (alloc && getXorAddress(a.value, a.length, m + 4, &alloc->mapped, &alloc->mappedPort))
                flags |= TURN_RES_MAPPED;
            break;
        case TURN_ATTR_RESERVATION_TOKEN:
            if (alloc && a.length == 8) {
                memcpy(alloc->token, a.value, 8);
                flags |= TURN_RES_RESERVATION_TOKEN;
            }
            break;
        case TURN_ATTR_ALTERNATE_SERVER:
            if (alloc && getPlainAddress(a.value, a.length, &alloc->alternate, &alloc->alternatePort))
                flags |= TURN_RES_ALTERNATE;
            break;
        case ATTR_MESSAGE_INTEGRITY: {
            // With another length the attribute counts as absent, and a success that needed it is
            // then refused below.
            if (a.length != 20) break;
            // The realm known at this point: this message's when it came
            // first, else the one from earlier answers.
            char realmText[TURN_MAX_REALM_NONCE + 1];
            const char* keyRealm = *realm;
            if (realmValue) {
                // Fits with its terminator, as longer realms were refused when the attribute was
                // read.
                memcpy(realmText, realmValue, realmLength);
                realmText[realmLength] = 0;
                keyRealm = realmText;
            }
            uint8 key[16];
            longTermKey(user, keyRealm, password, key);
            // A mismatch refuses error responses as well as successes.
            if (!checkIntegrity(m, a.pos, key, 16)) return false;
            // Nothing after MESSAGE-INTEGRITY is covered by it (RFC 5389
            // section 15.4), so reading ends here.
            integrityOk = true;
            break;
        }
        default:
            break;
        }
    }
    // Errors may come without MESSAGE-INTEGRITY: a 401 answers a request that had no usable
    // credentials, and it brings the realm and nonce for the next attempt.
    if (type == successType) {
        // A success to a request with credentials proves itself; an
        // allocation without a relayed address is no allocation.
        if (password && !integrityOk) return false;
        if (alloc && !(flags & TURN_RES_RELAYED)) return false;
    }
    // Must stay after the loop: until then the key may be computed from the old text, which store
    // frees.
    if (realmValue) store(realm, realmValue, realmLength);
    if (nonceValue) store(nonce, nonceValue, nonceLength);
    *flagsOut = flags;
    *errorCode = errorValue;
    // Without a LIFETIME attribute the caller's value stays as it was.
    if (lifetimeOut && (flags & TURN_RES_LIFETIME)) *lifetimeOut = lifetime;
    return true;
}

}

// Hashes the parts in sequence, so no joined string is needed. key must hold 16 bytes. The colons
// are hashed even around missing texts.
void longTermKey(const char* user, const char* realm, const char* password, uint8* key)
{
    hash h;
    h.init(HASH_MD5);
    h.update(user ? user : "", textLength(user));
    h.update(":", 1);
    h.update(realm ? realm : "", textLength(realm));
    h.update(":", 1);
    h.update(password ? password : "", textLength(password));
    h.final(key);
}

unsigned writeCredentials(uint8* message, unsigned position, const char* user, const char* password,
                          const char* realm, const char* nonce)
{
    unsigned pos = putAttribute(message, position, ATTR_USERNAME, user, textLength(user));
    pos = putAttribute(message, pos, TURN_ATTR_REALM, realm, textLength(realm));
    pos = putAttribute(message, pos, TURN_ATTR_NONCE, nonce, textLength(nonce));
    uint8 key[16], mac[20];
    longTermKey(user, realm, password, key);
    // The integrity value is computed with a header length that already includes the 24 bytes of
    // MESSAGE-INTEGRITY, so the length is set first. With pos at 100 the field says 104, and the
    // finished message has 124 bytes.
    put16(message + 2, uint16(pos + 24 - HEADER));
    integrity(message, pos, pos + 24 - HEADER, key, 16, false, mac);
    return putAttribute(message, pos, ATTR_MESSAGE_INTEGRITY, mac, 20);
}

uint8* writeAllocateRequest(const uint8* transaction, const char* user, const char* password, const char* realm,
                            const char* nonce, uint32 flags, uint32 lifetime, const uint8* reservationToken,
                            unsigned* length)
{
    *length = 0;
    // Without a password the texts are not written, so their size does not matter.
    if (password && !credentialsFit(user, realm, nonce)) return nullptr;
    uint8* m = newMessage(TURN_ALLOCATE_REQUEST, transaction);
    // TURN_START_RTP, 0x11000180, gives protocol 0x11, which is UDP. Its 0x100 bit asks for
    // EVEN-PORT with the value 0x80, which has the server reserve the next port too and return a
    // token for it.
    uint8 v[4] = {uint8(flags >> 24), 0, 0, 0};
    unsigned pos = putAttribute(m, HEADER, TURN_ATTR_REQUESTED_TRANSPORT, v, 4);
    if (flags & TURN_REQ_LIFETIME) pos = putLifetime(m, pos, lifetime);
    if (flags & TURN_REQ_EVEN_PORT) {
        v[0] = uint8(flags);
        pos = putAttribute(m, pos, TURN_ATTR_EVEN_PORT, v, 1);
    }
    if ((flags & TURN_REQ_RESERVATION_TOKEN) && reservationToken)
        pos = putAttribute(m, pos, TURN_ATTR_RESERVATION_TOKEN, reservationToken, 8);
    if (flags & TURN_REQ_DONT_FRAGMENT) pos = putAttribute(m, pos, TURN_ATTR_DONT_FRAGMENT, nullptr, 0);
    if (password) {
        pos = writeCredentials(m, pos, user, password, realm, nonce);
    }
    else {
        // writeCredentials sets the length on the other path.
        put16(m + 2, uint16(pos - HEADER));
    }
    *length = pos;
    return m;
}

// Credentials are written unconditionally, unlike in Allocate. A lifetime of 0 releases the
// allocation, but it is sent only with TURN_REQ_LIFETIME set.
uint8* writeRefreshRequest(const uint8* transaction, const char* user, const char* password, const char* realm,
                           const char* nonce, uint32 flags, uint32 lifetime, unsigned* length)
{
    *length = 0;
    if (!credentialsFit(user, realm, nonce)) return nullptr;
    uint8* m = newMessage(TURN_REFRESH_REQUEST, transaction);
    unsigned pos = HEADER;
    if (flags & TURN_REQ_LIFETIME) pos = putLifetime(m, pos, lifetime);
    *length = writeCredentials(m, pos, user, password, realm, nonce);
    return m;
}

uint8* writeChannelBindRequest(const uint8* transaction, const char* user, const char* password, const char* realm,
                               const char* nonce, uint16 channel, const IPaddr* peer, uint16 peerPort,
                               unsigned* length)
{
    *length = 0;
    if (!credentialsFit(user, realm, nonce)) return nullptr;
    uint8* m = newMessage(TURN_CHANNEL_BIND_REQUEST, transaction);
    // Must precede the peer address, whose IPv6 form is XORed with this field, and the integrity
    // value, which covers it. Channel 0x4001 puts 0x40 and 0x01 in bytes 18 and 19. The caller's
    // own transaction is not changed.
    put16(m + 4 + 14, channel);
    uint8 v[4] = {uint8(channel >> 8), uint8(channel), 0, 0};
    unsigned pos = putAttribute(m, HEADER, TURN_ATTR_CHANNEL_NUMBER, v, 4);
    pos = putXorAddress(m, pos, TURN_ATTR_XOR_PEER_ADDRESS, peer, peerPort, m + 4);
    *length = writeCredentials(m, pos, user, password, realm, nonce);
    return m;
}

bool readAllocateResponse(const uint8* message, unsigned length, const char* user, const char* password,
                          const uint8* transaction, char** realm, char** nonce, uint32* flags, unsigned* errorCode,
                          uint32* lifetime, IPaddr* relayedAddress, uint16* relayedPort, IPaddr* mappedAddress,
                          uint16* mappedPort, uint8* reservationToken, IPaddr* alternateAddress,
                          uint16* alternatePort)
{
    // Collected aside so that the caller's addresses and token change only for an accepted answer,
    // and then only those the flags name.
    AllocateOuts a;
    memset(&a, 0, sizeof a);
    if (!readTurn(message, length, user, password, transaction, TURN_ALLOCATE_RESPONSE, TURN_ALLOCATE_ERROR,
                  TRANSACTION, realm, nonce, flags, errorCode, lifetime, &a))
        return false;
    if (*flags & TURN_RES_RELAYED) {
        *relayedAddress = a.relayed;
        *relayedPort = a.relayedPort;
    }
    if (*flags & TURN_RES_MAPPED) {
        *mappedAddress = a.mapped;
        *mappedPort = a.mappedPort;
    }
    if ((*flags & TURN_RES_RESERVATION_TOKEN) && reservationToken) memcpy(reservationToken, a.token, 8);
    if (*flags & TURN_RES_ALTERNATE) {
        *alternateAddress = a.alternate;
        *alternatePort = a.alternatePort;
    }
    return true;
}

bool readRefreshResponse(const uint8* message, unsigned length, const char* user, const char* password,
                         const uint8* transaction, char** realm, char** nonce, uint32* flags, unsigned* errorCode,
                         uint32* lifetime)
{
    // With no AllocateOuts, a success needs no relayed address.
    return readTurn(message, length, user, password, transaction, TURN_REFRESH_RESPONSE, TURN_REFRESH_ERROR,
                    TRANSACTION, realm, nonce, flags, errorCode, lifetime, nullptr);
}

// The two channel bytes are not compared with anything here, so the caller must check that the
// returned number is one it asked for.
bool readChannelBindResponse(const uint8* message, unsigned length, const char* user, const char* password,
                             const uint8* transaction, char** realm, char** nonce, uint16* channel, uint32* flags,
                             unsigned* errorCode)
{
    // The channel number rides in the last two bytes of the transaction.
    if (!readTurn(message, length, user, password, transaction, TURN_CHANNEL_BIND_RESPONSE, TURN_CHANNEL_BIND_ERROR,
                  TRANSACTION - 2, realm, nonce, flags, errorCode, nullptr, nullptr))
        return false;
    *channel = get16(message + 4 + 14);
    return true;
}

// Reads two bytes, which the caller must have. In the type, 0x0100 alone marks a success response
// and 0x0110 an error, as in 0x0103 and 0x0113 for Allocate.
const char* turnMessageName(const uint8* message)
{
    if (!message) return "Unknown";
    switch (get16(message)) {
    case 0x0003: return "Allocate Request";
    case 0x0004: return "Refresh Request";
    case 0x0008: return "CreatePermission Request";
    case 0x0009: return "ChannelBind Request";
    case 0x0016: return "Send Indication";
    case 0x0017: return "Data Indication";
    case 0x0103: return "Allocate Response";
    case 0x0104: return "Refresh Response";
    case 0x0108: return "CreatePermission Result";
    case 0x0109: return "ChannelBind Response";
    case 0x0113: return "Allocate Result";
    case 0x0114: return "Refresh Result";
    case 0x0118: return "CreatePermission Result";
    case 0x0119: return "ChannelBind Result";
    default: return "Unknown";
    }
}

// Expects the value as the readers return it: 1025 finds "Unauthorized", while a plain 401 falls
// through to the empty text.
const char* turnErrorReason(unsigned c)
{
    switch (c) {
    case code(300): return "Try Alternate";
    case code(400): return "Bad Request";
    case code(401): return "Unauthorized";
    case code(403): return "Forbidden";
    case code(420): return "Unknown Attribute";
    case code(437): return "Allocation Mismatch";
    case code(438): return "Stale Nonce";
    case code(441): return "Wrong Credentials";
    case code(442): return "Unsupported Transport Address";
    case code(486): return "Allocation Quota Reached";
    case code(500): return "Server Error";
    case code(508): return "Insufficient Capacity";
    default: return "";
    }
}
