// The WebM container with VP8 and VP9 made by ffmpeg (libvpx): the joined
// pieces are read back by ffprobe and mkvinfo; hand-made frames show the
// elements of single clusters.
#include "media/record/webm_container.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/media/container_test_support.h"

using namespace containertest;

namespace {

// Feeds encoded frames to WebMContainer::PutSample and examines the pieces that reach a Sink. A
// frame is written once the time of the next one gives its duration, so the last frame stays back
// until Initialize is called. For the ffmpeg streams the pieces are joined into a file for
// external tools; for single frames OnlyCluster and ReadCluster take a piece apart. SetUpTestSuite
// encodes once per codec, and the parameterised tests share those frames through static members.
// Timestamps count 100 ticks to the millisecond.
constexpr uint32_t ID_EBML = 0x1a45dfa3, ID_SEGMENT = 0x18538067, ID_SEEKHEAD = 0x114d9b74, ID_INFO = 0x1549a966,
                   ID_TRACKS = 0x1654ae6b, ID_CLUSTER = 0x1f43b675, ID_TIMESTAMP = 0xe7, ID_BLOCKGROUP = 0xa0,
                   ID_REFERENCE_PRIORITY = 0xfa, ID_REFERENCE_BLOCK = 0xfb, ID_BLOCK_DURATION = 0x9b, ID_BLOCK = 0xa1,
                   ID_TRACK_ENTRY = 0xae, ID_CODEC_ID = 0x86, ID_VIDEO = 0xe0, ID_PIXEL_WIDTH = 0xb0,
                   ID_PIXEL_HEIGHT = 0xba;

struct Codec {
    std::string name;
    bool vp9;
    std::string encoder;
};

void PrintTo(const Codec& c, std::ostream* os) { *os << c.name; }

const Codec codecs[] = {
    { "vp8", false, "libvpx" },
    { "vp9", true, "libvpx-vp9" },
};
constexpr unsigned FRAMES = 60;
constexpr unsigned GAP_AFTER = 39;       // a 300 ms pause between this frame and the next
constexpr uint32_t GAP = 30000;

// Replaces one regular frame step with GAP and moves all later frames along with it. Frame 40
// lands exactly 30000 ticks after frame 39, and frame 41 keeps its normal distance from frame 40.
uint32_t GappedTime(unsigned i)
{
    if (i <= GAP_AFTER) return FrameTime(i);
    return FrameTime(i) - (FrameTime(GAP_AFTER + 1) - FrameTime(GAP_AFTER)) + GAP;
}

// One cluster: its timestamp and block group children.
struct Cluster {
    // Stays false until every structural check has passed; the other fields may be partly filled
    // before that.
    bool ok = false;
    uint64_t timestamp = 0;
    unsigned timestampBytes = 0;
    // These elements hold offsets, not bytes, so their values must be read from the same buffer
    // that was given to ReadCluster.
    std::vector<Element> group;
    Bytes frame;
};

// The offsets in c count from d, so d has to be the start of the whole piece, not of the cluster.
Cluster ReadCluster(const uint8_t* d, const Element& c)
{
    Cluster out;
    std::vector<Element> children;
    if (!WalkElements(d, c.dataOffset, c.dataOffset + size_t(c.size), &children)) return out;
    const Element* t = Child(children, ID_TIMESTAMP);
    const Element* g = Child(children, ID_BLOCKGROUP);
    // Exactly two children means one timestamp and one block group, so a cluster with a second
    // block is refused.
    if (!t || !g || children.size() != 2) return out;
    out.timestamp = UnsignedValue(d, *t);
    out.timestampBytes = unsigned(t->size);
    if (!WalkElements(d, g->dataOffset, g->dataOffset + size_t(g->size), &out.group)) return out;
    const Element* b = Child(out.group, ID_BLOCK);
    // A block starts with its track number, a two-byte relative time and a flags byte. 0x81 is
    // track 1 as an EBML number. The size is checked before that byte is read.
    if (!b || b->size < 4 || d[b->dataOffset] != 0x81) return out;
    out.frame.assign(d + b->dataOffset + 4, d + b->dataOffset + b->size);
    out.ok = true;
    return out;
}

// A piece that is exactly one cluster.
Cluster OnlyCluster(const Bytes& piece)
{
    std::vector<Element> top;
    // The cluster must also end where the piece ends, so bytes left over count as an error.
    if (!WalkElements(piece.data(), 0, piece.size(), &top) || top.size() != 1 || top[0].id != ID_CLUSTER ||
        top[0].dataOffset + top[0].size != piece.size())
        return Cluster();
    return ReadCluster(piece.data(), top[0]);
}

class WebMContainerTest : public ::testing::TestWithParam<Codec> {
public:
    // Runs once before the first test of the suite. A problem is noted in missing instead of
    // failing here, and SetUp turns it into a skip.
    static void SetUpTestSuite()
    {
        dir = new tlstest::TempDir();
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) {
            missing = "ffmpeg or ffprobe is not installed";
            return;
        }
        for (const Codec& c : codecs) {
            std::string file = dir->File(c.name + ".ivf");
            // No lag and no alternate reference frames keep libvpx to one IVF frame per picture,
            // which the tests rely on when they compare the count with FRAMES.
            if (!Ffmpeg("-f lavfi -i testsrc2=size=640x360:rate=30 -frames:v " + std::to_string(FRAMES) + " -c:v " +
                            c.encoder + " -b:v 800k -g 30 -deadline realtime -cpu-used 8 -lag-in-frames 0 "
                            "-auto-alt-ref 0 -f ivf " + file,
                        &missing))
                return;
            (*frames)[c.name] = ReadIvf(tlstest::ReadFile(file));
        }
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running on frames that were not encoded.
        if (!missing.empty()) GTEST_SKIP() << missing;
    }

