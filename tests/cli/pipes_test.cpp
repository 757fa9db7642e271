// Streams that cannot be repositioned (pipes, FIFOs, files opened for appending) and
// standard streams that are regular files: what each writer and reader does with them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <thread>

#include "support/support.h"

namespace {

std::string rateof(const std::string& type)
{
    return traitsof(type).rate;
}

// The samples of a file as 16-bit host-order data, read by this program from a file.
Bytes samplesof(const ScratchDir& dir, const std::string& name, const std::string& type)
{
    RunResult r = dir.run({"-t", type, name, "-t", "sw", "-"});
    EXPECT_EQ(r.status, 0) << name << r.err;
    return r.outbytes();
}

void patch32be(Bytes& b, std::size_t at, std::uint32_t v)
{
    Bytes w = ByteBuilder().be32(v);
    std::copy(w.begin(), w.end(), b.begin() + static_cast<long>(at));
}

enum class Outcome {
    SAME,         // the bytes written to a file
    UNKNOWNSIZE,  // those bytes with the header's provisional lengths
    REWINDFAILS,  // all data, then the rewind message
    REFUSED,      // nothing written
};

struct WriterCase {
    std::string type;
    Outcome outcome;
    std::string message;
    std::size_t header;
};

}  // namespace

TEST(Pipes, EveryWriterToAPipe)
{
    const WriterCase cases[] = {
        {"au", Outcome::UNKNOWNSIZE, "", 24},
        {"aiff", Outcome::UNKNOWNSIZE, "", 54},
        {"wav", Outcome::REFUSED, "Output .wav file must be a file, not a pipe", 0},
        {"voc", Outcome::REFUSED, "Output .voc file must be a file, not a pipe", 0},
        {"8svx", Outcome::REWINDFAILS, "can't rewind output file to rewrite 8SVX header", 100},
        {"sndt", Outcome::REWINDFAILS, "can't rewind output file to rewrite SND header", 124},
        {"hcom", Outcome::SAME, "", 0},
        {"sf", Outcome::SAME, "", 0},
        {"sndr", Outcome::SAME, "", 0},
    };
    ScratchDir dir;
    dir.put("in.sw", hostramp16(3000, 997));
    for (const WriterCase& c : cases) {
        RunResult tofile = dir.run({"-r", rateof(c.type), "in.sw", "file." + c.type});
        ASSERT_EQ(tofile.status, 0) << c.type << tofile.err;
        Bytes file = dir.get("file." + c.type);
        RunOptions o;
        o.outputpipe = true;
        RunResult r = dir.run({"-r", rateof(c.type), "in.sw", "-t", c.type, "-"}, o);
        Bytes piped = r.outbytes();
        bool fails = c.outcome == Outcome::REFUSED || c.outcome == Outcome::REWINDFAILS;
        EXPECT_EQ(r.status, fails ? 2 : 0) << c.type;
        EXPECT_EQ(withoutnotes(r.err), c.message.empty() ? "" : "brindlewhistle: " + c.message + "\n") << c.type;
        Bytes want = file;
        switch (c.outcome) {
        case Outcome::SAME: break;
        case Outcome::UNKNOWNSIZE:
            if (c.type == "au") {
                patch32be(want, 8, 0xFFFFFFFF);
            } else {
                // 16-bit mono: the largest frame count that keeps the sizes below 2^31
                patch32be(want, 4, 0x7F00002E);
                patch32be(want, 22, 0x3F800000);
                patch32be(want, 42, 0x7F000008);
            }
            break;
        case Outcome::REWINDFAILS:
            // the header stays as first written; every sample follows it
            ASSERT_EQ(piped.size(), file.size()) << c.type;
            std::copy(file.begin(), file.begin() + static_cast<long>(c.header), piped.begin());
            break;
        case Outcome::REFUSED: want.clear(); break;
        }
        EXPECT_EQ(piped, want) << c.type;
        if (fails)
            continue;
        // What a pipe received is read back, through a pipe, as the file is.
        RunOptions back;
        back.input = r.outbytes();
        back.inputpipe = true;
        back.outputpipe = true;
        RunResult reread = runbw({"-t", c.type, "-", "-t", "sw", "-"}, back);
        EXPECT_EQ(reread.status, 0) << c.type << reread.err;
        EXPECT_EQ(reread.outbytes(), samplesof(dir, "file." + c.type, c.type)) << c.type;
    }
}

