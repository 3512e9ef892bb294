/*
 * Frames, sends and logs the messages exchanged between the web server and its plugins, and maps
 * their numeric codes to names. A message is a header of fixed size with connection id, type,
 * parameter and data size, followed by the data. Send fills the header and writes both parts to
 * the socket; WebsocketSend packs flags and sub-type into the parameter and goes through Send. For
 * input, the header is stored first and the getters decode it. Both directions share the one
 * header buffer, and Hexdump removes secrets from a copy before any data reaches the log.
 */
#include "webserver/plugin/webserver_message.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "network/socket.h"
#include "network/stream_socket.h"
#include "runtime/debug.h"
#include "webserver/plugin/extended_header.h"

namespace {

const char TYPE_UNKNOWN[] = "<ERROR: type unkown>";

// The websocket sub-types come first, the message types follow.
const char* const MESSAGE_NAMES[WS_WEBSOCKET_TYPE_COUNT + WSM_TYPE_COUNT] = {
    "WS_WEBSOCKET_CONNECT_ACCEPT",
    "WS_WEBSOCKET_CONNECT_REJECT",
    "WS_WEBSOCKET_CONNECT_COMPLETE",
    "WS_WEBSOCKET_SEND",
    "WS_WEBSOCKET_SEND_RESULT",
    "WS_WEBSOCKET_RECV",
    "WS_WEBSOCKET_RECV_RESULT",
    "WS_WEBSOCKET_CLOSE",
    "WS_WEBSOCKET_CLOSE_COMPLETE",
    "WSM_NONE",
    "WSM_REGISTER",
    "WSM_REGISTER_RESULT",
    "WSM_REGISTER_PASSTHROUGH",
    "WSM_WEBSOCKET_LISTEN",
    "WSM_GET_REQUEST",
    "WSM_POST_REQUEST",
    "WSM_PUT_REQUEST",
    "WSM_PASSTHROUGH_REQUEST",
    "WSM_SEND",
    "WSM_SEND_RESULT",
    "WSM_SEND_META_DATA",
    "WSM_RECV",
    "WSM_RECV_RESULT",
    "WSM_SHUTDOWN",
    "WSM_SHUTDOWN_COMPLETE",
    "WSM_WEBSOCKET_LISTEN_RESULT",
    "WSM_WEBSOCKET_MESSAGE",
    "WSM_MESSAGE_HANDLER_CLOSED",
    "WSM_PROPFIND_REQUEST",
    "WSM_MOVE_REQUEST",
    "WSM_COPY_REQUEST",
    "WSM_MKCOL_REQUEST",
    "WSM_DELETE_REQUEST",
    "WSM_OPTIONS_REQUEST",
    "WSM_LOCK_REQUEST",
    "WSM_UNLOCK_REQUEST",
    "WSM_PROPPATCH_REQUEST",
    "WSM_SET_CERTIFICATE",
    "WSM_REQUEST_USER_PASSWORD",
    "WSM_REQUEST_USER_PASSWORD_RESULT",
    "WSM_SET_PLUGINS_WEB_ROOT",
    "WSM_SET_AUTH_CONFIG",
    "WSM_SET_AUTH_CONFIG_RESULT",
    "WSM_SET_PLUGINS_WEB_ROOT_RESULT",
};

// The position is the bit number of the request type, so entries can be added only in the order of
// the bits.
const char* const REQUEST_TYPE_NAMES[] = {
    "WS_REQUEST_GET",     "WS_REQUEST_POST",   "WS_REQUEST_PUT",    "WS_REQUEST_PASSTHROUGH", "WS_REQUEST_PROPFIND",
    "WS_REQUEST_MOVE",    "WS_REQUEST_COPY",   "WS_REQUEST_MKCOL",  "WS_REQUEST_DELETE",      "WS_REQUEST_OPTIONS",
    "WS_REQUEST_LOCK",    "WS_REQUEST_UNLOCK", "WS_REQUEST_PROPPATCH",
};

const char* const CANCEL_NAMES[] = {
    "WSP_CANCEL_NOT_FOUND", "WSP_CANCEL_BAD_REQUEST",   "WSP_CANCEL_UNAVAILABLE",    "WSP_CANCEL_MISSING_LENGTH",
    "WSP_CANCEL_STREAM",    "WSP_CANCEL_ACCESS_DENIED", "WSP_CANCEL_INTERNAL_ERROR",
};

const char* const CLOSE_REASON_NAMES[] = {
    "WSP_NORMAL_CLOSE",           "WSP_REGISTER_PATH_INVALID", "WSP_WEBSOCKET_PATH_INVALID",
    "WSP_WEBSOCKET_PATH_ALREADY_LISTENING", "WSP_PATH_ALREADY_REGISTERD", "WSP_ADDRESS_INVALID",
    "WSP_CONNECTION_ERROR",
};

const char* const PATH_TYPE_NAMES[] = {
    "WSP_PATH_TYPE_HTTP",
    "WSP_PATH_TYPE_WEBSOCKET",
    "WSP_PATH_TYPE_PASSTHROUGH",
};

// These names belong to the values from 0 up, which lie below WSP_RESPONSE_NO_TYPE; wsr_type_name
// picks between this table and the next.
const char* const INTERNAL_TYPE_NAMES[] = {
    "WSP_INT_UNDEFINED (internal)",
    "WSP_INT_REDIRECT (internal)",
    "WSP_INT_UNCHANGED (internal)",
};

// Position 0 stands for WSP_RESPONSE_NO_TYPE, and the order must follow the numbering from there.
const char* const RESPONSE_TYPE_NAMES[] = {
    "WSP_RESPONSE_NO_TYPE",        "WSP_RESPONSE_BINARY",         "WSP_RESPONSE_JAVA",
    "WSP_RESPONSE_WAV",            "WSP_RESPONSE_OGG",            "WSP_RESPONSE_MP3",
    "WSP_RESPONSE_GIF",            "WSP_RESPONSE_PNG",            "WSP_RESPONSE_BMP",
    "WSP_RESPONSE_ICON",           "WSP_RESPONSE_TTF",            "WSP_RESPONSE_EOT",
    "WSP_RESPONSE_PDF",            "WSP_RESPONSE_TEXT",           "WSP_RESPONSE_XML",
    "WSP_RESPONSE_CSS",            "WSP_RESPONSE_JAVASCRIPT",     "WSP_RESPONSE_JSON",
    "WSP_RESPONSE_HTML",           "WSP_RESPONSE_SVG",            "WSP_RESPONSE_WOFF",
    "WSP_RESPONSE_G711",           "WSP_RESPONSE_G722",           "WSP_RESPONSE_G729",
    "WSP_RESPONSE_JPEG",           "WSP_RESPONSE_MP4",            "WSP_RESPONSE_WEBM",
    "WSP_RESPONSE_PEM",            "WSP_RESPONSE_MOBILECONFIG",   "WSP_RESPONSE_CACHE_MANIFEST",
    "WSP_RESPONSE_OPUS",           "WSP_RESPONSE_CSV",            "WSP_RESPONSE_APPLICATION_XML",
    "WSP_RESPONSE_MJS",            "WSP_RESPONSE_WASM",           "WSP_RESPONSE_TFLITE",
};

// N comes from the table itself, so a table that grows needs no change here. An index equal to N
// already yields the unknown text.
template <size_t N>
const char* Lookup(const char* const (&table)[N], uint32 index, const char* unknown)
{
    return index < N ? table[index] : unknown;
}

// Only the low 16 bits are kept: 0x12345 is stored as 23 45. Callers must see to it that the value
// fits.
void Put16(uint8* p, uint32 v)
{
    p[0] = static_cast<uint8>(v >> 8);
    p[1] = static_cast<uint8>(v);
}

// Writes the most significant byte first whatever the machine's own byte order; Get32 is the
// inverse.
void Put32(uint8* p, uint32 v)
{
    p[0] = static_cast<uint8>(v >> 24);
    p[1] = static_cast<uint8>(v >> 16);
    p[2] = static_cast<uint8>(v >> 8);
    p[3] = static_cast<uint8>(v);
}

uint16 Get16(const uint8* p) { return static_cast<uint16>((p[0] << 8) | p[1]); }

// The casts come before the shifts because a uint8 is promoted to int, where a first byte of 0x80
// or more would be shifted into the sign bit. The bytes 00 01 02 03 give 66051.
uint32 Get32(const uint8* p)
{
    return (static_cast<uint32>(p[0]) << 24) | (static_cast<uint32>(p[1]) << 16) | (static_cast<uint32>(p[2]) << 8) |
           p[3];
}

}  // namespace

