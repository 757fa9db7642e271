// The format rows with headers; the headerless rows live with the raw codec.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/sound.h"

extern const FormatHandler vocformat;
extern const FormatHandler auformat;
extern const FormatHandler aiffformat;
extern const FormatHandler svxformat;
extern const FormatHandler hcomformat;
extern const FormatHandler sfformat;
extern const FormatHandler sndtformat;
extern const FormatHandler sndrformat;
extern const FormatHandler wavformat;
extern const FormatHandler w64format;

// The 100-byte header the 8SVX writer puts before a body of bodylen bytes (all channels):
// a body its 32-bit fields cannot hold is stated as length 0, which reads to the end.
constexpr std::size_t SVXHEADER = 100;
void svxheader(unsigned char* out, std::uint32_t rate, int channels, std::uint64_t bodylen);
