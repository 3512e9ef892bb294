// The fragmented MP4 container with H.264 made by ffmpeg (libx264): the
// joined pieces are read back by ffprobe, decoded by ffmpeg and GStreamer,
// and the boxes are walked here.
#include "media/record/mp4_container.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>

#include "runtime/debug.h"
#include "tests/media/container_test_support.h"

using namespace containertest;

namespace {

// The name serves as file stem, as key into the shared access units and as part of the test's
// name.
struct Stream {
    std::string name;
    unsigned width, height;
    std::string profile;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const Stream& s, std::ostream* os) { *os << s.name; }

// The fragment tests run on the first entry and look up both by name, so renaming or reordering
// them affects those tests too.
const Stream streams[] = {
    { "720p", 1280, 720, "baseline" },
    { "1080p", 1920, 1080, "high" },
};
// Two seconds at 30 frames per second. With a key frame every 30 frames, the recording also holds
// a second one in its middle.
constexpr unsigned FRAMES = 60;

// Encoding is slow, so the streams are made once per suite and shared through static members. When
// a program is missing or an encode fails, the reason is kept in missing and each test skips
// itself.
class MP4ContainerTest : public ::testing::TestWithParam<Stream> {
public:
    // MP4FragmentTest inherits this, so it runs again for that suite, with a new directory. The
    // entries in units are then simply replaced.
    static void SetUpTestSuite()
    {
        dir = new tlstest::TempDir();
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) {
            missing = "ffmpeg or ffprobe is not installed";
            return;
        }
        for (const Stream& s : streams) {
            // The options fix the key frame distance at 30 and turn scene cut detection off, so
            // key frames don't depend on the picture content. With aud=1 each access unit opens
            // with a delimiter.
            std::string file = dir->File(s.name + ".h264");
            // No B-frames: the container writes no composition offsets, as
            // real-time encoders need none.
            if (!Ffmpeg("-f lavfi -i testsrc2=size=" + std::to_string(s.width) + "x" + std::to_string(s.height) +
                            ":rate=30 -frames:v " + std::to_string(FRAMES) + " -c:v libx264 -preset ultrafast -profile:v " +
                            s.profile + " -bf 0 -g 30 -keyint_min 30 -sc_threshold 0 -x264-params aud=1 -f h264 " + file,
                        &missing))
                return;
            (*units)[s.name] = SplitAccessUnits(tlstest::ReadFile(file));
        }
    }
    // Deletes the directory with its files. The access units live in memory and stay.
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    // A skip raised in SetUp keeps the test body from running, so the bodies may rely on the
    // streams being there.
    void SetUp() override
    {
        if (!missing.empty()) GTEST_SKIP() << missing;
    }

    static tlstest::TempDir* dir;
    static std::string missing;
    static std::map<std::string, std::vector<Bytes>>* units;
};

tlstest::TempDir* MP4ContainerTest::dir = nullptr;
std::string MP4ContainerTest::missing;
std::map<std::string, std::vector<Bytes>>* MP4ContainerTest::units = new std::map<std::string, std::vector<Bytes>>();

