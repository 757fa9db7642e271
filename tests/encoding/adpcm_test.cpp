// The ADPCM block codecs against models written from their definitions, block by block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "encoding/adpcm.h"

namespace {

// IMA ADPCM as the recommended practice spells it out: the difference is the sum of the
// step's shifts that the nibble's bits select, then the sum is clamped and the index moves.
struct ImaModel {
    int predictor;
    int index;
    int expand(unsigned nibble)
    {
        static const int change[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};
        int step = IMA_STEPS[index];
        int diff = step >> 3;
        if (nibble & 4)
            diff += step;
        if (nibble & 2)
            diff += step >> 1;
        if (nibble & 1)
            diff += step >> 2;
        predictor += (nibble & 8) ? -diff : diff;
        predictor = std::max(-32768, std::min(32767, predictor));
        index = std::max(0, std::min(88, index + change[nibble]));
        return predictor;
    }
};

std::vector<std::uint8_t> pseudorandom(std::size_t n, std::uint32_t seed)
{
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return v;
}

AdpcmLayout layoutof(const AdpcmCodec& c, int channels, std::uint32_t bytes)
{
    static const std::int16_t coefs[14] = {256, 0, 512, -256, 0, 0, 192, 64, 240, 0, 460, -208, 392, -232};
    return {channels, bytes, c.framesin(bytes, channels), 7, coefs};
}

}  // namespace

TEST(ImaAdpcm, BlocksDecodeAsTheRecommendedPractice)
{
    for (int channels : {1, 2, 3}) {
        SCOPED_TRACE(channels);
        const std::uint32_t bytes = 36 * static_cast<std::uint32_t>(channels);
        std::vector<std::uint8_t> block = pseudorandom(bytes, 7 + static_cast<std::uint32_t>(channels));
        // Headers at both ends of the range and a step index at either limit.
        const int firsts[3] = {32767, -32768, 100};
        const int indices[3] = {88, 0, 40};
        for (int c = 0; c < channels; ++c) {
            block[4 * c] = static_cast<std::uint8_t>(firsts[c] & 0xFF);
            block[4 * c + 1] = static_cast<std::uint8_t>((firsts[c] >> 8) & 0xFF);
            block[4 * c + 2] = static_cast<std::uint8_t>(indices[c]);
        }
        AdpcmLayout l = layoutof(imaadpcmcodec, channels, bytes);
        ASSERT_EQ(l.frames, 65u);
        std::vector<std::int16_t> out(l.frames * static_cast<std::size_t>(channels));
        ASSERT_EQ(imaadpcmcodec.decode(l, block.data(), l.frames, out.data()), nullptr);
        for (int c = 0; c < channels; ++c) {
            ImaModel m{firsts[c], indices[c]};
            EXPECT_EQ(out[c], firsts[c]);
            for (std::uint32_t f = 1; f < l.frames; ++f) {
                std::uint32_t g = (f - 1) / 8, k = (f - 1) % 8;
                unsigned byte = block[4 * channels + g * 4 * channels + 4 * c + k / 2];
                int want = m.expand((k & 1) ? byte >> 4 : byte & 15);
                ASSERT_EQ(out[f * channels + c], want) << "frame " << f << " channel " << c;
            }
        }
    }
}

TEST(ImaAdpcm, AStepIndexAbove88IsAFault)
{
    std::vector<std::uint8_t> block(8, 0);
    block[2] = 89;
    AdpcmLayout l = layoutof(imaadpcmcodec, 1, 8);
    std::vector<std::int16_t> out(l.frames);
    EXPECT_STREQ(imaadpcmcodec.decode(l, block.data(), l.frames, out.data()), "a step index above 88");
}

TEST(AdpcmCodecs, FramesOfABlockAndBytesOfFrames)
{
    struct Case {
        const AdpcmCodec* codec;
        int channels;
        std::uint32_t bytes;
        std::uint32_t frames;
    };
    const Case cases[] = {
        {&imaadpcmcodec, 1, 256, 505}, {&imaadpcmcodec, 2, 2048, 2041}, {&imaadpcmcodec, 1, 3, 0},
        {&imaadpcmcodec, 1, 4, 1},     {&imaadpcmcodec, 1, 7, 1},       {&imaadpcmcodec, 2, 15, 1},
        {&imaadpcmcodec, 2, 16, 9},    {&msadpcmcodec, 1, 256, 500},    {&msadpcmcodec, 2, 2048, 2036},
        {&msadpcmcodec, 1, 6, 0},      {&msadpcmcodec, 1, 7, 2},        {&msadpcmcodec, 2, 15, 3},
        {&msadpcmcodec, 3, 22, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.codec->name) + " " + std::to_string(c.channels) + " " + std::to_string(c.bytes));
        EXPECT_EQ(c.codec->framesin(c.bytes, c.channels), c.frames);
        if (c.frames > 0) {
            EXPECT_GE(c.codec->framesin(c.codec->bytesfor(c.frames, c.channels), c.channels), c.frames);
        }
    }
}

