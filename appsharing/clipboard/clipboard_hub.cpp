/*
 * Passes clipboard objects between the local reader and the transports of the channels. Local
 * changes are sent on every transport, while requests for files go only to the transport whose
 * peer last announced file formats. Objects from a peer go straight to the source, except requests
 * for file data: these are parsed, limited in size, stripped of repeats and held in a list while
 * some transport still has file data queued. A transport that has run out of file data calls
 * ProcessDataRequest, which lets the next held request through.
 */
#include "appsharing/clipboard/clipboard_hub.h"

#include <cstring>
#include <new>

#include "runtime/debug.h"
#include "runtime/json_io.h"

#define HUB_LOG(...)                                     \
    do {                                                 \
        if (log) log->Log(LOG_APP_SHARING, __VA_ARGS__); \
    } while (0)

ClipboardHub::ClipboardHub(IInstanceLog* log) : log(log) {}

// Frees the links and the waiting requests only; the transports belong to others. Deleting an
// element takes it off its list, which is what ends both loops.
ClipboardHub::~ClipboardHub()
{
    while (Link* l = transports.front()) delete l;
    while (ClipboardDataRequest* r = requests.front()) delete r;
}

void ClipboardHub::AddTransport(ClipboardTransport* t)
{
    if (!Known(t)) transports.push_back(new Link(t));
}

void ClipboardHub::RemoveTransport(ClipboardTransport* t)
{
    for (Link* l = transports.front(); l; l = l->goNext()) {
        if (l->transport == t) {
            // AddTransport keeps each transport to one link, so the search can stop here; going on
            // would read the deleted link.
            delete l;
            break;
        }
    }
    // Later file requests must not reach a transport that is gone. The next RxClipboardFileFormats
    // sets a new target.
    if (clipboardChannel == t) clipboardChannel = nullptr;
    // A later copy of the same piece of a file must not look like a repeat.
    if (transports.empty()) lastIndex = 0, lastOffset = 0, lastSize = 0;
}

bool ClipboardHub::Known(ClipboardTransport* t) const
{
    for (Link* l = transports.front(); l; l = l->goNext())
        if (l->transport == t) return true;
    return false;
}

bool ClipboardHub::DataQueued() const
{
    for (Link* l = transports.front(); l; l = l->goNext())
        if (l->transport->FileDataQueued()) return true;
    return false;
}

unsigned ClipboardHub::PendingRequests() const
{
    unsigned n = 0;
    for (ClipboardDataRequest* r = requests.front(); r; r = r->goNext()) n++;
    return n;
}

void ClipboardHub::ClipboardUpdate(const uint8* b, unsigned n)
{
    HUB_LOG("AppSharingIo(%p)::ClipboardUpdate len=%d ch=%d sharing=%d", static_cast<void*>(this), int(n),
            int(!transports.empty()), int(sharing));
    for (Link* l = transports.front(); l; l = l->goNext()) l->transport->SendClipboardUpdate(b, n);
}

void ClipboardHub::ClipboardFileFormats(const uint8* b, unsigned n)
{
    HUB_LOG("AppSharingIo(%p)::ClipboardFileFormats %d channels %d", static_cast<void*>(this), int(n),
            int(!transports.empty()));
    for (Link* l = transports.front(); l; l = l->goNext()) l->transport->SendClipboardFileFormats(b, n);
}

void ClipboardHub::ClipboardFileRequest(const uint8* b, unsigned n)
{
    HUB_LOG("AppSharingIo(%p)::ClipboardFileRequest %d clipboardChannel=%p", static_cast<void*>(this), int(n),
            static_cast<void*>(clipboardChannel));
    // Until a peer has sent file formats there is no target and the request is dropped.
    // RxClipboardFileFormats stores its sender unchecked, so Known confirms that it is registered
    // here before it is used.
    if (clipboardChannel && Known(clipboardChannel)) clipboardChannel->SendClipboardFileRequest(b, n);
}

void ClipboardHub::ClipboardFiles(const uint8* b, unsigned n)
{
    HUB_LOG("AppSharingIo(%p)::ClipboardFiles %d", static_cast<void*>(this), int(n));
    // A new list starts new copies: the same piece may be asked for again.
    lastIndex = 0, lastOffset = 0, lastSize = 0;
    for (Link* l = transports.front(); l; l = l->goNext()) l->transport->SendClipboardFiles(b, n);
}

void ClipboardHub::ClipboardFileDataRequest(const uint8* b, unsigned n)
{
    HUB_LOG("AppSharingIo(%p)::ClipboardFileDataRequest clipboardChannel=%p", static_cast<void*>(this),
            static_cast<void*>(clipboardChannel));
    if (clipboardChannel && Known(clipboardChannel)) clipboardChannel->SendClipboardFileDataRequest(b, n);
}

void ClipboardHub::ClipboardFileData(const uint8* b, unsigned n)
{
    HUB_LOG("AppSharingIo(%p)::ClipboardFileData len=%d", static_cast<void*>(this), int(n));
    for (Link* l = transports.front(); l; l = l->goNext()) l->transport->SendClipboardFileData(b, n);
}

void ClipboardHub::RxClipboardUpdate(const uint8* b, unsigned n)
{
    HUB_LOG("AppSharingIo(%p)::RxClipboardUpdate len=%d", static_cast<void*>(this), int(n));
    if (source) source->RemoteClipboardUpdate(b, n, 1);
}

void ClipboardHub::RxClipboardFileFormats(ClipboardTransport* from, const uint8* b, unsigned size)
{
    HUB_LOG("AppSharingIo(%p)::RxClipboardFileFormats len=%d channel=%p new=%p", static_cast<void*>(this), int(size),
            static_cast<void*>(clipboardChannel), static_cast<void*>(from));
    // The latest announcement wins: from now on the local side's file requests and file data
    // requests go to this transport.
    clipboardChannel = from;
    if (source) source->RemoteClipboardFileFormats(b, size);
}

