#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "core/diagnostics.h"
#include "core/owned.h"
#include "formats/formats.h"
#include "support/support.h"

namespace {

std::vector<Sample> frombytes(const std::vector<int>& b)
{
    std::vector<Sample> s;
    for (int v : b)
        s.push_back(static_cast<Sample>(static_cast<std::uint32_t>(v ^ 0x80) << 24));
    return s;
}

Bytes writehcom(const std::vector<Sample>& samples, int rate = 22050, Stream* (*opener)(Context&) = nullptr)
{
    MemSoundFile f;
    if (opener)
        f.context().opentemporary = opener;
    f->params = AudioParams{rate, SIZE_BYTES, STYLE_UNSIGNED, 1};
    hcomformat.beginwrite(f.get());
    for (std::size_t done = 0; done < samples.size();) {
        int n = static_cast<int>(std::min<std::size_t>(4096, samples.size() - done));
        hcomformat.write(f.get(), samples.data() + done, n);
        done += static_cast<std::size_t>(n);
    }
    hcomformat.endwrite(f.get());
    return f.contents();
}

// A fault that ends the data fails the run, as the driver does once the output is complete.
std::vector<Sample> readhcom(const Bytes& file, int n = 4096)
{
    MemSoundFile f(file);
    hcomformat.beginread(f.get());
    std::vector<Sample> s = readsamples(hcomformat, f.get(), n);
    hcomformat.endread(f.get());
    if (f->readfailure)
        fatal(BW_ERR_FORMAT, "%s", f->readfailure);
    return s;
}

Bytes macheader(std::uint32_t forklen)
{
    return ByteBuilder().u8(0).u8(1).tag("A").zeros(62).tag("FSSD").zeros(14).be32(forklen).be32(0).zeros(37);
}

// A data fork built by hand: header fields, the tree, pad, first byte, code words.
Bytes fork(std::uint32_t count, std::uint32_t sum, std::uint32_t compression, std::uint32_t divisor,
           const std::vector<std::pair<int, int>>& nodes, unsigned first, const std::vector<std::uint32_t>& words)
{
    ByteBuilder b;
    b.tag("HCOM").be32(count).be32(sum).be32(compression).be32(divisor).be16(static_cast<std::uint32_t>(nodes.size()));
    for (auto [l, r] : nodes)
        b.be16(static_cast<std::uint32_t>(l)).be16(static_cast<std::uint32_t>(r));
    b.u8(0).u8(first);
    for (auto w : words)
        b.be32(w);
    return b;
}

Bytes file(const Bytes& f)
{
    return ByteBuilder().bytes(macheader(static_cast<std::uint32_t>(f.size()))).bytes(f).zeros(128 - f.size() % 128);
}

int treedepth(const Bytes& hcom, int node = 0)
{
    auto field = [&](int index, int which) {
        std::size_t at = 128 + 22 + static_cast<std::size_t>(index) * 4 + static_cast<std::size_t>(which) * 2;
        return static_cast<std::int16_t>(hcom[at] << 8 | hcom[at + 1]);
    };
    if (field(node, 0) < 0)
        return 0;
    return 1 + std::max(treedepth(hcom, field(node, 0)), treedepth(hcom, field(node, 1)));
}

}  // namespace

TEST(HcomWrite, WorkedExampleByteForByte)
{
    Bytes expected = file({0x48, 0x43, 0x4F, 0x4D, 0, 0, 0,    5,    0xD0, 0, 0, 0,    0,    0, 0,    1,
                           0,    0,    0,    1,    0, 5, 0,    1,    0,    4, 0, 2,    0,    3, 0xFF, 0xFF,
                           0,    0xFE, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0,    1, 0, 0x80, 0xD0, 0, 0,    0});
    ASSERT_EQ(expected.size(), 128u + 48 + 80);
    std::vector<Sample> s = frombytes({0x80, 0x81, 0x82, 0x82, 0x80});
    Bytes got = writehcom(s);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(readhcom(got), s);
}

