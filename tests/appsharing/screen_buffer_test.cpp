// The screen buffer's rules for which cell image it keeps, told through a
// sink that writes down every call, and its bounds on outside input.
#include "appsharing/screen_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/debug.h"

namespace {

struct RecordingSink : IScreenSink {
    std::vector<std::string> calls;
    void ImageUpdateAdded(uint8 c, uint8 r, uint8 v) override { Add("I", c, r, v); }
    void LowQualityImageAdded() override { calls.push_back("L"); }
    void KeyedImageUpdateAdded(uint8 c, uint8 r, uint8 u) override { Add("K", c, r, u); }
    void UpdateAppResolution(uint32 w, uint32 h) override { Add("R", int(w), int(h), -1); }
    void Recv(const uint8*, unsigned) override {}
    void SctpRecvAck(uint32) override {}
    void Stop() override {}
    void Add(const char* what, int a, int b, int c)
    {
        std::string s = std::string(what) + " " + std::to_string(a) + " " + std::to_string(b);
        if (c >= 0) s += " " + std::to_string(c);
        calls.push_back(s);
    }
    std::vector<std::string> Take()
    {
        std::vector<std::string> r;
        r.swap(calls);
        return r;
    }
};

ImageUpdate* update(int column, int row, int version, int n, int width = 8, unsigned bytes = 4)
{
    ImageUpdate* u = new ImageUpdate;
    u->column = column;
    u->row = row;
    u->version = version;
    u->update = n;
    u->width = width;
    u->height = 8;
    u->data = new uint8[bytes]();
    u->length = bytes;
    return u;
}

std::vector<int> stored(ScreenBuffer& b, int column, int row)
{
    std::vector<int> r;
    const ScreenBufferAppBlock* cell = b.Cell(column, row);
    if (cell)
        for (ImageUpdateBlock* e = cell->front(); e; e = e->goNext())
            r.push_back(e->update->version * 100 + e->update->update);
    return r;
}

class ScreenBufferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        debug->SetLogging(false);
        buffer.RegisterScreenSink(&sink);
    }
    void TearDown() override { debug->SetLogging(true); }
    ScreenBuffer buffer{nullptr};
    RecordingSink sink;
};

}  // namespace

// The cell's sequence of versions and updates, with a lower version taking
// the cell over (stored updates dropped first) and Clear keeping the numbers.
TEST_F(ScreenBufferTest, VersionsAndUpdatesOfOneCell)
{
    struct Step {
        int version, update, width;
        std::vector<std::string> told;
        std::vector<int> stored;
    } steps[] = {
        {3, 0, 8, {"I 29 16 3"}, {300}},
        {3, 1, 8, {"K 29 16 1"}, {300, 301}},
        {3, 2, 8, {"K 29 16 2"}, {300, 301, 302}},
        {3, 1, 8, {}, {300, 301, 302}},   // older update
        {3, 2, 8, {}, {300, 301, 302}},   // repeat, same geometry
        {3, 2, 9, {}, {300, 301, 302}},   // repeat, other width: refused with a log line
        {4, 0, 8, {"I 29 16 4"}, {400}},
        {2, 0, 8, {"I 29 16 2"}, {200}},   // any other version replaces the cell
        {2, 1, 8, {"K 29 16 1"}, {200, 201}},
        {4, 0, 8, {"I 29 16 4"}, {400}},
        {4, 1, 8, {"K 29 16 1"}, {400, 401}},
        {4, 2, 8, {"K 29 16 2"}, {400, 401, 402}},
    };
    for (const Step& s : steps) {
        buffer.AddImageUpdate(update(29, 16, s.version, s.update, s.width));
        EXPECT_EQ(sink.Take(), s.told) << s.version << "/" << s.update;
        EXPECT_EQ(stored(buffer, 29, 16), s.stored) << s.version << "/" << s.update;
    }
    EXPECT_EQ(buffer.StoredBytes(), 12u);

    // Clear keeps V = 4, U = 2: update 0 and 1 are old, 2 and 3 are taken.
    buffer.Clear();
    EXPECT_EQ(buffer.StoredBytes(), 0u);
    EXPECT_EQ(buffer.GetImageUpdate(29, 16), nullptr);
    buffer.AddImageUpdate(update(29, 16, 4, 0));
    buffer.AddImageUpdate(update(29, 16, 4, 1));
    EXPECT_TRUE(sink.Take().empty());
    buffer.AddImageUpdate(update(29, 16, 4, 2));
    buffer.AddImageUpdate(update(29, 16, 4, 3));
    EXPECT_EQ(sink.Take(), (std::vector<std::string>{"K 29 16 2", "K 29 16 3"}));
    EXPECT_EQ(buffer.FindImageUpdate(29, 16, 3)->update, 3);
    EXPECT_EQ(buffer.FindImageUpdate(29, 16, 0)->update, 2);
    EXPECT_EQ(buffer.FindImageUpdate(29, 16, 1), nullptr);

    // After the version wrapped (255 -> 0) the new picture is what stays.
    buffer.AddImageUpdate(update(0, 0, 255, 0));
    buffer.AddImageUpdate(update(0, 0, 255, 1));
    buffer.AddImageUpdate(update(0, 0, 256, 0));
    EXPECT_EQ(stored(buffer, 0, 0), (std::vector<int>{25600}));
}

