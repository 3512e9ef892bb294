// The shell's side of the forms bridge: IOSFormsObject, the base of every
// shell object the bridge names by id, and IOSForms, the app-level forms
// object (id 0). IOSForms performs the shell calls 0-49 and 52 by reading
// their arguments from the ring and handing them to the application
// delegate (IOSFormsDelegate), keeps the two id tables through which the
// ring's target ids become shell objects, keeps the localized texts the core
// sends, and posts named events and a few other calls to the core.
//
// Everything here runs on the shell's main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/ios_async.h"
#include "bridge/ios_event.h"

class IOSForms;

// What the application delegate does with the core's requests. Texts that
// the core sent as nil arrive as nullopt.
class IOSFormsDelegate {
public:
    virtual void formsSetLanguage() = 0;
    virtual void formsSetFormsProperty(const IosString& name, const IosString& value) = 0;
    virtual void formsWebserverStarted(const IosString& start, const IosString& userAgent,
                                       const IosString& webserverUrl, const IosString& startFixCertUrl) = 0;
    virtual void formsAddLocalNotification(const IosString& reference, int type, const IosString& title,
                                           const IosString& text, const IosString& smallIcon,
                                           const IosString& largeIcon, const IosString& soundUrl,
                                           const IosString& buttonTitle, const IosString& acceptTitle,
                                           const IosString& rejectTitle, const IosString& link) = 0;
    virtual void formsRemoveLocalNotification(const IosString& reference) = 0;
    virtual void formsSetBadgeCount(const IosString& reference, int count, const IosString& text) = 0;
    virtual void formsDetectWebcams(const IosString& context) = 0;
    virtual void formsStartWebcam(const IosString& cameraId, const IosString& context, int width, int height,
                                  bool hdVideo) = 0;
    virtual void formsStopWebcam(const IosString& cameraId) = 0;
    virtual void formsWebcamFullIntraRequest(const IosString& cameraId) = 0;
    // The delegate owns frame (free()); null with length 0 for none.
    virtual void formsVideoTranscode(int transcoder, int timestamp, int duration, int16_t sequenceDiff,
                                     uint8_t* frame, int length, int width, int height, int stride, int flags,
                                     int from, int to) = 0;
    virtual void formsContactsSearch(const IosString& reference, const IosString& pattern) = 0;
    virtual void formsContactsSearchMore() = 0;
    virtual void formsContactsLookup(const IosString& reference, const IosString& number,
                                     const IosString& prefixIntl, const IosString& prefixNtl,
                                     const IosString& prefixSubs, const IosString& areaCode,
                                     const IosString& countryCode) = 0;
    virtual void formsWebserverGet(const IosString& key, const IosString& resourceName) = 0;
    virtual void formsWebserverGetSent(const IosString& key) = 0;
    virtual void formsCxUse(bool use, const IosString& ringtone, bool supportsVideo, int maximumCallGroups,
                            int maximumCallsPerCallGroup) = 0;
    virtual void formsCxReportNewIncomingCall(const IosString& uuid, const IosString& number,
                                              const IosString& name, const IosString& transfer,
                                              const IosString& called, int flags) = 0;
    virtual void formsCxReportOutgoingCallConnecting(const IosString& uuid) = 0;
    virtual void formsCxReportOutgoingCallConnected(const IosString& uuid) = 0;
    virtual void formsCxReportCallUpdated(const IosString& uuid, const IosString& number, const IosString& name,
                                          const IosString& transfer, const IosString& called, int flags) = 0;
    virtual void formsCxReportCallEnded(const IosString& uuid, int reason) = 0;
    virtual void formsCxRequestStartCall(const IosString& uuid, const IosString& number, const IosString& name,
                                         bool video) = 0;
    virtual void formsCxRequestEndCall(const IosString& uuid) = 0;
    virtual void formsCxRequestSetHeldCall(const IosString& uuid, bool held) = 0;
    virtual void formsCxRequestSetMutedCall(const IosString& uuid, bool muted) = 0;
    virtual void formsCxRequestSetGroupCall(const IosString& uuid, const IosString& with) = 0;
    virtual void formsCxRequestPlayDTMF(const IosString& uuid, const IosString& digits) = 0;
    virtual void formsSetFocus(const IosString& app, const IosString& title) = 0;
    virtual void formsSetAutostart(bool on) = 0;
    virtual void formsSetOffline(int value) = 0;
    virtual void formsSetHotkey(int kind, const IosString& hotkey) = 0;
    virtual void formsSetDesktopNotifications(bool on) = 0;
    virtual void formsStartExternalApp(const IosString& app, const IosString& param) = 0;
    virtual void formsSetDocking(int value) = 0;
    virtual void formsAppWindowOpened(const IosString& app, const IosString& title) = 0;
    virtual void formsSetResize(const IosString& app, int width, int height) = 0;
    virtual void formsKeyboardEvent(int key, bool keyDown) = 0;
    virtual void formsMouseEvent(int x, int y, bool right, bool keyDown) = 0;
    virtual void formsMouseWheelEvent(bool flag) = 0;
    virtual void formsStartScreenCapture() = 0;
    virtual void formsStopScreenCapture() = 0;
    virtual void formsSetConnInfo(bool up, bool standby, const IosString& cur, const IosString& pri,
                                  const IosString& sec, const IosString& master) = 0;
    // The core's car-display bridge id (call 52).
    virtual void formsCPCreate(int id) = 0;

protected:
    ~IOSFormsDelegate() {}
};

