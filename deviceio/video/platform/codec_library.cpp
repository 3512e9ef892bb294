/*
 * Opens the two shared libraries at run time and fills a table of function pointers, so that
 * callers need no link-time dependency on them. Get() runs Load() once; Load() opens both files,
 * resolves the names and redirects the library's log. The table is handed out only when every name
 * was found, so a caller with a non-null pointer need not test single members.
 */
#include "deviceio/video/platform/codec_library.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/debug.h"

namespace {

#define CODEC_STRINGIFY2(x) #x
// The second level is needed because # quotes its argument unexpanded: CODEC_STRINGIFY2 alone
// would yield the version macro's name instead of its number.
#define CODEC_STRINGIFY(x) CODEC_STRINGIFY2(x)
// The versions the headers describe: another major version has another
// interface.
const char AVUTIL_FILE[] = "libavutil.so." CODEC_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
const char AVCODEC_FILE[] = "libavcodec.so." CODEC_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);

// The library's own errors go to our log; its chatter is dropped.
void CodecLog(void*, int level, const char* fmt, va_list args)
{
    if (level > AV_LOG_ERROR) return;
    char line[512];
    vsnprintf(line, sizeof(line), fmt, args);
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n') line[n - 1] = 0;
    Debug::Instance()->printf("libavcodec: %s", line);
}

template <typename F>
bool Resolve(void* util, void* codec, const char* name, F* out)
{
    void* p = dlsym(codec, name);
    if (!p) p = dlsym(util, name);
    *out = reinterpret_cast<F>(p);
    if (!p) Debug::Instance()->printf("libavcodec: %s not found", name);
    return p != nullptr;
}

const CodecLibrary* Load()
{
    void* util = dlopen(AVUTIL_FILE, RTLD_NOW | RTLD_LOCAL);
    void* codec = util ? dlopen(AVCODEC_FILE, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!codec) {
        // dlerror() is read before dlclose(), which could replace the message.
        Debug::Instance()->printf("libavcodec: cannot load: %s", dlerror());
        if (util) dlclose(util);
        return nullptr;
    }
    static CodecLibrary library;
    CodecLibrary& l = library;
    bool ok = true;
// The call stands before "&& ok" so that it still runs after a failure, and one start logs all the
// missing names.
#define CODEC_RESOLVE(name) ok = Resolve(util, codec, #name, &l.name) && ok
    CODEC_RESOLVE(avcodec_find_decoder);
    CODEC_RESOLVE(avcodec_find_encoder_by_name);
    CODEC_RESOLVE(avcodec_alloc_context3);
    CODEC_RESOLVE(avcodec_open2);
    CODEC_RESOLVE(avcodec_free_context);
    CODEC_RESOLVE(avcodec_send_packet);
    CODEC_RESOLVE(avcodec_receive_frame);
    CODEC_RESOLVE(avcodec_send_frame);
    CODEC_RESOLVE(avcodec_receive_packet);
    CODEC_RESOLVE(av_packet_alloc);
    CODEC_RESOLVE(av_packet_unref);
    CODEC_RESOLVE(av_packet_free);
    CODEC_RESOLVE(av_frame_alloc);
    CODEC_RESOLVE(av_frame_unref);
    CODEC_RESOLVE(av_frame_free);
    CODEC_RESOLVE(av_dict_set);
    CODEC_RESOLVE(av_dict_free);
    CODEC_RESOLVE(av_log_set_callback);
#undef CODEC_RESOLVE
    // The libraries stay loaded for the process: coder state may outlive
    // any one session.
    if (!ok) return nullptr;
    l.av_log_set_callback(CodecLog);
    return &l;
}

}  // namespace

const CodecLibrary* CodecLibrary::Get()
{
    // Loaded once, by whichever thread asks first.
    static const CodecLibrary* library = Load();
    // A null result is kept as well, so a failed load is not tried again.
    return library;
}
