// The start address's one-time code: random, good once and for a few
// minutes, only the last one issued; a wrong guess leaves it valid.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "client/start_code.h"

namespace {

constexpr uint64 T0 = 1000000;
constexpr uint64 LIFETIME = StartCode::LIFETIME_MS;

TEST(StartCode, CodesAreLongRandomAndSafeInAnAddress)
{
    StartCode codes;
    std::set<std::string> seen;
    for (int i = 0; i < 200; i++) {
        std::string c = codes.Issue(T0);
        ASSERT_EQ(c.size(), StartCode::LENGTH);
        EXPECT_EQ(c.find_first_not_of("0123456789abcdef"), std::string::npos) << c;
        seen.insert(c);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// Each row: what is redeemed when, after one code was issued at T0; then
// what the right code brings at T0 + 1: still taken, or used already once
// it was taken, or refused once it ran out.
TEST(StartCode, RedeemedOnceWithinItsLifetime)
{
    enum Given { Right, Wrong, Prefix, Longer, Empty };
    struct Case {
        const char* what;
        Given given;
        uint64 at;
        StartCode::Result result;
        StartCode::Result then;
    } cases[] = {
        { "right code at once", Right, T0, StartCode::Result::Taken, StartCode::Result::Used },
        { "right code just before the end", Right, T0 + LIFETIME - 1, StartCode::Result::Taken, StartCode::Result::Used },
        { "right code at the end", Right, T0 + LIFETIME, StartCode::Result::Expired, StartCode::Result::Refused },
        { "right code long after", Right, T0 + 10 * LIFETIME, StartCode::Result::Expired, StartCode::Result::Refused },
        { "wrong code of the same length", Wrong, T0, StartCode::Result::Refused, StartCode::Result::Taken },
        { "the code's first half", Prefix, T0, StartCode::Result::Refused, StartCode::Result::Taken },
        { "the code with more after it", Longer, T0, StartCode::Result::Refused, StartCode::Result::Taken },
        { "nothing", Empty, T0, StartCode::Result::Refused, StartCode::Result::Taken },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartCode codes;
        std::string code = codes.Issue(T0);
        std::string given = code;
        if (c.given == Wrong) given[5] = given[5] == 'a' ? 'b' : 'a';
        if (c.given == Prefix) given = code.substr(0, code.size() / 2);
        if (c.given == Longer) given = code + "0";
        if (c.given == Empty) given.clear();
        EXPECT_EQ(codes.Redeem(given, c.at), c.result);
        EXPECT_EQ(codes.Redeem(code, T0 + 1), c.then);
    }
}

TEST(StartCode, ANewCodeEndsTheOneBefore)
{
    StartCode codes;
    EXPECT_EQ(codes.Redeem("", T0), StartCode::Result::Refused) << "nothing issued yet";
    std::string first = codes.Issue(T0);
    std::string second = codes.Issue(T0 + 10);
    EXPECT_NE(first, second);
    EXPECT_EQ(codes.Redeem(first, T0 + 20), StartCode::Result::Refused);
    // The new code's lifetime counts from its own issue.
    EXPECT_EQ(codes.Redeem(second, T0 + 10 + LIFETIME - 1), StartCode::Result::Taken);
    EXPECT_EQ(codes.Redeem(second, T0 + 10 + LIFETIME - 1), StartCode::Result::Used);
}

// A code brought after it was taken is told apart from a guess: whoever
// brings it second is not the one who has the password. Only the code taken
// last counts, and telling it costs the valid code nothing.
TEST(StartCode, TheCodeTakenLastIsUsedNotAGuess)
{
    StartCode codes;
    std::string first = codes.Issue(T0);
    ASSERT_EQ(codes.Redeem(first, T0 + 1), StartCode::Result::Taken);
    std::string second = codes.Issue(T0 + 2);
    std::string wrong = second;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    std::string expired = codes.Issue(T0 + 3);
    EXPECT_EQ(codes.Redeem(expired, T0 + 3 + LIFETIME), StartCode::Result::Expired);
    std::string third = codes.Issue(T0 + 4);
    struct {
        const char* what;
        std::string given;
        StartCode::Result result;
    } const cases[] = {
        { "the code taken last", first, StartCode::Result::Used },
        { "a code ended by a newer one", second, StartCode::Result::Refused },
        { "a code that ran out untaken", expired, StartCode::Result::Refused },
        { "a guess", wrong, StartCode::Result::Refused },
        { "nothing", "", StartCode::Result::Refused },
        { "the valid code, still good after all of them", third, StartCode::Result::Taken },
        { "the valid code, now taken", third, StartCode::Result::Used },
        { "the code taken before it", first, StartCode::Result::Refused },
    };
    for (const auto& c : cases) EXPECT_EQ(codes.Redeem(c.given, T0 + 5), c.result) << c.what;
}

// The start page file names the sweep of its code by an id derived from the
// code: only that id is answered, the code issued last's, used or not, and
// the file goes on once the browser had time to act on the answer.
TEST(StartCode, OnlyTheLastCodesSweepCounts)
{
    StartCode codes;
    std::string old = codes.Issue(T0);
    std::string code = codes.Issue(T0 + 1);
    const std::string id = StartCode::SweepIdOf(code);
    EXPECT_EQ(id.size(), StartCode::LENGTH);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id.find(code.substr(0, 8)), std::string::npos) << "the id shows nothing of the code";
    EXPECT_NE(id, StartCode::SweepIdOf(old));
    const uint64 settle = StartCode::SWEEP_SETTLE_MS;
    EXPECT_EQ(codes.SweepState(id, T0 + 2), StartCode::Swept::None) << "not answered yet";
    struct {
        const char* what;
        std::string id;
        bool answered;
    } const sweeps[] = {
        { "a code ended by a newer one", StartCode::SweepIdOf(old), false },
        { "the code itself", code, false },
        { "nothing", "", false },
        { "the last code's", id, true },
    };
    for (const auto& s : sweeps) EXPECT_EQ(codes.Sweep(s.id, T0 + 10), s.answered) << s.what;
    EXPECT_EQ(codes.SweepState(StartCode::SweepIdOf(old), T0 + 10 + settle), StartCode::Swept::None);
    EXPECT_EQ(codes.SweepState(id, T0 + 10), StartCode::Swept::Settling);
    EXPECT_EQ(codes.SweepState(id, T0 + 9 + settle), StartCode::Swept::Settling);
    EXPECT_EQ(codes.SweepState(id, T0 + 10 + settle), StartCode::Swept::Done);
    // Answered again later: the first answer's time stands.
    EXPECT_TRUE(codes.Sweep(id, T0 + 5000));
    EXPECT_EQ(codes.SweepState(id, T0 + 10 + settle), StartCode::Swept::Done);
    // The file goes on with a used code too (the page then says it was used).
    ASSERT_EQ(codes.Redeem(code, T0 + 20), StartCode::Result::Taken);
    EXPECT_EQ(codes.SweepState(id, T0 + 20 + settle), StartCode::Swept::Done);
    // A new code's file sweeps again.
    const std::string next = StartCode::SweepIdOf(codes.Issue(T0 + 30));
    EXPECT_EQ(codes.SweepState(id, T0 + 30 + settle), StartCode::Swept::None);
    EXPECT_EQ(codes.SweepState(next, T0 + 30 + settle), StartCode::Swept::None);
}

}  // namespace
