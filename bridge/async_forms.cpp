/*
 * Turns plain function calls into IOS_FORMS_ messages on an ios_async queue, and keeps the id
 * tables and shell texts that go with them. The async_forms object hands out non-negative ids from
 * a growing table with a free list, and maps negative ids to completion peers in a second table.
 * Constructing it claims the first id, publishes the object for Instance, then posts the shell
 * texts followed by the create message. The forms_ functions that take a queue need no async_forms
 * object; they post with id 0 and read nothing back. The selected language is shared by the whole
 * process and outlives any one object.
 */
#include "bridge/async_forms.h"

#include <atomic>

#include "bridge/ios_async.h"
#include "bridge/ios_tables.h"

namespace {

// The most recently constructed object. Written with release and read with acquire, so a thread
// that sees the pointer also sees the tables filled in before it was stored.
std::atomic<async_forms*> instance{nullptr};
// Column into CODES. forms_change_language stores only checked columns, and relaxed order is
// enough because no other data is published through this value.
std::atomic<unsigned> language{IOS_LANGUAGE_ENGLISH};

// Both initial sizes must be above zero, because the tables grow by doubling.
constexpr unsigned INITIAL_IDS = 128;
constexpr unsigned INITIAL_COMPLETIONS = 128;
// The keys the shell shows itself: account repair, restart hint, overlay permission.
constexpr unsigned SHELL_KEYS[3] = {24, 25, 39};

// The position is the language column used by TRANSLATIONS: "cs" is 3, "en" is 6, "de" is 11.
// Reordering the codes would attach the translations to the wrong languages.
const char* const CODES[IOS_LANGUAGES] = {"ba", "ca", "hr", "cs", "da", "nl", "en", "et", "eu", "fi",
                                          "fr", "de", "hu", "it", "lv", "mk", "no", "pl", "pt", "ro",
                                          "ru", "rs", "sk", "si", "es", "sv", "th", "tr"};

// The position is the text key, so an entry inserted in the middle shifts all later keys,
// including 24, 25 and 39 in SHELL_KEYS. A $1 is returned as it stands; nothing here fills it in.
const char* const ENGLISH[IOS_TEXT_KEYS] = {
    "NULL",
    "Copy",
    "Reload",
    "Paste",
    "Inspect",
    "Open trace folder",
    "Show in task bar",
    "Autostart",
    "Start minimized",
    "Exit Ordalis",
    "Later",
    "Update",
    "velmora Ordalis: update available",
    "A new update to version $1 is available.",
    "Update running ...",
    "The update is being installed. Ordalis will automatically restart after the update!",
    "Open",
    "The update of Ordalis couldn't be started. Please contact your administrator.",
    "Share primary desktop",
    "Share secondary desktop (right)",
    "Share secondary desktop (left)",
    "Primary desktop",
    "Secondary desktop",
    "Share secondary desktop",
    "Phone account not enabled ! Click here to repair !",
    "Smartphone restart needed if incoming calls do not ring !",
    "Handset",
    "Handsfree",
    "Headset",
    "Speaker",
    "Connect",
    "Reject",
    "Show",
    "Call from",
    "Missed call from",
    "Call back",
    "via",
    "and",
    "hang up",
    "Overlaying permission needed ! Click here to grant !",
    "Default",
    "Secondary desktop (left)",
    "Secondary desktop (right)",
    "Open ringtone folder",
    "velmora Remote Control: a new update to version $1 is available.",
    "The update of velmora Remote Control is being installed.",
    "Do you want to install velmora Remote Control now?",
    "Install",
    "The installation of the Ordalis update failed and will be retried later again. Please contact your "
    "administrator.",
    "Downloading...",
    "for",
    "by",
    "",
    " ",
};

// One translated text. The table is sparse: a key and column pair without a row is answered in
// English.
struct Translation {
    unsigned key;
    unsigned column;
    const char* text;
};

// Holds the three shell keys in nine languages, 27 rows. The other keys have no rows, so they read
// the same in every language.
const Translation TRANSLATIONS[] = {
    {24, 3, "Telefonní účet není aktivní! Klikněte zde pro opravu!"},
    {24, 5, "Phone Account niet actief ! Klik hier om te repareren !"},
    {24, 10, "Compte téléphone désactivé ! Appuyez pour configurer !"},
    {24, 11, "Phone Account nicht aktiv ! Klicke hier zum reparieren !"},
    {24, 13, "Account telefonico non abilitato! Clicca qui per riparare!"},
    {24, 17, "Phone Account nieaktywny! Kliknij, aby skonfigurować!"},
    {24, 18, "Conta de telefone não habilitada! Clique aqui para corrigir!"},
    {24, 24, "¡Cuenta telefónica no habilitada! Haz clic aquí para corregirlo."},
    {24, 27, "Phone hesabı aktif değil ! Onarmak için buraya tıklayın!"},
    {25, 3, "Pokud příchozí hovory nezvoní, je potřeba restart smartphonu!"},
    {25, 5, "Smartphone Restart nodig wanneer oproepen niet rinkelen ! "},
    {25, 10, "Redémarrer le téléphone si les appels n’arrivent pas !"},
    {25, 11, "Smartphone Restart notwendig wenn Rufe nicht klingeln !"},
    {25, 13, "È necessario riavviare lo smartphone se le chiamate in arrivo non squillano!"},
    {25, 17, "Jeśli połączenia przychodzące nie dzwonią, konieczne jest ponowne uruchomienie smartfonu!"},
    {25, 18, "É necessário reiniciar o smartphone se as chamadas de entrada não tocarem!"},
    {25, 24, "Se necesita reiniciar el Smartphone si las llamadas entrantes no suenan."},
    {25, 27, "Eğer gelen aramalar çalmazsa akıllı telefonun yeniden başlatılması gerekir!"},
    {39, 3, "Je nutná autorizace pro Overlaying! Pro udělení autorizace klikněte zde!"},
    {39, 5, "Overlaying toestemming nodig ! Klik hier om deze te geven ! "},
    {39, 10, "Permission de superposition (overlay) requise! Appuyez pour configurer !"},
    {39, 11, "Overlaying Berechtigung nötig ! Klicke hier zum Erteilen !"},
    {39, 13, "È necessaria l'autorizzazione all'overlaying! Clicca qui per concederla!"},
    {39, 17, "Wymagane zezwolenie overlaying! Kliknij tutaj, aby udzielić zezwolenia!"},
    {39, 18, "Permissão de Overlaying necessária! Clique aqui para conceder!"},
    {39, 24, "Permiso de superposición (overlay) requerido. Haz clic aquí para otorgarlo."},
    {39, 27, "Overlaying izni gerekli ! İzin vermek için buraya tıklayın!"},
};

}  // namespace

