/*
 * Runs the core's calls to the shell's forms and posts the shell's events back. Tables of
 * functions indexed by call number read the arguments from an IosAsyncReader and pass most of them
 * to formsDelegate; IOSForms uses the full table, a plain IOSFormsObject the base one. IOSForms
 * also maps ids to objects: negative ids are handed out here from a table with a free list, ids
 * from 0 up are chosen by the core. Events go out through ios_event->enqueue, many of them as a
 * name and a value. The end of the code finds a resource file by its extension.
 */
#include "bridge/ios_forms.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "bridge/ios_tables.h"
#include "bridge/shell_json.h"
#include "deviceio/platform/ios_shell.h"

namespace {

// A cast from void* is right only for the type that was stored, so a call's target must have been
// stored as an IOSFormsObject pointer.
IOSFormsObject* object(void* o)
{
    return static_cast<IOSFormsObject*>(o);
}

// Goes through object() because the cast from base to derived may have to adjust the pointer,
// which a direct cast from void* would not do. Nothing checks the type: this is valid only in
// functions of the app table, which IOSForms alone returns.
IOSForms* forms(void* o)
{
    return static_cast<IOSForms*>(object(o));
}

// The delegate of the forms object a call reached (null: the call is dropped).
IOSFormsDelegate* delegate(void* o)
{
    return forms(o)->formsDelegate;
}

// The {} initializers leave the entry of a call that the constructor does not set empty.
struct Methods {
    IosAsyncMethod base[IOS_ASYNC_CALLS] = {};
    IosAsyncMethod app[IOS_ASYNC_CALLS] = {};
    Methods();
};

// Opens an assignment of a lambda whose body follows the macro, so each use has to end in "};".
// The lambdas capture nothing and work only on the object o and the reader r.
#define CALL(index) m[index] = [](void* o, IosAsyncReader* r)

Methods::Methods()
{
    base[IOS_FORMS_DELETE_OBJECT] = [](void* o, IosAsyncReader* r) { object(o)->forms_delete_object(r); };
    IosAsyncMethod* m = app;
    // The full table starts as a copy of the base one, so the delete call works on IOSForms too.
    // This has to come after base is filled and before the entries below.
    for (unsigned i = 0; i < IOS_ASYNC_CALLS; i++) m[i] = base[i];

    // Texts are appended in the order of the calls; that position is the index localized_texts_get
    // expects.
    CALL(IOS_FORMS_ADD_LOCALIZED_TEXT) { forms(o)->localized_texts.push_back(r->get_string()); };
    CALL(IOS_FORMS_CREATE) { (void)o, (void)r; };
    CALL(IOS_FORMS_CHANGE_LOCALIZED_TEXT)
    {
        // Replaces one text per call, with a cursor that lasts from call to call. With three
        // texts, the calls write 0, 1 and 2, and the third sets the cursor back to 0 and reports
        // the new language, so the delegate hears of it once per full round.
        IOSForms* f = forms(o);
        IosString text = r->get_string();
        // Without texts there is no entry 0 to write, and no round that could end.
        if (f->localized_texts.empty()) return;
        // Covers a list that has become shorter than the cursor since the last call.
        if (f->change_localized_texts_index >= f->localized_texts.size()) f->change_localized_texts_index = 0;
        f->localized_texts[f->change_localized_texts_index++] = text;
        if (f->change_localized_texts_index >= f->localized_texts.size()) {
            f->change_localized_texts_index = 0;
            if (f->formsDelegate) f->formsDelegate->formsSetLanguage();
        }
    };
    CALL(IOS_FORMS_SET_FORMS_PROPERTY)
    {
        // Declarators in one declaration are initialized from left to right, so name is read
        // first. Reads written as arguments of the delegate call would have no fixed order.
        // Reading happens before the delegate is looked up, here and in the calls below.
        IosString name = r->get_string(), value = r->get_string();
        if (auto d = delegate(o)) d->formsSetFormsProperty(name, value);
    };
    CALL(IOS_FORMS_WEBSERVER_STARTED)
    {
        IosString a = r->get_string(), b = r->get_string(), c = r->get_string(), e = r->get_string();
        if (auto d = delegate(o)) d->formsWebserverStarted(a, b, c, e);
    };
    CALL(IOS_FORMS_ADD_LOCAL_NOTIFICATION)
    {
        IosString ref = r->get_string();
        int type = r->get_int();
        IosString t[9];
        // Fills the nine strings in slot order; the delegate receives them in the same order.
        for (auto& s : t) s = r->get_string();
        if (auto d = delegate(o)) d->formsAddLocalNotification(ref, type, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8]);
    };
    CALL(IOS_FORMS_REMOVE_LOCAL_NOTIFICATION)
    {
        IosString ref = r->get_string();
        if (auto d = delegate(o)) d->formsRemoveLocalNotification(ref);
    };
    CALL(IOS_FORMS_SET_BADGE_COUNT)
    {
        IosString ref = r->get_string();
        int count = r->get_int();
        IosString text = r->get_string();
        if (auto d = delegate(o)) d->formsSetBadgeCount(ref, count, text);
    };
    CALL(IOS_FORMS_DETECT_WEBCAMS)
    {
        IosString context = r->get_string();
        if (auto d = delegate(o)) d->formsDetectWebcams(context);
    };
    CALL(IOS_FORMS_START_WEBCAM)
    {
        IosString id = r->get_string(), context = r->get_string();
        int width = r->get_int(), height = r->get_int();
        bool hd = r->get_bool();
        if (auto d = delegate(o)) d->formsStartWebcam(id, context, width, height, hd);
    };
    CALL(IOS_FORMS_STOP_WEBCAM)
    {
        IosString id = r->get_string();
        if (auto d = delegate(o)) d->formsStopWebcam(id);
    };
    CALL(IOS_FORMS_WEBCAM_FULL_INTRA_REQUEST)
    {
        IosString id = r->get_string();
        if (auto d = delegate(o)) d->formsWebcamFullIntraRequest(id);
    };
    CALL(IOS_FORMS_VIDEO_TRANSCODE)
    {
        // Four ints come before the frame and six after it, so the frame has to be read between
        // the two groups.
        int transcoder = r->get_int(), timestamp = r->get_int(), duration = r->get_int(), diff = r->get_int();
        auto d = delegate(o);
        int length = 0;
        // Claimed only when someone takes it; else the ring frees the copy.
        uint8_t* frame = r->get_byte_array(&length, d != nullptr);
        int v[6];
        for (int& x : v) x = r->get_int();
        // A claimed frame is the delegate's to release from here on. A null frame is reported with
        // length 0, and the difference is cut to 16 signed bits, so 65535 arrives as -1.
        if (d) d->formsVideoTranscode(transcoder, timestamp, duration, int16_t(diff), frame, frame ? length : 0, v[0], v[1], v[2], v[3], v[4], v[5]);
    };
    CALL(IOS_FORMS_CONTACTS_SEARCH)
    {
        IosString ref = r->get_string(), pattern = r->get_string();
        if (auto d = delegate(o)) d->formsContactsSearch(ref, pattern);
    };
    CALL(IOS_FORMS_CONTACTS_SEARCH_MORE)
    {
        (void)r;
        if (auto d = delegate(o)) d->formsContactsSearchMore();
    };
    CALL(IOS_FORMS_CONTACTS_LOOKUP)
    {
        IosString t[7];
        for (auto& s : t) s = r->get_string();
        if (auto d = delegate(o)) d->formsContactsLookup(t[0], t[1], t[2], t[3], t[4], t[5], t[6]);
    };
    CALL(IOS_FORMS_WEBSERVER_GET)
    {
        IosString key = r->get_string(), resource = r->get_string();
        if (auto d = delegate(o)) d->formsWebserverGet(key, resource);
    };
    CALL(IOS_FORMS_WEBSERVER_GET_SENT)
    {
        IosString key = r->get_string();
        if (auto d = delegate(o)) d->formsWebserverGetSent(key);
    };
    CALL(IOS_FORMS_CX_USE)
    {
        bool use = r->get_bool();
        IosString ringtone = r->get_string();
        bool video = r->get_bool();
        int groups = r->get_int(), calls = r->get_int();
        if (auto d = delegate(o)) d->formsCxUse(use, ringtone, video, groups, calls);
    };
    CALL(IOS_FORMS_CX_REPORT_NEW_INCOMING_CALL)
    {
        // Five strings, then the flags; IOS_FORMS_CX_REPORT_CALL_UPDATED reads the same layout.
        IosString t[5];
        for (auto& s : t) s = r->get_string();
        int flags = r->get_int();
        if (auto d = delegate(o)) d->formsCxReportNewIncomingCall(t[0], t[1], t[2], t[3], t[4], flags);
    };
    CALL(IOS_FORMS_CX_REPORT_OUTGOING_CALL_CONNECTING)
    {
        IosString uuid = r->get_string();
        if (auto d = delegate(o)) d->formsCxReportOutgoingCallConnecting(uuid);
    };
    CALL(IOS_FORMS_CX_REPORT_OUTGOING_CALL_CONNECTED)
    {
        IosString uuid = r->get_string();
        if (auto d = delegate(o)) d->formsCxReportOutgoingCallConnected(uuid);
    };
    CALL(IOS_FORMS_CX_REPORT_CALL_UPDATED)
    {
        IosString t[5];
        for (auto& s : t) s = r->get_string();
        int flags = r->get_int();
        if (auto d = delegate(o)) d->formsCxReportCallUpdated(t[0], t[1], t[2], t[3], t[4], flags);
    };
    CALL(IOS_FORMS_CX_REPORT_CALL_ENDED)
    {
        IosString uuid = r->get_string();
        int reason = r->get_int();
        if (auto d = delegate(o)) d->formsCxReportCallEnded(uuid, reason);
    };
    CALL(IOS_FORMS_CX_REQUEST_START_CALL)
    {
        IosString uuid = r->get_string(), number = r->get_string(), name = r->get_string();
        bool video = r->get_bool();
        if (auto d = delegate(o)) d->formsCxRequestStartCall(uuid, number, name, video);
    };
    CALL(IOS_FORMS_CX_REQUEST_END_CALL)
    {
        IosString uuid = r->get_string();
        if (auto d = delegate(o)) d->formsCxRequestEndCall(uuid);
    };
    CALL(IOS_FORMS_CX_REQUEST_SET_HELD_CALL)
    {
        IosString uuid = r->get_string();
        bool held = r->get_bool();
        if (auto d = delegate(o)) d->formsCxRequestSetHeldCall(uuid, held);
    };
    CALL(IOS_FORMS_CX_REQUEST_SET_MUTED_CALL)
    {
        IosString uuid = r->get_string();
        bool muted = r->get_bool();
        if (auto d = delegate(o)) d->formsCxRequestSetMutedCall(uuid, muted);
    };
    CALL(IOS_FORMS_CX_REQUEST_SET_GROUP_CALL)
    {
        IosString uuid = r->get_string(), with = r->get_string();
        if (auto d = delegate(o)) d->formsCxRequestSetGroupCall(uuid, with);
    };
    CALL(IOS_FORMS_CX_REQUEST_PLAY_DTMF)
    {
        IosString uuid = r->get_string(), digits = r->get_string();
        if (auto d = delegate(o)) d->formsCxRequestPlayDTMF(uuid, digits);
    };
    // The phone list is not kept on this platform: an import answers at once
    // that there is nothing, a loop request is answered, the rest is ignored.
    CALL(IOS_FORMS_PHONELIST_IMPORT)
    {
        r->get_bool();
        // Posts IOS_EVENT_PHONELIST_IMPORT with 0 and -1.
        forms(o)->event_phonelist_import_(-1);
    };
    CALL(IOS_FORMS_PHONELIST_EXPORT) { (void)o, (void)r; };
    CALL(IOS_FORMS_PHONELIST_LOOP)
    {
        (void)r;
        // The literal 0 matches the int constructor of IosEventArg exactly, so it travels as a
        // number and not as nil.
        forms(o)->ios_event->enqueue(IOS_EVENT_PHONELIST_LOOP, {0});
    };
    CALL(IOS_FORMS_PHONELIST_DELETE) { (void)o, (void)r; };
    CALL(IOS_FORMS_PHONELIST_DELETE_LIST) { (void)o, (void)r; };
    CALL(IOS_FORMS_SET_FOCUS)
    {
        IosString app = r->get_string(), title = r->get_string();
        if (auto d = delegate(o)) d->formsSetFocus(app, title);
    };
    CALL(IOS_FORMS_SET_AUTOSTART)
    {
        bool on = r->get_bool();
        if (auto d = delegate(o)) d->formsSetAutostart(on);
    };
    CALL(IOS_FORMS_SET_OFFLINE)
    {
        int value = r->get_int();
        if (auto d = delegate(o)) d->formsSetOffline(value);
    };
    CALL(IOS_FORMS_SET_HOTKEY)
    {
        int kind = r->get_int();
        IosString key = r->get_string();
        if (auto d = delegate(o)) d->formsSetHotkey(kind, key);
    };
    CALL(IOS_FORMS_SET_DESKTOP_NOTIFICATIONS)
    {
        bool on = r->get_bool();
        if (auto d = delegate(o)) d->formsSetDesktopNotifications(on);
    };
    CALL(IOS_FORMS_START_EXTERNAL_APP)
    {
        IosString app = r->get_string(), param = r->get_string();
        if (auto d = delegate(o)) d->formsStartExternalApp(app, param);
    };
    CALL(IOS_FORMS_SET_DOCKING)
    {
        int value = r->get_int();
        if (auto d = delegate(o)) d->formsSetDocking(value);
    };
    CALL(IOS_FORMS_APP_WINDOW_OPENED)
    {
        IosString app = r->get_string(), title = r->get_string();
        if (auto d = delegate(o)) d->formsAppWindowOpened(app, title);
    };
    CALL(IOS_FORMS_SET_RESIZE)
    {
        IosString app = r->get_string();
        int width = r->get_int(), height = r->get_int();
        if (auto d = delegate(o)) d->formsSetResize(app, width, height);
    };
    CALL(IOS_FORMS_KEYBOARD_EVENT)
    {
        int key = r->get_int();
        bool down = r->get_bool();
        if (auto d = delegate(o)) d->formsKeyboardEvent(key, down);
    };
    CALL(IOS_FORMS_MOUSE_EVENT)
    {
        int x = r->get_int(), y = r->get_int();
        bool right = r->get_bool(), down = r->get_bool();
        if (auto d = delegate(o)) d->formsMouseEvent(x, y, right, down);
    };
    CALL(IOS_FORMS_MOUSE_WHEEL_EVENT)
    {
        bool flag = r->get_bool();
        if (auto d = delegate(o)) d->formsMouseWheelEvent(flag);
    };
    CALL(IOS_FORMS_START_SCREEN_CAPTURE)
    {
        (void)r;
        if (auto d = delegate(o)) d->formsStartScreenCapture();
    };
    CALL(IOS_FORMS_STOP_SCREEN_CAPTURE)
    {
        (void)r;
        if (auto d = delegate(o)) d->formsStopScreenCapture();
    };
    CALL(IOS_FORMS_SET_CONN_INFO)
    {
        // Both flags come before the four strings, again read in declaration order.
        bool up = r->get_bool(), standby = r->get_bool();
        IosString t[4];
        for (auto& s : t) s = r->get_string();
        if (auto d = delegate(o)) d->formsSetConnInfo(up, standby, t[0], t[1], t[2], t[3]);
    };
    CALL(IOS_FORMS_CP_CREATE)
    {
        int id = r->get_int();
        if (auto d = delegate(o)) d->formsCPCreate(id);
    };
}

