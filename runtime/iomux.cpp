// The event loop: poll set, wake-up pipe, loop clock, iteration and posted work.
#include "runtime/iomux.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "runtime/debug.h"
#include "runtime/iomux_internal.h"

// Bytes drained from the wake-up pipe per read().
static constexpr int WAKEUP_READ_CHUNK = 50;

// ---------------------------------------------------------------- UIoExec

UIoExec::UIoExec()
    : execContext(nullptr), owner(this), anchorNext(this), anchorPrev(this), queueNext(this), queuePrev(this)
{
}

UIoExec::~UIoExec()
{
    if (owner == this) {
        // Posts from other threads that the loop has not taken in yet may
        // name this item: taken in first, they are dropped with the rest.
        // (An item is destroyed on its loop's thread, after every post of it
        // has been made.)
        IoMux::DrainLoopsOfThisThread();
        DeleteAnchors();
    }
    else if (owner) {
        // an extra anchor leaves its owner's ring
        anchorPrev->anchorNext = anchorNext;
        anchorNext->anchorPrev = anchorPrev;
        anchorNext = anchorPrev = this;
    }
    Unlink();
}

void UIoExec::Unlink()
{
    queuePrev->queueNext = queueNext;
    queueNext->queuePrev = queuePrev;
    queueNext = queuePrev = this;
}

void UIoExec::DeleteAnchors()
{
    while (anchorNext != this) delete static_cast<UIoExecAnchor*>(anchorNext);
}

UIoExecAnchor::UIoExecAnchor(UIoExec* owner, void* execContext)
{
    this->owner = owner;
    this->execContext = execContext;
    anchorNext = owner;
    anchorPrev = owner->anchorPrev;
    owner->anchorPrev->anchorNext = this;
    owner->anchorPrev = this;
}

void UIoExecAnchor::IoExec(void*)
{
    ASSERT(false, "UIoExec::IoExec not implemented");
}

void UIoExecAnchor::Append(UIoExec* e)
{
    e->queueNext = this;
    e->queuePrev = queuePrev;
    queuePrev->queueNext = e;
    queuePrev = e;
}

void UIoExecAnchor::Prepend(UIoExec* e)
{
    e->queuePrev = this;
    e->queueNext = queueNext;
    queueNext->queuePrev = e;
    queueNext = e;
}

void UIoExecAnchor::AppendAll(UIoExecAnchor* from)
{
    if (from->Empty()) return;
    from->queueNext->queuePrev = queuePrev;
    queuePrev->queueNext = from->queueNext;
    from->queuePrev->queueNext = this;
    queuePrev = from->queuePrev;
    from->queueNext = from->queuePrev = from;
}

void UIoExecAnchor::TakeAll(UIoExecAnchor* from)
{
    if (from->Empty()) return;
    queueNext = from->queueNext;
    queuePrev = from->queuePrev;
    queueNext->queuePrev = this;
    queuePrev->queueNext = this;
    from->queueNext = from->queuePrev = from;
}

// ---------------------------------------------------------------- turn ends

UIoTurnEnd::~UIoTurnEnd()
{
    TurnEndUnlink();
}

void UIoTurnEnd::TurnEndUnlink()
{
    if (!turnNext) return;
    turnPrev->turnNext = turnNext;
    turnNext->turnPrev = turnPrev;
    turnNext = turnPrev = nullptr;
}

IoTurnEndRing::~IoTurnEndRing()
{
    // Items still asked for when the loop goes are not called.
    while (!Empty()) First()->TurnEndUnlink();
    turnNext = turnPrev = nullptr;
}

void IoTurnEndRing::Append(UIoTurnEnd* item)
{
    item->turnNext = this;
    item->turnPrev = turnPrev;
    turnPrev->turnNext = item;
    turnPrev = item;
}

void IoTurnEndRing::TakeAll(IoTurnEndRing* from)
{
    if (from->Empty()) return;
    turnNext = from->turnNext;
    turnPrev = from->turnPrev;
    turnNext->turnPrev = this;
    turnPrev->turnNext = this;
    from->turnNext = from->turnPrev = from;
}

// ---------------------------------------------------------------- wake-up pipe

IoCancelEpollWaitHelper::~IoCancelEpollWaitHelper()
{
    Close();
}

void IoCancelEpollWaitHelper::Close()
{
    if (writeFd >= 0) close(writeFd);
    writeFd = -1;
    if (readFd >= 0) iomux->FDClose(this);
    readFd = -1;
    fd = -1;
}

