// echo: up to 30 echoes, each a delay in seconds and an attenuation, fed back through one
// delay line of past output in 24-bit units; the decaying tail is drained at the end.
//
// Every channel of an interleaved stream has echoes of its own. The line holds whole frames
// in the stream's own interleaved order, so a delay of d frames is d x channels entries back
// and an entry only ever meets entries of its own channel: the sample loops need not know
// which channel a sample belongs to, and a stereo sample costs what a mono one does.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "core/owned.h"
#include "effects/channels.h"
#include "effects/effects.h"

namespace {

constexpr int MAXPAIRS = 30;
constexpr std::int32_t MAXDELAY = 2560000;
constexpr std::int32_t LIMIT24 = 16777215;
// The tail has died away once the last three values emitted add up to no more than this.
constexpr std::int32_t QUIET = 10;
// Entries the flush makes at a time.
constexpr std::size_t FLUSHSTRETCH = 4096;

// The end of one channel's tail.
struct ChannelTail {
    std::int32_t recent[3];  // the last three values emitted by the flush, newest first
    std::int32_t lastpeak;   // the peak of the previous delay line's worth of tail
    std::int32_t tailpeak;   // the peak so far of the current one
    std::int32_t loud;       // this channel's entries in the line that can still echo above QUIET
    std::int32_t ended;
};

struct EchoRecord {
    std::size_t linepos;  // entry of the line that the next output sample goes to
    std::int32_t pairs;
    std::int32_t* line;
    float delaysec[MAXPAIRS];
    float attenuation[MAXPAIRS];
    std::int32_t delaylen[MAXPAIRS];
    std::int32_t linelen;  // the longest delay in frames
    std::int32_t channels;
    std::size_t span;           // entries in the line: linelen frames of all channels
    std::size_t lag[MAXPAIRS];  // the delays in entries
    double gain[MAXPAIRS];      // the attenuations as doubles, converted once
    bool fits[MAXPAIRS];        // whether a pair's sums always lie in the 32-bit range
    double gainsum;             // their sum, added in pair order
    std::int32_t loudfrom;      // the least magnitude that times gainsum exceeds QUIET
    ChannelTail* tails;
    std::int32_t* scratch;  // the flush's stretch: the entries it overwrites, then zeros
    std::size_t stretch;    // entries in each half of scratch: whole frames
    std::int32_t tailstarted;
    std::int32_t remaining;    // channels whose tails have not ended
    std::int32_t windowcount;  // frames into the current delay line's worth of tail
    std::int64_t flushed;      // frames emitted by the flush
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
    return v > LIMIT24 ? LIMIT24 : v < -LIMIT24 ? -LIMIT24 : v;
}

// truncto32 without a branch, so that the sample loops vectorise: the same integer for
// every double, -2147483648 outside the 32-bit range and for not-a-number.
inline std::int32_t truncwide(double x)
{
    bool inside = x > -2147483649.0 && x < 2147483648.0;
    return static_cast<std::int32_t>(inside ? x : -2147483648.0);
}

// A value of the line as a Sample; values beyond 24 bits saturate instead of wrapping.
inline Sample tosample(std::int32_t v)
{
    return v > 8388607 ? INT32_MAX : v < -8388608 ? INT32_MIN : shl(v, 8);
}

// A sum between two pairs may lie beyond 24 bits; the next pair adds it as a single-precision
// value, that is its 24 most significant bits.
inline double prior24(std::int32_t v)
{
    return (v > -16777216 && v < 16777216) ? v : static_cast<double>(floorto24(v));
}

void echoparseargs(EffectState* e, int argc, char** argv)
{
    auto* r = static_cast<EchoRecord*>(ownedalloc(e, sizeof(EchoRecord)));
    if (!r)
        fatal(BW_ERR_MEMORY, "Echo: Cannot malloc %d bytes\n", static_cast<int>(sizeof(EchoRecord)));
    startpriv<EchoState>(e)->record = r;
    if (argc == 0 || argc % 2 != 0)
        fatal(BW_ERR_PARAMS, "Usage: echo delay attenuation [ delay attenuation ... ]");
    if (argc / 2 > MAXPAIRS)
        fatal(BW_ERR_PARAMS, "Echo: at most %d delay and attenuation pairs", MAXPAIRS);
    for (int i = 0; i < argc; i += 2) {
        r->delaysec[r->pairs] = static_cast<float>(std::atof(argv[i]));
        r->attenuation[r->pairs] = static_cast<float>(std::atof(argv[i + 1]));
        r->pairs += 1;
    }
}

void* echoalloc(EffectState* e, std::uint64_t count, std::size_t size)
{
    // No count here exceeds 2560000 x 4096, so the product fits 64 bits.
    std::uint64_t bytes = count * size;
    void* p = bytes <= SIZE_MAX ? ownedalloc(e, static_cast<std::size_t>(bytes)) : nullptr;
    if (!p)
        fatal(BW_ERR_MEMORY, "Echo: Cannot malloc %lld bytes\n", static_cast<long long>(bytes));
    return p;
}

// The least magnitude whose product with the sum of the attenuations exceeds QUIET (in
// double precision, which rounds monotonically), or one beyond every stored value when no
// magnitude does.
std::int32_t loudness(double gainsum)
{
    if (!(gainsum > 0))
        return LIMIT24 + 1;
    double guess = std::ceil(QUIET / gainsum);
    std::int32_t t = guess < 1 ? 1 : guess > LIMIT24 ? LIMIT24 + 1 : static_cast<std::int32_t>(guess);
    while (t > 1 && static_cast<double>(t - 1) * gainsum > QUIET)
        t -= 1;
    while (t <= LIMIT24 && !(static_cast<double>(t) * gainsum > QUIET))
        t += 1;
    return t;
}

void echobegin(EffectState* e)
{
    EchoRecord* r = recordof(e);
    double rate = e->inparams.rate;
    for (int i = 0; i < r->pairs; ++i) {
        // A delay past 32 bits of samples (at a high rate) is too long, not negative.
        double samples = rate * r->delaysec[i];
        r->delaylen[i] = samples > MAXDELAY ? MAXDELAY + 1 : truncto32(samples);
        if (r->delaylen[i] < 1)
            fatal(BW_ERR_PARAMS, " delay must positive, aye!");
        if (r->delaylen[i] > MAXDELAY)
            fatal(BW_ERR_PARAMS, "Echo: delay must be less than %g seconds", MAXDELAY / rate);
        if (r->attenuation[i] < 0)
            fatal(BW_ERR_PARAMS, "attenuation must positive, aye!\n");
        if (r->delaylen[i] > r->linelen)
            r->linelen = r->delaylen[i];
    }
    const std::int32_t channels = effectchannels(e);
    const auto frame = static_cast<std::size_t>(channels);
    r->channels = channels;
    const std::uint64_t entries = static_cast<std::uint64_t>(r->linelen) * frame;
    r->line = static_cast<std::int32_t*>(echoalloc(e, entries, sizeof(std::int32_t)));
    r->span = static_cast<std::size_t>(entries);
    r->tails = static_cast<ChannelTail*>(echoalloc(e, frame, sizeof(ChannelTail)));
    for (std::size_t c = 0; c < frame; ++c)
        r->tails[c].recent[0] = r->tails[c].recent[1] = r->tails[c].recent[2] = 8388607;
    r->remaining = channels;
    r->stretch = std::max<std::size_t>(FLUSHSTRETCH / frame, 1) * frame;
    r->scratch = static_cast<std::int32_t*>(echoalloc(e, 2 * std::uint64_t{r->stretch}, sizeof(std::int32_t)));
    for (int j = 0; j < r->pairs; ++j) {
        r->lag[j] = static_cast<std::size_t>(r->delaylen[j]) * frame;
        r->gain[j] = r->attenuation[j];
        // A stored value times the gain plus a value within 24 bits: below 2^31 in
        // magnitude when the largest such sum is (double rounding is monotonic).
        r->fits[j] = r->gain[j] * LIMIT24 + 16777216.0 < 2147483648.0;
        r->gainsum += r->gain[j];
    }
    r->loudfrom = loudness(r->gainsum);
    r->linepos = 0;
}

// The entry pair j reads when the next output goes to pos: 0 <= pos < span, and every lag
// lies in channels..span.
inline std::size_t delayed(const EchoRecord* r, std::size_t pos, int j)
{
    return pos >= r->lag[j] ? pos - r->lag[j] : pos + r->span - r->lag[j];
}

// One echo step for the entry at pos, with v the new input in 24-bit units; returns the
// clipped value for the line. Each pair's term is truncated on its own, in pair order.
inline std::int32_t echostep(const EchoRecord* r, const std::int32_t* line, std::size_t pos, std::int32_t v)
{
    for (int j = 0; j < r->pairs; ++j)
        v = truncto32(static_cast<double>(line[delayed(r, pos, j)]) * r->gain[j] + prior24(v));
    return echoclip(v);
}

// The sample loops are built for AVX2 as well where the compiler can, and the wider one is
// picked at run time on hosts that have it; the results are the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ECHOLOOP __attribute__((target_clones("avx2", "default")))
#else
#define ECHOLOOP
#endif

// A single echo, the usual case: its delay is the whole line, so every entry is read just
// before it is overwritten with the new output.
ECHOLOOP void echoonce(std::int32_t* __restrict line, double gain, bool fits, const Sample* __restrict in,
                       Sample* __restrict out, std::size_t n)
{
    // in[i] / 256 lies within 2^23, so it is its own single-precision value. (The range
    // test in one loop with the output's saturation keeps the compiler from vectorising.)
    if (fits) {
        for (std::size_t i = 0; i < n; ++i) {
            auto v = echoclip(static_cast<std::int32_t>(static_cast<double>(line[i]) * gain + (in[i] / 256)));
            line[i] = v;
            out[i] = tosample(v);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i)
            line[i] = echoclip(truncwide(static_cast<double>(line[i]) * gain + (in[i] / 256)));
        for (std::size_t i = 0; i < n; ++i)
            out[i] = tosample(line[i]);
    }
}

void singleecho(EchoRecord* r, const Sample* in, Sample* out, std::size_t n)
{
    std::size_t pos = r->linepos;
    while (n > 0) {
        std::size_t m = std::min(n, r->span - pos);
        echoonce(r->line + pos, r->gain[0], r->fits[0], in, out, m);
        in += m;
        out += m;
        n -= m;
        pos += m;
        if (pos == r->span)
            pos = 0;
    }
    r->linepos = pos;
}

// Several echoes go through the samples a stretch at a time, one pair after the other. A
// stretch is no longer than the shortest delay, so none of its outputs is read back within
// it, and neither it nor what any pair reads for it runs over the end of the ring.
constexpr std::size_t STRETCH = 512;
constexpr std::size_t SHORTSTRETCH = 16;

// Each pass adds one pair's echoes to the stretch and tells whether any sum now lies beyond
// 24 bits, in which case the next pair must take its 24 most significant bits.
inline std::uint32_t beyond24(std::int32_t v)
{
    return static_cast<std::uint32_t>(v) + 16777215u > 33554430u;
}

ECHOLOOP bool firstecho(std::int32_t* __restrict acc, const std::int32_t* __restrict from, double gain, bool fits,
                        const Sample* __restrict in, std::size_t n)
{
    std::uint32_t any = 0;
    if (fits) {
        for (std::size_t i = 0; i < n; ++i) {
            auto v = static_cast<std::int32_t>(static_cast<double>(from[i]) * gain + (in[i] / 256));
            acc[i] = v;
            any |= beyond24(v);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            std::int32_t v = truncwide(static_cast<double>(from[i]) * gain + (in[i] / 256));
            acc[i] = v;
            any |= beyond24(v);
        }
    }
    return any != 0;
}

ECHOLOOP bool addecho(std::int32_t* __restrict acc, const std::int32_t* __restrict from, double gain, bool fits,
                      std::size_t n)
{
    std::uint32_t any = 0;
    if (fits) {
        for (std::size_t i = 0; i < n; ++i) {
            auto v = static_cast<std::int32_t>(static_cast<double>(from[i]) * gain + acc[i]);
            acc[i] = v;
            any |= beyond24(v);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            std::int32_t v = truncwide(static_cast<double>(from[i]) * gain + acc[i]);
            acc[i] = v;
            any |= beyond24(v);
        }
    }
    return any != 0;
}

bool addechowide(std::int32_t* __restrict acc, const std::int32_t* __restrict from, double gain, std::size_t n)
{
    std::uint32_t any = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::int32_t v = truncto32(static_cast<double>(from[i]) * gain + prior24(acc[i]));
        acc[i] = v;
        any |= beyond24(v);
    }
    return any != 0;
}

