// Shareable applications: the list the image source offers (and remote
// clients announce), capture pacing of shared applications and the sharing
// encoder whose frames replace the camera while anything is shared.
#include <cstdlib>
#include <cstring>

#include "deviceio/video/videoio.h"
#include "runtime/debug.h"

// The macro reads a pointer called log from the scope where it is used and does nothing while that
// pointer is null, so its arguments are then not evaluated either. The do/while form makes it one
// statement, which lets it stand under an if without braces.
#define LOG(...) \
    do { \
        if (log) log->Log(LOG_VIDEO, __VA_ARGS__); \
    } while (0)

namespace {

// Replaces null with "-", because passing a null pointer to %s is undefined.
const char* D(const char* s) { return s ? s : "-"; }
char* dup_text(const char* s) { return s ? strdup(s) : nullptr; }

// Makes a 16-bit copy of a string with one unit per byte. The input must not be null, and the
// caller releases the result with free.
uint16_t* widen(const char* s)
{
    size_t n = strlen(s);
    uint16_t* w = static_cast<uint16_t*>(malloc((n + 1) * sizeof(uint16_t)));
    // The loop runs to n inclusive, so the terminator is copied too. The cast to uint8_t stops a
    // signed char from being sign-extended: byte 0xE9 becomes 0x00E9 and not 0xFFE9.
    for (size_t i = 0; i <= n; i++) w[i] = (uint8_t)s[i];
    return w;
}

// In bits per second; ImageBufferSample also stores it divided by 1000, as 1000 kbit.
constexpr int SHARING_BITRATE = 1000000;

}  // namespace

AppSharingApp::AppSharingApp(int id, const char* n, const char* d, const char* hw, const char* ic, const char* th,
                             void* handle, bool desktop, bool remote)
    : id(id), handle(handle), desktop(desktop), remote(remote)
{
    // Update frees the old strings before it stores the new ones, so on a fresh object the string
    // fields must already be null.
    Update(n, d, hw, ic, th);
}

AppSharingApp::~AppSharingApp()
{
    free(name);
    free(description);
    free(hwId);
    free(name16);
    free(description16);
    free(icon);
    free(thumbnail);
    // Set by ShareApplication on the shared copy of a local application; for other entries this
    // deletes null, which does nothing.
    delete captureTimer;
}

// Replaces all texts of the entry. A null name or description becomes an empty string, while the
// hardware id, icon and thumbnail stay null when null is given.
void AppSharingApp::Update(const char* n, const char* d, const char* hw, const char* ic, const char* th)
{
    // The copies are taken before anything is freed, so a caller may pass strings that belong to
    // this same object.
    char* newName = strdup(n ? n : "");
    char* newDescription = strdup(d ? d : "");
    char* newHw = dup_text(hw);
    char* newIcon = dup_text(ic);
    char* newThumb = dup_text(th);
    free(name);
    free(description);
    free(hwId);
    free(icon);
    free(thumbnail);
    free(name16);
    free(description16);
    name = newName;
    description = newDescription;
    hwId = newHw;
    icon = newIcon;
    thumbnail = newThumb;
    // widen needs a string that is not null, which the empty-string default for name and
    // description provides.
    name16 = widen(name);
    description16 = widen(description);
}

// Searches whichever list is given, the offered applications or the shared ones, since both use
// the same ids. The result still belongs to the list, and null means the id is not in it.
AppSharingApp* VideoIo::FindApp(const istd::list<AppSharingApp>& list, int id) const
{
    for (AppSharingApp* a = list.front(); a; a = a->goNext())
        if (a->id == id) return a;
    return nullptr;
}

