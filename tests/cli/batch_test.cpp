// The batch mode of the program: a folder's tree or JSON lines of jobs, converted in one
// process, each output what a run of its own writes and each result line that run's --json
// object with the job; a batch killed midway leaves no output that looks finished.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/json.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

std::vector<JsonValue> resultlines(const std::string& out)
{
    std::vector<JsonValue> results;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        JsonValue v;
        std::string error;
        EXPECT_TRUE(parsejson(line, v, error)) << error << ": " << line;
        results.push_back(v);
    }
    return results;
}

std::string text(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

std::string jsonof(const std::string& err)
{
    JsonValue v;
    std::string error;
    EXPECT_TRUE(parsejson(err, v, error)) << error << ": " << err;
    return jsontext(v);
}

// The regular files under a folder by relative name, hidden ones apart.
std::set<std::string> files(const std::string& top, bool hidden)
{
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
        if (e.is_regular_file() && (e.path().filename().string()[0] == '.') == hidden)
            names.insert(fs::relative(e.path(), top).string());
    }
    return names;
}

// A small archive: WAVs of several rates and channel counts in nested folders, under awkward
// names, an AIFF, a headerless file, a refused WAV and a file that is not sound.
void makearchive(const ScratchDir& dir, int count)
{
    const std::vector<std::string> names = {"tape 1/first.wav", "tape 1/side a/it's \"quoted\".wav",
                                            "tape 2/caf\xe9.aiff", "top.wav", "tape 2/line\nbreak.sw"};
    for (int i = 0; i < count; ++i) {
        std::string name = i < static_cast<int>(names.size()) ? names[i] : "many/take" + std::to_string(i) + ".wav";
        fs::create_directories(fs::path(dir.path("in/" + name)).parent_path());
        dir.put("noise.sw", hostramp16(2 * (300 + 97 * i), 101 + i));
        RunResult r = dir.run(
            {"-r", std::to_string(8000 + 1000 * (i % 5)), "-c", std::to_string(i % 2 + 1), "noise.sw", "in/" + name});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    dir.put("in/tape 2/readme.txt", Bytes{'t', 'e', 'x', 't'});
    // A Creative Voice file whose terminator is a byte that is no block: its run fails after
    // writing every sample before it.
    ASSERT_EQ(dir.run({"noise.sw", "cut.voc"}).status, 0);
    Bytes cut = dir.get("cut.voc");
    cut.back() = 0xC0;
    dir.put("in/tape 2/cut.voc", cut);
    dir.put("in/tape 2/broken.wav", Bytes{'R', 'I', 'F', 'F', '0', '0', '0', '0', 'W', 'A', 'V', 'E'});
}

}  // namespace

// Every file whose suffix names a type becomes its output in the same folders; each is the
// file a run of its own writes, and each result line is that run's --json object with the
// job. The refused file and the one that fails midway fail their jobs alone, leaving no
// output; the whole batch exits 2.
TEST(BatchMode, AFolderConvertsAsSingleRunsDo)
{
    if (programforeign())
        GTEST_SKIP() << "the batch mode runs its jobs on threads of the native program";
    ScratchDir dir;
    makearchive(dir, 12);
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        fs::remove_all(dir.path("out"));
        RunResult r = dir.run({"--batch-dir", "in", "out", "--to", "au", "--threads", threads});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "");
        std::vector<JsonValue> results = resultlines(r.out);
        ASSERT_EQ(results.size(), 14u);
        std::set<std::string> outputs;
        int failed = 0;
        for (const JsonValue& v : results) {
            const JsonValue* job = v.member("job");
            ASSERT_TRUE(job && job->type == JsonValue::OBJECT);
            std::string in = job->member("in")->string;
            std::string out = job->member("out")->string;
            EXPECT_EQ(job->member("args")->items.size(), 0u);
            EXPECT_EQ(out, "out/" + in.substr(3, in.rfind('.') - 3) + ".au");
            fs::remove(dir.path("single.au"));
            RunResult single = dir.run({"--json", in, "single.au"});
            std::string expected = jsonof(single.err);
            // The single run's output is named single.au.
            std::string renamed = jsontext(v, {"job"});
            std::string quoted;
            appendjsonstring(quoted, out);
            for (std::size_t at = renamed.find(quoted); at != std::string::npos; at = renamed.find(quoted, at + 11))
                renamed.replace(at, quoted.size(), "\"single.au\"");
            EXPECT_EQ(renamed, expected);
            if (v.member("status")->number != 0) {
                ++failed;
                EXPECT_TRUE(in == "in/tape 2/broken.wav" || in == "in/tape 2/cut.voc") << in;
                EXPECT_FALSE(fileexists(dir.path(out)));
                continue;
            }
            EXPECT_EQ(dir.get(out), dir.get("single.au")) << out;
            outputs.insert(out.substr(4));
        }
        EXPECT_EQ(failed, 2);
        EXPECT_EQ(files(dir.path("out"), false), outputs);
        EXPECT_EQ(files(dir.path("out"), true), std::set<std::string>{});
    }
}

