// copy: passes every sample through unchanged.
#include <algorithm>
#include <cstring>

#include "core/diagnostics.h"
#include "effects/effects.h"

namespace {

void copyparseargs(EffectState*, int argc, char**)
{
    if (argc > 0)
        fatal(BW_ERR_PARAMS, "Copy effect takes no options.");
}

void copybegin(EffectState*) {}

// Samples move as one run in their interleaved order, so the count needs no rounding to whole
// frames.
void copyprocess(EffectState*, const Sample* in, Sample* out, int* isamp, int* osamp)
{
    // With 4096 samples offered and room for 1000, 1000 are copied and both counts become 1000.
    int n = std::min(*isamp, *osamp);
    std::memcpy(out, in, static_cast<std::size_t>(n) * sizeof(Sample));
    *isamp = n;
    *osamp = n;
}

}  // namespace

extern const EffectHandler copyeffect = {
    .name = "copy",
    .flags = EFFECT_MULTICHANNEL,
    .parseargs = copyparseargs,
    .begin = copybegin,
    .process = copyprocess,
    .flush = flushnothing,
    .end = nothing,
};
