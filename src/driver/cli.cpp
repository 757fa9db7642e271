#include "driver/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "core/owned.h"
#include "core/stream.h"
#include "driver/describe.h"
#include "driver/help.h"
#include "driver/output.h"
#include "driver/process.h"
#include "driver/registry.h"
#include "driver/report.h"

namespace {

// The per-file options, one row each: the letter, what it sets (a size or style code for the
// letters that set one), and the long words users type for it, which the refusal of an
// unknown "--word" turns into a suggestion.
enum class Sets { TYPE, RATE, VOLUME, CHANNELS, SIZE, STYLE, SWAP, VERBOSE, IGNORED };

struct OptionRow {
    char letter;
    Sets sets;
    int code;
    const char* words;  // blank-separated
};

constexpr OptionRow OPTIONS[] = {
    {'t', Sets::TYPE, 0, "type"},
    {'r', Sets::RATE, 0, "rate samplerate sample-rate"},
    {'v', Sets::VOLUME, 0, "volume vol gain"},
    {'c', Sets::CHANNELS, 0, "channels"},
    {'s', Sets::STYLE, STYLE_SIGNED, "signed"},
    {'u', Sets::STYLE, STYLE_UNSIGNED, "unsigned"},
    {'U', Sets::STYLE, STYLE_ULAW, "ulaw u-law mulaw mu-law"},
    {'A', Sets::STYLE, STYLE_ALAW, "alaw a-law"},
    {'I', Sets::STYLE, STYLE_IMA_ADPCM, "ima ima-adpcm"},
    {'M', Sets::STYLE, STYLE_MS_ADPCM, "ms-adpcm msadpcm adpcm"},
    {'b', Sets::SIZE, SIZE_BYTES, "byte bytes 8bit 8-bit"},
    {'w', Sets::SIZE, SIZE_SHORTS, "word words 16bit 16-bit"},
    {'3', Sets::SIZE, SIZE_24BIT, "24bit 24-bit"},
    {'l', Sets::SIZE, SIZE_LONGS, "long longs 32bit 32-bit"},
    {'f', Sets::SIZE, SIZE_FLOATS, "float floats"},
    {'d', Sets::SIZE, SIZE_DOUBLES, "double doubles"},
    {'D', Sets::SIZE, SIZE_IEEE, "ieee"},
    {'x', Sets::SWAP, 0, "swap"},
    {'V', Sets::VERBOSE, 0, "verbose"},
    {'S', Sets::IGNORED, 0, ""},
};

constexpr bool takesvalue(Sets sets)
{
    return sets == Sets::TYPE || sets == Sets::RATE || sets == Sets::VOLUME || sets == Sets::CHANNELS;
}

// The scanner's option string, from the table: each letter, and ':' after those with a value.
constexpr auto OPTIONLETTERS = [] {
    std::array<char, 2 * std::size(OPTIONS) + 1> letters{};
    std::size_t n = 0;
    for (const OptionRow& o : OPTIONS) {
        letters[n++] = o.letter;
        if (takesvalue(o.sets))
            letters[n++] = ':';
    }
    return letters;
}();
constexpr const char* OPTSTRING = OPTIONLETTERS.data();

const OptionRow* optionrow(int letter)
{
    for (const OptionRow& o : OPTIONS) {
        if (o.letter == letter)
            return &o;
    }
    return nullptr;
}

// The row whose long words include the name of "--name" or "--name=value".
const OptionRow* rowforword(const std::string& name)
{
    std::string padded(1, ' ');
    padded.append(name).append(1, ' ');
    for (const OptionRow& o : OPTIONS) {
        std::string words(1, ' ');
        words.append(o.words).append(1, ' ');
        if (!name.empty() && words.find(padded) != std::string::npos)
            return &o;
    }
    return nullptr;
}

[[noreturn]] void unknownlongoption(const char* word)
{
    std::string text = word + 2;
    std::size_t equals = text.find('=');
    std::string name = text.substr(0, equals);
    for (char& c : name)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string message = "unknown option '";
    message.append(word).append(1, '\'');
    if (const OptionRow* o = rowforword(name)) {
        message.append("; did you mean '-").append(1, o->letter);
        if (takesvalue(o->sets))
            message.append(1, ' ').append(equals == std::string::npos ? "VALUE" : text.substr(equals + 1));
        message.append("'?");
    }
    usage(message.c_str());
}

[[noreturn]] void unknownletter(int letter)
{
    std::string message = std::string("unknown option '-") + static_cast<char>(letter) + "'";
    if (letter == 'h')
        message += "; did you mean '--help'?";
    else if (letter == 'e')
        message += "; -e stands right after the input file's name";
    usage(message.c_str());
}

}  // namespace

