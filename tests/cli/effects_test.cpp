// End-to-end runs of the effects and the driver's choice of effect.
#include <gtest/gtest.h>

#include <cmath>

#include "support/support.h"

namespace {

Bytes hostorder16(const std::vector<int>& v)
{
    return littlehost() ? le16s(v) : be16s(v);
}

Bytes tone(int n, int amplitude = 12000)
{
    std::vector<int> v;
    for (int i = 0; i < n; ++i)
        v.push_back(static_cast<int>(amplitude * std::sin(i * 0.3)));
    return hostorder16(v);
}

struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
};

}  // namespace

TEST(CliEffects, TheDriverInsertsOrRefuses)
{
    ScratchDir dir;
    writefile(dir.path("mono.sw"), tone(1000));
    writefile(dir.path("low.sw"), tone(10));
    const Case cases[] = {
        {{"-V", "mono.sw", "-r", "8201", "out.sw"}, 0,
         "brindlewhistle: Input file: using sample rate 8000\n\tsize shorts, style signed (2's complement), 1 channel\n"
         "brindlewhistle: Output file: using sample rate 8201\n\tsize shorts, style signed (2's complement), 1 channel\n"
         "brindlewhistle: Changing sample rate 8000 to rate 8201 via noisy 'rate' effect\n\n"},
        {{"-c", "2", "mono.sw", "-c", "1", "-V", "out.sw"}, 0,
         "brindlewhistle: Input file: using sample rate 8000\n\tsize shorts, style signed (2's complement), 2 channels\n"
         "brindlewhistle: Output file: using sample rate 8000\n\tsize shorts, style signed (2's complement), 1 channel\n"
         "brindlewhistle: Changing 2 input channels to 1 output channels with 'avg' effect\n\n"},
        {{"-c", "2", "-r", "44100", "mono.sw", "-c", "1", "-r", "22050", "out.sw"}, 2,
         "brindlewhistle: Need to do rate change first.  Try the 'rate' effect.\n"},
        {{"mono.sw", "-c", "2", "out.sw"}, 2, "brindlewhistle: Can't average 1 channels into 2 channels\n"},
        {{"-c", "2", "mono.sw", "-c", "1", "out.sw", "echo", "0.1", "0.5"}, 2,
         "brindlewhistle: Need to do change number of channels first.  Try the 'avg' effect.\n"},
        {{"mono.sw", "-r", "22050", "out.sw", "echo", "0.1", "0.5"}, 2,
         "brindlewhistle: Need to do rate change first.  Try the 'rate' effect.\n"},
        {{"mono.sw"}, 2, "brindlewhistle: Need to do rate change first.  Try the 'rate' effect.\n"},
        {{"mono.sw", "-e"}, 2, "brindlewhistle: Need to do rate change first.  Try the 'rate' effect.\n"},
        {{"-r", "150", "low.sw", "-e"}, 2, "brindlewhistle: Can't average 1 channels into -1 channels\n"},
        {{"mono.sw", "-e", "stat", "-V"}, 0, "2.731\n"},
        {{"-c", "4", "mono.sw", "-c", "2", "out.sw", "avg", "-r"}, 0, ""},
    };
    for (const Case& c : cases) {
        RunOptions o;
        o.cwd = dir.dir();
        RunResult r = runbw(c.args, o);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    }
}

TEST(CliEffects, RatesWithinTwoHundredAreOnlyRelabelled)
{
    ScratchDir dir;
    writefile(dir.path("in.sw"), tone(500));
    RunOptions o;
    o.cwd = dir.dir();
    RunResult r = runbw({"in.sw", "-r", "8100", "out.au"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    Bytes au = readfile(dir.path("out.au"));
    ASSERT_EQ(au.size(), 24u + 1000);
    EXPECT_EQ(Bytes(au.begin() + 16, au.begin() + 20), (Bytes{0, 0, 0x1F, 0xA4}));
    r = runbw({"-r", "8201", "in.sw", "out.sw"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readfile(dir.path("out.sw")).size(), 1000u);
}

TEST(CliEffects, ExamineWithoutWriting)
{
    ScratchDir dir;
    writefile(dir.path("in.sw"), tone(4000, 32767));
    RunOptions o;
    o.cwd = dir.dir();
    RunResult r = runbw({"in.sw", "-e", "stat"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind("Maximum amplitude: 1.000\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Volume adjustment: 1.000\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    writefile(dir.path("text.ub"), Bytes(ByteBuilder().tag("Just some ordinary text, read as unsigned bytes.")));
    r = runbw({"text.ub", "-e", "stat"}, o);
    EXPECT_NE(r.err.find("\nProbably text, not sound\n"), std::string::npos) << r.err;
    // Unsigned 8-bit sound read as signed: most samples land in the outer quarters.
    Bytes unsignedsound;
    for (int i = 0; i < 1000; ++i)
        unsignedsound.push_back(static_cast<std::uint8_t>(128 + 20 * std::sin(i * 0.1)));
    writefile(dir.path("misread.sb"), unsignedsound);
    r = runbw({"misread.sb", "-e", "stat"}, o);
    EXPECT_EQ(r.out, "\nTry: -t raw -b -u \n");
    r = runbw({"misread.sb", "-e", "pred", "-c"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Prediction\n\tAverage Error outputs: "), std::string::npos);
}

TEST(CliEffects, EchoTailIsDrainedOverSeveralBuffers)
{
    ScratchDir dir;
    writefile(dir.path("in.sw"), tone(8000, 20000));
    RunOptions o;
    o.cwd = dir.dir();
    RunResult r = runbw({"in.sw", "out.sw", "echo", "0.5", "0.7"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(readfile(dir.path("out.sw")).size(), 16000u + 3 * 8192);
}

TEST(CliEffects, PredictionRoundTripIsExact)
{
    ScratchDir dir;
    writefile(dir.path("in.sw"), tone(9000, 32767));
    RunOptions o;
    o.cwd = dir.dir();
    EXPECT_EQ(runbw({"in.sw", "coded.sw", "pred", "-c"}, o).status, 0);
    EXPECT_EQ(runbw({"coded.sw", "back.sw", "pred", "-d"}, o).status, 0);
    EXPECT_EQ(readfile(dir.path("back.sw")), readfile(dir.path("in.sw")));
}

TEST(CliEffects, EveryEffectKeepsTheSampleCount)
{
    ScratchDir dir;
    writefile(dir.path("in.sw"), tone(10000));
    const std::vector<std::vector<std::string>> effects = {
        {"copy"}, {"stat"}, {"vibro", "5"}, {"band", "1000"}, {"band", "-n", "1000", "300"}, {"lowp", "1000"},
        {"pred", "-c"}, {"rate"},
    };
    for (const auto& e : effects) {
        RunOptions o;
        o.cwd = dir.dir();
        std::vector<std::string> args = {"in.sw", "out.sw"};
        args.insert(args.end(), e.begin(), e.end());
        RunResult r = runbw(args, o);
        EXPECT_EQ(r.status, 0) << e[0] << r.err;
        std::size_t size = readfile(dir.path("out.sw")).size();
        EXPECT_EQ(size, e[0] == "rate" ? 19998u : 20000u) << e[0];
    }
}
