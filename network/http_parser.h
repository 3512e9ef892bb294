// The reading half of the HTTP library: HTTPParser reads one received HTTP/1.x
// header block at a time (a request line or a status line, the field lines
// and the empty line), fed with whatever bytes a socket delivered, and never
// reads a body. HTTPChunkSizeParser reads the size line of one chunk of a
// chunked body for the callers that read bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "network/http_status.h"

namespace HTTPLib {

// Outcome of ParseData.
enum HTTPParseResult : int {
    HTTP_PARSE_COMPLETE = 0,     // the header block is complete
    HTTP_PARSE_MORE_DATA = 1,    // every byte was consumed, the block is not complete yet
    HTTP_PARSE_REFUSED = 2,      // the user refused the request line
    HTTP_PARSE_BAD_MESSAGE = 3,  // malformed; the caller ends the connection
};

// HTTPParser::state
enum HTTPParserState : int {
    HTTP_PARSER_FRESH = 0,
    HTTP_PARSER_FIELD_LINES = 1,
    HTTP_PARSER_FIRST_LINE = 2,
    HTTP_PARSER_HEADER_COMPLETE = 6,
    HTTP_PARSER_FAILED = 15,
};

// HTTPParser::connectionOptions
constexpr unsigned HTTP_CONNECTION_KEEP_ALIVE = 1;
constexpr unsigned HTTP_CONNECTION_CLOSE = 2;
constexpr unsigned HTTP_CONNECTION_UPGRADE = 4;

// HTTPRange::kind
constexpr int HTTP_RANGE_FIRST_TO_LAST = 1;  // bytes=first-last
constexpr int HTTP_RANGE_FROM_FIRST = 2;     // bytes=first-
constexpr int HTTP_RANGE_SUFFIX = 3;         // bytes=-count: the last `first` bytes

// The first line may hold this many bytes, counting its CR.
constexpr size_t HTTP_MAX_FIRST_LINE = 16000;
// The request target up to its '?' must stay below this length.
constexpr size_t HTTP_MAX_TARGET = 8000;
// Bounds of the field section (all field lines with their CR LF). A peer
// that sends more gets a bad message instead of our memory.
constexpr size_t HTTP_MAX_FIELD_SECTION = 65536;
// A request's Cookie line that would take the field section past
// HTTP_MAX_COOKIE_SECTION is read past and dropped, not refused: cookies
// are shared by every port of a host, so whoever ran a server on any of
// them (or a page with a script at one of our addresses) can make a
// browser send more than any server takes, and that browser could never
// reach us again. The cookie bound stays below the section's so that the
// fields a browser sends after its cookies (a websocket's key) still fit,
// and the fields with the request's path still fit one plugin message.
// Past HTTP_MAX_DROPPED_COOKIES dropped bytes the request is a bad message
// after all.
constexpr size_t HTTP_MAX_COOKIE_SECTION = 48 * 1024;
constexpr size_t HTTP_MAX_DROPPED_COOKIES = 4 * 1024 * 1024;
// The names of the dropped cookies are kept (each once, "; " between them,
// "=" for the cookie with no name, up to this many bytes) and handed on as the field below, so that an
// answer can have the browser drop them: a browser sends every cookie it
// holds, HttpOnly ones too, and only an answer naming them at their path
// and domain removes them. A client's own field of that name is dropped
// (a page's script cannot send one: browsers keep "Sec-" fields theirs).
constexpr size_t HTTP_MAX_DROPPED_COOKIE_NAMES = 8 * 1024;
constexpr char HTTP_DROPPED_COOKIES_FIELD[] = "Sec-Ordalis-Dropped-Cookies";
constexpr unsigned HTTP_MAX_FIELD_LINES = 256;
// Longest chunk-size line (size, extensions, CR LF) a chunk reader accepts.
constexpr size_t HTTP_MAX_CHUNK_SIZE_LINE = 1024;

// Whether a field line of a request (its line end removed) is read the same
// way by every peer on the path (RFC 9110 5.1, 5.5; RFC 9112 5): a name of
// token characters, the colon right behind it, a value of visible
// characters, blanks and tabs. A name that reads as Content-Length or
// Transfer-Encoding once its '_' become '-' is refused too: some servers
// take it for that field, and the body would end elsewhere for them.
bool HTTPRequestFieldLineValid(const char* line, size_t length);
// A token character of a field name or of a chunk extension (RFC 9110 5.6.2).
bool HTTPTokenChar(char c);

// One byte range of a Range field.
class HTTPRange {
public:
    HTTPRange(int kind, uint64_t first, uint64_t last) : kind(kind), first(first), last(last), next(nullptr) {}
    virtual ~HTTPRange() {}

    int kind;
    uint64_t first;   // first byte, or for a suffix the number of bytes
    uint64_t last;    // last byte (inclusive) for HTTP_RANGE_FIRST_TO_LAST, else 0
    HTTPRange* next;
};

class HTTPParser;

// A server-side user decides on a request line before any field is read.
class UHTTPParser {
public:
    virtual ~UHTTPParser() {}
    // Method, target, query and version are set; the fields are not.
    // True to go on, false to refuse the request.
    virtual bool RequestLineParsed(HTTPParser* parser) = 0;
};

class HTTPParser {
public:
    // All values received under one field name.
    class HTTPFieldList {
    public:
        explicit HTTPFieldList(const char* name);
        ~HTTPFieldList();
        HTTPFieldList(const HTTPFieldList&) = delete;
        HTTPFieldList& operator=(const HTTPFieldList&) = delete;

        void AddValue(const char* value);
        // Write the name and its NUL, then the values joined by ", " and a
        // NUL, at *pos in buffer of the given size.
        void CopyFieldsToBuffer(char* buffer, uint64_t size, uint64_t* pos) const;
        void CopyFiledValuesToBuffer(char* buffer, uint64_t size, uint64_t* pos) const;

