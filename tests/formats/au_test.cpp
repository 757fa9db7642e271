/*
 * Exercises auformat, the reader and writer of Sun/NeXT audio, on files held in memory. Reading
 * tests build a file byte by byte, pass it to beginread, then check the parameters it set and the
 * samples that follow. Writing tests set the parameters first, call beginwrite and compare the
 * bytes produced; one goes on through write and endwrite to see the finished header. Samples are
 * 32-bit and left-justified, so a 16-bit 0x1234 is expected as 0x12340000.
 */
#include <gtest/gtest.h>

#include "core/diagnostics.h"
#include "formats/formats.h"
#include "support/support.h"

namespace {

// Builds the fixed header of six big-endian 32-bit fields, 24 bytes in all. hdrsize is stored as
// given, so a caller that passes 28 must append the 4 info bytes itself. The default datasize,
// 0xFFFFFFFF, means the length is unknown, and samples are then read to the end of the file.
Bytes sunheader(std::uint32_t hdrsize, std::uint32_t encoding, std::uint32_t rate = 8000, std::uint32_t ch = 1,
                std::uint32_t datasize = 0xFFFFFFFF)
{
    return ByteBuilder().tag(".snd").be32(hdrsize).be32(datasize).be32(encoding).be32(rate).be32(ch);
}

}  // namespace

TEST(AuRead, BigEndianSunFile)
{
    MemSoundFile f(ByteBuilder().bytes(sunheader(24, 3, 11025, 2)).be16(0x1234).be16(0x8000));
    auformat.beginread(f.get());
    EXPECT_EQ(f->params.rate, 11025);
    EXPECT_EQ(f->params.channels, 2);
    EXPECT_EQ(f->params.size, SIZE_SHORTS);
    EXPECT_EQ(f->params.style, STYLE_SIGNED);
    // The samples are big-endian here, so only a little-endian host has to swap them.
    EXPECT_EQ(f->swap, littlehost() ? 1 : 0);
    EXPECT_EQ(readsamples(auformat, f.get()), (std::vector<Sample>{0x12340000, INT32_MIN}));
}

TEST(AuRead, DecFileIsLittleEndian)
{
    // The magic word and every later field are little-endian, and so is the sample data. The swap
    // flag is therefore the reverse of the one for a big-endian file.
    MemSoundFile f(ByteBuilder().le32(0x2E736400).le32(24).le32(2).le32(3).le32(8000).le32(1).le16(0x1234));
    auformat.beginread(f.get());
    EXPECT_EQ(f->params.rate, 8000);
    EXPECT_EQ(f->swap, littlehost() ? 0 : 1);
    EXPECT_EQ(readsamples(auformat, f.get()), (std::vector<Sample>{0x12340000}));
}

TEST(AuRead, EncodingsAndInfo)
{
    // A header size of 28 leaves 4 bytes of info text after the fixed fields. They must be
    // skipped: exactly one sample is expected, decoded from 0x80, and reading "abcd" as audio
    // would give five.
    MemSoundFile ulaw(ByteBuilder().bytes(sunheader(28, 1)).tag("abcd").u8(0x80));
    auformat.beginread(ulaw.get());
    EXPECT_EQ(ulaw->params.style, STYLE_ULAW);
    EXPECT_EQ(readsamples(auformat, ulaw.get()), (std::vector<Sample>{32124 * 65536}));
    MemSoundFile s8(ByteBuilder().bytes(sunheader(24, 2)).u8(0x80));
    auformat.beginread(s8.get());
    EXPECT_EQ(s8->params.size, SIZE_BYTES);
    EXPECT_EQ(s8->params.style, STYLE_SIGNED);
}

