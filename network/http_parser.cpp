/*
 * Turns the bytes of an HTTP header, arriving in pieces of any size, into a first line, a list of
 * fields and the values picked out of them. ParseData gathers the first line, has the field
 * section collected into one string, and once the blank line has come cuts that string into names
 * and values in place. The list, host, cookie and the like therefore point into the parser's own
 * strings and hold until the next message starts. A method of HTTP_METHOD_NONE marks a response; a
 * request is read by stricter rules, and refusal keeps the status that rejects it. The chunk-size
 * parser at the end stands alone with its own state.
 */
#include "network/http_parser.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "runtime/debug.h"

namespace HTTPLib {

// The index is the method's number, and entry 0 is null, so searches start at 1. Names are
// compared with their case: "get" is not GET.
static const char* const methodNames[] = {
    nullptr, "GET", "HEAD", "POST", "PUT", "CONNECT", "OPTIONS", "TRACE", "PROPFIND",
    "MKCOL", "COPY", "MOVE", "DELETE", "LOCK", "UNLOCK", "PROPPATCH", "SYSCLIENT",
};
// ReadRequestLine walks the table up to HTTP_METHOD_LAST_PARSED; a method added on one side alone
// would read past the end or never be found.
static_assert(sizeof(methodNames) / sizeof(methodNames[0]) == HTTP_METHOD_LAST_PARSED + 1, "parsed methods");

// Slots a field's value array starts with and gains whenever it is full: the sixth value of one
// name moves the array to 10 slots.
static constexpr unsigned FIELD_LIST_GROWTH = 5;

// Blanks and the characters 9 to 13 around names and values.
static bool IsSpace(char c)
{
    return c == ' ' || (c >= 9 && c <= 13);
}

static bool IsDigit(char c)
{
    // A range check instead of isdigit, which must not be given the negative values a char beyond
    // ASCII can have.
    return c >= '0' && c <= '9';
}

// RFC 9110 5.6.2's token: what a method may be written with.
static bool IsToken(const char* text, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // strchr also finds the terminating NUL of its set, so a zero byte needs the test of its
        // own.
        if (!(isalnum(c) || strchr("!#$%&'*+-.^_`|~", c)) || !c) return false;
    }
    // An empty text is no token, so a request line starting with a blank is answered as malformed
    // and not as an unknown method.
    return length > 0;
}

// Leading decimal digits, saturating; 0 when there are none.
static uint64_t ReadDecimal(const char* s)
{
    uint64_t v = 0;
    for (; IsDigit(*s); s++) {
        unsigned d = static_cast<unsigned>(*s - '0');
        // True when v * 10 + d would pass UINT64_MAX. With v = 1844674407370955161 a 5 still fits
        // (the bound is that same number), while a 6 lowers the bound by one and saturates.
        if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
        v = v * 10 + d;
    }
    return v;
}

