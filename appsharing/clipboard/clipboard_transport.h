// The clipboard's side of a sharing channel: cuts clipboard objects into
// chunks of at most 1059 bytes, sends and repeats them from three queues
// (control objects, file lists, file data) until the peer answers each
// chunk, answers the peer's chunks and assembles its objects. An object is
// delivered only when every one of its bytes arrived; what the peer claims
// about totals, offsets and indexes never grows memory past the kind's
// limit.
#pragma once

#include "appsharing/sharing_messages.h"
#include "runtime/iomux.h"
#include "runtime/istd_list.h"

class IInstanceLog;
class ClipboardTransport;

// Where a channel's messages leave (directly through the media connection:
// clipboard chunks and answers are neither counted nor held back while the
// channel closes).
class UClipboardSender {
public:
    virtual void ClipboardSctpSend(const uint8* message, unsigned length, uint32 tag) = 0;

protected:
    ~UClipboardSender() {}
};

// The device I/O's clipboard: complete objects and the pacing of file data.
class UClipboardTransport {
public:
    virtual void RxClipboardUpdate(const uint8* bytes, unsigned length) = 0;
    // size counts a zero byte added after the object.
    virtual void RxClipboardFileFormats(ClipboardTransport* from, const uint8* bytes, unsigned size) = 0;
    virtual void RxClipboardFileRequest(const uint8* bytes, unsigned length) = 0;
    virtual void RxClipboardFiles(const uint8* bytes, unsigned length) = 0;
    virtual void RxClipboardFileDataRequest(const uint8* bytes, unsigned length) = 0;
    virtual void RxClipboardFileData(const uint8* bytes, unsigned length) = 0;
    // Whether file-data requests wait for the file-data queues to drain.
    virtual bool DataRequestsWaiting() = 0;
    virtual void ProcessDataRequest() = 0;

protected:
    ~UClipboardTransport() {}
};

// One chunk message waiting for its answer.
class ClipboardChunk : public istd::listElement<ClipboardChunk> {
public:
    ClipboardChunk(const uint8* message, unsigned length);
    ~ClipboardChunk() override { delete[] data; }
    uint8* data;
    unsigned length;
};

struct ClipboardTransportCounters {
    uint32 refused = 0;        // objects over their limit, not sent
    uint32 badChunks = 0;      // chunks dropped unanswered: short, over the limit, inconsistent
    uint32 busyChunks = 0;     // chunks of a new transfer while the last one is incomplete
    uint32 delivered = 0;
};

class ClipboardTransport {
public:
    // Largest objects of each kind. File data is bounded by the chunk index:
    // 256 chunks of 1059 bytes.
    static constexpr uint32 MAX_UPDATE = 262144;
    static constexpr uint32 MAX_CONTROL = 65536;
    static constexpr uint32 MAX_FILES = 200000;
    static constexpr uint32 MAX_FILE_DATA = 256 * SHARING_CHUNK_PAYLOAD;
    static constexpr unsigned REPEAT_MS = 100;

    ClipboardTransport(IIoMux* iomux, UClipboardSender* sender, UClipboardTransport* user, IInstanceLog* log);
    ~ClipboardTransport();
    ClipboardTransport(const ClipboardTransport&) = delete;
    ClipboardTransport& operator=(const ClipboardTransport&) = delete;

    // Each returns false when the object is over its limit (nothing sent).
    bool SendClipboardUpdate(const uint8* bytes, unsigned length);
    bool SendClipboardFileFormats(const uint8* bytes, unsigned length);
    bool SendClipboardFileRequest(const uint8* bytes, unsigned length);
    bool SendClipboardFiles(const uint8* bytes, unsigned length);
    bool SendClipboardFileDataRequest(const uint8* bytes, unsigned length);
    bool SendClipboardFileData(const uint8* bytes, unsigned length);

    // A received message of types 18 to 29.
    void Recv(const uint8* message, unsigned length);

    bool FileDataQueued() const { return !fileDataQueue.empty(); }
    // Whether anything waits for an answer.
    bool Idle() const { return controlQueue.empty() && filesQueue.empty() && fileDataQueue.empty(); }
    const ClipboardTransportCounters& Counters() const { return counters; }
    // Bytes held for objects being assembled.
    uint64 AssemblyBytes() const;

private:
    enum Queue { CONTROL, FILES, FILE_DATA };
    // Receive state of one object kind.
    struct Assembly {
        uint8* buffer = nullptr;
        uint32 size = 0;         // buffer size (file formats: total + 1)
        uint32 total = 0;
        uint32 received = 0;
        int transferId = -1;
        uint8 map[32] = {};
        bool Complete() const { return transferId >= 0 && received == total && !buffer; }
    };
    struct TimerTag : UTimer {
        ClipboardTransport* owner = nullptr;
        Queue queue = CONTROL;
        void TimerOnTimeout(ITimer*) override { owner->TimerOnTimeout(queue); }
    };

    bool SendObject(uint8 type, const uint8* bytes, unsigned length);
    istd::list<ClipboardChunk>& QueueOf(uint8 type);
    void Transmit(const ClipboardChunk* c);
    void TimerOnTimeout(Queue q);
    void RecvAnswer(const uint8* m, unsigned length);
    void RecvChunk(const SharingChunk& c);
    void Deliver(uint8 type, Assembly& a);
    static uint32 LimitOf(uint8 type);
    static const char* NameOf(uint8 type);

    IInstanceLog* log;
    UClipboardSender* sender;
    UClipboardTransport* user;
    uint32 counter = 0;
    uint32 lastFileDataId = 0;
    int lastIdOfKind[6] = {-1, -1, -1, -1, -1, -1};
    istd::list<ClipboardChunk> controlQueue, filesQueue, fileDataQueue;
    TimerTag controlUser, filesUser, fileDataUser;
    ITimer controlTimer, filesTimer, fileDataTimer;
    Assembly assembly[6];   // by (type - 18) / 2
    ClipboardTransportCounters counters;
};
