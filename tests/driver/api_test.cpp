// The C interface, in-process. The program itself is the oracle: bw_convert runs its command
// lines, so a file the interface writes is compared with the one the program writes, and the
// samples it reads with those the program decodes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstddef>
#include <functional>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include <vector>

#include "brindlewhistle.h"
#include "support/support.h"

namespace {

// One call of the message function. The strings are copies, so a message stays readable after the
// callback's pointers are gone.
struct Message {
    bw_level level;
    std::string kind;
    std::string text;
};

// Collects messages in the order they arrive, so `got.back()` is the last thing a run said, which
// the refusal tests compare with a handle's own message.
struct Messages {
    std::vector<Message> got;
    // Matches the library's C callback: a static member has no `this`, so the collector travels
    // through `user`, which has to be a `Messages*`.
    static void take(void* user, bw_level level, const char* kind, const char* text)
    {
        static_cast<Messages*>(user)->got.push_back({level, kind, text});
    }
    // Joins the texts of one level in order of arrival, with nothing put between them. With no
    // message of that level the result is empty.
    std::string at(bw_level level) const
    {
        std::string all;
        for (const Message& m : got)
            all += m.level == level ? m.text : "";
        return all;
    }
};

// What one in-process run gave: the status `bw_convert` returned and the messages it sent on the
// way.
struct Converted {
    int status;
    Messages messages;
};

// Runs one command line of the program inside the test process. `words` is taken by value because
// file names are rewritten here to lie in `dir`; the program's name is added too, so callers pass
// the arguments alone.
Converted convert(const ScratchDir& dir, std::vector<std::string> words)
{
    for (std::string& w : words) {
        // A word that starts with a letter and holds a dot counts as a file name. So "in.wav" gets
        // the folder, while "0.5", "-r", "echo" and "/dev/full" stay as they are. A file name
        // without a dot, such as "out", has to be passed as a full path. The cast is needed
        // because `isalpha` is undefined for negative values.
        if (!w.empty() && std::isalpha(static_cast<unsigned char>(w[0])) && w.find('.') != std::string::npos)
            w = dir.path(w);
    }
    // This comes before `argv` is built: `argv` holds pointers into the strings of `words`, and an
    // insertion afterwards would move them.
    words.insert(words.begin(), "brindlewhistle");
    std::vector<const char*> argv;
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    Converted c{};
    // The collector is a member of the local `c`, so its address serves for the length of this
    // call and must not be kept beyond it.
    c.status = bw_convert(static_cast<int>(argv.size()), argv.data(), Messages::take, &c.messages);
    return c;
}

// Builds an options record with everything not named here zeroed. `struct_size` has to be set, as
// it tells the library how much of the record the caller knows. The tests pass null or 0 for what
// the file's name or header is to settle.
bw_options optionsfor(const char* type, int rate, int size, int style, int channels)
{
    bw_options o{};
    o.struct_size = sizeof o;
    o.type = type;
    o.rate = rate;
    o.size = size;
    o.style = style;
    o.channels = channels;
    return o;
}

// Every frame of a reader, in calls of `step` frames.
std::vector<std::int32_t> readall(bw_file* f, int channels, std::size_t step = 1000)
{
    // The loop ends on a failed read just as on the end of the data, and gives back what came
    // until then. Callers therefore compare the whole result or its size, which shows a read that
    // stopped early.
    std::vector<std::int32_t> all;
    // `step` counts frames, the block counts samples: 1000 frames of 2 channels need 2000 places.
    // Likewise just `got * channels` samples of it are copied, since the last call may fill part
    // of the block.
    std::vector<std::int32_t> block(step * static_cast<std::size_t>(channels));
    std::size_t got = 0;
    while (bw_read(f, block.data(), step, &got) == BW_OK && got > 0)
        all.insert(all.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got) * channels);
    return all;
}

