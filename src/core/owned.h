// Heap memory and streams that a handler keeps beyond its priv area, recorded with the
// record that owns them in the run's list. A run that ends through fatal leaves them to the
// next run (which releases the list when it starts) or to the process exit.
#pragma once

#include <cstddef>
#include <cstdio>
#include <vector>

struct OwnedItem {
    const void* owner;
    void* item;
    bool stream;
};

// Releases what it still holds when it goes or is replaced; it cannot be copied.
class OwnedList {
public:
    OwnedList() = default;
    OwnedList(OwnedList&& other) noexcept;
    OwnedList& operator=(OwnedList&& other) noexcept;
    ~OwnedList();

    std::vector<OwnedItem> items;
    void release(const void* owner);
    void releaseall();
};

// Zero-filled memory, or null when it cannot be had.
void* ownedalloc(const void* owner, std::size_t bytes);
void* ownedrealloc(void* p, std::size_t bytes);
void ownedfree(void* p);

// Takes a stream into the owner's keeping (null passes through); ownedclose closes it.
std::FILE* ownedfile(const void* owner, std::FILE* fp);
int ownedclose(std::FILE* fp);
// Closes a stream the run opened, as ownedclose; one it was handed (a standard stream, a
// caller's) stays open and gives 0.
int closeowned(std::FILE* fp);

// Frees and closes what the owner still keeps: for handlers driven outside a run.
void releaseowned(const void* owner);

// The directory temporary files go in: $TMPDIR when it is set and not empty, else /tmp.
const char* temporarydirectory();

// Opens an anonymous temporary file for update in temporarydirectory(), removed from the
// directory at once so that it goes when it is closed or the process ends; null with errno
// set when it cannot be made. A test may put an opener of failing streams in its place.
std::FILE* maketemporary();
extern std::FILE* (*opentemporary)();

// A temporary file in the owner's keeping, for `what` ("HCOM data"). Every failure of the
// three ends the run with a message that names the directory: a full temporary directory is
// not the output's disk.
std::FILE* ownedtemporary(const void* owner, const char* what);
void writetemporary(std::FILE* fp, const void* data, std::size_t len, const char* what);
// Writes out what is buffered and goes back to the start, to read what was written.
void rewindtemporary(std::FILE* fp, const char* what);
