// The two call tables of the bridge: the 83 calls towards the shell and the
// 50 handlers towards the core, with their argument letters.
#pragma once

#include "bridge/ios_async.h"
#include "bridge/ios_event.h"

// Counts calls, not table entries: the arrays below have one more element for the end marker, at
// index 83 here and 50 for the handlers. A new call needs the next free index, a larger count and
// a table entry together. With the count raised and no entry added, the last two elements are both
// zero and the end is found one entry early.
constexpr unsigned IOS_ASYNC_CALLS = 83;
// Valid handler indices are 0 to 49, so a range check has to be index < IOS_EVENT_CALLS; index 50
// is already the end marker.
constexpr unsigned IOS_EVENT_CALLS = 50;

// Indices of the calls towards the shell.
enum IosAsyncCall : unsigned {
    // This number travels in the first slot of a call, and the writer picks the signature letters
    // by it. The values therefore have to follow the order of the table: a shifted entry would
    // give a call the letters of its neighbour, and with them a wrong length and wrong ownership
    // of its slots.
    IOS_FORMS_ADD_LOCALIZED_TEXT = 0,
    IOS_FORMS_CREATE = 1,
    IOS_FORMS_CHANGE_LOCALIZED_TEXT = 2,
    IOS_FORMS_SET_FORMS_PROPERTY = 3,
    IOS_FORMS_WEBSERVER_STARTED = 4,
    IOS_FORMS_ADD_LOCAL_NOTIFICATION = 5,
    IOS_FORMS_REMOVE_LOCAL_NOTIFICATION = 6,
    IOS_FORMS_SET_BADGE_COUNT = 7,
    IOS_FORMS_DETECT_WEBCAMS = 8,
    IOS_FORMS_START_WEBCAM = 9,
    IOS_FORMS_STOP_WEBCAM = 10,
    IOS_FORMS_WEBCAM_FULL_INTRA_REQUEST = 11,
    // From here to 16 the index equals that of the like-named handler towards the core, but this
    // does not carry on: 17 is IOS_FORMS_WEBSERVER_GET_SENT here and IOS_EVENT_CX_SUPPORTED there.
    // The enumerations are separate number spaces, so an index means nothing without its
    // direction.
    IOS_FORMS_VIDEO_TRANSCODE = 12,
    IOS_FORMS_CONTACTS_SEARCH = 13,
    IOS_FORMS_CONTACTS_SEARCH_MORE = 14,
    IOS_FORMS_CONTACTS_LOOKUP = 15,
    IOS_FORMS_WEBSERVER_GET = 16,
    IOS_FORMS_WEBSERVER_GET_SENT = 17,
    IOS_FORMS_CX_USE = 18,
    IOS_FORMS_CX_REPORT_NEW_INCOMING_CALL = 19,
    IOS_FORMS_CX_REPORT_OUTGOING_CALL_CONNECTING = 20,
    IOS_FORMS_CX_REPORT_OUTGOING_CALL_CONNECTED = 21,
    IOS_FORMS_CX_REPORT_CALL_UPDATED = 22,
    IOS_FORMS_CX_REPORT_CALL_ENDED = 23,
    IOS_FORMS_CX_REQUEST_START_CALL = 24,
    IOS_FORMS_CX_REQUEST_END_CALL = 25,
    IOS_FORMS_CX_REQUEST_SET_HELD_CALL = 26,
    IOS_FORMS_CX_REQUEST_SET_MUTED_CALL = 27,
    IOS_FORMS_CX_REQUEST_SET_GROUP_CALL = 28,
    IOS_FORMS_CX_REQUEST_PLAY_DTMF = 29,
    // Import comes before export here, while the handlers have export at 28 and import at 29. No
    // fixed offset leads from one enumeration to the other: it is 1 for import, 3 for export and 2
    // for the loop.
    IOS_FORMS_PHONELIST_IMPORT = 30,
    IOS_FORMS_PHONELIST_EXPORT = 31,
    IOS_FORMS_PHONELIST_LOOP = 32,
    IOS_FORMS_PHONELIST_DELETE = 33,
    IOS_FORMS_PHONELIST_DELETE_LIST = 34,
    IOS_FORMS_SET_FOCUS = 35,
    IOS_FORMS_SET_AUTOSTART = 36,
    IOS_FORMS_SET_OFFLINE = 37,
    IOS_FORMS_SET_HOTKEY = 38,
    IOS_FORMS_SET_DESKTOP_NOTIFICATIONS = 39,
    IOS_FORMS_START_EXTERNAL_APP = 40,
    IOS_FORMS_SET_DOCKING = 41,
    IOS_FORMS_APP_WINDOW_OPENED = 42,
    IOS_FORMS_SET_RESIZE = 43,
    IOS_FORMS_KEYBOARD_EVENT = 44,
    IOS_FORMS_MOUSE_EVENT = 45,
    IOS_FORMS_MOUSE_WHEEL_EVENT = 46,
    IOS_FORMS_START_SCREEN_CAPTURE = 47,
    IOS_FORMS_STOP_SCREEN_CAPTURE = 48,
    IOS_FORMS_SET_CONN_INFO = 49,
    IOS_FORMS_DESTROY_OBJECT = 50,
    IOS_FORMS_DELETE_OBJECT = 51,
    // The CP calls run without a gap from 52 to 82, the end of the table, so a further one can
    // take 83 without renumbering.
    IOS_FORMS_CP_CREATE = 52,
    IOS_FORMS_CP_UI_IMAGE_CREATE = 53,
    IOS_FORMS_CP_IMAGE_SET_CREATE = 54,
    IOS_FORMS_CP_COMPLETION_COMPLETE = 55,
    IOS_FORMS_CP_LIST_ITEM_CREATE = 56,
    IOS_FORMS_CP_LIST_ITEM_WITH_IMAGE_CREATE = 57,
    IOS_FORMS_CP_LIST_ITEM_SET_TEXT = 58,
    IOS_FORMS_CP_LIST_ITEM_SET_DETAIL_TEXT = 59,
    IOS_FORMS_CP_LIST_ITEM_SET_IMAGE = 60,
    IOS_FORMS_CP_LIST_ITEM_ADD = 61,
    IOS_FORMS_CP_LIST_SECTION_CREATE = 62,
    IOS_FORMS_CP_LIST_SECTION_ADD = 63,
    IOS_FORMS_CP_LIST_TEMPLATE_CREATE = 64,
    IOS_FORMS_CP_LIST_TEMPLATE_UPDATE_SECTIONS = 65,
    IOS_FORMS_CP_TITLE_VARIANT_ADD = 66,
    IOS_FORMS_CP_GRID_BUTTON_CREATE = 67,
    IOS_FORMS_CP_GRID_BUTTON_SET_ENABLED = 68,
    IOS_FORMS_CP_GRID_BUTTON_ADD = 69,
    IOS_FORMS_CP_GRID_TEMPLATE_CREATE = 70,
    IOS_FORMS_CP_GRID_TEMPLATE_UPDATE_TITLE = 71,
    IOS_FORMS_CP_GRID_TEMPLATE_UPDATE_GRID_BUTTONS = 72,
    IOS_FORMS_CP_ALERT_ACTION_CREATE = 73,
    IOS_FORMS_CP_ALERT_ACTION_ADD = 74,
    IOS_FORMS_CP_ALERT_TEMPLATE_CREATE = 75,
    IOS_FORMS_CP_INTERFACE_CONTROLLER_SET_ROOT_TEMPLATE = 76,
    IOS_FORMS_CP_INTERFACE_CONTROLLER_PUSH_TEMPLATE = 77,
    IOS_FORMS_CP_INTERFACE_CONTROLLER_POP_TEMPLATE = 78,
    IOS_FORMS_CP_INTERFACE_CONTROLLER_POP_TO_ROOT_TEMPLATE = 79,
    IOS_FORMS_CP_INTERFACE_CONTROLLER_POP_TO_TEMPLATE = 80,
    IOS_FORMS_CP_INTERFACE_CONTROLLER_PRESENT_TEMPLATE = 81,
    // Highest index, one below IOS_ASYNC_CALLS. An index that the writer's letters do not cover
    // yields null letters, and Reclaim then steps over the index slot alone, as for a call without
    // arguments.
    IOS_FORMS_CP_INTERFACE_CONTROLLER_DISMISS_TEMPLATE = 82,
};

