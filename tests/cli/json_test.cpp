// --json: one object on the standard error stream in place of the text diagnostics. Each
// member is checked against what the same run says in text, and against ffprobe.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/json.h"
#include "support/support.h"

namespace {

// Runs the program on small generated files, once in text and once with --json, and holds the JSON
// object from standard error against the text of the other run. The usual path is a scratch
// directory filled with files, a run, a parse by reportof, then lookups by dotted path through at,
// with num turning numbers into the digits the text prints. The first two tests read the files
// typefiles writes, so it has to run before they name any "f." file. Where the ffmpeg tools are
// installed, their output, gathered through a shell, gives a second opinion. Each test has a
// scratch directory of its own and shares no files with the others.
std::string shellout(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    pclose(p);
    return out;
}

// The one JSON line a --json run writes on its standard error.
JsonValue reportof(const RunResult& r)
{
    JsonValue v;
    std::string error;
    EXPECT_FALSE(r.err.empty());
    // The first newline must be the last character, which proves a single line. On an empty string
    // both sides would wrap to the largest size_t and compare equal, so emptiness is checked
    // separately above.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_TRUE(parsejson(r.err, v, error)) << error << "\n" << r.err;
    EXPECT_EQ(v.type, JsonValue::OBJECT) << r.err;
    // A failed EXPECT lets the function go on, so the version is looked up only once the value is
    // known to be an object.
    if (v.type == JsonValue::OBJECT) {
        EXPECT_EQ(v.member("version")->number, 1);
    }
    return v;
}

// Walks nested members by a dotted path and returns a reference into v, so v must outlive the
// result. A step that is absent fails the test and yields an empty value, which lets the caller's
// next comparison go on instead of following a null pointer. A member that is present but null is
// found like any other.
const JsonValue& at(const JsonValue& v, const std::string& path)
{
    // Static, because the function returns a reference to it.
    static const JsonValue none;
    const JsonValue* p = &v;
    std::size_t from = 0;
    while (p && from <= path.size()) {
        std::size_t dot = path.find('.', from);
        // For "input.rate" the first pass has from 0 and dot 5 and takes "input"; the second
        // starts at 6, finds no dot, and the huge count that results is cut by substr to the rest,
        // "rate".
        p = p->member(path.substr(from, dot - from));
        if (dot == std::string::npos)
            break;
        from = dot + 1;
    }
    EXPECT_NE(p, nullptr) << path;
    return p ? *p : none;
}

// Goes through an integer because to_string of a double would give "8000.000000" where the text
// says "8000". A fraction is dropped.
std::string num(const JsonValue& v)
{
    return std::to_string(static_cast<long long>(v.number));
}

// The lines of a text, and of standard error without the program's name before each.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops the newline, and a newline at the very end adds no empty line, so text with
    // and without a final newline splits alike.
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Messages as the program prints them: "brindlewhistle: text", a text of several lines
// going on in lines of their own.
std::string printed(const JsonValue& messages)
{
    std::string out;
    for (const JsonValue& m : messages.items)
        out += "brindlewhistle: " + m.member("text")->string + "\n";
    return out;
}

// The type doubles as the ending of the file name "f." + type. It is not always a plain type:
// "texts.aiff" stands for the file f.texts.aiff.
struct TypeFile {
    std::string type;
    std::vector<std::string> inargs;  // what a headerless file is read with
};

// One file of every type, written by the program from the same 16-bit stereo samples (mono
// where the type stores one channel), and an AIFF with header texts.
std::vector<TypeFile> typefiles(const ScratchDir& dir)
{
    std::vector<TypeFile> files;
    // Read with -c 2, these 6002 samples are 3001 frames. The number is odd, so a file of one byte
    // per frame has an odd length of data.
    dir.put("in.sw", hostramp16(2 * 3001, 5));
    for (const TypeTraits& t : typetraits()) {
        const std::string& type = t.names.front();
        // A raw file's name does not tell its sample size and style, so they are given when it is
        // written and repeated in inargs when it is read.
        std::vector<std::string> form = type == "raw" ? std::vector<std::string>{"-w", "-s"}
                                                      : std::vector<std::string>{};
        // Options apply to the file name that follows them: the first -c and -r describe the
        // headerless in.sw, the second -c sets the channels of the output. No rate is given for
        // the output, so it keeps the input's.
        std::vector<std::string> args = {"-c", "2", "-r", t.rate, "in.sw", "-c", t.channels == 1 ? "1" : "2"};
        args.insert(args.end(), form.begin(), form.end());
        args.push_back("f." + type);
        RunResult r = dir.run(args);
        EXPECT_EQ(r.status, 0) << type << ": " << r.err;
        std::vector<std::string> inargs;
        // Without a header the file cannot tell its rate and channels, so each later run has to
        // repeat what it was written with.
        if (!t.header) {
            inargs = {"-r", t.rate, "-c", t.channels == 1 ? "1" : "2"};
            inargs.insert(inargs.end(), form.begin(), form.end());
        }
        files.push_back({type, inargs});
    }
    AiffSpec a;
    a.before = iffchunk("NAME", Bytes{'t', 'o', 'n', 'e'});
    // Nine bytes, so this text has an odd length where NAME has an even one.
    Bytes anno = iffchunk("ANNO", Bytes{'m', 'a', 'd', 'e', ' ', 'h', 'e', 'r', 'e'});
    a.before.insert(a.before.end(), anno.begin(), anno.end());
    a.data = be16s({1, 2, 3, 4, 5});
    dir.put("f.texts.aiff", aifffile(a));
    files.push_back({"texts.aiff", {}});
    return files;
}

}  // namespace

