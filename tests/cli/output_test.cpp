// A failed run leaves the user's files as they were: the output is created or emptied only
// when the run starts writing, never when it is the input by another name, and a file the
// run created is removed when the run fails before it holds a sample.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;

// Everything a run could change in a directory: every name, what it is, its bytes (or where
// it points), its mode and its modification time.
struct Entry {
    mode_t mode;
    std::timespec mtime;
    std::string contents;
    bool operator==(const Entry& o) const
    {
        return mode == o.mode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               contents == o.contents;
    }
};

std::map<std::string, Entry> snapshot(const ScratchDir& dir)
{
    std::map<std::string, Entry> entries;
    for (const auto& e : fs::directory_iterator(dir.dir())) {
        struct stat st {};
        lstat(e.path().c_str(), &st);
        std::string contents;
        if (S_ISLNK(st.st_mode)) {
            contents = fs::read_symlink(e.path()).string();
        } else if (S_ISREG(st.st_mode)) {
            Bytes b = readfile(e.path());
            contents.assign(b.begin(), b.end());
        }
        entries[e.path().filename().string()] = {st.st_mode, st.st_mtim, contents};
    }
    return entries;
}

// An 8 KB file the user had, with a mode and a time of its own.
void putkept(const ScratchDir& dir, const std::string& name)
{
    dir.put(name, Bytes(8192, 0x5A));
    chmod(dir.path(name).c_str(), 0640);
    const struct timespec times[2] = {{978307200, 0}, {978307200, 0}};
    utimensat(AT_FDCWD, dir.path(name).c_str(), times, 0);
}

std::vector<std::string> withoutput(std::vector<std::string> args, const std::string& name)
{
    for (std::string& w : args) {
        if (w == "OUT")
            w = name;
    }
    return args;
}

Bytes tone()
{
    return hostramp16(1000, 1237);
}

}  // namespace

TEST(OutputOpening, ARefusedRunLeavesTheOutputPathAsItWas)
{
    struct Case {
        std::string what;
        std::string input;  // the file the run reads, and the one the link points to
        std::vector<std::string> args;
        int status;
        std::string fragment;  // of the diagnostic that tells this failure
    };
    std::vector<Case> cases = {
        {"usage error", "in.sw", {"in.sw", "OUT", "echo"}, 2, "Usage: echo"},
        {"unknown effect", "in.sw", {"in.sw", "OUT", "reverb"}, 2, "Effect 'reverb' is not known!"},
        {"a typo before the output name", "in.sw", {"in.sw", "-R", "8000", "OUT"}, 1, "unknown option '-R'"},
        {"bad effect arguments", "in.sw", {"in.sw", "OUT", "rate", "x"}, 2, "Rate effect takes no options."},
        {"unknown output type", "in.sw", {"in.sw", "-t", "xyz", "OUT"}, 2, "File type 'xyz'"},
        {"unknown input type", "in.xyz", {"in.xyz", "OUT"}, 2, "File type 'xyz'"},
        {"floating-point input of another style",
         "in.sw",
         {"-t", "raw", "-r", "8000", "-f", "-u", "in.sw", "OUT"},
         2,
         "Floating-point data is signed"},
        {"bogus input channels", "in.sw", {"-c", "0", "in.sw", "OUT"}, 2, "Channel count 0 for in.sw"},
        {"bogus output channels", "in.sw", {"in.sw", "-c", "-3", "OUT"}, 2, "Channel count -3 for"},
        {"channels the effect cannot change",
         "in.sw",
         {"in.sw", "-c", "2", "OUT", "copy"},
         2,
         "Need to do change number of channels first."},
        {"an effect that refuses to begin", "in.sw", {"in.sw", "-c", "2", "OUT"}, 2, "Can't average"},
        {"a writer that refuses",
         "in.sw",
         {"in.sw", "-t", "voc", "-r", "3800", "OUT"},
         2,
         "VOC output rate must be at least"},
        {"an input that is not there", "missing.sw", {"missing.sw", "OUT"}, 2, "Can't open input file"},
        {"an input that is a directory", "adir.sw", {"adir.sw", "OUT"}, 2, "Can't open input file"},
    };
    for (std::string type : {"au", "wav", "voc", "aiff", "8svx", "hcom", "sf", "sndt"})
        cases.push_back({"refused " + type + " header", "bad." + type, {"bad." + type, "OUT"}, 2, ""});

    ScratchDir dir;
    dir.put("in.sw", tone());
    dir.put("in.xyz", tone());
    fs::create_directory(dir.path("adir.sw"));
    for (std::string type : {"au", "wav", "voc", "aiff", "8svx", "hcom", "sf", "sndt"})
        dir.put("bad." + type, Bytes(200, 'Z'));
    putkept(dir, "keep.au");
    for (const Case& c : cases) {
        ASSERT_EQ(symlink(c.input.c_str(), dir.path("link.au").c_str()), 0);
        for (std::string out : {"keep.au", "new.au", "link.au"}) {
            std::string where = c.what + ", output " + out;
            auto before = snapshot(dir);
            RunResult r = dir.run(withoutput(c.args, out));
            EXPECT_EQ(snapshot(dir), before) << where << ": " << r.err;
            if (out == "link.au" && fileexists(dir.path(c.input))) {
                // Refused as the input's own file, unless the failure comes before the output
                // is named at all.
                EXPECT_NE(r.status, 0) << where;
                continue;
            }
            EXPECT_EQ(r.status, c.status) << where << ": " << r.err;
            EXPECT_NE(r.err.find(c.fragment), std::string::npos) << where << ": " << r.err;
        }
        fs::remove(dir.path("link.au"));
    }
}

