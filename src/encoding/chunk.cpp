/*
 * Reads form and chunk headers and passes over bodies with plain reads, so a walk needs no
 * seeking.
 */
#include "encoding/chunk.h"

#include <cstdio>

#include "encoding/byteorder.h"

FormHeader readformheader(SoundFile* ft)
{
    FormHeader f{};
    f.got = ft->fp->read(f.head, sizeof f.head);
    return f;
}

bool readchunkheader(SoundFile* ft, ChunkOrder order, ChunkHeader* h)
{
    unsigned char head[8];
    std::memset(head, 0xFF, sizeof head);
    // Four to seven bytes still make a header, since the tag is whole.
    if (ft->fp->read(head, 8) < 4)
        return false;
    std::memcpy(h->tag, head, 4);
    const unsigned char* p = head + 4;
    h->size = order == ChunkOrder::BIG ? load32be(p) : load32le(p);
    return true;
}

bool skipchunk(SoundFile* ft, const ChunkHeader& h)
{
    if (skipbytes(ft, h.size) != h.size)
        return false;
    skippad(ft, h);
    return true;
}

void skippad(SoundFile* ft, const ChunkHeader& h)
{
    if ((h.size & 1) == 0)
        return;
    int c = ft->fp->getc();
    // At the end of the file c is negative, so nothing is pushed back.
    if (c > 0x20 && c < 0x7F)
        ft->fp->ungetc(c);
}
