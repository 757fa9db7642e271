// The raw sample codec: stored units to Sample values and back, for every size and style a
// file can store, and the six headerless format rows.
#pragma once

#include <array>
#include <cstdint>

#include "core/sound.h"

extern const std::array<std::int16_t, 256> ulawtable;
std::uint8_t ulawencode(int x);
// G.711 A-law: the 16-bit value of each code (range -32256..32256), and the code of a 16-bit
// value, which keeps its sign and the top 12 bits of its magnitude below it.
extern const std::array<std::int16_t, 256> alawtable;
std::uint8_t alawencode(int x);

// The converters of one stored form. Units are in host order, reversed when swap is set. A
// decoder returns how many of the units lay beyond the range of a Sample (floating-point
// values past -1.0 and 1.0, saturated), 0 for every integer form.
using UnitDecoder = int (*)(const unsigned char* units, Sample* out, int n, bool swap);
using UnitEncoder = void (*)(const Sample* in, unsigned char* units, int n, bool swap);
// 8-bit codes of 16-bit values given as units, each byte-reversed first when swap is set,
// then XORed with flip.
using ShortsEncoder = void (*)(const std::uint16_t* in, std::uint8_t* out, int n, bool swap, std::uint16_t flip);

// The converters of the rows below (raw.cpp).
namespace rawunits {
int decodesigned8(const unsigned char* units, Sample* out, int n, bool swap);
int decodeunsigned8(const unsigned char* units, Sample* out, int n, bool swap);
int decodeulaw(const unsigned char* units, Sample* out, int n, bool swap);
int decodealaw(const unsigned char* units, Sample* out, int n, bool swap);
int decodesigned16(const unsigned char* units, Sample* out, int n, bool swap);
int decodeunsigned16(const unsigned char* units, Sample* out, int n, bool swap);
int decodesigned24(const unsigned char* units, Sample* out, int n, bool swap);
int decodeunsigned24(const unsigned char* units, Sample* out, int n, bool swap);
int decodesigned32(const unsigned char* units, Sample* out, int n, bool swap);
int decodeunsigned32(const unsigned char* units, Sample* out, int n, bool swap);
void encodesigned8(const Sample* in, unsigned char* units, int n, bool swap);
void encodeunsigned8(const Sample* in, unsigned char* units, int n, bool swap);
void encodeulaw(const Sample* in, unsigned char* units, int n, bool swap);
void encodealaw(const Sample* in, unsigned char* units, int n, bool swap);
void encodesigned16(const Sample* in, unsigned char* units, int n, bool swap);
void encodeunsigned16(const Sample* in, unsigned char* units, int n, bool swap);
void encodesigned24(const Sample* in, unsigned char* units, int n, bool swap);
void encodeunsigned24(const Sample* in, unsigned char* units, int n, bool swap);
void encodesigned32(const Sample* in, unsigned char* units, int n, bool swap);
void encodeunsigned32(const Sample* in, unsigned char* units, int n, bool swap);
int decodefloat32(const unsigned char* units, Sample* out, int n, bool swap);
int decodefloat64(const unsigned char* units, Sample* out, int n, bool swap);
void encodefloat32(const Sample* in, unsigned char* units, int n, bool swap);
void encodefloat64(const Sample* in, unsigned char* units, int n, bool swap);
}  // namespace rawunits

void ulawencodeunits(const std::uint16_t* in, std::uint8_t* out, int n, bool swap, std::uint16_t flip);
void alawencodeunits(const std::uint16_t* in, std::uint8_t* out, int n, bool swap, std::uint16_t flip);

// One stored form of a sample. A linear unit is the top bits of the Sample, XORed with flip
// (unsigned units have their top bit flipped); the other forms are 8-bit codes of a 16-bit
// value, reached from 16-bit units by fromshorts on the block path, and IEEE floating point,
// x = Sample / 2^31, which the block path decodes.
struct RawForm {
    int size;
    int style;
    int bytes;  // of one stored unit
    bool linear;
    std::uint32_t flip;
    UnitDecoder decode;
    UnitEncoder encode;
    ShortsEncoder fromshorts;
};

