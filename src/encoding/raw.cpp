/*
 * Converts audio between 32-bit samples and the units a headerless file stores: linear integers of
 * 8 to 32 bits, IEEE floats, and G.711 codes. Reading and writing look up the row for the stream's
 * size and style, then pass blocks through that row's decode or encode function, swapping bytes
 * when the stream's swap flag is set. A second path skips samples where it can: planconversion
 * compares two streams' rows and fills a plan, which convertunits then applies to raw units. The
 * mu-law and A-law encoders have an AVX2 form and a scalar form that must give the same codes,
 * since the host decides which one runs. The format rows at the end tie the begin, read and write
 * functions together.
 */
#include "encoding/raw.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include <unistd.h>

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "encoding/byteorder.h"

namespace {

// ITU-T G.711 mu-law expansion of byte b: complement, then sign, 3-bit exponent and
// 4-bit mantissa; magnitude ((m * 8 + 132) << e) - 132.
constexpr std::array<std::int16_t, 256> makeulawtable()
{
    std::array<std::int16_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        // Byte 0x00 gives u = 0xFF, so e = 7, m = 15 and the magnitude is (252 << 7) - 132 =
        // 32124, stored as -32124. Bytes 0xFF and 0x7F both come to magnitude 0, so two codes
        // decode to zero.
        int u = ~b & 0xFF;
        int e = (u >> 4) & 7;
        int m = u & 0x0F;
        int magnitude = ((m * 8 + 132) << e) - 132;
        table[b] = static_cast<std::int16_t>((u & 0x80) ? -magnitude : magnitude);
    }
    return table;
}

// ITU-T G.711 A-law expansion of code c: even bits inverted (XOR 0x55), then sign (set for
// positive values), 3-bit segment s and 4-bit mantissa m; magnitude (m * 16 + 8) in segment
// 0, ((m * 16 + 264) << (s - 1)) above.
constexpr std::array<std::int16_t, 256> makealawtable()
{
    std::array<std::int16_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        // Code 0xD5 becomes 0x80, segment 0 and mantissa 0, which is +8; code 0x55 becomes 0,
        // which is -8. No code decodes to zero. The largest magnitude is (504 << 6) = 32256.
        int a = c ^ 0x55;
        int s = (a >> 4) & 7;
        int m = a & 0x0F;
        int magnitude = s == 0 ? m * 16 + 8 : (m * 16 + 264) << (s - 1);
        table[c] = static_cast<std::int16_t>((a & 0x80) ? magnitude : -magnitude);
    }
    return table;
}

// Entry i is the position of the highest set bit of i: 5 gives 2, 255 gives 7. Entry 0 has no set
// bit and stays 0, the same as entry 1, and the A-law encoder relies on that for its lowest
// segment.
constexpr std::array<std::uint8_t, 256> makeexponents()
{
    std::array<std::uint8_t, 256> table{};
    for (int i = 1; i < 256; ++i) {
        int e = 0;
        while ((i >> (e + 1)) != 0)
            ++e;
        table[i] = static_cast<std::uint8_t>(e);
    }
    return table;
}

// The scalar encoders find a segment with one lookup here, so an index has to stay within 0 to
// 255. One of them clips its value before the lookup, the other masks the shifted value.
constexpr std::array<std::uint8_t, 256> EXPONENTS = makeexponents();

// The encoder is computed once for every 16-bit value; the sample path looks it up.
const std::uint8_t* ulawencodetable()
{
    // Filled on the first call and kept for the life of the program; the language makes that
    // initialisation happen once even with several threads. The index is the bit pattern of the
    // value, so entries from 32768 up belong to negative numbers: entry 65535 is the code of -1.
    static const auto table = [] {
        std::array<std::uint8_t, 65536> t{};
        for (int i = 0; i < 65536; ++i)
            t[i] = ulawencode(static_cast<std::int16_t>(i));
        return t;
    }();
    return table.data();
}

// Combinations the codec refuses with a message of their own; any other form it does not
// store is a drop-through.
struct Refusal {
    int size;
    int style;
    const char* message;
};

constexpr Refusal REFUSALS[] = {
    {SIZE_SHORTS, STYLE_ALAW, "No A-Law support for shorts"},
    {SIZE_SHORTS, STYLE_ULAW, "No U-Law support for shorts"},
};

// Returns the row for the stream's size and style, or does not return at all: the callers use the
// reference unchecked, and nothing follows the last call of fatal. The refusals are searched only
// after the lookup has failed, so a row found there takes precedence over them.
const RawForm& selectform(const SoundFile* ft, const char* dropthrough)
{
    int size = ft->params.size;
    int style = ft->params.style;
    if (const RawForm* form = findrawform(size, style))
        return *form;
    for (const Refusal& r : REFUSALS) {
        if (r.size == size && r.style == style)
            fatal(BW_ERR_PARAMS, "%s", r.message);
    }
    fatal(BW_ERR_PARAMS, "%s", dropthrough);
}

// Works as the mu-law table does, with the same indexing by bit pattern.
const std::uint8_t* alawencodetable()
{
    static const auto table = [] {
        std::array<std::uint8_t, 65536> t{};
        for (int i = 0; i < 65536; ++i)
            t[i] = alawencode(static_cast<std::int16_t>(i));
        return t;
    }();
    return table.data();
}

// Units or samples handled per round. It sizes buffers on the stack, in rawread and rawwrite by
// the widest unit and in convertunits by one Sample, so raising it raises stack use in all three.
constexpr int BLOCK = 4096;

// The conversion loops are built for AVX2 as well where the compiler can, and the wider
// one is picked at run time on hosts that have it; the results are the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define WIDELOOP __attribute__((target_clones("avx2", "default")))
#else
#define WIDELOOP
#endif

// Puts a byte in the top 8 bits, where its top bit becomes the sign of the Sample; the low 24 bits
// are zero. 0xFF gives -16777216, which is -1 in units of 2^24.
inline Sample top8(std::uint32_t b)
{
    return static_cast<Sample>(b << 24);
}
inline Sample top16(std::uint32_t v)
{
    return static_cast<Sample>(v << 16);
}

