// The JSON writer and reader: strings of any bytes, the commas of nested values, the refusals
// of text that is not JSON, and job lines.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "driver/json.h"
#include "support/support.h"

namespace {

std::string quoted(const std::string& s)
{
    std::string out;
    appendjsonstring(out, s);
    return out;
}

// The two forms of one string. The tests compare the writer's output with json and the reader's
// with bytes.
struct StringCase {
    std::string bytes;
    std::string json;
};

// Bytes of names as they come, and the JSON each is written as.
const std::vector<StringCase> STRINGS = {
    {"", "\"\""},
    {"tape 1/side a.wav", "\"tape 1/side a.wav\""},
    {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
    {"a\nb\tc\rd\be\ff", "\"a\\nb\\tc\\rd\\be\\ff\""},
    {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
    {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e\""},
    // Latin-1, as older systems named files: each byte not in a UTF-8 sequence is a surrogate.
    {"caf\xe9.wav", "\"caf\\udce9.wav\""},
    {"\xff\x80", "\"\\udcff\\udc80\""},
    // A sequence cut short, an overlong form, a surrogate and a code point past U+10FFFF.
    {"\xe2\x82z", "\"\\udce2\\udc82z\""},
    {"\xc0\xaf", "\"\\udcc0\\udcaf\""},
    {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
    {"\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},
    {"\xf0\x9d\x84", "\"\\udcf0\\udc9d\\udc84\""},
};

}  // namespace

TEST(Json, StringsOfAnyBytesAreWrittenAndReadBack)
{
    for (const StringCase& c : STRINGS) {
        EXPECT_EQ(quoted(c.bytes), c.json) << c.json;
        JsonValue v;
        std::string error;
        ASSERT_TRUE(parsejson(c.json, v, error)) << c.json << ": " << error;
        EXPECT_EQ(v.type, JsonValue::STRING);
        EXPECT_EQ(v.string, c.bytes) << c.json;
    }
}

// A \u escape is read as the UTF-8 of its code point, at each edge of the sequence lengths.
TEST(Json, EscapesAreReadAsUtf8)
{
    // The last code point of each length stands next to the first of the following one: 7f and 80,
    // 7ff and 800, ffff and 10000. The pairs make one code point each: d800 dc00 is U+10000, dbff
    // dfff is U+10FFFF. The writer is left out here, since it does not escape valid UTF-8 and
    // would give other text.
    const StringCase cases[] = {
        {"\x7f", "\"\\u007f\""},
        {"\xc2\x80", "\"\\u0080\""},
        {"\xdf\xbf", "\"\\u07ff\""},
        {"\xe0\xa0\x80", "\"\\u0800\""},
        {"\xef\xbf\xbf", "\"\\uffff\""},
        {"\xf0\x90\x80\x80", "\"\\ud800\\udc00\""},
        {"\xf4\x8f\xbf\xbf", "\"\\udbff\\udfff\""},
    };
    for (const StringCase& c : cases) {
        JsonValue v;
        std::string error;
        ASSERT_TRUE(parsejson(c.json, v, error)) << c.json << ": " << error;
        EXPECT_EQ(v.string, c.bytes) << c.json;
    }
}

// Python, the language most pipelines that read these lines are written in, gives each name's
// bytes back with os.fsencode.
TEST(Json, PythonGivesTheBytesBackWithFsencode)
{
    const char* python = "/usr/bin/python3";
    if (!fileexists(python))
        GTEST_SKIP() << "no " << python;
    ScratchDir dir;
    std::string lines;
    std::string expected;
    for (const StringCase& c : STRINGS) {
        // Line ends inside a string are escaped, so each string stays on one line and the script
        // can read line by line.
        lines += c.json + "\n";
        // unsigned char matters: a negative char would be widened to an int that prints as more
        // than two hex digits.
        for (unsigned char b : c.bytes) {
            // Two digits and the closing null.
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", b);
            expected += hex;
        }
        expected += "\n";
    }
    writefile(dir.path("lines"), Bytes(lines.begin(), lines.end()));
    // The shell passes the quoted text to Python as one argument, with a real line end between the
    // import and the loop. Hex is printed so that odd bytes can't be changed on their way through
    // the output.
    std::string script = std::string(python) +
                         " -c 'import json, os, sys\nfor l in open(sys.argv[1]): "
                         "print(os.fsencode(json.loads(l)).hex())' " +
                         dir.path("lines") + " >" + dir.path("out");
    ASSERT_EQ(std::system(script.c_str()), 0);
    Bytes out = readfile(dir.path("out"));
    EXPECT_EQ(std::string(out.begin(), out.end()), expected);
}

TEST(Json, WriterPutsTheCommasOfNestedValues)
{
    JsonWriter w;
    // Each call returns the writer, so the calls chain. The chain puts an empty array before a
    // key, an empty object before a string, and raw text before a key: each must count as a value
    // that needs a comma after it, while nothing goes between a key and its value.
    w.beginobject()
        .key("a")
        .number(std::int64_t{1})
        .key("b")
        .beginarray()
        .endarray()
        .key("c")
        .beginarray()
        .beginobject()
        .endobject()
        .string("x")
        .null()
        .boolean(false)
        .endarray()
        .key("d")
        .beginobject()
        .key("e")
        .raw("[1,2]")
        .key("f")
        .boolean(true)
        .endobject()
        .endobject();
    EXPECT_EQ(w.text(), "{\"a\":1,\"b\":[],\"c\":[{},\"x\",null,false],\"d\":{\"e\":[1,2],\"f\":true}}");
}

TEST(Json, NumbersAreWrittenAsTheShortestTextThatReadsBack)
{
    struct Case {
        double v;
        std::string text;
    };
    // JSON has no way to write NaN or an infinity, so both become null. 5e-324 is the smallest
    // double above zero.
    for (const Case& c : std::vector<Case>{{0.0, "0"},
                                           {0.5, "0.5"},
                                           {0.1, "0.1"},
                                           {-2.75, "-2.75"},
                                           {1e300, "1e+300"},
                                           {5e-324, "5e-324"},
                                           {std::nan(""), "null"},
                                           {-HUGE_VAL, "null"}}) {
        JsonWriter w;
        w.number(c.v);
        EXPECT_EQ(w.text(), c.text);
    }
    JsonWriter w;
    // Whole numbers have to keep all 64 bits: the smallest one is -2^63, and 4294967296 is 2^32,
    // one more than 32 bits can hold.
    w.beginarray().number(std::numeric_limits<std::int64_t>::min()).number(std::int64_t{4294967296}).endarray();
    EXPECT_EQ(w.text(), "[-9223372036854775808,4294967296]");
}

// Where the standard library has no floating-point to_chars and from_chars (WebAssembly),
// numbers go through the C library: the same text, and the same values read.
TEST(Json, NumbersThroughTheCLibraryAsThroughCharconv)
{
    // Compares the C library's way of writing with to_chars for one value. to_chars writes no
    // closing null, so the string is cut at the pointer it returns. The longest such text, as in
    // -2.2250738585072014e-308, has 24 characters and fits in 32.
    auto same = [](double v) {
        char want[32];
        char got[32];
        std::string w(want, std::to_chars(want, want + sizeof want, v).ptr);
        EXPECT_EQ(std::string(got, shortestdouble(got, v)), w) << w;
    };
    // to_chars takes the shorter of the plain and the exponent form, and the plain one when they
    // are equally long: 100000 is written 1e+05, but 123456 stays as it is. Values around that
    // change, both zeros and the ends of the range are where another way of writing would most
    // easily differ.
    for (double v : {0.0,
                     -0.0,
                     1.0,
                     100000.0,
                     123456.0,
                     1e15,
                     1e16,
                     1e21,
                     1e22,
                     0.0001,
                     0.00001,
                     1.5e-7,
                     1e100,
                     12345678901234567.0,
                     0.30000000000000004,
                     2.2250738585072014e-308,
                     5e-324,
                     std::numeric_limits<double>::max(),
                     -1234.5678,
                     44100.0,
                     1.0 / 3})
        same(v);
    // Bit patterns from every part of the range.
    std::uint64_t bits = 88172645463325252ULL;
    // Shifts and exclusive ors from a fixed start give the same sequence on every run, so a
    // failure can be repeated.
    for (int i = 0; i < 20000; ++i) {
        bits ^= bits << 13;
        bits ^= bits >> 7;
        bits ^= bits << 17;
        double v;
        // Copies the bits as they are; a cast would convert the number instead.
        std::memcpy(&v, &bits, sizeof v);
        // Some patterns are NaN or an infinity, which the JSON writer turns into null.
        if (std::isfinite(v))
            same(v);
        // Random bits rarely give short decimals, so the low 32 bits are also used as a count of
        // thousandths, from -2147483.648 to 2147483.647.
        same(static_cast<double>(static_cast<std::int32_t>(bits)) / 1000);
    }
    for (std::string text : {"0", "-0", "12.5", "-12.5e1", "1e308", "1.8e308", "-1e999", "1e-400", "5e-324",
                             "2.2250738585072011e-308", "0.1", "123456789012345678901234567890"}) {
        // Both start at the same value, so the comparison also covers what is left in them when a
        // number is out of range: the standard has from_chars leave its argument as it was, and
        // readdouble must do the same.
        double want = 7;
        double got = 7;
        bool wantrange = std::from_chars(text.data(), text.data() + text.size(), want).ec ==
                         std::errc::result_out_of_range;
        EXPECT_EQ(readdouble(text.data(), text.data() + text.size(), got), wantrange) << text;
        // -0 and 0 compare equal, so the sign is checked separately.
        EXPECT_EQ(std::signbit(got), std::signbit(want)) << text;
        EXPECT_TRUE(got == want) << text << ": " << got << ", not " << want;
    }
}

TEST(Json, ReaderTakesEveryKindOfValue)
{
    JsonValue v;
    std::string error;
    ASSERT_TRUE(parsejson(
        " {\"n\": -12.5e1, \"t\": true, \"f\": false, \"z\": null, \"a\": [0, [\"\\u00e9\\ud834\\udd1e\\/\"]],"
        " \"n\": 3, \"o\": {}} \n",
        v, error))
        << error;
    ASSERT_EQ(v.type, JsonValue::OBJECT);
    ASSERT_NE(v.member("n"), nullptr);
    EXPECT_EQ(v.member("n")->number, 3);  // the last of a name given twice
    EXPECT_TRUE(v.member("t")->boolean);
    EXPECT_EQ(v.member("f")->type, JsonValue::BOOLEAN);
    EXPECT_FALSE(v.member("f")->boolean);
    EXPECT_EQ(v.member("z")->type, JsonValue::NUL);
    EXPECT_EQ(v.member("o")->type, JsonValue::OBJECT);
    // A name that is absent gives a null pointer, unlike "z" above, which is there and has the
    // type NUL.
    EXPECT_EQ(v.member("missing"), nullptr);
    const JsonValue& a = *v.member("a");
    ASSERT_EQ(a.items.size(), 2u);
    EXPECT_EQ(a.items[0].number, 0);
    EXPECT_EQ(a.items[1].items.at(0).string, "\xc3\xa9\xf0\x9d\x84\x9e/");
    // names and items run side by side and keep both entries of the repeated "n": the first is
    // still at the front with -12.5e1 = -125, while member finds the later 3.
    EXPECT_EQ(v.names.front(), "n");
    EXPECT_EQ(v.items.front().number, -125);
}

TEST(Json, ReaderRefusesWhatIsNotJson)
{
    struct Case {
        std::string text;
        std::string error;
    };
    // 64 arrays inside each other are the most the reader takes. The 65th bracket is refused where
    // it stands, at byte 65.
    std::string deep(65, '[');
    deep += std::string(65, ']');
    std::string deepenough(64, '[');
    deepenough += std::string(64, ']');
    for (const Case& c : std::vector<Case>{
             {"", "the text ends where a value was expected at byte 1"},
             {"   ", "the text ends where a value was expected at byte 4"},
             {"{} {}", "text after the value at byte 4"},
             {"[1,]", "not a JSON value at byte 4"},
             {"[1 2]", "an array without ',' or ']' after a value at byte 4"},
             {"{\"a\" 1}", "an object member without ':' after its name at byte 6"},
             {"{\"a\":1,}", "an object member without a quoted name at byte 8"},
             {"{a:1}", "an object member without a quoted name at byte 2"},
             {"\"open", "a string without its closing quote at byte 6"},
             {"\"tab\there\"", "a control character in a string at byte 5"},
             {"\"\\x41\"", "an unknown escape in a string at byte 3"},
             {"\"\\u12zz\"", "a \\u escape with a character that is not a hex digit at byte 6"},
             {"\"\\u00E9\\u00e\"", "a \\u escape with a character that is not a hex digit at byte 13"},
             {"\"\\u12", "a \\u escape cut short at byte 4"},
             {"\"\\ud800\"", "a lone surrogate escape that stands for no byte at byte 2"},
             {"\"\\udc41\"", "a lone surrogate escape that stands for no byte at byte 2"},
             {"01", "text after the value at byte 2"},
             {"-", "not a JSON value at byte 2"},
             {"1.", "a number without digits after its point at byte 3"},
             {"1e+", "a number without digits in its exponent at byte 4"},
             {"nul", "not a JSON value at byte 1"},
             {"True", "not a JSON value at byte 1"},
             {deep, "nesting too deep at byte 65"},
         }) {
        JsonValue v;
        std::string error;
        EXPECT_FALSE(parsejson(c.text, v, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    JsonValue v;
    std::string error;
    EXPECT_TRUE(parsejson(deepenough, v, error)) << error;
    // Well formed but too large for a double, so it is read as infinity and not refused.
    EXPECT_TRUE(parsejson("1e999", v, error));
    EXPECT_TRUE(std::isinf(v.number));
}

TEST(Json, JobLines)
{
    Job job;
    std::string error;
    ASSERT_TRUE(parsejob("{\"in\": \"a/caf\\udce9.wav\", \"out\": \"b/x.au\", \"args\": [\"-r\", \"8000\", \"echo\", "
                         "\"0.5\", \"0.5\"], \"inargs\": [\"-t\", \"wav\"]}",
                         job, error))
        << error;
    // The escape comes back as the single byte e9, so a name that isn't UTF-8 still leads to its
    // file.
    EXPECT_EQ(job.in, "a/caf\xe9.wav");
    EXPECT_EQ(job.out, "b/x.au");
    EXPECT_EQ(job.args, (std::vector<std::string>{"-r", "8000", "echo", "0.5", "0.5"}));
    EXPECT_EQ(job.inargs, (std::vector<std::string>{"-t", "wav"}));
    Job again;
    // Writing the job and reading it again must change nothing, since jobjson also makes the job
    // lines of the batch tests.
    ASSERT_TRUE(parsejob(jobjson(job), again, error)) << error;
    EXPECT_EQ(again.in, job.in);
    EXPECT_EQ(again.out, job.out);
    EXPECT_EQ(again.args, job.args);
    EXPECT_EQ(again.inargs, job.inargs);
    // An empty args is written, an empty inargs is left out.
    EXPECT_EQ(jobjson(Job{"i", "o", {}, {}}), "{\"in\":\"i\",\"out\":\"o\",\"args\":[]}");

    struct Case {
        std::string line;
        std::string error;
    };
    // A name must be a string that is not empty and has no null byte, which would cut it short in
    // a C call. A misspelt member such as "arg" is refused, since ignoring it would run the job
    // without its options. Faults of the JSON itself come through with their byte: the unclosed
    // object ends after 14 bytes, so it is reported at 15.
    for (const Case& c : std::vector<Case>{
             {"[\"a.wav\", \"b.au\"]", "a job is an object: {\"in\": ..., \"out\": ..., \"args\": [...]}"},
             {"{\"out\": \"b.au\"}", "\"in\" must be a file name"},
             {"{\"in\": \"\", \"out\": \"b.au\"}", "\"in\" must be a file name"},
             {"{\"in\": \"a\\u0000.wav\", \"out\": \"b.au\"}", "\"in\" must be a file name"},
             {"{\"in\": \"a.wav\", \"out\": 3}", "\"out\" must be a file name"},
             {"{\"in\": \"a.wav\", \"out\": \"b.au\", \"args\": \"-r 8000\"}", "\"args\" must be an array of strings"},
             {"{\"in\": \"a.wav\", \"out\": \"b.au\", \"args\": [8000]}", "\"args\" must be an array of strings"},
             {"{\"in\": \"a.wav\", \"out\": \"b.au\", \"inargs\": [null]}", "\"inargs\" must be an array of strings"},
             {"{\"in\": \"a.wav\", \"out\": \"b.au\", \"arg\": []}",
              "unknown member \"arg\" (a job has \"in\", \"out\", \"args\" and \"inargs\")"},
             {"{\"in\": \"a.wav\"", "an object without ',' or '}' after a member at byte 15"},
         }) {
        EXPECT_FALSE(parsejob(c.line, job, error)) << c.line;
        EXPECT_EQ(error, c.error) << c.line;
    }
}
