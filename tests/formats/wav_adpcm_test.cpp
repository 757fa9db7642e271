// ADPCM in WAV: the fmt chunk's fields, blocks cut short or faulty, the fact count, and the
// layout the writer gives.
#include <gtest/gtest.h>

#include "core/diagnostics.h"
#include "formats/formats.h"
#include "support/support.h"

namespace {

// "fmt " of an ADPCM format: block align, 4 bits, the extension size, frames per block, then
// `extra` (MS ADPCM's predictor count and pairs).
Bytes adpcmfmt(int tag, int channels, std::uint32_t align, std::uint32_t frames, const Bytes& extra, int bits = 4)
{
    return ByteBuilder()
        .le16(static_cast<std::uint32_t>(tag))
        .le16(static_cast<std::uint32_t>(channels))
        .le32(8000)
        .le32(4000)
        .le16(align)
        .le16(static_cast<std::uint32_t>(bits))
        .le16(static_cast<std::uint32_t>(2 + extra.size()))
        .le16(frames)
        .bytes(extra);
}

Bytes adpcmwav(const Bytes& fmt, const Bytes& data, const Bytes& before = {})
{
    return ByteBuilder()
        .tag("RIFF")
        .le32(0)
        .tag("WAVE")
        .bytes(riffchunk("fmt ", fmt))
        .bytes(before)
        .bytes(riffchunk("data", data));
}

Bytes standardcoefs()
{
    ByteBuilder b;
    b.le16(7);
    for (int c : {256, 0, 512, -256, 0, 0, 192, 64, 240, 0, 460, -208, 392, -232})
        b.le16(static_cast<std::uint32_t>(c) & 0xFFFF);
    return b;
}

// An IMA block of one channel: first value, index, then nibbles.
Bytes imablock(int first, int index, std::size_t databytes, std::uint8_t fill)
{
    return ByteBuilder()
        .le16(static_cast<std::uint32_t>(first) & 0xFFFF)
        .u8(static_cast<unsigned>(index))
        .u8(0)
        .fill(databytes, fill);
}

struct Outcome {
    std::vector<Sample> samples;
    std::string failure;
};

Outcome readall(const Bytes& file)
{
    MemSoundFile f(file);
    f->filename = "in.wav";
    Outcome o;
    o.failure = fatalof([&] {
        wavformat.beginread(f.get());
        o.samples = readsamples(wavformat, f.get());
    });
    if (o.failure.empty() && f->readfailure)
        o.failure = f->readfailure;
    return o;
}

}  // namespace

// The coefficients are the header's: a table of one pair (2, -1) predicts 2a - b.
TEST(WavAdpcm, MsAdpcmTakesItsPredictorsFromTheHeader)
{
    Bytes coefs = ByteBuilder().le16(1).le16(512).le16(static_cast<std::uint32_t>(-256) & 0xFFFF);
    // Predictor 0, delta 16, values 100 then 110 (stored as the first, then the second), and
    // nibbles 0, 1: 2 × 110 - 100 = 120, then 2 × 120 - 110 + 16 = 146.
    Bytes block = ByteBuilder().u8(0).le16(16).le16(110).le16(100).u8(0x01);
    Outcome o = readall(adpcmwav(adpcmfmt(2, 1, 8, 4, coefs), block));
    ASSERT_EQ(o.failure, "");
    EXPECT_EQ(o.samples, (std::vector<Sample>{100 << 16, 110 << 16, 120 << 16, 146 << 16}));
}

TEST(WavAdpcm, Refusals)
{
    struct Case {
        Bytes file;
        std::string message;
    };
    const Case cases[] = {
        {adpcmwav(adpcmfmt(0x11, 1, 3, 0, {}), {}), "IMA ADPCM blocks of 3 bytes are smaller than their header"},
        {adpcmwav(adpcmfmt(2, 2, 13, 0, standardcoefs()), {}),
         "MS ADPCM blocks of 13 bytes are smaller than their header"},
        {adpcmwav(adpcmfmt(0x11, 1, 256, 505, {}, 3), {}), "Don't understand size"},
        {adpcmwav(adpcmfmt(0x11, 0, 256, 505, {}), {}), "IMA ADPCM with 0 channels"},
        {adpcmwav(adpcmfmt(2, 1, 256, 500, ByteBuilder().le16(9).zeros(8)), {}),
         "MS ADPCM header lists 9 predictors but holds fewer"},
        {adpcmwav(adpcmfmt(2, 1, 256, 500, ByteBuilder().le16(0)), {}), "MS ADPCM header lists no predictors"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readall(c.file).failure, c.message);
}

// What the data holds after its whole blocks: a part of a block holding its header gives
// the frames it holds; less than a header, or a header that is not one, ends the data with a
// message that names where the block begins.
TEST(WavAdpcm, BlocksCutShortOrFaulty)
{
    struct Case {
        Bytes data;
        std::size_t samples;
        std::string failure;
    };
    const Bytes whole = imablock(0, 0, 12, 0x11);  // 25 frames
    const std::size_t dataat = 12 + 8 + 20 + 8;
    auto cat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {cat(whole, whole), 50, ""},
        {cat(whole, imablock(5, 3, 4, 0x77)), 25 + 9, ""},
        {cat(whole, imablock(5, 3, 3, 0x77)), 25 + 1, ""},
        {cat(whole, Bytes{1, 2, 3}), 25,
         "File in.wav: IMA ADPCM block at offset " + std::to_string(dataat + 16) +
             " is cut short: 3 bytes hold no whole header"},
        {cat(whole, imablock(5, 89, 12, 0)), 25,
         "File in.wav: IMA ADPCM block at offset " + std::to_string(dataat + 16) + " has a step index above 88"},
        // a good block after the faulty one is not read
        {cat(cat(whole, imablock(5, 89, 12, 0)), whole), 25,
         "File in.wav: IMA ADPCM block at offset " + std::to_string(dataat + 16) + " has a step index above 88"},
    };
    for (const Case& c : cases) {
        Outcome o = readall(adpcmwav(adpcmfmt(0x11, 1, 16, 25, {}), c.data));
        EXPECT_EQ(o.samples.size(), c.samples);
        EXPECT_EQ(o.failure, c.failure);
    }
}

// The fact count ends the data inside the last block; one that would end it sooner, as
// libsndfile's stereo IMA files say, is not believed.
TEST(WavAdpcm, FactEndsTheDataOnlyInItsLastBlock)
{
    const Bytes block = imablock(0, 0, 12, 0x11);  // 25 frames
    Bytes data = block;
    data.insert(data.end(), block.begin(), block.end());
    for (auto [fact, frames] : {std::pair{30u, 30u}, {26u, 26u}, {50u, 50u}, {25u, 50u}, {10u, 50u}, {51u, 50u}}) {
        SCOPED_TRACE(fact);
        Outcome o = readall(adpcmwav(adpcmfmt(0x11, 1, 16, 25, {}), data, riffchunk("fact", ByteBuilder().le32(fact))));
        EXPECT_EQ(o.failure, "");
        EXPECT_EQ(o.samples.size(), frames);
    }
}

// The frames per block the header states, where fewer than a block holds, are the frames.
TEST(WavAdpcm, FramesPerBlockFromTheHeader)
{
    Outcome o = readall(adpcmwav(adpcmfmt(0x11, 1, 16, 20, {}), imablock(0, 0, 12, 0x11)));
    EXPECT_EQ(o.samples.size(), 20u);
}
