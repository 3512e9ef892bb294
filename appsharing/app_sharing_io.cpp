/*
 * Connects one image source with the sharing channels of a client. Reports of the source fill the
 * available list; sharing copies an entry into the shared list, gives it a session number and
 * creates a sender on the channels of the same context, whether the channel or the share comes
 * first. A capture timer per shared copy keeps asking the source for pictures. What the channels
 * receive goes to the relay, to a user-interface container or back to the source. Subscribing
 * creates the source, so sharing before that does nothing; closing ends when both the source and
 * the last channel are gone.
 */
#include "appsharing/app_sharing_io.h"

#include <cstring>
#include <vector>

#include "appsharing/platform/image_buffer.h"
#include "deviceio/client_media_config.h"
#include "runtime/debug.h"

// Needs a pointer named log in scope. With a null log the arguments are not evaluated at all, so
// they must have no side effects.
#define IO_LOG(...)                                      \
    do {                                                 \
        if (log) log->Log(LOG_APP_SHARING, __VA_ARGS__); \
    } while (0)

// The two interfaces are separate bases of AppSharingIo, so the cast goes down to the object and
// up again and may change the address. It is valid only for an io that really is an AppSharingIo,
// as Create returns.
UAppSharingIoChannelHost* app_sharing_io_channel_host(IAppSharingIo* io) { return static_cast<AppSharingIo*>(io); }

IAppSharingIo* IAppSharingIo::Create(IIoMux* iomux, IInstanceLog* log, ClientMediaConfig* config)
{
    return new AppSharingIo(iomux, log, config);
}

// The new record is in no list yet: the caller appends it to the available or the shared one. The
// texts are handed to the base, while the session id, context and screen buffer are filled in by
// ShareApplication for shared copies.
Application::Application(AppSharingIo* io, int id, const char* name, const char* description, const char* hwId,
                         const char* icon, const char* thumbnail, void* handle, bool desktop)
    : AppSharingApp(id, name, description, hwId, icon, thumbnail, handle, desktop, false), io(io)
{
}

// The timer and the texts go with the base.
Application::~Application() { delete screenBuffer; }

// The timer argument is not needed, because an application has a single timer and the callback
// already arrives at the right object.
void Application::TimerOnTimeout(ITimer*) { io->CaptureTimer(this); }

AppSharingIo::AppSharingIo(IIoMux* iomux, IInstanceLog* log, ClientMediaConfig* config)
    : iomux(iomux), log(log), config(config), relay(new SharingRelay(iomux, log, &numbers, config)), hub(log)
{
    // The hub and the relay are members built before this body runs, and the relay holds the
    // address of numbers, which is declared ahead of it and so is constructed earlier and
    // destroyed later.
    hub.SetSource(this);
    image_buffer_install();
    IO_LOG("AppSharingIo(%p)::AppSharingIo imageBuffer=%p user=%p bitrate=%d phoneLoad=%d", this, imageBuffer, user,
           int(Bitrate()), int(config ? config->phoneLoad : 0));
}

// The image source goes first, as it reports to this object and was handed the screen buffers of
// the shared applications. The loops over the lists take the front element until none is left,
// which works because a deleted element leaves its list.
AppSharingIo::~AppSharingIo()
{
    IO_LOG("AppSharingIo(%p)::~AppSharingIo", this);
    delete imageBuffer;
    imageBuffer = nullptr;
    // Channels still open belong to their media connections: they only
    // leave the list (and the relay) here.
    while (AppSharingIoChannel* c = channels.front()) {
        relay->RemoveChannel(c);
        channels.remove(c);
    }
    // The relay is deleted once the last channel has been taken out of it.
    delete relay;
    while (Application* a = Application::First(shared)) delete a;
    while (Application* a = Application::First(available)) delete a;
    while (AppSharingContainerHelper* c = containers.front()) delete c;
}

