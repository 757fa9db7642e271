/*
 * Tests an AIFF and AIFF-C reader and writer by comparing bytes, decoded samples and error texts
 * with literal expectations. Builders assemble headers and whole files in memory. A read test
 * passes them to beginread and then pulls samples, while a write test calls beginwrite, write or
 * writeunits, and endwrite before it looks at the bytes. Refusals are caught by fatalof, whose
 * empty result means that the call went through. For sizes near 2 and 4 GiB a stream made of
 * callbacks replaces the file's own, so the length arithmetic is exercised without storing the
 * data.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "core/diagnostics.h"
#include "formats/aiff.h"
#include "formats/formats.h"
#include "support/support.h"

namespace {

// Gives the ten bytes of the 80-bit extended number in which COMM stores the sample rate, as a
// value that can be compared or appended to a ByteBuilder.
Bytes ext(double x)
{
    unsigned char b[10];
    encodeextended(x, b);
    return Bytes(b, b + 10);
}

// Leaves the FORM size, the frame count and the SSND size at 0, so a reader has to take the sound
// data as running to the end of the file. The result ends right after the SSND fields: callers
// append any offset bytes first and then the samples.
ByteBuilder aiffhead(std::uint32_t ch, std::uint32_t bits, const Bytes& rate, std::uint32_t offset = 0,
                     std::uint32_t blocksize = 0)
{
    ByteBuilder b;
    b.tag("FORM")
        .be32(0)
        .tag("AIFF")
        .tag("COMM")
        .be32(18)
        .be16(ch)
        .be32(0)
        .be16(bits)
        .bytes(rate)
        .tag("SSND")
        .be32(0)
        .be32(offset)
        .be32(blocksize);
    return b;
}

// A header whose SSND chunk states its size.
ByteBuilder aiffsized(std::uint32_t ch, std::uint32_t bits, std::uint32_t ssndsize, std::uint32_t offset = 0)
{
    // An SSND size also counts the 8 bytes of its offset and blocksize fields, so callers pass 8
    // plus the length of what they append, such as 8 + 3 for three 8-bit samples. The frame count
    // in COMM stays 0.
    ByteBuilder b;
    b.tag("FORM")
        .be32(0)
        .tag("AIFF")
        .tag("COMM")
        .be32(18)
        .be16(ch)
        .be32(0)
        .be16(bits)
        .bytes(ext(8000))
        .tag("SSND")
        .be32(ssndsize)
        .be32(offset)
        .be32(0);
    return b;
}

// A stream of `size` bytes that keeps only the first head.size(): a file of gigabytes whose
// sound data are zeros. Past the head, writes only move the position (a large block goes
// straight through the stream, without a copy); reads give zeros. A caller's table of
// functions, as the C interface takes one.
struct LongStream {
    // Writes overwrite bytes in here but do not lengthen it, so its size at construction decides
    // how much of the file can be inspected later.
    Bytes head;
    // The length the file claims to have, which may be far more than head holds.
    std::uint64_t size = 0;
    std::uint64_t pos = 0;
    // Owned here because f->fp is only a raw pointer to it.
    std::unique_ptr<Stream> stream;
};

// Serves a read in two parts: bytes still inside head are copied, the rest of the request is
// zeroed. With a 54-byte head, pos 50 and len 10 in a long file, 4 bytes come from head and 6 are
// zeros. At or past the end it returns 0, which tells the caller that the file is over.
std::int64_t longread(void* handle, void* data, std::size_t len)
{
    auto* s = static_cast<LongStream*>(handle);
    auto* buf = static_cast<unsigned char*>(data);
    // The position is compared before subtracting because both are unsigned: with pos beyond size
    // the difference would wrap round to a huge count.
    std::uint64_t n = std::min<std::uint64_t>(len, s->size > s->pos ? s->size - s->pos : 0);
    std::uint64_t kept = s->pos < s->head.size() ? std::min<std::uint64_t>(n, s->head.size() - s->pos) : 0;
    std::memcpy(buf, s->head.data() + s->pos, kept);
    std::memset(buf + kept, 0, n - kept);
    s->pos += n;
    return static_cast<std::int64_t>(n);
}

std::int64_t longwrite(void* handle, const void* data, std::size_t len)
{
    auto* s = static_cast<LongStream*>(handle);
    const auto* buf = static_cast<const unsigned char*>(data);
    // The loop ends where head ends, so a block written past it costs no iteration and its memory
    // is not read here. That is what lets a whole bigblock() go through without its pages being
    // touched.
    for (std::size_t i = 0; i < len && s->pos + i < s->head.size(); ++i)
        s->head[s->pos + i] = static_cast<unsigned char>(buf[i]);
    s->pos += len;
    // Rewriting the header after a seek back to the start must not shrink the file, so the size
    // only grows.
    s->size = std::max(s->size, s->pos);
    return static_cast<std::int64_t>(len);
}

int longseek(void* handle, std::int64_t offset, int whence)
{
    auto* s = static_cast<LongStream*>(handle);
    // The base is signed so that a negative offset from the current position or the end adds up
    // correctly. Any whence other than SEEK_SET and SEEK_CUR counts from the end.
    auto base = static_cast<std::int64_t>(whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : s->size);
    // Moving past the end leaves size alone; only a write extends it.
    s->pos = static_cast<std::uint64_t>(base + offset);
    return 0;
}

std::int64_t longtell(void* handle)
{
    return static_cast<std::int64_t>(static_cast<LongStream*>(handle)->pos);
}

// The initializers are positional, so their order has to match the members of IoTable.
constexpr IoTable LONGIO = {longread, longwrite, longseek, longtell};

// Puts the stream in place of f's own.
void uselongstream(MemSoundFile& f, LongStream& s)
{
    // The stream passes &s to the callbacks as their handle, so s must stay at the same address,
    // and alive, for as long as f uses the stream.
    s.stream = std::make_unique<Stream>(&LONGIO, &s);
    f->fp = s.stream.get();
}

// 1 GiB of address space that nobody touches: the units of a block written to a LongStream.
constexpr int BIGBLOCK = 1 << 30;
// Maps the block on the first call and returns the same address afterwards; it stays mapped until
// the process ends. MAP_NORESERVE asks for no swap space to be set aside for pages that are not
// used. On failure the result is MAP_FAILED, not null, so tests assert on that before using it.
void* bigblock()
{
    static void* p =
        mmap(nullptr, BIGBLOCK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p;
}

// Widens 8-bit values to full-scale Samples by placing each in the top byte: 1 becomes 0x01000000.
// The shift is done unsigned so that a value with its high bit set does not overflow a signed int.
std::vector<Sample> top8(const std::vector<int>& v)
{
    std::vector<Sample> s;
    for (int x : v)
        s.push_back(static_cast<Sample>(static_cast<std::uint32_t>(x) << 24));
    return s;
}

}  // namespace

// The format is a sign bit, a 15-bit exponent biased by 16383, and a 64-bit mantissa whose leading
// 1 is stored. For example, 8000 is 1.953125 * 2^12, so the exponent is 16383 + 12 = 0x400B and
// the mantissa starts with 0xFA. 5512.5 is 44100 / 8: the same mantissa, with the exponent lower
// by 3.
TEST(Extended, KnownEncodings)
{
    struct Case {
        double x;
        Bytes bytes;
    };
    // Edge cases with a fixed result: -0.0 loses its sign and becomes ten zero bytes, NaN gets the
    // bytes of positive infinity, and infinities have an empty mantissa. The smallest subnormal
    // double, 2^-1074, is an ordinary normalized number here, with exponent 16383 - 1074 = 0x3BCD.
    const Case cases[] = {
        {8000, {0x40, 0x0B, 0xFA, 0, 0, 0, 0, 0, 0, 0}},
        {11025, {0x40, 0x0C, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
        {22050, {0x40, 0x0D, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
        {44100, {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
        {48000, {0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},
        {5512.5, {0x40, 0x0B, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
        {1.0, {0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {-1.0, {0xBF, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {0.0, Bytes(10, 0)},
        {-0.0, Bytes(10, 0)},
        {HUGE_VAL, {0x7F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
        {-HUGE_VAL, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
        {NAN, {0x7F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
        {std::ldexp(1.0, -1074), {0x3B, 0xCD, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ext(c.x), c.bytes) << c.x;
        // NaN cannot be compared with ==, and its bytes are those of infinity, so it has no way
        // back. The zeros are left out because the sign of -0.0 is gone after encoding.
        if (!std::isnan(c.x) && c.x != 0) {
            EXPECT_EQ(decodeextended(c.bytes.data()), c.x) << c.x;
        }
    }
}

// Patterns that the encoder does not produce but a file may hold. An exponent of all ones reads as
// infinity whatever the mantissa says, with the sign bit choosing which one. Finite values outside
// the range of a double go to 0 (exponent 0) or to infinity (exponent 0x7FFE, that is 2^16383).
TEST(Extended, DecodesSpecialValues)
{
    Bytes posinf = {0x7F, 0xFF, 0xC0, 0, 0, 0, 0, 0, 0, 1};
    Bytes neginf = {0xFF, 0xFF, 0x12, 0x34, 0, 0, 0, 0, 0, 0};
    Bytes negzero = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(decodeextended(posinf.data()), HUGE_VAL);
    EXPECT_EQ(decodeextended(neginf.data()), -HUGE_VAL);
    double z = decodeextended(negzero.data());
    EXPECT_EQ(z, 0.0);
    // -0.0 == 0.0 is true, so the sign has to be tested separately.
    EXPECT_TRUE(std::signbit(z));
    Bytes tiny = {0x00, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(decodeextended(tiny.data()), 0.0);
    Bytes huge = {0x7F, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(decodeextended(huge.data()), HUGE_VAL);
}

TEST(Extended, EveryFiniteDoubleRoundTrips)
{
    // The fixed seed makes each run test the same numbers, so a failure can be repeated.
    std::mt19937_64 rng(42);
    for (int i = 0; i < 200000; ++i) {
        // Random bit patterns, unlike random values, spread over the whole range of exponents.
        // About one in 2048 has the exponent of NaN and infinity and is skipped below.
        std::uint64_t bits = rng();
        double x;
        std::memcpy(&x, &bits, 8);
        if (!std::isfinite(x))
            continue;
        Bytes b = ext(x);
        double back = decodeextended(b.data());
        // Compares bits, which is stricter than ==: it would also notice a lost sign on a zero.
        EXPECT_EQ(std::memcmp(&back, &x, 8), 0) << x;
        // One failure is enough; going on could print many thousands more.
        if (::testing::Test::HasFailure())
            break;
    }
    // Edges that random patterns are unlikely to hit exactly: the smallest normal double, a
    // subnormal with more than one bit set, the largest finite double, and the largest subnormal,
    // negated.
    for (double x :
         {std::ldexp(1.0, -1022), std::ldexp(1.0, -1074) * 3, 1.7976931348623157e308, -2.2250738585072009e-308})
        EXPECT_EQ(decodeextended(ext(x).data()), x);
}

// The fractional rate 5512.5 has to come out as the whole number 5512. The four bytes "pad!" are
// covered by the SSND offset and must not turn up as samples. In the 8-bit file 0x80 is the lowest
// value, since AIFF bytes are signed.
TEST(AiffRead, HeaderAndSamples)
{
    MemSoundFile f(aiffhead(2, 16, ext(5512.5), 4).tag("pad!").be16(0x1234).be16(0x8000));
    aiffformat.beginread(f.get());
    EXPECT_EQ(f->params.rate, 5512);
    EXPECT_EQ(f->params.channels, 2);
    EXPECT_EQ(f->params.size, SIZE_SHORTS);
    EXPECT_EQ(readsamples(aiffformat, f.get()), (std::vector<Sample>{0x12340000, INT32_MIN}));
    MemSoundFile b(aiffhead(1, 8, ext(8000)).u8(0x80).u8(0x7F));
    aiffformat.beginread(b.get());
    EXPECT_EQ(readsamples(aiffformat, b.get()), (std::vector<Sample>{INT32_MIN, 0x7F000000}));
}

// Fewer bits than a container's are read by the container, as libsndfile and ffmpeg read
// them: the stored bits are the top ones, the rest zero.
TEST(AiffRead, WidthsBetweenContainersReadAsTheContainer)
{
    struct Case {
        std::uint32_t bits;
        int size;
        Bytes data;
        std::vector<Sample> samples;
    };
    // The width is rounded up to whole bytes: 12 bits take 2 bytes, 20 take 3, 31 take 4. The
    // samples are left-aligned, so the 20-bit bytes FF FF F0 read as 0xFFFFF000, which is -0x1000.
    const Case cases[] = {
        {1, SIZE_BYTES, {0x80, 0x00}, {INT32_MIN, 0}},
        {12, SIZE_SHORTS, {0x12, 0x30, 0x80, 0x00}, {0x12300000, INT32_MIN}},
        {20, SIZE_24BIT, {0x12, 0x34, 0x50, 0xFF, 0xFF, 0xF0}, {0x12345000, -0x1000}},
        {31, SIZE_LONGS, {0x7F, 0xFF, 0xFF, 0xFE}, {0x7FFFFFFE}},
    };
    for (const Case& c : cases) {
        MemSoundFile f(aiffhead(1, c.bits, ext(8000)).bytes(c.data));
        aiffformat.beginread(f.get());
        EXPECT_EQ(f->params.size, c.size) << c.bits;
        EXPECT_EQ(readsamples(aiffformat, f.get()), c.samples) << c.bits;
    }
}

// Checks the exact text of each refusal, so a change of wording in the reader has to be made here
// too.
TEST(AiffRead, Refusals)
{
    struct Case {
        Bytes file;
        std::string message;
    };
    // The size of COMM depends on the form type: 22 bytes are refused in an AIFF, and 18 in an
    // AIFC, where the compression type would have no room. Files that are cut off get a message
    // for the place where the bytes ran out: in the rate, or in the offset bytes of SSND. Widths 0
    // and 33 are the nearest ones outside the accepted 1 to 32.
    const Case cases[] = {
        {ByteBuilder().tag("RIFF"), "AIFF header does not begin with magic word 'FORM'"},
        {ByteBuilder().tag("FORX").be32(0).tag("AIFF"), "AIFF header does not begin with magic word 'FORM'"},
        {ByteBuilder().tag("FORM").be32(0).tag("AIFX"), "AIFF 'FORM' chunk does not specify 'AIFF' as type"},
        {ByteBuilder().tag("FORM").be32(0).tag("8SVX"),
         "AIFF 'FORM' chunk does not specify 'AIFF' as type\nmem looks like an IFF 8SVX file: try '-t 8svx'"},
        {ByteBuilder().tag("FORM").be32(0).tag("AIFC").tag("COMM").be32(18).be16(1).be32(0).be16(16).bytes(ext(8000)),
         "AIFF COMM chunk has bad size"},
        {ByteBuilder().tag("FORM").be32(0).tag("AIFF").tag("FVER").be32(4).be32(0),
         "AIFF header doesn't have 'COMM' chunk"},
        {ByteBuilder().tag("FORM").be32(0).tag("AIFF").tag("COMM").be32(22), "AIFF COMM chunk has bad size"},
        {ByteBuilder().tag("FORM").be32(0).tag("AIFF").tag("COMM").be32(18).be16(1).be32(0).be16(16).u8(0x40),
         "EOF while reading IEEE extended number"},
        {ByteBuilder()
             .tag("FORM")
             .be32(0)
             .tag("AIFF")
             .tag("COMM")
             .be32(18)
             .be16(1)
             .be32(0)
             .be16(16)
             .bytes(ext(8000))
             .tag("NAME")
             .be32(0),
         "AIFF header doesn't have 'SSND' chunk"},
        {aiffhead(1, 16, ext(8000), 0, 4), "AIFF header specifies nonzero blocksize?!?!"},
        {aiffhead(1, 16, ext(8000), 8).zeros(3), "EOF in AIFF file while skipping header"},
        {aiffhead(1, 0, ext(8000)), "unsupported sample size in AIFF header"},
        {aiffhead(1, 33, ext(8000)), "unsupported sample size in AIFF header"},
        {aiffhead(1, 64, ext(8000)), "unsupported sample size in AIFF header"},
    };
    for (const Case& c : cases) {
        MemSoundFile f(c.file);
        EXPECT_EQ(fatalof([&] { aiffformat.beginread(f.get()); }), c.message);
    }
}

namespace {

// Four 16-bit samples and the Samples they read as.
const std::vector<int> VALUES = {0x1234, -2, 0x7FFF, -0x8000};
// Each entry is the matching one of VALUES times 65536, so -2 becomes -0x20000. Keep the two lists
// in step.
const std::vector<Sample> READ = {0x12340000, -0x20000, 0x7FFF0000, INT32_MIN};

// Sets only the chunks around COMM and SSND and the data; the other fields keep the defaults of
// AiffSpec. ChunkOrders expects those to give a mono file at 8000 Hz.
AiffSpec plain(const Bytes& before, const Bytes& between, const Bytes& after = {})
{
    AiffSpec a;
    a.before = before;
    a.between = between;
    a.data = be16s(VALUES);
    a.after = after;
    return a;
}

}  // namespace

TEST(AiffRead, ChunkOrders)
{
    const Bytes mark = iffchunk("MARK", ByteBuilder().be16(1).be16(1).be32(0).u8(1).tag("A"));
    const Bytes anno = iffchunk("ANNO", ByteBuilder().tag("odd"));  // with its pad byte
    // States 4 frames, the number of entries in VALUES.
    const Bytes comm = iffchunk("COMM", ByteBuilder().be16(1).be32(4).be16(16).bytes(ext(8000)));
    const Bytes ssnd = iffchunk("SSND", ByteBuilder().be32(0).be32(0).bytes(be16s(VALUES)));
    // The FORM size is 0 in the files assembled by hand from this, and those with both chunks
    // intact must still be read.
    const Bytes form = ByteBuilder().tag("FORM").be32(0).tag("AIFF");
    struct Case {
        const char* label;
        Bytes file;
        std::string message;  // empty: reads as READ
    };
    // The reader has to walk the chunks by their sizes and pass over those it does not use. A size
    // that reaches past the end of the file swallows whatever follows, so the message names the
    // chunk that was not found, not the one with the bad size. 0xFFFFFFFF and 0x7FFFFFFF also try
    // sizes that would go negative or overflow in 32-bit signed arithmetic. Where the pad byte was
    // left out, COMM begins at an odd position.
    const Case cases[] = {
        {"the plain layout", aifffile(plain({}, {})), ""},
        {"FVER and NAME before COMM", aifffile(plain(ByteBuilder().bytes(iffchunk("FVER", ByteBuilder().be32(0xA2805140)))
                                                          .bytes(iffchunk("NAME", ByteBuilder().tag("tone"))), {})), ""},
        {"MARK, INST, APPL, COMT and an odd ANNO between",
         aifffile(plain({}, ByteBuilder().bytes(mark).bytes(iffchunk("INST", Bytes(20, 0)))
                                .bytes(iffchunk("APPL", ByteBuilder().tag("Xtra0123"))).bytes(anno)
                                .bytes(iffchunk("COMT", ByteBuilder().be16(1).be32(0).be16(0).be16(3).tag("abc").u8(0))))),
         ""},
        {"COMT and an APPL longer than a read before COMM",
         aifffile(plain(ByteBuilder()
                            .bytes(iffchunk("COMT", ByteBuilder().be16(1).be32(0).be16(0).be16(3).tag("abc").u8(0)))
                            .bytes(iffchunk("APPL", Bytes(5000, 7))),
                        {})),
         ""},
        {"minf and elm1 of old Macintosh tools", aifffile(plain({}, ByteBuilder().bytes(iffchunk("minf", Bytes(16, 0)))
                                                                        .bytes(iffchunk("elm1", Bytes(300, 7))))), ""},
        {"a chunk after SSND", aifffile(plain({}, {}, mark)), ""},
        {"an odd length whose pad byte was left out",
         ByteBuilder().bytes(form).tag("ANNO").be32(3).tag("odd").bytes(comm).bytes(ssnd), ""},
        {"SSND offset with chunks around",
         [&] {
             // Combines an SSND offset with odd-length chunks on both sides, so an error in either
             // skip would shift the samples.
             AiffSpec a = plain(anno, mark, anno);
             a.offset = 6;
             return aifffile(a);
         }(),
         ""},
        {"SSND before COMM", ByteBuilder().bytes(form).bytes(ssnd).bytes(comm), ""},
        {"SSND before COMM, chunks around", ByteBuilder().bytes(form).bytes(anno).bytes(ssnd).bytes(mark).bytes(comm).bytes(anno),
         ""},
        {"SSND and no COMM", ByteBuilder().bytes(form).bytes(ssnd).bytes(mark), "AIFF header doesn't have 'COMM' chunk"},
        {"SSND before COMM that runs past the end", ByteBuilder().bytes(form).tag("SSND").be32(5000).bytes(comm),
         "AIFF header doesn't have 'COMM' chunk"},
        {"no chunk at all", form, "AIFF header doesn't have 'COMM' chunk"},
        {"a chunk before COMM that runs past the end", ByteBuilder().bytes(form).tag("NAME").be32(5000).bytes(comm).bytes(ssnd),
         "AIFF header doesn't have 'COMM' chunk"},
        {"a chunk after COMM that runs past the end",
         ByteBuilder().bytes(form).bytes(comm).tag("MARK").be32(0xFFFFFFFF).bytes(ssnd), "AIFF header doesn't have 'SSND' chunk"},
        {"a text after COMM that runs past the end",
         ByteBuilder().bytes(form).bytes(comm).tag("ANNO").be32(0x7FFFFFFF).bytes(ssnd), "AIFF header doesn't have 'SSND' chunk"},
        {"COMM and other chunks, no SSND", ByteBuilder().bytes(form).bytes(comm).bytes(mark),
         "AIFF header doesn't have 'SSND' chunk"},
    };
    for (const Case& c : cases) {
        MemSoundFile f(c.file);
        std::string message = fatalof([&] { aiffformat.beginread(f.get()); });
        EXPECT_EQ(message, c.message) << c.label;
        // After a refusal, expected or not, the parameters and samples mean nothing.
        if (!c.message.empty() || !message.empty())
            continue;
        EXPECT_EQ(f->params.rate, 8000) << c.label;
        EXPECT_EQ(f->params.channels, 1) << c.label;
        EXPECT_EQ(readsamples(aiffformat, f.get()), READ) << c.label;
    }
    // From a pipe the walk cannot come back to the samples.
    MemSoundFile pipe(ByteBuilder().bytes(form).bytes(ssnd).bytes(comm));
    // The table above accepts the same chunk order in a file that can seek; this flag alone brings
    // the refusal.
    pipe->seekable = 0;
    EXPECT_EQ(fatalof([&] { aiffformat.beginread(pipe.get()); }),
              "AIFF 'SSND' chunk comes before 'COMM': reading it needs a file that can seek, not a pipe");
}

TEST(AiffRead, AifcCompressionTypes)
{
    struct Case {
        std::string type;
        int bits;
        Bytes data;
        std::vector<Sample> want;
        std::string message;
    };
    // The same four bytes serve several encodings. Signed, 0x80 is the minimum and 0xFF is -1; as
    // "raw ", which is offset by 128, 0x00 is the minimum and 0x80 is zero; as u-law, 0x00 and
    // 0x80 are the two loudest codes and 0x7F and 0xFF both zero.
    const Bytes eight = {0x00, 0x80, 0x7F, 0xFF};
    const std::vector<Sample> eightsigned = {0, INT32_MIN, 0x7F000000, -0x01000000};
    // "sowt" reverses the bytes of a sample but leaves 8-bit data signed. An ima4 packet is 2
    // header bytes and 32 bytes of nibbles, giving 64 samples; at step index 0 a zero nibble adds
    // 7 >> 3 = 0, so the predictor 256 repeats. For floats 1.0 is full scale: 0.5 becomes
    // 0x40000000 and -1.0 becomes INT32_MIN. Type codes are matched by case, so "none" is refused
    // although "NONE" is read.
    const Case cases[] = {
        {"NONE", 16, be16s(VALUES), READ, ""},
        {"twos", 16, be16s(VALUES), READ, ""},
        {"NONE", 8, eight, eightsigned, ""},
        {"sowt", 16, le16s(VALUES), READ, ""},
        {"sowt", 8, eight, eightsigned, ""},
        {"raw ", 8, eight, {INT32_MIN, 0, -0x01000000, 0x7F000000}, ""},
        // G.711 codes are bytes whatever width COMM states (writers say 16)
        {"ulaw", 16, eight, {-32124 * 65536, 32124 * 65536, 0, 0}, ""},
        {"ULAW", 8, eight, {-32124 * 65536, 32124 * 65536, 0, 0}, ""},
        // A-law: 0xD5 and 0x55 the smallest steps, 0xAA and 0x2A the loudest codes
        {"alaw", 16, {0xD5, 0x55, 0xAA, 0x2A}, {8 * 65536, -8 * 65536, 32256 * 65536, -32256 * 65536}, ""},
        {"ALAW", 8, {0xD5, 0x55, 0xAA, 0x2A}, {8 * 65536, -8 * 65536, 32256 * 65536, -32256 * 65536}, ""},
        {"NONE", 24, Bytes{0x12, 0x34, 0x56, 0x80, 0x00, 0x00}, {0x12345600, INT32_MIN}, ""},
        {"sowt", 24, Bytes{0x56, 0x34, 0x12, 0x00, 0x00, 0x80}, {0x12345600, INT32_MIN}, ""},
        {"twos", 32, Bytes{0x12, 0x34, 0x56, 0x78, 0x80, 0x00, 0x00, 0x01}, {0x12345678, INT32_MIN + 1}, ""},
        {"NONE", 12, Bytes{0x12, 0x30, 0x80, 0x00}, {0x12300000, INT32_MIN}, ""},
        {"sowt", 20, Bytes{0x50, 0x34, 0x12, 0x00, 0x00, 0x80}, {0x12345000, INT32_MIN}, ""},
        {"NONE", 40, Bytes(10, 0), {}, "unsupported sample size in AIFF header"},
        // ima4: one packet from predictor 256 (0x0100, step index 0), every nibble 0
        {"ima4", 16, ByteBuilder().be16(0x0100).zeros(32), std::vector<Sample>(64, 256 << 16), ""},
        // IEEE floats, big-endian, whatever width COMM states: 0.5, -1.0
        {"fl32", 32, Bytes{0x3F, 0, 0, 0, 0xBF, 0x80, 0, 0}, {0x40000000, INT32_MIN}, ""},
        {"FL32", 16, Bytes{0x3F, 0, 0, 0, 0xBF, 0x80, 0, 0}, {0x40000000, INT32_MIN}, ""},
        {"fl64", 64, Bytes{0x3F, 0xE0, 0, 0, 0, 0, 0, 0, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0}, {0x40000000, INT32_MIN}, ""},
        {"FL64", 64, Bytes{0x3F, 0xE0, 0, 0, 0, 0, 0, 0, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0}, {0x40000000, INT32_MIN}, ""},
        {"fl33", 32, Bytes(8, 0), {}, "AIFF-C compression 'fl33' is not supported"},
        {"MAC3",
         8,
         Bytes(8, 0),
         {},
         "AIFF-C compression 'MAC3' (MACE 3:1) is not supported; 'ffmpeg -i mem -c:a pcm_s16be out.aiff' decodes it"},
        {"MAC6",
         8,
         Bytes(8, 0),
         {},
         "AIFF-C compression 'MAC6' (MACE 6:1) is not supported; 'ffmpeg -i mem -c:a pcm_s16be out.aiff' decodes it"},
        {"none", 16, be16s(VALUES), {}, "AIFF-C compression 'none' is not supported"},
    };
    for (const Case& c : cases) {
        AiffSpec a;
        a.form = "AIFC";
        a.compression = c.type;
        a.bits = c.bits;
        a.data = c.data;
        // Puts a chunk between COMM and SSND, so the reader must leave the longer COMM of an AIFC
        // at exactly its end to find the sound data.
        a.between = iffchunk("MARK", ByteBuilder().be16(0));
        MemSoundFile f(aifffile(a));
        std::string message = fatalof([&] { aiffformat.beginread(f.get()); });
        EXPECT_EQ(message, c.message) << c.type << c.bits;
        if (!c.message.empty() || !message.empty())
            continue;
        EXPECT_EQ(readsamples(aiffformat, f.get()), c.want) << c.type << c.bits;
    }
    // The compression name after the type is passed over, whatever its length.
    Bytes named = ByteBuilder()
                      .tag("FORM")
                      .be32(0)
                      .tag("AIFC")
                      .bytes(iffchunk("COMM", ByteBuilder()
                                                  .be16(1)
                                                  .be32(4)
                                                  .be16(16)
                                                  .bytes(ext(8000))
                                                  .tag("sowt")
                                                  .u8(17)
                                                  .tag("Signed integer (l")
                                                  .tag("ittle-endian)")))
                      .bytes(iffchunk("SSND", ByteBuilder().be32(0).be32(0).bytes(le16s(VALUES))));
    // The count byte before the name says 17 while the text has 30 characters, so SSND is found by
    // the size of the COMM chunk and not by that count.
    MemSoundFile f(named);
    EXPECT_EQ(fatalof([&] { aiffformat.beginread(f.get()); }), "");
    EXPECT_EQ(readsamples(aiffformat, f.get()), READ);
}

// While the length is unknown the header claims 0x7F000000 bytes of data, rounded down to whole
// frames, here 4 bytes each. The FORM size adds 46: 4 for the type, 26 for COMM and 16 for the
// start of SSND. The SSND size adds 8. endwrite then replaces these numbers with the real ones.
TEST(AiffWrite, ProvisionalAndFinalHeaders)
{
    MemSoundFile f;
    f->params = AudioParams{44100, SIZE_SHORTS, STYLE_SIGNED, 2};
    aiffformat.beginwrite(f.get());
    EXPECT_EQ(f.contents(), Bytes(ByteBuilder()
                                      .tag("FORM")
                                      .be32(0x7F000000 / 4 * 4 + 46)
                                      .tag("AIFF")
                                      .tag("COMM")
                                      .be32(18)
                                      .be16(2)
                                      .be32(0x7F000000 / 4)
                                      .be16(16)
                                      .bytes(ext(44100))
                                      .tag("SSND")
                                      .be32(0x7F000000 / 4 * 4 + 8)
                                      .be32(0)
                                      .be32(0)));
    // 2000 samples in two channels are 1000 frames or 4000 bytes, hence 4046 for FORM and 4008 for
    // SSND below.
    std::vector<Sample> s(2000, 0x12340000);
    aiffformat.write(f.get(), s.data(), 2000);
    aiffformat.endwrite(f.get());
    Bytes all = f.contents();
    // Must stop the test on failure, since the lines below index into the result.
    ASSERT_EQ(all.size(), 54u + 4000);
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 54), Bytes(ByteBuilder()
                                                              .tag("FORM")
                                                              .be32(4046)
                                                              .tag("AIFF")
                                                              .tag("COMM")
                                                              .be32(18)
                                                              .be16(2)
                                                              .be32(1000)
                                                              .be16(16)
                                                              .bytes(ext(44100))
                                                              .tag("SSND")
                                                              .be32(4008)
                                                              .be32(0)
                                                              .be32(0)));
    EXPECT_EQ(all[54], 0x12);
    EXPECT_EQ(all[55], 0x34);
}

TEST(AiffWrite, MonoProvisionalCounts)
{
    // The most whole frames in 0x7F000000 bytes.
    struct Case {
        int size;
        std::uint32_t frames;
    };
    // 0x7F000000 is 2130706432, which is 1065353216 frames of 2 bytes or as many frames as bytes
    // at 8 bits. Both divide evenly, so the FORM and SSND sizes are the same for the two cases.
    const Case cases[] = {{SIZE_SHORTS, 1065353216}, {SIZE_BYTES, 2130706432}};
    for (const Case& c : cases) {
        MemSoundFile f;
        f->params = AudioParams{8000, c.size, STYLE_SIGNED, 1};
        aiffformat.beginwrite(f.get());
        Bytes all = f.contents();
        // In the 54-byte header the FORM size is at byte 4, the frame count at 22 and the SSND
        // size at 42.
        EXPECT_EQ(Bytes(all.begin() + 4, all.begin() + 8), Bytes(ByteBuilder().be32(2130706478))) << c.size;
        EXPECT_EQ(Bytes(all.begin() + 22, all.begin() + 26), Bytes(ByteBuilder().be32(c.frames))) << c.size;
        EXPECT_EQ(Bytes(all.begin() + 42, all.begin() + 46), Bytes(ByteBuilder().be32(2130706440))) << c.size;
    }
}

// Data whose FORM size would pass 32 bits keep the provisional header, also when the count
// of samples itself has gone past 32 bits and come round to a small number.
TEST(AiffWrite, FourGibibytesKeepTheProvisionalHeader)
{
    struct Case {
        int size;
        std::uint64_t samples;
        std::uint32_t formsize, frames, ssndsize;
    };
    const std::uint64_t G4 = std::uint64_t{1} << 32;
    // The FORM size is the data plus 46, so 2^32 - 47 bytes is the most that fits and gives
    // 0xFFFFFFFF; one byte more falls back to the provisional numbers. For 16-bit samples the
    // limit is 2^31 - 24, or 2^32 - 48 bytes. With 2^32 + 1000 samples a 32-bit count would read
    // 1000, and a header built from it would look plausible but be wrong.
    const Case cases[] = {
        {SIZE_BYTES, G4 - 47, 0xFFFFFFFF, 0xFFFFFFD1, 0xFFFFFFD9},
        {SIZE_BYTES, G4 - 46, 2130706478, 2130706432, 2130706440},
        {SIZE_BYTES, G4 + 1000, 2130706478, 2130706432, 2130706440},
        {SIZE_SHORTS, G4 / 2 - 24, 0xFFFFFFFE, 0x7FFFFFE8, 0xFFFFFFD8},
        {SIZE_SHORTS, G4 / 2 - 23, 2130706478, 1065353216, 2130706440},
    };
    ASSERT_NE(bigblock(), MAP_FAILED);
    for (const Case& c : cases) {
        const std::uint64_t unit = c.size == SIZE_BYTES ? 1 : 2;
        MemSoundFile f;
        // Keeps exactly the 54 header bytes, the only part checked afterwards.
        LongStream s{Bytes(54, 0), 0, 0, {}};
        uselongstream(f, s);
        f->params = AudioParams{8000, c.size, STYLE_SIGNED, 1};
        aiffformat.beginwrite(f.get());
        // writeunits takes its count as an int, so the data go out in blocks of at most 1 GiB:
        // 2^30 units of one byte or 2^29 of two.
        for (std::uint64_t left = c.samples; left > 0;) {
            int n = static_cast<int>(std::min<std::uint64_t>(left, BIGBLOCK / unit));
            aiffformat.writeunits(f.get(), bigblock(), n);
            left -= static_cast<std::uint64_t>(n);
        }
        aiffformat.endwrite(f.get());
        // Pushes out what the stream still buffers, or the corrected header might not have reached
        // s.head yet.
        f->fp->flush();
        // Counts the bytes that arrived, and shows that rewriting the header did not add to the
        // length.
        EXPECT_EQ(s.size, 54 + c.samples * unit) << c.samples;
        EXPECT_EQ(Bytes(s.head.begin() + 4, s.head.begin() + 8), Bytes(ByteBuilder().be32(c.formsize))) << c.samples;
        EXPECT_EQ(Bytes(s.head.begin() + 22, s.head.begin() + 26), Bytes(ByteBuilder().be32(c.frames))) << c.samples;
        EXPECT_EQ(Bytes(s.head.begin() + 42, s.head.begin() + 46), Bytes(ByteBuilder().be32(c.ssndsize))) << c.samples;
    }
}

TEST(AiffWrite, OutputParameters)
{
    struct Case {
        int size;
        int style;
        int wantsize;
        std::string message;
    };
    // u-law and A-law are turned into signed 16-bit output rather than stored as codes, and
    // unsigned input keeps its size but becomes signed.
    const Case cases[] = {
        {SIZE_BYTES, STYLE_ULAW, SIZE_SHORTS, ""},
        {SIZE_BYTES, STYLE_ALAW, SIZE_SHORTS, ""},
        {SIZE_BYTES, STYLE_UNSIGNED, SIZE_BYTES, ""},
        {SIZE_24BIT, STYLE_UNSIGNED, SIZE_24BIT, ""},
        {SIZE_LONGS, STYLE_SIGNED, SIZE_LONGS, ""},
        {SIZE_FLOATS, STYLE_SIGNED, SIZE_FLOATS, ""},
        {SIZE_DOUBLES, STYLE_SIGNED, SIZE_DOUBLES, ""},
        {SIZE_IEEE, STYLE_SIGNED, SIZE_IEEE, "unsupported output style/size for AIFF header"},
    };
    for (const Case& c : cases) {
        MemSoundFile f;
        f->params = AudioParams{8000, c.size, c.style, 1};
        EXPECT_EQ(fatalof([&] { aiffformat.beginwrite(f.get()); }), c.message);
        // Checked for the refused size as well: there the size is unchanged and the style is still
        // set to signed.
        EXPECT_EQ(f->params.size, c.wantsize);
        EXPECT_EQ(f->params.style, STYLE_SIGNED);
    }
    // The channel count is a 16-bit field: counts it cannot hold are refused before writing.
    for (int channels : {0, -3, 65536, 1000000}) {
        MemSoundFile bad;
        bad->params = AudioParams{8000, SIZE_SHORTS, STYLE_SIGNED, channels};
        EXPECT_EQ(fatalof([&] { aiffformat.beginwrite(bad.get()); }),
                  "AIFF output must have 1 to 65535 channels, not " + std::to_string(channels));
        EXPECT_TRUE(bad.contents().empty());
    }
    // The largest count that fits the field, which must appear at bytes 20 and 21 as 0xFFFF.
    MemSoundFile widest;
    widest->params = AudioParams{8000, SIZE_SHORTS, STYLE_SIGNED, 65535};
    aiffformat.beginwrite(widest.get());
    Bytes head = widest.contents();
    ASSERT_EQ(head.size(), 54u);
    EXPECT_EQ(head[20], 0xFF);
    EXPECT_EQ(head[21], 0xFF);
}

TEST(AiffRead, StopsAtTheEndOfTheSoundData)
{
    struct Case {
        const char* name;
        Bytes file;
        std::vector<Sample> samples;
    };
    // A complete chunk to place after the sound data: a reader that runs on would return its bytes
    // as extra samples.
    const Bytes peak = ByteBuilder().tag("PEAK").be32(16).be32(1).be32(0).be32(0x3F000000).be32(0);
    // COMM states 0 frames in these files, so the end has to come from the SSND size less 8 and
    // less the offset. 8 + 4 + 2 with an offset of 4 leaves 2 samples. 8 + 3 at 16 bits leaves one
    // sample and a spare byte, which is dropped. 8 + 2 with an offset of 4 would leave -2 bytes,
    // so that size is disregarded.
    const Case cases[] = {
        {"trailing chunk", aiffsized(1, 8, 8 + 3).u8(1).u8(2).u8(3).bytes(peak), top8({1, 2, 3})},
        {"trailing pad byte", aiffsized(1, 8, 8 + 3).u8(1).u8(2).u8(3).u8(0).bytes(peak), top8({1, 2, 3})},
        {"exact length", aiffsized(1, 8, 8 + 3).u8(1).u8(2).u8(3), top8({1, 2, 3})},
        {"no sound data", aiffsized(1, 8, 8).bytes(peak), {}},
        {"offset bytes are not sound data", aiffsized(1, 8, 8 + 4 + 2, 4).tag("pad!").u8(1).u8(2).bytes(peak),
         top8({1, 2})},
        {"stereo 16-bit body followed by a chunk",
         aiffsized(2, 16, 8 + 8).be16(0x1234).be16(0x8000).be16(0x7FFF).be16(1).bytes(peak),
         {0x12340000, INT32_MIN, 0x7FFF0000, 0x10000}},
        {"half a 16-bit sample", aiffsized(1, 16, 8 + 3).be16(0x0102).u8(3).bytes(peak), {0x01020000}},
        // Lengths that cannot describe the data: the data runs to the end of the file.
        {"length 0", aiffsized(1, 8, 0).u8(1).u8(2).u8(3), top8({1, 2, 3})},
        {"length shorter than its offset", aiffsized(1, 8, 8 + 2, 4).tag("pad!").u8(1).u8(2).u8(3), top8({1, 2, 3})},
        {"length past the end of the file", aiffsized(1, 8, 8 + 100).u8(1).u8(2).u8(3), top8({1, 2, 3})},
    };
    for (const Case& c : cases) {
        MemSoundFile f(c.file);
        aiffformat.beginread(f.get());
        EXPECT_EQ(readsamples(aiffformat, f.get(), 2), c.samples) << c.name;
    }
}

// The provisional header, and only it, reads to the end of the file: counts one off, or an
// SSND offset, describe data of that length.
TEST(AiffRead, OnlyTheProvisionalHeaderReadsPastItsLength)
{
    struct Case {
        const char* what;
        std::uint32_t frames, offset;
        std::uint64_t units;
    };
    const std::uint64_t more = 1000;
    // All three state 2130706440 for SSND, 8 more than 0x7F000000. Only the exact provisional
    // numbers let the 1000 extra bytes through. One frame fewer stops at 2130706432, and an offset
    // of 4 takes 4 bytes from that, leaving 2130706428.
    const Case cases[] = {
        {"provisional", 2130706432, 0, 2130706432 + more},
        {"one frame fewer", 2130706431, 0, 2130706432},
        {"an offset of 4", 2130706432, 4, 2130706428},
    };
    ASSERT_NE(bigblock(), MAP_FAILED);
    for (const Case& c : cases) {
        Bytes head = ByteBuilder()
                         .tag("FORM")
                         .be32(2130706478)
                         .tag("AIFF")
                         .tag("COMM")
                         .be32(18)
                         .be16(1)
                         .be32(c.frames)
                         .be16(8)
                         .bytes(ext(8000))
                         .tag("SSND")
                         .be32(2130706440)
                         .be32(c.offset)
                         .be32(0);
        MemSoundFile f;
        // Only the header is stored; the 2130706432 + 1000 bytes after it are read as zeros.
        LongStream s{head, 54 + 2130706432 + more, 0, {}};
        uselongstream(f, s);
        aiffformat.beginread(f.get());
        std::vector<unsigned char> block(1 << 20);
        std::uint64_t units = 0;
        // Reuses one block of 1 MiB and only counts, so the 2 GiB are not held in memory. A result
        // of 0 ends the loop.
        while (int got = aiffformat.readunits(f.get(), block.data(), static_cast<int>(block.size())))
            units += static_cast<std::uint64_t>(got);
        EXPECT_EQ(units, c.units) << c.what;
    }
}

TEST(AiffRead, AProvisionalHeaderReadsBackWhole)
{
    MemSoundFile f;
    // Treats the output as a pipe, so endwrite cannot go back to correct the header and the
    // provisional sizes remain.
    f->seekable = 0;
    f->params = AudioParams{8000, SIZE_SHORTS, STYLE_SIGNED, 2};
    aiffformat.beginwrite(f.get());
    std::vector<Sample> s = {0x12340000, -0x10000, 0x7FFF0000, INT32_MIN};
    aiffformat.write(f.get(), s.data(), 4);
    aiffformat.endwrite(f.get());
    // The flag only tells the format code that it may not seek; the stream in memory still can,
    // and the test uses that to start again from the top.
    f->fp->seek(0, SEEK_SET);
    // The same object now goes from writing to reading, so this field is cleared by hand before
    // beginread.
    f->swap = 0;
    // The header claims about 2 GiB but 8 bytes follow it; reading has to end quietly with the
    // four samples that are there.
    aiffformat.beginread(f.get());
    EXPECT_EQ(readsamples(aiffformat, f.get()), s);
}

// Floating point is written as AIFF-C: FVER, COMM with the type and its name, then SSND.
TEST(AiffWrite, FloatingPointIsAifc)
{
    MemSoundFile f;
    f->params = AudioParams{96000, SIZE_FLOATS, STYLE_SIGNED, 1};
    aiffformat.beginwrite(f.get());
    // As fractions of full scale these are 0.5 and -1.0, stored as the big-endian floats 3F000000
    // and BF800000.
    std::vector<Sample> s = {0x40000000, INT32_MIN};
    aiffformat.write(f.get(), s.data(), 2);
    aiffformat.endwrite(f.get());
    // FORM is 4 for the type, 12 for FVER, 48 for COMM and 24 for SSND, 88 in all. The name has 17
    // characters and its count byte makes that 18, so COMM has an even length, 40, and needs no
    // pad byte.
    Bytes expected =
        ByteBuilder()
            .tag("FORM")
            .be32(88)
            .tag("AIFC")
            .bytes(iffchunk("FVER", ByteBuilder().be32(0xA2805140)))
            .bytes(iffchunk(
                "COMM",
                ByteBuilder().be16(1).be32(2).be16(32).bytes(ext(96000)).tag("fl32").u8(17).tag("IEEE 32-bit float")))
            .bytes(iffchunk("SSND", ByteBuilder().be32(0).be32(0).bytes({0x3F, 0, 0, 0, 0xBF, 0x80, 0, 0})));
    EXPECT_EQ(f.contents(), expected);
    // Reads the bytes back through a new object, so nothing left over from writing can help the
    // reader.
    MemSoundFile back(f.contents());
    aiffformat.beginread(back.get());
    EXPECT_EQ(back->params.rate, 96000);
    EXPECT_EQ(readsamples(aiffformat, back.get()), s);
}
