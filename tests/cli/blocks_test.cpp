// Runs that only convert move stored units in blocks, without samples in between. A volume
// of 1 changes no 8-, 16- or 24-bit unit but sends every sample through the codec's decoder,
// the volume stage and its encoder, so the same run with "-v 1" is the sample path's answer:
// files, headers and messages must agree.
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

// Noise that reaches every byte value, the extremes included.
Bytes noise(std::size_t n, std::uint32_t seed)
{
    Bytes b(n);
    for (auto& v : b) {
        // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same bytes on each run
        // and a failure can be repeated.
        seed = seed * 1103515245u + 12345u;
        // Bits 23 to 30 of the state are taken because the low bits of such a generator repeat
        // quickly: its lowest byte alone comes round again after 256 steps.
        v = static_cast<std::uint8_t>(seed >> 23);
    }
    return b;
}

// datalength is what the header states and need not match data.size(). The cases use the
// difference to make files with bytes after the data, or with a length that cannot be true.
Bytes wav(int bits, int channels, std::uint32_t datalength, const Bytes& data)
{
    return wavheader(channels, 8000, bits, datalength).bytes(data);
}

// Builds the chunks by hand so that the stated body length can disagree with the bytes that
// follow. The VHDR fields add up to the stated 20 bytes: 12 zeros, then 2 + 1 + 1 + 4. The number
// of bits set in code matches the channels the file names speak of: 6 has two, 7 three and 15
// four.
Bytes svx(std::uint32_t code, unsigned compression, std::uint32_t bodylength, const Bytes& data)
{
    return ByteBuilder()
        .tag("FORM")
        .be32(0)
        .tag("8SVX")
        .tag("VHDR")
        .be32(20)
        .zeros(12)
        .be16(8000)
        .u8(1)
        .u8(compression)
        .be32(0x10000)
        .tag("CHAN")
        .be32(4)
        .be32(code)
        .tag("BODY")
        .be32(bodylength)
        .bytes(data);
}

// One conversion, run twice. inopts go before the input name and outopts between the two names,
// since an option applies to the file named after it.
struct BlockCase {
    const char* input;  // file in the scratch directory
    std::vector<std::string> inopts;
    std::vector<std::string> outopts;
    const char* output;
};

}  // namespace

