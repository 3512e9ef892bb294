/*
 * Serves a Unix socket named "p" in the documents folder, over which other processes of the same
 * user drive the program with one JSON object per line, and holds the client end that hands a URL
 * to a running instance. Bytes read by a connection are cut into lines, parsed into a message,
 * passed to the user object and answered in line order. A URL's answer can be put off under a
 * ticket, which the server and the receiving connection both remember until it is answered or its
 * time runs out. Connections mark themselves closing, and the server then removes them.
 */
#include "shell/platform/control_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "network/ud_socket.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"
#include "runtime/json_io.h"

namespace {

// Answers a peer does not read pile up to here; then the peer is closed.
constexpr size_t MAX_PENDING_OUTPUT = 1024 * 1024;

// Milliseconds of the monotonic clock, so that setting the system time moves no deadline. 12 s and
// 345678901 ns give 12345.
int64_t NowMs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// One word of the protocol and the number of its enumerator. The value is a plain int so that one
// lookup serves the tables of different enums; callers cast it back.
struct Name {
    const char* text;
    int value;
};

// Leaves value untouched when nothing matches. A null text counts as no match, so the result of a
// JSON read can be passed in directly.
bool Lookup(const Name* names, size_t count, const char* text, int* value)
{
    if (!text) return false;
    for (size_t i = 0; i < count; i++)
        if (strcmp(names[i].text, text) == 0) {
            *value = names[i].value;
            return true;
        }
    return false;
}

// Read in both directions: from word to type when parsing, and from type to word when an answer
// names its message. A type without an entry here could not be received and would be named "?".
const Name TYPES[] = {
    {"lifecycle", int(ControlType::Lifecycle)}, {"url", int(ControlType::Url)},
    {"push", int(ControlType::Push)},           {"intent", int(ControlType::Intent)},
    {"call-action", int(ControlType::CallAction)}, {"proximity", int(ControlType::Proximity)},
    {"orientation", int(ControlType::Orientation)}, {"cellular", int(ControlType::Cellular)},
};
const Name LIFECYCLE[] = {
    {"resign", int(ControlLifecycle::Resign)},
    {"background", int(ControlLifecycle::Background)},
    {"foreground", int(ControlLifecycle::Foreground)},
    {"active", int(ControlLifecycle::Active)},
};
const Name PUSH_KINDS[] = {{"voip", int(ControlPushKind::VoIP)}, {"alert", int(ControlPushKind::Alert)}};
const Name ACTIONS[] = {
    {"start", int(ControlCallActionKind::Start)}, {"answer", int(ControlCallActionKind::Answer)},
    {"end", int(ControlCallActionKind::End)},     {"hold", int(ControlCallActionKind::Hold)},
    {"mute", int(ControlCallActionKind::Mute)},   {"dtmf", int(ControlCallActionKind::Dtmf)},
    {"group", int(ControlCallActionKind::Group)},
};
const Name CELLULAR[] = {
    {"dialing", int(ControlCellularState::Dialing)},
    {"incoming", int(ControlCellularState::Incoming)},
    {"connected", int(ControlCellularState::Connected)},
    {"disconnected", int(ControlCellularState::Disconnected)},
};

// Works on true arrays; given a pointer, such as the names parameter of a lookup, it would divide
// the pointer's size instead of counting entries.
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

// A member that is an object or an array where a value belongs.
bool IsContainer(json_io& json, uint16 base, const char* name)
{
    // Lets the readers below tell a member of the wrong kind, such as "url": {}, from one that is
    // absent, since for an optional member the first is an error and the second is not.
    return json.get_object(base, name) != JSON_ID_NONE || json.get_array(base, name) != JSON_ID_NONE;
}

// Returns false in each case, so that a reader can set the reason and fail in one return
// statement. A null reason is allowed.
bool Fail(std::string* reason, const char* what, const char* name)
{
    if (reason) *reason = std::string(what) + name;
    return false;
}

// A string member; absent leaves out unchanged unless required.
bool GetText(json_io& json, uint16 base, const char* name, bool required, std::string* out, std::string* reason)
{
    bool present = false;
    const char* text = json.get_string(base, name, &present);
    if (text) {
        *out = text;
        return true;
    }
    // This comes before the required test, so a wrong kind of value is refused even for an
    // optional member instead of passing as absent.
    if (present || IsContainer(json, base, name)) return Fail(reason, "not a string: ", name);
    if (required) return Fail(reason, "missing: ", name);
    return true;
}

// A boolean member (the bare words true and false).
bool GetBool(json_io& json, uint16 base, const char* name, bool required, bool* out, std::string* reason)
{
    bool present = false;
    const char* text = json.get_value(base, false, name, &present);
    // An absent optional member succeeds and leaves out at the default the caller put there.
    if (!present) {
        if (IsContainer(json, base, name)) return Fail(reason, "not a boolean: ", name);
        if (required) return Fail(reason, "missing: ", name);
        return true;
    }
    if (text && strcmp(text, "true") == 0) *out = true;
    else if (text && strcmp(text, "false") == 0) *out = false;
    else return Fail(reason, "not a boolean: ", name);
    return true;
}

bool GetEnum(json_io& json, uint16 base, const char* name, const Name* names, size_t count, int* out,
             std::string* reason)
{
    const char* text = json.get_string(base, name);
    if (!text) {
        if (reason) *reason = std::string("missing: ") + name;
        return false;
    }
    // The word found is quoted in the reason, so the reason can hold text chosen by the peer;
    // whoever logs it has to limit it.
    if (!Lookup(names, count, text, out)) {
        if (reason) *reason = std::string("unknown ") + name + ": " + text;
        return false;
    }
    return true;
}

void SetNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // Keeps the descriptor from being inherited by a program started through exec.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

const char* ControlTypeName(ControlType type)
{
    for (const Name& n : TYPES)
        if (n.value == int(type)) return n.text;
    return "?";
}

// Checks go from the outside in: length, NUL bytes, JSON object, known type, then the members of
// that type. The message is built in a local and moved to out at the very end, so out is unchanged
// for every result but Ok. The reason may be null.
ControlParse ParseControlLine(const char* data, size_t length, ControlMessage* out, std::string* reason)
{
    if (length > CONTROL_MAX_LINE) {
        if (reason) *reason = "line too long";
        return ControlParse::TooLong;
    }
    // Accepts lines ended by CR LF. The length was tested with the CR still counted, so it takes
    // one byte of the limit.
    if (length && data[length - 1] == '\r') length--;
    // The reader works in place on NUL-terminated text: a line with a NUL
    // in it is no JSON text.
    if (memchr(data, 0, length)) {
        if (reason) *reason = "NUL in line";
        return ControlParse::NotJson;
    }
    // The reader changes the text it decodes, so it gets a copy and the caller's bytes stay as
    // they were.
    std::string text(data, length);
    json_io json(&text[0]);
    uint16 base;
    if (!json.decode() || (base = json.get_object(JSON_ID_NONE, nullptr)) == JSON_ID_NONE) {
        if (reason) *reason = "not a JSON object";
        return ControlParse::NotJson;
    }
    ControlMessage m;
    // Shared by all the lookups below. After a failed lookup it still holds the number of an
    // earlier one, here the type's, so a field cast from it means something only while ok is true.
    int value = 0;
    const char* type = json.get_string(base, "type");
    // A missing type fails this lookup as well and is reported as "(none)".
    if (!Lookup(TYPES, COUNT(TYPES), type, &value)) {
        if (reason) *reason = std::string("unknown type ") + (type ? type : "(none)");
        return ControlParse::Unknown;
    }
    m.type = ControlType(value);
    bool ok = true;
    switch (m.type) {
    case ControlType::Lifecycle:
        ok = GetEnum(json, base, "event", LIFECYCLE, COUNT(LIFECYCLE), &value, reason);
        m.lifecycle = ControlLifecycle(value);
        break;
    case ControlType::Url: ok = GetText(json, base, "url", true, &m.url, reason); break;
    case ControlType::Push: {
        ok = GetEnum(json, base, "kind", PUSH_KINDS, COUNT(PUSH_KINDS), &value, reason);
        m.pushKind = ControlPushKind(value);
        // The "ok &&" skips this read after a failed kind, which keeps the first reason from being
        // overwritten.
        ok = ok && GetBool(json, base, "completion", false, &m.completion, reason);
        // The payload is required to be an object; what is inside it is not examined here but
        // passed on as JSON text.
        uint16 payload = json.get_object(base, "payload");
        if (ok && payload == JSON_ID_NONE) {
            if (reason) *reason = "missing: payload (an object)";
            ok = false;
        }
        if (ok) {
            // Every escape is at most six bytes for one.
            std::string buffer(length * 6 + 16, '\0');
            char* cursor = &buffer[0];
            json.encode_item(payload, &cursor);
            // Cuts the buffer to what the encoder wrote, which is the distance the cursor moved. A
            // line of 100 bytes gets a buffer of 616 before this.
            buffer.resize(size_t(cursor - &buffer[0]));
            m.payload = std::move(buffer);
        }
        break;
    }
    case ControlType::Intent:
        // The chain stops at the first member that fails, so the reason names that one. The name
        // and the video flag may be absent.
        ok = GetText(json, base, "handle", true, &m.handle, reason) &&
             GetText(json, base, "name", false, &m.name, reason) &&
             GetBool(json, base, "video", false, &m.video, reason);
        break;
    case ControlType::CallAction:
        ok = GetEnum(json, base, "action", ACTIONS, COUNT(ACTIONS), &value, reason) &&
             GetText(json, base, "uuid", true, &m.uuid, reason);
        m.action = ControlCallActionKind(value);
        // Without this, an unknown action word would enter the inner switch with the number of the
        // message type standing in for an action.
        if (!ok) break;
        switch (m.action) {
        case ControlCallActionKind::Start:
            ok = GetText(json, base, "handle", true, &m.handle, reason) &&
                 GetBool(json, base, "video", false, &m.video, reason);
            break;
        case ControlCallActionKind::Hold:
        case ControlCallActionKind::Mute: ok = GetBool(json, base, "on", true, &m.on, reason); break;
        case ControlCallActionKind::Dtmf: ok = GetText(json, base, "digits", true, &m.digits, reason); break;
        // The group may be left out, in which case the field keeps its initial value and the line
        // is still accepted.
        case ControlCallActionKind::Group: ok = GetText(json, base, "group", false, &m.group, reason); break;
        // Answer and end need nothing beyond the uuid read above.
        default: break;
        }
        break;
    case ControlType::Proximity: ok = GetBool(json, base, "near", true, &m.near, reason); break;
    case ControlType::Orientation: {
        bool present = false;
        const char* n = json.get_value(base, false, "orientation", &present);
        // Takes exactly one digit: "4" becomes 4, while "7", "10" and "-1" are refused. An absent
        // member gives a null text and is refused too.
        if (!n || strlen(n) != 1 || n[0] < '0' || n[0] > '6') {
            if (reason) *reason = "orientation: not 0..6";
            ok = false;
        }
        else m.orientation = n[0] - '0';
        break;
    }
    case ControlType::Cellular:
        ok = GetText(json, base, "call", true, &m.call, reason) &&
             GetEnum(json, base, "state", CELLULAR, COUNT(CELLULAR), &value, reason);
        m.cellular = ControlCellularState(value);
        break;
    }
    // A known type with a missing or wrong member; the reason was set by the check that failed.
    if (!ok) return ControlParse::Invalid;
    *out = std::move(m);
    return ControlParse::Ok;
}

// ---------------------------------------------------------------- server

class ControlSocket::Listener final : public UIoContext {
public:
    // Forwards the listening descriptor's readiness to the server. The owner pointer stays valid
    // because the server's destructor closes this context before the server is gone.
    explicit Listener(ControlSocket* owner) : owner(owner) {}
    ~Listener() override {}
    void IoContextNotify(bool, bool) override { owner->Accept(); }
    ControlSocket* owner;
};

// One peer. It collects input until a line is complete, and holds output until the socket takes it
// and until earlier answers are given. Sending never destroys the object: it sets closing, and the
// outermost caller drops the connection once no member function still needs it.
class ControlSocket::Connection final : public UIoContext {
public:
    Connection(ControlSocket* owner, int s) : owner(owner) { fd = s; }
    ~Connection() override {}

