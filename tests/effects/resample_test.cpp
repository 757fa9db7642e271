// resample: the band it keeps and the band it stops, measured on its own output with an FFT;
// time alignment, frame counts, saturation and the same bytes on every host.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <complex>
#include <cstdint>
#include <numeric>

#include "effects/effects.h"
#include "encoding/raw.h"
#include "support/support.h"

namespace {

constexpr double PI = 3.14159265358979323846;

// 32-bit output, so that the measurements see the filter and not a 16-bit grid.
EffectRun resamplerun(int inrate, int outrate, std::vector<std::string> args = {})
{
    EffectRun run;
    run.args = std::move(args);
    run.in = {inrate, SIZE_SHORTS, STYLE_SIGNED, 1};
    run.out = {outrate, SIZE_LONGS, STYLE_SIGNED, 1};
    return run;
}

std::vector<Sample> tone(double hz, int rate, int frames, double amplitude = 0.5)
{
    std::vector<Sample> s;
    for (int i = 0; i < frames; ++i)
        s.push_back(static_cast<Sample>(std::lround(amplitude * 2147483647.0 * std::sin(2 * PI * hz * i / rate))));
    return s;
}

// A linear sweep from one frequency to another over the frames.
std::vector<Sample> sweep(double from, double to, int rate, int frames, double amplitude = 0.5)
{
    std::vector<Sample> s;
    for (int i = 0; i < frames; ++i) {
        double t = static_cast<double>(i) / rate;
        double duration = static_cast<double>(frames) / rate;
        double phase = 2 * PI * (from * t + (to - from) * t * t / (2 * duration));
        s.push_back(static_cast<Sample>(std::lround(amplitude * 2147483647.0 * std::sin(phase))));
    }
    return s;
}

std::vector<Sample> noise(int frames, double amplitude = 0.25)
{
    std::vector<Sample> s;
    std::uint32_t x = 2463534242u;
    for (int i = 0; i < frames; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s.push_back(static_cast<Sample>(amplitude * static_cast<std::int32_t>(x)));
    }
    return s;
}

double rms(const std::vector<Sample>& s, std::size_t from, std::size_t to)
{
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += static_cast<double>(s[i]) * s[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

double db(double ratio)
{
    return 20 * std::log10(ratio);
}

// Power spectrum of `size` (a power of two) samples from `from`, through a Kaiser window whose
// side lobes lie near -190 dB, far below anything measured here; bin k is k / size of the rate.
std::vector<double> spectrum(const std::vector<Sample>& s, std::size_t from, std::size_t size)
{
    std::vector<std::complex<double>> a(size);
    const double beta = 20;
    const double norm = std::cyl_bessel_i(0.0, beta);
    for (std::size_t i = 0; i < size; ++i) {
        double r = 2.0 * static_cast<double>(i) / static_cast<double>(size - 1) - 1.0;
        a[i] = static_cast<double>(s[from + i]) / 2147483648.0 * std::cyl_bessel_i(0.0, beta * std::sqrt(1 - r * r)) /
               norm;
    }
    for (std::size_t i = 1, j = 0; i < size; ++i) {
        std::size_t bit = size >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= size; len <<= 1) {
        std::complex<double> w = std::polar(1.0, -2 * PI / static_cast<double>(len));
        for (std::size_t i = 0; i < size; i += len) {
            std::complex<double> z = 1;
            for (std::size_t j = 0; j < len / 2; ++j, z *= w) {
                std::complex<double> u = a[i + j], v = a[i + j + len / 2] * z;
                a[i + j] = u + v;
                a[i + j + len / 2] = u - v;
            }
        }
    }
    std::vector<double> power(size / 2);
    for (std::size_t k = 0; k < size / 2; ++k)
        power[k] = std::norm(a[k]);
    return power;
}

struct RatePair {
    int in, out;
};

// Common pairs, a pair of small factors, and pairs sharing so little that the filter's
// phases are interpolated (11127 and 44100 share 3).
const RatePair pairs[] = {{44100, 48000},  {48000, 44100},  {44100, 8000},  {8000, 44100},   {22050, 44100},
                          {44100, 22050},  {11127, 44100},  {44100, 11127}, {192000, 44100}, {44100, 192000},
                          {192000, 48000}, {48000, 192000}, {96000, 44100}, {44100, 96000}};

double lowernyquist(const RatePair& p)
{
    return std::min(p.in, p.out) / 2.0;
}

std::string describe(const RatePair& p)
{
    return std::to_string(p.in) + "->" + std::to_string(p.out);
}

}  // namespace

// Tones up to 90 % of the lower Nyquist frequency keep their level within 0.01 dB, and each
// comes out where the input had it: the output follows the same sine at the output's times.
TEST(Resample, ThePassbandIsFlatAndTimeAligned)
{
    for (const RatePair& p : pairs) {
        for (double fraction : {0.02, 0.25, 0.5, 0.75, 0.9}) {
            double hz = fraction * lowernyquist(p);
            std::vector<Sample> out = runeffect(resampleeffect, resamplerun(p.in, p.out), tone(hz, p.in, p.in / 2));
            std::string where = describe(p) + " at " + std::to_string(hz) + " Hz";
            ASSERT_EQ(out.size(), static_cast<std::size_t>(std::llround(p.in / 2 * static_cast<double>(p.out) / p.in)))
                << where;
            std::size_t from = out.size() / 4, to = 3 * out.size() / 4;
            double level = db(rms(out, from, to) / rms(tone(hz, p.out, static_cast<int>(out.size())), from, to));
            EXPECT_LT(std::abs(level), 0.01) << where << ": " << level << " dB";
            std::vector<Sample> ideal = tone(hz, p.out, static_cast<int>(out.size()));
            double worst = 0;
            for (std::size_t i = from; i < to; ++i)
                worst = std::max(worst, std::abs(static_cast<double>(out[i]) - ideal[i]));
            EXPECT_LT(db(worst / (0.5 * 2147483647.0)), -60) << where;
        }
    }
}

// Lowering the rate, tones over the band above the lower Nyquist frequency, from its very
// edge to the input's own Nyquist frequency, come out at least 100 dB below a tone of the
// same amplitude in the passband, in every bin.
TEST(Resample, TheStopbandIsAtLeast100dBDown)
{
    const std::size_t size = 8192;
    for (const RatePair& p : pairs) {
        if (p.out >= p.in)
            continue;
        int frames = static_cast<int>(static_cast<double>(size + 4096) * p.in / p.out);
        std::vector<Sample> passband =
            runeffect(resampleeffect, resamplerun(p.in, p.out), tone(0.5 * lowernyquist(p), p.in, frames));
        std::vector<double> reference = spectrum(passband, 2048, size);
        double peak = *std::max_element(reference.begin(), reference.end());
        for (double place : {0.0, 0.02, 0.1, 0.5, 0.98}) {
            double hz = lowernyquist(p) + place * (p.in / 2.0 - lowernyquist(p));
            std::vector<Sample> out = runeffect(resampleeffect, resamplerun(p.in, p.out), tone(hz, p.in, frames));
            std::vector<double> leak = spectrum(out, 2048, size);
            double worst = *std::max_element(leak.begin(), leak.end());
            EXPECT_LT(10 * std::log10(worst / peak), -100) << describe(p) << " at " << hz << " Hz";
        }
    }
}

// Raising the rate, white noise makes no image above the input's Nyquist frequency: every
// bin there is at least 100 dB below the mean of the passband's bins.
TEST(Resample, RaisingTheRateMakesNoImages)
{
    const std::size_t size = 16384;
    for (const RatePair& p : pairs) {
        if (p.out <= p.in)
            continue;
        int frames = static_cast<int>(static_cast<double>(size + 8192) * p.in / p.out);
        std::vector<Sample> out = runeffect(resampleeffect, resamplerun(p.in, p.out), noise(frames));
        std::vector<double> power = spectrum(out, 4096, size);
        auto bin = [&](double hz) { return static_cast<std::size_t>(hz / p.out * static_cast<double>(size)); };
        double passband =
            std::accumulate(power.begin() + 1, power.begin() + static_cast<long>(bin(0.9 * p.in / 2)), 0.0) /
            static_cast<double>(bin(0.9 * p.in / 2) - 1);
        double worst = *std::max_element(power.begin() + static_cast<long>(bin(p.in / 2.0)) + 8, power.end());
        EXPECT_LT(10 * std::log10(worst / passband), -100) << describe(p);
    }
}

// -q: a shorter filter, flat to 80 % of the lower Nyquist frequency and 80 dB down above it.
TEST(Resample, TheQuickFilter)
{
    const RatePair p = {44100, 8000};
    std::vector<Sample> out =
        runeffect(resampleeffect, resamplerun(p.in, p.out, {"-q"}), tone(0.8 * lowernyquist(p), p.in, p.in / 2));
    std::size_t from = out.size() / 4, to = 3 * out.size() / 4;
    EXPECT_LT(std::abs(db(rms(out, from, to) / rms(tone(0.8 * lowernyquist(p), p.out, p.out / 2), from, to))), 0.01);
    const std::size_t size = 8192;
    int frames = static_cast<int>(static_cast<double>(size + 4096) * p.in / p.out);
    std::vector<Sample> leak =
        runeffect(resampleeffect, resamplerun(p.in, p.out, {"-q"}), sweep(4000, 22000, p.in, frames));
    std::vector<Sample> reference =
        runeffect(resampleeffect, resamplerun(p.in, p.out, {"-q"}), tone(2000, p.in, frames));
    std::vector<double> a = spectrum(leak, 2048, size), b = spectrum(reference, 2048, size);
    EXPECT_LT(10 * std::log10(*std::max_element(a.begin(), a.end()) / *std::max_element(b.begin(), b.end())), -80);
}

// round(N x out / in) frames, whatever the blocks; equal rates pass every sample unchanged.
TEST(Resample, FrameCounts)
{
    for (const RatePair& p : pairs) {
        for (int frames : {0, 1, 2, 7, 4095, 4096, 4097, 30011}) {
            for (int block : {4096, 1000}) {
                EffectRun run = resamplerun(p.in, p.out);
                run.block = block;
                std::vector<Sample> out = runeffect(resampleeffect, run, noise(frames));
                auto expected = static_cast<std::size_t>(std::llround(static_cast<double>(frames) * p.out / p.in));
                EXPECT_EQ(out.size(), expected) << describe(p) << ", " << frames << " frames, block " << block;
            }
        }
    }
    // Between equal rates the frames pass through as they are, of any width.
    std::vector<Sample> in = noise(5000);
    for (int channels : {1, 2, 4}) {
        EffectRun run = resamplerun(16000, 16000);
        run.in.channels = run.out.channels = channels;
        EXPECT_EQ(runeffect(resampleeffect, run, in), in) << channels << " channels";
    }
}

// A full-scale square wave rings past full scale: the output stops there, and no sample
// wraps to the other sign. Outputs are rounded to the output's 16-bit grid.
TEST(Resample, OutputSaturates)
{
    std::vector<Sample> square;
    for (int i = 0; i < 8000; ++i)
        square.push_back((i / 200) % 2 ? INT32_MIN : INT32_MAX);
    EffectRun run = resamplerun(8000, 44100);
    run.out.size = SIZE_SHORTS;
    std::vector<Sample> out = runeffect(resampleeffect, run, square);
    ASSERT_EQ(out.size(), 44100u);
    int top = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i] & 0xFFFF, 0) << i;
        top += out[i] == 32767 * 65536;
        double at = static_cast<double>(i) * 8000 / 44100;
        double intohalf = std::fmod(at, 200);
        if (intohalf > 20 && intohalf < 180) {
            ASSERT_EQ(out[i] > 0, static_cast<int>(at / 200) % 2 == 0) << i;
        }
    }
    EXPECT_GT(top, 0);
    EXPECT_TRUE(std::find(out.begin(), out.end(), static_cast<Sample>(-32768 * 65536)) != out.end());
}