// Without a config the default is 500. The value is read again for each screen sink that is
// created, so a changed config reaches the next sender.
unsigned AppSharingIo::Bitrate() const { return config ? config->appSharingBitrate : 500; }
unsigned AppSharingIo::AckWait() const { return config ? config->appSharingAckWait : 200; }
// In milliseconds, 100 without a config, which makes about ten capture requests a second. It is
// read at each restart of the timer, so a change takes effect from the next run on.
unsigned AppSharingIo::CaptureInterval() const { return config ? config->appSharingCaptureTimer : 100; }

void AppSharingIo::Initialize(UAppSharingIo* u, UDeviceIo* d)
{
    user = u;
    deviceIoUser = d;
    IO_LOG("AppSharingIo(%p)::Initialize user=%p mediaIoUser=%p", this, u, d);
}

// The first name wins: each channel offers its participant when it is constructed, and later
// offers are ignored until Reset clears the name. The separate flag lets an empty name count as
// given, while a null one does not.
void AppSharingIo::SenderName(const char* name)
{
    if (hasSender || !name) return;
    sender = name;
    hasSender = true;
}

// Announcing applications.

void AppSharingIo::SubscribeApplications(int)
{
    IO_LOG("AppSharingIo(%p)::SubscribeApplications %d", this, int(subscribed));
    // Already subscribed: the user gets the known applications once more from the available list,
    // and the source is not asked again.
    if (subscribed) {
        if (user)
            for (Application* a = Application::First(available); a; a = a->Next())
                user->AddAppSharingApplication(a->id, a->name, a->description, a->hwId, a->icon, a->thumbnail,
                                               a->desktop);
        return;
    }
    // The source is created by the first subscription and kept when the user unsubscribes, so a
    // later subscription uses the same one.
    if (!imageBuffer) {
        if (config) config->imageSourceOwner = 0;
        imageBuffer = IImageBuffer::Create(iomux, this, &hub, log, config);
        if (!imageBuffer) {
            IO_LOG("AppSharingIo(%p)::SubscribeApplications no image source", this);
            // The flag is still false here, so the next subscription tries again to create a
            // source.
            return;
        }
        imageBuffer->InitializeClipboard();
    }
    // Set before the call, because Add drops reports while the flag is false: applications
    // announced from within Subscribe would be lost.
    subscribed = true;
    imageBuffer->Subscribe();
}

void AppSharingIo::UnsubscribeApplications(int)
{
    IO_LOG("AppSharingIo(%p)::UnsubscribeApplications %d", this, int(subscribed));
    // Only the announcing stops. The source and both lists stay, and the capture timers of shared
    // applications run on.
    if (subscribed && imageBuffer) imageBuffer->Unsubscribe();
    subscribed = false;
}

Application* AppSharingIo::FindAvailable(int appId) const
{
    for (Application* a = Application::First(available); a; a = a->Next())
        if (a->id == appId) return a;
    return nullptr;
}

Application* AppSharingIo::FindShared(int appId) const
{
    for (Application* a = Application::First(shared); a; a = a->Next())
        if (a->id == appId) return a;
    return nullptr;
}

// Compares the whole byte, so the caller must pass the plain session number. The channel clears
// the top bit of the id on the wire first: 0x85 is looked up as 5.
Application* AppSharingIo::FindSharedBySession(uint8 session) const
{
    for (Application* a = Application::First(shared); a; a = a->Next())
        if (a->sessionId == session) return a;
    return nullptr;
}

// Reports are taken only while subscribed. The user is given the texts of the new entry rather
// than the pointers of the source, so both see the same stored form.
void AppSharingIo::Add(int appId, const char* name, const char* description, const char* hwId, const char* icon,
                       const char* thumbnail, void* handle, bool desktop)
{
    IO_LOG("AppSharingIo(%p)::Add(%d) %d (%s,%d) hwId=%s handle=%p isDesktop=%d", this, int(subscribed), appId,
           name ? name : "", int(name ? strlen(name) : 0), hwId ? hwId : "", handle, int(desktop));
    if (!subscribed) return;
    Application* a = new Application(this, appId, name, description, hwId, icon, thumbnail, handle, desktop);
    available.push_back(a);
    if (user) user->AddAppSharingApplication(appId, a->name, a->description, a->hwId, a->icon, a->thumbnail, desktop);
}

