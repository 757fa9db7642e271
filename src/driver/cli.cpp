/*
 * Turns a command line into one run: it resets thisrun, reads the options, opens the input, names
 * the output, picks the effect and hands over to processfiles. Words are consumed from left to
 * right through one scanner, whose position carries over from the input's options to the output's,
 * so where a file option stands decides which file it describes. Failures travel as exceptions:
 * rundiagnosed turns them into a message and an exit status, after a guard in the main sequence
 * has dealt with an empty output.
 */
#include "driver/cli.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "core/diagnostics.h"
#include "core/numbers.h"
#include "core/owned.h"
#include "driver/help.h"
#include "driver/output.h"
#include "driver/process.h"
#include "driver/registry.h"

namespace {

// A colon marks the letter before it as taking an argument.
constexpr const char* OPTSTRING = "r:v:t:c:suUAbw3lfdDxSV";

// Rate 0 and the -1 for size and style are values no option can set, so a parameter that was not
// given can still be told apart.
void resetfile(SoundFile* f, const char* name, std::FILE* fp)
{
    f->params = AudioParams{0, -1, -1, -1};
    f->swap = 0;
    f->seekable = 0;
    f->readerror = 0;
    f->storedrate = 0;
    f->readfailure = nullptr;
    f->filename = name;
    f->filetype = nullptr;
    f->fp = fp;
    f->handler = nullptr;
    std::memset(f->priv, 0, sizeof f->priv);
}

// 64 KiB buffers: header fields and small blocks go through them in few system calls, and
// reads of whole 64 KiB blocks that start on a 64 KiB boundary pass them by.
char inbuffer[1 << 16];

// setvbuf has to come before any other operation on the stream, and the buffer has to outlive the
// stream's use, which is why inbuffer is static.
void setstreambuffer(std::FILE* fp, char* buffer, std::size_t size)
{
    std::setvbuf(fp, buffer, _IOFBF, size);
}

void applyoption(RunState& run, SoundFile* f, int letter, const char* arg)
{
    switch (letter) {
    case 't': f->filetype = arg[0] == '.' ? arg + 1 : arg; break;
    case 'r':
        // An empty argument makes scanint return -1 and keep the old rate, so the second test
        // refuses it unless an earlier -r set a rate.
        if (scanint(arg, &f->params.rate) == 0 || f->params.rate <= 0)
            fatal("-r must be given a positive integer");
        break;
    case 'v': {
        // The negated comparison also refuses a NaN, which compares false with everything. The
        // volume belongs to the run, so -v acts the same before either file.
        if (scanfloat(arg, &run.volume) == 0 || !(run.volume > 0.0f) || !std::isfinite(run.volume))
            fatal("Volume value '%s' is not a number", arg);
        run.volumegiven = true;
        break;
    }
    case 'c':
        if (scanint(arg, &f->params.channels) == 0)
            fatal("-c must be given a number");
        break;
    case 'b': f->params.size = SIZE_BYTES; break;
    case 'w': f->params.size = SIZE_SHORTS; break;
    case '3': f->params.size = SIZE_24BIT; break;
    case 'l': f->params.size = SIZE_LONGS; break;
    case 'f': f->params.size = SIZE_FLOATS; break;
    case 'd': f->params.size = SIZE_DOUBLES; break;
    case 'D': f->params.size = SIZE_IEEE; break;
    case 's': f->params.style = STYLE_SIGNED; break;
    case 'u': f->params.style = STYLE_UNSIGNED; break;
    case 'U': f->params.style = STYLE_ULAW; break;
    case 'A': f->params.style = STYLE_ALAW; break;
    case 'x': f->swap = 1; break;
    case 'V': run.verbose = true; break;
    default: break;  // 'S' and '?'
    }
}

// Opening a directory for reading succeeds and only its reads fail: refuse it at once, as a
// failed open, and not as an empty sound.
void refusedirectory(const char* name, std::FILE* fp)
{
    struct stat st {};
    if (fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode))
        fatal("Can't open input file '%s': %s", name, std::strerror(EISDIR));
}

// A run that fails removes an output file it created and wrote no sample to.
struct DiscardOnFailure {
    // Comparing counts, not testing for any exception, keeps the guard right even if the run
    // starts while another exception is unwinding: from 0, a fatal raises the count to 1 and the
    // output is discarded.
    RunState& run;
    int pending = std::uncaught_exceptions();
    ~DiscardOnFailure()
    {
        if (std::uncaught_exceptions() > pending)
            discardemptyoutput(run);
    }
};

}  // namespace