    void IoContextNotify(bool readable, bool writable) override
    {
        if (writable) Flush();
        // Drop deletes this object, so nothing may touch a member after it; hence the return, here
        // and in the reading loop.
        if (closing) return owner->Drop(this);
        // Hangups and errors go through the reading loop too, because lines may still be waiting
        // in the socket and recv then reports the end by itself.
        if (readable || hangup || error) Read();
    }

    void Read()
    {
        char buffer[16384];
        for (;;) {
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n > 0) {
                Take(buffer, size_t(n));
                if (closing) return owner->Drop(this);
                continue;
            }
            // Nothing more to read for now; an unfinished line stays in the line member for the
            // next call.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            // End of the peer's lines (or an error): what is left is no line.
            return owner->Drop(this);
        }
    }

    // A read may hold part of a line or several. "ab\ncd" handles "ab" and keeps "cd" until a
    // later read brings its newline.
    void Take(const char* data, size_t length)
    {
        while (length) {
            const char* nl = static_cast<const char*>(memchr(data, '\n', length));
            size_t part = nl ? size_t(nl - data) : length;
            if (discarding) {
                // The rest of an overlong line.
            }
            else if (line.size() + part > CONTROL_MAX_LINE) {
                debug->printf("ControlSocket: line over %zu bytes dropped", CONTROL_MAX_LINE);
                // From here to the next newline bytes are skipped, so the tail of an overlong line
                // is not taken for a line of its own. The peer gets no answer to it, and the line
                // after it is handled normally.
                discarding = true;
                line.clear();
            }
            else line.append(data, part);
            if (!nl) return;
            if (!discarding) {
                int later = 0;
                std::string answer = owner->HandleLine(line.data(), line.size(), &later);
                // An empty answer alone is ambiguous: HandleLine returns one both for a dropped
                // line and for a put-off one. The ticket tells them apart, and only the put-off
                // line reserves a place in the queue.
                if (later) answers.push_back({later, std::string()});
                else if (!answer.empty()) Send(answer);
            }
            discarding = false;
            line.clear();
            data += part + 1;
            length -= part + 1;
            // Writing the answer may have marked the peer closing; the lines left in this read are
            // then not handled.
            if (closing) return;
        }
    }

