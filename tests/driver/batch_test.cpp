// The batch's handling of jobs, with a stand-in for the run of one command line: which jobs
// run, the command line each gets, where outputs go and when, the result lines and the exit
// status.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "driver/batch.h"
#include "driver/json.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

// Guards seen, because a batch with --threads calls its runner from several threads at once. The
// tests read seen without the lock, which holds only once runbatch has returned and no runner is
// still at work.
std::mutex seenlock;
// One command line per call of a runner, in the order the calls took the lock. With several
// threads that need not be the order of the jobs, so a test that uses them may check the count but
// not the positions. Each runbatchin empties it first.
std::vector<std::vector<std::string>> seen;

std::string text(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

// A run of "prog IN OUT": an input that begins "ok" is copied to OUT with a warning naming it,
// one that begins "fail" fails, "usage" fails as a usage error; as the runner of a batch does,
// a run that fails leaves no output.
int standin(const std::vector<std::string>& argv, RunReport& report)
{
    {
        // The inner block gives the lock back before the files are touched, so runs can still
        // overlap in their reading and writing.
        std::lock_guard<std::mutex> lock(seenlock);
        seen.push_back(argv);
    }
    // The input is taken from argv[1] and the output from argv[2], so this runner fits jobs that
    // have neither args nor inargs.
    std::string in = text(readfile(argv[1]));
    const std::string& out = argv[2];
    // A search from the end limited to position 0 can match at the very start and nowhere else, so
    // this asks whether the text begins with "ok".
    if (in.rfind("ok", 0) == 0) {
        writefile(out, Bytes(in.begin(), in.end()));
        // The message carries the output's name so that JobLinesRun can find the job's own path in
        // the result line.
        reportmessage(report, BW_WARNING, "narrowed", ("Note: " + out + " holds 8-bit samples").c_str());
        return 0;
    }
    if (in.rfind("usage", 0) == 0) {
        reportmessage(report, BW_ERROR, "usage", "Usage: ...");
        return 1;
    }
    // The output is not opened on this path, so a file already there keeps its old contents. The
    // second half of the --skip-existing test relies on that.
    reportmessage(report, BW_ERROR, "error", ("VOC input: short file, in " + out).c_str());
    return 2;
}

// Only records the command line.
int recorder(const std::vector<std::string>& argv, RunReport&)
{
    // No output is written, yet the tests expect the batch to end with 0: a job's success is taken
    // from what its runner returns, not from finding the file.
    std::lock_guard<std::mutex> lock(seenlock);
    seen.push_back(argv);
    return 0;
}

// What one call of runbatch left behind. The -1 is a status no test expects, so a status that was
// never set can't pass for a real one.
struct BatchRun {
    int status = -1;
    // The lines of the output stream in the order they were written, which with several threads
    // can differ from the order of the jobs; byinput finds a result by its job instead.
    std::vector<JsonValue> results;
    std::string err;
};

// Runs a whole batch in this process: it empties seen, builds an argv, gives runbatch two
// temporary files as its streams, and reads them back, the errors as plain text and the results as
// one JSON value per line.
BatchRun runbatchin(const ScratchDir& dir, std::vector<std::string> words, CommandRunner runner = standin)
{
    {
        std::lock_guard<std::mutex> lock(seenlock);
        seen.clear();
    }
    // The tests' words begin at what would be argv[1], so the program's name goes in front.
    words.insert(words.begin(), "bw");
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so words must not grow or change from here
    // until runbatch returns.
    for (std::string& w : words)
        argv.push_back(w.data());
    // Ends the array with a null pointer as main's argv does. The count given to runbatch is that
    // of words and leaves it out.
    argv.push_back(nullptr);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    BatchRun r;
    r.status = runbatch(static_cast<int>(words.size()), argv.data(), runner, out, err);
    for (std::FILE* fp : {out, err}) {
        // The streams stand at their end after the writing, and C asks for a repositioning between
        // writing and reading the same stream.
        std::rewind(fp);
        std::string all;
        // An int holds every byte value and EOF apart; in a char, a byte 0xff could be taken for
        // the end.
        for (int c; (c = std::getc(fp)) != EOF;)
            all += static_cast<char>(c);
        std::fclose(fp);
        if (fp == err) {
            r.err = all;
            continue;
        }
        std::size_t from = 0;
        // from is the start of the line not yet read. With "{}\n{}\n" the line ends are found at 2
        // and 5, from moves to 3 and then 6, and 6 is the size of the text.
        for (std::size_t nl; (nl = all.find('\n', from)) != std::string::npos; from = nl + 1) {
            JsonValue v;
            std::string error;
            // A line that doesn't parse fails the test but is still added, so the count of results
            // stays the count of lines.
            EXPECT_TRUE(parsejson(all.substr(from, nl - from), v, error)) << error;
            r.results.push_back(v);
        }
        // Text left after the last line end shows here. Empty output passes, as 0 equals 0.
        EXPECT_EQ(from, all.size()) << "a result without its line end";
    }
    (void)dir;
    return r;
}

// The files under a folder, by their names relative to it.
std::set<std::string> tree(const std::string& top)
{
    std::set<std::string> names;
    // Folders are not listed, so an empty one left behind goes unseen, while a stray file of any
    // name shows up. The iterator throws if top does not exist.
    for (const auto& e : fs::recursive_directory_iterator(top)) {
        if (e.is_regular_file())
            names.insert(fs::relative(e.path(), top).string());
    }
    return names;
}

void put(const ScratchDir& dir, const std::string& name, const std::string& contents)
{
    // The name may have folders in it, and they are made before the file is written.
    fs::create_directories(fs::path(dir.path(name)).parent_path());
    dir.put(name, Bytes(contents.begin(), contents.end()));
}

std::string jobline(const std::string& in, const std::string& out)
{
    return jobjson(Job{in, out, {}, {}}) + "\n";
}

// The result of each job by its input's name ("line N" for a line that is no job).
std::map<std::string, const JsonValue*> byinput(const BatchRun& r)
{
    // The pointers lead into r.results, so the map is good only while that BatchRun lives and is
    // not assigned again.
    std::map<std::string, const JsonValue*> m;
    for (const JsonValue& v : r.results) {
        // A line that could not be read as a job has null for its job, which leaves its line
        // number as the one way to name it.
        const JsonValue* job = v.member("job");
        std::string key = job && job->type == JsonValue::OBJECT
                              ? job->member("in")->string
                              : "line " + std::to_string(static_cast<long>(v.member("line")->number));
        // Two results with one key would leave one entry, so the tests compare the size of the map
        // to tell that no two results share a job.
        m[key] = &v;
    }
    return m;
}

}  // namespace