#undef CALL

const Methods& methods()
{
    // Built on first use, which C++ makes safe across threads, and constant afterwards, so objects
    // can share the tables without a lock.
    static const Methods m;
    return m;
}

// Guards bundlePath, which may be set and read by different threads.
std::mutex bundleLock;
std::string bundlePath;

void hex(const std::string& bytes, std::u16string& out)
{
    static const char16_t digits[] = u"0123456789abcdef";
    // The unsigned type keeps bytes from 0x80 up from giving a negative index. The byte 0xa7 is
    // written as "a7", high digit first.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
}

}  // namespace

// ---- IOSFormsObject ----

IOSFormsObject::IOSFormsObject(int id) : objId(id) {}

// For an object whose id the core has chosen: it is registered under that id, which must not be
// negative.
IOSFormsObject::IOSFormsObject(int id, IOSForms* forms) : objId(id), formsObject(forms)
{
    if (forms) forms->set_id_obj(id, this);
}

// For an object the shell creates itself: new_id picks a negative id. Without a forms object the
// id stays 0 and nothing is registered.
IOSFormsObject::IOSFormsObject(IOSForms* forms) : objId(0), formsObject(forms)
{
    if (forms) objId = forms->new_id(this);
}

// Gives back the id but does not destroy the object. From then on id_obj answers null for the id,
// until new_id uses the entry again.
void IOSFormsObject::forms_delete_object(IosAsyncReader*)
{
    // The core's ids are the core's own: only a shell id goes back.
    if (objId < 0 && formsObject) formsObject->free_id(objId);
    else ios_log("IOSForms delete of core id %d ignored", objId);
}

