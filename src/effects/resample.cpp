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
#include <type_traits>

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

struct ResampleRecord {
    std::int32_t channels;
    std::uint32_t up;
    std::uint32_t down;
    std::uint32_t taps;
    std::uint32_t stride;     // of a row: taps and zeros to a multiple of 16
    std::uint32_t rows;       // phases in the table (up, or fractions + 1)
    std::uint32_t fractions;  // of an input frame, between two rows
    bool interpolated;        // a phase between two rows takes the line between them
    float* table;             // rows x stride, from a boundary of 64 bytes
    float* tablememory;       // its allocation
    float* scratch;           // the interpolated row
    float* history;           // per channel: capacity frames, the filter's input
    std::uint32_t capacity;   // frames per channel
    std::uint32_t held;       // frames held in the history, from its start
    std::uint32_t start;      // frame of the history where the next output's taps begin
    std::uint32_t phase;      // phase of the next output
    std::uint64_t consumed;   // input frames taken
    std::uint64_t produced;   // output frames made
    std::int32_t widest;      // the widest loop this run may take: 1 portable, 2 AVX2, 3 AVX-512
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

// Taken through memory, so that no function passes a vector by value. Which of these a build
// uses depends on its host's loops.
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
        fatal(BW_ERR_MEMORY, "The 'resample' effect cannot allocate %llu bytes",
              static_cast<unsigned long long>(count * sizeof(float)));
    return p;
}

// The table: row `row` of `rows`, tap j weighs input frame first + j for an output at time
// first + taps/2 - 1 + row/fractions, at t = j - (taps/2 - 1) - row/fractions from it. Every
// such t is a multiple of 1/fractions, so the kernel, which is even and zero from taps/2 on,
// is taken once at each multiple m/fractions, m = q x fractions + p below taps/2 x fractions,
// and each coefficient is the sample at its |m|.
void filltable(const EffectState* e, const Kernel& k, float* table, std::uint32_t taps, std::uint32_t stride,
               std::uint32_t rows, std::uint32_t fractions)
{
    const std::uint32_t halftaps = taps / 2;
    const std::uint32_t padded = (fractions + SPAN - 1) / SPAN * SPAN;
    const std::size_t scratchbytes = std::size_t{padded} * (3 * sizeof(double) + sizeof(float));
    auto* scratch = static_cast<double*>(ownedalloc(e, scratchbytes));
    if (!scratch)
        fatal(BW_ERR_MEMORY, "The 'resample' effect cannot allocate %zu bytes", scratchbytes);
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
    std::fill(table, table + std::size_t{rows} * stride, 0.0f);
    const std::uint32_t centre = halftaps - 1;
    const bool last = rows > fractions;
    auto at = [&](std::uint32_t row, std::uint32_t j) -> float& { return table[std::size_t{row} * stride + j]; };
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
    ownedfree(e, scratch);
}

// The filter's sums, the same on every host: lane l of partial sum q (q = 0 .. 3, l = 0 .. 7)
// takes the taps k with k mod 32 = 8q + l, in order; then the four sums pairwise,
// (0 + 1) + (2 + 3), and the eight lanes by a fixed tree. A pack holds two of them, sums 0
// and 1 or 2 and 3: a Wide, one vector, where the host has 512 bits, a Pair of vectors
// elsewhere. A row of the table is padded with zero taps to a multiple of 16, its stride: a
// zero tap adds a product of zero, which leaves every sum as it was but for the sign of a
// zero sum, and either zero is stored as 0.
using Wide = float __attribute__((vector_size(64)));
using Lanes = float __attribute__((vector_size(32)));
using HalfLanes = float __attribute__((vector_size(16)));
struct Pair {
    Lanes low, high;
};
constexpr std::uint32_t WIDE = 16;

#define RESAMPLE_INLINE inline __attribute__((always_inline))

// Taken through memory, so that no function passes a vector by value. Which of these a build
// uses depends on its host's loops.
[[maybe_unused]] RESAMPLE_INLINE void load(Wide* v, const float* p)
{
    std::memcpy(v, p, sizeof *v);
}

[[maybe_unused]] RESAMPLE_INLINE void load(Pair* v, const float* p)
{
    std::memcpy(&v->low, p, sizeof v->low);
    std::memcpy(&v->high, p + 8, sizeof v->high);
}

// s += c x, the products rounded before the sums.
[[maybe_unused]] RESAMPLE_INLINE void addproduct(Wide& s, const Wide& c, const Wide& x)
{
    s += c * x;
}

