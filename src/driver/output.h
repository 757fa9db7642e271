// The output file: named on the command line, created or emptied only when the run starts
// writing. Until then the writer's header goes to memory, so that a run refused on the way
// (an unknown effect, a refused input header, a bogus rate) leaves the output as it was.
#pragma once

#include <cstdio>

#include "core/run.h"
#include "core/sound.h"

// Whether a stream can be repositioned in place; an output opened for appending cannot.
std::uint8_t streamseekable(std::FILE* fp, bool output);

// The output is `name` ("-" for the standard output). Refuses the input's own file; opens a
// device or named pipe at once, as nothing can be created or emptied there; otherwise only
// notes the name. The writer's header then goes to memory.
void nameoutput(RunState& run, const char* name);

// Creates or empties the named output, or takes the standard output, and writes what the
// writer has put in memory there: the first step that changes anything.
void openoutput(RunState& run);

// After a failure: a file this run created that holds nothing beyond the header is removed.
// A file that existed before the run is never removed.
void discardemptyoutput(RunState& run);
