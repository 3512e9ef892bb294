/*
 * Supplies the status line for each known code, masks credentials in HTTP text before it is
 * logged, and builds one header block in a growable buffer. A status record either points at
 * constant text or owns a malloc copy, and isStatic decides whether that text is freed. In the
 * writer, a status or request line must come first; each later field call ends in AppendLine,
 * which relies on the block already closing with an empty line. Buffer, capacity and used change
 * together, and Reserve runs before a write that could outgrow the buffer.
 */
#include "network/http_status.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <utility>

#include "runtime/debug.h"

// ---------------------------------------------------------------------------
// Status records

#define HTTP_STATUS_RECORD(c, t) const HTTPStatus HTTP_STATUS_##c(c, t, sizeof(t) - 1)

// The length is taken from the literal at compile time, without its NUL: "100 Continue" gives 12.
// The constexpr constructor makes these constant-initialized, so static constructors in other
// units can already use them.
HTTP_STATUS_RECORD(100, "100 Continue");
HTTP_STATUS_RECORD(101, "101 Switching Protocols");
// Records marked static have no extern declaration in the header, so other units reach them only
// through Find.
static HTTP_STATUS_RECORD(102, "102 Processing");
static HTTP_STATUS_RECORD(103, "103 Early Hints");
HTTP_STATUS_RECORD(200, "200 OK");
HTTP_STATUS_RECORD(201, "201 Created");
static HTTP_STATUS_RECORD(202, "202 Accepted");
static HTTP_STATUS_RECORD(203, "203 Non-Authoritative Information");
HTTP_STATUS_RECORD(204, "204 No Content");
static HTTP_STATUS_RECORD(205, "205 Reset Content");
HTTP_STATUS_RECORD(206, "206 Partial Content");
HTTP_STATUS_RECORD(207, "207 Multi-Status");
static HTTP_STATUS_RECORD(208, "208 Already Reported");
static HTTP_STATUS_RECORD(226, "226 IM Used");
static HTTP_STATUS_RECORD(300, "300 Multiple Choices");
HTTP_STATUS_RECORD(301, "301 Moved Permanently");
HTTP_STATUS_RECORD(302, "302 Found");
static HTTP_STATUS_RECORD(303, "303 See Other");
HTTP_STATUS_RECORD(304, "304 Not Modified");
static HTTP_STATUS_RECORD(305, "305 Use Proxy");
HTTP_STATUS_RECORD(307, "307 Temporary Redirect");
static HTTP_STATUS_RECORD(308, "308 Permanent Redirect");
HTTP_STATUS_RECORD(400, "400 Bad Request");
HTTP_STATUS_RECORD(401, "401 Unauthorized");
static HTTP_STATUS_RECORD(402, "402 Payment Required");
HTTP_STATUS_RECORD(403, "403 Forbidden");
HTTP_STATUS_RECORD(404, "404 Not Found");
HTTP_STATUS_RECORD(405, "405 Method Not Allowed");
static HTTP_STATUS_RECORD(406, "406 Not Acceptable");
static HTTP_STATUS_RECORD(407, "407 Proxy Authentication Required");
static HTTP_STATUS_RECORD(408, "408 Request Timeout");
static HTTP_STATUS_RECORD(409, "409 Conflict");
static HTTP_STATUS_RECORD(410, "410 Gone");
HTTP_STATUS_RECORD(411, "411 Length Required");
static HTTP_STATUS_RECORD(412, "412 Precondition Failed");
static HTTP_STATUS_RECORD(413, "413 Payload Too Large");
HTTP_STATUS_RECORD(414, "414 URI Too Long");
static HTTP_STATUS_RECORD(415, "415 Unsupported Media Type");
HTTP_STATUS_RECORD(416, "416 Range Not Satisfiable");
static HTTP_STATUS_RECORD(417, "417 Expectation Failed");
static HTTP_STATUS_RECORD(418, "418 I'm a teapot");
static HTTP_STATUS_RECORD(421, "421 Misdirected Request");
static HTTP_STATUS_RECORD(422, "422 Unprocessable Entity");
static HTTP_STATUS_RECORD(423, "423 Locked");
static HTTP_STATUS_RECORD(424, "424 Failed Dependency");
static HTTP_STATUS_RECORD(425, "425 Too Early");
static HTTP_STATUS_RECORD(426, "426 Upgrade Required");
static HTTP_STATUS_RECORD(428, "428 Precondition Required");
static HTTP_STATUS_RECORD(429, "429 Too Many Requests");
static HTTP_STATUS_RECORD(431, "431 Request Header Fields Too Large");
static HTTP_STATUS_RECORD(451, "451 Unavailable For Legal Reasons");
HTTP_STATUS_RECORD(500, "500 Internal Server Error");
HTTP_STATUS_RECORD(501, "501 Not Implemented");
static HTTP_STATUS_RECORD(502, "502 Bad Gateway");
HTTP_STATUS_RECORD(503, "503 Service Unavailable");
static HTTP_STATUS_RECORD(504, "504 Gateway Timeout");
HTTP_STATUS_RECORD(505, "505 HTTP Version Not Supported");
static HTTP_STATUS_RECORD(506, "506 Variant Also Negotiates");
static HTTP_STATUS_RECORD(507, "507 Insufficient Storage");
static HTTP_STATUS_RECORD(508, "508 Loop Detected");
static HTTP_STATUS_RECORD(509, "509 Bandwidth Limit Exceeded");
static HTTP_STATUS_RECORD(510, "510 Not Extended");
static HTTP_STATUS_RECORD(511, "511 Network Authentication Required");

