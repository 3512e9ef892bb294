#include "client/start_code.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "runtime/hash.h"
#include "runtime/identifiers.h"

namespace {

bool SameText(const std::string& a, const std::string& b)
{
    // The length is no secret (every code has the same one); the digits
    // are compared without an early exit.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// 32 hexadecimal digits of SHA-256 over label and code: nothing of the
// code can be had from them.
std::string Derived(const char* label, const std::string& code)
{
    static const char DIGITS[] = "0123456789abcdef";
    hash h;
    h.init(HASH_SHA256);
    h.update(label, strlen(label));
    h.update(code.data(), code.size());
    uint8 digest[32];
    h.final(digest);
    std::string id;
    for (unsigned i = 0; i < StartCode::LENGTH / 2; i++) {
        id += DIGITS[digest[i] >> 4];
        id += DIGITS[digest[i] & 15];
    }
    return id;
}

}  // namespace

std::string StartCode::Issue(uint64 nowMs)
{
    static const char DIGITS[] = "0123456789abcdef";
    uint8 bits[LENGTH / 2];
    random_bytes(bits, sizeof(bits));
    KeepEarlier(false);
    Forget();
    code.reserve(LENGTH);
    for (uint8 b : bits) {
        code += DIGITS[b >> 4];
        code += DIGITS[b & 15];
    }
    std::fill(bits, bits + sizeof(bits), 0);
    expiresMs = nowMs + LIFETIME_MS;
    sweepId = SweepIdOf(code);
    sweepProof = SweepProofOf(code);
    sweepBlanked[nextBlanked % CODES_BLANKED].Set(sweepId);
    blanked[nextBlanked++ % CODES_BLANKED].Set(code);
    if (openId.empty()) {
        openId = OpenIdOf(code);
        openIdSecret.Set(openId);
    }
    return code;
}

std::string StartCode::SweepIdOf(const std::string& code) { return Derived("ordalis start page sweep ", code); }

std::string StartCode::SweepProofOf(const std::string& code) { return Derived("ordalis start page swept ", code); }

std::string StartCode::OpenIdOf(const std::string& code) { return Derived("ordalis start address ", code); }

std::string StartCode::Sweep(const std::string& id) const
{
    if (sweepId.empty() || !SameText(sweepId, id)) return std::string();
    return sweepProof;
}

bool StartCode::IsRunHost(const std::string& host)
{
    std::string name = host.substr(0, host.rfind(':') == std::string::npos || host[0] == '[' ? host.size()
                                                                                               : host.rfind(':'));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return (char)tolower(c); });
    const size_t label = 3 + RUN_LABEL_DIGITS;
    if (name.size() <= label || name.compare(0, 3, "run") || name[label] != '.') return false;
    for (size_t i = 3; i < label; i++)
        if (!isxdigit((unsigned char)name[i])) return false;
    const std::string below = name.substr(label + 1);
    const std::string localhost = "localhost";
    return below == localhost || (below.size() > localhost.size() + 1 &&
                                  !below.compare(below.size() - localhost.size() - 1, std::string::npos, ".localhost"));
}

bool StartCode::IsOpenId(const std::string& id) const { return !openId.empty() && SameText(openId, id); }

void StartCode::OpenSwept(uint64 nowMs) { openSweptMs = nowMs ? nowMs : 1; }

bool StartCode::OpenReady(uint64 nowMs)
{
    if (!openSweptMs || nowMs < openSweptMs + SWEEP_SETTLE_MS || nowMs >= openSweptMs + OPEN_WINDOW_MS) return false;
    openSweptMs = 0;
    return true;
}

void StartCode::KeepEarlier(bool expired)
{
    if (code.empty()) return;
    Earlier& e = earlier[nextEarlier++ % EARLIER_KEPT];
    std::fill(e.code.begin(), e.code.end(), 0);
    e.code = code;
    e.expiresMs = expiresMs;
    e.expired = expired;
}

StartCode::Result StartCode::Redeem(const std::string& given, uint64 nowMs)
{
    if (!taken.empty() && SameText(taken, given)) return Result::Used;
    if (!code.empty() && nowMs >= expiresMs) {
        KeepEarlier(true);
        Forget();
    }
    if (code.empty() || !SameText(code, given)) {
        for (const Earlier& e : earlier)
            if (!e.code.empty() && SameText(e.code, given))
                return e.expired || nowMs >= e.expiresMs ? Result::Expired : Result::Replaced;
        return Result::Refused;
    }
    std::fill(taken.begin(), taken.end(), 0);
    taken = code;
    Forget();
    return Result::Taken;
}

void StartCode::Forget()
{
    std::fill(code.begin(), code.end(), 0);
    code.clear();
    expiresMs = 0;
}