    // Whether the answer put off under ticket waits here; then it is given.
    bool Answer(int ticket, const std::string& answer)
    {
        for (Answer_& a : answers)
            if (a.ticket == ticket) {
                // Ticket 0 marks the entry as ready. With entries 7, 8 and 0 waiting, answering 8
                // writes nothing, since 7 is still open at the front; answering 7 then writes all
                // three in order.
                a.ticket = 0;
                a.text = answer;
                // The answers go in the order of their lines.
                while (!answers.empty() && !answers.front().ticket) {
                    std::string text = answers.front().text;
                    // The text was copied and the entry removed before the write, so the queue no
                    // longer holds an answer that is already in the output.
                    answers.erase(answers.begin());
                    Write(text);
                }
                return true;
            }
        return false;
    }

    // An answer that is ready at once still has to queue behind a put-off one, because peers match
    // answers to their lines by order alone.
    void Send(const std::string& answer)
    {
        if (!answers.empty()) answers.push_back({0, answer});
        else Write(answer);
    }

    void Write(const std::string& answer)
    {
        output += answer;
        output += '\n';
        // Measured before sending, so the answer just added counts towards the limit along with
        // what the peer has not read.
        if (output.size() > MAX_PENDING_OUTPUT) {
            debug->printf("ControlSocket: peer does not read its answers, closed");
            closing = true;
            return;
        }
        Flush();
    }

