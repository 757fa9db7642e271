/*
 * Turns a reader's failed header test into advice: the bytes already read are topped up from the
 * stream and compared with a table of signatures in order. The first entry whose tests hold
 * supplies the wording and the '-t' type; either outcome ends in fatal().
 */
#include "formats/magic.h"

#include <cstdio>
#include <cstring>

#include "core/diagnostics.h"
#include "core/stream.h"

namespace {

struct Magic {
    std::size_t at;
    // Stated, not measured: strlen would stop at the zero bytes some signatures contain, as in
    // ".sd\0".
    std::size_t len;
    const char* bytes;
    std::size_t at2;  // a second test, when len2 is not 0
    std::size_t len2;
    const char* bytes2;
    const char* what;  // with its article
    const char* type;
};

// HCOM's tests lie furthest in: the Macintosh file type at 65 and the data fork's tag at 128.
constexpr std::size_t LOOKED = 132;

constexpr Magic MAGICS[] = {
    {0, 4, "RIFF", 8, 4, "WAVE", "a RIFF WAVE", "wav"},
    {0, 4, "RF64", 8, 4, "WAVE", "an RF64 WAVE", "wav"},
    {0, 4, "BW64", 8, 4, "WAVE", "a BW64 WAVE", "wav"},
    {0, 16, "riff\x2E\x91\xCF\x11\xA5\xD6\x28\xDB\x04\xC1\0\0", 24, 16,
     "wave\xF3\xAC\xD3\x11\x8C\xD1\0\xC0\x4F\x8E\xDB\x8A", "a Sony Wave64", "w64"},
    {0, 4, "FORM", 8, 4, "AIFF", "an AIFF", "aiff"},
    {0, 4, "FORM", 8, 4, "AIFC", "an AIFF-C", "aiff"},
    {0, 4, "FORM", 8, 4, "8SVX", "an IFF 8SVX", "8svx"},
    {0, 20, "Creative Voice File\x1A", 0, 0, "", "a Creative Voice", "voc"},
    {0, 4, ".snd", 0, 0, "", "a Sun/NeXT audio", "au"},
    {0, 4, "dns.", 0, 0, "", "a Sun/NeXT audio", "au"},
    {0, 4, ".sd\0", 0, 0, "", "a DEC audio", "au"},
    {0, 4, "\0ds.", 0, 0, "", "a DEC audio", "au"},
    {0, 4, "\x64\xA3\x01\0", 0, 0, "", "an IRCAM SoundFile", "sf"},
    {0, 4, "\0\x01\xA3\x64", 0, 0, "", "an IRCAM SoundFile", "sf"},
    {0, 6, "SOUND\x1A", 0, 0, "", "a Soundtool", "sndt"},
    {65, 4, "FSSD", 128, 4, "HCOM", "an HCOM", "hcom"},
};

bool holds(const unsigned char* head, std::size_t got, std::size_t at, std::size_t len, const char* bytes)
{
    // The length test must come first, as it keeps memcmp off bytes that were not read: with 100
    // bytes, HCOM's second test fails because 128 + 4 > 100.
    return at + len <= got && std::memcmp(head + at, bytes, len) == 0;
}

}  // namespace

void fatalnotmine(SoundFile* ft, const unsigned char* head, std::size_t got, const char* message, const char* alone)
{
    unsigned char start[LOOKED];
    got = got < LOOKED ? got : LOOKED;
    std::memcpy(start, head, got);
    // Continues at the stream's current position, which must lie just after head's bytes: 20 from
    // the sf reader leave 112 to fetch. After a short read or an earlier stream error, the tests
    // use what is there.
    if (ft->fp && !ft->fp->error())
        got += ft->fp->read(start + got, LOOKED - got);
    for (const Magic& m : MAGICS) {
        if (holds(start, got, m.at, m.len, m.bytes) && (m.len2 == 0 || holds(start, got, m.at2, m.len2, m.bytes2)))
            fatal(BW_ERR_FORMAT, "%s\n%s looks like %s file: try '-t %s'", message, ft->filename ? ft->filename : "-",
                  m.what, m.type);
    }
    fatal(BW_ERR_FORMAT, "%s", alone ? alone : message);
}
