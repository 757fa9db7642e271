// The command line: the option scanner, the per-file options and the main sequence.
#pragma once

#include "core/run.h"
#include "core/sound.h"

int getopt(OptionScanner& s, int argc, char** argv, const char* optstring);

void setdefaults(RunState& run);
// A file record with nothing known but its name and stream.
void resetfile(SoundFile* f, const char* name, std::FILE* fp);
// u-law and A-law set 8 bits where no size is given, and refuse any other.
void settlecodes(SoundFile* f, bool input);
// An input that is a directory is refused as a failed open.
void refusedirectory(const char* name, std::FILE* fp);
void parsefileoptions(RunState& run, SoundFile* f, int argc, char** argv);
const char* typefromname(const char* name);
// How many of the words, from the first, the scanner reads as per-file options (a value
// included) before a file's name.
int fileoptionwords(int argc, char** argv);

// The whole run, in a fresh thisrun; returns normally after a complete run, otherwise fatal
// or usage throws.
void mainsequence(int argc, char** argv);

// Runs run(argc, argv) and turns how it ended into the diagnostic line and the exit status:
// 0 when it returns, 1 after usage, 2 after fatal; running out of memory, or any other
// exception of the standard library, is a failure too (exit 2), never an abort.
int rundiagnosed(void (*run)(int, char**), int argc, char** argv);

// mainsequence with the diagnostics written and the exit status returned.
int runmain(int argc, char** argv);
// The same for a caller of the library: every message goes to the sink, and the process's
// streams and signals stay as they are.
int runcaller(int argc, char** argv, const MessageSink& sink);
