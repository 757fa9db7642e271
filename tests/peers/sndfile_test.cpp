// libsndfile as an independent oracle: it reads what we write, and we read what it writes.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "encoding/raw.h"
#include "support/support.h"

namespace {

// A test signal of 16-bit values, channels interleaved.
std::vector<short> signal(int frames, int channels)
{
    std::vector<short> v;
    // Each channel has its own frequency (0.01 radians a frame for the first, 0.04 for the
    // second), so swapped or merged channels can't pass. The small (i * 13) % 7 term stirs the low
    // bits. The peak is 30006, inside a short. Frame 1 of channel 0 is 299.995 + 6, cut to 305.
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            v.push_back(static_cast<short>(30000 * std::sin(i * (0.01 + 0.03 * c)) + (i * 13) % 7));
    return v;
}

Bytes hostshorts(const std::vector<short>& v)
{
    return hostorder16(std::vector<int>(v.begin(), v.end()));
}

std::vector<short> fromhost(const Bytes& b)
{
    std::vector<short> v;
    // Testing i + 1 against the size keeps empty input out of the loop and ignores an odd last
    // byte. On a little-endian host the bytes 0x34 0x12 give 0x1234.
    for (std::size_t i = 0; i + 1 < b.size(); i += 2)
        v.push_back(static_cast<short>(littlehost() ? (b[i] | b[i + 1] << 8) : (b[i] << 8 | b[i + 1])));
    return v;
}

// What a stored form keeps of a 16-bit value.
short keep(short v, const std::string& form)
{
    // The low byte is cut off, not rounded: 0x1234 becomes 0x1200 and -1 becomes -256. Expected
    // values must follow the same rule to match exactly.
    if (form == "8")
        return static_cast<short>(v & 0xFF00);
    // Encoding and then decoding through the table gives the quantised value that a u-law byte
    // stands for, which is what a reader of the file gets back.
    if (form == "ulaw")
        return ulawtable[ulawencode(v)];
    return v;
}

// One container and sample form, used in both directions. When we write, options shape our output
// and sfformat is checked against what libsndfile finds; when libsndfile writes, sfformat is what
// it is asked to produce and options are not used.
struct Peer {
    std::string type;                  // our type name
    std::vector<std::string> options;  // our output options
    std::string form;                  // "16", "8" or "ulaw"
    int sfformat;                      // what libsndfile must report
    int channels;
    // Our reader's refusal of the layout libsndfile writes, where the layout differs by design.
    const char* refusal = nullptr;
};

// The form says how much of a 16-bit input survives, not how wide the stored sample is: the 32-bit
// SoundFile row is still "16", because widening loses nothing. A row with a refusal is still
// written by us and read by libsndfile; the refusal applies only to the opposite direction.
const Peer PEERS[] = {
    {"wav", {"-w"}, "16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1},
    {"wav", {"-w"}, "16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2},
    {"wav", {"-b"}, "8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1},
    {"wav", {"-b"}, "8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 2},
    {"au", {"-U", "-b"}, "ulaw", SF_FORMAT_AU | SF_FORMAT_ULAW, 1},
    {"au", {"-s", "-b"}, "8", SF_FORMAT_AU | SF_FORMAT_PCM_S8, 1},
    {"au", {"-s", "-w"}, "16", SF_FORMAT_AU | SF_FORMAT_PCM_16, 2},
    {"aiff", {"-w"}, "16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2},
    {"aiff", {"-b"}, "8", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 1},
    // libsndfile writes the IRCAM variant with magic 0x0003A364, not 107364.
    {"sf",
     {},
     "16",
     SF_FORMAT_IRCAM | SF_FORMAT_PCM_16,
     1,
     "brindlewhistle: SF peer.sf file: can't read, it is not an IRCAM SoundFile\n"},
    {"sf",
     {"-l"},
     "16",
     SF_FORMAT_IRCAM | SF_FORMAT_PCM_32,
     1,
     "brindlewhistle: SF peer.sf file: can't read, it is not an IRCAM SoundFile\n"},
    {"8svx", {}, "8", SF_FORMAT_SVX | SF_FORMAT_PCM_S8, 1},
    {"voc", {}, "8", SF_FORMAT_VOC | SF_FORMAT_PCM_U8, 1},
    {"w64", {"-w"}, "16", SF_FORMAT_W64 | SF_FORMAT_PCM_16, 2},
    {"w64", {"-b"}, "8", SF_FORMAT_W64 | SF_FORMAT_PCM_U8, 1},
};

std::string describe(const Peer& p)
{
    // Goes into the failure messages to tell which row of the table was running, as in "au ulaw
    // x1".
    return p.type + " " + p.form + " x" + std::to_string(p.channels);
}

}  // namespace

// For each row, raw samples are converted by our program into the container, and libsndfile then
// reports the header and reads the samples back. They are compared with the input after keep() has
// applied the loss of the stored form.
TEST(SndfileReadsOurFiles, SamplesAsWeMeantThem)
{
    for (const Peer& p : PEERS) {
        ScratchDir dir;
        std::vector<short> in = signal(5000, p.channels);
        dir.put("in.sw", hostshorts(in));
        // The raw input has no header, so its rate and channel count must be given before its
        // name.
        std::vector<std::string> args = {"-r", "10000", "-c", std::to_string(p.channels), "in.sw"};
        // Options placed after the input name and before the output name apply to the output.
        args.insert(args.end(), p.options.begin(), p.options.end());
        args.push_back("out." + p.type);
        RunResult r = dir.run(args);
        EXPECT_EQ(r.status, 0) << describe(p) << r.err;
        SF_INFO info{};
        SNDFILE* sf = sf_open(dir.path("out." + p.type).c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr) << describe(p) << ": " << sf_strerror(nullptr);
        // The masks leave out the byte-order bits of the format, so only the container and the
        // sample coding are compared.
        EXPECT_EQ(info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), p.sfformat) << describe(p);
        EXPECT_EQ(info.channels, p.channels) << describe(p);
        EXPECT_EQ(info.samplerate, 10000) << describe(p);
        // Ten spare places let surplus samples show up as a wrong count instead of being cut off
        // unseen. The size stays a multiple of the channel count, as sf_read_short requires: 10010
        // for stereo, 5010 for mono.
        std::vector<short> got(in.size() + 10);
        sf_count_t n = sf_read_short(sf, got.data(), static_cast<sf_count_t>(got.size()));
        sf_close(sf);
        // The count is settled first, so that the loop below compares only samples that were
        // really read.
        ASSERT_EQ(static_cast<std::size_t>(n), in.size()) << describe(p);
        for (std::size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(got[i], keep(in[i], p.form)) << describe(p) << " sample " << i;
    }
}

// The opposite direction: libsndfile writes the container, our program turns it into raw 16-bit
// words, and these must equal what the stored form keeps of the signal. Rows with a refusal must
// fail with exactly that message.
TEST(WeReadSndfileFiles, SamplesAsItMeantThem)
{
    for (const Peer& p : PEERS) {
        ScratchDir dir;
        std::vector<short> in = signal(5000, p.channels);
        SF_INFO info{};
        // For writing, libsndfile takes the rate, channels and format from the caller's SF_INFO,
        // so all three must be set before sf_open.
        info.samplerate = 10000;
        info.channels = p.channels;
        info.format = p.sfformat;
        std::string path = dir.path("peer." + p.type);
        SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(sf, nullptr) << describe(p) << ": " << sf_strerror(nullptr);
        // libsndfile converts the shorts to the stored form itself, so the 8-bit and u-law rows
        // also compare its conversion with keep().
        sf_write_short(sf, in.data(), static_cast<sf_count_t>(in.size()));
        // Texts set after the samples go into chunks after the sound data (AIFF: NAME and
        // ANNO after SSND; WAV: a LIST chunk after data), which must never become samples.
        sf_set_string(sf, SF_STR_TITLE, "title");
        sf_set_string(sf, SF_STR_COMMENT, "an odd comment");
        // The file is complete only after the close, which must come before our program reads it.
        sf_close(sf);
        RunResult r = dir.run({"-V", "peer." + p.type, "-t", "sw", "back.sw"});
        // A refused file leaves no samples to compare. The whole of standard error must match
        // here, so any additional message fails the row.
        if (p.refusal) {
            EXPECT_EQ(r.status, 2) << describe(p);
            EXPECT_EQ(r.err, p.refusal) << describe(p);
            continue;
        }
        ASSERT_EQ(r.status, 0) << describe(p) << r.err;
        EXPECT_NE(r.err.find("using sample rate 10000"), std::string::npos) << describe(p) << r.err;
        std::vector<short> back = fromhost(dir.get("back.sw"));
        // Must stay an ASSERT: the loop indexes back by the length of in, and a shorter result
        // would be read past its end.
        ASSERT_EQ(back.size(), in.size()) << describe(p);
        for (std::size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(back[i], keep(in[i], p.form)) << describe(p) << " sample " << i;
    }
}

namespace {

// The rate and channels of a file as libsndfile reads it; 0 and 0 when it cannot.
std::pair<int, int> sndfileprobe(const ScratchDir& dir)
{
    SF_INFO info{};
    SNDFILE* sf = sf_open(dir.path("peer.voc").c_str(), SFM_READ, &info);
    if (!sf)
        return {0, 0};
    sf_close(sf);
    // info belongs to the caller, so its fields are still valid after the handle is closed.
    return {info.samplerate, info.channels};
}

// The same as ffprobe reads it (libsndfile does not take ffmpeg's continuation blocks).
std::pair<int, int> ffprobe(const ScratchDir& dir)
{
    // The csv writer with p=0 leaves off the section name, so the line holds just the two numbers,
    // such as "8000,2", in the order the sscanf below takes them.
    std::string probe =
        "cd '" + dir.dir() +
        "' && ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 peer.voc > probe.txt";
    if (std::system(probe.c_str()) != 0)
        return {0, 0};
    Bytes text = dir.get("probe.txt");
    // If the text doesn't parse, the zeros stay, and the caller's check of the channel count then
    // fails.
    int rate = 0;
    int channels = 0;
    std::sscanf(std::string(text.begin(), text.end()).c_str(), "%d,%d", &rate, &channels);
    return {rate, channels};
}

}  // namespace

// sndfile-convert and ffmpeg write a stereo Creative Voice file as an extended block (time
// constant, stereo mode) before the sound block (ffmpeg goes on in continuation blocks); we
// read it at the rate its writer's own reader gives, and with every byte.
TEST(WeReadSndfileFiles, CreativeVoiceFromConverters)
{
    // Each tool is paired with a probe that can read its files, since the expected rate is taken
    // from that probe.
    struct Converter {
        const char* tool;
        const char* command;
        std::pair<int, int> (*probe)(const ScratchDir&);
    };
    const Converter converters[] = {
        {"sndfile-convert", "sndfile-convert -pcmu8 in.wav peer.voc", sndfileprobe},
        {"ffmpeg", "ffmpeg -v error -y -i in.wav -c:a pcm_u8 peer.voc", ffprobe},
    };
    for (const Converter& conv : converters) {
        // A missing tool leaves out only its own files; the other converter is still tried.
        if (std::system(("command -v " + std::string(conv.tool) + " >/dev/null 2>&1").c_str()) != 0) {
            std::printf("%s is not installed: its files are not tried\n", conv.tool);
            continue;
        }
        for (int channels : {1, 2}) {
            for (int rate : {8000, 11025, 22050, 44100}) {
                std::string name =
                    std::string(conv.tool) + " " + std::to_string(channels) + " x " + std::to_string(rate);
                ScratchDir dir;
                Bytes pcm;
                // The values run from 8 to 248, so the cast to a byte can't wrap. In stereo the
                // odd samples use a step of 0.03 and the even ones 0.01, which makes the two
                // channels differ.
                for (int i = 0; i < 3000 * channels; ++i)
                    pcm.push_back(static_cast<std::uint8_t>(128 + 120 * std::sin(i * (0.01 + 0.02 * (i % channels)))));
                auto len = static_cast<std::uint32_t>(pcm.size());
                dir.put("in.wav", wavheader(channels, static_cast<std::uint32_t>(rate), 8, len).bytes(pcm));
                std::string convert = "cd '" + dir.dir() + "' && " + conv.command;
                ASSERT_EQ(std::system(convert.c_str()), 0) << name;
                // The rate the peer reports may differ from the one asked for, so only the channel
                // count is held to the request. The peer's rate becomes the expected one below.
                auto [peerrate, peerchannels] = conv.probe(dir);
                ASSERT_EQ(peerchannels, channels) << name;
                RunResult r = dir.run({"-V", "peer.voc", "-t", "ub", "back.ub"});
                ASSERT_EQ(r.status, 0) << name << r.err;
                // Rate, size, style and channels are matched as one run of text, so they must
                // appear together in this order. The wording turns singular for one channel.
                std::string params = "Input file: using sample rate " + std::to_string(peerrate) +
                                     "\n\tsize bytes, style unsigned, " + std::to_string(channels) +
                                     (channels > 1 ? " channels" : " channel");
                EXPECT_NE(r.err.find(params), std::string::npos) << name << r.err;
                // Unsigned bytes go in and unsigned bytes come out, so no loss is allowed for and
                // the data must match byte for byte.
                EXPECT_EQ(dir.get("back.ub"), pcm) << name;
            }
        }
    }
}

TEST(SndfileReadsOurPipes, SizesLeftUnknown)
{
    // au keeps its data size "unknown", AIFF its provisional sizes and WAV lengths of all ones
    // when written to a pipe; 8SVX and Creative Voice come whole from their temporary files
    // (stereo 8SVX, channel after channel, libsndfile reads as interleaved in any file).
    // libsndfile, reading those bytes from a pipe in turn, and ffmpeg find every sample.
    const Peer peers[] = {
        {"au", {"-s", "-w"}, "16", SF_FORMAT_AU | SF_FORMAT_PCM_16, 2},
        {"au", {"-U", "-b"}, "ulaw", SF_FORMAT_AU | SF_FORMAT_ULAW, 1},
        {"aiff", {"-w"}, "16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2},
        {"aiff", {"-b"}, "8", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 1},
        {"wav", {"-w"}, "16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2},
        {"wav", {"-b"}, "8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1},
        {"8svx", {}, "8", SF_FORMAT_SVX | SF_FORMAT_PCM_S8, 1},
        {"voc", {}, "8", SF_FORMAT_VOC | SF_FORMAT_PCM_U8, 1},
        {"w64", {"-w"}, "16", SF_FORMAT_W64 | SF_FORMAT_PCM_16, 2},
        {"w64", {"-b"}, "8", SF_FORMAT_W64 | SF_FORMAT_PCM_U8, 1},
    };
    // Looked up once for all rows. Without ffmpeg the libsndfile half of the test still runs, and
    // a note is printed at the end.
    const bool ffmpeg = std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
    for (const Peer& p : peers) {
        std::vector<short> in = signal(5000, p.channels);
        RunOptions o;
        o.input = hostshorts(in);
        // With pipes at both ends our program can't seek back in its output to fill in sizes.
        o.inputpipe = true;
        o.outputpipe = true;
        // The name "-" has no suffix to tell the type, so both the input and the output need an
        // explicit -t.
        std::vector<std::string> args = {"-t", "sw", "-r", "10000", "-c", std::to_string(p.channels), "-"};
        args.insert(args.end(), p.options.begin(), p.options.end());
        args.insert(args.end(), {"-t", p.type, "-"});
        RunResult r = runbw(args, o);
        ASSERT_EQ(r.status, 0) << describe(p) << r.err;
        ScratchDir dir;
        // The same bytes are kept as a file too, for ffmpeg's standard input and for the Creative
        // Voice row.
        dir.put("piped", r.outbytes());
        // libsndfile reads Creative Voice only from a file
        const bool fromfile = p.type == "voc";
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // For Creative Voice the read end is replaced by the file itself. Emptying r.out leaves
        // the writer nothing to send: it only closes its end, as writing to a pipe without a
        // reader would raise SIGPIPE.
        if (fromfile) {
            close(fds[0]);
            fds[0] = open(dir.path("piped").c_str(), O_RDONLY);
            r.out.clear();
        }
        // A pipe holds a limited amount, so the bytes are fed from a second thread while this one
        // reads. The lambda uses r and fds by reference; both must stay alive and unchanged until
        // the join.
        std::thread writer([&] {
            std::size_t done = 0;
            while (done < r.out.size()) {
                // write may take fewer bytes than offered, so the loop goes on from where the last
                // call stopped.
                ssize_t n = write(fds[1], r.out.data() + done, r.out.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            // The reader sees the end of the data only when the write end is closed; otherwise it
            // would wait for more.
            close(fds[1]);
        });
        SF_INFO info{};
        // SF_TRUE hands the descriptor over, so sf_close also closes the read end.
        SNDFILE* sf = sf_open_fd(fds[0], SFM_READ, &info, SF_TRUE);
        std::vector<short> got;
        if (sf) {
            EXPECT_EQ(info.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), p.sfformat) << describe(p);
            EXPECT_EQ(info.channels, p.channels) << describe(p);
            EXPECT_EQ(info.samplerate, 10000) << describe(p);
            std::vector<short> block(4096);
            sf_count_t n;
            // Reads until nothing more comes instead of relying on info.frames, because a piped
            // header may not know its length. The block of 4096 is a multiple of both channel
            // counts used.
            while ((n = sf_read_short(sf, block.data(), static_cast<sf_count_t>(block.size()))) > 0)
                got.insert(got.end(), block.begin(), block.begin() + n);
            sf_close(sf);
        } else {
            close(fds[0]);
        }
        // The join comes before the ASSERTs below: they return from the test on failure, and
        // destroying a thread that is still joinable ends the whole process.
        writer.join();
        ASSERT_NE(sf, nullptr) << describe(p) << ": " << sf_strerror(nullptr);
        ASSERT_EQ(got.size(), in.size()) << describe(p);
        for (std::size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(got[i], keep(in[i], p.form)) << describe(p) << " sample " << i;
        if (!ffmpeg)
            continue;
        // Standard input has no file name to judge by, so the format is named outright. ffmpeg's
        // name for the 8SVX reader is "iff"; the other type names are the same in both programs.
        std::string decode = "cd '" + dir.dir() + "' && ffmpeg -v error -f " + (p.type == "8svx" ? "iff" : p.type) +
                             " -i pipe:0 -f s16le -c:a pcm_s16le decoded.raw < piped";
        ASSERT_EQ(std::system(decode.c_str()), 0) << describe(p);
        std::vector<short> expect;
        for (short v : in)
            expect.push_back(keep(v, p.form));
        // The output was asked for as s16le, so the expected bytes are little-endian on any host,
        // unlike the host-order data elsewhere.
        EXPECT_EQ(dir.get("decoded.raw"), le16s(std::vector<int>(expect.begin(), expect.end()))) << describe(p);
    }
    if (!ffmpeg)
        std::printf("ffmpeg is not installed: it does not read the piped files\n");
}

namespace {

// A WAV file of 8-bit unsigned or 16-bit signed samples.
Bytes wavfile(const Bytes& pcm, int channels, int bits, int rate)
{
    auto len = static_cast<std::uint32_t>(pcm.size());
    auto ch = static_cast<std::uint32_t>(channels);
    auto hz = static_cast<std::uint32_t>(rate);
    auto unit = static_cast<std::uint32_t>(bits / 8);
    // The RIFF size counts what follows it: 4 bytes for WAVE, 24 for the fmt chunk, 8 for the data
    // header, then the samples, hence 36 + len. For 16-bit stereo at 22050 Hz the byte rate is
    // 88200 and the frame 4 bytes.
    return ByteBuilder()
        .tag("RIFF")
        .le32(36 + len)
        .tag("WAVE")
        .tag("fmt ")
        .le32(16)
        .le16(1)
        .le16(ch)
        .le32(hz)
        .le32(hz * ch * unit)
        .le16(ch * unit)
        .le16(static_cast<std::uint32_t>(bits))
        .tag("data")
        .le32(len)
        .bytes(pcm);
}

bool installed(const char* tool)
{
    // The shell looks the tool up without running it, and the exit status alone gives the answer.
    return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

// Both converters write 16-bit Creative Voice as type-9 blocks (8-bit as blocks with a rate
// code): sndfile-convert one block, whose 24-bit length past 16 MiB holds only its low bits;
// ffmpeg a chain of continuation blocks. We read every sample, 16-bit at the exact rate.
TEST(WeReadSndfileFiles, Type9CreativeVoiceFromConverters)
{
    struct Converter {
        const char* tool;
        const char* pcm8;
        const char* pcm16;
    };
    const Converter converters[] = {
        {"sndfile-convert", "sndfile-convert -pcmu8 in.wav peer.voc", "sndfile-convert -pcm16 in.wav peer.voc"},
        {"ffmpeg", "ffmpeg -v error -y -i in.wav -c:a pcm_u8 peer.voc",
         "ffmpeg -v error -y -i in.wav -c:a pcm_s16le peer.voc"},
    };
    // 16877217 bytes, above the 16777215 that a 24-bit length can hold. Dividing by the frame size
    // drops at most 3 bytes, so every long case stays past the limit.
    const std::size_t longdata = (std::size_t{1} << 24) + 100001;
    for (const Converter& conv : converters) {
        if (!installed(conv.tool)) {
            std::printf("%s is not installed: its files are not tried\n", conv.tool);
            continue;
        }
        for (int bits : {8, 16}) {
            for (int channels : {1, 2}) {
                for (bool islong : {false, true}) {
                    std::string name = std::string(conv.tool) + " " + std::to_string(bits) + " bits x " +
                                       std::to_string(channels) + (islong ? " over 16 MiB" : " short");
                    std::size_t frame = static_cast<std::size_t>(channels * bits / 8);
                    // The odd short count gives an odd number of data bytes for 8-bit mono.
                    std::size_t frames = islong ? longdata / frame : 3001;
                    Bytes pcm(frames * frame);
                    std::vector<int> values;
                    for (std::size_t i = 0; i < frames * static_cast<std::size_t>(channels); ++i) {
                        // Multiplying the index scatters neighbouring values, so a lost, repeated
                        // or shifted block shows up. Index 1 gives 40503 - 32768 = 7735, or
                        // 0x1E37.
                        int v = static_cast<int>((i * 2654435761u) >> 16) % 65536 - 32768;
                        if (bits == 8) {
                            // Flipping the top bit turns the signed high byte into the unsigned
                            // form WAV uses: 0x1E37 is stored as 0x9E and must come back as
                            // 0x1E00.
                            pcm[i] = static_cast<std::uint8_t>(v >> 8 ^ 0x80);
                            values.push_back(v & ~0xFF);
                        } else {
                            // WAV samples are little-endian, so the low byte goes first whatever
                            // the host.
                            pcm[2 * i] = static_cast<std::uint8_t>(v);
                            pcm[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
                            values.push_back(v);
                        }
                    }
                    ScratchDir dir;
                    dir.put("in.wav", wavfile(pcm, channels, bits, 22050));
                    std::string convert = "cd '" + dir.dir() + "' && " + (bits == 8 ? conv.pcm8 : conv.pcm16);
                    ASSERT_EQ(std::system(convert.c_str()), 0) << name;
                    RunResult r = dir.run({"-V", "peer.voc", "-t", "sw", "back.sw"});
                    ASSERT_EQ(r.status, 0) << name << r.err;
                    // For 8 bits the match starts after the rate, which a rate code may not hold
                    // exactly. For 16 bits the exact 22050 is part of the match.
                    std::string params =
                        (bits == 8
                             ? "\n\tsize bytes, style unsigned, "
                             : "Input file: using sample rate 22050\n\tsize shorts, style signed (2's complement), ") +
                        std::to_string(channels) + (channels > 1 ? " channels" : " channel");
                    EXPECT_NE(r.err.find(params), std::string::npos) << name << r.err;
                    // Compared as a plain truth value, so a failure on these large buffers prints
                    // the name and not their contents.
                    EXPECT_TRUE(dir.get("back.sw") == hostorder16(values)) << name;
                    // libsndfile reads its own files back with the same number of frames
                    // (where it can: not its 8-bit mono file past 16 MiB).
                    SF_INFO info{};
                    // ffmpeg's files are not opened here, and a file libsndfile can't open gives
                    // null as well; both skip the frame check.
                    SNDFILE* sf = std::string(conv.tool) == "sndfile-convert"
                                      ? sf_open(dir.path("peer.voc").c_str(), SFM_READ, &info)
                                      : nullptr;
                    if (sf) {
                        EXPECT_EQ(static_cast<std::size_t>(info.frames), frames) << name;
                        sf_close(sf);
                    }
                }
            }
        }
    }
}

// The G.711 codecs (u-law, A-law) in type-9 blocks decode as the converter that wrote them
// decodes them.
TEST(WeReadSndfileFiles, Type9CreativeVoiceCompanded)
{
    // Each entry fixes one codec, so a tool appears once for u-law and once for A-law. The decode
    // command is the same tool's own reading of the file it wrote.
    struct Converter {
        const char* tool;
        const char* write;
        const char* decode;
    };
    const Converter converters[] = {
        {"sndfile-convert", "sndfile-convert -ulaw in.wav peer.voc", "sndfile-convert -pcm16 peer.voc dec.wav"},
        {"sndfile-convert", "sndfile-convert -alaw in.wav peer.voc", "sndfile-convert -pcm16 peer.voc dec.wav"},
        {"ffmpeg", "ffmpeg -v error -y -i in.wav -c:a pcm_mulaw peer.voc",
         "ffmpeg -v error -y -i peer.voc -c:a pcm_s16le dec.wav"},
        {"ffmpeg", "ffmpeg -v error -y -i in.wav -c:a pcm_alaw peer.voc",
         "ffmpeg -v error -y -i peer.voc -c:a pcm_s16le dec.wav"},
    };
    for (const Converter& conv : converters) {
        if (!installed(conv.tool))
            continue;
        for (int channels : {1, 2}) {
            std::string name = std::string(conv.write) + " x " + std::to_string(channels);
            ScratchDir dir;
            Bytes pcm;
            for (int i = 0; i < 4000 * channels; ++i) {
                // One sine runs through the interleaved samples, so in stereo the two channels
                // take alternate points of it.
                int v = static_cast<int>(30000 * std::sin(i * 0.013));
                pcm.push_back(static_cast<std::uint8_t>(v));
                pcm.push_back(static_cast<std::uint8_t>(v >> 8));
            }
            dir.put("in.wav", wavfile(pcm, channels, 16, 8000));
            // The order matters: the second command reads the peer.voc that the first one writes.
            ASSERT_EQ(std::system(("cd '" + dir.dir() + "' && " + conv.write).c_str()), 0) << name;
            ASSERT_EQ(std::system(("cd '" + dir.dir() + "' && " + conv.decode).c_str()), 0) << name;
            ASSERT_EQ(dir.run({"peer.voc", "-t", "sw", "back.sw"}).status, 0) << name;
            SF_INFO info{};
            SNDFILE* theirs = sf_open(dir.path("dec.wav").c_str(), SFM_READ, &info);
            ASSERT_NE(theirs, nullptr) << name;
            // Room for 20000 samples, well over the 8000 expected at most, so surplus ones show in
            // the count. The vector is then cut to what was really read.
            std::vector<short> x(10000 * 2);
            x.resize(static_cast<std::size_t>(sf_read_short(theirs, x.data(), static_cast<sf_count_t>(x.size()))));
            sf_close(theirs);
            std::vector<short> y = fromhost(dir.get("back.sw"));
            // sndfile-convert counts the terminator into the length of a mono block, and reads it
            // back as one more sample; so do we, as the block says.
            bool extra = conv.tool[0] == 's' && channels == 1;
            ASSERT_EQ(x.size(), static_cast<std::size_t>(4000 * channels + (extra ? 1 : 0))) << name;
            // The two decodes are compared with each other and not with the input, because
            // companding has already changed the values.
            EXPECT_TRUE(x == y) << name;
        }
    }
}