[[maybe_unused]] RESAMPLE_INLINE void addproduct(Pair& s, const Pair& c, const Pair& x)
{
    s.low += c.low * x.low;
    s.high += c.high * x.high;
}

// The sums of four outputs from their partial sums, a = (sum 0, sum 1) and b = (sum 2, sum 3)
// of each: the four pairwise, then the upper four lanes onto the lower four, then
// ((0 + 2) + (1 + 3)), every output's additions those it would have alone.
RESAMPLE_INLINE HalfLanes reduce(const Pair& a0, const Pair& a1, const Pair& a2, const Pair& a3, const Pair& b0,
                                 const Pair& b1, const Pair& b2, const Pair& b3)
{
    Lanes t0 = (a0.low + a0.high) + (b0.low + b0.high);
    Lanes t1 = (a1.low + a1.high) + (b1.low + b1.high);
    Lanes t2 = (a2.low + a2.high) + (b2.low + b2.high);
    Lanes t3 = (a3.low + a3.high) + (b3.low + b3.high);
    Lanes h01 = __builtin_shufflevector(t0, t1, 0, 1, 2, 3, 8, 9, 10, 11) +
                __builtin_shufflevector(t0, t1, 4, 5, 6, 7, 12, 13, 14, 15);
    Lanes h23 = __builtin_shufflevector(t2, t3, 0, 1, 2, 3, 8, 9, 10, 11) +
                __builtin_shufflevector(t2, t3, 4, 5, 6, 7, 12, 13, 14, 15);
    Lanes z = __builtin_shufflevector(h01, h23, 0, 1, 4, 5, 8, 9, 12, 13) +
              __builtin_shufflevector(h01, h23, 2, 3, 6, 7, 10, 11, 14, 15);
    return __builtin_shufflevector(z, z, 0, 2, 4, 6) + __builtin_shufflevector(z, z, 1, 3, 5, 7);
}

// The same with the pairs of sums in one vector each.
[[maybe_unused]] RESAMPLE_INLINE HalfLanes reduce(const Wide& a0, const Wide& a1, const Wide& a2, const Wide& a3,
                                                  const Wide& b0, const Wide& b1, const Wide& b2, const Wide& b3)
{
    Wide t01 = (__builtin_shufflevector(a0, a1, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23) +
                __builtin_shufflevector(a0, a1, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31)) +
               (__builtin_shufflevector(b0, b1, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23) +
                __builtin_shufflevector(b0, b1, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31));
    Wide t23 = (__builtin_shufflevector(a2, a3, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23) +
                __builtin_shufflevector(a2, a3, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31)) +
               (__builtin_shufflevector(b2, b3, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23) +
                __builtin_shufflevector(b2, b3, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31));
    Wide h = __builtin_shufflevector(t01, t23, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27) +
             __builtin_shufflevector(t01, t23, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31);
    Lanes z = __builtin_shufflevector(h, h, 0, 1, 4, 5, 8, 9, 12, 13) +
              __builtin_shufflevector(h, h, 2, 3, 6, 7, 10, 11, 14, 15);
    return __builtin_shufflevector(z, z, 0, 2, 4, 6) + __builtin_shufflevector(z, z, 1, 3, 5, 7);
}

using Quads = double __attribute__((vector_size(32)));
using Words = std::int32_t __attribute__((vector_size(16)));
using Steps = std::uint32_t __attribute__((vector_size(16)));

// The nearest stored values to the first `count` of four outputs (halves of a step away from
// zero), saturated at full scale.
RESAMPLE_INLINE void quantize(HalfLanes y, const Grid& g, Sample* q, int count)
{
    if (g.levels) {
        for (int k = 0; k < count; ++k)
            q[k] = nearestlevel(y[k], g.levels);
        return;
    }
    const Quads zero = {}, half = {0.5, 0.5, 0.5, 0.5}, less = -half;
    const Quads bottom = {g.bottom, g.bottom, g.bottom, g.bottom}, top = {g.top, g.top, g.top, g.top};
    Quads v = Quads{y[0], y[1], y[2], y[3]} * g.inverse;  // one conversion, where a host has it
    v = v < bottom ? bottom : v;
    v = top < v ? top : v;
    v = v + (v < zero ? less : half);
    // Within full scale each value is a 32-bit number of steps, and so is its multiple.
    Steps n = reinterpret_cast<Steps>(__builtin_convertvector(v, Words)) * static_cast<std::uint32_t>(g.step);
    std::memcpy(q, &n, sizeof n);
}

