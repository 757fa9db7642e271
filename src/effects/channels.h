// Interleaved channels for the effects that keep them apart: each call takes and gives whole
// frames (one sample of every channel), and each channel has its own state.
#pragma once

#include <cstddef>

#include "core/sound.h"

// Samples an effect is offered per call at most; a frame must fit in one offer.
constexpr int MAXFRAME = 4096;

// The input's channel count; a count below 1 is one stream, as a mono file. A frame wider
// than an offer could never be taken whole, so such a count is refused.
int effectchannels(const EffectState* e);

// Zeroed memory for `channels` records of `size` bytes, owned by the effect; free it with
// ownedfree in the effect's end.
void* channelstate(const EffectState* e, std::size_t size, int channels);
