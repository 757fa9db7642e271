// stat: passes the samples through and reports amplitude statistics, the volume factor
// that brings the peak to full scale, and a guess at a misread encoding.
#include <cstdio>
#include <string>
#include <cstring>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "effects/effects.h"

namespace {

constexpr std::int32_t HALFWAY = 536870912;

struct StatState {
    std::int32_t minamp;
    std::int32_t maxamp;
    std::int32_t meanamp;
    std::int32_t mindelta;
    std::int32_t maxdelta;
    std::int32_t meandelta;
    std::int32_t lastamp;
    std::int32_t first;
    std::int32_t volumeonly;
    std::uint32_t quarters[4];
};

// The running mean in which the new value weighs one half; sums wrap as two's complement.
// Both candidates are formed and one chosen, without a branch that the signal steers.
inline std::int32_t runningmean(std::int32_t mean, std::int32_t v)
{
    std::int32_t split = mean / 2 + v / 2;
    std::int32_t joint = wrapadd(mean, v) / 2;
    return ((mean > HALFWAY) | (v > HALFWAY)) ? split : joint;
}

void statparseargs(EffectState* e, int argc, char** argv)
{
    StatState* s = startpriv<StatState>(e);
    if (argc < 1)
        return;
    if (std::strcmp(argv[0], "-V") != 0)
        fatal(BW_ERR_PARAMS, "Summary effect takes no options.");
    s->volumeonly = 1;
}

void statbegin(EffectState* e)
{
    StatState* s = privof<StatState>(e);
    std::int32_t volumeonly = s->volumeonly;
    *s = StatState{};
    s->minamp = INT32_MAX;
    s->maxamp = INT32_MIN;
    s->mindelta = INT32_MAX;
    s->maxdelta = INT32_MIN;
    s->first = 1;
    s->volumeonly = volumeonly;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define WIDELOOP __attribute__((target_clones("avx2", "default")))
#else
#define WIDELOOP
#endif

// For non-negative values the running mean is (mean + x) / 2 rounded down, where x is the
// new value with its lowest bit cleared whenever either value is above halfway: halving both
// and adding loses exactly that bit. The bit is cleared ahead for values above halfway, so
// that the step itself only tests the mean.
inline std::uint32_t meanoperand(std::int32_t v)
{
    auto u = static_cast<std::uint32_t>(v);
    return v > HALFWAY ? u & ~1u : u;
}

inline std::uint32_t meanstep(std::uint32_t mean, std::uint32_t operand)
{
    std::uint32_t x = mean > std::uint32_t{HALFWAY} ? operand & ~1u : operand;
    return (mean + x) >> 1;
}

constexpr int STRETCH = 512;

// One pass over a stretch for everything that does not depend on the sample before: the copy,
// the quarter counts, the extremes of the amplitudes and their changes, and the mean operands.
// `last` is the amplitude before in[0]. False when an amplitude is negative (a sample of
// -2147483648): the operands do not hold then. `even` says whether every operand is even.
WIDELOOP bool survey(StatState* s, const Sample* in, Sample* out, int n, std::int32_t last, std::uint32_t* amps,
                     std::uint32_t* deltas, bool* even)
{
    std::uint32_t below[3] = {0, 0, 0};
    std::uint32_t negative = 0, odd = 0;
    std::int32_t minamp = s->minamp, maxamp = s->maxamp, mindelta = s->mindelta, maxdelta = s->maxdelta;
    for (int i = 0; i < n; ++i) {
        Sample x = in[i];
        out[i] = x;
        below[0] += x < -(1 << 30);
        below[1] += x < 0;
        below[2] += x < (1 << 30);
        std::int32_t a = wrapabs(x);
        std::int32_t prev = i == 0 ? last : wrapabs(in[i - 1]);
        std::int32_t d = wrapabs(wrapsub(a, prev));
        minamp = a < minamp ? a : minamp;
        maxamp = a > maxamp ? a : maxamp;
        mindelta = d < mindelta ? d : mindelta;
        maxdelta = d > maxdelta ? d : maxdelta;
        negative |= static_cast<std::uint32_t>(a) >> 31;
        amps[i] = meanoperand(a);
        deltas[i] = meanoperand(d);
        odd |= (amps[i] | deltas[i]) & 1u;
    }
    s->quarters[0] += below[0];
    s->quarters[1] += below[1] - below[0];
    s->quarters[2] += below[2] - below[1];
    s->quarters[3] += static_cast<std::uint32_t>(n) - below[2];
    s->minamp = minamp;
    s->maxamp = maxamp;
    s->mindelta = mindelta;
    s->maxdelta = maxdelta;
    *even = odd == 0;
    return negative == 0;
}

constexpr int GROUP = 32;

// GROUP halving steps at once. With every operand even, no step clears a bit, and halvings
// rounded down compose: after n steps the mean is
// (mean + x[0] + 2 x[1] + ... + 2^(n-1) x[n-1]) >> n, exact in 64 bits for n <= 32.
inline std::uint32_t halvings(std::uint32_t mean, const std::uint32_t* x)
{
    std::uint64_t sum[4] = {0, 0, 0, 0};
    for (int k = 0; k < GROUP; k += 4) {
        for (int j = 0; j < 4; ++j)
            sum[j] += static_cast<std::uint64_t>(x[k + j]) << (k + j);
    }
    return static_cast<std::uint32_t>((sum[0] + sum[1] + sum[2] + sum[3] + mean) >> GROUP);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define HAVE_WIDE_HALVINGS 1

__attribute__((target("avx2"))) inline std::uint32_t halvingsavx2(std::uint32_t mean, const std::uint32_t* x)
{
    __m256i sum = _mm256_setzero_si256();
    __m256i shift = _mm256_setr_epi64x(0, 1, 2, 3);
    for (int k = 0; k < GROUP; k += 4) {
        __m256i v = _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + k)));
        sum = _mm256_add_epi64(sum, _mm256_sllv_epi64(v, shift));
        shift = _mm256_add_epi64(shift, _mm256_set1_epi64x(4));
    }
    __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    auto total = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_add_epi64(half, _mm_unpackhi_epi64(half, half))));
    return static_cast<std::uint32_t>((total + mean) >> GROUP);
}

