/*
 * Checks the numeric helpers against fixed expected values: conversion of doubles to 32-bit
 * integers, reduction of integers to 24 significant bits, scanning of numbers from text, and gcd
 * and lcm. The inputs sit on the edges where a result changes. No test depends on another.
 */
#include <gtest/gtest.h>

#include "core/numbers.h"

TEST(Truncto32, TruncatesTowardZeroAndGivesMinimumOutOfRange)
{
    struct Case {
        double in;
        std::int32_t out;
    };
    // INT32_MIN is both a valid result and the answer for NaN, infinities and overflow, so the
    // result alone can't tell -2147483648.0 from 2147483648.0.
    const Case cases[] = {
        {2.9, 2},
        {-2.9, -2},
        {2147483647.0, 2147483647},
        {-2147483648.0, INT32_MIN},
        {2147483648.0, INT32_MIN},
        {-2147483649.5, INT32_MIN},
        {1e300, INT32_MIN},
        {NAN, INT32_MIN},
        {INFINITY, INT32_MIN},
        {-INFINITY, INT32_MIN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(truncto32(c.in), c.out) << c.in;
}

TEST(Floorto24, KeepsTheTop24BitsRoundingDown)
{
    struct Case {
        std::int32_t in;
        double out;
    };
    // -16777217 needs 25 bits, so its neighbours are 2 apart and it goes down to -16777218, not
    // toward zero.
    const Case cases[] = {
        {16777215, 16777215},
        {-16777216, -16777216},
        {16777217, 16777216},
        {-16777217, -16777218},
        {2147483647, 2147483520},
        {INT32_MIN, -2147483648.0},
        {1073741823, 1073741760},
        {-1073741761, -1073741824},
        {-1073741760, -1073741760},
        {0, 0},
        {-1, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<double>(floorto24(c.in)), c.out) << c.in;
}

TEST(Scan, FollowsTheFormattedScanResults)
{
    std::int32_t v = 7;
    EXPECT_EQ(scanint("8000Hz", &v), 1);
    EXPECT_EQ(v, 8000);
    EXPECT_EQ(scanint("  -5", &v), 1);
    EXPECT_EQ(v, -5);
    // Reset so that the check after the next three scans shows that neither a mismatch (0) nor
    // blank text (-1) writes the value.
    v = 7;
    EXPECT_EQ(scanint("x", &v), 0);
    EXPECT_EQ(scanint("", &v), -1);
    EXPECT_EQ(scanint("   ", &v), -1);
    EXPECT_EQ(v, 7);
    // Too many digits still count as one conversion, with the value held at the nearer limit.
    EXPECT_EQ(scanint("99999999999999999999", &v), 1);
    EXPECT_EQ(v, INT32_MAX);
    EXPECT_EQ(scanint("-99999999999", &v), 1);
    EXPECT_EQ(v, INT32_MIN);
    float f = 1.0f;
    EXPECT_EQ(scanfloat("2.5x", &f), 1);
    EXPECT_EQ(f, 2.5f);
    EXPECT_EQ(scanfloat("abc", &f), 0);
    EXPECT_EQ(scanfloat(" ", &f), -1);
    EXPECT_EQ(f, 2.5f);
}

TEST(Euclid, GcdAndLcmIn32Bits)
{
    EXPECT_EQ(gcd(8000, 0), 8000);
    EXPECT_EQ(gcd(44100, 48000), 300);
    EXPECT_EQ(lcm(8000, 11025), 3528000);
    EXPECT_EQ(lcm(44100, 48000), 7056000);
    EXPECT_EQ(gcd(INT32_MIN, -1), -1);
}
