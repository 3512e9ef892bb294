// The request handlers' side of the plugin protocol, message by message. The
// real web server always agrees on the newest protocol version and never
// withholds a send result, so these cases use a scripted peer on the
// plugin socket: older protocol versions, the order of the closing messages,
// the pieces of a certificate, and a websocket that closes with sends or a
// receive outstanding.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <sys/un.h>

#include "tests/webserver/plugin_test_support.h"
#include "webserver/plugin/extended_header.h"
#include "webserver/plugin/webserver_plugin_internal.h"

using namespace plugintest;

namespace {

// One protocol message, decoded. On the wire it is a 12-byte header in network byte order (cid 4
// bytes, type 2, param 4, data length 2) followed by the data. The length is not kept, as
// data.size() gives it.
struct Msg {
    uint32 cid = 0;
    uint16 type = 0;
    uint32 param = 0;
    std::string data;
};

// The server end of one plugin connection, driven from the test's thread.
class Peer {
public:
    // The socket listens from here on, so the plugin may connect before the test's thread reaches
    // Accept(). The unlink comes before the bind because bind refuses a path that exists.
    explicit Peer(const std::string& path)
    {
        listenFd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The struct is zeroed and one byte is held back, so the path stays terminated even when
        // it is cut to fit.
        strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        unlink(path.c_str());
        bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(listenFd, 4);
    }
    ~Peer()
    {
        if (fd >= 0) close(fd);
        close(listenFd);
    }
    // Waits at most 10 s, so a plugin that never connects fails the test and does not hang it. It
    // can be called again after Drop() to take the plugin's next connection.
    bool Accept()
    {
        pollfd p{listenFd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return false;
        fd = accept(listenFd, nullptr, nullptr);
        return fd >= 0;
    }
    // Ends the connection but leaves the listening socket open, which lets the plugin reconnect.
    // Resetting fd keeps the destructor from closing the same number twice.
    void Drop()
    {
        close(fd);
        fd = -1;
    }
    // The time bounds each wait for more bytes, not the whole read. False also means end of stream
    // or an error, and bytes read up to then are lost to the caller.
    bool ReadExact(void* out, size_t n, int timeoutMs)
    {
        size_t got = 0;
        while (got < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) != 1) return false;
            ssize_t r = read(fd, static_cast<char*>(out) + got, n - got);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    // False when nothing arrives within the time.
    bool Read(Msg* m, int timeoutMs = 10000)
    {
        uint8 h[12];
        if (!ReadExact(h, 12, timeoutMs)) return false;
        // The bytes are widened before the shift: a byte of 0x80 or more moved up by 24 would not
        // fit a signed int.
        m->cid = (uint32(h[0]) << 24) | (uint32(h[1]) << 16) | (uint32(h[2]) << 8) | h[3];
        m->type = static_cast<uint16>((h[4] << 8) | h[5]);
        m->param = (uint32(h[6]) << 24) | (uint32(h[7]) << 16) | (uint32(h[8]) << 8) | h[9];
        // Two length bytes limit the data of one message to 65535 bytes. The bytes 1 and 44, for
        // example, mean 300.
        size_t n = static_cast<size_t>((h[10] << 8) | h[11]);
        m->data.assign(n, '\0');
        return n == 0 || ReadExact(&m->data[0], n, timeoutMs);
    }
    // The next message of that type, skipping others.
    Msg Expect(uint16 type)
    {
        // Skipped messages are gone, so a test that cares about the exact order calls Read()
        // itself. The 10 s run anew for each message read. After a failure the caller gets an
        // empty Msg and goes on.
        Msg m;
        while (Read(&m)) {
            if (m.type == type) return m;
        }
        ADD_FAILURE() << "no message of type " << ws_message_type_name(type);
        return Msg();
    }
    // Writes the bytes in pieces of the given sizes, over and over; each
    // piece is read by the plugin before the next one goes (a local socket
    // counts the bytes its peer has not read yet).
    void WriteInPieces(const std::string& bytes, const std::vector<size_t>& pieces)
    {
        size_t at = 0;
        for (size_t i = 0; at < bytes.size(); i++) {
            // The sizes are used in turn and start over at the end of the list; the last piece is
            // cut to what is left.
            size_t n = std::min(pieces[i % pieces.size()], bytes.size() - at);
            ASSERT_EQ(write(fd, bytes.data() + at, n), static_cast<ssize_t>(n));
            at += n;
            // Starting at 1 makes the loop ask the socket at least once. It sleeps 1 ms between
            // questions, up to 5000 times, so a plugin that stops reading delays a piece by some
            // seconds but cannot block the test.
            int unread = 1;
            for (int waited = 0; waited < 5000 && unread > 0; waited++) {
                if (ioctl(fd, SIOCOUTQ, &unread) != 0) break;
                if (unread > 0) usleep(1000);
            }
        }
    }
    // Header and data go out in two writes, so the plugin may see a header before its data. The
    // data must not exceed 65535 bytes, as only the low 16 bits of its size reach the header.
    void Write(uint32 cid, uint16 type, uint32 param, const std::string& data = std::string())
    {
        uint8 h[12] = {uint8(cid >> 24), uint8(cid >> 16), uint8(cid >> 8), uint8(cid), uint8(type >> 8), uint8(type),
                       uint8(param >> 24), uint8(param >> 16), uint8(param >> 8), uint8(param),
                       uint8(data.size() >> 8), uint8(data.size())};
        ASSERT_EQ(write(fd, h, 12), 12);
        if (!data.empty()) {
            ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        }
    }
    // Web root, version and one registration result per path.
    void Handshake(uint32 version, int registrations)
    {
        // The plugin speaks first, offering its newest version, 2, as the parameter. The version
        // in the answer is the one this connection then uses, which is how a test picks an older
        // protocol. A failed assertion here ends only this method, not the test that called it.
        ASSERT_TRUE(Accept());
        Msg m = Expect(WSM_SET_PLUGINS_WEB_ROOT);
        EXPECT_EQ(m.param, 2u);
        Write(WSM_CID_PLUGIN, WSM_SET_PLUGINS_WEB_ROOT_RESULT, version);
        for (int i = 0; i < registrations; i++) {
            // Takes the registrations as they come without looking at them. The count must match
            // the listen calls the test made: with too high a count, Read() waits out its 10 s for
            // a message that does not come.
            Read(&m);
            Write(WSM_CID_REGISTER_RESULT, WSM_REGISTER_RESULT, WSM_REGISTER_OK);
        }
    }
    int listenFd = -1;
    int fd = -1;
};

// The same layout as Peer::Write, but returned as bytes, so that several messages can be joined
// into one batch and cut at places that are not message boundaries.
std::string FrameBytes(uint32 cid, uint16 type, uint32 param, const std::string& data = std::string())
{
    uint8 h[12] = {uint8(cid >> 24), uint8(cid >> 16), uint8(cid >> 8), uint8(cid), uint8(type >> 8), uint8(type),
                   uint8(param >> 24), uint8(param >> 16), uint8(param >> 8), uint8(param),
                   uint8(data.size() >> 8), uint8(data.size())};
    return std::string(reinterpret_cast<char*>(h), 12) + data;
}

// Copies the encoded bytes with their length, since they may contain zeros. An encoding that fails
// gives an empty string.
std::string Encode(ExtendedHeader& h)
{
    const uint8* p = h.Encode(0);
    return p ? std::string(reinterpret_cast<const char*>(p), h.GetEncodedSize()) : std::string();
}

// Builds the data of a request message. `fields` is a run of names and values, each ended by a
// zero byte, so its length has to be passed along.
std::string RequestHeader(uint16 version, const char* resource, const char* registered, uint64 size = 0,
                          const char* fields = nullptr, size_t fieldsLength = 0)
{
    ExtendedHeader h(nullptr, version);
    h.SetRequestPath(resource, strlen(resource));
    h.SetRegisteredPathForRequest(registered, strlen(registered));
    if (fields) h.SetHeaderFields(fields, fieldsLength);
    // Version 0 has no data size in this header; there the body length travels as the message's
    // parameter, as VersionZeroBodyLengthAndRanges shows.
    if (version >= 1) h.SetDataSize(size);
    return Encode(h);
}

// Runs whatever the test put into `act` when a request is accepted.
class Scripted : public UWebserverPlugin,
                 public UWebserverGet,
                 public UWebserverPost,
                 public UWebserverMkCol,
                 public UWebserverPropfind,
                 public UWebsocket {
public:
    // The matching callback must be set before its request is written: calling an empty
    // std::function throws.
    std::function<void(IWebserverGet*)> onGet;
    std::function<void(IWebserverMkCol*)> onMkCol;
    std::function<void(IWebserverPropfind*)> onPropfind;
    std::function<void(IWebsocket*)> onWebsocket;
    // What happened, in order, as text. The callbacks append on the loop's thread, so tests
    // compare a copy taken through Events().
    std::vector<std::string> events;
    IWebserverPost* post = nullptr;
    const void* certificate = nullptr;
    // Counts final closes. It is raised after the plugin object is deleted, so whoever waits for
    // it knows the object is gone.
    int closed = 0;
    char buffer[100];

    void WebserverPluginHttpListenResult(IWebserverPlugin* p, ws_request_type_t type, const char*, const char*,
                                         uint64 size) override
    {
        // Recorded before the accept, so an HTTP request contributes this event first and the
        // expected counts in the tests include it.
        events.push_back("size " + std::to_string(size));
        // The class is a user of several request kinds at once; the cast chooses which of its
        // bases is handed over for this type.
        if (type == WS_REQUEST_GET) p->Accept(static_cast<UWebserverGet*>(this));
        if (type == WS_REQUEST_POST) p->Accept(static_cast<UWebserverPost*>(this));
        if (type == WS_REQUEST_MKCOL) p->Accept(static_cast<UWebserverMkCol*>(this));
        if (type == WS_REQUEST_PROPFIND) p->Accept(static_cast<UWebserverPropfind*>(this));
    }
    void WebserverPluginWebsocketListenResult(IWebserverPlugin* p, const char*, const char*, const char*) override
    {
        // Records nothing, so the event counts of a websocket start with its first send or receive
        // result.
        p->WebsocketAccept(this);
    }
    // Keeps the pointer itself, which lets a test tell which of several certificates was
    // confirmed.
    void WebserverPluginSendCertificateResult(IWebserverPlugin*, const void* c) override { certificate = c; }
    std::vector<std::string>* closeOrder = nullptr;
    const char* label = "default";
    wsp_close_reason_t reason = WSP_CONNECTION_ERROR;
    // Each user of the plugin gets this call, and `last` marks the final one. Only then may the
    // plugin be deleted: an earlier delete would take it away while other users are still to be
    // told.
    void WebserverPluginClose(IWebserverPlugin* p, wsp_close_reason_t why, bool last) override
    {
        if (closeOrder) closeOrder->push_back(std::string(label) + (last ? " last" : ""));
        reason = why;
        if (last) {
            delete p;
            closed++;
        }
    }
    void WebserverGetRequestAcceptComplete(IWebserverGet* r) override { onGet(r); }
    void WebserverGetSendResult(IWebserverGet*) override { events.push_back("get send result"); }
    // The handler belongs to its user once the close is complete, and is deleted here; the same
    // holds for the other request kinds and the websocket.
    void WebserverGetCloseComplete(IWebserverGet* r) override
    {
        events.push_back("get close complete");
        delete r;
    }
    void WebserverPostRequestAcceptComplete(IWebserverPost* r) override
    {
        post = r;
        // Asks for the first piece at once. The server sees this as WSM_RECV with the buffer size,
        // 100, as its parameter.
        r->Recv(buffer, sizeof(buffer));
    }
    void WebserverPostRecvResult(IWebserverPost* r, void* data, size_t len) override
    {
        // A null `data` means the bytes are in `buffer`. They carry no terminator, so `len` bounds
        // the string.
        events.push_back("post recv " + std::string(static_cast<char*>(data ? data : buffer), len));
        // A result of length 0 is the end of the body; asking again after it would leave a receive
        // that nothing answers.
        if (len) r->Recv(buffer, sizeof(buffer));
    }
    void* WebserverPostRecvBuffer(size_t) override { return buffer; }
    void WebserverPostRecvCanceled(IWebserverPost*, void* b) override
    {
        // The buffer handed back must be the one given to Recv(), since the user takes back its
        // ownership with this call. A different pointer gives another text and so fails the
        // comparison of events.
        events.push_back(b == buffer ? "post recv canceled" : "post recv canceled with another buffer");
    }
    void WebserverPostCloseComplete(IWebserverPost* r) override
    {
        events.push_back("post close complete");
        delete r;
    }
    void WebserverMkColRequestAcceptComplete(IWebserverMkCol* r) override { onMkCol(r); }
    void WebserverMkColCloseComplete(IWebserverMkCol* r) override { delete r; }
    void WebserverPropfindRequestAcceptComplete(IWebserverPropfind* r) override { onPropfind(r); }
    void WebserverPropfindRecvResult(IWebserverPropfind*, void*, size_t) override {}
    void* WebserverPropfindRecvBuffer(size_t) override { return buffer; }
    void WebserverPropfindCloseComplete(IWebserverPropfind* r) override { delete r; }
    void WebsocketAcceptComplete(IWebsocket* ws) override { onWebsocket(ws); }
    void WebsocketSendResult(IWebsocket*) override { events.push_back("ws send result"); }
    // When set, a new receive is asked for after each result, so one is outstanding whenever the
    // connection ends.
    bool recvAgain = false;
    void WebsocketRecvResult(IWebsocket* ws, void*, size_t len, bool text, bool fragment) override
    {
        events.push_back("ws recv " + std::to_string(len) + (text ? " text" : "") + (fragment ? " fragment" : ""));
        if (recvAgain) ws->Recv(buffer, sizeof(buffer));
    }
    void* WebsocketRecvBuffer(size_t) override { return buffer; }
    void WebsocketRecvCanceled(IWebsocket*, void* b) override
    {
        events.push_back(b == buffer ? "ws recv canceled" : "ws recv canceled other");
    }
    void WebsocketCloseComplete(IWebsocket* ws, uint32 reason) override
    {
        events.push_back("ws close complete " + std::to_string(reason));
        delete ws;
    }
};

}  // namespace

// The test's thread plays the server through `peer`, while the plugin and the callbacks of
// `service` run on the loop's thread. Start() creates the plugin and completes the handshake;
// after it, a test writes requests and reads what the plugin sends. loop->Run and loop->WaitFor
// carry state between the two threads.
class MessageHandler : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = MakeTempDir("handler");
        path = folder + "/peer.sock";
        peer.reset(new Peer(path));
        // One loop for the whole program: a loop is deleted on its own
        // thread only, which this helper never does.
        if (!sharedLoop) sharedLoop = new LoopThread;
        loop = sharedLoop;
        loop->Run([this] { provider = CreateClientUDSocketProvider(); });
        pluginProvider = CreateWebserverPluginProvider();
    }
    void TearDown() override
    {
        // A test that closed the plugin itself sets the pointer to null. Otherwise the close is
        // started on the loop and waited for, because it finishes later, and the socket provider
        // the plugin was created with must outlive it.
        if (plugin) {
            loop->Run([this] { plugin->Close(); });
            loop->WaitFor([this] { return service.closed > 0; });
        }
        loop->Run([this] { delete provider; });
        delete pluginProvider;
        peer.reset();
        Shell("rm -rf " + folder);
    }
    void Start(uint32 version, std::function<void(IWebserverPlugin*)> listen, int registrations)
    {
        loop->Run([&] {
            plugin = pluginProvider->CreateWebserverPlugin(loop->iomux, provider, &service, path.c_str(), "/dav", &log);
            // The listen calls run in the same loop call as the creation, so the registrations are
            // made before the loop can handle the connection. `service` is the default user for
            // those that name no user of their own.
            listen(plugin);
        });
        peer->Handshake(version, registrations);
        // The handshake only writes its answers. Waiting here makes sure the plugin has read the
        // version before the test relies on it.
        ASSERT_TRUE(loop->WaitFor([this] { return plugin->IsWebRootSet(); }));
    }
    std::vector<std::string> Events()
    {
        std::vector<std::string> e;
        loop->Run([&] { e = service.events; });
        return e;
    }

    std::string folder, path;
    std::unique_ptr<Peer> peer;
    // Shared by all tests of the fixture and created by the first one that runs.
    static LoopThread* sharedLoop;
    LoopThread* loop = nullptr;
    ISocketProvider* provider = nullptr;
    IWebserverPluginProvider* pluginProvider = nullptr;
    IWebserverPlugin* plugin = nullptr;
    Scripted service;
    TestLog log;
};

