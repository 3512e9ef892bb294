#include "webserver/plugin/webserver_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "network/http_parser.h"
#include "network/socket.h"
#include "runtime/debug.h"
#include "tests/runtime/loop_helpers.h"
#include "webserver/plugin/extended_header.h"

namespace {

typedef std::vector<uint8> Bytes;

class TestLog : public IInstanceLog {
public:
    const char* GetLogName() override { return "test"; }
    const char* GetLogDomain() override { return ""; }
};

// Records what is sent; one entry per ISocket::Send.
class RecordingSocket : public ISocket {
public:
    std::vector<Bytes> sends;
    std::string remote = "::ffff:127.0.0.1";
    uint16_t remotePort = 4711;

    Bytes All() const
    {
        Bytes all;
        for (const Bytes& s : sends) all.insert(all.end(), s.begin(), s.end());
        return all;
    }
    void Send(const void* data, size_t length) override
    {
        const uint8* p = static_cast<const uint8*>(data);
        sends.emplace_back(p, p + length);
    }
    void GetRemoteAddress(char* buffer, size_t size, uint16_t* port) override
    {
        snprintf(buffer, size, "%s", remote.c_str());
        *port = remotePort;
    }
    void Connect(const char*, const char*) override {}
    void Bind(const char*, uint16_t) override {}
    void Listen() override {}
    void Accept(USocket*) override {}
    void Shutdown() override {}
    void Recv(void*, size_t, bool) override {}
    void SetUser(USocket*, bool*, char**, char**) override {}
};

Bytes Encoded(ExtendedHeader& h)
{
    const uint8* e = h.Encode(1);
    return e ? Bytes(e, e + h.GetEncodedSize()) : Bytes();
}

std::string Str(const char* text, size_t length) { return text ? std::string(text, length) : "<absent>"; }

std::string Str(const char* text) { return text ? std::string(text) : "<absent>"; }

// The item types of an encoded header, in the order written.
std::vector<int> ItemOrder(const Bytes& e)
{
    std::vector<int> types;
    size_t at = 4;
    while (at + 3 <= e.size()) {
        types.push_back(e[at]);
        at += 3 + ((e[at + 1] << 8) | e[at + 2]);
    }
    EXPECT_EQ(at, e.size());
    return types;
}

TEST(WebserverMessage, FrameLayout)
{
    RecordingSocket socket;
    TestLog log;
    WebserverMessage tx(&socket, &log);

    tx.Send("Test", 0x01020304, WSM_SEND, 0xA0B0C0D0, nullptr, 0);
    ASSERT_EQ(socket.sends.size(), 1u);
    EXPECT_EQ(socket.All(), Bytes({0x01, 0x02, 0x03, 0x04, 0x00, 0x09, 0xA0, 0xB0, 0xC0, 0xD0, 0x00, 0x00}));

    // Header and data go out as two sends, the data not copied into one.
    socket.sends.clear();
    Bytes data(WS_MAX_DATA_SIZE, 0x5a);
    tx.Send("Test", 7, WSM_RECV_RESULT, 0, data.data(), data.size());
    ASSERT_EQ(socket.sends.size(), 2u);
    EXPECT_EQ(socket.All().size(), 65547u);
    EXPECT_EQ(Bytes(socket.sends[0].begin() + 10, socket.sends[0].end()), Bytes({0xff, 0xff}));

    // A received header reads back field by field.
    WebserverMessage rx(&socket, &log);
    ASSERT_EQ(rx.GetHeaderSize(), 12u);
    memcpy(rx.GetHeaderBuffer(), socket.sends[0].data(), 12);
    EXPECT_EQ(rx.GetConnectionId(), 7u);
    EXPECT_EQ(rx.GetType(), WSM_RECV_RESULT);
    EXPECT_EQ(rx.GetParameter(), 0u);
    EXPECT_EQ(rx.GetDataSize(), 0xffff);

    // Websocket sub-types and flags share the parameter.
    struct Case {
        uint16 subType;
        uint16 flags;
        uint32 parameter;
    } cases[] = {
        {WS_WEBSOCKET_SEND, WS_WEBSOCKET_FLAG_TEXT, 0x80000003},
        {WS_WEBSOCKET_SEND, WS_WEBSOCKET_FLAG_TEXT | WS_WEBSOCKET_FLAG_FRAGMENTED, 0xC0000003},
        {WS_WEBSOCKET_RECV, 4096, 0x10000005},
        {WS_WEBSOCKET_CONNECT_ACCEPT, 0, 0},
    };
    for (const Case& c : cases) {
        socket.sends.clear();
        tx.WebsocketSend(9, c.subType, c.flags, nullptr, 0);
        rx.SetHeader(socket.All().data());
        EXPECT_EQ(rx.GetType(), WSM_WEBSOCKET_MESSAGE);
        EXPECT_EQ(rx.GetParameter(), c.parameter);
        EXPECT_EQ(rx.GetWebsocketType(), c.subType);
        EXPECT_EQ(rx.GetWebsocketFlags(), c.flags);
    }

    // A closed sender sends nothing.
    socket.sends.clear();
    tx.SetClosed();
    tx.Send("Test", 1, WSM_SEND, 0, data.data(), 10);
    tx.WebsocketSend(1, WS_WEBSOCKET_SEND, 0, data.data(), 10);
    EXPECT_TRUE(socket.sends.empty());
}

// The one list of request messages: each stands for the request type of
// its own name, carries a header, and no other message is taken for one.
TEST(WebserverMessage, RequestMessagesAndTheirRequestTypes)
{
    size_t requests = 0;
    for (uint32 type = 0; type < 64; type++) {
        std::string name = ws_message_type_name(type);
        bool isRequest = ws_is_request_message(type);
        bool named = name.size() > 12 && name.compare(name.size() - 8, 8, "_REQUEST") == 0 &&
                     name != "WSM_REQUEST_USER_PASSWORD";
        EXPECT_EQ(isRequest, named || type == WSM_WEBSOCKET_LISTEN_RESULT) << name;
        if (!isRequest) {
            EXPECT_EQ(ws_request_type_of(type), 0u) << name;
            continue;
        }
        requests++;
        EXPECT_TRUE(ws_message_carries_header(type, 0)) << name;
        if (type == WSM_WEBSOCKET_LISTEN_RESULT) {
            EXPECT_EQ(ws_request_type_of(type), 0u);
            continue;
        }
        // "WSM_PROPFIND_REQUEST" stands for "WS_REQUEST_PROPFIND".
        std::string method = name.substr(4, name.size() - 12);
        EXPECT_EQ(std::string(ws_request_type_name(ws_request_type_of(type))), "WS_REQUEST_" + method) << name;
    }
    EXPECT_EQ(requests, ws_request_message_count);
}

TEST(WebserverMessage, Names)
{
    EXPECT_STREQ(ws_message_type_name(WSM_NONE), "WSM_NONE");
    EXPECT_STREQ(ws_message_type_name(WSM_WEBSOCKET_MESSAGE), "WSM_WEBSOCKET_MESSAGE");
    EXPECT_STREQ(ws_message_type_name(WSM_SET_PLUGINS_WEB_ROOT_RESULT), "WSM_SET_PLUGINS_WEB_ROOT_RESULT");
    EXPECT_STREQ(ws_message_type_name(35), "<ERROR: type unkown>");
    EXPECT_STREQ(ws_websocket_type_name(WS_WEBSOCKET_CONNECT_ACCEPT), "WS_WEBSOCKET_CONNECT_ACCEPT");
    EXPECT_STREQ(ws_websocket_type_name(WS_WEBSOCKET_CLOSE_COMPLETE), "WS_WEBSOCKET_CLOSE_COMPLETE");
    EXPECT_STREQ(ws_websocket_type_name(9), "<ERROR: type unkown>");
    EXPECT_STREQ(ws_request_type_name(WS_REQUEST_PROPPATCH), "WS_REQUEST_PROPPATCH");
    EXPECT_STREQ(ws_request_type_name(3), "<unkown ws_request_type_t>");
    EXPECT_STREQ(wsr_cancel_type_name(WSP_CANCEL_NOT_FOUND), "WSP_CANCEL_NOT_FOUND");
    EXPECT_STREQ(wsr_cancel_type_name(WSP_CANCEL_INTERNAL_ERROR), "WSP_CANCEL_INTERNAL_ERROR");
    EXPECT_STREQ(wsr_cancel_type_name(0), "<unkown wsr_cancel_type_t>");
    EXPECT_STREQ(wsr_cancel_type_name(23), "<unkown wsr_cancel_type_t>");
    EXPECT_STREQ(wsp_close_reason_name(WSP_CONNECTION_ERROR), "WSP_CONNECTION_ERROR");
    EXPECT_STREQ(wsp_close_reason_name(7), "<Unkown wsp_close_reason_t>");
    EXPECT_STREQ(wsp_path_type_name(WSP_PATH_TYPE_PASSTHROUGH), "WSP_PATH_TYPE_PASSTHROUGH");
    EXPECT_STREQ(wsp_path_type_name(3), "<unkown type>");
    EXPECT_STREQ(wsr_type_name(WSP_RESPONSE_HTML), "WSP_RESPONSE_HTML");
    EXPECT_EQ(WSP_RESPONSE_HTML, 274);
    EXPECT_EQ(WSP_RESPONSE_TFLITE, 291);
    EXPECT_STREQ(wsr_type_name(WSP_RESPONSE_TFLITE), "WSP_RESPONSE_TFLITE");
    EXPECT_STREQ(wsr_type_name(WSP_INT_UNCHANGED), "WSP_INT_UNCHANGED (internal)");
    EXPECT_STREQ(wsr_type_name(3), "<unkown wsr_type_t>");
    EXPECT_STREQ(wsr_type_name(292), "<unkown wsr_type_t>");
    EXPECT_STREQ(wsp_transfer_flags_name(3), "WSP_FLAG_ENCODING_GZIP | WSP_FLAG_SEND_RANGE");
    EXPECT_STREQ(wsp_transfer_flags_name(0), "WSP_FLAG_NONE");
}

TEST(ExtendedHeader, ByteVectors)
{
    ExtendedHeader empty;
    EXPECT_EQ(empty.Encode(1), nullptr);
    EXPECT_EQ(empty.GetEncodedSize(), 0u);

    ExtendedHeader path;
    path.SetRequestPath("abc", 3);
    EXPECT_EQ(Encoded(path), Bytes({0, 0, 0, 7, 0, 0, 4, 'a', 'b', 'c', 0}));

    // The caller's buffer is used when it has room.
    uint8 stack[11];
    EXPECT_EQ(path.Encode(1, stack, sizeof stack), stack);
    uint8 small[10];
    EXPECT_NE(path.Encode(1, small, sizeof small), small);

    struct Case {
        uint16 version;
        uint64 length;
        Bytes expect;
    } cases[] = {
        {0, 1000, {0, 0, 0, 11, 11, 0, 8, 0x01, 0x12, 0, 1, 0, 0, 0x03, 0xe8}},
        {0, DDT_LENGTH_NOT_ANNOUNCED, {0, 0, 0, 11, 11, 0, 8, 0x01, 0x12, 0, 1, 0xff, 0xff, 0xff, 0xff}},
        // From version 1 on the length moves into DDT_DATA_SIZE or the chunk mark.
        {1, 1000, {0, 0, 0, 18, 17, 0, 8, 0, 0, 0, 0, 0, 0, 0x03, 0xe8, 11, 0, 4, 0x01, 0x12, 0, 1}},
        {2, DDT_LENGTH_NOT_ANNOUNCED, {0, 0, 0, 10, 18, 0, 0, 11, 0, 4, 0x01, 0x12, 0, 1}},
        {2, 0, {0, 0, 0, 7, 11, 0, 4, 0x01, 0x12, 0, 1}},
    };
    for (const Case& c : cases) {
        ExtendedHeader h(nullptr, c.version);
        h.SetTransferInfo(WSP_RESPONSE_HTML, WSP_FLAG_ENCODING_GZIP, c.length);
        Bytes e = Encoded(h);
        EXPECT_EQ(e, c.expect) << "version " << c.version << " length " << c.length;

        ExtendedHeader d(nullptr, c.version);
        ASSERT_TRUE(d.Decode(1, e.data(), e.size()));
        EXPECT_EQ(d.GetResourceType(), WSP_RESPONSE_HTML);
        EXPECT_EQ(d.GetTransferFlags(), WSP_FLAG_ENCODING_GZIP);
        EXPECT_EQ(d.IsChunkEncodedTransfer(), c.length == DDT_LENGTH_NOT_ANNOUNCED);
        EXPECT_EQ(d.GetTransferLength(), c.length == DDT_LENGTH_NOT_ANNOUNCED ? 0 : c.length);
    }
}

// Every item set, for one protocol version.
struct AllItems {
    HTTPLib::HTTPRange r1{1, 0, 99};
    HTTPLib::HTTPRange r2{2, 5000000000ULL, 0};
    const char fields[16] = "Host\0pbx\0X-A\0b\0";
    AllItems() { r1.next = &r2; }

