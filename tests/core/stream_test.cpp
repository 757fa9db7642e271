// The byte stream over a table of functions: buffering that keeps header fields cheap,
// blocks that pass straight through in one call, positions, errors, and tables without seek.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <numeric>

#include "core/stream.h"
#include "support/support.h"

namespace {

// Memory behind a table that counts its calls, moves at most `most` bytes a call (a pipe's
// short reads and writes) and fails with `error` once `failat` bytes have gone by.
struct Counted {
    MemoryBytes m;
    int reads = 0;
    int writes = 0;
    std::size_t most = SIZE_MAX;
    std::size_t failat = SIZE_MAX;
    int error = EIO;
};

std::int64_t countedread(void* h, void* data, std::size_t len)
{
    auto* c = static_cast<Counted*>(h);
    c->reads += 1;
    if (c->m.pos >= c->failat) {
        errno = c->error;
        return -1;
    }
    return memoryio.read(&c->m, data, std::min({len, c->most, c->failat - c->m.pos}));
}

std::int64_t countedwrite(void* h, const void* data, std::size_t len)
{
    auto* c = static_cast<Counted*>(h);
    c->writes += 1;
    if (c->m.pos >= c->failat) {
        errno = c->error;
        return -1;
    }
    return memoryio.write(&c->m, data, std::min({len, c->most, c->failat - c->m.pos}));
}

int countedseek(void* h, std::int64_t offset, int whence)
{
    return memoryio.seek(&static_cast<Counted*>(h)->m, offset, whence);
}

std::int64_t countedtell(void* h)
{
    return memoryio.tell(&static_cast<Counted*>(h)->m);
}

constexpr IoTable COUNTED = {countedread, countedwrite, countedseek, countedtell};
constexpr IoTable COUNTEDPIPE = {countedread, countedwrite, nullptr, nullptr};

std::vector<unsigned char> ramp(std::size_t n)
{
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 7 + i / 251);
    return v;
}

}  // namespace

TEST(Stream, ReadsInPiecesGiveTheBytesInOrder)
{
    struct Case {
        std::size_t buffer;
        std::size_t most;  // bytes the table gives a call
        std::vector<std::size_t> reads;
    };
    const Case cases[] = {
        {16, SIZE_MAX, {1, 1, 3, 15, 16, 17, 40, 2}},
        {16, 5, {1, 20, 16, 3, 33}},
        {1, SIZE_MAX, {1, 2, 3, 100}},
        {64, 1, {10, 100, 7}},
    };
    const auto file = ramp(100);
    for (const Case& c : cases) {
        Counted counted{MemoryBytes{file, 0}};
        counted.most = c.most;
        Stream s(&COUNTED, &counted, c.buffer);
        std::vector<unsigned char> got;
        for (std::size_t n : c.reads) {
            std::vector<unsigned char> piece(n);
            std::size_t moved = s.read(piece.data(), n);
            got.insert(got.end(), piece.begin(), piece.begin() + static_cast<long>(moved));
            EXPECT_EQ(s.tell(), static_cast<std::int64_t>(got.size())) << c.buffer;
        }
        std::size_t want = std::min<std::size_t>(file.size(), std::accumulate(c.reads.begin(), c.reads.end(), 0u));
        EXPECT_EQ(got, std::vector<unsigned char>(file.begin(), file.begin() + static_cast<long>(want))) << c.buffer;
        EXPECT_EQ(s.eof(), want == file.size() && want < std::accumulate(c.reads.begin(), c.reads.end(), 0u));
        EXPECT_FALSE(s.error());
    }
}

// Header fields go through the buffer: many small reads cost one call. A block at least as
// large as the buffer goes to the table in one call, with no copy through the buffer.
TEST(Stream, SmallReadsAreBufferedAndBlocksPassStraightThrough)
{
    Counted counted{MemoryBytes{ramp(1 << 20), 0}};
    Stream s(&COUNTED, &counted, 1 << 16);
    unsigned char field[4];
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(s.read(field, 4), 4u);
    EXPECT_EQ(counted.reads, 1);
    std::vector<unsigned char> block(1 << 16);
    s.read(block.data(), 65536 - 400);
    EXPECT_EQ(counted.reads, 1);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(s.read(block.data(), block.size()), block.size());
    EXPECT_EQ(counted.reads, 5);
    EXPECT_EQ(s.tell(), 5 * 65536);
}

TEST(Stream, AByteTakenBackIsReadAgain)
{
    Counted counted{MemoryBytes{ramp(100), 0}};
    Stream s(&COUNTED, &counted, 8);
    int first = s.getc();
    s.ungetc(first);
    EXPECT_EQ(s.getc(), first);
    // After a read straight past the buffer, the byte goes in front of what comes next.
    std::vector<unsigned char> block(20);
    ASSERT_EQ(s.read(block.data(), block.size()), block.size());
    s.ungetc(block.back());
    EXPECT_EQ(s.tell(), 20);
    EXPECT_EQ(s.getc(), block.back());
    EXPECT_EQ(s.getc(), ramp(100)[21]);
    // At the end: EOF, and taking it back does nothing.
    std::vector<unsigned char> rest(200);
    EXPECT_EQ(s.read(rest.data(), rest.size()), 78u);
    EXPECT_EQ(s.getc(), EOF);
    s.ungetc(EOF);
    EXPECT_EQ(s.getc(), EOF);
    EXPECT_TRUE(s.eof());
}

