// SHA-1, SHA-256 and SHA-512 compression (FIPS 180-4): big-endian words. The
// SHA-1 and SHA-256 functions have a second form built on the processor's SHA
// instructions, compiled for that target only and chosen at run time.
#include "runtime/crypto_cpu.h"
#include "runtime/hash_blocks.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Guards both the instruction-based functions and the run-time choice between the forms; on other
// processors only the portable ones are built.
#define ORDALIS_HAVE_SHA_NI 1
#endif

namespace {

// As with the other two rotations, n must not be 0 or the full width, where one of the shifts
// would be undefined. The callers pass constants within that range.
inline uint32 rotl32(uint32 x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32 rotr32(uint32 x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint64 rotr64(uint64 x, int n) { return (x >> n) | (x << (64 - n)); }

// Reads byte by byte, so neither host byte order nor alignment matters: 01 02 03 04 becomes
// 0x01020304. The cast comes before the shift because a byte of 0x80 or more, shifted by 24 as an
// int, would run into the sign bit.
inline uint32 load_be32(const uint8* p)
{
    return uint32(p[0]) << 24 | uint32(p[1]) << 16 | uint32(p[2]) << 8 | uint32(p[3]);
}

// The first four bytes form the high half.
inline uint64 load_be64(const uint8* p) { return uint64(load_be32(p)) << 32 | load_be32(p + 4); }

// One constant per round, in round order. sha256_shani loads them four at a time from K256 + 4 *
// G, so the order and the 32-bit element type matter to both forms.
const uint32 K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// One constant per round of sha512_blocks. The first 64 have the K256 entry of the same index as
// their high half: 0x428a2f98d728ae22 begins with 0x428a2f98.
const uint64 K512[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

// Runs the 80 rounds on a ring of 16 message words instead of a full table of 80. Takes whole
// 64-byte blocks, already padded, and updates state in place, so calls can follow one another on
// one message.
void sha1_portable(uint32 state[5], const uint8* data, size_t blocks)
{
    for (; blocks; blocks--, data += 64) {
        uint32 w[16];
        for (int i = 0; i < 16; i++) w[i] = load_be32(data + 4 * i);
        uint32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        for (int i = 0; i < 80; i++) {
            uint32 wi;
            if (i < 16) {
                wi = w[i];
            } else {
                // Modulo 16, the offsets 13, 8, 2 and 0 mean 3, 8, 14 and 16 words back. Round 16
                // combines w[13], w[8], w[2] and w[0], then overwrites w[0], which no later round
                // needs in its old form: round 17 reaches back only to w[1].
                wi = rotl32(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
                w[i & 15] = wi;
            }
            uint32 f, k;
            if (i < 20) {
                // Chooses the bit of c where b is 1, else that of d.
                f = d ^ (b & (c ^ d));
                k = 0x5a827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;
            } else if (i < 60) {
                // Majority of b, c and d.
                f = (b & c) | (d & (b | c));
                k = 0x8f1bbcdc;
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }
            // Computed before the moves below, as it needs all five old values. The moves then run
            // from e up to a, so that each variable is read before it is overwritten.
            uint32 t = rotl32(a, 5) + f + e + k + wi;
            e = d;
            d = c;
            c = rotl32(b, 30);
            b = a;
            a = t;
        }
        // Adding the state from before the block ties the blocks together; the sums wrap modulo
        // 2^32.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

// Expands each block to 64 words first, then runs one round per word. Same contract as
// sha1_portable, with eight state words.
void sha256_portable(uint32 state[8], const uint8* data, size_t blocks)
{
    for (; blocks; blocks--, data += 64) {
        uint32 w[64];
        for (int i = 0; i < 16; i++) w[i] = load_be32(data + 4 * i);
        // Each word is built from those 16, 15, 7 and 2 places back: w[16] from w[0], w[1], w[9]
        // and w[14]. The loop must go upwards, since from w[18] on it reads words it has made
        // itself.
        for (int i = 16; i < 64; i++) {
            uint32 s0 = rotr32(w[i - 15], 7) ^ rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32 s1 = rotr32(w[i - 2], 17) ^ rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32 a = state[0], b = state[1], c = state[2], d = state[3];
        uint32 e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; i++) {
            // g ^ (e & (f ^ g)) takes f where e is 1, else g. The addition of K256[i] and w[i] is
            // the only place where the round number enters.
            uint32 t1 = h + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + (g ^ (e & (f ^ g))) + K256[i] + w[i];
            // The last term is the majority of a, b and c, written with one operation less than
            // the three-pair form.
            uint32 t2 = (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) | (c & (a | b)));
            h = g;
            g = f;
            f = e;
            // Must come before d = c, because the new e needs the old d.
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#ifdef ORDALIS_HAVE_SHA_NI

// Four rounds of SHA-1 with the message group W[G % 4]; computes group G + 4
// into the slot just used. E holds the fifth word for this group.
#define SHA1_GROUP(G)                                                                   \
    do {                                                                                \
        __m128i e = (G) == 0 ? _mm_add_epi32(e0, w[0]) : _mm_sha1nexte_epu32(prev, w[(G) % 4]); \
        prev = abcd;                                                                    \
        abcd = _mm_sha1rnds4_epu32(abcd, e, (G) / 5);                                   \
        if ((G) + 4 < 20)                                                               \
            w[(G) % 4] = _mm_sha1msg2_epu32(                                            \
                _mm_xor_si128(_mm_sha1msg1_epu32(w[(G) % 4], w[((G) + 1) % 4]), w[((G) + 2) % 4]), \
                w[((G) + 3) % 4]);                                                      \
    } while (0)

// The target attribute lets this one function use the SHA instructions while the rest of the file
// is built for the plain processor. Call it only when crypto_cpu_sha() says yes, as sha1_blocks
// does: elsewhere the instructions fault. Input, output and block rules are those of
// sha1_portable.
__attribute__((target("sha,sse4.1"))) void sha1_shani(uint32 state[5], const uint8* data, size_t blocks)
{
    // Reverses all 16 bytes, which both turns the big-endian words round and puts the first word
    // into the highest lane, where the SHA-1 instructions look for the earliest round.
    const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // 0x1b reverses the four lanes, so that a stands in the highest one.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1b);
    // e goes in the highest lane with zeros below it: added to w[0] in group 0, it changes the
    // first word only.
    __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);

    for (; blocks; blocks--, data += 64) {
        const __m128i abcdSave = abcd;
        const __m128i e0Save = e0;
        __m128i w[4];
        for (int i = 0; i < 4; i++)
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), reverse);
        __m128i prev = abcd;
        // Written out instead of looped because the round selector, G / 5, has to be a
        // compile-time constant. It changes every five groups, that is every 20 rounds, just where
        // sha1_portable changes f and k. The last group that computes message words is 15, which
        // makes those of group 19.
        SHA1_GROUP(0); SHA1_GROUP(1); SHA1_GROUP(2); SHA1_GROUP(3); SHA1_GROUP(4);
        SHA1_GROUP(5); SHA1_GROUP(6); SHA1_GROUP(7); SHA1_GROUP(8); SHA1_GROUP(9);
        SHA1_GROUP(10); SHA1_GROUP(11); SHA1_GROUP(12); SHA1_GROUP(13); SHA1_GROUP(14);
        SHA1_GROUP(15); SHA1_GROUP(16); SHA1_GROUP(17); SHA1_GROUP(18); SHA1_GROUP(19);
        // prev is the state before the last four rounds. Its a, rotated left by 30, is the e after
        // them, so no e is carried through the groups; the instruction does that rotation and adds
        // the saved e in one go. The lower lanes come from e0Save and stay zero for the next
        // block.
        e0 = _mm_sha1nexte_epu32(prev, e0Save);
        abcd = _mm_add_epi32(abcd, abcdSave);
    }

    // The same lane reversal as on loading brings a back to state[0]; e is taken from the highest
    // lane.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1b));
    state[4] = uint32(_mm_extract_epi32(e0, 3));
}

// Four rounds of SHA-256 with message group W[G % 4] and, for the groups
// that need one, the message group G + 4 computed into the slot just used.
#define SHA256_GROUP(G)                                                                       \
    do {                                                                                      \
        __m128i m = _mm_add_epi32(w[(G) % 4],                                                 \
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(K256 + 4 * (G)))); \
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, m);                                          \
        abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(m, 0x0e));                 \
        if ((G) + 4 < 16)                                                                     \
            w[(G) % 4] = _mm_sha256msg2_epu32(                                                \
                _mm_add_epi32(_mm_sha256msg1_epu32(w[(G) % 4], w[((G) + 1) % 4]),             \
                              _mm_alignr_epi8(w[((G) + 3) % 4], w[((G) + 2) % 4], 4)),        \
                w[((G) + 3) % 4]);                                                            \
    } while (0)

// Same precondition as sha1_shani: the processor must have the SHA instructions. The result equals
// that of sha256_portable.
__attribute__((target("sha,sse4.1"))) void sha256_shani(uint32 state[8], const uint8* data, size_t blocks)
{
    // Reverses the bytes within each word but leaves the words in order, unlike the mask in
    // sha1_shani: lane 0 holds the first word and so lines up with the first of the four constants
    // loaded from K256.
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // The instructions want the state as ABEF and CDGH.
    __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xb1);
    // From the lowest lane up, t is now b, a, d, c and this gives h, g, f, e.
    __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1b);
    // Joins the upper half of cdgh to the lower half of t: f, e, b, a from the lowest lane up.
    __m128i abef = _mm_alignr_epi8(t, cdgh, 8);
    // Takes the upper half from t: h, g, d, c. This has to follow the line above, which still
    // needs f and e from the old cdgh.
    cdgh = _mm_blend_epi16(cdgh, t, 0xf0);

    for (; blocks; blocks--, data += 64) {
        const __m128i abefSave = abef;
        const __m128i cdghSave = cdgh;
        __m128i w[4];
        for (int i = 0; i < 4; i++)
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), swap);
        // Each instruction does two rounds with the two low lanes of m, hence the shuffle by 0x0e
        // that brings the upper two down. The first result is written over cdgh and the second
        // over abef; after this pair the names fit their contents again. Groups 0 to 11 also
        // compute message words, those of group 11 being for group 15.
        SHA256_GROUP(0); SHA256_GROUP(1); SHA256_GROUP(2); SHA256_GROUP(3);
        SHA256_GROUP(4); SHA256_GROUP(5); SHA256_GROUP(6); SHA256_GROUP(7);
        SHA256_GROUP(8); SHA256_GROUP(9); SHA256_GROUP(10); SHA256_GROUP(11);
        SHA256_GROUP(12); SHA256_GROUP(13); SHA256_GROUP(14); SHA256_GROUP(15);
        abef = _mm_add_epi32(abef, abefSave);
        cdgh = _mm_add_epi32(cdgh, cdghSave);
    }

    // Undoes the arrangement made on loading: t becomes a, b, e, f and cdgh becomes g, h, c, d,
    // from the lowest lane up.
    t = _mm_shuffle_epi32(abef, 0x1b);
    cdgh = _mm_shuffle_epi32(cdgh, 0xb1);
    // The low half of t with the high half of cdgh gives a, b, c, d; the next line joins the
    // remaining halves to e, f, g, h.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(t, cdgh, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(cdgh, t, 8));
}

