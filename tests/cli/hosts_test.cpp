// The same conversion gives the same bytes on every host, except where the host's order is
// part of the format (headerless 16-bit data without -x, the IRCAM header).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "support/support.h"

namespace {

// Folds the whole output file into 64 bits, so the table below can hold one number per case
// instead of a reference file. The xor comes before the multiply, which makes the result depend on
// byte order: two swapped bytes give another hash. The unsigned product wraps modulo 2^64 on every
// host.
std::uint64_t fnv1a(const Bytes& b)
{
    std::uint64_t h = 1469598103934665603ull;
    for (auto c : b) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

// Builds six inputs byte by byte in a stated byte order, runs each command line on them and
// compares a hash of the output with a constant. Hosts are never compared directly; each must
// reach the same constants.
TEST(CliHosts, OutputsAreTheSameOnEveryHost)
{
    ByteBuilder au;
    // The size field 0xFFFFFFFF means the length is unknown, so the data runs to the end of the
    // file. Encoding 3 is 16-bit linear; the 6000 samples are 3000 stereo frames.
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
    // The last word is the check on the version: ~0x010A + 0x1234 is 0x1129 in 16 bits.
    voc.tag("Creative Voice File").u8(0x1A).le16(26).le16(0x010A).le16(0x1129);
    // The extended block carries the stereo flag and a 16-bit time constant: 256000000 / (65536 -
    // 53927) is about 22052, or 11026 for each of two channels.
    voc.u8(8).u8(4).u8(0).u8(0).le16(53927).u8(0).u8(1);
    // The block length counts the rate and packing bytes as well as the 2000 samples: 2002 is
    // 0x07D2, written low byte first.
    voc.u8(1).u8((2000 + 2) & 0xFF).u8((2000 + 2) >> 8).u8(0).u8(166).u8(0);
    for (int i = 0; i < 2000; ++i) {
        auto v = static_cast<std::uint8_t>(static_cast<int>(100 * std::sin(i * 0.02 * (1 + i % 2))));
        aiff.u8(v);
        // AIFF holds signed bytes and this file unsigned ones, so the top bit is flipped: -100 is
        // 0x9C and becomes 0x1C, or 28.
        voc.u8(v ^ 0x80u);
    }
    // The three bytes of text need a pad byte that the chunk's length leaves out, as chunks start
    // at even offsets.
    aiff.tag("PEAK").be32(16).be32(1).be32(0).be32(0x3F000000).be32(0).tag("ANNO").be32(3).tag("end").u8(0);
    voc.u8(0);
    // Loud square waves with noise, whose coding errors pass 2^15 (their squares 2^31).
    ByteBuilder aul;
    aul.tag(".snd").be32(24).be32(0xFFFFFFFF).be32(3).be32(8000).be32(2);
    // A fixed seed and 32-bit wrapping arithmetic give the same noise on every host.
    std::uint32_t seed = 7;
    for (int i = 0; i < 2 * 3000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The half period is 3 frames in the first channel and 4 in the second.
        int v = ((i / 2) / (3 + i % 2)) % 2 ? 30000 : -30000;
        // The top 12 bits give -2048 to 2047, so samples stay between -32048 and 32047.
        v += static_cast<int>(seed >> 20) - 2048;
        aul.be16(static_cast<std::uint32_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v));
    }
    // Floating point, values beyond 1.0 among them.
    ByteBuilder auf;
    auf.tag(".snd").be32(24).be32(0xFFFFFFFF).be32(6).be32(96000).be32(2);
    for (int i = 0; i < 4000; ++i)
        auf.be32(std::bit_cast<std::uint32_t>(static_cast<float>(1.2 * std::sin(i * 0.013 * (1 + i % 2)))));
    struct Case {
        std::vector<std::string> args;
        std::uint64_t hash;
    };
    // Changing any input above changes the hashes of the cases that read it.
    const Case cases[] = {
        {{"in.au", "out.au"}, 0x5f3d1082ad1451bull},
        {{"in.au", "out.wav"}, 0x14fc777a2f0551b4ull},
        {{"in.au", "out.w64"}, 0xb15d8d12ae784ceeull},
        {{"in.au", "out.aiff"}, 0x1ca23b3f46076cf7ull},
        {{"in.au", "out.8svx"}, 0xd3f002427d747817ull},
        {{"in.au", "-c", "1", "out.voc"}, 0x8a7e9720a8a858cbull},
        {{"in.au", "-c", "1", "out.hcom"}, 0xbf017493f42f6603ull},
        {{"in.au", "out.sndt"}, 0xc2575706882b39dcull},
        {{"in.au", "out.sndr"}, 0x97a2961a4225368cull},
        {{"in.au", "out.ul"}, 0xae8201ab5506b111ull},
        {{"in.au", "out.ub"}, 0xe0bbc899ca7fae4aull},
        {{"in.au", "out.wav", "echo", "0.1", "0.6"}, 0x1d19984afd8e2508ull},
        {{"in.au", "out.wav", "echo", "0.05", "0.5", "0.02", "0.3"}, 0x2557de346fb455f7ull},
        {{"in.au", "out.wav", "band", "1000"}, 0x5d6c562791460537ull},
        {{"in.au", "out.wav", "vibro", "3"}, 0xd6fc83195ce0504aull},
        {{"in.au", "out.wav", "lowp", "1000"}, 0xa2b6324788a543bbull},
        {{"in.au", "-r", "44100", "out.wav", "rate"}, 0x3f88e7b19ead2530ull},
        {{"in.au", "-r", "8000", "out.wav", "rate"}, 0xb6e6e0d86493f708ull},
        {{"in.au", "-r", "48000", "out.wav", "rate"}, 0xc4370e19e692e4a8ull},
        {{"in.au", "-r", "44100", "out.wav"}, 0x7462c65779fde34dull},
        {{"in.au", "-r", "8000", "out.wav"}, 0x2e98efc15aee6830ull},
        {{"in.au", "-r", "48000", "out.wav"}, 0xef75dad5fd60723full},
        {{"in.au", "out.wav", "band", "-n", "1000", "2000"}, 0x0de7f2b9ec036fdaull},
        {{"-v", "1.7", "in.au", "out.wav", "pred", "-c"}, 0x654b2f0ef177fdfdull},
        {{"in3.au", "out.8svx"}, 0x01df79eba97daddaull},
        {{"in.aiff", "out.au"}, 0xeb2b65e18f3bbae3ull},
        {{"in.voc", "out.wav"}, 0x6b2555ac7f275b86ull},
        {{"in.voc", "out.voc"}, 0xa6cc0213b3c72b00ull},
        {{"in.au", "-f", "out.wav"}, 0x7853aea96523475cull},
        {{"in.au", "-d", "out.aiff"}, 0x07fc741060ffd595ull},
        {{"inf.au", "out.wav"}, 0x17407d28db588029ull},
        {{"inf.au", "-w", "out.au"}, 0x996de9809cd1db9dull},
        {{"inf.au", "-d", "out.w64"}, 0x953a399b382cac78ull},
        {{"in.au", "-I", "out.wav"}, 0x583f8d8c5b50a645ull},
        {{"in.au", "-M", "out.wav"}, 0x7e51994536dd62b8ull},
        {{"in3.au", "-I", "out.wav"}, 0x59f87c95134d41efull},
        {{"in3.au", "-M", "out.wav"}, 0xb1b8763f5b7c1f31ull},
        {{"in.au", "-c", "1", "-I", "out.wav"}, 0x799fa79693356cabull},
        {{"in.au", "-c", "1", "-M", "out.wav"}, 0x3ee5e5eb8cd7b0acull},
        {{"inl.au", "-I", "out.wav"}, 0xb03192ef6219cac5ull},
        {{"inl.au", "-M", "out.wav"}, 0x71baf7e2834d037aull},
    };
    ScratchDir dir;
    dir.put("in.au", au);
    dir.put("in3.au", au3);
    dir.put("in.aiff", aiff);
    dir.put("in.voc", voc);
    dir.put("inf.au", auf);
    dir.put("inl.au", aul);
    for (const Case& c : cases) {
        RunResult r = dir.run(c.args);
        // Cases share output names, so a failed run must stop the test here, or an earlier case's
        // file could be hashed.
        ASSERT_EQ(r.status, 0) << testing::PrintToString(c.args) << r.err;
        // The output is the last word only when no effect follows; with "echo 0.1 0.6" the loop
        // finds out.wav instead.
        std::string out = c.args[c.args.size() - 1];
        for (std::size_t i = 0; i < c.args.size(); ++i)
            if (c.args[i].rfind("out.", 0) == 0)
                out = c.args[i];
        std::uint64_t h = fnv1a(dir.get(out));
        EXPECT_EQ(h, c.hash) << testing::PrintToString(c.args) << " gives 0x" << std::hex << h;
    }
}
