// --help and --version: the text comes from the format and effect tables, and only a
// command line of that one word asks for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "driver/help.h"
#include "driver/registry.h"
#include "support/support.h"

namespace {

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// The lines of a block that starts with a line equal to heading and ends at an empty line.
std::vector<std::string> block(const std::string& text, const std::string& heading)
{
    std::vector<std::string> out;
    bool on = false;
    for (const std::string& line : lines(text)) {
        if (on && line.empty())
            break;
        if (on)
            out.push_back(line);
        on = on || line == heading;
    }
    return out;
}

}  // namespace

TEST(Help, HelpAndHPrintTheSameTextOnStandardOutput)
{
    ScratchDir dir;
    RunResult help = dir.run({"--help"});
    RunResult h = dir.run({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out, helptext());
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.err, "");
    EXPECT_EQ(h.out, help.out);
}

TEST(Help, NamesEveryOptionTypeAndEffect)
{
    std::string text = helptext();
    std::vector<std::string> all = words(text);
    auto named = [&](const std::string& w) { return std::find(all.begin(), all.end(), w) != all.end(); };
    // The synopsis and the options.
    for (const char* option : {"-V", "-S", "-e", "-t", "-r", "-v", "-c", "-x", "-s/-u/-U/-A", "-b/-w/-3/-l", "-f/-d"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
    EXPECT_NE(
        text.find("fopts: -r rate -v volume -c channels -s/-u/-U/-A/-I/-M -b/-w/-3/-l/-f/-d -x\n       -t type\n"),
        std::string::npos);
    // Every name of every row of the format table, each once, in the types block.
    std::string types;
    for (const std::string& line : lines(text.substr(text.find("\nTypes:") + 1))) {
        if (line.empty())
            break;
        types += line + "\n";
    }
    std::vector<std::string> typewords = words(types);
    for (const FormatHandler* const* row = formattable; *row; ++row) {
        for (const char* const* name = (*row)->names; *name; ++name)
            EXPECT_EQ(std::count(typewords.begin(), typewords.end(), *name), 1) << *name;
    }
    // One line per row of the effect table, in its order, with a purpose.
    std::vector<std::string> effects = block(text, "Effects:");
    std::size_t i = 0;
    for (const EffectHandler* const* row = effecttable; *row; ++row, ++i) {
        ASSERT_LT(i, effects.size()) << (*row)->name;
        EXPECT_EQ(words(effects[i]).front(), (*row)->name);
        EXPECT_STRNE(effectsummary((*row)->name).purpose, "") << (*row)->name << " has no purpose in help.cpp";
        EXPECT_NE(effects[i].find(effectsummary((*row)->name).purpose), std::string::npos) << effects[i];
    }
    EXPECT_EQ(i, effects.size());
    EXPECT_TRUE(named("brindlewhistle"));
    EXPECT_NE(text.find("man brindlewhistle"), std::string::npos);
}

// The page's effect picker asks for the arguments --help names: each flag in a field is
// in the synopsis and each in the synopsis is in a field, one number field per word that is
// no flag, and echo's pairs repeat; the JSON lists the effects in the table's order.
TEST(Help, EffectArgumentsAgreeWithTheSynopsis)
{
    std::string json = effectdescription();
    std::size_t at = 0;
    for (const EffectHandler* const* row = effecttable; *row; ++row) {
        const EffectSummary& s = effectsummary((*row)->name);
        std::vector<std::string> synopsis;
        for (std::string w : words(s.arguments)) {
            w.erase(std::remove_if(w.begin(), w.end(), [](char c) { return c == '[' || c == ']'; }), w.end());
            if (!w.empty() && w != "|" && w != "...")
                synopsis.push_back(w);
        }
        std::vector<std::string> flags, numbers;
        int repeating = 0;
        for (const EffectArgument* a = s.fields; a->label; ++a) {
            std::string f = a->flags;
            if (f.empty())
                numbers.push_back(a->label);
            for (std::size_t from = 0; !f.empty();) {
                std::size_t bar = f.find('|', from);
                flags.push_back(f.substr(from, bar - from));
                if (bar == std::string::npos)
                    break;
                from = bar + 1;
            }
            repeating += a->repeats;
        }
        std::size_t flagwords = 0;
        for (const std::string& w : synopsis) {
            if (w[0] == '-') {
                ++flagwords;
                EXPECT_NE(std::find(flags.begin(), flags.end(), w), flags.end()) << (*row)->name << " " << w;
            }
        }
        EXPECT_EQ(flags.size(), flagwords) << (*row)->name;
        EXPECT_EQ(numbers.size(), synopsis.size() - flagwords) << (*row)->name;
        EXPECT_EQ(repeating > 0, s.repeatlimit > 0) << (*row)->name;
        std::size_t found = json.find("{\"name\": \"" + std::string((*row)->name) + "\"", at);
        ASSERT_NE(found, std::string::npos) << (*row)->name;
        at = found;
    }
}

// An effect whose arguments repeat takes them as many times as its description says, and
// no more.
TEST(Help, TheRepeatLimitIsWhatTheEffectTakes)
{
    ScratchDir dir;
    dir.put("in.sw", hostramp16(800, 40));
    for (const EffectHandler* const* row = effecttable; *row; ++row) {
        const EffectSummary& s = effectsummary((*row)->name);
        if (s.repeatlimit == 0)
            continue;
        for (int times : {s.repeatlimit, s.repeatlimit + 1}) {
            std::vector<std::string> args = {"-r", "8000", "in.sw", "out.sw", (*row)->name};
            for (int i = 0; i < times; ++i) {
                for (const EffectArgument* a = s.fields; a->label; ++a)
                    args.push_back(a->repeats ? "0.01" : "");
            }
            args.erase(std::remove(args.begin(), args.end(), ""), args.end());
            EXPECT_EQ(dir.run(args).status, times == s.repeatlimit ? 0 : 2) << (*row)->name << " x " << times;
        }
    }
}

TEST(Help, FitsOneScreenOfEightyColumns)
{
    std::vector<std::string> text = lines(helptext());
    EXPECT_LE(text.size(), 40u);
    for (const std::string& line : text) {
        // Columns, not bytes: the text is ASCII.
        EXPECT_LE(line.size(), 80u) << line;
        for (char c : line)
            EXPECT_TRUE(c >= ' ' && c <= '~') << line;
    }
    // The list of types is filled: a line ends only where its next name would pass 79 columns.
    auto types = std::find_if(text.begin(), text.end(), [](const std::string& l) { return l.rfind("Types:", 0) == 0; });
    ASSERT_NE(types, text.end());
    for (auto line = types; line + 1 != text.end() && !(line + 1)->empty(); ++line) {
        std::string next = (line + 1)->substr(7);
        EXPECT_GT(line->size() + 1 + next.substr(0, next.find(' ')).size(), 79u) << *line;
    }
}

// The examples of the help text run as shown.
TEST(Help, ExamplesRun)
{
    ScratchDir dir;
    ByteBuilder voice;
    voice.tag("RIFF")
        .le32(36 + 16000)
        .tag("WAVE")
        .tag("fmt ")
        .le32(16)
        .le16(1)
        .le16(1)
        .le32(8000)
        .le32(16000)
        .le16(2)
        .le16(16)
        .tag("data")
        .le32(16000);
    for (int i = 0; i < 8000; ++i)
        voice.le16(static_cast<std::uint32_t>(static_cast<int>(9000 * std::sin(i * 0.2))));
    dir.put("voice.wav", voice);
    std::vector<std::string> examples = block(helptext(), "Examples:");
    ASSERT_EQ(examples.size(), 3u);
    for (const std::string& line : examples) {
        std::vector<std::string> w = words(line);
        ASSERT_EQ(w.front(), "brindlewhistle");
        std::vector<std::string> args;
        // The words up to the two blanks before the comment.
        std::string command = line.substr(0, line.find("   ", 2));
        std::vector<std::string> cw = words(command);
        args.assign(cw.begin() + 1, cw.end());
        RunResult r = dir.run(args);
        EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
    }
    EXPECT_GT(dir.get("voice.au").size(), 16000u);
}

// A text that cannot be written is a failure, not a success with nothing shown.
TEST(Help, AFullStandardOutputFails)
{
    ScratchDir dir;
    for (const char* word : {"--help", "--version"}) {
        RunOptions full;
        full.outputpath = "/dev/full";
        RunResult r = dir.run({word}, full);
        EXPECT_EQ(r.status, 2) << word;
        EXPECT_EQ(r.err, "brindlewhistle: Can't write to standard output: No space left on device\n") << word;
    }
}

TEST(Help, VersionIsTheProjectVersion)
{
    // The C header's macros are the version's one source; CMake reads them.
    Bytes header = readfile(std::string(BW_SOURCE_DIR) + "/include/brindlewhistle.h");
    std::string text(header.begin(), header.end());
    std::string version;
    for (const char* part : {"MAJOR", "MINOR", "PATCH"}) {
        const std::string head = std::string("#define BW_VERSION_") + part + " ";
        std::size_t at = text.find(head);
        ASSERT_NE(at, std::string::npos) << part;
        at += head.size();
        version += (version.empty() ? "" : ".") + text.substr(at, text.find('\n', at) - at);
    }
    ASSERT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
    ScratchDir dir;
    RunResult r = dir.run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "brindlewhistle " + version + "\n");
    // The manual's title line names the same version.
    Bytes page = readfile(std::string(BW_SOURCE_DIR) + "/doc/brindlewhistle.1");
    std::string man(page.begin(), page.end());
    EXPECT_NE(man.find("\n.TH BRINDLEWHISTLE 1 \""), std::string::npos);
    EXPECT_NE(man.find("\" \"brindlewhistle " + version + "\" \"User Commands\"\n"), std::string::npos);
}

// Only the one word alone asks for help or the version; every other command line runs as it
// always has, the usage text on errors included.
TEST(Help, OtherCommandLinesAreUnchanged)
{
    const std::string usage =
        "brindlewhistle: Usage: [ -V -S ] [ fopts ] ifile [ fopts ] ofile [ effect [ effopts ] ]\n"
        "fopts: -r rate -v volume -c channels -s/-u/-U/-A -b/-w/-3/-l/-f/-d -x\n"
        "effects and effopts: various\nFailed at: ";
    ScratchDir dir;
    dir.put("in.sw", le16s({0, 1000, -1000, 32767}));
    expectruns(dir, {
                        {{"-V", "--help"}, 1, usage + "No input file?\n"},
                        // "--" ends the options: the next word is the input's name.
                        {{"--help", "--version"},
                         2,
                         "brindlewhistle: Can't open input file '--version': No such file or directory\n"},
                        {{"-hV"}, 1, usage + "unknown option '-h'; did you mean '--help'?\n"},
                        {{"-h", "-h"}, 1, usage + "unknown option '-h'; did you mean '--help'?\n"},
                        // An input alone is described.
                        {{"--help", "in.sw"}, 0, ""},
                        {{"--version", "in.sw", "out.sw"}, 0, ""},
                        {{"-h", "in.sw", "out.sw"}, 1, usage + "unknown option '-h'; did you mean '--help'?\n"},
                        {{"in.sw", "--help"}, 1, usage + "No output file?\n"},
                        // -l is an option (32-bit samples); h, e and p are not.
                        {{"-help"}, 1, usage + "unknown option '-h'; did you mean '--help'?\n"},
                    });
    EXPECT_EQ(dir.get("out.sw"), le16s({0, 1000, -1000, 32767}));
}
