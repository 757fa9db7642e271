// Readers whose header states how long the sound data is stop there, so that chunks, pad
// bytes and anything else after the data never become samples.
#pragma once

#include <cstdint>

#include "core/sound.h"
#include "encoding/raw.h"

// The count of a header whose length field is unknown (or cannot describe the data): the
// reader goes on to the end of the file.
constexpr std::uint64_t UNKNOWN_LENGTH = UINT64_MAX;

// How many of n samples the stated data still holds; the count goes down by what was asked,
// so that a file which ends early ends the data at once. A stated length past the end of the
// file ends where the file does.
inline int takewithin(int n, std::uint64_t* remaining)
{
    if (n <= 0)
        return 0;
    if (*remaining < static_cast<std::uint64_t>(n))
        n = static_cast<int>(*remaining);
    *remaining -= static_cast<std::uint64_t>(n);
    return n;
}

// rawread, and rawreadunits, of at most *remaining samples.
inline int rawreadwithin(SoundFile* ft, Sample* buf, int n, std::uint64_t* remaining)
{
    n = takewithin(n, remaining);
    return n == 0 ? 0 : rawread(ft, buf, n);
}

inline int rawreadunitswithin(SoundFile* ft, void* units, int n, std::uint64_t* remaining)
{
    n = takewithin(n, remaining);
    return n == 0 ? 0 : rawreadunits(ft, units, n);
}
