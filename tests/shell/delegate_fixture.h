// The application delegate on a loop of the test's own, with private rings:
// what the delegate asks of the core thread (start, stop, event-word
// requests) is recorded as text, and the calls it posts towards the core are
// read back from the ring as text ("1 "PHONE/PAUSE-SUBSCRIPTIONS" "0"").
// Permission requests wait in a list until the test answers them.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/ios_data.h"
#include "bridge/ios_event.h"
#include "bridge/ios_tables.h"
#include "shell/phone_ios_delegate.h"
#include "shell/platform/ios_application.h"
#include "bridge/webview/web_view_recording.h"
#include "bridge/webview/web_view_services.h"
#include "runtime/iomux.h"
#include "tests/runtime/loop_helpers.h"

namespace delegate_test {

inline std::vector<std::string>* recorded = nullptr;

inline void record_event(ios_event* e)
{
    unsigned index = e->last_handler;
    std::string line = std::to_string(index);
    for (const char* l = ios_event_table[index].letters; *l; l++) {
        line += ' ';
        switch (*l) {
        case 'A': {
            const char* s = e->get_string();
            line += s ? "\"" + std::string(s) + "\"" : "nil";
            break;
        }
        case 'I': line += std::to_string(e->get_int()); break;
        case 'Z': line += e->get_bool() ? "1" : "0"; break;
        default: {
            int n = 0;
            e->get_bytes(&n);
            line += "[" + std::to_string(n) + "]";
        }
        }
    }
    if (recorded) recorded->push_back(line);
}

inline const tag_ios_event_handler* record_table()
{
    static tag_ios_event_handler table[IOS_EVENT_CALLS + 1];
    for (unsigned i = 0; i <= IOS_EVENT_CALLS; i++) table[i] = {record_event, ios_event_table[i].letters};
    return table;
}

inline std::string MakeDir(const char* prefix)
{
    std::string t = std::string("/tmp/") + prefix + "-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return std::string();
    return buf.data();
}

inline void Touch(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "w");
    if (f) fclose(f);
}

struct Answer {
    IosPermission permission;
    std::function<void(bool)> answer;
};

class DelegateFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        documents = MakeDir("ordalis-delegate");
        bundle = MakeDir("ordalis-bundle");
        ASSERT_FALSE(documents.empty());
        ASSERT_FALSE(bundle.empty());
        toShell = {shellSlots.get(), &shellWrite, &shellRead};
        toCore = {coreSlots.get(), &coreWord, &coreAck};
        iomux = IIoMux::Create(true, 0);
        app.reset(new IosApplication(iomux, documents, bundle));
        app->answerer = [this](IosPermission p, std::function<void(bool)> answer) {
            waiting.push_back({p, std::move(answer)});
        };
        app->canOpen = [this](const std::string& url) { return url != IOS_RESTART_URL || restartOpens; };
        app->opener = [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
        app->exitProcess = [this](int status) {
            exits.push_back(status);
            app->stop();
        };
        events.reset(new ios_event(toCore));
        ASSERT_EQ(1, events->init(record_table(), IOS_EVENT_CALLS));
        recorded = &calls;
    }
    void TearDown() override
    {
        // What the core did not read is freed by reading it.
        Take();
        delegate.reset();
        app.reset();
        events.reset();
        recorded = nullptr;
        delete iomux;
        if (!documents.empty()) system(("rm -rf '" + documents + "' '" + bundle + "'").c_str());
    }

    PhoneIosCore RecordingCore()
    {
        PhoneIosCore c;
        c.start = [this] { core.push_back("start"); };
        c.stop = [this] {
            core.push_back("stop");
            return coreStops;
        };
        c.wake = [] {};
        c.set_connectivity = [this](int up, int wifi) {
            core.push_back("connectivity " + std::to_string(up) + " " + std::to_string(wifi));
        };
        c.request_rebind_sockets = [this] { core.push_back("rebind"); };
        c.request_close_tcp_sockets = [this] { core.push_back("close tcp"); };
        c.set_ui_started = [this](int on) { core.push_back("ui started " + std::to_string(on)); };
        c.audio_session_will_deactivate = [this] { core.push_back("audio session will deactivate"); };
        return c;
    }

    // The delegate with a recording core and a recording web view.
    PhoneIosDelegate* Make()
    {
        if (made++) {
            // A writer owns its ring from the start: each delegate gets
            // fresh rings.
            Take();
            delegate.reset();
            std::fill(shellSlots.get(), shellSlots.get() + IOS_RING_SLOTS, 0);
            std::fill(coreSlots.get(), coreSlots.get() + IOS_RING_SLOTS, 0);
            for (auto* w : {&shellWrite, &shellRead, &coreWord, &coreAck}) w->store(0);
            events.reset(new ios_event(toCore));
            events->init(record_table(), IOS_EVENT_CALLS);
        }
        delegate.reset(new PhoneIosDelegate(app.get(), RecordingCore(), toShell, toCore));
        app->cameraStatus = IosAuthorization::NotDetermined;
        delegate->redirectStderr = false;
        web.engine = &engine;
        web.mainQueue = &queue;
        web.urlOpener = &urlOpener;
        web.alerts = &alerts;
        web.preview = &preview;
        web.documentInteraction = &documentInteraction;
        web.documentsDirectory = documents;
        delegate->webPlatform = &web;
        return delegate.get();
    }

    // Ends the delegate once the core has read what it posted (the shell
    // frees those calls).
    void Drop()
    {
        Take();
        delegate.reset();
    }

    // Launch with the application inactive, as the platform does.
    void Launch()
    {
        app->applicationState = IosApplicationState::Inactive;
        ASSERT_TRUE(delegate->didFinishLaunchingWithOptions(app.get()));
    }

    // Answers the oldest waiting request; false when none waits or it is
    // another permission.
    bool AnswerNext(IosPermission p, bool granted)
    {
        if (waiting.empty() || waiting.front().permission != p) return false;
        Answer a = std::move(waiting.front());
        waiting.erase(waiting.begin());
        a.answer(granted);
        return true;
    }

    // The calls posted towards the core since the last Take().
    std::vector<std::string> Take()
    {
        while (!events->empty()) events->run_one();
        // The shell frees what the core has read when it next writes.
        if (delegate && delegate->events()) delegate->events()->flush();
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }

    // The same without the camera reports every change of the application's
    // state brings (the cameras' own tests check those).
    std::vector<std::string> TakeWithoutCameras()
    {
        std::vector<std::string> out;
        for (std::string& line : Take()) {
            bool camera = line.rfind("6 ", 0) == 0 || line.rfind("8 ", 0) == 0 ||
                          line.find("\"PHONE/STOP_FEED_CONTAINERS\"") != std::string::npos;
            if (!camera) out.push_back(std::move(line));
        }
        return out;
    }

    // One step of a scenario: act once, then wait on the loop until done()
    // holds, then check what it brought.
    struct Step {
        std::function<void()> act;
        std::function<bool()> done;
        std::function<void()> check;
    };
    // The loop runs once (it cannot be restarted): every step in order;
    // false when a step did not finish within 20 s.
    bool Run(std::vector<Step> steps)
    {
        size_t at = 0;
        bool acted = false;
        unsigned waited = 0;
        TimerFn poll([&](ITimer* t) {
            while (at < steps.size()) {
                if (!acted) {
                    acted = true;
                    if (steps[at].act) steps[at].act();
                }
                if (!steps[at].done()) break;
                if (steps[at].check) steps[at].check();
                at++;
                acted = false;
                waited = 0;
            }
            if (at == steps.size() || (waited += 5) > 20000)
                app->stop();
            else
                t->Start(5);
        });
        ITimer timer(iomux, &poll);
        timer.Start(1);
        iomux->Run();
        return at == steps.size();
    }

    // Runs the loop until done() holds (false after 20 s).
    bool RunUntil(std::function<bool()> done) { return Run({{nullptr, std::move(done), nullptr}}); }

    // The page loads the window's web view made.
    std::vector<std::string> Loads()
    {
        std::vector<std::string> out;
        for (auto& w : engine.views)
            if (auto v = w.lock())
                for (auto& r : v->loads) out.push_back(r.url);
        return out;
    }

    // The scripts every web view was asked to run, in order of the views.
    std::vector<std::string> Scripts()
    {
        std::vector<std::string> out;
        for (auto& w : engine.views)
            if (auto v = w.lock()) out.insert(out.end(), v->scripts.begin(), v->scripts.end());
        return out;
    }

    // Runs the loop until the delegate ends the process (or ms pass).
    bool RunUntilExit(unsigned ms)
    {
        struct Guard : UTimer {
            IosApplication* app;
            bool fired = false;
            void TimerOnTimeout(ITimer*) override
            {
                fired = true;
                app->stop();
            }
        } guard;
        guard.app = app.get();
        ITimer timer(iomux, &guard);
        timer.Start(ms);
        iomux->Run();
        return !guard.fired;
    }

    std::string documents, bundle;
    std::unique_ptr<uint64_t[]> shellSlots{new uint64_t[IOS_RING_SLOTS]()};
    std::unique_ptr<uint64_t[]> coreSlots{new uint64_t[IOS_RING_SLOTS]()};
    std::atomic<uint32_t> shellWrite{0}, shellRead{0}, coreWord{0}, coreAck{0};
    IosRingMemory toShell, toCore;
    IIoMux* iomux = nullptr;
    std::unique_ptr<IosApplication> app;
    std::unique_ptr<PhoneIosDelegate> delegate;
    std::unique_ptr<ios_event> events;
    std::vector<std::string> calls;
    std::vector<std::string> core;
    std::vector<Answer> waiting;
    std::vector<std::string> opened;
    std::vector<int> exits;
    int made = 0;
    bool restartOpens = true;
    bool coreStops = true;

    webview::RecordingWebViewEngine engine;
    webview::ManualMainQueue queue;
    webview::RecordingUrlOpener urlOpener;
    webview::RecordingAlertPresenter alerts;
    webview::RecordingPreviewPresenter preview;
    webview::RecordingDocumentInteraction documentInteraction;
    webview::WebViewPlatform web;
};

}  // namespace delegate_test
