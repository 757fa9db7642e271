// End-to-end runs through the headered formats: round trips, pipes, full disks.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/support.h"

namespace {

// Builds n test samples that climb from -32768 by step and wrap inside the 16-bit range. With a
// step of 2560, sample 25 is 64000 - 32768 = 31232, and sample 26 wraps to 1024 - 32768 = -31744.
// The product i * step is computed as a plain int, so n and step must stay small enough for it not
// to overflow.
std::vector<int> ramp(int n, int step)
{
    std::vector<int> v;
    for (int i = 0; i < n; ++i)
        v.push_back((i * step) % 65536 - 32768);
    return v;
}

}  // namespace

TEST(CliFormats, SixteenBitRoundTrips)
{
    Bytes pcm = hostorder16(ramp(10000, 2560));  // multiples of 256 survive 8-bit formats too
    std::vector<std::string> names;
    for (const TypeTraits& t : typetraits()) {
        // Takes every name a headered type answers to, so aliases are written and read back as
        // well as the main names. Headerless types are left out because the read below passes no
        // rate, size or encoding.
        if (t.header)
            names.insert(names.end(), t.names.begin(), t.names.end());
    }
    for (const std::string& type : names) {
        ScratchDir dir;
        dir.put("in.sw", pcm);
        bool eightbit = traitsof(type).bits == 8;
        std::string rate = type == "voc" ? "10000" : traitsof(type).rate;
        // The rate stands before in.sw because headerless input carries none. The run that reads
        // the result back gives no options for it, so whatever the reader needs has to come out of
        // the header just written.
        RunResult w = dir.run({"-r", rate, "in.sw", "out." + type});
        ASSERT_EQ(w.status, 0) << type << w.err;
        RunResult r = dir.run({"out." + type, "-t", "sw", "back.sw"});
        ASSERT_EQ(r.status, 0) << type << r.err;
        Bytes back = dir.get("back.sw");
        if (!eightbit) {
            EXPECT_EQ(back, pcm) << type;
            continue;
        }
        ASSERT_EQ(back.size(), pcm.size()) << type;
        // Walks the samples two bytes at a time and finds the high and low byte by host order,
        // since both .sw files hold host-order data. On a little-endian host the sample at offset
        // 4 has its high byte at 5 and its low byte at 4.
        for (std::size_t i = 0; i < pcm.size(); i += 2) {
            std::size_t hi = littlehost() ? i + 1 : i;
            std::size_t lo = littlehost() ? i : i + 1;
            // 8-bit formats keep the top byte; HCOM reads a decoded 0 as 1.
            unsigned want = pcm[hi];
            // A signed top byte of 0x80 is 0 in unsigned form; read back as 1, it becomes 0x81 in
            // signed form. The ramp meets -32768 at every 128th sample, so the case comes up
            // repeatedly. The very first sample is also -32768 but is expected back unchanged,
            // hence the test on i.
            if (type == "hcom" && want == 0x80 && i > 0)
                want = 0x81;
            EXPECT_EQ(back[hi], want) << type << " at " << i;
            EXPECT_EQ(back[lo], 0) << type << " at " << i;
        }
    }
}