TEST(OutputOpening, TheInputByAnyNameIsRefusedBeforeAnythingIsOpened)
{
    ScratchDir dir;
    dir.put("in.sw", tone());
    ASSERT_EQ(link(dir.path("in.sw").c_str(), dir.path("hard.au").c_str()), 0);
    ASSERT_EQ(symlink("in.sw", dir.path("soft.au").c_str()), 0);
    ASSERT_EQ(symlink("soft.au", dir.path("softer.au").c_str()), 0);
    for (const std::string& out :
         std::vector<std::string>{"in.sw", "./in.sw", "hard.au", "soft.au", "softer.au", dir.path("in.sw")}) {
        auto before = snapshot(dir);
        RunResult r = dir.run({"in.sw", out});
        EXPECT_EQ(r.status, 2) << out;
        EXPECT_EQ(r.err, "brindlewhistle: Output file '" + out + "' is the same file as input file 'in.sw'\n") << out;
        EXPECT_EQ(snapshot(dir), before) << out;
    }
    // The standard input's own file as the standard output, by "-" or by /dev/stdout.
    for (std::string out : {"-", "/dev/stdout"}) {
        RunOptions o;
        o.inputpath = dir.path("in.sw");
        o.outputisinput = true;
        RunResult r = dir.run({"-t", "sw", "-", "-t", "au", out}, o);
        EXPECT_EQ(r.status, 2) << out;
        EXPECT_EQ(r.err, "brindlewhistle: Output file '" + out + "' is the same file as input file '-'\n") << out;
        EXPECT_EQ(dir.get("in.sw"), tone()) << out;
    }
}

namespace {

// The 16-bit samples a file holds, as our reader gives them, and as ffmpeg does (nullopt
// without ffmpeg).
Bytes readback(const ScratchDir& dir, const std::string& name, const std::string& type)
{
    fs::remove(dir.path("back.sw"));
    RunResult r = dir.run({"-t", type, name, "-t", "sw", "back.sw"});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    return fileexists(dir.path("back.sw")) ? dir.get("back.sw") : Bytes{};
}

bool haveffmpeg()
{
    return std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
}

Bytes ffmpegreads(const ScratchDir& dir, const std::string& name, const std::string& demuxer)
{
    std::string raw = dir.path("ffmpeg.raw");
    fs::remove(raw);
    std::string command = "ffmpeg -nostdin -v error -f " + demuxer + " -i '" + dir.path(name) + "' -f s16" +
                          (littlehost() ? "le" : "be") + " -y '" + raw + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return fileexists(raw) ? readfile(raw) : Bytes{};
}

// The samples of a partial: a leading part of what went in, of at least one sample.
void expectleading(const Bytes& got, const Bytes& input, const std::string& where)
{
    EXPECT_GT(got.size(), 0u) << where;
    ASSERT_LE(got.size(), input.size()) << where;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), input.begin())) << where;
}

