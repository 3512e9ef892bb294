#include "client/start_code.h"

#include <algorithm>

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

}  // namespace

std::string StartCode::Issue(uint64 nowMs)
{
    static const char DIGITS[] = "0123456789abcdef";
    uint8 bits[LENGTH / 2];
    random_bytes(bits, sizeof(bits));
    Forget();
    code.reserve(LENGTH);
    for (uint8 b : bits) {
        code += DIGITS[b >> 4];
        code += DIGITS[b & 15];
    }
    std::fill(bits, bits + sizeof(bits), 0);
    expiresMs = nowMs + LIFETIME_MS;
    blanked[nextBlanked++ % CODES_BLANKED].Set(code);
    sweepId = SweepIdOf(code);
    sweptMs = 0;
    return code;
}

std::string StartCode::SweepIdOf(const std::string& code)
{
    static const char DIGITS[] = "0123456789abcdef";
    static const char LABEL[] = "ordalis start page sweep ";
    hash h;
    h.init(HASH_SHA256);
    h.update(LABEL, sizeof(LABEL) - 1);
    h.update(code.data(), code.size());
    uint8 digest[32];
    h.final(digest);
    std::string id;
    for (unsigned i = 0; i < LENGTH / 2; i++) {
        id += DIGITS[digest[i] >> 4];
        id += DIGITS[digest[i] & 15];
    }
    return id;
}

bool StartCode::Sweep(const std::string& id, uint64 nowMs)
{
    if (sweepId.empty() || !SameText(sweepId, id)) return false;
    if (!sweptMs) sweptMs = nowMs ? nowMs : 1;
    return true;
}

StartCode::Swept StartCode::SweepState(const std::string& id, uint64 nowMs) const
{
    if (sweepId.empty() || !sweptMs || !SameText(sweepId, id)) return Swept::None;
    return nowMs - sweptMs < SWEEP_SETTLE_MS ? Swept::Settling : Swept::Done;
}

StartCode::Result StartCode::Redeem(const std::string& given, uint64 nowMs)
{
    if (!taken.empty() && SameText(taken, given)) return Result::Used;
    if (code.empty()) return Result::Refused;
    if (nowMs >= expiresMs) {
        Forget();
        return Result::Expired;
    }
    if (!SameText(code, given)) return Result::Refused;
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