// Indices of the handlers towards the core.
enum IosEventCall : unsigned {
    // Zero is a real handler, as it is a real call in the other direction, so an index of 0 cannot
    // stand for "no call".
    IOS_EVENT_TRC = 0,
    IOS_EVENT_PROPERTY = 1,
    IOS_EVENT_LOCAL_NOTIFICATION_CLICKED = 2,
    IOS_EVENT_LOCAL_NOTIFICATION_ACCEPT = 3,
    IOS_EVENT_LOCAL_NOTIFICATION_REJECT = 4,
    IOS_EVENT_LOCAL_NOTIFICATION_REPLY = 5,
    IOS_EVENT_WEBCAM_ADDED = 6,
    IOS_EVENT_WEBCAM_REMOVED = 7,
    IOS_EVENT_WEBCAM_QUERY_RESULT = 8,
    IOS_EVENT_WEBCAM_FAILED = 9,
    IOS_EVENT_WEBCAM_SAMPLE_COPY = 10,
    IOS_EVENT_WEBCAM_SAMPLE = 11,
    IOS_EVENT_VIDEO_TRANSCODE_RESULT = 12,
    IOS_EVENT_CONTACTS_SEARCH_RESULT = 13,
    IOS_EVENT_CONTACTS_SEARCH_MORE = 14,
    IOS_EVENT_CONTACTS_LOOKUP_RESULT = 15,
    IOS_EVENT_WEBSERVER_GET_RESULT = 16,
    // The CX handlers do not form one range: 17 to 26 are followed by 36 and 37 further down. A
    // test on the first and last index would also take in 27 to 35, which are something else.
    IOS_EVENT_CX_SUPPORTED = 17,
    IOS_EVENT_CX_START_CALL_ACTION = 18,
    IOS_EVENT_CX_ANSWER_CALL_ACTION = 19,
    IOS_EVENT_CX_END_CALL_ACTION = 20,
    IOS_EVENT_CX_SET_HELD_CALL_ACTION = 21,
    IOS_EVENT_CX_SET_MUTED_CALL_ACTION = 22,
    IOS_EVENT_CX_SET_GROUP_CALL_ACTION = 23,
    IOS_EVENT_CX_PLAY_DTMF_CALL_ACTION = 24,
    IOS_EVENT_CX_CALL_ERROR = 25,
    IOS_EVENT_CX_SHOW_INCOMING_CALL_UI = 26,
    IOS_EVENT_WAKE_PHONE = 27,
    IOS_EVENT_PHONELIST_EXPORT = 28,
    IOS_EVENT_PHONELIST_IMPORT = 29,
    IOS_EVENT_PHONELIST_LOOP = 30,
    IOS_EVENT_PHONELIST_DELETE = 31,
    IOS_EVENT_PHONELIST_DELETE_LIST = 32,
    IOS_EVENT_OFFLINE = 33,
    IOS_EVENT_HOTKEY = 34,
    IOS_EVENT_SCREEN_CAPTURE_FRAME = 35,
    IOS_EVENT_CX_AUDIO_ROUTE_CHANGED = 36,
    IOS_EVENT_CX_CHECK_INCOMING_CALL = 37,
    IOS_EVENT_OPEN_PERMALINK = 38,
    IOS_EVENT_FREE_OBJECT = 39,
    // Handlers 40 to 49 form one block up to the end, so a valid index of 40 or more picks them
    // out as long as nothing else is appended after 49.
    IOS_EVENT_CP_OBJECT_DESTROYED = 40,
    IOS_EVENT_CP_DID_CONNECT = 41,
    IOS_EVENT_CP_DID_DISCONNECT = 42,
    IOS_EVENT_CP_TEMPLATE_WILL_APPEAR = 43,
    IOS_EVENT_CP_TEMPLATE_DID_APPEAR = 44,
    IOS_EVENT_CP_TEMPLATE_WILL_DISAPPEAR = 45,
    IOS_EVENT_CP_TEMPLATE_DID_DISAPPEAR = 46,
    IOS_EVENT_CP_LIST_ITEM_SELECTED = 47,
    IOS_EVENT_CP_GRID_BUTTON_PRESSED = 48,
    IOS_EVENT_CP_ALERT_ACTION_PRESSED = 49,
};