// Scans the translations and falls back to English: key 24 with column 11 gives the German text,
// key 24 with column 0 or key 1 with column 11 the English one. The column is only compared, never
// used as an index, so any value is accepted. An unknown key gives an empty string, not null.
const char* forms_localized(unsigned key, unsigned column)
{
    if (key >= IOS_TEXT_KEYS) return "";
    for (const Translation& t : TRANSLATIONS)
        if (t.key == key && t.column == column) return t.text;
    return ENGLISH[key];
}

// An out-of-range column gives the English code, so the result can be used without a null check.
const char* forms_language_code(unsigned column)
{
    return column < IOS_LANGUAGES ? CODES[column] : CODES[IOS_LANGUAGE_ENGLISH];
}

unsigned forms_language()
{
    return language.load(std::memory_order_relaxed);
}

// The steps depend on their order: the free list must exist before AllocateId, and the tables must
// be complete before the object is published.
async_forms::async_forms(ios_async* queue) : queue(queue)
{
    ids.resize(INITIAL_IDS);
    // Chains all slots into the free list: 0 points to 1, 1 to 2, and so on up to 127, which ends
    // the list with -1.
    for (unsigned i = 0; i < INITIAL_IDS; i++) ids[i] = {IosIdKind::FREE, nullptr, i + 1 < INITIAL_IDS ? int(i + 1) : -1};
    freeHead = 0;
    completions.assign(INITIAL_COMPLETIONS, nullptr);
    // As the first allocation this yields id 0, the same value the forms_ functions post as a
    // literal. Allocating anything earlier would break that match.
    id = AllocateId(IosIdKind::FORMS, this);
    instance.store(this, std::memory_order_release);
    // The messages carry the text but not its key, so only the order of SHELL_KEYS tells them
    // apart. English is sent here even if another language was selected before.
    for (unsigned key : SHELL_KEYS)
        queue->post(IOS_FORMS_ADD_LOCALIZED_TEXT, id, forms_localized(key, IOS_LANGUAGE_ENGLISH));
    queue->post(IOS_FORMS_CREATE, id);
}

// Withdraws the published pointer only if it is still this object. If a newer async_forms has
// replaced it, that one stays published.
async_forms::~async_forms()
{
    // compare_exchange_strong needs a modifiable expected value and overwrites it on failure, so
    // this cannot be passed directly.
    async_forms* self = this;
    instance.compare_exchange_strong(self, nullptr);
}