ECHOLOOP void storeechoes(std::int32_t* __restrict line, const std::int32_t* __restrict acc, Sample* __restrict out,
                          std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        line[i] = echoclip(acc[i]);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = tosample(line[i]);
}

void severalechoes(EchoRecord* r, const Sample* in, Sample* out, std::size_t n)
{
    std::size_t shortest = r->span;
    for (int j = 0; j < r->pairs; ++j)
        shortest = std::min(shortest, r->lag[j]);
    std::size_t pos = r->linepos;
    std::int32_t acc[STRETCH];
    std::size_t from[MAXPAIRS];
    while (n > 0) {
        std::size_t m = std::min({n, STRETCH, shortest, r->span - pos});
        for (int j = 0; j < r->pairs; ++j) {
            from[j] = delayed(r, pos, j);
            m = std::min(m, r->span - from[j]);
        }
        if (m < SHORTSTRETCH) {
            for (std::size_t i = 0; i < m; ++i) {
                std::int32_t v = echostep(r, r->line, pos + i, in[i] / 256);
                r->line[pos + i] = v;
                out[i] = tosample(v);
            }
        } else {
            // in[i] / 256 lies within 2^23, so it is its own single-precision value.
            bool wide = firstecho(acc, r->line + from[0], r->gain[0], r->fits[0], in, m);
            for (int j = 1; j < r->pairs; ++j) {
                if (wide)
                    wide = addechowide(acc, r->line + from[j], r->gain[j], m);
                else
                    wide = addecho(acc, r->line + from[j], r->gain[j], r->fits[j], m);
            }
            storeechoes(r->line + pos, acc, out, m);
        }
        in += m;
        out += m;
        n -= m;
        pos += m;
        if (pos == r->span)
            pos = 0;
    }
    r->linepos = pos;
}

