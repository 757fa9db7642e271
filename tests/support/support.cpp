/*
 * Builds sound files byte by byte, runs the program as a child process and drives format handlers,
 * effects and streams inside the test process. A child run goes through spawnbw, which forks and
 * connects the standard streams, and then finishbw, which waits and reads back what was left in
 * files. runbw does both in one call, LiveRun leaves the input open between them, and runall
 * starts a whole batch before waiting for any. The files of a run's standard streams live in a
 * scratch directory of its own, which has to last until finishbw has read them. The in-process
 * helpers need a started context, either their own or the shared one from testcontext.
 */
#include "support/support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/diagnostics.h"
#include "core/owned.h"
#include "driver/json.h"
#include "formats/aiff.h"

// Appends the characters alone, with no length and no terminator. Like the other appenders it
// returns the builder, so that calls can be chained.
ByteBuilder& ByteBuilder::tag(const std::string& s)
{
    data_.insert(data_.end(), s.begin(), s.end());
    return *this;
}
// Keeps the low 8 bits, so 0x1FF is stored as FF.
ByteBuilder& ByteBuilder::u8(unsigned v)
{
    data_.push_back(static_cast<std::uint8_t>(v));
    return *this;
}
ByteBuilder& ByteBuilder::le16(std::uint32_t v)
{
    return u8(v & 0xFF).u8((v >> 8) & 0xFF);
}
ByteBuilder& ByteBuilder::be16(std::uint32_t v)
{
    return u8((v >> 8) & 0xFF).u8(v & 0xFF);
}
// The low half goes first, and le16 puts the low byte first within each half: 0x12345678 becomes
// 78 56 34 12.
ByteBuilder& ByteBuilder::le32(std::uint32_t v)
{
    return le16(v & 0xFFFF).le16(v >> 16);
}
ByteBuilder& ByteBuilder::be32(std::uint32_t v)
{
    return be16(v >> 16).be16(v & 0xFFFF);
}
ByteBuilder& ByteBuilder::zeros(std::size_t n)
{
    return fill(n, 0);
}
ByteBuilder& ByteBuilder::fill(std::size_t n, std::uint8_t v)
{
    data_.insert(data_.end(), n, v);
    return *this;
}
ByteBuilder& ByteBuilder::bytes(const Bytes& b)
{
    data_.insert(data_.end(), b.begin(), b.end());
    return *this;
}

ScratchDir::ScratchDir()
{
    // mkdtemp replaces the X's in place with a unique name, so the string must be writable and
    // holds the real path afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "bwtest.XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
}

