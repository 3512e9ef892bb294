// Signals, child processes and shutdown of the event loop.
//
// The process signal handler only stores a flag and writes one byte to the
// wake-up pipe; everything else happens on the loop thread in CheckSignals.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>

#include "runtime/debug.h"
#include "runtime/iomux_internal.h"

static std::atomic<IoMux*> process_loop{nullptr};

// The signals the loop turns into callbacks. SIGKILL cannot be caught; SIGPIPE
// is caught only so that a write to a closed socket does not end the process.
static const int loop_signals[] = {SIGTERM, SIGHUP, SIGINT, SIGPIPE, SIGUSR1, SIGCHLD};

void iomux_set_process_loop(IoMux* iomux, bool set)
{
    IoMux* expected = set ? nullptr : iomux;
    process_loop.compare_exchange_strong(expected, set ? iomux : nullptr);
}

static void iomux_signal_handler(int sig)
{
    IoMux* iomux = process_loop.load();
    if (iomux) iomux->SignalReceived(sig);
}

// Tells the handlers of every child that has ended, as long as there is one.
static void reap_children(const std::vector<IChildHandler*>& registered)
{
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG | WUNTRACED);
        if (pid <= 0) break;
        int termSignal = status & 0x7f;
        int exitCode = (status >> 8) & 0xff;
        std::vector<IChildHandler*> handlers = registered;
        for (IChildHandler* h : handlers) h->OnChildExit((int)pid, termSignal, exitCode, termSignal == SIGSEGV);
    }
}

void IoMux::InstallSignals(bool install)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = install ? iomux_signal_handler : SIG_DFL;
    // restart interrupted system calls of other threads; the loop's poll()
    // is woken through the pipe anyway
    sa.sa_flags = install ? SA_RESTART : 0;
    for (int sig : loop_signals) sigaction(sig, &sa, nullptr);
    // A child that ended before the handler was in place sent its SIGCHLD to
    // nobody: look once, so that its exit is reported all the same.
    if (install && process_loop.load() == this) reap_children(childHandlers);
}

void IoMux::SignalReceived(int sig)
{
    switch (sig) {
    case SIGHUP: sigHup = 1; break;
    case SIGINT:
    case SIGKILL:
    case SIGTERM: sigShutdown = 1; break;
    case SIGCHLD: sigChld = 1; break;
    case SIGUSR1: sigUsr1 = 1; break;
    default: break;
    }
    wakeup.WriteByte(1);
}

void IoMux::CheckSignals()
{
    if (sigHup) {
        sigHup = 0;
        debug->printf("IoMux::CheckSignals SIGHUP");
        std::vector<ISignalHandler*> handlers = signalHandlers;
        for (ISignalHandler* h : handlers) h->OnSignal(SIGHUP);
    }
    if (sigUsr1) {
        sigUsr1 = 0;
        debug->printf("IoMux::CheckSignals SIGUSR1");
        std::vector<ISignalHandler*> handlers = signalHandlers;
        for (ISignalHandler* h : handlers) h->OnSignal(SIGUSR1);
    }
    if (sigShutdown) {
        sigShutdown = 0;
        debug->printf("IoMux::CheckSignals shutdown");
        OnShutdown();
    }
    if (sigChld) {
        sigChld = 0;
        debug->printf("IoMux::CheckSignals SIGCHLD");
        reap_children(childHandlers);
    }
}

void IoMux::RegisterSignalHandler(ISignalHandler* handler)
{
    signalHandlers.push_back(handler);
}

void IoMux::RegisterShutdownHandler(IShutdownHandler* handler)
{
    shutdownHandlers.push_back(handler);
}

void IoMux::RegisterChildHandler(IChildHandler* handler)
{
    childHandlers.push_back(handler);
}

void IoMux::UnregisterChildHandler(IChildHandler* handler)
{
    childHandlers.erase(std::remove(childHandlers.begin(), childHandlers.end(), handler), childHandlers.end());
}

void IoMux::EndLoop()
{
    running = false;
    wakeup.WriteByte(0);
}

void IoMux::OnShutdown()
{
    debug->printf("IoMux::OnShutdown e=%d", shutdownHandlers.empty() ? 1 : 0);
    shuttingDown = true;
    if (shutdownHandlers.empty()) {
        EndLoop();
        return;
    }
    // A handler may unregister itself, or others, inside Shutdown(): walk a
    // copy and skip the ones that have left meanwhile.
    std::vector<IShutdownHandler*> handlers = shutdownHandlers;
    for (size_t i = 0; i < handlers.size(); i++) {
        IShutdownHandler* h = handlers[i];
        if (std::find(shutdownHandlers.begin(), shutdownHandlers.end(), h) == shutdownHandlers.end()) continue;
        // a handler registered twice is called twice, as often as it is listed
        h->Shutdown();
    }
}

void IoMux::ShutdownTimeout()
{
    std::vector<IShutdownHandler*> handlers = shutdownHandlers;
    for (IShutdownHandler* h : handlers) {
        if (std::find(shutdownHandlers.begin(), shutdownHandlers.end(), h) == shutdownHandlers.end()) continue;
        h->ShutdownTimeout();
    }
}

void IoMux::UnregisterShutdownHandler(IShutdownHandler* handler)
{
    shutdownHandlers.erase(std::remove(shutdownHandlers.begin(), shutdownHandlers.end(), handler),
                           shutdownHandlers.end());
    if (shutdownHandlers.empty() && shuttingDown) EndLoop();
}
