// Failures are reported as failures: a directory as input, a read error part way, a full
// temporary directory, memory that runs out.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/owned.h"
#include "support/support.h"

namespace {

const std::string RESET = "brindlewhistle: Error reading input file '-': Connection reset by peer\n";

}  // namespace

TEST(Failures, ADirectoryAsInputIsRefusedAtOpen)
{
    ScratchDir dir;
    std::filesystem::create_directory(dir.path("d"));
    for (const std::string& type : typenames()) {
        RunResult r = dir.run({"-t", type, "-r", "8000", "-b", "-s", "d", "out.wav"});
        EXPECT_EQ(r.status, 2) << type;
        EXPECT_EQ(r.err, "brindlewhistle: Can't open input file 'd': Is a directory\n") << type;
        EXPECT_FALSE(fileexists(dir.path("out.wav"))) << type;
    }
    RunOptions o;
    o.inputpath = dir.path("d");
    RunResult r = dir.run({"-t", "sw", "-", "out.wav"}, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "brindlewhistle: Can't open input file '-': Is a directory\n");
}

TEST(Failures, AReadErrorEndsTheInputThenFailsTheRun)
{
    // The input arrives through a socket that is reset part way. The output must be exactly
    // what a run on the same bytes ending normally writes (every sample, a rewritten header),
    // and the run must still fail.
    struct Case {
        std::string in;
        std::vector<std::string> inopts;
        std::string out;
    };
    const Case cases[] = {
        {"sw", {}, "wav"},
        {"au", {}, "wav"},
        {"wav", {}, "wav"},
        {"aiff", {}, "wav"},
        {"8svx", {}, "wav"},
        {"sndt", {}, "wav"},
        {"sf", {}, "wav"},
        {"sw", {}, "au"},
        {"sw", {}, "aiff"},
        {"sw", {"-c", "2"}, "8svx"},
        {"sw", {}, "sndt"},
        {"sw", {}, "voc"},
        {"sw", {"-r", "11025"}, "hcom"},
        {"sw", {}, "sf"},
        {"sw", {}, "ul"},
    };
    ScratchDir dir;
    dir.put("in.sw", hostramp16(6001, 1237));
    for (const Case& c : cases) {
        std::string label = c.in + " to " + c.out;
        ASSERT_EQ(dir.run({"in.sw", "full." + c.in}).status, 0) << label;
        Bytes full = dir.get("full." + c.in);
        std::size_t header = traitsof(c.in).headerbytes;
        Bytes cut(full.begin(), full.begin() + static_cast<long>(header + (full.size() - header) / 2));
        dir.put("cut." + c.in, cut);

        std::vector<std::string> args = c.inopts;
        args.insert(args.end(), {"cut." + c.in, "out." + c.out});
        RunResult ended = dir.run(args);
        ASSERT_EQ(ended.status, 0) << label << ended.err;
        Bytes want = dir.get("out." + c.out);
        std::filesystem::remove(dir.path("out." + c.out));

        args = c.inopts;
        args.insert(args.end(), {"-t", c.in, "-", "out." + c.out});
        RunOptions o;
        o.input = cut;
        o.inputreset = true;
        RunResult failed = dir.run(args, o);
        EXPECT_EQ(failed.status, 2) << label;
        EXPECT_EQ(withoutnotes(failed.err), RESET) << label;
        EXPECT_EQ(dir.get("out." + c.out), want) << label;
    }
}

TEST(Failures, AReadErrorInHcomDataKeepsWhatWasDecoded)
{
    ScratchDir dir;
    dir.put("in.sw", hostramp16(6000, 1237));
    ASSERT_EQ(dir.run({"-r", "11025", "in.sw", "full.hcom"}).status, 0);
    ASSERT_EQ(dir.run({"full.hcom", "full.ub"}).status, 0);
    Bytes whole = dir.get("full.ub");
    Bytes hcom = dir.get("full.hcom");
    RunOptions o;
    o.input = Bytes(hcom.begin(), hcom.begin() + static_cast<long>(hcom.size() / 2));
    o.inputreset = true;
    RunResult r = dir.run({"-t", "hcom", "-", "out.wav"}, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, RESET);
    // a consistent file holding a leading part of the samples
    Bytes wav = dir.get("out.wav");
    ASSERT_GT(wav.size(), 80u + 1000);
    EXPECT_EQ(Bytes(wav.begin() + 76, wav.begin() + 80),
              ByteBuilder().le32(static_cast<std::uint32_t>(wav.size() - 80)).get());
    EXPECT_EQ(Bytes(wav.begin() + 80, wav.end()),
              Bytes(whole.begin(), whole.begin() + static_cast<long>(wav.size() - 80)));
}

