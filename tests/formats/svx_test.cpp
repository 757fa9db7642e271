/*
 * Builds 8SVX files byte by byte, runs them through the format's begin, transfer and end calls,
 * and compares the bytes or samples that come out. An 8-bit value sits in the top byte of a 32-bit
 * sample. Samples pass in and out interleaved by frame, while BODY holds each channel's part
 * whole, one after another, and much of the expected data is that rearrangement. Writers run
 * against a file in memory; readers use either memory or a DiskFile, which has a real name. A
 * SoundFile set up by hand needs releaseowned after endread.
 */
#include <gtest/gtest.h>
#include <fcntl.h>

#include "core/diagnostics.h"
#include "core/owned.h"
#include "formats/formats.h"
#include "support/support.h"

namespace {

// The FORM length is left 0. Files built on this read to the end all the same, so the reader does
// not depend on that length.
ByteBuilder formhead()
{
    ByteBuilder b;
    b.tag("FORM").be32(0).tag("8SVX");
    return b;
}

// The 20 bytes are 12 + 2 + 1 + 1 + 4: three 32-bit counts, the rate, the octave count, the
// compression byte and the volume, a 16.16 number equal to 1.0. The builder passed in is changed
// and also returned, so a call can stand alone or be chained.
ByteBuilder& vhdr(ByteBuilder& b, std::uint32_t rate, unsigned compression = 0)
{
    return b.tag("VHDR").be32(20).zeros(12).be16(rate).u8(1).u8(compression).be32(0x10000);
}

// What precedes the sample data, 100 bytes: FORM 12, VHDR 28, ANNO 40, CHAN 12 and BODY 8. The
// FORM length leaves out its own first 8 bytes, hence len + 92, which is 95 for 3 samples. len
// counts the bytes of all channels together and is repeated in VHDR and BODY. In code, the number
// of bits set is the number of channels: 2, 6, 7 and 15 for one to four.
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
        // Rate 0 and -1 for size, style and channels mean that nothing is known yet; what the
        // tests later compare must have been put there by beginread.
        f.params = AudioParams{0, -1, -1, -1};
        f.filename = path.c_str();
        name = path;
        // The name has to come from the member: the argument may be a temporary that is gone by
        // the time the reader opens the file again.
        f.filename = name.c_str();
        int fd = open(name.c_str(), O_RDONLY);
        // If the file cannot be opened, f.fp stays null and nothing is reported here.
        if (fd >= 0) {
            stream = std::make_unique<Stream>(&fdio, fdhandle(fd), 1 << 16, closefdhandle);
            f.fp = stream.get();
        }
        f.seekable = 1;
        f.cx = &testcontext();
    }
    // What the SoundFile owns is released while its stream still exists, and the stream is closed
    // after that.
    ~DiskFile()
    {
        releaseowned(&f);
        if (stream)
            stream->close();
    }
    std::unique_ptr<Stream> stream;
    SoundFile f{};
    // Holds the characters f.filename points at, so it must live as long as f. The unique_ptr and
    // the declared destructor keep a DiskFile from being copied or moved, either of which would
    // leave that pointer on another object's string.
    std::string name;
};

// Puts each value into the top byte: 1 becomes 0x01000000 and -115 becomes 0x8D000000. The shift
// is done on an unsigned value, since shifting a negative int left is undefined before C++20.
std::vector<Sample> top8(const std::vector<int>& v)
{
    std::vector<Sample> s;
    for (int x : v)
        s.push_back(static_cast<Sample>(static_cast<std::uint32_t>(x) << 24));
    return s;
}

// The parameters ask for unsigned shorts, so the two checks show that beginwrite itself replaces
// them with signed bytes. The contents are taken after endwrite, because the lengths in the header
// depend on a total that is known only then.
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

// Samples are cut to their top byte, not rounded: 0x12FFFFFF is stored as 0x12. Stereo 1 to 6 is
// the frames (1,2), (3,4), (5,6), so the body holds 1 3 5 and then 2 4 6, and the length counts
// all 6 bytes.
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

// Five stereo samples arrive as 3 and 2, so the second call begins in the middle of the frame
// (3,4) and the writer must remember which channel comes next. The last frame has 5 alone; its
// other half is stored as 0, and the lengths say 6, not 5.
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
        // The refusal comes before the first byte is written, so no part of a header is left
        // behind.
        EXPECT_TRUE(f.contents().empty());
    }
}

