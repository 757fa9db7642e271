#include "driver/process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "driver/registry.h"

SoundFile infile;
SoundFile outfile;
EffectState effect;
float volume = 1.0f;
bool volumegiven = false;
bool haveoutput = false;
int clipcount = 0;

namespace {

Sample ibuf[BUFSIZE];
Sample obuf[BUFSIZE];

void reportparams(const char* which, const SoundFile* f)
{
    notify("%s file: using sample rate %d\n\tsize %s, style %s, %d %s", which, f->params.rate,
           sizename(f->params.size), stylename(f->params.style), f->params.channels,
           f->params.channels > 1 ? "channels" : "channel");
}

const char* firsteffectwith(std::uint32_t flag)
{
    for (const EffectHandler* const* row = effecttable; *row; ++row) {
        if ((*row)->flags & flag)
            return (*row)->name;
    }
    return nullptr;
}

void writeout(int n)
{
    outfile.handler->write(&outfile, obuf, n);
}

void mainloop()
{
    int carried = 0;
    for (;;) {
        int n = infile.handler->read(&infile, ibuf + carried, BUFSIZE - carried);
        if (n <= 0)
            break;
        if (volumegiven) {
            for (int i = carried; i < carried + n; ++i)
                ibuf[i] = applyvolume(ibuf[i]);
        }
        int avail = carried + n;
        carried = 0;
        int pos = 0;
        while (avail > 0) {
            int isamp = avail;
            int osamp = BUFSIZE;
            effect.handler->process(&effect, ibuf + pos, obuf, &isamp, &osamp);
            if (isamp == 0) {
                std::memmove(ibuf, ibuf + pos, static_cast<std::size_t>(avail) * sizeof(Sample));
                carried = avail;
                break;
            }
            if (haveoutput && osamp > 0)
                writeout(osamp);
            avail -= isamp;
            pos += isamp;
        }
    }
}

void flushloop()
{
    int osamp;
    do {
        osamp = BUFSIZE;
        effect.handler->flush(&effect, obuf, &osamp);
        if (osamp > 0)
            writeout(osamp);
    } while (osamp == BUFSIZE);
}

// A full disk may only show when the last buffered bytes go out.
void closeoutput()
{
    std::FILE* fp = outfile.fp;
    outfile.fp = nullptr;
    bool failed = std::fflush(fp) != 0 || std::ferror(fp);
    if (std::fclose(fp) != 0 || failed)
        fataldiskspace();
}

}  // namespace

void processfiles()
{
    findformat(&infile);
    if (haveoutput)
        findformat(&outfile);
    infile.handler->beginread(&infile);
    checkparams(&infile);
    reportparams("Input", &infile);
    if (haveoutput) {
        inheritparams(&infile, &outfile);
        outfile.handler->beginwrite(&outfile);
        checkparams(&outfile);
        reportparams("Output", &outfile);
    }
    chooseeffect();
    effect.inparams = infile.params;
    effect.outparams = outfile.params;
    effect.handler->begin(&effect);
    mainloop();
    if (haveoutput)
        flushloop();
    effect.handler->end(&effect);
    infile.handler->endread(&infile);
    std::fclose(infile.fp);
    infile.fp = nullptr;
    if (haveoutput) {
        outfile.handler->endwrite(&outfile);
        closeoutput();
    }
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

void chooseeffect()
{
    const char* channeleffect = firsteffectwith(EFFECT_CHANNELS);
    const char* rateeffect = firsteffectwith(EFFECT_RATE);
    bool named = effect.name != nullptr;
    if (named && !haveoutput)
        return;
    if (infile.params.channels != outfile.params.channels) {
        if (effect.name && !(effect.handler->flags & EFFECT_CHANNELS))
            fatal("Need to do change number of channels first.  Try the '%s' effect.", channeleffect);
        if (!effect.name) {
            effect.name = channeleffect;
            notify("Changing %d input channels to %d output channels with '%s' effect\n",
                   infile.params.channels, outfile.params.channels, effect.name);
            findeffect(&effect);
        }
    }
    std::int64_t ratediff = std::int64_t{infile.params.rate} - outfile.params.rate;
    if (ratediff > 200 || ratediff < -200) {
        if (effect.name && !(effect.handler->flags & EFFECT_RATE))
            fatal("Need to do rate change first.  Try the '%s' effect.", rateeffect);
        if (!effect.name) {
            effect.name = rateeffect;
            notify("Changing sample rate %d to rate %d via noisy 'rate' effect\n", infile.params.rate,
                   outfile.params.rate);
            findeffect(&effect);
        }
    }
    if (!effect.name)
        effect.name = "copy";
    if (!named) {
        findeffect(&effect);
        effect.handler->parseargs(&effect, 0, nullptr);
    }
}

Sample applyvolume(Sample y)
{
    double p = static_cast<double>(floorto24(y)) * static_cast<double>(volume);
    if (p < -2147483647.0) {
        p = -2147483647.0;
        ++clipcount;
    } else if (p > 2147483647.0) {
        p = 2147483647.0;
        ++clipcount;
    }
    return static_cast<Sample>(p);
}

void reportclipping()
{
    if (volumegiven && clipcount > 0)
        notify("Volume change clipped %d samples", clipcount);
}