bool HTTPTokenChar(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    // Setting bit 0x20 folds upper case onto lower case; no byte other than a letter lands between
    // 'a' and 'z' by it.
    if ((u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z')) return true;
    // The test of u comes first because strchr would report a NUL as found.
    return u && strchr("!#$%&'*+-.^_`|~", u) != nullptr;
}

// Checks a raw line, name to end, before ReadFieldLines cuts it: the name must be all token
// characters and directly followed by the colon, and the value may hold no control byte but a tab.
// Bytes from 0x80 up pass in the value.
bool HTTPRequestFieldLineValid(const char* line, size_t length)
{
    size_t n = 0;
    while (n < length && HTTPTokenChar(line[n])) n++;
    // In order: no name at all, no colon before the line's end, or a byte that belongs in no name,
    // as the blank in "Host : a".
    if (n == 0 || n == length || line[n] != ':') return false;
    for (size_t i = n + 1; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    // Some peers read '_' in a name as '-', which would make "Content_Length" a second framing
    // field to them alone. The search for an underscore is needed, not just quick: without it the
    // proper "Content-Length" would match the comparison below and be refused.
    if (memchr(line, '_', n)) {
        static const char* const framing[] = { "content-length", "transfer-encoding" };
        for (const char* f : framing) {
            if (strlen(f) != n) continue;
            size_t i = 0;
            while (i < n && (line[i] == '_' ? '-' : (line[i] | 0x20)) == f[i]) i++;
            if (i == n) return false;
        }
    }
    return true;
}

// Whether the lower-cased copy of value holds the word anywhere.
static bool Contains(const char* value, const char* word)
{
    // No copy is made: the word is compared at each position without regard to case. Word borders
    // do not count, so "x-gzip" holds "gzip".
    size_t wl = strlen(word);
    for (const char* p = value; *p; p++) {
        if (strncasecmp(p, word, wl) == 0) return true;
    }
    return false;
}

// A line as it may appear in the log: a line that starts with the name of a
// field that carries credentials keeps only that name, whatever the message
// is about (a desynchronised peer may send such a line where a request line
// belongs).
static const char* LogSafe(const char* line, char* buf, size_t size)
{
    // The name ends at a colon, blank or tab, so the start of a request line or of a malformed
    // field line is tested the same way.
    size_t n = 0;
    while (line[n] && line[n] != ':' && line[n] != ' ' && line[n] != '\t') n++;
    // What comes back is either the line itself or buf, so buf has to live until the message is
    // printed.
    if (!HTTPFieldIsSecret(line, n)) return line;
    snprintf(buf, size, "%.*s: (hidden)", static_cast<int>(n), line);
    return buf;
}

// ---------------------------------------------------------------------------
// Field list

HTTPParser::HTTPFieldList::HTTPFieldList(const char* name)
    : values(new const char*[FIELD_LIST_GROWTH]), count(0), name(name), capacity(FIELD_LIST_GROWTH), next(nullptr)
{
}

// Frees the array alone. The name and values are pointers into the parser's fieldSection, and the
// next entry is FreeFields' to delete.
HTTPParser::HTTPFieldList::~HTTPFieldList()
{
    delete[] values;
}

// Keeps the pointer, not a copy, in the order the values came; the text must outlive the list.
void HTTPParser::HTTPFieldList::AddValue(const char* value)
{
    if (count == capacity) {
        const char** grown = new const char*[capacity + FIELD_LIST_GROWTH];
        memcpy(grown, values, sizeof(values[0]) * count);
        delete[] values;
        values = grown;
        capacity += FIELD_LIST_GROWTH;
    }
    values[count++] = value;
}

// Writes the name, a NUL, the values joined by ", " and a NUL. "Accept" with the values "a" and
// "b" takes 7 + 4 + 1 = 12 bytes, which is what ReadFieldLines added to copySize for it: 9 for the
// first line and 3 for the second.
void HTTPParser::HTTPFieldList::CopyFieldsToBuffer(char* buffer, uint64_t size, uint64_t* pos) const
{
    size_t len = strlen(name);
    // Equality counts as too long, because the name's NUL needs the byte behind it.
    if (*pos + len >= size) {
        debug->printf("HTTPLib::HTTPParser::HTTPFieldList::CopyFieldsToBuffer(): %llu + %zu >= %llu",
                      static_cast<unsigned long long>(*pos), len, static_cast<unsigned long long>(size));
        ASSERT(false, "HTTPLib::HTTPParser::HTTPFieldList::CopyFieldsToBuffer(): copy field name - Buffer Overflow");
    }
    memcpy(buffer + *pos, name, len + 1);
    *pos += len + 1;
    CopyFiledValuesToBuffer(buffer, size, pos);
}

void HTTPParser::HTTPFieldList::CopyFiledValuesToBuffer(char* buffer, uint64_t size, uint64_t* pos) const
{
    for (uint64_t i = 0; i < count; i++) {
        size_t len = strlen(values[i]);
        // The extra byte is for what follows the value: the closing NUL, or the first byte of a
        // separator.
        if (*pos + len + 1 > size) {
            debug->printf("HTTPLib::HTTPParser::HTTPFieldList::CopyFiledValuesToBuffer(): %llu + %zu > %llu",
                          static_cast<unsigned long long>(*pos), len + 1, static_cast<unsigned long long>(size));
            ASSERT(false, "HTTPLib::HTTPParser::HTTPFieldList::CopyFiledValuesToBuffer(): copy field value - Buffer "
                          "Overflow");
        }
        memcpy(buffer + *pos, values[i], len);
        *pos += len;
        if (i + 1 < count) {
            if (*pos + 2 > size) {
                debug->printf("HTTPLib::HTTPParser::HTTPFieldList::CopyFiledValuesToBuffer(): %llu + 2 > %llu",
                              static_cast<unsigned long long>(*pos), static_cast<unsigned long long>(size));
                ASSERT(false, "HTTPLib::HTTPParser::HTTPFieldList::CopyFiledValuesToBuffer(): copy field value (add "
                              "seperator) - Buffer Overflow");
            }
            buffer[(*pos)++] = ',';
            buffer[(*pos)++] = ' ';
        }
    }
    // Room for this NUL was checked with the last value. A field on the list has at least one,
    // since ReadFieldLines adds it right after creating the entry.
    buffer[(*pos)++] = 0;
}

// ---------------------------------------------------------------------------
// Parser

HTTPParser::HTTPParser()
    : state(HTTP_PARSER_FRESH), ownStatus(HTTP_STATUS_200), status(&HTTP_STATUS_200), method(HTTP_METHOD_NONE),
      target(nullptr), targetOwned(false), query(nullptr), firstLineDone(false), version(0), fields(nullptr),
      copySize(0), acceptsGzip(false), contentLength(0), connectionOptions(0), cookie(nullptr),
      contentType(nullptr), host(nullptr), upgradeToWebsocket(false), ranges(nullptr), rangeCount(0),
      transferGzip(false), websocketKey(nullptr), websocketVersion(0), websocketProtocol(nullptr), origin(nullptr),
      ifNoneMatch(nullptr), parseResult(HTTP_PARSE_MORE_DATA), pendingStart(0), droppingLine(false), droppedLast(0), droppedBytes(0), dropState(0), contentLengthSeen(false),
      chunkedCoding(false), transferCodings(0), lastCodingChunked(false), emptyCoding(false)
{
    // Zero says that no status was chosen; Refuse and RefuseLine put one here.
    refusal = 0;
}

HTTPParser::~HTTPParser()
{
    FreeFields();
    FreeRanges();
}

void HTTPParser::FreeFields()
{
    while (fields) {
        HTTPFieldList* f = fields;
        // The link is read before the entry goes, and the list is empty afterwards, so a second
        // call does nothing.
        fields = f->next;
        delete f;
    }
}

// Keeps list and count in step. ParseRange calls this too, when a later Range field takes the
// place of an earlier one.
void HTTPParser::FreeRanges()
{
    while (ranges) {
        HTTPRange* r = ranges;
        ranges = r->next;
        delete r;
    }
    rangeCount = 0;
}

// Empties the parser for the next message. Target, host, the field values and other pointers
// handed out before lead into strings cleared here, so they must not be used after it. parseResult
// is left alone; ParseData sets it when the next first line begins.
void HTTPParser::Reset()
{
    FreeFields();
    FreeRanges();
    state = HTTP_PARSER_FRESH;
    ownStatus = HTTP_STATUS_200;
    method = HTTP_METHOD_NONE;
    target = nullptr;
    targetOwned = false;
    query = nullptr;
    firstLineDone = false;
    version = 0;
    copySize = 0;
    acceptsGzip = false;
    contentLength = 0;
    connectionOptions = 0;
    cookie = contentType = host = nullptr;
    upgradeToWebsocket = false;
    transferGzip = false;
    websocketKey = websocketProtocol = origin = ifNoneMatch = nullptr;
    websocketVersion = 0;
    firstLine.clear();
    fieldSection.clear();
    fieldLines.clear();
    pendingStart = 0;
    droppingLine = false;
    droppedLast = 0;
    droppedBytes = 0;
    dropState = 0;
    nameAt.clear();
    namesSeen.clear();
    droppedCookieNames.clear();
    droppedLines.clear();
    ownedTarget.clear();
    entityTag.clear();
    contentLengthSeen = false;
    chunkedCoding = false;
    transferCodings = 0;
    lastCodingChunked = false;
    emptyCoding = false;
    refusal = 0;
}

// A failed state makes the next ParseData start over with a Reset. refusal is not touched, so a
// status chosen before this call remains readable.
void HTTPParser::Fail(int result)
{
    state = HTTP_PARSER_FAILED;
    parseResult = result;
}

// Takes the next piece and returns how many of its bytes belonged to the header; of 100 bytes with
// the blank line ending at 80 it returns 80, and the other 20 are the caller's to read as body.
// The outcome is in parseResult, not in the count: failures return 0 in most places but the line's
// length when a complete first line is rejected.
size_t HTTPParser::ParseData(const void* data, size_t length, UHTTPParser* user)
{
    const char* bytes = static_cast<const char*>(data);
    // The old message is cleared only now, not when it was complete, so that the caller can read
    // its fields between the two calls.
    if (state == HTTP_PARSER_FRESH || state == HTTP_PARSER_HEADER_COMPLETE || state == HTTP_PARSER_FAILED) Reset();

    size_t consumed = 0;
    if (!firstLineDone) {
        parseResult = HTTP_PARSE_MORE_DATA;
        const char* lf = length ? static_cast<const char*>(memchr(bytes, '\n', length)) : nullptr;
        size_t n = lf ? static_cast<size_t>(lf - bytes) : length;
        // The bound includes the CR and is tested before the bytes are added, so a peer that sends
        // no line end cannot make the string grow past it.
        if (firstLine.size() + n >= HTTP_MAX_FIRST_LINE + 1) {
            debug->printf("ERROR: HTTPParser::ReadRequestLine(): line to long (%zu bytes)", firstLine.size() + n);
            RefuseLine(400);
            return 0;
        }
        // The line is handled as text from here on; a NUL would make it say
        // less than the peer sent.
        if (n && memchr(bytes, 0, n)) {
            debug->printf("ERROR: HTTPParser::ReadRequestLine(): NUL byte in line");
            RefuseLine(400);
            return 0;
        }
        // Leaving HTTP_PARSER_FRESH is what lets the next piece continue this line; otherwise it
        // would begin with a Reset and lose what was gathered.
        state = HTTP_PARSER_FIRST_LINE;
        firstLine.append(bytes, n);
        if (!lf) return length;
        // Looked for in the gathered line and not in this piece, because the CR may have ended the
        // piece before.
        if (firstLine.empty() || firstLine.back() != '\r') {
            debug->printf("ERROR: HTTPParser::ReadRequestLine(): Found \\n but missing \\r before that.");
            RefuseLine(400);
            return 0;
        }
        firstLine.pop_back();
        firstLineDone = true;
        // A status line is tried first and fails quietly; the same text is then read as a request
        // line. For a response method stays HTTP_METHOD_NONE, and the later steps go by that.
        if (!ReadResultLine() && !ReadRequestLine(user)) return n + 1;
        consumed = n + 1;
    }

    state = HTTP_PARSER_FIELD_LINES;
    // The piece ended with the first line: parseResult still says HTTP_PARSE_MORE_DATA from above.
    if (consumed == length) return length;
    consumed += CollectFieldLines(bytes + consumed, length - consumed);
    if (state == HTTP_PARSER_FAILED) {
        parseResult = HTTP_PARSE_BAD_MESSAGE;
        return 0;
    }
    if (parseResult == HTTP_PARSE_MORE_DATA) return consumed;

    // The fields are read in one go after the blank line, when the string that holds them has
    // stopped growing and can be pointed into.
    if (!ReadFieldLines()) {
        Fail(HTTP_PARSE_BAD_MESSAGE);
        return 0;
    }
    state = HTTP_PARSER_HEADER_COMPLETE;
    parseResult = HTTP_PARSE_COMPLETE;
    return consumed;
}

bool HTTPParser::ReadResultLine()
{
    const char* line = firstLine.c_str();
    size_t len = firstLine.size();
    // "HTTP/x.y ccc reason"
    if (len < 8 || strncmp(line, "HTTP/", 5) != 0 || !IsDigit(line[5]) || line[6] != '.' || !IsDigit(line[7])) {
        state = HTTP_PARSER_FAILED;
        return false;
    }
    // Major times 256 plus minor: HTTP/1.1 gives 257, that is 0x101, the form CheckRequestFraming
    // compares with.
    version = static_cast<unsigned>(line[5] - '0') * 256 + static_cast<unsigned>(line[7] - '0');
    const char* codeText = len > 9 ? line + 9 : "";
    // A status code is exactly three digits; "2x0" must not pass as 2.
    bool threeDigits = IsDigit(codeText[0]) && IsDigit(codeText[1]) && IsDigit(codeText[2]) &&
                       (codeText[3] == 0 || codeText[3] == ' ');
    // Anything but three digits followed by a blank or the end becomes 0 and is turned away below,
    // together with codes such as "099".
    uint64_t code = threeDigits ? ReadDecimal(codeText) : 0;
    if (code < 100) {
        debug->printf("Unknown HTTP result code (%i) - result line: '%s'\n", static_cast<int>(code), codeText);
        state = HTTP_PARSER_FAILED;
        return false;
    }
    const HTTPStatus* known = HTTPStatus::Find(static_cast<int>(code));
    if (known) {
        ownStatus = HTTPStatus();
        status = known;
    }
    else {
        // A code without an entry of its own gets one in this object, made from the rest of the
        // line, code and reason together; status then points into the parser.
        ownStatus = HTTPStatus(static_cast<int>(code), codeText, strlen(codeText), true);
        status = &ownStatus;
    }
    return true;
}

// Splits "METHOD target HTTP/x.y" inside firstLine itself; target and query are pointers into that
// string. The blanks are overwritten with NULs only after every check, so the messages before that
// can still print the line.
bool HTTPParser::ReadRequestLine(UHTTPParser* user)
{
    char* line = &firstLine[0];
    char safe[128];
    char* blank = strchr(line, ' ');
    // RefuseLine returns false, which lets each check leave in one statement.
    if (!*line || !blank) return RefuseLine(400);

    size_t methodLen = static_cast<size_t>(blank - line);
    int m = 0;
    for (int i = 1; i <= HTTP_METHOD_LAST_PARSED; i++) {
        // The lengths are compared first: this keeps "GE" and "GETX" from matching "GET" and
        // memcmp within the name.
        if (strlen(methodNames[i]) == methodLen && memcmp(methodNames[i], line, methodLen) == 0) {
            m = i;
            break;
        }
    }
    if (!m) {
        debug->printf("ERROR: HTTPParser::ReadRequestLine(): unknown HTTP method %s", LogSafe(line, safe, sizeof(safe)));
        // A method we do not know is one we do not implement (RFC 9110
        // 9.1); a method that is no token makes no request at all.
        return RefuseLine(IsToken(line, methodLen) ? 501 : 400);
    }

    char* t = blank + 1;
    // Accepts "*", a path, and targets starting with 'h' or 'w', the absolute forms
    // NormalizeRequestTarget knows. A second blank after the method fails here, and so does a bare
    // authority such as "example.com:443".
    if (*t != '*' && *t != '/' && *t != 'h' && *t != 'w') {
        debug->printf("ERROR: HTTPParser::ReadRequestLine(): invalid request target in \"%s\"", line);
        return RefuseLine(400);
    }
    char* targetEnd = strchr(t, ' ');
    if (!targetEnd) {
        debug->printf("ERROR: HTTPParser::ReadRequestLine(): Missing HTTP version part of request line.");
        return RefuseLine(400);
    }
    // The search stops at the blank, so a '?' behind the target is not taken for a query.
    char* q = static_cast<char*>(memchr(t, '?', static_cast<size_t>(targetEnd - t)));
    size_t pathLen = static_cast<size_t>((q ? q : targetEnd) - t);
    // Only the part before the '?' counts here; the query is bounded by the limit on the whole
    // first line.
    if (pathLen >= HTTP_MAX_TARGET) {
        debug->printf("ERROR: HTTPParser::ReadRequestLine(): request target too long (max %zu)", HTTP_MAX_TARGET);
        return RefuseLine(400);
    }

    const char* v = targetEnd + 1;
    // Each check below looks at a character only when those before it matched, so a version cut
    // short ends at its NUL and nothing behind is read.
    if (strncmp(v, "HTTP", 4) != 0) {
        debug->printf("ERROR: HTTPParser::ReadRequestLine(): expected \"HTTPx.x\", but found \"%s\"", v);
        return RefuseLine(400);
    }
    if (v[4] != '/') {
        debug->printf("ERROR: HTTPParser::ReadRequestLine(): HTTP version number failure. Missing '/'\n");
        return RefuseLine(400);
    }
    if (!IsDigit(v[5])) {
        debug->printf("ERROR: HTTPParser::ReadRequestLine(): expected HTTP version number not found");
        return RefuseLine(400);
    }
    if (v[6] != '.') {
        debug->printf("ERROR: HTTPParser::ReadRequestLine(): expected \"HTTP/x.x\", but found \"%s\"", v);
        return RefuseLine(400);
    }
    if (!IsDigit(v[7]) || v[8] != 0) {
        debug->printf("ERROR: HTTPParser::ReadRequestLine(): expected HTTP version number not found");
        return RefuseLine(400);
    }
    unsigned major = static_cast<unsigned>(v[5] - '0');
    unsigned minor = static_cast<unsigned>(v[7] - '0');
    // Version 0.x is told 505 and not 400, since the line itself is well formed. Higher major
    // versions pass.
    if (major < 1) {
        debug->printf("ERROR: HTTPParser::ReadRequestLine(): HTTP version number missmatch (%u.%u)", major, minor);
        return RefuseLine(505);
    }

    *blank = 0;
    *targetEnd = 0;
    method = m;
    target = t;
    query = q ? q + 1 : nullptr;
    version = major * 256 + minor;
    // Also takes back the failed state that ReadResultLine left when it found no status line.
    state = HTTP_PARSER_FIELD_LINES;
    // The user sees method, target, query and version here, before any field is known. Its no is
    // told apart from a malformed line by HTTP_PARSE_REFUSED.
    if (user && !user->RequestLineParsed(this)) {
        Fail(HTTP_PARSE_REFUSED);
        return false;
    }
    return true;
}

// Appends the piece to fieldSection and turns the CR of each finished line into a NUL. "Host: a"
// and "X: b" become one string with the offsets 0 and 8 in fieldLines; offsets, because the string
// may move while it grows. pendingStart is where the unfinished line begins, so a line may be
// spread over many pieces.
size_t HTTPParser::CollectFieldLines(const char* data, size_t length)
{
    parseResult = HTTP_PARSE_MORE_DATA;
    size_t pos = 0;
    while (pos < length) {
        const char* lf = static_cast<const char*>(memchr(data + pos, '\n', length - pos));
        size_t n = lf ? static_cast<size_t>(lf - (data + pos)) : length - pos;
        // In a request, a line that would take the section past HTTP_MAX_COOKIE_SECTION is dropped
        // if it is a Cookie field, and the request goes on without it. Other lines go on to the
        // limit further down.
        if (!droppingLine && method != HTTP_METHOD_NONE &&
            fieldSection.size() + n + (lf ? 1 : 0) > HTTP_MAX_COOKIE_SECTION) {
            // The line's start (what is kept of it and what came now).
            std::string start = fieldSection.substr(pendingStart, 7);
            // The name itself may be split between pieces: "Coo" kept and "kie: a=1" now make
            // "Cookie:". With fewer than 7 bytes nothing is decided yet, and the next piece asks
            // again.
            start.append(data + pos, std::min(n, 7 - start.size()));
            if (start.size() == 7 && strncasecmp(start.c_str(), "cookie:", 7) == 0) {
                droppedBytes += fieldSection.size() - pendingStart;
                dropState = 0;
                nameAt.clear();
                // The part already stored is scanned for names before it is cut off, so the scan
                // starts at the line's first byte whatever the pieces were.
                NoteDroppedCookies(fieldSection.data() + pendingStart, fieldSection.size() - pendingStart);
                fieldSection.resize(pendingStart);
                droppingLine = true;
                droppedLast = 0;
                // The line's position among all lines of the header, kept and dropped: after three
                // kept and one dropped this is 4.
                droppedLines.push_back((unsigned)(fieldLines.size() + droppedLines.size()));
                debug->printf("HTTPParser: a Cookie field past the header's bound dropped");
            }
        }
        if (droppingLine) {
            // Adds up over all dropped lines of one header, so splitting cookies over several
            // fields does not raise the limit.
            droppedBytes += n;
            NoteDroppedCookies(data + pos, n);
            // A NUL is refused as in a kept line, by way of a count that fails the next check.
            if (n && memchr(data + pos, 0, n)) droppedBytes = HTTP_MAX_DROPPED_COOKIES + 1;
            if (droppedBytes > HTTP_MAX_DROPPED_COOKIES) {
                debug->printf("ERROR: HTTPParser::CollectFieldLines(): Cookie fields too large (max %zu bytes)",
                              HTTP_MAX_DROPPED_COOKIES);
                Fail(HTTP_PARSE_BAD_MESSAGE);
                return 0;
            }
            // Kept from piece to piece: while a line is being dropped its CR may end one piece and
            // the LF open the next, where n is 0.
            if (n) droppedLast = data[pos + n - 1];
            if (!lf) return length;
            // The last pair of the line has no ';' behind it, so it is settled here.
            NoteNamelessCookie();
            pos += n + 1;
            droppingLine = false;
            if (droppedLast != '\r') {
                debug->printf("HTTPParser missing \\r at end of a line");
                Fail(HTTP_PARSE_BAD_MESSAGE);
                return 0;
            }
            continue;
        }
        // Tested before the append, so received bytes do not take the string past the bound.
        if (fieldSection.size() + n + (lf ? 1 : 0) > HTTP_MAX_FIELD_SECTION) {
            debug->printf("ERROR: HTTPParser::CollectFieldLines(): field section too large (max %zu bytes)",
                          HTTP_MAX_FIELD_SECTION);
            Fail(HTTP_PARSE_BAD_MESSAGE);
            return 0;
        }
        // The lines are handled as C strings later; a NUL inside would hide the rest of the line
        // from the checks.
        if (n && memchr(data + pos, 0, n)) {
            debug->printf("ERROR: HTTPParser::CollectFieldLines(): NUL byte in field line");
            Fail(HTTP_PARSE_BAD_MESSAGE);
            return 0;
        }
        fieldSection.append(data + pos, n);
        if (!lf) return length;
        pos += n + 1;

        // The length still counts the CR: 0 is a bare LF, and 1 is the blank line that ends the
        // header.
        size_t lineLen = fieldSection.size() - pendingStart;
        if (lineLen == 0) {
            debug->printf("HTTPParser found \\n at the begin of a line");
            Fail(HTTP_PARSE_BAD_MESSAGE);
            return 0;
        }
        if (fieldSection.back() != '\r') {
            debug->printf("HTTPParser missing \\r at end of a line");
            Fail(HTTP_PARSE_BAD_MESSAGE);
            return 0;
        }
        if (lineLen == 1) {
            fieldSection.pop_back();
            // What was dropped is said in a field of our own, last.
            if (!droppedCookieNames.empty()) {
                // Stored as an ordinary line, so it ends up in the field list like the received
                // ones. Being last is what ReadFieldLines recognises it by.
                fieldLines.push_back(fieldSection.size());
                fieldSection += std::string(HTTP_DROPPED_COOKIES_FIELD) + ": " + droppedCookieNames;
                fieldSection.push_back(0);
            }
            parseResult = HTTP_PARSE_COMPLETE;
            return pos;
        }
        // Only finished lines that are kept count, and the blank line has returned before this
        // point.
        if (fieldLines.size() >= HTTP_MAX_FIELD_LINES) {
            debug->printf("ERROR: HTTPParser::CollectFieldLines(): too many field lines (max %u)", HTTP_MAX_FIELD_LINES);
            Fail(HTTP_PARSE_BAD_MESSAGE);
            return 0;
        }
        fieldSection.back() = 0;
        fieldLines.push_back(pendingStart);
        pendingStart = fieldSection.size();
    }
    return length;
}

// A pair of a dropped Cookie line that ended with no '=' in it is the
// cookie with no name (its value alone): "=" names it among the names.
void HTTPParser::NoteNamelessCookie()
{
    // State 1 means no '=' has come since the last ';' or the colon. Blanks at the front are not
    // gathered, so " ; " leaves nameAt empty and names nothing.
    bool nameless = dropState == 1 && !nameAt.empty();
    nameAt.clear();
    if (nameless) NoteNameless();
}

// A value after an empty name is the cookie with no name too.
void HTTPParser::NoteNameless()
{
    // "=" cannot clash with a real name in the set, because that character ends a name.
    if (namesSeen.count("=")) return;
    // The 2 is the "; " put before each name but the first.
    size_t more = 1 + (droppedCookieNames.empty() ? 0 : 2);
    if (droppedCookieNames.size() + more > HTTP_MAX_DROPPED_COOKIE_NAMES) return;
    if (!droppedCookieNames.empty()) droppedCookieNames += "; ";
    droppedCookieNames += "=";
    namesSeen.insert("=");
}

// The names in a dropped Cookie line's bytes (from its start on, in as
// many parts as they come): each once, as long as there is room.
void HTTPParser::NoteDroppedCookies(const char* data, size_t n)
{
    // dropState is 0 up to the field's colon, 1 within a name and 2 within a value, and it lasts
    // between calls. "Cookie: a=1; b; =c" gives "a", then "=" for the lone b; the pair "=c" is the
    // nameless cookie again and adds nothing, which leaves "a; =".
    for (size_t i = 0; i < n; i++) {
        char c = data[i];
        if (dropState == 0) {
            if (c == ':') dropState = 1;
            continue;
        }
        // Only ';' ends a value, so in "a=b=c" the name is a and the second '=' is part of its
        // value.
        if (dropState == 2) {
            if (c == ';') dropState = 1;
            continue;
        }
        if (c == ';') {
            NoteNamelessCookie();
            continue;
        }
        if (c != '=') {
            // Blanks around a name are not part of it; a name longer than
            // any cookie's is not kept.
            if (c == ' ' || c == '\t' || c == '\r') {
                // A run of blanks inside a name becomes one, and those at its end are removed at
                // the '='. The CR counts as a blank, which keeps the line's end out of a name.
                if (!nameAt.empty() && nameAt.back() != ' ') nameAt.push_back(' ');
            }
            else if (nameAt.size() <= 256) nameAt.push_back(c);
            continue;
        }
        dropState = 2;
        while (!nameAt.empty() && nameAt.back() == ' ') nameAt.pop_back();
        if (nameAt.empty()) NoteNameless();
        if (nameAt.empty() || nameAt.size() > 256 || namesSeen.count(nameAt)) {
            nameAt.clear();
            continue;
        }
        size_t more = nameAt.size() + (droppedCookieNames.empty() ? 0 : 2);
        // A name without room is skipped and not marked as seen; a shorter one after it may still
        // fit.
        if (droppedCookieNames.size() + more <= HTTP_MAX_DROPPED_COOKIE_NAMES) {
            if (!droppedCookieNames.empty()) droppedCookieNames += "; ";
            droppedCookieNames += nameAt;
            namesSeen.insert(nameAt);
        }
        nameAt.clear();
    }
}

// Cuts the stored lines into names and values, lets ParseKnownField pick out what the parser
// knows, and adds every field to the list. A false result makes ParseData fail the message; for a
// request refusal then holds the status.
bool HTTPParser::ReadFieldLines()
{
    state = HTTP_PARSER_HEADER_COMPLETE;
    // Names and values are pointers from here on, so fieldSection must not grow or be assigned
    // until the next Reset.
    char* section = &fieldSection[0];
    // The parser's own field is the last one if names were dropped. Without it the value is one no
    // line's offset equals.
    size_t own = droppedCookieNames.empty() ? (size_t)-1 : fieldLines.back();
    for (size_t offset : fieldLines) {
        char* line = section + offset;
        // Only the parser says what it dropped.
        const size_t fieldLength = sizeof(HTTP_DROPPED_COOKIES_FIELD) - 1;
        // A field of this name sent by the peer is passed over, so the names in it cannot be
        // passed off as the parser's. What follows the name is checked, so a longer name that
        // starts alike is kept.
        if (method != HTTP_METHOD_NONE && offset != own &&
            !strncasecmp(line, HTTP_DROPPED_COOKIES_FIELD, fieldLength) &&
            (line[fieldLength] == ':' || line[fieldLength] == ' ' || line[fieldLength] == '\t'))
            continue;
        // A request is read by the rules of RFC 9112: a folded line or a
        // blank before the colon is how one peer's field becomes another
        // peer's different field.
        if (method != HTTP_METHOD_NONE && (*line == ' ' || *line == '\t')) {
            debug->printf("ERROR: HTTPParser::ReadFieldLine(): obsolete line folding in a request");
            return Refuse(400);
        }
        char* colon = strchr(line, ':');
        if (!colon || colon == line) {
            char safe[128];
            debug->printf("ERROR: HTTPParser::ReadFieldLine(): malformed field line (%s)",
                          LogSafe(line, safe, sizeof(safe)));
            // A malformed response only fails: there is nobody to send a status to.
            return method == HTTP_METHOD_NONE ? false : Refuse(400);
        }
        if (method != HTTP_METHOD_NONE) {
            // colon[-1] exists, because a colon at the very start was refused above. Responses are
            // read more leniently: blanks before their colon are cut off below.
            if (IsSpace(colon[-1])) {
                debug->printf("ERROR: HTTPParser::ReadFieldLine(): whitespace between field name and colon");
                return Refuse(400);
            }
            if (!HTTPRequestFieldLineValid(line, strlen(line))) {
                char safe[128];
                debug->printf("ERROR: HTTPParser::ReadFieldLine(): field line that peers may read differently (%s)",
                              LogSafe(line, safe, sizeof(safe)));
                return Refuse(400);
            }
        }
        // The colon becomes the name's end. Blanks before the value are skipped, while those
        // behind it stay part of it.
        char* value = colon + 1;
        *colon = 0;
        char* nameEnd = colon;
        while (nameEnd - 1 > line && IsSpace(nameEnd[-1])) *--nameEnd = 0;
        while (IsSpace(*value)) value++;

        // A status chosen inside, such as the 403 for a second Origin, is kept; a plain false
        // becomes 400.
        if (!ParseKnownField(line, value)) return method == HTTP_METHOD_NONE || refusal ? false : Refuse(400);

        HTTPFieldList* f = FindField(line);
        size_t valueLen = strlen(value);
        // Values of a repeated name gather under the spelling that came first. copySize grows by
        // exactly what CopyFieldsToBuffer will write: 2 for the separator here, and two NULs for a
        // new name.
        if (f) {
            copySize += valueLen + 2;
        }
        else {
            f = new HTTPFieldList(line);
            // New names go to the front, so the list runs from the last new name to the first.
            f->next = fields;
            fields = f;
            copySize += strlen(line) + 1 + valueLen + 1;
        }
        f->AddValue(value);
    }
    // Framing can be judged only after the last line, as Content-Length and Transfer-Encoding may
    // come in either order.
    if (method != HTTP_METHOD_NONE) return CheckRequestFraming();
    // A body framed both ways is read differently by different peers, which
    // is how requests get smuggled past whoever checks the first framing.
    if (contentLengthSeen && chunkedCoding) {
        debug->printf("ERROR: HTTPParser::ReadFieldLine(): Content-Length together with chunked Transfer-Encoding");
        return false;
    }
    return true;
}

bool HTTPParser::Refuse(int code)
{
    // Sets the status alone; ParseData calls Fail when the false result reaches it. RefuseLine
    // does both, because its callers return without that step.
    refusal = code;
    return false;
}

// A first line that makes no request we can read: every request gets a
// status (RFC 9112 3), the client learns why, and nothing after it is read.
bool HTTPParser::RefuseLine(int code)
{
    Fail(HTTP_PARSE_BAD_MESSAGE);
    refusal = code;
    return false;
}

// How a request's body is framed (RFC 9112 6): by chunks when chunked is the
// only coding, else by Content-Length. Anything else cannot be read the same
// way by every peer on the path: the request is refused and the connection
// closed, so that no body is ever taken for the next request.
bool HTTPParser::CheckRequestFraming()
{
    // HTTP/1.0 knows no transfer codings: whoever reads this request by its
    // Content-Length, or to the close, ends it elsewhere (RFC 9112 6.1).
    if (version < 0x101 && FindField("transfer-encoding")) {
        debug->printf("ERROR: HTTPParser::ReadFieldLine(): Transfer-Encoding in an HTTP/1.0 request");
        return Refuse(400);
    }
    if (emptyCoding) {
        debug->printf("ERROR: HTTPParser::ReadFieldLine(): empty element in Transfer-Encoding");
        return Refuse(400);
    }
    if (!transferCodings) {
        // Neither coding nor field: the body has the length of Content-Length, if there was one.
        if (!FindField("transfer-encoding")) return true;
        debug->printf("ERROR: HTTPParser::ReadFieldLine(): empty Transfer-Encoding");
        return Refuse(400);
    }
    if (contentLengthSeen) {
        debug->printf("ERROR: HTTPParser::ReadFieldLine(): Content-Length together with Transfer-Encoding");
        return Refuse(400);
    }
    if (transferCodings == 1 && lastCodingChunked) return true;
    // The codings of all Transfer-Encoding fields are counted together. "gzip" alone gets 501,
    // while "gzip, chunked" or two fields of "chunked" make two codings and get 400.
    if (transferCodings == 1) {
        debug->printf("ERROR: HTTPParser::ReadFieldLine(): transfer coding not implemented");
        return Refuse(501);
    }
    debug->printf("ERROR: HTTPParser::ReadFieldLine(): chunked is not the only transfer coding");
    return Refuse(400);
}

bool HTTPParser::ParseContentLength(const char* value)
{
    // One number, or a list of equal numbers (what a proxy makes of
    // duplicated fields). Anything else leaves the body length unknown.
    const char* p = value;
    for (;;) {
        while (*p == ' ' || *p == '\t') p++;
        // Also refuses a sign, an empty value and a trailing comma: "42," has no digit after the
        // comma.
        if (!IsDigit(*p)) return false;
        uint64_t v = 0;
        for (; IsDigit(*p); p++) {
            unsigned d = static_cast<unsigned>(*p - '0');
            // Unlike ReadDecimal this refuses a number that does not fit, since a saturated length
            // would be a wrong one.
            if (v > (UINT64_MAX - d) / 10) return false;
            v = v * 10 + d;
        }
        while (*p == ' ' || *p == '\t') p++;
        // contentLengthSeen outlasts the call, so the numbers of one list and of several fields
        // are compared alike: "42, 42" gives 42, "42, 43" is refused.
        if (contentLengthSeen && v != contentLength) return false;
        contentLength = v;
        contentLengthSeen = true;
        if (!*p) return true;
        if (*p != ',') return false;
        p++;
    }
}

// Expects a value starting with "bytes=". A set it cannot use is ignored with true, and the body
// is then sent whole; false, which rejects the message, is kept for an empty element.
bool HTTPParser::ParseRange(const char* value)
{
    const char* specs = value + 6;  // behind "bytes="
    if (!strchr(specs, '-')) return true;

    HTTPRange* head = nullptr;
    // Points at the link to fill next, so the ranges stay in the order they were asked for without
    // walking the list.
    HTTPRange** tail = &head;
    unsigned n = 0;
    bool usable = true;
    const char* p = specs;
    for (;;) {
        const char* end = strchr(p, ',');
        if (!end) end = p + strlen(p);
        const char* b = p;
        const char* e = end;
        while (b < e && (*b == ' ' || *b == '\t')) b++;
        while (e > b && (e[-1] == ' ' || e[-1] == '\t')) e--;
        if (b == e) {
            // "bytes=0-9," and the like
            while (head) {
                HTTPRange* r = head;
                head = r->next;
                delete r;
            }
            debug->printf("ERROR: HTTPParser::ReadFieldLine(): empty range in Range field");
            return false;
        }
        const char* dash = static_cast<const char*>(memchr(b, '-', static_cast<size_t>(e - b)));
        if (!dash) {
            // A spec without '-' names no bytes; the whole set is not used and
            // the body is answered whole.
            usable = false;
        }
        else if (usable) {
            HTTPRange* r;
            // "bytes=0-99, 200-, -50" gives the bytes 0 to 99, everything from 200 on, and the
            // last 50. ReadDecimal stops at the '-' by itself. The size of the body is not known
            // here, so nothing is checked against it.
            if (dash == b)
                r = new HTTPRange(HTTP_RANGE_SUFFIX, ReadDecimal(b + 1), 0);
            else if (dash + 1 == e)
                r = new HTTPRange(HTTP_RANGE_FROM_FIRST, ReadDecimal(b), 0);
            else
                r = new HTTPRange(HTTP_RANGE_FIRST_TO_LAST, ReadDecimal(b), ReadDecimal(dash + 1));
            *tail = r;
            tail = &r->next;
            n++;
        }
        if (!*end) break;
        p = end + 1;
    }
    // Reached only when no element was empty, so a rejected field leaves the earlier ranges as
    // they were.
    FreeRanges();
    if (usable) {
        ranges = head;
        rangeCount = n;
    }
    else {
        // Ranges built before the unusable element was met are on no other list and must be freed
        // here.
        while (head) {
            HTTPRange* r = head;
            head = r->next;
            delete r;
        }
    }
    return true;
}

// Notes the values the parser itself needs; the field goes on the list in any case. The first
// letter, folded to lower case, narrows the comparisons. False rejects the whole message.
bool HTTPParser::ParseKnownField(const char* name, char* value)
{
    switch (name[0] | 0x20) {
    case 'a':
        if (strcasecmp(name, "accept-encoding") == 0) {
            if (Contains(value, "gzip")) acceptsGzip = true;
        }
        break;
    case 'c':
        if (strcasecmp(name, "connection") == 0) {
            // The bits add up over several Connection fields, so both keep-alive and close can be
            // set.
            if (Contains(value, "keep-alive")) connectionOptions |= HTTP_CONNECTION_KEEP_ALIVE;
            if (Contains(value, "close")) connectionOptions |= HTTP_CONNECTION_CLOSE;
            if (Contains(value, "upgrade")) connectionOptions |= HTTP_CONNECTION_UPGRADE;
        }
        else if (strcasecmp(name, "content-length") == 0) {
            if (!ParseContentLength(value)) {
                debug->printf("ERROR: HTTPParser::ReadFieldLine(): invalid or conflicting Content-Length (%s)", value);
                return false;
            }
        }
        else if (strcasecmp(name, "content-type") == 0) {
            contentType = value;
        }
        else if (strcasecmp(name, "cookie") == 0) {
            cookie = value;
        }
        break;
    case 'h':
        if (strcasecmp(name, "host") == 0) {
            // Two names for one request: which one is meant depends on who reads it.
            if (host && method != HTTP_METHOD_NONE) {
                debug->printf("ERROR: HTTPParser::ReadFieldLine(): more than one Host field");
                return Refuse(400);
            }
            host = value;
        }
        break;
    case 'i':
        if (strcasecmp(name, "if-none-match") == 0) {
            // A copy: the field's value stays as received for whoever
            // forwards the fields.
            const char* b = value;
            // Only the outer quotes go: "abc" in quotes becomes abc. A single quote mark leaves an
            // empty tag.
            if (*b == '"') b++;
            size_t len = strlen(b);
            if (len && b[len - 1] == '"') len--;
            entityTag.assign(b, len);
            // Taken after the assignment, which may have moved the string.
            ifNoneMatch = entityTag.c_str();
        }
        break;
    case 'o':
        if (strcasecmp(name, "origin") == 0) {
            // Only one origin can be checked; a second one is refused as foreign.
            if (origin && method != HTTP_METHOD_NONE) {
                debug->printf("ERROR: HTTPParser::ReadFieldLine(): more than one Origin field");
                return Refuse(403);
            }
            origin = value;
        }
        break;
    case 'r':
        // Other range units are ignored, which leaves the request without ranges.
        if (strcasecmp(name, "range") == 0 && strncmp(value, "bytes=", 6) == 0) {
            if (!ParseRange(value)) return false;
        }
        break;
    case 's':
        if (strcasecmp(name, "sec-websocket-key") == 0) {
            websocketKey = value;
        }
        else if (strcasecmp(name, "sec-websocket-protocol") == 0) {
            websocketProtocol = value;
        }
        else if (strcasecmp(name, "sec-websocket-version") == 0) {
            const char* p = value;
            bool negative = *p == '-';
            if (*p == '-' || *p == '+') p++;
            uint64_t v = ReadDecimal(p);
            // Clamped so that the casts below fit: a version of any length stays between
            // -INT32_MAX and INT32_MAX.
            if (v > INT32_MAX) v = INT32_MAX;
            websocketVersion = negative ? -static_cast<int32_t>(v) : static_cast<int32_t>(v);
        }
        break;
    case 't':
        if (strcasecmp(name, "transfer-encoding") == 0) {
            if (Contains(value, "gzip")) transferGzip = true;
            // Any coding list that names chunked frames the body by chunks,
            // whatever else it lists.
            const char* p = value;
            for (;;) {
                const char* s = p;
                while (*p && *p != ',') p++;
                const char* e = p;
                while (s < e && (*s == ' ' || *s == '\t')) s++;
                while (e > s && (e[-1] == ' ' || e[-1] == '\t')) e--;
                if (e == s) {
                    // "chunked," and ", chunked": peers that take the empty
                    // element for the last coding read another end.
                    emptyCoding = true;
                }
                else {
                    transferCodings++;
                    // The whole element must be the word, so a coding with a parameter behind it
                    // does not count as chunked. Later fields overwrite this, which makes it the
                    // last coding of the message.
                    lastCodingChunked = e - s == 7 && strncasecmp(s, "chunked", 7) == 0;
                    if (lastCodingChunked) chunkedCoding = true;
                }
                // Tested after the element is handled, so "chunked," goes round once more and
                // finds the empty element at the end.
                if (!*p) break;
                p++;
            }
        }
        break;
    case 'u':
        if (strcasecmp(name, "upgrade") == 0) {
            if (Contains(value, "websocket")) upgradeToWebsocket = true;
        }
        break;
    default:
        break;
    }
    return true;
}

// Ignores case and returns null for a field that was not sent. One entry holds all values of its
// name.
HTTPParser::HTTPFieldList* HTTPParser::FindField(const char* name) const
{
    for (HTTPFieldList* f = fields; f; f = f->next) {
        if (strcasecmp(f->name, name) == 0) return f;
    }
    return nullptr;
}

// Hands the caller a malloc'ed block to release with free, holding name, NUL, values, NUL for each
// field. Nothing marks the end of the block, so the size is needed to walk it. Without fields it
// gives null and 0.
void HTTPParser::CopyFieldsToNewBuffer(char** buffer, uint64_t* size) const
{
    *buffer = nullptr;
    *size = 0;
    if (!fields) return;
    char* b = static_cast<char*>(malloc(copySize));
    ASSERT(b, "HTTPParser::CopyFieldsToNewBuffer(): out of memory");
    uint64_t pos = 0;
    for (HTTPFieldList* f = fields; f; f = f->next) f->CopyFieldsToBuffer(b, copySize, &pos);
    *buffer = b;
    *size = copySize;
}

bool HTTPParser::IsChunkedTransfer() const
{
    // The same reading as the field parse: a list such as "gzip, chunked" is
    // chunked too. Reading its body as the next message would let a peer
    // smuggle a request past whatever looked at this one.
    return chunkedCoding;
}

// RFC 3986 5.2.4 over one path.
static std::string RemoveDotSegments(const char* path, size_t len)
{
    // A copy, because the loop writes a slash into it at the end of a path. "/a/b/../c" puts "/a"
    // and "/b" out, takes "/b" back at the "/../" and adds "/c", giving "/a/c".
    std::string in(path, len);
    std::string out;
    size_t i = 0;
    // Removes the last segment with its slash. With nothing left it stays empty, so ".." at the
    // root cannot climb higher.
    auto popSegment = [&out]() {
        size_t k = out.rfind('/');
        out.resize(k == std::string::npos ? 0 : k);
    };
    while (i < in.size()) {
        const char* s = in.data() + i;
        size_t r = in.size() - i;
        if (r >= 3 && memcmp(s, "../", 3) == 0) {
            i += 3;
        }
        else if (r >= 2 && memcmp(s, "./", 2) == 0) {
            i += 2;
        }
        else if (r >= 3 && memcmp(s, "/./", 3) == 0) {
            // Stops on the second slash, which begins the next segment.
            i += 2;
        }
        else if (r == 2 && memcmp(s, "/.", 2) == 0) {
            i += 1;
            // The dot turns into the slash the next round copies, so "/a/." ends as "/a/" and
            // keeps its final slash.
            in[i] = '/';
        }
        else if (r >= 4 && memcmp(s, "/../", 4) == 0) {
            i += 3;
            popSegment();
        }
        else if (r == 3 && memcmp(s, "/..", 3) == 0) {
            i += 2;
            // The same for "/..": "/a/.." loses "/a" and ends as "/".
            in[i] = '/';
            popSegment();
        }
        else if ((r == 1 && s[0] == '.') || (r == 2 && memcmp(s, "..", 2) == 0)) {
            i = in.size();
        }
        else {
            // Steps over the leading slash first, so a segment goes out together with it and the
            // loop moves on each time. An empty segment as in "/a//b" is kept.
            size_t j = i + (s[0] == '/' ? 1 : 0);
            while (j < in.size() && in[j] != '/') j++;
            out.append(in, i, j - i);
            i = j;
        }
    }
    return out;
}

void HTTPParser::NormalizeRequestTarget()
{
    // "*" is no path, and a target already rewritten is not gone through again.
    if (targetOwned || !target || !*target || *target == '*') return;

    // The path runs up to the '?'. In the absolute form it starts behind the
    // authority; a dot segment there would climb out of the path just the same.
    size_t pathStart = 0;
    if (strncasecmp(target, "http:", 5) == 0 || strncasecmp(target, "https:", 6) == 0 ||
        strncasecmp(target, "www.", 4) == 0) {
        const char* p = target;
        const char* authority = strstr(p, "//");
        const char* q = strchr(p, '?');
        // A "//" that first appears in the query is no authority, so only one before the '?'
        // counts.
        if (authority && (!q || authority < q)) p = authority + 2;
        const char* slash = strchr(p, '/');
        // An authority without a path has nothing to normalize.
        if (!slash || (q && slash > q)) return;
        pathStart = static_cast<size_t>(slash - target);
    }
    const char* q = strchr(target + pathStart, '?');
    size_t pathEnd = q ? static_cast<size_t>(q - target) : strlen(target);
    std::string path = RemoveDotSegments(target + pathStart, pathEnd - pathStart);
    // Nothing changed: target keeps pointing into firstLine and no copy is made.
    if (path.size() == pathEnd - pathStart && memcmp(path.data(), target + pathStart, path.size()) == 0) return;

    ownedTarget.assign(target, pathStart);
    ownedTarget += path.empty() && pathStart == 0 ? std::string("/") : path;
    size_t queryAt = std::string::npos;
    if (q) {
        // An offset, since adding the query may move the string. "/a/../b?x=1" becomes "/b?x=1",
        // with the query at 3, just behind the '?'.
        queryAt = ownedTarget.size() + 1;
        ownedTarget += q;
    }
    // Pointers are taken only now, after the last append.
    target = &ownedTarget[0];
    query = queryAt == std::string::npos ? nullptr : target + queryAt;
    targetOwned = true;
}

// ---------------------------------------------------------------------------
// Chunk-size line

HTTPChunkSizeParser::HTTPChunkSizeParser(size_t maxLine)
    : parseResult(HTTP_PARSE_MORE_DATA), size(0), maxLine(maxLine), lineLength(0), digits(0), step(SIZE_DIGITS)
{
}

// Ready for the next line; maxLine stays as constructed.
void HTTPChunkSizeParser::Reset()
{
    parseResult = HTTP_PARSE_MORE_DATA;
    size = 0;
    lineLength = 0;
    digits = 0;
    step = SIZE_DIGITS;
}

static int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads one chunk-size line over as many calls as it takes. "1a;x" with CR LF gives size 26 (1 *
// 16 + 10) and returns 6; the bytes after that are the chunk's and stay with the caller. On a
// malformed line it returns the index of the byte that broke it.
size_t HTTPChunkSizeParser::ParseData(const void* data, size_t length)
{
    // Both a finished and a refused line end in DONE, so the next call starts a new one.
    if (step == DONE) Reset();
    const char* bytes = static_cast<const char*>(data);
    for (size_t i = 0; i < length; i++) {
        char c = bytes[i];
        const char* bad = nullptr;
        // Every byte counts, with extension, CR and LF, so a long extension cannot go on without
        // end.
        if (++lineLength > maxLine) {
            bad = "chunk-size line too long";
        }
        else {
            switch (step) {
            case SIZE_DIGITS: {
                int h = HexValue(c);
                if (h >= 0) {
                    // Looks at the top four bits, which the shift would push out. 16 digits fit,
                    // and leading zeros do no harm because the value is tested and not the number
                    // of digits.
                    if (size >> 60) bad = "chunk size does not fit 64 bits";
                    size = size << 4 | static_cast<unsigned>(h);
                    // Counted because a size of 0 alone does not tell the line "0" from one
                    // without digits.
                    digits++;
                }
                else if (!digits) bad = "chunk-size line without a size";
                else if (c == ' ' || c == '\t') step = AFTER_DIGITS;
                else if (c == ';') step = EXTENSION;
                else if (c == '\r') step = LINE_FEED;
                else bad = "malformed chunk-size line";
                break;
            }
            case AFTER_DIGITS:
                // Blanks may follow the size, but no further digit: "1 a" is refused and not read
                // as 1a.
                if (c == ';') step = EXTENSION;
                else if (c == '\r') step = LINE_FEED;
                else if (c != ' ' && c != '\t') bad = "malformed chunk-size line";
                break;
            case EXTENSION:
                if (c == '\r') step = LINE_FEED;
                else if (c == '\n' || c == 0) bad = "malformed chunk extension";
                break;
            case LINE_FEED:
                if (c != '\n') {
                    bad = "missing \\n behind \\r of a chunk-size line";
                    break;
                }
                step = DONE;
                parseResult = HTTP_PARSE_COMPLETE;
                return i + 1;
            case DONE:
                break;
            }
        }
        if (bad) {
            debug->printf("ERROR: HTTPChunkSizeParser::ParseData(): %s (max %zu bytes)", bad, maxLine);
            step = DONE;
            parseResult = HTTP_PARSE_BAD_MESSAGE;
            return i;
        }
    }
    // The line is not finished; step, size and the counters carry it into the next call.
    parseResult = HTTP_PARSE_MORE_DATA;
    return length;
}

}
