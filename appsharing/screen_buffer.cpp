/*
 * Keeps the images of one shared screen per grid cell and tells the registered sinks what changed.
 * An incoming update passes the grid check, then Accepts, which compares its version and number
 * with the cell's, then the memory limit, and is either stored or deleted. Storing comes before
 * the sinks are called, since a sink may look the image up during the call. The images stay owned
 * by the cells, so a pointer handed out lasts only until its cell is dropped. The running byte
 * total has to follow whatever adds or drops images.
 */
#include "appsharing/screen_buffer.h"

#include "runtime/debug.h"

ScreenBufferAppBlock::~ScreenBufferAppBlock() { DropUpdates(); }

void ScreenBufferAppBlock::Add(ImageUpdate* u)
{
    // The cell's own block serves the first image; while it is linked, further images get blocks
    // from the heap.
    ImageUpdateBlock* b = own.inList() ? new ImageUpdateBlock(u) : &own;
    b->update = u;
    push_back(b);
}

// Empties the cell but keeps its version and updateCount. The returned bytes must come off the
// buffer's stored total, unless that is reset as a whole, as DeleteCells does.
uint64 ScreenBufferAppBlock::DropUpdates()
{
    uint64 bytes = 0;
    while (ImageUpdateBlock* b = front()) {
        bytes += b->update->length;
        if (b != &own) {
            delete b;
            continue;
        }
        // own is a member and cannot be deleted, so its image is freed here. The pointer has to be
        // null afterwards, or own's destructor would delete the image a second time.
        delete own.update;
        own.update = nullptr;
        own.remove();
    }
    return bytes;
}

ScreenBuffer::ScreenBuffer(IInstanceLog* log) : log(log) {}

ScreenBuffer::~ScreenBuffer()
{
    debug->printf("ScreenBuffer(%p)::~ScreenBuffer b=%p", static_cast<void*>(this), static_cast<void*>(grid));
    DeleteCells();
    delete lowQuality;
    while (ScreenSinkHelper* h = sinks.front()) delete h;
}

void ScreenBuffer::DeleteCells()
{
    for (ScreenBufferAppBlock*& cell : grid) {
        delete cell;
        cell = nullptr;
    }
    stored = 0;
}

const ScreenBufferAppBlock* ScreenBuffer::Cell(unsigned column, unsigned row) const
{
    const unsigned slot = Slot(column, row);
    return slot < CELLS ? grid[slot] : nullptr;
}

// A cell keeps one version: any other version (newer, or older after the
// 8-bit number wrapped) replaces what is stored, so a sink never sends an
// image of the previous picture. Within the version only newer updates count.
bool ScreenBuffer::Accepts(ScreenBufferAppBlock* cell, const ImageUpdate* u)
{
    const uint8 v = uint8(u->version);
    const uint8 n = uint8(u->update);
    if (v != cell->version) {
        // The old bytes come off the total before AddImageUpdate checks the limit, so a
        // replacement is not counted beside what it replaces.
        stored -= cell->DropUpdates();
        return true;
    }
    // With updateCount 3, update 2 is refused and 4 accepted; 3 passes only if the cell is empty,
    // as after Clear.
    if (n < cell->updateCount) return false;
    if (n > cell->updateCount || cell->empty()) return true;
    // A repeat of the newest update.
    const ImageUpdate* old = nullptr;
    for (ImageUpdateBlock* b = cell->front(); b; b = b->goNext()) {
        if (n == 0 || uint8(b->update->update) == n) {
            old = b->update;
            break;
        }
    }
    // Differing dimensions are only logged; the repeat is refused either way.
    if (old && (old->width != u->width || old->height != u->height || old->x != u->x || old->y != u->y)) {
        debug->printf("ScreenBufferAppBlock(%p)::AddImageUpdate version/update already available but different "
                      "dimensions (%d,%d) v=%d u=%d dim=%d,%d pos=%d,%d  dim=%d,%d pos=%d,%d",
                      static_cast<void*>(cell), int(u->column), int(u->row), int(u->version), int(cell->updateCount),
                      int(old->width), int(old->height), int(old->x), int(old->y), int(u->width), int(u->height),
                      int(u->x), int(u->y));
    }
    return false;
}