TEST_P(MP4ContainerTest, FfmpegStreamReadsBackWithItsTimestamps)
{
    const Stream& s = GetParam();
    const std::vector<Bytes>& aus = (*units)[s.name];
    ASSERT_EQ(aus.size(), FRAMES);
    Sink sink;
    MP4Container mp4(&sink, nullptr);
    // A frame's duration is known only when the next one arrives, so the container holds one frame
    // back. After 60 calls 59 pieces are out, and Initialize hands out the last.
    for (unsigned i = 0; i < aus.size(); i++) mp4.PutSample(aus[i].data(), unsigned(aus[i].size()), FrameTime(i));
    mp4.Initialize();
    ASSERT_EQ(sink.pieces.size(), FRAMES);
    EXPECT_EQ(mp4.Dropped(), 0u);

    // The first piece opens the file; every later one is one fragment.
    const Bytes& first = sink.pieces[0];
    ASSERT_GE(first.size(), 24u);
    EXPECT_EQ(Be32(first.data()), 24u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.data()) + 4, 4), "ftyp");
    for (unsigned i = 1; i < sink.pieces.size(); i++) {
        std::vector<Box> boxes;
        ASSERT_TRUE(WalkBoxes(sink.pieces[i].data(), 0, sink.pieces[i].size(), &boxes)) << i;
        ASSERT_EQ(boxes.size(), 2u);
        EXPECT_EQ(boxes[0].type, "moof");
        EXPECT_EQ(boxes[1].type, "mdat");
    }

    std::string joined = sink.Joined();
    const uint8_t* d = reinterpret_cast<const uint8_t*>(joined.data());
    std::vector<Box> top;
    ASSERT_TRUE(WalkBoxes(d, 0, joined.size(), &top));
    // One ftyp and one moov, then a moof and an mdat for each frame: 122 boxes for 60 frames.
    ASSERT_EQ(top.size(), 2 + 2 * FRAMES);

    // Unit type 7 is the sequence parameter set and type 8 the picture parameter set.
    Bytes sps = FindUnit(aus[0], 7), pps = FindUnit(aus[0], 8);
    ASSERT_GT(sps.size(), 4u);
    Box moov = FindBox(d, joined.size(), "moov");
    // All of the moov except the avcC has a fixed size, 583 bytes. The 19 is what the avcC needs
    // besides the two sets: 8 bytes of box header, 6 fixed bytes, a 2-byte length for each set and
    // the PPS count byte.
    EXPECT_EQ(moov.size, 583 + 19 + sps.size() + pps.size());
    Box tkhd = FindBox(d, joined.size(), "moov/trak/tkhd");
    ASSERT_EQ(tkhd.size, 92u);
    // The track header ends with width and height as 16.16 fixed point numbers, hence the shift.
    // They are the last 8 of its 92 bytes.
    EXPECT_EQ(Be32(d + tkhd.offset + 84), s.width << 16);
    EXPECT_EQ(Be32(d + tkhd.offset + 88), s.height << 16);
    Box avc1 = FindBox(d, joined.size(), "moov/trak/mdia/minf/stbl/stsd/avc1");
    // A video sample entry has 86 bytes of header and fixed fields, with its child boxes after
    // them. The size must exceed that for an avcC to fit.
    ASSERT_GT(avc1.size, 86u);
    EXPECT_EQ(Be16(d + avc1.offset + 32), s.width);
    EXPECT_EQ(Be16(d + avc1.offset + 34), s.height);
    Box avcC = FindBox(d, joined.size(), "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
    ASSERT_EQ(avcC.size, 19 + sps.size() + pps.size());
    // Skips the box header. The three profile bytes repeat bytes 1 to 3 of the SPS, whose byte 0
    // is the unit header. The SPS starts at 8, after its length; the PPS starts 3 bytes past the
    // end of the SPS, after a count and a length.
    const uint8_t* c = d + avcC.offset + 8;
    EXPECT_EQ(c[0], 1);
    EXPECT_EQ(c[1], sps[1]) << "profile_idc";
    EXPECT_EQ(c[2], sps[2]) << "constraint flags";
    EXPECT_EQ(c[3], sps[3]) << "level_idc";
    EXPECT_EQ(Bytes(c + 8, c + 8 + sps.size()), sps);
    EXPECT_EQ(Bytes(c + 11 + sps.size(), c + 11 + sps.size() + pps.size()), pps);

    std::string file = dir->File(s.name + ".mp4");
    tlstest::WriteFile(file, joined);
    std::string out;
    ASSERT_EQ(tlstest::RunCommand("ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height "
                                  "-of csv=p=0 " + file, &out), 0) << out;
    EXPECT_EQ(out, "h264," + std::to_string(s.width) + "," + std::to_string(s.height) + "\n");
    ASSERT_EQ(tlstest::RunCommand("ffprobe -v error -select_streams v -show_entries frame=pts -of default=nw=1:nk=1 " + file,
                                  &out), 0) << out;
    std::vector<std::string> pts = Lines(out);
    ASSERT_EQ(pts.size(), FRAMES) << out;
    // ffprobe prints the times in the track's own units, so equality shows that the time scale and
    // the summed durations carry the input timestamps through unchanged. Decode times count from
    // the first frame, so this also needs FrameTime(0) to be 0.
    for (unsigned i = 0; i < FRAMES; i++) EXPECT_EQ(pts[i], std::to_string(FrameTime(i))) << "frame " << i;
    ASSERT_EQ(tlstest::RunCommand("ffmpeg -hide_banner -nostdin -v error -i " + file + " -f null -", &out), 0);
    // At this log level ffmpeg prints nothing but errors, so any output is a decoding complaint.
    EXPECT_EQ(out, "") << "the decoder complained";
}