TEST(SvxRead, RoundTripsThroughChannelStreams)
{
    ScratchDir dir;
    // Past 64 Ki frames, each channel's buffer is written out and filled again.
    for (int frames : {9000, 70000}) {
        for (int channels : {1, 2, 3, 4}) {
            std::vector<Sample> samples;
            // The pattern repeats every 251 samples, which does not divide a buffer of 64 Ki, so
            // data taken from the wrong piece does not match. The largest i is below 280000, and i
            // * 37 stays well inside an int.
            for (int i = 0; i < frames * channels; ++i)
                samples.push_back(static_cast<Sample>(static_cast<std::uint32_t>(i * 37 % 251) << 24));
            std::string path = dir.path("rt" + std::to_string(channels) + ".8svx");
            // The name depends on the channel count alone, so the runs of 70000 frames overwrite
            // the files of the runs of 9000.
            writefile(path, writesvx(channels, samples));
            DiskFile d(path);
            svxformat.beginread(&d.f);
            EXPECT_EQ(d.f.params.channels, channels);
            EXPECT_EQ(d.f.params.rate, 8000);
            EXPECT_EQ(readsamples(svxformat, &d.f, 4096), samples) << channels << " x " << frames;
            svxformat.endread(&d.f);
        }
    }
}

// NAME, AUTH and ANNO have odd lengths, each followed by a pad byte that the length does not
// count; a reader that did not step over it would look for the next tag one byte early. Code 7 is
// three channels, so the 6 body bytes are the parts {1,2}, {3,4} and {5,6}, which come out as the
// frames 1 3 5 and 2 4 6.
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

// 4096 is not a multiple of three channels, so a call gives 1365 whole frames, 4095 samples. The
// body holds 10000 bytes a channel, so the end of the data plays no part in the count.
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