LoopThread* MessageHandler::sharedLoop = nullptr;

// Below version 2 an answer has no status code; it carries a WebDAV result in the flags of its
// transfer info. Statuses with a matching result are mapped (201, 204), while 404 and 418 become a
// bad gateway, so an error cannot arrive looking like a success. The plain numbers 257 and 262 pin
// the value on the wire.
TEST_F(MessageHandler, OldProtocolCarriesWebdavResultsNeverASuccessForAnError)
{
    struct Case {
        uint32 version;
        std::function<void(IWebserverMkCol*)> act;
        uint16 flags;        // the WebDAV result in DDT_TRANSFER_INFO
        uint64 dataSize;
        bool sendsData;
    } cases[] = {
        {1, [](IWebserverMkCol* r) { r->SetResultCode(WEBDAV_RESULT_CREATED, 0); r->Close(); }, 257, 0, false},
        {1, [](IWebserverMkCol* r) { r->SetStatusCode(404, nullptr); r->Close(); }, WEBDAV_RESULT_BAD_GATEWAY, 0, false},
        {1, [](IWebserverMkCol* r) { r->SetStatusCode(418, nullptr); r->Close(); }, WEBDAV_RESULT_BAD_GATEWAY, 0, false},
        {1, [](IWebserverMkCol* r) { r->SetStatusCode(204, nullptr); r->Close(); }, WEBDAV_RESULT_NO_CONTENT, 0, false},
        {1,
         [](IWebserverMkCol* r) {
             r->SetStatusCode(201, nullptr);
             r->SetTransferInfo(WSP_RESPONSE_TEXT, 10);
             r->Send("0123456789", 10);
             r->Close();
         },
         WEBDAV_RESULT_CREATED, 10, true},
        {0, [](IWebserverMkCol* r) { r->SetResultCode(WEBDAV_RESULT_CONFLICT, 0); r->Close(); }, 262, 0, false},
    };
    Start(1, [](IWebserverPlugin* p) { p->HttpListen(nullptr); }, 1);
    // Raised before each use, so the requests have the ids 11 to 16 and no late message of one
    // case can pass for another's.
    uint32 cid = 10;
    for (Case& c : cases) {
        // A new connection with the version of the case.
        uint16 agreed = 0;
        loop->Run([&] { agreed = plugin->GetServerProtocolVersion(); });
        // The version is fixed per connection, so another one needs a new handshake. Start()
        // agreed on 1, which serves the first five cases; the sixth wants 0 and forces the
        // reconnect.
        if (c.version != agreed) {
            peer->Drop();
            peer->Handshake(c.version, 1);
            ASSERT_TRUE(loop->WaitFor([&] { return plugin->IsWebRootSet(); }));
        }
        loop->Run([&] { service.onMkCol = c.act; });
        peer->Write(++cid, WSM_MKCOL_REQUEST, 0, RequestHeader(static_cast<uint16>(c.version), "/x", "/dav"));
        Msg meta = peer->Expect(WSM_SEND_META_DATA);
        EXPECT_EQ(meta.cid, cid);
        EXPECT_EQ(meta.param, 0u);
        // The layout depends on the version, so the decoder is given the one the answer was
        // encoded with.
        ExtendedHeader h(nullptr, static_cast<uint16>(c.version));
        ASSERT_TRUE(h.Decode(cid, meta.data.data(), meta.data.size()));
        EXPECT_EQ(h.GetResourceType(), WSP_RESPONSE_WEBDAV_RESULT) << cid;
        EXPECT_EQ(h.GetTransferFlags(), c.flags) << cid;
        EXPECT_EQ(h.GetTransferLength(), c.dataSize) << cid;
        EXPECT_FALSE(h.Has(DDT_STATUS_CODE));
        if (c.sendsData) {
            Msg data = peer->Expect(WSM_SEND);
            EXPECT_EQ(data.data, "0123456789");
            // The handler reports its end only after its sends are confirmed; without this result
            // the next Expect() would run into its timeout.
            peer->Write(cid, WSM_SEND_RESULT, 0);
        }
        EXPECT_EQ(peer->Expect(WSM_MESSAGE_HANDLER_CLOSED).cid, cid);
        // Completes the shutdown of this id, upon which the handler gets its close complete call
        // and is deleted.
        peer->Write(cid, WSM_SHUTDOWN_COMPLETE, 0);
    }
}