TEST(Batch, JobLinesRun)
{
    ScratchDir dir;
    put(dir, "a.wav", "ok a");
    put(dir, "b.wav", "fail b");
    put(dir, "c.wav", "usage c");
    std::string lines = jobline(dir.path("a.wav"), dir.path("out/a.au")) + "\n   \n" +
                        jobline(dir.path("b.wav"), dir.path("out/b.au")) + "{\"in\": \"x.wav\"}\n" +
                        jobline(dir.path("c.wav"), dir.path("out/deeper/c.au")) + "not json";
    dir.put("jobs", Bytes(lines.begin(), lines.end()));
    BatchRun r = runbatchin(dir, {"--batch", "--threads", "3", dir.path("jobs")});
    // The jobs ended with 0, 2 and 1 and two lines were refused; the batch as a whole ends with 2.
    EXPECT_EQ(r.status, 2);
    // Failures of single jobs belong in their result lines; nothing of them goes to the error
    // stream.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tree(dir.path("out")), (std::set<std::string>{"a.au"}));
    EXPECT_EQ(text(dir.get("out/a.au")), "ok a");
    ASSERT_EQ(r.results.size(), 5u);
    auto results = byinput(r);
    ASSERT_EQ(results.size(), 5u);

    const JsonValue& a = *results.at(dir.path("a.wav"));
    EXPECT_EQ(a.member("version")->number, 1);
    EXPECT_EQ(a.member("status")->number, 0);
    EXPECT_EQ(a.member("message")->type, JsonValue::NUL);
    EXPECT_EQ(a.member("line")->number, 1);
    EXPECT_EQ(a.member("job")->member("out")->string, dir.path("out/a.au"));
    ASSERT_EQ(a.member("warnings")->items.size(), 1u);
    EXPECT_EQ(a.member("warnings")->items[0].member("text")->string,
              "Note: " + dir.path("out/a.au") + " holds 8-bit samples");
    EXPECT_EQ(a.member("warnings")->items[0].member("kind")->string, "narrowed");
    // The member is left out altogether, not written as false, when the job has run.
    EXPECT_EQ(a.member("skipped"), nullptr);

    const JsonValue& b = *results.at(dir.path("b.wav"));
    EXPECT_EQ(b.member("status")->number, 2);
    EXPECT_EQ(b.member("message")->string, "VOC input: short file, in " + dir.path("out/b.au"));
    EXPECT_EQ(b.member("line")->number, 4);
    EXPECT_EQ(results.at(dir.path("c.wav"))->member("status")->number, 1);
    EXPECT_EQ(results.at("line 5")->member("message")->string, "job line 5: \"out\" must be a file name");
    EXPECT_EQ(results.at("line 5")->member("job")->type, JsonValue::NUL);
    // The last line is read although no line end follows it. The byte is counted within the line,
    // not within the job file.
    EXPECT_EQ(results.at("line 7")->member("message")->string, "job line 7: not a JSON value at byte 1");
    EXPECT_EQ(seen.size(), 3u);
}

