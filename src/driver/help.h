// The help text and the version line, made from the format and effect tables.
#pragma once

#include <string>

// The one-line purpose and the arguments of an effect, kept beside the effect table; an
// effect without an entry gets empty strings.
struct EffectSummary {
    const char* name;
    const char* arguments;
    const char* purpose;
};
const EffectSummary& effectsummary(const char* name);

// What --help prints: synopsis, options, type names, effects, examples.
std::string helptext();
// What --version prints: "brindlewhistle X.Y.Z\n".
std::string versiontext();

// True, after writing the help or version text to standard output, when the command line
// is only --help, -h or --version; false, writing nothing, for every other command line.
bool helporversion(int argc, char** argv);
