#include "encoding/raw.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "core/diagnostics.h"
#include "encoding/byteorder.h"

namespace {

// ITU-T G.711 mu-law expansion of byte b: complement, then sign, 3-bit exponent and
// 4-bit mantissa; magnitude ((m * 8 + 132) << e) - 132.
constexpr std::array<std::int16_t, 256> makeulawtable()
{
    std::array<std::int16_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        int u = ~b & 0xFF;
        int e = (u >> 4) & 7;
        int m = u & 0x0F;
        int magnitude = ((m * 8 + 132) << e) - 132;
        table[b] = static_cast<std::int16_t>((u & 0x80) ? -magnitude : magnitude);
    }
    return table;
}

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

constexpr std::array<std::uint8_t, 256> EXPONENTS = makeexponents();

// The encoder is computed once for every 16-bit value; the sample path looks it up.
const std::uint8_t* ulawencodetable()
{
    static const auto table = [] {
        std::array<std::uint8_t, 65536> t{};
        for (int i = 0; i < 65536; ++i)
            t[i] = ulawencode(static_cast<std::int16_t>(i));
        return t;
    }();
    return table.data();
}

enum class Codec { SIGNED8, UNSIGNED8, ULAW8, SIGNED16, UNSIGNED16 };

Codec selectcodec(const SoundFile* ft, const char* dropthrough)
{
    int size = ft->params.size;
    int style = ft->params.style;
    if (size == SIZE_BYTES || size == SIZE_SHORTS) {
        if (style == STYLE_ALAW)
            fatal("No A-Law support");
        if (style == STYLE_ULAW && size == SIZE_SHORTS)
            fatal("No U-Law support for shorts");
        if (size == SIZE_BYTES) {
            if (style == STYLE_SIGNED)
                return Codec::SIGNED8;
            if (style == STYLE_UNSIGNED)
                return Codec::UNSIGNED8;
            if (style == STYLE_ULAW)
                return Codec::ULAW8;
        } else {
            if (style == STYLE_SIGNED)
                return Codec::SIGNED16;
            if (style == STYLE_UNSIGNED)
                return Codec::UNSIGNED16;
        }
    }
    fatal("%s", dropthrough);
}

constexpr int BLOCK = 4096;

// The conversion loops are built for AVX2 as well where the compiler can, and the wider
// one is picked at run time on hosts that have it; the results are the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define WIDELOOP __attribute__((target_clones("avx2", "default")))
#else
#define WIDELOOP
#endif

inline Sample top8(std::uint32_t b)
{
    return static_cast<Sample>(b << 24);
}
inline Sample top16(std::uint32_t v)
{
    return static_cast<Sample>(v << 16);
}

WIDELOOP void decode8(Codec codec, const std::uint8_t* in, Sample* out, int n)
{
    switch (codec) {
    case Codec::SIGNED8:
        for (int i = 0; i < n; ++i)
            out[i] = top8(in[i]);
        break;
    case Codec::UNSIGNED8:
        for (int i = 0; i < n; ++i)
            out[i] = top8(in[i] ^ 0x80u);
        break;
    default:
        for (int i = 0; i < n; ++i)
            out[i] = top16(static_cast<std::uint16_t>(ulawtable[in[i]]));
        break;
    }
}

WIDELOOP void decode16(Codec codec, bool swap, const std::uint16_t* in, Sample* out, int n)
{
    std::uint32_t flip = codec == Codec::UNSIGNED16 ? 0x8000u : 0u;
    if (swap) {
        for (int i = 0; i < n; ++i)
            out[i] = top16(swap16(in[i]) ^ flip);
    } else {
        for (int i = 0; i < n; ++i)
            out[i] = top16(in[i] ^ flip);
    }
}

WIDELOOP void encode8(Codec codec, const Sample* in, std::uint8_t* out, int n)
{
    switch (codec) {
    case Codec::SIGNED8:
        for (int i = 0; i < n; ++i)
            out[i] = static_cast<std::uint8_t>(in[i] >> 24);
        break;
    case Codec::UNSIGNED8:
        for (int i = 0; i < n; ++i)
            out[i] = static_cast<std::uint8_t>((in[i] >> 24) ^ 0x80);
        break;
    default: {
        const std::uint8_t* table = ulawencodetable();
        for (int i = 0; i < n; ++i)
            out[i] = table[static_cast<std::uint16_t>(in[i] >> 16)];
        break;
    }
    }
}

