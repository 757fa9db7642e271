/*
 * Checks the 16- and 32-bit reads and writes of byteorder.h against exact bytes held in a
 * MemSoundFile. The le and be calls have a fixed order, while the plain ones use the host's order,
 * reversed when the file's swap flag is set. The last test writes to a full device to see that a
 * failed write throws.
 */
#include <gtest/gtest.h>
#include <fcntl.h>

#include <bit>

#include "core/diagnostics.h"
#include "encoding/byteorder.h"
#include "support/support.h"

TEST(ByteOrder, FixedOrderReads)
{
    MemSoundFile f(ByteBuilder().u8(0x34).u8(0x12).u8(0x34).u8(0x12).tag("FORM").tag("FORM"));
    EXPECT_EQ(read16le(f.get()), 0x1234);
    EXPECT_EQ(read16be(f.get()), 0x3412);
    EXPECT_EQ(read32be(f.get()), 0x464F524Du);
    EXPECT_EQ(read32le(f.get()), 0x4D524F46u);
}

TEST(ByteOrder, MissingBytesReadAsFF)
{
    MemSoundFile one(ByteBuilder().u8(0x12));
    // The byte that is there stays the high one and the missing low byte reads as 0xFF. With
    // nothing left, both bytes are 0xFF.
    EXPECT_EQ(read16be(one.get()), 0x12FF);
    EXPECT_EQ(read16be(one.get()), 0xFFFF);
    EXPECT_TRUE(one->fp->eof());
    MemSoundFile none;
    EXPECT_EQ(read32le(none.get()), 0xFFFFFFFFu);
}

TEST(ByteOrder, FixedOrderWrites)
{
    MemSoundFile f;
    // Only the low 16 bits are written: 0x12345 becomes 0x45, 0x23.
    write16le(f.get(), 0x12345);
    write16be(f.get(), 0xABCD);
    write32be(f.get(), 0x2E736E64);
    write32le(f.get(), 0x01020304);
    EXPECT_EQ(f.contents(),
              Bytes(ByteBuilder().u8(0x45).u8(0x23).u8(0xAB).u8(0xCD).tag(".snd").u8(4).u8(3).u8(2).u8(1)));
}

TEST(ByteOrder, HostOrderFollowsTheSwapFlag)
{
    MemSoundFile f;
    write16(f.get(), 0x1234);
    f->swap = 1;
    write16(f.get(), 0x1234);
    write32(f.get(), 0x01020304);
    Bytes expected = littlehost() ? Bytes{0x34, 0x12, 0x12, 0x34, 1, 2, 3, 4}
                                  : Bytes{0x12, 0x34, 0x34, 0x12, 4, 3, 2, 1};
    EXPECT_EQ(f.contents(), expected);
    f->fp->seek(0, SEEK_SET);
    // The flag has to follow the same sequence as in the writes, since nothing in the bytes tells
    // which order was used.
    f->swap = 0;
    EXPECT_EQ(read16(f.get()), 0x1234);
    f->swap = 1;
    EXPECT_EQ(read16(f.get()), 0x1234);
    EXPECT_EQ(read32(f.get()), 0x01020304u);
}

TEST(ByteOrder, Swaps)
{
    EXPECT_EQ(swap16(0x1234), 0x3412);
    EXPECT_EQ(swap32(0x12345678), 0x78563412u);
    EXPECT_EQ(swap32(0x80000000u), 0x00000080u);
}

TEST(ByteOrder, HostTestMatchesTheCompiler)
{
    EXPECT_EQ(hostislittleendian(), std::endian::native == std::endian::little);
}

TEST(ByteOrder, FailedWriteIsTheDiskSpaceMessage)
{
    // On Linux /dev/full can be opened for writing, but every write to it fails for lack of space.
    int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    // A stream of one byte's buffer: each byte goes out as it is written.
    Stream stream(&fdio, fdhandle(fd), 1, closefdhandle);
    SoundFile full{};
    full.fp = &stream;
    try {
        write32be(&full, 1);
        ADD_FAILURE() << "no failure reported";
    } catch (const FatalError& e) {
        EXPECT_EQ(e.message, "Error writing sample file.  You are probably out of disk space.");
    }
    EXPECT_THROW(write16(&full, 1), FatalError);
    stream.close();
}
