// What the person at the terminal reads about a call besides its phases:
// why a call of ours was refused, and the end of a released call once its
// release tone stopped.
#include "signaling/call.h"

#include "runtime/debug.h"

namespace {

// The PBX's release causes a person may meet when a call is refused, in
// the words of the ISDN cause values the PBX uses.
struct CauseName {
    int cause;
    const char* text;
};
const CauseName CAUSE_NAMES[] = {
    { 1, "no such number" },
    { 3, "no route to the destination" },
    { 16, "normal call clearing" },
    { 17, "user busy" },
    { 18, "no user responding" },
    { 19, "no answer" },
    { 20, "subscriber absent" },
    { 21, "call rejected" },
    { 22, "number changed" },
    { 27, "destination out of order" },
    { 28, "invalid number format" },
    { 31, "normal, unspecified" },
    { 34, "no circuit available" },
    { 38, "network out of order" },
    { 47, "resource unavailable" },
    { 58, "bearer capability not available" },
    { 63, "service or option not available" },
    { 88, "incompatible destination" },
    { 102, "recovery on timer expiry" },
    { 127, "interworking, unspecified" },
};

const char* CauseText(int cause)
{
    for (const CauseName& n : CAUSE_NAMES)
        if (n.cause == cause) return n.text;
    return nullptr;
}

}  // namespace

const char* SignalingCall::PartySaid() const
{
    if (party.Dn() && *party.Dn()) return party.Dn();
    if (party.Num() && *party.Num()) return party.Num();
    if (party.Sip() && *party.Sip()) return party.Sip();
    return "?";
}

void SignalingCall::SayRefused(bool causeGiven) const
{
    unsigned phase = state & 0xf;
    // Only a call of the person's own that had not been answered: the end
    // of an answered call, or of one offered to us, is no refusal.
    if (hidden || carriedOn || (state & CS_INCOMING) || phase == CS_IDLE || phase >= CS_CONNECTED) return;
    const char* who = PartySaid();
    const char* text = causeGiven ? CauseText(cause) : nullptr;
    if (!causeGiven) debug->printf("ordalis: the call to %s was refused", who);
    else if (text) debug->printf("ordalis: the call to %s was refused: %s (cause %i)", who, text, cause);
    else debug->printf("ordalis: the call to %s was refused (cause %i)", who, cause);
}

void SignalingCall::SayEndedWithTone()
{
    if (!endSaidAfterTone) return;
    endSaidAfterTone = false;
    if (!hidden && !carriedOn) debug->printf("ordalis: call with %s ended", PartySaid());
}
