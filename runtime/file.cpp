// Files and directories.

#include "runtime/file.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/debug.h"

// A null log skips the call and the evaluation of its arguments. The do/while wrapper makes the
// macro one statement, so it can stand between an unbraced if and its else, as in the constructors
// below.
#define FILE_LOG(log, ...)                                      \
    do {                                                        \
        if (log) (log)->Log(LOG_FILES, __VA_ARGS__);            \
    } while (0)

namespace {

// The object's address as the log lines show it.
inline unsigned addr(const void* p)
{
    // The cast through uintptr_t allows the narrowing: where pointers are wider than unsigned,
    // only the low bits remain, which fits the %08x of the log lines.
    return (unsigned)(uintptr_t)p;
}

// Declared ahead because it and remove_entry call each other, one level of the tree per round.
void remove_entries(int fd, const std::string& path, IInstanceLog* log);

// Removes one entry of the open directory fd. Only real directories are
// entered, through a descriptor opened without following links, so a link
// planted in the tree (or swapped in while we walk) is removed itself and its
// target is never touched.
void remove_entry(int fd, const char* name, const std::string& path, IInstanceLog* log)
{
    struct stat st;
    // A failed fstatat also takes this branch, so that unlinkat meets the problem and its error is
    // the one logged.
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        FILE_LOG(log, "FileSystem::RemoveFile filenamePath:%s", path.c_str());
        if (unlinkat(fd, name, 0) != 0)
            FILE_LOG(log, "FileSystem::RemoveFile filenamePath:%s remove() failed (%u : %s)", path.c_str(),
                     (unsigned)errno, strerror(errno));
        return;
    }
    FILE_LOG(log, "FileSystem::RemoveDirectory directoryPath:%s", path.c_str());
    // If the entry has become a link since the check above, O_NOFOLLOW makes this open fail
    // instead of leading the walk into the target.
    int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
        FILE_LOG(log, "FileSystem::RemoveDirectory directoryPath:%s opendir() failed (%u : %s)", path.c_str(),
                 (unsigned)errno, strerror(errno));
        return;
    }
    // sub belongs to remove_entries from here on and must not be closed again. The contents have
    // to go first, since AT_REMOVEDIR takes only an empty directory; anything left inside shows up
    // as a failure of the next call.
    remove_entries(sub, path, log);
    if (unlinkat(fd, name, AT_REMOVEDIR) != 0)
        FILE_LOG(log, "FileSystem::RemoveDirectory directoryPath:%s rmdir() failed (%u : %s)", path.c_str(),
                 (unsigned)errno, strerror(errno));
}

// Removes everything inside the open directory fd (taken over and closed).
void remove_entries(int fd, const std::string& path, IInstanceLog* log)
{
    // On success the stream owns fd and closedir releases both. On failure fd is still ours, hence
    // the explicit close below.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        FILE_LOG(log, "FileSystem::RemoveDirectory directoryPath:%s opendir() failed (%u : %s)", path.c_str(),
                 (unsigned)errno, strerror(errno));
        close(fd);
        return;
    }
    while (struct dirent* e = readdir(dir)) {
        // Following ".." would take the removal up into the parent directory.
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        // The name is resolved against the open directory, so renaming a parent during the walk
        // does not redirect it. The joined path serves only the log.
        remove_entry(dirfd(dir), e->d_name, path + "/" + e->d_name, log);
    }
    closedir(dir);
}

}  // namespace

// --- FileSystem -------------------------------------------------------------

IFileWrite* FileSystem::OpenWriteFile(const char* fileName, bool append, IInstanceLog* log)
{
    FILE_LOG(log, "FileSystem::OpenWriteFile fileName:%s append:%i", fileName ? fileName : "", (int)append);
    FileWrite* f = new FileWrite(fileName, append, log);
    // The constructor cannot return a failure, so the object is asked and discarded here. A caller
    // therefore gets either an open file, which it must delete, or null.
    if (!f->IsOpen()) {
        delete f;
        return nullptr;
    }
    return f;
}

IFileRead* FileSystem::OpenReadFile(const char* fileName, IInstanceLog* log)
{
    FILE_LOG(log, "FileSystem::OpenReadFile fileName:%s", fileName ? fileName : "");
    FileRead* f = new FileRead(fileName, log);
    if (!f->IsOpen()) {
        delete f;
        return nullptr;
    }
    return f;
}

