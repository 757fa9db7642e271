// Creative Voice ("voc"): 8-bit unsigned samples in a chain of typed blocks.
//
// Header: "Creative Voice File" 0x1A, then (little-endian) the offset of the first block,
// the version 0x010A and its check word 0x1129. Each block: a type byte, then (except for
// the terminator, type 0) a 24-bit length of the body.
//   1 sound: rate code, pack code, samples   2 continuation: samples
//   3 silence: 16-bit count, rate code       4 marker, 5 text, 6/7 repeat: skipped
//   8 extended: 16-bit time constant, pack code, mode (0 mono, 1 stereo); it describes the
//     sound block that follows it, whose own rate and pack codes then do not count
// The rate code c stands for 1000000 / (256 - c) Hz; the time constant t for
// 256000000 / ((65536 - t) * channels) Hz, so that a stereo t counts both channels.
#include <cstdio>
#include <cstring>

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "encoding/byteorder.h"
#include "formats/formats.h"

namespace {

constexpr char VOC_MAGIC[] = "Creative Voice File\x1A";
constexpr std::uint32_t MAXLENGTH = 0xFFFFFF;

// Block types.
constexpr int VOC_END = 0;
constexpr int VOC_SOUND = 1;
constexpr int VOC_CONTINUE = 2;
constexpr int VOC_SILENCE = 3;
constexpr int VOC_MARKER = 4;
constexpr int VOC_TEXT = 5;
constexpr int VOC_REPEAT = 6;
constexpr int VOC_REPEATEND = 7;
constexpr int VOC_EXTENDED = 8;

// The rate code c stands for RATECLOCK / (256 - c) Hz.
constexpr double RATECLOCK = 1000000.0;
// The slowest rate a rate code can give: code 1. Below it the code would be 0 or negative.
constexpr std::int32_t VOC_MINRATE = 3922;
// Samples converted per block read or write.
constexpr int CHUNK = 4096;

// Frame periods are counted in ticks of 1 / TICKCLOCK s, in which both the rate code and
// the time constant are exact: code c gives (256 - c) * 256, time constant t gives
// (65536 - t) * channels.
constexpr std::uint32_t TICKCLOCK = 256000000;

std::uint32_t codeticks(int code)
{
    return static_cast<std::uint32_t>(256 - code) * 256;
}

std::int32_t tickrate(std::uint32_t ticks)
{
    return static_cast<std::int32_t>(TICKCLOCK / ticks);
}

struct VocReader {
    std::uint64_t remaining;   // samples left in the current block; 0: parse the next one
    std::int32_t ratecode;     // the code of the block that fixed the rate, -1 if none did
    std::int32_t silence;      // the current block is a silence block
    std::int32_t channels;     // of the file, 0 until a sound or silence block fixes them
    std::uint32_t frameticks;  // of the file
    std::int32_t extticks;     // of a pending extended block, 0 when there is none
    std::int32_t extchannels;
};

struct VocWriter {
    std::int64_t blockpos;
    std::uint32_t written;
    std::int32_t ratecode;
    std::int32_t blocktype;  // of the open block; VOC_END while none is open
};

int getbyte(SoundFile* ft)
{
    return std::getc(ft->fp);
}

// The end of the data: end of file, or a read error, which must not be retried without end
// and is kept for the driver to report.
bool ended(SoundFile* ft)
{
    return std::feof(ft->fp) || readfailed(ft, ft->fp);
}

// The first sound or silence block fixes the rate and channels of the whole file; every
// later sound block must have the same. A code of -1 stands for an extended block.
void fixformat(SoundFile* ft, int code, std::uint32_t ticks, int channels)
{
    VocReader* v = privof<VocReader>(ft);
    if (v->channels == 0) {
        v->ratecode = code;
        v->frameticks = ticks;
        v->channels = channels;
        return;
    }
    if (v->ratecode != -1 && code != -1) {
        if (v->ratecode != code)
            fatal("File %s: sample rate codes differ: %d != %d", ft->filename, v->ratecode, code);
        return;
    }
    if (tickrate(v->frameticks) != tickrate(ticks) || v->channels != channels)
        fatal("File %s: sound blocks differ in rate or channels: %d Hz x %d != %d Hz x %d", ft->filename,
              tickrate(v->frameticks), v->channels, tickrate(ticks), channels);
}

void readsound(SoundFile* ft, std::uint32_t len)
{
    VocReader* v = privof<VocReader>(ft);
    int code = getbyte(ft) & 0xFF;
    if (v->extticks != 0) {
        getbyte(ft);
        fixformat(ft, -1, static_cast<std::uint32_t>(v->extticks), v->extchannels);
        v->extticks = 0;
    } else {
        if (code == 0)
            fatal("File %s: Sample rate is zero?", ft->filename);
        fixformat(ft, code, codeticks(code), 1);
        if ((getbyte(ft) & 0xFF) != 0)
            fatal("File %s: only interpret 8-bit data!", ft->filename);
    }
    // A length below 2 wraps to a count that the end of the file cuts short.
    v->remaining = static_cast<std::uint32_t>(len - 2);
}

// The count is of samples at the block's own rate code; at another rate of the file it is
// rescaled to the same length of time, in frames of the file.
void readsilence(SoundFile* ft)
{
    VocReader* v = privof<VocReader>(ft);
    std::uint64_t count = read16le(ft);
    int code = getbyte(ft) & 0xFF;
    if (code == 0)
        fatal("File %s: Silence sample rate is zero", ft->filename);
    if (v->channels == 0)
        fixformat(ft, code, codeticks(code), 1);
    else if (code != v->ratecode)
        count = count * codeticks(code) / v->frameticks;
    v->remaining = count * static_cast<std::uint64_t>(v->channels);
    v->silence = 1;
}

void readextended(SoundFile* ft, std::uint32_t len)
{
    VocReader* v = privof<VocReader>(ft);
    // Time constant, pack and mode take four bytes; a shorter block would leave the walk
    // inside the next block.
    if (len < 4)
        fatal("File %s: extended block too short", ft->filename);
    std::uint32_t timeconstant = read16le(ft);
    int pack = getbyte(ft) & 0xFF;
    int mode = getbyte(ft) & 0xFF;
    if (len > 4)
        skipbytes(ft, len - 4);
    if (pack != 0)
        fatal("File %s: only interpret 8-bit data!", ft->filename);
    if (mode > 1)
        fatal("File %s: extended block mode %d is neither mono (0) nor stereo (1)", ft->filename, mode);
    v->extchannels = mode + 1;
    v->extticks = static_cast<std::int32_t>((65536 - timeconstant) * static_cast<std::uint32_t>(v->extchannels));
}

// Parses the next block; false at the terminator or the end of the file.
bool vocnextblock(SoundFile* ft)
{
    VocReader* v = privof<VocReader>(ft);
    v->silence = 0;
    for (;;) {
        if (ended(ft))
            return false;
        int type = getbyte(ft);
        if (type == VOC_END)
            return false;
        if (ended(ft))
            return false;
        std::uint32_t len = static_cast<std::uint32_t>(getbyte(ft) & 0xFF);
        len |= static_cast<std::uint32_t>(getbyte(ft) & 0xFF) << 8;
        len |= static_cast<std::uint32_t>(getbyte(ft) & 0xFF) << 16;
        switch (type) {
        case VOC_SOUND: readsound(ft, len); return true;
        case VOC_CONTINUE: v->remaining = len; return true;
        case VOC_SILENCE: readsilence(ft); return true;
        case VOC_EXTENDED: readextended(ft, len); break;
        case VOC_MARKER:
        case VOC_TEXT: skipbytes(ft, len); break;
        case VOC_REPEAT:
        case VOC_REPEATEND:
            notify("File %s: skipping repeat loop", ft->filename);
            skipbytes(ft, len);
            break;
        default:
            notify("File %s: skipping unknown block code %d", ft->filename, type);
            skipbytes(ft, len);
            break;
        }
    }
}

void vocbeginread(SoundFile* ft)
{
    if (!ft->seekable)
        fatal("VOC input file must be a file, not a pipe");
    unsigned char header[20];
    if (std::fread(header, 1, 20, ft->fp) != 20)
        fatal("unexpected EOF in VOC header");
    if (std::memcmp(header, VOC_MAGIC, 19) != 0)
        fatal("VOC file header incorrect");
    std::uint16_t first = read16le(ft);
    if (std::fseek(ft->fp, first, SEEK_SET) != 0)
        fatal("VOC input file must be a file, not a pipe");
    VocReader* v = startpriv<VocReader>(ft);
    v->ratecode = -1;
    vocnextblock(ft);
    if (v->channels == 0)
        fatal("Input .voc file had no sound!");
    ft->params.rate = tickrate(v->frameticks);
    ft->params.size = SIZE_BYTES;
    ft->params.style = STYLE_UNSIGNED;
    ft->params.channels = v->channels;
}

// An empty block does not end the data: parsing goes on to the terminator or the end.
int vocread(SoundFile* ft, Sample* buf, int n)
{
    VocReader* v = privof<VocReader>(ft);
    while (v->remaining == 0) {
        if (!vocnextblock(ft))
            return 0;
    }
    int count = v->remaining < static_cast<std::uint64_t>(n) ? static_cast<int>(v->remaining) : n;
    if (count <= 0)
        return 0;
    if (v->silence) {
        for (int i = 0; i < count; ++i)
            buf[i] = 0;
    } else {
        unsigned char bytes[CHUNK];
        for (int done = 0; done < count;) {
            int chunk = count - done < CHUNK ? count - done : CHUNK;
            int got = static_cast<int>(std::fread(bytes, 1, static_cast<std::size_t>(chunk), ft->fp));
            for (int i = 0; i < got; ++i)
                buf[done + i] = static_cast<Sample>(static_cast<std::uint32_t>(bytes[i] ^ 0x80) << 24);
            done += got;
            if (got == chunk)
                continue;
            if (!readfailed(ft, ft->fp))
                fatal("VOC input: short file");
            // The samples read before the error are the last ones.
            v->remaining = 0;
            return done;
        }
    }
    v->remaining -= static_cast<std::uint64_t>(count);
    return count;
}

void vocendread(SoundFile*) {}

void vocbeginwrite(SoundFile* ft)
{
    if (!ft->seekable)
        fatal("Output .voc file must be a file, not a pipe");
    if (ft->params.rate < VOC_MINRATE)
        fatal("VOC output rate must be at least %d Hz, not %d", VOC_MINRATE, ft->params.rate);
    startpriv<VocWriter>(ft);
    writebytes(ft, VOC_MAGIC, 20);
    write16le(ft, 26);
    write16le(ft, 0x010A);
    write16le(ft, 0x1129);
    ft->params.size = SIZE_BYTES;
    ft->params.style = STYLE_UNSIGNED;
    ft->params.channels = 1;
}

// Opens a sound block (type 1, with rate and pack codes) or, once the first block is full,
// a continuation block (type 2); the length is filled in when the block is finished.
void vocopenblock(SoundFile* ft, int type)
{
    VocWriter* v = privof<VocWriter>(ft);
    v->blockpos = std::ftell(ft->fp);
    v->blocktype = type;
    v->written = 0;
    unsigned char head[6] = {static_cast<unsigned char>(type), 0, 0, 0, static_cast<unsigned char>(v->ratecode), 0};
    writebytes(ft, head, type == VOC_SOUND ? 6 : 4);
}

std::uint32_t blocklength(const VocWriter* v)
{
    return v->blocktype == VOC_SOUND ? v->written + 2 : v->written;
}

void patchlength(SoundFile* ft)
{
    VocWriter* v = privof<VocWriter>(ft);
    seekoutput(ft, v->blockpos < 0 ? -1 : static_cast<long>(v->blockpos + 1),
               "can't rewind output file to rewrite VOC block length");
    std::uint32_t len = blocklength(v);
    unsigned char bytes[3] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                              static_cast<unsigned char>(len >> 16)};
    writebytes(ft, bytes, 3);
}

