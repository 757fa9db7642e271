// Creative Voice ("voc"): sound in a chain of typed blocks.
//
// Header: "Creative Voice File" 0x1A, then (little-endian) the offset of the first block,
// the version 0x010A and its check word 0x1129. Each block: a type byte, then (except for
// the terminator, type 0) a 24-bit length of the body.
//   1 sound: rate code, pack code (0 8-bit unsigned samples; 1, 2, 3 Sound Blaster ADPCM of
//     4, 2.6 and 2 bits, after a reference byte), the samples
//   2 continuation: samples of the format of the sound before it
//   3 silence: 16-bit count, rate code       4 marker    5 text
//   6 repeat start: 16-bit count, 7 repeat end: the blocks between them are read once
//   8 extended: 16-bit time constant, pack code, mode (0 mono, 1 stereo); it describes the
//     sound block that follows it, whose own rate and pack codes then do not count
//   9 sound: 32-bit rate in Hz, bits, channels, 16-bit codec, 4 reserved bytes, samples
//     (codec 0 8-bit unsigned, 1 to 3 Sound Blaster ADPCM as pack codes 1 to 3, 4 16-bit
//     signed little-endian, 6 A-law, 7 u-law, 0x0200 Creative's 16-bit to 4-bit ADPCM)
// The rate code c stands for 1000000 / (256 - c) Hz; the time constant t for
// 256000000 / ((65536 - t) * channels) Hz, so that a stereo t counts both channels.
// No block type is above 9: such a byte is not a block, and the data ends there.
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "core/owned.h"
#include "encoding/byteorder.h"
#include "encoding/creative.h"
#include "encoding/raw.h"
#include "formats/formats.h"
#include "formats/magic.h"

