#include "media/dtls/dtls.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "network/tls/ssl.h"
#include "runtime/debug.h"

namespace {

constexpr unsigned RECORD_HEADER = 13;
constexpr unsigned HANDSHAKE_HEADER = 12;
constexpr unsigned HANDSHAKE_MTU = 1180;      // datagram limit while handshaking
constexpr unsigned CONNECTED_MTU = 1240;
constexpr unsigned SEND_BUFFER_STEP = 512;
constexpr unsigned RECV_BUFFER_SIZE = 65535;
constexpr unsigned FIRST_CLIENT_HELLO_WAIT_MS = 5000;
constexpr unsigned DEFAULT_LIMIT = 4;
constexpr unsigned DEFAULT_TIMEOUT_MS = 1000;
constexpr unsigned FLIGHT_LIMIT = 9;
constexpr unsigned FLIGHT_TIMEOUT_MS = 20;
// A handshake ends this long after its first flight at the latest (a
// server's: after the client passed the cookie check), whatever arrives
// meanwhile. Each new flight starts its retransmission count anew,
// and a plaintext hello anyone can send (a HelloVerifyRequest with a new
// cookie, a first ClientHello) makes the library produce one; without this
// bound such hellos would keep a stalled handshake open for ever.
constexpr unsigned HANDSHAKE_BOUND_MS = 30000;
// A connected server repeats its final flight while the counter is at most this.
constexpr unsigned FINAL_FLIGHT_REPEATS = 1;
// After those repeats a connected server keeps its final flight this long, to
// answer a client whose copy got lost: such a client repeats its own last
// flight until it gives up (ours after 20.46 s, other stacks after up to a
// minute), and only our answer lets it finish.
constexpr unsigned FINAL_FLIGHT_HOLD_MS = 60000;
// The hold runs in periods of this length, each twice the one before, and a
// repeat of the client's flight is answered at most once per period: the
// client's own timer doubles likewise, while a datagram anyone can forge
// gets no flight back beyond that.
constexpr unsigned FINAL_FLIGHT_PERIOD_MS = 1000;
// A repeat of the peer's last flight gets our flight at once, but no more
// often than a peer sends its flight on its own timer: once in a period of
// our timer (a second's fraction at first, doubling, as our own peers
// resend), and besides once this long after the last answer, twice as long
// after each further one (RFC 6347 4.2.4.1: a second at first, doubling, at
// most a minute), both starting anew with each new flight of ours. Nothing
// tells the peer's own retransmission from a copy of it (epoch 0 has no
// integrity, and a copy can take the very record numbers the peer takes
// next), so copies draw our flight as the peer's retransmissions would; the
// peer's retransmission that comes within the gap had our answer to a copy
// just before it. A stream of copies that brought as many bytes as our
// flight has since the last answer gets it again once this long after it:
// copies can then keep no retransmission of the peer's from its answer for
// longer than that, and never draw more bytes than they bring. Besides, a
// repeat in new records (as the peer sends its flight again) is answered
// when the last answer went to a copy as it was (duplicated on the way, or
// replayed): such copies come with the peer's own datagram and must not
// take its answer.
constexpr unsigned REPEAT_ANSWER_GAP_MS = 1000;
constexpr unsigned REPEAT_ANSWER_GAP_MAX_MS = 60000;
// How far above our next epoch-0 record number a ClientHello's number may
// be for our HelloVerifyRequest to take it: a client's retransmissions of
// its first hello, with room to spare (a replay window is 64 wide).
constexpr uint64 HELLO_NUMBER_REACH = 64;

enum : uint8 {
    CONTENT_CHANGE_CIPHER_SPEC = 20,
    CONTENT_ALERT = 21,
    CONTENT_HANDSHAKE = 22,
    CONTENT_APPLICATION_DATA = 23,
};
enum : uint8 {
    ALERT_FATAL = 2,
    ALERT_CLOSE_NOTIFY = 0,
};
enum : uint8 {
    HS_CLIENT_HELLO = 1,
    HS_HELLO_VERIFY_REQUEST = 3,
    HS_SERVER_HELLO_DONE = 14,
    HS_FINISHED = 20,
};

unsigned RecordLength(const uint8* record)
{
    return ((unsigned(record[11]) << 8) | record[12]) + RECORD_HEADER;
}

unsigned RecordVersion(const uint8* record)
{
    return (unsigned(record[1]) << 8) | record[2];
}

unsigned RecordEpoch(const uint8* record)
{
    return (unsigned(record[3]) << 8) | record[4];
}

unsigned MessageSequence(const uint8* record)
{
    return (unsigned(record[RECORD_HEADER + 4]) << 8) | record[RECORD_HEADER + 5];
}

uint64 RecordSequence(const uint8* record)
{
    uint64 sequence = 0;
    for (unsigned i = 5; i < 11; i++) sequence = sequence << 8 | record[i];
    return sequence;
}

void SetRecordSequence(uint8* record, uint64 sequence)
{
    for (unsigned i = 10; i >= 5; i--) {
        record[i] = uint8(sequence);
        sequence >>= 8;
    }
}

// Whether two datagrams of one length hold the same records, their sequence
// numbers aside: a peer sends its flight again in new records.
bool SameRecords(const uint8* a, const uint8* b, unsigned length)
{
    unsigned at = 0;
    while (at + RECORD_HEADER <= length) {
        unsigned end = at + RecordLength(a + at);
        if (end > length) end = length;
        if (std::memcmp(a + at, b + at, 5) != 0 || std::memcmp(a + at + 11, b + at + 11, end - at - 11) != 0) {
            return false;
        }
        at = end;
    }
    return std::memcmp(a + at, b + at, length - at) == 0;
}

// The epoch of the first handshake's keys, the only one taken over.
constexpr unsigned TAKEN_EPOCH = 1;
constexpr uint64 LAST_SEQUENCE = (uint64(1) << 48) - 1;
constexpr unsigned MAX_PLAINTEXT = 16384;
constexpr unsigned MAX_CIPHERTEXT = MAX_PLAINTEXT + 2048;
constexpr uint8 DTLS_1_2[2] = {0xfe, 0xfd};
// Early application data kept for the connect: a peer sends little before
// it has seen our Finished, and what it sends is anyone's to forge.
constexpr unsigned EARLY_RECORDS_HELD = 32;
// Of them, before we hold the keys the peer seals them under: in a full
// handshake the peer has none to send yet (a server holds the keys from the
// client's key exchange on, a client from its own Finished), so they are
// forgeries; a few are kept should the keys never come.
constexpr unsigned EARLY_RECORDS_BEFORE_KEYS = 4;

const char* AlertText(uint8 description, char* other, size_t size)
{
    static const struct {
        uint8 code;
        const char* text;
    } texts[] = {
        {0, "Close notify"},         {10, "Unexpected message"},    {20, "Bad MAC"},
        {21, "Decryption failed"},   {22, "Record overflow"},       {30, "Decompression failure"},
        {40, "Handshake failure"},   {42, "Bad certificate"},       {47, "Illegal parameter"},
        {48, "Unknown CA"},          {49, "Access denied"},         {50, "Decode error"},
        {60, "Export restriction"},  {70, "Protocol version"},      {71, "Insufficient security"},
        {80, "Internal error"},      {90, "User cancelled"},
    };
    for (const auto& t : texts) {
        if (t.code == description) return t.text;
    }
    snprintf(other, size, "TLS alert %u", unsigned(description));
    return other;
}

} // namespace

#define DTLS_LOG(...) \
    do { \
        if (log) log->Log(LOG_DTLS, __VA_ARGS__); \
    } while (0)

HandshakeMsg::HandshakeMsg(const uint8* bytes, unsigned n) : data(new uint8[n ? n : 1]), length(n)
{
    if (n) std::memcpy(data, bytes, n);
}

HandshakeMsg::~HandshakeMsg()
{
    delete[] data;
}

Dtls::Dtls(IIoMux* iomux, UDtls* user, int context, IInstanceLog* log)
    : iomux(iomux), user(user), userContext(context), log(log), sendBuffer(new uint8[SEND_BUFFER_STEP]),
      sendBufferSize(SEND_BUFFER_STEP), recvBuffer(new uint8[RECV_BUFFER_SIZE])
{
    user->dtlsDisabled = false;
    DefaultValues();
}

Dtls::~Dtls()
{
    delete records;
    delete handshakeRecords;
    delete ssl;
    delete[] sendBuffer;
    OPENSSL_cleanse(recvBuffer, recvUsed);
    delete[] recvBuffer;
    delete[] cookie;
    FreeStoredDatagram();
    DropQueuedFlight();
    DropEarlyRecords();
}

