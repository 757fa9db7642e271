// IFF 8SVX ("8svx", "iff"): 8-bit signed samples in a FORM of type 8SVX. Several channels
// are stored one after the other in the BODY chunk: each channel's part is its share of
// the BODY length (the length divided by the channel count), so that a pad byte or a chunk
// after the body is never taken for samples. A length of 0 (what a writer that could not
// rewind leaves, or one whose data its 32-bit fields cannot hold) lets the body run to the
// end of the file.
//
// Reading takes every part through the one input stream: by offsets where it can seek,
// else by keeping all parts but the last in a temporary file while the last one streams.
// Writing puts channel 0 straight into the output and every other channel into a temporary
// file, appended at the end. An output that cannot seek gets every channel through a
// temporary file and the header, with its lengths, only at the end.
//
// Compression 1 is Fibonacci-delta: each channel's part holds a pad byte, the initial
// value, then two 4-bit codes a byte, high nibble first; each code adds FIBONACCI[code] to
// the running value (8 bits, wrapping) and gives it as the next sample.
//
// Header as written (100 bytes, big-endian): "FORM" L+92 "8SVX" "VHDR" 20 {L, 0, 0,
// rate (16 bits), octaves 1, compression 0, volume 1.0 as 16.16} "ANNO" 32 text
// "CHAN" 4 code "BODY" L. The channel code is a mask of the speakers used; the reader
// counts its bits.
#include <sys/types.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/diagnostics.h"
#include "core/owned.h"
#include "encoding/byteorder.h"
#include "encoding/chunk.h"
#include "formats/datalimit.h"
#include "formats/formats.h"
#include "formats/magic.h"