IDirectory* FileSystem::OpenDirectory(const char* directoryPath, IInstanceLog* log)
{
    FILE_LOG(log, "FileSystem::OpenDirectory directoryPath:%s", directoryPath ? directoryPath : "");
    Directory* d = new Directory(directoryPath, log);
    if (!d->IsOpen()) {
        delete d;
        return nullptr;
    }
    return d;
}

bool FileSystem::FileExists(const char* path, IInstanceLog* log)
{
    struct stat st;
    // The null test has to come before stat. Since stat follows links, a directory counts as
    // existing while a link with a missing target does not.
    bool exists = path && stat(path, &st) == 0;
    FILE_LOG(log, "FileSystem::FileExists filenamePath:%s exists:%i", path ? path : "", (int)exists);
    return exists;
}

long long FileSystem::GetLastWriteTime(const char* path, IInstanceLog* log)
{
    struct stat st;
    if (!path || stat(path, &st) != 0) {
        // With a null path no system call has run and errno would be stale, so EINVAL stands in.
        // Keeping the code in a local also protects it from later calls that change errno.
        int err = path ? errno : EINVAL;
        FILE_LOG(log, "FileSystem::GetLastWriteTime filenamePath:%s stat() failed (%u : %s)", path ? path : "",
                 (unsigned)err, strerror(err));
        return -1;
    }
    long long sec = (long long)st.st_mtime;
    FILE_LOG(log, "FileSystem::GetLastWriteTime filenamePath:%s sec:%lli", path, sec);
    return sec;
}

bool FileSystem::RemoveFile(const char* path, IInstanceLog* log)
{
    FILE_LOG(log, "FileSystem::RemoveFile filenamePath:%s", path ? path : "");
    // remove() also deletes an empty directory, so this is not limited to files.
    if (!path || remove(path) != 0) {
        int err = path ? errno : EINVAL;
        FILE_LOG(log, "FileSystem::RemoveFile filenamePath:%s remove() failed (%u : %s)", path ? path : "",
                 (unsigned)err, strerror(err));
        return false;
    }
    return true;
}

bool FileSystem::RemoveFileSync(const char* path, IInstanceLog* log)
{
    bool ok = RemoveFile(path, log);
    // Runs after a failed removal too, and covers all file systems rather than just this path, so
    // it can be slow.
    sync();
    return ok;
}

bool FileSystem::CreateDirectory(const char* path, int mode, IInstanceLog* log)
{
    struct stat st;
    // The checks run in order and the first failure sets err; 0 means the directory was made.
    // Anything already at path, even a directory, ends as EEXIST. mkdir makes a single level, so a
    // missing parent is a failure as well, and the process umask can take bits away from mode.
    int err = 0;
    if (!path)
        err = EINVAL;
    else if (stat(path, &st) == 0)
        err = EEXIST;
    else if (mkdir(path, (mode_t)mode) != 0)
        err = errno;
    if (err) {
        FILE_LOG(log, "FileSystem::CreateDirectory absolutePath:%s mode:%i mkdir() failed (%u : %s)",
                 path ? path : "", mode, (unsigned)err, strerror(err));
        return false;
    }
    FILE_LOG(log, "FileSystem::CreateDirectory absolutePath:%s mode:%i", path, mode);
    sync();
    return true;
}

bool FileSystem::RemoveDirectory(const char* path, IInstanceLog* log)
{
    FILE_LOG(log, "FileSystem::RemoveDirectory directoryPath:%s", path ? path : "");
    if (!path) return false;
    // O_NOFOLLOW concerns only the last component: links earlier in path are still followed.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved now because the lstat below may overwrite errno before the log line uses it.
        int err = errno;
        struct stat st;
        // A link in place of the directory goes, its target stays.
        if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) return RemoveFile(path, log);
        FILE_LOG(log, "FileSystem::RemoveDirectory directoryPath:%s opendir() failed (%u : %s)", path,
                 (unsigned)err, strerror(err));
        return false;
    }
    // Closes fd and reports nothing back. An entry that could not be removed is noticed by rmdir,
    // which refuses a directory that is not empty.
    remove_entries(fd, path, log);
    if (rmdir(path) != 0) {
        FILE_LOG(log, "FileSystem::RemoveDirectory directoryPath:%s rmdir() failed (%u : %s)", path,
                 (unsigned)errno, strerror(errno));
        return false;
    }
    return true;
}

