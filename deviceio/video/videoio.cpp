// The video device I/O: cameras, persisted choices, start, stop and restart,
// and the close of the whole object.
#include "deviceio/video/videoio.h"

#include <cstdlib>
#include <cstring>

#include "runtime/debug.h"
#include "runtime/time_helpers.h"

#define LOG(...) \
    do { \
        if (log) log->Log(LOG_VIDEO, __VA_ARGS__); \
    } while (0)

namespace {

// Turns null into an empty string, for %s in the log and for strcmp in WebcamFailed.
const char* S(const char* s) { return s ? s : ""; }
char* dup_text(const char* s) { return s ? strdup(s) : nullptr; }

// Restarts of a failed camera come after 1, 2 and 3 s; the fourth failure is
// reported.
constexpr int RESTART_STEP_MS = 1000;
constexpr int MAX_RESTARTS = 3;

}  // namespace

// The time source for capture pacing, in milliseconds. As a static pointer it can be replaced,
// which then affects every VideoIo.
int64_t (*VideoIo::clock)() = time_ms_now;

IVideoIo* IVideoIo::Create(IIoMux* iomux, IInstanceLog* log, ClientMediaConfig* config)
{
    return new VideoIo(iomux, log, config);
}

// Makes the entry of a remote camera. It has no webcam object, so it keeps its own copies of the
// id and name, and toReport starts out true.
WebcamHelper::WebcamHelper(const char* id, const char* name, unsigned caps)
    : toReport(true), remote(true), deviceId(dup_text(id)), displayName(dup_text(name)), capabilities(caps)
{
}

// Frees the running stream and the copied texts. The webcam object itself is not deleted here.
WebcamHelper::~WebcamHelper()
{
    delete started;
    free(deviceId);
    free(displayName);
}

// A local camera is asked for its id, a remote one returns the stored copy. That copy lives only
// as long as the entry.
const char* WebcamHelper::Id() const { return webcam ? webcam->GetId() : deviceId; }

// Frees the texts only. The encoders have to be deleted before the session, as ~VideoIo does.
VideoSession::~VideoSession()
{
    free(deviceId);
    free(localChannelId);
    free(remoteChannelId);
}

VideoIo::VideoIo(IIoMux* iomux, IInstanceLog* log, ClientMediaConfig* config)
    : log(log), iomux(iomux), keyFrameTimer(iomux, this), restartTimer(iomux, this), config(config)
{
    LOG("VideoIo(%p)::VideoIo", static_cast<void*>(this));
    renderProvider = new RenderVideoProvider(iomux, this, log);
    // With noLocalDevices the provider stays null, so code that uses it has to test the pointer
    // first.
    if (!config || !config->noLocalDevices) provider = IWebcamProvider::Create(iomux, this, this, log);
    ReadSelectedDevices();
}

VideoIo::~VideoIo()
{
    LOG("VideoIo(%p)::~VideoIo count=%d,%d", static_cast<void*>(this), pending, shutDown ? 1 : 0);
    // A completion that is still posted must not run on a deleted object.
    iomux->CancelSetExec(static_cast<UIoExec*>(this));
    free(lastApp);
    while (ConferenceSample* s = samples.front()) delete s;
    while (WebcamHelper* c = cameras.front()) delete c;
    while (AppSharingApp* a = sharedApps.front()) delete a;
    while (AppSharingApp* a = apps.front()) delete a;
    while (UDeviceIoHelper* h = deviceUsers.front()) delete h;
    while (UAppSharingIoHelper* h = appSharingUsers.front()) delete h;
    selected_devices_clear(&selected);
    // Whatever a caller left open goes with the object.
    if (session) {
        // The session's destructor does not delete its encoders, so they go first, both the active
        // ones and those still closing.
        delete session->localEncoder;
        delete session->remoteEncoder;
        delete session->localEncoderClosing;
        delete session->remoteEncoderClosing;
    }
    delete session;
    delete sharingEncoder;
    delete sharingEncoderClosing;
    delete imageBuffer;
    delete renderProvider;
    delete provider;
    while (VideoIoChannel* c = channels.front()) c->istd::listElement<VideoIoChannel>::remove();
}

void VideoIo::Initialize(UVideoIo* v, UDeviceIo* d, UAppSharingIo* a)
{
    // Any of the three users may be null; they are tested before they are called.
    videoIoUser = v;
    deviceIoUser = d;
    appSharingUser = a;
    LOG("VideoIo(%p)::Initialize %p,%p", static_cast<void*>(this), static_cast<void*>(v), static_cast<void*>(d));
}

IVideoIoChannel* VideoIo::CreateChannel(UMediaIoChannel* user)
{
    return IVideoIoChannel::Create(iomux, this, user, log);
}

// ---- persisted choices ----

