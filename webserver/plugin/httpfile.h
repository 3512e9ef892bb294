// The registry of files compiled into the program (the local web user
// interface and its libraries). Each file is a static httpfile object that
// registers itself at program start in one process-wide tree keyed by its
// path; the plugin side looks files up there and serves them.
//
// The objects are made by the build step in cmake/compiled_files.cmake,
// which turns a folder into byte arrays and one httpfile per file.
#pragma once

#include <cstddef>

#include "runtime/btree.h"
#include "runtime/int_types.h"

// The data is stored gzip-compressed (and served with that encoding).
constexpr uint16 HTTPFILE_FLAG_GZIP = 0x200;

// The read interface of a compiled-in file.
class httpfile_api {
public:
    virtual const uint8* data() = 0;
    virtual size_t length() = 0;

protected:
    ~httpfile_api() {}
};

class httpfile : public btree, public httpfile_api {
public:
    // Registers the file; path and data are not copied (static).
    httpfile(const char* path, uint16 value, uint16 flags, const uint8* data, size_t length);
    // Unregisters the file when it is the registered one for its path.
    ~httpfile() override;
    httpfile(const httpfile&) = delete;
    httpfile& operator=(const httpfile&) = delete;

    const uint8* data() override { return fileData; }
    size_t length() override { return fileLength; }

    // key: a path; a query part ("?...") of the key is ignored.
    int compare(const void* key) override;
    int compare(btree* node) override;

    // The registered file for a path (query ignored), or null.
    static httpfile* find(const char* key);
    // Iteration in path order: first(), then next(file->path) until null.
    static httpfile* first();
    static httpfile* next(const char* path);
    // The response type (WSP_RESPONSE_*) of a path's extension;
    // WSP_RESPONSE_TEXT when there is none or it is unknown.
    static uint16 ResponseTypeOf(const char* path, bool* known = nullptr);

    const char* GetPath() const { return path; }
    const char* GetETag() const { return etag; }
    uint16 GetResponseType() const { return responseType; }
    bool IsGzipStored() const { return gzipStored; }
    uint16 GetValue() const { return value; }
    uint16 GetFlags() const { return flags; }

private:
    uint16 value;
    uint16 flags;
    bool gzipStored;
    const char* path;
    char etag[33];
    const uint8* fileData;
    size_t fileLength;
    uint16 responseType;
};
