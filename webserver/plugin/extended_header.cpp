/*
 * Builds and reads a compact binary header of typed items that travels with a web server message.
 * Setters store a value, set its bit in present and add its encoded size to length; Encode then
 * writes a 4-byte total and the marked items, each as a type byte, a 16-bit data length and the
 * data. Decode resets the object, checks the framing and fills the same fields, which the getters
 * read. Numbers are big-endian, and version selects the width of ranges and the place of the body
 * length. Most texts and blocks are kept as pointers, so the memory behind them must outlive their
 * use.
 */
#include "webserver/plugin/extended_header.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "network/http_parser.h"
#include "network/socket.h"
#include "runtime/debug.h"
#include "webserver/plugin/webserver_message.h"

namespace {

// Encoded size of an item around its data.
constexpr uint64 ITEM_HEAD = 3;

// The order in which the encoder writes the items.
const uint8 ENCODE_ORDER[] = {
    DDT_REQUEST_PATH,     DDT_REGISTERED_PATH_FOR_REQUEST, DDT_ETAG,
    DDT_HEADER_FIELDS,    DDT_PATH_TO_REGISTER,            DDT_AUTH_USER,
    DDT_AUTH_PASSWORD,    DDT_HOST,                        DDT_CONNECTION_FLAGS,
    DDT_WEBSOCKET_CLOSE_REASON, DDT_CERTIFICATE_HOST,      DDT_CERTIFICATE_PASSWORD,
    DDT_CERTIFICATE_SIZE, DDT_REDIRECT_PATH,               DDT_DYNAMIC_AUTHENTICATION,
    DDT_DATA_SIZE,        DDT_CHUNK_ENCODED_TRANSFER,      DDT_STATUS_CODE,
    DDT_STATUS_DESCRIPTION, DDT_REMOTE_ADDRESS,            DDT_REMOTE_PORT,
    DDT_TRANSFER_INFO,    DDT_REQUEST_RANGE,
};

// Indexed by the item type in DecodeItem, so the entries must follow the numeric order of the
// types, which differs from the order of encoding.
const char* const ITEM_NAMES[DDT_TYPE_COUNT] = {
    "DDT_REQUEST_PATH",         "DDT_REGISTERED_PATH_FOR_REQUEST", "DDT_ETAG",
    "DDT_REQUEST_RANGE",        "DDT_CONNECTION_FLAGS",            "DDT_HEADER_FIELDS",
    "DDT_HOST",                 "DDT_PATH_TO_REGISTER",            "DDT_AUTH_USER",
    "DDT_AUTH_PASSWORD",        "DDT_WEBSOCKET_CLOSE_REASON",      "DDT_TRANSFER_INFO",
    "DDT_CERTIFICATE_HOST",     "DDT_CERTIFICATE_PASSWORD",        "DDT_CERTIFICATE_SIZE",
    "DDT_REDIRECT_PATH",        "DDT_DYNAMIC_AUTHENTICATION",      "DDT_DATA_SIZE",
    "DDT_CHUNK_ENCODED_TRANSFER", "DDT_STATUS_CODE",               "DDT_STATUS_DESCRIPTION",
    "DDT_REMOTE_ADDRESS",       "DDT_REMOTE_PORT",
};

// Items listed here share one path: they are kept in texts, take a closing NUL on the wire and are
// refused without it. The header fields are not among them, since their block holds many
// NUL-separated strings and has its own storage.
bool IsTextItem(uint8 type)
{
    switch (type) {
    case DDT_REQUEST_PATH:
    case DDT_REGISTERED_PATH_FOR_REQUEST:
    case DDT_ETAG:
    case DDT_HOST:
    case DDT_PATH_TO_REGISTER:
    case DDT_AUTH_USER:
    case DDT_AUTH_PASSWORD:
    case DDT_CERTIFICATE_HOST:
    case DDT_CERTIFICATE_PASSWORD:
    case DDT_REDIRECT_PATH:
    case DDT_STATUS_DESCRIPTION:
    case DDT_REMOTE_ADDRESS:
        return true;
    default:
        return false;
    }
}

// The Put functions write the highest byte first and return the position after the value, so calls
// can be chained. 300 becomes 01 2C; bits above the width are dropped.
uint8* Put16(uint8* p, uint64 v)
{
    p[0] = static_cast<uint8>(v >> 8);
    p[1] = static_cast<uint8>(v);
    return p + 2;
}

uint8* Put32(uint8* p, uint64 v)
{
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8>(v >> (24 - 8 * i));
    return p + 4;
}

uint8* Put64(uint8* p, uint64 v)
{
    for (int i = 0; i < 8; i++) p[i] = static_cast<uint8>(v >> (56 - 8 * i));
    return p + 8;
}

// The Get functions do not check bounds; callers make sure beforehand that enough bytes are there.
uint32 Get16(const uint8* p) { return (static_cast<uint32>(p[0]) << 8) | p[1]; }

uint32 Get32(const uint8* p)
{
    return (static_cast<uint32>(p[0]) << 24) | (static_cast<uint32>(p[1]) << 16) | (static_cast<uint32>(p[2]) << 8) |
           p[3];
}

uint64 Get64(const uint8* p) { return (static_cast<uint64>(Get32(p)) << 32) | Get32(p + 4); }

}  // namespace

