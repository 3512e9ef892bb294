// Texts as the device I/O kinds handle them: a null text passed on or logged
// as "", and copies of texts that may be null.
#pragma once

#include <stdlib.h>
#include <string.h>

inline const char* S(const char* s)
{
    return s ? s : "";
}

inline char* dup_text(const char* s)
{
    return s ? strdup(s) : nullptr;
}