// 128-bit vectors (WebAssembly SIMD), where the code that runs has 16 registers: an output's
// 32 partial sums are eight vectors, vector v the sums of the taps k with k mod 32 in 4v ..
// 4v + 3, and each adds up over the row apart from the others. So a pass over the row takes
// NARROWPASS of them for every output, and only those sums are held; the products and their
// order are those of the wider loops.
struct Narrow {};
constexpr int NARROWPASS = 2;

// sum[k][v] += the products of vector v0 + v of the 32 taps from j, for the first `vectors`.
template <int K>
RESAMPLE_INLINE void addquarters(HalfLanes (&sum)[K][NARROWPASS], const float* c, const float* const* x,
                                 std::uint32_t j, int v0, int vectors)
{
#pragma GCC unroll 8
    for (int v = 0; v < NARROWPASS && v < vectors; ++v) {
        HalfLanes cv;
        std::memcpy(&cv, c + j + 4 * (v0 + v), sizeof cv);
#pragma GCC unroll 16
        for (int k = 0; k < K; ++k) {
            HalfLanes xv;
            std::memcpy(&xv, x[k] + j + 4 * (v0 + v), sizeof xv);
            sum[k][v] += cv * xv;
        }
    }
}

template <int K>
RESAMPLE_INLINE void narrowdots(const float* c, const float* const* x, std::uint32_t stride, const Grid& grid,
                                Sample* const* to)
{
    constexpr int GROUPS = (K + 3) / 4;
    HalfLanes sums[4 * GROUPS][8] = {};
#pragma GCC unroll 8
    for (int v0 = 0; v0 < 8; v0 += NARROWPASS) {
        HalfLanes sum[K][NARROWPASS] = {};
        std::uint32_t j = 0;
        for (; j + 2 * WIDE <= stride; j += 2 * WIDE)
            addquarters<K>(sum, c, x, j, v0, NARROWPASS);
        // The last 16 taps, if any, go to vectors 0 .. 3.
        if (v0 < 4 && j < stride)
            addquarters<K>(sum, c, x, j, v0, 4 - v0);
#pragma GCC unroll 16
        for (int k = 0; k < K; ++k)
            for (int v = 0; v < NARROWPASS; ++v)
                sums[k][v0 + v] = sum[k][v];
    }
    Pair a[4 * GROUPS], b[4 * GROUPS];
#pragma GCC unroll 16
    for (int k = 0; k < 4 * GROUPS; ++k) {
        a[k] = {__builtin_shufflevector(sums[k][0], sums[k][1], 0, 1, 2, 3, 4, 5, 6, 7),
                __builtin_shufflevector(sums[k][2], sums[k][3], 0, 1, 2, 3, 4, 5, 6, 7)};
        b[k] = {__builtin_shufflevector(sums[k][4], sums[k][5], 0, 1, 2, 3, 4, 5, 6, 7),
                __builtin_shufflevector(sums[k][6], sums[k][7], 0, 1, 2, 3, 4, 5, 6, 7)};
    }
#pragma GCC unroll 16
    for (int g = 0; g < GROUPS; ++g) {
        const int f = 4 * g;
        const int count = K - f < 4 ? K - f : 4;
        Sample q[4];
        quantize(reduce(a[f], a[f + 1], a[f + 2], a[f + 3], b[f], b[f + 1], b[f + 2], b[f + 3]), grid, q, count);
        for (int k = 0; k < count; ++k)
            *to[f + k] = q[k];
    }
}

