/*
 * Checks and scans numbers in text, and does 32-bit gcd and lcm without undefined overflow. The
 * two checks demand that the whole text be a number, while the two scans accept a number followed
 * by other text.
 */
#include "core/numbers.h"

#include <cctype>
#include <climits>

namespace {

bool blank(const char* text)
{
    // The cast matters: isspace is undefined for a negative char.
    while (*text && std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    return *text == '\0';
}

const char* pastdigits(const char* text, int* count)
{
    *count = 0;
    while (*text >= '0' && *text <= '9')
        ++text, ++*count;
    return text;
}

const char* pastblanksandsign(const char* text)
{
    while (*text && std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    return *text == '+' || *text == '-' ? text + 1 : text;
}

}  // namespace

bool iswholenumber(const char* text)
{
    int digits;
    const char* end = pastdigits(pastblanksandsign(text), &digits);
    return digits > 0 && *end == '\0';
}

bool isdecimalnumber(const char* text)
{
    int whole;
    int fraction = 0;
    const char* p = pastdigits(pastblanksandsign(text), &whole);
    if (*p == '.')
        p = pastdigits(p + 1, &fraction);
    // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
    if (whole + fraction == 0)
        return false;
    if (*p == 'e' || *p == 'E') {
        int exponent;
        p = pastdigits(*(p + 1) == '+' || *(p + 1) == '-' ? p + 2 : p + 1, &exponent);
        // An exponent mark needs digits after it, so "1e" and "1e+" fail.
        if (exponent == 0)
            return false;
    }
    return *p == '\0';
}

// The result can be negative: gcd(4, -6) gives -2. It is 0 only when both arguments are 0.
std::int32_t gcd(std::int32_t a, std::int32_t b)
{
    while (b != 0) {
        // INT32_MIN % -1 is the one remainder C++ leaves undefined; it is 0.
        std::int32_t r = (b == -1) ? 0 : a % b;
        a = b;
        b = r;
    }
    return a;
}

std::int32_t lcm(std::int32_t a, std::int32_t b)
{
    std::int32_t g = gcd(a, b);
    // Multiplied as unsigned so that overflow wraps. For 4 and 6, g is 2 and 24 / 2 gives 12.
    std::int32_t product = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
    if (g == 0 || (g == -1 && product == INT32_MIN))
        return 0;
    return product / g;
}

int scanint(const char* text, std::int32_t* out)
{
    if (blank(text))
        return -1;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (end == text)
        return 0;
    // strtoll saturates at 64 bits, so longer numbers reach these limits as well: "3000000000"
    // becomes 2147483647.
    if (v > INT32_MAX)
        v = INT32_MAX;
    if (v < INT32_MIN)
        v = INT32_MIN;
    *out = static_cast<std::int32_t>(v);
    return 1;
}

int scanfloat(const char* text, float* out)
{
    if (blank(text))
        return -1;
    char* end = nullptr;
    float v = std::strtof(text, &end);
    if (end == text)
        return 0;
    *out = v;
    return 1;
}
