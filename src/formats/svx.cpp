// IFF 8SVX ("8svx", "iff"): 8-bit signed samples in a FORM of type 8SVX. Several channels
// are stored one after the other in the BODY chunk, so each channel has a stream of its
// own: when reading, the file opened again by name and positioned at that channel's part;
// when writing, an anonymous temporary file appended at the end. Each channel delivers its
// share of the BODY length (the length divided by the channel count), so that a pad byte
// or a chunk after the body is never taken for samples. A length of 0 (what a writer that
// could not rewind leaves) lets the body run to the end of the file.
//
// Header as written (100 bytes, big-endian): "FORM" L+92 "8SVX" "VHDR" 20 {L, 0, 0,
// rate (16 bits), octaves 1, compression 0, volume 1.0 as 16.16} "ANNO" 32 text
// "CHAN" 4 code "BODY" L. The channel code is a mask of the speakers used; the reader
// counts its bits.
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "core/owned.h"
#include "encoding/byteorder.h"
#include "formats/datalimit.h"
#include "formats/formats.h"
#include "formats/magic.h"

namespace {

// The four bits of a channel code give at most four channels.
constexpr int MAXCHANNELS = 4;
constexpr std::uint32_t CHANNELCODES[MAXCHANNELS + 1] = {0, 2, 6, 7, 15};

struct SvxState {
    std::uint32_t bodylen;
    std::int32_t nextchannel;
    std::uint64_t framesleft;
    std::FILE* chanfp[MAXCHANNELS];
};

constexpr std::size_t BLOCK = 4096;
// What the writer keeps in its temporary files: every channel after the first.
constexpr const char* CHANNELDATA = "8SVX channel data";

// The bytes from start to the end of a file, 0 when they cannot be measured.
std::uint64_t restoffile(std::FILE* fp, long start)
{
    if (start < 0 || std::fseek(fp, 0, SEEK_END) != 0)
        return 0;
    long end = std::ftell(fp);
    return end > start ? static_cast<std::uint64_t>(end - start) : 0;
}

void readtextchunk(SoundFile* ft, const char* eofmessage)
{
    std::uint64_t len = read32be(ft);
    len += len & 1;
    std::string text;
    if (!readtext(ft, len, &text))
        fatal("%s", eofmessage);
    notify("%s", text.c_str());
}

void svxbeginread(SoundFile* ft)
{
    unsigned char head[12];
    std::size_t got = std::fread(head, 1, sizeof head, ft->fp);
    if (got < 4 || std::memcmp(head, "FORM", 4) != 0)
        fatalnotmine(ft, head, got, "8SVX: header does not begin with magic word 'FORM'");
    if (got < 12 || std::memcmp(head + 8, "8SVX", 4) != 0)
        fatalnotmine(ft, head, got, "8SVX: 'FORM' chunk does not specify '8SVX' as type");
    std::uint32_t rate = 0;
    int channels = 1;
    char tag[4];
    bool body = false;
    while (std::fread(tag, 1, 4, ft->fp) == 4) {
        if (std::memcmp(tag, "BODY", 4) == 0) {
            body = true;
            break;
        }
        if (std::memcmp(tag, "VHDR", 4) == 0) {
            if (read32be(ft) != 20)
                fatal("8SVX: VHDR chunk has bad size");
            skipbytes(ft, 12);
            rate = read16be(ft);
            skipbytes(ft, 1);
            if (std::getc(ft->fp) != 0)
                fatal("8SVX: unsupported data compression");
            skipbytes(ft, 4);
        } else if (std::memcmp(tag, "ANNO", 4) == 0) {
            readtextchunk(ft, "8SVX: Unexpected EOF in ANNO header");
        } else if (std::memcmp(tag, "NAME", 4) == 0) {
            readtextchunk(ft, "8SVX: Unexpected EOF in NAME header");
        } else if (std::memcmp(tag, "CHAN", 4) == 0) {
            if (read32be(ft) != 4)
                fatal("8SVX: Short channel chunk");
            channels = std::popcount(read32be(ft) & 15u);
            if (channels == 0)
                fatal("8SVX: channel chunk names no channel");
        } else {
            std::uint64_t len = read32be(ft);
            skipbytes(ft, len + (len & 1));
        }
    }
    if (rate == 0)
        fatal("8SVX: invalid rate");
    if (!body)
        fatal("8SVX: BODY chunk not found");
    SvxState* s = startpriv<SvxState>(ft);
    s->bodylen = read32be(ft);
    ft->params.rate = static_cast<std::int32_t>(rate);
    ft->params.channels = channels;
    ft->params.size = SIZE_BYTES;
    ft->params.style = STYLE_SIGNED;
    s->chanfp[0] = ft->fp;
    s->framesleft = s->bodylen / static_cast<std::uint32_t>(channels);
    if (s->bodylen == 0 && channels == 1)
        s->framesleft = UNKNOWN_LENGTH;
    long start = std::ftell(ft->fp);
    for (int c = 1; c < channels; ++c) {
        std::FILE* fp = ownedfile(ft, std::fopen(ft->filename, "rb"));
        if (!fp)
            fatal("Can't open channel file '%s': %s", ft->filename, std::strerror(errno));
        s->chanfp[c] = fp;
        if (c == 1 && s->bodylen == 0)
            s->framesleft = restoffile(fp, start) / static_cast<std::uint64_t>(channels);
        if (start < 0 || std::fseek(fp, start, SEEK_SET) != 0)
            fatal("Can't position channel %d: %s", c, std::strerror(errno));
        if (std::fseek(fp, static_cast<long>(static_cast<std::uint64_t>(c) * s->framesleft), SEEK_CUR) != 0)
            fatal("Can't seek channel %d: %s", c, std::strerror(errno));
    }
}

// Each channel stream is read in a block and the frames are interleaved in memory. Only
// frames complete in every channel count; the first channel to run out (at its end, or at
// a read error, which is kept for the driver to report) ends the data.
int svxread(SoundFile* ft, Sample* buf, int n)
{
    SvxState* s = privof<SvxState>(ft);
    int channels = ft->params.channels;
    std::size_t frames = n > 0 ? static_cast<std::size_t>(n / channels) : 0;
    if (s->framesleft < frames)
        frames = static_cast<std::size_t>(s->framesleft);
    s->framesleft -= frames;
    unsigned char bytes[BLOCK];
    std::size_t done = 0;
    while (done < frames) {
        std::size_t want = frames - done < BLOCK ? frames - done : BLOCK;
        std::size_t complete = want;
        for (int c = 0; c < channels; ++c) {
            std::size_t got = std::fread(bytes, 1, want, s->chanfp[c]);
            if (got < want)
                readfailed(ft, s->chanfp[c]);
            if (got < complete)
                complete = got;
            for (std::size_t f = 0; f < got; ++f)
                buf[(done + f) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                    static_cast<Sample>(static_cast<std::uint32_t>(bytes[f]) << 24);
        }
        done += complete;
        if (complete < want)
            break;
    }
    return static_cast<int>(done) * channels;
}

void svxendread(SoundFile* ft)
{
    SvxState* s = privof<SvxState>(ft);
    for (int c = 1; c < ft->params.channels; ++c) {
        if (s->chanfp[c])
            ownedclose(s->chanfp[c]);
        s->chanfp[c] = nullptr;
    }
}

void svxwriteheader(SoundFile* ft, std::uint32_t len)
{
    static const char ANNO[] = "File created by Brindlewhistle  ";
    int channels = ft->params.channels;
    writebytes(ft, "FORM", 4);
    write32be(ft, len + 92);
    writebytes(ft, "8SVXVHDR", 8);
    write32be(ft, 20);
    write32be(ft, len);
    write32be(ft, 0);
    write32be(ft, 0);
    write16be(ft, static_cast<std::uint32_t>(ft->params.rate));
    writebytes(ft, "\x01\x00", 2);
    write16be(ft, 1);
    write16be(ft, 0);
    writebytes(ft, "ANNO", 4);
    write32be(ft, 32);
    writebytes(ft, ANNO, 32);
    writebytes(ft, "CHAN", 4);
    write32be(ft, 4);
    write32be(ft, CHANNELCODES[channels]);
    writebytes(ft, "BODY", 4);
    write32be(ft, len);
}

void svxbeginwrite(SoundFile* ft)
{
    int channels = ft->params.channels;
    if (channels < 1 || channels > MAXCHANNELS)
        fatal("8SVX output must have 1 to 4 channels, not %d", channels);
    SvxState* s = startpriv<SvxState>(ft);
    s->chanfp[0] = ft->fp;
    for (int c = 1; c < channels; ++c)
        s->chanfp[c] = ownedtemporary(ft, CHANNELDATA);
    ft->params.size = SIZE_BYTES;
    ft->params.style = STYLE_SIGNED;
    s->bodylen = 0;
    svxwriteheader(ft, 0);
}

// Channel 0 goes to the output itself, the others to their temporary files.
void writechannel(SoundFile* ft, int c, const unsigned char* bytes, std::size_t n)
{
    if (c == 0)
        writebytes(ft, bytes, n);
    else
        writetemporary(privof<SvxState>(ft)->chanfp[c], bytes, n, CHANNELDATA);
}

// Frames may be split across calls: the next sample always goes to nextchannel.
void svxwrite(SoundFile* ft, const Sample* buf, int n)
{
    SvxState* s = privof<SvxState>(ft);
    const int channels = ft->params.channels;
    s->bodylen += static_cast<std::uint32_t>(n);
    unsigned char bytes[BLOCK];
    for (int c = 0; c < channels; ++c) {
        int first = (c - s->nextchannel + channels) % channels;
        std::size_t count = 0;
        for (int i = first; i < n; i += channels) {
            bytes[count++] = static_cast<unsigned char>(buf[i] >> 24);
            if (count == BLOCK) {
                writechannel(ft, c, bytes, count);
                count = 0;
            }
        }
        writechannel(ft, c, bytes, count);
    }
    s->nextchannel = (s->nextchannel + n) % channels;
}

void svxendwrite(SoundFile* ft)
{
    SvxState* s = privof<SvxState>(ft);
    const int channels = ft->params.channels;
    // An incomplete last frame is completed with silence, so that every channel holds the
    // same number of samples and the body divides evenly.
    if (s->nextchannel != 0) {
        std::vector<Sample> silence(static_cast<std::size_t>(channels - s->nextchannel), 0);
        svxwrite(ft, silence.data(), static_cast<int>(silence.size()));
    }
    std::vector<unsigned char> block(1 << 16);
    for (int c = 1; c < channels; ++c) {
        std::FILE* fp = s->chanfp[c];
        rewindtemporary(fp, CHANNELDATA);
        std::size_t got;
        while ((got = std::fread(block.data(), 1, block.size(), fp)) > 0)
            writebytes(ft, block.data(), got);
        if (std::ferror(fp))
            fatal("Can't read channel output file %d", c);
        ownedclose(fp);
        s->chanfp[c] = nullptr;
    }
    seekoutput(ft, 0, "can't rewind output file to rewrite 8SVX header");
    svxwriteheader(ft, s->bodylen);
}

const char* const svxnames[] = {"8svx", "iff", nullptr};

}  // namespace

extern const FormatHandler svxformat = {
    .names = svxnames,
    .beginread = svxbeginread,
    .read = svxread,
    .endread = svxendread,
    .beginwrite = svxbeginwrite,
    .write = svxwrite,
    .endwrite = svxendwrite,
};
