/*
 * Checks the random identifiers and the generators by their properties, since the values cannot be
 * predicted. Samples are collected in sets to find repeats, and ORed and ANDed together to find
 * bits stuck at 0 or 1. Guard bytes after the output show writes past the requested length. The
 * bounds leave room for chance, so that a sound generator practically does not fail.
 */
#include "runtime/identifiers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Uuid, BinaryIsARandomVersion4Uuid)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; i++) {
        uint8 u[16];
        uuid_create(u);
        EXPECT_EQ(u[6] >> 4, 4);            // version 4: random
        EXPECT_EQ(u[8] & 0xc0, 0x80);       // RFC 4122 variant
        // The length is given because a UUID may contain zero bytes, which would end a C string
        // early. insert reports false for a repeat.
        EXPECT_TRUE(seen.insert(std::string(reinterpret_cast<char*>(u), 16)).second);
    }
}

TEST(Uuid, TextIsGrouped8_4_4_4_12)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; i++) {
        // 36 characters, the terminating NUL and one guard byte that must keep its '#'.
        char text[38];
        memset(text, '#', sizeof(text));
        uuid_create_text(text);
        EXPECT_EQ(text[36], 0);
        EXPECT_EQ(text[37], '#');
        for (int k = 0; k < 36; k++) {
            if (k == 8 || k == 13 || k == 18 || k == 23)
                EXPECT_EQ(text[k], '-') << text;
            else
                EXPECT_TRUE(isxdigit(uint8(text[k]))) << text;
        }
        EXPECT_TRUE(seen.insert(text).second);
    }
}

TEST(Random, NumbersAreNonNegativeAndVary)
{
    std::set<int> seen;
    bool highBit = false;
    for (int i = 0; i < 2000; i++) {
        int v = random_number();
        EXPECT_GE(v, 0);
        // This is the highest bit below the sign bit; a generator with a smaller range would not
        // reach it in 2000 draws.
        if (v >= 0x40000000) highBit = true;
        seen.insert(v);
        EXPECT_GE(random_source(), 0);
    }
    EXPECT_TRUE(highBit);
    EXPECT_GT(seen.size(), 1990u);
}

TEST(Random, CharsComeFromTheChosenAlphabetWithoutNul)
{
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int flag : { 0, 1, 7 }) {
        const std::string alphabet = letters + (flag ? "+/" : "!_");
        std::set<char> seen;
        for (int round = 0; round < 400; round++) {
            char out[64];
            memset(out, '#', sizeof(out));
            // Counts run from 0 to 9, so 400 rounds draw 40 * 45 = 1800 characters, and a count of
            // 0 must write nothing.
            uint32 count = uint32(round % 10);
            random_chars(out, count, flag);
            for (uint32 i = 0; i < count; i++) {
                EXPECT_NE(alphabet.find(out[i]), std::string::npos) << out[i];
                seen.insert(out[i]);
            }
            EXPECT_EQ(out[count], '#') << "wrote past count " << count;
        }
        // 1800 draws from 64 characters reach all of them.
        EXPECT_EQ(seen.size(), 64u) << flag;
    }
}

// Every byte position takes the full range, so keys and masks carry eight
// random bits per byte.
TEST(Random, BytesUseEveryBit)
{
    uint8 buffer[4099];
    memset(buffer, 0, sizeof(buffer));
    random_bytes(buffer, sizeof(buffer) - 1);
    // Kept apart for each byte of a 4-byte group: if the top bit of every fourth byte were stuck
    // at 0, that entry would end as 0x7f, while a single OR over all bytes would hide it.
    uint8 orOfPosition[4] = {};
    uint8 andOfAll = 0xff;
    for (size_t i = 0; i + 1 < sizeof(buffer); i++) {
        orOfPosition[i % 4] |= buffer[i];
        andOfAll &= buffer[i];
    }
    for (int k = 0; k < 4; k++) EXPECT_EQ(orOfPosition[k], 0xff) << k;
    EXPECT_EQ(andOfAll, 0);
    EXPECT_EQ(buffer[sizeof(buffer) - 1], 0);

    uint8 a[3] = {}, b[3] = {};
    random_bytes(a, 0);
    EXPECT_EQ(a[0], 0);
    random_bytes(a, 3);
    random_bytes(b, 3);
    EXPECT_NE(memcmp(a, b, 3), 0);
}

// Words come from a per-thread block: every bit is used, blocks do not
// repeat, and a forked child draws other words than its parent goes on with.
TEST(Random, WordsUseEveryBitAndForkedChildrenDrawTheirOwn)
{
    uint32 orOfAll = 0, andOfAll = ~0u;
    std::set<uint32> seen;
    for (int i = 0; i < 1000; i++) {
        uint32 w = random_word();
        orOfAll |= w;
        andOfAll &= w;
        seen.insert(w);
    }
    EXPECT_EQ(orOfAll, ~0u);
    EXPECT_EQ(andOfAll, 0u);
    EXPECT_GT(seen.size(), 990u);

    random_word();  // a block is under way when the process forks
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint32 words[8];
        for (uint32& w : words) w = random_word();
        // _exit leaves without the exit handlers or stdio flush inherited from the test process,
        // so the child adds no test output of its own.
        _exit(write(fds[1], words, sizeof(words)) == sizeof(words) ? 0 : 1);
    }
    // With the parent's write end closed, read returns end of file instead of blocking if the
    // child dies before writing.
    close(fds[1]);
    uint32 theirs[8] = {}, ours[8];
    for (uint32& w : ours) w = random_word();
    EXPECT_EQ(read(fds[0], theirs, sizeof(theirs)), static_cast<ssize_t>(sizeof(theirs)));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_NE(memcmp(theirs, ours, sizeof(ours)), 0);
}

}  // namespace
