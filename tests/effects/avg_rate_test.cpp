#include <gtest/gtest.h>

#include <numeric>

#include "core/diagnostics.h"
#include "effects/effects.h"
#include "support/support.h"

namespace {

EffectRun channels(int in, int out, std::vector<std::string> args = {})
{
    EffectRun r;
    r.in.channels = in;
    r.out.channels = out;
    r.args = std::move(args);
    return r;
}

EffectRun rates(int in, int out, int block = 4096)
{
    EffectRun r;
    r.in.rate = in;
    r.out.rate = out;
    r.block = block;
    return r;
}

std::vector<Sample> s16(const std::vector<int>& v)
{
    std::vector<Sample> out;
    for (int x : v)
        out.push_back(static_cast<Sample>(static_cast<std::uint32_t>(x) << 16));
    return out;
}

}  // namespace

TEST(Avg, TwoToOne)
{
    EXPECT_EQ(runeffect(avgeffect, channels(2, 1), {3, 3, -3, -3, 1, 1, 2147483647, 2147483647}),
              (std::vector<Sample>{2, -2, 0, 2147483646}));
    // Left and right, each unlike the average.
    EXPECT_EQ(runeffect(avgeffect, channels(2, 1, {"-l"}), {10, 2, 30, 4}), (std::vector<Sample>{10, 30}));
    EXPECT_EQ(runeffect(avgeffect, channels(2, 1, {"-r"}), {10, 2, 30, 4}), (std::vector<Sample>{2, 4}));
    EXPECT_EQ(runeffect(avgeffect, channels(2, 1, {"-l", "-r"}), {10, 2, 30, 4}), (std::vector<Sample>{10, 30}));
}

TEST(Avg, FourChannels)
{
    EXPECT_EQ(runeffect(avgeffect, channels(4, 1), {4, 8, 12, 16, -4, -5, -6, -7, -40, -52, -60, -72}),
              (std::vector<Sample>{10, -4, -56}));
    EXPECT_EQ(runeffect(avgeffect, channels(4, 2, {"-l"}), {2, 4, 6, 8}), (std::vector<Sample>{4, 6}));
}

TEST(Avg, OnlyWholeFramesAreConsumed)
{
    struct Case {
        int in, out;         // channels
        int offered;         // samples offered, with room for 4096
        int consumed, made;  // what the call reports
    };
    const Case cases[] = {
        {2, 1, 4095, 4094, 2047},
        {4, 2, 4096, 4096, 2048},
        {4, 2, 4094, 4092, 2046},
        {4, 1, 4094, 4092, 1023},
    };
    for (const Case& c : cases) {
        EffectState e{};
        e.cx = &testcontext();
        avgeffect.parseargs(&e, 0, nullptr);
        e.inparams.channels = c.in;
        e.outparams.channels = c.out;
        avgeffect.begin(&e);
        std::vector<Sample> in(static_cast<std::size_t>(c.offered), 2), out(4096);
        int isamp = c.offered, osamp = 4096;
        avgeffect.process(&e, in.data(), out.data(), &isamp, &osamp);
        EXPECT_EQ(isamp, c.consumed) << c.in << " to " << c.out << ", " << c.offered;
        EXPECT_EQ(osamp, c.made) << c.in << " to " << c.out << ", " << c.offered;
    }
    // A trailing odd sample is dropped at the end of the input.
    EXPECT_EQ(runeffect(avgeffect, channels(2, 1), {2, 2, 4}), (std::vector<Sample>{2}));
}

TEST(Avg, Refusals)
{
    EXPECT_EQ(fatalof([] { runeffect(avgeffect, channels(2, 1, {"-x"}), {}); }),
              "Averaging effect takes options '-l' or '-r'.");
    for (auto [in, out] : {std::pair{1, 2}, {2, 2}, {3, 1}, {4, 3}, {1, -1}}) {
        EXPECT_EQ(fatalof([in = in, out = out] { runeffect(avgeffect, channels(in, out), {}); }),
                  "Can't average " + std::to_string(in) + " channels into " + std::to_string(out) + " channels");
    }
}

// The last input sample is where the last output falls: it comes out, reduced as the others.
TEST(Rate, EqualRatesReduceToSixteenBitsAndKeepTheLast)
{
    std::vector<Sample> in = {0x12345678, -0x12345, -0x12345, 0x7FFF0001, -99};
    EXPECT_EQ(runeffect(rateeffect, rates(8000, 8000), in),
              (std::vector<Sample>{0x12345678, (-0x12345 / 65536) << 16, (-0x12345 >> 16) * 65536, 0x7FFF0000,
                                   (-99 >> 16) * 65536}));
}

TEST(Rate, DoublingInterpolatesAndTruncatesTowardZero)
{
    EXPECT_EQ(runeffect(rateeffect, rates(11025, 22050), s16({10, 9, 20, 0})), s16({10, 9, 9, 14, 20, 10, 0}));
    EXPECT_EQ(runeffect(rateeffect, rates(11025, 22050), s16({-10, -9, -30})), s16({-10, -9, -9, -19, -30}));
}

