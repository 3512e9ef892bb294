#include "runtime/identifiers.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include "runtime/debug.h"

namespace {

const char ALPHABET_PLAIN[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!_";
const char ALPHABET_BASE64[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";

// The kernel's CSPRNG; libcrypto's generator (itself seeded from the kernel)
// only where the system call is missing. Without either there is no safe
// value to hand out, so the process stops.
void fill_random(void* out, size_t count)
{
    uint8* p = static_cast<uint8*>(out);
    while (count) {
        ssize_t n = getrandom(p, count, 0);
        if (n > 0) {
            p += n;
            count -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        ASSERT(RAND_bytes(p, int(count)) == 1, "no random source");
        return;
    }
}

}  // namespace

void uuid_create(uint8* out) { uuid_generate(out); }

void uuid_create_text(char* out)
{
    uuid_t u;
    uuid_generate(u);
    uuid_unparse(u, out);
}

int random_source()
{
    uint32 v;
    fill_random(&v, sizeof(v));
    return int(v & 0x7fffffff);
}

int random_number() { return random_source(); }

void random_chars(char* out, uint32 count, int alphabetFlag)
{
    const char* alphabet = alphabetFlag ? ALPHABET_BASE64 : ALPHABET_PLAIN;
    uint32 v = 0;
    for (uint32 i = 0; i < count; i++) {
        // One value serves four characters, six bits each.
        if (i % 4 == 0) v = uint32(random_source());
        out[i] = alphabet[(v >> (24 - 8 * (i % 4))) & 63];
    }
}

void random_bytes(void* out, uint32 count) { fill_random(out, count); }

namespace {

constexpr size_t WORD_BLOCK = 256;

struct WordPool {
    uint8 bytes[WORD_BLOCK];
    size_t at = WORD_BLOCK;
};

thread_local WordPool word_pool;

// Only the forking thread lives on in the child: its block is dropped there.
void drop_word_pool() { word_pool.at = WORD_BLOCK; }

}  // namespace

uint32 random_word()
{
    static const bool atfork = pthread_atfork(nullptr, nullptr, drop_word_pool) == 0;
    ASSERT(atfork, "random_word: pthread_atfork failed");
    WordPool& pool = word_pool;
    if (pool.at + sizeof(uint32) > WORD_BLOCK) {
        // libcrypto's generator is seeded from the kernel and reseeds itself.
        if (RAND_bytes(pool.bytes, int(WORD_BLOCK)) != 1) fill_random(pool.bytes, WORD_BLOCK);
        pool.at = 0;
    }
    uint32 v;
    memcpy(&v, pool.bytes + pool.at, sizeof(v));
    // Used bytes are not left lying about for a later reader of the pool.
    memset(pool.bytes + pool.at, 0, sizeof(v));
    pool.at += sizeof(v);
    return v;
}
