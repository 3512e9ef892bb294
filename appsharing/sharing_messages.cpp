/*
 * Encodes and decodes the sharing messages at fixed byte offsets, with no state kept between
 * calls. The application texts become JSON by code that runs twice over one path, first with a
 * null buffer to count and then to write. Decoded structs point into the received message instead
 * of copying it, so they are valid only as long as its bytes are. Received bytes go through
 * sharing_message_check first, and sharing_write_answer relies on that when it reads the request.
 * Image blocks are written and walked by a matching pair of functions that must agree on the
 * record layout.
 */
#include "appsharing/sharing_messages.h"

#include <cstring>

const char* sharing_coder_name(uint32 coder)
{
    // Whatever lies between the two ends goes to coder_name, so the range works only while no
    // unrelated coder number falls inside it.
    return coder >= SHARING_CODER_JRFB && coder <= SHARING_CODER_VIDEO ? coder_name(coder) : "";
}

namespace {

// A JSON string body of text, escaped; out may be null to count only.
unsigned json_escape(uint8* out, const char* text)
{
    static const char hex[] = "0123456789abcdef";
    // n grows by the same amount with and without a buffer, which keeps the counted length equal
    // to the written one.
    unsigned n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        if (*p == '"' || *p == '\\') {
            if (out) {
                out[n] = '\\';
                out[n + 1] = *p;
            }
            n += 2;
        }
        else if (*p < 0x20) {
            if (out) {
                memcpy(out + n, "\\u00", 4);
                out[n + 4] = uint8(hex[*p >> 4]);
                out[n + 5] = uint8(hex[*p & 15]);
            }
            n += 6;
        }
        else {
            // Bytes from 0x80 up pass unchanged, so UTF-8 text stays as it is.
            if (out) out[n] = *p;
            n++;
        }
    }
    return n;
}

// Writes one member with the brace or comma in front of it and returns its length; app_object adds
// the closing brace. The name is not escaped, so it must be plain text. Name "sender" with value
// "x" and first unset takes 2 + 6 + 3 + 1 + 1 = 13 bytes.
unsigned json_member(uint8* out, const char* name, const char* value, bool first)
{
    unsigned n = 0;
    auto raw = [&](const char* s) {
        unsigned l = unsigned(strlen(s));
        if (out) memcpy(out + n, s, l);
        n += l;
    };
    raw(first ? "{\"" : ",\"");
    raw(name);
    raw("\":\"");
    n += json_escape(out ? out + n : nullptr, value);
    raw("\"");
    return n;
}

// {"name":...,"description":...,"sender":...} without a terminating zero;
// 0 when one of the texts is unknown.
unsigned app_object(uint8* out, const SharingAppTexts& t)
{
    // With 0 returned the create message consists of its fixed part alone.
    if (!t.name || !t.description || !t.sender) return 0;
    unsigned n = json_member(out, "name", t.name, true);
    n += json_member(out ? out + n : nullptr, "description", t.description, false);
    n += json_member(out ? out + n : nullptr, "sender", t.sender, false);
    if (out) out[n] = '}';
    // The closing brace counts even when there is no buffer to put it in.
    return n + 1;
}

}  // namespace

// Counts the JSON with a null buffer, so the result is exactly what sharing_write_create_session
// returns for the same texts and rc. Size the buffer with it before writing.
unsigned sharing_create_session_length(const SharingAppTexts& texts, bool rc)
{
    return (rc ? 8 : 6) + app_object(nullptr, texts);
}

unsigned sharing_write_create_session(uint8* out, uint8 sessionId, uint16 width, uint16 height,
                                      const SharingAppTexts& texts, bool rc, uint16 nextBlock)
{
    out[0] = rc ? SHARING_RC_CREATE_SESSION : SHARING_CREATE_SESSION;
    out[1] = sessionId;
    sharing_put16(out + 2, width);
    sharing_put16(out + 4, height);
    unsigned n = 6;
    if (rc) {
        // The block number takes two more bytes, so the JSON starts at offset 8 instead of 6;
        // nextBlock is unused without rc.
        sharing_put16(out + 6, nextBlock);
        n = 8;
    }
    return n + app_object(out + n, texts);
}