void ScreenBuffer::AddImageUpdate(ImageUpdate* u)
{
    if (!u) return;
    // A negative column or row becomes a huge unsigned number, -1 for instance 4294967295, and so
    // fails Slot's range check.
    const unsigned at = Slot(uint32(u->column), uint32(u->row));
    if (at == CELLS) {
        counters.outsideGrid++;
        debug->printf("ScreenBuffer(%p)::AddImageUpdate cell (%d,%d) outside the grid", static_cast<void*>(this),
                      int(u->column), int(u->row));
        delete u;
        return;
    }
    ScreenBufferAppBlock*& slot = grid[at];
    if (!slot) slot = new ScreenBufferAppBlock(uint32(u->column), uint32(u->row));
    ScreenBufferAppBlock* cell = slot;
    if (!Accepts(cell, u)) {
        delete u;
        return;
    }
    // The sum is 64 bits wide and cannot wrap here. Reaching exactly 33554432 bytes is still
    // accepted.
    if (stored + u->length > MAX_STORED_BYTES) {
        counters.overMemory++;
        debug->printf("ScreenBuffer(%p)::AddImageUpdate %u bytes refused, %llu stored", static_cast<void*>(this),
                      unsigned(u->length), static_cast<unsigned long long>(stored));
        delete u;
        return;
    }
    cell->version = uint8(u->version);
    cell->updateCount = uint8(u->update);
    stored += u->length;
    cell->Add(u);
    const uint8 column = uint8(u->column), row = uint8(u->row), n = uint8(u->update), v = uint8(u->version);
    // next is read before the call, so a sink may unregister itself, which deletes h, while it is
    // being told.
    for (ScreenSinkHelper* h = sinks.front(); h;) {
        ScreenSinkHelper* next = h->goNext();
        if (n) h->sink->KeyedImageUpdateAdded(column, row, n);
        else h->sink->ImageUpdateAdded(column, row, v);
        h = next;
    }
}

void ScreenBuffer::SetLowQualityImage(LowQualityImage* image)
{
    debug->printf("ScreenBuffer(%p)::Set LowQualityImage", static_cast<void*>(this));
    // A pointer obtained earlier from GetLowQualityImage is dead from here on, so a sink has to
    // fetch the picture anew each time it sends it.
    delete lowQuality;
    lowQuality = image;
    for (ScreenSinkHelper* h = sinks.front(); h;) {
        ScreenSinkHelper* next = h->goNext();
        h->sink->LowQualityImageAdded();
        h = next;
    }
}

const ImageUpdate* ScreenBuffer::GetImageUpdate(unsigned column, unsigned row)
{
    const ScreenBufferAppBlock* cell = Cell(column, row);
    // The front is the update stored first, which is a complete image only if the version began
    // with one.
    return cell && cell->front() ? cell->front()->update : nullptr;
}

const ImageUpdate* ScreenBuffer::FindImageUpdate(unsigned column, unsigned row, unsigned update)
{
    const ScreenBufferAppBlock* cell = Cell(column, row);
    if (!cell) return nullptr;
    if (update == 0) return cell->front() ? cell->front()->update : nullptr;
    for (ImageUpdateBlock* b = cell->front(); b; b = b->goNext())
        if (uint32(b->update->update) == update) return b->update;
    return nullptr;
}

void ScreenBuffer::RegisterScreenSink(IScreenSink* sink)
{
    debug->printf("ScreenBuffer(%p)::RegisterScreenSink sink=%p", static_cast<void*>(this), static_cast<void*>(sink));
    sinks.push_back(new ScreenSinkHelper(sink));
    // The size goes first: ScreenSink empties its lists on a new size and would lose cells
    // reported before it.
    if (width && height) sink->UpdateAppResolution(width, height);
    for (unsigned c = 0; c < SHARING_GRID_COLUMNS; c++) {
        for (unsigned r = 0; r < SHARING_GRID_ROWS; r++) {
            const ScreenBufferAppBlock* cell = grid[Slot(c, r)];
            if (!cell) continue;
            sink->ImageUpdateAdded(uint8(c), uint8(r), cell->version);
            // Reports the numbers up to the newest, stored or not: a cell holding 0 and 3 reports
            // 1, 2 and 3, and ScreenSink later drops those it cannot find. k is wider than 8 bits
            // because a uint8 could not exceed an updateCount of 255 and the loop would not end.
            for (unsigned k = 1; k <= cell->updateCount; k++) sink->KeyedImageUpdateAdded(uint8(c), uint8(r), uint8(k));
        }
    }
}

void ScreenBuffer::UnregisterScreenSink(IScreenSink* sink)
{
    debug->printf("ScreenBuffer(%p)::UnregisterScreenSink sink=%p", static_cast<void*>(this), static_cast<void*>(sink));
    for (ScreenSinkHelper* h = sinks.front(); h; h = h->goNext()) {
        if (h->sink == sink) {
            delete h;
            return;
        }
    }
}

void ScreenBuffer::UpdateAppResolution(uint32 w, uint32 h)
{
    debug->printf("ScreenBuffer(%p)::UpdateAppResolution (w=%d,h=%d) -> (w=%d,h=%d)", static_cast<void*>(this),
                  int(width), int(height), int(w), int(h));
    // The sinks are told while the old images still exist; ScreenSink empties its lists in this
    // call, and the cells go afterwards.
    for (ScreenSinkHelper* s = sinks.front(); s;) {
        ScreenSinkHelper* next = s->goNext();
        s->sink->UpdateAppResolution(w, h);
        s = next;
    }
    DeleteCells();
    width = w;
    height = h;
}

// Frees the images but keeps the cells with their version and number, and does not tell the sinks.
// ScreenSink discards an entry whose image is gone when the cell's turn comes.
void ScreenBuffer::Clear()
{
    for (ScreenBufferAppBlock* cell : grid)
        if (cell) stored -= cell->DropUpdates();
}
