// File tasks.

#include "runtime/file_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

char* copy_text(const char* s)
{
    return strdup(s ? s : "");
}

// The directories named inside fileName, each cut at a "/" after the
// directory prefix, created (without log) with mode 0700: only the user may
// look into what the core stores.
void create_parents(const std::string& path, size_t prefix)
{
    for (size_t i = prefix; i < path.size(); i++) {
        if (path[i] != '/' || i == 0) continue;
        FileSystem::CreateDirectory(path.substr(0, i).c_str(), 0700, nullptr);
    }
}

}  // namespace

// --- TaskFileWrite ----------------------------------------------------------

TaskFileWrite::TaskFileWrite(STaskContext* context, const char* directory, const char* fileName, bool append)
    : STask(context), directory(copy_text(directory)), fileName(copy_text(fileName)), append(append),
      file(nullptr), block(nullptr), blockLength(0), last(false)
{
}

TaskFileWrite::~TaskFileWrite()
{
    delete file;
    free(block);
    free(directory);
    free(fileName);
}

void TaskFileWrite::Write(const void* data, unsigned len, bool last)
{
    void* copy = nullptr;
    if (len) {
        copy = malloc(len);
        if (copy) memcpy(copy, data, len);
    }
    // A copy that could not be made is handed over as a null block of
    // non-zero length, which the worker reports as a failed write.
    WriteBuffer(copy, len, last);
}

void TaskFileWrite::WriteBuffer(void* data, unsigned len, bool last)
{
    free(block);
    block = (uint8*)data;
    blockLength = len;
    this->last = last;
    Signal();
}

void TaskFileWrite::Stop()
{
    stopRequested = true;
    Signal();
}

void TaskFileWrite::TaskRun()
{
    std::string path = std::string(directory) + fileName;
    file = FileSystem::OpenWriteFile(path.c_str(), append, nullptr);
    if (!file) {
        create_parents(path, strlen(directory));
        file = FileSystem::OpenWriteFile(path.c_str(), append, nullptr);
        if (!file) {
            PostFailed();
            return;
        }
    }

    bool ok = true;
    for (;;) {
        PostProgress(nullptr);
        Wait();
        if (stopRequested) {
            ok = false;
            break;
        }
        if (blockLength && (!block || !file->Write(block, blockLength))) ok = false;
        free(block);
        block = nullptr;
        blockLength = 0;
        if (!ok || last) break;
    }

    if (!file->Close()) ok = false;
    delete file;
    file = nullptr;
    if (ok)
        PostComplete();
    else
        PostFailed();
}

// --- TaskFileRead -----------------------------------------------------------

TaskFileRead::TaskFileRead(STaskContext* context, const char* directory, const char* fileName, unsigned chunkSize,
                           bool stop)
    : STask(context), buffer(nullptr), length(0), fileSize(0), directory(copy_text(directory)),
      fileName(copy_text(fileName)), fd(-1), size(chunkSize), stop(stop)
{
}

TaskFileRead::~TaskFileRead()
{
    if (fd >= 0) close(fd);
    free(buffer);
    free(directory);
    free(fileName);
}

void TaskFileRead::Read(unsigned size, bool stop)
{
    this->size = size;
    this->stop = stop;
    Signal();
}

void TaskFileRead::Stop()
{
    stopRequested = true;
    stop = true;
    Signal();
}

void TaskFileRead::TaskRun()
{
    // The descriptor itself rather than a stream: a chunk is read straight
    // into its buffer with as few system calls as the file allows, and the
    // size comes from the open file, not from its name again.
    std::string path = std::string(directory) + fileName;
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        PostFailed();
        return;
    }
    fileSize = (uint64)st.st_size;

    bool ok = true;
    bool first = true;
    // stop given at construction still reads the one chunk.
    while (size && (first || !stop)) {
        first = false;
        free(buffer);
        length = 0;
        buffer = (uint8*)malloc(size);
        if (!buffer) {
            ok = false;
            break;
        }
        // A chunk ends short only at the end of the file (read() gives 0).
        while (length < size) {
            ssize_t n = read(fd, buffer + length, size - length);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0) break;
            length += (uint32)n;
        }
        if (!ok) break;
        if (stop) break;
        PostProgress(nullptr);
        Wait();
    }

    close(fd);
    fd = -1;
    if (ok)
        PostComplete();
    else
        PostFailed();
}