// Units are reached through bytes: the buffers they lie in are of any type.
inline std::uint16_t load16(const unsigned char* p)
{
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void store16(unsigned char* p, std::uint16_t v)
{
    std::memcpy(p, &v, 2);
}

inline std::uint32_t load32(const unsigned char* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void store32(unsigned char* p, std::uint32_t v)
{
    std::memcpy(p, &v, 4);
}

// 24-bit units have no host type: host order is little-endian on a little-endian host,
// big-endian on a big-endian one, and swap turns it round.
inline bool bigunits(bool swap)
{
    // On a little-endian host swap = true means big-endian units and swap = false little-endian
    // ones; on a big-endian host it is the other way round. Hence an equality rather than swap
    // alone.
    return hostislittleendian() == swap;
}

// The result lies in the low 24 bits with a zero top byte. It is not sign-extended: callers shift
// it left by 8, which brings the unit's top bit to the sign position.
template <bool BIG>
inline std::uint32_t load24(const unsigned char* p)
{
    return BIG ? (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]
               : (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

template <bool BIG>
inline void store24(unsigned char* p, std::uint32_t v)
{
    p[BIG ? 0 : 2] = static_cast<unsigned char>(v >> 16);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[BIG ? 2 : 0] = static_cast<unsigned char>(v);
}

// FLIP is 0 for signed units and the unit's top bit for unsigned ones, and the XOR turns an offset
// value into two's complement. With 0x80, the unsigned midpoint 0x80 becomes 0 and the lowest byte
// 0x00 becomes the most negative Sample. The same mask undoes itself when encoding.
template <std::uint32_t FLIP>
inline void decodebytes(const unsigned char* in, Sample* out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = top8(in[i] ^ FLIP);
}

// FLIP names a bit of the value in host order, so a swapped unit must be swapped before the XOR;
// the other order would flip a bit of the low byte. The test of swap stays outside the loops,
// leaving each with one fixed operation.
template <std::uint32_t FLIP>
inline void decodeshorts(const unsigned char* in, Sample* out, int n, bool swap)
{
    if (swap) {
        for (int i = 0; i < n; ++i)
            out[i] = top16(swap16(load16(in + 2 * i)) ^ FLIP);
    } else {
        for (int i = 0; i < n; ++i)
            out[i] = top16(load16(in + 2 * i) ^ FLIP);
    }
}

// Unsigned 0x800001 is XORed to 1 and shifted to 256, one step of a 24-bit unit in a 32-bit
// Sample. The XOR comes before the shift because FLIP is given at the unit's own width.
template <std::uint32_t FLIP>
inline void decodewords24(const unsigned char* in, Sample* out, int n, bool swap)
{
    if (bigunits(swap)) {
        for (int i = 0; i < n; ++i)
            out[i] = static_cast<Sample>((load24<true>(in + 3 * i) ^ FLIP) << 8);
    } else {
        for (int i = 0; i < n; ++i)
            out[i] = static_cast<Sample>((load24<false>(in + 3 * i) ^ FLIP) << 8);
    }
}

template <std::uint32_t FLIP>
inline void decodelongs(const unsigned char* in, Sample* out, int n, bool swap)
{
    if (swap) {
        for (int i = 0; i < n; ++i)
            out[i] = static_cast<Sample>(swap32(load32(in + 4 * i)) ^ FLIP);
    } else {
        for (int i = 0; i < n; ++i)
            out[i] = static_cast<Sample>(load32(in + 4 * i) ^ FLIP);
    }
}

// IEEE units: x = Sample / 2^31 (exact for a double, the nearest float for 32-bit units); a
// unit decodes to x * 2^31 rounded to the nearest Sample. Units beyond -1.0 and 1.0 are
// counted; every 8-, 16- and 24-bit Sample survives 32-bit units, every Sample 64-bit ones.
constexpr double SAMPLESCALE = 2147483648.0;

inline std::uint64_t load64(const unsigned char* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store64(unsigned char* p, std::uint64_t v)
{
    std::memcpy(p, &v, 8);
}

// x * 2^31 is exact in single precision.
template <bool SWAP>
inline int decodefloats(const unsigned char* in, Sample* out, int n)
{
    // The comparisons are summed as 0 or 1 to keep the loop free of branches. They are strict, so
    // exactly 1.0 or -1.0 is not counted, and a NaN is not counted either because both comparisons
    // are false.
    int beyond = 0;
    for (int i = 0; i < n; ++i) {
        std::uint32_t u = load32(in + 4 * i);
        float x = bitcast<float>(SWAP ? swap32(u) : u);
        out[i] = roundto32(x * 2147483648.0f);
        beyond += static_cast<int>(x > 1.0f) | static_cast<int>(x < -1.0f);
    }
    return beyond;
}

template <bool SWAP>
inline int decodedoubles(const unsigned char* in, Sample* out, int n)
{
    int beyond = 0;
    for (int i = 0; i < n; ++i) {
        std::uint64_t u = load64(in + 8 * i);
        double x = bitcast<double>(SWAP ? swap64(u) : u);
        out[i] = roundto32(x * SAMPLESCALE);
        beyond += static_cast<int>(x > 1.0) | static_cast<int>(x < -1.0);
    }
    return beyond;
}

// The cast to float rounds to 24 significant bits; the scaling by a power of two that follows is
// exact. The largest Sample, 2147483647, rounds to 2^31 and is written as 1.0, which the decoder's
// strict test does not count as beyond.
template <bool SWAP>
inline void encodefloats(const Sample* in, unsigned char* out, int n)
{
    for (int i = 0; i < n; ++i) {
        auto u = bitcast<std::uint32_t>(static_cast<float>(in[i]) * (1.0f / 2147483648.0f));
        store32(out + 4 * i, SWAP ? swap32(u) : u);
    }
}

template <bool SWAP>
inline void encodedoubles(const Sample* in, unsigned char* out, int n)
{
    for (int i = 0; i < n; ++i) {
        auto u = bitcast<std::uint64_t>(static_cast<double>(in[i]) / SAMPLESCALE);
        store64(out + 8 * i, SWAP ? swap64(u) : u);
    }
}

// The low 8 bits are dropped, not rounded, so values move toward minus infinity: 255 becomes 0 and
// -1 stays -1 (0xFFFFFF). The shift is done unsigned, so the top byte of the result is zero.
template <std::uint32_t FLIP>
inline void encodewords24(const Sample* in, unsigned char* out, int n, bool swap)
{
    if (bigunits(swap)) {
        for (int i = 0; i < n; ++i)
            store24<true>(out + 3 * i, (static_cast<std::uint32_t>(in[i]) >> 8) ^ FLIP);
    } else {
        for (int i = 0; i < n; ++i)
            store24<false>(out + 3 * i, (static_cast<std::uint32_t>(in[i]) >> 8) ^ FLIP);
    }
}

// Encoding reverses the decoder's order: the XOR works on the host-order value first, and the swap
// comes last.
template <std::uint32_t FLIP>
inline void encodelongs(const Sample* in, unsigned char* out, int n, bool swap)
{
    if (swap) {
        for (int i = 0; i < n; ++i)
            store32(out + 4 * i, swap32(static_cast<std::uint32_t>(in[i]) ^ FLIP));
    } else {
        for (int i = 0; i < n; ++i)
            store32(out + 4 * i, static_cast<std::uint32_t>(in[i]) ^ FLIP);
    }
}

// Keeps the top byte without rounding. The largest Sample gives 0x7F, or 0xFF after a FLIP of
// 0x80.
template <std::uint32_t FLIP>
inline void encodebytes(const Sample* in, unsigned char* out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>((in[i] >> 24) ^ FLIP);
}

template <std::uint32_t FLIP>
inline void encodeshorts(const Sample* in, unsigned char* out, int n, bool swap)
{
    if (swap) {
        for (int i = 0; i < n; ++i)
            store16(out + 2 * i, swap16(static_cast<std::uint16_t>((static_cast<std::uint32_t>(in[i]) >> 16) ^ FLIP)));
    } else {
        for (int i = 0; i < n; ++i)
            store16(out + 2 * i, static_cast<std::uint16_t>((static_cast<std::uint32_t>(in[i]) >> 16) ^ FLIP));
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// This also guards the 24-bit loop and the check of the host. It is set for Clang as well as GCC,
// unlike the cloned loops above, because these functions name their target and are chosen by an
// explicit test.
#define HAVE_WIDE_G711 1

// u-law of eight 16-bit values held sign-extended in 32-bit lanes. The biased magnitude x
// (132..32767) converts exactly to a float, whose exponent field is e + 134 and whose top
// four mantissa bits are the mantissa m: (bits >> 19) - (134 << 4) is e * 16 + m.
__attribute__((target("avx2"))) inline __m256i ulaw8lanes(__m256i x)
{
    // The shift by 31 fills a lane with ones for a negative value, and the mask keeps only the
    // sign bit of the code. For x = 1000 the biased magnitude is 1132, giving e = 3 and m = 1, so
    // the code 0x31 is complemented to 0xCE, as in ulawencode.
    __m256i sign = _mm256_and_si256(_mm256_srai_epi32(x, 31), _mm256_set1_epi32(0x80));
    __m256i mag = _mm256_min_epi32(_mm256_abs_epi32(x), _mm256_set1_epi32(32635));
    mag = _mm256_add_epi32(mag, _mm256_set1_epi32(132));
    __m256i bits = _mm256_castps_si256(_mm256_cvtepi32_ps(mag));
    __m256i code = _mm256_sub_epi32(_mm256_srli_epi32(bits, 19), _mm256_set1_epi32(134 << 4));
    __m256i byte = _mm256_xor_si256(_mm256_or_si256(sign, code), _mm256_set1_epi32(0xFF));
    // A code byte of 0 arises for values of -31612 and below and is sent as 0x02 instead. The
    // scalar encoder makes the same replacement, and both must change together.
    __m256i zero = _mm256_cmpeq_epi32(byte, _mm256_setzero_si256());
    return _mm256_or_si256(byte, _mm256_and_si256(zero, _mm256_set1_epi32(0x02)));
}

// A-law of eight 16-bit values held sign-extended in 32-bit lanes. The 13-bit value, one's
// complement for negatives, clipped to 0xFFF: below 64 its code is v >> 1; above, v converts
// exactly to a float whose exponent field is s + 131 and whose top four mantissa bits are the
// mantissa, so (bits >> 19) - (131 << 4) is s * 16 + m.
__attribute__((target("avx2"))) inline __m256i alaw8lanes(__m256i x)
{
    __m256i v = _mm256_srai_epi32(x, 3);
    __m256i negative = _mm256_srai_epi32(v, 31);
    v = _mm256_min_epi32(_mm256_xor_si256(v, negative), _mm256_set1_epi32(0xFFF));
    __m256i bits = _mm256_castps_si256(_mm256_cvtepi32_ps(v));
    __m256i wide = _mm256_sub_epi32(_mm256_srli_epi32(bits, 19), _mm256_set1_epi32(131 << 4));
    // Values below 64 need the other formula because the float's exponent falls under the one
    // subtracted, and 0 has no exponent at all. The shift by one serves segments 0 and 1 alike: 40
    // gives 20, which is segment 1 with mantissa 4.
    __m256i small = _mm256_cmpgt_epi32(_mm256_set1_epi32(64), v);
    __m256i code = _mm256_blendv_epi8(wide, _mm256_srli_epi32(v, 1), small);
    // Positive values are XORed with 0xD5 and negative ones with 0x55, the same two masks
    // alawencode uses.
    __m256i mask = _mm256_xor_si256(_mm256_set1_epi32(0xD5), _mm256_and_si256(negative, _mm256_set1_epi32(0x80)));
    return _mm256_xor_si256(code, mask);
}

// Four vectors of eight byte values in 32-bit lanes into 32 bytes, in order.
__attribute__((target("avx2"))) inline __m256i packbytes(__m256i a, __m256i b, __m256i c, __m256i d)
{
    // The packs work within each 128-bit half, so the 4-byte groups come out as a, b, c, d from
    // the low halves and then a, b, c, d from the high ones. The permutation brings the two groups
    // of each input together again. Lanes hold 0 to 255, so neither pack saturates.
    __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Loads eight units, puts their bytes in host order, applies the flip and only then sign-extends:
// the flip may change the sign bit, so extending first would give wrong lanes. Just the low halves
// of order and flip are used.
__attribute__((target("avx2"))) inline __m256i widen16(const std::uint16_t* p, __m256i order, __m256i flip)
{
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    v = _mm_xor_si128(_mm_shuffle_epi8(v, _mm256_castsi256_si128(order)), _mm256_castsi256_si128(flip));
    return _mm256_cvtepi16_epi32(v);
}

// Converts whole groups of 32 and returns how many units it wrote; the caller must finish the
// rest. With n = 100 it returns 96, and with n below 32 it returns 0 without touching out.
template <__m256i (*CODE)(__m256i)>
__attribute__((target("avx2"))) int lawunitsavx2(const std::uint16_t* in, std::uint8_t* out, int n, bool swap,
                                                 std::uint16_t flip)
{
    __m256i order = swap ? _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7,
                                            6, 9, 8, 11, 10, 13, 12, 15, 14)
                         : _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6,
                                            7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m256i flips = _mm256_set1_epi16(static_cast<short>(flip));
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i a = CODE(widen16(in + i, order, flips));
        __m256i b = CODE(widen16(in + i + 8, order, flips));
        __m256i c = CODE(widen16(in + i + 16, order, flips));
        __m256i d = CODE(widen16(in + i + 24, order, flips));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packbytes(a, b, c, d));
    }
    return i;
}

// The arithmetic shift keeps the sign, so a lane holds the same number as in[i] >> 16 in the
// scalar tails.
__attribute__((target("avx2"))) inline __m256i top16lanes(const Sample* p)
{
    return _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), 16);
}

template <__m256i (*CODE)(__m256i)>
__attribute__((target("avx2"))) int lawsamplesavx2(const Sample* in, std::uint8_t* out, int n)
{
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i a = CODE(top16lanes(in + i));
        __m256i b = CODE(top16lanes(in + i + 8));
        __m256i c = CODE(top16lanes(in + i + 16));
        __m256i d = CODE(top16lanes(in + i + 24));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packbytes(a, b, c, d));
    }
    return i;
}

bool hostavx2()
{
    // The processor is asked once and the answer kept, as the encoders call this for every block.
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// Eight little-endian 24-bit units at a time into the top 24 bits of their lanes, each
// 128-bit half shuffling four; a step reads 28 bytes, so the last units are left to the caller.
__attribute__((target("avx2"))) int words24avx2(const unsigned char* in, Sample* out, int n, std::uint32_t flip)
{
    // An index of -1 writes a zero byte, which leaves the low byte of each lane empty. Both halves
    // use the same indices because the shuffle works within a half and each half is loaded from
    // its own 12-byte start.
    const __m256i order = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3, 4,
                                           5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m256i x = _mm256_set1_epi32(static_cast<int>(flip << 8));
    int i = 0;
    // Ten units are 30 bytes and cover the 28 that a step reads, while nine would be only 27. With
    // n = 18 two steps run and 2 units remain; with n = 17 only one step runs and 9 remain.
    for (; i + 10 <= n; i += 8) {
        __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * i));
        __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * i + 12));
        __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_xor_si256(_mm256_shuffle_epi8(v, order), x));
    }
    return i;
}
#endif

