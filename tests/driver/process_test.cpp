/*
 * Checks the driver's volume scaling, its lookup of names and formats, and the flush that yields
 * no samples. The volume cases each run on their own state, while the registry cases compare
 * printed names and resolve a file type to its handler.
 */
#include <gtest/gtest.h>

#include "core/diagnostics.h"
#include "driver/process.h"
#include "driver/registry.h"

namespace {

struct VolumeCase {
    float volume;
    Sample in;
    Sample out;
    int clipped;
};

}  // namespace

TEST(ApplyVolume, Exact24BitRuleAndClipping)
{
    // The product keeps 24 significant bits, rounded toward minus infinity: -1073741761 doubled
    // becomes -2147483648, which saturates to -2147483647 and counts as a clip, while 1073741823
    // doubled becomes 2147483520 and does not. The fraction is then dropped toward zero, so -3
    // halved gives -1.
    const VolumeCase cases[] = {
        {1.0f, INT32_MIN, -2147483647, 1},
        {1.0f, 2147483647, 2147483520, 0},
        {1.0f, 0x7F000000, 0x7F000000, 0},
        {1.0f, 16777215, 16777215, 0},
        {2.0f, 1073741824, 2147483647, 1},
        {2.0f, 1073741823, 2147483520, 0},
        {2.0f, -1073741761, -2147483647, 1},
        {2.0f, -1073741760, -2147483520, 0},
        {0.5f, -3, -1, 0},
        {0.1f, 100, 10, 0},
    };
    for (const VolumeCase& c : cases) {
        // A fresh state per case keeps one case's clips out of the next count.
        RunState run;
        run.volume = c.volume;
        EXPECT_EQ(applyvolume(run, c.in), c.out) << c.volume << " " << c.in;
        EXPECT_EQ(run.clipcount, c.clipped) << c.volume << " " << c.in;
    }
}

TEST(Registry, CaselessNamesAndPrintedCodes)
{
    EXPECT_TRUE(caselessequal("WAV", "wav"));
    EXPECT_TRUE(caselessequal("Wav", "wAV"));
    EXPECT_FALSE(caselessequal("wa", "wav"));
    // Only ASCII letters fold: these bytes are one letter's two cases in Latin-1, yet differ.
    EXPECT_FALSE(caselessequal("\xc4", "\xe4"));
    EXPECT_STREQ(sizename(4), "longs");
    EXPECT_STREQ(sizename(5), "32-bit floats");
    EXPECT_STREQ(sizename(7), "IEEE floats");
    EXPECT_STREQ(sizename(3), "24-bit words");
    EXPECT_STREQ(sizename(0), "NONSENSE!");
    EXPECT_STREQ(sizename(-1), "NONSENSE!");
    EXPECT_STREQ(stylename(0), "NONSENSE!");
    EXPECT_STREQ(stylename(5), "IMA ADPCM");
    EXPECT_STREQ(stylename(6), "MS ADPCM");
    EXPECT_STREQ(stylename(7), "NONSENSE!");
    EXPECT_STREQ(stylename(2), "signed (2's complement)");
}

TEST(Registry, FindFormatByAnyOfItsNames)
{
    struct Case {
        const char* type;
        const char* first;
    };
    const Case cases[] = {{"sou", "ub"}, {"FSSD", "ub"}, {"Sw", "sw"}, {"raw", "raw"}, {"ul", "ul"}};
    for (const Case& c : cases) {
        SoundFile f{};
        f.filetype = c.type;
        f.filename = "x";
        findformat(&f);
        // Stops here on a failed lookup, since the next line dereferences the handler.
        ASSERT_NE(f.handler, nullptr);
        EXPECT_STREQ(f.handler->names[0], c.first);
    }
}

TEST(Registry, FlushNothingStoresNothing)
{
    // Starts nonzero so that the zero must come from the call.
    int osamp = 4096;
    flushnothing(nullptr, nullptr, &osamp);
    EXPECT_EQ(osamp, 0);
}
