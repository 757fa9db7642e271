// The first bytes by which each format with a header is known, for the advice given when a
// file named for one format holds another.
#pragma once

#include <cstddef>

#include "core/sound.h"

// A reader's own magic test failed: ends the run with message, followed by a line naming the
// type of the format whose magic the file begins with ("in.au looks like a RIFF WAVE file:
// try '-t wav'"), or with alone (message when null) when it begins with no known magic. head
// holds the got bytes read so far from the start of the file; the rest of what the tests
// look at is read here. The run still fails: the program does not guess.
[[noreturn]] void fatalnotmine(SoundFile* ft, const unsigned char* head, std::size_t got, const char* message,
                               const char* alone = nullptr);
