// brindlewhistle FILE: what the file holds, in words, on the standard output.
#pragma once

#include <string>

#include "core/run.h"

// An encoding in words: "16-bit signed PCM", "8-bit u-law", "IMA ADPCM, decoded to 16 bits".
std::string encodingwords(const AudioParams& p);

// The input is open and named; its type is known or fails as a conversion's would.
void describefile(RunState& run);
