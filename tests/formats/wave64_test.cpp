// The 64-bit relatives of RIFF WAVE: RF64 and BW64 read through their ds64 chunk, Sony Wave64
// ("w64") read and written.
#include <gtest/gtest.h>

#include "core/diagnostics.h"
#include "formats/formats.h"
#include "support/support.h"

namespace {

// The 12 bytes that follow a four-letter tag to make up a 16-byte chunk GUID. The opening "riff"
// GUID ends differently, so w64head spells that one out.
const Bytes W64TAIL = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};

// Puts the low half first, as a little-endian 64-bit number lies, and returns the same builder so
// that calls can be chained.
ByteBuilder& le64(ByteBuilder& b, std::uint64_t v)
{
    return b.le32(static_cast<std::uint32_t>(v)).le32(static_cast<std::uint32_t>(v >> 32));
}

// A Wave64 chunk: its GUID, a length that counts the 24 header bytes, the body, zeros to 8.
ByteBuilder& w64chunk(ByteBuilder& b, const std::string& tag, const Bytes& body, std::uint64_t stated = 0)
{
    b.tag(tag).bytes(W64TAIL);
    // A nonzero `stated` replaces the true length, for tests of faulty lengths. 0 means 24 plus
    // the body, with the padding left out.
    le64(b, stated != 0 ? stated : 24 + body.size()).bytes(body);
    // The zeros that bring the body to a multiple of 8: 5 bytes get 3, and 8 bytes get none.
    return b.zeros(-body.size() & 7);
}

// The 40 bytes ahead of the first chunk: a 16-byte GUID, the 8-byte file length and the 16-byte
// "wave" GUID. The length is 0, so the reading tests also show that it is not relied on.
ByteBuilder w64head()
{
    ByteBuilder b;
    b.tag("riff").bytes({0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00});
    le64(b, 0).tag("wave").bytes(W64TAIL);
    return b;
}

// A PCM fmt body of 16 bytes. The name does not fix the sample width: the writing test asks for 8
// bits.
Bytes fmt16(std::uint32_t channels, std::uint32_t rate, std::uint32_t bits)
{
    return ByteBuilder()
        .le16(1)
        .le16(channels)
        .le32(rate)
        .le32(rate * channels * bits / 8)
        .le16(channels * bits / 8)
        .le16(bits);
}

std::string readfault(const Bytes& file, const FormatHandler& h)
{
    MemSoundFile f(file);
    return fatalof([&] { h.beginread(f.get()); });
}

}  // namespace

TEST(Rf64Read, TheDataLengthOfDs64)
{
    // The 32-bit lengths say all ones; ds64 says 4 bytes of data, and a chunk follows them.
    for (std::string magic : {"RF64", "BW64"}) {
        ByteBuilder b;
        b.tag(magic).le32(0xFFFFFFFF).tag("WAVE").tag("ds64").le32(28);
        // ds64 holds the RIFF length, the data length and the sample count, then a 32-bit table
        // count of 0: 3 * 8 + 4 = 28 bytes.
        le64(b, 60);
        le64(b, 4);
        le64(b, 2).le32(0).tag("fmt ").le32(16).bytes(fmt16(1, 8000, 16));
        // The LIST chunk behind the 4 data bytes would be read as further samples if the length
        // from ds64 were not applied.
        b.tag("data").le32(0xFFFFFFFF).le16(0x1234).le16(0x8000).tag("LIST").le32(4).tag("INFO");
        MemSoundFile f(b);
        wavformat.beginread(f.get());
        EXPECT_EQ(readsamples(wavformat, f.get()), (std::vector<Sample>{0x12340000, INT32_MIN})) << magic;
    }
    // A stated 32-bit length counts in RF64 too.
    ByteBuilder b;
    // Here the two lengths disagree: ds64 says 100 and the data chunk itself says 2. The chunk's
    // own length wins because it is not all ones, so one sample is read and 0x8000 is left.
    b.tag("RF64").le32(0xFFFFFFFF).tag("WAVE").tag("ds64").le32(28);
    le64(b, 60);
    le64(b, 100);
    le64(b, 0).le32(0).tag("fmt ").le32(16).bytes(fmt16(1, 8000, 16));
    b.tag("data").le32(2).le16(0x1234).le16(0x8000);
    MemSoundFile f(b);
    wavformat.beginread(f.get());
    EXPECT_EQ(readsamples(wavformat, f.get()), (std::vector<Sample>{0x12340000}));
}