bool FileSystem::RemoveDirectorySync(const char* path, IInstanceLog* log)
{
    bool ok = RemoveDirectory(path, log);
    sync();
    return ok;
}

// --- FileWrite --------------------------------------------------------------

FileWrite::FileWrite(const char* fileName, bool append, IInstanceLog* log) : log(log), file(nullptr)
{
    ASSERT(fileName, "FileWrite::FileWrite empty filenamePath not allowed");
    // The "e" in the mode sets close-on-exec, so programs started by this process do not inherit
    // the descriptor.
    file = fopen(fileName, append ? "abe" : "wbe");
    if (!file)
        FILE_LOG(log, "FileWrite(%08x)::FileWrite filenamePath:%s append:%i fopen() failed (%u : %s)", addr(this),
                 fileName, (int)append, (unsigned)errno, strerror(errno));
    else
        FILE_LOG(log, "FileWrite(%08x)::FileWrite filenamePath:%s append:%i", addr(this), fileName, (int)append);
}

FileWrite::~FileWrite()
{
    // The result of Close is dropped here. A caller that must know whether its data arrived has to
    // call Close itself before deleting the object.
    if (file) Close();
}

bool FileWrite::IsOpen()
{
    return file != nullptr;
}

bool FileWrite::Write(const void* data, unsigned len)
{
    if (!file) return false;
    // A zero len succeeds without touching data. Success means that stdio accepted the bytes; they
    // may still be in its buffer, and an error in writing them out can first appear in Close.
    if (len && fwrite(data, 1, len, file) != len) {
        FILE_LOG(log, "FileWrite(%08x)::Write len:%i fwrite() failed (%u : %s)", addr(this), (int)len,
                 (unsigned)errno, strerror(errno));
        return false;
    }
    FILE_LOG(log, "FileWrite(%08x)::Write len:%i", addr(this), (int)len);
    return true;
}

void FileWrite::Flush()
{
    // Hands the buffer to the system without forcing it to disk. A failure is not reported.
    if (file) fflush(file);
}

bool FileWrite::Close()
{
    if (!file) return false;
    // A failing flush or close means data never reached the file.
    bool flushed = fflush(file) == 0;
    // fclose may change errno, so the flush error is kept first. It is the one logged when only
    // the flush failed; if fclose fails, its own error is used.
    int flushErr = errno;
    bool closed = fclose(file) == 0;
    int err = closed ? flushErr : errno;
    // The stream is gone even when fclose failed. Clearing the pointer makes a second Close return
    // false and keeps the destructor from closing twice.
    file = nullptr;
    if (!flushed || !closed) {
        FILE_LOG(log, "FileWrite(%08x)::Close fclose failed (%u : %s)", addr(this), (unsigned)err, strerror(err));
        return false;
    }
    FILE_LOG(log, "FileWrite(%08x)::Close", addr(this));
    return true;
}

// --- FileRead ---------------------------------------------------------------

FileRead::FileRead(const char* fileName, IInstanceLog* log) : log(log), file(nullptr)
{
    ASSERT(fileName, "FileRead::FileRead empty filenamePath not allowed");
    file = fopen(fileName, "rbe");
    if (!file)
        FILE_LOG(log, "FileRead(%08x)::FileRead filenamePath:%s fopen() failed (%u : %s)", addr(this), fileName,
                 (unsigned)errno, strerror(errno));
    else
        FILE_LOG(log, "FileRead(%08x)::FileRead filenamePath:%s", addr(this), fileName);
}

FileRead::~FileRead()
{
    if (file) Close();
}

bool FileRead::IsOpen()
{
    return file != nullptr;
}

unsigned FileRead::Read(void* buf, unsigned len)
{
    if (!file || !len) return 0;
    unsigned n = (unsigned)fread(buf, 1, len, file);
    // Bytes that arrived before an error or the end are logged and returned as a normal read; the
    // other two branches are reached only when nothing was read.
    if (n) {
        FILE_LOG(log, "FileRead(%08x)::Read len:%i", addr(this), (int)n);
    }
    else if (ferror(file)) {
        FILE_LOG(log, "FileRead(%08x)::Read len:%i fread() failed (%u : %s)", addr(this), (int)n, (unsigned)errno,
                 strerror(errno));
    }
    else {
        FILE_LOG(log, "FileRead(%08x)::Read len:%i fread() end (%u : %s)", addr(this), (int)n, (unsigned)errno,
                 strerror(errno));
    }
    return n;
}

