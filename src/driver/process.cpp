#include "driver/process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "core/owned.h"
#include "driver/blockpath.h"
#include "driver/losses.h"
#include "driver/output.h"
#include "driver/registry.h"
#include "driver/volume.h"
#include "effects/channels.h"
#include "effects/effects.h"
#include "encoding/adpcm.h"
#include "encoding/byteorder.h"
#include "encoding/raw.h"
#include "formats/formats.h"

// The effects that keep channels apart refuse frames wider than one offer of the loop.
static_assert(BUFSIZE == MAXFRAME);

namespace {

// Input waiting for each stage (the run's StageBuffers): the first stage's comes from the
// reader, in blocks of up to BUFSIZE; a later stage's is the output of the stage before it,
// whose whole output of one call lands after what the stage left unconsumed. Each stage is
// offered up to BUFSIZE at a time with room for BUFSIZE, as a run of the stage alone.
struct Pipeline {
    RunState& run;
    Sample (*stagein)[2 * BUFSIZE] = run.stagebuffers->stagein;
    Sample* obuf = run.stagebuffers->obuf;
    int waiting[MAXSTAGES] = {};
    // A stage that took nothing of a whole block never will: its input ends there, as the
    // input of a run ends when the samples carried fill the buffer.
    bool ended[MAXSTAGES] = {};
};

// What the file holds: for the output, as its writer has settled it.
void reportparams(const char* which, const SoundFile* f)
{
    char rate[96];
    if (f->storedrate != 0)
        std::snprintf(rate, sizeof rate, "%d (the file's rate code for %d; the samples are not resampled)",
                      f->storedrate, f->params.rate);
    else
        std::snprintf(rate, sizeof rate, "%d", f->params.rate);
    notify(f->cx, "%s file: using sample rate %s\n\tsize %s, style %s, %d %s", which, rate, sizename(f->params.size),
           stylename(f->params.style), f->params.channels, f->params.channels > 1 ? "channels" : "channel");
}

const EffectHandler* firsteffectwith(std::uint32_t flag)
{
    for (const EffectHandler* const* row = effecttable; *row; ++row) {
        if ((*row)->flags & flag)
            return *row;
    }
    return nullptr;
}

Sample* stageout(Pipeline& p, int s)
{
    return s + 1 == p.run.stages ? p.obuf : p.stagein[s + 1] + p.waiting[s + 1];
}

void drain(Pipeline& p, int s);

// n samples that stage s just stored at stageout(p, s) go on to the next stage or the writer.
void deliver(Pipeline& p, int s, int n)
{
    RunState& run = p.run;
    if (s + 1 == run.stages) {
        if (run.haveoutput) {
            run.output.delivered += static_cast<std::uint64_t>(n);
            run.outfile.handler->write(&run.outfile, p.obuf, n);
        }
        return;
    }
    if (p.ended[s + 1])
        return;
    p.waiting[s + 1] += n;
    drain(p, s + 1);
}

// Offers stage s what waits for it and passes on what it makes; what it leaves unconsumed
// moves to the front of its input.
void drain(Pipeline& p, int s)
{
    EffectState& e = p.run.chain[s];
    Sample* in = p.stagein[s];
    int avail = p.waiting[s];
    int pos = 0;
    while (avail > 0) {
        int isamp = avail < BUFSIZE ? avail : BUFSIZE;
        int osamp = BUFSIZE;
        e.handler->process(&e, in + pos, stageout(p, s), &isamp, &osamp);
        if (isamp == 0)
            break;
        if (osamp > 0)
            deliver(p, s, osamp);
        avail -= isamp;
        pos += isamp;
    }
    std::memmove(in, in + pos, static_cast<std::size_t>(avail) * sizeof(Sample));
    p.waiting[s] = avail;
    if (avail >= BUFSIZE)
        p.ended[s] = true;
}

void mainloop(Pipeline& p)
{
    RunState& run = p.run;
    Sample* ibuf = p.stagein[0];
    while (!p.ended[0]) {
        int carried = p.waiting[0];
        int n = readinput(&run.infile, ibuf + carried, BUFSIZE - carried);
        if (n <= 0)
            break;
        run.samplesread += static_cast<std::uint64_t>(n);
        if (run.volumegiven)
            applyvolumeblock(run, ibuf + carried, n);
        p.waiting[0] = carried + n;
        drain(p, 0);
        if (run.infile.readerror != 0)
            break;
    }
}

// The stages drain in order, each one's tail passing through the stages after it. Input a
// stage still holds is dropped first. A flush that filled the room with as many whole frames
// as fit has more to give.
void flushloop(Pipeline& p)
{
    for (int s = 0; s < p.run.stages; ++s) {
        EffectState& e = p.run.chain[s];
        p.waiting[s] = 0;
        int frame = e.outparams.channels > 1 ? e.outparams.channels : 1;
        int osamp;
        do {
            osamp = BUFSIZE;
            e.handler->flush(&e, stageout(p, s), &osamp);
            if (osamp > 0)
                deliver(p, s, osamp);
        } while (osamp > 0 && osamp > BUFSIZE - frame);
    }
}

// A read error ended the input early: the output is complete with every sample read before
// it, and the run still fails. A stream error that no reader noted (a header field read
// without a test) counts as well.
void closeinput(RunState& run)
{
    readfailed(&run.infile, run.infile.fp);
    closekept(&run.cx, run.infile.fp);
    run.infile.fp = nullptr;
}

// The checks a reader makes at the end of its data count as faults in it.
void endinput(SoundFile& in)
{
    try {
        in.handler->endread(&in);
    } catch (const FatalError& e) {
        failreadas(&in, e.code, "%s", e.message.c_str());
    }
}

void reportreaderror(const RunState& run)
{
    if (run.infile.readfailure)
        fatal(static_cast<bw_status>(run.infile.readfailurecode), "%s", run.infile.readfailure);
    if (run.infile.readerror != 0)
        fatal(BW_ERR_IO, "Error reading input file '%s': %s", run.infile.filename,
              errortext(run.infile.readerror).c_str());
}

// A stage of an effect the driver inserts, or of the one named on the command line, which
// keeps the state its arguments gave it.
void addstage(RunState& run, const EffectHandler* inserted)
{
    EffectState& e = run.chain[run.stages++];
    if (!inserted) {
        e = run.named;
        run.named = EffectState{};
        return;
    }
    e = EffectState{};
    e.cx = &run.cx;
    e.name = inserted->name;
    e.handler = inserted;
    e.handler->parseargs(&e, 0, nullptr);
}

// The samples keep the input's rate and channels until the stage that changes them. The
// storage parameters come from the chain's two ends: every stage reads the input's size and
// style in its inparams and the output's in its outparams; the first stage has the input's
// parameters whole, the last the output's.
void setstageparams(RunState& run)
{
    const AudioParams& in = run.infile.params;
    const AudioParams& out = run.outfile.params;
    std::int32_t rate = in.rate;
    std::int32_t channels = in.channels;
    for (int s = 0; s < run.stages; ++s) {
        EffectState& e = run.chain[s];
        e.inparams = AudioParams{rate, in.size, in.style, channels};
        if (e.handler->flags & EFFECT_CHANNELS)
            channels = out.channels;
        if (e.handler->flags & EFFECT_RATE)
            rate = out.rate;
        e.outparams = s + 1 == run.stages ? out : AudioParams{rate, out.size, out.style, channels};
    }
}

void reportchain(RunState& run)
{
    std::string names;
    for (int s = 0; s < run.stages; ++s)
        names += (s > 0 ? ", " : "") + std::string(run.chain[s].name);
    notify(&run.cx, "Effects: %s", names.c_str());
}

}  // namespace