// How many of n 24-bit units the wide loop decoded (the top bit flipped by flip), from the first.
int words24wide(const unsigned char* in, Sample* out, int n, bool swap, std::uint32_t flip)
{
#ifdef HAVE_WIDE_G711
    // A result of 0 means nothing was decoded and the caller's scalar loop takes every unit.
    // Big-endian units go that way because the shuffle fits only the little-endian layout.
    if (bigunits(swap) || !hostavx2())
        return 0;
    return words24avx2(in, out, n, flip);
#else
    (void)in, (void)out, (void)n, (void)swap, (void)flip;
    return 0;
#endif
}

// The size and style are overwritten whatever was set before, since the type itself fixes them.
// The rate and channel count are only filled in where they were left unset.
template <int SIZE, int STYLE>
void fixedtypebegin(SoundFile* ft)
{
    ft->params.size = SIZE;
    ft->params.style = STYLE;
    rawtypedefaults(ft);
}

// "raw" takes every parameter from the command line.
void rawbegin(SoundFile*) {}

const char* const rawnames[] = {"raw", nullptr};
const char* const ubnames[] = {"ub", "sou", "fssd", nullptr};
const char* const sbnames[] = {"sb", nullptr};
const char* const uwnames[] = {"uw", nullptr};
const char* const swnames[] = {"sw", nullptr};
const char* const ulnames[] = {"ul", nullptr};

}  // namespace