void VideoIo::SubscribeApplications(int)
{
    LOG("VideoIo(%p)::SubscribeApplications %d", static_cast<void*>(this), subscribed ? 1 : 0);
    // When the subscription already runs, the source is not asked again. The known list is
    // replayed to the main user and the additional ones, so a late user still gets the entries.
    if (subscribed) {
        for (AppSharingApp* a = apps.front(); a; a = a->goNext()) {
            if (appSharingUser)
                appSharingUser->AddAppSharingApplication(a->id, a->name, a->description, a->hwId, a->icon,
                                                         a->thumbnail, a->desktop);
            for (UAppSharingIoHelper* h = appSharingUsers.front(); h; h = h->goNext())
                h->user->AddAppSharingApplication(a->id, a->name, a->description, a->hwId, a->icon, a->thumbnail,
                                                  a->desktop);
        }
        return;
    }
    if (!imageBuffer) {
        // The flags are set before Create because the new image buffer is handed this config.
        if (config) {
            config->applicationsSubscribed = true;
            config->imageSourceOwner = 1;
        }
        // If no image buffer can be made, subscribed stays false and a later call tries again.
        imageBuffer = IImageBuffer::Create(iomux, this, nullptr, log, config);
        if (!imageBuffer) return;
    }
    // Set before Subscribe, because Add drops whatever arrives while the flag is false.
    subscribed = true;
    imageBuffer->Subscribe();
}

// Stops the announcements but keeps the image buffer and the list, so captures can go on and a
// later SubscribeApplications reuses the buffer.
void VideoIo::UnsubscribeApplications(int)
{
    LOG("VideoIo(%p)::UnsubscribeApplications %d", static_cast<void*>(this), subscribed ? 1 : 0);
    if (subscribed && imageBuffer) imageBuffer->Unsubscribe();
    subscribed = false;
}

void VideoIo::Add(int id, const char* name, const char* description, const char* hwId, const char* icon,
                  const char* thumbnail, void* handle, bool desktop)
{
    LOG("VideoIo(%p)::Add(%d) %d (%s,%d) (%s) hwId=%s icon=%x thumbnail=%x handle=%x isDesktop=%d",
        static_cast<void*>(this), subscribed ? 1 : 0, id, D(name), name ? (int)strlen(name) : 0, D(description),
        D(hwId), (unsigned)(uintptr_t)icon, (unsigned)(uintptr_t)thumbnail, (unsigned)(uintptr_t)handle,
        desktop ? 1 : 0);
    // An announcement that comes after unsubscribing is dropped and leaves no entry behind.
    if (!subscribed) return;
    AppSharingApp* a = new AppSharingApp(id, name, description, hwId, icon, thumbnail, handle, desktop, false);
    apps.push_back(a);
    if (appSharingUser)
        appSharingUser->AddAppSharingApplication(id, a->name, description, a->hwId, a->icon, a->thumbnail, desktop);
    for (UAppSharingIoHelper* h = appSharingUsers.front(); h; h = h->goNext())
        h->user->AddAppSharingApplication(id, a->name, description, a->hwId, a->icon, a->thumbnail, desktop);
}

void VideoIo::Update(int id, const char* name, const char* description, const char* hwId, const char* icon,
                     const char* thumbnail)
{
    LOG("VideoIo(%p)::Update(%d) Application %d (%s)", static_cast<void*>(this), subscribed ? 1 : 0, id, D(name));
    AppSharingApp* a = FindApp(apps, id);
    if (!subscribed || !a) return;
    // Changes the offered entry only. A copy in sharedApps keeps the texts it had when sharing
    // began.
    a->Update(name, description, hwId, icon, thumbnail);
    if (appSharingUser)
        appSharingUser->UpdateAppSharingApplication(id, a->name, a->description, a->hwId, a->icon, a->thumbnail);
    for (UAppSharingIoHelper* h = appSharingUsers.front(); h; h = h->goNext())
        h->user->UpdateAppSharingApplication(id, a->name, a->description, a->hwId, a->icon, a->thumbnail);
}

