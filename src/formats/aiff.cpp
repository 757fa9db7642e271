// AIFF ("aiff", "aif") and AIFF-C: a FORM of type AIFF or AIFC holding chunks, each a tag, a
// 32-bit length, the body and a pad byte after an odd body. All numbers big-endian; the rate
// is an 80-bit IEEE extended number.
//
// COMM body:  0 channels  2 frames  6 bits  8 rate (10 bytes); AIFF-C adds 18 the compression
//             type and 22 its name. SSND body:  0 offset  4 block size (0)  8 samples.
// COMM must come before SSND; every other chunk is passed over, and NAME, AUTH, ANNO and
// "(c) " are shown with -V. The reader stops in SSND: the sound data is the SSND size less
// its 8 bytes of offset and block size, less the offset; a size too small for that (such as
// 0) leaves the data running to the end of the file, and so does a size past it or the
// provisional header of our own writer, which stays where the output cannot be rewound or
// the data outgrows the 32-bit sizes.
//
// The writer writes AIFF with COMM right after the form type and SSND right after COMM:
//  0 "FORM"  4 form size  8 "AIFF"  12 "COMM"  16 18  20 channels  22 frames  26 bits
// 28 rate (10 bytes)  38 "SSND"  42 size  46 offset  50 block size (0)  54 samples.
// Floating point is AIFF-C: 8 "AIFC"  12 "FVER" 4 0xA2805140  24 "COMM" 40  ... 48 "fl32" or
// "fl64"  52 its name as a Pascal string of 18 bytes  70 "SSND" ... 86 samples.
#include "formats/aiff.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "core/table.h"
#include "encoding/adpcm.h"
#include "encoding/byteorder.h"
#include "encoding/chunk.h"
#include "encoding/raw.h"
#include "formats/datalimit.h"
#include "formats/formats.h"
#include "formats/magic.h"