TEST_F(MessageHandler, NewProtocolWebdavResultIsItsStatusWithAnXmlBody)
{
    struct Case {
        uint32 result;
        uint32 status;
        const char* body;
    } cases[] = {
        {WEBDAV_RESULT_MULTIPLE_STATUS, 207, "<multistatus/>"},
        {WEBDAV_RESULT_CONFLICT, 409, ""},
        {WEBDAV_RESULT_CREATED, 201, ""},
    };
    Start(2, [](IWebserverPlugin* p) { p->HttpListen(nullptr); }, 1);
    uint32 cid = 20;
    for (const Case& c : cases) {
        // Capturing the case by reference is enough: the callback has run by the time the
        // handler's closed message is read, which is before the loop moves on.
        service.onPropfind = [&c](IWebserverPropfind* r) {
            size_t n = strlen(c.body);
            // The length is announced with the result and the body follows. For the 207 case that
            // is 14 bytes, and the same 14 must come back as the transfer length.
            r->SetResultCode(static_cast<ws_webdav_result_t>(c.result), n);
            if (n) r->Send(c.body, n);
            r->Close();
        };
        peer->Write(++cid, WSM_PROPFIND_REQUEST, 0, RequestHeader(2, "/x", "/dav"));
        Msg meta = peer->Expect(WSM_SEND_META_DATA);
        ExtendedHeader h(nullptr, 2);
        ASSERT_TRUE(h.Decode(cid, meta.data.data(), meta.data.size()));
        EXPECT_EQ(h.GetStatusCode(), c.status) << c.result;
        EXPECT_EQ(h.GetResourceType(), WSP_RESPONSE_APPLICATION_XML) << c.result;
        EXPECT_EQ(h.GetTransferLength(), strlen(c.body)) << c.result;
        // Without a body no WSM_SEND comes. Expecting one would skip past the closed message and
        // lose it.
        if (*c.body) {
            EXPECT_EQ(peer->Expect(WSM_SEND).data, c.body);
            peer->Write(cid, WSM_SEND_RESULT, 0);
        }
        EXPECT_EQ(peer->Expect(WSM_MESSAGE_HANDLER_CLOSED).cid, cid);
        peer->Write(cid, WSM_SHUTDOWN_COMPLETE, 0);
    }
}

