// Microsoft ADPCM (the RIFF multimedia update of 1994), WAV format 2.
//
// A block: the predictor number of each channel (a byte each), then three arrays of signed
// 16-bit little-endian numbers, one per channel in each: the first delta, the second value
// and the first value. The first and second values are the block's first two frames; then
// every byte holds two nibbles, the high one first, channel after channel in each frame.
// A predictor is a pair of coefficients in 1/256 from the header's table.
#include <cstdlib>
#include <cstring>

#include "encoding/adpcm.h"

namespace {

constexpr int ADAPT[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};
constexpr int MINDELTA = 16;
// The delta grows by at most 768/256 a value; held here, it cannot overflow.
constexpr int MAXDELTA = 0x7FFFFFFF / 768;

struct MsState {
    int c1, c2;
    int s1, s2;  // the last value and the one before
    int delta;
};

inline int clamp16(long v)
{
    return v < -32768 ? -32768 : v > 32767 ? 32767 : static_cast<int>(v);
}

inline int predict(const MsState& s)
{
    return static_cast<int>((static_cast<long>(s.s1) * s.c1 + static_cast<long>(s.s2) * s.c2) / 256);
}

inline void adapt(MsState& s, unsigned nibble, int value)
{
    s.s2 = s.s1;
    s.s1 = value;
    int d = static_cast<int>(static_cast<long>(ADAPT[nibble]) * s.delta / 256);
    s.delta = d < MINDELTA ? MINDELTA : d > MAXDELTA ? MAXDELTA : d;
}

inline int msexpand(MsState& s, unsigned nibble)
{
    int signednibble = static_cast<int>(nibble) - ((nibble & 8) ? 16 : 0);
    int value = clamp16(predict(s) + static_cast<long>(signednibble) * s.delta);
    adapt(s, nibble, value);
    return value;
}

std::int16_t load16(const unsigned char* p)
{
    return static_cast<std::int16_t>(p[0] | (p[1] << 8));
}

void store16(unsigned char* p, int v)
{
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}

std::uint32_t msframes(std::uint32_t bytes, int channels)
{
    auto ch = static_cast<std::uint32_t>(channels);
    if (bytes < 7 * ch)
        return 0;
    return 2 + (bytes - 7 * ch) * 2 / ch;
}

std::uint32_t msbytes(std::uint32_t frames, int channels)
{
    auto ch = static_cast<std::uint32_t>(channels);
    std::uint32_t nibbles = frames > 2 ? (frames - 2) * ch : 0;
    return 7 * ch + (nibbles + 1) / 2;
}

const char* msdecode(const AdpcmLayout& l, const unsigned char* block, std::uint32_t frames, std::int16_t* out)
{
    const int ch = l.channels;
    for (int c = 0; c < ch; ++c) {
        if (block[c] >= l.ncoefs)
            return "a predictor the header's table does not have";
    }
    const unsigned char* data = block + 7 * ch;
    const auto stride = static_cast<std::uint32_t>(ch);
    for (int c = 0; c < ch; ++c) {
        unsigned p = block[c];
        MsState s{l.coefs[2 * p], l.coefs[2 * p + 1], load16(block + 3 * ch + 2 * c), load16(block + 5 * ch + 2 * c),
                  load16(block + ch + 2 * c)};
        out[c] = static_cast<std::int16_t>(s.s2);
        if (frames > 1)
            out[ch + c] = static_cast<std::int16_t>(s.s1);
        std::int16_t* o = out + 2 * ch + c;
        if (ch == 1) {
            std::uint32_t f = 2;
            for (; f + 1 < frames; f += 2, o += 2) {
                unsigned byte = data[(f - 2) >> 1];
                o[0] = static_cast<std::int16_t>(msexpand(s, byte >> 4));
                o[1] = static_cast<std::int16_t>(msexpand(s, byte & 15));
            }
            if (f < frames)
                *o = static_cast<std::int16_t>(msexpand(s, data[(f - 2) >> 1] >> 4));
            continue;
        }
        const std::uint32_t nibbles = frames > 2 ? (frames - 2) * stride : 0;
        for (std::uint32_t i = static_cast<std::uint32_t>(c); i < nibbles; i += stride, o += ch) {
            unsigned byte = data[i >> 1];
            *o = static_cast<std::int16_t>(msexpand(s, (i & 1) ? byte & 15 : byte >> 4));
        }
    }
    return nullptr;
}

// The coder's delta update: its delta is never below MINDELTA, so the division by 256 is a
// shift (the decoder's may start negative, from a header, and must divide).
inline void msadaptcoded(MsState& s, unsigned nibble, int value)
{
    s.s2 = s.s1;
    s.s1 = value;
    int d = static_cast<int>(static_cast<unsigned>(ADAPT[nibble] * s.delta) >> 8);
    s.delta = d < MINDELTA ? MINDELTA : d > MAXDELTA ? MAXDELTA : d;
}

// The nibble that lands nearest x from s, applied to s: the rounded quotient of the
// distance by the delta, which clamping can only bring nearer. Its magnitude is the count of
// the multiples of the delta, one to eight, that the distance plus half the delta reaches;
// the comparisons run side by side, where a division would hold up the next value. Every
// term fits 32 bits (the delta is held below 2^31 / 768).
inline __attribute__((always_inline)) unsigned mscompress(MsState& s, int x)
{
    const int pred = predict(s);
    const int d = x - pred;
    const int delta = s.delta;
    const int t = (d < 0 ? -d : d) + (delta >> 1);
    const int d2 = delta << 1, d4 = delta << 2;
    const int count = (t >= delta) + (t >= d2) + (t >= d2 + delta) + (t >= d4) + (t >= d4 + delta) + (t >= d4 + d2) +
                      (t >= d4 + d2 + delta) + (t >= delta << 3);
    const int q = d < 0 ? -count : count < 7 ? count : 7;
    unsigned nibble = static_cast<unsigned>(q) & 15;
    msadaptcoded(s, nibble, clamp16(pred + q * delta));
    return nibble;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define WIDELOOP __attribute__((target_clones("avx2", "default")))
#else
#define WIDELOOP
#endif

// The predictor that leaves the least residual of one channel's values (every `stride`th
// from `in`), the first of equals. The values are taken a run at a time into a row of their
// own, so that each predictor's sum runs in lanes.
WIDELOOP std::uint32_t msleastresidual(const AdpcmLayout& l, const std::int16_t* in, int stride, std::uint32_t frames)
{
    constexpr std::uint32_t RUN = 256;
    const std::uint32_t n = l.ncoefs < 8 ? l.ncoefs : 8;
    std::int64_t totals[8] = {};
    std::int32_t row[RUN + 2];
    const auto step = static_cast<std::uint32_t>(stride);
    for (std::uint32_t from = 0; from + 2 < frames; from += RUN) {
        std::uint32_t count = frames - from - 2 < RUN ? frames - from - 2 : RUN;
        for (std::uint32_t k = 0; k < count + 2; ++k)
            row[k] = in[(from + k) * step];
        for (std::uint32_t p = 0; p < n; ++p) {
            const std::int32_t c1 = l.coefs[2 * p], c2 = l.coefs[2 * p + 1];
            std::int64_t total = 0;
            for (std::uint32_t k = 0; k < count; ++k) {
                std::int32_t v = row[k + 1] * c1 + row[k] * c2;
                // v / 256, toward zero
                std::int32_t r = row[k + 2] - ((v + ((v >> 31) & 255)) >> 8);
                total += static_cast<std::int64_t>(r) * r;
            }
            totals[p] += total;
        }
    }
    std::uint32_t chosen = 0;
    for (std::uint32_t p = 1; p < n; ++p)
        chosen = totals[p] < totals[chosen] ? p : chosen;
    // Beyond eight predictors, the rest in turn.
    std::int64_t least = totals[chosen];
    for (std::uint32_t p = n; p < l.ncoefs && p < 256; ++p) {
        const std::int32_t c1 = l.coefs[2 * p], c2 = l.coefs[2 * p + 1];
        std::int64_t total = 0;
        for (std::uint32_t f = 2; f < frames; ++f) {
            std::int32_t v = in[(f - 1) * step] * c1 + in[(f - 2) * step] * c2;
            std::int32_t r = in[f * step] - ((v + ((v >> 31) & 255)) >> 8);
            total += static_cast<std::int64_t>(r) * r;
        }
        if (total < least) {
            least = total;
            chosen = p;
        }
    }
    return chosen;
}

// What a channel's opening leaves, its header written: the state the coding goes on
// from at frame `from`, with the nibbles of the frames before it.
struct MsOpening {
    MsState state;
    std::uint32_t from;
    unsigned char nibbles[256];  // of frames 2 to from - 1
};

// A channel's block header: the predictor that leaves the least residual of the input
// itself, and the first delta of a ladder that codes the opening frames with the least
// squared error.
void msopening(const AdpcmLayout& l, const std::int16_t* in, std::uint32_t frames, int c, unsigned char* block,
               MsOpening& o)
{
    const int ch = l.channels;
    auto value = [&](std::uint32_t f) { return static_cast<int>(in[(f < frames ? f : frames - 1) * ch + c]); };
    std::uint32_t chosen = msleastresidual(l, in + c, ch, frames);
    // The ladder's codings run side by side: each one's latency hides the others'.
    constexpr std::uint32_t OPENING = 32;
    constexpr int RUNGS = 11;  // 16 to 16384
    const std::uint32_t opening = frames < OPENING ? frames : OPENING;
    MsState trial[RUNGS];
    std::int64_t total[RUNGS];
    for (int k = 0; k < RUNGS; ++k) {
        trial[k] = MsState{l.coefs[2 * chosen], l.coefs[2 * chosen + 1], value(1), value(0), MINDELTA << k};
        total[k] = 0;
    }
    for (std::uint32_t f = 2; f < opening; ++f) {
        int x = value(f);
        for (int k = 0; k < RUNGS; ++k) {
            mscompress(trial[k], x);
            std::int64_t e = trial[k].s1 - x;
            total[k] += e * e;
        }
    }
    int rung = 0;
    for (int k = 1; k < RUNGS; ++k)
        rung = total[k] < total[rung] ? k : rung;
    const MsState best{l.coefs[2 * chosen], l.coefs[2 * chosen + 1], value(1), value(0), MINDELTA << rung};
    o.state = best;
    o.from = 2;
    // The input's fit misleads where the coding cannot follow the input (sudden steps,
    // pulses): there the first predictor (the last value again), whose errors feed back the
    // least, often codes nearer. The two are coded side by side over the first frames from
    // that delta, and the nearer kept, with its coding of those frames.
    if (chosen != 0 && l.ncoefs > 0) {
        constexpr std::uint32_t WINDOW = 256;
        const std::uint32_t window = frames < WINDOW ? frames : WINDOW;
        MsState pair[2] = {best, {l.coefs[0], l.coefs[1], value(1), value(0), MINDELTA << rung}};
        unsigned char nibbles[2][WINDOW];
        std::int64_t sum[2] = {};
        for (std::uint32_t f = 2; f < window; ++f) {
            int x = value(f);
            for (int k = 0; k < 2; ++k) {
                nibbles[k][f - 2] = static_cast<unsigned char>(mscompress(pair[k], x));
                std::int64_t e = pair[k].s1 - x;
                sum[k] += e * e;
            }
        }
        const int kept = sum[1] < sum[0] ? 1 : 0;
        chosen = kept ? 0 : chosen;
        o.state = pair[kept];
        o.from = window > 2 ? window : 2;
        std::memcpy(o.nibbles, nibbles[kept], o.from - 2);
    }
    block[c] = static_cast<unsigned char>(chosen);
    store16(block + ch + 2 * c, best.delta);
    store16(block + 3 * ch + 2 * c, best.s1);
    store16(block + 5 * ch + 2 * c, best.s2);
}

// N channels from c0 on, side by side: each one's latency hides the other's.
template <int N>
void mscodechannels(const AdpcmLayout& l, const std::int16_t* in, std::uint32_t frames, int c0, unsigned char* block,
                    std::uint32_t held)
{
    const int ch = l.channels;
    const auto stride = static_cast<std::uint32_t>(ch);
    // Frames past the input repeat its last value.
    auto value = [&](std::uint32_t f, int k) {
        return static_cast<int>(in[(f < frames ? f : frames - 1) * stride + static_cast<std::uint32_t>(c0 + k)]);
    };
    unsigned char* data = block + 7 * ch;
    auto put = [&](std::uint32_t f, int k, unsigned nibble) {
        std::uint32_t i = (f - 2) * stride + static_cast<std::uint32_t>(c0 + k);
        data[i >> 1] = static_cast<unsigned char>(data[i >> 1] | ((i & 1) ? nibble : nibble << 4));
    };
    MsOpening o[N];
    MsState s[N];
    std::uint32_t start = 2;
    for (int k = 0; k < N; ++k) {
        msopening(l, in, frames, c0 + k, block, o[k]);
        s[k] = o[k].state;
        for (std::uint32_t f = 2; f < o[k].from && f < held; ++f)
            put(f, k, o[k].nibbles[f - 2]);
        start = o[k].from > start ? o[k].from : start;
    }
    // A channel whose opening coded fewer frames catches up alone.
    for (int k = 0; k < N; ++k) {
        for (std::uint32_t f = o[k].from; f < start && f < held; ++f)
            put(f, k, mscompress(s[k], value(f, k)));
    }
    std::uint32_t f = start;
    if (N == 1 && ch == 1 && ((f - 2) & 1) == 0) {
        // Mono: a byte at a time, from two values of the input.
        const std::uint32_t within = held < frames ? held : frames;
        for (; f + 1 < within; f += 2) {
            unsigned high = mscompress(s[0], in[f]);
            data[(f - 2) >> 1] = static_cast<unsigned char>(high << 4 | mscompress(s[0], in[f + 1]));
        }
    }
    for (; f < held; ++f) {
        for (int k = 0; k < N; ++k)
            put(f, k, mscompress(s[k], value(f, k)));
    }
}

void msencode(const AdpcmLayout& l, const std::int16_t* in, std::uint32_t frames, unsigned char* block,
              std::uint32_t bytes)
{
    const int ch = l.channels;
    const std::uint32_t held = msframes(bytes, ch);
    std::memset(block, 0, bytes);
    adpcmbypairs(
        ch, [&](int c) { mscodechannels<2>(l, in, frames, c, block, held); },
        [&](int c) { mscodechannels<1>(l, in, frames, c, block, held); });
}

std::uint32_t msblock(std::int32_t rate, int channels)
{
    return adpcmblocksize(rate, channels, 2);
}

}  // namespace

extern const AdpcmCodec msadpcmcodec = {
    .name = "MS ADPCM",
    .style = STYLE_MS_ADPCM,
    .headerbytes = 7,
    .framesin = msframes,
    .decode = msdecode,
    .encode = msencode,
    .bytesfor = msbytes,
    .blockfor = msblock,
};
