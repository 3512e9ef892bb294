// The sharing messages as bytes: what each writer puts where, the answers,
// chunking and block packing at their limits, and the lengths below which a
// reader refuses a message.
#include "appsharing/sharing_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8>;

Bytes answer(const Bytes& request)
{
    uint8 out[16];
    unsigned n = sharing_write_answer(out, request.data(), unsigned(request.size()));
    return Bytes(out, out + n);
}

}  // namespace

TEST(SharingMessages, CreateSessionWithAndWithoutTexts)
{
    SharingAppTexts none;
    none.name = "Editor";
    none.description = "a file";   // sender unknown: no object
    uint8 out[256];
    // Name and description add nothing without a sender: the message stays at type, session and
    // two 16-bit sizes, 6 bytes.
    EXPECT_EQ(sharing_create_session_length(none, false), 6u);
    EXPECT_EQ(sharing_write_create_session(out, 3, 1280, 720, none, false, 0), 6u);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{0, 3, 0x05, 0x00, 0x02, 0xd0}));
    EXPECT_EQ(sharing_write_create_session(out, 3, 1280, 720, none, true, 0xfffe), 8u);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{66, 3, 0x05, 0x00, 0x02, 0xd0, 0xff, 0xfe}));

    SharingAppTexts all = none;
    all.sender = "Ann \"A\"";
    const unsigned n = sharing_write_create_session(out, 1, 10, 20, all, false, 0);
    ASSERT_EQ(n, sharing_create_session_length(all, false));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 6, n - 6),
              "{\"name\":\"Editor\",\"description\":\"a file\",\"sender\":\"Ann \\\"A\\\"\"}");
}