// A const at namespace scope is private to its file unless declared extern. Both initialisers can
// be evaluated at compile time, so the tables are filled before any code runs.
extern const std::array<std::int16_t, 256> ulawtable = makeulawtable();
extern const std::array<std::int16_t, 256> alawtable = makealawtable();

// G.711: the 13-bit value (x >> 3), negative values as their one's complement, gives a
// 12-bit magnitude; its segment is the position of its highest bit less 4 (0 below 32), the
// mantissa the four bits below that bit (bits 1-4 in segment 0); even bits inverted.
std::uint8_t alawencode(int x)
{
    // For x = 1000, v is 125, the segment is 2 and the mantissa 15, so the code is 0x2F ^ 0xD5 =
    // 0xFA, which decodes to 1008. For negatives the complement, unlike negation, maps -1 to 0 and
    // -4096 to 4095, so both signs have the same range.
    int v = x >> 3;
    int mask = 0xD5;
    if (v < 0) {
        mask = 0x55;
        v = ~v;
    }
    // A 16-bit input cannot exceed this, as 32767 >> 3 is 4095. For a wider int the clip keeps the
    // table index within 255.
    if (v > 0xFFF)
        v = 0xFFF;
    int s = EXPONENTS[v >> 4];
    // Segment 0 shifts by 1, like segment 1, because the two have the same step size.
    int m = (v >> (s == 0 ? 1 : s)) & 0x0F;
    return static_cast<std::uint8_t>(((s << 4) | m) ^ mask);
}

std::uint8_t ulawencode(int x)
{
    // The bias makes the magnitude at least 132, so its highest bit is bit 7 or above and the
    // segment is that position less 7. The clip plus the bias is 32767, which keeps the segment at
    // 7 or below. Clipping therefore has to come before the bias is added.
    constexpr int BIAS = 132;
    constexpr int CLIP = 32635;
    int sign = 0;
    if (x < 0) {
        sign = 0x80;
        // Negating in int is exact even for -32768, which becomes 32768 and is then clipped.
        x = -x;
    }
    if (x > CLIP)
        x = CLIP;
    x += BIAS;
    int e = EXPONENTS[(x >> 7) & 0xFF];
    int m = (x >> (e + 3)) & 0x0F;
    auto byte = static_cast<std::uint8_t>(~(sign | (e << 4) | m));
    return byte == 0 ? 0x02 : byte;
}