TEST(Failures, AReadErrorWithNoOutputStillEndsTheEffect)
{
    RunOptions o;
    o.input = hostramp16(1000, 1237);
    o.inputreset = true;
    RunResult r = runbw({"-t", "sw", "-", "-e", "stat"}, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Maximum amplitude:"), std::string::npos) << r.err;
    ASSERT_GE(r.err.size(), RESET.size());
    EXPECT_EQ(r.err.substr(r.err.size() - RESET.size()), RESET);
}

TEST(Failures, AFullTemporaryDirectoryIsNamedAndNotTheOutputsDisk)
{
    // The file-size limit stops the temporary file of channel 1 while the output itself (a
    // device) is not limited; what the temporary file still buffers fails at the end.
    ScratchDir dir;
    dir.put("in.sw", hostramp16(2000, 1237));
    RunOptions o;
    o.filesizelimit = 200;
    o.outputpath = "/dev/null";
    // -b: the 8 bits asked for, so that no note takes the room.
    RunResult r = dir.run({"-c", "2", "in.sw", "-t", "8svx", "-b", "-"}, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("brindlewhistle: Can't write temporary file for 8SVX channel data in '") +
                         testcontext().tmpdir + "': " + std::strerror(EFBIG) + "\n");
}

// The HCOM spool and the 8SVX channel files go in $TMPDIR (else /tmp), and a failure there
// names that directory. A temporary file that cannot be made stops the run before the output
// is created; a temporary directory that fills up leaves no output behind either: HCOM writes
// its output only at the end, and of several 8SVX channels only the first, which alone is
// no file of them, is in the output by then.
TEST(Failures, TemporaryFilesGoInTmpdir)
{
    ScratchDir dir;
    ScratchDir small;
    dir.put("in.sw", hostramp16(100000, 1237));
    struct Writer {
        std::vector<std::string> args;
        std::string what;
    };
    const Writer writers[] = {
        {{"-r", "11025", "in.sw", "out.hcom"}, "HCOM data"},
        {{"-c", "2", "in.sw", "out.8svx"}, "8SVX channel data"},
    };
    const std::string missing = dir.path("no-such-dir");
    struct Place {
        std::string tmpdir;
        bool onsmallfs;
        std::string failure;
    };
    const Place places[] = {
        {"", false, ""},
        {dir.dir(), false, ""},
        {missing, false, "Can't open temporary file for %s in '" + missing + "': " + std::strerror(ENOENT)},
        {small.dir(), true, "Can't write temporary file for %s in '" + small.dir() + "': " + std::strerror(ENOSPC)},
    };
    bool mounted = true;
    for (const Writer& w : writers) {
        for (const Place& p : places) {
            std::filesystem::remove(dir.path(w.args.back()));
            RunOptions o;
            o.environment = {{"TMPDIR", p.tmpdir}};
            if (p.onsmallfs) {
                o.smallfs = small.dir();
                o.smallfsbytes = 16384;
            }
            RunResult r = dir.run(w.args, o);
            if (r.status == NOMOUNT && r.err.empty()) {
                mounted = false;
                continue;
            }
            std::string where = w.what + " in '" + p.tmpdir + "'";
            if (p.failure.empty()) {
                EXPECT_EQ(r.status, 0) << where << ": " << r.err;
                EXPECT_EQ(withoutnotes(r.err), "") << where;
                EXPECT_FALSE(dir.get(w.args.back()).empty()) << where;
                continue;
            }
            std::string message = p.failure;
            message.replace(message.find("%s"), 2, w.what);
            EXPECT_EQ(r.status, 2) << where;
            EXPECT_EQ(withoutnotes(r.err), "brindlewhistle: " + message + "\n") << where;
            EXPECT_FALSE(fileexists(dir.path(w.args.back()))) << where;
        }
    }
    // Each was removed as soon as it was made.
    for (const auto& entry : std::filesystem::directory_iterator(dir.dir())) {
        EXPECT_NE(entry.path().filename().string().rfind("brindlewhistle.", 0), 0u) << entry.path();
        EXPECT_NE(entry.path().filename().string().rfind(".out.", 0), 0u) << entry.path();
    }
    if (!mounted)
        GTEST_SKIP() << "no small file system can be mounted here: the full temporary directory went untested";
}

TEST(Failures, MemoryThatRunsOutIsAFailure)
{
    // The sanitizers, an emulator and node need far more address space than the program itself.
    if (BW_SANITIZED || std::string(BRINDLEWHISTLE_EMULATOR) != "" || programforeign())
        GTEST_SKIP() << "address-space limits do not apply to this build";
    const std::size_t text = 48 << 20;
    // Header texts without an end: an au info text and an 8SVX annotation of 48 MiB.
    Bytes au = ByteBuilder().tag(".snd").be32(0xFFFFFFFF).be32(0).be32(3).be32(8000).be32(1).fill(text, 'a');
    Bytes svx = ByteBuilder().tag("FORM").be32(0).tag("8SVX").tag("ANNO").be32(0xFFFFFFF0).fill(text, 'a');
    struct Case {
        std::string what;
        Bytes input;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"au info text", au, {"-t", "au", "-", "-t", "sw", "out"}},
        {"8svx annotation", svx, {"-t", "8svx", "-", "-t", "sw", "out"}},
        {"HCOM output", Bytes(text, 0x55), {"-t", "ub", "-r", "11025", "-", "-t", "hcom", "out"}},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        RunOptions o;
        o.input = c.input;
        o.inputpipe = true;
        o.addressspacelimit = 32L << 20;
        RunResult r = dir.run(c.args, o);
        // Never a signal: a complete run, or a failure told in one line.
        EXPECT_TRUE(r.status == 0 || r.status == 2) << c.what << ": status " << r.status;
        if (r.status == 2) {
            EXPECT_EQ(r.err.rfind("brindlewhistle: ", 0), 0u) << c.what << ": " << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.what << ": " << r.err;
        }
    }
}

