/*
 * Checks WebSocket frame encoding and decoding, largely against bytes written out by hand. A
 * sending frame is encoded and Wire collects what it would transmit; for a round trip those bytes
 * are copied into the buffer of a second frame, so the receiver knows nothing else about the
 * sender. Decoding has a fixed order: two bytes go to DecodeHeaderStart, which tells how many
 * header bytes are still missing, and DecodeHeaderEnd runs once they are in the buffer. Client
 * mode masks the payload and server mode does not, so the tests cover both.
 */
#include "network/websocket_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8> Bytes;

// A frame whose mask is fixed, so that masked frames are reproducible.
class FixedMaskFrame : public WebsocketFrame {
public:
    explicit FixedMaskFrame(uint32 mask) : mask(mask) {}
    uint32 mask;

protected:
    // Replaces the mask source of the base class, so a client frame can be compared byte for byte.
    uint32 NextMask() override { return mask; }
};

// The mask of the masked examples of RFC 6455 5.7: bytes 37 fa 21 3d.
constexpr uint32 RFC_MASK = 0x3d21fa37;

// What goes on the wire after an encode: the whole frame from the buffer in
// client mode, header and then payload in server mode.
Bytes Wire(const WebsocketFrame& f)
{
    Bytes out(f.GetBuffer(), f.GetBuffer() + f.GetHeaderLength());
    if (f.IsServerMode()) {
        // An empty payload is skipped, so no arithmetic is done on a payload pointer that may be
        // null, as after a ping without data.
        if (f.GetPayloadLength()) out.insert(out.end(), f.GetPayload(), f.GetPayload() + f.GetPayloadLength());
    }
    else {
        // In client mode the masked payload lies directly behind the header, so the bytes taken
        // here are the masked ones.
        out.insert(out.end(), f.GetBuffer() + f.GetHeaderLength(),
                   f.GetBuffer() + f.GetHeaderLength() + f.GetPayloadLength());
    }
    return out;
}

// Takes ints so that expressions such as 0x03 ^ 0x37 can stand in a list; each value keeps its low
// 8 bits.
Bytes B(std::initializer_list<int> l)
{
    Bytes b;
    for (int v : l) b.push_back(static_cast<uint8>(v));
    return b;
}

Bytes Text(const char* s) { return Bytes(s, s + strlen(s)); }

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Decodes a received frame the way the client reads it: two bytes, the rest
// of the header, then the payload (unmasked when masked).
struct Decoded {
    bool valid = false;
    uint32 kind = 0;
    uint8 opcode = 0;
    bool masked = false;
    uint64 headerLength = 0;
    // The length the header announces, kept apart from the payload bytes really present so that a
    // test can compare the two.
    uint64 payloadLength = 0;
    Bytes payload;
};

// The wire bytes must hold a complete header, since the copies below do not check the size. The
// frame keeps the decoded state afterwards.
Decoded Decode(WebsocketFrame& f, const Bytes& wire)
{
    Decoded d;
    memcpy(f.GetBuffer(), wire.data(), 2);
    d.valid = f.DecodeHeaderStart();
    // On a refused header the other fields keep their defaults, so callers check valid first.
    if (!d.valid) return d;
    // The count is known only after DecodeHeaderStart. For 0x81 0x85 it is 4, the mask alone.
    memcpy(f.GetBuffer() + 2, wire.data() + 2, f.GetHeaderBytesToRead());
    f.DecodeHeaderEnd();
    d.kind = f.GetKind();
    d.opcode = f.GetOpcode();
    d.masked = f.IsMasked();
    d.headerLength = f.GetHeaderLength();
    d.payloadLength = f.GetPayloadLength();
    // Takes everything behind the header instead of the announced length, so a wrong header length
    // shows up as a wrong payload.
    d.payload.assign(wire.begin() + d.headerLength, wire.end());
    // Unmasks in place, source and destination being the same bytes.
    if (d.masked) f.Unmask(d.payload.data(), d.payload.data(), d.payload.size());
    return d;
}