// Changes the available entry and tells the user. A shared copy keeps the texts it was made with,
// since the senders were created from those. An unknown id is ignored.
void AppSharingIo::Update(int appId, const char* name, const char* description, const char* hwId, const char* icon,
                          const char* thumbnail)
{
    IO_LOG("AppSharingIo(%p)::Update(%d) Application %d (%s) hwId=%s", this, int(subscribed), appId,
           name ? name : "", hwId ? hwId : "");
    if (!subscribed) return;
    Application* a = FindAvailable(appId);
    if (!a) return;
    a->Update(name, description, hwId, icon, thumbnail);
    if (user) user->UpdateAppSharingApplication(appId, a->name, a->description, a->hwId, a->icon, a->thumbnail);
}

// A remote control session is found by the application id cut to 8 bits, a screen sink by its
// buffer. This must therefore run before DeleteShared frees that buffer. A channel that has no
// such sender does nothing.
void AppSharingIo::DropSender(AppSharingIoChannel* c, Application* app)
{
    if (c->Coder() == SHARING_CODER_JRFB2) c->RemoveRemoteControlSession(uint8(app->id));
    else if (app->screenBuffer) c->RemoveScreenSink(app->screenBuffer);
}

// Gives the session number back and frees the copy with its screen buffer. Sinks point to that
// buffer, so the senders have to be dropped first, or the channels must be gone as they are in
// Reset.
void AppSharingIo::DeleteShared(Application* app)
{
    numbers.Release(app->sessionId);
    delete app;
}

// The source no longer has the application, so a share of it ends too, on the channels of any
// context. An id that was never announced is ignored.
void AppSharingIo::Remove(int appId)
{
    IO_LOG("AppSharingIo(%p)::Remove(%d) Application %d", this, int(subscribed), appId);
    Application* a = FindAvailable(appId);
    if (!a) return;
    if (Application* s = FindShared(appId)) {
        // The source was handed the screen buffer of this copy by StartCapture, so capturing stops
        // before the buffer is deleted below.
        if (imageBuffer) imageBuffer->StopCapture(appId);
        for (AppSharingIoChannel* c = channels.front(); c; c = c->goNext()) DropSender(c, s);
        DeleteShared(s);
    }
    delete a;
    if (subscribed && user) user->RemoveAppSharingApplication(appId);
}

// Empties the available list and then subscribes afresh. The unsubscribe in between clears the
// flag; without it SubscribeApplications would take its short way and replay the list, now empty,
// instead of asking the source. Shared copies are left alone.
void AppSharingIo::RemoveAllApplications()
{
    while (Application* a = Application::First(available)) {
        if (subscribed && user) user->RemoveAppSharingApplication(a->id);
        delete a;
    }
    UnsubscribeApplications(0);
    SubscribeApplications(0);
}

// Sharing.

void AppSharingIo::StartCaptureTimer(Application* app, unsigned ms)
{
    // ShareApplication already creates the timer; this covers a copy that has none yet.
    if (!app->captureTimer) app->captureTimer = new ITimer(iomux, app);
    app->captureTimer->Start(ms);
}

// Follows the dialect stored in the application. For JRFB the screen buffer is never null here,
// because ShareApplication creates it whenever it settles on that dialect. The receiver knows the
// application by the low 8 bits of its id.
void AppSharingIo::CreateSender(AppSharingIoChannel* c, Application* app)
{
    const char* name = hasSender ? sender.c_str() : "";
    if (app->coder == SHARING_CODER_JRFB2)
        c->CreateRemoteControlSession(uint8(app->id), app->sessionId, app->name, app->description,
                                      name);
    else
        c->CreateScreenSink(uint8(app->id), app->sessionId, app->name, app->description,
                            app->screenBuffer, Bitrate(), AckWait(), name);
}

