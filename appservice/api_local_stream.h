// A reader of JSON objects on a local stream socket: the objects arrive back
// to back and are found by counting braces outside strings; whatever lies
// between them (blanks, line feeds, a stray closing brace) is skipped. Bytes
// are read into the free part of a buffer of BUFFER bytes (at most BUFFER - 1
// used) and scanned once; each complete object is handed on with a NUL put
// behind it for the duration of the call. The API relay's local socket uses
// it at both ends with 65535 bytes (ApiLocalStream).
#pragma once

#include <cstddef>
#include <cstring>

#include "runtime/int_types.h"

template <size_t BUFFER> class JsonObjectStream {
public:
    static constexpr size_t MAX = BUFFER - 1;

    // Where the next read goes, and how much it may bring.
    char* FreeSpace() { return buffer + held; }
    size_t FreeSize() const { return MAX - held; }
    size_t Held() const { return held; }

    // length new bytes lie at FreeSpace(): each complete object goes to
    // handle(text, length) in order. False when the buffer is full without a
    // complete object, which the owner treats as the end of the connection.
    template <class F> bool Received(size_t length, F handle)
    {
        size_t end = held + length;
        size_t start = 0;
        for (size_t i = held; i < end; i++) {
            char c = buffer[i];
            if (inString) {
                if (escape) escape = false;
                else if (c == '\\') escape = true;
                else if (c == '"') inString = false;
                continue;
            }
            if (c == '"') {
                // A string outside any object is skipped like other stray bytes.
                inString = depth > 0;
            }
            else if (c == '{') {
                if (depth == 0) start = i;
                depth++;
            }
            else if (c == '}') {
                if (depth == 0) {
                    // A stray closing brace: dropped.
                    start = i + 1;
                    continue;
                }
                if (--depth == 0) {
                    char behind = buffer[i + 1];
                    buffer[i + 1] = 0;
                    handle(buffer + start, i + 1 - start);
                    buffer[i + 1] = behind;
                    start = i + 1;
                }
            }
            else if (depth == 0) {
                start = i + 1;
            }
        }
        // What belongs to an unfinished object moves to the front.
        if (depth == 0) start = end;
        if (start) memmove(buffer, buffer + start, end - start);
        held = (uint32)(end - start);
        return held < MAX;
    }

    void Reset()
    {
        held = 0;
        depth = 0;
        inString = false;
        escape = false;
    }

private:
    char buffer[BUFFER];
    uint32 held = 0;
    uint32 depth = 0;
    bool inString = false;
    bool escape = false;
};

constexpr size_t API_LOCAL_STREAM_BUFFER = 65535;
constexpr size_t API_LOCAL_STREAM_MAX = API_LOCAL_STREAM_BUFFER - 1;
using ApiLocalStream = JsonObjectStream<API_LOCAL_STREAM_BUFFER>;