const char* ws_message_type_name(uint32 type)
{
    // Message types are numbered from 0 on their own, but their names follow the websocket
    // sub-types in the table, hence the offset.
    return type < WSM_TYPE_COUNT ? MESSAGE_NAMES[WS_WEBSOCKET_TYPE_COUNT + type] : TYPE_UNKNOWN;
}

const char* ws_websocket_type_name(uint32 subType)
{
    return subType < WS_WEBSOCKET_TYPE_COUNT ? MESSAGE_NAMES[subType] : TYPE_UNKNOWN;
}

const char* ws_request_type_name(uint32 type)
{
    for (uint32 i = 0; i < sizeof(REQUEST_TYPE_NAMES) / sizeof(REQUEST_TYPE_NAMES[0]); i++) {
        // Exactly one bit must be set: 4 is 1 << 2 and gives "WS_REQUEST_PUT", while 3, two types
        // combined, matches no entry and ends as unknown.
        if (type == (1u << i)) return REQUEST_TYPE_NAMES[i];
    }
    return "<unkown ws_request_type_t>";
}

const char* wsr_cancel_type_name(uint32 reason)
{
    // Cancel codes start at WSP_CANCEL_NOT_FOUND, which is subtracted to get the table position.
    // Smaller codes are sorted out first, as the unsigned subtraction would wrap.
    return reason >= WSP_CANCEL_NOT_FOUND ? Lookup(CANCEL_NAMES, reason - WSP_CANCEL_NOT_FOUND, "<unkown wsr_cancel_type_t>")
                                          : "<unkown wsr_cancel_type_t>";
}

