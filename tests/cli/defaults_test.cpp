// What each writer stores of each size and style it is given: exactly where its format can, and
// otherwise a note of what is lost and which type keeps it, at the samples' own rate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace {

struct Form {
    const char* name;
    std::vector<std::string> options;
    bool narrow;  // 8-bit linear: every writer keeps it
};

// The order matters: the tables of stored forms below follow it, and the test picks the wording of
// a note by index, with 2 and 3 for 16-bit, 4 for 24-bit, 5 for 32-bit, 6 for u-law and 7 for
// A-law.
const Form FORMS[] = {
    {"8-bit unsigned", {"-b", "-u"}, true},
    {"8-bit signed", {"-b", "-s"}, true},
    {"16-bit unsigned", {"-w", "-u"}, false},
    {"16-bit signed", {"-w", "-s"}, false},
    {"24-bit signed", {"-3", "-s"}, false},
    {"32-bit signed", {"-l", "-s"}, false},
    {"u-law", {"-U"}, false},
    {"A-law", {"-A"}, false},
};

// What -V reports of a file read.
std::string report(const std::string& size, const std::string& style, int rate)
{
    // The text must match the program's message to the character, the line break and tab included.
    // The channel count is fixed at 1 because the test never asks for more.
    return "Input file: using sample rate " + std::to_string(rate) + "\n\tsize " + size + ", style " + style +
           ", 1 channel";
}

const std::string SIGNED = "signed (2's complement)";

// The stored size and style of each form, in the order of FORMS.
struct Writer {
    // Serves both as the output's extension, which selects the writer, and as the row's name in
    // failures.
    std::string type;
    // Used to read the raw input and expected again in the report on the output, so it must be a
    // rate the format can state exactly.
    int rate;
    std::vector<std::pair<std::string, std::string>> stored;
    bool eightbit;  // wider forms lose bits, with a note
};

}  // namespace

TEST(WriterDefaults, EveryWriterStoresEachFormExactlyOrSaysWhatItLoses)
{
    // Size and style in the words that -V prints, not the option letters.
    const std::pair<std::string, std::string> U8 = {"bytes", "unsigned"}, S8 = {"bytes", SIGNED},
                                              S16 = {"shorts", SIGNED}, S24 = {"24-bit words", SIGNED},
                                              S32 = {"longs", SIGNED}, UL = {"bytes", "u-law"}, AL = {"bytes", "a-law"};
    // A stored form may differ from the given one without loss. The 8-bit rows change sign to suit
    // the format, sf widens bytes to shorts and 24-bit words to longs, and aiff and sf hold the
    // u-law and A-law samples as 16-bit values.
    const Writer writers[] = {
        {"au", 8000, {S8, S8, S16, S16, S24, S32, UL, AL}, false},
        {"wav", 8000, {U8, U8, S16, S16, S24, S32, UL, AL}, false},
        {"w64", 8000, {U8, U8, S16, S16, S24, S32, UL, AL}, false},
        {"aiff", 8000, {S8, S8, S16, S16, S24, S32, S16, S16}, false},
        {"sf", 8000, {S16, S16, S16, S16, S32, S32, S16, S16}, false},
        {"voc", 8000, {U8, U8, U8, U8, U8, U8, U8, U8}, true},
        {"8svx", 8000, {S8, S8, S8, S8, S8, S8, S8, S8}, true},
        {"hcom", 11025, {U8, U8, U8, U8, U8, U8, U8, U8}, true},
        {"sndt", 8000, {U8, U8, U8, U8, U8, U8, U8, U8}, true},
        {"sndr", 8000, {U8, U8, U8, U8, U8, U8, U8, U8}, true},
    };
    ScratchDir dir;
    Bytes noise;
    // 4000 bytes are whole units at 1, 2 and 4 bytes, but at 3 bytes they are 1333 units and one
    // byte over. The 24-bit runs must still succeed without a message about it.
    for (int i = 0; i < 4000; ++i)
        noise.push_back(static_cast<std::uint8_t>(i * 37 + i / 7));
    // The name has no extension, so the type, rate, size and style all have to come from the
    // options.
    dir.put("in", noise);
    for (const Writer& w : writers) {
        for (std::size_t f = 0; f < std::size(FORMS); ++f) {
            const Form& form = FORMS[f];
            std::string where = std::string(form.name) + " to " + w.type;
            // No option is put before the output's name, which leaves the choice of stored form to
            // the writer. For example: -t raw -r 8000 -w -s in out.au.
            std::vector<std::string> args = {"-t", "raw", "-r", std::to_string(w.rate)};
            args.insert(args.end(), form.options.begin(), form.options.end());
            args.insert(args.end(), {"in", "out." + w.type});
            RunResult r = dir.run(args);
            ASSERT_EQ(r.status, 0) << where << ": " << r.err;
            bool loses = w.eightbit && !form.narrow;
            if (loses) {
                // The two companded forms are stored in 8 bits but decode to 16-bit values, so the
                // note speaks of that value. For the other forms this stays empty and the plain
                // bit width is used.
                std::string wide = f == 6 ? "u-law sample's 16-bit value" : f == 7 ? "A-law sample's 16-bit value" : "";
                std::string bits = f == 2 || f == 3 ? "16" : f == 4 ? "24" : "32";
                std::string stored = "8";
                // What is dropped is the source width less the 8 bits kept: 16 for a 24-bit
                // sample, 24 for a 32-bit one, and 8 for a u-law or A-law sample, counted from its
                // 16-bit value.
                int dropped = wide.empty() ? std::stoi(bits) - std::stoi(stored) : 16 - std::stoi(stored);
                std::string what = wide.empty() ? bits + "-bit sample" : wide;
                EXPECT_EQ(r.err, "brindlewhistle: Note: out." + w.type + " holds " + stored + "-bit samples: the low " +
                                     std::to_string(dropped) + " bits of each " + what +
                                     " are dropped; wav keeps them\n")
                    << where;
            } else {
                EXPECT_EQ(r.err, "") << where;
            }
            // Reads the new file back with -e, which needs no output, so that the form is checked
            // as the header states it and not as the writer meant it.
            r = dir.run({"-V", "out." + w.type, "-e"});
            ASSERT_EQ(r.status, 0) << where << ": " << r.err;
            EXPECT_NE(r.err.find(report(w.stored[f].first, w.stored[f].second, w.rate)), std::string::npos)
                << where << ": " << r.err;
        }
    }
}

