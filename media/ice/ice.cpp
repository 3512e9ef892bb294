/*
 * Runs one ICE agent: it gathers host, server-reflexive and relayed candidates, pairs them with
 * the peer's, checks the pairs with STUN requests and reports the selected path. The state moves
 * from gathering to gathered, checking and concluded, and one timer serves them all: gathering
 * retries, paced checks and keepalives. Incoming STUN enters through iceStunRecv and is split into
 * gathering answers, check responses and the peer's requests. Requests that arrive before Connect
 * are kept and replayed once the checklist exists. Restarting, switching role or concluding frees
 * the whole checklist, so check pointers do not outlive those calls.
 */
#include "media/ice/ice.h"

#include <algorithm>
#include <cstdio>

#include "media/ice/stun_message.h"
#include "runtime/address_text.h"
#include "runtime/debug.h"
#include "runtime/identifiers.h"

using namespace IceStun;

namespace {

// Process-wide creation number of checks, counting down.
uint32 checkCounter = 0xffffffffu;

// The "nothing selected" value: a failed conclusion reports this address with port 0.
const IPaddr unspecified4 = IPaddr::FromV4(0, 0, 0, 0);

// Checks kept from before Connect: one per path and component, a retransmission
// replacing the one before.
const size_t ICE_MAX_EARLY_REQUESTS = 8;

struct AddrText {
    char s[64];
    explicit AddrText(const IPaddr* a) { ip_address_to_text(s, sizeof s, a, 0); }
    explicit AddrText(const IPaddr& a) { ip_address_to_text(s, sizeof s, &a, 0); }
};

bool sameAddr(const IPaddr& a, const IPaddr& b)
{
    return memcmp(a.b, b.b, 16) == 0;
}

bool isUnspecified(const IPaddr* a)
{
    return !a || a->IsZero() || sameAddr(*a, unspecified4);
}

bool isRelayType(uint8 t)
{
    return t == ICE_RELAY || t == ICE_RELAY_TCP_PASSIVE || t == ICE_RELAY_TCP_ACTIVE || t == ICE_RELAY_TCP_SO;
}

// 0 passive, 1 active, 2 simultaneous-open, -1 UDP.
int tcpKind(uint8 t)
{
    if (t < 4 || t > 12) return -1;
    // The TCP types follow in groups of three, each ordered passive, active, simultaneous-open:
    // type 11 gives (11 - 4) % 3 = 1, active.
    return (t - 4) % 3;
}

const char* typeText(uint8 t)
{
    return t <= 3 ? ice_candidate_type_name(t) : "";
}

}

const char* ice_candidate_type_name(uint8 type)
{
    static const char* const names[] = {"HOST", "SRFLX", "PRFLX", "RELAY", "HOST-TCP-PASSIVE", "HOST-TCP-ACTIVE",
                                        "HOST-TCP-SO", "SRFLX-TCP-PASSIVE", "SRFLX-TCP-ACTIVE", "SRFLX-TCP-SO",
                                        "RELAY-TCP-PASSIVE", "RELAY-TCP-ACTIVE", "RELAY-TCP-SO"};
    return type <= 12 ? names[type] : "";
}

const char* ice_check_state_name(uint32 state)
{
    static const char* const names[] = {"frozen", "waiting", "in-progress", "succeeded",
                                        "failed", "nominated", "valid",       "nominating"};
    return state <= 7 ? names[state] : "";
}

IceCheck::IceCheck()
{
    localAddr = remoteAddr = IPaddr::Zero();
    memset(transaction, 0, sizeof transaction);
    // Counting down gives older checks the larger number, which before() uses as its last
    // tie-break.
    creation = checkCounter--;
}

IceCheck::~IceCheck()
{
    // The check owns both request buffers, one for RTP and one for RTCP; buildRequest replaces
    // them.
    delete[] request[0];
    delete[] request[1];
}

Ice::Ice(IInstanceLog* log, int interfaceIndex, int interfaceCount)
    : iceLog(log), interfaceIndex(interfaceIndex), interfaceCount(interfaceCount)
{
    iceLocalAddr = IPaddr::Zero();
    memset(iceLocalAddrText, 0, sizeof iceLocalAddrText);
    memset(iceStun, 0, sizeof iceStun);
    local.clear();
    remote.clear();
    pendingRemote.clear();
    memset(results, 0, sizeof results);
    selLocal = selRemote = unspecified4;
}

Ice::~Ice()
{
    if (iceLog) iceLog->Log(LOG_ICE, "ICE::~ICE(%p)", this);
    freeGatherRequests();
    clearChecks();
}

// ---------------------------------------------------------------------------
// Gathering

void Ice::freeGatherRequests()
{
    // The null message is the mark of an unused slot: sending, answer matching and keepalives all
    // test it.
    for (GatherRequest& g : gather) {
        delete[] g.message;
        g.message = nullptr;
        g.length = 0;
    }
}

void Ice::sendGatherRequests()
{
    // Slots are laid out as server * 2 + component: slot 5 is server 2 with RTCP, since 5 / 2 = 2
    // and 5 & 1 = 1. The same messages, with their transactions unchanged, serve the first send,
    // the retries and the keepalives.
    for (int i = 0; i < 8; i++) {
        GatherRequest& g = gather[i];
        if (!g.message) continue;
        const IceStunTarget& t = iceStun[i / 2];
        ISocket* s = (i & 1) ? iceRtcpSocket() : iceRtpSocket();
        if (s) iceSendto(s, g.message, g.length, &t.address, uint16(t.port), false);
    }
}

// Starts an agent afresh: old checks, requests, results, selection and kept early checks all go
// before gathering begins. Gathering then has three parts, host, STUN and relay, and each closes
// on its own; the last one to close reports the candidates through gatheringProgress. The usr and
// pwd are not set here but through iceRewriteCredentials.
void Ice::iceInitialize(bool rtcpPresentIn, const uint8* fingerprint, unsigned fingerprintLength)
{
    iceTimerStop();
    clearChecks();
    freeGatherRequests();
    memset(results, 0, sizeof results);
    gatherRounds = 0;
    local.clear();
    // A longer fingerprint is cut to the size of the table's field, so the stored length always
    // matches the bytes copied.
    if (fingerprintLength > sizeof local.fingerprint) fingerprintLength = sizeof local.fingerprint;
    if (fingerprint && fingerprintLength) memcpy(local.fingerprint, fingerprint, fingerprintLength);
    local.fingerprintLength = uint8(fingerprintLength);
    microsoft = 0;
    selLocal = selRemote = unspecified4;
    selLocalRtp = selLocalRtcp = selRemoteRtp = selRemoteRtcp = 0;
    connectPending = false;
    earlyRequests.clear();
    rtcpPresent = rtcpPresentIn ? 1 : 0;
    state = ICE_GATHERING;
    hostGathered = stunGathered = relayGathered = 0;
    localPreferenceCounter = 0;

    ISocket* rtp = iceRtpSocket();
    ISocket* rtcp = iceRtcpSocket();
    if (!rtp || (rtcpPresent && !rtcp)) {
        iceLog->Log(LOG_ICE, "ICE(%p)::iceInitialize %d,%d,%d,%d %d,%d", this, rtp != nullptr, rtcp != nullptr,
                    rtcpPresent, iceTurnOnly, iceLocalRtpPort, iceLocalRtcpPort);
        // Without the needed sockets nothing can be gathered. Two parts are marked done by hand,
        // and closing the relay part with no address then completes gathering, so the owner still
        // gets its iceInitialized call, with a null table.
        hostGathered = stunGathered = 1;
        closeRelayGathering(&unspecified4, 0, 0, &unspecified4, 0, 0);
        return;
    }
    if (iceTurnOnly) {
        iceLog->Log(LOG_ICE, "ICE(%p)::iceInitialize turnOnly", this);
        // Only the relay part stays open here, so gathering ends when iceRelayGathered is called.
        closeHostGathering();
        closeStunGathering(-1, -1);
        return;
    }
    if (iceNoHost) {
        closeHostGathering();
    }
    else {
        if (iceLog->logFlags & LOG_ICE) {
            AddrText s1(iceStun[0].address), s2(iceStun[1].address), s3(iceStun[2].address), s4(iceStun[3].address);
            iceLog->Log(LOG_ICE, "ICE(%p,%d)::iceInitialize LOCAL(%s:%d,%d) STUN1(%s:%d, (%s:%d) STUN2(%s:%d, %s:%d)",
                        this, interfaceIndex, iceLocalAddrText, iceLocalRtpPort, iceLocalRtcpPort,
                        iceStun[0].port ? s1.s : "0.0.0.0", int(iceStun[0].port),
                        iceStun[1].port ? s2.s : "0.0.0.0", int(iceStun[1].port),
                        iceStun[2].port ? s3.s : "0.0.0.0", int(iceStun[2].port),
                        iceStun[3].port ? s4.s : "0.0.0.0", int(iceStun[3].port));
        }
        if (!isUnspecified(&iceLocalAddr)) {
            iceLog->Log(LOG_ICE, "ICE(%p)::Found HOST address %s (registration)", this, iceLocalAddrText);
            // This candidate is entered without a report, and host gathering stays open until
            // iceHostAddr brings the interface's address. For IPv4 the base is 65000, so a later
            // report of the same address at about 60002 takes over the higher priority already
            // stored. For IPv6 the base is 35000, and the later report raises the entry instead.
            addCandidate(ICE_HOST, &iceLocalAddr, iceLocalRtpPort, rtcpPresent ? iceLocalRtcpPort : 0, nullptr, 0, 0,
                         126, iceLocalAddr.IsV4Mapped() ? 65000 : 35000, false);
        }
    }
    bool any = false;
    for (int i = 0; i < 4; i++) {
        if (!iceStun[i].port) continue;
        any = true;
        for (int c = 0; c < (rtcpPresent ? 2 : 1); c++) {
            GatherRequest& g = gather[i * 2 + c];
            // Each server and component has its own transaction, and gatherAnswer tells from it
            // which server an answer belongs to.
            newTransaction(g.transaction);
            g.message = writeGatherRequest(g.transaction, &g.length);
        }
    }
    if (!any) {
        closeStunGathering(-1, -1);
        // Closing the STUN part may complete gathering, and the iceInitialized call or a pending
        // Connect may then have moved the state on; starting the gathering timer would disturb the
        // new one.
        if (state != ICE_GATHERING) return;
    }
    else {
        sendGatherRequests();
    }
    if (state == ICE_GATHERING && !stunGathered) iceTimerStart(100);
}

