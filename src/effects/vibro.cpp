// vibro: tremolo. One period of a sine gain curve, in units of 1/256, is built at begin;
// each sample is multiplied by the entry at its place in the period.
#include <cmath>
#include <numbers>

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "core/owned.h"
#include "effects/channels.h"
#include "effects/effects.h"

namespace {

struct VibroState {
    float speed;
    float depth;
    std::int16_t* gaintable;
    std::int32_t tablelen;
    std::int32_t tablepos;
    std::int32_t channels;
};

void vibroparseargs(EffectState* e, int argc, char** argv)
{
    VibroState* s = startpriv<VibroState>(e);
    s->depth = 0.5f;
    if (argc < 1 || scanfloat(argv[0], &s->speed) == 0)
        fatal(BW_ERR_PARAMS, "Usage: vibro speed [ depth ]");
    if (argc == 2 && scanfloat(argv[1], &s->depth) == 0)
        fatal(BW_ERR_PARAMS, "Usage: vibro speed [ depth ]");
    // Written so that a speed or depth that is not a number fails too.
    if (!(s->speed > 0.001 && s->speed <= 30 && s->depth >= 0 && s->depth <= 1))
        fatal(BW_ERR_PARAMS, "Vibro: speed must be < 30.0, 0.0 < depth < 1.0");
}

void vibrotable(std::int16_t* table, int length, float depth)
{
    int scale = static_cast<int>(depth * 128);
    int base = static_cast<int>((1 - depth) * 128);
    double len = static_cast<float>(length);
    for (int i = 0; i < length; ++i) {
        double phase = static_cast<double>(static_cast<float>(i)) / len * 2 * std::numbers::pi;
        table[i] = static_cast<std::int16_t>(truncto32((std::sin(phase) + 1) * scale + 2 * base));
    }
}

void vibrobegin(EffectState* e)
{
    VibroState* s = privof<VibroState>(e);
    double length = e->inparams.rate / static_cast<double>(s->speed);
    // One period of the gain is a table of 16-bit steps, counted in 32 bits.
    if (length >= 2147483648.0)
        fatal(BW_ERR_PARAMS, "Vibro: speed %g is too slow for rate %d", static_cast<double>(s->speed),
              e->inparams.rate);
    s->tablelen = truncto32(length);
    s->gaintable = s->tablelen > 0
                       ? static_cast<std::int16_t*>(ownedalloc(e, static_cast<std::size_t>(s->tablelen) * 2))
                       : nullptr;
    if (!s->gaintable)
        fatal(BW_ERR_MEMORY, "Vibro: Cannot malloc %d bytes",
              static_cast<int>(static_cast<std::uint32_t>(s->tablelen) * 2));
    vibrotable(s->gaintable, s->tablelen, s->depth);
    s->tablepos = 0;
    s->channels = effectchannels(e);
}

// The gain steps once per frame and is the same for every channel of the frame; Channels 0
// means the run-time count `channels`.
template <int Channels>
std::int32_t vibroframes(const VibroState* s, const Sample* in, Sample* out, int frames, int channels)
{
    const int ch = Channels ? Channels : channels;
    const std::int16_t* table = s->gaintable;
    const std::int32_t len = s->tablelen;
    std::int32_t pos = s->tablepos;
    for (int f = 0; f < frames; ++f) {
        const std::int32_t g = table[pos];
        for (int c = 0; c < ch; ++c)
            out[f * ch + c] = g * (in[f * ch + c] / 256);
        if (++pos == len)
            pos = 0;
    }
    return pos;
}

void vibroprocess(EffectState* e, const Sample* in, Sample* out, int* isamp, int* osamp)
{
    VibroState* s = privof<VibroState>(e);
    const int channels = s->channels;
    int frames = (*isamp < *osamp ? *isamp : *osamp) / channels;
    switch (channels) {
    case 1: s->tablepos = vibroframes<1>(s, in, out, frames, 1); break;
    case 2: s->tablepos = vibroframes<2>(s, in, out, frames, 2); break;
    default: s->tablepos = vibroframes<0>(s, in, out, frames, channels); break;
    }
    *isamp = frames * channels;
    *osamp = frames * channels;
}

// The table lives until the run ends; releasing it here keeps leak checkers quiet.
void vibroend(EffectState* e)
{
    VibroState* s = privof<VibroState>(e);
    ownedfree(e, s->gaintable);
    s->gaintable = nullptr;
}

}  // namespace

extern const EffectHandler vibroeffect = {
    .name = "vibro",
    .flags = EFFECT_MULTICHANNEL,
    .parseargs = vibroparseargs,
    .begin = vibrobegin,
    .process = vibroprocess,
    .flush = flushnothing,
    .end = vibroend,
};