// A channel's share is the body length divided by the channel count, rounded down: 5 bytes of
// stereo give 2 each, and the fifth is not sound. A stated length of 0, or one past the end of the
// file, makes the body run to the end; otherwise a pad byte or a chunk behind the body must not
// come out as samples.
TEST(SvxRead, EachChannelDeliversItsShareOfTheBody)
{
    // bodylen is the length BODY states and rest the bytes that really follow it, so the two may
    // disagree. The expected samples are in frame order.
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
    // A file without VHDR gives the same message as one whose VHDR states rate 0.
    ByteBuilder novhdr = formhead();
    novhdr.tag("NAME").be32(0);
    ByteBuilder rate0 = formhead();
    vhdr(rate0, 0).tag("BODY").be32(0);
    ByteBuilder badvhdr = formhead();
    badvhdr.tag("VHDR").be32(18);
    // All 22 stated bytes are present and a BODY follows, so the size alone causes the refusal: it
    // must be exactly 20.
    ByteBuilder longvhdr = formhead();
    longvhdr.tag("VHDR").be32(22).zeros(12).be16(8000).u8(1).u8(0).be32(0x10000).be16(0).tag("BODY").be32(0);
    // Files that end inside VHDR: before its compression byte, which is then none that is
    // supported, and just after it.
    ByteBuilder cutbefore = formhead();
    cutbefore.tag("VHDR").be32(20).zeros(12).be16(8000).u8(1);
    ByteBuilder cutafter = formhead();
    cutafter.tag("VHDR").be32(20).zeros(12).be16(8000).u8(1).u8(0);
    ByteBuilder comp = formhead();
    vhdr(comp, 8000, 2);
    // The largest 32-bit length with 5 bytes behind it has to end in the same kind of message as
    // the NAME chunk that states 9.
    ByteBuilder anno = formhead();
    anno.tag("ANNO").be32(0xFFFFFFFF).tag("short");
    ByteBuilder name = formhead();
    name.tag("NAME").be32(9).tag("short");
    ByteBuilder chan = formhead();
    chan.tag("CHAN").be32(2).be16(6);
    // 0x30 is not 0, but its bits lie outside the four that the codes up to 15 use, so it counts
    // no channel.
    ByteBuilder nochan = formhead();
    nochan.tag("CHAN").be32(4).be32(0x30);
    // JUNK is a chunk the reader does not know; it is stepped over, and the message is about BODY.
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
        {cutbefore, "8SVX: unsupported data compression"},
        {cutafter, "8SVX: BODY chunk not found"},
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

namespace {

// Fibonacci-delta as the format defines it, written out here: a pad byte, the initial value,
// then two codes a byte, high nibble first; each code adds its step to the running value
// (8 bits, wrapping), and the value after each step is a sample.
const int STEPS[16] = {-34, -21, -13, -8, -5, -3, -2, -1, 0, 1, 2, 3, 5, 8, 13, 21};

// One channel's part as it is stored, with the samples it must decode to. The initial value is in
// bytes but not in samples: an even number n of codes takes 2 + n / 2 bytes and gives n samples.
struct DeltaPart {
    Bytes bytes;
    std::vector<int> samples;  // as signed bytes
};

// initial is expected as 0 to 255, which is why a caller passes -3 & 0xFF. An odd number of codes
// would leave a low nibble of 0, which is itself a code with step -34 and would decode to one more
// sample, so the lists used here have even lengths.
DeltaPart deltapart(int initial, const std::vector<int>& codes)
{
    DeltaPart p;
    p.bytes = {0x00, static_cast<std::uint8_t>(initial)};
    int value = initial;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // The mask does the wrapping: 120 + 21 is 141, given as 141 - 256 = -115, and a code 0
        // after it takes 34 from 141 and gives 107.
        value = (value + STEPS[codes[i]]) & 0xFF;
        p.samples.push_back(value >= 128 ? value - 256 : value);
        if (i % 2 == 0)
            p.bytes.push_back(static_cast<std::uint8_t>(codes[i] << 4));
        else
            p.bytes.back() = static_cast<std::uint8_t>(p.bytes.back() | codes[i]);
    }
    return p;
}

// A linear congruential sequence in wrapping unsigned arithmetic. The top four of 32 bits give
// codes 0 to 15, and a seed gives the same list in each run.
std::vector<int> somecodes(std::size_t n, unsigned seed)
{
    std::vector<int> codes;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        codes.push_back(static_cast<int>(seed >> 28));
    }
    return codes;
}

}  // namespace

TEST(SvxRead, FibonacciDelta)
{
    struct Case {
        const char* name;
        std::uint32_t code;
        std::vector<DeltaPart> parts;
        // The number of samples asked for in each read. With 3, calls stop between the two codes
        // of a byte, and the next call has to go on with the low nibble.
        int n;
    };
    // 120 + 21 wraps to -115, -120 - 34 to 102; every code once.
    const DeltaPart wraps = deltapart(120, {15, 0, 0, 15, 8, 9, 10, 11, 12, 13, 14, 1, 2, 3, 4, 5, 6, 7});
    const Case cases[] = {
        {"every code, wrapping both ways", 2, {wraps}, 4096},
        {"calls that end inside a byte", 2, {deltapart(-3 & 0xFF, somecodes(9001 * 2, 1))}, 3},
        {"stereo, a part each", 6, {deltapart(0, somecodes(5000, 2)), deltapart(200, somecodes(5000, 3))}, 4096},
        {"four channels",
         15,
         {deltapart(1, somecodes(300, 4)), deltapart(2, somecodes(300, 5)), deltapart(3, somecodes(300, 6)),
          deltapart(4, somecodes(300, 7))},
         7},
        {"parts of the initial value alone", 6, {deltapart(5, {}), deltapart(6, {})}, 4096},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        Bytes body;
        for (const DeltaPart& p : c.parts)
            body.insert(body.end(), p.bytes.begin(), p.bytes.end());
        std::vector<int> want;
        // Takes one sample from each part in turn. The parts of a case must be equally long, since
        // the first sets the count for all of them.
        for (std::size_t i = 0; i < c.parts[0].samples.size(); ++i)
            for (const DeltaPart& p : c.parts)
                want.push_back(p.samples[i]);
        ByteBuilder b = formhead();
        vhdr(b, 8000, 1);
        b.tag("CHAN").be32(4).be32(c.code).tag("BODY").be32(static_cast<std::uint32_t>(body.size())).bytes(body);
        // The first case has a body of 2 + 18 / 2 = 11 bytes and so gets a pad byte. Decoded by
        // mistake, 0x77 would add two samples.
        if (body.size() % 2)
            b.u8(0x77);
        b.tag("ANNO").be32(4).tag("tail");
        dir.put("delta.8svx", b);
        DiskFile d(dir.path("delta.8svx"));
        svxformat.beginread(&d.f);
        EXPECT_EQ(readsamples(svxformat, &d.f, c.n), top8(want)) << c.name;
        svxformat.endread(&d.f);
    }
}

