/*
 * Catches what the process writes to standard error in a pipe and moves it to a trace file, to the
 * original standard error, or to both. RedirectStderr makes the pipe; it is emptied by the event
 * loop through IoContextNotify or by TraceSaver's thread through Flush, and SaveLog stops the
 * first before it starts the second. A mutex in TraceFile guards the descriptors and the line
 * state, and methods ending in Locked expect it to be held. TraceSaver guards its flags with a
 * mutex of its own, released during file work.
 */
#include "shell/trace_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "runtime/platform_log.h"

namespace {

constexpr size_t CHUNK = 1024;
// Enough of a line to hold the log's time stamp and process prefix and the
// mark after it: a line is judged once it ends or has this much.
constexpr size_t TERMINAL_DECIDE = 256;
// Suffixes of the rotated files, newest first: trace0.txt is the latest, trace3.txt the next to be
// deleted.
const char* const ROTATED[] = {"0", "1", "2", "3"};

// A write may take only part of the data, so the loop goes on from where the last one stopped.
void write_all(int fd, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        // A full non-blocking target or a write error: what is left is lost,
        // as for any write to the trace.
        if (n <= 0) return;
        data += n;
        length -= size_t(n);
    }
}

}  // namespace

TraceFile::TraceFile(std::string dataPath) : dataPath(std::move(dataPath)) {}

TraceFile::~TraceFile()
{
    StopDrain();
    Close();
}

std::string TraceFile::Path(const char* suffix) const
{
    return dataPath + "/trace" + suffix + ".txt";
}

void TraceFile::RedirectStderr()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (pipeRead >= 0) return;
    // Kept when pipe2 fails, so a retry does not duplicate it again. Numbers from 3 up keep the
    // copy off the standard descriptors.
    if (savedStderr < 0) savedStderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    int p[2];
    // Non-blocking at both ends: reading an empty pipe ends the read loops instead of waiting, and
    // writing to a full one fails instead of halting the thread that logs.
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return;
    pipeRead = p[0];
    pipeWrite = p[1];
    // Text buffered so far belongs to the old target and has to leave before the descriptor
    // changes.
    fflush(stderr);
    dup2(pipeWrite, STDERR_FILENO);
}

bool TraceFile::OpenLocked()
{
    if (file >= 0) return true;
    // Appending keeps the text of earlier runs; each opening, also the one after a rotation, adds
    // a version header.
    file = open(Path("").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (file < 0) return false;
    std::string header = std::string("\n--------- version ") + TRACE_BUILD + (pipeRead >= 0 ? "\n" : "");
    write_all(file, header.data(), header.size());
    return true;
}

long TraceFile::Flush()
{
    std::lock_guard<std::mutex> lock(mutex);
    return FlushLocked();
}

// Returns the file's size, -1 when the file cannot be opened, or after a rotation the result of
// the last rename (0 on success).
long TraceFile::FlushLocked()
{
    // The pipe is read only once the file is open, so a failed open loses nothing.
    if (!OpenLocked()) return -1;
    if (pipeRead >= 0) {
        char buf[CHUNK];
        for (;;) {
            ssize_t n = read(pipeRead, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            write_all(file, buf, size_t(n));
            ToTerminalLocked(buf, size_t(n));
        }
    }
    off_t size = lseek(file, 0, SEEK_END);
    if (size < TRACE_ROTATE_SIZE) return long(size);
    close(file);
    file = -1;
    unlink(Path("3").c_str());
    int result = 0;
    // Goes from oldest to newest, so that each target name is free: trace2 becomes trace3, trace1
    // becomes trace2, trace0 becomes trace1, and trace.txt becomes trace0. Missing files are
    // skipped. With file at -1, the next OpenLocked starts a new trace.txt.
    for (int i = 3; i >= 0; i--) {
        std::string from = i ? Path(ROTATED[i - 1]) : Path("");
        if (access(from.c_str(), F_OK) != 0) continue;
        result = rename(from.c_str(), Path(ROTATED[i]).c_str());
    }
    return result;
}

void TraceFile::EndFileLocked()
{
    if (file < 0) return;
    write_all(file, "\n", 1);
    close(file);
    file = -1;
}

// Nothing is read from the pipe here, so a caller that wants its remaining text calls Flush first,
// as Run does.
void TraceFile::Close()
{
    std::lock_guard<std::mutex> lock(mutex);
    // The loop must stop watching pipeRead before it is closed, since the system may give the same
    // number to another file.
    StopDrainLocked();
    EndFileLocked();
    // A held, unfinished line can be written only while savedStderr is open, so it is decided
    // before that is closed.
    if (!terminalHeld.empty()) DecideLineLocked();
    terminalLine = LINE_UNDECIDED;
    if (savedStderr >= 0) {
        fflush(stderr);
        dup2(savedStderr, STDERR_FILENO);
        close(savedStderr);
        savedStderr = -1;
    }
    if (pipeRead >= 0) close(pipeRead);
    if (pipeWrite >= 0) close(pipeWrite);
    pipeRead = pipeWrite = -1;
}

// The pipe and the redirection stay as they are; the next OpenLocked creates a new file.
void TraceFile::Delete()
{
    std::lock_guard<std::mutex> lock(mutex);
    EndFileLocked();
    unlink(Path("").c_str());
    for (const char* r : ROTATED) unlink(Path(r).c_str());
}

void TraceFile::StartDrain(IIoMux* iomux, bool toFile)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Needs RedirectStderr first. A drain already running keeps its loop and its target.
    if (drainMux || pipeRead < 0) return;
    drainMux = iomux;
    drainToFile = toFile;
    drainMux->FDAdd(pipeRead, this, false);
}

void TraceFile::StopDrain()
{
    std::lock_guard<std::mutex> lock(mutex);
    StopDrainLocked();
}

void TraceFile::StopDrainLocked()
{
    if (!drainMux) return;
    drainMux->FDRemove(this);
    drainMux = nullptr;
}

void TraceFile::IoContextNotify(bool readable, bool)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!drainMux) return;
    if (error || hangup) {
        StopDrainLocked();
        return;
    }
    if (!readable || pipeRead < 0) return;
    // A file that cannot be opened must not leave the pipe full (the loop
    // would wake for it again at once): then it goes on to standard error.
    if (drainToFile && OpenLocked()) {
        FlushLocked();
        return;
    }
    char buf[CHUNK];
    for (;;) {
        ssize_t n = read(pipeRead, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ToTerminalLocked(buf, size_t(n));
    }
}

