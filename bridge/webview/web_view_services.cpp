/*
 * Runs queued work by a hand-moved clock or by event loop timers, and records alerts, preview
 * questions and URL loads for a test to answer. Both queues take an item out of their list before
 * running it, because the work may queue more. The recorders keep their entries after use, so a
 * test can inspect them later.
 */
#include "bridge/webview/web_view_services.h"

#include <algorithm>
#include <cctype>

#include "runtime/iomux.h"

namespace webview {

// ---- ManualMainQueue ----

void ManualMainQueue::after(double seconds, std::function<void()> work)
{
    // A negative delay counts as zero; seq keeps items with equal due times in the order they were
    // queued.
    items.push_back(Item{now + (seconds > 0 ? seconds : 0), seq++, std::move(work)});
}

void ManualMainQueue::advance(double seconds)
{
    double until = now + seconds;
    for (;;) {
        auto next = items.end();
        for (auto it = items.begin(); it != items.end(); ++it) {
            if (it->due > until) continue;
            if (next == items.end() || it->due < next->due || (it->due == next->due && it->seq < next->seq)) next = it;
        }
        if (next == items.end()) break;
        // The clock stands at the item's due time while it runs, so delays queued by it count from
        // there. With advance(2) from 0, work due at 1 that queues after(0.5) has that run at 1.5,
        // and the clock ends at 2.
        if (next->due > now) now = next->due;
        std::function<void()> work = std::move(next->work);
        items.erase(next);
        work();
    }
    now = until;
}

// ---- LoopMainQueue ----

class LoopMainQueue::Entry : public UTimer {
public:
    Entry(LoopMainQueue* queue, std::function<void()> work) : queue(queue), work(std::move(work)), timer(queue->iomux, this)
    {
    }
    void TimerOnTimeout(ITimer*) override
    {
        // Moved to a local because done destroys this entry with its timer and work; no member may
        // be touched after that call.
        std::function<void()> w = std::move(work);
        queue->done(this);  // deletes this
        w();
    }
    LoopMainQueue* queue;
    std::function<void()> work;
    ITimer timer;
};

LoopMainQueue::LoopMainQueue(IIoMux* iomux) : iomux(iomux) {}

LoopMainQueue::~LoopMainQueue() {}

void LoopMainQueue::after(double seconds, std::function<void()> work)
{
    entries.emplace_back(new Entry(this, std::move(work)));
    // Rounds to the nearest millisecond: 0.0006 s gives 0.6 + 0.5 = 1.1, cut to 1.
    unsigned ms = seconds > 0 ? unsigned(seconds * 1000 + 0.5) : 0;
    entries.back()->timer.Start(ms);
}

void LoopMainQueue::done(Entry* entry)
{
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->get() == entry) {
            entries.erase(it);
            return;
        }
    }
}

// ---- RecordingAlertPresenter ----

bool RecordingAlertPresenter::tap(const std::string& title, std::shared_ptr<Alert> alert)
{
    if (!alert) {
        if (shown.empty()) return false;
        alert = shown.back();
    }
    for (auto& a : alert->actions) {
        if (a.title != title) continue;
        // The first action with the title wins, and one without a handler still counts as tapped.
        // The alert stays in shown, so a later tap without an alert can reach it again.
        if (a.handler) a.handler();
        return true;
    }
    return false;
}

// ---- RecordingPreviewPresenter ----

RecordingPreviewPresenter::RecordingPreviewPresenter()
    : extensions{"pdf", "txt", "png", "jpg", "jpeg", "gif", "heic", "doc", "docx", "xls", "xlsx", "ppt", "pptx",
                 "key", "pages", "numbers", "rtf", "csv", "ics", "vcf", "mp4", "mov", "mp3", "m4a", "wav", "usdz"}
{
}

bool RecordingPreviewPresenter::canPreviewItem(const std::string& item)
{
    asked.push_back(item);
    // The extension of the last path component, before any query.
    std::string path = item.substr(0, item.find_first_of("?#"));
    // The dot is looked for in the last component only: "docs/report.PDF?x=1" gives "pdf", while
    // "a.pdf/readme" has no extension.
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // A remote address is previewed only once saved: the platform preview
    // shows local files.
    if (item.compare(0, 7, "http://") == 0 || item.compare(0, 8, "https://") == 0) return false;
    return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

// ---- RecordingUrlLoader ----

uint64_t RecordingUrlLoader::load(const Request& request, const UrlLoadOptions& options,
                                  std::function<void(const UrlLoadResult&)> completion)
{
    // Ids start at 1 and follow the position in loads, which leaves 0 free to mean the latest in
    // complete.
    uint64_t id = loads.size() + 1;
    loads.push_back(Load{id, request, options, std::move(completion)});
    return id;
}

void RecordingUrlLoader::cancel(uint64_t id)
{
    for (auto& l : loads)
        if (l.id == id) l.cancelled = true;
}

void RecordingUrlLoader::complete(const UrlLoadResult& result, uint64_t id)
{
    if (id == 0) id = loads.size();
    for (auto& l : loads) {
        if (l.id != id || l.cancelled || l.done) continue;
        l.done = true;
        // Marked done and copied first: the callback may start another load, which can reallocate
        // loads and invalidate l. Returning right after also avoids the stale iterator. A
        // cancelled or finished load is skipped, so with id 0 nothing runs if the latest is one of
        // those.
        auto completion = l.completion;
        completion(result);
        return;
    }
}

}  // namespace webview
