/*
 * Builds the path-keyed tree of compiled-in files and answers lookups in it. The constructor
 * derives the response type from the extension, takes out an older entry for the same path, hashes
 * the bytes into the entity tag and puts the object into the shared tree; the destructor takes it
 * out again. Insertion and lookup go through the two compare methods, which must therefore sort
 * alike.
 */
#include "webserver/plugin/httpfile.h"

#include <cstring>

#include "runtime/debug.h"
#include "runtime/hash.h"
#include "runtime/str.h"
#include "webserver/plugin/webserver_message.h"

namespace {

// Constant-initialised, so it is empty before any file's constructor runs,
// whatever the order of the static objects.
btree* registry = nullptr;

struct Extension {
    const char* text;
    uint16 type;
};

const Extension EXTENSIONS[] = {
    {"html", WSP_RESPONSE_HTML},
    {"htm", WSP_RESPONSE_HTML},
    {"css", WSP_RESPONSE_CSS},
    {"xml", WSP_RESPONSE_XML},
    {"xsl", WSP_RESPONSE_XML},
    {"js", WSP_RESPONSE_JAVASCRIPT},
    {"json", WSP_RESPONSE_JSON},
    {"ico", WSP_RESPONSE_ICON},
    {"bin", WSP_RESPONSE_BINARY},
    {"jar", WSP_RESPONSE_JAVA},
    {"png", WSP_RESPONSE_PNG},
    {"gif", WSP_RESPONSE_GIF},
    {"bmp", WSP_RESPONSE_BMP},
    {"pdf", WSP_RESPONSE_PDF},
    {"wav", WSP_RESPONSE_WAV},
    {"ogg", WSP_RESPONSE_OGG},
    {"mp3", WSP_RESPONSE_MP3},
    {"csv", WSP_RESPONSE_CSV},
    {"mjs", WSP_RESPONSE_MJS},
    {"wasm", WSP_RESPONSE_WASM},
    {"txt", WSP_RESPONSE_TEXT},
    {"soap", WSP_RESPONSE_XML},
    {"svg", WSP_RESPONSE_SVG},
    {"ttf", WSP_RESPONSE_TTF},
    {"eot", WSP_RESPONSE_EOT},
    {"woff", WSP_RESPONSE_WOFF},
    {"woff2", WSP_RESPONSE_WOFF},
    {"g711a", WSP_RESPONSE_G711},
    {"g711u", WSP_RESPONSE_G711},
    {"g722", WSP_RESPONSE_G722},
    {"g729", WSP_RESPONSE_G729},
    {"jpeg", WSP_RESPONSE_JPEG},
    {"mp4", WSP_RESPONSE_MP4},
    {"webm", WSP_RESPONSE_WEBM},
    {"pem", WSP_RESPONSE_PEM},
    {"mobileconfig", WSP_RESPONSE_MOBILECONFIG},
    {"appcache", WSP_RESPONSE_CACHE_MANIFEST},
    {"opus-nb", WSP_RESPONSE_OPUS},
    {"opus-wb", WSP_RESPONSE_OPUS},
    {"tflite", WSP_RESPONSE_TFLITE},
};

// strcmp of the key up to its first '?' against a path.
int ComparePath(const char* key, const char* path)
{
    // A key "/a?x=1" gives n = 2. Path "/a" then matches, since path[2] is its NUL; path "/ab" has
    // 'b' there and gives -1, the sign strcmp gives for "/a" against "/ab". After n equal
    // characters path[n] still lies inside path.
    size_t n = strcspn(key, "?");
    int c = strncmp(key, path, n);
    if (c) return c;
    return path[n] ? -1 : 0;
}

}  // namespace

uint16 httpfile::ResponseTypeOf(const char* filePath, bool* known)
{
    // The last dot decides: "/app.min.js" gives "js", while "/v1.2/readme" gives "2/readme", which
    // matches no entry and ends as text. Letter case counts.
    const char* dot = filePath ? strrchr(filePath, '.') : nullptr;
    if (dot) {
        for (const Extension& e : EXTENSIONS) {
            if (strcmp(dot + 1, e.text) == 0) {
                if (known) *known = true;
                return e.type;
            }
        }
    }
    if (known) *known = false;
    return WSP_RESPONSE_TEXT;
}

httpfile::httpfile(const char* filePath, uint16 fileValue, uint16 fileFlags, const uint8* bytes, size_t count)
    : value(fileValue), flags(fileFlags), gzipStored((fileFlags & HTTPFILE_FLAG_GZIP) != 0), path(filePath),
      fileData(bytes), fileLength(count), responseType(WSP_RESPONSE_NO_TYPE)
{
    bool known;
    responseType = ResponseTypeOf(path, &known);
    if (!known) Debug::Instance()->printf("WARNING: Unkown file type for static file %s - using text", path);

    // The tree keeps one object per path, so the older one leaves before this one enters. It is
    // not deleted, just no longer found.
    if (httpfile* old = find(path)) {
        Debug::Instance()->printf("WARNING: HTTPFile::HTTPFile(): re-registering \"%s\"", path);
        registry = btree_get(registry, old);
    }

    hash h;
    h.init(HASH_MD5);
    h.update(fileData, fileLength);
    uint8 digest[16];
    h.final(digest);
    // 16 digest bytes become 32 hex digits and a NUL, which fills etag exactly. The hash covers
    // the stored bytes, so for a gzip file it is that of the compressed form.
    hex_encode(digest, sizeof digest, etag);

    registry = btree_put(registry, this);
}

httpfile::~httpfile()
{
    // An object that a later one replaced must not take that one out of the tree, hence the test
    // for identity and not just for the path.
    if (registry && btree_find(registry, path) == this) registry = btree_get(registry, this);
}

int httpfile::compare(const void* key) { return ComparePath(static_cast<const char*>(key), path); }

int httpfile::compare(btree* node) { return strcmp(static_cast<httpfile*>(node)->path, path); }

httpfile* httpfile::find(const char* key)
{
    if (!key || !registry) return nullptr;
    return static_cast<httpfile*>(btree_find(registry, key));
}

httpfile* httpfile::first() { return static_cast<httpfile*>(btree_find_next(registry, nullptr)); }

httpfile* httpfile::next(const char* filePath)
{
    // Passing null on would start again at the first file, as first() does, and a loop over the
    // files would not end.
    if (!filePath) return nullptr;
    return static_cast<httpfile*>(btree_find_next(registry, filePath));
}