void TraceFile::TerminalBrief(bool brief)
{
    std::lock_guard<std::mutex> lock(mutex);
    terminalBrief = brief;
}

void TraceFile::DecideLineLocked()
{
    bool shown = !terminalBrief;
    if (!shown) {
        const char* text = platform_log_text(terminalHeld.data(), terminalHeld.size());
        size_t markLength = sizeof(TERMINAL_MARK) - 1;
        // A line for which platform_log_text finds no text is shown. The remaining length is
        // compared first, so that memcmp does not read past a short line.
        shown = !text || (size_t(terminalHeld.data() + terminalHeld.size() - text) >= markLength &&
                          memcmp(text, TERMINAL_MARK, markLength) == 0);
    }
    terminalLine = shown ? LINE_SHOWN : LINE_DROPPED;
    if (shown && savedStderr >= 0) write_all(savedStderr, terminalHeld.data(), terminalHeld.size());
    terminalHeld.clear();
}

void TraceFile::ToTerminalLocked(const char* data, size_t length)
{
    if (savedStderr < 0) return;
    while (length > 0) {
        const char* end = static_cast<const char*>(memchr(data, '\n', length));
        size_t take = end ? size_t(end - data) + 1 : length;
        if (terminalLine == LINE_UNDECIDED) {
            // Everything shown and nothing held: no need to look at the line.
            if (!terminalBrief && terminalHeld.empty()) terminalLine = LINE_SHOWN;
            else {
                // In brief mode, 100 bytes without a line end are held (room 256). If 200 more
                // follow, room is 156: those complete the 256, the line is decided, and the other
                // 44 are written or skipped by that verdict. A line end decides at once, whatever
                // the length.
                size_t room = TERMINAL_DECIDE > terminalHeld.size() ? TERMINAL_DECIDE - terminalHeld.size() : 0;
                if (!end && take < room) {
                    terminalHeld.append(data, take);
                    return;
                }
                size_t held = end ? take : room;
                terminalHeld.append(data, held);
                data += held;
                length -= held;
                take -= held;
                DecideLineLocked();
            }
        }
        if (terminalLine == LINE_SHOWN) write_all(savedStderr, data, take);
        data += take;
        length -= take;
        // The verdict holds for the whole line, over as many chunks as it takes; only its end
        // reopens the question.
        if (end) terminalLine = LINE_UNDECIDED;
    }
}

TraceSaver::TraceSaver(TraceFile* trace, unsigned passMs, unsigned startMs)
    : trace(trace), passMs(passMs), startMs(startMs)
{
}

TraceSaver::~TraceSaver()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        quit = true;
    }
    wake.notify_all();
    // Joined without the mutex, which Run needs in order to see quit and finish. The thread uses
    // trace until then, so the TraceFile must outlive this object.
    if (thread.joinable()) thread.join();
}

void TraceSaver::SaveLog(bool on)
{
    // Saving takes the pipe over from the loop's drain.
    if (on) trace->StopDrain();
    std::lock_guard<std::mutex> lock(mutex);
    saving = on;
    if (!on || running) {
        wake.notify_all();
        return;
    }
    running = true;
    // An earlier thread that has finished must still be joined, as assigning over a joinable
    // std::thread ends the process. Holding the mutex is no deadlock: with running false, Run no
    // longer needs it.
    if (thread.joinable()) thread.join();
    thread = std::thread([this] { Run(); });
}

// Only leaves a request: Run deletes the files at the start of a pass, so without a running thread
// it waits for the next start.
void TraceSaver::ClearLogs()
{
    std::lock_guard<std::mutex> lock(mutex);
    clear = true;
}

bool TraceSaver::Running()
{
    std::lock_guard<std::mutex> lock(mutex);
    return running;
}

void TraceSaver::Run()
{
    std::unique_lock<std::mutex> lock(mutex);
    if (wake.wait_for(lock, std::chrono::milliseconds(startMs), [this] { return quit; })) {
        running = false;
        return;
    }
    bool first = true;
    for (;;) {
        // Taken and reset before the mutex is released, so that a request arriving during this
        // pass is kept for the next one.
        bool clearNow = clear;
        clear = false;
        lock.unlock();
        if (clearNow) trace->Delete();
        // After a close the pipe is gone: the first pass makes it again.
        if (first) trace->RedirectStderr();
        first = false;
        trace->Flush();
        lock.lock();
        if (quit) break;
        if (saving) {
            wake.wait_for(lock, std::chrono::milliseconds(passMs), [this] { return quit; });
            if (quit) break;
            if (saving) continue;
        }
        lock.unlock();
        // Text that came in since the pass has to be read before Close drops the pipe.
        trace->Flush();
        trace->Close();
        lock.lock();
        // Switched on again while closing: a new chain of passes.
        if (!saving || quit) break;
        first = true;
    }
    // Set under the same hold of the mutex as the last look at saving, so SaveLog meets either a
    // thread that will still see its change or one it can replace.
    running = false;
}