const char* wsp_close_reason_name(uint32 reason)
{
    return Lookup(CLOSE_REASON_NAMES, reason, "<Unkown wsp_close_reason_t>");
}

const char* wsp_path_type_name(uint32 type) { return Lookup(PATH_TYPE_NAMES, type, "<unkown type>"); }

const char* wsr_type_name(uint32 type)
{
    // The two number ranges have a table each. A value above the internal names but below
    // WSP_RESPONSE_NO_TYPE falls through to the second lookup and ends as unknown.
    if (type >= WSP_RESPONSE_NO_TYPE) return Lookup(RESPONSE_TYPE_NAMES, type - WSP_RESPONSE_NO_TYPE, "<unkown wsr_type_t>");
    return Lookup(INTERNAL_TYPE_NAMES, type, "<unkown wsr_type_t>");
}

const char* wsp_transfer_flags_name(uint32 flags)
{
    // Other bits are masked out first, so flags that hold none of these two read as
    // "WSP_FLAG_NONE" even when something else is set.
    switch (flags & (WSP_FLAG_ENCODING_GZIP | WSP_FLAG_SEND_RANGE)) {
    case WSP_FLAG_ENCODING_GZIP: return "WSP_FLAG_ENCODING_GZIP";
    case WSP_FLAG_SEND_RANGE: return "WSP_FLAG_SEND_RANGE";
    case WSP_FLAG_ENCODING_GZIP | WSP_FLAG_SEND_RANGE: return "WSP_FLAG_ENCODING_GZIP | WSP_FLAG_SEND_RANGE";
    default: return "WSP_FLAG_NONE";
    }
}

