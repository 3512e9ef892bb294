// The recording notification server (notification_server.py) as a child of
// a test, with its JSON lines read from the loop, and a step runner for
// tests that drive the shell's main loop once (an IoMux runs once).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "bridge/ios_data.h"
#include "bridge/shell_json.h"
#include "tests/runtime/loop_helpers.h"
#include "tests/test_paths.h"

// Runs a notification server as a child process and keeps a record of what it reports. Commands go
// to its standard input as JSON lines, and Poll() turns the lines from its standard output into
// events, which the queries then search. Nothing is read between calls of Poll(), so a test passes
// it to RunSteps, which calls it at each tick before checking the current step. RunSteps owns the
// single run of the loop and ends it on success or when the guard time is over.
class NotificationServer {
public:
    // A text the line does not carry stays empty, and a missing number becomes 0.
    struct Event {
        std::string event, title, body, actions, hints, cmd, name;
        uint32_t id = 0, replaces = 0;
        bool fake = false;
    };

    static bool Available()
    {
        return access("/usr/bin/python3", X_OK) == 0 &&
               system("/usr/bin/python3 -c 'import dbus, dbus.service, gi' 2>/dev/null") == 0;
    }

    explicit NotificationServer(bool inlineReply = false)
    {
        int in[2], out[2];
        // When a pipe cannot be made, the process and descriptor members stay -1, which the
        // destructor takes as nothing to end.
        if (pipe(in) != 0) return;
        if (pipe(out) != 0) return;
        pid = fork();
        if (pid == 0) {
            // Once the ends are copied to 0 and 1 the originals are closed. A write end kept open
            // in the child would stop it from ever seeing the end of its own input.
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            // Without the option the first null already ends the argument list and the second is
            // not looked at.
            execl("/usr/bin/python3", "python3", testpaths::Source("/tests/shell/notification_server.py"),
                  inlineReply ? "--inline-reply" : nullptr, (char*)nullptr);
            // _exit skips the exit handlers and output buffers copied from the test process, which
            // would otherwise run or be flushed twice.
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toServer = in[1];
        fromServer = out[0];
        // Poll() runs on the loop and must return when there is nothing to read.
        fcntl(fromServer, F_SETFL, O_NONBLOCK);
    }
    ~NotificationServer()
    {
        if (toServer >= 0) close(toServer);
        if (fromServer >= 0) close(fromServer);
        if (pid > 0) {
            kill(pid, SIGTERM);
            // Collects the ended child so that it does not stay behind as a zombie.
            waitpid(pid, nullptr, 0);
        }
    }

    // Reads what the server printed so far.
    void Poll()
    {
        char buf[4096];
        ssize_t n;
        while ((n = read(fromServer, buf, sizeof(buf))) > 0) pending.append(buf, size_t(n));
        size_t lf;
        while ((lf = pending.find('\n')) != std::string::npos) {
            // Only complete lines are taken; a line cut by the read stays in pending until its
            // rest arrives.
            std::string line = pending.substr(0, lf);
            pending.erase(0, lf + 1);
            JsonIo j;
            if (!j.decode(ios_utf16(line.c_str()))) continue;
            uint16_t o = j.get_first(JsonIo::OBJECT, JsonIo::NONE);
            auto str = [&](const char16_t* name) {
                return ios_utf8(j.get_string(o, std::u16string_view(name)).value_or(u""));
            };
            auto num = [&](const char16_t* name) {
                // Reads the value's text and converts it, with "0" for an absent one. The server
                // must send digits, since stoul throws on anything it cannot read.
                return uint32_t(std::stoul(ios_utf8(j.get_value(o, 0, std::u16string_view(name)).value_or(u"0"))));
            };
            Event e;
            e.event = str(u"event");
            e.title = str(u"title");
            e.body = str(u"body");
            e.actions = str(u"actions");
            e.hints = str(u"hints");
            e.cmd = str(u"cmd");
            e.name = str(u"name");
            e.id = num(u"id");
            e.replaces = num(u"replaces");
            e.fake = j.get_value(o, 0, std::u16string_view(u"fake")).value_or(u"") == u"true";
            events.push_back(e);
        }
    }
    void Send(const std::string& json)
    {
        std::string line = json + "\n";
        ssize_t n = write(toServer, line.data(), line.size());
        (void)n;
    }
    // The action goes into the JSON unescaped, so it must hold no quotes or backslashes; the same
    // goes for the text of Reply().
    void Invoke(uint32_t id, const std::string& action, bool fake = false)
    {
        Send("{\"cmd\":\"invoke\",\"id\":" + std::to_string(id) + ",\"action\":\"" + action + "\"" +
             (fake ? ",\"fake\":true" : "") + "}");
    }
    void Close(uint32_t id, unsigned reason, bool fake = false)
    {
        Send("{\"cmd\":\"close\",\"id\":" + std::to_string(id) + ",\"reason\":" + std::to_string(reason) +
             (fake ? ",\"fake\":true" : "") + "}");
    }
    void Reply(uint32_t id, const std::string& text)
    {
        Send("{\"cmd\":\"reply\",\"id\":" + std::to_string(id) + ",\"text\":\"" + text + "\"}");
    }

    // Counts since the server started, so conditions in later steps must expect running totals.
    size_t Count(const std::string& event) const
    {
        size_t n = 0;
        for (const Event& e : events) n += e.event == event;
        return n;
    }
    // The last event of that kind (an empty one when none).
    Event Last(const std::string& event) const
    {
        for (size_t i = events.size(); i-- > 0;)
            if (events[i].event == event) return events[i];
        return Event();
    }
    std::vector<Event> All(const std::string& event) const
    {
        std::vector<Event> out;
        for (const Event& e : events)
            if (e.event == event) out.push_back(e);
        return out;
    }
    bool Ready() const { return Count("ready") > 0; }

    std::vector<Event> events;

private:
    pid_t pid = -1;
    int toServer = -1, fromServer = -1;
    std::string pending;
};

// Steps on one run of the loop: each step's action runs once the previous
// step's condition holds; false when a condition is not met in time.
struct LoopStep {
    std::function<void()> act;
    // A null condition counts as met at once, as a null action counts as done.
    std::function<bool()> until;
};

inline bool RunSteps(IIoMux* iomux, std::vector<LoopStep> steps, std::function<void()> poll = nullptr,
                     unsigned guardMs = 30000)
{
    size_t at = 0;
    bool acted = false, ok = false;
    TimerFn tick, guard;
    // The timers come before the functions are filled in, because each function captures the other
    // one's timer.
    ITimer tickTimer(iomux, &tick), guardTimer(iomux, &guard);
    tick.fn = [&](ITimer* t) {
        if (poll) poll();
        // Steps whose conditions already hold are passed within one tick; acted keeps an action
        // from running again while its condition is awaited.
        while (at < steps.size()) {
            if (!acted) {
                if (steps[at].act) steps[at].act();
                acted = true;
            }
            if (steps[at].until && !steps[at].until()) break;
            at++;
            acted = false;
        }
        if (at == steps.size()) {
            ok = true;
            guardTimer.Cancel();
            iomux->OnShutdown();
            return;
        }
        t->Start(2);
    };
    guard.fn = [&](ITimer*) {
        tickTimer.Cancel();
        iomux->OnShutdown();
    };
    guardTimer.Start(guardMs);
    tickTimer.Start(0);
    iomux->Run();
    // The number is the index of the step that did not finish, counted from 0.
    if (!ok) ADD_FAILURE() << "no progress past step " << at;
    return ok;
}
