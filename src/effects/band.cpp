// band: a two-pole band-pass resonator at a center frequency with a bandwidth, on whole
// 32-bit samples. Without "-n" the gain at the center frequency is 1.
#include <cmath>
#include <numbers>
#include <cstring>

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "core/owned.h"
#include "effects/channels.h"
#include "effects/effects.h"

namespace {

struct BandState {
    float center;
    float width;
    double gain;
    double coef1;
    double coef2;
    double* history;  // the previous output and the one before, unrounded, per channel
    std::int32_t channels;
    std::int16_t noiseflag;
};

void bandparseargs(EffectState* e, int argc, char** argv)
{
    BandState* s = startpriv<BandState>(e);
    if (argc > 0 && std::strcmp(argv[0], "-n") == 0) {
        s->noiseflag = 1;
        --argc;
        ++argv;
    }
    if (argc < 1 || scanfloat(argv[0], &s->center) == 0 || std::isnan(s->center))
        fatal(BW_ERR_PARAMS, "Usage: band [ -n ] center [ width ]");
    s->width = s->center / 2;
    if (argc > 1 && (scanfloat(argv[1], &s->width) == 0 || std::isnan(s->width)))
        fatal(BW_ERR_PARAMS, "Usage: band [ -n ] center [ width ]");
}

void bandbegin(EffectState* e)
{
    BandState* s = privof<BandState>(e);
    std::int32_t rate = e->inparams.rate;
    if (s->center > rate / 2)
        fatal(BW_ERR_PARAMS, "Band: center must be < minimum data rate/2\n");
    double r = rate;
    s->coef2 = std::exp(((-2 * std::numbers::pi) * s->width) / r);
    s->coef1 = (-4 * s->coef2 / (1 + s->coef2)) * std::cos(2 * std::numbers::pi * s->center / r);
    if (s->noiseflag)
        s->gain = std::sqrt(((1 + s->coef2) * (1 + s->coef2) - s->coef1 * s->coef1) * (1 - s->coef2) / (1 + s->coef2));
    else
        s->gain = std::sqrt(1 - s->coef1 * s->coef1 / (4 * s->coef2)) * (1 - s->coef2);
    s->channels = effectchannels(e);
    s->history = static_cast<double*>(channelstate(e, 2 * sizeof(double), s->channels));
}

// The output saturates at the 32-bit limits while the filter keeps the unclipped value; a y
// that is not a number (a negative width can make the gain one) gives -2147483648.
inline Sample saturate(double y)
{
    if (y >= 2147483647.0)
        return INT32_MAX;
    if (!(y > -2147483648.0))
        return INT32_MIN;
    return static_cast<Sample>(y);
}

// One channel of `frames` frames; Stride 0 means the run-time count `channels`.
template <int Stride>
void bandchannel(const BandState* s, double* history, const Sample* in, Sample* out, int frames, int channels)
{
    const int stride = Stride ? Stride : channels;
    const double gain = s->gain;
    const double coef1 = s->coef1;
    const double coef2 = s->coef2;
    double prev1 = history[0];
    double prev2 = history[1];
    for (int f = 0; f < frames; ++f) {
        double y = gain * in[f * stride] - coef1 * prev1 - coef2 * prev2;
        prev2 = prev1;
        prev1 = y;
        out[f * stride] = saturate(y);
    }
    history[0] = prev1;
    history[1] = prev2;
}

// Both channels of a stereo stream in one loop: each output waits for the one before it in
// its channel, so the two channels' steps overlap where one channel's could not.
void bandpair(const BandState* s, double* history, const Sample* in, Sample* out, int frames)
{
    const double gain = s->gain;
    const double coef1 = s->coef1;
    const double coef2 = s->coef2;
    double leftprev1 = history[0];
    double leftprev2 = history[1];
    double rightprev1 = history[2];
    double rightprev2 = history[3];
    for (int f = 0; f < frames; ++f) {
        double left = gain * in[2 * f] - coef1 * leftprev1 - coef2 * leftprev2;
        double right = gain * in[2 * f + 1] - coef1 * rightprev1 - coef2 * rightprev2;
        leftprev2 = leftprev1;
        leftprev1 = left;
        rightprev2 = rightprev1;
        rightprev1 = right;
        out[2 * f] = saturate(left);
        out[2 * f + 1] = saturate(right);
    }
    history[0] = leftprev1;
    history[1] = leftprev2;
    history[2] = rightprev1;
    history[3] = rightprev2;
}

void bandprocess(EffectState* e, const Sample* in, Sample* out, int* isamp, int* osamp)
{
    BandState* s = privof<BandState>(e);
    const int channels = s->channels;
    int frames = (*isamp < *osamp ? *isamp : *osamp) / channels;
    if (channels == 1) {
        bandchannel<1>(s, s->history, in, out, frames, 1);
    } else if (channels == 2) {
        bandpair(s, s->history, in, out, frames);
    } else {
        for (int c = 0; c < channels; ++c)
            bandchannel<0>(s, s->history + 2 * c, in + c, out + c, frames, channels);
    }
    *isamp = frames * channels;
    *osamp = frames * channels;
}

void bandend(EffectState* e)
{
    BandState* s = privof<BandState>(e);
    ownedfree(e, s->history);
    s->history = nullptr;
}

}  // namespace

extern const EffectHandler bandeffect = {
    .name = "band",
    .flags = EFFECT_MULTICHANNEL,
    .parseargs = bandparseargs,
    .begin = bandbegin,
    .process = bandprocess,
    .flush = flushnothing,
    .end = bandend,
};