WebserverMessage::WebserverMessage(ISocket* socket, IInstanceLog* log)
    : log(log), socket(socket), header(static_cast<uint8*>(calloc(1, WSM_HEADER_SIZE))), websocketSend(false),
      state(STATE_OPEN)
{
    ASSERT(header, "WebserverMessage::WebserverMessage() - out of memory");
    // The socket's own hexdumps read each connection's data apart from
    // the headers between its messages.
    if (auto* stream = dynamic_cast<StreamSocket*>(socket)) stream->LogAsMessages(WSM_HEADER_SIZE);
}

// The header buffer came from calloc and so goes back with free. The socket is not deleted here.
WebserverMessage::~WebserverMessage() { free(header); }

// From here on Send returns without touching the socket, so late answers are dropped silently.
void WebserverMessage::SetClosed() { state = STATE_CLOSED; }

// Pairs each message that opens a request with its request type bit. The listen result is listed
// with 0: it counts as a request message, but has no request type.
const WSRequestMessage ws_request_messages[] = {
    { WSM_GET_REQUEST, WS_REQUEST_GET },
    { WSM_POST_REQUEST, WS_REQUEST_POST },
    { WSM_PUT_REQUEST, WS_REQUEST_PUT },
    { WSM_PASSTHROUGH_REQUEST, WS_REQUEST_PASSTHROUGH },
    { WSM_WEBSOCKET_LISTEN_RESULT, 0 },
    { WSM_PROPFIND_REQUEST, WS_REQUEST_PROPFIND },
    { WSM_MOVE_REQUEST, WS_REQUEST_MOVE },
    { WSM_COPY_REQUEST, WS_REQUEST_COPY },
    { WSM_MKCOL_REQUEST, WS_REQUEST_MKCOL },
    { WSM_DELETE_REQUEST, WS_REQUEST_DELETE },
    { WSM_OPTIONS_REQUEST, WS_REQUEST_OPTIONS },
    { WSM_LOCK_REQUEST, WS_REQUEST_LOCK },
    { WSM_UNLOCK_REQUEST, WS_REQUEST_UNLOCK },
    { WSM_PROPPATCH_REQUEST, WS_REQUEST_PROPPATCH },
};
const size_t ws_request_message_count = sizeof(ws_request_messages) / sizeof(ws_request_messages[0]);

// Returns a pointer into the static table, or null when the type is not listed.
static const WSRequestMessage* FindRequestMessage(uint32 type)
{
    for (const WSRequestMessage& m : ws_request_messages)
        if (m.message == type) return &m;
    return nullptr;
}

bool ws_is_request_message(uint32 type)
{
    return FindRequestMessage(type) != nullptr;
}

// 0 means either an unlisted type or the listen result; ws_is_request_message tells the two apart.
ws_request_type_t ws_request_type_of(uint32 type)
{
    const WSRequestMessage* m = FindRequestMessage(type);
    return static_cast<ws_request_type_t>(m ? m->request : 0);
}

// Tells whether a message's data is an extended header. Hexdump chooses its way of removing
// secrets by this, so a new message type that carries such a header has to be added here.
bool ws_message_carries_header(uint32 type, uint32 parameter)
{
    if (ws_is_request_message(type)) return true;
    switch (type) {
    case WSM_REGISTER:
    case WSM_REGISTER_PASSTHROUGH:
    case WSM_WEBSOCKET_LISTEN:
    case WSM_REQUEST_USER_PASSWORD:
    case WSM_REQUEST_USER_PASSWORD_RESULT:
    case WSM_SET_AUTH_CONFIG:
    case WSM_SET_AUTH_CONFIG_RESULT:
        return true;
    case WSM_SEND_META_DATA:
        // The same message type also has uses without a header; the parameter tells which one this
        // is.
        return parameter == WSM_META_DATA_ANSWER || parameter == WSM_META_DATA_REDIRECT;
    case WSM_SET_CERTIFICATE:
        return parameter == WSM_CERTIFICATE_START;
    case WSM_WEBSOCKET_MESSAGE:
        // The upper 16 bits hold the websocket flags and must not take part in the comparison.
        return (parameter & 0xFFFF) == WS_WEBSOCKET_CLOSE;
    default:
        return false;
    }
}

