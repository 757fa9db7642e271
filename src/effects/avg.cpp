// avg: fewer channels by averaging (2 to 1, 4 to 1, 4 to 2), or from two channels to one
// by keeping the left ("-l") or the right ("-r") channel.
#include <algorithm>
#include <cstring>

#include "core/diagnostics.h"
#include "effects/effects.h"

namespace {

enum Mix : std::int32_t { MIX_AVERAGE = 0, MIX_LEFT = 1, MIX_RIGHT = 2 };

struct AvgState {
    std::int32_t mix;
};

// Only argv[0] is read; with no argument the mix stays MIX_AVERAGE.
void avgparseargs(EffectState* e, int argc, char** argv)
{
    AvgState* s = startpriv<AvgState>(e);
    s->mix = MIX_AVERAGE;
    if (argc < 1)
        return;
    if (std::strcmp(argv[0], "-l") == 0)
        s->mix = MIX_LEFT;
    else if (std::strcmp(argv[0], "-r") == 0)
        s->mix = MIX_RIGHT;
    else
        fatal(BW_ERR_PARAMS, "Averaging effect takes options '-l' or '-r'.");
}

// avgprocess relies on this check: it tells the three allowed layouts apart by one channel count
// at a time and treats what remains as 4 to 2.
void avgbegin(EffectState* e)
{
    int in = e->inparams.channels;
    int out = e->outparams.channels;
    if (!((in == 2 && out == 1) || (in == 4 && out == 1) || (in == 4 && out == 2)))
        fatal(BW_ERR_PARAMS, "Can't average %d channels into %d channels", in, out);
}

void avgprocess(EffectState* e, const Sample* in, Sample* out, int* isamp, int* osamp)
{
    int mix = privof<AvgState>(e)->mix;
    int frames;
    if (e->inparams.channels == 2) {
        // Whole frames only: 7 input samples with room for 10 give 3 frames, so 6 are reported as
        // consumed and 3 as written.
        frames = std::min(*isamp / 2, *osamp);
        if (mix == MIX_LEFT) {
            for (int k = 0; k < frames; ++k)
                out[k] = in[2 * k];
        } else if (mix == MIX_RIGHT) {
            for (int k = 0; k < frames; ++k)
                out[k] = in[2 * k + 1];
        } else {
            // Each half is taken before adding so that the sum can't overflow 32 bits; both
            // divisions truncate, so 3 and 5 give 1 + 2 = 3.
            for (int k = 0; k < frames; ++k)
                out[k] = in[2 * k] / 2 + in[2 * k + 1] / 2;
        }
        *isamp = 2 * frames;
        *osamp = frames;
    } else if (e->outparams.channels == 1) {
        // The mix isn't consulted with four input channels.
        frames = std::min(*isamp / 4, *osamp);
        for (int k = 0; k < frames; ++k)
            out[k] = in[4 * k] / 4 + in[4 * k + 1] / 4 + in[4 * k + 2] / 4 + in[4 * k + 3] / 4;
        *isamp = 4 * frames;
        *osamp = frames;
    } else {
        frames = std::min(*isamp / 4, *osamp / 2);
        for (int k = 0; k < frames; ++k) {
            // Channels 0 and 2 make the first output, 1 and 3 the second; halving first keeps the
            // sums in range.
            out[2 * k] = in[4 * k] / 2 + in[4 * k + 2] / 2;
            out[2 * k + 1] = in[4 * k + 1] / 2 + in[4 * k + 3] / 2;
        }
        *isamp = 4 * frames;
        *osamp = 2 * frames;
    }
}

void avgend(EffectState*) {}

}  // namespace

extern const EffectHandler avgeffect = {
    .name = "avg",
    .flags = EFFECT_CHANNELS,
    .parseargs = avgparseargs,
    .begin = avgbegin,
    .process = avgprocess,
    .flush = flushnothing,
    .end = avgend,
};
