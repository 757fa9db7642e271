// AIFF ("aiff", "aif"): a FORM of type AIFF with COMM right after the form type and SSND
// right after COMM. All numbers big-endian; the rate is an 80-bit IEEE extended number.
//
//  0 "FORM"  4 form size  8 "AIFF"  12 "COMM"  16 18  20 channels  22 frames  26 bits
// 28 rate (10 bytes)  38 "SSND"  42 size  46 offset  50 block size (0)  54 samples
// The sound data is the SSND size less its 8 bytes of offset and block size, less the
// offset; a size too small for that (such as 0) leaves the data running to the end of the
// file, and so does a size past it or the provisional header of our own writer, which
// stays where the output cannot be rewound or the data outgrows the 32-bit sizes.
#include "formats/aiff.h"

#include <cmath>
#include <cstdio>

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "encoding/byteorder.h"
#include "encoding/raw.h"
#include "formats/datalimit.h"
#include "formats/formats.h"

namespace {

struct AiffReader {
    std::uint64_t remaining;
};

struct AiffWriter {
    std::uint32_t samplecount;
    std::uint32_t toolong;  // more samples than the header's 32-bit sizes can state
};

// The frame count of the header written before the samples are counted: nearly 2 GiB of
// data. The channel count is a 16-bit field, so the frame's bytes fit 32 bits; a header
// that states no channel has no frame to count.
std::uint32_t provisionalframes(std::uint32_t channels, int size)
{
    std::uint32_t framebytes = channels * static_cast<std::uint32_t>(bytespersample(size));
    return framebytes == 0 ? 0 : 0x7F000000 / framebytes;
}

std::uint32_t ssndsize(std::uint32_t channels, std::uint32_t frames, int size)
{
    return channels * frames * static_cast<std::uint32_t>(bytespersample(size)) + 8;
}

double readextended(SoundFile* ft)
{
    unsigned char bytes[10];
    if (std::fread(bytes, 1, 10, ft->fp) != 10)
        fatal("EOF while reading IEEE extended number");
    return decodeextended(bytes);
}

void writeextended(SoundFile* ft, double x)
{
    unsigned char bytes[10];
    encodeextended(x, bytes);
    writebytes(ft, bytes, 10);
}

void aiffbeginread(SoundFile* ft)
{
    if (!readtag(ft, "FORM"))
        fatal("AIFF header does not begin with magic word 'FORM'");
    read32be(ft);
    if (!readtag(ft, "AIFF"))
        fatal("AIFF 'FORM' chunk does not specify 'AIFF' as type");
    if (!readtag(ft, "COMM"))
        fatal("AIFF header doesn't have 'COMM' chunk");
    if (read32be(ft) != 18)
        fatal("AIFF COMM chunk has bad size");
    std::uint16_t channels = read16be(ft);
    std::uint32_t frames = read32be(ft);
    std::uint16_t bits = read16be(ft);
    double rate = readextended(ft);
    if (!readtag(ft, "SSND"))
        fatal("AIFF header doesn't have 'SSND' chunk");
    std::uint32_t stated = read32be(ft);
    std::uint32_t offset = read32be(ft);
    if (read32be(ft) != 0)
        fatal("AIFF header specifies nonzero blocksize?!?!");
    if (skipbytes(ft, offset) != offset)
        fatal("EOF in AIFF file while skipping header");
    ft->params.channels = channels;
    ft->params.rate = truncto32(rate);
    ft->params.style = STYLE_SIGNED;
    if (bits == 8)
        ft->params.size = SIZE_BYTES;
    else if (bits == 16)
        ft->params.size = SIZE_SHORTS;
    else
        fatal("unsupported sample size in AIFF header");
    std::uint64_t head = 8 + std::uint64_t{offset};
    std::uint32_t provisional = provisionalframes(channels, ft->params.size);
    bool unknown = stated < head ||
                   (offset == 0 && frames == provisional && stated == ssndsize(channels, provisional, ft->params.size));
    startpriv<AiffReader>(ft)->remaining =
        unknown ? UNKNOWN_LENGTH : (stated - head) / static_cast<std::uint64_t>(bytespersample(ft->params.size));
    if (hostislittleendian())
        ft->swap = 1;
}

int aiffread(SoundFile* ft, Sample* buf, int n)
{
    return rawreadwithin(ft, buf, n, &privof<AiffReader>(ft)->remaining);
}

int aiffreadunits(SoundFile* ft, void* units, int n)
{
    return rawreadunitswithin(ft, units, n, &privof<AiffReader>(ft)->remaining);
}

void aiffheader(SoundFile* ft, std::uint32_t frames)
{
    std::uint32_t bits;
    if (ft->params.style == STYLE_SIGNED && ft->params.size == SIZE_BYTES)
        bits = 8;
    else if (ft->params.style == STYLE_SIGNED && ft->params.size == SIZE_SHORTS)
        bits = 16;
    else
        fatal("unsupported output style/size for AIFF header");
    auto size = static_cast<std::uint32_t>(bytespersample(ft->params.size));
    std::uint32_t channels = static_cast<std::uint32_t>(ft->params.channels);
    writebytes(ft, "FORM", 4);
    write32be(ft, size * frames * channels + 46);
    writebytes(ft, "AIFFCOMM", 8);
    write32be(ft, 18);
    write16be(ft, channels);
    write32be(ft, frames);
    write16be(ft, bits);
    writeextended(ft, static_cast<double>(ft->params.rate));
    writebytes(ft, "SSND", 4);
    write32be(ft, ssndsize(channels, frames, ft->params.size));
    write32be(ft, 0);
    write32be(ft, 0);
}

void aiffbeginwrite(SoundFile* ft)
{
    startpriv<AiffWriter>(ft)->samplecount = 0;
    // The channel count is a 16-bit field, and the frame counts divide by it.
    if (ft->params.channels < 1 || ft->params.channels > 0xFFFF)
        fatal("AIFF output must have 1 to 65535 channels, not %d", ft->params.channels);
    if (ft->params.style == STYLE_ULAW && ft->params.size == SIZE_BYTES) {
        notify("expanding 8-bit u-law to 16 bits");
        ft->params.size = SIZE_SHORTS;
    }
    ft->params.style = STYLE_SIGNED;
    aiffheader(ft, provisionalframes(static_cast<std::uint32_t>(ft->params.channels), ft->params.size));
    if (hostislittleendian())
        ft->swap = 1;
}

// Adds n to the sample count; a count past what 32 bits hold is marked.
void aiffcount(SoundFile* ft, int n)
{
    AiffWriter* w = privof<AiffWriter>(ft);
    std::uint32_t before = w->samplecount;
    w->samplecount += static_cast<std::uint32_t>(n);
    if (w->samplecount < before)
        w->toolong = 1;
}

void aiffwrite(SoundFile* ft, const Sample* buf, int n)
{
    aiffcount(ft, n);
    rawwrite(ft, buf, n);
}

void aiffwriteunits(SoundFile* ft, const void* units, int n)
{
    aiffcount(ft, n);
    rawwriteunits(ft, units, n);
}

// Data whose size the SSND chunk cannot state keeps the provisional header, which reads
// to the end of the file.
void aiffendwrite(SoundFile* ft)
{
    AiffWriter* w = privof<AiffWriter>(ft);
    auto channels = static_cast<std::uint32_t>(ft->params.channels);
    std::uint64_t bytes = std::uint64_t{w->samplecount} * static_cast<std::uint64_t>(bytespersample(ft->params.size));
    std::uint32_t frames = w->toolong || bytes + 46 > UINT32_MAX ? provisionalframes(channels, ft->params.size)
                                                                 : w->samplecount / channels;
    if (rewindheader(ft, "can't rewind output file to rewrite AIFF header"))
        aiffheader(ft, frames);
}

const char* const aiffnames[] = {"aiff", "aif", nullptr};

}  // namespace

