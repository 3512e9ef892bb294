// The conversation between the embedded web server and its plugins over one
// local stream socket per plugin: the 12-byte message frame, the message
// types, the websocket sub-protocol carried in WSM_WEBSOCKET_MESSAGE, and the
// enumerations that travel in parameters and metadata items. The metadata
// block itself is ExtendedHeader (extended_header.h).
//
// Frame, all numbers big-endian:
//   0  u32 connection id   the server's id of the HTTP connection, or a reserved id
//   4  u16 message type    WSM_*
//   6  u32 parameter       per message type
//   10 u16 data size       0 .. WS_MAX_DATA_SIZE bytes of data follow
#pragma once

#include <cstddef>
#include <map>

#include "runtime/int_types.h"
#include "runtime/log_redact.h"

class ISocket;
class IInstanceLog;

constexpr uint32 WS_MAX_DATA_SIZE = 0xFFFF;
constexpr uint32 WSM_HEADER_SIZE = 12;

// Reserved connection ids.
constexpr uint32 WSM_CID_REGISTER_RESULT = 0;         // registration results
constexpr uint32 WSM_CID_PLUGIN = 0xFFFFFF00;         // web root, registrations, authentication configuration
constexpr uint32 WSM_CID_CERTIFICATE = 0xFFFFFF01;    // the certificate exchange

// The protocol version both sides speak at most.
constexpr uint32 WSM_PROTOCOL_VERSION = 2;

enum ws_message_type_t : uint16 {
    WSM_NONE = 0,
    WSM_REGISTER = 1,
    WSM_REGISTER_RESULT = 2,
    WSM_REGISTER_PASSTHROUGH = 3,
    WSM_WEBSOCKET_LISTEN = 4,
    WSM_GET_REQUEST = 5,
    WSM_POST_REQUEST = 6,
    WSM_PUT_REQUEST = 7,
    WSM_PASSTHROUGH_REQUEST = 8,
    WSM_SEND = 9,
    WSM_SEND_RESULT = 10,
    WSM_SEND_META_DATA = 11,
    WSM_RECV = 12,
    WSM_RECV_RESULT = 13,
    WSM_SHUTDOWN = 14,
    WSM_SHUTDOWN_COMPLETE = 15,
    WSM_WEBSOCKET_LISTEN_RESULT = 16,
    WSM_WEBSOCKET_MESSAGE = 17,
    WSM_MESSAGE_HANDLER_CLOSED = 18,
    WSM_PROPFIND_REQUEST = 19,
    WSM_MOVE_REQUEST = 20,
    WSM_COPY_REQUEST = 21,
    WSM_MKCOL_REQUEST = 22,
    WSM_DELETE_REQUEST = 23,
    WSM_OPTIONS_REQUEST = 24,
    WSM_LOCK_REQUEST = 25,
    WSM_UNLOCK_REQUEST = 26,
    WSM_PROPPATCH_REQUEST = 27,
    WSM_SET_CERTIFICATE = 28,
    WSM_REQUEST_USER_PASSWORD = 29,
    WSM_REQUEST_USER_PASSWORD_RESULT = 30,
    WSM_SET_PLUGINS_WEB_ROOT = 31,
    WSM_SET_AUTH_CONFIG = 32,
    WSM_SET_AUTH_CONFIG_RESULT = 33,
    WSM_SET_PLUGINS_WEB_ROOT_RESULT = 34,
};
constexpr uint32 WSM_TYPE_COUNT = 35;

// Parameters of WSM_REGISTER_RESULT.
constexpr uint32 WSM_REGISTER_OK = 0;
constexpr uint32 WSM_REGISTER_PATH_INVALID = 1;
constexpr uint32 WSM_REGISTER_PATH_EXISTS = 2;

// Parameters of WSM_SEND_META_DATA (besides the cancel reasons).
constexpr uint32 WSM_META_DATA_ANSWER = 0;
constexpr uint32 WSM_META_DATA_REDIRECT = 1;

// Parameters of WSM_SET_CERTIFICATE.
constexpr uint32 WSM_CERTIFICATE_START = 0;
constexpr uint32 WSM_CERTIFICATE_DATA = 1;
constexpr uint32 WSM_CERTIFICATE_END = 2;

// Parameters of WSM_SET_AUTH_CONFIG_RESULT.
constexpr uint32 WSM_AUTH_CONFIG_REMOVED = 0;
constexpr uint32 WSM_AUTH_CONFIG_DYNAMIC = 1;
constexpr uint32 WSM_AUTH_CONFIG_USER_PASSWORD = 2;
constexpr uint32 WSM_AUTH_CONFIG_NO_PATH = 3;
constexpr uint32 WSM_AUTH_CONFIG_OTHER_PLUGIN = 4;

// The request parameter with protocol version 0 for a chunked body.
constexpr uint32 WSM_LENGTH_CHUNKED_V0 = 0xFFFFFFFF;