namespace {

// The four bits of a channel code give at most four channels.
constexpr int MAXCHANNELS = 4;
constexpr std::uint32_t CHANNELCODES[MAXCHANNELS + 1] = {0, 2, 6, 7, 15};

constexpr int COMPRESSION_NONE = 0;
constexpr int COMPRESSION_FIBONACCI = 1;
constexpr signed char FIBONACCI[16] = {-34, -21, -13, -8, -5, -3, -2, -1, 0, 1, 2, 3, 5, 8, 13, 21};

// The header fields that hold the body length: FORM holds it plus the 92 header bytes after
// the FORM length.
constexpr std::uint64_t HEADERAFTERFORM = 92;
constexpr std::uint64_t LARGESTBODY = 0xFFFFFFFFu - HEADERAFTERFORM;

// Bytes each channel moves through its own buffer at a time.
constexpr std::size_t CHANBUF = 1 << 16;

// What the writer keeps in its temporary files: every channel after the first; what the
// reader of a pipe keeps: every part but the last.
constexpr const char* CHANNELDATA = "8SVX channel data";

// One channel's part of the body as it is read.
struct SvxPart {
    Stream* fp;
    std::int64_t next;        // offset of its next byte in fp; -1: fp is read in order
    std::uint64_t bytesleft;  // of the part, not yet fetched
    std::uint32_t pos;        // of the next byte in buf
    std::uint32_t len;        // bytes in buf
    std::int16_t lowcode;     // Fibonacci-delta: the code of the last byte still to apply, -1 none
    std::uint8_t value;       // Fibonacci-delta: the running value
    std::uint8_t started;     // Fibonacci-delta: the pad byte and the initial value are read
    std::uint8_t ended;       // no byte will come
    unsigned char buf[CHANBUF];
};

struct SvxReader {
    Stream* kept;  // the parts of a pipe that wait for the last one
    int channels;
    int compression;
    // A frame fetched for a request smaller than a frame, handed out over the next requests.
    int heldpos;
    int heldlen;
    unsigned char held[MAXCHANNELS];
    SvxPart part[MAXCHANNELS];
};

struct SvxWriter {
    Stream* chanfp[MAXCHANNELS];      // chanfp[0] is the output's own stream, unless spooled
    bool spooled;                     // every channel waits in a temporary file
    std::uint32_t fill[MAXCHANNELS];  // bytes waiting in each channel's buffer
    unsigned char buf[MAXCHANNELS][CHANBUF];
};

struct SvxState {
    std::uint64_t bodylen;
    std::int32_t nextchannel;
    SvxReader* reader;
    SvxWriter* writer;
};

template <class T>
T* heaprecord(SoundFile* ft)
{
    void* p = ownedalloc(ft, sizeof(T));
    if (!p)
        throw std::bad_alloc();
    return static_cast<T*>(p);
}

// The bytes from start to the end of a file, 0 when they cannot be measured.
std::uint64_t restoffile(Stream* fp, std::int64_t start)
{
    if (start < 0 || fp->seek(0, SEEK_END) != 0)
        return 0;
    std::int64_t end = fp->tell();
    if (fp->seek(start, SEEK_SET) != 0)
        return 0;
    return end > start ? static_cast<std::uint64_t>(end - start) : 0;
}

void readtextchunk(SoundFile* ft, const ChunkHeader& h, const char* eofmessage)
{
    std::string text;
    if (!readtext(ft, chunkspan(h), &text))
        fatal(BW_ERR_FORMAT, "%s", eofmessage);
    notify(ft->cx, "%s", text.c_str());
}

struct SvxHeader {
    std::uint32_t rate = 0;
    int channels = 1;
    int compression = COMPRESSION_NONE;
    bool body = false;
    std::uint32_t bodylen = 0;
};

void readvhdr(SoundFile* ft, const ChunkHeader& h, SvxHeader* hd)
{
    if (h.size != 20)
        fatal(BW_ERR_FORMAT, "8SVX: VHDR chunk has bad size");
    // one-shot, repeat and cycle counts, rate, octaves, compression, volume
    unsigned char v[20] = {};
    std::size_t got = ft->fp->read(v, sizeof v);
    if (got < sizeof v)
        readfailed(ft, ft->fp);
    hd->rate = std::uint32_t{v[12]} << 8 | v[13];
    // A compression byte the file does not hold is none that is supported.
    hd->compression = got > 15 ? v[15] : -1;
    if (hd->compression != COMPRESSION_NONE && hd->compression != COMPRESSION_FIBONACCI)
        fatal(BW_ERR_FORMAT, "8SVX: unsupported data compression");
}

SvxHeader readheader(SoundFile* ft)
{
    const FormHeader form = readformheader(ft);
    if (!form.groupis("FORM"))
        fatalnotmine(ft, form.head, form.got, "8SVX: header does not begin with magic word 'FORM'");
    if (!form.typeis("8SVX"))
        fatalnotmine(ft, form.head, form.got, "8SVX: 'FORM' chunk does not specify '8SVX' as type");
    SvxHeader hd;
    ChunkHeader h;
    while (readchunkheader(ft, ChunkOrder::BIG, &h)) {
        if (chunkis(h, "BODY")) {
            hd.body = true;
            hd.bodylen = h.size;
            break;
        }
        if (chunkis(h, "VHDR")) {
            readvhdr(ft, h, &hd);
        } else if (chunkis(h, "ANNO")) {
            readtextchunk(ft, h, "8SVX: Unexpected EOF in ANNO header");
        } else if (chunkis(h, "NAME")) {
            readtextchunk(ft, h, "8SVX: Unexpected EOF in NAME header");
        } else if (chunkis(h, "CHAN")) {
            if (h.size != 4)
                fatal(BW_ERR_FORMAT, "8SVX: Short channel chunk");
            hd.channels = std::popcount(read32be(ft) & 15u);
            if (hd.channels == 0)
                fatal(BW_ERR_FORMAT, "8SVX: channel chunk names no channel");
        } else {
            skipchunk(ft, h);
        }
    }
    if (hd.rate == 0)
        fatal(BW_ERR_FORMAT, "8SVX: invalid rate");
    if (!hd.body)
        fatal(BW_ERR_FORMAT, "8SVX: BODY chunk not found");
    return hd;
}

// Copies up to len bytes of the input into the temporary file; how many there were.
std::uint64_t spool(SoundFile* ft, Stream* to, std::uint64_t len)
{
    unsigned char* block = privof<SvxState>(ft)->reader->part[0].buf;
    std::uint64_t done = 0;
    while (done < len) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len - done, CHANBUF));
        std::size_t got = ft->fp->read(block, want);
        writetemporary(ft->cx, to, block, got, CHANNELDATA);
        done += got;
        if (got < want) {
            readfailed(ft, ft->fp);
            break;
        }
    }
    rewindtemporary(ft->cx, to, CHANNELDATA);
    return done;
}

