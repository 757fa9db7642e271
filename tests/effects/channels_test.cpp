// Effects that keep interleaved channels apart: channel c of a run on several channels is
// exactly the run of channel c alone, however the input is cut into blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/diagnostics.h"
#include "effects/effects.h"
#include "support/support.h"

namespace {

struct ChannelCase {
    const EffectHandler* handler;
    std::vector<std::string> args;
    int inrate;
    int outrate;
};

// Two argument sets per effect, more for rate: rises with periods of 441, 160 and 5 outputs, a
// fall whose groups of outputs are gathered and one whose groups lie within sixteen samples.
const ChannelCase channelcases[] = {
    {&rateeffect, {}, 8000, 44100},
    {&rateeffect, {}, 44100, 8000},
    {&rateeffect, {}, 44100, 48000},
    {&rateeffect, {}, 30000, 50000},
    {&rateeffect, {}, 44100, 22050},
    {&resampleeffect, {}, 44100, 48000},
    {&resampleeffect, {}, 44100, 8000},
    {&resampleeffect, {}, 44100, 22050},
    {&resampleeffect, {"-q"}, 8000, 11025},
    {&bandeffect, {"1000"}, 8000, 8000},
    {&bandeffect, {"-n", "1000", "2000"}, 8000, 8000},
    {&lowpeffect, {"1000"}, 8000, 8000},
    {&lowpeffect, {"15000"}, 8000, 8000},
    {&vibroeffect, {"5"}, 8000, 8000},
    {&vibroeffect, {"30", "0.9"}, 8000, 8000},
    {&echoeffect, {"0.05", "0.5"}, 8000, 8000},
    {&echoeffect, {"0.05", "0.5", "0.02", "0.3", "0.011", "0.1"}, 8000, 8000},
};

const int blocksizes[] = {1, 2, 3, 7, 4095, 4096};

// A different signal on every channel: tones of their own, loud peaks, and low bits set
// (some reductions to 16 bits differ for negative samples with low bits).
std::vector<Sample> channelsignal(int channel, int frames)
{
    std::vector<Sample> s;
    for (int i = 0; i < frames; ++i) {
        double tone = std::sin(i * 0.05 * (channel + 1)) + 0.3 * std::sin(i * (0.7 + 0.2 * channel));
        auto v = static_cast<std::int64_t>(tone * 1.6e9) + (i * 7919 + channel * 104729) % 65536;
        if (i % 997 == 500)
            v = channel % 2 ? INT32_MIN : INT32_MAX;
        s.push_back(static_cast<Sample>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX)));
    }
    return s;
}

// Passes every call on to the effect under test and records whether a call took or gave
// part of a frame.
const EffectHandler* undertest;
int framewidth;
bool partframe;

void checkedprocess(EffectState* e, const Sample* in, Sample* out, int* isamp, int* osamp)
{
    undertest->process(e, in, out, isamp, osamp);
    if (*isamp % framewidth != 0 || *osamp % framewidth != 0)
        partframe = true;
}

EffectRun runof(const ChannelCase& c, int channels, int block)
{
    EffectRun run;
    run.args = c.args;
    run.in = {c.inrate, SIZE_SHORTS, STYLE_SIGNED, channels};
    run.out = {c.outrate, SIZE_SHORTS, STYLE_SIGNED, channels};
    run.block = block;
    return run;
}

// An effect with a tail (echo, one output per input) gives every channel as many frames as
// the longest tail needs; a channel whose own tail ended sooner goes on as if its input
// went on in silence.
std::vector<Sample> fedsilence(const ChannelCase& c, std::vector<Sample> signal, std::size_t length)
{
    signal.resize(length, 0);
    EffectRun run = runof(c, 1, 4096);
    run.flush = false;
    return runeffect(*c.handler, run, signal);
}

// A tail that goes on past the input; rate's flush gives at most the one frame that falls on
// the last input frame.
bool hastail(const ChannelCase& c)
{
    return c.handler->flush != flushnothing && c.handler != &rateeffect;
}

std::string describe(const ChannelCase& c)
{
    std::string s = c.handler->name;
    for (const auto& a : c.args)
        s += " " + a;
    return s + " " + std::to_string(c.inrate) + "->" + std::to_string(c.outrate);
}

}  // namespace

