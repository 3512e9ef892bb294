// The app-level forms object of the core (object id 0): the table of object
// ids both sides use to name objects, the localized texts handed to the
// shell, and one poster per shell call 3-29 and 35-49.
#pragma once

#include <cstdint>
#include <vector>

class ios_async;

// What an id slot holds. A free slot links to the next free one.
enum class IosIdKind : uint8_t { FREE, FORMS, RECORD };

class async_forms {
public:
    explicit async_forms(ios_async* queue);
    ~async_forms();
    async_forms(const async_forms&) = delete;
    async_forms& operator=(const async_forms&) = delete;

    static async_forms* Instance();

    // Takes the first free id for object (doubling the table when none is free).
    int AllocateId(IosIdKind kind, void* object);
    // The object under id, or null when the slot is free, out of range or of another kind.
    void* Lookup(int id, IosIdKind kind) const;
    IosIdKind Kind(int id) const;
    // Puts id back on the free list.
    void FreeId(int id);
    unsigned Capacity() const { return unsigned(ids.size()); }

    // Shell-created peers under negative ids (index ~id). The shell numbers
    // them from its own table; ids beyond MAX_COMPLETIONS are refused.
    static constexpr unsigned MAX_COMPLETIONS = 1u << 16;
    static bool CompletionIdValid(int id) { return id < 0 && unsigned(~id) < MAX_COMPLETIONS; }
    void* Completion(int id) const;
    void SetCompletion(int id, void* peer);
    unsigned CompletionCapacity() const { return unsigned(completions.size()); }

    ios_async* queue;
    int id;

private:
    struct Slot {
        IosIdKind kind;
        void* object;
        int nextFree;  // -1 ends the list
    };
    void GrowIds();
    void GrowCompletions(unsigned index);

    std::vector<Slot> ids;
    int freeHead = -1;
    std::vector<void*> completions;
};

// The localized texts: 54 keys in 28 language columns, English in column 6.
constexpr unsigned IOS_LANGUAGES = 28;
constexpr unsigned IOS_TEXT_KEYS = 54;
constexpr unsigned IOS_LANGUAGE_ENGLISH = 6;
const char* forms_localized(unsigned key, unsigned column);
// Two-letter code of a column ("en" for 6).
const char* forms_language_code(unsigned column);
// The column of the last language change (device I/O's texts follow it).
unsigned forms_language();

void forms_change_language(ios_async* queue, int column);

int forms_set_forms_property(ios_async* queue, const char* name, const char* value);
void forms_webserver_started(ios_async* queue, const char* start, const char* userAgent, const char* webserver,
                             const char* certFix);
void forms_add_local_notification(ios_async* queue, const char* reference, int type, const char* title,
                                  const char* text, const char* smallIcon, const char* largeIcon, const char* sound,
                                  const char* buttonTitle, const char* acceptTitle, const char* rejectTitle,
                                  const char* link);
void forms_remove_local_notification(ios_async* queue, const char* reference);
void forms_set_badge_count(ios_async* queue, const char* reference, int count, const char* text);
void forms_detect_webcams(ios_async* queue, const char* context);
void forms_start_webcam(ios_async* queue, const char* cameraId, const char* context, int width, int height,
                        int hdVideo);
void forms_stop_webcam(ios_async* queue, const char* cameraId);
void forms_webcam_full_intra_request(ios_async* queue, const char* cameraId);
void forms_video_transcode(ios_async* queue, int transcoder, int timestamp, int duration, int sequenceDiff,
                           const void* frame, int length, int width, int height, int stride, int flags, int from,
                           int to);
void forms_contacts_search(ios_async* queue, const char* reference, const char* pattern);
void forms_contacts_search_more(ios_async* queue);
void forms_contacts_lookup(ios_async* queue, const char* reference, const char* number,
                           const char* internationalPrefix, const char* nationalPrefix,
                           const char* subscriberPrefix, const char* areaCode, const char* countryCode);
void forms_webserver_get(ios_async* queue, const char* key, const char* resource);
void forms_webserver_get_sent(ios_async* queue, const char* key);
void forms_cx_use(ios_async* queue, int use, const char* ringtone, int video, int maxGroups, int maxCallsPerGroup);
// flags: video 1, DTMF 2, holding 4, grouping 8, ungrouping 16.
void forms_cx_report_new_incoming_call(ios_async* queue, const char* uuid, const char* number, const char* name,
                                       const char* transfer, const char* called, int flags);
void forms_cx_report_outgoing_call_connecting(ios_async* queue, const char* uuid);
void forms_cx_report_outgoing_call_connected(ios_async* queue, const char* uuid);
void forms_cx_report_call_updated(ios_async* queue, const char* uuid, const char* number, const char* name,
                                  const char* transfer, const char* called, int flags);
void forms_cx_report_call_ended(ios_async* queue, const char* uuid, int reason);
void forms_cx_request_start_call(ios_async* queue, const char* uuid, const char* number, const char* name,
                                 int video);
void forms_cx_request_end_call(ios_async* queue, const char* uuid);
void forms_cx_request_set_held_call(ios_async* queue, const char* uuid, int held);
void forms_cx_request_set_muted_call(ios_async* queue, const char* uuid, int muted);
void forms_cx_request_set_group_call(ios_async* queue, const char* uuid, const char* other);
void forms_cx_request_play_dtmf(ios_async* queue, const char* uuid, const char* digits);
void forms_set_focus(ios_async* queue, const char* app, const char* title);
void forms_set_autostart(ios_async* queue, int on);
void forms_set_offline(ios_async* queue, int value);
void forms_set_hotkey(ios_async* queue, int kind, const char* key);
void forms_set_desktop_notifications(ios_async* queue, int on);
void forms_start_external_app(ios_async* queue, const char* path, const char* parameter);
void forms_set_docking(ios_async* queue, int value);
void forms_app_window_opened(ios_async* queue, const char* app, const char* title);
void forms_set_resize(ios_async* queue, const char* app, int width, int height);
void forms_keyboard_event(ios_async* queue, int key, int down);
void forms_mouse_event(ios_async* queue, int x, int y, int right, int down);
void forms_mouse_wheel_event(ios_async* queue, int flag);
void forms_start_screen_capture(ios_async* queue);
void forms_stop_screen_capture(ios_async* queue);
void forms_set_conn_info(ios_async* queue, int up, int standby, const char* current, const char* primary,
                         const char* secondary, const char* master);
