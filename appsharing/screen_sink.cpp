/*
 * Turns the buffer's change notices into messages for one party. A notice only queues an entry in
 * the cell's list; SendTick later walks the cells, and SendCell fetches the image from the buffer,
 * sends it and leaves the entry queued until SctpRecvAck removes it or its wait runs out and it
 * goes again. UpdateAppResolution has to come first, as it announces the session, and image
 * sending starts only when Recv sees the answer. Session messages and the low-quality announcement
 * share one control timer that repeats them. Both kinds of image are charged to the same ring of
 * byte slots, which SendTick holds against the budget.
 */
#include "appsharing/screen_sink.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "appsharing/sharing_clock_internal.h"
#include "runtime/debug.h"
#include "runtime/time_helpers.h"

// Uses the log member of the surrounding class; with no log the arguments are not evaluated. The
// do-while makes the macro a single statement, so it can stand before an else.
#define SINK_LOG(...)                                   \
    do {                                                \
        if (log) log->Log(LOG_APP_SHARING, __VA_ARGS__); \
    } while (0)

ImageUpdateSentList::~ImageUpdateSentList() { DeleteAll(); }

void ImageUpdateSentList::Add(uint32 v, uint32 update)
{
    ImageUpdateSent* e = &own;
    if (own.inList()) e = new ImageUpdateSent(v, update);
    else {
        // The reused element still carries the counter and wait of its last image. Without the
        // reset a late acknowledgement could remove the new image unsent, or the old wait would
        // delay it.
        own.version = v;
        own.update = update;
        own.counter = ImageUpdateSent::NOT_SENT;
        own.wait = 0;
    }
    push_back(e);
}

// The list's own element is a member and is only unlinked; the others came from new. Either way
// the caller must not use e afterwards.
void ImageUpdateSentList::Drop(ImageUpdateSent* e)
{
    if (e == &own) own.remove();
    else delete e;
}

void ImageUpdateSentList::DeleteAll()
{
    while (ImageUpdateSent* e = front()) Drop(e);
}

namespace {

// The bytes a window of a second may carry at bitrate kbit/s. A bitrate
// whose bytes do not fit is as good as no bound: cut to the most that fits,
// not wrapped round to a few bytes.
unsigned Budget(unsigned bitrate)
{
    // One kbit/s is 1000 / 8 = 125 bytes a second, so 8000 kbit/s gives 1000000 bytes. The product
    // needs 64 bits: with a 32-bit unsigned it would wrap from 34359739 kbit/s on.
    const uint64 bytes = uint64(bitrate) * 125;
    return bytes > UINT_MAX ? UINT_MAX : unsigned(bytes);
}

}  // namespace

// Sends nothing and starts no timer by itself. Without a buffer the session counts as created from
// the start, so UpdateAppResolution sends an update message instead of a create message.
ScreenSink::ScreenSink(IIoMux* iomux, UScreenSink* user, IScreenBuffer* buffer, uint8 sessionId, unsigned bitrate,
                       unsigned waitMs, const char* name, const char* description, const char* sender,
                       IInstanceLog* log)
    : log(log), iomux(iomux), buffer(buffer), user(user), sessionId(sessionId), bitrate(bitrate), waitMs(waitMs),
      budget(Budget(bitrate)), controlTimer(iomux, this), sendTimer(iomux, this), created(buffer == nullptr),
      name(string_dup(name)), description(string_dup(description)), sender(string_dup(sender))
{
    // No image has been sent with any counter value yet.
    memset(counterCell, 0xff, sizeof(counterCell));
    SINK_LOG("ScreenSink(%p)::ScreenSink user=%p screenBuffer=%p bitrate=%d waitingMsForAck=%d maxSendBytes=%d "
             "appName=(%s) appDesc=(%s) senderName=(%s)",
             static_cast<void*>(this), static_cast<void*>(user), static_cast<void*>(buffer), int(bitrate), int(waitMs),
             int(budget), name ? name : "", description ? description : "", sender ? sender : "");
}

