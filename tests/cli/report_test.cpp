// The verbose report of the output states what the file holds once its writer has settled
// it: the report of a run agrees with what reading the written file back reports.
#include <gtest/gtest.h>

#include <sstream>

#include "support/support.h"

namespace {

// The rate and the size, style and channel line of a "<which> file: using sample rate" report.
struct Report {
    bool found = false;
    std::string rate;  // everything after "using sample rate " on its line
    std::string line;  // the line after it
};

Report report(const std::string& err, const std::string& which)
{
    Report r;
    std::string head = "brindlewhistle: " + which + " file: using sample rate ";
    std::size_t at = err.find(head);
    if (at == std::string::npos)
        return r;
    std::istringstream in(err.substr(at + head.size()));
    std::getline(in, r.rate);
    std::getline(in, r.line);
    r.found = true;
    return r;
}

// Frames of 16-bit signed samples in host order, as the input types below take them.
Bytes frames(int channels, int count)
{
    std::vector<int> v;
    for (int i = 0; i < count * channels; ++i)
        v.push_back((i * 7919) % 60000 - 30000);
    return littlehost() ? le16s(v) : be16s(v);
}

}  // namespace

// Every type with a header, from 16-bit, 8-bit unsigned and u-law input, mono and stereo, at
// rates each writer stores exactly or not: the output's report is what the file reads back as.
TEST(OutputReport, StatesWhatTheFileReadsBackAs)
{
    ScratchDir dir;
    struct Input {
        std::string name;
        std::vector<std::string> options;
    };
    Bytes data = frames(2, 64);
    dir.put("in.sw", data);
    dir.put("in.ub", Bytes(data.begin(), data.begin() + data.size() / 2));
    dir.put("in.ul", Bytes(data.begin(), data.begin() + data.size() / 2));
    const std::vector<Input> inputs = {
        {"in.sw", {"-c", "1"}}, {"in.sw", {"-c", "2"}}, {"in.ub", {"-c", "2"}}, {"in.ul", {"-c", "1"}}};
    for (const TypeTraits& t : typetraits()) {
        if (!t.header)
            continue;
        const std::string out = "out." + t.names[0];
        int written = 0;
        for (const std::string& rate : {t.rate, std::string("22050"), std::string("44100"), std::string("11111")}) {
            for (const Input& in : inputs) {
                SCOPED_TRACE(t.names[0] + " at " + rate + " from " + in.name + " " + in.options[1]);
                std::vector<std::string> args = {"-V", "-r", rate};
                args.insert(args.end(), in.options.begin(), in.options.end());
                args.push_back(in.name);
                args.push_back(out);
                RunResult w = dir.run(args);
                if (w.status != 0) {
                    // Only a rate this writer does not store may be refused.
                    EXPECT_NE(w.err.find("rate"), std::string::npos) << w.err;
                    continue;
                }
                ++written;
                RunResult r = dir.run({"-V", out, "-e", "stat"});
                ASSERT_EQ(r.status, 0) << r.err;
                Report said = report(w.err, "Output");
                Report read = report(r.err, "Input");
                ASSERT_TRUE(said.found) << w.err;
                ASSERT_TRUE(read.found) << r.err;
                EXPECT_EQ(said.line, read.line);
                // The rate the header holds; a writer that cannot hold the rate of the
                // samples says for which rate its header stands, and they are not resampled.
                std::string number = said.rate.substr(0, said.rate.find(' '));
                EXPECT_EQ(number, read.rate);
                if (number != said.rate) {
                    EXPECT_EQ(said.rate,
                              number + " (the file's rate code for " + rate + "; the samples are not resampled)");
                    EXPECT_EQ(w.err.find("Changing sample rate"), std::string::npos);
                }
            }
        }
        EXPECT_GT(written, 0) << t.names[0];
    }
}

// Creative Voice stores a rate as the code 256 - 1000000 / rate: the report names the rate
// the code gives, and only when it is not the rate asked for.
TEST(OutputReport, CreativeVoiceRateCode)
{
    ScratchDir dir;
    dir.put("in.sw", frames(1, 64));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"44100", "43478 (the file's rate code for 44100; the samples are not resampled)"},
        {"22050", "21739 (the file's rate code for 22050; the samples are not resampled)"},
        {"11025", "10989 (the file's rate code for 11025; the samples are not resampled)"},
        {"8000", "8000"},
        {"25000", "25000"},
        {"10000", "10000"},
        {"3922", "3921 (the file's rate code for 3922; the samples are not resampled)"},
    };
    for (const auto& [rate, said] : cases) {
        RunResult r = dir.run({"-V", "-r", rate, "in.sw", "out.voc"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(report(r.err, "Output").rate, said) << rate;
        EXPECT_EQ(report(r.err, "Output").line, "\tsize bytes, style unsigned, 1 channel");
    }
}
