/*
 * Runs the client side of one TURN allocation as a state machine: an Allocate without credentials,
 * another with them after a 401, then periodic Refresh, a ChannelBind per peer, and release by a
 * Refresh with lifetime 0. User calls, TimerOnTimeout and iceTurnRecv drive it, and results leave
 * through the TurnUser callbacks. They share turnState and counter, the number of timer ticks in
 * the current round. Index i ties together peerTable[i], bindTransaction[i] and channel
 * firstChannel + i. Over TCP, turnTcpConnecting comes before startAllocation; bind works only once
 * the allocation has succeeded.
 */
#include "media/ice/turn.h"

#include <cstdlib>
#include <cstring>

#include "media/ice/stun_message.h"
#include "media/ice/turn_message.h"
#include "runtime/address_text.h"
#include "runtime/debug.h"

using namespace IceStun;

namespace {

// Stands for an address that is not known; release() puts relayedAddr back to it.
const IPaddr unspecified4 = IPaddr::FromV4(0, 0, 0, 0);

// Holds the text of an address for the length of one log statement. The longest IPv6 text has 45
// characters, so 64 leaves room; the port is logged separately.
struct AddrText {
    char s[64];
    explicit AddrText(const IPaddr& a) { ip_address_to_text(s, sizeof s, &a, 0); }
};

// Answer-triggered resends (300, 401, 438) in a row for one request before
// it fails.
constexpr unsigned MAX_ANSWER_RESENDS = 3;

}

// The user's credentials are cleared here, so they have to be set after this object is created and
// before a request needs them.
Turn::Turn(IIoMux*, IInstanceLog* log, TurnUser* user, void* context, int component)
    : log(log), user(user), context(context), component(component)
{
    serverAddr = relayedAddr = mappedAddr = alternateAddr = pendingPeer = unspecified4;
    peerTable = new TurnPeer[peerCapacity];
    user->turnUsr = nullptr;
    user->turnPwd = nullptr;
}

// Only memory is given back: no Refresh is sent, and neither TurnTimerStop nor TurnReleased is
// called, which is the work of release().
Turn::~Turn()
{
    log->Log(LOG_TURN, "TURN::~TURN(%p) sendData=%p peerCount=%d peersAllocated=%d", this, pending, peers,
             peerCapacity);
    // realm and nonce are passed by address to the response readers and released with free(), so
    // whatever is stored in them must come from malloc, unlike the new[] buffers below.
    free(realm);
    free(nonce);
    delete[] peerTable;
    delete[] pending;
}

bool Turn::isAllocating() const
{
    return turnState == TURN_ALLOCATING || turnState == TURN_RETRANSMITTING || turnState == TURN_AUTHENTICATING ||
           turnState == TURN_TCP_CONNECTING;
}

// The second copy covers the loss of one datagram without waiting for a timer tick. TCP delivers
// reliably, so one copy is enough there.
void Turn::sendNew(const uint8* message, unsigned length)
{
    // Over UDP a new request leaves twice, back to back.
    user->TurnSend(context, message, length);
    if (!tcp) user->TurnSend(context, message, length);
}

// Reads user and context after release(), so the object must outlive the TurnReleased callback.
// Codes 0 to 4 are causes found here: 0 no TCP connection, 1 timeout, 2 and 3 error answers
// without a code, 4 connection lost. Codes from the server are class * 256 + number, for example
// 438 = 4 * 256 + 38 = 0x0426.
void Turn::fail(unsigned code, const char* text)
{
    release();
    user->turnFailed(context, code, text);
}

// fresh marks a new request, which goes through sendNew, as opposed to a timer resend. A request
// that cannot be written ends in fail() and leaves TURN_IDLE, so callers must look at turnState
// before they set a state or start the timer.
void Turn::sendAllocate(bool credentials, bool fresh)
{
    unsigned n = 0;
    // TURN_SLOW only stretches the timeouts here and is kept out of the request flags. Without
    // credentials the password is null, which is how the first request draws the server's 401 with
    // realm and nonce.
    uint8* m = writeAllocateRequest(transaction, user->turnUsr, credentials ? user->turnPwd : nullptr, realm, nonce,
                                    flags & ~TURN_SLOW, 0,
                                    (flags & TURN_REQ_RESERVATION_TOKEN) ? reservationToken : nullptr, &n);
    if (!m) {
        // Realm or nonce too long for a request.
        fail(ERROR_UNAUTHORIZED, turnErrorReason(ERROR_UNAUTHORIZED));
        return;
    }
    log->Log(LOG_TURN, "TURN(%p,%d,%d)::startAllocation %s len=%d", this, component, turnState, turnMessageName(m),
             n);
    if (fresh)
        sendNew(m, n);
    else
        user->TurnSend(context, m, n);
    delete[] m;
}