ScreenSink::~ScreenSink()
{
    SINK_LOG("ScreenSink(%p)::~ScreenSink user=%p screenBuffer=%p", static_cast<void*>(this),
             static_cast<void*>(user), static_cast<void*>(buffer));
    DeleteLists();
    free(name);
    free(description);
    free(sender);
    delete[] keptCreate;
    delete[] scratch;
}

ImageUpdateSentList* ScreenSink::List(uint8 column, uint8 row, bool create)
{
    if (column >= SHARING_GRID_COLUMNS || row >= SHARING_GRID_ROWS) return nullptr;
    // Cells lie row by row here, unlike the buffer's column by column grid: column 2, row 1 is
    // index 1 * 30 + 2 = 32. SendTick's resume uses the same numbering.
    ImageUpdateSentList*& l = cells[row * SHARING_GRID_COLUMNS + column];
    if (!l && create) l = new ImageUpdateSentList(column, row);
    return l;
}

// Acknowledgements still under way for the dropped images find no list in SctpRecvAck and are
// ignored.
void ScreenSink::DeleteLists()
{
    for (ImageUpdateSentList*& l : cells) {
        delete l;
        l = nullptr;
    }
    resume = 0;
}

// Counts entries already sent but not acknowledged as well as those not sent yet.
unsigned ScreenSink::Pending() const
{
    unsigned n = 0;
    for (const ImageUpdateSentList* l : cells)
        if (l)
            for (ImageUpdateSent* e = l->front(); e; e = e->goNext()) n++;
    return n;
}

void ScreenSink::ImageUpdateAdded(uint8 column, uint8 row, uint8 version)
{
    ImageUpdateSentList* l = List(column, row, true);
    if (!l) return;
    // A complete image makes the cell's queued images pointless, whether sent or not. The new
    // entry holds NOT_SENT, which no acknowledgement matches, so a late one for the old image
    // cannot remove it.
    l->DeleteAll();
    l->Add(version, 0);
    l->version = version;
}

void ScreenSink::KeyedImageUpdateAdded(uint8 column, uint8 row, uint8 update)
{
    ImageUpdateSentList* l = List(column, row, true);
    if (!l) return;
    // The buffer takes a new version beginning with a partial update too;
    // its version is the record's, and it supersedes what is pending.
    const ImageUpdate* img = buffer ? buffer->FindImageUpdate(column, row, update) : nullptr;
    if (img && uint8(img->version) != uint8(l->version)) {
        l->DeleteAll();
        l->version = uint8(img->version);
    }
    // The entry goes behind the ones already queued and is sent only after they have been
    // acknowledged or dropped. If the buffer did not find the image, the number is queued all the
    // same and SendCell sorts it out.
    l->Add(l->version, update);
}

void ScreenSink::Send(const uint8* message, unsigned length, uint32 tag) { user->SctpSend(message, length, tag); }

void ScreenSink::UpdateAppResolution(uint32 width, uint32 height)
{
    SINK_LOG("ScreenSink(%p)::UpdateAppResolution (%d) (%d,%d, %d,%d) -> (%d,%d)", static_cast<void*>(this),
             int(created), int(requestedWidth), int(requestedHeight), int(announcedWidth), int(announcedHeight),
             int(width), int(height));
    // Image sending pauses here and resumes through StartSending once the party has answered, so
    // images for the new size do not overtake its announcement.
    controlTimer.Cancel();
    sendTimer.Cancel();
    DeleteLists();
    requestedWidth = width;
    requestedHeight = height;
    if (created) {
        updatePending = true;
        // The message is kept so that ControlTick can repeat it unchanged; only the counter in the
        // tag is new for each try.
        sharing_write_update_session(keptUpdate, sessionId, uint16(width), uint16(height));
        Send(keptUpdate, sizeof(keptUpdate), sharing_tag(SHARING_UPDATE_SESSION, sessionId, counter.Take()));
    }
    else {
        SharingAppTexts texts;
        texts.name = name;
        texts.description = description;
        texts.sender = sender;
        delete[] keptCreate;
        keptCreate = new uint8[sharing_create_session_length(texts, false)];
        keptCreateLength = sharing_write_create_session(keptCreate, sessionId, uint16(width), uint16(height), texts,
                                                        false, 0);
        Send(keptCreate, keptCreateLength, sharing_tag(SHARING_CREATE_SESSION, sessionId, counter.Take()));
        if (log && (log->logFlags & LOG_APP_SHARING))
            debug->hexdump_instance(log->GetLogName(), log->GetLogDomain(), keptCreate, keptCreateLength);
    }
    announcedWidth = requestedWidth;
    announcedHeight = requestedHeight;
    controlTimer.Start(SHARING_CONTROL_REPEAT_MS);
}

