#include "driver/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>

#include "core/diagnostics.h"
#include "core/owned.h"
#include "core/stream.h"
#include "encoding/byteorder.h"

namespace {

[[noreturn]] void cantopen(const char* name, int error)
{
    fatal(BW_ERR_IO, "Can't open output file '%s': %s", name, errortext(error).c_str());
}

// Writing onto the input would empty it before it is read: refuse an output that is the
// input's own regular file, by any name (a hard link, a symbolic link, /dev/stdout).
void refusesamefile(const RunState& run, const char* outname)
{
    struct stat in {};
    if (run.infd < 0 || fstat(run.infd, &in) != 0 || !S_ISREG(in.st_mode))
        return;
    struct stat out {};
    int got = std::strcmp(outname, "-") == 0 ? fstat(STDOUT_FILENO, &out) : stat(outname, &out);
    if (got == 0 && out.st_dev == in.st_dev && out.st_ino == in.st_ino)
        fatal(BW_ERR_IO, "Output file '%s' is the same file as input file '%s'", outname, run.infile.filename);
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

// Interrupts held while a file is made or put in place, so that what the program's guard
// does on one stays true.
class HeldInterrupts {
public:
    explicit HeldInterrupts(OutputGuard* guard) : guard_(guard)
    {
        if (guard_)
            guard_->hold();
    }
    ~HeldInterrupts()
    {
        if (guard_)
            guard_->release();
    }
    HeldInterrupts(const HeldInterrupts&) = delete;
    HeldInterrupts& operator=(const HeldInterrupts&) = delete;

private:
    OutputGuard* guard_;
};

// Once the temporary file is gone or renamed, an interrupt has nothing left to undo.
void disarm(RunState& run)
{
    run.output.tempname.clear();
    if (run.guard)
        run.guard->unwatch();
}

// Creates a file of a name not yet taken from TEMPLATE, whose last six characters are XXXXXX,
// with MODE less the umask, as a new output gets it. (mkstemp gives 0600, and reading the umask
// means setting it.)
int createexclusive(std::string& temp, mode_t mode)
{
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Runs in other threads draw other names: the name's own address is in the seed.
    std::uint64_t seed = static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15u ^
                         static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                         static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(temp.data()));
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
int createoutput(RunState& run, const char* name)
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
    if (temp.size() >= MAXTEMPNAME)
        cantopen(name, ENAMETOOLONG);
    int fd;
    int error;
    {
        // An interrupt between the making and the arming would leave the file behind.
        HeldInterrupts held(run.guard);
        fd = createexclusive(temp, existed ? 0600 : 0666);
        error = errno;
        if (fd >= 0 && run.guard)
            run.guard->armed(temp.c_str());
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
    return fd;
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
    int fd = open(pending.tempname.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return end;
    Stream* fp = ownedstream(&run.cx, &run.output, new Stream(&fdio, fdhandle(fd), 1 << 16, closefdhandle));
    out.fp = fp;
    out.origin = 0;
    out.writtenend = 0;
    out.seekable = 1;
    std::uint64_t keep = end;
    try {
        if (fp->seek(0, SEEK_END) == 0) {
            keep = out.handler->settle(&out, end);
            if (fp->flush() != 0)
                keep = end;
        }
    } catch (const FatalError&) {
        keep = end;
    }
    out.fp = nullptr;
    ownedclose(&run.cx, fp);
    if (keep > 0 && keep < end && truncate(pending.tempname.c_str(), static_cast<off_t>(keep)) != 0)
        keep = end;
    return keep;
}

}  // namespace

// A regular file can be repositioned, pipes, sockets and terminals cannot, and any other
// stream (a device) can when a test seek succeeds. An output opened for appending cannot be
// rewritten in place either, since every write lands at its end.
std::uint8_t streamseekable(int fd, bool output)
{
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
    refusesamefile(run, name);
    struct stat st {};
    if (std::strcmp(name, "-") == 0) {
        pending.fd = STDOUT_FILENO;
    } else {
        pending.finalname = followlinks(name);
        if (stat(pending.finalname.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
            pending.create = true;
            if (run.guard)
                run.guard->watch(name);
        } else if (S_ISFIFO(st.st_mode)) {
            // Opening blocks until a reader comes: only once the run is accepted.
            pending.deferred = true;
        } else {
            pending.fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (pending.fd < 0)
                cantopen(name, errno);
            pending.ownsfd = true;
        }
    }
    out.seekable = pending.create ? 1 : pending.deferred ? 0 : streamseekable(pending.fd, true);
    out.fp = ownedstream(&run.cx, &run.output, new Stream(&memoryio, &pending.staged, 1 << 10));
    run.haveoutput = true;
}

void handoutput(RunState& run, Stream* target, std::uint8_t seekable)
{
    SoundFile& out = run.outfile;
    run.output.handed = target;
    out.seekable = seekable;
    out.fp = ownedstream(&run.cx, &run.output, new Stream(&memoryio, &run.output.staged, 1 << 10));
    run.haveoutput = true;
}

void openoutput(RunState& run)
{
    SoundFile& out = run.outfile;
    PendingOutput& pending = run.output;
    Stream* staging = out.fp;
    if (staging->flush() != 0 || staging->error())
        fataldiskspace();
    pending.headerbytes = static_cast<long>(staging->tell());
    ownedclose(&run.cx, staging);
    out.fp = nullptr;
    if (pending.create) {
        pending.fd = createoutput(run, out.filename);
        pending.ownsfd = true;
    } else if (pending.deferred) {
        pending.fd = open(out.filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (pending.fd < 0)
            cantopen(out.filename, errno);
        pending.ownsfd = true;
    }
    if (pending.handed) {
        out.fp = pending.handed;
        std::int64_t at = out.seekable ? out.fp->tell() : -1;
        out.origin = at > 0 ? at : 0;
        writebytes(&out, pending.staged.bytes.data(), static_cast<std::size_t>(pending.headerbytes));
        return;
    }
    // 64 KiB, so that header fields and small blocks go out in few system calls.
    out.fp = ownedstream(&run.cx, &run.output,
                         new Stream(out.seekable ? &fdio : &fdpipeio, fdhandle(pending.fd), 1 << 16,
                                    pending.ownsfd ? closefdhandle : nullptr));
    pending.ownsfd = false;
    // A standard output handed over past its start: the output begins where it stands.
    std::int64_t at = out.seekable ? lseek(pending.fd, 0, SEEK_CUR) : -1;
    out.origin = at > 0 ? at : 0;
    writebytes(&out, pending.staged.bytes.data(), static_cast<std::size_t>(pending.headerbytes));
}

void placeoutput(RunState& run)
{
    PendingOutput& pending = run.output;
    pending.complete = true;
    if (pending.tempname.empty())
        return;
    HeldInterrupts held(run.guard);
    if (rename(pending.tempname.c_str(), pending.finalname.c_str()) != 0) {
        int error = errno;
        unlink(pending.tempname.c_str());
        disarm(run);
        fatal(BW_ERR_IO, "Can't put the output in place as '%s': %s", run.outfile.filename, errortext(error).c_str());
    }
    disarm(run);
}

std::string settlefailedoutput(RunState& run)
{
    PendingOutput& pending = run.output;
    if (pending.tempname.empty())
        return {};
    HeldInterrupts held(run.guard);
    if (run.outfile.fp) {
        closekept(&run.cx, run.outfile.fp);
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
    if (keep == 0 || !run.placepartial) {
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
    disarm(run);
    return note;
}

void endoutput(RunState& run)
{
    if (run.output.ownsfd)
        close(run.output.fd);
    run.output.ownsfd = false;
    if (run.guard)
        run.guard->unwatch();
}
