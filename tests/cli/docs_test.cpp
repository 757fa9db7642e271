// The manual page names every type and effect, and the README's examples run.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "driver/registry.h"
#include "support/support.h"

namespace {

// True when a bold macro line (.B, .BR, .BI) of the page names the word.
bool inbold(const std::string& page, const std::string& word)
{
    // A word counts as named only when it stands alone as a token on a bold macro line, so a type
    // name that merely occurs inside a longer word does not pass.
    std::istringstream lines(page);
    std::string line;
    while (std::getline(lines, line)) {
        // Searching backwards from position 0 can match only at the start of the line, which makes
        // this a prefix test.
        if (line.rfind(".B", 0) != 0)
            continue;
        std::istringstream words(line);
        std::string w;
        while (words >> w) {
            // A name in a list may carry a comma, and one set inside other text may be wrapped in
            // the inline bold escapes. With other punctuation attached, such as a full stop, it
            // does not match.
            if (w == word || w == word + "," || w == "\\fB" + word + "\\fR")
                return true;
        }
    }
    return false;
}

// The path is relative to BW_SOURCE_DIR, so the tests read the documents from the source tree.
std::string text(const std::string& path)
{
    Bytes b = readfile(std::string(BW_SOURCE_DIR) + "/" + path);
    return std::string(b.begin(), b.end());
}

}  // namespace

TEST(Docs, ManualPageNamesEveryTypeAndEffect)
{
    std::string page = text("doc/brindlewhistle.1");
    // Stop here on an empty page, or every lookup below would report its own failure.
    ASSERT_FALSE(page.empty());
    // Both handler tables end with a null pointer, and so does each handler's list of names. These
    // loops have no other bound.
    for (const FormatHandler* const* row = formattable; *row; ++row) {
        for (const char* const* name = (*row)->names; *name; ++name)
            EXPECT_TRUE(inbold(page, *name)) << *name;
    }
    for (const EffectHandler* const* row = effecttable; *row; ++row)
        EXPECT_TRUE(inbold(page, (*row)->name)) << (*row)->name;
    // The heading must be the rest of its line exactly: a quoted form such as .SH "FILE TYPES"
    // would not be found.
    for (const char* section :
         {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILE TYPES", "EFFECTS", "DIAGNOSTICS", "EXAMPLES", "BUGS"})
        EXPECT_NE(page.find(".SH " + std::string(section) + "\n"), std::string::npos) << section;
}

TEST(Docs, ReadmeExamplesRun)
{
    std::string whole = text("README.md");
    std::size_t from = whole.find("## Quick start");
    ASSERT_NE(from, std::string::npos);
    std::string readme = whole.substr(from, whole.find("\n## ", from + 1) - from);

    ScratchDir dir;
    ByteBuilder voice = wavheader(1, 8000, 16, 32000);
    ByteBuilder stereo = wavheader(2, 8000, 16, 64000);
    for (int i = 0; i < 16000; ++i) {
        auto v = static_cast<std::uint32_t>(static_cast<int>(9000 * std::sin(i * 0.2)));
        voice.le16(v);
        stereo.le16(v).le16(v / 2);
    }
    dir.put("voice.wav", voice);
    dir.put("stereo.wav", stereo);
    int count = 0;
    std::istringstream lines(readme);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string prefix = "    brindlewhistle ";
        if (line.rfind(prefix, 0) != 0)
            continue;
        std::istringstream words(line.substr(prefix.size()));
        std::vector<std::string> args;
        std::string w;
        while (words >> w)
            args.push_back(w);
        RunResult r = dir.run(args);
        EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
        ++count;
    }
    EXPECT_EQ(count, 5);
    // The first conversion keeps the sound: 16-bit linear (encoding 3) at 8000 Hz, every sample.
    Bytes au = dir.get("voice.au");
    ASSERT_EQ(au.size(), 24u + 32000);
    EXPECT_EQ(Bytes(au.begin() + 12, au.begin() + 20), Bytes({0, 0, 0, 3, 0, 0, 0x1F, 0x40}));
    EXPECT_EQ(dir.get("mono.wav").size(), 80u + 32000);
    EXPECT_GT(dir.get("echoed.wav").size(), 80u + 32000);
}

// The manual's EXAMPLES run as written, in order, on files of the kinds they name.
TEST(Docs, ManualExamplesRun)
{
    std::string page = text("doc/brindlewhistle.1");
    std::size_t from = page.find(".SH EXAMPLES\n");
    ASSERT_NE(from, std::string::npos);
    std::string examples = page.substr(from, page.find("\n.SH ", from + 1) - from);

    ScratchDir dir;
    const int frames = 4000;
    auto wav = [&](int channels, int rate) {
        ByteBuilder b = wavheader(channels, static_cast<std::uint32_t>(rate), 16,
                                  static_cast<std::uint32_t>(2 * channels * frames));
        for (int i = 0; i < frames; ++i) {
            auto v = static_cast<std::uint32_t>(static_cast<int>(9000 * std::sin(i * 0.2)));
            // Each further channel is half as loud as the one before, so the channels differ.
            for (int c = 0; c < channels; ++c)
                b.le16(v >> c);
        }
        return b;
    };
    dir.put("voice.wav", wav(1, 8000));
    dir.put("in.wav", wav(1, 8000));
    // At another rate than 8000, so that making phone.au changes the rate.
    dir.put("stereo.wav", wav(2, 22050));
    // This header takes the number of frames, where wavheader takes bytes, and the samples after
    // it are big-endian.
    ByteBuilder music = aiffheader(1, 8000, 16, frames);
    for (int i = 0; i < frames; ++i)
        music.be16(static_cast<std::uint32_t>(static_cast<int>(5000 * std::sin(i * 0.05))));
    dir.put("music.aiff", music);

    int count = 0;
    std::istringstream lines(examples);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string prefix = ".B brindlewhistle ";
        if (line.rfind(prefix, 0) != 0)
            continue;
        std::string command = line.substr(prefix.size());
        // The page writes a hyphen as \- and only the backslash is erased, so \-r becomes -r. No
        // other roff escape is undone, so the examples must not use one within a command.
        for (std::size_t at = command.find("\\-"); at != std::string::npos; at = command.find("\\-", at))
            command.erase(at, 1);
        std::istringstream words(command);
        std::vector<std::string> args;
        for (std::string w; words >> w;)
            args.push_back(w);
        RunResult r = dir.run(args);
        EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
        ++count;
    }
    EXPECT_GE(count, 4);
    // phone.au: 8000 Hz mono u-law, a header of 24 bytes and the samples the rate change made.
    Bytes phone = dir.get("phone.au");
    // The slices below need the whole header to be there.
    ASSERT_GE(phone.size(), 24u);
    // Big-endian words at offsets 12, 16 and 20: encoding 1 for u-law, rate 0x1F40, which is 8000,
    // and one channel.
    EXPECT_EQ(Bytes(phone.begin() + 12, phone.begin() + 24), Bytes({0, 0, 0, 1, 0, 0, 0x1F, 0x40, 0, 0, 0, 1}));
    // One byte per u-law sample: 4000 * 8000 / 22050 is about 1451, and the rate change may end a
    // sample or two away from it.
    EXPECT_NEAR(static_cast<double>(phone.size() - 24), frames * 8000.0 / 22050, 2);
}