ScratchDir::~ScratchDir()
{
    // The error_code form is used so that a failed removal does not throw out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

namespace {

Bytes chunkof(const std::string& tag, const Bytes& body, bool little)
{
    ByteBuilder b;
    b.tag(tag);
    // The stored length is that of the body alone. An odd body is followed by one pad byte that is
    // not counted: 3 bytes are stored with length 3 and take 4, so the next chunk starts on an
    // even offset.
    auto len = static_cast<std::uint32_t>(body.size());
    little ? b.le32(len) : b.be32(len);
    b.bytes(body);
    if (len % 2)
        b.u8(0);
    return b;
}

}  // namespace

Bytes riffchunk(const std::string& tag, const Bytes& body)
{
    return chunkof(tag, body, true);
}

Bytes iffchunk(const std::string& tag, const Bytes& body)
{
    return chunkof(tag, body, false);
}

Bytes wavfmt(const WavSpec& w)
{
    // Bytes in one frame. Two channels of 16 bits give 4, and at a rate of 8000 the bytes per
    // second come to 32000.
    auto align = static_cast<std::uint32_t>(w.channels * w.bits / 8);
    return ByteBuilder()
        .le16(static_cast<std::uint32_t>(w.format))
        .le16(static_cast<std::uint32_t>(w.channels))
        .le32(w.rate)
        .le32(w.rate * align)
        .le16(align)
        .le16(static_cast<std::uint32_t>(w.bits))
        .bytes(w.fmtextra);
}

// The part of an extensible fmt chunk after the 16 plain bytes. The leading 22 counts what follows
// it: 2 for the valid bits, 4 for the mask and 16 for the GUID, which starts with the subformat
// and ends in fixed bytes.
Bytes extensiblefmt(int validbits, std::uint32_t mask, std::uint32_t subformat)
{
    return ByteBuilder()
        .le16(22)
        .le16(static_cast<std::uint32_t>(validbits))
        .le32(mask)
        .le32(subformat)
        .le16(0)
        .le16(0x10)
        .bytes({0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
}

// The before, between and after bytes go in as given, so the caller supplies whole chunks, headers
// and padding included. The RIFF length is taken once the body is complete and leaves out the 8
// bytes of tag and length in front.
Bytes wavfile(const WavSpec& w)
{
    ByteBuilder body;
    body.tag("WAVE")
        .bytes(w.before)
        .bytes(riffchunk("fmt ", wavfmt(w)))
        .bytes(w.between)
        .bytes(riffchunk("data", w.data))
        .bytes(w.after);
    return ByteBuilder().tag("RIFF").le32(static_cast<std::uint32_t>(body.get().size())).bytes(body);
}

// A header alone; the caller appends the samples, or fewer than declared to make a short file. The
// 36 is 4 for WAVE, 24 for the fmt chunk and 8 for the data header, so 100 bytes of data give a
// RIFF length of 136. It holds only while a default WavSpec has no extra fmt bytes.
ByteBuilder wavheader(int channels, std::uint32_t rate, int bits, std::uint32_t datalength)
{
    WavSpec w;
    w.channels = channels;
    w.rate = rate;
    w.bits = bits;
    return ByteBuilder()
        .tag("RIFF")
        .le32(36 + datalength)
        .tag("WAVE")
        .tag("fmt ")
        .le32(16)
        .bytes(wavfmt(w))
        .tag("data")
        .le32(datalength);
}

Bytes extended80(double x)
{
    unsigned char b[10];
    encodeextended(x, b);
    return Bytes(b, b + 10);
}

Bytes aifffile(const AiffSpec& a)
{
    // Each sample takes whole bytes, so 12 bits in stereo make a frame of 4. With no channels or
    // no bits this is zero, and the next line then avoids dividing by it.
    auto framebytes = static_cast<std::size_t>(a.channels * ((a.bits + 7) / 8));
    auto frames = static_cast<std::uint32_t>(framebytes ? a.data.size() / framebytes : 0);
    ByteBuilder comm;
    comm.be16(static_cast<std::uint32_t>(a.channels))
        .be32(frames)
        .be16(static_cast<std::uint32_t>(a.bits))
        .bytes(extended80(a.rate));
    // AIFC adds the compression type and an empty name, written as a zero count and a pad byte to
    // keep the length even.
    if (a.form == "AIFC")
        comm.tag(a.compression).u8(0).u8(0);
    ByteBuilder ssnd;
    // The offset field is followed by that many zero bytes before the samples, so the declared
    // offset is a true one.
    ssnd.be32(a.offset).be32(0).zeros(a.offset).bytes(a.data);
    ByteBuilder body;
    body.tag(a.form);
    if (a.form == "AIFC")
        body.bytes(iffchunk("FVER", ByteBuilder().be32(0xA2805140)));
    body.bytes(a.before).bytes(iffchunk("COMM", comm)).bytes(a.between).bytes(iffchunk("SSND", ssnd)).bytes(a.after);
    return ByteBuilder().tag("FORM").be32(static_cast<std::uint32_t>(body.get().size())).bytes(body);
}

// As wavheader, for the caller to append the samples. The 46 is 4 for AIFF, 26 for the COMM chunk
// and 16 for the SSND header with its two fields. For 100 stereo frames of 16 bits the sound is
// 400 bytes, FORM says 446 and SSND says 408.
ByteBuilder aiffheader(int channels, double rate, int bits, std::uint32_t frames)
{
    std::uint32_t bytes = frames * static_cast<std::uint32_t>(channels * ((bits + 7) / 8));
    return ByteBuilder()
        .tag("FORM")
        .be32(46 + bytes)
        .tag("AIFF")
        .tag("COMM")
        .be32(18)
        .be16(static_cast<std::uint32_t>(channels))
        .be32(frames)
        .be16(static_cast<std::uint32_t>(bits))
        .bytes(extended80(rate))
        .tag("SSND")
        .be32(8 + bytes)
        .be32(0)
        .be32(0);
}

// A file that cannot be opened gives an empty result, the same as an empty file.
Bytes readfile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writefile(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

bool fileexists(const std::string& path)
{
    return std::filesystem::exists(path);
}

RunResult ScratchDir::run(const std::vector<std::string>& args) const
{
    return run(args, RunOptions{});
}

// The options are a copy, so setting the directory does not reach the caller's. A cwd given in
// them is replaced.
RunResult ScratchDir::run(const std::vector<std::string>& args, RunOptions options) const
{
    options.cwd = dir_;
    return runbw(args, options);
}

// Compares status and standard error for each case, not standard output. EXPECT lets the remaining
// cases run after a mismatch.
void expectruns(const ScratchDir& dir, const std::vector<CliCase>& cases)
{
    for (const CliCase& c : cases) {
        RunResult r = dir.run(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    }
}

namespace {

std::string slurp(int fd)
{
    std::string s;
    char buf[65536];
    ssize_t got;
    // Ends when read returns 0, which on a pipe happens only after every copy of the write end is
    // closed.
    while ((got = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<std::size_t>(got));
    return s;
}

// Splits at white space only, without quoting, so a path containing a space becomes two words.
// Text without words gives an empty list, which the callers take as "not set".
std::vector<std::string> splitwords(const std::string& s)
{
    std::istringstream in(s);
    std::vector<std::string> words;
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

// In a mount namespace of the child's own, so that nobody else sees it: as root directly,
// otherwise inside a user namespace that maps the caller's ids.
bool mountsmallfs(const std::string& dir, long bytes)
{
    // Read before unshare, because inside a new user namespace the ids are not mapped yet and
    // would no longer read as the caller's.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWNS) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        // Hands over the whole text in one write, since the kernel accepts only a single write to
        // an id map.
        auto put = [](const char* path, const std::string& text) {
            int fd = open(path, O_WRONLY);
            bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0)
                close(fd);
            return ok;
        };
        // The kernel refuses a gid_map from an unprivileged process until setgroups has been
        // denied. Each map then holds one id mapped to itself, such as "1000 1000 1".
        put("/proc/self/setgroups", "deny");
        if (!put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return false;
    }
    std::string size = "size=" + std::to_string(bytes);
    // The mounts are made private first, so that the tmpfs does not spread to the namespace the
    // child came from.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("none", dir.c_str(), "tmpfs", 0, size.c_str()) == 0;
}

}  // namespace

namespace {

// Starts the program for one run, its standard streams on the given paths or pipe ends.
pid_t spawnbw(const std::vector<std::string>& args, const RunOptions& options, const std::string& inpath,
              const std::string& outpath, const std::string& errpath, const int inpipe[2], const int outpipe[2])
{
    // runbw works this out the same way, and the two must agree on who closes which end of the
    // pipe.
    const bool feedinput = options.inputpipe || options.inputreset;
    // Words set here replace the built program altogether. Otherwise the built program is run,
    // behind the emulator's words when there are some, and the emulator is given the name to show
    // through -0.
    std::vector<std::string> words = splitwords(BRINDLEWHISTLE_PROGRAM);
    const bool foreign = !words.empty();
    if (!foreign) {
        words = splitwords(BRINDLEWHISTLE_EMULATOR);
        if (!words.empty()) {
            words.push_back("-0");
            words.push_back("brindlewhistle");
        }
        words.push_back(BRINDLEWHISTLE_PATH);
    }
    std::vector<std::string> argvwords = words;
    argvwords.insert(argvwords.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Without an emulator, argv[0] is the name the diagnostics show; a program run in place of
    // the built one (node and its script) takes it from there too.
    if (foreign || splitwords(BRINDLEWHISTLE_EMULATOR).empty())
        argv.push_back(const_cast<char*>("brindlewhistle"));
    else
        argv.push_back(argvwords[0].data());
    // These pointers lead into argvwords, which must not change from here to the exec. Under a
    // foreign "node app.js" with the argument -h, argv is brindlewhistle, app.js, -h.
    for (std::size_t i = 1; i < argvwords.size(); ++i)
        argv.push_back(argvwords[i].data());
    argv.push_back(nullptr);
    // Kept apart from argv[0], which may be the display name and not something that can be
    // executed.
    const std::string program = argvwords[0];

    // A program that stops reading early must not kill the test with SIGPIPE; the program
    // itself gets the default disposition back.
    std::signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid == 0) {
        // An ignored signal stays ignored across exec, so it has to be reset here.
        std::signal(SIGPIPE, SIG_DFL);
        // Comes before the opens and the exec, so relative paths are taken from the run's
        // directory. _exit leaves without running the test process's exit handlers or flushing its
        // buffers a second time.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(127);
        if (options.filesizelimit > 0) {
            // The program ignores SIGXFSZ itself: writes past the limit then fail with EFBIG,
            // as on a full file system.
            struct rlimit limit = {static_cast<rlim_t>(options.filesizelimit),
                                   static_cast<rlim_t>(options.filesizelimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        for (const auto& [name, value] : options.environment) {
            // An empty value removes the variable; it cannot be used to set one to the empty
            // string.
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        // Mounted before the files are opened, so that paths below it land on the small file
        // system. The separate status lets a test tell a refused mount from a failure of the
        // program.
        if (!options.smallfs.empty() && !mountsmallfs(options.smallfs, options.smallfsbytes))
            _exit(NOMOUNT);
        if (options.addressspacelimit > 0) {
            struct rlimit limit = {static_cast<rlim_t>(options.addressspacelimit),
                                   static_cast<rlim_t>(options.addressspacelimit)};
            setrlimit(RLIMIT_AS, &limit);
        }
        int in = feedinput ? inpipe[0] : open(inpath.c_str(), O_RDONLY);
        int outflags = O_WRONLY | O_CREAT | O_TRUNC | (options.outputappend ? O_APPEND : 0);
        int out = options.outputpipe ? outpipe[1] : open(outpath.c_str(), outflags, 0644);
        int err = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The position belongs to the open file and survives dup2 and exec, so the program starts
        // reading in the middle of its input.
        if (options.inputoffset > 0)
            lseek(in, options.inputoffset, SEEK_SET);
        if (options.outputfd >= 0)
            out = options.outputfd;
        // Both streams share one open file and therefore one position. There is no O_TRUNC, as
        // that would empty the input. Coming last, this overrides the choices above.
        if (options.outputisinput)
            in = out = open(inpath.c_str(), O_RDWR);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // The child gives up the ends that belong to the test. If it kept the write end of its own
        // input, it would never see the end of that input.
        if (options.outputpipe)
            close(outpipe[0]);
        if (feedinput)
            close(inpipe[1]);
        // execvp looks for a foreign command in PATH; the built program or the emulator is run
        // from the path as given.
        if (foreign)
            execvp(program.c_str(), argv.data());
        else
            execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Waits for the run and gathers its status, peak memory, standard output (when it went to a
// file of the run's own) and standard error.
void finishbw(pid_t pid, const RunOptions& options, const std::string& outpath, const std::string& errpath,
              RunResult& r)
{
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child, where getrusage would mix in the children waited
    // for earlier. On Linux ru_maxrss is in KiB.
    wait4(pid, &status, 0, &usage);
    r.peakkib = usage.ru_maxrss;
    // Death by a signal is reported the way a shell does it: signal 11 gives 139.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // With a pipe, runbw has already filled r.out, and it must not be overwritten here. With a
    // path or descriptor from the caller, the output is left for the caller to look at.
    if (!options.outputpipe && options.outputpath.empty() && !options.outputisinput && options.outputfd < 0) {
        Bytes b = readfile(outpath);
        r.out.assign(b.begin(), b.end());
    }
    Bytes e = readfile(errpath);
    r.err.assign(e.begin(), e.end());
}

}  // namespace

RunResult runbw(const std::vector<std::string>& args, const RunOptions& options)
{
    // Has to live until finishbw has read the output files, since its destructor removes them.
    ScratchDir io;
    std::string inpath = options.inputpath.empty() ? io.path("stdin") : options.inputpath;
    std::string outpath = options.outputpath.empty() ? io.path("stdout") : options.outputpath;
    std::string errpath = io.path("stderr");
    // Only the run's own file is written; an input path from the caller keeps its contents.
    if (options.inputpath.empty())
        writefile(inpath, options.input);

    int outpipe[2] = {-1, -1};
    int inpipe[2] = {-1, -1};
    if (options.outputpipe && pipe(outpipe) != 0)
        throw std::runtime_error("pipe failed");
    if (options.inputpipe && pipe(inpipe) != 0)
        throw std::runtime_error("pipe failed");
    // A Unix stream socket closed while data waits unread in its own queue resets its peer:
    // the peer reads what was sent, then ECONNRESET. The program reads inpipe[0].
    if (options.inputreset) {
        // The byte written to inpipe[0] waits in the queue of inpipe[1]. Nothing reads it, so
        // closing inpipe[1] after the feed causes the reset.
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, inpipe) != 0 || write(inpipe[0], "x", 1) != 1)
            throw std::runtime_error("socketpair failed");
    }
    const bool feedinput = options.inputpipe || options.inputreset;

    pid_t pid = spawnbw(args, options, inpath, outpath, errpath, inpipe, outpipe);
    RunResult r;
    // The input is fed while the output is drained, so that neither pipe can fill up and
    // stall the other.
    std::thread feeder;
    if (feedinput) {
        // With the test's copy closed, the program holds the only read end. Once it exits, the
        // feeder's write fails instead of blocking for good.
        close(inpipe[0]);
        feeder = std::thread([&options, fd = inpipe[1]] {
            std::size_t done = 0;
            while (done < options.input.size()) {
                // A write may take only part of the data, hence the loop. An error ends the feed
                // quietly, because a program may stop reading before the end of its input.
                ssize_t w = write(fd, options.input.data() + done, options.input.size() - done);
                if (w <= 0)
                    break;
                done += static_cast<std::size_t>(w);
            }
            // This is what gives the program its end of input, or the reset when a socket pair is
            // used.
            close(fd);
        });
    }
    if (options.outputpipe) {
        // slurp would wait forever if the test still held a write end itself.
        close(outpipe[1]);
        r.out = slurp(outpipe[0]);
        close(outpipe[0]);
    }
    // The thread uses options by reference and must be joined before it is destroyed, or
    // std::terminate is called.
    if (feeder.joinable())
        feeder.join();
    finishbw(pid, options, outpath, errpath, r);
    return r;
}

LiveRun::LiveRun(const ScratchDir& dir, const std::vector<std::string>& args) : io_(std::make_unique<ScratchDir>())
{
    options_.cwd = dir.dir();
    // Makes spawnbw take the input from the pipe and close the child's copy of the write end. The
    // output goes to a file, so it needs no draining while the run is alive.
    options_.inputpipe = true;
    int inpipe[2] = {-1, -1};
    const int nopipe[2] = {-1, -1};
    if (pipe(inpipe) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = spawnbw(args, options_, io_->path("stdin"), io_->path("stdout"), io_->path("stderr"), inpipe, nopipe);
    close(inpipe[0]);
    input_ = inpipe[1];
}

LiveRun::~LiveRun()
{
    // finish() sets pid_ to -1, so a run already finished is not waited for again.
    if (pid_ > 0)
        finish();
}

// Blocks while the pipe is full and the program is not reading. Returns false once the program has
// closed its input; spawnbw has set SIGPIPE to be ignored, so the failed write returns an error.
bool LiveRun::feed(const Bytes& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t w = write(input_, data.data() + done, data.size() - done);
        if (w <= 0)
            return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

// To be called before finish(), which gives up the process id.
void LiveRun::signal(int sig)
{
    kill(pid_, sig);
}

RunResult LiveRun::finish()
{
    // Closed before waiting, since a program that reads to the end of its input would not exit
    // otherwise.
    if (input_ >= 0)
        close(input_);
    input_ = -1;
    RunResult r;
    finishbw(pid_, options_, io_->path("stdout"), io_->path("stderr"), r);
    pid_ = -1;
    return r;
}

std::vector<RunResult> runall(const ScratchDir& dir, const std::vector<DirRun>& runs)
{
    // Every child is started from this one thread before any is waited for (a fork while
    // other threads run can hang under an emulator).
    struct Started {
        std::unique_ptr<ScratchDir> io;
        RunOptions options;
        pid_t pid;
    };
    const int nopipe[2] = {-1, -1};
    std::vector<Started> started;
    for (const DirRun& run : runs) {
        // Input and output through pipes would need someone to serve them while the other runs are
        // being started, so such runs are turned away.
        if (run.options.inputpipe || run.options.outputpipe || run.options.inputreset ||
            !run.options.inputpath.empty() || !run.options.outputpath.empty())
            throw std::invalid_argument("runall takes runs with standard streams on files of their own");
        // The directory is held by pointer, so it stays in place when the record is moved or the
        // vector grows.
        Started s{std::make_unique<ScratchDir>(), run.options, -1};
        s.options.cwd = dir.dir();
        writefile(s.io->path("stdin"), s.options.input);
        s.pid = spawnbw(run.args, s.options, s.io->path("stdin"), s.io->path("stdout"), s.io->path("stderr"), nopipe,
                        nopipe);
        started.push_back(std::move(s));
    }
    std::vector<RunResult> results(started.size());
    // The children run side by side while this waits for them in starting order, so results[i]
    // belongs to runs[i].
    for (std::size_t i = 0; i < started.size(); ++i)
        finishbw(started[i].pid, started[i].options, started[i].io->path("stdout"), started[i].io->path("stderr"),
                 results[i]);
    return results;
}

// The first name in a row is the one typenames returns; the others are aliases that traitsof also
// accepts. The first row also serves as the fallback of traitsof.
const std::vector<TypeTraits>& typetraits()
{
    static const std::vector<TypeTraits> table = {
        {{"raw"}, false, 0, 0, "8000", 0},
        {{"voc"}, true, 8, 1, "8000", 0},
        {{"au"}, true, 16, 0, "8000", 24},
        {{"ub", "sou", "fssd"}, false, 8, 0, "8000", 0},
        {{"sb"}, false, 8, 0, "8000", 0},
        {{"uw"}, false, 16, 0, "8000", 0},
        {{"sw"}, false, 16, 0, "8000", 0},
        {{"ul"}, false, 8, 0, "8000", 0},
        {{"aiff", "aif", "aifc"}, true, 16, 0, "8000", 54},
        {{"8svx", "iff", "svx"}, true, 8, 4, "8000", 100},
        {{"hcom"}, true, 8, 1, "11025", 0},
        {{"sf"}, true, 16, 0, "8000", 1024},
        {{"sndt"}, true, 8, 1, "8000", 124},
        {{"sndr"}, true, 8, 1, "8000", 8},
        {{"wav"}, true, 16, 0, "8000", 80},
        {{"w64"}, true, 16, 0, "8000", 104},
    };
    return table;
}

const TypeTraits& traitsof(const std::string& name)
{
    for (const TypeTraits& t : typetraits()) {
        if (std::find(t.names.begin(), t.names.end(), name) != t.names.end())
            return t;
    }
    // A reference has to be returned, so an unknown name fails the test and carries on with the
    // first row.
    ADD_FAILURE() << "no traits for type " << name;
    return typetraits().front();
}

std::vector<std::string> typenames(const std::function<bool(const TypeTraits&)>& keep)
{
    std::vector<std::string> names;
    for (const TypeTraits& t : typetraits()) {
        // An empty function keeps every type.
        if (!keep || keep(t))
            names.push_back(t.names.front());
    }
    return names;
}

bool programforeign()
{
    return !splitwords(BRINDLEWHISTLE_PROGRAM).empty();
}

bool littlehost()
{
    return std::endian::native == std::endian::little;
}

// Negative values are stored in two's complement: -2 becomes FE FF.
Bytes le16s(const std::vector<int>& values)
{
    ByteBuilder b;
    for (int v : values)
        b.le16(static_cast<std::uint32_t>(v));
    return b;
}

Bytes be16s(const std::vector<int>& values)
{
    ByteBuilder b;
    for (int v : values)
        b.be16(static_cast<std::uint32_t>(v));
    return b;
}

Bytes hostorder16(const std::vector<int>& values)
{
    return littlehost() ? le16s(values) : be16s(values);
}

Bytes otherorder16(const std::vector<int>& values)
{
    return littlehost() ? be16s(values) : le16s(values);
}

Bytes hostramp16(int n, int step)
{
    std::vector<int> v;
    // The product is taken as long before the remainder is. With a step of 30000, i = 3 gives
    // 90000, which wraps to 24464 and is stored as -8304. For a step that is not negative the
    // values stay within 16 bits.
    for (int i = 0; i < n; ++i)
        v.push_back(static_cast<int>((static_cast<long>(i) * step) % 65536) - 32768);
    return hostorder16(v);
}

// The stream points at bytes_, and file_ points at the stream and the context, so they are set up
// in this order.
MemSoundFile::MemSoundFile(const Bytes& contents)
{
    startcontext(cx_, nullptr, nullptr);
    bytes_.bytes.assign(contents.begin(), contents.end());
    stream_ = std::make_unique<Stream>(&memoryio, &bytes_);
    file_.params = AudioParams{0, -1, -1, -1};
    file_.filename = "mem";
    file_.seekable = 1;
    file_.fp = stream_.get();
    file_.cx = &cx_;
}

MemSoundFile::~MemSoundFile()
{
    // Runs while stream_ and cx_ still exist, as members are destroyed after the destructor's
    // body.
    releaseowned(&file_);
}

Bytes MemSoundFile::contents()
{
    // Written data may still sit in the stream's buffer, and bytes_ lacks it until the flush.
    stream_->flush();
    return Bytes(bytes_.bytes.begin(), bytes_.bytes.end());
}

namespace {

int logmessage(void* user, bw_level level, const char* kind, const char* text)
{
    auto* log = static_cast<MessageLog*>(user);
    // Level and kind are recorded for each message, while the text is gathered by destination.
    // Output and report text is added as it comes, a usage error gets the program's name in front,
    // and the rest get the name and a newline.
    log->kinds.emplace_back(level, kind);
    if (level == BW_OUTPUT)
        log->out += text;
    else if (level == BW_REPORT)
        log->err += text;
    else if (level == BW_ERROR && std::strcmp(kind, "usage") == 0)
        log->err += std::string("brindlewhistle: ") + text;
    else
        log->err += std::string("brindlewhistle: ") + text + "\n";
    return 0;
}

}  // namespace

MessageLog::MessageLog()
{
    // The context keeps this object's address for logmessage, so the log must stay where it is
    // while the context is in use.
    startcontext(cx, logmessage, this);
}

Context& testcontext()
{
    // Built on the first call and shared by all later ones, so a setting changed by one test is
    // still there for the next in the same process.
    static Context cx = [] {
        Context c;
        startcontext(c, nullptr, nullptr);
        return c;
    }();
    return cx;
}

// Returns the message of a FatalError, or an empty string when f returns normally. Other
// exceptions pass through.
std::string fatalof(const std::function<void()>& f)
{
    try {
        f();
    } catch (const FatalError& e) {
        return e.message;
    }
    return "";
}

std::vector<Sample> readsamples(const FormatHandler& h, SoundFile* f, int n)
{
    std::vector<Sample> all;
    std::vector<Sample> buf(static_cast<std::size_t>(n));
    int got;
    // Zero or a negative count ends the reading. Only the first got samples of the buffer are new;
    // the rest may be left from the previous block.
    while ((got = h.read(f, buf.data(), n)) > 0)
        all.insert(all.end(), buf.begin(), buf.begin() + got);
    return all;
}

EffectRun withargs(std::vector<std::string> args, int rate)
{
    EffectRun r;
    r.args = std::move(args);
    r.in.rate = rate;
    r.out.rate = rate;
    return r;
}

namespace {

std::vector<Sample> driveeffect(const EffectHandler& h, const EffectRun& run, const std::vector<Sample>& input,
                                EffectState* given);

}  // namespace

std::vector<Sample> runeffect(const EffectHandler& h, const EffectRun& run, const std::vector<Sample>& input,
                              EffectState* given)
{
    EffectState local{};
    // A state from the caller can be prepared beforehand and inspected afterwards. Its context is
    // filled in only when it has none.
    EffectState* e = given ? given : &local;
    if (!e->cx)
        e->cx = &testcontext();
    try {
        return driveeffect(h, run, input, e);
    } catch (...) {
        // When a step throws, h.end has not completed, so what the state owns is released here
        // before the exception goes on.
        releaseowned(e);
        throw;
    }
}

namespace {

std::vector<Sample> driveeffect(const EffectHandler& h, const EffectRun& run, const std::vector<Sample>& input,
                                EffectState* e)
{
    e->handler = &h;
    e->name = h.name;
    // The handler takes writable strings, so argv points into a copy that lasts until this
    // function returns, not into run.args.
    std::vector<std::string> words = run.args;
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    h.parseargs(e, static_cast<int>(argv.size()), argv.data());
    // Set after the arguments are parsed and before begin, so that begin sees both the options and
    // the formats.
    e->inparams = run.in;
    e->outparams = run.out;
    h.begin(e);
    if (run.begun)
        run.begun(e);
    std::vector<Sample> output;
    std::vector<Sample> ibuf(4096), obuf(4096);
    std::size_t next = 0;
    int carried = 0;
    for (;;) {
        // A block is cut to the room left behind the carried samples: with 100 carried, at most
        // 3996 new ones fit. If the carried samples fill the buffer, nothing can be added and the
        // loop ends.
        int want = std::min(run.block, 4096 - carried);
        int n =
            static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(want, 0)), input.size() - next));
        if (n <= 0)
            break;
        std::copy(input.begin() + static_cast<long>(next), input.begin() + static_cast<long>(next) + n,
                  ibuf.begin() + carried);
        next += static_cast<std::size_t>(n);
        int avail = carried + n;
        carried = 0;
        int pos = 0;
        while (avail > 0) {
            int isamp = avail, osamp = 4096;
            // isamp and osamp go in as what is available and what there is room for, and come back
            // as what was used and produced.
            h.process(e, ibuf.data() + pos, obuf.data(), &isamp, &osamp);
            // The effect wants more input than is left. The rest moves to the front and the next
            // block is joined to it: with 4 samples unused, the new ones start at index 4.
            if (isamp == 0) {
                std::copy(ibuf.begin() + pos, ibuf.begin() + pos + avail, ibuf.begin());
                carried = avail;
                break;
            }
            output.insert(output.end(), obuf.begin(), obuf.begin() + osamp);
            avail -= isamp;
            pos += isamp;
        }
    }
    if (run.flush) {
        int osamp;
        do {
            osamp = 4096;
            h.flush(e, obuf.data(), &osamp);
            output.insert(output.end(), obuf.begin(), obuf.begin() + osamp);
        } while (osamp > 0 && osamp > 4096 - std::max(run.out.channels, 1));
    }
    h.end(e);
    return output;
}

}  // namespace

namespace {

struct Failing {
    Bytes data;
    std::size_t pos = 0;
};

std::int64_t failingread(void* handle, void* buf, std::size_t size)
{
    auto* f = static_cast<Failing*>(handle);
    // At the end of the data this reports EIO where an ordinary file would report its end with 0.
    // Of 5 bytes, a read of 8 returns 5 and the next one fails.
    if (f->pos >= f->data.size()) {
        errno = EIO;
        return -1;
    }
    std::size_t n = std::min(size, f->data.size() - f->pos);
    std::memcpy(buf, f->data.data() + f->pos, n);
    f->pos += n;
    return static_cast<std::int64_t>(n);
}

int failingseek(void* handle, std::int64_t offset, int whence)
{
    auto* f = static_cast<Failing*>(handle);
    std::int64_t base = whence == SEEK_SET   ? 0
                        : whence == SEEK_CUR ? static_cast<std::int64_t>(f->pos)
                                             : static_cast<std::int64_t>(f->data.size());
    // A target before the start is refused and the position stays put. One past the end is
    // accepted, and the next read then fails.
    if (base + offset < 0)
        return -1;
    f->pos = static_cast<std::size_t>(base + offset);
    return 0;
}

std::int64_t failingtell(void* handle)
{
    return static_cast<std::int64_t>(static_cast<Failing*>(handle)->pos);
}

int failingclose(void* handle)
{
    // Deletes the Failing that the FailingStream constructor allocates and hands to its stream.
    delete static_cast<Failing*>(handle);
    return 0;
}

const IoTable FAILINGIO = {failingread, nullptr, failingseek, failingtell};

}  // namespace

FailingStream::FailingStream(const Bytes& data)
    : stream_(std::make_unique<Stream>(&FAILINGIO, new Failing{data}, 1 << 16, failingclose))
{}

FailingStream::~FailingStream()
{
    stream_->close();
}

std::string withoutnotes(const std::string& err)
{
    std::string kept;
    std::size_t at = 0;
    while (at < err.size()) {
        std::size_t end = err.find('\n', at);
        // The newline belongs to its line, and a last line without one is still handled.
        end = end == std::string::npos ? err.size() : end + 1;
        std::string line = err.substr(at, end - at);
        // Only a line that begins with the note prefix is dropped; the same words further along a
        // line do not count.
        if (line.rfind("brindlewhistle: Note: ", 0) != 0)
            kept += line;
        at = end;
    }
    return kept;
}

namespace {

void writeback(JsonWriter& w, const JsonValue& v, const std::set<std::string>& leave)
{
    switch (v.type) {
    case JsonValue::NUL: w.null(); break;
    case JsonValue::BOOLEAN: w.boolean(v.boolean); break;
    case JsonValue::NUMBER: w.number(v.number); break;
    case JsonValue::STRING: w.string(v.string); break;
    case JsonValue::ARRAY:
        w.beginarray();
        // Nested values get an empty set, so leave applies to the members of the outermost object
        // alone. Leaving out "a" turns {"a":1,"b":{"a":2}} into {"b":{"a":2}}.
        for (const JsonValue& i : v.items)
            writeback(w, i, {});
        w.endarray();
        break;
    case JsonValue::OBJECT:
        w.beginobject();
        // names and items run in parallel, so the index ties each value to its key, and members
        // keep their order.
        for (std::size_t i = 0; i < v.names.size(); ++i) {
            if (leave.count(v.names[i]) == 0)
                writeback(w.key(v.names[i]), v.items[i], {});
        }
        w.endobject();
        break;
    }
}

}  // namespace

std::string jsontext(const JsonValue& v, const std::set<std::string>& leave)
{
    JsonWriter w;
    writeback(w, v, leave);
    return w.text();
}
