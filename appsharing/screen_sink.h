// Sends one shared screen to one party in the basic dialect: announces the
// session, keeps per cell the images not yet acknowledged by the data
// channel and sends them in 25 ms ticks within a byte budget that slides
// over the last 40 ticks.
#pragma once

#include "appsharing/screen_interfaces.h"
#include "appsharing/sharing_messages.h"
#include "runtime/iomux.h"
#include "runtime/istd_list.h"

class IInstanceLog;

// One image waiting for its acknowledgement: its version and update number
// (0: the complete image of the version).
class ImageUpdateSent : public istd::listElement<ImageUpdateSent> {
public:
    ImageUpdateSent(uint32 version, uint32 update) : version(version), update(update) {}
    uint32 version;
    uint32 update;
    uint16 counter = NOT_SENT;
    int32 wait = 0;   // ms left before it may go again
    static constexpr uint16 NOT_SENT = 0xffff;
};

// A cell's images waiting for their acknowledgement. Mostly one waits (the
// cell's complete image), so the list keeps one element of its own for it:
// a cell sent again and again allocates nothing.
class ImageUpdateSentList : public istd::list<ImageUpdateSent> {
public:
    ImageUpdateSentList(uint8 column, uint8 row) : column(column), row(row), own(0, 0) {}
    ~ImageUpdateSentList() override;
    // Appends a waiting image, in the list's own element when that is free.
    void Add(uint32 version, uint32 update);
    // Takes e out of the list; it is gone.
    void Drop(ImageUpdateSent* e);
    void DeleteAll();
    uint8 column, row;
    uint32 version = 0;

private:
    ImageUpdateSent own;
};

struct ScreenSinkCounters {
    uint32 shortMessages = 0;   // answers too short for their fields
    uint32 imagesSent = 0;
};

class ScreenSink : public IScreenSink, public UTimer, public istd::listElement<ScreenSink> {
public:
    static constexpr unsigned SEND_TICK_MS = 25;
    static constexpr unsigned WINDOW_SLOTS = 40;
    static constexpr unsigned LOW_QUALITY_TRIES = 20;

    // bitrate in kbit/s, waitMs the time an unacknowledged image waits before
    // it is sent again. The creator registers the sink with the buffer.
    ScreenSink(IIoMux* iomux, UScreenSink* user, IScreenBuffer* buffer, uint8 sessionId, unsigned bitrate,
               unsigned waitMs, const char* name, const char* description, const char* sender, IInstanceLog* log);
    ~ScreenSink() override;
    ScreenSink(const ScreenSink&) = delete;
    ScreenSink& operator=(const ScreenSink&) = delete;

    void ImageUpdateAdded(uint8 column, uint8 row, uint8 version) override;
    void LowQualityImageAdded() override;
    void KeyedImageUpdateAdded(uint8 column, uint8 row, uint8 update) override;
    void UpdateAppResolution(uint32 width, uint32 height) override;
    void Recv(const uint8* message, unsigned length) override;
    void SctpRecvAck(uint32 tag) override;
    void Stop() override;
    void TimerOnTimeout(ITimer* timer) override;

    bool Created() const { return created; }
    uint8 SessionId() const { return sessionId; }
    uint64 TotalBytes() const { return totalBytes; }
    const ScreenSinkCounters& Counters() const { return counters; }
    // Images waiting in all cells.
    unsigned Pending() const;

private:
    static constexpr unsigned CELLS = SHARING_GRID_COLUMNS * SHARING_GRID_ROWS;
    ImageUpdateSentList* List(uint8 column, uint8 row, bool create);
    void DeleteLists();
    void Send(const uint8* message, unsigned length, uint32 tag);
    void SendLowQualityImage();
    unsigned SendCell(ImageUpdateSentList* list);
    unsigned WindowBytes() const;
    void StartSending();
    void SendTick();
    void ControlTick();

    IInstanceLog* log;
    IIoMux* iomux;
    IScreenBuffer* buffer;
    UScreenSink* user;
    uint8 sessionId;
    unsigned bitrate;
    unsigned waitMs;
    unsigned budget;
    ImageUpdateSentList* cells[CELLS] = {};
    unsigned resume = 0;   // row * 30 + column of the next cell to visit
    ITimer controlTimer;
    ITimer sendTimer;
    SharingCounter counter;
    bool created;
    bool updatePending = false;
    bool stopped = false;
    bool lowQualityPending = false;
    unsigned lowQualityCountdown = 0;
    uint32 announcedWidth = 0, announcedHeight = 0;
    uint32 requestedWidth = 0, requestedHeight = 0;
    uint8 keptUpdate[6] = {};
    uint8* keptCreate = nullptr;
    unsigned keptCreateLength = 0;
    uint8 keptAnnounce[2] = {};
    uint64 totalBytes = 0;
    unsigned slots[WINDOW_SLOTS] = {};
    unsigned slotIndex = 0;
    unsigned lastInterval = SEND_TICK_MS;
    int64 lastTick = 0;
    uint16 counterCell[1024];
    char* name;
    char* description;
    char* sender;
    uint8* scratch = nullptr;
    unsigned scratchSize = 0;
    ScreenSinkCounters counters;
};