void VideoIo::ReadSelectedDevices()
{
    // After the choices are read, those whose camera is already listed are marked available, local
    // and remote alike.
    selected_devices_read(&selected, VIDEO_SELECTED_DEVICES, log, this);
    for (SelectedDeviceIo* e = selected.front(); e; e = e->goNext())
        for (WebcamHelper* c = cameras.front(); c; c = c->goNext())
            if (selected_text_equal(c->Id(), e->device)) e->available = true;
}

void VideoIo::WriteSelectedDevices() { selected_devices_write(&selected, VIDEO_SELECTED_DEVICES, log, this); }

// Tells whether a stored choice counts for this request: its app must be the app of the context or
// the one last passed to GetDeviceIo. With lastApp "a" and a context of app "b", the choices of
// both apps belong. Without a context only lastApp counts, and a choice without an app never
// belongs.
bool VideoIo::Belongs(const SelectedDeviceIo* choice, void* context) const
{
    if (!choice->app) return false;
    const char* app = ContextApp(context);
    if (context && app && !strcmp(choice->app, app)) return true;
    return lastApp && !strcmp(choice->app, lastApp);
}

// ---- cameras ----

WebcamHelper* VideoIo::FindDevice(const char* deviceId)
{
    // Looks through local and remote cameras in list order. A null id matches nothing and ends in
    // the log line and a null result.
    for (WebcamHelper* c = cameras.front(); c; c = c->goNext()) {
        if (c->webcam && deviceId && selected_text_equal(c->webcam->GetId(), deviceId)) return c;
        if (c->remote && deviceId && selected_text_equal(c->deviceId, deviceId)) return c;
    }
    LOG("VideoIo(%p)::FindDevice() Not found deviceId=%s (empty=%u)", static_cast<void*>(this), S(deviceId),
        cameras.empty() ? 1u : 0u);
    return nullptr;
}

// Call it with a real webcam: remote entries hold none, so null could match one of them.
WebcamHelper* VideoIo::FindWebcam(IWebcam* webcam)
{
    for (WebcamHelper* c = cameras.front(); c; c = c->goNext())
        if (c->webcam == webcam) return c;
    return nullptr;
}

WebcamHelper* VideoIo::FirstStarted()
{
    for (WebcamHelper* c = cameras.front(); c; c = c->goNext())
        if (c->started) return c;
    return nullptr;
}

// Reports one camera with its current selected flag, so the flag must be set before the call.
// WebcamQueryResult passes toAdditional as false for remote cameras, which the additional users
// are not told about.
void VideoIo::Announce(WebcamHelper* c, void* context, bool toAdditional)
{
    const char* id = c->Id();
    unsigned caps = c->webcam ? c->webcam->GetFlags() : c->capabilities;
    const char* name = c->webcam ? c->webcam->GetDescription() : c->displayName;
    if (deviceIoUser) deviceIoUser->MediaIoDeviceAdded(this, context, id, VIDEO_DEVICE_TYPE, caps, name, c->selected);
    if (toAdditional)
        for (UDeviceIoHelper* h = deviceUsers.front(); h; h = h->goNext())
            h->user->MediaIoDeviceAdded(this, context, id, VIDEO_DEVICE_TYPE, caps, name, c->selected);
}

void VideoIo::ReportFailed(void* context, const char* id)
{
    if (deviceIoUser) deviceIoUser->MediaIoDeviceFailed(this, context, id);
    for (UDeviceIoHelper* h = deviceUsers.front(); h; h = h->goNext()) h->user->MediaIoDeviceFailed(this, context, id);
}

// Works in two ways. With a context, the known cameras are reported again to the requester.
// Without one, the local cameras are forgotten and the provider is asked afresh, while remote
// cameras stay listed.
void VideoIo::QueryDevices(void* context)
{
    LOG("VideoIo(%p)::QueryDevices provider=%p context=%p webcams=%d deviceIoUser=%p,%d ts=%d",
        static_cast<void*>(this), static_cast<void*>(provider), context, cameras.empty() ? 0 : 1,
        static_cast<void*>(deviceIoUser), deviceUsers.empty() ? 0 : 1, config && config->noLocalDevices ? 1 : 0);
    ReadSelectedDevices();
    if (context) {
        // WebcamQueryResult skips local cameras that were already reported, so the mark is set
        // again for this requester.
        for (WebcamHelper* c = cameras.front(); c; c = c->goNext()) c->toReport = true;
        WebcamQueryResult(context);
        return;
    }
    for (WebcamHelper* c = cameras.front(); c;) {
        // Taken before the delete, which destroys the link to the next entry.
        WebcamHelper* next = c->goNext();
        if (!c->remote) {
            // The restart timer must not be left pointing at a camera that is about to be deleted.
            if (restartWebcam == c) {
                restartWebcam = nullptr;
                restartTimer.Cancel();
            }
            delete c;
        }
        c = next;
    }
    // Without local devices there is no provider to answer, so the result is produced right here
    // from the remote cameras.
    if (provider)
        provider->QueryDevices(nullptr);
    else if (config && config->noLocalDevices)
        WebcamQueryResult(nullptr);
}