// The stored units the block path takes are the bytes svxread gives as samples, also when
// a request is smaller than a frame.
TEST(SvxRead, UnitsAsSamples)
{
    ScratchDir dir;
    for (unsigned compression : {0u, 1u}) {
        Bytes body;
        for (int i = 0; i < 3 * 1001; ++i)
            body.push_back(static_cast<std::uint8_t>(i * 37 + i / 11));
        ByteBuilder b = formhead();
        vhdr(b, 8000, compression);
        b.tag("CHAN").be32(4).be32(7).tag("BODY").be32(static_cast<std::uint32_t>(body.size())).bytes(body);
        dir.put("three.8svx", b);
        DiskFile bysamples(dir.path("three.8svx"));
        svxformat.beginread(&bysamples.f);
        std::vector<Sample> want = readsamples(svxformat, &bysamples.f);
        svxformat.endread(&bysamples.f);
        DiskFile byunits(dir.path("three.8svx"));
        svxformat.beginread(&byunits.f);
        std::vector<Sample> got;
        unsigned char units[64];
        // Requests run from 1 to 5 units over three channels. One of 1 or 2 cannot hold a frame
        // but must still give something, because a count of 0 ends the loop.
        for (int i = 0;; ++i) {
            int n = svxformat.readunits(&byunits.f, units, 1 + i % 5);
            if (n <= 0)
                break;
            for (int k = 0; k < n; ++k)
                got.push_back(static_cast<Sample>(static_cast<std::uint32_t>(units[k]) << 24));
        }
        svxformat.endread(&byunits.f);
        // The 3003 body bytes are three parts of 1001. Uncompressed, each byte is a sample;
        // compressed, two bytes of each part are the pad and the initial value, and the other 999
        // give two samples each, 5994 in all.
        EXPECT_EQ(got.size(), compression ? 3u * 2 * 999 : 3u * 1001) << compression;
        EXPECT_EQ(got, want) << compression;
    }
}

// A body its 32-bit fields cannot hold: BODY 0, which reads to the end of the file, and the
// FORM length at its largest.
TEST(SvxWrite, BodiesPastTheLengthFields)
{
    struct Case {
        std::uint64_t bodylen;
        std::uint32_t form;
        std::uint32_t body;
    };
    // The FORM length is the body plus 92, so this is the longest body for which it still fits,
    // 4294967203 bytes. One byte more and FORM stays at its largest value while the body length
    // becomes 0.
    const std::uint64_t largest = 0xFFFFFFFFull - 92;
    const Case cases[] = {
        {0, 92, 0},
        {largest, 0xFFFFFFFF, static_cast<std::uint32_t>(largest)},
        {largest + 1, 0xFFFFFFFF, 0},
        {0x100000000ull, 0xFFFFFFFF, 0},
        {0x100000000ull + 6, 0xFFFFFFFF, 0},
    };
    for (const Case& c : cases) {
        unsigned char h[SVXHEADER];
        svxheader(h, 8000, 2, c.bodylen);
        Bytes got(h, h + SVXHEADER);
        // Offsets 4, 20 and 96 are the FORM length, VHDR's first count and the BODY length, the
        // header's last four bytes. For 0x100000006, keeping the low 32 bits would store a
        // believable 6, where 0 is expected.
        EXPECT_EQ(Bytes(got.begin() + 4, got.begin() + 8), ByteBuilder().be32(c.form).get()) << c.bodylen;
        EXPECT_EQ(Bytes(got.begin() + 20, got.begin() + 24), ByteBuilder().be32(c.body).get()) << c.bodylen;
        EXPECT_EQ(Bytes(got.begin() + 96, got.end()), ByteBuilder().be32(c.body).get()) << c.bodylen;
    }
    // What the writer gives for the bytes that follow such a header reads back whole.
    unsigned char h[SVXHEADER];
    svxheader(h, 8000, 2, 0x100000000ull + 6);
    ScratchDir dir;
    dir.put("huge.8svx", ByteBuilder().bytes(Bytes(h, h + SVXHEADER)).u8(1).u8(2).u8(3).u8(4).u8(5).u8(6));
    DiskFile d(dir.path("huge.8svx"));
    svxformat.beginread(&d.f);
    EXPECT_EQ(d.f.params.channels, 2);
    EXPECT_EQ(readsamples(svxformat, &d.f), top8({1, 4, 2, 5, 3, 6}));
    svxformat.endread(&d.f);
}