// Players decode the recording exactly as the stream itself: every frame,
// in GStreamer (with and without its parser) and in ffmpeg.
TEST_P(MP4ContainerTest, PlayersDecodeEveryFrameAsTheStreamItself)
{
    const Stream& s = GetParam();
    if (!HaveGstElements({ "qtdemux", "h264parse", "avdec_h264" }))
        GTEST_SKIP() << "GStreamer's qtdemux, h264parse or avdec_h264 is not installed";
    const std::vector<Bytes>& aus = (*units)[s.name];
    Sink sink;
    MP4Container mp4(&sink, nullptr);
    for (unsigned i = 0; i < aus.size(); i++) mp4.PutSample(aus[i].data(), unsigned(aus[i].size()), FrameTime(i));
    mp4.Initialize();
    std::string file = dir->File(s.name + "-played.mp4"), raw = dir->File("raw.yuv");
    tlstest::WriteFile(file, sink.Joined());

    // The bare H.264 stream, decoded without the container, is the reference for all players.
    Decoded want = FfmpegDecode(dir->File(s.name + ".h264"), raw);
    ASSERT_EQ(want.why, "");
    // 4:2:0 pictures take one and a half bytes per pixel. For 720p that is 1382400 bytes a frame
    // and 82944000 for 60 frames.
    ASSERT_EQ(want.bytes, uint64_t(FRAMES) * s.width * s.height * 3 / 2);
    // The decodes share one raw file. A braced list is evaluated from left to right, so they run
    // one after another, and the comparisons below use the sizes and checksums kept in each
    // result.
    const std::pair<const char*, Decoded> players[] = {
        { "GStreamer", GstDecodeMp4(file, raw) },
        { "ffmpeg", FfmpegDecode(file, raw) },
        { "GStreamer without a parser", GstDecodeMp4(file, raw, false) },
    };
    for (const auto& p : players) {
        EXPECT_EQ(p.second.why, "") << p.first;
        EXPECT_EQ(p.second.bytes / (s.width * s.height * 3 / 2), FRAMES) << p.first << " frames";
        EXPECT_EQ(p.second.md5, want.md5) << p.first << " pictures";
    }
    // Index 1 is the ffmpeg entry of the list above, so the two must be changed together.
    EXPECT_EQ(players[1].second.log, "") << "ffmpeg complained";
}

INSTANTIATE_TEST_SUITE_P(Streams, MP4ContainerTest, ::testing::ValuesIn(streams),
                         [](const ::testing::TestParamInfo<Stream>& p) { return "h264_" + p.param.name; });

TEST_P(MP4ContainerTest, SpsGivesTheCodedPictureSize)
{
    const Stream& s = GetParam();
    Bytes sps = FindUnit((*units)[s.name][0], 7);
    // No samples are put in, so the container can do without a sink.
    MP4Container mp4(nullptr, nullptr);
    ASSERT_TRUE(mp4.DecodeSPS(sps.data(), unsigned(sps.size())));
    EXPECT_EQ(mp4.Width(), s.width);
    // H.264 codes whole macroblocks of 16 lines, and 1080 is no multiple of 16. The SPS describes
    // 1088 lines and crops 8, so the height is right only if the cropping is applied.
    EXPECT_EQ(mp4.Height(), s.height);
    // Cut short: refused, the size stays.
    MP4Container cut(nullptr, nullptr);
    // Six bytes hold the unit header, the three profile bytes and two more, too few to reach the
    // picture size. The parser must stop at the end of its data and leave the initial 320 by 240.
    EXPECT_FALSE(cut.DecodeSPS(sps.data(), 6));
    EXPECT_EQ(cut.Width(), 320u);
    EXPECT_EQ(cut.Height(), 240u);
}

