// The chunk layouts other programs write: each file is read exactly as its writer's own
// decode gives it (ffmpeg's for ffmpeg's files, libsndfile's for sndfile-convert's).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdlib>

#include "peers/peers.h"
#include "support/support.h"

namespace {

// ffmpeg's decode of a file as 16-bit values in host order.
Bytes ffmpegdecode(const ScratchDir& dir, const std::string& name)
{
    std::string format = littlehost() ? "s16le" : "s16be";
    if (shell(dir, "ffmpeg -v error -y -i " + name + " -f " + format + " -c:a pcm_" + format + " ref.raw") != 0)
        return {};
    return dir.get("ref.raw");
}

// libsndfile's decode of the same.
Bytes sndfiledecode(const ScratchDir& dir, const std::string& name)
{
    SF_INFO info{};
    SNDFILE* sf = sf_open(dir.path(name).c_str(), SFM_READ, &info);
    if (!sf)
        return {};
    std::vector<short> v(static_cast<std::size_t>(info.frames * info.channels));
    sf_count_t n = sf_read_short(sf, v.data(), static_cast<sf_count_t>(v.size()));
    sf_close(sf);
    v.resize(static_cast<std::size_t>(n));
    return hostorder16(std::vector<int>(v.begin(), v.end()));
}

struct Made {
    const char* label;
    std::string command;  // writes peer.EXT in the scratch directory
    std::string ext;
    std::string verbose;  // a line -V shows, or ""
    std::string refusal;  // our whole standard error when the file is refused, or ""
};

// Three tenths of a second of a tone that differs from channel to channel.
const std::string SOURCE = "-f lavfi -i \"aevalsrc=0.8*sin(440*2*PI*t*(1+ch)):s=8000:d=0.3\"";

std::string ffmpeg(const std::string& options, const std::string& out)
{
    return "ffmpeg -v error -y " + SOURCE + " " + options + " " + out;
}

void checkmade(const Made& m, Bytes (*decode)(const ScratchDir&, const std::string&))
{
    ScratchDir dir;
    std::string name = "peer." + m.ext;
    ASSERT_EQ(shell(dir, m.command), 0) << m.label << ": " << m.command;
    RunResult r = dir.run({"-V", name, "-t", "sw", "ours.sw"});
    if (!m.refusal.empty()) {
        EXPECT_EQ(r.status, 2) << m.label;
        EXPECT_NE(r.err.find(m.refusal), std::string::npos) << m.label << r.err;
        return;
    }
    ASSERT_EQ(r.status, 0) << m.label << r.err;
    if (!m.verbose.empty()) {
        EXPECT_NE(r.err.find("brindlewhistle: " + m.verbose + "\n"), std::string::npos) << m.label << r.err;
    }
    Bytes want = decode(dir, name);
    ASSERT_FALSE(want.empty()) << m.label;
    EXPECT_EQ(dir.get("ours.sw"), want) << m.label;
}

}  // namespace