    // Writes what the socket takes; a failed peer is marked closing.
    bool Flush()
    {
        while (!output.empty()) {
            // MSG_NOSIGNAL makes a vanished peer an error of this call instead of a SIGPIPE, which
            // by default would end the process.
            ssize_t n = send(fd, output.data(), output.size(), MSG_NOSIGNAL);
            if (n > 0) {
                output.erase(0, size_t(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
            closing = true;
            return true;
        }
        // Write readiness is watched just while output is left. Watching it with nothing to send
        // would wake the loop again and again, as an idle socket is nearly always writable. The
        // pollout flag remembers the last request, so the multiplexer is told of changes alone.
        bool want = !output.empty();
        if (want != pollout) {
            pollout = want;
            owner->iomux->FDReAdd(this, pollout);
        }
        return true;
    }

    ControlSocket* owner;
    std::string line, output;
    // Answers behind one put off (ticket 0: given), in the order of lines.
    struct Answer_ {
        // Above 0 while the answer is still awaited, 0 once the text is ready to go out.
        int ticket;
        std::string text;
    };
    std::vector<Answer_> answers;
    bool discarding = false;
    bool closing = false;
    bool pollout = false;
};

// Each failure is logged and returns with no listener, so the object exists but does not serve;
// Listening() tells the two apart. The folder is judged before the path, since the socket's place
// depends on who may write there.
ControlSocket::ControlSocket(IIoMux* iomux, UControlSocket* user, const std::string& documents)
    : iomux(iomux), user(user), path(documents + "/p"), lateTimer(iomux, this)
{
    struct stat st;
    // Whoever may write into the folder may put another socket there.
    if (stat(documents.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 022)) {
        debug->printf("ControlSocket: %s is not a folder of this user only, no control socket", documents.c_str());
        return;
    }
    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL, which the zeroed address supplies. Linux
    // has 108 bytes there, so 107 characters fit.
    if (path.size() >= sizeof(addr.sun_path)) {
        debug->printf("ControlSocket: path too long: %s", path.c_str());
        return;
    }
    memcpy(addr.sun_path, path.c_str(), path.size());
    // lstat does not follow links, so a symbolic link at this path counts as something other than
    // a socket and is left alone, like a regular file.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            debug->printf("ControlSocket: %s exists and is not a socket", path.c_str());
            return;
        }
        // bind fails on a path that exists, and a socket file outlasts the process that made it,
        // so one left by an earlier run has to go first.
        unlink(path.c_str());
    }
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        debug->printf("ControlSocket: socket() failed (%s)", strerror(errno));
        return;
    }
    // Owner-only before anyone can connect.
    if (bind(s, (sockaddr*)&addr, sizeof(addr)) != 0 || chmod(path.c_str(), 0600) != 0 || listen(s, 16) != 0) {
        debug->printf("ControlSocket: cannot listen on %s (%s)", path.c_str(), strerror(errno));
        close(s);
        unlink(path.c_str());
        return;
    }
    listener.reset(new Listener(this));
    iomux->FDAdd(s, listener.get(), false);
}

