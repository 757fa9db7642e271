#include "driver/process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "core/owned.h"
#include "driver/blockpath.h"
#include "driver/registry.h"
#include "effects/channels.h"
#include "encoding/byteorder.h"

// The effects that keep channels apart refuse frames wider than one offer of the loop.
static_assert(BUFSIZE == MAXFRAME);

namespace {

Sample ibuf[BUFSIZE];
Sample obuf[BUFSIZE];

void reportparams(const char* which, const SoundFile* f)
{
    notify("%s file: using sample rate %d\n\tsize %s, style %s, %d %s", which, f->params.rate, sizename(f->params.size),
           stylename(f->params.style), f->params.channels, f->params.channels > 1 ? "channels" : "channel");
}

const char* firsteffectwith(std::uint32_t flag)
{
    for (const EffectHandler* const* row = effecttable; *row; ++row) {
        if ((*row)->flags & flag)
            return (*row)->name;
    }
    return nullptr;
}

void writeout(RunState& run, int n)
{
    run.outfile.handler->write(&run.outfile, obuf, n);
}

void mainloop(RunState& run)
{
    int carried = 0;
    for (;;) {
        int n = run.infile.handler->read(&run.infile, ibuf + carried, BUFSIZE - carried);
        if (n <= 0)
            break;
        if (run.volumegiven) {
            for (int i = carried; i < carried + n; ++i)
                ibuf[i] = applyvolume(run, ibuf[i]);
        }
        int avail = carried + n;
        carried = 0;
        int pos = 0;
        while (avail > 0) {
            int isamp = avail;
            int osamp = BUFSIZE;
            run.effect.handler->process(&run.effect, ibuf + pos, obuf, &isamp, &osamp);
            if (isamp == 0) {
                std::memmove(ibuf, ibuf + pos, static_cast<std::size_t>(avail) * sizeof(Sample));
                carried = avail;
                break;
            }
            if (run.haveoutput && osamp > 0)
                writeout(run, osamp);
            avail -= isamp;
            pos += isamp;
        }
        if (run.infile.readerror != 0)
            break;
    }
}

// A flush that filled the buffer with as many whole frames as fit has more to give.
void flushloop(RunState& run)
{
    int frame = run.outfile.params.channels > 1 ? run.outfile.params.channels : 1;
    int osamp;
    do {
        osamp = BUFSIZE;
        run.effect.handler->flush(&run.effect, obuf, &osamp);
        if (osamp > 0)
            writeout(run, osamp);
    } while (osamp > 0 && osamp > BUFSIZE - frame);
}

// A full disk may only show when the last buffered bytes go out.
void closeoutput(RunState& run)
{
    std::FILE* fp = run.outfile.fp;
    run.outfile.fp = nullptr;
    bool failed = std::fflush(fp) != 0 || std::ferror(fp);
    if (ownedclose(fp) != 0 || failed)
        fataldiskspace();
}

// A read error ended the input early: the output is complete with every sample read before
// it, and the run still fails. A stream error that no reader noted (a header field read
// without a test) counts as well.
void closeinput(RunState& run)
{
    readfailed(&run.infile, run.infile.fp);
    ownedclose(run.infile.fp);
    run.infile.fp = nullptr;
}

void reportreaderror(const RunState& run)
{
    if (run.infile.readfailure)
        fatal("%s", run.infile.readfailure);
    if (run.infile.readerror != 0)
        fatal("Error reading input file '%s': %s", run.infile.filename, std::strerror(run.infile.readerror));
}

}  // namespace