// Ended by an all-zero entry. The shell fills the selector fields.
extern tag_ios_async_handler ios_async_table[IOS_ASYNC_CALLS + 1];
// Ended by an all-zero entry; both sides use it.
extern const tag_ios_event_handler ios_event_table[IOS_EVENT_CALLS + 1];

// The core handlers (the car-display ones, 40-49, live with the car-display model).
void ios_event_trc(ios_event* event);
// The handlers share one signature, which lets a single function pointer type in the table hold
// them. They return nothing, so the call itself hands back no result. The declarations run in
// index order from 0 to 49, which helps to spot a missing one, but their order has no effect: the
// position in the table decides which handler an index reaches.
void ios_event_property(ios_event* event);
void ios_event_local_notification_clicked(ios_event* event);
void ios_event_local_notification_accept(ios_event* event);
void ios_event_local_notification_reject(ios_event* event);
void ios_event_local_notification_reply(ios_event* event);
void ios_event_webcam_added(ios_event* event);
void ios_event_webcam_removed(ios_event* event);
void ios_event_webcam_query_result(ios_event* event);
void ios_event_webcam_failed(ios_event* event);
void ios_event_webcam_sample_copy(ios_event* event);
void ios_event_webcam_sample(ios_event* event);
void ios_event_video_transcode_result(ios_event* event);
void ios_event_contacts_search_result(ios_event* event);
void ios_event_contacts_search_more(ios_event* event);
void ios_event_contacts_lookup_result(ios_event* event);
void ios_event_webserver_get_result(ios_event* event);
void ios_event_cx_supported(ios_event* event);
void ios_event_cx_start_call_action(ios_event* event);
void ios_event_cx_answer_call_action(ios_event* event);
void ios_event_cx_end_call_action(ios_event* event);
void ios_event_cx_set_held_call_action(ios_event* event);
void ios_event_cx_set_muted_call_action(ios_event* event);
void ios_event_cx_set_group_call_action(ios_event* event);
void ios_event_cx_play_dtmf_call_action(ios_event* event);
void ios_event_cx_call_error(ios_event* event);
void ios_event_cx_show_incoming_call_ui(ios_event* event);
void ios_event_wake_phone(ios_event* event);
void ios_event_phonelist_export(ios_event* event);
void ios_event_phonelist_import(ios_event* event);
void ios_event_phonelist_loop(ios_event* event);
void ios_event_phonelist_delete(ios_event* event);
void ios_event_phonelist_delete_list(ios_event* event);
void ios_event_offline(ios_event* event);
void ios_event_hotkey(ios_event* event);
void ios_event_screen_capture_frame(ios_event* event);
void ios_event_cx_audio_route_changed(ios_event* event);
void ios_event_cx_check_incoming_call(ios_event* event);
void ios_event_open_permalink(ios_event* event);
void ios_event_free_object(ios_event* event);
void ios_event_cp_object_destroyed(ios_event* event);
void ios_event_cp_did_connect(ios_event* event);
void ios_event_cp_did_disconnect(ios_event* event);
void ios_event_cp_template_will_appear(ios_event* event);
void ios_event_cp_template_did_appear(ios_event* event);
void ios_event_cp_template_will_disappear(ios_event* event);
void ios_event_cp_template_did_disappear(ios_event* event);
void ios_event_cp_list_item_selected(ios_event* event);
void ios_event_cp_grid_button_pressed(ios_event* event);
void ios_event_cp_alert_action_pressed(ios_event* event);
