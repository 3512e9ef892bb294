// Reads the files that make up the log, one after the other, in chunks that
// the user asks for one at a time: at most one chunk is held in memory.
// "config.json" is never read from disk: the reader hands out the text it
// was given for it instead (the configuration with its secrets blanked).
#pragma once

#include <string>
#include <vector>

#include "client/app_client_platform.h"
#include "runtime/file_task.h"
#include "runtime/task.h"

class UDebugReadLogUser {
public:
    // A chunk: valid until the next Read.
    virtual void ReadLogData(const uint8* data, size_t length) = 0;
    // Every file delivered, or the reading stopped.
    virtual void ReadLogDone() = 0;

protected:
    ~UDebugReadLogUser() {}
};

class DebugReadLog : public IDebugReadLog, public UTask {
public:
    DebugReadLog(UDebugReadLog* lister, STaskContext* context, unsigned chunkSize, const std::string& configText);
    ~DebugReadLog() override;

    // Lists the files and delivers the first chunk.
    void Start(UDebugReadLogUser* user);
    // The next chunk; stop ends the reading (ReadLogDone follows).
    void Read(bool stop);
    // No file task is running: the reader may be deleted.
    bool Idle() const { return task == nullptr; }

    void AddFile(const char* directory, const char* name) override;
    void TaskComplete(ITask* task) override;
    void TaskFailed(ITask* task) override;
    void TaskProgress(ITask* task, void* value) override;

private:
    void NextFile();

    UDebugReadLog* lister;
    STaskContext* context;
    unsigned chunkSize;
    std::string configText;
    UDebugReadLogUser* user = nullptr;
    std::vector<std::pair<std::string, std::string>> files;
    size_t next = 0;
    TaskFileRead* task = nullptr;
    bool stopped = false;
    bool done = false;
    size_t configOffset = std::string::npos;   // position in configText while it is the current file
};
