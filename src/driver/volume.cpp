/*
 * Scales a block of samples in place by one of two paths that must agree. The vector loop takes
 * eight samples at a time and leaves the remainder to scalesample; where it is not compiled in or
 * the host lacks AVX2, scalesample does the whole block. A change to rounding or limits in
 * scalesample therefore has to be made in floor24lanes and scale4 too.
 */
#include "driver/volume.h"

#include "core/numbers.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define HAVE_WIDE_VOLUME 1
#endif

namespace {

constexpr double CEILING = 2147483647.0;

#ifdef HAVE_WIDE_VOLUME
// Eight samples. floorto24 without a count of leading zeros: the magnitude shifted down by 8
// converts exactly to a float whose exponent field, less 142, is how many low bits lie below
// the 24 most significant ones (none where it is not positive).
__attribute__((target("avx2"))) inline __m256i floor24lanes(__m256i v)
{
    __m256i high = _mm256_srli_epi32(_mm256_abs_epi32(v), 8);
    __m256i exponent = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(high)), 23);
    // For 16777217 the shifted value is 65536, its exponent field 143 and the count 1, so the
    // lowest bit is cleared, giving 16777216; -16777217 gives -16777218. Without the maximum, a
    // small sample's negative count would act as a huge shift and clear the whole sample.
    __m256i below = _mm256_max_epi32(_mm256_sub_epi32(exponent, _mm256_set1_epi32(142)), _mm256_setzero_si256());
    return _mm256_and_si256(v, _mm256_sllv_epi32(_mm256_set1_epi32(-1), below));
}

// Four products, saturated; the saturated lanes are counted into *clipped.
__attribute__((target("avx2"))) inline __m128i scale4(__m128 x, __m256d factor, int* clipped)
{
    __m256d p = _mm256_mul_pd(_mm256_cvtps_pd(x), factor);
    __m256d low = _mm256_set1_pd(-CEILING);
    __m256d high = _mm256_set1_pd(CEILING);
    __m256d out = _mm256_or_pd(_mm256_cmp_pd(p, low, _CMP_LT_OQ), _mm256_cmp_pd(p, high, _CMP_GT_OQ));
    *clipped += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(out)));
    // The clamp has to come before the conversion, which turns a double beyond the 32-bit range
    // into -2147483648 whatever its sign.
    return _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(p, low), high));
}

// Returns how many samples it did, a multiple of eight: 16 for n = 20, leaving four to the caller.
// Call it only after hostavx2 has returned true.
__attribute__((target("avx2"))) int volumeavx2(Sample* buf, int n, float volume, int* clipped)
{
    __m256d factor = _mm256_set1_pd(static_cast<double>(volume));
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + i));
        __m256 x = _mm256_cvtepi32_ps(floor24lanes(v));
        __m128i a = scale4(_mm256_castps256_ps128(x), factor, clipped);
        __m128i b = scale4(_mm256_extractf128_ps(x, 1), factor, clipped);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(buf + i), _mm256_set_m128i(b, a));
    }
    return i;
}

bool hostavx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

}  // namespace

Sample scalesample(Sample y, float volume, int* clipped)
{
    // Both factors have at most 24 significant bits, so the double product is exact. A sample of
    // 1073741824 at volume 2 gives 2147483648, which is stored as 2147483647 and counted.
    double p = static_cast<double>(floorto24(y)) * static_cast<double>(volume);
    if (p < -CEILING) {
        p = -CEILING;
        ++*clipped;
    } else if (p > CEILING) {
        p = CEILING;
        ++*clipped;
    }
    return static_cast<Sample>(p);
}

int scalevolumeportable(Sample* buf, int n, float volume)
{
    int clipped = 0;
    for (int i = 0; i < n; ++i)
        buf[i] = scalesample(buf[i], volume, &clipped);
    return clipped;
}

bool scalevolumewide(Sample* buf, int n, float volume, int* clipped)
{
#ifdef HAVE_WIDE_VOLUME
    if (!hostavx2())
        return false;
    // Counted locally, then assigned: *clipped is replaced here, where scalesample adds to it.
    int count = 0;
    int i = volumeavx2(buf, n, volume, &count);
    for (; i < n; ++i)
        buf[i] = scalesample(buf[i], volume, &count);
    *clipped = count;
    return true;
#else
    (void)buf, (void)n, (void)volume, (void)clipped;
    return false;
#endif
}

int scalevolume(Sample* buf, int n, float volume)
{
    int clipped = 0;
    if (scalevolumewide(buf, n, volume, &clipped))
        return clipped;
    return scalevolumeportable(buf, n, volume);
}