// Each channel's part is read through a buffer of its own, 64 KiB at a time: parts longer
// than that go on where the last piece ended.
TEST(SvxRead, PartsLongerThanABufferReadWhole)
{
    // More than the 65536 bytes of a buffer, so each channel needs a second filling for its last
    // 4464 bytes.
    const std::size_t part = 70000;
    ByteBuilder file = formhead();
    vhdr(file, 8000).tag("CHAN").be32(4).be32(6).tag("BODY").be32(static_cast<std::uint32_t>(2 * part));
    std::vector<Sample> expected(2 * part);
    for (int c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < part; ++i) {
            // No period that divides the buffer: a piece read twice would show.
            auto byte = static_cast<std::uint8_t>(c == 0 ? i * 7 + i / 251 : i * 13 + i / 509 + 5);
            file.u8(byte);
            // The file is written part by part but read back frame by frame, so byte i of channel
            // c is expected at 2 * i + c.
            expected[2 * i + static_cast<std::size_t>(c)] = static_cast<Sample>(std::uint32_t{byte} << 24);
        }
    }
    MemSoundFile f(file);
    svxformat.beginread(f.get());
    ASSERT_EQ(f->params.channels, 2);
    EXPECT_EQ(readsamples(svxformat, f.get()), expected);
    svxformat.endread(f.get());
}

// A channel whose part cannot be reached ends the data as a fault of the file, kept for the
// run to report once the output is complete, instead of ending the run at once.
TEST(SvxRead, AChannelThatCannotBeReachedEndsTheData)
{
    ByteBuilder b = formhead();
    vhdr(b, 8000);
    // BODY states 2000 bytes, 1000 a channel, and holds 100: channel 1's part would begin 900
    // bytes past the end of the file.
    b.tag("CHAN").be32(4).be32(6).tag("BODY").be32(2000).fill(100, 1);
    Bytes file = b;
    // A stream that refuses a seek past its end, where channel 1's part would begin.
    MemoryBytes bytes{Bytes(file.begin(), file.end()), 0};
    // The seek is replaced in a copy of the table, so memoryio keeps its own for the other tests.
    IoTable io = memoryio;
    io.seek = [](void* handle, std::int64_t offset, int whence) {
        auto* m = static_cast<MemoryBytes*>(handle);
        std::int64_t base = whence == SEEK_SET   ? 0
                            : whence == SEEK_CUR ? static_cast<std::int64_t>(m->pos)
                                                 : static_cast<std::int64_t>(m->bytes.size());
        if (base + offset > static_cast<std::int64_t>(m->bytes.size())) {
            // The reader's message ends with the text for this errno value.
            errno = EINVAL;
            return -1;
        }
        return memoryio.seek(handle, offset, whence);
    };
    Stream stream(&io, &bytes);
    SoundFile f{};
    f.params = AudioParams{0, -1, -1, -1};
    f.filename = "mem";
    f.fp = &stream;
    f.cx = &testcontext();
    f.seekable = 1;
    svxformat.beginread(&f);
    // The empty string says that nothing was refused, and the inner check that no sample came out,
    // not even from the 100 bytes that channel 0 does have.
    EXPECT_EQ(fatalof([&] { EXPECT_TRUE(readsamples(svxformat, &f).empty()); }), "");
    EXPECT_STREQ(f.readfailure, "Can't seek channel 1: Invalid argument");
    svxformat.endread(&f);
    releaseowned(&f);
}
