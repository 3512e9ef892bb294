/*
 * Drives one remote-control session from two timers and the messages it receives. The control
 * timer asks for a picture until UpdateResolution supplies a size, then repeats the create or
 * update message until Recv sees its acknowledgement. Only after the create is acknowledged does
 * the pacing timer take blocks from the source and have them sent. AddBlockMessage records blocks
 * so that Recv can turn lost sequence numbers back into regions, and losses counted in the
 * meantime lower the bitrate when the slot ring comes round.
 */
#include "appsharing/remote_control_session.h"

#include <cstdlib>

#include "deviceio/client_media_config.h"
#include "runtime/debug.h"
#include "runtime/time_helpers.h"

#define RCS_LOG(...)                                     \
    do {                                                 \
        if (log) log->Log(LOG_APP_SHARING, __VA_ARGS__); \
    } while (0)

RemoteControlSession::RemoteControlSession(IIoMux* iomux, uint8 sessionId, uint8 applicationId, const char* name,
                                           const char* description, const char* sender, IInstanceLog* log,
                                           UScreenSink* channel, URemoteControlSource* source,
                                           ClientMediaConfig* config)
    : log(log), iomux(iomux), channel(channel), source(source), config(config), controlTimer(iomux, this),
      pacingTimer(iomux, this), name(string_dup(name)), description(string_dup(description)),
      sender(string_dup(sender)), applicationId(applicationId), sessionId(sessionId)
{
    RCS_LOG("RemoteControlSession(%p)::RemoteControlSession appId=%d sessionId=%d ch=%p appName=(%s) appDesc=(%s) "
            "senderName=(%s)",
            static_cast<void*>(this), int(applicationId), int(sessionId), static_cast<void*>(channel),
            name ? name : "", description ? description : "", sender ? sender : "");
    startBitrate = config ? config->appSharingBitrate : DEFAULT_BITRATE;
    SetBitrate(startBitrate);
    // Both timers run from the start, but until the create is acknowledged a pacing tick only
    // restarts its timer.
    controlTimer.Start(PICTURE_REQUEST_MS);
    pacingTimer.Start(PACING_MS);
}

RemoteControlSession::~RemoteControlSession()
{
    RCS_LOG("RemoteControlSession(%p)::~RemoteControlSession", static_cast<void*>(this));
    free(name);
    free(description);
    free(sender);
    delete[] keptCreate;
    while (BlockMessage* b = history.front()) delete b;
}

void RemoteControlSession::SetBitrate(unsigned kbits)
{
    bitrate = kbits;
    // One kbit/s is 125 bytes per second, and the 40 slots of 25 ms make one second, so budget is
    // in bytes per window. 500 kbit/s gives 62500 and a slot limit of 1562.
    budget = kbits * 125;
    slotLimit = budget / WINDOW_SLOTS;
}

unsigned RemoteControlSession::NextBitrate(unsigned rate, unsigned start, bool losses)
{
    if (losses) {
        const unsigned floor = start < MIN_BITRATE ? start : MIN_BITRATE;
        const unsigned lower = rate - rate / 20;
        // With start = 2000 the floor is 1000, so 1040 drops to 988 and is lifted to 1000. With
        // start = 500 the floor is 500, and a rate of 500 stays.
        if (rate <= floor) return rate;
        return lower < floor ? floor : lower;
    }
    const unsigned higher = rate + rate / 20;
    return higher > MAX_BITRATE ? MAX_BITRATE : higher;
}

void RemoteControlSession::SetClosing()
{
    closing = true;
    pacingTimer.Cancel();
    controlTimer.Cancel();
}

