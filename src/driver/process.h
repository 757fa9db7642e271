// The processing loop: from opened files to closed ones.
#pragma once

#include "core/run.h"
#include "core/sound.h"

void processfiles(RunState& run);
// The output's end: back to its end after a header rewrite, written out, and closed where
// the run opened it; a failure is a full disk.
void closeoutput(RunState& run);
// Refuses -I or -M for a writer that does not code ADPCM.
void refuseadpcm(const SoundFile& out);
void checkparams(SoundFile* f);
// Refuses a channel count below 1, whether a header or -c gave it.
void checkchannels(const SoundFile* f);
void inheritparams(const SoundFile* from, SoundFile* to);
void chooseeffect(RunState& run);
Sample applyvolume(RunState& run, Sample y);
// applyvolume of n samples in place.
void applyvolumeblock(RunState& run, Sample* buf, int n);
void reportclipping(RunState& run);
// The reader's read or readunits. A fault of the file met in its data, after writing began,
// ends the input as a read error does: the output is finished with every sample before it,
// and the run then fails with the fault's message.
int readinput(SoundFile* in, Sample* buf, int n);
int readinputunits(SoundFile* in, void* units, int n);
