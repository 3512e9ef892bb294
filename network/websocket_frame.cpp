/*
 * Builds and parses websocket frame headers in one heap buffer that also has room for a full
 * outgoing payload. Encoding writes the header and, in client mode, a masked copy of the payload
 * behind it; control frames stage their payload in the buffer first and the header is then written
 * in front of it. Decoding takes two calls: DecodeHeaderStart on the first two bytes tells how
 * many more are needed, and DecodeHeaderEnd runs once those are in the buffer. Both directions
 * share the same fields, so one object handles one frame at a time.
 */
#include "network/websocket_frame.h"

#include <cstdlib>
#include <cstring>

#include "runtime/debug.h"
#include "runtime/identifiers.h"

const char* websocket_opcode_name(uint8 opcode)
{
    switch (opcode) {
    case WS_OPCODE_CONTINUATION: return "Continous Frame";
    case WS_OPCODE_TEXT: return "Text Frame";
    case WS_OPCODE_BINARY: return "Binary Frame";
    case WS_OPCODE_CLOSE: return "Close";
    case WS_OPCODE_PING: return "Ping";
    case WS_OPCODE_PONG: return "Pong";
    default: return "Unknown";
    }
}

WebsocketFrame::WebsocketFrame()
    : buffer(static_cast<uint8*>(calloc(1, WEBSOCKET_FRAME_BUFFER_SIZE))),
      payload(nullptr),
      headerLength(0),
      headerBytesToRead(0),
      maskOffset(0),
      payloadLength(0),
      kind(WS_FRAME_COMPLETE),
      serverMode(false)
{
    ASSERT(buffer, "WebsocketFrame::WebsocketFrame() - out of memory");
}

WebsocketFrame::~WebsocketFrame() { free(buffer); }

// Affects encoding only. Decoding goes by the mask bit of the received header, whatever the mode.
void WebsocketFrame::SetServerMode(bool on) { serverMode = on; }

uint32 WebsocketFrame::NextMask() { return random_word(); }

// The length picks one of three header forms. For 300 bytes (0x012C) the code is 126, followed by
// 01 2C, which makes 4 header bytes; client mode puts the mask at offset 4 and ends with an 8-byte
// header.
void WebsocketFrame::EncodeFrame(uint32 frameKind, uint8 opcode, const void* data, uint64 length)
{
    kind = frameKind;
    headerLength = 2;
    headerBytesToRead = 0;
    maskOffset = 0;
    buffer[0] = opcode & WS_HEADER_OPCODE;
    if (frameKind & (WS_FRAME_COMPLETE | WS_FRAME_LAST)) buffer[0] |= WS_HEADER_FIN;

    payloadLength = length;
    uint8 code;
    if (length <= 125) {
        code = static_cast<uint8>(length);
    }
    else if (length <= 0xFFFF) {
        code = 126;
        buffer[2] = static_cast<uint8>(length >> 8);
        buffer[3] = static_cast<uint8>(length);
        headerLength += 2;
    }
    else {
        code = 127;
        for (int i = 0; i < 8; i++) buffer[2 + i] = static_cast<uint8>(length >> (56 - 8 * i));
        headerLength += 8;
    }

    // No copy is made here, so the caller's data must stay valid until it is sent. With null data
    // the payload pointer keeps its old value, and EncodeInBuffer sets it afterwards.
    if (serverMode) {
        buffer[1] = code;
        if (data) payload = static_cast<const uint8*>(data);
        return;
    }

    // Checked in client mode only, because just there the payload has to fit into the buffer
    // behind the header.
    ASSERT(length <= WEBSOCKET_MAX_PAYLOAD_SIZE, "WebsocketFrame::EncodeFrame() - payload longer than WEBSOCKET_MAX_PAYLOAD_SIZE");
    buffer[1] = code | WS_HEADER_MASK;
    uint32 mask = NextMask();
    maskOffset = static_cast<uint32>(headerLength);
    for (int i = 0; i < 4; i++) buffer[headerLength + i] = static_cast<uint8>(mask >> (8 * i));
    headerLength += 4;
    if (data && length > 0) Unmask(data, buffer + headerLength, length);
    payload = buffer + headerLength;
}

void WebsocketFrame::Encode(uint32 frameKind, const void* data, uint64 length)
{
    uint8 opcode;
    if (frameKind & (WS_FRAME_MIDDLE | WS_FRAME_LAST)) opcode = WS_OPCODE_CONTINUATION;
    else if (frameKind & WS_FRAME_BINARY) opcode = WS_OPCODE_BINARY;
    else opcode = WS_OPCODE_TEXT;
    EncodeFrame(frameKind, opcode, data, length);
}

// Header length of a frame this object writes for a payload of up to
// WEBSOCKET_MAX_PAYLOAD_SIZE bytes.
uint64 WebsocketFrame::ShortHeaderLength(uint64 length) const
{
    // Must agree with the header EncodeFrame writes, since payloads are staged at this offset
    // before the header exists. A 5-byte payload starts at offset 6 in client mode and at 2 in
    // server mode.
    return 2 + (length > 125 ? 2 : 0) + (serverMode ? 0 : 4);
}