// Null before the first construction and after the published object is destroyed, so callers have
// to check.
async_forms* async_forms::Instance()
{
    return instance.load(std::memory_order_acquire);
}

// Doubles the table and chains the new half, for example slots 128 to 255. Call it only with an
// empty free list, since freeHead is overwritten and remaining free slots would be lost. Ids in
// use keep their value, but references into ids may dangle after the resize.
void async_forms::GrowIds()
{
    unsigned old = unsigned(ids.size());
    ids.resize(old * 2);
    for (unsigned i = old; i < old * 2; i++) ids[i] = {IosIdKind::FREE, nullptr, i + 1 < old * 2 ? int(i + 1) : -1};
    freeHead = int(old);
}

// Pops the head of the free list, growing the table first if the list is empty. The object pointer
// is stored without taking ownership.
int async_forms::AllocateId(IosIdKind kind, void* object)
{
    if (freeHead < 0) GrowIds();
    int i = freeHead;
    freeHead = ids[i].nextFree;
    ids[i] = {kind, object, -1};
    return i;
}

// Negative and too large ids count as FREE, so the other methods can pass in unchecked ids. The
// sign is tested before the cast to unsigned.
IosIdKind async_forms::Kind(int i) const
{
    return i >= 0 && unsigned(i) < ids.size() ? ids[i].kind : IosIdKind::FREE;
}

// Returns the object only if the id is in use with the expected kind, so an id of another kind
// gives null rather than a wrongly typed pointer.
void* async_forms::Lookup(int i, IosIdKind kind) const
{
    return Kind(i) == kind && kind != IosIdKind::FREE ? ids[i].object : nullptr;
}

// Freeing an unused id does nothing; pushing a slot twice would make the free list loop. The
// object itself is not deleted. The slot goes to the head of the list, so the next AllocateId
// returns this same id, and a stale copy of it may then reach a new object.
void async_forms::FreeId(int i)
{
    if (Kind(i) == IosIdKind::FREE) return;
    ids[i] = {IosIdKind::FREE, nullptr, freeHead};
    freeHead = i;
}

// Doubles until the index fits: for index 300 the size goes from 128 through 256 to 512. Existing
// entries keep their place and new ones are null.
void async_forms::GrowCompletions(unsigned index)
{
    size_t n = completions.size();
    while (n <= index) n *= 2;
    completions.resize(n, nullptr);
}

// Completion ids are negative, which keeps them apart from the ids of AllocateId. The complement
// maps them to indexes: -1 is 0, -2 is 1, -128 is 127. An index beyond the table gives null, the
// same as an empty entry.
void* async_forms::Completion(int i) const
{
    if (i >= 0) return nullptr;
    unsigned index = unsigned(~i);
    return index < completions.size() ? completions[index] : nullptr;
}

// Stores the peer for a completion id, or clears it when peer is null. Ids refused by
// CompletionIdValid are ignored without notice.
void async_forms::SetCompletion(int i, void* peer)
{
    if (!CompletionIdValid(i)) return;
    unsigned index = unsigned(~i);
    if (index >= completions.size()) {
        // Clearing an entry beyond the table needs no growth, as Completion already returns null
        // for it.
        if (!peer) return;
        GrowCompletions(index);
    }
    completions[index] = peer;
}

void forms_change_language(ios_async* queue, int column)
{
    // A column outside the table falls back to English rather than reading past it.
    unsigned c = column >= 0 && unsigned(column) < IOS_LANGUAGES ? unsigned(column) : IOS_LANGUAGE_ENGLISH;
    language.store(c, std::memory_order_relaxed);
    // Resends the shell texts in the same order as the constructor, again without their keys, so
    // both loops must keep using SHELL_KEYS.
    for (unsigned key : SHELL_KEYS) queue->post(IOS_FORMS_CHANGE_LOCALIZED_TEXT, 0, forms_localized(key, c));
}

// Replaces null with an empty string for arguments that may be left out.
static const char* or_empty(const char* s)
{
    return s ? s : "";
}

// Returns 1 in every case; the value says nothing about whether the property was applied.
int forms_set_forms_property(ios_async* queue, const char* name, const char* value)
{
    queue->post(IOS_FORMS_SET_FORMS_PROPERTY, 0, name, value);
    return 1;
}

void forms_webserver_started(ios_async* queue, const char* start, const char* userAgent, const char* webserver,
                             const char* certFix)
{
    queue->post(IOS_FORMS_WEBSERVER_STARTED, 0, start, userAgent, webserver, certFix);
}