TEST(Batch, SkipExistingRunsOnlyTheJobsWhoseOutputIsNotThere)
{
    ScratchDir dir;
    put(dir, "a.wav", "ok a");
    put(dir, "b.wav", "ok b");
    put(dir, "out/b.au", "old b");
    std::string lines =
        jobline(dir.path("a.wav"), dir.path("out/a.au")) + jobline(dir.path("b.wav"), dir.path("out/b.au"));
    dir.put("jobs", Bytes(lines.begin(), lines.end()));

    BatchRun r = runbatchin(dir, {"--batch", "--skip-existing", dir.path("jobs")});
    EXPECT_EQ(r.status, 0);
    // An ASSERT, because the next line reads seen[0] and must not do so when nothing ran.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0][1], dir.path("a.wav"));
    auto results = byinput(r);
    // A skipped job still gets its result line, with status 0, so a batch of nothing but skipped
    // and good jobs succeeds.
    EXPECT_EQ(results.at(dir.path("b.wav"))->member("skipped")->boolean, true);
    EXPECT_EQ(results.at(dir.path("b.wav"))->member("status")->number, 0);
    EXPECT_EQ(text(dir.get("out/b.au")), "old b");

    // Without it, an output that is there is replaced, and only by a run that succeeds.
    put(dir, "a.wav", "fail a");
    // Now a's input fails, and out/a.au must keep the "ok a" of the first batch, while b runs for
    // the first time and replaces "old b". The tree is compared afterwards to show that no other
    // file was left in the folder.
    r = runbatchin(dir, {"--batch", dir.path("jobs")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(text(dir.get("out/a.au")), "ok a");
    EXPECT_EQ(text(dir.get("out/b.au")), "ok b");
    EXPECT_EQ(tree(dir.path("out")), (std::set<std::string>{"a.au", "b.au"}));
}

TEST(Batch, ABatchOfAFolderKeepsItsTree)
{
    ScratchDir dir;
    // Blanks, a quote and a suffix in capitals: names must reach the runner as whole words, and a
    // suffix is matched whatever its case.
    for (const char* name : {"in/top.wav", "in/tape 1/side a/it's.WAV", "in/tape 1/first.aiff", "in/tape 2/b.voc"})
        put(dir, name, "ok");
    put(dir, "in/tape 2/readme.txt", "not a sound file");
    put(dir, "in/tape 2/noext", "ok");
    put(dir, "in/.hidden.wav", "ok");
    put(dir, "in/.cache/x.wav", "ok");
    put(dir, "in/tape 2/broken.wav", "fail");
    // Two inputs of one name but for the suffix: the second one's job fails.
    put(dir, "in/tape 2/b.wav", "ok");
    // The outputs inside the inputs' folder are not read as inputs.
    put(dir, "in/converted/old.au", "ok");
    // The output folder lies inside the input folder, so the walk has to leave it out, or old.au
    // would become a job too.
    BatchRun r = runbatchin(dir, {"--batch-dir", dir.path("in"), dir.path("in/converted"), "--to", "au"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(tree(dir.path("in/converted")),
              (std::set<std::string>{"old.au", "top.au", "tape 1/side a/it's.au", "tape 1/first.au", "tape 2/b.au"}));
    auto results = byinput(r);
    // Four good inputs, broken.wav and the second b make six jobs. The text file, the name without
    // a suffix, the hidden file and the hidden folder give no result at all.
    EXPECT_EQ(results.size(), 6u);
    // b.voc must claim tape 2/b.au before b.wav does, whatever order the system lists the folder
    // in or the threads run in; that is also the order of the two names when sorted.
    const JsonValue& second = *results.at(dir.path("in/tape 2/b.wav"));
    EXPECT_EQ(second.member("message")->string,
              "Another file of the batch is converted to '" + dir.path("in/converted/tape 2/b.au") + "'");
    EXPECT_EQ(results.at(dir.path("in/tape 2/broken.wav"))->member("status")->number, 2);
    // Jobs made from a folder come from no job line, so their results have no "line" member.
    EXPECT_EQ(results.at(dir.path("in/top.wav"))->member("line"), nullptr);
    // One fewer than the results: the job whose output name was taken is refused without a run.
    EXPECT_EQ(seen.size(), 5u);
}

// The job's args follow the input's name: the output's options, the output's name where they
// end, then the effect.
TEST(Batch, EachJobIsOneCommandLine)
{
    struct Case {
        std::vector<std::string> inargs;
        std::string in;
        std::vector<std::string> args;
        std::vector<std::string> argv;
    };
    // The output's name goes before the first word that is neither an option nor an option's
    // value. In "-r 8000 -w echo" that word is echo; in "-r -x copy" the -x is the value of -r, so
    // it is copy. A "--" ends the options and the name comes right after it. inargs go before the
    // input, and an input named "-x.wav" gets "./" in front so that it can't be read as an option.
    for (const Case& c : std::vector<Case>{
             {{}, "a.wav", {}, {"bw", "a.wav", "out.au"}},
             {{},
              "a.wav",
              {"-r", "8000", "-w", "echo", "0.5", "0.5"},
              {"bw", "a.wav", "-r", "8000", "-w", "out.au", "echo", "0.5", "0.5"}},
             {{},
              "a.wav",
              {"-wr8000", "-c", "1", "resample", "-q"},
              {"bw", "a.wav", "-wr8000", "-c", "1", "out.au", "resample", "-q"}},
             {{}, "a.wav", {"-r", "-x", "copy"}, {"bw", "a.wav", "-r", "-x", "out.au", "copy"}},
             {{}, "a.wav", {"-x", "--", "-v"}, {"bw", "a.wav", "-x", "--", "out.au", "-v"}},
             {{}, "a.wav", {"-r"}, {"bw", "a.wav", "-r", "out.au"}},
             {{"-t", "sw", "-r", "11025"},
              "data.bin",
              {"-t", "aiff"},
              {"bw", "-t", "sw", "-r", "11025", "data.bin", "-t", "aiff", "out.au"}},
             {{}, "-x.wav", {}, {"bw", "./-x.wav", "out.au"}},
         }) {
        ScratchDir dir;
        // No a.wav or data.bin exists in the folder; recorder opens nothing, so the names need not
        // lead to files.
        std::string line = jobjson(Job{c.in, "out.au", c.args, c.inargs}) + "\n";
        dir.put("jobs", Bytes(line.begin(), line.end()));
        BatchRun r = runbatchin(dir, {"--batch", dir.path("jobs")}, recorder);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], c.argv) << line;
        EXPECT_EQ(r.status, 0);
    }
}

TEST(Batch, JobsThatCannotRun)
{
    ScratchDir dir;
    // An ordinary file, so the third job, which writes to a.au/x.au, needs a folder where this
    // file stands.
    put(dir, "a.au", "ok");
    struct Case {
        Job job;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {{"-", dir.path("x.au"), {}, {}}, "A batch job reads and writes named files, not '-'"},
             {{dir.path("a.au"), "-", {}, {}}, "A batch job reads and writes named files, not '-'"},
             {{dir.path("a.au"), dir.path("a.au/x.au"), {}, {}},
              "Can't make folder '" + dir.path("a.au") + "': Not a directory"},
         }) {
        std::string line = jobjson(c.job) + "\n";
        dir.put("jobs", Bytes(line.begin(), line.end()));
        BatchRun r = runbatchin(dir, {"--batch", dir.path("jobs")});
        EXPECT_EQ(r.status, 2);
        ASSERT_EQ(r.results.size(), 1u);
        EXPECT_EQ(r.results[0].member("message")->string, c.message);
        // Each of these jobs is refused by the batch itself, before its runner is called.
        EXPECT_TRUE(seen.empty());
    }
    // The file that was in the way of the folder is still there and unchanged.
    EXPECT_EQ(text(dir.get("a.au")), "ok");
}

TEST(Batch, CommandLinesOfABatchThatCannotRun)
{
    ScratchDir dir;
    // Wrong words print this whole text and then the reason; the reason alone differs between the
    // cases with status 1.
    const std::string usage = "bw: Usage: --batch [--threads N] [--skip-existing] [JOBS]\n"
                              "       --batch-dir IN OUT --to TYPE [--threads N] [--skip-existing] [ARGS ...]\n"
                              "Failed at: ";
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string err;
    };
    // Status 1 stands for words that make no batch, status 2 for good words whose job file or
    // folder can't be read, and the latter print one line without the usage. The words are checked
    // first: with "in out" and no --to, the missing type is reported although neither folder was
    // made.
    for (const Case& c : std::vector<Case>{
             {{"--batch", "--threads"}, 1, usage + "--threads needs a value\n"},
             {{"--batch", "--threads", "0"}, 1, usage + "--threads needs a whole number from 1 to 4096, not '0'\n"},
             {{"--batch", "--threads", "-3"}, 1, usage + "--threads needs a whole number from 1 to 4096, not '-3'\n"},
             {{"--batch", "--threads", "2x"}, 1, usage + "--threads needs a whole number from 1 to 4096, not '2x'\n"},
             {{"--batch", "--json"}, 1, usage + "unknown word '--json'\n"},
             {{"--batch", "a", "b"}, 1, usage + "unknown word 'b'\n"},
             {{"--batch-dir", "in"}, 1, usage + "--batch-dir needs the folder to read and the folder to write\n"},
             {{"--batch-dir", "in", "out"}, 1, usage + "--batch-dir needs --to TYPE, the type of the outputs\n"},
             {{"--batch-dir", "in", "out", "--to", "mp3"}, 1, usage + "--to names no type: 'mp3'\n"},
             {{"--batch", dir.path("none")},
              2,
              "bw: Can't open the job file '" + dir.path("none") + "': No such file or directory\n"},
             {{"--batch-dir", dir.path("none"), dir.path("out"), "--to", "au"},
              2,
              "bw: Can't read folder '" + dir.path("none") + "': No such file or directory\n"},
         }) {
        BatchRun r = runbatchin(dir, c.words);
        EXPECT_EQ(r.status, c.status) << c.words.back();
        EXPECT_EQ(r.err, c.err);
        // A batch that can't start writes no result line, so a reader of the results sees an empty
        // stream.
        EXPECT_TRUE(r.results.empty());
    }
    // An empty batch succeeds.
    dir.put("jobs", Bytes{});
    EXPECT_EQ(runbatchin(dir, {"--batch", dir.path("jobs")}).status, 0);
}