// Takes the bytes as 32-bit values in the host's own order, which is how the program's "-l -s" raw
// files are compared here. Up to three bytes left over at the end are dropped.
std::vector<std::int32_t> int32s(const Bytes& b)
{
    std::vector<std::int32_t> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

// The inverse of `int32s`, used to hand the program the same samples the interface gets from
// memory.
Bytes bytesof(const std::vector<std::int32_t>& v)
{
    Bytes b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// Full-scale 32-bit samples, channels interleaved, with every low bit in use.
std::vector<std::int32_t> signal32(int frames, int channels)
{
    // Each channel has its own pitch, so swapped channels show. The sine peaks at 2.0e9, below the
    // 2147483647 an int32 holds, and the XOR changes just the low 16 bits because its operand lies
    // in 0 to 65535. Frame 1, for instance, is flipped with 7919. The product `i * 7919` fits an
    // int up to about 271,000 frames; the longest signal here has 20,000.
    std::vector<std::int32_t> v;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            v.push_back(static_cast<std::int32_t>(2.0e9 * std::sin(i * (0.003 + 0.011 * c))) ^ (i * 7919 % 65536));
    return v;
}

// The program's letter of a size or style code.
std::string sizeflag(int size)
{
    // The code is the index into the string: 3 picks '3' and gives "-3", 5 picks 'f' and gives
    // "-f". Index 0 is a blank, which is no option, so `size` has to be 1 to 6. The letters must
    // stay in step with the size constants.
    return std::string("-") + " bw3lfd"[size];
}
std::string styleflag(int style)
{
    // Works like `sizeflag`: index 3 picks 'U' and gives "-U", and 1 to 6 are the usable codes.
    // Case matters, as 'u' and 'U' are two styles.
    return std::string("-") + " usUAIM"[style];
}

// One row of the table below: a type with the rate, size, style and channel count to write it in.
// `type` serves both as the file's suffix and as the key for `traitsof`.
struct TypeCase {
    const char* type;
    int rate;
    int size;
    int style;
    int channels;
};

// Every type, and the sizes and styles that go their own ways in a type.
const TypeCase TYPES[] = {
    {"raw", 8000, BW_SIZE_SHORTS, BW_STYLE_SIGNED, 2},    {"ub", 8000, BW_SIZE_BYTES, BW_STYLE_UNSIGNED, 1},
    {"sb", 8000, BW_SIZE_BYTES, BW_STYLE_SIGNED, 1},      {"uw", 8000, BW_SIZE_SHORTS, BW_STYLE_UNSIGNED, 1},
    {"sw", 8000, BW_SIZE_SHORTS, BW_STYLE_SIGNED, 2},     {"ul", 8000, BW_SIZE_BYTES, BW_STYLE_ULAW, 1},
    {"au", 8000, BW_SIZE_SHORTS, BW_STYLE_SIGNED, 2},     {"au", 8000, BW_SIZE_BYTES, BW_STYLE_ULAW, 1},
    {"au", 44100, BW_SIZE_FLOATS, BW_STYLE_SIGNED, 1},    {"wav", 8000, BW_SIZE_SHORTS, BW_STYLE_SIGNED, 2},
    {"wav", 8000, BW_SIZE_BYTES, BW_STYLE_UNSIGNED, 1},   {"wav", 48000, BW_SIZE_24BIT, BW_STYLE_SIGNED, 2},
    {"wav", 8000, BW_SIZE_LONGS, BW_STYLE_SIGNED, 1},     {"wav", 8000, BW_SIZE_FLOATS, BW_STYLE_SIGNED, 2},
    {"wav", 8000, BW_SIZE_DOUBLES, BW_STYLE_SIGNED, 1},   {"wav", 8000, BW_SIZE_BYTES, BW_STYLE_ALAW, 1},
    {"wav", 8000, BW_SIZE_SHORTS, BW_STYLE_IMA_ADPCM, 2}, {"wav", 8000, BW_SIZE_SHORTS, BW_STYLE_MS_ADPCM, 1},
    {"w64", 8000, BW_SIZE_SHORTS, BW_STYLE_SIGNED, 2},    {"voc", 8000, BW_SIZE_BYTES, BW_STYLE_UNSIGNED, 1},
    {"aiff", 8000, BW_SIZE_SHORTS, BW_STYLE_SIGNED, 2},   {"aiff", 22050, BW_SIZE_24BIT, BW_STYLE_SIGNED, 1},
    {"aiff", 8000, BW_SIZE_FLOATS, BW_STYLE_SIGNED, 1},   {"8svx", 8000, BW_SIZE_BYTES, BW_STYLE_SIGNED, 2},
    {"hcom", 11025, BW_SIZE_BYTES, BW_STYLE_UNSIGNED, 1}, {"sf", 8000, BW_SIZE_SHORTS, BW_STYLE_SIGNED, 1},
    {"sf", 8000, BW_SIZE_FLOATS, BW_STYLE_SIGNED, 2},     {"sndt", 8000, BW_SIZE_BYTES, BW_STYLE_UNSIGNED, 1},
    {"sndr", 8000, BW_SIZE_BYTES, BW_STYLE_UNSIGNED, 1},
};

// Names the case in a failure's trace; the type alone would not do, as "wav" and others have
// several rows.
std::string describe(const TypeCase& t)
{
    return std::string(t.type) + " size " + std::to_string(t.size) + " style " + std::to_string(t.style) + " x" +
           std::to_string(t.channels);
}

// The program's options of a headerless file of the case.
std::vector<std::string> fileoptions(const TypeCase& t)
{
    // Exactly six words, and the round-trip test relies on it: it erases the first six again when
    // the type has a header. A change in their number has to be made there too.
    return {"-r", std::to_string(t.rate), "-c", std::to_string(t.channels), sizeflag(t.size), styleflag(t.style)};
}

}  // namespace

// Each type written through the interface holds the bytes the program writes of the same
// samples, and reads back as the program decodes it.
TEST(CApi, EveryTypeWrittenAndReadBackAsTheProgramDoes)
{
    for (const TypeCase& t : TYPES) {
        SCOPED_TRACE(describe(t));
        ScratchDir dir;
        // The frame count is odd on purpose of coverage: a mono byte case gets 3001 data bytes, so
        // formats that pad to an even length have to do so.
        std::vector<std::int32_t> in = signal32(3001, t.channels);
        dir.put("in.raw", bytesof(in));
        // Both under one name: a Soundtool header holds it.
        const std::string file = std::string("out.") + t.type;
        std::string name = dir.path(file);
        // The program writes the reference file first, from the raw 32-bit samples in in.raw. The
        // options before "in.raw" describe the input, those after it the output.
        Converted ours = convert(dir, {"-r", std::to_string(t.rate), "-c", std::to_string(t.channels), "-l", "-s",
                                       "in.raw", sizeflag(t.size), styleflag(t.style), file});
        ASSERT_EQ(ours.status, 0) << ours.messages.at(BW_ERROR);
        Bytes program = dir.get(file);
        // The interface writes to the same path next. Without the removal, a writer that created
        // nothing would be compared with the program's own leftover and pass.
        std::remove(name.c_str());

        // The type is left null, so the library has to find it from the suffix of `name`.
        bw_options o = optionsfor(nullptr, t.rate, t.size, t.style, t.channels);
        bw_file* w = nullptr;
        ASSERT_EQ(bw_open_write(&w, name.c_str(), &o), BW_OK) << bw_error_message(w);
        // In uneven calls: 1, then 999, then the rest.
        ASSERT_EQ(bw_write(w, in.data(), 1), BW_OK) << bw_error_message(w);
        // Pointers advance in samples, counts are in frames. For 2 channels the second call starts
        // at sample 2 and the third at sample 2000, and 1 + 999 + 2001 makes the 3001 frames.
        ASSERT_EQ(bw_write(w, in.data() + t.channels, 999), BW_OK) << bw_error_message(w);
        ASSERT_EQ(bw_write(w, in.data() + 1000 * t.channels, 2001), BW_OK) << bw_error_message(w);
        ASSERT_EQ(bw_close(w), BW_OK);
        EXPECT_EQ(dir.get(file), program);

        // Now the reverse way: the program decodes the file to 32-bit raw samples, which become
        // the expected result for `bw_read`.
        std::vector<std::string> back = fileoptions(t);
        back.push_back(file);

        back.insert(back.end(), {"-l", "-s", "back.raw"});
        // A type with a header describes itself, so the six words from `fileoptions` are taken off
        // the front and the file name becomes the first word. Headerless types keep them.
        if (TypeTraits traits = traitsof(t.type); traits.header)
            back.erase(back.begin(), back.begin() + 6);
        Converted decoded = convert(dir, back);
        ASSERT_EQ(decoded.status, 0) << decoded.messages.at(BW_ERROR);
        bw_file* r = nullptr;
        // The same split for the interface: zeroed options where the header says it all, and the
        // writer's own options where the file has no header to tell.
        bw_options ro = traitsof(t.type).header ? optionsfor(nullptr, 0, 0, 0, 0) : o;
        ASSERT_EQ(bw_open_read(&r, name.c_str(), &ro), BW_OK) << bw_error_message(r);
        EXPECT_EQ(readall(r, t.channels), int32s(dir.get("back.raw")));
        // After the whole file is read the position equals the number of frames written, also for
        // the compressed types, so padding in a last block must not be counted.
        EXPECT_EQ(bw_tell(r), 3001);
        EXPECT_EQ(bw_close(r), BW_OK);
    }
}

// What a header states, and the header's texts as the program's description lists them.
TEST(CApi, InfoIsWhatTheHeaderStates)
{
    ScratchDir dir;
    // The 40 data bytes are 10 frames: 2 channels of 2 bytes each make 4 bytes a frame. That is
    // the count expected from `bw_get_info` below.
    AiffSpec a;
    a.channels = 2;
    a.rate = 22050;
    a.between = iffchunk("NAME", {'T', 'o', 'n', 'e'});
    for (int i = 0; i < 40; ++i)
        a.data.push_back(static_cast<std::uint8_t>(i * 5));
    dir.put("in.aiff", aifffile(a));
    dir.put("in.ub", Bytes(30, 0x80));
    // An input file alone, with no output named, makes the program describe it; the description
    // arrives as `BW_OUTPUT` messages.
    Converted described = convert(dir, {"in.aiff"});
    ASSERT_EQ(described.status, 0);
    std::string listed;
    std::string out = described.messages.at(BW_OUTPUT);
    // Picks the text after each "  header: " mark up to the end of its line. The mark is 10
    // characters long, hence the `at + 10` and the `- 10` in the length. A bar closes each entry,
    // so two texts cannot run together into the same string as one.
    for (std::size_t at = out.find("  header: "); at != std::string::npos; at = out.find("  header: ", at + 1))
        listed += out.substr(at + 10, out.find('\n', at) - at - 10) + "|";
    // If the description listed nothing, the comparison with `texts` could succeed on two empty
    // strings and prove nothing.
    ASSERT_NE(listed, "");

    bw_file* f = nullptr;
    ASSERT_EQ(bw_open_read(&f, dir.path("in.aiff").c_str(), nullptr), BW_OK) << bw_error_message(f);
    bw_info info{};
    // The caller states the size of its record before the call; the library uses it to decide how
    // far it may fill.
    info.struct_size = sizeof info;
    ASSERT_EQ(bw_get_info(f, &info), BW_OK);
    EXPECT_STREQ(info.type, "aiff");
    EXPECT_EQ(info.size, BW_SIZE_SHORTS);
    EXPECT_EQ(info.style, BW_STYLE_SIGNED);
    EXPECT_EQ(info.rate, 22050);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.frames, 10);
    EXPECT_EQ(info.unit_bytes, 2);
    EXPECT_EQ(info.seekable, 1);
    std::string texts;
    for (std::size_t i = 0; i < info.text_count; ++i)
        texts += std::string(info.texts[i]) + "|";
    EXPECT_EQ(texts, listed);
    bw_close(f);

    // A headerless file states no frames; an older caller's shorter record is filled as far
    // as it reaches.
    bw_options o = optionsfor(nullptr, 8000, 0, 0, 0);
    o.style = BW_STYLE_UNSIGNED;
    o.size = BW_SIZE_BYTES;
    ASSERT_EQ(bw_open_read(&f, dir.path("in.ub").c_str(), &o), BW_OK) << bw_error_message(f);
    bw_info shortinfo{};
    // The record is declared to end just before `frames`. The 77 put there must survive the call,
    // while `rate`, which lies inside the stated size, is filled.
    shortinfo.struct_size = offsetof(bw_info, frames);
    shortinfo.frames = 77;
    ASSERT_EQ(bw_get_info(f, &shortinfo), BW_OK);
    EXPECT_EQ(shortinfo.rate, 8000);
    EXPECT_EQ(shortinfo.frames, 77);
    // `info` still holds the values of the AIFF file, so the -1 and the 0 texts below also show
    // that old contents are overwritten.
    info.struct_size = sizeof info;
    ASSERT_EQ(bw_get_info(f, &info), BW_OK);
    EXPECT_STREQ(info.type, "ub");
    EXPECT_EQ(info.frames, -1);
    EXPECT_EQ(info.text_count, 0u);
    bw_close(f);
}