// Small hand-made frames around the SPS and PPS of the 720p stream.
class MP4FragmentTest : public MP4ContainerTest {
protected:
    void SetUp() override
    {
        MP4ContainerTest::SetUp();
        // The skip in the base class returns only from the base SetUp. Without this check the code
        // below could index an empty list of access units.
        if (IsSkipped()) return;
        const Bytes& au = (*units)["720p"][0];
        sps = FindUnit(au, 7);
        pps = FindUnit(au, 8);
    }
    // Puts a start code before the unit: zeros and a final 1, four bytes long or three. Encoders
    // use both, so the tests mix them.
    static Bytes Unit(const Bytes& unit, bool longCode = true)
    {
        // Sized first and filled: GCC misreads an insert after a short
        // initializer list as writing past it.
        size_t code = longCode ? 4 : 3;
        Bytes out(code + unit.size(), 0);
        out[code - 1] = 1;
        std::copy(unit.begin(), unit.end(), out.begin() + long(code));
        return out;
    }
    static Bytes Join(std::initializer_list<Bytes> parts)
    {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    void Put(MP4Container& mp4, const Bytes& frame, uint32_t ts) { mp4.PutSample(frame.data(), unsigned(frame.size()), ts); }

    Bytes sps, pps;
    // first_mb_in_slice 0; slice_type 7 (I) or 5 (P).
    Bytes idr = { 0x65, 0x88, 0x84, 0x00, 0x33, 0xff };
    Bytes pSlice = { 0x41, 0x9a, 0x02, 0x04, 0x5e };
};

TEST_P(MP4FragmentTest, FragmentsCarryLengthPrefixedSlicesDurationsAndFlags)
{
    Sink sink;
    MP4Container mp4(&sink, nullptr);
    Put(mp4, Unit(pSlice), 100);                                       // before any SPS: dropped
    Put(mp4, Unit({ 0x09, 0xf0 }), 200);                               // only a delimiter: empty
    // A complete key frame, with the PPS behind a short start code. It is held back until the
    // frame at 4333 gives it a duration.
    Put(mp4, Join({ Unit({ 0x09, 0xf0 }), Unit(sps), Unit(pps, false), Unit(idr) }), 1000);
    Put(mp4, Unit(pSlice, false), 4333);
    Put(mp4, Unit(pSlice), 9000);
    EXPECT_EQ(mp4.Dropped(), 2u);
    // Of five frames two were dropped and the last is still held, so two pieces are out.
    ASSERT_EQ(sink.pieces.size(), 2u);

    const Bytes& first = sink.pieces[0];
    std::vector<Box> boxes;
    ASSERT_TRUE(WalkBoxes(first.data(), 0, first.size(), &boxes));
    // The opening piece holds ftyp, moov, moof and mdat, in that order.
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_EQ(boxes[2].type, "moof");
    const uint8_t* moof = first.data() + boxes[2].offset;
    const uint8_t* mdat = first.data() + boxes[3].offset;
    // Only the slice goes into the sample, as length and unit.
    EXPECT_EQ(Be32(mdat), 8 + 4 + idr.size());
    EXPECT_EQ(Be32(mdat + 8), idr.size());
    EXPECT_EQ(Bytes(mdat + 12, mdat + 12 + idr.size()), idr);
    // The offsets count from the start of the moof. Its tfhd box begins at 32, with the default
    // duration, size and flags at 48, 52 and 56. The tfdt follows at 60, with the decode time at
    // 72, and the trun at 76. Here the duration is 3333.
    EXPECT_EQ(Be32(moof + 48), 4333u - 1000u) << "duration";
    EXPECT_EQ(Be32(moof + 52), 4 + idr.size()) << "default sample size";
    EXPECT_EQ(Be32(moof + 56), MP4Container::SAMPLE_FLAGS_SYNC);
    EXPECT_EQ(Be32(moof + 72), 0u) << "decode time";
    EXPECT_EQ(Be32(moof), MP4Container::MOOF_SIZE);
    // The trun: data offset, then the one sample's size and flags.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(moof) + 80, 4), "trun");
    // The flags say which fields follow: 0x1 the data offset, 0x200 a size for each sample and
    // 0x400 flags for each sample.
    EXPECT_EQ(Be32(moof + 84), 0x601u) << "trun flags";
    EXPECT_EQ(Be32(moof + 88), 1u) << "sample count";
    // Counted from the start of the moof to the first byte after the mdat header. It is therefore
    // the same in the opening piece, where ftyp and moov stand before the moof.
    EXPECT_EQ(Be32(moof + 92), MP4Container::MOOF_SIZE + 8) << "data offset";
    EXPECT_EQ(Be32(moof + 96), 4 + idr.size()) << "sample size";
    EXPECT_EQ(Be32(moof + 100), MP4Container::SAMPLE_FLAGS_SYNC);
    // The frames dropped before still used their sequence numbers.
    EXPECT_EQ(Be32(moof + 20), 2u);

    const uint8_t* p = sink.pieces[1].data();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p) + 4, 4), "moof");
    // Numbering started at 0 and the dropped frames took 0 and 1, so the kept ones carry 2 and 3.
    EXPECT_EQ(Be32(p + 20), 3u);
    EXPECT_EQ(Be32(p + 48), 9000u - 4333u);
    EXPECT_EQ(Be32(p + 56), MP4Container::SAMPLE_FLAGS_DEPENDENT);
    // The decode time is the sum of the durations before it, counted from the first kept frame:
    // 3333, not the input's 4333.
    EXPECT_EQ(Be32(p + 72), 4333u - 1000u) << "decode time of its own frame";
    EXPECT_EQ(Be32(p + 84), 0x601u) << "trun flags";
    EXPECT_EQ(Be32(p + 100), MP4Container::SAMPLE_FLAGS_DEPENDENT);
}

