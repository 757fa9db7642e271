// lowp: a low-pass filter weighing the current and the previous input sample, scaled by 0.8
// and limited to the 16-bit range.
#include <cmath>
#include <numbers>

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "effects/effects.h"

namespace {

struct LowpState {
    float center;
    double curcoef;
    double prevcoef;
    double previn;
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
    s->previn = 0;
}

void lowpprocess(EffectState* e, const Sample* in, Sample* out, int* isamp, int* osamp)
{
    LowpState* s = privof<LowpState>(e);
    int n = *isamp < *osamp ? *isamp : *osamp;
    const double cur = s->curcoef;
    const double prev = s->prevcoef;
    double previn = s->previn;
    for (int i = 0; i < n; ++i) {
        Sample x = in[i];
        double d = (x / 65536) * cur + (previn / 65536) * prev;
        d = d * 0.8;
        if (d > 32767)
            d = 32767;
        if (d < -32767)
            d = -32767;
        previn = x;
        out[i] = truncto32(d * 65536);
    }
    s->previn = previn;
    *isamp = n;
    *osamp = n;
}

void lowpend(EffectState*) {}

}  // namespace

extern const EffectHandler lowpeffect = {
    .name = "lowp",
    .flags = 0,
    .parseargs = lowpparseargs,
    .begin = lowpbegin,
    .process = lowpprocess,
    .flush = flushnothing,
    .end = lowpend,
};
