// rate: sample-rate change by linear interpolation on a common clock whose ticks are the
// least common multiple of the two rates. Interpolation works on 16-bit values. Every
// channel is interpolated at the same positions from its own samples.
#include <cmath>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define RATE_AVX2 1
#endif

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "core/owned.h"
#include "effects/channels.h"
#include "effects/effects.h"

namespace {

// A catch-up of the input position that ran out of input in one call goes on in the next:
// the one after priming takes quotients, the one after an output step shifted values.
enum Catchup : std::int32_t { CATCHUP_NONE = 0, CATCHUP_PRIMING = 1, CATCHUP_STEP = 2 };

// Phases up to this many ticks have their weights in a table.
constexpr std::uint32_t MAXWEIGHTS = 65536;
// A change on one or two channels whose period has up to this many outputs also has the
// period in output order, for the vector loop.
[[maybe_unused]] constexpr std::uint32_t MAXPERIOD = 16384;
// Outputs the period tables run on past the period's end, so that a group of eight that
// starts inside it reads no further.
constexpr std::uint32_t PERIODTAIL = 8;

struct RateState {
    std::uint32_t commonrate;
    std::uint32_t instep;
    std::uint32_t outstep;
    std::int32_t started;
    std::uint32_t inpos;
    std::uint32_t outpos;
    std::int32_t channels;
    std::int32_t catchup;
    // An output frame is made as soon as its two input frames are there, but it is given
    // only once the input is known to reach the position of the frame after it.
    std::int32_t waiting;
    // outstep's inverse modulo instep when the period tables follow the weights, else 0.
    std::uint32_t inverse;
    std::int32_t* held;  // the held frame, then the waiting output frame
    // phase / instep for every phase, or null; then, with the inverse, the period tables.
    double* weights;
};

// The two reductions to 16 bits differ for negative samples with low bits set.
inline std::int32_t quotient(Sample s)
{
    return s / 65536;
}
inline std::int32_t shifted(Sample s)
{
    return s >> 16;
}

// held + (next - held) * phase / instep, truncated toward zero. Its exact value is a
// multiple of 1 / instep, and the double computation (product, division, addition) always
// truncates to the exact value's integer part. With the weight phase / instep from the
// table the result differs from the exact value by less than 2^-34, so a nudge of 2^-20
// toward the value's sign (far less than 1 / instep) gives the same integer part.
inline std::int32_t interpolate(std::int32_t held, std::int32_t next, double weight)
{
    double v = held + (next - held) * weight;
    return static_cast<std::int32_t>(v + std::copysign(0x1p-20, v));
}
inline std::int32_t interpolate(std::int32_t held, std::int32_t next, std::uint32_t phase, double instep)
{
    double v = held + static_cast<double>(next - held) * static_cast<double>(phase) / instep;
    return static_cast<std::int32_t>(v);
}

// Steps whose next input frame is there, while room lasts: no output waits and no catch-up
// runs out. The phase (output position less held position) moves on by outstep without
// branches, and an advance of several frames makes the last of them the held one.
struct Steady {
    const Sample* in;  // the frame after the held one
    Sample* out;
    std::uint32_t phase;
};

template <int Channels>
void steadyraise(Steady& st, const Steady& end, std::int32_t* heldframe, int channels, const double* weights,
                 std::uint32_t outstep, std::uint32_t instep)
{
    const int ch = Channels ? Channels : channels;
    std::int32_t local[Channels ? Channels : 1];
    std::int32_t* held = Channels ? local : heldframe;
    for (int c = 0; Channels && c < ch; ++c)
        local[c] = heldframe[c];
    const Sample* next = st.in;
    Sample* frame = st.out;
    std::uint32_t phase = st.phase;
    for (; frame < end.out && next < end.in; frame += ch) {
        const double weight = weights[phase];
        const std::uint32_t moved = phase + outstep;
        const bool carry = moved >= instep;
        for (int c = 0; c < ch; ++c) {
            frame[c] = shl(interpolate(held[c], quotient(next[c]), weight), 16);
            const std::int32_t reduced = shifted(next[c]);
            held[c] = carry ? reduced : held[c];
        }
        next += carry ? ch : 0;
        phase = carry ? moved - instep : moved;
    }
    for (int c = 0; Channels && c < ch; ++c)
        heldframe[c] = local[c];
    st = {next, frame, phase};
}

// The period of a rate change: the common clock's pattern repeats every instep outputs (outstep
// inputs), output j of a period being interpolated between the period's input frames
// offsets[j] and offsets[j] + 1 with the weight periodweights[j]. Both tables run on
// PERIODTAIL outputs into the next period. Only the x86-64 vector loop reads them.
[[maybe_unused]] inline const double* periodweights(const RateState* r)
{
    return r->weights + r->instep;
}
[[maybe_unused]] inline const std::int32_t* periodoffsets(const RateState* r)
{
    return reinterpret_cast<const std::int32_t*>(r->weights + 2 * r->instep + PERIODTAIL);
}
[[maybe_unused]] inline std::size_t periodbytes(std::uint32_t instep)
{
    return (std::size_t{instep} + PERIODTAIL) * (sizeof(double) + sizeof(std::int32_t));
}

#ifdef RATE_AVX2
// The inverse of a modulo m (a and m coprime), never 0: modulo 1 every number is one.
std::uint32_t modinverse(std::uint32_t a, std::uint32_t m)
{
    if (m == 1)
        return 1;
    std::int64_t t = 0, nt = 1, rr = m, nr = a % m;
    while (nr != 0) {
        const std::int64_t q = rr / nr;
        const std::int64_t tt = t - q * nt;
        t = nt;
        nt = tt;
        const std::int64_t tr = rr - q * nr;
        rr = nr;
        nr = tr;
    }
    return static_cast<std::uint32_t>(t < 0 ? t + m : t);
}

// Four interpolations in doubles, each operation rounding as the scalar one does.
__attribute__((target("avx2"))) inline __m128i interpolate4(__m128i held, __m128i diff, __m256d weight)
{
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d nudge = _mm256_set1_pd(0x1p-20);
    __m256d v = _mm256_add_pd(_mm256_cvtepi32_pd(held), _mm256_mul_pd(_mm256_cvtepi32_pd(diff), weight));
    v = _mm256_add_pd(v, _mm256_or_pd(_mm256_and_pd(v, sign), nudge));
    return _mm256_cvttpd_epi32(v);
}

// Lane i is sample lane[i] of the sixteen at `at`; `upper` marks the lanes beyond eight.
__attribute__((target("avx2"))) inline __m256i window16(const Sample* at, __m256i lane, __m256i upper)
{
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 8));
    return _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(a, lane), _mm256_permutevar8x32_epi32(b, lane), upper);
}