TEST(HcomWrite, TiesExample)
{
    std::vector<Sample> s = frombytes({10, 10, 11, 13, 15});
    Bytes got = writehcom(s);
    Bytes forkbytes(got.begin() + 128, got.begin() + 128 + 48);
    EXPECT_EQ(forkbytes, fork(5, 0x1C000000, 1, 1, {{1, 4}, {2, 3}, {-1, 0}, {-1, 1}, {-1, 2}}, 10, {0x1C000000}));
    EXPECT_EQ(readhcom(got), s);
}

// Differences of fewer than two values get an unused value of frequency 0 beside them, in
// value order, so that the root has two children: the code words are then one bit each.
TEST(HcomWrite, FewerThanTwoDistinctDifferencesByteForByte)
{
    struct Case {
        const char* what;
        std::vector<int> bytes;
        int rate;
        Bytes fork;
    };
    const std::vector<std::pair<int, int>> zeroused = {{1, 2}, {-1, 1}, {-1, 0}};
    const std::vector<std::pair<int, int>> oneused = {{1, 2}, {-1, 0}, {-1, 1}};
    std::vector<int> ramp = {0x80, 0x81, 0x82, 0x83, 0x84};
    const Case cases[] = {
        {"silence: 99 differences of 0, code 1", std::vector<int>(100, 0x80), 11025,
         fork(100, 0xDFFFFFFD, 1, 2, zeroused, 0x80, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xE0000000})},
        {"exactly one code word", std::vector<int>(33, 0x80), 22050,
         fork(33, 0xFFFFFFFF, 1, 1, zeroused, 0x80, {0xFFFFFFFF})},
        {"one sample: no difference at all", {0x42}, 22050, fork(1, 0, 1, 1, zeroused, 0x42, {})},
        {"a ramp: the unused value 0 goes before the used 1", ramp, 22050,
         fork(5, 0xF0000000, 1, 1, oneused, 0x80, {0xF0000000})},
    };
    for (const Case& c : cases) {
        std::vector<Sample> s = frombytes(c.bytes);
        Bytes got = writehcom(s, c.rate);
        EXPECT_EQ(got, file(c.fork)) << c.what;
        EXPECT_EQ(readhcom(got), s) << c.what;
    }
}

TEST(HcomWrite, RatesAndFill)
{
    const std::pair<int, int> rates[] = {{22050, 1}, {11025, 2}, {7350, 3}, {5512, 4}};
    for (auto [rate, divisor] : rates) {
        Bytes f = writehcom(frombytes({1, 2, 3}), rate);
        EXPECT_EQ(f[128 + 19], divisor);
        EXPECT_EQ(f.size() % 128, 0u);
        MemSoundFile m(f);
        hcomformat.beginread(m.get());
        EXPECT_EQ(m->params.rate, rate);
    }
    MemSoundFile out;
    out->params = AudioParams{8000, SIZE_BYTES, STYLE_UNSIGNED, 1};
    EXPECT_EQ(fatalof([&] { hcomformat.beginwrite(out.get()); }),
              "unacceptable output rate for HCOM: try 5512, 7350, 11025 or 22050 hertz");
    EXPECT_TRUE(out.contents().empty());
    // A data fork of 256 bytes is followed by a whole block of fill.
    std::vector<Sample> wide;
    for (int i = 0; i < 60; ++i)
        wide.push_back(static_cast<Sample>(static_cast<std::uint32_t>(i * i) << 24));
    Bytes w = writehcom(wide);
    std::uint32_t forklen = static_cast<std::uint32_t>(w[83] << 24 | w[84] << 16 | w[85] << 8 | w[86]);
    EXPECT_EQ(w.size(), 128 + forklen + (128 - forklen % 128));
}