TEST_F(MessageHandler, PropfindStatusWithoutBodyReachesTheServer)
{
    Start(2, [](IWebserverPlugin* p) { p->HttpListen(nullptr); }, 1);
    service.onPropfind = [](IWebserverPropfind* r) {
        r->SetStatusCode(404, nullptr);
        // Nothing was sent, so it is the close that has to bring out the status, together with the
        // standard text for 404.
        r->Close();
    };
    peer->Write(7, WSM_PROPFIND_REQUEST, 0, RequestHeader(2, "/gone", "/dav"));
    Msg meta = peer->Expect(WSM_SEND_META_DATA);
    ExtendedHeader h(nullptr, 2);
    ASSERT_TRUE(h.Decode(7, meta.data.data(), meta.data.size()));
    EXPECT_EQ(h.GetStatusCode(), 404u);
    EXPECT_STREQ(h.GetStatusDescription(), "Not Found");
    EXPECT_EQ(peer->Expect(WSM_MESSAGE_HANDLER_CLOSED).cid, 7u);
}

TEST_F(MessageHandler, CloseWaitsForEverySendResult)
{
    Start(2, [](IWebserverPlugin* p) { p->HttpListen(nullptr); }, 1);
    // All of this runs in one callback, before any send result can arrive, so two sends are
    // outstanding when Close() is called.
    service.onGet = [](IWebserverGet* r) {
        // A status without a standard text; the plugin describes it as "User defined".
        r->SetStatusCode(799, nullptr);
        r->Send("one", 3);
        r->AddResponseHeaderField("X-Late", "1");
        r->Send("two", 3);
        r->Close();
        r->Send("three", 5);                  // dropped: closing
        r->Cancel(WSP_CANCEL_NOT_FOUND);      // ignored: closing
    };
    // One name and one value. sizeof gives 10: two words of four letters, the zero between them,
    // and the literal's own terminator, which ends the value.
    const char fields[] = "Host\0here";
    peer->Write(5, WSM_GET_REQUEST, 0, RequestHeader(2, "/f", "/dav", 0, fields, sizeof(fields)));
    Msg m;
    // Read() and not Expect(), so that an additional or misplaced message shows.
    ASSERT_TRUE(peer->Read(&m));
    ASSERT_EQ(m.type, WSM_SEND_META_DATA);
    ExtendedHeader h(nullptr, 2);
    ASSERT_TRUE(h.Decode(5, m.data.data(), m.data.size()));
    EXPECT_EQ(h.GetStatusCode(), 799u);
    EXPECT_STREQ(h.GetStatusDescription(), "User defined");
    ASSERT_TRUE(peer->Read(&m));
    EXPECT_EQ(m.type, WSM_SEND);
    EXPECT_EQ(m.data, "one");
    // Fields added after the first send go out before the next one.
    ASSERT_TRUE(peer->Read(&m));
    EXPECT_EQ(m.type, WSM_SEND_META_DATA);
    ASSERT_TRUE(peer->Read(&m));
    EXPECT_EQ(m.data, "two");
    peer->Write(5, WSM_SEND_RESULT, 0);
    // One of two results is in, so the handler must stay quiet. The short wait of 300 ms is meant
    // to run out.
    EXPECT_FALSE(peer->Read(&m, 300)) << ws_message_type_name(m.type);
    peer->Write(5, WSM_SEND_RESULT, 0);
    ASSERT_TRUE(peer->Read(&m));
    EXPECT_EQ(m.type, WSM_MESSAGE_HANDLER_CLOSED);
    peer->Write(5, WSM_SHUTDOWN_COMPLETE, 0);
    ASSERT_TRUE(loop->WaitFor([&] { return service.events.size() == 4; }));
    // The dropped third send leaves no trace: there are two send results, not three.
    EXPECT_EQ(Events(), (std::vector<std::string>{"size 0", "get send result", "get send result", "get close complete"}));
}