TEST(Channels, EachChannelIsItsMonoRun)
{
    const int frames = 5000;
    for (const ChannelCase& c : channelcases) {
        std::vector<std::vector<Sample>> signals, mono;
        for (int ch = 0; ch < 4; ++ch) {
            signals.push_back(channelsignal(ch, frames));
            mono.push_back(runeffect(*c.handler, runof(c, 1, 4096), signals.back()));
        }
        for (int channels : {1, 2, 3, 4}) {
            std::vector<Sample> in;
            for (std::size_t i = 0; i < static_cast<std::size_t>(frames); ++i)
                for (int ch = 0; ch < channels; ++ch)
                    in.push_back(signals[static_cast<std::size_t>(ch)][i]);
            for (int block : blocksizes) {
                EffectHandler checked = *c.handler;
                checked.process = checkedprocess;
                undertest = c.handler;
                framewidth = channels;
                partframe = false;
                std::vector<Sample> out = runeffect(checked, runof(c, channels, block), in);
                std::string where =
                    describe(c) + ", " + std::to_string(channels) + " channels, block " + std::to_string(block);
                EXPECT_FALSE(partframe) << where;
                std::size_t longest = 0;
                for (int ch = 0; ch < channels; ++ch)
                    longest = std::max(longest, mono[static_cast<std::size_t>(ch)].size());
                ASSERT_EQ(out.size(), longest * static_cast<std::size_t>(channels)) << where;
                for (int ch = 0; ch < channels; ++ch) {
                    std::vector<Sample> own;
                    for (std::size_t i = static_cast<std::size_t>(ch); i < out.size();
                         i += static_cast<std::size_t>(channels))
                        own.push_back(out[i]);
                    const std::vector<Sample>& alone = mono[static_cast<std::size_t>(ch)];
                    if (own.size() > alone.size()) {
                        ASSERT_TRUE(hastail(c)) << where;
                        EXPECT_TRUE(std::equal(alone.begin(), alone.end(), own.begin())) << where << ", channel " << ch;
                        EXPECT_EQ(own, fedsilence(c, signals[static_cast<std::size_t>(ch)], own.size()))
                            << where << ", channel " << ch;
                    } else {
                        EXPECT_EQ(own, alone) << where << ", channel " << ch;
                    }
                }
            }
        }
    }
}

TEST(Channels, EffectsThatKeepChannelsApartSaySo)
{
    for (const ChannelCase& c : channelcases)
        EXPECT_TRUE(c.handler->flags & EFFECT_MULTICHANNEL) << c.handler->name;
}

TEST(Channels, CountsBelowOneAreOneStreamAndFramesWiderThanABlockAreRefused)
{
    std::vector<Sample> in = channelsignal(0, 3000);
    for (const ChannelCase& c : channelcases) {
        std::vector<Sample> mono = runeffect(*c.handler, runof(c, 1, 4096), in);
        for (int channels : {0, -1})
            EXPECT_EQ(runeffect(*c.handler, runof(c, channels, 4096), in), mono) << describe(c);
        if (c.outrate <= c.inrate) {
            std::size_t size = runeffect(*c.handler, runof(c, 4096, 4096), std::vector<Sample>(12288, 1 << 20)).size();
            if (hastail(c) && c.outrate == c.inrate) {
                EXPECT_EQ(size % 4096, 0u) << describe(c);
                EXPECT_GT(size, 12288u) << describe(c);
            } else {
                // Three frames: outputs on the clock up to the last of them.
                EXPECT_EQ(size, static_cast<std::size_t>(2 * c.outrate / c.inrate + 1) * 4096) << describe(c);
            }
        }
        EXPECT_EQ(fatalof([&] { runeffect(*c.handler, runof(c, 4097, 4096), in); }),
                  "The '" + std::string(c.handler->name) + "' effect takes at most 4096 channels, not 4097");
    }
}

TEST(Channels, RateRefusesToRaiseMoreChannelsThanABlockHolds)
{
    ChannelCase c = {&rateeffect, {}, 8000, 44100};
    EXPECT_EQ(runeffect(rateeffect, runof(c, 682, 4096), std::vector<Sample>(682 * 3, 5 << 16)).size(), 682u * 12);
    EXPECT_EQ(fatalof([&] { runeffect(rateeffect, runof(c, 683, 4096), {}); }),
              "Rate effect cannot raise 683 channels from 8000 to 44100: one input frame gives more than 4096 samples");
    // Where the rates divide, a frame gives exactly their ratio: four frames of 1024 channels fit.
    ChannelCase four = {&rateeffect, {}, 100, 400};
    EXPECT_EQ(fatalof([&] { runeffect(rateeffect, runof(four, 1024, 4096), std::vector<Sample>(1024 * 3, 0)); }), "");
    EXPECT_EQ(fatalof([&] { runeffect(rateeffect, runof(four, 1025, 4096), {}); }),
              "Rate effect cannot raise 1025 channels from 100 to 400: one input frame gives more than 4096 samples");
}
