// ExtendedHeader: the type-length-value metadata block that most plugin
// messages carry as their data.
//
//   u32 length of all items (not counting these 4 bytes), then per item:
//   u8 item type, u16 data length, data. All numbers big-endian.
//
// Text items carry the text and one NUL. Items of a type not listed are
// skipped by the reader. A header without items is not encoded at all.
//
// Setters borrow the text they are given; after Decode every text points into
// the decoded buffer, which the caller keeps alive while it reads them.
#pragma once

#include <cstddef>

#include "runtime/int_types.h"

class IInstanceLog;
class ISocket;
namespace HTTPLib {
class HTTPParser;
class HTTPRange;
}

enum ddt_type_t : uint8 {
    DDT_REQUEST_PATH = 0,
    DDT_REGISTERED_PATH_FOR_REQUEST = 1,
    DDT_ETAG = 2,
    DDT_REQUEST_RANGE = 3,
    DDT_CONNECTION_FLAGS = 4,
    DDT_HEADER_FIELDS = 5,
    DDT_HOST = 6,
    DDT_PATH_TO_REGISTER = 7,
    DDT_AUTH_USER = 8,
    DDT_AUTH_PASSWORD = 9,
    DDT_WEBSOCKET_CLOSE_REASON = 10,
    DDT_TRANSFER_INFO = 11,
    DDT_CERTIFICATE_HOST = 12,
    DDT_CERTIFICATE_PASSWORD = 13,
    DDT_CERTIFICATE_SIZE = 14,
    DDT_REDIRECT_PATH = 15,
    DDT_DYNAMIC_AUTHENTICATION = 16,
    DDT_DATA_SIZE = 17,
    DDT_CHUNK_ENCODED_TRANSFER = 18,
    DDT_STATUS_CODE = 19,
    DDT_STATUS_DESCRIPTION = 20,
    DDT_REMOTE_ADDRESS = 21,
    DDT_REMOTE_PORT = 22,
};
constexpr uint32 DDT_TYPE_COUNT = 23;

// Longest remote address text (an IPv6 address with an IPv4 tail).
constexpr size_t DDT_REMOTE_ADDRESS_MAX = 45;
// Body length that is not announced.
constexpr uint64 DDT_LENGTH_NOT_ANNOUNCED = ~0ULL;
// Range entries: kind, first, last; 32-bit positions in protocol version 0.
constexpr uint32 DDT_RANGE_ENTRY_SIZE_V0 = 9;
constexpr uint32 DDT_RANGE_ENTRY_SIZE = 17;

class ExtendedHeader {
public:
    ExtendedHeader(IInstanceLog* log, uint16 version);
    ExtendedHeader();
    ~ExtendedHeader();
    ExtendedHeader(const ExtendedHeader&) = delete;
    ExtendedHeader& operator=(const ExtendedHeader&) = delete;

    // Each setter may be used once per header (a second use is a
    // programming error). Null texts, zero numbers and false flags set
    // nothing unless said otherwise.
    void SetRequestPath(const char* text, size_t length);
    void SetRegisteredPathForRequest(const char* text, size_t length);
    void SetHost(const char* text, size_t length);
    void SetETag(const char* text);
    void SetPathToRegister(const char* text);
    void SetRedirectPath(const char* text);
    void SetStatusDescription(const char* text);
    void SetAuthInfos(const char* user, const char* password);
    // Empty texts and a zero size are left out.
    void SetCertificateHeader(const char* host, const char* password, uint32 size);
    void SetConnectionFlags(uint32 flags);
    void SetStatusCode(uint32 code);
    // Written even when 0.
    void SetWebsocketCloseReason(uint32 reason);
    void SetDataSize(uint64 size);
    void SetChunkEncodedTransfer(bool on);
    void SetDynamicAuthentication(bool on);
    // From version 1 on the length goes into DDT_DATA_SIZE, or
    // DDT_CHUNK_ENCODED_TRANSFER when it is DDT_LENGTH_NOT_ANNOUNCED; in
    // version 0 into the item itself (0xFFFFFFFF: not announced).
    void SetTransferInfo(uint16 resourceType, uint16 transferFlags, uint64 length);
    // The first count ranges of the list (fewer when the list is shorter).
    void SetRequestRange(const HTTPLib::HTTPRange* ranges, uint32 count);
    // A copy of the parser's fields, owned by the header.
    void SetHeaderFields(const HTTPLib::HTTPParser* parser);
    // The caller's block of name, NUL, value, NUL pairs, borrowed.
    void SetHeaderFields(const char* block, size_t length);
    // Items 21 and 22 from the socket's remote address and port.
    void SetRemoteAddress(ISocket* socket);
    void SetRemoteAddress(const char* address, uint32 port);

    // The value of the length field: the bytes of all items set.
    uint64 GetLength() const { return length; }
    // What Encode writes: 0 without items, else GetLength() + 4.
    uint64 GetEncodedSize() const { return length ? length + 4 : 0; }
    // Writes the encoded header into buffer when it has room for
    // GetEncodedSize() bytes, else into a buffer the header owns, and
    // returns it. Null when there are no items, and when the header would
    // not fit the data of one message (logged): such a header is not sent.
    const uint8* Encode(uint32 connectionId, uint8* buffer = nullptr, size_t bufferSize = 0);