    static tlstest::TempDir* dir;
    static std::string missing;
    // Encoded frames by codec name, filled by SetUpTestSuite and only read by the tests.
    static std::map<std::string, std::vector<Bytes>>* frames;
};

tlstest::TempDir* WebMContainerTest::dir = nullptr;
std::string WebMContainerTest::missing;
std::map<std::string, std::vector<Bytes>>* WebMContainerTest::frames = new std::map<std::string, std::vector<Bytes>>();

TEST_P(WebMContainerTest, FfmpegStreamReadsBackWithSizeFramesAndDurations)
{
    const Codec& c = GetParam();
    // The lookup would insert an empty vector for an unknown name; the size check that follows
    // catches that.
    const std::vector<Bytes>& in = (*frames)[c.name];
    ASSERT_EQ(in.size(), FRAMES);
    Sink sink;
    WebMContainer webm(&sink, nullptr, c.vp9);
    for (unsigned i = 0; i < in.size(); i++) webm.PutSample(in[i].data(), unsigned(in[i].size()), GappedTime(i));
    // Writes the frame that was still waiting for a successor. Without this call there would be 59
    // pieces.
    webm.Initialize();
    ASSERT_EQ(sink.pieces.size(), FRAMES);
    EXPECT_EQ(webm.Dropped(), 0u);
    EXPECT_EQ(webm.Width(), 0u) << "Initialize forgets the size";
    // Starts at 1 because piece 0 also carries the EBML header and the start of the Segment, which
    // OnlyCluster rejects.
    for (unsigned i = 1; i < FRAMES; i++) {
        Cluster cl = OnlyCluster(sink.pieces[i]);
        ASSERT_TRUE(cl.ok) << "piece " << i;
        EXPECT_EQ(cl.frame, in[i]);
    }

    std::string file = dir->File(c.name + ".webm");
    tlstest::WriteFile(file, sink.Joined());
    std::string out;
    ASSERT_EQ(tlstest::RunCommand("ffprobe -v error -count_frames -select_streams v -show_entries "
                                  "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " + file, &out), 0)
        << out;
    EXPECT_EQ(out, c.name + ",640,360," + std::to_string(FRAMES) + "\n");
    ASSERT_EQ(tlstest::RunCommand("ffprobe -v error -select_streams v -show_entries packet=pts,duration "
                                  "-of csv=p=0 " + file, &out), 0) << out;
    std::vector<std::string> packets = Lines(out);
    ASSERT_EQ(packets.size(), FRAMES) << out;
    // Times in milliseconds; a block lasts until the next one starts (the
    // last one as long as the one before).
    auto ms = [](unsigned i) { return (GappedTime(i) - GappedTime(0)) / 100; };
    for (unsigned i = 0; i < FRAMES; i++) {
        // Both times are cut to milliseconds before they are subtracted. Ticks 6667 and 10000
        // become 66 and 100, a duration of 34, where the plain difference of 3333 ticks would give
        // 33.
        uint32_t duration = i + 1 < FRAMES ? ms(i + 1) - ms(i) : ms(i) - ms(i - 1);
        EXPECT_EQ(packets[i], std::to_string(ms(i)) + "," + std::to_string(duration)) << "packet " << i;
    }
    // The pause belongs to the frame before it: 30000 ticks are 300 ms, whatever the rounding of
    // the start time.
    EXPECT_EQ(packets[GAP_AFTER].substr(packets[GAP_AFTER].find(',') + 1), "300");

    // Stands after the ffprobe checks, so those still run where mkvinfo is absent.
    if (!HaveProgram("mkvinfo")) {
        GTEST_SKIP() << "mkvinfo (mkvtoolnix) is not installed";
    }
    int rc = tlstest::RunCommand("mkvinfo " + file, &out);
    EXPECT_EQ(rc, 0) << out;
    // Leaving out the first letter matches both "Error" and "error".
    EXPECT_EQ(out.find("rror"), std::string::npos) << out;
    EXPECT_NE(out.find(c.vp9 ? "V_VP9" : "V_VP8"), std::string::npos) << out;
}