// How a group takes its held and next samples: from eight samples at the first held frame
// (every rise), from sixteen (a fall by up to about two), or gathered one by one.
enum Fetch { FETCH_EIGHT, FETCH_SIXTEEN, FETCH_GATHER };

// Eight output samples per group (eight frames of one channel, four of two) while a group's
// input frames lie before end.in. `held` points at the held frame of period output k.
template <int Channels, Fetch How>
__attribute__((target("avx2"))) void periodsteps(const Sample*& held, std::uint32_t& k, Sample*& out, const Steady& end,
                                                 const double* weights, const std::int32_t* offsets,
                                                 std::uint32_t instep)
{
    constexpr int frames = 8 / Channels;
    const Sample* h = held;
    Sample* o = out;
    std::uint32_t j = k;
    // Lane i of a group reads channel i % Channels of frame i / Channels.
    const __m256i lanechannel = Channels == 1 ? _mm256_setzero_si256() : _mm256_setr_epi32(0, 1, 0, 1, 0, 1, 0, 1);
    const __m256i spread = Channels == 1 ? _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)
                                         : _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i seven = _mm256_set1_epi32(7);
    // Every output's next frame lies before end.in, and so does every sample read.
    const auto room = [&](const Sample* at, std::uint32_t from) {
        if (How == FETCH_EIGHT)
            return at + (frames + 1) * Channels <= end.in;
        if (How == FETCH_SIXTEEN)
            return at + 16 + Channels <= end.in;
        return at + (offsets[from + frames - 1] - offsets[from] + 1) * Channels < end.in;
    };
    while (o + 8 <= end.out && room(h, j)) {
        const __m256i first = _mm256_set1_epi32(offsets[j]);
        __m256i lane = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + j)), first);
        if constexpr (Channels == 2)
            lane = _mm256_add_epi32(_mm256_slli_epi32(_mm256_permutevar8x32_epi32(lane, spread), 1), lanechannel);
        __m256i now, nx;
        if constexpr (How == FETCH_EIGHT) {
            now = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h)), lane);
            nx = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + Channels)), lane);
        } else if constexpr (How == FETCH_SIXTEEN) {
            const __m256i upper = _mm256_cmpgt_epi32(lane, seven);
            now = window16(h, lane, upper);
            nx = window16(h + Channels, lane, upper);
        } else {
            now = _mm256_i32gather_epi32(reinterpret_cast<const int*>(h), lane, 4);
            nx = _mm256_i32gather_epi32(reinterpret_cast<const int*>(h + Channels), lane, 4);
        }
        const __m256i last = _mm256_srai_epi32(now, 16);
        // The quotient by 65536 truncates toward zero: negative samples gain 65535 first.
        const __m256i next =
            _mm256_srai_epi32(_mm256_add_epi32(nx, _mm256_srli_epi32(_mm256_srai_epi32(nx, 31), 16)), 16);
        const __m256i diff = _mm256_sub_epi32(next, last);
        __m256d wlow, whigh;
        if constexpr (Channels == 1) {
            wlow = _mm256_loadu_pd(weights + j);
            whigh = _mm256_loadu_pd(weights + j + 4);
        } else {
            const __m256d w = _mm256_loadu_pd(weights + j);
            wlow = _mm256_permute4x64_pd(w, 0x50);
            whigh = _mm256_permute4x64_pd(w, 0xFA);
        }
        const __m128i low = interpolate4(_mm256_castsi256_si128(last), _mm256_castsi256_si128(diff), wlow);
        const __m128i high = interpolate4(_mm256_extracti128_si256(last, 1), _mm256_extracti128_si256(diff, 1), whigh);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_slli_epi32(_mm256_set_m128i(high, low), 16));
        o += 8;
        h += (offsets[j + frames] - offsets[j]) * Channels;
        j += frames;
        if (j >= instep)
            j %= instep;
    }
    held = h;
    k = j;
    out = o;
}
#endif

