// resample: sample-rate change through a band-limited filter, each channel on its own, from
// the input's rate to the output's. The output is time-aligned with the input and has
// round(N x out / in) frames for N input frames.
//
// Filter design. With g the greatest common divisor of the rates, up = out / g and
// down = in / g, output frame n lies at input time n x down / up: input frame
// floor(n x down / up) and phase (n x down) mod up, one of `up` fractions of an input frame.
// Each phase has its own row of T taps (a polyphase filter): the samples of the T input frames
// around the output's time, weighted by a low-pass kernel taken at their distances from it.
// The kernel is an ideal low-pass (a sinc) times a Kaiser window:
//   h(t) = 2 fc sinc(2 fc t) I0(beta sqrt(1 - (2t / T)^2)) / I0(beta),  |t| <= T / 2,
// t in input frames. The band kept is that of the lower of the two rates: its Nyquist
// frequency is ny = min(in, out) / 2 / in cycles per input frame. The passband must be flat to
// 0.9 ny and the stopband start at ny itself, so that nothing above the output's Nyquist
// frequency folds back (when lowering) and no image of the input shows above its own (when
// raising); the cut-off fc lies in the middle, 0.95 ny, and the transition band is 0.1 ny wide.
// Kaiser's formulas for an attenuation of A dB over a transition of w cycles per frame give
// beta = 0.1102 (A - 8.7) and T = (A - 7.95) / (14.36 w) taps; A is 110, which leaves margin
// over the 100 dB wanted for the window's own approximations and the single-precision
// arithmetic, and keeps the passband ripple near 10^(-110/20), far inside +-0.01 dB. T is
// rounded up to a multiple of 8 for the vector loop (taps beyond the window weigh 0). Each
// phase's taps add up to about 1, so the level of a tone in the passband is kept.
//
// Arithmetic. The same bytes on every host: the coefficients are built with additions,
// multiplications, divisions and exact roundings only, which IEEE arithmetic gives alike
// everywhere. The design is cheap: every coefficient samples the kernel at a multiple of
// 1 / fractions, so the even kernel is taken once per multiple; its sine by the sum of angles
// from a series at taps/2 + fractions points, its window by Horner's rule on the Bessel
// function's series in 1 - (2t / T)^2, whose coefficients are computed once. The filter sums
// in single precision in a fixed order, 32 partial sums over the taps k mod 32 and then a
// fixed tree; the build never fuses a multiply with an add. Single precision keeps 24 bits of
// every sample and puts the error of a sum of products near -140 dB of full scale, far below
// a 16-bit step. Each output is rounded to the nearest value the output file stores (a
// multiple of 2^24 for 8-bit data, 2^16 for 16-bit, 2^8 for 24-bit, 1 otherwise; halves away
// from zero; for u-law and A-law the level nearest by its decoded value) and saturates at
// full scale.
//
// Where the rates share little (more phases than 1024 per input frame when raising the rate,
// 1024 / f when lowering it by a factor f, whose kernel is f times wider), the table holds that
// many phases plus one and a phase between two rows takes the straight line between them: the
// kernel's curvature over one such step makes that error about 2.5e-7 of a tap (-130 dB), and
// the tests hold such rates to the same figures as the others. A table then has about 1024 x
// 143 coefficients (0.6 MB) whatever the rates, where one of `up` rows could take 28 MB.
//
// Option -q: a quicker filter of 80 dB, passband flat to 0.8 ny, for a third of the taps.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define RESAMPLE_AVX2 1
#endif

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "core/owned.h"
#include "effects/channels.h"
#include "effects/effects.h"