// MS ADPCM as the RIFF multimedia update gives it: a prediction from the last two values
// through the block's coefficients, divided by 256; the signed nibble times the delta added
// and clamped; the delta scaled by the adaptation table, divided by 256, never below 16.
// (libsndfile shifts the prediction right, which differs for negative sums.)
TEST(MsAdpcm, BlocksDecodeAsTheDefinition)
{
    static const int adapt[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        const std::uint32_t bytes = 7 * static_cast<std::uint32_t>(channels) + 40;
        std::vector<std::uint8_t> block = pseudorandom(bytes, 99);
        for (int c = 0; c < channels; ++c) {
            block[c] = static_cast<std::uint8_t>(c == 0 ? 5 : 6);  // the predictors with a negative coefficient
            block[channels + 2 * c] = static_cast<std::uint8_t>(c == 0 ? 20 : 200);  // first deltas
            block[channels + 2 * c + 1] = 0;
        }
        AdpcmLayout l = layoutof(msadpcmcodec, channels, bytes);
        std::vector<std::int16_t> out(l.frames * static_cast<std::size_t>(channels));
        ASSERT_EQ(msadpcmcodec.decode(l, block.data(), l.frames, out.data()), nullptr);
        auto s16 = [&](std::size_t at) { return static_cast<std::int16_t>(block[at] | (block[at + 1] << 8)); };
        for (int c = 0; c < channels; ++c) {
            int c1 = l.coefs[2 * block[c]], c2 = l.coefs[2 * block[c] + 1];
            int delta = s16(static_cast<std::size_t>(channels + 2 * c));
            int s1 = s16(static_cast<std::size_t>(3 * channels + 2 * c));
            int s2 = s16(static_cast<std::size_t>(5 * channels + 2 * c));
            EXPECT_EQ(out[c], s2);
            EXPECT_EQ(out[channels + c], s1);
            for (std::uint32_t f = 2; f < l.frames; ++f) {
                std::uint32_t i = (f - 2) * static_cast<std::uint32_t>(channels) + static_cast<std::uint32_t>(c);
                unsigned nibble = (i & 1) ? block[7 * channels + i / 2] & 15 : block[7 * channels + i / 2] >> 4;
                long predicted = (static_cast<long>(s1) * c1 + static_cast<long>(s2) * c2) / 256;
                long v = predicted + (static_cast<int>(nibble) - ((nibble & 8) ? 16 : 0)) * static_cast<long>(delta);
                v = std::max(-32768L, std::min(32767L, v));
                ASSERT_EQ(out[f * channels + c], v) << "frame " << f;
                s2 = s1;
                s1 = static_cast<int>(v);
                // Held below where the next product would leave 32 bits.
                delta = std::min(std::max(16L, adapt[nibble] * static_cast<long>(delta) / 256), 0x7FFFFFFFL / 768);
            }
        }
    }
}

TEST(MsAdpcm, APredictorTheTableLacksIsAFault)
{
    std::vector<std::uint8_t> block(7 + 8, 0);
    block[0] = 7;
    AdpcmLayout l = layoutof(msadpcmcodec, 1, static_cast<std::uint32_t>(block.size()));
    std::vector<std::int16_t> out(l.frames);
    EXPECT_STREQ(msadpcmcodec.decode(l, block.data(), l.frames, out.data()),
                 "a predictor the header's table does not have");
}

// A delta that grows without end (every nibble 8, the largest step) is held where the
// product stays in range, and every value stays clamped.
TEST(MsAdpcm, AGrowingDeltaStaysInRange)
{
    std::vector<std::uint8_t> block(7 + 200, 0x88);
    block[0] = 0;
    block[1] = 0xFF;
    block[2] = 0x7F;  // delta 32767
    AdpcmLayout l = layoutof(msadpcmcodec, 1, static_cast<std::uint32_t>(block.size()));
    std::vector<std::int16_t> out(l.frames);
    ASSERT_EQ(msadpcmcodec.decode(l, block.data(), l.frames, out.data()), nullptr);
    EXPECT_EQ(out.back(), -32768);
}

