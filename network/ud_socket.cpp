/*
 * Supplies the Unix-domain half of a stream socket: it creates the descriptor, turns a path into a
 * socket address, connects or binds, and looks after the socket file. Connect and Bind first ask
 * ReadyToStart, and a failure on the way sets shutdownReason before it calls Shutdown, so the
 * reason is in place when the close runs. A successful Bind only posts its result, which
 * ReportBound passes to the user. The server flag links Bind to CloseDescriptor: it marks that the
 * file at the path was made by this socket and goes away with it. Peers are judged by comparing
 * user ids.
 */
#include "network/ud_socket.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "network/socket_internal.h"

namespace {

// Only the owner may connect: the socket carries the plugins' requests.
constexpr mode_t SOCKET_FILE_MODE = 0600;

// Stands in for a null pointer in log lines, because printing null through %s is undefined.
const char* Text(const char* s)
{
    return s ? s : "(null)";
}

// The entries are matched to the fields of StreamSocketTexts by position alone, so a new text must
// go in at the place of its field. The arguments a format takes must stay the same too.
const StreamSocketTexts UD_TEXTS = {
    "UDSocket",
    LOG_UNIX,
    "UDSocket::~UDSocket deleted without waiting for SocketShutdown",
    "UDSocket::Connect called, but socketState != SST_OPENED",
    "UDSocket::Bind called but socketState != SST_OPENED",
    "UDSocket::Listen socketStatus need to be SST_BIND_DONE!",
    "UDSocket::Accept called, but socket is not initialized as server",
    "UDSocket::Accept called, but socketStatus != SST_NEED_ACCEPT",
    "UDSocket::Send called for socket that is initialized as server",
    "UDSocket::Recv called for socket that is initialized as server",
    "ERROR: UDSocket::Recv called with an already set receive buffer",
    "ERROR: UDSocket::Recv called with NULL pointer to buffer ",
    "UDSocket(%08x,%08x)::Listen ERROR: listen() failed (%u : %s)",
    "UDSocket(%08x,%08x)::DoAccept ERROR: accept() failed (%u : %s)",
    "UDSocket(%08x,%08x)::SendQueuedData ERROR: send() failed (%u : %s)",
    "UDSocket(%08x,%08x)::ReceiveData ERROR: recv() failed (%u : %s)",
    "UDSocket(%08x,%08x)::Send ERROR: send() failed (%u : %s), fd = %u",
    "UDSocket(%08x,%08x)::Shutdown",
    false,
    "**** UDSocket::Send(): send() returned EAGAIN - going to cache data to send it later",
    "**** UDSocket::Send(): Could not send all data (sended: %u, needed to send: %u, diff: %u) - going to cache "
    "data to send it later",
    nullptr,
};

}  // namespace

#define DLOG(...) SOCKET_LOG(log, LOG_UNIX, __VA_ARGS__)
// Expands to two arguments, which fill the pair "(%08x,%08x)" at the head of the log formats.
#define ME socket_ptr(this), socket_ptr(user)

// ---------------------------------------------------------------- provider

ISocketContext* UDSocketProvider::CreateSocketContext(IInstanceLog*)
{
    return new UDSocketContext();
}

ISocket* UDSocketProvider::CreateSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, bool, ISocketContext*)
{
    // The IPv6 flag and the context are dropped, since a file-system path has no use for either.
    return CreateSocketInstance(iomux, user, log);
}

// ---------------------------------------------------------------- socket

UDSocket::UDSocket(IIoMux* iomux, USocket* user, IInstanceLog* log, UDSocketProvider* provider)
    : StreamSocket(iomux, user, log, provider, &UD_TEXTS)
{
    // Local peers (the web server and its plugins) exchange many small
    // messages in each pass of the loop; they go out together.
    gatherSends = true;
}

UDSocket::~UDSocket() {}

void UDSocket::Reopen()
{
    OpenSocket();
}

void UDSocket::OpenSocket()
{
    // Opening twice would overwrite a live descriptor and leak it.
    ASSERT(state == SST_CLOSED, "UDSocket::OpenSocket Socket already opened");
    DLOG("UDSocket(%08x,%08x)::OpenSocket", ME);
    // Data queued for an earlier connection is not for the next one.
    DropQueue();
    // Cleared together with the queue, so that sends of the earlier connection are not counted on
    // the new one.
    pendingSendResults = 0;
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0) {
        DLOG("UDSocket(%08x,%08x)::OpenSocket socket() failed (%u : %s)", ME, errno, strerror(errno));
        shutdownReason = SOCKET_OPEN_FAILED;
        Shutdown();
        return;
    }
    // SIGPIPE: every send() passes MSG_NOSIGNAL.
    ConfigureDescriptor(s);
}

