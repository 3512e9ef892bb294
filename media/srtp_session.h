// SRTP and SRTCP (RFC 3711) for one direction of one media channel: AES-128
// in counter mode and HMAC-SHA1, session keys derived from a master key and
// salt, for the two DTLS-SRTP profiles "SRTP_AES128_CM_SHA1_80" and
// "SRTP_AES128_CM_SHA1_32". The receiving side keeps a replay window of 64
// packets for SRTP and one of 64 indexes for SRTCP.
#pragma once

#include "runtime/int_types.h"

class ISrtpSession {
public:
    // masterKey: 16 bytes, masterSalt: 14 bytes. A null profile selects
    // "SRTP_AES128_CM_SHA1_80"; another name gives null (and a log line).
    // The caller owns and deletes the session.
    static ISrtpSession* Create(const uint8* masterKey, const uint8* masterSalt, const char* profile);

    virtual ~ISrtpSession() {}
    // Returns a new buffer (release with delete[]) of headerLength +
    // payloadLength + 24 bytes holding the header, the encrypted payload and
    // the tag, and stores the used length in outLength. The header is the
    // whole RTP header (CSRCs and extension included); null for a header
    // shorter than 12 bytes.
    virtual uint8* ProtectRtp(const uint8* header, unsigned headerLength, const uint8* payload,
                              unsigned payloadLength, unsigned* outLength) = 0;
    // Authenticates and decrypts in place; returns the length without the
    // tag, or 0 when the packet is to be dropped (malformed, replayed or not
    // authentic). A dropped packet changes nothing.
    virtual unsigned UnprotectRtp(uint8* packet, unsigned length) = 0;
    // Returns a new buffer (delete[]) of length + 24 bytes with the SRTCP
    // packet and stores its length (length + 4 + tag); null for a packet
    // shorter than 8 bytes.
    virtual uint8* ProtectRtcp(const uint8* packet, unsigned length, unsigned* outLength) = 0;
    // Authenticates and decrypts in place; returns the length without the
    // index word and the tag, or 0 when the packet is to be dropped.
    virtual unsigned UnprotectRtcp(uint8* packet, unsigned length) = 0;
};
