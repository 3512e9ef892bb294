/*
 * Builds and parses the STUN binding messages used for gathering addresses and for connectivity
 * checks. A writer allocates a zeroed buffer, appends attributes by passing the write offset from
 * call to call, and closes with the HMAC (when it signs) and then the CRC, because each covers
 * what stands before it. A reader checks the header, walks the attributes with nextAttribute into
 * local variables, and hands the parsed values out only once the message has passed its checks.
 * Two HMAC forms exist, standard and microsoft; they differ in the header length that is hashed
 * and in zero padding of the input. No state is kept between calls, so the caller holds the
 * transaction and passes it in again to match an answer.
 */
#include "media/ice/stun_message.h"

#include <cstring>

#include "media/ice/stun_attributes.h"
#include "runtime/debug.h"
#include "runtime/encoders.h"
#include "runtime/hash.h"
#include "runtime/identifiers.h"

namespace IceStun {

// Reads byte by byte in network order, so neither host byte order nor the alignment of p matters.
uint16 get16(const uint8* p)
{
    return uint16((p[0] << 8) | p[1]);
}

uint32 get32(const uint8* p)
{
    // The casts come before the shifts: a byte promotes to int, and a top byte of 0x80 or more
    // shifted by 24 would not fit one.
    return (uint32(p[0]) << 24) | (uint32(p[1]) << 16) | (uint32(p[2]) << 8) | p[3];
}

void put16(uint8* p, uint16 v)
{
    p[0] = uint8(v >> 8);
    p[1] = uint8(v);
}

void put32(uint8* p, uint32 v)
{
    p[0] = uint8(v >> 24);
    p[1] = uint8(v >> 16);
    p[2] = uint8(v >> 8);
    p[3] = uint8(v);
}

// The length field leaves out the header itself, so a field of 8 belongs to a message of HEADER +
// 8 bytes. Requiring equality rejects both truncated messages and trailing bytes, which lets the
// readers use length as the end of the attributes.
bool header(const uint8* message, unsigned length, uint16 type)
{
    return message && length >= HEADER && get16(message) == type && get16(message + 2) + HEADER == length;
}

int nextAttribute(const uint8* message, unsigned end, unsigned* pos, Attribute* a)
{
    if (*pos >= end) return 0;
    // Fewer than 4 bytes left cannot hold an attribute's type and length. On this and the next
    // failure *pos stays where it was.
    if (end - *pos < 4) return -1;
    a->type = get16(message + *pos);
    a->length = get16(message + *pos + 2);
    // Compared against the bytes that remain, not as a sum with *pos; the subtraction cannot wrap
    // because at least 4 bytes are known to be left.
    if (a->length > end - *pos - 4) return -1;
    a->pos = *pos;
    a->value = message + *pos + 4;
    // Values are padded to 4 bytes but a->length is not: a 13-byte value at offset 20 puts the
    // next attribute at 20 + 4 + 16 = 40. If the message ends at 37, the clamp below makes the
    // following call report the end.
    unsigned next = *pos + 4 + ((a->length + 3) & ~3u);
    // The last attribute may come without its padding.
    *pos = next > end ? end : next;
    return 1;
}

// Returns the offset behind the padded value, where the next attribute goes. The buffer must have
// room for 4 bytes plus the padded length, as nothing is checked here, and the header's length
// field is left for the closing steps to set.
unsigned putAttribute(uint8* message, unsigned pos, uint16 type, const void* value, unsigned length)
{
    put16(message + pos, type);
    put16(message + pos + 2, uint16(length));
    // value may be null when length is 0, as with USE-CANDIDATE, so memcpy is skipped then.
    if (length) memcpy(message + pos + 4, value, length);
    unsigned padded = (length + 3) & ~3u;
    memset(message + pos + 4 + length, 0, padded - length);
    return pos + 4 + padded;
}

// HMAC-SHA1 over the message up to pos, the offset of the MESSAGE-INTEGRITY header, with
// headerLength hashed in place of the stored length field. out receives 20 bytes. pos must be at
// least HEADER, or the unsigned subtraction below wraps.
void integrity(const uint8* message, unsigned pos, unsigned headerLength, const void* key, unsigned keyLength,
               bool pad64, uint8* out)
{
    // The length is replaced in a copy of the header, so a received message stays unmodified and
    // can still be checked in the other form or by fingerprint.
    uint8 head[HEADER];
    memcpy(head, message, HEADER);
    put16(head + 2, uint16(headerLength));
    hmac h;
    h.init(HASH_SHA1, key, keyLength);
    h.update(head, HEADER);
    h.update(message + HEADER, pos - HEADER);
    if (pad64) {
        static const uint8 zeros[64] = {};
        // Fills the input up to a multiple of 64: pos 100 gets 28 zeros, while pos 128 gets none
        // because of the outer modulo.
        unsigned padding = (64 - pos % 64) % 64;
        h.update(zeros, padding);
    }
    h.final(out);
}

// The caller must have seen an attribute length of 20, since 20 bytes are compared behind the
// attribute header.
bool checkIntegrity(const uint8* message, unsigned pos, const void* key, unsigned keyLength)
{
    uint8 mac[20];
    // The hashed length ends with MESSAGE-INTEGRITY itself (4 + 20 bytes) and leaves out a
    // FINGERPRINT that follows, because the sender computed the HMAC before appending it.
    integrity(message, pos, pos + 24 - HEADER, key, keyLength, false, mac);
    return memcmp(mac, message + pos + 4, 20) == 0;
}

// The microsoft form: the header length as received, the input padded.
bool checkIntegrityPadded(const uint8* message, unsigned pos, const void* key, unsigned keyLength)
{
    uint8 mac[20];
    integrity(message, pos, get16(message + 2), key, keyLength, true, mac);
    return memcmp(mac, message + pos + 4, 20) == 0;
}

// CRC-32 of everything before the FINGERPRINT at pos, XORed with the STUN constant. The header
// length is set in a copy to count through the 8-byte FINGERPRINT, so writer and reader get the
// same value whatever the field holds at that moment.
static uint32 fingerprint(const uint8* message, unsigned pos)
{
    uint8 head[HEADER];
    memcpy(head, message, HEADER);
    put16(head + 2, uint16(pos + 8 - HEADER));
    uint32 crc = crc32_update(0, head, HEADER);
    crc = crc32_update(crc, message + HEADER, int(pos - HEADER));
    return crc ^ FINGERPRINT_XOR;
}

bool checkFingerprint(const uint8* message, const Attribute& a)
{
    return a.length == 4 && fingerprint(message, a.pos) == get32(a.value);
}

// Has to be the last attribute written: it stores the final header length in the message, and its
// CRC covers all that precedes it.
static unsigned putFingerprint(uint8* message, unsigned pos)
{
    put16(message + 2, uint16(pos + 8 - HEADER));
    uint8 value[4];
    put32(value, fingerprint(message, pos));
    return putAttribute(message, pos, ATTR_FINGERPRINT, value, 4);
}

// transaction is the full 16 bytes that follow the type and length in the header, cookie included;
// an IPv6 address is XORed with all of them, an IPv4 address with the cookie alone.
unsigned putXorAddress(uint8* message, unsigned pos, uint16 type, const IPaddr* address, uint16 port,
                       const uint8* transaction)
{
    uint8 v[20];
    v[0] = 0;
    // The port is XORed with the upper half of the cookie: with the standard 0x2112A442, port
    // 0x1388 is sent as 0x329A.
    put16(v + 2, uint16(port ^ (MAGIC_COOKIE >> 16)));
    if (address->IsV4Mapped()) {
        v[1] = 1;
        put32(v + 4, get32(address->V4()) ^ MAGIC_COOKIE);
        return putAttribute(message, pos, type, v, 8);
    }
    v[1] = 2;
    for (int i = 0; i < 16; i++) v[4 + i] = uint8(address->b[i] ^ transaction[i]);
    return putAttribute(message, pos, type, v, 20);
}

static unsigned putPlainAddress(uint8* message, unsigned pos, uint16 type, const IPaddr* address, uint16 port)
{
    uint8 v[20];
    v[0] = 0;
    put16(v + 2, port);
    if (address->IsV4Mapped()) {
        v[1] = 1;
        memcpy(v + 4, address->V4(), 4);
        return putAttribute(message, pos, type, v, 8);
    }
    v[1] = 2;
    memcpy(v + 4, address->b, 16);
    return putAttribute(message, pos, type, v, 20);
}

// The family byte and the length must agree: family 1 with 8 bytes or family 2 with 20. Otherwise
// it returns false and leaves address and port untouched.
bool getPlainAddress(const uint8* value, unsigned length, IPaddr* address, uint16* port)
{
    if (length == 8 && value[1] == 1) {
        *address = IPaddr::FromV4(value + 4);
    }
    else if (length == 20 && value[1] == 2) {
        *address = IPaddr::FromV6(value + 4);
    }
    else {
        return false;
    }
    *port = get16(value + 2);
    return true;
}

// The plain reader checks the layout and fetches the raw values, then the XOR is undone here. The
// address is decoded again from value, not from what the first step stored.
bool getXorAddress(const uint8* value, unsigned length, const uint8* transaction, IPaddr* address, uint16* port)
{
    if (!getPlainAddress(value, length, address, port)) return false;
    *port = uint16(*port ^ (MAGIC_COOKIE >> 16));
    if (length == 8) {
        uint8 v4[4];
        put32(v4, get32(value + 4) ^ MAGIC_COOKIE);
        *address = IPaddr::FromV4(v4);
    }
    else {
        for (int i = 0; i < 16; i++) address->b[i] = uint8(value[4 + i] ^ transaction[i]);
    }
    return true;
}

// The buffer comes from new[] and passes through the public writers to their caller, who owns it.
// The header length stays 0 until a closing step sets it.
static uint8* newMessage(unsigned size, uint16 type, const uint8* transaction)
{
    uint8* m = new uint8[size];
    memset(m, 0, size);
    put16(m, type);
    memcpy(m + 4, transaction, TRANSACTION);
    return m;
}

// Treats a null text as empty, so missing fragments and passwords need no special case in the
// length sums.
static unsigned textLength(const char* s)
{
    return s ? unsigned(strlen(s)) : 0;
}

// The standard form: header length over MESSAGE-INTEGRITY, then FINGERPRINT.
// The microsoft form: header length final, HMAC over the zero-padded input.
static unsigned putIntegrityAndFingerprint(uint8* m, unsigned pos, const char* key, bool microsoft)
{
    uint8 mac[20];
    unsigned keyLength = textLength(key);
    // With pos 60 the standard form hashes a header length of 64 and the microsoft form 72, which
    // also counts the FINGERPRINT. putFingerprint then leaves 72 in the message in both forms.
    if (microsoft) {
        put16(m + 2, uint16(pos + 24 + 8 - HEADER));
        integrity(m, pos, pos + 24 + 8 - HEADER, key, keyLength, true, mac);
    }
    else {
        put16(m + 2, uint16(pos + 24 - HEADER));
        integrity(m, pos, pos + 24 - HEADER, key, keyLength, false, mac);
    }
    pos = putAttribute(m, pos, ATTR_MESSAGE_INTEGRITY, mac, 20);
    return putFingerprint(m, pos);
}

// USERNAME "a:b"; the microsoft form announces the padded length.
static unsigned putUsername(uint8* m, unsigned pos, const char* a, const char* b, unsigned textLen, bool microsoft)
{
    // textLen has to equal la + 1 + lb. Fragments of 4 and 8 characters give 13, padded to 16: the
    // standard form announces 13, the microsoft form 16, and both occupy the same bytes.
    unsigned la = textLength(a), lb = textLength(b);
    unsigned padded = (textLen + 3) & ~3u;
    put16(m + pos, ATTR_USERNAME);
    put16(m + pos + 2, uint16(microsoft ? padded : textLen));
    if (la) memcpy(m + pos + 4, a, la);
    m[pos + 4 + la] = ':';
    if (lb) memcpy(m + pos + 5 + la, b, lb);
    memset(m + pos + 4 + textLen, 0, padded - textLen);
    return pos + 4 + padded;
}

// A cheap test for sorting incoming datagrams: only the three binding types pass, and no CRC or
// HMAC is computed. The readers still have to check the message.
bool isStun(const uint8* message, unsigned length)
{
    if (!message || length <= 7) return false;
    uint16 type = get16(message);
    if (type != BINDING_REQUEST && type != BINDING_RESPONSE && type != BINDING_ERROR) return false;
    if (get16(message + 2) + HEADER != length) return false;
    // Looks at the last 8 bytes, where a closing FINGERPRINT would stand; the length test above
    // has made sure they exist. A message without one is accepted, but one announcing a value
    // length other than 4 is not.
    if (get16(message + length - 8) == ATTR_FINGERPRINT && get16(message + length - 6) != 4) return false;
    return true;
}

void newTransaction(uint8* transaction)
{
    uuid_create(transaction);
    // Done after uuid_create, which fills all 16 bytes: the first 4 become the cookie and the
    // other 12 keep the identifier that tells transactions apart.
    put32(transaction, MAGIC_COOKIE);
}

// A gathering request has no user name and no HMAC, only the FINGERPRINT, so its total length is
// HEADER + 8.
uint8* writeGatherRequest(const uint8* transaction, unsigned* length)
{
    uint8* m = newMessage(GATHER_BUFFER, BINDING_REQUEST, transaction);
    *length = putFingerprint(m, HEADER);
    return m;
}

uint8* writeRequest(const uint8* transaction, const char* localUfrag, const char* remoteUfrag,
                    const char* remotePassword, uint32 priority, bool controlling, uint64 tieBreaker,
                    bool useCandidate, unsigned* length, bool microsoft)
{
    // The receiver's fragment comes first, then ours, which is the order the peer's readRequest
    // expects as local ":" remote.
    unsigned userLength = textLength(remoteUfrag) + 1 + textLength(localUfrag);
    // The user name is the only part of a request whose size depends on the caller, so bounding
    // its padded length keeps the message within the fixed buffer. On a longer one the result is
    // null with length 0.
    if (((userLength + 3) & ~3u) > MAX_REQUEST_USERNAME) {
        *length = 0;
        return nullptr;
    }
    uint8* m = newMessage(MESSAGE_BUFFER, BINDING_REQUEST, transaction);
    unsigned pos = putUsername(m, HEADER, remoteUfrag, localUfrag, userLength, microsoft);
    uint8 v[8];
    put32(v, priority);
    pos = putAttribute(m, pos, ATTR_PRIORITY, v, 4);
    // Only the controlling agent nominates; its nominating request carries
    // its role and tie-breaker like every other request of it, so that a
    // peer that also believes itself controlling still sees the conflict.
    if (useCandidate) pos = putAttribute(m, pos, ATTR_USE_CANDIDATE, nullptr, 0);
    // High word first, matching get64 on the reading side; both agents compare these values when
    // their roles conflict.
    put32(v, uint32(tieBreaker >> 32));
    put32(v + 4, uint32(tieBreaker));
    pos = putAttribute(m, pos, controlling ? ATTR_ICE_CONTROLLING : ATTR_ICE_CONTROLLED, v, 8);
    *length = putIntegrityAndFingerprint(m, pos, remotePassword, microsoft);
    return m;
}

// Signed with our own password, the one the peer also used to sign its request. The address
// reported is the one the request came from, in plain and in XORed form.
uint8* writeResponse(const uint8* transaction, const char* localPassword, const IPaddr* source, uint16 sourcePort,
                     unsigned* length, bool microsoft, const char* localUfrag, const char* remoteUfrag)
{
    // Only the microsoft form carries a user name, and only when both fragments are known. The
    // size limit below applies to that case alone.
    bool username = microsoft && localUfrag && remoteUfrag;
    unsigned userLength = textLength(localUfrag) + 1 + textLength(remoteUfrag);
    if (username && ((userLength + 3) & ~3u) > MAX_RESPONSE_USERNAME) {
        *length = 0;
        return nullptr;
    }
    uint8* m = newMessage(MESSAGE_BUFFER, BINDING_RESPONSE, transaction);
    unsigned pos = putPlainAddress(m, HEADER, ATTR_MAPPED_ADDRESS, source, sourcePort);
    // m + 4 is the transaction just copied into the message, which the XOR of an IPv6 address
    // needs.
    pos = putXorAddress(m, pos, ATTR_XOR_MAPPED_ADDRESS, source, sourcePort, m + 4);
    if (username) pos = putUsername(m, pos, localUfrag, remoteUfrag, userLength, true);
    *length = putIntegrityAndFingerprint(m, pos, localPassword, microsoft);
    return m;
}

// With a null key, for a request whose sender could not be authenticated, the answer has a
// FINGERPRINT but no HMAC. With a key the standard form is used.
uint8* writeErrorResponse(const uint8* transaction, unsigned code, const char* key, unsigned* length)
{
    uint8* m = newMessage(MESSAGE_BUFFER, BINDING_ERROR, transaction);
    const char* reason = errorReason(code);
    // Leaves 32 bytes for the reason text, which is copied without a bound; the longest in
    // errorReason has 13 characters, and a new one has to fit as well.
    uint8 v[4 + 32];
    unsigned reasonLength = textLength(reason);
    v[0] = v[1] = 0;
    // The error class sits in the high byte of code and the number in the low byte, so 0x0401 is
    // sent as 4 and 1.
    v[2] = uint8(code >> 8);
    v[3] = uint8(code);
    memcpy(v + 4, reason, reasonLength);
    unsigned pos = putAttribute(m, HEADER, ATTR_ERROR_CODE, v, 4 + reasonLength);
    if (key) {
        *length = putIntegrityAndFingerprint(m, pos, key, false);
    }
    else {
        *length = putFingerprint(m, pos);
    }
    return m;
}

// USERNAME local ":" remote. Peers of the padded variant may announce the
// padded length, so with padding allowed the text up to the first zero byte
// decides. Without a remote fragment (a check that came before the peer's
// candidates) only our own half and the colon are compared.
static bool usernameMatches(const Attribute& a, const char* localUfrag, const char* remoteUfrag, bool padding)
{
    unsigned ll = textLength(localUfrag), lr = textLength(remoteUfrag);
    unsigned expected = ll + 1 + lr;
    // The length test comes first in both branches, so the compares stay inside the attribute.
    // Without a remote fragment at least one character has to follow the colon.
    auto same = [&](const uint8* v, unsigned n) {
        if (!remoteUfrag) return n > ll + 1 && memcmp(v, localUfrag ? localUfrag : "", ll) == 0 && v[ll] == ':';
        return n == expected && memcmp(v, localUfrag ? localUfrag : "", ll) == 0 && v[ll] == ':' &&
               memcmp(v + ll + 1, remoteUfrag, lr) == 0;
    };
    if (same(a.value, a.length)) return true;
    if (!padding) return false;
    // For "abcd:efgh" announced as 12 bytes the first try fails on 12 against 9; the first zero
    // byte is at 9, and the second try matches.
    const uint8* zero = static_cast<const uint8*>(memchr(a.value, 0, a.length));
    unsigned n = zero ? unsigned(zero - a.value) : a.length;
    return same(a.value, n);
}

static uint64 get64(const uint8* p)
{
    // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return (uint64(get32(p)) << 32) | get32(p + 4);
}

// Returns 0 for an accepted request, otherwise the error code to answer with. On an error only
// transaction may have been written, so callers must not use the other outputs.
unsigned readRequest(const uint8* message, unsigned length, const char* localUfrag, const char* remoteUfrag,
                     const char* localPassword, uint8* transaction, uint32* priority, bool* controlling,
                     uint64* tieBreaker, bool* useCandidate, bool paddingAllowed, char* candidateId,
                     unsigned candidateIdSize, uint32* implementationVersion)
{
    if (!header(message, length, BINDING_REQUEST)) {
        // The transaction is handed out even for a malformed header, if the bytes are there, so
        // that an error answer can name the request it belongs to.
        if (message && length >= HEADER) memcpy(transaction, message + 4, TRANSACTION);
        return ERROR_BAD_REQUEST;
    }
    memcpy(transaction, message + 4, TRANSACTION);
    if (length == HEADER) return ERROR_BAD_REQUEST;

    unsigned passwordLength = textLength(localPassword);
    bool userOk = false, integrityOk = false;
    uint32 prio = 0, version = 0;
    bool ctl = false, use = false, haveVersion = false;
    uint64 tie = 0;
    const uint8* candidate = nullptr;
    unsigned candidateLength = 0;

    unsigned pos = HEADER;
    Attribute a;
    for (;;) {
        int r = nextAttribute(message, length, &pos, &a);
        if (r < 0) return ERROR_BAD_REQUEST;
        if (r == 0) break;
        // Nothing after MESSAGE-INTEGRITY is covered by it: only FINGERPRINT
        // counts there (RFC 5389 section 15.4).
        if (integrityOk && a.type != ATTR_FINGERPRINT) continue;
        switch (a.type) {
        case ATTR_USERNAME:
            // A foreign user name ends the read at once, before any HMAC is computed. It has to
            // come before MESSAGE-INTEGRITY, as a later one is skipped above.
            if (!usernameMatches(a, localUfrag, remoteUfrag, paddingAllowed)) return ERROR_UNAUTHORIZED;
            userOk = true;
            break;
        case ATTR_PRIORITY:
            if (a.length == 4) prio = get32(a.value);
            break;
        case ATTR_USE_CANDIDATE:
            if (a.length == 0) use = true;
            break;
        case ATTR_ICE_CONTROLLING:
        case ATTR_ICE_CONTROLLED:
            if (a.length == 8) {
                ctl = a.type == ATTR_ICE_CONTROLLING;
                tie = get64(a.value);
            }
            break;
        case ATTR_CANDIDATE_IDENTIFIER:
            candidate = a.value;
            candidateLength = a.length;
            break;
        case ATTR_IMPLEMENTATION_VERSION:
            if (a.length == 4) {
                version = get32(a.value);
                haveVersion = true;
            }
            break;
        case ATTR_MESSAGE_INTEGRITY:
            // An attribute of unexpected length is treated as absent. For this one that leaves
            // integrityOk false, and the request fails after the loop.
            if (a.length != 20) break;
            if (!checkIntegrity(message, a.pos, localPassword, passwordLength) &&
                !(paddingAllowed && checkIntegrityPadded(message, a.pos, localPassword, passwordLength)))
                return ERROR_UNAUTHORIZED;
            integrityOk = true;
            break;
        case ATTR_FINGERPRINT:
            if (a.length != 4) break;
            if (!checkFingerprint(message, a)) return ERROR_BAD_REQUEST;
            // Moving pos to the end makes the next nextAttribute return 0, so whatever follows the
            // FINGERPRINT is not looked at.
            pos = length;
            break;
        default:
            break;
        }
    }
    // A missing user name or HMAC is a bad request, whereas a wrong one was answered as
    // unauthorized above. A missing FINGERPRINT is tolerated here, unlike in readResponse with a
    // password.
    if (!userOk || !integrityOk) return ERROR_BAD_REQUEST;
    *priority = prio;
    *controlling = ctl;
    *tieBreaker = tie;
    *useCandidate = use;
    if (candidateId && candidateIdSize) {
        unsigned n = candidate ? candidateLength : 0;
        // An identifier longer than the buffer is cut to leave room for the closing zero; a
        // request without one yields the empty text.
        if (n > candidateIdSize - 1) n = candidateIdSize - 1;
        if (n) memcpy(candidateId, candidate, n);
        candidateId[n] = 0;
    }
    // Written only if the attribute was present, so the caller's earlier value survives a request
    // without it.
    if (implementationVersion && haveVersion) *implementationVersion = version;
    return 0;
}

// The message dump contains the HMAC as received and the last dump the one computed here, so the
// two can be compared in the log.
static void logIntegrityFailure(const uint8* message, unsigned pos, unsigned passwordLength, bool padding,
                                unsigned length, const uint8* mac)
{
    debug->hexdump(message, length);
    // The password itself never goes to the log.
    debug->printf("IceStun::readResponse SHA1 failed pos=%d passwordLen=%d (%s) attrPadding=%d length=%d", int(pos),
                  int(passwordLength), "-", int(padding), int(length));
    debug->hexdump(mac, 20);
}

bool readResponse(const uint8* message, unsigned length, const char* password, const uint8* transaction,
                  IPaddr* mappedAddress, uint16* mappedPort, bool paddingAllowed, uint32* implementationVersion)
{
    *mappedAddress = IPaddr::Zero();
    *mappedPort = 0;
    // The transaction comparison ties the answer to the request it was sent for. The outputs are
    // already zeroed by then, so a failed read leaves a zero address and port.
    if (!header(message, length, BINDING_RESPONSE) || memcmp(message + 4, transaction, TRANSACTION) != 0)
        return false;

    unsigned passwordLength = textLength(password);
    IPaddr address = IPaddr::Zero();
    uint16 port = 0;
    bool integrityOk = false, sawIntegrity = false, sawFingerprint = false, haveVersion = false;
    uint32 version = 0;

    unsigned pos = HEADER;
    Attribute a;
    for (;;) {
        int r = nextAttribute(message, length, &pos, &a);
        if (r < 0) return false;
        if (r == 0) break;
        // Tests sawIntegrity, not integrityOk, so attributes behind the HMAC are skipped even when
        // there is no password to check it with.
        if (sawIntegrity && a.type != ATTR_FINGERPRINT) continue;
        switch (a.type) {
        case ATTR_MAPPED_ADDRESS: {
            IPaddr x;
            uint16 p;
            // Plain and XORed addresses share the same variables, so the later one in the message
            // wins; one that does not parse leaves the earlier result in place.
            if (getPlainAddress(a.value, a.length, &x, &p)) address = x, port = p;
            break;
        }
        case ATTR_XOR_MAPPED_ADDRESS: {
            IPaddr x;
            uint16 p;
            if (getXorAddress(a.value, a.length, message + 4, &x, &p)) address = x, port = p;
            break;
        }
        case ATTR_IMPLEMENTATION_VERSION:
            if (a.length == 4) {
                version = get32(a.value);
                haveVersion = true;
            }
            break;
        case ATTR_MESSAGE_INTEGRITY:
            if (a.length != 20) break;
            sawIntegrity = true;
            if (!password) break;
            // The standard form is tried first and its failure logged even if the padded form then
            // matches, so an accepted response can still leave a log entry.
            if (!checkIntegrity(message, a.pos, password, passwordLength)) {
                uint8 mac[20];
                integrity(message, a.pos, a.pos + 24 - HEADER, password, passwordLength, false, mac);
                logIntegrityFailure(message, a.pos, passwordLength, false, length, mac);
                if (!paddingAllowed) return false;
                if (!checkIntegrityPadded(message, a.pos, password, passwordLength)) {
                    integrity(message, a.pos, get16(message + 2), password, passwordLength, true, mac);
                    logIntegrityFailure(message, a.pos, passwordLength, true, length, mac);
                    return false;
                }
            }
            integrityOk = true;
            break;
        case ATTR_FINGERPRINT:
            if (a.length != 4) break;
            if (!checkFingerprint(message, a)) return false;
            sawFingerprint = true;
            pos = length;
            break;
        default:
            break;
        }
    }
    // With a password both the HMAC and the FINGERPRINT are required. Without one, as in
    // gathering, either may be missing.
    if (password && (!sawFingerprint || !integrityOk)) return false;
    static const uint8 v4zero[4] = {0, 0, 0, 0};
    IPaddr anyV4 = IPaddr::FromV4(v4zero);
    if (address.IsZero() || memcmp(address.b, anyV4.b, 16) == 0 || port == 0) return false;
    *mappedAddress = address;
    *mappedPort = port;
    if (implementationVersion && haveVersion) *implementationVersion = version;
    return true;
}

bool readErrorResponse(const uint8* message, unsigned length, const uint8* transaction, const char* password,
                       unsigned* code, bool paddingAllowed)
{
    *code = 0;
    if (!header(message, length, BINDING_ERROR) || memcmp(message + 4, transaction, TRANSACTION) != 0 ||
        length == HEADER)
        return false;

    unsigned passwordLength = textLength(password);
    bool haveCode = false, integrityOk = false;
    unsigned value = 0;

    unsigned pos = HEADER;
    Attribute a;
    for (;;) {
        int r = nextAttribute(message, length, &pos, &a);
        if (r < 0) return false;
        if (r == 0) break;
        if (integrityOk && a.type != ATTR_FINGERPRINT) continue;
        switch (a.type) {
        case ATTR_ERROR_CODE:
            // The first ERROR-CODE counts; a second one is ignored.
            if (a.length < 4 || haveCode) break;
            // The reverse of writeErrorResponse: the low three bits of byte 2 are the class, so
            // bytes 4 and 87 give 0x457.
            value = unsigned((a.value[2] & 0x07) << 8) | a.value[3];
            haveCode = true;
            // Without a password there is no HMAC to wait for, so the read ends here and later
            // attributes are not examined.
            if (!password) {
                *code = value;
                return true;
            }
            break;
        case ATTR_MESSAGE_INTEGRITY:
            if (a.length != 20 || !password) break;
            // Only a code the integrity covers is believed: a forged role
            // conflict would otherwise turn the agent's role.
            if (!haveCode) return false;
            if (!checkIntegrity(message, a.pos, password, passwordLength) &&
                !(paddingAllowed && checkIntegrityPadded(message, a.pos, password, passwordLength)))
                return false;
            integrityOk = true;
            break;
        case ATTR_FINGERPRINT:
            if (a.length != 4) break;
            // The walk stops at the FINGERPRINT, so an error code not seen by now could not be
            // picked up any more.
            if (!haveCode || !checkFingerprint(message, a)) return false;
            pos = length;
            break;
        default:
            break;
        }
    }
    if (!haveCode || (password && !integrityOk)) return false;
    *code = value;
    return true;
}

const char* messageName(const uint8* message)
{
    if (!message) return "Unknown";
    switch (get16(message)) {
    case BINDING_REQUEST: return "Request";
    case BINDING_RESPONSE: return "Response";
    case BINDING_ERROR: return "Error";
    default: return "Unknown";
    }
}

// Returns the empty text, not null, for an unknown code, because writeErrorResponse copies from
// the result.
const char* errorReason(unsigned code)
{
    switch (code) {
    case ERROR_BAD_REQUEST: return "Bad Request";
    case ERROR_UNAUTHORIZED: return "Unauthorized";
    case ERROR_ROLE_CONFLICT: return "Role Conflict";
    default: return "";
    }
}

}
