// The application delegate's state: every value the shell keeps between the
// platform's calls, the core's calls and the user's actions, with the small
// value classes kept in its lists. All of it belongs to the shell's main
// thread; the core reaches it only through the rings.
//
// The delegate (PhoneIosDelegate) owns one PhoneIosState; the shell's
// modules (call screen, audio session, notifications, pushes, sensors, ...)
// are handed a reference and read and write the fields they own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge/ios_async.h"

class IIoMux;
class IOSForms;
class IosEventWriter;
class IosAsyncReader;
class FormsCP;

// A platform UUID: 16 bytes.
typedef std::array<uint8_t, 16> IosUuid;
// Seconds on the shell's clock (PhoneIosState::now).
typedef double IosDate;
// A background-task identifier; IOS_TASK_INVALID is none.
typedef uint64_t IosTask;
constexpr IosTask IOS_TASK_INVALID = 0;

// A colour as the views take it (each channel 0..1).
struct IosColor {
    double red = 0, green = 0, blue = 0, alpha = 1;
    bool operator==(const IosColor& o) const
    {
        return red == o.red && green == o.green && blue == o.blue && alpha == o.alpha;
    }
};

// 0xRRGGBB, alpha 1.
inline IosColor colorRGB(int rgb)
{
    return IosColor{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1.0};
}

// A contribution to the application badge.
struct BadgeCount {
    std::u16string ref;
    int count = 0;
    std::u16string text;
    static BadgeCount badgeCountWithRef(const std::u16string& ref, int count, const std::u16string& text)
    {
        return BadgeCount{ref, count, text};
    }
};

// A queued contacts search (resultEvent 13, state 0) or lookup (15, 1).
struct ContactsSearchData {
    std::u16string ref;
    int resultEvent = 0;
    int state = 0;
    std::u16string pattern, number;
    std::u16string prefixIntl, prefixNtl, prefixSubs, areaCode, countryCode;
    static ContactsSearchData contactsSearchDataWithRef(const std::u16string& ref, int resultEvent, int state)
    {
        ContactsSearchData d;
        d.ref = ref;
        d.resultEvent = resultEvent;
        d.state = state;
        return d;
    }
};

// A queued web-server get: the core's task key and the resource to fetch.
struct WebserverGetData {
    std::u16string context;
    std::u16string resourceName;
    static WebserverGetData webserverGetDataWithContext(const std::u16string& context,
                                                        const std::u16string& resourceName)
    {
        return WebserverGetData{context, resourceName};
    }
};

// A call as the call screen knows it.
struct CxCall {
    IosUuid uuid{};     // identity at the call screen
    IosUuid conf_id{};  // the core's identity
    std::u16string number, name;
    bool incoming = false, video = false;
    bool claimed = false;
    bool pushed = false;
    bool check_incoming_call = false;
    bool accept = false, reject = false;
    bool held = false, muted = false, connected = false;
    bool released = false;
    IosDate create_time = 0;
    std::optional<IosDate> release_time;

    static CxCall cxCallWithUUID(const IosUuid& uuid, const IosUuid& conf_id, const std::u16string& number,
                                 bool claimed, bool incoming, const std::u16string& name, bool video, IosDate now)
    {
        CxCall c;
        c.uuid = uuid;
        c.conf_id = conf_id;
        c.number = number;
        c.claimed = claimed;
        c.incoming = incoming;
        c.name = name;
        c.video = video;
        c.create_time = now;
        return c;
    }
    // The first release counts; later ones keep its time.
    void released_now(IosDate now)
    {
        if (released) return;
        released = true;
        release_time = now;
    }
    uint8_t* getUUIDBytes(uint8_t* out) const
    {
        for (size_t i = 0; i < 16; i++) out[i] = uuid[i];
        return out;
    }
    uint8_t* getConfIdBytes(uint8_t* out) const
    {
        for (size_t i = 0; i < 16; i++) out[i] = conf_id[i];
        return out;
    }
};

struct PhoneIosState {
    // The shell's main loop and clock (tests replace the clock).
    IIoMux* iomux = nullptr;
    std::function<IosDate()> now;

    // Bridge objects (not owned here).
    IOSForms* forms = nullptr;
    FormsCP* formsCP = nullptr;
    IosAsyncReader* ios_async = nullptr;
    IosEventWriter* ios_event = nullptr;

