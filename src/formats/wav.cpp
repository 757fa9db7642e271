// RIFF WAVE ("wav"): PCM, IEEE float, and WAVE_FORMAT_EXTENSIBLE whose sub-format is one of them.
//
//  0 "RIFF"  4 RIFF length (not used)  8 "WAVE", then chunks: a tag, a 32-bit length, the
// body, and a pad byte after an odd body. All numbers little-endian; in a file that begins
// "RIFX" all are big-endian, samples too.
// "fmt " body:  0 format tag (1 PCM, 2 MS ADPCM, 3 float, 6 A-law, 7 u-law, 0x11 IMA ADPCM;
//  0xFFFE extensible)  2 channels  4 rate  8 bytes/second  12 block align  14 bits (PCM 1 to
//  32, in units of 8, 16, 24 or 32 bits with the valid bits at the top; float 32, 64; A-law,
//  u-law 8; ADPCM 4); extensible: 16 extension size (22)  18 valid bits 20 channel mask
//  24 sub-format GUID, whose first two bytes are the plain format tag: the standard GUID of a
//  plain format, or another whose first two bytes name PCM or float. ADPCM: 16 extension
//  size  18 frames per block; MS ADPCM then 20 the number of predictors and 22 their pairs of
//  16-bit coefficients. "fact" before "data": the frame count, which ends the data inside its
//  last block (the writer fills a last block up with its last value).
// "data" body: the samples. "fmt " may stand after other chunks and "data" after any number
// of them, but "fmt " must come first; every other chunk is passed over. RF64 and BW64 files
// begin "RF64" or "BW64" and a "ds64" chunk:  0 RIFF length  8 data length  16 frames
// (64 bits each)  24 table length, then the table; the 32-bit lengths of all ones give way
// to these. The writer writes the 80-byte layout: "JUNK" of 28 bytes (the room of ds64),
// "fmt " of 16 bytes, then "data".
#include <cstdio>
#include <cstring>
#include <string>

#include "core/diagnostics.h"
#include "core/table.h"
#include "encoding/adpcm.h"
#include "encoding/byteorder.h"
#include "encoding/chunk.h"
#include "encoding/raw.h"
#include "formats/datalimit.h"
#include "formats/formats.h"
#include "formats/magic.h"

