// pred: first-order prediction coding. "-c" outputs each sample minus the one before it,
// "-d" adds each error to the previous output; the first sample passes unchanged.
#include <cstdio>
#include <cstring>

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "effects/effects.h"

namespace {

struct PredState {
    std::int32_t decode;
    std::int32_t needfirst;
    std::uint32_t avgerror;
    std::int32_t clipped;
    std::int32_t lastvalue;
};

void predparseargs(EffectState* e, int argc, char** argv)
{
    PredState* s = startpriv<PredState>(e);
    if (argc != 1 || (std::strcmp(argv[0], "-c") != 0 && std::strcmp(argv[0], "-d") != 0))
        fatal(BW_ERR_PARAMS, "Linp compression requires in or out options.");
    s->decode = argv[0][1] == 'd';
}

void predbegin(EffectState* e)
{
    PredState* s = privof<PredState>(e);
    s->avgerror = 0;
    s->needfirst = 1;
    s->clipped = 0;
}

void predprocess(EffectState* e, const Sample* in, Sample* out, int* isamp, int* osamp)
{
    PredState* s = privof<PredState>(e);
    int k = 0;
    if (s->needfirst) {
        out[0] = in[0];
        s->lastvalue = in[0];
        k = 1;
        s->needfirst = 0;
    }
    int n = *isamp < *osamp ? *isamp : *osamp;
    if (k > n)
        fatal(BW_ERR_FORMAT, "Prediction effect: not enough samples?");
    std::int32_t last = s->lastvalue;
    // The outputs first, in a loop of their own that vectorises for coding; then the running
    // mean of the error magnitudes, whose steps depend on each other, over the errors.
    const Sample* errors;
    if (s->decode) {
        for (int i = k; i < n; ++i) {
            last = wrapadd(in[i], last);
            out[i] = last;
        }
        errors = in;
    } else {
        if (k < n) {
            out[k] = wrapsub(in[k], last);
            for (int i = k + 1; i < n; ++i)
                out[i] = wrapsub(in[i], in[i - 1]);
            last = in[n - 1];
        }
        errors = out;
    }
    std::uint32_t avg = s->avgerror;
    for (int i = k; i < n; ++i)
        avg = static_cast<std::uint32_t>(wrapabs(errors[i]) / 2) + (avg >> 1);
    s->lastvalue = last;
    s->avgerror = avg;
    *isamp = n;
    *osamp = n;
}

void predend(EffectState* e)
{
    PredState* s = privof<PredState>(e);
    int size = s->decode ? e->inparams.size : e->outparams.size;
    std::uint32_t avg = s->avgerror;
    if (size == SIZE_SHORTS)
        avg >>= 16;
    else if (size == SIZE_24BIT)
        avg >>= 8;
    else if (size == SIZE_BYTES)
        avg >>= 24;
    emit(e->cx, BW_REPORT, "pred",
         formatted("Prediction\n\tAverage Error outputs: %d\n", static_cast<int>(avg)) +
             formatted("\tClipped error outputs: %d\n", s->clipped));
}

}  // namespace

extern const EffectHandler predeffect = {
    .name = "pred",
    .flags = 0,
    .parseargs = predparseargs,
    .begin = predbegin,
    .process = predprocess,
    .flush = flushnothing,
    .end = predend,
};
