#include <gtest/gtest.h>

#include "core/diagnostics.h"
#include "formats/formats.h"
#include "support/support.h"

namespace {

ByteBuilder wavhead(std::uint32_t fmtlen, std::uint32_t tag, std::uint32_t ch, std::uint32_t rate, std::uint32_t bits)
{
    ByteBuilder b;
    b.tag("RIFF")
        .le32(0)
        .tag("WAVE")
        .tag("fmt ")
        .le32(fmtlen)
        .le16(tag)
        .le16(ch)
        .le32(rate)
        .le32(rate * ch * bits / 8)
        .le16(ch * bits / 8)
        .le16(bits);
    if (fmtlen > 16)
        b.zeros(fmtlen - 16);
    return b;
}

}  // namespace

TEST(WavRead, DataLengthLimitsTheSamples)
{
    MemSoundFile f(wavhead(18, 1, 1, 8000, 16).tag("data").le32(4).le16(0x1234).le16(0x8000).tag("LIST").le32(0));
    wavformat.beginread(f.get());
    EXPECT_EQ(f->params.rate, 8000);
    EXPECT_EQ(f->params.size, SIZE_SHORTS);
    EXPECT_EQ(readsamples(wavformat, f.get()), (std::vector<Sample>{0x12340000, INT32_MIN}));
}

TEST(WavRead, EightBitIsUnsignedAndLongDataLengthsReadToTheEnd)
{
    MemSoundFile f(wavhead(16, 1, 2, 22050, 8).tag("data").le32(0xFFFFFFFF).u8(0x80).u8(0xFF).u8(0x00));
    wavformat.beginread(f.get());
    EXPECT_EQ(f->params.channels, 2);
    EXPECT_EQ(f->params.style, STYLE_UNSIGNED);
    EXPECT_EQ(readsamples(wavformat, f.get()), (std::vector<Sample>{0, 0x7F000000, INT32_MIN}));
}

TEST(WavRead, Refusals)
{
    struct Case {
        Bytes file;
        std::string message;
    };
    const Case cases[] = {
        {ByteBuilder().tag("RIFX").zeros(40), "Not a RIFF file"},
        {ByteBuilder().tag("RI"), "Not a RIFF file"},
        {ByteBuilder().tag("RIFF").le32(0).tag("AVI ").zeros(30), "Not a WAVE file"},
        {ByteBuilder().tag("RIFF").le32(0).tag("WAVE").tag("LIST").zeros(30), "Missing fmt spec"},
        {wavhead(16, 3, 1, 8000, 32).tag("data").le32(0), "Don't understand format"},
        {wavhead(16, 1, 1, 8000, 24).tag("data").le32(0), "Don't understand size"},
        {wavhead(16, 1, 1, 8000, 16).tag("LIST").le32(4).tag("abcd").tag("data").le32(0), "Missing data portion"},
        {wavhead(16, 1, 1, 8000, 16), "Missing data portion"},
    };
    for (const Case& c : cases) {
        MemSoundFile f(c.file);
        EXPECT_EQ(fatalof([&] { wavformat.beginread(f.get()); }), c.message);
    }
}

TEST(WavWrite, HeaderRewrittenWithTheLengths)
{
    MemSoundFile f;
    f->params = AudioParams{8000, SIZE_SHORTS, STYLE_UNSIGNED, 2};
    wavformat.beginwrite(f.get());
    EXPECT_EQ(f->params.style, STYLE_SIGNED);
    ByteBuilder provisional;
    provisional.tag("RIFF")
        .le32(36)
        .tag("WAVE")
        .tag("fmt ")
        .le32(16)
        .le16(1)
        .le16(2)
        .le32(8000)
        .le32(32000)
        .le16(4)
        .le16(16)
        .tag("data")
        .le32(0);
    EXPECT_EQ(f.contents(), provisional.get());
    std::vector<Sample> s(500, 0);
    wavformat.write(f.get(), s.data(), 250);
    wavformat.write(f.get(), s.data(), 250);
    wavformat.endwrite(f.get());
    Bytes all = f.contents();
    ByteBuilder expected;
    expected.tag("RIFF")
        .le32(1036)
        .tag("WAVE")
        .tag("fmt ")
        .le32(16)
        .le16(1)
        .le16(2)
        .le32(8000)
        .le32(32000)
        .le16(4)
        .le16(16)
        .tag("data")
        .le32(1000);
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 44), expected.get());
    EXPECT_EQ(all.size(), 1044u);
}

