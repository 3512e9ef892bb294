// The platform's assertion handler is declared only without NDEBUG, and the
// core's assertions stay on in every build.
#undef NDEBUG
#include <cassert>

#include "runtime/debug.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/formatter.h"
#include "runtime/platform_log.h"
#include "runtime/time_helpers.h"

namespace {

// Own-format lines are cut here (9999 characters and the NUL).
constexpr int OWN_FORMAT_LINE_SIZE = 10000;

constexpr int HEXDUMP_BYTES_PER_LINE = 16;
constexpr unsigned TRACE_BYTES_PER_LINE = 32;

// Four 32-bit fields: seconds, microseconds, captured length and original length.
constexpr unsigned PCAP_RECORD_HEADER_SIZE = 16;
constexpr unsigned ETHERNET_HEADER_SIZE = 14;
constexpr unsigned IPV4_HEADER_SIZE = 20;
constexpr unsigned IPV6_HEADER_SIZE = 40;
constexpr uint16 ETHERTYPE_IPV4 = 0x0800;
constexpr uint16 ETHERTYPE_IPV6 = 0x86dd;
constexpr uint8 IPV4_TTL = 128;
constexpr uint8 IPV6_HOP_LIMIT = 255;

const char hexUpper[] = "0123456789ABCDEF";
const char hexLower[] = "0123456789abcdef";

// Only the low 16 bits of v are written.
void PutBE16(uint8* p, uint32 v)
{
    p[0] = (uint8)(v >> 8);
    p[1] = (uint8)v;
}

void PutBE32(uint8* p, uint32 v)
{
    p[0] = (uint8)(v >> 24);
    p[1] = (uint8)(v >> 16);
    p[2] = (uint8)(v >> 8);
    p[3] = (uint8)v;
}

// Adds the ten big-endian 16-bit words, folds the carries back in and complements the result. A
// sum of 0x2A3F5 folds to 0xA3F5 + 2 = 0xA3F7 and gives 0x5C08. The checksum field itself has to
// be zero on entry.
uint16 Ipv4HeaderChecksum(const uint8* h)
{
    uint32 sum = 0;
    for (unsigned i = 0; i < IPV4_HEADER_SIZE; i += 2) sum += ((uint32)h[i] << 8) | h[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return (uint16)~sum;
}

struct LoadTimeInit {
    LoadTimeInit() { Debug::Instance(); }
};

}  // namespace

// It has no run-time initialiser, which could otherwise overwrite the pointer that Instance()
// stores at load time.
Debug* debug;

// Runs ahead of ordinary static initialisers so that code running at load
// time already finds the sink.
static LoadTimeInit loadTimeInit __attribute__((init_priority(101)));

// The 0x02 in the first byte marks both as locally administered addresses, outside the range
// assigned to hardware makers.
const uint8 Debug::macA[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x0a };
const uint8 Debug::macB[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x0b };

Debug* Debug::Instance()
{
    // Initialisation of a local static runs once even when several threads arrive together, so
    // they all get the same sink and the global pointer is set once.
    static Debug* instance = [] {
        Debug* d = new Debug();
        debug = d;
        return d;
    }();
    return instance;
}

Debug::~Debug()
{
    if (debug == this) debug = nullptr;
}

void Debug::printf(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprintf(nullptr, nullptr, fmt, args, false);
    va_end(args);
}

void Debug::printf_own_format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprintf(nullptr, nullptr, fmt, args, true);
    va_end(args);
}

void Debug::hexdump(const void* data, unsigned len)
{
    hexdump_instance(nullptr, nullptr, (const uint8*)data, len);
}

void Debug::printf_instance(const char* name, const char* domain, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprintf(name, domain, fmt, args, false);
    va_end(args);
}

// The name and domain are not written: a line is exactly the text of its
// format.
void Debug::vprintf(const char*, const char*, const char* fmt, va_list args, bool ownFormat)
{
    // All the printf variants end up here, so this one test silences them before any formatting is
    // done.
    if (!logging || !fmt) return;
    if (!ownFormat) {
        ios_nslogv(fmt, args);
        return;
    }
    // Only the core's own conversions need formatting here; the platform's formatter above takes
    // the format and arguments as they are.
    char line[OWN_FORMAT_LINE_SIZE];
    string_vsnprintf(line, sizeof(line), fmt, args);
    ios_nslog_line(line);
}

