// How a run ends: the exit status, the class of the failure and its one message, whatever
// was thrown.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "core/diagnostics.h"
#include "driver/cli.h"

TEST(RunEnding, EveryEndingIsAStatusAClassAndOneMessage)
{
    struct Ending {
        const char* what;
        std::function<void()> body;
        int status;
        bw_status code;
        std::string kind;
        std::string message;
    };
    // fatal formats its message as printf does. An exception other than bad_alloc still ends with
    // status 2 and BW_ERR_MEMORY, and its what() follows "Unexpected failure: "; a thrown int has
    // no text to add, so the message stops before the colon.
    const Ending endings[] = {
        {"complete", [] {}, 0, BW_OK, "", ""},
        {"fatal", [] { fatal(BW_ERR_PARAMS, "Bad %s", "thing"); }, 2, BW_ERR_PARAMS, "error", "Bad thing"},
        {"out of memory", [] { throw std::bad_alloc(); }, 2, BW_ERR_MEMORY, "error", "Out of memory"},
        {"other exception", [] { throw std::length_error("vector too long"); }, 2, BW_ERR_MEMORY, "error",
         "Unexpected failure: vector too long"},
        {"anything else", [] { throw 7; }, 2, BW_ERR_MEMORY, "error", "Unexpected failure"},
    };
    for (const Ending& e : endings) {
        RunOutcome o = endingof(e.body);
        EXPECT_EQ(o.status, e.status) << e.what;
        EXPECT_EQ(o.code, e.code) << e.what;
        EXPECT_EQ(o.kind, e.kind) << e.what;
        EXPECT_EQ(o.message, e.message) << e.what;
    }
    // Tested apart from the table because the whole usage text is long: only its start and its end
    // are compared.
    RunOutcome o = endingof([] { usage("No input file?"); });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.code, BW_ERR_USAGE);
    EXPECT_EQ(o.kind, std::string("usage"));
    EXPECT_EQ(o.message.rfind("Usage: ", 0), 0u) << o.message;
    // 27 is the length of the expected tail with both of its line ends, 1 + 11 + 14 + 1.
    EXPECT_EQ(o.message.substr(o.message.size() - 27), "\nFailed at: No input file?\n");
}