TEST(Rate, HalvingTakesEveryOtherSample)
{
    EXPECT_EQ(runeffect(rateeffect, rates(22050, 11025), s16({1, 2, 3, 4, 5, 6, 7})), s16({1, 3, 5, 7}));
    EXPECT_EQ(runeffect(rateeffect, rates(22050, 11025), s16({1, 2, 3, 4, 5, 6})), s16({1, 3, 5}));
}

TEST(Rate, OutputDoesNotDependOnTheBlocksTheDriverOffers)
{
    std::vector<Sample> in;
    for (int i = 0; i < 20000; ++i)
        in.push_back(static_cast<Sample>((i * 7919 % 65536 - 32768) * 65536 + i % 977));
    for (auto [from, to] : {std::pair{8000, 44100},
                            {44100, 8000},
                            {48000, 50000},
                            {50000, 48000},
                            {49999, 50000},
                            {11025, 22050},
                            {22050, 8000}}) {
        std::vector<Sample> whole = runeffect(rateeffect, rates(from, to), in);
        double expected = static_cast<double>(in.size()) * to / from;
        EXPECT_NEAR(static_cast<double>(whole.size()), expected, static_cast<double>(to) / from + 1)
            << from << "->" << to;
        for (int block : {1, 2, 3, 7, 1000}) {
            std::vector<Sample> pieces = runeffect(rateeffect, rates(from, to, block), in);
            std::size_t common = std::min(whole.size(), pieces.size());
            EXPECT_LE(static_cast<double>(whole.size() - common + pieces.size() - common), 2.0 * to / from + 2)
                << from << "->" << to << " block " << block;
            EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + static_cast<long>(common), pieces.begin()))
                << from << "->" << to << " block " << block;
        }
    }
}

TEST(Rate, RefusesArgumentsAndMissingRates)
{
    EffectRun withargs = rates(8000, 11025);
    withargs.args = {"x"};
    EXPECT_EQ(fatalof([&] { runeffect(rateeffect, withargs, {}); }), "Rate effect takes no options.");
    EXPECT_EQ(fatalof([] { runeffect(rateeffect, rates(8000, 0), {1}); }),
              "Rate effect needs an input and an output rate");
}

namespace {

// The rate change as one call over the whole input with room for every output: the
// reference for any way of cutting the input into blocks. A step that would need the
// sample after the last one ends the run; an output that falls exactly on the last sample
// needs none, and is that sample as held.
std::vector<Sample> onecallrate(const std::vector<Sample>& in, std::uint64_t from, std::uint64_t to)
{
    std::uint64_t common = std::lcm(from, to);
    std::uint64_t instep = common / from, outstep = common / to;
    std::vector<Sample> out;
    std::size_t n = in.size();
    if (n == 0)
        return out;
    out.push_back(in[0]);
    std::int32_t held = in[0] >> 16;
    std::size_t p = 1;
    std::uint64_t inpos = 0, outpos = outstep;
    for (; inpos + instep <= outpos && p < n; ++p, inpos += instep)
        held = in[p] / 65536;
    std::uint64_t target = n * instep / outstep;
    for (std::uint64_t k = 1; k < target && p < n; ++k) {
        std::int32_t next = in[p] / 65536;
        double v =
            held + static_cast<double>(next - held) * static_cast<double>(outpos - inpos) / static_cast<double>(instep);
        out.push_back(static_cast<Sample>(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)) << 16));
        outpos += outstep;
        for (; inpos + instep <= outpos; ++p, inpos += instep) {
            if (p == n)
                return out;
            held = in[p] >> 16;
        }
    }
    if (p == n && outpos == inpos)
        out.push_back(static_cast<Sample>(static_cast<std::uint32_t>(held) << 16));
    return out;
}

std::vector<Sample> noise(std::size_t n)
{
    std::vector<Sample> in;
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        in.push_back(static_cast<Sample>(x));
    }
    return in;
}

}  // namespace

// 1000 to 70001 Hz has more phases than the weight table holds: every step divides. Rises
// with periods of 2, 5, 160 and 16384 outputs run through the period in groups of eight
// outputs (30000 to 50000 wraps inside every group); 16384 to 16385 is one output too long
// for the period tables. Falls take their groups from sixteen samples (48000 to 44100,
// 22050 to 11025) or gather them (44100 to 8000, 50000 to 100).
TEST(Rate, NothingIsLostAtTheEndOfTheInput)
{
    const std::pair<int, int> pairs[] = {{8000, 44100},  {44100, 8000},  {44100, 48000}, {48000, 44100}, {8000, 8000},
                                         {11025, 22050}, {22050, 11025}, {49999, 50000}, {50000, 100},   {100, 50000},
                                         {1000, 70001},  {30000, 50000}, {16383, 16384}, {16384, 16385}};
    const std::size_t lengths[] = {1, 2, 3, 4095, 4096, 4097, 4098, 8191, 8192, 8193, 12289};
    for (auto [from, to] : pairs) {
        for (std::size_t n : lengths) {
            std::vector<Sample> in = noise(n);
            std::vector<Sample> expected =
                onecallrate(in, static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to));
            for (int block : {4096, 7, 1}) {
                if (block == 1 && n > 4098)
                    continue;
                EXPECT_EQ(runeffect(rateeffect, rates(from, to, block), in), expected)
                    << from << "->" << to << ", " << n << " samples, block " << block;
            }
        }
    }
    // The 4097th sample of 8000 Hz at 44100 Hz gives six more outputs.
    EXPECT_EQ(runeffect(rateeffect, rates(8000, 44100), noise(4096)).size(), 22574u);
    EXPECT_EQ(runeffect(rateeffect, rates(8000, 44100), noise(4097)).size(), 22580u);
}