void RemoteControlSession::UpdateResolution(uint32 width, uint32 height)
{
    RCS_LOG("RemoteControlSession(%p)::UpdateResolution (%d) (%d,%d, %d,%d) -> (%d,%d)", static_cast<void*>(this),
            int(created), int(requestedWidth), int(requestedHeight), int(announcedWidth), int(announcedHeight),
            int(width), int(height));
    resolutionUpdated = true;
    controlTimer.Cancel();
    requestedWidth = width;
    requestedHeight = height;
    // Before the acknowledgement a new size replaces the whole create message; afterwards a short
    // update is enough. Either is kept so that ControlTick can send it again.
    if (created) {
        sharing_write_update_session(keptUpdate, sessionId, uint16(width), uint16(height));
        updatePending = true;
        channel->SctpSend(keptUpdate, sizeof(keptUpdate), sharing_tag(SHARING_UPDATE_SESSION, sessionId, counter.Take()));
    }
    else {
        SharingAppTexts texts;
        texts.name = name;
        texts.description = description;
        texts.sender = sender;
        delete[] keptCreate;
        keptCreate = new uint8[sharing_create_session_length(texts, true)];
        keptCreateLength =
            sharing_write_create_session(keptCreate, sessionId, uint16(width), uint16(height), texts, true, blockSequence);
        channel->SctpSend(keptCreate, keptCreateLength,
                          sharing_tag(SHARING_RC_CREATE_SESSION, sessionId, counter.Take()));
        if (log && (log->logFlags & LOG_APP_SHARING))
            debug->hexdump_instance(log->GetLogName(), log->GetLogDomain(), keptCreate, keptCreateLength);
    }
    announcedWidth = requestedWidth;
    announcedHeight = requestedHeight;
    controlTimer.Start(SHARING_CONTROL_REPEAT_MS);
}

void RemoteControlSession::Recv(const uint8* m, unsigned length)
{
    if (!m || length < 2) {
        counters.shortMessages++;
        return;
    }
    // Returns ahead of the log line, so mouse moves leave no entry.
    if (m[0] == SHARING_MOUSE_MOVE) return;
    RCS_LOG("RemoteControlSession(%p)::Recv len=%d msg=%d", static_cast<void*>(this), int(length), int(m[0]));
    switch (m[0]) {
    case SHARING_CREATE_SESSION_ACK:
        // From here on PacingTick takes blocks and UpdateResolution sends updates instead of
        // creates.
        created = true;
        controlTimer.Cancel();
        break;
    case SHARING_UPDATE_SESSION_ACK: {
        uint16 w, h;
        if (!sharing_read_size(m, length, &w, &h)) {
            counters.shortMessages++;
            RCS_LOG("RemoteControlSession(%p)::Recv update session ack too short len=%d", static_cast<void*>(this),
                    int(length));
            break;
        }
        // Compared as 16 bits because the sizes were sent that way. After 800x600 and then
        // 1024x768, a late acknowledgement of 800x600 does not match and the repeats go on.
        if (w == uint16(announcedWidth) && h == uint16(announcedHeight)) {
            updatePending = false;
            controlTimer.Cancel();
        }
        RCS_LOG("RemoteControlSession(%p)::Recv update session ack %dx%d == %dx%d", static_cast<void*>(this), int(w),
                int(h), int(announcedWidth), int(announcedHeight));
        break;
    }
    case SHARING_INFO_MESSAGE: {
        SharingInfo info;
        if (!sharing_read_info(m, length, &info)) {
            counters.shortMessages++;
            RCS_LOG("RemoteControlSession(%p)::Recv info message too short len=%d", static_cast<void*>(this),
                    int(length));
            break;
        }
        if (info.subtype == SHARING_INFO_RCP_NEW_PICTURE) {
            RCS_LOG("RemoteControlSession(%p)::RemoteControlMessageRecv RCP_NEW_PICTURE", static_cast<void*>(this));
            channel->ResendPicture(applicationId);
        }
        else if (info.subtype == SHARING_INFO_RCP_LOST_SEQUENCE) {
            uint16 first;
            uint8 n;
            if (!sharing_read_lost_sequence(info, &first, &n)) break;
            RCS_LOG("RemoteControlSession(%p)::RemoteControlMessageRecv RCP_LOST_SEQUENCE seq=%d num=%d",
                    static_cast<void*>(this), int(first), int(n));
            for (unsigned i = 0; i < n; i++) {
                // Block numbers wrap at 16 bits, so the cast is needed: first = 65534 with n = 3
                // means 65534, 65535 and 0. A block that has left the history is skipped.
                const uint16 s = uint16(first + i);
                for (BlockMessage* b = history.front(); b; b = b->goNext()) {
                    if (b->sequence == s) {
                        channel->ResendRegion(applicationId, b->x, b->y, b->width, b->height);
                        break;
                    }
                }
            }
        }
        break;
    }
    default: break;
    }
}

