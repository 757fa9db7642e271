// The same conversion gives the same bytes on every host, except where the host's order is
// part of the format (headerless 16-bit data without -x, the IRCAM header).
#include <gtest/gtest.h>

#include <cmath>

#include "support/support.h"

namespace {

// Builds four input files byte by byte, runs the program over a table of conversions and compares
// a hash of each output with a recorded number. Inputs are written with explicit byte order, so
// they are the same on every host and a differing hash points at the conversion. The runs share
// one scratch directory and reuse output names, so each result is hashed before the next run.
std::uint64_t fnv1a(const Bytes& b)
{
    // The recorded hashes hold only for this start value and multiplier. The product wraps modulo
    // 2^64, which is defined for unsigned arithmetic.
    std::uint64_t h = 1469598103934665603ull;
    for (auto c : b) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

TEST(CliHosts, OutputsAreTheSameOnEveryHost)
{
    // A size field of 0xFFFFFFFF means an unknown length in the AU format. The factor 1 + i % 2
    // gives the second channel twice the phase step of the first, so swapped channels change the
    // hash.
    ByteBuilder au;
    au.tag(".snd").be32(24).be32(0xFFFFFFFF).be32(3).be32(11025).be32(2);
    for (int i = 0; i < 6000; ++i)
        au.be16(static_cast<std::uint32_t>(static_cast<int>(20000 * std::sin(i * 0.01 * (1 + i % 2)))));
    ByteBuilder au3;
    au3.tag(".snd").be32(24).be32(0xFFFFFFFF).be32(3).be32(8000).be32(3);
    for (int i = 0; i < 3 * 2000; ++i)
        au3.be16(static_cast<std::uint32_t>(static_cast<int>(25000 * std::sin(i * 0.003 * (1 + i % 3)))));
    // Readers that stop at the stated data: a chunk after the sound data, and a stereo
    // Creative Voice file (extended block, then the sound block).
    ByteBuilder aiff = aiffheader(2, 11025, 8, 1000);
    ByteBuilder voc;
    // The word after the version is a check on it: ~0x010A + 0x1234 is 0x1129 in 16 bits.
    voc.tag("Creative Voice File").u8(0x1A).le16(26).le16(0x010A).le16(0x1129);
    voc.u8(8).u8(4).u8(0).u8(0).le16(53927).u8(0).u8(1);
    // The block length is three bytes, low first, and counts the rate and packing bytes as well as
    // the 2000 samples: 2002 is 0xD2, 0x07, 0x00.
    voc.u8(1).u8((2000 + 2) & 0xFF).u8((2000 + 2) >> 8).u8(0).u8(166).u8(0);
    for (int i = 0; i < 2000; ++i) {
        auto v = static_cast<std::uint8_t>(static_cast<int>(100 * std::sin(i * 0.02 * (1 + i % 2))));
        aiff.u8(v);
        // AIFF holds signed bytes and this VOC data unsigned ones, so flipping the top bit
        // converts: -100 is 0x9C and becomes 0x1C, or 28.
        voc.u8(v ^ 0x80u);
    }
    aiff.tag("PEAK").be32(16).be32(1).be32(0).be32(0x3F000000).be32(0).tag("ANNO").be32(3).tag("end").u8(0);
    voc.u8(0);
    struct Case {
        std::vector<std::string> args;
        std::uint64_t hash;
    };
    const Case cases[] = {
        {{"in.au", "out.au"}, 0x5f3d1082ad1451bull},
        {{"in.au", "out.wav"}, 0x37c03a2b56111ca2ull},
        {{"in.au", "out.aiff"}, 0x1ca23b3f46076cf7ull},
        {{"in.au", "out.8svx"}, 0xd3f002427d747817ull},
        {{"in.au", "-c", "1", "out.voc"}, 0x8a7e9720a8a858cbull},
        {{"in.au", "-c", "1", "out.hcom"}, 0xbf017493f42f6603ull},
        {{"in.au", "out.sndt"}, 0xc2575706882b39dcull},
        {{"in.au", "out.sndr"}, 0x97a2961a4225368cull},
        {{"in.au", "out.ul"}, 0xae8201ab5506b111ull},
        {{"in.au", "out.ub"}, 0xe0bbc899ca7fae4aull},
        {{"in.au", "out.wav", "echo", "0.1", "0.6"}, 0xd92cda9c60237baull},
        {{"in.au", "out.wav", "echo", "0.05", "0.5", "0.02", "0.3"}, 0x50094998f3b6bbf5ull},
        {{"in.au", "out.wav", "band", "1000"}, 0x4020f0321b9131edull},
        {{"in.au", "out.wav", "vibro", "3"}, 0x6d2f818bc28a1778ull},
        {{"in.au", "out.wav", "lowp", "1000"}, 0x76be5517e84ba83dull},
        {{"in.au", "-r", "44100", "out.wav"}, 0x7798cde2af269816ull},
        {{"in.au", "-r", "8000", "out.wav"}, 0xd21c90dee457b4e2ull},
        {{"in.au", "-r", "48000", "out.wav"}, 0x5f0f9d6fa8c0bceaull},
        {{"in.au", "out.wav", "band", "-n", "1000", "2000"}, 0xaef85b6bb2cf4a34ull},
        {{"-v", "1.7", "in.au", "out.wav", "pred", "-c"}, 0x5d3f663bb0fc66bbull},
        {{"in3.au", "out.8svx"}, 0x01df79eba97daddaull},
        {{"in.aiff", "out.au"}, 0xeb2b65e18f3bbae3ull},
        {{"in.voc", "out.wav"}, 0x2f300f4d875a023dull},
        {{"in.voc", "out.voc"}, 0xa6cc0213b3c72b00ull},
    };
    ScratchDir dir;
    dir.put("in.au", au);
    dir.put("in3.au", au3);
    dir.put("in.aiff", aiff);
    dir.put("in.voc", voc);
    for (const Case& c : cases) {
        RunResult r = dir.run(c.args);
        // Stop here on failure, since an output left by an earlier case under the same name would
        // otherwise be hashed.
        ASSERT_EQ(r.status, 0) << testing::PrintToString(c.args) << r.err;
        // Effect arguments may follow the output name, so the last word is only a fallback: with
        // "out.wav echo 0.1 0.6" the search picks out.wav, not 0.6.
        std::string out = c.args[c.args.size() - 1];
        for (std::size_t i = 0; i < c.args.size(); ++i)
            if (c.args[i].rfind("out.", 0) == 0)
                out = c.args[i];
        std::uint64_t h = fnv1a(dir.get(out));
        EXPECT_EQ(h, c.hash) << testing::PrintToString(c.args) << " gives 0x" << std::hex << h;
    }
}