TEST(SharingMessages, AnswersToggleTheSessionAndEcho)
{
    // An answer takes the request's type plus one, except that 66 is answered with 1 just as type
    // 0 is, and flips bit 7 of the session: 0x05 becomes 0x85 and 0x85 becomes 0x05. Bytes that
    // identify the request, such as the 77 of the info message, are echoed. Type 6 gets no answer.
    struct Case {
        Bytes request, expected;
    } cases[] = {
        {{0, 0x05, 0, 1, 0, 1}, {1, 0x85}},
        {{66, 0x85, 0, 1, 0, 1, 0, 0}, {1, 0x05}},
        {{2, 0x05}, {3, 0x85}},
        {{4, 0x05, 1, 2, 3, 4}, {5, 0x85, 1, 2, 3, 4}},
        {{10, 0x85, 77, 1, 64}, {11, 0x05, 77}},
        {{13, 0x02}, {14, 0x82}},
        {{15, 0x81, 0x12, 0x34, 0, 0, 0, 0, 0}, {16, 0x01, 0x12, 0x34}},
        {{28, 0x00, 0xc5, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {29, 0x80, 0xc5, 9}},
        {{6, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(answer(c.request), c.expected) << int(c.request[0]);
}

TEST(SharingMessages, InfoAndTags)
{
    uint8 out[32];
    const uint8 name[] = {'a', 'b', 0};
    // Five header bytes and three of payload. Byte 3 is a length that counts the subtype as well
    // as the payload, so it is 4 here.
    EXPECT_EQ(sharing_write_info(out, 4, 9, SHARING_INFO_ADD_PARTICIPANT, name, 3), 8u);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{10, 4, 9, 4, 0, 'a', 'b', 0}));

    EXPECT_EQ(sharing_write_lost_sequence(out, 0x81, 3, 65535, 2), 8u);
    SharingInfo info;
    ASSERT_TRUE(sharing_read_info(out, 8, &info));
    uint16 first;
    uint8 count;
    ASSERT_TRUE(sharing_read_lost_sequence(info, &first, &count));
    EXPECT_EQ(first, 65535);
    EXPECT_EQ(count, 2);

    EXPECT_EQ(sharing_tag(6, 0x05, 1023), 0x060503ffu);
    SharingCounter c;
    // Take returns the current value and then steps on; after 1023 it wraps to 0, so the numbers
    // fit in ten bits.
    c.Set(1023);
    EXPECT_EQ(c.Take(), 1023);
    EXPECT_EQ(c.Take(), 0);
    EXPECT_STREQ(sharing_coder_name(192), "JRFB");
    EXPECT_STREQ(sharing_coder_name(193), "JRFB2");
    EXPECT_STREQ(sharing_coder_name(194), "VIDEO_CODER");
    EXPECT_STREQ(sharing_coder_name(195), "");
}

TEST(SharingMessages, ChunksAtTheirLimits)
{
    // A chunk holds at most 1059 bytes; 0x40 marks the first, 0x80 the last, and a lone chunk
    // carries both as 0xc0. An empty object still takes one chunk of length 0.
    struct Case {
        uint32 total;
        std::vector<std::pair<uint8, uint32>> flagsAndLengths;
    } cases[] = {
        {0, {{0xc0, 0}}},
        {1059, {{0xc0, 1059}}},
        {1060, {{0x40, 1059}, {0x80, 1}}},
        {3 * 1059 + 5, {{0x40, 1059}, {0x00, 1059}, {0x00, 1059}, {0x80, 5}}},
    };
    for (const Case& c : cases) {
        Bytes object(c.total);
        // The pattern repeats every 256 bytes and 1059 is not a multiple of that, so a chunk taken
        // from a neighbouring chunk's place would not rebuild the object.
        for (uint32 i = 0; i < c.total; i++) object[i] = uint8(i * 7);
        ASSERT_EQ(sharing_chunk_count(c.total), c.flagsAndLengths.size());
        Bytes rebuilt(c.total);
        for (unsigned i = 0; i < c.flagsAndLengths.size(); i++) {
            // Room for 16 header bytes plus the 1059 of a full chunk.
            uint8 out[1075];
            const unsigned n = sharing_write_chunk(out, 18, 5, i, object.data(), c.total);
            SharingChunk ch;
            ASSERT_TRUE(sharing_read_chunk(out, n, &ch));
            EXPECT_EQ(ch.flags, c.flagsAndLengths[i].first | 5);
            EXPECT_EQ(ch.length, c.flagsAndLengths[i].second);
            EXPECT_EQ(ch.offset, i * 1059);
            EXPECT_EQ(ch.index, i);
            EXPECT_EQ(ch.total, c.total);
            std::copy(ch.data, ch.data + ch.length, rebuilt.begin() + ch.offset);
        }
        EXPECT_EQ(rebuilt, object);
    }
    // 247 full chunks hold 261573 bytes, and the remaining 571 need one more.
    EXPECT_EQ(sharing_chunk_count(262144), 248u);
}

TEST(SharingMessages, BlocksPackWithinTheLimit)
{
    Bytes d1(500, 1), d2(600, 2), d3(400, 3), d4(400, 4);
    auto block = [](uint16 seq, const Bytes& d) {
        SharingImageBlock b;
        b.sessionId = 7;
        b.sequence = seq;
        b.x = 100;
        b.width = 64;
        b.kind = 1;
        b.format = 9;
        b.flags = 0x0e;
        b.value = 0x1234;
        b.data = d.data();
        b.length = unsigned(d.size());
        return b;
    };
    SharingImageBlock apart[] = {block(1, d1), block(2, d2)};
    // 500 and 600 bytes together are too much for one message, so only the first block fits.
    EXPECT_EQ(sharing_blocks_fitting(apart, 2), 1u);
    EXPECT_EQ(sharing_blocks_fitting(apart + 1, 1), 1u);

    SharingImageBlock together[] = {block(3, d3), block(4, d4), block(5, d1)};
    ASSERT_EQ(sharing_blocks_fitting(together, 3), 2u);
    Bytes m(sharing_blocks_message_length(together, 2));
    ASSERT_EQ(sharing_write_blocks(m.data(), together, 2), m.size());
    // Each record has 21 bytes in front of its 400 of data, the last four of them its length: 2 *
    // 421 = 842. The second record starts at 421 with a type byte of its own.
    EXPECT_EQ(m.size(), 842u);
    EXPECT_EQ(m[0], 65);
    EXPECT_EQ(m[421], 65);
    EXPECT_EQ(sharing_get32(&m[17]), 400u);
    ASSERT_TRUE(sharing_message_check(m.data(), unsigned(m.size())));
    unsigned offset = 0;
    bool bad = false;
    SharingImageBlock r;
    std::vector<uint16> seqs;
    // Each call moves offset past one record. It returns false both at the end and on a malformed
    // record, and bad tells the two apart.
    while (sharing_next_block(m.data(), unsigned(m.size()), &offset, &r, &bad)) {
        seqs.push_back(r.sequence);
        EXPECT_EQ(r.length, 400u);
        EXPECT_EQ(r.value, 0x1234);
        EXPECT_EQ(r.flags, 0x0e);
    }
    EXPECT_FALSE(bad);
    EXPECT_EQ(seqs, (std::vector<uint16>{3, 4}));

    // A single record carries its data to the end, without a length.
    Bytes one(sharing_blocks_message_length(apart, 1));
    sharing_write_blocks(one.data(), apart, 1);
    // 17 header bytes plus 500 of data; the four length bytes of a type 65 record are left out.
    EXPECT_EQ(one.size(), 517u);
    EXPECT_EQ(one[0], 64);
}

// Every message too short for what its type or subtype carries is refused
// before a field is read.
TEST(SharingMessages, ShortMessagesRefused)
{
    // The first two rows are used again by index below, so their places matter. In the info rows
    // byte 3 is the claimed length: 3 matches the bytes present but is too little for subtype 65,
    // while 4 claims one byte more than is there.
    const Bytes cases[] = {
        {6, 1, 0, 0, 0, 0, 0, 0, 0, 0},            // IMAGE_UPDATE < 11
        {5, 0x81, 0, 1, 0},                         // Update_session_ack < 6
        {10, 0x81, 1, 3, 65, 0, 1},                 // RCP_LOST_SEQUENCE < 8
        {10, 0x81, 1, 9, 0, 'a', 0},                // info length past the end
        {10, 0x81, 1, 4, 65, 0, 1},                 // info length one past the end
        {10, 0x81, 1, 0},                           // no subtype
        {66, 1, 0, 1, 0, 1, 0},                     // RC_CREATE_SESSION < 8
        {65, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 1},   // record length past the end
        {64, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1},              // kind 2 without its 4 bytes
        {18, 0, 0xc0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2, 1},              // chunk length past the end
        {9, 0x81, 0, 0, 0, 0, 0, 0, 0},             // MOUSE_MOVE < 10
        {1},
    };
    for (const Bytes& m : cases) EXPECT_FALSE(sharing_message_check(m.data(), unsigned(m.size()))) << int(m[0]);
    // The readers must refuse on their own, not only after sharing_message_check.
    SharingImageUpdate u;
    EXPECT_FALSE(sharing_read_image_update(cases[0].data(), unsigned(cases[0].size()), &u));
    uint16 w, h;
    EXPECT_FALSE(sharing_read_size(cases[1].data(), unsigned(cases[1].size()), &w, &h));

    // The first three are exactly as long as required: 11 bytes, 8 bytes and the bare two-byte
    // header.
    const Bytes good[] = {
        {6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {10, 0x81, 1, 4, 65, 0, 1, 2},
        {1, 0x81},
        {7, 0},   // unknown types pass with their header
    };
    for (const Bytes& m : good) EXPECT_TRUE(sharing_message_check(m.data(), unsigned(m.size()))) << int(m[0]);
}