#undef HTTP_STATUS_RECORD

const HTTPStatus* HTTPStatus::Find(int code)
{
    switch (code) {
// Pastes the number into a record name, so a code listed here without a record does not compile.
// The reverse is not checked: a new record also needs its entry in this list to be found.
#define C(n) \
    case n: return &HTTP_STATUS_##n
        C(100); C(101); C(102); C(103);
        C(200); C(201); C(202); C(203); C(204); C(205); C(206); C(207); C(208); C(226);
        C(300); C(301); C(302); C(303); C(304); C(305); C(307); C(308);
        C(400); C(401); C(402); C(403); C(404); C(405); C(406); C(407); C(408); C(409);
        C(410); C(411); C(412); C(413); C(414); C(415); C(416); C(417); C(418);
        C(421); C(422); C(423); C(424); C(425); C(426); C(428); C(429); C(431); C(451);
        C(500); C(501); C(502); C(503); C(504); C(505); C(506); C(507); C(508); C(509);
        C(510); C(511);
#undef C
    default: return nullptr;
    }
}

// Without copy the record only borrows src, which must then outlive it.
HTTPStatus::HTTPStatus(int code, const char* src, size_t len, bool copy)
    : isStatic(copy ? 0 : 1), code(code), text(src), length(len)
{
    if (copy) {
        // The extra byte holds a terminator that src may lack; SetHTTPStatus later reads text as a
        // C string.
        char* t = static_cast<char*>(malloc(len + 1));
        ASSERT(t, "HTTPStatus: out of memory");
        memcpy(t, src, len);
        t[len] = 0;
        text = t;
    }
}

// Starts as an empty static record because the assignment calls Release first, which must not free
// an uninitialized pointer.
HTTPStatus::HTTPStatus(const HTTPStatus& other) : isStatic(1), code(0), text(nullptr), length(0)
{
    *this = other;
}

HTTPStatus::HTTPStatus(HTTPStatus&& other) noexcept
    : isStatic(other.isStatic), code(other.code), text(other.text), length(other.length)
{
    // The source becomes an empty static record, so its destructor does not free the text that now
    // belongs to this one.
    other.isStatic = 1;
    other.code = 0;
    other.text = nullptr;
    other.length = 0;
}

