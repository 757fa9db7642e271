// 24- and 32-bit PCM, floating point, A-law and u-law against libsndfile and ffmpeg: each writes them and we
// read exactly what its own decoder reads, and each decodes exactly what we write.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdlib>
#include <cstring>

#include "core/numbers.h"
#include "encoding/raw.h"
#include "peers/peers.h"
#include "support/support.h"

namespace {

// One row drives both tests. The type is also the file extension, from which ffmpeg picks the
// container for the names peer.<type> and out.<type>; libsndfile takes its container from sfformat
// instead.
struct Form {
    std::string type;
    std::vector<std::string> options;  // ours, for the output
    int sfformat;
    std::string codec;  // ffmpeg's
    // Selects the branch of keep(), and floating() looks at its first letter. "32" and "f64" have
    // no branch there because both hold each 32-bit sample exactly.
    std::string keeps;  // "24", "32", "alaw", "ulaw", "f32", "f64"
};

// The container fixes the byte order, so the multi-byte wav rows name ffmpeg's little-endian
// codecs and the aiff and au rows its big-endian ones. A-law and u-law take one byte a sample and
// have no order.
const Form FORMS[] = {
    {"wav", {"-3"}, SF_FORMAT_WAV | SF_FORMAT_PCM_24, "pcm_s24le", "24"},
    {"wav", {"-l"}, SF_FORMAT_WAV | SF_FORMAT_PCM_32, "pcm_s32le", "32"},
    {"aiff", {"-3"}, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, "pcm_s24be", "24"},
    {"aiff", {"-l"}, SF_FORMAT_AIFF | SF_FORMAT_PCM_32, "pcm_s32be", "32"},
    {"au", {"-3"}, SF_FORMAT_AU | SF_FORMAT_PCM_24, "pcm_s24be", "24"},
    {"au", {"-l"}, SF_FORMAT_AU | SF_FORMAT_PCM_32, "pcm_s32be", "32"},
    {"au", {"-b", "-A"}, SF_FORMAT_AU | SF_FORMAT_ALAW, "pcm_alaw", "alaw"},
    {"wav", {"-b", "-A"}, SF_FORMAT_WAV | SF_FORMAT_ALAW, "pcm_alaw", "alaw"},
    {"wav", {"-b", "-U"}, SF_FORMAT_WAV | SF_FORMAT_ULAW, "pcm_mulaw", "ulaw"},
    {"wav", {"-f"}, SF_FORMAT_WAV | SF_FORMAT_FLOAT, "pcm_f32le", "f32"},
    {"wav", {"-d"}, SF_FORMAT_WAV | SF_FORMAT_DOUBLE, "pcm_f64le", "f64"},
    {"aiff", {"-f"}, SF_FORMAT_AIFF | SF_FORMAT_FLOAT, "pcm_f32be", "f32"},
    {"aiff", {"-d"}, SF_FORMAT_AIFF | SF_FORMAT_DOUBLE, "pcm_f64be", "f64"},
    {"au", {"-f"}, SF_FORMAT_AU | SF_FORMAT_FLOAT, "pcm_f32be", "f32"},
    {"au", {"-d"}, SF_FORMAT_AU | SF_FORMAT_DOUBLE, "pcm_f64be", "f64"},
};

// Relies on no integer or companded label in FORMS starting with 'f'.
bool floating(const Form& f)
{
    return f.keeps[0] == 'f';
}

// A floating-point value as a Sample: x * 2^31 to the nearest, saturated.
int fromfloat(double x)
{
    // Saturation matters at the top: 1.0 scales to 2147483648, one past the largest int, and must
    // come back as 2147483647. 0.5 gives 1073741824.
    return roundto32(x * 2147483648.0);
}

std::string describe(const Form& f)
{
    return f.type + " " + f.keeps;
}

// The command lines below spell the same count as "-c 2" and "-ac 2", so a change here has to be
// made there too.
constexpr int CHANNELS = 2;
constexpr int FRAMES = 6000;

// Every bit used, the extremes included.
std::vector<int> signal()
{
    std::vector<int> v = {INT32_MIN, INT32_MAX, 0, -1, 0x12345678, -0x12345678};
    // A fixed seed gives the same samples in each run and for each form. The arithmetic is
    // unsigned, so it wraps at 2^32.
    std::uint32_t seed = 17;
    while (v.size() < static_cast<std::size_t>(FRAMES * CHANNELS)) {
        seed = seed * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after short periods, so higher bits are folded
        // down onto them.
        v.push_back(static_cast<int>(seed ^ (seed >> 11)));
    }
    return v;
}

// Samples in the machine's own order. The tests hand these bytes to ffmpeg as s32le, which is one
// reason they skip on a big-endian host.
Bytes hostints(const std::vector<int>& v)
{
    Bytes b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// Copies instead of casting the pointer, so the alignment of the bytes does not matter. A partial
// sample at the end is dropped by the division.
std::vector<int> fromhost(const Bytes& b)
{
    std::vector<int> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

// Puts each sample together from its bytes, so the result does not depend on the host. The shifts
// are done unsigned because the top byte reaches the sign bit: 00 00 00 80 becomes INT32_MIN. One
// to three bytes left at the end are ignored.
std::vector<int> fromle(const Bytes& b)
{
    std::vector<int> v;
    for (std::size_t i = 0; i + 3 < b.size(); i += 4)
        v.push_back(static_cast<int>(std::uint32_t{b[i]} | std::uint32_t{b[i + 1]} << 8 |
                                     std::uint32_t{b[i + 2]} << 16 | std::uint32_t{b[i + 3]} << 24));
    return v;
}

// What our writer keeps of a sample.
int keep(int s, const std::string& form)
{
    auto u = static_cast<std::uint32_t>(s);
    // The low byte is cut off, not rounded: 0x12345678 becomes 0x12345600 and -1 becomes -256.
    if (form == "24")
        return static_cast<int>(u & 0xFFFFFF00u);
    // Only the upper 16 bits reach the encoder, 0x1234 for 0x12345678. The table gives the 16-bit
    // value the code stands for, which is shifted back up as unsigned so that a negative one keeps
    // its bits.
    if (form == "alaw")
        return static_cast<int>(static_cast<std::uint32_t>(alawtable[alawencode(s >> 16)]) << 16);
    if (form == "ulaw")
        return static_cast<int>(static_cast<std::uint32_t>(ulawtable[ulawencode(s >> 16)]) << 16);
    // The cast to float rounds to 24 significant bits, so 0x12345678 becomes 0x12345680. INT32_MAX
    // rounds up to 2^31, gives 1.0, and fromfloat saturates it back to INT32_MAX.
    if (form == "f32")
        return fromfloat(static_cast<float>(s) / 2147483648.0f);
    return s;
}

// Our reading of a file, as 32-bit samples.
std::vector<int> ourread(const ScratchDir& dir, const std::string& name)
{
    // The output options ask for headerless signed 32-bit samples, the one shape every form is
    // compared in. A bad status is recorded with EXPECT, as ASSERT cannot be used in a function
    // that returns a value.
    RunResult r = dir.run({name, "-t", "raw", "-l", "-s", "ours.raw"});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    return fromhost(dir.get("ours.raw"));
}

// Reads a whole file through libsndfile. When the file does not open, the result is empty and
// *format is left as it was; the callers that check the size then stop there.
std::vector<int> sndfileread(const std::string& path, int* format)
{
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    if (!sf)
        return {};
    *format = info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK);
    std::vector<int> v(static_cast<std::size_t>(info.frames * info.channels));
    int sub = info.format & SF_FORMAT_SUBMASK;
    if (sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE) {
        // Its own integer scaling of floats is not ours: the values themselves are compared.
        std::vector<double> x(v.size());
        sf_read_double(sf, x.data(), static_cast<sf_count_t>(x.size()));
        for (std::size_t i = 0; i < x.size(); ++i)
            v[i] = fromfloat(x[i]);
    } else {
        // libsndfile scales narrower samples up to the full int range, so a 24-bit sample arrives
        // with its low byte zero, just as keep() leaves it.
        sf_read_int(sf, v.data(), static_cast<sf_count_t>(v.size()));
    }
    sf_close(sf);
    return v;
}

}  // namespace

TEST(WidthsWithSndfile, WeReadWhatItDecodesAndItDecodesWhatWeWrite)
{
    if (!littlehost())
        GTEST_SKIP() << "the raw samples are compared in little-endian order";
    std::vector<int> in = signal();
    for (const Form& f : FORMS) {
        SCOPED_TRACE(describe(f));
        // A new directory for each form, so that a file left by the previous form cannot stand in
        // for one that was not written.
        ScratchDir dir;
        SF_INFO info{};
        info.samplerate = 8000;
        info.channels = CHANNELS;
        info.format = f.sfformat;
        SNDFILE* sf = sf_open(dir.path("peer." + f.type).c_str(), SFM_WRITE, &info);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        // Floating-point files get values divided by 2^31 here, which a double holds exactly, so
        // libsndfile's own scaling of integers does not enter into it.
        if (floating(f)) {
            std::vector<double> x(in.size());
            for (std::size_t i = 0; i < in.size(); ++i)
                x[i] = in[i] / 2147483648.0;
            sf_write_double(sf, x.data(), static_cast<sf_count_t>(x.size()));
        } else {
            sf_write_int(sf, in.data(), static_cast<sf_count_t>(in.size()));
        }
        // Closing completes the header and writes out the data, so it has to come before either
        // side reads the file.
        sf_close(sf);
        int format = 0;
        // The reference is what libsndfile reads back, not the signal itself, since 24-bit,
        // companded and 32-bit float files do not keep every bit.
        std::vector<int> theirs = sndfileread(dir.path("peer." + f.type), &format);
        ASSERT_EQ(theirs.size(), in.size());
        EXPECT_EQ(ourread(dir, "peer." + f.type), theirs);

        dir.put("src.raw", hostints(in));
        // Options before src.raw describe the headerless input, which cannot describe itself. The
        // form's options go after it and so apply to the output.
        std::vector<std::string> args = {"-t", "raw", "-r", "8000", "-c", "2", "-l", "-s", "src.raw"};
        args.insert(args.end(), f.options.begin(), f.options.end());
        args.push_back("out." + f.type);
        RunResult w = dir.run(args);
        ASSERT_EQ(w.status, 0) << w.err;
        std::vector<int> decoded = sndfileread(dir.path("out." + f.type), &format);
        // Equal samples alone would not show that our header names the intended container and
        // encoding.
        EXPECT_EQ(format, f.sfformat);
        ASSERT_EQ(decoded.size(), in.size());
        for (std::size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(decoded[i], keep(in[i], f.keeps)) << i;
    }
}

TEST(WidthsWithFfmpeg, WeReadWhatItDecodesAndItDecodesWhatWeWrite)
{
    if (!haveffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    if (!littlehost())
        GTEST_SKIP() << "the raw samples are compared in little-endian order";
    std::vector<int> in = signal();
    // -nostdin keeps ffmpeg from reading the test's own standard input, and -y lets it replace a
    // file without asking.
    const std::string ff = "ffmpeg -nostdin -y -loglevel error ";
    // Leaves metadata and the encoder's name out of the file ffmpeg writes.
    const std::string plain = " -map_metadata -1 -fflags +bitexact ";
    for (const Form& f : FORMS) {
        SCOPED_TRACE(describe(f));
        ScratchDir dir;
        dir.put("src.raw", hostints(in));
        ASSERT_EQ(shell(dir, ff + "-f s32le -ar 8000 -ac 2 -i src.raw" + plain + "-c:a " + f.codec + " peer." + f.type),
                  0);
        // ffmpeg decodes its own file to set the reference, and the same conversion is applied to
        // our output further down.
        ASSERT_EQ(shell(dir, ff + "-i peer." + f.type + " -f s32le -c:a pcm_s32le theirs.raw"), 0);
        std::vector<int> theirs = fromle(dir.get("theirs.raw"));
        ASSERT_EQ(theirs.size(), in.size());
        EXPECT_EQ(ourread(dir, "peer." + f.type), theirs);

        std::vector<std::string> args = {"-t", "raw", "-r", "8000", "-c", "2", "-l", "-s", "src.raw"};
        args.insert(args.end(), f.options.begin(), f.options.end());
        args.push_back("out." + f.type);
        RunResult w = dir.run(args);
        ASSERT_EQ(w.status, 0) << w.err;
        ASSERT_EQ(shell(dir, ff + "-i out." + f.type + " -f s32le -c:a pcm_s32le decoded.raw"), 0);
        std::vector<int> decoded = fromle(dir.get("decoded.raw"));
        ASSERT_EQ(decoded.size(), in.size());
        for (std::size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(decoded[i], keep(in[i], f.keeps)) << i;
    }
}

// Real 24- and 32-bit files where a Debian package has put them (Python's test suite,
// libpython3-testsuite), read exactly as ffmpeg decodes them; skipped when none is there.
TEST(WidthsWithFfmpeg, InstalledFilesReadAsItDecodesThem)
{
    if (!haveffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    ScratchDir dir;
    // A pattern that matches nothing is passed to ls as it stands, ls fails, and the test is
    // skipped.
    if (shell(dir,
              "{ ls /usr/lib/python3*/test/audiodata/pluck-pcm24*.* /usr/lib/python3*/test/audiodata/pluck-pcm32*.* "
              "> found.txt; }") != 0)
        GTEST_SKIP() << "no 24- or 32-bit files installed (Debian: libpython3-testsuite)";
    Bytes list = dir.get("found.txt");
    std::string text(list.begin(), list.end());
    int checked = 0;
    for (std::size_t at = 0; at < text.size();) {
        // Without a final newline, end is npos: substr stops at the end of the text and the next
        // line ends the loop. For "a\nb" the starts are 0 and 2, then at becomes 3.
        std::size_t end = text.find('\n', at);
        std::string path = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (path.empty())
            continue;
        SCOPED_TRACE(path);
        // The quotes keep the shell from splitting the path.
        ASSERT_EQ(shell(dir, "ffmpeg -nostdin -y -loglevel error -i '" + path + "' -f s32le -c:a pcm_s32le theirs.raw"),
                  0);
        RunResult r = dir.run({path, "-t", "raw", "-l", "-s", "ours.raw"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fromhost(dir.get("ours.raw")), fromle(dir.get("theirs.raw")));
        ++checked;
    }
    if (checked == 0)
        GTEST_SKIP() << "no 24- or 32-bit files installed";
}

// The WAV files of SciPy's test suite where Debian's python3-scipy has put them: floating
// point, RIFX, odd widths and units wider than their bits. Each one we read gives what ffmpeg
// decodes (libsndfile for RIFX, which ffmpeg does not read alike); the ones we refuse are
// PCM wider than 32 bits and files cut before their data.
TEST(WidthsWithFfmpeg, SciPyTestFilesReadAsThePeersDecodeThem)
{
    if (!haveffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    ScratchDir dir;
    if (shell(dir, "{ ls /usr/lib/python3/dist-packages/scipy/io/tests/data/*.wav > found.txt; }") != 0)
        GTEST_SKIP() << "no SciPy test files installed (Debian: python3-scipy)";
    Bytes list = dir.get("found.txt");
    std::string text(list.begin(), list.end());
    int checked = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        std::string path = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (path.empty())
            continue;
        SCOPED_TRACE(path);
        RunResult r = dir.run({path, "-t", "raw", "-l", "-s", "ours.raw"});
        // A refusal is accepted only with one of the two expected messages; any other failure
        // fails the test.
        if (r.status != 0) {
            EXPECT_TRUE(r.err.find("wider than the 32 read here") != std::string::npos ||
                        r.err.find("Missing") != std::string::npos)
                << r.err;
            continue;
        }
        std::vector<int> ours = fromhost(dir.get("ours.raw"));
        std::FILE* fp = std::fopen(path.c_str(), "rb");
        char magic[4] = {};
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(std::fread(magic, 1, 4, fp), 4u);
        std::fclose(fp);
        // The first four bytes choose the peer: libsndfile for RIFX, ffmpeg for the rest.
        if (std::memcmp(magic, "RIFX", 4) == 0) {
            int format = 0;
            EXPECT_EQ(ours, sndfileread(path, &format));
        } else {
            ASSERT_EQ(
                shell(dir, "ffmpeg -nostdin -y -loglevel error -i '" + path + "' -f s32le -c:a pcm_s32le theirs.raw"),
                0);
            EXPECT_EQ(ours, fromle(dir.get("theirs.raw")));
        }
        ++checked;
    }
    // Refused files are not counted, so a run in which we refused every file fails instead of
    // passing with nothing compared.
    EXPECT_GT(checked, 0);
}