TEST(Rate, InterpolatedValuesThatAreWholeNumbersStayWhole)
{
    // 1000 to 49000 Hz steps through 49ths of an input interval; a ramp rising by 49 per
    // sample makes every interpolated value a whole number, which a product with a
    // rounded weight of k/49 can fall just short of.
    std::vector<int> ramp, falling;
    for (int i = 0; i < 40; ++i) {
        ramp.push_back(49 * i - 980);
        falling.push_back(980 - 49 * i);
    }
    std::vector<int> up, down;
    for (int i = 0; i < 39 * 49; ++i) {
        up.push_back(i - 980);
        down.push_back(980 - i);
    }
    up.push_back(39 * 49 - 980);
    down.push_back(980 - 39 * 49);
    std::vector<Sample> expectup = s16(up), expectdown = s16(down);
    EXPECT_EQ(runeffect(rateeffect, rates(1000, 49000), s16(ramp)), expectup);
    EXPECT_EQ(runeffect(rateeffect, rates(1000, 49000), s16(falling)), expectdown);
}

namespace {

// Output k lies at k * outstep on the common clock, input j at j * instep. Output 0 is the
// first input whole; output k > 0 lies between input j = floor(k * outstep / instep) (held:
// the quotient by 65536 when it was taken while the first output was made, else shifted
// right 16) and input j + 1 (next, the quotient), at the fraction phase / instep; one that
// falls exactly on an input is that input as held, the last one too. Outputs between the
// last input and the one after it are not made.
std::vector<Sample> ratemodel(const std::vector<Sample>& in, std::uint64_t from, std::uint64_t to)
{
    std::uint64_t common = std::lcm(from, to);
    std::uint64_t instep = common / from, outstep = common / to;
    std::vector<Sample> out;
    if (in.empty())
        return out;
    out.push_back(in[0]);
    for (std::uint64_t k = 1;; ++k) {
        std::uint64_t tick = k * outstep, j = tick / instep, phase = tick % instep;
        if (j >= in.size() || (phase != 0 && j + 1 >= in.size()))
            break;
        std::int32_t held = j == 0 ? in[0] >> 16 : j * instep <= outstep ? in[j] / 65536 : in[j] >> 16;
        std::int32_t v = held;
        if (phase != 0) {
            std::int32_t next = in[j + 1] / 65536;
            v = static_cast<std::int32_t>(held + static_cast<double>(next - held) * static_cast<double>(phase) /
                                                     static_cast<double>(instep));
        }
        out.push_back(static_cast<Sample>(static_cast<std::uint32_t>(v) << 16));
    }
    return out;
}

}  // namespace

// Every length from one sample up, at equal, doubled and 8000 to 11025 Hz rates, in any
// blocks: each output the model makes, the last one on the last sample included.
TEST(Rate, ShortInputsAgainstTheModel)
{
    for (auto [from, to] : {std::pair{8000, 8000}, {8000, 16000}, {8000, 11025}, {16000, 8000}}) {
        for (std::size_t n = 1; n <= 40; ++n) {
            std::vector<Sample> in = noise(n);
            std::vector<Sample> expected =
                ratemodel(in, static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to));
            for (int block : {4096, 3, 1}) {
                EXPECT_EQ(runeffect(rateeffect, rates(from, to, block), in), expected)
                    << from << "->" << to << ", " << n << " samples, block " << block;
            }
        }
    }
    // One more output at most: the one on the last sample, where it falls on a tick of the
    // output (every length at equal and doubled rates, every 320th step at 8000 to 11025).
    struct Count {
        int from, to;
        std::size_t n, outputs;
    };
    for (Count c : {Count{8000, 16000, 10000, 19999},
                    {8000, 8000, 10000, 10000},
                    {8000, 11025, 321, 442},
                    {8000, 11025, 320, 440},
                    {8000, 11025, 641, 883}}) {
        std::vector<Sample> in = noise(c.n);
        std::vector<Sample> got = runeffect(rateeffect, rates(c.from, c.to), in);
        EXPECT_EQ(got.size(), c.outputs) << c.from << "->" << c.to << ", " << c.n;
        EXPECT_EQ(got, ratemodel(in, static_cast<std::uint64_t>(c.from), static_cast<std::uint64_t>(c.to)));
    }
}