void VideoIo::Remove(int id)
{
    LOG("VideoIo(%p)::Remove(%d) Application %d", static_cast<void*>(this), subscribed ? 1 : 0, id);
    AppSharingApp* a = FindApp(apps, id);
    if (!a) return;
    // A shared application is unshared first, so that its capture and timer stop before the users
    // hear that it is gone.
    if (FindApp(sharedApps, id)) UnshareApplication(nullptr, id);
    // Deleting an entry also takes it out of its list. From here on only the id is used.
    delete a;
    if (subscribed && appSharingUser) appSharingUser->RemoveAppSharingApplication(id);
    for (UAppSharingIoHelper* h = appSharingUsers.front(); h; h = h->goNext()) h->user->RemoveAppSharingApplication(id);
}

void VideoIo::RemoveAllApplications()
{
    // Ends because each delete unlinks the front entry. The id is saved first, as the users are
    // told after the entry is gone.
    while (AppSharingApp* a = apps.front()) {
        int id = a->id;
        delete a;
        if (subscribed) {
            if (appSharingUser) appSharingUser->RemoveAppSharingApplication(id);
            for (UAppSharingIoHelper* h = appSharingUsers.front(); h; h = h->goNext())
                h->user->RemoveAppSharingApplication(id);
        }
    }
    // Unsubscribing clears the flag, so the next call really subscribes at the source again
    // instead of replaying the list that was just emptied.
    UnsubscribeApplications(0);
    SubscribeApplications(0);
}

void VideoIo::RemoteAddAppSharingApplication(int id, const char* name, const char* description, const char* icon,
                                             const char* thumbnail, bool desktop)
{
    LOG("VideoIo(%p)::RemoteAddAppSharingApplication id=%d name=%s desc=%s isDesktop=%d", static_cast<void*>(this),
        id, D(name), D(description), desktop ? 1 : 0);
    // The offset sets the listed ids of remote applications apart from the ids they were announced
    // with. ShareApplication and UnshareApplication subtract it again before they report to
    // sharingUser.
    int listed = id + VIDEO_REMOTE_APP_BASE;
    AppSharingApp* a = new AppSharingApp(listed, name, description, nullptr, icon, thumbnail, nullptr, desktop, true);
    apps.push_back(a);
    if (appSharingUser)
        appSharingUser->AddAppSharingApplication(listed, a->name, a->description, nullptr, a->icon, a->thumbnail,
                                                 desktop);
}

void VideoIo::RemoteRemoveAppSharingApplication(int id)
{
    LOG("VideoIo(%p)::RemoteRemoveAppSharingApplication id=%d", static_cast<void*>(this), id);
    AppSharingApp* a = FindApp(apps, id);
    if (!a) return;
    if (FindApp(sharedApps, id)) UnshareApplication(nullptr, id);
    delete a;
    if (subscribed && appSharingUser) appSharingUser->RemoveAppSharingApplication(id);
}

// Starts sharing an offered application. It needs the image buffer, so SubscribeApplications must
// have run before. An unknown id or one that is already shared changes nothing.
void VideoIo::ShareApplication(void* context, int id)
{
    LOG("VideoIo(%p,%p)::ShareApplication id=%d apps=%d shareApps=%d isSharing=%d", static_cast<void*>(this), context,
        id, apps.empty() ? 0 : 1, sharedApps.empty() ? 0 : 1, (int)sharingCount);
    if (!imageBuffer || apps.empty()) return;
    AppSharingApp* a = FindApp(apps, id);
    if (!a) {
        LOG("VideoIo(%p)::ShareApplication App not found %d", static_cast<void*>(this), id);
        return;
    }
    if (FindApp(sharedApps, id)) return;
    // The shared list gets its own copy, because the link to the next entry is part of the element
    // and the original has to stay in apps.
    AppSharingApp* copy =
        new AppSharingApp(a->id, a->name, a->description, a->hwId, a->icon, a->thumbnail, a->handle, a->desktop,
                          a->remote);
    copy->userData = context;
    sharedApps.push_back(copy);
    bool noLocal = config && config->noLocalDevices;
    // A remote application is not captured here: it gets no timer and is not counted, so
    // sharingCount covers local applications only.
    if (copy->remote) {
        if (noLocal && sharingUser) sharingUser->RemoteSharingStarted(id - VIDEO_REMOTE_APP_BASE);
        return;
    }
    copy->captureTimer = new ITimer(iomux, this);
    // The first capture is requested at once; the timer then repeats the request if it runs out.
    imageBuffer->StartCapture(id, nullptr, VIDEO_SHARING_CODER);
    copy->captureTimer->Start(CAPTURE_FIRST_MS);
    sharingCount++;
    if (noLocal && sharingUser) sharingUser->LocalSharingStarted();
}

