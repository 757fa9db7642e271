// The command line: the option scanner, the per-file options and the main sequence.
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/stream.h"

#include "core/run.h"
#include "core/sound.h"

struct RunReport;

int getopt(OptionScanner& s, int argc, char** argv, const char* optstring);

void setdefaults(RunState& run);
// A file record with nothing known but its name, in the run's context.
void resetfile(RunState& run, SoundFile* f, const char* name);
// u-law and A-law set 8 bits where no size is given, and refuse any other.
void settlecodes(SoundFile* f, bool input);
// An input that is a directory is refused as a failed open.
void refusedirectory(const char* name, int fd);
void parsefileoptions(RunState& run, SoundFile* f, int argc, char** argv);
const char* typefromname(const char* name);
// How many of the words, from the first, the scanner reads as per-file options (a value
// included) before a file's name.
int fileoptionwords(int argc, char** argv);

// How a run ended: the exit status (0, 1 after usage, 2 after any other failure), the class
// of the failure, and its message with its kind ("error", or "usage" for the usage text).
struct RunOutcome {
    int status = 0;
    bw_status code = BW_OK;
    const char* kind = "";
    std::string message;
};

// What the caller of a run gives it: where messages go, the program's guard over a temporary
// output (null: none), and an opener of temporary files in place of the usual one (null).
struct RunHooks {
    MessageFn message = nullptr;
    void* user = nullptr;
    OutputGuard* guard = nullptr;
    Stream* (*opentemporary)(Context& cx) = nullptr;
    // Filled from the run's record as the run ends (null: none).
    RunReport* report = nullptr;
    // false: a failed run leaves no output at all, not even a partial one.
    bool placepartial = true;
};

// One command line as the program runs it, in a run object of its own: argv[0] is the
// program's name (unused), the rest its words. Every message, the failure's own last (at
// BW_ERROR), goes to hooks.message; nothing is thrown. Runs in different threads at once do
// not meet. "-" is the process's standard input or output, never closed or rebuffered.
RunOutcome runcommand(int argc, const char* const* argv, const RunHooks& hooks);

// Runs body and turns how it ended into an outcome: running out of memory, or any other
// exception, is a failure too (exit 2), never an abort.
RunOutcome endingof(const std::function<void()>& body);