// K outputs under one row of coefficients c, output k of the inputs from x[k], to *to[k]; the
// row's stride is a multiple of 16. Each sum is the one an output makes alone: the steps of the
// K overlap, and the row is read once for all of them. The loops over the outputs are taken
// whole, so that their sums stay in registers. Inlined into the loop built for each kind of
// host.
template <int K, typename Pack>
RESAMPLE_INLINE void widedots(const float* c, const float* const* x, std::uint32_t stride, const Grid& grid,
                              Sample* const* to)
{
    constexpr int GROUPS = (K + 3) / 4;
    Pack a[4 * GROUPS], b[4 * GROUPS];
#pragma GCC unroll 16
    for (int k = 0; k < 4 * GROUPS; ++k)
        a[k] = b[k] = Pack{};
    std::uint32_t j = 0;
    for (; j + 2 * WIDE <= stride; j += 2 * WIDE) {
        Pack c0, c1;
        load(&c0, c + j);
        load(&c1, c + j + WIDE);
#pragma GCC unroll 16
        for (int k = 0; k < K; ++k) {
            Pack v, w;
            load(&v, x[k] + j);
            load(&w, x[k] + j + WIDE);
            addproduct(a[k], c0, v);
            addproduct(b[k], c1, w);
        }
    }
    // The last 16 taps, if any: sums 0 and 1.
    if (j < stride) {
        Pack c0;
        load(&c0, c + j);
#pragma GCC unroll 16
        for (int k = 0; k < K; ++k) {
            Pack v;
            load(&v, x[k] + j);
            addproduct(a[k], c0, v);
        }
    }
#pragma GCC unroll 16
    for (int g = 0; g < GROUPS; ++g) {
        const int f = 4 * g;
        const int count = K - f < 4 ? K - f : 4;
        Sample q[4];
        quantize(reduce(a[f], a[f + 1], a[f + 2], a[f + 3], b[f], b[f + 1], b[f + 2], b[f + 3]), grid, q, count);
        for (int k = 0; k < count; ++k)
            *to[f + k] = q[k];
    }
}

template <int K, typename Pack>
RESAMPLE_INLINE void dots(const float* c, const float* const* x, std::uint32_t stride, const Grid& grid,
                          Sample* const* to)
{
    if constexpr (std::is_same_v<Pack, Narrow>)
        narrowdots<K>(c, x, stride, grid, to);
    else
        widedots<K, Pack>(c, x, stride, grid, to);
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
        fatal(BW_ERR_PARAMS, "Resample effect takes only the option '-q'.");
}

void resamplebegin(EffectState* e)
{
    std::int32_t in = e->inparams.rate;
    std::int32_t out = e->outparams.rate;
    if (in < MINRESAMPLE || in > MAXRESAMPLE || out < MINRESAMPLE || out > MAXRESAMPLE)
        fatal(BW_ERR_PARAMS, "Resample effect converts rates of %d to %d, not %d to %d", MINRESAMPLE, MAXRESAMPLE, in,
              out);
    int channels = effectchannels(e);
    ResampleState* s = privof<ResampleState>(e);
    auto* r = static_cast<ResampleRecord*>(ownedalloc(e, sizeof(ResampleRecord)));
    if (!r)
        fatal(BW_ERR_MEMORY, "The 'resample' effect cannot allocate %zu bytes", sizeof(ResampleRecord));
    s->record = r;
    std::int32_t g = gcd(in, out);
    r->channels = channels;
    r->widest = 3;
    r->up = static_cast<std::uint32_t>(out / g);
    r->down = static_cast<std::uint32_t>(in / g);
    r->grid = outputgrid(e->outparams);
    // The output frames of one input frame must fit in one block.
    std::uint64_t perframe = (r->up + r->down - 1) / r->down;
    if (perframe * static_cast<std::uint64_t>(channels) > MAXFRAME)
        fatal(BW_ERR_PARAMS,
              "Resample effect cannot raise %d channels from %d to %d: one input frame gives more than %d samples",
              channels, in, out, MAXFRAME);
    if (r->up == r->down)
        return;
    const Design& d = s->quick ? QUICK : FINE;
    double nyquist = std::min(1.0, static_cast<double>(r->up) / r->down) / 2.0;
    double width = (1.0 - d.passband) * nyquist;
    auto taps = static_cast<std::uint32_t>(std::ceil((d.attenuation - 7.95) / (14.36 * width)));
    taps = (taps + 7) / 8 * 8;
    r->taps = taps;
    r->stride = (taps + WIDE - 1) / WIDE * WIDE;
    const Kernel k = makekernel((1.0 + d.passband) / 2.0 * nyquist, 0.1102 * (d.attenuation - 8.7), taps / 2.0);
    std::uint64_t frames = taps + static_cast<std::uint32_t>(MAXFRAME / channels);
    if (frames * static_cast<std::uint64_t>(channels) > MAXHISTORY)
        fatal(BW_ERR_MEMORY, "Resample effect cannot filter %d channels from %d to %d: too much memory", channels, in,
              out);
    r->capacity = static_cast<std::uint32_t>(frames);
    // The zero taps of the last channel's rows reach past its history, where every value is
    // a number (0 to begin with), so that their products are zero.
    r->history = allocfloats(e, frames * static_cast<std::uint64_t>(channels) + (r->stride - taps));
    auto needed = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(8, (std::uint64_t{TABLEPHASES} * std::min(r->up, r->down) + r->down - 1) / r->down));
    r->interpolated = r->up > needed;
    r->fractions = r->interpolated ? needed : r->up;
    r->rows = r->interpolated ? needed + 1 : r->up;
    std::uint32_t fractions = r->fractions;
    // Each row of the table in whole cache lines.
    r->tablememory = allocfloats(e, std::uint64_t{r->rows} * r->stride + WIDE - 1);
    r->table = r->tablememory + (64 - reinterpret_cast<std::uintptr_t>(r->tablememory) % 64) % 64 / sizeof(float);
    filltable(e, k, r->table, taps, r->stride, r->rows, fractions);
    if (r->interpolated)
        r->scratch = allocfloats(e, r->stride);  // its zero taps stay 0
    // The taps of the first output begin taps/2 - 1 frames before the input: silence.
    r->held = taps / 2 - 1;
}

