#include "driver/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <string>

#include "core/diagnostics.h"
#include "core/owned.h"
#include "encoding/byteorder.h"

namespace {

// What the writer puts out before the opening: its header, of at most 1024 bytes (IRCAM).
char staged[1 << 16];

// 64 KiB, so that header fields and small blocks go out in few system calls.
char outbuffer[1 << 16];

[[noreturn]] void cantopen(const char* name, int error)
{
    fatal("Can't open output file '%s': %s", name, std::strerror(error));
}

// Writing onto the input would empty it before it is read: refuse an output that is the
// input's own regular file, by any name (a hard link, a symbolic link, /dev/stdout).
void refusesamefile(const SoundFile& infile, const char* outname)
{
    struct stat in {};
    if (!infile.fp || fstat(fileno(infile.fp), &in) != 0 || !S_ISREG(in.st_mode))
        return;
    struct stat out {};
    int got = std::strcmp(outname, "-") == 0 ? fstat(fileno(stdout), &out) : stat(outname, &out);
    if (got == 0 && out.st_dev == in.st_dev && out.st_ino == in.st_ino)
        fatal("Output file '%s' is the same file as input file '%s'", outname, infile.filename);
}

// A symbolic link is followed to the file it names, which need not exist yet: the output
// replaces that file and the link stays. A relative target is relative to the link's folder.
std::string followlinks(const char* name)
{
    std::string path = name;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
        ssize_t len = readlink(path.c_str(), target.data(), target.size());
        if (len < 0)
            return path;
        target.resize(static_cast<std::size_t>(len));
        std::size_t slash = path.rfind('/');
        path = target[0] == '/' || slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
    }
    cantopen(name, ELOOP);
}

// What the interrupt handler needs, set up before it can run: fixed buffers, as nothing may
// be allocated there.
char interruptedtemp[4096];
volatile std::sig_atomic_t temparmed = 0;
char interruptedline[4096 + 64];
std::size_t interruptedlength = 0;

constexpr int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
struct sigaction savedinterrupts[4];
struct sigaction savedfilesize;
bool interruptsset = false;
bool filesizeset = false;

// The temporary file goes and the user's files stay as they were; the signal then ends the
// process as it would have.
extern "C" void oninterrupt(int sig)
{
    int error = errno;
    if (temparmed)
        unlink(interruptedtemp);
    ssize_t written = write(STDERR_FILENO, interruptedline, interruptedlength);
    (void)written;
    signal(sig, SIG_DFL);
    raise(sig);
    errno = error;
}

void catchinterrupts(const RunState& run, const char* name)
{
    int len = std::snprintf(interruptedline, sizeof interruptedline, "%s: Interrupted: '%s' left as it was\n",
                            run.progname, name);
    interruptedlength = len < 0 ? 0 : std::min(static_cast<std::size_t>(len), sizeof interruptedline - 1);
    struct sigaction act {};
    act.sa_handler = oninterrupt;
    sigemptyset(&act.sa_mask);
    for (int sig : INTERRUPTS)
        sigaddset(&act.sa_mask, sig);
    for (std::size_t i = 0; i < std::size(INTERRUPTS); ++i)
        sigaction(INTERRUPTS[i], &act, &savedinterrupts[i]);
    interruptsset = true;
}

void restoreinterrupts()
{
    if (!interruptsset)
        return;
    for (std::size_t i = 0; i < std::size(INTERRUPTS); ++i)
        sigaction(INTERRUPTS[i], &savedinterrupts[i], nullptr);
    interruptsset = false;
}

// Holds the interrupts off while a file is made or put in place, so that the line they print
// stays true.
class HeldInterrupts {
public:
    HeldInterrupts()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : INTERRUPTS)
            sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    ~HeldInterrupts() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    HeldInterrupts(const HeldInterrupts&) = delete;
    HeldInterrupts& operator=(const HeldInterrupts&) = delete;

private:
    sigset_t saved_;
};

// Once the temporary file is gone or renamed, an interrupt has nothing left to undo: it ends
// the process as it would have.
void disarm(PendingOutput& pending)
{
    temparmed = 0;
    pending.tempname.clear();
    restoreinterrupts();
}