// Where each channel's part comes from. A part of a length 0 body is the channel's share of
// the rest of the file; where that cannot be measured (a pipe), of what the pipe holds.
void placeparts(SoundFile* ft, std::uint32_t bodylen)
{
    SvxReader* r = privof<SvxState>(ft)->reader;
    const auto channels = static_cast<std::uint64_t>(r->channels);
    std::int64_t start = ft->seekable ? ft->fp->tell() : -1;
    for (SvxPart& p : r->part) {
        p.fp = ft->fp;
        p.next = -1;
        p.lowcode = -1;
    }
    if (channels == 1) {
        r->part[0].bytesleft = bodylen != 0 ? bodylen : UNKNOWN_LENGTH;
        return;
    }
    if (start >= 0) {
        std::uint64_t partlen = (bodylen != 0 ? bodylen : restoffile(ft->fp, start)) / channels;
        for (std::uint64_t c = 0; c < channels; ++c) {
            r->part[c].next = start + static_cast<std::int64_t>(c * partlen);
            r->part[c].bytesleft = partlen;
        }
        return;
    }
    // From a pipe: the parts before the last wait in a temporary file; without a length,
    // the whole body does.
    Stream* kept = ownedtemporary(ft, CHANNELDATA);
    r->kept = kept;
    std::uint64_t partlen = bodylen / channels;
    std::uint64_t held = bodylen != 0 ? spool(ft, kept, partlen * (channels - 1)) : spool(ft, kept, UNKNOWN_LENGTH);
    if (bodylen == 0)
        partlen = held / channels;
    for (std::uint64_t c = 0; c < channels; ++c) {
        SvxPart& p = r->part[c];
        p.bytesleft = partlen;
        if (bodylen == 0 || c + 1 < channels) {
            p.fp = kept;
            p.next = static_cast<std::int64_t>(c * partlen);
        }
    }
}

void svxbeginread(SoundFile* ft)
{
    SvxHeader hd = readheader(ft);
    SvxState* s = startpriv<SvxState>(ft);
    s->bodylen = hd.bodylen;
    ft->params.rate = static_cast<std::int32_t>(hd.rate);
    ft->params.channels = hd.channels;
    ft->params.size = SIZE_BYTES;
    ft->params.style = STYLE_SIGNED;
    s->reader = heaprecord<SvxReader>(ft);
    s->reader->channels = hd.channels;
    s->reader->compression = hd.compression;
    placeparts(ft, hd.bodylen);
}

// Fetches the next bytes of a part into its buffer; false when none came.
bool fetch(SoundFile* ft, int c, SvxPart& p)
{
    if (p.ended)
        return false;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(p.bytesleft, CHANBUF));
    if (want == 0) {
        p.ended = 1;
        return false;
    }
    if (p.next >= 0 && p.fp->seek(static_cast<std::int64_t>(p.next), SEEK_SET) != 0) {
        failread(ft, "Can't seek channel %d: %s", c, errortext(errno).c_str());
        p.ended = 1;
        return false;
    }
    std::size_t got = p.fp->read(p.buf, want);
    if (got < want) {
        readfailed(ft, p.fp);
        p.ended = 1;
    }
    if (p.next >= 0)
        p.next += static_cast<std::int64_t>(got);
    if (p.bytesleft != UNKNOWN_LENGTH)
        p.bytesleft -= got;
    p.pos = 0;
    p.len = static_cast<std::uint32_t>(got);
    return got > 0;
}

int nextbyte(SoundFile* ft, int c, SvxPart& p)
{
    if (p.pos == p.len && !fetch(ft, c, p))
        return -1;
    return p.buf[p.pos++];
}

template <int Channels>
void interleave(unsigned char* out, const unsigned char* const* in, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < Channels; ++c)
            out[i * Channels + c] = in[c][i];
}

