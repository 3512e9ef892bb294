// G.711 against spandsp's coder: every 16-bit sample codes as spandsp codes
// it, and every code decodes to spandsp's value.
#include "media/codec/g711.h"

#include <gtest/gtest.h>

#include <string>

// spandsp marks the integer type names this code base also uses as deprecated.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <spandsp.h>

TEST(G711, EverySampleAndEveryCodeAsSpandsp)
{
    const struct {
        const char* name;
        uint8 (*encode)(int16);
        int16 (*decode)(uint8);
        uint8 (*referenceEncode)(int);
        int16_t (*referenceDecode)(uint8_t);
    } laws[] = {
        {"A-law", g711_alaw_from_linear, g711_alaw_decode, linear_to_alaw, alaw_to_linear},
        {"mu-law", g711_ulaw_from_linear, g711_ulaw_decode, linear_to_ulaw, ulaw_to_linear},
    };
    for (auto& law : laws) {
        SCOPED_TRACE(law.name);
        unsigned differ = 0;
        std::string first;
        for (int x = -32768; x <= 32767; x++) {
            const uint8 ours = law.encode(int16(x)), theirs = law.referenceEncode(x);
            if (ours != theirs && !differ++)
                first = std::to_string(x) + ": " + std::to_string(ours) + " not " + std::to_string(theirs);
        }
        EXPECT_EQ(differ, 0u) << "first: " << first;
        for (int c = 0; c < 256; c++) EXPECT_EQ(law.decode(uint8(c)), law.referenceDecode(uint8_t(c))) << "code " << c;
    }
}