const IosAsyncMethod* IOSFormsObject::ios_async_methods() const
{
    return methods().base;
}

// ---- IOSForms ----

IOSForms::IOSForms(int id, IosEventWriter* events) : IOSFormsObject(id), ios_event(events)
{
    formsObject = this;
    // The forms object is its own formsObject and is entered in the table of core ids, so that
    // target() finds it like any other object.
    set_id_obj(id, this);
}

const IosAsyncMethod* IOSForms::ios_async_methods() const
{
    return methods().app;
}

int IOSForms::new_id(IOSFormsObject* object)
{
    // id_free is the first free position, and each free entry names the next one. With three
    // entries and id_free 3, freeing position 2 makes id_free 2 and links it to 3; the next object
    // gets position 2, and the one after it is appended at 3.
    int position = id_free;
    if (size_t(position) >= obj_table.size()) {
        obj_table.push_back({object, -1});
        position = int(obj_table.size() - 1);
        id_free = int(obj_table.size());
    }
    else {
        // The link has to be read before the entry is overwritten.
        id_free = obj_table[size_t(position)].nextFree;
        obj_table[size_t(position)] = {object, -1};
    }
    // The complement makes any position negative: 0 becomes -1 and 2 becomes -3. Shell ids
    // therefore cannot collide with core ids, and ~id gives the position back.
    return ~position;
}