namespace {

constexpr char VOC_MAGIC[] = "Creative Voice File\x1A";
constexpr std::uint32_t MAXLENGTH = 0xFFFFFF;

// Block types.
constexpr int VOC_END = 0;
constexpr int VOC_SOUND = 1;
constexpr int VOC_CONTINUE = 2;
constexpr int VOC_SILENCE = 3;
constexpr int VOC_TEXT = 5;
constexpr int VOC_REPEAT = 6;
constexpr int VOC_REPEATEND = 7;
constexpr int VOC_EXTENDED = 8;
constexpr int VOC_SOUND9 = 9;

// The fields before the samples of a type-9 block.
constexpr std::uint32_t SOUND9HEAD = 12;

// The rate code c stands for RATECLOCK / (256 - c) Hz.
constexpr double RATECLOCK = 1000000.0;
// The slowest rate a rate code can give: code 1. Below it the code would be 0 or negative.
constexpr std::int32_t VOC_MINRATE = 3922;
// The fastest: code 255.
constexpr std::int32_t VOC_MAXRATE = 1000000;
// Samples converted per block write.
constexpr int CHUNK = 4096;

// The ADPCM codecs, as kept while reading: Sound Blaster ADPCM by its pack code, and
// codec 0x0200.
constexpr int VOC_PCM = 0;
constexpr int VOC_CT = 4;

// The codecs of type-9 blocks; those without a size are not read. ADPCM decodes to the size
// and style shown (its bits are not checked: writers state 2 to 8).
struct VocCodec {
    std::uint32_t code;
    const char* name;
    int bits;
    int size;
    int style;
    int adpcm;
};
constexpr VocCodec VOC_CODECS[] = {
    {0, "8-bit unsigned PCM", 8, SIZE_BYTES, STYLE_UNSIGNED, VOC_PCM},
    {1, "Creative 8-bit to 4-bit ADPCM", 0, SIZE_BYTES, STYLE_UNSIGNED, 1},
    {2, "Creative 8-bit to 3-bit ADPCM", 0, SIZE_BYTES, STYLE_UNSIGNED, 2},
    {3, "Creative 8-bit to 2-bit ADPCM", 0, SIZE_BYTES, STYLE_UNSIGNED, 3},
    {4, "16-bit signed PCM", 16, SIZE_SHORTS, STYLE_SIGNED, VOC_PCM},
    {6, "A-law", 8, SIZE_BYTES, STYLE_ALAW, VOC_PCM},
    {7, "u-law", 8, SIZE_BYTES, STYLE_ULAW, VOC_PCM},
    {0x200, "Creative 16-bit to 4-bit ADPCM", 0, SIZE_SHORTS, STYLE_SIGNED, VOC_CT},
};

const VocCodec* findcodec(std::uint32_t code)
{
    for (const VocCodec& c : VOC_CODECS)
        if (c.code == code)
            return &c;
    return nullptr;
}

// The frame rate of a file as the fraction ratenum / rateden Hz, exact for each way a block
// states it: code c gives 1000000 / (256 - c), time constant t 256000000 / ((65536 - t) *
// channels), a type-9 block its rate / 1.
struct VocFormat {
    std::int32_t code;  // the rate code, -1 where the block states none
    std::uint32_t ratenum;
    std::uint32_t rateden;
    std::int32_t channels;
    std::int32_t size;
    std::int32_t style;
};

std::int32_t hertz(const VocFormat& f)
{
    return static_cast<std::int32_t>(f.ratenum / f.rateden);
}

VocFormat codeformat(int code)
{
    return {code, 1000000, static_cast<std::uint32_t>(256 - code), 1, SIZE_BYTES, STYLE_UNSIGNED};
}

struct VocReader {
    std::uint64_t remaining;  // samples left in the current block; 0: parse the next one
    std::int64_t base;        // where the input began
    std::int64_t fileend;     // where it ends, -1 where that is not known
    std::uint32_t ratenum;    // of the file, as in VocFormat
    std::uint32_t rateden;
    std::uint32_t extticks;  // of a pending extended block, 0 when there is none
    std::int16_t ratecode;   // the code of the block that fixed the rate, -1 if none did
    std::uint8_t channels;   // of the file, 0 until a sound or silence block fixes them
    std::uint8_t extchannels;
    std::uint8_t size : 4;  // of the file's samples
    std::uint8_t style : 4;
    std::uint8_t silence : 1;     // the current block is a silence block
    std::uint8_t leftover : 1;    // bytes after the current block's samples that make no sample
    std::uint8_t lastiszero : 1;  // the file's last byte is 0, as a terminator there is
    std::uint8_t reference : 1;   // ADPCM: the next byte is a reference byte
    std::uint8_t delivered : 2;   // ADPCM: samples of the next byte already handed out
    std::uint8_t codec;           // of the current block: VOC_PCM, a pack code, VOC_CT
    std::uint8_t extpack;         // of a pending extended block
    // The ADPCM decoder, which goes on from block to block; remaining counts its bytes.
    union {
        CreativeState sb;
        CtState ct;
    } adpcm;
};

int getbyte(SoundFile* ft)
{
    return ft->fp->getc();
}

const char* stylename(int size, int style)
{
    if (size == SIZE_SHORTS)
        return "16-bit signed";
    return style == STYLE_ULAW ? "u-law" : style == STYLE_ALAW ? "A-law" : "8-bit unsigned";
}

// The first sound or silence block fixes the rate, channels and encoding of the whole file;
// every later sound block must have the same.
void fixformat(SoundFile* ft, const VocFormat& f)
{
    VocReader* v = privof<VocReader>(ft);
    if (v->channels == 0) {
        v->ratecode = static_cast<std::int16_t>(f.code);
        v->ratenum = f.ratenum;
        v->rateden = f.rateden;
        v->channels = static_cast<std::uint8_t>(f.channels);
        v->size = static_cast<std::uint8_t>(f.size);
        v->style = static_cast<std::uint8_t>(f.style);
        return;
    }
    if (v->size != f.size || v->style != f.style)
        fatal(BW_ERR_FORMAT, "File %s: sound blocks differ in encoding: %s != %s", ft->filename,
              stylename(v->size, v->style), stylename(f.size, f.style));
    if (v->ratecode != -1 && f.code != -1) {
        if (v->ratecode != f.code)
            fatal(BW_ERR_FORMAT, "File %s: sample rate codes differ: %d != %d", ft->filename, v->ratecode, f.code);
        return;
    }
    VocFormat file = {v->ratecode, v->ratenum, v->rateden, v->channels, v->size, v->style};
    if (hertz(file) != hertz(f) || file.channels != f.channels)
        fatal(BW_ERR_FORMAT, "File %s: sound blocks differ in rate or channels: %d Hz x %d != %d Hz x %d", ft->filename,
              hertz(file), file.channels, hertz(f), f.channels);
}

// Samples of the file's encoding in len bytes; a byte that makes no whole sample is skipped
// after them.
void startsamples(SoundFile* ft, std::uint64_t len)
{
    VocReader* v = privof<VocReader>(ft);
    std::uint64_t unit = v->size == SIZE_SHORTS ? 2 : 1;
    v->remaining = len / unit;
    v->leftover = static_cast<std::uint8_t>(len % unit);
}

// ADPCM of a codec in len bytes. A continuation block goes on with the decoder's state.
void startadpcm(SoundFile* ft, int codec, std::uint64_t len)
{
    VocReader* v = privof<VocReader>(ft);
    if (v->channels != 1)
        fatal(BW_ERR_FORMAT, "File %s: Creative ADPCM of %d channels is not supported", ft->filename, v->channels);
    if (v->codec != codec) {
        const VocCodec* c = findcodec(codec == VOC_CT ? 0x200 : static_cast<std::uint32_t>(codec));
        notify(ft->cx, "File %s: %s", ft->filename, c->name);
    }
    v->codec = static_cast<std::uint8_t>(codec);
    if (codec == VOC_CT)
        v->adpcm.ct = CT_START;
    else
        v->adpcm.sb = CreativeState{static_cast<std::uint8_t>(codec), 128, 0};
    v->remaining = len;
    v->leftover = 0;
    v->delivered = 0;
}

// Whether a block of len bytes from here is followed by blocks that lie inside the file: up
// to 16 of them, each of a type that exists and with its body inside the file, then the end
// or a terminator that is the file's last byte. Sample bytes seldom pass one such step.
bool blocksfollow(SoundFile* ft, std::int64_t here, std::uint32_t len)
{
    VocReader* v = privof<VocReader>(ft);
    std::int64_t next = here + static_cast<std::int64_t>(len);
    bool fits = true;
    for (int step = 0; step < 16 && fits && next != v->fileend; ++step) {
        unsigned char head[4] = {};
        std::size_t got = 0;
        if (next < v->fileend && ft->fp->seek(next, SEEK_SET) == 0)
            got = ft->fp->read(head, sizeof head);
        std::uint32_t nextlen = head[1] | std::uint32_t{head[2]} << 8 | std::uint32_t{head[3]} << 16;
        if (got >= 1 && head[0] == VOC_END) {
            fits = next + 1 == v->fileend;
            break;
        }
        fits = got == sizeof head && head[0] <= VOC_SOUND9;
        next += 4 + static_cast<std::int64_t>(nextlen);
        fits = fits && next <= v->fileend;
    }
    ft->fp->clearerror();
    if (ft->fp->seek(here, SEEK_SET) != 0)
        fatal(BW_ERR_IO, "VOC input file must be a file, not a pipe");
    return fits;
}

// The body length of a sound block. A writer whose data outgrew the 24-bit field stores only
// its low 24 bits in one block that runs to the end of the file (and a terminator there):
// where the stated length cannot be right (the file ends inside the blocks after it, or no
// block follows), a length that, plus a multiple of 16 MiB, reaches exactly there is taken
// as that. A stated length followed by a block inside the file is the truth.
std::uint64_t bodylength(SoundFile* ft, std::uint32_t len)
{
    VocReader* v = privof<VocReader>(ft);
    std::int64_t here = ft->fp->tell();
    if (v->fileend < 0 || here < 0)
        return len;
    for (std::int64_t end : {v->fileend - (v->lastiszero ? 1 : 0), v->fileend}) {
        std::int64_t rest = end - here;
        if (rest > static_cast<std::int64_t>(MAXLENGTH) && (static_cast<std::uint64_t>(rest) & MAXLENGTH) == len)
            return blocksfollow(ft, here, len) ? len : static_cast<std::uint64_t>(rest);
    }
    return len;
}

// A block cut short by the end of the file ends the data with that fault (after a read
// error, with the error); true when it was.
bool cutshort(SoundFile* ft)
{
    if (!ft->fp->eof() && !readfailed(ft, ft->fp))
        return false;
    if (ft->readerror == 0)
        failread(ft, "VOC input: short file");
    return true;
}

bool readsound(SoundFile* ft, std::uint32_t len)
{
    VocReader* v = privof<VocReader>(ft);
    std::uint64_t body = bodylength(ft, len);
    // The rate and pack codes take two bytes; a shorter block would take the next block's
    // bytes for them, and for samples.
    if (body < 2)
        fatal(BW_ERR_FORMAT, "File %s: sound block too short", ft->filename);
    int code = getbyte(ft);
    int pack = getbyte(ft);
    if (cutshort(ft))
        return false;
    if (v->extticks != 0) {
        fixformat(ft, {-1, 256000000, v->extticks, v->extchannels, SIZE_BYTES, STYLE_UNSIGNED});
        v->extticks = 0;
        pack = v->extpack;
    } else {
        if (code == 0)
            fatal(BW_ERR_FORMAT, "File %s: Sample rate is zero?", ft->filename);
        fixformat(ft, codeformat(code));
        if (pack > 3)
            fatal(BW_ERR_FORMAT, "File %s: pack code %d is not a Creative Voice encoding", ft->filename, pack);
    }
    if (pack != 0) {
        startadpcm(ft, pack, body - 2);
        v->reference = 1;
        return true;
    }
    v->codec = VOC_PCM;
    startsamples(ft, body - 2);
    return true;
}

bool readsound9(SoundFile* ft, std::uint32_t len)
{
    VocReader* v = privof<VocReader>(ft);
    std::uint64_t body = bodylength(ft, len);
    if (body < SOUND9HEAD)
        fatal(BW_ERR_FORMAT, "File %s: sound block too short", ft->filename);
    unsigned char head[SOUND9HEAD];
    if (ft->fp->read(head, SOUND9HEAD) != SOUND9HEAD) {
        cutshort(ft);
        return false;
    }
    std::uint32_t rate = head[0] | std::uint32_t{head[1]} << 8 | std::uint32_t{head[2]} << 16 |
                         std::uint32_t{head[3]} << 24;
    int bits = head[4];
    int channels = head[5];
    std::uint32_t code = head[6] | std::uint32_t{head[7]} << 8;
    const VocCodec* codec = findcodec(code);
    if (!codec)
        fatal(BW_ERR_FORMAT, "File %s: VOC codec %u is not supported", ft->filename, code);
    if (codec->size == 0)
        fatal(BW_ERR_FORMAT, "File %s: VOC codec %u (%s) is not supported", ft->filename, code, codec->name);
    if (codec->adpcm == VOC_PCM && bits != codec->bits)
        fatal(BW_ERR_FORMAT, "File %s: VOC codec %u (%s) with %d bits a sample", ft->filename, code, codec->name, bits);
    if (rate == 0)
        fatal(BW_ERR_FORMAT, "File %s: Sample rate is zero?", ft->filename);
    if (rate > INT32_MAX)
        fatal(BW_ERR_FORMAT, "File %s: sample rate %u is out of range", ft->filename, rate);
    if (channels == 0)
        fatal(BW_ERR_FORMAT, "File %s: sound block has no channels", ft->filename);
    // The block states its own format; an extended block before it does not count.
    v->extticks = 0;
    fixformat(ft, {-1, rate, 1, channels, codec->size, codec->style});
    if (codec->adpcm != VOC_PCM) {
        startadpcm(ft, codec->adpcm, body - SOUND9HEAD);
        // Sound Blaster ADPCM starts from a reference byte in a type-9 block too.
        v->reference = codec->adpcm != VOC_CT;
        return true;
    }
    v->codec = VOC_PCM;
    startsamples(ft, body - SOUND9HEAD);
    return true;
}

// The count is of samples at the block's own rate code; at another rate of the file it is
// rescaled to the same length of time, in frames of the file. Bytes past the three fields
// are skipped.
bool readsilence(SoundFile* ft, std::uint32_t len)
{
    VocReader* v = privof<VocReader>(ft);
    if (len < 3)
        fatal(BW_ERR_FORMAT, "File %s: silence block too short", ft->filename);
    std::uint64_t count = read16le(ft);
    int code = getbyte(ft);
    skipbytes(ft, len - 3);
    if (cutshort(ft))
        return false;
    if (code == 0)
        fatal(BW_ERR_FORMAT, "File %s: Silence sample rate is zero", ft->filename);
    if (v->channels == 0)
        fixformat(ft, codeformat(code));
    else if (code != v->ratecode)
        count = count * static_cast<std::uint64_t>(256 - code) * v->ratenum / (std::uint64_t{1000000} * v->rateden);
    // A silence block lasts at most 65536 samples of 255 us; only a type-9 rate beyond the
    // 1 MHz of the rate codes makes more frames of it, up to billions from seven bytes.
    constexpr std::uint64_t MOSTSILENCE = 65536 * 255;
    if (count > MOSTSILENCE) {
        VocFormat file = {v->ratecode, v->ratenum, v->rateden, v->channels, v->size, v->style};
        fatal(BW_ERR_FORMAT,
              "File %s: silence block of %llu frames at %d Hz is longer than the %llu it can last at 1000000 Hz",
              ft->filename, static_cast<unsigned long long>(count), hertz(file),
              static_cast<unsigned long long>(MOSTSILENCE));
    }
    v->remaining = count * v->channels;
    v->leftover = 0;
    v->silence = 1;
    return true;
}

bool readextended(SoundFile* ft, std::uint32_t len)
{
    VocReader* v = privof<VocReader>(ft);
    // Time constant, pack and mode take four bytes; a shorter block would leave the walk
    // inside the next block.
    if (len < 4)
        fatal(BW_ERR_FORMAT, "File %s: extended block too short", ft->filename);
    std::uint32_t timeconstant = read16le(ft);
    int pack = getbyte(ft);
    int mode = getbyte(ft);
    skipbytes(ft, len - 4);
    if (cutshort(ft))
        return false;
    if (pack > 3)
        fatal(BW_ERR_FORMAT, "File %s: pack code %d is not a Creative Voice encoding", ft->filename, pack);
    if (mode > 1)
        fatal(BW_ERR_FORMAT, "File %s: extended block mode %d is neither mono (0) nor stereo (1)", ft->filename, mode);
    v->extchannels = static_cast<std::uint8_t>(mode + 1);
    v->extpack = static_cast<std::uint8_t>(pack);
    v->extticks = (65536 - timeconstant) * v->extchannels;
    return true;
}

// A block passed over; its text shown for a text block.
bool skipblock(SoundFile* ft, int type, std::uint32_t len)
{
    if (type == VOC_TEXT) {
        std::string text;
        if (!readtext(ft, len, &text))
            return !cutshort(ft);
        notify(ft->cx, "%s", text.c_str());
        return true;
    }
    if (type == VOC_REPEAT || type == VOC_REPEATEND)
        notify(ft->cx, "File %s: skipping repeat loop", ft->filename);
    skipbytes(ft, len);
    return !cutshort(ft);
}

// Parses the next block; false at the terminator, the end of the file, or a fault that ends
// the data: a block cut short, or a byte that is not a block.
bool vocnextblock(SoundFile* ft)
{
    VocReader* v = privof<VocReader>(ft);
    v->silence = 0;
    if (v->leftover != 0) {
        skipbytes(ft, v->leftover);
        v->leftover = 0;
    }
    for (;;) {
        if (ft->readfailure)
            return false;
        int type = getbyte(ft);
        if (type == EOF) {
            readfailed(ft, ft->fp);
            return false;
        }
        if (type == VOC_END)
            return false;
        if (type > VOC_SOUND9) {
            std::int64_t at = ft->fp->tell();
            if (at < 0)
                failread(ft, "File %s: block code %d is not a Creative Voice block", ft->filename, type);
            else
                failread(ft, "File %s: block code %d at offset %lld is not a Creative Voice block", ft->filename, type,
                         static_cast<long long>(at - 1 - v->base));
            return false;
        }
        unsigned char head[3];
        if (ft->fp->read(head, 3) != 3) {
            cutshort(ft);
            return false;
        }
        std::uint32_t len = head[0] | std::uint32_t{head[1]} << 8 | std::uint32_t{head[2]} << 16;
        bool going = true;
        switch (type) {
        case VOC_SOUND: return readsound(ft, len);
        case VOC_SOUND9: return readsound9(ft, len);
        case VOC_CONTINUE:
            if (v->channels == 0)
                return true;
            if (v->codec != VOC_PCM) {
                std::uint64_t body = bodylength(ft, len);
                v->remaining = body;
                v->delivered = 0;
                return true;
            }
            startsamples(ft, bodylength(ft, len));
            return true;
        case VOC_SILENCE: return readsilence(ft, len);
        case VOC_EXTENDED: going = readextended(ft, len); break;
        default: going = skipblock(ft, type, len); break;
        }
        if (!going)
            return false;
    }
}

// Where the input ends and whether its last byte is 0, for the one block that runs there.
void measurefile(SoundFile* ft, std::int64_t first)
{
    VocReader* v = privof<VocReader>(ft);
    v->fileend = -1;
    if (ft->fp->seek(0, SEEK_END) == 0) {
        std::int64_t end = ft->fp->tell();
        if (end > 0 && ft->fp->seek(end - 1, SEEK_SET) == 0) {
            v->lastiszero = getbyte(ft) == 0;
            v->fileend = end;
        }
    }
    ft->fp->clearerror();
    if (ft->fp->seek(first, SEEK_SET) != 0)
        fatal(BW_ERR_IO, "VOC input file must be a file, not a pipe");
}

// From a pipe the first block is reached by reading, and no length is taken for more than it
// states.
void vocbeginread(SoundFile* ft)
{
    std::int64_t base = ft->seekable ? ft->fp->tell() : -1;
    // The magic and the offset of the first block; the version fields are not needed.
    unsigned char header[22];
    if (ft->fp->read(header, 20) != 20)
        fatal(BW_ERR_FORMAT, "unexpected EOF in VOC header");
    if (std::memcmp(header, VOC_MAGIC, 19) != 0)
        fatalnotmine(ft, header, 20, "VOC file header incorrect");
    if (ft->fp->read(header + 20, 2) != 2)
        fatal(BW_ERR_FORMAT, "unexpected EOF in VOC header");
    std::uint32_t first = header[20] | std::uint32_t{header[21]} << 8;
    VocReader* v = startpriv<VocReader>(ft);
    v->base = base;
    v->ratecode = -1;
    v->fileend = -1;
    if (base >= 0)
        measurefile(ft, base + first);
    else if (first < sizeof header)
        fatal(BW_ERR_FORMAT, "VOC input from a pipe: its first block at offset %u is not after the header", first);
    else if (skipbytes(ft, first - sizeof header) != first - sizeof header)
        fatal(BW_ERR_FORMAT, "unexpected EOF in VOC header");
    vocnextblock(ft);
    if (ft->readfailure)
        fatal(static_cast<bw_status>(ft->readfailurecode), "%s", ft->readfailure);
    if (v->channels == 0)
        fatal(BW_ERR_FORMAT, "Input .voc file had no sound!");
    VocFormat file = {v->ratecode, v->ratenum, v->rateden, v->channels, v->size, v->style};
    ft->params.rate = hertz(file);
    ft->params.size = v->size;
    ft->params.style = v->style;
    ft->params.channels = v->channels;
    // Samples are little-endian whatever the host.
    ft->swap = !hostislittleendian();
}

// Decoded values as samples: 8-bit unsigned ones in the top 8 bits, 16-bit in the top 16.
void storedecoded(const VocReader* v, const void* values, int from, int count, Sample* out)
{
    if (v->codec == VOC_CT) {
        const auto* w = static_cast<const std::int16_t*>(values);
        for (int i = 0; i < count; ++i)
            out[i] = static_cast<Sample>(static_cast<std::uint32_t>(w[from + i]) << 16);
        return;
    }
    const auto* b = static_cast<const std::uint8_t*>(values);
    for (int i = 0; i < count; ++i)
        out[i] = static_cast<Sample>(static_cast<std::uint32_t>(b[from + i] ^ 0x80) << 24);
}

void decodebytes(VocReader* v, const unsigned char* in, std::size_t n, void* values)
{
    if (v->codec == VOC_CT)
        ctdecode(&v->adpcm.ct, 1, in, n, static_cast<std::int16_t*>(values));
    else
        creativedecode(v->adpcm.sb, in, n, static_cast<std::uint8_t*>(values));
}

// ADPCM of the current block: the reference byte as the first sample, then whole bytes
// decoded in blocks; a byte whose samples do not all fit is decoded again on the next call,
// from the state before it, and hands out the rest.
int vocreadadpcm(SoundFile* ft, Sample* buf, int n)
{
    VocReader* v = privof<VocReader>(ft);
    const int per = v->codec == VOC_CT ? 2 : creativesamplesperbyte(v->codec);
    int done = 0;
    if (v->reference && v->remaining > 0) {
        int b = getbyte(ft);
        if (b == EOF) {
            cutshort(ft);
            v->remaining = 0;
            return 0;
        }
        v->adpcm.sb.value = static_cast<std::uint8_t>(b);
        v->adpcm.sb.scale = 0;
        v->reference = 0;
        --v->remaining;
        buf[done++] = static_cast<Sample>(static_cast<std::uint32_t>(b ^ 0x80) << 24);
    }
    constexpr int CHUNKBYTES = 1024;
    while (done < n && v->remaining > 0) {
        unsigned char in[CHUNKBYTES];
        alignas(std::int16_t) unsigned char values[CHUNKBYTES * 4];
        int room = (n - done) / per;
        if (room == 0 || v->delivered != 0) {
            // One byte, decoded from a copy of the state, of which some samples fit.
            int b = getbyte(ft);
            if (b == EOF) {
                cutshort(ft);
                v->remaining = 0;
                break;
            }
            in[0] = static_cast<unsigned char>(b);
            VocReader before = *v;
            decodebytes(v, in, 1, values);
            int take = per - v->delivered < n - done ? per - v->delivered : n - done;
            storedecoded(v, values, v->delivered, take, buf + done);
            done += take;
            if (v->delivered + take < per) {
                int delivered = v->delivered + take;
                v->adpcm = before.adpcm;
                v->delivered = static_cast<std::uint8_t>(delivered & 3);
                ft->fp->ungetc(b);
                break;
            }
            v->delivered = 0;
            --v->remaining;
            continue;
        }
        std::uint64_t want = static_cast<std::uint64_t>(room < CHUNKBYTES ? room : CHUNKBYTES);
        if (want > v->remaining)
            want = v->remaining;
        std::size_t got = ft->fp->read(in, want);
        decodebytes(v, in, got, values);
        storedecoded(v, values, 0, static_cast<int>(got) * per, buf + done);
        done += static_cast<int>(got) * per;
        v->remaining -= got;
        if (got < want) {
            cutshort(ft);
            v->remaining = 0;
        }
    }
    return done;
}

// An empty block does not end the data: parsing goes on to the terminator or the end. A
// block cut short by the end of the file gives every whole sample it holds.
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
        std::memset(buf, 0, static_cast<std::size_t>(count) * sizeof *buf);
        v->remaining -= static_cast<std::uint64_t>(count);
        return count;
    }
    if (v->codec != VOC_PCM)
        return vocreadadpcm(ft, buf, n);
    int got = rawread(ft, buf, count);
    v->remaining -= static_cast<std::uint64_t>(got);
    if (got < count) {
        if (ft->readerror == 0)
            failread(ft, "VOC input: short file");
        v->remaining = 0;
    }
    return got;
}