ExtendedHeader::ExtendedHeader(IInstanceLog* log, uint16 version) : log(log), version(version)
{
    // Reset frees whatever these flags claim to own, so they must be cleared before its first
    // call; with indeterminate flags it could free a stray pointer.
    headerFieldsOwned = false;
    encoded = nullptr;
    encodedOwned = false;
    Reset();
}

ExtendedHeader::ExtendedHeader() : ExtendedHeader(nullptr, 0) {}

ExtendedHeader::~ExtendedHeader() { Reset(); }

void ExtendedHeader::Reset()
{
    // Frees just what this object allocated; borrowed blocks and a caller's encode buffer are left
    // alone. A pointer that Encode returned from its own memory ends here. The log and the version
    // survive a Reset.
    if (headerFieldsOwned) free(const_cast<char*>(headerFields));
    if (encodedOwned) free(encoded);
    present = 0;
    length = 0;
    memset(texts, 0, sizeof(texts));
    headerFields = nullptr;
    headerFieldsLength = 0;
    headerFieldsOwned = false;
    connectionFlags = 0;
    statusCode = 0;
    closeReason = 0;
    certificateSize = 0;
    remotePort = 0;
    dataSize = 0;
    chunkEncoded = false;
    dynamicAuthentication = false;
    resourceType = 0;
    transferFlags = 0;
    transferLength = 0;
    transferLengthSet = false;
    ranges = nullptr;
    rangeEntries = nullptr;
    rangeCount = 0;
    encoded = nullptr;
    encodedOwned = false;
    remoteAddress[0] = 0;
}

// --- setting ---

void ExtendedHeader::Mark(ddt_type_t type, uint64 itemSize)
{
    // The bit is set once however often this runs, but the size is added every time. Marking a
    // type twice would make length larger than what Encode writes, which is why the setters assert
    // that their item is not present yet.
    present |= 1u << type;
    length += itemSize;
}

void ExtendedHeader::SetText(ddt_type_t type, const char* text, size_t textLength, const char* setter)
{
    // Null leaves the item out, whereas an empty text is sent as an item of 4 bytes: head and NUL.
    if (!text) return;
    // Shared by many setters, so the message is built with the name of the one that was called.
    if (Has(type)) {
        char msg[128];
        snprintf(msg, sizeof msg, "ExtendedHeader::%s() called multiple times.", setter);
        debug_assert_failed(msg, setter, __FILE__, __LINE__);
    }
    // Keeps the pointer, not a copy: the text must stay unchanged until Encode. It need not end in
    // a NUL, because the length is given and WriteItem adds one. "/a" counts 3 + 2 + 1 = 6 bytes.
    texts[type].text = text;
    texts[type].length = textLength;
    Mark(type, ITEM_HEAD + textLength + 1);
}

void ExtendedHeader::SetRequestPath(const char* text, size_t textLength)
{
    SetText(DDT_REQUEST_PATH, text, textLength, "SetRequestPath");
}

void ExtendedHeader::SetRegisteredPathForRequest(const char* text, size_t textLength)
{
    SetText(DDT_REGISTERED_PATH_FOR_REQUEST, text, textLength, "SetRegisteredPathForRequest");
}

void ExtendedHeader::SetHost(const char* text, size_t textLength) { SetText(DDT_HOST, text, textLength, "SetHost"); }

// The test keeps strlen away from a null pointer; SetText then ignores the call. The setters below
// do the same.
void ExtendedHeader::SetETag(const char* text) { SetText(DDT_ETAG, text, text ? strlen(text) : 0, "SetETag"); }

void ExtendedHeader::SetPathToRegister(const char* text)
{
    SetText(DDT_PATH_TO_REGISTER, text, text ? strlen(text) : 0, "SetPathToRegister");
}