TEST(HcomRoundTrip, Signals)
{
    std::mt19937 rng(7);
    std::vector<Sample> tone, noise, slope, silence(30000, 0), loud;
    for (int i = 0; i < 50000; ++i) {
        tone.push_back(static_cast<Sample>(std::lround(100 * std::sin(i * 0.05))) << 24);
        noise.push_back(static_cast<Sample>(rng()));
        slope.push_back(static_cast<Sample>(static_cast<std::uint32_t>(i * 3) << 24));
        loud.push_back(i % 2 ? INT32_MAX : INT32_MIN);
    }
    struct Case {
        const char* name;
        std::vector<Sample> s;
    };
    const Case cases[] = {
        {"tone", tone},
        {"noise", noise},
        {"constant slope", slope},
        {"silence", silence},
        {"alternating extremes", loud},
        {"one sample", {0x12345678}},
        {"two samples", {0, 0}},
        {"no sample", {}},
        {"zero bytes", frombytes({0, 0, 5, 0})},
    };
    for (const Case& c : cases) {
        std::vector<Sample> expected;
        for (Sample v : c.s)
            expected.push_back(static_cast<Sample>(static_cast<std::uint32_t>(v) & 0xFF000000u));
        // A decoded byte 0 reads as 1; only the first sample is stored plainly.
        for (std::size_t i = 1; i < expected.size(); ++i) {
            if (expected[i] == INT32_MIN)
                expected[i] = static_cast<Sample>(0x81000000u);
        }
        Bytes f = writehcom(c.s);
        EXPECT_EQ(f.size() % 128, 0u) << c.name;
        EXPECT_EQ(readhcom(f, 1000), expected) << c.name;
    }
}

TEST(HcomRoundTrip, CodesOfEveryLength)
{
    // The writer packs codes by the longest one: a tree of each depth on either side of its
    // limits, over several blocks of code words. Fibonacci frequencies give a tree one level
    // shallower than its leaves, with the long codes rare; a chain of halving frequencies
    // and the rest spread evenly over the other values gives codes of the longest length,
    // which are placed in a run.
    struct Case {
        int deepest;
        bool chain;
    };
    const Case cases[] = {{8, false},  {8, true},  {9, true},   {10, false}, {10, true},  {11, false}, {11, true},
                          {16, false}, {16, true}, {17, false}, {17, true},  {32, false}, {33, false}};
    for (const Case& c : cases) {
        std::vector<std::uint64_t> freq;
        if (c.chain) {
            // Chain symbols of 1/2, 1/4, ... then 256 - chain even ones sharing what is left.
            const int chain = c.deepest - 8;
            const std::uint64_t even = 4;
            const std::uint64_t total = even * static_cast<std::uint64_t>(256 - chain) << chain;
            for (int k = 1; k <= chain; ++k)
                freq.push_back(total >> k);
            freq.insert(freq.end(), static_cast<std::size_t>(256 - chain), even);
        } else {
            freq = {1, 1};
            while (static_cast<int>(freq.size()) < c.deepest + 1)
                freq.push_back(freq[freq.size() - 1] + freq[freq.size() - 2]);
            const std::uint64_t scale = std::max<std::uint64_t>(1, 400000 / (freq.back() * 3));
            for (auto& f : freq)
                f *= scale;
        }
        std::vector<std::uint8_t> steps;
        for (std::size_t d = 0; d < freq.size(); ++d)
            steps.insert(steps.end(), freq[d], static_cast<std::uint8_t>(d * 7 + 1));
        // Shuffled, but with the chain's even part all at the end: a long run of the longest
        // codes, meeting the accumulator at every fill.
        std::mt19937 rng(static_cast<unsigned>(c.deepest));
        auto tail = c.chain ? steps.end() - static_cast<long>(4 * (256 - (c.deepest - 8))) : steps.end();
        std::shuffle(steps.begin(), tail, rng);
        std::shuffle(tail, steps.end(), rng);
        std::vector<Sample> s;
        std::uint32_t value = 0x80;
        s.push_back(0);
        for (std::uint8_t step : steps) {
            value = (value + step) & 0xFF;
            s.push_back(static_cast<Sample>((value ^ 0x80) << 24));
        }
        const std::string label = std::to_string(c.deepest) + (c.chain ? " chain" : "");
        Bytes f;
        ASSERT_EQ(fatalof([&] { f = writehcom(s); }), "") << label;
        ASSERT_EQ(treedepth(f), c.deepest) << label;
        std::vector<Sample> back;
        ASSERT_EQ(fatalof([&] { back = readhcom(f, 4093); }), "") << label;
        ASSERT_EQ(back.size(), s.size()) << label;
        for (std::size_t i = 1; i < s.size(); ++i) {
            Sample want = s[i] == INT32_MIN ? static_cast<Sample>(0x81000000u) : s[i];
            ASSERT_EQ(back[i], want) << label << " at " << i;
        }
    }
}

