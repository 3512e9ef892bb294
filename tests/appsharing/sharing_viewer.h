// A scripted viewer built from the message tables: it answers session
// control and info messages, rebuilds the grid from IMAGE_UPDATE and keeps
// the image blocks it receives.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "appsharing/screen_buffer.h"
#include "appsharing/sharing_messages.h"

// Every message enters through Recv, which checks it, updates the counters, grid or block lists,
// and sends any answer from inside the same call. The state is public so a test can read it
// directly, and Matches compares the grid with the ScreenBuffer that produced the updates. A
// session message that carries a size can empty the grid, so what Matches sees depends on the
// order in which messages arrive.
class SharingViewer {
public:
    struct Cell {
        unsigned version = 0;
        // update number -> image bytes
        std::map<unsigned, std::vector<uint8>> updates;
    };
    struct Block {
        uint16 sequence;
        uint16 x, y, width, height;
        std::vector<uint8> data;
    };

    std::function<void(const uint8*, unsigned)> send;
    // Silences the answers only: messages received meanwhile are still counted and still change
    // the grid.
    bool mute = false;             // answers nothing while set
    unsigned creates = 0;          // Create_session / RC_CREATE_SESSION seen
    unsigned updates = 0;          // Update_session seen
    unsigned bad = 0;              // messages too short for their type
    uint16 width = 0, height = 0;
    uint8 sessionId = 0;
    // Rows stay below SHARING_GRID_ROWS, so no two cells share a key: column 2, row 3 gives 2 * 17
    // + 3 = 37.
    std::map<unsigned, Cell> grid;   // column * 17 + row
    std::vector<Block> blocks;
    std::vector<std::vector<uint8>> lowQuality;

    void Recv(const uint8* m, unsigned n)
    {
        // Must come before the switch, because the cases read fixed positions such as m[1] and m +
        // 3 without testing n again.
        if (!sharing_message_check(m, n)) {
            bad++;
            return;
        }
        switch (m[0]) {
        case SHARING_CREATE_SESSION:
        case SHARING_RC_CREATE_SESSION:
            creates++;
            sessionId = m[1];
            // A create message empties the grid even at an unchanged size; an update message does
            // so only when the width or height differs.
            Resize(m, n, true);
            Answer(m, n);
            break;
        case SHARING_UPDATE_SESSION:
            updates++;
            Resize(m, n, false);
            Answer(m, n);
            break;
        case SHARING_LOW_QUALITY_IMAGE_ANNOUNCE:
        case SHARING_INFO_MESSAGE: Answer(m, n); break;
        case SHARING_LOW_QUALITY_IMAGE: lowQuality.emplace_back(m + 3, m + n); break;
        case SHARING_IMAGE_UPDATE: {
            SharingImageUpdate u;
            sharing_read_image_update(m, n, &u);
            Cell& c = grid[u.column * SHARING_GRID_ROWS + u.row];
            // A new version replaces the whole cell. With version 4 holding updates 0, 1 and 2, an
            // update 0 of version 5 leaves just that one entry.
            if (c.version != u.version) {
                c.updates.clear();
                c.version = u.version;
            }
            // A repeated update number overwrites its bytes, so the entry count stays the same.
            c.updates[u.update].assign(u.data, u.data + u.length);
            break;
        }
        case SHARING_IMAGE_BLOCK:
        case SHARING_IMAGE_BLOCKS: {
            unsigned offset = 0;
            bool wrong = false;
            SharingImageBlock b;
            while (sharing_next_block(m, n, &offset, &b, &wrong))
                blocks.push_back({b.sequence, b.x, b.y, b.width, b.height, std::vector<uint8>(b.data, b.data + b.length)});
            break;
        }
        default: break;
        }
    }

    // Whether the grid holds exactly what the buffer stores: per cell the
    // version, the update numbers and their bytes.
    bool Matches(ScreenBuffer& buffer) const
    {
        // Counts the buffer's filled cells. The loop cannot notice a cell that only the viewer
        // holds, but the comparison with grid.size() at the end does.
        unsigned cells = 0;
        for (unsigned c = 0; c < SHARING_GRID_COLUMNS; c++) {
            for (unsigned r = 0; r < SHARING_GRID_ROWS; r++) {
                const ScreenBufferAppBlock* cell = buffer.Cell(c, r);
                if (!cell || cell->empty()) continue;
                cells++;
                auto it = grid.find(c * SHARING_GRID_ROWS + r);
                if (it == grid.end() || it->second.version != cell->version) return false;
                size_t n = 0;
                for (ImageUpdateBlock* b = cell->front(); b; b = b->goNext(), n++) {
                    // Narrowed to eight bits before the lookup, so a stored value of -1 would look
                    // for key 255.
                    auto u = it->second.updates.find(unsigned(uint8(b->update->update)));
                    if (u == it->second.updates.end()) return false;
                    if (u->second != std::vector<uint8>(b->update->data, b->update->data + b->update->length))
                        return false;
                }
                // Each stored update was found above, so a different count means the viewer kept
                // updates the buffer lacks.
                if (n != it->second.updates.size()) return false;
            }
        }
        return cells == grid.size();
    }

private:
    void Resize(const uint8* m, unsigned n, bool always)
    {
        uint16 w, h;
        // A message without a readable size leaves the grid and the dimensions as they were.
        if (!sharing_read_size(m, n, &w, &h)) return;
        if (always || w != width || h != height) grid.clear();
        width = w;
        height = h;
    }
    void Answer(const uint8* m, unsigned n)
    {
        if (mute || !send) return;
        uint8 out[8];
        const unsigned len = sharing_write_answer(out, m, n);
        // The bytes live on this stack frame, so a receiver that needs them after the call has to
        // copy them. A length of zero means there is nothing to answer.
        if (len) send(out, len);
    }
};
