// ios_main's side of the client core's platform interface: shell calls and
// forms properties, the certificate file and profile, the log files, the
// screen-capture receiver and the demonstration screens of a car display.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdint.h>

#include <string>

#include "client/certificate_profile.h"
#include "bridge/ios_main.h"
#include "bridge/platform/ios_shell_hooks.h"
#include "runtime/debug.h"

using namespace cp;

namespace {

// Ends up in the agent string that WebserverStarted hands to the shell.
const char* const BUILD = "1611009";
// Bit 34 lies above the low 32 bits, so the constant needs the ULL suffix and the flags must stay
// uint64 along the whole path; narrowed to 32 bits, the test in LogFlagsChanged would always be
// false.
constexpr uint64 LOG_BROWSER_FLAG = 1ULL << 34;

const char* const PEM_BEGIN = "-----BEGIN CERTIFICATE-----";
const char* const PEM_END = "-----END CERTIFICATE-----";


// The car display's demonstration image (a PNG).
const uint8_t CAR_IMAGE[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
    0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x68, 0xf8, 0xff, 0x1f, 0x00, 0x04, 0x82, 0x02, 0x7f,
    0xe7, 0xd8, 0x5a, 0x6c, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Finds needle in the first length bytes of text.
const char* find(const char* text, size_t length, const char* needle)
{
    // The text is bounded by length and needs no terminating zero; only needle must be a C string.
    size_t n = strlen(needle);
    // Written as i + n <= length rather than i <= length - n because the sizes are unsigned: with
    // 10 bytes of text and the 27 characters of PEM_BEGIN the difference would wrap to a huge
    // number, while this form just skips the loop.
    for (size_t i = 0; i + n <= length; i++)
        if (memcmp(text + i, needle, n) == 0) return text + i;
    // Null means not found, which certificates_only uses to end its loop.
    return nullptr;
}

// The certificate blocks of a PEM text (a private key beside them is left out).
std::string certificates_only(const char* text, size_t length)
{
    // Copies each stretch from a BEGIN line to the next END line and drops what stands before,
    // between and after. A text of key, certificate A, a remark, certificate B gives A, newline,
    // B, newline. Without any certificate the result is empty.
    std::string out;
    const char* at = text;
    const char* end = text + length;
    while (const char* b = find(at, size_t(end - at), PEM_BEGIN)) {
        // The search for the end starts at the BEGIN just found, so an END marker left over in
        // front of it cannot pair with it.
        const char* e = find(b, size_t(end - b), PEM_END);
        // A block that is cut off before its END marker is left out, and the blocks copied so far
        // are kept.
        if (!e) break;
        // Moves past the marker so that it is part of the copy; the next search then starts behind
        // this block, which also guarantees that the loop advances.
        e += strlen(PEM_END);
        out.append(b, e);
        out += '\n';
        at = e;
    }
    return out;
}

// Owns its buttons and their images: deleting the template deletes both. Each button must
// therefore be allocated with new and have an image of its own, since one shared by two buttons
// would be deleted twice.
class MyCPGridTemplate : public CPGridTemplate {
public:
    MyCPGridTemplate(const char* title, CPGridButton* const* buttons, unsigned count)
        : CPGridTemplate(title, buttons, count)
    {
    }
    ~MyCPGridTemplate() override
    {
        for (uint32_t i = 0; i < gridButtonCount; i++) {
            // The image pointer is read before its button goes, because the button is the only
            // place here that holds it. The derived destructor runs before the base's, so
            // gridButtons is still usable.
            CPImageSet* image = gridButtons[i]->image;
            delete gridButtons[i];
            delete image;
        }
    }
};

// Owns the whole tree below it, sections and items, all of which must come from new and belong to
// one list only.
class MyCPListTemplate : public CPListTemplate {
public:
    MyCPListTemplate(const char* title, CPListSection* const* sections, unsigned count)
        : CPListTemplate(title, sections, count)
    {
    }
    ~MyCPListTemplate() override
    {
        for (uint32_t i = 0; i < sectionCount; i++) {
            // The items go before their section, as the section holds the pointers to them.
            for (uint32_t k = 0; k < sections[i]->itemCount; k++) delete sections[i]->items[k];
            delete sections[i];
        }
    }
};

// Owns its actions. The action handed to AlertActionPressed is one of them, so it is gone once the
// alert has been deleted there.
class MyCPAlertTemplate : public CPAlertTemplate {
public:
    MyCPAlertTemplate(const char* const* titles, unsigned titleCount, CPAlertAction* const* actions,
                      unsigned actionCount)
        : CPAlertTemplate(titles, titleCount, actions, actionCount)
    {
    }
    ~MyCPAlertTemplate() override
    {
        for (uint32_t i = 0; i < actionCount; i++) delete actions[i];
    }
};

}  // namespace

void ios_main::Property(const char* name, const char* value)
{
    // The common way out for requests that are just a name and a text: they enter the ring towards
    // the shell as a forms property. Requests with several arguments have forms_ functions of
    // their own on the same queue.
    forms_set_forms_property(queue, name, value);
}

void ios_main::DialVerdict(const std::string& ticket, const std::string& why)
{
    // One property carries both values, split at the first newline: ticket "7" with the reason
    // "busy" is sent as "7", newline, "busy", and a dial that was made as "7" alone. The ticket
    // must therefore contain no newline. The temporary string lives until the call returns.
    Property("PHONE/DIAL-VERDICT", (why.empty() ? ticket : ticket + "\n" + why).c_str());
}

void ios_main::LogFlagsChanged(DebugLogFlags* registry, const char*, const char*, uint64 flags, bool, UDebugLogFlags*)
{
    Flag("CPU/LOG-BROWSER", (flags & LOG_BROWSER_FLAG) != 0);
    // Unlike the browser flag, which comes from the flags of this call, this one asks the registry
    // whether any log is on at all; without a registry it reports off.
    Flag("CPU/SAVE-LOG", registry && registry->AnyLogEnabled());
}

void ios_main::SetCertificate(const char* certificate)
{
    Property("FORMS/CERTIFICATE", certificate);
}

void ios_main::WebserverStarted(const char* start, const char* webserver, const char* certFix)
{
    char agent[64];
    // With the present build number the text ends in "1611009 (iOS)" and stays far below 64
    // characters; snprintf would cut a longer one instead of overrunning the buffer.
    snprintf(agent, sizeof(agent), "Ordalis/%s %s", BUILD, "(iOS)");
    forms_webserver_started(queue, start, agent, webserver, certFix);
}

void ios_main::SetLanguage(int column)
{
    forms_change_language(queue, column);
}

void ios_main::RasRegistrationCheckConfirm()
{
    Property("PHONE/RAS-REGISTRATION-CHECK-CONFIRM", "");
}

void ios_main::DisablePowerSaving(bool on)
{
    Flag("FORMS/DISABLE-POWER-SAVING", on);
}

void ios_main::SetFocus(const char* app, const char* title)
{
    forms_set_focus(queue, app, title);
}

void ios_main::AppWindowOpened(const char* app, const char* title)
{
    forms_app_window_opened(queue, app, title);
}

void ios_main::SetResize(const char* app, int width, int height)
{
    forms_set_resize(queue, app, width, height);
}

void ios_main::SetOffline(unsigned value)
{
    forms_set_offline(queue, int(value));
}

void ios_main::SetAutostart(bool on)
{
    forms_set_autostart(queue, on);
}

void ios_main::SetDesktopNotifications(bool on)
{
    forms_set_desktop_notifications(queue, on);
}

void ios_main::SetHotkey(int kind, const char* key)
{
    forms_set_hotkey(queue, kind, key);
}

void ios_main::StartExternalApp(const char* path, const char* parameter)
{
    forms_start_external_app(queue, path, parameter);
}

void ios_main::SetDocking(int value)
{
    forms_set_docking(queue, value);
}

void ios_main::ActiveUserRegState(bool on)
{
    Flag("PHONE/ACTIVE-USER-REGSTATE", on);
}

void ios_main::DialDirectGsm(const char* number)
{
    Property("FORMS/DIAL-DIRECT-GSM", number);
}

void ios_main::ShowIfLocked(const char* value, bool show)
{
    // The flag chooses the property's name, not its value: the same value is sent under one name
    // to show and under the other to hide.
    Property(show ? "FORMS/SHOW-IF-LOCKED" : "FORMS/HIDE-IF-LOCKED", value);
}

void ios_main::ShowUnlock()
{
    Property("FORMS/SHOW-UNLOCK", "1");
}

void ios_main::AddLocalNotification(const char* reference, int type, const char* title, const char* text,
                                    const char* smallIcon, const char* largeIcon, const char* sound,
                                    const char* buttonTitle, const char* acceptTitle, const char* rejectTitle,
                                    const char* link)
{
    forms_add_local_notification(queue, reference, type, title, text, smallIcon, largeIcon, sound, buttonTitle,
                                 acceptTitle, rejectTitle, link);
}

void ios_main::RemoveLocalNotification(const char* reference)
{
    forms_remove_local_notification(queue, reference);
}

void ios_main::SoftwareUpdate()
{
    Property("FORMS/SOFTWARE-UPDATE", "");
}

void ios_main::SetBadgeCount(const char* reference, unsigned count, const char* text)
{
    forms_set_badge_count(queue, reference, int(count), text);
}

void ios_main::SetPushPassword(const char* text)
{
    Property("FORMS/PUSH-PASSWORD", text);
}

// The state is not passed on to the shell.
void ios_main::PushNotificationsState(int) {}

void ios_main::DetectWebcams(void* context)
{
    // The cast chooses the const char* overload, the one that posts to the shell. Passing the
    // void* on unchanged would select this same method again and recurse without end.
    DetectWebcams(static_cast<const char*>(context));
}

void ios_main::StartWebcam(const char* cameraId, void* context, int width, int height, bool hdVideo)
{
    // As in DetectWebcams, the cast of context is what leads to the other overload.
    StartWebcam(cameraId, static_cast<const char*>(context), width, height, hdVideo);
}

void ios_main::VideoTranscode(void* transcoder, uint64 timestamp, unsigned duration, int sequenceDiff,
                              const uint8* frame, size_t length, int width, int height, int stride, unsigned flags,
                              int sourceCode, int targetCode)
{
    // The shell's frame length is an int: a larger frame cannot be sent.
    if (length > size_t(INT32_MAX)) {
        // Dropping happens before any narrowing: 2147483647 bytes still pass, one more does not.
        // The caller gets no result, so the log line is the only trace of the lost frame.
        debug->printf("VideoTranscode frame of %zu bytes dropped", length);
        return;
    }
    // The transcoder pointer is not an address here but carries device I/O's integer id, hence the
    // way through intptr_t. The int as first argument also selects the other overload. The
    // timestamp keeps its low 32 bits only, so 4294967297 arrives as 1.
    VideoTranscode(int(reinterpret_cast<intptr_t>(transcoder)), int(timestamp), int(duration), sequenceDiff, frame,
                   int(length), width, height, stride, int(flags), sourceCode, targetCode);
}

void ios_main::DetectWebcams(const char* context)
{
    forms_detect_webcams(queue, context);
}

void ios_main::StartWebcam(const char* cameraId, const char* context, int width, int height, bool hdVideo)
{
    forms_start_webcam(queue, cameraId, context, width, height, hdVideo);
}

void ios_main::StopWebcam(const char* cameraId)
{
    forms_stop_webcam(queue, cameraId);
}

void ios_main::WebcamFullIntraRequest(const char* cameraId)
{
    forms_webcam_full_intra_request(queue, cameraId);
}

void ios_main::VideoTranscode(int id, int timestamp, int duration, int sequenceDiff, const uint8_t* frame, int length,
                              int width, int height, int stride, int flags, int sourceCode, int targetCode)
{
    forms_video_transcode(queue, id, timestamp, duration, sequenceDiff, frame, length, width, height, stride, flags,
                          sourceCode, targetCode);
}

void ios_main::VideoStart()
{
    // Called directly and not posted to the queue, so it is not ordered with the forms_ requests
    // sent before it.
    ios_shell_video_start();
}

void ios_main::VideoEnd()
{
    ios_shell_video_end();
}

void ios_main::KeyboardEvent(int key, bool down)
{
    forms_keyboard_event(queue, key, down);
}

void ios_main::MouseEvent(int x, int y, bool right, bool down)
{
    forms_mouse_event(queue, x, y, right, down);
}

void ios_main::MouseWheelEvent(bool flag)
{
    forms_mouse_wheel_event(queue, flag);
}

void ios_main::ContactsSearch(const char* reference, const char* pattern)
{
    forms_contacts_search(queue, reference, pattern);
}

void ios_main::ContactsLookup(const char* reference, const char* number, const char* internationalPrefix,
                              const char* nationalPrefix, const char* subscriberPrefix, const char* areaCode,
                              const char* countryCode)
{
    forms_contacts_lookup(queue, reference, number, internationalPrefix, nationalPrefix, subscriberPrefix, areaCode,
                          countryCode);
}

void ios_main::WebserverGet(const char* key, const char* resource)
{
    forms_webserver_get(queue, key, resource);
}

void ios_main::WebserverGetSent(const char* key)
{
    forms_webserver_get_sent(queue, key);
}

void ios_main::Shutdown()
{
    // Only asks the shell to shut down; nothing is stopped or released here. The request in the
    // other direction enters through RequestShutdown.
    Property("CPU/SHUTDOWN", "1");
}

void ios_main::EmailLogs()
{
    Property("CPU/EMAIL-LOGS", "1");
}

void ios_main::ClearLogs()
{
    Property("CPU/CLEAR-LOGS", "1");
}

void ios_main::OrientationAdaptationOff(bool on)
{
    Flag("FORMS/ORIENTATION-ADAPTATION-OFF", on);
}

void ios_main::DisplayOnIfCharging(unsigned mode)
{
    char v[16];
    snprintf(v, sizeof(v), "%u", mode);
    Property("FORMS/DISPLAY-ON-IF-CHARGING", v);
}

void ios_main::StatusBarAppearance(bool flag1, bool flag2, unsigned value)
{
    char v[16];
    // Packs both flags above the value in one decimal number: bit 24 for flag1, bit 25 for flag2.
    // Value 5 with flag1 alone gives 16777221, with both flags 50331653. The value must stay below
    // 0x1000000, or its own bits would read as flags. The largest unsigned has ten digits and fits
    // the buffer.
    snprintf(v, sizeof(v), "%u", value | (flag1 ? 0x1000000u : 0) | (flag2 ? 0x2000000u : 0));
    Property("FORMS/STATUS-BAR-APPEARANCE", v);
}

void ios_main::RingInHeadset(bool on)
{
    Flag("FORMS/RING-IN-HEADSET", on);
}

void ios_main::HideFromNativeCallList(bool on)
{
    Flag("FORMS/HIDE-FROM-NATIVE-CALL-LIST", on);
}

void ios_main::ActiveAfterClose(bool on)
{
    Flag("FORMS/ACTIVE-AFTER-CLOSE", on);
}

void ios_main::ActiveAfterCloseAsked(bool on)
{
    Flag("FORMS/ACTIVE-AFTER-CLOSE-ASKED", on);
}

void ios_main::CxUse(bool use, const char* ringtone, bool video, int maxGroups, int maxCallsPerGroup)
{
    forms_cx_use(queue, use, ringtone, video, maxGroups, maxCallsPerGroup);
}

void ios_main::CxReportNewIncomingCall(const char* uuid, const char* number, const char* name, const char* transfer,
                                       const char* called, unsigned flags)
{
    forms_cx_report_new_incoming_call(queue, uuid, number, name, transfer, called, int(flags));
}

void ios_main::CxReportOutgoingCallConnecting(const char* uuid)
{
    forms_cx_report_outgoing_call_connecting(queue, uuid);
}

void ios_main::CxReportOutgoingCallConnected(const char* uuid)
{
    forms_cx_report_outgoing_call_connected(queue, uuid);
}

void ios_main::CxReportCallUpdated(const char* uuid, const char* number, const char* name, const char* transfer,
                                   const char* called, unsigned flags)
{
    forms_cx_report_call_updated(queue, uuid, number, name, transfer, called, int(flags));
}

void ios_main::CxReportCallEnded(const char* uuid, int reason)
{
    forms_cx_report_call_ended(queue, uuid, reason);
}

void ios_main::CxRequestStartCall(const char* uuid, const char* number, const char* name, bool video)
{
    forms_cx_request_start_call(queue, uuid, number, name, video);
}

void ios_main::CxRequestEndCall(const char* uuid)
{
    forms_cx_request_end_call(queue, uuid);
}

void ios_main::CxRequestSetHeldCall(const char* uuid, bool held)
{
    forms_cx_request_set_held_call(queue, uuid, held);
}

void ios_main::CxRequestSetMutedCall(const char* uuid, bool muted)
{
    forms_cx_request_set_muted_call(queue, uuid, muted);
}

void ios_main::CxRequestSetGroupCall(const char* uuid, const char* other)
{
    forms_cx_request_set_group_call(queue, uuid, other);
}

void ios_main::CxRequestPlayDtmf(const char* uuid, const char* digits)
{
    forms_cx_request_play_dtmf(queue, uuid, digits);
}

void ios_main::FixCertificate(const char* certFix, const char* certificate, size_t length)
{
    // Only the certificate goes to disk, readable by all but writable by the
    // owner alone, and it appears complete or not at all: users are asked to
    // trust this file.
    std::string path = std::string(ios_main_data_path()) + ios_main_path_separator() + "cert.pem";
    // The temporary file sits in the same directory because rename replaces the target in one step
    // only within a file system.
    std::string temp = path + ".tmp";
    // A null or empty certificate becomes an empty string, so the code below needs no case of its
    // own for it.
    std::string pem = certificate && length > 0 ? certificates_only(certificate, length) : std::string();
    // O_TRUNC clears what an interrupted earlier run left behind, and O_NOFOLLOW makes the open
    // fail if the temporary name is a symbolic link, so that no file elsewhere is overwritten.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        debug->printf("Cannot create file \"%s\" %s", path.c_str(), strerror(errno));
    }
    else {
        // The mode given to open is reduced by the umask and ignored for a file that already
        // exists, so it is set again here. A failure is logged at most and does not stop the
        // writing: ok is assigned anew by the next step.
        bool ok = fchmod(fd, 0644) == 0 || errno == EPERM;
        if (!ok) debug->printf("Cannot chmod file \"%s\" %s", path.c_str(), strerror(errno));
        // A short write counts as a failure, as it would leave a truncated certificate.
        ok = write(fd, pem.data(), pem.size()) == ssize_t(pem.size());
        // Closing can still report a write error, so it is checked before the rename makes the
        // file visible.
        if (close(fd) != 0) ok = false;
        // The order of the test matters: rename runs only after a complete write, and until then
        // an existing cert.pem stays untouched. On failure the temporary file is removed.
        if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
            debug->printf("Cannot create file \"%s\" %s", path.c_str(), strerror(errno));
            unlink(temp.c_str());
        }
    }
    // Sent whether or not the file could be written; a failure shows in the log only.
    Property("FORMS/FIX-CERT", certFix);
}

