/*
 * Runs the core on a thread of its own and carries signals between it and the shell.
 * ios_main_start makes the pipes, installs the shell functions and starts main_thread, which
 * builds an ios_main around the multiplexer and both rings and runs the core. The shell's setters
 * change bits in ios_event_word and write a byte to the signal pipe; IoContextNotify then acts on
 * the bits that differ from ios_event_ack_word. In the other direction, MainLoopHook signals the
 * shell once new calls are in the queue. ios_main_stop ends this with a two-way handshake and
 * closes the pipes after joining the thread.
 */
#include "bridge/ios_main.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "bridge/ios_tables.h"
#include "bridge/platform/ios_shell_hooks.h"
#include "bridge/platform/ios_system.h"
#include "bridge/ios_dsp_glue.h"
#include "deviceio/platform/ios_shell.h"
#include "runtime/debug.h"

namespace {

constexpr size_t MIN_STACK = 0x100000;
constexpr unsigned SHUTDOWN_TIMEOUT_MS = 1800;
// 100 waits of 20 ms give the core 2000 ms to take a stop, a little more than the 1800 ms of the
// shutdown timer, so a shutdown forced by that timer can still be acknowledged in time.
constexpr unsigned STOP_WAITS = 100;
constexpr unsigned STOP_WAIT_MS = 20;
constexpr int FINAL_WAIT_MS = 1000;
constexpr unsigned HTTP_PORT = 10008;
constexpr unsigned HTTPS_PORT = 10009;
const char* const THREAD_NAME = "main_thread";

// Pipes: written by the shell's threads, read by the core thread; the
// descriptors are published once and closed only after the thread is gone.
std::atomic<int> signalRead{-1};
std::atomic<int> signalWrite{-1};
std::atomic<int> waitRead{-1};
std::atomic<int> waitWrite{-1};
bool started = false;
bool stopPending = false;  // a stop the core has not taken yet
pthread_t thread;

// The event word tells the core only that something changed; the current value is kept here and in
// audioUnitRunning.
std::atomic<uint8_t> onWifi{0};
std::atomic<uint8_t> audioUnitRunning{0};
std::mutex dataPathLock;
std::string dataPath;

// Published at the end of the forms setup in the constructor with release order, so a thread that
// gets the pointer through Instance() also sees the forms objects built.
std::atomic<ios_main*> instance{nullptr};

void bridge_log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    debug->vprintf(nullptr, nullptr, format, args, false);
    va_end(args);
}

// An existing pipe is kept, so calling ios_main_start again leaks no descriptors. A failing fcntl
// is logged and the pipe is used anyway.
bool make_pipe(std::atomic<int>& r, std::atomic<int>& w, const char* failure)
{
    if (r.load() >= 0) return true;
    int fds[2];
    if (pipe(fds) != 0) {
        ios_log("%s", failure);
        return false;
    }
    for (int fd : fds) {
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0) {
            ios_log("Main cannot fcntl(F_GETFL)");
            flags = 0;
        }
        // Both ends must not block: the loops that drain the pipe end only when read() finds it
        // empty, and a wake-up on a full pipe must not hold up the shell's thread.
        if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) ios_log("Main cannot fcntl(F_SETFL)");
    }
    r.store(fds[0]);
    w.store(fds[1]);
    return true;
}

void close_pipe(std::atomic<int>& r, std::atomic<int>& w)
{
    // Swapping in -1 before closing means that a later ios_main_wake finds no descriptor and
    // writes nothing, and that a second close_pipe does nothing.
    int fd = w.exchange(-1);
    if (fd >= 0) close(fd);
    fd = r.exchange(-1);
    if (fd >= 0) close(fd);
}

// A request that acts once however often it comes before the core reads:
// the bits change only while the core has acknowledged the previous one.
void request_once(uint32_t bits, bool counter)
{
    uint32_t w = ios_event_word.load(std::memory_order_relaxed);
    for (;;) {
        uint32_t ack = ios_event_ack_word.load(std::memory_order_acquire);
        // A difference means an earlier request is still waiting, and its caller does the wake-up.
        // The check is repeated after a failed exchange, because another thread may have made the
        // same request in between.
        if ((w ^ ack) & bits) return;
        // For a field of adjacent bits, bits & ~(bits << 1) is its lowest bit, so the sum counts
        // up by one inside the field. With bits 0x0C the step is 0x04: a field of 0x04 becomes
        // 0x08, and 0x0C wraps to 0 because the carry is masked off. Without counter the bits are
        // simply toggled.
        uint32_t next = counter ? (w & ~bits) | ((w + (bits & ~(bits << 1))) & bits) : w ^ bits;
        if (ios_event_word.compare_exchange_weak(w, next, std::memory_order_acq_rel, std::memory_order_relaxed)) break;
    }
    ios_main_wake();
}

