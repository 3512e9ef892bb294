// File tasks: blocking file work on a worker thread, driven from the loop one
// block or chunk at a time.
//
// Writing: every TaskProgress tells the user that the task is ready for the
// next block, which the user hands over with Write or WriteBuffer; the block
// with last = true ends the file.
//
// Reading: every TaskProgress carries a chunk (buffer, length); the user asks
// for the next one with Read(size, stop). A chunk shorter than asked for is
// the end of the file, after which the user calls Read(0, ...) to finish.
// TaskComplete comes after the end, a stop, or the single chunk of a task
// created with stop set (that chunk is still available then). The file's
// size when it was opened comes with the first chunk, so that a user who
// announces a length knows it before the first byte goes out.
//
// Failure (TaskFailed): the file cannot be opened, a write, a read or the
// closing of a written file fails, or a write task is stopped with Stop().
#pragma once

#include "runtime/file.h"
#include "runtime/task.h"

class TaskFileWrite : public STask {
public:
    // The path is directory followed directly by fileName (no separator is
    // inserted). Directories named inside fileName that do not exist yet are
    // created with mode 0700.
    TaskFileWrite(STaskContext* context, const char* directory, const char* fileName, bool append);
    ~TaskFileWrite() override;

    // Loop thread, once per TaskProgress: copies the block for the worker.
    void Write(const void* data, unsigned len, bool last);
    // The same, taking over a block allocated with malloc.
    void WriteBuffer(void* data, unsigned len, bool last);
    // Ends the task as failed (the file stays as far as it was written).
    void Stop() override;

protected:
    void TaskRun() override;

private:
    char* directory;
    char* fileName;
    bool append;
    IFileWrite* file;
    uint8* block;
    uint32 blockLength;
    bool last;
};

class TaskFileRead : public STask {
public:
    // Reads directory followed directly by fileName in chunks of up to
    // chunkSize bytes; with stop set only the first chunk.
    TaskFileRead(STaskContext* context, const char* directory, const char* fileName, unsigned chunkSize, bool stop);
    ~TaskFileRead() override;

    // Loop thread, once per TaskProgress: the next chunk of up to size bytes;
    // size 0 or stop finishes the task.
    void Read(unsigned size, bool stop);
    // Finishes the task as complete at the next chunk boundary.
    void Stop() override;

    // The current chunk, valid in TaskProgress and TaskComplete.
    uint8* buffer;
    uint32 length;
    // The size of the file when it was opened, valid from the first chunk.
    uint64 fileSize;

protected:
    void TaskRun() override;

private:
    char* directory;
    char* fileName;
    int fd;
    uint32 size;
    bool stop;
};