ControlSocket::~ControlSocket()
{
    // The multiplexer holds plain pointers to these contexts, so each is closed there before its
    // object is destroyed.
    for (auto& c : connections) iomux->FDClose(c.get());
    connections.clear();
    if (listener) {
        iomux->FDClose(listener.get());
        // Removed just when this object was listening, so a server that failed to start does not
        // delete what it found at the path.
        unlink(path.c_str());
    }
}

bool ControlSocket::Listening() const
{
    return listener != nullptr;
}

void ControlSocket::Accept()
{
    // One notification may stand for several waiting peers, so the loop accepts until the
    // non-blocking call has no more or fails.
    for (;;) {
        int s = accept4(listener->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s < 0) return;
        if (!DescriptorPeerIsSameUser(s)) {
            debug->printf("ControlSocket: peer of another user refused");
            close(s);
            continue;
        }
        // With no room for another descriptor the peer is closed at once. ControlSendUrl at the
        // other end reports that as Refused, because its connection had succeeded.
        if (!iomux->CanAcceptFD()) {
            close(s);
            continue;
        }
        connections.emplace_back(new Connection(this, s));
        iomux->FDAdd(s, connections.back().get(), false);
    }
}

// Destroys the connection, after taking it out of the multiplexer. Callers must not use the
// pointer afterwards, and a loop over the connections must stop or start over. A connection not in
// the list is ignored.
void ControlSocket::Drop(Connection* connection)
{
    for (auto it = connections.begin(); it != connections.end(); ++it)
        if (it->get() == connection) {
            iomux->FDClose(connection);
            connections.erase(it);
            return;
        }
}

namespace {

// The refusal of a URL, with the reason when there is one, written by the
// project's JSON writer so that any text of it stays one line.
std::string RefusedAnswer(const std::string& why)
{
    // Room for six bytes per byte of the reason plus 64 for the fixed members, so 10 bytes of
    // reason give 124. The final resize cuts it to the length encoded.
    std::string out(why.size() * 6 + 64, '\0');
    json_io json(&out[0]);
    uint16 base = json.add_object(JSON_ID_NONE, nullptr);
    json.add_string(base, "type", "url");
    json.add_string(base, "result", "refused");
    if (!why.empty()) json.add_string(base, "reason", why.c_str(), int(why.size()));
    out.resize(json.encode());
    return out;
}

}  // namespace