unsigned sharing_write_update_session(uint8* out, uint8 sessionId, uint16 width, uint16 height)
{
    out[0] = SHARING_UPDATE_SESSION;
    out[1] = sessionId;
    sharing_put16(out + 2, width);
    sharing_put16(out + 4, height);
    return 6;
}

// out needs room for six bytes, the longest answer. Its second byte is written even when the
// result is 0, so callers must go by the returned length. A request for session 0x05 is answered
// with 0x85, because bit 7 is seen from the receiver's side.
unsigned sharing_write_answer(uint8* out, const uint8* request, unsigned length)
{
    const uint8 type = request[0];
    out[1] = uint8(request[1] ^ SHARING_SESSION_OF_RECEIVER);
    switch (type) {
    case SHARING_CREATE_SESSION:
    case SHARING_RC_CREATE_SESSION:
        // Both create types share this answer, so the type + 1 rule must not be applied to type
        // 66, which would give 67, a different message.
        out[0] = SHARING_CREATE_SESSION_ACK;
        return 2;
    case SHARING_DELETE_SESSION:
    case SHARING_LOW_QUALITY_IMAGE_ANNOUNCE:
        out[0] = uint8(type + 1);
        return 2;
    case SHARING_UPDATE_SESSION:
        if (length < 6) return 0;
        out[0] = SHARING_UPDATE_SESSION_ACK;
        // Width and height go back as they came, in the same byte order.
        memcpy(out + 2, request + 2, 4);
        return 6;
    case SHARING_INFO_MESSAGE:
        if (length < 3) return 0;
        out[0] = SHARING_INFO_MESSAGE_ACK;
        out[2] = request[2];
        return 3;
    case SHARING_INFO_KEYBOARD_MESSAGE:
        if (length < 4) return 0;
        out[0] = SHARING_INFO_KEYBOARD_MESSAGE_ACK;
        out[2] = request[2];
        out[3] = request[3];
        return 4;
    default:
        // A chunk's answer repeats its flags, which hold the transfer id, and its index, so the
        // sender can match it to the chunk. Type 18 is answered with 19.
        if (sharing_is_chunk(type) && length >= 4) {
            out[0] = uint8(type + 1);
            out[2] = request[2];
            out[3] = request[3];
            return 4;
        }
        return 0;
    }
}

unsigned sharing_write_info(uint8* out, uint8 sessionId, uint8 sequence, uint8 subtype, const uint8* payload,
                            unsigned payloadLength)
{
    out[0] = SHARING_INFO_MESSAGE;
    out[1] = sessionId;
    out[2] = sequence;
    // The length byte counts the subtype too, so the payload may have at most 254 bytes. Three
    // payload bytes give 4 here and a message of 8 bytes.
    out[3] = uint8(payloadLength + 1);
    out[4] = subtype;
    // payload may be null when its length is 0.
    if (payloadLength) memcpy(out + 5, payload, payloadLength);
    return 5 + payloadLength;
}

unsigned sharing_write_lost_sequence(uint8* out, uint8 sessionId, uint8 sequence, uint16 first, uint8 count)
{
    // First block 300 and count 2 give the payload 01 2c 02; the finished message has the 8 bytes
    // that info_least_length asks for.
    uint8 p[3];
    sharing_put16(p, first);
    p[2] = count;
    return sharing_write_info(out, sessionId, sequence, SHARING_INFO_RCP_LOST_SEQUENCE, p, 3);
}

unsigned sharing_write_image_update(uint8* out, uint8 sessionId, unsigned column, unsigned row, unsigned version,
                                    unsigned update, unsigned x, unsigned y, unsigned width, unsigned height,
                                    unsigned kind, const uint8* data, unsigned length)
{
    // Ten arguments are cut to one byte each, so the caller must keep them within 0 to 255; grid
    // columns and rows are well inside that.
    out[0] = SHARING_IMAGE_UPDATE;
    out[1] = sessionId;
    out[2] = uint8(column);
    out[3] = uint8(row);
    out[4] = uint8(version);
    out[5] = uint8(update);
    out[6] = uint8(x);
    out[7] = uint8(y);
    out[8] = uint8(width);
    out[9] = uint8(height);
    out[10] = uint8(kind);
    if (length) memcpy(out + SHARING_IMAGE_UPDATE_HEADER, data, length);
    return SHARING_IMAGE_UPDATE_HEADER + length;
}

