// The containers of recorded video, next to the muxers their users would
// otherwise reach for, doing the same work in the same run: the same 1,000
// frames of H.264 through MP4Container and through libavformat's mp4 muxer
// (a fragment per frame, output to memory), and the same 1,000 VP8 frames
// through WebMContainer and through libwebm's mkvmuxer (a cluster per frame,
// a memory writer). Both sides run in alternating rounds through
// bench_compare.h; the figure is frames per second.
//
// The frames are made once by ffmpeg (libx264, libvpx) in a temporary folder.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "bench/bench_compare.h"
#include "media/record/mp4_container.h"
#include "media/record/webm_container.h"
#include "runtime/debug.h"

// libwebm's muxer: Debian ships the library without the muxer's headers, so
// the few entry points used here are declared as the library exports them
// (the writer's virtual functions in the library's own order).
namespace mkvmuxer {
// The library calls back through these virtual functions by their position in the table, so
// moving, adding or removing one would make it call the wrong function. The bodies of the
// constructor and destructor come from the library at link time.
class IMkvWriter {
public:
    virtual int Write(const void* buffer, unsigned length) = 0;
    virtual long long Position() const = 0;
    virtual int Position(long long position) = 0;
    virtual bool Seekable() const = 0;
    virtual void ElementStartNotify(unsigned long long elementId, long long position) = 0;

protected:
    IMkvWriter();
    virtual ~IMkvWriter();
};
// Only the functions called here are declared and none of the data, so sizeof(Segment) is far too
// small in this program. An object must never be a local variable or come from plain new;
// AnchorWebm builds it in segmentRoom instead.
class Segment {
public:
    Segment();
    ~Segment();
    bool Init(IMkvWriter* writer);
    unsigned long AddVideoTrack(int width, int height, int number);
    bool AddFrame(const unsigned char* data, unsigned long length, unsigned long track, unsigned long timestampNs,
                  bool key);
    bool ForceNewClusterOnNextFrame();
    bool Finalize();
};
}

namespace {

using Bytes = std::vector<uint8_t>;
constexpr unsigned FRAMES = 1000;
constexpr unsigned WIDTH = 640, HEIGHT = 360;

// Time of frame i at 30 frames a second, in units of 1/100000 s: 0, 3333, 6666, 10000. Working
// from the index keeps the rounding from adding up, and the 64-bit product cannot overflow before
// the division.
uint32_t FrameTime(unsigned i) { return uint32_t(uint64_t(i) * 100000 / 30); }

// A file that cannot be opened gives an empty string. The splitters then return no frames and the
// count check in main stops the run.
std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// True only if the shell ran and exited with 0. system() returns -1 when no child could be made,
// and the exit status means something only after WIFEXITED.
bool Run(const std::string& command)
{
    int rc = system(command.c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Splits an Annex-B stream into one piece per frame by looking for access unit delimiters: a start
// code 00 00 01 followed by NAL type 9 in the low five bits. This depends on aud=1 in the ffmpeg
// command, as without delimiters nothing is found. Where the start code has four bytes, its first
// zero stays at the end of the piece before.
std::vector<Bytes> AccessUnits(const std::string& s)
{
    std::vector<size_t> starts;
    const uint8_t* d = reinterpret_cast<const uint8_t*>(s.data());
    for (size_t i = 0; i + 3 < s.size(); i++)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & 0x1f) == 9) starts.push_back(i);
    std::vector<Bytes> out;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        out.emplace_back(d + starts[k], d + end);
    }
    return out;
}

// Walks an IVF file: the file header gives its own length in bytes 6 and 7, then each frame has a
// 12-byte header whose first four bytes are the little-endian frame size. The other eight bytes
// are skipped, as the times come from FrameTime.
std::vector<Bytes> IvfFrames(const std::string& s)
{
    std::vector<Bytes> out;
    const uint8_t* d = reinterpret_cast<const uint8_t*>(s.data());
    if (s.size() < 32) return out;
    size_t pos = d[6] | d[7] << 8;
    while (pos + 12 <= s.size()) {
        // The top byte is widened before the shift; as an int, a value of 128 or more would reach
        // the sign bit.
        size_t n = d[pos] | d[pos + 1] << 8 | d[pos + 2] << 16 | size_t(d[pos + 3]) << 24;
        pos += 12;
        // A frame cut off by the end of the file is dropped, which main then notices as a missing
        // frame.
        if (pos + n > s.size()) break;
        out.emplace_back(d + pos, d + pos + n);
        pos += n;
    }
    return out;
}

