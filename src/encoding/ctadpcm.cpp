// Creative's 16-bit to 4-bit ADPCM, codec 0x0200 of type-9 blocks: a nibble's top bit is its
// sign and the rest its magnitude m; the difference is ((2m + 1) × step) / 8, added to the
// last value scaled by 254/256 and held to 16 bits; the step then scales by the MS ADPCM
// adaptation factor of m (230 for 0 to 3, then 307, 409, 512, 614, in 1/256), held to 511
// to 32767. Values start at 0, the step at 511; nibbles run high first, channel by channel.
#include "encoding/creative.h"

namespace {

constexpr int ADAPT[8] = {230, 230, 230, 230, 307, 409, 512, 614};

inline std::int16_t expand(CtState& s, unsigned nibble)
{
    int magnitude = static_cast<int>(nibble & 7);
    int diff = ((2 * magnitude + 1) * s.step) >> 3;
    int p = ((s.predictor * 254) >> 8) + ((nibble & 8) ? -diff : diff);
    s.predictor = static_cast<std::int16_t>(p < -32768 ? -32768 : p > 32767 ? 32767 : p);
    int st = (ADAPT[magnitude] * s.step) >> 8;
    s.step = static_cast<std::int16_t>(st < 511 ? 511 : st > 32767 ? 32767 : st);
    return s.predictor;
}

}  // namespace

void ctdecode(CtState* s, int channels, const unsigned char* in, std::size_t n, std::int16_t* out)
{
    int c = 0;
    for (std::size_t i = 0; i < n; ++i) {
        *out++ = expand(s[c], in[i] >> 4);
        c = c + 1 == channels ? 0 : c + 1;
        *out++ = expand(s[c], in[i] & 15);
        c = c + 1 == channels ? 0 : c + 1;
    }
}
