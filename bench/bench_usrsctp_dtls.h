// The anchor a user of WebRTC compares screen sharing with: the same cells
// through a C WebRTC data channel stack, libusrsctp over OpenSSL DTLS 1.2
// (ECDHE-ECDSA with AES-128-GCM, one record per SCTP packet, as browser
// stacks protect their data channels) on a UDP socket pair on loopback, both
// ends in this thread. Two carriers, as the stacks' users run them: every
// datagram its own system call, or a turn's datagrams handed to the kernel
// together (sendmmsg, recvmmsg).
//
// The work is the grid's: frames of 26 cells, each cell one message of the
// cell's bytes on an ordered, reliable channel; the viewer copies each cell
// into its picture, and the next frame goes once the viewer holds the last
// one. The figure is cells delivered per CPU second of the process.
#pragma once

#include "tests/media/usrsctp_peer.h"

#ifdef HAVE_USRSCTP
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_compare.h"
#include "runtime/aes_gcm.h"
#include "runtime/crc32c.h"
#include "bench/bench_sharing_vnc.h"

namespace benchdtls {

// Large enough for any SCTP packet usrsctp puts out over AF_CONN.
constexpr size_t DATAGRAM_MAX = 2048;
constexpr unsigned BATCH_MAX = 64;

// One self-signed ECDSA P-256 certificate for both ends, as browsers make.
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    Identity()
    {
        key = EVP_EC_gen("P-256");
        certificate = X509_new();
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("anchor"), -1, -1,
                                   0);
        X509_set_issuer_name(certificate, name);
        X509_sign(certificate, key, EVP_sha256());
    }
    ~Identity()
    {
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
};

// One end: its DTLS connection on memory BIOs and its UDP socket.
struct End {
    SSL* ssl = nullptr;
    BIO* in = nullptr;   // datagrams from the wire, for the library to read
    BIO* out = nullptr;  // records the library wrote, for the wire
    int fd = -1;
    // Datagrams waiting for the next flush (batched carrier).
    std::vector<uint8_t> queued;
    std::vector<size_t> queuedLength;

    bool Open(SSL_CTX* context, bool server)
    {
        ssl = SSL_new(context);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        if (!ssl || !in || !out) return false;
        BIO_set_mem_eof_return(in, -1);
        BIO_set_mem_eof_return(out, -1);
        SSL_set_bio(ssl, in, out);
        SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
        DTLS_set_link_mtu(ssl, 1400);
        if (server) SSL_set_accept_state(ssl);
        else SSL_set_connect_state(ssl);
        return true;
    }
    ~End()
    {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) close(fd);
    }
};

class Anchor {
public:
    explicit Anchor(bool batched) : batched(batched) {}
    ~Anchor()
    {
        if (context) SSL_CTX_free(context);
    }

