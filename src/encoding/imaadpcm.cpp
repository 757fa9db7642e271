// IMA ADPCM (the IMA Digital Audio Focus recommended practice) in WAV blocks, format 0x11.
//
// A block: per channel a 4-byte header (the first value, 16-bit little-endian; the step
// index 0 to 88; a zero byte), which is the block's first frame; then groups of 8 frames,
// in each 4 bytes per channel in channel order, every byte two values, the low nibble first.
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "encoding/adpcm.h"

constexpr std::int16_t IMA_STEPS[89] = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
constexpr std::int8_t IMA_INDEXCHANGE[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

namespace {

// What the coder needs of each step index: the eight magnitudes' offsets (the decoder's sum
// of step shifts); between neighbouring offsets half their sum, which a distance passes
// where the upper one is nearer; and the row each magnitude leads to, as its distance in
// bytes from the first row, which is how the coder holds a step index.
struct alignas(128) ImaRow {
    std::int32_t level[8];
    std::int32_t split[8];
    std::uint16_t next[8];
};

struct ImaRows {
    ImaRow row[89];
};

constexpr ImaRows makerows()
{
    ImaRows t{};
    for (int i = 0; i < 89; ++i) {
        ImaRow& r = t.row[i];
        int s = IMA_STEPS[i];
        for (int m = 0; m < 8; ++m) {
            r.level[m] = (s >> 3) + ((m & 4) ? s : 0) + ((m & 2) ? s >> 1 : 0) + ((m & 1) ? s >> 2 : 0);
            int n = i + IMA_INDEXCHANGE[m];
            r.next[m] = static_cast<std::uint16_t>((n < 0 ? 0 : n > 88 ? 88 : n) * sizeof(ImaRow));
        }
        for (int m = 0; m < 7; ++m)
            r.split[m] = (r.level[m] + r.level[m + 1]) >> 1;
        r.split[7] = 0x7FFFFFFF;
    }
    return t;
}

constexpr ImaRows ROWS = makerows();

inline const ImaRow& rowat(unsigned at)
{
    return *reinterpret_cast<const ImaRow*>(reinterpret_cast<const unsigned char*>(ROWS.row) + at);
}

constexpr unsigned rowof(int index)
{
    return static_cast<unsigned>(index) * sizeof(ImaRow);
}

// One value coded from a state: the state it leaves (the value, the row of its step index),
// its squared error, its nibble, and the other nibble of the two whose offsets bracket the
// value's distance.
struct ImaNode {
    int p;
    unsigned at;
    std::uint32_t e;
    unsigned nibble;
    unsigned other;
};

// The value a magnitude and sign (0 or -1) lead to from p: rarely beyond 16 bits, so the
// clamp is a branch the host predicts.
inline int imaoffset(int p, int level, int neg)
{
    int v = p + ((level ^ neg) - neg);
    if (static_cast<unsigned>(v + 32768) > 0xFFFFu) [[unlikely]]
        v = v < 0 ? -32768 : 32767;
    return v;
}

inline std::uint32_t squared(int v, int x)
{
    auto e = static_cast<std::int64_t>(v - x);
    return static_cast<std::uint32_t>(e * e);
}

inline ImaNode imaapply(int p, const ImaRow& r, int x, unsigned nibble)
{
    unsigned m = nibble & 7;
    int v = imaoffset(p, r.level[m], -static_cast<int>(nibble >> 3));
    return {v, r.next[m], squared(v, x), nibble, 0};
}

// How many of a row's splits a distance passes: on x86-64 four at a time (SSE2 is always
// there), and since they rise, the passed ones are the lowest bits of the mask.
inline unsigned imacount(const ImaRow& r, int mag)
{
#if defined(__x86_64__) || defined(_M_X64)
    __m128i m = _mm_set1_epi32(mag);
    __m128i lo = _mm_cmpgt_epi32(m, _mm_load_si128(reinterpret_cast<const __m128i*>(r.split)));
    __m128i hi = _mm_cmpgt_epi32(m, _mm_load_si128(reinterpret_cast<const __m128i*>(r.split + 4)));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi32(lo, hi)));
    return static_cast<unsigned>(__builtin_ctz(~mask)) >> 1;
#else
    unsigned q = 0;
    for (int k = 0; k < 7; ++k)
        q += static_cast<unsigned>(mag > r.split[k]);
    return q;
#endif
}

