// A shell table for tests: every shell call is recorded in order (from any
// thread), routes and lists come from the test, the rest is the Linux layer.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "deviceio/platform/ios_shell.h"
#include "deviceio/platform/linux_audio.h"

// Stands in for the platform shell: the constructor copies the Linux table, replaces the entries
// that tests observe or feed, and installs the copy. The replacements are plain functions without
// captures, so they find the recorder through Current(), which allows one live recorder at a time.
// Calls and log lines are added under the lock, and tests fetch them with Take and Logged.
struct ShellRecorder {
    std::mutex lock;
    std::vector<std::string> calls;
    std::vector<std::string> logLines;
    struct Route {
        std::string id, name;
        int handsFree, inputPort, voiceProcessing;
    };
    // One route without and one with the hands-free flag; a test may replace the list, which is
    // read anew at each enumeration.
    std::vector<Route> routes = {{"Handset", "Handset", 0, 0, 1}, {"Handsfree", "Handsfree", 1, 0, 1}};
    std::string tunes, tones, documents;
    IosShell table;

    static ShellRecorder*& Current()
    {
        static ShellRecorder* current = nullptr;
        return current;
    }
    static void Add(const std::string& call)
    {
        std::lock_guard<std::mutex> g(Current()->lock);
        Current()->calls.push_back(call);
    }

    ShellRecorder()
    {
        // Must precede the installation, as the installed functions dereference Current() without
        // a check.
        Current() = this;
        table = *ios_shell_linux();
        table.phone_get_devices = [](ios_device_callback cb, void* ctx) {
            for (auto& r : Current()->routes) cb(ctx, r.id.c_str(), r.name.c_str(), r.handsFree, r.inputPort, r.voiceProcessing);
        };
        // The machine's own sound cards stay out of the tests' routes.
        table.phone_set_devices_changed_handler = [](ios_devices_changed_callback, void*) {};
        table.phone_set_device = [](const char* r) { Add(std::string("route ") + r); };
        table.call_presentation_start = [] { Add("presentation start"); };
        table.call_presentation_end = [] { Add("presentation end"); };
        table.handset_start = [] { Add("handset start"); };
        table.handset_end = [] { Add("handset end"); };
        table.speakerphone_start = [] { Add("speaker start"); };
        table.speakerphone_end = [] { Add("speaker end"); };
        table.headset_start = [] { Add("headset start"); };
        table.headset_end = [] { Add("headset end"); };
        // Answers 0 like the deactivation below, so callers see the session calls succeed.
        table.phone_start_audio_session = [](unsigned, unsigned) {
            Add("session start");
            return 0;
        };
        table.phone_deactivate_audio_session = [] {
            Add("session end");
            return 0;
        };
        table.vlog = [](const char* fmt, va_list args) {
            // Longer lines are cut to 511 characters, so Logged cannot find text beyond that.
            char line[512];
            vsnprintf(line, sizeof(line), fmt, args);
            std::lock_guard<std::mutex> g(Current()->lock);
            Current()->logLines.push_back(line);
        };
        table.phone_play_ringtone = [](const char* d, const char* n, int f) {
            Add(std::string("ringtone ") + (d ? d : "-") + " " + (n ? n : "(null)") + " " + std::to_string(f));
        };
        table.phone_play_notification_tone = [](const char* d, const char* n, int f) {
            Add(std::string("tone ") + (d ? d : "-") + " " + (n ? n : "(null)") + " " + std::to_string(f));
        };
        table.phone_stop_ringtone = [] { Add("stop"); };
        // The pointer leads into the recorder's own string and holds only until the test changes
        // that string.
        table.ringtone_list = [] { return Current()->tunes.c_str(); };
        table.notification_tone_list = [] { return Current()->tones.c_str(); };
        table.documents_directory = [] { return Current()->documents.c_str(); };
        ios_shell_install(&table);
    }
    ~ShellRecorder()
    {
        // The table is taken out first, while its functions still have a recorder to write to.
        ios_shell_install(nullptr);
        Current() = nullptr;
    }
    // Swapping empties the record under the lock, so each call returns just what was added since
    // the previous one.
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
    // Matches any part of a line and, unlike Take, leaves the lines in place.
    bool Logged(const std::string& text)
    {
        std::lock_guard<std::mutex> g(lock);
        for (auto& l : logLines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};