// Asks the source for another capture and arms the timer again. The entry must be a local one, as
// remote entries have no captureTimer. A configured interval of 0 means the default,
// CAPTURE_DEFAULT_MS.
void VideoIo::RequestCapture(AppSharingApp* shared)
{
    if (imageBuffer) imageBuffer->StartCapture(shared->id, nullptr, VIDEO_SHARING_CODER);
    unsigned interval = config && config->appSharingCaptureTimer ? config->appSharingCaptureTimer : CAPTURE_DEFAULT_MS;
    shared->captureTimer->Start(interval);
}

void VideoIo::CaptureTimeout(AppSharingApp* shared)
{
    RequestCapture(shared);
    // Stamping the time here keeps a sample that arrives soon after the timeout from triggering a
    // second request within CAPTURE_MIN_GAP_MS.
    shared->recorded = clock();
}

void VideoIo::ImageBufferSample(int id, const uint8_t* data, int length, int width, int height, uint32_t timestamp,
                                int duration)
{
    LOG("VideoIo(%p,%p)::ImageBufferSample appId=%d %p len=%d timestamp=%u duration=%d", static_cast<void*>(this),
        static_cast<void*>(imageBuffer), id, static_cast<const void*>(data), length, timestamp, duration);
    // Samples can still arrive after the last local application was unshared. They must not bring
    // the sharing encoder back.
    if (!sharingCount) return;
    // A source whose frames arrive already encoded (the screen broadcast)
    // reports only each frame's size and time: the sharing encoder is made
    // and told of the frame all the same, since the encoded frames reach its
    // user through it.
    const bool sized = width > 0 && height > 0 && (int64_t)width * height <= VIDEO_MAX_PIXELS;
    const bool sizeOnly = !data && length == 0;
    // Checks that the buffer holds a whole I420 picture: 640x480 needs 307200 bytes of Y plus 2 *
    // 320 * 240 = 153600 of U and V, 460800 in all. The products are taken in 64 bits so that they
    // cannot overflow int.
    bool usable = sized && (sizeOnly || (data && (int64_t)length >= (int64_t)width * height +
                                                                      (int64_t)(width / 2) * (height / 2) * 2));
    if (usable) {
        // The format is filled in when there is no encoder or the picture size changes. A running
        // encoder is not made again, since it gets the format with each EncodeSample.
        if (!sharingEncoder || width != sharingFormat.visibleWidth || height != sharingFormat.visibleHeight) {
            VideoSampleFormat& f = sharingFormat;
            f.width = f.visibleWidth = width;
            f.height = f.visibleHeight = height;
            // Rows are packed without padding, which matches the length check above.
            f.stride = width;
            f.bitrate = SHARING_BITRATE;
            f.bitrateKbit = SHARING_BITRATE / 1000;
            // Y plus a quarter each for U and V: 1280x720 gives 921600 + 460800 = 1382400 bytes.
            // This is int arithmetic and relies on the VIDEO_MAX_PIXELS test.
            f.frameSize = width * height + width * height / 2;
            f.hd = 0;
            f.appSharing = 1;
            f.pixelFormat = VIDEO_PIXEL_I420;
            f.further = 1;
            f.frameRateNum = 20;
            f.frameRateDen = 1;
            f.aspectWidth = 1;
            f.aspectHeight = 1;
        }
        if (!sharingEncoder) {
            // The camera's remote encoder gives way to the sharing encoder; UnshareApplication can
            // create it again when the last local application ends. If CreateEncoder returns null,
            // the next usable sample tries again.
            if (session) CloseEncoder(session->remoteEncoder, session->remoteEncoderClosing);
            sharingEncoder = CreateEncoder(currentCoder);
            if (sharingEncoder) sharingEncoder->Initialize(sharingFormat);
        }
        if (sharingEncoder) sharingEncoder->EncodeSample(data, length, timestamp, duration, sharingFormat);
    }
    else {
        // A picture shorter than its size would be read past its end.
        droppedPictures++;
    }
    AppSharingApp* shared = FindApp(sharedApps, id);
    // The rest is pacing, which needs a timer, so samples of applications that are no longer
    // shared stop here.
    if (!shared || !shared->captureTimer) return;
    int64_t now = clock();
    // A new capture is requested from here only if the last sample or timeout lies at least
    // CAPTURE_MIN_GAP_MS back. Samples that come faster just move the stamp, and the running timer
    // takes care of the next request.
    if (now - shared->recorded >= CAPTURE_MIN_GAP_MS) RequestCapture(shared);
    shared->recorded = now;
}

