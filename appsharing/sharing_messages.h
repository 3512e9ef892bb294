// The application-sharing messages: one SCTP user message each, big-endian
// fields after a two-byte header (type, session id byte). Writers fill
// caller buffers; readers check the length of what they are given before any
// field is read and answer false for a message too short for its type.
#pragma once

#include "media/media.h"
#include "runtime/int_types.h"

// Dialects, chosen by the coder negotiated for the sharing channel (the
// media engine's coder numbers).
constexpr uint32 SHARING_CODER_JRFB = CODER_JRFB;
constexpr uint32 SHARING_CODER_JRFB2 = CODER_JRFB2;
constexpr uint32 SHARING_CODER_VIDEO = CODER_APPSHARING_VIDEO;
// "JRFB", "JRFB2", "VIDEO_CODER"; the empty text for other numbers.
const char* sharing_coder_name(uint32 coder);

// Message types.
enum : uint8 {
    SHARING_CREATE_SESSION = 0,
    SHARING_CREATE_SESSION_ACK = 1,
    SHARING_DELETE_SESSION = 2,
    SHARING_DELETE_SESSION_ACK = 3,
    SHARING_UPDATE_SESSION = 4,
    SHARING_UPDATE_SESSION_ACK = 5,
    SHARING_IMAGE_UPDATE = 6,
    SHARING_MOUSE_POSITION = 8,
    SHARING_MOUSE_MOVE = 9,
    SHARING_INFO_MESSAGE = 10,
    SHARING_INFO_MESSAGE_ACK = 11,
    SHARING_LOW_QUALITY_IMAGE = 12,
    SHARING_LOW_QUALITY_IMAGE_ANNOUNCE = 13,
    SHARING_LOW_QUALITY_IMAGE_ANNOUNCE_ACK = 14,
    SHARING_INFO_KEYBOARD_MESSAGE = 15,
    SHARING_INFO_KEYBOARD_MESSAGE_ACK = 16,
    SHARING_MOUSE_SHAPE = 17,
    SHARING_CLIPBOARD_UPDATE = 18,
    SHARING_CLIPBOARD_UPDATE_ACK = 19,
    SHARING_CLIPBOARD_FILE_FORMATS = 20,
    SHARING_CLIPBOARD_FILE_FORMATS_ACK = 21,
    SHARING_CLIPBOARD_FILE_REQUEST = 22,
    SHARING_CLIPBOARD_FILE_REQUEST_ACK = 23,
    SHARING_CLIPBOARD_FILES = 24,
    SHARING_CLIPBOARD_FILES_ACK = 25,
    SHARING_CLIPBOARD_FILE_DATA_REQUEST = 26,
    SHARING_CLIPBOARD_FILE_DATA_REQUEST_ACK = 27,
    SHARING_CLIPBOARD_FILE_DATA = 28,
    SHARING_CLIPBOARD_FILE_DATA_ACK = 29,
    SHARING_IMAGE_BLOCK = 64,
    SHARING_IMAGE_BLOCKS = 65,
    SHARING_RC_CREATE_SESSION = 66,
    SHARING_RC_SESSION_CREATED = 67,
};

// Info message subtypes.
enum : uint8 {
    SHARING_INFO_ADD_PARTICIPANT = 0,
    SHARING_INFO_REM_PARTICIPANT = 1,
    SHARING_INFO_GIVE_CONTROL_TO = 2,
    SHARING_INFO_TAKE_CONTROL = 3,
    SHARING_INFO_REQUEST_CONTROL = 4,
    SHARING_INFO_INPUT = 5,
    SHARING_INFO_INPUT2 = 6,
    SHARING_INFO_KEYBOARD_MESSAGE_SEQ = 7,
    SHARING_INFO_RCP_NEW_PICTURE = 64,
    SHARING_INFO_RCP_LOST_SEQUENCE = 65,
    SHARING_INFO_RCP_IGNORE_INFO_MESSAGE_SEQ = 69,
    SHARING_INFO_RCP_IGNORE_INFO_KEYBOARD_MESSAGE_SEQ = 70,
};

// Bit 7 of the session id byte: the session belongs to the receiver.
constexpr uint8 SHARING_SESSION_OF_RECEIVER = 0x80;
// The grid every screen is cut into.
constexpr unsigned SHARING_GRID_COLUMNS = 30;
constexpr unsigned SHARING_GRID_ROWS = 17;
constexpr unsigned SHARING_IMAGE_UPDATE_HEADER = 11;
// Clipboard chunks: payload per chunk and the header in front of it.
constexpr unsigned SHARING_CHUNK_PAYLOAD = 1059;
constexpr unsigned SHARING_CHUNK_HEADER = 16;
constexpr uint8 SHARING_CHUNK_FIRST = 0x40;
constexpr uint8 SHARING_CHUNK_LAST = 0x80;
// Image-block messages stay within this many bytes unless one block alone is
// longer.
constexpr unsigned SHARING_BLOCKS_MESSAGE_LIMIT = 1074;
// Info messages of the relay are resent every 20 ms, session control every
// 100 ms.
constexpr unsigned SHARING_CONTROL_REPEAT_MS = 100;

inline uint16 sharing_get16(const uint8* p) { return uint16(p[0] << 8 | p[1]); }
inline uint32 sharing_get32(const uint8* p) { return uint32(p[0]) << 24 | uint32(p[1]) << 16 | uint32(p[2]) << 8 | p[3]; }
inline void sharing_put16(uint8* p, uint32 v)
{
    p[0] = uint8(v >> 8);
    p[1] = uint8(v);
}
inline void sharing_put32(uint8* p, uint32 v)
{
    p[0] = uint8(v >> 24);
    p[1] = uint8(v >> 16);
    p[2] = uint8(v >> 8);
    p[3] = uint8(v);
}