// In TURN a Refresh with LIFETIME 0 deletes the allocation; without TURN_REQ_LIFETIME it renews
// it. If the request cannot be written nothing is sent, and the timer keeps running.
void Turn::sendRefresh(bool lifetimeZero)
{
    unsigned n = 0;
    uint8* m = writeRefreshRequest(transaction, user->turnUsr, user->turnPwd, realm, nonce,
                                   lifetimeZero ? TURN_REQ_LIFETIME : 0, 0, &n);
    if (!m) return;
    user->TurnSend(context, m, n);
    delete[] m;
}

// Uses the peer's own transaction, so several binds can be outstanding at once and each answer can
// be checked against its own request.
void Turn::sendChannelBind(unsigned index)
{
    unsigned n = 0;
    uint16 channel = uint16(firstChannel + index);
    uint8* m = writeChannelBindRequest(bindTransaction[index], user->turnUsr, user->turnPwd, realm, nonce, channel,
                                       &peerTable[index].address, peerTable[index].port, &n);
    if (!m) return;
    if (log->logFlags & LOG_TURN) {
        AddrText a(peerTable[index].address);
        log->Log(LOG_TURN, "TURN(%p,%d)::channelBind %s len=%d addr=(%s:%d) ch=0x%x ", this, component,
                 turnMessageName(m), n, a.s, peerTable[index].port, channel);
    }
    user->TurnSend(context, m, n);
    delete[] m;
}

// From TURN_IDLE or TURN_TCP_CONNECTING this begins a new transaction. While still in
// TURN_ALLOCATING, before the first tick, a second call sends again under the same transaction
// with the new flags and a zero counter. Other states ignore the call.
void Turn::startAllocation(uint32 newFlags)
{
    if (turnState == TURN_IDLE || turnState == TURN_TCP_CONNECTING) {
        newTransaction(transaction);
        followedAlternate = false;
    }
    else if (turnState != TURN_ALLOCATING) {
        return;
    }
    answerResends = 0;
    flags = newFlags;
    turnState = TURN_ALLOCATING;
    counter = 0;
    sendAllocate(false, true);
    // sendAllocate may have failed and released; starting the timer then would leave it running on
    // an idle object.
    if (turnState != TURN_ALLOCATING) return;
    user->TurnTimerStart(context, 100);
}

// Does nothing when already idle, so TurnReleased is reported once per allocation. The state is
// cleared before the callbacks run, so a callback that calls back in finds a clean idle object.
// realm and nonce are kept.
void Turn::release()
{
    if (turnState == TURN_IDLE) return;
    turnState = TURN_IDLE;
    counter = 0;
    peers = 0;
    relayedAddr = unspecified4;
    relayedPort = 0;
    delete[] pending;
    pending = nullptr;
    pendingLength = 0;
    user->TurnTimerStop(context);
    user->TurnReleased(context);
}

// Before credentials have been sent there is nothing on the server to delete, so those states
// release at once. From TURN_AUTHENTICATING on the server may hold an allocation, so a Refresh
// with lifetime 0 is sent, and release() follows on its answer or after the resends run out.
void Turn::releaseAllocation()
{
    log->Log(LOG_TURN, "Turn(%p)::releaseAllocation state=%d", this, turnState);
    switch (turnState) {
    case TURN_ALLOCATING:
    case TURN_RETRANSMITTING:
    case TURN_TCP_CONNECTING:
        log->Log(LOG_TURN, "TURN(%p)::releaseAllocation release early", this);
        release();
        return;
    case TURN_IDLE:
    case TURN_RELEASING:
        return;
    default:
        break;
    }
    newTransaction(transaction);
    answerResends = 0;
    unsigned n = 0;
    uint8* m = writeRefreshRequest(transaction, user->turnUsr, user->turnPwd, realm, nonce, TURN_REQ_LIFETIME, 0, &n);
    log->Log(LOG_TURN, "TURN(%p)::releaseAllocation msg=%s", this, m ? turnMessageName(m) : "");
    if (m) sendNew(m, n);
    delete[] m;
    turnState = TURN_RELEASING;
    counter = 0;
    user->TurnTimerStart(context, 100);
}

