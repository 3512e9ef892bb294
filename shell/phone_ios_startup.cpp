// The launch: documents, the bridge objects and the core thread, the
// ringtone lists, the call-screen provider, the permission chain and the
// window.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bridge/ios_main.h"
#include "bridge/ios_tables.h"
#include "shell/phone_ios_delegate.h"
#include "shell/platform/dbus_bus.h"
#include "bridge/platform/ios_shell_hooks.h"
#include "shell/platform/ios_shell_loop.h"
#include "shell/shell_config.h"
#include "shell/trace_file.h"
#include "deviceio/platform/ios_shell.h"
#include "runtime/debug.h"
#include "runtime/platform_log.h"

// Brings the application up in three stages that share the delegate's state.
// didFinishLaunchingWithOptions prepares the folders, the control socket, the buses and the
// notifications; start_system, which takes effect once, joins the core to the shell by a reader
// and a writer and starts the core; try_start_ui_ then asks for one permission at a time, running
// again after each answer until the window can be made. The ringtone lists are built as XML before
// the core starts, and these two pointers lead to the finished texts held in the state.
const char* ios_tunes_xml = nullptr;
const char* ios_tones_xml = nullptr;

namespace {

const char PRODUCT[] = "Ordalis";
const char BUILD[] = "1611009";
// Used both for the colour in the state and for the root controller's, so that the two agree.
constexpr int STATUS_BAR_TEXT = 0x8DA0A6;
constexpr size_t DATA_PATH_MAX = 1023;

// Guards ringtoneList, where a title goes on to be converted to UTF-16 and written into XML. It
// walks one code point at a time and rejects the whole text at the first bad one; an empty text is
// valid.
bool ValidUtf8(const std::string& s)
{
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = (unsigned char)s[i];
        // The top bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes. A
        // continuation byte such as 0x80 fits no case and gives 0, which is refused, as is a
        // sequence that would run past the end.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (!len || i + len > n) return false;
        // The mask keeps the value bits of the first byte: 0x1f for two bytes, 0x0f for three,
        // 0x07 for four. For C3 A9 this leaves 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
        uint32_t cp = len == 1 ? c : c & (0x7f >> len);
        for (size_t k = 1; k < len; k++) {
            unsigned char d = (unsigned char)s[i + k];
            if ((d & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        // Overlong forms, surrogates and values past the last code point.
        static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        // The table is indexed by length and holds the smallest value that needs that many bytes.
        // C0 80 decodes to 0, below the 0x80 needed for two bytes, so it is refused.
        if (cp < least[len] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return false;
        i += len;
    }
    return true;
}

std::vector<std::string> Listing(const std::string& dir)
{
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list, not an error.
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            // Leaves out hidden files as well as the "." and ".." entries that readdir returns.
            if (e->d_name[0] == '.') continue;
            names.push_back(e->d_name);
        }
        closedir(d);
    }
    // readdir promises no order, and ringtoneList numbers the names by position, so sorting keeps
    // the numbers the same while the folder's contents do not change.
    std::sort(names.begin(), names.end());
    return names;
}

// The texts the core's ringer reads, through the shell table the bridge
// copies when it starts.
IosShell ringerShell;

const char* Tunes()
{
    // The pointer is null until buildRingtoneLists has run; the ringer then gets a well-formed
    // empty list and not a null text.
    return ios_tunes_xml ? ios_tunes_xml : "<tunes></tunes>";
}

const char* Tones()
{
    return ios_tones_xml ? ios_tones_xml : "<tones></tones>";
}

// Documents returns a pointer into this string, so it has to outlive the call. buildRingtoneLists
// fills it before the shell table is installed.
std::string documentsForRinger;

const char* Documents()
{
    return documentsForRinger.c_str();
}

bool NoDictionary(const char*, std::map<std::string, std::string>*)
{
    return false;
}

}  // namespace

std::string phone_ios_ringtone_title(const std::string& path)
{
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    // A dot counts only after the last slash: "/a/Bell.tone.wav" gives "Bell.tone", while in
    // "/x.d/Bell" the dot belongs to the folder and the title is "Bell".
    if (dot == std::string::npos || dot < start) return path.substr(start);
    return path.substr(start, dot - start);
}

// Both kinds of quote are escaped, so the result fits an attribute in either; ringtoneList puts
// titles in single quotes. Other bytes pass unchanged, which leaves UTF-8 sequences whole. "A &
// B's" becomes "A &amp; B&apos;s".
std::string phone_ios_xml_attribute(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Causes some harmless traffic on the local network: one zero byte by UDP to port 9, the discard
// port, at the address of each interface that can broadcast. The return value counts only the
// sends that succeeded; the IPv6 connects further down are not in it. A socket that could not be
// opened just leaves its family out.
int phone_ios_local_network_trigger()
{
    int sent = 0;
    int s4 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int s6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        const char zero = 0;
        for (struct ifaddrs* i = list; i; i = i->ifa_next) {
            // getifaddrs may list an interface without an address, so the pointer is tested before
            // its family is read.
            if (!(i->ifa_flags & IFF_BROADCAST) || !i->ifa_addr) continue;
            if (i->ifa_addr->sa_family == AF_INET && s4 >= 0) {
                // The port is set in a copy, because the list itself is read again by the second
                // loop.
                struct sockaddr_in a = *reinterpret_cast<struct sockaddr_in*>(i->ifa_addr);
                a.sin_port = htons(9);
                if (sendto(s4, &zero, 1, 0, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) == 1) sent++;
            }
            else if (i->ifa_addr->sa_family == AF_INET6 && s6 >= 0) {
                struct sockaddr_in6 a = *reinterpret_cast<struct sockaddr_in6*>(i->ifa_addr);
                a.sin6_port = htons(9);
                if (sendto(s6, &zero, 1, 0, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) == 1) sent++;
            }
        }
        if (s6 >= 0) {
            for (struct ifaddrs* i = list; i; i = i->ifa_next) {
                if (!(i->ifa_flags & IFF_BROADCAST) || !i->ifa_addr || i->ifa_addr->sa_family != AF_INET6) continue;
                struct sockaddr_in6 a = *reinterpret_cast<struct sockaddr_in6*>(i->ifa_addr);
                const uint8_t* b = a.sin6_addr.s6_addr;
                // Keeps only link-local addresses, fe80::/10: the first byte is 0xfe and the top
                // two bits of the second are 10, so fe80 to febf pass.
                if (b[0] != 0xfe || (b[1] & 0xc0) != 0x80) continue;
                a.sin6_port = htons(9);
                // Changing the last eight bytes gives another address under the same prefix, and
                // the copied scope still names the interface, as link-local addresses need. The
                // inversion below gives a second one: a byte 0x01 becomes 0x54 and then 0xAB.
                for (int k = 8; k < 16; k++) a.sin6_addr.s6_addr[k] ^= 0x55;
                // Connecting a UDP socket sets its peer and sends no datagram. The second connect
                // replaces the first peer, and neither result is looked at.
                connect(s6, reinterpret_cast<struct sockaddr*>(&a), sizeof(a));
                for (int k = 8; k < 16; k++) a.sin6_addr.s6_addr[k] = uint8_t(~a.sin6_addr.s6_addr[k]);
                connect(s6, reinterpret_cast<struct sockaddr*>(&a), sizeof(a));
            }
        }
        freeifaddrs(list);
    }
    if (s4 >= 0) close(s4);
    if (s6 >= 0) close(s6);
    return sent;
}

// ------------------------------------------------------------------ launch

bool PhoneIosDelegate::willFinishLaunchingWithOptions(IosApplication*)
{
    // An empty launch address is passed as absent, so the dial object does not have to treat an
    // empty text as an address.
    return dial->ShouldOpenUrl(launchUrl.empty() ? std::nullopt : std::optional<std::string>(launchUrl),
                               launchSource);
}

bool PhoneIosDelegate::didFinishLaunchingWithOptions(IosApplication*)
{
    const std::string& documents = app->documentsPath();
    trace.reset(new TraceFile(documents));
    if (redirectStderr) {
        trace->RedirectStderr();
        trace->TerminalBrief(briefTerminal && !logFlagsAtLaunch);
        // Saving is off until the core says otherwise: the loop passes the
        // pipe on to the standard error that was there (and into the trace
        // file when the trace is kept all the time).
        trace->StartDrain(app->iomux(), traceAlways);
    }
    // A refused launch ends here, before any folder is checked or the control socket and the buses
    // are opened; only the trace has been set up.
    if (!willFinishLaunchingWithOptions(app)) return false;

    struct stat st;
    // mkdir makes one level only, so this folder has to come before the ones inside it. A failure
    // is logged and the launch goes on.
    if (stat(documents.c_str(), &st) != 0 && mkdir(documents.c_str(), 0700) != 0)
        ios_nslog("Create files directory %s failed: %s", documents.c_str(), strerror(errno));
    std::string downloads = documents + "/Downloads";
    if (stat(downloads.c_str(), &st) != 0 && mkdir(downloads.c_str(), 0700) != 0)
        ios_nslog("Create downloads directory %s failed: %s", downloads.c_str(), strerror(errno));
    // Where a person puts the vCard files of the address book: made at the
    // start, owner-only like the folder it is in, so that it is there to find.
    std::string contacts = documents + "/Contacts";
    if (stat(contacts.c_str(), &st) != 0 && mkdir(contacts.c_str(), 0700) != 0)
        ios_nslog("Create contacts directory %s failed: %s", contacts.c_str(), strerror(errno));
    ios_main_set_data_path(documents.substr(0, DATA_PATH_MAX).c_str());

    // What a phone's system tells the application arrives on the control
    // socket; the system's sleep and wake stand for leaving and coming back.
    control.reset(new ControlSocket(app->iomux(), this, documents));
    if (!control->Listening()) ios_nslog("control socket %s not listening", control->Path().c_str());
    systemBus.reset(DBusBus::Open(app->iomux(), DBusBus::Kind::System));
    if (systemBus) sleepWatch.reset(new LogindSleep(systemBus.get(), this));
    else ios_nslog("no system bus: sleep and wake not followed");
    // The desktop's services (notifications, media keys, screen saver) share
    // one connection to the session bus.
    sessionBus.reset(DBusBus::Open(app->iomux(), DBusBus::Kind::Session));
    if (!sessionBus) ios_nslog("no session bus: desktop services not used");
    // Has to follow the opening of the session bus, because the notification centre is given that
    // pointer when it is made. It is called without a bus too.
    wireNotifications();

    app->setDefault("WebKitLocalStorageDatabasePathPreferenceKey", documents + "/LocalStorage");
    app->setDefault("WebDatabaseDirectory", documents + "/WebDatabase");
    app->synchronize();

    // Here the core is started only for a launch that is not Active, where start_system also
    // begins the permission chain.
    if (app->applicationState != IosApplicationState::Active) {
        start_system();
        startReachabilityTask();
        updateKeepAlive();
    }
    ios_nslog("didFinishLaunchingWithOptions %ld %d", long(app->applicationState), config->push_autostart() ? 1 : 0);
    takeLaunchUrl();
    return true;
}

void PhoneIosDelegate::start_system()
{
    // The flag is set before the work, so a call made while the work is still going on returns as
    // well. A second run would replace the reader and the writer that other objects point to.
    if (systemStarted) return;
    systemStarted = true;
    installBlocks();
    state.dtmfActive = state.hookstateOffhook = state.microphoneMuted = false;
    state.headsetPresent = state.headsetEnabled = state.headsetSwitched = false;
    state.speakerphoneEnabled = state.speakerphoneSwitched = false;

    // The bridge: the reader of the core's calls (drained on this loop) and
    // the writer of the shell's calls.
    reader.reset(new IosAsyncReader(ios_async_table, IOS_ASYNC_CALLS, this, toShell));
    writer.reset(new IosEventWriter(ios_event_table, IOS_EVENT_CALLS, toCore));
    if (core.wake) {
        // The lambda captures nothing and reaches the function through this static, which outlives
        // the call. The assignment stands apart from the declaration because an initialiser would
        // run only the first time.
        static std::function<void()> wake;
        wake = core.wake;
        writer->wake = [] { wake(); };
    }
    // The reader must be in place before core.start below, so that the core's first calls have
    // somewhere to go.
    ios_async_set_reader(reader.get());
    shellLoop.reset(new IosShellLoop(app->iomux(), reader.get(), writer.get()));
    state.ios_async = reader.get();
    state.ios_event = writer.get();
    formsObject.reset(new IOSForms(0, writer.get()));
    formsObject->formsDelegate = this;
    state.forms = formsObject.get();
    formsCP.reset(new shell_cp::FormsCP(formsObject.get()));
    wireCameras();
    wireContacts();
    wireWebServices();

    state.addressBookInaccessibleWarned = config->address_book_inaccessible_warned();
    state.pendingLocalNotifications.clear();
    state.presentedLocalNotifications.clear();
    state.remoteLocalNotifications.clear();
    state.pendingBadgeCounts.clear();
    state.contactsSearchQueue.clear();
    state.webserverGetQueue.clear();
    state.cxCalls.clear();
    // ringtoneList only appends to this table, so it has to be emptied before buildRingtoneLists
    // or old titles would stay in front.
    state.ringtone_table.clear();
    state.reachability_background_task = IOS_TASK_INVALID;
    state.two_factor_background_task = IOS_TASK_INVALID;

    state.ringInHeadset = false;
    createIosPhone();

    state.statusBarHidden = false;
    state.statusBarStyle = 1;
    state.statusBarColor = colorRGB(0x000000);
    state.statusBarTextColor = colorRGB(STATUS_BAR_TEXT);
    state.logBrowser = false;
    webview::WebViewController::logBrowserFlag = false;
    state.previewCoder = 2;
    state.webcamCoder = 1;
    state.content_size_category = 3;
    updateContentSizeCategory();

    // Must come before core.start, since the bridge copies the shell table when it starts and
    // would miss lists installed afterwards.
    buildRingtoneLists();

    // The core's reset notification comes back to this delegate on the loop.
    set_reset_target(this);
    // Static because the hooks are installed by address and are needed after this method has
    // returned.
    static const IosShellHooks hooks = {reset_notify_hook, NoDictionary};
    ios_shell_hooks_install(&hooks);
    core.start();

    std::string country = localeCountry();
    // The region may come as two or three letters, so both forms for China are tested. There, or
    // without a provider class, cxProvider is left unset and the core is told below that the call
    // screen is not supported.
    if (country != "CN" && country != "CHN" && callScreenProviderClass) {
        PhoneIosCxProvider p;
        p.localizedName = PRODUCT;
        std::optional<std::string> selected = config->selected_ringtone();
        if (selected) p.ringtoneSound = tone_path_from_ident(*selected, false);
        std::string icon = app->pathForResource("CallKitIconTemplate", "png");
        // A missing icon only leaves the image empty; the provider is made all the same.
        if (!icon.empty()) {
            std::ifstream f(icon, std::ios::binary);
            std::ostringstream bytes;
            bytes << f.rdbuf();
            p.iconTemplateImage = bytes.str();
        }
        p.supportsVideo = true;
        p.maximumCallGroups = 2;
        p.maximumCallsPerCallGroup = 2;
        p.supportedHandleTypes = {1, 2, 3};
        state.cxHideFromNativeCallList = config->hide_from_native_call_list();
        p.includesCallsInRecents = !state.cxHideFromNativeCallList;
        cxProvider = p;
        cxCallController = true;
    }
    wireCalls();
    writer->enqueue(IOS_EVENT_CX_SUPPORTED, {bool(cxProvider)});

    // Without a call-screen provider, the native calls already in progress are reported to the
    // core one by one as external calls.
    if (!cxProvider)
        for (const std::string& call : nativeCallsInProgress) blocks.forms_event_external_call(call);

    // Each of the three branches leads to registerForRemoteNotification. With a working centre
    // that happens in the authorisation callback, so it may come later than the lines below.
    if (unCentre && unCentre->available()) {
        registerUNUserNotificationSettings();
        ios_nslog("registerUserNotificationSettings");
        requestNotificationAuthorization();
    } else if (app->offersLegacyNotificationSettings) {
        app->registerUserNotificationSettings(
            IosLegacyNotificationSettings{IOS_NOTIFICATION_TYPES_ALL, LocalNotifications::legacyCategories()});
        ios_nslog("registerUserNotificationSettings");
        registerForRemoteNotification();
    } else {
        registerForRemoteNotification();
    }

    // May return with a permission still being asked for, so the lines after it cannot count on a
    // window.
    try_start_ui_();
    formsObject->event_pause_subscriptions_(state.didEnterBackground);
    configureVideoSessions();
}

void PhoneIosDelegate::buildRingtoneLists()
{
    const std::string& documents = app->documentsPath();
    documentsForRinger = documents;
    ringtoneList("Ringtones", "Ringtones", "<tunes>", "<tune tag='", "</tunes>", &state.defaultTunesData);
    ringtoneList("NotificationTones", "NotificationTones", "<tones>", "<tone tag='", "</tones>",
                 &state.defaultTonesData);
    // These point into the strings in the state, so they are set only after both lists are
    // finished. Changing those strings later would leave the pointers stale until they are set
    // again.
    ios_tunes_xml = state.defaultTunesData.c_str();
    ios_tones_xml = state.defaultTonesData.c_str();
    // The current table is copied whole and three entries are replaced, which keeps the other
    // entries working. The copy has static storage because its address is what gets installed.
    ringerShell = *ios_shell();
    ringerShell.ringtone_list = Tunes;
    ringerShell.notification_tone_list = Tones;
    ringerShell.documents_directory = Documents;
    ios_shell_install(&ringerShell);
}

// Writes one list, the user's own files first and the bundled ones after them, for instance
// <tunes><tune tag='0' title='Bell'/></tunes>. The titles also go to state.ringtone_table, which
// both lists share: tunes first, then tones, in the order buildRingtoneLists calls.
void PhoneIosDelegate::ringtoneList(const char* documentsDir, const char* bundleDir, const char* open,
                                    const char* element, const char* close, std::string* out)
{
    std::string text;
    text.reserve(1024);
    text = open;
    auto add = [&](const std::string& name, size_t tag) {
        std::string title = phone_ios_ringtone_title(name);
        // A title that is not UTF-8 cannot become a text of the platform.
        if (!ValidUtf8(title)) {
            ios_nslog("ringtone name not in UTF-8 skipped: %s", phone_ios_xml_attribute(title).c_str());
            return;
        }
        // Comes after the UTF-8 test, so a skipped name enters neither the table nor the XML and
        // the two stay in step.
        state.ringtone_table.push_back(ios_utf16(title.c_str()));
        text += element;
        text += std::to_string(tag);
        text += "' title='";
        text += phone_ios_xml_attribute(title);
        text += "'/>";
    };
    std::string dir = app->documentsPath() + "/" + documentsDir;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 && mkdir(dir.c_str(), 0700) != 0)
        ios_nslog("Create %s directory failed: %s", dir.c_str(), strerror(errno));
    std::vector<std::string> names = Listing(dir);
    for (size_t k = 0; k < names.size(); k++) add(names[k], k);
    // By title; a ".mak" file comes after the sound of the same title it
    // belongs to.
    std::vector<std::string> resources = app->resourcePaths(bundleDir);
    auto isMak = [](const std::string& p) {
        return p.size() >= 4 && p.compare(p.size() - 4, 4, ".mak") == 0 && p.rfind('/') < p.size() - 4;
    };
    std::stable_sort(resources.begin(), resources.end(), [&](const std::string& x, const std::string& y) {
        std::string tx = phone_ios_ringtone_title(x), ty = phone_ios_ringtone_title(y);
        if (tx != ty) return tx < ty;
        // Two entries of the same title and kind compare equal, and the stable sort leaves them in
        // the order the bundle gave.
        return !isMak(x) && isMak(y);
    });
    // The tag is the position in the sorted resources, counted anew from 0 for the bundle. Skipped
    // ".mak" files still use up a number: Bell.wav, Bell.mak and Chime.wav give tags 0 and 2.
    for (size_t k = 0; k < resources.size(); k++) {
        const std::string& path = resources[k];
        size_t dot = path.rfind('.');
        size_t slash = path.rfind('/');
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && path.substr(dot) == ".mak")
            continue;
        add(path, k);
    }
    text += close;
    *out = text;
}