void Ice::iceHostAddr(const IPaddr* address, uint8 type)
{
    if (iceLog->logFlags & LOG_ICE) {
        AddrText a(address);
        iceLog->Log(LOG_ICE, "ICE(%p)::iceHostAddr %s type %u", this, a.s, type);
    }
    // One host address is taken per gathering: the call closes the host part, so later addresses
    // are ignored, as are those that come after gathering has ended.
    if (state != ICE_GATHERING || hostGathered || !address) return;
    if (iceLog->logFlags & LOG_ICE) {
        AddrText a(address);
        iceLog->Log(LOG_ICE, "ICE(%p)::Found HOST address %s (interface) type %u", this, a.s, type);
    }
    addCandidate(type, address, iceLocalRtpPort, rtcpPresent ? iceLocalRtcpPort : 0, nullptr, 0, 0, 126, 60000,
                 true);
    closeHostGathering();
}

void Ice::iceRelayGathered(const IPaddr* base, uint16 baseRtpPort, uint16 baseRtcpPort, const IPaddr* relayed,
                           uint16 relayedRtpPort, uint16 relayedRtcpPort)
{
    // A relay result that comes late or a second time is dropped, so the candidate table does not
    // change after it was reported.
    if (state != ICE_GATHERING || relayGathered) return;
    closeRelayGathering(base, baseRtpPort, baseRtcpPort, relayed, relayedRtpPort, relayedRtcpPort);
}

void Ice::iceAbortStun()
{
    iceLog->Log(LOG_ICE, "ICE(%p)::iceAbortStun %d,%d,%d", this, hostGathered, stunGathered, relayGathered);
    // Ends the wait for STUN answers without a server-reflexive candidate, even when one server
    // has already answered.
    if (state == ICE_GATHERING && !stunGathered) closeStunGathering(-1, -1);
}

void Ice::iceRewriteCredentials(const char* usr, const char* pwd)
{
    iceLog->Log(LOG_ICE, "Ice(%p)::iceRewriteCredentials", this);
    // A null text is stored as an empty one, and a text longer than the field is cut.
    snprintf(local.usr, sizeof local.usr, "%s", usr ? usr : "");
    snprintf(local.pwd, sizeof local.pwd, "%s", pwd ? pwd : "");
}

bool Ice::gatherComplete(int target) const
{
    const GatherResult& r = results[target];
    // With RTCP in use a server counts only when it has answered on both sockets, because the
    // candidate needs both mapped ports.
    return !r.mapped.IsZero() && r.mappedRtp && (!rtcpPresent || r.mappedRtcp);
}

// An answer to a gathering request; true when it was one.
bool Ice::gatherAnswer(ISocket* socket, const uint8* message, unsigned length)
{
    ISocket* rtp = iceRtpSocket();
    ISocket* rtcp = rtcpPresent ? iceRtcpSocket() : nullptr;
    int component;
    // The receiving socket alone decides the component. The RTCP socket counts only when RTCP is
    // in use, since no RTCP request was sent otherwise.
    if (socket && socket == rtp)
        component = 0;
    else if (socket && socket == rtcp)
        component = 1;
    else {
        iceLog->Log(LOG_ICE, "ICE(%p)::iceStunRecv Unexpected message", this);
        iceDropped++;
        return false;
    }
    bool taken = false;
    for (int i = 0; i < 4 && !taken; i++) {
        GatherRequest& g = gather[i * 2 + component];
        GatherResult& r = results[i];
        // A slot that already has its port is skipped, so a repeated answer to a retransmitted
        // request changes nothing and is counted as dropped.
        if (!g.message || (component == 0 ? r.mappedRtp : r.mappedRtcp)) continue;
        IPaddr mapped;
        uint16 port = 0;
        if (!readResponse(message, length, nullptr, g.transaction, &mapped, &port, false)) continue;
        if (!port || mapped.IsZero()) continue;
        r.mapped = mapped;
        // The base is the local address the request left from; it becomes the related address of
        // the server-reflexive candidate.
        r.base = iceLocalAddr;
        if (component == 0) {
            r.mappedRtp = port;
            r.localRtp = iceLocalRtpPort;
        }
        else {
            r.mappedRtcp = port;
            r.localRtcp = iceLocalRtcpPort;
        }
        taken = true;
    }
    if (!taken) iceDropped++;
    // The servers form two pairs, 0 with 1 and 2 with 3. A pair is done when either of its servers
    // is complete or when neither is configured. With servers 0, 1 and 2 set, complete answers
    // from 1 and 2 end gathering without waiting for 0.
    bool firstDone = gatherComplete(0) || gatherComplete(1) || (!iceStun[0].port && !iceStun[1].port);
    bool secondDone = gatherComplete(2) || gatherComplete(3) || (!iceStun[2].port && !iceStun[3].port);
    if (firstDone && secondDone) {
        int first = gatherComplete(0) ? 0 : gatherComplete(1) ? 1 : -1;
        int second = gatherComplete(2) ? 2 : gatherComplete(3) ? 3 : -1;
        closeStunGathering(first, second);
    }
    // The result is true for a response on one of the gathering sockets even if no request matched
    // it; such a response has been counted as dropped above.
    return true;
}

void Ice::closeStunGathering(int first, int second)
{
    if (stunGathered) return;
    // Set before the candidates are added, so a call that comes back in from a report finds this
    // part closed and returns.
    stunGathered = 1;
    iceTimerStop();
    // The chosen targets' requests stay for keepalives.
    for (int i = 0; i < 4; i++) {
        if (i == first || i == second) continue;
        for (int c = 0; c < 2; c++) {
            delete[] gather[i * 2 + c].message;
            gather[i * 2 + c].message = nullptr;
        }
    }
    for (int i : {first, second}) {
        if (i < 0) continue;
        GatherResult& r = results[i];
        if (iceLog->logFlags & LOG_ICE) {
            AddrText a(r.mapped);
            iceLog->Log(LOG_ICE, "ICE(%p)::Found SRFLX address %s (interface)", this, a.s);
        }
        // Type preference 100 puts server-reflexive candidates below host ones at 126 and above
        // relayed ones at 0.
        addCandidate(ICE_SRFLX, &r.mapped, r.mappedRtp, rtcpPresent ? r.mappedRtcp : 0, &r.base, r.localRtp,
                     rtcpPresent ? r.localRtcp : 0, 100, 60000, true);
    }
    iceLog->Log(LOG_ICE, "ICE(%p)::Gathering SRFLX candidates finished", this);
    gatheringProgress();
}

void Ice::closeHostGathering()
{
    if (hostGathered) return;
    hostGathered = 1;
    iceLog->Log(LOG_ICE, "ICE(%p)::Gathering HOST candidates finished", this);
    gatheringProgress();
}

void Ice::closeRelayGathering(const IPaddr* base, uint16 baseRtp, uint16 baseRtcp, const IPaddr* relayed,
                              uint16 relayedRtp, uint16 relayedRtcp)
{
    if (relayGathered) return;
    relayGathered = 1;
    // A relay that failed arrives as an unspecified base or a zero port. The part still closes,
    // only without a candidate, so gathering cannot hang on it.
    if (!isUnspecified(base) && relayed && relayedRtp) {
        if (iceLog->logFlags & LOG_ICE) {
            AddrText a(relayed);
            iceLog->Log(LOG_ICE, "ICE(%p)::Found RELAY address %s:%d,%d", this, a.s, relayedRtp, relayedRtcp);
        }
        addCandidate(ICE_RELAY, relayed, relayedRtp, rtcpPresent ? relayedRtcp : 0, base, baseRtp,
                     rtcpPresent ? baseRtcp : 0, 0, 65000, true);
    }
    iceLog->Log(LOG_ICE, "ICE(%p)::Gathering RELAY candidates finished", this);
    gatheringProgress();
}

// Called at the close of each part and passes once, when all three are closed and the state is
// still gathering.
void Ice::gatheringProgress()
{
    if (state != ICE_GATHERING || !hostGathered || !stunGathered || !relayGathered) return;
    state = ICE_GATHERED;
    startKeepalives();
    local.rtcpMux = 1;
    if (iceLog->logFlags & LOG_ICE) {
        const IceCandidateEntry* e = local.count ? &local.entries[0] : nullptr;
        AddrText a(e ? e->address : unspecified4);
        iceLog->Log(LOG_ICE, "ICE(%p)::Initialized local candidates %sRTP(%s:%d) RTCP(%s:%d)", this,
                    e ? typeText(e->type) : "", a.s, e ? e->rtpPort : 0, a.s, e ? e->rtcpPort : 0);
    }
    iceInitialized(local.count ? &local : nullptr);
    // The state is tested again because iceInitialized may itself have started checks or a new
    // gathering. A Connect that came during gathering is carried out here.
    if (connectPending && state == ICE_GATHERED) {
        connectPending = false;
        startChecks(&pendingRemote, pendingControlling, pendingMicrosoft);
    }
}

void Ice::startKeepalives()
{
    for (const GatherRequest& g : gather)
        if (g.message) {
            // The first keepalive follows after 10 seconds, the later ones every 25 seconds from
            // the timer. With no chosen STUN server there is no message left and the timer stays
            // off.
            iceTimerStart(10000);
            return;
        }
}