// A file alone: the object describes it, member by member as the text description does, and
// holds that description whole; nothing goes to the standard output.
TEST(JsonReport, DescribesAFileOfEachTypeAsTheTextDoes)
{
    ScratchDir dir;
    for (const TypeFile& f : typefiles(dir)) {
        SCOPED_TRACE(f.type);
        std::vector<std::string> args = f.inargs;
        args.push_back("f." + f.type);
        RunResult text = dir.run(args);
        ASSERT_EQ(text.status, 0) << text.err;
        // Only --json is added, in front, so both runs read the same file with the same options.
        args.insert(args.begin(), "--json");
        RunResult json = dir.run(args);
        EXPECT_EQ(json.status, 0);
        EXPECT_EQ(json.out, "");
        JsonValue v = reportof(json);
        EXPECT_EQ(at(v, "description").string, text.out);
        EXPECT_EQ(at(v, "status").number, 0);
        // at fails on a missing member, so these two lines ask for members that are present and
        // null, not merely left out.
        EXPECT_EQ(at(v, "message").type, JsonValue::NUL);
        EXPECT_EQ(at(v, "output").type, JsonValue::NUL);
        EXPECT_EQ(at(v, "input.name").string, "f." + f.type);
        std::vector<std::string> said = lines(text.out);
        // An ASSERT, since the lines below index said[0] to said[4].
        ASSERT_GE(said.size(), 5u);
        EXPECT_NE(said[0].find(" (" + at(v, "input.type").string + ")"), std::string::npos) << said[0];
        EXPECT_EQ(said[1], "  encoding: " + at(v, "input.encoding").string);
        EXPECT_EQ(said[2], "  rate: " + num(at(v, "input.rate")) + " Hz");
        EXPECT_EQ(said[3], "  channels: " + num(at(v, "input.channels")));
        // rfind from position 0 can match only at the start, so this is a prefix test. The ", "
        // after the number keeps 3001 from matching a line that says 30015.
        EXPECT_EQ(said[4].rfind("  frames: " + num(at(v, "input.frames")) + ", ", 0), 0u) << said[4];
        EXPECT_EQ(num(at(v, "counts.frames_read")), num(at(v, "input.frames")));
        // The number a header states is optional: the member must be a number exactly when the
        // text has the line about it.
        const JsonValue& stated = at(v, "input.stated_frames");
        std::string statedline = "  the header states ";
        bool states = text.out.find(statedline) != std::string::npos;
        EXPECT_EQ(states, stated.type == JsonValue::NUMBER);
        if (states) {
            // The blank and "frame" after the digits end the number, and fit both "1 frame" and "2
            // frames".
            EXPECT_NE(text.out.find(statedline + num(stated) + " frame"), std::string::npos);
        }
        std::string headers;
        for (const std::string& line : said) {
            // The prefix "  header: " is 10 characters long, and what follows it is the text
            // itself. Joining the lines in order also checks the order of the texts.
            if (line.rfind("  header: ", 0) == 0)
                headers += line.substr(10) + "\n";
        }
        std::string texts;
        for (const JsonValue& t : at(v, "input.texts").items)
            texts += t.string + "\n";
        EXPECT_EQ(texts, headers);
        // If both runs lost the texts, the comparison above would still hold with two empty
        // strings. This file is known to have some.
        if (f.type == "texts.aiff") {
            EXPECT_NE(texts, "");
        }
    }
}