TEST_F(MessageHandler, VersionZeroBodyLengthAndRanges)
{
    Start(0, [](IWebserverPlugin* p) { p->HttpListen(nullptr); }, 1);
    // Version 0: the length is the parameter, range entries are 9 bytes.
    peer->Write(3, WSM_POST_REQUEST, 5, RequestHeader(0, "/p", "/dav"));
    Msg recv = peer->Expect(WSM_RECV);
    EXPECT_EQ(recv.param, 100u);
    // These 5 bytes are the whole body, yet the user asks again after each non-empty result. That
    // second WSM_RECV is the receive left outstanding for the next step.
    peer->Write(3, WSM_RECV_RESULT, 0, "hello");
    peer->Expect(WSM_RECV);
    // The connection goes away while a receive is outstanding.
    peer->Write(3, WSM_SHUTDOWN_COMPLETE, 0);
    ASSERT_TRUE(loop->WaitFor([&] { return service.events.size() == 4; }));
    // The buffer must come back before the close is reported, since the handler is deleted in the
    // close callback.
    EXPECT_EQ(Events(), (std::vector<std::string>{"size 5", "post recv hello", "post recv canceled",
                                                  "post close complete"}));

    // Filled on the loop's thread and read here only after the cancel message has come, which is
    // sent once the ranges are collected.
    std::vector<uint64> got;
    service.onGet = [&](IWebserverGet* r) {
        for (uint32 i = 0; i < r->GetRangeCount(); i++) {
            IWebserverGetRange* range = r->GetRange(i);
            got.push_back(range->kind);
            got.push_back(range->first);
            got.push_back(range->last);
        }
        r->Cancel(WSP_CANCEL_BAD_REQUEST);
    };
    // The second range is made first because the first one links to it. A suffix range keeps its
    // length in `first`: 500 here, with `last` unused at 0.
    HTTPLib::HTTPRange second(HTTPLib::HTTP_RANGE_SUFFIX, 500, 0);
    HTTPLib::HTTPRange first(HTTPLib::HTTP_RANGE_FIRST_TO_LAST, 1, 70000);
    first.next = &second;
    ExtendedHeader h(nullptr, 0);
    h.SetRequestPath("/r", 2);
    h.SetRegisteredPathForRequest("/dav", 4);
    h.SetRequestRange(&first, 2);
    peer->Write(4, WSM_GET_REQUEST, 0, Encode(h));
    Msg cancel = peer->Expect(WSM_SEND_META_DATA);
    // A cancel is a meta data message with the reason as its parameter and no data; other answers
    // have parameter 0.
    EXPECT_EQ(cancel.param, static_cast<uint32>(WSP_CANCEL_BAD_REQUEST));
    EXPECT_TRUE(cancel.data.empty());
    // Kind, first and last of each range in turn. 70000 does not fit 16 bits, so a position cut
    // short in the small version 0 entries would show.
    EXPECT_EQ(got, (std::vector<uint64>{1, 1, 70000, 3, 500, 0}));
}