unsigned Ice::agentPlace() const
{
    // Interface indexes 0 and 1 share place 0, index 2 is place 1, and places repeat after
    // ICE_MAX_INTERFACE_PLACES.
    return interfaceIndex > 1 ? unsigned(interfaceIndex - 1) % ICE_MAX_INTERFACE_PLACES : 0;
}

bool Ice::addCandidate(uint8 type, const IPaddr* addr, uint16 rtp, uint16 rtcp, const IPaddr* related,
                       uint16 relRtp, uint16 relRtcp, unsigned typePreference, unsigned base, bool report)
{
    // Every agent of a session offers its candidates into one description,
    // where each must have a local preference of its own (RFC 8445
    // 5.1.2.1): the agents' ranges lie apart by their place among them.
    uint32 localPreference = base + localPreferenceCounter - ICE_PREFERENCE_PER_INTERFACE * agentPlace();
    // Steps by two because RTCP uses the preference one above that of RTP: the first candidate
    // takes 65000 and 65001, and the next one's offset starts at 2.
    localPreferenceCounter += 2;
    // The layout is type preference, local preference and 256 minus the component number. For the
    // first IPv4 host candidate, 126 * 2^24 + 65000 * 2^8 + 255 = 2130569471.
    uint32 rtpPriority = (typePreference << 24) + (localPreference << 8) + 255;
    uint32 rtcpPriority = rtcpPresent ? (typePreference << 24) + ((localPreference + 1) << 8) + 254 : 0;
    IceCandidateEntry* same = nullptr;
    // Host, server-reflexive and peer-reflexive entries with the same address are merged into one.
    // Relayed and TCP candidates are left out of the search and always get an entry of their own.
    for (unsigned i = 0; type != ICE_RELAY && type < 4 && i < local.count && !same; i++) {
        IceCandidateEntry& e = local.entries[i];
        if (e.type != ICE_RELAY && e.type < 4 && sameAddr(e.address, *addr)) same = &e;
    }
    // The entry the checks use is the one the peer hears of: both ends
    // order the pairs by the same candidate priorities.
    if (same && same->rtpPriority >= rtpPriority) {
        rtpPriority = same->rtpPriority;
        rtcpPriority = same->rtcpPriority;
    }
    if (report) {
        // A host candidate passes itself as the base and a zero address.
        const IPaddr zero = IPaddr::Zero();
        bool kept = related ? iceCandidateFound(type, related, relRtp, relRtcp, addr, rtp, rtcp, rtpPriority,
                                                rtcpPriority)
                            : iceCandidateFound(type, addr, rtp, rtcp, &zero, 0, 0, rtpPriority, rtcpPriority);
        // The owner can refuse a reported candidate; it then stays out of the table, so no pair is
        // built from it.
        if (!kept) return false;
    }
    if (same) {
        // Equality is the usual case here: the priority was lifted to the stored one above, so a
        // weaker duplicate is reported but leaves the entry as it is.
        if (same->rtpPriority >= rtpPriority) return false;
        same->type = type;
        same->rtpPort = rtp;
        same->rtcpPort = rtcp;
        same->related = related ? *related : unspecified4;
        same->relatedRtpPort = relRtp;
        same->relatedRtcpPort = relRtcp;
        same->rtpPriority = rtpPriority;
        same->rtcpPriority = rtcpPriority;
        return true;
    }
    if (local.count >= ICE_MAX_CANDIDATES) return false;
    IceCandidateEntry& e = local.entries[local.count++];
    memset(&e, 0, sizeof e);
    e.address = *addr;
    e.related = related ? *related : unspecified4;
    e.rtpPort = rtp;
    e.rtcpPort = rtcp;
    e.relatedRtpPort = relRtp;
    e.relatedRtcpPort = relRtcp;
    e.rtpPriority = rtpPriority;
    e.rtcpPriority = rtcpPriority;
    e.type = type;
    // The count has already grown, so the foundations run "1", "2", "3", and no two entries of the
    // table share one.
    snprintf(e.foundation, sizeof e.foundation, "%u", unsigned(local.count));
    return true;
}

// The ICE passwords are keys of the checks: the log shows them masked.
void Ice::iceLogCandidates()
{
    if (!(iceLog->logFlags & LOG_ICE)) return;
    const IceCandidateTable* tables[2] = {&local, &remote};
    for (int t = 0; t < 2; t++) {
        const IceCandidateTable& tab = *tables[t];
        if (t == 0)
            iceLog->Log(LOG_ICE, "ICE(%p) Local Candidates %d RtcpMux(%d) (%s:%s) fingerprint (%d)", this, tab.count,
                        tab.rtcpMux, tab.usr, "***", tab.fingerprintLength);
        else
            iceLog->Log(LOG_ICE, "ICE(%p) Remote Candidates %d RtcpMux(%d) (%s:%s)", this, tab.count, tab.rtcpMux,
                        tab.usr, "***");
        for (unsigned i = 0; i < tab.count && i < ICE_MAX_CANDIDATES; i++) {
            const IceCandidateEntry& e = tab.entries[i];
            AddrText a(e.address), r(e.related);
            if (e.type == ICE_RELAY)
                iceLog->Log(LOG_ICE, "ICE(%p) [%d] %s:%d,%d relayed (%s:%d,%d)", this, i, a.s, e.rtpPort, e.rtcpPort,
                            r.s, e.relatedRtpPort, e.relatedRtcpPort);
            else
                iceLog->Log(LOG_ICE, "ICE(%p) [%d] %s:%d,%d", this, i, a.s, e.rtpPort, e.rtcpPort);
        }
    }
}

// ---------------------------------------------------------------------------
// Timer

