// The trace file: the process's standard error goes into a non-blocking pipe
// at launch, and the pipe is drained into "trace.txt" in the documents
// directory (and on to the standard error that was there before), which
// rotates at 1,000,000 bytes into "trace0.txt" (newest) .. "trace3.txt".
//
// Flush, Close and Delete may run on any thread at once (the saving task on
// its own thread, the stop on the main thread): one mutex serialises them.
// While log saving is off, the main loop drains the pipe into the saved
// standard error, so that output past what the pipe holds is not lost.
//
// The terminal may be kept brief: then the saved standard error gets only
// the lines meant for the person at it, while the file keeps every line.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/iomux.h"

constexpr long TRACE_ROTATE_SIZE = 1000000;
constexpr const char* TRACE_BUILD = "1611009";
// A log line whose text starts with this is written for the person at the
// terminal (the start address, the ports, the state folder, registration,
// calls, errors), not only for the trace.
constexpr const char TERMINAL_MARK[] = "ordalis: ";

class TraceFile : public UIoContext {
public:
    // dataPath: the documents directory.
    explicit TraceFile(std::string dataPath);
    ~TraceFile() override;

    // Replaces standard error with the pipe, keeping a duplicate of the old
    // one; nothing when the pipe is open already.
    void RedirectStderr();
    // Copies what the pipe holds into the file and to the saved standard
    // error; the file's size, -1 when it cannot be opened, or after a
    // rotation the result of the last rename.
    long Flush();
    // Ends the file with a line feed, gives standard error back and closes
    // the pipe. While the loop drains the pipe, the loop's thread only.
    void Close();
    // Ends and closes the file and removes all five trace files.
    void Delete();

    // The loop drains the pipe into the saved standard error (loop thread);
    // toFile: into the trace file as well, as a flush would.
    void StartDrain(IIoMux* iomux, bool toFile = false);
    void StopDrain();
    bool Draining() const { return drainMux != nullptr; }

    void IoContextNotify(bool readable, bool writable) override;

    std::string Path(const char* suffix) const;

    // brief: the saved standard error gets only the log lines that carry
    // TERMINAL_MARK and what does not come through the log at all (a
    // sanitizer report, a library's own message); false: every line.
    void TerminalBrief(bool brief);

private:
    bool OpenLocked();
    long FlushLocked();
    void EndFileLocked();
    void StopDrainLocked();
    // Copies to the saved standard error what the terminal is to show.
    void ToTerminalLocked(const char* data, size_t length);
    void DecideLineLocked();

    std::mutex mutex;
    std::string dataPath;
    int pipeRead = -1;
    int pipeWrite = -1;
    int savedStderr = -1;
    int file = -1;
    IIoMux* drainMux = nullptr;
    bool drainToFile = false;
    bool terminalBrief = false;
    // The start of a line the terminal has not decided on yet, and whether
    // the rest of the current line is shown or dropped.
    std::string terminalHeld;
    enum { LINE_UNDECIDED, LINE_SHOWN, LINE_DROPPED } terminalLine = LINE_UNDECIDED;
};

// The saving task: while log saving is on, a background thread flushes the
// trace file once a pass, a pass every passMs; switched off it flushes a last
// time and closes. Switching on stops the loop's drain (main thread).
class TraceSaver {
public:
    TraceSaver(TraceFile* trace, unsigned passMs = 1000, unsigned startMs = 100);
    ~TraceSaver();

    // "CPU/SAVE-LOG" (main thread).
    void SaveLog(bool on);
    // "CPU/CLEAR-LOGS": the next pass deletes the trace files first.
    void ClearLogs();
    bool Running();

private:
    void Run();

    TraceFile* trace;
    unsigned passMs;
    unsigned startMs;
    std::mutex mutex;
    std::condition_variable wake;
    bool saving = false;
    bool clear = false;
    bool running = false;
    bool quit = false;
    std::thread thread;
};