// Each output is the stored value nearest to what the filter gives (its 32-bit output, a
// value within half a unit of it): the nearest multiple of the step the writer keeps, or the
// G.711 level nearest by its decoded value, for every stored form. Noise near full scale
// meets every level and saturates.
TEST(Resample, EachOutputIsTheNearestStoredValue)
{
    struct Form {
        const char* name;
        int size;
        int style;
        std::int64_t step;  // 0: G.711
        const std::array<std::int16_t, 256>* levels;
    };
    const Form forms[] = {
        {"8-bit signed", SIZE_BYTES, STYLE_SIGNED, 1 << 24, nullptr},
        {"8-bit unsigned", SIZE_BYTES, STYLE_UNSIGNED, 1 << 24, nullptr},
        {"16-bit", SIZE_SHORTS, STYLE_SIGNED, 1 << 16, nullptr},
        {"16-bit unsigned", SIZE_SHORTS, STYLE_UNSIGNED, 1 << 16, nullptr},
        {"24-bit", SIZE_24BIT, STYLE_SIGNED, 1 << 8, nullptr},
        {"32-bit", SIZE_LONGS, STYLE_SIGNED, 1, nullptr},
        {"u-law", SIZE_BYTES, STYLE_ULAW, 0, &ulawtable},
        {"A-law", SIZE_BYTES, STYLE_ALAW, 0, &alawtable},
    };
    std::vector<Sample> in = noise(6000, 1.0);
    std::vector<Sample> quiet = noise(2000, 0.002);
    in.insert(in.end(), quiet.begin(), quiet.end());
    const std::vector<Sample> exact = runeffect(resampleeffect, resamplerun(8000, 11025), in);
    for (const Form& f : forms) {
        EffectRun run = resamplerun(8000, 11025);
        run.out.size = f.size;
        run.out.style = f.style;
        std::vector<Sample> out = runeffect(resampleeffect, run, in);
        ASSERT_EQ(out.size(), exact.size()) << f.name;
        std::vector<std::int64_t> levels;
        if (f.levels) {
            for (std::int16_t l : *f.levels)
                levels.push_back(std::int64_t{l} * 65536);
        }
        for (std::size_t i = 0; i < out.size(); ++i) {
            const std::int64_t y = exact[i];
            const std::int64_t got = out[i];
            std::int64_t best = INT64_MAX;
            if (f.step != 0) {
                EXPECT_EQ(got % f.step, 0) << f.name << " " << i;
                // The top multiple is the largest that fits in 32 bits.
                std::int64_t top = INT32_MAX / f.step * f.step;
                for (std::int64_t m = (y / f.step - 1) * f.step; m <= (y / f.step + 1) * f.step; m += f.step) {
                    if (m >= INT32_MIN && m <= top)
                        best = std::min(best, std::abs(m - y));
                }
            } else {
                EXPECT_NE(std::find(levels.begin(), levels.end(), got), levels.end()) << f.name << " " << i;
                for (std::int64_t l : levels)
                    best = std::min(best, std::abs(l - y));
            }
            ASSERT_LE(std::abs(got - y), best + 1) << f.name << " at " << i << ": " << y << " gave " << got;
        }
    }
}

