/*
 * Assembles Creative Voice files block by block, reads them to the end, and compares the samples
 * and, in places, the rate, channels, size and style found. A problem shows in one of two ways,
 * which readvoc joins: a refusal stops the call with a message and leaves no samples, while damage
 * that ends the data keeps the samples before it and puts its message in readfailure. ADPCM is
 * checked against separate decoders written here. The write tests compare bytes, and some read
 * their own output back.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/diagnostics.h"
#include "encoding/raw.h"
#include "formats/formats.h"
#include "support/support.h"

namespace {

// 26 bytes: 19 of text, the end-of-text byte, the first block's offset at 20, the version at 22
// and a check word at 24. The check word is the inverted version plus 0x1234 in 16 bits: 0xFEF5 +
// 0x1234 is 0x11129, kept as 0x1129. A caller that moves the first block must add the bytes in
// between itself.
ByteBuilder vochead(std::uint32_t first = 26, unsigned eof = 0x1A)
{
    ByteBuilder b;
    b.tag("Creative Voice File").u8(eof).le16(first).le16(0x010A).le16(0x1129);
    return b;
}

// A block head: type and 24-bit length.
ByteBuilder& block(ByteBuilder& b, unsigned type, std::uint32_t len)
{
    // The length goes out lowest byte first and does not count these 4 bytes. It is not compared
    // with what the caller adds, so a test can state a wrong one on purpose.
    return b.u8(type).u8(len & 0xFF).u8((len >> 8) & 0xFF).u8((len >> 16) & 0xFF);
}

// The length counts the rate code and the pack code as well, hence + 2. Pack code 0 is plain 8-bit
// sound, and a rate code stands for 1000000 / (256 - code) Hz.
ByteBuilder& sound(ByteBuilder& b, unsigned code, const Bytes& samples)
{
    return block(b, 1, static_cast<std::uint32_t>(samples.size()) + 2).u8(code).u8(0).bytes(samples);
}

// An extended block: time constant, pack code, mode (0 mono, 1 stereo).
ByteBuilder& extended(ByteBuilder& b, std::uint32_t timeconstant, unsigned mode, unsigned pack = 0)
{
    // The rate is 256000000 / ((65536 - timeconstant) * channels), so the same 53927 means 11025
    // Hz in stereo and 22051 Hz in mono.
    return block(b, 8, 4).le16(timeconstant).u8(pack).u8(mode);
}

// A type-9 sound block: rate, bits, channels, codec, four reserved bytes, the samples.
ByteBuilder& sound9(ByteBuilder& b, std::uint32_t rate, unsigned bits, unsigned channels, std::uint32_t codec,
                    const Bytes& samples)
{
    // The fields take 4 + 1 + 1 + 2 + 4 = 12 bytes, and the block's length includes them.
    block(b, 9, static_cast<std::uint32_t>(samples.size()) + 12).le32(rate).u8(bits).u8(channels).le16(codec).zeros(4);
    return b.bytes(samples);
}

// What a read to the end gives, as the driver sees it: a refusal gives its message; a fault
// that ends the data early gives the samples before it and the fault's message.
struct ReadOutcome {
    std::vector<Sample> samples;
    std::string failure;
};

// n is the size of each read request, so a caller can choose where calls end. If anything inside
// the lambda is refused, the assignment to o.samples does not take place and the list stays empty.
ReadOutcome readvoc(const Bytes& file, int n = 4096)
{
    MemSoundFile f(file);
    ReadOutcome o;
    o.failure = fatalof([&] {
        vocformat.beginread(f.get());
        o.samples = readsamples(vocformat, f.get(), n);
    });
    // A refusal's own message comes first. The text is copied into the string here because f is
    // gone once the function returns.
    if (o.failure.empty() && f->readfailure)
        o.failure = f->readfailure;
    return o;
}

// Unsigned bytes are centred on 0x80, and flipping the top bit makes them signed: 0x80 gives 0,
// 0xFF gives 0x7F000000 and 0x00 gives INT32_MIN.
std::vector<Sample> bytesamples(const Bytes& b)
{
    std::vector<Sample> s;
    for (auto v : b)
        s.push_back(static_cast<Sample>(static_cast<std::uint32_t>(v ^ 0x80) << 24));
    return s;
}

// An empty list makes no write call, so the file then comes from beginwrite and endwrite alone.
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

// The rate is 1000000 / (256 - code) cut to an integer: 165 gives 1000000 / 91 = 10989, while 131
// and 156 come out exact at 8000 and 10000. 255 is the highest code and gives 1000000 Hz.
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
    // The code is 256 - 1000000 / rate, cut and not rounded: for 22050 Hz, 256 - 45.35 = 210.65 is
    // stored as 210. The byte compared, at 30, follows the 26-byte header and the 4-byte block
    // head.
    const std::pair<int, unsigned> cases[] = {{8000, 131}, {11025, 165}, {22050, 210}, {44100, 233}, {3922, 1}};
    for (auto [rate, code] : cases)
        EXPECT_EQ(writevoc(rate, {0})[30], code) << rate;
}

// Below 3922 Hz the code would be 0, which the reader refuses, or negative, which wraps to
// another rate.
TEST(VocWrite, RatesNoCodeCanStoreAreRefusedBeforeAnythingIsWritten)
{
    // 3921 is the highest rate refused: 1000000 / 3921 is 255.04, which leaves 0 after the cut.
    // For 3800 the result is -7, which as a byte would be 249, or 142857 Hz.
    for (int rate : {3921, 3907, 3906, 3800, 100}) {
        MemSoundFile f;
        f->params = AudioParams{rate, SIZE_BYTES, STYLE_UNSIGNED, 1};
        EXPECT_EQ(fatalof([&] { vocformat.beginwrite(f.get()); }),
                  "VOC output rate must be at least 3922 Hz, not " + std::to_string(rate));
        EXPECT_TRUE(f.contents().empty()) << rate;
    }
    // The lowest rate accepted gets code 1, which reads back as 1000000 / 255 = 3921, one less
    // than was asked for.
    MemSoundFile f(writevoc(3922, {0x10000000}));
    vocformat.beginread(f.get());
    EXPECT_EQ(f->params.rate, 3921);
    EXPECT_EQ(readsamples(vocformat, f.get()), (std::vector<Sample>{0x10000000}));
}

TEST(VocWrite, Layout)
{
    // Each sample is cut to its top byte, and the sign bit is flipped: 0x7FFFFFFF is stored as
    // 0xFF, INT32_MIN as 0x00, and 0x00FFFFFF as 0x80, the same as 0. The length 6 is these four
    // bytes and the two codes.
    std::vector<Sample> s = {0x7FFFFFFF, INT32_MIN, 0x00FFFFFF, 0};
    ByteBuilder expected = vochead();
    expected.u8(1).u8(6).u8(0).u8(0).u8(131).u8(0).u8(0xFF).u8(0x00).u8(0x80).u8(0x80).u8(0);
    EXPECT_EQ(writevoc(8000, s), expected.get());
    // Without samples the sound block is there all the same, so that the file reads as empty.
    Bytes empty = writevoc(8000, {});
    EXPECT_EQ(empty, Bytes(vochead().u8(1).u8(2).u8(0).u8(0).u8(131).u8(0).u8(0)));
    ReadOutcome back = readvoc(empty);
    EXPECT_EQ(back.samples, std::vector<Sample>{});
    EXPECT_EQ(back.failure, "");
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
    // Six zeros lie between the header and the first block. Were the offset 32 ignored, the first
    // of them would be taken for a terminator and the file would have no sound.
    ByteBuilder b2 = vochead(32);
    b2.zeros(6);
    sound(b2, 131, {0x81}).u8(0);
    // Silence alone is enough to make a file with sound: its own code then sets the rate, and its
    // 1000 samples need no scaling.
    ByteBuilder b3 = vochead();
    block(b3, 3, 3).le16(1000).u8(131).u8(0);
    // Code 206 is 50 us a sample and code 156 is 100 us, so 100 samples of silence last as long as
    // 200 of the file's. The sound block after it has to match the first sound block, not the
    // silence.
    ByteBuilder b4 = vochead();
    sound(b4, 206, {0x80});
    block(b4, 3, 3).le16(100).u8(156);
    sound(b4, 206, {0x90}).u8(0);
    // Types 4 to 7 (marker, text, repeat start and repeat end) hold no samples and are stepped
    // over by their length, which is 0 for type 7. The type 2 block behind them still continues
    // the sound.
    ByteBuilder b5 = vochead();
    sound(b5, 131, {0x81});
    block(b5, 4, 2).le16(7);
    block(b5, 5, 3).tag("abc");
    block(b5, 6, 2).le16(0);
    block(b5, 7, 0);
    block(b5, 2, 2).u8(0x82).u8(0x83);
    sound(b5, 131, {0x84}).u8(0);
    // A read that returns 0 means the end of the data, so a block without samples, a silence of 0
    // included, has to be passed over inside the call. Otherwise reading would stop before 0x85.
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
             // The byte 0x90 lies 0x10 above the centre 0x80.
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

// A request ends with its block, even when there is room for more: the 5000 samples come as 4096
// and 904, and the next 10 need a call of their own. A count below the request is therefore no
// sign of the end; 0 is.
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
    // The pack code is refused for its value; the three bytes the length states are all there.
    ByteBuilder packed = vochead();
    block(packed, 1, 3).u8(131).u8(4).u8(0);
    ByteBuilder silencezero = vochead();
    block(silencezero, 3, 3).le16(10).u8(0);
    // The longest silence, 65535 samples of 255 us, in a file of 2 GHz samples.
    ByteBuilder endless = vochead();
    // 65535 * 255 is 16711425 us, and at 2000 samples a microsecond that makes 33422850000 frames,
    // more than 32 bits hold. The limit named in the message, 16711680, is 65536 * 255.
    sound9(endless, 2000000000, 8, 1, 0, {0x80});
    block(endless, 3, 3).le16(65535).u8(1);
    // A continuation with no sound block before it has no rate or encoding to go on with, so it
    // does not count as sound.
    ByteBuilder contfirst = vochead();
    block(contfirst, 2, 1).u8(0x80).u8(0);
    // A length of 0 cannot cover the two code bytes. Taking 2 from it in unsigned arithmetic would
    // give an enormous count, and the 100 bytes that follow would pass for samples.
    ByteBuilder wrapped = vochead();
    block(wrapped, 1, 0).u8(131).u8(0).fill(100, 0x80);
    // One byte: the rate code, and the terminator after it would be taken for the pack code.
    ByteBuilder onebyte = vochead();
    block(onebyte, 1, 1).u8(131).u8(0);
    // The pack code that counts here is the extended block's 1; the sound block after it says 0.
    ByteBuilder extpacked = vochead();
    extended(extpacked, 53927, 1, 1);
    sound(extpacked, 166, {0x80, 0x80});
    // Two bytes hold the time constant and leave out the pack code and the mode, so the block is
    // refused even though a complete sound block follows.
    ByteBuilder shortext = vochead();
    block(shortext, 8, 2).le16(53927);
    sound(shortext, 166, {0x80}).u8(0);
    ByteBuilder mode = vochead();
    extended(mode, 53927, 2);
    sound(mode, 166, {0x80, 0x80});
    // The time constant is the same in both extended blocks, but the rate is divided by the
    // channels: 256000000 / 11609 is 22051 Hz in mono, and half of that in stereo.
    ByteBuilder channels = vochead();
    extended(channels, 53927, 1);
    sound(channels, 166, {0x80, 0x80});
    extended(channels, 53927, 0);
    sound(channels, 166, {0x80}).u8(0);
    // Stereo at 10000 Hz, then a plain mono block at 10000 Hz (code 156): only the channels differ.
    ByteBuilder onlychannels = vochead();
    // 65536 - 52736 is 12800, and 256000000 / (12800 * 2) is exactly 10000 Hz, the rate of code
    // 156 too.
    extended(onlychannels, 52736, 1);
    sound(onlychannels, 156, {0x80, 0x80});
    sound(onlychannels, 156, {0x80}).u8(0);
    // Stereo at 10000 Hz, then stereo at 11025 Hz: only the rate differs.
    ByteBuilder onlyrate = vochead();
    extended(onlyrate, 52736, 1);
    sound(onlyrate, 156, {0x80, 0x80});
    extended(onlyrate, 53927, 1);
    sound(onlyrate, 166, {0x80, 0x80}).u8(0);
    // Both sound blocks carry code 166. In the first it means 1000000 / 90 = 11111 Hz; in the
    // second the extended block overrides it with 11025 Hz, so the rates differ although the codes
    // agree.
    ByteBuilder plainfirst = vochead();
    sound(plainfirst, 166, {0x80});
    extended(plainfirst, 53927, 1);
    sound(plainfirst, 166, {0x80, 0x80}).u8(0);
    // The second file has all 26 header bytes, so its wrong text is what is refused, not its
    // length. Both files without any sound block, with and without a terminator, give the same
    // message.
    const Case cases[] = {
        {ByteBuilder().tag("Creative Voice"), "unexpected EOF in VOC header"},
        {ByteBuilder().tag("Creative Voice Fil!").u8(0x1A).zeros(6), "VOC file header incorrect"},
        {Bytes(vochead().u8(0)), "Input .voc file had no sound!"},
        {Bytes(vochead()), "Input .voc file had no sound!"},
        {contfirst, "Input .voc file had no sound!"},
        {differ, "File mem: sample rate codes differ: 165 != 166"},
        {zero, "File mem: Sample rate is zero?"},
        {packed, "File mem: pack code 4 is not a Creative Voice encoding"},
        {silencezero, "File mem: Silence sample rate is zero"},
        {endless,
         "File mem: silence block of 33422850000 frames at 2000000000 Hz is longer than the 16711680 it can last "
         "at 1000000 Hz"},
        {wrapped, "File mem: sound block too short"},
        {onebyte, "File mem: sound block too short"},
        {extpacked, "File mem: Creative ADPCM of 2 channels is not supported"},
        {shortext, "File mem: extended block too short"},
        {mode, "File mem: extended block mode 2 is neither mono (0) nor stereo (1)"},
        {channels, "File mem: sound blocks differ in rate or channels: 11025 Hz x 2 != 22051 Hz x 1"},
        {plainfirst, "File mem: sound blocks differ in rate or channels: 11111 Hz x 1 != 11025 Hz x 2"},
        {onlychannels, "File mem: sound blocks differ in rate or channels: 10000 Hz x 2 != 10000 Hz x 1"},
        {onlyrate, "File mem: sound blocks differ in rate or channels: 10000 Hz x 2 != 11025 Hz x 2"},
    };
    for (const Case& c : cases) {
        MemSoundFile f(c.file);
        // Opening and reading are both inside, because a fault in a later block may not show until
        // reading gets there.
        EXPECT_EQ(fatalof([&] {
                      vocformat.beginread(f.get());
                      readsamples(vocformat, f.get());
                  }),
                  c.message);
    }
    // From a pipe the first block's offset must lie after the header, which is read through.
    MemSoundFile unseekable(vochead().u8(0));
    unseekable->seekable = 0;
    EXPECT_EQ(fatalof([&] { vocformat.beginread(unseekable.get()); }), "Input .voc file had no sound!");
    Bytes inside = vochead().u8(0);
    // Byte 20 is the low byte of the first block's offset. 21 lies inside the 26 bytes already
    // read, and a pipe cannot go back to it.
    inside[20] = 21;
    MemSoundFile early(inside);
    early->seekable = 0;
    EXPECT_EQ(fatalof([&] { vocformat.beginread(early.get()); }),
              "VOC input from a pipe: its first block at offset 21 is not after the header");
    // 40 lies past the 27 bytes there are, so going forward to it meets the end of the file.
    inside[20] = 40;
    MemSoundFile late(inside);
    late->seekable = 0;
    EXPECT_EQ(fatalof([&] { vocformat.beginread(late.get()); }), "unexpected EOF in VOC header");
}

TEST(VocWrite, LongOutputContinuesInFurtherBlocks)
{
    // The 24-bit length holds at most 16777215, and the two code bytes take part of that, which
    // leaves 16777213 samples for the first block.
    const std::uint32_t first = 16777213;
    const std::uint32_t total = first + 5000;
    MemSoundFile f;
    f->params = AudioParams{8000, SIZE_BYTES, STYLE_UNSIGNED, 1};
    vocformat.beginwrite(f.get());
    std::vector<Sample> buf(4096);
    for (std::uint32_t done = 0; done < total;) {
        // The first block ends inside a write: 16777213 is 4095 * 4096 + 4093, so the writer has
        // to split one request, with 4093 samples before the new block head and 3 after it.
        int n = static_cast<int>(std::min<std::uint32_t>(4096, total - done));
        for (int i = 0; i < n; ++i)
            buf[static_cast<std::size_t>(i)] =
                static_cast<Sample>(((done + static_cast<std::uint32_t>(i)) % 251) << 24);
        vocformat.write(f.get(), buf.data(), n);
        done += static_cast<std::uint32_t>(n);
    }
    vocformat.endwrite(f.get());
    Bytes all = f.contents();
    // In order: the header, the first block's head and codes, its samples, a continuation head of
    // 4 bytes without codes, the remaining samples and the terminator.
    ASSERT_EQ(all.size(), 26u + 6 + first + 4 + 5000 + 1);
    EXPECT_EQ(Bytes(all.begin() + 26, all.begin() + 32), (Bytes{1, 0xFF, 0xFF, 0xFF, 131, 0}));
    // The continuation begins after 26 + 6 bytes and the first block's samples. Its length
    // 0x001388 is 5000, with nothing added, since a type 2 block has no fields of its own.
    std::size_t cont = 32 + first;
    EXPECT_EQ(Bytes(all.begin() + static_cast<long>(cont), all.begin() + static_cast<long>(cont) + 4),
              (Bytes{2, 0x88, 0x13, 0}));
    EXPECT_EQ(all.back(), 0);
    // The same memory is read back, so the position has to return to the start first.
    f->fp->seek(0, SEEK_SET);
    vocformat.beginread(f.get());
    std::vector<Sample> back = readsamples(vocformat, f.get());
    ASSERT_EQ(back.size(), total);
    // One sample in 997 is compared, about 17000 instead of nearly 17 million.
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
    // 65536 - 59732 is 5804, and 256000000 / (5804 * 2) is 22053. The sound block's code 0 would
    // be refused if no extended block stood before it. The continuation keeps the channels and
    // rate as well.
    extended(ignored, 59732, 1);
    block(ignored, 1, 4).u8(0).u8(7).u8(0x81).u8(0x82);
    block(ignored, 2, 2).u8(0x83).u8(0x84).u8(0);
    ByteBuilder mono = vochead();
    // 131 * 256 is the plain code 131 in 16-bit form: 65536 - 33536 is 32000, and 256000000 /
    // 32000 is 8000 Hz. The second sound block has no extended block of its own and reaches the
    // same rate through its code.
    extended(mono, 131 * 256, 0);
    sound(mono, 0, {0x81});
    sound(mono, 131, {0x82}).u8(0);
    ByteBuilder pairs = vochead();
    // An extended block describes the next sound block and no later one, so the second sound block
    // needs its own. The text block in between changes nothing.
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
    // 65536 - 4096 is 61440, so the rate is 256000000 / 122880 = 2083 Hz. The length 6 covers two
    // codes and four samples; those bytes are 0, which is the lowest value and not silence.
    extended(longer, 0x1000, 1);
    block(longer, 1, 6).u8(0).u8(0).zeros(4).u8(0);
    // Bytes after the four that are read belong to the block and are skipped.
    ByteBuilder padded = vochead();
    block(padded, 8, 6).le16(53927).u8(0).u8(1).u8(0xEE).u8(0xEE);
    sound(padded, 166, {0x81, 0x82}).u8(0);
    const Case cases[] = {
        {"stereo", stereo, 11025, 2, bytesamples({0x81, 0x82, 0x83, 0x84})},
        {"codes of the sound block ignored, continuation", ignored, 22053, 2, bytesamples({0x81, 0x82, 0x83, 0x84})},
        {"mono, then a plain block of the same rate", mono, 8000, 1, bytesamples({0x81, 0x82})},
        {"one extended block per sound block", pairs, 11025, 2, bytesamples({0x81, 0x82, 0x83, 0x84})},
        {"silence rescaled to stereo frames", silence, 11025, 2, withsilence},
        {"an extended block longer than its fields", padded, 11025, 2, bytesamples({0x81, 0x82})},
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
    // The 1 is the sound block's sample. Kept in 16 bits, 120000 would have become 54464.
    EXPECT_EQ(readsamples(vocformat, f.get()).size(), 1u + 120000);
}

namespace {

// Puts each 16-bit value into the upper half of a sample, with the lower half 0, so -32768 becomes
// INT32_MIN. The unsigned shift serves negative values as in bytesamples.
std::vector<Sample> shortsamples(const std::vector<int>& v)
{
    std::vector<Sample> s;
    for (int x : v)
        s.push_back(static_cast<Sample>(static_cast<std::uint32_t>(x) << 16));
    return s;
}

}  // namespace

// A type-9 block states its encoding outright, so here the size and style that beginread reports
// are checked too. Codec 0 is unsigned bytes, 4 signed 16-bit, 6 A-law and 7 u-law.
TEST(VocRead, Sound9Blocks)
{
    struct Case {
        const char* name;
        Bytes file;
        int rate;
        int channels;
        int size;
        int style;
        std::vector<Sample> samples;
    };
    ByteBuilder pcm8 = vochead();
    sound9(pcm8, 22050, 8, 1, 0, {0x80, 0xFF, 0x00}).u8(0);
    ByteBuilder pcm16 = vochead();
    sound9(pcm16, 44100, 16, 2, 4, ByteBuilder().le16(1).le16(0x8000).le16(0x7FFF).le16(0xFFFF)).u8(0);
    // The expected values for u-law and A-law are looked up in the program's own tables, so these
    // cases show that the right table is used for the right codec, not that its entries are
    // correct.
    ByteBuilder ulaw = vochead();
    sound9(ulaw, 8000, 8, 1, 7, {0x00, 0x80, 0xFF}).u8(0);
    ByteBuilder alaw = vochead();
    sound9(alaw, 8000, 8, 2, 6, {0x00, 0x80, 0xD5, 0x55}).u8(0);
    // Blocks cut inside a 16-bit sample: the odd byte is passed over and the walk stays in step.
    ByteBuilder odd = vochead();
    // The first block gives 0x0201 from its bytes 1 and 2. Byte 3 is not joined with the 4 that
    // opens the continuation, which gives 0x0504 and leaves its own last byte.
    sound9(odd, 11025, 16, 1, 4, {0x01, 0x02, 0x03});
    block(odd, 2, 3).u8(0x04).u8(0x05).u8(0x06);
    block(odd, 4, 2).le16(1);
    block(odd, 2, 2).le16(0x0708).u8(0);
    // Silence in a 16-bit file: 10 samples of 100 us at 20000 Hz are 20 frames.
    ByteBuilder silence = vochead();
    sound9(silence, 20000, 16, 2, 4, ByteBuilder().le16(5).le16(6));
    block(silence, 3, 3).le16(10).u8(156).u8(0);
    std::vector<Sample> withsilence = shortsamples({5, 6});
    withsilence.insert(withsilence.end(), 2 * 20, 0);
    // An extended block does not describe a type-9 block after it.
    ByteBuilder extended9 = vochead();
    extended(extended9, 53927, 1);
    sound9(extended9, 16000, 8, 1, 0, {0x81}).u8(0);
    ByteBuilder repeat = vochead();
    // The repeat block asks for more rounds, but what lies between it and the type 7 block is
    // delivered once.
    block(repeat, 6, 2).le16(3);
    sound9(repeat, 16000, 8, 1, 0, {0x81});
    block(repeat, 7, 0);
    block(repeat, 5, 6).tag("hello").u8(0);
    sound9(repeat, 16000, 8, 1, 0, {0x82}).u8(0);
    // Creative ADPCM, then 8-bit PCM of the same encoding: the second block is read as PCM.
    ByteBuilder adpcmonly = vochead();
    sound9(adpcmonly, 8000, 4, 1, 1, {0x80, 0x17, 0xC4}).u8(0);
    ByteBuilder thenpcm = vochead();
    sound9(thenpcm, 8000, 4, 1, 1, {0x80, 0x17, 0xC4});
    sound9(thenpcm, 8000, 8, 1, 0, {0x81, 0x82}).u8(0);
    // The expected ADPCM samples are what the reader gives for that block alone, so this case
    // shows the change from one kind of block to the other. The decoding itself is checked in the
    // VocAdpcm tests.
    std::vector<Sample> adpcmthenpcm = readvoc(adpcmonly).samples;
    // With an empty list here the comparison would no longer cover the ADPCM part.
    ASSERT_GT(adpcmthenpcm.size(), 1u);
    for (Sample v : bytesamples({0x81, 0x82}))
        adpcmthenpcm.push_back(v);
    const Case cases[] = {
        {"8-bit unsigned", pcm8, 22050, 1, SIZE_BYTES, STYLE_UNSIGNED, {0, 0x7F000000, INT32_MIN}},
        {"16-bit signed stereo", pcm16, 44100, 2, SIZE_SHORTS, STYLE_SIGNED, shortsamples({1, -32768, 32767, -1})},
        {"u-law", ulaw, 8000, 1, SIZE_BYTES, STYLE_ULAW, shortsamples({ulawtable[0], ulawtable[0x80], 0})},
        {"A-law stereo", alaw, 8000, 2, SIZE_BYTES, STYLE_ALAW,
         shortsamples({alawtable[0], alawtable[0x80], alawtable[0xD5], alawtable[0x55]})},
        {"odd bytes in 16-bit blocks", odd, 11025, 1, SIZE_SHORTS, STYLE_SIGNED,
         shortsamples({0x0201, 0x0504, 0x0708})},
        {"silence rescaled to 16-bit stereo frames", silence, 20000, 2, SIZE_SHORTS, STYLE_SIGNED, withsilence},
        {"extended block before it", extended9, 16000, 1, SIZE_BYTES, STYLE_UNSIGNED, bytesamples({0x81})},
        {"repeat loop read once, text", repeat, 16000, 1, SIZE_BYTES, STYLE_UNSIGNED, bytesamples({0x81, 0x82})},
        {"Creative ADPCM, then PCM", thenpcm, 8000, 1, SIZE_BYTES, STYLE_UNSIGNED, adpcmthenpcm},
    };
    for (const Case& c : cases) {
        MemSoundFile f(c.file);
        vocformat.beginread(f.get());
        EXPECT_EQ(f->params.rate, c.rate) << c.name;
        EXPECT_EQ(f->params.channels, c.channels) << c.name;
        EXPECT_EQ(f->params.size, c.size) << c.name;
        EXPECT_EQ(f->params.style, c.style) << c.name;
        // Three samples a call, so calls end inside blocks and do not line up with stereo frames.
        EXPECT_EQ(readsamples(vocformat, f.get(), 3), c.samples) << c.name;
        // The odd bytes passed over, the repeat loop and the text block leave no fault behind.
        EXPECT_EQ(f->readfailure, nullptr) << c.name;
    }
}

TEST(VocRead, Sound9Refusals)
{
    struct Case {
        Bytes file;
        std::string message;
    };
    // Makes a file of one complete type-9 block, so that the message can come only from the fields
    // passed in. The two data bytes are one 16-bit sample, or one frame of 8-bit stereo.
    auto one = [](std::uint32_t rate, unsigned bits, unsigned channels, std::uint32_t codec) {
        ByteBuilder b = vochead();
        sound9(b, rate, bits, channels, codec, {0x80, 0x80}).u8(0);
        return Bytes(b);
    };
    ByteBuilder tooshort = vochead();
    // Eleven bytes are one short of the fixed fields. A good sound block follows, which shows that
    // the short one is refused and not skipped.
    block(tooshort, 9, 11).le32(8000).u8(8).u8(1).le16(0).zeros(3);
    sound(tooshort, 131, {0x80}).u8(0);
    // Code 131 is 8000 Hz, so rate and channels agree and the encoding is the one difference.
    ByteBuilder encodings = vochead();
    sound9(encodings, 8000, 16, 1, 4, {0, 0});
    sound(encodings, 131, {0x80}).u8(0);
    // Encodings of the same size that differ in style.
    ByteBuilder alaw = vochead();
    sound9(alaw, 8000, 8, 1, 0, {0x80});
    sound9(alaw, 8000, 8, 1, 6, {0xD5}).u8(0);
    ByteBuilder ulaw = vochead();
    sound9(ulaw, 8000, 8, 1, 7, {0xFF});
    sound9(ulaw, 8000, 8, 1, 6, {0xD5}).u8(0);
    ByteBuilder rates = vochead();
    sound9(rates, 8000, 8, 1, 0, {0x80});
    sound9(rates, 8001, 8, 1, 0, {0x80}).u8(0);
    ByteBuilder channels = vochead();
    sound9(channels, 8000, 8, 1, 0, {0x80});
    sound9(channels, 8000, 8, 2, 0, {0x80, 0x80}).u8(0);
    // 0x80000000 is 2147483648, the first rate that a signed 32-bit integer cannot hold. The codec
    // has to agree with the bits as well: 0 goes with 8, and 4 with 16.
    const Case cases[] = {
        {one(8000, 4, 2, 1), "File mem: Creative ADPCM of 2 channels is not supported"},
        {one(8000, 4, 2, 0x200), "File mem: Creative ADPCM of 2 channels is not supported"},
        {one(8000, 8, 1, 5), "File mem: VOC codec 5 is not supported"},
        {one(8000, 16, 1, 0), "File mem: VOC codec 0 (8-bit unsigned PCM) with 16 bits a sample"},
        {one(8000, 8, 1, 4), "File mem: VOC codec 4 (16-bit signed PCM) with 8 bits a sample"},
        {one(0, 8, 1, 0), "File mem: Sample rate is zero?"},
        {one(0x80000000, 8, 1, 0), "File mem: sample rate 2147483648 is out of range"},
        {one(8000, 8, 0, 0), "File mem: sound block has no channels"},
        {tooshort, "File mem: sound block too short"},
        {encodings, "File mem: sound blocks differ in encoding: 16-bit signed != 8-bit unsigned"},
        {alaw, "File mem: sound blocks differ in encoding: 8-bit unsigned != A-law"},
        {ulaw, "File mem: sound blocks differ in encoding: u-law != A-law"},
        {rates, "File mem: sound blocks differ in rate or channels: 8000 Hz x 1 != 8001 Hz x 1"},
        {channels, "File mem: sound blocks differ in rate or channels: 8000 Hz x 1 != 8000 Hz x 2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readvoc(c.file).failure, c.message);
}

// A byte above 9 where a block begins is not a block: what came before is kept, nothing
// after it becomes sound, and the data ends with the fault.
TEST(VocRead, ABlockCodeAbove9EndsTheData)
{
    struct Case {
        const char* name;
        Bytes file;
        ReadOutcome outcome;
    };
    ByteBuilder first = vochead();
    // The file has no sound before the bad code, yet the outcome is an ended read with no samples
    // and this message, not the one about a file without sound.
    first.u8(10).fill(20, 0x90);
    ByteBuilder later = vochead();
    sound(later, 131, {0x81, 0x82});
    // The sound block takes 4 + 2 + 2 bytes from offset 26, which puts this byte at 34. The 0x90
    // bytes after it would come out as 0x10000000 if they were read as samples.
    later.u8(0xC0).fill(20, 0x90);
    // The offset 45 is 32 for the first block, 7 for the sound block and 6 for the text block.
    ByteBuilder afterskipped = vochead(32);
    afterskipped.zeros(6);
    sound(afterskipped, 131, {0x81});
    block(afterskipped, 5, 2).u8('a').u8(0);
    afterskipped.u8(255).u8(0);
    // A length one short of the block: its last sample byte is taken as the next block code.
    ByteBuilder shortlength = vochead();
    // The length 4 covers the two codes, 0x81 and 0x82. The next byte, at 26 + 4 + 4 = 34, is
    // 0x83, and 0x83 is 131.
    block(shortlength, 1, 4).u8(131).u8(0).u8(0x81).u8(0x82).u8(0x83).u8(0);
    const Case cases[] = {
        {"first block", first, {{}, "File mem: block code 10 at offset 26 is not a Creative Voice block"}},
        {"after a sound block",
         later,
         {bytesamples({0x81, 0x82}), "File mem: block code 192 at offset 34 is not a Creative Voice block"}},
        {"after a text block, offsets counted from the start",
         afterskipped,
         {bytesamples({0x81}), "File mem: block code 255 at offset 45 is not a Creative Voice block"}},
        {"a length too short",
         shortlength,
         {bytesamples({0x81, 0x82}), "File mem: block code 131 at offset 34 is not a Creative Voice block"}},
    };
    for (const Case& c : cases) {
        ReadOutcome o = readvoc(c.file);
        EXPECT_EQ(o.samples, c.outcome.samples) << c.name;
        EXPECT_EQ(o.failure, c.outcome.failure) << c.name;
    }
}

// The three fields a silence block has are read, the rest of its length skipped; a length
// too short for them is refused.
TEST(VocRead, SilenceBlocksOfEveryLength)
{
    for (std::uint32_t len = 0; len <= 8; ++len) {
        ByteBuilder b = vochead();
        sound(b, 131, {0x81});
        block(b, 3, len);
        ByteBuilder fields;
        // The eight bytes are the count 5, the rate code and five times 0xEE, and the first len of
        // them are written. If the reader stepped too little, it would meet 0xEE as a block code,
        // which is above 9 and would end the data.
        fields.le16(5).u8(131).fill(5, 0xEE);
        b.bytes(Bytes(fields.get().begin(), fields.get().begin() + len));
        sound(b, 131, {0x82}).u8(0);
        ReadOutcome o = readvoc(b);
        if (len < 3) {
            EXPECT_EQ(o.failure, "File mem: silence block too short") << len;
            continue;
        }
        std::vector<Sample> want = bytesamples({0x81});
        // The silence has the same code as the sound, so its 5 samples stay 5, and the sound block
        // after it must still be found.
        want.insert(want.end(), 5, 0);
        want.push_back(bytesamples({0x82})[0]);
        EXPECT_EQ(o.samples, want) << len;
        EXPECT_EQ(o.failure, "") << len;
    }
}

// A file cut at any byte gives every whole sample before the cut. A cut between blocks is
// a file without its terminator; a cut inside a block is a short file.
TEST(VocRead, FileCutAtEveryByte)
{
    ByteBuilder b = vochead();
    // The offsets at which one block ends and the next may begin: 26, 37, 45, 51, 58 and 66. Each
    // is noted right after its block is added, so a new block in this file needs its own entry.
    std::vector<std::size_t> boundaries = {b.get().size()};
    sound(b, 131, {0x81, 0x82, 0x83, 0x84, 0x85});
    // Where the first sample lies, 32: the header's 26 bytes, 4 of block head and 2 codes.
    const std::size_t sound1 = b.get().size() - 5;
    boundaries.push_back(b.get().size());
    block(b, 5, 4).tag("abc").u8(0);
    boundaries.push_back(b.get().size());
    block(b, 2, 2).u8(0x86).u8(0x87);
    const std::size_t cont = b.get().size() - 2;
    boundaries.push_back(b.get().size());
    block(b, 3, 3).le16(3).u8(131);
    // Silence has no sample bytes in the file. Its three samples become available together, once
    // the last of its fields is there.
    const std::size_t silence = b.get().size();
    boundaries.push_back(b.get().size());
    sound(b, 131, {0x88, 0x89});
    const std::size_t sound2 = b.get().size() - 2;
    boundaries.push_back(b.get().size());
    b.u8(0);
    const Bytes whole = b;
    const std::vector<Sample> all =
        bytesamples({0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x80, 0x80, 0x80, 0x88, 0x89});
    // How many of a run's n sample bytes lie before the cut: for a run at 32 and a cut at 35,
    // three. The early 0 keeps the unsigned subtraction from wrapping when the cut comes before
    // the run.
    auto within = [](std::size_t cut, std::size_t start, std::size_t n) {
        return cut <= start ? 0 : std::min(cut - start, n);
    };
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        ReadOutcome o = readvoc(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)), 3);
        // The first 22 bytes, through the first block's offset, are what the reader insists on. A
        // cut in the version or the check word, up to 26, already counts as a file without sound.
        if (cut < 22) {
            EXPECT_EQ(o.failure, "unexpected EOF in VOC header") << cut;
            continue;
        }
        if (cut <= 26) {
            EXPECT_EQ(o.failure, "Input .voc file had no sound!") << cut;
            continue;
        }
        // The first block has begun but none of its samples is there, so this is a short file and
        // not one without sound.
        if (cut < sound1) {
            EXPECT_EQ(o.failure, "VOC input: short file") << cut;
            continue;
        }
        // For a cut at 50 this is 5 + 1 + 0 + 0 = 6: the whole first run and one byte of the
        // continuation.
        std::size_t n =
            within(cut, sound1, 5) + within(cut, cont, 2) + (cut >= silence ? 3 : 0) + within(cut, sound2, 2);
        EXPECT_EQ(o.samples, std::vector<Sample>(all.begin(), all.begin() + static_cast<long>(n))) << cut;
        // The full length is not among the boundaries, because the terminator comes after the last
        // of them.
        bool clean = cut == whole.size() || std::count(boundaries.begin(), boundaries.end(), cut) != 0;
        EXPECT_EQ(o.failure, clean ? "" : "VOC input: short file") << cut;
    }
}

TEST(VocRead, FileCutInsideA16BitSample)
{
    ByteBuilder b = vochead();
    // The length promises 8 bytes of samples and 7 follow: three whole samples and one byte of a
    // fourth. The third is half of a stereo frame and is delivered all the same.
    block(b, 9, 12 + 8).le32(8000).u8(16).u8(2).le16(4).zeros(4);
    b.le16(1).le16(2).le16(3).u8(4);
    ReadOutcome o = readvoc(b);
    EXPECT_EQ(o.samples, shortsamples({1, 2, 3}));
    EXPECT_EQ(o.failure, "VOC input: short file");
}

// Data that outgrew the 24-bit length in one block that runs to the end of the file: the
// length plus a multiple of 16 MiB reaches the terminator (or the end) exactly.
TEST(VocRead, OneBlockLongerThanItsLengthField)
{
    // 1000 bytes more than a 24-bit length can count, so the low 24 bits kept in wrapped are 1000.
    const std::size_t big = (std::size_t{1} << 24) + 1000;
    Bytes data(big);
    // The quotient term shifts the pattern as it goes on, so bytes taken from a wrong offset do
    // not simply match again after 256.
    for (std::size_t i = 0; i < big; ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    struct Case {
        const char* name;
        unsigned type;
        int last;  // the byte after the data: 0 the terminator, -1 none
        // What the length field says: the low bits of the data size plus the block's own fields, 2
        // for type 1 and 12 for type 9.
        std::uint32_t stated;
        std::size_t samples;
        std::string failure;
    };
    const std::uint32_t wrapped = static_cast<std::uint32_t>(big) & 0xFFFFFF;
    // With 1011 stated, adding 16 MiB ends one byte short of the terminator, so the length is
    // taken as it stands. That gives 1011 - 12 = 999 samples, and the next block code is looked
    // for at 26 + 4 + 1011 = 1041. There lies data[999], 999 * 7 + 3 = 6996, whose low byte is 84.
    const Case cases[] = {
        {"type 1, terminator", 1, 0, wrapped + 2, big, ""},
        {"type 9, terminator", 9, 0, wrapped + 12, big, ""},
        {"type 9, no terminator", 9, -1, wrapped + 12, big, ""},
        {"a length that does not reach the end", 9, 0, wrapped + 11, wrapped - 1,
         "File mem: block code 84 at offset 1041 is not a Creative Voice block"},
        // Only a last byte of 0 is a terminator: the length does not reach the byte before another.
        {"a last byte that is not a terminator", 9, 0x54, wrapped + 12, wrapped,
         "File mem: block code 91 at offset 1042 is not a Creative Voice block"},
    };
    for (const Case& c : cases) {
        ByteBuilder b = vochead();
        if (c.type == 1)
            block(b, 1, c.stated).u8(131).u8(0);
        else
            block(b, 9, c.stated).le32(8000).u8(8).u8(1).le16(0).zeros(4);
        b.bytes(data);
        if (c.last >= 0)
            b.u8(static_cast<unsigned>(c.last));
        ReadOutcome o = readvoc(b);
        // The sizes must agree before the loop runs, since it indexes the samples read up to the
        // expected count.
        ASSERT_EQ(o.samples.size(), c.samples) << c.name;
        for (std::size_t i = 0; i < c.samples; i += 4099)
            ASSERT_EQ(o.samples[i], static_cast<Sample>(static_cast<std::uint32_t>(data[i] ^ 0x80) << 24))
                << c.name << i;
        EXPECT_EQ(o.failure, c.failure) << c.name;
    }
}

TEST(VocRead, InputThatBeginsPastTheStartOfItsStream)
{
    ByteBuilder b = vochead();
    sound(b, 131, {0x81});
    b.u8(0xFF);
    Bytes prefixed = ByteBuilder().tag("USERDATA").bytes(b);
    MemSoundFile f(prefixed);
    // Reading begins 8 bytes into the stream, and offsets count from there: the bad code is at 26
    // + 6 + 1 = 33, although it is byte 41 of the stream. The first block's offset 26 has to be
    // taken the same way.
    f->fp->seek(8, SEEK_SET);
    vocformat.beginread(f.get());
    EXPECT_EQ(readsamples(vocformat, f.get()), bytesamples({0x81}));
    EXPECT_STREQ(f->readfailure, "File mem: block code 255 at offset 33 is not a Creative Voice block");
}

namespace {

// Sound Blaster ADPCM as Creative's notes give it, in the 8-bit domain: codes from the high
// bits down, sign and magnitude, steps of magnitude << (scale + shift) held to 0..255, the
// scale up after the code's top magnitude and down after 0.
std::vector<Sample> sbmodel(int pack, int reference, const Bytes& data)
{
    // shift is where a code sits in its byte and bits its width, sign included. up is the
    // magnitude from which the scale rises, and extra a fixed addition to the scale.
    struct Code {
        int shift, bits, up, extra;
    };
    // Pack 1 has two 4-bit codes a byte, pack 2 has codes of 3, 3 and 2 bits, and pack 3 has four
    // 2-bit codes. In pack 2 the last code has a single magnitude bit, so its scale rises from 1
    // and not from 3.
    std::vector<Code> codes = pack == 1   ? std::vector<Code>{{4, 4, 5, 0}, {0, 4, 5, 0}}
                              : pack == 2 ? std::vector<Code>{{5, 3, 3, 0}, {2, 3, 3, 0}, {0, 2, 1, 0}}
                                          : std::vector<Code>{{6, 2, 1, 2}, {4, 2, 1, 2}, {2, 2, 1, 2}, {0, 2, 1, 2}};
    // The reference byte is itself the first sample.
    std::vector<Sample> out = {static_cast<Sample>(static_cast<std::uint32_t>(reference ^ 0x80) << 24)};
    int value = reference, scale = 0;
    for (std::uint8_t b : data) {
        for (const Code& c : codes) {
            int code = (b >> c.shift) & ((1 << c.bits) - 1);
            // The top bit of a code is its sign and the rest its magnitude. In pack 1, from 200,
            // the byte 0x7F first adds 7 and gives 207, which raises the scale to 1; then 0xF
            // takes away 7 << 1 = 14 and gives 193.
            int magnitude = code & ((1 << (c.bits - 1)) - 1);
            int diff = magnitude << (scale + c.extra);
            value = std::clamp((code >> (c.bits - 1)) ? value - diff : value + diff, 0, 255);
            // The scale changes after it has been used, so a code acts on the size of the next
            // step and not on its own. It stays within 0 to 3.
            if (magnitude >= c.up && scale < 3)
                ++scale;
            else if (magnitude == 0 && scale > 0)
                --scale;
            out.push_back(static_cast<Sample>(static_cast<std::uint32_t>(value ^ 0x80) << 24));
        }
    }
    return out;
}

// The same seed gives the same bytes in each run. The top byte of the state is used, as the low
// bits of such a generator repeat after short periods.
Bytes pseudorandom(std::size_t n, std::uint32_t seed)
{
    Bytes v(n);
    for (auto& b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return v;
}

}  // namespace

// Each pack code, from its reference byte; a continuation block goes on from the state the
// sound block left, and reads of any size give the same samples.
TEST(VocAdpcm, SoundBlasterAdpcmDecodesAsTheNotes)
{
    for (int pack : {1, 2, 3}) {
        SCOPED_TRACE(pack);
        Bytes first = pseudorandom(300, static_cast<std::uint32_t>(pack));
        Bytes more = pseudorandom(77, 40 + static_cast<std::uint32_t>(pack));
        ByteBuilder b = vochead();
        // The length counts the rate code, the pack code and the reference byte, hence + 3.
        block(b, 1, static_cast<std::uint32_t>(first.size()) + 3).u8(131).u8(static_cast<unsigned>(pack)).u8(200);
        b.bytes(first);
        // The continuation has no reference byte; all its bytes are codes. That is why the model
        // runs over both pieces joined into one.
        block(b, 2, static_cast<std::uint32_t>(more.size())).bytes(more).u8(0);
        Bytes all = first;
        all.insert(all.end(), more.begin(), more.end());
        std::vector<Sample> want = sbmodel(pack, 200, all);
        // Small requests such as 1 end between the codes of a byte, so the reader must keep its
        // place in the byte, the value and the scale from one call to the next.
        for (int n : {4096, 1, 2, 3, 5, 7}) {
            ReadOutcome o = readvoc(b, n);
            EXPECT_EQ(o.failure, "");
            EXPECT_EQ(o.samples, want) << "reads of " << n;
        }
    }
}

// A second sound block starts again from its own reference byte; one cut short gives what
// its bytes hold and fails as a short file.
TEST(VocAdpcm, EachSoundBlockHasItsReferenceAndACutBlockFails)
{
    Bytes data = pseudorandom(50, 7);
    ByteBuilder b = vochead();
    // Both blocks hold the same codes and differ in their reference, so a value or scale carried
    // over from the first block would show in the second.
    for (int reference : {10, 250}) {
        block(b, 1, static_cast<std::uint32_t>(data.size()) + 3).u8(131).u8(1).u8(static_cast<unsigned>(reference));
        b.bytes(data);
    }
    std::vector<Sample> want = sbmodel(1, 10, data);
    std::vector<Sample> second = sbmodel(1, 250, data);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(readvoc(ByteBuilder(b).u8(0)).samples, want);
    ByteBuilder cut = vochead();
    // The length 100 promises 97 bytes of codes after the three fields, and 50 are there. They
    // give 101 samples: the reference and two for each byte.
    block(cut, 1, 100).u8(131).u8(1).u8(128).bytes(data);
    ReadOutcome o = readvoc(cut);
    EXPECT_EQ(o.samples.size(), 1 + 2 * data.size());
    EXPECT_EQ(o.failure, "VOC input: short file");
}

// Codec 0x0200: the last value scaled by 254/256 plus ((2m + 1) × step) / 8, the step scaled
// by the adaptation factor and held to 511..32767; it goes on from block to block.
TEST(VocAdpcm, CreativeSixteenBitAdpcmDecodesAsItsDefinition)
{
    // Factors in 256ths: 230 makes the step smaller after magnitudes 0 to 3, and 307 to 614 make
    // it larger after 4 to 7.
    static const int adapt[8] = {230, 230, 230, 230, 307, 409, 512, 614};
    Bytes data = pseudorandom(400, 3);
    ByteBuilder b = vochead();
    // 150 bytes go into the sound block and 250 into the continuation, while the expected samples
    // are worked out over all 400 in one run. A predictor or step reset at the second block would
    // therefore show.
    sound9(b, 11025, 4, 1, 0x200, Bytes(data.begin(), data.begin() + 150));
    block(b, 2, 250).bytes(Bytes(data.begin() + 150, data.end())).u8(0);
    std::vector<Sample> want;
    // The block carries no reference byte, so decoding starts from 0 with the smallest step.
    int predictor = 0, step = 511;
    for (std::uint8_t byte : data) {
        for (int nibble : {byte >> 4, byte & 15}) {
            int m = nibble & 7;
            // Starting from 0 with step 511, the nibble 7 gives (15 * 511) >> 3 = 958, and the
            // step becomes (614 * 511) >> 8 = 1225. A nibble 15 after it gives 950 - 2296 = -1346,
            // where 950 is 958 scaled by 254/256. The step is updated last, since the difference
            // uses the old one.
            int diff = ((2 * m + 1) * step) >> 3;
            predictor = std::clamp(((predictor * 254) >> 8) + ((nibble & 8) ? -diff : diff), -32768, 32767);
            step = std::clamp((adapt[m] * step) >> 8, 511, 32767);
            want.push_back(static_cast<Sample>(static_cast<std::uint32_t>(predictor) << 16));
        }
    }
    // With 1 or 3 samples a call, reading stops after the high nibble of a byte, and the low one
    // must open the next call.
    for (int n : {4096, 1, 3}) {
        ReadOutcome o = readvoc(b, n);
        EXPECT_EQ(o.failure, "");
        EXPECT_EQ(o.samples, want) << "reads of " << n;
    }
}
