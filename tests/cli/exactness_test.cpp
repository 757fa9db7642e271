// Which conversions give every sample back bit for bit, as the README and the manual list
// them: each writer stores the width and encoding it is documented to store, no fewer bits,
// and the only changes beyond that are the μ-law codes and HCOM's zero bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace {

struct Form {
    std::string name;
    std::vector<std::string> options;
};

const Form U8{"8-bit unsigned", {"-b", "-u"}};
const Form S8{"8-bit signed", {"-b", "-s"}};
const Form U16{"16-bit unsigned", {"-w", "-u"}};
const Form S16{"16-bit signed", {"-w", "-s"}};
const Form S24{"24-bit signed", {"-3", "-s"}};
const Form S32{"32-bit signed", {"-l", "-s"}};
const Form ULAW{"u-law", {"-b", "-U"}};
const Form ALAW{"A-law", {"-b", "-A"}};

// The form a writer keeps of input in a form, as documented; null when it keeps it as given.
const Form* stored(const std::string& type, const Form& in)
{
    bool wide = in.name != U8.name && in.name != S8.name;
    if (type == "voc" || type == "8svx" || type == "sndt" || type == "sndr")
        return wide ? &S8 : nullptr;
    if (type == "hcom")
        return &U8;
    return nullptr;
}

std::vector<std::string> raw(const Form& f, const std::string& name, const std::string& rate)
{
    std::vector<std::string> words = {"-t", "raw", "-r", rate};
    words.insert(words.end(), f.options.begin(), f.options.end());
    words.push_back(name);
    return words;
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(Exactness, EachWriterKeepsWhatItIsDocumentedToKeep)
{
    ScratchDir dir;
    Bytes noise;
    std::uint32_t x = 2024;
    for (int i = 0; i < 24000; ++i) {
        x = x * 1103515245u + 12345u;
        noise.push_back(static_cast<std::uint8_t>(x >> 24));
    }
    // Every byte value at least once, 0x00 and 0x7F among them.
    for (int v = 0; v < 256; ++v)
        noise[static_cast<std::size_t>(v) * 3] = static_cast<std::uint8_t>(v);
    dir.put("in", noise);
    for (const Form& in : {U8, S8, U16, S16, S24, S32, ULAW, ALAW}) {
        for (std::string type : {"au", "wav", "aiff", "voc", "8svx", "hcom", "sf", "sndt", "sndr"}) {
            std::string where = in.name + " to " + type;
            // Rates every writer keeps as they are.
            std::string rate = type == "hcom" ? "11025" : "8000";
            RunResult r = dir.run(join(raw(in, "in", rate), {"out." + type}));
            ASSERT_EQ(r.status, 0) << where << ": " << r.err;
            r = dir.run(join({"out." + type}, raw(in, "back", rate)));
            ASSERT_EQ(r.status, 0) << where << ": " << r.err;
            // The oracle: the same samples through a headerless file of the stored form.
            const Form* kept = stored(type, in);
            Bytes expected = noise;
            if (kept) {
                ASSERT_EQ(dir.run(join(raw(in, "in", rate), raw(*kept, "mid", rate))).status, 0) << where;
                if (type == "hcom") {
                    // The format's own rule: a stored 0x00 after the first sample reads as 0x01.
                    Bytes mid = dir.get("mid");
                    for (std::size_t i = 1; i < mid.size(); ++i)
                        mid[i] = mid[i] == 0 ? 1 : mid[i];
                    dir.put("mid", mid);
                }
                ASSERT_EQ(dir.run(join(raw(*kept, "mid", rate), raw(in, "expected", rate))).status, 0) << where;
                expected = dir.get("expected");
            } else if (in.name == ULAW.name) {
                // The two μ-law codes the encoder does not write.
                for (std::uint8_t& b : expected)
                    b = b == 0x00 ? 0x02 : b == 0x7F ? 0xFF : b;
            }
            EXPECT_EQ(dir.get("back"), expected) << where;
        }
    }
}