// The same bytes on every host, from every loop this one runs (the big-endian run under an
// emulator checks these figures with the portable loop), whatever the blocks: the outputs come
// in chunks of phases, which blocks of 999 samples cut elsewhere.
TEST(Resample, TheSameBytesOnEveryHost)
{
    struct Case {
        RatePair p;
        int channels;
        std::vector<std::string> args;
        std::uint64_t hash;
    };
    const Case cases[] = {
        {{44100, 48000}, 1, {}, 7618927253432680010ull},      {{44100, 8000}, 1, {}, 13093963704526176993ull},
        {{11127, 44100}, 1, {}, 13127025276610493399ull},     {{48000, 44100}, 1, {"-q"}, 6962234590885093078ull},
        {{8000, 44100}, 1, {}, 17225238698986118681ull},      {{44100, 11127}, 1, {}, 10712554547607636284ull},
        {{22050, 44100}, 1, {"-q"}, 14544333399876835829ull}, {{44100, 48000}, 2, {}, 15260495258852932013ull},
        {{48000, 44100}, 2, {}, 12618083609598193121ull},     {{44100, 8000}, 2, {}, 17314209013799974691ull},
        {{11127, 44100}, 2, {}, 14671909136205281370ull},     {{44100, 22050}, 2, {"-q"}, 13614955090707291463ull},
        {{8000, 44100}, 3, {}, 12402303541910331910ull},
    };
    for (int loops = 3; loops >= 1; --loops) {
        for (const Case& c : cases) {
            for (int block : {4096, 999}) {
                EffectRun run = resamplerun(c.p.in, c.p.out, c.args);
                run.in.channels = run.out.channels = c.channels;
                run.block = block;
                run.begun = [loops](EffectState* e) { resamplewidest(e, loops); };
                std::vector<Sample> out = runeffect(resampleeffect, run, noise(20000, 0.6));
                std::uint64_t h = 14695981039346656037ull;
                for (Sample s : out) {
                    for (int b = 0; b < 4; ++b) {
                        h ^= (static_cast<std::uint32_t>(s) >> (8 * b)) & 0xFF;
                        h *= 1099511628211ull;
                    }
                }
                EXPECT_EQ(h, c.hash) << describe(c.p) << ", " << c.channels << " channels, loops " << loops
                                     << ", block " << block;
            }
        }
    }
}