// n samples through the echoes: whole frames, in the stream's order.
void echoes(EchoRecord* r, const Sample* in, Sample* out, std::size_t n)
{
    if (r->pairs == 1)
        singleecho(r, in, out, n);
    else
        severalechoes(r, in, out, n);
}

void echoprocess(EffectState* e, const Sample* in, Sample* out, int* isamp, int* osamp)
{
    EchoRecord* r = recordof(e);
    int n = *isamp < *osamp ? *isamp : *osamp;
    n -= n % r->channels;
    echoes(r, in, out, static_cast<std::size_t>(n));
    *isamp = n;
    *osamp = n;
}

// A value in the line can still bring an output above QUIET while it times the sum of the
// attenuations exceeds QUIET.
inline std::int32_t loud(const EchoRecord* r, std::int32_t v)
{
    return (v < 0 ? -v : v) >= r->loudfrom;
}

void starttail(EchoRecord* r)
{
    r->tailstarted = 1;
    const auto channels = static_cast<std::size_t>(r->channels);
    for (std::size_t i = 0; i < r->span; i += channels) {
        for (std::size_t c = 0; c < channels; ++c) {
            std::int32_t v = r->line[i + c];
            ChannelTail& t = r->tails[c];
            t.lastpeak = std::max(t.lastpeak, std::abs(v));
            t.loud += loud(r, v);
        }
    }
}