// The coefficients of the next output's phase.
RESAMPLE_INLINE const float* rowfor(ResampleRecord* r)
{
    if (!r->interpolated)
        return r->table + std::size_t{r->phase} * r->stride;
    std::uint64_t scaled = std::uint64_t{r->phase} * r->fractions;
    auto row = static_cast<std::uint32_t>(scaled / r->up);
    float frac = static_cast<float>(static_cast<double>(scaled % r->up) / r->up);
    const float* a = r->table + std::size_t{row} * r->stride;
    const float* b = a + r->stride;
    for (std::uint32_t j = 0; j < r->taps; ++j)
        r->scratch[j] = a[j] + frac * (b[j] - a[j]);
    return r->scratch;
}

// What the outputs of a chunk take: output n of a chunk is at frame floor((phase + n down) /
// up) of its first output's, with the phase (phase + n down) mod up, so that output n + up
// has output n's phase `down` frames later. A chunk of whole cycles of up outputs and a part of
// one is made column by column: output n and those up, 2 up ... after it under one row.
struct Chunk {
    const float* table;
    const float* history;
    std::size_t capacity;
    std::uint32_t stride, up, down, whole, part;
    Grid grid;
};

// The outputs n + k up, k < K, of the columns n = from .. to - 1 of a chunk of CH channels that
// begins at out; the first at history frame s and phase p, which follow the columns.
template <int K, int CH, typename Pack>
RESAMPLE_INLINE void columns(const Chunk& c, Sample* out, std::uint32_t from, std::uint32_t to, std::uint32_t& s,
                             std::uint32_t& p)
{
    Sample* frame = out + std::size_t{from} * CH;
    for (std::uint32_t n = from; n < to; ++n, frame += CH) {
        const float* row = c.table + std::size_t{p} * c.stride;
        const float* x[K * CH];
        Sample* at[K * CH];
        for (int k = 0; k < K; ++k) {
            for (int channel = 0; channel < CH; ++channel) {
                x[k * CH + channel] = c.history + s + std::size_t{c.down} * k + c.capacity * channel;
                at[k * CH + channel] = frame + std::size_t{c.up} * CH * k + channel;
            }
        }
        dots<K * CH, Pack>(row, x, c.stride, c.grid, at);
        s += c.whole;
        p += c.part;
        if (p >= c.up) {
            p -= c.up;
            s += 1;
        }
    }
}

// columns for k outputs a column, 1 <= k <= K.
template <int K, int CH, typename Pack>
RESAMPLE_INLINE void columnsof(int k, const Chunk& c, Sample* out, std::uint32_t from, std::uint32_t to,
                               std::uint32_t& s, std::uint32_t& p)
{
    if (k == K)
        columns<K, CH, Pack>(c, out, from, to, s, p);
    else if constexpr (K > 1)
        columnsof<K - 1, CH, Pack>(k, c, out, from, to, s, p);
}