void resetfile(RunState& run, SoundFile* f, const char* name)
{
    f->params = AudioParams{0, -1, -1, -1};
    f->swap = 0;
    f->seekable = 0;
    f->readerror = 0;
    f->storedrate = 0;
    f->statedsamples = -1;
    f->readfailure = nullptr;
    f->readfailurecode = BW_OK;
    f->clipped = 0;
    f->filename = name;
    f->filetype = nullptr;
    f->fp = nullptr;
    f->cx = &run.cx;
    f->handler = nullptr;
    std::memset(f->priv, 0, sizeof f->priv);
}

namespace {

void applyoption(RunState& run, SoundFile* f, int letter, const char* arg)
{
    const OptionRow* o = optionrow(letter);
    switch (o->sets) {
    case Sets::TYPE: f->filetype = arg[0] == '.' ? arg + 1 : arg; break;
    case Sets::RATE:
        if (!iswholenumber(arg) || scanint(arg, &f->params.rate) != 1 || f->params.rate <= 0)
            fatal(BW_ERR_PARAMS, "-r needs a positive whole number of samples per second, not '%s'", arg);
        // scanint saturates: a number past the 32-bit range is not taken as the largest rate.
        errno = 0;
        if (std::strtoll(arg, nullptr, 10) > MAXRATE || errno == ERANGE)
            fatal(BW_ERR_PARAMS, "-r needs a rate of at most %d samples per second, not '%s'", MAXRATE, arg);
        break;
    case Sets::VOLUME:
        if (!isdecimalnumber(arg) || scanfloat(arg, &run.volume) != 1)
            fatal(BW_ERR_PARAMS, "-v needs a number, the factor each sample is multiplied by, not '%s'", arg);
        if (!(run.volume > 0.0f))
            fatal(BW_ERR_PARAMS, "-v needs a factor greater than 0, not '%s'", arg);
        if (!std::isfinite(run.volume))
            fatal(BW_ERR_PARAMS, "-v needs a factor below %g, not '%s'", static_cast<double>(FLT_MAX), arg);
        run.volumegiven = true;
        break;
    case Sets::CHANNELS:
        if (!iswholenumber(arg) || scanint(arg, &f->params.channels) != 1)
            fatal(BW_ERR_PARAMS, "-c needs a whole number of channels, not '%s'", arg);
        break;
    case Sets::SIZE:
        if (o->code == SIZE_IEEE)
            fatal(BW_ERR_PARAMS, "-D is not supported: use -f for 32-bit or -d for 64-bit floating point");
        f->params.size = o->code;
        break;
    case Sets::STYLE: f->params.style = o->code; break;
    case Sets::SWAP: f->swap = 1; break;
    case Sets::VERBOSE: run.cx.verbose = true; break;
    case Sets::IGNORED: break;
    }
}

}  // namespace

// u-law and A-law are 8-bit codes: given alone they set 8 bits, given with a wider size the
// command line asks for what no file stores.
void settlecodes(SoundFile* f, bool input)
{
    int size = f->params.size;
    int style = f->params.style;
    if (style != STYLE_ULAW && style != STYLE_ALAW)
        return;
    if (size == -1) {
        f->params.size = SIZE_BYTES;
        return;
    }
    if (size != SIZE_BYTES) {
        char code = 0;
        char width = 0;
        for (const OptionRow& o : OPTIONS) {
            code = o.sets == Sets::STYLE && o.code == style ? o.letter : code;
            width = o.sets == Sets::SIZE && o.code == size ? o.letter : width;
        }
        fatal(BW_ERR_PARAMS, "-%c stores 8-bit codes: it cannot be given with -%c for the %s file", code, width,
              input ? "input" : "output");
    }
}

namespace {

// An effect's name where the output's was expected, with no type to make it a file: the -e
// was forgotten.
void refuseeffectasoutput(const SoundFile& outfile, const char* outname, const char* inname)
{
    if (outfile.filetype || typefromname(outname) || !effectnamed(outname))
        return;
    fatal(BW_ERR_PARAMS,
          "'%s' is an effect, not an output file; to run an effect with no output file, use -e: brindlewhistle %s -e "
          "%s",
          outname, inname, outname);
}

}  // namespace