// Nothing writes to the wait pipe: a wait always lasts its full time.
void bridge_wait(unsigned ms)
{
    int fd = waitRead.load(std::memory_order_acquire);
    struct pollfd p = {fd, POLLIN, 0};
    poll(&p, fd >= 0 ? 1 : 0, int(ms));
}

void bridge_request_update_dsp()
{
    request_once(IOS_EVENT_UPDATE_DSP, true);
}

const char* bridge_localized(unsigned row)
{
    return forms_localized(row, forms_language());
}

void startup_log()
{
    // Zeroed first, so that a failed dladdr logs empty names and zero addresses. The load base
    // lets addresses from a crash be matched to the image.
    Dl_info info = {};
    dladdr(reinterpret_cast<void*>(&startup_log), &info);
    debug->printf("BASE %s %lx %s %lx", info.dli_fname ? info.dli_fname : "", (unsigned long)(uintptr_t)info.dli_fbase,
                  info.dli_sname ? info.dli_sname : "", (unsigned long)(uintptr_t)info.dli_saddr);
    // localtime_r need not set tzname, which the line below prints, so the zone is loaded
    // explicitly.
    tzset();
    time_t now = time(nullptr);
    struct tm local, utc;
    localtime_r(&now, &local);
    gmtime_r(&now, &utc);
    long offset = local.tm_gmtoff;
    // The UTC minute of the day plus the zone offset, wrapped into 0 to 1439. 23:30 with an offset
    // of 3600 gives 1470, then 30 (00:30); 00:30 with -18000 gives -270, then 1170 (19:30). The
    // second modulo is needed because % keeps the negative sign.
    int utcMinutes = ((utc.tm_hour * 60 + utc.tm_min + int(offset / 60)) % 1440 + 1440) % 1440;
    debug->printf("TIME %s/%s %i/%i: %02u.%02u.%02u %02u:%02u (%02u:%02u)", tzname[0], tzname[1], int(offset),
                  local.tm_isdst > 0 ? 1 : 0, unsigned(local.tm_mday), unsigned(local.tm_mon + 1),
                  unsigned(local.tm_year % 100), unsigned(local.tm_hour), unsigned(local.tm_min),
                  unsigned(utcMinutes / 60), unsigned(utcMinutes % 60));
    std::string machine = ios_sysctl_machine();
    debug->printf("Machine %s Device %s", machine.c_str(), ios_device_name(machine.c_str()));
    debug->printf("Model %s CPU %i,%s,%i", ios_sysctl_model().c_str(), ios_sysctl_cpu_count(),
                  ios_sysctl_architecture().c_str(), ios_sysctl_neon() ? 1 : 0);
}

// Asks for the highest FIFO priority for the calling thread, so it has to run on the core thread.
// Without the permission it falls back to the best nice value; failures are only logged, and the
// thread goes on with the scheduling it has.
void set_scheduling()
{
    struct sched_param p = {};
    p.sched_priority = sched_get_priority_max(SCHED_FIFO);
    // The error comes back as the return value, not in errno, unlike setpriority below.
    int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
    if (err == EPERM) {
        if (setpriority(PRIO_PROCESS, 0, -20) != 0)
            ios_log("%s setpriority() failed: %s, nevermind.", THREAD_NAME, strerror(errno));
    }
    else if (err) {
        ios_log("%s: Set pthread_setschedparam failed: %s", THREAD_NAME, strerror(err));
    }
}