#endif  // ORDALIS_HAVE_SHA_NI

}  // namespace

// The processor is asked on each call. Both forms keep state in the same layout between calls, so
// either can continue what the other began.
void sha1_blocks(uint32 state[5], const uint8* data, size_t blocks)
{
#ifdef ORDALIS_HAVE_SHA_NI
    if (crypto_cpu_sha()) return sha1_shani(state, data, blocks);
#endif
    sha1_portable(state, data, blocks);
}

// Chooses like sha1_blocks. sha512_blocks has no such choice and runs the same code on every
// processor.
void sha256_blocks(uint32 state[8], const uint8* data, size_t blocks)
{
#ifdef ORDALIS_HAVE_SHA_NI
    if (crypto_cpu_sha()) return sha256_shani(state, data, blocks);
#endif
    sha256_portable(state, data, blocks);
}

// One round: the new a lands in h and the new e in d.
#define SHA512_ROUND(a, b, c, d, e, f, g, h, i)                                                          \
    do {                                                                                               \
        const uint64 t1 =                                                                              \
            h + (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41)) + (g ^ (e & (f ^ g))) + K512[i] + w[i]; \
        const uint64 t2 = (rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39)) + ((a & b) | (c & (a | b))); \
        d += t1;                                                                                       \
        h = t1 + t2;                                                                                   \
    } while (0)

