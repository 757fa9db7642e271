// Runs whose conversion takes more than one effect: the chain the driver builds, against the
// same stages run one at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "effects/effects.h"
#include "support/support.h"

namespace {

constexpr AudioParams sw(int rate, int channels)
{
    return AudioParams{rate, SIZE_SHORTS, STYLE_SIGNED, channels};
}

// Interleaved 16-bit values: a tone and a slower one with a little noise, every value even,
// so that an average of two channels is still a whole 16-bit value.
std::vector<int> fixture(int frames, int channels)
{
    std::vector<int> v;
    std::uint32_t noise = 12345;
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            noise = noise * 1103515245u + 12345u;
            double x = 12000 * std::sin(i * (0.05 + 0.02 * c)) + 6000 * std::sin(i * 0.0031) +
                       static_cast<int>(noise >> 24) - 128;
            v.push_back(2 * static_cast<int>(x / 2));
        }
    }
    return v;
}

std::vector<Sample> samplesof(const std::vector<int>& values)
{
    std::vector<Sample> s;
    for (int v : values)
        s.push_back(static_cast<Sample>(static_cast<std::uint32_t>(v) << 16));
    return s;
}

// 16-bit output as the writer stores it: the top 16 bits of each sample.
Bytes storedof(const std::vector<Sample>& samples)
{
    std::vector<int> v;
    for (Sample s : samples)
        v.push_back(s >> 16);
    return hostorder16(v);
}

struct Stage {
    const EffectHandler* handler;
    std::vector<std::string> args;
    AudioParams in;
    AudioParams out;
};

// The stages' messages go to log when it is given.
std::vector<Sample> runstages(const std::vector<Stage>& stages, std::vector<Sample> samples, MessageLog* log = nullptr)
{
    for (const Stage& s : stages) {
        EffectRun run;
        run.args = s.args;
        run.in = s.in;
        run.out = s.out;
        EffectState e{};
        e.cx = log ? &log->cx : &testcontext();
        samples = runeffect(*s.handler, run, samples, &e);
    }
    return samples;
}

struct ChainCase {
    std::string what;
    int inrate, inchannels;
    std::vector<std::string> outoptions;  // with the output's name and the effect after them
    std::vector<Stage> stages;
    std::string effects;  // the chain as -V lists it
};

std::vector<std::string> fileoptions(const AudioParams& p)
{
    return {"-r", std::to_string(p.rate), "-c", std::to_string(p.channels)};
}

// The stages run by the program one at a time, each named, from in.sw through 32-bit raw files
// that keep every bit of a sample, the last one writing 16-bit staged.sw.
Bytes stagedthroughfiles(const ScratchDir& dir, const ChainCase& c)
{
    std::string from = "in.sw";
    std::vector<std::string> fromoptions = fileoptions(c.stages.front().in);
    const std::vector<std::string> wide = {"-t", "raw", "-l", "-s"};
    for (std::size_t k = 0; k < c.stages.size(); ++k) {
        const Stage& s = c.stages[k];
        bool last = k + 1 == c.stages.size();
        std::string to = last ? "staged.sw" : "stage" + std::to_string(k) + ".raw";
        std::vector<std::string> args = fromoptions;
        args.push_back(from);
        if (!last)
            args.insert(args.end(), wide.begin(), wide.end());
        std::vector<std::string> tooptions = fileoptions(s.out);
        args.insert(args.end(), tooptions.begin(), tooptions.end());
        args.push_back(to);
        args.push_back(s.handler->name);
        args.insert(args.end(), s.args.begin(), s.args.end());
        RunResult r = dir.run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        from = to;
        fromoptions = wide;
        fromoptions.insert(fromoptions.end(), tooptions.begin(), tooptions.end());
    }
    return dir.get("staged.sw");
}

}  // namespace