size_t ios_main::GetCertificateProfile(char* buffer, const char* pem, size_t length)
{
    // Nothing is written to buffer in this case. The length counts the PEM text and says nothing
    // about the room in buffer, which the caller must provide.
    if (!pem || length == 0) return 0;
    return certificate_profile(buffer, pem, length);
}

void ios_main::StartScreenCapture()
{
    // A repeated start keeps the existing receiver. It is created before the shell is asked to
    // start, so that it exists by the time capture begins; when the core has no create function,
    // the request is sent all the same.
    if (!screenCaptureReceiver) {
        if (auto create = ios_core()->screen_capture_receiver_create)
            screenCaptureReceiver = create(iomux, static_cast<UIosScreenCaptureReceiver*>(this));
    }
    forms_start_screen_capture(queue);
}

void ios_main::StopScreenCapture()
{
    if (screenCaptureReceiver) {
        if (auto del = ios_core()->screen_capture_receiver_delete) del(screenCaptureReceiver);
        // Cleared so that a second stop does not delete the receiver again and the next start
        // creates a new one.
        screenCaptureReceiver = nullptr;
    }
    forms_stop_screen_capture(queue);
}

void ios_main::RccAppConnected(bool on)
{
    Flag("PHONE/RCC-APP-CONNECTED", on);
}