void Debug::hexdump_instance(const char*, const char*, const uint8* data, unsigned len)
{
    if (!logging || !hexdumps || !data || !len) return;
    // What is shown is blanked before it is cut into lines, so that no
    // secret escapes by standing across two of them.
    std::vector<uint8> shown(data, data + len);
    log_redact(shown.data(), shown.size(), true);
    for (unsigned at = 0; at < len; at += HEXDUMP_BYTES_PER_LINE) {
        unsigned count = len - at < (unsigned)HEXDUMP_BYTES_PER_LINE ? len - at : HEXDUMP_BYTES_PER_LINE;
        const uint8* p = shown.data() + at;
        // A full line takes 87 bytes: 6 blanks, 8 address digits, 2 for the dash, 48 for the
        // bytes, 4 group gaps, 2 blanks, 16 characters of text and the NUL. Recount this when
        // changing the layout.
        char line[128];
        char* o = line;
        memset(o, ' ', 6);
        o += 6;
        // The address shown is that of the caller's buffer, not of the blanked copy, and only its
        // low 32 bits.
        uint32 address = (uint32)(uintptr_t)(data + at);
        for (int shift = 28; shift >= 0; shift -= 4) *o++ = hexUpper[(address >> shift) & 0xf];
        *o++ = ' ';
        *o++ = '-';
        for (int i = 0; i < HEXDUMP_BYTES_PER_LINE; i++) {
            *o++ = ' ';
            // A short last line is padded so that its text column stays aligned: of 20 bytes, the
            // second line shows 4 and leaves 12 places blank.
            if ((unsigned)i < count) {
                *o++ = hexUpper[p[i] >> 4];
                *o++ = hexUpper[p[i] & 0xf];
            } else {
                *o++ = ' ';
                *o++ = ' ';
            }
            if (i % 4 == 3) *o++ = ' ';
        }
        *o++ = ' ';
        *o++ = ' ';
        for (unsigned i = 0; i < count; i++) *o++ = p[i] >= 0x20 && p[i] <= 0x7e ? (char)p[i] : '.';
        *o = 0;
        ios_nslog_line(line);
    }
}

void Debug::packet_trace(const char*, const char*, const IPaddr* src, const IPaddr* dst, uint8 protocol,
                         const uint8* data, unsigned len, bool direction, uint8 tos)
{
    if (!logging || !hexdumps) return;
    ASSERT(src && dst, "Debug::packet_trace without addresses");
    // With a null pointer the length must be 0, or the copy below would read from null.
    if (!data) len = 0;
    // The payload in hex would carry a secret past the blanking of lines.
    std::vector<uint8> payload(data, data + len);
    log_redact(payload.data(), payload.size(), true);
    data = payload.data();

    // Record header, Ethernet header and IP header, in that order, ahead of
    // the payload.
    uint8 head[PCAP_RECORD_HEADER_SIZE + ETHERNET_HEADER_SIZE + IPV6_HEADER_SIZE];
    // A pair with only one IPv4-mapped address is written as IPv6, whose header has room for both
    // in their 16-byte form.
    bool v4 = src->IsV4Mapped() && dst->IsV4Mapped();
    unsigned ipSize = v4 ? IPV4_HEADER_SIZE : IPV6_HEADER_SIZE;
    // This is 50 bytes for IPv4 and 70 for IPv6; head is sized for the larger one.
    unsigned headSize = PCAP_RECORD_HEADER_SIZE + ETHERNET_HEADER_SIZE + ipSize;
    // The frame length leaves out the record header. A payload of 100 bytes over IPv4 gives 14 +
    // 20 + 100 = 134 here, while the PCAP line below announces 150.
    uint32 frameLen = ETHERNET_HEADER_SIZE + ipSize + len;

    int64 now = time_ms_now();
    uint8* rec = head;
    PutBE32(rec, (uint32)(now / 1000));
    // The rest of the second goes out in microseconds: 1234567 ms becomes 1234 and 567000.
    PutBE32(rec + 4, (uint32)((now % 1000) * 1000));
    // Captured and original length are the same because the payload is never shortened.
    PutBE32(rec + 8, frameLen);
    PutBE32(rec + 12, frameLen);

    uint8* eth = rec + PCAP_RECORD_HEADER_SIZE;
    memcpy(eth, macA, 6);
    memcpy(eth + 6, direction ? macA : macB, 6);
    PutBE16(eth + 12, v4 ? ETHERTYPE_IPV4 : ETHERTYPE_IPV6);

    uint8* ip = eth + ETHERNET_HEADER_SIZE;
    if (v4) {
        // Version 4 and a header of five 32-bit words, which is the 20 bytes without options.
        ip[0] = 0x45;
        ip[1] = tos;
        PutBE16(ip + 2, len + IPV4_HEADER_SIZE);
        PutBE16(ip + 4, 0);
        PutBE16(ip + 6, 0);
        ip[8] = IPV4_TTL;
        ip[9] = protocol;
        // head starts out uninitialised, so the field is cleared before the sum is taken. The sum
        // comes last because it also covers the addresses.
        PutBE16(ip + 10, 0);
        memcpy(ip + 12, src->V4(), 4);
        memcpy(ip + 16, dst->V4(), 4);
        PutBE16(ip + 10, Ipv4HeaderChecksum(ip));
    } else {
        ip[0] = 0x60;
        ip[1] = ip[2] = ip[3] = 0;
        // Unlike the IPv4 total length, this field counts only what follows the header.
        PutBE16(ip + 4, len);
        ip[6] = protocol;
        ip[7] = IPV6_HOP_LIMIT;
        memcpy(ip + 8, src->b, 16);
        memcpy(ip + 24, dst->b, 16);
    }

    char line[80];
    string_snprintf(line, sizeof(line), "%s %u", "PCAP", headSize + len);
    ios_nslog_line(line);

    unsigned total = headSize + len;
    for (unsigned at = 0; at < total; at += TRACE_BYTES_PER_LINE) {
        // The same buffer serves again: 6 blanks, 64 hex digits and the NUL take 71 of its 80
        // bytes.
        char* o = line;
        memset(o, ' ', 6);
        o += 6;
        unsigned end = total - at < TRACE_BYTES_PER_LINE ? total : at + TRACE_BYTES_PER_LINE;
        for (unsigned i = at; i < end; i++) {
            // Headers and payload are read as one run of bytes, so a line can hold both. Over IPv4
            // the second line has header bytes 32 to 49 followed by the first 14 payload bytes.
            uint8 b = i < headSize ? head[i] : data[i - headSize];
            *o++ = hexLower[b >> 4];
            *o++ = hexLower[b & 0xf];
        }
        *o = 0;
        ios_nslog_line(line);
    }
}

