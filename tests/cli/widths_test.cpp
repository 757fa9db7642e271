// 24- and 32-bit samples, floating point and A-law end to end: every writer that stores the width gives the
// samples back, the output inherits the input's width, and the writers that store less keep
// what a 16-bit input would give them.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "core/numbers.h"
#include "encoding/raw.h"
#include "support/support.h"

namespace {

// Values that use every bit, with the extremes, in stereo frames.
std::vector<Sample> fullsamples()
{
    // INT32_MIN + 255 differs from INT32_MIN only in its lowest byte, so a 24-bit form must make
    // the two equal, while 0x7FFFFF00 is the largest value that such a form keeps unchanged.
    std::vector<Sample> v = {INT32_MIN, INT32_MAX, 0, -1, 1, 0x12345678, -0x12345678, 0x7FFFFF00, INT32_MIN + 255};
    std::uint32_t seed = 99;
    // The count must stay even, because the tests read these samples as two channels: 20000
    // samples are 10000 frames.
    while (v.size() < 20000) {
        // Unsigned arithmetic wraps modulo 2^32, so the overflow is well defined, and the fixed
        // seed gives the same samples on every call. Tests rely on that when they call this again
        // instead of sharing one vector.
        seed = seed * 1664525u + 1013904223u;
        v.push_back(static_cast<Sample>(seed ^ (seed >> 13)));
    }
    return v;
}

// Bytes stay in the host's order, which is how raw input is read when -x is not given.
Bytes hostorder32(const std::vector<Sample>& v)
{
    Bytes b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

std::vector<Sample> fromhost32(const Bytes& b)
{
    // The division drops an incomplete last sample, and the copy length comes from the vector, so
    // it never writes past its end.
    std::vector<Sample> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

// What a stored form keeps of a sample.
Sample keep(Sample s, const std::string& form)
{
    // Masking the unsigned pattern cuts towards minus infinity, not towards zero: -1 kept in 24
    // bits is 0xFFFFFF00, which is -256.
    auto u = static_cast<std::uint32_t>(s);
    if (form == "24")
        return static_cast<Sample>(u & 0xFFFFFF00u);
    if (form == "16")
        return static_cast<Sample>(u & 0xFFFF0000u);
    if (form == "8")
        return static_cast<Sample>(u & 0xFF000000u);
    if (form == "alaw")
        return static_cast<Sample>(static_cast<std::uint32_t>(alawtable[alawencode(s >> 16)]) << 16);
    if (form == "ulaw")
        return static_cast<Sample>(static_cast<std::uint32_t>(ulawtable[ulawencode(s >> 16)]) << 16);
    // A float has 24 significant bits, so large samples round here, and INT32_MAX becomes 2^31,
    // one above the largest sample, before roundto32 gets it. Dividing and multiplying by 2^31 are
    // exact in double and leave the value as it was.
    if (form == "f32")
        return roundto32(static_cast<double>(static_cast<float>(s)) / 2147483648.0 * 2147483648.0);
    // "32" has no branch of its own and ends here, as would a misspelled form, which would then
    // demand exact samples.
    return s;
}

// The file name comes last, so whatever with() appends after it describes the output.
const std::vector<std::string> SOURCE = {"-t", "raw", "-r", "8000", "-c", "2", "-l", "-s", "src.raw"};

// The first list is taken by value, so SOURCE and the other shared lists stay unchanged from one
// run to the next.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(CliWidths, RoundTripsThroughEveryWriterThatStoresTheWidth)
{
    struct Case {
        std::vector<std::string> out;  // output options and name
        std::string form;
    };
    // The -d outputs are expected to be exact, since a double has 53 significant bits and holds
    // any 32-bit sample, whereas -f loses low bits and is compared through the "f32" form.
    const Case cases[] = {
        {{"-3", "out.au"}, "24"},
        {{"-3", "out.wav"}, "24"},
        {{"-3", "out.aiff"}, "24"},
        {{"-t", "raw", "-3", "out.raw"}, "24"},
        {{"-t", "raw", "-3", "-x", "out.raw"}, "24"},
        {{"-t", "raw", "-3", "-u", "out.raw"}, "24"},
        {{"-t", "raw", "-3", "-u", "-x", "out.raw"}, "24"},
        {{"out.au"}, "32"},
        {{"out.wav"}, "32"},
        {{"out.aiff"}, "32"},
        {{"-t", "raw", "out.raw"}, "32"},
        {{"-t", "raw", "-x", "out.raw"}, "32"},
        {{"-t", "raw", "-u", "out.raw"}, "32"},
        {{"-t", "raw", "-u", "-x", "out.raw"}, "32"},
        {{"-b", "-A", "out.au"}, "alaw"},
        {{"-b", "-A", "out.wav"}, "alaw"},
        {{"-t", "raw", "-b", "-A", "out.raw"}, "alaw"},
        {{"-f", "out.wav"}, "f32"},
        {{"-f", "out.aiff"}, "f32"},
        {{"-f", "out.au"}, "f32"},
        {{"-f", "out.sf"}, "f32"},
        {{"-t", "raw", "-f", "out.raw"}, "f32"},
        {{"-t", "raw", "-f", "-x", "out.raw"}, "f32"},
        {{"-d", "out.wav"}, "32"},
        {{"-d", "out.aiff"}, "32"},
        {{"-d", "out.au"}, "32"},
        {{"-t", "raw", "-d", "-x", "out.raw"}, "32"},
    };
    std::vector<Sample> samples = fullsamples();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.out));
        // A fresh directory for each case keeps an output of an earlier case from being read by
        // mistake.
        ScratchDir dir;
        dir.put("src.raw", hostorder32(samples));
        RunResult w = dir.run(with(SOURCE, c.out));
        ASSERT_EQ(w.status, 0) << w.err;
        // The raw outputs are read back with the options they were written with.
        std::vector<std::string> back = {"-r", "8000", "-c", "2", "-s", "-l"};
        // Everything but the name is copied, and it lands after -s -l so that the case's own size
        // and style are the later options. For {"-t", "raw", "-3", "-u", "out.raw"} the input
        // options end in -s -l -t raw -3 -u.
        if (c.out[0] == "-t")
            back.insert(back.end(), c.out.begin(), c.out.end() - 1);
        back.push_back(c.out.back());
        RunResult r = dir.run(with(back, {"-t", "raw", "-l", "-s", "back.raw"}));
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<Sample> got = fromhost32(dir.get("back.raw"));
        // The sizes must agree before the loop below, which indexes both vectors by the same i.
        ASSERT_EQ(got.size(), samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i)
            ASSERT_EQ(got[i], keep(samples[i], c.form)) << i;
    }
}

