// The README's set-up lines, its inspection output and its table of refused files stay true:
// every refusal is the message the table shows, and every command it offers makes a file we
// read with the samples the original held.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/support.h"

namespace {

std::string sourcetext(const std::string& path)
{
    Bytes b = readfile(std::string(BW_SOURCE_DIR) + "/" + path);
    return std::string(b.begin(), b.end());
}

// The text of a "## " section, heading included, up to the next one.
std::string section(const std::string& doc, const std::string& heading)
{
    std::size_t from = doc.find("\n## " + heading + "\n");
    if (from == std::string::npos)
        return "";
    std::size_t to = doc.find("\n## ", from + 1);
    return doc.substr(from + 1, to == std::string::npos ? std::string::npos : to - from - 1);
}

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

// The `code spans` of a piece of Markdown, in order.
std::vector<std::string> codespans(const std::string& text)
{
    std::vector<std::string> out;
    for (std::size_t at = text.find('`'); at != std::string::npos;) {
        std::size_t end = text.find('`', at + 1);
        if (end == std::string::npos)
            break;
        out.push_back(text.substr(at + 1, end - at - 1));
        at = text.find('`', end + 1);
    }
    return out;
}

// The body rows of the first table in a section, split into cells.
std::vector<std::vector<std::string>> tablerows(const std::string& text)
{
    std::vector<std::vector<std::string>> rows;
    bool header = true;
    for (const std::string& line : lines(text)) {
        if (line.rfind("|", 0) != 0) {
            if (!rows.empty())
                break;
            continue;
        }
        if (header || line.rfind("|---", 0) == 0) {
            header = false;
            continue;
        }
        std::vector<std::string> cells;
        std::size_t from = 1;
        for (std::size_t bar = line.find('|', from); bar != std::string::npos; bar = line.find('|', from)) {
            cells.push_back(line.substr(from, bar - from));
            from = bar + 1;
        }
        rows.push_back(cells);
    }
    return rows;
}

bool installed(const std::string& program)
{
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command in a directory; its status and what it printed.
RunResult runshell(const std::string& dir, const std::string& command)
{
    std::string log = dir + "/command.log";
    int status = std::system(("cd '" + dir + "' && " + command + " </dev/null >'" + log + "' 2>&1").c_str());
    RunResult r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    Bytes text = readfile(log);
    r.err.assign(text.begin(), text.end());
    return r;
}

}  // namespace

// The README's first two commands build and convert the bundled example and run the whole
// suite; the developer notes list what that suite installs.
TEST(Readme, QuickStartCommandsAndThePackagesTheSuiteInstalls)
{
    std::string script = sourcetext("tests/run-all.sh");
    std::size_t at = script.find("\npackages=\"");
    ASSERT_NE(at, std::string::npos);
    at += 11;
    std::string packages = script.substr(at, script.find('"', at) - at);
    EXPECT_NE(sourcetext("doc/DEVELOPING.md").find("\n    sudo apt-get install " + packages + "\n"), std::string::npos)
        << packages;

    std::string readme = sourcetext("README.md");
    std::vector<std::string> commands;
    for (const std::string& line : lines(readme)) {
        if (line.rfind("    ", 0) == 0)
            commands.push_back(line.substr(4));
    }
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0],
              "cmake -S . -B build && cmake --build build -j && ./build/brindlewhistle -V examples/tone.sw "
              "build/tone.au");
    EXPECT_EQ(commands[1], "./tests/run-all.sh");
    EXPECT_FALSE(readfile(std::string(BW_SOURCE_DIR) + "/examples/tone.sw").empty());
    EXPECT_NE(section(readme, "Quick start").find("`sudo apt-get install cmake g++`"), std::string::npos);
    EXPECT_NE(readme.find("](doc/DEVELOPING.md)"), std::string::npos);
    // The fuzzing stage builds without tests; that switch must stay understood.
    EXPECT_NE(sourcetext("CMakeLists.txt").find("BUILD_TESTING"), std::string::npos);
}

// The commands of "Inspecting a file" run on the bundled tone and print what is shown.
TEST(Readme, InspectingAFilePrintsWhatIsShown)
{
    std::vector<std::string> text = lines(section(sourcetext("README.md"), "Inspecting a file"));
    const std::string program = "    ./build/brindlewhistle ";
    ScratchDir dir;
    std::size_t i = 0;
    RunResult last;
    int commands = 0;
    for (; i < text.size() && text[i] != "prints (on the standard error stream)"; ++i) {
        if (text[i].rfind(program, 0) != 0)
            continue;
        std::vector<std::string> args;
        for (std::string w : words(text[i].substr(program.size()))) {
            if (w == "examples/tone.sw") {
                // The bundled tone is little-endian; headerless words are in host order.
                if (!littlehost())
                    args.push_back("-x");
                w = std::string(BW_SOURCE_DIR) + "/" + w;
            } else if (w.rfind("build/", 0) == 0) {
                w = w.substr(6);
            }
            args.push_back(w);
        }
        last = dir.run(args);
        ASSERT_EQ(last.status, 0) << text[i] << "\n" << last.err;
        ++commands;
    }
    ASSERT_EQ(commands, 2);
    std::string shown;
    for (++i; i < text.size() && text[i].empty(); ++i) {
    }
    for (; i < text.size() && text[i].rfind("    ", 0) == 0; ++i) {
        std::string line = text[i].substr(4);
        if (line.rfind("./build/", 0) == 0)
            line = line.substr(8);
        shown += line + "\n";
    }
    EXPECT_EQ(last.err, shown);
    EXPECT_EQ(last.out, "");
}