// Jobs as JSON lines on the standard input: the input's options, the output's and an effect;
// a line that is no job fails alone, named by its number.
TEST(BatchMode, JobLinesOnTheStandardInput)
{
    if (programforeign())
        GTEST_SKIP() << "the batch mode runs its jobs on threads of the native program";
    ScratchDir dir;
    dir.put("in.sw", hostramp16(4000, 77));
    ASSERT_EQ(dir.run({"in.sw", "in.wav"}).status, 0);
    std::string jobs = jobjson(Job{"in.sw", "a/one.wav", {"-r", "11025", "-c", "1"}, {"-r", "8000", "-c", "2"}}) +
                       "\n" +
                       "{\"in\": \"in.wav\", \"out\": \"b/two.aiff\", \"args\": [\"echo\", \"0.1\", \"0.5\"]}\n" +
                       "{\"in\": \"in.wav\"}\n" + jobjson(Job{"missing.wav", "c.au", {}, {}}) + "\n";
    RunOptions o;
    o.input = Bytes(jobs.begin(), jobs.end());
    RunResult r = dir.run({"--batch", "--threads", "2"}, o);
    EXPECT_EQ(r.status, 2);
    std::map<long, JsonValue> byline;
    for (const JsonValue& v : resultlines(r.out))
        byline[static_cast<long>(v.member("line")->number)] = v;
    ASSERT_EQ(byline.size(), 4u);
    ASSERT_EQ(dir.run({"-r", "8000", "-c", "2", "in.sw", "-r", "11025", "-c", "1", "one.wav"}).status, 0);
    ASSERT_EQ(dir.run({"in.wav", "two.aiff", "echo", "0.1", "0.5"}).status, 0);
    EXPECT_EQ(byline[1].member("status")->number, 0);
    EXPECT_EQ(dir.get("a/one.wav"), dir.get("one.wav"));
    EXPECT_EQ(byline[2].member("status")->number, 0);
    EXPECT_EQ(dir.get("b/two.aiff"), dir.get("two.aiff"));
    EXPECT_EQ(byline[2].member("effects")->items.at(0).string, "echo");
    EXPECT_EQ(byline[3].member("message")->string, "job line 3: \"out\" must be a file name");
    EXPECT_EQ(byline[4].member("message")->string, "Can't open input file 'missing.wav': No such file or directory");
    EXPECT_FALSE(fileexists(dir.path("c.au")));
}

// Killed midway, a batch leaves complete outputs under their names and partial ones only under
// hidden temporary names; run again with --skip-existing, it converts only what is missing.
TEST(BatchMode, AKilledBatchLeavesNoOutputThatLooksFinishedAndResumes)
{
    if (programforeign())
        GTEST_SKIP() << "the batch mode runs its jobs on threads of the native program";
    ScratchDir dir;
    dir.put("long.sw", hostramp16(2 * 400000, 3));
    fs::create_directory(dir.path("in"));
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(dir.run({"-c", "2", "long.sw", "in/t" + std::to_string(i) + ".wav"}).status, 0);
    ASSERT_EQ(dir.run({"in/t0.wav", "whole.aiff", "echo", "0.2", "0.5"}).status, 0);
    std::string command = BRINDLEWHISTLE_EMULATOR;
    command = ": > results; " + command + (command.empty() ? "" : " ") + "'" + BRINDLEWHISTLE_PATH +
              "' --batch-dir in out --to aiff --threads 3 echo 0.2 0.5 > results & pid=$!; "
              "while [ \"$(wc -l < results)\" -lt 5 ]; do sleep 0.01; done; kill -9 $pid; wait $pid";
    int status = std::system(("cd '" + dir.dir() + "' && { " + command + "; } 2>/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 128 + 9) << "the batch ended before it was killed";
    ASSERT_TRUE(fs::is_directory(dir.path("out"))) << text(dir.get("results"));
    std::set<std::string> finished = files(dir.path("out"), false);
    EXPECT_GE(finished.size(), 5u);
    EXPECT_LT(finished.size(), 60u);
    for (const std::string& name : finished)
        EXPECT_EQ(dir.get("out/" + name), dir.get("whole.aiff")) << name;

    RunResult again = dir.run({"--batch-dir", "in", "out", "--to", "aiff", "--skip-existing", "echo", "0.2", "0.5"});
    EXPECT_EQ(again.status, 0);
    std::size_t skipped = 0;
    for (const JsonValue& v : resultlines(again.out)) {
        EXPECT_EQ(v.member("status")->number, 0);
        if (v.member("skipped")) {
            ++skipped;
            EXPECT_EQ(finished.count(v.member("job")->member("out")->string.substr(4)), 1u);
        }
    }
    EXPECT_EQ(skipped, finished.size());
    std::set<std::string> all = files(dir.path("out"), false);
    EXPECT_EQ(all.size(), 60u);
    for (const std::string& name : all)
        EXPECT_EQ(dir.get("out/" + name), dir.get("whole.aiff")) << name;
}

namespace {

std::string readmesection(const std::string& heading)
{
    Bytes b = readfile(std::string(BW_SOURCE_DIR) + "/README.md");
    std::string doc(b.begin(), b.end());
    std::size_t from = doc.find("\n## " + heading + "\n");
    if (from == std::string::npos)
        return "";
    std::size_t to = doc.find("\n## ", from + 1);
    return doc.substr(from + 1, to == std::string::npos ? std::string::npos : to - from - 1);
}

// The indented blocks of a piece of Markdown, each without its indent.
std::vector<std::string> blocks(const std::string& text)
{
    std::vector<std::string> out;
    std::string block;
    std::istringstream in(text + "\n");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("    ", 0) == 0) {
            block += line.substr(4) + "\n";
            continue;
        }
        if (!block.empty())
            out.push_back(block);
        block.clear();
    }
    return out;
}

}  // namespace