void IOSForms::free_id(int id)
{
    // A second free of the same id would link the list to itself.
    if (id >= 0 || size_t(~id) >= obj_table.size() || !obj_table[size_t(~id)].object) {
        ios_log("IOSForms free_id %d not in use", id);
        return;
    }
    size_t position = size_t(~id);
    // The freed entry becomes the head of the list, so the id freed last is the first to be used
    // again. The null object marks it as free.
    obj_table[position] = {nullptr, id_free};
    id_free = int(position);
}

// An id that was given back is still inside the table and yields null without a log line; only an
// id outside the table is logged.
IOSFormsObject* IOSForms::id_obj(int id) const
{
    if (id >= 0 || size_t(~id) >= obj_table.size()) {
        ios_log("IOSForms id_obj %d outside the table", id);
        return nullptr;
    }
    return obj_table[size_t(~id)].object;
}

void IOSForms::set_id_obj(int id, IOSFormsObject* object)
{
    if (id < 0) {
        ios_log("IOSForms set_id_obj %d: not a core id", id);
        return;
    }
    // Core ids index the table directly and need not come in order: id 5 in an empty table makes
    // six entries, the first five of them null.
    if (id_obj_table.size() <= size_t(id)) id_obj_table.resize(size_t(id) + 1, nullptr);
    id_obj_table[size_t(id)] = object;
}

