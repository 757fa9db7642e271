// Byte streams over a small table of functions, the shape of the C interface's bw_io: a
// descriptor, a FILE*, a buffer in memory or a caller's own callbacks. Readers and writers
// move their bytes through a Stream, which buffers header fields and passes whole blocks
// straight through to the table (one call per block).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "brindlewhistle.h"

using IoTable = bw_io;

class Stream {
public:
    // closehandle, when given, is called by close() for a handle the stream owns.
    Stream(const IoTable* io, void* handle, std::size_t buffer = 1 << 16, int (*closehandle)(void*) = nullptr);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // As fread and fwrite of bytes: the count moved; a short read is the end or an error.
    std::size_t read(void* data, std::size_t len);
    std::size_t write(const void* data, std::size_t len);
    // A byte, or EOF; ungetc takes back one byte.
    int getc();
    void ungetc(int c);
    void putc(int c);
    // 0 or -1, as fflush and fseeko.
    int flush();
    int seek(std::int64_t offset, int whence);
    // Where the next byte is read or written, -1 where the table cannot say.
    std::int64_t tell();
    bool error() const { return error_; }
    bool eof() const { return eof_; }
    // The error number of the first failure (EIO where the table set none).
    int errornumber() const { return errnum_; }
    void clearerror();
    bool canseek() const { return io_->seek != nullptr; }
    // Flushes, then closes the handle when the stream owns it; 0 or -1.
    int close();

private:
    bool fill();
    bool drain();
    bool tostate(int state);
    void fail();
    const IoTable* io_;
    void* handle_;
    int (*closehandle_)(void*);
    std::unique_ptr<unsigned char[]> buf_;
    std::size_t cap_;
    std::size_t pos_ = 0;  // next byte of the buffer to read, or bytes waiting to be written
    std::size_t end_ = 0;  // bytes read into the buffer
    int state_ = 0;        // 0 idle, 1 reading, 2 writing
    bool error_ = false;
    bool eof_ = false;
    int errnum_ = 0;
};

// Descriptors: read(2), write(2), lseek(2); the handle is the descriptor (fdhandle). The pipe
// table has no seek.
extern const IoTable fdio;
extern const IoTable fdpipeio;
inline void* fdhandle(int fd)
{
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(fd));
}
int closefdhandle(void* handle);

// A stdio stream as the handle.
extern const IoTable fileio;

// Bytes in memory, read from the start and written where the position stands, growing.
struct MemoryBytes {
    std::vector<unsigned char> bytes;
    std::size_t pos = 0;
};
extern const IoTable memoryio;
