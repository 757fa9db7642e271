// Runs of more than 4 GiB: WAV output becomes RF64, Wave64 states any length, and both read
// back whole here, in libsndfile and in ffmpeg; BW64 reads as RF64 does, here and in ffmpeg.
// The samples come from a generator through a FIFO and every file is removed, so that nothing
// of that size is ever held.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/support.h"

namespace {

// 16-bit stereo frames past 4 GiB of data by 1 MiB.
constexpr std::uint64_t FRAMES = ((std::uint64_t{1} << 32) + (1 << 20)) / 4;
constexpr std::size_t BLOCK = 1 << 20;

// Sample k of the stream: its low 16 bits against its next 16, so that data misplaced by any
// multiple of 64 Ki samples shows.
inline std::uint16_t pattern(std::uint64_t k)
{
    return static_cast<std::uint16_t>(k ^ (k >> 16));
}

// Fills a block of host-order samples from sample k on.
void fill(std::vector<std::uint16_t>& block, std::uint64_t k, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        block[i] = pattern(k + i);
}

// Writes the whole stream into the FIFO at path.
void generate(const std::string& path)
{
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return;
    std::vector<std::uint16_t> block(BLOCK / 2);
    for (std::uint64_t k = 0; k < FRAMES * 2;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), FRAMES * 2 - k));
        fill(block, k, n);
        const char* p = reinterpret_cast<const char*>(block.data());
        for (std::size_t done = 0; done < n * 2;) {
            ssize_t w = write(fd, p + done, n * 2 - done);
            if (w <= 0) {
                close(fd);
                return;
            }
            done += static_cast<std::size_t>(w);
        }
        k += n;
    }
    close(fd);
}

// Runs command and reads its standard output as 16-bit samples in host order: true when
// they are the whole stream, in order.
bool givesthestream(const std::string& command, std::string* why)
{
    std::FILE* p = popen(command.c_str(), "r");
    if (!p) {
        *why = "cannot start " + command;
        return false;
    }
    std::vector<std::uint16_t> got(BLOCK / 2);
    std::vector<std::uint16_t> want(BLOCK / 2);
    std::uint64_t k = 0;
    bool same = true;
    std::size_t n;
    while ((n = std::fread(got.data(), 2, got.size(), p)) > 0) {
        if (same) {
            fill(want, k, n);
            same = std::equal(got.begin(), got.begin() + static_cast<long>(n), want.begin());
            if (!same)
                *why = "differs in the block from sample " + std::to_string(k);
        }
        k += n;
    }
    int status = pclose(p);
    if (same && k != FRAMES * 2)
        *why = std::to_string(k) + " samples, not " + std::to_string(FRAMES * 2);
    if (status != 0)
        *why += " (status " + std::to_string(status) + ")";
    return same && k == FRAMES * 2 && status == 0;
}

// libsndfile's frame count, and the last frames it reads after seeking there.
void sndfilereadsitwhole(const std::string& path, int format)
{
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, format);
    EXPECT_EQ(static_cast<std::uint64_t>(info.frames), FRAMES);
    EXPECT_EQ(info.channels, 2);
    const sf_count_t tail = 4096;
    ASSERT_EQ(sf_seek(sf, static_cast<sf_count_t>(FRAMES) - tail, SEEK_SET), static_cast<sf_count_t>(FRAMES) - tail);
    std::vector<short> got(2 * tail + 2);
    EXPECT_EQ(sf_readf_short(sf, got.data(), tail + 1), tail);
    sf_close(sf);
    for (sf_count_t i = 0; i < 2 * tail; ++i)
        ASSERT_EQ(static_cast<std::uint16_t>(got[static_cast<std::size_t>(i)]), pattern((FRAMES - tail) * 2 + i)) << i;
}

std::uint64_t load64le(const Bytes& b, std::size_t at)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
}

Bytes head(const std::string& path, std::size_t n)
{
    Bytes b(n);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f) {
        b.resize(std::fread(b.data(), 1, n, f));
        std::fclose(f);
    }
    return b;
}

bool haveffmpeg()
{
    return std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
}

// Free space on the scratch file system: each test's file is past 4 GiB, and the two run
// side by side.
constexpr std::uint64_t ROOMNEEDED = std::uint64_t{10} << 30;

