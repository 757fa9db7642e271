// Creative's Sound Blaster ADPCM (the Creative Voice file format notes): 8-bit unsigned
// samples coded in 4, 2.6 or 2 bits (pack codes 1, 2, 3). A type-1 block's data begins with
// a reference byte, the first sample, which the codes that follow step from; a continuation
// block goes on from where its sound block left off. In each byte the codes run from the
// high bits down: two of 4 bits; two of 3 and one of 2; four of 2. A code's top bit is its
// sign and the rest its magnitude, which moves the value by magnitude << (scale + shift)
// (shift 0 for 4 and 2.6 bits, 2.6's last 2-bit code too, and 2 for 2 bits); the value
// stays within 0 to 255. The scale (0 to 3) rises after a magnitude at its code's top
// (5 and above of 4 bits, 3 of 3 bits, 1 of 2 bits) and falls after a magnitude of 0.
#include "encoding/creative.h"

namespace {

inline unsigned step(CreativeState& s, unsigned code, int bits, int shift)
{
    unsigned sign = code >> (bits - 1);
    int magnitude = static_cast<int>(code & ((1u << (bits - 1)) - 1));
    int diff = magnitude << (s.scale + shift);
    int v = static_cast<int>(s.value) + (sign ? -diff : diff);
    s.value = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    int top = bits == 4 ? 5 : bits == 3 ? 3 : 1;
    if (magnitude >= top && s.scale < 3)
        ++s.scale;
    else if (magnitude == 0 && s.scale > 0)
        --s.scale;
    return s.value;
}

}  // namespace

int creativesamplesperbyte(int pack)
{
    return pack == 1 ? 2 : pack == 2 ? 3 : 4;
}

void creativedecode(CreativeState& s, const unsigned char* in, std::size_t n, std::uint8_t* out)
{
    for (std::size_t i = 0; i < n; ++i) {
        unsigned b = in[i];
        switch (s.pack) {
        case 1:
            *out++ = static_cast<std::uint8_t>(step(s, b >> 4, 4, 0));
            *out++ = static_cast<std::uint8_t>(step(s, b & 15, 4, 0));
            break;
        case 2:
            *out++ = static_cast<std::uint8_t>(step(s, b >> 5, 3, 0));
            *out++ = static_cast<std::uint8_t>(step(s, (b >> 2) & 7, 3, 0));
            *out++ = static_cast<std::uint8_t>(step(s, b & 3, 2, 0));
            break;
        default:
            for (int k = 6; k >= 0; k -= 2)
                *out++ = static_cast<std::uint8_t>(step(s, (b >> k) & 3, 2, 2));
            break;
        }
    }
}
