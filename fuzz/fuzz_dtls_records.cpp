// Random datagrams into the DTLS engine of a media leg, over a stand-in
// connection whose every result (handshake progress, encoded output,
// accepted bytes, decoded data, errors) is also taken from the input, so the
// engine's record splitting, flight packing, association, retransmission and
// closing paths all see hostile values. The stand-in may hand over the
// record protection whenever the engine asks, during the handshake too, so
// that the check of the peer's epoch-1 records before the library sees them,
// the hold of early records, the engine's own framing, replay window and
// resealing of the library's late records see them as well. The loop's
// deferred step (the connect report, then the records that came before it)
// is run where the input says. Timeouts, application data, pauses, closes
// and reconnects are interleaved.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/dtls/dtls.h"
#include "network/socket.h"
#include "runtime/debug.h"
#include "runtime/iomux.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    unsigned Word() { return unsigned(Byte()) << 8 | Byte(); }
    const uint8_t* Take(size_t n, size_t* got)
    {
        *got = n < size - at ? n : size - at;
        const uint8_t* p = data + at;
        at += *got;
        return p;
    }
};

// Record protection whose verdicts come from the input; an opened record's
// body is checked against the record as the real one checks it.
class StandInCipher : public IDtlsRecordCipher {
public:
    explicit StandInCipher(Input* in) : in(in) {}
    bool Seal(uint8_t* record, const uint8_t* plain, unsigned length) override
    {
        if (in->Byte() < 8) return false;
        unsigned body = length + DTLS_AEAD_RECORD_OVERHEAD;
        record[11] = uint8_t(body >> 8);
        record[12] = uint8_t(body);
        memset(record + 13, 0, 8);
        memcpy(record + 21, plain, length);
        memset(record + 21 + length, 0, 16);
        return true;
    }
    int Open(const uint8_t* record, unsigned length, uint8_t* plain, bool) override
    {
        if (length < 13 + DTLS_AEAD_RECORD_OVERHEAD) return -1;
        unsigned body = (unsigned(record[11]) << 8) | record[12];
        if (body < DTLS_AEAD_RECORD_OVERHEAD || 13 + body > length) return -1;
        if (in->Byte() < 32) return -1;
        unsigned n = body - DTLS_AEAD_RECORD_OVERHEAD;
        memcpy(plain, record + 21, n);
        return int(n);
    }
    Input* in;
};

class StandIn : public ISSLInstance {
public:
    explicit StandIn(Input* in) : in(in) {}
    int Handshake() override
    {
        static const int results[] = {OP_SSL_NEED_READ, OP_SSL_NEED_WRITE, 0, OP_SSL_ERROR, OP_SSL_CLOSE, 1};
        int r = results[in->Byte() % 6];
        if (r == 0 && user && in->Byte() & 1) {
            uint8 material[DTLS_SRTP_MATERIAL_LENGTH];
            memset(material, in->Byte(), sizeof material);
            user->ExtractSrtpKeys(material, "SRTP_AES128_CM_SHA1_80");
        }
        if (in->Byte() & 1) pending = in->Word() % 5000;
        return r;
    }
    int Shutdown() override { return 1; }
    void SetShutdownReceived() override {}
    int ReadDecoded(void* buffer, int length) override
    {
        uint8_t c = in->Byte();
        if (c < 64) return OP_SSL_NEED_READ;
        if (c < 80) return OP_SSL_ERROR;
        if (c < 96) return OP_SSL_CLOSE;
        size_t got = 0;
        const uint8_t* p = in->Take(in->Word() % (unsigned(length) + 1), &got);
        if (!got) return OP_SSL_NEED_READ;
        memcpy(buffer, p, got);
        return int(got);
    }
    int ReadEncoded(void* buffer, int length) override
    {
        uint8_t c = in->Byte();
        if (c < 16) return OP_SSL_ERROR;
        if (c < 32) return OP_SSL_CLOSE;
        if (!pending) return OP_SSL_NEED_READ;
        // Output as the library would make it: bytes of the input, but any
        // length the engine asked for.
        unsigned n = pending < unsigned(length) ? pending : unsigned(length);
        std::vector<uint8_t> out(n, 0);
        size_t got = 0;
        const uint8_t* p = in->Take(n, &got);
        memcpy(out.data(), p, got);
        memcpy(buffer, out.data(), n);
        pending = 0;
        return int(n);
    }
    int WriteDecoded(const void*, int length) override
    {
        uint8_t c = in->Byte();
        if (c < 32) return OP_SSL_ERROR;
        pending = in->Word() % 3000;
        return length;
    }
    int WriteEncoded(const void*, int length) override
    {
        uint8_t c = in->Byte();
        if (c < 16) return OP_SSL_ERROR;
        if (c < 32) return length / 2;
        return length;
    }
    bool DecodedPending() override { return false; }
    int EncodedPending() override { return int(pending); }
    long SetMtu(long) override { return 0; }
    void SetAppData(USSLSocketContext* u) override { user = u; }
    void GetAlpnSelected(const uint8_t** data, unsigned* length) override
    {
        *data = nullptr;
        *length = 0;
    }
    bool PinPeerFingerprint(const uint8_t*, size_t length) override { return length == 32; }
    IDtlsRecordCipher* CreateRecordCipher() override { return in->Byte() & 1 ? new StandInCipher(in) : nullptr; }

