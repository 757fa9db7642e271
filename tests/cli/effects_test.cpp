// End-to-end runs of the effects and the driver's choice of effect.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "support/support.h"

namespace {

// Drives the program end to end: each test writes input files into a ScratchDir, runs command
// lines there, and checks the exit status, the text on standard error and the bytes of the output
// files. Raw inputs hold 16-bit samples in the host's byte order. The helpers build such samples
// or a stereo WAV file, and values16 turns raw output back into numbers. Expected results come
// from exact sizes worked out from the rates, from samples computed in the test, or from a second
// run of the program used as a reference, so runs sharing a directory depend on their order.
Bytes tone(int n, int amplitude = 12000)
{
    std::vector<int> v;
    for (int i = 0; i < n; ++i)
        v.push_back(static_cast<int>(amplitude * std::sin(i * 0.3)));
    return hostorder16(v);
}

}  // namespace

// Each row gives the arguments, the exit status expected and the text expected from the run.
// Options placed before a file name describe that file, so the same raw bytes can be read as one,
// two, three or four channels.
TEST(CliEffects, TheDriverInsertsOrRefuses)
{
    ScratchDir dir;
    // The peak of 12000 decides the volume adjustment that the "stat -V" row expects: full scale
    // over the peak, 32767 / 12000, prints as 2.731.
    dir.put("mono.sw", tone(1000));
    dir.put("low.sw", tone(10));
    expectruns(dir,
               {
                   {{"-V", "mono.sw", "-r", "8201", "out.sw"},
                    0,
                    "brindlewhistle: Input file: using sample rate 8000\n\tsize shorts, style signed (2's complement), "
                    "1 channel\n"
                    "brindlewhistle: Output file: using sample rate 8201\n\tsize shorts, style signed (2's "
                    "complement), 1 channel\n"
                    "brindlewhistle: Changing sample rate 8000 to rate 8201 via 'resample'\n"},
                   {{"-c", "2", "mono.sw", "-c", "1", "-V", "out.sw"},
                    0,
                    "brindlewhistle: Input file: using sample rate 8000\n\tsize shorts, style signed (2's complement), "
                    "2 channels\n"
                    "brindlewhistle: Output file: using sample rate 8000\n\tsize shorts, style signed (2's "
                    "complement), 1 channel\n"
                    "brindlewhistle: Changing 2 input channels to 1 output channels with 'avg' effect\n\n"},
                   {{"-c", "2", "-r", "44100", "mono.sw", "-c", "1", "-r", "22050", "-V", "out.sw"},
                    0,
                    "brindlewhistle: Input file: using sample rate 44100\n\tsize shorts, style signed (2's "
                    "complement), 2 channels\n"
                    "brindlewhistle: Output file: using sample rate 22050\n\tsize shorts, style signed (2's "
                    "complement), 1 channel\n"
                    "brindlewhistle: Changing 2 input channels to 1 output channels with 'avg' effect\n\n"
                    "brindlewhistle: Changing sample rate 44100 to rate 22050 via 'resample'\n"
                    "brindlewhistle: Effects: avg, resample\n"},
                   {{"mono.sw", "-c", "2", "out.sw"}, 2, "brindlewhistle: Can't average 1 channels into 2 channels\n"},
                   {{"mono.sw", "-c", "2", "-r", "11025", "out.sw"},
                    2,
                    "brindlewhistle: Can't average 1 channels into 2 channels\n"},
                   {{"-c", "3", "mono.sw", "-c", "1", "out.sw", "echo", "0.1", "0.5"},
                    2,
                    "brindlewhistle: Can't average 3 channels into 1 channels\n"},
                   // More channels beside a named effect: no effect the driver inserts makes them.
                   {{"mono.sw", "-c", "2", "out.sw", "echo", "0.1", "0.5"},
                    2,
                    "brindlewhistle: Need to do change number of channels first.  Try the 'avg' effect.\n"},
                   {{"mono.sw", "-c", "2", "-r", "22050", "out.sw", "rate"},
                    2,
                    "brindlewhistle: Need to do change number of channels first.  Try the 'avg' effect.\n"},
                   {{"-c", "2", "-V", "mono.sw", "-c", "1", "out.sw", "echo", "0.1", "0.5"},
                    0,
                    "brindlewhistle: Input file: using sample rate 8000\n\tsize shorts, style signed (2's complement), "
                    "2 channels\n"
                    "brindlewhistle: Output file: using sample rate 8000\n\tsize shorts, style signed (2's "
                    "complement), 1 channel\n"
                    "brindlewhistle: Changing 2 input channels to 1 output channels with 'avg' effect\n\n"
                    "brindlewhistle: Effects: avg, echo\n"},
                   {{"mono.sw", "-r", "22050", "out.sw", "echo", "0.1", "0.5"}, 0, ""},
                   // Nothing to compare against without an output: the input is read through copy.
                   {{"mono.sw"}, 0, ""},
                   {{"mono.sw", "-e"}, 0, ""},
                   {{"-r", "150", "-c", "2", "low.sw", "-e"}, 0, ""},
                   {{"mono.sw", "-e", "stat", "-V"}, 0, "2.731\n"},
                   {{"-c", "4", "mono.sw", "-c", "2", "out.sw", "avg", "-r"}, 0, ""},
               });
}

