#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/diagnostics.h"
#include "core/owned.h"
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
    // A gain past 128, where a sum can leave 32 bits: the same echoes, full scale, then a sum past
    // 32 bits, which truncates to the integer indefinite, -2^31, and clips there.
    EffectRun loud = withargs({"0.000125", "200"});
    loud.flush = false;
    EXPECT_EQ(runeffect(echoeffect, loud, std::vector<Sample>(6, 256)),
              (std::vector<Sample>{256, 201 * 256, 40201 * 256, 8040201 * 256, INT32_MAX, INT32_MIN}));
}

// Offered one sample at a time, the echoes go sample by sample; in whole blocks they go a
// stretch at a time, pair after pair. Both must give the same outputs, also where a loud
// pair's sums leave 24 bits (the next pair then takes their 24 most significant bits) or the
// 32-bit range.
TEST(Echo, StretchesGiveTheResultsOfSampleBySample)
{
    std::vector<Sample> in;
    std::uint32_t x = 1;
    for (int i = 0; i < 3000; ++i) {
        x = x * 1664525u + 1013904223u;
        in.push_back(static_cast<Sample>(static_cast<std::int32_t>(x % 200001) - 100000) * 256);
    }
    // Two loud echoes one sample apart: the first sum goes beyond 24 bits (or the 32-bit
    // range), the second, of the neighbouring sample, often brings it back.
    const std::vector<std::string> cases[] = {
        {"0.01", "0.5", "0.02", "0.25"},
        {"0.01", "20", "0.0102", "20"},
        {"0.01", "200", "0.0102", "200"},
        {"0.01", "300", "0.0102", "300", "0.03", "0.5"},
        {"0.03", "0.5", "0.01", "20", "0.0102", "20"},
    };
    for (const auto& args : cases) {
        EffectRun whole = withargs(args);
        whole.flush = false;
        EffectRun single = whole;
        single.block = 1;
        EXPECT_EQ(runeffect(echoeffect, whole, in), runeffect(echoeffect, single, in)) << testing::PrintToString(args);
    }
}

TEST(Echo, Refusals)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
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
        {{"300000", "0.5"}, "Echo: delay must be less than 320 seconds"},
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
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"0.01", "1"}, std::vector<std::string>{"0.01", "0.7", "0.02", "0.7"},
          std::vector<std::string>{"0.001", "100"}}) {
        std::vector<Sample> out = runeffect(echoeffect, withargs(args), in);
        EXPECT_GT(out.size(), in.size()) << testing::PrintToString(args);
        EXPECT_LT(out.size(), in.size() + 3 * 160 + 3) << testing::PrintToString(args);
    }
    // It ends with the first delay's worth whose peak is no lower than the one before: here
    // the second, which repeats the first.
    const std::vector<Sample> click = {0, 0, 256, 2560, 256, 256};
    const std::vector<Sample> cut = {0, 0, 256, 2560, 256, 256, 256, 2560, 256, 256};
    EXPECT_EQ(runeffect(echoeffect, withargs({"0.0005", "1"}), click), cut);
    // A decaying tail is drained whole, as long as it takes.
    std::vector<Sample> out = runeffect(echoeffect, withargs({"0.01", "0.99"}), in);
    EXPECT_GT(out.size(), in.size() + 300 * 80);
    std::size_t n = out.size();
    EXPECT_LE(std::abs(out[n - 1] / 256) + std::abs(out[n - 2] / 256) + std::abs(out[n - 3] / 256), 10);
}