        const char** values;  // in arrival order
        uint64_t count;
        const char* name;     // as first received, trailing blanks removed
        uint64_t capacity;
        HTTPFieldList* next;
    };

    HTTPParser();
    ~HTTPParser();
    HTTPParser(const HTTPParser&) = delete;
    HTTPParser& operator=(const HTTPParser&) = delete;

    // Feeds received bytes; returns how many were consumed and sets
    // parseResult. While the result is HTTP_PARSE_MORE_DATA the caller feeds
    // the bytes not consumed plus new ones; after HTTP_PARSE_COMPLETE the
    // bytes behind the consumed count are the body or the next message. A
    // call after a complete or failed message starts the next one.
    size_t ParseData(const void* data, size_t length, UHTTPParser* user = nullptr);
    // Clears the message for the next one; status is kept.
    void Reset();

    // The record of a field name, compared ignoring case; null when absent.
    HTTPFieldList* FindField(const char* name) const;
    // A malloc'ed copy of every field: name, NUL, values joined by ", ", NUL.
    // Null and 0 without fields. The caller frees the buffer.
    void CopyFieldsToNewBuffer(char** buffer, uint64_t* size) const;
    // The Transfer-Encoding list names chunked (ignoring case).
    bool IsChunkedTransfer() const;
    // Removes the dot segments of the request target's path (RFC 3986 5.2.4);
    // the query is kept as it is.
    void NormalizeRequestTarget();

    int state;
    HTTPStatus ownStatus;        // a received code without a table record
    const HTTPStatus* status;    // of the last status line parsed
    int method;                  // HTTPMethod, 0 when no request line was parsed
    char* target;                // the request target, query included
    bool targetOwned;
    const char* query;           // after the target's first '?', or null
    bool firstLineDone;
    unsigned version;            // major * 256 + minor
    HTTPFieldList* fields;       // most recently first-seen name first
    uint64_t copySize;           // what CopyFieldsToNewBuffer needs

    // Interpreted fields. Texts point into the message and live until the
    // next message starts; the last occurrence of a field wins.
    bool acceptsGzip;
    uint64_t contentLength;
    unsigned connectionOptions;
    const char* cookie;
    const char* contentType;
    const char* host;
    bool upgradeToWebsocket;
    HTTPRange* ranges;
    unsigned rangeCount;
    bool transferGzip;
    const char* websocketKey;
    int32_t websocketVersion;
    const char* websocketProtocol;
    const char* origin;
    const char* ifNoneMatch;     // the entity tag without its double quotes

    int parseResult;
    // The names of the cookies of Cookie lines dropped past the bound ("; "
    // between them, empty when none was dropped), and which field lines
    // (counting from 0, the dropped ones included) were dropped.
    std::string droppedCookieNames;
    std::vector<unsigned> droppedLines;

    // Of a request that failed on its first line, framing or fields: the
    // status that tells the client why (400, 403, 501 or 505) before the
    // connection closes; 0 when the request is not worth an answer.
    int refusal;

private:
    void Fail(int result);
    bool RefuseLine(int code);
    bool ReadResultLine();
    bool ReadRequestLine(UHTTPParser* user);
    size_t CollectFieldLines(const char* data, size_t length);
    bool ReadFieldLines();
    bool ParseKnownField(const char* name, char* value);
    bool CheckRequestFraming();
    bool Refuse(int code);
    bool ParseContentLength(const char* value);
    bool ParseRange(const char* value);
    void FreeFields();
    void FreeRanges();

    std::string firstLine;          // CR removed; NULs split it in place
    std::string fieldSection;       // the field lines, each NUL-terminated, then a pending line
    std::vector<size_t> fieldLines; // offsets of the complete lines in fieldSection
    size_t pendingStart;            // offset of the line whose LF has not arrived
    bool droppingLine;              // the pending line is a Cookie line read past
    char droppedLast;               // the last byte of it read past
    size_t droppedBytes;            // bytes of such lines in this header
    // Reading the names of a dropped Cookie line: 0 before its colon, 1 in
    // a name (nameAt holds it so far), 2 in a value.
    int dropState;
    std::string nameAt;
    std::set<std::string> namesSeen;
    void NoteDroppedCookies(const char* data, size_t n);
    void NoteNamelessCookie();
    void NoteNameless();
    std::string ownedTarget;
    std::string entityTag;
    bool contentLengthSeen;
    bool chunkedCoding;             // some Transfer-Encoding lists "chunked"
    unsigned transferCodings;       // how many codings the Transfer-Encoding fields list
    bool lastCodingChunked;         // the last of them is "chunked"
    bool emptyCoding;               // a Transfer-Encoding list has an empty element
};

// Reads one chunk-size line: hexadecimal digits, optional blanks and
// extensions after ';', then CR LF. Fed like HTTPParser; a line longer than
// the bound, a size that does not fit 64 bits, or anything malformed is a bad
// message. A call after a complete or bad line starts the next line.
class HTTPChunkSizeParser {
public:
    explicit HTTPChunkSizeParser(size_t maxLine = HTTP_MAX_CHUNK_SIZE_LINE);

    // Returns how many bytes were consumed (through the LF when complete).
    size_t ParseData(const void* data, size_t length);
    void Reset();

    int parseResult;   // HTTP_PARSE_MORE_DATA, HTTP_PARSE_COMPLETE or HTTP_PARSE_BAD_MESSAGE
    uint64_t size;     // the chunk size, once complete

private:
    enum Step { SIZE_DIGITS, AFTER_DIGITS, EXTENSION, LINE_FEED, DONE };
    size_t maxLine;
    size_t lineLength;
    unsigned digits;
    Step step;
};

}