    // Reads an encoded header of size bytes (0: no items); the header is then
    // for reading (it encodes to nothing). False, with a log
    // line, when the data breaks the format: a length field that does not
    // match the size, an item running past the length, a text item without
    // its NUL, a number item shorter than its width, range entries past the
    // item. The connection that sent it is then to be closed.
    bool Decode(uint32 connectionId, const void* buffer, size_t size);
    // Frees what the header owns and empties every item.
    void Reset();

    uint16 GetVersion() const { return version; }

    // Overwrites, in an encoded header, the bytes no log may show: the
    // passwords and the values of credential header fields. Walks only what
    // lies within size, so malformed data is fine.
    static void RedactSecrets(uint8* data, size_t size);

    // Text items: null when absent; length (optional) without the NUL.
    const char* GetRequestPath(size_t* textLength = nullptr) const { return Text(DDT_REQUEST_PATH, textLength); }
    const char* GetRegisteredPathForRequest(size_t* textLength = nullptr) const
    {
        return Text(DDT_REGISTERED_PATH_FOR_REQUEST, textLength);
    }
    const char* GetETag(size_t* textLength = nullptr) const { return Text(DDT_ETAG, textLength); }
    const char* GetHost(size_t* textLength = nullptr) const { return Text(DDT_HOST, textLength); }
    const char* GetPathToRegister(size_t* textLength = nullptr) const { return Text(DDT_PATH_TO_REGISTER, textLength); }
    const char* GetAuthUser(size_t* textLength = nullptr) const { return Text(DDT_AUTH_USER, textLength); }
    const char* GetAuthPassword(size_t* textLength = nullptr) const { return Text(DDT_AUTH_PASSWORD, textLength); }
    const char* GetCertificateHost(size_t* textLength = nullptr) const { return Text(DDT_CERTIFICATE_HOST, textLength); }
    const char* GetCertificatePassword(size_t* textLength = nullptr) const
    {
        return Text(DDT_CERTIFICATE_PASSWORD, textLength);
    }
    const char* GetRedirectPath(size_t* textLength = nullptr) const { return Text(DDT_REDIRECT_PATH, textLength); }
    const char* GetStatusDescription(size_t* textLength = nullptr) const
    {
        return Text(DDT_STATUS_DESCRIPTION, textLength);
    }
    const char* GetRemoteAddress(size_t* textLength = nullptr) const { return Text(DDT_REMOTE_ADDRESS, textLength); }
    // The block of fields (its last byte is a NUL) and its whole length.
    const char* GetHeaderFields(size_t* blockLength = nullptr) const;

    // Number items: 0 when absent; Has() tells apart where 0 is a value.
    bool Has(ddt_type_t type) const { return (present & (1u << type)) != 0; }
    uint32 GetConnectionFlags() const { return connectionFlags; }
    uint32 GetStatusCode() const { return statusCode; }
    uint32 GetWebsocketCloseReason() const { return closeReason; }
    uint32 GetCertificateSize() const { return certificateSize; }
    uint32 GetRemotePort() const { return remotePort; }
    uint64 GetDataSize() const { return dataSize; }
    bool IsChunkEncodedTransfer() const { return chunkEncoded; }
    bool IsDynamicAuthentication() const { return dynamicAuthentication; }
    uint16 GetResourceType() const { return resourceType; }
    uint16 GetTransferFlags() const { return transferFlags; }
    // Version 0: from DDT_TRANSFER_INFO; else from DDT_DATA_SIZE.
    uint64 GetTransferLength() const { return transferLength; }

    uint32 GetRangeCount() const { return rangeCount; }
    // Entry index (below GetRangeCount()) of DDT_REQUEST_RANGE.
    bool GetRange(uint32 index, uint8* kind, uint64* first, uint64* last) const;
    // The raw entries after Decode (GetRangeCount() x GetRangeEntrySize()).
    const uint8* GetRangeEntries() const { return rangeEntries; }
    uint32 GetRangeEntrySize() const { return version == 0 ? DDT_RANGE_ENTRY_SIZE_V0 : DDT_RANGE_ENTRY_SIZE; }

private:
    struct TextSlot {
        const char* text;
        size_t length;
    };

    const char* Text(ddt_type_t type, size_t* textLength) const;
    void SetText(ddt_type_t type, const char* text, size_t textLength, const char* setter);
    void Mark(ddt_type_t type, uint64 itemSize);
    bool Fail(uint32 connectionId, const void* buffer, size_t size, const char* fmt, ...)
        __attribute__((format(__printf__, 5, 6)));
    bool DecodeItem(uint32 connectionId, const void* buffer, size_t size, uint8 type, const uint8* data,
                    uint32 dataLength);
    uint8* WriteItem(uint8* p, uint8 type) const;

    IInstanceLog* log;
    uint16 version;
    uint32 present;           // one bit per item type set
    uint64 length;            // the length field's value
    TextSlot texts[DDT_TYPE_COUNT];
    const char* headerFields;
    size_t headerFieldsLength;
    bool headerFieldsOwned;
    uint32 connectionFlags;
    uint32 statusCode;
    uint32 closeReason;
    uint32 certificateSize;
    uint32 remotePort;
    uint64 dataSize;
    bool chunkEncoded;
    bool dynamicAuthentication;
    uint16 resourceType;
    uint16 transferFlags;
    uint64 transferLength;
    bool transferLengthSet;
    const HTTPLib::HTTPRange* ranges;
    const uint8* rangeEntries;
    uint32 rangeCount;
    uint8* encoded;
    bool encodedOwned;
    char remoteAddress[DDT_REMOTE_ADDRESS_MAX + 1];
};
