/*
 * Keeps a list in the context of heap blocks and streams, each recorded with its owner, so that
 * they can be released one by one, per owner, or all together when the list is destroyed. The
 * owned functions add, repoint or remove a record along with the item it stands for. Temporary
 * files are built on this: ownedtemporary opens one, writetemporary fills it and rewindtemporary
 * readies it for reading, each ending the run through fatal on failure.
 */
#include "core/owned.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "core/diagnostics.h"

namespace {

// Drops only the record; the caller still has to free or close the item.
void forget(Context* cx, void* item)
{
    auto& items = cx->owned.items;
    auto it = std::find_if(items.begin(), items.end(), [item](const OwnedItem& o) { return o.item == item; });
    if (it != items.end())
        items.erase(it);
}

void dispose(const OwnedItem& o)
{
    // The flag decides how the item goes: streams are deleted as C++ objects, while plain blocks
    // came from calloc or realloc and need free.
    if (o.stream) {
        auto* stream = static_cast<Stream*>(o.item);
        stream->close();
        delete stream;
    } else {
        std::free(o.item);
    }
}

}  // namespace

// The source is left empty, so that only one list ever releases an item.
OwnedList::OwnedList(OwnedList&& other) noexcept : items(std::exchange(other.items, {})) {}

OwnedList& OwnedList::operator=(OwnedList&& other) noexcept
{
    // Without this test a self-move would release the list's own items.
    if (this != &other) {
        releaseall();
        items = std::exchange(other.items, {});
    }
    return *this;
}

OwnedList::~OwnedList()
{
    releaseall();
}

void OwnedList::release(const void* owner)
{
    for (auto it = items.begin(); it != items.end();) {
        if (it->owner == owner) {
            dispose(*it);
            it = items.erase(it);
        } else {
            ++it;
        }
    }
}

void OwnedList::releaseall()
{
    for (const OwnedItem& o : items)
        dispose(o);
    // Emptied so that a second call, such as the destructor's after an explicit releaseall, finds
    // nothing to release twice.
    items.clear();
}

void startcontext(Context& cx, MessageFn message, void* user)
{
    cx.message = message;
    cx.messageuser = user;
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    cx.tmpdir = dir && *dir ? dir : "/tmp";
    cx.opentemporary = maketemporary;
}

Stream* maketemporary(Context& cx)
{
    std::string name = cx.tmpdir + "/brindlewhistle.XXXXXX";
    // mkstemp replaces the X's in place, so name holds the real file name when unlink uses it.
    int fd = mkstemp(name.data());
    if (fd < 0)
        return nullptr;
    unlink(name.c_str());
    return new Stream(&fdio, fdhandle(fd), 1 << 16, closefdhandle);
}

Stream* ownedtemporary(Context* cx, const void* owner, const char* what)
{
    Stream* fp = cx->opentemporary ? cx->opentemporary(*cx) : maketemporary(*cx);
    // Saved at once, since building the message could change errno.
    int error = errno;
    if (!fp)
        fatal(BW_ERR_IO, "Can't open temporary file for %s in '%s': %s", what, cx->tmpdir.c_str(),
              errortext(error).c_str());
    return ownedstream(cx, owner, fp);
}

void writetemporary(Context* cx, Stream* fp, const void* data, std::size_t len, const char* what)
{
    if (len != 0 && fp->write(data, len) != len)
        fatal(BW_ERR_IO, "Can't write temporary file for %s in '%s': %s", what, cx->tmpdir.c_str(),
              errortext(fp->errornumber()).c_str());
}

void rewindtemporary(Context* cx, Stream* fp, const char* what)
{
    // Buffered bytes may reach the file only here, so a full disk can show up now although every
    // writetemporary succeeded. It also has to come before the seek.
    if (fp->flush() != 0 || fp->error())
        fatal(BW_ERR_IO, "Can't write temporary file for %s in '%s': %s", what, cx->tmpdir.c_str(),
              errortext(fp->errornumber()).c_str());
    if (fp->seek(0, SEEK_SET) != 0)
        fatal(BW_ERR_IO, "Can't rewind temporary file for %s in '%s': %s", what, cx->tmpdir.c_str(),
              errortext(errno).c_str());
}

void* ownedalloc(Context* cx, const void* owner, std::size_t bytes)
{
    auto& items = cx->owned.items;
    // Room in the list first: a push_back that throws after the allocation would leak it.
    items.reserve(items.size() + 1);
    // At least one byte is asked for, because calloc may return null for zero and that would look
    // like a failure.
    void* p = std::calloc(bytes ? bytes : 1, 1);
    if (p)
        items.push_back({owner, p, false});
    return p;
}

void* ownedrealloc(Context* cx, void* p, std::size_t bytes)
{
    // On failure the old block and its record both stay valid. Bytes gained by growing are not
    // zeroed, unlike those of ownedalloc.
    void* q = std::realloc(p, bytes ? bytes : 1);
    if (q) {
        for (OwnedItem& o : cx->owned.items) {
            if (o.item == p)
                o.item = q;
        }
    }
    return q;
}

void ownedfree(Context* cx, void* p)
{
    if (!p)
        return;
    forget(cx, p);
    std::free(p);
}

Stream* ownedstream(Context* cx, const void* owner, Stream* stream)
{
    if (!stream)
        return stream;
    try {
        cx->owned.items.push_back({owner, stream, true});
    } catch (...) {
        // The stream was already handed over, so it is closed here if it can't be recorded.
        stream->close();
        delete stream;
        throw;
    }
    return stream;
}

int ownedclose(Context* cx, Stream* stream)
{
    // Removed from the list first, so that a later release can't close the stream again.
    forget(cx, stream);
    int result = stream->close();
    delete stream;
    return result;
}

int closekept(Context* cx, Stream* stream)
{
    auto& items = cx->owned.items;
    bool kept = std::any_of(items.begin(), items.end(), [stream](const OwnedItem& o) { return o.item == stream; });
    // After ownedclose the pointer is dead; after a flush the stream is still open.
    return kept ? ownedclose(cx, stream) : stream->flush();
}
