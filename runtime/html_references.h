// The named character references of HTML, as browsers read them in text:
// each name (with its ';', and for the older ones also without) and the
// characters it stands for, in UTF-8. Sorted by name, byte by byte.
#pragma once

#include <cstddef>

// The characters a reference name stands for (its UTF-8 text, NUL-ended), or
// null when the name is none. name is the text behind the '&', length bytes.
const char* html_reference(const char* name, size_t length);

// The longest reference name, its ';' included.
constexpr size_t HTML_REFERENCE_NAME_MAX = 32;