// Sums the 40 slots of 25 ms each, that is, the bytes of about the last second.
unsigned ScreenSink::WindowBytes() const
{
    unsigned n = 0;
    for (unsigned s : slots) n += s;
    return n;
}

void ScreenSink::LowQualityImageAdded()
{
    SINK_LOG("ScreenSink(%p)::LowQualityImageAdded canSend=%d sessionCreated=%d", static_cast<void*>(this),
             int(budget >= WindowBytes()), int(created));
    if (!created) return;
    // The low-quality picture replaces every cell image still waiting.
    DeleteLists();
    // A newer picture gives a running announcement its full number of tries again but needs no
    // second one, because the picture is fetched from the buffer only when it is sent.
    lowQualityCountdown = LOW_QUALITY_TRIES;
    if (lowQualityPending) return;
    sendTimer.Cancel();
    // The current slot still holds the bytes of 40 ticks ago, and SendLowQualityImage adds to it.
    // With the send timer cancelled, no tick would clear it first.
    slots[slotIndex] = 0;
    lowQualityPending = true;
    keptAnnounce[0] = SHARING_LOW_QUALITY_IMAGE_ANNOUNCE;
    keptAnnounce[1] = sessionId;
    Send(keptAnnounce, 2, sharing_tag(SHARING_LOW_QUALITY_IMAGE_ANNOUNCE, sessionId, counter.Take()));
    controlTimer.Start(SHARING_CONTROL_REPEAT_MS);
}

// The time base restarts together with the timer; otherwise the first SendTick would take the
// whole pause for a late tick.
void ScreenSink::StartSending()
{
    sendTimer.Start(SEND_TICK_MS);
    lastTick = sharing_now_ms();
    lastInterval = SEND_TICK_MS;
}

void ScreenSink::Recv(const uint8* m, unsigned length)
{
    if (!m || length < 2) {
        counters.shortMessages++;
        return;
    }
    switch (m[0]) {
    case SHARING_CREATE_SESSION_ACK:
        created = true;
        controlTimer.Cancel();
        StartSending();
        break;
    case SHARING_UPDATE_SESSION_ACK: {
        uint16 w, h;
        if (!sharing_read_size(m, length, &w, &h)) {
            counters.shortMessages++;
            SINK_LOG("ScreenSink(%p)::Recv update session ack too short len=%u", static_cast<void*>(this), length);
            break;
        }
        // An answer to an earlier size does not match and leaves the repeats running. The
        // comparison uses 16 bits because the message carried no more of the size.
        if (w == uint16(announcedWidth) && h == uint16(announcedHeight)) {
            updatePending = false;
            controlTimer.Cancel();
            StartSending();
        }
        SINK_LOG("ScreenSink(%p)::Recv update session ack %dx%d == %dx%d", static_cast<void*>(this), int(w), int(h),
                 int(announcedWidth), int(announcedHeight));
        break;
    }
    case SHARING_LOW_QUALITY_IMAGE_ANNOUNCE_ACK:
        // An answer that comes after the tries ran out, or a second one, stops here, so the
        // picture is not sent twice.
        if (!buffer || !lowQualityPending) break;
        lowQualityPending = false;
        lowQualityCountdown = 0;
        controlTimer.Cancel();
        SendLowQualityImage();
        // Moves past the slot that holds the picture's bytes, since the next SendTick clears the
        // current slot before it sends.
        slotIndex = (slotIndex + 1) % WINDOW_SLOTS;
        StartSending();
        break;
    default: break;
    }
}

