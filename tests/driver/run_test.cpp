// A run is an object: runs in one process, one after another or in threads at once, meet
// nowhere, leave the standard streams as they found them, and end with a class of failure
// and the program's message.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/owned.h"
#include "driver/cli.h"
#include "support/support.h"

namespace {

struct Here {
    RunOutcome outcome;
    std::string out;
    std::string err;
    std::vector<std::pair<bw_level, std::string>> kinds;
};

// One command line through the entry point, its messages kept as the program prints them.
Here runhere(std::vector<std::string> words)
{
    words.insert(words.begin(), "brindlewhistle");
    std::vector<const char*> argv;
    for (auto& w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    MessageLog log;
    RunHooks hooks;
    hooks.message = log.cx.message;
    hooks.user = log.cx.messageuser;
    Here h;
    h.outcome = runcommand(static_cast<int>(words.size()), argv.data(), hooks);
    h.out = log.out;
    h.err = log.err;
    h.kinds = log.kinds;
    return h;
}

bool isopen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// A stereo 16-bit WAV of n frames whose samples depend on seed.
Bytes stereowav(int n, int seed)
{
    ByteBuilder b = wavheader(2, 8000, 16, static_cast<std::uint32_t>(4 * n));
    std::uint32_t x = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
    for (int i = 0; i < 2 * n; ++i) {
        x = x * 1664525u + 1013904223u;
        b.le16((x >> 16) & 0xFFFF);
    }
    return b;
}

}  // namespace

TEST(RunObject, AContextReleasesWhatItsHandlersKept)
{
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        Context cx;
        startcontext(cx, nullptr, nullptr);
        int owner = 0;
        ASSERT_NE(ownedstream(&cx, &owner, new Stream(&fdio, fdhandle(fd), 16, closefdhandle)), nullptr);
        ASSERT_NE(ownedalloc(&cx, &owner, 100), nullptr);
    }
    EXPECT_FALSE(isopen(fd));
}

// A run that fails after -V and -v leaves neither to the next: the second run is quiet and
// copies its samples unchanged.
TEST(RunObject, ASecondRunInheritsNothingFromAFailedOne)
{
    ScratchDir dir;
    const Bytes samples = le16s({100, -200, 3000, -4000});
    dir.put("in.sw", samples);
    Here first = runhere({"-V", "-v", "2", "-r", "8000", dir.path("in.sw"), dir.path("no/such/out.sw")});
    EXPECT_EQ(first.outcome.status, 2);
    EXPECT_NE(first.err.find("Can't open output file"), std::string::npos) << first.err;

    Here second = runhere({"-r", "8000", dir.path("in.sw"), dir.path("out.sw")});
    EXPECT_EQ(second.outcome.status, 0);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(dir.get("out.sw"), samples);
}