namespace {

// A file that is refused, and what a copy made by a remedy must hold.
struct Refused {
    std::string what;
    std::string message;  // the first line of the README's message cell
    std::string name;     // the name the remedy commands read
    Bytes file;
    int rate = 8000;
    int channels = 1;
    std::vector<int> samples;  // as 16-bit values; empty when resampled
};

using Wav = WavSpec;
using Aiff = AiffSpec;

// Codecs that this program does not decode and both peers do: GSM 06.10 in WAV (65-byte
// blocks of 320 samples) and AIFF-C (33-byte frames of 160), G.721 in Sun audio. Their
// blocks are silence; the copies' samples are the peers' own decode, so only the rate and
// channels are compared.
std::vector<Refused> refusedfiles()
{
    std::vector<Refused> files;
    {
        Wav w;
        w.format = 0x31;
        w.bits = 0;
        w.fmtextra = ByteBuilder().le16(2).le16(320);
        w.between = riffchunk("fact", ByteBuilder().le32(640));
        w.data = Bytes(130, 0);
        Bytes file = wavfile(w);
        // The block alignment and byte rate of GSM, which the header builder cannot work out.
        file[32] = 65;
        file[28] = 1625 & 0xFF;
        file[29] = 1625 >> 8;
        files.push_back(
            {"GSM 06.10 WAV",
             "WAV format 0x31 (GSM 6.10) is not supported; 'ffmpeg -i in.wav -c:a pcm_s16le out.wav' decodes it",
             "in.wav",
             file,
             8000,
             1,
             {}});
    }
    {
        Aiff a;
        a.form = "AIFC";
        a.compression = "GSM ";
        a.bits = 16;
        a.data = Bytes(66, 0);
        files.push_back(
            {"AIFF-C GSM 06.10", "AIFF-C compression 'GSM ' is not supported", "in.aiff", aifffile(a), 8000, 1, {}});
    }
    // G.711: 0x80 and 0x00 are the loudest codes, 0xFF and 0x7F the two zeros.
    files.push_back({"headerless u-law .au",
                     "Sun/NeXT/DEC header doesn't start with magic word",
                     "in.au",
                     Bytes{0xFF, 0x80, 0x00, 0x7F, 0x80, 0xFF, 0x7F, 0x00},
                     8000,
                     1,
                     {0, 32124, -32124, 0, 32124, 0, 0, -32124}});
    {
        ByteBuilder au;
        au.tag(".snd").be32(24).be32(64).be32(23).be32(8000).be32(1).zeros(64);
        files.push_back({"G.721 Sun audio",
                         "Sun audio encoding 23 (G.721 4-bit ADPCM) is not supported; 'ffmpeg -i in.au -c:a pcm_s16be "
                         "out.au' decodes it",
                         "in.au",
                         au,
                         8000,
                         1,
                         {}});
    }
    return files;
}

// The README's table of refusals, by the first line of each message.
struct Row {
    std::vector<std::string> message;   // one code span per line
    std::vector<std::string> commands;  // the code spans of the remedy cell that run a program
};

std::vector<Row> refusalrows()
{
    std::vector<Row> rows;
    for (const auto& cells : tablerows(section(sourcetext("README.md"), "When a file is refused"))) {
        if (cells.size() != 3)
            continue;
        Row row;
        row.message = codespans(cells[0]);
        for (const std::string& span : codespans(cells[2])) {
            for (const char* program : {"ffmpeg ", "sndfile-convert ", "brindlewhistle "}) {
                if (span.rfind(program, 0) == 0)
                    row.commands.push_back(span);
            }
        }
        rows.push_back(row);
    }
    return rows;
}

const Row* rowof(const std::vector<Row>& rows, const std::string& message)
{
    for (const Row& row : rows) {
        if (!row.message.empty() && row.message[0] == message)
            return &row;
    }
    return nullptr;
}

// Runs every command of one program from the rows on every file refused for that row.
void checkremedies(const std::string& program)
{
    if (program != "brindlewhistle" && !installed(program))
        GTEST_SKIP() << program << " is not installed";
    std::vector<Row> rows = refusalrows();
    int ran = 0;
    for (const Refused& f : refusedfiles()) {
        const Row* row = rowof(rows, f.message);
        ASSERT_NE(row, nullptr) << f.message;
        for (std::string command : row->commands) {
            if (command.rfind(program + " ", 0) != 0)
                continue;
            SCOPED_TRACE(f.what + ": " + command);
            ScratchDir dir;
            dir.put(f.name, f.file);
            std::vector<std::string> args = words(command);
            RunResult made = program == "brindlewhistle"
                                 ? dir.run(std::vector<std::string>(args.begin() + 1, args.end()))
                                 : runshell(dir.dir(), command);
            ASSERT_EQ(made.status, 0) << made.err;
            RunResult read = dir.run({"-V", args.back(), "-t", "sw", "copy.sw"});
            ASSERT_EQ(read.status, 0) << read.err;
            std::string channels = f.channels == 1 ? "1 channel\n" : std::to_string(f.channels) + " channels\n";
            EXPECT_NE(read.err.find("Input file: using sample rate " + std::to_string(f.rate) + "\n"), std::string::npos)
                << read.err;
            EXPECT_NE(read.err.find(", " + channels), std::string::npos) << read.err;
            if (!f.samples.empty()) {
                EXPECT_EQ(dir.get("copy.sw"), hostorder16(f.samples));
            }
            ++ran;
        }
    }
    EXPECT_GT(ran, 0) << "no command of " << program << " in the table";
}

}  // namespace

