/*
 * Frames JSON messages to and from the manager and turns received ones into calls on the user
 * object. Connecting sends the init message and opens a receive for a header; a header leads to a
 * receive for its body, and handling the body opens the next header. recvState and recvBuffer
 * carry that cycle, with one receive open at a time. Shutdown runs through TryClose, which moves
 * on by one step per call: the user closes first, then the close message goes out, then the
 * connection ends, and last the handler leaves the event loop.
 */
#include "webserver/plugin/app_service_socket.h"

#include <cstdlib>
#include <cstring>

#include "runtime/formatter.h"
#include "runtime/json_io.h"
#include "runtime/time_helpers.h"

const char* const APP_SERVICE_VERSION_ID = "ordalis-1.0";
const char* const APP_SERVICE_VERSION_BUILD = "1";
const char* const APP_SERVICE_VERSION_LABEL = "dev";

namespace {

constexpr size_t HEADER_SIZE = 4;
// A frame carries at most this many bytes of JSON.
constexpr size_t MAX_SENT_MESSAGE = 0xFFFF;
// Room for the fixed parts of a message; every text adds its escaped size.
constexpr size_t JSON_FIXED_ROOM = 512;
// Covers the keys, quotes and brackets of one list entry; the entry's texts are added on top.
constexpr size_t JSON_ITEM_ROOM = 64;
// The manager writes at most 65535 bytes a message. A length far beyond
// that is a broken stream; it ends the link instead of taking our memory.
constexpr size_t MAX_RECEIVED_MESSAGE = 1024 * 1024;
// Each "uri", "png" and "lang" of a status update is at most this long.
constexpr int CONTROL_TEXT_SIZE = 1024;

uint64 ReadUlong64Auto(const char* text)
{
    // Base 0 lets the prefix choose the radix: "31" and "0x1F" both give 31, while "010" gives 8.
    // Null, or text without digits, gives 0.
    return text ? strtoull(text, nullptr, 0) : 0;
}

// The most a text can take once escaped ("\u00XX" for a control byte).
size_t EscapedRoom(const char* text)
{
    return text ? 6 * strlen(text) : 0;
}

}  // namespace

AppServiceSocket::AppServiceSocket(IIoMux* iomux, ISocketProvider* tcpProvider, UAppServiceSocket* user)
    : iomux(iomux), provider(tcpProvider), socket(nullptr), user(user), connected(false), closed(false),
      shutdownRequested(false), registered(true), recvState(RECV_NONE), recvBuffer(nullptr), recvLength(0),
      appServiceId(nullptr)
{
    // Registered from the start, so the object takes part in shutdown even if Connect is never
    // called. The registered flag records this for TryClose and the destructor.
    iomux->RegisterShutdownHandler(this);
}

AppServiceSocket::~AppServiceSocket()
{
    // TryClose may already have unregistered the handler.
    if (registered) iomux->UnregisterShutdownHandler(this);
    free(recvBuffer);
    free(appServiceId);
}

void AppServiceSocket::Connect(const char* managerAddress, const char* id)
{
    ASSERT(!socket, "AppServiceSocket::Connect already connected");
    // A new Connect is possible once SocketShutdown has cleared the socket, so an id from an
    // earlier connection may still be held here.
    free(appServiceId);
    appServiceId = id ? strdup(id) : nullptr;
    socket = provider->CreateSocket(iomux, this, this, false, nullptr);
    socket->Connect(managerAddress, nullptr);
}

// ---------------------------------------------------------------- shutdown

void AppServiceSocket::Shutdown()
{
    // Must be set before TryClose: the user may answer AppServiceShutdown at once by calling
    // AppServiceShutdownComplete, which continues the handshake only if this flag is set.
    shutdownRequested = true;
    TryClose();
}