// Starts a share or renews one. For a new share it copies the available entry, numbers it and
// creates the senders; for an application already shared it only asks for a refresh. Both ways
// then set the administrator flag and start capturing again.
void AppSharingIo::ShareApplication(void* context, int appId, bool admin)
{
    IO_LOG("AppSharingIo(%p,%p)::ShareApplication %d apps=%d admin=%d", this, imageBuffer, appId,
           int(available.empty()), int(admin));
    if (!imageBuffer) return;
    Application* a = FindAvailable(appId);
    if (!a) {
        IO_LOG("AppSharingIo(%p)::ShareApplication App not found %d", this, appId);
        return;
    }
    Application* s = FindShared(appId);
    if (s) {
        for (Application* x = Application::First(shared); x; x = x->Next())
            if (x->id == appId) imageBuffer->RefreshApplication(appId);
    }
    else {
        // The number is taken before anything is created, so that running out of numbers leaves
        // nothing to undo.
        const int number = numbers.Take();
        if (number < 0) {
            counters.refusedShares++;
            IO_LOG("AppSharingIo(%p)::ShareApplication no session id left for %d", this, appId);
            return;
        }
        s = new Application(this, a->id, a->name, a->description, a->hwId, a->icon, a->thumbnail, a->handle,
                            a->desktop);
        s->sessionId = uint8(number);
        s->context = context;
        // The dialect is settled once, when the share starts. One open channel that speaks JRFB2,
        // of whatever context, selects it; with no channel open it stays JRFB.
        s->coder = SHARING_CODER_JRFB;
        for (AppSharingIoChannel* c = channels.front(); c; c = c->goNext()) {
            if (c->Coder() == SHARING_CODER_JRFB2) {
                IO_LOG("AppSharingIo(%p,%p)::ShareApplication remote control protocol session id=%d", this,
                       imageBuffer, int(s->sessionId));
                s->coder = SHARING_CODER_JRFB2;
                break;
            }
        }
        shared.push_back(s);
        s->captureTimer = new ITimer(iomux, s);
        // Only JRFB sends from a screen buffer. With JRFB2 the pointer stays null, and
        // StartCapture is given null together with the coder.
        if (s->coder == SHARING_CODER_JRFB) s->screenBuffer = new ScreenBuffer(log);
        // Serves the channels that are already open. A channel opened later gets its sender from
        // ChannelOpened.
        for (AppSharingIoChannel* c = channels.front(); c; c = c->goNext())
            if (c->Context() == context) CreateSender(c, s);
    }
    s->admin = admin;
    if (admin)
        for (AppSharingIoChannel* c = channels.front(); c; c = c->goNext()) c->AdminShareStarted();
    hub.SetSharing(true);
    imageBuffer->StartCapture(appId, s->screenBuffer, int(s->coder));
    // The first wait is 500 ms, longer than the default interval of 100 ms that CaptureTimer uses
    // from then on.
    StartCaptureTimer(s, FIRST_CAPTURE_MS);
}

// Asks for the next picture and starts the timer again, so capturing repeats until the shared copy
// is deleted or its timer is cancelled.
void AppSharingIo::CaptureTimer(Application* app)
{
    IO_LOG("AppSharingIo(%p)::TimerOnTimeout %p shareApps %d", this, app->captureTimer, int(shared.empty()));
    if (imageBuffer) imageBuffer->StartCapture(app->id, app->screenBuffer, int(app->coder));
    StartCaptureTimer(app, CaptureInterval());
}

