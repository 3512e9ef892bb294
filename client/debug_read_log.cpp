/*
 * Feeds the log's files to one user, a chunk at a time. Start collects the file list through
 * AddFile, and NextFile then opens a file or hands out the configuration text from memory. Read
 * asks for the next chunk and TaskProgress delivers it. The end of a file, a failure or a stop
 * leads back to NextFile, which reports ReadLogDone once.
 */
#include "client/debug_read_log.h"

#include <cstring>

namespace {
const char CONFIG_NAME[] = "config.json";
}

DebugReadLog::DebugReadLog(UDebugReadLog* lister, STaskContext* context, unsigned chunkSize,
                           const std::string& configText)
    : lister(lister), context(context), chunkSize(chunkSize), configText(configText)
{
}

DebugReadLog::~DebugReadLog() { delete task; }

void DebugReadLog::AddFile(const char* directory, const char* name)
{
    files.emplace_back(directory ? directory : "", name ? name : "");
}

void DebugReadLog::Start(UDebugReadLogUser* u)
{
    user = u;
    lister->ReadLogFiles(this);
    NextFile();
}

void DebugReadLog::NextFile()
{
    while (next < files.size() && !stopped) {
        const auto& f = files[next++];
        if (f.second == CONFIG_NAME) {
            if (configText.empty()) continue;
            configOffset = 0;
            size_t n = std::min<size_t>(chunkSize, configText.size());
            // The offset moves before the user is called, as the user may call Read from inside
            // ReadLogData. With 10000 bytes and chunks of 4096 it goes 4096, 8192, 10000; the next
            // Read opens the next file.
            configOffset = n;
            user->ReadLogData((const uint8*)configText.data(), n);
            return;
        }
        task = new TaskFileRead(context, f.first.c_str(), f.second.c_str(), chunkSize, false);
        task->Start(this);
        return;
    }
    if (!done) {
        done = true;
        user->ReadLogDone();
    }
}

void DebugReadLog::Read(bool stop)
{
    if (stop) stopped = true;
    if (configOffset != std::string::npos) {
        if (stopped || configOffset >= configText.size()) {
            configOffset = std::string::npos;
            NextFile();
            return;
        }
        size_t n = std::min<size_t>(chunkSize, configText.size() - configOffset);
        size_t at = configOffset;
        configOffset += n;
        user->ReadLogData((const uint8*)configText.data() + at, n);
        return;
    }
    if (task) task->Read(stopped ? 0 : chunkSize, stopped);
}

void DebugReadLog::TaskProgress(ITask*, void*)
{
    if (!task) return;
    if (stopped || task->length == 0) {
        task->Read(0, true);
        return;
    }
    user->ReadLogData(task->buffer, task->length);
}

void DebugReadLog::TaskComplete(ITask*)
{
    delete task;
    // Cleared before NextFile, which may store a new task here.
    task = nullptr;
    NextFile();
}

// A file that cannot be read (a trace file not made yet) is left out.
void DebugReadLog::TaskFailed(ITask* t) { TaskComplete(t); }