namespace {

constexpr double PI = 3.14159265358979323846;
// Phases per input frame that a table needs when the rate is raised; lowering it by a factor
// f, the kernel is f times wider and 1/f of them do.
constexpr std::uint32_t TABLEPHASES = 1024;
// The rates the filter is designed and tested for.
constexpr std::int32_t MINRESAMPLE = 100;
constexpr std::int32_t MAXRESAMPLE = 192000;
// Filter memory beyond this is refused: a run of thousands of channels at a very low rate.
constexpr std::uint64_t MAXHISTORY = std::uint64_t{16} << 20;

struct Design {
    double attenuation;  // dB
    double passband;     // fraction of the lower Nyquist frequency kept flat
};
constexpr Design FINE = {110.0, 0.9};
constexpr Design QUICK = {80.0, 0.8};

// The values the output stores: multiples of a step, within full scale, or the levels of a
// G.711 code.
struct Grid {
    std::int64_t step;
    double inverse;
    double top;  // in steps
    double bottom;
    const std::int32_t* levels;  // G.711: the 128 magnitudes its codes decode to, ascending
};

Grid makegrid(double step, const std::int32_t* levels)
{
    return Grid{static_cast<std::int64_t>(step), 1.0 / step, std::floor(2147483647.0 / step), -2147483648.0 / step,
                levels};
}

using Levels = std::array<std::int32_t, 128>;

// The 16-bit magnitudes of the codes of one sign, in the order of the code's bits after its
// sign: exponent then mantissa.
const Levels ULAWLEVELS = [] {
    Levels l{};
    for (int c = 0; c < 128; ++c)
        l[static_cast<std::size_t>(c)] = ((((c & 15) << 3) + 0x84) << (c >> 4)) - 0x84;
    return l;
}();
const Levels ALAWLEVELS = [] {
    Levels l{};
    for (int c = 0; c < 128; ++c)
        l[static_cast<std::size_t>(c)] = c < 16 ? ((c & 15) << 4) + 8 : ((((c & 15) << 4) + 0x108) << ((c >> 4) - 1));
    return l;
}();

// The level nearest to y by its decoded value. A tie takes the larger magnitude, as a G.711
// encoder does at the boundary between two codes; 0 is positive.
Sample nearestlevel(float y, const std::int32_t* levels)
{
    double v = std::fabs(static_cast<double>(y)) / 65536.0;
    const std::int32_t* at = std::lower_bound(levels, levels + 128, v, [](std::int32_t l, double x) { return l < x; });
    std::int32_t level = at == levels + 128 ? levels[127] : *at;
    if (at != levels && at != levels + 128 && v - at[-1] < *at - v)
        level = at[-1];
    return static_cast<Sample>(y < 0 ? -level * 65536 : level * 65536);
}

// The nearest stored value (halves of a step away from zero), saturated at full scale.
inline __attribute__((always_inline)) Sample quantize(float y, const Grid& g)
{
    if (g.levels)
        return nearestlevel(y, g.levels);
    double v = std::min(std::max(static_cast<double>(y) * g.inverse, g.bottom), g.top);
    auto q = static_cast<std::int64_t>(v + (v < 0 ? -0.5 : 0.5));
    return static_cast<Sample>(q * g.step);
}

struct ResampleRecord {
    std::int32_t channels;
    std::uint32_t up;
    std::uint32_t down;
    std::uint32_t taps;
    std::uint32_t rows;       // phases in the table (up, or fractions + 1)
    std::uint32_t fractions;  // of an input frame, between two rows
    bool interpolated;        // a phase between two rows takes the line between them
    float* table;             // rows x taps
    float* scratch;           // the interpolated row
    float* history;           // per channel: capacity frames, the filter's input
    std::uint32_t capacity;   // frames per channel
    std::uint32_t held;       // frames held in the history, from its start
    std::uint32_t start;      // frame of the history where the next output's taps begin
    std::uint32_t phase;      // phase of the next output
    std::uint64_t consumed;   // input frames taken
    std::uint64_t produced;   // output frames made
    Grid grid;
};

struct ResampleState {
    std::int32_t quick;
    ResampleRecord* record;
};

// sin(pi x) by its Taylor series after reducing x to [-1/2, 1/2].
double sinpi(double x)
{
    double n = std::floor(x + 0.5);
    double y = PI * (x - n);
    double term = y;
    double sum = y;
    for (int k = 1; k <= 12; ++k) {
        term *= -y * y / ((2.0 * k) * (2.0 * k + 1.0));
        sum += term;
    }
    // n is a whole number: even exactly when half of it is whole.
    return std::floor(n / 2.0) * 2.0 == n ? sum : -sum;
}

// The window's power series in u = 1 - r^2: I0(beta sqrt(u)) = sum over k of
// (beta^2 / 4)^k / (k!)^2 u^k. Its terms for u = 1 fall below 1e-17 of the first (I0 >= 1)
// within MAXTERMS for every beta used here.
constexpr int MAXTERMS = 40;

struct Kernel {
    double fc;    // cut-off, cycles per input frame
    double half;  // half the window's length, input frames
    double series[MAXTERMS];
    int terms;
    double norm;  // 1 / I0(beta)
};

Kernel makekernel(double fc, double beta, double half)
{
    Kernel k{};
    k.fc = fc;
    k.half = half;
    double quarter = beta * beta / 4.0;
    double term = 1.0;
    k.series[0] = 1.0;
    k.terms = 1;
    while (k.terms < MAXTERMS && term >= 1e-17) {
        term *= quarter / (static_cast<double>(k.terms) * k.terms);
        k.series[k.terms++] = term;
    }
    double sum = 0.0;
    for (int j = k.terms - 1; j >= 0; --j)
        sum = sum + k.series[j];
    k.norm = 1.0 / sum;
    return k;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define DESIGNLOOP __attribute__((target_clones("avx2", "default")))  // the design and the input loops
#else
#define DESIGNLOOP
#endif

// Lanes of the design loop: Horner's rule over a group keeps its values in registers.
using Doubles = double __attribute__((vector_size(32)));
constexpr std::uint32_t SPAN = 8;

// Taken through memory, so that no function passes a vector by value.
inline __attribute__((always_inline)) void loaddoubles(Doubles* v, const double* p)
{
    std::memcpy(v, p, sizeof *v);
}

// The kernel at t = q + p / fractions for p = 0 .. fractions - 1 into h, the arrays padded to
// a multiple of SPAN:
//   h(t) = 2 fc sinc(2 fc t) w(t),
// the sine by the sum of angles from sin and cos of pi 2 fc q (sq, cq) and of pi 2 fc p /
// fractions (sp, cp), the window by Horner's rule in u = 1 - (t / half)^2. The same
// operations on every lane.
DESIGNLOOP void kernelspan(const Kernel& k, double q, double sq, double cq, const double* frac, const double* sp,
                           const double* cp, float* h, std::uint32_t fractions)
{
    const double inverse = 1.0 / k.half;
    const double scale = 2.0 * k.fc * k.norm;
    const double twofc = 2.0 * k.fc;
    const double top = k.series[k.terms - 1];
    const Doubles zero = {0.0, 0.0, 0.0, 0.0};
    const Doubles one = zero + 1.0;
    for (std::uint32_t p = 0; p < fractions; p += SPAN) {
        Doubles f0, f1, s0, s1, c0, c1;
        loaddoubles(&f0, frac + p);
        loaddoubles(&f1, frac + p + 4);
        loaddoubles(&s0, sp + p);
        loaddoubles(&s1, sp + p + 4);
        loaddoubles(&c0, cp + p);
        loaddoubles(&c1, cp + p + 4);
        Doubles t0 = q + f0, t1 = q + f1;
        Doubles r0 = t0 * inverse, r1 = t1 * inverse;
        Doubles u0 = 1.0 - r0 * r0, u1 = 1.0 - r1 * r1;
        Doubles w0 = zero + top, w1 = zero + top;
        for (int j = k.terms - 2; j >= 0; --j) {
            const double a = k.series[j];
            w0 = w0 * u0 + a;
            w1 = w1 * u1 + a;
        }
        Doubles x0 = twofc * t0, x1 = twofc * t1;
        Doubles sine0 = sq * c0 + cq * s0;
        Doubles sine1 = sq * c1 + cq * s1;
        Doubles sinc0 = x0 == zero ? one : sine0 / (PI * (x0 == zero ? one : x0));
        Doubles sinc1 = x1 == zero ? one : sine1 / (PI * (x1 == zero ? one : x1));
        Doubles v0 = scale * sinc0 * w0, v1 = scale * sinc1 * w1;
        for (int l = 0; l < 4; ++l) {
            h[p + l] = static_cast<float>(v0[l]);
            h[p + 4 + l] = static_cast<float>(v1[l]);
        }
    }
}

double cospi(double x)
{
    return sinpi(x + 0.5);
}

float* allocfloats(const EffectState* e, std::uint64_t count)
{
    auto* p = static_cast<float*>(ownedalloc(e, static_cast<std::size_t>(count) * sizeof(float)));
    if (!p)
        fatal("The 'resample' effect cannot allocate %llu bytes",
              static_cast<unsigned long long>(count * sizeof(float)));
    return p;
}

// The table: row `row` of `rows`, tap j weighs input frame first + j for an output at time
// first + taps/2 - 1 + row/fractions, at t = j - (taps/2 - 1) - row/fractions from it. Every
// such t is a multiple of 1/fractions, so the kernel, which is even and zero from taps/2 on,
// is taken once at each multiple m/fractions, m = q x fractions + p below taps/2 x fractions,
// and each coefficient is the sample at its |m|.
void filltable(const EffectState* e, const Kernel& k, float* table, std::uint32_t taps, std::uint32_t rows,
               std::uint32_t fractions)
{
    const std::uint32_t halftaps = taps / 2;
    const std::uint32_t padded = (fractions + SPAN - 1) / SPAN * SPAN;
    const std::size_t scratchbytes = std::size_t{padded} * (3 * sizeof(double) + sizeof(float));
    auto* scratch = static_cast<double*>(ownedalloc(e, scratchbytes));
    if (!scratch)
        fatal("The 'resample' effect cannot allocate %zu bytes", scratchbytes);
    double* frac = scratch;
    double* sp = frac + padded;
    double* cp = sp + padded;
    auto* h = reinterpret_cast<float*>(cp + padded);
    for (std::uint32_t p = 0; p < padded; ++p) {
        frac[p] = static_cast<double>(p) / fractions;
        sp[p] = sinpi(2.0 * k.fc * frac[p]);
        cp[p] = cospi(2.0 * k.fc * frac[p]);
    }
    // Each sample h = kernel(q + p / fractions) goes where its |m| is. Row a x fractions + b
    // (a is 0, or 1 for the last row of an interpolated table) has tap j <= centre at
    // q = centre - j + a, p = b; a tap after the centre at q = j - centre - a, p = 0 when b is 0,
    // else at q = j - centre - 1 - a, p = fractions - b. Taps at q = taps/2 stay 0.
    std::fill(table, table + std::size_t{rows} * taps, 0.0f);
    const std::uint32_t centre = halftaps - 1;
    const bool last = rows > fractions;
    auto at = [&](std::uint32_t row, std::uint32_t j) -> float& { return table[std::size_t{row} * taps + j]; };
    for (std::uint32_t q = 0; q < halftaps; ++q) {
        double angle = 2.0 * k.fc * q;
        kernelspan(k, q, sinpi(angle), cospi(angle), frac, sp, cp, h, padded);
        for (std::uint32_t p = 0; p < fractions; ++p)
            at(p, centre - q) = h[p];
        for (std::uint32_t p = 1; p < fractions; ++p)
            at(fractions - p, centre + 1 + q) = h[p];
        if (q > 0)
            at(0, centre + q) = h[0];
        if (last) {
            if (q > 0)
                at(fractions, centre - q + 1) = h[0];
            at(fractions, centre + q + 1) = h[0];
        }
    }
    ownedfree(scratch);
}

// Eight partial sums over the taps k mod 8, then a fixed tree: the same on every host.
using Lanes = float __attribute__((vector_size(32)));

// Taken through memory, so that no function passes a vector by value.
inline __attribute__((always_inline)) void load8(Lanes* v, const float* p)
{
    std::memcpy(v, p, sizeof *v);
}

using HalfLanes = float __attribute__((vector_size(16)));

// sum += the eight products of c and x.
inline __attribute__((always_inline)) void addproduct(Lanes& sum, const float* c, const float* x)
{
    Lanes a, b;
    load8(&a, c);
    load8(&b, x);
    sum += a * b;
}

// The eight lanes: the upper four onto the lower four, then ((0 + 2) + (1 + 3)).
inline __attribute__((always_inline)) float reduce(const Lanes& s)
{
    HalfLanes low, high;
    std::memcpy(&low, &s, sizeof low);
    std::memcpy(&high, reinterpret_cast<const char*>(&s) + sizeof low, sizeof high);
    HalfLanes h = low + high;
    return (h[0] + h[2]) + (h[1] + h[3]);
}

// Four sums of eight lanes, so that the additions do not wait on each other: lane l of sum q
// takes the taps k with k mod 32 = 8q + l, in order (the last taps, fewer than 32, go to the
// first sums eight at a time); then the four sums pairwise and the eight lanes by a fixed tree. Inlined into the loop
// built for each kind of host.
#define RESAMPLE_INLINE inline __attribute__((always_inline))

RESAMPLE_INLINE float dot(const float* c, const float* x, std::uint32_t taps)
{
    Lanes s0 = {}, s1 = {}, s2 = {}, s3 = {};
    std::uint32_t j = 0;
    for (; j + 32 <= taps; j += 32) {
        Lanes a0, a1, a2, a3, b0, b1, b2, b3;
        load8(&a0, c + j);
        load8(&b0, x + j);
        load8(&a1, c + j + 8);
        load8(&b1, x + j + 8);
        load8(&a2, c + j + 16);
        load8(&b2, x + j + 16);
        load8(&a3, c + j + 24);
        load8(&b3, x + j + 24);
        s0 += a0 * b0;
        s1 += a1 * b1;
        s2 += a2 * b2;
        s3 += a3 * b3;
    }
    if (j < taps)
        addproduct(s0, c + j, x + j), j += 8;
    if (j < taps)
        addproduct(s1, c + j, x + j), j += 8;
    if (j < taps)
        addproduct(s2, c + j, x + j);
    Lanes sum = (s0 + s1) + (s2 + s3);
    return reduce(sum);
}

// Two channels under one row of coefficients: each sum is the one dot makes.
RESAMPLE_INLINE void dot2(const float* c, const float* x, const float* y, std::uint32_t taps, float* outx, float* outy)
{
    Lanes p0 = {}, p1 = {}, p2 = {}, p3 = {}, q0 = {}, q1 = {}, q2 = {}, q3 = {};
    std::uint32_t j = 0;
    for (; j + 32 <= taps; j += 32) {
        Lanes a0, a1, a2, a3, b, d;
        load8(&a0, c + j);
        load8(&a1, c + j + 8);
        load8(&a2, c + j + 16);
        load8(&a3, c + j + 24);
        load8(&b, x + j);
        load8(&d, y + j);
        p0 += a0 * b;
        q0 += a0 * d;
        load8(&b, x + j + 8);
        load8(&d, y + j + 8);
        p1 += a1 * b;
        q1 += a1 * d;
        load8(&b, x + j + 16);
        load8(&d, y + j + 16);
        p2 += a2 * b;
        q2 += a2 * d;
        load8(&b, x + j + 24);
        load8(&d, y + j + 24);
        p3 += a3 * b;
        q3 += a3 * d;
    }
    if (j < taps)
        addproduct(p0, c + j, x + j), addproduct(q0, c + j, y + j), j += 8;
    if (j < taps)
        addproduct(p1, c + j, x + j), addproduct(q1, c + j, y + j), j += 8;
    if (j < taps)
        addproduct(p2, c + j, x + j), addproduct(q2, c + j, y + j);
    Lanes psum = (p0 + p1) + (p2 + p3);
    Lanes qsum = (q0 + q1) + (q2 + q3);
    *outx = reduce(psum);
    *outy = reduce(qsum);
}

// One channel under two rows: two outputs at once, each sum the one dot makes, so that the
// steps of the two overlap.
RESAMPLE_INLINE void dotpair(const float* c, const float* x, const float* d, const float* y, std::uint32_t taps,
                             float* outx, float* outy)
{
    Lanes p0 = {}, p1 = {}, p2 = {}, p3 = {}, q0 = {}, q1 = {}, q2 = {}, q3 = {};
    std::uint32_t j = 0;
    for (; j + 32 <= taps; j += 32) {
        addproduct(p0, c + j, x + j);
        addproduct(q0, d + j, y + j);
        addproduct(p1, c + j + 8, x + j + 8);
        addproduct(q1, d + j + 8, y + j + 8);
        addproduct(p2, c + j + 16, x + j + 16);
        addproduct(q2, d + j + 16, y + j + 16);
        addproduct(p3, c + j + 24, x + j + 24);
        addproduct(q3, d + j + 24, y + j + 24);
    }
    if (j < taps)
        addproduct(p0, c + j, x + j), addproduct(q0, d + j, y + j), j += 8;
    if (j < taps)
        addproduct(p1, c + j, x + j), addproduct(q1, d + j, y + j), j += 8;
    if (j < taps)
        addproduct(p2, c + j, x + j), addproduct(q2, d + j, y + j);
    Lanes psum = (p0 + p1) + (p2 + p3);
    Lanes qsum = (q0 + q1) + (q2 + q3);
    *outx = reduce(psum);
    *outy = reduce(qsum);
}

// The values the output stores: the writers keep the top bits of a sample.
Grid outputgrid(const AudioParams& out)
{
    if (out.style == STYLE_ULAW)
        return makegrid(65536.0, ULAWLEVELS.data());
    if (out.style == STYLE_ALAW)
        return makegrid(65536.0, ALAWLEVELS.data());
    if (out.size == SIZE_BYTES)
        return makegrid(16777216.0, nullptr);
    if (out.size == SIZE_SHORTS)
        return makegrid(65536.0, nullptr);
    if (out.size == SIZE_24BIT)
        return makegrid(256.0, nullptr);
    return makegrid(1.0, nullptr);
}

ResampleRecord* recordof(EffectState* e)
{
    return privof<ResampleState>(e)->record;
}

void resampleparseargs(EffectState* e, int argc, char** argv)
{
    ResampleState* s = startpriv<ResampleState>(e);
    if (argc == 1 && std::strcmp(argv[0], "-q") == 0)
        s->quick = 1;
    else if (argc > 0)
        fatal("Resample effect takes only the option '-q'.");
}

void resamplebegin(EffectState* e)
{
    std::int32_t in = e->inparams.rate;
    std::int32_t out = e->outparams.rate;
    if (in < MINRESAMPLE || in > MAXRESAMPLE || out < MINRESAMPLE || out > MAXRESAMPLE)
        fatal("Resample effect converts rates of %d to %d, not %d to %d", MINRESAMPLE, MAXRESAMPLE, in, out);
    int channels = effectchannels(e);
    ResampleState* s = privof<ResampleState>(e);
    auto* r = static_cast<ResampleRecord*>(ownedalloc(e, sizeof(ResampleRecord)));
    if (!r)
        fatal("The 'resample' effect cannot allocate %zu bytes", sizeof(ResampleRecord));
    s->record = r;
    std::int32_t g = gcd(in, out);
    r->channels = channels;
    r->up = static_cast<std::uint32_t>(out / g);
    r->down = static_cast<std::uint32_t>(in / g);
    r->grid = outputgrid(e->outparams);
    // The output frames of one input frame must fit in one block.
    std::uint64_t perframe = (r->up + r->down - 1) / r->down;
    if (perframe * static_cast<std::uint64_t>(channels) > MAXFRAME)
        fatal("Resample effect cannot raise %d channels from %d to %d: one input frame gives more than %d samples",
              channels, in, out, MAXFRAME);
    if (r->up == r->down)
        return;
    const Design& d = s->quick ? QUICK : FINE;
    double nyquist = std::min(1.0, static_cast<double>(r->up) / r->down) / 2.0;
    double width = (1.0 - d.passband) * nyquist;
    auto taps = static_cast<std::uint32_t>(std::ceil((d.attenuation - 7.95) / (14.36 * width)));
    taps = (taps + 7) / 8 * 8;
    r->taps = taps;
    const Kernel k = makekernel((1.0 + d.passband) / 2.0 * nyquist, 0.1102 * (d.attenuation - 8.7), taps / 2.0);
    std::uint64_t frames = taps + static_cast<std::uint32_t>(MAXFRAME / channels);
    if (frames * static_cast<std::uint64_t>(channels) > MAXHISTORY)
        fatal("Resample effect cannot filter %d channels from %d to %d: too much memory", channels, in, out);
    r->capacity = static_cast<std::uint32_t>(frames);
    r->history = allocfloats(e, frames * static_cast<std::uint64_t>(channels));
    auto needed = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(8, (std::uint64_t{TABLEPHASES} * std::min(r->up, r->down) + r->down - 1) / r->down));
    r->interpolated = r->up > needed;
    r->fractions = r->interpolated ? needed : r->up;
    r->rows = r->interpolated ? needed + 1 : r->up;
    std::uint32_t fractions = r->fractions;
    r->table = allocfloats(e, std::uint64_t{r->rows} * taps);
    filltable(e, k, r->table, taps, r->rows, fractions);
    if (r->interpolated)
        r->scratch = allocfloats(e, taps);
    // The taps of the first output begin taps/2 - 1 frames before the input: silence.
    r->held = taps / 2 - 1;
}

// The coefficients of the next output's phase.
RESAMPLE_INLINE const float* rowfor(ResampleRecord* r)
{
    if (!r->interpolated)
        return r->table + std::size_t{r->phase} * r->taps;
    std::uint64_t scaled = std::uint64_t{r->phase} * r->fractions;
    auto row = static_cast<std::uint32_t>(scaled / r->up);
    float frac = static_cast<float>(static_cast<double>(scaled % r->up) / r->up);
    const float* a = r->table + std::size_t{row} * r->taps;
    const float* b = a + r->taps;
    for (std::uint32_t j = 0; j < r->taps; ++j)
        r->scratch[j] = a[j] + frac * (b[j] - a[j]);
    return r->scratch;
}

// Makes up to `limit` output frames whose taps the history holds; returns how many. The
// positions are kept in locals: the stores of samples could otherwise be taken to change them.
RESAMPLE_INLINE int makeframes(ResampleRecord* r, Sample* out, int limit)
{
    const int ch = r->channels;
    const std::uint32_t up = r->up;
    const std::uint32_t whole = r->down / up;
    const std::uint32_t part = r->down % up;
    const std::uint32_t taps = r->taps;
    const std::size_t capacity = r->capacity;
    const std::uint32_t held = r->held;
    const Grid grid = r->grid;
    const float* history = r->history;
    std::uint32_t start = r->start;
    std::uint32_t phase = r->phase;
    int made = 0;
    // One channel from rows of the table: two outputs at a time.
    if (ch == 1 && !r->interpolated) {
        while (made + 2 <= limit) {
            std::uint32_t nextstart = start + whole, nextphase = phase + part;
            if (nextphase >= up) {
                nextphase -= up;
                nextstart += 1;
            }
            if (nextstart + taps > held)
                break;
            float a, b;
            dotpair(r->table + std::size_t{phase} * taps, history + start, r->table + std::size_t{nextphase} * taps,
                    history + nextstart, taps, &a, &b);
            out[made] = quantize(a, grid);
            out[made + 1] = quantize(b, grid);
            made += 2;
            start = nextstart + whole;
            phase = nextphase + part;
            if (phase >= up) {
                phase -= up;
                start += 1;
            }
        }
    }
    for (; made < limit && start + taps <= held; ++made) {
        r->phase = phase;
        const float* c = rowfor(r);
        const float* x = history + start;
        Sample* frame = out + made * ch;
        int channel = 0;
        for (; channel + 2 <= ch; channel += 2, x += 2 * capacity) {
            float a, b;
            dot2(c, x, x + capacity, taps, &a, &b);
            frame[channel] = quantize(a, grid);
            frame[channel + 1] = quantize(b, grid);
        }
        if (channel < ch)
            frame[channel] = quantize(dot(c, x, taps), grid);
        start += whole;
        phase += part;
        if (phase >= up) {
            phase -= up;
            start += 1;
        }
    }
    r->start = start;
    r->phase = phase;
    r->produced += static_cast<std::uint64_t>(made);
    return made;
}

int makeportable(ResampleRecord* r, Sample* out, int limit)
{
    return makeframes(r, out, limit);
}

#ifdef RESAMPLE_AVX2
__attribute__((target("avx2"))) int makeavx2(ResampleRecord* r, Sample* out, int limit)
{
    return makeframes(r, out, limit);
}
#endif

int makeoutputs(ResampleRecord* r, Sample* out, int limit)
{
#ifdef RESAMPLE_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2)
        return makeavx2(r, out, limit);
#endif
    return makeportable(r, out, limit);
}

// Moves the frames from the next output's taps on to the front of each channel's history.
void compact(ResampleRecord* r)
{
    std::uint32_t keep = r->held > r->start ? r->held - r->start : 0;
    std::uint32_t drop = r->held > r->start ? r->start : r->held;
    for (int channel = 0; channel < r->channels; ++channel) {
        float* h = r->history + std::size_t(channel) * r->capacity;
        std::memmove(h, h + drop, std::size_t{keep} * sizeof(float));
    }
    r->held = keep;
    r->start -= drop;
}

// Frames into each channel's history as floats, one loop per channel count that vectors take.
DESIGNLOOP void takeframes(float* history, std::size_t capacity, const Sample* in, int ch, int frames)
{
    if (ch == 1) {
        for (int f = 0; f < frames; ++f)
            history[f] = static_cast<float>(in[f]);
    } else if (ch == 2) {
        float* right = history + capacity;
        for (int f = 0; f < frames; ++f) {
            history[f] = static_cast<float>(in[2 * f]);
            right[f] = static_cast<float>(in[2 * f + 1]);
        }
    } else {
        for (int f = 0; f < frames; ++f) {
            for (int channel = 0; channel < ch; ++channel)
                history[std::size_t(channel) * capacity + static_cast<std::size_t>(f)] =
                    static_cast<float>(in[f * ch + channel]);
        }
    }
}

void resampleprocess(EffectState* e, const Sample* in, Sample* out, int* isamp, int* osamp)
{
    ResampleRecord* r = recordof(e);
    const int ch = r->channels;
    int n = *isamp / ch;
    int m = *osamp / ch;
    if (r->up == r->down) {
        int frames = std::min(n, m);
        std::memcpy(out, in, static_cast<std::size_t>(frames) * ch * sizeof(Sample));
        r->consumed += static_cast<std::uint64_t>(frames);
        *isamp = *osamp = frames * ch;
        return;
    }
    compact(r);
    // Take only the frames whose outputs all fit in the room: a call that takes input gives
    // every output it makes possible, and one that cannot takes nothing.
    const std::uint64_t base = r->consumed + r->taps / 2 - 1 - r->held;  // history frame 0, counted from the start
    std::uint64_t room = r->produced + static_cast<std::uint64_t>(std::max(m, 0));
    // Output n needs history frames up to floor(n down / up) + taps - 1: the frames that give
    // at most `room` outputs end before this one.
    std::uint64_t reach = room * r->down / r->up + r->taps - 1;
    std::uint64_t absheld = base + r->held;
    std::uint64_t take = reach > absheld ? reach - absheld : 0;
    take = std::min<std::uint64_t>({take, static_cast<std::uint64_t>(std::max(n, 0)), r->capacity - r->held});
    takeframes(r->history + r->held, r->capacity, in, ch, static_cast<int>(take));
    r->held += static_cast<std::uint32_t>(take);
    r->consumed += take;
    int made = take > 0 ? makeoutputs(r, out, m) : 0;
    *isamp = static_cast<int>(take) * ch;
    *osamp = made * ch;
}

// round(consumed x up / down), without a product that could overflow.
std::uint64_t totaloutputs(const ResampleRecord* r)
{
    std::uint64_t q = r->consumed / r->down;
    std::uint64_t rest = r->consumed % r->down;
    return q * r->up + (2 * rest * r->up + r->down) / (2 * r->down);
}

// The outputs still due, from silence after the input.
void resampleflush(EffectState* e, Sample* out, int* osamp)
{
    ResampleRecord* r = recordof(e);
    const int ch = r->channels;
    int room = *osamp / ch;
    int made = 0;
    if (r->up != r->down) {
        std::uint64_t due = totaloutputs(r);
        while (made < room && r->produced < due) {
            compact(r);
            for (int channel = 0; channel < ch; ++channel) {
                float* h = r->history + std::size_t(channel) * r->capacity;
                std::fill(h + r->held, h + r->capacity, 0.0f);
            }
            r->held = r->capacity;
            int limit =
                static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(room - made), due - r->produced));
            made += makeoutputs(r, out + made * ch, limit);
        }
    }
    *osamp = made * ch;
}

void resampleend(EffectState* e)
{
    ResampleRecord* r = recordof(e);
    if (!r)
        return;
    ownedfree(r->table);
    ownedfree(r->scratch);
    ownedfree(r->history);
    ownedfree(r);
    privof<ResampleState>(e)->record = nullptr;
}

}  // namespace

extern const EffectHandler resampleeffect = {
    .name = "resample",
    .flags = EFFECT_RATE | EFFECT_MULTICHANNEL,
    .parseargs = resampleparseargs,
    .begin = resamplebegin,
    .process = resampleprocess,
    .flush = resampleflush,
    .end = resampleend,
};