void ExtendedHeader::SetRedirectPath(const char* text)
{
    SetText(DDT_REDIRECT_PATH, text, text ? strlen(text) : 0, "SetRedirectPath");
}

void ExtendedHeader::SetStatusDescription(const char* text)
{
    SetText(DDT_STATUS_DESCRIPTION, text, text ? strlen(text) : 0, "SetStatusDescription");
}

void ExtendedHeader::SetAuthInfos(const char* user, const char* password)
{
    // User and password are checked apart, so one call may give the user and a later one the
    // password. Only a second non-null value for the same item is an error.
    ASSERT(!(user && Has(DDT_AUTH_USER)), "ExtendedHeader::SetAuthInfos() called multiple times with authUser != nullptr.");
    ASSERT(!(password && Has(DDT_AUTH_PASSWORD)),
           "ExtendedHeader::SetAuthInfos() called multiple times with authPassword != nullptr.");
    SetText(DDT_AUTH_USER, user, user ? strlen(user) : 0, "SetAuthInfos");
    SetText(DDT_AUTH_PASSWORD, password, password ? strlen(password) : 0, "SetAuthInfos");
}

void ExtendedHeader::SetCertificateHeader(const char* host, const char* password, uint32 size)
{
    // Here an empty text counts as not given, unlike in SetText, and so does a size of 0. The
    // three values may therefore come from separate calls.
    if (host && *host) {
        ASSERT(!Has(DDT_CERTIFICATE_HOST),
               "ExtendedHeader::SetCertificateHeader() called multiple times with certHost != nullptr.");
        SetText(DDT_CERTIFICATE_HOST, host, strlen(host), "SetCertificateHeader");
    }
    if (password && *password) {
        ASSERT(!Has(DDT_CERTIFICATE_PASSWORD),
               "ExtendedHeader::SetCertificateHeader() called multiple times with certPassword != nullptr.");
        SetText(DDT_CERTIFICATE_PASSWORD, password, strlen(password), "SetCertificateHeader");
    }
    if (size) {
        ASSERT(!Has(DDT_CERTIFICATE_SIZE),
               "ExtendedHeader::SetCertificateHeader() called multiple times with certSize != nullptr.");
        certificateSize = size;
        Mark(DDT_CERTIFICATE_SIZE, ITEM_HEAD + 4);
    }
}

void ExtendedHeader::SetConnectionFlags(uint32 flags)
{
    // Zero is not sent: the receiver's Reset leaves the field at 0 anyway, so the value reads the
    // same. SetStatusCode and SetDataSize work alike.
    if (!flags) return;
    ASSERT(!Has(DDT_CONNECTION_FLAGS), "ExtendedHeader::SetConnectionFlags() called multiple times.");
    connectionFlags = flags;
    Mark(DDT_CONNECTION_FLAGS, ITEM_HEAD + 4);
}

void ExtendedHeader::SetStatusCode(uint32 code)
{
    if (!code) return;
    ASSERT(!Has(DDT_STATUS_CODE), "ExtendedHeader::SetStatusCode() called multiple times.");
    statusCode = code;
    Mark(DDT_STATUS_CODE, ITEM_HEAD + 4);
}

void ExtendedHeader::SetWebsocketCloseReason(uint32 reason)
{
    // Zero is not filtered out here, so a reason of 0 is sent and stays distinct from no reason at
    // all.
    ASSERT(!Has(DDT_WEBSOCKET_CLOSE_REASON), "ExtendedHeader::SetWebsocketCloseReason() called multiple times.");
    closeReason = reason;
    Mark(DDT_WEBSOCKET_CLOSE_REASON, ITEM_HEAD + 4);
}

void ExtendedHeader::SetDataSize(uint64 size)
{
    if (!size) return;
    ASSERT(!Has(DDT_DATA_SIZE), "ExtendedHeader::SetDataSize() called multiple times.");
    dataSize = size;
    Mark(DDT_DATA_SIZE, ITEM_HEAD + 8);
}

void ExtendedHeader::SetChunkEncodedTransfer(bool on)
{
    if (!on) return;
    ASSERT(!Has(DDT_CHUNK_ENCODED_TRANSFER), "ExtendedHeader::SetChunkEncodedTransfer() called multiple times.");
    chunkEncoded = true;
    // The item has no data; its presence is the value, so it takes 3 bytes.
    Mark(DDT_CHUNK_ENCODED_TRANSFER, ITEM_HEAD);
}