TEST(PeerLayouts, FfmpegFiles)
{
    if (!installed("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::string tags = "-metadata title=Tone -metadata author=Someone -metadata comment=odd! "
                             "-metadata copyright=2026";
    const Made cases[] = {
        // WAV: a LIST chunk with the encoder's tag between fmt and data, always
        {"WAV as ffmpeg writes it", ffmpeg("-c:a pcm_s16le", "peer.wav"), "wav", "", ""},
        {"WAV, stereo 8-bit", ffmpeg("-ac 2 -c:a pcm_u8", "peer.wav"), "wav", "", ""},
        {"WAV with text tags", ffmpeg(tags + " -c:a pcm_s16le", "peer.wav"), "wav", "", ""},
        {"WAV with a bext chunk", ffmpeg("-write_bext 1 " + tags + " -c:a pcm_s16le", "peer.wav"), "wav", "", ""},
        {"WAV without tags", ffmpeg("-map_metadata -1 -fflags +bitexact -c:a pcm_s16le", "peer.wav"), "wav", "", ""},
        // WAVE_FORMAT_EXTENSIBLE above two channels
        {"extensible WAV, 3 channels", ffmpeg("-ac 3 -c:a pcm_s16le", "peer.wav"), "wav",
         "WAVE_FORMAT_EXTENSIBLE: format 1, 16 valid bits of 16, channel mask 0xB", ""},
        {"extensible WAV, 6 channels", ffmpeg("-ac 6 -c:a pcm_s16le", "peer.wav"), "wav",
         "WAVE_FORMAT_EXTENSIBLE: format 1, 16 valid bits of 16, channel mask 0x3F", ""},
        {"extensible WAV, 3 channels of u-law", ffmpeg("-ac 3 -c:a pcm_mulaw", "peer.wav"), "wav",
         "WAVE_FORMAT_EXTENSIBLE: format 7, 8 valid bits of 8, channel mask 0xB", ""},
        {"extensible WAV, 3 channels of A-law", ffmpeg("-ac 3 -c:a pcm_alaw", "peer.wav"), "wav",
         "WAVE_FORMAT_EXTENSIBLE: format 6, 8 valid bits of 8, channel mask 0xB", ""},
        {"extensible WAV, 24 bits", ffmpeg("-ac 3 -c:a pcm_s24le", "peer.wav"), "wav",
         "WAVE_FORMAT_EXTENSIBLE: format 1, 24 valid bits of 24, channel mask 0xB", ""},
        {"extensible WAV, 4 channels of 8 bits", ffmpeg("-ac 4 -c:a pcm_u8", "peer.wav"), "wav",
         "WAVE_FORMAT_EXTENSIBLE: format 1, 8 valid bits of 8, channel mask 0x107", ""},
        {"extensible WAV at 96 kHz", ffmpeg("-ar 96000 -ac 2 -c:a pcm_s16le", "peer.wav"), "wav",
         "WAVE_FORMAT_EXTENSIBLE: format 1, 16 valid bits of 16, channel mask 0x3", ""},
        {"WAV at 192 kHz", ffmpeg("-ar 192000 -c:a pcm_s24le", "peer.wav"), "wav", "", ""},

        // AIFF: NAME, (c) and ANNO before COMM; CHAN before COMM above two channels
        {"AIFF with text chunks", ffmpeg(tags + " -c:a pcm_s16be", "peer.aiff"), "aiff", "Name: Tone", ""},
        {"AIFF, 8-bit", ffmpeg(tags + " -c:a pcm_s8", "peer.aiff"), "aiff", "Copyright: 2026", ""},
        {"AIFF, 3 channels", ffmpeg("-ac 3 -c:a pcm_s16be", "peer.aiff"), "aiff", "", ""},
        // AIFF-C with FVER first, as ffmpeg writes for these codecs
        {"AIFF-C sowt", ffmpeg(tags + " -ac 2 -c:a pcm_s16le", "peer.aiff"), "aiff", "AIFF-C compression 'sowt'", ""},
        {"AIFF-C raw", ffmpeg("-c:a pcm_u8", "peer.aiff"), "aiff", "AIFF-C compression 'raw '", ""},
        {"AIFF-C ulaw", ffmpeg("-ac 2 -c:a pcm_mulaw", "peer.aiff"), "aiff", "AIFF-C compression 'ulaw'", ""},
        {"AIFF-C alaw", ffmpeg("-ac 2 -c:a pcm_alaw", "peer.aiff"), "aiff", "AIFF-C compression 'alaw'", ""},
    };
    for (const Made& m : cases)
        checkmade(m, ffmpegdecode);
}

TEST(PeerLayouts, SndfileConvertWithTextStrings)
{
    if (!installed("sndfile-convert") || !installed("sndfile-metadata-set") || !installed("ffmpeg"))
        GTEST_SKIP() << "sndfile-convert, sndfile-metadata-set or ffmpeg is not installed";
    // The strings of the input are copied by sndfile-convert: a LIST chunk in WAV, an APPL
    // chunk and the texts in AIFF.
    const std::string strings = ffmpeg("-ac 2 -map_metadata -1 -fflags +bitexact -c:a pcm_s16le", "plain.wav") +
                                " && sndfile-metadata-set --str-title 'A title' --str-artist Someone "
                                "--str-comment 'an odd comment' --str-copyright 2026 plain.wav strings.wav && ";
    const Made cases[] = {
        {"WAV 16-bit", strings + "sndfile-convert -pcm16 strings.wav peer.wav", "wav", "", ""},
        {"WAV 8-bit", strings + "sndfile-convert -pcmu8 strings.wav peer.wav", "wav", "", ""},
        {"AIFF 16-bit", strings + "sndfile-convert -pcm16 strings.wav peer.aiff", "aiff", "", ""},
        {"AIFF 8-bit", strings + "sndfile-convert -pcms8 strings.wav peer.aiff", "aiff", "", ""},
        {"AIFF-C u-law", strings + "sndfile-convert -ulaw strings.wav peer.aiff", "aiff", "AIFF-C compression 'ulaw'",
         ""},
    };
    for (const Made& m : cases)
        checkmade(m, sndfiledecode);
}
