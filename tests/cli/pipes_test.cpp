// Streams that cannot be repositioned (pipes, FIFOs, files opened for appending) and
// standard streams that are regular files: what each writer and reader does with them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

void patch32(Bytes& b, std::size_t at, std::uint32_t v, bool big)
{
    Bytes w = big ? ByteBuilder().be32(v) : ByteBuilder().le32(v);
    std::copy(w.begin(), w.end(), b.begin() + static_cast<long>(at));
}

void patch32be(Bytes& b, std::size_t at, std::uint32_t v)
{
    patch32(b, at, v, true);
}

// A file's bytes as a writer leaves them on an output that cannot seek: with the lengths of
// its provisional header, or else as they are (the writers that keep their data in temporary
// files, or store no length).
Bytes unknownlengths(const std::string& type, Bytes b)
{
    if (type == "au") {
        patch32be(b, 8, 0xFFFFFFFF);
    } else if (type == "aiff") {
        // 16-bit mono: the largest frame count that keeps the sizes below 2^31
        patch32be(b, 4, 0x7F00002E);
        patch32be(b, 22, 0x3F800000);
        patch32be(b, 42, 0x7F000008);
    } else if (type == "wav") {
        patch32(b, 4, 0xFFFFFFFF, false);
        patch32(b, traitsof("wav").headerbytes - 4, 0xFFFFFFFF, false);
    } else if (type == "w64") {
        // the file and data lengths, 64-bit
        for (std::size_t at : {std::size_t{16}, std::size_t{96}}) {
            patch32(b, at, 0xFFFF0000, false);
            patch32(b, at + 4, 0x7FFFFFFF, false);
        }
    } else if (type == "sndt") {
        patch32(b, 8, 0, false);
        patch32(b, 16, 0, false);
    }
    return b;
}

}  // namespace

TEST(Pipes, EveryWriterToAPipe)
{
    ScratchDir dir;
    dir.put("in.sw", hostramp16(3000, 997));
    for (const std::string& type : typenames([](const TypeTraits& t) { return t.header; })) {
        RunResult tofile = dir.run({"-r", rateof(type), "in.sw", "file." + type});
        ASSERT_EQ(tofile.status, 0) << type << tofile.err;
        Bytes file = dir.get("file." + type);
        RunOptions o;
        o.outputpipe = true;
        RunResult r = dir.run({"-r", rateof(type), "in.sw", "-t", type, "-"}, o);
        EXPECT_EQ(r.status, 0) << type;
        EXPECT_EQ(withoutnotes(r.err), "") << type;
        Bytes want = unknownlengths(type, file);
        if (type == "sndt")
            std::copy(r.out.begin() + 28, r.out.begin() + 124, want.begin() + 28);  // its text names the file
        EXPECT_EQ(r.outbytes(), want) << type;
        // What a pipe received is read back, through a pipe, as the file is.
        RunOptions back;
        back.input = r.outbytes();
        back.inputpipe = true;
        back.outputpipe = true;
        RunResult reread = runbw({"-t", type, "-", "-t", "sw", "-"}, back);
        EXPECT_EQ(reread.status, 0) << type << reread.err;
        EXPECT_EQ(reread.outbytes(), samplesof(dir, "file." + type, type)) << type;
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
    // data: it is treated as a pipe.
    ScratchDir dir;
    dir.put("in.sw", hostramp16(100, 997));
    for (std::string type : {"au", "wav", "voc", "8svx", "sndt"}) {
        ASSERT_EQ(dir.run({"in.sw", "file." + type}).status, 0) << type;
        RunOptions o;
        o.outputappend = true;
        RunResult r = dir.run({"in.sw", "-t", type, "-"}, o);
        EXPECT_EQ(r.status, 0) << type;
        EXPECT_EQ(withoutnotes(r.err), "") << type;
        Bytes want = unknownlengths(type, dir.get("file." + type));
        if (type == "sndt")
            std::copy(r.out.begin() + 28, r.out.begin() + 124, want.begin() + 28);  // its text names the file
        EXPECT_EQ(r.outbytes(), want) << type;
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
        ASSERT_EQ(dir.run({"in.sw", "file." + type}).status, 0);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(got, unknownlengths(type, dir.get("file." + type))) << type;
    }

    // A refused run never opens it: with no reader there, an opening would wait for one. A
    // reader comes after 5 seconds all the same, so that such a wait fails the test and
    // does not hang it.
    dir.put("bad.wav", Bytes(100, 'Z'));
    const CliCase refused[] = {
        {{"bad.wav", "-t", "au", "fifo"}, 2, "brindlewhistle: Not a RIFF file\n"},
        {{"in.sw", "-t", "au", "fifo", "reverb"},
         2,
         "brindlewhistle: Effect 'reverb' is not known! Known effects: copy, avg, pred, stat, vibro, echo, band, lowp, "
         "rate, resample\n"},
    };
    for (const CliCase& c : refused) {
        std::atomic<bool> done = false;
        bool rescued = false;
        std::thread rescuer([&] {
            for (int i = 0; i < 500 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (done)
                return;
            rescued = true;
            int fd = open(fifo.c_str(), O_RDONLY);
            char buf[4096];
            while (read(fd, buf, sizeof buf) > 0) {
            }
            close(fd);
        });
        RunResult refusal = dir.run(c.args);
        done = true;
        rescuer.join();
        EXPECT_FALSE(rescued) << "the FIFO was opened: " << c.args[0];
        EXPECT_EQ(refusal.status, c.status) << c.args[0];
        EXPECT_EQ(refusal.err.substr(refusal.err.size() - std::min(refusal.err.size(), c.err.size())), c.err)
            << refusal.err;
    }

    // A FIFO as the input: each is read to its end.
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
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.outbytes(), samplesof(dir, "file." + type, type)) << type;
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
    EXPECT_EQ(r.status, 0) << r.err;
    close(master);
}

// Past one block's 24-bit length, the Creative Voice data a pipe gets from the temporary file
// goes on in continuation blocks, byte for byte as in a file.
TEST(Pipes, CreativeVoicePastOneBlockIsTheFilesBytes)
{
    ScratchDir dir;
    Bytes in(16777216 + 5000);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<std::uint8_t>(i * 7 + (i >> 16));
    dir.put("in.ub", in);
    ASSERT_EQ(dir.run({"-r", "8000", "in.ub", "file.voc"}).status, 0);
    RunOptions o;
    o.outputpipe = true;
    RunResult r = dir.run({"-r", "8000", "in.ub", "-t", "voc", "-"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.outbytes() == dir.get("file.voc"));
}