void IoCancelEpollWaitHelper::Init()
{
    int p[2];
    if (pipe(p) != 0) {
        debug->printf("IoCancelEpollWaitHelper::Init pipe() failed (%u : %s)", (unsigned)errno, strerror(errno));
        ASSERT(false, "IoCancelEpollWaitHelper::Init pipe() failed");
    }
    readFd = p[0];
    writeFd = p[1];
    iomux->FDUnblock(readFd);
    // A full pipe already means "woken": posters and the signal handler must
    // never block on it.
    iomux->FDUnblock(writeFd);
    fcntl(readFd, F_SETFD, FD_CLOEXEC);
    fcntl(writeFd, F_SETFD, FD_CLOEXEC);
    iomux->FDAdd(readFd, this, false);
}

void IoCancelEpollWaitHelper::WriteByte(uint8 byte)
{
    int saved = errno;
    ssize_t n;
    do {
        n = write(writeFd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1 && !(n < 0 && errno == EAGAIN)) {
        debug->printf("IoCancelEpollWaitHelper::WriteByte write() error (%u : %s)", (unsigned)errno,
                      strerror(errno));
    }
    errno = saved;
}

void IoCancelEpollWaitHelper::IoContextNotify(bool, bool)
{
    bool signalled = false;
    for (;;) {
        uint8 buf[WAKEUP_READ_CHUNK];
        ssize_t n = read(readFd, buf, sizeof(buf));
        if (n > 0) {
            for (ssize_t i = 0; i < n; i++) {
                if (buf[i] == 1) signalled = true;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        debug->printf("IoCancelEpollWaitHelper::IoContextNotify read() error (%u : %s)", (unsigned)errno,
                      strerror(errno));
        ASSERT(false, "IoCancelEpollWaitHelper::IoContextNotify read() error");
    }
    if (signalled) iomux->CheckSignals();
}

// ---------------------------------------------------------------- posts from other threads
//
// A thread other than the loop's posts without waiting for the loop: it fills
// a node (exec, context) and pushes it onto the loop's inbox with one atomic
// exchange. The nodes come from blocks owned by the posting thread, in order,
// so that posting writes no line that other posters write (the exchange
// aside) and allocates nothing in the steady state. The item itself is not
// written by the poster: claiming it as its own inbox entry would cost an
// atomic operation on a line that the loop writes, and halve the rate.

namespace {

struct PostBlock;

// One post on its way to the loop.
struct PostNode {
    std::atomic<PostNode*> next;   // the node pushed before; POST_UNLINKED for a moment
    UIoExec* exec;
    void* execContext;
    PostBlock* block;
};

static PostNode* const POST_UNLINKED = reinterpret_cast<PostNode*>(uintptr_t(1));
static constexpr int POST_BLOCK_NODES = 64;
// how many nodes the loop reads ahead of the items it queues
static constexpr unsigned TAKE_LAG = 8;

// The loop counts the nodes of a block it has taken in (the one writer: the
// mutex orders the loop and the holders of it), the poster the nodes it has
// handed out; a block whose nodes have all come back is used again.
struct PostBlock {
    std::atomic<uint32> returned{0};
    uint32 handedOut = 0;
    PostBlock* next = nullptr;   // the poster's blocks, a ring in the order of use
    alignas(64) PostNode nodes[POST_BLOCK_NODES];
    PostBlock()
    {
        for (PostNode& n : nodes) n.block = this;
    }
};

}

// The node supply of one thread posting to one loop. The loop keeps it in its
// list until its end, and a thread holds it while it posts there; either may
// let go first (the loop is destroyed, the thread ends or posts to another
// loop), and the last one frees it. One let go by its thread is taken up by
// the next thread that starts posting to the loop.
struct ExecPoster {
    static constexpr int HELD_BY_LOOP = 1;
    static constexpr int HELD_BY_THREAD = 2;
    std::atomic<int> holders{HELD_BY_LOOP | HELD_BY_THREAD};
    ExecPoster* next = nullptr;
    PostBlock* current = nullptr;
    int used = POST_BLOCK_NODES;

    ~ExecPoster()
    {
        if (!current) return;
        PostBlock* b = current->next;
        current->next = nullptr;
        while (b) {
            PostBlock* n = b->next;
            delete b;
            b = n;
        }
    }

    PostNode* Take()
    {
        if (used == POST_BLOCK_NODES) {
            // the ring's oldest block comes back first, if the loop has taken
            // in all of its nodes; else one more block joins the ring
            PostBlock* oldest = current ? current->next : nullptr;
            if (oldest && oldest->returned.load(std::memory_order_acquire) == oldest->handedOut) {
                current = oldest;
            }
            else {
                PostBlock* b = new PostBlock;
                b->next = current ? current->next : b;
                if (current) current->next = b;
                current = b;
            }
            current->handedOut += POST_BLOCK_NODES;
            used = 0;
        }
        return &current->nodes[used++];
    }

    // Returns whether the caller is the last holder and must free it.
    bool LetGo(int holder) { return holders.fetch_and(~holder, std::memory_order_acq_rel) == holder; }
};

namespace {

// The poster the calling thread holds, and for which loop.
struct PosterCache {
    uint64 loopId = 0;
    ExecPoster* poster = nullptr;
    ~PosterCache() { LetGo(); }
    void LetGo()
    {
        if (poster && poster->LetGo(ExecPoster::HELD_BY_THREAD)) delete poster;
        poster = nullptr;
        loopId = 0;
    }
};

}

static thread_local PosterCache poster_cache;
// the loops created on this thread, which its item destructors drain
static thread_local IoMux* thread_loops = nullptr;
static std::atomic<uint64> loop_ids{0};

static inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// ---------------------------------------------------------------- IoMux

IIoMux* IIoMux::Create(bool reserved, int maxFdConfig)
{
    IoMux* iomux = new IoMux(reserved, maxFdConfig);
    debug->SetIoMux(iomux);
    return iomux;
}

int IIoMux::RaiseDescriptorLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
        else debug->printf("IoMux::RaiseDescriptorLimit setrlimit() failed (%u : %s)", (unsigned)errno, strerror(errno));
    }
    // The loop bounds the figure by its poll set anyway.
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (rlim_t)INT_MAX ? INT_MAX : (int)limit.rlim_cur;
}

IoMux::IoMux(bool reserved, int maxFdConfig)
    : lastSec(0), lastMs(0), pendingElapsed(0), loopClock(0), timerFirst(nullptr), timerLast(nullptr),
      timerRoot(nullptr), extension(nullptr), wakeup(this), loopHoldsMutex(false), running(true), inTimers(false),
      shuttingDown(false), reserved(reserved), maxFdConfig(maxFdConfig), registeredCount(1), maxFd(DEFAULT_MAX_FD),
      nfds(0), highWater(0), validCount(0), sigHup(0), sigChld(0), sigShutdown(0), sigUsr1(0), id(++loop_ids),
      nextOnThread(thread_loops), posters(nullptr), inbox(0), wakesOwed(0), wakesDone(0)
{
    thread_loops = this;
    (void)this->reserved;
    ReadClock(&lastSec, &lastMs);
    for (int i = 0; i < POLL_CAPACITY; i++) {
        countdown[i] = 0;
        oneShot[i] = 0;
        contexts[i] = nullptr;
        fds[i].fd = -1;
        fds[i].events = 0;
        fds[i].revents = 0;
    }
    wakeup.Init();
    iomux_set_process_loop(this, true);
    pthread_mutex_init(&mutex, nullptr);
    pthread_mutex_lock(&mutex);
    loopHoldsMutex = true;
}

IoMux::~IoMux()
{
    iomux_set_process_loop(this, false);
    // Posts that other threads left in the inbox are dropped with the rest of
    // the queue below; taking them in first stops their items from pointing
    // here. (The in-poll flag is never set outside Run.)
    (void)TakeInbox();
    // A poster that took the in-poll flag may still be writing its wake-up
    // byte, even though the loop has long run its work: the pipe and this
    // object must outlive that write. It is one write() away.
    while (wakesDone.load(std::memory_order_acquire) != wakesOwed) sched_yield();
    // The node supplies: freed here unless a thread still holds one (it
    // frees it when it lets go).
    for (ExecPoster* p = posters.load(std::memory_order_acquire); p;) {
        ExecPoster* next = p->next;
        if (p->LetGo(ExecPoster::HELD_BY_LOOP)) delete p;
        p = next;
    }
    IoMux** link = &thread_loops;
    while (*link && *link != this) link = &(*link)->nextOnThread;
    // Item destructors on the creating thread reach the loop through that
    // thread's list; another thread cannot take it out of there safely.
    ASSERT(*link == this, "IoMux destroyed on another thread than the one that created it");
    *link = nextOnThread;
    if (loopHoldsMutex) pthread_mutex_unlock(&mutex);
    pthread_mutex_destroy(&mutex);
    // Work still queued is dropped: the items stay alive with their owners
    // but must not point into a loop that is gone.
    while (!execQueue.Empty()) {
        UIoExec* e = execQueue.First();
        if (e->owner == e) e->Unlink();
        else delete static_cast<UIoExecAnchor*>(e);
    }
    // Timers still running stop here, so that their own destruction later
    // does not reach back into this loop.
    while (timerFirst) TimerCancel(timerFirst);
    wakeup.Close();
}

void IoMux::ReadClock(int64* sec, int32* ms)
{
    // Monotonic, so that a step of the wall clock neither stalls nor bursts
    // the timers.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    *sec = ts.tv_sec;
    *ms = (int32)(ts.tv_nsec / 1000000);
}

void IoMux::UpdateClock()
{
    int64 sec;
    int32 ms;
    ReadClock(&sec, &ms);
    pendingElapsed += (int32)((sec - lastSec) * 1000 + (ms - lastMs));
    lastSec = sec;
    lastMs = ms;
}

int IoMux::PollTimeout(bool* inPoll)
{
    *inPoll = false;
    if (!execQueue.Empty()) return 0;
    int timeout = -1;
    if (timerFirst) {
        int64 t = (int64)timerFirst->delta - pendingElapsed;
        if (t <= 0) return 0;
        timeout = t > INT_MAX ? INT_MAX : (int)t;
    }
    // The loop may sleep: it says so in the inbox word itself, and only while
    // the inbox is empty, in one compare-and-swap. Either a post got there
    // first (the swap fails and the timeout is 0), or every later post sees
    // the flag and the first of them wakes the loop. No post can land between
    // this decision and poll() unnoticed. Posts in the short stretch up to
    // poll() (the extension hook, compaction) just make poll() return at once.
    // (Looked at first: a failing swap would still take the line away from
    // the posters.)
    uintptr_t empty = 0;
    if (inbox.load(std::memory_order_relaxed) != 0) return 0;
    if (!inbox.compare_exchange_strong(empty, INBOX_IN_POLL, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        return 0;
    }
    *inPoll = true;
    return timeout;
}

void IoMux::Run()
{
    if (!loopHoldsMutex) {
        pthread_mutex_lock(&mutex);
        loopHoldsMutex = true;
    }
    InstallSignals(true);
    if (maxFdConfig) {
        maxFd = maxFdConfig - 10 > maxFd ? maxFdConfig - 10 : DEFAULT_MAX_FD;
        // The poll set cannot hold more, and keeps room for what is
        // registered without asking (plugin connections, outgoing sockets).
        if (maxFd > POLL_CAPACITY - FD_RESERVE) maxFd = POLL_CAPACITY - FD_RESERVE;
        debug->printf("IoMux::SetConfig maxFd:%i", maxFd);
    }
    while (running) {
        // The end of the previous turn (and of what ran before Run): what it
        // handed on may post work, which the timeout below must see.
        RunTurnEnds();
        bool inPoll;
        int timeout = PollTimeout(&inPoll);
        if (extension) extension->MainLoopHook(timeout);
        if (validCount != highWater) Compact();

        pthread_mutex_unlock(&mutex);
        int r = poll(fds, (nfds_t)nfds, timeout);
        pthread_mutex_lock(&mutex);

        // Take the in-poll flag back, with the posts that came meanwhile. If
        // the flag is gone, a poster took it and writes (or wrote) the byte;
        // destruction waits until it has.
        if (inPoll || inbox.load(std::memory_order_relaxed)) {
            if (!TakeInbox() && inPoll) wakesOwed++;
        }

        UpdateClock();
        short mask = 0;
        if (r > 0) Dispatch(&mask);
        if ((mask & ~POLLOUT) || !execQueue.Empty() || TimerDue()) RearmPollout();
        RunTimers();
        RunExecs();
    }
    // What the last turn gathered still goes.
    RunTurnEnds();
    InstallSignals(false);
    loopHoldsMutex = false;
    pthread_mutex_unlock(&mutex);
}

void IoMux::Compact()
{
    int n = 0;
    for (int i = 0; i < highWater; i++) {
        if (!contexts[i]) continue;
        if (i != n) {
            countdown[n] = countdown[i];
            oneShot[n] = oneShot[i];
            contexts[n] = contexts[i];
            fds[n].fd = fds[i].fd;
            fds[n].events = fds[i].events;
        }
        fds[n].revents = 0;
        n++;
    }
    for (int i = n; i < highWater; i++) {
        countdown[i] = 0;
        oneShot[i] = 0;
        contexts[i] = nullptr;
        fds[i].fd = -1;
        fds[i].events = 0;
        fds[i].revents = 0;
    }
    validCount = highWater = nfds = n;
}

void IoMux::Dispatch(short* mask)
{
    // nfds only changes in Compact, and a context removed by a callback leaves
    // a null slot behind, so callbacks may add and remove freely.
    for (int i = 0; i < nfds; i++) {
        short flags = fds[i].revents;
        UIoContext* ctx = contexts[i];
        if (!flags || !ctx) continue;
        if (flags & POLLHUP) {
            ctx->hangup = true;
            if (flags & POLLERR) ctx->error = true;
        }
        else if ((flags & POLLERR) || !(flags & (POLLIN | POLLOUT | POLLHUP))) {
            debug->printf("IoMux::Run poll error:%08x!", (unsigned)(unsigned short)flags);
            ctx->error = true;
        }
        bool readable = (flags & POLLIN) != 0;
        bool writable = (flags & POLLOUT) != 0;
        if (oneShot[i]) {
            if (readable) fds[i].events &= ~POLLIN;
            if (writable) fds[i].events &= ~POLLOUT;
            ctx->IoContextNotify(readable, writable);
        }
        else {
            ctx->IoContextNotify(readable, writable);
            // A descriptor that stays writable is reported a few times, then
            // left out until something else happens in the loop, so that it
            // cannot spin the loop.
            if (writable && contexts[i] == ctx && countdown[i] > 1) {
                if (--countdown[i] == 1) fds[i].events &= ~POLLOUT;
            }
        }
        fds[i].revents = 0;
        *mask |= flags;
    }
}

bool IoMux::TimerDue() const
{
    return pendingElapsed > 0 && timerFirst && (int64)timerFirst->delta <= pendingElapsed;
}

void IoMux::RearmPollout()
{
    for (int i = 0; i < nfds; i++) {
        if (contexts[i] && countdown[i] && !oneShot[i]) {
            countdown[i] = POLLOUT_COUNTDOWN;
            fds[i].events |= POLLOUT;
        }
    }
}

void IoMux::RunExecs()
{
    // Work posted while this pass runs goes to the loop's queue (or stays in
    // the inbox) and runs in the next iteration.
    if (inbox.load(std::memory_order_relaxed)) DrainInbox();
    UIoExecAnchor local;
    local.TakeAll(&execQueue);
    while (!local.Empty()) {
        UIoExec* e = local.First();
        UIoExec* owner;
        void* context = e->execContext;
        if (e->owner == e) {
            // unlinked first, so that its IoExec may post it again
            e->Unlink();
            owner = e;
        }
        else {
            owner = e->owner;
            delete static_cast<UIoExecAnchor*>(e);
        }
        // may delete any item, itself and ones still in local included: their
        // destructors unlink them
        owner->IoExec(context);
    }
}

void IoMux::RunTurnEnds()
{
    // An item asked for again from a turn end (its own or another's) runs in
    // this pass too: the pass ends when nobody asks any more.
    while (!turnEnds.Empty()) {
        IoTurnEndRing local;
        local.TakeAll(&turnEnds);
        while (!local.Empty()) {
            UIoTurnEnd* item = local.First();
            item->TurnEndUnlink();
            // may destroy any item, ones still in local included: their
            // destructors unlink them
            item->IoTurnEnd();
        }
    }
}

void IoMux::AtTurnEnd(UIoTurnEnd* item)
{
    if (item->TurnEndPending()) return;
    turnEnds.Append(item);
}

// ---------------------------------------------------------------- poll set

void IoMux::FDAdd(int fd, UIoContext* ctx, bool pollout)
{
    ctx->fd = fd;
    if (ctx->registered) return;
    int i = nfds;
    while (i < highWater && contexts[i]) i++;
    if (i == highWater) {
        if (highWater == POLL_CAPACITY) {
            debug->printf("IoMux::FDAdd poll set full, fd:%i not registered!", fd);
            return;
        }
        highWater++;
    }
    ctx->registered = true;
    countdown[i] = pollout ? POLLOUT_COUNTDOWN : 0;
    oneShot[i] = 0;
    contexts[i] = ctx;
    fds[i].fd = fd;
    fds[i].events = pollout ? (POLLIN | POLLOUT | POLLHUP) : (POLLIN | POLLHUP);
    fds[i].revents = 0;
    registeredCount++;
}

int IoMux::FindSlot(UIoContext* ctx) const
{
    for (int i = 0; i < highWater; i++) {
        if (contexts[i] == ctx) return i;
    }
    return -1;
}

void IoMux::Unregister(UIoContext* ctx)
{
    if (!ctx->registered) return;
    ctx->registered = false;
    int i = FindSlot(ctx);
    if (i >= 0) {
        contexts[i] = nullptr;
        validCount--;
    }
    registeredCount--;
}

void IoMux::FDClose(UIoContext* ctx)
{
    if (ctx->fd < 0) return;
    Unregister(ctx);
    if (close(ctx->fd) != 0) {
        debug->printf("IoMux::FDClose close() error (%u : %s)", (unsigned)errno, strerror(errno));
    }
}

void IoMux::FDRemove(UIoContext* ctx)
{
    if (ctx->fd < 0) return;
    Unregister(ctx);
}

void IoMux::FDReAdd(UIoContext* ctx, bool pollout)
{
    FDRemove(ctx);
    FDAdd(ctx->fd, ctx, pollout);
}

void IoMux::FDSetEvents(UIoContext* ctx, short events, bool pollout)
{
    if (!ctx->registered) return;
    int i = FindSlot(ctx);
    if (i < 0) return;
    oneShot[i] = 1;
    fds[i].events |= events | (pollout ? POLLOUT : 0);
}

int IoMux::FDUnblock(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    ASSERT(flags != -1, "IoMux::FDUnblock fcntl F_GETFL");
    int r = fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ASSERT(r != -1, "IoMux::FDUnblock fcntl F_SETFL");
    return r;
}

bool IoMux::CanAcceptFD()
{
    // Once per run of refusals: a flood of connections is no flood of lines.
    // The run ends when a tenth of the limit is free again, not with every
    // single descriptor that comes and goes at the edge.
    if (registeredCount < maxFd - maxFd / 10) outOfFds = false;
    if (registeredCount < maxFd) return true;
    if (!outOfFds) debug->printf("IoMux::CanAcceptFD out of FDs cur:%i!", registeredCount);
    outOfFds = true;
    return false;
}

// ---------------------------------------------------------------- posted work

void IoMux::Lock()
{
    pthread_mutex_lock(&mutex);
}

void IoMux::Unlock()
{
    pthread_mutex_unlock(&mutex);
}

// The element that queues one run of exec: exec itself, or, while it is
// queued already, an extra anchor.
UIoExec* IoMux::QueueEntry(UIoExec* exec, void* execContext)
{
    if (!exec->IsQueued()) {
        exec->execContext = execContext;
        return exec;
    }
    return new UIoExecAnchor(exec, execContext);
}

void IoMux::SetExec(UIoExec* exec, void* execContext)
{
    // Posts that other threads left in the inbox go first, so that a thread
    // mixing both ways of posting keeps its order, and so does work that the
    // loop posts after hearing of theirs. Taking the inbox while the loop sits
    // in poll() takes the in-poll flag too: then this post writes the one
    // wake-up byte of that poll().
    bool wake = inbox.load(std::memory_order_acquire) && TakeInbox();
    execQueue.Append(QueueEntry(exec, execContext));
    if (wake) Wake();
}

ExecPoster* IoMux::PosterOfThisThread()
{
    if (poster_cache.loopId == id) return poster_cache.poster;
    poster_cache.LetGo();
    ExecPoster* p;
    for (p = posters.load(std::memory_order_acquire); p; p = p->next) {
        int idle = ExecPoster::HELD_BY_LOOP;
        if (p->holders.compare_exchange_strong(idle, ExecPoster::HELD_BY_LOOP | ExecPoster::HELD_BY_THREAD,
                                               std::memory_order_acq_rel)) {
            break;
        }
    }
    if (!p) {
        p = new ExecPoster;
        p->next = posters.load(std::memory_order_relaxed);
        while (!posters.compare_exchange_weak(p->next, p, std::memory_order_release, std::memory_order_relaxed)) {
        }
    }
    poster_cache.loopId = id;
    poster_cache.poster = p;
    return p;
}

// Other threads do not wait for the mutex, which the loop holds except in
// poll(): each post is pushed onto the inbox with one atomic exchange, and
// only the post that finds the loop in poll() writes a wake-up byte.
void IoMux::SetExecLocked(UIoExec* exec, void* execContext)
{
    PostNode* node = PosterOfThisThread()->Take();
    node->exec = exec;
    node->execContext = execContext;
    node->next.store(POST_UNLINKED, std::memory_order_relaxed);
    // An exchange cannot fail, unlike a compare-and-swap, which many posters
    // at once keep retrying. The node is on the stack before it names the one
    // below; the loop cannot get past it (TakeInbox) until the link is in, so
    // up to here neither the work runs nor the loop goes away.
    uintptr_t word = inbox.exchange(reinterpret_cast<uintptr_t>(node), std::memory_order_release);
    node->next.store(reinterpret_cast<PostNode*>(word & ~INBOX_IN_POLL), std::memory_order_release);
    // From here the loop may run the work at any moment, and its owner may
    // delete the item or the loop. Neither is touched again, except the loop
    // by the one poster that took the in-poll flag (the exchange cleared it),
    // which owes the wake-up byte; destruction waits for that. The node is
    // the poster's own memory, which this thread holds.
    if (word & INBOX_IN_POLL) Wake();
}

void IoMux::Wake()
{
    wakeup.WriteByte(0);
    // last touch of this object: after it the loop may be destroyed
    wakesDone.fetch_add(1, std::memory_order_release);
}

bool IoMux::TakeInbox()
{
    uintptr_t word = inbox.exchange(0, std::memory_order_acquire);
    // The stack holds the newest post first; putting each in front of a local
    // list restores posting order (per thread, and across threads as far as
    // their posts were ordered at all). The items are queued a few nodes
    // behind the walk, so that they can be fetched into the cache meanwhile.
    UIoExecAnchor taken;
    struct Post {
        UIoExec* exec;
        void* context;
    } lag[TAKE_LAG];
    unsigned walked = 0;
    for (PostNode* n = reinterpret_cast<PostNode*>(word & ~INBOX_IN_POLL); n;) {
        PostNode* older = n->next.load(std::memory_order_acquire);
        // Its poster is between its exchange and the link: a moment, unless
        // it was preempted right there; then it gets the processor back.
        for (int spin = 0; older == POST_UNLINKED; spin++) {
            if (spin < 100) cpu_relax();
            else sched_yield();
            older = n->next.load(std::memory_order_acquire);
        }
        __builtin_prefetch(older);
        Post& slot = lag[walked++ % TAKE_LAG];
        if (walked > TAKE_LAG) taken.Prepend(QueueEntry(slot.exec, slot.context));
        slot.exec = n->exec;
        slot.context = n->execContext;
        __builtin_prefetch(slot.exec, 1);
        // the node is read: its poster may use it again (a plain store, not a
        // locked add, which would wait for the queue writes to land)
        std::atomic<uint32>& returned = n->block->returned;
        returned.store(returned.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        n = older;
    }
    for (unsigned i = walked > TAKE_LAG ? walked - TAKE_LAG : 0; i < walked; i++) {
        taken.Prepend(QueueEntry(lag[i % TAKE_LAG].exec, lag[i % TAKE_LAG].context));
    }
    execQueue.AppendAll(&taken);
    return (word & INBOX_IN_POLL) != 0;
}

void IoMux::DrainInbox()
{
    if (TakeInbox()) Wake();
}

void IoMux::DrainLoopsOfThisThread()
{
    for (IoMux* l = thread_loops; l; l = l->nextOnThread) {
        if (l->inbox.load(std::memory_order_acquire) & ~INBOX_IN_POLL) l->DrainInbox();
    }
}

void IoMux::CancelSetExec(UIoExec* exec)
{
    // posts from other threads still in the inbox are pending runs too
    if (inbox.load(std::memory_order_acquire) & ~INBOX_IN_POLL) DrainInbox();
    exec->DeleteAnchors();
    exec->Unlink();
}

void IoMux::SetMainLoopExtension(IIoMainLoopExtension* ext)
{
    extension = ext;
}