TEST_F(MessageHandler, CertificateGoesOutInConfirmedPieces)
{
    Start(2, [](IWebserverPlugin* p) { p->HttpListen(nullptr); }, 1);
    // More than two full messages can hold: 65535 + 65535 + 18930 = 150000.
    std::string first(150000, 'c');
    std::string second(10, 'd');
    Scripted other;
    // Both are handed over in one loop call, so the second is waiting before the server has seen a
    // piece of the first. It names no user, so its result goes to the default one.
    loop->Run([&] {
        plugin->SendCertificate("pw", first.data(), first.size(), "host.test", &other);
        plugin->SendCertificate("pw", second.data(), second.size(), "host.test", nullptr);
    });
    Msg start = peer->Expect(WSM_SET_CERTIFICATE);
    EXPECT_EQ(start.cid, WSM_CID_CERTIFICATE);
    EXPECT_EQ(start.param, WSM_CERTIFICATE_START);
    ExtendedHeader h(nullptr, 2);
    ASSERT_TRUE(h.Decode(start.cid, start.data.data(), start.data.size()));
    EXPECT_EQ(h.GetCertificateSize(), 150000u);
    EXPECT_STREQ(h.GetCertificateHost(), "host.test");
    std::vector<size_t> pieces;
    Msg m;
    // Each send result releases exactly one further message: the first confirms the start, the
    // others a piece each. The loop ends at the first message that is not a piece.
    for (;;) {
        peer->Write(WSM_CID_CERTIFICATE, WSM_SEND_RESULT, 0);
        ASSERT_TRUE(peer->Read(&m));
        if (m.param != WSM_CERTIFICATE_DATA) break;
        pieces.push_back(m.data.size());
    }
    EXPECT_EQ(pieces, (std::vector<size_t>{65535, 65535, 18930}));
    // The first certificate gets no end message: a newer one for the same host was waiting, so it
    // starts where the end would have been.
    EXPECT_EQ(m.param, WSM_CERTIFICATE_START);   // the second one follows at once
    peer->Write(WSM_CID_CERTIFICATE, WSM_SEND_RESULT, 0);
    ASSERT_TRUE(peer->Read(&m));
    EXPECT_EQ(m.data, second);
    peer->Write(WSM_CID_CERTIFICATE, WSM_SEND_RESULT, 0);
    ASSERT_TRUE(peer->Read(&m));
    EXPECT_EQ(m.param, WSM_CERTIFICATE_END);
    EXPECT_TRUE(m.data.empty());
    ASSERT_TRUE(loop->WaitFor([&] { return service.certificate != nullptr; }));
    // The result names the certificate by the pointer passed to SendCertificate. Only the one that
    // reached its end is reported; the replaced one brings its user no result.
    EXPECT_EQ(service.certificate, second.data());
    EXPECT_EQ(other.certificate, nullptr);
}