TEST(CliBlocks, ConvertingGivesTheBytesOfTheSamplePath)
{
    ScratchDir dir;
    // Sizes around the 64 KiB block, with headers that do and do not keep units aligned.
    Bytes big = noise(200001, 7);
    // 200001 bytes are 50000 stereo frames of 4 bytes and one byte over, so the data ends inside a
    // unit after three full 64 KiB blocks and a part of 3393 bytes.
    dir.put("odd.wav", wav(16, 2, 200001, big));
    dir.put("cut.wav", wav(16, 1, 70001, big));  // data ends before the file
    // The stated length is the largest 32-bit value, far beyond the 131073 bytes present, so the
    // end of the file has to end the data. That is two full blocks and a single byte, half a
    // 16-bit unit.
    dir.put("open.wav", wav(16, 1, 0xFFFFFFFF, Bytes(big.begin(), big.begin() + 131073)));
    // One 8-bit unit more than a full block.
    dir.put("b8.wav", wav(8, 1, 65537, Bytes(big.begin(), big.begin() + 65537)));
    // An odd header; the stated data ends 3 bytes before the file does, mid-unit.
    dir.put("info.au",
            ByteBuilder().tag(".snd").be32(29).be32(65539).be32(3).be32(8000).be32(1).tag("note").u8(0).bytes(
                Bytes(big.begin(), big.begin() + 65542)));
    // In this format a length of 0xFFFFFFFF means that the size is not known. The 70001 bytes are
    // 8-bit stereo, so the last frame has just one of its two samples.
    dir.put("unknown.au", ByteBuilder()
                              .tag(".snd")
                              .be32(24)
                              .be32(0xFFFFFFFF)
                              .be32(2)
                              .be32(8000)
                              .be32(2)
                              .bytes(Bytes(big.begin(), big.begin() + 70001)));
    // Headerless, so nothing states a length, and the odd size leaves half a 16-bit unit at the
    // end.
    dir.put("in.sw", big);
    dir.put("in.ul", Bytes(big.begin(), big.begin() + 70000));
    // The first block ends at 64 KiB; the last read then finds one unit.
    dir.put("one.sw", Bytes(big.begin(), big.begin() + 65538));
    dir.put("empty.wav", wav(16, 1, 0, {}));
    // 8SVX stores the channels one after the other rather than interleaved, so here each has
    // 100000 bytes and a writer of frames must draw on two places in the body.
    dir.put("stereo.8svx", svx(6, 0, 200000, Bytes(big.begin(), big.begin() + 200000)));
    // A body of odd length is followed by a pad byte in IFF files: 131075 bytes are stated and
    // 131076 are put. The stated length is also no multiple of three.
    dir.put("three.8svx", svx(7, 0, 131075, Bytes(big.begin(), big.begin() + 131076)));
    // The header states a body of 0 bytes although 140003 follow, which would be 35000 frames of
    // four channels and 3 bytes over.
    dir.put("quad.8svx", svx(15, 0, 0, Bytes(big.begin(), big.begin() + 140003)));
    // With 200000 bytes stated and 150001 present, the first channel's 100000 are whole and the
    // second's stop after 50001.
    dir.put("cut.8svx", svx(6, 0, 200000, Bytes(big.begin(), big.begin() + 150001)));
    // Compression 1 is delta coding, where a stored byte is no sample by itself, so the bytes
    // cannot simply be moved as units.
    dir.put("delta.8svx", svx(6, 1, 140001, Bytes(big.begin(), big.begin() + 140001)));
    // A 64 KiB block is no whole number of 3-byte units: 65536 is 21845 x 3 + 1. The data itself
    // is whole, 33333 frames of 6 bytes.
    dir.put("w24.wav", wav(24, 2, 199998, Bytes(big.begin(), big.begin() + 199998)));
    dir.put("alaw.au", ByteBuilder().tag(".snd").be32(24).be32(70001).be32(27).be32(8000).be32(1).bytes(
                           Bytes(big.begin(), big.begin() + 70001)));
    // Each row pairs an input layout with a change of size, sign, byte order, encoding or
    // container. Rows that change none of the stored units, such as in.ul to out.ul, are here too.
    const BlockCase cases[] = {
        {"odd.wav", {}, {}, "out.au"},
        {"odd.wav", {}, {"-U", "-b"}, "out.au"},
        {"odd.wav", {}, {"-b"}, "out.au"},
        {"odd.wav", {}, {}, "out.aiff"},
        {"odd.wav", {}, {"-x"}, "out.wav"},
        {"odd.wav", {}, {"-b"}, "out.wav"},
        {"odd.wav", {}, {}, "out.sf"},
        {"odd.wav", {}, {}, "out.sndt"},
        {"odd.wav", {}, {}, "out.sndr"},
        {"odd.wav", {}, {"-t", "uw", "-x"}, "out.raw"},
        {"cut.wav", {}, {}, "out.sw"},
        {"open.wav", {}, {}, "out.au"},
        {"b8.wav", {}, {}, "out.au"},
        {"b8.wav", {}, {"-w"}, "out.wav"},
        {"b8.wav", {}, {}, "out.ul"},
        {"info.au", {}, {}, "out.wav"},
        {"info.au", {}, {"-U", "-b"}, "out.au"},
        {"unknown.au", {}, {"-w"}, "out.wav"},
        {"unknown.au", {}, {}, "out.ul"},
        {"in.sw", {"-x"}, {}, "out.uw"},
        {"in.sw", {}, {}, "out.ul"},
        {"in.sw", {}, {}, "out.sb"},
        {"in.ul", {}, {}, "out.sw"},
        {"one.sw", {}, {}, "out.uw"},
        {"in.ul", {}, {}, "out.ul"},
        {"in.ul", {}, {"-w"}, "out.au"},
        {"empty.wav", {}, {}, "out.au"},
        {"stereo.8svx", {}, {}, "out.wav"},
        {"stereo.8svx", {}, {"-w"}, "out.au"},
        {"three.8svx", {}, {}, "out.sw"},
        {"quad.8svx", {}, {"-w"}, "out.wav"},
        {"cut.8svx", {}, {}, "out.sb"},
        {"delta.8svx", {}, {"-w"}, "out.wav"},
        {"stereo.8svx", {}, {}, "out.8svx"},
        {"odd.wav", {}, {}, "out.8svx"},
        {"in.sw", {"-c", "3"}, {}, "out.8svx"},
        {"in.sw", {"-c", "4"}, {}, "out.8svx"},
        {"b8.wav", {}, {}, "out.8svx"},
        {"w24.wav", {}, {}, "out.au"},
        {"w24.wav", {}, {}, "out.aiff"},
        {"w24.wav", {}, {"-x"}, "out.wav"},
        {"w24.wav", {}, {"-t", "raw", "-u", "-x"}, "out.raw"},
        {"w24.wav", {}, {"-w"}, "out.wav"},
        {"w24.wav", {}, {"-b", "-A"}, "out.au"},
        {"w24.wav", {}, {}, "out.ul"},
        {"odd.wav", {}, {"-3"}, "out.au"},
        {"odd.wav", {}, {"-b", "-A"}, "out.wav"},
        {"b8.wav", {}, {"-3"}, "out.wav"},
        {"b8.wav", {}, {"-w"}, "out.au"},
        {"b8.wav", {}, {"-w", "-x"}, "out.wav"},
        {"alaw.au", {}, {"-w"}, "out.wav"},
        {"alaw.au", {}, {}, "out.wav"},
        {"alaw.au", {}, {"-U"}, "out.au"},
        {"alaw.au", {}, {"-3"}, "out.aiff"},
    };
    for (const BlockCase& c : cases) {
        std::vector<RunResult> runs;
        std::vector<Bytes> outputs;
        // The order fixes the indexes used below: 0 is the plain run, 1 the run with "-v 1".
        for (bool volume : {false, true}) {
            std::vector<std::string> args;
            if (volume)
                args = {"-v", "1"};
            args.insert(args.end(), c.inopts.begin(), c.inopts.end());
            args.push_back(c.input);
            args.insert(args.end(), c.outopts.begin(), c.outopts.end());
            args.push_back(c.output);
            runs.push_back(dir.run(args));
            // Both runs write the same name, so that messages naming the output can be compared.
            // The bytes must therefore be fetched before the next run replaces them.
            outputs.push_back(dir.get(c.output));
        }
        std::string what = std::string(c.input) + " to " + c.output;
        // Success is asked of the plain run here, and the next check extends it to the other run.
        // Without this, two runs failing alike would pass.
        EXPECT_EQ(runs[0].status, 0) << what << ": " << runs[0].err;
        EXPECT_EQ(runs[0].status, runs[1].status) << what;
        EXPECT_EQ(runs[0].err, runs[1].err) << what;
        EXPECT_EQ(outputs[0], outputs[1]) << what;
        // Two empty outputs would also compare equal, so agreement alone is not enough.
        EXPECT_FALSE(outputs[0].empty()) << what;
    }
}

