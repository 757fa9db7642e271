#include <gtest/gtest.h>

#include "core/diagnostics.h"
#include "formats/formats.h"
#include "support/support.h"

namespace {

ByteBuilder vochead(std::uint32_t first = 26, unsigned eof = 0x1A)
{
    ByteBuilder b;
    b.tag("Creative Voice File").u8(eof).le16(first).le16(0x010A).le16(0x1129);
    return b;
}

// A block head: type and 24-bit length.
ByteBuilder& block(ByteBuilder& b, unsigned type, std::uint32_t len)
{
    return b.u8(type).u8(len & 0xFF).u8((len >> 8) & 0xFF).u8((len >> 16) & 0xFF);
}

ByteBuilder& sound(ByteBuilder& b, unsigned code, const Bytes& samples)
{
    return block(b, 1, static_cast<std::uint32_t>(samples.size()) + 2).u8(code).u8(0).bytes(samples);
}

// An extended block: time constant, pack code, mode (0 mono, 1 stereo).
ByteBuilder& extended(ByteBuilder& b, std::uint32_t timeconstant, unsigned mode, unsigned pack = 0)
{
    return block(b, 8, 4).le16(timeconstant).u8(pack).u8(mode);
}

std::vector<Sample> bytesamples(const Bytes& b)
{
    std::vector<Sample> s;
    for (auto v : b)
        s.push_back(static_cast<Sample>(static_cast<std::uint32_t>(v ^ 0x80) << 24));
    return s;
}

Bytes writevoc(int rate, const std::vector<Sample>& samples)
{
    MemSoundFile f;
    f->params = AudioParams{rate, SIZE_BYTES, STYLE_UNSIGNED, 1};
    vocformat.beginwrite(f.get());
    if (!samples.empty())
        vocformat.write(f.get(), samples.data(), static_cast<int>(samples.size()));
    vocformat.endwrite(f.get());
    return f.contents();
}

}  // namespace

TEST(VocRead, RateCodes)
{
    const std::pair<unsigned, int> cases[] = {{131, 8000},  {156, 10000}, {165, 10989},
                                              {166, 11111}, {210, 21739}, {255, 1000000}};
    for (auto [code, rate] : cases) {
        ByteBuilder b = vochead();
        sound(b, code, {0x80}).u8(0);
        MemSoundFile f(b);
        vocformat.beginread(f.get());
        EXPECT_EQ(f->params.rate, rate) << code;
        EXPECT_EQ(f->params.channels, 1);
        EXPECT_EQ(f->params.style, STYLE_UNSIGNED);
    }
}

TEST(VocWrite, RateCodes)
{
    const std::pair<int, unsigned> cases[] = {{8000, 131}, {11025, 165}, {22050, 210}, {44100, 233}, {3922, 1}};
    for (auto [rate, code] : cases)
        EXPECT_EQ(writevoc(rate, {0})[30], code) << rate;
}

// Below 3922 Hz the code would be 0, which the reader refuses, or negative, which wraps to
// another rate.
TEST(VocWrite, RatesNoCodeCanStoreAreRefusedBeforeAnythingIsWritten)
{
    for (int rate : {3921, 3907, 3906, 3800, 100}) {
        MemSoundFile f;
        f->params = AudioParams{rate, SIZE_BYTES, STYLE_UNSIGNED, 1};
        EXPECT_EQ(fatalof([&] { vocformat.beginwrite(f.get()); }),
                  "VOC output rate must be at least 3922 Hz, not " + std::to_string(rate));
        EXPECT_TRUE(f.contents().empty()) << rate;
    }
    MemSoundFile f(writevoc(3922, {0x10000000}));
    vocformat.beginread(f.get());
    EXPECT_EQ(f->params.rate, 3921);
    EXPECT_EQ(readsamples(vocformat, f.get()), (std::vector<Sample>{0x10000000}));
}

TEST(VocWrite, Layout)
{
    std::vector<Sample> s = {0x7FFFFFFF, INT32_MIN, 0x00FFFFFF, 0};
    ByteBuilder expected = vochead();
    expected.u8(1).u8(6).u8(0).u8(0).u8(131).u8(0).u8(0xFF).u8(0x00).u8(0x80).u8(0x80).u8(0);
    EXPECT_EQ(writevoc(8000, s), expected.get());
    EXPECT_EQ(writevoc(8000, {}), Bytes(vochead().u8(0)));
}

