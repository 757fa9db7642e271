// brindlewhistle FILE: what the file holds, in words, on the standard output.
#pragma once

#include "core/run.h"

// The input is open and named; its type is known or fails as a conversion's would.
void describefile(RunState& run);
