// Soundtool ("sndt") and sndr: 8-bit unsigned mono with small little-endian headers. One
// reader serves both and tells them apart by the first byte.
//
// sndr (8 bytes):       0 word 0   2 rate (4000..25000)   4 10   6 4
// Soundtool (124 bytes): 0 "SOUND" 0x1A   6 0   8 samples   12 0   16 samples   20 rate
//                       22 0   24 10   26 4   28 96-byte text
// A Soundtool file is read up to its sample count (0, from a writer that could not rewind,
// means up to the end of the file); an sndr file to its end. Neither header has a channel
// count, so both writers store one channel.
#include <cstdio>
#include <cstring>

#include "core/diagnostics.h"
#include "encoding/byteorder.h"
#include "encoding/raw.h"
#include "formats/datalimit.h"
#include "formats/formats.h"
#include "formats/magic.h"

namespace {

constexpr std::size_t TEXTLEN = 96;

constexpr std::int32_t SNDR_MINRATE = 4000;
constexpr std::int32_t SNDR_MAXRATE = 25000;

struct SndtReader {
    std::uint64_t remaining;
};

struct SndtWriter {
    std::uint64_t count;
};

void sndtbeginread(SoundFile* ft)
{
    unsigned char head[8] = {};
    if (ft->fp->read(head, 2) != 2)
        fatal(BW_ERR_FORMAT, "SND: unexpected EOF");
    std::int32_t rate;
    std::uint64_t count = UNKNOWN_LENGTH;
    if (head[0] == 0) {
        rate = read16le(ft);
        if (rate < SNDR_MINRATE || rate > SNDR_MAXRATE)
            fatal(BW_ERR_FORMAT, "SND: sample rate out of range");
        skipbytes(ft, 4);
    } else {
        std::size_t got = 2 + ft->fp->read(head + 2, 6);
        // a short header fails the tag test
        if (std::memcmp(head, "SOUND", 5) != 0)
            fatalnotmine(ft, head, got, "SND: unrecognized SND format");
        if (std::uint32_t stated = read32le(ft); stated != 0)
            count = stated;
        skipbytes(ft, 8);
        rate = read16le(ft);
        skipbytes(ft, 6);
        char text[TEXTLEN + 1] = {};
        if (ft->fp->read(text, TEXTLEN) != TEXTLEN)
            fatal(BW_ERR_FORMAT, "SND: unexpected EOF in SND header");
        notify(ft->cx, "%s", text);
    }
    ft->params.channels = 1;
    ft->params.rate = rate;
    ft->params.style = STYLE_UNSIGNED;
    ft->params.size = SIZE_BYTES;
    if (count != UNKNOWN_LENGTH)
        ft->statedsamples = static_cast<std::int64_t>(count);
    startpriv<SndtReader>(ft)->remaining = count;
}

int sndtread(SoundFile* ft, Sample* buf, int n)
{
    return rawreadwithin(ft, buf, n, &privof<SndtReader>(ft)->remaining);
}

int sndtreadunits(SoundFile* ft, void* units, int n)
{
    return rawreadunitswithin(ft, units, n, &privof<SndtReader>(ft)->remaining);
}

void sndtwriteheader(SoundFile* ft, std::uint32_t count)
{
    writebytes(ft, "SOUND\x1A", 6);
    write16le(ft, 0);
    write32le(ft, count);
    write32le(ft, 0);
    write32le(ft, count);
    write16le(ft, static_cast<std::uint32_t>(ft->params.rate));
    write16le(ft, 0);
    write16le(ft, 10);
    write16le(ft, 4);
    char text[TEXTLEN + 1] = {};
    std::snprintf(text, sizeof text, "%s - File created by Brindlewhistle", ft->filename);
    writebytes(ft, text, TEXTLEN);
}

// Both writers set one channel, so that the driver averages stereo and quad input.
void sndtbeginwrite(SoundFile* ft)
{
    if (ft->params.rate > 0xFFFF)
        fatal(BW_ERR_PARAMS, "Soundtool output rate must lie in 1..65535 Hz, not %d", ft->params.rate);
    ft->params.style = STYLE_UNSIGNED;
    ft->params.size = SIZE_BYTES;
    ft->params.channels = 1;
    startpriv<SndtWriter>(ft)->count = 0;
    sndtwriteheader(ft, 0);
}

void sndtwrite(SoundFile* ft, const Sample* buf, int n)
{
    countedwrite(ft, &privof<SndtWriter>(ft)->count, 1, buf, n);
}

void sndtwriteunits(SoundFile* ft, const void* units, int n)
{
    countedwriteunits(ft, &privof<SndtWriter>(ft)->count, 1, units, n);
}

// A pipe keeps the provisional count 0, "up to the end of the file"; so does a count past 32
// bits, instead of one wrapped short.
void sndtendwrite(SoundFile* ft)
{
    const std::uint64_t count = privof<SndtWriter>(ft)->count;
    if (rewindheader(ft, "can't rewind output file to rewrite SND header"))
        sndtwriteheader(ft, count > 0xFFFFFFFFu ? 0 : static_cast<std::uint32_t>(count));
}

// A failed run's partial: the count of the samples there.
std::uint64_t sndtsettle(SoundFile* ft, std::uint64_t end)
{
    constexpr std::uint64_t HEADER = 28 + TEXTLEN;
    privof<SndtWriter>(ft)->count = end - HEADER;
    sndtendwrite(ft);
    return end;
}

// The sndr reader refuses other rates, so they are never written.
void sndrbeginwrite(SoundFile* ft)
{
    if (ft->params.rate < SNDR_MINRATE || ft->params.rate > SNDR_MAXRATE)
        fatal(BW_ERR_PARAMS, "sndr output rate must lie in %d..%d, not %d", SNDR_MINRATE, SNDR_MAXRATE,
              ft->params.rate);
    ft->params.style = STYLE_UNSIGNED;
    ft->params.size = SIZE_BYTES;
    ft->params.channels = 1;
    write16le(ft, 0);
    write16le(ft, static_cast<std::uint32_t>(ft->params.rate));
    write16le(ft, 10);
    write16le(ft, 4);
}

const char* const sndtnames[] = {"sndt", nullptr};
const char* const sndrnames[] = {"sndr", nullptr};

}  // namespace

extern const FormatHandler sndtformat = {
    .names = sndtnames,
    .beginread = sndtbeginread,
    .read = sndtread,
    .endread = nothing,
    .beginwrite = sndtbeginwrite,
    .write = sndtwrite,
    .endwrite = sndtendwrite,
    .readunits = sndtreadunits,
    .writeunits = sndtwriteunits,
    .settle = sndtsettle,
};

extern const FormatHandler sndrformat = {
    .names = sndrnames,
    .beginread = sndtbeginread,
    .read = sndtread,
    .endread = nothing,
    .beginwrite = sndrbeginwrite,
    .write = rawwrite,
    .endwrite = nothing,
    .readunits = sndtreadunits,
    .writeunits = rawwriteunits,
};
