// A failed run leaves the user's files as they were: the output is created or emptied only
// when the run starts writing, never when it is the input by another name, and a file the
// run created is removed when the run fails before it holds a sample.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
        {"bogus input rate", "in.sw", {"-r", "96000", "in.sw", "OUT"}, 2, "Sampling rate 96000 for in.sw"},
        {"bogus output rate", "in.sw", {"in.sw", "-r", "96000", "OUT"}, 2, "Sampling rate 96000 for"},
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

// Once writing has begun a failure leaves what was written, consistent up to it; a file the
// run created that holds no sample goes, one that was there before stays whatever it holds.
TEST(OutputOpening, AFailureAfterWritingBegan)
{
    const std::string diskspace = "brindlewhistle: Error writing sample file.  You are probably out of disk space.\n";
    struct Case {
        std::string what;
        bool existed;
        long filesizelimit;
        std::size_t inputbytes;  // given through a socket that then fails with a read error
        std::string type;
        bool kept;
    };
    const Case cases[] = {
        // The limit holds for the standard error file too: room for one message.
        {"full disk in the header", false, 200, 0, "sf", false},
        {"full disk in the header", true, 200, 0, "sf", true},
        {"full disk in the samples", false, 1000, 0, "au", true},
        {"full disk in the samples", true, 1000, 0, "wav", true},
        {"full disk in the HCOM data", false, 200, 0, "hcom", false},
        {"read error before a sample", false, 0, 0, "wav", false},
        {"read error before a sample", true, 0, 0, "wav", true},
        {"read error after samples", false, 0, 2000, "au", true},
        {"read error after samples", true, 0, 2000, "aiff", true},
    };
    ScratchDir dir;
    Bytes input = hostramp16(5000, 1237);
    dir.put("in.sw", input);
    for (const Case& c : cases) {
        std::string out = "out." + c.type;
        std::string where = c.what + (c.existed ? ", existing " : ", new ") + out;
        fs::remove(dir.path(out));
        if (c.existed)
            putkept(dir, out);
        RunOptions o;
        std::vector<std::string> args = {"-r", "11025", "in.sw", out};
        if (c.filesizelimit == 0) {
            o.input = Bytes(input.begin(), input.begin() + static_cast<long>(c.inputbytes));
            o.inputreset = true;
            args = {"-r", "11025", "-t", "sw", "-", out};
        }
        o.filesizelimit = c.filesizelimit;
        RunResult r = dir.run(args, o);
        EXPECT_EQ(r.status, 2) << where;
        if (c.filesizelimit == 0) {
            EXPECT_NE(r.err.find("Error reading input file '-'"), std::string::npos) << where << ": " << r.err;
        } else if (c.type != "hcom") {
            EXPECT_EQ(r.err, diskspace) << where;
        }
        ASSERT_EQ(fileexists(dir.path(out)), c.kept) << where;
        if (!c.kept)
            continue;
        struct stat st {};
        stat(dir.path(out).c_str(), &st);
        if (c.existed) {
            EXPECT_EQ(st.st_mode & 07777, 0640u) << where;
        }
        // What the run wrote reads back: a read error leaves a complete file of what was read,
        // a full disk as much as fitted.
        if (c.filesizelimit == 0) {
            RunResult back = dir.run({out, "-t", "sw", "-"});
            EXPECT_EQ(back.status, 0) << where << ": " << back.err;
            EXPECT_EQ(back.outbytes(), Bytes(input.begin(), input.begin() + static_cast<long>(c.inputbytes))) << where;
        } else {
            EXPECT_EQ(st.st_size, c.filesizelimit) << where;
        }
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