// A fault of the file in its data, after writing began, ends the input as a read error does:
// the output is whole and consistent with every sample before it, and the run fails with
// the fault's message.
TEST(Failures, AFaultInTheDataEndsTheInputAsAReadErrorDoes)
{
    ScratchDir dir;
    Bytes first;
    for (int i = 0; i < 1000; ++i)
        first.push_back(static_cast<std::uint8_t>(i * 7));
    auto vocblock = [](ByteBuilder& b, int type, const Bytes& body) {
        auto len = static_cast<std::uint32_t>(body.size());
        b.u8(static_cast<std::uint8_t>(type)).u8(len & 0xFF).u8((len >> 8) & 0xFF).u8(len >> 16).bytes(body);
    };
    auto voc = [&](int secondcode, bool sound9) {
        ByteBuilder b;
        b.tag("Creative Voice File").u8(0x1A).le16(26).le16(0x10A).le16(0x1129);
        vocblock(b, 1, ByteBuilder().u8(131).u8(0).bytes(first));
        if (sound9)
            vocblock(b, 9, ByteBuilder().le32(8000).u8(16).u8(1).le16(4).zeros(4).zeros(200));
        else
            vocblock(b, 1, ByteBuilder().u8(static_cast<std::uint8_t>(secondcode)).u8(0).bytes(first));
        return Bytes(b.u8(0));
    };
    // HCOM data cut short: the code walk finds no further word.
    dir.put("in.sw", hostramp16(6000, 1237));
    ASSERT_EQ(dir.run({"-r", "11025", "in.sw", "full.hcom"}).status, 0);
    ASSERT_EQ(dir.run({"full.hcom", "full.ub"}).status, 0);
    Bytes hcom = dir.get("full.hcom");
    Bytes whole = dir.get("full.ub");
    struct Case {
        std::string name;
        Bytes file;
        std::string message;
        Bytes samples;  // those the output holds, as 8-bit unsigned
    };
    const Case cases[] = {
        {"two.voc", voc(0, true), "File two.voc: sound blocks differ in encoding: 8-bit unsigned != 16-bit signed",
         first},
        {"rates.voc", voc(140, false), "File rates.voc: sample rate codes differ: 131 != 140", first},
        {"cut.hcom", Bytes(hcom.begin(), hcom.begin() + static_cast<long>(hcom.size() - 200)),
         "unexpected EOF in HCOM data", Bytes()},
    };
    for (const Case& c : cases) {
        dir.put(c.name, c.file);
        for (std::string type : {"wav", "ub"}) {
            // the sample path and, for voc to ub, the block path
            std::filesystem::remove(dir.path("out." + type));
            RunResult r = dir.run({c.name, "-b", "out." + type});
            EXPECT_EQ(r.status, 2) << c.name;
            EXPECT_EQ(r.err, "brindlewhistle: " + c.message + "\n") << c.name;
            Bytes out = dir.get("out." + type);
            Bytes data = type == "wav" && out.size() >= 80 ? Bytes(out.begin() + 80, out.end()) : out;
            if (type == "wav") {
                ASSERT_GE(out.size(), 80u) << c.name;
                EXPECT_EQ(Bytes(out.begin() + 76, out.begin() + 80),
                          ByteBuilder().le32(static_cast<std::uint32_t>(data.size())).get())
                    << c.name;
            }
            if (!c.samples.empty()) {
                EXPECT_EQ(data, c.samples) << c.name << " " << type;
            } else {
                // a leading part of the samples, short of the end
                ASSERT_GT(data.size(), 1000u) << c.name;
                ASSERT_LT(data.size(), whole.size()) << c.name;
                EXPECT_EQ(data, Bytes(whole.begin(), whole.begin() + static_cast<long>(data.size()))) << c.name;
            }
        }
    }
}
