// The raw sample codec: stored 8- and 16-bit units to Sample values and back, for every
// size and style a file can store, and the six headerless format rows.
#pragma once

#include <array>
#include <cstdint>

#include "core/sound.h"

extern const std::array<std::int16_t, 256> ulawtable;
std::uint8_t ulawencode(int x);

int rawread(SoundFile* ft, Sample* buf, int n);
void rawwrite(SoundFile* ft, const Sample* buf, int n);
// rawwrite for a writer whose header records a length: adds n times unit (bytes or samples,
// as the header counts) to *count, wrapping in 32 bits like the field it goes to.
void countedwrite(SoundFile* ft, std::uint32_t* count, std::uint32_t unit, const Sample* buf, int n);

// Rate 8000 and one channel where the command line gave none.
void rawtypedefaults(SoundFile* ft);

extern const FormatHandler rawformat;
extern const FormatHandler ubformat;
extern const FormatHandler sbformat;
extern const FormatHandler uwformat;
extern const FormatHandler swformat;
extern const FormatHandler ulformat;