// int16 is the Sample's top half; float and double the Sample over 2^31, so that the units
// of a float file come back exactly; units are the stored bytes.
TEST(CApi, ReadsInEachType)
{
    ScratchDir dir;
    std::vector<int> shorts = {0, 1, -1, 32767, -32768, 12345, -4321, 256};
    // Eight 16-bit values are 16 data bytes, the last argument of `wavheader`, and make 4 frames
    // of 2 channels. They include both extremes and values next to zero.
    dir.put("in.wav", wavheader(2, 8000, 16, 16).bytes(le16s(shorts)));
    // These values are whole multiples of 1/2^31, so each has an exact 32-bit sample and must come
    // back bit for bit. 0.99999994 is the largest float below 1. The range is lopsided: -1.0
    // becomes -2^31, but 1.0 would need 2^31, which an int32 cannot hold.
    std::vector<float> floats = {0.0f, 0.5f, -1.0f, 0.999999940f, -0.25f, 1.0f / 3.0f, 0.0234375f, -0.75f};
    Bytes floatbytes(floats.size() * 4);
    std::memcpy(floatbytes.data(), floats.data(), floatbytes.size());
    // WAV data is little-endian, so on a big-endian host the four bytes of each float are reversed
    // before they go into the file.
    if (!littlehost())
        for (std::size_t i = 0; i < floatbytes.size(); i += 4)
            std::swap(floatbytes[i], floatbytes[i + 3]), std::swap(floatbytes[i + 1], floatbytes[i + 2]);
    WavSpec spec;
    // Format 3 is the WAVE tag for IEEE float samples.
    spec.format = 3;
    spec.channels = 2;
    spec.bits = 32;
    spec.data = floatbytes;
    dir.put("f.wav", wavfile(spec));

    // Opens a file of the scratch folder with no options. It uses `EXPECT_EQ` because a fatal
    // assertion returns without a value, which a function that returns a handle cannot do.
    auto open = [&](const char* name) {
        bw_file* f = nullptr;
        EXPECT_EQ(bw_open_read(&f, dir.path(name).c_str(), nullptr), BW_OK) << bw_error_message(f);
        return f;
    };
    std::size_t got = 0;
    bw_file* f = open("in.wav");
    std::vector<std::int16_t> s16(8);
    ASSERT_EQ(bw_read_int16(f, s16.data(), 4, &got), BW_OK);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::vector<int>(s16.begin(), s16.end()), shorts);
    bw_close(f);

    f = open("in.wav");
    std::vector<double> d(8);
    ASSERT_EQ(bw_read_double(f, d.data(), 4, &got), BW_OK);
    // A 16-bit unit fills the top half of the sample, so dividing the sample by 2^31 equals
    // dividing the unit by 2^15: 12345 * 65536 / 2^31 is 12345 / 32768. Both sides are exact in a
    // double, so plain equality is right.
    for (std::size_t i = 0; i < shorts.size(); ++i)
        EXPECT_EQ(d[i], shorts[i] / 32768.0) << i;
    bw_close(f);

    f = open("in.wav");
    // Four frames of 2 channels and 2 bytes take 16 bytes. The count passed to `bw_read_units` is
    // still in frames, not bytes.
    Bytes units(16);
    ASSERT_EQ(bw_read_units(f, units.data(), 4, &got), BW_OK);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(units, le16s(shorts));
    bw_close(f);

    f = open("f.wav");
    std::vector<float> back(8);
    ASSERT_EQ(bw_read_float(f, back.data(), 4, &got), BW_OK);
    EXPECT_EQ(back, floats);
    bw_close(f);
}

