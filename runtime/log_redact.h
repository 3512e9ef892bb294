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
#include <map>
#include <memory>
#include <string>
#include <vector>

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

// How much of a stream's last piece the next one is read on from: more
// than an address or a JSON member with its credential takes.
constexpr size_t LOG_STREAM_CONTEXT = 512;

// What the blanking keeps of one direction of a stream (a socket's reads,
// or its sends) between the pieces it sees: where the websocket frame that
// the last piece ended in stands, so that its rest is read under its mask,
// and a credential in it known by its place (a password in an address, a
// JSON member) is found there too, also where a message goes on in a
// continuation frame. A compressed frame, and an HTTP body under a content
// or transfer coding (gzip, deflate, ...), shows only its length: nothing
// can read what it holds.
// The end of the last piece is kept as it was (LOG_STREAM_CONTEXT bytes, in
// memory only), so that a credential a read cut in two is found in its
// second part too, also where a header stands between the two.
struct LogStream {
    uint64 payloadLeft = 0;   // bytes of that frame's payload still to come
    uint8 key[4] = {};        // all 0 for a frame without a mask
    uint8 phase = 0;          // where in the mask the next byte stands
    uint8 frameKind = 0;      // how that frame's payload is read (data, control, compressed)
    bool compressed = false;  // the message of the data frames came compressed
    bool framesNext = false;  // the last piece ended where a frame ended
    std::vector<uint8> streamEnd, frameEnd;   // the bytes and that message's plain payload, as they were
    std::vector<uint8> headerPart;            // a frame header the last piece ended in

    // A stream of messages (the web server's with its plugins): each a
    // header of messageHeader bytes, whose first four name the connection
    // the data behind it belongs to and whose last two give the data's
    // length (big-endian). The data of each connection is read as a stream
    // of its own, the headers left as they are: a frame or a credential of
    // a connection goes on in its next message, not in the header between.
    size_t messageHeader = 0;                 // 0: not a stream of messages
    std::vector<uint8> messageHead;           // the header under way
    uint32 messageLeft = 0;                   // data of the current message still to come
    uint32 messageConnection = 0;             // the connection it belongs to
    std::map<uint32, std::unique_ptr<LogStream>> connections;

    // The HTTP messages of the stream, followed for their coded bodies.
    uint8 http = 0;           // where in a message the next byte stands
    uint64 httpLeft = 0;      // bytes of the coded body (or chunk) still to come
    bool httpCoded = false, httpChunked = false, httpLength = false, httpResponse = false;
    uint32 httpLines = 0;     // lines of the header so far
    std::string httpLine;     // the start of the line under way
};

// log_redact of a piece of the stream (with edges), following its frames.
// Without a stream, a plain log_redact with edges.
void log_redact_stream(LogStream* stream, uint8* data, size_t length);

// The most connections a stream of messages follows at once; past it the
// one with the lowest number is given up.
constexpr size_t LOG_MESSAGE_CONNECTIONS_MAX = 256;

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