std::string PhoneIosDelegate::localeCountry() const
{
    return IosApplication::localeCountry();
}

// ------------------------------------------------------- permission chain

void PhoneIosDelegate::try_start_ui_(void*)
{
    // Every pass starts from the top and passes over what is already settled. A fresh start with
    // contacts granted takes four passes: microphone, contacts, camera, then the window. Where the
    // platform has scenes, nothing is asked until there is one.
    if (platformHasScenes && !scene) return;

    if (!state.recordPermissionRequested) {
        app->requestPermission(IosPermission::Microphone, [this](bool granted) {
            // Set before the next pass, which would otherwise ask again. A refusal leaves only the
            // granted flag unset, and the chain goes on.
            state.recordPermissionRequested = true;
            if (granted) state.recordPermissionGranted = true;
            try_start_ui_();
        });
        return;
    }

    if (addressBook) {
        registerAddressBookCallback();
        addressBookReload();
    }
    else if (!state.addressBookAccessRequested) {
        app->requestPermission(IosPermission::Contacts, [this](bool granted) {
            state.addressBookAccessRequested = true;
            if (granted) addressBook = true;
            else {
                // A refusal given in this chain counts as warned at once, so the next pass goes on
                // to the camera. The alert branch below is for access that was requested earlier
                // without the warning being noted.
                state.addressBookInaccessibleWarned = true;
                postNamedEvent(u"PHONE/ADDRESS-BOOK-INACCESSIBLE-WARNED", u"1");
            }
            try_start_ui_();
        });
        return;
    }
    else if (!state.addressBookInaccessibleWarned) {
        // The alert stays until the user dismisses it.
        popupDialog = true;
        // No callback continues the chain from here; alertViewWillDismissWithButtonIndex does,
        // once the user has closed the alert.
        return;
    }

    // Only the status decides whether to ask, with no flag beside it, so it must have left
    // NotDetermined by the time the callback runs the next pass.
    if (app->cameraStatus == IosAuthorization::NotDetermined) {
        app->requestPermission(IosPermission::Camera, [this](bool granted) {
            if (granted) state.videoPermissionGranted = true;
            try_start_ui_();
        });
        return;
    }
    // Read from the status and not from the answer, so that a permission given before this launch
    // counts too.
    if (app->cameraStatus == IosAuthorization::Authorized) {
        state.videoPermissionGranted = true;
        ReportWebcams();
    }

    if (localNetworkTrigger) phone_ios_local_network_trigger();
    ios_nslog("Siri authorization status %s", "not determined");
    ios_nslog("Refused permissions:%s%s%s", state.recordPermissionGranted ? "" : " microphone",
          addressBook ? "" : " contacts", state.videoPermissionGranted ? "" : " video");
    // Comes before makeWindow so that the agent is already in the state and the defaults when the
    // web view controller is made.
    userAgent();
    makeWindow();

    if (!reachabilityObserved) {
        reachabilityObserved = true;
    }
    // The core is told once, and only while the application is Active. In another state the flag
    // stays unset, so the start can still be reported later.
    if (!state.manuallyStarted && app->applicationState == IosApplicationState::Active) {
        state.manuallyStarted = true;
        core.set_ui_started(1);
    }
    updateInterfaceWithReachability();

    blocks.startBatteryMonitoring();
    batteryStateChange();
    blocks.startOrientationMonitoring();

    if (state.webserver_started) on_webserver_started();

    // Links wait until the window has been made. The one from the launching notification goes
    // first, then the commands held by the dial object.
    if (std::optional<std::string> payload = decryptNotificationPayload()) blocks.forms_event_open_permalink(*payload);
    if (std::optional<std::string> commands = dial->TakeCommands()) blocks.forms_event_open_permalink(*commands);
}

