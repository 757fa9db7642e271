// Memory that does not follow the length of the input: long signals into the HCOM writer,
// which needs the whole signal before it can write, and header texts of any length.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "support/support.h"

namespace {

// A file of head, then n bytes made by byte(i), then tail, written in pieces so that the
// fixture itself needs no memory of that size.
void writelong(const std::string& path, const Bytes& head, std::size_t n,
               const std::function<std::uint8_t(std::size_t)>& byte, const Bytes& tail)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!head.empty())
        std::fwrite(head.data(), 1, head.size(), f);
    Bytes piece;
    for (std::size_t i = 0; i < n; i += piece.size()) {
        piece.clear();
        for (std::size_t k = i; k < n && piece.size() < 65536; ++k)
            piece.push_back(byte(k));
        std::fwrite(piece.data(), 1, piece.size(), f);
    }
    if (!tail.empty())
        std::fwrite(tail.data(), 1, tail.size(), f);
    std::fclose(f);
}

// Headers for a text of textlength bytes followed by two sample bytes.
Bytes sunhead(std::uint32_t textlength)
{
    return ByteBuilder().tag(".snd").be32(24 + textlength).be32(2).be32(2).be32(8000).be32(1);
}

// The text chunk is followed by its pad byte and "BODY" with two samples (10 bytes).
Bytes svxhead(const std::string& texttag, std::uint32_t textlength)
{
    std::uint32_t padded = textlength + (textlength & 1);
    return ByteBuilder()
        .tag("FORM")
        .be32(4 + 28 + 8 + padded + 10)
        .tag("8SVX")
        .tag("VHDR")
        .be32(20)
        .be32(0)
        .be32(0)
        .be32(0)
        .be16(8000)
        .u8(1)
        .u8(0)
        .be16(1)
        .be16(0)
        .tag(texttag)
        .be32(textlength);
}

// Text bytes: letters, and a zero byte at zeroat (none when it is beyond the text).
std::function<std::uint8_t(std::size_t)> text(std::size_t zeroat = SIZE_MAX)
{
    return [zeroat](std::size_t i) { return i == zeroat ? std::uint8_t{0} : static_cast<std::uint8_t>('a' + i % 26); };
}

std::string letters(std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

struct LongInput {
    const char* name;
    std::vector<std::string> args;  // in.X is the input the case writes
    std::function<void(const std::string& path, std::size_t length)> write;
};

const std::vector<LongInput>& longinputs()
{
    static const std::vector<LongInput> cases = {
        {"signal to HCOM",
         {"-r", "11025", "in.ub", "out.hcom"},
         [](const std::string& path, std::size_t n) {
             writelong(path, {}, n, [](std::size_t i) { return static_cast<std::uint8_t>((i * i) >> 7 ^ i >> 3); }, {});
         }},
        {"stereo to 8SVX, which keeps a channel in a temporary file",
         {"-r", "8000", "-c", "2", "in.ub", "out.8svx"},
         [](const std::string& path, std::size_t n) {
             writelong(path, {}, n, [](std::size_t i) { return static_cast<std::uint8_t>(i * 7 >> 4); }, {});
         }},
        {"to WAV through the rate effect",
         {"-r", "8000", "in.ub", "-r", "11025", "out.wav", "rate"},
         [](const std::string& path, std::size_t n) {
             writelong(path, {}, n, [](std::size_t i) { return static_cast<std::uint8_t>(i * 3 >> 2); }, {});
         }},
        {"to Creative Voice through echo",
         {"-r", "8000", "in.ub", "out.voc", "echo", "0.5", "0.5"},
         [](const std::string& path, std::size_t n) {
             writelong(path, {}, n, [](std::size_t i) { return static_cast<std::uint8_t>(i * 5 >> 3); }, {});
         }},
        {"au info text",
         {"in.au", "out.sw"},
         [](const std::string& path, std::size_t n) {
             writelong(path, sunhead(static_cast<std::uint32_t>(n)), n, text(), {1, 2});
         }},
        {"8SVX ANNO text",
         {"in.8svx", "out.sw"},
         [](const std::string& path, std::size_t n) {
             writelong(path, svxhead("ANNO", static_cast<std::uint32_t>(n)), n, text(),
                       ByteBuilder().tag("BODY").be32(2).u8(1).u8(2));
         }},
        {"8SVX NAME text",
         {"in.8svx", "out.sw"},
         [](const std::string& path, std::size_t n) {
             writelong(path, svxhead("NAME", static_cast<std::uint32_t>(n)), n, text(),
                       ByteBuilder().tag("BODY").be32(2).u8(1).u8(2));
         }},
    };
    return cases;
}

}  // namespace

