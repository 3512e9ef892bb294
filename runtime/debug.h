// Instance logging, the process-wide debug sink, the log-flag registry and
// the fatal assertion.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "runtime/int_types.h"
#include "runtime/ipaddr.h"
#include "runtime/log_flags_target.h"
#include "runtime/log_redact.h"

#define ORDALIS_PRINTF_FORMAT(fmtIndex, argIndex) __attribute__((format(__printf__, fmtIndex, argIndex)))

// Log flag bits of the core's classes. A log call names one or more of them;
// an object prints only when its mask shares a bit with the call.
constexpr uint64 LOG_CLIENT_PLUGIN = 0x1ULL;
constexpr uint64 LOG_DNS = 0x8ULL;
constexpr uint64 LOG_FILES = 0x20ULL;            // FileSystem, FileRead, FileWrite
constexpr uint64 LOG_HTTP_CLIENT = 0x80ULL;
constexpr uint64 LOG_TLS = 0x400ULL;
constexpr uint64 LOG_TCP = 0x800ULL;
constexpr uint64 LOG_UNIX = 0x1000ULL;           // Unix-domain sockets
constexpr uint64 LOG_WEBSERVER_MESSAGE = 0x2000ULL;  // web server and plugin messages
constexpr uint64 LOG_WEBSERVER_PLUGIN = 0x4000ULL;
constexpr uint64 LOG_WEBSOCKET_CLIENT = 0x4000ULL;   // shares the plugin's bit
constexpr uint64 LOG_APP_WEBSOCKET = 0x8000ULL;
constexpr uint64 LOG_UDP = 0x200000ULL;
constexpr uint64 LOG_DTLS = 0x400000ULL;
constexpr uint64 LOG_MEDIA = 0x800000ULL;        // Media and its name resolution
constexpr uint64 LOG_MEDIA_CHANNEL = 0x1000000ULL;
constexpr uint64 LOG_ICE = 0x2000000ULL;
constexpr uint64 LOG_TURN = 0x4000000ULL;
constexpr uint64 LOG_APP_SHARING = 0x8000000ULL; // application sharing and SCTP
constexpr uint64 LOG_AUDIO = 0x10000000ULL;      // audio and ringer devices
constexpr uint64 LOG_VIDEO = 0x20000000ULL;
constexpr uint64 LOG_CLIENT_STATE = 0x40000000ULL;
constexpr uint64 LOG_APP_PROXY = 0x80000000ULL;
constexpr uint64 LOG_WEBSERVER = 0x200000000ULL; // web server and its data sources
constexpr uint64 LOG_SIGNALING = 0x800000000ULL; // PBX signaling

// The identity of an object that logs. The registry writes logFlags directly;
// 0 keeps the object silent.
class IInstanceLog {
public:
    virtual const char* GetLogName() = 0;
    virtual const char* GetLogDomain() = 0;

    // Prints through the debug sink with the platform's formatter, only when
    // flags share a bit with the mask; the test comes before any formatting.
    void Log(uint64 flags, const char* fmt, ...) ORDALIS_PRINTF_FORMAT(3, 4);

    uint64 logFlags = 0;

protected:
    ~IInstanceLog() {}
};

class IIoMux;

class IDebug {
public:
    virtual ~IDebug() {}
    virtual void printf(const char* fmt, ...) ORDALIS_PRINTF_FORMAT(2, 3) = 0;
    // The core's own conversions (%i for integers, %d for dates, ...).
    virtual void printf_own_format(const char* fmt, ...) = 0;
    virtual void hexdump(const void* data, unsigned len) = 0;
    virtual void printf_instance(const char* name, const char* domain, const char* fmt, ...)
        ORDALIS_PRINTF_FORMAT(4, 5) = 0;
    virtual void vprintf(const char* name, const char* domain, const char* fmt, va_list args, bool ownFormat) = 0;
    virtual void hexdump_instance(const char* name, const char* domain, const uint8* data, unsigned len) = 0;
    // direction true: the packet went out (source MAC A), false: it came in.
    virtual void packet_trace(const char* name, const char* domain, const IPaddr* src, const IPaddr* dst,
                              uint8 protocol, const uint8* data, unsigned len, bool direction, uint8 tos) = 0;
    virtual int Hook9() = 0;
    virtual void SetIoMux(IIoMux* iomux) = 0;
    virtual void LogFilesDeleted(unsigned count) = 0;
    virtual void SetLogging(bool on) = 0;
    virtual void SetHexdump(bool on) = 0;
    virtual void SetLogFlags(uint64 flags) = 0;
    virtual void SetLogSize(unsigned size) = 0;
};