void PhoneIosDelegate::alertViewWillDismissWithButtonIndex(int)
{
    popupDialog = false;
    // If the warning was already noted, closing an alert must not run the chain again, so only
    // popupDialog is cleared.
    if (state.addressBookInaccessibleWarned) return;
    state.addressBookInaccessibleWarned = true;
    postNamedEvent(u"PHONE/ADDRESS-BOOK-INACCESSIBLE-WARNED", u"1");
    // Posted to the loop instead of called, so the next pass runs after the dismissal has
    // finished.
    app->post([this] { try_start_ui_(); });
}

void PhoneIosDelegate::userAgent()
{
    // The short form, product and build followed by (iOS), is what the state keeps. The stored
    // default for the web view gets the longer text, with the platform's agent in front.
    char own[128];
    snprintf(own, sizeof(own), "%s/%s %s", PRODUCT, BUILD, "(iOS)");
    state.user_agent = ios_utf16(own);
    // The platform web view's own agent comes first.
    std::string platformAgent = "Mozilla/5.0 (X11; Linux)";
    ios_nslog("User agent %s %s", platformAgent.c_str(), own);
    app->setDefault("UserAgent", platformAgent + " " + own);
    app->synchronize();
}

void PhoneIosDelegate::makeWindow()
{
    // Without a web platform no controller is made here, yet the window is still made and the
    // interface counts as started.
    if (webPlatform) {
        rootController = std::make_shared<webview::WebViewController>(*webPlatform, *this);
        rootController->viewDidLoad();
        rootController->statusBarHidden = state.statusBarHidden;
        rootController->statusBarStyle = state.statusBarStyle;
        rootController->statusBarColor = 0x000000;
        rootController->statusBarTextColor = STATUS_BAR_TEXT;
    }
    IosWindow* w = app->makeWindow(scene);
    w->rootViewController = rootController;
    w->keyAndVisible = true;
    // Set last, when the window has its controller and is marked visible.
    state.uiStarted = true;
}