void* main_thread(void*)
{
    pthread_setname_np(pthread_self(), THREAD_NAME);
    // Both rings live on this thread's stack and are lent to ios_main, which is deleted before the
    // function returns.
    ios_async queue;
    ios_event events;
    if (queue.init(ios_async_table, IOS_ASYNC_CALLS) != 1) {
        ios_log("Async init() failed !");
        return nullptr;
    }
    if (events.init(ios_event_table, IOS_EVENT_CALLS) != 1) {
        ios_log("Event init() failed !");
        return nullptr;
    }
    startup_log();
    set_scheduling();

    IIoMux* iomux = IIoMux::Create(true, IIoMux::RaiseDescriptorLimit());
    ios_main* top = new ios_main(iomux, &queue, &events, signalRead.load());

    std::string server;
    bool haveServer = ios_managed_server(&server);
    std::vector<std::string> args = ios_main_command_line(ios_main_data_path(), haveServer ? server.c_str() : nullptr);
    std::vector<char*> argv;
    // The pointers go into the strings of args, so args must not change while the core runs. The
    // closing null is not counted in the argument count passed on.
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    if (auto run = ios_core()->phone_run) run(iomux, top, int(args.size()), argv.data());
    else iomux->Run();

    // Deleted before the multiplexer, because the destructor still unregisters itself there.
    delete top;
    delete iomux;
    ios_reset_notify();

    // The stop: the read end of the signal pipe stays open until here, so
    // the stop's byte wakes this wait at once.
    int fd = signalRead.load();
    // The core may return before the shell asks for a stop, so the thread stays here until the
    // stop bit differs. The one-second limit on poll rechecks the word even if no byte arrives.
    while (((ios_event_word.load(std::memory_order_acquire) ^ ios_event_ack_word.load(std::memory_order_relaxed)) &
            IOS_EVENT_STOP) == 0) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, fd >= 0 ? 1 : 0, FINAL_WAIT_MS) > 0) {
            char buf[64];
            while (read(fd, buf, sizeof(buf)) > 0) {
            }
        }
    }
    // Taking the request makes the event bits equal again, ready for another start; toggling
    // ios_stop_word is the answer that ios_main_stop waits for.
    ios_event_ack_word.fetch_xor(IOS_EVENT_STOP, std::memory_order_acq_rel);
    ios_stop_word.fetch_xor(IOS_EVENT_STOP, std::memory_order_acq_rel);
    return nullptr;
}

IosShell bridgeShell;

}  // namespace

void ios_main_set_data_path(const char* path)
{
    std::lock_guard<std::mutex> g(dataPathLock);
    dataPath = path ? path : "";
}

const char* ios_main_data_path()
{
    std::lock_guard<std::mutex> g(dataPathLock);
    return dataPath.c_str();
}

char ios_main_path_separator()
{
    return '/';
}

// With data "/x" the options include "--webserver=/x/w", "--http=10008" and "--apirelay=/x/a". A
// null data counts as empty, and a null server leaves the "--server=" option out.
std::vector<std::string> ios_main_command_line(const char* data, const char* server)
{
    std::string d = data ? data : "";
    std::vector<std::string> args = {"client", "--webserver=" + d + ios_main_path_separator() + "w",
                                     "--http=" + std::to_string(HTTP_PORT), "--https=" + std::to_string(HTTPS_PORT),
                                     "--apirelay=" + d + ios_main_path_separator() + "a"};
    if (server) args.push_back(std::string("--server=") + server);
    return args;
}

void ios_main_start()
{
    ios_ring_log = bridge_log;
    make_pipe(signalRead, signalWrite, "Main cannot create signal pipe");
    make_pipe(waitRead, waitWrite, "Main cannot create wait pipe");
    if (started) return;

    // Device I/O reaches the core thread's wait, the event word and the
    // localized texts through its table of shell functions.
    if (ios_shell() != &bridgeShell) bridgeShell = *ios_shell();
    // The other entries stay as copied from the table installed before. This has to be done before
    // pthread_create, so that the core thread finds the replaced functions from its first step.
    bridgeShell.main_wait = bridge_wait;
    bridgeShell.main_request_update_dsp = bridge_request_update_dsp;
    bridgeShell.localized = bridge_localized;
    ios_shell_install(&bridgeShell);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t stack = 0;
    pthread_attr_getstacksize(&attr, &stack);
    // Raises a smaller default to 1 MiB, for example 512 KiB, and keeps a larger one.
    if (stack < MIN_STACK) pthread_attr_setstacksize(&attr, MIN_STACK);
    int err = pthread_create(&thread, &attr, main_thread, nullptr);
    pthread_attr_destroy(&attr);
    if (err) ios_log("Main thread create failed: %s", strerror(err));
    else started = true;
}