template <int Channels>
void steadylower(Steady& st, const Steady& end, std::int32_t* heldframe, int channels, const double* weights,
                 std::uint32_t outstep, std::uint32_t instep)
{
    const int ch = Channels ? Channels : channels;
    std::int32_t local[Channels ? Channels : 1];
    std::int32_t* held = Channels ? local : heldframe;
    for (int c = 0; Channels && c < ch; ++c)
        local[c] = heldframe[c];
    const std::uint32_t whole = outstep / instep;
    const std::uint32_t part = outstep % instep;
    const Sample* next = st.in;
    Sample* frame = st.out;
    std::uint32_t phase = st.phase;
    for (; frame < end.out && next < end.in; frame += ch) {
        const double weight = weights[phase];
        const std::uint32_t moved = phase + part;
        const bool carry = moved >= instep;
        const std::ptrdiff_t advance = (whole + (carry ? 1 : 0)) * static_cast<std::uint32_t>(ch);
        const Sample* last = next + advance - ch;
        for (int c = 0; c < ch; ++c) {
            frame[c] = shl(interpolate(held[c], quotient(next[c]), weight), 16);
            held[c] = shifted(last[c]);
        }
        next += advance;
        phase = carry ? moved - instep : moved;
    }
    for (int c = 0; Channels && c < ch; ++c)
        heldframe[c] = local[c];
    st = {next, frame, phase};
}