TEST(CliChain, EachChainIsItsStagesRunOneAtATime)
{
    const std::vector<ChainCase> cases = {
        {"avg and resample inserted",
         44100,
         2,
         {"-c", "1", "-r", "8000", "out.sw"},
         {{&avgeffect, {}, sw(44100, 2), sw(44100, 1)}, {&resampleeffect, {}, sw(44100, 1), sw(8000, 1)}},
         "avg, resample"},
        {"rate named",
         44100,
         2,
         {"-c", "1", "-r", "8000", "out.sw", "rate"},
         {{&avgeffect, {}, sw(44100, 2), sw(44100, 1)}, {&rateeffect, {}, sw(44100, 1), sw(8000, 1)}},
         "avg, rate"},
        {"avg named",
         8000,
         2,
         {"-c", "1", "-r", "22050", "out.sw", "avg", "-r"},
         {{&avgeffect, {"-r"}, sw(8000, 2), sw(8000, 1)}, {&resampleeffect, {}, sw(8000, 1), sw(22050, 1)}},
         "avg, resample"},
        {"four channels to two, raised",
         11025,
         4,
         {"-c", "2", "-r", "44100", "out.sw"},
         {{&avgeffect, {}, sw(11025, 4), sw(11025, 2)}, {&resampleeffect, {}, sw(11025, 2), sw(44100, 2)}},
         "avg, resample"},
        {"echo's tail through resample",
         8000,
         1,
         {"-r", "11025", "out.sw", "echo", "0.3", "0.6"},
         {{&echoeffect, {"0.3", "0.6"}, sw(8000, 1), sw(8000, 1)}, {&resampleeffect, {}, sw(8000, 1), sw(11025, 1)}},
         "echo, resample"},
        {"stereo echo's tail through resample",
         22050,
         2,
         {"-r", "8000", "out.sw", "echo", "0.2", "0.5", "0.35", "0.2"},
         {{&echoeffect, {"0.2", "0.5", "0.35", "0.2"}, sw(22050, 2), sw(22050, 2)},
          {&resampleeffect, {}, sw(22050, 2), sw(8000, 2)}},
         "echo, resample"},
        {"avg, echo and resample",
         44100,
         2,
         {"-c", "1", "-r", "16000", "out.sw", "echo", "0.1", "0.5"},
         {{&avgeffect, {}, sw(44100, 2), sw(44100, 1)},
          {&echoeffect, {"0.1", "0.5"}, sw(44100, 1), sw(44100, 1)},
          {&resampleeffect, {}, sw(44100, 1), sw(16000, 1)}},
         "avg, echo, resample"},
        {"avg before a filter",
         8000,
         2,
         {"-c", "1", "out.sw", "lowp", "1000"},
         {{&avgeffect, {}, sw(8000, 2), sw(8000, 1)}, {&lowpeffect, {"1000"}, sw(8000, 1), sw(8000, 1)}},
         "avg, lowp"},
        {"vibro, then resample down",
         44100,
         2,
         {"-r", "11025", "out.sw", "vibro", "20", "0.5"},
         {{&vibroeffect, {"20", "0.5"}, sw(44100, 2), sw(44100, 2)}, {&resampleeffect, {}, sw(44100, 2), sw(11025, 2)}},
         "vibro, resample"},
    };
    ScratchDir dir;
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.what);
        // An odd number of frames over several blocks: partial blocks at every stage.
        std::vector<int> input = fixture(10007, c.inchannels);
        dir.put("in.sw", hostorder16(input));
        std::vector<std::string> args = {"-V",   "-r", std::to_string(c.inrate), "-c", std::to_string(c.inchannels),
                                         "in.sw"};
        args.insert(args.end(), c.outoptions.begin(), c.outoptions.end());
        RunResult r = dir.run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("\nbrindlewhistle: Effects: " + c.effects + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(dir.get("out.sw"), storedof(runstages(c.stages, samplesof(input))));
        EXPECT_EQ(dir.get("out.sw"), stagedthroughfiles(dir, c));
    }
}