namespace {

// The most connections whose data messages the log follows at once.
constexpr size_t LOG_MESSAGE_STREAMS_MAX = 256;

}  // namespace

void WebserverMessage::Hexdump(uint32 connectionId, bool sent, uint16 type, uint32 parameter, const void* data,
                               size_t size)
{
    // Comes before the checks of the log, so that the state of an ended connection is released
    // even if logging has been switched off meanwhile. The two keys are its received and its sent
    // direction.
    if (type == WSM_SHUTDOWN || type == WSM_SHUTDOWN_COMPLETE) {
        logStreams.erase((uint64)connectionId << 1);
        logStreams.erase((uint64)connectionId << 1 | 1);
    }
    // The Unix-domain socket's own trace (0x1000) shows the bytes already.
    if (!log || !data || !size) return;
    if (!(log->logFlags & LOG_WEBSERVER_MESSAGE) || (log->logFlags & LOG_UNIX)) return;
    // Certificate bytes hold the private key: never in a log.
    if (type == WSM_SET_CERTIFICATE && parameter == WSM_CERTIFICATE_DATA) return;
    const uint8* shown = static_cast<const uint8*>(data);
    // Works on a copy: the caller's buffer is the data to be sent or handled and must keep its
    // secrets.
    std::vector<uint8> redacted(shown, shown + size);
    if (ws_message_carries_header(type, parameter))
        ExtendedHeader::RedactSecrets(redacted.data(), redacted.size());
    else {
        // Connections a plugin never shut down cost no more than this.
        if (logStreams.size() >= LOG_MESSAGE_STREAMS_MAX) logStreams.erase(logStreams.begin());
        // Each direction keeps its own state between messages: connection 5 uses key 10 for
        // received and 11 for sent data. The id is widened to 64 bits before the shift so that its
        // top bit is not lost and two connections cannot share a key. As an entry is dropped first
        // when the map is full, it stays within the limit.
        log_redact_stream(&logStreams[(uint64)connectionId << 1 | (sent ? 1 : 0)], redacted.data(), redacted.size());
    }
    shown = redacted.data();
    debug->hexdump_instance(log->GetLogName(), log->GetLogDomain(), shown, static_cast<unsigned>(size));
}

void WebserverMessage::Send(const char* sender, uint32 connectionId, uint16 type, uint32 parameter, const void* data,
                            size_t size)
{
    if (state == STATE_CLOSED) return;
    // The size field has 16 bits, so a larger block has to be split by the caller.
    ASSERT(size <= WS_MAX_DATA_SIZE, "WebserverResource::SetBuffer(): size greater then WS_MAX_DATA_SIZE");
    // Overwrites the buffer that also holds the last received header. Whoever still needs that
    // message's type, parameter or connection id must read it before sending. Layout: id at 0,
    // type at 4, parameter at 6, size at 10.
    Put32(header, connectionId);
    Put16(header + 4, type);
    Put32(header + 6, parameter);
    Put16(header + 10, static_cast<uint32>(size));
    // WebsocketSend has already logged its message in its own form; without this test it would
    // appear twice.
    if (!websocketSend && log) {
        log->Log(LOG_WEBSERVER_MESSAGE, "%s(connection id: %u)::Send(): Sending message %s (data size: %u)",
                 sender ? sender : "", connectionId, ws_message_type_name(type), static_cast<unsigned>(size));
        Hexdump(connectionId, true, type, parameter, data, size);
    }
    // The header must go out first, since the receiver learns from it how much data follows.
    socket->Send(header, WSM_HEADER_SIZE);
    if (data && size) socket->Send(data, size);
}