// Up to count frames of uncompressed parts: runs that every channel holds in its buffer,
// interleaved at once; how many there were.
std::size_t plainframes(SoundFile* ft, unsigned char* out, std::size_t count)
{
    SvxReader* r = privof<SvxState>(ft)->reader;
    const int channels = r->channels;
    std::size_t done = 0;
    while (done < count) {
        std::size_t run = count - done;
        const unsigned char* in[MAXCHANNELS];
        for (int c = 0; c < channels; ++c) {
            SvxPart& p = r->part[c];
            if (p.pos == p.len && !fetch(ft, c, p))
                return done;
            run = std::min<std::size_t>(run, p.len - p.pos);
            in[c] = p.buf + p.pos;
        }
        unsigned char* o = out + done * static_cast<std::size_t>(channels);
        switch (channels) {
        case 1: std::memcpy(o, in[0], run); break;
        case 2: interleave<2>(o, in, run); break;
        case 3: interleave<3>(o, in, run); break;
        default: interleave<4>(o, in, run); break;
        }
        for (int c = 0; c < channels; ++c)
            r->part[c].pos += static_cast<std::uint32_t>(run);
        done += run;
    }
    return done;
}

std::size_t fibonaccibytes(SoundFile* ft, int c, unsigned char* out, std::size_t stride, std::size_t count)
{
    SvxPart& p = privof<SvxState>(ft)->reader->part[c];
    if (!p.started) {
        int pad = nextbyte(ft, c, p);
        int initial = pad < 0 ? -1 : nextbyte(ft, c, p);
        if (initial < 0)
            return 0;
        p.value = static_cast<std::uint8_t>(initial);
        p.started = 1;
    }
    std::size_t done = 0;
    std::uint8_t value = p.value;
    while (done < count) {
        int code = p.lowcode;
        p.lowcode = -1;
        if (code < 0) {
            int b = nextbyte(ft, c, p);
            if (b < 0)
                break;
            code = b >> 4;
            p.lowcode = static_cast<std::int16_t>(b & 15);
        }
        value = static_cast<std::uint8_t>(value + FIBONACCI[code]);
        out[done * stride] = value;
        ++done;
    }
    p.value = value;
    return done;
}

// Whole frames of interleaved bytes; at the end of any channel the data ends.
std::size_t frames(SoundFile* ft, unsigned char* out, std::size_t count)
{
    SvxReader* r = privof<SvxState>(ft)->reader;
    const auto stride = static_cast<std::size_t>(r->channels);
    std::size_t complete = count;
    if (r->compression == COMPRESSION_FIBONACCI) {
        for (int c = 0; c < r->channels; ++c)
            complete = std::min(complete, fibonaccibytes(ft, c, out + c, stride, count));
    } else {
        complete = plainframes(ft, out, count);
    }
    if (complete < count) {
        for (SvxPart& p : r->part)
            p.ended = 1;
    }
    return complete;
}

int svxread(SoundFile* ft, Sample* buf, int n)
{
    const int channels = ft->params.channels;
    unsigned char bytes[4096];
    int done = 0;
    while (n - done >= channels) {
        std::size_t want =
            std::min<std::size_t>(static_cast<std::size_t>((n - done) / channels), sizeof bytes / MAXCHANNELS);
        std::size_t got = frames(ft, bytes, want);
        for (std::size_t i = 0; i < got * static_cast<std::size_t>(channels); ++i)
            buf[done + static_cast<int>(i)] = static_cast<Sample>(static_cast<std::uint32_t>(bytes[i]) << 24);
        done += static_cast<int>(got) * channels;
        if (got < want)
            break;
    }
    return done;
}

