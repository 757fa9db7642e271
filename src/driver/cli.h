// The command line: the option scanner, the per-file options and the main sequence.
#pragma once

#include "core/run.h"
#include "core/sound.h"

int getopt(OptionScanner& s, int argc, char** argv, const char* optstring);

void setdefaults(RunState& run);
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