void ExtendedHeader::SetDynamicAuthentication(bool on)
{
    // Turning it off is the same as leaving the item out, so false is ignored and cannot undo an
    // earlier true.
    if (!on) return;
    ASSERT(!Has(DDT_DYNAMIC_AUTHENTICATION), "ExtendedHeader::SetDynamicAuthentication() called multiple times.");
    dynamicAuthentication = true;
    Mark(DDT_DYNAMIC_AUTHENTICATION, ITEM_HEAD);
}

void ExtendedHeader::SetTransferInfo(uint16 type, uint16 flags, uint64 bodyLength)
{
    ASSERT(!Has(DDT_TRANSFER_INFO), "ExtendedHeader::SetTransferInfo() called multiple times.");
    resourceType = type;
    transferFlags = flags;
    // Version 0 carries the body length inside the item: 2 + 2 + 4 bytes of data. Other versions
    // send just type and flags here and put the length in an item of its own, so a body of 500
    // bytes takes 11 bytes in version 0 and 7 + 11 = 18 otherwise.
    if (version == 0) {
        transferLength = bodyLength;
        transferLengthSet = true;
        Mark(DDT_TRANSFER_INFO, ITEM_HEAD + 8);
    }
    else {
        Mark(DDT_TRANSFER_INFO, ITEM_HEAD + 4);
        // These setters assert against repetition, so with such a version the caller must not also
        // announce the size or chunked transfer itself.
        if (bodyLength == DDT_LENGTH_NOT_ANNOUNCED) SetChunkEncodedTransfer(true);
        else SetDataSize(bodyLength);
    }
}

void ExtendedHeader::SetRequestRange(const HTTPLib::HTTPRange* list, uint32 count)
{
    ASSERT(!Has(DDT_REQUEST_RANGE), "ExtendedHeader::SetRequestRange() called multiple times.");
    uint32 n = 0;
    // Counts what is really in the list, up to count. The number sent must match the entries that
    // WriteItem finds when it walks the same list later, so the list has to stay alive and
    // unchanged until then.
    for (const HTTPLib::HTTPRange* r = list; r && n < count; r = r->next) n++;
    ranges = list;
    rangeEntries = nullptr;
    rangeCount = n;
    // GetRangeEntrySize must agree with what WriteItem emits: a kind byte and two numbers, which
    // is 9 bytes in version 0 and 17 otherwise. Two ranges in version 0 take 3 + 4 + 18 = 25
    // bytes.
    Mark(DDT_REQUEST_RANGE, ITEM_HEAD + 4 + static_cast<uint64>(n) * GetRangeEntrySize());
}

void ExtendedHeader::SetHeaderFields(const HTTPLib::HTTPParser* parser)
{
    char* block = nullptr;
    uint64_t blockLength = 0;
    if (parser) parser->CopyFieldsToNewBuffer(&block, &blockLength);
    if (!block) return;
    // A block may have been allocated even though it is empty; it is released here because nothing
    // else will hold it.
    if (!blockLength) {
        free(block);
        return;
    }
    SetHeaderFields(block, blockLength);
    // Has to follow the call, as the overload marks the block as borrowed. From here on Reset
    // frees it.
    headerFieldsOwned = true;
}

void ExtendedHeader::SetHeaderFields(const char* block, size_t blockLength)
{
    if (!block || !blockLength) return;
    ASSERT(!Has(DDT_HEADER_FIELDS), "ExtendedHeader::SetHeaderFields() called multiple times.");
    headerFields = block;
    headerFieldsLength = blockLength;
    headerFieldsOwned = false;
    // No extra byte is added as for texts: the closing NUL belongs to the block. WriteItem
    // overwrites the last byte with NUL, so a block that ends in anything else loses that byte.
    Mark(DDT_HEADER_FIELDS, ITEM_HEAD + blockLength);
}

void ExtendedHeader::SetRemoteAddress(ISocket* socket)
{
    char address[DDT_REMOTE_ADDRESS_MAX + 1];
    uint16_t port = 0;
    // Leaves an empty address if the socket writes none.
    address[0] = 0;
    socket->GetRemoteAddress(address, sizeof address, &port);
    SetRemoteAddress(address, port);
}

void ExtendedHeader::SetRemoteAddress(const char* address, uint32 port)
{
    // Checking the address covers the port as well, since the two are marked together below.
    ASSERT(!Has(DDT_REMOTE_ADDRESS), "ExtendedHeader::SetRemoteAddress() called multiple times.");
    size_t n = address ? strlen(address) : 0;
    // A longer address is cut to the size of the member array.
    if (n > DDT_REMOTE_ADDRESS_MAX) n = DDT_REMOTE_ADDRESS_MAX;
    if (n) memcpy(remoteAddress, address, n);
    remoteAddress[n] = 0;
    // Points at the copy in this object, so the caller's text may go away after the call; the
    // overload above passes a local array. Both items are sent even for an empty address or port
    // 0.
    texts[DDT_REMOTE_ADDRESS].text = remoteAddress;
    texts[DDT_REMOTE_ADDRESS].length = n;
    remotePort = port;
    Mark(DDT_REMOTE_ADDRESS, ITEM_HEAD + n + 1);
    Mark(DDT_REMOTE_PORT, ITEM_HEAD + 4);
}