namespace {

// 24-bit units, as the echoes keep them, and the Sample that carries them.
constexpr Sample unit = 256;

EffectRun echorun(std::vector<std::string> args, int channels = 1, int block = 4096)
{
    EffectRun r = withargs(std::move(args));
    r.in.channels = channels;
    r.out.channels = channels;
    r.block = block;
    return r;
}

std::vector<Sample> channelof(const std::vector<Sample>& frames, int c, int channels)
{
    std::vector<Sample> v;
    for (std::size_t i = static_cast<std::size_t>(c); i < frames.size(); i += static_cast<std::size_t>(channels))
        v.push_back(frames[i]);
    return v;
}

std::vector<Sample> interleave(const std::vector<std::vector<Sample>>& channels)
{
    std::vector<Sample> v;
    for (std::size_t i = 0; i < channels[0].size(); ++i)
        for (const auto& c : channels)
            v.push_back(c[i]);
    return v;
}

// What the echoes make of the input followed by silence, up to `length` samples, with no
// end of input: the tail the flush emits must be exactly this.
std::vector<Sample> fedsilence(const std::vector<std::string>& args, std::vector<Sample> in, std::size_t length)
{
    in.resize(std::max(length, in.size()), 0);
    EffectRun r = echorun(args);
    r.flush = false;
    std::vector<Sample> out = runeffect(echoeffect, r, in);
    out.resize(length);
    return out;
}

std::vector<Sample> noise(std::size_t n, int amplitude, unsigned seed)
{
    std::vector<Sample> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (Sample& s : v) {
        x = x * 1664525u + 1013904223u;
        s = static_cast<Sample>(static_cast<std::int64_t>(x >> 8) % (2 * amplitude + 1) - amplitude) * 65536;
    }
    return v;
}

}  // namespace

TEST(EchoTail, AClickKeepsEveryEchoUntilItFallsUnderTheQuietLevel)
{
    // 16-bit 20000 at sample 100 is 5120000 in 24-bit units; every 2000 samples it comes
    // back at half strength. 19 times 0.5 is the first echo that cannot rise above 10, and
    // three quiet samples after it the tail ends.
    std::vector<Sample> in(8000, 0);
    in[100] = 20000 * 65536;
    std::vector<Sample> expected(36104, 0);
    std::int32_t v = 5120000;
    for (int k = 0; 100 + 2000 * k < 36104; ++k, v /= 2)
        expected[static_cast<std::size_t>(100 + 2000 * k)] = v * unit;
    EXPECT_EQ(expected[36100], 19 * unit);
    EXPECT_EQ(runeffect(echoeffect, echorun({"0.25", "0.5"}), in), expected);
}

TEST(EchoTail, NothingThatCanStillBeHeardIsLeftInTheLine)
{
    std::vector<Sample> burst(8000, 0);
    for (int i = 5800; i < 6300; ++i)
        burst[static_cast<std::size_t>(i)] = (i % 7 - 3) * 6000 * 65536;
    // 20 at half strength is 10, the quiet level itself; 21 could echo above it, so the tail
    // goes on until that echo comes 2000 samples after it.
    auto held = [](std::int32_t v) {
        std::vector<Sample> in(2100, 0);
        in[200] = v * unit;
        return in;
    };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<Sample> in;
        std::size_t size;  // the output's size where it is known, or 0
    };
    const Case cases[] = {
        {"a line that can echo no higher than the quiet level", {"0.25", "0.5"}, held(20), 2103},
        {"a line that can echo above it", {"0.25", "0.5"}, held(-21), 2201},
        {"silence", {"0.1", "0.5"}, std::vector<Sample>(1000, 0), 1003},
        {"silence, several echoes", {"0.1", "0.5", "0.05", "0.4"}, std::vector<Sample>(900, 0), 903},
        {"no attenuation", {"0.1", "0"}, noise(1000, 30000, 1), 1003},
        {"ends in the middle of an echo", {"0.25", "0.5"}, burst, 0},
        {"several delays", {"0.1", "0.5", "0.25", "0.3", "0.05", "0.1"}, noise(3000, 20000, 2), 0},
        {"attenuations adding up to 0.99", {"0.01", "0.5", "0.02", "0.49"}, noise(500, 20000, 3), 0},
        {"one attenuation of 0.99", {"0.01", "0.99"}, noise(500, 20000, 4), 0},
        {"loud echoes clipped", {"0.01", "0.7", "0.013", "0.25"}, noise(500, 32767, 5), 0},
    };
    for (const Case& c : cases) {
        std::vector<Sample> out = runeffect(echoeffect, echorun(c.args), c.in);
        if (c.size) {
            EXPECT_EQ(out.size(), c.size) << c.what;
        }
        ASSERT_GE(out.size(), c.in.size() + 3) << c.what;
        std::vector<Sample> later = fedsilence(c.args, c.in, out.size() + 40000);
        EXPECT_EQ(out, std::vector<Sample>(later.begin(), later.begin() + static_cast<long>(out.size()))) << c.what;
        std::size_t loud = out.size();
        while (loud < later.size() && std::abs(later[loud] / unit) <= 10)
            ++loud;
        EXPECT_EQ(loud, later.size()) << c.what << ": " << later[loud] / unit << " at " << loud << " after the end at "
                                      << out.size();
    }
}

