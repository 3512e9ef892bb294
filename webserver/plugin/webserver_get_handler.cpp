/*
 * Gives a plugin access to a GET request's entity tag and byte ranges and lets it answer with one
 * range or as a download. The constructor takes pointers into the extended header, and GetRange
 * decodes an entry when asked. A range set for the answer waits in transferRange until
 * PrepareMetaData hands it to the base class. The hooks pass the base class's events on to the
 * user, up to the close, after which the user is forgotten.
 */
#include "webserver/plugin/webserver_get_handler.h"

#include <cstring>

#include "network/http_parser.h"
#include "runtime/debug.h"
#include "webserver/plugin/extended_header.h"

namespace {

// A name whose field would pass this length is sent without it.
constexpr size_t DOWNLOAD_NAME_MAX = 2024;

uint64 ReadBigEndian(const uint8* p, unsigned width)
{
    // Most significant byte first: the bytes 01 2C give 1 * 256 + 44 = 300. A width above 8 would
    // push the leading bytes out of the result.
    uint64 v = 0;
    for (unsigned i = 0; i < width; i++) v = (v << 8) | p[i];
    return v;
}

// c must not be NUL: strchr also finds the terminator of its text and would report a match. The
// caller's loop stops before the NUL.
bool IsAttrChar(unsigned char c)
{
    // RFC 5987 attr-char: what may stand unescaped in "filename*".
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("!#$&+-.^_`|~", c);
}

}  // namespace

std::string webserver_content_disposition(const char* fileName)
{
    if (!fileName || strlen(fileName) > DOWNLOAD_NAME_MAX) return "attachment";
    bool plain = true;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(fileName); *p; p++) {
        // A quote would end the quoted string and a backslash would escape the next character. One
        // such byte anywhere sends the whole name down the two-form path below.
        if (*p < 0x20 || *p >= 0x7f || *p == '"' || *p == '\\' || *p == '%') plain = false;
    }
    std::string value = "attachment; filename=\"";
    if (plain) {
        value += fileName;
        value += "\"";
        return value;
    }
    // The name a"b%.txt becomes the fallback a_b_.txt and the exact form a%22b%25.txt. A UTF-8
    // letter of two bytes, such as C3 A9, gives two underscores in the fallback and %C3%A9 in the
    // exact form.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(fileName); *p; p++) {
        value.push_back((*p < 0x20 || *p >= 0x7f || *p == '"' || *p == '\\' || *p == '%') ? '_' : static_cast<char>(*p));
    }
    value += "\"; filename*=UTF-8''";
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(fileName); *p; p++) {
        if (IsAttrChar(*p)) {
            value.push_back(static_cast<char>(*p));
        } else {
            value.push_back('%');
            value.push_back(hex[*p >> 4]);
            value.push_back(hex[*p & 15]);
        }
    }
    return value;
}

WebserverGetHandler::WebserverGetHandler(UWebserverMessageHandler* plugin, void* requestData, uint32 connectionId,
                                         uint64 dataSize, const char* resourceName,
                                         const char* registeredPathForRequest, const ExtendedHeader* header,
                                         WebserverMessage* sendMessage, IInstanceLog* log, uint16 protocolVersion)
    : WebserverMessageHandler("IWebserverGet", MSG_HANDLER_GET, plugin, requestData, connectionId, dataSize,
                              sendMessage, resourceName, registeredPathForRequest, log, header, protocolVersion),
      user(nullptr),
      requestETag(nullptr),
      rangeCount(0),
      rangeEntries(nullptr),
      transferRange(nullptr),
      transferRangePending(false)
{
    if (header) {
        // Without the flag requestETag stays null, so GetETag tells the plugin that there is no
        // tag to compare.
        if (connectionFlags & WSP_CONNECTION_IF_NONE_MATCH) requestETag = header->GetETag();
        rangeCount = header->GetRangeCount();
        rangeEntries = header->GetRangeEntries();
        // A count without entries would let GetRange pass its index check and read through a null
        // pointer.
        if (!rangeEntries) rangeCount = 0;
    }
}

WebserverGetHandler::~WebserverGetHandler() { delete transferRange; }

IWebserverGetRange* WebserverGetHandler::GetRange(uint32 index)
{
    if (log) log->Log(LOG_WEBSERVER_PLUGIN, "WebserverGetHandler(connection id: %u)::GetRange() idx: %u", connectionId,
                      index);
    ASSERT(index < rangeCount, "IWebserverGet::GetRange(): given index is out of range");
    // An entry is one kind byte and two numbers: 9 bytes with protocol version 0, 17 with later
    // ones. There the entry with index 2 starts at byte 34.
    unsigned width = protocolVersion == 0 ? 4 : 8;
    const uint8* entry = rangeEntries + static_cast<size_t>(index) * (1 + 2 * width);
    range.kind = entry[0];
    range.first = ReadBigEndian(entry + 1, width);
    range.last = ReadBigEndian(entry + 1 + width, width);
    // The result is a member that the next call overwrites; a caller that needs two ranges at once
    // must copy the first.
    return &range;
}

void WebserverGetHandler::SetTransferRange(uint64 first, uint64 last)
{
    if (log) {
        log->Log(LOG_WEBSERVER_PLUGIN, "WebserverGetHandler(connection id: %u)::SetTransferRange() start: %llu, end: %llu",
                 connectionId, static_cast<unsigned long long>(first), static_cast<unsigned long long>(last));
    }
    // The first range wins. transferRange stays set after it has been handed over, so a late
    // second call is refused as well.
    if (transferRange) {
        debug->printf("WARNING: IWebserverGet::SetTransferRange() called multiple times!");
        return;
    }
    transferRange = new HTTPLib::HTTPRange(HTTPLib::HTTP_RANGE_FIRST_TO_LAST, first, last);
    transferRangePending = true;
}

void WebserverGetHandler::PrepareMetaData()
{
    if (transferRangePending) {
        // Cleared so that a further call does not hand the range over twice. rangeToSend only
        // borrows the object, which this handler deletes in its destructor.
        transferRangePending = false;
        rangeToSend = transferRange;
        // The server takes the range only with this flag.
        if (transferInfoSet) transferFlags |= WSP_FLAG_SEND_RANGE;
        else SetTransferInfoFields(WSP_RESPONSE_NO_TYPE, DDT_LENGTH_NOT_ANNOUNCED, WSP_FLAG_SEND_RANGE);
    }
}

void WebserverGetHandler::ForceDownloadResponse(const char* fileName)
{
    if (log) {
        log->Log(LOG_WEBSERVER_PLUGIN, "WebserverGetHandler(connection id: %u)::ForceDownloadResponse() fileName: '%s'",
                 connectionId, fileName ? fileName : "");
    }
    DoAddResponseHeaderField("Content-Disposition", webserver_content_disposition(fileName).c_str());
}

void WebserverGetHandler::AcceptedHook()
{
    if (user) user->WebserverGetRequestAcceptComplete(this);
}

void WebserverGetHandler::SendResultHook()
{
    if (user) user->WebserverGetSendResult(this);
}

void WebserverGetHandler::CloseCompleteHook()
{
    ASSERT(user, "WebserverGetHandler::CloseComplete() called, but user is NULL. Forgot do call \"delete "
                 "webserverGet\" in WebserverGetCloseComplete()?");
    // The user is expected to delete this handler inside the callback. The member is therefore
    // cleared before the call, and nothing of the object may be touched after it.
    UWebserverGet* u = user;
    user = nullptr;
    u->WebserverGetCloseComplete(this);
}