// Keeps the pieces in memory, as the anchors' writers do.
struct Counter : UMediaContainer {
    std::vector<uint8_t> out;
    size_t bytes = 0;
    void ContainerSample(const uint8* data, unsigned length) override
    {
        out.insert(out.end(), data, data + length);
        bytes += length;
    }
};

// The sink is declared before the container and so outlives it. Its count is read after
// Initialize, so anything handed over by that last call is included.
size_t OursMp4(const std::vector<Bytes>& frames)
{
    Counter sink;
    MP4Container mp4(&sink, nullptr);
    for (unsigned i = 0; i < frames.size(); i++) mp4.PutSample(frames[i].data(), unsigned(frames[i].size()), FrameTime(i));
    mp4.Initialize();
    return sink.bytes;
}

// The write callback for avio_alloc_context; opaque is the vector given there. Returning the full
// size tells libavformat that everything was taken.
int CountWrite(void* opaque, uint8_t* data, int size)
{
    auto* bytes = static_cast<std::vector<uint8_t>*>(opaque);
    bytes->insert(bytes->end(), data, data + size);
    return size;
}

// libavformat as its users run it for live fragmented MP4: Annex-B in, one
// fragment per frame, an empty moov, fragments based on their moof.
size_t AnchorMp4(const std::vector<Bytes>& frames, const Bytes& sps, const Bytes& pps, std::vector<uint8_t>* out)
{
    AVFormatContext* oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "mp4", nullptr) < 0) return 0;
    AVStream* st = avformat_new_stream(oc, nullptr);
    // This is only a request: avformat_write_header may choose another time base, which is why
    // each packet's time is rescaled to st->time_base below.
    st->time_base = AVRational{ 1, 100000 };
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = AV_CODEC_ID_H264;
    st->codecpar->width = WIDTH;
    st->codecpar->height = HEIGHT;
    // The parameter sets go in with start codes, as SPS and PPS arrive here without them. The
    // muxer builds the sample description from them.
    Bytes extra = { 0, 0, 0, 1 };
    extra.insert(extra.end(), sps.begin(), sps.end());
    extra.insert(extra.end(), { 0, 0, 0, 1 });
    extra.insert(extra.end(), pps.begin(), pps.end());
    // The zeroed padding is required by libavformat's readers of extradata. It must come from the
    // av_malloc family, because avformat_free_context frees it.
    st->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(st->codecpar->extradata, extra.data(), extra.size());
    st->codecpar->extradata_size = int(extra.size());
    const int bufferSize = 65536;
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(bufferSize));
    // There is no seek callback, so the muxer cannot go back and patch what it has written; the
    // fragment flags below make that unnecessary.
    oc->pb = avio_alloc_context(buffer, bufferSize, 1, out, nullptr, CountWrite, nullptr);
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "movflags", "frag_every_frame+empty_moov+default_base_moof", 0);
    size_t bytes = 0;
    if (avformat_write_header(oc, &opts) >= 0) {
        AVPacket* pkt = av_packet_alloc();
        for (unsigned i = 0; i < frames.size(); i++) {
            // The packet only borrows the frame: no buffer reference is set, so av_packet_free
            // leaves the caller's bytes alone.
            pkt->data = const_cast<uint8_t*>(frames[i].data());
            pkt->size = int(frames[i].size());
            pkt->pts = pkt->dts = av_rescale_q(FrameTime(i), AVRational{ 1, 100000 }, st->time_base);
            pkt->stream_index = 0;
            // Matches -g 30 and -sc_threshold 0 in the ffmpeg command, which put key frames at 0,
            // 30, 60 and so on. Change them together.
            pkt->flags = i % 30 == 0 ? AV_PKT_FLAG_KEY : 0;
            av_write_frame(oc, pkt);
        }
        av_packet_free(&pkt);
        av_write_trailer(oc);
        // Bytes may still sit in the 64 KiB buffer, so they are pushed to CountWrite before the
        // size is taken. That size is the whole vector's, so callers must pass an empty one.
        avio_flush(oc->pb);
        bytes = out->size();
    }
    av_dict_free(&opts);
    // Freed through the context, as libavformat may have replaced the buffer allocated above.
    // Neither avio_context_free nor avformat_free_context does this for us.
    av_freep(&oc->pb->buffer);
    avio_context_free(&oc->pb);
    avformat_free_context(oc);
    return bytes;
}

