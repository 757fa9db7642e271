// End-to-end runs of the program: the command line, the diagnostics and raw conversions.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "driver/registry.h"
#include "support/support.h"

namespace {

// Runs the built program as a user would and compares its exit status, its error text and the
// files it leaves with exact expectations. Tests put small inputs in a ScratchDir, run the program
// there through dir.run or expectruns and read the results back, so they need no bundled audio.
// Many cases pin the order of the program's checks as well as their wording, so moving a check can
// break a test even if its message is the same. Two tests go around the directory's own runner:
// one feeds the standard streams by pipe, and the last forks and executes the program itself to
// control its argument vector. The usage text below ends without a newline, so cases append
// "\nFailed at: " and the reason.
const std::string USAGE = "brindlewhistle: Usage: [ -V -S ] [ fopts ] ifile [ fopts ] ofile [ effect [ effopts ] ]\n"
                          "fopts: -r rate -v volume -c channels -s/-u/-U/-A -b/-w/-3/-l/-f/-d -x\n"
                          "effects and effopts: various";

// Four 16-bit samples in host order.
Bytes tone()
{
    // Headerless words are in the host's order, so the bytes of the fixture must follow the
    // machine or the program would read other samples. On a little-endian host 1000 is stored as
    // E8 03, on a big-endian one as 03 E8.
    return littlehost() ? le16s({0, 1000, -1000, 32767}) : be16s({0, 1000, -1000, 32767});
}

}  // namespace

