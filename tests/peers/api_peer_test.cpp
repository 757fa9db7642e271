// The peers' files read through the C interface as their own decodes give them: libsndfile's
// (sf_read_int, sf_read_float), ffmpeg's (its 32-bit decode) and those of Python's wave, aifc
// and sunau (the frames the module was given).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "brindlewhistle.h"
#include "peers/peers.h"
#include "support/support.h"

namespace {

// Interleaved samples, one sine per channel, channel c turning 0.02 + 0.013 × c radians a frame so
// that swapped channels would show. The added term steps through 0, 7, 3, 10 and so on, never past
// 10, so the peak stays at or below 31010 and the cast to short cannot overflow.
std::vector<short> tone(int frames, int channels)
{
    std::vector<short> v;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            v.push_back(static_cast<short>(31000 * std::sin(i * (0.02 + 0.013 * c)) + (i * 29) % 11));
    return v;
}

// A failed open is recorded with EXPECT, which does not stop the test. The handle passes to the
// caller, who closes it, as readall does.
bw_file* openread(const std::string& path)
{
    bw_file* f = nullptr;
    EXPECT_EQ(bw_open_read(&f, path.c_str(), nullptr), BW_OK) << bw_error_message(f);
    return f;
}

// Reads the file to its end through whichever read function is passed, which also fixes the sample
// type T. Counts given to and returned by that function are frames, while the vectors hold
// samples, hence each multiplication by the channel count.
template <class T>
std::vector<T> readall(const std::string& path, bw_status (*read)(bw_file*, T*, size_t, size_t*))
{
    bw_file* f = openread(path);
    bw_info info{};
    // The struct states its own size, so this is set before the call that fills it.
    info.struct_size = sizeof info;
    EXPECT_EQ(bw_get_info(f, &info), BW_OK);
    std::vector<T> all;
    // 999 divides none of the lengths written here: 3000 frames come as three full blocks and one
    // of 3, so a short last block is exercised too.
    std::vector<T> block(999 * static_cast<std::size_t>(info.channels));
    std::size_t got = 0;
    bw_status status;
    // Ends on an error or on a successful read of no frames; the check after the loop tells the
    // two apart.
    while ((status = read(f, block.data(), 999, &got)) == BW_OK && got > 0)
        all.insert(all.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got) * info.channels);
    EXPECT_EQ(status, BW_OK) << bw_error_message(f);
    bw_close(f);
    return all;
}

// Little-endian words whatever the host's order; bytes past the last whole word are dropped. The
// top byte is widened to unsigned before its shift, since 0x80 << 24 does not fit an int: 00 00 00
// 80 gives -2147483648.
std::vector<int> int32sof(const Bytes& b)
{
    std::vector<int> v(b.size() / 4);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<int>(b[4 * i] | b[4 * i + 1] << 8 | b[4 * i + 2] << 16 |
                                static_cast<unsigned>(b[4 * i + 3]) << 24);
    return v;
}

}  // namespace

