#include <gtest/gtest.h>

#include "core/diagnostics.h"
#include "core/owned.h"
#include "formats/formats.h"
#include "support/support.h"

namespace {

ByteBuilder formhead()
{
    ByteBuilder b;
    b.tag("FORM").be32(0).tag("8SVX");
    return b;
}

ByteBuilder& vhdr(ByteBuilder& b, std::uint32_t rate, unsigned compression = 0)
{
    return b.tag("VHDR").be32(20).zeros(12).be16(rate).u8(1).u8(compression).be32(0x10000);
}

Bytes header(std::uint32_t len, std::uint32_t rate, std::uint32_t code)
{
    return ByteBuilder()
        .tag("FORM")
        .be32(len + 92)
        .tag("8SVX")
        .tag("VHDR")
        .be32(20)
        .be32(len)
        .be32(0)
        .be32(0)
        .be16(rate)
        .u8(1)
        .u8(0)
        .be16(1)
        .be16(0)
        .tag("ANNO")
        .be32(32)
        .tag("File created by Brindlewhistle  ")
        .tag("CHAN")
        .be32(4)
        .be32(code)
        .tag("BODY")
        .be32(len);
}

// A SoundFile reading a file on disk, as multi-channel files are opened again by name.
struct DiskFile {
    explicit DiskFile(const std::string& path)
    {
        f.params = AudioParams{0, -1, -1, -1};
        f.filename = path.c_str();
        name = path;
        f.filename = name.c_str();
        f.fp = std::fopen(name.c_str(), "rb");
        f.seekable = 1;
    }
    ~DiskFile()
    {
        releaseowned(&f);
        if (f.fp)
            std::fclose(f.fp);
    }
    SoundFile f{};
    std::string name;
};

std::vector<Sample> top8(const std::vector<int>& v)
{
    std::vector<Sample> s;
    for (int x : v)
        s.push_back(static_cast<Sample>(static_cast<std::uint32_t>(x) << 24));
    return s;
}

Bytes writesvx(int channels, const std::vector<Sample>& samples, int rate = 8000)
{
    MemSoundFile f;
    f->params = AudioParams{rate, SIZE_SHORTS, STYLE_UNSIGNED, channels};
    svxformat.beginwrite(f.get());
    EXPECT_EQ(f->params.size, SIZE_BYTES);
    EXPECT_EQ(f->params.style, STYLE_SIGNED);
    if (!samples.empty())
        svxformat.write(f.get(), samples.data(), static_cast<int>(samples.size()));
    svxformat.endwrite(f.get());
    return f.contents();
}

}  // namespace

TEST(SvxWrite, MonoStereoQuadLayouts)
{
    EXPECT_EQ(writesvx(1, {0x12FFFFFF, -1, 0x7F000000}),
              Bytes(ByteBuilder().bytes(header(3, 8000, 2)).u8(0x12).u8(0xFF).u8(0x7F)));
    EXPECT_EQ(writesvx(2, top8({1, 2, 3, 4, 5, 6}), 22050),
              Bytes(ByteBuilder().bytes(header(6, 22050, 6)).u8(1).u8(3).u8(5).u8(2).u8(4).u8(6)));
    EXPECT_EQ(writesvx(4, top8({1, 2, 3, 4, 5, 6, 7, 8})),
              Bytes(ByteBuilder().bytes(header(8, 8000, 15)).u8(1).u8(5).u8(2).u8(6).u8(3).u8(7).u8(4).u8(8)));
    EXPECT_EQ(writesvx(3, top8({1, 2, 3, 4, 5, 6})),
              Bytes(ByteBuilder().bytes(header(6, 8000, 7)).u8(1).u8(4).u8(2).u8(5).u8(3).u8(6)));
}

TEST(SvxWrite, SplitFramesAndAnIncompleteLastFrame)
{
    MemSoundFile f;
    f->params = AudioParams{8000, SIZE_BYTES, STYLE_SIGNED, 2};
    svxformat.beginwrite(f.get());
    std::vector<Sample> a = top8({1, 2, 3}), b = top8({4, 5});
    svxformat.write(f.get(), a.data(), 3);
    svxformat.write(f.get(), b.data(), 2);
    svxformat.endwrite(f.get());
    EXPECT_EQ(f.contents(), Bytes(ByteBuilder().bytes(header(6, 8000, 6)).u8(1).u8(3).u8(5).u8(2).u8(4).u8(0)));
}