// A shell object the bridge names by id.
class IOSFormsObject {
public:
    // The id only.
    explicit IOSFormsObject(int id);
    // An id the core gave (zero or above): registered in the forms object's
    // table of the core's ids.
    IOSFormsObject(int id, IOSForms* forms);
    // A new negative id of the shell's own from the forms object.
    explicit IOSFormsObject(IOSForms* forms);
    virtual ~IOSFormsObject() {}
    IOSFormsObject(const IOSFormsObject&) = delete;
    IOSFormsObject& operator=(const IOSFormsObject&) = delete;

    int obj_id() const { return objId; }
    // Not owned: the forms object outlives the objects it names.
    IOSForms* forms() const { return formsObject; }

    // Call 51: gives a shell-assigned id back (a core id is left alone).
    void forms_delete_object(IosAsyncReader* reader);

    // The methods by call index (IOS_ASYNC_CALLS entries; null where the
    // class has none).
    virtual const IosAsyncMethod* ios_async_methods() const;
    // What the ring reader needs to perform a call on this object.
    IosAsyncSignal::Target Target() { return {this, ios_async_methods()}; }

protected:
    int objId;
    IOSForms* formsObject = nullptr;
};

class IOSForms : public IOSFormsObject {
public:
    // Registers itself under id; events: the writer of the ring towards the core.
    IOSForms(int id, IosEventWriter* events);

    const IosAsyncMethod* ios_async_methods() const override;

    // Shell ids: the complement of a position in obj_table (position 0 is -1).
    int new_id(IOSFormsObject* object);
    // Only a negative id in use goes back on the free list.
    void free_id(int id);
    // The object of a shell id; null (logged) outside the table or free.
    IOSFormsObject* id_obj(int id) const;
    // Core ids (zero and above).
    void set_id_obj(int id, IOSFormsObject* object);
    // Null (logged) outside the table.
    IOSFormsObject* get_id_obj(int id) const;
    // Resolves any id as the ring reader's target.
    IosAsyncSignal::Target target(int id) const;
    IosString localized_texts_get(int index) const;

    // Named events and other calls towards the core.
    void event_headset_plugged_(bool plugged);
    void event_headset_hook_();
    // ticket (not 0): the core answers with "PHONE/DIAL-VERDICT", the ticket
    // and why the dial was not made ("" when it was).
    void event_dial_number_(const std::u16string& number, const IosString& name, int videoMode, int ticket = 0);
    void event_dial_sip_(const std::u16string& sip, const IosString& name, int videoMode, int ticket = 0);
    void event_start_chat_(const std::u16string& text);
    void event_transfer_to_number_(const std::u16string& text);
    void event_pbx_velmora_data_mobility_(const std::u16string& text);
    void event_pause_subscriptions_(bool pause);
    // The tokens as the push service gave them (bytes); nullopt for none.
    void event_push_token_(const std::optional<std::string>& token, const std::optional<std::string>& tokenVoip);
    void trc_(const std::u16string& text);
    void event_phonelist_import_(int value);

    // The text of "PHONE/PUSH-TOKEN" for the tokens; development follows the
    // bundle's entitlements ("aps-environment").
    static std::u16string push_token_text(const std::optional<std::string>& token,
                                          const std::optional<std::string>& tokenVoip, bool development);
    // Whether the bundle's entitlements name the development environment.
    static bool development_environment();

    IosEventWriter* ios_event;
    IOSFormsDelegate* formsDelegate = nullptr;  // not owned

    std::vector<IOSFormsObject*> id_obj_table;
    // A free position holds the next free position (-1 in object).
    struct ShellEntry {
        IOSFormsObject* object;
        int nextFree;
    };
    std::vector<ShellEntry> obj_table;
    int id_free = 0;
    std::vector<IosString> localized_texts;
    size_t change_localized_texts_index = 0;

private:
    void Named(const char16_t* name, const std::u16string& value);
};

// The stand-in bundle: the folder whose files are the application's
// resources (the entitlements as a JSON dictionary in a file with the
// extension ".entitlements"). Empty: none.
void ios_bundle_set_path(const char* path);
// The first resource with that extension, or an empty text.
std::string ios_bundle_resource_of_type(const char* type);