// Websocket sub-types: the low 16 bits of the WSM_WEBSOCKET_MESSAGE parameter.
enum ws_websocket_type_t : uint16 {
    WS_WEBSOCKET_CONNECT_ACCEPT = 0,
    WS_WEBSOCKET_CONNECT_REJECT = 1,
    WS_WEBSOCKET_CONNECT_COMPLETE = 2,
    WS_WEBSOCKET_SEND = 3,
    WS_WEBSOCKET_SEND_RESULT = 4,
    WS_WEBSOCKET_RECV = 5,
    WS_WEBSOCKET_RECV_RESULT = 6,
    WS_WEBSOCKET_CLOSE = 7,
    WS_WEBSOCKET_CLOSE_COMPLETE = 8,
};
constexpr uint32 WS_WEBSOCKET_TYPE_COUNT = 9;

// The high 16 bits (except for WS_WEBSOCKET_RECV, where they are the
// receive buffer size).
constexpr uint16 WS_WEBSOCKET_FLAG_TEXT = 0x8000;
constexpr uint16 WS_WEBSOCKET_FLAG_FRAGMENTED = 0x4000;

// Data of WS_WEBSOCKET_CLOSE_COMPLETE: the close reason as a big-endian u16.
constexpr uint32 WS_WEBSOCKET_CLOSE_COMPLETE_SIZE = 2;

// The request message a plugin got, one bit each.
enum ws_request_type_t : uint32 {
    WS_REQUEST_GET = 1,
    WS_REQUEST_POST = 2,
    WS_REQUEST_PUT = 4,
    WS_REQUEST_PASSTHROUGH = 8,
    WS_REQUEST_PROPFIND = 16,
    WS_REQUEST_MOVE = 32,
    WS_REQUEST_COPY = 64,
    WS_REQUEST_MKCOL = 128,
    WS_REQUEST_DELETE = 256,
    WS_REQUEST_OPTIONS = 512,
    WS_REQUEST_LOCK = 1024,
    WS_REQUEST_UNLOCK = 2048,
    WS_REQUEST_PROPPATCH = 4096,
};

// Cancel reasons: the parameter of a cancelling WSM_SEND_META_DATA.
enum wsr_cancel_type_t : uint32 {
    WSP_CANCEL_NOT_FOUND = 16,
    WSP_CANCEL_BAD_REQUEST = 17,
    WSP_CANCEL_UNAVAILABLE = 18,
    WSP_CANCEL_MISSING_LENGTH = 19,
    WSP_CANCEL_STREAM = 20,
    WSP_CANCEL_ACCESS_DENIED = 21,
    WSP_CANCEL_INTERNAL_ERROR = 22,
};

// Close reasons of a plugin connection.
enum wsp_close_reason_t : uint32 {
    WSP_NORMAL_CLOSE = 0,
    WSP_REGISTER_PATH_INVALID = 1,
    WSP_WEBSOCKET_PATH_INVALID = 2,
    WSP_WEBSOCKET_PATH_ALREADY_LISTENING = 3,
    WSP_PATH_ALREADY_REGISTERD = 4,
    WSP_ADDRESS_INVALID = 5,
    WSP_CONNECTION_ERROR = 6,
};

// Path types of a registration.
enum wsp_path_type_t : uint32 {
    WSP_PATH_TYPE_HTTP = 0,
    WSP_PATH_TYPE_WEBSOCKET = 1,
    WSP_PATH_TYPE_PASSTHROUGH = 2,
};

// Resource types, the first u16 of DDT_TRANSFER_INFO.
enum wsr_type_t : uint16 {
    WSP_INT_UNDEFINED = 0,
    WSP_INT_REDIRECT = 1,
    WSP_INT_UNCHANGED = 2,
    WSP_RESPONSE_NO_TYPE = 256,
    WSP_RESPONSE_BINARY,
    WSP_RESPONSE_JAVA,
    WSP_RESPONSE_WAV,
    WSP_RESPONSE_OGG,
    WSP_RESPONSE_MP3,
    WSP_RESPONSE_GIF,
    WSP_RESPONSE_PNG,
    WSP_RESPONSE_BMP,
    WSP_RESPONSE_ICON,
    WSP_RESPONSE_TTF,
    WSP_RESPONSE_EOT,
    WSP_RESPONSE_PDF,
    WSP_RESPONSE_TEXT,
    WSP_RESPONSE_XML,
    WSP_RESPONSE_CSS,
    WSP_RESPONSE_JAVASCRIPT,
    WSP_RESPONSE_JSON,
    WSP_RESPONSE_HTML,
    WSP_RESPONSE_SVG,
    WSP_RESPONSE_WOFF,
    WSP_RESPONSE_G711,
    WSP_RESPONSE_G722,
    WSP_RESPONSE_G729,
    WSP_RESPONSE_JPEG,
    WSP_RESPONSE_MP4,
    WSP_RESPONSE_WEBM,
    WSP_RESPONSE_PEM,
    WSP_RESPONSE_MOBILECONFIG,
    WSP_RESPONSE_CACHE_MANIFEST,
    WSP_RESPONSE_OPUS,
    WSP_RESPONSE_CSV,
    WSP_RESPONSE_APPLICATION_XML,
    WSP_RESPONSE_MJS,
    WSP_RESPONSE_WASM,
    WSP_RESPONSE_TFLITE,  // 291
};

