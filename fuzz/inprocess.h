// What the fuzz targets share: files that exist only in memory but can be opened by name,
// and whole runs of the program inside this process that leave nothing behind.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/cli.h"

// An anonymous in-memory file with a name that opens it (/proc/self/fd/N). Nothing of it
// is ever on disk, so not even a crash leaves a file behind.
class MemoryFile {
public:
    explicit MemoryFile(const char* label) : fd_(memfd_create(label, 0))
    {
        if (fd_ >= 0)
            path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // Replaces the contents with these bytes.
    bool fill(const std::uint8_t* data, std::size_t size)
    {
        if (ftruncate(fd_, 0) != 0)
            return false;
        std::size_t done = 0;
        while (done < size) {
            ssize_t w = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (w <= 0)
                return false;
            done += static_cast<std::size_t>(w);
        }
        return true;
    }

    // Gives the memory back between runs.
    void empty() { [[maybe_unused]] int r = ftruncate(fd_, 0); }

private:
    int fd_;
    std::string path_;
};

// One run of the program with these words (the first is the program name), its messages
// dropped; returns its exit status. Whatever the run left open or allocated, whichever way
// it ended, is closed and freed with the run.
inline int runinprocess(const std::vector<std::string>& words)
{
    std::vector<const char*> argv;
    for (const auto& word : words)
        argv.push_back(word.c_str());
    argv.push_back(nullptr);
    return runcommand(static_cast<int>(words.size()), argv.data(), RunHooks{}).status;
}