TEST(AuRead, Refusals)
{
    struct Case {
        Bytes file;
        std::string message;
    };
    // An empty file gets the same message as a wrong magic word. Size 23 is one byte short of the
    // fixed fields. Size 100 promises 76 info bytes where 36 follow, and 0xFFFFFFF0, negative if
    // taken as a signed 32-bit number, must run into the end of the file in the same way.
    const Case cases[] = {
        {ByteBuilder().tag("RIFF").zeros(20),
         "Sun/NeXT/DEC header doesn't start with magic word\nTry the '.ul' file type with '-t ul -r 8000 filename'"},
        {{},
         "Sun/NeXT/DEC header doesn't start with magic word\nTry the '.ul' file type with '-t ul -r 8000 filename'"},
        {sunheader(23, 3), "Sun/NeXT header size too small."},
        {sunheader(24, 8),
         "Unsupported encoding in Sun/NeXT header.\nOnly U-law, A-law, signed 8-, 16-, 24- and 32-bit "
         "and 32- and 64-bit floating-point data are supported."},
        {sunheader(24, 23), "Sun audio encoding 23 (G.721 4-bit ADPCM) is not supported; 'ffmpeg -i mem -c:a "
                            "pcm_s16be out.au' decodes it"},
        {sunheader(24, 26), "Sun audio encoding 26 (G.723 5-bit ADPCM) is not supported; 'ffmpeg -i mem -c:a "
                            "pcm_s16be out.au' decodes it"},
        {ByteBuilder().bytes(sunheader(100, 3)).zeros(36), "Unexpected EOF in Sun/NeXT header info."},
        {ByteBuilder().bytes(sunheader(0xFFFFFFF0, 3)).zeros(36), "Unexpected EOF in Sun/NeXT header info."},
    };
    for (const Case& c : cases) {
        MemSoundFile f(c.file);
        EXPECT_EQ(fatalof([&] { auformat.beginread(f.get()); }), c.message);
    }
}

// The header goes out before the length is known, so endwrite has to put the real size in place of
// 0xFFFFFFFF: 1000 samples of 2 bytes make 2000.
TEST(AuWrite, HeaderAndRewrite)
{
    MemSoundFile f;
    f->params = AudioParams{8000, SIZE_SHORTS, STYLE_SIGNED, 1};
    auformat.beginwrite(f.get());
    std::vector<Sample> s(1000, 0x01020000);
    auformat.write(f.get(), s.data(), 1000);
    auformat.endwrite(f.get());
    Bytes all = f.contents();
    // An assertion that stops the test, since the lines below index into these bytes.
    ASSERT_EQ(all.size(), 24u + 2000);
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 24),
              Bytes(ByteBuilder().tag(".snd").be32(24).be32(2000).be32(3).be32(8000).be32(1)));
    // The top 16 bits of 0x01020000 are stored high byte first.
    EXPECT_EQ(all[24], 1);
    EXPECT_EQ(all[25], 2);
}