namespace {

// Channel c of the stream is what the channel gives alone, and where its own tail ended
// earlier it goes on with its echoes of silence; the stream ends with the longest tail.
void expectchannelsapart(const std::vector<std::string>& args, const std::vector<std::vector<Sample>>& channels,
                         int block)
{
    const int n = static_cast<int>(channels.size());
    std::vector<Sample> out = runeffect(echoeffect, echorun(args, n, block), interleave(channels));
    ASSERT_EQ(out.size() % channels.size(), 0u);
    std::size_t longest = 0;
    for (int c = 0; c < n; ++c) {
        std::vector<Sample> alone = runeffect(echoeffect, echorun(args), channels[static_cast<std::size_t>(c)]);
        longest = std::max(longest, alone.size());
        std::vector<Sample> mine = channelof(out, c, n);
        ASSERT_GE(mine.size(), alone.size()) << c;
        EXPECT_TRUE(std::equal(alone.begin(), alone.end(), mine.begin()))
            << "channel " << c << " of " << n << ", block " << block;
        EXPECT_EQ(mine, fedsilence(args, channels[static_cast<std::size_t>(c)], mine.size()))
            << "channel " << c << " of " << n << ", block " << block;
    }
    EXPECT_EQ(out.size() / channels.size(), longest) << n << " channels, block " << block;
}

}  // namespace

TEST(EchoChannels, EveryChannelIsEchoedOnItsOwn)
{
    const std::size_t frames = 1500;
    std::vector<Sample> shorter = noise(frames, 8000, 11);
    std::fill(shorter.begin() + 900, shorter.end(), 0);
    std::vector<Sample> click(frames, 0);
    click[1400] = 32767 * 65536;
    const std::vector<std::vector<Sample>> sources = {
        noise(frames, 20000, 10), shorter, std::vector<Sample>(frames, 0), click, noise(frames, 32767, 12),
    };
    const std::vector<std::vector<std::string>> argsets = {
        {"0.05", "0.5"},
        {"0.05", "0.5", "0.02", "0.3", "0.011", "0.1"},
        {"0.000125", "0.6"},                    // one frame
        {"0.000125", "0.3", "0.00025", "0.3"},  // one and two frames
        {"0.01", "1"},                          // never dies away
        {"0.01", "0.9", "0.013", "0.9"},        // clipped, and beyond 24 bits between the pairs
        {"0.01", "200"},                        // beyond 32 bits
        {"0.01", "0.5", "0.013", "300"},
    };
    for (const auto& args : argsets) {
        for (int n : {1, 2, 3, 4, 5}) {
            std::vector<std::vector<Sample>> channels(sources.begin(), sources.begin() + n);
            for (int block : {1, 2, 3, 7, 4095, 4096})
                expectchannelsapart(args, channels, block);
        }
    }
    // A later channel's tail that begins quiet and then rises beside a silent first channel:
    // it ends where it would end alone, after the first channel's.
    std::vector<Sample> rising(23, 0);
    rising.back() = 16 * unit;
    for (int block : {1, 4096})
        expectchannelsapart({"0.000125", "0.5"}, {std::vector<Sample>(23, 0), rising}, block);
}

TEST(EchoChannels, AChannelEndsWhereItWouldEndAlone)
{
    // A mono flush that fills its buffer goes on in the next call, so a mono tail never
    // ends on the 4096th sample of a call. A value of 64 is echoed once at 32, which can
    // still echo above the quiet level, and again at 16, which cannot: the tail then ends
    // three samples later, on the frame `end` of the flush.
    auto ending = [](int delay, int end) {
        std::vector<Sample> v(static_cast<std::size_t>(delay + 100), 0);
        v[v.size() - static_cast<std::size_t>(2 * delay - end + 4)] = 64 * unit;
        return v;
    };
    struct Case {
        std::vector<std::string> args;
        int delay;
        int end;
        std::size_t alone;
    };
    const Case cases[] = {
        {{"0.5", "0.5"}, 4000, 4096, 4097},    // where a mono buffer is full
        {{"0.25", "0.5"}, 2000, 2048, 2048},   // where a stereo one is
        {{"0.125", "0.5"}, 1000, 1365, 1365},  // where one of three channels is
        {{"0.125", "0.5"}, 1000, 1024, 1024},  // where one of four channels is
    };
    for (const Case& c : cases) {
        std::vector<Sample> in = ending(c.delay, c.end);
        ASSERT_EQ(runeffect(echoeffect, echorun(c.args), in).size(), in.size() + c.alone) << c.end;
        std::vector<Sample> longer = noise(in.size(), 20000, 20);
        for (int n : {2, 3, 4}) {
            std::vector<std::vector<Sample>> channels(static_cast<std::size_t>(n), longer);
            channels[0] = in;
            channels[static_cast<std::size_t>(n - 1)] = ending(c.delay, c.end);
            expectchannelsapart(c.args, channels, 4096);
        }
    }
}