// --- encoding ---

uint8* ExtendedHeader::WriteItem(uint8* p, uint8 type) const
{
    // The head is filled in last, when the data length is known. Host "ab" gives the type, 00 03,
    // then 'a', 'b' and NUL; the returned position is 6 bytes further on.
    uint8* head = p;
    p += ITEM_HEAD;
    if (IsTextItem(type)) {
        const TextSlot& t = texts[type];
        if (t.length) memcpy(p, t.text, t.length);
        p[t.length] = 0;
        p += t.length + 1;
    }
    else {
        switch (type) {
        case DDT_HEADER_FIELDS:
            // SetHeaderFields refuses an empty block, so the last byte overwritten below is always
            // part of this item's data.
            memcpy(p, headerFields, headerFieldsLength);
            p += headerFieldsLength;
            // Readers rely on the block ending in a NUL.
            p[-1] = 0;
            break;
        case DDT_CONNECTION_FLAGS: p = Put32(p, connectionFlags); break;
        case DDT_WEBSOCKET_CLOSE_REASON: p = Put32(p, closeReason); break;
        case DDT_CERTIFICATE_SIZE: p = Put32(p, certificateSize); break;
        case DDT_STATUS_CODE: p = Put32(p, statusCode); break;
        case DDT_REMOTE_PORT: p = Put32(p, remotePort); break;
        case DDT_DATA_SIZE: p = Put64(p, dataSize); break;
        // Nothing follows the head, which then carries a length of 0.
        case DDT_DYNAMIC_AUTHENTICATION:
        case DDT_CHUNK_ENCODED_TRANSFER:
            break;
        case DDT_TRANSFER_INFO:
            p = Put16(p, resourceType);
            p = Put16(p, transferFlags);
            if (version == 0) {
                // 32 bits only: a length that does not fit is sent as not announced.
                p = Put32(p, transferLength >= 0xFFFFFFFFULL ? 0xFFFFFFFFULL : transferLength);
            }
            break;
        case DDT_REQUEST_RANGE: {
            // The count comes first so that the reader can check it against the item's length
            // before it touches an entry.
            p = Put32(p, rangeCount);
            uint32 n = 0;
            for (const HTTPLib::HTTPRange* r = ranges; r && n < rangeCount; r = r->next, n++) {
                *p++ = static_cast<uint8>(r->kind);
                if (version == 0) {
                    p = Put32(p, r->first);
                    p = Put32(p, r->last);
                }
                else {
                    p = Put64(p, r->first);
                    p = Put64(p, r->last);
                }
            }
            break;
        }
        default:
            break;
        }
    }
    head[0] = type;
    Put16(head + 1, static_cast<uint64>(p - head) - ITEM_HEAD);
    return p;
}

const uint8* ExtendedHeader::Encode(uint32 connectionId, uint8* buffer, size_t bufferSize)
{
    // Invalidates a result that an earlier call returned from this object's own memory. A new
    // result from there lasts until the next Encode, Reset or the destructor.
    if (encodedOwned) free(encoded);
    encoded = nullptr;
    encodedOwned = false;
    // Without items there is no header at all, not one with a total of 0. Decode matches this by
    // accepting an empty buffer.
    if (!length) return nullptr;
    uint64 size = GetEncodedSize();
    if (size > WS_MAX_DATA_SIZE) {
        debug->printf("ExtendedHeader::Encode(): ERROR: header does not fit a message (cid: %u, h-len: %llu)",
                      connectionId, static_cast<unsigned long long>(length));
        return nullptr;
    }
    // The caller's buffer is used if the header fits and stays the caller's to free; otherwise
    // memory is allocated that this object owns.
    if (buffer && bufferSize >= size) {
        encoded = buffer;
    }
    else {
        encoded = static_cast<uint8*>(malloc(size));
        ASSERT(encoded, "ExtendedHeader::Encode(): out of memory");
        encodedOwned = true;
    }
    // The total does not count its own 4 bytes: with the host "ab" as the sole item it is 6, while
    // the whole header takes 10.
    uint8* p = Put32(encoded, length);
    // A marked type that is missing from ENCODE_ORDER would be counted but not written, and the
    // check after the loop would fail.
    for (uint8 type : ENCODE_ORDER) {
        if (Has(static_cast<ddt_type_t>(type))) p = WriteItem(p, type);
    }
    // Ties the sizes that the setters announced to the bytes that WriteItem produced; a change to
    // one side needs the same change on the other.
    ASSERT(static_cast<uint64>(p - encoded) == size, "ExtendedHeader::Encode(): length mismatch");
    if (log) {
        log->Log(LOG_WEBSERVER_MESSAGE, "ExtendedHeader::Encode(): Extended header encoded (cid: %u, h-len: %u, b-size: %u)",
                 connectionId, static_cast<unsigned>(length), static_cast<unsigned>(size));
    }
    return encoded;
}

