// The device's clipboard between its reader (the platform clipboard, here
// the image source's clipboard operations) and the sharing channels: local
// changes go to every channel, objects from the peer go to the reader, and
// the peer's requests for file data reach the reader one at a time while
// earlier file data still waits in a channel.
#pragma once

#include "appsharing/clipboard/clipboard_transport.h"
#include "runtime/istd_list.h"

class IInstanceLog;

// The clipboard operations of the image source: what the peer sent.
class IClipboardSource {
public:
    virtual void RemoteClipboardUpdate(const uint8* bytes, unsigned length, int flag) = 0;
    virtual void RemoteClipboardFileFormats(const uint8* bytes, unsigned size) = 0;
    virtual void RemoteClipboardFileRequest(const uint8* bytes, unsigned length) = 0;
    virtual void RemoteClipboardFiles(const uint8* bytes, unsigned length) = 0;
    virtual void RemoteClipboardFileDataRequest(const uint8* bytes, unsigned length) = 0;
    virtual void RemoteClipboardFileData(const uint8* bytes, unsigned length) = 0;

protected:
    ~IClipboardSource() {}
};

// The clipboard reader's user: local clipboard objects, bytes stay the
// caller's.
class UClipboardRdr {
public:
    virtual void ClipboardUpdate(const uint8* bytes, unsigned length) = 0;
    virtual void ClipboardFileFormats(const uint8* bytes, unsigned length) = 0;
    virtual void ClipboardFileRequest(const uint8* bytes, unsigned length) = 0;
    virtual void ClipboardFiles(const uint8* bytes, unsigned length) = 0;
    virtual void ClipboardFileDataRequest(const uint8* bytes, unsigned length) = 0;
    virtual void ClipboardFileData(const uint8* bytes, unsigned length) = 0;

protected:
    ~UClipboardRdr() {}
};

class ClipboardDataRequest : public istd::listElement<ClipboardDataRequest> {
public:
    ClipboardDataRequest(uint32 index, uint64 offset, uint32 size) : index(index), offset(offset), size(size) {}
    uint32 index;
    uint64 offset;
    uint32 size;
};

class ClipboardHub : public UClipboardTransport, public UClipboardRdr {
public:
    explicit ClipboardHub(IInstanceLog* log);
    ~ClipboardHub();
    ClipboardHub(const ClipboardHub&) = delete;
    ClipboardHub& operator=(const ClipboardHub&) = delete;

    // The channels' transports; the hub owns none of them.
    void AddTransport(ClipboardTransport* t);
    void RemoveTransport(ClipboardTransport* t);
    void SetSource(IClipboardSource* s) { source = s; }
    // Whether anything is shared (log texts only).
    void SetSharing(bool on) { sharing = on; }

    // UClipboardRdr
    void ClipboardUpdate(const uint8* bytes, unsigned length) override;
    void ClipboardFileFormats(const uint8* bytes, unsigned length) override;
    void ClipboardFileRequest(const uint8* bytes, unsigned length) override;
    void ClipboardFiles(const uint8* bytes, unsigned length) override;
    void ClipboardFileDataRequest(const uint8* bytes, unsigned length) override;
    void ClipboardFileData(const uint8* bytes, unsigned length) override;

    // UClipboardTransport
    void RxClipboardUpdate(const uint8* bytes, unsigned length) override;
    void RxClipboardFileFormats(ClipboardTransport* from, const uint8* bytes, unsigned size) override;
    void RxClipboardFileRequest(const uint8* bytes, unsigned length) override;
    void RxClipboardFiles(const uint8* bytes, unsigned length) override;
    void RxClipboardFileDataRequest(const uint8* bytes, unsigned length) override;
    void RxClipboardFileData(const uint8* bytes, unsigned length) override;
    bool DataRequestsWaiting() override { return !requests.empty(); }
    void ProcessDataRequest() override;

    ClipboardTransport* ClipboardChannel() const { return clipboardChannel; }
    unsigned DeferredRequests() const { return deferred; }
    unsigned PendingRequests() const;

private:
    struct Link : istd::listElement<Link> {
        explicit Link(ClipboardTransport* t) : transport(t) {}
        ClipboardTransport* transport;
    };
    bool Known(ClipboardTransport* t) const;
    bool DataQueued() const;
    void Serve();

    IInstanceLog* log;
    IClipboardSource* source = nullptr;
    istd::list<Link> transports;
    ClipboardTransport* clipboardChannel = nullptr;
    istd::list<ClipboardDataRequest> requests;
    unsigned deferred = 0;
    uint32 lastIndex = 0;
    uint64 lastOffset = 0;
    uint32 lastSize = 0;
    bool sharing = false;
};
