// The help text and the version line, made from the format and effect tables.
#pragma once

#include <string>

#include "core/context.h"

// One argument of an effect, for a form that asks for it field by field: a number in a
// range, a flag that is given or not, or a choice of flags. A range's ends are a number or
// one that scales with the input's rate ("rate/2", "2560000/rate"); empty when open.
struct EffectArgument {
    const char* label;
    const char* flags;    // "-n" for a flag, "-l|-r" for a choice, empty for a number
    const char* choices;  // a choice's words, one per flag: "left|right"
    const char* low;
    const char* high;
    const char* unit;
    const char* fallback;  // what the effect takes when it is left out, in words
    bool optional;
    bool repeats;  // the run of repeating arguments may be given again (echo's pairs)
};

// The one-line purpose and the arguments of an effect, kept beside the effect table; an
// effect without an entry gets empty strings.
struct EffectSummary {
    const char* name;
    const char* arguments;
    const char* purpose;
    const EffectArgument* fields;  // ends with a row whose label is null
    int repeatlimit;               // how often the repeating arguments may be given, 0 for once
};
const EffectSummary& effectsummary(const char* name);

// The effect table with each effect's arguments, as JSON, for the web page's effect picker.
std::string effectdescription();

// What --help prints: synopsis, options, type names, effects, examples.
std::string helptext();
// The version the header's macros give, "X.Y.Z".
const char* versionstring();
// What --version prints: "brindlewhistle X.Y.Z\n".
std::string versiontext();

// True, after writing the help or version text to standard output, when the command line
// is only --help, -h or --version; false, writing nothing, for every other command line.
bool helporversion(Context* cx, int argc, char** argv);
