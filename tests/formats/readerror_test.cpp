// A read error that is not the end of the file ends the data; no reader retries it forever.
#include <gtest/gtest.h>

#include "core/diagnostics.h"
#include "core/owned.h"
#include "formats/formats.h"
#include "encoding/raw.h"
#include "support/support.h"

namespace {

struct Case {
    const char* name;
    const FormatHandler* handler;
    Bytes head;           // what arrives before the device fails
    std::string message;  // how the run ends: a message, or "" for a normal end of the data
};

}  // namespace

TEST(ReadErrors, EveryReaderStops)
{
    ByteBuilder voc;
    voc.tag("Creative Voice File").u8(0x1A).le16(26).le16(0x10A).le16(0x1129).u8(1).u8(3).u8(0).u8(0).u8(131).u8(0)
        .u8(0x80);
    ByteBuilder hcom;
    hcom.u8(0).u8(1).tag("A").zeros(62).tag("FSSD").zeros(14).be32(40).be32(0).zeros(37).tag("HCOM").be32(1000)
        .be32(0).be32(1).be32(1).be16(3).be16(1).be16(2).be16(0xFFFF).be16(1).be16(0xFFFF).be16(2).u8(0).u8(0x80)
        .be32(0);
    ByteBuilder wav;
    wav.tag("RIFF").le32(0).tag("WAVE").tag("fmt ").le32(16).le16(1).le16(1).le32(8000).le32(16000).le16(2).le16(16)
        .tag("data").le32(100000).le16(1);
    const Case cases[] = {
        {"voc", &vocformat, voc, ""},
        {"hcom", &hcomformat, hcom, "unexpected EOF in HCOM data"},
        {"wav", &wavformat, wav, ""},
        {"raw", &swformat, Bytes{1, 2, 3}, ""},
    };
    for (const Case& c : cases) {
        SoundFile f{};
        f.params = AudioParams{0, -1, -1, -1};
        f.filename = c.name;
        f.seekable = 1;
        f.fp = failingstream(c.head);
        ASSERT_NE(f.fp, nullptr);
        std::string message = fatalof([&] {
            c.handler->beginread(&f);
            readsamples(*c.handler, &f, 100);
        });
        EXPECT_EQ(message, c.message) << c.name;
        releaseowned(&f);
        std::fclose(f.fp);
    }
}