// The steady steps through the period tables where they exist: scalar steps until the held
// frame is one of this call's, the vector groups, then scalar steps to the end.
template <int Channels>
void tablesteps(Steady& st, const Steady& end, std::int32_t* heldframe, int channels, const RateState* r)
{
    const bool raise = r->outstep < r->instep;
#ifdef RATE_AVX2
    if constexpr (Channels == 1 || Channels == 2) {
        constexpr int frames = 8 / Channels;
        if (r->inverse) {
            const Sample* start = st.in;
            while (st.in == start && st.out < end.out && st.in < end.in) {
                const Steady one = {end.in, st.out + Channels, 0};
                if (raise)
                    steadyraise<Channels>(st, one, heldframe, channels, r->weights, r->outstep, r->instep);
                else
                    steadylower<Channels>(st, one, heldframe, channels, r->weights, r->outstep, r->instep);
            }
            if (st.in != start) {
                const Sample* held = st.in - Channels;
                auto k = static_cast<std::uint32_t>(std::uint64_t{st.phase} * r->inverse % r->instep);
                // The held frames of a group's outputs lie at most this many frames apart.
                const std::uint64_t span = ((frames - 1) * std::uint64_t{r->outstep} + r->instep - 1) / r->instep;
                const double* weights = periodweights(r);
                const std::int32_t* offsets = periodoffsets(r);
                if (span * Channels + Channels <= 8)
                    periodsteps<Channels, FETCH_EIGHT>(held, k, st.out, end, weights, offsets, r->instep);
                else if (span * Channels + Channels <= 16)
                    periodsteps<Channels, FETCH_SIXTEEN>(held, k, st.out, end, weights, offsets, r->instep);
                else
                    periodsteps<Channels, FETCH_GATHER>(held, k, st.out, end, weights, offsets, r->instep);
                st.in = held + Channels;
                st.phase = static_cast<std::uint32_t>(std::uint64_t{k} * r->outstep % r->instep);
                for (int c = 0; c < Channels; ++c)
                    heldframe[c] = shifted(held[c]);
            }
        }
    }
#endif
    if (raise)
        steadyraise<Channels>(st, end, heldframe, channels, r->weights, r->outstep, r->instep);
    else
        steadylower<Channels>(st, end, heldframe, channels, r->weights, r->outstep, r->instep);
}

void rateparseargs(EffectState* e, int argc, char**)
{
    startpriv<RateState>(e);
    if (argc > 0)
        fatal(BW_ERR_PARAMS, "Rate effect takes no options.");
}

void ratebegin(EffectState* e)
{
    std::int32_t in = e->inparams.rate;
    std::int32_t out = e->outparams.rate;
    if (in <= 0 || out <= 0)
        fatal(BW_ERR_PARAMS, "Rate effect needs an input and an output rate");
    // The product of two accepted rates can pass 2^31, so the common clock is formed in
    // 64 bits; for rates up to 50000 it always fits in 32.
    std::uint64_t common = std::uint64_t(in) * std::uint64_t(out) / std::uint64_t(gcd(in, out));
    if (common > UINT32_MAX)
        fatal(BW_ERR_PARAMS, "Rate effect cannot convert %d to %d", in, out);
    int channels = effectchannels(e);
    RateState* r = startpriv<RateState>(e);
    r->commonrate = static_cast<std::uint32_t>(common);
    r->instep = r->commonrate / static_cast<std::uint32_t>(in);
    r->outstep = r->commonrate / static_cast<std::uint32_t>(out);
    r->channels = channels;
    // The output frames between two input frames must fit in one block: a call that gives
    // output must also take input.
    std::uint64_t perframe = (std::uint64_t{r->instep} + r->outstep - 1) / r->outstep;
    if (perframe * static_cast<std::uint64_t>(channels) > MAXFRAME)
        fatal(BW_ERR_PARAMS,
              "Rate effect cannot raise %d channels from %d to %d: one input frame gives more than %d samples",
              channels, in, out, MAXFRAME);
    r->held = static_cast<std::int32_t*>(channelstate(e, 2 * sizeof(std::int32_t), channels));
    if (r->instep <= MAXWEIGHTS) {
        r->weights = static_cast<double*>(ownedalloc(e, r->instep * sizeof(double)));
        // Without the table every step divides, with the same results.
        if (r->weights) {
            for (std::uint32_t phase = 0; phase < r->instep; ++phase)
                r->weights[phase] = static_cast<double>(phase) / static_cast<double>(r->instep);
        }
    }
#ifdef RATE_AVX2
    // A group of eight outputs must fit in one offer: this also keeps the offsets in 32 bits.
    const std::uint64_t groupframes = 8 * std::uint64_t{r->outstep} / r->instep + 2;
    if (r->weights && r->instep <= MAXPERIOD && (channels == 1 || channels == 2) &&
        groupframes * static_cast<std::uint64_t>(channels) < MAXFRAME && __builtin_cpu_supports("avx2")) {
        auto* grown =
            static_cast<double*>(ownedrealloc(e, r->weights, r->instep * sizeof(double) + periodbytes(r->instep)));
        if (grown) {
            r->weights = grown;
            auto* weights = const_cast<double*>(periodweights(r));
            auto* offsets = const_cast<std::int32_t*>(periodoffsets(r));
            for (std::uint32_t j = 0; j < r->instep + PERIODTAIL; ++j) {
                const std::uint64_t tick = std::uint64_t{j} * r->outstep;
                offsets[j] = static_cast<std::int32_t>(tick / r->instep);
                weights[j] = r->weights[tick % r->instep];
            }
            r->inverse = modinverse(r->outstep, r->instep);
        }
    }
#endif
}