// -x reverses each unit's bytes, whatever its width.
TEST(CliWidths, SwapReversesEachUnit)
{
    for (const char* size : {"-3", "-l"}) {
        ScratchDir dir;
        dir.put("src.raw", hostorder32(fullsamples()));
        ASSERT_EQ(dir.run(with(SOURCE, {"-t", "raw", size, "plain.raw"})).status, 0);
        ASSERT_EQ(dir.run(with(SOURCE, {"-t", "raw", size, "-x", "swapped.raw"})).status, 0);
        Bytes plain = dir.get("plain.raw");
        Bytes swapped = dir.get("swapped.raw");
        // strcmp is needed because size is a plain pointer, and == would compare addresses.
        std::size_t unit = std::strcmp(size, "-3") == 0 ? 3 : 4;
        ASSERT_EQ(plain.size(), swapped.size());
        // The reverse iterator starts at the last byte of the same unit and walks down. With 12
        // bytes, unit 3 and i = 3, rbegin() + 6 is byte 5, followed by 4 and 3. The size must be a
        // multiple of the unit, or the last step would run past the end.
        for (std::size_t i = 0; i < plain.size(); i += unit)
            ASSERT_TRUE(std::equal(plain.begin() + static_cast<long>(i), plain.begin() + static_cast<long>(i + unit),
                                   swapped.rbegin() + static_cast<long>(swapped.size() - i - unit)))
                << size << " at " << i;
    }
}