// Where every stage's output is a whole 16-bit value, the stages can be run by the program
// itself through intermediate files, and the chain gives the bytes of the last one.
TEST(CliChain, TheStagesThroughIntermediateFilesGiveTheChainsBytes)
{
    ScratchDir dir;
    dir.put("in.sw", hostorder16(fixture(9001, 2)));
    ASSERT_EQ(dir.run({"-r", "44100", "-c", "2", "in.sw", "-c", "1", "mid.sw", "avg"}).status, 0);
    ASSERT_EQ(dir.run({"-r", "44100", "mid.sw", "-r", "8000", "staged.sw", "resample"}).status, 0);
    RunResult r = dir.run({"-r", "44100", "-c", "2", "in.sw", "-c", "1", "-r", "8000", "chain.sw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.get("chain.sw"), dir.get("staged.sw"));
    // round(9001 x 8000 / 44100) frames.
    EXPECT_EQ(dir.get("chain.sw").size(), 2u * 1633);
}

// The chain's output on a pipe, in a format that rewrites no header: the same bytes as to a
// file.
TEST(CliChain, ToAPipe)
{
    ScratchDir dir;
    dir.put("in.sw", hostorder16(fixture(12000, 2)));
    RunResult file =
        dir.run({"-r", "44100", "-c", "2", "in.sw", "-c", "1", "-r", "8000", "out.sw", "echo", "0.2", "0.5"});
    ASSERT_EQ(file.status, 0) << file.err;
    RunOptions pipe;
    pipe.outputpipe = true;
    RunResult piped = dir.run(
        {"-r", "44100", "-c", "2", "in.sw", "-c", "1", "-r", "8000", "-t", "sw", "-", "echo", "0.2", "0.5"}, pipe);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.outbytes(), dir.get("out.sw"));
    EXPECT_GT(piped.out.size(), 2u * 12000 * 8000 / 44100);
}

// The effects that read the files' storage take it from the chain's ends: pred the size of
// the output it writes, stat the style of the input it was given.
TEST(CliChain, StorageParametersComeFromTheChainsEnds)
{
    ScratchDir dir;
    std::vector<int> values = fixture(5000, 2);
    dir.put("in.sw", hostorder16(values));
    RunResult wide = dir.run({"-c", "2", "in.sw", "-c", "1", "wide.sw", "pred", "-c"});
    RunResult narrow = dir.run({"-c", "2", "in.sw", "-c", "1", "narrow.sb", "pred", "-c"});
    ASSERT_EQ(wide.status, 0) << wide.err;
    ASSERT_EQ(narrow.status, 0) << narrow.err;
    Stage avg{&avgeffect, {}, sw(8000, 2), sw(8000, 1)};
    AudioParams bytes{8000, SIZE_BYTES, STYLE_SIGNED, 1};
    for (auto [err, out] : {std::pair{wide.err, sw(8000, 1)}, std::pair{narrow.err, bytes}}) {
        MessageLog log;
        runstages({avg, {&predeffect, {"-c"}, sw(8000, 1), out}}, samplesof(values), &log);
        EXPECT_EQ(err, log.err);
    }
    EXPECT_NE(wide.err, narrow.err);

    // Sound read with the wrong signedness: stat suggests the other signedness of the input's
    // style, whatever style the output has.
    Bytes unsignedsound, signedsound;
    for (int i = 0; i < 4000; ++i) {
        int v = static_cast<int>(20 * std::sin(i * 0.1));
        unsignedsound.push_back(static_cast<std::uint8_t>(128 + v));
        signedsound.push_back(static_cast<std::uint8_t>(v));
    }
    dir.put("unsigned.raw", unsignedsound);
    dir.put("signed.raw", signedsound);
    RunResult r = dir.run({"-c", "2", "-t", "sb", "unsigned.raw", "-c", "1", "out.ub", "stat"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.substr(r.err.rfind("\nTry")), "\nTry: -t raw -b -u \n");
    r = dir.run({"-c", "2", "-t", "ub", "signed.raw", "-c", "1", "out.sb", "stat"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.substr(r.err.rfind("\nTry")), "\nTry: -t raw -b -s \n");
}
