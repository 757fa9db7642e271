/*
 * Drives the WAV reader and writer through wavformat, on files held in memory. A read test builds
 * the bytes with ByteBuilder or wavfile and puts them in a MemSoundFile. It then calls beginread,
 * which fills params or stops with a message that fatalof returns, and takes the samples with
 * readsamples. A write test goes the other way: it sets params, calls beginwrite, write and
 * endwrite in that order, and compares contents() with bytes laid out by hand. Samples are 32 bits
 * wide with the file's value in the top bits, so the expected numbers are shifted up.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "core/diagnostics.h"
#include "formats/formats.h"
#include "support/support.h"

namespace {

// Gives the header up to the end of fmt, and the caller appends the data chunk or leaves it out.
// Byte rate and block align come from whole-number division, so one channel of 4 bits gets a block
// align of 1 * 4 / 8 = 0. The MS ADPCM refusal below counts on that 0.
ByteBuilder wavhead(std::uint32_t fmtlen, std::uint32_t tag, std::uint32_t ch, std::uint32_t rate, std::uint32_t bits)
{
    ByteBuilder b;
    // The RIFF length stays 0 here, and the tests that read this header still expect their
    // samples, so the reader must not take that length as the end of the file.
    b.tag("RIFF")
        .le32(0)
        .tag("WAVE")
        .tag("fmt ")
        .le32(fmtlen)
        .le16(tag)
        .le16(ch)
        .le32(rate)
        .le32(rate * ch * bits / 8)
        .le16(ch * bits / 8)
        .le16(bits);
    // The fields above fill 16 bytes. The test keeps the unsigned subtraction from wrapping to a
    // huge count when fmtlen is smaller than that.
    if (fmtlen > 16)
        b.zeros(fmtlen - 16);
    return b;
}

}  // namespace

// A data length of 4 bytes gives two 16-bit samples. The LIST chunk behind them would show up as
// four more samples if the reader ran on to the end of the file.
TEST(WavRead, DataLengthLimitsTheSamples)
{
    // With fmtlen 18 two zero bytes follow the known fields, and the reader has to step over them
    // to find the data chunk.
    MemSoundFile f(wavhead(18, 1, 1, 8000, 16).tag("data").le32(4).le16(0x1234).le16(0x8000).tag("LIST").le32(0));
    wavformat.beginread(f.get());
    EXPECT_EQ(f->params.rate, 8000);
    EXPECT_EQ(f->params.size, SIZE_SHORTS);
    EXPECT_EQ(readsamples(wavformat, f.get()), (std::vector<Sample>{0x12340000, INT32_MIN}));
}

// Unsigned 8-bit samples have their zero at 0x80: 0xFF is 127 above it and reads as 127 << 24 =
// 0x7F000000, while 0x00 is 128 below it and reads as INT32_MIN.
TEST(WavRead, EightBitIsUnsignedAndLongDataLengthsReadToTheEnd)
{
    // The stated length runs far past the three bytes present, so the end of the file ends the
    // data. Three bytes are one and a half stereo frames, and the odd last sample is still
    // expected.
    MemSoundFile f(wavhead(16, 1, 2, 22050, 8).tag("data").le32(0xFFFFFFFF).u8(0x80).u8(0xFF).u8(0x00));
    wavformat.beginread(f.get());
    EXPECT_EQ(f->params.channels, 2);
    EXPECT_EQ(f->params.style, STYLE_UNSIGNED);
    EXPECT_EQ(readsamples(wavformat, f.get()), (std::vector<Sample>{0, 0x7F000000, INT32_MIN}));
}

// Headers that beginread must turn down, each with the exact message, so a change of wording in
// the reader needs the same change here.
TEST(WavRead, Refusals)
{
    struct Case {
        Bytes file;
        std::string message;
    };
    // The first cases show the order of the checks: "RIFY" and a lone "RI" fail at the first tag,
    // while "RIFX" and a lone "RIFF" pass it and fail at the WAVE tag. Among the formats, a known
    // tag with an unfit width is refused for its size, and an unknown tag for its format. The last
    // case has a good fmt and then nothing.
    const Case cases[] = {
        {ByteBuilder().tag("RIFY").zeros(40), "Not a RIFF file"},
        {ByteBuilder().tag("RIFX").zeros(40), "Not a WAVE file"},
        {ByteBuilder().tag("RI"), "Not a RIFF file"},
        {ByteBuilder().tag("RIFF"), "Not a WAVE file"},
        {ByteBuilder().tag("RIFF").le32(0).tag("AVI ").zeros(30), "Not a WAVE file"},
        {ByteBuilder().tag("RIFF").le32(0).tag("WAVE").tag("LIST").zeros(30), "Missing fmt spec"},
        {wavhead(16, 3, 1, 8000, 16).tag("data").le32(0), "Don't understand size"},
        {wavhead(16, 1, 1, 8000, 0).tag("data").le32(0), "Don't understand size"},
        {wavhead(16, 1, 1, 8000, 33).tag("data").le32(0),
         "Don't understand size: PCM of 33 bits is wider than the 32 read here"},
        {wavhead(16, 1, 1, 8000, 64).tag("data").le32(0),
         "Don't understand size: PCM of 64 bits is wider than the 32 read here"},
        {wavhead(16, 6, 1, 8000, 16).tag("data").le32(0), "Don't understand size"},
        {wavhead(16, 7, 1, 8000, 4).tag("data").le32(0), "Don't understand size"},
        {wavhead(16, 0x99, 1, 8000, 4).tag("data").le32(0), "Don't understand format"},
        {wavhead(20, 0x31, 1, 8000, 0).tag("data").le32(0),
         "WAV format 0x31 (GSM 6.10) is not supported; 'ffmpeg -i mem -c:a pcm_s16le out.wav' decodes it"},
        {wavhead(30, 0x55, 1, 8000, 0).tag("data").le32(0),
         "WAV format 0x55 (MP3) is not supported; 'ffmpeg -i mem -c:a pcm_s16le out.wav' decodes it"},
        {wavhead(16, 2, 1, 8000, 4).tag("data").le32(0), "MS ADPCM blocks of 0 bytes are smaller than their header"},
        {wavhead(16, 1, 1, 8000, 16), "Missing data portion"},
    };
    // Every case gets a MemSoundFile of its own, so neither the read position nor params carry
    // over from the header before.
    for (const Case& c : cases) {
        MemSoundFile f(c.file);
        EXPECT_EQ(fatalof([&] { wavformat.beginread(f.get()); }), c.message);
    }
}

namespace {

// Four 16-bit samples, and the Samples they read as.
const Bytes PCM = le16s({0x1234, -2, 0x7FFF, -0x8000});
// A 16-bit value takes the upper half of a Sample: -2 reads as -2 * 65536 = -0x20000, and -0x8000
// as INT32_MIN.
const std::vector<Sample> PCMREAD = {0x12340000, -0x20000, 0x7FFF0000, INT32_MIN};

// Puts the given chunks around the fmt and data of a default WavSpec, with PCM as the data. The
// arguments must be whole chunks, headers and pad bytes included, and an empty one adds nothing.
Bytes withchunks(const Bytes& before, const Bytes& between, const Bytes& after = {})
{
    WavSpec w;
    w.before = before;
    w.between = between;
    w.data = PCM;
    w.after = after;
    return wavfile(w);
}

}  // namespace

// The reader has to walk over chunks it has no use for, wherever they lie, and come out with the
// same format and samples. Cases without a message are read to the end and compared with PCMREAD.
TEST(WavRead, ChunkOrders)
{
    // The ISFT text is 5 bytes with its closing null, so a sixth byte pads it to an even length.
    const Bytes list = riffchunk("LIST", ByteBuilder().tag("INFO").tag("ISFT").le32(5).tag("tool").u8(0).u8(0));
    const Bytes odd = riffchunk("JUNK", Bytes(7, 0x55));  // with its pad byte
    const Bytes fmt = riffchunk("fmt ", wavfmt(WavSpec{}));
    const Bytes data = riffchunk("data", PCM);
    // The first 12 bytes of a file, for cases that lay out their chunks by hand because withchunks
    // would give them correct lengths or the usual order.
    const Bytes riff = ByteBuilder().tag("RIFF").le32(0).tag("WAVE");
    struct Case {
        const char* label;
        Bytes file;
        std::string message;  // empty: reads as PCMREAD
    };
    // Where the stated and the real layout differ, the reader must find the next chunk from what
    // is there: after a JUNK of 3 bytes, fmt follows at once or after a pad byte, and a fmt stated
    // as 14 bytes still holds 16. The second fmt says float, two channels and 1 Hz, so params
    // would show it if it were used. A length past the end swallows the chunks behind it, and the
    // message names the first one not found.
    const Case cases[] = {
        {"the plain layout", withchunks({}, {}), ""},
        {"a chunk before fmt", withchunks(riffchunk("bext", Bytes(602, 0)), {}), ""},
        {"JUNK and PAD before fmt",
         withchunks(ByteBuilder().bytes(riffchunk("JUNK", Bytes(28, 0))).bytes(riffchunk("PAD ", Bytes(4, 0))), {}),
         ""},
        {"LIST between fmt and data", withchunks({}, list), ""},
        {"fact, PAD, cue and LIST between",
         withchunks({}, ByteBuilder()
                            .bytes(riffchunk("fact", le16s({4, 0})))
                            .bytes(riffchunk("PAD ", Bytes(2000, 0)))
                            .bytes(riffchunk("cue ", Bytes(28, 1)))
                            .bytes(list)),
         ""},
        {"odd lengths with their pad bytes", withchunks(odd, ByteBuilder().bytes(odd).bytes(riffchunk("zero", {}))),
         ""},
        {"an odd length whose pad byte was left out",
         ByteBuilder().bytes(riff).tag("JUNK").le32(3).tag("abc").bytes(fmt).bytes(data), ""},
        {"a chunk after data", withchunks({}, {}, list), ""},
        {"a second fmt is passed over",
         ByteBuilder().bytes(riff).bytes(fmt).tag("fmt ").le32(16).le16(3).le16(2).le32(1).zeros(8).bytes(data), ""},
        {"a fmt of 17 bytes and no pad byte, as it read before",
         ByteBuilder().bytes(riff).tag("fmt ").le32(17).bytes(wavfmt(WavSpec{})).u8(0).bytes(data), ""},
        {"a fmt of 17 bytes and its pad byte",
         ByteBuilder().bytes(riff).tag("fmt ").le32(17).bytes(wavfmt(WavSpec{})).u8(0).u8(0).bytes(data), ""},
        {"a fmt of 60 bytes",
         ByteBuilder().bytes(riff).tag("fmt ").le32(60).bytes(wavfmt(WavSpec{})).zeros(44).bytes(data), ""},
        {"a fmt shorter than its fields, which are read all the same",
         ByteBuilder().bytes(riff).tag("fmt ").le32(14).bytes(wavfmt(WavSpec{})).bytes(data), ""},
        {"the RIFF length of a streaming writer",
         ByteBuilder().tag("RIFF").le32(0xFFFFFFFF).tag("WAVE").bytes(list).bytes(fmt).bytes(data), ""},
        {"data before fmt", ByteBuilder().bytes(riff).bytes(data).bytes(fmt), "Missing fmt spec"},
        {"no chunk at all", riff, "Missing fmt spec"},
        {"only other chunks", ByteBuilder().bytes(riff).bytes(list).bytes(odd), "Missing fmt spec"},
        {"a chunk before fmt that runs past the end",
         ByteBuilder().bytes(riff).tag("LIST").le32(1000).bytes(fmt).bytes(data), "Missing fmt spec"},
        {"a chunk after fmt that runs past the end",
         ByteBuilder().bytes(riff).bytes(fmt).tag("LIST").le32(0xFFFFFFF0).bytes(data), "Missing data portion"},
        {"fmt and other chunks, no data", ByteBuilder().bytes(riff).bytes(fmt).bytes(list), "Missing data portion"},
        {"a header cut inside the next chunk header", ByteBuilder().bytes(riff).bytes(fmt).tag("da"),
         "Missing data portion"},
    };
    for (const Case& c : cases) {
        MemSoundFile f(c.file);
        std::string message = fatalof([&] { wavformat.beginread(f.get()); });
        EXPECT_EQ(message, c.message) << c.label;
        // Goes on only when success was both expected and seen. A case that failed against
        // expectation is already reported, and its params and samples would mean nothing.
        if (!c.message.empty() || !message.empty())
            continue;
        EXPECT_EQ(f->params.rate, 8000) << c.label;
        EXPECT_EQ(f->params.channels, 1) << c.label;
        EXPECT_EQ(f->params.size, SIZE_SHORTS) << c.label;
        EXPECT_EQ(readsamples(wavformat, f.get()), PCMREAD) << c.label;
    }
}

// Format 0xFFFE leaves the real format to a GUID in the fmt extension. These cases settle which
// GUIDs and extension lengths the reader takes, and that the samples then read as they do under a
// plain header.
TEST(WavRead, Extensible)
{
    // A complete extension, starting with its own 16-bit length. The last case drops those two
    // bytes and states 6 instead, so the GUID is present but lies beyond the stated length and
    // must not be used.
    const Bytes extension = extensiblefmt(16, 0x4);
    struct Case {
        const char* label;
        int channels;
        int bits;
        Bytes extra;
        std::string message;
    };
    // The GUID's first number is the format code and the rest names its family. Code 1 is taken
    // under the Ambisonic family, but code 2 there is refused. The message prints the first three
    // numbers by value, not in file order: bytes 21 07 D3 11 appear as 0721-11d3. Valid bits lower
    // than the container's, such as 12 in 16, leave the samples unchanged.
    const Case cases[] = {
        {"PCM, stereo", 2, 16, extensiblefmt(16, 0x3), ""},
        {"PCM, 3 channels", 3, 16, extensiblefmt(16, 0x7), ""},
        {"PCM, fewer valid bits than the container's", 1, 16, extensiblefmt(12, 0x4), ""},
        {"PCM, 8 bits (unsigned, as plain 8-bit)", 1, 8, extensiblefmt(8, 0x4), ""},
        {"PCM, 12 bits, read in 16-bit units", 1, 12, extensiblefmt(12, 0x4), ""},
        {"PCM under a GUID of another family (Ambisonic B-format)", 1, 16,
         ByteBuilder().le16(22).le16(16).le32(4).le32(1).le16(0x0721).le16(0x11D3).bytes(
             {0x86, 0x44, 0xC8, 0xC1, 0xCA, 0, 0, 0}),
         ""},
        {"ADPCM under a GUID of another family", 1, 16,
         ByteBuilder().le16(22).le16(16).le32(4).le32(2).le16(0x0721).le16(0x11D3).bytes(
             {0x86, 0x44, 0xC8, 0xC1, 0xCA, 0, 0, 0}),
         "Don't understand format: sub-format GUID 00000002-0721-11d3-8644-c8c1ca000000"},
        {"a sub-format of no family", 1, 16, ByteBuilder().le16(22).le16(16).le32(4).bytes(Bytes(16, 0xAB)),
         "Don't understand format: sub-format GUID abababab-abab-abab-abab-abababababab"},
        {"no extension", 1, 16, ByteBuilder().le16(0), "Don't understand format"},
        {"an extension shorter than 22", 1, 16,
         ByteBuilder().le16(6).bytes(Bytes(extension.begin() + 2, extension.end())), "Don't understand format"},
    };
    for (const Case& c : cases) {
        WavSpec w;
        w.format = 0xFFFE;
        w.channels = c.channels;
        w.bits = c.bits;
        w.fmtextra = c.extra;
        w.between = riffchunk("fact", le16s({4, 0}));
        // The 8-bit case needs bytes of its own, chosen on both sides of 0x80. Read as 8-bit data,
        // PCM would give eight samples and not the four in PCMREAD.
        w.data = c.bits == 8 ? Bytes{0x80, 0xFF, 0x00, 0x81, 0x7F, 0x01} : PCM;
        MemSoundFile f(wavfile(w));
        std::string message = fatalof([&] { wavformat.beginread(f.get()); });
        EXPECT_EQ(message, c.message) << c.label;
        if (!c.message.empty() || !message.empty())
            continue;
        EXPECT_EQ(f->params.channels, c.channels) << c.label;
        // All four samples are expected for each channel count. With 3 channels they make one
        // frame and a third, and the unfinished frame is still delivered.
        std::vector<Sample> want = PCMREAD;
        if (c.bits == 8) {
            EXPECT_EQ(f->params.style, STYLE_UNSIGNED) << c.label;
            // Each value is (byte - 0x80) << 24: 0x81 gives 0x01000000, 0x7F gives -0x01000000 and
            // 0x01 gives -0x7F000000.
            want = {0, 0x7F000000, INT32_MIN, 0x01000000, -0x01000000, -0x7F000000};
        }
        EXPECT_EQ(readsamples(wavformat, f.get()), want) << c.label;
    }
}

namespace {

// Takes the bits of each float as they are, so a NaN and the tiny values reach the file unchanged,
// and le32 fixes the byte order whatever the host's is.
Bytes le32floats(const std::vector<float>& v)
{
    ByteBuilder b;
    for (float x : v)
        b.le32(std::bit_cast<std::uint32_t>(x));
    return b;
}

// The same values in the byte order of a RIFX file.
Bytes be32floats(const std::vector<float>& v)
{
    ByteBuilder b;
    for (float x : v)
        b.be32(std::bit_cast<std::uint32_t>(x));
    return b;
}

// Writes the low 32 bits and then the high 32 bits, which together make one little-endian 64-bit
// number.
Bytes le64floats(const std::vector<double>& v)
{
    ByteBuilder b;
    for (double x : v) {
        auto u = std::bit_cast<std::uint64_t>(x);
        b.le32(static_cast<std::uint32_t>(u)).le32(static_cast<std::uint32_t>(u >> 32));
    }
    return b;
}

// Values on each side of the conversion's edges, and the Samples they read as: x * 2^31 to
// the nearest, ties to even, saturated; not a number is 0.
const std::vector<float> FLOATS = {0.5f, -1.0f, 1.0f, 2.0f, -3.0f, std::nanf(""), 0x1p-32f, 0x3p-32f, -0x1p-8f};
// The ties, worked out: 0x1p-32 * 2^31 = 0.5 goes to the even 0, and 0x3p-32 * 2^31 = 1.5 goes to
// the even 2. 1.0 would be 2^31, one more than a Sample holds, and so stops at INT32_MAX. -0x1p-8
// is exactly -2^23 = -0x800000.
const std::vector<Sample> FLOATREAD = {0x40000000, INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, 0, 0, 2, -0x800000};

}  // namespace

// Format 3 and extensible float at 32 and 64 bits read through the one conversion, and the
// values beyond -1.0 and 1.0 are counted.
TEST(WavRead, FloatingPoint)
{
    // Every float is exact as a double, so the 64-bit cases start from the same values and the
    // same expected Samples.
    std::vector<double> doubles(FLOATS.begin(), FLOATS.end());
    // These two need more than the 24 significant bits of a float, so they are in the 64-bit cases
    // only. The first is exactly INT32_MAX. The second is halfway to 2^31, rounds up to that even
    // number and must saturate, not wrap to INT32_MIN.
    doubles.push_back(0x7FFFFFFFp-31);
    doubles.push_back(0x7FFFFFFF.8p-31);
    std::vector<Sample> doubleread = FLOATREAD;
    doubleread.push_back(INT32_MAX);
    doubleread.push_back(INT32_MAX);
    struct Case {
        const char* label;
        int format;
        int bits;
        Bytes extra;
        Bytes data;
        int size;
        std::vector<Sample> want;
    };
    const Case cases[] = {
        {"format 3, 32 bits", 3, 32, {}, le32floats(FLOATS), SIZE_FLOATS, FLOATREAD},
        {"format 3, 64 bits", 3, 64, {}, le64floats(doubles), SIZE_DOUBLES, doubleread},
        {"extensible float, 32 bits", 0xFFFE, 32, extensiblefmt(32, 0x4, 3), le32floats(FLOATS), SIZE_FLOATS,
         FLOATREAD},
        {"extensible float, 64 bits", 0xFFFE, 64, extensiblefmt(64, 0x4, 3), le64floats(doubles), SIZE_DOUBLES,
         doubleread},
    };
    for (const Case& c : cases) {
        WavSpec w;
        w.format = c.format;
        w.bits = c.bits;
        w.fmtextra = c.extra;
        w.data = c.data;
        MemSoundFile f(wavfile(w));
        wavformat.beginread(f.get());
        EXPECT_EQ(f->params.size, c.size) << c.label;
        EXPECT_EQ(f->params.style, STYLE_SIGNED) << c.label;
        EXPECT_EQ(readsamples(wavformat, f.get()), c.want) << c.label;
        // Two values count as clipped, 2.0 and -3.0. 1.0 also ends at INT32_MAX but is not beyond
        // the range, and neither NaN nor the double that rounds up to 2^31 adds to the count. The
        // check follows the read because the conversion does the counting.
        EXPECT_EQ(f->clipped, 2u) << c.label;
    }
}

// RIFX: every number big-endian, the samples too, in each layout the reader walks.
TEST(WavRead, Rifx)
{
    // Builds a mono file at 8000 Hz with every number big-endian. The chunks in `between` go in
    // twice, before fmt and again before data, so one case tests the walk in both places.
    auto rifx = [](std::uint32_t format, std::uint32_t bits, const Bytes& extra, const Bytes& between,
                   const Bytes& data) {
        ByteBuilder fmt;
        fmt.be16(format).be16(1).be32(8000).be32(8000 * bits / 8).be16(bits / 8).be16(bits).bytes(extra);
        // The finished fmt is needed as bytes first, because its length is written ahead of it and
        // depends on `extra`.
        Bytes body = fmt;
        return ByteBuilder()
            .tag("RIFX")
            .be32(0)
            .tag("WAVE")
            .bytes(between)
            .tag("fmt ")
            .be32(static_cast<std::uint32_t>(body.size()))
            .bytes(body)
            .bytes(between)
            .tag("data")
            .be32(static_cast<std::uint32_t>(data.size()))
            .bytes(data)
            .get();
    };
    // Three bytes and a pad byte. Read in the wrong order the length would be 0x03000000 and the
    // walk would run off the end of the file.
    const Bytes odd = ByteBuilder().tag("JUNK").be32(3).bytes({1, 2, 3, 0});
    // The extension as a big-endian writer puts it: the GUID's first three numbers big-endian.
    const Bytes extension = ByteBuilder().be16(22).be16(24).be32(4).be32(1).be16(0).be16(0x10).bytes(
        {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    struct Case {
        const char* label;
        Bytes file;
        int size;
        std::vector<Sample> want;
    };
    // The 24-bit values sit in the top three bytes of a Sample: FF FF FE is -2 and reads as -2 *
    // 256 = -0x200. Single bytes have no order, so 8-bit samples read as they do in a RIFF file.
    const Case cases[] = {
        {"16 bits", rifx(1, 16, {}, {}, be16s({0x1234, -2})), SIZE_SHORTS, {0x12340000, -0x20000}},
        {"16 bits after an odd chunk", rifx(1, 16, {}, odd, be16s({0x1234, -2})), SIZE_SHORTS, {0x12340000, -0x20000}},
        {"24 bits", rifx(1, 24, {}, {}, {0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFE}), SIZE_24BIT, {0x12345600, -0x200}},
        {"extensible, 24 bits", rifx(0xFFFE, 24, extension, {}, {0x12, 0x34, 0x56}), SIZE_24BIT, {0x12345600}},
        {"8 bits, unsigned", rifx(1, 8, {}, {}, {0x80, 0xFF}), SIZE_BYTES, {0, 0x7F000000}},
        {"float", rifx(3, 32, {}, {}, be32floats({0.5f, -0.25f})), SIZE_FLOATS, {0x40000000, -0x20000000}},
    };
    for (const Case& c : cases) {
        MemSoundFile f(c.file);
        std::string message = fatalof([&] { wavformat.beginread(f.get()); });
        // Ends the whole test at the first header that fails, unlike the EXPECT checks, which go
        // on to the next case.
        ASSERT_EQ(message, "") << c.label;
        EXPECT_EQ(f->params.rate, 8000) << c.label;
        EXPECT_EQ(f->params.size, c.size) << c.label;
        EXPECT_EQ(readsamples(wavformat, f.get()), c.want) << c.label;
    }
}

// PCM whose bits do not fill its units is read by the unit, its bits as they lie.
TEST(WavRead, FewerBitsThanTheUnit)
{
    struct Case {
        int bits;
        int align;
        Bytes data;
        int size;
        std::vector<Sample> want;
    };
    // The unit's low bits are neither masked nor shifted away. In the 5-bit case 0xF8 reads as
    // 0xF8 - 0x80 = 0x78 in the top byte. In the 20-bit case F0 FF FF is -16 as a 24-bit number
    // and reads as -16 * 256 = -0x1000.
    const Case cases[] = {
        {5, 1, {0x80, 0xF8, 0x08}, SIZE_BYTES, {0, 0x78000000, -0x78000000}},
        {12, 2, le16s({0x1230, -16}), SIZE_SHORTS, {0x12300000, -0x100000}},
        {20, 3, {0x00, 0x45, 0x23, 0xF0, 0xFF, 0xFF}, SIZE_24BIT, {0x23450000, -0x1000}},
    };
    for (const Case& c : cases) {
        // The header is laid out here because wavhead would round the block align down: 12 bits
        // would give 12 / 8 = 1 byte where the unit has 2.
        ByteBuilder b;
        b.tag("RIFF").le32(0).tag("WAVE").tag("fmt ").le32(16).le16(1).le16(1).le32(8000);
        b.le32(8000 * static_cast<std::uint32_t>(c.align)).le16(static_cast<std::uint32_t>(c.align));
        b.le16(static_cast<std::uint32_t>(c.bits)).tag("data").le32(static_cast<std::uint32_t>(c.data.size()));
        b.bytes(c.data);
        MemSoundFile f(b);
        wavformat.beginread(f.get());
        EXPECT_EQ(f->params.size, c.size) << c.bits;
        EXPECT_EQ(readsamples(wavformat, f.get()), c.want) << c.bits;
    }
}

// Floating-point output is format 3 at 32 or 64 bits, in the writer's layout.
TEST(WavWrite, FloatingPoint)
{
    for (int size : {SIZE_FLOATS, SIZE_DOUBLES}) {
        MemSoundFile f;
        f->params = AudioParams{96000, size, STYLE_SIGNED, 2};
        wavformat.beginwrite(f.get());
        std::vector<Sample> s = {0x40000000, INT32_MIN};
        // The count is in Samples, not frames: these two make one stereo frame.
        wavformat.write(f.get(), s.data(), 2);
        wavformat.endwrite(f.get());
        const std::uint32_t bytes = size == SIZE_FLOATS ? 4 : 8;
        ByteBuilder expected;
        // The header is 80 bytes long, and the RIFF length leaves out the first 8: 72 plus the
        // data bytes.
        expected.tag("RIFF").le32(72 + 2 * bytes).tag("WAVE").tag("JUNK").le32(28).zeros(28);
        expected.tag("fmt ").le32(16).le16(3).le16(2).le32(96000);
        expected.le32(96000 * 2 * bytes).le16(2 * bytes).le16(8 * bytes).tag("data").le32(2 * bytes);
        if (size == SIZE_FLOATS)
            expected.bytes(le32floats({0.5f, -1.0f}));
        else
            expected.bytes(le64floats({0.5, -1.0}));
        EXPECT_EQ(f.contents(), expected.get()) << size;
    }
}

// Checks the header twice: as beginwrite leaves it, before any length is known, and after endwrite
// has gone back and filled the lengths in.
TEST(WavWrite, HeaderRewrittenWithTheLengths)
{
    MemSoundFile f;
    f->params = AudioParams{8000, SIZE_SHORTS, STYLE_UNSIGNED, 2};
    wavformat.beginwrite(f.get());
    // beginwrite puts the format it really writes back into params. 16-bit WAV is signed, so the
    // unsigned request is replaced.
    EXPECT_EQ(f->params.style, STYLE_SIGNED);
    // Lengths unknown, as an output that cannot seek keeps them, and room for a ds64 chunk.
    ByteBuilder provisional;
    provisional.tag("RIFF")
        .le32(0xFFFFFFFF)
        .tag("WAVE")
        .tag("JUNK")
        .le32(28)
        .zeros(28)
        .tag("fmt ")
        .le32(16)
        .le16(1)
        .le16(2)
        .le32(8000)
        .le32(32000)
        .le16(4)
        .le16(16)
        .tag("data")
        .le32(0xFFFFFFFF);
    EXPECT_EQ(f.contents(), provisional.get());
    std::vector<Sample> s(500, 0);
    // Two calls, so the final length must be the sum over all writes: 500 Samples of 2 bytes make
    // 1000 bytes of data, and the RIFF length is 1000 + 72.
    wavformat.write(f.get(), s.data(), 250);
    wavformat.write(f.get(), s.data(), 250);
    wavformat.endwrite(f.get());
    Bytes all = f.contents();
    ByteBuilder expected;
    expected.tag("RIFF")
        .le32(1072)
        .tag("WAVE")
        .tag("JUNK")
        .le32(28)
        .zeros(28)
        .tag("fmt ")
        .le32(16)
        .le16(1)
        .le16(2)
        .le32(8000)
        .le32(32000)
        .le16(4)
        .le16(16)
        .tag("data")
        .le32(1000);
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 80), expected.get());
    EXPECT_EQ(all.size(), 1080u);
}

TEST(WavWrite, SizesAndStyles)
{
    struct Case {
        int size;
        int style;
        int wantsize;
        int wantstyle;
        int tag;
        int bits;
    };
    // A style the width cannot have in WAV falls back to the one it can: 8-bit signed becomes
    // unsigned, and A-law at 16 bits becomes signed PCM. SIZE_IEEE is written as 32-bit integers,
    // not as floats.
    const Case cases[] = {
        {SIZE_BYTES, STYLE_SIGNED, SIZE_BYTES, STYLE_UNSIGNED, 1, 8},
        {SIZE_BYTES, STYLE_ULAW, SIZE_BYTES, STYLE_ULAW, 7, 8},
        {SIZE_BYTES, STYLE_ALAW, SIZE_BYTES, STYLE_ALAW, 6, 8},
        {SIZE_SHORTS, STYLE_UNSIGNED, SIZE_SHORTS, STYLE_SIGNED, 1, 16},
        {SIZE_SHORTS, STYLE_ALAW, SIZE_SHORTS, STYLE_SIGNED, 1, 16},
        {SIZE_24BIT, STYLE_SIGNED, SIZE_24BIT, STYLE_SIGNED, 1, 24},
        {SIZE_24BIT, STYLE_UNSIGNED, SIZE_24BIT, STYLE_SIGNED, 1, 24},
        {SIZE_LONGS, STYLE_UNSIGNED, SIZE_LONGS, STYLE_SIGNED, 1, 32},
        {SIZE_FLOATS, STYLE_SIGNED, SIZE_FLOATS, STYLE_SIGNED, 3, 32},
        {SIZE_DOUBLES, STYLE_SIGNED, SIZE_DOUBLES, STYLE_SIGNED, 3, 64},
        {SIZE_IEEE, STYLE_SIGNED, SIZE_LONGS, STYLE_SIGNED, 1, 32},
    };
    for (const Case& c : cases) {
        MemSoundFile f;
        f->params = AudioParams{8000, c.size, c.style, 2};
        wavformat.beginwrite(f.get());
        EXPECT_EQ(f->params.size, c.wantsize) << c.size << " " << c.style;
        EXPECT_EQ(f->params.style, c.wantstyle) << c.size << " " << c.style;
        Bytes head = f.contents();
        // The fmt fields start at byte 56: 12 for RIFF and WAVE, 36 for the JUNK chunk and 8 for
        // fmt's own header. The format tag is at 56, bytes per second at 64, block align at 68 and
        // bits at 70. Single bytes are enough because the expected values are below 256.
        EXPECT_EQ(head[56], c.tag) << c.size << " " << c.style;
        EXPECT_EQ(head[70], c.bits) << c.size << " " << c.style;
        EXPECT_EQ(head[68], c.bits / 4) << "block align of two channels";
        // Three of the four bytes do, since the largest value here is 8000 * 64 / 4 = 128000.
        EXPECT_EQ(head[64] | head[65] << 8 | head[66] << 16, 8000 * c.bits / 4) << "bytes per second";
    }
    // Silence in unsigned 8-bit is 0x80, not 0. endwrite is not called, so the last byte of the
    // file is the sample itself.
    MemSoundFile f;
    f->params = AudioParams{8000, SIZE_BYTES, STYLE_SIGNED, 1};
    wavformat.beginwrite(f.get());
    Sample zero = 0;
    wavformat.write(f.get(), &zero, 1);
    EXPECT_EQ(f.contents().back(), 0x80);
}

// With seekable at 0, endwrite must leave the first 80 bytes as beginwrite wrote them, even though
// this file in memory could be rewritten.
TEST(WavWrite, AStreamMarkedUnseekableKeepsTheProvisionalHeader)
{
    MemSoundFile f;
    f->params = AudioParams{8000, SIZE_SHORTS, STYLE_SIGNED, 1};
    f->seekable = 0;
    wavformat.beginwrite(f.get());
    Bytes provisional = f.contents();
    std::vector<Sample> s(100, 0);
    wavformat.write(f.get(), s.data(), 100);
    wavformat.endwrite(f.get());
    Bytes all = f.contents();
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 80), provisional);
    // The header's 80 bytes and 100 samples of 2 bytes, with nothing added at the end.
    EXPECT_EQ(all.size(), 280u);
}

TEST(WavWrite, ChannelCountsTheHeaderCannotHold)
{
    // The block alignment (bytes per frame) is a 16-bit field.
    struct Case {
        int size;
        int channels;
        std::string message;
    };
    // The limit is 65535 divided by the bytes per sample, rounded down: 65535 channels at 8 bits
    // and 32767 at 16. Zero and negative counts get the same message.
    const Case cases[] = {
        {SIZE_BYTES, 65535, ""},
        {SIZE_BYTES, 65536, "WAV output must have 1 to 65535 channels, not 65536"},
        {SIZE_SHORTS, 32767, ""},
        {SIZE_SHORTS, 32768, "WAV output must have 1 to 32767 channels, not 32768"},
        {SIZE_SHORTS, 1000000, "WAV output must have 1 to 32767 channels, not 1000000"},
        {SIZE_SHORTS, 0, "WAV output must have 1 to 32767 channels, not 0"},
        {SIZE_SHORTS, -3, "WAV output must have 1 to 32767 channels, not -3"},
    };
    for (const Case& c : cases) {
        MemSoundFile f;
        f->params = AudioParams{44100, c.size, STYLE_SIGNED, c.channels};
        EXPECT_EQ(fatalof([&] { wavformat.beginwrite(f.get()); }), c.message) << c.channels;
        Bytes head = f.contents();
        if (!c.message.empty()) {
            // The count must be checked before the first byte goes out, so a refused file stays
            // empty.
            EXPECT_TRUE(head.empty()) << c.channels;
            continue;
        }
        // The slices below reach up to byte 72, so a shorter header has to end the test here.
        ASSERT_EQ(head.size(), 80u);
        // channels, bytes per second and block alignment, all as stored
        std::uint32_t align = static_cast<std::uint32_t>(c.channels * c.size);
        EXPECT_EQ(Bytes(head.begin() + 58, head.begin() + 60), le16s({c.channels}));
        // The arithmetic is unsigned because the product needs all 32 bits: 44100 * 65535 =
        // 2890093500 is above INT32_MAX but still fits the field.
        EXPECT_EQ(Bytes(head.begin() + 64, head.begin() + 72),
                  ByteBuilder().le32(44100 * align).le16(align).le16(c.size * 8).get())
            << c.channels;
    }
}

// The widths and the G.711 formats, plain and as the sub-format of an extensible header.
TEST(WavRead, WidthsAndCodes)
{
    struct Case {
        const char* label;
        std::uint32_t format;
        int bits;
        Bytes data;
        int size;
        int style;
        std::vector<Sample> samples;
    };
    // The G.711 codes are taken in pairs that differ in the sign bit: A-law D5 and 55 give 8 and
    // -8, the smallest steps, and AA and 2A give the largest. u-law has two codes for zero, FF and
    // 7F, and both read as 0.
    const Case cases[] = {
        {"24-bit",
         1,
         24,
         {0x56, 0x34, 0x12, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F},
         SIZE_24BIT,
         STYLE_SIGNED,
         {0x12345600, INT32_MIN, 0x7FFFFF00}},
        {"32-bit",
         1,
         32,
         {0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x80},
         SIZE_LONGS,
         STYLE_SIGNED,
         {0x12345678, INT32_MIN}},
        {"A-law",
         6,
         8,
         {0xD5, 0x55, 0xAA, 0x2A},
         SIZE_BYTES,
         STYLE_ALAW,
         {8 << 16, -8 * 65536, 32256 << 16, -32256 * 65536}},
        {"u-law", 7, 8, {0xFF, 0x7F, 0x80, 0x00}, SIZE_BYTES, STYLE_ULAW, {0, 0, 32124 << 16, -32124 * 65536}},
    };
    for (const Case& c : cases) {
        // The same data goes through both kinds of header and must give the same size, style and
        // samples. In the extensible run the format code moves into the sub-format GUID.
        for (bool extensible : {false, true}) {
            WavSpec w;
            w.format = extensible ? 0xFFFE : c.format;
            w.bits = c.bits;
            if (extensible)
                w.fmtextra = extensiblefmt(c.bits, 0x4, c.format);
            w.data = c.data;
            MemSoundFile f(wavfile(w));
            wavformat.beginread(f.get());
            EXPECT_EQ(f->params.size, c.size) << c.label << " " << extensible;
            EXPECT_EQ(f->params.style, c.style) << c.label << " " << extensible;
            EXPECT_EQ(readsamples(wavformat, f.get()), c.samples) << c.label << " " << extensible;
        }
    }
}
