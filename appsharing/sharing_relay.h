// Relay of the sessions one party of a conference shares to every other
// party of the same media context: the sharer's images go into a screen
// buffer per session, one screen sink per other party sends them on under a
// session id of this side; viewers' answers, pointer moves, info messages
// and control requests go back to the sharer.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "appsharing/app_sharing_io_channel.h"
#include "appsharing/screen_buffer.h"
#include "runtime/iomux.h"

class IInstanceLog;
struct ClientMediaConfig;

struct SharingRelayCounters {
    uint32 ignored = 0;          // unknown sessions, short messages
    uint32 droppedInfo = 0;      // unanswered info messages given up
    uint32 fullQueues = 0;       // info messages refused by a full queue
    uint32 refusedSessions = 0;  // no session number or too many sessions
    uint32 abandonedDeletes = 0;
    uint32 keptAsReceived = 0;   // image updates kept in the storage they came in
};

class SharingRelay : public UTimer {
public:
    static constexpr unsigned INFO_TRIES = 20;
    static constexpr unsigned DELETE_SENDINGS = 21;
    static constexpr unsigned MAX_QUEUED_INFO = 64;
    static constexpr unsigned MAX_SESSIONS_PER_CHANNEL = 16;
    static constexpr unsigned INFO_REPEAT_MS = 20;
    static constexpr unsigned DELETE_REPEAT_MS = 25;

    SharingRelay(IIoMux* iomux, IInstanceLog* log, SharingSessionNumbers* numbers, ClientMediaConfig* config);
    virtual ~SharingRelay();
    SharingRelay(const SharingRelay&) = delete;
    SharingRelay& operator=(const SharingRelay&) = delete;

    void AddChannel(AppSharingIoChannel* channel);
    void RemoveChannel(AppSharingIoChannel* channel);
    void Conference(AppSharingIoChannel* channel, const uint8* message, unsigned length);
    void RouteSctpRecvAck(AppSharingIoChannel* channel, uint32 tag);
    void TimerOnTimeout(ITimer* timer) override;

    unsigned SharingSessions() const { return unsigned(sharing.size()); }
    unsigned ForwardingSessions() const { return unsigned(forwarding.size()); }
    unsigned DeletingSessions() const { return unsigned(deleting.size()); }
    // The forwarded id of a session towards a channel, -1 when none.
    int ForwardedId(uint8 sessionId, AppSharingIoChannel* source, AppSharingIoChannel* target) const;
    const SharingRelayCounters& Counters() const { return counters; }

private:
    struct Pending {
        std::vector<uint8> bytes;
        uint8 answerId;
        uint8 sequence;
        uint32 tag;
        unsigned tries;
    };
    struct Sharing {
        uint8 id;
        AppSharingIoChannel* channel;
        ScreenBuffer* buffer;
        uint8 infoSequence = 0;
        std::deque<Pending> queue;
    };
    struct Forwarding {
        Sharing* sharing;
        uint8 sourceId;
        AppSharingIoChannel* target;
        uint8 id;
        int state = 0;
        ScreenSink* sink = nullptr;
        ScreenBuffer* buffer = nullptr;
        std::string participant;
        bool hasParticipant = false;
        uint8 infoSequence = 0;
        uint16 messageCounter = 0;
        unsigned retries = 0;
        std::deque<Pending> queue;
    };

    Sharing* FindSharing(AppSharingIoChannel* channel, uint8 id);
    void CreateSharing(AppSharingIoChannel* channel, const uint8* m, unsigned n);
    void EndSharing(Sharing* s);
    void EndForwarding(Forwarding* f, bool viaDeleting);
    void Info(AppSharingIoChannel* channel, const uint8* m, unsigned n);
    void Control(AppSharingIoChannel* channel, const uint8* m, unsigned n);
    // Queues on a session's queue and sends when it is the head.
    bool Queue(std::deque<Pending>& q, AppSharingIoChannel* channel, std::vector<uint8> bytes, uint8 answerId);
    void QueueToSharer(Sharing* s, const uint8* info, unsigned infoLength);
    void QueueParticipant(Sharing* s, uint8 subtype, const std::string& name);
    void ServeQueues(bool sharingSide);
    void ServeDeletes();
    void SendDelete(Forwarding* f);

    IIoMux* iomux;
    IInstanceLog* log;
    SharingSessionNumbers* numbers;
    ClientMediaConfig* config;
    ITimer sharingInfoTimer, forwardingInfoTimer, deleteTimer;
    std::vector<AppSharingIoChannel*> channels;
    std::vector<Sharing*> sharing;
    std::vector<Forwarding*> forwarding;
    std::vector<Forwarding*> deleting;
    SharingRelayCounters counters;
};
