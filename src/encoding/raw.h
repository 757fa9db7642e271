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
void countedwrite(SoundFile* ft, std::uint64_t* count, std::uint32_t unit, const Sample* buf, int n);
void countedwriteunits(SoundFile* ft, std::uint64_t* count, std::uint32_t unit, const void* units, int n);

// Stored units moved as they are: one block read (a short count at the end of the input or
// at a read error, which is noted as rawread notes it), and a block written, for runs that
// only convert.
int rawreadunits(SoundFile* ft, void* units, int n);
void rawwriteunits(SoundFile* ft, const void* units, int n);

// A conversion from one file's stored units straight to another's that gives the bytes
// decoding to samples and encoding them again gives.
struct UnitConversion {
    enum Kind { XOR16, SWAPXOR16, HIGH16, ULAW16, TABLE8TO8, TABLE8TO16 } kind;
    int inbytes;
    int outbytes;
    bool swapin;
    std::uint16_t flipin;
    std::uint16_t flipout;
    std::uint8_t table8[256];
    std::uint16_t table16[256];
};

// False where either file's size and style are not stored by the raw codec.
bool planconversion(const SoundFile* in, const SoundFile* out, UnitConversion* plan);
void convertunits(const UnitConversion& plan, const void* src, void* dst, int n);

// u-law bytes of 16-bit values, each byte-reversed first when swap is set, then XORed with
// flip: the vector encoder where the host has it, else the table. ulawencodewide always
// takes the vector encoder and returns false where the host lacks it.
void ulawencodeunits(const std::uint16_t* in, std::uint8_t* out, int n, bool swap, std::uint16_t flip);
bool ulawencodewide(const std::uint16_t* in, std::uint8_t* out, int n, bool swap, std::uint16_t flip);

// Rate 8000 and one channel where the command line gave none.
void rawtypedefaults(SoundFile* ft);

extern const FormatHandler rawformat;
extern const FormatHandler ubformat;
extern const FormatHandler sbformat;
extern const FormatHandler uwformat;
extern const FormatHandler swformat;
extern const FormatHandler ulformat;
