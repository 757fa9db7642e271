// Heap memory and streams that a handler keeps beyond its priv area, recorded with the
// record that owns them in the run's list (Context::owned). A run that ends through fatal
// leaves them to the list, which releases them when the run's context goes.
#pragma once

#include <cstddef>

#include "core/context.h"
#include "core/sound.h"
#include "core/stream.h"

// Zero-filled memory, or null when it cannot be had.
void* ownedalloc(Context* cx, const void* owner, std::size_t bytes);
void* ownedrealloc(Context* cx, void* p, std::size_t bytes);
void ownedfree(Context* cx, void* p);
template <class Owner>
void* ownedalloc(const Owner* owner, std::size_t bytes)
{
    return ownedalloc(owner->cx, owner, bytes);
}
template <class Owner>
void* ownedrealloc(const Owner* owner, void* p, std::size_t bytes)
{
    return ownedrealloc(owner->cx, p, bytes);
}
template <class Owner>
void ownedfree(const Owner* owner, void* p)
{
    ownedfree(owner->cx, p);
}

// Takes a stream into the owner's keeping (null passes through); ownedclose closes it and
// gives Stream::close's result.
Stream* ownedstream(Context* cx, const void* owner, Stream* stream);
int ownedclose(Context* cx, Stream* stream);
// Closes a stream in the context's keeping, as ownedclose; one the run was handed (a caller's)
// is only flushed, and stays.
int closekept(Context* cx, Stream* stream);

// Frees and closes what the owner still keeps: for handlers driven outside a run.
template <class Owner>
void releaseowned(const Owner* owner)
{
    owner->cx->owned.release(owner);
}

// An anonymous temporary file in the context's directory, removed from the directory at
// once so that it goes when it is closed or the process ends; null with errno set when it
// cannot be made. The usual Context::opentemporary.
Stream* maketemporary(Context& cx);

// A temporary file in the owner's keeping, for `what` ("HCOM data"). Every failure of the
// three ends the run with a message that names the directory: a full temporary directory is
// not the output's disk.
Stream* ownedtemporary(Context* cx, const void* owner, const char* what);
template <class Owner>
Stream* ownedtemporary(const Owner* owner, const char* what)
{
    return ownedtemporary(owner->cx, owner, what);
}
void writetemporary(Context* cx, Stream* fp, const void* data, std::size_t len, const char* what);
// Writes out what is buffered and goes back to the start, to read what was written.
void rewindtemporary(Context* cx, Stream* fp, const char* what);