TEST_P(MP4FragmentTest, InitializeHandsOutTheLastPieceAndStartsANewFile)
{
    Sink sink;
    MP4Container mp4(&sink, nullptr);
    Bytes key = Join({ Unit(sps), Unit(pps), Unit(idr) });
    Put(mp4, key, 0);
    Put(mp4, Unit(pSlice), 3000);
    mp4.Initialize();
    ASSERT_EQ(sink.pieces.size(), 2u);
    // The last frame has no successor to measure against, so it repeats the duration before it.
    EXPECT_EQ(Be32(sink.pieces[1].data() + 48), 3000u) << "the previous gap";
    // The parameter sets are forgotten: a new file needs them again.
    Put(mp4, Unit(pSlice), 5000);
    // This opens the new file. The slice at 5000 was dropped, and the slice at 8000 pushes the key
    // frame out as the third piece.
    Put(mp4, key, 7000);
    Put(mp4, Unit(pSlice), 8000);
    ASSERT_EQ(sink.pieces.size(), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sink.pieces[2].data()) + 4, 4), "ftyp");
    std::vector<Box> boxes;
    ASSERT_TRUE(WalkBoxes(sink.pieces[2].data(), 0, sink.pieces[2].size(), &boxes));
    ASSERT_EQ(boxes.size(), 4u);
    // Time starts over with the file: the decode time is 0 although the key frame was stamped
    // 7000.
    EXPECT_EQ(Be32(sink.pieces[2].data() + boxes[2].offset + 72), 0u);
    EXPECT_EQ(Be32(sink.pieces[2].data() + boxes[2].offset + 48), 1000u);
}