void IInstanceLog::Log(uint64 flags, const char* fmt, ...)
{
    if (!(flags & logFlags)) return;
    va_list args;
    va_start(args, fmt);
    Debug::Instance()->vprintf(GetLogName(), GetLogDomain(), fmt, args, false);
    va_end(args);
}

[[noreturn]] void debug_assert_failed(const char* msg, const char* function, const char* file, unsigned line)
{
    // Both strings are printed with %s and handed to the platform's handler, so null is replaced
    // first.
    if (!msg) msg = "";
    if (!function) function = "";
    Debug::Instance()->printf("ASSERT: %s (%s:%u)", msg, function, line);

    // The handler gets the bare source name, e.g. "iomux" for runtime/iomux.cpp.
    char source[256] = "";
    if (file) {
        const char* base = strrchr(file, '/');
        base = base ? base + 1 : file;
        // The name ends at its first dot, and a name too long for the buffer is cut to 255
        // characters.
        size_t n = strcspn(base, ".");
        if (n >= sizeof(source)) n = sizeof(source) - 1;
        memcpy(source, base, n);
        source[n] = 0;
    }
#ifdef __GLIBC__
    __assert_fail(msg, source, line, function);
#else
    abort();
#endif
}

// ---------------------------------------------------------------------------
// DebugLogFlags

namespace {

constexpr uint32 INITIAL_CAPACITY = 16;

// A null want accepts everything, while an entry without a name or domain compares as an empty
// string.
bool Matches(const char* want, const char* have)
{
    return !want || strcmp(want, have ? have : "") == 0;
}

// Doubles the capacity and deletes the old array, so the caller must store the returned pointer
// and drop references into the old one. Elements are copied as they are; for entries the name and
// domain pointers simply move along.
template <typename T>
T* Grow(T* array, uint32 count, uint32* capacity)
{
    uint32 bigger = *capacity * 2;
    T* grown = new T[bigger];
    for (uint32 i = 0; i < count; i++) grown[i] = array[i];
    delete[] array;
    *capacity = bigger;
    return grown;
}

}  // namespace

DebugLogFlags::DebugLogFlags()
    : entryCapacity(INITIAL_CAPACITY),
      entries(new Entry[INITIAL_CAPACITY]),
      listenerCapacity(INITIAL_CAPACITY),
      listeners(new UDebugLogFlags*[INITIAL_CAPACITY])
{
}