TEST(VocRead, Blocks)
{
    struct Case {
        const char* name;
        Bytes file;
        std::vector<Sample> samples;
    };
    std::vector<Sample> thousand(1000, 0);
    std::vector<Sample> twohundred(200, 0);
    ByteBuilder b1 = vochead(26, 0x00);
    sound(b1, 131, {0x80, 0xFF, 0x00}).u8(0);
    ByteBuilder b2 = vochead(32);
    b2.zeros(6);
    sound(b2, 131, {0x81}).u8(0);
    ByteBuilder b3 = vochead();
    block(b3, 3, 3).le16(1000).u8(131).u8(0);
    ByteBuilder b4 = vochead();
    sound(b4, 206, {0x80});
    block(b4, 3, 3).le16(100).u8(156);
    sound(b4, 206, {0x90}).u8(0);
    ByteBuilder b5 = vochead();
    sound(b5, 131, {0x81});
    block(b5, 4, 2).le16(7);
    block(b5, 5, 3).tag("abc");
    block(b5, 6, 2).le16(0);
    block(b5, 7, 0);
    block(b5, 9, 1).u8(0);
    block(b5, 2, 2).u8(0x82).u8(0x83);
    sound(b5, 131, {0x84}).u8(0);
    ByteBuilder b6 = vochead();
    sound(b6, 131, {});
    sound(b6, 131, {0x85});
    sound(b6, 131, {});
    block(b6, 3, 3).le16(0).u8(131);
    sound(b6, 131, {0x86}).u8(0);
    ByteBuilder b7 = vochead();
    sound(b7, 131, {0x87});
    std::vector<Sample> withsilence = {0};
    withsilence.insert(withsilence.end(), twohundred.begin(), twohundred.end() - 1);
    const Case cases[] = {
        {"values, 20th byte not checked", b1, {0, 0x7F000000, INT32_MIN}},
        {"first-block offset", b2, bytesamples({0x81})},
        {"silence first sets the code", b3, thousand},
        {"silence rescaled", b4,
         [] {
             std::vector<Sample> v = {0};
             v.insert(v.end(), 200, 0);
             v.push_back(0x10 << 24);
             return v;
         }()},
        {"skipped blocks", b5, bytesamples({0x81, 0x82, 0x83, 0x84})},
        {"empty blocks do not end the data", b6, bytesamples({0x85, 0x86})},
        {"end of file without terminator", b7, bytesamples({0x87})},
    };
    for (const Case& c : cases) {
        MemSoundFile f(c.file);
        vocformat.beginread(f.get());
        EXPECT_EQ(readsamples(vocformat, f.get()), c.samples) << c.name;
    }
}

TEST(VocRead, ACallNeverCrossesABlock)
{
    ByteBuilder b = vochead();
    sound(b, 131, Bytes(5000, 0x80));
    sound(b, 131, Bytes(10, 0x80)).u8(0);
    MemSoundFile f(b);
    vocformat.beginread(f.get());
    std::vector<Sample> buf(4096);
    EXPECT_EQ(vocformat.read(f.get(), buf.data(), 4096), 4096);
    EXPECT_EQ(vocformat.read(f.get(), buf.data(), 4096), 904);
    EXPECT_EQ(vocformat.read(f.get(), buf.data(), 4096), 10);
    EXPECT_EQ(vocformat.read(f.get(), buf.data(), 4096), 0);
}