// Works like sha256_portable on 64-bit words: blocks are 128 bytes here, not 64, the schedule has
// 80 words, and there is one round for each. data must hold blocks * 128 bytes, already padded.
void sha512_blocks(uint64 state[8], const uint8* data, size_t blocks)
{
    for (; blocks; blocks--, data += 128) {
        uint64 w[80];
        for (int i = 0; i < 16; i++) w[i] = load_be64(data + 8 * i);
        // The same distances back as in SHA-256 (16, 15, 7 and 2), with other rotations and
        // shifts.
        for (int i = 16; i < 80; i++) {
            uint64 s0 = rotr64(w[i - 15], 1) ^ rotr64(w[i - 15], 8) ^ (w[i - 15] >> 7);
            uint64 s1 = rotr64(w[i - 2], 19) ^ rotr64(w[i - 2], 61) ^ (w[i - 2] >> 6);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint64 a = state[0], b = state[1], c = state[2], d = state[3];
        uint64 e = state[4], f = state[5], g = state[6], h = state[7];
        // Eight rounds per pass, the roles of the variables rotated instead
        // of the values moved: no register shuffling between rounds.
        for (int i = 0; i < 80; i += 8) {
            // The macro takes w and K512 from the surrounding scope. After this line h holds the
            // new a and d the new e, so the next line passes h in the place of a. Each line shifts
            // the names by one more, and after eight they are back home.
            SHA512_ROUND(a, b, c, d, e, f, g, h, i);
            SHA512_ROUND(h, a, b, c, d, e, f, g, i + 1);
            SHA512_ROUND(g, h, a, b, c, d, e, f, i + 2);
            SHA512_ROUND(f, g, h, a, b, c, d, e, i + 3);
            SHA512_ROUND(e, f, g, h, a, b, c, d, i + 4);
            SHA512_ROUND(d, e, f, g, h, a, b, c, i + 5);
            SHA512_ROUND(c, d, e, f, g, h, a, b, i + 6);
            SHA512_ROUND(b, c, d, e, f, g, h, a, i + 7);
        }
        // The plain pairing of state[0] with a and so on holds because 80 rounds are ten full
        // passes of eight. The sums wrap modulo 2^64.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}