void vocendread(SoundFile*) {}

// An output that cannot seek gets its samples through a temporary file and its blocks, with
// their lengths, only at the end, in the layout a file gets.
constexpr const char* SPOOLED = "Creative Voice data";

struct VocWriter {
    Stream* spool;  // the samples of an output that cannot seek
    std::uint64_t spooled;
    std::int64_t blockpos;
    std::uint32_t written;
    std::int32_t ratecode;
    std::int32_t blocktype;  // of the open block
};

// Opens a sound block (type 1, with rate and pack codes) or, once the first block is full,
// a continuation block (type 2); the length is filled in when the block is finished.
void vocopenblock(SoundFile* ft, int type)
{
    VocWriter* v = privof<VocWriter>(ft);
    v->blockpos = outputoffset(ft);
    v->blocktype = type;
    v->written = 0;
    unsigned char head[6] = {static_cast<unsigned char>(type), 0, 0, 0, static_cast<unsigned char>(v->ratecode), 0};
    writebytes(ft, head, type == VOC_SOUND ? 6 : 4);
}

// The sound block is opened at once, so that a run without samples gives a file that reads
// back as empty.
void vocbeginwrite(SoundFile* ft)
{
    if (ft->params.rate < VOC_MINRATE)
        fatal(BW_ERR_PARAMS, "VOC output rate must be at least %d Hz, not %d", VOC_MINRATE, ft->params.rate);
    if (ft->params.rate > VOC_MAXRATE)
        fatal(BW_ERR_PARAMS, "VOC output rate must lie in %d..%d Hz, not %d", VOC_MINRATE, VOC_MAXRATE,
              ft->params.rate);
    VocWriter* v = startpriv<VocWriter>(ft);
    writebytes(ft, VOC_MAGIC, 20);
    write16le(ft, 26);
    write16le(ft, 0x010A);
    write16le(ft, 0x1129);
    ft->params.size = SIZE_BYTES;
    ft->params.style = STYLE_UNSIGNED;
    ft->params.channels = 1;
    v->ratecode = truncto32(256 - RATECLOCK / ft->params.rate) & 0xFF;
    // What a reader makes of the code; the report says so.
    int stored = static_cast<int>(1000000 / (256 - v->ratecode));
    ft->storedrate = stored != ft->params.rate ? stored : 0;
    if (!ft->seekable)
        v->spool = ownedtemporary(ft, SPOOLED);
    else
        vocopenblock(ft, VOC_SOUND);
}