size_t OursWebm(const std::vector<Bytes>& frames)
{
    Counter sink;
    WebMContainer webm(&sink, nullptr, false);
    for (unsigned i = 0; i < frames.size(); i++) webm.PutSample(frames[i].data(), unsigned(frames[i].size()), FrameTime(i));
    webm.Initialize();
    return sink.bytes;
}

class MemoryWriter : public mkvmuxer::IMkvWriter {
public:
    int Write(const void* buffer, unsigned length) override
    {
        const uint8_t* b = static_cast<const uint8_t*>(buffer);
        // A write after a jump back replaces bytes in place, and the vector grows only past its
        // end. With 100 bytes held, 8 bytes at position 40 leave the size at 100, while 8 bytes at
        // 96 make it 104.
        if (position + length > data.size()) data.resize(position + length);
        memcpy(data.data() + position, b, length);
        position += length;
        return 0;
    }
    long long Position() const override { return (long long)position; }
    int Position(long long p) override
    {
        position = size_t(p);
        return 0;
    }
    // Lets the muxer return to sizes and headers it wrote earlier and fill them in.
    bool Seekable() const override { return true; }
    void ElementStartNotify(unsigned long long, long long) override {}
    ~MemoryWriter() override {}

    std::vector<uint8_t> data;
    size_t position = 0;
};

// The segment's size is the library's business: room enough for it.
alignas(64) unsigned char segmentRoom[1 << 20];

size_t AnchorWebm(const std::vector<Bytes>& frames, std::vector<uint8_t>* out)
{
    MemoryWriter writer;
    // Built in the static room, so only one segment may exist at a time and this function must not
    // run in two threads. It is never deleted; the destructor is called by hand below, while the
    // writer is still alive.
    auto* segment = new (segmentRoom) mkvmuxer::Segment();
    size_t bytes = 0;
    if (segment->Init(&writer)) {
        unsigned long track = segment->AddVideoTrack(WIDTH, HEIGHT, 0);
        for (unsigned i = 0; i < frames.size(); i++) {
            const Bytes& f = frames[i];
            segment->ForceNewClusterOnNextFrame();
            // Units of 1/100000 s times 10000 give nanoseconds: frame 1 is 3333, so 33,330,000 ns.
            // In VP8 the lowest bit of the first byte is 0 for a key frame; the frame must not be
            // empty.
            segment->AddFrame(f.data(), f.size(), track, uint64_t(FrameTime(i)) * 10000, !(f[0] & 1));
        }
        segment->Finalize();
        bytes = writer.data.size();
        if (out) *out = writer.data;
    }
    segment->~Segment();
    return bytes;
}

}