void Dtls::DefaultValues()
{
    retransmitCount = 0;
    retransmitLimit = DEFAULT_LIMIT;
    timeoutMs = DEFAULT_TIMEOUT_MS;
}

void Dtls::FlightValues()
{
    retransmitCount = 0;
    retransmitLimit = FLIGHT_LIMIT;
    timeoutMs = FLIGHT_TIMEOUT_MS;
}

void Dtls::DropQueuedFlight()
{
    while (HandshakeMsg* m = flight.front()) delete m;
}

void Dtls::DropEarlyRecords()
{
    while (HandshakeMsg* m = early.front()) delete m;
}

// The peer's plaintext does not outlive the leg. A user that ended the leg
// from inside its data callback still reads the buffer: the wipe waits for it.
void Dtls::WipeReceived()
{
    if (delivering) {
        wipeAfterDelivery = true;
        return;
    }
    OPENSSL_cleanse(recvBuffer, recvUsed);
    recvUsed = 0;
}

void Dtls::FreeStoredDatagram()
{
    delete[] storedDatagram;
    storedDatagram = nullptr;
    storedDatagramLength = 0;
}

void Dtls::Reset()
{
    if (socketContext) {
        socketContext = nullptr;
        delete records;
        records = nullptr;
        delete handshakeRecords;
        handshakeRecords = nullptr;
        librarySequence = writeSequence = 0;
        replay = DtlsReplayWindow();
        epochZeroShift = epochZeroNext = 0;
        helloNumberKnown = false;
        helloNumber = 0;
        peerMessageNext = peerFlightFirst = 0;
        ownMessageNext = 0;
        finishedSent = false;
        laterHelloFlight = false;
        peerFlightNew = false;
        repeatAnswered = false;
        repeatAnswers = 0;
        lastAnswerRenumbered = false;
        repeatAnsweredAtMs = 0;
        repeatBytes = 0;
        helloAnswered = false;
        libraryEpochZeroNext = 0;
        peerSequenceNext = 0;
        heldMs = 0;
        handshakeTimed = false;
        handshakeStartMs = 0;
        DropEarlyRecords();
        delete ssl;
        ssl = nullptr;
        paused = false;
        associated = false;
        options = 0;
        associatedAddress[0] = associatedAddress[1] = 0;
        associatedPort = 0;
        delete[] cookie;
        cookie = nullptr;
        cookieLength = 0;
        FreeStoredDatagram();
        DropQueuedFlight();
        DefaultValues();
        user->dtlsStopTimer(userContext);
    }
    // Results of the connection that just ended must not reach the user.
    pendingConnected = false;
    pendingFailure = false;
    if (IsQueued()) iomux->CancelSetExec(this);
    state = DTLS_STATE_IDLE;
    WipeReceived();
}

void Dtls::CloseWithReason(unsigned reason)
{
    if (!socketContext) return;
    DTLS_LOG("DTLS(%p)::Close error=%d", static_cast<void*>(this), reason);
    bool report = state != DTLS_STATE_IDLE;
    Reset();
    if (report) user->dtlsConnectionClosed(userContext, reason);
}

void Dtls::dtlsInitialize(const uint8* fingerprint, unsigned length)
{
    DTLS_LOG("DTLS(%p)::dtlsInitialize fingerprint=%s", static_cast<void*>(this), fingerprint ? "true" : "false");
    Reset();
    if (fingerprint) {
        user->dtlsInitialized(userContext, fingerprint, length < 32 ? length : 32);
        return;
    }
    DTLS_LOG("DTLS(%p)::Initialized DISABLED", static_cast<void*>(this));
    user->dtlsDisabled = true;
    user->dtlsInitialized(userContext, nullptr, 0);
}

void Dtls::dtlsConnect(bool asServer, unsigned connectOptions, const char* remoteAddress, ISocketContext* context,
                       const uint8* remoteFingerprint, unsigned fingerprintLength, bool startPaused)
{
    DTLS_LOG("DTLS(%p)::dtlsConnect %s options=%x fingerprintLen=%d remoteAddress=%s", static_cast<void*>(this),
             asServer ? "SERVER" : "CLIENT", connectOptions, fingerprintLength,
             remoteAddress ? remoteAddress : "");
    Reset();
    if (!context) return;
    server = asServer;
    socketContext = context;
    options = connectOptions;
    paused = startPaused;
    DTLS_LOG("DTLS(%p)::dtlsConnect ssl context %p!", static_cast<void*>(this), static_cast<void*>(context));
    ssl = CreateInstance(server, remoteAddress ? remoteAddress : "", context);
    // Whoever sits on the path could otherwise take the keys: the peer must
    // present exactly the certificate that signalling announced.
    if (ssl && !ssl->PinPeerFingerprint(remoteFingerprint, fingerprintLength)) {
        DTLS_LOG("DTLS(%p)::dtlsConnect no usable remote fingerprint", static_cast<void*>(this));
        delete ssl;
        ssl = nullptr;
    }
    if (!ssl) {
        DTLS_LOG("DTLS(%p)::dtlsConnect Failed to create ssl instance!", static_cast<void*>(this));
        Reset();
        // Reported from the loop, so that a channel waiting for its
        // handshake learns that none will come.
        pendingFailure = true;
        pendingReason = DTLS_CLOSE_NO_INSTANCE;
        iomux->SetExec(this, nullptr);
        return;
    }
    ssl->SetAppData(this);
    ssl->SetMtu(HANDSHAKE_MTU);
    state = DTLS_STATE_IDLE;
    DefaultValues();
    sentInDatagram = false;
    if (server) {
        state = DTLS_STATE_HANDSHAKE;
        if (!paused) user->dtlsStartTimer(userContext, FIRST_CLIENT_HELLO_WAIT_MS);
    }
    else if (!paused) {
        state = DTLS_STATE_HANDSHAKE;
        DropQueuedFlight();
        FlightValues();
        DoSSLHandshake();
        // Sending the ClientHello started the timer already.
        if (socketContext && state == DTLS_STATE_HANDSHAKE && flight.empty()) StartTimer(timeoutMs);
    }
}

ISSLInstance* Dtls::CreateInstance(bool asServer, const char* peerName, ISocketContext* context)
{
    return GetSSLProvider()->CreateSSLInstance(log, asServer, peerName, context, nullptr);
}

void Dtls::dtlsUnpause()
{
    if (!socketContext || !paused) return;
    DTLS_LOG("DTLS(%p)::dtlsUnpause", static_cast<void*>(this));
    paused = false;
    // A paused server takes a ClientHello meanwhile, and may be through.
    if (state == DTLS_STATE_CONNECTED) return;
    state = DTLS_STATE_HANDSHAKE;
    if (server) {
        user->dtlsStartTimer(userContext, FIRST_CLIENT_HELLO_WAIT_MS);
    }
    else {
        DropQueuedFlight();
        FlightValues();
        DoSSLHandshake();
    }
}

void Dtls::DoSSLHandshake()
{
    DTLS_LOG("DTLS(%p)::DoSSLHandshake", static_cast<void*>(this));
    int r = ssl->Handshake();
    if (r == OP_SSL_NEED_READ || r == OP_SSL_NEED_WRITE) {
        SendSSLData();
        return;
    }
    if (r != 0) {
        // Whatever the handshake produced last (an alert) still goes out.
        if (ssl->EncodedPending() > 0) SendSSLData();
        CloseWithReason(DTLS_CLOSE_HANDSHAKE_FAILED);
        return;
    }
    if (ssl->EncodedPending() != 0) {
        SendSSLData();
        if (!socketContext) return;
    }
    // The library is through; our Finished must have left, else the peer
    // waits for it for ever while the leg would count as up.
    if (!finishedSent) {
        DTLS_LOG("DTLS(%p)::DoSSLHandshake done without our Finished sent", static_cast<void*>(this));
        CloseWithReason(DTLS_CLOSE_HANDSHAKE_FAILED);
        return;
    }
    DTLS_LOG("DTLS(%p)::DoSSLHandshake Done!", static_cast<void*>(this));
    state = DTLS_STATE_CONNECTED;
    // Made when our Finished went out, unless the suite is not one of ours.
    if (!records) {
        records = ssl->CreateRecordCipher();
        writeSequence = librarySequence;
    }
    delete handshakeRecords;
    handshakeRecords = nullptr;
    DTLS_LOG("DTLS(%p)::DoSSLHandshake records %s from sequence %llu", static_cast<void*>(this),
             records ? "sealed here" : "left to the library", static_cast<unsigned long long>(writeSequence));
    if (!server) {
        DropQueuedFlight();
        DefaultValues();
        user->dtlsStopTimer(userContext);
    }
    pendingConnected = true;
    iomux->SetExec(this, nullptr);
    ssl->SetMtu(CONNECTED_MTU);
    FreeStoredDatagram();
}