namespace {

// Least length of each info subtype (offset 5 onwards counted).
unsigned info_least_length(uint8 subtype)
{
    // These are compared with 4 + the info length, that is, counted from the start of the message:
    // 5 is a subtype without payload, 9 leaves four payload bytes after it.
    switch (subtype) {
    case SHARING_INFO_GIVE_CONTROL_TO:
    case SHARING_INFO_TAKE_CONTROL:
    case SHARING_INFO_INPUT:
    case SHARING_INFO_INPUT2: return 9;
    case SHARING_INFO_KEYBOARD_MESSAGE_SEQ:
    case SHARING_INFO_RCP_IGNORE_INFO_KEYBOARD_MESSAGE_SEQ: return 7;
    case SHARING_INFO_RCP_LOST_SEQUENCE: return 8;
    case SHARING_INFO_RCP_IGNORE_INFO_MESSAGE_SEQ: return 6;
    default: return 5;
    }
}

// Walks the whole message, so one bad record rejects all of them, and so does a message without a
// single record.
bool blocks_fit(const uint8* m, unsigned length)
{
    unsigned offset = 0;
    SharingImageBlock b;
    bool bad = false;
    unsigned n = 0;
    while (sharing_next_block(m, length, &offset, &b, &bad)) n++;
    return !bad && n > 0;
}

}  // namespace

bool sharing_message_check(const uint8* m, unsigned length)
{
    if (!m || length < 2) return false;
    switch (m[0]) {
    case SHARING_CREATE_SESSION:
    case SHARING_UPDATE_SESSION:
    case SHARING_UPDATE_SESSION_ACK: return length >= 6;
    case SHARING_RC_CREATE_SESSION: return length >= 8;
    case SHARING_IMAGE_UPDATE: return length >= SHARING_IMAGE_UPDATE_HEADER;
    case SHARING_MOUSE_POSITION: return length >= 7;
    case SHARING_MOUSE_MOVE: return length >= 10;
    case SHARING_INFO_MESSAGE: {
        // The info length includes the subtype, so 0 cannot be right; sharing_read_info subtracts
        // one from it and would wrap.
        if (length < 5 || m[3] == 0) return false;
        // The info must end within the message, though bytes after it are tolerated. An info
        // length of 4 ends at 8, enough for a lost sequence but not for a control message.
        const unsigned end = 4u + m[3];
        return end <= length && end >= info_least_length(m[4]);
    }
    case SHARING_INFO_MESSAGE_ACK:
    case SHARING_LOW_QUALITY_IMAGE:
    case SHARING_MOUSE_SHAPE:
    // The third byte is read by users of these types without another length check.
    case SHARING_RC_SESSION_CREATED: return length >= 3;
    case SHARING_INFO_KEYBOARD_MESSAGE: return length >= 9;
    case SHARING_INFO_KEYBOARD_MESSAGE_ACK: return length >= 4;
    case SHARING_IMAGE_BLOCK:
    case SHARING_IMAGE_BLOCKS: return blocks_fit(m, length);
    default:
        if (sharing_is_chunk(m[0])) {
            SharingChunk c;
            // The parsed chunk is thrown away; only the header and payload length test matters
            // here.
            return sharing_read_chunk(m, length, &c);
        }
        if (sharing_is_chunk_answer(m[0])) return length >= 4;
        return true;
    }
}

bool sharing_read_image_update(const uint8* m, unsigned length, SharingImageUpdate* o)
{
    if (!m || length < SHARING_IMAGE_UPDATE_HEADER || m[0] != SHARING_IMAGE_UPDATE) return false;
    o->sessionId = m[1];
    o->column = m[2];
    o->row = m[3];
    o->version = m[4];
    o->update = m[5];
    o->x = m[6];
    o->y = m[7];
    o->width = m[8];
    o->height = m[9];
    o->kind = m[10];
    // Points into m; an update with nothing after the header gives length 0.
    o->data = m + SHARING_IMAGE_UPDATE_HEADER;
    o->length = length - SHARING_IMAGE_UPDATE_HEADER;
    return true;
}

bool sharing_read_info(const uint8* m, unsigned length, SharingInfo* o)
{
    if (!m || m[0] != SHARING_INFO_MESSAGE || !sharing_message_check(m, length)) return false;
    o->sessionId = m[1];
    o->sequence = m[2];
    o->subtype = m[4];
    o->payload = m + 5;
    // Cannot wrap, since the check has refused an info length of 0.
    o->payloadLength = m[3] - 1u;
    return true;
}