HTTPStatus& HTTPStatus::operator=(const HTTPStatus& other)
{
    // Release would clear the very text that is about to be copied.
    if (this == &other) return *this;
    Release();
    code = other.code;
    length = other.length;
    // Constant text is shared by pointer; only owned text needs a second allocation.
    if (other.isStatic || !other.text) {
        isStatic = 1;
        text = other.text;
    }
    else {
        char* t = static_cast<char*>(malloc(other.length + 1));
        ASSERT(t, "HTTPStatus: out of memory");
        // The extra byte copies the terminator that the owning constructor put there.
        memcpy(t, other.text, other.length + 1);
        isStatic = 0;
        text = t;
    }
    return *this;
}

HTTPStatus& HTTPStatus::operator=(HTTPStatus&& other) noexcept
{
    if (this == &other) return *this;
    Release();
    isStatic = other.isStatic;
    code = other.code;
    text = other.text;
    length = other.length;
    other.isStatic = 1;
    other.code = 0;
    other.text = nullptr;
    other.length = 0;
    return *this;
}

HTTPStatus::~HTTPStatus()
{
    // Table records stay readable until the very end of the program.
    if (!isStatic) free(const_cast<char*>(text));
}

// Leaves code and length untouched; both assignment operators overwrite them right afterwards.
void HTTPStatus::Release()
{
    if (!isStatic) free(const_cast<char*>(text));
    isStatic = 1;
    text = nullptr;
}

// ---------------------------------------------------------------------------
// Methods and field names

static const char* const methodTexts[HTTP_METHOD_LAST + 1] = {
    "NONE", "GET", "HEAD", "POST", "PUT", "CONNECT", "OPTIONS", "TRACE", "PROPFIND",
    "MKCOL", "COPY", "MOVE", "DELETE", "LOCK", "UNLOCK", "PROPPATCH", "SYSCLIENT", "PATCH",
};

const char* HTTPMethodText(int method)
{
    // The table is indexed by method number, so 0, negative numbers and 18 all fall back to
    // "NONE".
    if (method < 1 || method > HTTP_METHOD_LAST) return methodTexts[0];
    return methodTexts[method];
}

bool HTTPFieldIsSecret(const char* name, size_t len)
{
    static const char* const secret[] = { "authorization", "proxy-authorization", "cookie" };
    if (!name) return false;
    for (const char* s : secret) {
        // Comparing lengths first demands a whole-name match and lets name point into a longer
        // text: "Cookie: a" with len 6 matches, "Cookie2" with len 7 does not.
        if (strlen(s) == len && strncasecmp(name, s, len) == 0) return true;
    }
    return false;
}

bool HTTPFieldIsSecret(const char* name)
{
    return name && HTTPFieldIsSecret(name, strlen(name));
}

// Works in place, line by line, without changing the length: "Cookie: a=1" becomes "Cookie:****",
// the space after the colon being masked too.
void HTTPRedactSecretValues(uint8_t* data, size_t length)
{
    size_t at = 0;
    while (at < length) {
        const uint8_t* lf = static_cast<const uint8_t*>(memchr(data + at, '\n', length - at));
        // A last piece without LF is treated as a line that runs to the end of the data.
        size_t end = lf ? static_cast<size_t>(lf - data) : length;
        size_t name = at;
        while (name < end && data[name] != ':' && data[name] != ' ' && data[name] != '\t') name++;
        // Blanks between name and colon are skipped, so "Cookie : x" is still recognized. A
        // request line such as "GET / HTTP/1.1" stops at the slash and is left alone.
        size_t colon = name;
        while (colon < end && (data[colon] == ' ' || data[colon] == '\t')) colon++;
        if (colon < end && data[colon] == ':' && HTTPFieldIsSecret(reinterpret_cast<const char*>(data + at), name - at)) {
            for (size_t i = colon + 1; i < end; i++)
                if (data[i] != '\r') data[i] = '*';
        }
        // Steps over the LF; after an unterminated last line this is length + 1, which ends the
        // loop.
        at = end + 1;
    }
}

// ---------------------------------------------------------------------------
// Header writer

