// The event loop: poll set, wake-up pipe, loop clock, iteration and posted work.
#include "runtime/iomux.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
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
        DeleteAnchors();
    }
    else {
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

void UIoExecAnchor::TakeAll(UIoExecAnchor* from)
{
    if (from->Empty()) return;
    queueNext = from->queueNext;
    queuePrev = from->queuePrev;
    queueNext->queuePrev = this;
    queuePrev->queueNext = this;
    from->queueNext = from->queuePrev = from;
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

// ---------------------------------------------------------------- IoMux

IIoMux* IIoMux::Create(bool reserved, int maxFdConfig)
{
    IoMux* iomux = new IoMux(reserved, maxFdConfig);
    debug->SetIoMux(iomux);
    return iomux;
}

IoMux::IoMux(bool reserved, int maxFdConfig)
    : lastSec(0), lastMs(0), pendingElapsed(0), loopClock(0), timerFirst(nullptr), timerLast(nullptr),
      timerRoot(nullptr), extension(nullptr), wakeup(this), loopHoldsMutex(false), running(true), inPoll(false),
      inTimers(false), shuttingDown(false), reserved(reserved), maxFdConfig(maxFdConfig), registeredCount(1),
      maxFd(DEFAULT_MAX_FD), nfds(0), highWater(0), validCount(0), sigHup(0), sigChld(0), sigShutdown(0),
      sigUsr1(0)
{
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

int IoMux::PollTimeout()
{
    if (!execQueue.Empty()) return 0;
    if (!timerFirst) return -1;
    int64 t = (int64)timerFirst->delta - pendingElapsed;
    if (t < 0) t = 0;
    if (t > INT_MAX) t = INT_MAX;
    return (int)t;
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
        // the poll set cannot hold more
        if (maxFd > POLL_CAPACITY) maxFd = POLL_CAPACITY;
        debug->printf("IoMux::SetConfig maxFd:%i", maxFd);
    }
    while (running) {
        int timeout = PollTimeout();
        if (extension) extension->MainLoopHook(timeout);
        if (validCount != highWater) Compact();

        inPoll = true;
        pthread_mutex_unlock(&mutex);
        int r = poll(fds, (nfds_t)nfds, timeout);
        pthread_mutex_lock(&mutex);
        inPoll = false;

        UpdateClock();
        short mask = 0;
        if (r > 0) Dispatch(&mask);
        if ((mask & ~POLLOUT) || !execQueue.Empty() || TimerDue()) RearmPollout();
        RunTimers();
        RunExecs();
    }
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
    // Work posted while this pass runs goes to the loop's queue and runs in
    // the next iteration.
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
    if (registeredCount < maxFd) return true;
    debug->printf("IoMux::CanAcceptFD out of FDs cur:%i!", registeredCount);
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

void IoMux::SetExec(UIoExec* exec, void* execContext)
{
    if (!exec->IsQueued()) {
        exec->execContext = execContext;
        execQueue.Append(exec);
    }
    else {
        execQueue.Append(new UIoExecAnchor(exec, execContext));
    }
    // One wake-up byte per poll(): the first poster clears the flag. It is
    // written under the mutex, so the loop cannot run the work (and its owner
    // tear down the loop) before the byte is out.
    if (inPoll) {
        inPoll = false;
        wakeup.WriteByte(0);
    }
}

void IoMux::SetExecLocked(UIoExec* exec, void* execContext)
{
    Lock();
    SetExec(exec, execContext);
    Unlock();
}

void IoMux::CancelSetExec(UIoExec* exec)
{
    exec->DeleteAnchors();
    exec->Unlink();
}

void IoMux::SetMainLoopExtension(IIoMainLoopExtension* ext)
{
    extension = ext;
}