// The nine strings after type may be null and are posted as empty strings. reference is passed on
// unchanged, so it does not get that treatment.
void forms_add_local_notification(ios_async* queue, const char* reference, int type, const char* title,
                                  const char* text, const char* smallIcon, const char* largeIcon, const char* sound,
                                  const char* buttonTitle, const char* acceptTitle, const char* rejectTitle,
                                  const char* link)
{
    queue->post(IOS_FORMS_ADD_LOCAL_NOTIFICATION, 0, reference, type, or_empty(title), or_empty(text),
                or_empty(smallIcon), or_empty(largeIcon), or_empty(sound), or_empty(buttonTitle),
                or_empty(acceptTitle), or_empty(rejectTitle), or_empty(link));
}

void forms_remove_local_notification(ios_async* queue, const char* reference)
{
    queue->post(IOS_FORMS_REMOVE_LOCAL_NOTIFICATION, 0, reference);
}

void forms_set_badge_count(ios_async* queue, const char* reference, int count, const char* text)
{
    queue->post(IOS_FORMS_SET_BADGE_COUNT, 0, reference, count, or_empty(text));
}

void forms_detect_webcams(ios_async* queue, const char* context)
{
    queue->post(IOS_FORMS_DETECT_WEBCAMS, 0, context);
}

void forms_start_webcam(ios_async* queue, const char* cameraId, const char* context, int width, int height,
                        int hdVideo)
{
    queue->post(IOS_FORMS_START_WEBCAM, 0, cameraId, context, width, height, hdVideo);
}

void forms_stop_webcam(ios_async* queue, const char* cameraId)
{
    queue->post(IOS_FORMS_STOP_WEBCAM, 0, cameraId);
}

void forms_webcam_full_intra_request(ios_async* queue, const char* cameraId)
{
    queue->post(IOS_FORMS_WEBCAM_FULL_INTRA_REQUEST, 0, cameraId);
}

// frame is posted as a bare pointer with its length as the next argument, so the two must stay
// together and in this order.
void forms_video_transcode(ios_async* queue, int transcoder, int timestamp, int duration, int sequenceDiff,
                           const void* frame, int length, int width, int height, int stride, int flags, int from,
                           int to)
{
    queue->post(IOS_FORMS_VIDEO_TRANSCODE, 0, transcoder, timestamp, duration, sequenceDiff, frame, length, width,
                height, stride, flags, from, to);
}

void forms_contacts_search(ios_async* queue, const char* reference, const char* pattern)
{
    queue->post(IOS_FORMS_CONTACTS_SEARCH, 0, reference, pattern);
}

void forms_contacts_search_more(ios_async* queue)
{
    queue->post(IOS_FORMS_CONTACTS_SEARCH_MORE, 0);
}

// The number is not normalised here; it is posted as given, along with the prefixes and codes.
void forms_contacts_lookup(ios_async* queue, const char* reference, const char* number,
                           const char* internationalPrefix, const char* nationalPrefix,
                           const char* subscriberPrefix, const char* areaCode, const char* countryCode)
{
    queue->post(IOS_FORMS_CONTACTS_LOOKUP, 0, reference, number, internationalPrefix, nationalPrefix,
                subscriberPrefix, areaCode, countryCode);
}

void forms_webserver_get(ios_async* queue, const char* key, const char* resource)
{
    queue->post(IOS_FORMS_WEBSERVER_GET, 0, key, resource);
}

void forms_webserver_get_sent(ios_async* queue, const char* key)
{
    queue->post(IOS_FORMS_WEBSERVER_GET_SENT, 0, key);
}

void forms_cx_use(ios_async* queue, int use, const char* ringtone, int video, int maxGroups, int maxCallsPerGroup)
{
    queue->post(IOS_FORMS_CX_USE, 0, use, ringtone, video, maxGroups, maxCallsPerGroup);
}

// Posts the same fields in the same order as forms_cx_report_call_updated, so a change to one
// argument list probably concerns the other.
void forms_cx_report_new_incoming_call(ios_async* queue, const char* uuid, const char* number, const char* name,
                                       const char* transfer, const char* called, int flags)
{
    queue->post(IOS_FORMS_CX_REPORT_NEW_INCOMING_CALL, 0, uuid, number, name, transfer, called, flags);
}

void forms_cx_report_outgoing_call_connecting(ios_async* queue, const char* uuid)
{
    queue->post(IOS_FORMS_CX_REPORT_OUTGOING_CALL_CONNECTING, 0, uuid);
}

void forms_cx_report_outgoing_call_connected(ios_async* queue, const char* uuid)
{
    queue->post(IOS_FORMS_CX_REPORT_OUTGOING_CALL_CONNECTED, 0, uuid);
}