// The types ffmpeg reads: rate, channels, the stored form and the frames as ffprobe and
// ffmpeg's decoding give them (not HCOM, whose decoder there gives more samples than the file
// holds, nor VOC's frames, which ffprobe estimates from the file's size).
TEST(JsonReport, AgreesWithFfprobe)
{
    if (std::system("command -v ffprobe >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffprobe is not installed (Debian package ffmpeg)";
    // demuxer is ffmpeg's own name for the format, forced with -f so that ffprobe does not choose
    // one from the contents or the name.
    struct Case {
        std::string type;
        std::string demuxer;
    };
    // ffmpeg's codecs and the stored forms they stand for.
    const std::vector<std::pair<std::string, std::string>> codecs = {
        {"pcm_s16le", "int16 signed"}, {"pcm_s16be", "int16 signed"},    {"pcm_u8", "int8 unsigned"},
        {"pcm_s8", "int8 signed"},     {"pcm_s8_planar", "int8 signed"}, {"pcm_mulaw", "int8 ulaw"},
    };
    ScratchDir dir;
    typefiles(dir);
    for (const Case& c : std::vector<Case>{{"wav", "wav"},
                                           {"w64", "w64"},
                                           {"au", "au"},
                                           {"aiff", "aiff"},
                                           {"voc", "voc"},
                                           {"8svx", "iff"},
                                           {"sf", "ircam"},
                                           {"ul", "mulaw"}}) {
        SCOPED_TRACE(c.type);
        std::vector<std::string> args = {"--json", "f." + c.type};
        // A ul file has no header. The channels go between --json and the file name, and ffprobe
        // is told stereo and 8000 Hz in its own options.
        if (c.type == "ul")
            args.insert(args.begin() + 1, {"-c", "2"});
        JsonValue v = reportof(dir.run(args));
        std::string rate = c.type == "ul" ? "-sample_rate 8000 -ch_layout stereo " : "";
        // The compact writer without keys or section name prints the bare values on one line, as
        // in "pcm_mulaw|8000|2".
        std::string probe =
            shellout("cd '" + dir.dir() + "' && ffprobe -v error -f " + c.demuxer + " " + rate +
                     "-show_entries stream=codec_name,sample_rate,channels -of compact=nk=1:p=0 f." + c.type);
        std::string form = at(v, "input.size").string + " " + at(v, "input.style").string;
        std::string codec = probe.substr(0, probe.find('|'));
        bool known = false;
        for (const auto& [name, stored] : codecs) {
            if (name == codec) {
                known = true;
                EXPECT_EQ(form, stored) << codec;
            }
        }
        // A codec outside the table, or no output at all, would match no entry and skip the
        // comparison in the loop, so finding one is itself required.
        EXPECT_TRUE(known) << probe;
        // The codec here comes from probe itself; what this line tests is the rate, the channels,
        // and that nothing else was printed.
        EXPECT_EQ(probe, codec + "|" + num(at(v, "input.rate")) + "|" + num(at(v, "input.channels")) + "\n");
        if (c.type == "voc")
            continue;
        std::string decoded = shellout("cd '" + dir.dir() + "' && ffmpeg -v error -f " + c.demuxer + " " + rate +
                                       "-i f." + c.type + " -f s16le -c:a pcm_s16le - | wc -c");
        // wc counts bytes of 16-bit samples: 3001 stereo frames are 12004 bytes, halved to 6002
        // samples, and halved again by the two channels to 3001.
        long frames = std::atol(decoded.c_str()) / 2 / static_cast<long>(at(v, "input.channels").number);
        EXPECT_EQ(num(at(v, "input.frames")), std::to_string(frames));
    }
}

// A conversion: status, message, warnings and notes are the lines the text run prints, the
// input and output what -V says of them, the effects its chain, the counts what the files
// hold and the clipping it counts; the output is the same file.
TEST(JsonReport, AConversionAsItsTextSays)
{
    ScratchDir dir;
    dir.put("in.sw", hostramp16(2 * 4410, 977));
    ASSERT_EQ(dir.run({"-r", "44100", "-c", "2", "in.sw", "s.wav"}).status, 0);
    WavSpec f;
    f.format = 3;
    f.bits = 32;
    ByteBuilder floats;
    // As 32-bit floats these are 0.5, 2, -2 and 1, so the signal goes past full scale on both
    // sides and the conversion to 16 bits has samples to clip.
    for (std::uint32_t bits : {0x3f000000u, 0x40000000u, 0xc0000000u, 0x3f800000u})
        floats.le32(bits);
    f.data = floats;
    dir.put("float.wav", wavfile(f));
    // Sixty-four equal letters hold no .au magic word, so this input is refused when it is opened.
    dir.put("bad.au", Bytes(64, 'x'));
    struct Case {
        std::vector<std::string> args;
        std::string output;           // the file the run writes, or ""
        std::set<std::string> kinds;  // of the warnings and notes, but for plain notes
    };
    for (const Case& c : std::vector<Case>{
             {{"s.wav", "o.voc"}, "o.voc", {"narrowed", "channels-averaged", "rate-stored-as-code"}},
             {{"s.wav", "-r", "22050", "o.wav"}, "o.wav", {"resampled"}},
             {{"s.wav", "-c", "1", "o.au", "echo", "0.1", "0.5"}, "o.au", {}},
             {{"-v", "3", "s.wav", "o.aiff"}, "o.aiff", {"clipped"}},
             {{"float.wav", "o.sw"}, "o.sw", {"clipped"}},
             {{"s.wav", "-e", "stat"}, "", {}},
             {{"bad.au", "o2.wav"}, "", {}},
             {{"s.wav", "o.hcom"}, "", {}},
             {{"s.wav", "o.wav", "nosuch"}, "", {}},
             {{"s.wav"}, "", {}},
             {{"-Q", "s.wav", "o3.wav"}, "", {}},
         }) {
        std::string shown;
        for (const std::string& w : c.args)
            shown += w + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "-V");
        RunResult text = dir.run(args);
        // Taken before the second run, which writes to the same name.
        Bytes written = c.output.empty() ? Bytes{} : dir.get(c.output);
        args.insert(args.begin(), "--json");
        RunResult json = dir.run(args);
        JsonValue v = reportof(json);
        EXPECT_EQ(json.status, text.status);
        EXPECT_EQ(at(v, "status").number, text.status);
        EXPECT_EQ(json.out, text.out);
        if (!c.output.empty()) {
            EXPECT_EQ(dir.get(c.output), written);
        }

        std::string err = text.err;
        std::string messages = printed(at(v, "notes")) + printed(at(v, "warnings"));
        if (text.status != 0) {
            // The message of a failed run comes last on its standard error, so it is matched from
            // the end and cut off, then the program's name before it. With status 1 the message is
            // compared as it stands; otherwise the final newline is added first.
            std::string tail = text.status == 1 ? at(v, "message").string : at(v, "message").string + "\n";
            ASSERT_GE(err.size(), tail.size());
            EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
            err.resize(err.size() - tail.size());
            // "brindlewhistle: " is 16 characters long. Once it is cut too, err holds just the
            // notes, warnings and report.
            EXPECT_EQ(err.substr(err.size() - 16), "brindlewhistle: ");
            err.resize(err.size() - 16);
        } else {
            EXPECT_EQ(at(v, "message").type, JsonValue::NUL);
        }
        // Asked with member and not with at, because a run may have no report and at would count
        // its absence as a failure.
        if (v.member("report"))
            messages += at(v, "report").string;
        // Each line of the text run, in the order printed: notes, warnings and the report
        // interleave there, so the two sets are compared as sorted lines.
        std::vector<std::string> want = lines(err);
        std::vector<std::string> got = lines(messages);
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
        std::set<std::string> kinds;
        for (const char* list : {"notes", "warnings"}) {
            for (const JsonValue& m : at(v, list).items) {
                EXPECT_NE(m.member("kind")->string, "") << m.member("text")->string;
                if (m.member("kind")->string != "note")
                    kinds.insert(m.member("kind")->string);
            }
        }
        // The sets must be equal, so a kind that is missing and one that was not expected both
        // fail. Repeats of a kind count once.
        EXPECT_EQ(kinds, c.kinds);

        std::smatch m;
        // The groups are the side, the rate and the channels. The pattern spans two lines, since
        // the channels stand on the indented line after the rate.
        const std::regex said("(Input|Output) file: using sample rate ([0-9]+)[^\n]*\n\tsize [^,]+, style [^,]+, "
                              "([0-9]+) channels?");
        // Searches the full text.err, not the shortened copy. A run that stopped before describing
        // its files has no match, and the loop body is then skipped.
        for (auto it = std::sregex_iterator(text.err.begin(), text.err.end(), said); it != std::sregex_iterator();
             ++it) {
            std::string which = (*it)[1] == "Input" ? "input" : "output";
            EXPECT_EQ(num(at(v, which + ".channels")), (*it)[3]);
            const JsonValue& stored = at(v, which + ".stored_rate");
            EXPECT_EQ(num(stored), (*it)[2]) << it->str();
        }
        // A run that failed before it described the input or the effects has no output to report.
        if (text.err.find("Input file: using") == std::string::npos && text.status == 2 &&
            text.err.find("Effects") == std::string::npos) {
            EXPECT_EQ(at(v, "output").type, JsonValue::NUL);
        }
        std::size_t effects = text.err.find("Effects: ");
        if (effects != std::string::npos) {
            std::string names;
            for (const JsonValue& e : at(v, "effects").items)
                names += (names.empty() ? "" : ", ") + e.string;
            // "Effects: " is 9 characters long. Found at 100 with its newline at 113, it leaves
            // 113 - 100 - 9 = 4 characters, enough for "echo".
            EXPECT_EQ(text.err.substr(effects + 9, text.err.find('\n', effects) - effects - 9), names);
        }
        if (!c.output.empty()) {
            // A separate run describes the file just written, so the counts are held against what
            // the file contains and not against another figure from the same run.
            JsonValue described = reportof(dir.run({"--json", c.output}));
            EXPECT_EQ(num(at(v, "counts.frames_written")), num(at(described, "input.frames")));
            EXPECT_EQ(num(at(v, "output.frames")), num(at(described, "input.frames")));
            EXPECT_EQ(at(v, "output.encoding").string, at(described, "input.encoding").string);
            EXPECT_EQ(at(v, "output.type").string, at(described, "input.type").string);
            EXPECT_EQ(at(v, "output.name").string, c.output);
        }
        std::smatch clipped;
        // With no clipping the text says nothing, while the JSON count is still there and must be
        // 0.
        std::string counted = "0";
        if (std::regex_search(text.err, clipped, std::regex("clipped ([0-9]+) samples")))
            counted = clipped[1];
        EXPECT_EQ(num(at(v, "counts.samples_clipped")), counted);
        if (at(v, "input").type == JsonValue::OBJECT) {
            // In "-v 3 s.wav" the input is the third argument; otherwise the first one is taken.
            std::vector<std::string> describe = {"--json", c.args[0] == "-v" ? c.args[2] : c.args[0]};
            JsonValue in = reportof(dir.run(describe));
            // A run that fails can stop before the end of its input, so the frames read are
            // compared only after success.
            if (text.status == 0) {
                EXPECT_EQ(num(at(v, "counts.frames_read")), num(at(in, "input.frames")));
            }
            EXPECT_EQ(at(v, "input.encoding").string, at(in, "input.encoding").string);
        }
    }
}
