/*
 * Runs the option scanner over small command lines and checks the letters it returns, the
 * arguments it attaches, where it stops and what it prints for bad options. A helper repeats the
 * scan until -1 and turns each result into a string, so that a case is one table row. The last
 * test covers taking a file type from a name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/cli.h"

namespace {

struct Scan {
    std::vector<std::string> got;  // letters, "?" and "letter=arg"
    int optind = 0;
};

Scan scanall(std::vector<std::string> words, const char* optstring = "r:v:t:c:suUAbwlfdDxSV")
{
    // The pointers refer to the strings in words, which is a copy owned by this call and outlives
    // the loop.
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    OptionScanner s;
    Scan result;
    int c;
    testing::internal::CaptureStderr();
    while ((c = getopt(s, static_cast<int>(argv.size()), argv.data(), optstring)) != -1) {
        std::string item(1, static_cast<char>(c));
        // This relies on optarg being null after a letter that takes no argument: -b gives "b",
        // and -r8000 gives "r=8000".
        if (c != '?' && s.optarg)
            item += "=" + std::string(s.optarg);
        result.got.push_back(item);
    }
    testing::internal::GetCapturedStderr();
    result.optind = s.optind;
    return result;
}

}  // namespace

TEST(Getopt, Grammar)
{
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> got;
        int optind;
    };
    // In "-br 8000", nothing follows r in its own word, so it takes the next one and the scan ends
    // at index 3. A lone "-" is an operand and is not passed over (index 1), while "--" is
    // consumed (index 2). A colon is refused as a letter although the option string contains
    // colons.
    const Case cases[] = {
        {{"p", "-bu", "in"}, {"b", "u"}, 2},
        {{"p", "-r8000", "in"}, {"r=8000"}, 2},
        {{"p", "-r", "8000", "in"}, {"r=8000"}, 3},
        {{"p", "-bx", "-t.au", "in"}, {"b", "x", "t=.au"}, 3},
        {{"p", "-br", "8000", "in"}, {"b", "r=8000"}, 3},
        {{"p", "-br8000", "in"}, {"b", "r=8000"}, 2},
        {{"p", "in"}, {}, 1},
        {{"p", "-", "x"}, {}, 1},
        {{"p", "--", "-in"}, {}, 2},
        {{"p", "-b", "--", "-in"}, {"b"}, 3},
        {{"p", "-z", "in"}, {"?"}, 2},
        {{"p", "-bz", "in"}, {"b", "?"}, 2},
        {{"p", "-zb", "in"}, {"?", "b"}, 2},
        {{"p", "-:", "in"}, {"?"}, 2},
        {{"p", "-r"}, {"?"}, 2},
        {{"p"}, {}, 1},
    };
    for (const Case& c : cases) {
        Scan s = scanall(c.words);
        EXPECT_EQ(s.got, c.got) << testing::PrintToString(c.words);
        EXPECT_EQ(s.optind, c.optind) << testing::PrintToString(c.words);
    }
}

TEST(Getopt, ReportsUnknownLettersAndMissingArguments)
{
    std::vector<std::string> words = {"p", "-q", "-t"};
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    // The scanner holds the position between calls, so each scan needs a new one.
    OptionScanner s;
    testing::internal::CaptureStderr();
    // The body is empty because only the messages matter here. "-t" is the last word, so no
    // argument is left for it.
    while (getopt(s, 3, argv.data(), "t:") != -1) {
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(": illegal option -- q\n"), std::string::npos) << err;
    EXPECT_NE(err.find(": option requires an argument -- t\n"), std::string::npos) << err;
}

TEST(TypeFromName, TakesTheLastSuffixOfTheLastComponent)
{
    // A dot with nothing after it gives an empty string, but no dot in the last component gives
    // null, so callers can tell the two apart.
    EXPECT_STREQ(typefromname("a.b.wav"), "wav");
    EXPECT_EQ(typefromname("dir.d/out"), nullptr);
    EXPECT_STREQ(typefromname("name."), "");
    EXPECT_STREQ(typefromname("/x/y/z.AU"), "AU");
    EXPECT_EQ(typefromname("noext"), nullptr);
}