// Ends the wait for one ticket. A ticket that is unknown, already answered or timed out is
// ignored, so a late second call has no effect. When the peer has gone in the meantime, no
// connection claims the ticket and the answer is dropped.
void ControlSocket::AnswerUrl(int ticket, bool taken, const std::string& why)
{
    auto it = std::find_if(late.begin(), late.end(), [&](const Late& l) { return l.ticket == ticket; });
    if (it == late.end()) return;
    late.erase(it);
    const std::string answer = taken ? "{\"type\":\"url\",\"result\":\"taken\"}" : RefusedAnswer(why);
    for (size_t i = 0; i < connections.size(); i++) {
        Connection* c = connections[i].get();
        if (!c->Answer(ticket, answer)) continue;
        // Answer may have written to a peer that failed. It is dropped here, outside its own
        // member functions, and the break then leaves the loop whose list has changed.
        if (c->closing) Drop(c);
        break;
    }
    TimeAnswers();
}

// One timer serves all put-off answers. Every entry is due the same span after it was added at the
// back, so the front one is due first. Must be called whenever the list changes.
void ControlSocket::TimeAnswers()
{
    if (late.empty()) {
        lateTimer.Cancel();
        return;
    }
    // Due at 5000 with the clock at 3200 gives 1800 ms; an answer already overdue gives 0 rather
    // than a negative number turned into a huge unsigned one.
    int64_t left = int64_t(late.front().due) - NowMs();
    lateTimer.Start(unsigned(left > 0 ? left : 0));
}

void ControlSocket::TimerOnTimeout(ITimer*)
{
    // Handed on all the same: what became of it, the program's own terminal
    // says.
    while (!late.empty() && int64_t(late.front().due) <= NowMs()) AnswerUrl(late.front().ticket, true, std::string());
    TimeAnswers();
}

// Gives the answer for one line without its newline. It is empty when the line was dropped or when
// the answer is put off; in the second case later holds the ticket. A null later means that
// nothing can be put off.
std::string ControlSocket::HandleLine(const char* data, size_t length, int* later)
{
    ControlMessage m;
    std::string reason;
    ControlParse r = ParseControlLine(data, length, &m, &reason);
    if (r != ControlParse::Ok) {
        // The reason may quote the peer's text: one short line in the log.
        if (reason.size() > 120) reason = reason.substr(0, 120) + "...";
        // Control characters become question marks so that the entry stays on one line; bytes from
        // 0x80 up pass, which leaves UTF-8 text readable.
        for (char& c : reason)
            if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
        debug->printf("ControlSocket: line dropped (%s)", reason.c_str());
        return std::string();
    }
    const char* result = "done";
    std::string why;
    switch (m.type) {
    case ControlType::Lifecycle: user->ControlLifecycleEvent(m.lifecycle); break;
    case ControlType::Url: {
        // Holds the ticket a put-off answer would get, and is nonzero just during the call to the
        // user object. It must be the same number that ++lastTicket yields further down.
        deferrable = later ? lastTicket + 1 : 0;
        deferred = false;
        bool taken = user->ControlOpenUrl(m.url, &why);
        // A refusal is answered at once, even when putting off was asked for.
        bool put = taken && deferred;
        deferrable = 0;
        deferred = false;
        if (put) {
            *later = ++lastTicket;
            late.push_back({*later, uint64_t(NowMs() + CONTROL_URL_ANSWER_MS)});
            TimeAnswers();
            return std::string();
        }
        if (taken) return "{\"type\":\"url\",\"result\":\"taken\"}";
        return RefusedAnswer(why);
    }
    case ControlType::Push: user->ControlPush(m.pushKind, m.payload, m.completion); break;
    case ControlType::Intent: user->ControlIntent(m.handle, m.name, m.video); break;
    case ControlType::CallAction: user->ControlCallAction(m); break;
    case ControlType::Proximity: user->ControlProximity(m.near); break;
    case ControlType::Orientation: user->ControlOrientation(m.orientation); break;
    case ControlType::Cellular: user->ControlCellularCall(m.call, m.cellular); break;
    }
    // Put together as plain text, since the type names are fixed words of the table that need no
    // escaping. "done" says that the message was handed on, not what came of it.
    return std::string("{\"type\":\"") + ControlTypeName(m.type) + "\",\"result\":\"" + result + "\"}";
}