    // Cells per CPU second, or a failure.
    double Run(const std::vector<std::vector<benchvnc::Cell>>& frames)
    {
        std::string failure = Setup();
        if (!failure.empty()) return BenchFail(failure);
        UsrsctpPeer::GlobalInit();
        usrsctp_register_address(&route);
        double rate = 0;
        {
            UsrsctpPeer viewer(5002, &route), sharer(5001, &route);
            viewer.keepMessages = sharer.keepMessages = false;
            peers[0] = &sharer;
            peers[1] = &viewer;
            route.out = [this](const uint8_t* p, size_t n) { Protect((p[2] << 8 | p[3]) == 5002 ? 0 : 1, p, n); };
            std::vector<uint8_t> picture(size_t(benchvnc::WIDTH) * benchvnc::HEIGHT * 4);
            viewer.onMessage = [&](const uint8_t* m, size_t n) { Store(picture, m, n); };
            const double since = BenchNow();
            while (!(SSL_is_init_finished(ends[0].ssl) && SSL_is_init_finished(ends[1].ssl)) &&
                   BenchNow() - since < LIMIT_S) {
                for (End& e : ends) {
                    if (SSL_do_handshake(e.ssl) <= 0) ERR_clear_error();
                    Drain(e);
                }
                Step();
            }
            if (!SSL_is_init_finished(ends[0].ssl) || !SSL_is_init_finished(ends[1].ssl))
                failure = "the DTLS handshake did not complete";
            else if (!viewer.Open(false) || !sharer.Open(true, 5002))
                failure = "usrsctp sockets did not open";
            while (failure.empty() && !(viewer.up && sharer.up) && BenchNow() - since < LIMIT_S) Step();
            if (failure.empty()) {
                sharer.SendOpen(0, 0x00);  // ordered and reliable, as the sharing channel
                while (!sharer.channelOpen && BenchNow() - since < LIMIT_S) {
                    Step();
                    viewer.Flush();
                }
                if (!viewer.Conn() || !sharer.channelOpen) failure = "the data channel did not open";
            }
            if (failure.empty()) {
                const double start = BenchNow(), cpuStart = benchvnc::cpu_seconds();
                const uint64_t base = viewer.messageCount;
                std::vector<uint8_t> message;
                uint64_t want = 0;
                for (unsigned f = 0; f < frames.size() && failure.empty(); f++) {
                    unsigned sent = 0, built = ~0u;
                    const auto& cells = frames[f];
                    want += cells.size();
                    while (viewer.messageCount - base < want) {
                        // A full send buffer refuses; the wire drains it.
                        while (sent < cells.size()) {
                            if (built != sent) Cell(message, cells[built = sent], f);
                            if (!sharer.Send(message.data(), message.size())) break;
                            sent++;
                        }
                        Step();
                        if (BenchNow() - start > LIMIT_S) {
                            failure = "cells stopped arriving";
                            break;
                        }
                    }
                }
                if (failure.empty()) rate = double(viewer.messageCount - base) / (benchvnc::cpu_seconds() - cpuStart);
            }
            route.out = nullptr;
            viewer.onMessage = nullptr;
        }
        usrsctp_deregister_address(&route);
        return failure.empty() ? rate : BenchFail(failure);
    }

private:
    static constexpr double LIMIT_S = 60;