// Creates a file of a name not yet taken from TEMPLATE, whose last six characters are XXXXXX,
// with MODE less the umask, as a new output gets it. (mkstemp gives 0600, and reading the umask
// means setting it.)
int createexclusive(std::string& temp, mode_t mode)
{
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint64_t seed = static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15u ^
                         static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::size_t at = temp.size() - 6;
    for (int attempt = 0; attempt < 100; ++attempt) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        std::uint64_t bits = seed >> 16;
        for (std::size_t i = 0; i < 6; ++i, bits /= 62)
            temp[at + i] = LETTERS[bits % 62];
        int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// The temporary file beside the file it becomes, so that the rename stays on one file system,
// with that file's mode (a new file's from the umask) and, where it can be had, its owner.
std::FILE* createoutput(RunState& run, const char* name)
{
    PendingOutput& pending = run.output;
    struct stat st {};
    bool existed = stat(pending.finalname.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // Replacing a file by rename needs no right to write it: a file the user could not write
    // to is refused as opening it would be.
    if (existed && access(pending.finalname.c_str(), W_OK) != 0)
        cantopen(name, errno);
    std::size_t slash = pending.finalname.rfind('/');
    std::string folder = slash == std::string::npos ? "" : pending.finalname.substr(0, slash + 1);
    std::string base = pending.finalname.substr(slash == std::string::npos ? 0 : slash + 1);
    std::string temp = folder + "." + base.substr(0, 200) + ".XXXXXX";
    if (temp.size() >= sizeof interruptedtemp)
        cantopen(name, ENAMETOOLONG);
    int fd;
    int error;
    {
        // An interrupt between the making and the arming would leave the file behind.
        HeldInterrupts held;
        fd = createexclusive(temp, existed ? 0600 : 0666);
        error = errno;
        if (fd >= 0) {
            std::memcpy(interruptedtemp, temp.c_str(), temp.size() + 1);
            temparmed = 1;
        }
    }
    if (fd < 0)
        cantopen(name, error);
    pending.tempname = temp;
    pending.existed = existed;
    if (existed) {
        // Another user's file keeps its owner only where this user may give it (as root).
        if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        }
        fchmod(fd, st.st_mode & 07777);
    }
    std::FILE* fp = fdopen(fd, "wb");
    if (!fp) {
        error = errno;
        close(fd);
        unlink(temp.c_str());
        disarm(pending);
        cantopen(name, error);
    }
    return ownedfile(&run, fp);
}

// After a failure: the writer states in the header what the file holds, and the file is cut
// to what it keeps. Gives that length; 0 when nothing that reads back can be kept.
std::uint64_t settle(RunState& run, std::uint64_t end)
{
    SoundFile& out = run.outfile;
    const PendingOutput& pending = run.output;
    if (end <= static_cast<std::uint64_t>(pending.headerbytes))
        return 0;
    if (!out.handler->settle)
        return end;
    std::FILE* fp = std::fopen(pending.tempname.c_str(), "r+b");
    if (!fp)
        return end;
    out.fp = fp;
    out.origin = 0;
    out.writtenend = 0;
    out.seekable = 1;
    std::uint64_t keep = end;
    try {
        if (fseeko(fp, 0, SEEK_END) == 0) {
            keep = out.handler->settle(&out, end);
            if (std::fflush(fp) != 0)
                keep = end;
        }
    } catch (const FatalError&) {
        keep = end;
    }
    out.fp = nullptr;
    std::fclose(fp);
    if (keep > 0 && keep < end && truncate(pending.tempname.c_str(), static_cast<off_t>(keep)) != 0)
        keep = end;
    return keep;
}

// Until the output is opened, the writer's header goes to memory.
void stageheader(RunState& run, std::uint8_t seekable)
{
    SoundFile& out = run.outfile;
    out.seekable = seekable;
    out.fp = ownedfile(&run, fmemopen(staged, sizeof staged, "wb"));
    if (!out.fp)
        cantopen(out.filename, errno);
    run.haveoutput = true;
}

}  // namespace

// A regular file can be repositioned, pipes, sockets and terminals cannot, and any other
// stream (a device) can when a test seek succeeds. An output opened for appending cannot be
// rewritten in place either, since every write lands at its end.
std::uint8_t streamseekable(std::FILE* fp, bool output)
{
    int fd = fileno(fp);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0)
        return 0;
    int flags = fcntl(fd, F_GETFL);
    if (output && flags != -1 && (flags & O_APPEND))
        return 0;
    if (S_ISREG(st.st_mode))
        return 1;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || isatty(fd))
        return 0;
    return lseek(fd, 0, SEEK_CUR) != -1;
}