// 16-bit signed units in the host's order are read as they are for int16, the rest through
// the samples: either way int16 is the top half of each sample, in both byte orders and
// after reads of another kind.
TEST(CApi, Int16IsTheTopHalfOfEachSampleInEitherByteOrder)
{
    struct Case {
        const char* type;
        int swap;
    } cases[] = {{"wav", 0}, {"aiff", 0}, {"au", 0}, {"w64", 0}, {"sw", 0}, {"sw", 1}};
    std::vector<std::int32_t> in = signal32(5000, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + (c.swap ? " swapped" : ""));
        ScratchDir dir;
        std::string name = dir.path(std::string("x.") + c.type);
        // One options record serves both the writer and the readers, so for the swapped "sw" case
        // both sides agree on the byte order.
        bw_options o = optionsfor(nullptr, 8000, BW_SIZE_SHORTS, BW_STYLE_SIGNED, 2);
        o.swap = c.swap;
        bw_file* w = nullptr;
        ASSERT_EQ(bw_open_write(&w, name.c_str(), &o), BW_OK) << bw_error_message(w);
        ASSERT_EQ(bw_write(w, in.data(), 5000), BW_OK);
        ASSERT_EQ(bw_close(w), BW_OK);

        bw_file* f = nullptr;
        ASSERT_EQ(bw_open_read(&f, name.c_str(), &o), BW_OK) << bw_error_message(f);
        // The first pass reads the file through `bw_read` alone and is the reference; the second
        // pass below mixes the two kinds of read on a fresh handle.
        std::vector<std::int32_t> samples = readall(f, 2);
        bw_close(f);
        ASSERT_EQ(samples.size(), in.size());
        ASSERT_EQ(bw_open_read(&f, name.c_str(), &o), BW_OK);
        // Three frames of 2 channels give 6 samples. They are read as int32 first, so the int16
        // read has to continue at frame 3 rather than at the start.
        std::vector<std::int32_t> first(6);
        std::vector<std::int16_t> rest(in.size());
        std::size_t got = 0, more = 0;
        ASSERT_EQ(bw_read(f, first.data(), 3, &got), BW_OK);
        // Asks for all 5000 frames although 4997 are left; the call succeeds and reports the
        // smaller count, so the two counts add up to 5000.
        ASSERT_EQ(bw_read_int16(f, rest.data(), 5000, &more), BW_OK);
        bw_close(f);
        ASSERT_EQ(got + more, 5000u);
        for (std::size_t i = 0; i < in.size(); ++i) {
            // Samples 0 to 5 come from the first read, and sample 6 is `rest[0]`. Multiplying by
            // 65536 puts an int16 back into the top half; it fits even for -32768, which gives
            // -2^31. Both sides are then compared by their top halves.
            std::int32_t sample = i < 6 ? first[i] : std::int32_t{rest[i - 6]} * 65536;
            ASSERT_EQ(sample >> 16, samples[i] >> 16) << i;
        }
    }
}