// Decides which camera is selected, reports the cameras and then ends the query for the users. The
// stored choices are walked in order: a local camera matching the app's first choice is preferred,
// one matching a later choice is the fallback, and a remote camera can win only if there is no
// preferred one.
void VideoIo::WebcamQueryResult(void* context)
{
    LOG("VideoIo(%p,%p)::WebcamQueryResult ctx=%p webcams=%d", static_cast<void*>(this),
        static_cast<void*>(deviceIoUser), context, cameras.empty() ? 0 : 1);
    WebcamHelper* preferred = nullptr;
    WebcamHelper* fallback = nullptr;
    // Ends up as the position of the choice that matched a local camera, or as the number of
    // choices if none did. Remote cameras are compared with it below.
    unsigned k = 0;
    bool requester = context || lastApp;
    if (!selected.empty() && requester) {
        SelectedDeviceIo* first = nullptr;
        for (SelectedDeviceIo* e = selected.front(); e; e = e->goNext())
            if (Belongs(e, context)) {
                first = e;
                break;
            }
        for (SelectedDeviceIo* e = selected.front(); e; e = e->goNext(), k++) {
            if (!Belongs(e, context)) continue;
            WebcamHelper* hit = nullptr;
            for (WebcamHelper* c = cameras.front(); c; c = c->goNext())
                if (!c->remote && c->webcam && selected_text_equal(c->webcam->GetId(), e->device)) {
                    hit = c;
                    break;
                }
            // The camera of this choice is not connected, so the next choice is tried.
            if (!hit) continue;
            if (e == first)
                preferred = hit;
            else
                fallback = hit;
            LOG("VideoIo(%p)::WebcamAdded native selectedDevice (%s) for (%s) selected=%p,%p",
                static_cast<void*>(this), S(e->device), S(e->app), static_cast<void*>(preferred),
                static_cast<void*>(fallback));
            break;
        }
    }
    // The result is sent even without cameras, so that those who asked are not left waiting. The
    // main user gets it only for a query with a context, the additional users in both cases.
    if (cameras.empty()) {
        if (deviceIoUser && context) deviceIoUser->MediaIoQueryDevicesResult(this, context);
        for (UDeviceIoHelper* h = deviceUsers.front(); h; h = h->goNext())
            h->user->MediaIoQueryDevicesResult(this, context);
    }
    else {
        for (WebcamHelper* c = cameras.front(); c; c = c->goNext()) {
            // The flags are worked out anew for each result. Remote cameras are cleared here as
            // well and may be selected further down.
            c->selected = false;
            if (c->remote) continue;
            if (c == preferred || c == fallback) c->selected = true;
            // A local camera is announced once; a query with a context sets the mark again.
            if (c->toReport) {
                Announce(c, context, true);
                c->toReport = false;
            }
        }
        if (deviceIoUser) {
            if (!preferred && requester) {
                unsigned j = 0;
                WebcamHelper* chosen = nullptr;
                for (SelectedDeviceIo* e = selected.front(); e && !chosen; e = e->goNext(), j++) {
                    if (!Belongs(e, context)) continue;
                    WebcamHelper* r = nullptr;
                    for (WebcamHelper* c = cameras.front(); c; c = c->goNext())
                        if (c->remote && selected_text_equal(c->deviceId, e->device)) {
                            r = c;
                            break;
                        }
                    // A remote camera wins if its choice is the first in the list or stands before
                    // the one that gave the local fallback. With the fallback at position 2, a
                    // remote match at 1 is taken (1 < 2) and one at 3 is not.
                    if (r && (e == selected.front() || j < k)) {
                        r->selected = true;
                        chosen = r;
                    }
                    LOG("VideoIo(%p)::WebcamQueryResult remote selectedDevice (%s) for (%s) selected=%p %d<%d",
                        static_cast<void*>(this), S(e->device), S(e->app), static_cast<void*>(r), j, k);
                }
            }
            // Remote cameras are announced after the choice above, because the selected flag goes
            // out with the announcement.
            for (WebcamHelper* c = cameras.front(); c; c = c->goNext())
                if (c->remote) Announce(c, context, false);
        }
        if (deviceIoUser && context) deviceIoUser->MediaIoQueryDevicesResult(this, context);
        for (UDeviceIoHelper* h = deviceUsers.front(); h; h = h->goNext())
            h->user->MediaIoQueryDevicesResult(this, context);
        // Availability is worked out again from the cameras now listed. GetDeviceIo relies on it.
        for (SelectedDeviceIo* e = selected.front(); e; e = e->goNext()) {
            e->available = false;
            for (WebcamHelper* c = cameras.front(); c; c = c->goNext())
                if (selected_text_equal(c->Id(), e->device)) e->available = true;
        }
        // The selected camera went away earlier, so a replacement is looked for among the
        // available choices of lastApp. A query with a context just clears the flag. If the camera
        // list is empty, this part is not reached and the flag waits for a later result.
        if (selectedRemoved) {
            if (!context && deviceIoUser) {
                for (SelectedDeviceIo* e = selected.front(); e; e = e->goNext()) {
                    if (!e->available || !e->app || !lastApp || strcmp(e->app, lastApp)) continue;
                    WebcamHelper* c = FindDevice(e->device);
                    if (!c) continue;
                    LOG("VideoIo(%p)::WebcamLost selected new selected device after removal (%s)",
                        static_cast<void*>(this), S(e->device));
                    // The camera was already announced as not selected. It is reported as removed
                    // and then added again, since the selected flag travels only with the added
                    // message.
                    deviceIoUser->MediaIoDeviceRemoved(this, nullptr, c->Id());
                    c->selected = true;
                    Announce(c, nullptr, false);
                    break;
                }
            }
            selectedRemoved = false;
        }
    }
    if (selectUser) selectUser->VideoDeviceList();
}