// The stored units, 8-bit signed, as svxread would give them. A request smaller than a
// frame is served from one frame fetched whole, so that the data ends where it does for
// svxread.
int svxreadunits(SoundFile* ft, void* units, int n)
{
    SvxReader* r = privof<SvxState>(ft)->reader;
    auto* out = static_cast<unsigned char*>(units);
    int done = 0;
    while (done < n && r->heldpos < r->heldlen)
        out[done++] = r->held[r->heldpos++];
    const int channels = r->channels;
    std::size_t whole = static_cast<std::size_t>((n - done) / channels);
    if (whole > 0) {
        done += static_cast<int>(frames(ft, out + done, whole)) * channels;
    } else if (done < n && frames(ft, r->held, 1) == 1) {
        r->heldpos = 0;
        r->heldlen = channels;
        while (done < n)
            out[done++] = r->held[r->heldpos++];
    }
    return done;
}

void svxendread(SoundFile* ft)
{
    SvxState* s = privof<SvxState>(ft);
    if (!s->reader)
        return;
    if (s->reader->kept)
        ownedclose(ft->cx, s->reader->kept);
    ownedfree(ft, s->reader);
    s->reader = nullptr;
}

void svxwriteheader(SoundFile* ft, std::uint64_t len)
{
    unsigned char header[SVXHEADER];
    svxheader(header, static_cast<std::uint32_t>(ft->params.rate), ft->params.channels, len);
    writebytes(ft, header, sizeof header);
}

void svxbeginwrite(SoundFile* ft)
{
    int channels = ft->params.channels;
    if (channels < 1 || channels > MAXCHANNELS)
        fatal(BW_ERR_PARAMS, "8SVX output must have 1 to 4 channels, not %d", channels);
    if (ft->params.rate > 0xFFFF)
        fatal(BW_ERR_PARAMS, "8SVX output rate must lie in 1..65535 Hz, not %d", ft->params.rate);
    SvxState* s = startpriv<SvxState>(ft);
    s->writer = heaprecord<SvxWriter>(ft);
    s->writer->spooled = !ft->seekable;
    s->writer->chanfp[0] = ft->fp;
    for (int c = s->writer->spooled ? 0 : 1; c < channels; ++c)
        s->writer->chanfp[c] = ownedtemporary(ft, CHANNELDATA);
    ft->params.size = SIZE_BYTES;
    ft->params.style = STYLE_SIGNED;
    s->bodylen = 0;
    if (!s->writer->spooled)
        svxwriteheader(ft, 0);
}

// Channel 0 goes to the output itself, unless spooled, the others to their temporary files.
void flushchannel(SoundFile* ft, int c)
{
    SvxState* s = privof<SvxState>(ft);
    std::uint32_t& fill = s->writer->fill[c];
    if (c == 0 && !s->writer->spooled)
        writebytes(ft, s->writer->buf[c], fill);
    else
        writetemporary(ft->cx, s->writer->chanfp[c], s->writer->buf[c], fill, CHANNELDATA);
    fill = 0;
}

inline unsigned char storedbyte(Sample v)
{
    return static_cast<unsigned char>(v >> 24);
}

inline unsigned char storedbyte(unsigned char v)
{
    return v;
}

// Frames may be split across calls: the next sample always goes to nextchannel.
template <int Channels, class T>
void split(SoundFile* ft, const T* in, int n)
{
    SvxState* s = privof<SvxState>(ft);
    for (int c = 0; c < Channels; ++c) {
        int first = (c - s->nextchannel + Channels) % Channels;
        unsigned char* buf = s->writer->buf[c];
        std::uint32_t& fill = s->writer->fill[c];
        for (int i = first; i < n;) {
            int count = std::min<int>((n - i + Channels - 1) / Channels, static_cast<int>(CHANBUF - fill));
            unsigned char* o = buf + fill;
            const T* from = in + i;
            for (int k = 0; k < count; ++k)
                o[k] = storedbyte(from[k * Channels]);
            fill += static_cast<std::uint32_t>(count);
            i += count * Channels;
            if (fill == CHANBUF)
                flushchannel(ft, c);
        }
    }
    s->nextchannel = (s->nextchannel + n) % Channels;
}

template <class T>
void distribute(SoundFile* ft, const T* in, int n)
{
    privof<SvxState>(ft)->bodylen += static_cast<std::uint64_t>(n);
    switch (ft->params.channels) {
    case 1: split<1>(ft, in, n); break;
    case 2: split<2>(ft, in, n); break;
    case 3: split<3>(ft, in, n); break;
    default: split<4>(ft, in, n); break;
    }
}