// Makes up to `limit` output frames whose taps the history holds; returns how many. The
// positions are kept in locals: the stores of samples could otherwise be taken to change them.
// One or two channels from rows of the table go in chunks of up to MONO or STEREO cycles.
template <int MONO, int STEREO, typename Pack>
RESAMPLE_INLINE int makeframes(ResampleRecord* r, Sample* out, int limit)
{
    const int ch = r->channels;
    const std::uint32_t up = r->up;
    const std::uint32_t down = r->down;
    const std::uint32_t whole = down / up;
    const std::uint32_t part = down % up;
    const std::uint32_t taps = r->taps;
    const std::uint32_t stride = r->stride;
    const std::size_t capacity = r->capacity;
    const std::uint32_t held = r->held;
    const Grid grid = r->grid;
    const float* history = r->history;
    std::uint32_t start = r->start;
    std::uint32_t phase = r->phase;
    int made = 0;
    if (ch <= 2 && !r->interpolated) {
        const Chunk chunk = {r->table, history, capacity, stride, up, down, whole, part, grid};
        const std::uint32_t most = static_cast<std::uint32_t>(ch == 1 ? MONO : STEREO) * up;
        while (made < limit && start + taps <= held) {
            // The outputs n whose taps the history holds: floor((phase + n down) / up) <= held - taps - start.
            std::uint64_t ready = ((std::uint64_t{held - taps - start} + 1) * up - 1 - phase) / down + 1;
            auto length = static_cast<std::uint32_t>(
                std::min<std::uint64_t>({ready, static_cast<std::uint64_t>(limit - made), most}));
            const int cycles = static_cast<int>(length / up);
            const std::uint32_t rest = length % up;
            std::uint32_t s = start, p = phase;
            Sample* at = out + static_cast<std::size_t>(made) * ch;
            if (ch == 1) {
                if (rest > 0)
                    columnsof<MONO, 1, Pack>(cycles + 1, chunk, at, 0, rest, s, p);
                if (cycles > 0)
                    columnsof<MONO, 1, Pack>(cycles, chunk, at, rest, up, s, p);
            } else {
                if (rest > 0)
                    columnsof<STEREO, 2, Pack>(cycles + 1, chunk, at, 0, rest, s, p);
                if (cycles > 0)
                    columnsof<STEREO, 2, Pack>(cycles, chunk, at, rest, up, s, p);
            }
            made += static_cast<int>(length);
            std::uint64_t moved = phase + std::uint64_t{length} * down;
            start += static_cast<std::uint32_t>(moved / up);
            phase = static_cast<std::uint32_t>(moved % up);
        }
    }
    for (; made < limit && start + taps <= held; ++made) {
        r->phase = phase;
        const float* c = rowfor(r);
        const float* x = history + start;
        Sample* frame = out + made * ch;
        int channel = 0;
        for (; channel + 2 <= ch; channel += 2, x += 2 * capacity) {
            const float* pair[2] = {x, x + capacity};
            Sample* to[2] = {frame + channel, frame + channel + 1};
            dots<2, Pack>(c, pair, stride, grid, to);
        }
        if (channel < ch) {
            Sample* to = frame + channel;
            dots<1, Pack>(c, &x, stride, grid, &to);
        }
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

// With 128-bit vectors, two outputs of one channel, or one frame of two.
int makeportable(ResampleRecord* r, Sample* out, int limit)
{
#ifdef __wasm_simd128__
    return makeframes<2, 1, Narrow>(r, out, limit);
#else
    return makeframes<2, 1, Pair>(r, out, limit);
#endif
}

#ifdef RESAMPLE_AVX2
// 16 registers of 256 bits: the four partial sums of three outputs of one channel, or of one
// frame of two, and the row.
__attribute__((target("avx2"))) int makeavx2(ResampleRecord* r, Sample* out, int limit)
{
    return makeframes<3, 1, Pair>(r, out, limit);
}

// 32 registers of 512 bits: the two packs of sums of twelve outputs of one channel, or of six
// frames of two, and the row.
__attribute__((target("avx512f"))) int makeavx512(ResampleRecord* r, Sample* out, int limit)
{
    return makeframes<12, 6, Wide>(r, out, limit);
}
#endif

int makeoutputs(ResampleRecord* r, Sample* out, int limit)
{
#ifdef RESAMPLE_AVX2
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx512 && r->widest >= 3)
        return makeavx512(r, out, limit);
    if (avx2 && r->widest >= 2)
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
    ownedfree(e, r->tablememory);
    ownedfree(e, r->scratch);
    ownedfree(e, r->history);
    ownedfree(e, r);
    privof<ResampleState>(e)->record = nullptr;
}

}  // namespace

void resamplewidest(EffectState* e, int widest)
{
    recordof(e)->widest = widest;
}

extern const EffectHandler resampleeffect = {
    .name = "resample",
    .flags = EFFECT_RATE | EFFECT_MULTICHANNEL,
    .parseargs = resampleparseargs,
    .begin = resamplebegin,
    .process = resampleprocess,
    .flush = resampleflush,
    .end = resampleend,
};
