/*
 * Turns the names given for file types and effects into handlers, and size and style codes into
 * printed words. Each lookup walks a null-ended table from the top and takes the first row whose
 * name matches without regard to ASCII case. findformat stores its result in the SoundFile and
 * findeffect in the EffectState; both end in a fatal error when no row fits, so code that runs
 * after them can call through the handler without testing it.
 */
#include "driver/registry.h"

#include <cstdio>
#include <string>

#include "core/diagnostics.h"
#include "effects/effects.h"
#include "encoding/raw.h"
#include "formats/formats.h"

// Row order matters if two handlers list the same name: the earlier row wins. The walks have no
// count to go by, so the null must stay last.
const FormatHandler* const formattable[] = {
    &rawformat, &vocformat,  &auformat, &ubformat,   &sbformat,   &uwformat,  &swformat,  &ulformat, &aiffformat,
    &svxformat, &hcomformat, &sfformat, &sndtformat, &sndrformat, &wavformat, &w64format, nullptr,
};

// The order shows in the list of known effects that findeffect prints, and it decides which effect
// the driver inserts for a channel change, since that search takes the first row with the flag.
const EffectHandler* const effecttable[] = {
    &copyeffect, &avgeffect,  &predeffect, &stateffect,     &vibroeffect, &echoeffect,
    &bandeffect, &lowpeffect, &rateeffect, &resampleeffect, nullptr,
};

bool caselessequal(const char* a, const char* b)
{
    // Folds only A to Z, so the result does not depend on the locale.
    auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; };
    for (; *a && *b; ++a, ++b) {
        if (fold(static_cast<unsigned char>(*a)) != fold(static_cast<unsigned char>(*b)))
            return false;
    }
    // The loop ends where the shorter name does, so this is true only if both ended: "wav" against
    // "wave" compares the terminator with 'e' and fails.
    return *a == *b;
}

void findformat(SoundFile* f)
{
    if (!f->filetype)
        fatal(BW_ERR_PARAMS, "Must give file type for %s file, either as suffix or with -t option", f->filename);
    for (const FormatHandler* const* row = formattable; *row; ++row) {
        for (const char* const* name = (*row)->names; *name; ++name) {
            if (caselessequal(*name, f->filetype)) {
                f->handler = *row;
                return;
            }
        }
    }
    // Reached only when no handler lists the name. The hints go out as separate messages, and the
    // last line is the fatal one that ends the run.
    if (caselessequal(f->filetype, "snd")) {
        tell(f->cx, "ambiguous-type", "File type '%s' is used to name several different formats.", f->filetype);
        tell(f->cx, "ambiguous-type", "If the file came from a Macintosh, it is probably");
        tell(f->cx, "ambiguous-type", "a .ub file with a sample rate of 11025 (or possibly 5012 or 22050).");
        tell(f->cx, "ambiguous-type", "Use the sequence '-t .ub -r 11025 file.snd'");
        tell(f->cx, "ambiguous-type", "If it came from a PC, it's probably a Soundtool file.");
        tell(f->cx, "ambiguous-type", "Use the sequence '-t .sndt file.snd'");
        tell(f->cx, "ambiguous-type", "If it came from a NeXT, it's probably a .au file.");
        fatal(BW_ERR_PARAMS, "Use the sequence '-t .au file.snd'\n");
    }
    fatal(BW_ERR_PARAMS, "File type '%s' of %s file is not known!", f->filetype, f->filename);
}

const EffectHandler* effectnamed(const char* name)
{
    for (const EffectHandler* const* row = effecttable; *row; ++row) {
        if (caselessequal((*row)->name, name))
            return *row;
    }
    return nullptr;
}

void findeffect(EffectState* e)
{
    e->handler = effectnamed(e->name);
    if (e->handler)
        return;
    std::string known;
    for (const EffectHandler* const* row = effecttable; *row; ++row)
        known += (known.empty() ? "" : ", ") + std::string((*row)->name);
    fatal(BW_ERR_PARAMS, "Effect '%s' is not known! Known effects: %s", e->name, known.c_str());
}

// Printed names of the size and style codes, indexed by code; code 0, which has no name,
// prints as "NONSENSE!", like every code outside the tables.
const char* const sizenames[8] = {"NONSENSE!", "bytes",         "shorts",        "24-bit words",
                                  "longs",     "32-bit floats", "64-bit floats", "IEEE floats"};
const char* const stylenames[7] = {"NONSENSE!", "unsigned", "signed (2's complement)", "u-law", "a-law",
                                   "IMA ADPCM", "MS ADPCM"};

const char* sizename(int size)
{
    return size >= 0 && size < 8 ? sizenames[size] : "NONSENSE!";
}

const char* stylename(int style)
{
    return style >= 0 && style < 7 ? stylenames[style] : "NONSENSE!";
}