namespace rawunits {

// The unnamed last parameter is the swap flag: byte-sized units have no byte order, but every
// decoder shares one signature. The result is the count of units beyond full scale, which is 0 for
// integer and code units because each of them fits a Sample.
WIDELOOP int decodesigned8(const unsigned char* units, Sample* out, int n, bool)
{
    decodebytes<0>(units, out, n);
    return 0;
}

WIDELOOP int decodeunsigned8(const unsigned char* units, Sample* out, int n, bool)
{
    decodebytes<0x80>(units, out, n);
    return 0;
}

// The 16-bit expansion in the top 16 bits.
WIDELOOP int decodeulaw(const unsigned char* units, Sample* out, int n, bool)
{
    for (int i = 0; i < n; ++i)
        out[i] = top16(static_cast<std::uint16_t>(ulawtable[units[i]]));
    return 0;
}

WIDELOOP int decodealaw(const unsigned char* units, Sample* out, int n, bool)
{
    for (int i = 0; i < n; ++i)
        out[i] = top16(static_cast<std::uint16_t>(alawtable[units[i]]));
    return 0;
}

WIDELOOP int decodesigned24(const unsigned char* units, Sample* out, int n, bool swap)
{
    // The wide loop takes the first i units and the scalar loop continues from the same place in
    // both buffers. When the wide loop declines, i is 0 and the scalar loop does all of them.
    int i = words24wide(units, out, n, swap, 0);
    decodewords24<0>(units + 3 * i, out + i, n - i, swap);
    return 0;
}

WIDELOOP int decodeunsigned24(const unsigned char* units, Sample* out, int n, bool swap)
{
    // The flip is given at the unit's own width to both loops, and the wide one shifts it to the
    // top of the lane itself. The two values must stay equal, or the last units would differ from
    // the rest.
    int i = words24wide(units, out, n, swap, 0x800000);
    decodewords24<0x800000>(units + 3 * i, out + i, n - i, swap);
    return 0;
}

WIDELOOP int decodesigned32(const unsigned char* units, Sample* out, int n, bool swap)
{
    decodelongs<0>(units, out, n, swap);
    return 0;
}

WIDELOOP int decodeunsigned32(const unsigned char* units, Sample* out, int n, bool swap)
{
    decodelongs<0x80000000>(units, out, n, swap);
    return 0;
}

WIDELOOP int decodesigned16(const unsigned char* units, Sample* out, int n, bool swap)
{
    decodeshorts<0>(units, out, n, swap);
    return 0;
}

WIDELOOP int decodeunsigned16(const unsigned char* units, Sample* out, int n, bool swap)
{
    decodeshorts<0x8000>(units, out, n, swap);
    return 0;
}

WIDELOOP void encodesigned8(const Sample* in, unsigned char* units, int n, bool)
{
    encodebytes<0>(in, units, n);
}

WIDELOOP void encodeunsigned8(const Sample* in, unsigned char* units, int n, bool)
{
    encodebytes<0x80>(in, units, n);
}

// The code of the top 16 bits.
void encodeulaw(const Sample* in, unsigned char* units, int n, bool)
{
    int i = 0;
#ifdef HAVE_WIDE_G711
    // On AVX2 hosts the few samples left over are computed directly, so the table of 65536 entries
    // is never built for them.
    if (hostavx2()) {
        i = lawsamplesavx2<ulaw8lanes>(in, units, n);
        for (; i < n; ++i)
            units[i] = ulawencode(in[i] >> 16);
        return;
    }
#endif
    const std::uint8_t* table = ulawencodetable();
    for (; i < n; ++i)
        units[i] = table[static_cast<std::uint16_t>(in[i] >> 16)];
}

void encodealaw(const Sample* in, unsigned char* units, int n, bool)
{
    int i = 0;
#ifdef HAVE_WIDE_G711
    if (hostavx2()) {
        i = lawsamplesavx2<alaw8lanes>(in, units, n);
        for (; i < n; ++i)
            units[i] = alawencode(in[i] >> 16);
        return;
    }
#endif
    const std::uint8_t* table = alawencodetable();
    for (; i < n; ++i)
        units[i] = table[static_cast<std::uint16_t>(in[i] >> 16)];
}

// Encoding to 24 bits has no wide variant of its own; the cloned scalar loop does it all.
WIDELOOP void encodesigned24(const Sample* in, unsigned char* units, int n, bool swap)
{
    encodewords24<0>(in, units, n, swap);
}

WIDELOOP void encodeunsigned24(const Sample* in, unsigned char* units, int n, bool swap)
{
    encodewords24<0x800000>(in, units, n, swap);
}

WIDELOOP void encodesigned32(const Sample* in, unsigned char* units, int n, bool swap)
{
    encodelongs<0>(in, units, n, swap);
}

WIDELOOP void encodeunsigned32(const Sample* in, unsigned char* units, int n, bool swap)
{
    encodelongs<0x80000000>(in, units, n, swap);
}

WIDELOOP void encodesigned16(const Sample* in, unsigned char* units, int n, bool swap)
{
    encodeshorts<0>(in, units, n, swap);
}

WIDELOOP void encodeunsigned16(const Sample* in, unsigned char* units, int n, bool swap)
{
    encodeshorts<0x8000>(in, units, n, swap);
}

WIDELOOP int decodefloat32(const unsigned char* units, Sample* out, int n, bool swap)
{
    return swap ? decodefloats<true>(units, out, n) : decodefloats<false>(units, out, n);
}

WIDELOOP int decodefloat64(const unsigned char* units, Sample* out, int n, bool swap)
{
    return swap ? decodedoubles<true>(units, out, n) : decodedoubles<false>(units, out, n);
}

WIDELOOP void encodefloat32(const Sample* in, unsigned char* units, int n, bool swap)
{
    swap ? encodefloats<true>(in, units, n) : encodefloats<false>(in, units, n);
}

WIDELOOP void encodefloat64(const Sample* in, unsigned char* units, int n, bool swap)
{
    swap ? encodedoubles<true>(in, units, n) : encodedoubles<false>(in, units, n);
}

}  // namespace rawunits