int main(int argc, char** argv)
{
    BenchRounds bench("bench_recording", argc, argv);
    debug->SetLogging(false);
    // mkdtemp writes the real name over the X characters, so this has to be a writable array.
    char dirName[] = "/tmp/bench_recording_XXXXXX";
    if (!mkdtemp(dirName)) return 1;
    std::string dir = dirName;
    std::string h264 = dir + "/in.h264", ivf = dir + "/in.ivf";
    std::string size = std::to_string(WIDTH) + "x" + std::to_string(HEIGHT);
    // The splitting and timing rely on these options: aud=1 marks each frame for AccessUnits, and
    // -bf 0 rules out B-frames, so that decoding and presentation times can be equal.
    bool made = Run("ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + size +
                    ":rate=30 -frames:v " + std::to_string(FRAMES) +
                    " -c:v libx264 -preset ultrafast -bf 0 -g 30 -sc_threshold 0 -x264-params aud=1 -f h264 " + h264) &&
                Run("ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + size +
                    ":rate=30 -frames:v " + std::to_string(FRAMES) +
                    " -c:v libvpx -b:v 1M -g 30 -deadline realtime -cpu-used 8 -f ivf " + ivf);
    std::vector<Bytes> avc = made ? AccessUnits(ReadFile(h264)) : std::vector<Bytes>();
    std::vector<Bytes> vp8 = made ? IvfFrames(ReadFile(ivf)) : std::vector<Bytes>();
    // The frames are in memory by now, and removing the folder before the check cleans up after a
    // failure too.
    Run("rm -rf '" + dir + "'");
    if (avc.size() != FRAMES || vp8.size() != FRAMES) {
        std::fprintf(stderr, "bench_recording: ffmpeg (libx264, libvpx) could not make the frames\n");
        return 1;
    }
    // The parameter sets for the anchor's sample description.
    Bytes sps, pps;
    {
        const Bytes& au = avc[0];
        for (size_t i = 0; i + 3 < au.size(); i++) {
            if (!(au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1)) continue;
            size_t end = i + 3;
            // Stops at 00 00 00 as well as 00 00 01, so the extra zero of a four-byte start code
            // is not taken into the unit before it.
            while (end + 2 < au.size() && !(au[end] == 0 && au[end + 1] == 0 && (au[end + 2] == 1 || au[end + 2] == 0)))
                end++;
            Bytes unit(au.begin() + long(i + 3), au.begin() + long(end));
            // Types 7 and 8 are SPS and PPS, for example 0x67 & 0x1f = 7. The first of each is
            // kept, without its start code.
            if ((unit[0] & 0x1f) == 7 && sps.empty()) sps = unit;
            if ((unit[0] & 0x1f) == 8 && pps.empty()) pps = unit;
        }
    }

    // Both anchors must really do the work: their output is checked once.
    std::vector<uint8_t> mp4Out, webmOut;
    size_t mp4Bytes = AnchorMp4(avc, sps, pps, &mp4Out);
    size_t webmBytes = AnchorWebm(vp8, &webmOut);
    size_t clusters = 0, fragments = 0;
    // Counts the ID of a Matroska Cluster element. The same bytes could also turn up inside video
    // data, so the check below asks for at least FRAMES, not exactly that many.
    for (size_t i = 0; i + 4 <= webmOut.size(); i++)
        if (!memcmp(&webmOut[i], "\x1f\x43\xb6\x75", 4)) clusters++;
    for (size_t i = 0; i + 4 <= mp4Out.size(); i++)
        if (!memcmp(&mp4Out[i], "moof", 4)) fragments++;
    std::printf("frames: %u H.264 %s (%zu bytes), %u VP8 (%zu bytes)\n", FRAMES, size.c_str(), [&] {
        size_t n = 0;
        for (auto& f : avc) n += f.size();
        return n;
    }(), FRAMES, [&] {
        size_t n = 0;
        for (auto& f : vp8) n += f.size();
        return n;
    }());
    std::printf("output: MP4Container %zu bytes, libavformat mp4 %zu bytes in %zu fragments; "
                "WebMContainer %zu bytes, libwebm %zu bytes in %zu clusters\n",
                OursMp4(avc), mp4Bytes, fragments, OursWebm(vp8), webmBytes, clusters);
    if (fragments < FRAMES || clusters < FRAMES) {
        std::fprintf(stderr, "bench_recording: an anchor did not write a piece per frame\n");
        return 1;
    }

    // Each side of a round repeats the 1,000 frames often enough to last a while.
    const unsigned REPEAT = 20;
    // The work of one side of a round, 20,000 frames; a side that takes 4 seconds scores 5,000
    // frames per second.
    const double frames = double(FRAMES) * REPEAT;
    if (bench.Wants("MP4Container (H.264)"))
        bench.Compare("MP4Container (H.264)", "frames/s", BENCH_HIGHER_IS_BETTER,
            [&] {
                return frames / BenchSeconds([&] {
                    for (unsigned r = 0; r < REPEAT; r++) OursMp4(avc);
                });
            },
            {{"libavformat mp4, fragment per frame", [&] {
                  return frames / BenchSeconds([&] {
                      for (unsigned r = 0; r < REPEAT; r++) {
                          // A new vector each time, because AnchorMp4 appends to it. The size from
                          // the untimed run above spares it from growing.
                          std::vector<uint8_t> out;
                          out.reserve(mp4Bytes);
                          AnchorMp4(avc, sps, pps, &out);
                      }
                  });
              }, 1.0}});
    if (bench.Wants("WebMContainer (VP8)"))
        bench.Compare("WebMContainer (VP8)", "frames/s", BENCH_HIGHER_IS_BETTER,
            [&] {
                return frames / BenchSeconds([&] {
                    for (unsigned r = 0; r < REPEAT; r++) OursWebm(vp8);
                });
            },
            {{"libwebm mkvmuxer, cluster per frame", [&] {
                  return frames / BenchSeconds([&] {
                      // With no output vector the copy at the end of AnchorWebm is skipped and so
                      // not timed.
                      for (unsigned r = 0; r < REPEAT; r++) AnchorWebm(vp8, nullptr);
                  });
              }, 1.0}});
    return bench.Finish();
}
