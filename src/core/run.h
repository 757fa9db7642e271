// The state of one run: the file records and the chain of effects the driver works on, the
// settings of the command line, the context every layer reaches (messages, what handlers
// keep, temporary files), the buffers of the sample loop and the output from its name to its
// placing. The entry point (driver/cli.h) makes one for each command line and drops it at
// the end, which releases whatever a failed run left behind. Formats and effects never
// include this header: they reach their own record through the pointer they are handed, and
// the context through the record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/sound.h"
#include "core/stream.h"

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
constexpr int BUFSIZE = 4096;

// What the program does while a run's output stands under a temporary name: signals are the
// program's, so a run made through the library has none of this. watch comes when the output
// is named (an interrupt from then on leaves the user's file as it was), armed once the
// temporary file exists (an interrupt removes it), unwatch when it is gone or in place, and
// at the end of every run. hold and release keep interrupts off while a file is made or
// renamed.
class OutputGuard {
public:
    virtual void watch(const char* name) = 0;
    virtual void armed(const char* tempname) = 0;
    virtual void unwatch() = 0;
    virtual void hold() = 0;
    virtual void release() = 0;

protected:
    ~OutputGuard() = default;
};

// The output from its name to its placing (driver/output.cpp).
struct PendingOutput {
    int fd = -1;                  // where the output goes once it is opened
    bool ownsfd = false;          // opened by the run (not the standard output)
    bool create = false;          // a regular file, written under a temporary name
    bool deferred = false;        // a named pipe, opened when writing begins
    bool existed = false;         // a file had the name before the run
    std::string finalname;        // the file it becomes, any symbolic link followed
    std::string tempname;         // where it is written until then
    bool complete = false;        // the writer finished it and it was closed
    std::uint64_t delivered = 0;  // samples handed to the writer
    long headerbytes = 0;         // what the writer put in memory before the opening
    MemoryBytes staged;           // that header, until the opening
    Stream* handed = nullptr;     // a stream the run was handed in place of a name (a caller's)
};

// The sample loop's buffers: the input waiting for each stage and the last stage's output.
struct StageBuffers {
    Sample stagein[MAXSTAGES][2 * BUFSIZE];
    Sample obuf[BUFSIZE];
};

// The block path's: 64 KiB of input per read; the output of a block is as much wider as the
// widest unit of the codec is than its narrowest. 16-bit arrays, since the conversions reach
// 16-bit units through 16-bit pointers.
constexpr int BLOCKBYTES = 1 << 16;
constexpr int BLOCKWRITEBYTES = BLOCKBYTES * 8;
struct BlockBuffers {
    alignas(64) std::uint16_t read[BLOCKBYTES / 2];
    alignas(64) std::uint16_t write[BLOCKWRITEBYTES / 2];
};

struct RunState {
    // The buffers are made when the run needs them and left uninitialised.
    RunState() {}
    // What handlers kept goes first: a stream there may write to the staged header.
    ~RunState() { cx.owned.releaseall(); }
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;

    Context cx;
    SoundFile infile{};
    SoundFile outfile{};
    int infd = -1;        // the input's descriptor
    EffectState named{};  // the effect named on the command line, until the chain takes it
    EffectState chain[MAXSTAGES]{};
    int stages = 0;
    float volume = 1.0f;  // -v
    bool volumegiven = false;
    int clipcount = 0;        // samples the volume stage clipped
    bool haveoutput = false;  // false for -e
    OptionScanner options;
    PendingOutput output;
    OutputGuard* guard = nullptr;
    // A failed run's partial output takes the output's name where no file had it; false: it goes.
    bool placepartial = true;
    std::unique_ptr<StageBuffers> stagebuffers;
    std::unique_ptr<BlockBuffers> blockbuffers;
    // For a report of the run: the samples the reader delivered, and the notes it gave while
    // it read the header (its texts), kept also when they are not passed on.
    std::uint64_t samplesread = 0;
    std::vector<std::string> headertexts;
};
