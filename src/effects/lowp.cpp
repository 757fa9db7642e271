// lowp: a low-pass filter weighing the current and the previous input sample, scaled by 0.8
// and limited to the 16-bit range.
#include <cmath>
#include <numbers>

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "core/owned.h"
#include "effects/channels.h"
#include "effects/effects.h"

namespace {

struct LowpState {
    float center;
    double curcoef;
    double prevcoef;
    double* previn;  // the previous input Sample of each channel, whole, as a number
    std::int32_t channels;
};

void lowpparseargs(EffectState* e, int argc, char** argv)
{
    LowpState* s = startpriv<LowpState>(e);
    if (argc < 1 || scanfloat(argv[0], &s->center) == 0 || std::isnan(s->center))
        fatal("Usage: lowp center");
}

void lowpbegin(EffectState* e)
{
    LowpState* s = privof<LowpState>(e);
    double r = e->inparams.rate;
    if (s->center > 2 * r)
        fatal("Lowpass: center must be < minimum data rate*2\n");
    s->curcoef = (std::numbers::pi * 2) * s->center / r;
    s->prevcoef = std::exp(-s->curcoef / r);
    s->channels = effectchannels(e);
    s->previn = static_cast<double*>(channelstate(e, sizeof(double), s->channels));
}

inline Sample lowpsample(Sample x, double previn, double cur, double prev)
{
    double d = (x / 65536) * cur + (previn / 65536) * prev;
    d = d * 0.8;
    d = d > 32767 ? 32767 : d;
    d = d < -32767 ? -32767 : d;
    // Not a number (only from an infinite center) gives -2147483648.
    d = d == d ? d : -32768;
    return static_cast<Sample>(d * 65536);
}

// One channel of `frames` frames; Stride 0 means the run-time count `channels`. Each
// output needs only its own and the previous input, so the steps are independent.
template <int Stride>
void lowpchannel(const LowpState* s, double* state, const Sample* in, Sample* out, int frames, int channels)
{
    const int stride = Stride ? Stride : channels;
    const double cur = s->curcoef;
    const double prev = s->prevcoef;
    if (frames == 0)
        return;
    out[0] = lowpsample(in[0], *state, cur, prev);
    for (int f = 1; f < frames; ++f)
        out[f * stride] = lowpsample(in[f * stride], in[(f - 1) * stride], cur, prev);
    *state = in[(frames - 1) * stride];
}

void lowpprocess(EffectState* e, const Sample* in, Sample* out, int* isamp, int* osamp)
{
    LowpState* s = privof<LowpState>(e);
    const int channels = s->channels;
    int frames = (*isamp < *osamp ? *isamp : *osamp) / channels;
    if (channels == 1) {
        lowpchannel<1>(s, s->previn, in, out, frames, 1);
    } else if (channels == 2) {
        for (int c = 0; c < 2; ++c)
            lowpchannel<2>(s, s->previn + c, in + c, out + c, frames, 2);
    } else {
        for (int c = 0; c < channels; ++c)
            lowpchannel<0>(s, s->previn + c, in + c, out + c, frames, channels);
    }
    *isamp = frames * channels;
    *osamp = frames * channels;
}

void lowpend(EffectState* e)
{
    LowpState* s = privof<LowpState>(e);
    ownedfree(s->previn);
    s->previn = nullptr;
}

}  // namespace

extern const EffectHandler lowpeffect = {
    .name = "lowp",
    .flags = EFFECT_MULTICHANNEL,
    .parseargs = lowpparseargs,
    .begin = lowpbegin,
    .process = lowpprocess,
    .flush = flushnothing,
    .end = lowpend,
};