std::uint32_t blocklength(const VocWriter* v)
{
    return v->blocktype == VOC_SOUND ? v->written + 2 : v->written;
}

void patchlength(SoundFile* ft)
{
    VocWriter* v = privof<VocWriter>(ft);
    seekoutput(ft, v->blockpos < 0 ? -1 : v->blockpos + 1, "can't rewind output file to rewrite VOC block length");
    std::uint32_t len = blocklength(v);
    unsigned char bytes[3] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                              static_cast<unsigned char>(len >> 16)};
    writebytes(ft, bytes, 3);
}

void vocwrite(SoundFile* ft, const Sample* buf, int n)
{
    VocWriter* v = privof<VocWriter>(ft);
    unsigned char bytes[CHUNK];
    while (n > 0 && v->spool) {
        int chunk = n < CHUNK ? n : CHUNK;
        for (int i = 0; i < chunk; ++i)
            bytes[i] = static_cast<unsigned char>((buf[i] >> 24) ^ 0x80);
        writetemporary(ft->cx, v->spool, bytes, static_cast<std::size_t>(chunk), SPOOLED);
        v->spooled += static_cast<std::uint64_t>(chunk);
        buf += chunk;
        n -= chunk;
    }
    while (n > 0) {
        if (blocklength(v) == MAXLENGTH) {
            patchlength(ft);
            returntoend(ft, "can't rewind output file to rewrite VOC block length");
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

// The terminator, then the length of the open block.
void vocfinishblock(SoundFile* ft)
{
    unsigned char terminator = VOC_END;
    writebytes(ft, &terminator, 1);
    patchlength(ft);
}

// The spooled samples in blocks as vocwrite makes them: the sound block, then
// continuation blocks, each as long as the 24-bit length allows.
void vocwritespooled(SoundFile* ft)
{
    VocWriter* v = privof<VocWriter>(ft);
    rewindtemporary(ft->cx, v->spool, SPOOLED);
    std::uint64_t left = v->spooled;
    int type = VOC_SOUND;
    unsigned char bytes[1 << 16];
    do {
        std::uint32_t head = type == VOC_SOUND ? 2 : 0;
        std::uint32_t body = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, MAXLENGTH - head));
        std::uint32_t len = body + head;
        unsigned char block[6] = {static_cast<unsigned char>(type),        static_cast<unsigned char>(len),
                                  static_cast<unsigned char>(len >> 8),    static_cast<unsigned char>(len >> 16),
                                  static_cast<unsigned char>(v->ratecode), 0};
        writebytes(ft, block, 4 + head);
        for (std::uint32_t done = 0; done < body;) {
            std::size_t want = std::min<std::size_t>(body - done, sizeof bytes);
            if (v->spool->read(bytes, want) != want)
                fatal(BW_ERR_IO, "Can't read temporary file for %s in '%s'", SPOOLED, ft->cx->tmpdir.c_str());
            writebytes(ft, bytes, want);
            done += static_cast<std::uint32_t>(want);
        }
        left -= body;
        type = VOC_CONTINUE;
    } while (left > 0);
    unsigned char terminator = VOC_END;
    writebytes(ft, &terminator, 1);
    ownedclose(ft->cx, v->spool);
    v->spool = nullptr;
}

void vocendwrite(SoundFile* ft)
{
    if (privof<VocWriter>(ft)->spool)
        vocwritespooled(ft);
    else
        vocfinishblock(ft);
}

// A failed run's partial: the open block's last sample gives its byte to the terminator, so
// that the file keeps its size on a full disk, and the block's length is set. An open
// continuation block of less than two samples goes, its type byte the terminator.
std::uint64_t vocsettle(SoundFile* ft, std::uint64_t end)
{
    VocWriter* v = privof<VocWriter>(ft);
    const char* message = "can't rewind output file to rewrite VOC block length";
    auto block = static_cast<std::uint64_t>(v->blockpos);
    std::uint64_t head = block + (v->blocktype == VOC_SOUND ? 6 : 4);
    std::uint64_t samples = end > head ? end - head : 0;
    if (samples < 2) {
        if (v->blocktype == VOC_SOUND)
            return 0;
        seekoutput(ft, v->blockpos, message);
        unsigned char terminator = VOC_END;
        writebytes(ft, &terminator, 1);
        return block + 1;
    }
    v->written = static_cast<std::uint32_t>(samples - 1);
    seekoutput(ft, static_cast<std::int64_t>(head + v->written), message);
    vocfinishblock(ft);
    return head + samples;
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
    .settle = vocsettle,
};