// The float and int16 writers store what the matching reads give.
TEST(CApi, WritesInEachType)
{
    ScratchDir dir;
    std::vector<float> floats = {0.0f, 0.5f, -1.0f, 0.999999940f, -0.25f, 1.0f / 3.0f};
    std::vector<std::int16_t> shorts = {0, 1, -1, 32767, -32768, 1234};
    std::vector<double> doubles = {0.0, 0.5, -1.0, 0.3125, -0.125, 0.75};
    // The calls are held in `std::function` because each lambda has a type of its own. `write`
    // returns the status, while `readsback` folds status, frame count and exact equality into one
    // answer.
    struct Case {
        int size;
        std::function<bw_status(bw_file*)> write;
        std::function<bool(bw_file*)> readsback;
    } cases[] = {
        {BW_SIZE_FLOATS, [&](bw_file* w) { return bw_write_float(w, floats.data(), 6); },
         [&](bw_file* r) {
             std::vector<float> v(6);
             std::size_t got = 0;
             return bw_read_float(r, v.data(), 6, &got) == BW_OK && got == 6 && v == floats;
         }},
        {BW_SIZE_SHORTS, [&](bw_file* w) { return bw_write_int16(w, shorts.data(), 6); },
         [&](bw_file* r) {
             std::vector<std::int16_t> v(6);
             std::size_t got = 0;
             return bw_read_int16(r, v.data(), 6, &got) == BW_OK && got == 6 && v == shorts;
         }},
        {BW_SIZE_DOUBLES, [&](bw_file* w) { return bw_write_double(w, doubles.data(), 6); },
         [&](bw_file* r) {
             std::vector<double> v(6);
             std::size_t got = 0;
             return bw_read_double(r, v.data(), 6, &got) == BW_OK && got == 6 && v == doubles;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string name = dir.path("out.wav");
        // Style 0 leaves the choice of style for the given size to the library. With one channel,
        // the 6 values are 6 frames.
        bw_options o = optionsfor(nullptr, 8000, c.size, 0, 1);
        bw_file* w = nullptr;
        ASSERT_EQ(bw_open_write(&w, name.c_str(), &o), BW_OK) << bw_error_message(w);
        ASSERT_EQ(c.write(w), BW_OK) << bw_error_message(w);
        ASSERT_EQ(bw_close(w), BW_OK);
        bw_file* r = nullptr;
        // The reader gets no options, so the header just written has to be enough to find the size
        // and style again.
        ASSERT_EQ(bw_open_read(&r, name.c_str(), nullptr), BW_OK) << bw_error_message(r);
        EXPECT_TRUE(c.readsback(r));
        bw_close(r);
    }
}

// A seek lands where reading from the start would be, backward and forward; past the end it
// fails and says where the end is.
TEST(CApi, SeekGivesTheFramesOfThatPlace)
{
    ScratchDir dir;
    std::vector<std::int32_t> in = signal32(5000, 2);
    dir.put("in.raw", bytesof(in));
    ASSERT_EQ(convert(dir, {"-r", "8000", "-c", "2", "-l", "-s", "in.raw", "-w", "in.wav"}).status, 0);
    bw_file* f = nullptr;
    ASSERT_EQ(bw_open_read(&f, dir.path("in.wav").c_str(), nullptr), BW_OK);
    // Reading to the end gives the reference and also leaves the handle at the end, so the first
    // seek below already has to go backward.
    std::vector<std::int32_t> all = readall(f, 2);
    ASSERT_EQ(all.size(), 10000u);
    // The targets go backward, to the start, forward to the last frame and back to the middle. One
    // frame is read after each seek, so the next starts from a moved position.
    for (std::int64_t to : {4321, 10, 0, 4999, 2500}) {
        SCOPED_TRACE(to);
        ASSERT_EQ(bw_seek(f, to), BW_OK) << bw_error_message(f);
        EXPECT_EQ(bw_tell(f), to);
        std::int32_t frame[2];
        std::size_t got = 0;
        ASSERT_EQ(bw_read(f, frame, 1, &got), BW_OK);
        ASSERT_EQ(got, 1u);
        // Frame `to` of 2 interleaved channels lies at samples `2 * to` and `2 * to + 1`: frame
        // 4999 is samples 9998 and 9999, the last of the 10000.
        EXPECT_EQ(frame[0], all[2 * to]);
        EXPECT_EQ(frame[1], all[2 * to + 1]);
    }
    EXPECT_EQ(bw_seek(f, 5001), BW_ERR_PARAMS);
    EXPECT_STREQ(bw_error_message(f), "Frame 5001 lies past the end, at frame 5000");
    EXPECT_EQ(bw_seek(f, -1), BW_ERR_PARAMS);
    bw_close(f);
}

namespace {

// A caller's stream over bytes in memory; seek and tell only where asked for.
struct Memory {
    Bytes data;
    std::size_t at = 0;
    // Hands out what is left from `at` on. At the end it returns 0, which marks the end of the
    // stream.
    static std::int64_t read(void* h, void* buffer, std::size_t bytes)
    {
        auto* m = static_cast<Memory*>(h);
        std::size_t n = std::min(bytes, m->data.size() - m->at);
        // A pipe's way: at most 1000 bytes a call.
        n = std::min<std::size_t>(n, 1000);
        std::memcpy(buffer, m->data.data() + m->at, n);
        m->at += n;
        return static_cast<std::int64_t>(n);
    }
    // Grows `data` just when the write reaches past its end. Inside the existing bytes it
    // overwrites, which lets a writer seek back and fill in a header.
    static std::int64_t write(void* h, const void* buffer, std::size_t bytes)
    {
        auto* m = static_cast<Memory*>(h);
        if (m->at + bytes > m->data.size())
            m->data.resize(m->at + bytes);
        std::memcpy(m->data.data() + m->at, buffer, bytes);
        m->at += bytes;
        return static_cast<std::int64_t>(bytes);
    }
    // Follows `fseek`: offsets count from the start, the current position or, for the remaining
    // case, the end. A target before the start returns -1 and leaves `at` where it was.
    static int seek(void* h, std::int64_t offset, int whence)
    {
        auto* m = static_cast<Memory*>(h);
        std::int64_t base = whence == SEEK_SET   ? 0
                            : whence == SEEK_CUR ? static_cast<std::int64_t>(m->at)
                                                 : static_cast<std::int64_t>(m->data.size());
        if (base + offset < 0)
            return -1;
        m->at = static_cast<std::size_t>(base + offset);
        return 0;
    }
    static std::int64_t tell(void* h) { return static_cast<std::int64_t>(static_cast<Memory*>(h)->at); }
};

// The null seek and tell are what mark a stream as unable to seek; the read and write functions
// are the same in both tables.
const bw_io PIPE = {Memory::read, Memory::write, nullptr, nullptr};
const bw_io SEEKABLE = {Memory::read, Memory::write, Memory::seek, Memory::tell};

}  // namespace

// A caller's stream that cannot seek gives the frames a path gives; seeking it is refused.
// Written, such a stream gets what the program writes to a pipe, and a seekable one what it
// writes to a file.
TEST(CApi, CallersStreams)
{
    ScratchDir dir;
    std::vector<std::int32_t> in = signal32(3000, 2);
    dir.put("in.raw", bytesof(in));
    for (const char* type : {"wav", "aiff", "au", "voc", "8svx", "w64"}) {
        SCOPED_TRACE(type);
        std::string name = std::string("in.") + type;
        ASSERT_EQ(convert(dir, {"-r", "8000", "-c", "2", "-l", "-s", "in.raw", "-w", name}).status, 0);
        bw_file* f = nullptr;
        ASSERT_EQ(bw_open_read(&f, dir.path(name).c_str(), nullptr), BW_OK) << bw_error_message(f);
        bw_info info{};
        info.struct_size = sizeof info;
        bw_get_info(f, &info);
        // The channel count comes from the file's own header rather than from the command line, as
        // `readall` must size its block by what is really stored.
        std::vector<std::int32_t> bypath = readall(f, info.channels);
        bw_close(f);

        Memory m{dir.get(name)};
        // A stream has no file name whose suffix could tell the type, so it has to be named here.
        // The rest is left to the header.
        bw_options o = optionsfor(type, 0, 0, 0, 0);
        ASSERT_EQ(bw_open_read_io(&f, &PIPE, &m, &o), BW_OK) << bw_error_message(f);
        bw_get_info(f, &info);
        EXPECT_EQ(info.seekable, 0);
        // Calls of 777 frames here against 1000 for the path, and at most 1000 bytes from each
        // `Memory::read`: the frames must not depend on how either side cuts the data.
        EXPECT_EQ(readall(f, info.channels, 777), bypath);
        EXPECT_EQ(bw_seek(f, 0), BW_ERR_STATE);
        EXPECT_STREQ(bw_error_message(f), "The input cannot seek");
        bw_close(f);
    }
    // The two tables can lead to different bytes, since a writer that cannot seek has no way back
    // to its header once the length is known. So each is compared with the program writing to the
    // same kind of output.
    for (const bw_io* io : {&PIPE, &SEEKABLE}) {
        SCOPED_TRACE(io == &PIPE ? "pipe" : "seekable");
        Memory m;
        bw_options o = optionsfor("wav", 8000, BW_SIZE_SHORTS, 0, 2);
        bw_file* w = nullptr;
        ASSERT_EQ(bw_open_write_io(&w, io, &m, &o), BW_OK) << bw_error_message(w);
        ASSERT_EQ(bw_write(w, in.data(), 3000), BW_OK);
        ASSERT_EQ(bw_close(w), BW_OK);
        RunOptions pipe;
        pipe.input = bytesof(in);
        pipe.outputpipe = io == &PIPE;
        RunResult r = dir.run({"-t", "raw", "-r", "8000", "-c", "2", "-l", "-s", "-", "-w", "-t", "wav", "-"}, pipe);
        EXPECT_EQ(m.data, r.outbytes());
    }
}

// A descriptor is read or written from where it stands, and stays open.
TEST(CApi, DescriptorsStayOpen)
{
    ScratchDir dir;
    std::vector<std::int32_t> in = signal32(100, 1);
    bw_options o = optionsfor("au", 8000, BW_SIZE_SHORTS, BW_STYLE_SIGNED, 1);
    // Opened for both reading and writing, because the one descriptor serves the writer and then
    // the reader.
    int fd = open(dir.path("out.au").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    bw_file* w = nullptr;
    ASSERT_EQ(bw_open_write_fd(&w, fd, &o), BW_OK) << bw_error_message(w);
    ASSERT_EQ(bw_write(w, in.data(), 100), BW_OK);
    ASSERT_EQ(bw_close(w), BW_OK);
    // The position is left behind the written data, and reading starts where the descriptor
    // stands, so it has to be rewound. The call would also fail here if `bw_close` had closed the
    // descriptor.
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    bw_file* r = nullptr;
    bw_options ro = optionsfor("au", 0, 0, 0, 0);
    ASSERT_EQ(bw_open_read_fd(&r, fd, &ro), BW_OK) << bw_error_message(r);
    std::vector<std::int32_t> back = readall(r, 1);
    ASSERT_EQ(back.size(), 100u);
    for (std::size_t i = 0; i < back.size(); ++i)
        EXPECT_EQ(back[i], static_cast<std::int32_t>(static_cast<std::uint32_t>(in[i]) & 0xFFFF0000u)) << i;
    EXPECT_EQ(bw_close(r), BW_OK);
    // `F_GETFD` fails with -1 on a closed descriptor, so this shows that the reader's close left
    // it open as well.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    close(fd);
}

// Each class of refusal has its code, and the message is the one the program ends with for
// the same file and options.
TEST(CApi, RefusalsAreTheProgramsMessages)
{
    ScratchDir dir;
    dir.put("noise.wav", Bytes(64, 'x'));
    dir.put("in.sw", Bytes(100, 0));
    dir.put("in.raw", Bytes(100, 0));
    dir.put("in.wav", wavheader(1, 8000, 16, 4).bytes(le16s({1, 2})));
    // Pairs an open through the interface with a command line that meets the same refusal, so that
    // the two messages can be compared.
    struct Case {
        const char* file;
        bw_options options;
        bw_status status;
        std::vector<std::string> words;  // the program's command line of the same refusal
    } cases[] = {
        {"missing.wav", optionsfor(nullptr, 0, 0, 0, 0), BW_ERR_IO, {"missing.wav", "-e"}},
        {"noise.wav", optionsfor(nullptr, 0, 0, 0, 0), BW_ERR_FORMAT, {"noise.wav", "-e"}},
        {"in.raw", optionsfor(nullptr, 0, 0, 0, 0), BW_ERR_PARAMS, {"in.raw", "-e"}},
        {"in.raw", optionsfor(nullptr, 8000, 0, 0, 0), BW_ERR_PARAMS, {"-r", "8000", "in.raw", "-e"}},
        {"in.sw", optionsfor("xyz", 8000, 0, 0, 0), BW_ERR_PARAMS, {"-t", "xyz", "-r", "8000", "in.sw", "-e"}},
        {"in.sw",
         optionsfor(nullptr, 8000, BW_SIZE_SHORTS, BW_STYLE_ULAW, 0),
         BW_ERR_PARAMS,
         {"-r", "8000", "-w", "-U", "in.sw", "-e"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + std::string(" ") + c.words[c.words.size() - 2]);
        Converted program = convert(dir, c.words);
        ASSERT_EQ(program.status, 2);
        bw_file* f = nullptr;
        EXPECT_EQ(bw_open_read(&f, dir.path(c.file).c_str(), &c.options), c.status);
        // A refused open still hands back a handle. It carries the code and the message, and has
        // to be closed like any other.
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(bw_error_code(f), c.status);
        EXPECT_EQ(bw_error_message(f), program.messages.got.back().text);
        // Set to 1 beforehand, so the 0 expected below proves that a failed read writes the count.
        std::size_t got = 1;
        std::int32_t frame[2];
        EXPECT_EQ(bw_read(f, frame, 1, &got), c.status);
        EXPECT_EQ(got, 0u);
        // The read on the refused handle must repeat the first failure and not put a message of
        // its own in its place.
        EXPECT_EQ(bw_error_message(f), program.messages.got.back().text);
        bw_close(f);
    }

    // Writers: nothing is created when the header is refused; a full disk is an I/O failure.
    struct WriteCase {
        // A writer's case. Where `words` is empty there is no command line to compare with, and
        // just the status and the absence of the file are checked.
        const char* name;
        bw_options options;
        bw_status status;
        std::vector<std::string> words;
    } writes[] = {
        {"out.au",
         optionsfor(nullptr, 8000, BW_SIZE_SHORTS, BW_STYLE_IMA_ADPCM, 1),
         BW_ERR_PARAMS,
         {"in.wav", "-I", "out.au"}},
        {"out.sw", optionsfor(nullptr, 0, BW_SIZE_SHORTS, BW_STYLE_SIGNED, 1), BW_ERR_PARAMS, {}},
        {"out",
         optionsfor(nullptr, 8000, BW_SIZE_SHORTS, BW_STYLE_SIGNED, 1),
         BW_ERR_PARAMS,
         {"in.wav", dir.path("out")}},
        {"/dev/full",
         optionsfor("wav", 8000, BW_SIZE_SHORTS, BW_STYLE_SIGNED, 1),
         BW_ERR_IO,
         {"in.wav", "-t", "wav", "/dev/full"}},
        // A rate or a channel count the writer's header cannot hold.
        {"out.hcom",
         optionsfor(nullptr, 8000, BW_SIZE_BYTES, BW_STYLE_SIGNED, 1),
         BW_ERR_PARAMS,
         {"in.wav", "out.hcom"}},
        {"out.8svx",
         optionsfor(nullptr, 96000, BW_SIZE_BYTES, BW_STYLE_SIGNED, 1),
         BW_ERR_PARAMS,
         {"in.wav", "-r", "96000", "out.8svx"}},
        {"out.8svx", optionsfor(nullptr, 8000, BW_SIZE_BYTES, BW_STYLE_SIGNED, 5), BW_ERR_PARAMS, {}},
    };
    for (const WriteCase& c : writes) {
        SCOPED_TRACE(c.name);
        // Names that start with a slash are used as they stand, so "/dev/full" reaches the device,
        // on which Linux fails writes for lack of space.
        std::string name = c.name[0] == '/' ? c.name : dir.path(c.name);
        Messages messages;
        bw_options o = c.options;
        // The handle's message is gone once it is closed, so a message function is set as well to
        // catch what the close itself reports.
        o.message = Messages::take;
        o.message_user = &messages;
        bw_file* w = nullptr;
        bw_status status = bw_open_write(&w, name.c_str(), &o);
        std::vector<std::int32_t> frames(20000);
        // The first failure is kept: a refused open skips the write. On a full disk the error may
        // come up later, as written data can sit in a buffer until the write or even the close
        // flushes it.
        status = status != BW_OK ? status : bw_write(w, frames.data(), frames.size());
        // Copied into a string before `bw_close`, which ends the life of the handle and its text.
        std::string message = bw_error_message(w);
        bw_status closed = bw_close(w);
        if (status == BW_OK) {
            // The close's own failure comes to the message function, as the handle is gone.
            status = closed;
            message = messages.at(BW_ERROR);
        }
        // The close reports the failure even when an earlier call has already returned it, so a
        // caller who checks just the close still learns of it.
        EXPECT_EQ(closed, c.status);
        EXPECT_EQ(status, c.status) << message;
        // Left out for the device, which exists whatever the writer does.
        if (c.name[0] != '/') {
            EXPECT_FALSE(fileexists(name));
        }
        if (!c.words.empty()) {
            Converted program = convert(dir, c.words);
            EXPECT_EQ(message, program.messages.got.back().text);
        }
    }
}

// A fault in the file ends the data: the frames before it come, then the read fails with the
// program's message.
TEST(CApi, FaultEndsTheDataAfterItsFrames)
{
    ScratchDir dir;
    // A Creative Voice block that says it holds more than the file does.
    Bytes voc = ByteBuilder()
                    .tag("Creative Voice File")
                    .u8(0x1A)
                    .le16(26)
                    .le16(0x010A)
                    .le16(0x1129)
                    .u8(1)
                    .le16(1000)
                    .u8(0)
                    .u8(131)
                    .u8(0)
                    .fill(50, 0x90);
    dir.put("cut.voc", voc);
    // The program treats the fault as an error of the whole run, status 2, while the interface
    // first delivers the frames it can.
    Converted program = convert(dir, {"cut.voc", "-e"});
    ASSERT_EQ(program.status, 2);
    bw_file* f = nullptr;
    // The open succeeds, as the header is sound and the fault lies further on in the data.
    ASSERT_EQ(bw_open_read(&f, dir.path("cut.voc").c_str(), nullptr), BW_OK) << bw_error_message(f);
    std::vector<std::int32_t> frames(2000);
    std::size_t got = 0;
    // 2000 frames are more than the file can give, so this call runs into the fault. It still
    // returns `BW_OK` with the frames in hand; the error is held back for the next call, which
    // then has nothing to give.
    EXPECT_EQ(bw_read(f, frames.data(), 2000, &got), BW_OK);
    EXPECT_GT(got, 0u);
    EXPECT_EQ(bw_read(f, frames.data(), 2000, &got), BW_ERR_FORMAT);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(bw_error_message(f), program.messages.got.back().text);
    // The close returns the fault of the data again, so a caller who missed the failing read can
    // still see it.
    EXPECT_EQ(bw_close(f), BW_ERR_FORMAT);
}

// Calls a handle does not take.
TEST(CApi, CallsOutOfPlace)
{
    ScratchDir dir;
    dir.put("in.wav", wavheader(1, 8000, 16, 4).bytes(le16s({1, 2})));
    dir.put("in.hcom", Bytes());
    bw_file* r = nullptr;
    ASSERT_EQ(bw_open_read(&r, dir.path("in.wav").c_str(), nullptr), BW_OK);
    std::int32_t frame = 0;
    EXPECT_EQ(bw_write(r, &frame, 1), BW_ERR_STATE);
    bw_close(r);
    bw_file* w = nullptr;
    bw_options o = optionsfor(nullptr, 8000, BW_SIZE_SHORTS, BW_STYLE_SIGNED, 1);
    ASSERT_EQ(bw_open_write(&w, dir.path("out.wav").c_str(), &o), BW_OK);
    // The 9 is there to be overwritten: a refused read has to set the count to 0.
    std::size_t got = 9;
    EXPECT_EQ(bw_read(w, &frame, 1, &got), BW_ERR_STATE);
    EXPECT_EQ(got, 0u);
    // A writer has no reading position, and -1 says so.
    EXPECT_EQ(bw_tell(w), -1);
    // A call out of place leaves the file to be finished.
    EXPECT_EQ(bw_write(w, &frame, 1), BW_OK);
    // The close remembers the misplaced read and returns its code, though the write after it
    // succeeded and the file is complete. A nonzero status here does not mean that the file is
    // missing.
    EXPECT_EQ(bw_close(w), BW_ERR_STATE);
    EXPECT_TRUE(fileexists(dir.path("out.wav")));
    // Closing null is allowed, as with `free`, so cleanup code needs no check.
    EXPECT_EQ(bw_close(nullptr), BW_OK);
    EXPECT_EQ(bw_version(), static_cast<unsigned>(BW_VERSION));
    EXPECT_EQ(std::string(bw_version_string()), std::to_string(BW_VERSION_MAJOR) + "." +
                                                    std::to_string(BW_VERSION_MINOR) + "." +
                                                    std::to_string(BW_VERSION_PATCH));
}

// Eight conversions at once through bw_convert, each its own file through its own path of
// the library, give the bytes and the messages of the same command lines run as processes;
// eight handles at once write and read back what one alone does.
TEST(CApiThreads, EightConversionsGiveTheBytesOfEightProcesses)
{
    // Each job needs exactly one word that starts with "out.", since the test looks up the result
    // by it and uses what it finds without a check.
    const std::vector<std::vector<std::string>> jobs = {
        {"-V", "in.wav", "out.aiff", "resample"},
        {"-V", "in.wav", "-r", "11025", "out.aiff"},
        {"-V", "in.wav", "out.8svx"},
        {"-V", "in.wav", "-r", "11025", "out.hcom"},
        {"-V", "-v", "0.5", "in.wav", "out.voc"},
        {"-V", "in.wav", "-U", "out.au", "echo", "0.01", "0.5"},
        {"-V", "in.wav", "-M", "out.wav"},
        {"-V", "in.wav", "-c", "1", "out.sf", "stat"},
    };
    // Held by pointer, so each folder object stays at its address while the vector grows.
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    std::vector<RunResult> processes;
    std::vector<Bytes> want;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        dirs.push_back(std::make_unique<ScratchDir>());
        // Inputs run from 3000 to 10000 frames and each has its own ramp, so data that strayed
        // from one conversion into another would change the result.
        int frames = 3000 + 1000 * static_cast<int>(i);
        // The data size is `frames * 4`: two channels of 2 bytes each.
        dirs[i]->put("in.wav", wavheader(2, 22050, 16, static_cast<std::uint32_t>(frames * 4))
                                   .bytes(hostramp16(2 * frames, 37 + static_cast<int>(i))));
        processes.push_back(dirs[i]->run(jobs[i]));
        ASSERT_EQ(processes[i].status, 0) << i << processes[i].err;
        std::string out =
            *std::find_if(jobs[i].begin(), jobs[i].end(), [](const std::string& w) { return w.rfind("out.", 0) == 0; });
        want.push_back(dirs[i]->get(out));
        // Removed so that the later comparison cannot find the file of the process in place of the
        // one the thread should write.
        std::remove(dirs[i]->path(out).c_str());
    }
    // Sized before any thread starts. Each thread assigns its own element and the vector does not
    // grow, so no lock is needed.
    std::vector<Converted> threads(jobs.size());
    std::vector<std::thread> running;
    // `i` is captured by value because the loop goes on changing it while the threads run; the
    // rest is shared by reference and lives until after the joins.
    for (std::size_t i = 0; i < jobs.size(); ++i)
        running.emplace_back([&, i] { threads[i] = convert(*dirs[i], jobs[i]); });
    for (std::thread& t : running)
        t.join();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(threads[i].status, 0);
        std::string out =
            *std::find_if(jobs[i].begin(), jobs[i].end(), [](const std::string& w) { return w.rfind("out.", 0) == 0; });
        EXPECT_EQ(dirs[i]->get(out), want[i]);
        // Rebuilds the error output of the process from the messages: reports are taken as they
        // are, others get the program's name in front and a newline behind.
        std::string err;
        for (const Message& m : threads[i].messages.got)
            err += m.level == BW_REPORT ? m.text : "brindlewhistle: " + m.text + "\n";
        const std::string folder = dirs[i]->dir() + "/";
        // `convert` gave full paths while the process ran with bare names, so the folder is cut
        // out wherever it occurs. Each pass shortens the string, so the loop ends.
        for (std::size_t at; (at = err.find(folder)) != std::string::npos;)
            err.erase(at, folder.size());
        EXPECT_EQ(err, processes[i].err);
    }

    std::vector<std::int32_t> in = signal32(20000, 2);
    const char* types[] = {"wav", "aiff", "au", "voc", "8svx", "sf", "w64", "hcom"};
    std::vector<std::vector<std::int32_t>> alone(8), together(8);
    // Writes and reads one file and leaves the samples in `back`. It makes no test assertions, as
    // it also runs in threads; a failure shows as an empty or different result afterwards. `in` is
    // shared by the threads but just read.
    auto roundtrip = [&](std::size_t i, std::vector<std::int32_t>& back) {
        std::string name = dirs[i]->path(std::string("h.") + types[i]);
        // Entries 3 and 7, "voc" and "hcom", are written as mono unsigned bytes, the others as
        // stereo signed shorts; "hcom" also gets a rate of 11025. The positions have to follow the
        // order of `types`.
        bw_options o = optionsfor(nullptr, i == 7 ? 11025 : 8000, i == 3 || i == 7 ? BW_SIZE_BYTES : BW_SIZE_SHORTS,
                                  i == 3 || i == 7 ? BW_STYLE_UNSIGNED : BW_STYLE_SIGNED, i == 3 || i == 7 ? 1 : 2);
        bw_file* w = nullptr;
        if (bw_open_write(&w, name.c_str(), &o) == BW_OK)
            bw_write(w, in.data(), in.size() / 2 / static_cast<std::size_t>(o.channels));
        // Reached after a failed open too, since that leaves a handle which still has to be
        // closed.
        bw_close(w);
        bw_file* r = nullptr;
        if (bw_open_read(&r, name.c_str(), nullptr) == BW_OK)
            back = readall(r, o.channels, 333);
        bw_close(r);
    };
    // One after another first: these results are the measure for the threads, which then write the
    // same names again.
    for (std::size_t i = 0; i < 8; ++i)
        roundtrip(i, alone[i]);
    // The threads are already joined; destroying one that is still joinable would end the process.
    running.clear();
    for (std::size_t i = 0; i < 8; ++i)
        running.emplace_back([&, i] { roundtrip(i, together[i]); });
    for (std::thread& t : running)
        t.join();
    for (std::size_t i = 0; i < 8; ++i) {
        // Needed because two failed round trips would give two empty vectors, which compare equal.
        EXPECT_FALSE(alone[i].empty()) << types[i];
        EXPECT_EQ(together[i], alone[i]) << types[i];
    }
}
