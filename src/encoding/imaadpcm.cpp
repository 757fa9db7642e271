// IMA ADPCM (the IMA Digital Audio Focus recommended practice) in WAV blocks, format 0x11.
//
// A block: per channel a 4-byte header (the first value, 16-bit little-endian; the step
// index 0 to 88; a zero byte), which is the block's first frame; then groups of 8 frames,
// in each 4 bytes per channel in channel order, every byte two values, the low nibble first.
#include <cstring>
#include <initializer_list>

#include "encoding/adpcm.h"

const std::int16_t IMA_STEPS[89] = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
const std::int8_t IMA_INDEXCHANGE[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

namespace {

// A candidate nibble is weighed by its look ahead only while its own error is within a
// 32nd of the squared step of the least: most values have one clear nibble.
constexpr long NEARNESS = 32;

// The quantiser of the recommended practice: the nibble of x's distance from the predictor.
inline unsigned imaquantise(const ImaState& s, int x)
{
    int step = IMA_STEPS[s.index];
    int d = x - s.predictor;
    unsigned nibble = d < 0 ? 8u : 0u;
    int m = d < 0 ? -d : d;
    if (m >= step) {
        nibble |= 4;
        m -= step;
    }
    if (m >= step >> 1) {
        nibble |= 2;
        m -= step >> 1;
    }
    if (m >= step >> 2)
        nibble |= 1;
    return nibble;
}

inline long squared(int e)
{
    return static_cast<long>(e) * e;
}

}  // namespace

unsigned imacompress(ImaState& s, int x)
{
    ImaState trial = s;
    unsigned best = imaquantise(s, x);
    long besterr = squared(imaexpand(trial, best) - x);
    ImaState beststate = trial;
    // The quantiser truncates: the magnitude one above can land nearer, most of all where
    // the sum clamps.
    unsigned up = (best & 7) + 1;
    if (up <= 7) {
        trial = s;
        long e = squared(imaexpand(trial, (best & 8) | up) - x);
        if (e < besterr) {
            besterr = e;
            best = (best & 8) | up;
            beststate = trial;
        }
    }
    s = beststate;
    return best;
}

// As imacompress, looking two values ahead where it matters: of the quantiser's nibble and
// the magnitudes above and below it, those whose own error is near the least are weighed
// with the error of coding the next two values after them.
unsigned imacompressahead(ImaState& s, int x, int next, int after2)
{
    const unsigned q = imaquantise(s, x);
    const unsigned sign = q & 8;
    ImaState states[3];
    long errors[3];
    unsigned nibbles[3];
    int count = 0;
    for (unsigned m : {q & 7, (q & 7) + 1, (q & 7) - 1}) {
        if (m > 7)
            continue;
        states[count] = s;
        nibbles[count] = sign | m;
        errors[count] = squared(imaexpand(states[count], sign | m) - x);
        ++count;
    }
    int best = 0;
    for (int i = 1; i < count; ++i)
        best = errors[i] < errors[best] ? i : best;
    const long step = IMA_STEPS[s.index];
    const long near = errors[best] + step * step / NEARNESS;
    long bestsum = -1;
    int chosen = best;
    for (int i = 0; i < count; ++i) {
        if (errors[i] > near)
            continue;
        ImaState after = states[i];
        long e = errors[i] + squared(imaexpand(after, imaquantise(after, next)) - next);
        e += squared(imaexpand(after, imaquantise(after, after2)) - after2);
        if (bestsum < 0 || e < bestsum) {
            bestsum = e;
            chosen = i;
        }
    }
    s = states[chosen];
    return nibbles[chosen];
}

int imastartindex(const std::int16_t* in, std::uint32_t frames, int stride, int predictor, int guess)
{
    // Past a few dozen frames the index has adapted whatever it began at.
    constexpr std::uint32_t LOOK = 24;
    std::uint32_t n = frames < LOOK ? frames : LOOK;
    int best = guess;
    long besterr = -1;
    // The step the first difference calls for, and the indices around it.
    int d = n > 1 ? in[stride] - predictor : 0;
    d = d < 0 ? -d : d;
    int centre = 0;
    while (centre < 88 && IMA_STEPS[centre] < d)
        ++centre;
    int from = centre < 12 ? 0 : centre - 12;
    int to = centre > 76 ? 88 : centre + 12;
    if (guess < from || guess > to)
        guess = from;
    for (int start = from; start <= to; ++start) {
        ImaState s{predictor, start};
        long total = 0;
        for (std::uint32_t f = 1; f < n && (besterr < 0 || total < besterr); ++f) {
            int x = in[f * static_cast<std::uint32_t>(stride)];
            imacompress(s, x);
            long e = s.predictor - x;
            total += e * e;
        }
        if (besterr < 0 || total < besterr || (total == besterr && start == guess)) {
            besterr = total;
            best = start;
        }
    }
    return best;
}

namespace {

std::uint32_t imaframes(std::uint32_t bytes, int channels)
{
    auto ch = static_cast<std::uint32_t>(channels);
    if (bytes < 4 * ch)
        return 0;
    return 1 + (bytes - 4 * ch) / (4 * ch) * 8;
}

const char* imadecode(const AdpcmLayout& l, const unsigned char* block, std::uint32_t frames, std::int16_t* out)
{
    const int ch = l.channels;
    for (int c = 0; c < ch; ++c) {
        const unsigned char* h = block + 4 * c;
        if (h[2] > 88)
            return "a step index above 88";
    }
    for (int c = 0; c < ch; ++c) {
        const unsigned char* h = block + 4 * c;
        ImaState s{static_cast<std::int16_t>(h[0] | (h[1] << 8)), h[2]};
        out[c] = static_cast<std::int16_t>(s.predictor);
        const unsigned char* p = block + 4 * ch + 4 * c;
        std::int16_t* o = out + ch + c;
        for (std::uint32_t f = 1; f < frames; f += 8, p += 4 * ch) {
            std::uint32_t left = frames - f < 8 ? frames - f : 8;
            for (std::uint32_t k = 0; k < left; ++k, o += ch) {
                unsigned byte = p[k >> 1];
                *o = static_cast<std::int16_t>(imaexpand(s, (k & 1) ? byte >> 4 : byte & 15));
            }
        }
    }
    return nullptr;
}

std::uint32_t imabytes(std::uint32_t frames, int channels)
{
    auto ch = static_cast<std::uint32_t>(channels);
    return 4 * ch + (frames + 6) / 8 * 4 * ch;
}

void imaencode(const AdpcmLayout& l, const std::int16_t* in, std::uint32_t frames, unsigned char* block,
               std::uint32_t bytes)
{
    const int ch = l.channels;
    const std::uint32_t held = imaframes(bytes, ch);
    std::memset(block, 0, bytes);
    for (int c = 0; c < ch; ++c) {
        // A short last block repeats its last value.
        auto value = [&](std::uint32_t f) { return in[(f < frames ? f : frames - 1) * ch + c]; };
        int first = value(0);
        int index = imastartindex(in + c, frames, ch, first, 0);
        unsigned char* h = block + 4 * c;
        h[0] = static_cast<unsigned char>(first & 0xFF);
        h[1] = static_cast<unsigned char>((first >> 8) & 0xFF);
        h[2] = static_cast<unsigned char>(index);
        ImaState s{first, index};
        unsigned char* p = block + 4 * ch + 4 * c;
        for (std::uint32_t f = 1; f < held; f += 8, p += 4 * ch) {
            for (std::uint32_t k = 0; k < 8; ++k) {
                unsigned nibble = imacompressahead(s, value(f + k), value(f + k + 1), value(f + k + 2));
                p[k >> 1] = static_cast<unsigned char>(p[k >> 1] | ((k & 1) ? nibble << 4 : nibble));
            }
        }
    }
}

std::uint32_t imablock(std::int32_t rate, int channels)
{
    return adpcmblocksize(rate, channels, 4);
}

}  // namespace

extern const AdpcmCodec imaadpcmcodec = {
    .name = "IMA ADPCM",
    .style = STYLE_IMA_ADPCM,
    .headerbytes = 4,
    .framesin = imaframes,
    .decode = imadecode,
    .encode = imaencode,
    .bytesfor = imabytes,
    .blockfor = imablock,
};