TEST(Rf64Read, Refusals)
{
    const Bytes fmt = ByteBuilder().tag("fmt ").le32(16).bytes(fmt16(1, 8000, 16));
    struct Case {
        Bytes file;
        std::string message;
    };
    // A ds64 stated as 8 bytes is too short for its fields and counts as none at all. One stated
    // as 28 bytes with 10 or 20 present is taken as cut off, with a message of its own.
    const Case cases[] = {
        {ByteBuilder().tag("RF64").le32(0).tag("WAVE").bytes(fmt), "RF64 file has no ds64 chunk first"},
        {ByteBuilder().tag("RF64").le32(0).tag("WAVE").tag("ds64").le32(8).zeros(8),
         "RF64 file has no ds64 chunk first"},
        {ByteBuilder().tag("RF64").le32(0).tag("WAVE").tag("ds64").le32(28).zeros(10),
         "RF64 file ends in its ds64 chunk"},
        {ByteBuilder().tag("RF64").le32(0).tag("WAVE").tag("ds64").le32(28).zeros(20),
         "RF64 file ends in its ds64 chunk"},
        {ByteBuilder().tag("RF64").le32(0).tag("WAVX"), "Not a WAVE file"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readfault(c.file, wavformat), c.message) << c.message;
}

TEST(W64Read, ChunksAroundTheData)
{
    // A chunk before fmt, an 18-byte fmt (padded to 24), a chunk between, one after the data.
    ByteBuilder b = w64head();
    // The stated length is 24 + 5 = 29 but the next chunk starts 32 bytes on, so the reader must
    // round up to 8 to find fmt.
    w64chunk(b, "junk", Bytes(5, 7));
    Bytes fmt = fmt16(2, 11025, 16);
    fmt.push_back(0);
    fmt.push_back(0);
    w64chunk(b, "fmt ", fmt);
    w64chunk(b, "fact", Bytes(4, 1));
    // Nine bytes: four 16-bit samples and one byte over. Neither that byte nor the 7 zeros of
    // padding may turn into a sample.
    w64chunk(b, "data", ByteBuilder().le16(0x1234).le16(0x8000).le16(1).le16(2).u8(9).get());
    w64chunk(b, "levl", Bytes(16, 3));
    MemSoundFile f(b);
    w64format.beginread(f.get());
    EXPECT_EQ(f->params.channels, 2);
    EXPECT_EQ(f->params.rate, 11025);
    EXPECT_EQ(readsamples(w64format, f.get()), (std::vector<Sample>{0x12340000, INT32_MIN, 0x10000, 0x20000}));
}

TEST(W64Read, Refusals)
{
    ByteBuilder nofmt = w64head();
    w64chunk(nofmt, "data", Bytes(4, 0));
    ByteBuilder nodata = w64head();
    w64chunk(nodata, "fmt ", fmt16(1, 8000, 16));
    ByteBuilder shortchunk = w64head();
    // 23 is one less than the 24 header bytes a Wave64 length has to count.
    w64chunk(shortchunk, "fmt ", fmt16(1, 8000, 16), 23);
    ByteBuilder past = w64head();
    w64chunk(past, "junk", Bytes(8, 0), 1000);
    // Cut to 39 bytes below, one short of a whole file header.
    Bytes head = w64head();
    // 40 bytes, as long as a Wave64 header, so it is turned down for its contents and not its
    // length, and the message points to the format it looks like.
    Bytes riff = ByteBuilder().tag("RIFF").le32(0).tag("WAVE").zeros(28);
    struct Case {
        Bytes file;
        std::string message;
    };
    const Case cases[] = {
        {nofmt, "Missing fmt spec"},
        {nodata, "Missing data portion"},
        {shortchunk, "Wave64 chunk length 23 is shorter than its header"},
        {past, "Missing fmt spec"},
        {Bytes(head.begin(), head.begin() + 39), "Not a Sony Wave64 file"},
        {riff, "Not a Sony Wave64 file\nmem looks like a RIFF WAVE file: try '-t wav'"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readfault(c.file, w64format), c.message) << c.message;
}

TEST(W64Write, HeaderRewrittenWithTheLengthsAndTheDataPadded)
{
    for (bool seekable : {true, false}) {
        MemSoundFile f;
        f->params = AudioParams{8000, SIZE_BYTES, STYLE_SIGNED, 1};
        f->seekable = seekable;
        w64format.beginwrite(f.get());
        EXPECT_EQ(f->params.style, STYLE_UNSIGNED);
        std::vector<Sample> s(5, 0);
        w64format.write(f.get(), s.data(), 5);
        w64format.endwrite(f.get());
        // an output that cannot seek keeps lengths that read to its end
        const std::uint64_t unknown = 0x7FFFFFFFFFFF0000u;
        // Only the 16-byte "riff" GUID is kept from w64head, because the length that follows must
        // be the real one here and not 0.
        ByteBuilder want = w64head();
        Bytes all = want.get();
        want = ByteBuilder();
        want.bytes(Bytes(all.begin(), all.begin() + 16));
        // The file length counts everything, its own header and the padding too: 40 + 40 for fmt +
        // 24 + 5 + 3 = 112.
        le64(want, seekable ? 112 : unknown).tag("wave").bytes(W64TAIL).tag("fmt ").bytes(W64TAIL);
        le64(want, 40).bytes(fmt16(1, 8000, 8)).tag("data").bytes(W64TAIL);
        // The data length is 24 + 5 = 29, without the 3 padding zeros, which are written whether
        // the output can seek or not. The samples are 0x80 because the signed 8-bit request became
        // unsigned.
        le64(want, seekable ? 29 : unknown).fill(5, 0x80).zeros(3);
        EXPECT_EQ(f.contents(), want.get()) << seekable;
    }
}