// The magnitude whose offset comes nearest x's distance from p (of two equally near, the
// lower): the count of the splits the distance passes. Beside it the other of the two whose
// offsets bracket the distance.
inline ImaNode imanearest(int p, unsigned at, int x)
{
    const ImaRow& r = rowat(at);
    int d = x - p;
    int neg = d < 0 ? -1 : 0;
    int mag = d < 0 ? -d : d;
    unsigned q = imacount(r, mag);
    int level = r.level[q];
    int v = imaoffset(p, level, neg);
    unsigned up = static_cast<unsigned>(mag > level) | static_cast<unsigned>(q == 0);
    unsigned other = q + 2 * (up & static_cast<unsigned>(q != 7)) - 1;
    auto sign = static_cast<unsigned>(neg) & 8u;
    return {v, r.next[q], squared(v, x), sign | q, sign | other};
}

// One channel's coding, looking two values ahead: of the two nibbles around each value, the
// one whose error and the errors of coding the next two values nearest after it sum less.
// The nearer nibble's two followers are what the look ahead at the value before coded for
// the one it took, so each value codes four: the other nibble, its two followers, and the
// third follower of the one taken.
struct ImaChain {
    int p;
    unsigned at;
    ImaNode a, a1, a2;  // the nearer nibble of the next value and its two followers
};

inline ImaChain imachain(int p, int index, int x1, int x2, int x3)
{
    ImaChain c{p, rowof(index), {}, {}, {}};
    c.a = imanearest(p, c.at, x1);
    c.a1 = imanearest(c.a.p, c.a.at, x2);
    c.a2 = imanearest(c.a1.p, c.a1.at, x3);
    return c;
}

inline unsigned imastep(ImaChain& c, int x0, int x1, int x2, int x3)
{
    ImaNode b = imaapply(c.p, rowat(c.at), x0, c.a.other);
    std::uint64_t costa = std::uint64_t{c.a.e} + c.a1.e + c.a2.e;
    // Errors only add: the other nibble cannot win where its own error is already as large.
    if (b.e < costa) {
        ImaNode b1 = imanearest(b.p, b.at, x1);
        ImaNode b2 = imanearest(b1.p, b1.at, x2);
        std::uint64_t costb = std::uint64_t{b.e} + b1.e + b2.e;
        if (costb < costa) {
            c.a = b;
            c.a1 = b1;
            c.a2 = b2;
        }
    }
    unsigned nibble = c.a.nibble;
    c.p = c.a.p;
    c.at = c.a.at;
    c.a = c.a1;
    c.a1 = c.a2;
    c.a2 = imanearest(c.a1.p, c.a1.at, x3);
    return nibble;
}

// The squared error of coding the first n frames of one channel nearest from each of the
// step indices given, side by side.
template <int COUNT>
void imatrials(const std::int16_t* in, std::uint32_t n, int stride, int predictor, const int (&index)[COUNT],
               std::uint64_t (&cost)[COUNT])
{
    int p[COUNT];
    unsigned at[COUNT];
    for (int k = 0; k < COUNT; ++k) {
        p[k] = predictor;
        at[k] = rowof(index[k]);
        cost[k] = 0;
    }
    for (std::uint32_t f = 1; f < n; ++f) {
        int x = in[f * static_cast<std::uint32_t>(stride)];
        for (int k = 0; k < COUNT; ++k) {
            ImaNode node = imanearest(p[k], at[k], x);
            p[k] = node.p;
            at[k] = node.at;
            cost[k] += node.e;
        }
    }
}

// The step index a block's coding starts from: the one that codes the first frames of one
// channel (every `stride`th value from `in`) nearest, each value coded nearest; of equals the
// lowest. Every other index of a span around the step the first difference calls for is
// tried, then the two beside the best. Past a few dozen frames the index has adapted
// whatever it began at.
int imastartindex(const std::int16_t* in, std::uint32_t frames, int stride, int predictor)
{
    constexpr std::uint32_t LOOK = 24;
    constexpr int SPAN = 12;
    std::uint32_t n = frames < LOOK ? frames : LOOK;
    int d = n > 1 ? in[stride] - predictor : 0;
    d = d < 0 ? -d : d;
    int centre = 0;
    while (centre < 88 && IMA_STEPS[centre] < d)
        ++centre;
    int from = centre < SPAN ? 0 : centre > 88 - SPAN ? 88 - 2 * SPAN : centre - SPAN;
    int coarse[SPAN + 1];
    std::uint64_t cost[SPAN + 1];
    for (int k = 0; k <= SPAN; ++k)
        coarse[k] = from + 2 * k;
    imatrials(in, n, stride, predictor, coarse, cost);
    int best = 0;
    for (int k = 1; k <= SPAN; ++k)
        best = cost[k] < cost[best] ? k : best;
    int centreindex = coarse[best];
    std::uint64_t least = cost[best];
    int beside[2] = {centreindex > 0 ? centreindex - 1 : centreindex + 1, centreindex < 88 ? centreindex + 1 : 87};
    std::uint64_t near[2];
    imatrials(in, n, stride, predictor, beside, near);
    int chosen = centreindex;
    if (near[0] < least || (near[0] == least && beside[0] < chosen)) {
        least = near[0];
        chosen = beside[0];
    }
    if (near[1] < least || (near[1] == least && beside[1] < chosen))
        chosen = beside[1];
    return chosen;
}

}  // namespace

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