void ScreenSink::SendLowQualityImage()
{
    const LowQualityImage* img = buffer ? buffer->GetLowQualityImage() : nullptr;
    if (!img) return;
    // Three header bytes precede the picture: message type, session and the low 8 bits of the
    // version. The picture goes out without a look at the budget, but its bytes count, so a large
    // one holds back cell images until it has left the window.
    const unsigned n = img->length + 3;
    if (n > scratchSize) {
        delete[] scratch;
        scratch = new uint8[n];
        scratchSize = n;
    }
    scratch[0] = SHARING_LOW_QUALITY_IMAGE;
    scratch[1] = sessionId;
    scratch[2] = uint8(img->version);
    if (img->length) memcpy(scratch + 3, img->data, img->length);
    Send(scratch, n, sharing_tag(SHARING_LOW_QUALITY_IMAGE, sessionId, 0));
    slots[slotIndex] += n;
    totalBytes += n;
}

void ScreenSink::SctpRecvAck(uint32 tag)
{
    // Acknowledgements of every session of the channel come here; only this
    // session's counters name this sink's cells.
    if ((tag >> 24) != SHARING_IMAGE_UPDATE || uint8(tag >> 16) != sessionId) return;
    const unsigned n = tag & 0xffff;
    if (n > 1023) return;
    // The high byte is the column and the low byte the row, so 0x0203 is column 2, row 3. A
    // counter value not used yet reads 0xffff, and List rejects column 255.
    const uint16 cell = counterCell[n];
    ImageUpdateSentList* l = List(uint8(cell >> 8), uint8(cell), false);
    if (!l) return;
    ImageUpdateSent* first = l->front();
    // Only the front entry of a cell is ever sent, so only it can match. A resend gives it a new
    // counter, and an acknowledgement of the earlier try is then ignored.
    if (first && first->counter == n) l->Drop(first);
}

void ScreenSink::Stop()
{
    SINK_LOG("ScreenSink(%p)::Stop", static_cast<void*>(this));
    controlTimer.Cancel();
    sendTimer.Cancel();
    // Recv does not look at this flag and may start a timer again, but TimerOnTimeout then returns
    // without doing or restarting anything.
    stopped = true;
}

void ScreenSink::TimerOnTimeout(ITimer* timer)
{
    if (stopped) return;
    if (timer == &controlTimer) ControlTick();
    else SendTick();
}

// Repeats the one message still waiting for an answer, the low-quality announcement before the
// session messages. The session messages repeat without limit.
void ScreenSink::ControlTick()
{
    if (lowQualityPending) {
        // After the first announcement come 20 repeats, counting down from 20 to 0; the timeout
        // after those ends up here.
        if (lowQualityCountdown == 0) {
            // No answer: send the picture anyway.
            lowQualityPending = false;
            SendLowQualityImage();
            slotIndex = (slotIndex + 1) % WINDOW_SLOTS;
            StartSending();
            return;
        }
        lowQualityCountdown--;
        Send(keptAnnounce, 2, sharing_tag(SHARING_LOW_QUALITY_IMAGE_ANNOUNCE, sessionId, counter.Take()));
    }
    else if (updatePending) {
        Send(keptUpdate, sizeof(keptUpdate), sharing_tag(SHARING_UPDATE_SESSION, sessionId, counter.Take()));
    }
    else if (!created && keptCreate) {
        Send(keptCreate, keptCreateLength, sharing_tag(SHARING_CREATE_SESSION, sessionId, counter.Take()));
    }
    controlTimer.Start(SHARING_CONTROL_REPEAT_MS);
}