// A 30 fps recording is a 30 fps file: its frame rate comes from the
// blocks' own times, and a conversion keeps every frame.
TEST_P(WebMContainerTest, FrameRateIsTheStreamsOwn)
{
    const Codec& c = GetParam();
    const std::vector<Bytes>& in = (*frames)[c.name];
    ASSERT_EQ(in.size(), FRAMES);
    Sink sink;
    WebMContainer webm(&sink, nullptr, c.vp9);
    for (unsigned i = 0; i < in.size(); i++) webm.PutSample(in[i].data(), unsigned(in[i].size()), FrameTime(i));
    webm.Initialize();
    std::string file = dir->File(c.name + "-30fps.webm"), converted = dir->File(c.name + "-30fps.mp4");
    tlstest::WriteFile(file, sink.Joined());

    std::string out;
    ASSERT_EQ(tlstest::RunCommand("ffprobe -v error -select_streams v -show_entries stream=r_frame_rate,avg_frame_rate "
                                  "-of csv=p=0 " + file, &out), 0) << out;
    // The first value is the rate ffprobe derives from the timestamps, the second the average over
    // the stream; uneven block times could upset either.
    EXPECT_EQ(out, "30/1,30/1\n");
    std::string why;
    // No output rate is given, so ffmpeg takes it from the input. A wrong rate in the file would
    // make it repeat or drop frames, and the count would no longer be 60.
    ASSERT_TRUE(Ffmpeg("-i " + file + " -c:v libx264 -preset ultrafast " + converted, &why)) << why;
    ASSERT_EQ(tlstest::RunCommand("ffprobe -v error -count_frames -select_streams v -show_entries "
                                  "stream=nb_read_frames -of csv=p=0 " + converted, &out), 0) << out;
    EXPECT_EQ(out, std::to_string(FRAMES) + "\n") << "frames kept by a conversion";
}