// The sink writes to the platform log. It takes no lock: every call keeps its
// state on the caller's stack, so worker threads may log too.
class Debug : public IDebug {
public:
    // Created on first use; a static initialiser calls it at load time.
    static Debug* Instance();

    ~Debug() override;
    void printf(const char* fmt, ...) override ORDALIS_PRINTF_FORMAT(2, 3);
    void printf_own_format(const char* fmt, ...) override;
    void hexdump(const void* data, unsigned len) override;
    void printf_instance(const char* name, const char* domain, const char* fmt, ...) override
        ORDALIS_PRINTF_FORMAT(4, 5);
    void vprintf(const char* name, const char* domain, const char* fmt, va_list args, bool ownFormat) override;
    void hexdump_instance(const char* name, const char* domain, const uint8* data, unsigned len) override;
    void packet_trace(const char* name, const char* domain, const IPaddr* src, const IPaddr* dst, uint8 protocol,
                      const uint8* data, unsigned len, bool direction, uint8 tos) override;
    int Hook9() override { return 0; }
    void SetIoMux(IIoMux*) override {}
    void LogFilesDeleted(unsigned) override {}
    void SetLogging(bool on) override { logging = on; }
    void SetHexdump(bool on) override { hexdumps = on; }
    void SetLogFlags(uint64) override {}
    void SetLogSize(unsigned) override {}

    bool logging = true;
    bool hexdumps = true;

    // Fixed MAC addresses of the synthetic Ethernet header of packet traces:
    // A is always the destination; the source is A for outgoing packets and
    // B for incoming ones.
    static const uint8 macA[6];
    static const uint8 macB[6];

private:
    Debug() {}
};

// The process-wide sink, set before any other code runs.
extern Debug* debug;

// Receives every change of the log flags made through the registry.
class UDebugLogFlags {
public:
    virtual void LogFlagsChanged(class DebugLogFlags* registry, const char* name, const char* domain, uint64 flags,
                                 bool disableHexdumps, UDebugLogFlags* origin) = 0;

protected:
    ~UDebugLogFlags() {}
};

// The registry of log targets: sets their masks by name and domain and can
// mute them all while the log is being read out. Loop thread only.
class DebugLogFlags {
public:
    DebugLogFlags();
    ~DebugLogFlags();
    DebugLogFlags(const DebugLogFlags&) = delete;
    DebugLogFlags& operator=(const DebugLogFlags&) = delete;

    // The target gets the default flags at once; with a service the flags go
    // to the service, which spreads them to its instances.
    void AddInstance(const char* name, const char* domain, IInstanceLog* log, ILogFlagsTarget* service = nullptr);
    // Forgets every entry of the target (before it is deleted).
    void RemoveInstance(IInstanceLog* log);
    // Null name and domain: new defaults. Otherwise every entry matching the
    // given name and/or domain (null matches any) gets the flags.
    void SetLogFlags(const char* name, const char* domain, uint64 flags, bool disableHexdumps, UDebugLogFlags* origin);
    void SuspendLogging(bool on);
    bool AnyLogEnabled() const;
    void AddListener(UDebugLogFlags* listener);
    void RemoveListener(UDebugLogFlags* listener);

    uint64 defaultFlags = 0;
    uint64 disableHexdumps = 0;

private:
    struct Entry {
        char* name;
        char* domain;
        IInstanceLog* log;
        ILogFlagsTarget* service;
    };

    uint32 entryCount = 0;
    uint32 entryCapacity = 16;
    Entry* entries;
    uint32 listenerCount = 0;
    uint32 listenerCapacity = 16;
    UDebugLogFlags** listeners;
    bool suspended = false;
};

// Prints "ASSERT: <msg> (<function>:<line>)" through the debug sink and ends
// the process through the platform's assertion handler. For callers'
// programming errors only, never for outside input.
[[noreturn]] void debug_assert_failed(const char* msg, const char* function, const char* file, unsigned line);

#define ASSERT(cond, msg)                                                         \
    do {                                                                          \
        if (!(cond)) debug_assert_failed((msg), __func__, __FILE__, __LINE__);    \
    } while (0)
