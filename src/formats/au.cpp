// Sun/NeXT audio and its DEC variant ("au").
//
// Header: six 32-bit words, then optional info text, then the samples.
//   0 magic ".snd" (DEC: ".sd\0")   4 header size (>= 24)   8 data size (0xFFFFFFFF: unknown)
//  12 encoding: 1 u-law, 2/3/4/5 8/16/24/32-bit linear, 6/7 32/64-bit float, 27 A-law   16 rate
//  20 channels
// The reader accepts either byte order of either magic; the writer always writes the
// big-endian Sun form with a 24-byte header, rewritten at the end with the data size.
// Reading stops after the stated data size, or at the end of the file when it is unknown.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/diagnostics.h"
#include "core/table.h"
#include "encoding/byteorder.h"
#include "encoding/raw.h"
#include "formats/datalimit.h"
#include "formats/formats.h"
#include "formats/magic.h"

namespace {

constexpr std::uint32_t SUN_MAGIC = 0x2E736E64;
constexpr std::uint32_t DEC_MAGIC = 0x2E736400;
constexpr std::uint32_t SUN_INV_MAGIC = 0x646E732E;
constexpr std::uint32_t DEC_INV_MAGIC = 0x0064732E;
constexpr std::uint32_t SUN_HDRSIZE = 24;
constexpr std::uint32_t SUN_UNKNOWN_SIZE = 0xFFFFFFFF;

struct AuReader {
    std::uint64_t remaining;
};

// The encodings read and written.
constexpr EncodingRow AU_ENCODINGS[] = {
    {1, SIZE_BYTES, STYLE_ULAW},    {2, SIZE_BYTES, STYLE_SIGNED},   {3, SIZE_SHORTS, STYLE_SIGNED},
    {4, SIZE_24BIT, STYLE_SIGNED},  {5, SIZE_LONGS, STYLE_SIGNED},   {27, SIZE_BYTES, STYLE_ALAW},
    {6, SIZE_FLOATS, STYLE_SIGNED}, {7, SIZE_DOUBLES, STYLE_SIGNED},
};

// Encodings refused by name, with a command that decodes them.
struct AuRefused {
    std::uint32_t code;
    const char* name;
};
constexpr AuRefused AU_REFUSED[] = {
    {23, "G.721 4-bit ADPCM"},
    {24, "G.722 ADPCM"},
    {25, "G.723 3-bit ADPCM"},
    {26, "G.723 5-bit ADPCM"},
};

struct AuWriter {
    std::uint32_t bytecount;
    std::uint32_t toolong;  // more data than the 32-bit size can state
};

void aubeginread(SoundFile* ft)
{
    std::uint32_t magic = read32(ft);
    if (magic == DEC_INV_MAGIC) {
        ft->swap = 1;
        notify(ft->cx, "Found inverted DEC magic word");
    } else if (magic == SUN_INV_MAGIC) {
        ft->swap = 1;
        notify(ft->cx, "Found inverted Sun/NeXT magic word");
    } else if (magic == SUN_MAGIC) {
        ft->swap = 0;
        notify(ft->cx, "Found Sun/NeXT magic word");
    } else if (magic == DEC_MAGIC) {
        ft->swap = 0;
        notify(ft->cx, "Found DEC magic word");
    } else {
        // The bytes as they stand in the file, for the advice.
        std::uint32_t stored = ft->swap ? swap32(magic) : magic;
        unsigned char head[4];
        std::memcpy(head, &stored, 4);
        fatalnotmine(ft, head, ft->fp->eof() ? 0 : 4, "Sun/NeXT/DEC header doesn't start with magic word",
                     "Sun/NeXT/DEC header doesn't start with magic word\nTry the '.ul' file type with '-t ul -r 8000 "
                     "filename'");
    }
    std::uint32_t hdrsize = read32(ft);
    if (hdrsize < SUN_HDRSIZE)
        fatal(BW_ERR_FORMAT, "Sun/NeXT header size too small.");
    std::uint32_t datasize = read32(ft);
    std::uint32_t encoding = read32(ft);
    const EncodingRow* e = rowbycode(AU_ENCODINGS, encoding);
    if (!e) {
        notify(ft->cx, "encoding: 0x%lx", static_cast<unsigned long>(encoding));
        for (const AuRefused& r : AU_REFUSED) {
            if (r.code == encoding)
                fatal(BW_ERR_FORMAT,
                      "Sun audio encoding %u (%s) is not supported; 'ffmpeg -i %s -c:a pcm_s16be out.au' decodes it",
                      static_cast<unsigned>(encoding), r.name, ft->filename);
        }
        fatal(BW_ERR_FORMAT,
              "Unsupported encoding in Sun/NeXT header.\nOnly U-law, A-law, signed 8-, 16-, 24- and 32-bit and "
              "32- and 64-bit floating-point data are supported.");
    }
    ft->params.size = e->size;
    ft->params.style = e->style;
    ft->params.rate = static_cast<std::int32_t>(read32(ft));
    ft->params.channels = static_cast<std::int32_t>(read32(ft));
    if (hdrsize != SUN_HDRSIZE) {
        std::string info;
        if (!readtext(ft, hdrsize - SUN_HDRSIZE, &info))
            fatal(BW_ERR_FORMAT, "Unexpected EOF in Sun/NeXT header info.");
        notify(ft->cx, "Input file %s: Sun header info: %s", ft->filename, info.c_str());
    }
    if (datasize != SUN_UNKNOWN_SIZE)
        ft->statedsamples = datasize / bytespersample(ft->params.size);
    startpriv<AuReader>(ft)->remaining = datasize == SUN_UNKNOWN_SIZE
                                             ? UNKNOWN_LENGTH
                                             : datasize / static_cast<std::uint32_t>(bytespersample(ft->params.size));
}

int auread(SoundFile* ft, Sample* buf, int n)
{
    return rawreadwithin(ft, buf, n, &privof<AuReader>(ft)->remaining);
}

int aureadunits(SoundFile* ft, void* units, int n)
{
    return rawreadunitswithin(ft, units, n, &privof<AuReader>(ft)->remaining);
}

// The encoding of the size and style, else signed linear of the same size, which holds
// unsigned data exactly (a flip of the top bit); the rate is always the samples' own.
const EncodingRow* auencoding(const AudioParams& p)
{
    const EncodingRow* e =
        findrow(AU_ENCODINGS, [&p](const EncodingRow& r) { return r.size == p.size && r.style == p.style; });
    if (!e)
        e = findrow(AU_ENCODINGS, [&p](const EncodingRow& r) { return r.size == p.size && r.style == STYLE_SIGNED; });
    return e;
}

void auwriteheader(SoundFile* ft, std::uint32_t datasize)
{
    const EncodingRow* e = auencoding(ft->params);
    if (!e)
        fatal(BW_ERR_PARAMS, "Sun/NeXT audio output stores no samples of this size: use -b, -w, -3, -l, -f or -d");
    ft->params.style = e->style;
    std::uint32_t encoding = e->code;
    write32be(ft, SUN_MAGIC);
    write32be(ft, SUN_HDRSIZE);
    write32be(ft, datasize);
    write32be(ft, encoding);
    write32be(ft, static_cast<std::uint32_t>(ft->params.rate));
    write32be(ft, static_cast<std::uint32_t>(ft->params.channels));
}

void aubeginwrite(SoundFile* ft)
{
    startpriv<AuWriter>(ft)->bytecount = 0;
    auwriteheader(ft, SUN_UNKNOWN_SIZE);
    if (hostislittleendian())
        ft->swap = 1;
}

// Adds n samples to the byte count; a count past what 32 bits hold is marked.
void aucount(SoundFile* ft, int n)
{
    AuWriter* w = privof<AuWriter>(ft);
    std::uint32_t before = w->bytecount;
    w->bytecount += static_cast<std::uint32_t>(n) * static_cast<std::uint32_t>(bytespersample(ft->params.size));
    if (w->bytecount < before)
        w->toolong = 1;
}

void auwrite(SoundFile* ft, const Sample* buf, int n)
{
    aucount(ft, n);
    rawwrite(ft, buf, n);
}

void auwriteunits(SoundFile* ft, const void* units, int n)
{
    aucount(ft, n);
    rawwriteunits(ft, units, n);
}

// A size the header cannot state stays unknown, so that the file reads back whole.
void auendwrite(SoundFile* ft)
{
    AuWriter* w = privof<AuWriter>(ft);
    if (rewindheader(ft, "Can't rewind output file to rewrite Sun header."))
        auwriteheader(ft, w->toolong ? SUN_UNKNOWN_SIZE : w->bytecount);
}

// A failed run's partial: the data size of the whole frames there.
std::uint64_t ausettle(SoundFile* ft, std::uint64_t end)
{
    auto frame =
        static_cast<std::uint64_t>(bytespersample(ft->params.size)) * static_cast<std::uint64_t>(ft->params.channels);
    std::uint64_t data = (end - SUN_HDRSIZE) / frame * frame;
    AuWriter* w = privof<AuWriter>(ft);
    w->bytecount = static_cast<std::uint32_t>(data);
    w->toolong = data > 0xFFFFFFFFu ? 1 : 0;
    auendwrite(ft);
    return SUN_HDRSIZE + data;
}

const char* const aunames[] = {"au", nullptr};

}  // namespace

extern const FormatHandler auformat = {
    .names = aunames,
    .beginread = aubeginread,
    .read = auread,
    .endread = nothing,
    .beginwrite = aubeginwrite,
    .write = auwrite,
    .endwrite = auendwrite,
    .readunits = aureadunits,
    .writeunits = auwriteunits,
    .settle = ausettle,
};
