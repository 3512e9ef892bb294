// The TURN messages (RFC 5766 over the STUN format) that the TURN client
// exchanges with its server: Allocate, Refresh and ChannelBind requests with
// long-term credentials, and the readers of their success and error
// responses.
//
// Writers return a new 1024-byte buffer (release with delete[]) and the used
// length, or null when user name, realm and nonce do not fit. Readers take
// network bytes: lengths are checked before reading, and a response that
// cannot be trusted is refused (false).
#pragma once

#include "runtime/int_types.h"
#include "runtime/ipaddr.h"

// Message types.
constexpr uint16 TURN_ALLOCATE_REQUEST = 0x0003;
constexpr uint16 TURN_REFRESH_REQUEST = 0x0004;
constexpr uint16 TURN_CHANNEL_BIND_REQUEST = 0x0009;
constexpr uint16 TURN_ALLOCATE_RESPONSE = 0x0103;
constexpr uint16 TURN_ALLOCATE_ERROR = 0x0113;
constexpr uint16 TURN_REFRESH_RESPONSE = 0x0104;
constexpr uint16 TURN_REFRESH_ERROR = 0x0114;
constexpr uint16 TURN_CHANNEL_BIND_RESPONSE = 0x0109;
constexpr uint16 TURN_CHANNEL_BIND_ERROR = 0x0119;

// Attribute types beyond the STUN ones.
constexpr uint16 TURN_ATTR_CHANNEL_NUMBER = 0x000C;
constexpr uint16 TURN_ATTR_LIFETIME = 0x000D;
constexpr uint16 TURN_ATTR_XOR_PEER_ADDRESS = 0x0012;
constexpr uint16 TURN_ATTR_REALM = 0x0014;
constexpr uint16 TURN_ATTR_NONCE = 0x0015;
constexpr uint16 TURN_ATTR_XOR_RELAYED_ADDRESS = 0x0016;
constexpr uint16 TURN_ATTR_EVEN_PORT = 0x0018;
constexpr uint16 TURN_ATTR_REQUESTED_TRANSPORT = 0x0019;
constexpr uint16 TURN_ATTR_DONT_FRAGMENT = 0x001A;
constexpr uint16 TURN_ATTR_RESERVATION_TOKEN = 0x0022;
constexpr uint16 TURN_ATTR_ALTERNATE_SERVER = 0x8023;

// Request flags: bits 24-31 the REQUESTED-TRANSPORT protocol, the low byte
// the EVEN-PORT value.
constexpr uint32 TURN_REQ_EVEN_PORT = 0x100;
constexpr uint32 TURN_REQ_LIFETIME = 0x200;
constexpr uint32 TURN_REQ_DONT_FRAGMENT = 0x400;
constexpr uint32 TURN_REQ_RESERVATION_TOKEN = 0x800;

// Parse result flags.
constexpr uint32 TURN_RES_LIFETIME = 0x200;
constexpr uint32 TURN_RES_RESERVATION_TOKEN = 0x800;
constexpr uint32 TURN_RES_ERROR = 0x1000;
constexpr uint32 TURN_RES_ERROR_CODE = 0x2000;
constexpr uint32 TURN_RES_REALM = 0x4000;
constexpr uint32 TURN_RES_NONCE = 0x8000;
constexpr uint32 TURN_RES_RELAYED = 0x10000;
constexpr uint32 TURN_RES_MAPPED = 0x20000;
constexpr uint32 TURN_RES_ALTERNATE = 0x40000;

constexpr unsigned TURN_MESSAGE_BUFFER = 1024;
// User name, realm and nonce with their padding share what the fixed
// attributes leave of the buffer.
constexpr unsigned TURN_MAX_CREDENTIALS = 928;
// RFC 5389: REALM and NONCE hold fewer than 128 characters (763 bytes).
constexpr unsigned TURN_MAX_REALM_NONCE = 763;

// MD5 of user ":" realm ":" password (missing texts count as empty).
void longTermKey(const char* user, const char* realm, const char* password, uint8* key);

// Appends USERNAME, REALM, NONCE and MESSAGE-INTEGRITY (under the long-term
// key) at position and sets the header length; returns the new length. The
// caller makes sure they fit.
unsigned writeCredentials(uint8* message, unsigned position, const char* user, const char* password,
                          const char* realm, const char* nonce);

// Credentials are added only with a password.
uint8* writeAllocateRequest(const uint8* transaction, const char* user, const char* password, const char* realm,
                            const char* nonce, uint32 flags, uint32 lifetime, const uint8* reservationToken,
                            unsigned* length);
uint8* writeRefreshRequest(const uint8* transaction, const char* user, const char* password, const char* realm,
                           const char* nonce, uint32 flags, uint32 lifetime, unsigned* length);
// The transaction field ends with the channel number, so the answer tells
// which channel it belongs to.
uint8* writeChannelBindRequest(const uint8* transaction, const char* user, const char* password, const char* realm,
                               const char* nonce, uint16 channel, const IPaddr* peer, uint16 peerPort,
                               unsigned* length);

// Readers. realm and nonce are owned texts (malloc): a new value replaces
// the previous one, which is freed. The realm held on entry keys a
// MESSAGE-INTEGRITY that comes before this message's REALM. A success
// response read with a password must carry a passing MESSAGE-INTEGRITY; an
// Allocate success must carry XOR-RELAYED-ADDRESS.
bool readAllocateResponse(const uint8* message, unsigned length, const char* user, const char* password,
                          const uint8* transaction, char** realm, char** nonce, uint32* flags, unsigned* errorCode,
                          uint32* lifetime, IPaddr* relayedAddress, uint16* relayedPort, IPaddr* mappedAddress,
                          uint16* mappedPort, uint8* reservationToken, IPaddr* alternateAddress,
                          uint16* alternatePort);
bool readRefreshResponse(const uint8* message, unsigned length, const char* user, const char* password,
                         const uint8* transaction, char** realm, char** nonce, uint32* flags, unsigned* errorCode,
                         uint32* lifetime);
bool readChannelBindResponse(const uint8* message, unsigned length, const char* user, const char* password,
                             const uint8* transaction, char** realm, char** nonce, uint16* channel, uint32* flags,
                             unsigned* errorCode);

const char* turnMessageName(const uint8* message);
// Codes as class * 256 + number.
const char* turnErrorReason(unsigned code);
