#include "driver/losses.h"

#include <cstring>
#include <string>

#include "core/diagnostics.h"
#include "effects/effects.h"
#include "encoding/adpcm.h"
#include "encoding/raw.h"

namespace {

bool islinear(int style)
{
    return style == STYLE_SIGNED || style == STYLE_UNSIGNED;
}

// Floating-point input gives 32-bit samples.
int linearbits(int size)
{
    return floatsize(size) ? 32 : 8 * bytespersample(size);
}

// The significant bits a stored form keeps of a sample: 32-bit floats the top 24, 64-bit ones all.
int keptbits(int size)
{
    return size == SIZE_FLOATS ? 24 : linearbits(size);
}

// Whether every value of one stored form has its own value in the other: linear data in as
// many bits or more, G.711 codes as linear data of 16 bits or more (their values).
bool keeps(const AudioParams& from, const AudioParams& to)
{
    if (from.size == to.size && from.style == to.style)
        return true;
    // ADPCM, asked for, is its own size.
    if (from.style == to.style && findadpcm(to.style))
        return true;
    if (!islinear(to.style))
        return false;
    if (islinear(from.style))
        return keptbits(to.size) >= keptbits(from.size);
    return keptbits(to.size) >= 16;
}

std::string formname(const AudioParams& p)
{
    if (p.style == STYLE_ULAW)
        return "u-law";
    if (p.style == STYLE_ALAW)
        return "A-law";
    if (floatsize(p.size))
        return std::to_string(8 * bytespersample(p.size)) + "-bit float";
    return std::to_string(linearbits(p.size)) + "-bit";
}

bool namedbyform(const FormatHandler* h)
{
    return h == &ubformat || h == &sbformat || h == &uwformat || h == &swformat || h == &ulformat;
}

void notebits(Context* cx, const char* name, const AudioParams& from, const AudioParams& to)
{
    std::string lost;
    if (!islinear(to.style))
        lost = "each sample is stored as a " + formname(to) + " code";
    else if (to.size == SIZE_FLOATS)
        lost = "each " + formname(from) + " sample keeps its 24 most significant bits";
    else if (islinear(from.style))
        lost = "the low " + std::to_string(linearbits(from.size) - linearbits(to.size)) + " bits of each " +
               formname(from) + " sample are dropped";
    else
        lost = "the low " + std::to_string(16 - linearbits(to.size)) + " bits of each " + formname(from) +
               " sample's 16-bit value are dropped";
    tell(cx, "narrowed", "Note: %s holds %s samples: %s; wav keeps them", name, formname(to).c_str(), lost.c_str());
}

}  // namespace

void notelosses(const RunState& run, const AudioParams& given)
{
    const SoundFile& out = run.outfile;
    const AudioParams& in = run.infile.params;
    const char* name = std::strcmp(out.filename, "-") == 0 ? "the output" : out.filename;
    if (namedbyform(out.handler))
        return;
    // Samples that pass unchanged hold no more than the input stores.
    bool asread = run.stages == 1 && run.chain[0].handler == &copyeffect && !run.volumegiven;
    if (!keeps(given, out.params) && !(asread && keeps(in, out.params)))
        notebits(out.cx, name, keeps(in, given) && asread ? in : given, out.params);
    if (out.storedrate != 0) {
        double off = 100.0 * (out.storedrate - out.params.rate) / out.params.rate;
        tell(out.cx, "rate-stored-as-code",
             "Note: %s states %d Hz for samples of %d Hz (its rate code): they play %.2f%% %s; wav "
             "keeps the rate",
             name, out.storedrate, out.params.rate, off < 0 ? -off : off, off < 0 ? "slow" : "fast");
    }
    if (given.channels > out.params.channels)
        tell(out.cx, "channels-averaged", "Note: %s holds %d %s: the %d channels are averaged; wav keeps them", name,
             out.params.channels, out.params.channels == 1 ? "channel" : "channels", given.channels);
}