// Complements the 8201 row of the test above: a difference of 100 Hz inserts no rate change, while
// one of 201 Hz does.
TEST(CliEffects, RatesWithinTwoHundredAreOnlyRelabelled)
{
    ScratchDir dir;
    dir.put("in.sw", tone(500));
    RunResult r = dir.run({"in.sw", "-r", "8100", "out.au"});
    EXPECT_EQ(r.status, 0) << r.err;
    Bytes au = dir.get("out.au");
    // The AU header takes 24 bytes and the 500 samples take two bytes each. Had the rate really
    // been converted, there would be about 506 samples (500 * 8100 / 8000).
    ASSERT_EQ(au.size(), 24u + 1000);
    // Bytes 16 to 19 of an AU header are the sample rate, high byte first: 0x1FA4 is 8100, so the
    // new label is written although the samples are not resampled.
    EXPECT_EQ(Bytes(au.begin() + 16, au.begin() + 20), (Bytes{0, 0, 0x1F, 0xA4}));
    // Here 8201 describes the input and the output names no rate, so there is nothing to convert
    // and the size stays at 1000 bytes.
    r = dir.run({"-r", "8201", "in.sw", "out.sw"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(dir.get("out.sw").size(), 1000u);
}

TEST(CliEffects, ExamineWithoutWriting)
{
    ScratchDir dir;
    // Full amplitude makes both figures below come out as 1.000: the peak is practically full
    // scale, and no gain is left to apply.
    dir.put("in.sw", tone(4000, 32767));
    RunResult r = dir.run({"in.sw", "-e", "stat"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind("Maximum amplitude: 1.000\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Volume adjustment: 1.000\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    dir.put("text.ub", Bytes(ByteBuilder().tag("Just some ordinary text, read as unsigned bytes.")));
    r = dir.run({"text.ub", "-e", "stat"});
    EXPECT_NE(r.err.find("\nProbably text, not sound\n"), std::string::npos) << r.err;
    // Unsigned 8-bit sound read as signed: most samples land in the outer quarters.
    Bytes unsignedsound;
    // The values run from about 108 to 148. Read as signed bytes, 108 stays 108 but 148 becomes
    // -108, so a quiet wave around 128 looks like samples jumping between the two extremes.
    for (int i = 0; i < 1000; ++i)
        unsignedsound.push_back(static_cast<std::uint8_t>(128 + 20 * std::sin(i * 0.1)));
    dir.put("misread.sb", unsignedsound);
    r = dir.run({"misread.sb", "-e", "stat"});
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("\nTry: -t raw -b -u \n"), std::string::npos) << r.err;
    // With the sound on the standard output, the guess stays out of it.
    r = dir.run({"misread.sb", "-t", "raw", "-w", "-s", "-", "stat"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Each 8-bit sample is written as a 16-bit one, so 1000 input bytes give exactly 2000. A
    // report mixed into the sound would make the output longer.
    EXPECT_EQ(r.out.size(), 2 * unsignedsound.size());
    EXPECT_NE(r.err.find("\nTry: -t raw -b -u \n"), std::string::npos) << r.err;
    r = dir.run({"misread.sb", "-e", "pred", "-c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Prediction\n\tAverage Error outputs: "), std::string::npos);
}

TEST(CliEffects, EchoTailIsDrainedOverSeveralBuffers)
{
    // A delay of 0.5 s is 4000 samples at the default 8000 Hz, and a decay of 0.7 lets the echoes
    // die slowly. The input is 16000 bytes, and 8192 bytes are one buffer of 4096 samples, so the
    // size check demands a tail longer than three buffers.
    ScratchDir dir;
    dir.put("in.sw", tone(8000, 20000));
    RunResult r = dir.run({"in.sw", "out.sw", "echo", "0.5", "0.7"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(dir.get("out.sw").size(), 16000u + 3 * 8192);
}

TEST(CliEffects, PredictionRoundTripIsExact)
{
    ScratchDir dir;
    // 9000 samples span more than two buffers of 4096, so coding and decoding must also agree
    // across buffer edges. Full amplitude exercises the largest differences between neighbouring
    // samples that this tone has.
    dir.put("in.sw", tone(9000, 32767));
    EXPECT_EQ(dir.run({"in.sw", "coded.sw", "pred", "-c"}).status, 0);
    EXPECT_EQ(dir.run({"coded.sw", "back.sw", "pred", "-d"}).status, 0);
    EXPECT_EQ(dir.get("back.sw"), dir.get("in.sw"));
}

// No rates are given, so rate and resample run with equal input and output rates and must also
// return 10000 samples, which is 20000 bytes.
TEST(CliEffects, EveryEffectKeepsTheSampleCount)
{
    ScratchDir dir;
    dir.put("in.sw", tone(10000));
    const std::vector<std::vector<std::string>> effects = {
        {"copy"},         {"stat"},       {"vibro", "5"}, {"band", "1000"}, {"band", "-n", "1000", "300"},
        {"lowp", "1000"}, {"pred", "-c"}, {"rate"},       {"resample"},
    };
    for (const auto& e : effects) {
        std::vector<std::string> args = {"in.sw", "out.sw"};
        args.insert(args.end(), e.begin(), e.end());
        RunResult r = dir.run(args);
        // The runs share out.sw, so the status is checked as well: a size alone could come from
        // the file an earlier run left behind.
        EXPECT_EQ(r.status, 0) << e[0] << r.err;
        std::size_t size = dir.get("out.sw").size();
        EXPECT_EQ(size, 20000u) << e[0];
    }
}

namespace {

// Interleaves the channels, left sample first, behind a WAV header. The data length is 4 * n
// because a frame is two 16-bit samples. The right channel must be at least as long as the left,
// whose length drives the loop.
Bytes stereowav(int rate, const std::vector<int>& left, const std::vector<int>& right)
{
    auto n = static_cast<std::uint32_t>(left.size());
    ByteBuilder b = wavheader(2, static_cast<std::uint32_t>(rate), 16, 4 * n);
    for (std::size_t i = 0; i < left.size(); ++i)
        b.le16(static_cast<std::uint32_t>(left[i])).le16(static_cast<std::uint32_t>(right[i]));
    return b;
}

}  // namespace

// A stereo file whose right channel is silent keeps it silent through every effect that
// keeps channels apart, the rate change the driver inserts by itself included.
TEST(CliEffects, ASilentChannelStaysSilent)
{
    std::vector<int> left, silent(20000, 0);
    for (int i = 0; i < 20000; ++i)
        left.push_back(static_cast<int>(30000 * std::sin(i * 0.2)));
    ScratchDir dir;
    dir.put("in.wav", stereowav(44100, left, silent));
    const std::vector<std::vector<std::string>> runs = {
        {"in.wav", "-r", "11025", "out.wav"},  {"in.wav", "-r", "48000", "out.wav"},
        {"in.wav", "out.wav", "lowp", "3000"}, {"in.wav", "out.wav", "band", "1000", "500"},
        {"in.wav", "out.wav", "vibro", "5"},   {"in.wav", "out.wav", "echo", "0.1", "0.5"},
    };
    for (const auto& args : runs) {
        RunResult r = dir.run(args);
        ASSERT_EQ(r.status, 0) << testing::PrintToString(args) << r.err;
        Bytes out = dir.get("out.wav");
        ASSERT_GT(out.size(), 44u + 4000);
        bool leftsound = false;
        // The WAV header the program writes takes 80 bytes, so frames start there: two bytes of
        // left, then two of right. The bound on i + 3 keeps the loop to whole frames.
        for (std::size_t i = 80; i + 3 < out.size(); i += 4) {
            // Without this flag an output that is silent in both channels would pass the check on
            // the right one.
            leftsound = leftsound || out[i] != 0 || out[i + 1] != 0;
            ASSERT_EQ(out[i + 2] | out[i + 3], 0) << testing::PrintToString(args) << " at byte " << i;
        }
        EXPECT_TRUE(leftsound) << testing::PrintToString(args);
    }
}

// The samples the driver carries past its last block give their outputs too.
TEST(CliEffects, RateLosesNothingAtTheEndOfTheInput)
{
    // The counts are in samples, not bytes. Going up from 8000 to 44100, the outputs lie between
    // the first and last input samples: 4097 inputs span 4096 steps, 4096 * 5.5125 is 22579.2, and
    // positions 0 to 22579 make 22580 outputs.
    struct Case {
        int samples;
        int from;
        int to;
        std::size_t outputs;
    };
    // The lengths sit at the edges of the 4096-sample block: 4096 fills one exactly, while 4097
    // and 8193 leave a single sample over after one or two full blocks.
    const Case cases[] = {
        {4096, 8000, 44100, 22574}, {4097, 8000, 44100, 22580}, {8193, 8000, 44100, 45159},
        {4097, 44100, 8000, 743},   {4096, 8000, 8000, 4096},   {4097, 8000, 8000, 4097},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        dir.put("in.sw", tone(c.samples));
        // rate has to be named, because the driver by itself inserts resample for a change of
        // rate.
        RunResult r = dir.run({"-r", std::to_string(c.from), "in.sw", "-r", std::to_string(c.to), "out.sw", "rate"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(dir.get("out.sw").size(), 2 * c.outputs) << c.samples << " at " << c.from << "->" << c.to;
    }
}

TEST(CliEffects, EchoKeepsEveryEchoOfAClick)
{
    // Every 2000 samples the click comes back at half strength, as long as an echo can
    // still rise above the quiet level; the last ones are below one 16-bit step.
    std::vector<int> click(8000, 0);
    click[100] = 20000;
    std::vector<int> expected(36104, 0);
    int v = 5120000;  // in 24-bit units
    // The 0.25 s delay is 2000 samples at 8000 Hz. The click of 20000 at sample 100 returns as
    // 10000 at 2100, 5000 at 4100 and so on. The fourteenth echo, at 28100, is 312 in 24-bit units
    // and still gives 1 after the shift; the ones from 30100 to 36100 give 0 but still count
    // towards the file's length.
    for (int at = 100; at < 36104; at += 2000, v /= 2)
        expected[static_cast<std::size_t>(at)] = v >> 8;
    ScratchDir dir;
    dir.put("in.sw", hostorder16(click));
    RunResult r = dir.run({"in.sw", "out.sw", "echo", "0.25", "0.5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.get("out.sw"), hostorder16(expected));
}

TEST(CliEffects, EchoKeepsChannelsApartOverSeveralFlushBuffers)
{
    // Three channels fill no buffer of 4096 samples exactly; the tails here are several
    // buffers long, and each channel's is as long as its own.
    const int frames = 3000;
    // The channels differ on purpose: a loud tone throughout, a quieter one that stops after 1000
    // frames, and silence. Their echoes fade out at different times, so a tail mixed into the
    // wrong channel would show.
    std::vector<std::vector<int>> channels(3);
    for (int i = 0; i < frames; ++i) {
        channels[0].push_back(static_cast<int>(12000 * std::sin(i * 0.3)));
        channels[1].push_back(i < 1000 ? static_cast<int>(3000 * std::sin(i * 0.05)) : 0);
        channels[2].push_back(0);
    }
    std::vector<int> all;
    for (int i = 0; i < frames; ++i)
        for (const auto& c : channels)
            all.push_back(c[static_cast<std::size_t>(i)]);
    ScratchDir dir;
    dir.put("all.sw", hostorder16(all));
    ASSERT_EQ(dir.run({"-c", "3", "all.sw", "out.sw", "echo", "0.05", "0.6"}).status, 0);
    Bytes out = dir.get("out.sw");
    // A frame is three 16-bit samples, so any remainder would mean that the output ended in the
    // middle of a frame.
    ASSERT_EQ(out.size() % 6, 0u);
    std::size_t longest = 0;
    // The reference for each channel is the same effect run on that channel alone as a mono file.
    for (std::size_t c = 0; c < 3; ++c) {
        dir.put("one.sw", hostorder16(channels[c]));
        ASSERT_EQ(dir.run({"one.sw", "alone.sw", "echo", "0.05", "0.6"}).status, 0);
        Bytes alone = dir.get("alone.sw");
        longest = std::max(longest, alone.size() / 2);
        Bytes mine;
        for (std::size_t i = 2 * c; i < out.size(); i += 6) {
            mine.push_back(out[i]);
            mine.push_back(out[i + 1]);
        }
        // The shared file runs on until the longest tail ends, so a channel taken from it may be
        // longer than its mono run. The comparison covers the length of the mono run.
        ASSERT_GE(mine.size(), alone.size()) << c;
        EXPECT_TRUE(std::equal(alone.begin(), alone.end(), mine.begin())) << c;
    }
    // A buffer of 4096 samples holds 1365 whole frames of three channels, with one sample over.
    // This makes sure that the tail really takes more than three buffers, as the test needs.
    EXPECT_GT(longest, static_cast<std::size_t>(frames) + 3 * 1365);
    EXPECT_EQ(out.size() / 6, longest);
}

namespace {

// A tone at -1 dBFS, faded in and out over a quarter of a second so that the fades add no
// frequencies of their own.
std::vector<int> fadedtone(double hz, int rate, int frames)
{
    std::vector<int> v;
    const double amplitude = 32767 * std::pow(10, -1 / 20.0);
    // Full level is reached only when frames is at least about twice this length; a shorter tone
    // is still fading in when it starts to fade out.
    const int fade = rate / 4;
    for (int i = 0; i < frames; ++i) {
        // k is the distance to the nearer end, so one formula serves both fades: the gain is 0 at
        // either end, 0.5 halfway through the fade and 1 from k = fade on.
        int k = std::min(i, frames - 1 - i);
        double gain = k >= fade ? 1 : 0.5 - 0.5 * std::cos(3.14159265358979323846 * k / fade);
        v.push_back(
            static_cast<int>(std::lround(amplitude * gain * std::sin(2 * 3.14159265358979323846 * hz * i / rate))));
    }
    return v;
}

// Reads back 16-bit samples in the host's byte order. Each pair of bytes is first joined as an
// unsigned number, and 65536 is taken off from 32768 up, so 0xFFFE becomes -2. An odd last byte is
// ignored.
std::vector<int> values16(const Bytes& b)
{
    std::vector<int> v;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        int x = littlehost() ? b[i] | b[i + 1] << 8 : b[i] << 8 | b[i + 1];
        v.push_back(x >= 32768 ? x - 65536 : x);
    }
    return v;
}

}  // namespace

// 44.1 kHz to 8 kHz in 16-bit files: a 5 kHz tone, above the output's Nyquist frequency,
// leaves at most one step behind (rate's interpolation folds it to a loud 3 kHz), and a 1 kHz
// tone keeps its level within 0.01 dB.
TEST(CliEffects, ResampleStopsWhatRateFoldsBack)
{
    ScratchDir dir;
    dir.put("high.sw", hostorder16(fadedtone(5000, 44100, 88200)));
    dir.put("low.sw", hostorder16(fadedtone(1000, 44100, 88200)));
    RunResult r = dir.run({"-r", "44100", "high.sw", "-r", "8000", "out.sw", "resample"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int> out = values16(dir.get("out.sw"));
    // 88200 frames at 44100 Hz last two seconds, which is 16000 samples at 8000 Hz.
    ASSERT_EQ(out.size(), 16000u);
    int worst = 0;
    for (int v : out)
        worst = std::max(worst, std::abs(v));
    EXPECT_LE(worst, 1);
    // The same input through rate is the control: its loud result proves that the quiet one above
    // is the filter's work and not an empty input.
    ASSERT_EQ(dir.run({"-r", "44100", "high.sw", "-r", "8000", "folded.sw", "rate"}).status, 0);
    std::vector<int> folded = values16(dir.get("folded.sw"));
    EXPECT_GT(*std::max_element(folded.begin(), folded.end()), 20000);

    ASSERT_EQ(dir.run({"-r", "44100", "low.sw", "-r", "8000", "out.sw", "resample"}).status, 0);
    out = values16(dir.get("out.sw"));
    double sum = 0;
    // Samples 4000 to 11999 are the middle second, clear of the quarter-second fades at both ends.
    // At 8 samples a period they hold 1000 whole periods of the tone, so the mean square is not
    // skewed by a partial one.
    for (std::size_t i = 4000; i < 12000; ++i)
        sum += static_cast<double>(out[i]) * out[i];
    // The RMS of a sine times the square root of two is its peak. Dividing by the peak that
    // fadedtone aims at makes an unchanged level 0 dB.
    double level = 20 * std::log10(std::sqrt(sum / 8000) * std::sqrt(2.0) / (32767 * std::pow(10, -1 / 20.0)));
    EXPECT_LT(std::abs(level), 0.01) << level;
}

// resample changes the rate itself: beside it only avg is inserted, and rate is not.
TEST(CliEffects, ResampleInAChain)
{
    ScratchDir dir;
    dir.put("in.sw", tone(3000));
    RunResult r = dir.run({"-V", "-c", "2", "-r", "44100", "in.sw", "-c", "1", "-r", "48000", "out.sw", "resample"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\nbrindlewhistle: Effects: avg, resample\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("'rate'"), std::string::npos) << r.err;
    // The 3000 samples are 1500 stereo frames, averaged to 1500 mono samples. 1500 * 48000 / 44100
    // is 1632.65, which gives 1633 samples of two bytes.
    EXPECT_EQ(dir.get("out.sw").size(), 2u * 1633);
    r = dir.run({"-V", "in.sw", "-r", "11025", "out.sw"});
    EXPECT_NE(r.err.find("\nbrindlewhistle: Changing sample rate 8000 to rate 11025 via 'resample'\n"),
              std::string::npos)
        << r.err;
}

// The inserted rate change is resample: the same bytes as naming it, every bit of 24-bit data
// carried through (rate would keep only the top 16), and rate runs only when named.
TEST(CliEffects, TheInsertedRateChangeIsResampleAndKeepsTheWidth)
{
    ScratchDir dir;
    Bytes in;
    // At 48000 Hz a fade would take 12000 frames, more than the 9600 made here, so this tone is
    // fading all the way through and its gain stays below 0.35.
    for (int v : fadedtone(1000, 48000, 9600)) {
        // Repeats the low byte of v below it, so that the bits beyond the top 16 carry data: 1000,
        // or 0x03E8, becomes 0x03E8E8. Without that, resampling would start from samples that 16
        // bits could hold. The bytes go in low first, as WAV stores them.
        std::int32_t x = v * 256 + (v & 0xFF);
        in.insert(in.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8),
                             static_cast<std::uint8_t>(x >> 16)});
    }
    WavSpec w;
    w.rate = 48000;
    w.bits = 24;
    w.data = in;
    dir.put("in.wav", wavfile(w));
    RunResult r = dir.run({"in.wav", "-r", "44100", "inserted.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(dir.run({"in.wav", "-r", "44100", "named.wav", "resample"}).status, 0);
    ASSERT_EQ(dir.run({"in.wav", "-r", "44100", "rate.wav", "rate"}).status, 0);
    Bytes inserted = dir.get("inserted.wav");
    EXPECT_EQ(inserted, dir.get("named.wav"));
    EXPECT_NE(inserted, dir.get("rate.wav"));
    // The samples, as 24-bit raw data.
    ASSERT_EQ(dir.run({"inserted.wav", "-t", "raw", "inserted.raw"}).status, 0);
    ASSERT_EQ(dir.run({"rate.wav", "-t", "raw", "rate.raw"}).status, 0);
    Bytes samples = dir.get("inserted.raw");
    // 9600 * 44100 / 48000 is 8820 samples, of three bytes each.
    ASSERT_EQ(samples.size(), 3u * 8820);
    // Raw output follows the host's byte order, so the lowest byte of a sample is its first on a
    // little-endian host and its third on a big-endian one.
    int lowbytes = 0;
    for (std::size_t i = 0; i < samples.size(); i += 3)
        lowbytes += samples[littlehost() ? i : i + 2] != 0;
    // Not all 8820 can be expected to count, since a full-width sample may have a low byte of zero
    // by chance.
    EXPECT_GT(lowbytes, 8000);
    Bytes rate = dir.get("rate.raw");
    for (std::size_t i = 0; i < rate.size(); i += 3)
        ASSERT_EQ(rate[littlehost() ? i : i + 2], 0) << "rate keeps 16 bits";
}