void AppServiceSocket::ShutdownTimeout()
{
    // The three digits mean: user still open, link connected, socket present. For example, "0 0 1"
    // is a closed user whose socket still exists although the link does not count as connected, as
    // when the manager's end of the connection is awaited.
    debug->printf("AppServiceSocket::ShutdownTimeout %s %s %s %d %d %d", appServiceId ? appServiceId : "",
                  GetLogName() ? GetLogName() : "", GetLogDomain() ? GetLogDomain() : "", closed ? 0 : 1,
                  connected ? 1 : 0, socket ? 1 : 0);
    if (!closed) user->AppServiceShutdownTimeout();
}

void AppServiceSocket::AppServiceShutdownComplete()
{
    // Recorded even when no shutdown was requested; a later Shutdown then skips the user and goes
    // straight on to the link.
    closed = true;
    if (shutdownRequested) TryClose();
}

void AppServiceSocket::TryClose()
{
    // As long as the user is open, each call asks it again, so AppServiceShutdown can arrive more
    // than once. The return matters too: the user may have completed inside the callback, and the
    // nested TryClose has then already done the next step.
    if (!closed) {
        user->AppServiceShutdown();
        return;
    }
    if (connected) {
        // Cleared first so that the close message goes out once and later status updates are
        // dropped. SendJson tests the socket and not this flag, so the close message itself still
        // passes.
        connected = false;
        SendCloseComplete();
        // The manager's close arrives as the end of its data, so keep a
        // receive open for it.
        if (socket && recvState == RECV_NONE) ReadHeader();
        return;
    }
    // The manager ends the connection after the close message; wait for it.
    if (socket) return;
    if (registered) {
        // Keeps the destructor and later calls from unregistering a second time.
        registered = false;
        iomux->UnregisterShutdownHandler(this);
    }
}

// ---------------------------------------------------------------- socket

void AppServiceSocket::SocketConnectComplete(ISocket*)
{
    connected = true;
    // The init message is written before the first receive is opened, so the manager is told the
    // id and the apps before a request of its own is handled.
    SendInitConnection();
    ReadHeader();
}

void AppServiceSocket::SocketShutdown(ISocket* s, uint32_t)
{
    // The socket made in Connect is deleted here. The null pointer is what tells TryClose that the
    // connection has ended, and a partly received message is dropped with its buffer.
    delete s;
    socket = nullptr;
    connected = false;
    recvState = RECV_NONE;
    free(recvBuffer);
    recvBuffer = nullptr;
    // Without its manager the service has no reason to run on; the loop then
    // asks us again and we leave once our user has closed.
    iomux->OnShutdown();
}

void AppServiceSocket::SocketSendResult(ISocket*) {}

void AppServiceSocket::SocketRecvCanceled(ISocket*, void* buffer)
{
    // The pointer is cleared because the buffer is freed here; otherwise ReadHeader or
    // SocketShutdown would free it again.
    if (buffer == recvBuffer) recvBuffer = nullptr;
    free(buffer);
}

void AppServiceSocket::ReadHeader()
{
    // Releases the body that was just handled; on the first call the pointer is null and this does
    // nothing.
    free(recvBuffer);
    recvBuffer = (uint8*)malloc(HEADER_SIZE + 1);
    recvState = RECV_HEADER;
    // The whole header, however the bytes arrive: a header read in pieces
    // must not be mistaken for a body.
    socket->Recv(recvBuffer, HEADER_SIZE, false);
}