IOSFormsObject* IOSForms::get_id_obj(int id) const
{
    if (id < 0 || size_t(id) >= id_obj_table.size()) {
        ios_log("IOSForms get_id_obj %d outside the table", id);
        return nullptr;
    }
    return id_obj_table[size_t(id)];
}

IosAsyncSignal::Target IOSForms::target(int id) const
{
    // The sign picks the table: -1 is entry 0 of obj_table, 0 is entry 0 of id_obj_table. An
    // unknown id gives an empty target.
    IOSFormsObject* o = id < 0 ? id_obj(id) : get_id_obj(id);
    return o ? o->Target() : IosAsyncSignal::Target{nullptr, nullptr};
}

IosString IOSForms::localized_texts_get(int index) const
{
    // No text at this index is reported as nullopt, which a caller can tell from an empty text.
    if (index < 0 || size_t(index) >= localized_texts.size()) return std::nullopt;
    return localized_texts[size_t(index)];
}

void IOSForms::Named(const char16_t* name, const std::u16string& value)
{
    // The arguments hold pointers to the strings, not copies. enqueue converts them to UTF-8
    // before it returns, so callers may pass a temporary as the value.
    ios_event->enqueue(IOS_EVENT_PROPERTY, {name, value});
}

void IOSForms::event_headset_plugged_(bool plugged)
{
    // The core's flag() looks at the first character, so "1" and "0" are read as true and false.
    Named(u"DSP/HEADSET-PLUGGED", plugged ? u"1" : u"0");
}

void IOSForms::event_headset_hook_()
{
    Named(u"DSP/HEADSET-HOOK", u"");
}

// Joins the fields that dial() in bridge/ios_event_handlers.cpp takes apart, with line feeds
// between them. Number 100, name Ann, mode 1 and ticket 7 make four fields. A missing name leaves
// its field empty, so that the mode stays third.
static std::u16string dial_value(const std::u16string& number, const IosString& name, int videoMode, int ticket)
{
    std::string mode = std::to_string(videoMode);
    // Ticket 0 means that nobody waits for a verdict; the fourth field is then left out and dial()
    // sends none.
    if (ticket) mode += "\n" + std::to_string(ticket);
    // The mode text holds only digits, a sign or a line feed, so it can be widened character by
    // character.
    return number + u"\n" + (name ? *name : std::u16string()) + u"\n" + std::u16string(mode.begin(), mode.end());
}