TEST(VocRead, Refusals)
{
    struct Case {
        Bytes file;
        std::string message;
    };
    ByteBuilder differ = vochead();
    sound(differ, 165, {1});
    sound(differ, 166, {1});
    ByteBuilder zero = vochead();
    sound(zero, 0, {1});
    ByteBuilder packed = vochead();
    block(packed, 1, 3).u8(131).u8(1).u8(0);
    ByteBuilder silencezero = vochead();
    block(silencezero, 3, 3).le16(10).u8(0);
    ByteBuilder contfirst = vochead();
    block(contfirst, 2, 1).u8(0x80).u8(0);
    ByteBuilder short1 = vochead();
    block(short1, 1, 12).u8(131).u8(0).u8(0x80);
    ByteBuilder wrapped = vochead();
    block(wrapped, 1, 0).u8(131).u8(0).fill(100, 0x80);
    ByteBuilder extpacked = vochead();
    extended(extpacked, 53927, 1, 1);
    sound(extpacked, 166, {0x80, 0x80});
    ByteBuilder shortext = vochead();
    block(shortext, 8, 2).le16(53927);
    sound(shortext, 166, {0x80}).u8(0);
    ByteBuilder mode = vochead();
    extended(mode, 53927, 2);
    sound(mode, 166, {0x80, 0x80});
    ByteBuilder channels = vochead();
    extended(channels, 53927, 1);
    sound(channels, 166, {0x80, 0x80});
    extended(channels, 53927, 0);
    sound(channels, 166, {0x80}).u8(0);
    ByteBuilder plainfirst = vochead();
    sound(plainfirst, 166, {0x80});
    extended(plainfirst, 53927, 1);
    sound(plainfirst, 166, {0x80, 0x80}).u8(0);
    const Case cases[] = {
        {ByteBuilder().tag("Creative Voice"), "unexpected EOF in VOC header"},
        {ByteBuilder().tag("Creative Voice Fil!").u8(0x1A).zeros(6), "VOC file header incorrect"},
        {Bytes(vochead().u8(0)), "Input .voc file had no sound!"},
        {Bytes(vochead()), "Input .voc file had no sound!"},
        {contfirst, "Input .voc file had no sound!"},
        {differ, "File mem: sample rate codes differ: 165 != 166"},
        {zero, "File mem: Sample rate is zero?"},
        {packed, "File mem: only interpret 8-bit data!"},
        {silencezero, "File mem: Silence sample rate is zero"},
        {short1, "VOC input: short file"},
        {wrapped, "VOC input: short file"},
        {extpacked, "File mem: only interpret 8-bit data!"},
        {shortext, "File mem: extended block too short"},
        {mode, "File mem: extended block mode 2 is neither mono (0) nor stereo (1)"},
        {channels, "File mem: sound blocks differ in rate or channels: 11025 Hz x 2 != 22051 Hz x 1"},
        {plainfirst, "File mem: sound blocks differ in rate or channels: 11111 Hz x 1 != 11025 Hz x 2"},
    };
    for (const Case& c : cases) {
        MemSoundFile f(c.file);
        EXPECT_EQ(fatalof([&] {
                      vocformat.beginread(f.get());
                      readsamples(vocformat, f.get());
                  }),
                  c.message);
    }
    MemSoundFile unseekable(vochead().u8(0));
    unseekable->seekable = 0;
    EXPECT_EQ(fatalof([&] { vocformat.beginread(unseekable.get()); }), "VOC input file must be a file, not a pipe");
    MemSoundFile out;
    out->seekable = 0;
    out->params = AudioParams{8000, SIZE_BYTES, STYLE_UNSIGNED, 1};
    EXPECT_EQ(fatalof([&] { vocformat.beginwrite(out.get()); }), "Output .voc file must be a file, not a pipe");
    EXPECT_TRUE(out.contents().empty());
}

TEST(VocWrite, LongOutputContinuesInFurtherBlocks)
{
    const std::uint32_t first = 16777213;
    const std::uint32_t total = first + 5000;
    MemSoundFile f;
    f->params = AudioParams{8000, SIZE_BYTES, STYLE_UNSIGNED, 1};
    vocformat.beginwrite(f.get());
    std::vector<Sample> buf(4096);
    for (std::uint32_t done = 0; done < total;) {
        int n = static_cast<int>(std::min<std::uint32_t>(4096, total - done));
        for (int i = 0; i < n; ++i)
            buf[static_cast<std::size_t>(i)] =
                static_cast<Sample>(((done + static_cast<std::uint32_t>(i)) % 251) << 24);
        vocformat.write(f.get(), buf.data(), n);
        done += static_cast<std::uint32_t>(n);
    }
    vocformat.endwrite(f.get());
    Bytes all = f.contents();
    ASSERT_EQ(all.size(), 26u + 6 + first + 4 + 5000 + 1);
    EXPECT_EQ(Bytes(all.begin() + 26, all.begin() + 32), (Bytes{1, 0xFF, 0xFF, 0xFF, 131, 0}));
    std::size_t cont = 32 + first;
    EXPECT_EQ(Bytes(all.begin() + static_cast<long>(cont), all.begin() + static_cast<long>(cont) + 4),
              (Bytes{2, 0x88, 0x13, 0}));
    EXPECT_EQ(all.back(), 0);
    std::rewind(f->fp);
    vocformat.beginread(f.get());
    std::vector<Sample> back = readsamples(vocformat, f.get());
    ASSERT_EQ(back.size(), total);
    for (std::uint32_t i = 0; i < total; i += 997)
        ASSERT_EQ(back[i], static_cast<Sample>((i % 251) << 24)) << i;
}