TEST_P(MP4FragmentTest, LaterParameterSetsStayInTheirSamples)
{
    Sink sink;
    MP4Container mp4(&sink, nullptr);
    // An SPS of another picture size, so its bytes differ and can be told apart in the samples.
    Bytes other = FindUnit((*units)["1080p"][0], 7);
    ASSERT_GT(other.size(), 4u);
    ASSERT_NE(other, sps);
    // The sets that open the file go into the avcC, so this first sample holds nothing but the
    // slice.
    Put(mp4, Join({ Unit(sps), Unit(pps), Unit(idr) }), 0);
    // The same sets again: a decoder may have others by now.
    Put(mp4, Join({ Unit(sps), Unit(pps), Unit(idr) }), 3000);
    // Sets without a picture wait for the next one.
    Put(mp4, Join({ Unit({ 0x09, 0xf0 }), Unit(other), Unit(pps) }), 6000);
    Put(mp4, Unit(idr), 9000);
    mp4.Initialize();
    // The frame without a picture counts as dropped, yet its parameter sets must turn up in front
    // of the slice at 9000.
    EXPECT_EQ(mp4.Dropped(), 1u);
    ASSERT_EQ(sink.pieces.size(), 3u);

    // The sample's units, each as its length and the unit.
    auto sample = [](const Bytes& piece) {
        std::vector<Box> boxes;
        EXPECT_TRUE(WalkBoxes(piece.data(), 0, piece.size(), &boxes));
        const Box& mdat = boxes.back();
        std::vector<Bytes> out;
        // Starts behind the mdat header and steps over each 4-byte length and its unit. A length
        // that runs past the box ends the walk, and the shortened list then fails the comparison.
        for (size_t pos = mdat.offset + 8; pos + 4 <= mdat.offset + mdat.size;) {
            size_t n = Be32(piece.data() + pos);
            if (pos + 4 + n > mdat.offset + mdat.size) break;
            out.emplace_back(piece.begin() + long(pos + 4), piece.begin() + long(pos + 4 + n));
            pos += 4 + n;
        }
        return out;
    };
    EXPECT_EQ(sample(sink.pieces[0]), std::vector<Bytes>({ idr }));
    EXPECT_EQ(sample(sink.pieces[1]), std::vector<Bytes>({ sps, pps, idr }));
    EXPECT_EQ(sample(sink.pieces[2]), std::vector<Bytes>({ other, pps, idr }));
    // Three units, each with a 4-byte length in front. Later pieces begin with their moof, so the
    // size stands at byte 52 of the piece itself.
    EXPECT_EQ(Be32(sink.pieces[2].data() + 52), 3 * 4 + other.size() + pps.size() + idr.size()) << "sample size";
}

INSTANTIATE_TEST_SUITE_P(Frames, MP4FragmentTest, ::testing::Values(streams[0]),
                         [](const ::testing::TestParamInfo<Stream>&) { return std::string("h264"); });

// Streams made for one test each: profiles, picture sizes, kinds of frame.
class MP4StreamTest : public ::testing::Test {
protected:
    // These tests share no streams: each has its own directory and encodes what it needs.
    void SetUp() override
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg or ffprobe is not installed";
    }
    // An H.264 stream of libx264 as access units; the file stays in dir.
    std::vector<Bytes> Encode(const std::string& name, const std::string& size, unsigned frames,
                              const std::string& options)
    {
        std::string why;
        if (!Ffmpeg("-f lavfi -i testsrc2=size=" + size + ":rate=30 -frames:v " + std::to_string(frames) +
                        " -c:v libx264 " + options + " -f h264 " + dir.File(name + ".h264"),
                    &why)) {
            // A failed encode marks the test as failed and returns no access units; callers must
            // check the count before they index the result.
            ADD_FAILURE() << why;
            return {};
        }
        return SplitAccessUnits(tlstest::ReadFile(dir.File(name + ".h264")));
    }
    // The recording of frames at 30 per second, written to a file.
    std::string Record(const std::string& name, const std::vector<Bytes>& aus)
    {
        Sink sink;
        MP4Container mp4(&sink, nullptr);
        for (unsigned i = 0; i < aus.size(); i++) mp4.PutSample(aus[i].data(), unsigned(aus[i].size()), FrameTime(i));
        mp4.Initialize();
        // One piece per frame shows that nothing was dropped, which requires the first access unit
        // to bring its parameter sets.
        EXPECT_EQ(sink.pieces.size(), aus.size());
        std::string file = dir.File(name + ".mp4");
        tlstest::WriteFile(file, sink.Joined());
        return file;
    }
    std::string Run(const std::string& command)
    {
        std::string out;
        // A failing command fails the test but doesn't end it; the caller still gets the output.
        EXPECT_EQ(tlstest::RunCommand(command, &out), 0) << command << ": " << out;
        return out;
    }

    tlstest::TempDir dir;
};

