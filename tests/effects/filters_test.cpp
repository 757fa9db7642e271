/*
 * Runs the band and lowp effects on short made-up signals and compares what comes out with known
 * numbers. Each test builds its samples, turns the option words into a run with withargs, and
 * passes both to runeffect, whose returned samples are the filter's output. Refused arguments are
 * checked by wrapping the same call in fatalof and comparing its text, where an empty string means
 * the run was accepted. Both effects are also driven past full scale, to pin down where they
 * clamp.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/diagnostics.h"
#include "effects/effects.h"
#include "support/support.h"

TEST(Band, CoefficientsFromTheImpulseResponse)
{
    // The recurrence y[n] = gain*x[n] - coef1*y[n-1] - coef2*y[n-2] is solved backwards from its
    // first three outputs. Without "-n", out[0] is about 233921000 and out[1] about 266681000, so
    // coef1 is -1.14. An impulse this large keeps the rounding to whole samples far below the
    // tolerances.
    const double x0 = 1e9;
    for (bool noise : {false, true}) {
        std::vector<std::string> args = {"1000"};
        if (noise)
            args.insert(args.begin(), "-n");
        std::vector<Sample> out = runeffect(bandeffect, withargs(args), {static_cast<Sample>(x0), 0, 0});
        double gain = out[0] / x0;
        double coef1 = -out[1] / (gain * x0);
        double coef2 = -(out[2] + coef1 * out[1]) / out[0];
        EXPECT_NEAR(gain, noise ? 0.540458 : 0.233921, 2e-6);
        EXPECT_NEAR(coef1, -1.140048, 1e-5);
        EXPECT_NEAR(coef2, 0.675232, 1e-5);
    }
}

TEST(Band, ASineAtTheCenterPassesWithGainOne)
{
    std::vector<Sample> in;
    for (int i = 0; i < 8000; ++i)
        in.push_back(static_cast<Sample>(1e9 * std::sin(2 * M_PI * 1000 * i / 8000.0)));
    std::vector<Sample> out = runeffect(bandeffect, withargs({"1000", "100"}), in);
    ASSERT_EQ(out.size(), in.size());
    Sample peak = 0;
    // The first 6000 outputs are skipped because the filter is still building up. At eight samples
    // a period the input touches its crest at i = 2, 10 and so on.
    for (std::size_t i = 6000; i < out.size(); ++i)
        peak = std::max(peak, out[i]);
    EXPECT_NEAR(peak, 1e9, 1e7);
}

TEST(Band, ArgumentsAndLimits)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // An empty message marks accepted arguments. The center may equal 4000, half the 8000 rate the
    // sines are built for, "-n" counts only as the first word, and words after the width are
    // ignored.
    const Case cases[] = {
        {{}, "Usage: band [ -n ] center [ width ]"},
        {{"-n"}, "Usage: band [ -n ] center [ width ]"},
        {{"x"}, "Usage: band [ -n ] center [ width ]"},
        {{"nan"}, "Usage: band [ -n ] center [ width ]"},
        {{"1000", "y"}, "Usage: band [ -n ] center [ width ]"},
        {{"4001"}, "Band: center must be < minimum data rate/2\n"},
        {{"4000"}, ""},
        {{"1000", "200", "ignored", "too"}, ""},
        {{"1000", "-n"}, "Usage: band [ -n ] center [ width ]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fatalof([&] {
                      runeffect(bandeffect, withargs(c.args), {1, 2, 3});
                  }),
                  c.message)
            << testing::PrintToString(c.args);
}

TEST(Band, NotANumberIsTheMinimumAndLargeResultsSaturate)
{
    // A negative width with "-n" puts a negative number under the square root.
    std::vector<Sample> out = runeffect(bandeffect, withargs({"-n", "1000", "-3000"}), {5, 6, 7});
    EXPECT_EQ(out, (std::vector<Sample>{INT32_MIN, INT32_MIN, INT32_MIN}));
    // A negative width makes the filter unstable; it grows past the 32-bit range and its
    // output stays at the limits, with the sign of the filter's value.
    out = runeffect(bandeffect, withargs({"1000", "-3000"}), std::vector<Sample>(200, 1000000));
    int saturated = 0;
    for (std::size_t i = 1; i < out.size(); ++i) {
        if (out[i] == INT32_MAX || out[i] == INT32_MIN)
            ++saturated;
    }
    EXPECT_GT(saturated, 100);
}

// A loud tone near the center comes out louder than full scale: the peaks saturate with
// their own sign, and a full-scale negative sample is always next to negative ones.
TEST(Band, LoudPeaksSaturateInsteadOfWrapping)
{
    std::vector<Sample> square, sine;
    for (int i = 0; i < 4000; ++i) {
        // The fundamental of this eight-sample square wave is about 1.3 times its height, so a
        // filter that passes mainly 1000 Hz overshoots full scale.
        square.push_back(i % 8 < 4 ? 32767 * 65536 : -32768 * 65536);
        sine.push_back(static_cast<Sample>(32767 * 65536.0 * std::sin(2 * M_PI * 1000 * i / 8000.0)));
    }
    struct Case {
        std::vector<std::string> args;
        const std::vector<Sample>& in;
    };
    const Case cases[] = {{{"1000"}, square}, {{"-n", "1000", "2000"}, sine}};
    for (const Case& c : cases) {
        std::vector<Sample> out = runeffect(bandeffect, withargs(c.args), c.in);
        ASSERT_EQ(out.size(), c.in.size());
        int top = 0, bottom = 0;
        // The first and last samples are left out because the checks read neighbours. The 4000
        // inputs hold 500 periods, so the limits below ask for nearly one clamped sample per
        // period and fewer than three.
        for (std::size_t i = 1; i + 1 < out.size(); ++i) {
            if (out[i] == INT32_MAX) {
                ++top;
                EXPECT_GT(out[i - 1], 0) << i;
            }
            if (out[i] == INT32_MIN) {
                ++bottom;
                EXPECT_LT(out[i - 1], 0) << i;
                EXPECT_LT(out[i + 1], 0) << i;
            }
        }
        EXPECT_GT(top, 400) << testing::PrintToString(c.args);
        EXPECT_GT(bottom, 400) << testing::PrintToString(c.args);
        EXPECT_LT(bottom, 1500) << testing::PrintToString(c.args);
    }
}

TEST(Lowp, WorkedNumbers)
{
    std::vector<Sample> in(5, 10000 * 65536);
    std::vector<Sample> out = runeffect(lowpeffect, withargs({"1000"}), in);
    // A constant input settles at the second sample, and at about 1.43 times its own level of
    // 655360000, so the gain here is not one.
    EXPECT_EQ(out, (std::vector<Sample>{411774832, 936011362, 936011362, 936011362, 936011362}));
}

TEST(Lowp, SaturatesAtSixteenBits)
{
    std::vector<Sample> out = runeffect(lowpeffect, withargs({"16000"}), {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN});
    // The bound is 32767 * 65536 on both sides, so INT32_MIN must not appear. The widening matters
    // because the absolute value of INT32_MIN does not fit in an int.
    for (Sample s : out)
        EXPECT_LE(std::abs(static_cast<long long>(s)), 2147418112LL);
    EXPECT_EQ(out[1], 32767 * 65536);
    EXPECT_EQ(out[3], -32767 * 65536);
}

TEST(Lowp, Arguments)
{
    EXPECT_EQ(fatalof([] { runeffect(lowpeffect, withargs({}), {1}); }), "Usage: lowp center");
    EXPECT_EQ(fatalof([] { runeffect(lowpeffect, withargs({"abc"}), {1}); }), "Usage: lowp center");
    EXPECT_EQ(fatalof([] { runeffect(lowpeffect, withargs({"16001"}), {1}); }),
              "Lowpass: center must be < minimum data rate*2\n");
    EXPECT_EQ(fatalof([] { runeffect(lowpeffect, withargs({"16000", "x"}), {1}); }), "");
}