// Makes a camera the user's choice for an app. For an id that is not listed it stops after
// selected_devices_select: no flag changes, selectUser is not told and nothing is written.
void VideoIo::SelectDevice(const char* app, const char* deviceId)
{
    LOG("VideoIo(%p)::SelectDevice app=%s deviceId=%s", static_cast<void*>(this), S(app), S(deviceId));
    bool wasHook = false;
    SelectedDeviceIo* choice = selected_devices_select(&selected, app, deviceId, &wasHook, log, this);
    WebcamHelper* cam = FindDevice(deviceId);
    if (!cam) return;
    // All flags are cleared first, so that one camera at most is selected afterwards.
    for (WebcamHelper* c = cameras.front(); c; c = c->goNext()) c->selected = false;
    if (choice) choice->available = true;
    if (selectUser) selectUser->SelectVideoDevice(app, deviceId);
    WriteSelectedDevices();
    cam->selected = true;
}

// Passes the change on to selectUser if the camera is listed. Neither the stored choices nor the
// selected flags change here.
void VideoIo::ChangeDevice(const char* app, const char* deviceId)
{
    LOG("VideoIo(%p)::ChangeDevice app=%s deviceId=%s", static_cast<void*>(this), S(app), S(deviceId));
    if (FindDevice(deviceId) && selectUser) selectUser->ChangeVideoDevice(app, deviceId);
}

// Returns the id of the camera to use for an app, or null if there is none. It also remembers the
// app as lastApp, which later decides in Belongs whose choices count. The returned text belongs to
// the camera entry or its webcam, not to the caller.
const char* VideoIo::GetDeviceIo(const char* app)
{
    LOG("VideoIo(%p)::GetDeviceIo app=%s", static_cast<void*>(this), S(app));
    free(lastApp);
    lastApp = dup_text(app);
    for (SelectedDeviceIo* e = selected.front(); e; e = e->goNext()) {
        if (!e->available || !selected_text_equal(e->app, app)) continue;
        // Only the app's first available choice counts.
        if (WebcamHelper* c = FindDevice(e->device)) return c->Id();
        break;
    }
    // Without a usable choice the first local camera that has an id is taken. Remote cameras are
    // not used as a fallback.
    for (WebcamHelper* c = cameras.front(); c; c = c->goNext())
        if (!c->remote && c->webcam && c->webcam->GetId()) {
            LOG("VideoIo(%p)::GetDeviceIo Fallback to another video device: %s", static_cast<void*>(this),
                S(c->webcam->GetDescription()));
            return c->webcam->GetId();
        }
    return nullptr;
}

// Only puts the camera in the list, once per webcam object. The users hear of it from
// WebcamQueryResult.
void VideoIo::WebcamAdded(IWebcam* webcam, void* context)
{
    LOG("VideoIo(%p,%p)::WebcamAdded %p ctx=%p webcams=%d", static_cast<void*>(this),
        static_cast<void*>(deviceIoUser), static_cast<void*>(webcam), context, cameras.empty() ? 0 : 1);
    if (!FindWebcam(webcam)) cameras.push_back(new WebcamHelper(webcam));
}

// Removes a local camera that was unplugged or otherwise lost. The users are told first, then the
// choices and the restart timer are cleared of it, and the entry with its running stream is
// deleted last.
void VideoIo::WebcamLost(IWebcam* webcam, void* context)
{
    LOG("VideoIo(%p,%p)::WebcamLost %p ctx=%p webcams=%d", static_cast<void*>(this),
        static_cast<void*>(deviceIoUser), static_cast<void*>(webcam), context, cameras.empty() ? 0 : 1);
    WebcamHelper* c = FindWebcam(webcam);
    if (!c) return;
    const char* id = webcam->GetId();
    if (deviceIoUser) deviceIoUser->MediaIoDeviceRemoved(this, context, id);
    for (UDeviceIoHelper* h = deviceUsers.front(); h; h = h->goNext()) {
        h->user->MediaIoDeviceRemoved(this, context, id);
        // The additional users get a finished query along with the removal, while the main user
        // gets the removal alone.
        h->user->MediaIoQueryDevicesResult(this, context);
    }
    for (SelectedDeviceIo* e = selected.front(); e; e = e->goNext())
        if (selected_text_equal(e->device, id)) e->available = false;
    if (c->selected) {
        LOG("VideoIo(%p)::WebcamLost selected device was removed (%s)", static_cast<void*>(this), S(id));
        // The next WebcamQueryResult without a context looks for a replacement.
        selectedRemoved = true;
    }
    if (restartWebcam == c) {
        restartWebcam = nullptr;
        restartTimer.Cancel();
    }
    delete c;
}