// One call over n input frames with room for m output frames; p frames are consumed and k
// stored. Channels 0 means the run-time count.
template <int Channels, bool Table>
void ratesteps(RateState* r, const Sample* in, Sample* out, int n, int m, int& consumed, int& stored)
{
    const int ch = Channels ? Channels : r->channels;
    std::int32_t local[Channels ? Channels : 1];
    std::int32_t* held = Channels ? local : r->held;
    std::int32_t* waitframe = r->held + ch;
    for (int c = 0; Channels && c < ch; ++c)
        local[c] = r->held[c];
    int p = 0;
    int k = 0;
    if (!r->started) {
        for (int c = 0; c < ch; ++c) {
            out[c] = in[c];
            held[c] = shifted(in[c]);
        }
        p = 1;
        k = 1;
        r->started = 1;
        r->outpos += r->outstep;
        r->catchup = CATCHUP_PRIMING;
    }
    const std::uint32_t instep = r->instep;
    const std::uint32_t outstep = r->outstep;
    const double* weights = r->weights;
    const double dinstep = instep;
    std::uint32_t inpos = r->inpos;
    std::uint32_t outpos = r->outpos;
    std::int32_t catchup = r->catchup;
    // The position just after the last input frame offered; it stays put while frames are
    // consumed and moves with the positions when they are set back.
    std::int64_t seenend = std::int64_t{inpos} + std::int64_t{n - p + 1} * instep;
    // The frame waiting from the last call is given once the input reaches past it; if it
    // does not, the catch-up below takes every frame offered and the call ends.
    if (r->waiting && outpos <= seenend) {
        if (k == m)
            goto leave;
        for (int c = 0; c < ch; ++c)
            out[k * ch + c] = waitframe[c];
        ++k;
        r->waiting = 0;
    }
    if (inpos + instep <= outpos) {
        if (catchup == CATCHUP_PRIMING) {
            for (; inpos + instep <= outpos && p < n; ++p, inpos += instep)
                for (int c = 0; c < ch; ++c)
                    held[c] = quotient(in[p * ch + c]);
        } else {
            for (; inpos + instep <= outpos && p < n; ++p, inpos += instep)
                for (int c = 0; c < ch; ++c)
                    held[c] = shifted(in[p * ch + c]);
        }
        if (inpos + instep <= outpos)
            goto leave;
    }
    if (catchup == CATCHUP_STEP && outpos == inpos) {
        seenend -= inpos;
        outpos = 0;
        inpos = 0;
    }
    catchup = CATCHUP_NONE;
    if constexpr (Table) {
        std::uint32_t phase = outpos - inpos;
        const int steadyend = n - static_cast<int>(outstep / instep) - 1;
        if (p < steadyend && k < m) {
            Steady st = {in + p * ch, out + k * ch, phase};
            Steady end = {in + steadyend * ch, out + m * ch, 0};
            tablesteps<Channels>(st, end, held, ch, r);
            p = static_cast<int>((st.in - in) / ch);
            k = static_cast<int>((st.out - out) / ch);
            phase = st.phase;
        }
        seenend = std::int64_t{n - p + 1} * instep;
        inpos = 0;
        outpos = phase;
    }
    // One output step per pass: interpolate at the output position, move it on, and bring
    // the held frame up to it.
    while (p < n && k < m) {
        const Sample* next = in + p * ch;
        Sample* frame = out + k * ch;
        const std::uint32_t phase = outpos - inpos;
        if constexpr (Table) {
            const double weight = weights[phase];
            for (int c = 0; c < ch; ++c)
                frame[c] = shl(interpolate(held[c], quotient(next[c]), weight), 16);
        } else {
            for (int c = 0; c < ch; ++c)
                frame[c] = shl(interpolate(held[c], quotient(next[c]), phase, dinstep), 16);
        }
        outpos += outstep;
        if (outpos <= seenend) {
            ++k;
        } else {
            for (int c = 0; c < ch; ++c)
                waitframe[c] = frame[c];
            r->waiting = 1;
        }
        for (; inpos + instep <= outpos; ++p, inpos += instep) {
            if (p == n) {
                catchup = CATCHUP_STEP;
                goto leave;
            }
            for (int c = 0; c < ch; ++c)
                held[c] = shifted(next[c]);
            next += ch;
        }
        if (outpos == inpos) {
            seenend -= inpos;
            outpos = 0;
            inpos = 0;
        }
    }
leave:
    for (int c = 0; Channels && c < ch; ++c)
        r->held[c] = local[c];
    r->inpos = inpos;
    r->outpos = outpos;
    r->catchup = catchup;
    consumed = p;
    stored = k;
}