TEST(Pipes, StandardStreamsThatAreRegularFilesAreSeekable)
{
    ScratchDir dir;
    dir.put("in.sw", hostramp16(1000, 997));
    for (std::string type : {"au", "wav", "aiff", "voc", "8svx", "sndt"}) {
        ASSERT_EQ(dir.run({"in.sw", "file." + type}).status, 0) << type;
        Bytes file = dir.get("file." + type);
        // standard output: a regular file, so the header is rewritten in place
        RunResult r = dir.run({"in.sw", "-t", type, "-"});
        EXPECT_EQ(r.status, 0) << type << r.err;
        Bytes out = r.outbytes();
        if (type == "sndt" && out.size() == file.size()) {
            // its header text names the file
            std::copy(file.begin() + 28, file.begin() + 124, out.begin() + 28);
        }
        EXPECT_EQ(out, file) << type;
        // standard input: a regular file, which the voc reader may reposition
        RunOptions in;
        in.input = file;
        r = dir.run({"-t", type, "-", "-t", "sw", "back.sw"}, in);
        EXPECT_EQ(r.status, 0) << type << r.err;
        EXPECT_EQ(dir.get("back.sw"), samplesof(dir, "file." + type, type)) << type;
    }
}

TEST(Pipes, AnOutputOpenedForAppendingIsNotRewrittenInPlace)
{
    // Every write to such a stream lands at its end, so a rewritten header would follow the
    // data: it is treated as a pipe, also by the writers that rewind without asking.
    const WriterCase cases[] = {
        {"au", Outcome::UNKNOWNSIZE, "", 24},
        {"wav", Outcome::REFUSED, "Output .wav file must be a file, not a pipe", 0},
        {"8svx", Outcome::REWINDFAILS, "can't rewind output file to rewrite 8SVX header", 100},
        {"sndt", Outcome::REWINDFAILS, "can't rewind output file to rewrite SND header", 124},
    };
    ScratchDir dir;
    dir.put("in.sw", hostramp16(100, 997));
    for (const WriterCase& c : cases) {
        ASSERT_EQ(dir.run({"in.sw", "file." + c.type}).status, 0) << c.type;
        Bytes file = dir.get("file." + c.type);
        RunOptions o;
        o.outputappend = true;
        RunResult r = dir.run({"in.sw", "-t", c.type, "-"}, o);
        Bytes out = r.outbytes();
        bool fails = c.outcome != Outcome::UNKNOWNSIZE;
        EXPECT_EQ(r.status, fails ? 2 : 0) << c.type;
        EXPECT_EQ(withoutnotes(r.err), fails ? "brindlewhistle: " + c.message + "\n" : "") << c.type;
        Bytes want = file;
        if (c.outcome == Outcome::UNKNOWNSIZE) {
            patch32be(want, 8, 0xFFFFFFFF);
        } else if (c.outcome == Outcome::REFUSED) {
            want.clear();
        } else {
            // the provisional header, every sample, and nothing after them
            ASSERT_EQ(out.size(), file.size()) << c.type;
            std::copy(file.begin(), file.begin() + static_cast<long>(c.header), out.begin());
        }
        EXPECT_EQ(out, want) << c.type;
    }
}

TEST(Pipes, NamedFifos)
{
    ScratchDir dir;
    Bytes pcm = hostramp16(2000, 997);
    dir.put("in.sw", pcm);
    ASSERT_EQ(dir.run({"in.sw", "file.au"}).status, 0);
    ASSERT_EQ(dir.run({"in.sw", "file.voc"}).status, 0);
    std::string fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // A FIFO as the output: its reader gets the au file with the size unknown.
    for (std::string type : {"au", "wav"}) {
        Bytes got;
        std::thread reader([&] {
            int fd = open(fifo.c_str(), O_RDONLY);
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0)
                got.insert(got.end(), buf, buf + n);
            close(fd);
        });
        RunResult r = dir.run({"in.sw", "-t", type, "fifo"});
        reader.join();
        if (type == "au") {
            Bytes want = dir.get("file.au");
            patch32be(want, 8, 0xFFFFFFFF);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(got, want);
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "brindlewhistle: Output .wav file must be a file, not a pipe\n");
            EXPECT_TRUE(got.empty());
        }
    }

    // A FIFO as the input: au is read to its end, voc refused.
    for (std::string type : {"au", "voc"}) {
        Bytes file = dir.get("file." + type);
        std::thread writer([&] {
            int fd = open(fifo.c_str(), O_WRONLY);
            std::size_t done = 0;
            while (done < file.size()) {
                ssize_t n = write(fd, file.data() + done, file.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            close(fd);
        });
        RunResult r = dir.run({"-t", type, "fifo", "-t", "sw", "-"});
        writer.join();
        if (type == "au") {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.outbytes(), pcm);
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "brindlewhistle: VOC input file must be a file, not a pipe\n");
        }
    }
}

TEST(Pipes, ATerminalIsNotRepositioned)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    ScratchDir dir;
    dir.put("in.sw", hostramp16(100, 997));
    RunOptions o;
    o.outputpath = ptsname(master);
    // The terminal changes line ends on the way, so only the outcome is compared.
    RunResult r = dir.run({"in.sw", "-t", "au", "-"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    r = dir.run({"in.sw", "-t", "wav", "-"}, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "brindlewhistle: Output .wav file must be a file, not a pipe\n");
    close(master);
}