double decodeextended(const unsigned char* bytes)
{
    int e = ((bytes[0] & 0x7F) << 8) | bytes[1];
    std::uint32_t h = load32be(bytes + 2);
    std::uint32_t l = load32be(bytes + 6);
    double magnitude;
    if (e == 0 && h == 0 && l == 0)
        magnitude = 0.0;
    else if (e == 0x7FFF)
        magnitude = HUGE_VAL;
    else
        magnitude =
            std::ldexp(static_cast<double>(h), e - 16383 - 31) + std::ldexp(static_cast<double>(l), e - 16383 - 63);
    return (bytes[0] & 0x80) ? -magnitude : magnitude;
}

void encodeextended(double x, unsigned char* bytes)
{
    int sign = 0;
    if (x < 0) {
        sign = 0x8000;
        x = -x;
    }
    int expon = 0;
    std::uint32_t h = 0;
    std::uint32_t l = 0;
    if (x != 0) {
        int e;
        double f = std::frexp(x, &e);
        if (e > 16384 || !(f < 1)) {
            expon = sign | 0x7FFF;
        } else {
            e += 16382;
            if (e < 0) {
                f = std::ldexp(f, e);
                e = 0;
            }
            expon = e | sign;
            f = std::ldexp(f, 32);
            double fh = std::floor(f);
            h = static_cast<std::uint32_t>(fh);
            f = std::ldexp(f - fh, 32);
            l = static_cast<std::uint32_t>(std::floor(f));
        }
    }
    bytes[0] = static_cast<unsigned char>(expon >> 8);
    bytes[1] = static_cast<unsigned char>(expon);
    store32be(bytes + 2, h);
    store32be(bytes + 6, l);
}

extern const FormatHandler aiffformat = {
    .names = aiffnames,
    .beginread = aiffbeginread,
    .read = aiffread,
    .endread = nothing,
    .beginwrite = aiffbeginwrite,
    .write = aiffwrite,
    .endwrite = aiffendwrite,
    .readunits = aiffreadunits,
    .writeunits = aiffwriteunits,
};