void vocwrite(SoundFile* ft, const Sample* buf, int n)
{
    VocWriter* v = privof<VocWriter>(ft);
    v->ratecode = truncto32(256 - RATECLOCK / ft->params.rate) & 0xFF;
    if (v->blocktype == VOC_END)
        vocopenblock(ft, VOC_SOUND);
    unsigned char bytes[CHUNK];
    while (n > 0) {
        if (blocklength(v) == MAXLENGTH) {
            patchlength(ft);
            if (std::fseek(ft->fp, 0, SEEK_END) != 0)
                fatal("can't rewind output file to rewrite VOC block length");
            vocopenblock(ft, VOC_CONTINUE);
        }
        std::uint32_t room = MAXLENGTH - blocklength(v);
        int chunk = n < CHUNK ? n : CHUNK;
        if (static_cast<std::uint32_t>(chunk) > room)
            chunk = static_cast<int>(room);
        for (int i = 0; i < chunk; ++i)
            bytes[i] = static_cast<unsigned char>((buf[i] >> 24) ^ 0x80);
        writebytes(ft, bytes, static_cast<std::size_t>(chunk));
        v->written += static_cast<std::uint32_t>(chunk);
        buf += chunk;
        n -= chunk;
    }
}

// The terminator, then the length of the open block; without a block the file is the
// header and the terminator.
void vocfinishblock(SoundFile* ft)
{
    VocWriter* v = privof<VocWriter>(ft);
    unsigned char terminator = VOC_END;
    writebytes(ft, &terminator, 1);
    if (v->blocktype != VOC_END)
        patchlength(ft);
}

void vocendwrite(SoundFile* ft)
{
    vocfinishblock(ft);
}

const char* const vocnames[] = {"voc", nullptr};

}  // namespace

extern const FormatHandler vocformat = {
    .names = vocnames,
    .beginread = vocbeginread,
    .read = vocread,
    .endread = vocendread,
    .beginwrite = vocbeginwrite,
    .write = vocwrite,
    .endwrite = vocendwrite,
};