// Tries to restart a running camera before the failure is reported. That needs a session and a
// started stream; in other cases the users are told at once.
void VideoIo::WebcamFailed(IWebcam* webcam, void* context)
{
    LOG("VideoIo(%p,%p)::WebcamFailed %p ctx=%p webcams=%d", static_cast<void*>(this),
        static_cast<void*>(deviceIoUser), static_cast<void*>(webcam), context, cameras.empty() ? 0 : 1);
    WebcamHelper* c = FindWebcam(webcam);
    const char* id = webcam->GetId();
    if (c && session) {
        if (c->started && c->failures < MAX_RESTARTS) {
            delete c->started;
            c->started = nullptr;
            // Counted before the delay is computed, so the waits are 1000, 2000 and 3000 ms. A
            // restart that works does not reset the count; StartVideoDevice and StopDevice do.
            c->failures++;
            restartWebcam = c;
            restartTimer.Start((unsigned)(RESTART_STEP_MS * c->failures));
            return;
        }
        // The camera is given up, so the session must no longer name it as its device.
        if (session->deviceId && !strcmp(session->deviceId, S(id))) {
            LOG("VideoIo(%p)::WebcamFailed clean webcam (%s)", static_cast<void*>(this), S(id));
            free(session->deviceId);
            session->deviceId = nullptr;
        }
    }
    if (c) {
        // The entry stays in the list without a stream, so StartVideoDevice can start the camera
        // again.
        delete c->started;
        c->started = nullptr;
    }
    ReportFailed(context, id);
}

// Drops the entry and a restart that waits for it. Unlike WebcamLost, it tells no user.
void VideoIo::WebcamClosed(IWebcam* webcam)
{
    LOG("VideoIo(%p,%p)::WebcamClosed %p", static_cast<void*>(this), static_cast<void*>(deviceIoUser),
        static_cast<void*>(webcam));
    if (WebcamHelper* c = FindWebcam(webcam)) {
        if (restartWebcam == c) {
            restartWebcam = nullptr;
            restartTimer.Cancel();
        }
        delete c;
    }
}

// Lists a camera of a remote client; it is announced with the next WebcamQueryResult. An id that
// is already listed, or a null one, adds nothing.
void VideoIo::RemoteMediaIoDeviceAdded(const char* deviceId, int, unsigned capabilities, const char* displayName)
{
    for (WebcamHelper* c = cameras.front(); c; c = c->goNext())
        if (c->remote && selected_text_equal(c->deviceId, deviceId)) {
            LOG("VideoIo(%p)::RemoteMediaIoDeviceAdded deviceId=%s already available", static_cast<void*>(this),
                S(deviceId));
            return;
        }
    LOG("VideoIo(%p)::RemoteMediaIoDeviceAdded deviceId=%s deviceIoUser=%p", static_cast<void*>(this), S(deviceId),
        static_cast<void*>(deviceIoUser));
    if (!deviceId) return;
    cameras.push_back(new WebcamHelper(deviceId, displayName, capabilities));
}

// Removes the first remote camera with this id. Only the main user is told, matching Announce,
// which keeps remote cameras from the additional users.
void VideoIo::RemoteMediaIoDeviceRemoved(const char* deviceId)
{
    LOG("VideoIo(%p)::RemoteMediaIoDeviceRemoved deviceId=%s user=%p", static_cast<void*>(this), S(deviceId),
        static_cast<void*>(deviceIoUser));
    for (WebcamHelper* c = cameras.front(); c; c = c->goNext()) {
        if (!c->remote || !selected_text_equal(c->deviceId, deviceId)) continue;
        if (deviceIoUser) deviceIoUser->MediaIoDeviceRemoved(this, nullptr, c->deviceId);
        for (SelectedDeviceIo* e = selected.front(); e; e = e->goNext())
            if (selected_text_equal(e->device, deviceId)) {
                // Stops at the first choice for this camera. WebcamQueryResult works out the flags
                // of all choices again when cameras are listed.
                e->available = false;
                break;
            }
        if (c->selected) {
            LOG("VideoIo(%p)::RemoteMediaIoDeviceRemoved selected device was removed (%s)",
                static_cast<void*>(this), S(deviceId));
            selectedRemoved = true;
        }
        delete c;
        return;
    }
}