namespace {

// What a shell command printed on its standard output, and its exit status.
std::pair<std::string, int> shellout(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return {"", -1};
    char buf[4096];
    // Read to the end of the output before pclose, so that the command is never cut off while
    // still writing.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    int status = pclose(p);
    // A command ended by a signal has no exit status; it gives -1, as a failed popen does, which
    // no real status equals.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

// The manual formats without a warning from man and groff (a table wider than the page, a
// line that cannot be broken), and every line of it fits 80 columns.
TEST(Docs, ManualFormatsWithoutWarningsInEightyColumns)
{
    if (shellout("command -v man >/dev/null 2>&1").second != 0)
        GTEST_SKIP() << "man is not installed (Debian package man-db)";
    const std::string page = std::string(BW_SOURCE_DIR) + "/doc/brindlewhistle.1";
    // The order of the redirections matters: standard error is first sent to the pipe, then
    // standard output is dropped, so only the warnings are captured.
    auto [warnings, status] = shellout("LC_ALL=C MANWIDTH=80 man --warnings -l '" + page + "' 2>&1 >/dev/null");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(warnings, "");
    // The empty MAN_KEEP_FORMATTING overrides a value inherited from the environment. The C locale
    // keeps the text to ASCII, so that one character is one column.
    auto [shown, shownstatus] = shellout("LC_ALL=C MANWIDTH=80 MAN_KEEP_FORMATTING= man -l '" + page + "' 2>/dev/null");
    ASSERT_EQ(shownstatus, 0);
    std::istringstream lines(shown);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // Bold and underlining are overstruck: a character, a backspace, a character.
        std::string plain;
        for (char c : line) {
            if (c == '\b') {
                if (!plain.empty())
                    plain.pop_back();
            } else {
                plain += c;
            }
        }
        std::size_t columns = 0;
        // A tab moves on to the next multiple of 8: from column 10 to 16, and from column 8 also
        // to 16.
        for (char c : plain)
            columns = c == '\t' ? (columns / 8 + 1) * 8 : columns + 1;
        EXPECT_LE(columns, 80u) << plain;
    }
    // Without this, a page that came out empty would pass the loop above.
    EXPECT_GT(count, 100);
}
