// brindlewhistle FILE alone: what the file holds, in words, on the standard output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

// What a shell command printed on its standard output.
std::string shellout(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    pclose(p);
    return out;
}

// The value of "key=" in ffprobe's compact output.
std::string field(const std::string& out, const std::string& key)
{
    std::size_t at = out.find(key + "=");
    if (at == std::string::npos)
        return "";
    at += key.size() + 1;
    return out.substr(at, out.find_first_of("|\n", at) - at);
}

}  // namespace

TEST(Describe, AFileAloneIsDescribed)
{
    ScratchDir dir;
    WavSpec w;
    w.channels = 2;
    w.rate = 22050;
    w.data = hostramp16(4410, 3);  // 2205 frames
    dir.put("in.wav", wavfile(w));
    Bytes cut = wavfile(w);
    cut.resize(cut.size() - 1001);
    dir.put("cut.wav", cut);
    dir.put("in.au",
            ByteBuilder().tag(".snd").be32(32).be32(6).be32(1).be32(8000).be32(1).tag("made").tag("byme").bytes(
                Bytes{1, 2, 3, 4, 5, 6, 7}));
    dir.put("tone.ub", Bytes(11025, 0x80));
    WavSpec f;
    f.format = 3;
    f.bits = 64;
    f.rate = 192000;
    f.data = Bytes(8 * 192, 0);
    dir.put("float.wav", wavfile(f));
    // IMA ADPCM of 2000 frames in four blocks of 505; then with a fact count of 1, which would
    // end the data before its last block and is not believed: the blocks' frames are stated.
    dir.put("in.sw", hostramp16(2000, 9));
    ASSERT_EQ(dir.run({"-r", "8000", "in.sw", "-I", "ima.wav"}).status, 0);
    Bytes badfact = dir.get("ima.wav");
    const std::size_t fact = std::string(badfact.begin(), badfact.end()).find("fact");
    ASSERT_NE(fact, std::string::npos);
    std::copy_n(ByteBuilder().le32(1).get().begin(), 4, badfact.begin() + static_cast<long>(fact) + 8);
    dir.put("badfact.wav", badfact);
    // Cut where its last block would begin: three whole blocks.
    Bytes cutima = dir.get("ima.wav");
    cutima.resize(cutima.size() - 256);
    dir.put("cutima.wav", cutima);
    const std::string imanote = "  header: IMA ADPCM: blocks of 256 bytes, 505 frames each\n"
                                "  not kept by a conversion: the header's texts and notes above\n";
    // The reader's note is of the file's byte order against the host's.
    const std::string magic = littlehost() ? "Found inverted Sun/NeXT magic word" : "Found Sun/NeXT magic word";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"in.wav"},
         "in.wav: RIFF WAVE (wav)\n  encoding: 16-bit signed PCM\n  rate: 22050 Hz\n  channels: 2\n"
         "  frames: 2205, 0.100 s\n  the header states 2205 frames, and the file holds them all\n"},
        {{"cut.wav"},
         "cut.wav: RIFF WAVE (wav)\n  encoding: 16-bit signed PCM\n  rate: 22050 Hz\n  channels: 2\n"
         "  frames: 1954, 0.089 s\n  the last frame is cut short: 1 of its 2 samples\n"
         "  the header states 2205 frames, but the file holds 1954\n"},
        {{"in.au"},
         "in.au: Sun/NeXT audio (au)\n  encoding: 8-bit u-law\n  rate: 8000 Hz\n  channels: 1\n"
         "  frames: 6, 0.001 s\n  the header states 6 frames, and the file holds them all\n"
         "  header: " +
             magic +
             "\n  header: Input file in.au: Sun header info: madebyme\n"
             "  not kept by a conversion: the header's texts and notes above\n"},
        {{"float.wav"},
         "float.wav: RIFF WAVE (wav)\n  encoding: 64-bit IEEE float\n  rate: 192000 Hz\n  channels: 1\n"
         "  frames: 192, 0.001 s\n  the header states 192 frames, and the file holds them all\n"},
        {{"ima.wav"},
         "ima.wav: RIFF WAVE (wav)\n  encoding: IMA ADPCM, decoded to 16 bits\n  rate: 8000 Hz\n  channels: 1\n"
         "  frames: 2000, 0.250 s\n  the header states 2000 frames, and the file holds them all\n" +
             imanote},
        {{"badfact.wav"},
         "badfact.wav: RIFF WAVE (wav)\n  encoding: IMA ADPCM, decoded to 16 bits\n  rate: 8000 Hz\n  channels: 1\n"
         "  frames: 2020, 0.253 s\n  the header states 2020 frames, and the file holds them all\n" +
             imanote},
        {{"cutima.wav"},
         "cutima.wav: RIFF WAVE (wav)\n  encoding: IMA ADPCM, decoded to 16 bits\n  rate: 8000 Hz\n  channels: 1\n"
         "  frames: 1515, 0.189 s\n  the header states 2000 frames, but the file holds 1515\n" +
             imanote},
        {{"-r", "11025", "tone.ub"},
         "tone.ub: headerless (ub)\n  encoding: 8-bit unsigned PCM\n  rate: 11025 Hz\n  channels: 1\n"
         "  frames: 11025, 1.000 s\n"},
    };
    for (const Case& c : cases) {
        RunResult r = dir.run(c.args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, "") << testing::PrintToString(c.args);
    }
    // -V and -e runs keep their output: nothing on the standard output.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-V", "in.wav"}, {"in.wav", "-e"}}) {
        RunResult r = dir.run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // A file that cannot be read as its type fails as a conversion would.
    dir.put("bad.wav", Bytes(100, 'x'));
    RunResult r = dir.run({"bad.wav"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
}

// Rate, channels and frames of one file of each type ffmpeg reads, as ffprobe and ffmpeg see them
// (not HCOM, whose decoder there gives more samples than the file holds).
TEST(Describe, AgreesWithFfprobe)
{
    if (std::system("command -v ffprobe >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffprobe is not installed (Debian package ffmpeg)";
    struct Case {
        std::string type;
        std::string demuxer;
        int rate;
        int channels;
    };
    const Case cases[] = {
        {"wav", "wav", 22050, 2}, {"w64", "w64", 32000, 2}, {"au", "au", 8000, 1},     {"aiff", "aiff", 44100, 2},
        {"voc", "voc", 10000, 1}, {"8svx", "iff", 8000, 2}, {"sf", "ircam", 16000, 1},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        dir.put("in.sw", hostramp16(6000 * c.channels + 2, 7));
        std::string out = "out." + c.type;
        std::string rate = std::to_string(c.rate);
        std::string channels = std::to_string(c.channels);
        ASSERT_EQ(dir.run({"-r", rate, "-c", channels, "in.sw", "-b", out}).status, 0);
        RunResult r = dir.run({out});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string probe = shellout("cd '" + dir.dir() + "' && ffprobe -v error -f " + c.demuxer +
                                     " -show_entries stream=sample_rate,channels -of compact " + out);
        std::string decoded = shellout("cd '" + dir.dir() + "' && ffmpeg -v error -f " + c.demuxer + " -i " + out +
                                       " -f s16le -c:a pcm_s16le - | wc -c");
        long frames = std::atol(decoded.c_str()) / 2 / c.channels;
        EXPECT_NE(r.out.find("  rate: " + field(probe, "sample_rate") + " Hz\n"), std::string::npos) << r.out << probe;
        EXPECT_NE(r.out.find("  channels: " + field(probe, "channels") + "\n"), std::string::npos) << r.out << probe;
        EXPECT_NE(r.out.find("  frames: " + std::to_string(frames) + ", "), std::string::npos) << r.out << decoded;
    }
}
