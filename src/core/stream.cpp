/*
 * Moves bytes between callers and a handle through one buffer that serves either reading or
 * writing at a time. The four tables adapt descriptors, pipes, stdio streams and memory to the
 * same calls, and the Stream methods reach the handle through the table they were given. read and
 * write first go through tostate, which settles what the buffer holds from the other direction;
 * small pieces then pass through the buffer and large ones go straight to the table. Failures
 * collect in error_ and errnum_, and eof_ marks the end. Written bytes may wait in the buffer
 * until flush, seek or close.
 */
#include "core/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr int IDLE = 0;
constexpr int READING = 1;
constexpr int WRITING = 2;

int fdof(void* handle)
{
    return static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}

std::int64_t fdread(void* handle, void* data, std::size_t len)
{
    for (;;) {
        ssize_t got = ::read(fdof(handle), data, len);
        // A signal that interrupts the call before a byte has moved gives EINTR, and the call is
        // made again. A short count or 0 is handed back as it is.
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

std::int64_t fdwrite(void* handle, const void* data, std::size_t len)
{
    for (;;) {
        ssize_t done = ::write(fdof(handle), data, len);
        if (done >= 0 || errno != EINTR)
            return done;
    }
}

int fdseek(void* handle, std::int64_t offset, int whence)
{
    return lseek(fdof(handle), static_cast<off_t>(offset), whence) < 0 ? -1 : 0;
}

std::int64_t fdtell(void* handle)
{
    return lseek(fdof(handle), 0, SEEK_CUR);
}

std::int64_t fileread(void* handle, void* data, std::size_t len)
{
    auto* fp = static_cast<std::FILE*>(handle);
    std::size_t got = std::fread(data, 1, len, fp);
    // fread gives 0 both at the end and on an error, so ferror tells them apart. Bytes that
    // arrived before an error are reported as a count first.
    return got == 0 && std::ferror(fp) ? -1 : static_cast<std::int64_t>(got);
}

std::int64_t filewrite(void* handle, const void* data, std::size_t len)
{
    std::size_t done = std::fwrite(data, 1, len, static_cast<std::FILE*>(handle));
    // A partial count is progress; -1 is kept for a call that moved nothing though asked to.
    return done == 0 && len != 0 ? -1 : static_cast<std::int64_t>(done);
}

int fileseek(void* handle, std::int64_t offset, int whence)
{
    return fseeko(static_cast<std::FILE*>(handle), static_cast<off_t>(offset), whence);
}

std::int64_t filetell(void* handle)
{
    return ftello(static_cast<std::FILE*>(handle));
}

std::int64_t memread(void* handle, void* data, std::size_t len)
{
    auto* m = static_cast<MemoryBytes*>(handle);
    // memseek allows a position past the end, where the plain difference would wrap round to a
    // huge count.
    std::size_t left = m->pos < m->bytes.size() ? m->bytes.size() - m->pos : 0;
    std::size_t got = std::min(left, len);
    if (got != 0)
        std::memcpy(data, m->bytes.data() + m->pos, got);
    m->pos += got;
    return static_cast<std::int64_t>(got);
}

std::int64_t memwrite(void* handle, const void* data, std::size_t len)
{
    auto* m = static_cast<MemoryBytes*>(handle);
    // resize fills a gap with zeros: with 4 bytes held and pos at 10, writing 2 bytes makes the
    // size 12 and bytes 4 to 9 zero.
    if (m->bytes.size() < m->pos + len)
        m->bytes.resize(m->pos + len);
    if (len != 0)
        std::memcpy(m->bytes.data() + m->pos, data, len);
    m->pos += len;
    return static_cast<std::int64_t>(len);
}

int memseek(void* handle, std::int64_t offset, int whence)
{
    auto* m = static_cast<MemoryBytes*>(handle);
    std::int64_t base = whence == SEEK_SET   ? 0
                        : whence == SEEK_CUR ? static_cast<std::int64_t>(m->pos)
                                             : static_cast<std::int64_t>(m->bytes.size());
    // From base 10, offset -10 reaches 0, while -11 is refused with the position unchanged.
    if (offset < -base) {
        errno = EINVAL;
        return -1;
    }
    m->pos = static_cast<std::size_t>(base + offset);
    return 0;
}

std::int64_t memtell(void* handle)
{
    return static_cast<std::int64_t>(static_cast<MemoryBytes*>(handle)->pos);
}

}  // namespace

const IoTable fdio = {fdread, fdwrite, fdseek, fdtell};
const IoTable fdpipeio = {fdread, fdwrite, nullptr, nullptr};
const IoTable fileio = {fileread, filewrite, fileseek, filetell};
const IoTable memoryio = {memread, memwrite, memseek, memtell};

int closefdhandle(void* handle)
{
    return ::close(fdof(handle));
}

// A buffer of size 0 becomes one byte, because ungetc needs buf_[0] to exist.
Stream::Stream(const IoTable* io, void* handle, std::size_t buffer, int (*closehandle)(void*))
    : io_(io), handle_(handle), closehandle_(closehandle), buf_(new unsigned char[buffer ? buffer : 1]),
      cap_(buffer ? buffer : 1)
{}

// Frees the buffer and nothing more: waiting bytes are written and an owned handle is closed by
// close().
Stream::~Stream() = default;

void Stream::fail()
{
    error_ = true;
    if (errnum_ == 0)
        errnum_ = errno != 0 ? errno : EIO;
}

// Writes out what waits in the buffer.
bool Stream::drain()
{
    std::size_t done = 0;
    while (done < pos_) {
        std::int64_t n = io_->write ? io_->write(handle_, buf_.get() + done, pos_ - done) : -1;
        // A count of 0 is a failure too, or the loop would never end on a table that takes
        // nothing.
        if (n <= 0) {
            // What could not go out is dropped, as stdio drops it.
            pos_ = 0;
            fail();
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    pos_ = 0;
    return true;
}

// Between reading and writing: bytes read ahead are given back to the handle's position.
bool Stream::tostate(int state)
{
    if (state_ == state)
        return true;
    bool ok = true;
    // With 100 bytes read ahead and 40 of them used, the handle is moved back by 60, so that
    // writing starts where the caller stopped reading.
    if (state_ == WRITING)
        ok = drain();
    else if (state_ == READING && end_ > pos_ && io_->seek)
        ok = io_->seek(handle_, -static_cast<std::int64_t>(end_ - pos_), SEEK_CUR) == 0;
    pos_ = end_ = 0;
    state_ = state;
    return ok;
}

bool Stream::fill()
{
    // Whatever the buffer held is discarded, so this is called once its bytes are used up.
    pos_ = end_ = 0;
    std::int64_t n = io_->read ? io_->read(handle_, buf_.get(), cap_) : -1;
    if (n < 0) {
        fail();
        return false;
    }
    if (n == 0) {
        eof_ = true;
        return false;
    }
    end_ = static_cast<std::size_t>(n);
    return true;
}

std::size_t Stream::read(void* data, std::size_t len)
{
    if (len == 0 || !tostate(READING))
        return 0;
    auto* out = static_cast<unsigned char*>(data);
    std::size_t done = std::min(len, end_ - pos_);
    std::memcpy(out, buf_.get() + pos_, done);
    pos_ += done;
    while (done < len && !eof_ && !error_) {
        std::size_t want = len - done;
        // The buffer is empty here, so bytes read directly keep their order. With 100 bytes held
        // and a capacity of 65536, a read of 70000 takes 100 from the buffer and asks the table
        // for 69900.
        if (want >= cap_) {
            std::int64_t n = io_->read ? io_->read(handle_, out + done, want) : -1;
            if (n < 0)
                fail();
            else if (n == 0)
                eof_ = true;
            else
                done += static_cast<std::size_t>(n);
            continue;
        }
        if (!fill())
            break;
        std::size_t take = std::min(want, end_);
        std::memcpy(out + done, buf_.get(), take);
        pos_ = take;
        done += take;
    }
    return done;
}

int Stream::getc()
{
    if (state_ == READING && pos_ < end_)
        return buf_[pos_++];
    unsigned char c;
    return read(&c, 1) == 1 ? c : EOF;
}

void Stream::ungetc(int c)
{
    if (c == EOF || state_ != READING)
        return;
    eof_ = false;
    if (pos_ > 0) {
        buf_[--pos_] = static_cast<unsigned char>(c);
        return;
    }
    // Only right after a read straight past the buffer: the byte goes in front of nothing.
    buf_[0] = static_cast<unsigned char>(c);
    end_ = 1;
}

std::size_t Stream::write(const void* data, std::size_t len)
{
    if (len == 0)
        return 0;
    if (!tostate(WRITING))
        return 0;
    const auto* in = static_cast<const unsigned char*>(data);
    // A block of half the buffer or more goes straight to the table once nothing is held, so
    // that blocks a little shorter than the buffer are not each copied through it.
    bool block = len >= cap_ / 2;
    // With a capacity of 65536, a block of 40000 goes straight out when nothing is held, but is
    // copied behind 100 waiting bytes, since both fit.
    if (pos_ + len <= cap_ && !(block && pos_ == 0)) {
        std::memcpy(buf_.get() + pos_, in, len);
        pos_ += len;
        // A full buffer is written at once, so that pos_ stays below cap_ between calls.
        if (pos_ == cap_ && !drain())
            return 0;
        return len;
    }
    if (pos_ > 0 && !drain())
        return 0;
    if (!block) {
        std::memcpy(buf_.get(), in, len);
        pos_ = len;
        return len;
    }
    std::size_t done = 0;
    while (done < len) {
        std::int64_t n = io_->write ? io_->write(handle_, in + done, len - done) : -1;
        if (n <= 0) {
            fail();
            return done;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void Stream::putc(int c)
{
    // The byte that would fill the buffer takes the slow way, because write drains a full one. A
    // failure there shows in error().
    if (state_ == WRITING && pos_ + 1 < cap_) {
        buf_[pos_++] = static_cast<unsigned char>(c);
        return;
    }
    unsigned char b = static_cast<unsigned char>(c);
    write(&b, 1);
}

int Stream::flush()
{
    if (state_ == WRITING && !drain())
        return -1;
    // An earlier failure is reported again until clearerror is called.
    return error_ ? -1 : 0;
}

int Stream::seek(std::int64_t offset, int whence)
{
    if (!io_->seek) {
        errno = ESPIPE;
        return -1;
    }
    // The handle's own position differs from the caller's while the buffer is in use, so the
    // target is made absolute first, while tell can still see the buffer.
    if (whence == SEEK_CUR) {
        std::int64_t here = tell();
        if (here < 0)
            return -1;
        offset += here;
        whence = SEEK_SET;
    }
    // Bytes read ahead are dropped: the table goes to the new place at once.
    if (state_ == WRITING && !drain())
        return -1;
    pos_ = end_ = 0;
    state_ = IDLE;
    if (io_->seek(handle_, offset, whence) != 0)
        return -1;
    eof_ = false;
    return 0;
}

std::int64_t Stream::tell()
{
    if (!io_->tell)
        return -1;
    std::int64_t at = io_->tell(handle_);
    if (at < 0)
        return -1;
    // After 65536 bytes are read ahead from the start and 10 are used, the answer is 10. When
    // writing, 20 waiting bytes at handle position 100 give 120.
    if (state_ == READING)
        return at - static_cast<std::int64_t>(end_ - pos_);
    if (state_ == WRITING)
        return at + static_cast<std::int64_t>(pos_);
    return at;
}

void Stream::clearerror()
{
    error_ = false;
    eof_ = false;
    errnum_ = 0;
}

int Stream::close()
{
    int result = flush();
    // The handle is closed even when the flush failed; clearing closehandle_ keeps a second close
    // from closing it again.
    if (closehandle_ && closehandle_(handle_) != 0)
        result = -1;
    closehandle_ = nullptr;
    return result;
}
