// Files and directories: static file-system operations and thin objects over
// stdio and directory streams. Each takes an optional IInstanceLog and logs
// every step under LOG_FILES. No shared state: usable on the loop thread and
// on task worker threads alike.
//
// Written and read contents are never dumped into the log: files such as the
// configuration hold passwords.
#pragma once

#include <cstdio>

#include <dirent.h>

#include "runtime/int_types.h"

class IInstanceLog;

class IFileWrite {
public:
    virtual ~IFileWrite() {}
    virtual bool IsOpen() = 0;
    // True when all len bytes were written.
    virtual bool Write(const void* data, unsigned len) = 0;
    virtual void Flush() = 0;
    // Flushes and closes; false when either failed (data may be lost).
    virtual bool Close() = 0;
};

class IFileRead {
public:
    virtual ~IFileRead() {}
    virtual bool IsOpen() = 0;
    // The bytes read. Fewer than len means the end of the file when Eof()
    // is true, and a read error otherwise.
    virtual unsigned Read(void* buf, unsigned len) = 0;
    virtual bool Close() = 0;
    // Position; 0 for a closed file.
    virtual long Tell() = 0;
    // True at the end of the file and for a closed file.
    virtual bool Eof() = 0;
    // whence 0: from the start, 2: from the end, anything else: from here.
    virtual bool Seek(long offset, int whence) = 0;
};

class IDirectoryEntry {
public:
    virtual ~IDirectoryEntry() {}
    virtual const char* GetName() = 0;
    // True for a file, false for a directory.
    virtual bool IsFile() = 0;
};

class IDirectory {
public:
    virtual ~IDirectory() {}
    virtual bool IsOpen() = 0;
    // The next file or directory (not "." and ".."), a new object the caller
    // deletes; null at the end.
    virtual IDirectoryEntry* ReadNext() = 0;
    virtual bool Close() = 0;
};

class FileSystem {
public:
    // Null when the file cannot be opened.
    static IFileWrite* OpenWriteFile(const char* fileName, bool append, IInstanceLog* log = nullptr);
    static IFileRead* OpenReadFile(const char* fileName, IInstanceLog* log = nullptr);
    static IDirectory* OpenDirectory(const char* directoryPath, IInstanceLog* log = nullptr);
    // Whether stat() succeeds.
    static bool FileExists(const char* path, IInstanceLog* log = nullptr);
    // Modification time in seconds since the epoch, -1 on failure.
    static long long GetLastWriteTime(const char* path, IInstanceLog* log = nullptr);
    static bool RemoveFile(const char* path, IInstanceLog* log = nullptr);
    // RemoveFile, then sync().
    static bool RemoveFileSync(const char* path, IInstanceLog* log = nullptr);
    // False when the path exists already or mkdir fails; sync() on success.
    static bool CreateDirectory(const char* path, int mode, IInstanceLog* log = nullptr);
    // Removes the directory with everything in it, depth-first. Symbolic
    // links are removed themselves, never followed. Entries that cannot be
    // removed do not stop the walk; the result is that of removing path.
    static bool RemoveDirectory(const char* path, IInstanceLog* log = nullptr);
    // RemoveDirectory, then sync().
    static bool RemoveDirectorySync(const char* path, IInstanceLog* log = nullptr);
};

class FileWrite : public IFileWrite {
public:
    // Creates or truncates the file ("wb"), or appends to it ("ab").
    FileWrite(const char* fileName, bool append, IInstanceLog* log);
    ~FileWrite() override;
    bool IsOpen() override;
    bool Write(const void* data, unsigned len) override;
    void Flush() override;
    bool Close() override;

private:
    IInstanceLog* log;
    FILE* file;
};

class FileRead : public IFileRead {
public:
    FileRead(const char* fileName, IInstanceLog* log);
    ~FileRead() override;
    bool IsOpen() override;
    unsigned Read(void* buf, unsigned len) override;
    bool Close() override;
    long Tell() override;
    bool Eof() override;
    bool Seek(long offset, int whence) override;

private:
    IInstanceLog* log;
    FILE* file;
};

class DirectoryEntry : public IDirectoryEntry {
public:
    DirectoryEntry(const char* name, bool isFile);
    ~DirectoryEntry() override;
    const char* GetName() override;
    bool IsFile() override;

private:
    char* name;
    bool isFile;
};

class Directory : public IDirectory {
public:
    Directory(const char* directoryPath, IInstanceLog* log);
    ~Directory() override;
    bool IsOpen() override;
    IDirectoryEntry* ReadNext() override;
    bool Close() override;

private:
    IInstanceLog* log;
    DIR* dir;
};