// A WebDAV result travels as this resource type, with its code in the
// transfer flags.
constexpr uint16 WSP_RESPONSE_WEBDAV_RESULT = 256;

// Transfer flags, the second u16 of DDT_TRANSFER_INFO.
constexpr uint16 WSP_FLAG_NONE = 0;
constexpr uint16 WSP_FLAG_ENCODING_GZIP = 0x1;   // the body is gzip data
constexpr uint16 WSP_FLAG_SEND_RANGE = 0x2;      // the body is the one range the plugin set

// Connection flags (DDT_CONNECTION_FLAGS).
constexpr uint32 WSP_CONNECTION_TLS = 0x01;
constexpr uint32 WSP_CONNECTION_TLS_UPGRADE_REQUIRED = 0x02;
constexpr uint32 WSP_CONNECTION_KEEP_ALIVE = 0x04;
constexpr uint32 WSP_CONNECTION_LOOPBACK = 0x08;
constexpr uint32 WSP_CONNECTION_LOGGED_IN = 0x10;
constexpr uint32 WSP_CONNECTION_IF_NONE_MATCH = 0x20;

// Names for log lines. The message and websocket names share one table
// (websocket sub-types first); a number outside a range is
// "<ERROR: type unkown>".
const char* ws_message_type_name(uint32 type);
const char* ws_websocket_type_name(uint32 subType);
const char* ws_request_type_name(uint32 type);
const char* wsr_cancel_type_name(uint32 reason);
const char* wsp_close_reason_name(uint32 reason);
const char* wsp_path_type_name(uint32 type);
const char* wsr_type_name(uint32 type);
// "WSP_FLAG_NONE", "WSP_FLAG_ENCODING_GZIP", "WSP_FLAG_SEND_RANGE" or both
// joined by " | ".
const char* wsp_transfer_flags_name(uint32 flags);

// Whether the data of a message of this type and parameter is one encoded
// ExtendedHeader.
bool ws_message_carries_header(uint32 type, uint32 parameter);

// The messages that hand one client request to a plugin, and the request
// type each stands for (0 for WSM_WEBSOCKET_LISTEN_RESULT, a websocket).
// The one list of them: the server, the plugin and the message code ask it.
struct WSRequestMessage {
    uint16 message;
    uint32 request;
};
extern const WSRequestMessage ws_request_messages[];
extern const size_t ws_request_message_count;
// Whether the message hands a client request (a websocket included) over.
bool ws_is_request_message(uint32 type);
// The request type of a request message; 0 for any other message.
ws_request_type_t ws_request_type_of(uint32 type);

// One side's sender or receiver of messages on a plugin socket. Sending
// copies nothing: the 12 header bytes and the caller's data go to the socket
// as two sends, which the socket queues in call order. Receiving is the
// owner's loop: 12 bytes into GetHeaderBuffer(), then GetDataSize() bytes.
class WebserverMessage {
public:
    WebserverMessage(ISocket* socket, IInstanceLog* log);
    virtual ~WebserverMessage();
    WebserverMessage(const WebserverMessage&) = delete;
    WebserverMessage& operator=(const WebserverMessage&) = delete;

    // Later sends send nothing.
    virtual void SetClosed();
    // A size above WS_MAX_DATA_SIZE is a programming error; callers split.
    virtual void Send(const char* sender, uint32 connectionId, uint16 type, uint32 parameter, const void* data,
                      size_t size);
    // WSM_WEBSOCKET_MESSAGE with parameter flags x 65536 + subType.
    virtual void WebsocketSend(uint32 connectionId, uint16 subType, uint16 flags, const void* data, size_t size);
    // Copies a received 12-byte header.
    virtual void SetHeader(const uint8* header);
    virtual void LogReceived(const char* prefix, const void* data, size_t size);
    virtual uint8* GetHeaderBuffer();
    virtual size_t GetHeaderSize();
    virtual uint32 GetConnectionId();
    virtual uint16 GetType();
    virtual uint16 GetWebsocketType();
    virtual uint16 GetWebsocketFlags();
    virtual uint32 GetParameter();
    virtual uint16 GetDataSize();

    bool IsClosed() const { return state == STATE_CLOSED; }

private:
    static constexpr uint32 STATE_OPEN = 0;
    static constexpr uint32 STATE_CLOSED = 3;

    void Hexdump(uint32 connectionId, bool sent, uint16 type, uint32 parameter, const void* data, size_t size);

    // The bytes of each connection's data messages, one stream each way, as
    // the log follows them (a coded body over several messages shows by
    // its length only); a connection's streams go with its shutdown.
    std::map<uint64, LogStream> logStreams;
    IInstanceLog* log;
    ISocket* socket;
    uint8* header;
    bool websocketSend;
    uint32 state;
};
