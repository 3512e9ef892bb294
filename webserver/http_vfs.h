// The virtual file system of the web server: a tree of path segments in
// which plugins register the paths they serve, and the record of one
// registered path.
#pragma once

#include <cstddef>

#include "runtime/btree.h"
#include "runtime/int_types.h"
#include "runtime/istd_list.h"

class HTTPDataSource;
class IInstanceLog;

// Longest path a plugin may register or a request may be looked up with.
constexpr size_t WS_MAX_PATH_LEN = 8192;

// Kinds of requests a registered path admits.
constexpr uint32 HTTP_PATH_KIND_HTTP = 0x1;
constexpr uint32 HTTP_PATH_KIND_WEBSOCKET = 0x2;
constexpr uint32 HTTP_PATH_KIND_PASSTHROUGH = 0x4;

// Results of a registration (the parameter of WSM_REGISTER_RESULT).
constexpr int VFS_REGISTERED = 0;
constexpr int VFS_INVALID_PATH = 1;
constexpr int VFS_ALREADY_REGISTERED = 2;

// One path segment. The children of an entry form a tree keyed by name.
class HTTPVfsEntry : public btree {
public:
    HTTPVfsEntry(const char* name, size_t length, HTTPVfsEntry* parent);
    // Deletes the children first and leaves the parent.
    ~HTTPVfsEntry() override;

    int compare(const void* key) override;
    int compare(btree* node) override;

    HTTPVfsEntry* FindChild(const char* name, size_t length);

    char* name;
    btree* children;
    HTTPVfsEntry* parent;
    HTTPDataSource* owner;
    // The plugin that had registered here is gone and none has taken its
    // place: requests below get 503 until it registers again.
    bool vacated;
};

// One path as a plugin registered it.
class HTTPRegisteredPath : public istd::listElement<HTTPRegisteredPath> {
public:
    HTTPRegisteredPath(const char* path, size_t length);
    ~HTTPRegisteredPath() override;

    // Static Digest credentials (copied; either may be null).
    void SetCredentials(const char* user, const char* password);
    void ClearCredentials();

    size_t pathLength;
    char* path;
    bool authenticationOn;
    char* user;
    char* password;
    uint32 kinds;
};

// The path record of the data source that answers targets nobody owns.
class HTTPDummyPathObject : public HTTPRegisteredPath {
public:
    HTTPDummyPathObject();
};

// The tree operations the web server runs on its root.
namespace HTTPVfs {

// Registers path for source. websocket: the record is being registered for
// websocket requests. out gets the entry when the result is VFS_REGISTERED.
int Register(HTTPVfsEntry* root, IInstanceLog* log, HTTPDataSource* source, const char* path,
             const HTTPRegisteredPath* record, bool websocket, HTTPVfsEntry** out);

// The entry of the deepest registered prefix of the path, whose owner serves
// it; registered gets that prefix's record and prefixLength (optional) the
// bytes of the path it covers. Null (and registered null) when no registered
// prefix matches, for a path that is not absolute and for one that is too
// long. vacated (optional) is set when a deeper prefix belonged to a plugin
// that went away: the target is then that plugin's, not the one found.
HTTPVfsEntry* Lookup(HTTPVfsEntry* root, IInstanceLog* log, const char* path, HTTPRegisteredPath** registered,
                     size_t* prefixLength = nullptr, bool* vacated = nullptr);

// Whether a registered path text and a request path prefix name the same
// segments (empty segments, as of doubled or trailing slashes, do not count).
bool SamePath(const char* a, size_t aLength, const char* b, size_t bLength);

// The source went away: every entry it owned loses its owner and is marked
// vacated; entries owned by other plugins, also below them, stay as they are.
void ReleaseOwner(HTTPVfsEntry* root, HTTPDataSource* source);

}  // namespace HTTPVfs