// The codec name becomes part of the test name, so it must be unique and consist of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Streams, WebMContainerTest, ::testing::ValuesIn(codecs),
                         [](const ::testing::TestParamInfo<Codec>& p) { return p.param.name; });

// Hand-made frame headers.
Bytes Vp8Key(unsigned width, unsigned height)
{
    // Bit 0 of the first byte is clear, which marks a VP8 key frame. The three-byte tag is
    // followed by the start code 9d 01 2a and two little-endian sizes, so a width of 320 is stored
    // as 40 01.
    return { 0x50, 0x42, 0x00, 0x9d, 0x01, 0x2a, uint8_t(width), uint8_t(width >> 8), uint8_t(height),
             uint8_t(height >> 8), 0x11, 0x22 };
}
// Bit 0 of 0x31 is set, so this is an inter frame and carries no size.
const Bytes vp8Inter = { 0x31, 0x07, 0x00, 0x44, 0x55 };

// Profile 0, a shown key frame: marker, sync code, colour space and range,
// then width - 1 and height - 1 in 16 bits each.
Bytes Vp9Key(unsigned width, unsigned height)
{
    std::vector<bool> bits;
    auto put = [&](uint32_t v, unsigned count) {
        // The highest bit goes first, as VP9 reads its header: put(2, 2) appends 1 and then 0.
        for (unsigned i = count; i > 0; i--) bits.push_back((v >> (i - 1)) & 1);
    };
    put(2, 2);         // frame marker
    put(0, 2);         // profile 0
    put(0, 1);         // show_existing_frame
    put(0, 1);         // key frame
    put(1, 1);         // show_frame
    put(0, 1);         // error_resilient_mode
    put(0x498342, 24); // sync code
    put(1, 3);         // colour space
    put(0, 1);         // colour range
    // Sizes are stored less one, so 640 is written as 639, and a width of 0 cannot be expressed.
    put(width - 1, 16);
    put(height - 1, 16);
    // The fields add up to 68 bits, which round up to 9 bytes with the last four bits zero.
    Bytes out((bits.size() + 7) / 8, 0);
    // The first bit of the list becomes the top bit of the first byte; the first eight bits here
    // give 0x82.
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i]) out[i / 8] |= uint8_t(0x80 >> (i % 8));
    out.push_back(0xaa);
    return out;
}
// Works on its own copy. It shortens when n is below the size; a larger n would pad with zeros.
Bytes Prefix(Bytes b, size_t n)
{
    b.resize(n);
    return b;
}

// 0x86 is 10 00 0 1 1 0 in bits: frame marker, profile 0, no existing frame, an inter frame,
// shown, not error resilient.
const Bytes vp9Inter = { 0x86, 0x00, 0x40, 0x92 };

struct Step {
    Bytes frame;
    uint32_t timestamp;
};

