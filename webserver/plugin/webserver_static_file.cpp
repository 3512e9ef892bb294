/*
 * Answers a GET from a file held in memory. Accepting the request chooses between an unchanged
 * reply for a matching entity tag, the whole file, and one byte range. The body then goes out in
 * chunks, each send result asking for the next, and the request is closed once all of it is handed
 * over.
 */
#include "webserver/plugin/webserver_static_file.h"

#include <cstdio>
#include <cstring>

#include "webserver/plugin/httpfile.h"

namespace {

// Files that pages of other origins load (fonts, modules, models) are
// offered to every origin.
bool NeedsAllowOrigin(const char* name)
{
    static const char* const extensions[] = {".ttf", ".mjs", ".wasm", ".jpeg", ".tflite"};
    size_t length = strlen(name);
    for (const char* ext : extensions) {
        size_t n = strlen(ext);
        // At least one character before the extension.
        if (length > n && strcmp(name + length - n, ext) == 0) {
            // The name is measured from the last slash: "fonts/a.ttf" has one character before the
            // extension and matches, "fonts/.ttf" has none and does not.
            const char* base = strrchr(name, '/');
            base = base ? base + 1 : name;
            if (static_cast<size_t>(name + length - n - base) > 0) return true;
        }
    }
    return false;
}

}  // namespace

// Only pointers into the file are kept, so it must outlive this object. position is initialised
// from data, which therefore has to stay declared before it.
WebserverStaticFile::WebserverStaticFile(httpfile* file, uint16 protocolVersion)
    : name(file->GetPath()),
      etag(file->GetETag()),
      resourceType(file->GetResponseType()),
      transferFlags(file->IsGzipStored() ? WSP_FLAG_ENCODING_GZIP : WSP_FLAG_NONE),
      data(file->data()),
      length(file->length()),
      position(data),
      remaining(0),
      sent(0),
      protocolVersion(protocolVersion)
{
}

void WebserverStaticFile::WebserverGetRequestAcceptComplete(IWebserverGet* request)
{
    // This check comes before the ranges, so a range request with a matching tag is also answered
    // as unchanged.
    const char* requestETag = request->GetETag();
    if (requestETag && strcmp(requestETag, etag) == 0) {
        request->SetTransferInfo(WSP_INT_UNCHANGED, 0, WSP_FLAG_NONE, requestETag);
        request->Close();
        return;
    }
    // A range of gzip data would be a range of the compressed bytes, which
    // no client can use: such a file always goes out whole.
    if (request->GetRangeCount() == 0 || (transferFlags & WSP_FLAG_ENCODING_GZIP)) {
        position = data;
        remaining = length;
        sent = 0;
        request->SetTransferInfo(resourceType, length, transferFlags, etag);
        if (NeedsAllowOrigin(name)) request->AddResponseHeaderField("Access-Control-Allow-Origin", "*");
        SendChunk(request);
        return;
    }
    SendRange(request, length);
}

bool WebserverStaticFile::SendRange(IWebserverGet* request, uint64 n)
{
    // Only the first range is served, even when the request has more.
    IWebserverGetRange* range = request->GetRange(0);
    uint64 l = 0;
    uint64 h = 0;
    // In a file of 1000 bytes, 900 to 2000 becomes 900 to 999, and a suffix of 200 becomes 800 to
    // 999. For an empty file n - 1 wraps around, which the n == 0 test below catches.
    switch (range->kind) {
    case WS_RANGE_FIRST_TO_LAST:
        l = range->first;
        h = range->last >= n ? n - 1 : range->last;
        break;
    case WS_RANGE_FROM_FIRST:
        l = range->first;
        h = n - 1;
        break;
    case WS_RANGE_SUFFIX:
        // A suffix longer than the file asks for all of it.
        l = range->first >= n ? 0 : n - range->first;
        h = n - 1;
        break;
    case WS_RANGE_UNUSABLE:
        request->Cancel(WSP_CANCEL_BAD_REQUEST);
        return false;
    default:
        break;
    }
    if (n == 0 || l >= n || h < l || (range->kind == WS_RANGE_SUFFIX && range->first == 0)) {
        // Unsatisfiable: 416 with the size, where the server can carry a status.
        if (protocolVersion < 2) {
            request->Cancel(WSP_CANCEL_BAD_REQUEST);
            return false;
        }
        request->SetStatusCode(416, nullptr);
        request->SetTransferInfo(WSP_RESPONSE_NO_TYPE, 0, WSP_FLAG_NONE, nullptr);
        char value[40];
        snprintf(value, sizeof(value), "bytes */%llu", static_cast<unsigned long long>(n));
        request->AddResponseHeaderField("Content-Range", value);
        request->Close();
        return false;
    }
    // Both bounds are inclusive, hence the + 1: 0 to 99 is 100 bytes.
    request->SetTransferRange(l, h);
    remaining = h - l + 1;
    position = data + l;
    sent = 0;
    if (l != h) {
        request->SetTransferInfo(resourceType, n, transferFlags, etag);
        SendChunk(request);
    } else {
        request->SetTransferInfo(resourceType, n, WSP_FLAG_NONE, etag);
        // Marks the single byte as sent, so that the send result following it finds nothing left
        // to do in SendChunk().
        sent = 1;
        request->Send(position, 1);
        request->Close();
    }
    return true;
}

void WebserverStaticFile::SendChunk(IWebserverGet* request)
{
    // An empty file is closed here because no chunk would ever do it. After the last chunk the
    // request is already closed, so its send result must return without closing again.
    if (sent >= remaining) {
        if (remaining == 0) request->Close();
        return;
    }
    // remaining is the total of this answer and is not counted down; only sent grows.
    uint64 k = remaining - sent;
    if (k > WS_MAX_DATA_SIZE) k = WS_MAX_DATA_SIZE;
    const uint8* p = position;
    position += k;
    sent += k;
    request->Send(p, static_cast<size_t>(k));
    if (sent == remaining) request->Close();
}

void WebserverStaticFile::WebserverGetSendResult(IWebserverGet* request) { SendChunk(request); }

void WebserverStaticFile::WebserverGetCloseComplete(IWebserverGet* request)
{
    delete request;
    delete this;
}
