#include "core/numbers.h"

#include <cctype>
#include <climits>

namespace {

bool blank(const char* text)
{
    while (*text && std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    return *text == '\0';
}

}  // namespace

int scanint(const char* text, std::int32_t* out)
{
    if (blank(text))
        return -1;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (end == text)
        return 0;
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