void forms_cx_report_call_updated(ios_async* queue, const char* uuid, const char* number, const char* name,
                                  const char* transfer, const char* called, int flags)
{
    queue->post(IOS_FORMS_CX_REPORT_CALL_UPDATED, 0, uuid, number, name, transfer, called, flags);
}

// reason is passed through as a plain number, without a range check.
void forms_cx_report_call_ended(ios_async* queue, const char* uuid, int reason)
{
    queue->post(IOS_FORMS_CX_REPORT_CALL_ENDED, 0, uuid, reason);
}

void forms_cx_request_start_call(ios_async* queue, const char* uuid, const char* number, const char* name,
                                 int video)
{
    queue->post(IOS_FORMS_CX_REQUEST_START_CALL, 0, uuid, number, name, video);
}

void forms_cx_request_end_call(ios_async* queue, const char* uuid)
{
    queue->post(IOS_FORMS_CX_REQUEST_END_CALL, 0, uuid);
}

void forms_cx_request_set_held_call(ios_async* queue, const char* uuid, int held)
{
    queue->post(IOS_FORMS_CX_REQUEST_SET_HELD_CALL, 0, uuid, held);
}

void forms_cx_request_set_muted_call(ios_async* queue, const char* uuid, int muted)
{
    queue->post(IOS_FORMS_CX_REQUEST_SET_MUTED_CALL, 0, uuid, muted);
}

void forms_cx_request_set_group_call(ios_async* queue, const char* uuid, const char* other)
{
    queue->post(IOS_FORMS_CX_REQUEST_SET_GROUP_CALL, 0, uuid, other);
}

void forms_cx_request_play_dtmf(ios_async* queue, const char* uuid, const char* digits)
{
    queue->post(IOS_FORMS_CX_REQUEST_PLAY_DTMF, 0, uuid, digits);
}

void forms_set_focus(ios_async* queue, const char* app, const char* title)
{
    queue->post(IOS_FORMS_SET_FOCUS, 0, app, title);
}

void forms_set_autostart(ios_async* queue, int on)
{
    queue->post(IOS_FORMS_SET_AUTOSTART, 0, on);
}

void forms_set_offline(ios_async* queue, int value)
{
    queue->post(IOS_FORMS_SET_OFFLINE, 0, value);
}

void forms_set_hotkey(ios_async* queue, int kind, const char* key)
{
    queue->post(IOS_FORMS_SET_HOTKEY, 0, kind, key);
}

void forms_set_desktop_notifications(ios_async* queue, int on)
{
    queue->post(IOS_FORMS_SET_DESKTOP_NOTIFICATIONS, 0, on);
}

void forms_start_external_app(ios_async* queue, const char* path, const char* parameter)
{
    queue->post(IOS_FORMS_START_EXTERNAL_APP, 0, path, parameter);
}

void forms_set_docking(ios_async* queue, int value)
{
    queue->post(IOS_FORMS_SET_DOCKING, 0, value);
}

void forms_app_window_opened(ios_async* queue, const char* app, const char* title)
{
    queue->post(IOS_FORMS_APP_WINDOW_OPENED, 0, app, title);
}

void forms_set_resize(ios_async* queue, const char* app, int width, int height)
{
    queue->post(IOS_FORMS_SET_RESIZE, 0, app, width, height);
}

void forms_keyboard_event(ios_async* queue, int key, int down)
{
    queue->post(IOS_FORMS_KEYBOARD_EVENT, 0, key, down);
}

void forms_mouse_event(ios_async* queue, int x, int y, int right, int down)
{
    queue->post(IOS_FORMS_MOUSE_EVENT, 0, x, y, right, down);
}

void forms_mouse_wheel_event(ios_async* queue, int flag)
{
    queue->post(IOS_FORMS_MOUSE_WHEEL_EVENT, 0, flag);
}

void forms_start_screen_capture(ios_async* queue)
{
    queue->post(IOS_FORMS_START_SCREEN_CAPTURE, 0);
}

void forms_stop_screen_capture(ios_async* queue)
{
    queue->post(IOS_FORMS_STOP_SCREEN_CAPTURE, 0);
}

// Unlike the notification texts, these four strings do not go through or_empty, so a null is
// posted as null.
void forms_set_conn_info(ios_async* queue, int up, int standby, const char* current, const char* primary,
                         const char* secondary, const char* master)
{
    queue->post(IOS_FORMS_SET_CONN_INFO, 0, up, standby, current, primary, secondary, master);
}
