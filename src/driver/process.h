// The processing loop: from opened files to closed ones.
#pragma once

#include "core/sound.h"

// The three records of the run, and the run-wide settings of the command line.
extern SoundFile infile;
extern SoundFile outfile;
extern EffectState effect;
extern float volume;
extern bool volumegiven;
extern bool haveoutput;
extern int clipcount;

constexpr int BUFSIZE = 4096;

void processfiles();
void checkparams(SoundFile* f);
void inheritparams(const SoundFile* from, SoundFile* to);
void chooseeffect();
Sample applyvolume(Sample y);
void reportclipping();
