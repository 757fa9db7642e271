// The output file: named on the command line, written under a temporary name beside it from
// when the run starts writing, and put in place only when the run succeeds. Until writing
// starts the header goes to memory, so that a run refused on the way (an unknown effect, a
// refused input header, a bogus rate) touches no file; a failed or interrupted run leaves
// every file the user had as it was.
#pragma once

#include <string>

#include "core/run.h"
#include "core/sound.h"

// Whether a stream can be repositioned in place; an output opened for appending cannot.
std::uint8_t streamseekable(int fd, bool output);

// The output is `name` ("-" for the standard output). Refuses the input's own file and opens
// a device at once (nothing can be lost there); a named pipe waits for openoutput. A regular
// file, or a name that is not there (a symbolic link followed to the file it names), is
// only noted, and from then on the program's guard watches over it. The writer's header goes
// to memory.
void nameoutput(RunState& run, const char* name);

// The output is a stream the run was handed (a caller's descriptor or functions), written
// from where it stands and never closed; the header goes to memory as for a name.
void handoutput(RunState& run, Stream* target, std::uint8_t seekable);

// Creates the temporary file beside a regular output, or opens the named pipe, and writes
// what the writer has put in memory there: the first step that touches any file.
void openoutput(RunState& run);

// After a run that succeeded, with the output closed: the temporary file takes the name.
void placeoutput(RunState& run);

// After a failure. A temporary file without a sample goes. One with samples is settled, so
// that it reads back whole, and takes the name where no file had it; beside a file that had
// it, that file stays and the partial goes to NAME.partial; where the run's placepartial is
// false, it goes. Gives what the failure's message adds: where the partial went, when not
// under the name.
std::string settlefailedoutput(RunState& run);

// At the end of every run: a descriptor the run opened and did not hand to a stream is
// closed, and the guard has nothing more to watch.
void endoutput(RunState& run);

// The longest temporary name the guard is handed, with its end.
constexpr std::size_t MAXTEMPNAME = 4096;