DebugLogFlags::~DebugLogFlags()
{
    // Only the duplicated strings and the two arrays belong to the registry; logs, services and
    // listeners are left alone.
    for (uint32 i = 0; i < entryCount; i++) {
        free(entries[i].name);
        free(entries[i].domain);
    }
    delete[] entries;
    delete[] listeners;
}

void DebugLogFlags::AddInstance(const char* name, const char* domain, IInstanceLog* log, ILogFlagsTarget* service)
{
    // Growing comes before the reference below is taken, since it replaces the array.
    if (entryCount == entryCapacity) entries = Grow(entries, entryCount, &entryCapacity);
    Entry& e = entries[entryCount++];
    e.name = string_dup(name);
    e.domain = string_dup(domain);
    e.log = log;
    e.service = service;
    // A service takes precedence: the mask of a log given along with it is not written here.
    if (service)
        service->SetLogFlagsAll(defaultFlags);
    else if (log)
        log->logFlags = defaultFlags;
}

void DebugLogFlags::RemoveInstance(IInstanceLog* log)
{
    for (uint32 i = 0; i < entryCount;) {
        if (entries[i].log != log) {
            i++;
            continue;
        }
        free(entries[i].name);
        free(entries[i].domain);
        // Later entries move down one place and i stays put, so the entry that slides into this
        // slot is examined too. Two neighbouring entries of the same target are therefore both
        // removed.
        for (uint32 j = i + 1; j < entryCount; j++) entries[j - 1] = entries[j];
        entryCount--;
    }
}

void DebugLogFlags::SetLogFlags(const char* name, const char* domain, uint64 flags, bool disableHexdumps,
                                UDebugLogFlags* origin)
{
    // Only a call without name and domain changes the defaults. It goes on to match every entry
    // below, so existing targets change as well as future ones.
    if (!name && !domain) {
        defaultFlags = flags;
        this->disableHexdumps = disableHexdumps;
    }
    for (uint32 i = 0; i < entryCount; i++) {
        Entry& e = entries[i];
        if (!Matches(name, e.name) || !Matches(domain, e.domain)) continue;
        if (e.service)
            e.service->SetLogFlagsAll(flags);
        else if (e.log)
            e.log->logFlags = suspended ? 0 : flags;
    }
    Debug::Instance()->SetLogFlags(flags);
    // The hexdump switch belongs to the single sink, so it takes effect for all targets even when
    // name or domain narrows the entries above.
    Debug::Instance()->SetHexdump(!disableHexdumps);
    // Listeners are told last, when the masks are already in place; origin is passed through
    // unchanged.
    for (uint32 i = 0; i < listenerCount; i++)
        listeners[i]->LogFlagsChanged(this, name, domain, flags, disableHexdumps, origin);
}

void DebugLogFlags::SuspendLogging(bool on)
{
    // A repeated call must not reach the loop: a second "off" would write the defaults over masks
    // that SetLogFlags has handed out since.
    if (suspended == on) return;
    suspended = on;
    for (uint32 i = 0; i < entryCount; i++) {
        Entry& e = entries[i];
        if (!e.service && e.log) e.log->logFlags = on ? 0 : defaultFlags;
    }
}

bool DebugLogFlags::AnyLogEnabled() const
{
    // This reads the masks in force now, not defaultFlags; entries without a log do not count.
    for (uint32 i = 0; i < entryCount; i++)
        if (entries[i].log && entries[i].log->logFlags) return true;
    return false;
}

void DebugLogFlags::AddListener(UDebugLogFlags* listener)
{
    if (listenerCount == listenerCapacity) listeners = Grow(listeners, listenerCount, &listenerCapacity);
    listeners[listenerCount++] = listener;
    // A new listener learns the current defaults at once, as a change without name and domain and
    // with itself as the origin.
    listener->LogFlagsChanged(this, nullptr, nullptr, defaultFlags, disableHexdumps != 0, listener);
}

void DebugLogFlags::RemoveListener(UDebugLogFlags* listener)
{
    uint32 i = 0;
    while (i < listenerCount && listeners[i] != listener) i++;
    // Unlike RemoveInstance, this insists on a match and removes only the first one, so a listener
    // added twice must be removed twice.
    ASSERT(i < listenerCount, "DebugLogFlags::RemoveListener listener not registered");
    // Shifting instead of swapping in the last element keeps the order in which listeners are
    // called.
    for (; i + 1 < listenerCount; i++) listeners[i] = listeners[i + 1];
    listenerCount--;
}
