// Key derivation and counter blocks of SRTP and SRTCP (RFC 3711), private to
// the SRTP session and its tests.
#pragma once

#include "runtime/int_types.h"

constexpr unsigned SRTP_SALT_BYTES = 14;
constexpr unsigned SRTP_BLOCK_BYTES = 16;

// A session key with a key derivation rate of 0: the AES counter-mode key
// stream of the master key for the master salt whose byte 7 is XORed with
// the label, followed by two zero bytes.
void srtp_derive_key(const uint8* masterKey, unsigned masterKeyLength, const uint8 masterSalt[SRTP_SALT_BYTES],
                     uint8 label, uint8* out, unsigned length);

// Counter block of an SRTP packet: the session salt XOR (SSRC, rollover
// counter, sequence number), block counter 0.
void srtp_rtp_counter(uint8 counter[SRTP_BLOCK_BYTES], const uint8 salt[SRTP_SALT_BYTES], uint32 ssrc, uint32 roc,
                      uint16 seq);

// Counter block of an SRTCP packet: the session salt XOR (SSRC, 31-bit index).
void srtp_rtcp_counter(uint8 counter[SRTP_BLOCK_BYTES], const uint8 salt[SRTP_SALT_BYTES], uint32 ssrc,
                       uint32 index);