TEST(VocRead, ExtendedBlocksGiveChannelsAndRate)
{
    struct Case {
        const char* name;
        Bytes file;
        int rate;
        int channels;
        std::vector<Sample> samples;
    };
    // Stereo 11025 Hz as libsndfile writes it: 65536 - 256000000 / (2 * 11025), truncated.
    ByteBuilder stereo = vochead();
    extended(stereo, 53927, 1);
    sound(stereo, 166, {0x81, 0x82, 0x83, 0x84}).u8(0);
    // The sound block's own rate and pack codes do not count after an extended block.
    ByteBuilder ignored = vochead();
    extended(ignored, 59732, 1);
    block(ignored, 1, 4).u8(0).u8(7).u8(0x81).u8(0x82);
    block(ignored, 2, 2).u8(0x83).u8(0x84).u8(0);
    ByteBuilder mono = vochead();
    extended(mono, 131 * 256, 0);
    sound(mono, 0, {0x81});
    sound(mono, 131, {0x82}).u8(0);
    ByteBuilder pairs = vochead();
    extended(pairs, 53927, 1);
    sound(pairs, 166, {0x81, 0x82});
    block(pairs, 5, 3).tag("abc");
    extended(pairs, 53927, 1);
    sound(pairs, 166, {0x83, 0x84}).u8(0);
    // Silence counts samples at its own rate code: 90 us each, 1000 of them give 992 frames
    // at 11025 Hz (23218 / 256 us each), two samples a frame.
    ByteBuilder silence = vochead();
    extended(silence, 53927, 1);
    sound(silence, 166, {0x81, 0x82});
    block(silence, 3, 3).le16(1000).u8(166);
    std::vector<Sample> withsilence = bytesamples({0x81, 0x82});
    withsilence.insert(withsilence.end(), 2 * 992, 0);
    ByteBuilder longer = vochead();
    extended(longer, 0x1000, 1);
    block(longer, 1, 6).u8(0).u8(0).zeros(4);
    block(longer, 9, 0).u8(0);
    const Case cases[] = {
        {"stereo", stereo, 11025, 2, bytesamples({0x81, 0x82, 0x83, 0x84})},
        {"codes of the sound block ignored, continuation", ignored, 22053, 2, bytesamples({0x81, 0x82, 0x83, 0x84})},
        {"mono, then a plain block of the same rate", mono, 8000, 1, bytesamples({0x81, 0x82})},
        {"one extended block per sound block", pairs, 11025, 2, bytesamples({0x81, 0x82, 0x83, 0x84})},
        {"silence rescaled to stereo frames", silence, 11025, 2, withsilence},
        {"a low time constant", longer, 256000000 / ((65536 - 0x1000) * 2), 2, bytesamples({0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        MemSoundFile f(c.file);
        vocformat.beginread(f.get());
        EXPECT_EQ(f->params.rate, c.rate) << c.name;
        EXPECT_EQ(f->params.channels, c.channels) << c.name;
        EXPECT_EQ(readsamples(vocformat, f.get()), c.samples) << c.name;
    }
}

TEST(VocRead, LongSilenceAtAnotherRateKeepsItsLength)
{
    // 60000 samples of 100 us in a file of 50 us samples: 120000, past 16 bits.
    ByteBuilder b = vochead();
    sound(b, 206, {0x80});
    block(b, 3, 3).le16(60000).u8(156).u8(0);
    MemSoundFile f(b);
    vocformat.beginread(f.get());
    EXPECT_EQ(readsamples(vocformat, f.get()).size(), 1u + 120000);
}