TEST_F(ScreenBufferTest, RegistrationReplaysResolutionAndCells)
{
    RecordingSink early;
    buffer.RegisterScreenSink(&early);
    EXPECT_TRUE(early.Take().empty());   // 0 x 0: no resolution
    buffer.UnregisterScreenSink(&early);

    buffer.UpdateAppResolution(1280, 720);
    buffer.AddImageUpdate(update(5, 1, 7, 0));
    buffer.AddImageUpdate(update(5, 1, 7, 1));
    buffer.AddImageUpdate(update(5, 1, 7, 2));
    buffer.AddImageUpdate(update(0, 3, 1, 0));
    buffer.Clear();
    RecordingSink late;
    buffer.RegisterScreenSink(&late);
    EXPECT_EQ(late.Take(), (std::vector<std::string>{"R 1280 720", "I 0 3 1", "I 5 1 7", "K 5 1 1", "K 5 1 2"}));

    // The same size again still empties the grid.
    sink.Take();
    buffer.UpdateAppResolution(1280, 720);
    EXPECT_EQ(sink.Take(), (std::vector<std::string>{"R 1280 720"}));
    EXPECT_EQ(buffer.Cell(5, 1), nullptr);
    buffer.UnregisterScreenSink(&late);

    LowQualityImage* lq = new LowQualityImage;
    buffer.SetLowQualityImage(lq);
    EXPECT_EQ(sink.Take(), (std::vector<std::string>{"L"}));
    EXPECT_EQ(buffer.GetLowQualityImage(), lq);
}

// Cells outside the grid and updates past the memory bound are refused and
// counted; the bound frees up as cells are replaced.
TEST_F(ScreenBufferTest, OutsideInputBounded)
{
    buffer.AddImageUpdate(update(30, 0, 1, 0));
    buffer.AddImageUpdate(update(0, 17, 1, 0));
    buffer.AddImageUpdate(update(-1, 0, 1, 0));
    EXPECT_EQ(buffer.Counters().outsideGrid, 3u);
    EXPECT_TRUE(sink.Take().empty());
    // The last cell is inside; asked for cells past it, the getters answer
    // none.
    buffer.AddImageUpdate(update(29, 16, 1, 0));
    EXPECT_NE(buffer.GetImageUpdate(29, 16), nullptr);
    EXPECT_EQ(buffer.Counters().outsideGrid, 3u);
    sink.Take();
    EXPECT_EQ(buffer.GetImageUpdate(30, 0), nullptr);
    EXPECT_EQ(buffer.FindImageUpdate(0, 17, 0), nullptr);
    EXPECT_EQ(buffer.Cell(unsigned(-1), 0), nullptr);
    buffer.UpdateAppResolution(0, 0);
    sink.Take();

    const unsigned big = 8u << 20;
    for (int c = 0; c < 4; c++) buffer.AddImageUpdate(update(c, 0, 1, 0, 8, big));
    EXPECT_EQ(buffer.StoredBytes(), 4ull * big);
    buffer.AddImageUpdate(update(4, 0, 1, 0, 8, 1));
    EXPECT_EQ(buffer.Counters().overMemory, 1u);
    EXPECT_EQ(buffer.GetImageUpdate(4, 0), nullptr);
    // A new version of a stored cell frees its bytes first.
    buffer.AddImageUpdate(update(0, 0, 2, 0, 8, 1));
    EXPECT_EQ(buffer.StoredBytes(), 3ull * big + 1);
    buffer.AddImageUpdate(update(4, 0, 1, 0, 8, 1));
    EXPECT_NE(buffer.GetImageUpdate(4, 0), nullptr);
    EXPECT_EQ(buffer.Counters().overMemory, 1u);
}
