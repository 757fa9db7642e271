/*
 * Checks the raw sample codec in both directions, the u-law and A-law tables and encoders, and the
 * direct conversion between stored forms. Samples are 32-bit and narrower units sit in their top
 * bits, so most expected values are a unit shifted left. readall and writeall set size, style and
 * swap on a MemSoundFile before calling rawread or rawwrite, and refusal catches the fatal message
 * instead. Later tests use those same paths, or the scalar encoders, as the reference for the
 * block encoders and for convertunits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/diagnostics.h"
#include "encoding/byteorder.h"
#include "encoding/raw.h"
#include "support/support.h"

namespace {

std::vector<Sample> readall(const Bytes& data, int size, int style, bool swap = false)
{
    MemSoundFile f(data);
    f->params.size = size;
    f->params.style = style;
    f->swap = swap;
    // One slot more than there are bytes: even with one-byte units the request exceeds the data,
    // so the count returned comes from the end of the file and not from the buffer size.
    std::vector<Sample> out(data.size() + 1);
    int n = rawread(f.get(), out.data(), static_cast<int>(out.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Bytes writeall(const std::vector<Sample>& samples, int size, int style, bool swap = false)
{
    MemSoundFile f;
    f->params.size = size;
    f->params.style = style;
    f->swap = swap;
    rawwrite(f.get(), samples.data(), static_cast<int>(samples.size()));
    return f.contents();
}

std::string refusal(int size, int style, bool reading)
{
    MemSoundFile f;
    f->params.size = size;
    f->params.style = style;
    Sample s[1] = {0};
    try {
        // Reading asks for no samples at all, so the form has to be refused before any data is
        // looked at.
        if (reading)
            rawread(f.get(), s, 0);
        else
            rawwrite(f.get(), s, 1);
    } catch (const FatalError& e) {
        return e.message;
    }
    return "";
}

}  // namespace

TEST(UlawTable, G711Expansion)
{
    EXPECT_EQ(ulawtable[0x00], -32124);
    EXPECT_EQ(ulawtable[0x80], 32124);
    EXPECT_EQ(ulawtable[0x7F], 0);
    EXPECT_EQ(ulawtable[0xFF], 0);
    // Each base is 132 * (2^e - 1), the lowest magnitude of segment e, and the steps within it are
    // 2^(e+3) wide.
    const int base[8] = {0, 132, 396, 924, 1980, 4092, 8316, 16764};
    for (int b = 0; b < 256; ++b) {
        // The stored byte is the complement of the code. For 0x00, u is 0xFF, so e is 7 and m is
        // 15: 16764 + 15 * 1024 = 32124, negative because the top bit of u is set.
        int u = ~b & 0xFF;
        int e = (u >> 4) & 7, m = u & 15;
        int magnitude = base[e] + m * (1 << (e + 3));
        EXPECT_EQ(ulawtable[b], (u & 0x80) ? -magnitude : magnitude) << b;
    }
}

TEST(UlawEncode, KnownValues)
{
    struct Case {
        int in;
        int out;
    };
    // 0 and -1 fall on different zeros, 0xFF and 0x7F. 100 goes to 0xF2, which decodes to 104. The
    // lowest input gives 0x02 rather than 0x00.
    const Case cases[] = {{0, 0xFF}, {-1, 0x7F}, {32767, 0x80}, {-32768, 0x02}, {100, 0xF2}, {-100, 0x72}};
    for (const Case& c : cases)
        EXPECT_EQ(ulawencode(c.in), c.out) << c.in;
}

TEST(UlawEncode, RoundTripOfEveryByte)
{
    for (int b = 0; b < 256; ++b) {
        // Two bytes do not come back as themselves. 0x00 is never produced, and its value encodes
        // as 0x02; 0x7F decodes to plain 0, which encodes as the positive zero 0xFF.
        int expected = b == 0x00 ? 0x02 : b == 0x7F ? 0xFF : b;
        EXPECT_EQ(ulawencode(ulawtable[b]), expected) << b;
    }
}

TEST(RawRead, EightBitForms)
{
    // A signed byte becomes the top byte of the sample. An unsigned one has its top bit flipped
    // first, so 0x80 is silence and 0x00 the minimum. The two law codes decode to 16-bit values,
    // which are then multiplied by 65536.
    EXPECT_EQ(readall({0x80, 0x7F}, SIZE_BYTES, STYLE_SIGNED), (std::vector<Sample>{INT32_MIN, 0x7F000000}));
    EXPECT_EQ(readall({0x80, 0x00, 0xFF}, SIZE_BYTES, STYLE_UNSIGNED), (std::vector<Sample>{0, INT32_MIN, 0x7F000000}));
    EXPECT_EQ(readall({0xFF, 0x7F, 0x00}, SIZE_BYTES, STYLE_ULAW), (std::vector<Sample>{0, 0, -32124 * 65536}));
    EXPECT_EQ(readall({0xD5, 0x55, 0xAA, 0x2A}, SIZE_BYTES, STYLE_ALAW),
              (std::vector<Sample>{8 * 65536, -8 * 65536, 32256 * 65536, -32256 * 65536}));
}

TEST(RawRead, SixteenBitFormsInHostOrder)
{
    Bytes host = littlehost() ? Bytes{0x00, 0x80, 0x34, 0x12} : Bytes{0x80, 0x00, 0x12, 0x34};
    EXPECT_EQ(readall(host, SIZE_SHORTS, STYLE_SIGNED), (std::vector<Sample>{INT32_MIN, 0x12340000}));
    // Flipping the top bit turns 0x8000 into 0 and 0x1234 into 0x9234, which as a signed top half
    // is -0x6DCC.
    EXPECT_EQ(readall(host, SIZE_SHORTS, STYLE_UNSIGNED), (std::vector<Sample>{0, -0x6DCC0000}));
    Bytes swapped = {host[1], host[0], host[3], host[2]};
    EXPECT_EQ(readall(swapped, SIZE_SHORTS, STYLE_SIGNED, true), (std::vector<Sample>{INT32_MIN, 0x12340000}));
}

namespace {

// Units given big-endian, as the file holds them with -x on a little-endian host; in host
// order each unit's bytes are reversed on a little-endian host.
Bytes inorder(const Bytes& bigendian, int unit, bool big)
{
    Bytes out = bigendian;
    if (!big) {
        // Only whole units are reversed; leftover bytes at the end stay as they are.
        for (std::size_t i = 0; i + static_cast<std::size_t>(unit) <= out.size(); i += static_cast<std::size_t>(unit))
            std::reverse(out.begin() + static_cast<long>(i), out.begin() + static_cast<long>(i) + unit);
    }
    return out;
}

}  // namespace

// 24- and 32-bit units, every bit used and the extremes, in the top bits of the samples; in
// host order and reversed with swap, read and written back unchanged.
TEST(RawCodec, WideUnitsInBothOrders)
{
    struct Case {
        int size;
        int style;
        int unit;
        Bytes bigendian;
        std::vector<Sample> samples;
    };
    // In the unsigned rows the top bit is flipped: 0x923456 becomes 0x123456 and then 0x12345600
    // in the top 24 bits, while 0x92345679 becomes 0x12345679.
    const Case cases[] = {
        {SIZE_24BIT,
         STYLE_SIGNED,
         3,
         {0x12, 0x34, 0x56, 0x80, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xED, 0xCB, 0xA9},
         {0x12345600, INT32_MIN, 0x7FFFFF00, -256, static_cast<Sample>(0xEDCBA900)}},
        {SIZE_24BIT,
         STYLE_UNSIGNED,
         3,
         {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x92, 0x34, 0x56},
         {0, INT32_MIN, 0x7FFFFF00, 0x12345600}},
        {SIZE_LONGS,
         STYLE_SIGNED,
         4,
         {0x12, 0x34, 0x56, 0x78, 0x80, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},
         {0x12345678, INT32_MIN, INT32_MAX, -2}},
        {SIZE_LONGS,
         STYLE_UNSIGNED,
         4,
         {0x80, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x92, 0x34, 0x56, 0x79},
         {0, INT32_MIN, INT32_MAX, 0x12345679}},
    };
    for (const Case& c : cases) {
        for (bool swap : {false, true}) {
            // The stored units are big-endian when a little-endian host swaps or a big-endian host
            // does not, which is when the two flags are equal.
            bool big = littlehost() == swap;
            Bytes stored = inorder(c.bigendian, c.unit, big);
            EXPECT_EQ(readall(stored, c.size, c.style, swap), c.samples)
                << c.size << " " << c.style << " swap " << swap;
            EXPECT_EQ(writeall(c.samples, c.size, c.style, swap), stored)
                << c.size << " " << c.style << " swap " << swap;
        }
    }
}

// Runs of 24-bit units of every length up to past two wide steps, and one of a whole block,
// against the unit-by-unit rule, so that the wide loop and the units it leaves both show.
TEST(RawCodec, Runs24BitUnitsOfEveryLength)
{
    // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
    // Bytes are taken from bit 16 up because the lowest bits of such a generator repeat after
    // short cycles.
    std::uint32_t seed = 24;
    Bytes bytes(3 * 5000);
    for (auto& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    for (int style : {STYLE_SIGNED, STYLE_UNSIGNED}) {
        for (bool swap : {false, true}) {
            bool big = littlehost() == swap;
            for (std::size_t n : {0, 1, 7, 8, 9, 10, 11, 17, 18, 19, 33, 4096, 5000}) {
                Bytes stored(bytes.begin(), bytes.begin() + static_cast<long>(3 * n));
                std::vector<Sample> want;
                for (std::size_t i = 0; i < n; ++i) {
                    const std::uint8_t* u = &stored[3 * i];
                    // The reference puts the three bytes together by hand in the stored order,
                    // without using the codec's own helpers.
                    std::uint32_t v = big ? (std::uint32_t{u[0]} << 16 | std::uint32_t{u[1]} << 8 | u[2])
                                          : (std::uint32_t{u[2]} << 16 | std::uint32_t{u[1]} << 8 | u[0]);
                    // Flipping bit 23 turns an unsigned unit into two's complement. The shift by 8
                    // then moves that bit into the sample's sign, so no separate sign extension is
                    // needed.
                    v ^= style == STYLE_UNSIGNED ? 0x800000u : 0u;
                    want.push_back(static_cast<Sample>(v << 8));
                }
                EXPECT_EQ(readall(stored, SIZE_24BIT, style, swap), want) << style << " swap " << swap << " n " << n;
            }
        }
    }
}

// Bits below the stored width are dropped, rounding toward minus infinity; a partial unit
// at the end is no sample.
TEST(RawCodec, WideUnitsDropTheLowBitsAndAPartialUnit)
{
    // Passing littlehost() as the swap flag gives big-endian output on either kind of host, so one
    // list of expected bytes is enough.
    Bytes be24 = writeall({0x123456FF, -1, 0x000000FF, INT32_MAX}, SIZE_24BIT, STYLE_SIGNED, littlehost());
    EXPECT_EQ(be24, (Bytes{0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF}));
    // Five bytes hold one 3-byte unit with two bytes over, and seven hold one 4-byte unit with
    // three over.
    EXPECT_EQ(readall({1, 2, 3, 4, 5}, SIZE_24BIT, STYLE_SIGNED).size(), 1u);
    EXPECT_EQ(readall({1, 2, 3, 4, 5, 6, 7}, SIZE_LONGS, STYLE_SIGNED).size(), 1u);
}

TEST(AlawTable, G711Expansion)
{
    EXPECT_EQ(alawtable[0xD5], 8);
    EXPECT_EQ(alawtable[0x55], -8);
    EXPECT_EQ(alawtable[0xAA], 32256);
    EXPECT_EQ(alawtable[0x2A], -32256);
    for (int c = 0; c < 256; ++c) {
        // XOR with 0x55 undoes the inversion of alternate bits in a stored A-law byte. 0xD5
        // becomes 0x80, segment 0 and mantissa 0, so its value is 8: half a step, as A-law has no
        // code for exact zero.
        int a = c ^ 0x55;
        int segment = (a >> 4) & 7, mantissa = a & 15;
        // The middle of the segment's step: steps of 16 in segments 0 and 1, doubling above.
        int step = segment < 2 ? 16 : 16 << (segment - 1);
        int start = segment == 0 ? 0 : 256 << (segment - 1);
        // For 0xAA, a is 0xFF: segment 7 starts at 16384 with steps of 1024, so the magnitude is
        // 16384 + 15 * 1024 + 512 = 32256.
        int magnitude = start + mantissa * step + step / 2;
        EXPECT_EQ(alawtable[c], (a & 0x80) ? magnitude : -magnitude) << c;
    }
}

TEST(AlawEncode, EveryCodeComesBackAndEveryValueGoesToItsStep)
{
    struct Case {
        int in;
        int out;
    };
    // The cases sit on step edges. 0 to 15 share 0xD5 and -1 to -16 share 0x55, so the negative
    // steps are shifted by one. 4095 ends segment 4 and 4096 begins segment 5.
    const Case cases[] = {{0, 0xD5},  {-1, 0x55},    {7, 0xD5},      {-8, 0x55},   {-16, 0x55}, {-17, 0x54},
                          {16, 0xD4}, {32767, 0xAA}, {-32768, 0x2A}, {4095, 0x9A}, {4096, 0x85}};
    for (const Case& c : cases)
        EXPECT_EQ(alawencode(c.in), c.out) << c.in;
    // Unlike u-law, A-law has no exceptions here: each of the 256 codes comes back unchanged.
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(alawencode(alawtable[c]), c) << c;
    // Every value lies within its code's step: no more than half a step from the code's value.
    for (int x = -32768; x < 32768; ++x) {
        int d = alawtable[alawencode(x)];
        int magnitude = d < 0 ? -d : d;
        // Below 512 the steps are 16 wide, so half is 8. Above that the half step doubles with
        // each power of two: 528 has a bit width of 10, giving 1 << 4 = 16, half of a step of 32.
        int half = magnitude < 512 ? 8 : 1 << (std::bit_width(static_cast<unsigned>(magnitude)) - 6);
        ASSERT_LE(std::abs(d - x), half) << x;
    }
}

TEST(RawRead, OddByteIsDroppedAndTheEndIsSticky)
{
    MemSoundFile f({1, 2, 3, 4, 5});
    f->params.size = SIZE_SHORTS;
    f->params.style = STYLE_SIGNED;
    Sample buf[8];
    // Five bytes hold two 16-bit units. The second call has to return 0 and must not make a sample
    // from the odd byte.
    EXPECT_EQ(rawread(f.get(), buf, 8), 2);
    EXPECT_EQ(rawread(f.get(), buf, 8), 0);
}

TEST(RawRead, LongCallsCrossTheInternalBlock)
{
    Bytes data(10000);
    // Since 7 is odd, the pattern repeats only after 256 bytes, so a byte lost or doubled where
    // two internal blocks meet shifts all that follow and is noticed.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<Sample> got = readall(data, SIZE_BYTES, STYLE_SIGNED);
    ASSERT_EQ(got.size(), data.size());
    for (std::size_t i = 0; i < data.size(); ++i)
        ASSERT_EQ(got[i], static_cast<Sample>(static_cast<std::uint32_t>(data[i]) << 24));
}

TEST(RawWrite, EightBitForms)
{
    // Narrowing drops the low bits without rounding to nearest: 0x00FFFFFF is almost one whole
    // step but is written as 0x00, and -1 as 0xFF. The unsigned form flips the top bit of that
    // result.
    EXPECT_EQ(writeall({-1, 0x00FFFFFF, INT32_MIN}, SIZE_BYTES, STYLE_SIGNED), (Bytes{0xFF, 0x00, 0x80}));
    EXPECT_EQ(writeall({-1, 0x00FFFFFF, 0}, SIZE_BYTES, STYLE_UNSIGNED), (Bytes{0x7F, 0x80, 0x80}));
    // -65536 is -1 in the top 16 bits, so it takes the negative zero of each code, 0x7F in u-law
    // and 0x55 in A-law.
    EXPECT_EQ(writeall({0, -65536, 32767 * 65536, INT32_MIN}, SIZE_BYTES, STYLE_ULAW), (Bytes{0xFF, 0x7F, 0x80, 0x02}));
    EXPECT_EQ(writeall({0, -65536, 0x7FFFFFFF, INT32_MIN, 0xFFFF}, SIZE_BYTES, STYLE_ALAW),
              (Bytes{0xD5, 0x55, 0xAA, 0x2A, 0xD5}));
}

TEST(RawWrite, SixteenBitForms)
{
    Bytes be = {0x12, 0x34, 0x80, 0x00};
    Bytes le = {0x34, 0x12, 0x00, 0x80};
    std::vector<Sample> s = {0x1234FFFF, INT32_MIN};
    EXPECT_EQ(writeall(s, SIZE_SHORTS, STYLE_SIGNED), littlehost() ? le : be);
    EXPECT_EQ(writeall(s, SIZE_SHORTS, STYLE_SIGNED, true), littlehost() ? be : le);
    // 0 is stored as 0x8000. -1 has a top half of 0xFFFF, which flips to 0x7FFF.
    Bytes u = writeall({0, -1}, SIZE_SHORTS, STYLE_UNSIGNED);
    EXPECT_EQ(u, littlehost() ? (Bytes{0x00, 0x80, 0xFF, 0x7F}) : (Bytes{0x80, 0x00, 0x7F, 0xFF}));
}

TEST(RawCodec, Refusals)
{
    struct Case {
        int size;
        int style;
        const char* read;
        const char* write;
    };
    // Only 16-bit units have law messages of their own. Other unsupported pairs, an unknown style
    // among them, end in the general message of the direction used.
    const Case cases[] = {
        {SIZE_SHORTS, STYLE_ALAW, "No A-Law support for shorts", "No A-Law support for shorts"},
        {SIZE_SHORTS, STYLE_ULAW, "No U-Law support for shorts", "No U-Law support for shorts"},
        {SIZE_24BIT, STYLE_ULAW, "Drop through in rawread!", "Drop through in rawwrite!"},
        {SIZE_LONGS, STYLE_ULAW, "Drop through in rawread!", "Drop through in rawwrite!"},
        {SIZE_FLOATS, STYLE_ULAW, "Drop through in rawread!", "Drop through in rawwrite!"},
        {SIZE_DOUBLES, STYLE_UNSIGNED, "Drop through in rawread!", "Drop through in rawwrite!"},
        {SIZE_IEEE, STYLE_SIGNED, "Drop through in rawread!", "Drop through in rawwrite!"},
        {SIZE_BYTES, 7, "Drop through in rawread!", "Drop through in rawwrite!"},
        {SIZE_LONGS, STYLE_ALAW, "Drop through in rawread!", "Drop through in rawwrite!"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal(c.size, c.style, true), c.read) << c.size << "," << c.style;
        EXPECT_EQ(refusal(c.size, c.style, false), c.write) << c.size << "," << c.style;
    }
}

TEST(RawTypes, FlavoursOverrideSizeAndStyleAndDefault)
{
    MemSoundFile f;
    // A rate of 0 and a channel count of -1 stand for unset and receive the defaults 8000 and 1.
    // The size and style set here are replaced, because the format itself fixes them.
    f->params = AudioParams{0, SIZE_BYTES, STYLE_UNSIGNED, -1};
    swformat.beginread(f.get());
    EXPECT_EQ(f->params.size, SIZE_SHORTS);
    EXPECT_EQ(f->params.style, STYLE_SIGNED);
    EXPECT_EQ(f->params.rate, 8000);
    EXPECT_EQ(f->params.channels, 1);
    // A rate and channel count that are already set are kept; only size and style come from the
    // format.
    f->params = AudioParams{11025, -1, -1, 2};
    ubformat.beginwrite(f.get());
    EXPECT_EQ(f->params.rate, 11025);
    EXPECT_EQ(f->params.channels, 2);
    EXPECT_EQ(f->params.style, STYLE_UNSIGNED);
}

namespace {

// Every 16-bit value once, in an order that puts neighbours far apart.
std::vector<std::uint16_t> everyvalue()
{
    std::vector<std::uint16_t> v(65536);
    // An odd multiplier maps the 16-bit numbers one to one modulo 65536, so no value is missed or
    // repeated: 1 goes to 40503 and 2 to 15470.
    for (std::uint32_t i = 0; i < 65536; ++i)
        v[i] = static_cast<std::uint16_t>(i * 40503u);
    return v;
}

// The two G.711 codes: the scalar encoder, the block encoder and its vector form.
struct LawCodec {
    const char* name;
    std::uint8_t (*scalar)(int);
    void (*units)(const std::uint16_t*, std::uint8_t*, int, bool, std::uint16_t);
    // Takes the same arguments as units, but returns false when there is no vector form to run;
    // its output counts only after true.
    bool (*wide)(const std::uint16_t*, std::uint8_t*, int, bool, std::uint16_t);
    int style;
};

const LawCodec LAWCODECS[] = {
    {"u-law", ulawencode, ulawencodeunits, ulawencodewide, STYLE_ULAW},
    {"A-law", alawencode, alawencodeunits, alawencodewide, STYLE_ALAW},
};

}  // namespace

// The vector encoder must give the scalar encoder's byte for each of the 65,536 inputs, in
// every byte order and signedness, and also where a block does not fill its last vector.
TEST(LawEncode, BlockEncodersGiveTheScalarByteForEveryValue)
{
    std::vector<std::uint16_t> in = everyvalue();
    for (const LawCodec& codec : LAWCODECS) {
        for (bool swap : {false, true}) {
            for (std::uint16_t flip : {std::uint16_t{0}, std::uint16_t{0x8000}}) {
                // Offset 5 starts the input 10 bytes in and leaves 65528 units, which is not a
                // multiple of 16, so the tail of a 16-unit vector is tested too. Offset 0 covers
                // all 65536 values.
                for (int offset : {0, 5}) {
                    int n = static_cast<int>(in.size()) - offset - (offset ? 3 : 0);
                    std::vector<std::uint8_t> wide(static_cast<std::size_t>(n)), chosen(static_cast<std::size_t>(n));
                    bool haswide = codec.wide(in.data() + offset, wide.data(), n, swap, flip);
                    codec.units(in.data() + offset, chosen.data(), n, swap, flip);
                    for (int i = 0; i < n; ++i) {
                        // The order matters: the bytes are swapped into host order first and the
                        // sign bit is flipped after that. Flipping first would change bit 7 of the
                        // value instead of bit 15.
                        std::uint16_t unit = in[static_cast<std::size_t>(i + offset)];
                        std::uint8_t want =
                            codec.scalar(static_cast<std::int16_t>((swap ? swap16(unit) : unit) ^ flip));
                        ASSERT_EQ(chosen[static_cast<std::size_t>(i)], want)
                            << codec.name << " " << i << " swap " << swap << " flip " << flip;
                        if (haswide) {
                            ASSERT_EQ(wide[static_cast<std::size_t>(i)], want)
                                << codec.name << " " << i << " swap " << swap << " flip " << flip;
                        }
                    }
                }
            }
        }
    }
}

// Writing samples as u-law or A-law keeps only their top 16 bits, whatever the bits below are.
TEST(RawWrite, LawCodeOfEveryTopHalf)
{
    std::vector<Sample> samples;
    // The low half is filled with bits derived from v, so an encoder that rounded them into the
    // top half would give a wrong byte for some values.
    for (std::uint16_t v : everyvalue())
        samples.push_back(static_cast<Sample>((std::uint32_t{v} << 16) | (v * 7u & 0xFFFFu)));
    for (const LawCodec& codec : LAWCODECS) {
        Bytes got = writeall(samples, SIZE_BYTES, codec.style);
        ASSERT_EQ(got.size(), samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i)
            ASSERT_EQ(got[i], codec.scalar(samples[i] >> 16)) << codec.name << " " << i;
    }
}

namespace {

struct StoredForm {
    const char* name;
    int size;
    int style;
    bool swap;
};

// A name ending in "-x" marks the entry with swap set. One-byte units have no such entry, as they
// have no byte order to reverse.
const StoredForm FORMS[] = {
    {"sb", SIZE_BYTES, STYLE_SIGNED, false},     {"ub", SIZE_BYTES, STYLE_UNSIGNED, false},
    {"ul", SIZE_BYTES, STYLE_ULAW, false},       {"sw", SIZE_SHORTS, STYLE_SIGNED, false},
    {"sw-x", SIZE_SHORTS, STYLE_SIGNED, true},   {"uw", SIZE_SHORTS, STYLE_UNSIGNED, false},
    {"uw-x", SIZE_SHORTS, STYLE_UNSIGNED, true}, {"al", SIZE_BYTES, STYLE_ALAW, false},
    {"s3", SIZE_24BIT, STYLE_SIGNED, false},     {"s3-x", SIZE_24BIT, STYLE_SIGNED, true},
    {"u3", SIZE_24BIT, STYLE_UNSIGNED, false},   {"u3-x", SIZE_24BIT, STYLE_UNSIGNED, true},
    {"sl", SIZE_LONGS, STYLE_SIGNED, false},     {"sl-x", SIZE_LONGS, STYLE_SIGNED, true},
    {"ul32", SIZE_LONGS, STYLE_UNSIGNED, false}, {"ul32-x", SIZE_LONGS, STYLE_UNSIGNED, true},
    {"f32", SIZE_FLOATS, STYLE_SIGNED, false},   {"f32-x", SIZE_FLOATS, STYLE_SIGNED, true},
    {"f64", SIZE_DOUBLES, STYLE_SIGNED, false},  {"f64-x", SIZE_DOUBLES, STYLE_SIGNED, true},
};

}  // namespace

// Converting stored units straight must give the bytes that decoding to samples and encoding
// them again gives, for every pair of stored forms and every unit value.
TEST(UnitConversion, GivesTheBytesOfTheSamplePath)
{
    // The 65536 values are laid out as 131072 bytes, low byte first, and each source form reads
    // this same buffer in its own unit size. As floats, the bytes also include patterns that are
    // not numbers.
    Bytes every;
    for (std::uint16_t v : everyvalue()) {
        every.push_back(static_cast<std::uint8_t>(v));
        every.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    for (const StoredForm& from : FORMS) {
        for (const StoredForm& to : FORMS) {
            MemSoundFile in;
            // The plan is drawn up from the parameters and swap flags of the two files, so these
            // must be set before planconversion is called. The files hold no data here.
            in->params = AudioParams{8000, from.size, from.style, 1};
            in->swap = from.swap;
            MemSoundFile out;
            out->params = AudioParams{8000, to.size, to.style, 1};
            out->swap = to.swap;
            UnitConversion plan;
            ASSERT_TRUE(planconversion(in.get(), out.get(), &plan)) << from.name << " " << to.name;
            // With 3-byte units this gives 43690 and leaves two bytes unused. rawread also drops a
            // partial unit, so both results have the same length.
            int n = static_cast<int>(every.size()) / plan.inbytes;
            Bytes direct(static_cast<std::size_t>(n * plan.outbytes));
            convertunits(plan, every.data(), direct.data(), n);
            EXPECT_EQ(direct, writeall(readall(every, from.size, from.style, from.swap), to.size, to.style, to.swap))
                << from.name << " to " << to.name;
        }
    }
}

TEST(UnitConversion, NoPlanForFormsTheCodecRefuses)
{
    const AudioParams refused[] = {{8000, SIZE_SHORTS, STYLE_ALAW, 1},
                                   {8000, SIZE_SHORTS, STYLE_ULAW, 1},
                                   {8000, SIZE_LONGS, STYLE_ULAW, 1},
                                   {8000, SIZE_FLOATS, STYLE_ALAW, 1},
                                   {8000, SIZE_IEEE, STYLE_SIGNED, 1}};
    for (const AudioParams& p : refused) {
        MemSoundFile good, bad;
        good->params = AudioParams{8000, SIZE_SHORTS, STYLE_SIGNED, 1};
        bad->params = p;
        UnitConversion plan;
        // A refused form has to fail as the target and also as the source; the other file is plain
        // signed 16-bit, so it cannot be the cause.
        EXPECT_FALSE(planconversion(good.get(), bad.get(), &plan)) << p.size << " " << p.style;
        EXPECT_FALSE(planconversion(bad.get(), good.get(), &plan)) << p.size << " " << p.style;
    }
}

namespace {

Bytes hostfloats(const std::vector<double>& v, bool doubles, bool swap = false)
{
    Bytes b;
    for (double x : v) {
        unsigned char u[8];
        if (doubles) {
            std::uint64_t w = std::bit_cast<std::uint64_t>(x);
            // Reversing eight bytes takes two moves: each 32-bit half is reversed, and the halves
            // change places.
            w = swap ? (std::uint64_t{swap32(static_cast<std::uint32_t>(w))} << 32) |
                           swap32(static_cast<std::uint32_t>(w >> 32))
                     : w;
            std::memcpy(u, &w, 8);
        } else {
            // The cast rounds to the nearest float, so 1.0000001 is stored as a value just above
            // 1.0 and still counts as clipped.
            std::uint32_t w = std::bit_cast<std::uint32_t>(static_cast<float>(x));
            w = swap ? swap32(w) : w;
            std::memcpy(u, &w, 4);
        }
        b.insert(b.end(), u, u + (doubles ? 8 : 4));
    }
    return b;
}

}  // namespace

// Floating-point units: x * 2^31 to the nearest Sample, ties to even, saturated, not a number
// as 0; written as Sample / 2^31, the nearest float for 32-bit units. Units beyond -1.0 and
// 1.0 are counted, in either byte order.
TEST(RawCodec, FloatingPointUnits)
{
    // 0x1p-32 is half a sample step and rounds to the even 0, while 0x3p-32 is one and a half and
    // rounds to 2. 0x1.000002p-1 is the next float above 0.5, and it is 0x80 above 0x40000000 once
    // scaled by 2^31.
    const std::vector<double> values = {0.0,       -0.0, 0.5,     -1.0,    1.0,      1.0000001, -1.5,    1e30,
                                        -INFINITY, NAN,  0x1p-32, 0x3p-32, -0x1p-32, -0x3p-32,  0x1p-31, 0x1.000002p-1};
    const std::vector<Sample> want32 = {0,         0,         0x40000000, INT32_MIN, INT32_MAX, INT32_MAX,
                                        INT32_MIN, INT32_MAX, INT32_MIN,  0,         0,         2,
                                        0,         -2,        1,          0x40000080};
    for (bool doubles : {false, true}) {
        for (bool swap : {false, true}) {
            MemSoundFile f(hostfloats(values, doubles, swap));
            f->params.size = doubles ? SIZE_DOUBLES : SIZE_FLOATS;
            f->params.style = STYLE_SIGNED;
            f->swap = swap;
            std::vector<Sample> got(values.size());
            ASSERT_EQ(rawread(f.get(), got.data(), static_cast<int>(got.size())), static_cast<int>(values.size()));
            EXPECT_EQ(got, want32) << doubles << swap;
            // The four are 1.0000001, -1.5, 1e30 and minus infinity. Exactly 1.0 is held at
            // INT32_MAX but not counted, and neither is NaN.
            EXPECT_EQ(f->clipped, 4u) << doubles << swap;
        }
    }
    // Sample / 2^31: exact in 64 bits; 32 bits round 0x7FFFFFFF up to 1.0 and 0x40000081 to the nearest.
    std::vector<Sample> samples = {0, INT32_MIN, INT32_MAX, 0x40000081, -1};
    EXPECT_EQ(writeall(samples, SIZE_DOUBLES, STYLE_SIGNED),
              hostfloats({0.0, -1.0, 0x7FFFFFFFp-31, 0x40000081p-31, -0x1p-31}, true));
    EXPECT_EQ(writeall(samples, SIZE_FLOATS, STYLE_SIGNED, true),
              hostfloats({0.0, -1.0, 1.0, 0x40000080p-31, -0x1p-31}, false, true));
}

// Every 8-, 16- and 24-bit Sample survives 32-bit floats unchanged, and 32-bit Samples
// survive 64-bit floats: every 24-bit value whole, and for 64 bits every value of the top 24
// bits with low bytes that reach each bit.
TEST(RawCodec, FloatingPointRoundTripsAreExact)
{
    constexpr int N = 1 << 24;
    std::vector<Sample> every(N);
    // The shift is done unsigned, so values from 0x800000 up reach the sign bit without
    // overflowing a signed type.
    for (int i = 0; i < N; ++i)
        every[static_cast<std::size_t>(i)] = static_cast<Sample>(static_cast<std::uint32_t>(i) << 8);
    // Sized for 8-byte units, so the same 128 MiB buffer serves the 32-bit pass and then the
    // 64-bit pass.
    std::vector<unsigned char> units(static_cast<std::size_t>(N) * 8);
    std::vector<Sample> back(N);
    const RawForm* f32 = findrawform(SIZE_FLOATS, STYLE_SIGNED);
    f32->encode(every.data(), units.data(), N, false);
    // A float carries 24 significant bits, which is enough for each 24-bit value, so the result
    // must be equal and not merely close.
    EXPECT_EQ(f32->decode(units.data(), back.data(), N, false), 0);
    EXPECT_TRUE(back == every) << "24-bit Samples through 32-bit floats";
    const std::uint32_t lows[] = {0x00, 0x01, 0x80, 0xFF, 0x55, 0xAA, 0x7F, 0xFE};
    // The low byte of each sample is still zero from the shift above, so OR sets it exactly. Each
    // top value gets one of the eight patterns in turn, not all of them. This changes the array in
    // place, so it has to come after the float comparison.
    for (int i = 0; i < N; ++i)
        every[static_cast<std::size_t>(i)] |= static_cast<Sample>(lows[i % 8]);
    const RawForm* f64 = findrawform(SIZE_DOUBLES, STYLE_SIGNED);
    f64->encode(every.data(), units.data(), N, true);
    EXPECT_EQ(f64->decode(units.data(), back.data(), N, true), 0);
    EXPECT_TRUE(back == every) << "32-bit Samples through 64-bit floats";
}