// Brings the next picture forward, for example after keyboard input. The pending timer run is
// cancelled and the interval counted anew from here, so the regular capture does not follow right
// behind. A session that is not shared here is ignored.
void AppSharingIo::ForceCapture(uint8 session)
{
    IO_LOG("AppSharingIo(%p)::ForceCapture sharing=%d sessionId=%d", this, int(!shared.empty()), int(session));
    Application* a = FindSharedBySession(session);
    if (!a) return;
    a->captureTimer->Cancel();
    if (imageBuffer) {
        // Reset comes before the start, so that the capture requested next already begins from the
        // reset state.
        imageBuffer->ResetCapture(a->id);
        imageBuffer->StartCapture(a->id, a->screenBuffer, int(a->coder));
    }
    StartCaptureTimer(a, CaptureInterval());
}

// Translates the session number into the application id the source knows. On false the outputs
// have not been written by this function, so callers must not go on with them.
bool AppSharingIo::GetWindowPosition(uint8 session, int* x0, int* y0, int* scale)
{
    IO_LOG("AppSharingIo(%p)::GetWindowPosition sharing=%d sessionId=%d", this, int(!shared.empty()), int(session));
    Application* a = FindSharedBySession(session);
    if (!a || !imageBuffer) return false;
    return imageBuffer->GetWindowPosition(a->id, x0, y0, scale);
}

// Ends one share in a fixed order: the source stops writing, the senders on the channels of this
// context go, then the copy with its number and buffer. The available entry stays, so the
// application can be shared again.
void AppSharingIo::UnshareApplication(void* context, int appId)
{
    IO_LOG("AppSharingIo(%p)::UnshareApplication %d", this, appId);
    Application* s = FindShared(appId);
    if (!s) {
        IO_LOG("AppSharingIo(%p)::UnshareApplication application not found %d", this, appId);
        return;
    }
    if (imageBuffer) imageBuffer->StopCapture(appId);
    for (AppSharingIoChannel* c = channels.front(); c; c = c->goNext())
        if (c->Context() == context) DropSender(c, s);
    s->captureTimer->Cancel();
    DeleteShared(s);
    // The hub is told that sharing ended only when this was the last shared application.
    hub.SetSharing(!shared.empty());
}

// The ids are collected first, because each unshare deletes an element of the list that would be
// walked. Mind the overloads: a literal 0 as the argument selects the int form below, nullptr this
// one.
void AppSharingIo::UnshareAllApplications(void* context)
{
    IO_LOG("AppSharingIo(%p)::UnshareAllApplication (%d)", this, int(!shared.empty()));
    std::vector<int> ids;
    for (Application* a = Application::First(shared); a; a = a->Next()) ids.push_back(a->id);
    for (int id : ids) UnshareApplication(context, id);
}

// Passes the context stored with each copy, so the channels that were given the senders are the
// ones that drop them. The loop ends because UnshareApplication removes the entry it finds.
void AppSharingIo::UnshareAllApplications(int)
{
    IO_LOG("AppSharingIo(%p)::UnshareAllApplication (%d)", this, int(!shared.empty()));
    while (Application* a = Application::First(shared)) UnshareApplication(a->context, a->id);
}

// Channels.

unsigned AppSharingIo::Channels() const
{
    unsigned n = 0;
    for (AppSharingIoChannel* c = channels.front(); c; c = c->goNext()) n++;
    return n;
}

unsigned AppSharingIo::SharedApplications() const
{
    unsigned n = 0;
    for (Application* a = Application::First(shared); a; a = a->Next()) n++;
    return n;
}

// The counterpart of the sender loop in ShareApplication: a channel that arrives after the share
// gets a sender for each application shared with its context.
void AppSharingIo::ChannelOpened(AppSharingIoChannel* channel)
{
    IO_LOG("AppSharingIo(%p)::Add Channel %p", this, channel);
    channels.push_back(channel);
    for (Application* a = Application::First(shared); a; a = a->Next())
        if (a->context == channel->Context()) CreateSender(channel, a);
    relay->AddChannel(channel);
}

