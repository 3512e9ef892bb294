// What the log never shows. Every line the platform log writes, every
// hexdump and every packet trace passes through here before it is written:
// the string values of JSON members that carry secrets are blanked, and so
// is every secret this run holds (the service password, the start codes it
// handed out, the PBX password), wherever it stands and in whatever form a
// line may carry it (as it is, escaped in JSON, encoded in an address).
// Blanking writes '*' over the bytes and keeps the length, so that a hexdump
// keeps its layout.
//
// Worker threads log too: the secrets are kept under a lock of their own,
// and a redaction holds it only while it scans.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/int_types.h"

// Blanks with '*' the string values of JSON members that carry secrets
// (passwords, login digests) wherever they stand in the bytes, also in a
// message carried escaped inside another's string, so that a log of a
// message shows them no more than its reader does.
void debug_redact_json_secrets(uint8* data, size_t length);

// Blanks the JSON secrets and every registered secret in data. With edges,
// data is a piece of a stream (a hexdump of one read): a secret cut off at
// either end is blanked as far as it shows, from LOG_SECRET_EDGE_MIN bytes on.
void log_redact(uint8* data, size_t length, bool edges = false);

// A secret's shortest piece that is blanked where a piece of a stream cuts
// it: shorter ones would blank ordinary text at every cut.
constexpr size_t LOG_SECRET_EDGE_MIN = 4;
// The most secrets kept at once; past it the oldest is given up (owners
// keep far fewer: one password each, a few start codes).
constexpr size_t LOG_SECRETS_MAX = 64;

// One secret known to the log for as long as the holder lives (or until it
// holds another). Loop thread or any other; the holder itself is not shared.
class LogSecret {
public:
    LogSecret() {}
    explicit LogSecret(const std::string& text) { Set(text); }
    ~LogSecret() { Set(std::string()); }
    LogSecret(const LogSecret&) = delete;
    LogSecret& operator=(const LogSecret&) = delete;

    // Replaces the secret held; an empty text holds none.
    void Set(const std::string& text);

private:
    uint64 id = 0;
};