std::uint64_t room(const ScratchDir& dir)
{
    struct statvfs fs {};
    if (statvfs(dir.dir().c_str(), &fs) != 0)
        return 0;
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// The program converts the generator's stream into out, which must then hold all of it.
void writefromgenerator(const ScratchDir& dir, const std::string& out)
{
    std::string fifo = dir.path("in.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer(generate, fifo);
    RunResult r = dir.run({"-t", "sw", "-r", "48000", "-c", "2", "in.fifo", out});
    writer.join();
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(std::filesystem::file_size(dir.path(out)),
              FRAMES * 4 + traitsof(out.substr(4)).headerbytes + (out.substr(4) == "w64" ? (-(FRAMES * 4) & 7) : 0));
}

std::string ourdecode(const ScratchDir& dir, const std::string& name)
{
    return std::string(BRINDLEWHISTLE_PATH) + " '" + dir.path(name) + "' -t sw -";
}

std::string ffmpegdecode(const ScratchDir& dir, const std::string& name)
{
    return "ffmpeg -v error -i '" + dir.path(name) + "' -f " + (littlehost() ? "s16le" : "s16be") + " -";
}

}  // namespace

TEST(Past4GiB, WavBecomesRf64AndReadsBackWhole)
{
    ScratchDir dir;
    if (room(dir) < ROOMNEEDED)
        GTEST_SKIP() << "needs 10 GiB free beside the scratch files, has " << (room(dir) >> 20) << " MiB";
    writefromgenerator(dir, "out.wav");
    std::string path = dir.path("out.wav");
    Bytes h = head(path, 80);
    ASSERT_EQ(h.size(), 80u);
    EXPECT_EQ(Bytes(h.begin(), h.begin() + 8), ByteBuilder().tag("RF64").le32(0xFFFFFFFF).get());
    EXPECT_EQ(Bytes(h.begin() + 12, h.begin() + 20), ByteBuilder().tag("ds64").le32(28).get());
    EXPECT_EQ(load64le(h, 20), FRAMES * 4 + 72);
    EXPECT_EQ(load64le(h, 28), FRAMES * 4);
    EXPECT_EQ(load64le(h, 36), FRAMES);
    EXPECT_EQ(Bytes(h.begin() + 72, h.end()), ByteBuilder().tag("data").le32(0xFFFFFFFF).get());
    std::string why;
    EXPECT_TRUE(givesthestream(ourdecode(dir, "out.wav"), &why)) << why;
    sndfilereadsitwhole(path, SF_FORMAT_RF64);
    if (haveffmpeg()) {
        EXPECT_TRUE(givesthestream(ffmpegdecode(dir, "out.wav"), &why)) << "ffmpeg: " << why;
    }
    // BW64 is RF64 under another magic word (which libsndfile does not read).
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fwrite("BW64", 1, 4, f);
    std::fclose(f);
    EXPECT_TRUE(givesthestream(ourdecode(dir, "out.wav"), &why)) << "BW64: " << why;
    if (haveffmpeg()) {
        EXPECT_TRUE(givesthestream(ffmpegdecode(dir, "out.wav"), &why)) << "ffmpeg, BW64: " << why;
    }
}

TEST(Past4GiB, Wave64ReadsBackWhole)
{
    ScratchDir dir;
    if (room(dir) < ROOMNEEDED)
        GTEST_SKIP() << "needs 10 GiB free beside the scratch files, has " << (room(dir) >> 20) << " MiB";
    writefromgenerator(dir, "out.w64");
    std::string path = dir.path("out.w64");
    Bytes h = head(path, 104);
    ASSERT_EQ(h.size(), 104u);
    EXPECT_EQ(load64le(h, 16), std::filesystem::file_size(path));
    EXPECT_EQ(load64le(h, 96), FRAMES * 4 + 24);
    std::string why;
    EXPECT_TRUE(givesthestream(ourdecode(dir, "out.w64"), &why)) << why;
    sndfilereadsitwhole(path, SF_FORMAT_W64);
    if (haveffmpeg()) {
        EXPECT_TRUE(givesthestream(ffmpegdecode(dir, "out.w64"), &why)) << "ffmpeg: " << why;
    }
}

// The largest RIFF length, 2^32 - 1, is still RIFF; one byte more makes the file RF64.
TEST(Past4GiB, RiffHoldsUpToTheLargestLengthThenBecomesRf64)
{
    ScratchDir dir;
    if (room(dir) < ROOMNEEDED)
        GTEST_SKIP() << "needs 10 GiB free beside the scratch files, has " << (room(dir) >> 20) << " MiB";
    const std::uint64_t most = 0xFFFFFFFFu - 72;  // bytes of 8-bit data for that length
    for (std::uint64_t bytes : {most, most + 1}) {
        std::string fifo = dir.path("in.fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::thread writer([&] {
            int fd = open(fifo.c_str(), O_WRONLY);
            if (fd < 0)
                return;
            std::vector<char> silence(BLOCK, '\x80');
            for (std::uint64_t left = bytes; left > 0;) {
                ssize_t w = write(fd, silence.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, BLOCK)));
                if (w <= 0)
                    break;
                left -= static_cast<std::uint64_t>(w);
            }
            close(fd);
        });
        RunResult r = dir.run({"-t", "ub", "-r", "8000", "in.fifo", "out.wav"});
        writer.join();
        std::filesystem::remove(fifo);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string path = dir.path("out.wav");
        EXPECT_EQ(std::filesystem::file_size(path), bytes + 80) << bytes;
        Bytes h = head(path, 80);
        std::filesystem::remove(path);
        ASSERT_EQ(h.size(), 80u);
        if (bytes == most) {
            EXPECT_EQ(Bytes(h.begin(), h.begin() + 16),
                      ByteBuilder().tag("RIFF").le32(0xFFFFFFFF).tag("WAVEJUNK").get());
            EXPECT_EQ(Bytes(h.begin() + 72, h.end()), ByteBuilder().tag("data").le32(0xFFFFFFB7).get());
        } else {
            EXPECT_EQ(Bytes(h.begin(), h.begin() + 16),
                      ByteBuilder().tag("RF64").le32(0xFFFFFFFF).tag("WAVEds64").get());
            EXPECT_EQ(load64le(h, 20), std::uint64_t{1} << 32);
            EXPECT_EQ(load64le(h, 28), bytes);
            EXPECT_EQ(load64le(h, 36), bytes);
            EXPECT_EQ(Bytes(h.begin() + 72, h.end()), ByteBuilder().tag("data").le32(0xFFFFFFFF).get());
        }
    }
}