TEST(WavWrite, SizesAndStyles)
{
    struct Case {
        int size;
        int style;
        int wantsize;
        int wantstyle;
        int bits;
    };
    const Case cases[] = {
        {SIZE_BYTES, STYLE_SIGNED, SIZE_BYTES, STYLE_UNSIGNED, 8},
        {SIZE_BYTES, STYLE_ULAW, SIZE_BYTES, STYLE_UNSIGNED, 8},
        {SIZE_SHORTS, STYLE_UNSIGNED, SIZE_SHORTS, STYLE_SIGNED, 16},
        {SIZE_FLOATS, STYLE_SIGNED, SIZE_LONGS, STYLE_SIGNED, 32},
    };
    for (const Case& c : cases) {
        MemSoundFile f;
        f->params = AudioParams{8000, c.size, c.style, 1};
        wavformat.beginwrite(f.get());
        EXPECT_EQ(f->params.size, c.wantsize);
        EXPECT_EQ(f->params.style, c.wantstyle);
        EXPECT_EQ(f.contents()[34], c.bits);
    }
    MemSoundFile f;
    f->params = AudioParams{8000, SIZE_BYTES, STYLE_SIGNED, 1};
    wavformat.beginwrite(f.get());
    Sample zero = 0;
    wavformat.write(f.get(), &zero, 1);
    EXPECT_EQ(f.contents().back(), 0x80);
}

TEST(WavWrite, RefusesAStreamMarkedUnseekable)
{
    MemSoundFile f;
    f->params = AudioParams{8000, SIZE_SHORTS, STYLE_SIGNED, 1};
    f->seekable = 0;
    EXPECT_EQ(fatalof([&] { wavformat.beginwrite(f.get()); }), "Output .wav file must be a file, not a pipe");
}

TEST(WavWrite, ChannelCountsTheHeaderCannotHold)
{
    // The block alignment (bytes per frame) is a 16-bit field.
    struct Case {
        int size;
        int channels;
        std::string message;
    };
    const Case cases[] = {
        {SIZE_BYTES, 65535, ""},
        {SIZE_BYTES, 65536, "WAV output must have 1 to 65535 channels, not 65536"},
        {SIZE_SHORTS, 32767, ""},
        {SIZE_SHORTS, 32768, "WAV output must have 1 to 32767 channels, not 32768"},
        {SIZE_SHORTS, 1000000, "WAV output must have 1 to 32767 channels, not 1000000"},
        {SIZE_SHORTS, 0, "WAV output must have 1 to 32767 channels, not 0"},
        {SIZE_SHORTS, -3, "WAV output must have 1 to 32767 channels, not -3"},
    };
    for (const Case& c : cases) {
        MemSoundFile f;
        f->params = AudioParams{44100, c.size, STYLE_SIGNED, c.channels};
        EXPECT_EQ(fatalof([&] { wavformat.beginwrite(f.get()); }), c.message) << c.channels;
        Bytes head = f.contents();
        if (!c.message.empty()) {
            EXPECT_TRUE(head.empty()) << c.channels;
            continue;
        }
        ASSERT_EQ(head.size(), 44u);
        // channels, bytes per second and block alignment, all as stored
        std::uint32_t align = static_cast<std::uint32_t>(c.channels * c.size);
        EXPECT_EQ(Bytes(head.begin() + 22, head.begin() + 24), le16s({c.channels}));
        EXPECT_EQ(Bytes(head.begin() + 28, head.begin() + 36),
                  ByteBuilder().le32(44100 * align).le16(align).le16(c.size * 8).get())
            << c.channels;
    }
}