TEST(HcomRoundTrip, TreeDeeperThan32Levels)
{
    // Differences with Fibonacci frequencies give a tree as deep as it has leaves, less one.
    std::vector<std::uint32_t> freq = {1, 1};
    while (freq.size() < 34)
        freq.push_back(freq[freq.size() - 1] + freq[freq.size() - 2]);
    std::vector<Sample> s;
    std::uint32_t value = 0x80;
    s.push_back(static_cast<Sample>((value ^ 0x80) << 24));
    for (std::size_t d = 0; d < freq.size(); ++d) {
        for (std::uint32_t k = 0; k < freq[d]; ++k) {
            value = (value + static_cast<std::uint32_t>(d) * 7 + 1) & 0xFF;
            s.push_back(static_cast<Sample>((value ^ 0x80) << 24));
        }
    }
    Bytes f = writehcom(s);
    EXPECT_GT(treedepth(f), 32);
    std::vector<Sample> back = readhcom(f);
    ASSERT_EQ(back.size(), s.size());
    for (std::size_t i = 1; i < s.size(); ++i) {
        Sample want = s[i] == INT32_MIN ? static_cast<Sample>(0x81000000u) : s[i];
        ASSERT_EQ(back[i], want) << i;
    }
}

TEST(HcomRead, DecodingRules)
{
    // Difference coding: 0x80, then leaf data 0x01, 0xFF, 0x00 with codes 0, 10, 11.
    std::vector<std::pair<int, int>> tree = {{1, 2}, {-1, 0x01}, {3, 4}, {-1, 0xFF}, {-1, 0x00}};
    Bytes f = file(fork(4, 0x5C000000, 1, 1, tree, 0x80, {0x5C000000}));
    EXPECT_EQ(readhcom(f), (std::vector<Sample>{0, 1 << 24, 0, 0}));
    EXPECT_EQ(readhcom(f, 1), (std::vector<Sample>{0, 1 << 24, 0, 0}));
    // Value coding: every datum is the value itself; a decoded 0 reads as 0x81000000.
    Bytes v = file(fork(4, 0x5C000000, 0, 2, tree, 0x00, {0x5C000000}));
    EXPECT_EQ(readhcom(v), (std::vector<Sample>{INT32_MIN, static_cast<Sample>(0x81000000u), 0x7F000000,
                                                static_cast<Sample>(0x81000000u)}));
    // A code crossing from one word into the next.
    std::vector<std::uint32_t> words = {0x00000001, 0x80000000};
    Bytes cross = file(fork(33, 0x80000001, 1, 1, tree, 0x80, words));
    std::vector<Sample> got = readhcom(cross, 5);
    ASSERT_EQ(got.size(), 33u);
    EXPECT_EQ(got[31], 31 << 24);
    EXPECT_EQ(got[32], 31 << 24);
    // No sample, one sample: nothing decoded, the sum must be 0.
    EXPECT_TRUE(readhcom(file(fork(0, 0, 1, 1, {}, 0, {}))).empty());
    EXPECT_EQ(readhcom(file(fork(1, 0, 1, 1, {}, 0x81, {}))), (std::vector<Sample>{1 << 24}));
}

