#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "driver/volume.h"

namespace {

// Every bit position's edges, both signs, the extremes, and noise.
std::vector<Sample> edges()
{
    std::vector<Sample> v = {0, 1, -1, INT32_MIN, INT32_MAX, INT32_MIN + 1, 16777215, 16777216, -16777216, -16777217};
    for (int bit = 0; bit < 32; ++bit) {
        std::uint32_t p = 1u << bit;
        for (std::uint32_t u : {p, p - 1, p + 1, 0u - p, 0u - p - 1, 0u - p + 1})
            v.push_back(static_cast<Sample>(u));
    }
    std::uint32_t seed = 5;
    while (v.size() < 5003) {
        seed = seed * 1103515245u + 12345u;
        v.push_back(static_cast<Sample>(seed ^ (seed << 7)));
    }
    return v;
}

}  // namespace

// The vector loop gives the portable loop's samples and clip count for every factor, at
// every length (the tail after the last whole vector included).
TEST(Volume, VectorLoopGivesThePortableResults)
{
    const std::vector<Sample> in = edges();
    for (float volume : {1.0f, 0.5f, 2.0f, 1.0000001f, 3.7f, 0.001f, 1e9f, 0.99999994f, 255.99f}) {
        for (int n : {static_cast<int>(in.size()), 7, 8, 9, 0}) {
            std::vector<Sample> portable(in.begin(), in.begin() + n);
            std::vector<Sample> wide = portable;
            int portableclips = scalevolumeportable(portable.data(), n, volume);
            int wideclips = -1;
            if (!scalevolumewide(wide.data(), n, volume, &wideclips))
                GTEST_SKIP() << "no AVX2 on this host";
            ASSERT_EQ(wideclips, portableclips) << volume << " " << n;
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(wide[static_cast<std::size_t>(i)], portable[static_cast<std::size_t>(i)])
                    << volume << " at " << in[static_cast<std::size_t>(i)];
            std::vector<Sample> chosen(in.begin(), in.begin() + n);
            EXPECT_EQ(scalevolume(chosen.data(), n, volume), portableclips);
            EXPECT_EQ(chosen, portable);
        }
    }
}

// The single-precision rule of the stage: 24 bits kept, rounding toward minus infinity;
// saturation at -2147483647, not -2147483648.
TEST(Volume, PortableLoopKeeps24BitsAndSaturates)
{
    std::vector<Sample> s = {2147483647, -2147483647 - 1, 1073741823, -1073741761, 16777217, -16777217};
    int clipped = scalevolumeportable(s.data(), static_cast<int>(s.size()), 1.0f);
    EXPECT_EQ(s, (std::vector<Sample>{2147483520, -2147483647, 1073741760, -1073741824, 16777216, -16777218}));
    EXPECT_EQ(clipped, 1);
    std::vector<Sample> twice = {1073741824, 1073741823, -1073741761, -1073741760};
    EXPECT_EQ(scalevolumeportable(twice.data(), 4, 2.0f), 2);
    EXPECT_EQ(twice, (std::vector<Sample>{2147483647, 2147483520, -2147483647, -2147483520}));
}