void IOSForms::event_dial_number_(const std::u16string& number, const IosString& name, int videoMode, int ticket)
{
    Named(u"PHONE/DIAL-NUMBER", dial_value(number, name, videoMode, ticket));
}

void IOSForms::event_dial_sip_(const std::u16string& sip, const IosString& name, int videoMode, int ticket)
{
    Named(u"PHONE/DIAL-SIP", dial_value(sip, name, videoMode, ticket));
}

void IOSForms::event_start_chat_(const std::u16string& text)
{
    Named(u"PHONE/START-CHAT", text);
}

void IOSForms::event_transfer_to_number_(const std::u16string& text)
{
    Named(u"PHONE/TRANSFER-TO-NUMBER", text);
}

void IOSForms::event_pbx_velmora_data_mobility_(const std::u16string& text)
{
    Named(u"PHONE/PBX-VELMORA-DATA-MOBILITY", text);
}

void IOSForms::event_pause_subscriptions_(bool pause)
{
    Named(u"PHONE/PAUSE-SUBSCRIPTIONS", pause ? u"1" : u"0");
}

// Writes each token as a four-character prefix, chosen by kind and environment, and its bytes in
// hex. In development, a VoIP token 01 ab and a token 02 give "004a01ab 004802". The VoIP token
// comes first, a space appears only between two tokens, and no token at all gives an empty text.
std::u16string IOSForms::push_token_text(const std::optional<std::string>& token,
                                         const std::optional<std::string>& tokenVoip, bool development)
{
    std::u16string text;
    if (tokenVoip) {
        text += development ? u"004a" : u"0049";
        hex(*tokenVoip, text);
    }
    if (token) {
        if (!text.empty()) text += u' ';
        text += development ? u"0048" : u"0047";
        hex(*token, text);
    }
    return text;
}

// Looks for the push environment in the bundle's entitlements file. A missing file, one over
// 1048576 bytes, text that does not decode and a missing key all count as not development.
bool IOSForms::development_environment()
{
    std::string path = ios_bundle_resource_of_type("entitlements");
    if (path.empty()) return false;
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    if (text.size() > 1 << 20) return false;
    JsonIo json;
    if (!json.decode(ios_utf16(text.c_str()))) return false;
    uint16_t root = json.get_object(JsonIo::NONE, std::nullopt);
    JsonText env = json.get_value_view(root, JsonIo::FLAG_STRING, std::u16string_view(u"aps-environment"));
    // Only the exact value "development" counts.
    return env && *env == u"development";
}

void IOSForms::event_push_token_(const std::optional<std::string>& token, const std::optional<std::string>& tokenVoip)
{
    // The entitlements file is read again for each token event; the answer is not kept.
    Named(u"PHONE/PUSH-TOKEN", push_token_text(token, tokenVoip, development_environment()));
}

void IOSForms::trc_(const std::u16string& text)
{
    ios_event->enqueue(IOS_EVENT_TRC, {text});
}

void IOSForms::event_phonelist_import_(int value)
{
    // The core's handler reads two ints, so the leading 0 must stay in front of the value.
    ios_event->enqueue(IOS_EVENT_PHONELIST_IMPORT, {0, value});
}

// ---- the stand-in bundle ----

void ios_bundle_set_path(const char* path)
{
    std::lock_guard<std::mutex> g(bundleLock);
    // Null clears the path, after which lookups find nothing.
    bundlePath = path ? path : "";
}

std::string ios_bundle_resource_of_type(const char* type)
{
    std::string dir;
    {
        std::lock_guard<std::mutex> g(bundleLock);
        // Copies the path so that the lock is not held while the directory is read.
        dir = bundlePath;
    }
    if (dir.empty()) return std::string();
    std::string suffix = std::string(".") + type;
    std::string found;
    if (DIR* d = opendir(dir.c_str())) {
        // readdir gives names in no fixed order, so the smallest matching name is kept: of
        // b.entitlements and a.entitlements, a.entitlements wins on every run. A name that is
        // nothing but the suffix does not match, because it has to be longer than the suffix.
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                (found.empty() || name < found))
                found = name;
        }
        closedir(d);
    }
    return found.empty() ? std::string() : dir + "/" + found;
}