// Only passes the failure on. The camera stays listed and there is no restart as for local ones.
void VideoIo::RemoteMediaIoDeviceFailed(const char* deviceId)
{
    LOG("VideoIo(%p)::RemoteMediaIoDeviceFailed deviceId=%s", static_cast<void*>(this), S(deviceId));
    for (WebcamHelper* c = cameras.front(); c; c = c->goNext())
        if (c->remote && selected_text_equal(c->deviceId, deviceId)) {
            if (deviceIoUser) deviceIoUser->MediaIoDeviceFailed(this, nullptr, c->deviceId);
            return;
        }
}

// Forgets all remote cameras and leaves the local ones. Each removal is reported before the entry
// and its id text are deleted, and selectUser hears only of a camera that was selected.
void VideoIo::CleanRemoteDevices(int)
{
    LOG("VideoIo(%p)::CleanRemoteDevices", static_cast<void*>(this));
    for (WebcamHelper* c = cameras.front(); c;) {
        WebcamHelper* next = c->goNext();
        if (c->remote) {
            if (deviceIoUser) deviceIoUser->MediaIoDeviceRemoved(this, nullptr, c->deviceId);
            for (SelectedDeviceIo* e = selected.front(); e; e = e->goNext())
                if (selected_text_equal(e->device, c->deviceId)) {
                    e->available = false;
                    break;
                }
            if (c->selected) {
                LOG("VideoIo(%p)::CleanRemoteDevices selected device was removed (%s)", static_cast<void*>(this),
                    S(c->deviceId));
                selectedRemoved = true;
                if (selectUser) selectUser->VideoDeviceRemoved(c->deviceId);
            }
            delete c;
        }
        c = next;
    }
}

// A user is registered once however often it is added, so a single removal is enough.
void VideoIo::AddDeviceIoUser(UDeviceIo* user)
{
    for (UDeviceIoHelper* h = deviceUsers.front(); h; h = h->goNext())
        if (h->user == user) return;
    deviceUsers.push_back(new UDeviceIoHelper(user));
}

void VideoIo::RemoveDeviceIoUser(UDeviceIo* user)
{
    for (UDeviceIoHelper* h = deviceUsers.front(); h; h = h->goNext())
        if (h->user == user) {
            delete h;
            // The loop must not go on from the deleted entry. It breaks instead of returning so
            // that the shutdown test below still runs.
            break;
        }
    // A close that waits for the last additional user goes on now.
    if (shutDown && deviceUsers.empty()) TryClose();
}

void VideoIo::AddAppSharingIoUser(UAppSharingIo* user)
{
    for (UAppSharingIoHelper* h = appSharingUsers.front(); h; h = h->goNext())
        if (h->user == user) return;
    appSharingUsers.push_back(new UAppSharingIoHelper(user));
}

void VideoIo::RemoveAppSharingIoUser(UAppSharingIo* user)
{
    for (UAppSharingIoHelper* h = appSharingUsers.front(); h; h = h->goNext())
        if (h->user == user) {
            delete h;
            return;
        }
}

// ---- start and stop ----

const char* VideoIo::StartVideoDevice(void* requester, void* context, const char* deviceId, int width, int height,
                                      int mode)
{
    // Returns the camera's id on success. Null means no cameras, an unknown or remote id, a camera
    // that already runs or a failed start. Only the failed start is also reported through
    // ReportFailed.
    LOG("VideoIo(%p)::StartVideoDevice(%d) %s deviceMode=%d context=%p videoSession=%p (%s)",
        static_cast<void*>(this), cameras.empty() ? 1 : 0, S(deviceId), mode, requester,
        static_cast<void*>(session), session && session->deviceId ? session->deviceId : "-");
    if (cameras.empty()) {
        LOG("VideoIo(%p)::StartDevice no devices available!", static_cast<void*>(this));
        return nullptr;
    }
    WebcamHelper* cam = nullptr;
    for (WebcamHelper* c = cameras.front(); c && deviceId; c = c->goNext())
        if (!c->remote && c->webcam && selected_text_equal(c->webcam->GetId(), deviceId)) {
            cam = c;
            break;
        }
    if (!cam) {
        LOG("VideoIo(%p)::StartDevice device is null, not found or already started (%s)", static_cast<void*>(this),
            S(deviceId));
        LOG("VideoIo(%p)::StartDevice no devices available!", static_cast<void*>(this));
        return nullptr;
    }
    // An explicit start replaces a restart that is still waiting. There is one restart timer for
    // all cameras, so this holds even if the restart was for another camera.
    restartTimer.Cancel();
    restartWebcam = nullptr;
    if (cam->started) {
        LOG("VideoIo(%p)::StartVideoDevice webcam already started", static_cast<void*>(this));
        return nullptr;
    }
    cam->started = cam->webcam->Start(width, height, config && config->hdVideo);
    if (!cam->started) {
        ReportFailed(context, deviceId);
        return nullptr;
    }
    // Size and mode are kept with the camera; TimerOnTimeout uses the size again for a restart.
    cam->requester = requester;
    cam->mode = mode;
    cam->width = width;
    cam->height = height;
    cam->failures = 0;
    CameraStarted(cam, mode);
    // The id text of the webcam itself, so it does not depend on how long the caller keeps its own
    // string.
    return cam->webcam->GetId();
}