// The decoder configuration of a file's first sample entry, whatever the
// entry's name.
Bytes DecoderConfig(const std::string& file)
{
    const uint8_t* d = reinterpret_cast<const uint8_t*>(file.data());
    Box stsd = FindBox(d, file.size(), "moov/trak/mdia/minf/stbl/stsd");
    std::vector<Box> entries, inside;
    // The entries start 16 bytes into the stsd, after the box header, the flags and the entry
    // count. The boxes inside an entry start at 86. A missing or short box gives an empty result
    // instead of a read past the end.
    if (!stsd.size || !WalkBoxes(d, stsd.offset + 16, stsd.offset + stsd.size, &entries) || entries.empty() ||
        entries[0].size < 86 || !WalkBoxes(d, entries[0].offset + 86, entries[0].offset + entries[0].size, &inside))
        return Bytes();
    for (const Box& b : inside)
        if (b.type == "avcC") return Bytes(d + b.offset + 8, d + b.offset + b.size);
    return Bytes();
}

// The avcC is the one ffmpeg writes for the same stream, the chroma format,
// bit depths and extension count of the High profiles included.
TEST_F(MP4StreamTest, DecoderConfigurationIsFfmpegsForEveryProfile)
{
    // Each profile is paired with a pixel format it can carry: 10-bit samples for High 10, 4:2:2
    // for High 4:2:2 and 4:4:4 for High 4:4:4.
    const struct {
        const char* profile;
        const char* pixels;
        uint8_t profileIdc;
    } cases[] = {
        { "baseline", "yuv420p", 66 },   { "main", "yuv420p", 77 },       { "high", "yuv420p", 100 },
        { "high10", "yuv420p10le", 110 }, { "high422", "yuv422p", 122 }, { "high444", "yuv444p", 244 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        std::vector<Bytes> aus = Encode(c.profile, "320x240", 5,
                                        std::string("-preset veryfast -bf 0 -pix_fmt ") + c.pixels + " -profile:v " +
                                            c.profile + " -x264-params aud=1");
        ASSERT_EQ(aus.size(), 5u);
        std::string ours = tlstest::ReadFile(Record(c.profile, aus));
        std::string reference = dir.File(std::string(c.profile) + "-ffmpeg.mp4");
        std::string why;
        // Copying without encoding keeps the stream's parameter sets, so both files describe the
        // same ones.
        ASSERT_TRUE(Ffmpeg("-i " + dir.File(std::string(c.profile) + ".h264") + " -c copy " + reference, &why)) << why;
        Bytes want = DecoderConfig(tlstest::ReadFile(reference));
        // Guards the index below, and keeps two empty results from passing as equal.
        ASSERT_GT(want.size(), 7u);
        // x264 may signal a lower profile than the one asked for when its tools aren't used. This
        // makes sure that the row tests the profile it names.
        EXPECT_EQ(want[1], c.profileIdc);
        EXPECT_EQ(DecoderConfig(ours), want);
    }
}

// Only an IDR picture starts a stream anew: an I picture that is no IDR
// (an open GOP's) is no sync sample. GStreamer's demuxer reads the flags as
// they stand (ffprobe's packet flags come from its own parser).
TEST_F(MP4StreamTest, OnlyIdrPicturesAreSyncSamples)
{
    if (!HaveGstElements({ "qtdemux", "fakesink" })) GTEST_SKIP() << "GStreamer's qtdemux is not installed";
    std::vector<Bytes> aus =
        Encode("open", "320x240", 90, "-preset ultrafast -bf 2 -g 30 -sc_threshold 0 -x264-params aud=1:open-gop=1");
    ASSERT_EQ(aus.size(), 90u);
    std::string file = Record("open", aus);
    std::string want;
    // One letter per access unit: K if it contains a unit of type 5, an IDR slice, otherwise an
    // underscore.
    for (const Bytes& au : aus) want += FindUnit(au, 5).empty() ? "_" : "K";
    // The stream has I pictures beyond its IDR ones, or the test shows nothing.
    std::vector<std::string> types =
        Lines(Run("ffprobe -v error -show_entries frame=pict_type -of csv=p=0 " + dir.File("open.h264")));
    ASSERT_GT(std::count(types.begin(), types.end(), "I"), std::count(want.begin(), want.end(), 'K'));

    std::string got;
    // With silent=false the sink reports each buffer it receives in a "chain" line, and the
    // delta-unit flag marks those that are no sync samples. One letter per line makes the
    // comparison cover both the number and the positions.
    for (const std::string& line :
         Lines(Run("gst-launch-1.0 -v filesrc location=" + file + " ! qtdemux ! fakesink silent=false sync=false")))
        if (line.find("chain") != std::string::npos && line.find("(fakesink0:sink)") != std::string::npos)
            got += line.find("delta-unit") == std::string::npos ? "K" : "_";
    EXPECT_EQ(got, want);
}

// A picture size that changes in the middle of a recording, and changes back:
// the later parameter sets stay in their samples, and players (GStreamer with
// and without its parser, ffmpeg) decode every frame as the stream itself.
TEST_F(MP4StreamTest, PictureSizeChangesDecodeInPlayers)
{
    if (!HaveGstElements({ "qtdemux", "h264parse", "avdec_h264" }))
        GTEST_SKIP() << "GStreamer's qtdemux, h264parse or avdec_h264 is not installed";
    std::vector<Bytes> aus;
    std::string joined;
    // The third part returns to the first size, so going back must work as well as changing away.
    const char* sizes[] = { "320x240", "640x360", "320x240" };
    for (unsigned i = 0; i < 3; i++) {
        std::string name = "part" + std::to_string(i);
        std::vector<Bytes> part = Encode(name, sizes[i], 30, "-preset ultrafast -bf 0 -g 30 -x264-params aud=1");
        ASSERT_EQ(part.size(), 30u);
        aus.insert(aus.end(), part.begin(), part.end());
        // Appending the files gives a valid stream, because each part starts with its own
        // parameter sets and an IDR picture.
        joined += tlstest::ReadFile(dir.File(name + ".h264"));
    }
    std::string stream = dir.File("changing.h264"), raw = dir.File("raw.yuv");
    tlstest::WriteFile(stream, joined);
    std::string file = Record("changing", aus);

    Decoded want = FfmpegDecode(stream, raw);
    ASSERT_EQ(want.why, "");
    // Two parts of 76800 pixels and one of 230400 make 384000. At one and a half bytes per pixel
    // and 30 frames each, that is 17280000 bytes.
    ASSERT_EQ(want.bytes, uint64_t(30) * (2 * 320 * 240 + 640 * 360) * 3 / 2);
    const std::pair<const char*, Decoded> players[] = {
        { "GStreamer", GstDecodeMp4(file, raw) },
        { "ffmpeg", FfmpegDecode(file, raw) },
        { "GStreamer without a parser", GstDecodeMp4(file, raw, false) },
    };
    for (const auto& p : players) {
        EXPECT_EQ(p.second.why, "") << p.first;
        // Whole byte counts are compared here, since frames of different sizes allow no division
        // into a frame count.
        EXPECT_EQ(p.second.bytes, want.bytes) << p.first;
        EXPECT_EQ(p.second.md5, want.md5) << p.first << " pictures";
    }
    EXPECT_EQ(players[1].second.log, "") << "ffmpeg complained";
}

}

// Empty frames are reported to the global debug sink; tests stay quiet.
static const bool quiet = (debug->SetLogging(false), true);
