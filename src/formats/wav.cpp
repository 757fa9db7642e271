// RIFF WAVE ("wav"), uncompressed PCM in the simplest layout only.
//
//  0 "RIFF"  4 length (data + 36)  8 "WAVE"  12 "fmt "  16 fmt length L
// 20 format tag 1  22 channels  24 rate  28 bytes/second  32 block align  34 bits (8, 16, 32)
// 20+L "data"  24+L data length  28+L samples.  All numbers little-endian.
// No other chunk may stand before "fmt " or between it and "data".
#include <cstdio>

#include "core/diagnostics.h"
#include "core/table.h"
#include "encoding/byteorder.h"
#include "encoding/raw.h"
#include "formats/datalimit.h"
#include "formats/formats.h"

namespace {

// Samples still to deliver from the data chunk. Unsigned, so that an 8-bit file whose data
// length says 2 GiB or more (streaming writers put 0xFFFFFFFF there) is read to its end
// instead of yielding nothing.
struct WavReader {
    std::uint64_t remaining;
};

// A data length of all ones: the data runs to the end of the file.
constexpr std::uint32_t WAV_UNKNOWN_LENGTH = 0xFFFFFFFFu;

// Sample bytes written.
struct WavState {
    std::uint64_t count;
};

// Bits per sample; a size without a row is written as the widest.
constexpr EncodingRow WAV_SIZES[] = {
    {8, SIZE_BYTES, STYLE_UNSIGNED},
    {16, SIZE_SHORTS, STYLE_SIGNED},
    {32, SIZE_LONGS, STYLE_SIGNED},
};
constexpr const EncodingRow& WAV_WIDEST = WAV_SIZES[2];

void wavbeginread(SoundFile* ft)
{
    if (!readtag(ft, "RIFF"))
        fatal("Not a RIFF file");
    read32le(ft);
    if (!readtag(ft, "WAVE"))
        fatal("Not a WAVE file");
    if (!readtag(ft, "fmt "))
        fatal("Missing fmt spec");
    std::uint32_t fmtlen = read32le(ft);
    if (read16le(ft) != 1)
        fatal("Don't understand format");
    ft->params.channels = read16le(ft);
    ft->params.rate = static_cast<std::int32_t>(read32le(ft));
    read32le(ft);
    read16le(ft);
    std::uint32_t bits = read16le(ft);
    const EncodingRow* w = rowbycode(WAV_SIZES, bits);
    if (!w)
        fatal("Don't understand size");
    ft->params.size = w->size;
    ft->params.style = w->style;
    if (fmtlen > 16)
        skipbytes(ft, fmtlen - 16);
    if (!readtag(ft, "data"))
        fatal("Missing data portion");
    std::uint32_t datalen = read32le(ft);
    // The samples are little-endian: on a big-endian host the bytes are reversed, and -x
    // keeps meaning "the other order" on either host.
    if (!hostislittleendian())
        ft->swap = !ft->swap;
    startpriv<WavReader>(ft)->remaining = datalen == WAV_UNKNOWN_LENGTH
                                              ? UNKNOWN_LENGTH
                                              : datalen / static_cast<std::uint32_t>(bytespersample(ft->params.size));
}

int wavread(SoundFile* ft, Sample* buf, int n)
{
    return rawreadwithin(ft, buf, n, &privof<WavReader>(ft)->remaining);
}

int wavreadunits(SoundFile* ft, void* units, int n)
{
    return rawreadunitswithin(ft, units, n, &privof<WavReader>(ft)->remaining);
}

const EncodingRow& wavsize(int size)
{
    const EncodingRow* w = findrow(WAV_SIZES, [size](const EncodingRow& r) { return r.size == size; });
    return w ? *w : WAV_WIDEST;
}

void wavwriteheader(SoundFile* ft)
{
    const EncodingRow* w = &wavsize(ft->params.size);
    ft->params.size = w->size;
    ft->params.style = w->style;
    std::uint32_t bits = w->code;
    // Data that the 32-bit lengths cannot hold is stored with both lengths 0xFFFFFFFF, "to the
    // end of the file", instead of a wrapped length that would cut it short on reading.
    const std::uint64_t written = privof<WavState>(ft)->count;
    const bool toolong = written > WAV_UNKNOWN_LENGTH - 36;
    const std::uint32_t count = toolong ? WAV_UNKNOWN_LENGTH : static_cast<std::uint32_t>(written);
    std::uint32_t channels = static_cast<std::uint32_t>(ft->params.channels);
    std::uint32_t rate = static_cast<std::uint32_t>(ft->params.rate);
    writebytes(ft, "RIFF", 4);
    write32le(ft, toolong ? WAV_UNKNOWN_LENGTH : count + 36);
    writebytes(ft, "WAVEfmt ", 8);
    write32le(ft, 16);
    write16le(ft, 1);
    write16le(ft, channels);
    write32le(ft, rate);
    write32le(ft, static_cast<std::uint32_t>((std::uint64_t{rate} * bits * channels + 7) / 8));
    write16le(ft, (bits * channels + 7) / 8);
    write16le(ft, bits);
    writebytes(ft, "data", 4);
    write32le(ft, count);
}

void wavbeginwrite(SoundFile* ft)
{
    if (!ft->seekable)
        fatal("Output .wav file must be a file, not a pipe");
    // The block alignment, bytes per frame, is a 16-bit field.
    int most = 0xFFFF / (wavsize(ft->params.size).code / 8);
    if (ft->params.channels < 1 || ft->params.channels > most)
        fatal("WAV output must have 1 to %d channels, not %d", most, ft->params.channels);
    if (!hostislittleendian())
        ft->swap = 1;
    startpriv<WavState>(ft)->count = 0;
    wavwriteheader(ft);
}

void wavwrite(SoundFile* ft, const Sample* buf, int n)
{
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
    if (rewindheader(ft, "Can't rewind output file to rewrite .wav header."))
        wavwriteheader(ft);
}

const char* const wavnames[] = {"wav", nullptr};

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
};
