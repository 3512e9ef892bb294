// The vocabulary both halves of the HTTP library share: the status records,
// the request method numbers, and HTTPHEader, the writer of one header block
// (a status or request line, field lines and the closing empty line).
#pragma once

#include <cstddef>
#include <cstdint>

// One status line: the code and the text "<code> <reason>". Table records
// point at constant text; a record built from a received line owns a copy.
class HTTPStatus {
public:
    constexpr HTTPStatus() : isStatic(1), code(0), text(nullptr), length(0) {}
    constexpr HTTPStatus(int code, const char* text, uint64_t length)
        : isStatic(1), code(code), text(text), length(length) {}
    // An owned record: text (length bytes, need not be NUL-terminated) is copied.
    HTTPStatus(int code, const char* text, size_t length, bool copy);
    HTTPStatus(const HTTPStatus& other);
    HTTPStatus(HTTPStatus&& other) noexcept;
    HTTPStatus& operator=(const HTTPStatus& other);
    HTTPStatus& operator=(HTTPStatus&& other) noexcept;
    ~HTTPStatus();

    // The table record of a code, or null when the code has none.
    static const HTTPStatus* Find(int code);

    uint8_t isStatic;   // 1: text is constant data, 0: owned and freed with the record
    int32_t code;
    const char* text;   // "404 Not Found"
    uint64_t length;    // of text, without its NUL

private:
    void Release();
};

// The records callers answer with directly. The full table (63 codes, 100 to
// 511) is reached with HTTPStatus::Find.
extern const HTTPStatus HTTP_STATUS_100;
extern const HTTPStatus HTTP_STATUS_101;
extern const HTTPStatus HTTP_STATUS_200;
extern const HTTPStatus HTTP_STATUS_201;
extern const HTTPStatus HTTP_STATUS_204;
extern const HTTPStatus HTTP_STATUS_206;
extern const HTTPStatus HTTP_STATUS_207;
extern const HTTPStatus HTTP_STATUS_301;
extern const HTTPStatus HTTP_STATUS_302;
extern const HTTPStatus HTTP_STATUS_304;
extern const HTTPStatus HTTP_STATUS_307;
extern const HTTPStatus HTTP_STATUS_400;
extern const HTTPStatus HTTP_STATUS_401;
extern const HTTPStatus HTTP_STATUS_403;
extern const HTTPStatus HTTP_STATUS_404;
extern const HTTPStatus HTTP_STATUS_405;
extern const HTTPStatus HTTP_STATUS_411;
extern const HTTPStatus HTTP_STATUS_414;
extern const HTTPStatus HTTP_STATUS_416;
extern const HTTPStatus HTTP_STATUS_500;
extern const HTTPStatus HTTP_STATUS_501;
extern const HTTPStatus HTTP_STATUS_503;
extern const HTTPStatus HTTP_STATUS_505;

// Request method numbers, shared by the request-line writer and the parser.
// The parser knows 1 to 16; PATCH is only ever written.
enum HTTPMethod : int {
    HTTP_METHOD_NONE = 0,
    HTTP_METHOD_GET = 1,
    HTTP_METHOD_HEAD = 2,
    HTTP_METHOD_POST = 3,
    HTTP_METHOD_PUT = 4,
    HTTP_METHOD_CONNECT = 5,
    HTTP_METHOD_OPTIONS = 6,
    HTTP_METHOD_TRACE = 7,
    HTTP_METHOD_PROPFIND = 8,
    HTTP_METHOD_MKCOL = 9,
    HTTP_METHOD_COPY = 10,
    HTTP_METHOD_MOVE = 11,
    HTTP_METHOD_DELETE = 12,
    HTTP_METHOD_LOCK = 13,
    HTTP_METHOD_UNLOCK = 14,
    HTTP_METHOD_PROPPATCH = 15,
    HTTP_METHOD_SYSCLIENT = 16,
    HTTP_METHOD_PATCH = 17,
};

constexpr int HTTP_METHOD_LAST_PARSED = HTTP_METHOD_SYSCLIENT;
constexpr int HTTP_METHOD_LAST = HTTP_METHOD_PATCH;

// "GET" ... "PATCH"; "NONE" for any number outside 1 to 17.
const char* HTTPMethodText(int method);

// Field names whose values are credentials or session state. Their values
// never go into a log line; whoever logs header fields asks here first.
bool HTTPFieldIsSecret(const char* name, size_t nameLength);
bool HTTPFieldIsSecret(const char* name);
// Overwrites with '*' the values of those fields in bytes of HTTP text (a
// whole or partial message, as received or sent), so that a hexdump of it
// shows no credentials. Lines are found by their LF; a line split across
// two pieces of data is seen by neither.
void HTTPRedactSecretValues(uint8_t* data, size_t length);

// HTTPHEader::SetContentEncoding
constexpr unsigned HTTP_CONTENT_ENCODING_GZIP = 1;
// HTTPHEader::SetUpgrade
constexpr unsigned HTTP_UPGRADE_WEBSOCKET = 1;
// HTTPHEader::SetContentRange without a known total size.
constexpr uint64_t HTTP_RANGE_TOTAL_UNKNOWN = ~0ULL;

// Writes one header block into a growing buffer. After the first line is set
// the buffer always holds a complete block ending in CR LF CR LF, and used is
// its length; the owner sends buffer[0 .. used) directly. The writer adds no
// field by itself: every line is written once, in call order.
class HTTPHEader {
public:
    HTTPHEader();
    ~HTTPHEader();
    HTTPHEader(const HTTPHEader&) = delete;
    HTTPHEader& operator=(const HTTPHEader&) = delete;

    // Writes "HTTP/<major>.<minor> " at the start; used is not changed.
    void SetHTTPVersion(unsigned major, unsigned minor);
    // The status line after the version prefix; drops lines added before.
    void SetHTTPResult(const char* statusText);
    void SetHTTPStatus(const HTTPStatus& status);
    // "<method> <target> HTTP/<major>.<minor>"; drops lines added before.
    void SetRequestLine(int method, const char* target);

    // Each appends one line in front of the closing empty line.
    void AddHeaderLine(const char* line);
    void AddField(const char* name, const char* value);
    void SetContentLength(uint64_t length);
    // Accept-Ranges, Content-Range and the Content-Length of the range.
    void SetContentRange(uint64_t first, uint64_t last, uint64_t total);
    void SetContentType(const char* type);
    void SetContentEncoding(unsigned encoding);
    void SetETag(const char* tag);
    void SetUpgrade(unsigned upgrade);
    void SetSecWebSocketAccept(const char* acceptKey);

    char* buffer;
    uint64_t capacity;
    uint64_t used;
    unsigned major;
    unsigned minor;

private:
    void Reserve(uint64_t needed);
    void AppendLine(const char* text, size_t length);
    void AppendFormatted(const char* fmt, ...) __attribute__((format(__printf__, 2, 3)));
};
