// 16- and 32-bit numbers in a fixed byte order or in the host's order (reversed when the
// file's swap flag is set) and the byte-reversal primitives.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "core/sound.h"
#include "core/stream.h"

std::uint16_t read16le(SoundFile* ft);
std::uint16_t read16be(SoundFile* ft);
std::uint32_t read32le(SoundFile* ft);
std::uint32_t read32be(SoundFile* ft);
void write16le(SoundFile* ft, std::uint32_t v);
void write16be(SoundFile* ft, std::uint32_t v);
void write32le(SoundFile* ft, std::uint32_t v);
void write32be(SoundFile* ft, std::uint32_t v);

std::uint16_t read16(SoundFile* ft);
std::uint32_t read32(SoundFile* ft);
void write16(SoundFile* ft, std::uint32_t v);
void write32(SoundFile* ft, std::uint32_t v);

inline std::uint16_t swap16(std::uint16_t v)
{
    return static_cast<std::uint16_t>(((v << 8) | (v >> 8)) & 0xFFFF);
}
inline std::uint32_t swap32(std::uint32_t v)
{
    return (v >> 24) | (v << 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000);
}
inline std::uint64_t swap64(std::uint64_t v)
{
    return (std::uint64_t{swap32(static_cast<std::uint32_t>(v))} << 32) | swap32(static_cast<std::uint32_t>(v >> 32));
}

// The run-time host test: a 32-bit 0 whose lowest-addressed byte is set to 1 equals 1
// exactly on a little-endian host.
inline bool hostislittleendian()
{
    std::uint32_t word = 0;
    unsigned char one = 1;
    std::memcpy(&word, &one, 1);
    return word == 1;
}

// Tags and fixed header fields: exact block transfers with a tested write.
bool readtag(SoundFile* ft, const char* tag);
void writebytes(SoundFile* ft, const void* data, std::size_t len);
void writezeros(SoundFile* ft, std::size_t len);

// Memory stores for headers built in a buffer.
inline void store32be(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline void store16be(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline std::uint32_t load32be(const unsigned char* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint32_t load16le(const unsigned char* p)
{
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8);
}
inline std::uint32_t load32le(const unsigned char* p)
{
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// True when fp, one of ft's streams, has met a read error (not the end of the file); the
// first error's number is kept in ft->readerror. Call it right after the read that came up
// short, while errno still tells why.
bool readfailed(SoundFile* ft, Stream* fp);

// Reads and drops up to len bytes in blocks; returns how many were there.
std::uint64_t skipbytes(SoundFile* ft, std::uint64_t len);

// Reads exactly len bytes of header text in pieces, keeping only what is shown: the part up
// to the first zero byte, and of that at most the first SHOWNTEXT bytes, so that a text of
// any length costs no more memory than that. Returns false when the stream ends first.
constexpr std::size_t SHOWNTEXT = 4096;
bool readtext(SoundFile* ft, std::uint64_t len, std::string* shown);

// Repositions an output to offset from where it began (its origin) to rewrite a header
// field. Data still buffered goes out first, so that a full disk is reported as such and not
// as a failed rewind; a stream that cannot be repositioned, or is not marked seekable, ends
// the run with the message. The end of what was written is kept for returntoend.
void seekoutput(SoundFile* ft, std::int64_t offset, const char* message);

// For the final header of a writer that counts: a seekable output goes back to where it
// began (through seekoutput) and gives true; a pipe keeps the provisional header and gives
// false.
bool rewindheader(SoundFile* ft, const char* message);

// After a header was rewritten: back to the end of what was written, so that whatever comes
// next on the same stream (more data, another run's output) lands after it.
void returntoend(SoundFile* ft, const char* message);

// The position in the output relative to where it began.
std::int64_t outputoffset(SoundFile* ft);
