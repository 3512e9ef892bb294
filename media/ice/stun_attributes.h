// Walking the attributes of a received STUN-format message; shared by the
// STUN and TURN readers only.
#pragma once

#include "media/ice/stun_message.h"

namespace IceStun {

struct Attribute {
    uint16 type;
    unsigned length;        // value length without padding
    unsigned pos;           // offset of the attribute header
    const uint8* value;
};

// A message of this type whose length field matches the bytes received.
bool header(const uint8* message, unsigned length, uint16 type);
// 1 with the attribute at *pos (and *pos moved past it), 0 at the end, -1
// when the attribute header or value would run past end.
int nextAttribute(const uint8* message, unsigned end, unsigned* pos, Attribute* a);
bool checkFingerprint(const uint8* message, const Attribute& a);
bool checkIntegrityPadded(const uint8* message, unsigned pos, const void* key, unsigned keyLength);

}
