#include <gtest/gtest.h>

#include "core/diagnostics.h"
#include "effects/effects.h"
#include "support/support.h"

TEST(Echo, ClickReturnsAtHalfStrength)
{
    std::vector<Sample> in(20000, 0);
    in[0] = 1000 << 8;
    std::vector<Sample> out = runeffect(echoeffect, withargs({"0.5", "0.5"}), in);
    ASSERT_GE(out.size(), 20003u);
    EXPECT_EQ(out[0], 1000 << 8);
    EXPECT_EQ(out[4000], 500 << 8);
    EXPECT_EQ(out[8000], 250 << 8);
    EXPECT_EQ(out[12000], 125 << 8);
    EXPECT_EQ(out[16000], 62 << 8);
    EXPECT_EQ(out[20000], 31 << 8);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[3999], 0);
}

TEST(Echo, TailRunsOverSeveralFlushBuffersUntilItDies)
{
    std::vector<Sample> in(8000, 1000 << 8);
    std::vector<Sample> out = runeffect(echoeffect, withargs({"0.5", "0.5"}), in);
    ASSERT_GT(out.size(), in.size() + 3 * 4096);
    EXPECT_EQ(out[4000], 1500 << 8);
    EXPECT_EQ(out[8000], 750 << 8);
    EXPECT_EQ(out[12000], 375 << 8);
    std::size_t n = out.size();
    EXPECT_LE(std::abs(out[n - 1] / 256) + std::abs(out[n - 2] / 256) + std::abs(out[n - 3] / 256), 10);
    EXPECT_GT(std::abs(out[n - 2] / 256) + std::abs(out[n - 3] / 256) + std::abs(out[n - 4] / 256), 10);
}

TEST(Echo, ZeroAttenuationAndSilence)
{
    std::vector<Sample> in = {0x12345678, -0x12345678, 255, -255};
    std::vector<Sample> out = runeffect(echoeffect, withargs({"0.01", "0"}), in);
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[0], (0x12345678 / 256) << 8);
    EXPECT_EQ(out[1], (-0x12345678 / 256) * 256);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(std::vector<Sample>(out.begin() + 4, out.end()), (std::vector<Sample>{0, 0, 0}));
    EffectRun noflush = withargs({"0.01", "0"});
    noflush.flush = false;
    EXPECT_EQ(runeffect(echoeffect, noflush, in).size(), in.size());
}

TEST(Echo, LoudFeedbackIsLimitedAndTheOutputSaturates)
{
    std::vector<Sample> in(10, INT32_MAX);
    EffectRun r = withargs({"0.000125", "1"});
    r.flush = false;
    std::vector<Sample> out = runeffect(echoeffect, r, in);
    EXPECT_EQ(out[0], 8388607 << 8);
    for (std::size_t i = 1; i < out.size(); ++i)
        EXPECT_EQ(out[i], INT32_MAX) << i;
    std::vector<Sample> neg(10, INT32_MIN);
    out = runeffect(echoeffect, r, neg);
    EXPECT_EQ(out[0], INT32_MIN);
    EXPECT_EQ(out[5], INT32_MIN);
}

TEST(Echo, Refusals)
{
    struct Case { std::vector<std::string> args; std::string message; };
    std::vector<std::string> many;
    for (int i = 0; i < 31; ++i) {
        many.push_back("0.1");
        many.push_back("0.1");
    }
    const Case cases[] = {
        {{}, "Usage: echo delay attenuation [ delay attenuation ... ]"},
        {{"0.5"}, "Usage: echo delay attenuation [ delay attenuation ... ]"},
        {{"0.5", "0.5", "1"}, "Usage: echo delay attenuation [ delay attenuation ... ]"},
        {{"0.0001", "0.5"}, " delay must positive, aye!"},
        {{"x", "0.5"}, " delay must positive, aye!"},
        {{"nan", "0.5"}, " delay must positive, aye!"},
        {{"320.001", "0.5"}, "Echo: delay must be less than 320 seconds"},
        {{"0.5", "-0.1"}, "attenuation must positive, aye!\n"},
        {many, "Echo: at most 30 delay and attenuation pairs"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fatalof([&] { runeffect(echoeffect, withargs(c.args), {1}); }), c.message)
            << testing::PrintToString(c.args);
    EXPECT_EQ(fatalof([] { runeffect(echoeffect, withargs({"320", "0.5"}), {1}); }), "");
    std::vector<std::string> thirty(many.begin(), many.begin() + 60);
    EXPECT_EQ(fatalof([&] { runeffect(echoeffect, withargs(thirty), {1}); }), "");
}

TEST(Echo, ATailThatNeverDiesIsCutWhenItStopsDecaying)
{
    std::vector<Sample> in(1000, 1000 << 8);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"0.01", "1"},
                                                 std::vector<std::string>{"0.01", "0.7", "0.02", "0.7"},
                                                 std::vector<std::string>{"0.001", "100"}}) {
        std::vector<Sample> out = runeffect(echoeffect, withargs(args), in);
        EXPECT_GT(out.size(), in.size()) << testing::PrintToString(args);
        EXPECT_LT(out.size(), in.size() + 3 * 160 + 3) << testing::PrintToString(args);
    }
    // A decaying tail is drained whole, as long as it takes.
    std::vector<Sample> out = runeffect(echoeffect, withargs({"0.01", "0.99"}), in);
    EXPECT_GT(out.size(), in.size() + 300 * 80);
    std::size_t n = out.size();
    EXPECT_LE(std::abs(out[n - 1] / 256) + std::abs(out[n - 2] / 256) + std::abs(out[n - 3] / 256), 10);
}