TEST(Resample, Refusals)
{
    EXPECT_EQ(fatalof([] { runeffect(resampleeffect, resamplerun(8000, 44100, {"-x"}), {}); }),
              "Resample effect takes only the option '-q'.");
    EXPECT_EQ(fatalof([] {
                  runeffect(resampleeffect, resamplerun(8000, 44100, {"-q", "-q"}), {});
              }),
              "Resample effect takes only the option '-q'.");
    EXPECT_EQ(fatalof([] { runeffect(resampleeffect, resamplerun(192001, 48000), {}); }),
              "Resample effect converts rates of 100 to 192000, not 192001 to 48000");
    EXPECT_EQ(fatalof([] { runeffect(resampleeffect, resamplerun(8000, 0), {}); }),
              "Resample effect converts rates of 100 to 192000, not 8000 to 0");
    EffectRun wide = resamplerun(100, 50000);
    wide.in.channels = 9;
    EXPECT_EQ(
        fatalof([&] { runeffect(resampleeffect, wide, {}); }),
        "Resample effect cannot raise 9 channels from 100 to 50000: one input frame gives more than 4096 samples");
    wide.in.channels = 8;
    EXPECT_EQ(runeffect(resampleeffect, wide, std::vector<Sample>(80, 1 << 20)).size(), 8u * 5000);
    // Lowering the rate that far takes a long filter, whose history for every channel is
    // more than the effect keeps.
    EffectRun many = resamplerun(50000, 100);
    many.in.channels = 300;
    EXPECT_EQ(fatalof([&] { runeffect(resampleeffect, many, {}); }),
              "Resample effect cannot filter 300 channels from 50000 to 100: too much memory");
}

// The ends of the range of rates, both ways: the frame count, and a constant input kept at its
// value (within 0.001 dB) once the filter has filled.
TEST(Resample, TheExtremeRates)
{
    for (RatePair p : {RatePair{100, 50000}, RatePair{50000, 100}, RatePair{49999, 1024}, RatePair{100, 192000},
                       RatePair{192000, 100}, RatePair{191999, 44100}}) {
        const int frames = 3 * std::max(p.in, 1000);
        std::vector<Sample> out =
            runeffect(resampleeffect, resamplerun(p.in, p.out), std::vector<Sample>(frames, 1 << 28));
        ASSERT_EQ(out.size(), static_cast<std::size_t>(std::llround(static_cast<double>(frames) * p.out / p.in)))
            << describe(p);
        std::size_t middle = out.size() / 2;
        EXPECT_NEAR(out[middle], 1 << 28, (1 << 28) * 1e-4) << describe(p);
    }
}
