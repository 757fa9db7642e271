#include "core/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/owned.h"
#include "core/run.h"
#include "core/sound.h"

const char* const DISKSPACE_MESSAGE = "Error writing sample file.  You are probably out of disk space.";

namespace {

std::string vformat(const char* fmt, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    int len = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (len < 0)
        return fmt;
    std::string out(static_cast<std::size_t>(len), '\0');
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

void vtell(int level, const char* kind, const char* fmt, va_list ap)
{
    emit(level, kind, vformat(fmt, ap));
}

}  // namespace

bool emit(int level, const char* kind, const std::string& text)
{
    const MessageSink& sink = thisrun.sink;
    if (sink.message) {
        sink.message(sink.user, level, kind, text.c_str());
        return true;
    }
    switch (level) {
    case MESSAGE_OUTPUT:
        return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    case MESSAGE_REPORT: std::fwrite(text.data(), 1, text.size(), stderr); return true;
    default:
        if (std::strcmp(kind, "usage") == 0)
            std::fprintf(stderr, "%s: %s", thisrun.progname, text.c_str());
        else
            std::fprintf(stderr, "%s: %s\n", thisrun.progname, text.c_str());
        return true;
    }
}

void fatal(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string message = vformat(fmt, ap);
    va_end(ap);
    throw FatalError{std::move(message)};
}

void tell(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vtell(MESSAGE_WARNING, "warning", fmt, ap);
    va_end(ap);
}

void notify(const char* fmt, ...)
{
    if (thisrun.notes) {
        va_list ap;
        va_start(ap, fmt);
        thisrun.notes->push_back(vformat(fmt, ap));
        va_end(ap);
        return;
    }
    if (!thisrun.verbose)
        return;
    va_list ap;
    va_start(ap, fmt);
    vtell(MESSAGE_NOTE, "note", fmt, ap);
    va_end(ap);
}

void report(const char* kind, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vtell(MESSAGE_REPORT, kind, fmt, ap);
    va_end(ap);
}

void failread(SoundFile* ft, const char* fmt, ...)
{
    if (ft->readfailure)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::string message = vformat(fmt, ap);
    va_end(ap);
    char* kept = static_cast<char*>(ownedalloc(ft, message.size() + 1));
    if (!kept)
        throw std::bad_alloc();
    std::memcpy(kept, message.c_str(), message.size() + 1);
    ft->readfailure = kept;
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
    fatal("%s", DISKSPACE_MESSAGE);
}
