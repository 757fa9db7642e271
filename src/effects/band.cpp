// band: a two-pole band-pass resonator at a center frequency with a bandwidth, on whole
// 32-bit samples. Without "-n" the gain at the center frequency is 1.
#include <cmath>
#include <numbers>
#include <cstring>

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "effects/effects.h"

namespace {

struct BandState {
    float center;
    float width;
    double gain;
    double coef1;
    double coef2;
    double prev1;
    double prev2;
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
        fatal("Usage: band [ -n ] center [ width ]");
    s->width = s->center / 2;
    if (argc > 1 && (scanfloat(argv[1], &s->width) == 0 || std::isnan(s->width)))
        fatal("Usage: band [ -n ] center [ width ]");
}

void bandbegin(EffectState* e)
{
    BandState* s = privof<BandState>(e);
    std::int32_t rate = e->inparams.rate;
    if (s->center > rate / 2)
        fatal("Band: center must be < minimum data rate/2\n");
    double r = rate;
    s->coef2 = std::exp(((-2 * std::numbers::pi) * s->width) / r);
    s->coef1 = (-4 * s->coef2 / (1 + s->coef2)) * std::cos(2 * std::numbers::pi * s->center / r);
    if (s->noiseflag)
        s->gain = std::sqrt(((1 + s->coef2) * (1 + s->coef2) - s->coef1 * s->coef1) * (1 - s->coef2) / (1 + s->coef2));
    else
        s->gain = std::sqrt(1 - s->coef1 * s->coef1 / (4 * s->coef2)) * (1 - s->coef2);
    s->prev1 = 0;
    s->prev2 = 0;
}

// A y outside the 32-bit range, or not a number (a negative width can make the gain one),
// gives -2147483648.
void bandprocess(EffectState* e, const Sample* in, Sample* out, int* isamp, int* osamp)
{
    BandState* s = privof<BandState>(e);
    int n = *isamp < *osamp ? *isamp : *osamp;
    double prev1 = s->prev1;
    double prev2 = s->prev2;
    for (int i = 0; i < n; ++i) {
        double y = s->gain * in[i] - s->coef1 * prev1 - s->coef2 * prev2;
        prev2 = prev1;
        prev1 = y;
        out[i] = truncto32(y);
    }
    s->prev1 = prev1;
    s->prev2 = prev2;
    *isamp = n;
    *osamp = n;
}

void bandend(EffectState*) {}

}  // namespace

extern const EffectHandler bandeffect = {
    .name = "band",
    .flags = 0,
    .parseargs = bandparseargs,
    .begin = bandbegin,
    .process = bandprocess,
    .flush = flushnothing,
    .end = bandend,
};
