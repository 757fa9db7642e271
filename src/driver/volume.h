// The volume stage over a block of samples, the same for every sample as applyvolume: its 24
// most significant bits as a float (rounding toward minus infinity), times the
// single-precision factor in double precision, saturated at -2147483647 and 2147483647 and
// truncated toward zero.
#pragma once

#include "core/sound.h"

// Scales n samples in place and returns how many were saturated: the vector loop where the
// host has it, else the portable one.
int scalevolume(Sample* buf, int n, float volume);

// The loop of one sample after another, on any host.
int scalevolumeportable(Sample* buf, int n, float volume);

// The AVX2 loop; false, having changed nothing, where the host lacks AVX2.
bool scalevolumewide(Sample* buf, int n, float volume, int* clipped);

// One sample; *clipped grows by one where it saturates.
Sample scalesample(Sample y, float volume, int* clipped);