// Only fills in the address and the reason; the caller has to call Shutdown when it gets false.
bool UDSocket::MakeAddress(const char* path, const char* function, sockaddr_un* addr)
{
    size_t length = strlen(path);
    if (length > SOCKET_MAX_UNIX_PATH) {
        DLOG("UDSocket(%08x,%08x)::%s given address too long (length = %u, but max = %u)", ME, function,
             (unsigned)length, (unsigned)SOCKET_MAX_UNIX_PATH);
        shutdownReason = SOCKET_ADDRESS_INVALID;
        return false;
    }
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // Copies the path without its terminator, which the memset has already supplied: for "/tmp/a"
    // six bytes are copied and the seventh is zero. SOCKET_MAX_UNIX_PATH must therefore stay below
    // the size of sun_path.
    memcpy(addr->sun_path, path, length);
    return true;
}

// ---------------------------------------------------------------- connect, bind

void UDSocket::Connect(const char* path, const char* serverName)
{
    DLOG("UDSocket(%08x,%08x)::Connect address:%s serverName:%s", ME, Text(path), Text(serverName));
    if (!ReadyToStart()) return;
    ASSERT(state == SST_OPENED, texts->assertConnectState);
    ASSERT(path && *path, "UDSocket::Connect called with empty address");
    sockaddr_un addr;
    if (!MakeAddress(path, "Connect", &addr)) {
        Shutdown();
        return;
    }
    // Kept before the connection starts, because ConnectedPeerAllowed names the path if it refuses
    // the peer.
    connectPath = path;
    // EINPROGRESS is no failure. An immediate success takes the same way through SST_CONNECTING,
    // so completion is handled in one place.
    if (connect(fd, (sockaddr*)&addr, sizeof(addr)) != 0 && errno != EINPROGRESS) {
        // A socket file nobody listens on gets a reason of its own; a path that does not exist
        // (ENOENT) ends as SOCKET_CONNECT_FAILED.
        if (errno == ECONNREFUSED) {
            shutdownReason = SOCKET_CONNECTION_REFUSED;
        }
        else {
            DLOG("UDSocket(%08x,%08x)::Connect connect() failed(%u : %s)", ME, errno, strerror(errno));
            shutdownReason = SOCKET_CONNECT_FAILED;
        }
        Shutdown();
        return;
    }
    Registered(SST_CONNECTING);
}

void UDSocket::Bind(const char* path, uint16_t port)
{
    DLOG("UDSocket(%08x,%08x)::Bind localAddr:%s localPort:%i", ME, Text(path), port);
    if (!ReadyToStart()) return;
    ASSERT(state == SST_OPENED, texts->assertBindState);
    ASSERT(path && *path, "UDSocket::Bind called with empty address");
    sockaddr_un addr;
    if (!MakeAddress(path, "Bind", &addr)) {
        Shutdown();
        return;
    }
    struct stat st;
    // lstat judges a symbolic link itself and not its target, so a link to a socket is refused
    // below like any other file. If lstat fails, usually because nothing is there, bind gets to
    // decide.
    if (lstat(path, &st) == 0) {
        // Only a socket left over by an earlier run is replaced; any other
        // file there is not ours to delete.
        if (!S_ISSOCK(st.st_mode)) {
            DLOG("UDSocket(%08x,%08x)::Bind ERROR: %s exists and is not a socket", ME, path);
            shutdownReason = SOCKET_BIND_FAILED;
            Shutdown();
            return;
        }
        // Nor is another user's socket, even where the system would let us
        // (root, a folder without the sticky bit): it may be in use.
        if (st.st_uid != getuid()) {
            debug->printf("UDSocket: %s is a socket of another user (uid %u); not replaced", path,
                          (unsigned)st.st_uid);
            shutdownReason = SOCKET_BIND_FAILED;
            Shutdown();
            return;
        }
        DLOG("UDSocket(%08x,%08x)::Bind WARNING: unix domain socket %s already exists", ME, path);
        // bind does not reuse an existing path but fails with EADDRINUSE, so the old file has to
        // go first.
        if (unlink(path) != 0) {
            DLOG("UDSocket(%08x,%08x)::Bind ERROR: unlink() failed (%u : %s)", ME, errno, strerror(errno));
            shutdownReason = SOCKET_BIND_FAILED;
            Shutdown();
            return;
        }
    }
    if (bind(fd, (sockaddr*)&addr, sizeof(addr)) != 0) {
        DLOG("UDSocket(%08x,%08x)::Bind ERROR: bind() failed (%u : %s)", ME, errno, strerror(errno));
        shutdownReason = SOCKET_BIND_FAILED;
        Shutdown();
        return;
    }
    // Set only once bind has made the file. Set any earlier, a failed Bind would have
    // CloseDescriptor treat the socket as owner of a file.
    server = true;
    // Set before Listen, so nobody can connect while the mode is wider.
    if (chmod(path, SOCKET_FILE_MODE) != 0) {
        DLOG("UDSocket(%08x, %08x)::Bind ERROR: chmod() failed(%u : %s)", ME, errno, strerror(errno));
        shutdownReason = SOCKET_BIND_FAILED;
        // The file is ours: it goes with the close.
        Shutdown();
        return;
    }
    // The state comes before the post, since ReportBound moves on only from SST_BIND_DONE.
    state = SST_BIND_DONE;
    Post(EXEC_BIND_DONE);
}

