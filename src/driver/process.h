// The processing loop: from opened files to closed ones.
#pragma once

#include "core/run.h"
#include "core/sound.h"

constexpr int BUFSIZE = 4096;

void processfiles(RunState& run);
void checkparams(SoundFile* f);
// Refuses a channel count below 1, whether a header or -c gave it.
void checkchannels(const SoundFile* f);
void inheritparams(const SoundFile* from, SoundFile* to);
void chooseeffect(RunState& run);
Sample applyvolume(RunState& run, Sample y);
// applyvolume of n samples in place.
void applyvolumeblock(RunState& run, Sample* buf, int n);
void reportclipping(const RunState& run);