inline constexpr RawForm RAWFORMS[] = {
    {SIZE_BYTES, STYLE_SIGNED, 1, true, 0, rawunits::decodesigned8, rawunits::encodesigned8, nullptr},
    {SIZE_BYTES, STYLE_UNSIGNED, 1, true, 0x80, rawunits::decodeunsigned8, rawunits::encodeunsigned8, nullptr},
    {SIZE_BYTES, STYLE_ULAW, 1, false, 0, rawunits::decodeulaw, rawunits::encodeulaw, ulawencodeunits},
    {SIZE_BYTES, STYLE_ALAW, 1, false, 0, rawunits::decodealaw, rawunits::encodealaw, alawencodeunits},
    {SIZE_SHORTS, STYLE_SIGNED, 2, true, 0, rawunits::decodesigned16, rawunits::encodesigned16, nullptr},
    {SIZE_SHORTS, STYLE_UNSIGNED, 2, true, 0x8000, rawunits::decodeunsigned16, rawunits::encodeunsigned16, nullptr},
    {SIZE_24BIT, STYLE_SIGNED, 3, true, 0, rawunits::decodesigned24, rawunits::encodesigned24, nullptr},
    {SIZE_24BIT, STYLE_UNSIGNED, 3, true, 0x800000, rawunits::decodeunsigned24, rawunits::encodeunsigned24, nullptr},
    {SIZE_LONGS, STYLE_SIGNED, 4, true, 0, rawunits::decodesigned32, rawunits::encodesigned32, nullptr},
    {SIZE_LONGS, STYLE_UNSIGNED, 4, true, 0x80000000, rawunits::decodeunsigned32, rawunits::encodeunsigned32, nullptr},
    {SIZE_FLOATS, STYLE_SIGNED, 4, false, 0, rawunits::decodefloat32, rawunits::encodefloat32, nullptr},
    {SIZE_DOUBLES, STYLE_SIGNED, 8, false, 0, rawunits::decodefloat64, rawunits::encodefloat64, nullptr},
};

// Floating-point sizes: stored signed, whatever style an option names.
constexpr bool floatsize(int size)
{
    return size == SIZE_FLOATS || size == SIZE_DOUBLES;
}

// The row of a size and style, or null where the codec does not store it.
constexpr const RawForm* findrawform(int size, int style)
{
    for (const RawForm& f : RAWFORMS) {
        if (f.size == size && f.style == style)
            return &f;
    }
    return nullptr;
}

// Bytes of one stored unit of a size code; 0 for a size the codec does not store.
constexpr int bytespersample(int size)
{
    for (const RawForm& f : RAWFORMS) {
        if (f.size == size)
            return f.bytes;
    }
    return 0;
}

constexpr int widestunit()
{
    int most = 0;
    for (const RawForm& f : RAWFORMS)
        most = f.bytes > most ? f.bytes : most;
    return most;
}

constexpr int narrowestunit()
{
    int least = widestunit();
    for (const RawForm& f : RAWFORMS)
        least = f.bytes < least ? f.bytes : least;
    return least;
}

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
    enum Kind {
        XOR16,
        SWAPXOR16,
        HIGH16,
        SHORTSTOCODE,
        TABLE8TO8,
        TABLE8TO16,
        WIDEN8TO16,
        TABLE8TO24,
        TABLE8TO32,
        XOR24,
        SWAPXOR24,
        XOR32,
        SWAPXOR32,
        SAMPLES
    } kind;
    int inbytes;
    int outbytes;
    bool swapin;
    bool swapout;
    std::uint16_t flipin;
    std::uint16_t flipout;
    std::uint32_t flipwide;  // XOR24, XOR32 and their swaps: the output unit's XOR, in its byte order;
                             // WIDEN8TO16: the XOR of the input byte
    int shift;               // WIDEN8TO16: where the byte goes in the 16-bit unit
    ShortsEncoder tocode;
    const RawForm* from;  // SAMPLES: decoded and encoded again
    const RawForm* to;
    std::uint8_t table8[256];
    std::uint16_t table16[256];
    std::uint32_t table32[256];  // 24-bit units in their first three bytes
};

// False where either file's size and style are not stored by the raw codec. convertunits
// returns what the decoder returns: the floating-point units it saturated.
bool planconversion(const SoundFile* in, const SoundFile* out, UnitConversion* plan);
int convertunits(const UnitConversion& plan, const void* src, void* dst, int n);

// u-law and A-law bytes of 16-bit values (as ShortsEncoder): the vector encoder where the host
// has it, else the table. The two ...wide functions always take the vector encoder and return
// false where the host lacks it.
bool ulawencodewide(const std::uint16_t* in, std::uint8_t* out, int n, bool swap, std::uint16_t flip);
bool alawencodewide(const std::uint16_t* in, std::uint8_t* out, int n, bool swap, std::uint16_t flip);

// Rate 8000 and one channel where the command line gave none.
void rawtypedefaults(SoundFile* ft);

extern const FormatHandler rawformat;
extern const FormatHandler ubformat;
extern const FormatHandler sbformat;
extern const FormatHandler uwformat;
extern const FormatHandler swformat;
extern const FormatHandler ulformat;
