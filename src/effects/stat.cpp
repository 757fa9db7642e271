// stat: passes the samples through and reports amplitude statistics, the volume factor
// that brings the peak to full scale, and a guess at a misread encoding.
#include <cstdio>
#include <cstring>

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "effects/effects.h"

namespace {

constexpr std::int32_t HALFWAY = 536870912;

struct StatState {
    std::int32_t minamp;
    std::int32_t maxamp;
    std::int32_t meanamp;
    std::int32_t mindelta;
    std::int32_t maxdelta;
    std::int32_t meandelta;
    std::int32_t lastamp;
    std::int32_t first;
    std::int32_t volumeonly;
    std::uint32_t quarters[4];
};

// The running mean in which the new value weighs one half; sums wrap as two's complement.
std::int32_t runningmean(std::int32_t mean, std::int32_t v)
{
    if (mean > HALFWAY || v > HALFWAY)
        return mean / 2 + v / 2;
    return wrapadd(mean, v) / 2;
}

void statparseargs(EffectState* e, int argc, char** argv)
{
    StatState* s = startpriv<StatState>(e);
    if (argc < 1)
        return;
    if (std::strcmp(argv[0], "-V") != 0)
        fatal("Summary effect takes no options.");
    s->volumeonly = 1;
}

void statbegin(EffectState* e)
{
    StatState* s = privof<StatState>(e);
    std::int32_t volumeonly = s->volumeonly;
    *s = StatState{};
    s->minamp = INT32_MAX;
    s->maxamp = INT32_MIN;
    s->mindelta = INT32_MAX;
    s->maxdelta = INT32_MIN;
    s->first = 1;
    s->volumeonly = volumeonly;
}

void statprocess(EffectState* e, const Sample* in, Sample* out, int* isamp, int* osamp)
{
    StatState* s = privof<StatState>(e);
    int n = *isamp < *osamp ? *isamp : *osamp;
    for (int i = 0; i < n; ++i) {
        Sample x = in[i];
        out[i] = x;
        s->quarters[(x >> 30) + 2] += 1;
        std::int32_t a = wrapabs(x);
        if (a < s->minamp)
            s->minamp = a;
        if (a > s->maxamp)
            s->maxamp = a;
        if (s->first) {
            s->first = 0;
            s->meanamp = a;
            s->meandelta = 0;
        } else {
            s->meanamp = runningmean(s->meanamp, a);
            std::int32_t d = wrapabs(wrapsub(a, s->lastamp));
            if (d < s->mindelta)
                s->mindelta = d;
            if (d > s->maxdelta)
                s->maxdelta = d;
            s->meandelta = runningmean(s->meandelta, d);
        }
        s->lastamp = a;
    }
    *isamp = n;
    *osamp = n;
}

// A silent input (every amplitude below one 16-bit step) has no finite factor: "inf"
// says so, and -v refuses it if a script passes it on.
void printvolume(const char* label, std::int32_t v)
{
    if (v == 0)
        std::fprintf(stderr, "%sinf\n", label);
    else
        std::fprintf(stderr, "%s%.3f\n", label, 32767.0 / v);
}

void guesstype(const StatState* s, int style)
{
    double q0 = s->quarters[0], q1 = s->quarters[1], q2 = s->quarters[2], q3 = s->quarters[3];
    if (q2 == 0 && q3 == 0) {
        std::fprintf(stderr, "\nProbably text, not sound\n");
        return;
    }
    // Every sample in the outer quarters counts as an infinitely large share.
    bool outeronly = q1 + q2 == 0;
    float r = outeronly ? 0.0f : static_cast<float>((q3 + q0) / (q2 + q1));
    if (outeronly || r >= 3) {
        std::printf(style == STYLE_UNSIGNED ? "\nTry: -t raw -b -s \n" : "\nTry: -t raw -b -u \n");
    } else if (r <= 1.0 / 3) {
        return;
    } else if (r >= 0.5 && r <= 2) {
        std::printf(style == STYLE_ULAW ? "\nTry: -t raw -b -u \n" : "\nTry: -t raw -b -U \n");
    } else {
        std::fprintf(stderr, "\nCan't guess the type\n");
    }
}

void statend(EffectState* e)
{
    StatState* s = privof<StatState>(e);
    std::int32_t minamp = s->minamp >> 16, maxamp = s->maxamp >> 16, meanamp = s->meanamp >> 16;
    std::int32_t mindelta = s->mindelta >> 16, maxdelta = s->maxdelta >> 16, meandelta = s->meandelta >> 16;
    std::int32_t v = -minamp > maxamp ? -minamp : maxamp;
    if (s->volumeonly) {
        printvolume("", v);
        return;
    }
    std::fprintf(stderr, "Maximum amplitude: %.3f\n", maxamp / 32767.0);
    std::fprintf(stderr, "Minimum amplitude: %.3f\n", minamp / 32767.0);
    std::fprintf(stderr, "Mean    amplitude: %.3f\n", meanamp / 32767.0);
    std::fprintf(stderr, "Maximum delta:     %.3f\n", maxdelta / 32767.0);
    std::fprintf(stderr, "Minimum delta:     %.3f\n", mindelta / 32767.0);
    std::fprintf(stderr, "Mean    delta:     %.3f\n", meandelta / 32767.0);
    printvolume("Volume adjustment: ", v);
    guesstype(s, e->inparams.style);
}

}  // namespace

extern const EffectHandler stateffect = {
    .name = "stat",
    .flags = EFFECT_MULTICHANNEL,
    .parseargs = statparseargs,
    .begin = statbegin,
    .process = statprocess,
    .flush = flushnothing,
    .end = statend,
};
