#include "appservice/login_guard.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

LoginGuard* installed = nullptr;

// Shared by the guessers beyond LOGIN_MAX_GUESSERS.
const char OVERFLOW_KEY[] = "";

uint64 SteadyMs()
{
    return (uint64)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An IPv4 address (4 bytes) as IPv6 bytes.
void MapV4(const void* v4, unsigned char out[16])
{
    memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    memcpy(out + 12, v4, 4);
}

// An address as the 16 bytes of IPv6 (IPv4 mapped); false when it is none.
bool AddressBytes(const char* text, unsigned char out[16])
{
    if (!text) return false;
    std::string t = text;
    if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
    in_addr v4;
    if (inet_pton(AF_INET, t.c_str(), &v4) == 1) {
        MapV4(&v4, out);
        return true;
    }
    return inet_pton(AF_INET6, t.c_str(), out) == 1;
}

bool IsMapped(const unsigned char a[16])
{
    static const unsigned char prefix[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
    return !memcmp(a, prefix, 12);
}

bool IsLoopback(const unsigned char a[16])
{
    static const unsigned char one[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
    return (IsMapped(a) && a[12] == 127) || !memcmp(a, one, 16);
}

// A table address of /proc/net/tcp ("0100007F") or tcp6 (32 digits): the
// kernel writes each 32-bit word in the machine's byte order.
bool TableAddress(const char* hex, size_t n, unsigned char out[16])
{
    if (n != 8 && n != 32) return false;
    unsigned char raw[16];
    for (size_t w = 0; w < n / 8; w++) {
        char word[9];
        memcpy(word, hex + 8 * w, 8);
        word[8] = 0;
        char* end = nullptr;
        uint32_t v = (uint32_t)strtoul(word, &end, 16);
        if (end != word + 8) return false;
        memcpy(raw + 4 * w, &v, 4);
    }
    if (n == 8)
        MapV4(raw, out);
    else
        memcpy(out, raw, 16);
    return true;
}

// One end of a TCP connection.
struct End {
    unsigned char address[16];  // IPv4 mapped
    uint16 port;
};

// The owner of the socket with the ends own (its local end) and other in one
// of the text tables, compared exactly: a socket on the same local port that
// is connected elsewhere is someone else's.
bool FindOwner(const char* table, const End& own, const End& other, uint32* uid)
{
    FILE* f = fopen(table, "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    if (!fgets(line, sizeof(line), f)) {
        fclose(f);
        return false;
    }
    auto matches = [](const char* field, const End& end) {
        const char* colon = strchr(field, ':');
        unsigned char a[16];
        return colon && TableAddress(field, (size_t)(colon - field), a) && !memcmp(a, end.address, 16) &&
               strtoul(colon + 1, nullptr, 16) == end.port;
    };
    while (!found && fgets(line, sizeof(line), f)) {
        // "sl local_address rem_address st tx:rx tr:when retrnsmt uid ..."
        char local[64], remote[64], state[8];
        unsigned long owner = 0;
        if (sscanf(line, "%*s %63s %63s %7s %*s %*s %*s %lu", local, remote, state, &owner) != 4) continue;
        // Listening and closed sockets (TIME_WAIT) are nobody's connection.
        if (!strcmp(state, "0A") || !strcmp(state, "06")) continue;
        if (!matches(local, own) || !matches(remote, other)) continue;
        *uid = (uint32)owner;
        found = true;
    }
    fclose(f);
    return found;
}

enum class Lookup { Found, None, Unavailable };

// Once the kernel's socket diagnostics found a socket they are known to
// work, and their "no such socket" is believed; before that it may as well
// mean the diagnostics are missing from this kernel.
bool diagnosticsWork = false;

// The exact lookup of the socket with the ends own and other over the
// kernel's socket diagnostics: one request, whatever the tables hold. Its
// TCP state goes to state when asked for.
Lookup DiagnosticsOwner(const End& own, const End& other, uint32* uid, uint8* state = nullptr)
{
    bool v4 = IsMapped(own.address) && IsMapped(other.address);
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    if (fd < 0) return Lookup::Unavailable;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask;
    memset(&ask, 0, sizeof(ask));
    ask.header.nlmsg_len = sizeof(ask);
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.header.nlmsg_seq = 1;
    inet_diag_req_v2& r = ask.request;
    r.sdiag_family = v4 ? AF_INET : AF_INET6;
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = ~0u;
    r.id.idiag_sport = htons(own.port);
    r.id.idiag_dport = htons(other.port);
    memcpy(r.id.idiag_src, v4 ? own.address + 12 : own.address, v4 ? 4 : 16);
    memcpy(r.id.idiag_dst, v4 ? other.address + 12 : other.address, v4 ? 4 : 16);
    r.id.idiag_cookie[0] = r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    Lookup result = Lookup::Unavailable;
    if (sendto(fd, &ask, sizeof(ask), 0, (sockaddr*)&kernel, sizeof(kernel)) != (ssize_t)sizeof(ask)) {
        close(fd);
        return result;
    }
    // The kernel answers within the send: the answer is there already.
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    close(fd);
    if (n <= 0) return result;
    int left = (int)n;
    for (nlmsghdr* h = (nlmsghdr*)buffer; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Lookup::Unavailable;
            int error = ((nlmsgerr*)NLMSG_DATA(h))->error;
            return error == -ENOENT && diagnosticsWork ? Lookup::None : Lookup::Unavailable;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const inet_diag_msg* m = (const inet_diag_msg*)NLMSG_DATA(h);
        diagnosticsWork = true;
        // What the kernel found for these ends must be a connection with
        // exactly them: a listener or a closed one is nobody's. An IPv6
        // socket's IPv4 connection comes with mapped addresses.
        auto same = [&](const __be32* field, const End& end) {
            unsigned char a[16];
            if (m->idiag_family == AF_INET)
                MapV4(field, a);
            else
                memcpy(a, field, 16);
            return !memcmp(a, end.address, 16);
        };
        if (m->idiag_state == TCP_LISTEN || m->idiag_state == TCP_TIME_WAIT || m->idiag_state == TCP_CLOSE ||
            (m->idiag_family != AF_INET && m->idiag_family != AF_INET6) || m->id.idiag_sport != r.id.idiag_sport ||
            m->id.idiag_dport != r.id.idiag_dport || !same(m->id.idiag_src, own) || !same(m->id.idiag_dst, other))
            return Lookup::None;
        *uid = m->idiag_uid;
        if (state) *state = m->idiag_state;
        return Lookup::Found;
    }
    return result;
}

}  // namespace

// ------------------------------------------------------------------ peers

namespace {

// The two ends of a loopback connection; false when they are none.
bool LoopbackEnds(const char* address, uint16 port, const char* localAddress, uint16 localPort, End* own,
                  End* other)
{
    if (!AddressBytes(address, own->address) || !IsLoopback(own->address) || !port) return false;
    if (!AddressBytes(localAddress, other->address) || !IsLoopback(other->address) || !localPort) return false;
    own->port = port;
    other->port = localPort;
    return IsMapped(own->address) == IsMapped(other->address);
}

// An IPv4 connection of an IPv6 socket is in the IPv6 table.
bool TablesOwner(const End& own, const End& other, uint32* uid)
{
    return (IsMapped(own.address) && FindOwner("/proc/net/tcp", own, other, uid)) ||
           FindOwner("/proc/net/tcp6", own, other, uid);
}

}  // namespace

bool LoopbackSocketOwner(const char* address, uint16 port, const char* localAddress, uint16 localPort,
                         uint32* uid)
{
    End own, other;
    if (!LoopbackEnds(address, port, localAddress, localPort, &own, &other)) return false;
    switch (DiagnosticsOwner(own, other, uid)) {
    case Lookup::Found: return true;
    case Lookup::None: return false;
    case Lookup::Unavailable: break;
    }
    return TablesOwner(own, other, uid);
}

bool LoopbackSocketOwnerInTables(const char* address, uint16 port, const char* localAddress, uint16 localPort,
                                 uint32* uid)
{
    End own, other;
    return LoopbackEnds(address, port, localAddress, localPort, &own, &other) && TablesOwner(own, other, uid);
}

bool ServedConnectionOpen(const char* address, uint16 port, bool encrypted)
{
    LoginGuard* guard = LoginGuard::Installed();
    End own, other;
    unsigned char a[16];
    bool v4 = AddressBytes(address, a) && IsMapped(a);
    // This program's end of the connection: the loopback address of the
    // peer's family, on the port it served.
    if (!guard || !LoopbackEnds(v4 ? "127.0.0.1" : "::1", guard->ServedPort(encrypted), address, port, &own, &other))
        return true;
    uint32 uid = 0;
    uint8 state = 0;
    switch (DiagnosticsOwner(own, other, &uid, &state)) {
    case Lookup::Found:
        // The peer has closed its end (CLOSE_WAIT) or the connection ends.
        return state == TCP_ESTABLISHED || state == TCP_SYN_RECV;
    case Lookup::None: return false;
    case Lookup::Unavailable: break;
    }
    return true;
}

LoginPeer LoginPeer::Of(const char* address, uint16 port, const char* localAddress, uint16 localPort)
{
    uint32 uid = 0;
    if (LoopbackSocketOwner(address, port, localAddress, localPort, &uid)) return User(uid);
    unsigned char a[16];
    // A loopback peer the tables do not show (gone already) tells nothing
    // of who it was: it counts with every other such one.
    if (AddressBytes(address, a) && IsLoopback(a)) return Address("loopback");
    return Address(address ? address : "");
}

LoginSender LoginSenderOf(const std::function<const char*(const char*)>& header)
{
    auto is = [&](const char* name, const char* text) {
        const char* value = header(name);
        return value && !strcasecmp(value, text);
    };
    // A prefetch or a prerender is fetched for a page (its speculation
    // rules, its links), whatever else the browser says of it: chromium
    // sends a page's prerender of an address with its password in it as
    // if the person had typed that address.
    if (header("Sec-Purpose") || header("Purpose")) return LoginSender::Page;
    // An address the person typed or chose. A click is no mark of the
    // person: for a few seconds after one the browser marks every
    // navigation the page starts as the person's ("Sec-Fetch-User: ?1").
    if (is("Sec-Fetch-Site", "none")) return LoginSender::Person;
    // A frame's own navigation (no form posted into it, which names its
    // origin). Where no page is of its origin (the log's own hosts) it
    // carries what the browser holds for that origin, the person's answer
    // to its login prompt, never a page's guess: the browser refuses a
    // frame of another origin whose address holds a login. Of a page's
    // own origin it may carry the page's login (the caller sees to that).
    if (is("Sec-Fetch-Mode", "navigate") && (is("Sec-Fetch-Dest", "iframe") || is("Sec-Fetch-Dest", "frame")) &&
        !header("Origin"))
        return LoginSender::Frame;
    if (header("Sec-Fetch-Site") || header("Sec-Fetch-Mode") || header("Origin")) return LoginSender::Page;
    return LoginSender::Program;
}

const char* LoginSenderName(LoginSender sender)
{
    switch (sender) {
    case LoginSender::Program: return "program";
    case LoginSender::Person: return "person";
    case LoginSender::Frame: return "frame";
    case LoginSender::Page: return "page";
    }
    return "page";
}

bool LoginPeer::IsThisProgramsUser() const { return who == User((uint32)getuid()).who; }

LoginPeer LoginPeer::SentBy(LoginSender sender) const
{
    LoginPeer p = *this;
    // Any other peer counts as one whatever it sends: the headers are its
    // to choose. This program's own user is the person, whose programs can
    // read the password anyway; the only guesser that user brings is a
    // page in the person's browser, which cannot send as anything but a
    // page.
    if (IsThisProgramsUser()) p.key = who + " by " + LoginSenderName(sender);
    return p;
}

LoginPeer LoginPeer::OfServed(const char* address, uint16 port, bool encrypted, LoginSender sender)
{
    LoginGuard* guard = LoginGuard::Installed();
    unsigned char a[16];
    // The web server listens on these two; an IPv4 peer reached the first.
    bool v4 = AddressBytes(address, a) && IsMapped(a);
    return Of(address, port, v4 ? "127.0.0.1" : "::1", guard ? guard->ServedPort(encrypted) : 0).SentBy(sender);
}

LoginPeer LoginPeer::User(uint32 uid)
{
    LoginPeer p;
    p.who = p.key = "uid " + std::to_string(uid);
    return p;
}

LoginPeer LoginPeer::Address(const char* address)
{
    LoginPeer p;
    p.who = p.key = std::string("address ") + (address ? address : "");
    return p;
}

// ------------------------------------------------------------------ guard

LoginGuard::LoginGuard(IIoMux* iomux, std::function<uint64()> now)
    : timer(iomux, this), clock(now ? std::move(now) : std::function<uint64()>(SteadyMs))
{
}

LoginGuard::~LoginGuard()
{
    if (installed == this) installed = nullptr;
}

LoginGuard* LoginGuard::Installed() { return installed; }

void LoginGuard::Install() { installed = this; }

void LoginGuard::ServedAt(uint16 http, uint16 https)
{
    httpPort = http;
    httpsPort = https;
}

uint64 LoginGuard::NowMs() const { return clock(); }

unsigned LoginGuard::Delay(const Count& c)
{
    if (c.failures < LOGIN_FREE_FAILURES) return 0;
    unsigned over = c.failures - LOGIN_FREE_FAILURES;
    return over >= 5 ? LOGIN_MAX_DELAY_MS : std::min(LOGIN_MAX_DELAY_MS, LOGIN_FIRST_DELAY_MS << over);
}

bool LoginGuard::Overflows(const LoginPeer& peer) const
{
    // The person is counted apart however many others guess: sharing a
    // count with them would keep the person waiting behind them.
    return counts.size() >= LOGIN_MAX_GUESSERS && !peer.IsThisProgramsUser();
}

LoginGuard::Count* LoginGuard::Find(const LoginPeer& peer)
{
    auto it = counts.find(peer.Key());
    if (it != counts.end()) return &it->second;
    if (Overflows(peer)) {
        it = counts.find(OVERFLOW_KEY);
        if (it != counts.end()) return &it->second;
    }
    return nullptr;
}

LoginGuard::Count* LoginGuard::Make(const LoginPeer& peer)
{
    if (Count* c = Find(peer)) return c;
    return &counts[Overflows(peer) ? std::string(OVERFLOW_KEY) : peer.Key()];
}

LoginGuard::Turn LoginGuard::Ask(const LoginPeer& peer, ULoginTurn* user)
{
    Count* c = Find(peer);
    if (!c || c->failures < LOGIN_FREE_FAILURES) return Turn::Now;
    uint64 now = NowMs();
    if (c->waiting.empty() && now >= c->nextMs) {
        c->nextMs = now + Delay(*c);
        return Turn::Now;
    }
    // Behind those already waiting: parallel guesses get one comparison a
    // wait between them, as one after another would.
    c->waiting.push_back(user);
    Schedule();
    return Turn::Wait;
}

void LoginGuard::Withdraw(ULoginTurn* user)
{
    if (!user) return;
    for (auto& entry : counts) {
        std::deque<ULoginTurn*>& w = entry.second.waiting;
        auto it = std::find(w.begin(), w.end(), user);
        if (it == w.end()) continue;
        w.erase(it);
        Schedule();
        return;
    }
}

const char* LoginGuard::Check(const LoginPeer& peer, std::initializer_list<const char*> passwords,
                              const std::function<bool(const char*)>& matches)
{
    bool compared = false;
    for (const char* password : passwords) {
        if (!password) continue;
        compared = true;
        if (matches(password)) {
            Succeeded(peer);
            return password;
        }
    }
    if (compared) Failed(peer);
    return nullptr;
}

void LoginGuard::Failed(const LoginPeer& peer)
{
    Count* c = Make(peer);
    if (c->failures < 1000) c->failures++;
    if (c->failures >= LOGIN_FREE_FAILURES) c->nextMs = std::max(c->nextMs, NowMs() + Delay(*c));
}

void LoginGuard::Succeeded(const LoginPeer& peer)
{
    auto it = counts.find(peer.Key());
    // Logins of the same peer still waiting were made beside the right one
    // (a page guessing in the person's own browser): they keep the count,
    // or each right login of the person would buy the guesser its free
    // guesses again.
    if (it == counts.end() || !it->second.waiting.empty()) return;
    counts.erase(it);
}

void LoginGuard::Schedule()
{
    uint64 first = UINT64_MAX;
    for (const auto& entry : counts)
        if (!entry.second.waiting.empty()) first = std::min(first, entry.second.nextMs);
    if (first == UINT64_MAX) {
        timer.Cancel();
        return;
    }
    uint64 now = NowMs();
    timer.Start(first > now ? (unsigned)std::min<uint64>(first - now, LOGIN_MAX_DELAY_MS) : 0);
}

void LoginGuard::TimerOnTimeout(ITimer*)
{
    uint64 now = NowMs();
    // The logins whose wait is over, the next of each peer (once a peer has
    // no wait, after a right password, the timer comes again at once for
    // the one behind); each may end or add turns when told.
    std::vector<ULoginTurn*> due, gone;
    for (auto& entry : counts) {
        Count& c = entry.second;
        // A login whose client went away costs no one a turn: the next
        // behind it takes this one.
        while (!c.waiting.empty() && now >= c.nextMs && !c.waiting.front()->LoginClientThere()) {
            gone.push_back(c.waiting.front());
            c.waiting.pop_front();
        }
        if (!c.waiting.empty() && now >= c.nextMs) {
            due.push_back(c.waiting.front());
            c.waiting.pop_front();
            // The spacing holds even if the comparison never reports.
            c.nextMs = now + Delay(c);
        }
    }
    Schedule();
    for (ULoginTurn* user : gone) user->LoginGone();
    for (ULoginTurn* user : due) user->LoginTurn();
}

LoginGuard::Turn LoginGuard::AskInstalled(const LoginPeer& peer, ULoginTurn* user)
{
    return installed ? installed->Ask(peer, user) : Turn::Now;
}

void LoginGuard::WithdrawInstalled(ULoginTurn* user)
{
    if (installed) installed->Withdraw(user);
}

const char* LoginGuard::CheckInstalled(const LoginPeer& peer, std::initializer_list<const char*> passwords,
                                       const std::function<bool(const char*)>& matches)
{
    if (installed) return installed->Check(peer, passwords, matches);
    for (const char* password : passwords)
        if (password && matches(password)) return password;
    return nullptr;
}