TEST(EchoChannels, CallsTakeAndGiveWholeFrames)
{
    EffectState e{};
    e.cx = &testcontext();
    e.handler = &echoeffect;
    e.name = "echo";
    std::string d = "0.001", a = "0.5";
    char* argv[] = {d.data(), a.data()};
    echoeffect.parseargs(&e, 2, argv);
    e.inparams = {8000, SIZE_SHORTS, STYLE_SIGNED, 3};
    e.outparams = e.inparams;
    echoeffect.begin(&e);
    std::vector<Sample> in(12, 1 << 24), out(12);
    struct Call {
        int isamp, osamp, done;
    };
    for (const Call& c : {Call{8, 12, 6}, Call{12, 5, 3}, Call{2, 12, 0}, Call{3, 2, 0}}) {
        int isamp = c.isamp, osamp = c.osamp;
        echoeffect.process(&e, in.data(), out.data(), &isamp, &osamp);
        EXPECT_EQ(isamp, c.done) << c.isamp << " " << c.osamp;
        EXPECT_EQ(osamp, c.done) << c.isamp << " " << c.osamp;
    }
    for (int room : {2, 5, 7}) {
        int osamp = room;
        echoeffect.flush(&e, out.data(), &osamp);
        EXPECT_EQ(osamp, room / 3 * 3) << room;
    }
    echoeffect.end(&e);
    releaseowned(&e);
}

TEST(EchoChannels, FramesWiderThanABlockAreRefused)
{
    EXPECT_EQ(fatalof([] {
                  runeffect(echoeffect, echorun({"0.01", "0.5"}, 4097), {});
              }),
              "The 'echo' effect takes at most 4096 channels, not 4097");
    std::vector<Sample> in(3 * 4096, 1 << 20);
    std::vector<Sample> out = runeffect(echoeffect, echorun({"0.000125", "0.5"}, 4096), in);
    EXPECT_EQ(out.size() % 4096, 0u);
    EXPECT_GE(out.size(), in.size() + 3 * 4096);
    std::vector<Sample> mono = runeffect(echoeffect, echorun({"0.01", "0.5"}), in);
    for (int channels : {0, -1})
        EXPECT_EQ(runeffect(echoeffect, echorun({"0.01", "0.5"}, channels), in), mono) << channels;
}

#if !defined(ADDRESS_SANITISED)
TEST(EchoChannels, ALineThatCannotBeHadIsFatal)
{
    // The address space is limited while the effect begins, so that the line of 320 seconds
    // of 4096 channels (42 GB) cannot be had on any host. (An address-sanitised build
    // reports such an allocation instead of failing it.)
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = std::min<rlim_t>(old.rlim_cur, rlim_t{4} << 30);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    // Volatile, so that the compiler cannot drop the unused allocation and take it as had.
    void* volatile probe = std::malloc(std::size_t{6} << 30);
    std::string message;
    if (!probe) {
        EffectRun r = echorun({"320", "0.5"}, 4096);
        message = fatalof([&] { runeffect(echoeffect, r, {}); });
    }
    std::free(probe);
    setrlimit(RLIMIT_AS, &old);
    if (probe)
        GTEST_SKIP() << "the address space cannot be limited here";
    std::uint64_t bytes = std::uint64_t{2560000} * 4096 * 4;
    EXPECT_EQ(message, "Echo: Cannot malloc " + std::to_string(bytes) + " bytes\n");
}
#endif
