// What every layer of one run reaches through the record it is handed (SoundFile::cx,
// EffectState::cx): where its messages go, what handlers keep beyond their records, and
// where temporary files are made. Nothing of it is shared between runs, so runs in
// different threads never meet.
#pragma once

#include <string>
#include <vector>

#include "brindlewhistle.h"

class Stream;
struct Context;

// Where messages go: level and kind as the C interface names them, the text without the
// program's name. The result is 0, or an error number when text for the standard output
// could not be written (the run then fails as a failed write does).
using MessageFn = int (*)(void* user, bw_level level, const char* kind, const char* text);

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

struct Context {
    MessageFn message = nullptr;
    void* messageuser = nullptr;
    bool verbose = false;  // -V: notes are passed on
    // While a file is described: the readers' notes, kept here and not passed on.
    std::vector<std::string>* notes = nullptr;
    // While an input's header is read: its notes (its texts), kept here as well.
    std::vector<std::string>* headertexts = nullptr;
    OwnedList owned;
    // $TMPDIR when it is set and not empty, else /tmp: read once, when the run starts.
    std::string tmpdir = "/tmp";
    // Opens an anonymous temporary stream (null with errno set when none can be made): a test
    // may put an opener of failing streams in its place.
    Stream* (*opentemporary)(Context& cx) = nullptr;
};

// A context with $TMPDIR read and the usual temporary files.
void startcontext(Context& cx, MessageFn message, void* user);