void nameoutput(RunState& run, const char* name)
{
    SoundFile& out = run.outfile;
    PendingOutput& pending = run.output;
    out.filename = name;
    refusesamefile(run.infile, name);
    struct stat st {};
    if (std::strcmp(name, "-") == 0) {
        pending.target = stdout;
    } else {
        pending.finalname = followlinks(name);
        if (stat(pending.finalname.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
            pending.create = true;
            if (run.ownsprocess)
                catchinterrupts(run, name);
        } else if (S_ISFIFO(st.st_mode)) {
            // Opening blocks until a reader comes: only once the run is accepted.
            pending.deferred = true;
        } else {
            pending.target = ownedfile(&run, std::fopen(name, "wb"));
            if (!pending.target)
                cantopen(name, errno);
        }
    }
    stageheader(run, pending.create ? 1 : pending.deferred ? 0 : streamseekable(pending.target, true));
}

void handoutput(RunState& run, std::FILE* target, std::uint8_t seekable)
{
    run.output.target = target;
    stageheader(run, seekable);
}

void openoutput(RunState& run)
{
    SoundFile& out = run.outfile;
    PendingOutput& pending = run.output;
    std::FILE* staging = out.fp;
    if (std::fflush(staging) != 0 || std::ferror(staging))
        fataldiskspace();
    pending.headerbytes = std::ftell(staging);
    ownedclose(staging);
    out.fp = nullptr;
    if (pending.create) {
        pending.target = createoutput(run, out.filename);
    } else if (pending.deferred) {
        pending.target = ownedfile(&run, std::fopen(out.filename, "wb"));
        if (!pending.target)
            cantopen(out.filename, errno);
    }
    out.fp = pending.target;
    if (run.ownsprocess)
        std::setvbuf(out.fp, outbuffer, _IOFBF, sizeof outbuffer);
    // A standard output handed over past its start: the output begins where it stands.
    off_t at = ftello(out.fp);
    out.origin = at > 0 ? at : 0;
    writebytes(&out, staged, static_cast<std::size_t>(pending.headerbytes));
}

void placeoutput(RunState& run)
{
    PendingOutput& pending = run.output;
    pending.complete = true;
    if (pending.tempname.empty())
        return;
    HeldInterrupts held;
    if (rename(pending.tempname.c_str(), pending.finalname.c_str()) != 0) {
        int error = errno;
        unlink(pending.tempname.c_str());
        disarm(pending);
        fatal("Can't put the output in place as '%s': %s", run.outfile.filename, std::strerror(error));
    }
    disarm(pending);
}

std::string settlefailedoutput(RunState& run)
{
    PendingOutput& pending = run.output;
    if (pending.tempname.empty())
        return {};
    HeldInterrupts held;
    if (run.outfile.fp) {
        ownedclose(run.outfile.fp);
        run.outfile.fp = nullptr;
    }
    struct stat st {};
    std::uint64_t keep = 0;
    if (pending.delivered > 0 && stat(pending.tempname.c_str(), &st) == 0) {
        keep = static_cast<std::uint64_t>(st.st_size);
        if (!pending.complete)
            keep = settle(run, keep);
    }
    std::string note;
    if (keep == 0) {
        unlink(pending.tempname.c_str());
    } else if (!pending.existed) {
        if (rename(pending.tempname.c_str(), pending.finalname.c_str()) != 0)
            note = " (what was written is in '" + pending.tempname + "')";
    } else {
        // The file the user had stays; what was written goes beside it, in place of an earlier
        // failed run's.
        std::string partial = pending.finalname + ".partial";
        if (rename(pending.tempname.c_str(), partial.c_str()) != 0)
            partial = pending.tempname;
        note =
            " ('" + std::string(run.outfile.filename) + "' left as it was; what was written is in '" + partial + "')";
    }
    disarm(pending);
    return note;
}

void ignorefilesizelimit()
{
    struct sigaction act {};
    act.sa_handler = SIG_IGN;
    sigemptyset(&act.sa_mask);
    filesizeset = sigaction(SIGXFSZ, &act, &savedfilesize) == 0;
}

void endoutput()
{
    temparmed = 0;
    restoreinterrupts();
    if (filesizeset)
        sigaction(SIGXFSZ, &savedfilesize, nullptr);
    filesizeset = false;
}