TEST(HcomRead, Refusals)
{
    std::vector<std::pair<int, int>> tree = {{1, 2}, {-1, 0x01}, {-1, 0xFF}};
    Bytes good = fork(3, 0x40000000, 1, 1, tree, 0x80, {0x40000000});
    auto withmac = [](Bytes macfork, const std::string& type) {
        Bytes f = file(macfork);
        std::copy(type.begin(), type.end(), f.begin() + 65);
        return f;
    };
    struct Case {
        Bytes f;
        std::string message;
    };
    std::vector<std::pair<int, int>> big(512, {-1, 0});
    // Cut in each stretch of the headers that is passed over: after the file type, after the
    // fork lengths, and where the pad byte after the tree would be.
    auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); };
    const Bytes goodfile = file(good);
    const Case cases[] = {
        {Bytes(60, 0), "unexpected EOF in Mac header"},
        {Bytes(64, 0), "unexpected EOF in Mac header"},
        {cut(goodfile, 79), "unexpected EOF in Mac header"},
        {cut(goodfile, 111), "unexpected EOF in Mac header"},
        {cut(goodfile, 128 + 22 + 4 * tree.size()), "unexpected EOF in Mac header"},
        {withmac(good, "APPL"), "Mac header type is not FSSD"},
        {ByteBuilder().bytes(macheader(0)).tag("HCOX"), "Mac data fork is not HCOM"},
        {file(fork(3, 0, 2, 1, tree, 0x80, {0})), "Bad compression type in HCOM header"},
        {file(fork(3, 0, 1, 0, tree, 0x80, {0})), "Bad sampling rate divisor in HCOM header"},
        {file(fork(3, 0, 1, 5, tree, 0x80, {0})), "Bad sampling rate divisor in HCOM header"},
        {file(fork(3, 0, 1, 1, big, 0x80, {0})), "HCOM dictionary has 512 nodes, more than 511"},
        {file(fork(3, 0, 1, 1, {{1, 3}, {-1, 1}, {-1, 2}}, 0x80, {0})), "HCOM dictionary is not a valid Huffman tree"},
        {file(fork(3, 0, 1, 1, {{1, -2}, {-1, 1}, {-1, 2}}, 0x80, {0})), "HCOM dictionary is not a valid Huffman tree"},
        {file(fork(3, 0, 1, 1, {{3, 1}, {-1, 1}, {-1, 2}}, 0x80, {0})), "HCOM dictionary is not a valid Huffman tree"},
        {file(fork(3, 0, 1, 1, {{-1, 1}, {-1, 1}}, 0x80, {0})), "HCOM dictionary is not a valid Huffman tree"},
        {file(fork(3, 0, 1, 1, {}, 0x80, {0})), "HCOM dictionary is not a valid Huffman tree"},
        {file(fork(3, 0, 1, 1, {{1, 2}, {0, 2}, {-1, 2}}, 0x80, {0})), "HCOM dictionary is not a valid Huffman tree"},
        {file(fork(3, 0, 1, 1, {{1, 2}, {2, 2}, {1, 1}}, 0x80, {0})), "HCOM dictionary is not a valid Huffman tree"},
        {file(fork(3, 0x40000000, 1, 1, tree, 0x80, {0x40000001})), "checksum error in HCOM data"},
        // The count is unsigned: 2^32 - 1 samples are looked for, and the data runs out.
        {file(fork(0xFFFFFFFF, 0, 1, 1, tree, 0x80, {})), "unexpected EOF in HCOM data"},
        // Found by fuzzing: a tree left unchecked (counts below 2 need none) was walked out of
        // its table; a count of 2^31 needs the tree, which is checked.
        {file(fork(0x80000000, 0, 1, 1, {{5, 9}}, 0x80, {0xFFFFFFFF, 0xFFFFFFFF})),
         "HCOM dictionary is not a valid Huffman tree"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fatalof([&] { readhcom(c.f); }), c.message);
    // Every truncation of a good file ends with a message, never out of bounds.
    Bytes whole = ByteBuilder().bytes(macheader(static_cast<std::uint32_t>(good.size()))).bytes(good);
    for (std::size_t len = 0; len < whole.size(); ++len) {
        Bytes cut(whole.begin(), whole.begin() + static_cast<long>(len));
        EXPECT_NE(fatalof([&] { readhcom(cut); }), "") << len;
    }
    EXPECT_EQ(fatalof([&] { readhcom(whole); }), "");
}

TEST(HcomRead, CountsAtAndAboveTwoToThe31)
{
    // The writer stores counts up to 2^32 - 1; the reader takes them whole. Two words of 32
    // one-bit codes follow the first sample and end the file, so a count above what they hold
    // reads 65 samples and then finds the data short, where a count taken signed would have
    // stopped after the first.
    std::vector<std::pair<int, int>> tree = {{1, 2}, {-1, 0x01}, {-1, 0xFF}};
    for (std::uint32_t count : {0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFFu}) {
        MemSoundFile f(
            ByteBuilder().bytes(macheader(0)).bytes(fork(count, 0, 1, 1, tree, 0x80, {0x0F0F0F0F, 0xFFFF0000})));
        std::size_t delivered = 0;
        std::string message = fatalof([&] {
            hcomformat.beginread(f.get());
            Sample buf[7];
            while (int got = hcomformat.read(f.get(), buf, 7))
                delivered += static_cast<std::size_t>(got);
        });
        EXPECT_EQ(message, "") << count;
        EXPECT_STREQ(f->readfailure, "unexpected EOF in HCOM data") << count;
        // Calls of 7: the one that met the end delivers the samples it decoded.
        EXPECT_EQ(delivered, 65u) << count;
    }
}