// Stops one local camera and resets what StartVideoDevice stored, including the restart count. An
// unknown, null or remote id stops nothing.
void VideoIo::StopDevice(void* context, const char* deviceId)
{
    LOG("VideoIo(%p)::StopDevice(%d) (%s) context=%p", static_cast<void*>(this), cameras.empty() ? 1 : 0,
        S(deviceId), context);
    if (!deviceId) return;
    for (WebcamHelper* c = cameras.front(); c; c = c->goNext()) {
        LOG("VideoIo(%p)::StopDevice(%d) (%s) webcam-context=%p", static_cast<void*>(this), cameras.empty() ? 1 : 0,
            S(c->Id()), c->requester);
        if (c->remote || !c->webcam || !selected_text_equal(c->webcam->GetId(), deviceId)) continue;
        // Otherwise the waiting restart would switch the camera on again after the stop.
        restartTimer.Cancel();
        restartWebcam = nullptr;
        c->webcam->Stop();
        delete c->started;
        c->started = nullptr;
        c->failures = 0;
        c->requester = nullptr;
        c->mode = 0;
        if (renderStream) {
            renderStream->Close();
            // The stream is still closing, so it is kept here and deleted in
            // RenderVideoStreamCloseResult.
            renderStreamClosing = renderStream;
            renderStream = nullptr;
        }
        return;
    }
}

// Serves all timers of this object and tells them apart by address: the camera restart, the
// repeated key frame and one capture timer for each shared local application.
void VideoIo::TimerOnTimeout(ITimer* timer)
{
    LOG("VideoIo(%p)::TimerOnTimeout %p", static_cast<void*>(this), static_cast<void*>(session));
    if (timer == &restartTimer) {
        WebcamHelper* c = restartWebcam;
        restartWebcam = nullptr;
        bool listed = false;
        // The pointer is only compared with the listed entries until it is found, so an entry that
        // no longer exists is never dereferenced.
        for (WebcamHelper* x = cameras.front(); x; x = x->goNext())
            if (x == c) listed = true;
        if (!c || !listed) {
            LOG("VideoIo(%p)::TimerOnTimeout webcam was removed! restartWebcam=%p", static_cast<void*>(this),
                static_cast<void*>(c));
            return;
        }
        delete c->started;
        // Uses the size from StartVideoDevice. If the start fails, the stream is null and the
        // failure is reported; no further restart is planned.
        c->started = c->webcam->Start(c->width, c->height, config && config->hdVideo);
        if (!c->started) ReportFailed((void*)(uintptr_t)c->webcam->GetContext(), c->webcam->GetId());
        return;
    }
    if (timer == &keyFrameTimer) {
        // Without a session the timer is not armed again, so the repetition ends here.
        if (!session) return;
        if (session->localEncoder) session->localEncoder->FullIntraRequest();
        if (session->remoteEncoder) session->remoteEncoder->FullIntraRequest();
        // With no encoder to ask, the request goes straight to the running cameras.
        if (!session->localEncoder && !session->remoteEncoder)
            for (WebcamHelper* c = cameras.front(); c; c = c->goNext())
                if (c->started && c->webcam) c->webcam->FullIntraRequest();
        keyFrameTimer.Start(KEY_FRAME_REPEAT_MS);
        return;
    }
    for (AppSharingApp* a = sharedApps.front(); a; a = a->goNext())
        if (a->captureTimer == timer) {
            CaptureTimeout(a);
            return;
        }
}

// ---- close ----

void VideoIo::Close()
{
    // Starts the close of the parts, which finish in their own time. Their callbacks delete them
    // and call TryClose, and the one that finds nothing left completes the whole close.
    LOG("VideoIo(%p)::Close imageBuffer=%p ioChannels:%d", static_cast<void*>(this),
        static_cast<void*>(imageBuffer), channels.empty() ? 0 : 1);
    // Set before anything is closed, because TryClose does nothing without it and a part may
    // answer while its Close is still running.
    shutDown = true;
    WriteSelectedDevices();
    keyFrameTimer.Cancel();
    if (provider) provider->Close();
    if (renderProvider) renderProvider->Close();
    if (renderStream) {
        renderStream->Close();
        renderStreamClosing = renderStream;
        renderStream = nullptr;
    }
    if (session) {
        CloseEncoder(session->localEncoder, session->localEncoderClosing);
        CloseEncoder(session->remoteEncoder, session->remoteEncoderClosing);
    }
    if (imageBuffer) {
        // The source is unsubscribed before its buffer closes, and the config flag that
        // SubscribeApplications set is taken back.
        if (subscribed) imageBuffer->Unsubscribe();
        subscribed = false;
        if (config) config->applicationsSubscribed = false;
        imageBuffer->CloseImageBuffer();
    }
    restartTimer.Cancel();
    restartWebcam = nullptr;
    // Needed when nothing was open: no callback would come to complete the close.
    TryClose();
}

