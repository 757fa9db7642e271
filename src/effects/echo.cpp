// echo: up to 30 echoes, each a delay in seconds and an attenuation, fed back through one
// delay line of past output in 24-bit units; the decaying tail is drained at the end.
#include <algorithm>
#include <cstdlib>

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "core/owned.h"
#include "effects/effects.h"

namespace {

constexpr int MAXPAIRS = 30;
constexpr std::int32_t MAXDELAY = 2560000;
constexpr std::int32_t LIMIT24 = 16777215;

struct EchoRecord {
    std::int32_t linepos;
    std::int32_t pairs;
    std::int32_t* line;
    float delaysec[MAXPAIRS];
    float attenuation[MAXPAIRS];
    std::int32_t delaylen[MAXPAIRS];
    std::int32_t linelen;
    std::int32_t recent[3];
    // The tail: how far into the current delay line's worth of samples, the peak there, the
    // peak of the one before, and whether it has ended.
    std::int32_t tailcount;
    std::int32_t tailpeak;
    std::int32_t lastpeak;
    std::int32_t tailstarted;
    std::int32_t tailended;
};

struct EchoState {
    EchoRecord* record;
};

EchoRecord* recordof(EffectState* e)
{
    return privof<EchoState>(e)->record;
}

std::int32_t echoclip(std::int32_t v)
{
    if (v >= LIMIT24 + 1)
        return LIMIT24;
    if (v <= -(LIMIT24 + 1))
        return -LIMIT24;
    return v;
}

void echoparseargs(EffectState* e, int argc, char** argv)
{
    auto* r = static_cast<EchoRecord*>(ownedalloc(e, sizeof(EchoRecord)));
    if (!r)
        fatal("Echo: Cannot malloc %d bytes\n", static_cast<int>(sizeof(EchoRecord)));
    startpriv<EchoState>(e)->record = r;
    if (argc == 0 || argc % 2 != 0)
        fatal("Usage: echo delay attenuation [ delay attenuation ... ]");
    if (argc / 2 > MAXPAIRS)
        fatal("Echo: at most %d delay and attenuation pairs", MAXPAIRS);
    for (int i = 0; i < argc; i += 2) {
        r->delaysec[r->pairs] = static_cast<float>(std::atof(argv[i]));
        r->attenuation[r->pairs] = static_cast<float>(std::atof(argv[i + 1]));
        r->pairs += 1;
    }
}

void echobegin(EffectState* e)
{
    EchoRecord* r = recordof(e);
    double rate = e->inparams.rate;
    for (int i = 0; i < r->pairs; ++i) {
        r->delaylen[i] = truncto32(rate * r->delaysec[i]);
        if (r->delaylen[i] < 1)
            fatal(" delay must positive, aye!");
        if (r->delaylen[i] > MAXDELAY)
            fatal("Echo: delay must be less than %g seconds", MAXDELAY / rate);
        if (r->attenuation[i] < 0)
            fatal("attenuation must positive, aye!\n");
        if (r->delaylen[i] > r->linelen)
            r->linelen = r->delaylen[i];
    }
    r->line = static_cast<std::int32_t*>(ownedalloc(e, static_cast<std::size_t>(r->linelen) * sizeof(std::int32_t)));
    if (!r->line)
        fatal("Echo: Cannot malloc %d bytes\n", r->linelen * 4);
    r->recent[0] = r->recent[1] = r->recent[2] = 8388607;
    r->linepos = 0;
}

// The attenuations as doubles, converted once: a single-precision operand converted inside
// the loop ties every step to the one before on x86 (the conversion merges into a register).
struct Gains {
    double attenuation[MAXPAIRS];
};

Gains gainsof(const EchoRecord* r)
{
    Gains g{};
    for (int j = 0; j < r->pairs; ++j)
        g.attenuation[j] = r->attenuation[j];
    return g;
}

// One step of the delay line at pos; returns the clipped 24-bit value stored. The ring
// indices are the modulo expressions without a division: 0 <= pos < linelen and every delay
// lies in 1..linelen. The caller keeps the position in a local, so that stores to the line
// do not force the record's fields to be read again.
inline std::int32_t echostep(const EchoRecord* r, const Gains& g, std::int32_t* line, std::int32_t& pos,
                             std::int32_t v)
{
    const std::int32_t len = r->linelen;
    for (int j = 0; j < r->pairs; ++j) {
        std::int32_t k = pos - r->delaylen[j];
        if (k < 0)
            k += len;
        double prior = (v > -16777216 && v < 16777216) ? v : static_cast<double>(floorto24(v));
        v = truncto32(static_cast<double>(line[k]) * g.attenuation[j] + prior);
    }
    v = echoclip(v);
    line[pos] = v;
    if (++pos == len)
        pos = 0;
    return v;
}

// The 24-bit value as a Sample; 25-bit values saturate instead of wrapping.
Sample tosample(std::int32_t v)
{
    std::int64_t s = std::int64_t{v} * 256;
    return s > INT32_MAX ? INT32_MAX : s < INT32_MIN ? INT32_MIN : static_cast<Sample>(s);
}

// A single echo, the usual case, gets a loop of its own that keeps everything in registers;
// it is the same step with the pair loop unrolled.
void singleecho(const EchoRecord* r, double attenuation, const Sample* in, Sample* out, int n, std::int32_t& pos)
{
    std::int32_t* line = r->line;
    const std::int32_t len = r->linelen;
    const std::int32_t delay = r->delaylen[0];
    for (int i = 0; i < n; ++i) {
        std::int32_t k = pos - delay;
        if (k < 0)
            k += len;
        // in[i] / 256 lies within 2^23, so it is its own single-precision value.
        std::int32_t v = echoclip(truncto32(static_cast<double>(line[k]) * attenuation + in[i] / 256));
        line[pos] = v;
        if (++pos == len)
            pos = 0;
        out[i] = tosample(v);
    }
}

void echoprocess(EffectState* e, const Sample* in, Sample* out, int* isamp, int* osamp)
{
    EchoRecord* r = recordof(e);
    const EchoRecord record = *r;
    int n = *isamp < *osamp ? *isamp : *osamp;
    const Gains gains = gainsof(r);
    std::int32_t pos = r->linepos;
    if (record.pairs == 1) {
        singleecho(&record, gains.attenuation[0], in, out, n, pos);
    } else {
        for (int i = 0; i < n; ++i)
            out[i] = tosample(echostep(&record, gains, record.line, pos, in[i] / 256));
    }
    r->linepos = pos;
    *isamp = n;
    *osamp = n;
}

// Echoes whose attenuations add up to 1 or more never die away and would be drained without
// end. A decaying tail has a lower peak in every delay line's worth of samples than in the
// one before, so the tail also ends at the first one whose peak is not lower.
bool taildecays(EchoRecord* r, std::int32_t v)
{
    if (!r->tailstarted) {
        r->tailstarted = 1;
        for (std::int32_t i = 0; i < r->linelen; ++i)
            r->lastpeak = std::max(r->lastpeak, std::abs(r->line[i]));
    }
    r->tailpeak = std::max(r->tailpeak, std::abs(v));
    if (++r->tailcount < r->linelen)
        return true;
    bool lower = r->tailpeak < r->lastpeak || r->tailpeak == 0;
    r->lastpeak = r->tailpeak;
    r->tailpeak = 0;
    r->tailcount = 0;
    return lower;
}

void echoflush(EffectState* e, Sample* out, int* osamp)
{
    EchoRecord* r = recordof(e);
    int m = *osamp;
    int c = 0;
    const Gains gains = gainsof(r);
    while (!r->tailended) {
        std::int32_t v = echostep(r, gains, r->line, r->linepos, 0);
        out[c++] = tosample(v);
        r->recent[2] = r->recent[1];
        r->recent[1] = r->recent[0];
        r->recent[0] = v;
        if (!taildecays(r, v))
            r->tailended = 1;
        if (c >= m)
            break;
        if (std::abs(r->recent[0]) + std::abs(r->recent[1]) + std::abs(r->recent[2]) <= 10)
            break;
    }
    *osamp = c;
}

void echoend(EffectState* e)
{
    EchoRecord* r = recordof(e);
    ownedfree(r->line);
    ownedfree(r);
    privof<EchoState>(e)->record = nullptr;
}

}  // namespace

extern const EffectHandler echoeffect = {
    .name = "echo",
    .flags = 0,
    .parseargs = echoparseargs,
    .begin = echobegin,
    .process = echoprocess,
    .flush = echoflush,
    .end = echoend,
};