void VideoIo::UnshareApplication(void* context, int id)
{
    LOG("VideoIo(%p)::UnshareApplication %d isSharing=%d", static_cast<void*>(this), id, (int)sharingCount);
    (void)context;
    AppSharingApp* shared = FindApp(sharedApps, id);
    if (!shared) {
        if (!sharedApps.empty())
            LOG("VideoIo(%p)::UnshareApplication application not found %d", static_cast<void*>(this), id);
        return;
    }
    bool noLocal = config && config->noLocalDevices;
    // Read now because the entry is deleted before the flag is needed for the last time.
    bool remote = shared->remote;
    if (remote) {
        if (noLocal && sharingUser) sharingUser->RemoteSharingStopped(id - VIDEO_REMOTE_APP_BASE);
    }
    else {
        if (imageBuffer) imageBuffer->StopCapture(id);
        // Local entries in sharedApps were given a timer by ShareApplication, so no null test is
        // needed. It is cancelled before the destructor deletes it.
        shared->captureTimer->Cancel();
    }
    delete shared;
    if (noLocal && sharingUser) sharingUser->LocalSharingStopped();
    // Only local applications count: unsharing a remote one while the screen
    // is shared must not end the sharing stream.
    if (remote) return;
    if (sharingCount) sharingCount--;
    // Other local applications are still shared, so the sharing encoder keeps running.
    if (sharingCount) return;
    if (sharingEncoder) CloseEncoder(sharingEncoder, sharingEncoderClosing);
    // Brings back the remote encoder that sharing displaced, but only if one is wanted, none
    // exists and its coder differs from the local one. The format comes from the first started
    // camera, or null if no camera runs.
    if (session && remoteVideoPending && !session->remoteEncoder && session->localCoder != pendingRemoteCoder) {
        WebcamHelper* cam = FirstStarted();
        CreateRemoteEncoder(session->remoteCoder, cam ? cam->started : nullptr);
    }
    // The picture source changes here, and a decoder can only pick up a new stream at a key frame,
    // so one is requested for every channel.
    for (VideoIoChannel* ch = channels.front(); ch; ch = ch->goNext()) {
        FullIntraRequest(ch);
        ch->FullIntraRequest();
    }
}

void VideoIo::UnshareAllApplications(int)
{
    LOG("VideoIo(%p)::UnshareAllApplications (%d) isSharing (%d)", static_cast<void*>(this),
        sharedApps.empty() ? 0 : 1, (int)sharingCount);
    while (AppSharingApp* a = sharedApps.front()) UnshareApplication(nullptr, a->id);
    // The loop normally brings the count to zero. If anything is left, the count is reset and the
    // encoder closed here.
    if (sharingCount) {
        sharingCount = 0;
        if (sharingEncoder) CloseEncoder(sharingEncoder, sharingEncoderClosing);
    }
}