namespace {

// The decoder's rules, a bit at a time: up to count samples, as many as the words complete,
// and the sum of the words their codes used.
std::vector<Sample> walkdecode(const std::vector<std::pair<int, int>>& tree, unsigned first, std::uint32_t count,
                               const std::vector<std::uint32_t>& words, bool differences, std::uint32_t* sum)
{
    std::vector<Sample> out;
    *sum = 0;
    if (count == 0)
        return out;
    out.push_back(static_cast<Sample>(static_cast<std::uint32_t>(first ^ 0x80) << 24));
    std::uint32_t value = first, partial = 0;
    std::size_t bit = 0;
    while (out.size() < count) {
        int node = 0;
        do {
            if (bit == 32 * words.size())
                return out;
            if (bit % 32 == 0)
                partial += words[bit / 32];
            bool one = (words[bit / 32] >> (31 - bit % 32)) & 1;
            node = one ? tree[static_cast<std::size_t>(node)].second : tree[static_cast<std::size_t>(node)].first;
            ++bit;
        } while (tree[static_cast<std::size_t>(node)].first >= 0);
        *sum += partial;
        partial = 0;
        std::uint32_t datum = static_cast<std::uint32_t>(tree[static_cast<std::size_t>(node)].second) & 0xFF;
        value = ((differences ? value : 0) + datum) & 0xFF;
        out.push_back(value == 0 ? static_cast<Sample>(0x81000000u) : static_cast<Sample>((value - 128) << 24));
    }
    return out;
}

// A random full binary tree of `leaves` leaves, in a random node order with the root first;
// `chain` makes every left child a leaf, so that the depth is leaves - 1.
std::vector<std::pair<int, int>> randomtree(std::mt19937& rng, int leaves, bool chain)
{
    std::vector<std::pair<int, int>> t = {{-1, 0}};
    std::vector<int> open = {0};
    while (static_cast<int>(open.size()) < leaves) {
        std::size_t pick = chain ? open.size() - 1 : rng() % open.size();
        int at = open[pick];
        int l = static_cast<int>(t.size()), r = l + 1;
        t.emplace_back(-1, 0);
        t.emplace_back(-1, 0);
        t[static_cast<std::size_t>(at)] = {l, r};
        open.erase(open.begin() + static_cast<long>(pick));
        open.push_back(chain ? r : l);
        open.push_back(chain ? l : r);
        if (chain)
            std::swap(open[open.size() - 1], open[open.size() - 2]);
    }
    // Shuffle every index but the root's.
    std::vector<int> place(t.size());
    for (std::size_t i = 0; i < place.size(); ++i)
        place[i] = static_cast<int>(i);
    std::shuffle(place.begin() + 1, place.end(), rng);
    std::vector<std::pair<int, int>> out(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        auto [l, r] = t[i];
        out[static_cast<std::size_t>(place[i])] =
            l < 0 ? std::pair<int, int>{-1, static_cast<int>(rng() % 0x10000) - 0x8000}
                  : std::pair<int, int>{place[static_cast<std::size_t>(l)], place[static_cast<std::size_t>(r)]};
    }
    return out;
}

}  // namespace