TEST(WebMClusters, KeyFramesReferencesTimestampsAndDurations)
{
    Sink sink;
    WebMContainer webm(&sink, nullptr, false);
    // The recording's time starts at the first accepted frame, so tick 1000 becomes 0 ms and 5000,
    // 301000 and 330000 become 40, 3000 and 3290 ms. The dropped frames do not move that start.
    const Step steps[] = {
        { vp8Inter, 0 },                 // before a key frame: dropped
        { { 0x50, 0x42 }, 10 },          // too short for its tag: dropped
        { { 0x50, 0x42, 0x00, 0x9d }, 20 },  // a key frame cut short: dropped
        { Vp8Key(320, 240 | 0x4000), 1000 },
        { vp8Inter, 5000 },              // 40 ms later
        { vp8Inter, 301000 },            // 3 s after the first, after a 2.96 s pause
        { vp8Inter, 330000 },
    };
    for (const Step& s : steps) webm.PutSample(s.frame.data(), unsigned(s.frame.size()), s.timestamp);
    EXPECT_EQ(webm.Dropped(), 3u);
    // The height was sent with 0x4000 added. VP8 keeps a scaling code in the top two bits, and
    // only the lower 14 bits are the size.
    EXPECT_EQ(webm.Height(), 240u);
    // Four frames were accepted, but the one at 330000 has no successor yet and Initialize is not
    // called here.
    ASSERT_EQ(sink.pieces.size(), 3u);

    // The first piece: EBML header, then the Segment with one cluster.
    const Bytes& first = sink.pieces[0];
    const uint8_t* d = first.data();
    std::vector<Element> top;
    ASSERT_TRUE(WalkElements(d, 0, first.size(), &top));
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].id, ID_EBML);
    EXPECT_EQ(top[1].offset, WebMContainer::EBML_HEADER_SIZE);
    EXPECT_EQ(top[1].id, ID_SEGMENT);
    // The header goes out while the recording is still growing, so the Segment carries the EBML
    // code for an unknown size.
    EXPECT_EQ(top[1].size, UNKNOWN_SIZE);
    std::vector<Element> segment;
    // With no usable size in the Segment, the walk is bounded by the end of the piece.
    ASSERT_TRUE(WalkElements(d, top[1].dataOffset, first.size(), &segment));
    ASSERT_EQ(segment.size(), 4u);
    EXPECT_EQ(segment[0].id, ID_SEEKHEAD);
    EXPECT_EQ(segment[1].id, ID_INFO);
    // Measured from the Segment's data, the origin that Matroska uses for the positions in a
    // SeekHead. The SeekHead thus fills the first 47 bytes, and Info the 58 up to offset 105.
    EXPECT_EQ(segment[1].offset - top[1].dataOffset, 47u);
    EXPECT_EQ(segment[2].id, ID_TRACKS);
    EXPECT_EQ(segment[2].offset - top[1].dataOffset, 105u);
    EXPECT_EQ(segment[3].id, ID_CLUSTER);
    EXPECT_EQ(segment[3].offset, WebMContainer::EBML_HEADER_SIZE + WebMContainer::SEGMENT_START_SIZE);
    std::vector<Element> tracks, entry, video;
    ASSERT_TRUE(WalkElements(d, segment[2].dataOffset, segment[2].dataOffset + size_t(segment[2].size), &tracks));
    ASSERT_TRUE(WalkElements(d, tracks[0].dataOffset, tracks[0].dataOffset + size_t(tracks[0].size), &entry));
    const Element* codec = Child(entry, ID_CODEC_ID);
    ASSERT_TRUE(codec);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + codec->dataOffset), size_t(codec->size)), "V_VP8");
    const Element* v = Child(entry, ID_VIDEO);
    ASSERT_TRUE(v);
    ASSERT_TRUE(WalkElements(d, v->dataOffset, v->dataOffset + size_t(v->size), &video));
    EXPECT_EQ(UnsignedValue(d, *Child(video, ID_PIXEL_WIDTH)), 320u);
    EXPECT_EQ(UnsignedValue(d, *Child(video, ID_PIXEL_HEIGHT)), 240u);

    Cluster key = ReadCluster(d, segment[3]);
    ASSERT_TRUE(key.ok);
    EXPECT_EQ(key.timestamp, 0u);
    EXPECT_EQ(UnsignedValue(d, *Child(key.group, ID_REFERENCE_PRIORITY)), 0u);
    // Within a block group it is the missing reference that marks a key frame.
    EXPECT_FALSE(Child(key.group, ID_REFERENCE_BLOCK));
    EXPECT_EQ(UnsignedValue(d, *Child(key.group, ID_BLOCK_DURATION)), 40u);

    Cluster second = OnlyCluster(sink.pieces[1]);
    ASSERT_TRUE(second.ok);
    const uint8_t* s = sink.pieces[1].data();
    EXPECT_EQ(second.timestamp, 40u);
    EXPECT_EQ(UnsignedValue(s, *Child(second.group, ID_REFERENCE_PRIORITY)), 1u);
    ASSERT_TRUE(Child(second.group, ID_REFERENCE_BLOCK));
    // A reference is relative to the block's own time: the key frame at 0 seen from 40 ms is -40.
    EXPECT_EQ(SignedValue(s, *Child(second.group, ID_REFERENCE_BLOCK)), -40);
    // A pause of more than 255 ms keeps its length.
    EXPECT_EQ(UnsignedValue(s, *Child(second.group, ID_BLOCK_DURATION)), 2960u);

    Cluster third = OnlyCluster(sink.pieces[2]);
    ASSERT_TRUE(third.ok);
    const uint8_t* t = sink.pieces[2].data();
    EXPECT_EQ(third.timestamp, 3000u);
    // 3000 is 0x0bb8 and needs two bytes.
    EXPECT_EQ(third.timestampBytes, 2u);
    // Still points at the key frame at 0 ms; a reference to the previous block at 40 ms would be
    // -2960.
    EXPECT_EQ(SignedValue(t, *Child(third.group, ID_REFERENCE_BLOCK)), -3000);
    // 330000 - 301000 = 29000 ticks, or 290 ms, taken from the frame that is itself not written
    // yet.
    EXPECT_EQ(UnsignedValue(t, *Child(third.group, ID_BLOCK_DURATION)), 290u);
}