// The 32-bit tag that travels with a message to the data channel and comes
// back with its acknowledgement.
inline uint32 sharing_tag(uint8 type, uint8 sessionId, uint16 value)
{
    return uint32(type) << 24 | uint32(sessionId) << 16 | value;
}

// The 10-bit message counter of a sender's session control and images.
class SharingCounter {
public:
    uint16 Take()
    {
        uint16 v = value;
        value = uint16((value + 1) & 1023);
        return v;
    }
    uint16 Peek() const { return value; }
    void Set(uint16 v) { value = uint16(v & 1023); }

private:
    uint16 value = 0;
};

// The application's texts in Create_session and RC_CREATE_SESSION; all three
// must be known for the object to be written.
struct SharingAppTexts {
    const char* name = nullptr;
    const char* description = nullptr;
    const char* sender = nullptr;
};

// Writers. Each returns the length written; sizes are the caller's duty
// (sharing_create_session_length tells the one variable size).
unsigned sharing_create_session_length(const SharingAppTexts& texts, bool rc);
// Create_session, or with rc set RC_CREATE_SESSION with the next block
// sequence number.
unsigned sharing_write_create_session(uint8* out, uint8 sessionId, uint16 width, uint16 height,
                                      const SharingAppTexts& texts, bool rc, uint16 nextBlock);
unsigned sharing_write_update_session(uint8* out, uint8 sessionId, uint16 width, uint16 height);
// The answer to a message: type + 1, session id with bit 7 toggled, and the
// echoed fields of the types that echo (5, 11, 16, clipboard answers). The
// request must have passed sharing_message_check. 0 for types without one.
unsigned sharing_write_answer(uint8* out, const uint8* request, unsigned length);
// An info message with the payload after the subtype.
unsigned sharing_write_info(uint8* out, uint8 sessionId, uint8 sequence, uint8 subtype, const uint8* payload,
                            unsigned payloadLength);
unsigned sharing_write_lost_sequence(uint8* out, uint8 sessionId, uint8 sequence, uint16 first, uint8 count);
unsigned sharing_write_image_update(uint8* out, uint8 sessionId, unsigned column, unsigned row, unsigned version,
                                    unsigned update, unsigned x, unsigned y, unsigned width, unsigned height,
                                    unsigned kind, const uint8* data, unsigned length);

// Whether a message is long enough for everything its type (and, for info
// messages, its subtype) says is there: the info length must fit, and so
// must every image-block record. Unknown types pass with their header.
bool sharing_message_check(const uint8* message, unsigned length);

// Readers; false when the message is too short or not of that type.
struct SharingImageUpdate {
    uint8 sessionId, column, row, version, update, x, y, width, height, kind;
    const uint8* data;
    unsigned length;
};
bool sharing_read_image_update(const uint8* message, unsigned length, SharingImageUpdate* out);

struct SharingInfo {
    uint8 sessionId, sequence, subtype;
    const uint8* payload;      // from offset 5
    unsigned payloadLength;    // info length - 1
};
bool sharing_read_info(const uint8* message, unsigned length, SharingInfo* out);
// "RCP_LOST_SEQUENCE": first lost block and how many.
bool sharing_read_lost_sequence(const SharingInfo& info, uint16* first, uint8* count);

// Width and height of Create_session, Update_session, its answer and
// RC_CREATE_SESSION.
bool sharing_read_size(const uint8* message, unsigned length, uint16* width, uint16* height);

// One image-block record of types 64 and 65. Kinds 2 and 4 carry exactly
// four bytes after the fixed part (data, or two 16-bit values).
struct SharingImageBlock {
    uint8 sessionId = 0;
    uint16 sequence = 0;
    uint16 x = 0, y = 0, width = 0, height = 0;
    uint8 kind = 0, format = 0, flags = 0;
    uint16 value = 0;
    const uint8* data = nullptr;
    unsigned length = 0;
};
constexpr unsigned SHARING_BLOCK_FIXED = 17;
// What a record takes in a several-record message; packing counts this.
unsigned sharing_block_record_length(const SharingImageBlock& block);
// How many of the blocks (n >= 1) go into the next message: the first
// always, then while the message stays within the limit.
unsigned sharing_blocks_fitting(const SharingImageBlock* blocks, unsigned n);
// Writes count blocks as one message (64 for one, 65 for several) and
// returns its length; the size is the sum of the record lengths (one
// record: 17 + data).
unsigned sharing_blocks_message_length(const SharingImageBlock* blocks, unsigned count);
unsigned sharing_write_blocks(uint8* out, const SharingImageBlock* blocks, unsigned count);
// Walks the records of a 64 or 65 message: *offset starts at 0; false at the
// end or when a record does not fit (then *bad is set).
bool sharing_next_block(const uint8* message, unsigned length, unsigned* offset, SharingImageBlock* out, bool* bad);

// Clipboard chunks (types 18, 20, ..., 28).
struct SharingChunk {
    uint8 type, sessionId, flags, index;
    uint32 total, offset, length;
    const uint8* data;
    uint8 TransferId() const { return flags & 0x3f; }
};
bool sharing_read_chunk(const uint8* message, unsigned length, SharingChunk* out);
// Chunks an object of this length takes (an empty object takes one).
unsigned sharing_chunk_count(uint32 total);
// Chunk i of an object; returns the message length (16 + payload).
unsigned sharing_write_chunk(uint8* out, uint8 type, uint8 transferId, unsigned index, const uint8* object,
                             uint32 total);
inline bool sharing_is_chunk(uint8 type) { return type >= 18 && type <= 28 && type % 2 == 0; }
inline bool sharing_is_chunk_answer(uint8 type) { return type >= 19 && type <= 29 && type % 2 == 1; }