static constexpr uint64_t HEADER_INITIAL_CAPACITY = 1024;
static constexpr uint64_t HEADER_GROWTH_STEP = 512;
// "HTTP/1.1 ": the status text follows at this offset.
static constexpr uint64_t HEADER_VERSION_PREFIX = 9;
// Copied with 5 bytes throughout, so the NUL goes along and the buffer stays a C string; used does
// not count that NUL.
static const char blockEnd[] = "\r\n\r\n";

HTTPHEader::HTTPHEader() : buffer(nullptr), capacity(HEADER_INITIAL_CAPACITY), used(0), major(1), minor(1)
{
    buffer = static_cast<char*>(malloc(capacity));
    ASSERT(buffer, "HTTPHEader: out of memory");
    buffer[0] = 0;
}

HTTPHEader::~HTTPHEader()
{
    free(buffer);
}

// Grows to the next multiple of the step: 1024 still fits the initial buffer, 1025 gives 1536. The
// contents are kept but may move, so pointers into buffer do not survive this call.
void HTTPHEader::Reserve(uint64_t needed)
{
    if (needed <= capacity) return;
    uint64_t size = (needed + HEADER_GROWTH_STEP - 1) / HEADER_GROWTH_STEP * HEADER_GROWTH_STEP;
    char* b = static_cast<char*>(realloc(buffer, size));
    ASSERT(b, "HTTPHEader: out of memory");
    buffer = b;
    capacity = size;
}

void HTTPHEader::SetHTTPVersion(unsigned maj, unsigned min)
{
    // The status line is written at a fixed offset behind the prefix.
    ASSERT(maj <= 9 && min <= 9, "HTTPHEader::SetHTTPVersion(): one-digit versions only");
    // Remembered because both first-line writers format the version again.
    major = maj;
    minor = min;
    char prefix[16];
    snprintf(prefix, sizeof(prefix), "HTTP/%u.%u ", maj, min);
    // Keep a block that is already written intact: only the prefix changes.
    memcpy(buffer, prefix, HEADER_VERSION_PREFIX);
    // With no block written yet, the prefix needs its own terminator; otherwise this byte is the
    // first one of the status text.
    if (used < HEADER_VERSION_PREFIX) buffer[HEADER_VERSION_PREFIX] = 0;
}

void HTTPHEader::SetHTTPResult(const char* statusText)
{
    ASSERT(statusText && *statusText, "HTTPHEader::SetHTTPResult(const char *): empty string not allowed.");
    size_t len = strlen(statusText);
    // Prefix, text and the two line ends: "404 Not Found" gives 9 + 13 + 4 = 26, and Reserve gets
    // 27 to fit the NUL.
    uint64_t total = HEADER_VERSION_PREFIX + len + 4;
    Reserve(total + 1);
    // The prefix is written again, so a buffer that last held a request line
    // still gets a proper status line.
    char prefix[16];
    snprintf(prefix, sizeof(prefix), "HTTP/%u.%u ", major, minor);
    memcpy(buffer, prefix, HEADER_VERSION_PREFIX);
    memcpy(buffer + HEADER_VERSION_PREFIX, statusText, len);
    memcpy(buffer + HEADER_VERSION_PREFIX + len, blockEnd, 5);
    // Set rather than added to, which is what drops the earlier lines.
    used = total;
}

void HTTPHEader::SetHTTPStatus(const HTTPStatus& status)
{
    // Only text is used, not length. A default-constructed or moved-from record has null text and
    // fails the assertion in SetHTTPResult.
    SetHTTPResult(status.text);
}

void HTTPHEader::SetRequestLine(int method, const char* target)
{
    if (!target) target = "";
    // A dry run that only measures; its format and arguments must match the real write below. GET
    // with target "/" gives 18.
    int len = snprintf(nullptr, 0, "%s %s HTTP/%u.%u\r\n\r\n", HTTPMethodText(method), target, major, minor);
    ASSERT(len > 0, "HTTPHEader::SetRequestLine(): format failed");
    Reserve(static_cast<uint64_t>(len) + 1);
    snprintf(buffer, capacity, "%s %s HTTP/%u.%u\r\n\r\n", HTTPMethodText(method), target, major, minor);
    used = static_cast<uint64_t>(len);
}

