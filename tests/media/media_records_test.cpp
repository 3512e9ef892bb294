/*
 * Pins down the media records and the lookup helpers around them. One test builds a nested
 * configuration by hand and releases it with a single delete, so ownership runs from the
 * configuration down to its strings. The others fix the exact values and failure results of the
 * table lookups, and the alphabet used for random ICE text.
 */
#include "media/media.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

// Deleting a description frees its ICE record, candidates, codecs and texts
// (the sanitizer build reports anything left behind).
TEST(MediaRecords, ConfigOwnsItsParts)
{
    MediaConfig* c = new MediaConfig;
    EXPECT_EQ(c->dtmfPt, 0);
    EXPECT_EQ(c->dtmfRecvPt, 101);
    // Texts are heap copies because the owning record frees them; a string literal here would
    // break the delete below.
    c->addr = media_strdup("192.0.2.1");
    c->mcAddr = media_strdup("239.1.1.1");
    // A multicast address alone does not count: the result turns true only once mcPort is set as
    // well.
    EXPECT_FALSE(c->IsMulticast());
    c->mcPort = 5004;
    EXPECT_TRUE(c->IsMulticast());
    c->ice = new MediaIceConfig;
    c->ice->usr = media_strdup("abcd");
    c->ice->fingerprint = media_strdup("AB01");
    for (int i = 0; i < 3; i++) {
        IceCandidate* cand = new IceCandidate;
        cand->addr = media_strdup("192.0.2.9");
        cand->foundation = media_strdup("0");
        c->ice->candidates.push_back(cand);
        Codec* codec = new Codec;
        codec->coder = CODER_G722;
        codec->addr = media_strdup("192.0.2.1");
        c->codecs.push_back(codec);
    }
    delete c;

    ChannelMediaError* e = new ChannelMediaError(MEDIA_ERROR_NO_CODEC, MEDIA_TEXT_NO_CODEC, media_type_src(1));
    EXPECT_STREQ(e->errorText, "No Media Codec found");
    EXPECT_STREQ(e->src, "Video");
    delete e;
}

TEST(MediaRecords, ValueTables)
{
    EXPECT_EQ(dtmf_event_from_char('a'), 12);
    EXPECT_EQ(dtmf_event_from_char('A'), 12);
    EXPECT_EQ(dtmf_event_from_char('!'), 16);
    EXPECT_EQ(dtmf_event_from_char('#'), 11);
    // Failure is -1 because 0 is a real event, the digit 0.
    EXPECT_EQ(dtmf_event_from_char('x'), -1);
    EXPECT_EQ(dtmf_event_from_char('\0'), -1);
    EXPECT_EQ(dtmf_char_from_event(16), '!');
    EXPECT_EQ(dtmf_char_from_event(17), 0);

    EXPECT_STREQ(media_type_name(0), "AUDIO");
    EXPECT_STREQ(media_type_name(2), "");
    EXPECT_STREQ(media_type_name(3), "APPSHARING");
    EXPECT_STREQ(media_type_name(4), "");
    EXPECT_STREQ(media_type_src(0), "Audio");
    // Type 3 is named APPSHARING above, yet its error source is "Video".
    EXPECT_STREQ(media_type_src(3), "Video");

    EXPECT_STREQ(coder_name(CODER_G711U), "G711u");
    EXPECT_STREQ(coder_name(CODER_JRFB), "JRFB");
    EXPECT_STREQ(coder_name(193), "JRFB2");
    EXPECT_STREQ(coder_name(194), "VIDEO_CODER");
    EXPECT_STREQ(coder_name(195), "");
    EXPECT_EQ(coder_from_name("OPUS-WB"), 26u);
    EXPECT_EQ(coder_from_name("opus-wb"), 0u);

    // Starts at 99 so that the 6 below proves the lookup wrote it.
    uint32 t = 99;
    EXPECT_TRUE(candidate_type_from_name("HOST-TCP-SO", &t));
    EXPECT_EQ(t, 6u);
    EXPECT_STREQ(candidate_type_name(CANDIDATE_RELAY), "RELAY");
    EXPECT_FALSE(candidate_type_from_name("relay", &t));

    EXPECT_EQ(setup_role_from_name("actpass"), SETUP_ROLE_ACTPASS);
    EXPECT_EQ(setup_role_from_name("bogus"), SETUP_ROLE_NONE);
    // No role gives null, not the empty string the name tables above return.
    EXPECT_EQ(setup_role_name(SETUP_ROLE_NONE), nullptr);

    EXPECT_EQ(connect_result_text(0), nullptr);
    EXPECT_STREQ(connect_result_text(CONNECT_NOT_REACHABLE), "NotReachable");
    EXPECT_EQ(connect_result_text(9), nullptr);
}

// Credentials use exactly the 62 ICE characters, through 64 entries.
TEST(MediaRecords, IceCharacters)
{
    EXPECT_EQ(strlen(ICE_CHARS), 64u);
    char buf[4000];
    ice_random_chars(buf, sizeof buf);
    // Takes in the last byte too: a terminating zero would be a 63rd value and fail the test.
    std::set<char> seen(buf, buf + sizeof buf);
    EXPECT_EQ(seen.size(), 62u);
    for (char c : seen) EXPECT_TRUE(isalnum((unsigned char)c)) << c;
}

}
