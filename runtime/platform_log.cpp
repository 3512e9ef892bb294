// Stand-in for the platform log on Linux: one line per call on stderr, with
// the time stamp and process prefix the platform log would add.
#include "runtime/platform_log.h"
#include "runtime/log_redact.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace {

// The copy of the log in the data folder ("trace.txt", rotated into
// "trace0.txt" .. "trace3.txt"). Worker threads log too: one lock keeps
// the file and its size together.
struct TraceFile {
    std::mutex lock;
    std::string directory;
    int fd = -1;
    off_t size = 0;
};
TraceFile& Trace()
{
    static TraceFile* trace = new TraceFile;   // outlives static destructors that log
    return *trace;
}
constexpr off_t TRACE_ROTATE_SIZE = 1000000;
const char TRACE_HEADER[] = "\n--------- version 1611009\n";

void TraceOpen(TraceFile& t)
{
    std::string path = t.directory + "/trace.txt";
    t.fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (t.fd < 0) return;
    fchmod(t.fd, 0600);
    struct stat st;
    t.size = fstat(t.fd, &st) == 0 ? st.st_size : 0;
    if (write(t.fd, TRACE_HEADER, sizeof(TRACE_HEADER) - 1) > 0) t.size += sizeof(TRACE_HEADER) - 1;
}

void TraceRotate(TraceFile& t)
{
    close(t.fd);
    t.fd = -1;
    std::string d = t.directory + "/";
    unlink((d + "trace3.txt").c_str());
    rename((d + "trace2.txt").c_str(), (d + "trace3.txt").c_str());
    rename((d + "trace1.txt").c_str(), (d + "trace2.txt").c_str());
    rename((d + "trace0.txt").c_str(), (d + "trace1.txt").c_str());
    rename((d + "trace.txt").c_str(), (d + "trace0.txt").c_str());
}

void TraceWrite(const struct iovec* iov, int count)
{
    TraceFile& t = Trace();
    std::lock_guard<std::mutex> hold(t.lock);
    if (t.directory.empty()) return;
    if (t.fd < 0) TraceOpen(t);
    if (t.fd < 0) return;
    ssize_t n = writev(t.fd, iov, count);
    if (n > 0) t.size += n;
    if (t.size >= TRACE_ROTATE_SIZE) TraceRotate(t);
}

// Lines shorter than this are formatted without touching the heap.
constexpr size_t LINE_STACK_SIZE = 10000;

size_t FormatPrefix(char* buf, size_t size)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    int n = snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%03ld %s[%ld:%ld] ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000L,
                     program_invocation_short_name, (long)getpid(), (long)syscall(SYS_gettid));
    if (n < 0) return 0;
    return (size_t)n < size ? (size_t)n : size - 1;
}

// One writev per line keeps lines from different threads from interleaving.
// Every line of the process passes here, so this is where secrets are
// blanked: no caller can forget it.
void WriteLine(const char* given, size_t len)
{
    char stackCopy[LINE_STACK_SIZE];
    std::string heapCopy;
    char* text = stackCopy;
    if (len <= sizeof(stackCopy)) {
        memcpy(stackCopy, given, len);
    }
    else {
        heapCopy.assign(given, len);
        text = &heapCopy[0];
    }
    log_redact(reinterpret_cast<uint8*>(text), len);
    char prefix[128];
    size_t prefixLen = FormatPrefix(prefix, sizeof(prefix));
    char newline = '\n';
    struct iovec iov[3] = {
        { prefix, prefixLen },
        { const_cast<char*>(text), len },
        { &newline, 1 },
    };
    TraceWrite(iov, 3);
    int first = 0;
    while (first < 3) {
        ssize_t written = writev(STDERR_FILENO, iov + first, 3 - first);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // the log has nowhere to report its own failure
        }
        size_t left = (size_t)written;
        while (first < 3 && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            first++;
        }
        if (first < 3) {
            iov[first].iov_base = (char*)iov[first].iov_base + left;
            iov[first].iov_len -= left;
        }
    }
}

}  // namespace

void ios_nslog_line(const char* line)
{
    if (!line) line = "";
    WriteLine(line, strlen(line));
}

void ios_nslog(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    ios_nslogv(fmt, args);
    va_end(args);
}

void ios_nslogv(const char* fmt, va_list args)
{
    if (!fmt) return;
    char buf[LINE_STACK_SIZE];
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(buf, sizeof(buf), fmt, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if ((size_t)n < sizeof(buf)) {
        WriteLine(buf, (size_t)n);
    } else if (char* big = (char*)malloc((size_t)n + 1)) {
        vsnprintf(big, (size_t)n + 1, fmt, again);
        WriteLine(big, (size_t)n);
        free(big);
    } else {
        WriteLine(buf, sizeof(buf) - 1);
    }
    va_end(again);
}

const char* platform_log_text(const char* line, size_t length)
{
    // "YYYY-MM-DD hh:mm:ss.mmm name[pid:tid] ", as FormatPrefix writes it.
    static const char STAMP[] = "dddd-dd-dd dd:dd:dd.ddd ";
    const size_t stampLength = sizeof(STAMP) - 1;
    if (length < stampLength) return nullptr;
    for (size_t i = 0; i < stampLength; i++) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (STAMP[i] == 'd' ? !digit : line[i] != STAMP[i]) return nullptr;
    }
    // The name runs up to the "[" of "[pid:tid] "; a name may hold a "[".
    for (size_t open = stampLength; open < length; open++) {
        if (line[open] != '[') continue;
        size_t i = open + 1;
        size_t pidDigits = 0, tidDigits = 0;
        while (i < length && line[i] >= '0' && line[i] <= '9') i++, pidDigits++;
        if (!pidDigits || i >= length || line[i++] != ':') continue;
        while (i < length && line[i] >= '0' && line[i] <= '9') i++, tidDigits++;
        if (!tidDigits || i + 1 >= length || line[i] != ']' || line[i + 1] != ' ') continue;
        return line + i + 2;
    }
    return nullptr;
}

void platform_log_trace(const char* directory)
{
    TraceFile& t = Trace();
    std::lock_guard<std::mutex> hold(t.lock);
    if (t.fd >= 0) close(t.fd);
    t.fd = -1;
    t.directory = directory ? directory : "";
}

void platform_log_trace_close()
{
    TraceFile& t = Trace();
    std::lock_guard<std::mutex> hold(t.lock);
    if (t.fd >= 0) close(t.fd);
    t.fd = -1;
}
