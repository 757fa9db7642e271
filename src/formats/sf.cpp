// IRCAM SoundFile ("sf"): a 1024-byte header in the byte order of the machine that wrote it.
//
//  0 magic 107364  4 rate (32-bit float)  8 channels  12 packing: 2 = 16-bit, 0x40004 = 32-bit,
//    4 = float
// 16 code byte  17..1023 zero.  Header and samples are in host order; -x reverses both on
// reading, only the samples on writing.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "core/table.h"
#include "encoding/byteorder.h"
#include "encoding/raw.h"
#include "formats/formats.h"
#include "formats/magic.h"

namespace {

constexpr std::int32_t SF_MAGIC = 107364;

// Packing modes, read and written, linear ones narrowest first.
constexpr EncodingRow SF_PACKINGS[] = {
    {2, SIZE_SHORTS, STYLE_SIGNED},
    {0x40004, SIZE_LONGS, STYLE_SIGNED},
    {4, SIZE_FLOATS, STYLE_SIGNED},
};
constexpr const EncodingRow& SF_DEFAULT = SF_PACKINGS[0];

// The packing of a size, else the narrowest linear one that holds every sample of it (8-bit
// and G.711 data as 16-bit, 24-bit as 32-bit; 32 bits hold any sample); a size without units
// is written as 16-bit.
const EncodingRow* sfpacking(int size)
{
    if (const EncodingRow* p = findrow(SF_PACKINGS, [size](const EncodingRow& r) { return r.size == size; }))
        return p;
    int bytes = bytespersample(size);
    if (bytes == 0)
        return &SF_DEFAULT;
    bytes = bytes < 2 ? 2 : bytes > 4 ? 4 : bytes;
    for (const EncodingRow& r : SF_PACKINGS) {
        if (r.size != SIZE_FLOATS && bytespersample(r.size) >= bytes)
            return &r;
    }
    return &SF_DEFAULT;
}
constexpr std::size_t SF_HEADER = 1024;
constexpr std::int32_t SF_MAXRATE = 1 << 24;

// The first 20 bytes of the header, exactly as stored.
struct SfHeader {
    std::int32_t magic;
    float rate;
    std::int32_t channels;
    std::int32_t packmode;
    std::uint8_t code;
    std::uint8_t filler[3];
};
static_assert(sizeof(SfHeader) == 20);

template <class T>
void swapword(T* field)
{
    std::uint32_t v;
    std::memcpy(&v, field, 4);
    v = swap32(v);
    std::memcpy(field, &v, 4);
}

void sfbeginread(SoundFile* ft)
{
    SfHeader* h = startpriv<SfHeader>(ft);
    if (ft->fp->read(h, sizeof *h) != sizeof *h)
        fatal(BW_ERR_FORMAT, "unexpected EOF in SF header");
    if (ft->swap) {
        swapword(&h->magic);
        swapword(&h->rate);
        swapword(&h->channels);
        swapword(&h->packmode);
    }
    if (h->magic != SF_MAGIC) {
        if (static_cast<std::uint32_t>(h->magic) == swap32(SF_MAGIC))
            fatal(BW_ERR_FORMAT, "SF %s file: can't read, it is probably byte-swapped", ft->filename);
        // the words as they stand in the file, for the advice
        SfHeader stored = *h;
        if (ft->swap) {
            swapword(&stored.magic);
            swapword(&stored.rate);
            swapword(&stored.channels);
            swapword(&stored.packmode);
        }
        std::string message = std::string("SF ") + ft->filename + " file: can't read, it is not an IRCAM SoundFile";
        fatalnotmine(ft, reinterpret_cast<const unsigned char*>(&stored), sizeof stored, message.c_str());
    }
    ft->params.rate = truncto32(h->rate);
    const EncodingRow* p = rowbycode(SF_PACKINGS, static_cast<std::uint32_t>(h->packmode));
    if (!p)
        fatal(BW_ERR_FORMAT, "Soundfile input: unknown format 0x%x\n", static_cast<unsigned>(h->packmode));
    ft->params.size = p->size;
    ft->params.style = p->style;
    ft->params.channels = h->channels;
    skipbytes(ft, SF_HEADER - sizeof *h);
}

void sfbeginwrite(SoundFile* ft)
{
    // The rate is a float: every whole number up to 2^24 is one.
    if (ft->params.rate > SF_MAXRATE)
        fatal(BW_ERR_PARAMS, "IRCAM output rate must lie in 1..%d Hz, not %d", SF_MAXRATE, ft->params.rate);
    SfHeader* h = startpriv<SfHeader>(ft);
    h->magic = SF_MAGIC;
    h->rate = static_cast<float>(ft->params.rate);
    const EncodingRow* p = sfpacking(ft->params.size);
    h->packmode = static_cast<std::int32_t>(p->code);
    ft->params.size = p->size;
    if (p->size != SIZE_FLOATS)
        ft->params.style = p->style;
    h->channels = ft->params.channels;
    h->code = 0;
    writebytes(ft, h, sizeof *h);
    writezeros(ft, SF_HEADER - sizeof *h);
}

const char* const sfnames[] = {"sf", nullptr};

}  // namespace

extern const FormatHandler sfformat = {
    .names = sfnames,
    .beginread = sfbeginread,
    .read = rawread,
    .endread = nothing,
    .beginwrite = sfbeginwrite,
    .write = rawwrite,
    .endwrite = nothing,
    .readunits = rawreadunits,
    .writeunits = rawwriteunits,
};
