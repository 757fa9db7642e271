/*
 * Moves integers, tags, text and zero fill between a SoundFile's stream and memory, and
 * repositions an output so that its header can be rewritten. The fixed-order calls build values
 * from single bytes and so give the same result on any host, while read16, write16 and their
 * 32-bit kin move host memory whole and reverse it under ft->swap. A failed write ends in
 * fataldiskspace; a short read does not end the run. seekoutput and returntoend share
 * ft->writtenend, so a header rewrite goes between them, in that order.
 */
#include "encoding/byteorder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/diagnostics.h"
#include "core/stream.h"

namespace {

// A missing byte reads as the end-of-file code taken as an unsigned byte: 0xFF.
std::uint32_t getbyte(SoundFile* ft)
{
    return static_cast<unsigned char>(ft->fp->getc());
}

void putbyte(SoundFile* ft, std::uint32_t v)
{
    ft->fp->putc(static_cast<int>(v & 0xFF));
}

// putbyte drops the result of putc, so the stream's error state is asked once after the last byte
// of a number.
void checkwrite(SoundFile* ft)
{
    if (ft->fp->error())
        fataldiskspace();
}

}  // namespace

std::uint16_t read16le(SoundFile* ft)
{
    // Separate statements fix the order of the reads: the operands of | may be evaluated in either
    // order. Bytes 34 12 give 0x1234.
    std::uint32_t b0 = getbyte(ft);
    std::uint32_t b1 = getbyte(ft);
    return static_cast<std::uint16_t>(b1 << 8 | b0);
}

std::uint16_t read16be(SoundFile* ft)
{
    std::uint32_t b0 = getbyte(ft);
    std::uint32_t b1 = getbyte(ft);
    return static_cast<std::uint16_t>(b0 << 8 | b1);
}

std::uint32_t read32le(SoundFile* ft)
{
    std::uint32_t b0 = getbyte(ft);
    std::uint32_t b1 = getbyte(ft);
    std::uint32_t b2 = getbyte(ft);
    std::uint32_t b3 = getbyte(ft);
    return b3 << 24 | b2 << 16 | b1 << 8 | b0;
}

std::uint32_t read32be(SoundFile* ft)
{
    // A value cut short keeps what came: 00 01 and then the end of the file gives 0x0001FFFF.
    std::uint32_t b0 = getbyte(ft);
    std::uint32_t b1 = getbyte(ft);
    std::uint32_t b2 = getbyte(ft);
    std::uint32_t b3 = getbyte(ft);
    return b0 << 24 | b1 << 16 | b2 << 8 | b3;
}

// Bits above the low 16 are dropped: 0x12345 goes out as 45 23.
void write16le(SoundFile* ft, std::uint32_t v)
{
    putbyte(ft, v);
    putbyte(ft, v >> 8);
    checkwrite(ft);
}

void write16be(SoundFile* ft, std::uint32_t v)
{
    putbyte(ft, v >> 8);
    putbyte(ft, v);
    checkwrite(ft);
}

void write32le(SoundFile* ft, std::uint32_t v)
{
    putbyte(ft, v);
    putbyte(ft, v >> 8);
    putbyte(ft, v >> 16);
    putbyte(ft, v >> 24);
    checkwrite(ft);
}

void write32be(SoundFile* ft, std::uint32_t v)
{
    putbyte(ft, v >> 24);
    putbyte(ft, v >> 16);
    putbyte(ft, v >> 8);
    putbyte(ft, v);
    checkwrite(ft);
}

// The value read at end of file is left as zero bits where nothing arrived.
std::uint16_t read16(SoundFile* ft)
{
    std::uint16_t v = 0;
    if (ft->fp->read(&v, 2) != 2)
        return v;
    return ft->swap ? swap16(v) : v;
}

std::uint32_t read32(SoundFile* ft)
{
    std::uint32_t v = 0;
    if (ft->fp->read(&v, 4) != 4)
        return v;
    return ft->swap ? swap32(v) : v;
}

void write16(SoundFile* ft, std::uint32_t value)
{
    // Narrowed first, so that the two bytes at &v are the low half on a host of either order.
    std::uint16_t v = static_cast<std::uint16_t>(value);
    if (ft->swap)
        v = swap16(v);
    if (ft->fp->write(&v, 2) != 2)
        fataldiskspace();
}