TEST(HcomRead, TableDecodingAgreesWithTheBitWalk)
{
    // Trees shallower and deeper than a lookup, codes longer than a word, data in either
    // coding, read in calls of every size from 1 up: samples, the sum and its end checks
    // must be those of the walk one bit at a time.
    std::mt19937 rng(99);
    struct Shape {
        int leaves;
        bool chain;
    };
    const Shape shapes[] = {{2, false}, {3, false}, {17, false}, {256, false}, {12, true}, {40, true}, {256, true}};
    for (const Shape& shape : shapes) {
        for (int round = 0; round < 6; ++round) {
            auto tree = randomtree(rng, shape.leaves, shape.chain);
            std::vector<std::uint32_t> words(1 + rng() % 300);
            for (auto& w : words)
                w = rng() & rng();  // more zero bits: long runs down a chain's left side
            bool differences = round % 2 == 0;
            unsigned first = rng() % 256;
            std::uint32_t sum = 0;
            std::vector<Sample> want = walkdecode(tree, first, UINT32_MAX, words, differences, &sum);
            const auto count = static_cast<std::uint32_t>(want.size());
            std::string label =
                std::to_string(shape.leaves) + (shape.chain ? " chain" : "") + " round " + std::to_string(round);
            int call = 1 + static_cast<int>(rng() % 5000);
            // Words that no sample needs, read ahead or not, are not part of the sum.
            std::vector<std::uint32_t> more = words;
            more.insert(more.end(), {0xDEADBEEF, 0x12345678});
            for (const auto& w : {words, more}) {
                MemSoundFile m(file(fork(count, sum, differences ? 1 : 0, 1, tree, first, w)));
                std::vector<Sample> got;
                EXPECT_EQ(fatalof([&] {
                              hcomformat.beginread(m.get());
                              got = readsamples(hcomformat, m.get(), call);
                              hcomformat.endread(m.get());
                          }),
                          "")
                    << label;
                EXPECT_EQ(got, want) << label;
            }
            // A wrong sum is found; one more sample than the words complete is a short file.
            EXPECT_EQ(fatalof([&] {
                          readhcom(file(fork(count, sum + 1, differences ? 1 : 0, 1, tree, first, words)), call);
                      }),
                      "checksum error in HCOM data")
                << label;
            Bytes cut = fork(count + 1, sum, differences ? 1 : 0, 1, tree, first, words);
            EXPECT_EQ(fatalof([&] { readhcom(ByteBuilder().bytes(macheader(0)).bytes(cut), call); }),
                      "unexpected EOF in HCOM data")
                << label;
        }
    }
}

TEST(HcomWrite, LongVariedSignalKeepsItsBytes)
{
    // Three million samples of triangles, noise, silence and ramps with noise in their low
    // bits, written in blocks of uneven length; the file's length and FNV-1a hash were taken
    // from the writer that held every sample in memory.
    std::mt19937 rng(2024);
    std::vector<Sample> s;
    while (s.size() < 3000000) {
        std::uint32_t kind = rng() % 4, len = 1 + rng() % 200000, amplitude = 1 + rng() % 127;
        std::uint32_t step = 1 + rng() % 40;
        for (std::uint32_t i = 0; i < len; ++i) {
            std::int32_t triangle = static_cast<std::int32_t>((i * step) % 512);
            std::int32_t v = kind == 0   ? (triangle < 256 ? triangle : 511 - triangle) - 128
                             : kind == 1 ? (static_cast<std::int32_t>(rng() % 256) - 128) *
                                               static_cast<std::int32_t>(amplitude) / 128
                             : kind == 2 ? 0
                                         : static_cast<std::int32_t>(i % 256) - 128;
            s.push_back(static_cast<Sample>(static_cast<std::uint32_t>(v) << 24 | rng() % 0x1000000));
        }
    }
    MemSoundFile f;
    f->params = AudioParams{11025, SIZE_BYTES, STYLE_UNSIGNED, 1};
    hcomformat.beginwrite(f.get());
    for (std::size_t done = 0; done < s.size();) {
        int n = static_cast<int>(std::min<std::size_t>(1 + rng() % 9000, s.size() - done));
        hcomformat.write(f.get(), s.data() + done, n);
        done += static_cast<std::size_t>(n);
    }
    hcomformat.endwrite(f.get());
    Bytes got = f.contents();
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (std::uint8_t b : got)
        hash = (hash ^ b) * 0x100000001b3u;
    EXPECT_EQ(got.size(), 2126080u);
    EXPECT_EQ(hash, 3848399556679200639u);
    EXPECT_EQ(readhcom(got).size(), s.size());
}