void AppSharingIo::ChannelRemoved(AppSharingIoChannel* channel)
{
    IO_LOG("AppSharingIo(%p)::Remove %p ch=%d front=%p", this, channel, int(channels.empty()), channels.front());
    // What the relay holds of this channel ends first, whatever follows.
    relay->RemoveChannel(channel);
    // A channel that was deleted without having been opened is in no list, and it must not set off
    // the end-of-sharing steps below.
    if (!channel->inList()) return;
    channels.remove(channel);
    if (!channels.empty()) return;
    // The last channel is gone and the source has already finished closing, so this is the moment
    // to answer Close. If the source still exists, CloseComplete answers later.
    if (closing && !imageBuffer) {
        // The user may delete this object after the report, so nothing of it is used afterwards.
        if (user) user->CloseAppSharingIoComplete();
        return;
    }
    Reset();
}

// Runs when the last channel has left, which is why no senders have to be dropped. All shares end
// and the sender name is open for a new first offer; the source, the subscription and the
// available list stay.
void AppSharingIo::Reset()
{
    IO_LOG("AppSharingIo(%p)::Reset (%d) imageBuffer=%p sharing=%d", this, int(subscribed), imageBuffer,
           int(shared.empty()));
    while (Application* a = Application::First(shared)) {
        if (imageBuffer) imageBuffer->StopCapture(a->id);
        DeleteShared(a);
    }
    hub.SetSharing(false);
    sender.clear();
    hasSender = false;
    numbers.SetNext(0);
}

// The local user interface's containers.

void AppSharingIo::AddRemoteContainer(void* context, void* container, const char* channelId, int mediaType)
{
    IO_LOG("AppSharingIo(%p)::AddRemoteContainer context=%p container=%p type=%d channelId=%s", this, context,
           container, mediaType, channelId ? channelId : "");
    AppSharingContainerHelper* h = new AppSharingContainerHelper;
    h->context = context;
    h->container = container;
    h->mediaType = mediaType;
    // Keeps a null id apart from an empty one. A container without an id gets no messages from
    // RecvUi and is not moved by CheckRemoteContainers, but it can still send through
    // SignalingMessage.
    h->hasChannelId = channelId != nullptr;
    h->channelId = channelId ? channelId : "";
    containers.push_back(h);
}

// Called when a channel is initialized. A container may have been added earlier under another
// context; the first one with the same channel id and type is moved to the context of the channel,
// so that RecvUi finds it.
void AppSharingIo::CheckRemoteContainers(void* context, const char* channelId, int type)
{
    IO_LOG("AppSharingIo(%p)::CheckRemoteContainers context=%p type=%d channelId=%s", this, context, type,
           channelId ? channelId : "");
    if (!channelId) return;
    for (AppSharingContainerHelper* h = containers.front(); h; h = h->goNext()) {
        if (h->hasChannelId && h->channelId == channelId && h->mediaType == type) {
            h->context = context;
            return;
        }
    }
}

void AppSharingIo::RemoveRemoteContainer(void* container, int mediaType)
{
    IO_LOG("AppSharingIo(%p)::RemoveRemoteContainer container=%p type=%d", this, container, mediaType);
    for (AppSharingContainerHelper* h = containers.front(); h; h = h->goNext()) {
        if (h->container == container && h->mediaType == mediaType) {
            // The loop must end here, since the next pointer went with the deleted element.
            delete h;
            return;
        }
    }
}

// The first container that agrees in context, media type and channel id gets the message, and no
// other. When none agrees the message is dropped and counted as unviewed.
void AppSharingIo::RecvUi(AppSharingIoChannel* channel, const uint8* m, unsigned n)
{
    IO_LOG("AppSharingIo(%p)::SctpRecv(%p) conference=%d len=%d containers=%d channels=%d", this, channel,
           int(!channels.empty()), int(n), int(!containers.empty()), int(!channels.empty()));
    const char* id = channel->ChannelId();
    for (AppSharingContainerHelper* h = containers.front(); h; h = h->goNext()) {
        if (h->context != channel->Context() || h->mediaType != channel->ContainerType()) continue;
        if (!h->hasChannelId || !id || h->channelId != id) continue;
        if (user) user->MediaIoAppSharingContainerSend(m, n, 0, h->container, 0, h->mediaType);
        return;
    }
    counters.unviewed++;
}