TEST(SvxWrite, ChannelLimits)
{
    for (int channels : {0, -3, 5, 6, 1000}) {
        MemSoundFile f;
        f->params = AudioParams{8000, SIZE_BYTES, STYLE_SIGNED, channels};
        EXPECT_EQ(fatalof([&] { svxformat.beginwrite(f.get()); }),
                  "8SVX output must have 1 to 4 channels, not " + std::to_string(channels));
        EXPECT_TRUE(f.contents().empty());
    }
}

TEST(SvxRead, RoundTripsThroughChannelStreams)
{
    ScratchDir dir;
    for (int channels : {1, 2, 3, 4}) {
        std::vector<Sample> samples;
        for (int i = 0; i < 9000 * channels; ++i)
            samples.push_back(static_cast<Sample>(static_cast<std::uint32_t>(i * 37 % 256) << 24));
        std::string path = dir.path("rt" + std::to_string(channels) + ".8svx");
        writefile(path, writesvx(channels, samples));
        DiskFile d(path);
        svxformat.beginread(&d.f);
        EXPECT_EQ(d.f.params.channels, channels);
        EXPECT_EQ(d.f.params.rate, 8000);
        EXPECT_EQ(readsamples(svxformat, &d.f, 4096), samples) << channels;
        svxformat.endread(&d.f);
    }
}

TEST(SvxRead, ChunkLoop)
{
    ScratchDir dir;
    ByteBuilder b = formhead();
    b.tag("NAME").be32(3).tag("abc").u8(0);
    b.tag("AUTH").be32(1).u8('x').u8(0);
    vhdr(b, 11025);
    b.tag("ANNO").be32(5).tag("hello").u8(0);
    b.tag("CHAN").be32(4).be32(7);
    b.tag("BODY").be32(6).u8(1).u8(2).u8(3).u8(4).u8(5).u8(6);
    std::string path = dir.path("three.iff");
    writefile(path, b);
    DiskFile d(path);
    svxformat.beginread(&d.f);
    EXPECT_EQ(d.f.params.channels, 3);
    EXPECT_EQ(d.f.params.rate, 11025);
    std::vector<Sample> buf(4096);
    EXPECT_EQ(svxformat.read(&d.f, buf.data(), 4096), 6);
    EXPECT_EQ(std::vector<Sample>(buf.begin(), buf.begin() + 6), top8({1, 3, 5, 2, 4, 6}));
    svxformat.endread(&d.f);
}

TEST(SvxRead, AFrameCountThatIsNotWhole)
{
    ScratchDir dir;
    ByteBuilder b = formhead();
    vhdr(b, 8000);
    b.tag("CHAN").be32(4).be32(7).tag("BODY").be32(30000).fill(30000, 1);
    writefile(dir.path("big.8svx"), b);
    DiskFile d(dir.path("big.8svx"));
    svxformat.beginread(&d.f);
    std::vector<Sample> buf(4096);
    EXPECT_EQ(svxformat.read(&d.f, buf.data(), 4096), 4095);
    svxformat.endread(&d.f);
}