bool FileRead::Close()
{
    if (!file) return false;
    bool closed = fclose(file) == 0;
    file = nullptr;
    if (!closed) {
        FILE_LOG(log, "FileRead(%08x)::Close fclose failed (%u : %s)", addr(this), (unsigned)errno, strerror(errno));
        return false;
    }
    FILE_LOG(log, "FileRead(%08x)::Close", addr(this));
    return true;
}

long FileRead::Tell()
{
    return file ? ftell(file) : 0;
}

bool FileRead::Eof()
{
    // The mark is set by a read that runs into the end, not by reaching it. After reading exactly
    // 10 bytes of a 10-byte file this is still false; the next Read returns 0 and makes it true.
    return !file || feof(file);
}

bool FileRead::Seek(long offset, int whence)
{
    if (!file) return false;
    int w = whence == 0 ? SEEK_SET : whence == 2 ? SEEK_END : SEEK_CUR;
    // A successful fseek clears the end-of-file mark, so Eof() is false again until another read
    // hits the end. Moving past the end is no error.
    if (fseek(file, offset, w) != 0) {
        FILE_LOG(log, "FileRead(%08x)::Seek fseek failed (%u : %s)", addr(this), (unsigned)errno, strerror(errno));
        return false;
    }
    return true;
}

// --- Directory --------------------------------------------------------------

DirectoryEntry::DirectoryEntry(const char* name, bool isFile) : name(strdup(name ? name : "")), isFile(isFile)
{
}

DirectoryEntry::~DirectoryEntry()
{
    // Pairs with the strdup in the constructor. The entry keeps its own copy because readdir may
    // reuse its record on the next call, so it can outlive the Directory.
    free(name);
}

const char* DirectoryEntry::GetName()
{
    // Still owned by the entry: the pointer is valid only until the entry is deleted.
    return name;
}

bool DirectoryEntry::IsFile()
{
    return isFile;
}

Directory::Directory(const char* directoryPath, IInstanceLog* log) : log(log), dir(nullptr)
{
    ASSERT(directoryPath, "Directory::Directory empty directoryPath not allowed");
    // Follows a link to a directory, unlike RemoveDirectory.
    dir = opendir(directoryPath);
    if (!dir)
        FILE_LOG(log, "Directory(%08x)::Directory directoryPath:%s opendir failed (%u : %s)", addr(this),
                 directoryPath, (unsigned)errno, strerror(errno));
    else
        FILE_LOG(log, "Directory(%08x)::Directory directoryPath:%s", addr(this), directoryPath);
}

Directory::~Directory()
{
    if (dir) Close();
}

bool Directory::IsOpen()
{
    return dir != nullptr;
}

IDirectoryEntry* Directory::ReadNext()
{
    if (!dir) return nullptr;
    // Loops past skipped entries until one can be returned. readdir gives null for an error as
    // well as for the end, so both finish the listing in the same way.
    while (struct dirent* e = readdir(dir)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        // Entries of other kinds (links, sockets, devices) are not listed;
        // a file system that does not tell the type lists them as files.
        if (e->d_type == DT_DIR) {
            FILE_LOG(log, "Directory(%08x)::ReadNext directory:%s", addr(this), e->d_name);
            return new DirectoryEntry(e->d_name, false);
        }
        if (e->d_type == DT_REG || e->d_type == DT_UNKNOWN) {
            FILE_LOG(log, "Directory(%08x)::ReadNext file:%s", addr(this), e->d_name);
            return new DirectoryEntry(e->d_name, true);
        }
    }
    FILE_LOG(log, "Directory(%08x)::ReadNext no more files/directories", addr(this));
    return nullptr;
}

bool Directory::Close()
{
    if (!dir) return false;
    bool closed = closedir(dir) == 0;
    // Cleared whatever closedir returned, so that ReadNext gives null from now on and the
    // destructor does not close again.
    dir = nullptr;
    if (!closed) {
        FILE_LOG(log, "Directory(%08x)::Close closedir() failed (%u : %s)", addr(this), (unsigned)errno,
                 strerror(errno));
        return false;
    }
    FILE_LOG(log, "Directory(%08x)::Close", addr(this));
    return true;
}