TEST(Stream, WritesAreBufferedAndBlocksGoOutInOneCall)
{
    Counted counted;
    Stream s(&COUNTED, &counted, 16);
    s.putc('a');
    EXPECT_EQ(s.write("bcdefgh", 7), 7u);
    EXPECT_EQ(counted.writes, 0);
    EXPECT_EQ(s.tell(), 8);
    const auto block = ramp(40);
    EXPECT_EQ(s.write(block.data(), block.size()), block.size());
    // What waited goes first, then the block.
    EXPECT_EQ(counted.writes, 2);
    EXPECT_EQ(s.flush(), 0);
    std::vector<unsigned char> want = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    want.insert(want.end(), block.begin(), block.end());
    EXPECT_EQ(counted.m.bytes, want);
    // A table that takes a few bytes a call still gets everything.
    Counted slow;
    slow.most = 3;
    Stream t(&COUNTED, &slow, 4);
    EXPECT_EQ(t.write(block.data(), block.size()), block.size());
    t.write(block.data(), 2);
    EXPECT_EQ(t.flush(), 0);
    want.assign(block.begin(), block.end());
    want.insert(want.end(), block.begin(), block.begin() + 2);
    EXPECT_EQ(slow.m.bytes, want);
}

// A temporary file is written, rewound and read back; a header is rewritten in place.
TEST(Stream, WritingThenSeekingThenReading)
{
    Counted counted;
    Stream s(&COUNTED, &counted, 16);
    const auto bytes = ramp(50);
    s.write(bytes.data(), bytes.size());
    ASSERT_EQ(s.seek(0, SEEK_SET), 0);
    std::vector<unsigned char> back(50);
    EXPECT_EQ(s.read(back.data(), back.size()), 50u);
    EXPECT_EQ(back, bytes);
    ASSERT_EQ(s.seek(10, SEEK_SET), 0);
    EXPECT_EQ(s.getc(), bytes[10]);
    // Writing after reading lands where reading stood, not where the buffer was filled to.
    s.write("XY", 2);
    ASSERT_EQ(s.seek(-3, SEEK_CUR), 0);
    EXPECT_EQ(s.tell(), 10);
    unsigned char four[4];
    ASSERT_EQ(s.read(four, 4), 4u);
    EXPECT_EQ(std::memcmp(four + 1, "XY", 2), 0);
    EXPECT_EQ(four[3], bytes[13]);
    ASSERT_EQ(s.seek(0, SEEK_END), 0);
    EXPECT_EQ(s.tell(), 50);
}

TEST(Stream, ATableWithoutSeekReadsInOrder)
{
    Counted counted{MemoryBytes{ramp(100), 0}};
    Stream s(&COUNTEDPIPE, &counted, 16);
    EXPECT_FALSE(s.canseek());
    unsigned char b[30];
    EXPECT_EQ(s.read(b, 30), 30u);
    errno = 0;
    EXPECT_EQ(s.seek(0, SEEK_SET), -1);
    EXPECT_EQ(errno, ESPIPE);
    EXPECT_EQ(s.tell(), -1);
    EXPECT_EQ(s.getc(), ramp(100)[30]);
}

// A failure is kept with the table's error number (EIO where it set none) and stays until
// cleared; the bytes before it come first.
TEST(Stream, FailuresAreKeptWithTheirNumber)
{
    struct Case {
        int error;
        int kept;
    };
    for (Case c : {Case{ECONNRESET, ECONNRESET}, Case{0, EIO}}) {
        Counted counted{MemoryBytes{ramp(100), 0}};
        counted.failat = 40;
        counted.error = c.error;
        Stream s(&COUNTED, &counted, 16);
        unsigned char b[100];
        EXPECT_EQ(s.read(b, 100), 40u);
        EXPECT_TRUE(s.error());
        EXPECT_FALSE(s.eof());
        EXPECT_EQ(s.errornumber(), c.kept);
        EXPECT_EQ(s.read(b, 1), 0u);
        s.clearerror();
        EXPECT_FALSE(s.error());
    }
    Counted full;
    full.failat = 10;
    full.error = ENOSPC;
    Stream w(&COUNTED, &full, 8);
    const auto bytes = ramp(30);
    w.write(bytes.data(), bytes.size());
    EXPECT_EQ(w.flush(), -1);
    EXPECT_EQ(w.errornumber(), ENOSPC);
}

TEST(Stream, CloseClosesOnlyAHandleItOwns)
{
    int closed = 0;
    Counted counted;
    {
        Stream s(&COUNTED, &counted, 16);
        s.write("abc", 3);
        EXPECT_EQ(s.close(), 0);
    }
    EXPECT_EQ(counted.m.bytes.size(), 3u);
    Stream owned(&COUNTED, &closed, 16, [](void* h) {
        *static_cast<int*>(h) += 1;
        return 0;
    });
    EXPECT_EQ(owned.close(), 0);
    EXPECT_EQ(owned.close(), 0);
    EXPECT_EQ(closed, 1);
}
