// DTLS for one transport leg of a media channel: runs the handshake over the
// channel's chosen path (UDP, TCP or TURN), exports the DTLS-SRTP keys and
// then carries application data. The cryptography is the TLS provider's
// memory-buffer instance; everything on the datagram side is done here:
// telling DTLS from STUN, RTP and RTCP, splitting datagrams into records,
// packing flights into datagrams of at most 1180 bytes, retransmitting the
// last flight, binding the connection to the peer's address and reporting
// the close with a numeric reason. Sockets and timers belong to the user.
// Event-loop thread only.
#pragma once

#include "network/tls/ssl.h"
#include "runtime/int_types.h"
#include "runtime/iomux.h"
#include "runtime/istd_list.h"

#include <vector>

class IInstanceLog;
class ISocketContext;

// Reasons of UDtls::dtlsConnectionClosed.
enum : unsigned {
    DTLS_CLOSE_NORMAL = 0,              // Close by the user
    DTLS_CLOSE_RETRANSMIT_LIMIT = 1,    // also the handshake not done within its bound
    DTLS_CLOSE_FATAL_ALERT = 2,
    DTLS_CLOSE_HANDSHAKE_FAILED = 3,    // also a peer certificate that is not the pinned one
    DTLS_CLOSE_READ_ENCODED = 6,
    DTLS_CLOSE_INCONSISTENT = 7,
    DTLS_CLOSE_PROVIDER_CLOSED = 8,
    DTLS_CLOSE_NO_INSTANCE = 9,
    // close_notify from the peer: the user learns that the peer ended the
    // leg, which a close of its own would not tell it.
    DTLS_CLOSE_PEER_CLOSED = 10,
};

// Engine states.
enum : unsigned {
    DTLS_STATE_IDLE = 0,
    DTLS_STATE_HANDSHAKE = 1,
    DTLS_STATE_CONNECTED = 19,
};

// Context values the media channel gives its legs.
constexpr int DTLS_CONTEXT_RTP = 3;
constexpr int DTLS_CONTEXT_RTCP = 4;
// dtlsConnect's options value of the media channel.
constexpr unsigned DTLS_OPTIONS_MEDIA = 4;
// Bytes of DTLS-SRTP keying material (RFC 5764 layout).
constexpr unsigned DTLS_SRTP_MATERIAL_LENGTH = 60;

// The engine's user (the media channel); every call carries the context
// value given to the engine's constructor.
class UDtls {
public:
    // Set false by every engine made for this user; true after dtlsInitialize
    // without a fingerprint. The channel starts no DTLS while it is set.
    bool dtlsDisabled = false;

    // The local fingerprint (at most 32 bytes reported), or null and 0.
    virtual void dtlsInitialized(int context, const uint8* fingerprint, unsigned length) = 0;
    // The handshake has completed; always from the loop, never from inside
    // an IDtls call.
    virtual void dtlsConnected(int context) = 0;
    // Start or restart the user's one-shot timer of this engine; on expiry
    // the user calls IDtls::dtlsTimeout.
    virtual void dtlsStartTimer(int context, unsigned ms) = 0;
    virtual void dtlsStopTimer(int context) = 0;
    // The connection ended (DTLS_CLOSE_...). Not reported for an engine that
    // was idle, nor for Abort. May come from inside dtlsRecv or dtlsTimeout.
    virtual void dtlsConnectionClosed(int context, unsigned reason) = 0;
    // Send one datagram to the peer on the current path; the buffer stays
    // the engine's.
    virtual void dtlsSend(int context, const uint8* data, unsigned length) = 0;
    // Decrypted application data. The buffer stays the engine's and is read
    // into again with the next record: the user copies what it keeps.
    virtual void DtlsRecvApplicationData(int context, const uint8* data, unsigned length) = 0;
    // DTLS_SRTP_MATERIAL_LENGTH bytes: client write key (16), server write
    // key (16), client salt (14), server salt (14); and the profile name
    // ("SRTP_AES128_CM_SHA1_80" or "SRTP_AES128_CM_SHA1_32", null when none
    // was negotiated). Only after the peer's certificate matched its pin.
    virtual void ExtractSrtpKeys(int context, const uint8* keyingMaterial, const char* profileName) = 0;

protected:
    ~UDtls() {}
};

class IDtls {
public:
    virtual ~IDtls() {}
    // fingerprint: the local certificate's digest, or null to disable DTLS.
    virtual void dtlsInitialize(const uint8* fingerprint, unsigned length) = 0;
    // server: our role. remoteAddress: the peer as "%s:%u" or "[%s]:%u" (the
    // cookie binds it). remoteFingerprint: the digest from signalling
    // (SHA-1/256/384/512 by its length) that the peer's certificate must
    // have; a connect without a usable one fails with DTLS_CLOSE_NO_INSTANCE.
    // paused: wait for dtlsUnpause before starting.
    virtual void dtlsConnect(bool server, unsigned options, const char* remoteAddress, ISocketContext* context,
                             const uint8* remoteFingerprint, unsigned fingerprintLength, bool paused) = 0;
    virtual void dtlsUnpause() = 0;
    virtual void dtlsTimeout() = 0;
    // Closes with reason 0.
    virtual void Close() = 0;
    // Only once connected; a length of 0 sends an empty datagram.
    virtual void sendApplicationData(const uint8* data, unsigned length) = 0;
    // sourceAddress: 16 bytes (IPv4 as ::ffff:a.b.c.d or as the caller
    // holds it, compared bytewise). False when the datagram is not DTLS or
    // not from the bound peer: the caller treats it as RTP, RTCP or STUN.
    virtual bool dtlsRecv(const uint8* data, unsigned length, const uint8* sourceAddress, uint16 sourcePort) = 0;
    // Drops the connection without reporting.
    virtual void Abort() = 0;
};