void AppServiceSocket::SocketRecvResult(ISocket* s, void* buffer, size_t length)
{
    // Ignores a result that belongs to another socket or to a buffer that has since been replaced.
    if (s != socket || buffer != recvBuffer) return;
    if (recvState == RECV_HEADER) {
        const uint8* h = recvBuffer;
        // Bytes 00 00 01 2C give 300. The casts widen each byte before the shift; as an int, a
        // first byte of 0x80 or more would be shifted into the sign bit.
        size_t bodyLength = ((size_t)h[0] << 24) | ((size_t)h[1] << 16) | ((size_t)h[2] << 8) | h[3];
        // Exactly 1048576 bytes still pass. One byte more shuts the socket down, and no further
        // receive is opened.
        if (bodyLength > MAX_RECEIVED_MESSAGE) {
            debug->printf("AppServiceSocket::SocketRecvResult message of %u bytes refused", (unsigned)bodyLength);
            socket->Shutdown();
            return;
        }
        free(recvBuffer);
        // The extra byte holds the NUL that is written once the body has arrived, so the parser
        // gets a terminated string.
        recvBuffer = (uint8*)malloc(bodyLength + 1);
        recvLength = bodyLength;
        recvState = RECV_BODY;
        // An empty body has nothing to receive, so the next header is awaited at once; ReadHeader
        // frees the one-byte buffer.
        if (bodyLength == 0) {
            ReadHeader();
            return;
        }
        socket->Recv(recvBuffer, bodyLength, false);
        return;
    }
    if (recvState != RECV_BODY) return;
    recvBuffer[length] = 0;
    // Marks that no receive is open. HandleMessage and TryClose test this before they open the
    // next one, so it has to be set before the message is handled.
    recvState = RECV_NONE;
    HandleMessage((char*)recvBuffer, length);
}

// ---------------------------------------------------------------- messages

void AppServiceSocket::HandleMessage(char* text, size_t)
{
    // The text lies in recvBuffer, which ReadHeader frees, so the next receive is opened after the
    // message has been dealt with. A message with an unknown "mt" matches no branch and is passed
    // over.
    json_io json(text);
    const char* mt = nullptr;
    uint16 base = JSON_ID_NONE;
    if (json.decode()) {
        base = json.get_object(JSON_ID_NONE, nullptr);
        if (base != JSON_ID_NONE) mt = json.get_string(base, "mt");
    }
    // Text that does not parse or has no "mt" is skipped without ending the link: the frame length
    // has already placed the stream at the next header.
    if (!mt) {
        ReadHeader();
        return;
    }
    if (!strcmp(mt, "AppServiceStop")) {
        // No receive is opened here. TryClose opens one after it has sent the close message.
        free(recvBuffer);
        recvBuffer = nullptr;
        iomux->OnShutdown();
        return;
    }
    if (!strcmp(mt, "SetServiceLogging")) {
        uint64 flags = ReadUlong64Auto(json.get_value(base, false, "logFlags"));
        logFlags = flags;
        // Tells a missing field from one that is false, so a message without it leaves the hexdump
        // setting alone. The field says "disable", hence the negation.
        bool present = false;
        bool disable = json.get_bool(base, "disableHexdumps", &present);
        if (present) debug->SetHexdump(!disable);
        uint64 size = ReadUlong64Auto(json.get_value(base, false, "logSize"));
        // A size of 0 leaves the log size as it is.
        if (size) debug->SetLogSize((unsigned)size);
        user->AppSetLogFlags(nullptr, nullptr, flags);
    }
    else if (!strcmp(mt, "SetInstanceLogFlags")) {
        user->AppSetLogFlags(json.get_string(base, "appName"), json.get_string(base, "appDomain"),
                             ReadUlong64Auto(json.get_value(base, false, "logFlags")));
    }
    else if (!strcmp(mt, "SetCertificate")) {
        user->SetCertificate(json.get_string(base, "cert"));
    }
    else if (!strcmp(mt, "LogFilesDeleted")) {
        debug->LogFilesDeleted(0);
    }
    else if (!strcmp(mt, "AppPlatformDns")) {
        user->SetDns(json.get_string(base, "dns"));
    }
    else if (!strcmp(mt, "AppPlatformTz")) {
        user->SetTz(json.get_string(base, "tz"));
        user->SetTimeZone(json.get_string(base, "timeZone"));
    }
    else if (!strcmp(mt, "AppDomain")) {
        user->AppDomain(json.get_string(base, "appName"), json.get_string(base, "appDomain"),
                        json.get_string(base, "domain"), json.get_string(base, "pwd"));
    }
    else if (!strcmp(mt, "AppStart")) {
        uint16 instance = json.get_object(base, "instance");
        if (instance != JSON_ID_NONE) {
            // Lives on the stack for the length of the call, so the user must not keep the pointer
            // passed to AppStart.
            AppInstanceParams p;
            p.appName = json.get_string(instance, "appName");
            p.appDomain = json.get_string(instance, "appDomain");
            p.appPassword = json.get_string(instance, "appPassword");
            p.webserver = json.get_string(instance, "webserver");
            p.webserverPath = json.get_string(instance, "webserverPath");
            p.dbHost = json.get_string(instance, "dbHost");
            p.dbName = json.get_string(instance, "dbName");
            p.dbUser = json.get_string(instance, "dbUser");
            p.dbPassword = json.get_string(instance, "dbPassword");
            p.logFlags = ReadUlong64Auto(json.get_value(instance, false, "logFlags"));
            p.workingPath = json.get_string(instance, "workingPath");
            user->AppStart(&p);
        }
    }
    else if (!strcmp(mt, "AppStop")) {
        uint16 instance = json.get_object(base, "instance");
        if (instance != JSON_ID_NONE)
            user->AppStop(json.get_string(instance, "appName"), json.get_string(instance, "appDomain"));
    }
    else if (!strcmp(mt, "SetLogging")) {
        debug->SetLogging(json.get_bool(base, "enable"));
    }
    else if (!strcmp(mt, "SetAppPassword")) {
        user->SetAppPassword(json.get_string(base, "appName"), json.get_string(base, "appDomain"),
                             json.get_string(base, "appPassword"));
    }
    else if (!strcmp(mt, "SetTlsProfile")) {
        const char* p = json.get_string(base, "tlsProfile");
        // "fast" gives 0 and "strict" gives 2; a missing or different text gives 1.
        user->UpdateTlsProfile(p && !strcmp(p, "fast") ? 0 : p && !strcmp(p, "strict") ? 2 : 1);
    }
    // A user callback may have shut the link down meanwhile.
    if (socket && recvState == RECV_NONE) ReadHeader();
}