void processfiles(RunState& run)
{
    findformat(&run.infile);
    if (run.haveoutput)
        findformat(&run.outfile);
    run.infile.handler->beginread(&run.infile);
    checkparams(&run.infile);
    reportparams("Input", &run.infile);
    if (run.haveoutput) {
        inheritparams(&run.infile, &run.outfile);
        checkchannels(&run.outfile);
        run.outfile.handler->beginwrite(&run.outfile);
        checkparams(&run.outfile);
        reportparams("Output", &run.outfile);
    }
    chooseeffect(run);
    run.effect.inparams = run.infile.params;
    run.effect.outparams = run.outfile.params;
    run.effect.handler->begin(&run.effect);
    if (!convertblocks(run))
        mainloop(run);
    if (run.haveoutput)
        flushloop(run);
    run.effect.handler->end(&run.effect);
    run.infile.handler->endread(&run.infile);
    closeinput(run);
    if (run.haveoutput) {
        run.outfile.handler->endwrite(&run.outfile);
        closeoutput(run);
    }
    reportreaderror(run);
}

void checkparams(SoundFile* f)
{
    if (f->params.rate == 0)
        fatal("Sampling rate for %s file was not given\n", f->filename);
    if (f->params.rate < 100 || f->params.rate > 50000)
        fatal("Sampling rate %d for %s file is bogus\n", f->params.rate, f->filename);
    if (f->params.size == -1)
        fatal("Data size was not given for %s file\nUse one of -b/-w/-l/-f/-d/-D", f->filename);
    if (f->params.style == -1)
        fatal("Data style was not given for %s file\nUse one of -s/-u/-U/-A", f->filename);
    if (f->params.channels == -1)
        f->params.channels = 1;
    checkchannels(f);
}

// Before an output's header is written, and after each file's parameters are settled.
void checkchannels(const SoundFile* f)
{
    if (f->params.channels < 1)
        fatal("Channel count %d for %s file is bogus", f->params.channels, f->filename);
}

void inheritparams(const SoundFile* from, SoundFile* to)
{
    if (to->params.rate == 0)
        to->params.rate = from->params.rate;
    if (to->params.size == -1)
        to->params.size = from->params.size;
    if (to->params.style == -1)
        to->params.style = from->params.style;
    if (to->params.channels == -1)
        to->params.channels = from->params.channels;
}

void chooseeffect(RunState& run)
{
    const char* channeleffect = firsteffectwith(EFFECT_CHANNELS);
    const char* rateeffect = firsteffectwith(EFFECT_RATE);
    bool named = run.effect.name != nullptr;
    if (named && !run.haveoutput)
        return;
    if (run.infile.params.channels != run.outfile.params.channels) {
        if (run.effect.name && !(run.effect.handler->flags & EFFECT_CHANNELS))
            fatal("Need to do change number of channels first.  Try the '%s' effect.", channeleffect);
        if (!run.effect.name) {
            run.effect.name = channeleffect;
            notify("Changing %d input channels to %d output channels with '%s' effect\n", run.infile.params.channels,
                   run.outfile.params.channels, run.effect.name);
            findeffect(&run.effect);
        }
    }
    std::int64_t ratediff = std::int64_t{run.infile.params.rate} - run.outfile.params.rate;
    if (ratediff > 200 || ratediff < -200) {
        if (run.effect.name && !(run.effect.handler->flags & EFFECT_RATE))
            fatal("Need to do rate change first.  Try the '%s' effect.", rateeffect);
        if (!run.effect.name) {
            run.effect.name = rateeffect;
            notify("Changing sample rate %d to rate %d via noisy 'rate' effect\n", run.infile.params.rate,
                   run.outfile.params.rate);
            findeffect(&run.effect);
        }
    }
    if (!run.effect.name)
        run.effect.name = "copy";
    if (!named) {
        findeffect(&run.effect);
        run.effect.handler->parseargs(&run.effect, 0, nullptr);
    }
}

Sample applyvolume(RunState& run, Sample y)
{
    double p = static_cast<double>(floorto24(y)) * static_cast<double>(run.volume);
    if (p < -2147483647.0) {
        p = -2147483647.0;
        ++run.clipcount;
    } else if (p > 2147483647.0) {
        p = 2147483647.0;
        ++run.clipcount;
    }
    return static_cast<Sample>(p);
}

void reportclipping(const RunState& run)
{
    if (run.volumegiven && run.clipcount > 0)
        notify("Volume change clipped %d samples", run.clipcount);
}
