/*
 * Runs vibroeffect on constant or hand-picked samples to check its gain table, rounding, argument
 * checks and the message for a failed allocation. vibro() packs arguments and a block size into an
 * EffectRun, and gains() turns the output for a constant input back into table entries. The last
 * test lowers the address-space limit of the whole process, so it has to restore it before
 * finishing.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/diagnostics.h"
#include "effects/effects.h"
#include "support/support.h"

namespace {

EffectRun vibro(std::vector<std::string> args, int block = 4096)
{
    EffectRun r;
    r.args = std::move(args);
    r.block = block;
    return r;
}

// The gain table seen through a constant input of 1000 in 1/256 units.
std::vector<Sample> gains(std::vector<std::string> args, int count)
{
    // 256000 is 1000 * 256, so a gain of 192 comes out as 192000 and the division below gives back
    // exactly 192.
    std::vector<Sample> out = runeffect(vibroeffect, vibro(std::move(args)), std::vector<Sample>(count, 256000));
    for (Sample& s : out)
        s /= 1000;
    return out;
}

}  // namespace

TEST(Vibro, TableEnds)
{
    // At speed 5 one wave lasts 1600 samples: midway at 0, highest at 400, lowest at 1200. The
    // depth sets the lowest gain, 128 when it is left out and 0 at depth 1.
    std::vector<Sample> g = gains({"5"}, 1600);
    EXPECT_EQ(g[0], 192);
    EXPECT_EQ(g[400], 256);
    EXPECT_EQ(g[1200], 128);
    EXPECT_EQ(*std::min_element(g.begin(), g.end()), 128);
    g = gains({"5", "1"}, 1600);
    EXPECT_EQ(g[1200], 0);
    EXPECT_EQ(g[400], 256);
    g = gains({"5", "0.3"}, 1600);
    EXPECT_EQ(*std::min_element(g.begin(), g.end()), 178);
    EXPECT_EQ(*std::max_element(g.begin(), g.end()), 254);
}

TEST(Vibro, DepthZeroClearsTheLowBitsTowardZero)
{
    std::vector<Sample> out = runeffect(vibroeffect, vibro({"5", "0"}), {0x12345678, -0x12345678, 255, -255});
    EXPECT_EQ(out, (std::vector<Sample>{0x12345600, -0x12345600, 0, 0}));
}

TEST(Vibro, PhaseRunsOnAcrossBuffers)
{
    std::vector<Sample> in(5000, 256000);
    // 5000 samples in blocks of 333 make 15 full buffers and one of 5, so a phase restarted at
    // each buffer would show.
    EXPECT_EQ(runeffect(vibroeffect, vibro({"7"}, 333), in), runeffect(vibroeffect, vibro({"7"}), in));
    EXPECT_EQ(runeffect(vibroeffect, vibro({"5"}), in).size(), in.size());
}

TEST(Vibro, Arguments)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string range = "Vibro: speed must be < 30.0, 0.0 < depth < 1.0";
    // The limits themselves pass: 0.001 and 30 for the speed, 0 and 1 for the depth. NaN is
    // refused for either.
    const Case cases[] = {
        {{}, "Usage: vibro speed [ depth ]"},
        {{"x"}, "Usage: vibro speed [ depth ]"},
        {{"5", "y"}, "Usage: vibro speed [ depth ]"},
        {{"0.0009"}, range},
        {{"0.001"}, ""},
        {{"30"}, ""},
        {{"30.01"}, range},
        {{"5", "1.01"}, range},
        {{"5", "-0.01"}, range},
        {{"5", "0"}, ""},
        {{"5", "1"}, ""},
        {{"5", "9", "9"}, ""},
        {{"nan"}, range},
        {{"5", "nan"}, range},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fatalof([&] { runeffect(vibroeffect, vibro(c.args), {1}); }), c.message)
            << testing::PrintToString(c.args);
    // Above 192 kHz a slow speed needs a table longer than 32 bits count.
    EXPECT_EQ(fatalof([] { runeffect(vibroeffect, withargs({"0.5"}, 2147483647), {1}); }),
              "Vibro: speed 0.5 is too slow for rate 2147483647");
}

#if !defined(ADDRESS_SANITISED)
namespace {

// The address space this process has mapped now, from /proc (0 where there is none).
rlim_t mappedbytes()
{
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == "VmSize:") {
            rlim_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

}  // namespace

TEST(Vibro, ATableThatCannotBeHadIsFatal)
{
    // 0.001 Hz at 50000 Hz needs a table of 49999997 entries (the speed in single precision).
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    rlim_t mapped = mappedbytes();
    if (mapped == 0)
        GTEST_SKIP() << "no /proc/self/status to size the address space by";
    rlimit tight = old;
    // Only the soft limit drops, to 48 MiB above what is mapped now, so it can be raised again
    // afterwards.
    tight.rlim_cur = std::min<rlim_t>(old.rlim_cur, mapped + (rlim_t{48} << 20));
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    // 64 MiB cannot fit in the 48 MiB left, so a successful probe means the limit is not enforced.
    // The volatile pointer keeps the compiler from removing the malloc and free pair.
    void* volatile probe = std::malloc(std::size_t{64} << 20);
    std::string message;
    if (!probe)
        message = fatalof([] { runeffect(vibroeffect, withargs({"0.001"}, 50000), {1}); });
    std::free(probe);
    setrlimit(RLIMIT_AS, &old);
    if (probe)
        GTEST_SKIP() << "the address space cannot be limited here";
    EXPECT_EQ(message, "Vibro: Cannot malloc 99999994 bytes");
}
#endif