// A full disk may only show when the last buffered bytes go out.
void closeoutput(RunState& run)
{
    returntoend(&run.outfile, "Can't return to the end of the output after rewriting its header");
    Stream* fp = run.outfile.fp;
    run.outfile.fp = nullptr;
    bool failed = fp->flush() != 0 || fp->error();
    if (closekept(&run.cx, fp) != 0 || failed)
        fataldiskspace();
}

// Only the WAV writer codes ADPCM: any other would store its own default and drop the -I or -M.
void refuseadpcm(const SoundFile& out)
{
    int style = out.params.style;
    if ((style == STYLE_IMA_ADPCM || style == STYLE_MS_ADPCM) && out.handler != &wavformat)
        fatal(BW_ERR_PARAMS, "%s is written only to WAV files, not to the %s file %s", stylename(style), out.filetype,
              out.filename);
}

void processfiles(RunState& run)
{
    AudioParams given{};
    findformat(&run.infile);
    if (run.haveoutput) {
        findformat(&run.outfile);
        refuseadpcm(run.outfile);
    }
    run.cx.headertexts = &run.headertexts;
    run.infile.handler->beginread(&run.infile);
    run.cx.headertexts = nullptr;
    checkparams(&run.infile);
    reportparams("Input", &run.infile);
    if (run.haveoutput) {
        inheritparams(&run.infile, &run.outfile);
        checkchannels(&run.outfile);
        given = run.outfile.params;
        run.outfile.handler->beginwrite(&run.outfile);
        checkparams(&run.outfile);
        reportparams("Output", &run.outfile);
    }
    chooseeffect(run);
    for (int s = 0; s < run.stages; ++s)
        run.chain[s].handler->begin(&run.chain[s]);
    if (run.haveoutput)
        notelosses(run, given);
    run.stagebuffers.reset(new StageBuffers);
    Pipeline pipeline{run};
    if (run.haveoutput)
        openoutput(run);
    if (!convertblocks(run))
        mainloop(pipeline);
    if (run.haveoutput)
        flushloop(pipeline);
    for (int s = 0; s < run.stages; ++s)
        run.chain[s].handler->end(&run.chain[s]);
    endinput(run.infile);
    closeinput(run);
    if (run.haveoutput) {
        run.outfile.handler->endwrite(&run.outfile);
        closeoutput(run);
        run.output.complete = true;
    }
    reportreaderror(run);
    if (run.haveoutput)
        placeoutput(run);
}