void ClipboardHub::RxClipboardFileRequest(const uint8* b, unsigned n)
{
    HUB_LOG("AppSharingIo(%p)::RxClipboardFileRequest len=%d", static_cast<void*>(this), int(n));
    if (source) source->RemoteClipboardFileRequest(b, n);
}

void ClipboardHub::RxClipboardFiles(const uint8* b, unsigned n)
{
    HUB_LOG("AppSharingIo(%p)::RxClipboardFiles len=%d", static_cast<void*>(this), int(n));
    if (source) source->RemoteClipboardFiles(b, n);
}

void ClipboardHub::RxClipboardFileData(const uint8* b, unsigned n)
{
    HUB_LOG("AppSharingIo(%p)::RxClipboardFileData len=%d", static_cast<void*>(this), int(n));
    if (source) source->RemoteClipboardFileData(b, n);
}

void ClipboardHub::RxClipboardFileDataRequest(const uint8* b, unsigned n)
{
    const bool queued = DataQueued();
    HUB_LOG("AppSharingIo(%p)::RxClipboardFileDataRequest len=%d isDataQueued=%d requests=%d numDataRequests=%d",
            static_cast<void*>(this), int(n), int(queued), int(!requests.empty()), int(deferred));
    // The parser takes a text without a length, so the message is copied and closed with a zero.
    // The numbers are read out before the copy is freed.
    char* text = new (std::nothrow) char[n + 1];
    if (!text) return;
    memcpy(text, b, n);
    text[n] = 0;
    json_io json(text);
    if (!json.decode()) {
        if (log && (log->logFlags & LOG_APP_SHARING)) debug->hexdump_instance(log->GetLogName(), log->GetLogDomain(), b, n);
        HUB_LOG("AppSharingIo(%p)::RxClipboardFileDataRequest failed to decode data request", static_cast<void*>(this));
        delete[] text;
        return;
    }
    const uint16 base = json.get_object(JSON_ID_NONE, nullptr);
    const uint32 index = json.get_unsigned(base, "index");
    const uint64 offset = json.get_ulong64(base, "fileOffset");
    uint32 size = json.get_unsigned(base, "sizeRequested");
    delete[] text;
    // The answer travels as one object of at most 256 chunks.
    const bool clamped = size > ClipboardTransport::MAX_FILE_DATA;
    if (clamped) size = ClipboardTransport::MAX_FILE_DATA;

    // The size is compared after clamping, and the clamped size is what gets remembered, so a
    // repeated request above the limit still matches.
    if (index == lastIndex && offset == lastOffset && size == lastSize) {
        HUB_LOG("AppSharingIo::RxClipboardFileDataRequest req already processed! ind=%d off=%llu size=%d", int(index),
                static_cast<unsigned long long>(offset), int(size));
        return;
    }
    if (!queued && requests.empty()) {
        // A clamped request cannot be passed on as received, because its text still names the
        // larger size. It goes through the list so that Serve writes a new text.
        if (clamped) {
            requests.push_back(new ClipboardDataRequest(index, offset, size));
            Serve();
            return;
        }
        if (source) source->RemoteClipboardFileDataRequest(b, n);
        lastIndex = index, lastOffset = offset, lastSize = size;
        return;
    }
    for (ClipboardDataRequest* r = requests.front(); r; r = r->goNext()) {
        if (r->index == index && r->offset == offset && r->size == size) {
            HUB_LOG("AppSharingIo::RxClipboardFileDataRequest req already received! ind=%d off=%llu size=%d", int(index),
                    static_cast<unsigned long long>(offset), int(size));
            return;
        }
    }
    HUB_LOG("AppSharingIo::RxClipboardFileDataRequest new data file request received ind=%d off=%llu size=%d",
            int(index), static_cast<unsigned long long>(offset), int(size));
    requests.push_back(new ClipboardDataRequest(index, offset, size));
    // The source is not asked while file data is queued. If requests A and B arrive now, deferred
    // becomes 2; each later ProcessDataRequest serves one, leaving 1 and then 0.
    if (queued) {
        deferred++;
        return;
    }
    // Older requests may be waiting ahead of this one, so Serve hands out the front of the list,
    // not necessarily the request just added.
    Serve();
}

// Serves one request per call. The file data that answers it fills a transport's queue again, and
// the emptying of that queue brings the next call.
void ClipboardHub::ProcessDataRequest()
{
    HUB_LOG("AppSharingIo(%p)::ProcessDataRequest q=%d numDataRequests=%d", static_cast<void*>(this),
            int(!requests.empty()), int(deferred));
    if (requests.empty()) return;
    Serve();
    if (deferred) deferred--;
}

void ClipboardHub::Serve()
{
    ClipboardDataRequest* r = requests.front();
    if (!r) return;
    char out[2048], scratch[96];
    char* cursor = scratch;
    json_io json(out);
    const uint16 base = json.add_object(JSON_ID_NONE, nullptr);
    json.add_unsigned(base, "index", r->index, &cursor);
    json.add_ulong64(base, "fileOffset", r->offset, &cursor);
    json.add_unsigned(base, "sizeRequested", r->size, &cursor);
    const unsigned len = json.encode();
    out[len] = 0;
    // The values are copied out before the element is freed, and the element leaves the list
    // before the source is called, so a nested call finds the request already marked as served.
    lastIndex = r->index, lastOffset = r->offset, lastSize = r->size;
    delete r;
    if (source) source->RemoteClipboardFileDataRequest(reinterpret_cast<const uint8*>(out), len + 1);
}
