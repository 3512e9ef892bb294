#include "appservice/login_guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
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

// An address as the 16 bytes of IPv6 (IPv4 mapped); false when it is none.
bool AddressBytes(const char* text, unsigned char out[16])
{
    if (!text) return false;
    std::string t = text;
    if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
    in_addr v4;
    if (inet_pton(AF_INET, t.c_str(), &v4) == 1) {
        memset(out, 0, 10);
        out[10] = out[11] = 0xff;
        memcpy(out + 12, &v4, 4);
        return true;
    }
    return inet_pton(AF_INET6, t.c_str(), out) == 1;
}

bool IsLoopback(const unsigned char a[16])
{
    static const unsigned char mapped[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
    static const unsigned char one[16] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
    return (!memcmp(a, mapped, 12) && a[12] == 127) || !memcmp(a, one, 16);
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
    if (n == 8) {
        memset(out, 0, 10);
        out[10] = out[11] = 0xff;
        memcpy(out + 12, raw, 4);
    }
    else
        memcpy(out, raw, 16);
    return true;
}

// The owner of the socket whose local end is address:port in one table.
bool FindOwner(const char* table, const unsigned char address[16], uint16 port, uint32* uid)
{
    FILE* f = fopen(table, "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    if (!fgets(line, sizeof(line), f)) {
        fclose(f);
        return false;
    }
    while (!found && fgets(line, sizeof(line), f)) {
        // "sl local_address rem_address st tx:rx tr:when retrnsmt uid ..."
        char local[64], remote[64], state[8];
        unsigned long owner = 0;
        if (sscanf(line, "%*s %63s %63s %7s %*s %*s %*s %lu", local, remote, state, &owner) != 4) continue;
        const char* colon = strchr(local, ':');
        if (!colon) continue;
        unsigned char a[16];
        if (!TableAddress(local, (size_t)(colon - local), a) || memcmp(a, address, 16)) continue;
        if (strtoul(colon + 1, nullptr, 16) != port) continue;
        // Only a connected socket is the peer: a listening one on the same
        // address and port is someone else, and one in TIME_WAIT (which the
        // table shows as uid 0) an earlier connection from the same port.
        if (strcmp(state, "01")) continue;
        *uid = (uint32)owner;
        found = true;
    }
    fclose(f);
    return found;
}

}  // namespace

// ------------------------------------------------------------------ peers

bool LoopbackSocketOwner(const char* address, uint16 port, uint32* uid)
{
    unsigned char a[16];
    if (!AddressBytes(address, a) || !IsLoopback(a) || !port) return false;
    return FindOwner("/proc/net/tcp", a, port, uid) || FindOwner("/proc/net/tcp6", a, port, uid);
}

LoginPeer LoginPeer::Of(const char* address, uint16 port)
{
    uint32 uid = 0;
    if (LoopbackSocketOwner(address, port, &uid)) return User(uid);
    unsigned char a[16];
    // A loopback peer the tables do not show (gone already) tells nothing
    // of who it was: it counts with every other such one.
    if (AddressBytes(address, a) && IsLoopback(a)) return Address("loopback");
    return Address(address ? address : "");
}

LoginPeer LoginPeer::User(uint32 uid)
{
    LoginPeer p;
    p.key = "uid " + std::to_string(uid);
    return p;
}

LoginPeer LoginPeer::Address(const char* address)
{
    LoginPeer p;
    p.key = std::string("address ") + (address ? address : "");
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

uint64 LoginGuard::NowMs() const { return clock(); }

unsigned LoginGuard::Delay(const Count& c)
{
    if (c.failures < LOGIN_FREE_FAILURES) return 0;
    unsigned over = c.failures - LOGIN_FREE_FAILURES;
    return over >= 5 ? LOGIN_MAX_DELAY_MS : std::min(LOGIN_MAX_DELAY_MS, LOGIN_FIRST_DELAY_MS << over);
}

LoginGuard::Count* LoginGuard::Find(const LoginPeer& peer)
{
    auto it = counts.find(peer.Key());
    if (it != counts.end()) return &it->second;
    if (counts.size() >= LOGIN_MAX_GUESSERS) {
        it = counts.find(OVERFLOW_KEY);
        if (it != counts.end()) return &it->second;
    }
    return nullptr;
}

LoginGuard::Count* LoginGuard::Make(const LoginPeer& peer)
{
    if (Count* c = Find(peer)) return c;
    return &counts[counts.size() >= LOGIN_MAX_GUESSERS ? std::string(OVERFLOW_KEY) : peer.Key()];
}

LoginGuard::Turn LoginGuard::Ask(const LoginPeer& peer, ULoginTurn* user)
{
    Count* c = Find(peer);
    if (!c || c->failures < LOGIN_FREE_FAILURES) return Turn::Now;
    // One login of a guesser at a time has the next turn; the others learn
    // nothing, so parallel guesses get no more comparisons than one.
    if (c->waiting) return Turn::Refused;
    uint64 now = NowMs();
    if (now >= c->nextMs) {
        c->nextMs = now + Delay(*c);
        return Turn::Now;
    }
    c->waiting = user;
    Schedule();
    return Turn::Wait;
}

void LoginGuard::Withdraw(ULoginTurn* user)
{
    if (!user) return;
    for (auto& entry : counts) {
        if (entry.second.waiting != user) continue;
        entry.second.waiting = nullptr;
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
    if (it == counts.end()) return;
    if (it->second.waiting) {
        it->second.failures = 0;
        it->second.nextMs = 0;
    }
    else
        counts.erase(it);
}

void LoginGuard::Schedule()
{
    uint64 first = UINT64_MAX;
    for (const auto& entry : counts)
        if (entry.second.waiting) first = std::min(first, entry.second.nextMs);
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
    // The logins whose wait is over; each may end or add turns when told.
    std::vector<ULoginTurn*> due;
    for (auto& entry : counts) {
        Count& c = entry.second;
        if (!c.waiting || now < c.nextMs) continue;
        due.push_back(c.waiting);
        c.waiting = nullptr;
        // The spacing holds even if the comparison never reports.
        c.nextMs = now + Delay(c);
    }
    Schedule();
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