// One block read per call: a short count is the end of the input, or a read error, which
// ends the data the same way and is kept for the driver to report; a trailing partial unit
// is dropped.
int rawread(SoundFile* ft, Sample* buf, int n)
{
    // The row is looked up before any byte is read, so an unsupported size and style stops the run
    // with the input untouched.
    const RawForm& form = selectform(ft, "Drop through in rawread!");
    int done = 0;
    while (done < n) {
        int want = n - done < BLOCK ? n - done : BLOCK;
        alignas(64) unsigned char units[BLOCK * widestunit()];
        // The division rounds down, which is what drops a partial unit: 10 bytes of 4-byte units
        // count as 2. Only whole units reach the decoder.
        int got = static_cast<int>(ft->fp->read(units, static_cast<std::size_t>(form.bytes) * want) /
                                   static_cast<std::size_t>(form.bytes));
        ft->clipped += static_cast<std::uint64_t>(form.decode(units, buf + done, got, ft->swap != 0));
        done += got;
        // An input that ends exactly at a block's edge is noticed on the next round, where got is
        // 0 and the decoder has nothing to do.
        if (got < want) {
            readfailed(ft, ft->fp);
            break;
        }
    }
    return done;
}

void rawwrite(SoundFile* ft, const Sample* buf, int n)
{
    const RawForm& form = selectform(ft, "Drop through in rawwrite!");
    for (int done = 0; done < n;) {
        int chunk = n - done < BLOCK ? n - done : BLOCK;
        alignas(64) unsigned char units[BLOCK * widestunit()];
        form.encode(buf + done, units, chunk, ft->swap != 0);
        std::size_t bytes = static_cast<std::size_t>(form.bytes) * static_cast<std::size_t>(chunk);
        // Anything less than the full block counts as failure and is not retried, so done only
        // moves past blocks written whole.
        if (ft->fp->write(units, bytes) != bytes)
            fataldiskspace();
        done += chunk;
    }
}

// Adds n times unit to the caller's counter and then writes. With n = 1000 and unit = 2 the
// counter grows by 2000. The product is formed in 64 bits so that it cannot wrap at 32; n must not
// be negative, as the cast would make it huge.
void countedwrite(SoundFile* ft, std::uint64_t* count, std::uint32_t unit, const Sample* buf, int n)
{
    *count += static_cast<std::uint64_t>(n) * unit;
    rawwrite(ft, buf, n);
}

void countedwriteunits(SoundFile* ft, std::uint64_t* count, std::uint32_t unit, const void* units, int n)
{
    *count += static_cast<std::uint64_t>(n) * unit;
    rawwriteunits(ft, units, n);
}

// Hands over the units as stored, with neither swap nor conversion, so the caller's buffer needs n
// times the row's unit size. There is one read and no loop: fewer than n units means the end of
// the data or an error, which readfailed is given to look at.
int rawreadunits(SoundFile* ft, void* units, int n)
{
    const RawForm& form = selectform(ft, "Drop through in rawread!");
    if (n <= 0)
        return 0;
    int got = static_cast<int>(ft->fp->read(units, static_cast<std::size_t>(form.bytes) * static_cast<std::size_t>(n)) /
                               static_cast<std::size_t>(form.bytes));
    if (got < n)
        readfailed(ft, ft->fp);
    return got;
}

// A block goes to the stream's table in one call, past the stream's buffer.
void rawwriteunits(SoundFile* ft, const void* units, int n)
{
    // The lookup comes before the test of n, so an unsupported form is refused even for an empty
    // write.
    const RawForm& form = selectform(ft, "Drop through in rawwrite!");
    if (n <= 0)
        return;
    writebytes(ft, units, static_cast<std::size_t>(n) * static_cast<std::size_t>(form.bytes));
}

