#include "driver/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    if (fstat(fileno(infile.fp), &in) != 0 || !S_ISREG(in.st_mode))
        return;
    struct stat out {};
    int got = std::strcmp(outname, "-") == 0 ? fstat(fileno(stdout), &out) : stat(outname, &out);
    if (got == 0 && out.st_dev == in.st_dev && out.st_ino == in.st_ino)
        fatal("Output file '%s' is the same file as input file '%s'", outname, infile.filename);
}

// Created when no file has the name (so that only then may a failure remove it), emptied
// otherwise, as "wb" does.
std::FILE* createoutput(RunState& run, const char* name)
{
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
        struct stat st {};
        if (fstat(fd, &st) == 0) {
            run.output.created = true;
            run.output.device = st.st_dev;
            run.output.inode = st.st_ino;
        }
    } else if (errno == EEXIST) {
        fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    }
    if (fd < 0)
        cantopen(name, errno);
    std::FILE* fp = fdopen(fd, "wb");
    if (!fp) {
        int error = errno;
        close(fd);
        cantopen(name, error);
    }
    return ownedfile(&run, fp);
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
    } else if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
        pending.target = ownedfile(&run, std::fopen(name, "wb"));
        if (!pending.target)
            cantopen(name, errno);
    } else {
        pending.create = true;
    }
    out.seekable = pending.create ? 1 : streamseekable(pending.target, true);
    out.fp = ownedfile(&run, fmemopen(staged, sizeof staged, "wb"));
    if (!out.fp)
        cantopen(name, errno);
    run.haveoutput = true;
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
    if (pending.create)
        pending.target = createoutput(run, out.filename);
    out.fp = pending.target;
    std::setvbuf(out.fp, outbuffer, _IOFBF, sizeof outbuffer);
    // A standard output handed over past its start: the output begins where it stands.
    off_t at = ftello(out.fp);
    out.origin = at > 0 ? at : 0;
    writebytes(&out, staged, static_cast<std::size_t>(pending.headerbytes));
}

void discardemptyoutput(RunState& run)
{
    const PendingOutput& pending = run.output;
    if (!pending.created)
        return;
    // What the stream still buffers counts as held.
    if (run.outfile.fp == pending.target)
        std::fflush(pending.target);
    struct stat st {};
    if (stat(run.outfile.filename, &st) == 0 && st.st_dev == pending.device && st.st_ino == pending.inode &&
        st.st_size <= pending.headerbytes)
        unlink(run.outfile.filename);
}
