// The command line: the option scanner, the per-file options and the main sequence.
#pragma once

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

extern OptionScanner options;

int getopt(OptionScanner& s, int argc, char** argv, const char* optstring);

// Every run-wide setting back at its start value, so that a process can run several times.
void resetrun();
void setdefaults();
void parsefileoptions(SoundFile* f, int argc, char** argv);
const char* typefromname(const char* name);

// The whole run; returns normally after a complete run, otherwise fatal or usage throws.
void mainsequence(int argc, char** argv);

// mainsequence with the diagnostics written and the exit status returned.
int runmain(int argc, char** argv);