// Derived from the two rows: 8-bit input goes through a table of the 256 output units; 16-bit
// linear input is XORed and byte-swapped into 16-bit units, keeps its high byte for 8-bit
// linear ones, and is encoded by the output row for codes; linear units of 24 and 32 bits
// keep their width with their bytes reordered and XORed. Anything else is decoded to samples
// and encoded again, a block at a time.
bool planconversion(const SoundFile* in, const SoundFile* out, UnitConversion* plan)
{
    // Returns false, leaving the plan as it was, when either stream has no row. Otherwise it
    // returns true with a kind that convertunits can run, falling back to SAMPLES where no shorter
    // way fits.
    const RawForm* from = findrawform(in->params.size, in->params.style);
    const RawForm* to = findrawform(out->params.size, out->params.style);
    if (!from || !to)
        return false;
    *plan = UnitConversion{};
    plan->inbytes = from->bytes;
    plan->outbytes = to->bytes;
    plan->swapin = in->swap != 0;
    plan->swapout = out->swap != 0;
    plan->from = from;
    plan->to = to;
    // All 256 source values go through the ordinary decoder and encoder, so a lookup gives exactly
    // what the sample path would. Outputs of 8 bytes are excluded because a table entry holds at
    // most 4.
    if (from->bytes == 1 && to->bytes <= 4) {
        unsigned char bytes[256];
        Sample samples[256];
        for (int b = 0; b < 256; ++b)
            bytes[b] = static_cast<unsigned char>(b);
        from->decode(bytes, samples, 256, plan->swapin);
        switch (to->bytes) {
        case 1:
            plan->kind = UnitConversion::TABLE8TO8;
            to->encode(samples, plan->table8, 256, plan->swapout);
            break;
        case 2:
            plan->kind = UnitConversion::TABLE8TO16;
            // The entries are encoded with the output's swap already applied, so convertunits only
            // copies them.
            to->encode(samples, reinterpret_cast<unsigned char*>(plan->table16), 256, plan->swapout);
            // Linear bytes become the high byte of a linear unit: an XOR and a shift, no table.
            if (from->linear && to->linear) {
                // The output flip is moved down to the byte's position and merged with the
                // input's. With an input flip of 0x80 and an output flip of 0, byte 0xFF becomes
                // 0x7F and then 0x7F00. When the output is swapped the byte goes to the low half
                // of the host's unit instead, where the swapped order keeps its high byte.
                plan->kind = UnitConversion::WIDEN8TO16;
                plan->flipwide = from->flip ^ (to->flip >> 8);
                plan->shift = plan->swapout ? 0 : 8;
            }
            break;
        default: {
            // Each entry keeps the unit's bytes as they lie in memory, starting at the entry's
            // first byte. convertunits copies them out the same way, so the host's byte order does
            // not matter.
            plan->kind = to->bytes == 3 ? UnitConversion::TABLE8TO24 : UnitConversion::TABLE8TO32;
            unsigned char units[256 * 4];
            to->encode(samples, units, 256, plan->swapout);
            for (int b = 0; b < 256; ++b)
                std::memcpy(&plan->table32[b], units + b * to->bytes, static_cast<std::size_t>(to->bytes));
            break;
        }
        }
        return true;
    }
    plan->kind = UnitConversion::SAMPLES;
    // Only one-byte sources with 8-byte outputs arrive here, and they stay with SAMPLES.
    if (from->bytes == 1)
        return true;
    // With equal widths no bits are lost, and the two flips combine into one: equal signedness
    // cancels to 0, differing signedness leaves just the top bit.
    if (from->linear && to->linear && from->bytes == to->bytes && from->bytes > 2) {
        std::uint32_t f = from->flip ^ to->flip;
        if (from->bytes == 3) {
            // For f = 0x800000 a big-endian output gets the mask 0x80, which falls on its first
            // byte; a little-endian one keeps f, whose top byte falls on the third.
            bool bigout = bigunits(plan->swapout);
            plan->kind = bigunits(plan->swapin) == bigout ? UnitConversion::XOR24 : UnitConversion::SWAPXOR24;
            // The mask of each byte of an output unit: the top byte is the first of a big-endian unit.
            plan->flipwide = bigout ? f >> 16 : f;
        } else {
            plan->kind = plan->swapin == plan->swapout ? UnitConversion::XOR32 : UnitConversion::SWAPXOR32;
            // The mask is applied after any swap, to a unit already in output order, so it is
            // swapped along with the output: 0x80000000 becomes 0x00000080.
            plan->flipwide = plan->swapout ? swap32(f) : f;
        }
        return true;
    }
    // From here on only 16-bit linear input has a shorter way; floats and narrowing from 24 or 32
    // bits stay with SAMPLES.
    if (from->bytes != 2 || !from->linear)
        return true;
    plan->flipin = static_cast<std::uint16_t>(from->flip);
    if (to->bytes == 2) {
        auto f = static_cast<std::uint16_t>(plan->flipin ^ to->flip);
        plan->kind = plan->swapin == plan->swapout ? UnitConversion::XOR16 : UnitConversion::SWAPXOR16;
        plan->flipout = plan->swapout ? swap16(f) : f;
    } else if (to->bytes == 1 && !to->linear) {
        plan->kind = UnitConversion::SHORTSTOCODE;
        plan->tocode = to->fromshorts;
    } else if (to->bytes == 1) {
        // The input flip is applied to the whole unit and the output flip to the byte that is
        // kept, so they stay separate here. A wider output matches none of these branches and
        // keeps SAMPLES.
        plan->kind = UnitConversion::HIGH16;
        plan->flipout = static_cast<std::uint16_t>(to->flip);
    }
    return true;
}

// Runs a plan made by planconversion over n units and returns how many were beyond full scale,
// which can be non-zero only for SAMPLES, the one kind that calls a decoder. Kinds with 16-bit
// units access them through uint16_t pointers, so those buffers must be aligned for that type.
WIDELOOP int convertunits(const UnitConversion& plan, const void* src, void* dst, int n)
{
    int beyond = 0;
    const auto* in8 = static_cast<const std::uint8_t*>(src);
    const auto* in16 = static_cast<const std::uint16_t*>(src);
    auto* out8 = static_cast<std::uint8_t*>(dst);
    auto* out16 = static_cast<std::uint16_t*>(dst);
    std::uint16_t flipout = plan.flipout;
    switch (plan.kind) {
    case UnitConversion::XOR16:
        for (int i = 0; i < n; ++i)
            out16[i] = in16[i] ^ flipout;
        break;
    case UnitConversion::SWAPXOR16:
        for (int i = 0; i < n; ++i)
            out16[i] = swap16(in16[i]) ^ flipout;
        break;
    case UnitConversion::HIGH16:
        if (plan.swapin) {
            // Unsigned 0x1234 with an input flip of 0x8000 becomes 0x9234, and its high byte 0x92
            // is the signed result. The low byte is dropped without rounding, as the sample path
            // does.
            for (int i = 0; i < n; ++i)
                out8[i] = static_cast<std::uint8_t>(((swap16(in16[i]) ^ plan.flipin) >> 8) ^ flipout);
        } else {
            for (int i = 0; i < n; ++i)
                out8[i] = static_cast<std::uint8_t>(((in16[i] ^ plan.flipin) >> 8) ^ flipout);
        }
        break;
    case UnitConversion::SHORTSTOCODE: plan.tocode(in16, out8, n, plan.swapin, plan.flipin); break;
    case UnitConversion::TABLE8TO8:
        for (int i = 0; i < n; ++i)
            out8[i] = plan.table8[in8[i]];
        break;
    case UnitConversion::TABLE8TO16:
        for (int i = 0; i < n; ++i)
            out16[i] = plan.table16[in8[i]];
        break;
    case UnitConversion::WIDEN8TO16: {
        auto flip = static_cast<std::uint8_t>(plan.flipwide);
        if (plan.shift == 8) {
            for (int i = 0; i < n; ++i)
                out16[i] = static_cast<std::uint16_t>((in8[i] ^ flip) << 8);
        } else {
            for (int i = 0; i < n; ++i)
                out16[i] = static_cast<std::uint8_t>(in8[i] ^ flip);
        }
        break;
    }
    case UnitConversion::TABLE8TO24:
        for (int i = 0; i < n; ++i)
            std::memcpy(out8 + 3 * i, &plan.table32[in8[i]], 3);
        break;
    case UnitConversion::TABLE8TO32:
        for (int i = 0; i < n; ++i)
            store32(out8 + 4 * i, plan.table32[in8[i]]);
        break;
    case UnitConversion::XOR24:
    case UnitConversion::SWAPXOR24: {
        auto m0 = static_cast<std::uint8_t>(plan.flipwide);
        auto m1 = static_cast<std::uint8_t>(plan.flipwide >> 8);
        auto m2 = static_cast<std::uint8_t>(plan.flipwide >> 16);
        // Reversing a 3-byte unit only exchanges its outer bytes, so the two kinds differ in just
        // these two indices. The masks already follow the output's byte order.
        int first = plan.kind == UnitConversion::XOR24 ? 0 : 2;
        int last = 2 - first;
        for (int i = 0; i < n; ++i) {
            const std::uint8_t* p = in8 + 3 * i;
            std::uint8_t* q = out8 + 3 * i;
            // All three bytes are read before the first is written, so a swap also works when
            // source and destination are the same buffer.
            std::uint8_t b0 = p[first], b1 = p[1], b2 = p[last];
            q[0] = b0 ^ m0;
            q[1] = b1 ^ m1;
            q[2] = b2 ^ m2;
        }
        break;
    }
    case UnitConversion::XOR32:
        for (int i = 0; i < n; ++i)
            store32(out8 + 4 * i, load32(in8 + 4 * i) ^ plan.flipwide);
        break;
    case UnitConversion::SWAPXOR32:
        for (int i = 0; i < n; ++i)
            store32(out8 + 4 * i, swap32(load32(in8 + 4 * i)) ^ plan.flipwide);
        break;
    case UnitConversion::SAMPLES:
        for (int done = 0; done < n;) {
            int chunk = n - done < BLOCK ? n - done : BLOCK;
            Sample samples[BLOCK];
            // Offsets advance by each side's own unit size while done counts units, so the two
            // buffers may move at different rates.
            beyond += plan.from->decode(in8 + done * plan.inbytes, samples, chunk, plan.swapin);
            plan.to->encode(samples, out8 + done * plan.outbytes, chunk, plan.swapout);
            done += chunk;
        }
        break;
    }
    return beyond;
}