// --- decoding ---

void ExtendedHeader::RedactSecrets(uint8* data, size_t size)
{
    // Starts after the total. The data may be the very input that failed to decode, so this walk
    // relies on no length in it.
    size_t at = 4;
    while (at + ITEM_HEAD <= size) {
        uint8 type = data[at];
        size_t full = Get16(data + at + 1);
        at += ITEM_HEAD;
        // Clamps the item to the end of the buffer: with 10 bytes left and a claimed length of 50,
        // n is 10.
        size_t n = full > size - at ? size - at : full;
        uint8* item = data + at;
        // A password cut off by the end of the buffer has no closing NUL to keep, so the whole
        // remainder is masked.
        if (type == DDT_AUTH_PASSWORD || type == DDT_CERTIFICATE_PASSWORD) {
            // The NUL stays, so the header keeps its shape.
            memset(item, '*', n == full && n ? n - 1 : n);
        }
        else if (type == DDT_HEADER_FIELDS) {
            // name NUL value NUL ...
            size_t i = 0;
            while (i < n) {
                const char* name = reinterpret_cast<const char*>(item + i);
                // strnlen stops at the end of the item, so a block without a final NUL is not read
                // beyond it.
                size_t nameLength = strnlen(name, n - i);
                i += nameLength + 1;
                // A name at the very end has no value to mask.
                if (i >= n) break;
                size_t valueLength = strnlen(reinterpret_cast<const char*>(item + i), n - i);
                // The name stays readable in the dump, and the asterisks keep the value's length.
                if (HTTPFieldIsSecret(name, nameLength)) memset(item + i, '*', valueLength);
                i += valueLength + 1;
            }
        }
        at += n;
    }
}

bool ExtendedHeader::Fail(uint32 connectionId, const void* buffer, size_t size, const char* fmt, ...)
{
    (void)connectionId;
    char line[300];
    va_list args;
    va_start(args, fmt);
    // Cuts the text to the size of line if it is longer.
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    // Passed as an argument, so a percent sign in the finished text is not taken for a format.
    debug->printf("%s", line);
    if (log && (log->logFlags & LOG_WEBSERVER_MESSAGE) && buffer && size) {
        // Works on a copy because the masking writes into the data, while the caller's buffer is
        // const. The dump is made only with a log whose flags ask for it.
        std::vector<uint8> shown(static_cast<const uint8*>(buffer), static_cast<const uint8*>(buffer) + size);
        RedactSecrets(shown.data(), shown.size());
        debug->hexdump_instance(log->GetLogName(), log->GetLogDomain(), shown.data(), static_cast<unsigned>(size));
    }
    // Always false, so a caller can report and give up in one return statement.
    return false;
}