// Both means over the whole groups of a stretch; returns how many samples they took.
__attribute__((target("avx2"))) int groupsavx2(std::uint32_t* meanamp, std::uint32_t* meandelta,
                                               const std::uint32_t* amps, const std::uint32_t* deltas, int n)
{
    std::uint32_t a = *meanamp, d = *meandelta;
    int i = 0;
    for (; i + GROUP <= n; i += GROUP) {
        a = halvingsavx2(a, amps + i);
        d = halvingsavx2(d, deltas + i);
    }
    *meanamp = a;
    *meandelta = d;
    return i;
}

bool hostavx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

int groups(std::uint32_t* meanamp, std::uint32_t* meandelta, const std::uint32_t* amps, const std::uint32_t* deltas,
           int n)
{
#ifdef HAVE_WIDE_HALVINGS
    if (hostavx2())
        return groupsavx2(meanamp, meandelta, amps, deltas, n);
#endif
    std::uint32_t a = *meanamp, d = *meandelta;
    int i = 0;
    for (; i + GROUP <= n; i += GROUP) {
        a = halvings(a, amps + i);
        d = halvings(d, deltas + i);
    }
    *meanamp = a;
    *meandelta = d;
    return i;
}

// The two running means over a stretch, which depend on each other sample by sample.
void means(StatState* s, const Sample* in, int n, bool nonnegative, bool even, const std::uint32_t* amps,
           const std::uint32_t* deltas)
{
    // With every amplitude, every change and so both means non-negative, the step is short.
    if (nonnegative && s->meanamp >= 0 && s->meandelta >= 0 && s->lastamp >= 0) {
        auto meanamp = static_cast<std::uint32_t>(s->meanamp);
        auto meandelta = static_cast<std::uint32_t>(s->meandelta);
        int i = even ? groups(&meanamp, &meandelta, amps, deltas, n) : 0;
        for (; i < n; ++i) {
            meanamp = meanstep(meanamp, amps[i]);
            meandelta = meanstep(meandelta, deltas[i]);
        }
        s->meanamp = static_cast<std::int32_t>(meanamp);
        s->meandelta = static_cast<std::int32_t>(meandelta);
        s->lastamp = wrapabs(in[n - 1]);
        return;
    }
    std::int32_t meanamp = s->meanamp, meandelta = s->meandelta, last = s->lastamp;
    for (int i = 0; i < n; ++i) {
        std::int32_t a = wrapabs(in[i]);
        std::int32_t d = wrapabs(wrapsub(a, last));
        meanamp = runningmean(meanamp, a);
        meandelta = runningmean(meandelta, d);
        last = a;
    }
    s->meanamp = meanamp;
    s->meandelta = meandelta;
    s->lastamp = last;
}

