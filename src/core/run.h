// The state of one run: the file records and the chain of effects the driver works on, the
// settings of the command line, the program name and verbosity the diagnostics use, and what
// handlers keep beyond their records. One instance, thisrun, serves the process; a run starts by assigning it a
// fresh RunState, which releases whatever an earlier, failed run left behind. Formats and
// effects never include this header: they reach their own record through the pointer they
// are handed.
#pragma once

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

// The output from its name to its opening (driver/output.cpp).
struct PendingOutput {
    std::FILE* target = nullptr;  // where the output goes once it is opened
    bool create = false;          // a regular file, created or emptied when it is opened
    bool created = false;         // this run created it
    std::uint64_t device = 0;     // and it is this file
    std::uint64_t inode = 0;
    long headerbytes = 0;  // what the writer put in memory before the opening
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
    OptionScanner options;
    PendingOutput output;
    OwnedList owned;
};

extern RunState thisrun;