TEST(CliMemory, PeakDoesNotGrowWithTheInput)
{
    for (const LongInput& c : longinputs()) {
        long peak[2] = {0, 0};
        const std::size_t lengths[2] = {1 << 20, 32 << 20};
        for (int k = 0; k < 2; ++k) {
            ScratchDir dir;
            RunOptions o;
            o.cwd = dir.dir();
            std::string input;
            for (const std::string& a : c.args) {
                if (a.rfind("in.", 0) == 0)
                    input = a;
            }
            c.write(dir.path(input), lengths[k]);
            RunResult r = runbw(c.args, o);
            ASSERT_EQ(r.status, 0) << c.name << r.err;
            peak[k] = r.peakkib;
        }
        // 31 MiB more input may cost a few buffers more, never a copy of it.
        EXPECT_LT(peak[1] - peak[0], 8 * 1024) << c.name << ": " << peak[0] << " KiB, then " << peak[1] << " KiB";
    }
}

TEST(CliMemory, HeaderTextsShowABoundedPrefix)
{
    struct Case {
        std::size_t length;
        std::size_t zeroat;
        std::size_t shown;
    };
    const Case cases[] = {
        {4095, SIZE_MAX, 4095},   {4096, SIZE_MAX, 4096}, {4097, SIZE_MAX, 4096},
        {100000, SIZE_MAX, 4096}, {100000, 10, 10},       {100000, 5000, 4096},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        RunOptions o;
        o.cwd = dir.dir();
        const std::string shown = letters(c.shown);
        writelong(dir.path("in.au"), sunhead(static_cast<std::uint32_t>(c.length)), c.length, text(c.zeroat), {1, 2});
        RunResult r = runbw({"-V", "in.au", "-t", "ub", "out"}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Sun header info: " + shown + "\n"), std::string::npos) << c.length << " " << c.zeroat;
        // The whole text is passed over: the samples follow it.
        EXPECT_EQ(readfile(dir.path("out")), (Bytes{0x81, 0x82})) << c.length;
        for (const char* tag : {"ANNO", "NAME"}) {
            // An odd length is followed by its pad byte, a zero.
            std::size_t padded = c.length + (c.length & 1);
            auto letter = text(c.zeroat);
            writelong(
                dir.path("in.8svx"), svxhead(tag, static_cast<std::uint32_t>(c.length)), padded,
                [&](std::size_t i) { return i < c.length ? letter(i) : std::uint8_t{0}; },
                ByteBuilder().tag("BODY").be32(2).u8(1).u8(2));
            r = runbw({"-V", "in.8svx", "-t", "ub", "out"}, o);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("brindlewhistle: " + shown + "\n"), std::string::npos) << tag << " " << c.length;
            EXPECT_EQ(readfile(dir.path("out")), (Bytes{0x81, 0x82})) << tag << " " << c.length;
        }
    }
}

// resample's table of coefficients stays small whatever the two rates share: rates with few
// common factors have their phases interpolated between rows.
TEST(CliMemory, ResampleTablesStaySmall)
{
    ScratchDir dir;
    dir.put("in.sw", Bytes(200000, 0x35));
    RunResult copy = dir.run({"-r", "49999", "in.sw", "out.sw"});
    ASSERT_EQ(copy.status, 0) << copy.err;
    for (const char* out : {"1024", "100", "11127", "50000"}) {
        RunResult r = dir.run({"-r", "49999", "in.sw", "-r", out, "out.sw", "resample"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_LT(r.peakkib - copy.peakkib, 4 * 1024) << out << ": " << r.peakkib << " KiB against " << copy.peakkib;
    }
}