void AppServiceSocket::SendJson(char* buffer, unsigned length)
{
    if (!socket) return;
    // The length must fit 16 bits, so callers compare it with MAX_SENT_MESSAGE first and drop a
    // longer message. 300 is sent as 00 00 01 2C, whereas 65536 would announce an empty body.
    uint8 header[HEADER_SIZE] = { 0, 0, (uint8)(length >> 8), (uint8)length };
    socket->Send(header, sizeof(header));
    socket->Send(buffer, length);
}

void AppServiceSocket::SendInitConnection()
{
    const char* id = nullptr;
    const char* build = nullptr;
    const char* label = nullptr;
    user->AppServiceVersion(&id, &build, &label);
    istd::list<AppServiceApp> apps;
    user->AppServiceApps(&apps);
    // A null id, build or label adds nothing here; the short default written in its place fits in
    // the fixed room. An id of 10 characters adds 60 bytes.
    size_t room = JSON_FIXED_ROOM + EscapedRoom(appServiceId) + EscapedRoom(id) + EscapedRoom(build) +
                  EscapedRoom(label);
    for (AppServiceApp* app = apps.front(); app; app = app->goNext()) room += JSON_ITEM_ROOM + EscapedRoom(app->name);
    char* out = (char*)malloc(room);
    json_io json(out);
    uint16 base = json.add_object(JSON_ID_NONE, nullptr);
    json.add_string(base, "mt", "AppServiceInitConnection");
    json.add_string(base, "appServiceID", appServiceId);
    uint16 version = json.add_object(base, "version");
    json.add_string(version, "id", id ? id : APP_SERVICE_VERSION_ID);
    json.add_string(version, "build", build ? build : APP_SERVICE_VERSION_BUILD);
    json.add_string(version, "label", label ? label : APP_SERVICE_VERSION_LABEL);
    uint16 array = json.add_array(base, "apps");
    for (AppServiceApp* app = apps.front(); app; app = app->goNext()) {
        uint16 o = json.add_object(array, nullptr);
        json.add_string(o, "name", app->name);
        if (app->wsOnly) json.add_bool(o, "wsOnly", true);
    }
    // Encoding comes before the entries are deleted. The loop that follows asks for the front
    // entry each time and so relies on a deleted entry leaving the list.
    unsigned length = json.encode();
    while (AppServiceApp* app = apps.front()) delete app;
    if (length <= MAX_SENT_MESSAGE) SendJson(out, length);
    free(out);
}