// The MS coder's predictor is the one that fits the whole block: a value held for the first
// 300 frames (which the first two predictors both fit) and then a ramp (which only the second
// fits) takes the second, in each channel.
TEST(MsAdpcm, TheCoderTakesThePredictorThatFitsTheWholeBlock)
{
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        AdpcmLayout l = layoutof(msadpcmcodec, channels, msadpcmcodec.blockfor(22050, channels));
        ASSERT_GT(l.frames, 600u);
        std::vector<std::int16_t> in(l.frames * static_cast<std::size_t>(channels));
        for (std::uint32_t f = 0; f < l.frames; ++f) {
            for (int c = 0; c < channels; ++c)
                in[f * channels + c] = static_cast<std::int16_t>(1000 * (c + 1) + (f < 300 ? 0 : 20 * (f - 300)));
        }
        std::vector<std::uint8_t> block(l.blockbytes);
        msadpcmcodec.encode(l, in.data(), l.frames, block.data(), l.blockbytes);
        for (int c = 0; c < channels; ++c)
            EXPECT_EQ(block[c], 1) << "channel " << c;
        in.resize(300 * static_cast<std::size_t>(channels));
        msadpcmcodec.encode(l, in.data(), 300, block.data(), l.blockbytes);
        for (int c = 0; c < channels; ++c)
            EXPECT_EQ(block[c], 0) << "channel " << c << ", the held value alone";
    }
}

// Coding and decoding again: a tone keeps most of its power, and a short last block holds
// exactly what it is given first.
TEST(AdpcmCodecs, EncodedBlocksDecodeNearTheInput)
{
    for (const AdpcmCodec* codec : {&imaadpcmcodec, &msadpcmcodec}) {
        // Channels are coded in pairs, the last of an odd count alone.
        for (int channels : {1, 2, 3}) {
            SCOPED_TRACE(std::string(codec->name) + " " + std::to_string(channels));
            AdpcmLayout l = layoutof(*codec, channels, codec->blockfor(8000, channels));
            for (std::uint32_t frames : {l.frames, 1u, 2u, 3u, 10u}) {
                std::vector<std::int16_t> in(frames * static_cast<std::size_t>(channels));
                for (std::size_t i = 0; i < in.size(); ++i)
                    in[i] = static_cast<std::int16_t>(12000 * std::sin(0.07 * static_cast<double>(i / channels)) +
                                                      (i % channels) * 500);
                std::vector<std::uint8_t> block(l.blockbytes);
                codec->encode(l, in.data(), frames, block.data(), l.blockbytes);
                std::vector<std::int16_t> out(l.frames * static_cast<std::size_t>(channels));
                ASSERT_EQ(codec->decode(l, block.data(), l.frames, out.data()), nullptr);
                double signal = 0, noise = 0;
                for (std::size_t i = 0; i < in.size(); ++i) {
                    signal += double(in[i]) * in[i];
                    noise += (double(in[i]) - out[i]) * (double(in[i]) - out[i]);
                }
                EXPECT_EQ(out[0], in[0]);
                if (frames == l.frames)
                    EXPECT_GT(10 * std::log10(signal / noise), 30.0);
                else
                    EXPECT_LT(noise / static_cast<double>(in.size()), 2500.0);
            }
        }
    }
}

// ima4: each packet starts from its header's predictor (top 9 bits) and step index (low 7),
// which is not a frame; nibbles low first; the packets of the channels one after another.
TEST(Ima4, PacketsDecodeFromTheirOwnHeaders)
{
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        const std::uint32_t bytes = 34 * static_cast<std::uint32_t>(channels);
        std::vector<std::uint8_t> block = pseudorandom(bytes, 11);
        const unsigned heads[2] = {0x8000 | 0x7F80 | 5, 0x1234 & 0xFF80};  // -128 index 5; 0x1200 index 0
        for (int c = 0; c < channels; ++c) {
            block[34 * c] = static_cast<std::uint8_t>(heads[c] >> 8);
            block[34 * c + 1] = static_cast<std::uint8_t>(heads[c] & 0xFF);
        }
        AdpcmLayout l{channels, bytes, 64, 0, nullptr};
        ASSERT_EQ(ima4codec.framesin(bytes, channels), 64u);
        std::vector<std::int16_t> out(64 * static_cast<std::size_t>(channels));
        ASSERT_EQ(ima4codec.decode(l, block.data(), 64, out.data()), nullptr);
        for (int c = 0; c < channels; ++c) {
            ImaModel m{static_cast<std::int16_t>(heads[c] & 0xFF80), static_cast<int>(heads[c] & 0x7F)};
            for (std::uint32_t f = 0; f < 64; ++f) {
                unsigned byte = block[34 * c + 2 + f / 2];
                ASSERT_EQ(out[f * channels + c], m.expand((f & 1) ? byte >> 4 : byte & 15)) << f;
            }
        }
    }
    // A packet cut short holds what its nibbles hold; one without its header, nothing.
    EXPECT_EQ(ima4codec.framesin(12, 1), 20u);
    EXPECT_EQ(ima4codec.framesin(1, 1), 0u);
    EXPECT_EQ(ima4codec.framesin(35, 2), 0u);
    EXPECT_EQ(ima4codec.framesin(37, 2), 2u);
    std::vector<std::uint8_t> bad(34, 0);
    bad[1] = 89;
    std::vector<std::int16_t> out(64);
    AdpcmLayout l{1, 34, 64, 0, nullptr};
    EXPECT_STREQ(ima4codec.decode(l, bad.data(), 64, out.data()), "a step index above 88");
}
