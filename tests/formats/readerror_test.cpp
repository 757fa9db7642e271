// A read error that is not the end of the file ends the data after the samples read before
// it, is kept in the file's readerror for the driver to report, and is never retried forever.
#include <gtest/gtest.h>

#include <cerrno>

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
    std::size_t samples;  // samples delivered before the error
};

ByteBuilder svxhead(std::uint32_t code, std::uint32_t bodylen)
{
    ByteBuilder b;
    b.tag("FORM")
        .be32(0)
        .tag("8SVX")
        .tag("VHDR")
        .be32(20)
        .zeros(12)
        .be16(8000)
        .u8(1)
        .u8(0)
        .be32(0)
        .tag("CHAN")
        .be32(4)
        .be32(code)
        .tag("BODY")
        .be32(bodylen);
    return b;
}

// 1000 samples announced; the first sample and one code word of 32 leaves follow.
ByteBuilder hcomhead()
{
    ByteBuilder b;
    b.u8(0)
        .u8(1)
        .tag("A")
        .zeros(62)
        .tag("FSSD")
        .zeros(14)
        .be32(40)
        .be32(0)
        .zeros(37)
        .tag("HCOM")
        .be32(1000)
        .be32(0)
        .be32(1)
        .be32(1)
        .be16(3)
        .be16(1)
        .be16(2)
        .be16(0xFFFF)
        .be16(1)
        .be16(0xFFFF)
        .be16(2)
        .u8(0)
        .u8(0x80)
        .be32(0);
    return b;
}

}  // namespace

TEST(ReadErrors, EveryReaderEndsItsDataAndKeepsTheError)
{
    // A sound block of 100 samples of which 3 arrive.
    ByteBuilder voc;
    voc.tag("Creative Voice File")
        .u8(0x1A)
        .le16(26)
        .le16(0x10A)
        .le16(0x1129)
        .u8(1)
        .le16(102)
        .u8(0)
        .u8(131)
        .u8(0)
        .u8(0x80)
        .u8(0x81)
        .u8(0x82);
    // The block walk itself meets the error: a complete block of one sample, then nothing.
    ByteBuilder vocwalk;
    vocwalk.tag("Creative Voice File")
        .u8(0x1A)
        .le16(26)
        .le16(0x10A)
        .le16(0x1129)
        .u8(1)
        .u8(3)
        .u8(0)
        .u8(0)
        .u8(131)
        .u8(0)
        .u8(0x80);
    ByteBuilder wav = wavheader(1, 8000, 16, 100000).le16(1);
    const Case cases[] = {
        {"voc", &vocformat, voc, 3},
        {"voc block walk", &vocformat, vocwalk, 1},
        {"hcom", &hcomformat, hcomhead().be16(0), 33},
        {"wav", &wavformat, wav, 1},
        {"raw", &swformat, Bytes{1, 2, 3}, 1},
        {"8svx mono", &svxformat, svxhead(2, 100).u8(5).u8(6), 2},
    };
    for (const Case& c : cases) {
        FailingStream stream(c.head);
        SoundFile f{};
        f.params = AudioParams{0, -1, -1, -1};
        f.filename = c.name;
        f.seekable = 1;
        f.fp = stream.get();
        f.cx = &testcontext();
        std::vector<Sample> got;
        std::string message = fatalof([&] {
            c.handler->beginread(&f);
            got = readsamples(*c.handler, &f, 100);
            c.handler->endread(&f);
        });
        EXPECT_EQ(message, "") << c.name;
        EXPECT_EQ(got.size(), c.samples) << c.name;
        EXPECT_EQ(f.readerror, EIO) << c.name;
        releaseowned(&f);
    }
}

TEST(ReadErrors, EightSvxChannelStreams)
{
    // Stereo through one stream that fails after 3 of channel 1's 4 bytes (channel 0's part
    // waits in a temporary file, as from a pipe). Only the frames complete in both are
    // delivered.
    ScratchDir dir;
    Bytes file = svxhead(6, 8).bytes({1, 2, 3, 4, 11, 12, 13, 14});
    std::string name = dir.path("in.8svx");
    writefile(name, file);
    FailingStream stream(Bytes(file.begin(), file.end() - 1));
    SoundFile f{};
    f.params = AudioParams{0, -1, -1, -1};
    f.filename = name.c_str();
    f.seekable = 1;
    f.fp = stream.get();
    f.cx = &testcontext();
    std::vector<Sample> got;
    EXPECT_EQ(fatalof([&] {
                  svxformat.beginread(&f);
                  got = readsamples(svxformat, &f, 100);
                  svxformat.endread(&f);
              }),
              "");
    std::vector<Sample> want;
    for (int v : {1, 11, 2, 12, 3, 13})
        want.push_back(static_cast<Sample>(static_cast<std::uint32_t>(v) << 24));
    EXPECT_EQ(got, want);
    EXPECT_EQ(f.readerror, EIO);
    releaseowned(&f);
}

TEST(ReadErrors, EndOfFileIsNoError)
{
    // The same short data ending at a plain end of file: voc and HCOM say the file is short
    // (voc after the samples it holds).
    ByteBuilder voc;
    voc.tag("Creative Voice File").u8(0x1A).le16(26).le16(0x10A).le16(0x1129).u8(1).le16(102).u8(0).u8(131).u8(0).u8(0x80);
    MemSoundFile f(voc);
    std::vector<Sample> got;
    EXPECT_EQ(fatalof([&] {
                  vocformat.beginread(f.get());
                  got = readsamples(vocformat, f.get(), 100);
              }),
              "");
    EXPECT_EQ(got, std::vector<Sample>{0});
    EXPECT_STREQ(f->readfailure, "VOC input: short file");
    EXPECT_EQ(f->readerror, 0);
    MemSoundFile hcom(hcomhead());
    EXPECT_EQ(fatalof([&] {
                  hcomformat.beginread(hcom.get());
                  readsamples(hcomformat, hcom.get(), 100);
              }),
              "");
    EXPECT_STREQ(hcom->readfailure, "unexpected EOF in HCOM data");
    EXPECT_EQ(hcom->readerror, 0);
    MemSoundFile raw(Bytes{1, 2, 3});
    swformat.beginread(raw.get());
    EXPECT_EQ(readsamples(swformat, raw.get()).size(), 1u);
    EXPECT_EQ(raw->readerror, 0);
}