TEST_F(MessageHandler, WebsocketClosesAfterItsSendsAndReturnsAPendingBuffer)
{
    Start(2, [](IWebserverPlugin* p) { p->WebsocketListen("ws"); }, 1);
    // Everything is asked for in one callback, so the close meets two unconfirmed sends.
    service.onWebsocket = [this](IWebsocket* ws) {
        ws->Send("a", 1, true);
        ws->Send("bb", 2, false);
        ws->Close();
        ws->Recv(service.buffer, sizeof(service.buffer));   // after Close: nothing is sent
    };
    ExtendedHeader h(nullptr, 2);
    h.SetRequestPath("/", 1);
    // The path given to WebsocketListen joined to the plugin's web root, 7 characters long.
    h.SetRegisteredPathForRequest("/dav/ws", 7);
    h.SetHost("here", 4);
    peer->Write(9, WSM_WEBSOCKET_LISTEN_RESULT, 0, Encode(h));
    Msg m = peer->Expect(WSM_WEBSOCKET_MESSAGE);
    EXPECT_EQ(m.param, static_cast<uint32>(WS_WEBSOCKET_CONNECT_ACCEPT));
    peer->Write(9, WSM_WEBSOCKET_MESSAGE, WS_WEBSOCKET_CONNECT_COMPLETE);
    ASSERT_TRUE(peer->Read(&m));
    // The top bit marks a fragment that more will follow. The next message, the last of its kind,
    // has it clear.
    EXPECT_EQ(m.param, 0x80000000u | WS_WEBSOCKET_SEND);
    ASSERT_TRUE(peer->Read(&m));
    EXPECT_EQ(m.param, static_cast<uint32>(WS_WEBSOCKET_SEND));
    peer->Write(9, WSM_WEBSOCKET_MESSAGE, WS_WEBSOCKET_SEND_RESULT);
    // With one send unconfirmed the close message must not come yet.
    EXPECT_FALSE(peer->Read(&m, 300));
    peer->Write(9, WSM_WEBSOCKET_MESSAGE, WS_WEBSOCKET_SEND_RESULT);
    ASSERT_TRUE(peer->Read(&m));
    EXPECT_EQ(m.param, static_cast<uint32>(WS_WEBSOCKET_CLOSE));
    // The reason is two bytes, high byte first: 0 and 1 make the 1 in the expected event. The
    // length is given because the text starts with a zero byte.
    peer->Write(9, WSM_WEBSOCKET_MESSAGE, WS_WEBSOCKET_CLOSE_COMPLETE, std::string("\x00\x01", 2));
    ASSERT_TRUE(loop->WaitFor([&] { return service.events.size() == 3; }));
    EXPECT_EQ(Events(), (std::vector<std::string>{"ws send result", "ws send result", "ws close complete 1"}));

    // A receive outstanding when the plugin's connection ends comes back first.
    loop->Run([&] {
        service.events.clear();
        service.recvAgain = true;
        service.onWebsocket = [this](IWebsocket* ws) { ws->Recv(service.buffer, sizeof(service.buffer)); };
    });
    peer->Write(10, WSM_WEBSOCKET_LISTEN_RESULT, 0, Encode(h));
    // The accept message. It has to be taken off the socket so that the next Expect() finds the
    // receive.
    peer->Expect(WSM_WEBSOCKET_MESSAGE);
    peer->Write(10, WSM_WEBSOCKET_MESSAGE, WS_WEBSOCKET_CONNECT_COMPLETE);
    m = peer->Expect(WSM_WEBSOCKET_MESSAGE);
    // The upper 16 bits hold the room in the buffer and the lower ones the operation: 100 bytes
    // give 0x00640000 plus the receive code.
    EXPECT_EQ(m.param, (static_cast<uint32>(sizeof(service.buffer)) << 16) | WS_WEBSOCKET_RECV);
    // The two top bits say text and fragment, as the event shows. The user then asks for more, so
    // a receive is pending when the connection drops.
    peer->Write(10, WSM_WEBSOCKET_MESSAGE, 0xC0000000u | WS_WEBSOCKET_RECV_RESULT, "part");
    ASSERT_TRUE(loop->WaitFor([&] { return service.events.size() == 1; }));
    EXPECT_EQ(Events()[0], "ws recv 4 text fragment");
    peer->Drop();
    ASSERT_TRUE(loop->WaitFor([&] { return service.events.size() == 3; }));
    std::vector<std::string> e = Events();
    EXPECT_EQ(e[1], "ws recv canceled");
    // Compares just the 18 characters before the number: which reason is reported for a lost
    // connection is left open here.
    EXPECT_EQ(e[2].compare(0, 18, "ws close complete "), 0) << e[2];
    // The plugin reconnects and registers again.
    peer->Handshake(2, 1);
    EXPECT_TRUE(loop->WaitFor([&] { return plugin->IsWebRootSet(); }));
}

