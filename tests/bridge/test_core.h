// A client core for the bridge's tests: every entry point records one line
// ("phone_dial_number 100 nil 0"); phone_run records its command line and
// the thread it runs on, then runs the loop (or holds it when asked).
#pragma once

#include <pthread.h>
#include <sched.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/ios_core.h"
#include "runtime/iomux.h"

namespace test_core {

// Stands in for the client core by writing down what the bridge calls. table() hands out the entry
// points, each of which adds one line to a shared list, and tests look at that list with wait_for
// and count. run() plays the core's main function: it notes its surroundings, waits while holdLoop
// is set, and then stays in the given loop until that returns. The state is global and guarded by
// this mutex, because the core's thread and the test's thread both use it.
inline std::mutex lock;
// Signalled after each new entry and by release(); wait_for and a held run() both sleep on it,
// which is why notify_all is used.
inline std::condition_variable changed;
inline std::vector<std::string> entries;
inline std::vector<std::string> argv;
inline std::string threadName;
// This and the next two fields describe the thread phone_run was called on; 0 and -1 mean it has
// not been called yet.
inline size_t stackSize = 0;
inline int policy = -1;
inline int priority = -1;
// Set together with the "phone_run" entry and cleared together with "phone_run returned", so it
// can be used only between those two.
inline IIoMux* loop = nullptr;
inline UAppClientMain* platform = nullptr;
inline bool holdLoop = false;  // phone_run blocks before running the loop

// Keeps a null pointer and an empty string apart: nil without quotes against a pair of quotes.
// Quotes inside the text are not escaped.
inline std::string s(const char* v)
{
    return v ? "\"" + std::string(v) + "\"" : "nil";
}

// Takes the lock itself, and the mutex is not recursive, so code that already holds it must push
// to entries directly, as run() does.
inline void add(const std::string& line)
{
    std::lock_guard<std::mutex> g(lock);
    entries.push_back(line);
    changed.notify_all();
}

// Looks through the whole list before sleeping, so a line recorded earlier is found at once. To
// wait for a second occurrence of the same line, call reset() first. Gives false when ms
// milliseconds pass without a match on the full line.
inline bool wait_for(const std::string& line, unsigned ms = 10000)
{
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::milliseconds(ms), [&] {
        for (auto& e : entries)
            if (e == line) return true;
        return false;
    });
}

// Counts what is there now, without waiting; each comparison adds 0 or 1.
inline size_t count(const std::string& line)
{
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    for (auto& e : entries) n += e == line;
    return n;
}

// Clearing the flag alone would not wake a run() that is already asleep; the notification does. If
// run() has not reached its wait yet, it finds the flag cleared and goes straight on.
inline void release()
{
    std::lock_guard<std::mutex> g(lock);
    holdLoop = false;
    changed.notify_all();
}

inline int run(IIoMux* iomux, UAppClientMain* p, int argc, char** args)
{
    {
        std::lock_guard<std::mutex> g(lock);
        // Copies the strings, so tests can read them after the caller's array is gone.
        argv.assign(args, args + argc);
        char name[32] = "";
        pthread_getname_np(pthread_self(), name, sizeof(name));
        threadName = name;
        pthread_attr_t attr;
        // Reads the attributes of the running thread, not the defaults, so stackSize is what the
        // creator really asked for or was given. The attribute object has to be destroyed
        // afterwards.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stackSize);
        pthread_attr_destroy(&attr);
        struct sched_param sp;
        pthread_getschedparam(pthread_self(), &policy, &sp);
        priority = sp.sched_priority;
        loop = iomux;
        platform = p;
        // Pushed under the same lock as the fields above, so a test woken by this line sees them
        // filled in.
        entries.push_back("phone_run");
        changed.notify_all();
    }
    {
        std::unique_lock<std::mutex> g(lock);
        // Waiting gives up the mutex, so other entry points can still record and release() can get
        // in while the loop is held.
        changed.wait(g, [] { return !holdLoop; });
    }
    // Runs without the lock; an entry point called from the loop takes it in add() and would
    // otherwise block forever.
    iomux->Run();
    std::lock_guard<std::mutex> g(lock);
    loop = nullptr;
    platform = nullptr;
    entries.push_back("phone_run returned");
    changed.notify_all();
    return 0;
}