// Sends a websocket frame as an ordinary message whose parameter holds the flags in the upper and
// the sub-type in the lower half: flags 2 and sub-type 3 give 0x00020003.
void WebserverMessage::WebsocketSend(uint32 connectionId, uint16 subType, uint16 flags, const void* data, size_t size)
{
    if (log) {
        log->Log(LOG_WEBSERVER_MESSAGE,
                 "WebserverMessage(connection id: %u)::WebsocketSend: Sending Websocket message %s (fragmented: %s, "
                 "text: %s, data size: %u)",
                 connectionId, ws_websocket_type_name(subType),
                 (flags & WS_WEBSOCKET_FLAG_FRAGMENTED) ? "true" : "false",
                 (flags & WS_WEBSOCKET_FLAG_TEXT) ? "true" : "false", static_cast<unsigned>(size));
        Hexdump(connectionId, true, WSM_WEBSOCKET_MESSAGE, (static_cast<uint32>(flags) << 16) | subType, data, size);
    }
    // Set just for the call, so that Send skips its own log lines; it has to be reset, or later
    // ordinary messages would go unlogged.
    websocketSend = true;
    Send(nullptr, connectionId, WSM_WEBSOCKET_MESSAGE, (static_cast<uint32>(flags) << 16) | subType, data, size);
    websocketSend = false;
}

// received must hold at least WSM_HEADER_SIZE bytes. They are copied, so the caller's buffer may
// be reused at once.
void WebserverMessage::SetHeader(const uint8* received) { memcpy(header, received, WSM_HEADER_SIZE); }

// Type, parameter and connection id are taken from the stored header, so that of the received
// message must be in place before the call and no Send may come between.
void WebserverMessage::LogReceived(const char* prefix, const void* data, size_t size)
{
    if (!log) return;
    if (GetType() == WSM_WEBSOCKET_MESSAGE) {
        uint16 flags = GetWebsocketFlags();
        log->Log(LOG_WEBSERVER_MESSAGE, "%s: Received Websocket message %s (fragmented: %s, text: %s, data size: %u)",
                 prefix, ws_websocket_type_name(GetWebsocketType()),
                 (flags & WS_WEBSOCKET_FLAG_FRAGMENTED) ? "true" : "false",
                 (flags & WS_WEBSOCKET_FLAG_TEXT) ? "true" : "false", static_cast<unsigned>(size));
    }
    else {
        log->Log(LOG_WEBSERVER_MESSAGE, "%s: Received message %s (data size: %u)", prefix,
                 ws_message_type_name(GetType()), static_cast<unsigned>(size));
        // A difference is just reported; the dump below goes by the size passed in, not by the one
        // in the header.
        if (GetDataSize() != size) {
            log->Log(LOG_WEBSERVER_MESSAGE, "WARNING: Datasize of header is %u, but received data size is %u",
                     static_cast<unsigned>(GetDataSize()), static_cast<unsigned>(size));
        }
    }
    Hexdump(GetConnectionId(), false, GetType(), GetParameter(), data, size);
}

// Gives write access to the buffer: a header read straight into it is what the getters then
// decode, with no need for SetHeader.
uint8* WebserverMessage::GetHeaderBuffer() { return header; }

size_t WebserverMessage::GetHeaderSize() { return WSM_HEADER_SIZE; }

uint32 WebserverMessage::GetConnectionId() { return Get32(header); }

uint16 WebserverMessage::GetType() { return Get16(header + 4); }

// Meaningful just for WSM_WEBSOCKET_MESSAGE; in other messages the parameter is not split into
// sub-type and flags.
uint16 WebserverMessage::GetWebsocketType() { return static_cast<uint16>(GetParameter() & 0xFFFF); }

uint16 WebserverMessage::GetWebsocketFlags() { return static_cast<uint16>(GetParameter() >> 16); }

uint32 WebserverMessage::GetParameter() { return Get32(header + 6); }

uint16 WebserverMessage::GetDataSize() { return Get16(header + 10); }