// Checks ParseVp9 by itself first, then the container's use of it.
TEST(WebMClusters, Vp9KeyFramesComeFromTheUncompressedHeader)
{
    // key and valid are separate answers: an inter frame is valid without being a key frame, and
    // its size stays 0. The six-byte prefix ends inside the width field, after an intact sync
    // code, so neither holds.
    struct Case {
        Bytes frame;
        bool key, valid;
        unsigned width, height;
    } cases[] = {
        { Vp9Key(640, 360), true, true, 640, 360 },
        { Vp9Key(1, 1), true, true, 1, 1 },
        { vp9Inter, false, true, 0, 0 },
        { Vp8Key(640, 360), false, false, 0, 0 },   // no VP9 frame marker
        { Prefix(Vp9Key(640, 360), 6), false, false, 0, 0 },
        { {}, false, false, 0, 0 },
    };
    for (const Case& c : cases) {
        // For the empty frame the pointer may be null, so the length has to be looked at before
        // any byte is read.
        WebMContainer::KeyFrameInfo info = WebMContainer::ParseVp9(c.frame.data(), unsigned(c.frame.size()));
        EXPECT_EQ(info.key, c.key) << c.frame.size();
        EXPECT_EQ(info.valid, c.valid) << c.frame.size();
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
    }

    Sink sink;
    WebMContainer webm(&sink, nullptr, true);
    // Its header is well formed and only the width is too large, so the refusal depends on the
    // size limit. The next key frame then starts the recording as if this one had not been sent.
    Bytes huge = Vp9Key(20000, 360);
    webm.PutSample(huge.data(), unsigned(huge.size()), 0);  // wider than allowed: dropped
    Bytes key = Vp9Key(640, 360);
    webm.PutSample(key.data(), unsigned(key.size()), 1000);
    webm.PutSample(vp9Inter.data(), unsigned(vp9Inter.size()), 4333);
    // Needed for the second piece, because no frame follows the inter frame.
    webm.Initialize();
    EXPECT_EQ(webm.Dropped(), 1u);
    ASSERT_EQ(sink.pieces.size(), 2u);
    std::string first(sink.pieces[0].begin(), sink.pieces[0].end());
    EXPECT_NE(first.find("V_VP9"), std::string::npos);
    Cluster inter = OnlyCluster(sink.pieces[1]);
    ASSERT_TRUE(inter.ok);
    EXPECT_EQ(inter.frame, vp9Inter);
    // With no next frame the last duration is repeated: 4333 - 1000 = 3333 ticks, cut to 33 ms.
    EXPECT_EQ(UnsignedValue(sink.pieces[1].data(), *Child(inter.group, ID_BLOCK_DURATION)), 33u) << "previous gap";
}

}