namespace {

// Samples still to deliver from the data chunk. Unsigned, so that an 8-bit file whose data
// length says 2 GiB or more (streaming writers put 0xFFFFFFFF there) is read to its end
// instead of yielding nothing.
struct WavReader {
    std::uint64_t remaining;
    AdpcmStream* adpcm;  // of ADPCM data, else null
};

// A data length of all ones: the data runs to the end of the file.
constexpr std::uint32_t WAV_UNKNOWN_LENGTH = 0xFFFFFFFFu;

// The header as written: RIFF, a JUNK chunk of the size of the ds64 chunk that takes its
// place in RF64 (its 64-bit RIFF, data and frame counts and an empty table), fmt and the data
// chunk's header.
constexpr std::uint32_t DS64_SIZE = 28;
constexpr std::uint64_t WAV_HEADER = 12 + 8 + DS64_SIZE + 8 + 16 + 8;

// Sample bytes written.
struct WavState {
    std::uint64_t count;
    AdpcmStream* adpcm;  // writing ADPCM, else null
    std::uint32_t blockbytes;
    std::uint32_t frames;  // a block's
};

constexpr std::uint32_t WAV_PCM = 1;
constexpr std::uint32_t WAV_FLOAT = 3;

// Sample forms by plain format tag and bits per sample, read and written. A size and style
// without a row are written as the PCM row of their size, or else as the widest.
struct WavForm {
    std::uint32_t tag;
    std::uint32_t bits;
    int size;
    int style;
};

constexpr WavForm WAV_FORMS[] = {
    {WAV_PCM, 8, SIZE_BYTES, STYLE_UNSIGNED},
    {WAV_PCM, 16, SIZE_SHORTS, STYLE_SIGNED},
    {WAV_PCM, 24, SIZE_24BIT, STYLE_SIGNED},
    {WAV_PCM, 32, SIZE_LONGS, STYLE_SIGNED},
    {6, 8, SIZE_BYTES, STYLE_ALAW},
    {7, 8, SIZE_BYTES, STYLE_ULAW},
    {WAV_FLOAT, 32, SIZE_FLOATS, STYLE_SIGNED},
    {WAV_FLOAT, 64, SIZE_DOUBLES, STYLE_SIGNED},
    {2, 4, SIZE_SHORTS, STYLE_MS_ADPCM},
    {0x11, 4, SIZE_SHORTS, STYLE_IMA_ADPCM},
};
constexpr const WavForm& WAV_WIDEST = WAV_FORMS[3];

constexpr std::uint32_t WAV_EXTENSIBLE = 0xFFFE;

// The fmt fields read: the 16 of every format and the 24 of the extension.
constexpr std::size_t FMT_PLAIN = 16;
constexpr std::size_t FMT_EXTENSIBLE = 40;

// MS ADPCM's predictors, which a header lists and the writer writes, in 1/256.
constexpr std::int16_t MS_COEFS[14] = {256, 0, 512, -256, 0, 0, 192, 64, 240, 0, 460, -208, 392, -232};
// Predictors past the most a block can name are not kept.
constexpr std::uint32_t MS_MOSTCOEFS = 256;

// What the fmt chunk says of ADPCM data.
struct WavAdpcm {
    const AdpcmCodec* codec;
    std::uint32_t blockbytes;
    std::uint32_t frames;
    std::uint32_t ncoefs;
    std::int16_t coefs[2 * MS_MOSTCOEFS];
    std::uint32_t fact;
    bool havefact;
};

// The frames to hand out: the fact chunk's count where it ends inside the last block, so
// that the padding of a last block is dropped. A count that would end the data before its
// last block is not believed (libsndfile writes half the count for stereo IMA ADPCM), and
// every frame the blocks hold is read.
// The frames the blocks of datalen bytes hold.
std::uint64_t adpcmblockframes(const WavAdpcm& a, int channels, std::uint64_t datalen)
{
    std::uint32_t last = a.codec->framesin(static_cast<std::uint32_t>(datalen % a.blockbytes), channels);
    return datalen / a.blockbytes * a.frames + (last < a.frames ? last : a.frames);
}

std::uint64_t adpcmframes(const WavAdpcm& a, int channels, std::uint64_t datalen)
{
    if (!a.havefact)
        return UNKNOWN_LENGTH;
    std::uint64_t whole = datalen / a.blockbytes;
    auto tail = static_cast<std::uint32_t>(datalen % a.blockbytes);
    std::uint64_t blocks = whole + (tail > 0 ? 1 : 0);
    if (blocks == 0)
        return UNKNOWN_LENGTH;
    std::uint64_t last = tail > 0 ? a.codec->framesin(tail, channels) : a.frames;
    if (last > a.frames)
        last = a.frames;
    std::uint64_t before = (blocks - 1) * a.frames;
    return a.fact > before && a.fact <= before + last ? a.fact : UNKNOWN_LENGTH;
}

// The sub-format GUID after its first two bytes: xxxx0000-0000-0010-8000-00AA00389B71.
constexpr unsigned char GUID_TAIL[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Numbers of a chunk body in the file's order.
struct FmtFields {
    const unsigned char* p;
    bool big;
    std::uint32_t u16(std::size_t at) const
    {
        return big ? (std::uint32_t{p[at]} << 8) | p[at + 1] : std::uint32_t{p[at]} | (std::uint32_t{p[at + 1]} << 8);
    }
    std::uint32_t u32(std::size_t at) const
    {
        return big ? (u16(at) << 16) | u16(at + 2) : u16(at) | (u16(at + 2) << 16);
    }
};

// Formats refused by name, with a command that decodes them.
struct WavRefused {
    std::uint32_t tag;
    const char* name;
};
constexpr WavRefused WAV_REFUSED[] = {
    {0x31, "GSM 6.10"},
    {0x50, "MPEG audio"},
    {0x55, "MP3"},
};

// The size and style of a plain format tag at a number of bits. PCM of fewer bits than its
// unit (12 in 16, 20 in 24, 5 in 8) is read by the unit, its bits as they lie.
const WavForm& wavencoding(SoundFile* ft, std::uint32_t format, std::uint32_t bits)
{
    for (const WavRefused& r : WAV_REFUSED) {
        if (r.tag == format)
            fatal(BW_ERR_FORMAT,
                  "WAV format 0x%X (%s) is not supported; 'ffmpeg -i %s -c:a pcm_s16le out.wav' decodes it",
                  static_cast<unsigned>(format), r.name, ft->filename);
    }
    if (!findrow(WAV_FORMS, [format](const WavForm& r) { return r.tag == format; }))
        fatal(BW_ERR_FORMAT, "Don't understand format");
    if (format == WAV_PCM && bits > 32)
        fatal(BW_ERR_FORMAT, "Don't understand size: PCM of %u bits is wider than the 32 read here",
              static_cast<unsigned>(bits));
    std::uint32_t unit = format == WAV_PCM && bits > 0 ? (bits + 7) / 8 * 8 : bits;
    const WavForm* w =
        findrow(WAV_FORMS, [format, unit](const WavForm& r) { return r.tag == format && r.bits == unit; });
    if (!w)
        fatal(BW_ERR_FORMAT, "Don't understand size");
    if (unit != bits)
        notify(ft->cx, "WAV PCM: %u valid bits in %u-bit units", static_cast<unsigned>(bits),
               static_cast<unsigned>(unit));
    return *w;
}

// The sub-format GUID as little-endian bytes (in RIFX its first three numbers are big-endian).
struct Guid {
    unsigned char b[16];
};

Guid readguid(const FmtFields& f, std::size_t at)
{
    Guid g{};
    std::memcpy(g.b, f.p + at, 16);
    if (f.big) {
        std::uint32_t d1 = f.u32(at);
        std::uint32_t d2 = f.u16(at + 4);
        std::uint32_t d3 = f.u16(at + 6);
        const unsigned char le[8] = {static_cast<unsigned char>(d1),       static_cast<unsigned char>(d1 >> 8),
                                     static_cast<unsigned char>(d1 >> 16), static_cast<unsigned char>(d1 >> 24),
                                     static_cast<unsigned char>(d2),       static_cast<unsigned char>(d2 >> 8),
                                     static_cast<unsigned char>(d3),       static_cast<unsigned char>(d3 >> 8)};
        std::memcpy(g.b, le, 8);
    }
    return g;
}

// The GUID as it is written: 00000001-0721-11d3-8644-c8c1ca000000.
std::string guidtext(const Guid& g)
{
    const unsigned char* b = g.b;
    char text[40];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[3], b[2],
                  b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

// The plain format tag of an extensible sub-format: the standard GUID names any plain
// format, another GUID (Ambisonic B-format and the like) is read when its first two bytes
// name PCM or float.
std::uint32_t subformat(SoundFile* ft, const FmtFields& f)
{
    Guid g = readguid(f, 24);
    std::uint32_t format = load16le(g.b);
    if (std::memcmp(g.b + 2, GUID_TAIL, sizeof GUID_TAIL) == 0)
        return format;
    std::string text = guidtext(g);
    if (format != WAV_PCM && format != WAV_FLOAT)
        fatal(BW_ERR_FORMAT, "Don't understand format: sub-format GUID %s", text.c_str());
    notify(ft->cx, "WAVE_FORMAT_EXTENSIBLE: sub-format GUID %s", text.c_str());
    return format;
}

// The block size, frames per block and predictors of ADPCM data; `more` is what the fmt body
// holds past the `got` bytes read into fmt. Returns the bytes of it read.
std::uint64_t wavreadadpcm(SoundFile* ft, const AdpcmCodec& codec, const unsigned char* fmt, std::size_t got,
                           std::uint64_t more, bool extensible, WavAdpcm* a)
{
    a->codec = &codec;
    a->blockbytes = load16le(fmt + 12);
    auto channels = static_cast<int>(load16le(fmt + 2));
    if (channels < 1)
        fatal(BW_ERR_FORMAT, "%s with %d channels", codec.name, channels);
    std::uint32_t most = codec.framesin(a->blockbytes, channels);
    if (most == 0)
        fatal(BW_ERR_FORMAT, "%s blocks of %u bytes are smaller than their header", codec.name, a->blockbytes);
    // The frames a block holds, unless the header names fewer.
    std::uint32_t stated = got >= 20 ? load16le(fmt + 18) : 0;
    a->frames = stated > 0 && stated < most ? stated : most;
    if (&codec != &msadpcmcodec)
        return 0;
    a->ncoefs = 7;
    std::memcpy(a->coefs, MS_COEFS, sizeof MS_COEFS);
    if (extensible || got < 22)
        return 0;
    // Coefficient pairs from offset 22: those fmt already holds, then the rest of the body.
    std::uint32_t stated_coefs = load16le(fmt + 20);
    std::uint32_t keep = stated_coefs < MS_MOSTCOEFS ? stated_coefs : MS_MOSTCOEFS;
    unsigned char pairs[4 * MS_MOSTCOEFS];
    std::size_t have = got - 22;
    std::size_t need = std::size_t{keep} * 4;
    std::size_t rest = have < need ? need - have : 0;
    std::memcpy(pairs, fmt + 22, have < need ? have : need);
    if (rest > 0 && (more < rest || ft->fp->read(pairs + have, rest) != rest))
        fatal(BW_ERR_FORMAT, "MS ADPCM header lists %u predictors but holds fewer",
              static_cast<unsigned>(stated_coefs));
    if (keep == 0)
        fatal(BW_ERR_FORMAT, "MS ADPCM header lists no predictors");
    a->ncoefs = keep;
    for (std::uint32_t i = 0; i < 2 * keep; ++i)
        a->coefs[i] = static_cast<std::int16_t>(load16le(pairs + 2 * i));
    return rest;
}

// Reads the fmt body of the stated length and passes over what follows its fields. The 16
// plain fields are read even from a shorter body, and a field the file ends inside reads as
// ones (as the byte-order reads give it). The extension of an extensible format names the
// plain format its samples are stored in.
void wavreadfmt(SoundFile* ft, const ChunkHeader& h, bool big, WavAdpcm* adpcm)
{
    unsigned char fmt[FMT_EXTENSIBLE];
    std::memset(fmt, 0xFF, sizeof fmt);
    std::size_t want = h.size < FMT_PLAIN ? FMT_PLAIN : h.size < FMT_EXTENSIBLE ? h.size : FMT_EXTENSIBLE;
    std::size_t got = ft->fp->read(fmt, want);
    const FmtFields f{fmt, big};
    std::uint32_t format = f.u16(0);
    std::uint32_t bits = f.u16(14);
    const bool extensible = format == WAV_EXTENSIBLE;
    if (extensible) {
        if (got < FMT_EXTENSIBLE || f.u16(16) < FMT_EXTENSIBLE - 18)
            fatal(BW_ERR_FORMAT, "Don't understand format");
        format = subformat(ft, f);
        notify(ft->cx, "WAVE_FORMAT_EXTENSIBLE: format %u, %u valid bits of %u, channel mask 0x%X",
               static_cast<unsigned>(format), static_cast<unsigned>(f.u16(18)), static_cast<unsigned>(bits),
               static_cast<unsigned>(f.u32(20)));
    }
    const WavForm& w = wavencoding(ft, format, bits);
    ft->params.channels = static_cast<std::int32_t>(f.u16(2));
    ft->params.rate = static_cast<std::int32_t>(f.u32(4));
    ft->params.size = w.size;
    ft->params.style = w.style;
    std::uint64_t more = h.size >= want ? h.size - want : 0;
    if (const AdpcmCodec* codec = findadpcm(w.style)) {
        if (big)
            fatal(BW_ERR_FORMAT, "RIFX of %s is not supported", codec->name);
        more -= wavreadadpcm(ft, *codec, fmt, got, more, extensible, adpcm);
    }
    if (h.size >= want) {
        skipbytes(ft, more);
        skippad(ft, h);
    }
}

// The 64-bit data length of an RF64 or BW64 file's ds64 chunk, which comes first; the RIFF
// length and the frame count are not needed, nor the table of other chunks' lengths.
std::uint64_t wavreadds64(SoundFile* ft)
{
    ChunkHeader h{};
    unsigned char body[16];
    if (!readchunkheader(ft, ChunkOrder::LITTLE, &h) || !chunkis(h, "ds64") || h.size < sizeof body)
        fatal(BW_ERR_FORMAT, "RF64 file has no ds64 chunk first");
    if (ft->fp->read(body, sizeof body) != sizeof body ||
        skipbytes(ft, chunkspan(h) - sizeof body) != chunkspan(h) - sizeof body)
        fatal(BW_ERR_FORMAT, "RF64 file ends in its ds64 chunk");
    return load32le(body + 8) | std::uint64_t{load32le(body + 12)} << 32;
}

void wavbeginread(SoundFile* ft)
{
    const FormHeader form = readformheader(ft);
    const bool rf64 = form.groupis("RF64") || form.groupis("BW64");
    const bool big = form.groupis("RIFX");
    if (!rf64 && !big && !form.groupis("RIFF"))
        fatalnotmine(ft, form.head, form.got, "Not a RIFF file");
    const ChunkOrder order = big ? ChunkOrder::BIG : ChunkOrder::LITTLE;
    if (!form.typeis("WAVE"))
        fatalnotmine(ft, form.head, form.got, "Not a WAVE file");
    const std::uint64_t ds64data = rf64 ? wavreadds64(ft) : 0;
    bool havefmt = false;
    WavAdpcm adpcm{};
    ChunkHeader h{};
    for (;;) {
        // The walk ends with the file: what is missing then is missing.
        if (!readchunkheader(ft, order, &h))
            fatal(BW_ERR_FORMAT, havefmt ? "Missing data portion" : "Missing fmt spec");
        if (chunkis(h, "data")) {
            if (!havefmt)
                fatal(BW_ERR_FORMAT, "Missing fmt spec");
            break;
        }
        if (chunkis(h, "fmt ") && !havefmt) {
            wavreadfmt(ft, h, big, &adpcm);
            havefmt = true;
        } else if (chunkis(h, "fact") && h.size >= 4 && !adpcm.havefact) {
            adpcm.fact = read32le(ft);
            adpcm.havefact = true;
            skipbytes(ft, h.size - 4);
            skippad(ft, h);
        } else if (!skipchunk(ft, h)) {
            fatal(BW_ERR_FORMAT, havefmt ? "Missing data portion" : "Missing fmt spec");
        }
    }
    // In RF64 a data length of all ones gives way to the one in ds64.
    const bool unknown = h.size == WAV_UNKNOWN_LENGTH && !rf64;
    const std::uint64_t datalen = rf64 && h.size == WAV_UNKNOWN_LENGTH ? ds64data : h.size;
    // The samples are little-endian (big-endian in RIFX): on a host of the other order the
    // bytes are reversed, and -x keeps meaning "the other order" on either host.
    if (hostislittleendian() == big)
        ft->swap = !ft->swap;
    WavReader* r = startpriv<WavReader>(ft);
    if (adpcm.codec) {
        AdpcmLayout l{ft->params.channels, adpcm.blockbytes, adpcm.frames, adpcm.ncoefs, adpcm.coefs};
        notify(ft->cx, "%s: blocks of %u bytes, %u frames each", adpcm.codec->name, adpcm.blockbytes, adpcm.frames);
        const std::uint64_t frames = unknown ? UNKNOWN_LENGTH : adpcmframes(adpcm, ft->params.channels, datalen);
        if (!unknown)
            ft->statedsamples = static_cast<std::int64_t>(
                (frames != UNKNOWN_LENGTH ? frames : adpcmblockframes(adpcm, ft->params.channels, datalen)) *
                static_cast<std::uint64_t>(ft->params.channels));
        r->adpcm = adpcmreading(ft, *adpcm.codec, l, unknown ? UNKNOWN_LENGTH : datalen, frames);
        return;
    }
    if (!unknown)
        ft->statedsamples =
            static_cast<std::int64_t>(datalen / static_cast<std::uint64_t>(bytespersample(ft->params.size)));
    r->remaining = unknown ? UNKNOWN_LENGTH : datalen / static_cast<std::uint64_t>(bytespersample(ft->params.size));
}

int wavread(SoundFile* ft, Sample* buf, int n)
{
    WavReader* r = privof<WavReader>(ft);
    if (r->adpcm)
        return adpcmread(ft, r->adpcm, buf, n);
    return rawreadwithin(ft, buf, n, &r->remaining);
}

int wavreadunits(SoundFile* ft, void* units, int n)
{
    return rawreadunitswithin(ft, units, n, &privof<WavReader>(ft)->remaining);
}

const WavForm& wavform(const AudioParams& p)
{
    const WavForm* w = findrow(WAV_FORMS, [&p](const WavForm& r) { return r.size == p.size && r.style == p.style; });
    if (!w)
        w = findrow(WAV_FORMS, [&p](const WavForm& r) { return r.tag == WAV_PCM && r.size == p.size; });
    return w ? *w : WAV_WIDEST;
}

// The 16 fields of the "fmt " body, the same in RIFF and Wave64.
void wavwritefmt(SoundFile* ft, const WavForm& w)
{
    std::uint32_t bits = w.bits;
    std::uint32_t channels = static_cast<std::uint32_t>(ft->params.channels);
    std::uint32_t rate = static_cast<std::uint32_t>(ft->params.rate);
    write16le(ft, w.tag);
    write16le(ft, channels);
    write32le(ft, rate);
    // Bytes per second past 32 bits (at rates above 16 MHz) are stated as the most the field holds.
    std::uint64_t persecond = (std::uint64_t{rate} * bits * channels + 7) / 8;
    write32le(ft, persecond > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(persecond));
    write16le(ft, (bits * channels + 7) / 8);
    write16le(ft, bits);
}

// ADPCM: "fmt " with its extension (frames per block; MS ADPCM's predictors), "fact" with
// the frame count, then "data"; a pad byte follows odd data.
std::uint32_t adpcmfmtlength(const AdpcmCodec& codec)
{
    return &codec == &msadpcmcodec ? 20 + 2 + sizeof MS_COEFS : 20;
}

std::uint64_t adpcmheaderlength(const AdpcmCodec& codec)
{
    return 12 + 8 + adpcmfmtlength(codec) + 12 + 8;
}

void wavwriteadpcmheader(SoundFile* ft, const AdpcmCodec& codec, bool final)
{
    const WavState* st = privof<WavState>(ft);
    const bool ms = &codec == &msadpcmcodec;
    const std::uint32_t fmtlength = adpcmfmtlength(codec);
    const std::uint64_t written = st->adpcm ? adpcmbyteswritten(st->adpcm) : 0;
    const std::uint64_t frames = st->adpcm ? adpcmframeswritten(st->adpcm) : 0;
    const std::uint64_t overhead = 4 + 8 + fmtlength + 12 + 8 + (written & 1);
    // The provisional header, which an output that cannot seek keeps, says "to the end of the
    // file", as does a final one whose lengths pass 32 bits.
    const bool toolong = !final || written + overhead > WAV_UNKNOWN_LENGTH;
    const auto rate = static_cast<std::uint32_t>(ft->params.rate);
    writebytes(ft, "RIFF", 4);
    write32le(ft, toolong ? WAV_UNKNOWN_LENGTH : static_cast<std::uint32_t>(written + overhead));
    writebytes(ft, "WAVEfmt ", 8);
    write32le(ft, fmtlength);
    write16le(ft, ms ? 2 : 0x11);
    write16le(ft, static_cast<std::uint32_t>(ft->params.channels));
    write32le(ft, rate);
    write32le(ft, static_cast<std::uint32_t>(std::uint64_t{rate} * st->blockbytes / st->frames));
    write16le(ft, st->blockbytes);
    write16le(ft, 4);
    write16le(ft, fmtlength - 18);
    write16le(ft, st->frames);
    if (ms) {
        write16le(ft, sizeof MS_COEFS / 4);
        for (std::int16_t c : MS_COEFS)
            write16le(ft, static_cast<std::uint16_t>(c));
    }
    writebytes(ft, "fact", 4);
    write32le(ft, 4);
    write32le(ft, toolong || frames > WAV_UNKNOWN_LENGTH ? WAV_UNKNOWN_LENGTH : static_cast<std::uint32_t>(frames));
    writebytes(ft, "data", 4);
    write32le(ft, toolong ? WAV_UNKNOWN_LENGTH : static_cast<std::uint32_t>(written));
}

void wavwriteheader(SoundFile* ft, bool final)
{
    if (const AdpcmCodec* codec = findadpcm(ft->params.style)) {
        wavwriteadpcmheader(ft, *codec, final);
        return;
    }
    const WavForm* w = &wavform(ft->params);
    ft->params.size = w->size;
    ft->params.style = w->style;
    std::uint32_t bits = w->bits;
    // The provisional header, which an output that cannot seek keeps, has both lengths
    // 0xFFFFFFFF, "to the end of the file". A final RIFF length past 32 bits makes the file
    // RF64: the JUNK chunk kept for it becomes ds64 with the 64-bit lengths, and the 32-bit
    // ones say 0xFFFFFFFF.
    const std::uint64_t written = privof<WavState>(ft)->count;
    const std::uint64_t riff = written + WAV_HEADER - 8;
    const bool rf64 = final && riff > WAV_UNKNOWN_LENGTH;
    const bool known = final && !rf64;
    std::uint32_t align = (bits * static_cast<std::uint32_t>(ft->params.channels) + 7) / 8;
    writebytes(ft, rf64 ? "RF64" : "RIFF", 4);
    write32le(ft, known ? static_cast<std::uint32_t>(riff) : WAV_UNKNOWN_LENGTH);
    writebytes(ft, rf64 ? "WAVEds64" : "WAVEJUNK", 8);
    write32le(ft, DS64_SIZE);
    if (rf64) {
        for (std::uint64_t v : {riff, written, written / align}) {
            write32le(ft, static_cast<std::uint32_t>(v));
            write32le(ft, static_cast<std::uint32_t>(v >> 32));
        }
        write32le(ft, 0);
    } else {
        writezeros(ft, DS64_SIZE);
    }
    writebytes(ft, "fmt ", 4);
    write32le(ft, 16);
    wavwritefmt(ft, *w);
    writebytes(ft, "data", 4);
    write32le(ft, known ? static_cast<std::uint32_t>(written) : WAV_UNKNOWN_LENGTH);
}

// Before anything is written: the channels the fmt fields hold, little-endian samples.
void wavstartwrite(SoundFile* ft, const char* type)
{
    if (const AdpcmCodec* codec = findadpcm(ft->params.style)) {
        if (ft->params.channels < 1 || ft->params.channels > ADPCM_MAXCHANNELS)
            fatal(BW_ERR_PARAMS, "WAV output must have 1 to %d channels, not %d", ADPCM_MAXCHANNELS,
                  ft->params.channels);
        ft->params.size = SIZE_SHORTS;
        WavState* st = startpriv<WavState>(ft);
        st->blockbytes = codec->blockfor(ft->params.rate, ft->params.channels);
        st->frames = codec->framesin(st->blockbytes, ft->params.channels);
        AdpcmLayout l{ft->params.channels, st->blockbytes, st->frames, 7, MS_COEFS};
        st->adpcm = adpcmwriting(ft, *codec, l);
        return;
    }
    // The block alignment, bytes per frame, is a 16-bit field.
    int most = static_cast<int>(0xFFFF / (wavform(ft->params).bits / 8));
    if (ft->params.channels < 1 || ft->params.channels > most)
        fatal(BW_ERR_PARAMS, "%s output must have 1 to %d channels, not %d", type, most, ft->params.channels);
    if (!hostislittleendian())
        ft->swap = 1;
    startpriv<WavState>(ft)->count = 0;
}

void wavbeginwrite(SoundFile* ft)
{
    wavstartwrite(ft, "WAV");
    wavwriteheader(ft, false);
}

void wavwrite(SoundFile* ft, const Sample* buf, int n)
{
    if (AdpcmStream* a = privof<WavState>(ft)->adpcm) {
        adpcmwrite(ft, a, buf, n);
        return;
    }
    auto unit = static_cast<std::uint32_t>(bytespersample(ft->params.size));
    countedwrite(ft, &privof<WavState>(ft)->count, unit, buf, n);
}

void wavwriteunits(SoundFile* ft, const void* units, int n)
{
    auto unit = static_cast<std::uint32_t>(bytespersample(ft->params.size));
    countedwriteunits(ft, &privof<WavState>(ft)->count, unit, units, n);
}

void wavendwrite(SoundFile* ft)
{
    if (AdpcmStream* a = privof<WavState>(ft)->adpcm) {
        adpcmfinish(ft, a);
        if (adpcmbyteswritten(a) & 1)
            writezeros(ft, 1);
    }
    if (rewindheader(ft, "Can't rewind output file to rewrite .wav header."))
        wavwriteheader(ft, true);
}

// A failed run's partial: the lengths of the whole frames there.
std::uint64_t wavsettle(SoundFile* ft, std::uint64_t end)
{
    // ADPCM: the whole blocks there; the block still gathering is dropped.
    if (AdpcmStream* a = privof<WavState>(ft)->adpcm) {
        std::uint64_t header = adpcmheaderlength(*findadpcm(ft->params.style));
        std::uint64_t data = adpcmsettle(a, end > header ? end - header : 0);
        if (rewindheader(ft, "Can't rewind output file to rewrite .wav header."))
            wavwriteheader(ft, true);
        return header + data;
    }
    auto frame =
        static_cast<std::uint64_t>(bytespersample(ft->params.size)) * static_cast<std::uint64_t>(ft->params.channels);
    std::uint64_t data = (end - WAV_HEADER) / frame * frame;
    privof<WavState>(ft)->count = data;
    wavendwrite(ft);
    return WAV_HEADER + data;
}

// Sony Wave64 ("w64"): RIFF WAVE with 64-bit lengths. Each chunk: a 16-byte GUID, a 64-bit
// length that counts its own 24 header bytes, the body, and zeros up to a multiple of 8.
//  0 "riff" GUID  16 file length  24 "wave" GUID  40 chunks: "fmt " with the body of RIFF's
// fmt, "data" with the samples; any other is passed over. The writer writes the 104-byte
// layout: fmt of 16 bytes, then data, padded at the end. The first four bytes of a chunk GUID
// are its RIFF tag; "riff" and "list" have one tail, the others another.
constexpr unsigned char W64_RIFF[16] = {'r',  'i',  'f',  'f',  0x2E, 0x91, 0xCF, 0x11,
                                        0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
constexpr unsigned char W64_TAIL[12] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
constexpr std::uint64_t W64_CHUNKHEAD = 24;
constexpr std::uint64_t W64_HEADER = 40 + W64_CHUNKHEAD + 16 + W64_CHUNKHEAD;
// The lengths of a header an output that cannot seek keeps, which read to the end of the
// file: positive as signed 64-bit numbers with room for a reader to add offsets to them
// (ffmpeg refuses a length whose sum with the chunk's offset passes 2^63 - 1).
constexpr std::uint64_t W64_UNKNOWN_LENGTH = 0x7FFFFFFFFFFF0000u;

bool w64guidis(const unsigned char* guid, const char* tag)
{
    return std::memcmp(guid, tag, 4) == 0 && std::memcmp(guid + 4, W64_TAIL, sizeof W64_TAIL) == 0;
}

std::uint64_t load64le(const unsigned char* p)
{
    return load32le(p) | std::uint64_t{load32le(p + 4)} << 32;
}

void w64beginread(SoundFile* ft)
{
    unsigned char head[40];
    std::size_t got = ft->fp->read(head, sizeof head);
    if (got < sizeof head || std::memcmp(head, W64_RIFF, sizeof W64_RIFF) != 0 || !w64guidis(head + 24, "wave"))
        fatalnotmine(ft, head, got, "Not a Sony Wave64 file");
    bool havefmt = false;
    for (;;) {
        unsigned char chunk[W64_CHUNKHEAD];
        if (ft->fp->read(chunk, sizeof chunk) != sizeof chunk)
            fatal(BW_ERR_FORMAT, havefmt ? "Missing data portion" : "Missing fmt spec");
        std::uint64_t size = load64le(chunk + 16);
        if (size < W64_CHUNKHEAD)
            fatal(BW_ERR_FORMAT, "Wave64 chunk length %llu is shorter than its header",
                  static_cast<unsigned long long>(size));
        std::uint64_t body = size - W64_CHUNKHEAD;
        std::uint64_t span = body + (-body & 7);
        if (w64guidis(chunk, "data")) {
            if (!havefmt)
                fatal(BW_ERR_FORMAT, "Missing fmt spec");
            if (!hostislittleendian())
                ft->swap = !ft->swap;
            ft->statedsamples =
                static_cast<std::int64_t>(body / static_cast<std::uint64_t>(bytespersample(ft->params.size)));
            startpriv<WavReader>(ft)->remaining = body / static_cast<std::uint64_t>(bytespersample(ft->params.size));
            return;
        }
        if (w64guidis(chunk, "fmt ") && !havefmt && span <= 0xFFFFFFFFu) {
            // the fmt body with its padding, which the fmt fields leave over
            WavAdpcm adpcm{};
            wavreadfmt(ft, ChunkHeader{{'f', 'm', 't', ' '}, static_cast<std::uint32_t>(span)}, false, &adpcm);
            if (adpcm.codec)
                fatal(BW_ERR_FORMAT, "Wave64 of %s is not supported", adpcm.codec->name);
            havefmt = true;
        } else if (skipbytes(ft, span) != span) {
            fatal(BW_ERR_FORMAT, havefmt ? "Missing data portion" : "Missing fmt spec");
        }
    }
}

void w64writeheader(SoundFile* ft, bool final)
{
    const WavForm& w = wavform(ft->params);
    ft->params.size = w.size;
    ft->params.style = w.style;
    const std::uint64_t written = privof<WavState>(ft)->count;
    auto write64 = [ft](std::uint64_t v) {
        write32le(ft, static_cast<std::uint32_t>(v));
        write32le(ft, static_cast<std::uint32_t>(v >> 32));
    };
    writebytes(ft, W64_RIFF, sizeof W64_RIFF);
    write64(final ? W64_HEADER + written + (-written & 7) : W64_UNKNOWN_LENGTH);
    auto guid = [ft](const char* tag) {
        writebytes(ft, tag, 4);
        writebytes(ft, W64_TAIL, sizeof W64_TAIL);
    };
    guid("wave");
    guid("fmt ");
    write64(W64_CHUNKHEAD + 16);
    wavwritefmt(ft, w);
    guid("data");
    write64(final ? W64_CHUNKHEAD + written : W64_UNKNOWN_LENGTH);
}

void w64beginwrite(SoundFile* ft)
{
    if (const AdpcmCodec* codec = findadpcm(ft->params.style))
        fatal(BW_ERR_PARAMS, "Wave64 output of %s is not supported; write a .wav file", codec->name);
    wavstartwrite(ft, "Wave64");
    w64writeheader(ft, false);
}

// The data padded to a multiple of 8, then the lengths.
void w64endwrite(SoundFile* ft)
{
    writezeros(ft, static_cast<std::size_t>(-privof<WavState>(ft)->count & 7));
    if (rewindheader(ft, "Can't rewind output file to rewrite Wave64 header."))
        w64writeheader(ft, true);
}

// A failed run's partial: the lengths of the whole frames there, then the padding.
std::uint64_t w64settle(SoundFile* ft, std::uint64_t end)
{
    auto frame =
        static_cast<std::uint64_t>(bytespersample(ft->params.size)) * static_cast<std::uint64_t>(ft->params.channels);
    std::uint64_t data = (end - W64_HEADER) / frame * frame;
    privof<WavState>(ft)->count = data;
    seekoutput(ft, static_cast<std::int64_t>(W64_HEADER + data), "Can't rewind output file to rewrite Wave64 header.");
    w64endwrite(ft);
    return W64_HEADER + data + (-data & 7);
}

const char* const wavnames[] = {"wav", nullptr};
const char* const w64names[] = {"w64", nullptr};

}  // namespace

extern const FormatHandler wavformat = {
    .names = wavnames,
    .beginread = wavbeginread,
    .read = wavread,
    .endread = nothing,
    .beginwrite = wavbeginwrite,
    .write = wavwrite,
    .endwrite = wavendwrite,
    .readunits = wavreadunits,
    .writeunits = wavwriteunits,
    .settle = wavsettle,
};

extern const FormatHandler w64format = {
    .names = w64names,
    .beginread = w64beginread,
    .read = wavread,
    .endread = nothing,
    .beginwrite = w64beginwrite,
    .write = wavwrite,
    .endwrite = w64endwrite,
    .readunits = wavreadunits,
    .writeunits = wavwriteunits,
    .settle = w64settle,
};