void Turn::TimerOnTimeout()
{
    log->Log(LOG_TURN, "TURN(%p)::TimerOnTimeout", this);
    if (turnState == TURN_IDLE) return;
    if (turnState == TURN_TCP_CONNECTING) {
        log->Log(LOG_TURN, "TURN(%p)::TimerOnTimeout TURN TCP failed no connect", this);
        fail(0, "Server not reached");
        return;
    }
    // The first tick closes the window in which startAllocation may send the same transaction
    // again.
    if (turnState == TURN_ALLOCATING) turnState = TURN_RETRANSMITTING;
    bool slow = (flags & TURN_SLOW) != 0;
    // In the two Allocate states the limit drops to the counter once that reaches 4, or 19 when
    // slow: ticks entered with counter 0 to 3 resend and the fifth gives up. TURN_RELEASING uses
    // the full limit, so it resends 10 times, or 25 when slow, and the next tick releases.
    unsigned limit = slow ? 25 : 10;
    if ((turnState == TURN_RETRANSMITTING || turnState == TURN_AUTHENTICATING) && counter >= (slow ? 19u : 4u))
        limit = counter;
    if (counter >= limit) {
        if (turnState == TURN_RELEASING) {
            log->Log(LOG_TURN, "TURN(%p)::TimerOnTimeout release after timeout", this);
            release();
        }
        else {
            // From TURN_RETRANSMITTING this releases at once. From TURN_AUTHENTICATING an Allocate
            // may have succeeded with its answer lost, so a deleting Refresh goes out and
            // TurnReleased comes later than the turnFailed below.
            releaseAllocation();
            log->Log(LOG_TURN, "TURN(%p)::TimerOnTimeout allocation failed", this);
            user->turnFailed(context, 1, "Allocation failed");
        }
        return;
    }
    counter++;
    const char* what = nullptr;
    switch (turnState) {
    case TURN_RETRANSMITTING:
        sendAllocate(false, false);
        what = "Allocate";
        break;
    case TURN_AUTHENTICATING:
        sendAllocate(true, false);
        what = "Allocate";
        break;
    case TURN_RELEASING:
        {
            unsigned n = 0;
            uint8* m = writeRefreshRequest(transaction, user->turnUsr, user->turnPwd, realm, nonce, TURN_REQ_LIFETIME,
                                           0, &n);
            if (m) user->TurnSend(context, m, n);
            delete[] m;
            what = "Refresh";
        }
        break;
    case TURN_BOUND:
        // Starts a round that renews the allocation and the channels together, since channel
        // bindings expire on their own in TURN. Bound peers go back to 0, so the loop further down
        // rebinds them in this same tick; refused ones (2) are left alone.
        turnState = TURN_REFRESHING;
        counter = 0;
        for (unsigned i = 0; i < peers; i++)
            if (peerTable[i].state == 1) peerTable[i].state = 0;
        newTransaction(transaction);
        answerResends = 0;
        sendRefresh(false);
        what = "Refresh";
        break;
    case TURN_ALLOCATED:
    case TURN_REFRESHING:
    case TURN_REFRESHED:
        // counter has just been raised, so 1 is the first tick of a round. Ticks 2 to 10 repeat
        // that transaction, so an answer to any of these copies still matches. In TURN_ALLOCATED
        // the counter is reset each tick, which gives every Refresh there a new transaction.
        if (counter == 1) newTransaction(transaction);
        sendRefresh(false);
        what = "Refresh";
        break;
    default:
        break;
    }
    // sendAllocate may have released the object; without this return the timer would be started
    // again below.
    if (turnState == TURN_IDLE) return;
    if (what) log->Log(LOG_TURN, "TURN(%p)::TimerOnTimeout %s after timeout len=%d", this, what, 0);
    if (turnState == TURN_REFRESHING || turnState == TURN_BINDING) {
        for (unsigned i = 0; i < peers; i++) {
            if (peerTable[i].state != 0) continue;
            log->Log(LOG_TURN, "TURN(%p)::TimerOnTimeout %s after timeout %d", this, "ChannelBind", i);
            sendChannelBind(i);
        }
    }
    // An allocation without a bound peer is refreshed once per 5000 interval. The refresh and bind
    // states tick ten times at 100, then pause for 5000 and start over; as the counter is reset at
    // 10 here, the limit above never ends them.
    if (turnState == TURN_ALLOCATED) {
        counter = 0;
        user->TurnTimerStart(context, 5000);
    }
    else if ((turnState == TURN_REFRESHING || turnState == TURN_BINDING || turnState == TURN_REFRESHED) &&
             counter >= 10) {
        counter = 0;
        user->TurnTimerStart(context, 5000);
    }
    else {
        user->TurnTimerStart(context, 100);
    }
}

