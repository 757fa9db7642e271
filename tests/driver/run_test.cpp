// The run record: a new run starts from a fresh record and releases what an earlier,
// failed run left behind, so that a process can run many times (the fuzz targets do).
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/owned.h"
#include "core/run.h"
#include "driver/cli.h"
#include "support/support.h"

namespace {

int runinprocess(std::vector<std::string> words)
{
    words.insert(words.begin(), "bw");
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return runmain(static_cast<int>(words.size()), argv.data());
}

bool isopen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

}  // namespace

TEST(RunState, AFreshRecordReleasesWhatTheLastOneKept)
{
    thisrun = RunState{};
    std::FILE* fp = ownedfile(&thisrun.outfile, std::tmpfile());
    ASSERT_NE(fp, nullptr);
    int fd = fileno(fp);
    ASSERT_NE(ownedalloc(&thisrun.named, 100), nullptr);
    thisrun = RunState{};
    EXPECT_FALSE(isopen(fd));
    EXPECT_TRUE(thisrun.owned.items.empty());
}

// A run that fails after -V and -v leaves neither to the next: the second run is quiet and
// copies its samples unchanged.
TEST(RunState, ASecondRunInheritsNothingFromAFailedOne)
{
    ScratchDir dir;
    const Bytes samples = le16s({100, -200, 3000, -4000});
    dir.put("in.sw", samples);
    testing::internal::CaptureStderr();
    int first = runinprocess({"-V", "-v", "2", "-r", "8000", dir.path("in.sw"), dir.path("no/such/out.sw")});
    std::string firsterr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, 2);
    EXPECT_NE(firsterr.find("Can't open output file"), std::string::npos) << firsterr;

    testing::internal::CaptureStderr();
    int second = runinprocess({"-r", "8000", dir.path("in.sw"), dir.path("out.sw")});
    std::string seconderr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(second, 0);
    EXPECT_EQ(seconderr, "");
    EXPECT_EQ(dir.get("out.sw"), samples);
    thisrun = RunState{};
}