void statprocess(EffectState* e, const Sample* in, Sample* out, int* isamp, int* osamp)
{
    StatState* s = privof<StatState>(e);
    int n = *isamp < *osamp ? *isamp : *osamp;
    *isamp = n;
    *osamp = n;
    if (n == 0)
        return;
    if (s->first) {
        // The first sample sets the means and counts no change.
        Sample x = in[0];
        out[0] = x;
        s->quarters[(x >> 30) + 2] += 1;
        std::int32_t a = wrapabs(x);
        s->minamp = a < s->minamp ? a : s->minamp;
        s->maxamp = a > s->maxamp ? a : s->maxamp;
        s->first = 0;
        s->meanamp = a;
        s->meandelta = 0;
        s->lastamp = a;
        ++in;
        ++out;
        --n;
    }
    std::uint32_t amps[STRETCH], deltas[STRETCH];
    for (int at = 0; at < n; at += STRETCH) {
        int m = n - at < STRETCH ? n - at : STRETCH;
        bool even = false;
        bool nonnegative = survey(s, in + at, out + at, m, s->lastamp, amps, deltas, &even);
        means(s, in + at, m, nonnegative, even, amps, deltas);
    }
}

// A silent input (every amplitude below one 16-bit step) has no finite factor: "inf"
// says so, and -v refuses it if a script passes it on.
std::string volumeline(const char* label, std::int32_t v)
{
    if (v == 0)
        return formatted("%sinf\n", label);
    return formatted("%s%.3f\n", label, 32767.0 / v);
}

std::string guesstype(const StatState* s, int style)
{
    double q0 = s->quarters[0], q1 = s->quarters[1], q2 = s->quarters[2], q3 = s->quarters[3];
    if (q2 == 0 && q3 == 0) {
        return "\nProbably text, not sound\n";
    }
    // Every sample in the outer quarters counts as an infinitely large share.
    bool outeronly = q1 + q2 == 0;
    float r = outeronly ? 0.0f : static_cast<float>((q3 + q0) / (q2 + q1));
    if (outeronly || r >= 3)
        return style == STYLE_UNSIGNED ? "\nTry: -t raw -b -s \n" : "\nTry: -t raw -b -u \n";
    if (r <= 1.0 / 3)
        return "";
    if (r >= 0.5 && r <= 2)
        return style == STYLE_ULAW ? "\nTry: -t raw -b -u \n" : "\nTry: -t raw -b -U \n";
    return "\nCan't guess the type\n";
}

void statend(EffectState* e)
{
    StatState* s = privof<StatState>(e);
    std::int32_t minamp = s->minamp >> 16, maxamp = s->maxamp >> 16, meanamp = s->meanamp >> 16;
    std::int32_t mindelta = s->mindelta >> 16, maxdelta = s->maxdelta >> 16, meandelta = s->meandelta >> 16;
    std::int32_t v = -minamp > maxamp ? -minamp : maxamp;
    if (s->volumeonly) {
        emit(e->cx, BW_REPORT, "stat", volumeline("", v));
        return;
    }
    std::string text = formatted("Maximum amplitude: %.3f\n", maxamp / 32767.0);
    text += formatted("Minimum amplitude: %.3f\n", minamp / 32767.0);
    text += formatted("Mean    amplitude: %.3f\n", meanamp / 32767.0);
    text += formatted("Maximum delta:     %.3f\n", maxdelta / 32767.0);
    text += formatted("Minimum delta:     %.3f\n", mindelta / 32767.0);
    text += formatted("Mean    delta:     %.3f\n", meandelta / 32767.0);
    text += volumeline("Volume adjustment: ", v);
    text += guesstype(s, e->inparams.style);
    emit(e->cx, BW_REPORT, "stat", text);
}

}  // namespace

extern const EffectHandler stateffect = {
    .name = "stat",
    .flags = EFFECT_MULTICHANNEL,
    .parseargs = statparseargs,
    .begin = statbegin,
    .process = statprocess,
    .flush = flushnothing,
    .end = statend,
};