// Four bytes are enough to read the length field. The equality test then guarantees a full 20-byte
// header, because the field cannot be negative; recvChannelBind relies on this when it reads bytes
// 18 and 19.
bool Turn::isTurnMessage(const uint8* message, unsigned length) const
{
    if (!message || length < 4 || turnState == TURN_IDLE) return false;
    if (unsigned(get16(message + 2)) + 20 != length) return false;
    switch (get16(message)) {
    case TURN_ALLOCATE_RESPONSE:
    case TURN_ALLOCATE_ERROR:
    case TURN_REFRESH_RESPONSE:
    case TURN_REFRESH_ERROR:
    case TURN_CHANNEL_BIND_RESPONSE:
    case TURN_CHANNEL_BIND_ERROR:
        return true;
    default:
        return false;
    }
}

// Returns 0 when the message is not TURN's, so the caller can offer it elsewhere, and 1 when it
// was taken, even if the handler then drops it. The addresses serve the log only and may be null.
int Turn::iceTurnRecv(ISocket*, const IPaddr* remoteAddr, uint16 remotePort, const IPaddr* localAddr,
                      uint16 localPort, const uint8* message, unsigned length)
{
    if (!isTurnMessage(message, length)) return 0;
    switch (get16(message)) {
    case TURN_ALLOCATE_RESPONSE:
    case TURN_ALLOCATE_ERROR:
        if ((log->logFlags & LOG_TURN) && remoteAddr && localAddr) {
            AddrText l(*localAddr), r(*remoteAddr);
            log->Log(LOG_TURN, "TURN(%p,%s,%d)::iceStunRecv %s:%d <- %s:%d", this, turnMessageName(message),
                     turnState, l.s, localPort, r.s, remotePort);
        }
        recvAllocate(message, length);
        break;
    case TURN_REFRESH_RESPONSE:
    case TURN_REFRESH_ERROR:
        recvRefresh(message, length);
        break;
    default:
        recvChannelBind(message, length);
        break;
    }
    return 1;
}

// One more resend triggered by an answer; false (after failing the
// request) when it would be the fourth in a row.
bool Turn::answerResend(unsigned code, const char* reason)
{
    // A successful Allocate or Refresh and each new operation set the count back to 0. Answers 1
    // to 3 pass; after false the object is idle, so the caller must return at once.
    if (++answerResends > MAX_ANSWER_RESENDS) {
        log->Log(LOG_TURN, "TURN(%p)::iceTurnRecv too many answers (%s)", this, reason);
        fail(code, reason);
        return false;
    }
    return true;
}

