// The configuration profile that installs the client's certificate as a
// trusted root on the phone: a property list around the base64 body of the
// PEM certificate.
#pragma once

#include <cstddef>

// Writes the profile for the first certificate of pem into buffer (when one
// is given) and returns its size: the body plus 1380 bytes of frame; 0 when
// the text holds no complete certificate. Call it without a buffer first to
// learn the size.
size_t certificate_profile(char* buffer, const char* pem, size_t length);