// Standard input and output may be pipes, where reads come short.
TEST(CliBlocks, PipesGiveTheBytesOfTheSamplePath)
{
    // 150002 bytes are 37500 stereo frames and one 16-bit sample more, so the data ends on a whole
    // unit but within a frame.
    Bytes input = wav(16, 2, 150002, noise(150002, 3));
    for (bool pipein : {false, true}) {
        std::vector<Bytes> outputs;
        for (bool volume : {false, true}) {
            RunOptions o;
            o.input = input;
            o.inputpipe = pipein;
            o.outputpipe = true;
            std::vector<std::string> args;
            if (volume)
                args = {"-v", "1"};
            for (const char* w : {"-t", "wav", "-", "-t", "sw", "-x", "-"})
                args.push_back(w);
            RunResult r = runbw(args, o);
            EXPECT_EQ(r.status, 0) << r.err;
            outputs.push_back(r.outbytes());
        }
        // The output has no header and -x merely swaps the bytes within units, so the size must be
        // that of the input's data, the lone last sample included.
        EXPECT_EQ(outputs[0].size(), 150002u) << pipein;
        EXPECT_EQ(outputs[0], outputs[1]) << pipein;
    }
}

// A named copy beside a stage the run inserts (a rate or channel change) is not a run that
// only converts: the inserted stage still works on the samples.
TEST(CliBlocks, CopyBesideAnInsertedStageKeepsThatStage)
{
    ScratchDir dir;
    const Bytes input = noise(8000, 5);
    dir.put("in.sw", input);
    // Each case must change the amount of data, because the size check at the end relies on it to
    // show that the inserted stage ran.
    const std::vector<std::string> cases[] = {
        {"-r", "8000", "in.sw", "-r", "16000"},
        {"-r", "8000", "in.sw", "-r", "4000"},
        {"-c", "2", "in.sw", "-c", "1"},
    };
    std::vector<DirRun> runs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        for (bool copy : {false, true}) {
            std::vector<std::string> args = cases[i];
            // Distinct names, such as alone0.sw and copy0.sw, keep the outputs apart, as they are
            // read only after the whole batch has run.
            args.push_back((copy ? "copy" : "alone") + std::to_string(i) + ".sw");
            if (copy)
                args.push_back("copy");
            runs.push_back({args, {}});
        }
    }
    std::vector<RunResult> results = runall(dir, runs);
    // Two runs were queued per case, so case i has its plain run at 2 * i and the one naming copy
    // at 2 * i + 1.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string what = testing::PrintToString(cases[i]);
        EXPECT_EQ(results[2 * i].status, 0) << what << results[2 * i].err;
        EXPECT_EQ(results[2 * i + 1].status, 0) << what << results[2 * i + 1].err;
        EXPECT_EQ(results[2 * i + 1].err, results[2 * i].err) << what;
        Bytes alone = dir.get("alone" + std::to_string(i) + ".sw");
        // An unchanged size would mean that no rate or channel change took place, and the
        // comparison with the copy run would then prove nothing.
        EXPECT_NE(alone.size(), input.size()) << what;
        EXPECT_EQ(dir.get("copy" + std::to_string(i) + ".sw"), alone) << what;
    }
}

// The last block may hold a single unit: the first read ends at 64 KiB, and one byte is left.
TEST(CliBlocks, ABlockOfOneUnitIsWritten)
{
    ScratchDir dir;
    Bytes input = noise(65537, 9);
    dir.put("in.ub", input);
    // The expected bytes are worked out here instead of taken from the other path, so a fault
    // shared by both would show. Unsigned and signed bytes differ in the top bit: 0x00, the lowest
    // unsigned value, becomes 0x80, which is -128.
    Bytes flipped = input;
    for (auto& b : flipped)
        b ^= 0x80;
    for (bool volume : {false, true}) {
        std::vector<std::string> args = {"in.ub", "out.sb"};
        if (volume)
            args.insert(args.begin(), {"-v", "1"});
        RunResult r = dir.run(args);
        EXPECT_EQ(r.status, 0) << volume << r.err;
        EXPECT_EQ(dir.get("out.sb"), flipped) << volume;
    }
}