// Results are parsed into locals and stored only when the state expects them, so an answer that
// comes too late does not replace the relayed address. realm and nonce are the exception: the
// reader works on the members directly.
void Turn::recvAllocate(const uint8* message, unsigned length)
{
    uint32 f = 0, lifetime = 0;
    unsigned code = 0;
    IPaddr relayed = unspecified4, mapped = unspecified4, alternate = unspecified4;
    uint16 rp = 0, mp = 0, ap = 0;
    uint8 token[8];
    memcpy(token, reservationToken, 8);
    bool ok = readAllocateResponse(message, length, user->turnUsr, user->turnPwd, transaction, &realm, &nonce, &f,
                                   &code, &lifetime, &relayed, &rp, &mapped, &mp, token, &alternate, &ap);
    if (rp || mp || ap)
        log->Log(LOG_TURN, "TURN(%p)::iceTurnRecv readAllocateResponse parsingOk=%d relayedPort=%d mappedPort=%d "
                           "alternatePort=%d",
                 this, ok, rp, mp, ap);
    if (!ok) {
        log->Log(LOG_TURN, "TURN(%p)::iceTurnRecv %s parsing error flags %x parsing %d", this,
                 turnMessageName(message), f, ok);
        // The state and the timer are left as they are, so a message that does not parse cannot
        // end the allocation and the resends go on.
        dropped++;
        return;
    }
    if (f & TURN_RES_ERROR) {
        const char* reason = turnErrorReason(code);
        if (code == 0x0300 && (turnState == TURN_ALLOCATING || turnState == TURN_RETRANSMITTING)) {
            // Followed once per allocation, and only to a server of the
            // channel's family.
            bool sameFamily = (f & TURN_RES_ALTERNATE) && ap && alternate.IsV4Mapped() == serverAddr.IsV4Mapped();
            if (followedAlternate || !sameFamily) {
                log->Log(LOG_TURN, "TURN(%p)::iceTurnRecv release after allocate error %s", this, reason);
                fail(code, reason);
                return;
            }
            if (!answerResend(code, reason)) return;
            followedAlternate = true;
            alternateAddr = alternate;
            alternatePort = ap;
            // TurnSend carries no address, so the new server is stored before the request goes
            // out. That server has not challenged yet, hence the request without credentials and
            // the counter back at 0.
            serverAddr = alternate;
            serverPort = ap;
            newTransaction(transaction);
            log->Log(LOG_TURN, "TURN(%p)::iceTurnRecv %s (%s)", this, turnMessageName(message), reason);
            sendAllocate(false, true);
            if (turnState == TURN_IDLE) return;
            counter = 0;
            user->TurnTimerStart(context, 100);
            return;
        }
        // A 401 is expected only as the answer to the request without credentials. One that
        // arrives in TURN_AUTHENTICATING means the credentials were refused, and it falls through
        // to fail(). 0x0426 is 438, a stale nonce, answered by sending again with the new one.
        if ((code == ERROR_UNAUTHORIZED && (turnState == TURN_ALLOCATING || turnState == TURN_RETRANSMITTING)) ||
            (code == 0x0426 && turnState == TURN_AUTHENTICATING)) {
            if (!answerResend(code, reason)) return;
            if (code == ERROR_UNAUTHORIZED) newTransaction(transaction);
            log->Log(LOG_TURN, "TURN(%p)::iceTurnRecv %s (%s): re-authorizing", this, turnMessageName(message),
                     reason);
            sendAllocate(true, true);
            if (turnState == TURN_IDLE) return;
            counter = 0;
            turnState = TURN_AUTHENTICATING;
            if (pending) {
                uint8* p = pending;
                unsigned n = pendingLength;
                // In TURN_AUTHENTICATING channelBind returns 0, so stunSend sends nothing and the
                // packet goes back to pending until the allocation succeeds. Detaching it first
                // keeps stunSend from freeing the buffer it is reading.
                pending = nullptr;
                stunSend(p, n, &pendingPeer, pendingPort);
                if (!pending) {
                    pending = p;
                    pendingLength = n;
                }
                else {
                    delete[] p;
                }
            }
            user->TurnTimerStart(context, 100);
            return;
        }
        log->Log(LOG_TURN, "TURN(%p)::iceTurnRecv release after allocate error %s", this, reason);
        fail(code ? code : 2, code ? reason : "Abnormal release after allocation");
        return;
    }
    log->Log(LOG_TURN, "TURN(%p)::iceTurnRecv %s", this, turnMessageName(message));
    if (turnState == TURN_ALLOCATING || turnState == TURN_RETRANSMITTING || turnState == TURN_AUTHENTICATING) {
        // The codec accepts a success only with integrity and a relayed
        // address.
        answerResends = 0;
        relayedAddr = relayed;
        relayedPort = rp;
        mappedAddr = mapped;
        mappedPort = mp;
        if (f & TURN_RES_RESERVATION_TOKEN) memcpy(reservationToken, token, 8);
        // Has to be set before the held packet is sent, because channelBind refuses to work in the
        // allocating states.
        turnState = TURN_ALLOCATED;
        if (pending) {
            uint8* p = pending;
            unsigned n = pendingLength;
            pending = nullptr;
            pendingLength = 0;
            stunSend(p, n, &pendingPeer, pendingPort);
            delete[] p;
        }
        counter = 0;
        user->TurnTimerStart(context, 5000);
        // Comes last, with the addresses stored and the timer set: a user that calls bind() from
        // here switches the timer to 100, and a later start with 5000 would undo that.
        user->TurnAllocated(context);
    }
    else if (turnState == TURN_REFRESHED) {
        turnState = TURN_BOUND;
        counter = 0;
        user->TurnTimerStart(context, 5000);
    }
    else if (turnState == TURN_RELEASING && (f & TURN_RES_LIFETIME) && lifetime == 0) {
        log->Log(LOG_TURN, "TURN(%p)::iceTurnRecv release after allocate", this);
        release();
    }
}

