// Runs that only convert: stored units go from the read buffer straight into the write
// buffer, without samples in between.
#pragma once

#include "core/run.h"

// When the chain is copy alone, no volume is given and both handlers move stored units, the
// whole main loop of the run; returns false, having done nothing, otherwise.
bool convertblocks(RunState& run);