// Moves an encoder from its active slot to its closing slot and starts its close. Both are
// references, so the caller's pointer becomes null. A null encoder is ignored, so callers need not
// test for it.
void VideoIo::CloseEncoder(IMediaEncoder*& encoder, IMediaEncoder*& closing)
{
    if (!encoder) return;
    IMediaEncoder* e = encoder;
    encoder = nullptr;
    closing = e;
    encoderCloses++;
    // Called last, so that an answer from inside Close already finds the encoder in the closing
    // slot and counted.
    e->Close();
}

void VideoIo::WebcamProviderCloseResult()
{
    LOG("VideoIo(%p)::WebcamProviderCloseResult webcams=%d", static_cast<void*>(this), cameras.empty() ? 0 : 1);
    delete provider;
    provider = nullptr;
    TryClose();
}

void VideoIo::RenderVideoProviderCloseResult(IRenderVideoProvider*)
{
    LOG("VideoIo(%p)::RenderVideoProviderCloseResult", static_cast<void*>(this));
    delete renderProvider;
    renderProvider = nullptr;
    TryClose();
}

void VideoIo::RenderVideoStreamCloseResult(IRenderVideoStream* stream)
{
    LOG("VideoIo(%p)::RenderVideoStreamCloseResult %p,%p,%p shutDown=%d", static_cast<void*>(this),
        static_cast<void*>(stream), static_cast<void*>(renderStream), static_cast<void*>(renderStreamClosing),
        shutDown ? 1 : 0);
    // Only the stream that is known to be closing is deleted; any other is left alone.
    if (stream == renderStreamClosing) {
        delete stream;
        renderStreamClosing = nullptr;
    }
    if (shutDown) TryClose();
}

void VideoIo::CloseComplete()
{
    Debug::Instance()->printf("VideoIo(%p)::CloseComplete imageBuffer=%p", static_cast<void*>(this),
                              static_cast<void*>(imageBuffer));
    // The image buffer may be deleted only now that its close has finished; TryClose waits for the
    // pointer to become null.
    delete imageBuffer;
    imageBuffer = nullptr;
    TryClose();
}

// Completes the close once nothing is left to wait for. It may be called at any time and as often
// as wanted: it returns while something is still open, and the callback of that part calls it
// again.
void VideoIo::TryClose()
{
    if (!shutDown) return;
    Debug::Instance()->printf("VideoIo(%p)::TryClose session=%p imageBuffer=%p channels:%d providers:%p,%p "
                              "encoders:%p,%p",
                              static_cast<void*>(this), static_cast<void*>(session), static_cast<void*>(imageBuffer),
                              channels.empty() ? 0 : 1, static_cast<void*>(provider),
                              static_cast<void*>(renderProvider), static_cast<void*>(sharingEncoder),
                              static_cast<void*>(sharingEncoderClosing));
    // Channels are not closed from here; the close waits until the last one has left the list.
    if (!channels.empty()) return;
    if (session && (session->localEncoder || session->remoteEncoder || session->localEncoderClosing ||
                    session->remoteEncoderClosing))
        return;
    // The count is tested as well as the slots, because a closing slot can hold only one encoder
    // while several may be closing.
    if (sharingEncoder || sharingEncoderClosing || provider || renderProvider || imageBuffer || renderStreamClosing ||
        encoderCloses > 0)
        return;
    // One completion is posted at a time, however many parts finish before the loop gets to it.
    if (iomuxPosted) return;
    // Additional device users still registered: the last removal comes back
    // here, so the loop stays idle meanwhile.
    if (!deviceUsers.empty()) return;
    iomuxPosted = true;
    pending++;
    // Posted and not called directly, so the user does not get the completion from inside its own
    // Close call or from the callback of a part.
    iomux->SetExec(static_cast<UIoExec*>(this), nullptr);
}

void VideoIo::IoExec(void*)
{
    LOG("VideoIo(%p)::IoExec imageBuffer=%p execCnt=%d shutDown=%d remoteUsers=%d", static_cast<void*>(this),
        static_cast<void*>(imageBuffer), pending, shutDown ? 1 : 0, deviceUsers.empty() ? 0 : 1);
    // Taken back before the tests, so that a later TryClose can post again if this run does not
    // complete the close.
    pending--;
    iomuxPosted = false;
    if (!shutDown || pending > 0) return;
    // Checked again because a user can register between the posting and this run.
    if (!deviceUsers.empty()) return;   // RemoveDeviceIoUser finishes
    // The last statement: nothing of this object is touched after the callback, so the user can
    // delete it there.
    if (videoIoUser) videoIoUser->CloseVideoIoComplete();
}
