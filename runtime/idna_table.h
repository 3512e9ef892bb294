// Host-name mapping tables: the code points a host name loses and the case
// folding of the Basic Multilingual Plane, both from RFC 3454 (tables B.1 and
// B.3, Unicode 3.2). Private to the address text component.
#pragma once

#include "runtime/int_types.h"

struct idna_fold_entry {
    uint16 source;
    uint16 target[4];   // one to three units, the rest 0
};

constexpr int IDNA_FOLD_COUNT = 800;
// Sorted by source.
extern const idna_fold_entry idna_fold_table[IDNA_FOLD_COUNT];

// True for the code points of RFC 3454 table B.1 (mapped to nothing).
inline bool idna_removed(uint16 c)
{
    return c == 0x00AD || c == 0x034F || c == 0x1806 || (c >= 0x180B && c <= 0x180D) ||
           (c >= 0x200B && c <= 0x200D) || c == 0x2060 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF;
}
