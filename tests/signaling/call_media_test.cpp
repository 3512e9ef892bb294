// The peer's media description: what is kept and what is dropped, and the
// coder choice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signaling/call_media.h"
#include "signaling/call_messages.h"

namespace {

// The outcome of one parse as plain values, so a table of cases can be compared field by field.
// The defaults double as the result for text that does not decode.
struct Read {
    std::vector<std::string> audio, video;   // coder names in order
    int candidates = -1;                     // -1: no ICE description
    bool dtmf = false;
};

Read ReadText(const std::string& channels)
{
    // The object is wrapped as "channels" in a root object, because ReadChannels is given the
    // root. A writable, zero-terminated copy is made for json_io, and it must outlive msg.
    std::string text = "{\"channels\":" + channels + "}";
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    json_io msg(buf.data());
    Read r;
    if (!msg.decode()) return r;
    MediaConfig audio, video;
    ChannelsRead info;
    ReadChannels(&msg, msg.get_object(JSON_ID_NONE, nullptr), &audio, &video, &info);
    for (Codec* c = audio.codecs.front(); c; c = c->goNext()) r.audio.push_back(coder_name(c->coder));
    for (Codec* c = video.codecs.front(); c; c = c->goNext()) r.video.push_back(coder_name(c->coder));
    // The count is set just when an ICE description was kept, so 0 would mean a description
    // without candidates and -1 none at all.
    if (audio.ice) r.candidates = (int)audio.ice->candidateCount;
    r.dtmf = info.dtmf;
    return r;
}

std::string Candidates(int n, const std::string& extra = "")
{
    std::string s;
    // The ports count up from 4000: n = 2 gives an entry with "rtp":4000, a comma, and one with
    // "rtp":4001. The array brackets are left to the caller.
    for (int i = 0; i < n; i++) s += std::string(i ? "," : "") + R"({"addr":"192.0.2.1","rtp":)" + std::to_string(4000 + i) + extra + "}";
    return s;
}

TEST(ChannelsTest, BadElementsAreDroppedNeverTheWhole)
{
    // The rows mix bad entries with good ones, so a reader that gave up at the first bad one would
    // fail. Of the five ports 0, 65536, "5", -1 and 65535 just the last keeps its coder. Of the
    // seven bad-candidate entries just the one with port 4001 counts. An overlong ICE text costs
    // the ICE description but not the coder, hence G711A with -1.
    struct Case {
        const char* name;
        std::string channels;
        std::vector<std::string> audio, video;
        int candidates;
    } cases[] = {
        { "unknown coders skipped, letter case ignored",
          R"({"ch":[{"coder":"G711A"},{"coder":"SPEEX"},{"coder":"g722"},{"coder":"dtmf"},{"coder":"vp8"},{"coder":7}]})",
          { "G711A", "G722" }, { "VP8" }, -1 },
        { "ports outside 1 to 65535 or of the wrong type",
          R"({"ch":[{"coder":"G711A","port":0},{"coder":"G722","port":65536},{"coder":"G711u","port":"5"},)"
          R"({"coder":"G729","port":-1},{"coder":"OPUS-WB","port":65535}]})",
          { "OPUS-WB" }, {}, -1 },
        { "candidates past the tenth ignored",
          R"({"ch":[{"coder":"G711A"}],"audio_ice":{"usr":"u","pwd":"p","candidate":[)" + Candidates(12) + "]}}",
          { "G711A" }, {}, 10 },
        { "bad candidates dropped",
          R"({"ch":[{"coder":"G711A"}],"audio_ice":{"usr":"u","candidate":[{"addr":"192.0.2.1","rtp":0},)"
          R"({"addr":"192.0.2.1"},{"rtp":4000},{"addr":5,"rtp":4000},{"addr":"192.0.2.1","rtp":4000,"rtcp":70000},)"
          R"("text",{"addr":"192.0.2.1","rtp":4001}]}})",
          { "G711A" }, {}, 1 },
        { "ICE texts over their bounds drop the ICE description",
          R"({"ch":[{"coder":"G711A"}],"audio_ice":{"usr":")" + std::string(300, 'u') + R"(","candidate":[]}})",
          { "G711A" }, {}, -1 },
        { "fingerprint over its bound",
          R"({"ch":[{"coder":"G711A"}],"audio_ice":{"fingerprint":")" + std::string(200, 'A') + R"("}})",
          { "G711A" }, {}, -1 },
        { "wrong types read as absent", R"({"ch":{"coder":"G711A"},"audio_ice":[1]})", {}, {}, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Read r = ReadText(c.channels);
        EXPECT_EQ(r.audio, c.audio);
        EXPECT_EQ(r.video, c.video);
        EXPECT_EQ(r.candidates, c.candidates);
    }
    // Coder names ignore letter case but the DTMF flag does not, so the two lines differ in
    // nothing but the case of that name.
    EXPECT_TRUE(ReadText(R"({"ch":[{"coder":"DTMF","pt":100}]})").dtmf);
    EXPECT_FALSE(ReadText(R"({"ch":[{"coder":"dtmf","pt":100}]})").dtmf) << "DTMF is matched exactly";
}

TEST(ChannelsTest, DefaultPayloadTypesAndTheCoderChoice)
{
    std::string text = R"({"channels":{"ch":[{"coder":"G729A"},{"coder":"G722","pt":0},{"coder":"OPUS-NB","pt":120},)"
                       R"({"coder":"G711u"}]}})";
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    json_io msg(buf.data());
    ASSERT_TRUE(msg.decode());
    MediaConfig remote, video;
    ChannelsRead info;
    ASSERT_TRUE(ReadChannels(&msg, msg.get_object(JSON_ID_NONE, nullptr), &remote, &video, &info));
    // Payload types in the order of the remote list. G729A and G711u name none and get 18 and 0;
    // G722 with "pt":0 gets 9, so 0 counts as not given; OPUS-NB keeps its 120.
    std::vector<uint32> pts;
    for (Codec* c = remote.codecs.front(); c; c = c->goNext()) pts.push_back(c->pt);
    EXPECT_EQ(pts, (std::vector<uint32>{ 18, 9, 120, 0 }));
    // The remote order decides among the coders both sides have.
    MediaConfig local;
    // The local order differs from the remote one on purpose. OPUS_WB comes first here but the
    // remote lacks it, and of the two shared coders the remote lists G722 before G711U, so G722
    // wins.
    for (uint32 coder : { CODER_OPUS_WB, CODER_G722, CODER_G711U }) {
        Codec* c = new Codec;
        c->coder = coder;
        local.codecs.push_back(c);
    }
    EXPECT_EQ(SelectCoder(&remote, &local), CODER_G722);
    ASSERT_NE(remote.codecs.front(), nullptr);
    // A successful choice also cuts the remote list down to the chosen coder: four entries went in
    // and one is left.
    EXPECT_EQ(remote.codecs.front()->coder, CODER_G722);
    EXPECT_EQ(remote.codecs.front()->goNext(), nullptr);
    MediaConfig none;
    // 0 means no common coder. The remote list still holds the single G722 from the choice before.
    EXPECT_EQ(SelectCoder(&remote, &none), 0u);
    EXPECT_NE(remote.codecs.front(), nullptr) << "no choice leaves the list as it was";
}

TEST(ChannelsTest, CodecAssignmentsListThePayloadTypes)
{
    std::vector<std::pair<uint32, uint32>> rows;
    // Each row is coder, then payload type, and the order is part of the expectation. Payload
    // types are not unique: coders 5 to 8 share 18, and 25 and 26 share 109, so a payload type
    // alone does not identify a coder.
    for (CodecAssignment* r = SignalingCodecAssignments()->front(); r; r = r->goNext()) rows.push_back({ r->coder, r->pt });
    EXPECT_EQ(rows, (std::vector<std::pair<uint32, uint32>>{ { 1, 8 }, { 2, 0 }, { 22, 9 }, { 25, 109 }, { 26, 109 },
                                                              { 5, 18 }, { 6, 18 }, { 7, 18 }, { 8, 18 }, { 129, 107 },
                                                              { 130, 108 }, { 131, 35 }, { 128, 102 } }));
}

}  // namespace