// Each case gets as far as the check it names and no further. The in.raw cases show this: with no
// options the rate is missing, with -r 8000 the size is, and with -w added only the style is left
// to complain about.
TEST(Cli, Diagnostics)
{
    ScratchDir dir;
    dir.put("in.sw", tone());
    dir.put("in.raw", tone());
    // The file has to exist, because its unknown type is the fault under test; an absent file
    // could be refused for that instead.
    dir.put("in.xyz", tone());
    // Only the lower-case name is created. The in.SND case expects "No such file or directory", so
    // it relies on a file system that tells the cases apart, and shows that opening the input
    // comes before the advice on the ambiguous type.
    dir.put("in.snd", tone());
    expectruns(
        dir,
        {
            {{}, 1, USAGE + "\nFailed at: No input file?\n"},
            {{"-V"}, 1, USAGE + "\nFailed at: No input file?\n"},
            {{"in.sw", "-r", "8000"}, 1, USAGE + "\nFailed at: No output file?\n"},
            {{"nope.sw", "out.sw"}, 2, "brindlewhistle: Can't open input file 'nope.sw': No such file or directory\n"},
            {{"in.sw", "nodir/out.sw"},
             2,
             "brindlewhistle: Can't open output file 'nodir/out.sw': No such file or directory\n"},
            {{"-", "out.sw"}, 2, "brindlewhistle: Must give file type for - file, either as suffix or with -t option\n"},
            {{"in.xyz", "out.sw"}, 2, "brindlewhistle: File type 'xyz' of in.xyz file is not known!\n"},
            {{"-t", "..sw", "in.sw", "out.sw"}, 2, "brindlewhistle: File type '.sw' of in.sw file is not known!\n"},
            {{"-t", ".", "in.sw", "out.sw"}, 2, "brindlewhistle: File type '' of in.sw file is not known!\n"},
            // The output is opened last: a name without a type is refused before its directory is looked at.
            {{"in.sw", "dir.d/out"},
             2,
             "brindlewhistle: Must give file type for dir.d/out file, either as suffix or with -t option\n"},
            {{"in.sw", "dir.d/out.sw"},
             2,
             "brindlewhistle: Can't open output file 'dir.d/out.sw': No such file or directory\n"},
            {{"in.sw", "out."}, 2, "brindlewhistle: File type '' of out. file is not known!\n"},
            {{"in.sw", "out"},
             2,
             "brindlewhistle: Must give file type for out file, either as suffix or with -t option\n"},
            {{"in.raw", "out.sw"}, 2, "brindlewhistle: Sampling rate for in.raw file was not given\n\n"},
            // Every rate from 1 Hz to the 32-bit limit passes; a number past it is refused.
            {{"-r", "1", "in.raw", "out.sw"},
             2,
             "brindlewhistle: Data size was not given for in.raw file\nUse one of -b/-w/-3/-l/-f/-d\n"},
            {{"-r", "2147483647", "in.raw", "out.sw"},
             2,
             "brindlewhistle: Data size was not given for in.raw file\nUse one of -b/-w/-3/-l/-f/-d\n"},
            {{"-r", "2147483648", "in.raw", "out.sw"},
             2,
             "brindlewhistle: -r needs a rate of at most 2147483647 samples per second, not '2147483648'\n"},
            {{"-r", "99999999999999999999", "in.raw", "out.sw"},
             2,
             "brindlewhistle: -r needs a rate of at most 2147483647 samples per second, not "
             "'99999999999999999999'\n"},
            {{"-r", "8000", "in.raw", "out.sw"},
             2,
             "brindlewhistle: Data size was not given for in.raw file\nUse one of -b/-w/-3/-l/-f/-d\n"},
            {{"-r", "8000", "-D", "in.raw", "out.sw"},
             2,
             "brindlewhistle: -D is not supported: use -f for 32-bit or -d for 64-bit floating point\n"},
            {{"-r", "8000", "-f", "-u", "in.raw", "out.sw"},
             2,
             "brindlewhistle: Floating-point data is signed: -u, -U and -A do not apply to -f and -d (in.raw file)\n"},
            {{"-r", "8000", "-w", "in.raw", "out.sw"},
             2,
             "brindlewhistle: Data style was not given for in.raw file\nUse one of -s/-u/-U/-A\n"},
            {{"in.sw", "out.sw", "copy", "-l"}, 2, "brindlewhistle: Copy effect takes no options.\n"},
            {{"-t", "snd", "in.sw", "out.sw"},
             2,
             "brindlewhistle: File type 'snd' is used to name several different formats.\n"
             "brindlewhistle: If the file came from a Macintosh, it is probably\n"
             "brindlewhistle: a .ub file with a sample rate of 11025 (or possibly 5012 or 22050).\n"
             "brindlewhistle: Use the sequence '-t .ub -r 11025 file.snd'\n"
             "brindlewhistle: If it came from a PC, it's probably a Soundtool file.\n"
             "brindlewhistle: Use the sequence '-t .sndt file.snd'\n"
             "brindlewhistle: If it came from a NeXT, it's probably a .au file.\n"
             "brindlewhistle: Use the sequence '-t .au file.snd'\n\n"},
            {{"in.SND", "out.sw"}, 2, "brindlewhistle: Can't open input file 'in.SND': No such file or directory\n"},
            {{"in.sw", "-t", "SND", "out.x"},
             2,
             "brindlewhistle: File type 'SND' is used to name several different formats.\n"
             "brindlewhistle: If the file came from a Macintosh, it is probably\n"
             "brindlewhistle: a .ub file with a sample rate of 11025 (or possibly 5012 or 22050).\n"
             "brindlewhistle: Use the sequence '-t .ub -r 11025 file.snd'\n"
             "brindlewhistle: If it came from a PC, it's probably a Soundtool file.\n"
             "brindlewhistle: Use the sequence '-t .sndt file.snd'\n"
             "brindlewhistle: If it came from a NeXT, it's probably a .au file.\n"
             "brindlewhistle: Use the sequence '-t .au file.snd'\n\n"},
        });
}

