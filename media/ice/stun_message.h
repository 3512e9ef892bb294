// STUN Binding messages of the ICE agent (RFC 5389 with the ICE attributes of
// RFC 8445): gathering requests to STUN servers, connectivity checks, their
// success and error responses, and the checks that authenticate them. Also
// the older "microsoft" variant: RFC 3489 message integrity (HMAC input
// zero-padded to a multiple of 64 bytes) and a USERNAME length padded to 4,
// spoken with peers that announce IMPLEMENTATION-VERSION 1 or 2.
//
// Writers return a new buffer (release with delete[]) and its length, or null
// when the user fragments do not fit. Readers take network bytes: they check
// every length before reading and answer with a result code or false.
#pragma once

#include "runtime/int_types.h"
#include "runtime/ipaddr.h"

namespace IceStun {

constexpr unsigned HEADER = 20;
constexpr unsigned TRANSACTION = 16;        // magic cookie and transaction ID, kept as one field
constexpr uint32 MAGIC_COOKIE = 0x2112A442;
constexpr uint32 FINGERPRINT_XOR = 0x5354554E;

// Message types.
constexpr uint16 BINDING_REQUEST = 0x0001;
constexpr uint16 BINDING_RESPONSE = 0x0101;
constexpr uint16 BINDING_ERROR = 0x0111;

// Attribute types.
constexpr uint16 ATTR_MAPPED_ADDRESS = 0x0001;
constexpr uint16 ATTR_USERNAME = 0x0006;
constexpr uint16 ATTR_MESSAGE_INTEGRITY = 0x0008;
constexpr uint16 ATTR_ERROR_CODE = 0x0009;
constexpr uint16 ATTR_XOR_MAPPED_ADDRESS = 0x0020;
constexpr uint16 ATTR_PRIORITY = 0x0024;
constexpr uint16 ATTR_USE_CANDIDATE = 0x0025;
constexpr uint16 ATTR_FINGERPRINT = 0x8028;
constexpr uint16 ATTR_ICE_CONTROLLED = 0x8029;
constexpr uint16 ATTR_ICE_CONTROLLING = 0x802A;
constexpr uint16 ATTR_CANDIDATE_IDENTIFIER = 0x8054;
constexpr uint16 ATTR_IMPLEMENTATION_VERSION = 0x8070;

// Error codes as class * 256 + number.
constexpr unsigned ERROR_BAD_REQUEST = 0x0400;
constexpr unsigned ERROR_UNAUTHORIZED = 0x0401;
constexpr unsigned ERROR_ROLE_CONFLICT = 0x0457;

// Message buffers; with the 4-character local user fragment they bound the
// USERNAME value (padding included) to 180 bytes in a request and 152 in a
// microsoft-form success response.
constexpr unsigned MESSAGE_BUFFER = 256;
constexpr unsigned GATHER_BUFFER = 280;
constexpr unsigned MAX_REQUEST_USERNAME = 180;
constexpr unsigned MAX_RESPONSE_USERNAME = 152;

// A message of one of the three Binding types whose length field fits.
bool isStun(const uint8* message, unsigned length);
// 16 random bytes with the magic cookie in front.
void newTransaction(uint8* transaction);

uint8* writeGatherRequest(const uint8* transaction, unsigned* length);
// USERNAME is remoteUfrag ":" localUfrag; keyed with the remote password.
// A nominating request carries USE-CANDIDATE besides the role attribute.
uint8* writeRequest(const uint8* transaction, const char* localUfrag, const char* remoteUfrag,
                    const char* remotePassword, uint32 priority, bool controlling, uint64 tieBreaker,
                    bool useCandidate, unsigned* length, bool microsoft);
// The microsoft form carries USERNAME localUfrag ":" remoteUfrag when both
// are given.
uint8* writeResponse(const uint8* transaction, const char* localPassword, const IPaddr* source, uint16 sourcePort,
                     unsigned* length, bool microsoft, const char* localUfrag = nullptr,
                     const char* remoteUfrag = nullptr);
// Always the standard form; MESSAGE-INTEGRITY only with a key.
uint8* writeErrorResponse(const uint8* transaction, unsigned code, const char* key, unsigned* length);

// A connectivity check addressed to localUfrag ":" remoteUfrag under the
// local password (remoteUfrag null: the peer's is not known yet, any
// non-empty one passes): 0, ERROR_BAD_REQUEST or ERROR_UNAUTHORIZED. The transaction
// is copied out whenever the header is sound; the other outs are written
// only with 0. candidateId (with its size) and implementationVersion are
// optional.
unsigned readRequest(const uint8* message, unsigned length, const char* localUfrag, const char* remoteUfrag,
                     const char* localPassword, uint8* transaction, uint32* priority, bool* controlling,
                     uint64* tieBreaker, bool* useCandidate, bool paddingAllowed, char* candidateId = nullptr,
                     unsigned candidateIdSize = 0, uint32* implementationVersion = nullptr);
// A success response to the request with this transaction; with a password
// it must carry a MESSAGE-INTEGRITY under it and a FINGERPRINT. The mapped
// address and port (and the implementation version) are written when it is
// accepted, the address and port cleared otherwise.
bool readResponse(const uint8* message, unsigned length, const char* password, const uint8* transaction,
                  IPaddr* mappedAddress, uint16* mappedPort, bool paddingAllowed,
                  uint32* implementationVersion = nullptr);
// An error response to the request with this transaction: true with its
// code. With a password only when a MESSAGE-INTEGRITY under it covers the
// ERROR-CODE.
bool readErrorResponse(const uint8* message, unsigned length, const uint8* transaction, const char* password,
                       unsigned* code, bool paddingAllowed);

const char* messageName(const uint8* message);
const char* errorReason(unsigned code);

// Shared with the TURN messages.

// The HMAC-SHA1 of the message up to pos (a MESSAGE-INTEGRITY attribute)
// with the header length field set to headerLength, as the standard form
// computes it; with pad64 the input is zero-padded to a multiple of 64
// bytes (the microsoft form).
void integrity(const uint8* message, unsigned pos, unsigned headerLength, const void* key, unsigned keyLength,
               bool pad64, uint8* out);
// Whether the MESSAGE-INTEGRITY at pos matches, computed as a receiver of
// the standard form does (header length covering the attribute).
bool checkIntegrity(const uint8* message, unsigned pos, const void* key, unsigned keyLength);
// Writes an attribute header and value with zero padding at pos; returns the
// position after it.
unsigned putAttribute(uint8* message, unsigned pos, uint16 type, const void* value, unsigned length);
// Writes (or undoes) the XOR address form: port XOR 0x2112, IPv4 XOR the
// cookie, IPv6 XOR the 16-byte transaction field.
unsigned putXorAddress(uint8* message, unsigned pos, uint16 type, const IPaddr* address, uint16 port,
                       const uint8* transaction);
bool getXorAddress(const uint8* value, unsigned length, const uint8* transaction, IPaddr* address, uint16* port);
bool getPlainAddress(const uint8* value, unsigned length, IPaddr* address, uint16* port);

uint16 get16(const uint8* p);
uint32 get32(const uint8* p);
void put16(uint8* p, uint16 v);
void put32(uint8* p, uint32 v);

}