// One channel of a block from its header on: the nibbles written in groups of eight.
struct ImaCoding {
    ImaChain chain;
    int x1, x2, x3;  // the values after the one coded next
    std::uint32_t word;
};

inline ImaCoding imabegin(const std::int16_t* in, std::uint32_t frames, std::uint32_t stride, unsigned char* header)
{
    // A short last block repeats its last value.
    auto value = [&](std::uint32_t f) { return in[(f < frames ? f : frames - 1) * stride]; };
    int first = value(0);
    int index = imastartindex(in, frames, static_cast<int>(stride), first);
    header[0] = static_cast<unsigned char>(first & 0xFF);
    header[1] = static_cast<unsigned char>((first >> 8) & 0xFF);
    header[2] = static_cast<unsigned char>(index);
    return {imachain(first, index, value(1), value(2), value(3)), value(1), value(2), value(3), 0};
}

inline void imanext(ImaCoding& c, int x4, std::uint32_t j)
{
    unsigned nibble = imastep(c.chain, c.x1, c.x2, c.x3, x4);
    c.x1 = c.x2;
    c.x2 = c.x3;
    c.x3 = x4;
    c.word |= nibble << (4 * j);
}

inline void imaflush(ImaCoding& c, unsigned char* at)
{
    for (int b = 0; b < 4; ++b)
        at[b] = static_cast<unsigned char>(c.word >> (8 * b));
    c.word = 0;
}

// Two channels from c0 on, the two chains side by side: each one's latency hides the
// other's.
void imacodepair(const std::int16_t* in, std::uint32_t frames, int ch, int c0, unsigned char* block, std::uint32_t held)
{
    const auto stride = static_cast<std::uint32_t>(ch);
    auto value = [&](std::uint32_t f, int k) { return in[(f < frames ? f : frames - 1) * stride + c0 + k]; };
    ImaCoding left = imabegin(in + c0, frames, stride, block + 4 * c0);
    ImaCoding right = imabegin(in + c0 + 1, frames, stride, block + 4 * (c0 + 1));
    unsigned char* group = block + 4 * stride + 4 * static_cast<std::uint32_t>(c0);
    for (std::uint32_t f = 1; f < held; f += 8, group += 4 * stride) {
        for (std::uint32_t j = 0; j < 8; ++j) {
            imanext(left, value(f + j + 3, 0), j);
            imanext(right, value(f + j + 3, 1), j);
        }
        imaflush(left, group);
        imaflush(right, group + 4);
    }
}

void imacodeone(const std::int16_t* in, std::uint32_t frames, int ch, int c0, unsigned char* block, std::uint32_t held)
{
    const auto stride = static_cast<std::uint32_t>(ch);
    auto value = [&](std::uint32_t f) { return in[(f < frames ? f : frames - 1) * stride + c0]; };
    ImaCoding one = imabegin(in + c0, frames, stride, block + 4 * c0);
    unsigned char* group = block + 4 * stride + 4 * static_cast<std::uint32_t>(c0);
    for (std::uint32_t f = 1; f < held; f += 8, group += 4 * stride) {
        for (std::uint32_t j = 0; j < 8; ++j)
            imanext(one, value(f + j + 3), j);
        imaflush(one, group);
    }
}

void imaencode(const AdpcmLayout& l, const std::int16_t* in, std::uint32_t frames, unsigned char* block,
               std::uint32_t bytes)
{
    const int ch = l.channels;
    const std::uint32_t held = imaframes(bytes, ch);
    std::memset(block, 0, bytes);
    adpcmbypairs(
        ch, [&](int c) { imacodepair(in, frames, ch, c, block, held); },
        [&](int c) { imacodeone(in, frames, ch, c, block, held); });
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