void Dtls::IoExec(void*)
{
    if (pendingFailure) {
        pendingFailure = false;
        user->dtlsConnectionClosed(userContext, pendingReason);
        return;
    }
    if (pendingConnected) {
        pendingConnected = false;
        user->dtlsConnected(userContext);
        ReadEarlyRecords();
    }
}

void Dtls::SendSSLData()
{
    DTLS_LOG("DTLS(%p)::SendSSLData state=%d", static_cast<void*>(this), state);
    int pending = ssl->EncodedPending();
    if (pending > 0) GrowSendBuffer(unsigned(pending));
    DTLS_LOG("DTLS(%p)::SendSSLData res=%d sendBufferSize=%d", static_cast<void*>(this), pending, sendBufferSize);
    int n = ssl->ReadEncoded(sendBuffer, int(sendBufferSize));
    if (n == OP_SSL_CLOSE) {
        DTLS_LOG("DTLS(%p)::SendSSLData OP_SSL_CLOSE", static_cast<void*>(this));
        CloseWithReason(DTLS_CLOSE_PROVIDER_CLOSED);
        return;
    }
    if (n == OP_SSL_ERROR) {
        DTLS_LOG("DTLS(%p)::SendSSLData OP_SSL_ERROR ssl->ReadEncoded() failed", static_cast<void*>(this));
        CloseWithReason(DTLS_CLOSE_READ_ENCODED);
        return;
    }
    if (n < 1) {
        DTLS_LOG("DTLS(%p)::SendSSLData ReadEncoded %d queue %d", static_cast<void*>(this), n,
                 flight.empty() ? 0 : 1);
        return;
    }
    unsigned length = unsigned(n);
    if (state == DTLS_STATE_CONNECTED &&
        (sendBuffer[0] == CONTENT_HANDSHAKE || sendBuffer[0] == CONTENT_CHANGE_CIPHER_SPEC)) {
        // The library's own copy of our final flight, made when the peer's
        // Finished came again: it is an answer like ours, and as limited.
        if (flight.empty() || repeatAnswered) {
            DTLS_LOG("DTLS(%p)::SendSSLData repeated final flight not sent", static_cast<void*>(this));
            return;
        }
        repeatAnswered = true;
    }
    if (state == DTLS_STATE_HANDSHAKE) length = DropOurEarlierMessages(sendBuffer, length);
    if (state == DTLS_STATE_HANDSHAKE && RepeatsOurFlight(sendBuffer, length)) {
        // The library's own copy of our flight, made on its own timer when
        // the peer's next datagram (or a copy of its last) came: we send
        // our flight again ourselves, on our timer and once for a repeat in
        // a period; a copy of the library's would restart our count.
        if (!records) NoteLibraryRecords(sendBuffer, length);
        DTLS_LOG("DTLS(%p)::SendSSLData library's copy of our flight not sent", static_cast<void*>(this));
        return;
    }
    if (server && state == DTLS_STATE_HANDSHAKE) EchoHelloNumber(sendBuffer, length);
    NumberEpochZero(sendBuffer, length);
    if (records) {
        if (!ResealLibraryRecords(sendBuffer, length)) return;
    }
    else if (state == DTLS_STATE_HANDSHAKE) {
        NoteLibraryRecords(sendBuffer, length);
        // Our Finished went out under the new keys: sending it again takes
        // them, to seal it under a new sequence number.
        if (librarySequence > 0) {
            records = ssl->CreateRecordCipher();
            writeSequence = librarySequence;
        }
    }
    if (length >= RECORD_HEADER && sendBuffer[0] == CONTENT_HANDSHAKE) ParseTxHandshakeMessage(sendBuffer, length);
    bool held = false;
    if (state == DTLS_STATE_HANDSHAKE) {
        if (!handshakeTimed) {
            handshakeTimed = true;
            handshakeStartMs = NowMs();
        }
        // A third ClientHello or later answers one more HelloVerifyRequest
        // with a new cookie, which anyone can send: what such requests
        // draw stays what our one flight costs on its schedule. The hello
        // goes out at once once in a period of our timer (else with the
        // next retransmission), and the schedule goes on where it was,
        // never back to its fast start.
        const bool laterHello = !server && length >= RECORD_HEADER + HANDSHAKE_HEADER &&
                                sendBuffer[0] == CONTENT_HANDSHAKE && RecordEpoch(sendBuffer) == 0 &&
                                sendBuffer[RECORD_HEADER] == HS_CLIENT_HELLO && MessageSequence(sendBuffer) >= 2;
        DropQueuedFlight();
        if (laterHello) {
            retransmitCount = 0;
            retransmitLimit = FLIGHT_LIMIT;
            held = helloAnswered;
            helloAnswered = true;
        }
        else {
            FlightValues();
        }
        laterHelloFlight = laterHello;
        repeatAnswered = false;
        repeatAnswers = 0;
        lastAnswerRenumbered = false;
        repeatBytes = 0;
        flight.push_back(new HandshakeMsg(sendBuffer, length));
        NoteOwnMessages(sendBuffer, length);
        for (unsigned at = 0; at + RECORD_HEADER <= length; at += RecordLength(sendBuffer + at)) {
            if (RecordEpoch(sendBuffer + at) != 0) finishedSent = true;
        }
        sentInDatagram = true;
        // The peer's next new message starts its next flight.
        peerFlightNew = true;
        if (laterHello) {
            DTLS_LOG("DTLS(%p)::SendSSLData ClientHello for a further HelloVerifyRequest %s",
                     static_cast<void*>(this), held ? "held for the next retransmission" : "sent");
            if (!held) SendSSLDataChunks(sendBuffer, length, false);
            return;
        }
    }
    SendSSLDataChunks(sendBuffer, length);
}

void Dtls::SendSSLDataChunks(const uint8* data, unsigned length, bool startTimer)
{
    if (length == 0) return;
    if (data[0] != CONTENT_HANDSHAKE) {
        user->dtlsSend(userContext, data, length);
        return;
    }
    unsigned offset = 0;
    while (offset < length) {
        unsigned left = length - offset;
        if (left <= HANDSHAKE_MTU) {
            user->dtlsSend(userContext, data + offset, left);
            break;
        }
        // Whole records only, as many as fit into one datagram.
        unsigned take = 0;
        while (offset + take + RECORD_HEADER <= length) {
            const uint8* record = data + offset + take;
            unsigned recordLength = RecordLength(record);
            if (take + recordLength > HANDSHAKE_MTU) break;
            DTLS_LOG("DTLS(%p)::SendSSLDataChunks version=%x type=%d dOff=%d recordLen=%d rLen=%d",
                     static_cast<const void*>(this), RecordVersion(record), record[0], offset + take, recordLength,
                     take + recordLength);
            take += recordLength;
            if (take == HANDSHAKE_MTU) break;
        }
        // A single record larger than a datagram (the provider does not make
        // one with the MTU set) or a truncated tail goes alone.
        if (take == 0) take = offset + RECORD_HEADER <= length ? RecordLength(data + offset) : left;
        if (take > left) take = left;
        user->dtlsSend(userContext, data + offset, take);
        offset += take;
    }
    if (socketContext && startTimer) StartTimer(timeoutMs);
}

// While handshaking, no timer runs past the handshake's bound: it ends
// there even when a new flight has just started its count anew.
void Dtls::StartTimer(unsigned ms)
{
    if (state == DTLS_STATE_HANDSHAKE && handshakeTimed) {
        const uint64 elapsed = NowMs() - handshakeStartMs;
        const uint64 left = elapsed < HANDSHAKE_BOUND_MS ? HANDSHAKE_BOUND_MS - elapsed : 0;
        if (left < ms) ms = left ? unsigned(left) : 1;
    }
    user->dtlsStartTimer(userContext, ms);
}

bool Dtls::HandshakeOverdue()
{
    return handshakeTimed && NowMs() - handshakeStartMs >= HANDSHAKE_BOUND_MS;
}