// Unsigned data is stored as signed linear of its size, exactly and at its own rate; u-law only
// when asked; floating point, which Sun audio has no code for here, is refused.
TEST(AuWrite, EachSizeAndStyleHasAnEncodingAtItsOwnRate)
{
    struct Case {
        int size;
        int style;
        std::uint32_t encoding;  // 0: refused
        // The style that beginwrite must leave in the parameters, which can differ from the one
        // asked for.
        int wantstyle;
    };
    // U-law keeps its style only with byte samples; with 16-bit ones it becomes signed linear,
    // encoding 3.
    const Case cases[] = {
        {SIZE_BYTES, STYLE_UNSIGNED, 2, STYLE_SIGNED},  {SIZE_BYTES, STYLE_SIGNED, 2, STYLE_SIGNED},
        {SIZE_BYTES, STYLE_ULAW, 1, STYLE_ULAW},        {SIZE_BYTES, STYLE_ALAW, 27, STYLE_ALAW},
        {SIZE_SHORTS, STYLE_UNSIGNED, 3, STYLE_SIGNED}, {SIZE_SHORTS, STYLE_SIGNED, 3, STYLE_SIGNED},
        {SIZE_SHORTS, STYLE_ULAW, 3, STYLE_SIGNED},     {SIZE_24BIT, STYLE_UNSIGNED, 4, STYLE_SIGNED},
        {SIZE_LONGS, STYLE_UNSIGNED, 5, STYLE_SIGNED},  {SIZE_FLOATS, STYLE_SIGNED, 6, STYLE_SIGNED},
        {SIZE_DOUBLES, STYLE_SIGNED, 7, STYLE_SIGNED},  {SIZE_IEEE, STYLE_SIGNED, 0, 0},
    };
    for (const Case& c : cases) {
        MemSoundFile f;
        f->params = AudioParams{44100, c.size, c.style, 1};
        std::string message = fatalof([&] { auformat.beginwrite(f.get()); });
        if (c.encoding == 0) {
            EXPECT_EQ(message, "Sun/NeXT audio output stores no samples of this size: use -b, -w, -3, -l, -f or -d");
            // The refusal has to come before any byte is written.
            EXPECT_EQ(f.contents(), Bytes()) << c.size;
            continue;
        }
        EXPECT_EQ(message, "") << c.size << " " << c.style;
        EXPECT_EQ(f->params.size, c.size);
        EXPECT_EQ(f->params.style, c.wantstyle);
        EXPECT_EQ(f->params.rate, 44100);
        // With no samples written and endwrite not called, the size field still says unknown.
        EXPECT_EQ(f.contents(),
                  Bytes(ByteBuilder().tag(".snd").be32(24).be32(0xFFFFFFFF).be32(c.encoding).be32(44100).be32(1)))
            << c.size << " " << c.style;
    }
}

TEST(AuRead, StopsAtTheStatedDataSize)
{
    struct Case {
        const char* name;
        Bytes file;
        std::vector<Sample> samples;
    };
    // A size of 3 bytes holds one whole 16-bit sample, so the odd byte is dropped. A size of 1000
    // with 2 bytes present is no error: the samples that exist are delivered.
    const Case cases[] = {
        {"trailing bytes",
         ByteBuilder().bytes(sunheader(24, 2, 8000, 1, 2)).u8(1).u8(2).tag("junk"),
         {0x01000000, 0x02000000}},
        {"exact length", ByteBuilder().bytes(sunheader(24, 2, 8000, 1, 2)).u8(1).u8(2), {0x01000000, 0x02000000}},
        {"size 0", ByteBuilder().bytes(sunheader(24, 2, 8000, 1, 0)).u8(1).u8(2), {}},
        {"after info text", ByteBuilder().bytes(sunheader(28, 2, 8000, 1, 1)).tag("abcd").u8(1).u8(2), {0x01000000}},
        {"stereo 16-bit followed by bytes",
         ByteBuilder().bytes(sunheader(24, 3, 8000, 2, 4)).be16(0x1234).be16(0x8000).be16(0x5555),
         {0x12340000, INT32_MIN}},
        {"half a 16-bit sample",
         ByteBuilder().bytes(sunheader(24, 3, 8000, 1, 3)).be16(0x1234).be16(0x5678),
         {0x12340000}},
        {"size unknown",
         ByteBuilder().bytes(sunheader(24, 2, 8000, 1, 0xFFFFFFFF)).u8(1).u8(2).u8(3),
         {0x01000000, 0x02000000, 0x03000000}},
        {"size past the end of the file",
         ByteBuilder().bytes(sunheader(24, 2, 8000, 1, 1000)).u8(1).u8(2),
         {0x01000000, 0x02000000}},
    };
    for (const Case& c : cases) {
        MemSoundFile f(c.file);
        auformat.beginread(f.get());
        // Asking for one sample at a time makes the reader carry the remaining size from call to
        // call.
        EXPECT_EQ(readsamples(auformat, f.get(), 1), c.samples) << c.name;
    }
}