void ios_main::SetConnInfo(bool up, bool standby, const char* current, const char* primary, const char* secondary,
                           const char* master)
{
    forms_set_conn_info(queue, up, standby, current, primary, secondary, master);
}

void ios_main::ReadLogFiles(IDebugReadLog* reader)
{
    std::vector<std::string> files;
    LogFiles(files);
    // Starts at 1 because entry 0 is the directory, which goes with every name. This relies on the
    // vector being empty when LogFiles is called, as that only appends.
    for (size_t i = 1; i < files.size(); i++) reader->AddFile(files[0].c_str(), files[i].c_str());
}

void ios_main::LogFiles(std::vector<std::string>& files)
{
    std::string data = ios_main_data_path();
    // A path of fewer than two characters, such as "/", gets no separator added.
    files.push_back(data.size() < 2 ? data : data + ios_main_path_separator());
    files.push_back("config.json");
    // A directory that cannot be opened only costs the crash files; the fixed names are listed
    // anyway.
    if (DIR* d = opendir(data.c_str())) {
        while (struct dirent* e = readdir(d)) {
            size_t n = strlen(e->d_name);
            // "crash" and ".txt" take nine characters, so "crash.txt" is the shortest match, and
            // the length test keeps the two parts from overlapping. It must come first, since n -
            // 4 would wrap for names shorter than four characters.
            if (n <= 8 || strncmp(e->d_name, "crash", 5) != 0 || strcmp(e->d_name + n - 4, ".txt") != 0) continue;
            struct stat st;
            std::string full = data + ios_main_path_separator() + e->d_name;
            // Directories and other special entries with a matching name are skipped. The crash
            // files keep the order in which readdir returns them, which is not sorted.
            if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(e->d_name);
        }
        closedir(d);
    }
    // These names, like config.json, are added without checking that they exist, so whoever reads
    // the list must cope with absent files.
    for (const char* t : {"trace3.txt", "trace2.txt", "trace1.txt", "trace0.txt", "trace.txt"}) files.push_back(t);
}