void AppSharingIo::SignalingMessage(void* container, const uint8* m, unsigned n)
{
    IO_LOG("AppSharingIo(%p)::SignalingMessage len=%d msg=%u sessionId=%u", this, int(n),
           unsigned(m && n > 0 ? m[0] : 0), unsigned(m && n > 1 ? m[1] : 0));
    // Two bytes are the least a message has: its type and its session id.
    if (!m || n < 2) return;
    // The container stands for a context, so the message is offered to all channels of that
    // context. In JRFB a channel drops it when it has no mapping for the session.
    for (AppSharingContainerHelper* h = containers.front(); h; h = h->goNext()) {
        if (h->container != container) continue;
        for (AppSharingIoChannel* c = channels.front(); c; c = c->goNext())
            if (c->Context() == h->context) c->SignalingMessage(m, n);
    }
}

// Relay.

void AppSharingIo::Conference(AppSharingIoChannel* channel, const uint8* m, unsigned n)
{
    relay->Conference(channel, m, n);
}

void AppSharingIo::RouteSctpRecvAck(AppSharingIoChannel* channel, uint32 tag) { relay->RouteSctpRecvAck(channel, tag); }

// Image sources' reports.

void AppSharingIo::MousePosition(int x, int y, int shape, int appId)
{
    for (AppSharingIoChannel* c = channels.front(); c; c = c->goNext()) c->MousePosition(x, y, shape, uint8(appId));
}

void AppSharingIo::UpdateResolution(int width, int height, int appId)
{
    IO_LOG("AppSharingIo(%p)::UpdateResolution dimX=%d dimY=%d appId=%d", this, width, height, appId);
    // The size reaches the two dialects by different ways: through the screen buffer for JRFB, and
    // through the channels below for remote control sessions.
    if (Application* a = FindShared(appId))
        if (a->screenBuffer) a->screenBuffer->UpdateAppResolution(uint32(width), uint32(height));
    for (AppSharingIoChannel* c = channels.front(); c; c = c->goNext())
        c->UpdateResolution(uint32(width), uint32(height), uint8(appId));
}

void AppSharingIo::AppResolutionChanged(int value)
{
    for (AppSharingIoChannel* c = channels.front(); c; c = c->goNext()) c->ResolutionChanged(value);
}

// The id is compared in its 8-bit form, as the channels know it: application 300 answers to 44,
// which is 300 - 256. Applications that agree in the low byte are all captured.
void AppSharingIo::ResendRegion(uint8 applicationId, int, int, int, int)
{
    // This platform's source captures the whole screen again.
    for (Application* a = Application::First(shared); a; a = a->Next())
        if (uint8(a->id) == applicationId && imageBuffer)
            imageBuffer->StartCapture(a->id, a->screenBuffer, int(a->coder));
}

void AppSharingIo::ResendPicture(uint8 applicationId)
{
    for (Application* a = Application::First(shared); a; a = a->Next()) {
        if (uint8(a->id) != applicationId || !imageBuffer) continue;
        imageBuffer->ResetCapture(a->id);
        imageBuffer->StartCapture(a->id, a->screenBuffer, int(a->coder));
    }
}

// Moves one block from the source into the queues of the channels and returns its length, or 0
// when there is no source or no block.
unsigned AppSharingIo::TakeImageBlock(uint8 applicationId)
{
    if (!imageBuffer) return 0;
    ImageUpdate* block = static_cast<ImageUpdate*>(imageBuffer->GetImageBlock(applicationId));
    if (!block) return 0;
    // Read now, because the block may be deleted before the return.
    const unsigned length = block->length;
    block->references++;   // held while the channels take it
    for (AppSharingIoChannel* c = channels.front(); c; c = c->goNext()) c->ImageBlock(block, applicationId);
    // If no channel kept the block, the count is back at zero and it is freed here; otherwise the
    // last queue entry that refers to it has to outlive this call.
    if (--block->references == 0) delete block;
    return length;
}

