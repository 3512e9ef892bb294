// The reader of back-to-back JSON objects on the relay's local socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appservice/api_local_stream.h"

namespace {

// Feeds the pieces one read each; the objects handed on, in order.
std::vector<std::string> Read(const std::vector<std::string>& pieces, bool* ok = nullptr)
{
    static ApiLocalStream stream;
    stream.Reset();
    std::vector<std::string> objects;
    bool fine = true;
    for (const std::string& p : pieces) {
        std::string piece = p.substr(0, stream.FreeSize());
        memcpy(stream.FreeSpace(), piece.data(), piece.size());
        fine = stream.Received(piece.size(), [&](char* text, size_t len) {
            EXPECT_EQ(text[len], 0);
            objects.push_back(std::string(text, len));
        });
        if (!fine) break;
    }
    if (ok) *ok = fine;
    return objects;
}

}  // namespace

TEST(ApiLocalStream, FindsObjectsBackToBack)
{
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> objects;
    } cases[] = {
        { "two in one read", { "{\"a\":1}{\"b\":{\"c\":2}}" }, { "{\"a\":1}", "{\"b\":{\"c\":2}}" } },
        { "one split over reads", { "{\"a\":", "{\"b\":1", "}}" }, { "{\"a\":{\"b\":1}}" } },
        { "braces in strings", { "{\"t\":\"}{\"}" }, { "{\"t\":\"}{\"}" } },
        { "escaped quotes", { "{\"t\":\"a\\\"}\\\\\"}{\"u\":1}" }, { "{\"t\":\"a\\\"}\\\\\"}", "{\"u\":1}" } },
        { "escape split from its quote", { "{\"t\":\"a\\", "\"}\"}" }, { "{\"t\":\"a\\\"}\"}" } },
        { "stray closing brace and bytes between", { "}} x {\"a\":1} \n{\"b\":2}" }, { "{\"a\":1}", "{\"b\":2}" } },
        { "unfinished object waits", { "{\"a\":1}{\"b\":" }, { "{\"a\":1}" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Read(c.pieces), c.objects);
    }
}

TEST(ApiLocalStream, AFullBufferWithoutAnObjectEndsTheConnection)
{
    bool ok = true;
    std::string big = "{\"t\":\"" + std::string(API_LOCAL_STREAM_MAX, 'x');
    EXPECT_TRUE(Read({ big.substr(0, 40000), big.substr(40000) }, &ok).empty());
    EXPECT_FALSE(ok);
    // An object of exactly the buffer's size still fits.
    std::string fits = "{\"t\":\"" + std::string(API_LOCAL_STREAM_MAX - 8, 'y') + "\"}";
    ASSERT_EQ(fits.size(), API_LOCAL_STREAM_MAX);
    EXPECT_EQ(Read({ fits.substr(0, 30000), fits.substr(30000) }, &ok).size(), 1u);
    EXPECT_TRUE(ok);
}

// Long strings are passed over several bytes a step: a quote, an escape or a
// brace must be seen wherever it falls in a step, also where a read ends.
TEST(ApiLocalStream, LongStringsStopAtEveryPlace)
{
    for (size_t at = 0; at < 17; at++) {
        SCOPED_TRACE(at);
        std::string first = "{\"t\":\"" + std::string(at, 'x') + "\\\"}{" + std::string(9, 'y') + "\\\\\"}";
        std::string second = "{\"u\":\"" + std::string(at, 'z') + "\"}";
        std::string both = first + " " + second;
        EXPECT_EQ(Read({ both }), (std::vector<std::string>{ first, second }));
        EXPECT_EQ(Read({ both.substr(0, 6 + at), both.substr(6 + at, 1), both.substr(7 + at) }),
                  (std::vector<std::string>{ first, second }));
    }
}