// The file is the smallest that still holds sound: one block of type 1 whose length of 3 covers
// the rate code, the encoding byte and a single sample, followed by the terminating 0. The sample
// 0x80 is the midpoint of unsigned 8-bit data, so it must arrive as one 16-bit zero, which is two
// zero bytes whatever the host's byte order.
TEST(CliFormats, VocFromAPipe)
{
    ScratchDir dir;
    RunOptions o;
    o.input = Bytes(ByteBuilder()
                        .tag("Creative Voice File")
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
                        .u8(0x80)
                        .u8(0));
    o.inputpipe = true;
    RunResult r = dir.run({"-t", "voc", "-", "-t", "sw", "out.sw"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.get("out.sw"), Bytes(2, 0));
}

// Every 8SVX reads through its one stream, from a pipe too: the same samples as by name.
TEST(CliFormats, EveryEightSvxReadsFromAPipe)
{
    ScratchDir dir;
    for (std::uint32_t code : {2u, 6u, 7u, 15u}) {
        for (unsigned compression : {0u, 1u}) {
            // With the length not known the BODY chunk states 0 although data follows, as a writer
            // that could not seek back would leave it. The reader then has to run to the end of
            // the input instead of taking the body as empty.
            for (bool lengthknown : {true, false}) {
                Bytes body;
                // The i / 97 term shifts the pattern a little every 97 bytes, so it does not
                // simply repeat every 256, and data read from the wrong place is unlikely to match
                // by chance. The count 30001 is not divisible by 2, 3 or 4, so a body split into
                // that many equal parts leaves a remainder.
                for (int i = 0; i < 30001; ++i)
                    body.push_back(static_cast<std::uint8_t>(i * 31 + i / 97));
                ByteBuilder b;
                b.tag("FORM")
                    .be32(0)
                    .tag("8SVX")
                    .tag("VHDR")
                    .be32(20)
                    .zeros(12)
                    .be16(8000)
                    .u8(1)
                    .u8(compression)
                    .be32(0x10000)
                    .tag("CHAN")
                    .be32(4)
                    .be32(code)
                    .tag("BODY")
                    .be32(lengthknown ? static_cast<std::uint32_t>(body.size()) : 0)
                    .bytes(body);
                dir.put("in.8svx", b);
                std::string name = "code " + std::to_string(code) + " compression " + std::to_string(compression) +
                                   (lengthknown ? "" : " length 0");
                // The run by file name supplies the reference for the two runs on standard input,
                // one from a pipe and one from a file. The size check that follows matters because
                // two outputs cut short in the same way would otherwise compare equal.
                RunResult byname = dir.run({"in.8svx", "-t", "sb", "byname.sb"});
                ASSERT_EQ(byname.status, 0) << name << byname.err;
                Bytes want = dir.get("byname.sb");
                EXPECT_GT(want.size(), 20000u) << name;
                for (bool pipe : {true, false}) {
                    RunOptions o;
                    o.input = b;
                    o.inputpipe = pipe;
                    RunResult r = dir.run({"-t", "8svx", "-", "-t", "sb", "out.sb"}, o);
                    EXPECT_EQ(r.status, 0) << name << r.err;
                    EXPECT_TRUE(dir.get("out.sb") == want) << name << (pipe ? " pipe" : " file");
                }
            }
        }
    }
}

// Opening /dev/full succeeds and the writes to it fail for want of space, so each writer gets past
// its setup and has to notice the failure while writing or when its buffer is flushed at the
// close. A writer that ignored the result would exit with 0 here.
TEST(CliFormats, FullDiskIsAFailureForEveryWriter)
{
    ScratchDir dir;
    dir.put("in.sw", hostorder16(ramp(100000, 77)));
    for (const std::string& type : typenames([](const TypeTraits& t) { return t.header; })) {
        // These two types are given one channel and the rest two. The count stands before in.sw,
        // so it describes the input and the output takes it over.
        bool mono = type == "voc" || type == "hcom";
        std::vector<std::string> args = {"-r", traitsof(type).rate, "-c", mono ? "1" : "2", "in.sw", "-t",
                                         type, "/dev/full"};
        RunResult r = dir.run(args);
        EXPECT_EQ(r.status, 2) << type;
        // HCOM writes its whole data fork in one block, with a message of its own when that
        // block write fails; a fork small enough to be buffered fails at the close instead.
        const std::string diskspace =
            "brindlewhistle: Error writing sample file.  You are probably out of disk space.\n";
        if (type == "hcom" && r.err != diskspace) {
            EXPECT_EQ(withoutnotes(r.err), "brindlewhistle: can't write compressed HCOM data\n");
        } else {
            EXPECT_EQ(withoutnotes(r.err), diskspace) << type;
        }
    }
}

// With four channels the 8SVX writer keeps channel data in temporary files while it works, and the
// output device then refuses the data. TMPDIR points to a folder of its own, so a file left behind
// there can be told from the input, and the scratch folder must still hold in.sw alone.
TEST(CliFormats, TemporaryChannelFilesAreGoneAfterAFailure)
{
    ScratchDir dir;
    ScratchDir tmp;
    dir.put("in.sw", hostorder16(ramp(20000, 77)));
    RunOptions o;
    o.outputpath = "/dev/full";
    o.environment = {{"TMPDIR", tmp.dir()}};
    RunResult r = dir.run({"-c", "4", "in.sw", "-t", "8svx", "-"}, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(withoutnotes(r.err), "brindlewhistle: Error writing sample file.  You are probably out of disk space.\n");
    std::size_t files = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(dir.dir()))
        ++files;
    EXPECT_EQ(files, 1u);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.dir()));
}