void Turn::recvRefresh(const uint8* message, unsigned length)
{
    uint32 f = 0, lifetime = 0;
    unsigned code = 0;
    if (!readRefreshResponse(message, length, user->turnUsr, user->turnPwd, transaction, &realm, &nonce, &f, &code,
                             &lifetime)) {
        log->Log(LOG_TURN, "TURN(%p)::iceTurnRecv (msg=%s) parsing error", this, turnMessageName(message));
        dropped++;
        return;
    }
    if (f & TURN_RES_ERROR) {
        const char* reason = turnErrorReason(code);
        // A stale nonce while refreshing or releasing is retried with the nonce the reader has
        // just taken in. The Allocate states are left out, as no Refresh is outstanding there.
        if (code == 0x0426 && turnState != TURN_ALLOCATING && turnState != TURN_RETRANSMITTING &&
            turnState != TURN_AUTHENTICATING) {
            log->Log(LOG_TURN, "TURN(%p)::iceTurnRecv (msg=%s) (error=%s)", this, turnMessageName(message), reason);
            if (!answerResend(code, reason)) return;
            newTransaction(transaction);
            log->Log(LOG_TURN, "TURN(%p)::iceTurnRecv (msg=%s) after (error=%s)", this, turnMessageName(message),
                     reason);
            unsigned n = 0;
            // While releasing, the retry must ask for lifetime 0 again, otherwise it would renew
            // the allocation it is meant to delete.
            uint8* m = writeRefreshRequest(transaction, user->turnUsr, user->turnPwd, realm, nonce,
                                           turnState == TURN_RELEASING ? TURN_REQ_LIFETIME : 0, 0, &n);
            if (!m) {
                fail(code, reason);
                return;
            }
            sendNew(m, n);
            delete[] m;
            counter = 0;
            user->TurnTimerStart(context, 100);
            return;
        }
        log->Log(LOG_TURN, "TURN(%p)::iceTurnRecv release after refresh error (error=%s)", this, reason);
        fail(code ? code : 3, code ? reason : "Abnormal release after refresh");
        return;
    }
    log->Log(LOG_TURN, "TURN(%p)::iceTurnRecv %s ok", this, turnMessageName(message));
    answerResends = 0;
    // A refresh round ends when both the Refresh and the binds are answered, in either order.
    // Refresh first leads to TURN_BINDING, where recvChannelBind finishes; binds first lead to
    // TURN_REFRESHED, which is finished here.
    if (turnState == TURN_REFRESHING) {
        turnState = TURN_BINDING;
    }
    else if (turnState == TURN_REFRESHED) {
        turnState = TURN_BOUND;
        counter = 0;
        user->TurnTimerStart(context, 100);
    }
    else if (turnState == TURN_RELEASING && (f & TURN_RES_LIFETIME) && lifetime == 0) {
        log->Log(LOG_TURN, "TURN(%p)::iceTurnRecv release normal", this);
        release();
    }
}

