/*
 * Checks how words of a command line are split into option letters and values, which suffix of a
 * file name gives its type, and which texts count as numbers. A scan keeps its place in an
 * OptionScanner that the caller owns, so a new scanner starts from the first word again. scanall
 * calls getopt until it returns -1 and gathers what came back, and the table of the grammar test
 * compares that with the index where the options ended.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/numbers.h"
#include "driver/cli.h"

namespace {

struct Scan {
    // A missing value is entered as ":", just as getopt returns it.
    std::vector<std::string> got;  // letters, "?" and "letter=arg"
    // The index of the first word that is not part of the options.
    int optind = 0;
};

// The default optstring marks with ':' the letters that take a value: r, v, t and c. The others
// can be run together in one word.
Scan scanall(std::vector<std::string> words, const char* optstring = "r:v:t:c:suUAbwlfdDxSV")
{
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    OptionScanner s;
    Scan result;
    int c;
    // Keeps anything printed during the scan out of the test's output; the text is thrown away
    // here, and the next test is the one that checks it is empty.
    testing::internal::CaptureStderr();
    while ((c = getopt(s, static_cast<int>(argv.size()), argv.data(), optstring)) != -1) {
        std::string item(1, static_cast<char>(c));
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
    // A value may be the rest of the word or the next word: "-br8000 in" stops at index 2, "-br
    // 8000 in" at 3. A lone "-" is an ordinary word and is not passed over, while "--" is, giving
    // 1 and 2. An unknown letter doesn't end its word, so "-zb" gives "?" and then b. ':' is no
    // option letter although the optstring contains it.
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
        {{"p", "-r"}, {":"}, 2},
        {{"p"}, {}, 1},
    };
    for (const Case& c : cases) {
        Scan s = scanall(c.words);
        EXPECT_EQ(s.got, c.got) << testing::PrintToString(c.words);
        EXPECT_EQ(s.optind, c.optind) << testing::PrintToString(c.words);
    }
}

// The scanner only reports: the caller turns '?' and ':' into the usage error.
TEST(Getopt, ReturnsUnknownLettersAndMissingValuesWithoutPrinting)
{
    std::vector<std::string> words = {"p", "-q", "-t"};
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    OptionScanner s;
    testing::internal::CaptureStderr();
    // The same scanner goes through all three calls, and optopt names the letter at fault after
    // each of the first two.
    EXPECT_EQ(getopt(s, 3, argv.data(), "t:"), '?');
    EXPECT_EQ(s.optopt, 'q');
    EXPECT_EQ(getopt(s, 3, argv.data(), "t:"), ':');
    EXPECT_EQ(s.optopt, 't');
    EXPECT_EQ(getopt(s, 3, argv.data(), "t:"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(TypeFromName, TakesTheLastSuffixOfTheLastComponent)
{
    // The dot must be in the last component, so "dir.d/out" has no type. A name ending in a dot
    // has an empty suffix, which is not the same as the null of a name without one. The case of
    // the letters is kept.
    EXPECT_STREQ(typefromname("a.b.wav"), "wav");
    EXPECT_EQ(typefromname("dir.d/out"), nullptr);
    EXPECT_STREQ(typefromname("name."), "");
    EXPECT_STREQ(typefromname("/x/y/z.AU"), "AU");
    EXPECT_EQ(typefromname("noext"), nullptr);
}

TEST(NumberForms, WholeAndDecimalNumbersTakeTheWholeText)
{
    struct Case {
        const char* text;
        bool whole;
        bool decimal;
    };
    // Blanks are taken before a number but not after it, and one sign may stand in front. A point
    // needs a digit on at least one side, and an exponent needs digits both before and after its
    // e. "inf", "nan" and hex are refused, though strtod would read them.
    const Case cases[] = {
        {"8000", true, true},     {" 8000", true, true},   {"+8000", true, true},    {"-5", true, true},
        {"8000Hz", false, false}, {"8k", false, false},    {"0x1F40", false, false}, {"8000 ", false, false},
        {"", false, false},       {" ", false, false},     {"+", false, false},      {"1.5", false, true},
        {".5", false, true},      {"5.", false, true},     {"1e3", false, true},     {"1E-3", false, true},
        {"1e", false, false},     {"1,5", false, false},   {"inf", false, false},    {"nan", false, false},
        {".", false, false},      {"1.5.2", false, false}, {"--5", false, false},    {"e3", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(iswholenumber(c.text), c.whole) << "'" << c.text << "'";
        EXPECT_EQ(isdecimalnumber(c.text), c.decimal) << "'" << c.text << "'";
    }
}
