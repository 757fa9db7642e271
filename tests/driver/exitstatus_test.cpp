// How a run ends: the exit status and the one diagnostic line, whatever was thrown.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <new>
#include <stdexcept>

#include "core/diagnostics.h"
#include "core/run.h"
#include "driver/cli.h"

namespace {

// Standard error of f, caught through a temporary file.
std::string stderrof(const std::function<void()>& f)
{
    // Text already buffered must leave before descriptor 2 is redirected, or it would land in the
    // temporary file.
    std::fflush(stderr);
    std::FILE* tmp = std::tmpfile();
    int saved = dup(2);
    dup2(fileno(tmp), 2);
    f();
    // This flush must come before descriptor 2 is restored, or what f left buffered would go to
    // the real standard error.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::rewind(tmp);
    std::string text;
    // An int, so that a byte 0xFF stays distinct from EOF.
    int c;
    while ((c = std::getc(tmp)) != EOF)
        text.push_back(static_cast<char>(c));
    std::fclose(tmp);
    return text;
}

struct Ending {
    const char* what;
    void (*run)(int, char**);
    int status;
    std::string err;
};

}  // namespace

TEST(RunDiagnosed, EveryEndingIsAStatusAndOneLine)
{
    const Ending endings[] = {
        {"complete", [](int, char**) {}, 0, ""},
        {"fatal", [](int, char**) { fatal("Bad %s", "thing"); }, 2, "brindlewhistle: Bad thing\n"},
        {"out of memory", [](int, char**) { throw std::bad_alloc(); }, 2, "brindlewhistle: Out of memory\n"},
        {"other exception", [](int, char**) { throw std::length_error("vector too long"); }, 2,
         "brindlewhistle: Unexpected failure: vector too long\n"},
    };
    // Starts from a fresh record, so that nothing an earlier test in the process left there
    // affects these endings.
    thisrun = RunState{};
    for (const Ending& e : endings) {
        // No ending gives -1, so a status that was not assigned shows up as a mismatch.
        int status = -1;
        std::string err = stderrof([&] { status = rundiagnosed(e.run, 0, nullptr); });
        EXPECT_EQ(status, e.status) << e.what;
        EXPECT_EQ(err, e.err) << e.what;
    }
    // A usage error has status 1, where the failures above have 2. Only the start of its text is
    // compared.
    int status = -1;
    std::string err =
        stderrof([&] { status = rundiagnosed([](int, char**) { usage("No input file?"); }, 0, nullptr); });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err.rfind("brindlewhistle: Usage: ", 0), 0u) << err;
}
