/*
 * Builds message text from printf-style arguments and sends it on one of three paths: thrown as an
 * exception that ends the run, passed to the context's message function, or kept on a SoundFile as
 * the reason its data ended. The variadic functions open and close the argument list and leave the
 * formatting to vformat, directly or through vnotify or keepfailure. Notes can also be collected
 * in the context's lists.
 */
#include "core/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/owned.h"
#include "core/sound.h"

const char* const DISKSPACE_MESSAGE = "Error writing sample file.  You are probably out of disk space.";

namespace {

std::string vformat(const char* fmt, va_list ap)
{
    // The measuring pass uses up the list it is given, so it works on a copy and leaves ap for the
    // pass that writes.
    va_list copy;
    va_copy(copy, ap);
    int len = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (len < 0)
        return fmt;
    std::string out(static_cast<std::size_t>(len), '\0');
    // The extra byte is the terminator, which lands on the string's own: "ab%d" with 7 gives len 3
    // and a limit of 4.
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

// strerror_r comes in two shapes: the GNU one gives the text, the POSIX one fills the buffer.
[[maybe_unused]] const char* errorresult(int, const char* buffer)
{
    return buffer;
}
[[maybe_unused]] const char* errorresult(const char* text, const char*)
{
    return text;
}

void keepfailure(SoundFile* ft, bw_status code, const char* fmt, va_list ap)
{
    std::string message = vformat(fmt, ap);
    // Allocated with ft as owner, so the text outlives this call and goes when the run's list
    // releases it.
    char* kept = static_cast<char*>(ownedalloc(ft, message.size() + 1));
    if (!kept)
        throw std::bad_alloc();
    std::memcpy(kept, message.c_str(), message.size() + 1);
    ft->readfailure = kept;
    ft->readfailurecode = code;
}

}  // namespace

std::string formatted(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    return text;
}

std::string errortext(int error)
{
    char buffer[256] = "";
    // The return type of strerror_r picks the overload. The GNU form may leave the buffer
    // untouched, so the buffer can't simply be read afterwards.
    return errorresult(strerror_r(error, buffer, sizeof buffer), buffer);
}

void fatal(bw_status code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string message = vformat(fmt, ap);
    va_end(ap);
    throw FatalError{code, std::move(message)};
}

int emit(Context* cx, bw_level level, const char* kind, const std::string& text)
{
    if (!cx || !cx->message)
        return 0;
    return cx->message(cx->messageuser, level, kind, text.c_str());
}

void tell(Context* cx, const char* kind, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string message = vformat(fmt, ap);
    va_end(ap);
    emit(cx, BW_WARNING, kind, message);
}

namespace {

void vnotify(Context* cx, const char* kind, const char* fmt, va_list ap)
{
    // With nobody to receive the note, the formatting is skipped too.
    if (!cx || (!cx->notes && !cx->verbose && !cx->headertexts))
        return;
    std::string message = vformat(fmt, ap);
    // This list gets a copy and must come first, because the next step may move the text away.
    // When notes is set it takes the note in place of the message function, even with verbose on.
    if (cx->headertexts)
        cx->headertexts->push_back(message);
    if (cx->notes)
        cx->notes->push_back(std::move(message));
    else if (cx->verbose)
        emit(cx, BW_NOTE, kind, message);
}

}  // namespace

void notify(Context* cx, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vnotify(cx, "note", fmt, ap);
    va_end(ap);
}

void notifyas(Context* cx, const char* kind, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vnotify(cx, kind, fmt, ap);
    va_end(ap);
}

void failread(SoundFile* ft, const char* fmt, ...)
{
    // Returning before keepfailure keeps the first text and its code together as a pair.
    if (ft->readfailure)
        return;
    va_list ap;
    va_start(ap, fmt);
    keepfailure(ft, BW_ERR_FORMAT, fmt, ap);
    va_end(ap);
}

void failreadas(SoundFile* ft, bw_status code, const char* fmt, ...)
{
    if (ft->readfailure)
        return;
    va_list ap;
    va_start(ap, fmt);
    keepfailure(ft, code, fmt, ap);
    va_end(ap);
}

void usage(const char* message)
{
    std::string text = "Usage: [ -V -S ] [ fopts ] ifile [ fopts ] ofile [ effect [ effopts ] ]\n"
                       "fopts: -r rate -v volume -c channels -s/-u/-U/-A -b/-w/-3/-l/-f/-d -x\n"
                       "effects and effopts: various";
    if (message) {
        text += "\nFailed at: ";
        text += message;
        text += "\n";
    }
    throw UsageError{std::move(text)};
}

void fataldiskspace()
{
    fatal(BW_ERR_IO, "%s", DISKSPACE_MESSAGE);
}