bool sharing_read_lost_sequence(const SharingInfo& info, uint16* first, uint8* count)
{
    if (info.subtype != SHARING_INFO_RCP_LOST_SEQUENCE || info.payloadLength < 3) return false;
    *first = sharing_get16(info.payload);
    *count = info.payload[2];
    return true;
}

bool sharing_read_size(const uint8* m, unsigned length, uint16* width, uint16* height)
{
    if (!m || length < 6) return false;
    switch (m[0]) {
    case SHARING_CREATE_SESSION:
    case SHARING_UPDATE_SESSION:
    case SHARING_UPDATE_SESSION_ACK: break;
    case SHARING_RC_CREATE_SESSION:
        if (length < 8) return false;
        break;
    default: return false;
    }
    *width = sharing_get16(m + 2);
    *height = sharing_get16(m + 4);
    return true;
}

namespace {
// Records of these kinds carry no length field, as their data is always four bytes.
bool fixed_four(uint8 kind) { return kind == 2 || kind == 4; }
}  // namespace

unsigned sharing_block_record_length(const SharingImageBlock& b)
{
    // 17 fixed bytes, a four-byte length field and the data; for the fixed kinds the four data
    // bytes stand where the length field would be.
    return fixed_four(b.kind) ? 21 : 21 + b.length;
}

unsigned sharing_blocks_fitting(const SharingImageBlock* blocks, unsigned n)
{
    if (n == 0) return 0;
    // Three blocks of 500, 500 and 100 data bytes count 521, 521 and 121: two make 1042, the third
    // would make 1163 and pass 1074, so the result is 2.
    unsigned total = sharing_block_record_length(blocks[0]);
    unsigned count = 1;
    while (count < n) {
        const unsigned next = sharing_block_record_length(blocks[count]);
        if (total + next > SHARING_BLOCKS_MESSAGE_LIMIT) break;
        total += next;
        count++;
    }
    return count;
}

unsigned sharing_blocks_message_length(const SharingImageBlock* blocks, unsigned count)
{
    // A lone block has no length field, because the end of the message marks the end of its data.
    // It is therefore four bytes shorter than its packing length, except for the fixed kinds.
    if (count == 1) return fixed_four(blocks[0].kind) ? 21 : SHARING_BLOCK_FIXED + blocks[0].length;
    unsigned n = 0;
    for (unsigned i = 0; i < count; i++) n += sharing_block_record_length(blocks[i]);
    return n;
}

unsigned sharing_write_blocks(uint8* out, const SharingImageBlock* blocks, unsigned count)
{
    // The type byte is repeated at the head of each record, and sharing_next_block refuses a
    // record whose type differs from the first.
    const uint8 type = count == 1 ? SHARING_IMAGE_BLOCK : SHARING_IMAGE_BLOCKS;
    unsigned n = 0;
    for (unsigned i = 0; i < count; i++) {
        const SharingImageBlock& b = blocks[i];
        uint8* r = out + n;
        r[0] = type;
        r[1] = b.sessionId;
        sharing_put16(r + 2, b.sequence);
        sharing_put16(r + 4, b.x);
        sharing_put16(r + 6, b.y);
        sharing_put16(r + 8, b.width);
        sharing_put16(r + 10, b.height);
        r[12] = b.kind;
        r[13] = fixed_four(b.kind) ? 0 : b.format;
        r[14] = b.flags;
        sharing_put16(r + 15, b.value);
        if (fixed_four(b.kind)) {
            // Zeroed first, so shorter or absent data is padded; longer data is cut to four bytes.
            memset(r + 17, 0, 4);
            if (b.data) memcpy(r + 17, b.data, b.length < 4 ? b.length : 4);
            n += 21;
        }
        else if (count == 1) {
            if (b.length) memcpy(r + 17, b.data, b.length);
            n += SHARING_BLOCK_FIXED + b.length;
        }
        else {
            sharing_put32(r + 17, b.length);
            if (b.length) memcpy(r + 21, b.data, b.length);
            n += 21 + b.length;
        }
    }
    return n;
}