TEST(SvxRead, EachChannelDeliversItsShareOfTheBody)
{
    struct Case {
        const char* name;
        std::uint32_t code;
        std::uint32_t bodylen;
        Bytes rest;
        std::vector<int> samples;
    };
    const Bytes anno = ByteBuilder().tag("ANNO").be32(4).tag("note");
    const Case cases[] = {
        {"pad byte after an odd body", 2, 1, ByteBuilder().u8(9).u8(0), {9}},
        {"chunk after the body", 2, 2, ByteBuilder().u8(1).u8(2).bytes(anno), {1, 2}},
        {"exact length", 2, 2, ByteBuilder().u8(1).u8(2), {1, 2}},
        {"length 0", 2, 0, ByteBuilder().u8(1).u8(2).u8(3), {1, 2, 3}},
        {"length past the end of the file", 2, 100, ByteBuilder().u8(1).u8(2).u8(3), {1, 2, 3}},
        {"stereo body followed by a chunk", 6, 4, ByteBuilder().u8(1).u8(2).u8(3).u8(4).bytes(anno), {1, 3, 2, 4}},
        {"stereo body of odd length", 6, 5, ByteBuilder().u8(1).u8(2).u8(3).u8(4).u8(5).u8(0), {1, 3, 2, 4}},
        {"stereo length 0: the rest of the file is the body", 6, 0, ByteBuilder().u8(1).u8(2).u8(3).u8(4), {1, 3, 2, 4}},
        {"three channels followed by a chunk",
         7,
         6,
         ByteBuilder().u8(1).u8(2).u8(3).u8(4).u8(5).u8(6).bytes(anno),
         {1, 3, 5, 2, 4, 6}},
        {"four channels followed by a chunk", 15, 4, ByteBuilder().u8(1).u8(2).u8(3).u8(4).bytes(anno), {1, 2, 3, 4}},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        ByteBuilder b = formhead();
        vhdr(b, 8000);
        b.tag("CHAN").be32(4).be32(c.code).tag("BODY").be32(c.bodylen).bytes(c.rest);
        dir.put("share.8svx", b);
        DiskFile d(dir.path("share.8svx"));
        svxformat.beginread(&d.f);
        EXPECT_EQ(readsamples(svxformat, &d.f, 4), top8(c.samples)) << c.name;
        svxformat.endread(&d.f);
    }
}

TEST(SvxRead, Refusals)
{
    struct Case {
        Bytes file;
        std::string message;
    };
    ByteBuilder novhdr = formhead();
    novhdr.tag("NAME").be32(0);
    ByteBuilder rate0 = formhead();
    vhdr(rate0, 0).tag("BODY").be32(0);
    ByteBuilder badvhdr = formhead();
    badvhdr.tag("VHDR").be32(18);
    ByteBuilder longvhdr = formhead();
    longvhdr.tag("VHDR").be32(22).zeros(12).be16(8000).u8(1).u8(0).be32(0x10000).be16(0).tag("BODY").be32(0);
    ByteBuilder comp = formhead();
    vhdr(comp, 8000, 1);
    ByteBuilder anno = formhead();
    anno.tag("ANNO").be32(0xFFFFFFFF).tag("short");
    ByteBuilder name = formhead();
    name.tag("NAME").be32(9).tag("short");
    ByteBuilder chan = formhead();
    chan.tag("CHAN").be32(2).be16(6);
    ByteBuilder nochan = formhead();
    nochan.tag("CHAN").be32(4).be32(0x30);
    ByteBuilder nobody = formhead();
    vhdr(nobody, 8000).tag("JUNK").be32(0);
    const Case cases[] = {
        {ByteBuilder().tag("FOR"), "8SVX: header does not begin with magic word 'FORM'"},
        {ByteBuilder().tag("FORM").be32(0).tag("AIFF"),
         "8SVX: 'FORM' chunk does not specify '8SVX' as type\nmem looks like an AIFF file: try '-t aiff'"},
        {ByteBuilder().tag("FORM").be32(0).tag("ILBM"), "8SVX: 'FORM' chunk does not specify '8SVX' as type"},
        {novhdr, "8SVX: invalid rate"},
        {rate0, "8SVX: invalid rate"},
        {badvhdr, "8SVX: VHDR chunk has bad size"},
        {longvhdr, "8SVX: VHDR chunk has bad size"},
        {comp, "8SVX: unsupported data compression"},
        {anno, "8SVX: Unexpected EOF in ANNO header"},
        {name, "8SVX: Unexpected EOF in NAME header"},
        {chan, "8SVX: Short channel chunk"},
        {nochan, "8SVX: channel chunk names no channel"},
        {nobody, "8SVX: BODY chunk not found"},
    };
    for (const Case& c : cases) {
        MemSoundFile f(c.file);
        EXPECT_EQ(fatalof([&] { svxformat.beginread(f.get()); }), c.message);
    }
}