void AppServiceSocket::SendAppStatusUpdate(const char* appName, const char* appDomain, bool status,
                                           const char* webserverPath)
{
    if (!connected) return;
    istd::list<AppInstancePlugin> plugins;
    user->AppInstancePlugins(&plugins);
    size_t room = JSON_FIXED_ROOM + EscapedRoom(appName) + EscapedRoom(appDomain);
    for (AppInstancePlugin* p = plugins.front(); p; p = p->goNext())
        room += JSON_ITEM_ROOM + 18 * CONTROL_TEXT_SIZE + EscapedRoom(p->api);
    char* out = (char*)malloc(room);
    json_io json(out);
    uint16 base = json.add_object(JSON_ID_NONE, nullptr);
    json.add_string(base, "mt", "AppStatusUpdate");
    json.add_string(base, "appName", appName);
    json.add_string(base, "appDomain", appDomain);
    json.add_bool(base, "status", status);
    uint16 controls = json.add_array(base, "controls");
    const char* path = webserverPath ? webserverPath : "";
    // Drops one leading slash: path "/apps/x" and uri "main" give "apps/x/main". Without a path
    // the result is "/main".
    if (*path == '/') path++;
    // The formatted texts must live until encode.
    int count = 0;
    for (AppInstancePlugin* p = plugins.front(); p; p = p->goNext()) count++;
    // Three slots per control: control 1 has its uri at offset 3072, its png at 4096 and its lang
    // at 5120. Without controls, room for one is still allocated, which avoids a malloc of 0
    // bytes.
    char* texts = (char*)malloc((size_t)(count ? count : 1) * 3 * CONTROL_TEXT_SIZE);
    int i = 0;
    for (AppInstancePlugin* p = plugins.front(); p; p = p->goNext(), i++) {
        char* uri = texts + (size_t)i * 3 * CONTROL_TEXT_SIZE;
        char* png = uri + CONTROL_TEXT_SIZE;
        char* lang = png + CONTROL_TEXT_SIZE;
        string_snprintf(uri, CONTROL_TEXT_SIZE, "%s/%s", path, p->uri ? p->uri : "");
        string_snprintf(png, CONTROL_TEXT_SIZE, "%s/%s", path, p->png ? p->png : "");
        string_snprintf(lang, CONTROL_TEXT_SIZE, "%s/%s", path, p->lang ? p->lang : "");
        uint16 o = json.add_object(controls, nullptr);
        json.add_string(o, "uri", uri);
        json.add_string(o, "png", png);
        json.add_string(o, "lang", lang);
        json.add_string(o, "api", p->api);
        json.add_bool(o, "wildcard", p->wildcard);
    }
    unsigned length = json.encode();
    free(texts);
    while (AppInstancePlugin* p = plugins.front()) delete p;
    if (length <= MAX_SENT_MESSAGE) SendJson(out, length);
    free(out);
}

void AppServiceSocket::SendCloseComplete()
{
    char* out = (char*)malloc(JSON_FIXED_ROOM + EscapedRoom(appServiceId));
    json_io json(out);
    uint16 base = json.add_object(JSON_ID_NONE, nullptr);
    json.add_string(base, "mt", "AppServiceCloseComplete");
    json.add_string(base, "appServiceID", appServiceId);
    unsigned length = json.encode();
    if (length <= MAX_SENT_MESSAGE) SendJson(out, length);
    free(out);
}