void AppSharingIo::SendImageBlocks(uint8 applicationId)
{
    for (AppSharingIoChannel* c = channels.front(); c; c = c->goNext()) c->SendImageBlocks(applicationId);
}

void AppSharingIo::ForceSendData(int appId)
{
    IO_LOG("AppSharingIo(%p)::ForceSendData appId=%d", this, appId);
    // The block has to be in the queues before the channels are told to send what they hold.
    TakeImageBlock(uint8(appId));
    SendImageBlocks(uint8(appId));
}

void AppSharingIo::MouseWheel(int delta)
{
    IO_LOG("AppSharingIo(%p)::MouseWheel delta=%d", this, delta);
    if (imageBuffer) imageBuffer->MouseWheel(delta);
}

void AppSharingIo::MouseButtonDown(int key)
{
    IO_LOG("AppSharingIo(%p)::MouseButtonDown key=%d", this, key);
    if (imageBuffer) imageBuffer->MouseButtonDown(key);
}

void AppSharingIo::MouseButtonUp(int key)
{
    IO_LOG("AppSharingIo(%p)::MouseButtonUp key=%d", this, key);
    if (imageBuffer) imageBuffer->MouseButtonUp(key);
}

// Clipboard objects of the peer, to the image source.

void AppSharingIo::RemoteClipboardUpdate(const uint8* b, unsigned n, int flag)
{
    if (imageBuffer) imageBuffer->RemoteClipboardUpdate(b, int(n), flag);
}
void AppSharingIo::RemoteClipboardFileFormats(const uint8* b, unsigned n)
{
    if (imageBuffer) imageBuffer->RemoteClipboardFileFormats(b, int(n));
}
void AppSharingIo::RemoteClipboardFileRequest(const uint8* b, unsigned n)
{
    if (imageBuffer) imageBuffer->RemoteClipboardFileRequest(b, int(n));
}
void AppSharingIo::RemoteClipboardFiles(const uint8* b, unsigned n)
{
    if (imageBuffer) imageBuffer->RemoteClipboardFiles(b, int(n));
}
void AppSharingIo::RemoteClipboardFileDataRequest(const uint8* b, unsigned n)
{
    if (!imageBuffer) return;
    // The received bytes have no terminating zero, but the call takes a C string. The copy adds
    // the zero, and the length passed does not count it.
    std::string json(reinterpret_cast<const char*>(b), n);
    imageBuffer->RemoteClipboardFileDataRequest(json.c_str(), int(n));
}
void AppSharingIo::RemoteClipboardFileData(const uint8* b, unsigned n)
{
    if (imageBuffer) imageBuffer->RemoteClipboardFileData(b, int(n));
}

// Closing.

void AppSharingIo::Close()
{
    // Closing is asynchronous while a source exists: it is asked to close and answers with
    // CloseComplete. Example with two channels open: CloseComplete deletes the source, the first
    // channel to leave changes nothing, and the second one makes ChannelRemoved report to the
    // user.
    IO_LOG("AppSharingIo(%p)::Close", this);
    closing = true;
    if (imageBuffer) {
        if (subscribed) imageBuffer->Unsubscribe();
        subscribed = false;
        imageBuffer->CloseImageBuffer();
        return;
    }
    // Without a source only open channels can hold up the answer; if there are any, the last one
    // reports from ChannelRemoved.
    if (channels.empty() && user) user->CloseAppSharingIoComplete();
}

void AppSharingIo::CloseComplete()
{
    IO_LOG("AppSharingIo(%p)::CloseComplete", this);
    IImageBuffer* b = imageBuffer;
    // Cleared before the delete, so that a call back into this object meanwhile finds no source
    // instead of a dying one.
    imageBuffer = nullptr;
    delete b;
    if (channels.empty() && user) user->CloseAppSharingIoComplete();
}