// Returns false only when the core did not answer in time; the thread and pipes then still exist,
// and the call may be repeated. When nothing was started it just closes the pipes.
bool ios_main_stop()
{
    if (started) {
        ios_log("Client iOS shutdown...");
        // A second stop after one that was not taken waits for the same
        // request instead of toggling it back.
        if (!stopPending) ios_event_word.fetch_xor(IOS_EVENT_STOP, std::memory_order_acq_rel);
        stopPending = true;
        ios_main_wake();
        bool taken = false;
        for (unsigned i = 0; i < STOP_WAITS && !taken; i++) {
            taken = ((ios_stop_word.load(std::memory_order_acquire) ^ ios_stop_ack_word.load()) & IOS_EVENT_STOP) != 0;
            if (!taken) ios_main_wait(STOP_WAIT_MS);
        }
        if (!taken) {
            // The core is stuck in its loop: its descriptors stay as they are
            // (closing them under a running thread helps nobody); the caller
            // ends the process.
            ios_log("Client iOS shutdown not acknowledged");
            return false;
        }
        // Answers the core's toggle so that the two stop words match again; otherwise the next
        // stop would look taken at once.
        ios_stop_ack_word.fetch_xor(IOS_EVENT_STOP, std::memory_order_acq_rel);
        pthread_join(thread, nullptr);
        started = false;
        stopPending = false;
        ios_log("Client iOS shutdown done");
    }
    // Only after the join, since the thread polls and reads the signal pipe until its very end.
    close_pipe(signalRead, signalWrite);
    close_pipe(waitRead, waitWrite);
    return true;
}

void ios_main_wake()
{
    int fd = signalWrite.load(std::memory_order_acquire);
    if (fd >= 0) {
        char byte = 0;
        ssize_t n = write(fd, &byte, 1);
        (void)n;  // a full pipe already holds a wake-up
    }
}

void ios_main_set_connectivity(int, int wifi)
{
    onWifi.store(wifi ? 1 : 0, std::memory_order_relaxed);
    uint32_t w = ios_event_word.load(std::memory_order_relaxed);
    // Unlike request_once, this counts up on each call without looking at the acknowledgement. A
    // failed exchange reloads w, so changes other threads make to the remaining bits are kept.
    while (!ios_event_word.compare_exchange_weak(
        w, (w & ~IOS_EVENT_CONNECTIVITY) | ((w + (1u << 29)) & IOS_EVENT_CONNECTIVITY), std::memory_order_acq_rel)) {
    }
    ios_main_wake();
}

bool ios_main_on_wifi()
{
    return onWifi.load(std::memory_order_relaxed) != 0;
}

void ios_main_request_rebind_sockets()
{
    request_once(IOS_EVENT_REBIND, false);
}

void ios_main_request_close_tcp_sockets()
{
    request_once(IOS_EVENT_CLOSE_TCP, false);
}

void ios_main_set_audio_unit_running(int running)
{
    // Stored before the bit is toggled, so that the core, on seeing the toggle, reads this value
    // or a newer one.
    audioUnitRunning.store(running ? 1 : 0, std::memory_order_release);
    ios_event_word.fetch_xor(IOS_EVENT_AUDIO_UNIT, std::memory_order_acq_rel);
    ios_main_wake();
}

void ios_main_set_ui_started(int)
{
    ios_event_word.fetch_xor(IOS_EVENT_UI_STARTED, std::memory_order_acq_rel);
    ios_main_wake();
}

// ---- ios_main ----

ios_main::ios_main(IIoMux* iomux, ios_async* queue, ios_event* events, int signalFd)
    : iomux(iomux), queue(queue), events(events),
      shutdownTimer(iomux, static_cast<UTimerSubclass<ios_main_shutdown_timer>*>(this))
{
    // Taken before the forms objects exist, so that calls queued while they are set up count as
    // new in the first MainLoopHook.
    lastSignalled = queue->write_position();
    forms = new async_forms(queue);
    formsCp = new async_forms_cp(forms);
    formsCp->Create(this);
    instance.store(this, std::memory_order_release);
    video_platform_install(this);
    iomux->SetMainLoopExtension(this);
    if (signalFd >= 0) {
        iomux->FDUnblock(signalFd);
        iomux->FDAdd(signalFd, this, false);
    }
}

ios_main::~ios_main()
{
    // The hooks that lead back to this object are removed before the forms objects go. formsCp is
    // deleted ahead of forms, which it was built on.
    video_platform_install(nullptr);
    iomux->SetMainLoopExtension(nullptr);
    if (screenCaptureReceiver) {
        if (auto del = ios_core()->screen_capture_receiver_delete) del(screenCaptureReceiver);
        screenCaptureReceiver = nullptr;
    }
    delete formsCp;
    delete forms;
    // The read end stays open for the thread's final wait.
    if (fd >= 0) iomux->FDRemove(this);
    instance.store(nullptr, std::memory_order_release);
}

ios_main* ios_main::Instance()
{
    return instance.load(std::memory_order_acquire);
}