void Ice::iceTimerOnTimeout()
{
    switch (state) {
    case ICE_GATHERING:
        if (stunGathered) return;
        // The first send is done in iceInitialize. Three rounds add resends at about 100, 200 and
        // 300 ms, and the part closes at about 400 ms; the slow setting allows 18 rounds and
        // closes at about 1900 ms.
        if (gatherRounds < (iceStunSlow ? 18u : 3u)) {
            sendGatherRequests();
            gatherRounds++;
            iceTimerStart(100);
        }
        else {
            // When time runs out, whichever server of a pair has answered completely is used; -1
            // means the pair gives no candidate.
            int first = gatherComplete(0) ? 0 : gatherComplete(1) ? 1 : -1;
            int second = gatherComplete(2) ? 2 : gatherComplete(3) ? 3 : -1;
            closeStunGathering(first, second);
        }
        break;
    case ICE_GATHERED:
    case ICE_CONCLUDED:
        sendGatherRequests();
        iceTimerStart(25000);
        break;
    case ICE_CHECKING:
        nextCheck();
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Checks

uint64 Ice::pairPriority(uint32 localPriority, uint32 remotePriority) const
{
    // The controlling side's priority is always g, so both ends compute the same number for a
    // pair. For g = 5 and d = 3 it is 3 * 2^32 + 2 * 5 + 1 = 12884901899. The smaller priority
    // dominates, and the last bit settles mirrored pairs.
    uint64 g = controlling ? localPriority : remotePriority;
    uint64 d = controlling ? remotePriority : localPriority;
    return (uint64(1) << 32) * std::min(g, d) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

namespace {

// Larger first; among equals the older check (larger creation number) first.
bool before(const IceCheck* a, const IceCheck* b)
{
    if (a->rtpPairPriority != b->rtpPairPriority) return a->rtpPairPriority > b->rtpPairPriority;
    if (a->localRtpPriority != b->localRtpPriority) return a->localRtpPriority > b->localRtpPriority;
    if (a->rtcpPairPriority != b->rtcpPairPriority) return a->rtcpPairPriority > b->rtcpPairPriority;
    if (a->localRtcpPriority != b->localRtcpPriority) return a->localRtcpPriority > b->localRtcpPriority;
    return a->creation > b->creation;
}

bool portMatch(uint16 a, uint16 b, bool tcp)
{
    // For TCP, port 9 on either side matches any port: active TCP candidates carry it as a
    // placeholder (RFC 6544), and the real port is known only once the connection exists.
    return a == b || (tcp && (a == 9 || b == 9));
}

}

// Frees the listed checks and the half-known peer-reflexive ones, and resets the two pointers into
// them. The selected path is kept apart in the sel fields and survives this.
void Ice::clearChecks()
{
    for (IceCheck* c : checks) delete c;
    checks.clear();
    for (IceCheck* c : prflxPending) delete c;
    prflxPending.clear();
    prflxCount = 0;
    nominationSent = 0;
    cursor = nullptr;
    nominatedCheck = nullptr;
}

void Ice::addCheck(IceCheck* check)
{
    if (iceLog->logFlags & LOG_ICE) {
        AddrText l(check->localAddr), r(check->remoteAddr);
        iceLog->Log(LOG_ICE, "ICE(%p,check=%p)::addCheck%s %s:%d,%d -> %s:%d,%d", this, check,
                    check->tcp ? " tcp" : "", l.s, check->localRtpPort, check->localRtcpPort, r.s,
                    check->remoteRtpPort, check->remoteRtcpPort);
    }
    // The list stays sorted by before(), so the priorities must be final before a check is added;
    // a later change would break the order that upper_bound and conclude rely on.
    checks.insert(std::upper_bound(checks.begin(), checks.end(), check, before), check);
}

void Ice::removeCheck(IceCheck* check)
{
    auto it = std::find(checks.begin(), checks.end(), check);
    if (it == checks.end()) return;
    // A cursor on the removed check moves to the next one, so a running pass goes on without
    // skipping a pair.
    if (cursor == check) cursor = (it + 1 != checks.end()) ? *(it + 1) : nullptr;
    if (nominatedCheck == check) nominatedCheck = nullptr;
    checks.erase(it);
    delete check;
}

IceCheck* Ice::findCheck(int component, bool tcp, const IPaddr* localAddr, uint16 localPort,
                         const IPaddr* remoteAddr, uint16 remotePort)
{
    // The list is in priority order, so the first match is the strongest pair on that path.
    for (IceCheck* c : checks) {
        if (bool(c->tcp) != tcp) continue;
        if (!sameAddr(c->localAddr, *localAddr) || !sameAddr(c->remoteAddr, *remoteAddr)) continue;
        if (component == 0) {
            if (portMatch(c->localRtpPort, localPort, tcp) && portMatch(c->remoteRtpPort, remotePort, tcp)) return c;
        }
        else if (c->localRtcpPort && c->localRtcpPort == localPort && c->remoteRtcpPort == remotePort) {
            return c;
        }
    }
    return nullptr;
}

void Ice::Connect(const IceCandidateTable* remoteTable, bool isControlling, bool isMicrosoft)
{
    iceLog->Log(LOG_ICE, "ICE(%p,%p)::Connect role=%s stun=%s candidates %d,%d state %d", this, remoteTable,
                isControlling ? "controlling" : "controlled", isMicrosoft ? "microsoft" : "standard", local.count,
                remoteTable ? remoteTable->count : 0, state);
    if (!remoteTable) return;
    // In the idle state the call has no effect. During gathering the table and role are copied,
    // and a second call replaces the first. In any later state, a concluded one included, the
    // checks start anew.
    if (state < ICE_GATHERED) {
        // Gathering still runs: the checks start once it has ended.
        if (state == ICE_GATHERING) {
            pendingRemote = *remoteTable;
            pendingControlling = isControlling;
            pendingMicrosoft = isMicrosoft;
            connectPending = true;
        }
        return;
    }
    startChecks(remoteTable, isControlling, isMicrosoft);
}

void Ice::startChecks(const IceCandidateTable* remoteTable, bool isControlling, bool isMicrosoft)
{
    // Working on a copy leaves the caller's table alone, and lets the count be capped before the
    // table becomes the remote one.
    IceCandidateTable copy = *remoteTable;
    if (copy.count > ICE_MAX_CANDIDATES) copy.count = ICE_MAX_CANDIDATES;
    if (copy.lite) {
        iceLog->Log(LOG_ICE, "ICE(%p)::Peer is a lite implementation%s", this,
                    isControlling ? "" : ", set role to controlling");
        // A lite peer sends no checks of its own and cannot nominate, so this side must control.
        isControlling = true;
    }
    iceTimerStop();
    clearChecks();
    remote = copy;
    controlling = isControlling;
    // Cleared with every start; switchRole and switchToStunDraft2 therefore set it again after
    // their restart.
    roleSwitched = 0;
    // Two 31-bit random halves make the 64-bit number that decides a role conflict. A restart
    // draws a new one.
    tieBreaker = (uint64(uint32(random_number() & 0x7fffffff)) << 32) | uint32(random_number() & 0x7fffffff);
    microsoft = isMicrosoft ? 1 : 0;
    selLocal = selRemote = unspecified4;
    selLocalRtp = selLocalRtcp = selRemoteRtp = selRemoteRtcp = 0;
    passSends = 0;
    waited = 0;
    state = ICE_CHECKING;

    // A remote user fragment that cannot fit a request ends the checks.
    size_t user = strlen(remote.usr) + 1 + strlen(local.usr);
    // USERNAME joins the two fragments with a colon and is padded to four bytes: 5 + 1 + 4 = 10
    // characters take 12. Concluding here with an empty checklist reports a failed connection at
    // once.
    if (((user + 3) & ~size_t(3)) > MAX_REQUEST_USERNAME) {
        iceLog->Log(LOG_ICE, "ICE(%p)::Connect remote user fragment too long (%u)", this, unsigned(strlen(remote.usr)));
        conclude(false);
        return;
    }

    bool rtcpComponent = rtcpPresent && !iceRtcpMux;
    for (unsigned li = 0; li < local.count; li++) {
        const IceCandidateEntry& l = local.entries[li];
        uint8 lt = l.type;
        // Server-reflexive and peer-reflexive entries are skipped, since their packets leave from
        // the same local socket as the host candidate and would only repeat its pairs.
        if (!(lt == 0 || lt == 3 || lt == 4 || lt == 5 || lt == 6 || lt == 10 || lt == 11 || lt == 12)) continue;
        for (unsigned ri = 0; ri < remote.count; ri++) {
            const IceCandidateEntry& r = remote.entries[ri];
            IPaddr raddr = r.address;
            if (r.loopback) {
                raddr = l.address.IsV4Mapped() ? IPaddr::FromV4(127, 0, 0, 1) : IPaddr::Zero();
                if (!l.address.IsV4Mapped()) raddr.b[15] = 1;
            }
            if (!r.loopback && l.address.IsV4Mapped() != r.address.IsV4Mapped()) continue;
            int lk = tcpKind(lt), rk = tcpKind(r.type);
            // UDP pairs with UDP. For TCP one end must be active and the other passive, or both
            // simultaneous-open; other combinations could not form a connection.
            bool fits = (lk < 0 && rk < 0) || (lk == 1 && rk == 0) || (lk == 0 && rk == 1) || (lk == 2 && rk == 2);
            if (!fits) continue;
            if (!r.rtpPort) {
                iceLog->Log(LOG_ICE, "ICE(%p)::Ignore invalid candidate pair (RTP port is 0)", this);
                continue;
            }
            IceCheck* c = new IceCheck();
            c->localAddr = l.address;
            c->remoteAddr = raddr;
            c->localRtpPort = l.rtpPort;
            c->remoteRtpPort = r.rtpPort;
            c->tcp = lk >= 0;
            c->relayed = lt == ICE_RELAY;
            c->socket[0] = isRelayType(lt) ? iceTurnRtpSocket() : iceRtpSocket();
            if (rtcpComponent && l.rtcpPort) {
                c->socket[1] = isRelayType(lt) ? iceTurnRtcpSocket() : iceRtcpSocket();
                c->localRtcpPort = l.rtcpPort;
                c->remoteRtcpPort = r.rtcpPort;
            }
            c->localRtpPriority = l.rtpPriority;
            // A zero RTCP port marks a pair with a single component, and its RTCP priorities are
            // zero to match.
            c->localRtcpPriority = c->localRtcpPort ? l.rtcpPriority : 0;
            c->rtpPairPriority = pairPriority(l.rtpPriority, r.rtpPriority);
            c->rtcpPairPriority = c->localRtcpPort ? pairPriority(l.rtcpPriority, r.rtcpPriority) : 0;

            IceCheck* old = findCheck(0, c->tcp, &c->localAddr, c->localRtpPort, &c->remoteAddr, c->remoteRtpPort);
            if (old) {
                // Two candidates can lead to the same addresses and ports. The path is checked
                // once, under the higher pair priority; on a tie the check already listed stays.
                if (old->rtpPairPriority < c->rtpPairPriority) {
                    removeCheck(old);
                }
                else {
                    delete c;
                    continue;
                }
            }
            else if (c->localRtcpPort &&
                     findCheck(1, false, &c->localAddr, c->localRtcpPort, &c->remoteAddr, c->remoteRtcpPort)) {
                iceLog->Log(LOG_ICE, "ICE(%p)::Ignore invalid candidate pair (duplicate RTCP port)", this);
                delete c;
                continue;
            }
            addCheck(c);
        }
    }
    cursor = nullptr;
    nominatedCheck = nullptr;
    passSends = 0;
    waited = 0;
    nominationSent = 0;
    prflxCount = 0;
    if (controlling) {
        // The controlling side begins at once. The controlled one lets 20 ms pass before its own
        // first check.
        iceTimerStart(0);
    }
    else {
        iceLog->Log(LOG_ICE, "ICE(%p)::Wait 20ms on controlled side", this);
        iceTimerStart(20);
    }
    // Comes last, because the replayed requests need the state, the role and the finished
    // checklist to be matched against.
    replayEarlyRequests();
}

bool Ice::ownSocket(const ISocket* socket)
{
    return socket && (socket == iceRtpSocket() || socket == iceRtcpSocket() || socket == iceRtpTcpSocket() ||
                      socket == iceRtpSocket6() || socket == iceRtcpSocket6() || socket == iceRtpTcpSocket6() ||
                      socket == iceTurnRtpSocket() || socket == iceTurnRtcpSocket());
}

void Ice::keepEarlyRequest(ISocket* socket, int component, bool tcp, const IPaddr* remoteAddr, uint16 remotePort,
                           const IPaddr* localAddr, uint16 localPort, const uint8* message, unsigned length, bool turn,
                           bool nominating)
{
    EarlyRequest* e = nullptr;
    // A path is the sockets, component, transport, relay use and both addresses with their ports.
    // The same path reuses its place; once the list is full, a request on a new path is not kept.
    for (EarlyRequest& k : earlyRequests)
        if (k.socket == socket && k.component == component && k.tcp == tcp && k.turn == turn &&
            sameAddr(k.remoteAddr, *remoteAddr) && k.remotePort == remotePort && sameAddr(k.localAddr, *localAddr) &&
            k.localPort == localPort)
            e = &k;
    if (!e) {
        if (earlyRequests.size() >= ICE_MAX_EARLY_REQUESTS) return;
        earlyRequests.push_back(EarlyRequest{socket, component, tcp, turn, *remoteAddr, *localAddr, remotePort,
                                             localPort, false, {}});
        e = &earlyRequests.back();
    }
    // A nomination stays: the peer holds the pair nominated once we answered.
    if (e->nominating && !nominating) return;
    e->nominating = nominating;
    e->message.assign(message, message + length);
}

bool Ice::otherEarlyNomination(int component, const IPaddr* remoteAddr, uint16 remotePort, const IPaddr* localAddr,
                               uint16 localPort) const
{
    // RTP and RTCP are judged apart, so the two nominations of one pair, which differ in
    // component, do not block each other. A repeat on the same path is no rival either.
    for (const EarlyRequest& k : earlyRequests)
        if (k.nominating && k.component == component &&
            !(sameAddr(k.remoteAddr, *remoteAddr) && k.remotePort == remotePort && sameAddr(k.localAddr, *localAddr) &&
              k.localPort == localPort))
            return true;
    return false;
}

void Ice::replayEarlyRequests()
{
    if (earlyRequests.empty()) return;
    std::vector<EarlyRequest> early;
    // The list is emptied into a local one first. If a replayed request restarts the checks, the
    // nested replay finds nothing, and this loop carries on with the remaining entries.
    early.swap(earlyRequests);
    bool was = replaying;
    replaying = true;
    for (const EarlyRequest& e : early) {
        if (state != ICE_CHECKING) break;
        // The sockets may have changed since the request was kept, so the pointer is only compared
        // with the current ones before it is used.
        if (!ownSocket(e.socket)) continue;
        iceLog->Log(LOG_ICE, "ICE(%p)::Connect %s check that came before the candidates", this,
                    e.component ? "RTCP" : "RTP");
        replayNominated = e.nominating;
        recvRequest(e.socket, e.component, e.tcp, &e.remoteAddr, e.remotePort, &e.localAddr, e.localPort,
                    e.message.data(), unsigned(e.message.size()), e.turn);
    }
    replaying = was;
    replayNominated = false;
}

bool Ice::buildRequest(IceCheck* check, int component, bool useCandidate)
{
    delete[] check->request[component];
    check->request[component] = nullptr;
    // A new transaction means answers to the previous request no longer match. Plain retries go
    // through sendRequest alone and keep the transaction, so a late answer to an earlier send
    // still counts.
    newTransaction(check->transaction[component]);
    check->retries[component] = 0;
    uint32 priority = component ? check->localRtcpPriority : check->localRtpPriority;
    check->request[component] =
        writeRequest(check->transaction[component], local.usr, remote.usr, remote.pwd, priority, controlling,
                     tieBreaker, useCandidate, &check->requestLength[component], microsoft != 0);
    return check->request[component] != nullptr;
}

void Ice::sendRequest(IceCheck* check, int component)
{
    if (!check->request[component] || !check->socket[component]) return;
    iceSendto(check->socket[component], check->request[component], check->requestLength[component],
              &check->remoteAddr, component ? check->remoteRtcpPort : check->remoteRtpPort, check->relayed != 0);
}

// One timer step of the pass through the checklist. It sends for the first check at or after the
// cursor that has something due, then returns with the cursor on the next check and 20 ms on the
// timer. Checks with nothing to send are passed over in the same step.
void Ice::nextCheck()
{
    iceLog->Log(LOG_ICE, "ICE(%p)::iceNextCheck check=%p state=%d", this, cursor, state);
    size_t i = 0;
    if (cursor) {
        auto it = std::find(checks.begin(), checks.end(), cursor);
        i = it == checks.end() ? checks.size() : size_t(it - checks.begin());
    }
    for (; i < checks.size(); i++) {
        IceCheck* c = checks[i];
        unsigned sent = 0;
        if (c->state[0] == ICE_CHECK_WAITING) {
            // RTP goes first for every pair. The RTCP request is started by recvResponse or by a
            // peer's check, and only its retries happen here.
            c->state[0] = ICE_CHECK_IN_PROGRESS;
            buildRequest(c, 0, false);
            iceLog->Log(LOG_ICE, "ICE(%p,%p)::iceNextCheck RTP check turn=%d", this, c, c->relayed);
            sendRequest(c, 0);
            sent++;
        }
        else if (c->state[0] == ICE_CHECK_IN_PROGRESS) {
            // After the first send and 100 retries without an answer the pair fails, and both
            // components fail together, because a pair with one working component is of no use.
            if (c->retries[0] > 99) {
                c->state[0] = c->state[1] = ICE_CHECK_FAILED;
                iceLog->Log(LOG_ICE, "ICE(%p,%p)::iceNextCheck RTP check failed", this, c);
            }
            else {
                c->retries[0]++;
                iceLog->Log(LOG_ICE, "ICE(%p,%p)::iceNextCheck Retry RTP check turn=%d", this, c, c->relayed);
                sendRequest(c, 0);
                sent++;
            }
        }
        else if (c->state[1] == ICE_CHECK_IN_PROGRESS) {
            if (c->retries[1] > 99) {
                c->state[0] = c->state[1] = ICE_CHECK_FAILED;
                iceLog->Log(LOG_ICE, "ICE(%p,%p)::iceNextCheck RTCP check failed", this, c);
            }
            else {
                c->retries[1]++;
                iceLog->Log(LOG_ICE, "ICE(%p,%p)::iceNextCheck Retry RTCP check turn=%d", this, c, c->relayed);
                sendRequest(c, 1);
                sent++;
            }
        }
        else if (c->state[0] == ICE_CHECK_NOMINATING) {
            if (c->retries[0] > 99) {
                iceLog->Log(LOG_ICE, "ICE(%p,%p)::iceNextCheck RTP check failed", this, c);
            }
            else {
                c->retries[0]++;
                iceLog->Log(LOG_ICE, "ICE(%p,%p)::iceNextCheck Retry RTP nomination turn=%d", this, c, c->relayed);
                sendRequest(c, 0);
                sent++;
                // While both nominations are open they are repeated in the same step, which counts
                // as two sends.
                if (c->state[1] == ICE_CHECK_NOMINATING) {
                    c->retries[1]++;
                    iceLog->Log(LOG_ICE, "ICE(%p,%p)::iceNextCheck Retry RTCP nomination turn=%d", this, c,
                                c->relayed);
                    sendRequest(c, 1);
                    sent++;
                }
            }
        }
        else if (c->state[1] == ICE_CHECK_NOMINATING) {
            if (c->retries[1] > 99) {
                iceLog->Log(LOG_ICE, "ICE(%p,%p)::iceNextCheck RTCP check failed", this, c);
            }
            else {
                c->retries[1]++;
                iceLog->Log(LOG_ICE, "ICE(%p)::iceNextCheck Retry RTCP nomination", this);
                sendRequest(c, 1);
                sent++;
            }
        }
        if (sent) {
            passSends += sent;
            if (i + 1 < checks.size()) {
                cursor = checks[i + 1];
                iceTimerStart(20);
                return;
            }
            break;
        }
    }
    // End of a pass.
    cursor = nullptr;
    if (passSends) {
        unsigned n = passSends;
        passSends = 0;
        // A short list gets a longer pause so that few checks are not repeated too fast: one send
        // in the pass waits 100 ms, four wait 40 ms, and five or more wait 20 ms.
        iceTimerStart(n <= 4 ? 120 - 20 * n : 20);
        return;
    }
    // A controlled side whose checks worked waits on for the peer's
    // nomination: a peer on a loaded host nominates late, and giving up
    // before it does fails a path both sides have just proved.
    bool awaitingNomination = false;
    for (IceCheck* c : checks)
        if (c->state[0] == ICE_CHECK_VALID && !c->nominated[0]) awaitingNomination = true;
    // Reached when a whole pass had nothing to send. The controlling side gives up at once, as no
    // nomination will come from the peer. The controlled side waits at least once: the first quiet
    // pass finds waited at 0 and sets it to 1, and later ones go on only while a valid pair lacks
    // its nomination and the limit is not reached.
    if (controlling || (waited && !(awaitingNomination && waited < CONTROLLED_NOMINATION_WAITS))) {
        iceLog->Log(LOG_ICE, "ICE(%p)::iceNextCheck Abort", this);
        conclude(false);
        return;
    }
    iceLog->Log(LOG_ICE, "ICE(%p)::iceNextCheck No more checks, wait 2s", this);
    waited++;
    iceTimerStart(iceStunSlow ? 3500 : 2000);
}

void Ice::logChecks(const char* title, IceCheck* selected)
{
    if (!(iceLog->logFlags & LOG_ICE)) return;
    char buf[8192];
    size_t n = 0;
    buf[0] = 0;
    n += size_t(snprintf(buf, sizeof buf, "%s", title));
    for (IceCheck* c : checks) {
        if (sizeof buf - n < 200) break;
        AddrText l(c->localAddr), r(c->remoteAddr);
        n += size_t(snprintf(buf + n, sizeof buf - n, "\n     %sRTP(%s:%u -> %s:%u %s%s), RTCP(%s:%u -> %s:%u %s%s)",
                             c == selected ? "+" : "-", l.s, c->localRtpPort, r.s, c->remoteRtpPort,
                             ice_check_state_name(c->state[0]), c->nominated[0] ? " nominated" : "", l.s,
                             c->localRtcpPort, r.s, c->remoteRtcpPort, ice_check_state_name(c->state[1]),
                             c->nominated[1] ? " nominated" : ""));
    }
    iceLog->Log(LOG_ICE, "ICE(%p)::%s", this, buf);
    n = 0;
    buf[0] = 0;
    const IceCandidateTable* tables[2] = {&local, &remote};
    for (const IceCandidateTable* t : tables) {
        if (sizeof buf - n < 200) break;
        n += size_t(snprintf(buf + n, sizeof buf - n, "\n      CANDIDATES:%s,count(%d),fingerprint(%d),usr(%s),pwd(%s)%s%s",
                             t == &local ? "local" : "remote", t->count, t->fingerprintLength, t->usr, "***",
                             t->lite ? ",lite" : "", t->rtcpMux ? ",rtcpMux" : ""));
        for (unsigned i = 0; i < t->count && i < ICE_MAX_CANDIDATES; i++) {
            if (sizeof buf - n < 200) break;
            const IceCandidateEntry& e = t->entries[i];
            AddrText a(e.address), rel(e.related);
            n += size_t(snprintf(buf + n, sizeof buf - n, "\n    %s:%s addr([%s]:%u/%u)", ice_candidate_type_name(e.type),
                                 e.foundation[0] ? e.foundation : " ", a.s, e.rtpPort, e.rtcpPort));
            if (e.type != ICE_HOST)
                n += size_t(snprintf(buf + n, sizeof buf - n, " related([%s]:%u/%u)", rel.s, e.relatedRtpPort,
                                     e.relatedRtcpPort));
            n += size_t(snprintf(buf + n, sizeof buf - n, " prio(%u/%u)", e.rtpPriority, e.rtcpPriority));
        }
    }
    iceLog->Log(LOG_ICE, "ICE(%p)::%s", this, buf);
}

// Ends the checks with success or failure and tells the owner either way. The controlling side
// selects a pair whose nomination was answered, the controlled side one that it has proved itself
// and the peer has nominated. Because the list is sorted, the first match has the highest
// priority.
void Ice::conclude(bool turn)
{
    IceCheck* chosen = nullptr;
    bool rtcpNeeded = rtcpPresent != 0;
    for (IceCheck* c : checks) {
        // RTCP is required only of a pair that has an RTCP port; with RTCP muxed onto RTP the port
        // is 0.
        bool needRtcp = rtcpNeeded && c->localRtcpPort;
        if (controlling) {
            if (c->state[0] == ICE_CHECK_NOMINATED && (!needRtcp || c->state[1] == ICE_CHECK_NOMINATED)) {
                chosen = c;
                break;
            }
        }
        else if (c->state[0] == ICE_CHECK_VALID && c->nominated[0] &&
                 (!needRtcp || (c->state[1] == ICE_CHECK_VALID && c->nominated[1])) && c->rtpPairPriority) {
            // The highest-priority valid and nominated pair.
            chosen = c;
            break;
        }
    }
    if (chosen) {
        selLocal = chosen->localAddr;
        selRemote = chosen->remoteAddr;
        selLocalRtp = chosen->localRtpPort;
        selLocalRtcp = chosen->localRtcpPort;
        selRemoteRtp = chosen->remoteRtpPort;
        selRemoteRtcp = chosen->remoteRtcpPort;
        // A relayed pair counts as TURN even when the caller passed false, as concludeIfNominated
        // does.
        turn = chosen->relayed != 0 || turn;
    }
    // The log reads the checks and the chosen one, so it has to come before clearChecks frees
    // them.
    logChecks("Checklist", chosen);
    if (iceLog->logFlags & LOG_ICE) {
        if (chosen) {
            AddrText l(selLocal), r(selRemote);
            iceLog->Log(LOG_ICE,
                        "ICE(%p)::Connected successfully RTP(%s:%u -> %s:%u, %u retries) RTCP(%s:%u -> %s:%u, %u "
                        "retries)",
                        this, l.s, selLocalRtp, r.s, selRemoteRtp, chosen->retries[0], l.s, selLocalRtcp, r.s,
                        selRemoteRtcp, chosen->retries[1]);
        }
        else {
            iceLog->Log(LOG_ICE, "ICE(%p)::Connection failed (no working network path found)", this);
        }
        iceLog->Log(LOG_ICE, "ICE(%p)::Conclusion %s", this, chosen ? "SUCCESS" : "FAILED");
    }
    if (!chosen) turn = false;
    clearChecks();
    // The state is final and the check timer stopped before IceConnected runs, so the owner can
    // call back in. Keepalives start after the stop, since both use the same timer.
    state = ICE_CONCLUDED;
    iceTimerStop();
    startKeepalives();
    IceConnected(&selLocal, selLocalRtp, selLocalRtcp, &selRemote, selRemoteRtp, selRemoteRtcp, turn,
                 remote.fingerprintLength ? remote.fingerprint : nullptr, remote.fingerprintLength, controlling);
}

void Ice::iceAbortConnect(int reason)
{
    iceLog->Log(LOG_ICE, "ICE(%p)::iceAbortConnect iceState=%d", this, state);
    // Cancels a Connect that is still waiting for gathering to end; in that case nothing else has
    // to be undone.
    connectPending = false;
    if (state < ICE_CHECKING) return;
    if (state == ICE_CHECKING) {
        logChecks("Checklist", nullptr);
        static const char* const reasons[] = {"ICE working path already found", "Call terminated", "Reset ICE path"};
        iceLog->Log(LOG_ICE, "ICE(%p)::Connection aborted (%s)", this,
                    reason >= 0 && reason <= 2 ? reasons[reason] : "Unknown");
        iceLog->Log(LOG_ICE, "ICE(%p)::Conclusion ABORTED", this);
    }
    else {
        iceLog->Log(LOG_ICE, "ICE(%p)::Reset", this);
    }
    iceTimerStop();
    clearChecks();
    remote.clear();
    // Back to gathered, not idle: the local candidates stay valid, and a new Connect can follow
    // without gathering again.
    state = ICE_GATHERED;
    startKeepalives();
}

void Ice::switchRole()
{
    if (state != ICE_CHECKING || roleSwitched) return;
    iceLog->Log(LOG_ICE, "ICE(%p)::iceSwitchRole from %s to %s", this, controlling ? "controlling" : "controlled",
                controlling ? "controlled" : "controlling");
    // Pair priorities depend on the role, so the whole list is built anew from the remote table.
    IceCandidateTable copy = remote;
    startChecks(&copy, !controlling, microsoft != 0);
    // Set after startChecks, which clears it. One switch is allowed per Connect, so two agents
    // cannot keep swapping roles in turn.
    roleSwitched = 1;
}

void Ice::switchToStunDraft2()
{
    if (state != ICE_CHECKING || microsoft) return;
    iceLog->Log(LOG_ICE, "ICE(%p)::iceSwitchToStunDraft2 STUN version from standard to microsoft", this);
    IceCandidateTable copy = remote;
    // The role switch already used is carried over the restart, so changing the STUN variant does
    // not permit a second one.
    uint8 switched = roleSwitched;
    startChecks(&copy, controlling, true);
    roleSwitched = switched;
}

void Ice::concludeIfNominated()
{
    // Runs on the controlled side only; the controlling side concludes in recvResponse when its
    // nomination is answered. It is called after responses and requests alike, since the peer's
    // nomination and our own valid check can come in either order.
    if (controlling || state != ICE_CHECKING) return;
    for (IceCheck* c : checks) {
        bool needRtcp = rtcpPresent && c->localRtcpPort;
        if (c->state[0] == ICE_CHECK_VALID && c->nominated[0] &&
            (!needRtcp || (c->state[1] == ICE_CHECK_VALID && c->nominated[1]))) {
            conclude(false);
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Receiving

int Ice::iceStunRecv(ISocket* socket, const IPaddr* remoteAddr, uint16 remotePort, const IPaddr* localAddr,
                     uint16 localPort, const uint8* message, unsigned length, uint16 turnChannel)
{
    // A zero result tells the caller that the packet is not STUN and still needs handling; 1 means
    // it was consumed here, even if it was dropped.
    if (!isStun(message, length)) return 0;
    if (!remoteAddr || !localAddr) {
        iceDropped++;
        return 1;
    }
    uint16 type = get16(message);
    // While the STUN part of gathering is open, only binding responses are of interest. A peer's
    // check in this time is dropped, and the peer's retransmission brings it again.
    if (state == ICE_GATHERING && !stunGathered) {
        if (type == BINDING_RESPONSE)
            gatherAnswer(socket, message, length);
        else
            iceDropped++;
        return 1;
    }
    bool turn = turnChannel != 0;
    ISocket* rtcp = iceRtcpSocket();
    // The receiving socket decides between RTP and RTCP. If both relay components share one TURN
    // socket, the component cannot be read from it and counts as RTP.
    int component = (socket && (socket == rtcp || socket == iceRtcpSocket6() ||
                                (turn && socket == iceTurnRtcpSocket() && socket != iceTurnRtpSocket())))
                        ? 1
                        : 0;
    bool tcp = socket && (socket == iceRtpTcpSocket() || socket == iceRtpTcpSocket6());
    if (iceLog->logFlags & LOG_ICE) {
        AddrText l(localAddr), r(remoteAddr);
        iceLog->Log(LOG_ICE, "ICE(%p, %s) iceStunRecv STUN %s:%d <- %s:%d state %d turnCh = 0x%x", this,
                    messageName(message), l.s, localPort, r.s, remotePort, state, turnChannel);
    }
    if (type == BINDING_REQUEST) {
        // Gathering answers requests once its server-reflexive part closed.
        if (state == ICE_IDLE) {
            iceDropped++;
            return 1;
        }
        recvRequest(socket, component, tcp, remoteAddr, remotePort, localAddr, localPort, message, length, turn);
        return 1;
    }
    if (state != ICE_CHECKING) {
        return 1;   // answers to keepalives and late answers
    }
    IceCheck* check = findCheck(component, tcp, localAddr, localPort, remoteAddr, remotePort);
    if (type == BINDING_ERROR) {
        unsigned code = 0;
        // An error has to belong to the open transaction of the pair it came in on; otherwise a
        // stray message could turn the role and restart the checks.
        if (!check || !readErrorResponse(message, length, check->transaction[component], remote.pwd, &code, true)) {
            iceLog->Log(LOG_ICE, "ICE(%p)::iceStunRecv Unauthenticated error response", this);
            iceDropped++;
            return 1;
        }
        // A second conflict after the one allowed switch is only logged, and the pair's normal
        // retries go on.
        if (code == ERROR_ROLE_CONFLICT && !roleSwitched) {
            iceLog->Log(LOG_ICE, "ICE(%p)::iceStunRecv Role conflict indicated, try switch to %s", this,
                        controlling ? "controlled" : "controlling");
            switchRole();
        }
        else {
            iceLog->Log(LOG_ICE, "ICE(%p)::iceStunRecv Error code(%u), phrase(%s)%s", this, code, errorReason(code),
                        code == ERROR_UNAUTHORIZED ? " (remote endpoint might not be ready)" : "");
        }
        return 1;
    }
    recvResponse(check, component, message, length, turn);
    return 1;
}

// Moves a pair on when its check is answered. The controlling side goes from in progress to
// succeeded, nominating and nominated, the controlled side from in progress to valid. RTCP is
// checked only after RTP was answered. Other states ignore a repeated answer.
void Ice::recvResponse(IceCheck* c, int component, const uint8* message, unsigned length, bool turn)
{
    iceLog->Log(LOG_ICE, "ICE(%p,%x)::iceStunRecv BINDING_RESPONSE %p rtcp %d", this, 0u, c, component);
    if (!c) {
        iceLog->Log(LOG_ICE, "ICE(%p)::iceStunRecv Unexpected %s binding response", this, component ? "RTCP" : "RTP");
        iceDropped++;
        return;
    }
    IPaddr mapped;
    uint16 mappedPort;
    if (!readResponse(message, length, remote.pwd, c->transaction[component], &mapped, &mappedPort, microsoft != 0)) {
        iceLog->Log(LOG_ICE, "ICE(%p)::iceStunRecv Failed parsing %s binding response", this,
                    component ? "RTCP" : "RTP");
        iceDropped++;
        return;
    }
    // Without an RTCP port the RTP answer settles both components.
    bool hasRtcp = rtcpPresent && c->localRtcpPort;
    if (component == 0) {
        if (!controlling && c->state[0] == ICE_CHECK_IN_PROGRESS) {
            if (!hasRtcp) {
                c->state[0] = c->state[1] = ICE_CHECK_VALID;
                iceLog->Log(LOG_ICE, "ICE(%p,%x)::iceStunRecv RTP valid (%d,%d)", this, 0u, c->nominated[0],
                            c->nominated[1]);
            }
            else {
                c->state[0] = ICE_CHECK_VALID;
                iceLog->Log(LOG_ICE, "ICE(%p,%x)::iceStunRecv RTP valid RTCP state", this, 0u);
                if (c->state[1] == ICE_CHECK_FROZEN) {
                    c->state[1] = ICE_CHECK_IN_PROGRESS;
                    buildRequest(c, 1, false);
                    sendRequest(c, 1);
                }
            }
        }
        else if (controlling && c->state[0] == ICE_CHECK_NOMINATING) {
            c->state[0] = ICE_CHECK_NOMINATED;
            iceLog->Log(LOG_ICE, "ICE(%p,%x)::iceStunRecv RTP nominated response", this, 0u);
            if (!hasRtcp || c->state[1] == ICE_CHECK_NOMINATED) {
                c->state[1] = ICE_CHECK_NOMINATED;
                // conclude frees the check, so c must not be touched after it and the method
                // returns at once.
                conclude(turn);
                return;
            }
        }
        else if (controlling && c->state[0] == ICE_CHECK_IN_PROGRESS) {
            c->state[0] = ICE_CHECK_SUCCEEDED;
            iceLog->Log(LOG_ICE, "ICE(%p,%x)::iceStunRecv RTP checked", this, 0u);
            if (!hasRtcp) {
                // One nomination is sent per checklist, and the first pair with all its components
                // checked gets it, even if a pair of higher priority is still unanswered.
                // iceMayNominate lets the owner hold this agent back.
                if (!nominationSent && iceMayNominate()) {
                    nominationSent = 1;
                    c->state[0] = ICE_CHECK_NOMINATING;
                    iceLog->Log(LOG_ICE, "ICE(%p,%x)::iceStunRecv send RTP nomination", this, 0u);
                    // The nomination is a new request with the candidate flag, so its transaction
                    // is new and its retry count starts again at 0.
                    buildRequest(c, 0, true);
                    sendRequest(c, 0);
                }
            }
            else if (c->state[1] == ICE_CHECK_FROZEN) {
                c->state[1] = ICE_CHECK_IN_PROGRESS;
                buildRequest(c, 1, false);
                sendRequest(c, 1);
            }
        }
    }
    else {
        if (!controlling && c->state[1] == ICE_CHECK_IN_PROGRESS) {
            c->state[1] = ICE_CHECK_VALID;
            iceLog->Log(LOG_ICE, "ICE(%p,%x)::iceStunRecv RTCP valid", this, 0u);
        }
        else if (controlling && c->state[1] == ICE_CHECK_NOMINATING) {
            c->state[1] = ICE_CHECK_NOMINATED;
            iceLog->Log(LOG_ICE, "ICE(%p,%x)::iceStunRecv RTCP nominated", this, 0u);
            if (c->state[0] == ICE_CHECK_NOMINATED) {
                conclude(turn);
                return;
            }
        }
        else if (controlling && c->state[1] == ICE_CHECK_IN_PROGRESS) {
            c->state[1] = ICE_CHECK_SUCCEEDED;
            iceLog->Log(LOG_ICE, "ICE(%p,%x)::iceStunRecv RTCP checked", this, 0u);
            if (!nominationSent && iceMayNominate()) {
                nominationSent = 1;
                // With RTCP both components are nominated together, and conclude waits until both
                // answers are in.
                c->state[0] = c->state[1] = ICE_CHECK_NOMINATING;
                iceLog->Log(LOG_ICE, "ICE(%p,%x)::iceStunRecv send RTP nomination", this, 0u);
                buildRequest(c, 0, true);
                sendRequest(c, 0);
                iceLog->Log(LOG_ICE, "ICE(%p,%x)::iceStunRecv send RTCP nomination", this, 0u);
                buildRequest(c, 1, true);
                sendRequest(c, 1);
            }
        }
    }
    concludeIfNominated();
}

void Ice::answer(ISocket* socket, const uint8* transaction, unsigned code, const IPaddr* remoteAddr,
                 uint16 remotePort, bool turn, bool integrity)
{
    // Replayed requests were answered, or left unanswered on purpose, when they first arrived; a
    // second answer now would tell the peer something different.
    if (replaying) return;
    unsigned n = 0;
    uint8* m;
    // Code 0 stands for success and sends the peer's address back. Error answers carry integrity
    // only if the caller asks; recvRequest leaves it out where reading the request itself failed.
    if (code)
        m = writeErrorResponse(transaction, code, integrity ? local.pwd : nullptr, &n);
    else
        m = writeResponse(transaction, local.pwd, remoteAddr, remotePort, &n, microsoft != 0, local.usr, remote.usr);
    if (!m) return;
    iceSendto(socket, m, n, remoteAddr, remotePort, turn);
    delete[] m;
}

// Handles a peer's check in three stages of the agent: before the checks it answers and keeps the
// request, after the conclusion it confirms only what was selected, and during the checks it
// settles the role, finds or creates the pair and triggers our own check of it.
void Ice::recvRequest(ISocket* socket, int component, bool tcp, const IPaddr* remoteAddr, uint16 remotePort,
                      const IPaddr* localAddr, uint16 localPort, const uint8* message, unsigned length, bool turn)
{
    uint8 t[16];
    uint32 priority = 0, version = 0;
    bool peerControlling = false, useCandidate = false;
    uint64 peerTieBreaker = 0;
    // Before Connect the peer's fragment is not known: only our half of
    // USERNAME and the integrity under our password can be checked.
    const char* remoteUfrag = state >= ICE_CHECKING ? remote.usr : connectPending ? pendingRemote.usr : nullptr;
    unsigned r = readRequest(message, length, local.usr, remoteUfrag, local.pwd, t, &priority, &peerControlling,
                             &peerTieBreaker, &useCandidate, true, nullptr, 0, &version);
    // A request that cannot be read gets no answer at all, while other errors are answered with
    // their code.
    if (r == ERROR_BAD_REQUEST) {
        iceDropped++;
        return;
    }
    if (state != ICE_CHECKING) {
        if (r) {
            iceDropped++;
            answer(socket, t, r, remoteAddr, remotePort, turn, false);
            return;
        }
        if (state < ICE_CHECKING) {
            // Our role is not known yet either, so there is no conflict to
            // find: answer, and take the check up again at Connect.
            if (iceLog->logFlags & LOG_ICE) {
                AddrText l(localAddr), rr(remoteAddr);
                iceLog->Log(LOG_ICE, "ICE(%p)::iceStunRecv %s check before the candidates (%s:%u <- %s:%u)", this,
                            component ? "RTCP" : "RTP", l.s, localPort, rr.s, remotePort);
            }
            // A nomination answered makes the pair the peer's selected one:
            // one pair of one agent per session, the others wait for Connect
            // unanswered (the peer sends them again).
            bool nominating = useCandidate && !tcp && !otherEarlyNomination(component, remoteAddr, remotePort,
                                                                            localAddr, localPort) &&
                              iceMayTakeNomination();
            if (useCandidate && !nominating)
                iceLog->Log(LOG_ICE, "ICE(%p)::iceStunRecv %s before the candidates not answered", this,
                            component ? "RTCP nomination" : "RTP nomination");
            else
                answer(socket, t, 0, remoteAddr, remotePort, turn, true);
            keepEarlyRequest(socket, component, tcp, remoteAddr, remotePort, localAddr, localPort, message, length,
                             turn, nominating);
            return;
        }
        if (useCandidate) {
            // A nomination repeated after the conclusion means our answer may have been lost, so
            // it is answered again, but only on exactly the selected addresses and ports. On
            // another pair it stays unanswered, as an answer would make the peer select a
            // different path.
            peerControlling = true;
            if (state != ICE_CONCLUDED || !sameAddr(*localAddr, selLocal) || !sameAddr(*remoteAddr, selRemote) ||
                localPort != (component ? selLocalRtcp : selLocalRtp) ||
                remotePort != (component ? selRemoteRtcp : selRemoteRtp))
                return;
        }
        bool sameRole = peerControlling == controlling;
        answer(socket, t, sameRole ? ERROR_ROLE_CONFLICT : 0, remoteAddr, remotePort, turn, true);
        return;
    }
    if (r) {
        iceDropped++;
        answer(socket, t, r, remoteAddr, remotePort, turn, false);
        return;
    }
    // Only a request that passed integrity may switch the variant.
    if ((version == 1 || version == 2) && !microsoft) {
        // The restart replaces every check, so this request is left unanswered and the peer's next
        // retransmission meets the new list.
        switchToStunDraft2();
        return;
    }
    // Only a controlling agent nominates, so the flag counts as the peer's role whatever the role
    // attribute said.
    if (useCandidate) peerControlling = true;
    // A kept nomination that was not answered comes back as a plain check.
    if (replaying && !replayNominated) useCandidate = false;
    // A kept early check was answered before our role was known; a conflict
    // shows on the peer's next request or on its answer to ours.
    bool findConflict = !replaying;
    if (findConflict && peerControlling && controlling) {
        // The larger number keeps or takes control. Both controlling with ours 9 and theirs 5: we
        // report the conflict and stay. With ours 5 and theirs 9 we switch to controlled and go on
        // with this request under the new role.
        if (tieBreaker >= peerTieBreaker) {
            iceLog->Log(LOG_ICE, "ICE(%p)::iceStunRecv Role conflict detected, indicate and stay controlling", this);
            answer(socket, t, ERROR_ROLE_CONFLICT, remoteAddr, remotePort, turn, true);
            return;
        }
        if (!roleSwitched) {
            iceLog->Log(LOG_ICE, "ICE(%p)::iceStunRecv Role conflict detected, try switch to controlled", this);
            switchRole();
        }
    }
    else if (findConflict && !peerControlling && !controlling) {
        // The mirrored case, both controlled: ours 5 against 9 tells the peer to take control,
        // while ours 9 against 5, or a tie, makes us the controlling side.
        if (tieBreaker < peerTieBreaker) {
            iceLog->Log(LOG_ICE, "ICE(%p)::iceStunRecv Role conflict detected, indicate and stay controlled", this);
            answer(socket, t, ERROR_ROLE_CONFLICT, remoteAddr, remotePort, turn, true);
            return;
        }
        if (!roleSwitched) {
            iceLog->Log(LOG_ICE, "ICE(%p)::iceStunRecv Role conflict detected, try switch to controlling", this);
            switchRole();
        }
    }
    if (state != ICE_CHECKING) return;

    // Looked up only now, because a role switch above has freed the earlier checks and built new
    // ones.
    IceCheck* c = findCheck(component, tcp, localAddr, localPort, remoteAddr, remotePort);
    if (c) {
        if (controlling || !useCandidate) {
            iceLog->Log(LOG_ICE, "ICE(%p)::iceStunRecv check=%p==%p iceControlling=%d nominated=%d state=%d", this, c,
                        nominatedCheck, controlling, c->nominated[component], c->state[component]);
            answer(socket, t, 0, remoteAddr, remotePort, turn, true);
            if (controlling && c->state[component] == ICE_CHECK_NOMINATING) {
                iceLog->Log(LOG_ICE, component ? "ICE(%p)::iceStunRecv RTCP send triggered nomination"
                                               : "ICE(%p)::iceStunRecv RTP send triggered nomination",
                            this);
                // The peer's check shows that the path is open in its direction, so the pending
                // nomination is repeated now and not at the next timer step.
                sendRequest(c, component);
            }
        }
        else {
            // A nomination answered before Connect holds: it waits for our
            // own check of the pair to succeed.
            if (!nominatedCheck && (replaying || c->state[0] == ICE_CHECK_VALID || c->state[1] == ICE_CHECK_VALID) &&
                iceMayTakeNomination())
                nominatedCheck = c;
            if (c == nominatedCheck) {
                answer(socket, t, 0, remoteAddr, remotePort, turn, true);
                c->nominated[component] = 1;
                iceLog->Log(LOG_ICE, component ? "ICE(%p,%u)::iceStunRecv RTCP nominated"
                                               : "ICE(%p,%u)::iceStunRecv RTP nominated",
                            this, 0u);
                // With no RTCP port no second nomination will come, so RTCP is settled together
                // with RTP.
                if (component == 0 && !c->localRtcpPort) {
                    c->nominated[1] = 1;
                    c->state[1] = ICE_CHECK_VALID;
                    iceLog->Log(LOG_ICE, "ICE(%p)::iceStunRecv RTCP implicitly nominated", this);
                }
            }
            else {
                iceLog->Log(LOG_ICE, "ICE(%p)::iceStunRecv %s ", this,
                            component ? "RTCP nomination ignored" : "RTP nomination ignored");
            }
        }
        // Triggered checks; a kept early check also moves its waiting pair
        // ahead of the paced list.
        if (c->state[0] == ICE_CHECK_FROZEN || c->state[0] == ICE_CHECK_FAILED ||
            (replaying && c->state[0] == ICE_CHECK_WAITING)) {
            // buildRequest also resets the retry count, so a failed pair gets a full new set of
            // attempts when the peer's check shows life on it.
            c->state[0] = ICE_CHECK_IN_PROGRESS;
            buildRequest(c, 0, false);
            iceLog->Log(LOG_ICE, "ICE(%p)::iceStunRecv RTP send triggered request", this);
            sendRequest(c, 0);
        }
        if (rtcpPresent && c->localRtcpPort &&
            (c->state[1] == ICE_CHECK_FROZEN || c->state[1] == ICE_CHECK_FAILED)) {
            c->state[1] = ICE_CHECK_IN_PROGRESS;
            buildRequest(c, 1, false);
            iceLog->Log(LOG_ICE, "ICE(%p)::iceStunRecv RTCP send triggered request", this);
            sendRequest(c, 1);
        }
        // May free c, which is why nothing follows but the return.
        concludeIfNominated();
        return;
    }

    // Peer-reflexive.
    if (iceLog->logFlags & LOG_ICE) {
        AddrText l(localAddr), rr(remoteAddr);
        iceLog->Log(LOG_ICE, "ICE(%p,%p)::iceStunRecv Receive %s check for unexpected addresses (%s:%u <- %s:%u) "
                             "turnOnly=%d noHost=%d",
                    this, socket, component ? "RTCP" : "RTP", l.s, localPort, rr.s, remotePort, iceTurnOnly,
                    iceNoHost);
    }
    // With host candidates disabled an unknown path is not used, so the check stays unanswered and
    // no pair is made.
    if (iceTurnOnly || iceNoHost) return;
    IceCheck* p = nullptr;
    // Matched by address without ports, so that the RTP and RTCP checks from one peer address,
    // which arrive on different ports, complete the same pair.
    for (IceCheck* q : prflxPending)
        if (sameAddr(q->localAddr, *localAddr) && sameAddr(q->remoteAddr, *remoteAddr)) p = q;
    // A nomination of a new pair is answered only when the pair can be ours
    // and selected: no other pair of the session took one, and a check can
    // be made for it.
    bool nominating = !controlling && useCandidate;
    if (nominating && (tcp || (nominatedCheck && nominatedCheck != p) || (!p && prflxCount >= ICE_MAX_PRFLX_CHECKS) ||
                       !iceMayTakeNomination())) {
        iceLog->Log(LOG_ICE, "ICE(%p)::iceStunRecv %s ", this,
                    component ? "RTCP nomination ignored" : "RTP nomination ignored");
        return;
    }
    answer(socket, t, 0, remoteAddr, remotePort, turn, true);
    // A TCP check is answered, but no peer-reflexive pair is made for it.
    if (tcp) return;
    if (!p) {
        if (prflxCount >= ICE_MAX_PRFLX_CHECKS) return;
        prflxCount++;
        p = new IceCheck();
        bool v4 = remoteAddr->IsV4Mapped();
        p->socket[0] = turn ? iceTurnRtpSocket() : v4 ? iceRtpSocket() : iceRtpSocket6();
        if (rtcpPresent) p->socket[1] = turn ? iceTurnRtcpSocket() : v4 ? iceRtcpSocket() : iceRtcpSocket6();
        p->relayed = turn;
        // Frozen while incomplete; the pair is held in prflxPending, outside the checklist, so the
        // timer does not send for it.
        p->state[0] = ICE_CHECK_FROZEN;
        prflxPending.push_back(p);
    }
    p->localAddr = *localAddr;
    p->remoteAddr = *remoteAddr;
    uint32 localPreference = remoteAddr->IsV4Mapped() ? 60000 : 10000;
    // Type preference 110 lies between host and server-reflexive. For IPv4 and RTP, 110 * 2^24 +
    // 60000 * 2^8 + 255 = 1860854015. The remote half of the pair priority is the one the peer
    // sent in its request.
    uint32 prio = (110u << 24) + (localPreference << 8) + (component ? 254 : 255);
    if (component == 0) {
        p->localRtpPort = localPort;
        p->remoteRtpPort = remotePort;
        p->localRtpPriority = prio;
        p->rtpPairPriority = pairPriority(prio, priority);
    }
    else {
        p->localRtcpPort = localPort;
        p->remoteRtcpPort = remotePort;
        p->localRtcpPriority = prio;
        p->rtcpPairPriority = pairPriority(prio, priority);
    }
    if (nominating) {
        p->nominated[component] = 1;
        // The pair is fixed as the nominated one even while it still waits for its other
        // component, so a rival nomination is refused meanwhile.
        nominatedCheck = p;
    }
    // Without mux both ports must be known: a check from port 5000 on RTP waits in the pending
    // list until one on RTCP brings, say, port 5001. The order of the two does not matter.
    if (p->remoteRtpPort && (iceRtcpMux || !rtcpPresent || p->remoteRtcpPort)) {
        // The pair leaves the pending list before addCheck takes it, so it has one owner and
        // clearChecks deletes it once.
        prflxPending.erase(std::find(prflxPending.begin(), prflxPending.end(), p));
        if (iceRtcpMux || !rtcpPresent) p->localRtcpPort = p->remoteRtcpPort = 0;
        // Marked in progress because the first request goes out right here; nextCheck then only
        // has to repeat it.
        p->state[0] = ICE_CHECK_IN_PROGRESS;
        buildRequest(p, 0, false);
        addCheck(p);
        iceLog->Log(LOG_ICE, "ICE(%p,%x)::iceStunRecv RTP send request to PRFLX", this, 0u);
        sendRequest(p, 0);
    }
}
