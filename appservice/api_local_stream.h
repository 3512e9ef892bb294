// The reader of the API relay's local socket, used at both ends: JSON
// objects arrive back to back without separators and are found by counting
// braces outside strings. Bytes are read into the free part of a 65535-byte
// buffer (at most 65534 used) and scanned once; each complete object is
// handed on with a NUL put behind it for the duration of the call.
#pragma once

#include <cstddef>
#include <cstring>

#include "runtime/int_types.h"

constexpr size_t API_LOCAL_STREAM_BUFFER = 65535;
constexpr size_t API_LOCAL_STREAM_MAX = API_LOCAL_STREAM_BUFFER - 1;

class ApiLocalStream {
public:
    // Where the next read goes, and how much it may bring.
    char* FreeSpace() { return buffer + held; }
    size_t FreeSize() const { return API_LOCAL_STREAM_MAX - held; }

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
        return held < API_LOCAL_STREAM_MAX;
    }

    void Reset()
    {
        held = 0;
        depth = 0;
        inString = false;
        escape = false;
    }

private:
    char buffer[API_LOCAL_STREAM_BUFFER];
    uint32 held = 0;
    uint32 depth = 0;
    bool inString = false;
    bool escape = false;
};