    void Set(ExtendedHeader& h)
    {
        h.SetRequestPath("/file.js", 8);
        h.SetRegisteredPathForRequest("/app", 4);
        h.SetETag("0123456789abcdef0123456789abcdef");
        h.SetHeaderFields(fields, sizeof fields);
        h.SetPathToRegister("/root/app");
        h.SetAuthInfos("user", "pass word");
        h.SetHost("pbx.test", 8);
        h.SetConnectionFlags(WSP_CONNECTION_TLS | WSP_CONNECTION_IF_NONE_MATCH);
        h.SetWebsocketCloseReason(0);
        h.SetCertificateHeader("host.test", "secret", 1234);
        h.SetRedirectPath("/new");
        h.SetDynamicAuthentication(true);
        h.SetStatusCode(207);
        h.SetStatusDescription("Multi-Status");
        h.SetRemoteAddress("2001:db8::1", 50000);
        h.SetTransferInfo(WSP_RESPONSE_JSON, WSP_FLAG_SEND_RANGE, 77);
        h.SetRequestRange(&r1, 2);
    }
};

TEST(ExtendedHeader, EveryItemRoundTripInFixedOrder)
{
    for (uint16 version : {0, 1, 2}) {
        SCOPED_TRACE(version);
        AllItems items;
        ExtendedHeader h(nullptr, version);
        items.Set(h);
        Bytes e = Encoded(h);
        ASSERT_EQ(e.size(), h.GetLength() + 4);

        std::vector<int> order = ItemOrder(e);
        std::vector<int> expect = {0, 1, 2, 5, 7, 8, 9, 6, 4, 10, 12, 13, 14, 15, 16, 17, 19, 20, 21, 22, 11, 3};
        if (version == 0) expect.erase(std::find(expect.begin(), expect.end(), 17));
        EXPECT_EQ(order, expect);

        ExtendedHeader d(nullptr, version);
        ASSERT_TRUE(d.Decode(5, e.data(), e.size()));
        size_t n;
        const char* path = d.GetRequestPath(&n);
        EXPECT_EQ(Str(path, n), "/file.js");
        EXPECT_EQ(Str(d.GetRegisteredPathForRequest()), "/app");
        EXPECT_EQ(Str(d.GetETag()), "0123456789abcdef0123456789abcdef");
        EXPECT_EQ(Str(d.GetPathToRegister()), "/root/app");
        EXPECT_EQ(Str(d.GetAuthUser()), "user");
        EXPECT_EQ(Str(d.GetAuthPassword()), "pass word");
        EXPECT_EQ(Str(d.GetHost()), "pbx.test");
        EXPECT_EQ(Str(d.GetCertificateHost()), "host.test");
        EXPECT_EQ(Str(d.GetCertificatePassword()), "secret");
        EXPECT_EQ(Str(d.GetRedirectPath()), "/new");
        EXPECT_EQ(Str(d.GetStatusDescription()), "Multi-Status");
        EXPECT_EQ(Str(d.GetRemoteAddress()), "2001:db8::1");
        const char* f = d.GetHeaderFields(&n);
        EXPECT_EQ(Str(f, n), std::string(items.fields, sizeof items.fields));
        EXPECT_EQ(d.GetConnectionFlags(), WSP_CONNECTION_TLS | WSP_CONNECTION_IF_NONE_MATCH);
        EXPECT_TRUE(d.Has(DDT_WEBSOCKET_CLOSE_REASON));
        EXPECT_EQ(d.GetWebsocketCloseReason(), 0u);
        EXPECT_EQ(d.GetCertificateSize(), 1234u);
        EXPECT_TRUE(d.IsDynamicAuthentication());
        EXPECT_EQ(d.GetStatusCode(), 207u);
        EXPECT_EQ(d.GetRemotePort(), 50000u);
        EXPECT_EQ(d.GetResourceType(), WSP_RESPONSE_JSON);
        EXPECT_EQ(d.GetTransferFlags(), WSP_FLAG_SEND_RANGE);
        EXPECT_EQ(d.GetTransferLength(), 77u);
        EXPECT_FALSE(d.IsChunkEncodedTransfer());
        ASSERT_EQ(d.GetRangeCount(), 2u);
        EXPECT_EQ(d.GetRangeEntrySize(), version == 0 ? 9u : 17u);
        uint8 kind;
        uint64 first, last;
        ASSERT_TRUE(d.GetRange(0, &kind, &first, &last));
        EXPECT_EQ(kind, 1);
        EXPECT_EQ(first, 0u);
        EXPECT_EQ(last, 99u);
        ASSERT_TRUE(d.GetRange(1, &kind, &first, &last));
        EXPECT_EQ(kind, 2);
        // 32-bit positions in version 0.
        EXPECT_EQ(first, version == 0 ? (5000000000ULL & 0xffffffff) : 5000000000ULL);
        EXPECT_FALSE(d.GetRange(2, &kind, &first, &last));
    }
}

TEST(ExtendedHeader, FromParserAndSocket)
{
    HTTPLib::HTTPParser parser;
    const char request[] = "GET /x HTTP/1.1\r\nHost: pbx\r\nRange: bytes=0-9,20-\r\n\r\n";
    parser.ParseData(request, sizeof request - 1);
    ASSERT_EQ(parser.parseResult, HTTPLib::HTTP_PARSE_COMPLETE);

    RecordingSocket socket;
    ExtendedHeader h(nullptr, 2);
    h.SetHeaderFields(&parser);
    h.SetRequestRange(parser.ranges, parser.rangeCount);
    h.SetRemoteAddress(&socket);
    Bytes e = Encoded(h);

    ExtendedHeader d(nullptr, 2);
    ASSERT_TRUE(d.Decode(1, e.data(), e.size()));
    size_t n;
    const char* f = d.GetHeaderFields(&n);
    ASSERT_NE(f, nullptr);
    std::string block(f, n);
    EXPECT_NE(block.find(std::string("Host\0pbx\0", 9)), std::string::npos);
    EXPECT_EQ(d.GetRangeCount(), 2u);
    EXPECT_EQ(Str(d.GetRemoteAddress()), "::ffff:127.0.0.1");
    EXPECT_EQ(d.GetRemotePort(), 4711u);
}

TEST(ExtendedHeader, DecodeRefusesMalformedData)
{
    struct Case {
        const char* name;
        uint16 version;
        Bytes data;
    } cases[] = {
        {"one byte", 2, {0}},
        {"three bytes", 2, {0, 0, 0}},
        {"length past the buffer", 2, {0, 0, 0, 8, 0, 0, 1, 0}},
        {"length short of the buffer", 2, {0, 0, 0, 3, 16, 0, 0, 0}},
        {"item head cut", 2, {0, 0, 0, 2, 16, 0}},
        {"item data past the length", 2, {0, 0, 0, 5, 0, 0, 3, 'a', 0}},
        {"text of length 0", 2, {0, 0, 0, 3, 0, 0, 0}},
        {"header fields of length 0", 2, {0, 0, 0, 3, 5, 0, 0}},
        {"text without NUL", 2, {0, 0, 0, 5, 0, 0, 2, 'a', 'b'}},
        {"short u32", 2, {0, 0, 0, 6, 4, 0, 3, 0, 0, 1}},
        {"short u64", 2, {0, 0, 0, 7, 17, 0, 4, 0, 0, 0, 1}},
        {"short transfer info v0", 0, {0, 0, 0, 7, 11, 0, 4, 1, 2, 0, 0}},
        {"short transfer info v1", 1, {0, 0, 0, 5, 11, 0, 2, 1, 2}},
        {"range count past the item", 2, {0, 0, 0, 7 + 17, 3, 0, 4 + 17, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 0, 0, 9}},
        {"huge range count", 0, {0, 0, 0, 7, 3, 0, 4, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const Case& c : cases) {
        ExtendedHeader d(nullptr, c.version);
        EXPECT_FALSE(d.Decode(1, c.data.data(), c.data.size())) << c.name;
        // Nothing of a refused header is left to read.
        EXPECT_EQ(d.GetRequestPath(), nullptr) << c.name;
        EXPECT_EQ(d.GetRangeCount(), 0u) << c.name;
    }

    // A range item that holds exactly its entries is fine.
    Bytes ok = {0, 0, 0, 7 + 9, 3, 0, 4 + 9, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 2};
    ExtendedHeader d(nullptr, 0);
    EXPECT_TRUE(d.Decode(1, ok.data(), ok.size()));
    EXPECT_EQ(d.GetRangeCount(), 1u);
}

TEST(ExtendedHeader, DecodeSkipsUnknownItemsAndKeepsFirstLength)
{
    // Items of types 23 and 200 around a request path, then connection flags.
    Bytes e = {0, 0, 0, 22, 23, 0, 2, 1, 2, 0, 0, 4, 'a', 'b', 'c', 0, 200, 0, 0, 4, 0, 4, 0, 0, 0, 9};
    ExtendedHeader d(nullptr, 2);
    ASSERT_TRUE(d.Decode(1, e.data(), e.size()));
    EXPECT_EQ(Str(d.GetRequestPath()), "abc");
    EXPECT_EQ(d.GetConnectionFlags(), 9u);

    // A version-0 transfer length is not replaced by a DDT_DATA_SIZE behind it.
    Bytes v0 = {0, 0, 0, 22, 11, 0, 8, 1, 1, 0, 0, 0, 0, 0, 100, 17, 0, 8, 0, 0, 0, 0, 0, 0, 0, 200};
    ExtendedHeader t(nullptr, 0);
    ASSERT_TRUE(t.Decode(1, v0.data(), v0.size()));
    EXPECT_EQ(t.GetTransferLength(), 100u);
    EXPECT_EQ(t.GetDataSize(), 200u);
}

TEST(WebserverMessage, HexdumpsHideCredentials)
{
    ExtendedHeader h(nullptr, 2);
    const char fields[] = "Cookie\0session=abc\0Accept\0*/*\0Authorization\0Digest x\0";
    h.SetHeaderFields(fields, sizeof fields - 1);
    h.SetAuthInfos("admin", "TopSecret1");
    h.SetCertificateHeader("host", "KeyPass", 10);
    Bytes e = Encoded(h);
    ExtendedHeader::RedactSecrets(e.data(), e.size());
    std::string text(e.begin(), e.end());
    EXPECT_EQ(text.find("TopSecret1"), std::string::npos);
    EXPECT_EQ(text.find("KeyPass"), std::string::npos);
    EXPECT_EQ(text.find("session=abc"), std::string::npos);
    EXPECT_EQ(text.find("Digest x"), std::string::npos);
    EXPECT_NE(text.find(std::string("Accept\0*/*", 10)), std::string::npos);
    EXPECT_NE(text.find("admin"), std::string::npos);
    // Still a well-formed header of the same shape.
    ExtendedHeader d(nullptr, 2);
    EXPECT_TRUE(d.Decode(1, e.data(), e.size()));

    // Cut anywhere, redaction stays within the data.
    Bytes full = Encoded(h);
    for (size_t n = 0; n <= full.size(); n++) {
        Bytes part(full.begin(), full.begin() + n);
        ExtendedHeader::RedactSecrets(part.data(), part.size());
    }

    // Certificate bytes and the passwords of registrations never reach the log.
    RecordingSocket socket;
    TestLog log;
    log.logFlags = LOG_WEBSERVER_MESSAGE;
    WebserverMessage tx(&socket, &log);
    LogCapture capture;
    const char pem[] = "-----BEGIN PRIVATE KEY-----";
    tx.Send("Test", WSM_CID_CERTIFICATE, WSM_SET_CERTIFICATE, WSM_CERTIFICATE_DATA, pem, sizeof pem - 1);
    Bytes registration = Encoded(h);
    tx.Send("Test", WSM_CID_PLUGIN, WSM_REGISTER, 0, registration.data(), registration.size());
    std::string logged = capture.Text();
    EXPECT_EQ(logged.find("PRIVATE"), std::string::npos);
    EXPECT_EQ(logged.find("TopSec"), std::string::npos);
    EXPECT_NE(logged.find("Sending message WSM_REGISTER"), std::string::npos);
}

// One message of every type travels through the frame and, where it carries
// metadata, through an encoded header.
TEST(WebserverMessage, EveryTypeRoundTrip)
{
    RecordingSocket socket;
    TestLog log;
    log.logFlags = LOG_WEBSERVER_MESSAGE;
    WebserverMessage tx(&socket, &log);
    WebserverMessage rx(&socket, &log);

    for (uint32 type = 0; type < WSM_TYPE_COUNT; type++) {
        SCOPED_TRACE(ws_message_type_name(type));
        AllItems items;
        ExtendedHeader h(&log, 2);
        items.Set(h);
        const uint8* e = h.Encode(42);
        uint32 parameter = type * 0x01010101u;
        socket.sends.clear();
        tx.Send("Test", 0xFFFFFF00 - type, static_cast<uint16>(type), parameter, e, h.GetEncodedSize());

        Bytes wire = socket.All();
        ASSERT_GE(wire.size(), 12u);
        rx.SetHeader(wire.data());
        EXPECT_EQ(rx.GetConnectionId(), 0xFFFFFF00 - type);
        EXPECT_EQ(rx.GetType(), type);
        EXPECT_EQ(rx.GetParameter(), parameter);
        ASSERT_EQ(rx.GetDataSize(), wire.size() - 12);
        rx.LogReceived("Test", wire.data() + 12, wire.size() - 12);

        ExtendedHeader d(&log, 2);
        ASSERT_TRUE(d.Decode(rx.GetConnectionId(), wire.data() + 12, rx.GetDataSize()));
        EXPECT_EQ(Str(d.GetRequestPath()), "/file.js");
        EXPECT_EQ(d.GetStatusCode(), 207u);
    }
}

}  // namespace