void ulawencodeunits(const std::uint16_t* in, std::uint8_t* out, int n, bool swap, std::uint16_t flip)
{
    // The table is reached only when the wide path declines, so hosts that have AVX2 do not build
    // it here.
    if (ulawencodewide(in, out, n, swap, flip))
        return;
    const std::uint8_t* table = ulawencodetable();
    int i = 0;
    if (swap) {
        for (; i < n; ++i)
            out[i] = table[swap16(in[i]) ^ flip];
    } else {
        for (; i < n; ++i)
            out[i] = table[in[i] ^ flip];
    }
}

void alawencodeunits(const std::uint16_t* in, std::uint8_t* out, int n, bool swap, std::uint16_t flip)
{
    if (alawencodewide(in, out, n, swap, flip))
        return;
    const std::uint8_t* table = alawencodetable();
    if (swap) {
        for (int i = 0; i < n; ++i)
            out[i] = table[swap16(in[i]) ^ flip];
    } else {
        for (int i = 0; i < n; ++i)
            out[i] = table[in[i] ^ flip];
    }
}

// Returns true when all n units have been encoded, and false with out untouched when the host or
// the build has no AVX2. A false result leaves the whole conversion to the caller.
bool ulawencodewide(const std::uint16_t* in, std::uint8_t* out, int n, bool swap, std::uint16_t flip)
{
#ifdef HAVE_WIDE_G711
    if (!hostavx2())
        return false;
    int i = lawunitsavx2<ulaw8lanes>(in, out, n, swap, flip);
    for (; i < n; ++i)
        out[i] = ulawencode(static_cast<std::int16_t>((swap ? swap16(in[i]) : in[i]) ^ flip));
    return true;
#else
    (void)in, (void)out, (void)n, (void)swap, (void)flip;
    return false;
#endif
}

// Keeps the same contract as the mu-law version: everything is encoded, or nothing is.
bool alawencodewide(const std::uint16_t* in, std::uint8_t* out, int n, bool swap, std::uint16_t flip)
{
#ifdef HAVE_WIDE_G711
    if (!hostavx2())
        return false;
    int i = lawunitsavx2<alaw8lanes>(in, out, n, swap, flip);
    for (; i < n; ++i)
        out[i] = alawencode(static_cast<std::int16_t>((swap ? swap16(in[i]) : in[i]) ^ flip));
    return true;
#else
    (void)in, (void)out, (void)n, (void)swap, (void)flip;
    return false;
#endif
}

void rawtypedefaults(SoundFile* ft)
{
    // A rate of 0 and a channel count of -1 stand for values not given. Those become 8000 and 1,
    // and anything already set is kept.
    if (ft->params.rate == 0)
        ft->params.rate = 8000;
    if (ft->params.channels == -1)
        ft->params.channels = 1;
}

namespace {

// A headerless row: the same begin for reading and writing, the samples straight through
// the codec, nothing to finish.
constexpr FormatHandler headerless(const char* const* names, void (*begin)(SoundFile*))
{
    // Being constexpr lets each row below be built at compile time. The block functions for units
    // are set beside the sample ones, so a stream can be copied through a conversion plan without
    // decoding.
    return {.names = names,
            .beginread = begin,
            .read = rawread,
            .endread = nothing,
            .beginwrite = begin,
            .write = rawwrite,
            .endwrite = nothing,
            .readunits = rawreadunits,
            .writeunits = rawwriteunits};
}

}  // namespace

// constinit makes the compiler reject the row if it would need code at start-up, so other static
// initialisers can use it in any order. This row's begin leaves the parameters alone, so an unset
// rate or channel count is not filled in here.
extern constinit const FormatHandler rawformat = headerless(rawnames, rawbegin);
extern constinit const FormatHandler ubformat = headerless(ubnames, fixedtypebegin<SIZE_BYTES, STYLE_UNSIGNED>);
extern constinit const FormatHandler sbformat = headerless(sbnames, fixedtypebegin<SIZE_BYTES, STYLE_SIGNED>);
extern constinit const FormatHandler uwformat = headerless(uwnames, fixedtypebegin<SIZE_SHORTS, STYLE_UNSIGNED>);
extern constinit const FormatHandler swformat = headerless(swnames, fixedtypebegin<SIZE_SHORTS, STYLE_SIGNED>);
extern constinit const FormatHandler ulformat = headerless(ulnames, fixedtypebegin<SIZE_BYTES, STYLE_ULAW>);