    Input* in;
    unsigned pending = 0;
    USSLSocketContext* user = nullptr;
};

class FuzzDtls : public Dtls {
public:
    FuzzDtls(IIoMux* iomux, UDtls* user, Input* in) : Dtls(iomux, user, DTLS_CONTEXT_RTP, nullptr), in(in) {}
    ISSLInstance* CreateInstance(bool, const char*, ISocketContext*) override
    {
        if (in->Byte() == 0xff) return nullptr;
        return new StandIn(in);
    }
    Input* in;
};

struct User : UDtls {
    void dtlsInitialized(int, const uint8*, unsigned) override {}
    void dtlsConnected(int) override {}
    void dtlsStartTimer(int, unsigned ms) override
    {
        if (ms == 0) abort();
    }
    void dtlsStopTimer(int) override {}
    void dtlsConnectionClosed(int, unsigned) override {}
    void dtlsSend(int, const uint8* data, unsigned length) override
    {
        // Handshake datagrams stay within the limit; only a lone oversized
        // record may exceed it.
        volatile uint8 sum = 0;
        for (unsigned i = 0; i < length; i++) sum = uint8(sum + data[i]);
        (void)sum;
    }
    // Every byte is read, and a user may end the leg from inside its data
    // callback and read on.
    void DtlsRecvApplicationData(int, const uint8* data, unsigned length) override
    {
        if (engine && in->Byte() < 16) engine->Abort();
        volatile uint8 sum = 0;
        for (unsigned i = 0; i < length; i++) sum = uint8(sum + data[i]);
        (void)sum;
    }
    void ExtractSrtpKeys(int, const uint8* material, const char*) override
    {
        volatile uint8 last = material[DTLS_SRTP_MATERIAL_LENGTH - 1];
        (void)last;
    }
    Dtls* engine = nullptr;
    Input* in = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (debug->SetLogging(false), true);
    (void)quiet;
    static IIoMux* iomux = IIoMux::Create(true, 0);
    static ISocketContext context;
    Input in{data, size};
    User user;
    FuzzDtls engine(iomux, &user, &in);
    user.engine = &engine;
    user.in = &in;
    static const uint8 pin[32] = {1};
    static const uint8 sourceA[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
    static const uint8 sourceB[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 2};
    uint8_t setup = in.Byte();
    engine.dtlsConnect(setup & 1, DTLS_OPTIONS_MEDIA, "10.0.0.1:4000", &context, pin, (setup & 2) ? 32 : 20,
                       setup & 4);
    while (in.at < in.size) {
        uint8_t op = in.Byte();
        switch (op % 8) {
        default: {
            size_t got = 0;
            unsigned n = in.Word() % 3000;
            // An exactly sized copy, so that any read past the end is caught.
            const uint8_t* p = in.Take(n, &got);
            std::vector<uint8_t> datagram(p, p + got);
            engine.dtlsRecv(datagram.empty() ? nullptr : datagram.data(), unsigned(datagram.size()),
                            (op & 0x10) ? sourceB : sourceA, (op & 0x20) ? 4001 : 4000);
            break;
        }
        case 1: engine.dtlsTimeout(); break;
        case 2: {
            size_t got = 0;
            const uint8_t* p = in.Take(in.Byte(), &got);
            std::vector<uint8_t> d(p, p + got);
            engine.sendApplicationData(d.empty() ? nullptr : d.data(), unsigned(d.size()));
            break;
        }
        case 3: engine.dtlsUnpause(); break;
        case 4: if (op & 0x80) engine.Close(); break;
        case 5: if (op & 0x80) engine.Abort(); break;
        case 6:
            if (op & 0x80) engine.dtlsConnect(op & 0x40, DTLS_OPTIONS_MEDIA, "[::1]:9", &context, pin, 32, op & 0x20);
            break;
        case 7:
            // The loop's turn: what the engine queued for it runs now.
            if (engine.IsQueued()) {
                iomux->CancelSetExec(&engine);
                engine.IoExec(nullptr);
            }
            break;
        }
    }
    return 0;
}