void checkparams(SoundFile* f)
{
    if (f->params.rate == 0)
        fatal(BW_ERR_PARAMS, "Sampling rate for %s file was not given\n", f->filename);
    if (f->params.rate < MINRATE || f->params.rate > MAXRATE)
        fatal(BW_ERR_PARAMS, "Sampling rate %d for %s file is bogus\n", f->params.rate, f->filename);
    if (f->params.size == -1)
        fatal(BW_ERR_PARAMS, "Data size was not given for %s file\nUse one of -b/-w/-3/-l/-f/-d", f->filename);
    if (floatsize(f->params.size) && f->params.style == -1)
        f->params.style = STYLE_SIGNED;
    if (floatsize(f->params.size) && f->params.style != STYLE_SIGNED)
        fatal(BW_ERR_PARAMS, "Floating-point data is signed: -u, -U and -A do not apply to -f and -d (%s file)",
              f->filename);
    if (f->params.style == -1)
        fatal(BW_ERR_PARAMS, "Data style was not given for %s file\nUse one of -s/-u/-U/-A", f->filename);
    if (f->params.channels == -1)
        f->params.channels = 1;
    checkchannels(f);
}

// Before an output's header is written, and after each file's parameters are settled.
void checkchannels(const SoundFile* f)
{
    if (f->params.channels < 1)
        fatal(BW_ERR_PARAMS, "Channel count %d for %s file is bogus", f->params.channels, f->filename);
}

void inheritparams(const SoundFile* from, SoundFile* to)
{
    if (to->params.rate == 0)
        to->params.rate = from->params.rate;
    if (to->params.size == -1)
        to->params.size = from->params.size;
    // ADPCM is decoded: an output codes it again only when asked to.
    if (to->params.style == -1)
        to->params.style = floatsize(to->params.size) || findadpcm(from->params.style) ? STYLE_SIGNED
                                                                                       : from->params.style;
    if (to->params.channels == -1)
        to->params.channels = from->params.channels;
}

// The chain: avg first when the channels shrink, the effect named, resample last when the
// rates differ by more than 200 (its band-limited filter, not rate's interpolation, which runs
// only when named); each is inserted only where the effect named cannot make the change
// itself, and copy runs when nothing else does. With no output file nothing is compared.
void chooseeffect(RunState& run)
{
    const EffectHandler* channeleffect = firsteffectwith(EFFECT_CHANNELS);
    const EffectHandler* rateeffect = &resampleeffect;
    const AudioParams& in = run.infile.params;
    const AudioParams& out = run.outfile.params;
    const EffectHandler* named = run.named.name ? run.named.handler : nullptr;
    std::uint32_t does = named ? named->flags : 0;
    std::int64_t ratediff = std::int64_t{in.rate} - out.rate;
    bool channels = run.haveoutput && in.channels != out.channels && !(does & EFFECT_CHANNELS);
    bool rate = run.haveoutput && (ratediff > 200 || ratediff < -200) && !(does & EFFECT_RATE);
    run.stages = 0;
    if (channels) {
        // avg refuses a change it cannot make on its own; beside a named effect, more
        // channels are a change no inserted effect makes.
        if (named && in.channels < out.channels)
            fatal(BW_ERR_PARAMS, "Need to do change number of channels first.  Try the '%s' effect.",
                  channeleffect->name);
        notify(&run.cx, "Changing %d input channels to %d output channels with '%s' effect\n", in.channels,
               out.channels, channeleffect->name);
        addstage(run, channeleffect);
    }
    if (named)
        addstage(run, nullptr);
    if (rate) {
        notifyas(&run.cx, "resampled", "Changing sample rate %d to rate %d via '%s'", in.rate, out.rate,
                 rateeffect->name);
        addstage(run, rateeffect);
    }
    if (run.stages == 0)
        addstage(run, &copyeffect);
    setstageparams(run);
    if (run.stages > 1)
        reportchain(run);
}

int readinput(SoundFile* in, Sample* buf, int n)
{
    try {
        return in->handler->read(in, buf, n);
    } catch (const FatalError& e) {
        failreadas(in, e.code, "%s", e.message.c_str());
        return 0;
    }
}

int readinputunits(SoundFile* in, void* units, int n)
{
    try {
        return in->handler->readunits(in, units, n);
    } catch (const FatalError& e) {
        failreadas(in, e.code, "%s", e.message.c_str());
        return 0;
    }
}

Sample applyvolume(RunState& run, Sample y)
{
    return scalesample(y, run.volume, &run.clipcount);
}

void applyvolumeblock(RunState& run, Sample* buf, int n)
{
    run.clipcount += scalevolume(buf, n, run.volume);
}

void reportclipping(RunState& run)
{
    if (run.volumegiven && run.clipcount > 0)
        notifyas(&run.cx, "clipped", "Volume change clipped %d samples", run.clipcount);
    if (run.infile.clipped > 0)
        notifyas(&run.cx, "clipped", "Floating-point input clipped %llu samples beyond -1.0 and 1.0",
                 static_cast<unsigned long long>(run.infile.clipped));
}