namespace {

// Bits per sample, read and written: two's complement, big-endian.
constexpr EncodingRow AIFF_SIZES[] = {
    {8, SIZE_BYTES, STYLE_SIGNED},
    {16, SIZE_SHORTS, STYLE_SIGNED},
    {24, SIZE_24BIT, STYLE_SIGNED},
    {32, SIZE_LONGS, STYLE_SIGNED},
};

struct AiffReader {
    std::uint64_t remaining;
    AdpcmStream* adpcm;  // of ima4 data, else null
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
    if (ft->fp->read(bytes, 10) != 10)
        fatal(BW_ERR_FORMAT, "EOF while reading IEEE extended number");
    return decodeextended(bytes);
}

void writeextended(SoundFile* ft, double x)
{
    unsigned char bytes[10];
    encodeextended(x, bytes);
    writebytes(ft, bytes, 10);
}

// AIFF-C compression types read: linear data of the COMM width in either byte order, the
// 8-bit G.711 codes and big-endian IEEE floats whatever width COMM states. The first float
// row of each size is the one written, with its name. QuickTime's IMA ADPCM comes in packets
// of 64 frames (COMM counts the packets); it is read only.
struct AifcType {
    char type[5];
    int style;
    bool little;  // linear data stored little-endian
    int size;     // the size whatever COMM states, or 0 for its width
    const char* name;
    const AdpcmCodec* adpcm = nullptr;
};

constexpr AifcType AIFC_TYPES[] = {
    {"NONE", STYLE_SIGNED, false, 0, ""},
    {"twos", STYLE_SIGNED, false, 0, ""},
    {"sowt", STYLE_SIGNED, true, 0, ""},
    {"raw ", STYLE_UNSIGNED, false, 0, ""},
    {"ulaw", STYLE_ULAW, false, SIZE_BYTES, ""},
    {"ULAW", STYLE_ULAW, false, SIZE_BYTES, ""},
    {"alaw", STYLE_ALAW, false, SIZE_BYTES, ""},
    {"ALAW", STYLE_ALAW, false, SIZE_BYTES, ""},
    {"fl32", STYLE_SIGNED, false, SIZE_FLOATS, "IEEE 32-bit float"},
    {"FL32", STYLE_SIGNED, false, SIZE_FLOATS, ""},
    {"fl64", STYLE_SIGNED, false, SIZE_DOUBLES, "IEEE 64-bit float"},
    {"FL64", STYLE_SIGNED, false, SIZE_DOUBLES, ""},
    {"ima4", STYLE_IMA_ADPCM, false, SIZE_SHORTS, "", &ima4codec},
};

constexpr AifcType AIFF_LINEAR = {"", STYLE_SIGNED, false, 0, ""};

// The size of linear data of a number of bits: fewer than a container's (12, 20) are stored
// in the top bits of the next width, the bits below them zero, and read as that width.
int aiffsize(std::uint32_t bits)
{
    const EncodingRow* form = bits >= 1 && bits <= 32 ? rowbycode(AIFF_SIZES, (bits + 7) / 8 * 8) : nullptr;
    if (!form)
        fatal(BW_ERR_FORMAT, "unsupported sample size in AIFF header");
    return form->size;
}

struct AiffComm {
    std::uint16_t channels;
    std::uint32_t frames;
    std::uint16_t bits;
    double rate;
    const AifcType* type;
};

// The COMM body: 18 bytes in AIFF; in AIFF-C the compression type follows, then its name,
// which is passed over.
AiffComm aiffreadcomm(SoundFile* ft, const ChunkHeader& h, bool aifc)
{
    if (aifc ? h.size < 22 : h.size != 18)
        fatal(BW_ERR_FORMAT, "AIFF COMM chunk has bad size");
    AiffComm c{};
    c.channels = read16be(ft);
    c.frames = read32be(ft);
    c.bits = read16be(ft);
    c.rate = readextended(ft);
    c.type = &AIFF_LINEAR;
    if (aifc) {
        char type[4] = {};
        std::size_t got = ft->fp->read(type, 4);
        const AifcType* t = nullptr;
        for (const AifcType& row : AIFC_TYPES) {
            if (got == 4 && std::memcmp(row.type, type, 4) == 0)
                t = &row;
        }
        if (!t && got == 4 && (std::memcmp(type, "MAC3", 4) == 0 || std::memcmp(type, "MAC6", 4) == 0))
            fatal(BW_ERR_FORMAT,
                  "AIFF-C compression '%.4s' (MACE %c:1) is not supported; 'ffmpeg -i %s -c:a pcm_s16be out.aiff' "
                  "decodes it",
                  type, type[3], ft->filename);
        if (!t)
            fatal(BW_ERR_FORMAT, "AIFF-C compression '%.4s' is not supported", type);
        notify(ft->cx, "AIFF-C compression '%.4s'", type);
        c.type = t;
        skipbytes(ft, h.size - 22);
        skippad(ft, h);
    }
    return c;
}

// The header texts shown with -V.
const char* aifftextlabel(const ChunkHeader& h)
{
    static constexpr struct {
        char tag[5];
        const char* label;
    } TEXTS[] = {{"NAME", "Name"}, {"AUTH", "Author"}, {"(c) ", "Copyright"}, {"ANNO", "Annotation"}};
    for (const auto& t : TEXTS) {
        if (chunkis(h, t.tag))
            return t.label;
    }
    return nullptr;
}

void aiffbeginread(SoundFile* ft)
{
    const FormHeader form = readformheader(ft);
    if (!form.groupis("FORM"))
        fatalnotmine(ft, form.head, form.got, "AIFF header does not begin with magic word 'FORM'");
    bool aifc = form.typeis("AIFC");
    if (!aifc && !form.typeis("AIFF"))
        fatalnotmine(ft, form.head, form.got, "AIFF 'FORM' chunk does not specify 'AIFF' as type");
    AiffComm comm{};
    bool havecomm = false;
    ChunkHeader h{};
    // An SSND before COMM is passed over, and the walk comes back to it once COMM is read.
    ChunkHeader ssnd{};
    std::int64_t ssndbody = -1;
    for (;;) {
        // The walk ends with the file: what is missing then is missing.
        if (!readchunkheader(ft, ChunkOrder::BIG, &h))
            break;
        if (chunkis(h, "SSND") && havecomm)
            break;
        if (chunkis(h, "SSND") && ssndbody < 0) {
            if (!ft->seekable)
                fatal(BW_ERR_IO,
                      "AIFF 'SSND' chunk comes before 'COMM': reading it needs a file that can seek, not a pipe");
            ssnd = h;
            ssndbody = ft->fp->tell();
            std::uint64_t past = std::uint64_t{h.size} + (h.size & 1);
            if (ssndbody < 0 || ft->fp->seek(ssndbody + static_cast<std::int64_t>(past), SEEK_SET) != 0)
                break;
            continue;
        }
        if (chunkis(h, "COMM") && !havecomm) {
            comm = aiffreadcomm(ft, h, aifc);
            havecomm = true;
            if (ssndbody >= 0) {
                if (ft->fp->seek(ssndbody, SEEK_SET) != 0)
                    fatal(BW_ERR_IO, "Can't seek back to the AIFF 'SSND' chunk");
                h = ssnd;
                break;
            }
        } else if (const char* label = aifftextlabel(h)) {
            std::string text;
            if (!readtext(ft, h.size, &text))
                break;
            skippad(ft, h);
            notify(ft->cx, "%s: %s", label, text.c_str());
        } else if (!skipchunk(ft, h)) {
            break;
        }
    }
    if (!havecomm || !chunkis(h, "SSND"))
        fatal(BW_ERR_FORMAT,
              havecomm ? "AIFF header doesn't have 'SSND' chunk" : "AIFF header doesn't have 'COMM' chunk");
    std::uint32_t stated = h.size;
    std::uint32_t offset = read32be(ft);
    if (read32be(ft) != 0)
        fatal(BW_ERR_FORMAT, "AIFF header specifies nonzero blocksize?!?!");
    if (skipbytes(ft, offset) != offset)
        fatal(BW_ERR_FORMAT, "EOF in AIFF file while skipping header");
    ft->params.channels = comm.channels;
    ft->params.rate = truncto32(comm.rate);
    ft->params.style = comm.type->style;
    ft->params.size = comm.type->size != 0 ? comm.type->size : aiffsize(comm.bits);
    if (comm.type->adpcm) {
        if (comm.channels < 1)
            fatal(BW_ERR_FORMAT, "%s with %d channels", comm.type->adpcm->name, comm.channels);
        // The data ends where SSND does, or the file.
        std::uint64_t head8 = 8 + std::uint64_t{offset};
        std::uint64_t bytes = stated < head8 ? UNKNOWN_LENGTH : stated - head8;
        AdpcmLayout l{comm.channels, 34u * comm.channels, 64, 0, nullptr};
        startpriv<AiffReader>(ft)->adpcm = adpcmreading(ft, *comm.type->adpcm, l, bytes, UNKNOWN_LENGTH);
        return;
    }
    std::uint64_t head8 = 8 + std::uint64_t{offset};
    std::uint32_t provisional = provisionalframes(comm.channels, ft->params.size);
    bool unknown = stated < head8 || (offset == 0 && comm.frames == provisional &&
                                      stated == ssndsize(comm.channels, provisional, ft->params.size));
    if (!unknown)
        ft->statedsamples = std::int64_t{comm.frames} * comm.channels;
    startpriv<AiffReader>(ft)->remaining =
        unknown ? UNKNOWN_LENGTH : (stated - head8) / static_cast<std::uint64_t>(bytespersample(ft->params.size));
    // The samples' byte order against the host's: -x reverses it where the host's order is the file's.
    if (hostislittleendian() != comm.type->little)
        ft->swap = 1;
}

int aiffread(SoundFile* ft, Sample* buf, int n)
{
    AiffReader* r = privof<AiffReader>(ft);
    if (r->adpcm)
        return adpcmread(ft, r->adpcm, buf, n);
    return rawreadwithin(ft, buf, n, &r->remaining);
}

int aiffreadunits(SoundFile* ft, void* units, int n)
{
    return rawreadunitswithin(ft, units, n, &privof<AiffReader>(ft)->remaining);
}

// Floating point is AIFF-C: FVER, then COMM with the compression type and its name.
const AifcType* aifffloat(int size)
{
    return findrow(AIFC_TYPES, [size](const AifcType& t) { return t.size == size && *t.name; });
}

// The FORM's bytes besides the sample data.
std::uint32_t formoverhead(int size)
{
    const AifcType* t = aifffloat(size);
    return t ? 4 + 12 + 8 + 22 + 1 + static_cast<std::uint32_t>(std::strlen(t->name) | 1) + 16 : 46;
}

void aiffheader(SoundFile* ft, std::uint32_t frames)
{
    const AudioParams& p = ft->params;
    const AifcType* type = aifffloat(p.size);
    const EncodingRow* form =
        findrow(AIFF_SIZES, [&p](const EncodingRow& r) { return r.size == p.size && r.style == p.style; });
    if (!form && !type)
        fatal(BW_ERR_PARAMS, "unsupported output style/size for AIFF header");
    auto size = static_cast<std::uint32_t>(bytespersample(ft->params.size));
    std::uint32_t bits = type ? 8 * size : form->code;
    std::uint32_t channels = static_cast<std::uint32_t>(ft->params.channels);
    writebytes(ft, "FORM", 4);
    write32be(ft, size * frames * channels + formoverhead(p.size));
    if (type) {
        // FVER holds the AIFF-C version of May 1990; the name is a Pascal string padded to even.
        writebytes(ft, "AIFCFVER", 8);
        write32be(ft, 4);
        write32be(ft, 0xA2805140);
        auto namelen = static_cast<std::uint32_t>(std::strlen(type->name));
        writebytes(ft, "COMM", 4);
        write32be(ft, 22 + 1 + (namelen | 1));
    } else {
        writebytes(ft, "AIFFCOMM", 8);
        write32be(ft, 18);
    }
    write16be(ft, channels);
    write32be(ft, frames);
    write16be(ft, bits);
    writeextended(ft, static_cast<double>(ft->params.rate));
    if (type) {
        auto namelen = static_cast<std::uint32_t>(std::strlen(type->name));
        writebytes(ft, type->type, 4);
        unsigned char count = static_cast<unsigned char>(namelen);
        writebytes(ft, &count, 1);
        writebytes(ft, type->name, namelen);
        if ((namelen & 1) == 0)
            writezeros(ft, 1);
    }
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
        fatal(BW_ERR_PARAMS, "AIFF output must have 1 to 65535 channels, not %d", ft->params.channels);
    // G.711 codes expand to 16-bit values exactly.
    if (ft->params.style == STYLE_ULAW && ft->params.size == SIZE_BYTES) {
        notify(ft->cx, "expanding 8-bit u-law to 16 bits");
        ft->params.size = SIZE_SHORTS;
    }
    if (ft->params.style == STYLE_ALAW && ft->params.size == SIZE_BYTES) {
        notify(ft->cx, "expanding 8-bit A-law to 16 bits");
        ft->params.size = SIZE_SHORTS;
    }
    if (floatsize(ft->params.size))
        notify(ft->cx, "writing AIFF-C '%s'", aifffloat(ft->params.size)->type);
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
    std::uint32_t frames = w->toolong || bytes + formoverhead(ft->params.size) > UINT32_MAX
                               ? provisionalframes(channels, ft->params.size)
                               : w->samplecount / channels;
    if (rewindheader(ft, "can't rewind output file to rewrite AIFF header"))
        aiffheader(ft, frames);
}

// A failed run's partial: the frames there, whole.
std::uint64_t aiffsettle(SoundFile* ft, std::uint64_t end)
{
    constexpr std::uint64_t HEADER = 54;
    auto unit = static_cast<std::uint64_t>(bytespersample(ft->params.size));
    auto channels = static_cast<std::uint64_t>(ft->params.channels);
    std::uint64_t samples = (end - HEADER) / (unit * channels) * channels;
    AiffWriter* w = privof<AiffWriter>(ft);
    w->samplecount = static_cast<std::uint32_t>(samples);
    w->toolong = samples > 0xFFFFFFFFu ? 1 : 0;
    aiffendwrite(ft);
    return HEADER + samples * unit;
}

const char* const aiffnames[] = {"aiff", "aif", "aifc", nullptr};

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
    .settle = aiffsettle,
};
