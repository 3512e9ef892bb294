// The header of one websocket frame (RFC 6455, section 5): encoding into a
// fixed buffer, decoding in two steps as the bytes arrive, and the payload
// mask. The websocket client owns one frame object for sending and one for
// receiving per connection; it splits messages into fragments and decides how
// to react to control frames.
#pragma once

#include <cstddef>

#include "runtime/int_types.h"

// Largest payload one encoded frame carries in the frame buffer.
constexpr uint64 WEBSOCKET_MAX_PAYLOAD_SIZE = 16384;
// Longest header: 2 bytes, an 8-byte length and a 4-byte mask.
constexpr uint64 WEBSOCKET_MAX_HEADER_SIZE = 14;
constexpr uint64 WEBSOCKET_FRAME_BUFFER_SIZE = WEBSOCKET_MAX_HEADER_SIZE + WEBSOCKET_MAX_PAYLOAD_SIZE;
// Control frames carry at most this many payload bytes and are never fragmented.
constexpr uint64 WEBSOCKET_MAX_CONTROL_PAYLOAD = 125;

// Frame kinds: where a data frame stands in its message.
constexpr uint32 WS_FRAME_COMPLETE = 0x01;  // FIN with a non-zero opcode
constexpr uint32 WS_FRAME_FIRST = 0x02;     // no FIN, non-zero opcode
constexpr uint32 WS_FRAME_MIDDLE = 0x04;    // no FIN, continuation
constexpr uint32 WS_FRAME_LAST = 0x08;      // FIN, continuation
constexpr uint32 WS_FRAME_BINARY = 0x10;    // with COMPLETE or FIRST: binary, else text

// Opcodes.
constexpr uint8 WS_OPCODE_CONTINUATION = 0x0;
constexpr uint8 WS_OPCODE_TEXT = 0x1;
constexpr uint8 WS_OPCODE_BINARY = 0x2;
constexpr uint8 WS_OPCODE_CLOSE = 0x8;
constexpr uint8 WS_OPCODE_PING = 0x9;
constexpr uint8 WS_OPCODE_PONG = 0xA;

constexpr uint8 WS_HEADER_FIN = 0x80;
constexpr uint8 WS_HEADER_RESERVED = 0x70;
constexpr uint8 WS_HEADER_OPCODE = 0x0F;
constexpr uint8 WS_HEADER_MASK = 0x80;
constexpr uint8 WS_HEADER_LENGTH = 0x7F;

// "Continous Frame", "Text Frame", ... for log lines; "Unknown" otherwise.
const char* websocket_opcode_name(uint8 opcode);

class WebsocketFrame {
public:
    WebsocketFrame();
    virtual ~WebsocketFrame();
    WebsocketFrame(const WebsocketFrame&) = delete;
    WebsocketFrame& operator=(const WebsocketFrame&) = delete;

    // Server mode sends unmasked frames (the payload stays with the caller).
    void SetServerMode(bool on);
    bool IsServerMode() const { return serverMode; }

    // Writes the header for a payload of length bytes. Client mode draws a
    // mask and writes the masked payload (when data is given) behind the
    // header: the bytes to send are GetBuffer()[0 .. GetHeaderLength() +
    // GetPayloadLength()), and length must not exceed
    // WEBSOCKET_MAX_PAYLOAD_SIZE. Server mode sends GetHeaderLength() bytes of
    // the buffer and then the payload from GetPayload().
    void EncodeFrame(uint32 kind, uint8 opcode, const void* data, uint64 length);
    // EncodeFrame with the opcode the kind implies.
    void Encode(uint32 kind, const void* data, uint64 length);
    // Close frame: the 16-bit status code and the reason, placed behind the
    // header in the buffer (and masked in client mode); GetPayload() points
    // at them in both modes. A reason longer than a control frame can carry
    // (123 bytes) is cut.
    void EncodeCloseFrame(uint16 statusCode, const char* reason);
    // Ping and pong with an optional payload of at most
    // WEBSOCKET_MAX_CONTROL_PAYLOAD bytes, copied behind the header like the
    // close frame's, so the caller's bytes may change right after the call.
    void EncodePing(const void* data = nullptr, uint64 length = 0);
    void EncodePong(const void* data = nullptr, uint64 length = 0);

    // The first two header bytes are in the buffer: sets kind, length code
    // and GetHeaderBytesToRead(), the bytes the caller places behind them
    // before DecodeHeaderEnd. False when the two bytes break the framing
    // rules: a reserved bit set, an unknown opcode, a control frame without
    // FIN or with more than WEBSOCKET_MAX_CONTROL_PAYLOAD payload bytes. The
    // peer is then to be closed with 1002.
    bool DecodeHeaderStart();
    // The whole header is in the buffer: sets the final payload length, the
    // mask offset and the header length.
    void DecodeHeaderEnd();

    // out[i] = data[i] XOR mask[(offset + i) mod 4]; data and out may be the
    // same. offset is where the piece starts within the payload.
    void Unmask(const void* data, void* out, uint64 length, uint64 offset = 0) const;

    uint8* GetBuffer() { return buffer; }
    const uint8* GetBuffer() const { return buffer; }
    uint64 GetHeaderLength() const { return headerLength; }
    uint64 GetHeaderBytesToRead() const { return headerBytesToRead; }
    uint64 GetPayloadLength() const { return payloadLength; }
    uint32 GetMaskOffset() const { return maskOffset; }
    uint32 GetKind() const { return kind; }
    // Of the frame in the buffer.
    uint8 GetOpcode() const { return buffer[0] & WS_HEADER_OPCODE; }
    bool IsFinal() const { return (buffer[0] & WS_HEADER_FIN) != 0; }
    bool IsMasked() const { return (buffer[1] & WS_HEADER_MASK) != 0; }
    static bool IsControlOpcode(uint8 opcode) { return (opcode & 0x8) != 0; }
    // Server mode: where the payload to send lies.
    const uint8* GetPayload() const { return payload; }

protected:
    // The 4 mask bytes, as one value stored little-endian. Drawn from the
    // random source; tests replace it to reproduce known frames.
    virtual uint32 NextMask();

private:
    void EncodeControl(uint8 opcode, const void* data, uint64 length);
    uint64 ShortHeaderLength(uint64 length) const;
    void EncodeInBuffer(uint8 opcode, uint64 length);

    uint8* buffer;
    const uint8* payload;
    uint64 headerLength;
    uint64 headerBytesToRead;
    uint32 maskOffset;
    uint64 payloadLength;
    uint32 kind;
    bool serverMode;
};