// ---------------------------------------------------------------- client

namespace {

// Waits for fd to be ready for events until the deadline.
bool WaitFor(int fd, short events, int64_t deadline)
{
    for (;;) {
        // Worked out anew in each round, so an interrupted poll does not extend the wait. A poll
        // that times out comes back here and fails the next test.
        int64_t left = deadline - NowMs();
        if (left <= 0) return false;
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, int(left));
        // An error or a hangup on the descriptor also counts as ready; the send or recv that
        // follows reports it.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

}  // namespace

// Sends one URL and waits for its answer. NoServer is returned just for failures before anything
// is sent. After that each failure, including a timeout, is Refused, and Taken needs the server's
// word for it. The reason is changed only when a reply that is not "taken" brings one.
ControlSendResult ControlSendUrl(const std::string& documents, const std::string& url, int timeoutMs,
                                 std::string* reason)
{
    std::string path = documents + "/p";
    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return ControlSendResult::NoServer;
    memcpy(addr.sun_path, path.c_str(), path.size());
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return ControlSendResult::NoServer;
    if (connect(s, (sockaddr*)&addr, sizeof(addr)) != 0 || !DescriptorPeerIsSameUser(s)) {
        close(s);
        return ControlSendResult::NoServer;
    }
    // Done after connecting, so connect itself may block; from here on each wait is bounded by the
    // deadline.
    SetNonBlocking(s);
    // The URL as a JSON string: composed by the project's writer.
    std::string out(url.size() * 6 + 64, '\0');
    json_io json(&out[0]);
    uint16 base = json.add_object(JSON_ID_NONE, nullptr);
    json.add_string(base, "type", "url");
    json.add_string(base, "url", url.c_str(), int(url.size()));
    out.resize(json.encode());
    // The server would drop a longer line unanswered.
    if (out.size() > CONTROL_MAX_LINE) {
        close(s);
        return ControlSendResult::Refused;
    }
    out += '\n';
    // One deadline covers sending and receiving together: of 3000 ms, a send that took 1000 leaves
    // 2000 for the answer.
    int64_t deadline = NowMs() + timeoutMs;
    size_t sent = 0;
    while (sent < out.size()) {
        ssize_t n = send(s, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += size_t(n);
        else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitFor(s, POLLOUT, deadline)) break;
        }
        else break;
    }
    std::string answer;
    ControlSendResult result = ControlSendResult::Refused;
    // Entered just when the whole line went out, and left through the breaks. After a partial send
    // the server has no complete line to answer, so waiting would be pointless.
    while (sent == out.size()) {
        char buffer[256];
        ssize_t n = recv(s, buffer, sizeof(buffer), 0);
        if (n > 0) {
            answer.append(buffer, size_t(n));
            size_t nl = answer.find('\n');
            if (nl == std::string::npos) {
                // A peer that sends more than 4096 bytes without a newline is given up on, and the
                // result stays Refused.
                if (answer.size() > 4096) break;
                continue;
            }
            // Cuts off the newline and anything behind it, leaving the reader one NUL-terminated
            // object.
            answer.resize(nl);
            json_io reply(&answer[0]);
            uint16 b;
            if (reply.decode() && (b = reply.get_object(JSON_ID_NONE, nullptr)) != JSON_ID_NONE) {
                const char* r = reply.get_string(b, "result");
                if (r && strcmp(r, "taken") == 0) result = ControlSendResult::Taken;
                const char* why = reply.get_string(b, "reason");
                if (why && reason && result != ControlSendResult::Taken) *reason = why;
            }
            break;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitFor(s, POLLIN, deadline)) break;
            continue;
        }
        break;
    }
    close(s);
    return result;
}

int ControlUrlExitCode(ControlSendResult result)
{
    // Zero means that the running instance took the URL; NoServer and Refused share the exit code
    // 1.
    return result == ControlSendResult::Taken ? 0 : 1;
}