bool ExtendedHeader::DecodeItem(uint32 cid, const void* buffer, size_t size, uint8 type, const uint8* data,
                                uint32 dataLength)
{
    if (type >= DDT_TYPE_COUNT) return true;  // a newer peer's item
    const char* name = ITEM_NAMES[type];
    // The least number of data bytes the type needs; 0 for the two items without data. Longer data
    // is not an error for the numeric items, whose surplus is ignored.
    uint32 width = 0;
    switch (type) {
    case DDT_CONNECTION_FLAGS:
    case DDT_WEBSOCKET_CLOSE_REASON:
    case DDT_CERTIFICATE_SIZE:
    case DDT_STATUS_CODE:
    case DDT_REMOTE_PORT:
    // Covers just the count; the entries are checked once it has been read.
    case DDT_REQUEST_RANGE:
        width = 4;
        break;
    case DDT_DATA_SIZE:
        width = 8;
        break;
    case DDT_TRANSFER_INFO:
        width = version == 0 ? 8 : 4;
        break;
    case DDT_HEADER_FIELDS:
        // At least the closing NUL must be there. The check for it below reads data[dataLength -
        // 1], which would lie before the data if the length were 0.
        width = 1;
        break;
    default:
        if (IsTextItem(type)) width = 1;
        break;
    }
    if (dataLength < width) {
        if (width == 1) {
            return Fail(cid, buffer, size, "ExtendedHeader::Decode(): dataLen must not be 0 for %s. (cid: %u)", name, cid);
        }
        return Fail(cid, buffer, size, "ExtendedHeader::Decode(): ERROR: %s needs %u bytes, but has %u. (cid: %u)", name,
                    width, dataLength, cid);
    }
    if ((IsTextItem(type) || type == DDT_HEADER_FIELDS) && data[dataLength - 1] != 0) {
        return Fail(cid, buffer, size, "ExtendedHeader::Decode(): ERROR: %s does not end with NUL. (cid: %u)", name, cid);
    }

    // Sets the bit without adding to length, which counts what the setters add. Encode on an
    // object that was only decoded therefore returns null.
    present |= 1u << type;
    if (IsTextItem(type)) {
        // Points into the buffer given to Decode. The stored length leaves out the NUL, and a
        // repeated item replaces the earlier text.
        texts[type].text = reinterpret_cast<const char*>(data);
        texts[type].length = dataLength - 1;
        return true;
    }
    switch (type) {
    case DDT_HEADER_FIELDS:
        if (headerFieldsOwned) free(const_cast<char*>(headerFields));
        headerFields = reinterpret_cast<const char*>(data);
        headerFieldsLength = dataLength;
        headerFieldsOwned = false;
        break;
    case DDT_CONNECTION_FLAGS: connectionFlags = Get32(data); break;
    case DDT_WEBSOCKET_CLOSE_REASON: closeReason = Get32(data); break;
    case DDT_CERTIFICATE_SIZE: certificateSize = Get32(data); break;
    case DDT_STATUS_CODE: statusCode = Get32(data); break;
    case DDT_REMOTE_PORT: remotePort = Get32(data); break;
    case DDT_DYNAMIC_AUTHENTICATION: dynamicAuthentication = true; break;
    case DDT_CHUNK_ENCODED_TRANSFER: chunkEncoded = true; break;
    case DDT_DATA_SIZE:
        dataSize = Get64(data);
        // In version 0 the transfer info may already have supplied the length, and that one is
        // kept. In other versions this item is where the transfer length comes from.
        if (!transferLengthSet) {
            transferLength = dataSize;
            transferLengthSet = true;
        }
        break;
    case DDT_TRANSFER_INFO:
        resourceType = static_cast<uint16>(Get16(data));
        transferFlags = static_cast<uint16>(Get16(data + 2));
        if (version == 0) {
            uint32 v = Get32(data + 4);
            // The counterpart of WriteItem's marker for a length that is not announced; it is
            // turned into the chunked flag, which other versions send as an item.
            if (v == 0xFFFFFFFF) {
                chunkEncoded = true;
                transferLength = 0;
            }
            else {
                transferLength = v;
                transferLengthSet = true;
            }
        }
        break;
    case DDT_REQUEST_RANGE: {
        uint32 count = Get32(data);
        // Computed in 64 bits, since a huge count times the entry size would wrap in 32 bits and
        // pass the check. In version 0, 22 bytes of data hold 2 ranges (4 + 18), while 3 would
        // need 31.
        uint64 needed = 4 + static_cast<uint64>(count) * GetRangeEntrySize();
        if (needed > dataLength) {
            return Fail(cid, buffer, size,
                        "ExtendedHeader::Decode(): ERROR: %u ranges do not fit DDT_REQUEST_RANGE of %u bytes. (cid: %u)",
                        count, dataLength, cid);
        }
        ranges = nullptr;
        rangeCount = count;
        // The entries stay in the buffer in wire form, and GetRange decodes one when asked. The
        // check above is what allows it to read any index below the count.
        rangeEntries = data + 4;
        break;
    }
    default:
        break;
    }
    return true;
}