    // Start-up and lifecycle.
    bool uiStarted = false;
    bool manuallyStarted = false;
    bool didEnterBackground = false;
    bool didBecomeActive = false;
    bool isShutdown = false;
    bool webserver_started = false;
    IosString url_to_load;
    IosString commands;
    bool recordPermissionRequested = false, recordPermissionGranted = false;
    bool addressBookAccessRequested = false;
    bool addressBookInaccessibleWarned = false;
    bool videoPermissionGranted = false;

    // Network.
    bool connectivityUp = false;
    uint32_t reachability_ip_address = 0;
    IosTask reachability_background_task = IOS_TASK_INVALID;
    IosTask two_factor_background_task = IOS_TASK_INVALID;
    bool signallingConnected = false;

    // Web server and web view.
    IosString user_agent;
    IosString webserver_url, start_fix_cert_url;
    IosString cert_string;
    bool got_certificate = false, fix_cert_running = false;
    bool evaluatingJavaScript = false;
    IosString toastText;
    bool statusBarHidden = false;
    int64_t statusBarStyle = 1;
    IosColor statusBarColor = colorRGB(0x000000);
    IosColor statusBarTextColor = colorRGB(0x8DA0A6);
    bool orientation_adaptation_off = false;
    int content_size_category = 3;
    int display_on_if_charging = 0;

    // Call audio and device state.
    bool callPresentation = false;
    bool hookstateOffhook = false;
    bool dtmfActive = false, microphoneMuted = false;
    bool headsetPresent = false, headsetEnabled = false, headsetSwitched = false;
    bool speakerphoneEnabled = false, speakerphoneSwitched = false;
    bool audio_focus_loss = false;
    bool audioSessionActive = false;
    bool audioSessionActivated = false;
    bool proximitySensorOn = false, proximityNearby = false;
    bool remoteControlReceiverRegistered = false, orientationMonitoringOn = false, powerPlugged = false,
         camerasBlanked = false;

    // Calls.
    std::vector<CxCall> cxCalls;
    bool cxHideFromNativeCallList = false;
    int registrationStateValue = 0;
    bool registrationStateUp = false;
    // What the last registration report said: the two above count the
    // registration up whatever it said; a URL handed over on this machine
    // is dialled only while this is set.
    bool pbxRegistered = false;
    int registration_check_request = 0, registration_check_confirm = 0;
    bool dialingGSM = false;
    int gsm_use = 0, gsm_call_method = 0;
    bool transferToNormalizedNumber = false;
    IosString mobility_phone_number;
    IosString dial_location, dial_location_country_code, dial_location_area_code, dial_location_national_prefix,
        dial_location_international_prefix, dial_location_subscriber_numbers;
    int dial_location_internal_length = 0;

    // Notifications and badge: the notification lists hold request
    // identifiers; the notification layer keeps the requests themselves.
    std::vector<std::u16string> pendingLocalNotifications;
    std::vector<std::u16string> presentedLocalNotifications;
    std::vector<std::u16string> remoteLocalNotifications;
    std::vector<BadgeCount> pendingBadgeCounts;
    std::optional<std::string> apnToken, apnTokenVoIP;

    // Ringtones, video, contacts, screen capture, connection information.
    std::vector<std::u16string> ringtone_table;
    std::string defaultTunesData, defaultTonesData;
    int previewCoder = 2, webcamCoder = 1;
    int addressBookChangeCounter = 0, addressBookChangeAck = 0;
    std::vector<ContactsSearchData> contactsSearchQueue;
    int contactsSearchResults = 0, contactsSearchPos = 0;
    std::vector<WebserverGetData> webserverGetQueue;
    std::optional<std::string> webserverGetData;
    int webserverGetPos = 0;
    IosString add_contact_name, add_contact_h323, add_contact_e164;
    bool screen_capture_started = false, screen_capture_running = false, screen_capture_stopped = false;
    IosString connInfoCur, connInfoPri, connInfoSec, connInfoMaster;

    // Recorded, never consulted.
    bool lockedPresentation = false, restrictedUse = false, videoUp = false, batteryMonitoringOn = false,
         webcam_active = false, connInfoUp = false, connInfoStandby = false, dialer_claim = false;
    IosString mobility_device_id;

    // Process-wide flags the forms properties set and the web view and the
    // audio session read.
    bool logBrowser = false;
    bool ringInHeadset = false;
    bool docking_switches_hook = false;  // the charging dock takes the call off hook

    // Calls that are not released (none: every call ended or the list is empty).
    bool anyCallUnreleased() const
    {
        for (const CxCall& c : cxCalls)
            if (!c.released) return true;
        return false;
    }
};
