// ADPCM WAV against ffmpeg and libsndfile: their files read as the codec defines them, and
// each decodes what we write to our own samples.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "peers/peers.h"
#include "support/support.h"

namespace {

std::vector<int> le16values(const Bytes& b, std::size_t from = 0)
{
    std::vector<int> v;
    for (std::size_t i = from; i + 1 < b.size(); i += 2)
        v.push_back(static_cast<std::int16_t>(b[i] | (b[i + 1] << 8)));
    return v;
}

// A tone in each channel and a little noise, 16-bit little-endian PCM WAV.
void writesource(const ScratchDir& dir, int channels, std::uint32_t rate, int frames)
{
    std::vector<int> v;
    std::uint32_t seed = 3;
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            seed = seed * 1664525u + 1013904223u;
            v.push_back(static_cast<int>(15000 * std::sin(0.03 * f * (c + 1)) + static_cast<int>(seed >> 24) - 128));
        }
    }
    dir.put(
        "src.wav",
        ByteBuilder().bytes(wavheader(channels, rate, 16, static_cast<std::uint32_t>(v.size() * 2))).bytes(le16s(v)));
}

std::vector<int> ours(const ScratchDir& dir, const std::string& name)
{
    RunResult r = dir.run({name, "-t", "raw", "-w", "-s", "ours.raw"});
    EXPECT_EQ(r.status, 0) << r.err;
    return le16values(dir.get("ours.raw"));
}

std::vector<int> ffmpegdecode(const ScratchDir& dir, const std::string& name)
{
    EXPECT_EQ(shell(dir, "ffmpeg -nostdin -y -i " + name + " -f s16le -c:a pcm_s16le ff.raw"), 0);
    return le16values(dir.get("ff.raw"));
}

std::vector<int> sndfiledecode(const ScratchDir& dir, const std::string& name)
{
    SF_INFO info{};
    SNDFILE* sf = sf_open(dir.path(name).c_str(), SFM_READ, &info);
    if (!sf)
        return {};
    std::vector<short> v(static_cast<std::size_t>(info.frames * info.channels));
    sf_read_short(sf, v.data(), static_cast<sf_count_t>(v.size()));
    sf_close(sf);
    return std::vector<int>(v.begin(), v.end());
}

