/*
 * Checks the SF, sndt and sndr handlers by feeding them hand-built headers in memory and comparing
 * parameters, samples and written bytes exactly. Reading tests run beginread and then readsamples;
 * writing tests run beginwrite, and where the sample count matters also write and endwrite, before
 * looking at the contents. A refusal is caught through fatalof, whose result is compared with the
 * full message, an empty string meaning that nothing was refused. SF expectations depend on the
 * byte order of the host, whereas the sndt and sndr bytes are little-endian on every machine.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/diagnostics.h"
#include "formats/formats.h"
#include "support/support.h"

namespace {

// A SoundFile header as a machine of the given byte order writes it.
Bytes sfheader(bool little, std::uint32_t magic, float rate, std::uint32_t ch, std::uint32_t mode)
{
    // The float's bit pattern is copied into an integer so that the builder can order its bytes
    // like those of the other fields.
    std::uint32_t r;
    std::memcpy(&r, &rate, 4);
    ByteBuilder b;
    if (little)
        b.le32(magic).le32(r).le32(ch).le32(mode);
    else
        b.be32(magic).be32(r).be32(ch).be32(mode);
    // The four fields take 16 bytes; zeros fill the rest, so the samples start at offset 1024.
    return b.zeros(1024 - 16);
}

}  // namespace

// Header and samples share one byte order. A file in the host's order reads directly; the opposite
// order is refused unless swap is set beforehand.
TEST(SfRead, HostOrderAndSwapped)
{
    bool host = littlehost();
    MemSoundFile f(ByteBuilder().bytes(sfheader(host, 107364, 22050.7f, 2, 2)).bytes(host ? le16s({5}) : be16s({5})));
    sfformat.beginread(f.get());
    // The rate is a float in the header, and its fraction is dropped rather than rounded: 22050.7
    // gives 22050.
    EXPECT_EQ(f->params.rate, 22050);
    EXPECT_EQ(f->params.channels, 2);
    EXPECT_EQ(f->params.size, SIZE_SHORTS);
    EXPECT_EQ(readsamples(sfformat, f.get()), (std::vector<Sample>{5 << 16}));

    // Both the header and the sample are in the order the host does not use, so the swap has to
    // reach the data too: 7 must come back as 7 << 16.
    Bytes other = ByteBuilder().bytes(sfheader(!host, 107364, 8000, 1, 2)).bytes(host ? be16s({7}) : le16s({7}));
    MemSoundFile g(other);
    g->filename = "x.sf";
    EXPECT_EQ(fatalof([&] { sfformat.beginread(g.get()); }), "SF x.sf file: can't read, it is probably byte-swapped");
    MemSoundFile h(other);
    h->swap = 1;
    sfformat.beginread(h.get());
    EXPECT_EQ(h->params.rate, 8000);
    EXPECT_EQ(readsamples(sfformat, h.get()), (std::vector<Sample>{7 << 16}));
}

TEST(SfRead, Refusals)
{
    bool host = littlehost();
    struct Case {
        Bytes file;
        std::string message;
    };
    // In turn: a file that ends inside the header, a wrong magic number in the right byte order,
    // and a valid header with a packing mode the reader does not take. The newline ending the last
    // message is part of the expected text.
    const Case cases[] = {
        {Bytes(19, 0), "unexpected EOF in SF header"},
        {sfheader(host, 12345, 8000, 1, 2), "SF mem file: can't read, it is not an IRCAM SoundFile"},
        {sfheader(host, 107364, 8000, 1, 3), "Soundfile input: unknown format 0x3\n"},
    };
    for (const Case& c : cases) {
        MemSoundFile f(c.file);
        EXPECT_EQ(fatalof([&] { sfformat.beginread(f.get()); }), c.message);
    }
    // A header with no data after it is a valid file of zero samples, not an error.
    MemSoundFile empty(sfheader(host, 107364, 8000, 1, 2));
    sfformat.beginread(empty.get());
    EXPECT_TRUE(readsamples(sfformat, empty.get()).empty());
}

TEST(SfWrite, HeaderInHostOrder)
{
    MemSoundFile f;
    // Unsigned bytes are asked for, and beginwrite must change the parameters to signed shorts,
    // matching mode 2 in the header.
    f->params = AudioParams{8000, SIZE_BYTES, STYLE_UNSIGNED, 1};
    sfformat.beginwrite(f.get());
    EXPECT_EQ(f->params.size, SIZE_SHORTS);
    EXPECT_EQ(f->params.style, STYLE_SIGNED);
    Bytes all = f.contents();
    ASSERT_EQ(all.size(), 1024u);
    Bytes expected = ByteBuilder().bytes(sfheader(littlehost(), 107364, 8000, 1, 2));
    EXPECT_EQ(all, expected);
    // Literal bytes check the result independently of sfheader, which built the expectation above:
    // 107364 is 0x0001A364 and 8000.0f is 0x45FA0000, both lowest byte first.
    if (littlehost()) {
        EXPECT_EQ(Bytes(all.begin(), all.begin() + 8), (Bytes{0x64, 0xA3, 0x01, 0x00, 0x00, 0x00, 0xFA, 0x45}));
    }
}

TEST(SndRead, BothHeaders)
{
    struct Case {
        Bytes file;
        int rate;
        std::string message;
    };
    // The short header accepts rates from 4000 to 25000, tested on both sides of each limit. A
    // second byte of 0xFF after the leading 0 is accepted as well. The SOUND header is 28 bytes
    // plus a 96-byte text field, so 95 zeros leave it one byte short; it allows 44100, which the
    // short header would refuse.
    const Case cases[] = {
        {ByteBuilder().le16(0).le16(3999).le16(10).le16(4), 0, "SND: sample rate out of range"},
        {ByteBuilder().le16(0).le16(4000).le16(10).le16(4).u8(0x80), 4000, ""},
        {ByteBuilder().le16(0).le16(25000).le16(10).le16(4).u8(0x80), 25000, ""},
        {ByteBuilder().le16(0).le16(25001).le16(10).le16(4), 0, "SND: sample rate out of range"},
        {ByteBuilder().u8(0).u8(0xFF).le16(8000).le16(10).le16(4).u8(0x80), 8000, ""},
        {ByteBuilder().u8(0), 0, "SND: unexpected EOF"},
        {ByteBuilder().tag("NOISE").zeros(20), 0, "SND: unrecognized SND format"},
        {ByteBuilder().tag("SOUND").u8(0x1A).zeros(14).le16(44100).zeros(6).zeros(95), 0,
         "SND: unexpected EOF in SND header"},
        {ByteBuilder().tag("SOUND").u8(0x1A).zeros(14).le16(44100).zeros(6).tag("hello").zeros(91).u8(0x80), 44100, ""},
    };
    for (const Case& c : cases) {
        MemSoundFile f(c.file);
        // A wrong channel count is set first, to show that the reader itself replaces it with 1.
        f->params.channels = 2;
        EXPECT_EQ(fatalof([&] { sndtformat.beginread(f.get()); }), c.message);
        if (c.message.empty()) {
            EXPECT_EQ(f->params.rate, c.rate);
            EXPECT_EQ(f->params.channels, 1);
            EXPECT_EQ(readsamples(sndtformat, f.get()), (std::vector<Sample>{0}));
        }
    }
}

TEST(SndWrite, SoundtoolHeaderRewritten)
{
    MemSoundFile f;
    f->filename = "out.sndt";
    // 70000 does not fit the 16-bit rate field. The same object is used again below, and the exact
    // size of 1124 bytes also shows that the refusal left nothing in the output.
    f->params = AudioParams{70000, SIZE_SHORTS, STYLE_SIGNED, 1};
    EXPECT_EQ(fatalof([&] { sndtformat.beginwrite(f.get()); }),
              "Soundtool output rate must lie in 1..65535 Hz, not 70000");
    f->params = AudioParams{65535, SIZE_SHORTS, STYLE_SIGNED, 1};
    sndtformat.beginwrite(f.get());
    EXPECT_EQ(f->params.size, SIZE_BYTES);
    EXPECT_EQ(f->params.style, STYLE_UNSIGNED);
    std::vector<Sample> s(1000, 0);
    sndtformat.write(f.get(), s.data(), 1000);
    sndtformat.endwrite(f.get());
    Bytes all = f.contents();
    ASSERT_EQ(all.size(), 1124u);
    std::string text = "out.sndt - File created by Brindlewhistle";
    // Offsets 8 and 16 hold the sample count and offset 20 the rate. The text starts at 28 and is
    // padded with zeros to 96 bytes, so the samples start at 124.
    Bytes expected = ByteBuilder()
                         .tag("SOUND")
                         .u8(0x1A)
                         .le16(0)
                         .le32(1000)
                         .le32(0)
                         .le32(1000)
                         .le16(65535)
                         .le16(0)
                         .le16(10)
                         .le16(4)
                         .tag(text)
                         .zeros(96 - text.size());
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 124), expected);
    // Silence is 0x80 in unsigned bytes.
    EXPECT_EQ(all[124], 0x80);
}

// 2^32 samples cannot be written in a test: the writer's running count, the one field of its
// state, is moved near the limit instead, and the last 1000 samples take it there.
TEST(SndWrite, ACountPast32BitsIsStoredAsRunningToTheEnd)
{
    // Laid over the writer's private state through privof, so it must keep the same layout as that
    // state.
    struct RunningCount {
        std::uint64_t count;
    };
    // The largest 32-bit value is still stored as it is. 0x100000000 no longer fits and becomes 0,
    // which the reader takes to mean that the data runs to the end of the file.
    const std::pair<std::uint64_t, std::uint32_t> cases[] = {
        {0xFFFFFFFEu, 0xFFFFFFFEu}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {0x100000000u, 0}};
    for (auto [total, stored] : cases) {
        MemSoundFile f;
        f->params = AudioParams{8000, SIZE_BYTES, STYLE_UNSIGNED, 1};
        sndtformat.beginwrite(f.get());
        // Must come after beginwrite, which sets up the state, and before write, which adds the
        // last 1000.
        privof<RunningCount>(f.get())->count = total - 1000;
        std::vector<Sample> s(1000, 0);
        sndtformat.write(f.get(), s.data(), 1000);
        sndtformat.endwrite(f.get());
        Bytes all = f.contents();
        ASSERT_GE(all.size(), 20u);
        // Reads a little-endian 32-bit field. The top byte is widened before the shift because a
        // value of 0x80 or more shifted by 24 would overflow an int.
        auto at = [&](std::size_t i) {
            return std::uint32_t{all[i]} | all[i + 1] << 8 | all[i + 2] << 16 | std::uint32_t{all[i + 3]} << 24;
        };
        EXPECT_EQ(at(8), stored) << total;
        EXPECT_EQ(at(16), stored) << total;
    }
}

TEST(SndWrite, LongNamesFillTheTextField)
{
    MemSoundFile f;
    std::string name(70, 'n');
    f->filename = name.c_str();
    f->params = AudioParams{8000, SIZE_BYTES, STYLE_UNSIGNED, 1};
    sndtformat.beginwrite(f.get());
    Bytes all = f.contents();
    // The 70-character name and the 33-character suffix make 103 characters; the last 7 are cut,
    // and the field is full with no zero at its end.
    std::string text = (name + " - File created by Brindlewhistle").substr(0, 96);
    EXPECT_EQ(std::string(all.begin() + 28, all.begin() + 124), text);
}

TEST(SndWrite, SndrHeader)
{
    // The sndr header is only 8 bytes and has no sample count.
    MemSoundFile f;
    f->params = AudioParams{11025, SIZE_SHORTS, STYLE_SIGNED, 1};
    sndrformat.beginwrite(f.get());
    EXPECT_EQ(f.contents(), Bytes(ByteBuilder().le16(0).le16(11025).le16(10).le16(4)));
    EXPECT_EQ(f->params.size, SIZE_BYTES);
}

TEST(SndRead, SoundtoolStopsAtItsSampleCount)
{
    // The count is the only thing that varies; the text field is left blank.
    auto soundtool = [](std::uint32_t count) {
        return ByteBuilder()
            .tag("SOUND")
            .u8(0x1A)
            .le16(0)
            .le32(count)
            .le32(0)
            .le32(count)
            .le16(8000)
            .le16(0)
            .le16(10)
            .le16(4)
            .zeros(96);
    };
    struct Case {
        const char* name;
        Bytes file;
        std::size_t samples;
    };
    const Case cases[] = {
        {"trailing bytes", ByteBuilder().bytes(soundtool(2)).u8(0x80).u8(0x81).tag("junk"), 2},
        {"exact length", ByteBuilder().bytes(soundtool(3)).u8(0x80).u8(0x81).u8(0x82), 3},
        {"count 0: to the end of the file", ByteBuilder().bytes(soundtool(0)).u8(0x80).u8(0x81).u8(0x82), 3},
        {"count past the end of the file", ByteBuilder().bytes(soundtool(1000)).u8(0x80).u8(0x81), 2},
        {"sndr: to the end of the file", ByteBuilder().le16(0).le16(8000).le16(10).le16(4).u8(0x80).u8(0x81), 2},
    };
    for (const Case& c : cases) {
        // Either handler must read either header, so each case runs through both.
        for (const FormatHandler* h : {&sndtformat, &sndrformat}) {
            MemSoundFile f(c.file);
            h->beginread(f.get());
            // The 1 does not limit the total, as up to 3 samples come back.
            std::vector<Sample> got = readsamples(*h, f.get(), 1);
            ASSERT_EQ(got.size(), c.samples) << c.name;
            // The data bytes count up from 0x80, so sample i is i << 24.
            for (std::size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(got[i], static_cast<Sample>(i << 24)) << c.name;
        }
    }
}

TEST(SndWrite, BothWritersStoreOneChannel)
{
    for (const FormatHandler* h : {&sndtformat, &sndrformat}) {
        for (int channels : {1, 2, 4}) {
            MemSoundFile f;
            f->params = AudioParams{8000, SIZE_SHORTS, STYLE_SIGNED, channels};
            h->beginwrite(f.get());
            EXPECT_EQ(f->params.channels, 1) << h->names[0] << " " << channels;
        }
    }
}

TEST(SndWrite, SndrRatesItsReaderRefusesAreNotWritten)
{
    // 65536 + 8000 would be stored as 8000 in the 16-bit field.
    for (int rate : {3999, 4000, 25000, 25001, 44100, 65536 + 8000}) {
        MemSoundFile f;
        f->params = AudioParams{rate, SIZE_BYTES, STYLE_UNSIGNED, 1};
        bool good = rate >= 4000 && rate <= 25000;
        EXPECT_EQ(fatalof([&] { sndrformat.beginwrite(f.get()); }),
                  good ? "" : "sndr output rate must lie in 4000..25000, not " + std::to_string(rate));
        // A refused rate must leave the output empty, not holding a partial header.
        EXPECT_EQ(f.contents().size(), good ? 8u : 0u) << rate;
    }
}

// Packing mode 4: 32-bit floats in the header's byte order, read and written.
TEST(SfFloat, ReadAndWritten)
{
    const bool host = littlehost();
    ByteBuilder data;
    for (float x : {0.5f, -0.25f, 1.5f}) {
        std::uint32_t u;
        std::memcpy(&u, &x, 4);
        host ? data.le32(u) : data.be32(u);
    }
    MemSoundFile f(ByteBuilder().bytes(sfheader(host, 107364, 96000, 1, 4)).bytes(data));
    sfformat.beginread(f.get());
    EXPECT_EQ(f->params.size, SIZE_FLOATS);
    EXPECT_EQ(f->params.rate, 96000);
    // Full scale is 2^31, so 0.5 becomes 0x40000000. 1.5 is beyond it, so it is held at INT32_MAX
    // and counted once in clipped.
    EXPECT_EQ(readsamples(sfformat, f.get()), (std::vector<Sample>{0x40000000, -0x20000000, INT32_MAX}));
    EXPECT_EQ(f->clipped, 1u);

    MemSoundFile out;
    out->params = AudioParams{96000, SIZE_FLOATS, STYLE_SIGNED, 1};
    sfformat.beginwrite(out.get());
    std::vector<Sample> s = {0x40000000, -0x20000000};
    sfformat.write(out.get(), s.data(), 2);
    Bytes all = out.contents();
    // Only the first two floats are written back; the clipped 1.5 could not return to its original
    // bytes.
    Bytes data2(data.get().begin(), data.get().begin() + 8);
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 1024), sfheader(host, 107364, 96000, 1, 4));
    EXPECT_EQ(Bytes(all.begin() + 1024, all.end()), data2);
}
