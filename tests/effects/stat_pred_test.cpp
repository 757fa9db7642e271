/*
 * Checks two effects whose samples and text reports both matter: one measures a signal and passes
 * it through, the other turns samples into differences and back. Small helpers run an effect with
 * a message log attached to its state, so a test can compare the text with exact expected lines.
 * For the arithmetic, slow one-sample-at-a-time models written here are the reference, and results
 * must match them bit for bit wherever the blocks are cut. Values of INT32_MIN and differences
 * that wrap recur throughout, because that is where such arithmetic goes wrong first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/diagnostics.h"
#include "effects/effects.h"
#include "support/support.h"

namespace {

struct Report {
    std::string out;
    std::string err;
    std::vector<Sample> samples;
};

// The style is set on the input side because the type guess depends on how the input was read: the
// same samples yield different suggestions for signed and u-law.
Report stat(const std::vector<Sample>& in, std::vector<std::string> args = {}, int style = STYLE_SIGNED)
{
    EffectRun r;
    r.args = std::move(args);
    r.in.style = style;
    MessageLog log;
    EffectState e{};
    // The state must point at the log before the run, since the report is read back from the log
    // afterwards.
    e.cx = &log.cx;
    Report rep;
    rep.samples = runeffect(stateffect, r, in, &e);
    rep.err = log.err;
    rep.out = log.out;
    return rep;
}

// The report a run of pred gives, and its samples.
std::string predreport(const EffectRun& r, const std::vector<Sample>& in, std::vector<Sample>* out = nullptr)
{
    MessageLog log;
    EffectState e{};
    e.cx = &log.cx;
    std::vector<Sample> got = runeffect(predeffect, r, in, &e);
    if (out)
        *out = got;
    return log.err;
}

// Values are rounded to 16 bits and then moved to the top half of the sample, so amplitude must
// not exceed 32767 or the multiplication overflows. Sample 150 falls exactly on a crest (150 x 440
// / 8000 = 8.25 periods), so the full amplitude is reached, and sample 0 gives the zero minimum.
std::vector<Sample> sine(double amplitude, int n = 8000)
{
    std::vector<Sample> v;
    for (int i = 0; i < n; ++i)
        v.push_back(static_cast<Sample>(std::lround(amplitude * std::sin(2 * M_PI * 440 * i / 8000.0))) * 65536);
    return v;
}

}  // namespace

TEST(Stat, FullScaleSine)
{
    std::vector<Sample> in = sine(32767);
    Report r = stat(in);
    EXPECT_EQ(r.samples, in);
    // Searching backwards from position 0 can match just at the start, so this demands that the
    // report begins with these lines.
    EXPECT_EQ(r.err.rfind("Maximum amplitude: 1.000\nMinimum amplitude: 0.000\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Volume adjustment: 1.000\n"), std::string::npos) << r.err;
}

TEST(Stat, HalfScaleAndVolumeOnly)
{
    // Full scale is 32767 in 16-bit units: 32767 / 16383 is 2.00006, printed as 2.000.
    std::vector<Sample> in = {16383 * 65536, -16383 * 65536, 0};
    EXPECT_NE(stat(in).err.find("Volume adjustment: 2.000\n"), std::string::npos);
    Report r = stat(in, {"-V"});
    EXPECT_EQ(r.err, "2.000\n");
    EXPECT_EQ(r.out, "");
}

// One sample has no predecessor, so the delta extremes keep their starting values, INT32_MIN and
// INT32_MAX, which print as -1.000 and 1.000. The factor is 32767 / 1000 = 32.767.
TEST(Stat, OneSampleShowsTheInitialDeltas)
{
    Report r = stat({1000 * 65536});
    EXPECT_EQ(r.err, "Maximum amplitude: 0.031\nMinimum amplitude: 0.031\nMean    amplitude: 0.031\n"
                     "Maximum delta:     -1.000\nMinimum delta:     1.000\nMean    delta:     0.000\n"
                     "Volume adjustment: 32.767\n");
    EXPECT_EQ(r.out, "");
}

TEST(Stat, DeltasAreInUnitsOfFullScale)
{
    std::vector<Sample> in;
    for (int i = 0; i < 100; ++i)
        in.push_back(i % 2 ? 16400 * 65536 : 0);
    Report r = stat(in);
    // 16400 / 32767 is 0.5005 (over 32768 it would be 0.5000).
    EXPECT_NE(r.err.find("Maximum delta:     0.501\nMinimum delta:     0.501\n"), std::string::npos) << r.err;
}

// Every line goes to the standard error stream, the guess too: nothing mixes with sound data
// on the standard output.
TEST(Stat, TypeGuesses)
{
    struct Case {
        std::vector<Sample> in;
        int style;
        std::string errtail;
    };
    std::vector<Sample> text(100, -0x50000000);
    std::vector<Sample> outer = {0x70000000, -0x70000000, 0x60000000, 0x10000000};
    std::vector<Sample> onlyouter = {0x70000000, -0x70000000};
    std::vector<Sample> even = {0x70000000, 0x10000000};
    // An outer and an inner quarter below zero, each after a sample above it: the ratio is 1 again.
    std::vector<Sample> evenbelow = {0x10000000, -0x70000000};
    std::vector<Sample> evenabove = {0x70000000, -0x10000000};
    std::vector<Sample> unclear = {0x70000000, 0x70000000, 0x10000000, 0x10000000, 0x10000000, 0x10000000, 0x10000000};
    // The guesses follow from how many samples lie in the outer quarters (magnitude from
    // 0x40000000) against the inner ones. Three to one or two to none suggests swapping signed and
    // unsigned, one to one suggests u-law, or unsigned if the input was already u-law, and two to
    // five is undecided. A sine of 8000 never leaves the inner quarters, so its report ends at the
    // volume line with no guess.
    const Case cases[] = {
        {text, STYLE_UNSIGNED, "\nProbably text, not sound\n"},
        {outer, STYLE_UNSIGNED, "Volume adjustment: 1.143\n\nTry: -t raw -b -s \n"},
        {outer, STYLE_SIGNED, "\nTry: -t raw -b -u \n"},
        {onlyouter, STYLE_SIGNED, "\nTry: -t raw -b -u \n"},
        {even, STYLE_SIGNED, "\nTry: -t raw -b -U \n"},
        {even, STYLE_ULAW, "\nTry: -t raw -b -u \n"},
        {evenbelow, STYLE_SIGNED, "\nTry: -t raw -b -U \n"},
        {evenabove, STYLE_SIGNED, "\nTry: -t raw -b -U \n"},
        {unclear, STYLE_SIGNED, "\nCan't guess the type\n"},
        {sine(8000), STYLE_SIGNED, "Volume adjustment: 4.096\n"},
    };
    for (const Case& c : cases) {
        Report r = stat(c.in, {}, c.style);
        EXPECT_EQ(r.out, "");
        // Taking the smaller size keeps the start from going below zero: a report shorter than the
        // expected tail is compared whole and fails normally instead of throwing.
        EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), c.errtail.size())), c.errtail) << r.err;
    }
}

TEST(Stat, SilenceAndTheMostNegativeSample)
{
    Report r = stat(std::vector<Sample>(10, 0));
    EXPECT_NE(r.err.find("Volume adjustment: inf\n"), std::string::npos) << r.err;
    // A peak of 5 is less than one 16-bit unit (65536), and the expected factor is the same as for
    // silence.
    EXPECT_EQ(stat({0, 5}, {"-V"}).err, "inf\n");
    // INT32_MIN has no positive counterpart and stays negative as a magnitude, so the peak here
    // comes from 0x7FFFFFFF.
    r = stat({INT32_MIN, INT32_MIN, 0, INT32_MIN, 0x7FFFFFFF});
    EXPECT_NE(r.err.find("Volume adjustment: 1.000\n"), std::string::npos) << r.err;
}

TEST(Stat, Arguments)
{
    EffectState e{};
    std::string word = "-x";
    char* argv[] = {word.data()};
    EXPECT_EQ(fatalof([&] { stateffect.parseargs(&e, 1, argv); }), "Summary effect takes no options.");
    // Words after -V are accepted and have no effect; 32767 / 16384 prints as 2.000.
    EXPECT_EQ(stat({1 << 30}, {"-V", "ignored"}).err, "2.000\n");
}

namespace {

EffectRun pred(const char* mode, int insize = SIZE_SHORTS, int outsize = SIZE_SHORTS)
{
    EffectRun r;
    r.args = {mode};
    r.in.size = insize;
    r.out.size = outsize;
    return r;
}

}  // namespace

namespace {

// The statistics as the definition gives them, one sample at a time: the fields of the
// effect's state, in their order.
struct StatFields {
    std::int32_t minamp = INT32_MAX, maxamp = INT32_MIN, meanamp = 0, mindelta = INT32_MAX, maxdelta = INT32_MIN,
                 meandelta = 0, lastamp = 0;
    bool operator==(const StatFields&) const = default;
};

// Negating in unsigned arithmetic avoids signed overflow: INT32_MIN comes back as INT32_MIN, still
// negative.
std::int32_t wabs(std::int32_t v)
{
    return v < 0 ? static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(v)) : v;
}

// The two branches round differently, so the limit of 2^29 is part of the result. 3 and 5 give 8 /
// 2 = 4, while 536870913 and 536870915 are halved first and give 268435456 + 268435457 =
// 536870913, one below the true mean. The unsigned sum lets two INT32_MIN wrap to 0.
std::int32_t halfmean(std::int32_t m, std::int32_t v)
{
    if (m > 536870912 || v > 536870912)
        return m / 2 + v / 2;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(m) + static_cast<std::uint32_t>(v)) / 2;
}

// The means are running halvings, so late samples weigh most, and deltas are taken between
// magnitudes, not signed samples. For 10, -4, 6 the mean amplitude goes 10, 7, 6, the deltas are 6
// and 2, and the mean delta goes 0, 3, 2.
StatFields definition(const std::vector<Sample>& in)
{
    StatFields f;
    bool first = true;
    for (Sample x : in) {
        std::int32_t a = wabs(x);
        f.minamp = std::min(f.minamp, a);
        f.maxamp = std::max(f.maxamp, a);
        if (first) {
            first = false;
            f.meanamp = a;
            f.meandelta = 0;
        } else {
            f.meanamp = halfmean(f.meanamp, a);
            std::int32_t d =
                wabs(static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(f.lastamp)));
            f.mindelta = std::min(f.mindelta, d);
            f.maxdelta = std::max(f.maxdelta, d);
            f.meandelta = halfmean(f.meandelta, d);
        }
        f.lastamp = a;
    }
    return f;
}

// Drives the effect's calls directly, without runeffect, so that the state can be inspected right
// after the last block.
StatFields measured(const std::vector<Sample>& in, int block)
{
    EffectState e{};
    e.cx = &testcontext();
    stateffect.parseargs(&e, 0, nullptr);
    stateffect.begin(&e);
    std::vector<Sample> out(static_cast<std::size_t>(block));
    for (std::size_t at = 0; at < in.size(); at += static_cast<std::size_t>(block)) {
        int n = static_cast<int>(std::min(in.size() - at, static_cast<std::size_t>(block)));
        // Both counts go in as the space available and come back as the amount used; the whole
        // block must be consumed, since the loop advances by the block length regardless.
        int isamp = n, osamp = n;
        stateffect.process(&e, in.data() + at, out.data(), &isamp, &osamp);
        EXPECT_EQ(isamp, n);
        EXPECT_EQ(std::vector<Sample>(out.begin(), out.begin() + n),
                  std::vector<Sample>(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at) + n));
    }
    std::int32_t fields[7];
    // Relies on the effect's private state beginning with seven 32-bit values in the order of
    // StatFields; reordering either one breaks the comparison.
    std::memcpy(fields, e.priv, sizeof fields);
    return StatFields{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]};
}

}  // namespace

// The exact means decide the report; every kind of signal must give the definition's values
// to the last bit, across blocks of any length.
TEST(Stat, StatisticsAreExactForEverySignal)
{
    // A fixed seed makes the signals the same on each run. They share one stream, so an added
    // signal shifts the others, which is harmless because the expected values are computed from
    // the same data.
    std::uint32_t seed = 99;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed;
    };
    std::vector<Sample> loud, quiet, nearhalf, clipped, mixed, evennearhalf, evenfull, oneodd;
    for (int i = 0; i < 20000; ++i) {
        loud.push_back(static_cast<Sample>(next() & 0xFFFF0000u));
        // Stays within 2^27 of zero, so the means keep to the branch that adds before halving.
        quiet.push_back(static_cast<Sample>((next() >> 4) & 0x0FFFFFFFu) - 0x08000000);
        // Odd and even values either side of halfway, where the two means part.
        nearhalf.push_back((i % 2 ? -1 : 1) * (536870912 + static_cast<int>(next() % 5) - 2));
        clipped.push_back(i % 97 == 0 ? INT32_MIN : static_cast<Sample>(next()));
        // Starts with magnitudes below 2^29, passes three INT32_MIN in a row, then turns to odd
        // values of any size, so the way of averaging has to change midway.
        mixed.push_back(i < 7000   ? static_cast<Sample>(next() >> 3)
                        : i < 7003 ? INT32_MIN
                                   : static_cast<Sample>(next() | 1u));
        // Even values, which the means take in groups: around halfway, and at any size.
        evennearhalf.push_back((i % 2 ? -1 : 1) * (536870912 + 2 * static_cast<int>(next() % 5) - 4));
        evenfull.push_back(static_cast<Sample>(next() & 0xFFFFFFFEu));
        oneodd.push_back(i == 10001 ? 0x7FFFFFFF : static_cast<Sample>(next() & 0xFFFF0000u));
    }
    const std::pair<const char*, const std::vector<Sample>*> signals[] = {
        {"loud", &loud},          {"quiet", &quiet},   {"near half", &nearhalf},
        {"clipped", &clipped},    {"mixed", &mixed},   {"even near half", &evennearhalf},
        {"even full", &evenfull}, {"one odd", &oneodd}};
    for (const auto& [name, signal] : signals) {
        // Blocks of 1 force the first-sample case and the last magnitude to carry over between
        // calls; 33, 511 and 4096 do not divide 20000, so each also ends on a short block.
        for (int block : {1, 33, 511, 4096}) {
            EXPECT_TRUE(measured(*signal, block) == definition(*signal)) << name << " in blocks of " << block;
        }
    }
}

TEST(Pred, CompressAndDecompress)
{
    EXPECT_EQ(runeffect(predeffect, pred("-c"), {100, 103, 101, 101}), (std::vector<Sample>{100, 3, -2, 0}));
    EXPECT_EQ(runeffect(predeffect, pred("-d"), {100, 3, -2, 0}), (std::vector<Sample>{100, 103, 101, 101}));
    // INT32_MAX minus INT32_MIN wraps to -1, and adding -1 to INT32_MIN wraps back to INT32_MAX,
    // so the round trip loses nothing.
    std::vector<Sample> wild = {INT32_MIN, INT32_MAX, INT32_MIN, 0, -1, INT32_MAX, 7};
    std::vector<Sample> coded = runeffect(predeffect, pred("-c"), wild);
    EXPECT_EQ(coded[1], -1);
    EXPECT_EQ(runeffect(predeffect, pred("-d"), coded), wild);
}

TEST(Pred, ReportScaledToTheErrorFile)
{
    struct Case {
        const char* mode;
        int insize;
        int outsize;
        std::vector<Sample> in;
        std::string err;
    };
    // The error file is the output for -c and the input for -d, and its sample size sets the unit.
    // 39321600 is 600 x 65536, halved once to 300 in 16-bit units; in the -d case the 8-bit output
    // size must not matter. A step of 1 << 25 halves to 1 << 24, one 8-bit unit.
    const Case cases[] = {
        {"-c",
         SIZE_BYTES,
         SIZE_SHORTS,
         {0, 39321600},
         "Prediction\n\tAverage Error outputs: 300\n\tClipped error outputs: 0\n"},
        {"-c",
         SIZE_SHORTS,
         SIZE_BYTES,
         {0, 1 << 25},
         "Prediction\n\tAverage Error outputs: 1\n\tClipped error outputs: 0\n"},
        {"-c",
         SIZE_SHORTS,
         SIZE_LONGS,
         {0, 1000},
         "Prediction\n\tAverage Error outputs: 500\n\tClipped error outputs: 0\n"},
        {"-d",
         SIZE_SHORTS,
         SIZE_BYTES,
         {0, 39321600},
         "Prediction\n\tAverage Error outputs: 300\n\tClipped error outputs: 0\n"},
        {"-c",
         SIZE_SHORTS,
         SIZE_LONGS,
         {5, 5, 5},
         "Prediction\n\tAverage Error outputs: 0\n\tClipped error outputs: 0\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(predreport(pred(c.mode, c.insize, c.outsize), c.in), c.err);
    }
}

// Outputs and the reported mean error do not depend on where the blocks are cut, also for
// differences that wrap and magnitudes that do not fit.
TEST(Pred, BlockCutsChangeNothing)
{
    std::vector<Sample> in;
    // INT32_MIN and INT32_MAX recur among scattered values, so differences and running sums wrap
    // often.
    for (int i = 0; i < 300; ++i)
        in.push_back(i % 7 == 0 ? INT32_MIN : i % 5 == 0 ? INT32_MAX : static_cast<Sample>(i * 2654435761u));
    for (const char* mode : {"-c", "-d"}) {
        std::vector<Sample> want(in.size());
        std::uint32_t avg = 0;
        std::int32_t last = in[0];
        // The first sample is stored as it is and does not enter the mean error, so the loop
        // starts at 1.
        want[0] = in[0];
        for (std::size_t i = 1; i < in.size(); ++i) {
            std::int32_t err;
            if (mode[1] == 'c') {
                err = static_cast<std::int32_t>(static_cast<std::uint32_t>(in[i]) -
                                                static_cast<std::uint32_t>(in[i - 1]));
                want[i] = err;
            } else {
                err = in[i];
                last = static_cast<std::int32_t>(static_cast<std::uint32_t>(last) + static_cast<std::uint32_t>(err));
                want[i] = last;
            }
            // INT32_MIN is kept negative because its negation does not fit.
            std::int32_t magnitude = err == INT32_MIN ? INT32_MIN : err < 0 ? -err : err;
            // Each part is halved before the addition, dropping its odd bit: magnitudes 3 and then
            // 5 give 1, then 2 + 0 = 2. A negative half becomes a large unsigned number, and the
            // shift then brings in a zero at the top, not a sign bit.
            avg = static_cast<std::uint32_t>(magnitude / 2) + (avg >> 1);
        }
        std::string report = "Prediction\n\tAverage Error outputs: " + std::to_string(static_cast<int>(avg)) +
                             "\n\tClipped error outputs: 0\n";
        for (int block : {1, 2, 37, 4096}) {
            // 32-bit files on both sides make the unit 1, so the report shows the mean unscaled
            // whichever side holds the errors.
            EffectRun r = pred(mode, SIZE_LONGS, SIZE_LONGS);
            r.block = block;
            std::vector<Sample> got;
            EXPECT_EQ(predreport(r, in, &got), report) << mode << " in blocks of " << block;
            EXPECT_EQ(got, want) << mode << " in blocks of " << block;
        }
    }
}

TEST(Pred, Arguments)
{
    // No option, an unknown one, two at once and a letter without its dash are all refused with
    // the same message.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{}, {"-x"}, {"-c", "-d"}, {"c"}}) {
        EffectRun r;
        r.args = args;
        EXPECT_EQ(fatalof([&] { runeffect(predeffect, r, {1}); }), "Linp compression requires in or out options.");
    }
}
