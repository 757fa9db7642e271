// Exact numeric rules shared by the effects, the formats and the driver.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

// The bits of a value as another type of the same size (std::bit_cast, which the WebAssembly
// build's library lacks).
template <typename To, typename From>
inline To bitcast(const From& from)
{
    static_assert(sizeof(To) == sizeof(From) && std::is_trivially_copyable_v<From>);
    To to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}

// Truncation toward zero into 32 bits. A value outside the 32-bit range (or not a number)
// gives -2147483648, the integer-indefinite result the historical host produced.
inline std::int32_t truncto32(double x)
{
    if (!(x > -2147483649.0 && x < 2147483648.0))
        return INT32_MIN;
    return static_cast<std::int32_t>(x);
}

// Rounding to the nearest integer, ties to even, saturated to the 32-bit range; not a number
// gives 0. Adding and taking away 1.5 * 2^52 rounds a double of magnitude below 2^51 to an
// integer in the default rounding mode, with no call, so that loops of it vectorise.
inline std::int32_t roundto32(double x)
{
    constexpr double ROUNDER = 6755399441055744.0;
    x = x == x ? x : 0.0;
    x = x < -2147483648.0 ? -2147483648.0 : x;
    x = x > 2147483647.0 ? 2147483647.0 : x;
    return static_cast<std::int32_t>((x + ROUNDER) - ROUNDER);
}

// The same for single precision, in single precision: eight lanes at a time where the host
// has them. Past 2^24 every float is a whole number already.
inline std::int32_t roundto32(float x)
{
    x = x == x ? x : 0.0f;
    x = x < -2147483648.0f ? -2147483648.0f : x;
    float r = std::nearbyint(x);
    return r >= 2147483648.0f ? INT32_MAX : static_cast<std::int32_t>(r);
}

// A sample as single precision: keeps its 24 most significant bits and clears the rest in
// two's complement, i.e. rounds toward minus infinity.
inline float floorto24(std::int32_t v)
{
    std::uint32_t u = static_cast<std::uint32_t>(v);
    std::uint32_t mag = v < 0 ? 0u - u : u;
    int bits = std::bit_width(mag);
    if (bits <= 24)
        return static_cast<float>(v);
    std::uint32_t mask = ~((1u << (bits - 24)) - 1u);
    // For negative values clear the low bits of the two's-complement form; that may carry
    // into one more bit of magnitude, which a float still holds exactly.
    return static_cast<float>(static_cast<std::int32_t>(u & mask));
}

// Integer arithmetic that a format or an effect means to wrap.
inline std::int32_t wrapadd(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t wrapsub(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
// Two's-complement absolute value: -2147483648 stays -2147483648.
inline std::int32_t wrapabs(std::int32_t a)
{
    return a < 0 ? static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(a)) : a;
}
inline std::int32_t shl(std::int32_t v, int bits)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << bits);
}

// Euclid in 32 bits; lcm wraps its product as 32-bit arithmetic does and gives 0 where the
// division has no value.
std::int32_t gcd(std::int32_t a, std::int32_t b);
std::int32_t lcm(std::int32_t a, std::int32_t b);

// Formatted scans with the results of "%d", "%f" and "%e": 1 for a number, 0 when the text
// does not start with one, -1 (EOF) for text that is empty or only white space, in which
// case the target keeps its value. Out-of-range numbers saturate instead of being undefined.
int scanint(const char* text, std::int32_t* out);
int scanfloat(const char* text, float* out);

// Whether the whole text is one number: leading blanks, an optional sign, then decimal digits
// (a whole number) or digits with one point and an exponent (a decimal number); no hexadecimal,
// no infinity, nothing after it.
bool iswholenumber(const char* text);
bool isdecimalnumber(const char* text);