// The temporary file of a run writing `out` in dir, once it holds `bytes` or more.
bool waitfortemporary(const ScratchDir& dir, const std::string& out, std::uintmax_t bytes)
{
    for (int i = 0; i < 1000; ++i) {
        for (const auto& e : fs::directory_iterator(dir.dir())) {
            std::string name = e.path().filename().string();
            std::error_code error;
            if (name.rfind("." + out + ".", 0) == 0 && fs::file_size(e.path(), error) >= bytes && !error)
                return true;
        }
        usleep(5000);
    }
    return false;
}

}  // namespace

// Every kind of failure against an output that existed, a new name and a dangling symbolic
// link. A run that wrote no sample leaves the directory as it was; one that did leaves a
// partial that reads back, under a new name (the link's target for the link) or, beside a
// file that had the name, as NAME.partial with the file as it was. An interrupt leaves
// everything as it was, whenever it comes.
TEST(OutputOpening, EveryFailureLeavesTheUsersFiles)
{
    const std::string diskspace = "Error writing sample file.  You are probably out of disk space.";
    enum Kind { PLAIN, FULLTMPDIR, RESET, SIGNALLED };
    struct Case {
        std::string what;
        Kind kind;
        std::vector<std::string> args;
        long filesizelimit;      // PLAIN: as if the disk filled up there
        std::size_t inputbytes;  // RESET: sent before the reset; SIGNALLED: before the signal
        int sig;
        std::string err;  // its first line, before any note
        bool samples;     // the output holds samples when the failure comes
    };
    const Case cases[] = {
        {"usage error", PLAIN, {"in.sw", "OUT", "echo"}, 0, 0, 0, "Usage: echo", false},
        {"refused header", PLAIN, {"-t", "wav", "in.sw", "OUT"}, 0, 0, 0, "Not a RIFF file", false},
        {"full disk in the header", PLAIN, {"-t", "sw", "in.sw", "-t", "sf", "OUT"}, 600, 0, 0, diskspace, false},
        {"full disk in the data", PLAIN, {"-t", "sw", "in.sw", "-t", "wav", "OUT"}, 3000, 0, 0, diskspace, true},
        {"full $TMPDIR",
         FULLTMPDIR,
         {"-t", "sw", "-r", "11025", "in.sw", "-t", "hcom", "OUT"},
         0,
         0,
         0,
         "Can't write temporary file for HCOM data",
         false},
        {"read error after samples",
         RESET,
         {"-t", "sw", "-", "-t", "wav", "OUT"},
         0,
         2000,
         0,
         "Error reading input file '-': Connection reset by peer",
         true},
        {"read error before a sample",
         RESET,
         {"-t", "sw", "-", "-t", "wav", "OUT"},
         0,
         0,
         0,
         "Error reading input file '-': Connection reset by peer",
         false},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        for (std::size_t bytes : {std::size_t{0}, std::size_t{200000}}) {
            std::string when = bytes == 0 ? "before samples" : "after samples";
            all.push_back({"signal " + std::to_string(sig) + " " + when,
                           SIGNALLED,
                           {"-t", "sw", "-", "-t", "wav", "OUT"},
                           0,
                           bytes,
                           sig,
                           "",
                           bytes > 0});
        }
    }
    if (programforeign())
        GTEST_SKIP() << "signals and file-size limits need the native program";
    ScratchDir dir;
    Bytes input = hostramp16(100000, 1237);
    dir.put("in.sw", Bytes(input.begin(), input.begin() + 10000));
    ScratchDir small;
    bool mounted = true;
    mode_t mask = umask(0);
    umask(mask);
    const bool ffmpeg = haveffmpeg();
    for (const Case& c : all) {
        for (std::string out : {"keep.wav", "new.wav", "link.wav"}) {
            std::string where = c.what + ", output " + out;
            putkept(dir, "keep.wav");
            fs::remove(dir.path("new.wav"));
            fs::remove(dir.path("target.wav"));
            fs::remove(dir.path("keep.wav.partial"));
            fs::remove(dir.path("link.wav"));
            ASSERT_EQ(symlink("target.wav", dir.path("link.wav").c_str()), 0);
            auto before = snapshot(dir);
            std::vector<std::string> args = withoutput(c.args, out);
            RunResult r;
            if (c.kind == SIGNALLED) {
                LiveRun live(dir, args);
                ASSERT_TRUE(live.feed(Bytes(input.begin(), input.begin() + static_cast<long>(c.inputbytes))));
                ASSERT_TRUE(waitfortemporary(dir, out == "link.wav" ? "target.wav" : out, c.inputbytes > 0 ? 65536 : 0))
                    << where;
                live.signal(c.sig);
                r = live.finish();
            } else {
                RunOptions o;
                o.filesizelimit = c.filesizelimit;
                if (c.kind == FULLTMPDIR) {
                    o.environment = {{"TMPDIR", small.dir()}};
                    o.smallfs = small.dir();
                    o.smallfsbytes = 4096;
                }
                if (c.kind == RESET) {
                    o.input = Bytes(input.begin(), input.begin() + static_cast<long>(c.inputbytes));
                    o.inputreset = true;
                }
                r = dir.run(args, o);
            }
            if (r.status == NOMOUNT && r.err.empty()) {
                mounted = false;
                continue;
            }
            auto after = snapshot(dir);
            if (c.kind == SIGNALLED) {
                EXPECT_EQ(r.status, 128 + c.sig) << where << ": " << r.err;
                EXPECT_EQ(r.err, "brindlewhistle: Interrupted: '" + out + "' left as it was\n") << where;
                EXPECT_EQ(after, before) << where;
                continue;
            }
            EXPECT_EQ(r.status, 2) << where;
            EXPECT_NE(r.err.find(c.err), std::string::npos) << where << ": " << r.err;
            if (!c.samples) {
                EXPECT_EQ(after, before) << where << ": " << r.err;
                continue;
            }
            // Exactly one name more: the partial.
            std::string placed = out == "keep.wav" ? "keep.wav.partial" : out == "link.wav" ? "target.wav" : out;
            ASSERT_EQ(after.count(placed), 1u) << where << ": " << r.err;
            EXPECT_EQ(after.at(placed).mode & 07777, out == "keep.wav" ? 0640u : 0666u & ~mask) << where;
            after.erase(placed);
            EXPECT_EQ(after, before) << where;
            std::string note = out == "keep.wav" ? " ('keep.wav' left as it was; what was written is in "
                                                   "'keep.wav.partial')"
                                                 : "";
            EXPECT_EQ(r.err, "brindlewhistle: " + c.err + note + "\n") << where;
            Bytes got = readback(dir, placed, "wav");
            expectleading(got, input, where);
            if (c.kind == RESET) {
                EXPECT_EQ(got.size(), c.inputbytes) << where;
            } else {
                EXPECT_EQ(got.size(), static_cast<std::size_t>(c.filesizelimit) - traitsof("wav").headerbytes) << where;
            }
            if (ffmpeg) {
                EXPECT_EQ(ffmpegreads(dir, placed, "wav"), got) << where;
            }
        }
    }
    if (!mounted)
        GTEST_SKIP() << "no small file system can be mounted here: the full temporary directory went untested";
}