// Two runs in one process both write to "-": neither closes the standard output, and each
// WAV begins where the last one ended, its header rewritten there.
TEST(RunObject, TwoRunsWriteToTheStandardOutput)
{
    ScratchDir dir;
    dir.put("in.sw", hostramp16(3000, 77));
    Here alone = runhere({"-r", "8000", dir.path("in.sw"), dir.path("alone.wav")});
    ASSERT_EQ(alone.outcome.status, 0) << alone.err;
    const Bytes wav = dir.get("alone.wav");

    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int target = open(dir.path("out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(target, 0);
    dup2(target, STDOUT_FILENO);
    Here one = runhere({"-r", "8000", dir.path("in.sw"), "-t", "wav", "-"});
    Here two = runhere({"-r", "8000", dir.path("in.sw"), "-t", "wav", "-"});
    bool stillopen = isopen(STDOUT_FILENO);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(target);

    EXPECT_EQ(one.outcome.status, 0) << one.err;
    EXPECT_EQ(two.outcome.status, 0) << two.err;
    EXPECT_TRUE(stillopen);
    Bytes both = wav;
    both.insert(both.end(), wav.begin(), wav.end());
    EXPECT_EQ(dir.get("out"), both);
}

TEST(RunObject, TheStandardInputStaysOpen)
{
    ScratchDir dir;
    const Bytes samples = le16s({1, 2, 3, 4});
    dir.put("in.sw", samples);
    int saved = dup(STDIN_FILENO);
    int source = open(dir.path("in.sw").c_str(), O_RDONLY);
    ASSERT_GE(source, 0);
    dup2(source, STDIN_FILENO);
    close(source);
    Here h = runhere({"-t", "sw", "-r", "8000", "-", dir.path("out.sw")});
    bool stillopen = isopen(STDIN_FILENO);
    dup2(saved, STDIN_FILENO);
    close(saved);
    EXPECT_EQ(h.outcome.status, 0) << h.err;
    EXPECT_TRUE(stillopen);
    EXPECT_EQ(dir.get("out.sw"), samples);
}

// Runs in eight threads at once, each its own file through its own path of the library
// (inserted effects, temporary files, the block path, ADPCM, a report), give the bytes and
// messages of the same command lines run as processes.
TEST(RunObject, EightThreadsGiveTheBytesOfEightProcesses)
{
    ScratchDir dir;
    struct Job {
        std::vector<std::string> words;  // in ScratchDir: the input is in.wav, the output out
        std::string out;
    };
    const std::vector<Job> jobs = {
        {{"-V", "in.wav", "out.aiff", "resample"}, "out.aiff"},
        {{"-V", "in.wav", "-r", "11025", "out.aiff"}, "out.aiff"},
        {{"-V", "in.wav", "out.8svx"}, "out.8svx"},
        {{"-V", "in.wav", "-r", "11025", "out.hcom"}, "out.hcom"},
        {{"-V", "-v", "0.5", "in.wav", "out.voc"}, "out.voc"},
        {{"-V", "in.wav", "-U", "out.au", "echo", "0.01", "0.5"}, "out.au"},
        {{"-V", "in.wav", "-I", "out.wav"}, "out.wav"},
        {{"-V", "in.wav", "-c", "1", "out.sf", "stat"}, "out.sf"},
    };
    // Each job in a folder of its own, with its own input: the names in the messages match.
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    std::vector<RunResult> processes;
    std::vector<Bytes> want;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        dirs.push_back(std::make_unique<ScratchDir>());
        dirs[i]->put("in.wav", stereowav(3000 + 1000 * static_cast<int>(i), static_cast<int>(i)));
        processes.push_back(dirs[i]->run(jobs[i].words));
        ASSERT_EQ(processes[i].status, 0) << i << processes[i].err;
        want.push_back(dirs[i]->get(jobs[i].out));
        std::remove(dirs[i]->path(jobs[i].out).c_str());
    }
    std::vector<Here> threads(jobs.size());
    std::vector<std::thread> running;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        std::vector<std::string> words = jobs[i].words;
        for (std::string& w : words) {
            if (w.rfind("in.", 0) == 0 || w.rfind("out.", 0) == 0)
                w = dirs[i]->path(w);
        }
        running.emplace_back([&threads, i, words] { threads[i] = runhere(words); });
    }
    for (std::thread& t : running)
        t.join();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(threads[i].outcome.status, 0) << i << threads[i].err;
        EXPECT_EQ(dirs[i]->get(jobs[i].out), want[i]) << i;
        // The thread names its files by their whole paths.
        std::string theirs = threads[i].err;
        const std::string folder = dirs[i]->dir() + "/";
        for (std::size_t at; (at = theirs.find(folder)) != std::string::npos;)
            theirs.erase(at, folder.size());
        EXPECT_EQ(theirs, processes[i].err) << i;
    }
}