void RemoteControlSession::AddBlockMessage(uint16 sequence, int32 x, int32 y, int32 width, int32 height)
{
    history.push_back(new BlockMessage(sequence, x, y, width, height));
    // The new block is in the list already, so at the limit the oldest goes and HISTORY remain.
    // Deleting an element unlinks it, which the destructor's loop relies on as well.
    if (historyCount < HISTORY) historyCount++;
    else delete history.front();
}

void RemoteControlSession::TimerOnTimeout(ITimer* timer)
{
    if (timer == &controlTimer) ControlTick();
    else PacingTick();
}

void RemoteControlSession::ControlTick()
{
    RCS_LOG("RemoteControlSession(%p)::TimerOnTimeout s=%d closing=%d resolutionUpdated=%d", static_cast<void*>(this),
            int(sessionId), int(closing), int(resolutionUpdated));
    if (!resolutionUpdated) {
        // Until the image source tells the size, ask it for the picture.
        channel->ResendPicture(applicationId);
        controlTimer.Start(PICTURE_REQUEST_MS);
        return;
    }
    // Each repeat takes a new counter value for its tag while the message bytes stay the same.
    // updatePending is set only once created, so the two cases exclude each other.
    if (updatePending)
        channel->SctpSend(keptUpdate, sizeof(keptUpdate), sharing_tag(SHARING_UPDATE_SESSION, sessionId, counter.Take()));
    else if (!created && keptCreate)
        channel->SctpSend(keptCreate, keptCreateLength, sharing_tag(keptCreate[0], keptCreate[1], counter.Take()));
    controlTimer.Start(SHARING_CONTROL_REPEAT_MS);
}

void RemoteControlSession::PacingTick()
{
    // Restarted before the early return, so that ticks continue while the acknowledgement is
    // awaited.
    pacingTimer.Start(PACING_MS);
    if (!created || closing) return;
    // The slots form a ring: clearing the next one drops the bytes sent 40 ticks ago from the
    // window.
    slotIndex = (slotIndex + 1) % WINDOW_SLOTS;
    slots[slotIndex] = 0;
    bool taken = false;
    for (;;) {
        unsigned window = 0;
        for (unsigned s : slots) window += s;
        // Both limits are tested against what was already taken, so the last block can go past
        // them. With a slot limit of 1562, blocks of 600 bytes stop after the third, at 1800.
        if (window > budget) break;
        const unsigned n = source->TakeImageBlock(applicationId);
        if (!n) break;
        taken = true;
        slots[slotIndex] += n;
        if (slots[slotIndex] > slotLimit) break;
    }
    // The blocks were only queued so far; one call sends them all.
    if (taken) source->SendImageBlocks(applicationId);
    // Index 0 comes round once in 40 ticks, which is once a second.
    if (slotIndex == 0) {
        RCS_LOG("RemoteControlSession(%p)::TimerOnTimeout appId=%d ind=%d slot=%d bitrate=%d maxChunkBytes=%d lost=%d",
                static_cast<void*>(this), int(applicationId), int(slotIndex), int(slots[slotIndex]), int(bitrate),
                int(slotLimit), int(lost));
        SetBitrate(NextBitrate(bitrate, startBitrate, lost != 0));
        lost = 0;
        if (config) config->appSharingCurrentBitrate = bitrate;
    }
}