// Reports the path the system holds for the descriptor. With no open descriptor the zeroed address
// yields an empty string, and the port is 0 because Unix sockets have none.
void UDSocket::ReportBound()
{
    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    socklen_t length = sizeof(addr);
    if (fd >= 0) getsockname(fd, (sockaddr*)&addr, &length);
    addr.sun_path[sizeof(addr.sun_path) - 1] = 0;
    // A state that changed between the post and this call, such as by a shutdown, is left as it
    // is.
    if (state == SST_BIND_DONE) state = SST_BOUND;
    DLOG("UDSocket(%08x,%08x)::SocketBindResult localAddr:%s localPort:%i", ME, addr.sun_path, 0);
    user->SocketBindResult(this, addr.sun_path, 0);
}

bool UDSocket::ConnectedPeerAllowed()
{
    if (DescriptorPeerIsSameUser(fd)) return true;
    // Asked again only to name the uid in the log; the refusal is already decided. The zeroed
    // struct keeps the printed value defined.
    struct ucred cred = {};
    socklen_t length = sizeof(cred);
    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length);
    debug->printf("UDSocket: %s is served by another user (uid %u); not talking to it", connectPath.c_str(),
                  (unsigned)cred.uid);
    return false;
}

void UDSocket::LogConnectComplete()
{
    DLOG("UDSocket(%08x,%08x)::SocketConnectComplete", ME);
}

// ---------------------------------------------------------------- close

void UDSocket::CloseDescriptor()
{
    // Without a successful bind there is no file to remove.
    if (!server) {
        StreamSocket::CloseDescriptor();
        return;
    }
    // A listener removes its socket file.
    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    socklen_t length = sizeof(addr);
    // Must be read while the descriptor is open, as getsockname cannot answer after the close. An
    // empty first byte means that no file-system path is bound, so nothing is unlinked.
    bool named =
        getsockname(fd, (sockaddr*)&addr, &length) == 0 && addr.sun_family == AF_UNIX && addr.sun_path[0] != 0;
    addr.sun_path[sizeof(addr.sun_path) - 1] = 0;
    StreamSocket::CloseDescriptor();
    if (named && unlink(addr.sun_path) != 0)
        DLOG("UDSocket(%08x,%08x)::DoShutdown ERROR: unlink(\"%s\") failed %u : %s)", ME, addr.sun_path, errno,
             strerror(errno));
}

// Only the user changes; the three output parameters are not written.
void UDSocket::SetUser(USocket* newUser, bool*, char**, char**)
{
    user = newUser;
}

bool SocketPeerIsSameUser(ISocket* socket)
{
    // A socket that is not built on a descriptor, or a null pointer, fails the cast and counts as
    // a different user.
    UIoContext* context = dynamic_cast<UIoContext*>(socket);
    if (!context) return false;
    return DescriptorPeerIsSameUser(context->fd);
}

// Every failure to find out counts as "no". The ids must be equal, so for a process of uid 1000
// even a peer running as root (uid 0) gives false.
bool DescriptorPeerIsSameUser(int fd)
{
    if (fd < 0) return false;
    struct ucred cred;
    socklen_t length = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    return cred.uid == getuid();
}