// The functions capture nothing, since the table holds plain function pointers; this is why the
// record lives in global variables.
inline IosClientCore table()
{
    // Clears the whole table first, so a pointer that is not assigned below is null.
    IosClientCore c = {};
    c.phone_run = run;
    c.phone_unbind_sockets = [] { add("phone_unbind_sockets"); };
    c.phone_rebind_sockets = [] { add("phone_rebind_sockets"); };
    c.phone_close_tcp_sockets = [] { add("phone_close_tcp_sockets"); };
    // A call with "100", a null second text and 0 is recorded as phone_dial_number "100" nil 0;
    // expected lines must match this to the blank.
    c.phone_dial_number = [](const char* n, const char* m, int v) {
        add("phone_dial_number " + s(n) + " " + s(m) + " " + std::to_string(v));
    };
    c.phone_dial_sip = [](const char* n, const char* m, int v) {
        add("phone_dial_sip " + s(n) + " " + s(m) + " " + std::to_string(v));
    };
    c.phone_chat = [](const char* a) { add("phone_chat " + s(a)); };
    c.phone_external_call_idle = [](const char* a) { add("phone_external_call_idle " + s(a)); };
    c.phone_external_call_ringing = [](const char* a) { add("phone_external_call_ringing " + s(a)); };
    c.phone_external_call_offhook = [](const char* a) { add("phone_external_call_offhook " + s(a)); };
    c.phone_set_proximity = [](int p, int f) { add("phone_set_proximity " + std::to_string(p) + " " + std::to_string(f)); };
    c.phone_ras_registration_check = [] { add("phone_ras_registration_check"); };
    c.phone_set_push_token = [](const char* a) { add("phone_set_push_token " + s(a)); };
    c.phone_push_notification = [] { add("phone_push_notification"); };
    c.phone_set_expect_touches = [](int p, int f) {
        add("phone_set_expect_touches " + std::to_string(p) + " " + std::to_string(f));
    };
    c.phone_set_shown_locked = [](int p, int f) {
        add("phone_set_shown_locked " + std::to_string(p) + " " + std::to_string(f));
    };
    c.phone_set_active_after_close = [](int f) { add("phone_set_active_after_close " + std::to_string(f)); };
    c.phone_set_active_after_close_asked = [](int f) { add("phone_set_active_after_close_asked " + std::to_string(f)); };
    c.phone_set_address_book_inaccessible_warned = [](int f) {
        add("phone_set_address_book_inaccessible_warned " + std::to_string(f));
    };
    c.phone_local_notification_clicked = [](const char* a) { add("phone_local_notification_clicked " + s(a)); };
    c.phone_local_notification_accept = [](const char* a) { add("phone_local_notification_accept " + s(a)); };
    c.phone_local_notification_reject = [](const char* a) { add("phone_local_notification_reject " + s(a)); };
    c.phone_local_notification_reply = [](const char* a, const char* b) {
        add("phone_local_notification_reply " + s(a) + " " + s(b));
    };
    c.phone_contacts_search_result = [](const char* a, const char* b) {
        add("phone_contacts_search_result " + s(a) + " " + s(b));
    };
    c.phone_contacts_lookup_result = [](const char* a, const char* b) {
        add("phone_contacts_lookup_result " + s(a) + " " + s(b));
    };
    // The data is taken by its length and written without quotes, so it needs no terminator. Null
    // data shows as nil, while zero bytes at a valid address leave the line ending in a blank.
    c.phone_webserver_get_result = [](const char* k, int last, int n, const unsigned char* d) {
        add("phone_webserver_get_result " + s(k) + " " + std::to_string(last) + " " +
            (d ? std::string(reinterpret_cast<const char*>(d), size_t(n)) : "nil"));
    };
    c.phone_cx_supported = [](int f) { add("phone_cx_supported " + std::to_string(f)); };
    c.phone_cx_start_call_action = [](const char* u, const char* n, const char* m, int v) {
        add("phone_cx_start_call_action " + s(u) + " " + s(n) + " " + s(m) + " " + std::to_string(v));
    };
    c.phone_cx_answer_call_action = [](const char* u) { add("phone_cx_answer_call_action " + s(u)); };
    c.phone_cx_end_call_action = [](const char* u, int v) {
        add("phone_cx_end_call_action " + s(u) + " " + std::to_string(v));
    };
    c.phone_cx_set_held_call_action = [](const char* u, int v) {
        add("phone_cx_set_held_call_action " + s(u) + " " + std::to_string(v));
    };
    c.phone_cx_set_muted_call_action = [](const char* u, int v) {
        add("phone_cx_set_muted_call_action " + s(u) + " " + std::to_string(v));
    };
    c.phone_cx_set_group_call_action = [](const char* u, const char* o) {
        add("phone_cx_set_group_call_action " + s(u) + " " + s(o));
    };
    c.phone_cx_play_dtmf_call_action = [](const char* u, const char* d) {
        add("phone_cx_play_dtmf_call_action " + s(u) + " " + s(d));
    };
    c.phone_cx_call_error = [](const char* u, int v) { add("phone_cx_call_error " + s(u) + " " + std::to_string(v)); };
    c.phone_cx_show_incoming_call_ui = [](const char* u) { add("phone_cx_show_incoming_call_ui " + s(u)); };
    c.phone_cx_audio_route_changed = [](const char* u, const char* d) {
        add("phone_cx_audio_route_changed " + s(u) + " " + s(d));
    };
    c.phone_cx_check_incoming_call = [](const char* u) { add("phone_cx_check_incoming_call " + s(u)); };
    c.phone_wake_phone = [] { add("phone_wake_phone"); };
    c.phone_set_offline = [](int f) { add("phone_set_offline " + std::to_string(f)); };
    c.phone_hotkey = [](int k, const char* t) { add("phone_hotkey " + std::to_string(k) + " " + s(t)); };
    c.phone_open_permalink = [](const char* a) { add("phone_open_permalink " + s(a)); };
    // The frame's n bytes appear as raw text after the timestamp, and n itself is not printed. p
    // must not be null here.
    c.phone_screen_capture_frame = [](unsigned ts, int n, const unsigned char* p, int w, int h, int st, int f) {
        add("phone_screen_capture_frame " + std::to_string(ts) + " " + std::string(reinterpret_cast<const char*>(p), size_t(n)) +
            " " + std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(st) + " " + std::to_string(f));
    };
    c.phone_screen_capture_stopped = [] { add("phone_screen_capture_stopped"); };
    // Hands the receiver it was given back as the handle. Nothing is allocated, so the delete
    // entry has nothing to free and only records the call.
    c.screen_capture_receiver_create = [](IIoMux*, UIosScreenCaptureReceiver* u) -> void* {
        add("screen_capture_receiver_create");
        return u;
    };
    c.screen_capture_receiver_delete = [](void*) { add("screen_capture_receiver_delete"); };
    return c;
}

// Forgets the recorded lines and arguments, so that a later wait_for cannot match an old line. The
// loop, the platform, the thread's details and holdLoop keep their values.
inline void reset()
{
    std::lock_guard<std::mutex> g(lock);
    entries.clear();
    argv.clear();
}

}  // namespace test_core