// Which of the peer's sequence numbers of one epoch were seen: the highest
// and the 63 below it (RFC 6347 4.1.2.6). A record older than that, or one
// seen already, is a replay.
class DtlsReplayWindow {
public:
    bool Fresh(uint64 sequence) const;
    // Only after the record authenticated.
    void Accept(uint64 sequence);

private:
    bool any = false;
    uint64 highest = 0;
    uint64 seen = 0;   // bit i: highest - i
};

// One queued flight as the provider produced it; each time it goes out
// again its records are numbered anew in place.
class HandshakeMsg : public istd::listElement<HandshakeMsg> {
public:
    HandshakeMsg(const uint8* data, unsigned length);
    ~HandshakeMsg() override;
    uint8* data;
    unsigned length;
};

class Dtls : public IDtls, public UIoExec, public USSLSocketContext {
public:
    Dtls(IIoMux* iomux, UDtls* user, int context, IInstanceLog* log);
    ~Dtls() override;

    void dtlsInitialize(const uint8* fingerprint, unsigned length) override;
    void dtlsConnect(bool server, unsigned options, const char* remoteAddress, ISocketContext* context,
                     const uint8* remoteFingerprint, unsigned fingerprintLength, bool paused) override;
    void dtlsUnpause() override;
    void dtlsTimeout() override;
    void Close() override;
    void sendApplicationData(const uint8* data, unsigned length) override;
    bool dtlsRecv(const uint8* data, unsigned length, const uint8* sourceAddress, uint16 sourcePort) override;
    void Abort() override;

    void ExtractSrtpKeys(const uint8_t* keyingMaterial, const char* srtpProfileName) override;
    void IoExec(void* execContext) override;

    unsigned State() const { return state; }

protected:
    // The provider's memory-buffer connection; a test may put a stand-in here.
    virtual ISSLInstance* CreateInstance(bool asServer, const char* peerName, ISocketContext* context);
    // A monotonic clock in milliseconds, for the handshake's bound; a test
    // may run the engine on its own.
    virtual uint64 NowMs();

private:
    void Reset();
    void CloseWithReason(unsigned reason);
    void DoSSLHandshake();
    void SendSSLData();
    void SendSSLDataChunks(const uint8* data, unsigned length, bool startTimer = true);
    void ReadSSLData(bool alert);
    void ParseTxHandshakeMessage(const uint8* record, unsigned length);
    void ParseRxHandshakeMessage(const uint8* record, unsigned length);
    void DropQueuedFlight();
    void DropEarlyRecords();
    void DefaultValues();
    void FlightValues();
    void Retransmit();
    void ResendFlight();
    bool RenumberFlight(uint8* data, unsigned length);
    void NumberEpochZero(uint8* data, unsigned length);
    void NotePeerMessage(const uint8* record, unsigned length);
    void NoteOwnMessages(const uint8* data, unsigned length);
    bool NewFinalRecord(const uint8* record) const;
    bool RepeatsOurFlight(const uint8* data, unsigned length) const;
    unsigned DropOurEarlierMessages(uint8* data, unsigned length);
    void EchoHelloNumber(const uint8* data, unsigned length);
    bool RepeatsPeerFlight(const uint8* record, unsigned length) const;
    bool RepeatsPeerMessages(const uint8* data, unsigned length) const;
    void ReleaseFinalFlight();
    void FreeStoredDatagram();
    void NoteLibraryRecords(const uint8* data, unsigned length);
    bool ResealLibraryRecords(uint8* data, unsigned length);
    void SealApplicationData(const uint8* data, unsigned length);
    bool ReadConnectedRecord(const uint8* record, unsigned length, bool* peerRepeated);
    int OpenPeerRecord(IDtlsRecordCipher* keys, const uint8* record, unsigned length);
    bool PeerSealed(IDtlsRecordCipher* keys, const uint8* record, unsigned length);
    void ReadAlert(const uint8* body, unsigned length);
    IDtlsRecordCipher* HandshakeKeys();
    bool ReadHandshakeRecord(const uint8* record, unsigned length);
    void HoldEarlyRecord(IDtlsRecordCipher* keys, const uint8* record, unsigned length);
    void ReadEarlyRecords();
    bool PassToLibrary(const uint8* record, unsigned length);
    void DeliverApplicationData(unsigned length);
    void WipeReceived();
    void GrowSendBuffer(unsigned length);
    void StartTimer(unsigned ms);
    bool HandshakeOverdue();
    bool NotePeerSequences(const uint8* data, unsigned length);
    bool TakeRepeatAnswer(bool renumbered, unsigned length);
    unsigned FlightBytes() const;

