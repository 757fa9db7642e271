// The same conversion gives the same bytes on every host, except where the host's order is
// part of the format (headerless 16-bit data without -x, the IRCAM header).
#include <gtest/gtest.h>

#include <cmath>

#include "support/support.h"

namespace {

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

TEST(CliHosts, OutputsAreTheSameOnEveryHost)
{
    ByteBuilder au;
    au.tag(".snd").be32(24).be32(0xFFFFFFFF).be32(3).be32(11025).be32(2);
    for (int i = 0; i < 6000; ++i)
        au.be16(static_cast<std::uint32_t>(static_cast<int>(20000 * std::sin(i * 0.01 * (1 + i % 2)))));
    struct Case { std::vector<std::string> args; std::uint64_t hash; };
    const Case cases[] = {
        {{"in.au", "out.au"}, 0x5f3d1082ad1451bull},
        {{"in.au", "out.wav"}, 0x37c03a2b56111ca2ull},
        {{"in.au", "out.aiff"}, 0x1ca23b3f46076cf7ull},
        {{"in.au", "out.8svx"}, 0xd3f002427d747817ull},
        {{"in.au", "-c", "1", "out.voc"}, 0x8a7e9720a8a858cbull},
        {{"in.au", "-c", "1", "out.hcom"}, 0xbf017493f42f6603ull},
        {{"in.au", "-r", "8000", "out.sndt"}, 0xe0e2001be74ad8c4ull},
        {{"in.au", "out.sndr"}, 0x5532fbf626101920ull},
        {{"in.au", "out.ul"}, 0xae8201ab5506b111ull},
        {{"in.au", "out.ub"}, 0xe0bbc899ca7fae4aull},
        {{"in.au", "out.wav", "echo", "0.1", "0.6"}, 0xb5771bd3b26ce379ull},
        {{"in.au", "out.wav", "band", "1000"}, 0xce32f7bf564fddbcull},
        {{"in.au", "out.wav", "vibro", "3"}, 0xa7195115cafd6ffbull},
        {{"in.au", "out.wav", "lowp", "1000"}, 0x6e717b2031d3a531ull},
        {{"in.au", "-r", "44100", "out.wav"}, 0xd7c6572a12b20177ull},
        {{"-v", "1.7", "in.au", "out.wav", "pred", "-c"}, 0x5d3f663bb0fc66bbull},
    };
    ScratchDir dir;
    dir.put("in.au", au);
    for (const Case& c : cases) {
        RunResult r = dir.run(c.args);
        ASSERT_EQ(r.status, 0) << testing::PrintToString(c.args) << r.err;
        std::string out = c.args[c.args.size() - 1];
        for (std::size_t i = 0; i < c.args.size(); ++i)
            if (c.args[i].rfind("out.", 0) == 0)
                out = c.args[i];
        std::uint64_t h = fnv1a(dir.get(out));
        EXPECT_EQ(h, c.hash) << testing::PrintToString(c.args) << " gives 0x" << std::hex << h;
    }
}