// The whole message is compared for the first run, so a new row in the effect table is covered
// with no edit here, while a change to the separator or the wording is not.
TEST(Cli, UnknownEffectListsTheTableAndLeavesNoOutput)
{
    ScratchDir dir;
    dir.put("in.sw", tone());
    RunResult r = dir.run({"in.sw", "out.sw", "ECHOES"});
    EXPECT_EQ(r.status, 2);
    // Every row of the table, in its order, in one line.
    std::string known;
    // The table is an array of pointers ended by a null one. The separator goes in front of each
    // name but the first, so rows named a and b would give "a, b" with no trailing comma.
    for (const EffectHandler* const* row = effecttable; *row; ++row)
        known += (known.empty() ? "" : ", ") + std::string((*row)->name);
    EXPECT_EQ(r.err, "brindlewhistle: Effect 'ECHOES' is not known! Known effects: " + known + "\n");
    // The effect's name has to be looked up before the output is opened; otherwise a mistyped
    // effect would leave an empty file or truncate an existing one.
    EXPECT_FALSE(fileexists(dir.path("out.sw")));

    // A word after the output name is the effect name, even if it looks like an option.
    r = dir.run({"in.sw", "out2.sw", "-r", "8000"});
    EXPECT_EQ(r.status, 2);
    // Only the start of the message is looked for, as the list of known effects follows it and was
    // compared in full above.
    EXPECT_NE(r.err.find("Effect '-r' is not known!"), std::string::npos) << r.err;
}

// An effect's name in the output's place, with no type to make it a file, is the -e forgotten.
TEST(Cli, AnEffectWhereTheOutputWasExpected)
{
    ScratchDir dir;
    dir.put("in.sw", tone());
    // The AVG case shows that the lookup ignores case, that the message repeats the name as typed,
    // and that its suggested command keeps only the input and the effect. A name that is no
    // effect, like reverb, falls through to the ordinary complaint about a missing type.
    expectruns(dir, {
                        {{"in.sw", "stat"},
                         2,
                         "brindlewhistle: 'stat' is an effect, not an output file; to run an effect with no output "
                         "file, use -e: brindlewhistle in.sw -e stat\n"},
                        {{"in.sw", "-c", "1", "AVG", "-l"},
                         2,
                         "brindlewhistle: 'AVG' is an effect, not an output file; to run an effect with no output "
                         "file, use -e: brindlewhistle in.sw -e AVG\n"},
                        // A type makes it a file.
                        {{"in.sw", "-t", "sw", "stat"}, 0, ""},
                        {{"in.sw", "copy.sw"}, 0, ""},
                        {{"in.sw", "reverb"},
                         2,
                         "brindlewhistle: Must give file type for reverb file, either as suffix or with -t option\n"},
                    });
    // Only AVG is checked for absence: a file called stat is there by now, written by the run that
    // gave it the type sw.
    EXPECT_FALSE(fileexists(dir.path("AVG")));
    EXPECT_EQ(dir.get("stat"), tone());
}