// Each class of refusal has its code; the failure's message comes last, at BW_ERROR, and
// is the outcome's.
TEST(RunObject, EachRefusalHasItsClass)
{
    ScratchDir dir;
    dir.put("in.sw", hostramp16(100, 5));
    dir.put("bad.wav", Bytes(100, 'x'));
    // A file cut short in its data: the fault is met after the output began.
    Here made = runhere({"-r", "8000", dir.path("in.sw"), "-b", dir.path("whole.voc")});
    ASSERT_EQ(made.outcome.status, 0) << made.err;
    Bytes voc = dir.get("whole.voc");
    dir.put("cut.voc", Bytes(voc.begin(), voc.end() - 10));
    struct Case {
        std::vector<std::string> words;
        int status;
        bw_status code;
    };
    const Case cases[] = {
        {{}, 1, BW_ERR_USAGE},
        {{"-r", "8000", "in.sw", "--rate=8000"}, 1, BW_ERR_USAGE},
        {{"-r", "abc", "in.sw", "out.sw"}, 2, BW_ERR_PARAMS},
        {{"-r", "8000", "-c", "0", "in.sw", "out.sw"}, 2, BW_ERR_PARAMS},
        {{"-r", "8000", "in.sw", "out.sw", "nosuch"}, 2, BW_ERR_PARAMS},
        {{"-r", "8000", "in.sw", "out.voc", "-r", "1000"}, 2, BW_ERR_PARAMS},
        {{"bad.wav", "out.sw"}, 2, BW_ERR_FORMAT},
        {{"cut.voc", "out.sw"}, 2, BW_ERR_FORMAT},
        {{"missing.wav", "out.sw"}, 2, BW_ERR_IO},
        {{"-r", "8000", "in.sw", "-t", "sw", "/dev/full"}, 2, BW_ERR_IO},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = c.words;
        for (std::string& w : words) {
            if (w.find('.') != std::string::npos && w[0] != '-' && w != "/dev/full")
                w = dir.path(w);
        }
        Here h = runhere(words);
        std::string label = testing::PrintToString(c.words);
        EXPECT_EQ(h.outcome.status, c.status) << label << h.err;
        EXPECT_EQ(h.outcome.code, c.code) << label << h.err;
        ASSERT_FALSE(h.kinds.empty()) << label;
        EXPECT_EQ(h.kinds.back().first, BW_ERROR) << label;
        EXPECT_EQ(h.kinds.back().second, c.status == 1 ? "usage" : "error") << label;
        EXPECT_NE(h.err.find(h.outcome.message), std::string::npos) << label;
    }
}

// Every message comes at its level with its kind: notes, a warning of what the output
// cannot keep, an effect's report, the description on the standard output.
TEST(RunObject, MessagesComeWithTheirLevelAndKind)
{
    ScratchDir dir;
    dir.put("in.wav", stereowav(100, 1));
    using Kinds = std::vector<std::pair<bw_level, std::string>>;
    struct Case {
        std::vector<std::string> words;
        Kinds has;
    };
    const Case cases[] = {
        {{"-V", "in.wav", "out.wav"}, {{BW_NOTE, "note"}}},
        {{"in.wav", "out.8svx"}, {{BW_WARNING, "narrowed"}}},
        {{"in.wav", "-r", "7000", "out.voc"}, {{BW_WARNING, "rate-stored-as-code"}}},
        {{"in.wav", "-r", "11025", "out.hcom"}, {{BW_WARNING, "channels-averaged"}}},
        {{"in.wav", "-e", "stat"}, {{BW_REPORT, "stat"}}},
        {{"in.wav"}, {{BW_OUTPUT, "description"}}},
        {{"--version"}, {{BW_OUTPUT, "version"}}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = c.words;
        for (std::string& w : words) {
            if (w.rfind("in.", 0) == 0 || w.rfind("out.", 0) == 0)
                w = dir.path(w);
        }
        Here h = runhere(words);
        std::string label = testing::PrintToString(c.words);
        for (const auto& k : c.has) {
            bool found = false;
            for (const auto& m : h.kinds)
                found = found || m == k;
            EXPECT_TRUE(found) << label << " " << k.second << "\n" << h.err;
        }
    }
    Here quiet = runhere({dir.path("in.wav"), dir.path("quiet.wav")});
    EXPECT_TRUE(quiet.kinds.empty());
}
