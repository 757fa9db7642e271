// Soundtool ("sndt") and sndr: 8-bit unsigned mono with small little-endian headers. One
// reader serves both and tells them apart by the first byte.
//
// sndr (8 bytes):       0 word 0   2 rate (4000..25000)   4 10   6 4
// Soundtool (124 bytes): 0 "SOUND" 0x1A   6 0   8 samples   12 0   16 samples   20 rate
//                       22 0   24 10   26 4   28 96-byte text
#include <cstdio>
#include <cstring>

#include "core/diagnostics.h"
#include "encoding/byteorder.h"
#include "encoding/raw.h"
#include "formats/formats.h"

namespace {

constexpr std::size_t TEXTLEN = 96;

struct SndtWriter {
    std::uint32_t count;
};

void sndtbeginread(SoundFile* ft)
{
    unsigned char head[8] = {};
    if (std::fread(head, 1, 2, ft->fp) != 2)
        fatal("SND: unexpected EOF");
    std::uint32_t rate;
    if (head[0] == 0) {
        rate = read16le(ft);
        if (rate < 4000 || rate > 25000)
            fatal("SND: sample rate out of range");
        skipbytes(ft, 4);
    } else {
        std::size_t got = std::fread(head + 2, 1, 6, ft->fp);
        (void)got;  // a short header fails the tag test below
        if (std::memcmp(head, "SOUND", 5) != 0)
            fatal("SND: unrecognized SND format");
        skipbytes(ft, 12);
        rate = read16le(ft);
        skipbytes(ft, 6);
        char text[TEXTLEN + 1] = {};
        if (std::fread(text, 1, TEXTLEN, ft->fp) != TEXTLEN)
            fatal("SND: unexpected EOF in SND header");
        notify("%s", text);
    }
    ft->params.channels = 1;
    ft->params.rate = static_cast<std::int32_t>(rate);
    ft->params.style = STYLE_UNSIGNED;
    ft->params.size = SIZE_BYTES;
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

void sndtbeginwrite(SoundFile* ft)
{
    ft->params.style = STYLE_UNSIGNED;
    ft->params.size = SIZE_BYTES;
    startpriv<SndtWriter>(ft)->count = 0;
    sndtwriteheader(ft, 0);
}

void sndtwrite(SoundFile* ft, const Sample* buf, int n)
{
    countedwrite(ft, &privof<SndtWriter>(ft)->count, 1, buf, n);
}

// Unlike the other counting writers, Soundtool rewinds a pipe too, and fails with its message.
void sndtendwrite(SoundFile* ft)
{
    seekoutput(ft, 0, "can't rewind output file to rewrite SND header");
    sndtwriteheader(ft, privof<SndtWriter>(ft)->count);
}

void sndrbeginwrite(SoundFile* ft)
{
    ft->params.style = STYLE_UNSIGNED;
    ft->params.size = SIZE_BYTES;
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
    .read = rawread,
    .endread = nothing,
    .beginwrite = sndtbeginwrite,
    .write = sndtwrite,
    .endwrite = sndtendwrite,
};

extern const FormatHandler sndrformat = {
    .names = sndrnames,
    .beginread = sndtbeginread,
    .read = rawread,
    .endread = nothing,
    .beginwrite = sndrbeginwrite,
    .write = rawwrite,
    .endwrite = nothing,
};