    std::string Setup()
    {
        static Identity identity;
        context = SSL_CTX_new(DTLS_method());
        if (!context) return "no DTLS context";
        SSL_CTX_set_min_proto_version(context, DTLS1_2_VERSION);
        SSL_CTX_set_cipher_list(context, "ECDHE-ECDSA-AES128-GCM-SHA256");
        SSL_CTX_use_certificate(context, identity.certificate);
        SSL_CTX_use_PrivateKey(context, identity.key);
        // Each end checks the other's fingerprint out of band in WebRTC; the
        // anchor skips the chain check as the stacks do.
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           [](int, X509_STORE_CTX*) { return 1; });
        SSL_CTX_set_read_ahead(context, 1);
        if (!ends[0].Open(context, false) || !ends[1].Open(context, true)) return "no DTLS connection";
        sockaddr_in address[2];
        for (int i = 0; i < 2; i++) {
            ends[i].fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            memset(&address[i], 0, sizeof address[i]);
            address[i].sin_family = AF_INET;
            address[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address[i];
            const int buffer = 4 << 20;
            setsockopt(ends[i].fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
            setsockopt(ends[i].fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
            if (ends[i].fd < 0 || bind(ends[i].fd, reinterpret_cast<sockaddr*>(&address[i]), length) != 0 ||
                getsockname(ends[i].fd, reinterpret_cast<sockaddr*>(&address[i]), &length) != 0)
                return "no UDP socket on 127.0.0.1";
        }
        for (int i = 0; i < 2; i++)
            if (connect(ends[i].fd, reinterpret_cast<sockaddr*>(&address[1 - i]), sizeof address[1 - i]) != 0)
                return "cannot connect the UDP sockets";
        return "";
    }

    // A cell's message: its place, then its pixels (rows of the cell's
    // width; a cell on the bottom edge is shorter).
    static void Cell(std::vector<uint8_t>& message, const benchvnc::Cell& c, unsigned frame)
    {
        const size_t length = 8 + size_t(c.Width()) * c.Height() * 4;
        message.resize(length);
        message[0] = uint8_t(c.column);
        message[1] = uint8_t(c.row);
        message[2] = uint8_t(c.Height());
        std::memset(message.data() + 8, int(frame + c.column), length - 8);
    }
    static void Store(std::vector<uint8_t>& picture, const uint8_t* m, size_t n)
    {
        using benchvnc::CELL;
        const unsigned column = m[0], row = m[1], height = m[2];
        const size_t line = CELL * 4, stride = size_t(benchvnc::WIDTH) * 4;
        if (n < 8 + height * line || (column + 1) * CELL > unsigned(benchvnc::WIDTH) ||
            row * CELL + height > unsigned(benchvnc::HEIGHT))
            return;
        for (unsigned r = 0; r < height; r++)
            std::memcpy(picture.data() + (row * CELL + r) * stride + size_t(column) * CELL * 4, m + 8 + r * line,
                        line);
    }

    // An SCTP packet of end `from` becomes one DTLS record, one datagram.
    void Protect(int from, const uint8_t* p, size_t n)
    {
        End& e = ends[from];
        if (SSL_write(e.ssl, p, int(n)) <= 0) {
            ERR_clear_error();
            return;
        }
        Drain(e);
    }
    // What the library wrote goes to the wire: a record a datagram.
    void Drain(End& e)
    {
        uint8_t record[DATAGRAM_MAX + 64];
        int n;
        while ((n = BIO_read(e.out, record, sizeof record)) > 0) {
            if (batched) {
                e.queued.insert(e.queued.end(), record, record + n);
                e.queuedLength.push_back(size_t(n));
            } else {
                send(e.fd, record, size_t(n), MSG_NOSIGNAL);
            }
        }
    }
    void Flush(End& e)
    {
        size_t offset = 0, done = 0;
        while (done < e.queuedLength.size()) {
            mmsghdr m[BATCH_MAX];
            iovec v[BATCH_MAX];
            unsigned count = 0;
            for (size_t k = done; k < e.queuedLength.size() && count < BATCH_MAX; k++, count++) {
                v[count] = {e.queued.data() + offset, e.queuedLength[k]};
                offset += e.queuedLength[k];
                memset(&m[count], 0, sizeof m[count]);
                m[count].msg_hdr.msg_iov = &v[count];
                m[count].msg_hdr.msg_iovlen = 1;
            }
            if (sendmmsg(e.fd, m, count, MSG_NOSIGNAL) <= 0) break;
            done += count;
        }
        e.queued.clear();
        e.queuedLength.clear();
    }
    // A datagram from the wire: its record is opened and the packet handed
    // to the end's association.
    void Open(int to, const uint8_t* d, size_t n)
    {
        End& e = ends[to];
        BIO_write(e.in, d, int(n));
        if (!SSL_is_init_finished(e.ssl)) {
            SSL_do_handshake(e.ssl);
            ERR_clear_error();
            Drain(e);
            return;
        }
        uint8_t packet[DATAGRAM_MAX + 64];
        int got;
        while ((got = SSL_read(e.ssl, packet, sizeof packet)) > 0) peers[to]->Input(packet, size_t(got));
        ERR_clear_error();
    }
    // Flushes what waits, reads what arrived (waiting up to a millisecond
    // when nothing has), and runs the associations' timers.
    void Step()
    {
        if (batched) {
            Flush(ends[0]);
            Flush(ends[1]);
        }
        pollfd p[2] = {{ends[0].fd, POLLIN, 0}, {ends[1].fd, POLLIN, 0}};
        if (poll(p, 2, 1) > 0) {
            for (int i = 0; i < 2; i++) {
                if (!(p[i].revents & POLLIN)) continue;
                if (batched) ReadBatched(i);
                else ReadEach(i);
            }
        }
        const double now = BenchNow();
        const auto ms = uint32_t((now - last) * 1000);
        if (ms > 0) {
            usrsctp_handle_timers(ms);
            last += ms / 1000.0;
        }
    }
    void ReadEach(int i)
    {
        uint8_t d[DATAGRAM_MAX + 64];
        ssize_t n;
        while ((n = recv(ends[i].fd, d, sizeof d, MSG_DONTWAIT)) > 0) Open(i, d, size_t(n));
    }
    void ReadBatched(int i)
    {
        for (;;) {
            mmsghdr m[BATCH_MAX];
            iovec v[BATCH_MAX];
            for (unsigned k = 0; k < BATCH_MAX; k++) {
                v[k] = {inbox[k], sizeof inbox[k]};
                memset(&m[k], 0, sizeof m[k]);
                m[k].msg_hdr.msg_iov = &v[k];
                m[k].msg_hdr.msg_iovlen = 1;
            }
            const int n = recvmmsg(ends[i].fd, m, BATCH_MAX, MSG_DONTWAIT, nullptr);
            if (n <= 0) return;
            for (int k = 0; k < n; k++) Open(i, inbox[k], m[k].msg_len);
            if (unsigned(n) < BATCH_MAX) return;
        }
    }

    const bool batched;
    SSL_CTX* context = nullptr;
    End ends[2];  // 0: the sharer's, 1: the viewer's
    UsrsctpPeer* peers[2] = {};
    UsrsctpRoute route;
    double last = BenchNow();
    uint8_t inbox[BATCH_MAX][DATAGRAM_MAX + 64];
};

// The floor of this machine for one 16 KiB cell on an encrypted data channel:
// what no stack can leave out. The cell in 14 packets of at most 1,200 bytes,
// each sealed and opened with AES-GCM (keyed once: libcrypto's EVP, or the
// runtime's own where the processor runs it, the cheaper of the two per
// record here), its CRC32c computed on both sides, and the datagrams handed
// through the kernel on loopback UDP, 14 in one sendmmsg and one recvmmsg.
// With frames given, the floor also does what the benchmark itself does for
// every cell on every side: the sharer writes the cell's pixels into a new
// buffer, the viewer opens the packets into one cell and stores its rows in
// a picture of the whole screen at the cell's place in the frame.
// With a pause given, the floor sleeps that long after each frame's cells,
// as a paced sender waits for its next tick: the sleep costs no CPU, but the
// processor comes back to caches and a TLB that others have used meanwhile.
// Microseconds of CPU per cell, the least of a few runs.
struct FloorWork {
    bool libraryCipher = false;
    unsigned keyBytes = 16;
    const std::vector<std::vector<benchvnc::Cell>>* frames = nullptr;
    unsigned pauseUs = 0;
};

inline double floor_per_cell_us(const FloorWork& work)
{
    using benchvnc::CELL;
    constexpr unsigned CELLS = 4000, PACKETS = 14, PACKET = 1200, TAG = 16;
    constexpr size_t CELL_BYTES = CELL * CELL * 4 + 8;
    std::vector<uint8_t> cell(CELL_BYTES, 0x5a), sealed(PACKETS * (PACKET + TAG)), opened(CELL_BYTES);
    std::vector<uint8_t> picture(work.frames ? size_t(benchvnc::WIDTH) * benchvnc::HEIGHT * 4 : 0);
    const uint8_t key[32] = {1, 2, 3}, iv[12] = {4, 5, 6};
    AesGcm own;
    const bool ownCipher = !work.libraryCipher && own.SetKey(key, work.keyBytes);
    const EVP_CIPHER* cipher = work.keyBytes == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
    EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(seal, cipher, nullptr, key, iv);
    EVP_DecryptInit_ex(open, cipher, nullptr, key, iv);
    int fd[2] = {socket(AF_INET, SOCK_DGRAM, 0), socket(AF_INET, SOCK_DGRAM, 0)};
    sockaddr_in address[2];
    for (int i = 0; i < 2; i++) {
        memset(&address[i], 0, sizeof address[i]);
        address[i].sin_family = AF_INET;
        address[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address[i];
        bind(fd[i], reinterpret_cast<sockaddr*>(&address[i]), length);
        getsockname(fd[i], reinterpret_cast<sockaddr*>(&address[i]), &length);
    }
    connect(fd[0], reinterpret_cast<sockaddr*>(&address[1]), sizeof address[1]);
    double best = 0;
    uint32_t sink = 0;
    for (int run = 0; run < 5; run++) {
        const double start = benchvnc::cpu_seconds();
        for (unsigned c = 0; c < CELLS; c++) {
            if (work.pauseUs && c && c % benchvnc::PER_FRAME == 0) usleep(work.pauseUs);
            const benchvnc::Cell* place = nullptr;
            std::unique_ptr<uint8_t[]> made;
            const uint8_t* from = cell.data();
            if (work.frames) {
                const unsigned frame = c / benchvnc::PER_FRAME % unsigned(work.frames->size());
                place = &(*work.frames)[frame][c % benchvnc::PER_FRAME];
                made.reset(new uint8_t[CELL_BYTES]);
                memset(made.get() + 8, int(frame + place->column), CELL_BYTES - 8);
                from = made.get();
            }
            mmsghdr m[PACKETS];
            iovec v[PACKETS];
            size_t offset = 0;
            for (unsigned p = 0; p < PACKETS; p++) {
                const size_t n = std::min<size_t>(PACKET, CELL_BYTES - std::min(CELL_BYTES, offset));
                uint8_t* out = sealed.data() + p * (PACKET + TAG);
                int len = 0;
                sink += crc32c(from + offset, uint32_t(n));
                if (ownCipher) {
                    own.Seal(iv, nullptr, 0, from + offset, n, out, out + n);
                } else {
                    EVP_EncryptInit_ex(seal, nullptr, nullptr, nullptr, iv);
                    EVP_EncryptUpdate(seal, out, &len, from + offset, int(n));
                    EVP_EncryptFinal_ex(seal, out + len, &len);
                    EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_GCM_GET_TAG, TAG, out + n);
                }
                v[p] = {out, n + TAG};
                memset(&m[p], 0, sizeof m[p]);
                m[p].msg_hdr.msg_iov = &v[p];
                m[p].msg_hdr.msg_iovlen = 1;
                offset += n;
            }
            made.reset();
            sendmmsg(fd[0], m, PACKETS, 0);
            const int got = recvmmsg(fd[1], m, PACKETS, MSG_WAITALL, nullptr);
            size_t at = 0;
            for (int p = 0; p < got; p++) {
                const size_t n = m[p].msg_len - TAG;
                int len = 0;
                const uint8_t* in = static_cast<uint8_t*>(v[p].iov_base);
                uint8_t* to = opened.data() + std::min(at, CELL_BYTES - n);
                if (ownCipher) {
                    sink += own.Open(iv, nullptr, 0, in, n, in + n, to);
                } else {
                    EVP_DecryptInit_ex(open, nullptr, nullptr, nullptr, iv);
                    EVP_DecryptUpdate(open, to, &len, in, int(n));
                    EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_GCM_SET_TAG, TAG, const_cast<uint8_t*>(in) + n);
                    EVP_DecryptFinal_ex(open, to + len, &len);
                }
                sink += crc32c(to, uint32_t(n));
                at += n;
            }
            if (place) {
                const size_t line = CELL * 4, stride = size_t(benchvnc::WIDTH) * 4;
                for (int r = 0; r < place->Height(); r++)
                    std::memcpy(picture.data() + (place->row * CELL + r) * stride + size_t(place->column) * line,
                                opened.data() + 8 + r * line, line);
            }
        }
        const double us = (benchvnc::cpu_seconds() - start) * 1e6 / CELLS;
        if (run == 0 || us < best) best = us;
    }
    close(fd[0]);
    close(fd[1]);
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
    return sink == 1 || (!picture.empty() && picture[picture.size() / 2] == 1) ? -1 : best;
}

inline double usrsctp_dtls_grid_round(const std::vector<std::vector<benchvnc::Cell>>& frames, bool batched)
{
    std::unique_ptr<Anchor> anchor(new Anchor(batched));
    return anchor->Run(frames);
}

}  // namespace benchdtls
#endif
