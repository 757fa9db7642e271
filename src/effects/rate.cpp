// rate: sample-rate change by linear interpolation on a common clock whose ticks are the
// least common multiple of the two rates. Interpolation works on 16-bit values.
#include <cstdint>

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "effects/effects.h"

namespace {

struct RateState {
    std::uint32_t commonrate;
    std::uint32_t instep;
    std::uint32_t outstep;
    std::int32_t started;
    std::uint32_t inpos;
    std::uint32_t outpos;
    std::int32_t held;
    std::int32_t pending;
};

// A catch-up of the input position that ran out of input in one call goes on in the next:
// the one after priming takes quotients, the one inside an output step shifted values.
enum Pending : std::int32_t { PENDING_NONE = 0, PENDING_PRIMING = 1, PENDING_STEP = 2 };

// The two reductions to 16 bits differ for negative samples with low bits set.
inline std::int32_t quotient(Sample s)
{
    return s / 65536;
}
inline std::int32_t shifted(Sample s)
{
    return s >> 16;
}

void rateparseargs(EffectState* e, int argc, char**)
{
    startpriv<RateState>(e);
    if (argc > 0)
        fatal("Rate effect takes no options.");
}

void ratebegin(EffectState* e)
{
    std::int32_t in = e->inparams.rate;
    std::int32_t out = e->outparams.rate;
    if (in <= 0 || out <= 0)
        fatal("Rate effect needs an input and an output rate");
    // The product of two accepted rates can pass 2^31, so the common clock is formed in
    // 64 bits; for rates up to 50000 it always fits in 32.
    std::uint64_t common = std::uint64_t(in) * std::uint64_t(out) / std::uint64_t(gcd(in, out));
    if (common > UINT32_MAX)
        fatal("Rate effect cannot convert %d to %d", in, out);
    RateState* r = startpriv<RateState>(e);
    r->commonrate = static_cast<std::uint32_t>(common);
    r->instep = r->commonrate / static_cast<std::uint32_t>(in);
    r->outstep = r->commonrate / static_cast<std::uint32_t>(out);
}

void rateprocess(EffectState* e, const Sample* in, Sample* out, int* isamp, int* osamp)
{
    RateState* r = privof<RateState>(e);
    const RateState saved = *r;
    const int n = *isamp;
    const int m = *osamp;
    int p = 0;
    int k = 0;
    if (!r->started) {
        out[0] = in[0];
        r->held = shifted(in[0]);
        p = 1;
        k = 1;
        r->started = 1;
        r->outpos += r->outstep;
        r->pending = PENDING_PRIMING;
    }
    if (r->pending != PENDING_NONE) {
        while (r->inpos + r->instep <= r->outpos && p < n) {
            r->held = r->pending == PENDING_PRIMING ? quotient(in[p]) : shifted(in[p]);
            p += 1;
            r->inpos += r->instep;
        }
        if (r->inpos + r->instep <= r->outpos) {
            *isamp = p;
            *osamp = k;
            return;
        }
        if (r->pending == PENDING_STEP && r->outpos == r->inpos) {
            r->outpos = 0;
            r->inpos = 0;
        }
        r->pending = PENDING_NONE;
    }
    std::uint32_t t = (static_cast<std::uint32_t>(n) * r->instep) / r->outstep;
    if (static_cast<std::uint32_t>(m) < t)
        t = static_cast<std::uint32_t>(m);
    const double instep = r->instep;
    // Each step needs the sample after the held one; without it the call ends and the
    // driver brings more input.
    while (static_cast<std::uint32_t>(k) < t && p < n) {
        std::int32_t next = quotient(in[p]);
        double v = r->held + static_cast<double>(next - r->held) * static_cast<double>(r->outpos - r->inpos) / instep;
        out[k] = shl(static_cast<std::int32_t>(v), 16);
        r->outpos += r->outstep;
        while (r->inpos + r->instep <= r->outpos) {
            r->held = shifted(in[p]);
            p += 1;
            r->inpos += r->instep;
            if (p == n) {
                r->pending = PENDING_STEP;
                *isamp = n;
                *osamp = k + 1;
                return;
            }
        }
        if (r->outpos == r->inpos) {
            r->outpos = 0;
            r->inpos = 0;
        }
        k += 1;
    }
    // A call that consumed nothing has its output thrown away by the driver: undo it, so
    // that the same positions are produced again once more input is there.
    if (p == 0 && k > 0) {
        *r = saved;
        k = 0;
    }
    *isamp = p;
    *osamp = k;
}

}  // namespace

extern const EffectHandler rateeffect = {
    .name = "rate",
    .flags = EFFECT_RATE,
    .parseargs = rateparseargs,
    .begin = ratebegin,
    .process = rateprocess,
    .flush = flushnothing,
    .end = nothing,
};
