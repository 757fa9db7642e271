/*
 * Tests reading chunk headers, comparing tags and skipping bodies, on small files built in memory.
 * A walk alternates readchunkheader and skipchunk: the skip has to leave the file at the next tag,
 * or the next header is garbage. The cases concentrate on odd bodies, whose pad byte may be
 * absent, and on files that end inside a tag, a length or a body.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "encoding/chunk.h"
#include "support/support.h"

TEST(Chunks, HeaderSizeInEitherOrder)
{
    Bytes head = ByteBuilder().tag("data").u8(1).u8(2).u8(3).u8(4);
    // Reading moves the file position, so each byte order gets its own copy of the header.
    MemSoundFile little(head), big(head);
    ChunkHeader h{};
    ASSERT_TRUE(readchunkheader(little.get(), ChunkOrder::LITTLE, &h));
    EXPECT_TRUE(chunkis(h, "data"));
    // Tags are compared with case.
    EXPECT_FALSE(chunkis(h, "DATA"));
    EXPECT_EQ(h.size, 0x04030201u);
    ASSERT_TRUE(readchunkheader(big.get(), ChunkOrder::BIG, &h));
    EXPECT_EQ(h.size, 0x01020304u);
    EXPECT_EQ(chunkspan(h), 0x01020304u);
    // a length the file ends inside: the missing bytes are ones
    MemSoundFile cutlittle(ByteBuilder().tag("data").u8(0x10)), cutbig(ByteBuilder().tag("data").u8(0x10));
    // The one byte present is the lowest in little-endian order, giving 0xFFFFFF10, and the
    // highest in big-endian order, giving 0x10FFFFFF.
    ASSERT_TRUE(readchunkheader(cutlittle.get(), ChunkOrder::LITTLE, &h));
    EXPECT_EQ(h.size, 0xFFFFFF10u);
    ASSERT_TRUE(readchunkheader(cutbig.get(), ChunkOrder::BIG, &h));
    EXPECT_EQ(h.size, 0x10FFFFFFu);
}

TEST(Chunks, WalkSkipsBodiesAndPadBytes)
{
    // Odd bodies are followed by a pad byte, which some writers leave out ("nopd", "~tag",
    // "!tag": the next tag's first byte is printable, from '!' to '~') and text writers may
    // make a space ("NAME"); any other byte there is the pad ("(c) "). An even body has none,
    // whatever follows it ("\0bin").
    Bytes file = ByteBuilder()
                     .tag("JUNK")
                     .le32(3)
                     .tag("abc")
                     .u8(0)
                     .tag("LIST")
                     .le32(0)
                     .tag("fmt ")
                     .le32(2)
                     .le16(7)
                     .tag("nopd")
                     .le32(1)
                     .u8(9)
                     .tag("~tag")
                     .le32(1)
                     .u8(9)
                     .tag("!tag")
                     .le32(1)
                     .u8(9)
                     .tag("NAME")
                     .le32(1)
                     .u8('x')
                     .u8(' ')
                     .tag("(c) ")
                     .le32(1)
                     .u8(0)
                     .u8(0x7F)
                     .tag("even")
                     .le32(2)
                     .le16(7)
                     .u8(0)
                     .tag("bin")
                     .le32(0)
                     .tag("last")
                     .le32(1)
                     .u8(9);
    MemSoundFile f(file);
    std::vector<std::string> tags;
    ChunkHeader h{};
    while (readchunkheader(f.get(), ChunkOrder::LITTLE, &h)) {
        // The length is given because a tag may hold a zero byte, as "\0bin" does, which would end
        // a C string early.
        tags.emplace_back(h.tag, 4);
        EXPECT_TRUE(skipchunk(f.get(), h)) << tags.back();
    }
    EXPECT_EQ(tags, (std::vector<std::string>{"JUNK", "LIST", "fmt ", "nopd", "~tag", "!tag", "NAME", "(c) ", "even",
                                              std::string("\0bin", 4), "last"}));
    // An odd size counts its pad byte, so 0xFFFFFFFF spans 0x100000000 bytes. In 32 bits that sum
    // would wrap to 0 and the skip would go nowhere.
    EXPECT_EQ(chunkspan(ChunkHeader{{'a', 'b', 'c', 'd'}, 0xFFFFFFFFu}), 0x100000000u);
}

TEST(Chunks, LengthsPastTheEndEndAtTheEnd)
{
    struct Case {
        const char* label;
        Bytes file;
        bool header;
        bool body;
    };
    // The header flag says whether a header can be read, the body flag whether skipping it
    // succeeds. A missing pad byte after the last odd body still counts as success.
    const Case cases[] = {
        {"no header at all", {}, false, false},
        {"a tag cut short", ByteBuilder().tag("LIS"), false, false},
        {"a length cut short, read as ones", ByteBuilder().tag("LIST").u8(1), true, false},
        {"a body cut short", ByteBuilder().tag("LIST").le32(10).zeros(4), true, false},
        {"a length of 4 GiB", ByteBuilder().tag("LIST").le32(0xFFFFFFFF).zeros(100), true, false},
        {"an odd last body without its pad byte", ByteBuilder().tag("LIST").le32(1).u8(1), true, true},
    };
    for (const Case& c : cases) {
        MemSoundFile f(c.file);
        ChunkHeader h{};
        ASSERT_EQ(readchunkheader(f.get(), ChunkOrder::LITTLE, &h), c.header) << c.label;
        if (!c.header)
            continue;
        EXPECT_EQ(skipchunk(f.get(), h), c.body) << c.label;
        EXPECT_FALSE(readchunkheader(f.get(), ChunkOrder::LITTLE, &h)) << c.label;
        // A failed skip also ends at the file's end, not past it: the body cut short has 8 header
        // bytes and 4 of its 10, so the position is 12.
        EXPECT_EQ(f->fp->tell(), static_cast<std::int64_t>(c.file.size())) << c.label;
    }
}
