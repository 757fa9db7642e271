// What a writer cannot keep of what it is given, said in one line each.
#pragma once

#include "core/run.h"
#include "core/sound.h"

// After the output's header is settled and the chain chosen: given is what the output was
// asked for or inherited before its writer's beginwrite. A line beginning "Note: " for bits
// the writer drops, a rate it states otherwise and channels it averages; nothing when it
// keeps them, or when the type's name is its size and style (the headerless types).
void notelosses(const RunState& run, const AudioParams& given);