uint64 Dtls::NowMs()
{
    return uint64(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

void Dtls::ParseTxHandshakeMessage(const uint8* record, unsigned length)
{
    DTLS_LOG("DTLS(%p)::ParseTxHandshakeMessage version=%x type=%d recordLen=%d", static_cast<const void*>(this),
             RecordVersion(record), length > RECORD_HEADER ? record[RECORD_HEADER] : -1, length);
    if (length <= RECORD_HEADER) return;
    const uint8* msg = record + RECORD_HEADER;
    unsigned msgLength = length - RECORD_HEADER;
    unsigned recordBody = RecordLength(record) - RECORD_HEADER;
    if (recordBody < msgLength) msgLength = recordBody;
    if (msg[0] != HS_HELLO_VERIFY_REQUEST || msgLength < HANDSHAKE_HEADER + 3) return;
    uint8 len = msg[HANDSHAKE_HEADER + 2];
    if (len != 0 && HANDSHAKE_HEADER + 3 + unsigned(len) <= msgLength) {
        delete[] cookie;
        cookie = new uint8[len];
        std::memcpy(cookie, msg + HANDSHAKE_HEADER + 3, len);
    }
    cookieLength = len;
    DTLS_LOG("DTLS(%p)::ParseTxHelloVerifyRequest cookieLen=%d len=%d", static_cast<const void*>(this), len,
             msgLength);
}

void Dtls::ParseRxHandshakeMessage(const uint8* record, unsigned recordLength)
{
    DTLS_LOG("DTLS(%p)::ParseRxHandshakeMessage version=%x type=%d recordLen=%d", static_cast<const void*>(this),
             RecordVersion(record), recordLength > RECORD_HEADER ? record[RECORD_HEADER] : -1, recordLength);
    if (recordLength <= RECORD_HEADER) return;
    const uint8* msg = record + RECORD_HEADER;
    unsigned msgLength = recordLength - RECORD_HEADER;
    if (msg[0] == HS_SERVER_HELLO_DONE) {
        DTLS_LOG("DTLS(%p)::ParseRxServerHelloDone", static_cast<const void*>(this));
        associated = true;
        return;
    }
    if (msg[0] != HS_CLIENT_HELLO || msgLength < 47) return;
    // Handshake header, version (2), random (32), then the session id and the cookie.
    unsigned sessionIdLength = msg[46];
    unsigned cookieAt = 47 + sessionIdLength;
    unsigned rxCookieLength = cookieAt < msgLength ? msg[cookieAt] : 0;
    if (cookie && cookieAt < msgLength && rxCookieLength == cookieLength &&
        cookieAt + 1 + rxCookieLength <= msgLength) {
        if (std::memcmp(cookie, msg + cookieAt + 1, cookieLength) == 0) {
            associated = true;
        }
        else {
            DTLS_LOG("DTLS(%p)::ParseRxClientHello failed to check cookie cookieLen=%d",
                     static_cast<const void*>(this), cookieLength);
        }
    }
    DTLS_LOG("DTLS(%p)::ParseRxClientHello cookieLen=%d rxCookieLen=%d len=%d associated=%d",
             static_cast<const void*>(this), cookieLength, rxCookieLength, msgLength, associated ? 1 : 0);
}

bool Dtls::dtlsRecv(const uint8* data, unsigned length, const uint8* sourceAddress, uint16 sourcePort)
{
    uint64 source[2] = {0, 0};
    if (sourceAddress) std::memcpy(source, sourceAddress, sizeof source);
    bool match = source[0] == associatedAddress[0] && source[1] == associatedAddress[1];
    DTLS_LOG("DTLS(%p)::dtlsRecv len=%d context=%p associated=%d associatedPort=%d ssl=%p context=%p match=%d,%d",
             static_cast<void*>(this), length, static_cast<void*>(socketContext), associated ? 1 : 0,
             associatedPort, static_cast<void*>(ssl), static_cast<void*>(socketContext), match ? 1 : 0,
             sourcePort == associatedPort ? 1 : 0);
    if (!socketContext) return false;
    // A client still paused has sent no ClientHello: nothing is an answer to
    // it yet, and the library would read whatever came (a plaintext alert
    // anyone can send) as soon as its handshake starts.
    if (state == DTLS_STATE_IDLE) {
        DTLS_LOG("DTLS(%p)::dtlsRecv before the handshake started, dropped", static_cast<void*>(this));
        return false;
    }
    if (associated && (!match || sourcePort != associatedPort)) return false;
    sentInDatagram = false;
    if (!data || length <= RECORD_HEADER) return false;
    // Judged before the records are read, which may start the peer's next flight.
    const bool peerFlightAgain = state == DTLS_STATE_HANDSHAKE && RepeatsPeerMessages(data, length);
    const bool renumbered = NotePeerSequences(data, length);

    unsigned offset = 0;
    unsigned processed = 0;
    bool peerRepeated = false;   // handshake records after we are connected
    while (true) {
        const uint8* record = data + offset;
        unsigned left = length - offset;
        uint8 type = record[0];
        unsigned recordLength = RecordLength(record);
        if (type < CONTENT_CHANGE_CIPHER_SPEC || type > CONTENT_APPLICATION_DATA || left < recordLength) {
            DTLS_LOG("DTLS(%p)::dtlsRecv Ignore record (unexpected type %d or length %d) packetLen %d",
                     static_cast<void*>(this), type, recordLength, length);
            if (processed == 0) return false;
            break;
        }
        DTLS_LOG("DTLS(%p)::dtlsRecv proc record version=%x type=%d length=%d packetLen=%d state=%d recordCount=%d",
                 static_cast<void*>(this), RecordVersion(record), type, recordLength, length, state, processed);
        // Once connected with the records ours, the library gets only what
        // we authenticated; before the connect, only epoch-1 records the
        // peer sealed, and never early application data.
        const bool beforeConnect = state != DTLS_STATE_CONNECTED && RecordEpoch(record) == TAKEN_EPOCH;
        if ((beforeConnect && !ReadHandshakeRecord(record, recordLength)) ||
            (records && state == DTLS_STATE_CONNECTED && !ReadConnectedRecord(record, recordLength, &peerRepeated))) {
            processed++;
            if (!socketContext) break;
            offset += recordLength;
            if (length - offset <= RECORD_HEADER) break;
            continue;
        }
        processed++;
        if (server && state == DTLS_STATE_HANDSHAKE && type == CONTENT_HANDSHAKE && RecordEpoch(record) == 0 &&
            recordLength > RECORD_HEADER && record[RECORD_HEADER] == HS_CLIENT_HELLO) {
            helloNumberKnown = true;
            helloNumber = RecordSequence(record);
        }
        if (!PassToLibrary(record, recordLength)) return true;
        if (state == DTLS_STATE_HANDSHAKE) {
            if (type == CONTENT_HANDSHAKE) {
                const bool wasAssociated = associated;
                ParseRxHandshakeMessage(record, recordLength);
                NotePeerMessage(record, recordLength);
                // A first ClientHello is anyone's to send, and our answer to
                // it started the bound; a client that passed the cookie check
                // hears us at its address, and its handshake has the whole
                // bound from here, whatever hellos came before it.
                if (server && associated && !wasAssociated) {
                    handshakeTimed = true;
                    handshakeStartMs = NowMs();
                }
            }
            if (associated) {
                associatedAddress[0] = source[0];
                associatedAddress[1] = source[1];
                associatedPort = sourcePort;
            }
            DoSSLHandshake();
        }
        else if (state == DTLS_STATE_CONNECTED) {
            if (RepeatsPeerFlight(record, recordLength)) peerRepeated = true;
            // With its own records the library judges alerts: only one it
            // authenticated ends the connection, never the plaintext bytes
            // of a record. With the records ours, it gets only handshake
            // records we authenticated, and reads each at once, so that its
            // input never piles up.
            if (records || type == CONTENT_APPLICATION_DATA || type == CONTENT_ALERT) {
                ReadSSLData(type == CONTENT_ALERT);
            }
        }
        if (!socketContext) break;
        offset += recordLength;
        if (length - offset <= RECORD_HEADER) break;
    }
    if (state == DTLS_STATE_CONNECTED && socketContext) {
        // A connected server that hears the client's last flight again: the
        // client never got our final flight, so it goes again at once
        // (RFC 6347 4.2.4), once in this period. The hold timer keeps running.
        if (peerRepeated && !flight.empty() && TakeRepeatAnswer(renumbered, length)) {
            DTLS_LOG("DTLS(%p)::dtlsRecv peer repeated its flight: final flight again", static_cast<void*>(this));
            ResendFlight();
        }
        // What the library answered (its own copy of that flight, an alert)
        // goes out now: nothing else of ours may pass through it any more.
        if (socketContext && ssl->EncodedPending() > 0) SendSSLData();
        return true;
    }
    if (state != DTLS_STATE_HANDSHAKE) return true;
    if (!sentInDatagram) {
        DTLS_LOG("DTLS(%p)::dtlsRecv no data sent after handshake message handshakeMsgRxLen=%d",
                 static_cast<void*>(this), storedDatagramLength);
        const bool copy =
            storedDatagram && storedDatagramLength == length && SameRecords(storedDatagram, data, length);
        // The peer repeated its flight: ours got lost, and goes again at
        // once, but once in a period of our timer only, and the timer keeps
        // running: anyone on the path can send the peer's datagram again,
        // and an answer to each copy would multiply what they send and keep
        // a stalled handshake alive for ever. The peer's own retransmission
        // of a flight of several datagrams shows in any of them, by its
        // messages (whatever their record numbers), and not only in the copy
        // of the datagram that came last.
        // A later hello is not among such answers: what asked for it is
        // anyone's to send, a server never sends it again on its own, and
        // the hello goes at once once in a period of our timer (else with
        // the next retransmission); a copy behind each new request would
        // send it every time.
        if ((copy || peerFlightAgain) && !flight.empty() && !laterHelloFlight &&
            TakeRepeatAnswer(renumbered, length)) {
            DTLS_LOG("DTLS(%p)::dtlsRecv peer repeated its flight: ours again", static_cast<void*>(this));
            ResendFlight();
        }
        if (copy) return true;
    }
    FreeStoredDatagram();
    storedDatagram = new uint8[length];
    std::memcpy(storedDatagram, data, length);
    storedDatagramLength = length;
    return true;
}

// An epoch-0 record reaches the library under a number of ours, the next
// one: its own replay window would otherwise learn whatever numbers are put
// there (nothing of epoch 0 is authenticated), and a stream of copies, each
// numbered one higher, would move it past the peer's numbers until it drops
// the peer's own records (its ChangeCipherSpec) as too old. The library
// tells a message it has from a new one by its message_seq.
bool Dtls::PassToLibrary(const uint8* record, unsigned length)
{
    if (length >= RECORD_HEADER && RecordEpoch(record) == 0) {
        libraryInput.assign(record, record + length);
        SetRecordSequence(libraryInput.data(), libraryEpochZeroNext++);
        record = libraryInput.data();
    }
    int accepted = ssl->WriteEncoded(record, int(length));
    if (accepted < 0 || unsigned(accepted) < length) {
        DTLS_LOG("DTLS(%p)::dtlsRecv number of ssl->WriteEncoded() bytes is %u bytes, but should be %u",
                 static_cast<void*>(this), accepted < 0 ? 0u : unsigned(accepted), length);
        DTLS_LOG("DTLS(%p)::dtlsRecv closing connection because of data inconsistency", static_cast<void*>(this));
        CloseWithReason(DTLS_CLOSE_INCONSISTENT);
        return false;
    }
    DTLS_LOG("DTLS(%p)::dtlsRecv proc record len %d res %d state %d", static_cast<void*>(this), length, accepted,
             state);
    return true;
}

// One buffer for every record: a fresh 64 KiB per record cost more than the
// record's decryption.
void Dtls::DeliverApplicationData(unsigned length)
{
    if (length > recvUsed) recvUsed = length;
    delivering = true;
    user->DtlsRecvApplicationData(userContext, recvBuffer, length);
    delivering = false;
    if (wipeAfterDelivery) {
        wipeAfterDelivery = false;
        WipeReceived();
    }
}

void Dtls::ReadSSLData(bool alert)
{
    DTLS_LOG("DTLS(%p)::ReadSSLData", static_cast<void*>(this));
    int n = ssl->ReadDecoded(recvBuffer, int(RECV_BUFFER_SIZE));
    if (n > 0) {
        ReleaseFinalFlight();
        DeliverApplicationData(unsigned(n));
        return;
    }
    if (n == OP_SSL_CLOSE) {
        // close_notify
        if (alert) DTLS_LOG("DTLS(%p)::ReadAlert type=%s level=%s", static_cast<void*>(this), "Close notify", "WARNING");
        CloseWithReason(alert ? DTLS_CLOSE_PEER_CLOSED : DTLS_CLOSE_PROVIDER_CLOSED);
        return;
    }
    if (n == OP_SSL_ERROR) {
        if (alert) {
            DTLS_LOG("DTLS(%p)::ReadAlert level=%s", static_cast<void*>(this), "FATAL");
            CloseWithReason(DTLS_CLOSE_FATAL_ALERT);
            return;
        }
        DTLS_LOG("DTLS(%p)::ReadSSLData ssl->ReadDecoded() failed", static_cast<void*>(this));
        CloseWithReason(DTLS_CLOSE_INCONSISTENT);
        return;
    }
    DTLS_LOG("DTLS(%p)::ReadSSLData OP_SSL_NEED_READ", static_cast<void*>(this));
}

void Dtls::Retransmit()
{
    repeatAnswered = false;
    helloAnswered = false;
    retransmitCount++;
    timeoutMs *= 2;
    ResendFlight();
    if (socketContext) StartTimer(timeoutMs);
}

void Dtls::ResendFlight()
{
    for (HandshakeMsg* m = flight.front(); m; m = m->goNext()) {
        if (!RenumberFlight(m->data, m->length)) continue;
        SendSSLDataChunks(m->data, m->length, false);
        if (!socketContext) return;
    }
}

// A flight goes out again in new records (RFC 6347 4.1, 4.2.4): a peer drops
// a record whose number it has seen as a replay. Epoch-0 records take the
// next numbers, and the library's later ones are moved up past them; a
// record under the new keys (our Finished) is sealed again under our next
// number. Without our own record protection (another suite) that one goes
// as it was.
bool Dtls::RenumberFlight(uint8* data, unsigned length)
{
    for (unsigned at = 0; at + RECORD_HEADER <= length; at += RecordLength(data + at)) {
        uint8* record = data + at;
        if (RecordEpoch(record) != 0) continue;
        SetRecordSequence(record, epochZeroNext++);
        epochZeroShift++;
    }
    return !records || ResealLibraryRecords(data, length);
}

void Dtls::NumberEpochZero(uint8* data, unsigned length)
{
    for (unsigned at = 0; at + RECORD_HEADER <= length; at += RecordLength(data + at)) {
        uint8* record = data + at;
        if (RecordEpoch(record) != 0) continue;
        uint64 sequence = RecordSequence(record) + epochZeroShift;
        SetRecordSequence(record, sequence);
        if (sequence >= epochZeroNext) epochZeroNext = sequence + 1;
    }
}

// A HelloVerifyRequest takes the record number of the ClientHello it
// answers (RFC 6347 4.2.1: the answer of a server that keeps no state, whose
// numbers are the client's), and our later epoch-0 records go on above it,
// so that the client's replay window, which saw that number, drops none of
// them. Only a number a little above our next one is taken: anyone can
// send a first ClientHello, and one with a number far up would move ours
// there, past what the client has seen of us; a number we have used already
// is not taken again.
void Dtls::EchoHelloNumber(const uint8* data, unsigned length)
{
    if (!helloNumberKnown || length < RECORD_HEADER + HANDSHAKE_HEADER || data[0] != CONTENT_HANDSHAKE ||
        RecordEpoch(data) != 0 || data[RECORD_HEADER] != HS_HELLO_VERIFY_REQUEST) {
        return;
    }
    helloNumberKnown = false;
    const uint64 ours = RecordSequence(data) + epochZeroShift;
    if (ours < epochZeroNext || helloNumber < ours || helloNumber - ours > HELLO_NUMBER_REACH) return;
    epochZeroShift += helloNumber - ours;
}

void Dtls::NoteOwnMessages(const uint8* data, unsigned length)
{
    for (unsigned at = 0; at + RECORD_HEADER + HANDSHAKE_HEADER <= length; at += RecordLength(data + at)) {
        const uint8* record = data + at;
        if (record[0] != CONTENT_HANDSHAKE || RecordEpoch(record) != 0) continue;
        unsigned message = MessageSequence(record);
        if (message >= ownMessageNext) ownMessageNext = message + 1;
    }
}

// Whether a record of the library's output is our ChangeCipherSpec or a
// record under the new keys (our Finished) before either went out: the
// start of our last flight, new whatever copies of earlier messages come
// with it.
bool Dtls::NewFinalRecord(const uint8* record) const
{
    return !finishedSent && (record[0] == CONTENT_CHANGE_CIPHER_SPEC || RecordEpoch(record) != 0);
}

// Whether the library's output holds messages of ours sent already and
// nothing new: each of its plaintext handshake records is one of our
// earlier messages (a flight of ours always has one such record), and its
// ChangeCipherSpec and Finished, if any, went out before.
bool Dtls::RepeatsOurFlight(const uint8* data, unsigned length) const
{
    if (flight.empty()) return false;
    bool repeated = false;
    for (unsigned at = 0; at + RECORD_HEADER <= length; at += RecordLength(data + at)) {
        const uint8* record = data + at;
        if (NewFinalRecord(record)) return false;
        if (record[0] != CONTENT_HANDSHAKE || RecordEpoch(record) != 0) continue;
        if (at + RECORD_HEADER + HANDSHAKE_HEADER > length || MessageSequence(record) >= ownMessageNext) return false;
        repeated = true;
    }
    return repeated;
}

// The library's output with a new flight of ours in it, without the copies
// of our earlier messages in front of it: when its own timer has run out by
// the time the peer's flight comes (a HelloVerifyRequest more than a second
// after our ClientHello), it sends the last flight again before the new one.
// The peer would read that copy first (a first ClientHello again, for a new
// HelloVerifyRequest), and RFC 6347 4.2.1 has the client answer with the
// ClientHello that carries the cookie alone. A server's last flight (its
// ChangeCipherSpec and Finished, no new plaintext message) comes behind the
// copy of its hello flight when the client's Finished came after the
// library's timer: the copy goes, the last flight stays. Our own timer
// resends flights; the library's numbers of the dropped records are simply
// not used, so ours still only grow. The new length.
unsigned Dtls::DropOurEarlierMessages(uint8* data, unsigned length)
{
    bool fresh = false, earlier = false;
    for (unsigned at = 0; at + RECORD_HEADER <= length; at += RecordLength(data + at)) {
        const uint8* record = data + at;
        if (NewFinalRecord(record)) fresh = true;
        if (at + RECORD_HEADER + HANDSHAKE_HEADER > length) break;
        if (record[0] != CONTENT_HANDSHAKE || RecordEpoch(record) != 0) continue;
        if (MessageSequence(record) >= ownMessageNext) fresh = true;
        else earlier = true;
    }
    if (!fresh || !earlier) return length;
    unsigned kept = 0;
    for (unsigned at = 0; at < length;) {
        unsigned recordLength = at + RECORD_HEADER <= length ? RecordLength(data + at) : length - at;
        if (recordLength > length - at) recordLength = length - at;
        const uint8* record = data + at;
        const bool copy = recordLength >= RECORD_HEADER + HANDSHAKE_HEADER && record[0] == CONTENT_HANDSHAKE &&
                          RecordEpoch(record) == 0 && MessageSequence(record) < ownMessageNext;
        if (!copy) {
            std::memmove(data + kept, record, recordLength);
            kept += recordLength;
        }
        at += recordLength;
    }
    DTLS_LOG("DTLS(%p)::SendSSLData library's copy of our last flight (%u bytes) left out of the new one",
             static_cast<void*>(this), length - kept);
    return kept;
}

void Dtls::NotePeerMessage(const uint8* record, unsigned length)
{
    if (RecordEpoch(record) != 0 || length < RECORD_HEADER + HANDSHAKE_HEADER) return;
    unsigned message = MessageSequence(record);
    if (message < peerMessageNext) return;
    if (peerFlightNew) {
        peerFlightFirst = message;
        peerFlightNew = false;
    }
    peerMessageNext = message + 1;
}

// Only an epoch-0 handshake record of one of the messages of the peer's last
// flight: nothing of epoch 0 is authenticated, and a ChangeCipherSpec, an
// alert or application data repeats no flight. The Finished under the new
// keys is the library's to judge (it answers a genuine one itself).
bool Dtls::RepeatsPeerFlight(const uint8* record, unsigned length) const
{
    if (record[0] != CONTENT_HANDSHAKE || RecordEpoch(record) != 0 || length < RECORD_HEADER + HANDSHAKE_HEADER) {
        return false;
    }
    unsigned message = MessageSequence(record);
    return message >= peerFlightFirst && message < peerMessageNext;
}

// Whether this datagram's plaintext records all have numbers above every
// one the peer's datagrams had so far, which it then takes as the highest.
// The peer sends its flight again in new records; a copy of a datagram sent
// already (replayed by anyone on the path, or duplicated on the way) repeats
// the numbers it had.
bool Dtls::NotePeerSequences(const uint8* data, unsigned length)
{
    bool any = false, above = true;
    uint64 next = peerSequenceNext;
    for (unsigned at = 0; at + RECORD_HEADER <= length; at += RecordLength(data + at)) {
        const uint8* record = data + at;
        if (record[0] < CONTENT_CHANGE_CIPHER_SPEC || record[0] > CONTENT_APPLICATION_DATA ||
            RecordLength(record) > length - at) {
            break;
        }
        if (RecordEpoch(record) != 0) continue;
        const uint64 sequence = RecordSequence(record);
        any = true;
        if (sequence < peerSequenceNext) above = false;
        if (sequence >= next) next = sequence + 1;
    }
    peerSequenceNext = next;
    return any && above;
}

// Whether a repeat of the peer's last flight is answered now (the rule at
// REPEAT_ANSWER_GAP_MS); renumbered: it came in new records; length: its
// bytes.
bool Dtls::TakeRepeatAnswer(bool renumbered, unsigned length)
{
    const uint64 now = NowMs();
    repeatBytes += length;
    bool due = repeatAnswers == 0 || !repeatAnswered || (renumbered && !lastAnswerRenumbered);
    if (!due) {
        uint64 gap = REPEAT_ANSWER_GAP_MS;
        for (unsigned i = 1; i < repeatAnswers && gap < REPEAT_ANSWER_GAP_MAX_MS; i++) gap *= 2;
        if (gap > REPEAT_ANSWER_GAP_MAX_MS) gap = REPEAT_ANSWER_GAP_MAX_MS;
        const uint64 since = now - repeatAnsweredAtMs;
        due = since >= gap || (since >= REPEAT_ANSWER_GAP_MS && repeatBytes >= FlightBytes());
    }
    if (!due) return false;
    // The library's own copy of the flight, should it make one now, is not sent besides.
    repeatAnswered = true;
    repeatAnswers++;
    repeatAnsweredAtMs = now;
    lastAnswerRenumbered = renumbered;
    repeatBytes = 0;
    return true;
}

unsigned Dtls::FlightBytes() const
{
    unsigned bytes = 0;
    for (const HandshakeMsg* m = flight.front(); m; m = m->goNext()) bytes += m->length;
    return bytes;
}

// Whether a datagram's plaintext handshake records are all of messages of
// the peer's last flight (and it has one).
bool Dtls::RepeatsPeerMessages(const uint8* data, unsigned length) const
{
    bool any = false;
    for (unsigned at = 0; at + RECORD_HEADER <= length; at += RecordLength(data + at)) {
        const uint8* record = data + at;
        const unsigned recordLength = RecordLength(record);
        if (recordLength > length - at) break;
        if (record[0] != CONTENT_HANDSHAKE || RecordEpoch(record) != 0) continue;
        if (!RepeatsPeerFlight(record, recordLength)) return false;
        any = true;
    }
    return any;
}

// Authenticated data from the peer: it is through, so it had our final
// flight.
void Dtls::ReleaseFinalFlight()
{
    if (flight.empty()) return;
    DropQueuedFlight();
    user->dtlsStopTimer(userContext);
}

void Dtls::dtlsTimeout()
{
    if (!socketContext) return;
    DTLS_LOG("DTLS(%p)::dtlsTimeout state=%d cnt=%d", static_cast<void*>(this), state, retransmitCount);
    if (state == DTLS_STATE_IDLE) return;
    if (state == DTLS_STATE_CONNECTED) {
        if (flight.empty()) return;
        repeatAnswered = false;
        // The server's final flight goes out three times in all, then is
        // kept for the hold time to answer a client that repeats its own.
        if (retransmitCount <= FINAL_FLIGHT_REPEATS) {
            Retransmit();
        }
        else if (heldMs < FINAL_FLIGHT_HOLD_MS) {
            unsigned period = heldMs ? heldMs : FINAL_FLIGHT_PERIOD_MS;
            if (period > FINAL_FLIGHT_HOLD_MS - heldMs) period = FINAL_FLIGHT_HOLD_MS - heldMs;
            heldMs += period;
            user->dtlsStartTimer(userContext, period);
        }
        else {
            DTLS_LOG("DTLS(%p)::dtlsTimeout final flight released", static_cast<void*>(this));
            DropQueuedFlight();
        }
        return;
    }
    if (HandshakeOverdue()) {
        DTLS_LOG("DTLS(%p)::dtlsTimeout handshake not done within %u ms", static_cast<void*>(this),
                 HANDSHAKE_BOUND_MS);
        CloseWithReason(DTLS_CLOSE_RETRANSMIT_LIMIT);
        return;
    }
    if (retransmitCount >= retransmitLimit) {
        CloseWithReason(DTLS_CLOSE_RETRANSMIT_LIMIT);
        return;
    }
    Retransmit();
}

void Dtls::Close()
{
    // The peer learns of the close from a close_notify after our last record.
    if (socketContext && state == DTLS_STATE_CONNECTED) {
        int r = ssl->Shutdown();
        if (r >= 0 && ssl->EncodedPending() > 0) SendSSLData();
    }
    CloseWithReason(DTLS_CLOSE_NORMAL);
}

void Dtls::Abort()
{
    if (socketContext || state != DTLS_STATE_IDLE) {
        DTLS_LOG("DTLS(%p)::Abort connect context=%p", static_cast<void*>(this), static_cast<void*>(socketContext));
    }
    Reset();
}

void Dtls::sendApplicationData(const uint8* data, unsigned length)
{
    if (!socketContext || state != DTLS_STATE_CONNECTED) {
        DTLS_LOG("DTLS(%p)::sendApplicationData Write ApplicationData FAILED (wrong state)", static_cast<void*>(this));
        return;
    }
    DTLS_LOG("DTLS(%p)::sendApplicationData Write ApplicationData", static_cast<void*>(this));
    if (length == 0) {
        user->dtlsSend(userContext, data, 0);
        return;
    }
    if (records) {
        SealApplicationData(data, length);
        return;
    }
    int r = ssl->WriteDecoded(data, int(length));
    if (r > 0) {
        SendSSLData();
    }
    else if (r < 0 && log) {
        log->Log(0x400, "DTLS(%08x,%08x)::SSLSend ssl->WriteEncoded() failed", unsigned(uintptr_t(this)),
                 unsigned(uintptr_t(ssl)));
    }
}

// The send buffer only grows, in steps of SEND_BUFFER_STEP.
void Dtls::GrowSendBuffer(unsigned length)
{
    if (length <= sendBufferSize) return;
    unsigned size = (length + SEND_BUFFER_STEP - 1) / SEND_BUFFER_STEP * SEND_BUFFER_STEP;
    delete[] sendBuffer;
    sendBuffer = new uint8[size];
    sendBufferSize = size;
}

void Dtls::SealApplicationData(const uint8* data, unsigned length)
{
    if (length > MAX_PLAINTEXT || writeSequence > LAST_SEQUENCE) {
        DTLS_LOG("DTLS(%p)::sendApplicationData %s", static_cast<void*>(this),
                 length > MAX_PLAINTEXT ? "record too large" : "sequence numbers used up");
        return;
    }
    GrowSendBuffer(RECORD_HEADER + length + DTLS_AEAD_RECORD_OVERHEAD);
    uint8* record = sendBuffer;
    record[0] = CONTENT_APPLICATION_DATA;
    record[1] = DTLS_1_2[0];
    record[2] = DTLS_1_2[1];
    record[3] = 0;
    record[4] = TAKEN_EPOCH;
    SetRecordSequence(record, writeSequence);
    if (!records->Seal(record, data, length)) {
        if (log) {
            log->Log(0x400, "DTLS(%08x,%08x)::SSLSend sealing failed", unsigned(uintptr_t(this)),
                     unsigned(uintptr_t(ssl)));
        }
        return;
    }
    writeSequence++;
    user->dtlsSend(userContext, record, RECORD_HEADER + length + DTLS_AEAD_RECORD_OVERHEAD);
}

// Once the records are ours, nothing the peer did not seal reaches the
// library: a record of epoch 1, of any type, is opened here first and
// dropped when it fails (RFC 6347 4.1.2.7: invalid records are discarded,
// the connection goes on). No other epoch means anything any more; the
// library would drop such records itself. True: an authenticated handshake
// record (a repeated Finished, a renegotiation) for the library to judge.
bool Dtls::ReadConnectedRecord(const uint8* record, unsigned length, bool* peerRepeated)
{
    const uint8 type = record[0];
    if (RecordEpoch(record) != TAKEN_EPOCH) {
        if (RepeatsPeerFlight(record, length)) *peerRepeated = true;
        return false;
    }
    int n = OpenPeerRecord(records, record, length);
    if (n < 0) return false;
    switch (type) {
    case CONTENT_APPLICATION_DATA:
        ReleaseFinalFlight();
        if (n > 0) DeliverApplicationData(unsigned(n));
        return false;
    case CONTENT_ALERT:
        ReadAlert(recvBuffer, unsigned(n));
        return false;
    case CONTENT_HANDSHAKE:
        *peerRepeated = true;
        // The peer's Finished again: it never got our final flight, which
        // we send again ourselves (once in a period). The library would
        // only count it as one more of its own timeouts and end the
        // connection after a dozen (read timeout expired), however
        // genuine: a client that retransmits on its timer and answers late
        // copies of our hello flight too sends that many within seconds.
        if (n >= int(HANDSHAKE_HEADER) && recvBuffer[0] == HS_FINISHED) {
            OPENSSL_cleanse(recvBuffer, unsigned(n));
            DTLS_LOG("DTLS(%p)::dtlsRecv peer's Finished again, kept from the library", static_cast<void*>(this));
            return false;
        }
        return true;
    default:
        DTLS_LOG("DTLS(%p)::dtlsRecv epoch-1 change cipher spec ignored", static_cast<void*>(this));
        return false;
    }
}

// One of the peer's epoch-1 records opened into the receive buffer: its
// plaintext length, or -1 when it is dropped. Records beyond RFC 5246 6.2's
// limits or of another version are dropped even when they authenticate,
// without the record_overflow alert TLS sends: over datagrams invalid
// records are discarded, and a fatal alert of ours would end the leg for one
// record.
int Dtls::OpenPeerRecord(IDtlsRecordCipher* keys, const uint8* record, unsigned length)
{
    const uint64 sequence = RecordSequence(record);
    const char* refused = nullptr;
    int n = -1;
    if (record[1] != DTLS_1_2[0] || record[2] != DTLS_1_2[1]) {
        refused = "of another version";
    }
    else if (length - RECORD_HEADER > MAX_CIPHERTEXT) {
        refused = "too long";
    }
    else if (!replay.Fresh(sequence)) {
        refused = "replayed";
    }
    else if ((n = keys->Open(record, length, recvBuffer, false)) < 0) {
        refused = "failed authentication";
    }
    else {
        if (unsigned(n) > recvUsed) recvUsed = unsigned(n);
        if (unsigned(n) > MAX_PLAINTEXT) refused = "too long";
    }
    if (refused) {
        DTLS_LOG("DTLS(%p)::dtlsRecv record %llu (type %d) %s, dropped", static_cast<const void*>(this),
                 static_cast<unsigned long long>(sequence), record[0], refused);
        return -1;
    }
    replay.Accept(sequence);
    return n;
}

// An alert the peer sealed: a close_notify ends the leg as the peer's close,
// another fatal alert as a fatal alert; a warning lets the leg go on
// (RFC 5246 7.2).
void Dtls::ReadAlert(const uint8* body, unsigned length)
{
    DTLS_LOG("DTLS(%p)::ReadAlert len:%d", static_cast<void*>(this), length);
    if (length < 2) {
        DTLS_LOG("DTLS(%p)::ReadAlert FAILED len=%d", static_cast<void*>(this), length);
        return;
    }
    const uint8 level = body[0], description = body[1];
    if (log) {
        char other[24];
        DTLS_LOG("DTLS(%p)::ReadAlert type=%s level=%s", static_cast<void*>(this),
                 AlertText(description, other, sizeof other), level == ALERT_FATAL ? "FATAL" : "WARNING");
    }
    if (description == ALERT_CLOSE_NOTIFY) CloseWithReason(DTLS_CLOSE_PEER_CLOSED);
    else if (level == ALERT_FATAL) CloseWithReason(DTLS_CLOSE_FATAL_ALERT);
}

// Whether a record of the peer's would open under these keys, fresh and
// within the limits: it is not opened for good (the replay window does not
// learn its number) and its plaintext does not stay.
bool Dtls::PeerSealed(IDtlsRecordCipher* keys, const uint8* record, unsigned length)
{
    if (record[1] != DTLS_1_2[0] || record[2] != DTLS_1_2[1] || length - RECORD_HEADER > MAX_CIPHERTEXT ||
        !replay.Fresh(RecordSequence(record))) {
        return false;
    }
    int n = keys->Open(record, length, recvBuffer, false);
    if (n < 0) return false;
    if (unsigned(n) > recvUsed) recvUsed = unsigned(n);
    OPENSSL_cleanse(recvBuffer, unsigned(n));
    return unsigned(n) <= MAX_PLAINTEXT;
}

// The keys the peer's epoch-1 records are sealed under, once we know them:
// a client's from its Finished on, a server's from the client's key
// exchange on; null before.
IDtlsRecordCipher* Dtls::HandshakeKeys()
{
    if (records) return records;
    if (!server || !ssl) return nullptr;
    if (!handshakeRecords) handshakeRecords = ssl->CreateRecordCipher();
    return handshakeRecords;
}

// An epoch-1 record before the connect: true when it goes to the library.
// The library's record layer would take a record it cannot read for the
// end of the handshake, so it gets only what the peer sealed (its Finished,
// a genuine alert); without the keys nothing of epoch 1 is the peer's yet
// (RFC 6347 4.1.2.7: invalid records are discarded). A ChangeCipherSpec
// under the new keys means nothing; application data waits for the connect.
bool Dtls::ReadHandshakeRecord(const uint8* record, unsigned length)
{
    IDtlsRecordCipher* keys = HandshakeKeys();
    const uint8 type = record[0];
    if (type == CONTENT_APPLICATION_DATA) {
        HoldEarlyRecord(keys, record, length);
        return false;
    }
    const char* refused = nullptr;
    if (!keys) refused = "before the keys";
    else if (type == CONTENT_CHANGE_CIPHER_SPEC) refused = "a change cipher spec";
    if (refused) {
        DTLS_LOG("DTLS(%p)::dtlsRecv epoch-1 record %llu (type %d) %s, dropped", static_cast<void*>(this),
                 static_cast<unsigned long long>(RecordSequence(record)), type, refused);
        return false;
    }
    int n = OpenPeerRecord(keys, record, length);
    if (n < 0) return false;
    // The library opens it again itself.
    OPENSSL_cleanse(recvBuffer, unsigned(n));
    return true;
}

// Epoch-1 application data before the handshake has completed: the peer's
// Finished came after it (reordered, or repeated after a loss). The library
// would keep it where nothing reads it once the records are ours, and our
// replay window would never learn its number; so it waits here until the
// connect, a bounded few. Before the keys are known only a few are held;
// with them only what the peer sealed, and what came before them gives way
// to it; a record is held once: neither forgeries nor copies push the
// peer's records out.
void Dtls::HoldEarlyRecord(IDtlsRecordCipher* keys, const uint8* record, unsigned length)
{
    if (keys && !PeerSealed(keys, record, length)) {
        DTLS_LOG("DTLS(%p)::dtlsRecv early record %llu not the peer's, dropped", static_cast<void*>(this),
                 static_cast<unsigned long long>(RecordSequence(record)));
        return;
    }
    // A copy of a record held already (sent again by anyone on the path, or
    // duplicated on the way) would take a place the peer's next record needs.
    unsigned held = 0;
    for (HandshakeMsg* m = early.front(); m; m = m->goNext()) {
        if (m->length == length && std::memcmp(m->data, record, length) == 0) {
            DTLS_LOG("DTLS(%p)::dtlsRecv early record %llu held already, dropped", static_cast<void*>(this),
                     static_cast<unsigned long long>(RecordSequence(record)));
            return;
        }
        held++;
    }
    if (!keys && held >= EARLY_RECORDS_BEFORE_KEYS) {
        DTLS_LOG("DTLS(%p)::dtlsRecv early record before the keys dropped", static_cast<void*>(this));
        return;
    }
    if (held >= EARLY_RECORDS_HELD && keys) {
        held = 0;
        for (HandshakeMsg* m = early.front(); m;) {
            HandshakeMsg* next = m->goNext();
            if (PeerSealed(keys, m->data, m->length)) held++;
            else delete m;
            m = next;
        }
    }
    if (held >= EARLY_RECORDS_HELD) {
        DTLS_LOG("DTLS(%p)::dtlsRecv early record dropped", static_cast<void*>(this));
        return;
    }
    early.push_back(new HandshakeMsg(record, length));
}

// After dtlsConnected: each early record once, through the same checks as
// any other.
void Dtls::ReadEarlyRecords()
{
    while (HandshakeMsg* m = early.front()) {
        if (state != DTLS_STATE_CONNECTED) break;
        std::unique_ptr<HandshakeMsg> held(m);
        early.remove(m);
        if (records) {
            int n = OpenPeerRecord(records, held->data, held->length);
            if (n > 0) DeliverApplicationData(unsigned(n));
        }
        else if (PassToLibrary(held->data, held->length)) {
            ReadSSLData(false);
        }
    }
}

void Dtls::NoteLibraryRecords(const uint8* data, unsigned length)
{
    for (unsigned at = 0; at + RECORD_HEADER <= length; at += RecordLength(data + at)) {
        const uint8* record = data + at;
        if (RecordEpoch(record) != TAKEN_EPOCH) continue;
        uint64 sequence = RecordSequence(record);
        if (sequence >= librarySequence) librarySequence = sequence + 1;
    }
}

bool Dtls::ResealLibraryRecords(uint8* data, unsigned length)
{
    for (unsigned at = 0; at + RECORD_HEADER <= length; at += RecordLength(data + at)) {
        uint8* record = data + at;
        unsigned recordLength = RecordLength(record);
        if (RecordEpoch(record) != TAKEN_EPOCH) continue;
        if (recordLength > length - at || writeSequence > LAST_SEQUENCE) {
            DTLS_LOG("DTLS(%p)::SendSSLData epoch-1 record not resealed, dropped", static_cast<void*>(this));
            return false;
        }
        // The library sealed it under its own count of our sequence
        // numbers, which stopped when we took over. Its records now are
        // alerts and a repeated Finished; the receive buffer is not used
        // for them, since a user that closes from inside its data callback
        // still reads the data there.
        uint8 small[256];
        std::vector<uint8> large;
        uint8* plain = small;
        if (recordLength > sizeof small) {
            large.resize(recordLength);
            plain = large.data();
        }
        int n = records->Open(record, recordLength, plain, true);
        SetRecordSequence(record, writeSequence);
        const bool sealed = n >= 0 && records->Seal(record, plain, unsigned(n));
        // The plaintext of a repeated Finished stays nowhere.
        OPENSSL_cleanse(plain, n > 0 ? unsigned(n) : 0u);
        if (!sealed) {
            DTLS_LOG("DTLS(%p)::SendSSLData epoch-1 record not resealed, dropped", static_cast<void*>(this));
            return false;
        }
        writeSequence++;
    }
    return true;
}

bool DtlsReplayWindow::Fresh(uint64 sequence) const
{
    if (!any || sequence > highest) return true;
    uint64 age = highest - sequence;
    return age < 64 && !(seen >> age & 1);
}

void DtlsReplayWindow::Accept(uint64 sequence)
{
    if (!any) {
        any = true;
        highest = sequence;
        seen = 1;
        return;
    }
    if (sequence > highest) {
        uint64 shift = sequence - highest;
        seen = shift < 64 ? seen << shift | 1 : 1;
        highest = sequence;
        return;
    }
    uint64 age = highest - sequence;
    if (age < 64) seen |= uint64(1) << age;
}

void Dtls::ExtractSrtpKeys(const uint8_t* keyingMaterial, const char* srtpProfileName)
{
    DTLS_LOG("DTLS(%p)::ExtractSrtpKeys to user=%p", static_cast<void*>(this), static_cast<void*>(user));
    user->ExtractSrtpKeys(userContext, keyingMaterial, srtpProfileName);
}

void dtls_srtp_split_keys(const uint8* material, bool server, DtlsSrtpKeys* out)
{
    const uint8* clientKey = material;
    const uint8* serverKey = material + 16;
    const uint8* clientSalt = material + 32;
    const uint8* serverSalt = material + 46;
    std::memcpy(out->sendKey, server ? serverKey : clientKey, 16);
    std::memcpy(out->sendSalt, server ? serverSalt : clientSalt, 14);
    std::memcpy(out->recvKey, server ? clientKey : serverKey, 16);
    std::memcpy(out->recvSalt, server ? clientSalt : serverSalt, 14);
}
