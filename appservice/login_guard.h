// One count of wrong passwords for each one who guesses. Every local login
// (the app websocket sessions of every service, their login checks, the
// log download, the contact photos, the certificate profile and the start
// page's server form) asks it for a turn before it compares a password, and
// compares through it. After a few failures of one guesser the next of its
// comparisons waits, longer after each further failure. Its logins that
// ask while one waits line up behind it, and each is compared a wait after
// the one before: guesses made in parallel, on many connections or through
// different paths, are slowed as one. None is refused unseen, so a right
// password is never turned away because a guess of the same guesser (a
// page in the person's own browser) waits: it is compared in its turn.
//
// A guesser is the local user behind the connection, as the kernel tells it
// for a loopback peer by the socket with both ends of that connection
// (anyone may connect to the local port, and one local port serves many
// connections to different places, but nobody can pose as another uid):
// another user's guessing never holds the person's own logins back. A peer
// on another machine counts by its address. A login of this program's own
// user to the web server counts, besides, by what sent it (LoginSender): a
// page in the person's own browser is the person's uid too, and however
// many guesses it keeps waiting, the person's own logins (a program such
// as curl, an address the person typed, the answer to the browser's login
// prompt in a frame) never line up behind them.
//
// The program's composition root installs one; without one (a component on
// its own) every comparison runs at once. Loop thread only.
#pragma once

#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>

#include "runtime/int_types.h"
#include "runtime/iomux.h"

// Wrong passwords taken at full speed; each one after them doubles the
// wait before the next comparison, up to the longest.
constexpr unsigned LOGIN_FREE_FAILURES = 3;
constexpr unsigned LOGIN_FIRST_DELAY_MS = 1000;
constexpr unsigned LOGIN_MAX_DELAY_MS = 16000;
// Guessers counted apart; those beyond share one count (this program's own
// user is always counted apart).
constexpr size_t LOGIN_MAX_GUESSERS = 256;

// What sent a login to the web server, as the request tells it. A browser
// adds to every request of a page "Sec-Fetch-*" (to this program's
// addresses, which it trusts as local) and names the page's origin on a
// websocket or a form; a page can neither remove those nor forge the
// values the browser keeps for an address the person typed or chose
// ("Sec-Fetch-Site: none", unless it is a prefetch or a prerender, which
// says so in "Sec-Purpose"). A frame's navigation is the person's answer
// to the browser's login prompt only at an origin no page can be of (the
// log's own hosts, where the settings page's Download is had): a page
// opened at the top with a login in its address passes that login on to
// every frame of its own origin it adds, and the browser refuses a frame
// of another origin with a login in its address. A program (curl, the
// system client) sends none of them.
enum class LoginSender {
    Program,
    Person,  // an address the person typed or chose in the browser
    Frame,   // a frame's navigation: the person's answer to the prompt
             // where no page is of the frame's origin
    Page,    // whatever a page's script may send
};
// header: the request's header field of that name, or null.
LoginSender LoginSenderOf(const std::function<const char*(const char*)>& header);
const char* LoginSenderName(LoginSender sender);

// Who makes a login attempt.
class LoginPeer {
public:
    // The peer of a connection whose ends are address:port (the peer's) and
    // localAddress:localPort (this program's): a loopback peer is the owner
    // of the socket that is the other end of that very connection (as the
    // kernel tells it), any other its address.
    static LoginPeer Of(const char* address, uint16 port, const char* localAddress, uint16 localPort);
    // The peer of a connection to this program's web server, whose own end
    // is the loopback address of the peer's family on the installed guard's
    // https port (encrypted) or http port, counted apart for each sender.
    static LoginPeer OfServed(const char* address, uint16 port, bool encrypted, LoginSender sender);
    static LoginPeer User(uint32 uid);
    static LoginPeer Address(const char* address);
    // The same peer, counted apart for each sender if it is this
    // program's own user.
    LoginPeer SentBy(LoginSender sender) const;
    bool IsThisProgramsUser() const;

    // What the guard counts by.
    const std::string& Key() const { return key; }
    // Who it is, whatever sent the login.
    const std::string& Who() const { return who; }

private:
    std::string who, key;
};

