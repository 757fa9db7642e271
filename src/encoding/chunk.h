// The chunk headers of RIFF (WAV) and IFF (AIFF, 8SVX) files: a four-byte tag, a 32-bit
// length of the body (little-endian in RIFF, big-endian in IFF), the body, and a pad byte
// after a body of odd length. Each format walks its own chunks over these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/sound.h"

enum class ChunkOrder { LITTLE, BIG };

struct ChunkHeader {
    char tag[4];
    std::uint32_t size;  // the body's length as stated, without the pad byte
};

inline bool chunkis(const ChunkHeader& h, const char* tag)
{
    return std::memcmp(h.tag, tag, 4) == 0;
}

// The bytes the chunk takes after its header: the body and its pad byte.
inline std::uint64_t chunkspan(const ChunkHeader& h)
{
    return std::uint64_t{h.size} + (h.size & 1);
}

// The 12 bytes that begin a RIFF or IFF file (WAV, AIFF, 8SVX): the group's tag, its length
// and the form's type, with how many of them the file held; groupis and typeis test the tags
// the file holds whole.
struct FormHeader {
    unsigned char head[12];
    std::size_t got;
    bool groupis(const char* tag) const { return got >= 4 && std::memcmp(head, tag, 4) == 0; }
    bool typeis(const char* tag) const { return got >= 12 && std::memcmp(head + 8, tag, 4) == 0; }
};
FormHeader readformheader(SoundFile* ft);

// Reads the next chunk header. False when the file ends before a whole tag, which ends the
// walk as the end of the chunks does; a length the file ends inside has ones for its missing
// bytes, as the byte-order reads give them.
// A length the file cuts short is taken as read, so that the chunk it belongs to names the
// fault (an annotation cut short, a short channel chunk).
bool readchunkheader(SoundFile* ft, ChunkOrder order, ChunkHeader* h);

// Passes over the chunk's body and pad byte by reading them, so that a length past the end
// of the file (or of a pipe) ends at the end and never costs memory. False when the body
// ends before its stated length; a missing pad byte after the last body is no fault.
bool skipchunk(SoundFile* ft, const ChunkHeader& h);

// After a body of odd length, passes over its pad byte. Some writers leave the pad out: a
// byte there that is not 0 but a character a tag begins with is the next chunk's, and stays.
void skippad(SoundFile* ft, const ChunkHeader& h);