// Starts an orderly shutdown and gives it 1800 ms; after that TimerOnTimeout tells the multiplexer
// that the time is up.
void ios_main::RequestShutdown()
{
    iomux->OnShutdown();
    shutdownTimer.Start(SHUTDOWN_TIMEOUT_MS);
}

void ios_main::TimerOnTimeout(ios_main_shutdown_timer*, ITimer*)
{
    iomux->ShutdownTimeout();
}

void ios_main::IoContextNotify(bool, bool)
{
    char buf[64];
    // The pipe is emptied before the word is read. The shell changes the word first and writes its
    // byte afterwards, so a change that misses this reading leaves a byte that brings another
    // notification.
    while (fd >= 0 && read(fd, buf, sizeof(buf)) > 0) {
    }
    uint32_t word = ios_event_word.load(std::memory_order_acquire);
    uint32_t ack = ios_event_ack_word.load(std::memory_order_relaxed);
    // The stop bit is left alone here; main_thread acknowledges it after the core has been taken
    // down.
    uint32_t pending = (word ^ ack) & ~IOS_EVENT_STOP;
    while (pending) {
        if (pending & IOS_RING_MASK) {
            uint32_t read = events->dispatch();
            ack = (ack & ~IOS_RING_MASK) | read;
            // ack is a local copy that is stored whole after each step, which relies on no other
            // thread changing the acknowledge word meanwhile. The ring part becomes the read
            // position that dispatch returned.
            ios_event_ack_word.store(ack, std::memory_order_release);
            pending = (pending & ~IOS_RING_MASK) | ((word ^ read) & IOS_RING_MASK);
        }
        if (pending & IOS_EVENT_REBIND) {
            ack ^= IOS_EVENT_REBIND;
            // Acknowledged before the sockets are touched, so a request arriving during the work
            // counts as new and gets its own pass instead of being dropped by request_once.
            ios_event_ack_word.store(ack, std::memory_order_release);
            pending &= ~IOS_EVENT_REBIND;
            if (auto f = ios_core()->phone_unbind_sockets) f();
            if (auto f = ios_core()->phone_rebind_sockets) f();
        }
        if (pending & IOS_EVENT_CLOSE_TCP) {
            ack ^= IOS_EVENT_CLOSE_TCP;
            ios_event_ack_word.store(ack, std::memory_order_release);
            pending &= ~IOS_EVENT_CLOSE_TCP;
            if (auto f = ios_core()->phone_close_tcp_sockets) f();
        }
        if (pending & IOS_EVENT_CONNECTIVITY) {
            // Toggling just the differing bits makes the whole field equal to the word's:
            // acknowledged 01 against 10 gives pending 11, and 01 ^ 11 is 10. Nothing else is done
            // for this event here.
            ack ^= pending & IOS_EVENT_CONNECTIVITY;
            ios_event_ack_word.store(ack, std::memory_order_release);
            pending &= ~IOS_EVENT_CONNECTIVITY;
        }
        if (pending & IOS_EVENT_UI_STARTED) {
            ack ^= IOS_EVENT_UI_STARTED;
            ios_event_ack_word.store(ack, std::memory_order_release);
            pending &= ~IOS_EVENT_UI_STARTED;
        }
        if (pending & IOS_EVENT_AUDIO_UNIT) {
            ack ^= IOS_EVENT_AUDIO_UNIT;
            ios_event_ack_word.store(ack, std::memory_order_release);
            pending &= ~IOS_EVENT_AUDIO_UNIT;
            ios_bridge_audio_unit(audioUnitRunning.load(std::memory_order_acquire) != 0);
        }
        if (pending & IOS_EVENT_UPDATE_DSP) {
            ack ^= pending & IOS_EVENT_UPDATE_DSP;
            ios_event_ack_word.store(ack, std::memory_order_release);
            pending &= ~IOS_EVENT_UPDATE_DSP;
            ios_bridge_update_dsp_forced();
        }
        // Bits that are never set do not keep the loop going.
        pending &= IOS_RING_MASK | IOS_EVENT_REBIND | IOS_EVENT_CLOSE_TCP | IOS_EVENT_CONNECTIVITY |
                   IOS_EVENT_UI_STARTED | IOS_EVENT_AUDIO_UNIT | IOS_EVENT_UPDATE_DSP;
    }
}

void ios_main::MainLoopHook(int)
{
    // Calls that found the ring full get their next chance on every pass.
    queue->flush();
    uint32_t w = queue->write_position();
    if ((w ^ lastSignalled) & IOS_RING_MASK) {
        lastSignalled = w;
        ios_async_signal();
    }
}