void Turn::recvChannelBind(const uint8* message, unsigned length)
{
    // The channel rides in the transaction; its own transaction verifies it.
    uint16 channel = get16(message + 18);
    // The channel comes from the network and becomes an index into peerTable and bindTransaction,
    // so it is checked against the peers in use before anything else.
    if (channel < firstChannel || channel >= firstChannel + peers) {
        log->Log(LOG_TURN, "TURN(%p)::iceTurnRecv (msg=%s) bad channel", this, turnMessageName(message));
        dropped++;
        return;
    }
    unsigned index = channel - firstChannel;
    uint32 f = 0;
    unsigned code = 0;
    uint16 got = 0;
    if (!readChannelBindResponse(message, length, user->turnUsr, user->turnPwd, bindTransaction[index], &realm,
                                 &nonce, &got, &f, &code) ||
        got != channel) {
        log->Log(LOG_TURN, "TURN(%p)::iceTurnRecv (msg=%s) parsing error", this, turnMessageName(message));
        dropped++;
        return;
    }
    if (f & TURN_RES_ERROR) {
        const char* reason = turnErrorReason(code);
        log->Log(LOG_TURN, "TURN(%p)::iceTurnRecv (msg=%s) (error=%s)", this, turnMessageName(message), reason);
        if (code == 0x0426) {
            if (turnState == TURN_REFRESHING || turnState == TURN_BINDING) {
                newTransaction(bindTransaction[index]);
                log->Log(LOG_TURN, "TURN(%p)::iceTurnRecv (msg=%s) after (error=%s)", this, turnMessageName(message),
                         reason);
                sendChannelBind(index);
                counter = 0;
                user->TurnTimerStart(context, 100);
            }
            return;
        }
        // Peer states are 0 for a bind still to be answered, 1 for bound and 2 for refused. A
        // refused peer counts as settled, so it does not hold up the others in the loop below, and
        // the timer does not try it again.
        peerTable[index].state = 2;
    }
    else {
        log->Log(LOG_TURN, "TURN(%p)::iceTurnRecv (msg=%s) state=%d ch=%x (%x+%x)", this, turnMessageName(message),
                 turnState, channel, firstChannel, index);
        peerTable[index].state = 1;
    }
    for (unsigned i = 0; i < peers; i++)
        if (peerTable[i].state == 0) return;
    if (turnState == TURN_BINDING) {
        turnState = TURN_BOUND;
        counter = 0;
        user->TurnTimerStart(context, 5000);
    }
    else if (turnState == TURN_REFRESHING) {
        turnState = TURN_REFRESHED;
    }
}

// Makes one peer the chosen one. The other bound peers fall back to 0, so the next packet to them,
// or a tick in TURN_REFRESHING or TURN_BINDING, binds them anew.
bool Turn::bind(const IPaddr* peer, uint16 peerPort)
{
    if (turnState != TURN_ALLOCATED && turnState != TURN_BOUND && turnState != TURN_REFRESHING &&
        turnState != TURN_BINDING && turnState != TURN_REFRESHED) {
        log->Log(LOG_TURN, "TURN(%p)::bind failed %d", this, turnState);
        return false;
    }
    uint16 channel = channelBind(peer, peerPort);
    if (!channel) return false;
    for (unsigned i = 0; i < peers; i++)
        if (i != unsigned(channel - firstChannel) && peerTable[i].state == 1) peerTable[i].state = 0;
    boundPeer = channel - firstChannel;
    // The timer was running at 5000; 100 makes the next tick resend an unanswered ChannelBind
    // soon.
    if (turnState == TURN_ALLOCATED) {
        turnState = TURN_BINDING;
        counter = 0;
        user->TurnTimerStart(context, 100);
    }
    return true;
}

// Finds the peer or adds it, and returns its channel without waiting for the server; 0 means no
// channel. Address and port together identify a peer, so one host with two ports takes two
// channels.
uint16 Turn::channelBind(const IPaddr* peer, uint16 peerPort)
{
    switch (turnState) {
    case TURN_IDLE:
    case TURN_ALLOCATING:
    case TURN_RETRANSMITTING:
    case TURN_AUTHENTICATING:
    case TURN_RELEASING:
    case TURN_TCP_CONNECTING:
        return 0;
    default:
        break;
    }
    unsigned i = 0;
    for (; i < peers; i++)
        if (memcmp(peerTable[i].address.b, peer->b, 16) == 0 && peerTable[i].port == peerPort) break;
    if (i == peers) {
        if (peers >= TURN_MAX_PEERS) return 0;
        if (peers == peerCapacity) {
            // The entries are moved with memcpy, so TurnPeer must stay trivially copyable. Indexes
            // do not change, which keeps channel numbers and transactions valid.
            TurnPeer* bigger = new TurnPeer[peerCapacity * 2];
            memcpy(bigger, peerTable, sizeof(TurnPeer) * peers);
            delete[] peerTable;
            peerTable = bigger;
            peerCapacity *= 2;
        }
        peerTable[i].address = *peer;
        peerTable[i].port = peerPort;
        peerTable[i].state = 0;
        newTransaction(bindTransaction[i]);
        peers++;
    }
    // Runs on each call until the server answers, so packets to an unbound peer also serve as
    // resends of its ChannelBind.
    if (peerTable[i].state == 0) sendChannelBind(i);
    return uint16(firstChannel + i);
}