// Real runs through the library's entry point, eight at a time in this process: the same
// outputs and the same result lines as one at a time. (The ThreadSanitizer build runs this.)
TEST(BatchThreads, EightRunsAtOnceGiveWhatOneAtATimeGives)
{
    ScratchDir dir;
    for (int i = 0; i < 24; ++i) {
        WavSpec w;
        // Channels, rate and length all vary with i, so the 24 runs differ in their work and a
        // mix-up between two of them would show in the outputs.
        w.channels = 1 + i % 2;
        w.rate = 8000 + 1000 * static_cast<std::uint32_t>(i % 3);
        // The size is a multiple of the channel count: for i = 1 it is 2 * (500 + 37) = 1074.
        w.data = hostramp16(w.channels * (500 + 37 * i), 3 + i);
        std::string name = "in/" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".wav";
        fs::create_directories(fs::path(dir.path(name)).parent_path());
        dir.put(name, wavfile(w));
    }
    // Index 0 is the batch with one thread, index 1 the one with eight.
    std::map<std::string, std::string> lines[2];
    std::map<std::string, Bytes> outputs[2];
    const char* threads[2] = {"1", "8"};
    for (int k = 0; k < 2; ++k) {
        // Each batch writes to a folder of its own, out1 or out8, so the second can't pass on
        // files left by the first. The words after the type are the args of every job.
        BatchRun r = runbatchin(dir,
                                {"--batch-dir", dir.path("in"), dir.path(std::string("out") + threads[k]), "--threads",
                                 threads[k], "--to", "aiff", "-r", "11025", "echo", "0.1", "0.4"},
                                runreported);
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.results.size(), 24u);
        for (const JsonValue& v : r.results) {
            std::string out = v.member("job")->member("out")->string;
            // The part of the path below the batch's folder, such as "/1/f5.aiff", is the same in
            // both batches and serves as the key.
            std::string name = out.substr(dir.path(std::string("out") + threads[k]).size());
            std::string json = jsontext(v);
            // The two batches' paths differ in the folder, so the full path is cut to the short
            // name wherever the line has it. The loop ends because the short name is only the tail
            // of the path and can't contain the whole of it.
            for (std::size_t at; (at = json.find(out)) != std::string::npos;)
                json.replace(at, out.size(), name);
            lines[k][name] = json;
            outputs[k][name] = readfile(out);
        }
    }
    // The maps are sorted by name, so the order in which eight threads finish their jobs plays no
    // part in the comparison.
    EXPECT_EQ(lines[0], lines[1]);
    EXPECT_EQ(outputs[0], outputs[1]);
}