void ios_main::ScreenCaptureRunning(bool running)
{
    Flag("FORMS/SCREEN-CAPTURE-RUNNING", running);
}

// ---- the demonstration screens ----

void ios_main::CarPlayDidConnect(CPInterfaceController* controller)
{
    // Kept for the later callbacks, which get no controller of their own: GridButtonPressed and
    // AlertActionPressed. CarPlayDidDisconnect clears it again.
    carController = controller;
    controller->delegate = this;
    CPImageSet* image = new CPImageSet(CAR_IMAGE, sizeof(CAR_IMAGE), nullptr, 0);
    const char* titles[] = {"gridButtonTitle00", "title00"};
    CPGridButton* button = new CPGridButton(titles, 2, image, this);
    // From here the grid owns the button and, through it, the image; CarPlayDidDisconnect deletes
    // the grid with the controller's other templates.
    CPGridTemplate* grid = new MyCPGridTemplate("title0", &button, 1);
    controller->SetRootTemplate(grid, false);
}

void ios_main::GridButtonPressed(CPGridButton*)
{
    // Without a connected display there is nothing to push to, and returning first avoids
    // allocating a list that nobody would own.
    if (!carController) return;
    CPListItem* items[3] = {new CPListItem("text0", "detailText0", nullptr),
                            new CPListItem("text1", "detailText1", nullptr),
                            new CPListItem("text2", "detailText2", nullptr)};
    CPListSection* section = new CPListSection(items, 3, "header0", "sectionIndexTitle0");
    CPListTemplate* list = new MyCPListTemplate("title0", &section, 1);
    // Stored as an untyped pointer for ListItemSelected, which casts it back to exactly this type;
    // both places must change together.
    list->userInfo = carController;
    list->delegate = this;
    carController->PushTemplate(list, false);
}

