// The ADPCM codec table and the block streams every reader and writer of them shares.
#include "encoding/adpcm.h"

#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "core/diagnostics.h"
#include "core/owned.h"
#include "encoding/byteorder.h"

namespace {

// A style names the first codec of it: IMA ADPCM is written in WAV blocks.
const AdpcmCodec* const ADPCM_CODECS[] = {&msadpcmcodec, &imaadpcmcodec, &ima4codec};

}  // namespace

const AdpcmCodec* findadpcm(int style)
{
    for (const AdpcmCodec* c : ADPCM_CODECS) {
        if (c->style == style)
            return c;
    }
    return nullptr;
}

std::uint32_t adpcmblocksize(std::int32_t rate, int channels, std::uint32_t unit)
{
    std::uint32_t per = rate < 12000 ? 256 : rate < 23000 ? 512 : 1024;
    auto ch = static_cast<std::uint32_t>(channels);
    if (per * ch > 0xFFFF)
        per = 0xFFFF / ch / unit * unit;
    return per * ch;
}

struct AdpcmStream {
    const AdpcmCodec* codec;
    AdpcmLayout layout;
    std::uint64_t remaining;  // reading: bytes of blocks left
    std::uint64_t total;      // reading: frames still to hand out; writing: frames coded
    std::uint64_t bytes;      // writing: bytes of blocks written
    std::int64_t offset;      // reading: where the next block starts, -1 where unknown
    std::uint32_t have;       // values in `values`
    std::uint32_t used;       // reading: of them handed out
    unsigned char* block;
    std::int16_t* values;
};

namespace {

AdpcmStream* makestream(SoundFile* ft, const AdpcmCodec& codec, const AdpcmLayout& l)
{
    std::size_t values = std::size_t{l.frames} * static_cast<std::size_t>(l.channels);
    std::size_t coefs = std::size_t{l.ncoefs} * 2;
    std::size_t size = sizeof(AdpcmStream) + (values + coefs) * sizeof(std::int16_t) + l.blockbytes;
    auto* raw = static_cast<unsigned char*>(ownedalloc(ft, size));
    if (!raw)
        fatal(BW_ERR_MEMORY, "Out of memory");
    auto* s = new (raw) AdpcmStream{};
    s->codec = &codec;
    s->layout = l;
    s->values = reinterpret_cast<std::int16_t*>(raw + sizeof(AdpcmStream));
    auto* kept = s->values + values;
    if (coefs)
        std::memcpy(kept, l.coefs, coefs * sizeof(std::int16_t));
    s->layout.coefs = kept;
    s->block = reinterpret_cast<unsigned char*>(kept + coefs);
    return s;
}

// Reads and decodes the next block; false at the end of the data.
bool nextblock(SoundFile* ft, AdpcmStream* s)
{
    const AdpcmLayout& l = s->layout;
    std::uint32_t want = s->remaining < l.blockbytes ? static_cast<std::uint32_t>(s->remaining) : l.blockbytes;
    if (want == 0 || s->total == 0)
        return false;
    auto got = static_cast<std::uint32_t>(ft->fp->read(s->block, want));
    if (got < want) {
        readfailed(ft, ft->fp);
        s->remaining = 0;
    } else {
        s->remaining -= want;
    }
    if (got == 0)
        return false;
    long long at = s->offset;
    if (s->offset >= 0)
        s->offset += got;
    std::uint32_t frames = s->codec->framesin(got, l.channels);
    if (frames == 0) {
        failread(ft, "File %s: %s block at offset %lld is cut short: %u bytes hold no whole header", ft->filename,
                 s->codec->name, at, got);
        return false;
    }
    if (frames > l.frames)
        frames = l.frames;
    if (frames > s->total)
        frames = static_cast<std::uint32_t>(s->total);
    if (const char* why = s->codec->decode(l, s->block, frames, s->values)) {
        // The fault ends the data: the blocks after it are not read.
        s->remaining = 0;
        failread(ft, "File %s: %s block at offset %lld has %s", ft->filename, s->codec->name, at, why);
        return false;
    }
    s->total -= frames;
    s->have = frames * static_cast<std::uint32_t>(l.channels);
    s->used = 0;
    return true;
}

}  // namespace