// A full disk part way through the data: each writer's partial states what it holds, and
// reads back whole with our reader, ffmpeg and libsndfile, as a leading part of the input. Of
// several 8SVX channels only the first is in the output then, which is no file of them.
TEST(OutputOpening, EveryWritersPartialReadsBack)
{
    if (programforeign())
        GTEST_SKIP() << "file-size limits need the native program";
    struct Case {
        std::string type;
        std::vector<std::string> outopts;
        std::string demuxer;  // ffmpeg's, empty where it reads none
        bool sndfile;         // libsndfile reads it
    };
    const Case cases[] = {
        {"au", {}, "au", true},    {"wav", {}, "wav", true},  {"aiff", {}, "aiff", true},
        {"sndt", {}, "", false},   {"sf", {}, "ircam", true}, {"voc", {"-r", "8000"}, "voc", true},
        {"8svx", {}, "iff", true}, {"ub", {}, "", false},     {"w64", {}, "w64", true},
    };
    const bool sndfile = std::system("command -v sndfile-convert >/dev/null 2>&1") == 0;
    ScratchDir dir;
    Bytes input = hostramp16(40000, 1237);
    dir.put("in.sw", input);
    const bool ffmpeg = haveffmpeg();
    for (const Case& c : cases) {
        std::string out = "part." + c.type;
        std::vector<std::string> args = {"-r", "8000", "in.sw"};
        args.insert(args.end(), c.outopts.begin(), c.outopts.end());
        args.push_back(out);
        RunOptions o;
        o.filesizelimit = 5001;
        RunResult r = dir.run(args, o);
        EXPECT_EQ(r.status, 2) << c.type;
        ASSERT_TRUE(fileexists(dir.path(out))) << c.type << ": " << r.err;
        // What an 8-bit writer keeps of each sample, widened back.
        Bytes got = readback(dir, out, c.type);
        RunResult whole = dir.run({"-r", "8000", "in.sw", "-t", c.type, "whole." + c.type});
        ASSERT_EQ(whole.status, 0) << whole.err;
        Bytes all = readback(dir, "whole." + c.type, c.type);
        expectleading(got, all, c.type);
        EXPECT_GT(got.size(), 1000u) << c.type;
        // The header states every whole sample there, and no more: a Creative Voice file has
        // its header and one block's, and ends with its terminator.
        const TypeTraits& traits = traitsof(c.type);
        std::size_t stored = dir.get(out).size() - (c.type == "voc" ? 26 + 6 + 1 : traits.headerbytes);
        if (c.type == "w64")
            stored -= -got.size() & 7;  // Wave64 pads its data to a multiple of 8
        EXPECT_EQ(got.size() / 2, stored / static_cast<std::size_t>(traits.bits / 8)) << c.type;
        if (ffmpeg && !c.demuxer.empty()) {
            EXPECT_EQ(ffmpegreads(dir, out, c.demuxer), got) << c.type;
        }
        if (sndfile && c.sndfile) {
            fs::remove(dir.path("sndfile.wav"));
            std::string command =
                "sndfile-convert -pcm16 '" + dir.path(out) + "' '" + dir.path("sndfile.wav") + "' >/dev/null 2>&1";
            EXPECT_EQ(std::system(command.c_str()), 0) << command;
            EXPECT_EQ(readback(dir, "sndfile.wav", "wav"), got) << c.type;
        }
    }
    // ADPCM keeps whole blocks: the block still gathering when the disk filled is dropped.
    for (const auto& [codec, frames] : {std::pair{"-I", 505u}, std::pair{"-M", 500u}}) {
        RunOptions limited;
        limited.filesizelimit = 5001;
        const std::string part = std::string("part") + codec + ".wav", whole = std::string("whole") + codec + ".wav";
        EXPECT_EQ(dir.run({"-r", "8000", "in.sw", codec, part}, limited).status, 2) << codec;
        ASSERT_EQ(dir.run({"-r", "8000", "in.sw", codec, whole}).status, 0) << codec;
        Bytes got = readback(dir, part, "wav");
        expectleading(got, readback(dir, whole, "wav"), codec);
        EXPECT_EQ(got.size() / 2 % frames, 0u) << codec << ": " << got.size() / 2 << " frames";
    }
    RunOptions o;
    o.filesizelimit = 5001;
    RunResult r = dir.run({"-r", "8000", "in.sw", "-c", "2", "stereo.8svx"}, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(fileexists(dir.path("stereo.8svx")));
}

// A run that succeeds puts its output in place by rename: a file it replaces keeps its mode,
// a symbolic link keeps pointing where it did (its target replaced, or made where it
// dangled), and another hard link to the old file keeps the old bytes. A file the user may
// not write is refused as opening it would be. No temporary file stays.
TEST(OutputOpening, ASuccessfulRunReplacesTheFileByRename)
{
    ScratchDir dir;
    dir.put("in.sw", tone());
    ASSERT_EQ(dir.run({"in.sw", "want.au"}).status, 0);
    const Bytes want = dir.get("want.au");
    const Bytes kept(8192, 0x5A);
    struct Case {
        std::string what;
        std::string out;    // the name given
        std::string file;   // the file that gets the output
        std::string other;  // a name that keeps the old bytes, or ""
    };
    const Case cases[] = {
        {"an existing file", "keep.au", "keep.au", ""},
        {"a link to an existing file", "link.au", "keep.au", ""},
        {"a dangling link", "dangling.au", "made.au", ""},
        {"a file with a second hard link", "keep.au", "keep.au", "hard.au"},
        {"a link whose target is a long path", "longlink.au", "keep.au", ""},
    };
    std::string longtarget;
    for (int i = 0; i < 200; ++i)
        longtarget += "./";
    longtarget += "keep.au";
    for (const Case& c : cases) {
        for (std::string name : {"keep.au", "made.au", "link.au", "dangling.au", "hard.au", "longlink.au"})
            fs::remove(dir.path(name));
        putkept(dir, "keep.au");
        ASSERT_EQ(symlink("keep.au", dir.path("link.au").c_str()), 0);
        ASSERT_EQ(symlink("made.au", dir.path("dangling.au").c_str()), 0);
        ASSERT_EQ(symlink(longtarget.c_str(), dir.path("longlink.au").c_str()), 0);
        ASSERT_EQ(link(dir.path("keep.au").c_str(), dir.path("hard.au").c_str()), 0);
        RunResult r = dir.run({"in.sw", c.out});
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(dir.get(c.file), want) << c.what;
        struct stat st {};
        ASSERT_EQ(lstat(dir.path(c.file).c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        if (c.file == "keep.au") {
            EXPECT_EQ(st.st_mode & 07777, 0640u) << c.what;
        }
        EXPECT_TRUE(fs::is_symlink(dir.path("link.au"))) << c.what;
        EXPECT_TRUE(fs::is_symlink(dir.path("dangling.au"))) << c.what;
        EXPECT_TRUE(fs::is_symlink(dir.path("longlink.au"))) << c.what;
        EXPECT_EQ(dir.get("hard.au"), kept) << c.what;
        for (const auto& e : fs::directory_iterator(dir.dir()))
            EXPECT_NE(e.path().filename().string()[0], '.') << c.what << ": " << e.path();
    }
    // Refused as a file the user may not write: unless this user may write any file (root).
    putkept(dir, "readonly.au");
    chmod(dir.path("readonly.au").c_str(), 0440);
    if (access(dir.path("readonly.au").c_str(), W_OK) != 0) {
        auto before = snapshot(dir);
        RunResult r = dir.run({"in.sw", "readonly.au"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "brindlewhistle: Can't open output file 'readonly.au': Permission denied\n");
        EXPECT_EQ(snapshot(dir), before);
    }
}

// Standard output and devices are taken as they are; a refused run writes nothing to them.
TEST(OutputOpening, StandardOutputAndDevices)
{
    ScratchDir dir;
    dir.put("in.sw", tone());
    RunResult r = dir.run({"in.sw", "-c", "2", "-t", "au", "-", "copy"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    r = dir.run({"in.sw", "-t", "au", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 24u + 2000u);
    r = dir.run({"in.sw", "-t", "au", "/dev/null"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = dir.run({"in.sw", "-t", "wav", "/dev/null"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = dir.run({"in.sw", "-e", "stat"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A regular standard output that stands anywhere gets each run's file where it stands: the
// header rewrite goes to where that output began and the position comes back to its end,
// so that a prefix before it and whatever follows (another run, more text) stay whole.
TEST(HeaderRewrites, StandardOutputAtAnyOffset)
{
    struct Writer {
        std::string type;
        std::vector<std::string> inopts;
    };
    const Writer writers[] = {
        {"au", {}},
        {"wav", {}},
        {"aiff", {}},
        {"sndt", {}},
        {"8svx", {}},
        {"8svx", {"-c", "2"}},
        {"voc", {}},
        {"sf", {}},
        {"sndr", {}},
        {"ub", {}},
        {"hcom", {"-r", "11025"}},
    };
    struct Layout {
        std::string what;
        std::string prefix;
        std::vector<std::string> inputs;  // one run each, into the same descriptor
    };
    const Layout layouts[] = {
        {"at offset 0", "", {"a.sw"}},
        {"after user data", "USERDATA\n", {"a.sw"}},
        {"concatenated", "", {"a.sw", "b.sw"}},
        {"concatenated after user data", "USERDATA\n", {"a.sw", "b.sw", "a.sw"}},
    };
    ScratchDir dir;
    dir.put("a.sw", hostramp16(3000, 1237));
    dir.put("b.sw", hostramp16(1001, 40000));
    for (const Writer& w : writers) {
        auto argsfor = [&](const std::string& input, const std::string& output) {
            std::vector<std::string> args = {"-r", "8000"};
            args.insert(args.end(), w.inopts.begin(), w.inopts.end());
            args.insert(args.end(), {input, "-t", w.type, output});
            return args;
        };
        // Each run alone into a standard output of its own (Soundtool's header text names the
        // output file).
        std::map<std::string, Bytes> alone;
        for (std::string input : {"a.sw", "b.sw"}) {
            RunResult r = dir.run(argsfor(input, "-"));
            ASSERT_EQ(r.status, 0) << w.type << ": " << r.err;
            alone[input] = r.outbytes();
        }
        for (const Layout& l : layouts) {
            std::string where = w.type + " " + testing::PrintToString(w.inopts) + " " + l.what;
            int fd = open(dir.path("together").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, l.prefix.data(), l.prefix.size()), static_cast<ssize_t>(l.prefix.size()));
            Bytes expected(l.prefix.begin(), l.prefix.end());
            for (const std::string& input : l.inputs) {
                RunOptions o;
                o.outputfd = fd;
                RunResult r = dir.run(argsfor(input, "-"), o);
                EXPECT_EQ(r.status, 0) << where << ": " << r.err;
                expected.insert(expected.end(), alone[input].begin(), alone[input].end());
            }
            ASSERT_EQ(write(fd, "END", 3), 3);
            close(fd);
            expected.insert(expected.end(), {'E', 'N', 'D'});
            EXPECT_EQ(dir.get("together"), expected) << where;
        }
    }
}

// A standard input that stands past its start is read from there, by the readers that seek
// too: the file begins where the input stands.
TEST(HeaderRewrites, StandardInputPastItsStart)
{
    ScratchDir dir;
    dir.put("a.sw", hostramp16(3000, 1237));
    const std::string prefix = "USERDATA\n";
    for (std::string type : {"au", "wav", "aiff", "voc", "8svx", "sf", "sndt", "hcom"}) {
        std::string rate = type == "hcom" ? "11025" : "8000";
        RunResult made = dir.run({"-r", rate, "a.sw", "made." + type});
        ASSERT_EQ(made.status, 0) << type << ": " << made.err;
        RunResult byname = dir.run({"made." + type, "-t", "sw", "-"});
        ASSERT_EQ(byname.status, 0) << type << ": " << byname.err;
        Bytes shifted(prefix.begin(), prefix.end());
        Bytes file = dir.get("made." + type);
        shifted.insert(shifted.end(), file.begin(), file.end());
        dir.put("shifted", shifted);
        RunOptions o;
        o.inputpath = dir.path("shifted");
        o.inputoffset = static_cast<long>(prefix.size());
        RunResult r = dir.run({"-t", type, "-", "-t", "sw", "-"}, o);
        EXPECT_EQ(r.status, 0) << type << ": " << r.err;
        EXPECT_EQ(r.out, byname.out) << type;
    }
}