// The text comes without a line end. After a 26-byte block, the 18 characters of "Upgrade:
// websocket" start at offset 24 and used becomes 46. The text must not point into buffer, since
// Reserve may move it.
void HTTPHEader::AppendLine(const char* text, size_t len)
{
    ASSERT(used >= 4, "HTTPHEader: a line was added before the first line");
    // The new line goes over the closing empty line, so the previous line
    // keeps its CR LF and the block again ends in an empty line.
    uint64_t at = used - 2;
    Reserve(at + len + 4 + 1);
    memcpy(buffer + at, text, len);
    memcpy(buffer + at + len, blockEnd, 5);
    used = at + len + 4;
}

void HTTPHEader::AppendFormatted(const char* fmt, ...)
{
    char small[256];
    va_list args;
    va_start(args, fmt);
    int len = vsnprintf(small, sizeof(small), fmt, args);
    va_end(args);
    ASSERT(len >= 0, "HTTPHEader: format failed");
    // vsnprintf returns the full length even when it truncates. 255 characters plus NUL just fit;
    // 256 take the heap path.
    if (static_cast<size_t>(len) < sizeof(small)) {
        AppendLine(small, static_cast<size_t>(len));
        return;
    }
    char* big = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
    ASSERT(big, "HTTPHEader: out of memory");
    // The first pass consumed the argument list, so it has to be started again.
    va_start(args, fmt);
    vsnprintf(big, static_cast<size_t>(len) + 1, fmt, args);
    va_end(args);
    AppendLine(big, static_cast<size_t>(len));
    free(big);
}

void HTTPHEader::AddHeaderLine(const char* line)
{
    if (!line) line = "";
    AppendLine(line, strlen(line));
}

void HTTPHEader::AddField(const char* name, const char* value)
{
    AppendFormatted("%s: %s", name ? name : "", value ? value : "");
}

void HTTPHEader::SetContentLength(uint64_t length)
{
    // The cast matches %llu on platforms where uint64_t is unsigned long.
    AppendFormatted("Content-Length: %llu", static_cast<unsigned long long>(length));
}

// Both ends are inclusive: 0, 499 and 1234 give "bytes 0-499/1234" and a length of 500. An unknown
// total is written as "*". Content-Length is included here, so a separate SetContentLength call
// would add a second one.
void HTTPHEader::SetContentRange(uint64_t first, uint64_t last, uint64_t total)
{
    AddHeaderLine("Accept-Ranges: bytes");
    if (total == HTTP_RANGE_TOTAL_UNKNOWN)
        AppendFormatted("Content-Range: bytes %llu-%llu/*", static_cast<unsigned long long>(first),
                        static_cast<unsigned long long>(last));
    else
        AppendFormatted("Content-Range: bytes %llu-%llu/%llu", static_cast<unsigned long long>(first),
                        static_cast<unsigned long long>(last), static_cast<unsigned long long>(total));
    SetContentLength(last - first + 1);
}

void HTTPHEader::SetContentType(const char* type)
{
    AppendFormatted("Content-Type: %s", type ? type : "");
}

void HTTPHEader::SetContentEncoding(unsigned encoding)
{
    // Other values add no line.
    if (encoding == HTTP_CONTENT_ENCODING_GZIP) AddHeaderLine("Content-Encoding: gzip");
}

void HTTPHEader::SetETag(const char* tag)
{
    // The quotes are added here, so the tag is passed without them.
    AppendFormatted("Etag: \"%s\"", tag ? tag : "");
}

void HTTPHEader::SetUpgrade(unsigned upgrade)
{
    if (upgrade == HTTP_UPGRADE_WEBSOCKET) AddHeaderLine("Upgrade: websocket");
}

void HTTPHEader::SetSecWebSocketAccept(const char* acceptKey)
{
    // Writes the accept value as given; no hashing is done here.
    AppendFormatted("Sec-WebSocket-Accept: %s", acceptKey ? acceptKey : "");
}