    IIoMux* iomux;
    UDtls* user;
    int userContext;
    IInstanceLog* log;

    ISocketContext* socketContext = nullptr;
    ISSLInstance* ssl = nullptr;
    bool server = false;
    bool paused = false;
    unsigned options = 0;
    unsigned state = DTLS_STATE_IDLE;
    bool associated = false;
    uint64 associatedAddress[2] = {0, 0};
    uint16 associatedPort = 0;
    unsigned retransmitCount = 0;
    unsigned retransmitLimit = 0;
    unsigned timeoutMs = 0;
    bool sentInDatagram = false;
    bool pendingFailure = false;   // a failed dtlsConnect, reported from the loop
    unsigned pendingReason = 0;
    bool pendingConnected = false;

    uint8* sendBuffer;
    unsigned sendBufferSize;
    uint8* recvBuffer;
    unsigned recvUsed = 0;      // the most of recvBuffer that plaintext took
    bool delivering = false;    // the user is reading recvBuffer
    bool wipeAfterDelivery = false;
    uint8* cookie = nullptr;
    uint8 cookieLength = 0;
    uint8* storedDatagram = nullptr;
    unsigned storedDatagramLength = 0;
    istd::list<HandshakeMsg> flight;
    // Our epoch-0 sequence numbers: the library's own, moved up by the
    // records we numbered anew to send a flight again.
    uint64 epochZeroShift = 0;
    uint64 epochZeroNext = 0;
    // A server's: the record number of the peer's last plaintext ClientHello
    // as it came, which our HelloVerifyRequest answering it takes.
    bool helloNumberKnown = false;
    uint64 helloNumber = 0;
    // The peer's handshake messages: the next message_seq after the highest
    // seen, and the first of its flight after our last one (the next new
    // one while peerFlightNew is set).
    unsigned peerMessageNext = 0;
    unsigned peerFlightFirst = 0;
    bool peerFlightNew = false;
    // Our handshake messages: the next message_seq after the highest sent;
    // whether our Finished (with our ChangeCipherSpec) went out.
    unsigned ownMessageNext = 0;
    bool finishedSent = false;
    // A repeat of the peer's last flight was answered in the current period
    // of our timer (while handshaking, or a connected server's hold of its
    // final flight; the library's own copy is then not sent); the hold time
    // passed so far.
    bool repeatAnswered = false;
    unsigned heldMs = 0;
    // Above the highest epoch-0 record number the peer's datagrams had (0:
    // none yet).
    uint64 peerSequenceNext = 0;
    // Repeats of the peer's last flight answered since our flight began;
    // when the last was (NowMs), whether it came in new records, and the
    // bytes of the repeats since.
    unsigned repeatAnswers = 0;
    unsigned repeatBytes = 0;
    uint64 repeatAnsweredAtMs = 0;
    bool lastAnswerRenumbered = false;
    // A ClientHello for a further HelloVerifyRequest went out in the current
    // period of our timer; our flight is such a hello.
    bool helloAnswered = false;
    bool laterHelloFlight = false;
    // The next number an epoch-0 record of the peer's reaches the library
    // under, and the copy renumbered for it.
    uint64 libraryEpochZeroNext = 0;
    std::vector<uint8> libraryInput;
    // The handshake's bound runs from handshakeStartMs (NowMs): our first
    // flight, or for a server the client's passing the cookie check.
    bool handshakeTimed = false;
    uint64 handshakeStartMs = 0;

    // Once connected with a suite the provider hands out, epoch-1
    // application data is sealed and opened here; everything else stays the
    // library's, and what it still seals in epoch 1 gets our next sequence
    // number so that none repeats under the key.
    IDtlsRecordCipher* records = nullptr;
    // A server's record protection from the client's key exchange on, until
    // the connect: it checks the client's epoch-1 records before the library
    // sees them.
    IDtlsRecordCipher* handshakeRecords = nullptr;
    uint64 librarySequence = 0;   // after the highest epoch-1 one the library sent
    uint64 writeSequence = 0;
    DtlsReplayWindow replay;
    // Epoch-1 application data that came before the handshake completed
    // (the peer's Finished reordered behind it), read at connect: a few
    // before we hold the keys, then only what the peer sealed.
    istd::list<HandshakeMsg> early;
};

// One leg's DTLS-SRTP keys from the exported material as a role uses them:
// the client sends with the client write key and salt and receives with the
// server's, the server the other way round.
struct DtlsSrtpKeys {
    uint8 sendKey[16];
    uint8 sendSalt[14];
    uint8 recvKey[16];
    uint8 recvSalt[14];
};
void dtls_srtp_split_keys(const uint8* keyingMaterial, bool server, DtlsSrtpKeys* out);