// Returns the next option letter, '?' after a complaint, or -1 where the options end. With "-sw"
// the first call returns 's' and leaves scanpos on 'w' with optind unchanged; the second returns
// 'w' and moves optind on.
int getopt(OptionScanner& s, int argc, char** argv, const char* optstring)
{
    // The pointers are compared, not the texts: another option string drops a half-scanned word.
    if (optstring != s.lastoptstring) {
        s.lastoptstring = optstring;
        s.scanpos = nullptr;
    }
    if (!s.scanpos || *s.scanpos == '\0') {
        if (s.optind >= argc)
            return -1;
        const char* w = argv[s.optind];
        // A lone "-" is a file name (standard input or output), so it ends the options without
        // being consumed, whereas "--" below is skipped.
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
    // A ':' in the word would otherwise match the argument markers in optstring.
    const char* at = s.optopt == ':' ? nullptr : std::strchr(optstring, s.optopt);
    if (!at) {
        if (*s.scanpos == '\0')
            s.optind += 1;
        tell("illegal option -- %c", s.optopt);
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
            tell("option requires an argument -- %c", s.optopt);
            return '?';
        }
        s.optarg = argv[s.optind];
    }
    s.scanpos = nullptr;
    // Steps past the word that held the argument. From optind 1, "-r8000" ends at 2; "-r 8000" was
    // already moved to 2 above and ends at 3.
    s.optind += 1;
    return s.optopt;
}

void setdefaults(RunState& run)
{
    resetfile(&run.infile, "input", stdin);
    resetfile(&run.outfile, "output", stdout);
}

void parsefileoptions(RunState& run, SoundFile* f, int argc, char** argv)
{
    int c;
    while ((c = getopt(run.options, argc, argv, OPTSTRING)) != -1)
        applyoption(run, f, c, run.options.optarg);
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

void mainsequence(int argc, char** argv)
{
    // Comes before anything that can throw, since the guard and rundiagnosed both read thisrun
    // afterwards.
    thisrun = RunState{};
    RunState& run = thisrun;
    DiscardOnFailure discard{run};
    // With no words at all (or an empty first one, which the kernel may supply) the name is our own.
    run.progname = argc > 0 && argv[0] && *argv[0] ? argv[0] : "brindlewhistle";
    if (helporversion(argc, argv))
        return;
    setdefaults(run);
    SoundFile& infile = run.infile;
    SoundFile& outfile = run.outfile;
    OptionScanner& options = run.options;
    parsefileoptions(run, &infile, argc, argv);
    if (options.optind >= argc)
        usage("No input file?");
    const char* inname = argv[options.optind];
    if (std::strcmp(inname, "-") != 0) {
        infile.fp = ownedfile(&run, std::fopen(inname, "rb"));
        if (!infile.fp)
            fatal("Can't open input file '%s': %s", inname, std::strerror(errno));
    }
    refusedirectory(inname, infile.fp);
    setstreambuffer(infile.fp, inbuffer, sizeof inbuffer);
    infile.filename = inname;
    options.optind += 1;

    if (options.optind < argc) {
        // Tested before the option scan, which would reject 'e' as an illegal letter. No output is
        // named in this case, so haveoutput keeps its initial false.
        if (std::strcmp(argv[options.optind], "-e") != 0) {
            parsefileoptions(run, &outfile, argc, argv);
            if (options.optind >= argc)
                usage("No output file?");
            nameoutput(run, argv[options.optind]);
        }
        options.optind += 1;
    }

    EffectState& effect = run.named;
    if (options.optind < argc) {
        effect.name = argv[options.optind];
        options.optind += 1;
        findeffect(&effect);
        // The effect takes all remaining words, so nothing after its name is read as a file
        // option.
        effect.handler->parseargs(&effect, argc - options.optind, argv + options.optind);
    }

    infile.seekable = streamseekable(infile.fp, false);
    // A type from -t wins over the suffix. Standard input is named "-", which has no suffix, so
    // its type stays null here.
    if (!infile.filetype)
        infile.filetype = typefromname(infile.filename);
    if (run.haveoutput && !outfile.filetype)
        outfile.filetype = typefromname(outfile.filename);
    processfiles(run);
    reportclipping(run);
}

int rundiagnosed(void (*run)(int, char**), int argc, char** argv)
{
    try {
        run(argc, argv);
        return 0;
    } catch (const FatalError& e) {
        std::fprintf(stderr, "%s: %s\n", thisrun.progname, e.message.c_str());
        return 2;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s: %s", thisrun.progname, e.text.c_str());
        return 1;
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so its handler must stand before the general one.
        std::fprintf(stderr, "%s: Out of memory\n", thisrun.progname);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: Unexpected failure: %s\n", thisrun.progname, e.what());
        return 2;
    }
}

int runmain(int argc, char** argv)
{
    return rundiagnosed(mainsequence, argc, argv);
}