// Sends the first queued image the buffer still holds and returns the size of the message, or 0 if
// none was left. The entry stays queued for the acknowledgement.
unsigned ScreenSink::SendCell(ImageUpdateSentList* l)
{
    if (!l || !buffer) return 0;
    ImageUpdateSent* e;
    const ImageUpdate* img = nullptr;
    // An element whose image the buffer no longer holds (cleared, or a replay
    // of numbers it never stored) can never be sent or acknowledged: it goes,
    // so it does not hold up the images behind it.
    while ((e = l->front()) != nullptr) {
        img = e->update == 0 ? buffer->GetImageUpdate(l->column, l->row)
                             : buffer->FindImageUpdate(l->column, l->row, e->update);
        if (img) break;
        l->Drop(e);
    }
    if (!e) return 0;
    const unsigned n = SHARING_IMAGE_UPDATE_HEADER + img->length;
    // An image with room in front of its bytes becomes the message where it
    // lies: this sink's header goes into the room (the message is taken
    // before anything else writes there). Otherwise header and bytes are
    // put together in the scratch buffer.
    uint8* m;
    if (img->headroom >= SHARING_IMAGE_UPDATE_HEADER) {
        // The image bytes already follow the header's place, so the writer gets no data to copy.
        m = img->data - SHARING_IMAGE_UPDATE_HEADER;
        sharing_write_image_update(m, sessionId, l->column, l->row, e->version, e->update, unsigned(img->x),
                                   unsigned(img->y), unsigned(img->width), unsigned(img->height),
                                   unsigned(img->kind), nullptr, 0);
    }
    else {
        if (n > scratchSize) {
            delete[] scratch;
            scratch = new uint8[n];
            scratchSize = n;
        }
        m = scratch;
        sharing_write_image_update(m, sessionId, l->column, l->row, e->version, e->update, unsigned(img->x),
                                   unsigned(img->y), unsigned(img->width), unsigned(img->height),
                                   unsigned(img->kind), img->data, img->length);
    }
    // Each send, also a repeat, takes its own counter, which ties the acknowledgement to this cell
    // and this try. The value indexes counterCell and so must stay below 1024.
    const uint16 c = counter.Take();
    counterCell[c] = uint16(l->column << 8 | l->row);
    e->counter = c;
    e->wait = int32(waitMs);
    Send(m, n, sharing_tag(SHARING_IMAGE_UPDATE, sessionId, c));
    slots[slotIndex] += n;
    totalBytes += n;
    counters.imagesSent++;
    return n;
}

void ScreenSink::SendTick()
{
    const int64 now = sharing_now_ms();
    const int64 elapsed = now - lastTick;
    unsigned next = SEND_TICK_MS;
    // A tick more than 1 ms late shortens the next interval: 30 ms instead of 25 gives 25 - 30 +
    // 25 = 20 ms. At 60 ms the result is -10, and the normal 25 ms are used.
    if (elapsed > int64(lastInterval) + 1) {
        const int64 v = int64(lastInterval) - elapsed + SEND_TICK_MS;
        next = v >= 0 ? unsigned(v) : SEND_TICK_MS;
    }
    // The sum is taken before the slot is cleared, so it still includes the oldest tick. The slot
    // then collects what SendCell sends in this one.
    unsigned window = WindowBytes();
    slots[slotIndex] = 0;
    for (ImageUpdateSentList* l : cells) {
        ImageUpdateSent* e = l ? l->front() : nullptr;
        // Only the front entry has a running wait. It stops at 0, which means due: 100 ms left
        // becomes 75 after a tick of 25. This runs even when the budget is used up.
        if (e && e->wait > 0) e->wait = elapsed >= e->wait ? 0 : int32(e->wait - elapsed);
    }
    // The budget is checked before an image, not against its size, so the last one may exceed it:
    // with a budget of 1000000 and 999000 used, an image of 50000 still goes and ends the round.
    // An image larger than the whole budget can therefore be sent too.
    if (window <= budget) {
        bool sent = false;
        unsigned k = 0;
        for (; k < CELLS; k++) {
            // Goes round the grid once from where the budget last ran out, sending at most one
            // image per cell.
            const unsigned idx = (resume + k) % CELLS;
            ImageUpdateSentList* l = cells[idx];
            ImageUpdateSent* e = l ? l->front() : nullptr;
            // An image inside its wait goes again only once the wait is over,
            // so new cells are not starved by resends.
            if (!e || e->wait > 0) continue;
            const unsigned n = SendCell(l);
            if (!n) continue;
            sent = true;
            window += n;
            if (window > budget) {
                // The next round begins behind the cell just served, so the first rows do not use
                // up the budget each time.
                resume = (idx + 1) % CELLS;
                break;
            }
        }
        if (!sent) resume = 0;
    }
    // The ring moves on even when nothing was sent, so old bytes leave the window with time.
    slotIndex = (slotIndex + 1) % WINDOW_SLOTS;
    sendTimer.Start(next);
    lastTick = now;
    lastInterval = next;
}