// Answers for any peer in the table, whatever the state of its bind. The outs are left untouched
// on false.
bool Turn::peerOfChannel(uint16 channel, IPaddr* peer, uint16* port) const
{
    if (channel < firstChannel || channel >= firstChannel + peers) return false;
    *peer = peerTable[channel - firstChannel].address;
    *port = peerTable[channel - firstChannel].port;
    return true;
}

// Sends data as a ChannelData frame, binding the peer's channel on the way if needed. The data is
// copied, so the caller keeps its buffer. More than 0xffff bytes would not fit the 16-bit length
// field.
void Turn::stunSend(const uint8* data, unsigned length, const IPaddr* peer, uint16 peerPort)
{
    if (!data || !peer || length > 0xffff) return;
    if (turnState != TURN_BOUND) {
        log->Log(LOG_TURN, "TURN(%p)::stunSend %d state %d port %d relayedPort=%d", this, length, turnState, peerPort,
                 relayedPort);
        if (turnState == TURN_ALLOCATING || turnState == TURN_RETRANSMITTING) {
            // Only one packet is held, and a newer one replaces it. Once the allocation succeeds,
            // recvAllocate sends it.
            delete[] pending;
            pending = new uint8[length ? length : 1];
            memcpy(pending, data, length);
            pendingLength = length;
            pendingPeer = *peer;
            pendingPort = peerPort;
            return;
        }
        if (turnState == TURN_IDLE || turnState == TURN_RELEASING || turnState == TURN_TCP_CONNECTING) {
            if (pending && pendingLength == length && memcmp(pending, data, length) == 0) {
                delete[] pending;
                pending = nullptr;
                pendingLength = 0;
            }
            return;
        }
    }
    uint16 channel = channelBind(peer, peerPort);
    if (!channel) return;
    // On a stream the next frame must start at a multiple of 4, while a datagram needs no padding.
    // The length field keeps the unpadded size: 5 bytes over TCP give a field of 5, 3 zero bytes
    // and a frame of 12.
    unsigned padded = tcp ? (length + 3) & ~3u : length;
    uint8* frame = new uint8[4 + padded];
    put16(frame, channel);
    put16(frame + 2, uint16(length));
    memcpy(frame + 4, data, length);
    memset(frame + 4 + length, 0, padded - length);
    user->TurnSend(context, frame, 4 + padded);
    delete[] frame;
}

// With no peers left, no bind answer can arrive to move the state on, so the step that
// recvChannelBind would take after the last answer is taken here.
void Turn::clearPeers()
{
    peers = 0;
    if (turnState == TURN_BINDING) {
        turnState = TURN_BOUND;
        counter = 0;
        user->TurnTimerStart(context, 5000);
    }
    else if (turnState == TURN_REFRESHING) {
        turnState = TURN_REFRESHED;
    }
}

// Gives the size of the first complete frame in a TCP stream, or 0 while more bytes are needed.
// The largest STUN frame is 20 + 65535 = 65555 bytes; a smaller receive buffer could never
// complete it.
unsigned Turn::tcpFrameLength(const uint8* data, unsigned length)
{
    if (!data || length < 4) return 0;
    unsigned need;
    // A first byte of 0x40 to 0x7f marks ChannelData, whose length field leaves out the padding: a
    // field of 5 needs 4 + 8 = 12 bytes, so 11 buffered bytes still return 0.
    if (data[0] >= 0x40 && data[0] <= 0x7f)
        need = 4 + ((unsigned(get16(data + 2)) + 3) & ~3u);
    else
        need = 20 + get16(data + 2);
    return length < need ? 0 : need;
}

void Turn::turnTcpConnecting()
{
    // Set even when an allocation is already under way: from here on requests leave once and
    // frames are padded.
    tcp = true;
    if (turnState != TURN_IDLE) return;
    log->Log(LOG_TURN, "TURN(%p)::turnTcpConnecting", this);
    turnState = TURN_TCP_CONNECTING;
    counter = 0;
    // A single wait with no resends; if startAllocation has not been called when it ends,
    // TimerOnTimeout fails with code 0.
    user->TurnTimerStart(context, (flags & TURN_SLOW) ? 1900 : 400);
}

void Turn::turnTcpShutdown()
{
    if (turnState == TURN_IDLE) return;
    // The connection closing during a release counts as its end, so the user gets TurnReleased but
    // no failure.
    if (turnState == TURN_RELEASING) {
        release();
        return;
    }
    log->Log(LOG_TURN, "TURN(%p)::turnTcpShutdown", this);
    fail(4, "Abnormal shutdown");
}