void ios_main::ListItemSelected(CPListTemplate* t, CPListItem*, CPCompletion* completion)
{
    CPInterfaceController* controller = static_cast<CPInterfaceController*>(t->userInfo);
    if (controller) {
        CPAlertAction* actions[3] = {new CPAlertAction("Dismiss", CPAlertAction::DESTRUCTIVE, this),
                                     new CPAlertAction("Cancel", CPAlertAction::CANCEL, this),
                                     new CPAlertAction("OK", CPAlertAction::DEFAULT, this)};
        const char* titles[] = {"AlertTitle", "Alert"};
        CPAlertTemplate* alert = new MyCPAlertTemplate(titles, 2, actions, 3);
        controller->PresentTemplate(alert, false);
    }
    // Reached with or without a controller, so the selection is always reported as finished.
    completion->Complete();
}

void ios_main::AlertActionPressed(CPAlertAction* action)
{
    // Only the confirming action dials; "Dismiss" and "Cancel" just close.
    if (action->style == CPAlertAction::DEFAULT && action->title && !strcmp(action->title, "OK")) {
        // The dial function is optional; without it the button merely closes the alert.
        if (auto dial = ios_core()->phone_dial_number) dial("647", nullptr, 0);
    }
    if (carController) {
        // Remembered before the dismissal, after which the controller need not refer to the alert
        // any more. Deleting it also deletes action, so action must not be used below this point.
        CPTemplate* presented = carController->presentedTemplate;
        carController->DismissTemplate(false);
        delete presented;
    }
}

void ios_main::CarPlayDidDisconnect(CPInterfaceController* controller)
{
    // The templates were allocated by the callbacks above and are released here, each taking its
    // buttons or items along.
    for (uint32_t i = 0; i < controller->templateCount; i++) delete controller->templates[i];
    if (controller->presentedTemplate) {
        bool onStack = false;
        // A presented template that is also on the stack was already deleted by the loop above;
        // this comparison prevents a second delete.
        for (uint32_t i = 0; i < controller->templateCount; i++) onStack |= controller->templates[i] == controller->presentedTemplate;
        if (!onStack) delete controller->presentedTemplate;
    }
    // The controller must not reach the deleted templates through its stack any more.
    controller->templateCount = 0;
    // Only the controller in use is forgotten, so a late disconnect of an older one leaves a newer
    // connection working.
    if (carController == controller) carController = nullptr;
}