TEST(Readme, RefusedFilesGiveTheMessagesOfTheTable)
{
    std::vector<Row> rows = refusalrows();
    ASSERT_FALSE(rows.empty());
    std::vector<Refused> files = refusedfiles();
    for (const Refused& f : files) {
        SCOPED_TRACE(f.what);
        const Row* row = rowof(rows, f.message);
        ASSERT_NE(row, nullptr) << f.message;
        ScratchDir dir;
        dir.put(f.name, f.file);
        RunResult r = dir.run({f.name, "-e", "stat"});
        std::string message;
        for (const std::string& line : row->message)
            message += (message.empty() ? "" : "\n") + line;
        EXPECT_EQ(r.status, 2);
        // Some messages end in an empty line of their own.
        std::string err = r.err;
        if (err.size() > 1 && err.substr(err.size() - 2) == "\n\n")
            err.pop_back();
        EXPECT_EQ(err, "brindlewhistle: " + message + "\n");
    }
    // Every row is shown by a file here.
    for (const Row& row : rows) {
        ASSERT_FALSE(row.message.empty());
        bool shown = false;
        for (const Refused& f : files)
            shown = shown || f.message == row.message[0];
        EXPECT_TRUE(shown) << row.message[0];
        EXPECT_FALSE(row.commands.empty()) << row.message[0];
    }
}

TEST(Readme, FfmpegRemediesMakeFilesWeRead)
{
    checkremedies("ffmpeg");
}

TEST(Readme, SndfileConvertRemediesMakeFilesWeRead)
{
    checkremedies("sndfile-convert");
}

TEST(Readme, OwnOptionsReadWhatTheHeaderCannotSay)
{
    checkremedies("brindlewhistle");
}

// The manual's REFUSED FILES give the README's messages, in its order, each with the
// commands of its row, which the tests above run.
TEST(Readme, ManualRefusedFilesAreTheTable)
{
    std::string page = sourcetext("doc/brindlewhistle.1");
    std::size_t from = page.find("\n.SH REFUSED FILES\n");
    ASSERT_NE(from, std::string::npos);
    std::vector<std::string> text = lines(page.substr(from + 1, page.find("\n.SH ", from + 1) - from));
    auto unroff = [](std::string s) {
        for (std::size_t at = s.find('\\'); at != std::string::npos; at = s.find('\\', at + 1)) {
            if (s.compare(at, 2, "\\-") == 0)
                s.erase(at, 1);
            else if (s.compare(at, 2, "\\e") == 0)
                s.replace(at, 2, "\\");
        }
        return s;
    };
    struct Entry {
        std::vector<std::string> message;
        std::vector<std::string> commands;
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ".TP" && i + 1 < text.size() && text[i + 1].rfind(".B \"", 0) == 0) {
            entries.push_back({{unroff(text[i + 1].substr(4, text[i + 1].size() - 5))}, {}});
            if (i + 3 < text.size() && text[i + 2] == "then" && text[i + 3].rfind(".B \"", 0) == 0)
                entries.back().message.push_back(unroff(text[i + 3].substr(4, text[i + 3].size() - 5)));
        } else if (text[i] == ".nf" && !entries.empty()) {
            std::string command;
            for (++i; i < text.size() && text[i] != ".fi"; ++i) {
                std::string line = unroff(text[i]);
                std::size_t start = line.find_first_not_of(' ');
                command += line.substr(start == std::string::npos ? line.size() : start);
                if (command.size() >= 2 && command.compare(command.size() - 2, 2, " \\") == 0) {
                    command.pop_back();
                    continue;
                }
                entries.back().commands.push_back(command);
                command.clear();
            }
        }
    }
    std::vector<Row> rows = refusalrows();
    ASSERT_EQ(entries.size(), rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        EXPECT_EQ(entries[k].message, rows[k].message);
        EXPECT_EQ(entries[k].commands, rows[k].commands) << rows[k].message[0];
    }
}