// Each magic word in each byte order, as -V names it; the header's other fields follow its order.
TEST(CliFormats, VerboseNamesTheSunMagicWord)
{
    struct Case {
        std::string magic;
        bool bigendian;
        std::string littlehostnote, bighostnote;
    };
    // The last two magic words contain a zero byte, so they are built with an explicit length of
    // 4; from a plain literal the string would stop at that byte, leaving three characters of one
    // and none of the other. "Inverted" in a note is relative to the host, which is why each row
    // carries one text for either kind.
    const Case cases[] = {
        {".snd", true, "Found inverted Sun/NeXT magic word", "Found Sun/NeXT magic word"},
        {"dns.", false, "Found Sun/NeXT magic word", "Found inverted Sun/NeXT magic word"},
        {std::string(".sd\0", 4), true, "Found inverted DEC magic word", "Found DEC magic word"},
        {std::string("\0ds.", 4), false, "Found DEC magic word", "Found inverted DEC magic word"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        auto field = [&](ByteBuilder& b, std::uint32_t v) -> ByteBuilder& {
            return c.bigendian ? b.be32(v) : b.le32(v);
        };
        // Encoding 2 is 8-bit signed data, so the two data bytes must reach the .sb output
        // unchanged. Encoding 99 has no meaning to the reader and must fail, with the value shown
        // in hexadecimal as 0x63. Even then the note on the magic word comes first, because it is
        // printed before the encoding is looked at.
        for (std::uint32_t encoding : {2u, 99u}) {
            ByteBuilder b;
            b.bytes(Bytes(c.magic.begin(), c.magic.end()));
            for (std::uint32_t v : {24u, 2u, encoding, 8000u, 1u})
                field(b, v);
            dir.put("in.au", b.u8(1).u8(2));
            RunResult r = dir.run({"-V", "in.au", "out.sb"});
            std::string note = "brindlewhistle: " + (littlehost() ? c.littlehostnote : c.bighostnote) + "\n";
            // Searching backwards from position 0 can match at position 0 and nowhere else, so
            // this tests that the text begins with the note without scanning the rest. The same
            // idiom is used further down.
            EXPECT_EQ(r.err.rfind(note, 0), 0u) << r.err;
            if (encoding == 99) {
                EXPECT_EQ(r.status, 2);
                EXPECT_NE(r.err.find(note + "brindlewhistle: encoding: 0x63\nbrindlewhistle: Unsupported encoding"),
                          std::string::npos)
                    << r.err;
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(dir.get("out.sb"), Bytes({1, 2}));
            }
        }
    }
}

TEST(CliFormats, VerboseNotes)
{
    ScratchDir dir;
    // The data offset of 28 is the fixed 24 bytes of header plus the four characters "abcd", which
    // makes those characters the info text that -V has to print. The 16-bit sample follows
    // directly after them.
    dir.put("in.au", ByteBuilder().tag(".snd").be32(28).be32(0).be32(3).be32(8000).be32(1).tag("abcd").be16(1));
    RunResult r = dir.run({"-V", "in.au", "out.sw"});
    EXPECT_EQ(r.status, 0);
    std::string magic = littlehost() ? "Found inverted Sun/NeXT magic word" : "Found Sun/NeXT magic word";
    EXPECT_EQ(
        r.err.rfind("brindlewhistle: " + magic + "\nbrindlewhistle: Input file in.au: Sun header info: abcd\n", 0), 0u)
        << r.err;
    dir.put("in.ub", Bytes(10, 0x80));
    r = dir.run({"-V", "in.ub", "out.au"});
    EXPECT_NE(r.err.find("Output file: using sample rate 8000\n\tsize bytes, style signed (2's complement), 1 channel"),
              std::string::npos)
        << r.err;
    // What the AIFF writer makes of an encoding AIFF does not hold.
    const std::pair<std::vector<std::string>, std::string> aiffs[] = {
        {{"-U", "-t", "raw", "-r", "8000", "-b", "in.ub", "out.aiff"}, "expanding 8-bit u-law to 16 bits"},
        {{"-A", "-t", "raw", "-r", "8000", "-b", "in.ub", "out.aiff"}, "expanding 8-bit A-law to 16 bits"},
        {{"in.ub", "-f", "out.aiff"}, "writing AIFF-C 'fl32'"},
        {{"in.ub", "-d", "out.aiff"}, "writing AIFF-C 'fl64'"},
    };
    for (const auto& [args, said] : aiffs) {
        // Puts -V in front of each row's own options, so the rows list just what makes the AIFF
        // writer choose an encoding. The options before in.ub describe the input, and those after
        // it describe the output.
        std::vector<std::string> verbose = {"-V"};
        verbose.insert(verbose.end(), args.begin(), args.end());
        r = dir.run(verbose);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("brindlewhistle: " + said + "\n"), std::string::npos) << r.err;
    }
    r = dir.run({"-V", "-r", "11025", "in.ub", "out.hcom"});
    EXPECT_NE(
        r.err.find("brindlewhistle:   Original size:     10 bytes\nbrindlewhistle: Compressed size:     40 bytes\n"),
        std::string::npos)
        << r.err;
    // Reads the file the run just before left behind, so the two must stay in this order. Ten
    // equal samples are a degenerate case for a Huffman code, since there is a single value to
    // encode, and they still have to come back as the same ten bytes.
    r = dir.run({"-V", "out.hcom", "back.ub"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.get("back.ub"), Bytes(10, 0x80));
    ByteBuilder voc;
    voc.tag("Creative Voice File").u8(0x1A).le16(26).le16(0x10A).le16(0x1129);
    // A text block of type 5: its length of 12 is the ten characters of "made by me" plus the two
    // zero bytes after them.
    voc.u8(5).u8(12).u8(0).u8(0).tag("made by me").u8(0).u8(0);
    // Four blocks in a row: a repeat start (6) with a two-byte count, a sound block (1) of length
    // 3 holding the one sample 0x81, a repeat end (7) with no body, and the terminator. A reader
    // that obeyed the count would deliver the sample many times over, so the single 0x81 expected
    // below shows that the loop is passed through once.
    voc.u8(6).u8(2).u8(0).u8(0).le16(0xFFFF).u8(1).u8(3).u8(0).u8(0).u8(131).u8(0).u8(0x81).u8(7).zeros(3).u8(0);
    dir.put("in.voc", voc);
    r = dir.run({"-V", "in.voc", "back.ub"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The text, then the start and the end of the repeat loop, which is read once.
    const std::string loop = "brindlewhistle: File in.voc: skipping repeat loop\n";
    EXPECT_EQ(r.err.rfind("brindlewhistle: made by me\n" + loop, 0), 0u) << r.err;
    // Looks for the second copy of the loop note. The first begins at offset 27, right after the
    // text line, and the note is 50 characters long, so a search from offset 50 starts inside the
    // first copy and can match just a later one.
    EXPECT_NE(r.err.find(loop, loop.size()), std::string::npos) << r.err;
    EXPECT_EQ(dir.get("back.ub"), Bytes{0x81});
}

// A writer given no samples writes a file its reader reads back as empty.
TEST(CliFormats, EmptyInputToEveryWriterAndBack)
{
    ScratchDir dir;
    dir.put("in.sw", {});
    for (std::string type :
         {"raw", "ub", "sb", "uw", "sw", "ul", "au", "wav", "voc", "aiff", "8svx", "hcom", "sf", "sndt", "sndr"}) {
        // The same options serve twice: for the output when writing, and for the input when
        // reading back, where the headerless types need them. HCOM gets 11025 because it accepts
        // few rates, and in.sw is given the same rate so that no rate change is involved.
        std::vector<std::string> opts = {"-r", type == "hcom" ? "11025" : "8000"};
        if (type == "raw")
            opts.insert(opts.end(), {"-b", "-s"});
        std::vector<std::string> args = {"-r", opts[1], "in.sw"};
        args.insert(args.end(), opts.begin(), opts.end());
        args.insert(args.end(), {"-t", type, "out"});
        RunResult w = dir.run(args);
        ASSERT_EQ(w.status, 0) << type << w.err;
        args = opts;
        args.insert(args.end(), {"-t", type, "out", "-t", "sw", "back.sw"});
        RunResult r = dir.run(args);
        EXPECT_EQ(r.status, 0) << type << r.err;
        // Reading an empty file must be silent as well as successful; a warning about missing data
        // would fail here even with a status of 0.
        EXPECT_EQ(r.err, "") << type;
        EXPECT_EQ(dir.get("back.sw"), Bytes{}) << type;
    }
}

// A Creative Voice file that ends inside a block, or meets a byte that is not a block, gives
// every whole sample before it; the output is complete with them and the run fails.
TEST(CliFormats, VocDataEndedByAFaultKeepsWhatCameBefore)
{
    ScratchDir dir;
    Bytes pcm;
    for (int i = 0; i < 3000; ++i)
        pcm.push_back(static_cast<std::uint8_t>(i * 7));
    dir.put("in.ub", pcm);
    ASSERT_EQ(dir.run({"-r", "8000", "in.ub", "whole.voc"}).status, 0);
    Bytes whole = dir.get("whole.voc");
    Bytes cut(whole.begin(), whole.begin() + 1000);
    Bytes garbage = cut;
    // Turns the first block into one of length 100: the rate code, the encoding byte and 98
    // samples. Its body starts at offset 30 and ends before 130, so the byte set at 32 + 98 = 130
    // stands where the next block code is expected, and 0x2A is the 42 named in the message.
    garbage[26] = 1;
    garbage[27] = 100;
    garbage[28] = 0;
    garbage[29] = 0;
    garbage[32 + 98] = 0x2A;
    struct Case {
        const char* name;
        Bytes file;
        std::size_t samples;
        std::string err;
    };
    // Samples begin at offset 32: 26 bytes of file header, 4 of block code and length, then the
    // rate code and the encoding byte. The file cut at 1000 bytes therefore still holds 968 whole
    // samples, while the stated block length promises more.
    const Case cases[] = {
        {"cut at 1000 bytes", cut, 1000 - 32, "brindlewhistle: VOC input: short file\n"},
        {"a block code of 42", garbage, 98,
         "brindlewhistle: File in.voc: block code 42 at offset 130 is not a Creative Voice block\n"},
    };
    for (const Case& c : cases) {
        dir.put("in.voc", c.file);
        std::filesystem::remove(dir.path("out.wav"));
        RunResult r = dir.run({"in.voc", "-t", "wav", "out.wav"});
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        // Converts the output of the failed run back again, which proves that its header agrees
        // with its data. Comparing the raw bytes of out.wav would not show that a reader accepts
        // the file.
        RunResult back = dir.run({"out.wav", "-t", "ub", "back.ub"});
        ASSERT_EQ(back.status, 0) << c.name << back.err;
        EXPECT_EQ(dir.get("back.ub"), Bytes(pcm.begin(), pcm.begin() + static_cast<long>(c.samples))) << c.name;
    }
}

TEST(CliFormats, ChannelCountsBelowOneOrWiderThanAHeaderAreRefused)
{
    ScratchDir dir;
    dir.put("in.sw", hostorder16({1, 2}));
    // Makes a complete au file of two 16-bit samples in which just the channel count varies. The
    // count is passed unsigned because that is how it is stored: 0xFFFFFFFD read as a signed
    // 32-bit number is -3, the value the message must show.
    auto au = [](std::uint32_t channels) {
        return ByteBuilder().tag(".snd").be32(24).be32(4).be32(3).be32(8000).be32(channels).be16(1).be16(2).get();
    };
    dir.put("minus3.au", au(0xFFFFFFFD));
    dir.put("none.au", au(0));
    // A header that ends where its channel count would begin states none.
    Bytes cut = au(1);
    cut.resize(20);
    dir.put("cut.au", cut);
    dir.put("none.wav", ByteBuilder()
                            .tag("RIFF")
                            .le32(40)
                            .tag("WAVE")
                            .tag("fmt ")
                            .le32(16)
                            .le16(1)
                            .le16(0)
                            .le32(8000)
                            .le32(0)
                            .le16(0)
                            .le16(16)
                            .tag("data")
                            .le32(4)
                            .le32(0));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // An option before in.sw sets the input's count and one after it the output's, and the file
    // named in the message follows from that. The WAV limits come from the 16-bit field for bytes
    // per frame: two-byte samples allow 32767 channels, as 32767 * 2 = 65534 fits and 32768 * 2
    // does not, while one-byte samples allow 65535. AIFF stores the count itself in 16 bits.
    const Case cases[] = {
        {{"-c", "0", "in.sw", "out.aiff", "copy"}, "Channel count 0 for in.sw file is bogus"},
        {{"in.sw", "-c", "0", "out.au", "copy"}, "Channel count 0 for out.au file is bogus"},
        {{"in.sw", "-c", "-3", "out.au", "copy"}, "Channel count -3 for out.au file is bogus"},
        {{"in.sw", "-c", "0", "out.8svx", "copy"}, "Channel count 0 for out.8svx file is bogus"},
        {{"in.sw", "-c", "0", "out.voc", "copy"}, "Channel count 0 for out.voc file is bogus"},
        {{"in.sw", "-c", "1000000", "out.wav"}, "WAV output must have 1 to 32767 channels, not 1000000"},
        {{"in.sw", "-b", "-c", "70000", "out.wav"}, "WAV output must have 1 to 65535 channels, not 70000"},
        {{"in.sw", "-c", "65536", "out.aiff"}, "AIFF output must have 1 to 65535 channels, not 65536"},
        {{"minus3.au", "out.sw"}, "Channel count -3 for minus3.au file is bogus"},
        {{"none.au", "out.sw"}, "Channel count 0 for none.au file is bogus"},
        {{"cut.au", "out.sw"}, "Channel count 0 for cut.au file is bogus"},
        {{"none.wav", "out.sw"}, "Channel count 0 for none.wav file is bogus"},
        {{"-c", "0", "in.sw", "-e", "stat"}, "Channel count 0 for in.sw file is bogus"},
    };
    for (const Case& c : cases) {
        RunResult r = dir.run(c.args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, "brindlewhistle: " + c.message + "\n") << testing::PrintToString(c.args);
        // Picks the output names out of the arguments by their prefix; a row with no output, such
        // as the stat one, has nothing to check. Removing the file keeps it from being seen by a
        // later row that uses the same name, as several do with out.sw.
        for (const std::string& w : c.args) {
            if (w.rfind("out.", 0) != 0)
                continue;
            EXPECT_TRUE(dir.get(w).empty()) << w << " was written";
            std::filesystem::remove(dir.path(w));
        }
    }
    // Header counts of 1 or more are taken as they are, however many.
    dir.put("wide.au", au(1000000));
    // The file holds two samples, far less than one frame of a million channels, so the run also
    // shows that a large count with too little data is no error.
    RunResult r = dir.run({"-V", "wide.au", "wide.sw"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("1000000 channels"), std::string::npos) << r.err;
}

TEST(CliFormats, AFileSystemThatFillsUpPartWayIsAFailure)
{
    ScratchDir dir;
    // Noise, so that even the compressed HCOM output is bigger than the limits.
    std::vector<int> noise;
    std::uint32_t x = 12345;
    for (int i = 0; i < 400000; ++i) {
        // A linear congruential generator that relies on unsigned arithmetic wrapping at 32 bits.
        // The samples come from the upper 16 bits because the low bits of such a generator repeat
        // after short cycles. The fixed start value makes each run of the test use the same data.
        x = x * 1103515245u + 12345u;
        noise.push_back(static_cast<int>(x >> 16) - 32768);
    }
    Bytes input = hostorder16(noise);
    dir.put("in.sw", input);
    // The program's standard error is a file under the same limit, so HCOM's message, which
    // names the temporary directory, must stay short whatever $TMPDIR is: a relative one.
    std::filesystem::create_directory(dir.path("tmp"));
    // The runs are independent and short: started together, they do not each wait for a
    // processor in turn on a loaded machine.
    std::vector<DirRun> runs;
    std::vector<std::pair<std::string, long>> rows;
    for (std::string type : {"au", "wav", "aiff", "sf", "8svx", "voc", "hcom", "sndt", "sndr", "sw", "ub", "ul"}) {
        // The input has 400000 samples, so an output of even one byte each passes all three
        // limits. HCOM gets a fourth limit of 401000, which lets its 400000-byte spool through and
        // moves the failure on to the writing of the data fork.
        std::vector<long> limits = {100, 70000, 150000};
        if (type == "hcom")
            limits.push_back(401000);
        for (long limit : limits) {
            RunOptions o;
            o.filesizelimit = limit;
            o.environment = {{"TMPDIR", "tmp"}};
            // The runs share one folder and overlap in time, so the limit and the type both go
            // into the name to give each run an output of its own.
            std::string out = "out" + std::to_string(limit) + "." + type;
            // The 8-bit writers are asked for 8 bits, so that no note takes the room.
            std::vector<std::string> args = {"-r", traitsof(type).rate, "in.sw", out};
            // Inserting before the last argument puts -b after in.sw and ahead of the output name,
            // so it applies to the output. Before in.sw it would declare the input to be 8-bit.
            if (traitsof(type).bits == 8 && traitsof(type).header)
                args.insert(args.end() - 1, "-b");
            runs.push_back({args, o});
            // Kept in step with runs: the loop over the results pairs rows[i] with results[i], so
            // each push to one needs a push to the other.
            rows.emplace_back(type, limit);
        }
    }
    std::vector<RunResult> results = runall(dir, runs);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& [type, limit] = rows[i];
        const RunResult& r = results[i];
        EXPECT_EQ(r.status, 2) << type << " " << limit;
        // HCOM spools its samples, a byte each, to a temporary file (under the same limit)
        // before it writes anything, and says so when that fails; above that size the
        // data fork fails to go out, with a message of its own.
        std::string message = "Error writing sample file.  You are probably out of disk space.";
        if (type == "hcom")
            message = limit > 400000
                          ? "can't write compressed HCOM data"
                          : std::string("Can't write temporary file for HCOM data in 'tmp': ") + std::strerror(EFBIG);
        EXPECT_EQ(r.err, "brindlewhistle: " + message + "\n") << type << " " << limit;
    }
    EXPECT_EQ(dir.get("in.sw"), input);
}

// A writer that cannot rewind leaves a provisional length (au, AIFF) or 0 (8SVX, Soundtool);
// the file still reads back whole.
TEST(CliFormats, FilesWrittenToAPipeReadBackWhole)
{
    struct Case {
        std::string type;
        int channels;
        bool eightbit;
    };
    const Case cases[] = {
        {"au", 1, false},  {"au", 2, false},  {"aiff", 1, false}, {"aiff", 2, false},
        {"8svx", 1, true}, {"8svx", 2, true}, {"8svx", 4, true},  {"sndt", 1, true},
    };
    // The step of 2816 is 11 * 256, so the low byte of each value is zero and 8-bit formats can
    // hold it. As 11 is odd, the top byte passes through all 256 values before repeating, where a
    // step of 2560 would reach half of them. The count of 3000 divides evenly by the 1, 2 and 4
    // channels used.
    std::vector<int> values = ramp(3000, 2560 + 256);
    for (const Case& c : cases) {
        std::string name = c.type + " x" + std::to_string(c.channels);
        ScratchDir dir;
        RunOptions o;
        o.input = hostorder16(values);
        o.outputpipe = true;
        RunResult w = dir.run({"-t", "sw", "-c", std::to_string(c.channels), "-", "-t", c.type, "-"}, o);
        dir.put("piped." + c.type, w.outbytes());
        RunResult r = dir.run({"piped." + c.type, "-t", "sw", "back.sw"});
        ASSERT_EQ(r.status, 0) << name << r.err;
        std::vector<int> kept = values;
        if (c.eightbit) {
            for (int& v : kept)
                v &= ~0xFF;
        }
        EXPECT_EQ(dir.get("back.sw"), hostorder16(kept)) << name;
    }
}

TEST(CliFormats, SndtAndSndrFromStereoEqualTheMonoConversion)
{
    std::vector<int> stereo;
    for (int i = 0; i < 5000; ++i) {
        stereo.push_back((i * 2560) % 65536 - 32768);
        stereo.push_back((i * 77) % 65536 - 32768);
    }
    // The Soundtool text names the output, so each run writes the same name in its own folder.
    ScratchDir plain;
    ScratchDir mono;
    plain.put("in.sw", hostorder16(stereo));
    mono.put("in.sw", hostorder16(stereo));
    for (std::string type : {"sndt", "sndr"}) {
        // The first run leaves the output's channel count open and the second asks for one
        // channel. Equal files show that the mono-only writer, handed stereo, averages exactly as
        // the explicit conversion does. The two channels carry different ramps, so taking just one
        // of them would not give the same result.
        RunResult a = plain.run({"-c", "2", "in.sw", "out." + type});
        RunResult b = mono.run({"-c", "2", "in.sw", "-c", "1", "out." + type});
        ASSERT_EQ(a.status, 0) << type << a.err;
        ASSERT_EQ(b.status, 0) << type << b.err;
        Bytes got = plain.get("out." + type);
        EXPECT_EQ(got, mono.get("out." + type)) << type;
        std::size_t header = type == "sndt" ? 124 : 8;
        // One byte is stored per stereo frame, so 5000 frames give 5000 bytes after the header:
        // 5124 for sndt and 5008 for sndr.
        EXPECT_EQ(got.size(), header + 5000) << type;
    }
    expectruns(plain,
               {{{"-c", "3", "in.sw", "out.sndt"}, 2, "brindlewhistle: Can't average 3 channels into 1 channels\n"}});
}

TEST(CliFormats, RatesAndChannelsAWriterCannotStoreAreRefusedBeforeAnythingIsWritten)
{
    struct Case {
        std::string type;
        std::string rate;
        std::string channels;
        std::string message;
    };
    // Most limits are tested from both sides, and an empty message marks a row that must succeed.
    // 65535 is the largest rate a 16-bit field holds. 16777216 is 2 to the power 24, up to which a
    // 32-bit float represents every whole number exactly, and IRCAM headers store the rate as such
    // a float.
    const Case cases[] = {
        {"voc", "3800", "1", "VOC output rate must be at least 3922 Hz, not 3800"},
        {"voc", "3921", "1", "VOC output rate must be at least 3922 Hz, not 3921"},
        {"voc", "3922", "1", ""},
        {"sndr", "3999", "1", "sndr output rate must lie in 4000..25000, not 3999"},
        {"sndr", "4000", "1", ""},
        {"sndr", "25000", "1", ""},
        {"sndr", "25001", "1", "sndr output rate must lie in 4000..25000, not 25001"},
        {"8svx", "8000", "4", ""},
        {"8svx", "8000", "5", "8SVX output must have 1 to 4 channels, not 5"},
        // Rates up to what each header holds.
        {"8svx", "65535", "1", ""},
        {"8svx", "65536", "1", "8SVX output rate must lie in 1..65535 Hz, not 65536"},
        {"sndt", "65535", "1", ""},
        {"sndt", "65536", "1", "Soundtool output rate must lie in 1..65535 Hz, not 65536"},
        {"voc", "1000000", "1", ""},
        {"voc", "1000001", "1", "VOC output rate must lie in 3922..1000000 Hz, not 1000001"},
        {"sf", "16777216", "1", ""},
        {"sf", "16777217", "1", "IRCAM output rate must lie in 1..16777216 Hz, not 16777217"},
        {"hcom", "44100", "1", "unacceptable output rate for HCOM: try 5512, 7350, 11025 or 22050 hertz"},
        {"wav", "2147483647", "1", ""},
        {"au", "2147483647", "1", ""},
        {"aiff", "2147483647", "1", ""},
        {"wav", "1", "1", ""},
        {"aiff", "1", "1", ""},
    };
    ScratchDir dir;
    dir.put("in.sw", hostorder16(ramp(1000, 2560)));
    for (const Case& c : cases) {
        std::string name = c.type + " " + c.rate + " x" + c.channels;
        // Several rows share an output name, so a file left by an accepted row would make the
        // check for existence fail in a refused one. That check is strict: a refused run must not
        // leave even an empty file.
        std::filesystem::remove(dir.path("out." + c.type));
        RunResult r = dir.run({"-r", c.rate, "-c", c.channels, "in.sw", "out." + c.type});
        EXPECT_EQ(r.status, c.message.empty() ? 0 : 2) << name;
        EXPECT_EQ(withoutnotes(r.err), c.message.empty() ? "" : "brindlewhistle: " + c.message + "\n") << name;
        EXPECT_EQ(fileexists(dir.path("out." + c.type)), c.message.empty()) << name;
    }
}

// Three channels are neither mono nor stereo, so the count has to survive in the file itself; the
// second run passes no -c and must still report 3. The 6000 samples form 2000 whole frames, and
// being multiples of 256 they pass through the 8-bit format without loss.
TEST(CliFormats, ThreeChannel8svxRoundTrip)
{
    ScratchDir dir;
    Bytes pcm = hostorder16(ramp(3 * 2000, 2560));
    dir.put("in.sw", pcm);
    ASSERT_EQ(dir.run({"-c", "3", "in.sw", "out.8svx"}).status, 0);
    RunResult r = dir.run({"-V", "out.8svx", "-t", "sw", "back.sw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Input file: using sample rate 8000\n\tsize bytes, style signed (2's complement), 3 channels"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(dir.get("back.sw"), pcm);
}

namespace {

// Fills n bytes from a seeded generator, taking the top byte of each state because the low bits of
// such a generator have short cycles. The same seed gives the same bytes, so a failure can be
// repeated. Data without a pattern makes a lost, doubled or misplaced block show up in a
// comparison.
Bytes noise(std::size_t n, std::uint32_t seed)
{
    Bytes b(n);
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

// The body lengths of a Creative Voice file's blocks, in order, up to the terminator.
std::vector<std::uint32_t> voclengths(const Bytes& f)
{
    std::vector<std::uint32_t> lengths;
    // Starts behind the 26-byte file header and needs four readable bytes for a block's code and
    // length. Each step advances by at least 4, so the walk ends even on damaged data; a length
    // that runs past the end is still recorded and then stops the loop.
    for (std::size_t p = 26; p + 4 <= f.size() && f[p] != 0;) {
        // The length is stored in three bytes, lowest first: 1, 2, 3 stand for 0x030201. Widening
        // the upper two bytes before the shift keeps the arithmetic unsigned.
        std::uint32_t len = f[p + 1] | std::uint32_t{f[p + 2]} << 8 | std::uint32_t{f[p + 3]} << 16;
        lengths.push_back(len);
        p += 4 + len;
    }
    return lengths;
}

}  // namespace

// Past 16 MiB a block's 24-bit length can equal its distance to the end (or to the
// terminator) modulo 16 MiB. Such a block followed by blocks inside the file is read as it
// states; each total below is chosen so that one block is of that class. Our writer fills
// blocks of 16 MiB - 1 bytes, which a total of 2^25 - 7 or 3 * 2^24 samples puts there;
// ffmpeg writes blocks of one packet, and a last packet of the right size puts one there at
// 16, 32 and 48 MiB.
TEST(CliFormats, VocPastSixteenMiBReadsAsWritten)
{
    ScratchDir dir;
    for (std::size_t samples : {std::size_t{33554425}, std::size_t{50331648}}) {
        Bytes pcm = noise(samples, static_cast<std::uint32_t>(samples));
        dir.put("ours.ub", pcm);
        ASSERT_EQ(dir.run({"-r", "8000", "ours.ub", "ours.voc"}).status, 0);
        ASSERT_EQ(dir.run({"ours.voc", "back.ub"}).status, 0);
        EXPECT_TRUE(dir.get("back.ub") == pcm) << samples;
    }
    // Skipping leaves the test at this point, so the checks on our own writer's files stand before
    // it and still count on a machine without ffmpeg.
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg is not installed: its files went untested";
    if (!littlehost())
        GTEST_SKIP() << "ffmpeg's files are compared as little-endian samples";
    struct Form {
        int channels;
        int bytes;  // of a sample
        const char* raw;
        const char* codec;
        const char* ours;
    };
    const Form forms[] = {
        {1, 1, "u8", "pcm_u8", "ub"},
        {2, 1, "u8", "pcm_u8", "ub"},
        {1, 2, "s16le", "pcm_s16le", "sw"},
        {2, 2, "s16le", "pcm_s16le", "sw"},
    };
    for (const Form& f : forms) {
        const std::uint64_t frame = static_cast<std::uint64_t>(f.channels * f.bytes);
        auto ffmpeg = [&](const std::string& raw, const std::string& voc) {
            std::string command = "ffmpeg -nostdin -v error -f " + std::string(f.raw) + " -ar 8000 -ac " +
                                  std::to_string(f.channels) + " -i '" + dir.path(raw) + "' -c:a " + f.codec + " -y '" +
                                  dir.path(voc) + "'";
            return std::system(command.c_str()) == 0;
        };
        // ffmpeg's packet, from the length of a continuation block of a small file.
        dir.put("small.raw", noise(100000, 1));
        ASSERT_TRUE(ffmpeg("small.raw", "small.voc"));
        // Measures the packet size instead of assuming it. Block 0 carries extra header fields in
        // its body, so the size is taken from block 1. Having more than two blocks guarantees that
        // block 1 is not the last one, which may be shorter.
        std::vector<std::uint32_t> lengths = voclengths(dir.get("small.voc"));
        ASSERT_GT(lengths.size(), 2u);
        const std::uint64_t packet = lengths[1];
        const std::uint64_t block = 4 + packet;
        for (std::uint64_t mib16 : {1, 2, 3}) {
            // The blocks after the chosen one, then the terminator, fill mib16 * 16 MiB exactly.
            std::uint64_t tail = (mib16 << 24) - 4;
            // Suppose a packet of 1024, hence blocks of 1028, and one unit of 16 MiB. The tail is
            // 16777212, which leaves last = 252 and full = 16320 + 1 = 16321. After the chosen
            // block come 16320 blocks of 1028 bytes and one of 4 + 252, together 16777216 bytes,
            // exactly 16 MiB. The 4 taken off the tail is the head of that last block.
            std::uint64_t last = tail % block;
            if (last == 0)
                last = packet;
            // A packet holds whole frames, so a remainder that splits one could not be written as
            // the last block, and the total computed from it would miss its aim.
            ASSERT_EQ(last % frame, 0u);
            std::uint64_t full = (tail - last) / block + 1;
            std::size_t total = static_cast<std::size_t>(full * packet + last);
            std::string where = std::to_string(f.channels) + " x " + f.raw + ", " + std::to_string(total) + " bytes";
            Bytes pcm = noise(total, static_cast<std::uint32_t>(total));
            dir.put("in.raw", pcm);
            ASSERT_TRUE(ffmpeg("in.raw", "theirs.voc")) << where;
            RunResult r = dir.run({"theirs.voc", "-t", f.ours, "back.raw"});
            EXPECT_EQ(r.status, 0) << where << ": " << r.err;
            EXPECT_TRUE(dir.get("back.raw") == pcm) << where;
        }
    }
}

// AIFF layouts both peers read: widths of 12 and 20 bits in 16- and 24-bit containers, and
// SSND before COMM, which a pipe cannot give back.
TEST(CliFormats, AiffLayoutsThePeersRead)
{
    auto aiff = [](int bits, bool ssndfirst, const Bytes& data) {
        // Rounds the sample width up to whole bytes: 12 bits take 2 and 20 bits take 3. The frame
        // count in COMM is the data size divided by this, as the files are mono. The two zero
        // words at the start of SSND are its offset and block size, so the samples follow them
        // directly.
        const int bytes = (bits + 7) / 8;
        ByteBuilder comm;
        comm.be16(1)
            .be32(static_cast<std::uint32_t>(data.size() / static_cast<std::size_t>(bytes)))
            .be16(static_cast<std::uint32_t>(bits))
            .bytes(extended80(8000));
        Bytes ssnd = iffchunk("SSND", ByteBuilder().be32(0).be32(0).bytes(data));
        Bytes c = iffchunk("COMM", comm);
        ByteBuilder body;
        body.tag("AIFF").bytes(ssndfirst ? ssnd : c).bytes(ssndfirst ? c : ssnd);
        return Bytes(ByteBuilder().tag("FORM").be32(static_cast<std::uint32_t>(body.get().size())).bytes(body));
    };
    ScratchDir dir;
    Bytes twelve, twenty, sixteen;
    // Samples narrower than their container sit at its top, with zero bits below. For i = 1 the
    // 12-bit value is -2011, or 0x825, stored as 82 50; the 20-bit value is -516369, or 0x81EEF,
    // stored as 81 EE F0.
    for (int i = 0; i < 600; ++i) {
        int v = (i * 37) % 4096 - 2048;
        twelve.push_back(static_cast<std::uint8_t>(v >> 4));
        twelve.push_back(static_cast<std::uint8_t>((v & 15) << 4));
        int w = (i * 7919) % 1048576 - 524288;
        twenty.push_back(static_cast<std::uint8_t>(w >> 12));
        twenty.push_back(static_cast<std::uint8_t>(w >> 4));
        twenty.push_back(static_cast<std::uint8_t>((w & 15) << 4));
    }
    sixteen = be16s(std::vector<int>{1, -2, 300, -32768, 32767});
    struct Case {
        const char* name;
        Bytes file;
        Bytes s32be;  // the samples as 32-bit big-endian, as the container holds them
    };
    // Extends each big-endian sample to four bytes by adding zeros at the low end, so 82 50
    // becomes 82 50 00 00. This is right because the samples are aligned to the top of their
    // container. The data must be a whole number of samples, or the last one would be read past
    // the end.
    auto widen = [](const Bytes& data, int bytes) {
        Bytes out;
        for (std::size_t i = 0; i < data.size(); i += static_cast<std::size_t>(bytes)) {
            for (int b = 0; b < 4; ++b)
                out.push_back(b < bytes ? data[i + static_cast<std::size_t>(b)] : 0);
        }
        return out;
    };
    const Case cases[] = {
        {"12-bit.aiff", aiff(12, false, twelve), widen(twelve, 2)},
        {"20-bit.aiff", aiff(20, false, twenty), widen(twenty, 3)},
        {"ssnd-first.aiff", aiff(16, true, sixteen), widen(sixteen, 2)},
    };
    // Here ffmpeg is a second reader of the same hand-built files, confirming that the expected
    // samples are not just our own reading of them. Without it the test still runs and checks our
    // reader alone.
    const bool ffmpeg = std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
    for (const Case& c : cases) {
        dir.put(c.name, c.file);
        // 32-bit headerless data in big-endian order: the host's, or the host's reversed.
        std::vector<std::string> args = {c.name, "-t", "raw", "-l", "-s", "back.raw"};
        if (littlehost())
            args.insert(args.end() - 1, "-x");
        RunResult r = dir.run(args);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(dir.get("back.raw"), c.s32be) << c.name;
        if (ffmpeg) {
            std::string command = "ffmpeg -nostdin -v error -i '" + dir.path(c.name) +
                                  "' -f s32be -c:a pcm_s32be -y '" + dir.path("ffmpeg.raw") + "'";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
            EXPECT_EQ(dir.get("ffmpeg.raw"), c.s32be) << c.name;
        }
    }
    // The same bytes were read by name in the last case above, so the refusal comes from the pipe
    // and not from the file.
    RunOptions o;
    o.input = aiff(16, true, sixteen);
    o.inputpipe = true;
    RunResult r = dir.run({"-t", "aiff", "-", "-t", "sw", "back.sw"}, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(
        r.err,
        "brindlewhistle: AIFF 'SSND' chunk comes before 'COMM': reading it needs a file that can seek, not a pipe\n");
}