namespace {

// A temporary file that keeps its bytes in memory and fails in one chosen way.
enum class SpoolFault { none, writes, reads, shortened, unopenable };

struct Spool {
    SpoolFault fault;
    Bytes data;
    std::size_t pos = 0;
};

// The writer opens two: the differences, then the code words. The fault strikes one of them.
SpoolFault spoolfault = SpoolFault::none;
int faultyspool = 0;
int spoolsopened = 0;

std::int64_t spoolread(void* handle, void* buf, std::size_t size)
{
    auto* s = static_cast<Spool*>(handle);
    if (s->fault == SpoolFault::reads) {
        errno = EIO;
        return -1;
    }
    std::size_t end = s->fault == SpoolFault::shortened ? s->data.size() / 2 : s->data.size();
    std::size_t n = s->pos < end ? std::min(size, end - s->pos) : 0;
    std::memcpy(buf, s->data.data() + s->pos, n);
    s->pos += n;
    return static_cast<std::int64_t>(n);
}

std::int64_t spoolwrite(void* handle, const void* buf, std::size_t size)
{
    auto* s = static_cast<Spool*>(handle);
    if (s->fault == SpoolFault::writes) {
        errno = ENOSPC;
        return -1;
    }
    if (s->data.size() < s->pos + size)
        s->data.resize(s->pos + size);
    std::memcpy(s->data.data() + s->pos, buf, size);
    s->pos += size;
    return static_cast<std::int64_t>(size);
}

int spoolseek(void* handle, std::int64_t offset, int whence)
{
    auto* s = static_cast<Spool*>(handle);
    std::int64_t base = whence == SEEK_SET   ? 0
                        : whence == SEEK_CUR ? static_cast<std::int64_t>(s->pos)
                                             : static_cast<std::int64_t>(s->data.size());
    s->pos = static_cast<std::size_t>(base + offset);
    return 0;
}

std::int64_t spooltell(void* handle)
{
    return static_cast<std::int64_t>(static_cast<Spool*>(handle)->pos);
}

constexpr IoTable SPOOLIO = {spoolread, spoolwrite, spoolseek, spooltell};

Stream* openspool(Context&)
{
    const SpoolFault fault = spoolsopened++ == faultyspool ? spoolfault : SpoolFault::none;
    if (fault == SpoolFault::unopenable) {
        errno = EMFILE;
        return nullptr;
    }
    return new Stream(&SPOOLIO, new Spool{fault, {}, 0}, 1 << 16, [](void* handle) {
        delete static_cast<Spool*>(handle);
        return 0;
    });
}

}  // namespace

TEST(HcomWrite, TemporaryFileFaults)
{
    // Enough samples to pass through the stream's buffer to the failing file.
    std::vector<Sample> s;
    for (std::uint32_t i = 0; i < 100000; ++i)
        s.push_back(static_cast<Sample>(i * i << 20));
    const std::string unread = "Can't read temporary file of HCOM data: ";
    const std::string in = std::string(" in '") + testcontext().tmpdir + "': ";
    struct Case {
        SpoolFault fault;
        std::string message;
    };
    const Case cases[] = {
        {SpoolFault::none, ""},
        {SpoolFault::unopenable, "Can't open temporary file for HCOM data" + in + std::strerror(EMFILE)},
        // A full temporary directory is named as such, not as the output's disk.
        {SpoolFault::writes, "Can't write temporary file for HCOM data" + in + std::strerror(ENOSPC)},
        {SpoolFault::reads, unread + std::strerror(EIO)},
        {SpoolFault::shortened, unread + "it is shorter than what was written"},
    };
    const Bytes expected = writehcom(s);
    for (int which : {0, 1}) {
        for (const Case& c : cases) {
            spoolfault = c.fault;
            faultyspool = which;
            spoolsopened = 0;
            Bytes got;
            std::string message = fatalof([&] { got = writehcom(s, 22050, openspool); });
            std::string label = std::to_string(which) + " " + std::to_string(static_cast<int>(c.fault));
            EXPECT_EQ(message, c.message) << label;
            EXPECT_GT(spoolsopened, which) << label;
            // Nothing is written before both spools have been read back whole.
            EXPECT_EQ(got, c.message.empty() ? expected : Bytes{}) << label;
        }
    }
}