// IMA ADPCM in WAV blocks as ffmpeg's adpcm_ima_wav decodes it: the difference as
// ((2 × magnitude + 1) × step) >> 3, a product in place of the recommended practice's sum of
// shifts, which rounds otherwise in the low bits.
std::vector<int> imaproduct(const Bytes& file, int channels, std::uint32_t align)
{
    static const int steps[89] = {
        7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
        31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
        130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
        544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
        2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
        9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
    static const int change[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
    std::size_t at = 12;
    std::uint32_t size = 0;
    while (at + 8 <= file.size()) {
        size = file[at + 4] | (file[at + 5] << 8) | (file[at + 6] << 16) | (std::uint32_t{file[at + 7]} << 24);
        if (std::memcmp(&file[at], "data", 4) == 0)
            break;
        at += 8 + size + (size & 1);
    }
    at += 8;
    std::vector<int> out;
    const auto ch = static_cast<std::uint32_t>(channels);
    for (std::size_t b = at; b + align <= at + size && b + align <= file.size(); b += align) {
        std::uint32_t frames = 1 + (align - 4 * ch) / (4 * ch) * 8;
        std::vector<int> block(frames * ch);
        for (std::uint32_t c = 0; c < ch; ++c) {
            int p = static_cast<std::int16_t>(file[b + 4 * c] | (file[b + 4 * c + 1] << 8));
            int index = file[b + 4 * c + 2];
            block[c] = p;
            for (std::uint32_t f = 1; f < frames; ++f) {
                std::uint32_t g = (f - 1) / 8, k = (f - 1) % 8;
                unsigned byte = file[b + 4 * ch + g * 4 * ch + 4 * c + k / 2];
                unsigned nibble = (k & 1) ? byte >> 4 : byte & 15;
                int diff = ((2 * static_cast<int>(nibble & 7) + 1) * steps[index]) >> 3;
                p = std::max(-32768, std::min(32767, (nibble & 8) ? p - diff : p + diff));
                index = std::max(0, std::min(88, index + change[nibble & 7]));
                block[f * ch + c] = p;
            }
        }
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

struct Peer {
    std::string codec;  // ffmpeg's, or sndfile-convert's option
    bool ffmpeg;
    bool ima;
};

const Peer PEERS[] = {
    {"adpcm_ms", true, false},
    {"adpcm_ima_wav", true, true},
    {"-ms-adpcm", false, false},
    {"-ima-adpcm", false, true},
};

}  // namespace

// MS ADPCM reads exactly as ffmpeg decodes it; IMA ADPCM exactly as libsndfile does, and
// ffmpeg's IMA decoding is the product form of the difference, not the recommended practice.
TEST(AdpcmPeers, TheirFilesReadAsTheCodecDefines)
{
    bool ff = haveffmpeg();
    for (const Peer& p : PEERS) {
        if (p.ffmpeg && !ff)
            continue;
        for (int channels : {1, 2}) {
            for (std::uint32_t rate : {8000u, 22050u, 44100u}) {
                SCOPED_TRACE(p.codec + " " + std::to_string(channels) + " " + std::to_string(rate));
                ScratchDir dir;
                writesource(dir, channels, rate, 5000);
                std::string make = p.ffmpeg ? "ffmpeg -nostdin -y -i src.wav -c:a " + p.codec + " in.wav"
                                            : "sndfile-convert " + p.codec + " src.wav in.wav";
                ASSERT_EQ(shell(dir, make), 0);
                std::vector<int> got = ours(dir, "in.wav");
                ASSERT_GE(got.size(), 5000u * channels);
                if (p.ima) {
                    EXPECT_EQ(got, sndfiledecode(dir, "in.wav"));
                    if (ff) {
                        Bytes file = dir.get("in.wav");
                        std::uint32_t align = file[32] | (file[33] << 8);
                        std::vector<int> theirs = ffmpegdecode(dir, "in.wav");
                        EXPECT_EQ(theirs, imaproduct(file, channels, align));
                        EXPECT_NE(theirs, got);
                    }
                } else if (ff) {
                    // libsndfile's fact count ends the data inside its last block; ffmpeg
                    // decodes the whole block.
                    std::vector<int> theirs = ffmpegdecode(dir, "in.wav");
                    ASSERT_GE(theirs.size(), got.size());
                    theirs.resize(got.size());
                    EXPECT_EQ(got, theirs);
                }
            }
        }
    }
}

// Ours with -I and -M: each peer decodes our samples, then the rest of the last block, which
// our reader leaves out by the fact count.
TEST(AdpcmPeers, TheyDecodeWhatWeWrite)
{
    bool ff = haveffmpeg();
    for (const char* style : {"-I", "-M"}) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(std::string(style) + " " + std::to_string(channels));
            ScratchDir dir;
            writesource(dir, channels, 22050, 3001);
            ASSERT_EQ(dir.run({"src.wav", style, "out.wav"}).status, 0);
            std::vector<int> got = ours(dir, "out.wav");
            ASSERT_EQ(got.size(), 3001u * channels);
            std::vector<int> theirs = sndfiledecode(dir, "out.wav");
            ASSERT_GE(theirs.size(), got.size());
            EXPECT_EQ(std::vector<int>(theirs.begin(), theirs.begin() + static_cast<long>(got.size())), got);
            if (ff && std::string(style) == "-M") {
                theirs = ffmpegdecode(dir, "out.wav");
                ASSERT_GE(theirs.size(), got.size());
                EXPECT_EQ(std::vector<int>(theirs.begin(), theirs.begin() + static_cast<long>(got.size())), got);
            }
        }
    }
}

// ima4 in AIFF-C reads exactly as libsndfile decodes it, each packet from its own header.
// ffmpeg's adpcm_ima_qt carries its predictor and step on into a packet whose header is
// near them, so only the first packet of each channel agrees.
TEST(AdpcmPeers, Ima4ReadsFromEachPacketsHeader)
{
    bool ff = haveffmpeg();
    for (int channels : {1, 2}) {
        for (bool fromffmpeg : {false, true}) {
            if (fromffmpeg && !ff)
                continue;
            SCOPED_TRACE(std::to_string(channels) + (fromffmpeg ? " ffmpeg" : " libsndfile"));
            ScratchDir dir;
            writesource(dir, channels, 22050, 3000);
            ASSERT_EQ(shell(dir, fromffmpeg ? "ffmpeg -nostdin -y -i src.wav -c:a adpcm_ima_qt -f aiff in.aif"
                                            : "sndfile-convert -ima-adpcm src.wav in.aif"),
                      0);
            std::vector<int> got = ours(dir, "in.aif");
            ASSERT_EQ(got.size(), 3008u * channels);  // 47 packets a channel
            EXPECT_EQ(got, sndfiledecode(dir, "in.aif"));
            if (ff) {
                std::vector<int> theirs = ffmpegdecode(dir, "in.aif");
                ASSERT_EQ(theirs.size(), got.size());
                auto packet = static_cast<long>(64 * channels);
                EXPECT_TRUE(std::equal(got.begin(), got.begin() + packet, theirs.begin()));
                EXPECT_NE(got, theirs);
            }
        }
    }
}

// Codecs still refused name themselves and a command that decodes them, and that command
// writes a copy we read.
TEST(AdpcmPeers, RefusedCodecsNameACommandThatWorks)
{
    if (!haveffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        std::string make;  // from src.wav
        std::string name;
        std::string message;
    };
    const Case cases[] = {
        {"ffmpeg -nostdin -y -i src.wav -c:a libgsm_ms -ar 8000 in.wav", "in.wav",
         "WAV format 0x31 (GSM 6.10) is not supported; 'ffmpeg -i in.wav -c:a pcm_s16le out.wav' decodes it"},
        {"ffmpeg -nostdin -y -i src.wav -c:a libmp3lame in.wav", "in.wav",
         "WAV format 0x55 (MP3) is not supported; 'ffmpeg -i in.wav -c:a pcm_s16le out.wav' decodes it"},
        {"ffmpeg -nostdin -y -i src.wav -c:a adpcm_g726le -ar 8000 in.au", "in.au",
         "Sun audio encoding 23 (G.721 4-bit ADPCM) is not supported; 'ffmpeg -i in.au -c:a pcm_s16be out.au' "
         "decodes it"},
        {"ffmpeg -nostdin -y -i src.wav -c:a adpcm_g722 in.au", "in.au",
         "Sun audio encoding 24 (G.722 ADPCM) is not supported; 'ffmpeg -i in.au -c:a pcm_s16be out.au' decodes it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.make);
        ScratchDir dir;
        writesource(dir, 1, 8000, 4000);
        if (shell(dir, c.make) != 0)
            continue;  // an encoder this ffmpeg lacks
        RunResult r = dir.run({c.name, "-e"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "brindlewhistle: " + c.message + "\n");
        std::size_t from = c.message.find('\'') + 1;
        std::string command = c.message.substr(from, c.message.rfind('\'') - from);
        ASSERT_EQ(shell(dir, command + " -nostdin -y"), 0) << command;
        std::string out = command.substr(command.rfind(' ') + 1);
        RunResult back = dir.run({out, "-e"});
        EXPECT_EQ(back.status, 0) << back.err;
    }
}

namespace {

Bytes vocfile(unsigned type, const Bytes& head, const Bytes& data)
{
    ByteBuilder b;
    b.tag("Creative Voice File").u8(0x1A).le16(26).le16(0x010A).le16(0x1129);
    auto len = static_cast<std::uint32_t>(head.size() + data.size());
    b.u8(type).u8(len & 0xFF).u8((len >> 8) & 0xFF).u8(len >> 16).bytes(head).bytes(data).u8(0);
    return b;
}

}  // namespace

// Creative ADPCM in Creative Voice files of any bytes. Codec 0x0200 reads as ffmpeg decodes
// it. Sound Blaster ADPCM reads at twice ffmpeg's values, which put 8-bit samples in the top
// 15 bits of 16 (ours are where 8-bit PCM is, the top 8 bits), and ffmpeg starts its steps
// from the middle, not from the reference byte: with a reference of 128 the two agree.
TEST(AdpcmPeers, CreativeAdpcmAgainstFfmpeg)
{
    if (!haveffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    Bytes data;
    std::uint32_t seed = 5;
    for (int i = 0; i < 3000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        data.push_back(static_cast<std::uint8_t>(seed >> 24));
    }
    for (unsigned pack : {1u, 2u, 3u}) {
        for (unsigned reference : {128u, 200u}) {
            SCOPED_TRACE(std::to_string(pack) + " " + std::to_string(reference));
            ScratchDir dir;
            dir.put("in.voc",
                    vocfile(1, {131, static_cast<std::uint8_t>(pack), static_cast<std::uint8_t>(reference)}, data));
            std::vector<int> got = ours(dir, "in.voc");
            std::vector<int> theirs = ffmpegdecode(dir, "in.voc");
            ASSERT_EQ(got.size(), theirs.size());
            for (int& v : theirs)
                v *= 2;
            if (reference == 128)
                EXPECT_EQ(got, theirs);
            else
                EXPECT_NE(std::vector<int>(got.begin(), got.begin() + 8),
                          std::vector<int>(theirs.begin(), theirs.begin() + 8));
        }
    }
    ScratchDir dir;
    dir.put("in.voc", vocfile(9, ByteBuilder().le32(8000).u8(4).u8(1).le16(0x200).zeros(4), data));
    EXPECT_EQ(ours(dir, "in.voc"), ffmpegdecode(dir, "in.voc"));
}

namespace {

double snr(const std::vector<int>& ref, const std::vector<int>& got)
{
    double signal = 0, noise = 0;
    for (std::size_t i = 0; i < ref.size() && i < got.size(); ++i) {
        signal += double(ref[i]) * ref[i];
        noise += (double(ref[i]) - got[i]) * (double(ref[i]) - got[i]);
    }
    return 10 * std::log10(signal / noise);
}

// Voiced syllables, like speech: a gliding pitch of glottal pulses (a rising and a quicker
// falling half cosine, the fold closed for the rest of each period) through three resonators
// whose centres move from syllable to syllable, a little breath noise, and an envelope that
// opens and closes each syllable.
std::vector<int> speechlike(int rate, int frames)
{
    const double targets[5][3] = {
        {700, 1200, 2600}, {300, 2300, 3000}, {500, 900, 2500}, {400, 1900, 2700}, {600, 1500, 2900}};
    double state[3][2] = {};
    double phase = 0;
    std::uint32_t seed = 5;
    const int syllable = rate / 4;
    std::vector<double> y(static_cast<std::size_t>(frames));
    double peak = 0;
    for (int i = 0; i < frames; ++i) {
        const int s = i / syllable;
        const double t = double(i % syllable) / syllable;
        const double* a = targets[s % 5];
        const double* b = targets[(s + 1) % 5];
        phase = std::fmod(phase + (110 + 40 * std::sin(2 * M_PI * i / (rate * 1.7))) / rate, 1.0);
        double source = phase < 0.4    ? std::sin(M_PI * phase / 0.4) * M_PI / 0.8
                        : phase < 0.56 ? -std::sin(M_PI * (phase - 0.4) / 0.32) * M_PI / 0.32
                                       : 0.0;
        seed = seed * 1664525u + 1013904223u;
        double excitation = 0.05 * source + 0.02 * (double(seed >> 8) / double(1 << 24) - 0.5);
        double v = 0;
        for (int k = 0; k < 3; ++k) {
            const double r = std::exp(-M_PI * (80 + 40 * k) / rate);
            const double c1 = 2 * r * std::cos(2 * M_PI * (a[k] + (b[k] - a[k]) * t) / rate);
            const double out = excitation * (1 - r) + c1 * state[k][0] - r * r * state[k][1];
            state[k][1] = state[k][0];
            state[k][0] = out;
            v += out / (k + 1);
        }
        y[static_cast<std::size_t>(i)] = v * std::pow(std::sin(M_PI * t), 2);
        peak = std::max(peak, std::abs(y[static_cast<std::size_t>(i)]));
    }
    std::vector<int> out;
    for (double v : y)
        out.push_back(static_cast<int>(std::lround(v * 24000 / peak)));
    return out;
}

}  // namespace

// Our coding of speech-like syllables, a tone sweep and white noise, decoded by our reader,
// is nearer the input than ffmpeg's encoder's, decoded by ffmpeg.
TEST(AdpcmPeers, OurCodingBeatsFfmpegsOnSignalToNoise)
{
    if (!haveffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int RATE = 22050, FRAMES = 2 * RATE;
    std::vector<int> sweep, noise;
    double phase = 0;
    std::uint32_t seed = 9;
    for (int i = 0; i < FRAMES; ++i) {
        phase += 2 * M_PI * 50 * std::pow(200.0, double(i) / FRAMES) / RATE;
        sweep.push_back(static_cast<int>(20000 * std::sin(phase)));
        seed = seed * 1664525u + 1013904223u;
        noise.push_back(static_cast<int>((seed >> 16) % 24001) - 12000);
    }
    const std::vector<int> speech = speechlike(RATE, FRAMES);
    const std::pair<const char*, const std::vector<int>*> signals[] = {
        {"speech", &speech}, {"sweep", &sweep}, {"noise", &noise}};
    for (const auto& [style, codec] : {std::pair{"-I", "adpcm_ima_wav"}, std::pair{"-M", "adpcm_ms"}}) {
        for (const auto& [name, signal] : signals) {
            SCOPED_TRACE(std::string(style) + " " + name);
            ScratchDir dir;
            dir.put("src.wav", ByteBuilder()
                                   .bytes(wavheader(1, RATE, 16, static_cast<std::uint32_t>(signal->size() * 2)))
                                   .bytes(le16s(*signal)));
            ASSERT_EQ(dir.run({"src.wav", style, "ours.wav"}).status, 0);
            ASSERT_EQ(shell(dir, std::string("ffmpeg -nostdin -y -i src.wav -c:a ") + codec + " theirs.wav"), 0);
            double oursnr = snr(*signal, ours(dir, "ours.wav"));
            double theirsnr = snr(*signal, ffmpegdecode(dir, "theirs.wav"));
            EXPECT_GT(oursnr, theirsnr);
        }
    }
}
