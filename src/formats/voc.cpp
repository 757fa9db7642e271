// Creative Voice ("voc"): 8-bit unsigned mono in a chain of typed blocks.
//
// Header: "Creative Voice File" 0x1A, then (little-endian) the offset of the first block,
// the version 0x010A and its check word 0x1129. Each block: a type byte, then (except for
// the terminator, type 0) a 24-bit length of the body.
//   1 sound: rate code, pack code, samples   2 continuation: samples
//   3 silence: 16-bit count, rate code       4 marker, 5 text, 6/7 repeat: skipped
// The rate code c stands for 1000000 / (256 - c) Hz.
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

// The rate code c stands for RATECLOCK / (256 - c) Hz.
constexpr double RATECLOCK = 1000000.0;
// Samples converted per block read or write.
constexpr int CHUNK = 4096;

struct VocState {
    std::uint32_t remaining;
    std::int32_t ratecode;
    std::int32_t silence;
    std::uint32_t written;
    std::int64_t blockpos;
    std::int32_t blocktype;  // of the open block; VOC_END while none is open
};

int getbyte(SoundFile* ft)
{
    return std::getc(ft->fp);
}

// The end of the data: end of file, or a read error, which must not be retried without end.
bool ended(SoundFile* ft)
{
    return std::feof(ft->fp) || std::ferror(ft->fp);
}

// Parses the next block; false at the terminator or the end of the file.
bool vocnextblock(SoundFile* ft)
{
    VocState* v = privof<VocState>(ft);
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
        case VOC_SOUND: {
            int code = getbyte(ft) & 0xFF;
            if (code == 0)
                fatal("File %s: Sample rate is zero?", ft->filename);
            if (v->ratecode != -1 && v->ratecode != code)
                fatal("File %s: sample rate codes differ: %d != %d", ft->filename, v->ratecode, code);
            v->ratecode = code;
            if ((getbyte(ft) & 0xFF) != 0)
                fatal("File %s: only interpret 8-bit data!", ft->filename);
            v->remaining = len - 2;
            return true;
        }
        case VOC_CONTINUE:
            v->remaining = len;
            return true;
        case VOC_SILENCE: {
            std::int32_t count = read16le(ft);
            int code = getbyte(ft) & 0xFF;
            if (code == 0)
                fatal("File %s: Silence sample rate is zero", ft->filename);
            if (v->ratecode != -1 && code != v->ratecode)
                count = (count * (256 - code) / (256 - v->ratecode)) & 0xFFFF;
            else
                v->ratecode = code;
            v->remaining = static_cast<std::uint32_t>(count);
            v->silence = 1;
            return true;
        }
        case VOC_MARKER:
        case VOC_TEXT:
            skipbytes(ft, len);
            break;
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
    VocState* v = startpriv<VocState>(ft);
    v->remaining = 0;
    v->ratecode = -1;
    vocnextblock(ft);
    if (v->ratecode == -1)
        fatal("Input .voc file had no sound!");
    ft->params.rate = truncto32(RATECLOCK / (256 - v->ratecode));
    ft->params.size = SIZE_BYTES;
    ft->params.style = STYLE_UNSIGNED;
    ft->params.channels = 1;
}

// An empty block does not end the data: parsing goes on to the terminator or the end.
int vocread(SoundFile* ft, Sample* buf, int n)
{
    VocState* v = privof<VocState>(ft);
    while (v->remaining == 0) {
        if (!vocnextblock(ft))
            return 0;
    }
    int count = v->remaining < static_cast<std::uint32_t>(n) ? static_cast<int>(v->remaining) : n;
    if (count <= 0)
        return 0;
    if (v->silence) {
        for (int i = 0; i < count; ++i)
            buf[i] = 0;
    } else {
        unsigned char bytes[CHUNK];
        for (int done = 0; done < count;) {
            int chunk = count - done < CHUNK ? count - done : CHUNK;
            if (std::fread(bytes, 1, static_cast<std::size_t>(chunk), ft->fp) != static_cast<std::size_t>(chunk))
                fatal("VOC input: short file");
            for (int i = 0; i < chunk; ++i)
                buf[done + i] = static_cast<Sample>(static_cast<std::uint32_t>(bytes[i] ^ 0x80) << 24);
            done += chunk;
        }
    }
    v->remaining -= static_cast<std::uint32_t>(count);
    return count;
}

void vocendread(SoundFile*) {}

void vocbeginwrite(SoundFile* ft)
{
    if (!ft->seekable)
        fatal("Output .voc file must be a file, not a pipe");
    startpriv<VocState>(ft)->written = 0;
    writebytes(ft, VOC_MAGIC, 20);
    write16le(ft, 26);
    write16le(ft, 0x010A);
    write16le(ft, 0x1129);
    ft->params.size = SIZE_BYTES;
    ft->params.style = STYLE_UNSIGNED;
    ft->params.channels = 1;
}

// Opens a sound block (with rate and pack codes) or, once the first block is full, a
// continuation block; the length is filled in when the block is finished.
void vocopenblock(SoundFile* ft, int type)
{
    VocState* v = privof<VocState>(ft);
    v->blockpos = std::ftell(ft->fp);
    v->blocktype = type;
    v->written = 0;
    unsigned char head[6] = {static_cast<unsigned char>(type), 0, 0, 0, static_cast<unsigned char>(v->ratecode), 0};
    writebytes(ft, head, type == VOC_SOUND ? 6 : 4);
}

std::uint32_t blocklength(const VocState* v)
{
    return v->blocktype == VOC_SOUND ? v->written + 2 : v->written;
}

void patchlength(SoundFile* ft)
{
    VocState* v = privof<VocState>(ft);
    seekoutput(ft, v->blockpos < 0 ? -1 : static_cast<long>(v->blockpos + 1),
               "can't rewind output file to rewrite VOC block length");
    std::uint32_t len = blocklength(v);
    unsigned char bytes[3] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                              static_cast<unsigned char>(len >> 16)};
    writebytes(ft, bytes, 3);
}

void vocwrite(SoundFile* ft, const Sample* buf, int n)
{
    VocState* v = privof<VocState>(ft);
    v->ratecode = truncto32(256 - RATECLOCK / ft->params.rate) & 0xFF;
    if (v->blocktype == VOC_END) {
        v->silence = 0;
        vocopenblock(ft, VOC_SOUND);
    }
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
    VocState* v = privof<VocState>(ft);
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
