// The one-time code of the start address. The address a person opens passes
// through places other local users can read (a browser's command line, a
// terminal's scroll-back), so it carries this code in place of the service
// password: the start page exchanges it, over the client's own origin, for
// a credential of this run, once and within a few minutes. Only the code issued last is
// valid; a new one ends the one before.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/int_types.h"
#include "runtime/log_redact.h"

class StartCode {
public:
    static constexpr uint64 LIFETIME_MS = 5 * 60 * 1000;
    // Hexadecimal digits: 128 random bits, safe in an address as they are.
    static constexpr unsigned LENGTH = 32;

    // Used: the code taken last, brought again (whoever brought it first
    // has the password). Expired: a code of this run past its lifetime;
    // Replaced: one of this run that a newer one ended before it was used.
    // Refused: no code of this run (a guess, or an earlier run's).
    enum class Result { Taken, Refused, Expired, Used, Replaced };

    StartCode() {}
    ~StartCode()
    {
        Forget();
        std::fill(taken.begin(), taken.end(), 0);
        for (Earlier& e : earlier) std::fill(e.code.begin(), e.code.end(), 0);
    }
    StartCode(const StartCode&) = delete;
    StartCode& operator=(const StartCode&) = delete;

    // A new code, valid from nowMs on for the lifetime.
    std::string Issue(uint64 nowMs);
    // Taken once for the code issued last within its lifetime; the code is
    // forgotten then, and when it is found expired. A wrong code leaves the
    // valid one as it is; the code taken last is Used. The comparison takes the same time wherever a
    // guess differs.
    Result Redeem(const std::string& given, uint64 nowMs);

    // The start page file clears the local origin in the browser before it
    // sends its code there (a service worker, cached scripts or cookies
    // left by whoever held the port would see the code or lock the person
    // out): an address of the origin that only it names, by an id derived
    // from its code, answered with the order to drop what the origin
    // stored and with a proof that only this program can give (derived
    // from the code too). Neither gives anything of the code away.
    static std::string SweepIdOf(const std::string& code);
    static std::string SweepProofOf(const std::string& code);
    // The proof for the sweep of the code issued last (used or not yet);
    // empty for any other id.
    std::string Sweep(const std::string& id) const;

    // The printed start address goes through a sweep of its own: it names
    // the run by an id derived from its first code (valid for the whole
    // run), and the browser gets a code only by a navigation at least
    // SWEEP_SETTLE_MS after this run's sweep of that address was answered.
    static std::string OpenIdOf(const std::string& code);
    bool IsOpenId(const std::string& id) const;
    void OpenSwept(uint64 nowMs);
    // Once for each sweep, from SWEEP_SETTLE_MS to OPEN_WINDOW_MS after it.
    bool OpenReady(uint64 nowMs);
    static constexpr uint64 SWEEP_SETTLE_MS = 1000;
    static constexpr uint64 OPEN_WINDOW_MS = 60 * 1000;

    // Whether HOST (with or without ":port") is a run's own host over plain
    // HTTP, drawn afresh at each start below "localhost" or a name below
    // it: "run" and RUN_LABEL_DIGITS hexadecimal digits. Only there is the
    // origin one that no earlier program on the port served, so that no
    // service worker it left in the browser stands before the start page;
    // at any other plain HTTP host the printed address leads nowhere.
    static bool IsRunHost(const std::string& host);
    static constexpr unsigned RUN_LABEL_DIGITS = 24;
    // The longest label and name a browser resolves.
    static constexpr size_t MAX_LABEL = 63, MAX_NAME = 253;

    // The host name the local addresses are written with (--http-hostname=),
    // in the one form a browser gives it in an address, "Host" and "Origin"
    // and keys what it stores by: lower case, no final dot ("localhost." is
    // an origin of its own to a browser, but the same host), an IPv4 address
    // in its dotted four numbers ("127.1" is "127.0.0.1"), the IPv6 loopback
    // as "[::1]". Only names a browser takes for the loopback and treats as
    // a secure context are taken: "localhost", a name below it, 127.0.0.1
    // and ::1. At any other the start page file's order to drop what an
    // earlier occupant of the port stored is not carried out (an IPv4
    // address in IPv6 form, a name of the loopback from the hosts file), or
    // nothing listens (another address of the loopback), or the web server
    // answers nothing (a name outside "localhost"). Empty, with *why (the
    // words after the option's name), for a name not taken.
    static std::string LocalHostName(const std::string& given, std::string* why);

    // The values of the "Set-Cookie" fields that have a browser drop each
    // cookie a request carried (COOKIES: its "Cookie" field, null for none)
    // to HOST ("Host", with or without a port) at PATH: the sweep's answer
    // drops what an earlier program on the port left, where the browser
    // does not carry out its order to drop the origin's cookies. A cookie
    // is named by its name alone: each goes for every path the request's
    // path lies below ("/", "/client", "/client/", ...), host-only and, at
    // a name, for every domain from the host up to "localhost". "__Host-"
    // names only as such a cookie can be (host-only, "/", Secure), and
    // "__Secure-" ones Secure. No more than MAX_EXPIRY_BYTES in all (an
    // answer's header has a bound): what does not fit stays.
    // DROPPED: the names ("a; b") of the cookies the web server read past
    // (its header bound), null for none: they go the same way.
    static std::vector<std::string> CookieExpiries(const char* cookies, const std::string& host,
                                                   const std::string& path, const char* dropped = nullptr);
    static constexpr size_t MAX_EXPIRY_BYTES = 24 * 1024;

private:
    void Forget();

    std::string code;
    uint64 expiresMs = 0;
    // The codes handed out last stay blanked in the log after they are
    // used or replaced: a page reloaded later still names its code.
    static constexpr unsigned CODES_BLANKED = 8;
    LogSecret blanked[CODES_BLANKED];
    unsigned nextBlanked = 0;
    // The code taken last: worthless now, kept to tell a second use from a
    // guess.
    std::string taken;
    // The codes of this run that ran out or were replaced unused, to tell
    // them from a guess: the person is told why it does not work.
    struct Earlier {
        std::string code;
        uint64 expiresMs = 0;
        bool expired = false;   // found past its lifetime while it was the valid one
    };
    static constexpr unsigned EARLIER_KEPT = 8;
    Earlier earlier[EARLIER_KEPT];
    unsigned nextEarlier = 0;
    void KeepEarlier(bool expired);
    // The sweep id and proof of the code issued last. The ids are blanked
    // in the log like the codes (a log bundle goes to other people), also
    // those of earlier codes (a file opened again still names one).
    std::string sweepId, sweepProof;
    LogSecret sweepBlanked[CODES_BLANKED];
    // The printed address's id, and when its sweep was answered (0: not).
    std::string openId;
    LogSecret openIdSecret;
    uint64 openSweptMs = 0;
};
