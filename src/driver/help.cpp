/*
 * Makes the help, the version line and a JSON description of the effects as strings, from fixed
 * text and the format and effect tables. The argument rows hang off SUMMARIES, which effectsummary
 * searches by name; helptext and effectdescription both walk effecttable and ask it about each
 * effect, so that table decides which effects appear and in what order. helporversion chooses
 * between help and version from the command line and writes the result.
 */
#include "driver/help.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "brindlewhistle.h"
#include "core/diagnostics.h"
#include "driver/registry.h"

namespace {

// A single empty row: its null label ends the list at once, so an effect without arguments needs
// no special case where the fields are walked. The lists below end in the same kind of row.
const EffectArgument NOARGUMENTS[] = {{}};
// Two flags in one row make a choice between them; flags and words pair up by position, -l with
// left and -r with right.
const EffectArgument AVG[] = {
    {"Keep one of two channels", "-l|-r", "left|right", "", "", "", "the average", true, false}, {}};
const EffectArgument PRED[] = {{"Direction", "-c|-d", "code|decode", "", "", "", "", false, false}, {}};
const EffectArgument STAT[] = {{"More detail", "-V", "", "", "", "", "", true, false}, {}};
// Values follow the field order of EffectArgument: Depth runs from 0 to 1, has no unit, falls back
// to 0.5, is optional and does not repeat.
const EffectArgument VIBRO[] = {
    {"Speed", "", "", "0.001", "30", "Hz", "", false, false}, {"Depth", "", "", "0", "1", "", "0.5", true, false}, {}};
// Both rows are marked as repeating, so delay and attenuation are given again as a pair. The
// delay's upper end depends on the rate: at 8000 Hz it is 2560000/8000, or 320 s.
const EffectArgument ECHO[] = {{"Delay", "", "", "0", "2560000/rate", "s", "", false, true},
                               {"Attenuation", "", "", "0", "", "", "", false, true},
                               {}};
const EffectArgument BAND[] = {{"Noise", "-n", "", "", "", "", "", true, false},
                               {"Center", "", "", "0", "rate/2", "Hz", "", false, false},
                               {"Width", "", "", "", "", "Hz", "half the center", true, false},
                               {}};
const EffectArgument LOWP[] = {{"Center", "", "", "0", "rate*2", "Hz", "", false, false}, {}};
const EffectArgument RESAMPLE[] = {{"Quick", "-q", "", "", "", "", "", true, false}, {}};

// Found by name, so the order of rows here has no effect on the output. The last number is the
// repeat limit: 30 pairs for echo, 0 where the arguments are given once.
const EffectSummary SUMMARIES[] = {
    {"copy", "", "pass the samples through (the default)", NOARGUMENTS, 0},
    {"avg", "[-l | -r]", "average 2 or 4 channels to 1, 4 to 2; -l/-r: one of 2", AVG, 0},
    {"pred", "-c | -d", "first-order prediction coding, and its exact inverse", PRED, 0},
    {"stat", "[-V]", "amplitudes, volume to full scale, an encoding guess", STAT, 0},
    {"vibro", "speed [depth]", "tremolo", VIBRO, 0},
    {"echo", "delay atten ...", "up to 30 echoes with feedback", ECHO, 30},
    {"band", "[-n] center [width]", "band-pass filter", BAND, 0},
    {"lowp", "center", "low-pass filter", LOWP, 0},
    {"rate", "", "change the sample rate by linear interpolation", NOARGUMENTS, 0},
    {"resample", "[-q]", "change the sample rate through a band-limited filter", RESAMPLE, 0},
};

// Static, because effectsummary returns a reference to it, and with NOARGUMENTS rather than null,
// so that callers can walk its fields without a test.
const EffectSummary NOSUMMARY = {"", "", "", NOARGUMENTS, 0};

// Escapes just the quote and the backslash, which is enough for the summaries' literals; text with
// control characters would need appendjsonstring.
std::string quoted(const char* text)
{
    std::string q = "\"";
    for (const char* c = text; *c; ++c) {
        if (*c == '"' || *c == '\\')
            q += '\\';
        q += *c;
    }
    return q + "\"";
}

}  // namespace

const EffectSummary& effectsummary(const char* name)
{
    for (const EffectSummary& s : SUMMARIES) {
        if (std::strcmp(s.name, name) == 0)
            return s;
    }
    return NOSUMMARY;
}