TEST(WriterDefaults, RatesAndChannelsAWriterCannotKeepAreNoted)
{
    ScratchDir dir;
    // The 16-bit input gives the runs something to lose, while the 8-bit one below shows that
    // asking for -w does not by itself bring a note.
    dir.put("in.sw", hostramp16(4000, 97));
    dir.put("in.ub", Bytes(4000, 0x90));
    // Each entry holds the arguments, the exit status and the exact messages. A VOC rate code
    // counts whole microseconds per sample: 44100 Hz needs 22.68, which becomes 23, and 1000000 /
    // 23 is 43478 Hz, 1.41% below the true rate. At 8000 Hz the period is exactly 125, so no note
    // is due. Asking for -b or -c 1 outright accepts that loss and silences its note.
    expectruns(dir, {
                        {{"-r", "44100", "in.sw", "-b", "out.voc"},
                         0,
                         "brindlewhistle: Note: out.voc states 43478 Hz for samples of 44100 Hz (its rate code): they "
                         "play 1.41% slow; wav keeps the rate\n"},
                        {{"-r", "8000", "in.sw", "-b", "out.voc"}, 0, ""},
                        {{"-r", "8000", "-c", "2", "in.sw", "-b", "out.sndt"},
                         0,
                         "brindlewhistle: Note: out.sndt holds 1 channel: the 2 channels are averaged; wav keeps "
                         "them\n"},
                        {{"-r", "8000", "-c", "2", "in.sw", "-c", "1", "-b", "out.sndt"}, 0, ""},
                        // Samples no wider than the input's are not noted, whatever was asked.
                        {{"-r", "8000", "in.ub", "-w", "out.voc"}, 0, ""},
                        // An effect's samples are as wide as asked.
                        {{"-r", "8000", "in.ub", "-w", "out.voc", "vibro", "5"},
                         0,
                         "brindlewhistle: Note: out.voc holds 8-bit samples: the low 8 bits of each 16-bit sample are "
                         "dropped; wav keeps them\n"},
                        // The headerless types are named for their size and style.
                        {{"-r", "8000", "in.sw", "out.ub"}, 0, ""},
                        {{"-r", "8000", "in.sw", "out.ul"}, 0, ""},
                        {{"-r", "8000", "in.sw", "-t", "8svx", "-"},
                         0,
                         "brindlewhistle: Note: the output holds 8-bit samples: the low 8 bits of each 16-bit sample "
                         "are dropped; wav keeps them\n"},
                    });
}