void rateprocess(EffectState* e, const Sample* in, Sample* out, int* isamp, int* osamp)
{
    RateState* r = privof<RateState>(e);
    const int channels = r->channels;
    const int n = *isamp / channels;
    const int m = *osamp / channels;
    int p = 0;
    int k = 0;
    if (n > 0 && m > 0) {
        const RateState saved = *r;
        if (r->weights) {
            switch (channels) {
            case 1: ratesteps<1, true>(r, in, out, n, m, p, k); break;
            case 2: ratesteps<2, true>(r, in, out, n, m, p, k); break;
            default: ratesteps<0, true>(r, in, out, n, m, p, k); break;
            }
        } else {
            ratesteps<0, false>(r, in, out, n, m, p, k);
        }
        // A call that consumed nothing has its output thrown away by the driver: undo it, so
        // that the same positions are produced again once more input is there.
        if (p == 0 && k > 0) {
            *r = saved;
            k = 0;
        }
    }
    *isamp = p * channels;
    *osamp = k * channels;
}

// At the end of the input, an output whose position falls exactly on the last input frame
// needs no frame after it: it is that frame, as held. The output position then moves on, so
// that a second call gives nothing.
void rateflush(EffectState* e, Sample* out, int* osamp)
{
    RateState* r = privof<RateState>(e);
    const int channels = r->channels;
    if (!r->started || r->waiting || r->outpos != r->inpos || *osamp < channels) {
        *osamp = 0;
        return;
    }
    for (int c = 0; c < channels; ++c)
        out[c] = shl(r->held[c], 16);
    r->outpos += r->outstep;
    *osamp = channels;
}

void rateend(EffectState* e)
{
    RateState* r = privof<RateState>(e);
    ownedfree(e, r->held);
    ownedfree(e, r->weights);
    r->held = nullptr;
    r->weights = nullptr;
}

}  // namespace

extern const EffectHandler rateeffect = {
    .name = "rate",
    .flags = EFFECT_RATE | EFFECT_MULTICHANNEL,
    .parseargs = rateparseargs,
    .begin = ratebegin,
    .process = rateprocess,
    .flush = rateflush,
    .end = rateend,
};