// Opening a directory for reading succeeds and only its reads fail: refuse it at once, as a
// failed open, and not as an empty sound.
void refusedirectory(const char* name, int fd)
{
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        fatal(BW_ERR_IO, "Can't open input file '%s': %s", name, errortext(EISDIR).c_str());
}

namespace {

// Whatever way the run ends, the output's guard and descriptor are done with.
struct EndOutput {
    RunState& run;
    ~EndOutput() { endoutput(run); }
};

// The input: a file by name, or the standard input, which stays open. The stream has no seek
// where the file cannot be repositioned (a pipe).
void openinput(RunState& run, const char* inname)
{
    SoundFile& infile = run.infile;
    bool standard = std::strcmp(inname, "-") == 0;
    int fd = standard ? STDIN_FILENO : open(inname, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fatal(BW_ERR_IO, "Can't open input file '%s': %s", inname, errortext(errno).c_str());
    // 64 KiB: header fields and small blocks go through it in few system calls, and reads of
    // whole 64 KiB blocks pass it by.
    infile.seekable = streamseekable(fd, false);
    Stream* stream =
        new Stream(infile.seekable ? &fdio : &fdpipeio, fdhandle(fd), 1 << 16, standard ? nullptr : closefdhandle);
    infile.fp = ownedstream(&run.cx, &run, stream);
    run.infd = fd;
    refusedirectory(inname, fd);
}

}  // namespace

int getopt(OptionScanner& s, int argc, char** argv, const char* optstring)
{
    if (optstring != s.lastoptstring) {
        s.lastoptstring = optstring;
        s.scanpos = nullptr;
    }
    if (!s.scanpos || *s.scanpos == '\0') {
        if (s.optind >= argc)
            return -1;
        const char* w = argv[s.optind];
        if (w[0] != '-' || w[1] == '\0')
            return -1;
        if (w[1] == '-') {
            s.optind += 1;
            s.scanpos = nullptr;
            return -1;
        }
        s.scanpos = w + 1;
    }
    s.optopt = static_cast<unsigned char>(*s.scanpos++);
    const char* at = s.optopt == ':' ? nullptr : std::strchr(optstring, s.optopt);
    if (!at) {
        if (*s.scanpos == '\0')
            s.optind += 1;
        return '?';
    }
    if (at[1] != ':') {
        s.optarg = nullptr;
        if (*s.scanpos == '\0')
            s.optind += 1;
        return s.optopt;
    }
    if (*s.scanpos != '\0') {
        s.optarg = s.scanpos;
    } else {
        s.optind += 1;
        if (s.optind >= argc) {
            s.scanpos = nullptr;
            return ':';
        }
        s.optarg = argv[s.optind];
    }
    s.scanpos = nullptr;
    s.optind += 1;
    return s.optopt;
}

void setdefaults(RunState& run)
{
    resetfile(run, &run.infile, "input");
    resetfile(run, &run.outfile, "output");
    run.named.cx = &run.cx;
}

// The options of one file up to its name; an option the table lacks, a "--word" other than
// "--", "--help" and "--version", or a value missing ends the run with the usage text.
void parsefileoptions(RunState& run, SoundFile* f, int argc, char** argv)
{
    OptionScanner& s = run.options;
    int c;
    for (;;) {
        bool atword = (!s.scanpos || *s.scanpos == '\0') && s.optind < argc;
        if (atword) {
            const char* w = argv[s.optind];
            if (w[0] == '-' && w[1] == '-' && w[2] != '\0' && std::strcmp(w, "--help") != 0 &&
                std::strcmp(w, "--version") != 0)
                unknownlongoption(w);
        }
        c = getopt(s, argc, argv, OPTSTRING);
        if (c == -1)
            break;
        if (c == '?')
            unknownletter(s.optopt);
        if (c == ':') {
            std::string message = std::string("option '-") + static_cast<char>(s.optopt) + "' needs a value";
            usage(message.c_str());
        }
        applyoption(run, f, c, s.optarg);
    }
    settlecodes(f, f == &run.infile);
}

// Looks for the dot only after the last slash, so "a.b/voice" gives null and "a.b/voice.wav" gives
// "wav". The result points into name.
const char* typefromname(const char* name)
{
    const char* base = std::strrchr(name, '/');
    base = base ? base + 1 : name;
    const char* dot = std::strrchr(base, '.');
    return dot ? dot + 1 : nullptr;
}

int fileoptionwords(int argc, char** argv)
{
    OptionScanner s;
    s.optind = 0;
    while (getopt(s, argc, argv, OPTSTRING) != -1) {
    }
    return s.optind;
}

namespace {

void runsequence(RunState& run, int argc, char** argv)
{
    if (helporversion(&run.cx, argc, argv))
        return;
    setdefaults(run);
    SoundFile& infile = run.infile;
    SoundFile& outfile = run.outfile;
    OptionScanner& options = run.options;
    // The whole command line up to the effect is read before any file is opened.
    parsefileoptions(run, &infile, argc, argv);
    if (options.optind >= argc)
        usage("No input file?");
    const char* inname = argv[options.optind];
    options.optind += 1;
    const char* outname = nullptr;
    bool dashe = false;
    if (options.optind < argc) {
        dashe = std::strcmp(argv[options.optind], "-e") == 0;
        if (!dashe) {
            parsefileoptions(run, &outfile, argc, argv);
            if (options.optind >= argc)
                usage("No output file?");
            outname = argv[options.optind];
            refuseeffectasoutput(outfile, outname, inname);
        }
        options.optind += 1;
    }
    openinput(run, inname);
    infile.filename = inname;
    if (outname)
        nameoutput(run, outname);

    EffectState& effect = run.named;
    // The input alone, with no -V: described.
    if (!outname && options.optind >= argc && !dashe && !run.cx.verbose) {
        if (!infile.filetype)
            infile.filetype = typefromname(infile.filename);
        describefile(run);
        return;
    }
    if (options.optind < argc) {
        effect.name = argv[options.optind];
        options.optind += 1;
        findeffect(&effect);
        effect.handler->parseargs(&effect, argc - options.optind, argv + options.optind);
    }

    if (!infile.filetype)
        infile.filetype = typefromname(infile.filename);
    if (run.haveoutput && !outfile.filetype)
        outfile.filetype = typefromname(outfile.filename);
    processfiles(run);
    reportclipping(run);
}

}  // namespace

RunOutcome endingof(const std::function<void()>& body)
{
    RunOutcome outcome;
    try {
        body();
        return outcome;
    } catch (const FatalError& e) {
        outcome = {2, e.code, "error", e.message};
    } catch (const UsageError& e) {
        outcome = {1, BW_ERR_USAGE, "usage", e.text};
    } catch (const std::bad_alloc&) {
        outcome = {2, BW_ERR_MEMORY, "error", "Out of memory"};
    } catch (const std::exception& e) {
        outcome = {2, BW_ERR_MEMORY, "error", std::string("Unexpected failure: ") + e.what()};
    } catch (...) {
        outcome = {2, BW_ERR_MEMORY, "error", "Unexpected failure"};
    }
    return outcome;
}

// A failed run settles what its output holds; the message says where that went.
RunOutcome runcommand(int argc, const char* const* argv, const RunHooks& hooks)
{
    std::unique_ptr<RunState> state;
    RunOutcome outcome = endingof([&] {
        state.reset(new RunState);
        RunState& run = *state;
        startcontext(run.cx, hooks.message, hooks.user);
        if (hooks.opentemporary)
            run.cx.opentemporary = hooks.opentemporary;
        run.guard = hooks.guard;
        run.placepartial = hooks.placepartial;
        EndOutput ending{run};
        // The words are only read.
        char** words = const_cast<char**>(argv);
        try {
            runsequence(run, argc, words);
        } catch (FatalError& e) {
            e.message += settlefailedoutput(run);
            throw;
        } catch (const std::bad_alloc&) {
            std::string note = settlefailedoutput(run);
            if (note.empty())
                throw;
            throw FatalError{BW_ERR_MEMORY, "Out of memory" + note};
        } catch (...) {
            settlefailedoutput(run);
            throw;
        }
    });
    if (outcome.status != 0) {
        Context quiet;
        emit(state ? &state->cx : &quiet, BW_ERROR, outcome.kind, outcome.message);
    }
    if (hooks.report && state)
        fillreport(*state, *hooks.report);
    // What the run still holds goes before the caller hears of the end.
    state.reset();
    return outcome;
}