bool sharing_next_block(const uint8* m, unsigned length, unsigned* offset, SharingImageBlock* o, bool* bad)
{
    // Reaching the end returns false with *bad untouched, so the caller must set it to false
    // beforehand to tell the end from a broken record.
    if (!m || *offset >= length) return false;
    const unsigned left = length - *offset;
    const uint8* r = m + *offset;
    if (left < SHARING_BLOCK_FIXED || r[0] != m[0] || (r[0] != SHARING_IMAGE_BLOCK && r[0] != SHARING_IMAGE_BLOCKS)) {
        *bad = true;
        return false;
    }
    const uint8 kind = r[12];
    const bool single = r[0] == SHARING_IMAGE_BLOCK;
    uint32 n;
    unsigned dataAt = 21;
    if (fixed_four(kind)) {
        n = 4;
        dataAt = SHARING_BLOCK_FIXED;
    }
    else if (single) {
        // A single block owns everything after the fixed part, so its length follows from the
        // message length.
        n = left - SHARING_BLOCK_FIXED;
        dataAt = SHARING_BLOCK_FIXED;
    }
    else {
        if (left < 21) {
            *bad = true;
            return false;
        }
        n = sharing_get32(r + 17);
    }
    // Compared by subtraction, because a length near 2^32 added to dataAt would wrap and seem to
    // fit. The first test must come first to keep left - dataAt from wrapping in turn.
    if (left < dataAt || n > left - dataAt) {
        *bad = true;
        return false;
    }
    o->sessionId = r[1];
    o->sequence = sharing_get16(r + 2);
    o->x = sharing_get16(r + 4);
    o->y = sharing_get16(r + 6);
    o->width = sharing_get16(r + 8);
    o->height = sharing_get16(r + 10);
    o->kind = kind;
    o->format = r[13];
    o->flags = r[14];
    o->value = sharing_get16(r + 15);
    o->data = r + dataAt;
    o->length = n;
    // A one-record message ends with its record.
    *offset = single ? length : *offset + dataAt + n;
    return true;
}

bool sharing_read_chunk(const uint8* m, unsigned length, SharingChunk* o)
{
    if (!m || length < SHARING_CHUNK_HEADER || !sharing_is_chunk(m[0])) return false;
    const uint32 n = sharing_get32(m + 12);
    // The subtraction cannot wrap, as the header length was tested above.
    if (n > length - SHARING_CHUNK_HEADER) return false;
    o->type = m[0];
    o->sessionId = m[1];
    o->flags = m[2];
    o->index = m[3];
    o->total = sharing_get32(m + 4);
    o->offset = sharing_get32(m + 8);
    o->length = n;
    o->data = m + SHARING_CHUNK_HEADER;
    return true;
}

unsigned sharing_chunk_count(uint32 total)
{
    // Rounds up in 64 bits, since a total near 2^32 would wrap in 32. 1059 bytes take one chunk
    // and 1060 take two.
    return total == 0 ? 1 : unsigned((uint64(total) + SHARING_CHUNK_PAYLOAD - 1) / SHARING_CHUNK_PAYLOAD);
}

// index must be below sharing_chunk_count(total), or total - offset wraps. For 2500 bytes there
// are three chunks; index 2 starts at 2118, carries 382 bytes, is marked last and makes a message
// of 398.
unsigned sharing_write_chunk(uint8* out, uint8 type, uint8 transferId, unsigned index, const uint8* object,
                             uint32 total)
{
    const unsigned count = sharing_chunk_count(total);
    const uint32 offset = uint32(index) * SHARING_CHUNK_PAYLOAD;
    const uint32 n = total - offset < SHARING_CHUNK_PAYLOAD ? total - offset : SHARING_CHUNK_PAYLOAD;
    // The transfer id has six bits, the upper two being the first and last marks; an object of one
    // chunk gets both.
    uint8 flags = uint8(transferId & 0x3f);
    if (index == 0) flags |= SHARING_CHUNK_FIRST;
    if (index + 1 == count) flags |= SHARING_CHUNK_LAST;
    out[0] = type;
    out[1] = 0;
    out[2] = flags;
    // Starts over after 256 chunks, while the offset field still gives the full position.
    out[3] = uint8(index);
    sharing_put32(out + 4, total);
    sharing_put32(out + 8, offset);
    sharing_put32(out + 12, n);
    if (n) memcpy(out + SHARING_CHUNK_HEADER, object + offset, n);
    return SHARING_CHUNK_HEADER + n;
}