// The tail of a channel ends after an emitted value when the last three values emitted add
// up to no more than QUIET and nothing in its line can echo above that any more. Echoes
// whose attenuations add up to 1 or more need not die away at all: a decaying tail has a
// lower peak in every delay line's worth of samples than in the one before, so the tail
// also ends at the first one whose peak is not lower.
//
// Where a flush call fills its buffer, a mono tail goes on in the next call whatever the
// values say; every channel keeps that rule at the frames where a run of it alone would
// fill the buffer, so that it ends exactly where it would end on its own.
//
// tailend follows one channel through `frames` frames just made (made, with the entries
// they overwrote, a frame apart); `fill` is the frame that would fill a mono buffer, and
// `untilwindow` counts the frames to the end of the current delay line's worth. Returns
// the number of frames up to the one where the tail ends, or 0 when it goes on.
std::size_t tailend(const EchoRecord* r, ChannelTail& tail, const std::int32_t* made, const std::int32_t* overwritten,
                    std::size_t stride, std::size_t frames, std::size_t fill, std::int32_t untilwindow)
{
    // Kept in locals: the stores to the record would otherwise force every field to be
    // read again on each frame.
    ChannelTail t = tail;
    const std::int32_t loudfrom = r->loudfrom;
    const std::int32_t window = r->linelen;
    auto loud = [loudfrom](std::int32_t v) { return static_cast<std::int32_t>((v < 0 ? -v : v) >= loudfrom); };
    std::size_t end = 0;
    for (std::size_t k = 0; k < frames; ++k) {
        std::int32_t v = made[k * stride];
        t.loud += loud(v) - loud(overwritten[k * stride]);
        t.recent[2] = t.recent[1];
        t.recent[1] = t.recent[0];
        t.recent[0] = v;
        t.tailpeak = std::max(t.tailpeak, std::abs(v));
        if (--untilwindow == 0) {
            untilwindow = window;
            bool decays = t.tailpeak < t.lastpeak || t.tailpeak == 0;
            t.lastpeak = t.tailpeak;
            t.tailpeak = 0;
            if (!decays) {
                end = k + 1;
                break;
            }
        }
        if (k != fill && t.loud == 0 &&
            std::abs(t.recent[0]) + std::abs(t.recent[1]) + std::abs(t.recent[2]) <= QUIET) {
            end = k + 1;
            break;
        }
    }
    tail = t;
    return end;
}