TEST(Cli, EffectNamesAreCaseless)
{
    ScratchDir dir;
    dir.put("in.sw", tone());
    RunResult r = dir.run({"in.sw", "out.sw", "COPY"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Equal bytes show that the effect ran as a plain copy, which the exit status alone would not.
    EXPECT_EQ(dir.get("out.sw"), tone());
}

// The files of a directory with their bytes.
std::map<std::string, Bytes> snapshot(const ScratchDir& dir)
{
    // The map sorts by name, so two snapshots compare equal whatever order the directory is listed
    // in. A new, missing or altered file makes them differ.
    std::map<std::string, Bytes> files;
    // The iterator does not go into subdirectories, and each entry is read as a file, so this
    // suits only a flat directory such as the one filled below.
    for (const auto& entry : std::filesystem::directory_iterator(dir.dir()))
        files[entry.path().filename().string()] = readfile(entry.path().string());
    return files;
}

// A command line that cannot be read, or asks for what no file stores, is refused before any
// file is opened: the directory stays as it was, an output the user had included.
TEST(Cli, MistakenCommandLinesAreRefusedAndTouchNothing)
{
    // Words that cannot be read as options, and options lacking their value, end with status 1 and
    // this usage text. Values that are read but not acceptable end with status 2 and a single
    // message without it.
    const std::string failed = USAGE + "\nFailed at: ";
    // Text ending in a newline must match completely; text without one is only the beginning of
    // the message. The nope.sw rows name an absent input on purpose: they get the option's
    // message, not the one about opening, which proves the order. The -bq row shows that letters
    // can be joined, since only q is reported.
    const CliCase cases[] = {
        {{"--rate=8000", "in.sw", "out.sw"}, 1, failed + "unknown option '--rate=8000'; did you mean '-r 8000'?\n"},
        {{"in.sw", "--rate", "8000", "out.sw"}, 1, failed + "unknown option '--rate'; did you mean '-r VALUE'?\n"},
        {{"in.sw", "--Channels=1", "out.sw"}, 1, failed + "unknown option '--Channels=1'; did you mean '-c 1'?\n"},
        {{"--ulaw", "in.sw", "out.sw"}, 1, failed + "unknown option '--ulaw'; did you mean '-U'?\n"},
        {{"--quiet", "in.sw", "out.sw"}, 1, failed + "unknown option '--quiet'\n"},
        {{"-q", "in.sw", "out.sw"}, 1, failed + "unknown option '-q'\n"},
        {{"-Z", "in.sw", "out.sw"}, 1, failed + "unknown option '-Z'\n"},
        {{"-bq", "in.sw", "out.sw"}, 1, failed + "unknown option '-q'\n"},
        {{"-:", "in.sw", "out.sw"}, 1, failed + "unknown option '-:'\n"},
        {{"-h", "in.sw", "out.sw"}, 1, failed + "unknown option '-h'; did you mean '--help'?\n"},
        {{"in.sw", "-b", "-e", "out.sw"},
         1,
         failed + "unknown option '-e'; -e stands right after the input file's name\n"},
        // Words after the output name are the effect's.
        {{"in.sw", "out.sw", "-r"}, 2, "brindlewhistle: Effect '-r' is not known!"},
        {{"in.sw", "-r"}, 1, failed + "option '-r' needs a value\n"},
        {{"-t"}, 1, failed + "option '-t' needs a value\n"},
        // A file that cannot be opened comes after the command line is read.
        {{"nope.sw", "--rate=8000", "out.sw"}, 1, failed + "unknown option '--rate=8000'; did you mean '-r 8000'?\n"},
        {{"-r", "8000Hz", "in.sw", "out.sw"},
         2,
         "brindlewhistle: -r needs a positive whole number of samples per second, not '8000Hz'\n"},
        {{"-r", "8k", "in.sw", "out.sw"},
         2,
         "brindlewhistle: -r needs a positive whole number of samples per second, not '8k'\n"},
        {{"-r", "0x1F40", "in.sw", "out.sw"},
         2,
         "brindlewhistle: -r needs a positive whole number of samples per second, not '0x1F40'\n"},
        {{"-r", "8000 ", "in.sw", "out.sw"},
         2,
         "brindlewhistle: -r needs a positive whole number of samples per second, not '8000 '\n"},
        {{"-r", "x", "in.sw", "out.sw"},
         2,
         "brindlewhistle: -r needs a positive whole number of samples per second, not 'x'\n"},
        {{"-r", "", "in.sw", "out.sw"},
         2,
         "brindlewhistle: -r needs a positive whole number of samples per second, not ''\n"},
        {{"-r", "0", "in.sw", "out.sw"},
         2,
         "brindlewhistle: -r needs a positive whole number of samples per second, not '0'\n"},
        {{"-r", "-5", "in.sw", "out.sw"},
         2,
         "brindlewhistle: -r needs a positive whole number of samples per second, not '-5'\n"},
        {{"in.sw", "-r", "8k", "out.sw"},
         2,
         "brindlewhistle: -r needs a positive whole number of samples per second, not '8k'\n"},
        {{"nope.sw", "-r", "8k", "out.sw"},
         2,
         "brindlewhistle: -r needs a positive whole number of samples per second, not '8k'\n"},
        {{"-c", "2x", "in.sw", "out.sw"}, 2, "brindlewhistle: -c needs a whole number of channels, not '2x'\n"},
        {{"-c", "x", "in.sw", "out.sw"}, 2, "brindlewhistle: -c needs a whole number of channels, not 'x'\n"},
        {{"-v", "1,5", "in.sw", "out.sw"},
         2,
         "brindlewhistle: -v needs a number, the factor each sample is multiplied by, not '1,5'\n"},
        {{"-v", "x", "in.sw", "out.sw"},
         2,
         "brindlewhistle: -v needs a number, the factor each sample is multiplied by, not 'x'\n"},
        {{"-v", "inf", "in.sw", "out.sw"},
         2,
         "brindlewhistle: -v needs a number, the factor each sample is multiplied by, not 'inf'\n"},
        {{"-v", "nan", "in.sw", "out.sw"},
         2,
         "brindlewhistle: -v needs a number, the factor each sample is multiplied by, not 'nan'\n"},
        {{"-v", "0x2", "in.sw", "out.sw"},
         2,
         "brindlewhistle: -v needs a number, the factor each sample is multiplied by, not '0x2'\n"},
        {{"-v", "0", "in.sw", "out.sw"}, 2, "brindlewhistle: -v needs a factor greater than 0, not '0'\n"},
        {{"-v", "-2", "in.sw", "out.sw"}, 2, "brindlewhistle: -v needs a factor greater than 0, not '-2'\n"},
        {{"-v", "1e39", "in.sw", "out.sw"}, 2, "brindlewhistle: -v needs a factor below 3.40282e+38, not '1e39'\n"},
        {{"-U", "-w", "in.sw", "out.sw"},
         2,
         "brindlewhistle: -U stores 8-bit codes: it cannot be given with -w for the input file\n"},
        {{"in.sw", "-l", "-A", "out.wav"},
         2,
         "brindlewhistle: -A stores 8-bit codes: it cannot be given with -l for the output file\n"},
        {{"in.sw", "-A", "-3", "out.au"},
         2,
         "brindlewhistle: -A stores 8-bit codes: it cannot be given with -3 for the output file\n"},
        {{"in.sw", "-I", "out.sw"},
         2,
         "brindlewhistle: IMA ADPCM is written only to WAV files, not to the sw file out.sw\n"},
        {{"in.sw", "-M", "-t", "w64", "out.w64"},
         2,
         "brindlewhistle: MS ADPCM is written only to WAV files, not to the w64 file out.w64\n"},
    };
    ScratchDir dir;
    dir.put("in.sw", tone());
    // These few bytes are not what a conversion of in.sw would give, so truncating or rewriting
    // either output shows up. out.au and out.w64 are left absent, so creating them shows up too.
    dir.put("out.sw", {1, 2, 3});
    dir.put("out.wav", {4, 5});
    // Taken once, after the files are in place. All cases share the directory, so a run that
    // changes something also fails the cases after it; the first failure is the one to look at.
    const auto before = snapshot(dir);
    for (const CliCase& c : cases) {
        RunResult r = dir.run(c.args);
        std::string label = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << label << r.err;
        // Calling back() needs a non-empty string, so every row must give some error text; a row
        // expecting silence does not fit this table.
        if (c.err.back() == '\n')
            EXPECT_EQ(r.err, c.err) << label;
        else
            EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << label << r.err;
        EXPECT_EQ(snapshot(dir), before) << label;
    }
}

// Leading blanks and a plus sign are numbers still; -U and -A alone are 8-bit codes.
TEST(Cli, NumbersAndCodesThatAreRead)
{
    ScratchDir dir;
    dir.put("in.sw", tone());
    // A volume factor of 1 leaves the samples alone, so the output can be compared with the input
    // while all three number forms are still parsed.
    RunResult r = dir.run({"-r", " +8000", "-c", "+1", "-v", "+1.0e0", "in.sw", "out.sw"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.get("out.sw"), tone());
    // -U after a WAV output name writes 8-bit u-law, as asked, not 16-bit linear.
    r = dir.run({"in.sw", "-U", "out.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    Bytes wav = dir.get("out.wav");
    // 80 bytes of header and one byte for each of the four samples; 16-bit linear output would
    // need 8 bytes of data.
    ASSERT_EQ(wav.size(), 80u + 4);
    // The format tag and the bits per sample, 14 bytes further on, are little-endian 16-bit
    // fields. Both values are below 256, so checking the low byte is enough.
    EXPECT_EQ(wav[56], 7);  // WAVE_FORMAT_MULAW
    EXPECT_EQ(wav[70], 8);  // bits per sample
    r = dir.run({"in.sw", "-A", "-b", "out.au"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The encoding is the big-endian 32-bit field at bytes 12 to 15 of a Sun header, so a small
    // code stands in the last of them.
    EXPECT_EQ(dir.get("out.au")[15], 27);  // Sun's A-law code
}

TEST(Cli, DoubleDashEndsTheOptionsOfAFile)
{
    ScratchDir dir;
    dir.put("-in.sw", tone());
    // Each file has its own run of options, so the second name needs its own double dash; the
    // first one does not carry over to it.
    RunResult r = dir.run({"--", "-in.sw", "--", "-out.sw"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.get("-out.sw"), tone());
}

TEST(Cli, OutputThatIsTheInputIsRefusedBeforeAnythingIsTruncated)
{
    ScratchDir dir;
    dir.put("x.sw", tone());
    RunResult r = dir.run({"x.sw", "x.sw"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "brindlewhistle: Output file 'x.sw' is the same file as input file 'x.sw'\n");
    // The status and message could be right even if the file had been opened for writing first;
    // only the contents show that nothing was truncated.
    EXPECT_EQ(dir.get("x.sw"), tone());
    // A hard link gives one file two names with different types. Comparing the names, even with
    // "./" removed, would miss it, so the program has to compare the files themselves.
    ASSERT_EQ(link(dir.path("x.sw").c_str(), dir.path("y.ub").c_str()), 0);
    r = dir.run({"x.sw", "./y.ub"});
    EXPECT_EQ(r.status, 2);
    // Both names share the same data, so damage done through y.ub would be seen here.
    EXPECT_EQ(dir.get("x.sw"), tone());
}

// Every write to /dev/full fails with "no space left". One input is 300000 bytes and the other 8,
// so the failure has to be noticed in long output and also in output short enough to wait in a
// buffer until the file is closed.
TEST(Cli, FullDiskIsAFailure)
{
    ScratchDir dir;
    Bytes big(300000, 0x41);
    dir.put("in.ub", big);
    dir.put("in.sw", tone());
    const std::vector<std::vector<std::string>> runs = {
        {"in.ub", "/dev/full"},  // no type: fails on the type, not on a write
        {"in.ub", "-t", "ub", "/dev/full"},
        {"in.ub", "-t", "sw", "/dev/full"},
        {"in.sw", "-t", "ub", "/dev/full"},
        {"in.sw", "-t", "ul", "/dev/full"},
        {"in.ub", "-t", "ub", "-"},
        // Endless input: the first failed write ends the run, whichever way the samples go.
        {"-t", "sw", "-r", "8000", "/dev/zero", "-t", "sw", "/dev/full"},
        {"-t", "sw", "-r", "8000", "/dev/zero", "-v", "0.5", "-t", "sw", "/dev/full"},
        {"-t", "sw", "-r", "8000", "/dev/zero", "-t", "sw", "/dev/full", "vibro", "5"},
    };
    for (const auto& args : runs) {
        RunOptions o;
        // With "-" the samples go to standard output, so that stream is what has to point at the
        // full device.
        if (args.back() == "-")
            o.outputpath = "/dev/full";
        RunResult r = dir.run(args, o);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        // Only the first run has just two words. It stops at the missing type before anything is
        // written, so its message differs and just its status is checked.
        if (args.size() > 2) {
            EXPECT_EQ(r.err, "brindlewhistle: Error writing sample file.  You are probably out of disk space.\n")
                << testing::PrintToString(args);
        }
    }
}

namespace {

// One conversion: the options placed before each file name, the exact bytes of the input and the
// exact bytes the output must hold.
struct ConversionCase {
    std::vector<std::string> inopts;
    Bytes input;
    std::vector<std::string> outopts;
    Bytes output;
};

}  // namespace

TEST(Cli, RawConversions)
{
    // Narrowing keeps the high byte: 0x00FF becomes 0x00, which is 0x80 unsigned. Scaled samples
    // round down, not towards zero: -3 and 3 times 0.5 give -2 and 1. Values out of range are
    // clipped, so 20000 times 2 gives 32767. An odd last byte is dropped, so 5 bytes give 4. A raw
    // output takes the size and style it is not given from the input, and -b does not narrow the
    // type sw.
    const ConversionCase cases[] = {
        {{"-t", "ub"}, {0x00, 0x80, 0xFF}, {"-t", "sb"}, {0x80, 0x00, 0x7F}},
        {{"-t", "sb"}, {0x80, 0x00, 0x7F}, {"-t", "sw"}, hostorder16({-32768, 0, 0x7F00})},
        {{"-t", "sw"}, hostorder16({-32768, 0, 0x7FFF, 0x00FF}), {"-t", "ub"}, {0x00, 0x80, 0xFF, 0x80}},
        {{"-t", "sw"}, hostorder16({0, 1000, -1000}), {"-t", "sw", "-x"}, otherorder16({0, 1000, -1000})},
        {{"-t", "sw", "-x"}, otherorder16({5, -5}), {"-t", "sw"}, hostorder16({5, -5})},
        {{"-t", "sw"}, hostorder16({0, -1, 32767, -32768, 100}), {"-t", "ul"}, {0xFF, 0x7F, 0x80, 0x02, 0xF2}},
        {{"-t", "ul"}, {0x00, 0x80, 0xFF}, {"-t", "sw"}, hostorder16({-32124, 32124, 0})},
        {{"-t", "uw"}, hostorder16({0, 0x8000}), {"-t", "sw"}, hostorder16({-32768, 0})},
        {{"-t", "sw"}, hostorder16({1, 2, 3}), {"-t", "raw", "-b", "-u"}, {0x80, 0x80, 0x80}},
        {{"-t", "raw", "-r", "8000", "-b", "-s"}, {1, 2}, {"-t", "raw"}, {1, 2}},
        {{"-t", "raw", "-r", "8000", "-w", "-u"}, hostorder16({0x8001}), {"-t", "raw", "-s"}, hostorder16({1})},
        {{"-t", "sw", "-b"}, hostorder16({7, 8}), {"-t", "sw"}, hostorder16({7, 8})},
        {{"-t", "sw"}, {1, 2, 3, 4, 5}, {"-t", "sw"}, {1, 2, 3, 4}},
        {{"-t", "sw"}, {}, {"-t", "sw"}, {}},
        {{"-t", "sw", "-v", "2"}, hostorder16({100, -100, 20000}), {"-t", "sw"}, hostorder16({200, -200, 32767})},
        {{"-t", "sw", "-v", "0.5"}, hostorder16({-3, 3}), {"-t", "sw"}, hostorder16({-2, 1})},
    };
    for (const ConversionCase& c : cases) {
        // A fresh directory for each case keeps an output left by an earlier one from passing for
        // this one's.
        ScratchDir dir;
        // The names have no suffix, so the types can come only from the -t options of the case.
        dir.put("in", c.input);
        std::vector<std::string> args = c.inopts;
        args.push_back("in");
        args.insert(args.end(), c.outopts.begin(), c.outopts.end());
        args.push_back("out");
        RunResult r = dir.run(args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << r.err;
        EXPECT_EQ(dir.get("out"), c.output) << testing::PrintToString(args);
    }
}

TEST(Cli, StandardStreams)
{
    RunOptions o;
    o.input = hostorder16({1, 2});
    // A pipe cannot seek, so the conversion has to work from front to back on both sides.
    o.inputpipe = true;
    o.outputpipe = true;
    RunResult r = runbw({"-t", "sw", "-", "-t", "ub", "-"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    // The samples 1 and 2 both have a high byte of zero, so each becomes 0x80, the middle of the
    // unsigned range.
    EXPECT_EQ(r.outbytes(), (Bytes{0x80, 0x80}));
}

TEST(Cli, RawRefusals)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Both faults are on the output side. In the second the command line names no style for the
    // output, so the clash with -w appears only once u-law has been taken over from the input.
    const Case cases[] = {
        {{"-t", "sw", "in", "-t", "raw", "-d", "-u", "out"},
         "Floating-point data is signed: -u, -U and -A do not apply to -f and -d (out file)"},
        // u-law is stored only as 8-bit codes: a style inherited beside a wider size is refused.
        {{"-t", "ul", "in", "-t", "raw", "-w", "out"}, "No U-Law support for shorts"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        // The contents do not matter here; the input only has to exist and hold something to read.
        dir.put("in", hostorder16({1, 2}));
        RunResult r = dir.run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "brindlewhistle: " + c.err + "\n") << testing::PrintToString(c.args);
    }
}

TEST(Cli, VerboseReportsAndClipCount)
{
    ScratchDir dir;
    // Doubling takes -32768, 20000 and 30000 out of the 16-bit range, while 100 becomes 200 and
    // fits; hence the 3 clipped samples reported below.
    dir.put("in.sw", hostorder16({-32768, 20000, 100, 30000}));
    RunResult r = dir.run({"-V", "-v", "2", "in.sw", "-c", "1", "out.ub"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.err,
        "brindlewhistle: Input file: using sample rate 8000\n\tsize shorts, style signed (2's complement), 1 channel\n"
        "brindlewhistle: Output file: using sample rate 8000\n\tsize bytes, style unsigned, 1 channel\n"
        "brindlewhistle: Volume change clipped 3 samples\n");
    // Clipping is not an error: the same loss without -V ends with status 0 and says nothing.
    r = dir.run({"-v", "2", "in.sw", "out2.ub"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Nothing clipped, nothing said about clipping.
    r = dir.run({"-V", "-v", "0.5", "in.sw", "out4.sw"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("clipped"), std::string::npos) << r.err;
    // Here -V stands among the output's options and still turns the reports on. The rate and
    // channels after the input's name apply to the output alone, and two channels take the plural.
    r = dir.run({"in.sw", "-V", "-r", "8100", "-c", "2", "out3.sw"});
    EXPECT_NE(
        r.err.find("Output file: using sample rate 8100\n\tsize shorts, style signed (2's complement), 2 channels\n"),
        std::string::npos)
        << r.err;
}

// Started with no words at all (argc 0, or an empty first word as the kernel then supplies), the program still names
// itself in its usage line.
TEST(Cli, NoArgumentVectorStillGivesTheUsage)
{
    // This test executes the program's file directly with an empty argument vector, so there is no
    // place to put a launcher's own arguments.
    if (!std::string(BRINDLEWHISTLE_EMULATOR).empty() || programforeign())
        GTEST_SKIP() << "the emulator or interpreter needs the program's name in argv";
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The child's standard error becomes the pipe's write end, and the parent collects it
        // below.
        dup2(err[1], 2);
        // A vector holding only its terminator is what makes argc 0.
        char* none[] = {nullptr};
        execve(BRINDLEWHISTLE_PATH, none, environ);
        // Reached only if execve fails. _exit leaves without running the test program's exit
        // handlers or flushing its copied buffers a second time, and 127 cannot be mistaken for
        // the expected status 1.
        _exit(127);
    }
    // The parent must give up its own write end before reading: while it stays open the pipe never
    // reports its end and the loop below would wait for ever.
    close(err[1]);
    std::string text;
    char chunk[512];
    // A read may return part of the text and adds no terminator, so exactly n bytes are appended;
    // 0 marks the end and a negative value an error.
    for (ssize_t n; (n = read(err[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    close(err[0]);
    int status = 0;
    // Waiting comes after the pipe is drained; the other way round, a child with more to say than
    // the pipe holds would block, and so would the parent.
    waitpid(pid, &status, 0);
    // The exit status has a meaning only if the child ended by itself, so a crash by signal has to
    // stop the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(text.rfind("brindlewhistle: Usage:", 0), 0u) << text;
}
