// -I and -M: ADPCM WAV written and read back, frame for frame, whatever the length.
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

// Samples step by 977 and wrap within -10000 to 9999: i = 20 gives 9540, i = 21 gives -9483. The
// header's data size is in bytes, two a sample, so zero frames make a header with no data after
// it.
Bytes sourcewav(int channels, int frames)
{
    std::vector<int> v;
    for (int i = 0; i < frames * channels; ++i)
        v.push_back((i * 977) % 20000 - 10000);
    return ByteBuilder().bytes(wavheader(channels, 8000, 16, static_cast<std::uint32_t>(v.size() * 2))).bytes(le16s(v));
}

}  // namespace

// Lengths about a block (505 IMA frames and 500 MS frames a channel at 8000 Hz), none and one.
TEST(CliAdpcm, WrittenFilesReadBackEveryFrame)
{
    ScratchDir dir;
    std::vector<std::string> names;
    std::vector<std::size_t> sizes;
    std::vector<DirRun> writes, reads;
    for (const char* style : {"-I", "-M"}) {
        for (int channels : {1, 2, 3}) {
            for (int frames : {0, 1, 2, 3, 9, 499, 500, 501, 504, 505, 506, 1200}) {
                // Skipping the dash, -I with 2 channels and 505 frames is named I2-505; every case
                // needs its own name, as all share one directory.
                std::string name = std::string(style + 1) + std::to_string(channels) + "-" + std::to_string(frames);
                dir.put(name + ".in.wav", sourcewav(channels, frames));
                writes.push_back({{name + ".in.wav", style, name + ".wav"}, {}});
                reads.push_back({{name + ".wav", "-t", "raw", "-w", "-s", name + ".raw"}, {}});
                names.push_back(name);
                // Two bytes a sample and no header in the raw output: 505 frames of 3 channels
                // must come back as 3030 bytes.
                sizes.push_back(static_cast<std::size_t>(frames * channels * 2));
            }
        }
    }
    // The reads take the files these runs write, so the writes go first.
    std::vector<RunResult> w = runall(dir, writes);
    std::vector<RunResult> r = runall(dir, reads);
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(w[i].status, 0) << w[i].err;
        EXPECT_EQ(w[i].err, "");
        EXPECT_EQ(r[i].status, 0) << r[i].err;
        // Only the length is compared, as ADPCM does not keep sample values exactly; padding left
        // from a part-filled last block would make the file too long.
        EXPECT_EQ(dir.get(names[i] + ".raw").size(), sizes[i]);
    }
}

TEST(CliAdpcm, VerboseNamesTheStyleAndASizeGivenBesideItIsIgnored)
{
    ScratchDir dir;
    dir.put("in.wav", sourcewav(1, 100));
    RunResult r = dir.run({"-V", "in.wav", "-b", "-M", "out.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("size shorts, style MS ADPCM, 1 channel"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Note:"), std::string::npos) << r.err;
    r = dir.run({"-V", "out.wav", "-e"});
    // A mono block's 7-byte header holds 2 samples and the other 249 bytes two each: 2 + 498 =
    // 500.
    EXPECT_NE(r.err.find("MS ADPCM: blocks of 256 bytes, 500 frames each"), std::string::npos) << r.err;
    r = dir.run({"out.wav"});
    EXPECT_NE(r.out.find("encoding: MS ADPCM, decoded to 16 bits"), std::string::npos) << r.out;
    r = dir.run({"out.wav", "back.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    Bytes back = dir.get("back.wav");
    const std::string text(back.begin(), back.end());
    std::size_t fmt = text.find("fmt ");
    ASSERT_NE(fmt, std::string::npos);
    // The chunk's name and length take 8 bytes; the format code follows at 8 and the bits per
    // sample at 22, both little-endian, so 24 bytes cover them.
    ASSERT_GE(back.size(), fmt + 24);
    EXPECT_EQ(back[fmt + 8], 1);  // decoded: PCM unless -I or -M is asked for
    EXPECT_EQ(back[fmt + 22], 16);
}
