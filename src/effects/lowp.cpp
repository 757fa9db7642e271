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
        fatal(BW_ERR_PARAMS, "Usage: lowp center");
}

void lowpbegin(EffectState* e)
{
    LowpState* s = privof<LowpState>(e);
    double r = e->inparams.rate;
    if (s->center > 2 * r)
        fatal(BW_ERR_PARAMS, "Lowpass: center must be < minimum data rate*2\n");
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

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define WIDELOOP __attribute__((target_clones("avx2", "default")))
#else
#define WIDELOOP
#endif

// Each output needs only its own input and the one a frame before, so the steps are
// independent and the loop runs over the interleaved samples as they lie, four at a time
// where the host has AVX2 (the same operations on each lane, so the same bits).
WIDELOOP void lowpsamples(const Sample* in, Sample* out, int channels, int count, double cur, double prev)
{
    for (int i = channels; i < count; ++i)
        out[i] = lowpsample(in[i], in[i - channels], cur, prev);
}

void lowpprocess(EffectState* e, const Sample* in, Sample* out, int* isamp, int* osamp)
{
    LowpState* s = privof<LowpState>(e);
    const int channels = s->channels;
    const int frames = (*isamp < *osamp ? *isamp : *osamp) / channels;
    const int count = frames * channels;
    const double cur = s->curcoef;
    const double prev = s->prevcoef;
    if (frames > 0) {
        for (int c = 0; c < channels; ++c)
            out[c] = lowpsample(in[c], s->previn[c], cur, prev);
        lowpsamples(in, out, channels, count, cur, prev);
        for (int c = 0; c < channels; ++c)
            s->previn[c] = in[count - channels + c];
    }
    *isamp = count;
    *osamp = count;
}

void lowpend(EffectState* e)
{
    LowpState* s = privof<LowpState>(e);
    ownedfree(e, s->previn);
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