std::string helptext()
{
    std::string text = "brindlewhistle converts a sound file to another type, sample for sample.\n"
                       "\n"
                       "Usage: brindlewhistle [-V -S] [fopts] ifile [fopts] ofile [effect [effopts]]\n"
                       "       brindlewhistle [-V -S] [fopts] ifile -e [effect [effopts]]\n"
                       "       brindlewhistle [fopts] ifile\n"
                       "       brindlewhistle --help | --version\n"
                       "fopts: -r rate -v volume -c channels -s/-u/-U/-A/-I/-M -b/-w/-3/-l/-f/-d -x\n"
                       "       -t type\n"
                       "Options before ifile describe the input, after it the output; \"-\" is standard\n"
                       "input or output. -t type (else the name's suffix), -r rate in Hz, -v volume\n"
                       "factor, -c channels, -s/-u/-U/-A signed, unsigned, u-law, A-law, -I/-M\n"
                       "IMA and MS ADPCM (WAV), -b/-w/-3/-l 8, 16, 24, 32 bits, -f/-d 32/64-bit\n"
                       "float, -x the other byte order; -V reports what is read and written, -S is\n"
                       "ignored; -e in place of ofile writes no file; ifile alone is described\n"
                       "(type, encoding, rate, length).\n"
                       "\n"
                       "Types:";
    // Both "Types:" and the indent of a continued line are six characters wide, so the count
    // starts from 6 in either case.
    std::size_t column = 6;
    for (const FormatHandler* const* row = formattable; *row; ++row) {
        for (const char* const* name = (*row)->names; *name; ++name) {
            // The width includes the space before the name. A four-letter name takes 5 columns:
            // from column 74 it ends at 79 and fits, from 75 it would reach 80 and starts a new
            // line.
            std::size_t width = std::strlen(*name) + 1;
            if (column + width > 79) {
                text += "\n      ";
                column = 6;
            }
            text += " ";
            text += *name;
            column += width;
        }
    }
    text += "\n\nEffects:\n";
    for (const EffectHandler* const* row = effecttable; *row; ++row) {
        const EffectSummary& s = effectsummary((*row)->name);
        std::string head = std::string("  ") + (*row)->name + " " + s.arguments;
        // Purposes line up at column 27. A head of 27 characters or more gets one space instead,
        // so it never runs into its purpose; band's head is 26 long and is padded by one.
        head.resize(head.size() < 27 ? 27 : head.size() + 1, ' ');
        text += head + s.purpose + "\n";
    }
    text += "\n"
            "Examples:\n"
            "  brindlewhistle voice.wav voice.au          WAV to Sun audio\n"
            "  brindlewhistle voice.wav                   what the file holds\n"
            "  brindlewhistle -V voice.wav -e stat        inspect a file, write nothing\n"
            "\n"
            "More: man brindlewhistle\n";
    return text;
}

std::string effectdescription()
{
    std::string json = "[";
    for (const EffectHandler* const* row = effecttable; *row; ++row) {
        const EffectSummary& s = effectsummary((*row)->name);
        // The separator goes before each row but the first, as JSON allows no comma after the last
        // one.
        json += row == effecttable ? "\n" : ",\n";
        json += "{\"name\": " + quoted((*row)->name) + ", \"arguments\": " + quoted(s.arguments) +
                ", \"purpose\": " + quoted(s.purpose) + ", \"repeatlimit\": " + std::to_string(s.repeatlimit) +
                ", \"fields\": [";
        for (const EffectArgument* a = s.fields; a->label; ++a) {
            json += a == s.fields ? "" : ", ";
            json += "{\"label\": " + quoted(a->label) + ", \"flags\": " + quoted(a->flags) +
                    ", \"choices\": " + quoted(a->choices) + ", \"low\": " + quoted(a->low) +
                    ", \"high\": " + quoted(a->high) + ", \"unit\": " + quoted(a->unit) +
                    ", \"fallback\": " + quoted(a->fallback) + ", \"optional\": " + (a->optional ? "true" : "false") +
                    ", \"repeats\": " + (a->repeats ? "true" : "false") + "}";
        }
        json += "]}";
    }
    return json + "\n]\n";
}

// Two steps are needed because # does not expand its operand: BW_DOTTED expands the version macros
// first, so BW_TEXT receives their numbers and not their names. The adjacent literals then join
// into one string.
#define BW_TEXT(n) #n
#define BW_DOTTED(a, b, c) BW_TEXT(a) "." BW_TEXT(b) "." BW_TEXT(c)

const char* versionstring()
{
    return BW_DOTTED(BW_VERSION_MAJOR, BW_VERSION_MINOR, BW_VERSION_PATCH);
}

std::string versiontext()
{
    return std::string("brindlewhistle ") + versionstring() + "\n";
}

bool helporversion(Context* cx, int argc, char** argv)
{
    // Only a lone option counts; with any further word the command line is left to the caller.
    if (argc != 2)
        return false;
    std::string text;
    const char* kind;
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        text = helptext();
        kind = "help";
    } else if (std::strcmp(argv[1], "--version") == 0) {
        text = versiontext();
        kind = "version";
    } else {
        return false;
    }
    // A failed write ends in fatal, not in false, since false tells the caller that no help or
    // version was asked for.
    if (int error = emit(cx, BW_OUTPUT, kind, text))
        fatal(BW_ERR_IO, "Can't write to standard output: %s", errortext(error).c_str());
    return true;
}