// The stream's tail goes on until the tail of every channel has ended; a channel that
// ended earlier goes on with its own decaying echo until then. The samples are made a
// stretch at a time by the same loops as the input's, from silence, and the ends looked
// for afterwards; whatever a stretch made beyond the frame where the last tail ended is
// not emitted.
void echoflush(EffectState* e, Sample* out, int* osamp)
{
    EchoRecord* r = recordof(e);
    const auto room = static_cast<std::size_t>(std::max(*osamp, 0));
    const auto channels = static_cast<std::size_t>(r->channels);
    if (!r->tailstarted)
        starttail(r);
    std::size_t c = 0;
    while (r->remaining > 0 && c + channels <= room) {
        const std::size_t pos = r->linepos;
        const std::size_t n = std::min({(room - c) / channels * channels, r->span - pos, r->stretch});
        const std::size_t frames = n / channels;
        std::copy(r->line + pos, r->line + pos + n, r->scratch);
        echoes(r, r->scratch + r->stretch, out + c, n);
        const std::size_t fill = room - 1 - static_cast<std::size_t>(r->flushed % static_cast<std::int64_t>(room));
        const std::int32_t untilwindow = r->linelen - r->windowcount;
        std::size_t last = 0;
        for (std::size_t ch = 0; ch < channels; ++ch) {
            ChannelTail& t = r->tails[ch];
            if (t.ended)
                continue;
            std::size_t end = tailend(r, t, r->line + pos + ch, r->scratch + ch, channels, frames, fill, untilwindow);
            if (end > 0) {
                t.ended = 1;
                r->remaining -= 1;
                last = std::max(last, end);
            }
        }
        if (r->remaining == 0) {
            c += last * channels;
            break;
        }
        r->flushed += static_cast<std::int64_t>(frames);
        r->windowcount = static_cast<std::int32_t>((static_cast<std::size_t>(r->windowcount) + frames) %
                                                   static_cast<std::size_t>(r->linelen));
        c += n;
    }
    *osamp = static_cast<int>(c);
}

void echoend(EffectState* e)
{
    EchoRecord* r = recordof(e);
    ownedfree(e, r->line);
    ownedfree(e, r->tails);
    ownedfree(e, r->scratch);
    ownedfree(e, r);
    privof<EchoState>(e)->record = nullptr;
}

}  // namespace

extern const EffectHandler echoeffect = {
    .name = "echo",
    .flags = EFFECT_MULTICHANNEL,
    .parseargs = echoparseargs,
    .begin = echobegin,
    .process = echoprocess,
    .flush = echoflush,
    .end = echoend,
};