// The expected values are libsndfile's decode of its own file, not the tone, because µ-law, A-law,
// IMA ADPCM and the 8-bit formats do not keep the input exactly.
TEST(CApiPeers, SndfileFilesReadAsItDecodesThem)
{
    struct Case {
        const char* name;
        int format;
        int channels;
        bool floating;
    } cases[] = {
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, false},
        {"b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, false},
        {"c.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, false},
        {"d.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 1, false},
        {"e.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, true},
        {"f.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, 1, false},
        {"g.wav", SF_FORMAT_WAV | SF_FORMAT_ALAW, 1, false},
        {"h.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 2, false},
        {"i.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, false},
        {"j.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 1, false},
        {"k.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 2, false},
        {"l.au", SF_FORMAT_AU | SF_FORMAT_ULAW, 1, false},
        {"m.au", SF_FORMAT_AU | SF_FORMAT_FLOAT, 1, true},
        {"n.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, 2, false},
        {"o.voc", SF_FORMAT_VOC | SF_FORMAT_PCM_U8, 1, false},
        {"p.8svx", SF_FORMAT_SVX | SF_FORMAT_PCM_S8, 1, false},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<short> in = tone(3000, c.channels);
        SF_INFO info{};
        info.samplerate = 11025;
        info.channels = c.channels;
        info.format = c.format;
        SNDFILE* sf = sf_open(dir.path(c.name).c_str(), SFM_WRITE, &info);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        if (c.floating) {
            std::vector<float> x;
            // Scaled to libsndfile's nominal float range of -1 to 1: 31000 becomes about 0.946.
            for (short s : in)
                x.push_back(static_cast<float>(s) / 32768.0f);
            sf_write_float(sf, x.data(), static_cast<sf_count_t>(x.size()));
        } else {
            sf_write_short(sf, in.data(), static_cast<sf_count_t>(in.size()));
        }
        // Closing completes the header and flushes the data, so it must come before either reader
        // opens the file.
        sf_close(sf);
        sf = sf_open(dir.path(c.name).c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr);
        // Sized from the reopened file rather than from the 3000 frames written, so a codec that
        // pads its last block is still compared whole.
        std::size_t samples = static_cast<std::size_t>(info.frames * info.channels);
        if (c.floating) {
            std::vector<float> theirs(samples);
            sf_read_float(sf, theirs.data(), static_cast<sf_count_t>(samples));
            EXPECT_EQ(readall<float>(dir.path(c.name), bw_read_float), theirs);
        } else {
            std::vector<int> theirs(samples);
            sf_read_int(sf, theirs.data(), static_cast<sf_count_t>(samples));
            std::vector<std::int32_t> ours = readall<std::int32_t>(dir.path(c.name), bw_read);
            EXPECT_EQ(std::vector<int>(ours.begin(), ours.end()), theirs);
        }
        sf_close(sf);
    }
}

// Each file is made by one ffmpeg run and decoded by a second to 32-bit samples, the scale bw_read
// is compared at, so lossy codecs are judged against ffmpeg's decode and not the source.
TEST(CApiPeers, FfmpegFilesReadAsItDecodesThem)
{
    if (!haveffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    ScratchDir dir;
    std::vector<short> in = tone(4000, 2);
    std::vector<int> values(in.begin(), in.end());
    dir.put("src.wav", wavheader(2, 22050, 16, static_cast<std::uint32_t>(in.size() * 2)).bytes(le16s(values)));
    // Output file, then the options placed before its name. The VOC case mixes down to mono, which
    // readall follows by asking the file for its channels.
    const char* made[][2] = {
        {"a.au", "-f au"},
        {"b.au", "-c:a pcm_mulaw -f au"},
        {"c.aiff", "-f aiff"},
        {"d.wav", "-c:a pcm_s24le"},
        {"e.wav", "-c:a pcm_f32le"},
        {"f.w64", "-f w64"},
        {"g.voc", "-c:a pcm_u8 -ac 1 -f voc"},
        {"h.wav", "-c:a adpcm_ms"},
    };
    for (const auto& m : made) {
        SCOPED_TRACE(m[0]);
        ASSERT_EQ(shell(dir, std::string("ffmpeg -nostdin -y -i src.wav ") + m[1] + " " + m[0]), 0);
        ASSERT_EQ(shell(dir, std::string("ffmpeg -nostdin -y -i ") + m[0] + " -f s32le -c:a pcm_s32le ff.raw"), 0);
        std::vector<std::int32_t> ours = readall<std::int32_t>(dir.path(m[0]), bw_read);
        EXPECT_EQ(std::vector<int>(ours.begin(), ours.end()), int32sof(dir.get("ff.raw")));
    }
}

// These formats hold 16-bit linear samples, so nothing is lost and the result is compared with the
// tone itself.
TEST(CApiPeers, PythonModulesFilesReadAsTheyWereGiven)
{
    const std::string python = "/usr/bin/python3";
    // One run imports all three modules, so the lack of any one skips the whole test.
    if (shell(ScratchDir(), python + " -W ignore -c 'import aifc, sunau, wave'") != 0)
        GTEST_SKIP() << "no Python with wave, aifc and sunau (they left the standard library in 3.13)";
    ScratchDir dir;
    std::vector<short> in = tone(2500, 2);
    std::vector<int> values(in.begin(), in.end());
    // The same samples in both byte orders; each case picks the copy its module expects.
    dir.put("le.raw", le16s(values));
    dir.put("be.raw", be16s(values));
    // module, file, the frames' byte order as the module takes them, what sets linear samples
    const char* cases[][4] = {{"wave", "a.wav", "le", ""},
                              {"aifc", "b.aiff", "be", ""},
                              {"sunau", "c.au", "be", "f.setcomptype('NONE', 'not compressed'); "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        // Python strings use single quotes because the shell command wraps the script in double
        // ones. The closing call lets the module finish its header before the file is read.
        std::string script = std::string("import ") + c[0] + "; f = " + c[0] + ".open('" + c[1] +
                             "', 'wb'); f.setnchannels(2); f.setsampwidth(2); f.setframerate(16000); " + c[3] +
                             "f.writeframes(open('" +

                             c[2] + ".raw', 'rb').read()); f.close()";
        ASSERT_EQ(shell(dir, python + " -W ignore -c \"" + script + "\""), 0);
        std::vector<std::int16_t> ours = readall<std::int16_t>(dir.path(c[1]), bw_read_int16);
        EXPECT_EQ(std::vector<short>(ours.begin(), ours.end()), in);
    }
}
