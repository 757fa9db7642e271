// bw_convert against the built program: the same command line gives the same files, and
// through the message function exactly what the program prints; the process's own standard
// streams get only what a run writes to "-".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "brindlewhistle.h"
#include "support/support.h"

namespace {

struct Printed {
    std::string err;  // as the program prints to standard error
    std::string out;  // and to standard output
    std::vector<std::string> kinds;
    static void take(void* user, bw_level level, const char* kind, const char* text)
    {
        auto* p = static_cast<Printed*>(user);
        p->kinds.push_back(kind);
        std::string t = text;
        if (level == BW_OUTPUT)
            p->out += t;
        else if (level == BW_REPORT)
            p->err += t;
        else if (std::string(kind) == "usage")
            p->err += "brindlewhistle: " + t;
        else
            p->err += "brindlewhistle: " + t + "\n";
    }
};

// What a descriptor of the process receives while f runs.
class Captured {
public:
    explicit Captured(int fd) : fd_(fd)
    {
        std::fflush(nullptr);
        file_ = std::tmpfile();
        saved_ = dup(fd);
        dup2(fileno(file_), fd);
    }
    std::string finish()
    {
        std::fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        std::string text;
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;)
            text += static_cast<char>(c);
        std::fclose(file_);
        return text;
    }

private:
    int fd_;
    int saved_;
    std::FILE* file_;
};

int convertin(const ScratchDir& dir, const std::vector<std::string>& args, Printed& printed)
{
    std::vector<std::string> words = {"brindlewhistle"};
    for (const std::string& a : args)
        words.push_back(fileexists(dir.path(a)) || a.rfind("out", 0) == 0 ? dir.path(a) : a);
    std::vector<const char*> argv;
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    return bw_convert(static_cast<int>(argv.size()), argv.data(), Printed::take, &printed);
}

// The program's run of the same words, its names in the directory given whole, as the
// in-process run gives them.
RunResult programrun(const ScratchDir& dir, const std::vector<std::string>& args)
{
    std::vector<std::string> words;
    for (const std::string& a : args)
        words.push_back(fileexists(dir.path(a)) || a.rfind("out", 0) == 0 ? dir.path(a) : a);
    return dir.run(words);
}

}  // namespace

// Notes, warnings, reports, descriptions, help and both kinds of failure come through the
// message function as the program prints them, and nothing reaches the process's streams.
TEST(CApiConvert, MessagesAreWhatTheProgramPrints)
{
    if (programforeign())
        GTEST_SKIP() << "the in-process run is compared with the native program";
    ScratchDir dir;
    dir.put("in.wav", wavheader(2, 22050, 16, 4000).bytes(hostramp16(2000, 97)));
    dir.put("in.raw", Bytes(100, 1));
    const std::vector<std::vector<std::string>> cases = {
        {"-V", "in.wav", "-r", "8000", "out.au"},
        {"in.wav", "out.voc"},
        {"in.wav", "-e", "stat"},
        {"in.wav", "-e", "stat", "-v"},
        {"in.wav"},
        {"--help"},
        {"--version"},
        {"in.wav", "out.wav", "echo"},
        {"in.wav", "out.wav", "nosuch"},
        {"in.raw", "out.wav"},
        {"-q", "in.wav", "out.wav"},
        {},
    };
    for (const std::vector<std::string>& args : cases) {
        std::string line;
        for (const std::string& a : args)
            line += a + " ";
        SCOPED_TRACE(line);
        RunResult program = programrun(dir, args);
        Bytes programfile = fileexists(dir.path("out.wav")) ? dir.get("out.wav") : Bytes();
        std::remove(dir.path("out.wav").c_str());
        Printed printed;
        Captured err(2);
        Captured out(1);
        int status = convertin(dir, args, printed);
        std::string processout = out.finish();
        std::string processerr = err.finish();
        EXPECT_EQ(status, program.status);
        EXPECT_EQ(printed.err, program.err);
        EXPECT_EQ(printed.out, program.out);
        EXPECT_EQ(processout, "");
        EXPECT_EQ(processerr, "");
        if (!programfile.empty()) {
            EXPECT_EQ(dir.get("out.wav"), programfile);
        }

        std::remove(dir.path("out.wav").c_str());
    }
}

// Two runs in one process both write to the standard output: the second finds it open.
TEST(CApiConvert, TwoRunsToStandardOutput)
{
    if (programforeign())
        GTEST_SKIP() << "the in-process run is compared with the native program";
    ScratchDir dir;
    dir.put("a.wav", wavheader(1, 8000, 16, 200).bytes(hostramp16(100, 31)));
    dir.put("b.wav", wavheader(2, 11025, 16, 400).bytes(hostramp16(200, 77)));
    RunResult a = programrun(dir, {"a.wav", "-t", "au", "-"});
    RunResult b = programrun(dir, {"b.wav", "-t", "aiff", "-"});
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0);
    Printed printed;
    Captured out(1);
    int first = convertin(dir, {"a.wav", "-t", "au", "-"}, printed);
    int second = convertin(dir, {"b.wav", "-t", "aiff", "-"}, printed);
    std::string both = out.finish();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0) << printed.err;
    EXPECT_EQ(both, a.out + b.out);
}