AdpcmStream* adpcmreading(SoundFile* ft, const AdpcmCodec& codec, const AdpcmLayout& l, std::uint64_t databytes,
                          std::uint64_t total)
{
    AdpcmStream* s = makestream(ft, codec, l);
    s->remaining = databytes;
    s->total = total;
    std::int64_t at = ft->fp->tell();
    s->offset = at;
    return s;
}

int adpcmread(SoundFile* ft, AdpcmStream* s, Sample* buf, int n)
{
    int done = 0;
    while (done < n) {
        if (s->used == s->have && !nextblock(ft, s))
            break;
        std::uint32_t take = s->have - s->used;
        if (take > static_cast<std::uint32_t>(n - done))
            take = static_cast<std::uint32_t>(n - done);
        const std::int16_t* v = s->values + s->used;
        for (std::uint32_t i = 0; i < take; ++i)
            buf[done + static_cast<int>(i)] = static_cast<Sample>(static_cast<std::uint32_t>(v[i]) << 16);
        s->used += take;
        done += static_cast<int>(take);
    }
    return done;
}

AdpcmStream* adpcmwriting(SoundFile* ft, const AdpcmCodec& codec, const AdpcmLayout& l)
{
    return makestream(ft, codec, l);
}

namespace {

void codeblock(SoundFile* ft, AdpcmStream* s, std::uint32_t bytes)
{
    const AdpcmLayout& l = s->layout;
    std::uint32_t frames = s->have / static_cast<std::uint32_t>(l.channels);
    s->codec->encode(l, s->values, frames, s->block, bytes);
    if (ft->fp->write(s->block, bytes) != bytes)
        fataldiskspace();
    s->bytes += bytes;
    s->total += frames;
    s->have = 0;
}

}  // namespace

void adpcmwrite(SoundFile* ft, AdpcmStream* s, const Sample* buf, int n)
{
    const std::uint32_t full = s->layout.frames * static_cast<std::uint32_t>(s->layout.channels);
    for (int i = 0; i < n;) {
        std::uint32_t take = full - s->have;
        if (take > static_cast<std::uint32_t>(n - i))
            take = static_cast<std::uint32_t>(n - i);
        std::int16_t* v = s->values + s->have;
        // The top 16 bits, as the 16-bit writers keep them.
        for (std::uint32_t k = 0; k < take; ++k)
            v[k] = static_cast<std::int16_t>(buf[i + static_cast<int>(k)] >> 16);
        s->have += take;
        i += static_cast<int>(take);
        if (s->have == full)
            codeblock(ft, s, s->layout.blockbytes);
    }
}

std::uint64_t adpcmfinish(SoundFile* ft, AdpcmStream* s)
{
    // A part of a frame left at the end is dropped.
    std::uint32_t frames = s->have / static_cast<std::uint32_t>(s->layout.channels);
    s->have = frames * static_cast<std::uint32_t>(s->layout.channels);
    // Filled up, since libsndfile drops a short last block; the "fact" count says where the
    // frames end.
    if (frames > 0)
        codeblock(ft, s, s->layout.blockbytes);
    return s->total;
}

std::uint64_t adpcmbyteswritten(const AdpcmStream* s)
{
    return s->bytes;
}

std::uint64_t adpcmframeswritten(const AdpcmStream* s)
{
    return s->total;
}

std::uint64_t adpcmsettle(AdpcmStream* s, std::uint64_t bytes)
{
    std::uint64_t blocks = bytes / s->layout.blockbytes;
    if (blocks * s->layout.blockbytes < s->bytes) {
        s->bytes = blocks * s->layout.blockbytes;
        s->total = blocks * s->layout.frames;
    }
    s->have = 0;
    return s->bytes;
}