void svxwrite(SoundFile* ft, const Sample* buf, int n)
{
    distribute(ft, buf, n);
}

void svxwriteunits(SoundFile* ft, const void* units, int n)
{
    distribute(ft, static_cast<const unsigned char*>(units), n);
}

void svxendwrite(SoundFile* ft)
{
    SvxState* s = privof<SvxState>(ft);
    const int channels = ft->params.channels;
    // An incomplete last frame is completed with silence, so that every channel holds the
    // same number of samples and the body divides evenly.
    if (s->nextchannel != 0) {
        const Sample silence[MAXCHANNELS] = {};
        svxwrite(ft, silence, channels - s->nextchannel);
    }
    for (int c = 0; c < channels; ++c)
        flushchannel(ft, c);
    const bool spooled = s->writer->spooled;
    if (spooled)
        svxwriteheader(ft, s->bodylen);
    unsigned char* block = s->writer->buf[0];
    for (int c = spooled ? 0 : 1; c < channels; ++c) {
        Stream* fp = s->writer->chanfp[c];
        rewindtemporary(ft->cx, fp, CHANNELDATA);
        std::size_t got;
        while ((got = fp->read(block, CHANBUF)) > 0)
            writebytes(ft, block, got);
        if (fp->error())
            fatal(BW_ERR_IO, "Can't read channel output file %d", c);
        ownedclose(ft->cx, fp);
        s->writer->chanfp[c] = nullptr;
    }
    ownedfree(ft, s->writer);
    s->writer = nullptr;
    if (!spooled && rewindheader(ft, "can't rewind output file to rewrite 8SVX header"))
        svxwriteheader(ft, s->bodylen);
}

// A failed run's partial: one channel's samples follow the header, and their length is set.
// The other channels of several wait in temporary files until the end, so that nothing of
// theirs is there.
std::uint64_t svxsettle(SoundFile* ft, std::uint64_t end)
{
    if (ft->params.channels != 1)
        return 0;
    std::uint64_t body = end - SVXHEADER;
    seekoutput(ft, 0, "can't rewind output file to rewrite 8SVX header");
    svxwriteheader(ft, body);
    return SVXHEADER + body;
}

const char* const svxnames[] = {"8svx", "iff", "svx", nullptr};

}  // namespace

// A body its 32-bit fields cannot hold is stored as length 0, which reads to the end of the
// file, with the FORM length at its largest.
void svxheader(unsigned char* out, std::uint32_t rate, int channels, std::uint64_t bodylen)
{
    static const char ANNO[] = "File created by Brindlewhistle  ";
    const bool fits = bodylen <= LARGESTBODY;
    const auto len = fits ? static_cast<std::uint32_t>(bodylen) : 0u;
    unsigned char* p = out;
    auto tag = [&p](const char* t) {
        std::memcpy(p, t, 4);
        p += 4;
    };
    auto be32 = [&p](std::uint32_t v) {
        store32be(p, v);
        p += 4;
    };
    tag("FORM");
    be32(fits ? len + static_cast<std::uint32_t>(HEADERAFTERFORM) : 0xFFFFFFFFu);
    tag("8SVX");
    tag("VHDR");
    be32(20);
    be32(len);
    be32(0);
    be32(0);
    store16be(p, rate);
    p += 2;
    *p++ = 1;
    *p++ = COMPRESSION_NONE;
    be32(0x10000);
    tag("ANNO");
    be32(32);
    std::memcpy(p, ANNO, 32);
    p += 32;
    tag("CHAN");
    be32(4);
    be32(CHANNELCODES[channels >= 1 && channels <= MAXCHANNELS ? channels : 1]);
    tag("BODY");
    be32(len);
}

extern const FormatHandler svxformat = {
    .names = svxnames,
    .beginread = svxbeginread,
    .read = svxread,
    .endread = svxendread,
    .beginwrite = svxbeginwrite,
    .write = svxwrite,
    .endwrite = svxendwrite,
    .readunits = svxreadunits,
    .writeunits = svxwriteunits,
    .settle = svxsettle,
};