WIDELOOP void encode16(Codec codec, bool swap, const Sample* in, std::uint16_t* out, int n)
{
    std::uint32_t flip = codec == Codec::UNSIGNED16 ? 0x8000u : 0u;
    if (swap) {
        for (int i = 0; i < n; ++i)
            out[i] = swap16(static_cast<std::uint16_t>((static_cast<std::uint32_t>(in[i]) >> 16) ^ flip));
    } else {
        for (int i = 0; i < n; ++i)
            out[i] = static_cast<std::uint16_t>((static_cast<std::uint32_t>(in[i]) >> 16) ^ flip);
    }
}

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

extern const std::array<std::int16_t, 256> ulawtable = makeulawtable();

std::uint8_t ulawencode(int x)
{
    constexpr int BIAS = 132;
    constexpr int CLIP = 32635;
    int sign = 0;
    if (x < 0) {
        sign = 0x80;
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

// One block read per call: a short count is the end of the input, or a read error, which
// ends the data the same way and is kept for the driver to report; a trailing partial unit
// is dropped.
int rawread(SoundFile* ft, Sample* buf, int n)
{
    Codec codec = selectcodec(ft, "Drop through in rawread!");
    bool sixteen = codec == Codec::SIGNED16 || codec == Codec::UNSIGNED16;
    int done = 0;
    while (done < n) {
        int want = n - done < BLOCK ? n - done : BLOCK;
        int got;
        if (sixteen) {
            std::uint16_t units[BLOCK];
            got = static_cast<int>(std::fread(units, 2, static_cast<std::size_t>(want), ft->fp));
            decode16(codec, ft->swap, units, buf + done, got);
        } else {
            std::uint8_t units[BLOCK];
            got = static_cast<int>(std::fread(units, 1, static_cast<std::size_t>(want), ft->fp));
            decode8(codec, units, buf + done, got);
        }
        done += got;
        if (got < want) {
            readfailed(ft, ft->fp);
            break;
        }
    }
    return done;
}

void rawwrite(SoundFile* ft, const Sample* buf, int n)
{
    Codec codec = selectcodec(ft, "Drop through in rawwrite!");
    bool sixteen = codec == Codec::SIGNED16 || codec == Codec::UNSIGNED16;
    for (int done = 0; done < n;) {
        int chunk = n - done < BLOCK ? n - done : BLOCK;
        std::size_t written;
        if (sixteen) {
            std::uint16_t units[BLOCK];
            encode16(codec, ft->swap, buf + done, units, chunk);
            written = std::fwrite(units, 2, static_cast<std::size_t>(chunk), ft->fp);
        } else {
            std::uint8_t units[BLOCK];
            encode8(codec, buf + done, units, chunk);
            written = std::fwrite(units, 1, static_cast<std::size_t>(chunk), ft->fp);
        }
        if (written != static_cast<std::size_t>(chunk))
            fataldiskspace();
        done += chunk;
    }
}

void countedwrite(SoundFile* ft, std::uint32_t* count, std::uint32_t unit, const Sample* buf, int n)
{
    *count += static_cast<std::uint32_t>(n) * unit;
    rawwrite(ft, buf, n);
}

void rawtypedefaults(SoundFile* ft)
{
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
    return {.names = names, .beginread = begin, .read = rawread, .endread = nothing,
            .beginwrite = begin, .write = rawwrite, .endwrite = nothing};
}

}  // namespace

extern constinit const FormatHandler rawformat = headerless(rawnames, rawbegin);
extern constinit const FormatHandler ubformat = headerless(ubnames, fixedtypebegin<SIZE_BYTES, STYLE_UNSIGNED>);
extern constinit const FormatHandler sbformat = headerless(sbnames, fixedtypebegin<SIZE_BYTES, STYLE_SIGNED>);
extern constinit const FormatHandler uwformat = headerless(uwnames, fixedtypebegin<SIZE_SHORTS, STYLE_UNSIGNED>);
extern constinit const FormatHandler swformat = headerless(swnames, fixedtypebegin<SIZE_SHORTS, STYLE_SIGNED>);
extern constinit const FormatHandler ulformat = headerless(ulnames, fixedtypebegin<SIZE_BYTES, STYLE_ULAW>);