TEST_F(MessageHandler, CloseWhileWaitingToReconnectTellsEveryUserOnceThroughTheLoop)
{
    Scripted other;
    other.label = "other";
    std::vector<std::string> order;
    // Both users write to one list, so it shows the order between them. That list is a local,
    // which is one more reason to see the close finish inside this test.
    service.closeOrder = other.closeOrder = &order;
    Start(2,
          [&](IWebserverPlugin* p) {
              // One user listens on three paths, yet must be told of the close once; "d" belongs
              // to the default user.
              p->HttpListen("a", &other);
              p->HttpListen("b", &other);
              p->WebsocketListen("c", &other);
              p->HttpListen("d");
          },
          4);
    peer->Drop();
    ASSERT_TRUE(loop->WaitFor([&] { return !plugin->IsWebRootSet(); }));
    // A value the list cannot reach, so a loop call that never ran would not pass for "nobody
    // told".
    size_t toldInside = 99;
    loop->Run([&] {
        plugin->Close();
        // Taken right after Close() returns and still on the loop's thread. Zero means the users
        // are told later from the loop, so a caller is not called back in the middle of its own
        // call.
        toldInside = order.size();
    });
    EXPECT_EQ(toldInside, 0u);
    ASSERT_TRUE(loop->WaitFor([&] { return service.closed == 1; }));
    plugin = nullptr;   // the default user deleted it
    // The default user comes last because its call is the one in which the plugin is deleted.
    EXPECT_EQ(order, (std::vector<std::string>{"other", "default last"}));
    EXPECT_EQ(service.reason, WSP_NORMAL_CLOSE);
}

// The plugin reads whatever has arrived: many messages at once, or a message
// in pieces. Batches cut at every kind of boundary must reach the handlers
// whole and in order.
const std::vector<size_t> PIECES = {1, 3, 12, 11, 13, 100, 7000, 65547, 2, 70000};

TEST_F(MessageHandler, BatchesAndPiecesArriveAsWholeMessagesInOrder)
{
    Start(2, [](IWebserverPlugin* p) { p->HttpListen(nullptr); }, 1);
    service.onGet = [](IWebserverGet* r) {
        const char* name = r->GetResourceName();
        r->Send(name, strlen(name));
        r->Close();
    };
    const int count = 40;
    std::string batch;
    for (int i = 0; i < count; i++) {
        // Header fields of many sizes, one close to the largest message.
        size_t valueLength = i == 7 ? 65000 : (size_t)(i * 37) % 900;
        // The zero bytes are added one by one, since a string built from a literal stops at the
        // first zero. The value of request 7 has 65000 letters, which leaves room for names and
        // paths below the 65535 limit.
        std::string fields = std::string("X-Fill") + '\0' + std::string(valueLength, (char)('a' + i % 26)) + '\0';
        std::string name = "/r" + std::to_string(i);
        batch += FrameBytes(1000 + i, WSM_GET_REQUEST, 0,
                            RequestHeader(2, name.c_str(), "/dav", 0, fields.data(), fields.size()));
    }
    // Among the sizes, 12 is exactly a header, 11 and 13 miss it by one either way, and 65547 is a
    // header plus the largest data (12 + 65535). The sizes up to 100 cut inside headers, while the
    // big ones can span several messages.
    peer->WriteInPieces(batch, PIECES);
    // Each answer carries its own request's name; the send results and the
    // ends go back in batches cut the same way.
    std::string results, ends;
    for (int i = 0; i < count; i++) {
        // Skips the meta data in front of each answer. No closed message can be lost here, because
        // the handlers wait for send results that are held back until this loop is done.
        Msg m = peer->Expect(WSM_SEND);
        EXPECT_EQ(m.cid, 1000u + i);
        EXPECT_EQ(m.data, "/r" + std::to_string(i));
        results += FrameBytes(m.cid, WSM_SEND_RESULT, 0);
    }
    peer->WriteInPieces(results, PIECES);
    for (int i = 0; i < count; i++) {
        Msg m = peer->Expect(WSM_MESSAGE_HANDLER_CLOSED);
        EXPECT_EQ(m.cid, 1000u + i);
        ends += FrameBytes(m.cid, WSM_SHUTDOWN_COMPLETE, 0);
    }
    peer->WriteInPieces(ends, PIECES);
    // Three events per request (its size, one send result, the close), 120 in all.
    ASSERT_TRUE(loop->WaitFor([&] { return service.events.size() == 3 * count; }));
    std::vector<std::string> events = Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "get close complete"), count);
}

TEST_F(MessageHandler, BodyPiecesGoStraightIntoTheUsersBuffer)
{
    Start(2, [](IWebserverPlugin* p) { p->HttpListen(nullptr); }, 1);
    // The size 11 is that of "hello world", the two pieces together.
    peer->WriteInPieces(FrameBytes(9, WSM_POST_REQUEST, 0, RequestHeader(2, "/up", "/dav", 11)), PIECES);
    const char* pieces[] = {"hello ", "world", ""};
    for (const char* piece : pieces) {
        // One piece per receive the plugin asks for, itself cut up.
        EXPECT_EQ(peer->Expect(WSM_RECV).cid, 9u);
        // The message with "hello " has 12 + 6 = 18 bytes and goes out as 5, 1 and 12: two cuts
        // inside the header, then its rest together with the data. The empty message is a bare
        // header, cut as 5, 1 and 6.
        peer->WriteInPieces(FrameBytes(9, WSM_RECV_RESULT, 0, piece), {5, 1, 13});
    }
    ASSERT_TRUE(loop->WaitFor([&] { return service.events.size() == 4; }));
    // The last, empty result ends the body, and the user asks for nothing more.
    EXPECT_EQ(Events(), (std::vector<std::string>{"size 11", "post recv hello ", "post recv world", "post recv "}));
}