// Each row is used in both directions: encoding must give the wire bytes, and decoding those bytes
// must give the row back.
TEST(WebsocketFrame, Rfc6455Examples)
{
    Bytes hello = Text("Hello");
    struct Case {
        const char* name;
        bool server;
        uint32 kind;
        uint8 opcode;
        Bytes payload;
        Bytes wire;
    } cases[] = {
        {"unmasked text", true, WS_FRAME_COMPLETE, WS_OPCODE_TEXT, hello, Cat(B({0x81, 0x05}), hello)},
        {"masked text", false, WS_FRAME_COMPLETE, WS_OPCODE_TEXT, hello,
         B({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58})},
        {"first fragment", true, WS_FRAME_FIRST, WS_OPCODE_TEXT, Text("Hel"), Cat(B({0x01, 0x03}), Text("Hel"))},
        {"last fragment", true, WS_FRAME_LAST, WS_OPCODE_CONTINUATION, Text("lo"), Cat(B({0x80, 0x02}), Text("lo"))},
        {"unmasked ping", true, WS_FRAME_COMPLETE, WS_OPCODE_PING, hello, Cat(B({0x89, 0x05}), hello)},
        {"masked pong", false, WS_FRAME_COMPLETE, WS_OPCODE_PONG, hello,
         B({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58})},
        {"256 bytes binary", true, WS_FRAME_COMPLETE | WS_FRAME_BINARY, WS_OPCODE_BINARY, Bytes(256, 0x5a),
         Cat(B({0x82, 0x7e, 0x01, 0x00}), Bytes(256, 0x5a))},
        {"64 KiB binary", true, WS_FRAME_COMPLETE | WS_FRAME_BINARY, WS_OPCODE_BINARY, Bytes(65536, 0xa5),
         Cat(B({0x82, 0x7f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}), Bytes(65536, 0xa5))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixedMaskFrame tx(RFC_MASK);
        tx.SetServerMode(c.server);
        // Ping and pong have encoders of their own; for the other rows Encode has to derive the
        // opcode from the kind.
        if (c.opcode == WS_OPCODE_PING) tx.EncodePing(c.payload.data(), c.payload.size());
        else if (c.opcode == WS_OPCODE_PONG) tx.EncodePong(c.payload.data(), c.payload.size());
        else tx.Encode(c.kind, c.payload.data(), c.payload.size());
        EXPECT_EQ(Wire(tx), c.wire);

        WebsocketFrame rx;
        Decoded d = Decode(rx, c.wire);
        ASSERT_TRUE(d.valid);
        EXPECT_EQ(d.opcode, c.opcode);
        EXPECT_EQ(d.masked, !c.server);
        EXPECT_EQ(d.payloadLength, c.payload.size());
        EXPECT_EQ(d.payload, c.payload);
        // A last fragment has the continuation opcode, which does not say text or binary, so no
        // more than WS_FRAME_LAST can come back.
        uint32 expectKind = c.kind & WS_FRAME_LAST ? WS_FRAME_LAST : c.kind;
        EXPECT_EQ(d.kind, expectKind);
    }
}

// The lengths sit on both sides of each switch of form: up to 125 in the second byte, up to 65535
// in 2 more bytes, beyond that in 8 more.
TEST(WebsocketFrame, LengthForms)
{
    struct Case {
        uint64 length;
        uint8 code;
        uint64 serverHeader;
    } cases[] = {
        {0, 0, 2}, {125, 125, 2}, {126, 126, 4}, {65535, 126, 4}, {65536, 127, 10}, {0x123456789aULL, 127, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        WebsocketFrame f;
        f.SetServerMode(true);
        // A null payload works with any length here because server mode puts only the header in
        // the buffer; the last row announces about 78 GB without allocating it.
        f.Encode(WS_FRAME_COMPLETE | WS_FRAME_BINARY, nullptr, c.length);
        // The whole byte can be compared with the length code because the mask bit 0x80 is clear
        // in server mode.
        EXPECT_EQ(f.GetBuffer()[1], c.code);
        EXPECT_EQ(f.GetHeaderLength(), c.serverHeader);

        // The receiver reads exactly the announced header bytes and gets the
        // length back.
        Bytes wire(f.GetBuffer(), f.GetBuffer() + f.GetHeaderLength());
        WebsocketFrame rx;
        memcpy(rx.GetBuffer(), wire.data(), wire.size());
        ASSERT_TRUE(rx.DecodeHeaderStart());
        EXPECT_EQ(2 + rx.GetHeaderBytesToRead(), c.serverHeader);
        rx.DecodeHeaderEnd();
        EXPECT_EQ(rx.GetPayloadLength(), c.length);
        EXPECT_EQ(rx.GetHeaderLength(), c.serverHeader);
    }
    // Client frames carry the mask behind the length.
    for (uint64 length : {uint64(125), uint64(126), WEBSOCKET_MAX_PAYLOAD_SIZE}) {
        FixedMaskFrame f(0x01020304);
        // Unlike the server rows, these need real data, because client mode writes the masked
        // payload into the buffer.
        Bytes data(length, 0);
        f.Encode(WS_FRAME_COMPLETE, data.data(), length);
        // Two fixed bytes and 4 mask bytes make 6; a 16-bit length adds 2. The largest client
        // payload is expected to fit that form too.
        uint64 header = length > 125 ? 8 : 6;
        EXPECT_EQ(f.GetHeaderLength(), header);
        EXPECT_EQ(f.GetMaskOffset(), header - 4);
        // The mask goes out lowest byte first: 0x01020304 becomes 04 03 02 01.
        EXPECT_EQ(Bytes(f.GetBuffer() + header - 4, f.GetBuffer() + header), B({0x04, 0x03, 0x02, 0x01}));
        // Zero bytes masked are the mask itself.
        EXPECT_EQ(f.GetBuffer()[header + 1], 0x03);
    }
}

// The first byte is FIN (0x80) plus the opcode: 1 for text, 2 for binary, 0 for a continuation. A
// complete binary frame is thus 0x82, a first binary fragment 0x02.
TEST(WebsocketFrame, KindsGiveFinAndOpcode)
{
    struct Case {
        uint32 kind;
        uint8 byte0;
    } cases[] = {
        {WS_FRAME_COMPLETE, 0x81},
        {WS_FRAME_COMPLETE | WS_FRAME_BINARY, 0x82},
        {WS_FRAME_FIRST, 0x01},
        {WS_FRAME_FIRST | WS_FRAME_BINARY, 0x02},
        {WS_FRAME_MIDDLE, 0x00},
        {WS_FRAME_MIDDLE | WS_FRAME_BINARY, 0x00},
        {WS_FRAME_LAST, 0x80},
        {WS_FRAME_LAST | WS_FRAME_BINARY, 0x80},
    };
    for (const Case& c : cases) {
        WebsocketFrame f;
        f.SetServerMode(true);
        uint8 data[3] = {1, 2, 3};
        f.Encode(c.kind, data, sizeof data);
        EXPECT_EQ(f.GetBuffer()[0], c.byte0) << "kind " << c.kind;

        WebsocketFrame rx;
        memcpy(rx.GetBuffer(), f.GetBuffer(), 2);
        ASSERT_TRUE(rx.DecodeHeaderStart());
        // The binary flag is lost on middle and last fragments, so a receiver has to remember the
        // type from the first one.
        uint32 back = c.kind & (WS_FRAME_MIDDLE | WS_FRAME_LAST) ? c.kind & ~WS_FRAME_BINARY : c.kind;
        EXPECT_EQ(rx.GetKind(), back) << "kind " << c.kind;
    }
}

// The payload is the code, high byte first, and then the reason: 1000 is 03 e8. The 22 characters
// of the longer reason give length 24. A null reason counts as an empty one.
TEST(WebsocketFrame, CloseFrames)
{
    struct Case {
        bool server;
        uint16 code;
        const char* reason;
        Bytes wire;
    } cases[] = {
        {true, 1000, "", B({0x88, 0x02, 0x03, 0xe8})},
        {false, 1000, "", B({0x88, 0x82, 0x37, 0xfa, 0x21, 0x3d, 0x03 ^ 0x37, 0xe8 ^ 0xfa})},
        {true, 1002, "Frame / protocol error", Cat(B({0x88, 24, 0x03, 0xea}), Text("Frame / protocol error"))},
        {true, 1001, nullptr, B({0x88, 0x02, 0x03, 0xe9})},
    };
    for (const Case& c : cases) {
        FixedMaskFrame f(RFC_MASK);
        f.SetServerMode(c.server);
        f.EncodeCloseFrame(c.code, c.reason);
        EXPECT_EQ(Wire(f), c.wire);
        // The payload of a close frame lies in the frame's own buffer in both modes.
        EXPECT_EQ(f.GetPayload(), f.GetBuffer() + f.GetHeaderLength());
    }

    // Code and reason come back from a masked frame; a reason too long for
    // a control frame is cut to 123 bytes without splitting a character.
    struct Reason {
        std::string text;
        std::string sent;
    } reasons[] = {
        {"going away", "going away"},
        {std::string(123, 'r'), std::string(123, 'r')},
        {std::string(300, 'r'), std::string(123, 'r')},
        {std::string(122, 'r') + "\xc3\xa9", std::string(122, 'r')},
    };
    // A control payload holds at most 125 bytes, 2 of them for the code, which leaves 123. In the
    // last row the two-byte character would end at byte 124, so it is dropped whole and 122 bytes
    // remain.
    for (const Reason& r : reasons) {
        FixedMaskFrame f(0x7eadbeef);
        f.EncodeCloseFrame(4000, r.text.c_str());
        WebsocketFrame rx;
        Decoded d = Decode(rx, Wire(f));
        ASSERT_TRUE(d.valid);
        EXPECT_EQ(d.opcode, WS_OPCODE_CLOSE);
        ASSERT_EQ(d.payload.size(), 2 + r.sent.size());
        EXPECT_EQ((d.payload[0] << 8) | d.payload[1], 4000);
        EXPECT_EQ(std::string(d.payload.begin() + 2, d.payload.end()), r.sent);
    }
}

TEST(WebsocketFrame, ControlPayloadsAreCopied)
{
    // The caller's bytes may change right after encoding, in both modes.
    for (bool server : {true, false}) {
        FixedMaskFrame f(RFC_MASK);
        f.SetServerMode(server);
        // An array, not a pointer to the literal, so that it can be overwritten below.
        char data[] = "Hello";
        f.EncodePong(data, 5);
        Bytes wire = Wire(f);
        memset(data, 'x', 5);
        // Wire reads the payload again through the frame, so a frame that merely pointed at data
        // would now give x's.
        EXPECT_EQ(Wire(f), wire);
        WebsocketFrame rx;
        Decoded d = Decode(rx, wire);
        EXPECT_EQ(d.payload, Text("Hello"));
    }
    WebsocketFrame f;
    f.SetServerMode(true);
    f.EncodePing();
    EXPECT_EQ(Wire(f), B({0x89, 0x00}));
}

// Control opcodes have bit 0x08 set; they need FIN and a length code of at most 125. All verdicts
// must come from the first two bytes, as nothing more is put in the buffer.
TEST(WebsocketFrame, DecodeRefusesBrokenHeaders)
{
    struct Case {
        uint8 b0, b1;
        bool valid;
    } cases[] = {
        {0x88, 0x82, true},   // masked close of 2 bytes
        {0x89, 0x7d, true},   // ping with 125 bytes
        {0x89, 0x7e, false},  // ping with a 16-bit length
        {0x8a, 0xff, false},  // pong with a 64-bit length
        {0x09, 0x00, false},  // ping without FIN
        {0x08, 0x80, false},  // close without FIN
        {0xc1, 0x00, false},  // RSV1
        {0xa1, 0x00, false},  // RSV2
        {0x91, 0x00, false},  // RSV3
        {0x83, 0x00, false},  // reserved data opcode
        {0x87, 0x00, false},
        {0x8b, 0x00, false},  // reserved control opcode
        {0x8f, 0x00, false},
        {0x00, 0xff, true},   // middle fragment with the longest length form
    };
    for (const Case& c : cases) {
        WebsocketFrame f;
        f.GetBuffer()[0] = c.b0;
        f.GetBuffer()[1] = c.b1;
        // The casts make the bytes print as numbers; a uint8 would be streamed as a character.
        EXPECT_EQ(f.DecodeHeaderStart(), c.valid) << std::hex << int(c.b0) << " " << int(c.b1);
    }

    // The documented walk through 0x88 0x82: kind 1, 2 bytes, then the mask.
    WebsocketFrame f;
    f.GetBuffer()[0] = 0x88;
    f.GetBuffer()[1] = 0x82;
    ASSERT_TRUE(f.DecodeHeaderStart());
    EXPECT_EQ(f.GetKind(), WS_FRAME_COMPLETE);
    // A short length is already known here, before DecodeHeaderEnd.
    EXPECT_EQ(f.GetPayloadLength(), 2u);
    EXPECT_EQ(f.GetHeaderBytesToRead(), 4u);
    f.DecodeHeaderEnd();
    EXPECT_EQ(f.GetMaskOffset(), 2u);
    EXPECT_EQ(f.GetHeaderLength(), 6u);
}

// The mask repeats every 4 bytes, so a piece must start at the mask byte that belongs to its
// position in the payload.
TEST(WebsocketFrame, UnmaskInPieces)
{
    // Four different mask bytes, so that a wrong starting position changes the result.
    FixedMaskFrame f(0x44332211);
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8>(i * 7);
    f.Encode(WS_FRAME_COMPLETE | WS_FRAME_BINARY, data.data(), data.size());
    Bytes masked(f.GetBuffer() + f.GetHeaderLength(), f.GetBuffer() + f.GetHeaderLength() + data.size());
    // Unmasking is its own inverse, also when done piece by piece at odd offsets.
    Bytes out(masked.size());
    size_t at = 0;
    // The pieces add up to 1000 and start at 0, 3, 4 and 254, which is mask byte 0, 3, 0 and 2.
    for (size_t piece : {size_t(3), size_t(1), size_t(250), size_t(746)}) {
        f.Unmask(masked.data() + at, out.data() + at, piece, at);
        at += piece;
    }
    EXPECT_EQ(out, data);
}

}  // namespace
