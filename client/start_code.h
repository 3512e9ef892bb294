// The one-time code of the start address. The address a person opens passes
// through places other local users can read (a browser's command line, a
// terminal's scroll-back), so it carries this code in place of the service
// password: the start page exchanges it, over the client's own origin, for
// a credential of this run, once and within a few minutes. Only the code issued last is
// valid; a new one ends the one before.
#pragma once

#include <algorithm>
#include <string>

#include "runtime/int_types.h"
#include "runtime/log_redact.h"

class StartCode {
public:
    static constexpr uint64 LIFETIME_MS = 5 * 60 * 1000;
    // Hexadecimal digits: 128 random bits, safe in an address as they are.
    static constexpr unsigned LENGTH = 32;

    // Used: the code taken last, brought again (whoever brought it first
    // has the password).
    enum class Result { Taken, Refused, Expired, Used };

    StartCode() {}
    ~StartCode()
    {
        Forget();
        std::fill(taken.begin(), taken.end(), 0);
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
    // sends its code there (a service worker left by whoever held the port
    // would see the code): a page of the origin that only it names, by an
    // id derived from its code, answered with the order to drop the
    // origin's storage. The id gives nothing of the code away.
    static std::string SweepIdOf(const std::string& code);
    // The sweep of the code issued last (used or not yet) was answered now;
    // false for any other id.
    bool Sweep(const std::string& id, uint64 nowMs);
    // None: not answered; Settling: answered, the browser may not have
    // acted on it yet; Done.
    enum class Swept { None, Settling, Done };
    static constexpr uint64 SWEEP_SETTLE_MS = 1000;
    Swept SweepState(const std::string& id, uint64 nowMs) const;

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
    // The sweep id of the code issued last and when its sweep was answered
    // (0: not yet).
    std::string sweepId;
    uint64 sweptMs = 0;
};