// A 24-bit WAV becomes a 24-bit au and back, byte for byte the same sound; so do 32-bit and
// A-law, and -V names the size.
TEST(CliWidths, OutputsInheritTheInputsWidth)
{
    // One description serves for both files, since the output has to report the same size, style
    // and channels as the input.
    struct Case {
        std::vector<std::string> make;
        int encoding;
        const char* verbose;
    };
    const Case cases[] = {
        {{"-3", "in.wav"}, 4, "size 24-bit words, style signed (2's complement), 2 channels"},
        {{"in.wav"}, 5, "size longs, style signed (2's complement), 2 channels"},
        {{"-b", "-A", "in.wav"}, 27, "size bytes, style a-law, 2 channels"},
        {{"-f", "in.wav"}, 6, "size 32-bit floats, style signed (2's complement), 2 channels"},
        {{"-d", "in.wav"}, 7, "size 64-bit floats, style signed (2's complement), 2 channels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        ScratchDir dir;
        dir.put("src.raw", hostorder32(fullsamples()));
        ASSERT_EQ(dir.run(with(SOURCE, c.make)).status, 0);
        // No size or style is given for out.au, so whatever it has must come from in.wav.
        RunResult toau = dir.run({"-V", "in.wav", "out.au"});
        ASSERT_EQ(toau.status, 0) << toau.err;
        // The heading is joined to the description so that the output's identical line cannot
        // satisfy the check on the input, or the other way round.
        EXPECT_NE(toau.err.find(std::string("Input file: using sample rate 8000\n\t") + c.verbose), std::string::npos)
            << toau.err;
        EXPECT_NE(toau.err.find(std::string("Output file: using sample rate 8000\n\t") + c.verbose), std::string::npos)
            << toau.err;
        Bytes au = dir.get("out.au");
        ASSERT_GT(au.size(), 24u);
        // The au header stores its encoding as a big-endian 32-bit field in bytes 12 to 15, so a
        // small code sits in byte 15. The size check above makes this index valid.
        EXPECT_EQ(au[15], c.encoding);
        ASSERT_EQ(dir.run({"out.au", "back.wav"}).status, 0);
        EXPECT_EQ(dir.get("back.wav"), dir.get("in.wav"));
        ASSERT_EQ(dir.run({"out.au", "back.aiff"}).status, 0);
        // A-law stops once the AIFF has been written. The other encodings go back to au and must
        // match the first au in full, header included.
        if (c.encoding != 27) {
            ASSERT_EQ(dir.run({"back.aiff", "again.au"}).status, 0);
            EXPECT_EQ(dir.get("again.au"), au);
        }
    }
}

// Writers that store 8 or 16 bits give from 24- and 32-bit input what they give from its
// 16-bit truncation.
TEST(CliWidths, NarrowingWritersKeepWhatTheyStore)
{
    ScratchDir dir;
    dir.put("src.raw", hostorder32(fullsamples()));
    // HCOM holds one channel at 22050 Hz or a whole fraction of it, hence mono at 11025, which is
    // 22050 / 2.
    const std::vector<std::string> mono = {"-t", "raw", "-r", "11025", "-c", "1", "-l", "-s", "src.raw"};
    ASSERT_EQ(dir.run(with(mono, {"-3", "in24.wav"})).status, 0);
    ASSERT_EQ(dir.run(with(mono, {"in32.wav"})).status, 0);
    ASSERT_EQ(dir.run(with(mono, {"-w", "in16.wav"})).status, 0);
    for (const char* type : {"voc", "8svx", "hcom", "sndt", "ub", "sw", "ul"}) {
        // The same output name: HCOM and Soundtool store it.
        std::string out = std::string("out.") + type;
        RunResult narrow = dir.run({"in16.wav", out});
        ASSERT_EQ(narrow.status, 0) << type << narrow.err;
        // The reference has to be read now, because the runs below write to the same name.
        Bytes want = dir.get(out);
        for (const char* in : {"in24.wav", "in32.wav"}) {
            RunResult wide = dir.run({in, out});
            ASSERT_EQ(wide.status, 0) << type << wide.err;
            EXPECT_EQ(dir.get(out), want) << type << " from " << in;
        }
    }
}

// Floating-point values beyond -1.0 and 1.0 are clipped to full scale and counted, on the
// block path, through the volume stage and through an effect alike.
TEST(CliWidths, FloatValuesBeyondFullScaleAreCounted)
{
    ByteBuilder data;
    // The bytes go out in the host's order, since the raw input is read without -x. Only 1.5, -2.0
    // and 3.0 lie beyond full scale, which makes the count 3; 1.0 and -1.0 are not counted.
    for (float x : {0.5f, 1.5f, -2.0f, 1.0f, -1.0f, 0.25f, 3.0f, -0.75f})
        littlehost() ? data.le32(std::bit_cast<std::uint32_t>(x)) : data.be32(std::bit_cast<std::uint32_t>(x));
    ScratchDir dir;
    dir.put("in.raw", data);
    const std::string counted = "brindlewhistle: Floating-point input clipped 3 samples beyond -1.0 and 1.0\n";
    const std::vector<std::string> in = {"-V", "-t", "raw", "-r", "8000", "-f", "in.raw"};
    const std::vector<std::string> out = {"-t", "raw", "-l", "out.raw"};
    // The three argument lists take the block path, the volume stage (-v 1) and an effect, in that
    // order.
    for (const std::vector<std::string>& args :
         {with(in, out), with(with({"-v", "1"}, in), out), with(in, {"-e", "stat"})}) {
        RunResult r = dir.run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(counted), std::string::npos) << testing::PrintToString(args) << r.err;
    }
    // The volume run also wrote out.raw, so the plain conversion is repeated before its samples
    // are checked.
    ASSERT_EQ(dir.run(with(in, out)).status, 0);
    // Scaling is by 2^31: 0.5 gives 0x40000000 and -1.0 gives INT32_MIN exactly, but 1.0 would be
    // 2^31 and is held at INT32_MAX without being counted.
    EXPECT_EQ(fromhost32(dir.get("out.raw")), (std::vector<Sample>{0x40000000, INT32_MAX, INT32_MIN, INT32_MAX,
                                                                   INT32_MIN, 0x20000000, INT32_MAX, -0x60000000}));
    // Without -V the same clipping input prints nothing at all.
    RunResult quiet = dir.run({"-t", "raw", "-r", "8000", "-f", "in.raw", "-t", "raw", "-l", "out.raw"});
    EXPECT_EQ(quiet.err, "");
    // Integer input of any width and style holds nothing beyond full scale: none is counted.
    dir.put("int.raw", Bytes(48, 0xFF));
    // The 48 bytes are a whole number of samples at each width: 48, 24, 16 or 12. All bits set is
    // -1 in signed form and the maximum in unsigned form.
    const std::vector<std::vector<std::string>> integers = {{"-b", "-s"}, {"-b", "-u"}, {"-b", "-U"}, {"-b", "-A"},
                                                            {"-w", "-s"}, {"-w", "-u"}, {"-3", "-s"}, {"-3", "-u"},
                                                            {"-l", "-s"}, {"-l", "-u"}};
    for (const std::vector<std::string>& form : integers) {
        const std::vector<std::string> intin = with(with({"-V", "-t", "raw", "-r", "8000"}, form), {"int.raw"});
        const std::vector<std::string> intout = {"-t", "raw", "-l", "-s", "out.raw"};
        for (const std::vector<std::string>& args :
             {with(intin, intout), with(with({"-v", "1"}, intin), intout), with(intin, {"-e", "stat"})}) {
            RunResult r = dir.run(args);
            ASSERT_EQ(r.status, 0) << r.err;
            // Searching for the single word catches a report with any count, not just the message
            // expected above.
            EXPECT_EQ(r.err.find("clipped"), std::string::npos) << testing::PrintToString(args) << r.err;
        }
    }
}
