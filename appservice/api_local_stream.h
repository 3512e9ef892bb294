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
        // The scan state lives in locals (the compiler cannot keep members
        // in registers across the stores into the buffer), and the bytes of
        // a string or of the gap between objects are passed over by tight
        // loops that look only for what can end them.
        const size_t end = held + length;
        size_t start = 0;
        size_t i = held;
        uint32 d = depth;
        bool str = inString;
        bool esc = escape;
        while (i < end) {
            if (str) {
                if (esc) {
                    esc = false;
                    i++;
                    continue;
                }
                i = StringStop(i, end);
                if (i == end) break;
                if (buffer[i] == '\\') esc = true;
                else str = false;
                i++;
                continue;
            }
            if (d == 0) {
                // Between objects everything but an opening brace is skipped
                // (a stray closing brace and strings outside objects too).
                while (i < end && buffer[i] != '{') i++;
                if (i == end) break;
                start = i;
                d = 1;
                i++;
                continue;
            }
            char c = buffer[i];
            if (c == '"') {
                str = true;
            }
            else if (c == '{') {
                d++;
            }
            else if (c == '}' && --d == 0) {
                char behind = buffer[i + 1];
                buffer[i + 1] = 0;
                depth = 0;
                inString = false;
                escape = false;
                handle(buffer + start, i + 1 - start);
                buffer[i + 1] = behind;
                d = depth;
                str = inString;
                esc = escape;
                start = i + 1;
            }
            i++;
        }
        depth = d;
        inString = str;
        escape = esc;
        // What belongs to an unfinished object moves to the front.
        if (d == 0) start = end;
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
    // The first quote or backslash at or after i (end when none), eight
    // bytes a step while eight are there.
    size_t StringStop(size_t i, size_t end) const
    {
        const uint64 ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        while (i + 8 <= end) {
            uint64 word;
            memcpy(&word, buffer + i, 8);
            uint64 quote = word ^ (ones * '"'), slash = word ^ (ones * '\\');
            // A byte of zero in either marks a stop in that place.
            uint64 hit = ((quote - ones) & ~quote & highs) | ((slash - ones) & ~slash & highs);
            if (hit) break;
            i += 8;
        }
        while (i < end && buffer[i] != '"' && buffer[i] != '\\') i++;
        return i;
    }

    char buffer[BUFFER];
    uint32 held = 0;
    uint32 depth = 0;
    bool inString = false;
    bool escape = false;
};

constexpr size_t API_LOCAL_STREAM_BUFFER = 65535;
constexpr size_t API_LOCAL_STREAM_MAX = API_LOCAL_STREAM_BUFFER - 1;
using ApiLocalStream = JsonObjectStream<API_LOCAL_STREAM_BUFFER>;