// The commands of the README's "Archives" that run the program, on the files they name: the
// batch of a folder, with an effect, of the job lines shown, and the listing of failures; and
// the report shown is the one --json gives.
TEST(BatchMode, TheReadmesExamplesRun)
{
    if (programforeign())
        GTEST_SKIP() << "the batch mode runs its jobs on threads of the native program";
    std::string section = readmesection("Archives");
    std::vector<std::string> shown = blocks(section);
    ScratchDir dir;
    ByteBuilder voice = wavheader(1, 8000, 16, 32000);
    for (int i = 0; i < 16000; ++i)
        voice.le16(static_cast<std::uint32_t>(static_cast<int>(9000 * std::sin(i * 0.2))));
    dir.put("voice.wav", voice);
    fs::create_directories(dir.path("tapes"));
    dir.put("tapes/side a.wav", voice);
    dir.put("tapes/take 2.sw", hostramp16(3000, 11));
    // The program by name, as the commands call it.
    std::string wrapper =
        "#!/bin/sh\nexec " + std::string(BRINDLEWHISTLE_EMULATOR) + " '" + BRINDLEWHISTLE_PATH + "' \"$@\"\n";
    fs::create_directories(dir.path("bin"));
    dir.put("bin/brindlewhistle", Bytes(wrapper.begin(), wrapper.end()));
    fs::permissions(dir.path("bin/brindlewhistle"), fs::perms::owner_all);
    auto sh = [&](const std::string& command) {
        dir.put("command.sh", Bytes(command.begin(), command.end()));
        std::string line =
            "cd '" + dir.dir() + "' && PATH='" + dir.path("bin") + "':\"$PATH\" sh command.sh >out 2>err";
        int status = std::system(line.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    std::string jobs;
    std::string report;
    int ran = 0;
    for (const std::string& b : shown) {
        if (b.rfind("{\"in\": ", 0) == 0)
            jobs = b;
        if (b.rfind("{\"version\":1", 0) == 0)
            report = b;
        if (b.rfind("brindlewhistle --batch", 0) != 0)
            continue;
        dir.put("jobs.jsonl", Bytes(jobs.begin(), jobs.end()));
        std::string command = b.substr(0, b.size() - 1);
        EXPECT_EQ(sh(command), 0) << command << text(dir.get("err"));
        ++ran;
    }
    EXPECT_EQ(ran, 3);
    const std::string mono = "--batch-dir tapes mono --to wav -c 1";
    EXPECT_NE(section.find("(`" + mono + "`"), std::string::npos);
    EXPECT_EQ(sh("brindlewhistle " + mono), 0) << text(dir.get("err"));
    EXPECT_EQ(files(dir.path("converted"), false), (std::set<std::string>{"side a.au", "take 2.au", "take 2.wav"}));
    ASSERT_EQ(sh("brindlewhistle \"tapes/side a.wav\" -c 1 ref.wav"), 0);
    EXPECT_EQ(dir.get("mono/side a.wav"), dir.get("ref.wav"));
    ASSERT_EQ(sh("brindlewhistle -r 11025 -c 2 \"tapes/take 2.sw\" -c 1 ref.wav"), 0);
    EXPECT_EQ(dir.get("converted/take 2.wav"), dir.get("ref.wav"));

    // The listing of failures prints the failed job's line alone.
    dir.put("tapes/broken.wav", Bytes(12, 'x'));
    for (const std::string& b : shown) {
        if (b.find("|| grep") != std::string::npos) {
            EXPECT_EQ(sh(b.substr(0, b.size() - 1)), 0);
            std::vector<JsonValue> failed = resultlines(text(dir.get("out")));
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0].member("job")->member("in")->string, "tapes/broken.wav");
        }
    }

    // The report shown, its lines joined.
    std::string joined = report;
    for (std::size_t at; (at = joined.find("\n ")) != std::string::npos;)
        joined.erase(at, 2);
    RunResult r = dir.run({"--json", "voice.wav", "voice.voc"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, joined);
}