// The owner of the loopback TCP socket whose own end is address:port and
// whose other end is localAddress:localPort (the peer's socket of a
// connection to this program); false when there is none. One exact lookup
// in the kernel's socket tables, whatever else they hold.
bool LoopbackSocketOwner(const char* address, uint16 port, const char* localAddress, uint16 localPort,
                         uint32* uid);
// The same from the kernel's text tables, read through (what the lookup
// falls back to where the socket diagnostics are missing).
bool LoopbackSocketOwnerInTables(const char* address, uint16 port, const char* localAddress, uint16 localPort,
                                 uint32* uid);

// Whether this program's end of a connection to its web server (from the
// peer at address:port, over TLS or not) is still open: false once the
// peer closed its end or the connection is gone. A closed end is not seen
// by the web server while it reads nothing more of the connection (a
// request waiting for its answer).
bool ServedConnectionOpen(const char* address, uint16 port, bool encrypted);

// A login that waits for its turn.
class ULoginTurn {
public:
    // The comparison may run now.
    virtual void LoginTurn() = 0;
    // Asked when its turn comes: whether whoever made the login is still
    // there for its outcome (its connection open).
    virtual bool LoginClientThere() { return true; }
    // It lost its place, its client gone; no turn comes.
    virtual void LoginGone() {}

protected:
    ~ULoginTurn() {}
};

class LoginGuard final : public UTimer {
public:
    enum class Turn {
        Now,   // compare now (Check)
        Wait,  // LoginTurn comes later; compare then
    };

    // now: the clock the waits are measured on, in milliseconds (a steady
    // clock unless a test brings its own).
    explicit LoginGuard(IIoMux* iomux, std::function<uint64()> now = nullptr);
    ~LoginGuard();
    LoginGuard(const LoginGuard&) = delete;
    LoginGuard& operator=(const LoginGuard&) = delete;

    // The program's guard while one is installed, else null.
    static LoginGuard* Installed();
    void Install();
    // The web server's ports, once it listens (0: none of that kind).
    void ServedAt(uint16 http, uint16 https);
    uint16 ServedPort(bool encrypted) const { return encrypted ? httpsPort : httpPort; }

    // Before a comparison. A waiting user that goes away calls Withdraw.
    Turn Ask(const LoginPeer& peer, ULoginTurn* user);
    void Withdraw(ULoginTurn* user);
    // The comparison of one attempt of a peer, once it has its turn: matches
    // is asked about each password the attempt may carry (the given ones in
    // order, those left null skipped) until one fits; the outcome counts for
    // the peer. Returns the password that fitted, or null. Without any
    // password to compare nothing counts.
    const char* Check(const LoginPeer& peer, std::initializer_list<const char*> passwords,
                      const std::function<bool(const char*)>& matches);

    // Through the installed guard, or at once without one.
    static Turn AskInstalled(const LoginPeer& peer, ULoginTurn* user);
    static void WithdrawInstalled(ULoginTurn* user);
    static const char* CheckInstalled(const LoginPeer& peer, std::initializer_list<const char*> passwords,
                                      const std::function<bool(const char*)>& matches);

    void TimerOnTimeout(ITimer* timer) override;

private:
    struct Count {
        unsigned failures = 0;
        uint64 nextMs = 0;  // no comparison of this peer before this
        // Its logins waiting for a turn, the next first. Each is a live
        // connection of the peer: they are no more than its descriptors.
        std::deque<ULoginTurn*> waiting;
    };

    uint64 NowMs() const;
    static unsigned Delay(const Count& c);
    // The count of a peer; created on its first failure only.
    Count* Find(const LoginPeer& peer);
    // A peer without a count of its own would share the last one.
    bool Overflows(const LoginPeer& peer) const;
    Count* Make(const LoginPeer& peer);
    void Failed(const LoginPeer& peer);
    void Succeeded(const LoginPeer& peer);
    // The timer runs for the earliest waiting login.
    void Schedule();

    ITimer timer;
    std::function<uint64()> clock;
    std::map<std::string, Count> counts;
    uint16 httpPort = 0, httpsPort = 0;
};