void write32(SoundFile* ft, std::uint32_t v)
{
    if (ft->swap)
        v = swap32(v);
    if (ft->fp->write(&v, 4) != 4)
        fataldiskspace();
}

// False for a short read as well as for another tag; the bytes read are consumed either way.
bool readtag(SoundFile* ft, const char* tag)
{
    char got[4];
    return ft->fp->read(got, 4) == 4 && std::memcmp(got, tag, 4) == 0;
}

void writebytes(SoundFile* ft, const void* data, std::size_t len)
{
    if (len != 0 && ft->fp->write(data, len) != len)
        fataldiskspace();
}

void writezeros(SoundFile* ft, std::size_t len)
{
    static const unsigned char zeros[512] = {};
    while (len > 0) {
        // 1200 zeros go out as 512, 512 and 176.
        std::size_t chunk = len < sizeof zeros ? len : sizeof zeros;
        writebytes(ft, zeros, chunk);
        len -= chunk;
    }
}

bool readfailed(SoundFile* ft, Stream* fp)
{
    if (!fp->error())
        return false;
    // EIO stands in for a missing number, because 0 in readerror means that no error has been
    // noted.
    if (ft->readerror == 0)
        ft->readerror = fp->errornumber() != 0 ? fp->errornumber() : EIO;
    return true;
}

std::uint64_t skipbytes(SoundFile* ft, std::uint64_t len)
{
    unsigned char scratch[4096];
    std::uint64_t done = 0;
    while (done < len) {
        // Compared in 64 bits before the cast, so a huge len cannot be truncated where size_t is
        // narrower.
        std::size_t want = len - done < sizeof scratch ? static_cast<std::size_t>(len - done) : sizeof scratch;
        std::size_t got = ft->fp->read(scratch, want);
        done += got;
        if (got < want)
            break;
    }
    return done;
}

bool readtext(SoundFile* ft, std::uint64_t len, std::string* shown)
{
    shown->clear();
    bool ended = false;
    char piece[4096];
    while (len > 0) {
        std::size_t want = len < sizeof piece ? static_cast<std::size_t>(len) : sizeof piece;
        std::size_t got = ft->fp->read(piece, want);
        // Once ended is set, pieces are read only to be dropped: 10000 bytes without a zero fill
        // shown with the first 4096, then 4096 and 1808 pass unseen.
        if (!ended) {
            const void* zero = std::memchr(piece, '\0', got);
            std::size_t keep = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - piece) : got;
            keep = std::min(keep, SHOWNTEXT - shown->size());
            shown->append(piece, keep);
            ended = zero != nullptr || shown->size() == SHOWNTEXT;
        }
        if (got < want)
            return false;
        len -= got;
    }
    return true;
}

namespace {

// Everything buffered goes out first.
std::int64_t flushedposition(SoundFile* ft)
{
    if (ft->fp->flush() != 0 || ft->fp->error())
        fataldiskspace();
    return ft->fp->tell();
}

}  // namespace

bool rewindheader(SoundFile* ft, const char* message)
{
    if (!ft->seekable)
        return false;
    seekoutput(ft, 0, message);
    return true;
}

void seekoutput(SoundFile* ft, std::int64_t offset, const char* message)
{
    std::int64_t here = flushedposition(ft);
    // A stream opened for appending takes the seek but writes at its end all the same.
    if (!ft->seekable || offset < 0 || here < 0 || ft->fp->seek(ft->origin + offset, SEEK_SET) != 0)
        fatal(BW_ERR_IO, "%s", message);
    // Raised but never lowered: after 5000 bytes, a rewrite that ends at 8 and seeks again leaves
    // 5000 here.
    if (here > ft->writtenend)
        ft->writtenend = here;
}

void returntoend(SoundFile* ft, const char* message)
{
    if (ft->writtenend == 0)
        return;
    std::int64_t here = flushedposition(ft);
    // writtenend is an absolute stream position, so the origin is not added.
    if (here < ft->writtenend && ft->fp->seek(ft->writtenend, SEEK_SET) != 0)
        fatal(BW_ERR_IO, "%s", message);
}

std::int64_t outputoffset(SoundFile* ft)
{
    std::int64_t here = flushedposition(ft);
    return here < 0 ? -1 : here - ft->origin;
}
