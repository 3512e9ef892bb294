// Sends one shared application to one party in the remote-control dialect:
// announces the session, pulls image blocks from the image source within a
// byte budget that slides over 40 ticks of 25 ms, keeps the last blocks sent
// so that a viewer's report of lost blocks captures their regions again, and
// moves the bitrate by a twentieth once a second.
#pragma once

#include "appsharing/screen_interfaces.h"
#include "appsharing/sharing_messages.h"
#include "runtime/iomux.h"
#include "runtime/istd_list.h"

class IInstanceLog;
struct ClientMediaConfig;

// What the session needs of the device I/O that owns the image source and
// the channels.
class URemoteControlSource {
public:
    // Takes the application's next image block and queues it to every
    // channel; its length, 0 when there is none.
    virtual unsigned TakeImageBlock(uint8 applicationId) = 0;
    // Every channel sends its queued blocks of the application.
    virtual void SendImageBlocks(uint8 applicationId) = 0;

protected:
    ~URemoteControlSource() {}
};

class BlockMessage : public istd::listElement<BlockMessage> {
public:
    BlockMessage(uint16 sequence, int32 x, int32 y, int32 width, int32 height)
        : sequence(sequence), x(x), y(y), width(width), height(height)
    {
    }
    uint16 sequence;
    int32 x, y, width, height;
};

struct RemoteControlSessionCounters {
    uint32 shortMessages = 0;
};

class RemoteControlSession : public UTimer, public istd::listElement<RemoteControlSession> {
public:
    static constexpr unsigned PACING_MS = 25;
    static constexpr unsigned WINDOW_SLOTS = 40;
    static constexpr unsigned PICTURE_REQUEST_MS = 500;
    static constexpr unsigned HISTORY = 1025;
    static constexpr unsigned DEFAULT_BITRATE = 500;
    static constexpr unsigned MIN_BITRATE = 1000;
    static constexpr unsigned MAX_BITRATE = 10000;

    // config may be null: then the configuration's default bitrate.
    RemoteControlSession(IIoMux* iomux, uint8 sessionId, uint8 applicationId, const char* name,
                         const char* description, const char* sender, IInstanceLog* log, UScreenSink* channel,
                         URemoteControlSource* source, ClientMediaConfig* config);
    ~RemoteControlSession() override;
    RemoteControlSession(const RemoteControlSession&) = delete;
    RemoteControlSession& operator=(const RemoteControlSession&) = delete;

    void UpdateResolution(uint32 width, uint32 height);
    void Recv(const uint8* message, unsigned length);
    void AddBlockMessage(uint16 sequence, int32 x, int32 y, int32 width, int32 height);
    void TimerOnTimeout(ITimer* timer) override;

    // The channel: numbering of the blocks it sends, losses it reports, the
    // end of the session.
    uint16 TakeBlockSequence() { return blockSequence++; }
    void CountLoss() { lost++; }
    void SetClosing();

    bool Created() const { return created; }
    bool Closing() const { return closing; }
    uint8 SessionId() const { return sessionId; }
    uint8 ApplicationId() const { return applicationId; }
    unsigned Bitrate() const { return bitrate; }
    unsigned HistoryCount() const { return historyCount; }
    const RemoteControlSessionCounters& Counters() const { return counters; }

    // One step of the bitrate adaptation: down by a twentieth after losses,
    // never below the lower of MIN_BITRATE and the starting rate (a loss
    // never raises it); else up by a twentieth, at most MAX_BITRATE.
    static unsigned NextBitrate(unsigned bitrate, unsigned start, bool losses);

private:
    void ControlTick();
    void PacingTick();
    void SetBitrate(unsigned kbits);

    IInstanceLog* log;
    IIoMux* iomux;
    UScreenSink* channel;
    URemoteControlSource* source;
    ClientMediaConfig* config;
    ITimer controlTimer;
    ITimer pacingTimer;
    uint8 keptUpdate[6] = {};
    SharingCounter counter;
    bool resolutionUpdated = false;
    bool updatePending = false;
    bool closing = false;
    bool created = false;
    uint32 announcedWidth = 0, announcedHeight = 0;
    uint32 requestedWidth = 0, requestedHeight = 0;
    char* name;
    char* description;
    char* sender;
    uint8* keptCreate = nullptr;
    unsigned keptCreateLength = 0;
    unsigned budget = 0;
    unsigned slotLimit = 0;
    unsigned bitrate = 0;
    unsigned startBitrate = 0;
    unsigned lost = 0;
    unsigned slots[WINDOW_SLOTS] = {};
    unsigned slotIndex = 0;
    istd::list<BlockMessage> history;
    unsigned historyCount = 0;
    uint16 blockSequence = 0;
    uint8 applicationId;
    uint8 sessionId;
    RemoteControlSessionCounters counters;
};
