// Creative's ADPCM codecs of Creative Voice files: Sound Blaster 8-bit ADPCM in 4, 2.6 and 2
// bits (creative.cpp), and the 16-bit to 4-bit ADPCM of codec 0x0200 (ctadpcm.cpp). Both
// code a stream: the state goes on from one block to the next.
#pragma once

#include <cstddef>
#include <cstdint>

// Sound Blaster ADPCM of one channel: the pack code (1 to 3), the value and the scale.
struct CreativeState {
    std::uint8_t pack;
    std::uint8_t value;
    std::uint8_t scale;
};

// Samples one byte of a pack code holds.
int creativesamplesperbyte(int pack);
// Decodes n bytes to 8-bit unsigned values, creativesamplesperbyte each.
void creativedecode(CreativeState& s, const unsigned char* in, std::size_t n, std::uint8_t* out);

// Codec 0x0200 of one channel: the predicted value and the step.
struct CtState {
    std::int16_t predictor;
    std::int16_t step;
};
constexpr CtState CT_START = {0, 511};
// Decodes n bytes to 2n 16-bit values, the high nibble first; channels take the nibbles in
// turn (`channels` states).
void ctdecode(CtState* s, int channels, const unsigned char* in, std::size_t n, std::int16_t* out);
