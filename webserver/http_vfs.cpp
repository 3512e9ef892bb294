/*
 * Maps URL paths to the plugins that serve them, by walking a tree with one entry per path
 * segment. Register creates the entries along a path and sets the owner of the last one; Lookup
 * descends the same way and keeps the deepest entry whose owner still has a record for that
 * prefix. ReleaseOwner clears ownership but leaves the entries in place, so that Lookup can tell a
 * vacated path from an unknown one. Paths are split by one shared routine, so repeated and
 * trailing slashes carry no meaning in any of these operations.
 */
#include "webserver/http_vfs.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "runtime/debug.h"
#include "webserver/http_datasource.h"

namespace {

struct Segment {
    const char* text;
    size_t length;
};

// Key of the child lookup: a segment that is not NUL-terminated.
int CompareSegment(const Segment* key, const char* name)
{
    // A zero here means name has at least key->length characters, so the index below stays within
    // it. A name that goes on sorts after the key: key "ab" against name "abc" finds 'c' at index
    // 2 and gives -1.
    int c = strncmp(key->text, name, key->length);
    if (c) return c;
    return name[key->length] ? -1 : 0;
}

// The next non-empty segment of [p, end); false when none is left.
bool NextSegment(const char** p, const char* end, Segment* out)
{
    // The cursor is left just behind the segment found, and Lookup relies on that to measure the
    // prefix covered so far.
    const char* s = *p;
    while (s < end && *s == '/') s++;
    if (s >= end) {
        *p = s;
        return false;
    }
    const char* e = s;
    while (e < end && *e != '/') e++;
    out->text = s;
    out->length = (size_t)(e - s);
    *p = e;
    return true;
}

char* CopyText(const char* text, size_t length)
{
    char* copy = (char*)malloc(length + 1);
    memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

void Log(IInstanceLog* log, const char* fmt, ...) __attribute__((format(__printf__, 2, 3)));

void Log(IInstanceLog* log, const char* fmt, ...)
{
    if (!log || !(log->logFlags & LOG_WEBSERVER)) return;
    va_list args;
    va_start(args, fmt);
    Debug::Instance()->vprintf(log->GetLogName(), log->GetLogDomain(), fmt, args, false);
    va_end(args);
}

// Visits the siblings through left and right, and descends into children even below entries of
// other owners, since a source may own paths beneath them.
void Release(btree* node, HTTPDataSource* source)
{
    if (!node) return;
    Release(node->left, source);
    Release(node->right, source);
    HTTPVfsEntry* entry = static_cast<HTTPVfsEntry*>(node);
    if (entry->owner == source) {
        entry->owner = nullptr;
        entry->vacated = true;
    }
    Release(entry->children, source);
}

}  // namespace

// ---------------------------------------------------------------- entries and records

HTTPVfsEntry::HTTPVfsEntry(const char* name, size_t length, HTTPVfsEntry* parent)
    : name(CopyText(name, length)), children(nullptr), parent(parent), owner(nullptr), vacated(false)
{
    // Inserting compares names, so name has to be set first, as the initializer list does. The
    // parent owns the entry from here on.
    if (parent) parent->children = btree_put(parent->children, this);
}

HTTPVfsEntry::~HTTPVfsEntry()
{
    while (children) delete static_cast<HTTPVfsEntry*>(children);
    // Each child's destructor takes it out of this tree, which is what ends the loop above. The
    // name is freed last because removal may still compare by it.
    if (parent) parent->children = btree_get(parent->children, this);
    free(name);
}

int HTTPVfsEntry::compare(const void* key)
{
    return CompareSegment((const Segment*)key, name);
}

int HTTPVfsEntry::compare(btree* node)
{
    // The argument stands on the left, as the key does in the other compare, so insertion and
    // search order the names alike.
    return strcmp(static_cast<HTTPVfsEntry*>(node)->name, name);
}

HTTPVfsEntry* HTTPVfsEntry::FindChild(const char* text, size_t length)
{
    Segment key = { text, length };
    return static_cast<HTTPVfsEntry*>(btree_find(children, &key));
}

HTTPRegisteredPath::HTTPRegisteredPath(const char* text, size_t length)
    : pathLength(length), path(CopyText(text, length)), authenticationOn(false), user(nullptr), password(nullptr),
      kinds(0)
{
}

HTTPRegisteredPath::~HTTPRegisteredPath()
{
    ClearCredentials();
    free(path);
}

void HTTPRegisteredPath::SetCredentials(const char* u, const char* p)
{
    ClearCredentials();
    user = u ? strdup(u) : nullptr;
    password = p ? strdup(p) : nullptr;
}

void HTTPRegisteredPath::ClearCredentials()
{
    free(user);
    free(password);
    // Nulling the pointers lets SetCredentials and the destructor call this repeatedly without
    // freeing twice.
    user = nullptr;
    password = nullptr;
}

HTTPDummyPathObject::HTTPDummyPathObject() : HTTPRegisteredPath("", 0)
{
    kinds = HTTP_PATH_KIND_HTTP | HTTP_PATH_KIND_WEBSOCKET;
}

// ---------------------------------------------------------------- tree operations

bool HTTPVfs::SamePath(const char* a, size_t aLength, const char* b, size_t bLength)
{
    const char* aEnd = a + aLength;
    const char* bEnd = b + bLength;
    Segment sa = { nullptr, 0 };
    Segment sb = { nullptr, 0 };
    for (;;) {
        // Both sides advance in step: "/a//b/" and "/a/b" match, while "/a" and "/a/b" differ in
        // the second round, when only one side has a segment left.
        bool moreA = NextSegment(&a, aEnd, &sa);
        bool moreB = NextSegment(&b, bEnd, &sb);
        if (moreA != moreB) return false;
        if (!moreA) return true;
        if (sa.length != sb.length || memcmp(sa.text, sb.text, sa.length)) return false;
    }
}

int HTTPVfs::Register(HTTPVfsEntry* root, IInstanceLog* log, HTTPDataSource* source, const char* path,
                      const HTTPRegisteredPath* record, bool websocket, HTTPVfsEntry** out)
{
    *out = nullptr;
    if (!path || path[0] != '/' || strlen(path) > WS_MAX_PATH_LEN) {
        Log(log, "Webserver::RegisterToVFS(0x%x, 0x%x): An application tried to register to an invalid path (%s)",
            (unsigned)(uintptr_t)root, (unsigned)(uintptr_t)source, path ? path : "");
        return VFS_INVALID_PATH;
    }
    const char* p = path;
    const char* end = path + strlen(path);
    Segment s;
    HTTPVfsEntry* entry = root;
    bool any = false;
    while (NextSegment(&p, end, &s)) {
        any = true;
        HTTPVfsEntry* child = entry->FindChild(s.text, s.length);
        // Another plugin's entry anywhere along the path blocks everything below it. The reverse
        // is allowed: with /a/b taken, a different plugin can still register /a.
        if (child && child->owner && child->owner != source) {
            Log(log,
                "Webserver::RegisterToVFS(0x%x, 0x%x): An application tried to register to a path (%s) already "
                "registered by an other application",
                (unsigned)(uintptr_t)root, (unsigned)(uintptr_t)source, path);
            return VFS_ALREADY_REGISTERED;
        }
        // A new entry has no children, so once one is created the remaining segments are new too
        // and unowned. A refused registration therefore leaves no new entries behind.
        entry = child ? child : new HTTPVfsEntry(s.text, s.length, entry);
    }
    if (!any) {
        Log(log, "Webserver::RegisterToVFS(0x%x, 0x%x): An application tried to register to root directory",
            (unsigned)(uintptr_t)root, (unsigned)(uintptr_t)source);
        return VFS_INVALID_PATH;
    }
    if (!entry->owner) {
        entry->owner = source;
        entry->vacated = false;
        *out = entry;
        return VFS_REGISTERED;
    }
    // Only the same source gets here. It may register a path a second time to add the other kind,
    // HTTP to websocket or the reverse; a record that already holds both, or passthrough, is
    // refused.
    uint32 kinds = record ? record->kinds : 0;
    bool allowed = kinds == 0 || (kinds == HTTP_PATH_KIND_HTTP && websocket) ||
                   (kinds == HTTP_PATH_KIND_WEBSOCKET && !websocket);
    if (!allowed) {
        Log(log,
            "#ERROR Webserver::RegisterToVFS(0x%x, 0x%x): An application tried to register to already registered "
            "path (%s)",
            (unsigned)(uintptr_t)root, (unsigned)(uintptr_t)source, path);
        return VFS_ALREADY_REGISTERED;
    }
    *out = entry;
    return VFS_REGISTERED;
}

HTTPVfsEntry* HTTPVfs::Lookup(HTTPVfsEntry* root, IInstanceLog* log, const char* path,
                              HTTPRegisteredPath** registered, size_t* prefixLength, bool* vacated)
{
    *registered = nullptr;
    if (prefixLength) *prefixLength = 0;
    if (vacated) *vacated = false;
    if (!path || path[0] != '/') {
        Log(log, "#WARNING Webserver::GetVfsEntryForPath(0x%x): invalid path value (%s)", (unsigned)(uintptr_t)root,
            path ? path : "");
        return nullptr;
    }
    // Only the part before the query counts, for the length limit as well as for the match.
    const char* query = strchr(path, '?');
    size_t length = query ? (size_t)(query - path) : strlen(path);
    if (length > WS_MAX_PATH_LEN) {
        Log(log, "Webserver::GetVfsEntryForPath(0x%x): Path: %.*s", (unsigned)(uintptr_t)root, (int)length, path);
        Log(log, "Webserver::GetVfsEntryForPath(0x%x): Length of path (%u) exceeds WS_MAX_PATH_LEN (%u)",
            (unsigned)(uintptr_t)root, (unsigned)length, (unsigned)WS_MAX_PATH_LEN);
        return nullptr;
    }
    const char* p = path;
    const char* end = path + length;
    Segment s;
    HTTPVfsEntry* entry = root;
    HTTPVfsEntry* found = nullptr;
    bool foundVacated = false;
    while (NextSegment(&p, end, &s)) {
        entry = entry->FindChild(s.text, s.length);
        if (!entry) break;
        // Counts bytes of the request path, slashes included: for "/a/b?x" it is 2 after the first
        // segment and 4 after the second, and for "//a" it is 3.
        size_t covered = (size_t)(p - path);
        if (entry->owner) {
            // Owning the entry is not enough; without a record for this prefix the walk goes on
            // and keeps the earlier match.
            HTTPRegisteredPath* record = entry->owner->FindRegisteredPath(path, covered);
            if (record) {
                found = entry;
                foundVacated = false;
                *registered = record;
                if (prefixLength) *prefixLength = covered;
            }
        }
        else if (entry->vacated) {
            // Kept only until a deeper record is found, which resets it. The entry returned can
            // thus be a shallower plugin's while vacated is true.
            foundVacated = true;
        }
    }
    if (vacated) *vacated = foundVacated;
    return found;
}

void HTTPVfs::ReleaseOwner(HTTPVfsEntry* root, HTTPDataSource* source)
{
    // The root is not marked vacated, as Lookup starts with its children and never examines it.
    if (root->owner == source) root->owner = nullptr;
    Release(root->children, source);
}