bool ExtendedHeader::Decode(uint32 cid, const void* buffer, size_t size)
{
    // Drops the values of an earlier header, so nothing old shows through when the new one lacks
    // an item or fails.
    Reset();
    if (size == 0) return true;
    const uint8* b = static_cast<const uint8*>(buffer);
    // Must come before the comparisons below, where size - 4 would wrap for a smaller size.
    if (size < 4) {
        return Fail(cid, buffer, size,
                    "ExtendedHeader::Decode(): ERROR: size of buffer with data to decode must be at least 4 bytes, but "
                    "only has %u bytes. (cid: %u)",
                    static_cast<unsigned>(size), cid);
    }
    uint64 headerLength = Get32(b);
    // The total has to match exactly: a buffer of 10 bytes needs a total of 6.
    if (headerLength > size - 4) {
        return Fail(cid, buffer, size,
                    "ExtendedHeader::Decode(): Header length exceeds buffer size (cid: %u, b-size: %u, h-len: %u)", cid,
                    static_cast<unsigned>(size), static_cast<unsigned>(headerLength));
    }
    // Bytes left over after the header make the decode fail too, as Fail returns false here like
    // anywhere else.
    if (headerLength < size - 4) {
        return Fail(cid, buffer, size,
                    "ExtendedHeader::Decode(): WARNING: Header length is less than buffer size (cid: %u, b-size: %u, "
                    "h-len: %u) - possible data loss",
                    cid, static_cast<unsigned>(size), static_cast<unsigned>(headerLength));
    }
    const uint8* items = b + 4;
    uint64 handled = 0;
    while (handled < headerLength) {
        if (headerLength - handled < ITEM_HEAD) {
            // A failed decode leaves no half-filled object behind. The dump in Fail reads the
            // caller's buffer, so clearing the fields first does not affect it.
            Reset();
            return Fail(cid, buffer, size,
                        "ExtendedHeader::Decode(): ERROR: Bufferoverflow while parsing data (cid: %u, h-length: %u, "
                        "b-size: %u, handled: %u)",
                        cid, static_cast<unsigned>(headerLength), static_cast<unsigned>(size),
                        static_cast<unsigned>(handled));
        }
        uint8 type = items[handled];
        uint32 dataLength = Get16(items + handled + 1);
        handled += ITEM_HEAD;
        // Compared with what is left rather than by adding to handled; DecodeItem relies on
        // dataLength bytes being there.
        if (dataLength > headerLength - handled) {
            Reset();
            return Fail(cid, buffer, size,
                        "ExtendedHeader::Decode(): ERROR: data length of current item exceeds buffer size (cid: %u, "
                        "h-len: %u, b-size: %u, handled: %u, data-len: %u)",
                        cid, static_cast<unsigned>(headerLength), static_cast<unsigned>(size),
                        static_cast<unsigned>(handled), dataLength);
        }
        if (!DecodeItem(cid, buffer, size, type, items + handled, dataLength)) {
            Reset();
            return false;
        }
        // Moves on by the announced length for unknown types as well, which is how the items of a
        // newer peer are skipped.
        handled += dataLength;
    }
    return true;
}

// --- reading ---

const char* ExtendedHeader::Text(ddt_type_t type, size_t* textLength) const
{
    // An absent item gives null and length 0; an item with an empty text gives a valid pointer and
    // length 0, so the pointer tells the two apart.
    if (textLength) *textLength = Has(type) ? texts[type].length : 0;
    return Has(type) ? texts[type].text : nullptr;
}

const char* ExtendedHeader::GetHeaderFields(size_t* blockLength) const
{
    if (blockLength) *blockLength = Has(DDT_HEADER_FIELDS) ? headerFieldsLength : 0;
    // The block is a run of NUL-terminated strings, so it has to be read with its length; treating
    // it as a single string stops after the first name.
    return Has(DDT_HEADER_FIELDS) ? headerFields : nullptr;
}

bool ExtendedHeader::GetRange(uint32 index, uint8* kind, uint64* first, uint64* last) const
{
    // The outputs are left untouched when the result is false.
    if (index >= rangeCount) return false;
    // A decoded header has its ranges in wire form, one that was set has them as a linked list.
    // Entries have a fixed size: in version 0, index 2 starts at byte 18, with the kind at 0, the
    // first number at 1 and the last at 5. In other versions it starts at byte 34, and the last
    // number is at 9.
    if (rangeEntries) {
        const uint8* e = rangeEntries + static_cast<uint64>(index) * GetRangeEntrySize();
        *kind = e[0];
        *first = version == 0 ? Get32(e + 1) : Get64(e + 1);
        *last = version == 0 ? Get32(e + 5) : Get64(e + 9);
        return true;
    }
    const HTTPLib::HTTPRange* r = ranges;
    // Walks from the head for each call, so reading a whole list by index takes quadratic time.
    for (uint32 i = 0; r && i < index; i++) r = r->next;
    if (!r) return false;
    *kind = static_cast<uint8>(r->kind);
    *first = r->first;
    *last = r->last;
    return true;
}
