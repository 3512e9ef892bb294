// The image of one shared screen: a grid of 30 x 17 cells, each with its
// current version, the complete image of that version and its numbered
// partial updates; the application's resolution; one low-quality picture.
// Registered screen sinks hear of every change and fetch the images
// themselves, so an image is stored once however many parties read it.
#pragma once

#include "appsharing/screen_interfaces.h"
#include "appsharing/sharing_messages.h"
#include "runtime/istd_list.h"

class IInstanceLog;

class ImageUpdateBlock : public istd::listElement<ImageUpdateBlock> {
public:
    explicit ImageUpdateBlock(ImageUpdate* update) : update(update) {}
    ~ImageUpdateBlock() override { delete update; }
    ImageUpdate* update;
};

// One cell: its version, the update number of its newest stored update and
// the stored updates in arrival order. Mostly a cell stores one image (the
// complete image of its version), so it keeps one block of its own for it:
// a cell replaced again and again allocates no block.
class ScreenBufferAppBlock : public istd::list<ImageUpdateBlock> {
public:
    ScreenBufferAppBlock(uint32 column, uint32 row) : column(column), row(row), own(nullptr) {}
    ~ScreenBufferAppBlock() override;
    // Stores the update (the cell owns it from now on).
    void Add(ImageUpdate* update);
    // Deletes the stored updates and returns their bytes.
    uint64 DropUpdates();
    uint32 column, row;
    uint8 version = 0;
    uint8 updateCount = 0;

private:
    ImageUpdateBlock own;
};

class ScreenSinkHelper : public istd::listElement<ScreenSinkHelper> {
public:
    explicit ScreenSinkHelper(IScreenSink* sink) : sink(sink) {}
    IScreenSink* sink;
};

// What the buffer refused, for the owner's statistics.
struct ScreenBufferCounters {
    uint32 outsideGrid = 0;   // column >= 30 or row >= 17
    uint32 overMemory = 0;    // would have stored more than MAX_STORED_BYTES
};

class ScreenBuffer : public IScreenBuffer {
public:
    // A raw 1920 x 1080 screen of 32-bit pixels is 8 MiB; four of them may
    // wait before anything is refused.
    static constexpr uint64 MAX_STORED_BYTES = 32ull << 20;

    explicit ScreenBuffer(IInstanceLog* log);
    ~ScreenBuffer() override;
    ScreenBuffer(const ScreenBuffer&) = delete;
    ScreenBuffer& operator=(const ScreenBuffer&) = delete;

    void AddImageUpdate(ImageUpdate* update) override;
    void SetLowQualityImage(LowQualityImage* image) override;
    const ImageUpdate* GetImageUpdate(unsigned column, unsigned row) override;
    const LowQualityImage* GetLowQualityImage() override { return lowQuality; }
    const ImageUpdate* FindImageUpdate(unsigned column, unsigned row, unsigned update) override;
    void RegisterScreenSink(IScreenSink* sink) override;
    void UnregisterScreenSink(IScreenSink* sink) override;
    void UpdateAppResolution(uint32 width, uint32 height) override;
    void Clear() override;

    uint32 Width() const { return width; }
    uint32 Height() const { return height; }
    uint64 StoredBytes() const { return stored; }
    const ScreenBufferCounters& Counters() const { return counters; }
    // The cell, or null when it does not exist (tests and statistics).
    const ScreenBufferAppBlock* Cell(unsigned column, unsigned row) const;

private:
    static constexpr unsigned CELLS = SHARING_GRID_COLUMNS * SHARING_GRID_ROWS;
    // Where a cell lives in the grid, or CELLS for one outside it: the one
    // check between a column and row from outside and the array.
    static unsigned Slot(unsigned column, unsigned row)
    {
        return column < SHARING_GRID_COLUMNS && row < SHARING_GRID_ROWS ? column * SHARING_GRID_ROWS + row : CELLS;
    }
    bool Accepts(ScreenBufferAppBlock* cell, const ImageUpdate* u);
    void DeleteCells();

    IInstanceLog* log;
    istd::list<ScreenSinkHelper> sinks;
    ScreenBufferAppBlock* grid[CELLS] = {};
    uint32 width = 0;
    uint32 height = 0;
    LowQualityImage* lowQuality = nullptr;
    uint64 stored = 0;
    ScreenBufferCounters counters;
};