void WebsocketFrame::EncodeInBuffer(uint8 opcode, uint64 length)
{
    // The payload already lies where the header will end.
    uint8* staged = buffer + ShortHeaderLength(length);
    // Null data makes EncodeFrame write the header and mask without touching the staged bytes;
    // they are then masked in place, as the mask is known only now.
    EncodeFrame(WS_FRAME_COMPLETE, opcode, nullptr, length);
    if (!serverMode) Unmask(staged, staged, length);
    payload = staged;
}

void WebsocketFrame::EncodeCloseFrame(uint16 statusCode, const char* reason)
{
    size_t reasonLength = reason ? strlen(reason) : 0;
    // A close frame is a control frame: peers refuse one with more than 125
    // payload bytes. A longer reason is cut, at a character boundary so that
    // it stays valid UTF-8.
    if (reasonLength > WEBSOCKET_MAX_CONTROL_PAYLOAD - 2) {
        // reason[reasonLength] is the first byte dropped. If a three-byte character occupies bytes
        // 122 to 124, byte 123 is a continuation byte, so the cut moves back to 122 and drops the
        // whole character.
        reasonLength = WEBSOCKET_MAX_CONTROL_PAYLOAD - 2;
        while (reasonLength && (static_cast<uint8>(reason[reasonLength]) & 0xC0) == 0x80) reasonLength--;
    }
    uint64 length = 2 + reasonLength;
    uint8* staged = buffer + ShortHeaderLength(length);
    if (reasonLength) memmove(staged + 2, reason, reasonLength);
    staged[0] = static_cast<uint8>(statusCode >> 8);
    staged[1] = static_cast<uint8>(statusCode);
    EncodeInBuffer(WS_OPCODE_CLOSE, length);
}

void WebsocketFrame::EncodeControl(uint8 opcode, const void* data, uint64 length)
{
    ASSERT(length <= WEBSOCKET_MAX_CONTROL_PAYLOAD, "WebsocketFrame::EncodeControl() - control payload too long");
    // The payload moves before the header is written, and memmove allows data to lie in this same
    // buffer.
    if (length) memmove(buffer + ShortHeaderLength(length), data, length);
    EncodeInBuffer(opcode, length);
}

void WebsocketFrame::EncodePing(const void* data, uint64 length) { EncodeControl(WS_OPCODE_PING, data, length); }

void WebsocketFrame::EncodePong(const void* data, uint64 length) { EncodeControl(WS_OPCODE_PONG, data, length); }

bool WebsocketFrame::DecodeHeaderStart()
{
    headerLength = 2;
    headerBytesToRead = 0;
    maskOffset = 0;
    payloadLength = buffer[1] & WS_HEADER_LENGTH;
    // Codes 126 and 127 announce a 2-byte or 8-byte length, and a mask adds 4 bytes. A masked
    // frame with code 126 therefore needs 6 more bytes.
    if (payloadLength == 126) headerBytesToRead = 2;
    else if (payloadLength == 127) headerBytesToRead = 8;
    if (buffer[1] & WS_HEADER_MASK) headerBytesToRead += 4;

    uint8 opcode = GetOpcode();
    bool fin = IsFinal();
    // A zero opcode means continuation, so FIN separates the last fragment from a middle one; with
    // another opcode it separates a complete message from a first fragment.
    if (fin) kind = opcode ? WS_FRAME_COMPLETE : WS_FRAME_LAST;
    else kind = opcode ? WS_FRAME_FIRST : WS_FRAME_MIDDLE;
    if (opcode == WS_OPCODE_BINARY) kind |= WS_FRAME_BINARY;

    if (buffer[0] & WS_HEADER_RESERVED) return false;
    switch (opcode) {
    case WS_OPCODE_CONTINUATION:
    case WS_OPCODE_TEXT:
    case WS_OPCODE_BINARY:
        return true;
    case WS_OPCODE_CLOSE:
    case WS_OPCODE_PING:
    case WS_OPCODE_PONG:
        // payloadLength is still the raw code here, so 126 and 127 fail too: a control frame with
        // an extended length is refused before those length bytes are read.
        return fin && payloadLength <= WEBSOCKET_MAX_CONTROL_PAYLOAD;
    default:
        return false;
    }
}

// The length is recomputed from the code in buffer[1], because payloadLength may still hold 126 or
// 127 as a marker.
void WebsocketFrame::DecodeHeaderEnd()
{
    uint8 code = buffer[1] & WS_HEADER_LENGTH;
    if (code == 127) {
        payloadLength = 0;
        for (int i = 0; i < 8; i++) payloadLength = (payloadLength << 8) | buffer[2 + i];
        headerLength += 8;
    }
    else if (code == 126) {
        payloadLength = (static_cast<uint64>(buffer[2]) << 8) | buffer[3];
        headerLength += 2;
    }
    if (buffer[1] & WS_HEADER_MASK) {
        maskOffset = static_cast<uint32>(headerLength);
        headerLength += 4;
    }
}

// Reads the mask from the header in the buffer, so that header must stay intact until the last
// piece is done. A piece starting at payload offset 5 begins with mask byte 1. XOR is its own
// inverse, so the same call masks and unmasks.
void WebsocketFrame::Unmask(const void* data, void* out, uint64 length, uint64 offset) const
{
    const uint8* in = static_cast<const uint8*>(data);
    uint8* o = static_cast<uint8*>(out);
    const uint8* mask = buffer + maskOffset;
    for (uint64 i = 0; i < length; i++) o[i] = in[i] ^ mask[(offset + i) & 3];
}
