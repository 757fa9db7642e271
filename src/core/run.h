// The state of one run: the file records and the chain of effects the driver works on, the
// settings of the command line, the program name and verbosity the diagnostics use, and what
// handlers keep beyond their records. One instance, thisrun, serves the process; a run starts by assigning it a
// fresh RunState, which releases whatever an earlier, failed run left behind. Formats and
// effects never include this header: they reach their own record through the pointer they
// are handed.
#pragma once

#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "core/owned.h"
#include "core/sound.h"

// State of the option scanner. The scan position is where the scanner stands inside a word
// of combined letters; null means scanning starts at the next word.
struct OptionScanner {
    int optind = 1;
    const char* optarg = nullptr;
    int optopt = 0;
    const char* scanpos = nullptr;
    const char* lastoptstring = nullptr;
};

// The stages a run's samples pass, in order: avg when the channels shrink, the effect named
// (or copy), resample when the rate changes.
constexpr int MAXSTAGES = 3;

// The output from its name to its placing (driver/output.cpp).
struct PendingOutput {
    std::FILE* target = nullptr;  // where the output goes once it is opened
    bool create = false;          // a regular file, written under a temporary name
    bool deferred = false;        // a named pipe, opened when writing begins
    bool existed = false;         // a file had the name before the run
    std::string finalname;        // the file it becomes, any symbolic link followed
    std::string tempname;         // where it is written until then
    bool complete = false;        // the writer finished it and it was closed
    std::uint64_t delivered = 0;  // samples handed to the writer
    long headerbytes = 0;         // what the writer put in memory before the opening
};

struct RunState {
    SoundFile infile{};
    SoundFile outfile{};
    EffectState named{};  // the effect named on the command line, until the chain takes it
    EffectState chain[MAXSTAGES]{};
    int stages = 0;
    float volume = 1.0f;  // -v
    bool volumegiven = false;
    int clipcount = 0;        // samples the volume stage clipped
    bool haveoutput = false;  // false for -e
    bool verbose = false;     // -V
    const char* progname = "brindlewhistle";
    MessageSink sink;
    // The program's own run: it may rebuffer the standard streams and catch interrupts.
    bool ownsprocess = true;
    OptionScanner options;
    PendingOutput output;
    // While a file is described: the readers' notes, kept here and not printed.
    std::vector<std::string>* notes = nullptr;
    OwnedList owned;
};

extern RunState thisrun;
