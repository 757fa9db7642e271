// The manual page names every type and effect, and the README's examples run.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "driver/registry.h"
#include "support/support.h"

namespace {

// True when a bold macro line (.B, .BR, .BI) of the page names the word.
bool inbold(const std::string& page, const std::string& word)
{
    std::istringstream lines(page);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(".B", 0) != 0)
            continue;
        std::istringstream words(line);
        std::string w;
        while (words >> w) {
            if (w == word || w == word + "," || w == "\\fB" + word + "\\fR")
                return true;
        }
    }
    return false;
}

std::string text(const std::string& path)
{
    Bytes b = readfile(std::string(BW_SOURCE_DIR) + "/" + path);
    return std::string(b.begin(), b.end());
}

}  // namespace

TEST(Docs, ManualPageNamesEveryTypeAndEffect)
{
    std::string page = text("doc/brindlewhistle.1");
    ASSERT_FALSE(page.empty());
    for (const FormatHandler* const* row = formattable; *row; ++row) {
        for (const char* const* name = (*row)->names; *name; ++name)
            EXPECT_TRUE(inbold(page, *name)) << *name;
    }
    for (const EffectHandler* const* row = effecttable; *row; ++row)
        EXPECT_TRUE(inbold(page, (*row)->name)) << (*row)->name;
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILE TYPES", "EFFECTS",
                                "DIAGNOSTICS", "EXAMPLES", "BUGS"})
        EXPECT_NE(page.find(".SH " + std::string(section) + "\n"), std::string::npos) << section;
}

TEST(Docs, ReadmeExamplesRun)
{
    std::string whole = text("README.md");
    std::size_t from = whole.find("## Examples");
    ASSERT_NE(from, std::string::npos);
    std::string readme = whole.substr(from, whole.find("\n## ", from + 1) - from);

    ScratchDir dir;
    ByteBuilder voice;
    voice.tag("RIFF").le32(36 + 32000).tag("WAVE").tag("fmt ").le32(16).le16(1).le16(1).le32(8000).le32(16000)
        .le16(2).le16(16).tag("data").le32(32000);
    ByteBuilder stereo;
    stereo.tag("RIFF").le32(36 + 64000).tag("WAVE").tag("fmt ").le32(16).le16(1).le16(2).le32(8000).le32(32000)
        .le16(4).le16(16).tag("data").le32(64000);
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
    EXPECT_EQ(count, 4);
    EXPECT_EQ(dir.get("mono.wav").size(), 44u + 32000);
    EXPECT_GT(dir.get("echoed.wav").size(), 44u + 32000);
}
